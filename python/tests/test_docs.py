"""Docstrings and type hints of the public interface: every public name is
documented, the extension's stub matches what the extension has, and mypy
accepts a typical use of the package."""

from __future__ import annotations

import inspect
import subprocess
import sys
import textwrap

import pytest

import wpgflt
import wpgflt.pillow
from wpgflt import _wpgflt


def _public(module):
    for name in module.__all__:
        yield f"{module.__name__}.{name}", getattr(module, name)


def _members(cls):
    for name, value in vars(cls).items():
        if name.startswith("_"):
            continue
        yield name, value


PUBLIC = dict(_public(wpgflt)) | dict(_public(wpgflt.pillow))


@pytest.mark.parametrize("name", sorted(PUBLIC))
def test_every_public_name_has_a_docstring(name):
    obj = PUBLIC[name]
    if not (inspect.isclass(obj) or callable(obj)):
        return  # constants are described in the module docstring
    doc = inspect.getdoc(obj)
    assert doc and len(doc) > 20, f"{name} has no docstring"
    if inspect.isclass(obj):
        for member, value in _members(obj):
            if callable(value) or isinstance(value, property) or inspect.isgetsetdescriptor(
                    value) or inspect.ismemberdescriptor(value):
                assert inspect.getdoc(value), f"{name}.{member} has no docstring"


def test_the_modules_have_docstrings():
    for module in (wpgflt, wpgflt.pillow, _wpgflt):
        assert module.__doc__ and len(module.__doc__) > 40


def test_functions_have_type_hints_for_every_parameter():
    for name in ("info", "read", "write"):
        signature = inspect.signature(getattr(wpgflt, name))
        assert signature.return_annotation is not inspect.Signature.empty, name
        for parameter in signature.parameters.values():
            assert parameter.annotation is not inspect.Parameter.empty, (name, parameter.name)


def test_the_write_signature_is_the_documented_one():
    parameters = list(inspect.signature(wpgflt.write).parameters)
    assert parameters[:3] == ["dst", "image", "depth"]
    assert inspect.signature(wpgflt.write).parameters["depth"].default is None


def test_the_stub_matches_the_extension(tmp_path):
    # mypy keeps its cache in the working folder.
    result = subprocess.run([sys.executable, "-m", "mypy.stubtest", "wpgflt._wpgflt"],
                            cwd=tmp_path, capture_output=True, text=True, check=False)
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_accepts_typical_use(tmp_path):
    use = tmp_path / "use.py"
    use.write_text(textwrap.dedent("""
        import io
        import numpy
        import wpgflt

        image: wpgflt.Image = wpgflt.read("x.wpg")
        width: int = image.width + image.height + image.depth
        palette = image.palette
        red: int = palette[0][0]
        info: wpgflt.Info = wpgflt.info(b"bytes")
        depth: int = wpgflt.write(io.BytesIO(), image, depth=4)
        wpgflt.write("y.wpg", numpy.zeros((2, 2), dtype=numpy.uint8), palette=[(0, 0, 0)])
        small: wpgflt.Image = wpgflt.read(memoryview(b"x"), max_pixels=1000)
        wpgflt.MAX_IMAGE_PIXELS = None
        try:
            wpgflt.read(open("x.wpg", "rb"))
        except wpgflt.FormatError as exc:
            code: int = exc.code
            sentence: str = exc.sentence
        """))
    bad = tmp_path / "bad.py"
    bad.write_text("import wpgflt\nw: str = wpgflt.read('x').width\nwpgflt.read(123)\n"
                   "wpgflt.info(4.5)\nwpgflt.write(7, wpgflt.read(b''))\n")
    ok = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                         "--cache-dir", str(tmp_path / "cache"), str(use)],
                        capture_output=True, text=True, check=False)
    assert ok.returncode == 0, ok.stdout + ok.stderr
    wrong = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir",
                            str(tmp_path / "cache"), str(bad)],
                           capture_output=True, text=True, check=False)
    assert wrong.returncode == 1 and "incompatible types" in wrong.stdout.lower(), wrong.stdout
    # Every wrong call is an error of its own line.
    for line in (2, 3, 4, 5):
        assert f"bad.py:{line}: error" in wrong.stdout, wrong.stdout
