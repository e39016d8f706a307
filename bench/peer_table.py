#!/usr/bin/env python3
"""Prints the peer comparison table: wpgtool against GraphicsMagick (and
ImageMagick), against its own single job, against writing the output's bytes
alone and against reading a PNG alone, all as whole processes in one run.

Every row's commands take turns (A B A B ...), each run on fresh outputs that
are removed outside the timing, after WARMUP untimed rounds.  A row's ratio is
the median of its per-round ratios: pairing the runs of one round keeps the
ratio meaningful while the load of a shared machine drifts.  Each row's
outputs are checked once, pixel by pixel, against the peer's.

Called by scripts/compare_peers.sh, which builds the programs and makes the
inputs; see bench/README.md for what each row measures.
"""
import argparse
import glob
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from bench_common import Failure, netpbm_header, run_timed


class Command:
    """One timed command of a row: a label, its argument list, what to clear
    before each run, and where it runs."""

    def __init__(self, label, argv, clear=None, cwd=None):
        self.label = label
        self.argv = argv
        self.clear = clear or (lambda: None)
        self.cwd = cwd
        self.walls = []
        self.cpus = []

    def median(self):
        return statistics.median(self.walls)

    def cpu(self):
        return statistics.median(self.cpus)


def measure(commands, runs, warmup):
    """Runs the commands in turn, round after round; keeps the timed rounds."""
    for round_ in range(warmup + runs):
        for c in commands:
            c.clear()
            wall, cpu = run_timed(c.argv, c.cwd)
            if round_ >= warmup:
                c.walls.append(wall)
                c.cpus.append(cpu)


def paired_ratios(numerator, denominator):
    return [n / d for n, d in zip(numerator.walls, denominator.walls)]


def paired_ratio(numerator, denominator):
    return statistics.median(paired_ratios(numerator, denominator))


def spread(numerator, denominator):
    """The lowest and highest of the rounds' ratios: how noisy the machine was."""
    r = paired_ratios(numerator, denominator)
    return f"rounds {min(r):.2f}-{max(r):.2f}x"


def remove(*paths):
    def clear():
        for p in paths:
            if os.path.lexists(p):
                os.remove(p)
    return clear


def empty_dir(path, pattern="*"):
    def clear():
        for p in glob.glob(os.path.join(path, pattern)):
            os.remove(p)
    return clear


# --- reading images back, to compare pixels ---------------------------------

def pnm_rgb(path):
    """Width, height and RGB bytes of a binary PBM, PGM or PPM (maximum 255)."""
    with open(path, "rb") as f:
        data = f.read()
    kind = data[:2]
    if kind not in (b"P4", b"P5", b"P6"):
        raise Failure(f"{path}: not a binary netpbm file")
    fields, at = netpbm_header(data, 2 if kind == b"P4" else 3)
    width, height = fields[0], fields[1]
    if kind != b"P4" and fields[2] != 255:
        raise Failure(f"{path}: maximum {fields[2]}, not 255")
    if kind == b"P6":
        return width, height, data[at:at + 3 * width * height]
    if kind == b"P5":
        gray = data[at:at + width * height]
    else:
        # A set bit is black.  Each byte to its eight pixels, rows padded.
        table = [bytes(0 if byte >> (7 - i) & 1 else 255 for i in range(8)) for byte in range(256)]
        stride = (width + 7) // 8
        rows = []
        for y in range(height):
            row = data[at + y * stride:at + (y + 1) * stride]
            rows.append(b"".join(table[b] for b in row)[:width])
        gray = b"".join(rows)
    rgb = bytearray(3 * len(gray))
    rgb[0::3] = gray
    rgb[1::3] = gray
    rgb[2::3] = gray
    return width, height, bytes(rgb)


def png_rgb(reader, path, scratch):
    """A PNG's pixels as RGB, decoded by libpng through the bench's reader."""
    out = os.path.join(scratch, "check.ppm")
    done = subprocess.run([reader, path, out], stderr=subprocess.PIPE)
    if done.returncode != 0:
        raise Failure(f"{path}: {done.stderr.decode(errors='replace').strip()}")
    try:
        return pnm_rgb(out)
    finally:
        os.remove(out)


