#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Small valid files of every depth and length form, and broken ones: short and
wrong headers, missing bitmaps, truncated data, row overruns, endless empty
0xFF runs, repeats past the last row, lengths past the end.  Run it again after
changing it; the files are committed.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def header(major=1, sig=b"\xffWPC"):
    return sig + struct.pack("<I", 16) + bytes([1, 0x16, major, 0]) + b"\0" * 4


def length(n, form="auto"):
    if form == "auto":
        form = "short" if n < 0xFF else ("medium" if n <= 0x7FFF else "long")
    if form == "short":
        return bytes([n])
    if form == "medium":
        return b"\xff" + struct.pack("<H", n)
    return b"\xff" + struct.pack("<HH", (n >> 16) | 0x8000, n & 0xFFFF)


def record(rtype, content, form="auto"):
    return bytes([rtype]) + length(len(content), form) + content


def start(w, h):
    return record(0x0F, bytes([1, 0]) + struct.pack("<HH", w, h))


def colormap(first, rgb, count=None, form="auto"):
    count = len(rgb) // 3 if count is None else count
    return record(0x0E, struct.pack("<HH", first, count) + rgb, form)


def bitmap1(w, h, d, pixels, form="long"):
    return record(0x0B, struct.pack("<5H", w, h, d, 75, 75) + pixels, form)


def bitmap2(w, h, d, pixels, form="long"):
    return record(0x14, bytes(range(10)) + struct.pack("<5H", w, h, d, 75, 75) + pixels, form)


END = b"\x10\x00"
GREY16 = b"".join(bytes([i * 17, i * 17, 255 - i * 17]) for i in range(16))
RAMP256 = b"".join(bytes([i, 255 - i, (i * 7) & 0xFF]) for i in range(256))
BW = b"\0\0\0\xff\xff\xff"
WB = b"\xff\xff\xff\0\0\0"


def files():
    f = {}
    # The 8 x 2 one-bit file the writer makes for black-then-white.
    f["mono_8x2"] = header() + start(8, 2) + colormap(0, BW) + bitmap1(8, 2, 1, b"\x01\xff\x01\xff") + END
    f["mono_inverted"] = header() + start(12, 3) + colormap(0, WB) + bitmap1(
        12, 3, 1, b"\x82\xf0\x01\x0f\x00\x01") + END
    # Depth 4: runs, literals, an empty 0xFF run, a 0xFF run and a repeat.
    f["grey4_runs"] = header() + start(9, 4) + colormap(0, GREY16) + bitmap1(
        9, 4, 4, b"\x83\x0a\x02\x14\x1e" + b"\x80\x00\x80\x05" + b"\x00\x01" + b"\x85\x33") + END
    # Depth 8 with a full colour map in the medium form and rows of 126 and 128.
    f["ramp8"] = header() + start(128, 3) + colormap(0, RAMP256) + bitmap1(
        128, 3, 8, b"\xfe\x07\x82\x07" + b"\x7d" + bytes(range(125)) + b"\x83\x01" + b"\x00\x00") + END
    f["bitmap2"] = header() + colormap(0, GREY16) + bitmap2(5, 2, 4, b"\x03\x12\x34\x56\x83\x77") + END
    # Length forms and a record of an unknown type before the bitmap.
    f["length_forms"] = (header() + record(0x0F, bytes([1, 0, 4, 0, 2, 0]), "short")
                         + colormap(0, GREY16, form="medium") + record(0x01, b"xyz" * 5, "long")
                         + bitmap1(4, 2, 8, b"\x04\x01\x02\x03\x04\x84\x09") + END)
    f["palette_250"] = header() + colormap(250, RAMP256[:30]) + bitmap1(2, 1, 8, b"\x02\xfa\xff") + END
    f["palette_gap"] = header() + colormap(4, GREY16[:12]) + colormap(0, GREY16[:3], count=1) + bitmap1(
        3, 1, 4, b"\x02\x01\x23") + END
    f["no_colormap"] = header() + bitmap1(16, 2, 1, b"\x02\xaa\x55\x00\x00") + END
    f["empty_image"] = header() + start(0, 0) + bitmap1(0, 0, 8, b"") + END
    f["width0"] = header() + bitmap1(0, 5, 4, b"") + END
    # Broken files.
    f["short_header"] = header()[:15]
    f["major2"] = header(major=2) + bitmap1(1, 1, 8, b"\x01\x00") + END
    f["bad_signature"] = header(sig=b"\xffWPD") + bitmap1(1, 1, 8, b"\x01\x00") + END
    f["end_first"] = header() + END + bitmap1(1, 1, 8, b"\x01\x00")
    f["depth24"] = header() + bitmap1(2, 2, 24, b"\x06" + bytes(6) + b"\x00\x00") + END
    f["truncated_words"] = (header() + bitmap1(4, 4, 8, b""))[:-4]
    f["truncated_rows"] = header() + bitmap1(8, 6, 8, b"\x88\x01\x03\x02")
    f["overrun"] = header() + bitmap1(4, 3, 8, b"\x86\x01\x84\x02\x84\x03") + END
    f["overrun_last"] = header() + bitmap1(4, 2, 8, b"\x84\x01\xff\x02") + END
    f["literal_past_buffer"] = header() + bitmap1(1, 2, 8, b"\x7f" + bytes(127) + b"\x01\x00") + END
    f["ff_run_past_buffer"] = header() + bitmap1(1, 1, 1, b"\x80\xff") + END
    f["endless_empty_runs"] = header() + bitmap1(8, 3, 8, b"\x80\x00" * 40)
    f["repeat_past_end"] = header() + bitmap1(3, 4, 8, b"\x83\x05\x00\xff\x83\x06") + END
    f["repeat_first"] = header() + bitmap1(2, 3, 8, b"\x00\x02") + END
    f["huge_declared"] = header() + bitmap1(65535, 65535, 8, b"\xff\x01") + END
    f["length_past_end"] = header() + bytes([0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF]) + bitmap1(1, 1, 8, b"\x01\x00")
    f["colormap_count_overstated"] = header() + colormap(0, GREY16[:6], count=200) + bitmap1(
        2, 1, 4, b"\x01\x12") + END
    f["colormap_truncated"] = header() + b"\x0e\x20\x00\x00\x10\x00" + GREY16[:7]
    return f


