"""Installs the build into a fresh prefix and builds host programs against it.

Environment: WPGTOOL_BUILD_DIR (the build to install), WPGTOOL_SOURCE_DIR, and
WPGFLT_OBJDUMP and WPGFLT_OBJCOPY (the target's binutils), WPGFLT_SPLIT_DEBUG
(ON when the install strips its binaries), and WPGFLT_INSTALL_TARGET, one of
  native   the host's compilers;
  linux32  the same with -m32, pkg-config through PKG_CONFIG_LIBDIR at the
           i386 install;
  win32    the mingw-w64 compilers and toolchain file, the programs run under
           wine (WPGFLT_WINE: the emulator command, words split by "|").
"""

import os
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pngmini as pm  # noqa: E402

BUILD_DIR = os.environ["WPGTOOL_BUILD_DIR"]
SOURCE_DIR = os.environ["WPGTOOL_SOURCE_DIR"]
TARGET = os.environ.get("WPGFLT_INSTALL_TARGET", "native")
HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE = os.path.join(SOURCE_DIR, "samples", "rings-1bit.wpg")
SAMPLE_LINE = "160 120 1 120\n"

# The target's binutils, and whether the install strips (WPGFLT_SPLIT_DEBUG).
OBJDUMP = os.environ.get("WPGFLT_OBJDUMP", "objdump")
OBJCOPY = os.environ.get("WPGFLT_OBJCOPY", "objcopy")
SPLIT_DEBUG = os.environ.get("WPGFLT_SPLIT_DEBUG", "OFF").upper() in ("ON", "1", "TRUE", "YES")

if TARGET == "win32":
    CC, CXX = ["i686-w64-mingw32-gcc"], ["i686-w64-mingw32-g++"]
    # No runtime DLL of the compiler to carry beside the programs (not -static,
    # which would take no import library for -l).
    LINK_EXTRA = ["-static-libgcc", "-static-libstdc++"]
    TOOLCHAIN = os.path.join(SOURCE_DIR, "cmake", "mingw-i686.cmake")
    EXE = ".exe"
elif TARGET == "linux32":
    CC, CXX, LINK_EXTRA = ["cc", "-m32"], ["c++", "-m32"], []
    TOOLCHAIN = os.path.join(SOURCE_DIR, "cmake", "linux32.cmake")
    EXE = ""
else:
    CC, CXX, LINK_EXTRA, TOOLCHAIN, EXE = ["cc"], ["c++"], [], None, ""


def run_program(prefix, exe, *args):
    """Runs a program built against the install; on Windows its DLLs come from bin/."""
    if TARGET == "win32":
        wine = os.environ["WPGFLT_WINE"].split("|")
        env = dict(os.environ, WINEPATH=os.path.join(prefix, "bin"))
        return subprocess.run(wine + [exe, *args], capture_output=True, text=True, timeout=120,
                              env=env)
    return subprocess.run([exe, *args], capture_output=True, text=True, timeout=60)


