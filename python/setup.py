"""Builds the wpgflt package: the host layer, the filter and the kernel with
CMake from this repository, then the C extension over the host layer.

The three shared libraries are copied into the package beside the extension,
and every one of them finds the others through a run-time path of $ORIGIN, so
an installed package needs no LD_LIBRARY_PATH.
"""

import os
import re
import shutil
import subprocess
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
REPOSITORY = HERE.parent
# The CMake targets the package ships: the host layer and what it loads.
LIBRARIES = ("wpghost", "wpgflt", "morvik")
MAX_JOBS = 6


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
    cmdclass={"build_ext": CMakeBuildExt},
)
