"""The WIC codec as Windows programs reach it: registered with regsvr32 in a
scratch wine prefix, then driven by wic_client through WIC's public API.

Environment (from CMake): WIC_WINE, the build's emulator as "SCRIPT|[--win64|]PREFIX"
(its prefix is replaced by a scratch one); WIC_CLIENT, WIC_CODEC, WPGTOOL;
WPG_SAMPLES; WIC_SCRATCH, a folder the test owns."""

import os
import shutil
import struct
import subprocess
import sys
import unittest

EMULATOR = os.environ["WIC_WINE"].split("|")[:-1]
SCRATCH = os.environ["WIC_SCRATCH"]
PREFIX = os.path.join(SCRATCH, "prefix")
SAMPLES = os.environ["WPG_SAMPLES"]


def win(path):
    """A path of this machine as the Windows programs see it (drive Z:)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run(program, *args, check=True):
    result = subprocess.run(EMULATOR + [PREFIX, program, *args], capture_output=True, text=True,
                            timeout=300)
    if check and result.returncode != 0:
        raise AssertionError(f"{os.path.basename(program)} {' '.join(args)} gave "
                             f"{result.returncode}\n{result.stdout}{result.stderr}")
    return result


def client(*args, check=True):
    return run(os.environ["WIC_CLIENT"], *args, check=check)


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields = data.split(maxsplit=4)
    assert fields[0] == b"P6" and fields[3] == b"255", path
    return int(fields[1]), int(fields[2]), fields[4]


# ---- WPG files of chosen depths and colour maps ----------------------------

def length_form(n):
    if n < 0xFF:
        return bytes([n])
    if n < 0x8000:
        return b"\xff" + struct.pack("<H", n)
    return b"\xff" + struct.pack("<HH", (n >> 16) | 0x8000, n & 0xFFFF)


def wpg_file(width, height, depth, indexes, colour_map=None, record=0x0B, major=1):
    """A whole file: header, start, an optional colour map (start, rgb list),
    the bitmap in literal packets of at most 127 bytes, end."""
    out = bytearray(b"\xffWPC" + struct.pack("<HHBBBBHH", 16, 0, 1, 0x16, major, 0, 0, 0))
    out += bytes([0x0F, 6, 1, 0]) + struct.pack("<HH", width, height)
    if colour_map is not None:
        start, rgb = colour_map
        body = struct.pack("<HH", start, len(rgb)) + bytes(c for colour in rgb for c in colour)
        out += b"\x0e" + length_form(len(body)) + body
    packets = bytearray()
    row_bytes = (width * depth + 7) // 8
    for y in range(height):
        row = bytearray(row_bytes)
        for x in range(width):
            v = indexes[y * width + x]
            bit = x * depth
            row[bit // 8] |= v << (8 - depth - bit % 8)
        for at in range(0, row_bytes, 127):
            chunk = row[at:at + 127]
            packets += bytes([len(chunk)]) + chunk
    lead = bytes(10) if record == 0x14 else b""
    body = lead + struct.pack("<HHHHH", width, height, depth, 75, 75) + packets
    out += bytes([record, 0xFF]) + struct.pack("<HH", (len(body) >> 16) | 0x8000,
                                                 len(body) & 0xFFFF) + body
    out += b"\x10\x00"
    return bytes(out)


def colours(n, seed):
    return [((i * 37 + seed) % 256, (i * 91 + 2 * seed) % 256, (i * 53 + 3 * seed) % 256)
            for i in range(n)]


# name: depth, width, height, colour map, bitmap record
CASES = {
    "d1-plain": (1, 13, 5, None, 0x0B),
    "d1-white-first": (1, 13, 5, (0, [(255, 255, 255), (0, 0, 0)]), 0x0B),
    "d4-no-map": (4, 9, 4, None, 0x0B),
    "d4-partial-map": (4, 9, 4, (0, colours(5, 7)), 0x0B),
    "d8-full-map": (8, 20, 6, (0, colours(256, 1)), 0x0B),
    "d8-offset-map": (8, 20, 6, (10, colours(20, 3)), 0x0B),
    "d8-no-map": (8, 7, 3, None, 0x0B),
    "d8-record-14": (8, 131, 3, (0, colours(256, 5)), 0x14),
}


def case_file(depth, width, height, colour_map, record):
    indexes = [(x * 3 + y * 5 + x * y) % (1 << depth) for y in range(height)
               for x in range(width)]
    return wpg_file(width, height, depth, indexes, colour_map, record)


def hostile_files():
    """The damaged and hostile files the gdk-pixbuf loader's test refuses."""
    with open(os.path.join(SAMPLES, "wheel-4bit.wpg"), "rb") as f:
        sample = f.read()
    files = {f"cut-{n}": sample[:n] for n in (0, 3, 12, 40, 70, 80, 500)}
    files["version-2"] = wpg_file(8, 1, 8, list(range(8)), major=2)
    head = wpg_file(1, 1, 8, [0])[:26]  # header and start record
    depth24 = bytearray(head)
    body = struct.pack("<HHHHH", 1, 1, 24, 75, 75) + b"\x03\x01\x02\x03"
    depth24 += b"\x0b\xff" + struct.pack("<HH", 0x8000, len(body)) + body + b"\x10\x00"
    files["depth-24"] = bytes(depth24)
    files["no-bitmap"] = head + b"\x10\x00"
    overrun = bytearray(head)
    body = struct.pack("<HHHHH", 8, 2, 4, 75, 75) + bytes([0x85, 0x11, 0x82, 0x22])
    overrun += b"\x0b\xff" + struct.pack("<HH", 0x8000, len(body)) + body + b"\x10\x00"
    files["overrun"] = bytes(overrun)
    files["length-past-end"] = head[:16] + b"\x0e\xff\xff\xff\xff\xff"
    files["huge"] = head[:16] + bytes([0x0F, 6, 1, 0]) + struct.pack("<HH", 65535, 65535) + \
        b"\x0b\xff" + struct.pack("<HH", 0x8000, 14) + \
        struct.pack("<HHHHH", 65535, 65535, 8, 75, 75) + b"\x02\x00\x00\x00"
    return files


