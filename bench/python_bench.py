"""Times the Python package against wpgtool on one WPG file, in one run.

    python_bench.py --wpgtool PATH [--filter PATH] [--rounds N] FILE.wpg

Three measurements, interleaved round by round so that drift on a shared
machine touches all of them alike:

- wpgtool: the whole process, `wpgtool decode -o OUT.pgm FILE`, with the output
  beside the input (put both on a memory file system);
- read: `numpy.asarray(wpgflt.read(FILE))` inside this warm interpreter;
- pillow: `PIL.Image.open(FILE).load()` inside this interpreter.

Prints the best and the median time of each and the two ratios to wpgtool,
from the best times: read at most 1.5, pillow at most 2.  The exit status is 1
when a ratio is above its bound.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

import numpy
from PIL import Image

import wpgflt
import wpgflt.pillow

BOUNDS = {"read": 1.5, "pillow": 2.0}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file")
    parser.add_argument("--wpgtool", required=True)
    parser.add_argument("--filter", help="the filter library wpgtool loads (default: its own)")
    parser.add_argument("--rounds", type=int, default=9)
    args = parser.parse_args()

    out = os.path.splitext(args.file)[0] + "-wpgtool.pgm"
    tool = [args.wpgtool] + (["--filter", args.filter] if args.filter else [])
    command = tool + ["decode", "-f", "-o", out, args.file]

    def run_wpgtool() -> None:
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)

    def run_read() -> None:
        array = numpy.asarray(wpgflt.read(args.file))
        assert array.shape[0] > 0

    def run_pillow() -> None:
        with Image.open(args.file) as im:
            im.load()

    runs = {"wpgtool": run_wpgtool, "read": run_read, "pillow": run_pillow}
    # Everything once, untimed, to warm the page cache and the interpreter,
    # and to check that the three agree on the pixels.
    for run in runs.values():
        run()
    with Image.open(out) as pgm, Image.open(args.file) as ours:
        if pgm.tobytes() != ours.convert(pgm.mode).tobytes():
            print("python_bench: wpgtool and the plugin decode different pixels", file=sys.stderr)
            return 1

    times = {name: [] for name in runs}
    for _ in range(args.rounds):
        for name, run in runs.items():
            start = time.perf_counter()
            run()
            times[name].append(time.perf_counter() - start)
    os.unlink(out)

    info = wpgflt.info(args.file)
    print(f"{args.file}: {info.width} x {info.height}, {info.depth} bits per pixel, "
          f"{os.path.getsize(args.file)} bytes; {args.rounds} rounds")
    for name, values in times.items():
        print(f"  {name:8s} best {min(values) * 1e3:8.2f} ms   median "
              f"{statistics.median(values) * 1e3:8.2f} ms")
    status = 0
    base = min(times["wpgtool"])
    for name, bound in BOUNDS.items():
        ratio = min(times[name]) / base
        median_ratio = statistics.median(times[name]) / statistics.median(times["wpgtool"])
        verdict = "ok" if ratio <= bound else "ABOVE BOUND"
        print(f"  ratio {name} / wpgtool: {ratio:.2f} (median {median_ratio:.2f}; "
              f"bound {bound}) {verdict}")
        if ratio > bound:
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
