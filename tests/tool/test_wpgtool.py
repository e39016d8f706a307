"""wpgtool driven as a user drives it: real files in, real files out.

Environment: WPGTOOL (the tool), WPGTOOL_SOURCE_DIR (the repository),
WPGTOOL_RUNNER (a command that runs the tool, such as wine for the Windows
build), WPGTOOL_PNG_INPUT (0 when the tool reads no PNG), WPGTOOL_WRITE_FAULT
(a library to preload that fails one kernWrite, native builds only).
Each output is judged by the independent readers in pngmini, never by the tool.
"""

import json
import os
import random
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pngmini as pm  # noqa: E402

TOOL = os.environ.get("WPGTOOL", "wpgtool")
RUNNER = shlex.split(os.environ.get("WPGTOOL_RUNNER", ""))
PNG_INPUT = os.environ.get("WPGTOOL_PNG_INPUT", "1") != "0"
WRITE_FAULT = os.environ.get("WPGTOOL_WRITE_FAULT", "")
SOURCE_DIR = os.environ.get("WPGTOOL_SOURCE_DIR",
                            os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BLACK, WHITE = (0, 0, 0), (255, 255, 255)


def wpg_bytes(width, height, depth, data, cmap=None, end=True):
    """A WPG version 1 file holding one bitmap record with the given packet bytes."""
    out = bytearray(b"\xffWPC\x10\x00\x00\x00\x01\x16\x01\x00\x00\x00\x00\x00")
    out += bytes([0x0F, 6, 1, 0]) + width.to_bytes(2, "little") + height.to_bytes(2, "little")
    if cmap:
        body = (0).to_bytes(2, "little") + len(cmap).to_bytes(2, "little") + b"".join(bytes(c) for c in cmap)
        out += bytes([0x0E, 0xFF]) + len(body).to_bytes(2, "little") + body
    body = (width.to_bytes(2, "little") + height.to_bytes(2, "little") + depth.to_bytes(2, "little")
            + (75).to_bytes(2, "little") * 2 + bytes(data))
    n = len(body)
    out += bytes([0x0B, 0xFF]) + ((n >> 16) | 0x8000).to_bytes(2, "little") + (n & 0xFFFF).to_bytes(2, "little")
    out += body
    if end:
        out += b"\x10\x00"
    return bytes(out)


def literal_rows(rows):
    """Packs rows of bytes as literal packets of at most 127 bytes."""
    data = bytearray()
    for r in rows:
        for at in range(0, len(r), 127):
            data += bytes([len(r[at:at + 127])]) + bytes(r[at:at + 127])
    return data


class ToolTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="wpgtool-test-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def run_tool(self, *args, cwd=None):
        return subprocess.run(RUNNER + [TOOL] + [str(a) for a in args], capture_output=True, cwd=cwd or self.dir,
                              errors="replace", text=True, timeout=120)

    def ok(self, *args):
        r = self.run_tool(*args)
        self.assertEqual(r.returncode, 0, "wpgtool %s failed: %s" % (" ".join(map(str, args)), r.stderr))
        return r

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def assert_no_leftovers(self, folder=None):
        for root, _, files in os.walk(folder or self.dir):
            for f in files:
                self.assertFalse(f.endswith(".part"), "temporary file left behind: " + os.path.join(root, f))

    def encode_decode(self, src, *encode_args, decoded="back.png"):
        wpg = self.path("out.wpg")
        self.ok("encode", "--force", "-o", wpg, *encode_args, src)
        self.ok("decode", "--force", "-o", self.path(decoded), wpg)
        return wpg, self.path(decoded)

    def wpg_depth(self, wpg):
        return pm.read_wpg(wpg)[0]


def palette_image(depth, width, height, seed):
    rng = random.Random(seed)
    n = 1 << depth
    if depth == 1:
        palette = [BLACK, WHITE]
    else:
        palette = []
        while len(palette) < n:
            c = (rng.randrange(256), rng.randrange(256), rng.randrange(256))
            if c not in palette:
                palette.append(c)
    # Runs, single pixels and every index, so both packet kinds appear.
    rows = [[((x // 7) + y) % n if (x * y) % 3 else rng.randrange(n) for x in range(width)]
            for y in range(height)]
    return palette, rows


class RoundTrip(ToolTest):
    """PNG -> WPG -> PNG keeps every pixel, at the depth the image needs."""

    def test_palette_png_identical_at_each_depth(self):
        for depth, width, height in [(1, 37, 23), (4, 33, 17), (8, 300, 9)]:
            with self.subTest(depth=depth):
                palette, rows = palette_image(depth, width, height, depth)
                src = self.path("p%d.png" % depth)
                pm.write_png(src, width, height, rows, 3, depth, palette)
                wpg, back = self.encode_decode(src)
                # The WPG file itself, decoded independently: colour map and indexes.
                fdepth, fw, fh, cmap, values = pm.read_wpg(wpg)
                self.assertEqual((fdepth, fw, fh), (depth, width, height))
                self.assertEqual(cmap[:len(palette)], palette)
                self.assertEqual(values, rows)
                # The PNG written back: same depth, palette and indexes.
                img = pm.read_png(back)
                self.assertEqual((img.width, img.height, img.bit_depth, img.color_type),
                                 (width, height, depth, 3))
                self.assertEqual(img.palette[:len(palette)], palette)
                self.assertEqual(img.rows, rows)

    def test_depth_is_the_smallest_that_holds_the_colours(self):
        rng = random.Random(5)
        cases = [
            # (description, colour type, bit depth, palette, pixel rows, expected depth)
            ("gray 1-bit", 0, 1, None, [[rng.randrange(2) for _ in range(19)] for _ in range(5)], 1),
            ("gray 2-bit", 0, 2, None, [[rng.randrange(4) for _ in range(10)] for _ in range(6)], 4),
            ("gray 8-bit, 256 levels", 0, 8, None, [[(x + 16 * y) % 256 for x in range(64)] for y in range(16)], 8),
            ("gray 8-bit, black and white only", 0, 8, None, [[255 * ((x ^ y) & 1) for x in range(9)] for y in range(4)], 1),
            ("256-entry palette using 3 colours", 3, 8,
             [(i, 255 - i, (7 * i) % 256) for i in range(256)], [[(x % 3) * 100 for x in range(12)] for _ in range(3)], 4),
            ("palette white then black", 3, 1, [WHITE, BLACK], [[(x // 2) % 2 for x in range(11)] for _ in range(3)], 1),
            ("two colours that are not black and white", 3, 1, [(200, 0, 0), (0, 0, 200)],
             [[x % 2 for x in range(8)] for _ in range(2)], 4),
        ]
        for name, ctype, bits, palette, rows, expected in cases:
            with self.subTest(name):
                src = self.path("in.png")
                pm.write_png(src, len(rows[0]), len(rows), rows, ctype, bits, palette)
                wpg, back = self.encode_decode(src)
                self.assertEqual(self.wpg_depth(wpg), expected)
                if palette is None:
                    levels = (1 << bits) - 1
                    want = [[(v * 255 // levels,) * 3 for v in row] for row in rows]
                else:
                    want = [[palette[v] for v in row] for row in rows]
                self.assertEqual(pm.read_png(back).colours(), want)

    def test_truecolour_alpha_interlace_and_16_bit(self):
        colours = [(10, 20, 30), (250, 1, 2), (0, 128, 255), (77, 77, 77), (255, 255, 0)]
        w, h = 13, 11
        pix = [[colours[(x * 3 + y) % 5] for x in range(w)] for y in range(h)]
        flat = [[c for p in row for c in p] for row in pix]
        cases = [("rgb", dict(color_type=2), pix),
                 ("rgb interlaced", dict(color_type=2, interlace=True), pix)]
        for name, kw, want in cases:
            with self.subTest(name):
                src = self.path("rgb.png")
                pm.write_png(src, w, h, flat, bit_depth=8, **kw)
                wpg, back = self.encode_decode(src)
                self.assertEqual(self.wpg_depth(wpg), 4)
                self.assertEqual(pm.read_png(back).colours(), want)

        with self.subTest("16-bit gray, two levels"):
            rows = [[65535 * ((x + y) % 2) for x in range(7)] for y in range(3)]
            src = self.path("g16.png")
            pm.write_png(src, 7, 3, rows, 0, 16)
            wpg, back = self.encode_decode(src)
            self.assertEqual(self.wpg_depth(wpg), 1)
            self.assertEqual(pm.read_png(back).colours(),
                             [[WHITE if v else BLACK for v in row] for row in rows])

        with self.subTest("rgba flattened onto white"):
            rgba = [[(255, 0, 0, 255), (255, 0, 0, 0), (0, 0, 255, 128), (0, 0, 0, 255)] for _ in range(2)]
            src = self.path("a.png")
            pm.write_png(src, 4, 2, [[c for p in row for c in p] for row in rgba], 6, 8)
            r = self.ok("encode", "--force", "-o", self.path("a.wpg"), src)
            self.assertIn("flattened onto a white background", r.stderr)
            self.ok("decode", "--force", "-o", self.path("a2.png"), self.path("a.wpg"))
            over = lambda v, a: (v * a + 255 * (255 - a) + 127) // 255  # noqa: E731
            want = [[tuple(over(v, p[3]) for v in p[:3]) for p in row] for row in rgba]
            self.assertEqual(pm.read_png(self.path("a2.png")).colours(), want)

        with self.subTest("palette with transparency"):
            src = self.path("t.png")
            pm.write_png(src, 3, 1, [[0, 1, 2]], 3, 8, [(0, 0, 0), (100, 50, 0), (9, 9, 9)], trns=[255, 0])
            wpg, back = self.encode_decode(src)
            self.assertEqual(pm.read_png(back).colours(), [[(0, 0, 0), WHITE, (9, 9, 9)]])

    def test_interlaced_passes_are_placed_exactly(self):
        # Sizes where some of the seven passes are empty, for one byte and four bytes a pixel.
        for width, height in [(1, 1), (3, 2), (5, 9), (21, 13)]:
            palette, rows = palette_image(4, width, height, width)
            rgb = [[v for x in r for v in palette[x]] for r in rows]
            for kind, colour_type, depth, samples, pal in [("palette", 3, 4, rows, palette), ("rgb", 2, 8, rgb, None)]:
                with self.subTest(width=width, height=height, kind=kind):
                    pm.write_png(self.path("flat.png"), width, height, samples, colour_type, depth, pal)
                    pm.write_png(self.path("laced.png"), width, height, samples, colour_type, depth, pal,
                                 interlace=True)
                    self.ok("encode", "-f", "-o", "flat.wpg", "flat.png")
                    self.ok("encode", "-f", "-o", "laced.wpg", "laced.png")
                    self.assertEqual(pm.read_wpg(self.path("laced.wpg"))[4], pm.read_wpg(self.path("flat.wpg"))[4])
                    fdepth, _, _, cmap, values = pm.read_wpg(self.path("laced.wpg"))
                    self.assertEqual([[cmap[v] for v in r] for r in values], [[palette[x] for x in r] for r in rows])

    def test_palette_of_decoded_png_covers_every_pixel(self):
        cmap = [(10, 20, 30), (40, 50, 60), (70, 80, 90)]
        cases = [
            # (name, file, palette entries expected, colours expected)
            ("inside the colour map", wpg_bytes(4, 1, 4, b"\x02\x01\x20", cmap), 3,
             [cmap[0], cmap[1], cmap[2], cmap[0]]),
            ("beyond the colour map", wpg_bytes(4, 1, 4, b"\x02\x01\x92", cmap), 16,
             [cmap[0], cmap[1], (153, 153, 153), cmap[2]]),
            ("no colour map", wpg_bytes(3, 1, 8, b"\x03\x00\x80\xff"), 256,
             [(0, 0, 0), (128, 128, 128), (255, 255, 255)]),
        ]
        for name, data, entries, colours in cases:
            with self.subTest(name):
                self.write("c.wpg", data)
                self.ok("decode", "--force", "-o", self.path("c.png"), self.path("c.wpg"))
                img = pm.read_png(self.path("c.png"))
                self.assertEqual(len(img.palette), entries)
                self.assertEqual(img.colours(), [colours])
        self.assert_no_leftovers()

    def test_forced_depth_keeps_colours(self):
        src = self.path("bw.png")
        rows = [[(x + y) % 2 for x in range(10)] for y in range(4)]
        pm.write_png(src, 10, 4, rows, 3, 1, [BLACK, WHITE])
        for depth in (1, 4, 8):
            with self.subTest(depth=depth):
                wpg, back = self.encode_decode(src, "--depth", depth)
                self.assertEqual(self.wpg_depth(wpg), depth)
                self.assertEqual(pm.read_png(back).colours(), [[[BLACK, WHITE][v] for v in r] for r in rows])

    def test_widest_image_wpg_holds(self):
        width = 65535
        src = self.write("wide.pbm", b"P4\n%d 2\n" % width + bytes([0xA5]) * (2 * ((width + 7) // 8)))
        wpg, back = self.encode_decode(src, decoded="wide.pbm")
        magic, w, h, _, rows = pm.read_pnm(back)
        self.assertEqual((magic, w, h), ("P4", width, 2))
        pattern = [BLACK if (0xA5 >> (7 - x % 8)) & 1 else WHITE for x in range(width)]
        self.assertEqual(rows, [pattern, pattern])


class Netpbm(ToolTest):
    """PBM, PGM and PPM in and out, plain and raw."""

    def test_netpbm_round_trips(self):
        rng = random.Random(9)
        w, h = 21, 7
        bits = [rng.randrange(2) for _ in range(w * h)]
        grays = [rng.randrange(256) for _ in range(w * h)]
        levels16 = [rng.randrange(16) for _ in range(w * h)]
        colours = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (1, 2, 3), (200, 200, 200)]
        rgb = [c for _ in range(w * h) for c in colours[rng.randrange(5)]]
        wide = [rng.randrange(4) * 21845 for _ in range(w * h * 3)]
        cases = [
            ("P1", bits, 1, "pbm", [[BLACK if b else WHITE for b in bits[y * w:(y + 1) * w]] for y in range(h)]),
            ("P4", bits, 1, "pbm", [[BLACK if b else WHITE for b in bits[y * w:(y + 1) * w]] for y in range(h)]),
            ("P2", grays, 255, "pgm", [[(v,) * 3 for v in grays[y * w:(y + 1) * w]] for y in range(h)]),
            ("P5", grays, 255, "pgm", [[(v,) * 3 for v in grays[y * w:(y + 1) * w]] for y in range(h)]),
            ("P5", levels16, 15, "pgm", [[(v * 17,) * 3 for v in levels16[y * w:(y + 1) * w]] for y in range(h)]),
            ("P3", rgb, 255, "ppm", [[tuple(rgb[3 * i:3 * i + 3]) for i in range(y * w, (y + 1) * w)] for y in range(h)]),
            ("P6", rgb, 255, "ppm", [[tuple(rgb[3 * i:3 * i + 3]) for i in range(y * w, (y + 1) * w)] for y in range(h)]),
            ("P6", wide, 65535, "ppm",
             [[tuple((v * 255 + 32767) // 65535 for v in wide[3 * i:3 * i + 3]) for i in range(y * w, (y + 1) * w)]
              for y in range(h)]),
        ]
        for magic, samples, maxval, ext, want in cases:
            with self.subTest(magic=magic, maxval=maxval):
                src = self.path("in." + ext)
                pm.write_pnm(src, magic, w, h, samples, maxval)
                for out_ext, out_magic in [(ext, {"pbm": "P4", "pgm": "P5", "ppm": "P6"}[ext]),
                                           ("pnm", {"pbm": "P4", "pgm": "P5", "ppm": "P6"}[ext]),
                                           ("ppm", "P6")]:
                    _, back = self.encode_decode(src, decoded="back." + out_ext)
                    got_magic, gw, gh, _, rows = pm.read_pnm(back)
                    self.assertEqual((got_magic, gw, gh), (out_magic, w, h), out_ext)
                    self.assertEqual(rows, want, out_ext)

    def test_netpbm_kind_that_loses_colours_is_refused(self):
        src = self.path("c.ppm")
        pm.write_pnm(src, "P6", 2, 1, [255, 0, 0, 0, 0, 255])
        self.ok("encode", "-o", self.path("c.wpg"), src)
        for ext, words in [("pbm", "not black and white"), ("pgm", "other than gray")]:
            with self.subTest(ext):
                r = self.run_tool("decode", "-o", self.path("c." + ext), self.path("c.wpg"))
                self.assertEqual(r.returncode, 1)
                self.assertIn(words, r.stderr)
                self.assertFalse(os.path.exists(self.path("c." + ext)))
        self.assert_no_leftovers()

    def test_decode_format_option_for_batch_outputs(self):
        src = self.path("g.pgm")
        pm.write_pnm(src, "P5", 3, 2, [0, 128, 255, 10, 20, 30])
        self.ok("encode", src)
        self.ok("decode", "--format", "pnm", "-d", self.path("out"), self.path("g.wpg"))
        self.assertEqual(pm.read_pnm(self.path("out", "g.pnm"))[0], "P5")


class InfoJson(ToolTest):
    def test_info_json_lines_parse_and_hold_the_bitmap_facts(self):
        odd_name = 'quo"te back\\slash\ttab\nnewline \u00e9\u4e2d.wpg'
        files = []
        for depth, w, h in [(1, 9, 3), (4, 100, 10), (8, 5, 2)]:
            palette, rows = palette_image(depth, w, h, 1)
            pm.write_png(self.path("s.png"), w, h, rows, 3, depth, palette)
            name = "d%d.wpg" % depth if depth != 4 else odd_name
            self.ok("encode", "--force", "--depth", depth, "-o", self.path(name), self.path("s.png"))
            files.append((name, w, h, depth))
        bad = self.write("bad\xff.wpg".encode("latin-1").decode("utf-8", "surrogateescape"), b"not a wpg")
        r = self.run_tool("info", "--json", *[f[0] for f in files], os.path.basename(bad), "missing.wpg")
        self.assertEqual(r.returncode, 1)
        lines = r.stdout.splitlines()
        self.assertEqual(len(lines), len(files) + 2)
        objects = [json.loads(line) for line in lines]
        for obj, (name, w, h, depth) in zip(objects, files):
            self.assertEqual(set(obj), {"file", "ok", "width", "height", "bitsPerPixel", "imageSize",
                                        "compression"})
            self.assertEqual(obj["file"], name)
            self.assertIs(obj["ok"], True)
            self.assertEqual((obj["width"], obj["height"], obj["bitsPerPixel"]), (w, h, depth))
            self.assertEqual(obj["imageSize"], (w * depth + 31) // 32 * 4 * h)
            self.assertEqual(obj["compression"], "Run Length")
        self.assertEqual(objects[-2]["file"], "bad\ufffd.wpg")
        self.assertEqual(objects[-2], {"file": "bad\ufffd.wpg", "ok": False,
                                       "error": "not a WPG version 1 raster file"})
        self.assertIs(objects[-1]["ok"], False)
        self.assertIn("no such file", objects[-1]["error"])

    def test_info_text(self):
        pm.write_pnm(self.path("s.pgm"), "P5", 100, 10, [(x * 7) % 16 * 17 for x in range(1000)])
        self.ok("encode", self.path("s.pgm"))
        r = self.ok("info", self.path("s.wpg"))
        self.assertEqual(r.stdout, "%s: 100 x 10 pixels, 4 bits per pixel, 520 bytes uncompressed, Run Length\n"
                         % self.path("s.wpg"))


class Batches(ToolTest):
    def make_pngs(self, count):
        names = []
        for i in range(count):
            palette, rows = palette_image(4, 20 + i, 8, i)
            name = self.path("img%d.png" % i)
            pm.write_png(name, 20 + i, 8, rows, 3, 4, palette)
            names.append((name, palette, rows))
        return names

    def test_one_broken_file_does_not_stop_the_others(self):
        good = self.make_pngs(5)
        broken = self.write("broken.png", b"\x89PNG\r\n\x1a\n" + b"\x00" * 40)
        inputs = [g[0] for g in good[:2]] + [broken] + [g[0] for g in good[2:]]
        r = self.run_tool("encode", "-j", "3", "-d", self.path("out"), *inputs)
        self.assertEqual(r.returncode, 1)
        self.assertIn("broken.png: unreadable PNG image", r.stderr)
        self.assertIn("converted 5 of 6 files; 1 failed", r.stderr)
        for name, palette, rows in good:
            out = self.path("out", os.path.basename(name)[:-4] + ".wpg")
            self.assertEqual(pm.read_wpg(out)[4], rows)
        self.assertFalse(os.path.exists(self.path("out", "broken.wpg")))
        self.assert_no_leftovers()

        # Decoding: a file cut short fails after some rows were written; no partial PNG remains.
        wpgs = sorted(os.path.join(self.path("out"), f) for f in os.listdir(self.path("out")))
        with open(wpgs[0], "rb") as f:
            data = f.read()
        cut = self.write("cut.wpg", data[:len(data) - 30])
        r = self.run_tool("decode", "-j", "4", "-d", self.path("png"), cut, *wpgs)
        self.assertEqual(r.returncode, 1)
        self.assertIn("cut.wpg: file ends before the last row", r.stderr)
        self.assertEqual(sorted(os.listdir(self.path("png"))),
                         sorted(os.path.basename(w)[:-4] + ".png" for w in wpgs))
        self.assert_no_leftovers()

    def test_all_good_exits_zero(self):
        good = self.make_pngs(4)
        r = self.run_tool("encode", "-d", self.path("o"), *[g[0] for g in good])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("converted all 4 files", r.stderr)
        self.assertEqual(len(os.listdir(self.path("o"))), 4)

    def test_progress_line_only_on_a_terminal(self):
        good = self.make_pngs(3)
        master, slave = os.openpty()
        try:
            r = subprocess.run([TOOL, "encode", "-j", "1", "-d", self.path("t")] + [g[0] for g in good],
                               stdout=subprocess.PIPE, stderr=slave, timeout=120)
            os.close(slave)
            shown = b""
            while True:
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                shown += chunk
        finally:
            os.close(master)
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"[1/3] ", shown)
        self.assertIn(b"[2/3] ", shown)
        self.assertIn(b"\r\x1b[K", shown)
        self.assertIn(b"converted all 3 files", shown)
        r = self.run_tool("encode", "-d", self.path("p"), *[g[0] for g in good])
        self.assertNotIn("[1/3]", r.stderr)
        self.assertNotIn("\x1b", r.stderr)

    def test_interrupt_leaves_no_temporary_file(self):
        import signal
        import time
        w, h = 1500, 400
        pm.write_pnm(self.path("big.pgm"), "P5", w, h, [(x * 7 + y) % 256 for y in range(h) for x in range(w)])
        self.ok("encode", "-o", self.path("big.wpg"), self.path("big.pgm"))
        inputs = []
        for i in range(60):
            inputs.append(self.path("in", "f%02d.wpg" % i))
            os.makedirs(self.path("in"), exist_ok=True)
            shutil.copy(self.path("big.wpg"), inputs[-1])
        p = subprocess.Popen([TOOL, "decode", "-j", "1", "-d", self.path("out")] + inputs,
                             stderr=subprocess.DEVNULL)
        deadline = time.time() + 60
        while p.poll() is None and time.time() < deadline:
            if os.path.isdir(self.path("out")) and any(f.endswith(".part") for f in os.listdir(self.path("out"))):
                break
            time.sleep(0.001)
        if p.poll() is not None:
            self.skipTest("the batch finished before it could be interrupted")
        p.send_signal(signal.SIGINT)
        self.assertEqual(p.wait(timeout=60), -signal.SIGINT)
        self.assert_no_leftovers()
        done = os.listdir(self.path("out"))
        self.assertLess(len(done), len(inputs))
        for name in done:  # whatever was finished is whole
            self.assertEqual(pm.read_png(self.path("out", name)).height, h)

    def test_two_inputs_with_one_output_name(self):
        pm.write_pnm(self.path("a.pgm"), "P5", 2, 1, [0, 255])
        pm.write_pnm(self.path("a.ppm"), "P6", 1, 1, [1, 2, 3])
        r = self.run_tool("encode", "-d", self.path("o"), self.path("a.pgm"), self.path("a.ppm"))
        self.assertEqual(r.returncode, 1)
        self.assertIn("is also the output of", r.stderr)
        self.assertEqual(pm.read_wpg(self.path("o", "a.wpg"))[0], 1)

    def test_outputs_beside_inputs_by_default(self):
        pm.write_pnm(self.path("x.pbm"), "P1", 3, 1, [1, 0, 1])
        self.ok("encode", self.path("x.pbm"))
        self.ok("decode", self.path("x.wpg"))
        self.assertEqual(pm.read_png(self.path("x.png")).colours(), [[BLACK, WHITE, BLACK]])


class Overwrite(ToolTest):
    def test_existing_outputs_are_kept_unless_forced(self):
        pm.write_pnm(self.path("x.pbm"), "P1", 3, 1, [1, 0, 1])
        self.write("x.wpg", b"keep me")
        self.write("y.png", b"keep me too")
        r = self.run_tool("encode", self.path("x.pbm"))
        self.assertEqual(r.returncode, 1)
        self.assertIn("x.wpg already exists (use --force to overwrite it)", r.stderr)
        with open(self.path("x.wpg"), "rb") as f:
            self.assertEqual(f.read(), b"keep me")

        self.ok("encode", "--force", self.path("x.pbm"))
        self.assertEqual(pm.read_wpg(self.path("x.wpg"))[4], [[0, 1, 0]])
        r = self.run_tool("decode", "-o", self.path("y.png"), self.path("x.wpg"))
        self.assertEqual(r.returncode, 1)
        with open(self.path("y.png"), "rb") as f:
            self.assertEqual(f.read(), b"keep me too")
        self.ok("decode", "-f", "-o", self.path("y.png"), self.path("x.wpg"))
        self.assertEqual(pm.read_png(self.path("y.png")).colours(), [[BLACK, WHITE, BLACK]])
        self.assert_no_leftovers()


class OutputSafety(ToolTest):
    """No spelling of a name lets an output replace an input; outputs go where they are named."""

    def snapshot(self, folder):
        """Every regular file under the folder (links not followed) with its bytes."""
        files = {}
        for root, _, names in os.walk(folder):
            for n in names:
                p = os.path.join(root, n)
                if not os.path.islink(p):
                    with open(p, "rb") as f:
                        files[os.path.relpath(p, folder)] = f.read()
        return files

    def test_no_spelling_of_an_input_lets_its_output_replace_it(self):
        palette, rows = palette_image(4, 9, 5, 7)
        wpg = wpg_bytes(3, 1, 8, literal_rows([[0, 1, 2]]), cmap=[(i, i, i) for i in range(256)])
        self_msg = "the output would replace the input itself"
        # (what the case shows, arguments; ABS stands for the case's folder as an absolute path, message)
        cases = [
            # keep.img is a PNG image and w.png a WPG file, so no extension rule stops them.
            ("same name", ["encode", "-f", "-o", "keep.img", "keep.img"], self_msg),
            ("./", ["encode", "-f", "-o", "./keep.img", "keep.img"], self_msg),
            ("..", ["encode", "-f", "-o", "../case/keep.img", "keep.img"], self_msg),
            ("sub/..", ["encode", "-f", "-o", "sub/../keep.img", "keep.img"], self_msg),
            ("absolute", ["encode", "-f", "-o", "ABS/keep.img", "keep.img"], self_msg),
            ("symlinked folder", ["encode", "-f", "-o", "link/keep.img", "keep.img"], self_msg),
            ("hard link", ["encode", "-f", "-o", "hard.img", "keep.img"], self_msg),
            ("-d absolute", ["encode", "-f", "-d", "ABS", "keep.wpg"], self_msg),
            ("-d ./", ["encode", "-f", "-d", "./", "./sub/../keep.wpg"], self_msg),
            ("decode ./", ["decode", "-f", "-o", "./w.png", "w.png"], self_msg),
            ("decode -d absolute", ["decode", "-f", "-d", "ABS", "w.png"], self_msg),
            ("decode -d via symlink", ["decode", "-f", "-d", "link", "sub/../w.png"], self_msg),
            ("an output that is another job's input",
             ["decode", "-f", "-d", ".", "sub/w.wpg", "./w.png"], "its output w.png is the input ./w.png"),
            ("an output that is another job's input, by a hard link",
             ["decode", "-f", "-d", "sub", "x.wpg", "w.png"], "its output sub/x.png is the input w.png"),
            ("two inputs, one output, through a symlinked folder",
             ["decode", "-f", "sub/a.wpg", "link/sub/a.wpg"], "its output link/sub/a.png is also the output of sub/a.wpg"),
            ("one input spelled twice", ["encode", "-f", "-d", "out", "keep.pgm", "./keep.pgm"],
             "its output out/keep.wpg is also the output of keep.pgm"),
        ]
        for what, args, message in cases:
            with self.subTest(what):
                root = tempfile.mkdtemp(dir=self.dir)
                case = os.path.join(root, "case")
                os.makedirs(os.path.join(case, "sub"))
                pm.write_png(os.path.join(case, "keep.img"), 9, 5, rows, 3, 4, palette)
                os.link(os.path.join(case, "keep.img"), os.path.join(case, "hard.img"))
                pm.write_pnm(os.path.join(case, "keep.wpg"), "P5", 2, 1, [0, 255])
                pm.write_pnm(os.path.join(case, "keep.pgm"), "P5", 2, 1, [0, 255])
                for name in ("w.png", "x.wpg", "sub/w.wpg", "sub/a.wpg"):
                    with open(os.path.join(case, name), "wb") as f:
                        f.write(wpg)
                os.link(os.path.join(case, "w.png"), os.path.join(case, "sub", "x.png"))
                os.symlink(".", os.path.join(case, "link"))
                before = self.snapshot(case)
                r = self.run_tool(*[a.replace("ABS", case) for a in args], cwd=case)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(message, r.stderr)
                after = self.snapshot(case)
                for name, data in before.items():
                    self.assertEqual(after.get(name), data, name + " was changed")
                self.assert_no_leftovers(case)

    def test_encode_refuses_output_names_of_other_formats(self):
        pm.write_pnm(self.path("a.pbm"), "P1", 2, 1, [1, 0])
        for name in ("keep.png", "keep.PNM", "keep.pbm", "keep.pgm", "keep.ppm"):
            with self.subTest(name):
                r = self.run_tool("encode", "-f", "-o", name, "a.pbm")
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("encode writes WPG files, but '%s' is named as a" % name, r.stderr)
                self.assertFalse(os.path.exists(self.path(name)))
        self.ok("encode", "-o", "a.WPG", "a.pbm")
        self.assertEqual(pm.read_wpg(self.path("a.WPG"))[4], [[0, 1]])

    def test_forced_replacement_keeps_mode_and_owner(self):
        pm.write_pnm(self.path("a.pbm"), "P1", 2, 1, [1, 0])
        old = self.write("a.wpg", b"old contents")
        os.chmod(old, 0o640)
        owner = (4321, 4322) if os.geteuid() == 0 else (os.getuid(), os.getgid())
        if os.geteuid() == 0:
            os.chown(old, *owner)
        self.ok("encode", "--force", "a.pbm")
        st = os.stat(old)
        self.assertEqual(pm.read_wpg(old)[4], [[0, 1]])
        self.assertEqual(oct(st.st_mode & 0o7777), oct(0o640))
        self.assertEqual((st.st_uid, st.st_gid), owner)
        # A new output gets the usual mode of a new file.
        self.ok("decode", "a.wpg")
        umask = os.umask(0)
        os.umask(umask)
        self.assertEqual(oct(os.stat(self.path("a.png")).st_mode & 0o777), oct(0o666 & ~umask))

    def test_output_folder_and_repeated_output_are_refused_before_any_work(self):
        os.mkdir(self.path("adir"))
        # The input is missing: had the work started, its error would show.
        r = self.run_tool("encode", "-f", "-o", "adir", "missing.png")
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertEqual(r.stderr, "wpgtool: -o adir is a folder; -o names the output file "
                                   "(use -d to write into a folder)\nsee 'wpgtool encode --help'\n")
        self.assertEqual(os.listdir(self.path("adir")), [])
        pm.write_pnm(self.path("a.pbm"), "P1", 2, 1, [1, 0])
        r = self.run_tool("encode", "-o", "one.wpg", "-o", "two.wpg", "a.pbm")
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("option -o is given more than once", r.stderr)
        self.assertEqual(sorted(os.listdir(self.dir)), ["a.pbm", "adir"])


class Errors(ToolTest):
    """Every way a user can hit a failure gives one sentence naming the file."""

    def expect_failure(self, args, message, output=None, status=1):
        r = self.run_tool(*args)
        self.assertEqual(r.returncode, status, r.stderr)
        self.assertIn(message, r.stderr)
        if output is not None:
            self.assertFalse(os.path.exists(output), output + " should not exist")
        self.assert_no_leftovers()
        return r

    def test_wpg_inputs(self):
        good = wpg_bytes(8, 3, 8, literal_rows([[1] * 8] * 3), cmap=[(i, i, i) for i in range(256)])
        cases = [
            ("missing.wpg", None, "missing.wpg: cannot open: no such file or directory"),
            ("empty.wpg", b"", "empty.wpg: is empty, not a WPG version 1 raster file"),
            ("text.wpg", b"GIF89a this is something else", "text.wpg: not a WPG version 1 raster file"),
            ("v2.wpg", good[:10] + b"\x02" + good[11:], "v2.wpg: is a WPG version 2 file"),
            ("nobitmap.wpg", good[:16] + b"\x10\x00", "nobitmap.wpg: holds no bitmap"),
            ("short.wpg", good[:12], "short.wpg: is cut short inside its WPG header"),
            ("cut.wpg", good[:len(good) - 8], "cut.wpg: file ends before the last row (2 of 3 rows decoded)"),
            ("deep.wpg", wpg_bytes(4, 2, 24, b"\x0c" + bytes(12) + b"\x0c" + bytes(12)),
             "deep.wpg: bitmap depth 24 is not supported (1, 4 or 8)"),
            ("overrun.wpg", wpg_bytes(4, 3, 8, b"\x85\x07" + b"\x04" + bytes(4) * 2),
             "overrun.wpg: the pixel data is damaged: row 1 of 3 runs past its length"),
            ("zero.wpg", wpg_bytes(0, 4, 8, b""), "zero.wpg: holds an empty bitmap (0 x 4 pixels)"),
        ]
        for name, data, message in cases:
            with self.subTest(name):
                if data is not None:
                    self.write(name, data)
                self.expect_failure(["decode", name], message, self.path(name[:-4] + ".png"))
                if name in ("missing.wpg", "text.wpg", "v2.wpg", "nobitmap.wpg"):
                    self.expect_failure(["info", name], message)
        self.expect_failure(["decode", self.dir], "is a folder, not a file")

    def test_image_inputs(self):
        pm.write_png(self.path("ok.png"), 4, 4, [[0, 1, 2, 3]] * 4, 3, 2, [BLACK, WHITE, (1, 1, 1), (2, 2, 2)])
        with open(self.path("ok.png"), "rb") as f:
            png = f.read()
        idat = png.index(b"IDAT")
        bad_crc = bytearray(png)
        bad_crc[idat + 6] ^= 0xFF
        cases = [
            ("missing.png", None, "missing.png: cannot open: no such file or directory"),
            ("empty.png", b"", "empty.png: is empty, not a PNG or netpbm image"),
            ("junk.png", b"GIF89a", "junk.png: not a PNG or netpbm image"),
            ("sig.png", png[:8] + b"garbage garbage garbage", "sig.png: unreadable PNG image"),
            ("crc.png", bytes(bad_crc), "crc.png: unreadable PNG image"),
            ("cut.png", png[:idat + 10], "cut.png: unreadable PNG image"),
            ("cut.pgm", b"P5\n4 4\n255\n" + bytes(10), "cut.pgm: netpbm file ends before the last row"),
            ("header.ppm", b"P6\n4 x\n", "header.ppm: damaged netpbm header"),
            ("maxval.pgm", b"P2\n2 1\n7\n3 9\n", "maxval.pgm: damaged netpbm image: a sample exceeds its maximum value 7"),
            ("huge.pbm", b"P4\n65536 1\n" + bytes(8192), "huge.pbm: is 65536 x 1 pixels, larger than the 65535 x 65535"),
            ("tall.png", None, "tall.png: is larger than the 65535 x 65535 pixels a WPG file holds"),
        ]
        for name, data, message in cases:
            with self.subTest(name):
                if name == "tall.png":
                    raw = b"\x89PNG\r\n\x1a\n" + pm._chunk(b"IHDR", (1).to_bytes(4, "big") + (70000).to_bytes(4, "big") + bytes([1, 0, 0, 0, 0]))
                    self.write(name, raw + pm._chunk(b"IEND", b""))
                elif data is not None:
                    self.write(name, data)
                self.expect_failure(["encode", name], message, self.path(name[:-4] + ".wpg"))

    def test_header_that_claims_more_than_the_data(self):
        # 65535 x 65535 RGB with a 10-byte IDAT, with no pixel limit: rows are read as they
        # come, so this fails on its first row instead of holding the claimed 12 GiB first.
        ihdr = (65535).to_bytes(4, "big") * 2 + bytes([8, 2, 0, 0, 0])
        bomb = (b"\x89PNG\r\n\x1a\n" + pm._chunk(b"IHDR", ihdr)
                + pm._chunk(b"IDAT", zlib.compress(bytes(100))[:10]) + pm._chunk(b"IEND", b""))
        palette, rows = palette_image(4, 21, 13, 3)
        pm.write_png(self.path("laced.png"), 21, 13, rows, 3, 4, palette, interlace=True)
        with open(self.path("laced.png"), "rb") as f:
            laced = f.read()
        idat = laced.index(b"IDAT")
        data = laced[idat + 4:idat + 4 + int.from_bytes(laced[idat - 4:idat], "big")]
        # The interlaced data cut after its first passes, with valid chunks around it.
        cut_laced = laced[:idat - 4] + pm._chunk(b"IDAT", data[:len(data) // 3]) + pm._chunk(b"IEND", b"")
        cases = [
            ("bomb.png", bomb, "bomb.png: unreadable PNG image: its data ends early, after 0 of 65535 rows"),
            ("laced.png", cut_laced,
             "laced.png: unreadable PNG image: its data ends early, before the last pass of its interlacing"),
            ("bomb.ppm", b"P6\n65535 65535\n255\n" + bytes(10), "bomb.ppm: netpbm file ends before the last row"),
            ("bomb.pgm", b"P5\n65535 65535\n255\n" + bytes(70000), "bomb.pgm: netpbm file ends before the last row"),
        ]
        for name, data, message in cases:
            with self.subTest(name):
                self.write(name, data)
                self.expect_failure(["encode", "--max-pixels", "0", name], message, self.path(name[:-4] + ".wpg"))

    def test_unwritable_outputs(self):
        pm.write_pnm(self.path("a.pbm"), "P1", 1, 1, [1])
        self.write("file", b"a regular file")
        self.expect_failure(["encode", "-d", self.path("file", "sub"), "a.pbm"], "cannot create the folder")
        self.expect_failure(["encode", "-o", self.path("nowhere", "a.wpg"), "a.pbm"],
                            "cannot create %s: no such file or directory" % self.path("nowhere", "a.wpg"))
        self.ok("encode", "a.pbm")
        self.expect_failure(["decode", "-o", self.path("file", "a.png"), "a.wpg"], "not a directory")
        if os.geteuid() != 0:
            os.mkdir(self.path("ro"))
            os.chmod(self.path("ro"), 0o555)
            self.expect_failure(["decode", "-d", self.path("ro"), "a.wpg"], "permission denied")

    def test_colours(self):
        rng = random.Random(3)
        many = [c for _ in range(30 * 20) for c in (rng.randrange(256), rng.randrange(256), rng.randrange(256))]
        pm.write_pnm(self.path("many.ppm"), "P6", 30, 20, many)
        twenty = [c for i in range(20) for c in (i * 10, 0, 0)]
        pm.write_pnm(self.path("twenty.ppm"), "P6", 20, 1, twenty)
        self.expect_failure(["encode", "many.ppm"],
                            "many.ppm: has more than 256 colours; a WPG file holds at most 256 (use --reduce",
                            self.path("many.wpg"))
        self.expect_failure(["encode", "--depth", "4", "twenty.ppm"],
                            "twenty.ppm: has 20 colours, more than the 16 that depth 4 holds", self.path("twenty.wpg"))
        self.expect_failure(["encode", "--depth", "1", "twenty.ppm"],
                            "twenty.ppm: has colours other than black and white, which depth 1 cannot hold")

    def test_reduce(self):
        rng = random.Random(4)
        w, h = 40, 30
        pix = [(rng.randrange(256), rng.randrange(256), rng.randrange(256)) for _ in range(w * h)]
        pm.write_pnm(self.path("many.ppm"), "P6", w, h, [c for p in pix for c in p])
        for depth, limit in [(None, 256), (4, 16), (8, 256)]:
            with self.subTest(depth=depth):
                args = ["encode", "--force", "--reduce", "-o", self.path("r.wpg")]
                args += ["--depth", str(depth)] if depth else []
                r = self.ok(*(args + [self.path("many.ppm")]))
                self.assertIn("by median cut", r.stderr)
                fdepth, _, _, cmap, values = pm.read_wpg(self.path("r.wpg"))
                self.assertEqual(fdepth, depth or 8)
                used = {v for row in values for v in row}
                self.assertLessEqual(len(used), limit)
                # Each pixel maps to a colour of its own neighbourhood, not anywhere.
                err = sum(sum(abs(a - b) for a, b in zip(cmap[values[i // w][i % w]], pix[i])) for i in range(w * h))
                self.assertLess(err / (w * h), 120 if depth == 4 else 60)
        with open(self.path("r.wpg"), "rb") as f:
            first = f.read()
        self.ok("encode", "--force", "--reduce", "-o", self.path("r.wpg"), self.path("many.ppm"))
        with open(self.path("r.wpg"), "rb") as f:
            self.assertEqual(f.read(), first, "reduction is not deterministic")

        # Depth 1: a luminance threshold at 128.
        gray = [(x * 9, y * 40, 255 - x * 9) for y in range(6) for x in range(28)]
        pm.write_pnm(self.path("g.ppm"), "P6", 28, 6, [c for p in gray for c in p])
        self.ok("encode", "--reduce", "--depth", "1", "-o", self.path("g.wpg"), self.path("g.ppm"))
        values = pm.read_wpg(self.path("g.wpg"))[4]
        want = [[1 if (299 * r + 587 * g + 114 * b) // 1000 >= 128 else 0 for (r, g, b) in gray[y * 28:(y + 1) * 28]]
                for y in range(6)]
        self.assertEqual(values, want)

    def test_usage_errors(self):
        # A usage error is its one line and where the help of that command is, not the help.
        cases = [
            ([], None), (["frobnicate"], None), (["decode"], "decode"), (["decode", "--bogus", "a.wpg"], "decode"),
            (["decode", "-o", "x.png", "a.wpg", "b.wpg"], "decode"), (["encode", "-o", "x.wpg", "-d", "d", "a.png"], "encode"),
            (["encode", "--depth", "3", "a.png"], "encode"), (["encode", "-j", "0", "a.png"], "encode"),
            (["encode", "-j", "x", "a.png"], "encode"), (["decode", "-o", "x.jpg", "a.wpg"], "decode"),
            (["decode", "--json", "a.wpg"], "decode"), (["info", "--force", "a.wpg"], "info"),
            (["encode", "--depth"], "encode"), (["decode", "--format", "gif", "a.wpg"], "decode"),
            (["info", "--json=yes", "a.wpg"], "info"), (["-x", "info", "a.wpg"], "info"),
            (["decode", "-fx", "a.wpg"], "decode"),
        ]
        for args, command in cases:
            with self.subTest(args=args):
                r = self.run_tool(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                lines = r.stderr.splitlines()
                self.assertEqual(len(lines), 2, r.stderr)
                self.assertTrue(lines[0].startswith("wpgtool: "), r.stderr)
                self.assertEqual(lines[1], "see 'wpgtool %s--help'" % (command + " " if command else ""))
                self.assertEqual(r.stdout, "")

    def test_filter_option(self):
        pm.write_pnm(self.path("a.pbm"), "P1", 1, 1, [1])
        self.expect_failure(["--filter", self.path("none.so"), "encode", "a.pbm"], "does not exist")
        self.write("fake.so", b"not a library")
        self.expect_failure(["encode", "--filter", self.path("fake.so"), "a.pbm"], "cannot load the filter library")
        real = os.environ.get("WPGTOOL_FILTER")
        if real:
            kernel = os.path.join(os.path.dirname(real), "libmorvik.so")
            self.expect_failure(["encode", "--filter", kernel, "a.pbm"], "is not a WPG filter library")
            self.ok("--filter", real, "encode", "a.pbm")
            # A copy elsewhere is loaded from its own path.
            shutil.copy(real, self.path("copy.so"))
            self.ok("info", "--filter", self.path("copy.so"), "a.wpg")


def runs_row(width, index):
    """One row of `width` pixels of one index as run packets."""
    rest = bytes([0x80 | width % 126, index]) if width % 126 else b""
    return bytes([0xFE, index]) * (width // 126) + rest


def row_repeats(count):
    """Packets that repeat the row before them `count` times."""
    out = b"\x00\xff" * (count // 256)
    return out + (b"\x00" + bytes([count % 256 - 1]) if count % 256 else b"")


def png_header_only(width, height, colour_type=0, bit_depth=8):
    """A PNG whose header claims the size, with a few bytes of data."""
    ihdr = width.to_bytes(4, "big") + height.to_bytes(4, "big") + bytes([bit_depth, colour_type, 0, 0, 0])
    return (b"\x89PNG\r\n\x1a\n" + pm._chunk(b"IHDR", ihdr) + pm._chunk(b"IDAT", zlib.compress(bytes(100))[:10])
            + pm._chunk(b"IEND", b""))


class Limits(ToolTest):
    """--max-pixels: an image past it is refused from its header, before any output or pixel memory;
    a file refused fails its own job only; 0 lifts the limit."""

    GRAY = [(i, i, i) for i in range(256)]

    def expect_refused(self, args, name, size, limit, output=None, stream="stderr"):
        r = self.run_tool(*args)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("the image is %s pixels, more than the limit of %s (raise it with --max-pixels)"
                      % (size, limit), getattr(r, stream))
        self.assertIn(name, getattr(r, stream))
        if output is not None:
            self.assertFalse(os.path.exists(self.path(output)), output + " should not exist")
        self.assert_no_leftovers()

    def test_huge_images_are_refused_by_default(self):
        side = 65535
        huge = "65535 x 65535"
        cases = [
            # (command, file, bytes): a 2 KB file that expands to 4 GiB of pixels, a claim without rows,
            # and image headers that claim the largest WPG image
            ("decode", "repeats.wpg", wpg_bytes(side, side, 8, runs_row(side, 7) + row_repeats(side - 1),
                                                cmap=self.GRAY)),
            ("decode", "rowless.wpg", wpg_bytes(side, side, 1, b"", end=False)),
            ("check", "repeats.wpg", None),
            ("check", "rowless.wpg", None),
            ("encode", "header.png", png_header_only(side, side)),
            ("encode", "header.pbm", b"P4\n65535 65535\n" + bytes(100)),
            ("encode", "header.pgm", b"P5\n65535 65535\n255\n" + bytes(100)),
            ("encode", "header.ppm", b"P6\n65535 65535\n65535\n" + bytes(100)),
            ("encode", "plain.pgm", b"P2\n65535 65535\n255\n0 0 0\n"),
        ]
        for command, name, data in cases:
            if name.endswith(".png") and not PNG_INPUT:
                continue
            with self.subTest(command=command, name=name):
                if data is not None:
                    self.write(name, data)
                output = {"decode": name[:-4] + ".png", "encode": name[:-4] + ".wpg"}.get(command)
                self.expect_refused([command, name], name, huge, "268,435,456", output,
                                    "stdout" if command == "check" else "stderr")
        # A 16384 x 16384 image is the largest the default takes: its header passes, and the
        # file then fails as the short file it is.
        self.write("edge.pgm", b"P5\n16384 16384\n255\n" + bytes(10))
        r = self.run_tool("encode", "edge.pgm")
        self.assertEqual(r.returncode, 1)
        self.assertIn("edge.pgm: netpbm file ends before the last row", r.stderr)
        self.write("over.pgm", b"P5\n16385 16384\n255\n" + bytes(10))
        self.expect_refused(["encode", "over.pgm"], "over.pgm", "16385 x 16384", "268,435,456", "over.wpg")

    def test_a_raised_limit_reads_the_image(self):
        width, height = 30, 20
        rows = [[(x + y) % 2 for x in range(width)] for y in range(height)]
        self.write("small.wpg", wpg_bytes(width, height, 8, literal_rows(rows), cmap=self.GRAY))
        pm.write_pnm(self.path("small.pbm"), "P1", width, height, [v for r in rows for v in r])
        pm.write_pnm(self.path("small.pgm"), "P5", width, height, [255 * v for r in rows for v in r])
        pm.write_pnm(self.path("small.ppm"), "P6", width, height, [255 * v for r in rows for v in r for _ in "rgb"])
        inputs = [("decode", "small.wpg", "small.png"), ("check", "small.wpg", None),
                  ("encode", "small.pbm", "small.wpg"), ("encode", "small.pgm", "small.wpg"),
                  ("encode", "small.ppm", "small.wpg")]
        if PNG_INPUT:
            pm.write_png(self.path("small.png"), width, height, rows, 0, 1)
            inputs.append(("encode", "small.png", "small.wpg"))
        for command, name, output in inputs:
            with self.subTest(command=command, name=name):
                if output and os.path.exists(self.path(output)):
                    os.remove(self.path(output))
                self.expect_refused([command, "--max-pixels", "599", name], name, "30 x 20", "599", output,
                                    "stdout" if command == "check" else "stderr")
                self.ok(command, "--max-pixels", "600", name)
                if output:
                    self.assertTrue(os.path.exists(self.path(output)))
        self.assertEqual(pm.read_wpg(self.path("small.wpg"))[4], rows)

    def test_no_limit_loads_what_the_rows_hold(self):
        # With the limit lifted, a claim without rows fails as the truncated file it is.
        self.write("claim.wpg", wpg_bytes(65535, 65535, 8, runs_row(65535, 3) * 2, cmap=self.GRAY, end=False))
        r = self.run_tool("decode", "--max-pixels", "0", "claim.wpg")
        self.assertEqual(r.returncode, 1)
        self.assertIn("claim.wpg: file ends before the last row (2 of 65535 rows decoded)", r.stderr)
        r = self.run_tool("check", "--max-pixels", "0", "--json", "claim.wpg")
        self.assertEqual([p["kind"] for p in json.loads(r.stdout)["problems"]], ["ends-early"])
        r = self.run_tool("check", "--json", "claim.wpg")
        self.assertEqual([p["kind"] for p in json.loads(r.stdout)["problems"]], ["over-limit"])

    def test_a_refused_file_fails_its_own_job_only(self):
        pm.write_pnm(self.path("a.pgm"), "P5", 3, 2, [0, 255, 0, 255, 0, 255])
        self.write("big.pgm", b"P5\n20000 20000\n255\n")
        pm.write_pnm(self.path("b.pgm"), "P5", 3, 2, [255, 0, 255, 0, 255, 0])
        r = self.run_tool("encode", "-j", "2", "a.pgm", "big.pgm", "b.pgm")
        self.assertEqual(r.returncode, 1)
        self.assertIn("big.pgm: the image is 20000 x 20000 pixels, more than the limit", r.stderr)
        self.assertIn("converted 2 of 3 files; 1 failed", r.stderr)
        self.assertTrue(os.path.exists(self.path("a.wpg")) and os.path.exists(self.path("b.wpg")))
        self.assertFalse(os.path.exists(self.path("big.wpg")))

    def test_a_damaged_png_that_claims_a_huge_chunk_fails_at_once(self):
        if not PNG_INPUT:
            self.skipTest("this build reads no PNG")
        import base64
        # 8 x 8 pixels, then a text chunk that claims 1.6 GB and is cut off.
        self.write("damaged.png", base64.b64decode(
            "iVBORw0KGgoAAAANSUhEUgAAAAgAAAAIEAAAAACx9D0UAAAABGNBTVE8pgAAAjAI12P8ACV0RVh0ZGFErkJgglU="))
        r = self.run_tool("encode", "damaged.png")
        self.assertEqual(r.returncode, 1)
        self.assertIn("damaged.png: unreadable PNG image: a chunk claims 1677459494 bytes, more than the 32 MiB",
                      r.stderr)

    def test_usage_errors(self):
        for args, message in [
            (["decode", "--max-pixels", "many", "a.wpg"], "the pixel limit must be a whole number (0 for none), not 'many'"),
            (["encode", "--max-pixels", "-1", "a.pgm"], "the pixel limit must be a whole number"),
            (["encode", "--max-pixels=1e9", "a.pgm"], "the pixel limit must be a whole number"),
            (["info", "--max-pixels", "10", "a.wpg"], "--max-pixels"),
        ]:
            with self.subTest(args=args):
                r = self.run_tool(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr)


class Samples(ToolTest):
    SAMPLES = os.path.join(SOURCE_DIR, "samples")

    def test_samples_are_reproduced_by_their_script(self):
        script = os.path.join(SOURCE_DIR, "scripts", "make_samples.py")
        r = subprocess.run([sys.executable, script, "--tool", TOOL, "--out", self.path("again")],
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)
        committed = sorted(f for f in os.listdir(self.SAMPLES) if f.endswith(".wpg"))
        self.assertEqual(sorted(os.listdir(self.path("again"))), committed)
        for name in committed:
            with open(os.path.join(self.SAMPLES, name), "rb") as a, open(self.path("again", name), "rb") as b:
                self.assertEqual(a.read(), b.read(), name + " differs from what the script makes")

    def test_samples_decode_at_their_own_depth(self):
        names = sorted(f for f in os.listdir(self.SAMPLES) if f.endswith(".wpg"))
        depths = {int(re.search(r"-(\d)bit", n).group(1)) for n in names}
        self.assertEqual(depths, {1, 4, 8})
        self.ok("decode", "-d", self.path("png"), *[os.path.join(self.SAMPLES, n) for n in names])
        for name in names:
            with self.subTest(name):
                depth, w, h, cmap, values = pm.read_wpg(os.path.join(self.SAMPLES, name))
                img = pm.read_png(self.path("png", name[:-4] + ".png"))
                self.assertEqual((img.width, img.height, img.bit_depth), (w, h, depth))
                self.assertEqual(img.rows, values)
                if depth > 1:
                    self.assertEqual(img.palette, cmap[:len(img.palette)])


def peer_colours(program, png, ppm):
    """The PNG's pixels as the peer reads them, by way of a PPM it writes."""
    r = subprocess.run(program + [png, "-depth", "8", ppm], capture_output=True, text=True, timeout=120)
    if r.returncode != 0 or r.stderr:
        raise AssertionError("%s cannot read %s: %s" % (" ".join(program), png, r.stderr))
    return pm.read_pnm(ppm)[4]


PEERS = [p for p in (["convert", "-regard-warnings"], ["gm", "convert"]) if shutil.which(p[0])]


class PngOutput(ToolTest):
    """Every PNG the tool writes holds exactly the WPG file's pixels, for pngmini and the peers."""

    def check_png(self, wpg, png):
        depth, w, h, cmap, values = pm.read_wpg(wpg)
        img = pm.read_png(png)  # checks every CRC and the zlib stream's adler32
        self.assertEqual((img.width, img.height, img.bit_depth, img.color_type), (w, h, depth, 3))
        self.assertEqual(img.rows, values)
        if depth > 1:
            self.assertEqual(img.palette, cmap[:len(img.palette)])
        want = img.colours()
        for peer in PEERS:
            with self.subTest(peer=peer[0]):
                self.assertEqual(peer_colours(peer, png, self.path("peer.ppm")), want)
        return img

    def test_pngs_at_every_depth_are_read_exactly(self):
        rng = random.Random(13)
        cases = {
            "d1.wpg": wpg_bytes(13, 3, 1, literal_rows([[rng.randrange(256) for _ in range(2)] for _ in range(3)])),
            "d4.wpg": wpg_bytes(9, 4, 4, literal_rows([[rng.randrange(256) for _ in range(5)] for _ in range(4)]),
                                cmap=[(i * 16, 255 - i * 16, i) for i in range(16)]),
            "d8.wpg": wpg_bytes(300, 7, 8, literal_rows([[rng.randrange(256) for _ in range(300)] for _ in range(7)]),
                                cmap=[(i, (i * 7) % 256, 255 - i) for i in range(256)]),
        }
        for name, data in cases.items():
            self.write(name, data)
        samples = os.path.join(SOURCE_DIR, "samples")
        inputs = [self.path(n) for n in cases] + [os.path.join(samples, n) for n in sorted(os.listdir(samples))
                                                   if n.endswith(".wpg")]
        self.ok("decode", "-d", self.path("png"), *inputs)
        for wpg in inputs:
            with self.subTest(os.path.basename(wpg)):
                self.check_png(wpg, self.path("png", os.path.basename(wpg)[:-4] + ".png"))

    def test_images_of_several_segments_are_read_exactly(self):
        # More than a megabyte of rows, so the writer deflates them in several
        # segments on several threads: photo-like rows that compress, and noise,
        # which is stored.
        rng = random.Random(17)
        w, h = 1500, 800
        smooth = [bytes((x // 3 + y // 2 + (x * y) % 7) % 256 for x in range(w)) for y in range(h)]
        noise = [bytes(rng.randrange(256) for _ in range(w)) for _ in range(h)]
        gray = [(i, i, i) for i in range(256)]
        for name, rows in (("smooth", smooth), ("noise", noise)):
            with self.subTest(name):
                wpg = self.write(name + ".wpg", wpg_bytes(w, h, 8, literal_rows(rows), cmap=gray))
                png = self.path(name + ".png")
                self.ok("decode", "-o", png, wpg)
                self.check_png(wpg, png)
                size = os.path.getsize(png)
                if name == "noise":
                    self.assertGreater(size, w * h)
                else:
                    self.assertLess(size, w * h // 3)

    @unittest.skipIf(PNG_INPUT, "this build reads PNG")
    def test_png_input_is_refused_with_a_reason(self):
        pm.write_png(self.path("a.png"), 2, 1, [[0, 1]], 3, 1, [BLACK, WHITE])
        r = self.run_tool("encode", "a.png")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("a.png: is a PNG image, and this build of wpgtool reads only netpbm images", r.stderr)
        self.assertFalse(os.path.exists(self.path("a.wpg")))


class CommandLine(ToolTest):
    """Help for each command, bundled short options, and outputs named the way convert names them."""

    def test_each_command_has_its_own_help(self):
        # (command, options its help names, options of other commands it leaves out)
        cases = [
            (None, ["info", "decode", "encode", "check", "--filter", "--version"],
             ["--depth", "--format", "--json"]),
            ("info", ["--json", "--filter"], ["--depth", "--format", "--output", "--jobs", "--max-pixels"]),
            ("decode", ["--output", "--dir", "--format", "--keep-partial", "--force", "--jobs", "--max-pixels"],
             ["--json", "--depth", "--reduce"]),
            ("encode", ["--output", "--dir", "--depth", "--reduce", "--force", "--jobs", "--max-pixels"],
             ["--json", "--format"]),
            ("check", ["--json", "--strict", "--filter", "--max-pixels"], ["--output", "--depth", "--format", "--jobs"]),
        ]
        for command, named, left_out in cases:
            with self.subTest(command=command):
                r = self.ok(*([command] if command else []), "--help")
                self.assertEqual(r.stderr, "")
                self.assertTrue(r.stdout.startswith("Usage: wpgtool " + (command + " " if command else "")),
                                r.stdout)
                for option in named:
                    self.assertIn(option, r.stdout)
                for option in left_out:
                    self.assertNotIn(option, r.stdout)

    def test_bundled_short_options(self):
        pm.write_pnm(self.path("a.pbm"), "P1", 3, 1, [1, 0, 1])
        self.write("a.wpg", b"to be replaced")
        self.ok("encode", "-fj1", "a.pbm")
        self.assertEqual(pm.read_wpg(self.path("a.wpg"))[4], [[0, 1, 0]])
        self.write("b.wpg", b"to be replaced")
        self.ok("encode", "-fo", "b.wpg", "a.pbm")
        self.assertEqual(pm.read_wpg(self.path("b.wpg"))[4], [[0, 1, 0]])
        self.ok("decode", "-fdout", "a.wpg")
        self.assertEqual(pm.read_png(self.path("out", "a.png")).colours(), [[BLACK, WHITE, BLACK]])
        r = self.run_tool("encode", "-fq", "a.pbm")
        self.assertEqual(r.returncode, 2)
        self.assertIn("unknown option '-q' in '-fq'", r.stderr)

    def test_every_message_has_one_form(self):
        pm.write_pnm(self.path("c.ppm"), "P6", 2, 1, [255, 0, 0, 0, 0, 255])
        self.ok("encode", "c.ppm")
        self.write("bad.wpg", b"GIF89a")
        # (arguments, exit status, a sentence that must be among the lines)
        cases = [
            # Only the kinds that hold the image are offered.
            (["decode", "--format", "pbm", "-d", "out", "c.wpg"], 1,
             "wpgtool: c.wpg: cannot be written as PBM: its colours are not black and white "
             "(use --format ppm or pnm, or name the output so)"),
            (["decode", "-o", "c.pgm", "c.wpg"], 1,
             "wpgtool: c.wpg: cannot be written as PGM: it has colours other than gray (use --format ppm or pnm"),
            (["decode", "--format", "tiff", "c.wpg"], 2,
             "wpgtool: unknown format 'tiff' (use --format png, pnm, pbm, pgm or ppm)"),
            (["decode", "c.wpg", "bad.wpg"], 1, "wpgtool: bad.wpg: not a WPG version 1 raster file"),
            (["decode", "c.wpg", "bad.wpg", "-d", "o2"], 1, "wpgtool: converted 1 of 2 files; 1 failed"),
            (["info", "missing.wpg"], 1, "wpgtool: missing.wpg: cannot open"),
        ]
        for args, status, sentence in cases:
            with self.subTest(args=args):
                r = self.run_tool(*args)
                self.assertEqual(r.returncode, status, r.stderr)
                lines = r.stderr.splitlines()
                self.assertTrue(any(line.startswith(sentence) for line in lines), r.stderr)
                for line in lines:
                    # "wpgtool: [FILE: ]sentence" in lower case, or the hint after a usage error.
                    self.assertRegex(line, r"^(wpgtool: ([^ ]+: )?[a-z0-9'-]|see 'wpgtool)", r.stderr)

    def test_trailing_output_name_asks_for_o_before_any_work(self):
        pm.write_pnm(self.path("a.pbm"), "P1", 3, 1, [1, 0, 1])
        self.ok("encode", "a.pbm")
        os.remove(self.path("a.pbm"))
        cases = [
            (["decode", "a.wpg", "out.png"], "out.png"),
            (["decode", "a.wpg", "sub/out.PGM"], "sub/out.PGM"),
            (["encode", "a.pbm", "b.wpg"], "b.wpg"),
        ]
        for args, name in cases:
            with self.subTest(args=args):
                r = self.run_tool(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stderr.splitlines()[0],
                                 "wpgtool: %s does not exist, so it is no input; to name the output file, "
                                 "use -o %s" % (name, name))
                self.assertEqual(sorted(os.listdir(self.dir)), ["a.wpg"])
        # A trailing name that exists is an input like any other, whatever its extension.
        shutil.copy(self.path("a.wpg"), self.path("c.ppm"))
        self.ok("decode", "a.wpg", "c.ppm")
        self.assertEqual(sorted(os.listdir(self.dir)), ["a.png", "a.wpg", "c.png", "c.ppm"])


def with_bitmap_length(data, delta):
    """The file with its first bitmap record's long-form length changed by delta."""
    out = bytearray(data)
    at = out.index(b"\x0b\xff")
    n = (int.from_bytes(out[at + 2:at + 4], "little") & 0x7FFF) << 16 | int.from_bytes(out[at + 4:at + 6], "little")
    n += delta
    out[at + 2:at + 6] = ((n >> 16) | 0x8000).to_bytes(2, "little") + (n & 0xFFFF).to_bytes(2, "little")
    return bytes(out)


class Check(ToolTest):
    """check loads a file whole, lists its records and names each fault with its kind and offset."""

    def test_damaged_files(self):
        rows = literal_rows([[0x12] * 4] * 3)
        good = wpg_bytes(8, 3, 4, rows, cmap=[(i, i, i) for i in range(16)])
        end = len(good) - 2  # offset of the end record
        bitmap = good.index(b"\x0b\xff")
        data = bitmap + 16  # the first packet
        row = len(rows) // 3  # bytes of one row's packets
        # (name, bytes, exit status, [(severity, kind, offset, words of the message)])
        cases = [
            ("good", good, 0, []),
            ("trailing", good + b"xyz", 0, [("warning", "trailing-bytes", len(good), "3 bytes follow")]),
            ("no-end", good[:end], 0, [("warning", "no-end-record", end, "no end record")]),
            ("long-length", with_bitmap_length(good[:end] + bytes(5) + good[end:], 5), 0,
             [("warning", "bitmap-length", bitmap + 1, "says 30 bytes, but its head and pixel data take 25")]),
            # The data runs past a record that is too short; the end record is still found after it.
            ("short-length", with_bitmap_length(good, -5), 0,
             [("warning", "bitmap-length", bitmap + 1, "says 20 bytes, but its head and pixel data take 25")]),
            ("second-bitmap", good[:end] + bytes([0x0B, 4, 1, 2, 3, 4]) + good[end:], 0,
             [("warning", "data-past-bitmap", end, "1 record (6 bytes) lies between")]),
            ("cut", good[:data + 2 * row + 2], 1,
             [("error", "ends-early", data + 2 * row + 2, "2 of 3 rows decoded")]),
            ("overrun", wpg_bytes(4, 3, 8, b"\x85\x07" + b"\x04" + bytes(4) * 2), 1,
             [("error", "row-overrun", 40, "row 1 of 3 runs past its length")]),
            # decode writes such a file (with a note), so it is a warning.
            ("indexes", wpg_bytes(8, 3, 4, literal_rows([[0x12] * 4] * 2 + [[0x1F] * 4]),
                                  cmap=[(i, i, i) for i in range(4)]), 0,
             [("warning", "index-past-colour-map", 60 + 2 * row,
               "pixel 2 of row 3 uses index 15, but the colour map gives only 4 colours (4 pixels")]),
            ("not-wpg", b"GIF89a something else", 1, [("error", "unreadable", 0, "not a WPG version 1 raster file")]),
            ("deep", wpg_bytes(4, 2, 24, b"\x0c" + bytes(12) + b"\x0c" + bytes(12)), 1,
             [("error", "unreadable", 0, "bitmap depth 24 is not supported")]),
        ]
        for name, content, status, problems in cases:
            with self.subTest(name):
                path = self.write(name + ".wpg", content)
                r = self.run_tool("check", "--json", path)
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                report = json.loads(r.stdout)
                self.assertEqual(report["file"], path)
                self.assertEqual(report["ok"], status == 0)
                got = [(p["severity"], p["kind"], p["offset"]) for p in report["problems"]]
                self.assertEqual(got, [p[:3] for p in problems], r.stdout)
                for p, want in zip(report["problems"], problems):
                    self.assertIn(want[3], p["message"])
                # --strict fails a file on its warnings too.
                strict = self.run_tool("check", "--strict", path)
                self.assertEqual(strict.returncode, 1 if problems else 0, strict.stdout)
        # Nothing is written beside the inputs.
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(c[0] + ".wpg" for c in cases))

    def test_text_lists_every_record(self):
        good = wpg_bytes(8, 3, 4, literal_rows([[0x12] * 4] * 3), cmap=[(i, i, i) for i in range(16)])
        path = self.write("good.wpg", good + b"z")
        r = self.run_tool("check", path, self.path("missing.wpg"))
        self.assertEqual(r.returncode, 1, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[:6], [
            path + ": 8 x 3 pixels, 4 bits per pixel, ok",
            "  16: start record (0x0F), 6 bytes",
            "  24: colour map record (0x0E), 52 bytes",
            "  80: bitmap record (0x0B), 25 bytes, 8 x 3 pixels, 4 bits per pixel",
            "  111: end record (0x10), 0 bytes",
            "  warning at 113 (trailing-bytes): 1 byte follows the end record",
        ])
        self.assertEqual(lines[6:], [self.path("missing.wpg") + ": failed",
                                     "  error at 0 (unreadable): cannot open: no such file or directory"])

    def test_samples_are_clean(self):
        for name in sorted(os.listdir(os.path.join(SOURCE_DIR, "samples"))):
            if name.endswith(".wpg"):
                with self.subTest(name):
                    r = self.run_tool("check", "--strict", "--json", os.path.join(SOURCE_DIR, "samples", name))
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertEqual(json.loads(r.stdout)["problems"], [])


def with_header(data, at, value):
    """The file with the header's bytes from `at` set to `value`."""
    return data[:at] + value + data[at + len(value):]


class CheckAgreesWithDecode(ToolTest):
    """check's errors are exactly where decode fails; its warnings are what decode accepts, each as a note
    of decode where it concerns the pixels; counts are exact; a file that crashed check gets its report."""

    def test_damaged_files(self):
        gray = [(i, i, i) for i in range(16)]
        good = wpg_bytes(8, 3, 4, literal_rows([[0x12] * 4] * 3), cmap=gray)
        end = len(good) - 2
        data = good.index(b"\x0b\xff") + 16
        # (name, bytes, error kinds of check, warning kinds of check, a note decode gives)
        cases = [
            ("good", good, [], [], None),
            ("zero-width", wpg_bytes(0, 3, 8, b""), ["empty-bitmap"], [], None),
            ("zero-height", wpg_bytes(5, 0, 8, b""), ["empty-bitmap"], [], None),
            ("past-map", wpg_bytes(8, 3, 4, literal_rows([[0x12] * 4] * 2 + [[0x1F] * 4]), cmap=gray[:4]),
             [], ["index-past-colour-map"], "pixel 2 of row 3 uses index 15, but the colour map gives only 4"),
            ("cut", good[:data + 12], ["ends-early"], [], None),
            ("overrun", wpg_bytes(4, 3, 8, b"\x85\x07" + b"\x04" + bytes(4) * 2), ["row-overrun"], [], None),
            ("deep", wpg_bytes(4, 2, 24, b"\x0c" + bytes(12) + b"\x0c" + bytes(12)), ["unreadable"], [], None),
            ("not-wpg", b"GIF89a something else", ["unreadable"], [], None),
            # Its pixel data is whole, its bitmap record's length runs 3 bytes past the end of the file.
            ("length-past-end", with_bitmap_length(good[:end], 3), [], ["bitmap-length", "no-end-record"], None),
            ("trailing", good + b"xyz", [], ["trailing-bytes"], None),
            # Header fields the filter ignores and other readers refuse.
            ("file-type", with_header(good, 9, b"\x17"), [], ["peer-rejects"], None),
            ("data-offset", with_header(good, 4, b"\x14\x00"), [], ["peer-rejects"], None),
            ("encrypted", with_header(good, 12, b"\x01\x00"), [], ["peer-rejects"], None),
        ]
        for name, content, errors, warnings, note in cases:
            with self.subTest(name):
                self.write(name + ".wpg", content)
                r = self.run_tool("check", "--json", name + ".wpg")
                report = json.loads(r.stdout)
                self.assertEqual([p["kind"] for p in report["problems"] if p["severity"] == "error"], errors, r.stdout)
                self.assertEqual([p["kind"] for p in report["problems"] if p["severity"] == "warning"], warnings,
                                 r.stdout)
                self.assertEqual(r.returncode, 1 if errors else 0, r.stdout + r.stderr)
                for p in report["problems"]:
                    self.assertLessEqual(p["offset"], len(content))
                d = self.run_tool("decode", "-f", "-o", name + ".png", name + ".wpg")
                self.assertEqual(d.returncode != 0, bool(errors), d.stderr)
                self.assertEqual(os.path.exists(self.path(name + ".png")), not errors)
                notes = [line for line in d.stderr.splitlines() if ": note: " in line]
                if note:
                    self.assertEqual(len(notes), 1, d.stderr)
                    self.assertIn(note, notes[0])
                else:
                    self.assertEqual(notes, [], d.stderr)
        # The files of one run: each report is whole, in order, also the one that used to end the run.
        r = self.run_tool("check", "--json", *[c[0] + ".wpg" for c in cases])
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual([json.loads(line)["file"] for line in r.stdout.splitlines()], [c[0] + ".wpg" for c in cases])
        self.assertEqual(r.stderr, "")

    def test_counts_past_the_listing_are_exact(self):
        good = wpg_bytes(8, 3, 4, literal_rows([[0x12] * 4] * 3), cmap=[(i, i, i) for i in range(16)])
        end = len(good) - 2
        many = 70000  # more than the listing keeps
        path = self.write("many.wpg", good[:end] + bytes([0x0F, 0]) * many + good[end:])
        r = self.run_tool("check", "--json", path)
        self.assertEqual(r.returncode, 0, r.stderr)
        problems = json.loads(r.stdout)["problems"]
        self.assertEqual([p["kind"] for p in problems], ["data-past-bitmap"])
        self.assertIn("%d records (%d bytes) lie between" % (many, 2 * many), problems[0]["message"])


class KeepPartial(ToolTest):
    """decode --keep-partial writes the rows a damaged file delivers, the rest index 0, and still fails."""

    def test_rows_delivered_are_kept(self):
        gray = [(i, i, i) for i in range(16)]
        rows = [[0x12] * 4, [0x34] * 4, [0x56] * 4]
        whole = wpg_bytes(8, 3, 4, literal_rows(rows), cmap=gray)
        data = whole.index(b"\x0b\xff") + 16
        unpacked = [[b >> 4 if x % 2 == 0 else b & 15 for x, b in enumerate(r[i // 2] for i in range(8))]
                    for r in rows]
        # (name, bytes, output, rows expected, message)
        cases = [
            ("cut", whole[:data + 5 + 5 + 2], "cut.png", unpacked[:2] + [[0] * 8],
             "file ends before the last row (2 of 3 rows decoded); 2 of 3 rows recovered and written to"),
            ("overrun", wpg_bytes(8, 3, 4, b"\x04\x12\x12\x12\x12" + b"\x85\x07" + b"\x04" + bytes(4), cmap=gray),
             "overrun.png", [unpacked[0], [0] * 8, [0] * 8],
             "row 2 of 3 runs past its length; 1 of 3 rows recovered"),
            # Index 15 lies past a colour map of 4: the PNG takes all 16 entries.
            ("past-map", wpg_bytes(8, 3, 4, literal_rows([[0xF1] * 4] * 3), cmap=gray[:4])[:data - 36 + 5 + 2],
             "past-map.png", [[15, 1] * 4, [0] * 8, [0] * 8], "1 of 3 rows recovered"),
        ]
        for name, content, output, expected, message in cases:
            with self.subTest(name):
                self.write(name + ".wpg", content)
                out = self.path(output)
                # Without the flag nothing is written.
                r = self.run_tool("decode", "-o", out, name + ".wpg")
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertFalse(os.path.exists(out))
                r = self.run_tool("decode", "--keep-partial", "-o", out, name + ".wpg")
                self.assertEqual(r.returncode, 1, r.stderr)
                failure = [line for line in r.stderr.splitlines() if ": note: " not in line]
                self.assertEqual(len(failure), 1, r.stderr)
                self.assertTrue(failure[0].startswith("wpgtool: %s.wpg: " % name), r.stderr)
                self.assertIn(message, r.stderr)
                self.assertIn("written to %s, the rest filled with index 0" % out, r.stderr)
                real = sum(1 for row in expected if row != [0] * 8)
                marker = "partial image: only the first %d of 3 rows were decoded" % real
                if output.endswith(".png"):
                    img = pm.read_png(out)
                    self.assertEqual((img.width, img.height, img.bit_depth), (8, 3, 4))
                    self.assertEqual(img.rows, expected)
                    self.assertIn(b"tEXtComment\0" + marker.encode(), open(out, "rb").read())
                else:
                    kind, width, height, _, colours = pm.read_pnm(out)
                    self.assertEqual((kind, width, height), ("P5", 8, 3))
                    self.assertEqual(colours, [[gray[v] for v in r] for r in expected])
                    self.assertEqual(open(out, "rb").read().split(b"\n")[1], b"# " + marker.encode()
                                     + b"; the rest are filled with index 0")
                self.assert_no_leftovers()

    def test_nothing_recovered_writes_nothing(self):
        gray = [(i, i, i) for i in range(16)]
        whole = wpg_bytes(8, 3, 4, literal_rows([[0x12] * 4] * 3), cmap=gray)
        data = whole.index(b"\x0b\xff") + 16
        self.write("none.wpg", whole[:data])
        # A header that claims 65535 x 65535 and no row: an output would be gigabytes of zeros.
        self.write("huge.wpg", wpg_bytes(65535, 65535, 8, b"", end=False))
        for name, args in (("none", ["-o", "none.pgm"]), ("none", ["-o", "-", "--format", "pgm"]),
                           ("huge", []), ("huge", ["-o", "-"])):
            with self.subTest(name=name, args=args):
                r = self.run_tool("decode", "--keep-partial", *args, name + ".wpg")
                self.assertEqual(r.returncode, 1, r.stderr)
                if name == "none":
                    self.assertIn("no row could be recovered, so nothing was written", r.stderr)
                self.assertNotIn("recovered and written", r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertEqual(sorted(os.listdir(self.dir)), ["huge.wpg", "none.wpg"])

    def test_other_failures_write_nothing(self):
        self.write("text.wpg", b"GIF89a something else")
        self.write("deep.wpg", wpg_bytes(4, 2, 24, b"\x0c" + bytes(12) + b"\x0c" + bytes(12)))
        for name in ("text", "deep"):
            with self.subTest(name):
                r = self.run_tool("decode", "--keep-partial", name + ".wpg")
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertNotIn("recovered", r.stderr)
                self.assertFalse(os.path.exists(self.path(name + ".png")))


class KeptIndexes(ToolTest):
    """Encode keeps each row's indexes packed at the input's depth and maps them at the output's."""

    def test_every_kept_depth_reaches_every_output_depth(self):
        w, h = 13, 5
        levels16 = [(v * 17,) * 3 for v in range(16)]
        pal10 = [(v * 20, 255 - v * 20, v * 7) for v in range(10)]
        rows_of = lambda n: [[(x * 3 + y) % n for x in range(w)] for y in range(h)]  # noqa: E731
        cases = [  # (name, writer, palette of the indexes written, encode arguments, depth wanted)
            ("PBM", lambda p, r: pm.write_pnm(p, "P4", w, h, [1 - v for row in r for v in row]),
             [BLACK, WHITE], 2, [], 1),
            ("PGM of 16 levels", lambda p, r: pm.write_pnm(p, "P5", w, h, [v for row in r for v in row], maxval=15),
             levels16, 16, [], 4),
            ("PGM of 16 levels to depth 8",
             lambda p, r: pm.write_pnm(p, "P5", w, h, [v for row in r for v in row], maxval=15), levels16, 16,
             ["--depth", "8"], 8),
            ("PGM of 10 grays to depth 4",
             lambda p, r: pm.write_pnm(p, "P5", w, h, [v * 17 for row in r for v in row]), levels16, 10, [], 4),
            ("PGM black and white to depth 1",
             lambda p, r: pm.write_pnm(p, "P2", w, h, [v * 255 for row in r for v in row]), [BLACK, WHITE], 2,
             ["--depth", "1"], 1),
        ]
        if PNG_INPUT:
            cases += [
                ("2-bit gray PNG", lambda p, r: pm.write_png(p, w, h, r, 0, 2),
                 [(v * 85,) * 3 for v in range(4)], 4, [], 4),
                ("4-bit palette PNG to depth 8", lambda p, r: pm.write_png(p, w, h, r, 3, 4, palette=pal10),
                 pal10, 10, ["--depth", "8"], 8),
                ("8-bit palette PNG of 10 entries", lambda p, r: pm.write_png(p, w, h, r, 3, 8, palette=pal10),
                 pal10, 10, [], 4),
                ("8-bit palette PNG of 10 entries to depth 8",
                 lambda p, r: pm.write_png(p, w, h, r, 3, 8, palette=pal10), pal10, 10, ["--depth", "8"], 8),
            ]
        for name, writer, palette, n, args, depth in cases:
            with self.subTest(name):
                rows = rows_of(n)
                src = self.path("in.png" if "PNG" in name else "in.pnm")
                writer(src, rows)
                wpg = self.path("out.wpg")
                self.ok("encode", "--force", "-o", wpg, *args, src)
                fdepth, fw, fh, cmap, values = pm.read_wpg(wpg)
                self.assertEqual((fdepth, fw, fh), (depth, w, h))
                if depth == 1:
                    got = [[WHITE if v else BLACK for v in row] for row in values]
                else:
                    got = [[tuple(cmap[v][:3]) for v in row] for row in values]
                self.assertEqual(got, [[tuple(palette[v]) for v in row] for row in rows])


class LargeNetpbm(ToolTest):
    """Outputs of several MiB are written while the rows are still decoded; bytes and failures stay the same."""

    WIDTH, HEIGHT = 2048, 2100  # 4.3 MB a PGM, 12.9 MB a PPM

    def big(self, name, cmap, cut=0):
        # Row y is 0..255 repeated, turned left by y: every index, and rows that differ.
        base = bytes(range(256)) * (self.WIDTH // 256)
        rows = [base[y % 256:] + base[:y % 256] for y in range(self.HEIGHT)]
        data = wpg_bytes(self.WIDTH, self.HEIGHT, 8, literal_rows(rows), cmap=cmap)
        self.write(name, data[:len(data) - cut] if cut else data)

    def expected(self, kind, cmap, rows=None):
        """The netpbm file of the image above, its rows past `rows` index 0."""
        head = ("%s\n%d %d\n255\n" % (kind, self.WIDTH, self.HEIGHT)).encode()
        step = 1 if kind == "P5" else 3
        base = b"".join(bytes(cmap[v][:step]) for v in range(256)) * (self.WIDTH // 256)
        blank = bytes(cmap[0][:step]) * self.WIDTH
        delivered = self.HEIGHT if rows is None else rows
        return head + b"".join(base[step * (y % 256):] + base[:step * (y % 256)] if y < delivered else blank
                               for y in range(self.HEIGHT))

    def test_large_outputs_hold_every_row(self):
        gray = [(i, i, i) for i in range(256)]
        colour = [(i, 255 - i, (i * 7) % 256) for i in range(256)]
        for kind, cmap, out in (("P5", gray, "big.pgm"), ("P6", colour, "big.ppm")):
            with self.subTest(out):
                self.big("big.wpg", cmap)
                self.ok("decode", "-f", "-o", out, "big.wpg")
                with open(self.path(out), "rb") as f:
                    self.assertEqual(f.read(), self.expected(kind, cmap))
                r = subprocess.run(RUNNER + [TOOL, "decode", "-o", "-", "--format", out[-3:], "big.wpg"],
                                   capture_output=True, cwd=self.dir, timeout=120)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, self.expected(kind, cmap))

    def test_large_outputs_cut_short(self):
        colour = [(i, 255 - i, (i * 7) % 256) for i in range(256)]
        # The last 1000 rows and a little more are missing.
        self.big("cut.wpg", colour, cut=1000 * (self.WIDTH + 17) + 2)
        r = self.run_tool("decode", "--keep-partial", "-o", "cut.ppm", "cut.wpg")
        self.assertEqual(r.returncode, 1, r.stderr)
        found = re.search(r"\((\d+) of %d rows decoded\); \1 of %d rows recovered and written to cut.ppm"
                          % (self.HEIGHT, self.HEIGHT), r.stderr)
        self.assertIsNotNone(found, r.stderr)
        decoded = int(found.group(1))
        self.assertTrue(0 < decoded <= self.HEIGHT - 1000, r.stderr)
        marker = b"# partial image: only the first %d of %d rows were decoded; the rest are filled with index 0\n" % (
            decoded, self.HEIGHT)
        with open(self.path("cut.ppm"), "rb") as f:
            self.assertEqual(f.read(), self.expected("P6", colour, decoded).replace(b"P6\n", b"P6\n" + marker, 1))
        # Without the flag, standard output still gets every row decoded before the failure.
        r = subprocess.run(RUNNER + [TOOL, "decode", "-o", "-", "--format", "ppm", "cut.wpg"],
                           capture_output=True, cwd=self.dir, timeout=120)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn(b"(%d of %d rows decoded)" % (decoded, self.HEIGHT), r.stderr)
        self.assertEqual(r.stdout, self.expected("P6", colour)[:len(r.stdout)])
        head = len(b"P6\n%d %d\n255\n" % (self.WIDTH, self.HEIGHT))
        self.assertEqual(len(r.stdout), head + decoded * 3 * self.WIDTH)

    @unittest.skipIf(RUNNER or not os.path.exists("/dev/full"), "/dev/full is the host system's")
    def test_write_error_fails_the_file(self):
        gray = [(i, i, i) for i in range(256)]
        colour = [(i, 255 - i, (i * 7) % 256) for i in range(256)]
        for fmt, cmap in (("pgm", gray), ("ppm", colour)):
            with self.subTest(fmt):
                self.big("big.wpg", cmap)
                with open("/dev/full", "wb") as full:
                    r = subprocess.run([TOOL, "decode", "-o", "-", "--format", fmt, "big.wpg"], stdout=full,
                                       stderr=subprocess.PIPE, cwd=self.dir, timeout=120)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr.decode(),
                                 "wpgtool: big.wpg: cannot write standard output: no space left on device\n")


class Pipes(ToolTest):
    """- is standard input and, after -o, standard output; pipes named as files work as files do."""

    def piped(self, args, data=b"", status=0):
        # Under wine the temporary folder is the Windows one, and wine keeps
        # its own files in TMPDIR, so the folder is watched natively only.
        os.makedirs(self.path("tmp"), exist_ok=True)
        env = dict(os.environ) if RUNNER else dict(os.environ, TMPDIR=self.path("tmp"))
        r = subprocess.run(RUNNER + [TOOL] + [str(a) for a in args], input=data, capture_output=True,
                           cwd=self.dir, env=env, timeout=120)
        self.assertEqual(r.returncode, status, r.stderr.decode(errors="replace"))
        # Spooled inputs and outputs leave no temporary file behind.
        self.assertEqual(os.listdir(self.path("tmp")), [])
        return r

    def sample(self, name):
        with open(os.path.join(SOURCE_DIR, "samples", name), "rb") as f:
            return f.read()

    def test_decode_from_standard_input_and_to_standard_output(self):
        for name in ("rings-1bit.wpg", "wheel-4bit.wpg", "plasma-8bit.wpg"):
            with self.subTest(name):
                data = self.sample(name)
                self.write("in.wpg", data)
                self.ok("decode", "-f", "-o", "file.png", "in.wpg")
                self.ok("decode", "-f", "-o", "file.ppm", "in.wpg")
                self.piped(["decode", "-f", "-o", "pipe.png", "-"], data)
                with open(self.path("file.png"), "rb") as a, open(self.path("pipe.png"), "rb") as b:
                    self.assertEqual(a.read(), b.read())
                r = self.piped(["decode", "--format", "ppm", "-o", "-", "-"], data)
                with open(self.path("file.ppm"), "rb") as f:
                    self.assertEqual(r.stdout, f.read())
                # PNG to standard output: the same pixels (its palette has every entry).
                r = self.piped(["decode", "-o", "-", "--format", "png", "in.wpg"])
                self.write("out.png", r.stdout)
                self.assertEqual(pm.read_png(self.path("out.png")).colours(),
                                 pm.read_png(self.path("file.png")).colours())

    def test_encode_from_standard_input_and_to_standard_output(self):
        pm.write_pnm(self.path("a.pgm"), "P5", 5, 3, [0, 255, 128, 7, 7] * 3, maxval=255)
        with open(self.path("a.pgm"), "rb") as f:
            pgm = f.read()
        self.ok("encode", "-o", "file.wpg", "a.pgm")
        with open(self.path("file.wpg"), "rb") as f:
            expected = f.read()
        self.piped(["encode", "-o", "pipe.wpg", "-"], pgm)
        with open(self.path("pipe.wpg"), "rb") as f:
            self.assertEqual(f.read(), expected)
        self.assertEqual(self.piped(["encode", "-o", "-", "-"], pgm).stdout, expected)
        self.assertEqual(self.piped(["encode", "-o", "-", "a.pgm"]).stdout, expected)

    def test_reduce_reads_standard_input_twice(self):
        # More than 256 colours: the reduction maps the rows in a second read,
        # which standard input gets from its spooled copy.
        rng = random.Random(9)
        pix = [rng.randrange(256) for _ in range(3 * 30 * 20)]
        pm.write_pnm(self.path("many.ppm"), "P6", 30, 20, pix)
        with open(self.path("many.ppm"), "rb") as f:
            ppm = f.read()
        self.ok("encode", "--reduce", "-o", "file.wpg", "many.ppm")
        with open(self.path("file.wpg"), "rb") as f:
            expected = f.read()
        self.piped(["encode", "--reduce", "-o", "pipe.wpg", "-"], ppm)
        with open(self.path("pipe.wpg"), "rb") as f:
            self.assertEqual(f.read(), expected)
        self.assertEqual(self.piped(["encode", "--reduce", "-o", "-", "-"], ppm).stdout, expected)

    def test_info_and_check_read_standard_input(self):
        data = self.sample("wheel-4bit.wpg")
        r = self.piped(["info", "-"], data)
        # Text output, so Windows ends its lines with CR LF.
        self.assertEqual(r.stdout.decode().replace("\r\n", "\n"),
                         "-: 160 x 120 pixels, 4 bits per pixel, 9600 bytes uncompressed, Run Length\n")
        r = self.piped(["check", "--json", "-"], data + b"zz")
        self.assertEqual(json.loads(r.stdout)["problems"][0]["kind"], "trailing-bytes")

    @unittest.skipIf(RUNNER or not hasattr(os, "mkfifo"), "pipes by name are the host system's")
    def test_pipes_named_as_files(self):
        data = self.sample("wheel-4bit.wpg")
        self.write("in.wpg", data)
        self.ok("decode", "-o", "file.png", "in.wpg")
        r = self.piped(["decode", "-o", "stdin.png", "/dev/stdin"], data)
        os.mkfifo(self.path("fifo"))
        feeder = subprocess.Popen(["sh", "-c", 'cat "$0" > "$1"', self.path("in.wpg"), self.path("fifo")])
        r = self.piped(["decode", "-o", "fifo.png", self.path("fifo")])
        feeder.wait(timeout=60)
        for name in ("stdin.png", "fifo.png"):
            with open(self.path("file.png"), "rb") as a, open(self.path(name), "rb") as b:
                self.assertEqual(a.read(), b.read(), name)
        pm.write_pnm(self.path("a.pbm"), "P1", 3, 1, [1, 0, 1])
        with open(self.path("a.pbm"), "rb") as f:
            self.piped(["encode", "-o", "a.wpg", "/dev/stdin"], f.read())
        self.assertEqual(pm.read_wpg(self.path("a.wpg"))[4], [[0, 1, 0]])

    def test_standard_streams_misused(self):
        cases = [
            (["decode", "-"], "standard input (-) has no name to name its output after (use -o OUT, or -o - for "
                              "standard output)"),
            (["encode", "-d", "out", "-"], "standard input (-) has no name to name its output after"),
            (["check", "-", "-"], "standard input (-) is named 2 times, but it can be read only once"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = self.piped(args, status=2)
                self.assertIn("wpgtool: " + message, r.stderr.decode())
        r = self.piped(["decode", "-o", "-", "--format", "png", "-"], b"", status=1)
        self.assertIn("wpgtool: -: is empty", r.stderr.decode())
        self.assertEqual(r.stdout, b"")


@unittest.skipIf(RUNNER or not WRITE_FAULT, "the failing kernWrite is preloaded into a native tool")
class FailedSave(ToolTest):
    """A save that the filter reports as failed leaves nothing under the output's name."""

    def test_failed_end_record_or_length_patch_leaves_no_output(self):
        pm.write_pnm(self.path("in.pgm"), "P5", 40, 10, [(x * 7 + y * 13) % 256 for y in range(10) for x in range(40)])
        self.ok("encode", "-o", "old.wpg", "in.pgm")
        with open(self.path("old.wpg"), "rb") as f:
            old = f.read()
        # The filter's only writes of 2 and 4 bytes are the end record and the length patch.
        for size, what in ((2, "end record"), (4, "length patch")):
            env = dict(os.environ, LD_PRELOAD=WRITE_FAULT, WPGFLT_FAIL_WRITE_OF=str(size))
            for args in (["-o", "new.wpg"], ["-f", "-o", "old.wpg"], ["-o", "-"]):
                with self.subTest(what=what, args=args):
                    r = subprocess.run([TOOL, "encode"] + args + ["in.pgm"], capture_output=True, cwd=self.dir,
                                       env=env, timeout=120)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertEqual(r.stderr, b"wpgtool: in.pgm: writing the WPG file failed: no space left on device\n")
                    self.assertEqual(r.stdout, b"")
                    self.assertFalse(os.path.exists(self.path("new.wpg")))
                    with open(self.path("old.wpg"), "rb") as f:
                        self.assertEqual(f.read(), old)
                    self.assert_no_leftovers()


@unittest.skipUnless(shutil.which("valgrind") and not os.environ.get("WPGTOOL_SANITIZED"),
                     "valgrind is not installed, or the tool is built with sanitizers")
class NoLeaks(ToolTest):
    """The filter's blocks are all freed and its files all closed, over a whole run."""

    def run_checked(self, *args, status=0):
        log = self.path("valgrind.log")
        cmd = ["valgrind", "--quiet", "--error-exitcode=99", "--leak-check=full",
               "--errors-for-leak-kinds=definite,indirect", "--track-fds=yes", "--log-file=" + log,
               TOOL] + [str(a) for a in args]
        r = subprocess.run(cmd, capture_output=True, text=True, cwd=self.dir, timeout=600)
        with open(log) as f:
            report = f.read()
        self.assertEqual(r.returncode, status, report + r.stderr)
        # Descriptors still open at exit, other than those the process started with.
        leaked = re.findall(r"Open file descriptor (\d+): (.*)\n(?!.*<inherited from parent>)", report)
        self.assertEqual(leaked, [], report)

    def test_conversions_free_everything(self):
        palette, rows = palette_image(4, 40, 30, 2)
        pm.write_png(self.path("src.png"), 40, 30, rows, 3, 4, palette)
        self.run_checked("encode", "-j", "2", "-o", "a.wpg", "src.png")
        self.run_checked("info", "a.wpg")
        self.run_checked("decode", "-j", "1", "a.wpg")
        with open(self.path("a.wpg"), "rb") as f:
            data = f.read()
        self.write("cut.wpg", data[:-20])
        self.run_checked("decode", "cut.wpg", "--format", "ppm", status=1)


def stat_kind(path):
    """The kind of file a path names, links not followed."""
    import stat
    mode = os.lstat(path).st_mode
    for kind, test in (("link", stat.S_ISLNK), ("fifo", stat.S_ISFIFO), ("device", stat.S_ISCHR),
                       ("file", stat.S_ISREG)):
        if test(mode):
            return kind
    return "other"


class UntouchedFiles(ToolTest):
    """The tool writes only the output it was asked to write: a device or FIFO is written into, never
    replaced, a link's target is replaced and the link kept, and a name the user did not give stays as it was."""

    def everything(self):
        """Every entry of the test's folder: its kind and, for regular files, its bytes (links followed)."""
        found = {}
        for name in os.listdir(self.dir):
            p = self.path(name)
            kind = stat_kind(p)
            if kind == "file" or (kind == "link" and os.path.isfile(p)):
                with open(p, "rb") as f:
                    found[name] = (kind, f.read())
            else:
                found[name] = (kind, None)
        return found

    def make(self, kind, name):
        """An existing output of the kind; None when this system cannot make it."""
        p = self.path(name)
        if kind == "file":
            self.write(name, b"old bytes")
        elif kind == "link":
            self.write("target-" + name, b"old bytes")
            os.symlink("target-" + name, p)
        elif kind == "fifo":
            os.mkfifo(p)
        elif kind == "device":
            try:
                os.mknod(p, 0o666 | __import__("stat").S_IFCHR, os.makedev(1, 3))  # the null device
            except (PermissionError, OSError):
                return None
        return p

    @unittest.skipIf(RUNNER or not hasattr(os, "mkfifo"), "devices, FIFOs and links of this system")
    def test_outputs_of_every_kind(self):
        import threading
        pm.write_pnm(self.path("in.ppm"), "P6", 3, 2, [10, 20, 30, 40, 50, 60] * 3)
        self.ok("encode", "-o", "in.wpg", "in.ppm")
        self.ok("decode", "-o", "want.png", "in.wpg")
        want = {"decode": open(self.path("want.png"), "rb").read(), "encode": open(self.path("in.wpg"), "rb").read()}
        # A stream cannot be written twice, so its PNG holds every palette entry, as -o - writes it.
        streamed = {"decode": self.run_tool_bytes("decode", "-o", "-", "in.wpg"), "encode": want["encode"]}
        # (command, input, output name, kind that exists there, --force)
        cases = [(command, source, name, kind, force)
                 for command, source, name in (("decode", "in.wpg", "o.png"), ("encode", "in.ppm", "o.wpg"))
                 for kind in ("file", "link", "fifo", "device") for force in (False, True)]
        for command, source, name, kind, force in cases:
            with self.subTest(command=command, kind=kind, force=force):
                for n in os.listdir(self.dir):
                    if n.startswith(("o.", "target-o.")):
                        os.remove(self.path(n))
                p = self.make(kind, name)
                if p is None:
                    continue
                before = self.everything()
                got = []
                reader = None
                if kind == "fifo":
                    def drain():
                        with open(p, "rb") as f:
                            got.append(f.read())
                    reader = threading.Thread(target=drain)
                    reader.start()
                r = self.run_tool(command, *(["-f"] if force else []), "-o", name, source)
                if reader:
                    reader.join(60)
                after = self.everything()
                replaced = kind in ("file", "link") and force
                refused = kind in ("file", "link") and not force
                self.assertEqual(r.returncode, 1 if refused else 0, r.stderr)
                if refused:
                    self.assertIn("already exists (use --force to overwrite it)", r.stderr)
                # The node itself keeps its kind; only the named output's bytes change.
                self.assertEqual(stat_kind(p), kind)
                changed = {n for n in set(before) | set(after) if before.get(n) != after.get(n)}
                if replaced:
                    written = {name, "target-" + name} if kind == "link" else {name}
                    self.assertEqual(changed, written)
                    with open(p, "rb") as f:
                        self.assertEqual(f.read(), want[command])
                else:
                    self.assertEqual(changed, set())
                if kind == "fifo":
                    self.assertEqual(got, [streamed[command]])
                self.assert_no_leftovers()

    def run_tool_bytes(self, *args):
        r = subprocess.run(RUNNER + [TOOL] + list(args), capture_output=True, cwd=self.dir, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    @unittest.skipIf(RUNNER or not os.path.exists("/dev/full"), "/dev/full and /dev/stdout of this system")
    def test_system_devices(self):
        pm.write_pnm(self.path("in.ppm"), "P6", 3, 2, [10, 20, 30, 40, 50, 60] * 3)
        self.ok("encode", "-o", "in.wpg", "in.ppm")
        # -o /dev/stdout is -o -, PNG by default; written to the stream, which may be a regular file.
        for command, source in (("decode", "in.wpg"), ("encode", "in.ppm")):
            with self.subTest(command):
                dash = subprocess.run(RUNNER + [TOOL, command, "-o", "-", source], capture_output=True,
                                      cwd=self.dir, timeout=120)
                self.assertEqual(dash.returncode, 0, dash.stderr)
                with open(self.path("through-stdout"), "wb") as out:
                    r = subprocess.run([TOOL, command, "-o", "/dev/stdout", source], stdout=out,
                                       stderr=subprocess.PIPE, cwd=self.dir, timeout=120)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(open(self.path("through-stdout"), "rb").read(), dash.stdout)
        self.assertEqual(dash.stdout[:4], b"\xffWPC")
        self.assertEqual(subprocess.run([TOOL, "decode", "-o", "-", "in.wpg"], capture_output=True,
                                        cwd=self.dir).stdout[:8], b"\x89PNG\r\n\x1a\n")
        # The operating system's reason, in the tool's words, with the output named.
        r = self.run_tool("decode", "-o", "/dev/full", "in.wpg")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stderr, "wpgtool: in.wpg: cannot write /dev/full: no space left on device\n")
        self.assertEqual(stat_kind("/dev/full"), "device")
        self.assert_no_leftovers()

    def test_convert_style_arguments_touch_nothing(self):
        pm.write_pnm(self.path("p.ppm"), "P6", 3, 2, [10, 20, 30, 40, 50, 60] * 3)
        self.ok("encode", "-o", "in.wpg", "p.ppm")
        self.ok("decode", "-o", "in.png", "in.wpg")
        shutil.copy(self.path("in.png"), self.path("out.png"))
        shutil.copy(self.path("p.ppm"), self.path("two.PPM"))
        hint = "to name the output, use -o: wpgtool decode in.wpg -o out.png"
        # (arguments, the input named that is no WPG file)
        cases = [
            (["decode", "-f", "in.wpg", "out.png"], "out.png"),
            (["decode", "in.wpg", "-f", "-d", "sub", "out.png"], "out.png"),
            (["decode", "out.png"], "out.png"),
            (["decode", "-f", "-o", "x.png", "two.PPM"], "two.PPM"),
        ]
        for args, culprit in cases:
            with self.subTest(args=args):
                before = self.everything()
                r = self.run_tool(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stderr.splitlines(), [
                    "wpgtool: %s is not a WPG file; decode reads WPG files (%s)" % (culprit, hint),
                    "see 'wpgtool decode --help'"])
                self.assertEqual(self.everything(), before)

    def test_killed_batch_resumes(self):
        pm.write_pnm(self.path("p.pgm"), "P5", 4, 2, list(range(8)))
        self.ok("encode", "-o", "a.wpg", "p.pgm")
        os.mkdir(self.path("out"))
        inputs = []
        for i in range(4):
            inputs.append("f%d.wpg" % i)
            shutil.copy(self.path("a.wpg"), self.path(inputs[-1]))
        self.ok("decode", "-d", "out", "f0.wpg", "f1.wpg")
        done = {n: open(self.path("out", n), "rb").read() for n in os.listdir(self.path("out"))}
        # A process that has ended: its id is free (a reuse within the test is most unlikely).
        gone = subprocess.Popen([sys.executable, "-c", ""])
        gone.wait()
        stale = [".f2.png.%d-0.part" % gone.pid, ".f0.png.%d-17.part" % gone.pid]
        kept = [".f3.png.%d-x.part" % gone.pid,      # not the tool's pattern
                "f3.png.%d-0.part" % gone.pid,       # not hidden
                ".f3.png.%d-0.partial" % gone.pid]
        if not RUNNER:  # a live process of this system (under wine, process ids are wine's own)
            kept.append(".f3.png.%d-0.part" % os.getpid())
        for n in stale + kept:
            with open(self.path("out", n), "wb") as f:
                f.write(b"half")
        r = self.run_tool("decode", "-n", "-d", "out", *inputs)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr.splitlines()[-1],
                         "wpgtool: converted 2 of 4 files; 2 skipped, their outputs exist")
        names = sorted(os.listdir(self.path("out")))
        self.assertEqual(names, sorted(kept + ["f0.png", "f1.png", "f2.png", "f3.png"]))
        for n, data in done.items():  # skipped outputs are left as they were
            self.assertEqual(open(self.path("out", n), "rb").read(), data)
        self.assertEqual(pm.read_png(self.path("out", "f3.png")).height, 2)
        # Without -n the existing outputs fail, as before; -n and -f together are a usage error.
        r = self.run_tool("decode", "-d", "out", *inputs)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("converted 0 of 4 files; 4 failed", r.stderr)
        r = self.run_tool("decode", "-n", "-f", "-d", "out", *inputs)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("use either --force or --skip-existing, not both", r.stderr)

    def test_output_options(self):
        pm.write_pnm(self.path("p.pgm"), "P5", 4, 2, [0, 85, 170, 255] * 2)
        self.ok("encode", "-o", "g.wpg", "p.pgm")
        self.write("x.wpg", b"a file")
        # (arguments, exit status, the first line of standard error, the file written)
        cases = [
            (["decode", "--format", "pgm", "-o", "a.pgm", "g.wpg"], 0, None, "a.pgm"),
            (["decode", "--format", "PGM", "-o", "b.PGM", "g.wpg"], 0, None, "b.PGM"),
            (["decode", "--format", "ppm", "-o", "c.pgm", "g.wpg"], 2,
             "wpgtool: --format ppm disagrees with the output's extension (c.pgm)", None),
            (["decode", "--format", "pbm", "-o", "d.pbm", "g.wpg"], 1,
             "wpgtool: g.wpg: cannot be written as PBM: its colours are not black and white "
             "(use --format pgm, ppm or pnm, or name the output so)", None),
            (["decode", "-o", ".", "g.wpg"], 2,
             "wpgtool: -o . is a folder; -o names the output file (use -d to write into a folder)", None),
            (["decode", "-o", "x.wpg/", "g.wpg"], 2, "wpgtool: -o x.wpg/: x.wpg is not a folder", None),
            (["encode", "-o", "x.wpg/", "p.pgm"], 2, "wpgtool: -o x.wpg/: x.wpg is not a folder", None),
        ]
        for args, status, first, written in cases:
            with self.subTest(args=args):
                before = set(os.listdir(self.dir))
                r = self.run_tool(*args)
                self.assertEqual(r.returncode, status, r.stderr)
                if first:
                    self.assertEqual(r.stderr.splitlines()[0], first)
                self.assertEqual(set(os.listdir(self.dir)) - before, {written} if written else set())
                if written:
                    self.assertEqual(pm.read_pnm(self.path(written))[0], "P5")


# The groups that feed the tool PNG files: they run only natively, with a tool
# that reads PNG.
PNG_INPUT_GROUPS = {"RoundTrip", "InfoJson", "Batches", "Overwrite", "OutputSafety", "Errors", "Samples",
                    "NoLeaks"}


def groups(png_input):
    """The test classes, in the order they are defined: ctest runs each as a test of its own."""
    loader = unittest.TestLoader()
    found = [c for c in globals().values()
             if isinstance(c, type) and issubclass(c, ToolTest) and loader.getTestCaseNames(c)]
    unknown = PNG_INPUT_GROUPS - {c.__name__ for c in found}
    if unknown:
        raise SystemExit("PNG_INPUT_GROUPS names no group: " + ", ".join(sorted(unknown)))
    return [c.__name__ for c in found if png_input or c.__name__ not in PNG_INPUT_GROUPS]


if __name__ == "__main__":
    if sys.argv[1:2] == ["--list-groups"]:
        # --list-groups [--png-input]: the groups, separated by semicolons, for CMake.
        if sys.argv[2:] not in ([], ["--png-input"]):
            raise SystemExit("usage: test_wpgtool.py --list-groups [--png-input]")
        print(";".join(groups(sys.argv[2:] == ["--png-input"])), end="")
        sys.exit(0)
    unittest.main(verbosity=2)