def image_rgb(reader, path, scratch):
    if path.endswith(".png"):
        return png_rgb(reader, path, scratch)
    return pnm_rgb(path)


def same_pixels(reader, scratch, pairs):
    """'identical' when every pair of files holds the same pixels, else the
    first difference."""
    for ours, theirs in pairs:
        a = image_rgb(reader, ours, scratch)
        b = image_rgb(reader, theirs, scratch)
        if a != b:
            if a[:2] != b[:2]:
                return f"DIFFERENT: {os.path.basename(ours)} is {a[0]}x{a[1]}, the peer's {b[0]}x{b[1]}"
            first = next(i for i in range(len(a[2])) if a[2][i] != b[2][i]) // 3
            return (f"DIFFERENT: {os.path.basename(ours)} first differs at pixel "
                    f"({first % a[0]}, {first // a[0]})")
    return "identical"


# --- the table ---------------------------------------------------------------

class Table:
    def __init__(self):
        self.lines = []
        self.below = 0

    def section(self, title):
        self.lines.append(("section", title))

    def row(self, workload, ours, other, ratio, goal, met, note=""):
        if met is False:
            self.below += 1
        verdict = "" if met is None else ("met" if met else "BELOW")
        self.lines.append(("row", workload, ours, other, ratio, goal, verdict, note))

    def note(self, text):
        self.lines.append(("note", text))

    def print(self):
        header = ("workload", "wpgtool", "against", "ratio", "goal", "")
        widths = [44, 24, 30, 8, 9, 5]
        print()
        print(" | ".join(h.ljust(w) for h, w in zip(header, widths)))
        print("-+-".join("-" * w for w in widths))
        for line in self.lines:
            if line[0] == "section":
                print(f"\n{line[1]}")
            elif line[0] == "note":
                print(f"    {line[1]}")
            else:
                cells = line[1:7]
                text = " | ".join(str(c).ljust(w) for c, w in zip(cells, widths))
                print(text.rstrip() + (f"   {line[7]}" if line[7] else ""))


def ms(seconds):
    return f"{seconds * 1e3:.0f} ms" if seconds >= 0.1 else f"{seconds * 1e3:.1f} ms"


def timing(c):
    """'median wall (cpu)': cpu above wall is work on several cores."""
    return f"{ms(c.median())} (cpu {ms(c.cpu())})"


def faster(peer, ours):
    """How many times longer the peer takes than wpgtool, as 'N.NNx'."""
    return f"{paired_ratio(peer, ours):.2f}x"


