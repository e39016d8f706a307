#!/usr/bin/env python3
"""Peak memory, time and bytes written of small files that claim or expand to
huge images, through wpgtool and through the host layer's whole-image load.

Not a test: run by hand after a build,
    python3 bench/limits_bench.py [BUILD] [--raised]
BUILD is a build folder with bin/wpgtool and lib/ (default build/native).
Each case runs under /usr/bin/time -v; the table gives its exit status, peak
RSS, wall time, the bytes it wrote and the first line of its messages. By
default every case is refused at once by the limits; --raised adds the same
cases with the limit lifted (--max-pixels 0, or no limits for the host layer),
which behave as they did before the limits existed: the decode writes 12 GB
to /dev/null, and the encodes of the 65535 x 65535 PNG may take all memory
(they run under a 4 GiB address-space limit here).
The exit status is 1 when a refused case takes 64 MiB or more, writes a byte,
or is not refused.
"""

import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "tool"))
import pngmini as pm  # noqa: E402

MIB = 1 << 20
BOUND = 64 * MIB
RAISED_ADDRESS_SPACE = 4 << 30

DAMAGED_PNG = ("iVBORw0KGgoAAAANSUhEUgAAAAgAAAAIEAAAAACx9D0UAAAABGNBTVE8pgAAAjAI12P8ACV0RVh0"
               "ZGFErkJgglU=")


def record(kind, content):
    n = len(content)
    if n < 0xFF:
        head = bytes([kind, n])
    elif n < 0x8000:
        head = bytes([kind, 0xFF]) + struct.pack("<H", n)
    else:
        head = bytes([kind, 0xFF]) + struct.pack("<HH", 0x8000 | (n >> 16), n & 0xFFFF)
    return head + content


def wpg(width, height, pixels, end=True):
    """A WPG file with a gray colour map and one 8-bit bitmap of the given pixel data."""
    header = b"\xffWPC" + struct.pack("<IBBBBH", 16, 1, 0x16, 1, 0, 0) + b"\x00\x00"
    start = record(0x0F, b"\x01\x00\x00\x00\x00\x00")
    cmap = record(0x0E, struct.pack("<HH", 0, 256) + b"".join(bytes([i, i, i]) for i in range(256)))
    bitmap = record(0x0B, struct.pack("<HHHHH", width, height, 8, 75, 75) + pixels)
    return header + start + cmap + bitmap + (record(0x10, b"") if end else b"")


