"""Peak memory and time of the Python package's reads, each in a fresh
interpreter: wpgflt.read and Pillow's open and load of small files that claim
or expand to 65535 x 65535 pixels (refused by default), and of a real
4000 x 4000 8-bit image (Image.open(...).size alone, then a whole load).

    python bench/python_memory_bench.py --wpgtool build/native/bin/wpgtool [--rounds 3]

Run it with the interpreter of a venv that has the package installed.  The
figures are the peak resident set of each child (getrusage) and its wall time
for the measured step, the best of the rounds.  Not part of the test command.
"""

import argparse
import json
import os
import struct
import subprocess
import sys
import tempfile

CHILD = r"""
import json, resource, sys, time, warnings
warnings.simplefilter("ignore")
import wpgflt, wpgflt.pillow
from PIL import Image
step, path = sys.argv[1], sys.argv[2]
start = time.perf_counter()
outcome = "ok"
try:
    if step == "read":
        wpgflt.read(path)
    elif step == "pillow-size":
        Image.open(path).size
    elif step == "pillow-load":
        Image.open(path).load()
except Exception as exc:
    outcome = type(exc).__name__
elapsed = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"seconds": elapsed, "peak_kib": peak, "outcome": outcome}))
"""


def record(kind, content):
    n = len(content)
    return bytes([kind, 0xFF]) + struct.pack("<HH", 0x8000 | n >> 16, n & 0xFFFF) + content


def wpg(width, height, data):
    header = bytes([0xFF, 0x57, 0x50, 0x43, 0x10, 0, 0, 0, 1, 0x16, 1, 0, 0, 0, 0, 0])
    gray = struct.pack("<HH", 0, 256) + bytes(v for i in range(256) for v in (i, i, i))
    return (header + record(0x0F, b"\x01\x00\x00\x00\x00\x00") + record(0x0E, gray) +
            record(0x0B, struct.pack("<HHHHH", width, height, 8, 75, 75) + data) + b"\x10\x00")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wpgtool", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="wpgflt-memory-bench-")
    files = {}
    row = b"\xfe\x07" * (65535 // 126) + bytes([0x80 | 65535 % 126, 7])
    files["65535^2 by row repeats"] = wpg(65535, 65535, row + b"\x00\xfe" * 258)
    files["65535^2 claimed, 4 rows"] = wpg(65535, 65535, row * 4)
    side = 4000
    pgm = os.path.join(work, "photo.pgm")
    with open(pgm, "wb") as f:
        f.write(b"P5 %d %d 255\n" % (side, side))
        f.write(bytes(((x * 7 + y * 13 + (x * y >> 9)) & 0xFF) for y in range(side)
                      for x in range(side)))
    real = os.path.join(work, "photo-4000.wpg")
    subprocess.run([args.wpgtool, "encode", "--force", "-o", real, pgm], check=True)
    paths = {}
    for name, data in files.items():
        paths[name] = os.path.join(work, name.replace(" ", "_").replace("^", "") + ".wpg")
        with open(paths[name], "wb") as f:
            f.write(data)
    paths["4000^2 8-bit"] = real
    print(f"{'file':28} {'bytes':>10} {'step':12} {'outcome':24} {'seconds':>8} {'peak MiB':>9}")
    for name, path in paths.items():
        for step in ("read", "pillow-size", "pillow-load"):
            best = None
            for _ in range(args.rounds):
                out = subprocess.run([sys.executable, "-c", CHILD, step, path],
                                     capture_output=True, text=True, check=True).stdout
                result = json.loads(out)
                if best is None or result["seconds"] < best["seconds"]:
                    best = result
            print(f"{name:28} {os.path.getsize(path):>10} {step:12} {best['outcome']:24} "
                  f"{best['seconds']:>8.3f} {best['peak_kib'] / 1024:>9.1f}")


if __name__ == "__main__":
    main()
