"""Builds the packages with cpack and checks what a packager or a host gets.

Environment: WPGFLT_BUILD_DIR, WPGFLT_SOURCE_DIR, WPGFLT_VERSION and
WPGFLT_PACKAGE, one of
  deb  the Debian packages libwpgflt, libwpgflt-dev and wpgtool: names,
       versions, dependencies and file lists (dpkg-deb), unpacked into a
       scratch root (dpkg -x) where the tool and a host built with the
       packaged pkg-config file run, and apt-get's resolution of
       "apt-get install ./FILE.deb" simulated (nothing is installed);
  zip  the Windows zip for hosts: its file list, the DLLs' version resources
       and debug links, and a host built from it with the mingw compiler and
       run under wine (WPGFLT_WINE: the emulator command, words split by "|").
"""

import fnmatch
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

BUILD_DIR = os.environ["WPGFLT_BUILD_DIR"]
SOURCE_DIR = os.environ["WPGFLT_SOURCE_DIR"]
VERSION = os.environ["WPGFLT_VERSION"]
KIND = os.environ["WPGFLT_PACKAGE"]
SAMPLE = os.path.join(SOURCE_DIR, "samples", "rings-1bit.wpg")
SAMPLE_LINE = "160 120 1 120\n"
CONSUMER = os.path.join(SOURCE_DIR, "tests", "tool", "consumer", "consumer.c")
HEADERS = ["flt_platform.h", "morvik.h", "wpgflt.h"]
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "windows"))
import pe_version  # noqa: E402


def run(cmd, **kwargs):
    kwargs.setdefault("timeout", 300)
    return subprocess.run(cmd, capture_output=True, text=True, **kwargs)


class Packages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="wpgflt-packages-")
        r = run(["cpack", "-G", "DEB" if KIND == "deb" else "ZIP",
                 "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B", cls.dir])
        if r.returncode != 0:
            raise AssertionError("cpack failed:\n" + r.stdout + r.stderr)
        cls.files = sorted(f for f in os.listdir(cls.dir) if os.path.isfile(os.path.join(cls.dir, f)))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)


