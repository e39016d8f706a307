"""Installs the build into a fresh prefix and builds host programs against it.

Environment: WPGTOOL_BUILD_DIR (the build to install), WPGTOOL_SOURCE_DIR.
"""

import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pngmini as pm  # noqa: E402

BUILD_DIR = os.environ["WPGTOOL_BUILD_DIR"]
HERE = os.path.dirname(os.path.abspath(__file__))


class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="wpgflt-install-")
        cls.prefix = os.path.join(cls.dir, "prefix with space")
        r = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", cls.prefix],
                           capture_output=True, text=True, timeout=300)
        if r.returncode != 0:
            raise AssertionError("cmake --install failed:\n" + r.stdout + r.stderr)
        # A sample made with the installed tool, which must find its filter by itself.
        cls.tool = os.path.join(cls.prefix, "bin", "wpgtool")
        rows = [[(x + y) % 16 for x in range(21)] for y in range(5)]
        cls.png = os.path.join(cls.dir, "in.png")
        pm.write_png(cls.png, 21, 5, rows, 3, 4, [(i * 16, 0, 255 - i * 16) for i in range(16)])
        cls.wpg = os.path.join(cls.dir, "in.wpg")
        subprocess.run([cls.tool, "encode", "-o", cls.wpg, cls.png], check=True, timeout=60)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def libdir(self):
        for candidate in ("lib", "lib64"):
            if os.path.exists(os.path.join(self.prefix, candidate, "libwpgflt.so")):
                return os.path.join(self.prefix, candidate)
        self.fail("libwpgflt.so is not in the installed lib folder")

    def test_files_in_conventional_places(self):
        lib = self.libdir()
        for path in [os.path.join(self.prefix, "bin", "wpgtool"), os.path.join(lib, "libwpgflt.so"),
                     os.path.join(lib, "libmorvik.so"), os.path.join(lib, "pkgconfig", "wpgflt.pc"),
                     os.path.join(lib, "cmake", "wpgflt", "wpgfltConfig.cmake"),
                     os.path.join(lib, "cmake", "wpgflt", "wpgfltConfigVersion.cmake"),
                     os.path.join(lib, "libwpghost.so"), os.path.join(lib, "pkgconfig", "wpghost.pc")] + \
                [os.path.join(self.prefix, "include", "wpgflt", h)
                 for h in ("wpgflt.h", "morvik.h", "flt_platform.h", "wpghost.h")]:
            self.assertTrue(os.path.isfile(path), path + " was not installed")
        self.assertFalse(os.path.exists(os.path.join(self.prefix, "include", "gtest")), "test libraries installed")

    def test_installed_host_layer_finds_its_filter_and_the_runtime_path(self):
        r = subprocess.run(["readelf", "-d", os.path.join(self.libdir(), "libwpghost.so")], capture_output=True,
                           text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("[$ORIGIN]", r.stdout)

    def test_installed_tool_uses_the_installed_filter(self):
        r = subprocess.run([self.tool, "info", "--json", self.wpg], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn('"width": 21', r.stdout)

    def test_find_package_consumer(self):
        build = os.path.join(self.dir, "consumer-build")
        for cmd in (["cmake", "-S", os.path.join(HERE, "consumer"), "-B", build,
                     "-DCMAKE_PREFIX_PATH=" + self.prefix],
                    ["cmake", "--build", build]):
            r = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = subprocess.run([os.path.join(build, "consumer"), self.wpg], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "21 5 4 5\n")
        r = subprocess.run([os.path.join(build, "hostkit_consumer"), self.wpg], capture_output=True, text=True,
                           timeout=60)
        self.assertEqual((r.returncode, r.stdout), (0, "21 5 4 1\n"), r.stderr)

    @unittest.skipUnless(shutil.which("pkg-config") and shutil.which("cc"), "pkg-config or cc missing")
    def test_pkg_config_host_layer_consumer(self):
        # A C89 program, strict, on the installed host layer, which finds the
        # installed filter beside itself.
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(self.libdir(), "pkgconfig"))
        flags = shlex.split(subprocess.run(["pkg-config", "--cflags", "--libs", "wpghost"], capture_output=True,
                                           text=True, env=env, check=True).stdout)
        exe = os.path.join(self.dir, "pc-hostkit-consumer")
        r = subprocess.run(["cc", "-std=c89", "-pedantic", "-Wall", "-Wextra", "-Werror", "-o", exe,
                            os.path.join(HERE, "consumer", "hostkit_consumer.c")] + flags,
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = subprocess.run([exe, self.wpg], capture_output=True, text=True, timeout=60)
        self.assertEqual((r.returncode, r.stdout), (0, "21 5 4 1\n"), r.stderr)

    @unittest.skipUnless(shutil.which("pkg-config") and shutil.which("c++"), "pkg-config or c++ missing")
    def test_pkg_config_consumer(self):
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(self.libdir(), "pkgconfig"))
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "wpgflt"], capture_output=True, text=True,
                               env=env, check=True).stdout
        flags = shlex.split(flags)  # pkg-config escapes the spaces in the prefix
        exe = os.path.join(self.dir, "pc-consumer")
        r = subprocess.run(["c++", "-std=c++20", "-o", exe, os.path.join(HERE, "consumer", "consumer.cpp")] + flags,
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = subprocess.run([exe, self.wpg], capture_output=True, text=True, timeout=60)
        self.assertEqual((r.returncode, r.stdout), (0, "21 5 4 5\n"), r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