class CodecThroughWic(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(SCRATCH, ignore_errors=True)
        os.makedirs(SCRATCH)
        run("regsvr32", "/s", win(os.environ["WIC_CODEC"]))

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["wineserver", "-k"], env={**os.environ, "WINEPREFIX": PREFIX},
                       capture_output=True, timeout=60)

    def test_1_registered_entries(self):
        client("keys", "present")

    def decode_equals_tool(self, files):
        ours = os.path.join(SCRATCH, "wic")
        theirs = os.path.join(SCRATCH, "tool")
        os.makedirs(ours, exist_ok=True)
        os.makedirs(theirs, exist_ok=True)
        client("decode", win(ours), *[win(f) for f in files])
        run(os.environ["WPGTOOL"], "decode", "-f", "--format", "ppm", "-d", win(theirs),
            *[win(f) for f in files])
        for f in files:
            name = os.path.splitext(os.path.basename(f))[0] + ".ppm"
            with self.subTest(file=os.path.basename(f)):
                self.assertEqual(read_ppm(os.path.join(ours, name)),
                                 read_ppm(os.path.join(theirs, name)))

    def test_2_samples_and_cases_equal_wpgtool(self):
        files = sorted(os.path.join(SAMPLES, n) for n in os.listdir(SAMPLES) if n.endswith(".wpg"))
        cases = os.path.join(SCRATCH, "cases")
        os.makedirs(cases, exist_ok=True)
        for name, case in CASES.items():
            path = os.path.join(cases, name + ".wpg")
            with open(path, "wb") as f:
                f.write(case_file(*case))
            files.append(path)
        self.decode_equals_tool(files)

    def test_3_hostile_files_fail(self):
        folder = os.path.join(SCRATCH, "hostile")
        os.makedirs(folder, exist_ok=True)
        paths = []
        for name, data in hostile_files().items():
            path = os.path.join(folder, name + ".wpg")
            with open(path, "wb") as f:
                f.write(data)
            paths.append(win(path))
        result = client("refuse", *paths)
        self.assertEqual(result.stdout.count("by name 0x8"), len(paths), result.stdout)

    def test_4_encoder_round_trip(self):
        folder = os.path.join(SCRATCH, "encoded")
        os.makedirs(folder, exist_ok=True)
        client("encode", win(folder))
        # The files are whole WPG files for the filter's other hosts as well.
        written = sorted(os.path.join(folder, n) for n in os.listdir(folder))
        self.assertTrue(written)
        self.decode_equals_tool(written)

    def test_5_unregistered_leaves_nothing(self):
        run("regsvr32", "/s", "/u", win(os.environ["WIC_CODEC"]))
        client("keys", "absent")
        run("regsvr32", "/s", win(os.environ["WIC_CODEC"]))


if __name__ == "__main__":
    unittest.main(verbosity=2)
