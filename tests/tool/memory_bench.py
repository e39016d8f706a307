#!/usr/bin/env python3
"""Peak memory and time of wpgtool encode and decode, from GNU time's -v.

Not a test: run by hand (or from a benchmark job) after a build,
    python3 tests/tool/memory_bench.py build/native/bin/wpgtool [SIDE]
It writes its inputs into a temporary folder, runs each case under
/usr/bin/time -v, prints peak RSS, bytes a pixel and wall time, and checks
the bounds stated in tools/README.md; the exit status is 1 when one is broken.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pngmini as pm  # noqa: E402

MIB = 1 << 20
# What the tool itself takes with an image of a few pixels (the program, the
# libraries, the PNG writer's helpers).
BASE_ALLOWANCE = 24 * MIB
# The colour mapper's tables when it reduces more than 256 colours (its
# histogram and the lookup of the second pass), as tools/README.md states.
REDUCE_TABLES = 64 * MIB


def encode_bound(pixels, bits, reduce=False):
    """The peak tools/README.md allows an encode: the kept indexes at `bits` a pixel, a few
    rows and the tool's base, and the mapper's tables when it reduces."""
    return BASE_ALLOWANCE + (pixels * bits + 7) // 8 + (REDUCE_TABLES if reduce else 0)


def png(path, width, height, colour_type, bit_depth, row, palette=None, chunk_rows=256):
    """A PNG of rows that repeat (`row` is one row's bytes without the filter byte, or a
    list of such rows, used in turn)."""
    rows = row if isinstance(row, list) else [row]
    ihdr = width.to_bytes(4, "big") + height.to_bytes(4, "big") + bytes([bit_depth, colour_type, 0, 0, 0])
    z = zlib.compressobj(6)
    parts = []
    cycle = b"".join(b"\0" + r for r in rows)
    per_block = max(1, chunk_rows // len(rows)) * len(rows)
    block = cycle * (per_block // len(rows))
    left = height
    while left > 0:
        n = min(left, per_block)
        parts.append(z.compress(block if n == per_block else b"".join(b"\0" + rows[i % len(rows)] for i in range(n))))
        left -= n
    parts.append(z.flush())
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + pm._chunk(b"IHDR", ihdr))
        if palette:
            f.write(pm._chunk(b"PLTE", b"".join(bytes(c) for c in palette)))
        f.write(pm._chunk(b"IDAT", b"".join(parts)) + pm._chunk(b"IEND", b""))


def measure(tool, args, cwd):
    r = subprocess.run(["/usr/bin/time", "-v", tool] + args, cwd=cwd, capture_output=True, text=True)
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr).group(1)) * 1024
    wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (\S+)", r.stderr).group(1)
    parts = [float(p) for p in wall.split(":")]
    seconds = parts[-1] + 60 * parts[-2] + (3600 * parts[-3] if len(parts) > 2 else 0)
    first = next((line for line in r.stderr.splitlines() if line.startswith("wpgtool")), "")
    return r.returncode, peak, seconds, first


def main():
    if not os.path.exists("/usr/bin/time"):
        sys.exit("GNU time is missing (Debian package 'time', installed by scripts/setup.sh)")
    tool = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/native/bin/wpgtool")
    side = int(sys.argv[2]) if len(sys.argv) > 2 else 4000
    folder = tempfile.mkdtemp(prefix="wpgtool-bench-")
    pixels = side * side
    colours = [(i, 255 - i, (i * 7) % 256) for i in range(256)]
    rgb_row = b"".join(bytes(colours[x % 200]) for x in range(side))
    noise_row = os.urandom(3 * side)
    cases = []
    try:
        ihdr = (65535).to_bytes(4, "big") * 2 + bytes([8, 2, 0, 0, 0])
        with open(os.path.join(folder, "bomb.png"), "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + pm._chunk(b"IHDR", ihdr) + pm._chunk(b"IDAT", zlib.compress(bytes(99))[:10])
                    + pm._chunk(b"IEND", b""))
        png(os.path.join(folder, "rgb.png"), side, side, 2, 8, rgb_row)
        png(os.path.join(folder, "noise.png"), side, side, 2, 8, noise_row)
        # 512 rows of noise in turn: millions of colours, past the exact histogram.
        png(os.path.join(folder, "many.png"), side, side, 2, 8, [os.urandom(3 * side) for _ in range(512)])
        png(os.path.join(folder, "palette.png"), side, side, 3, 8, bytes(x % 200 for x in range(side)), colours)
        png(os.path.join(folder, "bits.png"), side, side, 0, 1, bytes((side + 7) // 8 * [0x5A]))
        with open(os.path.join(folder, "gray.pgm"), "wb") as f:
            f.write(b"P5\n%d %d\n255\n" % (side, side))
            row = bytes(x % 256 for x in range(side))
            for _ in range(side):
                f.write(row)
        # (name, arguments, pixels, the bound in bytes, or None where none is stated)
        cases = [
            # With the pixel limit lifted: the rows grow as they arrive.
            ("header bomb (65535 x 65535 RGB, 10-byte IDAT)", ["encode", "-f", "--max-pixels", "0", "bomb.png"],
             0, 64 * MIB),
            ("8-bit RGB, 200 colours", ["encode", "-f", "rgb.png"], pixels, encode_bound(pixels, 8)),
            ("8-bit RGB noise, --reduce", ["encode", "-f", "--reduce", "noise.png"], pixels,
             encode_bound(pixels, 8, reduce=True)),
            ("8-bit RGB, millions of colours, --reduce", ["encode", "-f", "--reduce", "many.png"], pixels,
             encode_bound(pixels, 8, reduce=True)),
            ("8-bit palette", ["encode", "-f", "palette.png"], pixels, encode_bound(pixels, 8)),
            ("1-bit gray", ["encode", "-f", "bits.png"], pixels, encode_bound(pixels, 1)),
            ("8-bit PGM", ["encode", "-f", "gray.pgm"], pixels, encode_bound(pixels, 8)),
            ("decode 8-bit", ["decode", "-f", "palette.wpg"], pixels, BASE_ALLOWANCE + 16 * MIB),
        ]
        broken = 0
        print("%-48s %6s %10s %12s %8s" % ("case", "status", "peak MiB", "bytes/pixel", "seconds"))
        for name, args, count, bound in cases:
            status, peak, seconds, first = measure(tool, args, folder)
            per_pixel = "%.2f" % (peak / count) if count else "-"
            verdict = ""
            if bound is not None and peak > bound:
                verdict = "  over the bound of %d MiB" % (bound // MIB)
                broken += 1
            print("%-48s %6d %10.1f %12s %8.2f%s" % (name, status, peak / MIB, per_pixel, seconds, verdict))
            if status != 0 and first:
                print("    " + first)
        return 1 if broken else 0
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