class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="wpgflt-install-")
        cls.prefix = os.path.join(cls.dir, "prefix with space")
        r = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", cls.prefix],
                           capture_output=True, text=True, timeout=300)
        if r.returncode != 0:
            raise AssertionError("cmake --install failed:\n" + r.stdout + r.stderr)
        cls.tool = os.path.join(cls.prefix, "bin", "wpgtool" + EXE)
        cls.wpg = SAMPLE
        if TARGET == "native":
            # A sample made with the installed tool, which must find its filter by itself.
            rows = [[(x + y) % 16 for x in range(21)] for y in range(5)]
            cls.png = os.path.join(cls.dir, "in.png")
            pm.write_png(cls.png, 21, 5, rows, 3, 4, [(i * 16, 0, 255 - i * 16) for i in range(16)])
            cls.wpg = os.path.join(cls.dir, "in.wpg")
            subprocess.run([cls.tool, "encode", "-o", cls.wpg, cls.png], check=True, timeout=60)
        cls.expected = "21 5 4 5\n" if TARGET == "native" else SAMPLE_LINE

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def libdir(self):
        name = "libwpgflt.dll.a" if TARGET == "win32" else "libwpgflt.so"
        arch = "i386-linux-gnu" if TARGET == "linux32" else "x86_64-linux-gnu"
        for candidate in ("lib/" + arch, "lib", "lib64"):
            if os.path.exists(os.path.join(self.prefix, candidate, name)):
                return os.path.join(self.prefix, candidate)
        self.fail(name + " is not in the installed lib folder")

    def pkg_config(self, *args):
        env = dict(os.environ, PKG_CONFIG_PATH="")
        # Only the install: the machine's own .pc files are for another target.
        env["PKG_CONFIG_LIBDIR"] = os.path.join(self.libdir(), "pkgconfig")
        r = subprocess.run(["pkg-config", *args, "wpgflt"], capture_output=True, text=True,
                           env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        return shlex.split(r.stdout)  # pkg-config escapes the spaces in the prefix

    def test_files_in_conventional_places(self):
        lib = self.libdir()
        if TARGET == "win32":
            binaries = [os.path.join(self.prefix, "bin", f)
                        for f in ("wpgtool.exe", "wpgflt.dll", "Morvik.dll")] + \
                       [os.path.join(lib, f) for f in ("libwpgflt.dll.a", "libMorvik.dll.a")]
        else:
            binaries = [self.tool, os.path.join(lib, "libwpgflt.so"), os.path.join(lib, "libmorvik.so")]
        # The host layer: shared on Linux, static (linked into each host) on Windows.
        binaries.append(os.path.join(lib, "libwpghost.a" if TARGET == "win32" else "libwpghost.so"))
        for path in binaries + [os.path.join(lib, "pkgconfig", "wpgflt.pc"),
                                os.path.join(lib, "pkgconfig", "wpghost.pc"),
                                os.path.join(lib, "cmake", "wpgflt", "wpgfltConfig.cmake"),
                                os.path.join(lib, "cmake", "wpgflt", "wpgfltConfigVersion.cmake")] + \
                [os.path.join(self.prefix, "include", "wpgflt", h)
                 for h in ("wpgflt.h", "morvik.h", "flt_platform.h", "wpghost.h")]:
            self.assertTrue(os.path.isfile(path), path + " was not installed")
        self.assertFalse(os.path.exists(os.path.join(self.prefix, "include", "gtest")), "test libraries installed")

    def installed_binaries(self):
        if TARGET == "win32":
            return [os.path.join(self.prefix, "bin", f) for f in ("wpgflt.dll", "Morvik.dll", "wpgtool.exe")]
        lib = self.libdir()
        # The real files, not the links to them.
        return [os.path.realpath(os.path.join(lib, name))
                for name in ("libwpgflt.so", "libmorvik.so", "libwpghost.so")] + [self.tool]

    def section_names(self, path):
        r = subprocess.run([OBJDUMP, "-h", path], capture_output=True, text=True, check=True)
        return {fields[1] for fields in (line.split() for line in r.stdout.splitlines())
                if len(fields) > 1 and fields[0].isdigit()}

    @unittest.skipUnless(SPLIT_DEBUG, "the build installs its binaries unstripped")
    def test_installed_binaries_are_stripped_and_linked_to_their_debug_files(self):
        for path in self.installed_binaries():
            name = os.path.basename(path)
            debug = path + ".debug"
            self.assertTrue(os.path.isfile(debug), debug + " was not installed")
            sections = self.section_names(path)
            self.assertIn(".gnu_debuglink", sections, name)
            self.assertNotIn(".debug_info", sections, name + " still has its debug information")
            self.assertIn(".debug_info", self.section_names(debug), debug)
            # The link: the debug file's name, zero padding to 4 bytes, its CRC-32.
            link_file = os.path.join(self.dir, name + ".link")
            subprocess.run([OBJCOPY, "--dump-section", ".gnu_debuglink=" + link_file, path],
                           check=True, capture_output=True)
            with open(link_file, "rb") as f:
                link = f.read()
            end = link.index(b"\0")
            self.assertEqual(link[:end].decode(), name + ".debug")
            with open(debug, "rb") as f:
                crc = zlib.crc32(f.read())
            self.assertEqual(struct.unpack("<I", link[-4:])[0], crc, name + ": the link's CRC")

    def test_installed_tool_uses_the_installed_filter(self):
        r = run_program(self.prefix, self.tool, "info", "--json", self.wpg)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn('"width": 21' if TARGET == "native" else '"width": 160', r.stdout)

    def test_find_package_consumer(self):
        build = os.path.join(self.dir, "consumer-build")
        configure = ["cmake", "-S", os.path.join(HERE, "consumer"), "-B", build, "-G", "Ninja",
                     "-DCMAKE_PREFIX_PATH=" + self.prefix]
        if TOOLCHAIN:
            configure.append("-DCMAKE_TOOLCHAIN_FILE=" + TOOLCHAIN)
        if TARGET == "win32":
            # The toolchain searches packages only under the mingw root; point at this one.
            configure.append("-Dwpgflt_DIR=" + os.path.join(self.libdir(), "cmake", "wpgflt"))
        for cmd in (configure, ["cmake", "--build", build]):
            r = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for program in ("consumer", "consumer_c"):
            r = run_program(self.prefix, os.path.join(build, program + EXE), self.wpg)
            self.assertEqual((r.returncode, r.stdout), (0, self.expected), program + ": " + r.stderr)
        r = run_program(self.prefix, os.path.join(build, "hostkit_consumer" + EXE), self.wpg)
        self.assertEqual((r.returncode, r.stdout), (0, self.host_layer_line()), r.stderr)

    def host_layer_line(self):
        """What hostkit_consumer prints: the sample's size and depth, 1 for the same indexes."""
        return "21 5 4 1\n" if TARGET == "native" else "160 120 1 1\n"

    @unittest.skipUnless(shutil.which("pkg-config"), "pkg-config missing")
    def test_pkg_config_host_layer_consumer(self):
        # A strict C89 program on the installed host layer, which finds the
        # installed filter by itself.
        env = dict(os.environ, PKG_CONFIG_PATH="", PKG_CONFIG_LIBDIR=os.path.join(self.libdir(), "pkgconfig"))
        r = subprocess.run(["pkg-config", "--cflags", "--libs", "wpghost"], capture_output=True, text=True, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        flags = shlex.split(r.stdout)
        exe = os.path.join(self.dir, "pc-hostkit-consumer" + EXE)
        extra = ["-static"] if TARGET == "win32" else []
        r = subprocess.run(CC + ["-std=c89", "-pedantic", "-Wall", "-Wextra", "-Werror", "-o", exe,
                                 os.path.join(HERE, "consumer", "hostkit_consumer.c")] + flags + extra,
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = run_program(self.prefix, exe, self.wpg)
        self.assertEqual((r.returncode, r.stdout), (0, self.host_layer_line()), r.stderr)

    @unittest.skipIf(TARGET == "win32", "the host layer is a static library on Windows")
    def test_installed_host_layer_has_its_runtime_path(self):
        r = subprocess.run(["readelf", "-d", os.path.join(self.libdir(), "libwpghost.so")],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("[$ORIGIN]", r.stdout)

    def test_pkg_config_names_the_installed_libraries(self):
        lib = self.libdir()
        # The prefix is relative to the .pc file's folder: compare resolved paths.
        self.assertEqual([os.path.realpath(f[2:]) for f in self.pkg_config("--libs-only-L")],
                         [os.path.realpath(lib)])
        names = [flag[2:] for flag in self.pkg_config("--libs-only-l")]
        self.assertEqual(len(names), 2, names)
        for name in names:
            files = ["lib%s.dll.a" % name] if TARGET == "win32" else ["lib%s.so" % name]
            self.assertTrue(any(os.path.isfile(os.path.join(lib, f)) for f in files),
                            "-l%s finds none of %s in %s" % (name, files, lib))
        self.assertEqual([os.path.realpath(f[2:]) for f in self.pkg_config("--cflags")],
                         [os.path.realpath(os.path.join(self.prefix, "include"))])

    @unittest.skipUnless(shutil.which("pkg-config"), "pkg-config missing")
    def test_pkg_config_consumer(self):
        flags = self.pkg_config("--cflags", "--libs")
        for compiler, source, std in ((CXX, "consumer.cpp", "-std=c++20"),
                                      (CC, "consumer.c", "-std=c89")):
            exe = os.path.join(self.dir, "pc-" + source.replace(".", "-") + EXE)
            r = subprocess.run(compiler + [std, "-pedantic", "-Wall", "-Wextra", "-Werror", "-o", exe,
                                           os.path.join(HERE, "consumer", source)] + flags + LINK_EXTRA,
                               capture_output=True, text=True, timeout=300)
            self.assertEqual(r.returncode, 0, r.stderr)
            r = run_program(self.prefix, exe, self.wpg)
            self.assertEqual((r.returncode, r.stdout), (0, self.expected), source + ": " + r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