def load_params(depth_sel, flags, option, read_size, width_override, faults, stop):
    return bytes([depth_sel, flags, option & 0xFF]) + struct.pack("<HH", read_size, width_override) + bytes(
        [faults, stop])


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as out:
        out.write(data)


def main():
    wpg = files()
    for name, data in wpg.items():
        write("info", name, data)
    # fltLoad inputs: 9 parameter bytes (see fuzz_load.cpp), then the file.
    variants = [
        ("req8_rb4096", load_params(2, 0, 0, 4096, 0, 0, 0)),
        ("req1_rb1", load_params(0, 0, 1, 1, 0, 0, 0)),
        ("req24_convert_rb7", load_params(4, 0x02, 7, 7, 0, 0, 0)),
        ("req32_skipinit_narrow", load_params(5, 0x03, -1, 64, 0x8000 | 0x1000 + 2, 0, 0)),
        ("req4_markcleared_wide", load_params(1, 0x08, 0, 3, 0x8000 | 0x1000 + 300, 0, 0)),
        ("req8_stop2", load_params(2, 0, 0, 16, 0, 0, 2)),
        ("req8_rb0", load_params(2, 0, 0, 0x8000 | 2, 0, 0, 0)),
        ("req8_palette_fails", load_params(9, 0x02, 0, 512, 0, 0x40, 0)),
        ("req8_fail_call5", load_params(2, 0, 0, 4096, 0, 5, 0)),
        ("bad_depth", load_params(13, 0, 0, 4096, 0, 0, 0)),
    ]
    for name, data in wpg.items():
        write("load", name, variants[0][1] + data)
    for vname, params in variants[1:]:
        for name in ("mono_8x2", "grey4_runs", "ramp8", "overrun_last", "repeat_first",
                     "literal_past_buffer", "endless_empty_runs", "truncated_rows"):
            write("load", vname + "_" + name, params + wpg[name])
    # gdk-pixbuf loader inputs: the size asked for and four chunk sizes (see
    # fuzz_gdkpixbuf.cpp), then the file.
    pixbuf_variants = [
        ("keep_whole_c4096", bytes([4, 0, 0, 0, 0])),
        ("keep_c1", bytes([0, 1, 1, 1, 1])),
        ("zero_c7", bytes([1, 7, 7, 7, 7])),
        ("half_c3_17", bytes([2, 3, 17, 1, 200])),
        ("small_c64", bytes([3, 64, 64, 64, 64])),
    ]
    for name, data in wpg.items():
        write("gdkpixbuf", name, pixbuf_variants[0][1] + data)
    mono = 65535 // 8 + 1
    huge_repeat = (header() + colormap(0, BW) + bitmap1(
        65535, 65535, 1, b"\xff\x00" * (mono // 2 // 127) + b"\x80\xff" * (mono // 2 // 255)
        + b"\x00\xfe" * 257) + END)
    for vname, params in pixbuf_variants[1:]:
        for name in ("mono_8x2", "grey4_runs", "ramp8", "bitmap2", "truncated_rows", "repeat_first",
                     "huge_declared"):
            write("gdkpixbuf", vname + "_" + name, params + wpg[name])
        write("gdkpixbuf", vname + "_huge_repeat", params + huge_repeat)
    # Qt handler inputs: the size request (see fuzz_qt.cpp), then the file.
    for name, data in wpg.items():
        write("qt", name, bytes([4]) + data)
    for request in (1, 2, 3):
        for name in ("mono_8x2", "grey4_runs", "ramp8", "bitmap2", "truncated_rows", "repeat_first",
                     "huge_declared"):
            write("qt", "request%d_%s" % (request, name), bytes([request]) + wpg[name])
        write("qt", "request%d_huge_repeat" % request, bytes([request]) + huge_repeat)
    # Round-trip inputs: mode, width, height, colours, palette seed, pixels.
    rt = {
        "mono_black_first": bytes([0, 16, 0, 3, 2, 0]) + b"\xf0\x0f\xff\xff\x00\x00",
        "mono_white_first": bytes([8, 12, 0, 2, 2, 0xff]) + b"\x12\x34\x56\x78",
        "grey4_bottom_up": bytes([5, 33, 0, 5, 16, 7]) + bytes(range(40)) + b"\x11" * 40,
        "ramp8_runs": bytes([2, 0x2c, 0x01, 3, 0, 9]) + b"\x07" * 300 + bytes(range(126)) + b"\xc8\xc8",
        "empty_height": bytes([2, 10, 0, 0, 0, 0]),
        "width0": bytes([1, 0, 0, 4, 2, 0]),
    }
    for name, data in rt.items():
        write("roundtrip", name, data)
    # Save inputs: request, prepare result, depth, width, height, colours,
    # source height, mode, failing fetch, failing kernel call (indexes into
    # the tables of fuzz_save.cpp), then pixels.
    save = {
        "plain_depth8": bytes([2, 0, 2, 8, 4, 8, 4, 0, 0, 0]) + bytes(range(64)),
        "depth1_bottom_up": bytes([0, 0, 0, 5, 3, 2, 3, 2, 0, 0]) + b"\xf0\x0f",
        "depth4_many_colours": bytes([1, 3, 1, 4, 2, 6, 2, 0, 0, 0]) + b"\x11\x22",
        "prepare_fails": bytes([2, 5, 2, 8, 4, 8, 4, 0, 0, 0]),
        "no_prepared_image": bytes([2, 0, 2, 8, 4, 8, 4, 4, 0, 0]),
        "width_too_wide": bytes([2, 0, 2, 10, 1, 8, 1, 0, 0, 0]),
        "negative_height": bytes([2, 0, 2, 8, 9, 8, 10, 0, 0, 0]),
        "fetch_fails_third": bytes([2, 0, 2, 8, 4, 8, 4, 0, 3, 0]),
        "write_fails": bytes([2, 0, 2, 9, 6, 8, 6, 0, 0, 3]) + bytes(range(256)),
        "odd_prepared_depth": bytes([2, 0, 6, 8, 4, 8, 4, 0, 0, 0]),
    }
    # The calls that finish plain_depth8's file are the 4th to the 7th (after
    # open, alloc and the one write of the data), each failed in the three
    # ways that mode bits 4-5 choose.
    finishing = ("position_seek", "end_record", "seek_back", "length_patch")
    for call, what in enumerate(finishing, start=4):
        for kind, how in enumerate(("natural", "negative", "off")):
            save[f"finish_{what}_{how}"] = (bytes([2, 0, 2, 8, 4, 8, 4, kind << 4, 0, call])
                                            + bytes(range(64)))
    for name, data in save.items():
        write("save", name, data)
    # Encoder inputs: mode, two bytes already in the block, row count, rows.
    enc = {
        "pair": b"\x00\x00\x00\x00\x41\x41",
        "literal_then_run": b"\x00\x00\x00\x00\x41\x42\x42",
        "run_127": b"\x00\x00\x00\x00" + b"\x07" * 127,
        "run_300": b"\x00\x00\x00\x00" + b"\x07" * 300,
        "literal_126": b"\x00\x00\x00\x00" + bytes(range(126)),
        "literal_125_pair": b"\x00\x00\x00\x00" + bytes(range(125)) + b"\xc8\xc8",
        "inverted": b"\x01\x00\x00\x00\x41\x42\x42",
        "two_rows_equal": b"\x00\x00\x00\x01" + b"\x05\x06\x06" * 2,
        "block_edge": b"\x00\xf0\x7f\x01" + bytes(range(200)),
        "block_edge_write_fails": b"\x02\xf0\x7f\x02" + bytes(range(90)) * 3,
        "flush_fails": b"\x04\xf0\x7f\x00" + b"\x09" * 400,
    }
    for name, data in enc.items():
        write("encoder", name, data)


if __name__ == "__main__":
    main()
