"""The installed package: what pip put where, run-time paths of $ORIGIN, and
the package working from a clean environment without LD_LIBRARY_PATH."""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys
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
