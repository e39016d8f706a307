#!/usr/bin/env python3
"""Prints each benchmark of a Google Benchmark JSON file as a ratio to memcpy.

kernel_read and kernel_write are the kernel calls alone that a load or save
of the same file makes for its data: what bounds the filter from below.

Every benchmark carries an image_bytes counter; its rate is divided by the rate
of the memcpy benchmark with the same image_bytes from the same file.  With
repetitions, the median of each benchmark's runs is used.  Exits with 1 when a
benchmark reported an error (a load or save that failed its check or did not
return FLT_OK).
"""
import json
import re
import statistics
import sys

# Shares of memcpy's rate that the filter aims at.
TARGETS = [
    (r"^load/photo8/", 0.10),
    (r"^load/noise8/", 0.40),
    (r"^load/longrun8/", 0.40),
    (r"^save/photo8$", 0.05),
    (r"^save/longrun8$", 0.20),
]


KIND_ORDER = ["photo8", "noise8", "longrun8", "document1", "photo4"]


OPERATION_ORDER = ["load", "kernel_read", "save", "kernel_write"]


def sort_key(name):
    """Loads, then the kernel's reads, saves, the kernel's writes; images in a
    fixed order; read buffers ascending."""
    parts = name.split("/")
    op = OPERATION_ORDER.index(parts[0]) if parts[0] in OPERATION_ORDER else len(OPERATION_ORDER)
    kind = parts[1] if len(parts) > 1 else ""
    rank = KIND_ORDER.index(kind) if kind in KIND_ORDER else len(KIND_ORDER)
    buffer = int(parts[2].split(":")[1]) if len(parts) > 2 and ":" in parts[2] else 0
    return (op, rank, buffer)


def target_for(name):
    for pattern, share in TARGETS:
        if re.search(pattern, name):
            return share
    return None


def main(path):
    with open(path) as f:
        data = json.load(f)

    rates = {}  # run name -> list of bytes per second
    sizes = {}  # run name -> image bytes
    errors = {}
    order = []
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate":
            continue
        name = b.get("run_name", b["name"]).removesuffix("/real_time")
        if name not in order:
            order.append(name)
        if b.get("error_occurred"):
            errors[name] = b.get("error_message", "error")
            continue
        rates.setdefault(name, []).append(b["bytes_per_second"])
        sizes[name] = int(b["image_bytes"])

    yardstick = {}
    for name in order:
        if name.startswith("memcpy/") and name in rates:
            yardstick[sizes[name]] = statistics.median(rates[name])

    print()
    print(f"{'benchmark':36} {'MB/s':>9} {'memcpy MB/s':>12} {'ratio':>8} {'target':>7}")
    missed = 0
    for name in sorted(order, key=sort_key):
        if name.startswith("memcpy/"):
            continue
        if name in errors:
            print(f"{name:36} ERROR: {errors[name]}")
            continue
        rate = statistics.median(rates[name])
        base = yardstick.get(sizes[name])
        if base is None:
            print(f"{name:36} {rate / 1e6:9.1f} {'(no memcpy run)':>12}")
            continue
        ratio = rate / base
        target = target_for(name)
        verdict = ""
        if target is not None:
            verdict = f"{target:7.0%} " + ("met" if ratio >= target else "BELOW")
            missed += ratio < target
        print(f"{name:36} {rate / 1e6:9.1f} {base / 1e6:12.1f} {ratio:8.2%} {verdict}")
    context = data.get("context", {})
    print(f"\n{context.get('date', '')}  {context.get('host_name', '')}  "
          f"{context.get('num_cpus', '?')} CPUs  load average "
          f"{context.get('load_avg', '?')}")
    if missed:
        print(f"{missed} figure(s) below target")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "build/bench/bench-results.json"))