class DebianPackages(Packages):
    # package: (file patterns every file must match, files it must have,
    #           packages it must depend on); the development package may also
    #           carry documents and examples under usr/share.
    PACKAGES = {
        "libwpgflt": (["usr/lib/lib*.so*"],
                      ["usr/lib/libwpgflt.so", "usr/lib/libmorvik.so", "usr/lib/libwpghost.so"], []),
        "libwpgflt-dev": (["usr/include/*", "usr/lib/pkgconfig/*.pc", "usr/lib/cmake/*", "usr/share/*"],
                          ["usr/include/wpgflt/" + h for h in HEADERS + ["wpghost.h"]] +
                          ["usr/lib/pkgconfig/wpgflt.pc", "usr/lib/pkgconfig/wpghost.pc",
                           "usr/lib/cmake/wpgflt/wpgfltConfig.cmake",
                           "usr/lib/cmake/wpgflt/wpgfltConfigVersion.cmake"],
                          ["libwpgflt (= %s)" % VERSION]),
        "wpgtool": (["usr/bin/*"], ["usr/bin/wpgtool"], ["libwpgflt (= %s)" % VERSION, "libpng16-16"]),
    }

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.arch = run(["dpkg", "--print-architecture"], check=True).stdout.strip()
        cls.debs = {name: os.path.join(cls.dir, "%s_%s_%s.deb" % (name, VERSION, cls.arch))
                    for name in cls.PACKAGES}
        cls.root = os.path.join(cls.dir, "root")
        for deb in cls.debs.values():
            if os.path.isfile(deb):
                run(["dpkg", "-x", deb, cls.root], check=True)

    def field(self, deb, name):
        return run(["dpkg-deb", "-f", deb, name], check=True).stdout.strip()

    def contents(self, deb):
        """Regular files and links of a package, without the leading ./"""
        out = []
        for line in run(["dpkg-deb", "-c", deb], check=True).stdout.splitlines():
            mode, path = line.split()[0], line.split()[5]
            if not mode.startswith("d"):
                out.append(path[2:] if path.startswith("./") else path)
        return out

    def test_one_file_per_package_with_the_debian_names(self):
        self.assertEqual(self.files, sorted(os.path.basename(d) for d in self.debs.values()))

    def test_control_fields(self):
        for name, deb in self.debs.items():
            with self.subTest(package=name):
                self.assertEqual(self.field(deb, "Package"), name)
                self.assertEqual(self.field(deb, "Version"), VERSION)
                self.assertEqual(self.field(deb, "Architecture"), self.arch)
                self.assertTrue(self.field(deb, "Maintainer"))
                self.assertTrue(self.field(deb, "Description"))
                depends = [d.strip() for d in self.field(deb, "Depends").split(",") if d.strip()]
                for wanted in self.PACKAGES[name][2]:
                    self.assertTrue(any(d == wanted or d.startswith(wanted + " ") for d in depends),
                                    "%s: Depends %s lacks %s" % (name, depends, wanted))
                if name == "libwpgflt":
                    self.assertFalse([d for d in depends if d.startswith("libwpgflt")], depends)

    def test_file_lists(self):
        owner = {}
        for name, deb in self.debs.items():
            patterns, required, _ = self.PACKAGES[name]
            files = self.contents(deb)
            with self.subTest(package=name):
                for path in files:
                    self.assertTrue(any(fnmatch.fnmatch(path, p) for p in patterns),
                                    "%s holds %s" % (name, path))
                    self.assertNotIn(path, owner, "%s in %s and %s" % (path, owner.get(path), name))
                    owner[path] = name
                self.assertEqual(sorted(set(required) - set(files)), [], name)
                self.assertFalse([f for f in files if f.endswith(".debug")], name)

    def test_packaged_binaries_are_stripped(self):
        for path in ("usr/lib/libwpgflt.so", "usr/lib/libmorvik.so", "usr/lib/libwpghost.so",
                     "usr/bin/wpgtool"):
            sections = run(["readelf", "-SW", os.path.join(self.root, path)], check=True).stdout
            self.assertIn(".gnu_debuglink", sections, path)
            self.assertNotIn(".debug_info", sections, path)

    def test_only_ldconfig_runs_at_install_and_removal(self):
        # Nothing but the packaged files stays behind once dpkg removes them.
        for name, deb in self.debs.items():
            control = os.path.join(self.dir, "control-" + name)
            run(["dpkg-deb", "-e", deb, control], check=True)
            for script in ("preinst", "postinst", "prerm", "postrm", "conffiles"):
                path = os.path.join(control, script)
                if not os.path.exists(path):
                    continue
                with open(path) as f:
                    commands = [line.strip() for line in f
                                if line.strip() and not line.startswith("#")]
                self.assertNotEqual(script, "conffiles", name + " has conffiles")
                self.assertEqual([c for c in commands if c not in (
                    "set -e", 'if [ "$1" = "configure" ]; then', 'if [ "$1" = "remove" ]; then',
                    "ldconfig", "fi")], [], "%s %s" % (name, script))

    def test_tool_runs_from_the_scratch_root(self):
        r = run([os.path.join(self.root, "usr", "bin", "wpgtool"), "info", SAMPLE], timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("160 x 120 pixels, 1 bit per pixel", r.stdout)

    def test_host_builds_with_the_packaged_pkg_config_file(self):
        env = dict(os.environ, PKG_CONFIG_PATH="",
                   PKG_CONFIG_LIBDIR=os.path.join(self.root, "usr", "lib", "pkgconfig"))
        r = run(["pkg-config", "--cflags", "--libs", "wpgflt"], env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        exe = os.path.join(self.dir, "consumer")
        r = run(["cc", "-std=c89", "-pedantic", "-Wall", "-Wextra", "-Werror", "-o", exe, CONSUMER] +
                shlex.split(r.stdout))
        self.assertEqual(r.returncode, 0, r.stderr)
        r = run([exe, SAMPLE], timeout=60)
        self.assertEqual((r.returncode, r.stdout), (0, SAMPLE_LINE), r.stderr)

    @unittest.skipUnless(shutil.which("apt-get"), "apt-get missing")
    def test_apt_resolves_the_install(self):
        r = run(["apt-get", "install", "--simulate", "--no-install-recommends"] +
                ["./" + os.path.relpath(d, self.dir) for d in self.debs.values()], cwd=self.dir)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for name in self.debs:
            self.assertRegex(r.stdout, r"(?m)^Inst %s " % name)


class WindowsZip(Packages):
    TOP = "wpgflt-%s-win32" % VERSION
    REQUIRED = ["bin/wpgflt.dll", "bin/Morvik.dll", "bin/wpgflt.dll.debug", "bin/Morvik.dll.debug",
                "lib/libwpgflt.dll.a", "lib/libMorvik.dll.a", "lib/libwpghost.a",
                "lib/pkgconfig/wpgflt.pc", "lib/pkgconfig/wpghost.pc", "include/wpgflt/wpghost.h",
                "lib/cmake/wpgflt/wpgfltConfig.cmake", "lib/cmake/wpgflt/wpgfltConfigVersion.cmake",
                "bin/wpgwic.dll", "include/wpgflt/wpgwic.h", "share/doc/wpgflt/windows-codec.md"] + \
               ["include/wpgflt/" + h for h in HEADERS]
    # With a 64-bit build beside it, its codec and the filter and kernel it loads.
    WIN64 = ["x64/bin/wpgwic.dll", "x64/bin/wpgflt.dll", "x64/bin/Morvik.dll"]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.zip = os.path.join(cls.dir, cls.TOP + ".zip")
        cls.tree = os.path.join(cls.dir, "unzipped")
        with zipfile.ZipFile(cls.zip) as z:
            cls.names = [n for n in z.namelist() if not n.endswith("/")]
            z.extractall(cls.tree)
        cls.top = os.path.join(cls.tree, cls.TOP)

    def test_one_zip(self):
        self.assertEqual(self.files, [self.TOP + ".zip"])

    def test_contents(self):
        print("\n".join(sorted(self.names)))
        inside = [n[len(self.TOP) + 1:] for n in self.names if n.startswith(self.TOP + "/")]
        self.assertEqual(len(inside), len(self.names), "files outside " + self.TOP)
        required = self.REQUIRED + (self.WIN64 if os.environ.get("WPGFLT_WIN64_BUILD") else [])
        self.assertEqual(sorted(set(required) - set(inside)), [])
        for path in inside:
            self.assertTrue(fnmatch.fnmatch(path, "bin/*.dll") or fnmatch.fnmatch(path, "bin/*.dll.debug")
                            or fnmatch.fnmatch(path, "x64/bin/*.dll")
                            or fnmatch.fnmatch(path, "x64/bin/*.dll.debug")
                            or path.startswith(("lib/", "include/", "share/")), path)
        self.assertFalse([p for p in inside if p.endswith(".exe")], "programs in the zip for hosts")

    def test_dlls_carry_their_version_and_debug_link(self):
        for dll in ("wpgflt.dll", "Morvik.dll"):
            path = os.path.join(self.top, "bin", dll)
            self.assertEqual(pe_version.problems_of(path, VERSION), [])
            r = run(["i686-w64-mingw32-objdump", "-h", path], check=True)
            self.assertIn(".gnu_debuglink", r.stdout, dll)
            self.assertNotIn(".debug_info", r.stdout, dll)

    def test_host_builds_from_the_zip_and_runs(self):
        env = dict(os.environ, PKG_CONFIG_PATH="",
                   PKG_CONFIG_LIBDIR=os.path.join(self.top, "lib", "pkgconfig"))
        r = run(["pkg-config", "--cflags", "--libs", "wpgflt"], env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        exe = os.path.join(self.top, "bin", "consumer.exe")  # beside the DLLs it loads
        r = run(["i686-w64-mingw32-gcc", "-std=c89", "-pedantic", "-Wall", "-Wextra", "-Werror",
                 "-static-libgcc", "-o", exe, CONSUMER] + shlex.split(r.stdout))
        self.assertEqual(r.returncode, 0, r.stderr)
        r = run(os.environ["WPGFLT_WINE"].split("|") + [exe, SAMPLE], timeout=120)
        self.assertEqual((r.returncode, r.stdout), (0, SAMPLE_LINE), r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2, defaultTest="DebianPackages" if KIND == "deb" else "WindowsZip")
