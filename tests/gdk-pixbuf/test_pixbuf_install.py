"""The gdk-pixbuf loader from an installed tree, set up as the README tells a user.

Installs the build into a scratch prefix, refreshes a loaders cache and a MIME
database there, and opens a sample through the GdkPixbuf API and through
gdk-pixbuf-thumbnailer with wpgtool's pixels; a saved pixbuf reads back.

Environment: WPG_BUILD_DIR, WPG_SAMPLES, WPG_API_TEST (the API test program,
whose --roundtrip mode is a plain GdkPixbuf client), WPG_THUMBNAILER,
WPG_QUERY_LOADERS, WPG_TOOL_TESTS (the independent PNG reader).
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.environ["WPG_TOOL_TESTS"])
import pngmini as pm  # noqa: E402

BUILD_DIR = os.environ["WPG_BUILD_DIR"]
SAMPLES = os.environ["WPG_SAMPLES"]


class InstalledLoader(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="wpg-pixbuf-install-")
        cls.prefix = os.path.join(cls.dir, "prefix with space")
        r = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", cls.prefix],
                           capture_output=True, text=True, timeout=300)
        if r.returncode != 0:
            raise AssertionError("cmake --install failed:\n" + r.stdout + r.stderr)
        cls.installed = [line.split(": ", 1)[1] for line in r.stdout.splitlines()
                         if line.startswith(("-- Installing: ", "-- Up-to-date: "))]
        cls.moduledir = subprocess.run(
            ["pkg-config", "--define-variable=prefix=" + cls.prefix,
             "--variable=gdk_pixbuf_moduledir", "gdk-pixbuf-2.0"],
            capture_output=True, text=True, check=True).stdout.strip()
        cls.module = os.path.join(cls.moduledir, "libpixbufloader-wpg.so")
        # The user's two refresh commands, pointed at the prefix.
        cls.cache = os.path.join(cls.dir, "loaders.cache")
        with open(cls.cache, "w") as f:
            subprocess.run([os.environ["WPG_QUERY_LOADERS"], cls.module], stdout=f, check=True,
                           timeout=60)
        cls.share = os.path.join(cls.prefix, "share")
        subprocess.run(["update-mime-database", os.path.join(cls.share, "mime")], check=True,
                       timeout=120)
        os.makedirs(os.path.join(cls.dir, "home"))
        cls.env = dict(os.environ, GDK_PIXBUF_MODULE_FILE=cls.cache,
                       XDG_DATA_DIRS=cls.share + ":/usr/share",
                       XDG_DATA_HOME=os.path.join(cls.dir, "home"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_files_in_the_prefix(self):
        self.assertTrue(self.moduledir.startswith(self.prefix + "/"), self.moduledir)
        outside = [p for p in self.installed if not p.startswith(self.prefix + "/")]
        self.assertEqual(outside, [], "installed outside the prefix")
        self.assertIn(self.module, self.installed)
        for path in (self.module,
                     os.path.join(self.share, "mime", "packages", "wpgflt.xml"),
                     os.path.join(self.share, "applications", "mimeapps.list"),
                     os.path.join(self.share, "thumbnailers", "wpgflt.thumbnailer")):
            self.assertTrue(os.path.isfile(path), path + " was not installed")
        with open(os.path.join(self.share, "thumbnailers", "wpgflt.thumbnailer")) as f:
            entry = f.read()
        self.assertIn("MimeType=application/x-wpg;", entry)
        with open(self.cache) as f:
            cache = f.read()
        self.assertIn('"' + self.module + '"', cache)
        self.assertIn('"application/x-wpg"', cache)

    def test_module_finds_its_libraries_in_the_prefix(self):
        r = subprocess.run(["ldd", self.module], capture_output=True, text=True, check=True)
        for lib in ("libwpghost.so",):
            line = next((l for l in r.stdout.splitlines() if lib in l), "")
            self.assertIn(self.prefix, line, r.stdout)

    def test_sample_through_the_api_saves_and_reads_back(self):
        files = [os.path.join(SAMPLES, n) for n in sorted(os.listdir(SAMPLES)) if n.endswith(".wpg")]
        r = subprocess.run([os.environ["WPG_API_TEST"], "--roundtrip"] + files, env=self.env,
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stdout.count("saved and read back"), len(files), r.stdout)

    def test_double_click_opens_an_image_viewer(self):
        """GIO names a gdk-pixbuf viewer for WPG and gio open starts it; a
        user's own default still wins.  The viewer is the system's eog when it
        is installed (then only named, not started), else a desktop entry of
        the test's own under eog's name that records the file it was given."""
        viewer = "org.gnome.eog.desktop"
        home = os.path.join(self.dir, "double-click")
        apps = os.path.join(home, "share", "applications")
        config = os.path.join(home, "config")
        os.makedirs(apps)
        os.makedirs(config)
        system_viewer = os.path.isfile(os.path.join("/usr/share/applications", viewer))
        record = os.path.join(home, "opened")
        if not system_viewer:
            with open(os.path.join(apps, viewer), "w") as f:
                f.write("[Desktop Entry]\nType=Application\nName=Image Viewer\n"
                        "Exec=sh -c 'printf %%s \"$1\" > \"$0\"' %s %%f\n"
                        "MimeType=image/png;image/bmp;\n" % record)
        with open(os.path.join(apps, "other-viewer.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Other\nExec=true %f\n"
                    "MimeType=image/png;\n")
        # The installed association sits in the prefix, before the viewers' folder.
        env = dict(self.env, XDG_DATA_DIRS=self.share + ":" + os.path.join(home, "share") +
                   ":/usr/share", XDG_CONFIG_HOME=config,
                   XDG_CONFIG_DIRS=os.path.join(home, "etc"), XDG_CURRENT_DESKTOP="")
        self.assertTrue(os.path.isfile(os.path.join(self.share, "applications", "mimeapps.list")))

        def default_app():
            r = subprocess.run(["gio", "mime", "application/x-wpg"], env=env,
                               capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            return r.stdout.splitlines()[0]

        self.assertIn(viewer, default_app())
        sample = os.path.join(SAMPLES, "plasma-8bit.wpg")
        if not system_viewer:
            r = subprocess.run(["gio", "open", sample], env=env, capture_output=True, text=True,
                               timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            for _ in range(100):
                if os.path.exists(record) and os.path.getsize(record) > 0:
                    break
                time.sleep(0.05)
            with open(record) as f:
                self.assertEqual(f.read(), sample)
        with open(os.path.join(config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\napplication/x-wpg=other-viewer.desktop;\n")
        self.assertIn("other-viewer.desktop", default_app())

    def test_thumbnail_has_wpgtools_pixels(self):
        tool = os.path.join(self.prefix, "bin", "wpgtool")
        sample = os.path.join(SAMPLES, "rings-1bit.wpg")
        ref = os.path.join(self.dir, "ref.png")
        subprocess.run([tool, "decode", "-o", ref, sample], check=True, timeout=60)
        out = os.path.join(self.dir, "thumb.png")
        r = subprocess.run([os.environ["WPG_THUMBNAILER"], "-s", "160", sample, out], env=self.env,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(pm.read_png(out).colours(), pm.read_png(ref).colours())


if __name__ == "__main__":
    unittest.main(verbosity=2)
