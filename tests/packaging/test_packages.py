"""Checks the packages and what a packager or a host gets from them.

Environment: WPGFLT_BUILD_DIR, WPGFLT_SOURCE_DIR, WPGFLT_VERSION and
WPGFLT_PACKAGE, one of
  deb  the Debian packages that cpack made into WPGFLT_PACKAGE_DIR (the test
       packaging.debs): names, fields, dependencies against what the binaries
       need, file lists, SONAMEs and shlibs, stripped binaries with their
       debug files by build ID, no run path, lintian without an error (its
       warnings are printed), then unpacked into a scratch root (dpkg -x)
       where the tool and hosts built with the packaged pkg-config files
       (shared and static) and CMake package run, and apt-get's resolution of
       "apt-get install ./FILE.deb" simulated (nothing is installed);
  zip  the Windows zip for hosts, made here with cpack: its file list, the
       DLLs' version resources and debug links, and hosts built from it with
       the mingw compiler and exactly the flags of its pkg-config files, run
       under wine from the unzipped tree (WPGFLT_WINE: the emulator command,
       words split by "|").
"""

import fnmatch
import glob
import os
import re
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
MAJOR = VERSION.split(".")[0]
KIND = os.environ["WPGFLT_PACKAGE"]
SAMPLE = os.path.join(SOURCE_DIR, "samples", "rings-1bit.wpg")
SAMPLE_LINE = "160 120 1 120\n"
HOST_LAYER_LINE = "160 120 1 1\n"
CONSUMERS = os.path.join(SOURCE_DIR, "tests", "tool", "consumer")
CONSUMER = os.path.join(CONSUMERS, "consumer.c")
HOSTKIT_CONSUMER = os.path.join(CONSUMERS, "hostkit_consumer.c")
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

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)