def run_row(width, value):
    """One row of `width` pixels of one value as run packets."""
    rest = bytes([0x80 | width % 126, value]) if width % 126 else b""
    return (b"\xfe" + bytes([value])) * (width // 126) + rest


def row_repeats(count):
    """Packets that repeat the previous row `count` times."""
    out = b"\x00\xff" * (count // 256)
    if count % 256:
        out += b"\x00" + bytes([count % 256 - 1])
    return out


def big_png(path, width, height, colour_type):
    """A valid PNG of zero rows that compresses to little."""
    channels = {0: 1, 2: 3}[colour_type]
    ihdr = width.to_bytes(4, "big") + height.to_bytes(4, "big") + bytes([8, colour_type, 0, 0, 0])
    row = bytes(1 + width * channels)
    z = zlib.compressobj(9)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + pm._chunk(b"IHDR", ihdr))
        data = []
        for _ in range(height):
            data.append(z.compress(row))
        data.append(z.flush())
        f.write(pm._chunk(b"IDAT", b"".join(data)) + pm._chunk(b"IEND", b""))


HOST_LOAD = r"""
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])
class Error(ctypes.Structure):
    _fields_ = [("status", ctypes.c_int32), ("operation", ctypes.c_int32),
                ("filterResult", ctypes.c_int32), ("systemError", ctypes.c_int32),
                ("text", ctypes.c_char * 1024)]
class Source(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int32), ("fileName", ctypes.c_char_p), ("data", ctypes.c_void_p),
                ("size", ctypes.c_size_t), ("descriptor", ctypes.c_int)]
class Image(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int32), ("height", ctypes.c_int32), ("bitsPerPixel", ctypes.c_int32),
                ("rowBytes", ctypes.c_int32), ("colorsUsed", ctypes.c_int32), ("palette", ctypes.c_uint8 * 768)]
class Limits(ctypes.Structure):
    _fields_ = [("maxPixels", ctypes.c_uint64), ("maxBytes", ctypes.c_uint64)]
error = Error()
flt = ctypes.c_void_p()
if lib.wpgHostOpenFilter(None, None, 0, ctypes.byref(flt), ctypes.byref(error)) != 1:
    sys.exit("wpgtool: " + error.text.decode())
lib.wpgHostFileSource.restype = Source
name = sys.argv[2].encode()
source = lib.wpgHostFileSource(name)
image = Image()
indexes = ctypes.c_void_p()
args = [flt, ctypes.byref(source), ctypes.byref(image), ctypes.byref(indexes)]
# A host layer from before the limits takes no limits argument.
if hasattr(lib, "wpgHostDefaultLimits"):
    args.append(ctypes.byref(Limits(0, 0)) if sys.argv[3] == "none" else None)
status = lib.wpgHostLoadIndexes(*args, ctypes.byref(error))
print("wpgtool: status %d: %s" % (status, error.text.decode()), file=sys.stderr)
sys.exit(0 if status == 1 else 1)
"""


def measure(command, cwd, address_space=None):
    """Exit status, peak RSS, seconds, bytes written to standard output, first message."""
    preexec = None
    if address_space:
        import resource

        def preexec():
            resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
    with tempfile.TemporaryFile() as err_file:
        p = subprocess.Popen(["/usr/bin/time", "-v"] + command, cwd=cwd, stdout=subprocess.PIPE,
                             stderr=err_file, preexec_fn=preexec)
        written = 0
        while True:
            chunk = p.stdout.read(1 << 20)
            if not chunk:
                break
            written += len(chunk)
        status = p.wait()
        err_file.seek(0)
        err = err_file.read().decode(errors="replace")
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", err).group(1)) * 1024
    wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (\S+)", err).group(1)
    parts = [float(p) for p in wall.split(":")]
    seconds = parts[-1] + 60 * parts[-2] + (3600 * parts[-3] if len(parts) > 2 else 0)
    first = next((line for line in err.splitlines() if line.startswith("wpgtool")), "")
    return status, peak, seconds, written, first


def folder_bytes(folder, before):
    total = 0
    for name in os.listdir(folder):
        if name not in before:
            total += os.path.getsize(os.path.join(folder, name))
    return total


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    raised = "--raised" in sys.argv
    build = os.path.abspath(args[0] if args else "build/native")
    tool = os.path.join(build, "bin", "wpgtool")
    host = os.path.join(build, "lib", "libwpghost.so")
    if not os.path.exists("/usr/bin/time"):
        sys.exit("GNU time is missing (Debian package 'time', installed by scripts/setup.sh)")
    folder = tempfile.mkdtemp(prefix="wpg-limits-bench-")
    try:
        side = 65535
        # A valid file: one row of runs, then row repeats to 65535 rows.
        with open(os.path.join(folder, "repeats.wpg"), "wb") as f:
            f.write(wpg(side, side, run_row(side, 7) + row_repeats(side - 1)))
        # 8.6 MB of whole rows of a file that claims 65535 rows and ends early.
        rows = b"".join(run_row(side, i % 256) for i in range(8300))
        with open(os.path.join(folder, "claim.wpg"), "wb") as f:
            f.write(wpg(side, side, rows, end=False))
        big_png(os.path.join(folder, "gray20000.png"), 20000, 20000, 0)
        big_png(os.path.join(folder, "gray65535.png"), 65535, 65535, 0)
        import base64
        with open(os.path.join(folder, "damaged.png"), "wb") as f:
            f.write(base64.b64decode(DAMAGED_PNG))
        with open(os.path.join(folder, "claim.pgm"), "wb") as f:
            f.write(b"P5\n65535 65535\n255\n" + bytes(70000))
        with open(os.path.join(folder, "host_load.py"), "w") as f:
            f.write(HOST_LOAD)
        sizes = {n: os.path.getsize(os.path.join(folder, n)) for n in os.listdir(folder)}
        decode = [tool, "decode", "--format", "ppm", "-o", "-", "repeats.wpg"]
        cases = [
            ("decode %d-byte WPG of 65535^2 row repeats" % sizes["repeats.wpg"], decode, []),
            ("encode %d-byte gray PNG of 20000^2" % sizes["gray20000.png"],
             [tool, "encode", "-f", "-o", "-", "gray20000.png"], []),
            ("encode %d-byte gray PNG of 65535^2" % sizes["gray65535.png"],
             [tool, "encode", "-f", "-o", "-", "gray65535.png"], []),
            ("encode %d-byte PGM claiming 65535^2" % sizes["claim.pgm"],
             [tool, "encode", "-f", "-o", "-", "claim.pgm"], []),
            ("encode 65-byte damaged PNG", [tool, "encode", "-f", "-o", "-", "damaged.png"], None),
            ("wpgHostLoadIndexes %d-byte WPG claiming 65535^2" % sizes["claim.wpg"],
             ["/usr/bin/python3", "host_load.py", host, "claim.wpg", "default"], "host"),
        ]
        broken = 0
        print("%-52s %6s %9s %8s %14s" % ("case", "status", "peak MiB", "seconds", "bytes written"))
        for name, command, raise_with in cases:
            runs = [("", command, None)]
            if raised and raise_with is not None:
                lifted = command[:-1] + ["none"] if raise_with == "host" else (
                    command[:2] + ["--max-pixels", "0"] + command[2:])
                runs.append((" [raised]", lifted, None if "decode" in command else RAISED_ADDRESS_SPACE))
            for suffix, cmd, space in runs:
                before = set(os.listdir(folder))
                status, peak, seconds, written, first = measure(cmd, folder, space)
                written += folder_bytes(folder, before)
                verdict = ""
                if not suffix and (peak >= BOUND or written != 0 or status == 0):
                    verdict = "  (not refused within %d MiB, or wrote bytes)" % (BOUND // MIB)
                    broken += 1
                print("%-52s %6d %9.1f %8.2f %14d%s" % (name + suffix, status, peak / MIB, seconds,
                                                         written, verdict))
                if first:
                    print("    " + first[:160])
        return 1 if broken else 0
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