def small_files(args, table, scratch):
    files = sorted(glob.glob(os.path.join(args.small, "*.wpg")))
    total = sum(os.path.getsize(f) for f in files)
    copies = os.path.join(scratch, "mogrify")
    os.mkdir(copies)
    for f in files:
        shutil.copy(f, copies)
    copied = sorted(glob.glob(os.path.join(copies, "*.wpg")))
    table.section(f"Small files: {len(files)} WPG files of 1, 4 and 8 bits, 100 to 400 pixels a side "
                  f"and the samples, {total / 1e6:.1f} MB; outputs on {args.place}")

    for fmt, goal in (("png", 3.0), ("pnm", 5.0)):
        out = os.path.join(scratch, f"small-{fmt}")
        os.mkdir(out)
        ours = Command("wpgtool", [args.wpgtool, "decode", "-j", "1", "--format", fmt, "-d", out]
                       + files, clear=empty_dir(out))
        peers = [Command("gm mogrify", ["gm", "mogrify", "-format", fmt] + copied,
                         clear=empty_dir(copies, f"*.{fmt}"))]
        if args.im_mogrify:
            peers.append(Command("ImageMagick mogrify", [args.im_mogrify, "-format", fmt] + copied,
                                 clear=empty_dir(copies, f"*.{fmt}")))
        measure([ours] + peers, args.runs, args.warmup)
        pairs = [(os.path.join(out, os.path.basename(f)[:-4] + f".{fmt}"), f[:-4] + f".{fmt}")
                 for f in copied]
        check = same_pixels(args.reader, scratch, pairs)
        label = f"small files to {fmt.upper()}, one job"
        for i, p in enumerate(peers):
            ratio = paired_ratio(p, ours)
            is_gm = p.label.startswith("gm")
            table.row(label if i == 0 else "", timing(ours) if i == 0 else "",
                      f"{p.label} {ms(p.median())}", f"{ratio:.2f}x",
                      f">= {goal:g}x" if is_gm else "", ratio >= goal if is_gm else None,
                      f"{spread(p, ours)}" + (f"; pixels {check} (gm)" if is_gm else ""))
        table.note(f"per file: wpgtool {ms(ours.median() / len(files))}, "
                   f"gm {ms(peers[0].median() / len(files))}")

    out = {n: os.path.join(scratch, f"small-j{n}") for n in (1, 2, 4)}
    jobs = []
    for n, path in out.items():
        os.mkdir(path)
        jobs.append(Command(f"{n} jobs", [args.wpgtool, "decode", "-j", str(n), "-d", path] + files,
                            clear=empty_dir(path)))
    measure(jobs, args.runs, args.warmup)
    for job, goal in ((jobs[1], 1.7), (jobs[2], 3.0)):
        ratio = paired_ratio(jobs[0], job)
        table.row(f"small files to PNG, {job.label} against one", timing(job),
                  f"wpgtool 1 job {ms(jobs[0].median())}", f"{ratio:.2f}x", f">= {goal:g}x",
                  ratio >= goal, spread(jobs[0], job))


def large_images(args, table, scratch):
    table.section(f"Large images, 4000 x 4000, 8 bits: one file each, outputs on {args.place}; "
                  f"'write alone' is dd of as many bytes from /dev/zero to the same place")
    for kind, pnm in (("photo8", "pgm"), ("colour8", "ppm")):
        source = os.path.join(args.large, f"{kind}.wpg")
        describe = "gray" if kind == "photo8" else "256 colours"
        for fmt in ("png", pnm):
            ours_out = os.path.join(scratch, f"{kind}-wpgtool.{fmt}")
            gm_out = os.path.join(scratch, f"{kind}-gm.{fmt}")
            im_out = os.path.join(scratch, f"{kind}-im.{fmt}")
            # The output once, for its size and for the checks.
            run_timed([args.wpgtool, "decode", source, "-o", ours_out])
            size = os.path.getsize(ours_out)
            ours = Command("wpgtool", [args.wpgtool, "decode", source, "-o", ours_out],
                           clear=remove(ours_out))
            peers = [Command("gm convert", ["gm", "convert", source, gm_out], clear=remove(gm_out))]
            if args.im_convert:
                peers.append(Command("ImageMagick convert", [args.im_convert, source, im_out],
                                     clear=remove(im_out)))
            written = os.path.join(scratch, f"{kind}-dd.{fmt}")
            floor = Command("write alone", ["dd", "if=/dev/zero", f"of={written}", "bs=1M",
                                            "iflag=count_bytes", f"count={size}", "status=none"],
                            clear=remove(written))
            measure([ours] + peers + [floor], args.runs, args.warmup)
            check = same_pixels(args.reader, scratch, [(ours_out, gm_out)])
            label = f"{kind} ({describe}) to {fmt.upper()}"
            gm_ratio = paired_ratio(peers[0], ours)
            floor_ratio = paired_ratio(ours, floor)
            # Where writing the bytes alone takes more than a tenth of gm's
            # time, 10x is out of reach and 1.5x of writing alone is the goal.
            reachable = peers[0].median() / floor.median() >= 10.0
            table.row(label, timing(ours), f"gm convert {ms(peers[0].median())}",
                      f"{gm_ratio:.2f}x", ">= 10x", gm_ratio >= 10.0 or
                      (not reachable and floor_ratio <= 1.5),
                      f"{spread(peers[0], ours)}; pixels {check}; {size / 1e6:.2f} MB")
            for p in peers[1:]:
                table.row("", "", f"{p.label} {ms(p.median())}", faster(p, ours), "", None)
            table.row("", "", f"write alone {ms(floor.median())}", f"{floor_ratio:.2f}x",
                      "<= 1.5x" if not reachable else "(n/a)",
                      (floor_ratio <= 1.5) if not reachable else None,
                      f"wpgtool's time over dd's, {spread(ours, floor)}" + ("" if not reachable else
                                                    "; a goal only where gm/dd < 10"))
            if fmt == "png":
                table.note(f"PNG sizes: wpgtool {size} bytes, gm {os.path.getsize(gm_out)} bytes")


