"""The Qt plugins from an installed tree: installs the build into a scratch
prefix and reads the samples through each Qt version with QT_PLUGIN_PATH at
the prefix's plugin folder, so that the installed plugin has to find the host
layer, the filter and the kernel in the prefix's own library folder.

Environment: WPG_BUILD_DIR, WPG_QT5_PLUGINS and WPG_QT6_PLUGINS (each Qt's
plugin folder relative to a prefix), WPG_QT6_TEST (the Qt 6 test program),
WPG_PYQT5_TEST (the PyQt5 client script) and what that script needs.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD_DIR = os.environ["WPG_BUILD_DIR"]


class InstalledPlugins(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="wpg-qt-install-")
        cls.prefix = os.path.join(cls.dir, "prefix with space")
        r = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", cls.prefix],
                           capture_output=True, text=True, timeout=300)
        if r.returncode != 0:
            raise AssertionError("cmake --install failed:\n" + r.stdout + r.stderr)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def plugins(self, major):
        folder = os.path.join(self.prefix, os.environ["WPG_QT%d_PLUGINS" % major])
        self.assertTrue(os.path.isfile(os.path.join(folder, "imageformats", "libqwpg.so")), folder)
        return folder

    def test_qt5_through_pyqt5(self):
        env = dict(os.environ, QT_PLUGIN_PATH=self.plugins(5), QT_QPA_PLATFORM="offscreen",
                   WPG_WORK_DIR=os.path.join(self.dir, "pyqt5"))
        r = subprocess.run(["/usr/bin/python3", os.environ["WPG_PYQT5_TEST"]], env=env,
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_qt6_program(self):
        env = dict(os.environ, QT_PLUGIN_PATH=self.plugins(6))
        r = subprocess.run([os.environ["WPG_QT6_TEST"],
                            "--gtest_filter=QtPlugin.ReadsTheSamples:QtPlugin.WritesAsWpgtoolEncodes"],
                           env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for test in ("ReadsTheSamples", "WritesAsWpgtoolEncodes"):
            self.assertIn("[       OK ] QtPlugin." + test, r.stdout)


if __name__ == "__main__":
    unittest.main()