class DebianPackages(Packages):
    # package: (file patterns every file must match besides its own
    #           usr/share/doc/PACKAGE/ copyright and changelog.gz, files it
    #           must have); ARCH is the multiarch folder.
    PACKAGES = {
        "libmorvik%s" % MAJOR: (["usr/lib/ARCH/libmorvik.so.%s*" % MAJOR],
                                ["usr/lib/ARCH/libmorvik.so.%s" % MAJOR]),
        "libwpgflt%s" % MAJOR: (["usr/lib/ARCH/libwpgflt.so.%s*" % MAJOR],
                                ["usr/lib/ARCH/libwpgflt.so.%s" % MAJOR]),
        "libwpghost%s" % MAJOR: (["usr/lib/ARCH/libwpghost.so.%s*" % MAJOR],
                                 ["usr/lib/ARCH/libwpghost.so.%s" % MAJOR]),
        "libwpgflt-dev": (["usr/include/wpgflt/*.h", "usr/lib/ARCH/lib*.so", "usr/lib/ARCH/lib*.a",
                           "usr/lib/ARCH/pkgconfig/*.pc", "usr/lib/ARCH/cmake/wpgflt/*",
                           "usr/share/doc/libwpgflt-dev/*"],
                          ["usr/include/wpgflt/" + h for h in HEADERS + ["wpghost.h"]] +
                          ["usr/lib/ARCH/" + f for f in (
                              "libwpgflt.so", "libmorvik.so", "libwpghost.so", "libwpghost.a",
                              "pkgconfig/wpgflt.pc", "pkgconfig/wpghost.pc",
                              "cmake/wpgflt/wpgfltConfig.cmake",
                              "cmake/wpgflt/wpgfltConfigVersion.cmake")] +
                          ["usr/share/doc/libwpgflt-dev/host-guide.md",
                           "usr/share/doc/libwpgflt-dev/examples/load_raw.c"]),
        "wpgtool": (["usr/bin/wpgtool", "usr/share/man/man1/wpgtool.1.gz",
                     "usr/share/bash-completion/completions/wpgtool"],
                    ["usr/bin/wpgtool", "usr/share/man/man1/wpgtool.1.gz",
                     "usr/share/bash-completion/completions/wpgtool"]),
        "wpg-pixbuf-loader": (["usr/lib/ARCH/gdk-pixbuf-2.0/2.10.0/loaders/libpixbufloader-wpg.so",
                               "usr/share/mime/packages/wpgflt.xml",
                               "usr/share/thumbnailers/wpgflt.thumbnailer",
                               "usr/share/applications/mimeapps.list"],
                              ["usr/lib/ARCH/gdk-pixbuf-2.0/2.10.0/loaders/libpixbufloader-wpg.so",
                               "usr/share/mime/packages/wpgflt.xml",
                               "usr/share/thumbnailers/wpgflt.thumbnailer",
                               "usr/share/applications/mimeapps.list"]),
        "wpg-qt5-imageformat-plugin": (["usr/lib/ARCH/qt5/plugins/imageformats/libqwpg.so",
                                        "usr/share/kservices5/wpgthumbnail.desktop"],
                                       ["usr/lib/ARCH/qt5/plugins/imageformats/libqwpg.so",
                                        "usr/share/kservices5/wpgthumbnail.desktop"]),
        "wpg-qt6-imageformat-plugin": (["usr/lib/ARCH/qt6/plugins/imageformats/libqwpg.so"],
                                       ["usr/lib/ARCH/qt6/plugins/imageformats/libqwpg.so"]),
        "python3-wpgflt": (["usr/lib/python3/dist-packages/wpgflt/*",
                            "usr/lib/python3/dist-packages/wpgflt-%s.dist-info/*" % VERSION],
                           ["usr/lib/python3/dist-packages/wpgflt/__init__.py",
                            "usr/lib/python3/dist-packages/wpgflt/pillow.py"]),
        "wpgflt-dbg": (["usr/lib/debug/.build-id/??/*.debug"], []),
    }
    # Dependencies the binaries cannot show: the host layer loads the filter.
    LOADS = {"libwpghost%s" % MAJOR: "libwpgflt%s" % MAJOR}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.arch = run(["dpkg", "--print-architecture"], check=True).stdout.strip()
        cls.multiarch = run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"],
                            check=True).stdout.strip()
        cls.pkgdir = os.environ["WPGFLT_PACKAGE_DIR"]
        cls.files = sorted(f for f in os.listdir(cls.pkgdir) if f.endswith(".deb"))
        cls.debs = {name: os.path.join(cls.pkgdir, "%s_%s_%s.deb" % (name, VERSION, cls.arch))
                    for name in cls.PACKAGES}
        cls.root = os.path.join(cls.dir, "root")
        for deb in cls.debs.values():
            if os.path.isfile(deb):
                run(["dpkg", "-x", deb, cls.root], check=True)
        cls.libdir = os.path.join(cls.root, "usr", "lib", cls.multiarch)
        cls.env = dict(os.environ, LD_LIBRARY_PATH=cls.libdir, PKG_CONFIG_PATH="",
                       PKG_CONFIG_LIBDIR=os.path.join(cls.libdir, "pkgconfig"))

    def path(self, pattern):
        return pattern.replace("ARCH", self.multiarch)

    def field(self, deb, name):
        return run(["dpkg-deb", "-f", deb, name], check=True).stdout.strip()

    def relations(self, deb, name="Depends"):
        """{package: [version constraint, ...]} of a relation field."""
        out = {}
        for item in self.field(deb, name).split(","):
            m = re.match(r"\s*([a-z0-9.+-]+)(?:\s*\(([^)]*)\))?", item)
            if m:
                out.setdefault(m.group(1), []).append(m.group(2))
        return out

    def contents(self, deb):
        """Regular files and links of a package, without the leading ./"""
        out = []
        for line in run(["dpkg-deb", "-c", deb], check=True).stdout.splitlines():
            mode, path = line.split()[0], line.split()[5]
            if not mode.startswith("d"):
                out.append(path[2:] if path.startswith("./") else path)
        return out

    def elf_files(self, name):
        found = []
        for path in self.contents(self.debs[name]):
            full = os.path.join(self.root, path)
            if os.path.isfile(full) and not os.path.islink(full):
                with open(full, "rb") as f:
                    if f.read(4) == b"\x7fELF":
                        found.append(full)
        return found

    def dynamic(self, path):
        return run(["readelf", "-dW", path], check=True).stdout

    def test_one_file_per_package_with_the_debian_names(self):
        self.assertEqual(self.files, sorted(os.path.basename(d) for d in self.debs.values()))

    def test_control_fields(self):
        for name, deb in self.debs.items():
            with self.subTest(package=name):
                self.assertEqual(self.field(deb, "Package"), name)
                self.assertEqual(self.field(deb, "Version"), VERSION)
                self.assertEqual(self.field(deb, "Architecture"), self.arch)
                self.assertEqual(self.field(deb, "Source"), "wpgflt")
                self.assertTrue(self.field(deb, "Maintainer"))
                summary, _, body = self.field(deb, "Description").partition("\n")
                self.assertTrue(summary and body.strip(), name + ": summary and description")

    def test_file_lists(self):
        owner = {}
        for name, deb in self.debs.items():
            patterns, required = self.PACKAGES[name]
            own_docs = ["usr/share/doc/%s/copyright" % name, "usr/share/doc/%s/changelog.gz" % name]
            files = self.contents(deb)
            with self.subTest(package=name):
                for path in files:
                    self.assertTrue(path in own_docs or
                                    any(fnmatch.fnmatch(path, self.path(p)) for p in patterns),
                                    "%s holds %s" % (name, path))
                    self.assertNotIn(path, owner, "%s in %s and %s" % (path, owner.get(path), name))
                    owner[path] = name
                self.assertEqual(sorted(set(own_docs + [self.path(p) for p in required]) -
                                        set(files)), [], name)

    def test_dependencies_cover_what_the_binaries_need(self):
        # Every library of ours that a packaged binary names as NEEDED, or
        # that the host layer loads, comes from a package this one depends
        # on at exactly this version; the system's libraries from dpkg-shlibdeps.
        soname_package = {"libwpgflt.so." + MAJOR: "libwpgflt" + MAJOR,
                          "libmorvik.so." + MAJOR: "libmorvik" + MAJOR,
                          "libwpghost.so." + MAJOR: "libwpghost" + MAJOR}
        for name, deb in self.debs.items():
            depends = self.relations(deb)
            wanted = set()
            system = set()
            for path in self.elf_files(name):
                for lib in re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", self.dynamic(path)):
                    if lib in soname_package:
                        wanted.add(soname_package[lib])
                    else:
                        system.add(lib)
            if name in self.LOADS:
                wanted.add(self.LOADS[name])
            with self.subTest(package=name):
                for package in wanted:
                    self.assertEqual(depends.get(package), ["= " + VERSION],
                                     "%s: Depends %s" % (name, depends))
                if "libc.so.6" in system:
                    self.assertIn("libc6", depends, name)
                if "libpng16.so.16" in system:
                    self.assertIn("libpng16-16", depends, name)
                if "libgdk_pixbuf-2.0.so.0" in system:
                    self.assertIn("libgdk-pixbuf-2.0-0", depends, name)
                for soname, package in (("libQt5Gui.so.5", "libqt5gui5"),
                                        ("libQt6Gui.so.6", "libqt6gui6")):
                    if soname in system:
                        self.assertIn(package, depends, name)
        pixbuf = self.relations(self.debs["wpg-pixbuf-loader"])
        self.assertIn("shared-mime-info", pixbuf)
        python = self.relations(self.debs["python3-wpgflt"])
        self.assertEqual(len(python.get("python3", [])), 2, python)  # >= this minor, << the next
        self.assertEqual(list(self.relations(self.debs["libwpgflt-dev"]).keys()).count(
            "libwpghost" + MAJOR), 1)

    def test_library_packages_carry_their_soname_and_shlibs(self):
        for stem in ("wpgflt", "morvik", "wpghost"):
            name = "lib%s%s" % (stem, MAJOR)
            with self.subTest(package=name):
                library = os.path.join(self.libdir, "lib%s.so.%s" % (stem, MAJOR))
                self.assertIn("Library soname: [lib%s.so.%s]" % (stem, MAJOR), self.dynamic(library))
                control = os.path.join(self.dir, "control-" + name)
                run(["dpkg-deb", "-e", self.debs[name], control], check=True)
                with open(os.path.join(control, "shlibs")) as f:
                    self.assertEqual(f.read(), "lib%s %s %s (>= %s)\n" % (stem, MAJOR, name, VERSION))

    def test_binaries_are_stripped_with_their_debug_files_by_build_id(self):
        debug_files = set(self.contents(self.debs["wpgflt-dbg"]))
        for name in self.debs:
            if name == "wpgflt-dbg":
                continue
            for path in self.elf_files(name):
                with self.subTest(binary=path):
                    if path.endswith(".a"):
                        continue
                    sections = run(["readelf", "-SW", path], check=True).stdout
                    self.assertIn(".gnu_debuglink", sections)
                    self.assertNotIn(".debug_info", sections)
                    notes = run(["readelf", "-n", path], check=True).stdout
                    build_id = re.search(r"Build ID: ([0-9a-f]+)", notes).group(1)
                    debug = "usr/lib/debug/.build-id/%s/%s.debug" % (build_id[:2], build_id[2:])
                    self.assertIn(debug, debug_files)
                    self.assertIn(".debug_info", run(["readelf", "-SW", os.path.join(
                        self.root, debug)], check=True).stdout)

    def test_no_binary_has_a_run_path(self):
        # Everything is in the system's library folders, whose search a run
        # path would override.
        for name in self.debs:
            for path in self.elf_files(name):
                with self.subTest(binary=path):
                    self.assertNotRegex(self.dynamic(path), r"\((RUNPATH|RPATH)\)")

    def test_only_ldconfig_runs_at_install_and_removal(self):
        # The loader cache and the MIME database are refreshed by the triggers
        # of gdk-pixbuf and shared-mime-info, nothing by hand.
        for name, deb in self.debs.items():
            control = os.path.join(self.dir, "scripts-" + name)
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

    def test_lintian_reports_no_error(self):
        r = run(["lintian", "--tag-display-limit", "0", "--fail-on", "error"] +
                sorted(self.debs.values()), timeout=600)
        tags = sorted(line for line in r.stdout.splitlines() if re.match(r"^[EWIP]: ", line))
        print("\nlintian:\n" + "\n".join(tags))
        self.assertEqual([t for t in tags if t.startswith("E: ")], [])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_tool_runs_from_the_scratch_root(self):
        r = run([os.path.join(self.root, "usr", "bin", "wpgtool"), "info", SAMPLE], timeout=60,
                env=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("160 x 120 pixels, 1 bit per pixel", r.stdout)

    def build_and_run(self, exe, source, flags, line):
        r = run(["cc", "-std=c89", "-pedantic", "-Wall", "-Wextra", "-Werror", "-o", exe, source] +
                flags)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = run([exe, SAMPLE], timeout=60, env=self.env)
        self.assertEqual((r.returncode, r.stdout), (0, line), r.stderr)
        return self.dynamic(exe)

    def pkg_config(self, *args):
        r = run(["pkg-config", *args], env=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        return shlex.split(r.stdout)

    def test_hosts_build_with_the_packaged_pkg_config_files(self):
        # Installed into /usr, the files give no run path: a host built with
        # them (a Debian package's, say) needs none and must not carry one.
        dynamic = self.build_and_run(os.path.join(self.dir, "consumer"), CONSUMER,
                                     self.pkg_config("--cflags", "--libs", "wpgflt"), SAMPLE_LINE)
        self.assertNotRegex(dynamic, r"\((RUNPATH|RPATH)\)")
        dynamic = self.build_and_run(os.path.join(self.dir, "hostkit-consumer"), HOSTKIT_CONSUMER,
                                     self.pkg_config("--cflags", "--libs", "wpghost"),
                                     HOST_LAYER_LINE)
        self.assertIn("[libwpghost.so.%s]" % MAJOR, dynamic)
        self.assertNotRegex(dynamic, r"\((RUNPATH|RPATH)\)")

    def test_static_host_layer_links_with_pkg_config_static(self):
        # The archive named for the linker, the rest as pkg-config --static
        # gives it: the layer's own needs (the C++ runtime) come from
        # Libs.private.  The filter stays a shared plug-in that it loads.
        flags = ["-l:libwpghost.a" if f == "-lwpghost" else f
                 for f in self.pkg_config("--static", "--cflags", "--libs", "wpghost")]
        self.assertIn("-l:libwpghost.a", flags)
        dynamic = self.build_and_run(os.path.join(self.dir, "static-consumer"), HOSTKIT_CONSUMER,
                                     flags, HOST_LAYER_LINE)
        self.assertNotIn("libwpghost", dynamic)

    def test_static_host_layer_links_through_the_cmake_package(self):
        project = os.path.join(self.dir, "cmake-static")
        os.makedirs(project)
        shutil.copy(HOSTKIT_CONSUMER, project)
        with open(os.path.join(project, "CMakeLists.txt"), "w") as f:
            f.write("cmake_minimum_required(VERSION 3.25)\n"
                    "project(static_host LANGUAGES C)\n"
                    "find_package(wpgflt %s.0 REQUIRED)\n"
                    "add_executable(static_host hostkit_consumer.c)\n"
                    "set_target_properties(static_host PROPERTIES C_STANDARD 90)\n"
                    "target_link_libraries(static_host PRIVATE wpgflt::wpghost_static)\n" % MAJOR)
        build = os.path.join(project, "build")
        for cmd in (["cmake", "-S", project, "-B", build, "-G", "Ninja",
                     "-Dwpgflt_DIR=" + os.path.join(self.libdir, "cmake", "wpgflt")],
                    ["cmake", "--build", build]):
            r = run(cmd)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        exe = os.path.join(build, "static_host")
        self.assertNotIn("libwpghost", self.dynamic(exe))
        r = run([exe, SAMPLE], timeout=60, env=self.env)
        self.assertEqual((r.returncode, r.stdout), (0, HOST_LAYER_LINE), r.stderr)

    def test_cmake_package_accepts_the_same_major_version_only(self):
        version_file = os.path.join(self.libdir, "cmake", "wpgflt", "wpgfltConfigVersion.cmake")
        major = int(MAJOR)
        for asked, compatible in (("%d.0" % major, True), (VERSION, True),
                                  ("%d.0" % (major + 1), False), ("%d.0" % (major - 1), False)):
            with self.subTest(asked=asked):
                script = os.path.join(self.dir, "version-%s.cmake" % asked)
                with open(script, "w") as f:
                    f.write('set(PACKAGE_FIND_VERSION "%s")\n' % asked)
                    f.write('string(REPLACE "." ";" parts "%s")\n' % asked)
                    f.write('list(GET parts 0 PACKAGE_FIND_VERSION_MAJOR)\n')
                    f.write('list(GET parts 1 PACKAGE_FIND_VERSION_MINOR)\n')
                    f.write('set(CMAKE_SIZEOF_VOID_P 8)\n')
                    f.write('include("%s")\n' % version_file)
                    f.write('message("compatible=${PACKAGE_VERSION_COMPATIBLE}")\n')
                r = run(["cmake", "-P", script])
                self.assertIn("compatible=%s" % ("TRUE" if compatible else "FALSE"), r.stderr)

    @unittest.skipUnless(shutil.which("apt-get"), "apt-get missing")
    def test_apt_resolves_the_install(self):
        r = run(["apt-get", "install", "--simulate", "--no-install-recommends"] +
                ["./" + os.path.basename(d) for d in self.debs.values()], cwd=self.pkgdir)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for name in self.debs:
            self.assertRegex(r.stdout, r"(?m)^Inst %s " % re.escape(name))


class WindowsZip(Packages):
    TOP = "wpgflt-%s-win32" % VERSION
    REQUIRED = ["bin/wpgflt.dll", "bin/Morvik.dll", "bin/wpgflt.dll.debug", "bin/Morvik.dll.debug",
                "lib/libwpgflt.dll.a", "lib/libMorvik.dll.a", "lib/libwpghost.a",
                "lib/pkgconfig/wpgflt.pc", "lib/pkgconfig/wpghost.pc", "include/wpgflt/wpghost.h",
                "lib/cmake/wpgflt/wpgfltConfig.cmake", "lib/cmake/wpgflt/wpgfltConfigVersion.cmake",
                "bin/wpgwic.dll", "include/wpgflt/wpgwic.h", "share/doc/wpgflt-wic/windows-codec.md"] + \
               ["include/wpgflt/" + h for h in HEADERS]
    # With a 64-bit build beside it, its codec and the filter and kernel it loads.
    WIN64 = ["x64/bin/wpgwic.dll", "x64/bin/wpgflt.dll", "x64/bin/Morvik.dll"]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        r = run(["cpack", "-G", "ZIP", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"),
                 "-B", cls.dir])
        if r.returncode != 0:
            raise AssertionError("cpack failed:\n" + r.stdout + r.stderr)
        cls.files = sorted(f for f in os.listdir(cls.dir) if os.path.isfile(os.path.join(cls.dir, f)))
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

    def test_host_layer_host_built_with_the_pc_flags_runs_from_the_zip(self):
        # Exactly the flags of wpghost.pc: the C++ runtime and the threads
        # library are linked in, so the program imports no DLL that the zip
        # does not carry and Windows does not have.
        env = dict(os.environ, PKG_CONFIG_PATH="",
                   PKG_CONFIG_LIBDIR=os.path.join(self.top, "lib", "pkgconfig"))
        r = run(["pkg-config", "--cflags", "--libs", "wpghost"], env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        exe = os.path.join(self.top, "bin", "hostkit_consumer.exe")
        r = run(["i686-w64-mingw32-gcc", "-std=c89", "-pedantic", "-Wall", "-Wextra", "-Werror",
                 "-o", exe, HOSTKIT_CONSUMER] + shlex.split(r.stdout))
        self.assertEqual(r.returncode, 0, r.stderr)
        imports = re.findall(r"DLL Name: (\S+)",
                             run(["i686-w64-mingw32-objdump", "-p", exe], check=True).stdout)
        shipped = {os.path.basename(n).lower() for n in self.names if n.endswith(".dll")}
        for dll in imports:
            self.assertTrue(dll.lower() in shipped or dll.upper() == "KERNEL32.DLL" or
                            dll.lower() in ("msvcrt.dll", "user32.dll", "advapi32.dll"),
                            "%s imports %s" % (os.path.basename(exe), dll))
        r = run(os.environ["WPGFLT_WINE"].split("|") + [exe, SAMPLE], timeout=120)
        self.assertEqual((r.returncode, r.stdout), (0, HOST_LAYER_LINE), r.stderr)



if __name__ == "__main__":
    unittest.main(verbosity=2, defaultTest="DebianPackages" if KIND == "deb" else "WindowsZip")
