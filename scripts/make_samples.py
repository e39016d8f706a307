#!/usr/bin/env python3
"""Generates the source images of samples/ and turns them into WPG files with wpgtool.

    python3 scripts/make_samples.py [--tool build/native/bin/wpgtool] [--out samples]
        [--keep-sources DIR]

Everything is computed here with integer arithmetic, so the same files come out
on every machine; the WPG files are written by our own tool through the filter.
"""

import argparse
import math
import os
import struct
import subprocess
import sys
import tempfile
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def write_palette_png(path, width, height, depth, palette, pixel):
    """A palette PNG at the given bit depth; pixel(x, y) gives each index."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = bytearray()
    per = 8 // depth
    for y in range(height):
        raw.append(0)
        row = [pixel(x, y) for x in range(width)]
        for i in range(0, width, per):
            byte = 0
            for k, v in enumerate(row[i:i + per]):
                byte |= v << (8 - depth * (k + 1))
            raw.append(byte)
    data = b"\x89PNG\r\n\x1a\n"
    data += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, 3, 0, 0, 0))
    data += chunk(b"PLTE", b"".join(bytes(c) for c in palette))
    data += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    data += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


def rings(x, y):
    dx, dy = x - 80, y - 60
    return (math.isqrt(dx * dx + dy * dy) // 6) % 2


def hue(i, steps):
    """Integer hue wheel: i of steps around red, yellow, green, cyan, blue, magenta."""
    seg = i * 6 * 255 // steps
    part, frac = divmod(seg, 255)
    up, down = frac, 255 - frac
    return [(255, up, 0), (down, 255, 0), (0, 255, up), (0, down, 255), (up, 0, 255), (255, 0, down)][part % 6]


def wheel(x, y):
    # Sixteen sectors around the centre, by the angle's octant and slope.
    dx, dy = x - 80, y - 60
    if dx * dx + dy * dy > 55 * 55:
        return 15
    ax, ay = abs(dx), abs(dy)
    octant = (0 if dy >= 0 else 4) + (0 if dx >= 0 else 2)
    steep = 1 if ay > ax else 0
    quarter = octant // 2
    half = steep if quarter in (0, 3) else 1 - steep
    fine = 1 if min(ax, ay) * 5 > max(ax, ay) * 2 else 0  # past roughly 22 degrees
    fine = fine if half == 0 else 1 - fine
    return (quarter * 4 + half * 2 + fine) % 15


def plasma(x, y):
    def tri(v, period):
        v %= period
        return v if v < period // 2 else period - v
    return (tri(x * 3 + y, 180) + tri(y * 4 - x, 130) + tri(x * y // 40, 100)) % 256


SAMPLES = [
    # (name, width, height, depth, palette, pixel)
    ("rings-1bit", 160, 120, 1, [(0, 0, 0), (255, 255, 255)], rings),
    ("wheel-4bit", 160, 120, 4, [hue(i, 15) for i in range(15)] + [(255, 255, 255)], wheel),
    ("gradient-8bit", 256, 48, 8, [(v, v, v) for v in range(256)], lambda x, y: x),
    ("plasma-8bit", 200, 150, 8, [hue(i, 256) for i in range(256)], plasma),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", default=os.path.join(ROOT, "build", "native", "bin", "wpgtool"))
    parser.add_argument("--out", default=os.path.join(ROOT, "samples"))
    parser.add_argument("--keep-sources", metavar="DIR", help="also keep the generated PNG images here")
    args = parser.parse_args()
    if not os.path.exists(args.tool):
        sys.exit("make_samples: %s not found; build the tool first (cmake --build --preset native)" % args.tool)

    with tempfile.TemporaryDirectory(prefix="wpg-samples-") as tmp:
        src_dir = args.keep_sources or tmp
        os.makedirs(src_dir, exist_ok=True)
        os.makedirs(args.out, exist_ok=True)
        for name, width, height, depth, palette, pixel in SAMPLES:
            src = os.path.join(src_dir, name + ".png")
            write_palette_png(src, width, height, depth, palette, pixel)
            subprocess.run([args.tool, "encode", "--force", "--depth", str(depth), "-o",
                            os.path.join(args.out, name + ".wpg"), src], check=True)
    subprocess.run([args.tool, "info"] + [os.path.join(args.out, s[0] + ".wpg") for s in SAMPLES], check=True)


if __name__ == "__main__":
    main()
