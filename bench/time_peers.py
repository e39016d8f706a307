#!/usr/bin/env python3
"""Times whole-process conversions of WPG files by wpgtool and two peers.

For every input file and output format (PGM, PNG) each program converts the
file RUNS times, the three programs taking turns so that a change in the
machine's load hits them alike, after WARMUP untimed rounds.  Prints the median
wall time of each and its ratio to wpgtool's (how many times longer the peer
takes), and checks that wpgtool's PGM holds the same pixels as
GraphicsMagick's.
"""
import argparse
import os
import statistics
import sys

from bench_common import run_timed

FORMATS = ["pgm", "png"]
GM_TARGET = 5.0  # wpgtool decode at least this many times faster than GraphicsMagick


def programs(wpgtool, convert):
    return [
        ("wpgtool", lambda src, dst: [wpgtool, "decode", src, "-o", dst]),
        ("gm", lambda src, dst: ["gm", "convert", src, dst]),
        ("convert", lambda src, dst: [convert, src, dst]),
    ]


def run(command):
    return run_timed(command)[0]


def pgm_pixels(path):
    """The pixel bytes of a binary PGM, with its width, height and maximum."""
    with open(path, "rb") as f:
        data = f.read()
    fields, at = netpbm_header(data, 3)
    return tuple(fields), data[at:]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wpgtool", required=True)
    parser.add_argument("--convert", default="convert", help="ImageMagick's convert")
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--warmup", type=int, default=2)
    parser.add_argument("--formats", default="pgm png",
                        help="output formats, from: " + " ".join(FORMATS))
    parser.add_argument("inputs", nargs="+")
    args = parser.parse_args()
    formats = args.formats.split()
    unknown = [f for f in formats if f not in FORMATS]
    if unknown:
        parser.error(f"unknown format {unknown[0]}")

    failures = 0
    below = 0
    print(f"\n{'file':24} {'format':6} {'program':8} {'median ms':>10} {'min ms':>8} "
          f"{'vs wpgtool':>10}")
    for source in args.inputs:
        label = os.path.basename(source)
        for fmt in formats:
            times = {}
            outputs = {}
            try:
                progs = programs(args.wpgtool, args.convert)
                for name, _ in progs:
                    outputs[name] = os.path.join(args.workdir, f"{name}.{fmt}")
                for round_ in range(args.warmup + args.runs):
                    for name, command in progs:
                        # Every program writes a new file, outside the timing.
                        if os.path.exists(outputs[name]):
                            os.remove(outputs[name])
                        elapsed = run(command(source, outputs[name]))
                        if round_ >= args.warmup:
                            times.setdefault(name, []).append(elapsed)
            except RuntimeError as error:
                print(f"{label:24} {fmt:6} ERROR: {error}")
                failures += 1
                continue
            base = statistics.median(times["wpgtool"])
            for name, _ in programs(args.wpgtool, args.convert):
                median = statistics.median(times[name])
                ratio = median / base
                note = ""
                if name == "gm":
                    met = ratio >= GM_TARGET
                    below += not met
                    note = f"  (target {GM_TARGET:.0f}x: {'met' if met else 'BELOW'})"
                print(f"{label:24} {fmt:6} {name:8} {median * 1e3:10.1f} "
                      f"{min(times[name]) * 1e3:8.1f} {ratio:9.2f}x{note}")
            if fmt == "pgm":
                ours = pgm_pixels(outputs["wpgtool"])
                theirs = pgm_pixels(outputs["gm"])
                if ours != theirs:
                    print(f"{label:24} {fmt:6} WARNING: wpgtool's PGM differs from gm's "
                          f"({ours[0]} against {theirs[0]})")
                    failures += 1
    print(f"\n{args.runs} timed runs each after {args.warmup} warm-up rounds; "
          f"load average {os.getloadavg()[0]:.2f}")
    if below:
        print(f"{below} comparison(s) below the target")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
