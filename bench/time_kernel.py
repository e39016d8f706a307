#!/usr/bin/env python3
"""Times whole wpgtool processes whose cost is mostly the kernel's file calls.

Two workloads:

- records: `wpgtool info` on a file of RECORDS empty records (a type byte of
  a non-bitmap type and a 0 length byte each; the record walk makes four
  kernel calls a record), then a bitmap and an end record.
- batch: `wpgtool decode -j 1 -d OUT` on FILES copies of one small WPG file
  (by default samples/plasma-8bit.wpg), every output written again each run.

Each runs RUNS times after WARMUP untimed rounds and prints the median wall
time.  With --baseline, a second wpgtool runs the same work in turn with the
first (A B A B ...) and the ratio of the medians follows, for a before and
after of a change.  With --syscalls, each workload runs once more under
`strace -c -f` and the count of system calls is printed.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from bench_common import run_timed

HEADER = bytes([0xFF, 0x57, 0x50, 0x43, 0x10, 0x00, 0x00, 0x00,
                0x01, 0x16, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00])
# A start record, a two-entry colour map, an 8 x 2 1-bit bitmap and the end.
TAIL = bytes([0x0F, 0x06, 0x01, 0x00, 0x08, 0x00, 0x02, 0x00,
              0x0E, 0x0A, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
              0x0B, 0xFF, 0x00, 0x80, 0x0E, 0x00,
              0x08, 0x00, 0x02, 0x00, 0x01, 0x00, 0x4B, 0x00, 0x4B, 0x00,
              0x01, 0xFF, 0x01, 0xFF,
              0x10, 0x00])
EMPTY_RECORD = bytes([0x01, 0x00])  # a type the walk skips, no content


def write_records(path, count):
    with open(path, "wb") as f:
        f.write(HEADER)
        f.write(EMPTY_RECORD * count)
        f.write(TAIL)


def run(command):
    return run_timed(command)[0]


def syscalls(command):
    """The total count of system calls of one run, from strace -c -f."""
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as out:
        subprocess.run(["strace", "-c", "-f", "-o", out.name] + command,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        for line in out.read().splitlines():
            fields = line.split()
            if fields and fields[-1] == "total":
                return int(fields[3])
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--wpgtool", required=True)
    parser.add_argument("--baseline", help="another wpgtool to run in turn with the first")
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--records", type=int, default=1000000)
    parser.add_argument("--files", type=int, default=500)
    parser.add_argument("--sample", required=True, help="the small file the batch copies")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--warmup", type=int, default=2)
    parser.add_argument("--syscalls", action="store_true")
    args = parser.parse_args()

    records = os.path.join(args.workdir, "records.wpg")
    write_records(records, args.records)
    inputs = os.path.join(args.workdir, "batch")
    outputs = os.path.join(args.workdir, "out")
    os.makedirs(inputs)
    os.makedirs(outputs)
    batch = []
    for i in range(args.files):
        batch.append(os.path.join(inputs, f"small{i:04d}.wpg"))
        shutil.copyfile(args.sample, batch[-1])

    tools = [("wpgtool", args.wpgtool)]
    if args.baseline:
        tools.append(("baseline", args.baseline))
    workloads = [
        (f"info, {args.records} empty records", lambda tool: [tool, "info", records]),
        (f"decode -j 1, {args.files} x {os.path.basename(args.sample)}",
         lambda tool: [tool, "decode", "-j", "1", "-f", "-d", outputs] + batch),
    ]
    print(f"{'workload':<44} {'program':<9} {'median s':>9} {'syscalls':>9}")
    for title, command in workloads:
        times = {name: [] for name, _ in tools}
        for round_ in range(args.warmup + args.runs):
            for name, tool in tools:
                elapsed = run(command(tool))
                if round_ >= args.warmup:
                    times[name].append(elapsed)
        medians = {}
        for name, tool in tools:
            medians[name] = statistics.median(times[name])
            calls = syscalls(command(tool)) if args.syscalls else None
            print(f"{title:<44} {name:<9} {medians[name]:>9.3f} {calls if calls is not None else '':>9}")
        if args.baseline:
            print(f"{'':<44} {'ratio':<9} {medians['baseline'] / medians['wpgtool']:>8.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
