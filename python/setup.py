"""Builds the wpgflt package: the host layer, the filter and the kernel with
CMake from this repository, then the C extension over the host layer.

The three shared libraries are copied into the package beside the extension,
stripped of their debug information, and every one of them finds the others
through a run-time path of $ORIGIN, so an installed package needs no
LD_LIBRARY_PATH.

In the repository the CMake project is the folder above this one; a source
distribution carries the parts of it that the libraries need under project/.
"""

import os
import re
import shutil
import subprocess
import warnings
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.sdist import sdist

HERE = Path(__file__).resolve().parent
# The CMake project: bundled in a source distribution, else the repository.
BUNDLED = HERE / "project"
REPOSITORY = BUNDLED if (BUNDLED / "CMakeLists.txt").is_file() else HERE.parent
# The CMake targets the package ships: the host layer and what it loads.
LIBRARIES = ("wpghost", "wpgflt", "morvik")
MAX_JOBS = 6
# What of the repository a source distribution needs to build the libraries.
PROJECT_FILES = ("CMakeLists.txt", "CMakePresets.json")
PROJECT_FOLDERS = ("cmake", "host", "filter", "wpg", "load", "save", "kernel", "hostkit",
                   "plugins", "packaging")


def strip(path):
    """Removes the debug information and symbols a shared object does not
    need to run or link against."""
    tool = shutil.which("strip")
    if tool is None:
        warnings.warn(f"no strip program: {path.name} keeps its debug information")
        return
    subprocess.run([tool, "--strip-unneeded", str(path)], check=True)


def project_version():
    """The project's one version number, from the top CMakeLists.txt."""
    text = (REPOSITORY / "CMakeLists.txt").read_text(encoding="utf-8")
    match = re.search(r"project\(\s*wpgflt\s+VERSION\s+([0-9.]+)", text)
    if match is None:
        raise RuntimeError("no project version in CMakeLists.txt")
    return match.group(1)


class CMakeBuildExt(build_ext):
    """build_ext that first builds the libraries with CMake."""

    def run(self):
        build = Path(self.build_temp).resolve() / "cmake"
        libdir = build / "lib"
        self._cmake(build)
        for ext in self.extensions:
            ext.library_dirs.append(str(libdir))
        super().run()
        package = Path(self.get_ext_fullpath("wpgflt._wpgflt")).parent
        package.mkdir(parents=True, exist_ok=True)
        for name in LIBRARIES:
            # Each library under its SONAME (lib<name>.so.<major>), the name
            # the extension and the filter record as NEEDED; the link is
            # followed, so the package holds one real file of each.
            library = libdir / f"lib{name}.so.{MAJOR_VERSION}"
            if not library.is_file():
                raise RuntimeError(f"CMake built no {library.name} in {libdir}")
            shutil.copyfile(library, package / library.name)
            strip(package / library.name)
        for ext in self.extensions:
            strip(Path(self.get_ext_fullpath(ext.name)))

    def _jobs(self):
        if self.parallel:
            return int(self.parallel)
        if os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL"):
            return int(os.environ["CMAKE_BUILD_PARALLEL_LEVEL"])
        return max(1, min(os.cpu_count() or 1, MAX_JOBS))

    def _cmake(self, build):
        if shutil.which("cmake") is None:
            raise RuntimeError("building wpgflt needs CMake (apt-get install cmake ninja-build)")
        configure = [
            "cmake", "-S", str(REPOSITORY), "-B", str(build), "--preset", "native",
            "-DWPGFLT_BUILD_TESTS=OFF",
            "-DWPGFLT_BUILD_TOOLS=OFF",
            "-DWPGFLT_GDK_PIXBUF=OFF",
            "-DWPGFLT_PYTHON_PACKAGE=OFF",
            # Built once, used from the package: $ORIGIN from the start.
            "-DCMAKE_BUILD_WITH_INSTALL_RPATH=ON",
            "-DCMAKE_INSTALL_RPATH=$ORIGIN",
        ]
        # Warnings are errors in the project's own test builds only, not where
        # a user installs the package with a compiler of their own.
        configure.append("-DWPGFLT_WERROR=" + ("ON" if os.environ.get("WPGFLT_WERROR") else "OFF"))
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build), "-j", str(self._jobs()), "--target",
                        *LIBRARIES], check=True)


class ProjectSdist(sdist):
    """sdist that also carries the CMake project's parts under project/."""

    def make_release_tree(self, base_dir, files):
        super().make_release_tree(base_dir, files)
        if REPOSITORY is BUNDLED:
            return  # an sdist made from an sdist: project/ is among the files already
        target = Path(base_dir) / "project"
        for name in PROJECT_FILES:
            target.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(REPOSITORY / name, target / name)
        for folder in PROJECT_FOLDERS:
            shutil.copytree(REPOSITORY / folder, target / folder,
                            ignore=shutil.ignore_patterns("__pycache__", "*.pyc"))


def extension():
    compile_args = ["-std=c11", "-Wall", "-Wextra", "-Wconversion", "-Wno-sign-conversion"]
    if os.environ.get("WPGFLT_WERROR"):
        compile_args.append("-Werror")
    return Extension(
        "wpgflt._wpgflt",
        sources=["wpgflt/_wpgflt.c"],
        include_dirs=[str(REPOSITORY)],
        libraries=["wpghost"],
        extra_compile_args=compile_args,
        extra_link_args=["-Wl,-rpath,$ORIGIN", "-Wl,--enable-new-dtags"],
    )


MAJOR_VERSION = project_version().split(".")[0]

setup(
    version=project_version(),
    ext_modules=[extension()],
    cmdclass={"build_ext": CMakeBuildExt, "sdist": ProjectSdist},
)