def encoding(args, table, scratch):
    table.section("Encoding to WPG, 4000 x 4000: wpgtool encode against reading the same PNG "
                  "into memory with libpng alone (wpgbench_pngread)")
    for name, path, goal in (("8-bit palette PNG", args.palette_png, 1.3),
                             ("RGB PNG with <= 256 colours", args.rgb_png, 2.0)):
        out = os.path.join(scratch, "encoded.wpg")
        ours = Command("wpgtool", [args.wpgtool, "encode", path, "-o", out], clear=remove(out))
        read = Command("read alone", [args.reader, path])
        measure([ours, read], args.runs, args.warmup)
        back = os.path.join(scratch, "encoded.ppm")
        run_timed([args.wpgtool, "encode", path, "-f", "-o", out])
        run_timed([args.wpgtool, "decode", out, "-f", "-o", back])
        check = same_pixels(args.reader, scratch, [(back, path)])
        os.remove(back)
        ratio = paired_ratio(ours, read)
        table.row(f"encode {name}", timing(ours), f"libpng read alone {ms(read.median())}",
                  f"{ratio:.2f}x", f"<= {goal:g}x", ratio <= goal,
                  f"wpgtool's time over the read's, {spread(ours, read)}; decoded back: {check}; "
                  f"{os.path.getsize(path) / 1e6:.1f} MB in")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wpgtool", required=True)
    parser.add_argument("--reader", required=True, help="wpgbench_pngread")
    parser.add_argument("--im-convert", default="", help="ImageMagick's convert, or empty")
    parser.add_argument("--im-mogrify", default="", help="ImageMagick's mogrify, or empty")
    parser.add_argument("--small", required=True, help="folder of the small WPG files")
    parser.add_argument("--large", required=True, help="folder with photo8.wpg and colour8.wpg")
    parser.add_argument("--palette-png", required=True)
    parser.add_argument("--rgb-png", required=True)
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--warmup", type=int, default=1)
    parser.add_argument("--rows", default="small large encode")
    args = parser.parse_args()
    args.place = args.workdir
    table = Table()
    started = time.time()
    sections = {"small": small_files, "large": large_images, "encode": encoding}
    try:
        for name in args.rows.split():
            scratch = tempfile.mkdtemp(prefix=f"{name}-", dir=args.workdir)
            sections[name](args, table, scratch)
            shutil.rmtree(scratch)
    except Failure as error:
        table.print()
        print(f"\ncompare_peers: {error}", file=sys.stderr)
        return 1
    table.print()
    print(f"\nRatios: a peer's time over wpgtool's (times faster), or wpgtool's over a yardstick's "
          f"(write alone, read alone); each the median of {args.runs} rounds' ratios after "
          f"{args.warmup} warm-up round(s). Times: median wall (median user + system).")
    print(f"{os.cpu_count()} processors, load average {os.getloadavg()[0]:.1f} at the end; "
          f"{time.time() - started:.0f} s")
    if table.below:
        print(f"{table.below} figure(s) below their goal")
    return 0


if __name__ == "__main__":
    sys.exit(main())
