"""gdk-pixbuf-thumbnailer on WPG files, as a file manager runs it.

Environment: WPG_THUMBNAILER, WPGTOOL, WPG_SAMPLES, WPG_TOOL_TESTS (for the
independent PNG reader), and the loaders cache and MIME database of the tests
(GDK_PIXBUF_MODULE_FILE, XDG_DATA_DIRS, XDG_DATA_HOME).
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.environ["WPG_TOOL_TESTS"])
import pngmini as pm  # noqa: E402

THUMBNAILER = os.environ["WPG_THUMBNAILER"]
TOOL = os.environ["WPGTOOL"]
SAMPLES = os.environ["WPG_SAMPLES"]
SAMPLE_SIZES = {"rings-1bit.wpg": (160, 120), "wheel-4bit.wpg": (160, 120),
                "gradient-8bit.wpg": (256, 48), "plasma-8bit.wpg": (200, 150)}
MIB = 1024 * 1024


def huge_wpg():
    """A 65535 x 65535 1-bit image in under 1 KB: one row (left half black,
    right half white) repeated by row-repeat packets."""
    packets = bytearray()
    left = 4096
    while left:
        n = min(left, 127)
        packets += bytes([0x80 | n, 0x00])
        left -= n
    left = 4096
    while left:
        n = min(left, 255)
        packets += bytes([0x80, n])
        left -= n
    packets += bytes([0x00, 254]) * 257
    content = struct.pack("<5H", 65535, 65535, 1, 75, 75) + bytes(packets)
    n = len(content)
    data = bytes([0xFF, 0x57, 0x50, 0x43, 16, 0, 0, 0, 1, 0x16, 1, 0, 0, 0, 0, 0])
    data += bytes([0x0E, 10, 0, 0, 2, 0, 0, 0, 0, 255, 255, 255])
    data += bytes([0x0B, 0xFF]) + struct.pack("<HH", (n >> 16) | 0x8000, n & 0xFFFF) + content
    return data + bytes([0x10, 0x00])


def thumbnail(path, size, out):
    """Runs the thumbnailer in a small wrapper process and returns the
    thumbnailer's peak resident memory in bytes."""
    wrapper = ("import resource, subprocess, sys\n"
               "r = subprocess.run(sys.argv[1:])\n"
               "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n"
               "sys.exit(r.returncode)\n")
    r = subprocess.run([sys.executable, "-c", wrapper, THUMBNAILER, "-s", str(size), path, out],
                       capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise AssertionError("gdk-pixbuf-thumbnailer %s failed: %s" % (path, r.stderr))
    return int(r.stdout.split()[-1]) * 1024


class Thumbnails(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="wpg-thumbnails-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def out(self, name):
        return os.path.join(self.dir, name)

    def test_longer_side_is_the_size_asked_for(self):
        # Larger samples are shrunk, smaller ones scaled up; the aspect stays.
        for name, (w, h) in SAMPLE_SIZES.items():
            with self.subTest(name):
                out = self.out(name + ".128.png")
                thumbnail(os.path.join(SAMPLES, name), 128, out)
                img = pm.read_png(out)
                self.assertEqual(max(img.width, img.height), 128)
                short, want = (img.height, 128 * h / w) if w >= h else (img.width, 128 * w / h)
                self.assertLessEqual(abs(short - want), 1)

    def test_small_image_is_scaled_up(self):
        png = self.out("small.png")
        pm.write_png(png, 21, 5, [[(x + y) % 16 for x in range(21)] for y in range(5)], 3, 4,
                     [(i * 16, 0, 255 - i * 16) for i in range(16)])
        wpg = self.out("small.wpg")
        subprocess.run([TOOL, "encode", "--force", "-o", wpg, png], check=True, timeout=60)
        out = self.out("small.128.png")
        thumbnail(wpg, 128, out)
        img = pm.read_png(out)
        self.assertEqual((img.width, img.height), (128, 30))

    def test_at_its_own_size_the_pixels_are_wpgtools(self):
        for name, (w, h) in SAMPLE_SIZES.items():
            with self.subTest(name):
                out = self.out(name + ".own.png")
                thumbnail(os.path.join(SAMPLES, name), max(w, h), out)
                ref = self.out(name + ".tool.png")
                subprocess.run([TOOL, "decode", "--force", "-o", ref, os.path.join(SAMPLES, name)],
                               check=True, timeout=60)
                self.assertEqual(pm.read_png(out).colours(), pm.read_png(ref).colours())

    def test_file_without_extension(self):
        # The thumbnailer is handed whatever name the file has; sniffing finds the loader.
        plain = self.out("downloaded")
        shutil.copy(os.path.join(SAMPLES, "wheel-4bit.wpg"), plain)
        out = self.out("downloaded.png")
        thumbnail(plain, 128, out)
        self.assertEqual(pm.read_png(out).width, 128)

    def test_huge_image_within_the_memory_bound(self):
        # A 65535 x 65535 image (12 GiB at full size) as a 128-pixel thumbnail
        # takes no more memory than a small sample's thumbnail, plus the bound
        # of the loader: the output pixbuf, the file's bytes and 1 MiB.
        huge = self.out("huge.wpg")
        with open(huge, "wb") as f:
            f.write(huge_wpg())
        out = self.out("huge.png")
        base = min(thumbnail(os.path.join(SAMPLES, "rings-1bit.wpg"), 128, self.out("base.png"))
                   for _ in range(3))
        peak = min(thumbnail(huge, 128, out) for _ in range(3))
        img = pm.read_png(out)
        self.assertEqual((img.width, img.height), (128, 128))
        colours = img.colours()
        for row in colours:
            self.assertEqual(row[0], (0, 0, 0))
            self.assertEqual(row[127], (255, 255, 255))
        bound = 128 * 128 * 3 + os.path.getsize(huge) + MIB
        print("65535 x 65535 at 128: peak RSS %.1f MiB, %.0f KiB above a 160 x 120 sample "
              "(bound %.0f KiB)" % (peak / MIB, (peak - base) / 1024, bound / 1024))
        self.assertLessEqual(peak - base, bound)


if __name__ == "__main__":
    unittest.main(verbosity=2)
