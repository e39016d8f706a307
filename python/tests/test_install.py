"""The installed package: what pip put where, run-time paths of $ORIGIN, and
the package working from a clean environment without LD_LIBRARY_PATH."""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

import wpgflt
from wpgflt import _wpgflt
from conftest import REPOSITORY, run_wpgtool

PACKAGE = Path(wpgflt.__file__).resolve().parent
SHIPPED = ["libwpgflt.so.1", "libmorvik.so.1", "libwpghost.so.1"]


def _dynamic(path: Path) -> str:
    result = subprocess.run(["readelf", "-d", str(path)], capture_output=True, text=True,
                            check=True)
    return result.stdout


def test_the_package_comes_from_the_environment_not_the_source_tree():
    assert Path(sys.prefix) in PACKAGE.parents
    assert REPOSITORY / "python" not in PACKAGE.parents
    assert sys.prefix != sys.base_prefix  # a venv


def test_the_libraries_are_inside_the_package_and_the_filter_is_loaded_from_there():
    for name in SHIPPED:
        assert (PACKAGE / name).is_file(), name
        assert not (PACKAGE / name).is_symlink()
    assert Path(_wpgflt.filter_path()).resolve() == PACKAGE / "libwpgflt.so.1"
    assert Path(_wpgflt.__file__).parent.resolve() == PACKAGE


@pytest.mark.parametrize("name", ["_wpgflt", "libwpgflt.so.1", "libwpghost.so.1"])
def test_run_time_paths_are_origin(name):
    path = Path(_wpgflt.__file__) if name == "_wpgflt" else PACKAGE / name
    dynamic = _dynamic(path)
    runpath = re.search(r"\((?:RUNPATH|RPATH)\)\s+Library (?:runpath|rpath): \[(.*)\]", dynamic)
    assert runpath is not None, dynamic
    assert runpath.group(1) == "$ORIGIN"
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", dynamic)
    for library in needed:
        if library.startswith(("libwpg", "libmorvik")):
            assert (PACKAGE / library).is_file(), library


def test_the_version_is_the_projects(tmp_path):
    text = (REPOSITORY / "CMakeLists.txt").read_text()
    version = re.search(r"project\(wpgflt VERSION ([0-9.]+)", text).group(1)
    from importlib import metadata

    assert metadata.version("wpgflt") == version
    assert wpgflt.__version__ == version


def test_the_one_liner_works_in_a_clean_environment():
    sample = "samples/plasma-8bit.wpg"
    env = {k: v for k, v in os.environ.items() if not k.startswith(("LD_", "PYTHON"))}
    result = subprocess.run(
        [sys.executable, "-c", "import wpgflt.pillow, PIL.Image; "
         f"print(PIL.Image.open('{sample}').convert('RGB').size)"],
        cwd=REPOSITORY, env=env, capture_output=True, text=True, check=False)
    assert result.returncode == 0, result.stderr
    info = json.loads(run_wpgtool("info", "--json", str(REPOSITORY / sample)).stdout)
    assert result.stdout.strip() == f"({info['width']}, {info['height']})"


def test_the_extension_module_loads_with_no_library_path_from_elsewhere(tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("LD_", "PYTHON"))}
    env["LD_DEBUG"] = "libs"
    result = subprocess.run([sys.executable, "-c", "import wpgflt"], cwd=tmp_path, env=env,
                            capture_output=True, text=True, check=False)
    assert result.returncode == 0, result.stderr[-2000:]
    # Every one of our libraries was found inside the package.
    for name in SHIPPED:
        loaded = [Path(line.split("calling init: ", 1)[1].strip())
                  for line in result.stderr.splitlines()
                  if "calling init: " in line and line.rstrip().endswith("/" + name)]
        assert loaded, f"{name} was not loaded"
        for path in loaded:
            assert path.resolve().parent == PACKAGE, path


def test_importing_from_the_source_folder_says_what_to_do():
    """Run from python/, Python finds the source package first: the message
    says so instead of Python's "circular import" guess."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    result = subprocess.run([sys.executable, "-c", "import wpgflt"], cwd=REPOSITORY / "python",
                            env=env, capture_output=True, text=True, check=False)
    assert result.returncode == 1
    assert "circular" not in result.stderr
    assert "source" in result.stderr and "install" in result.stderr, result.stderr


def _has_debug_info(path: Path) -> bool:
    sections = subprocess.run(["readelf", "-S", "-W", str(path)], capture_output=True, text=True,
                              check=True).stdout
    return ".debug_info" in sections


def test_the_shipped_libraries_are_stripped():
    for path in [PACKAGE / name for name in SHIPPED] + [Path(_wpgflt.__file__)]:
        assert not _has_debug_info(path), path


def test_a_source_distribution_builds_a_stripped_wheel(tmp_path):
    """The sdist carries the CMake project it needs, so it builds on its own,
    away from the repository."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INPUT="1")
    made = subprocess.run([sys.executable, "setup.py", "-q", "egg_info", "--egg-base",
                           str(tmp_path), "sdist", "--dist-dir", str(tmp_path / "dist")],
                          cwd=REPOSITORY / "python", env=env, capture_output=True, text=True,
                          check=False, timeout=300)
    assert made.returncode == 0, made.stderr
    (sdist,) = (tmp_path / "dist").glob("wpgflt-*.tar.gz")
    # Unpacked outside the repository: nothing above it to fall back on.
    built = subprocess.run([sys.executable, "-m", "pip", "wheel", "-q", "--no-deps",
                            "--no-build-isolation", "-w", str(tmp_path / "wheel"), str(sdist)],
                           cwd=tmp_path, env=env, capture_output=True, text=True, check=False,
                           timeout=900)
    assert built.returncode == 0, built.stdout[-3000:] + built.stderr[-3000:]
    (wheel,) = (tmp_path / "wheel").glob("wpgflt-*.whl")
    with zipfile.ZipFile(wheel) as archive:
        archive.extractall(tmp_path / "unpacked")
    package = tmp_path / "unpacked" / "wpgflt"
    objects = sorted(package.glob("*.so*"))
    assert sorted(p.name for p in objects if p.name.startswith("lib")) == sorted(SHIPPED)
    assert any(p.name.startswith("_wpgflt.") for p in objects)
    for path in objects:
        assert not _has_debug_info(path), path.name
