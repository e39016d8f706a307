#!/usr/bin/env python3
"""Reads the version resource of a PE file and checks it against the project.

usage: pe_version.py VERSION FILE...

For each FILE: the resource directory holds one RT_VERSION entry whose fixed
part has the signature 0xFEEF04BD and whose file and product versions are
VERSION (MAJOR.MINOR.PATCH, build 0); its strings give FileVersion and
ProductVersion VERSION, OriginalFilename the file's own name, and a
FileDescription.  read_version() serves other tests as well.
"""
import os
import struct
import sys

RT_VERSION = 16
FIXED_SIGNATURE = 0xFEEF04BD


class PeError(Exception):
    pass


def sections(data):
    """(resource directory RVA, [(rva, virtual size, file offset, raw size)])."""
    if data[:2] != b"MZ":
        raise PeError("no MZ header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise PeError("no PE signature")
    count, = struct.unpack_from("<H", data, pe + 6)
    optional_size, = struct.unpack_from("<H", data, pe + 20)
    optional = pe + 24
    magic, = struct.unpack_from("<H", data, optional)
    directories = optional + (96 if magic == 0x10B else 112)
    resource_rva, _ = struct.unpack_from("<II", data, directories + 2 * 8)
    table = optional + optional_size
    out = []
    for i in range(count):
        vsize, rva, raw_size, raw = struct.unpack_from("<IIII", data, table + 40 * i + 8)
        out.append((rva, vsize, raw, raw_size))
    return resource_rva, out


def file_offset(rva, table):
    for start, vsize, raw, raw_size in table:
        if start <= rva < start + max(vsize, raw_size):
            return raw + rva - start
    raise PeError("RVA 0x%x lies in no section" % rva)


def directory_entries(data, base, offset):
    """[(id or name, is a subdirectory, offset of the target from base)]."""
    named, ids = struct.unpack_from("<HH", data, base + offset + 12)
    entries = []
    for i in range(named + ids):
        key, target = struct.unpack_from("<II", data, base + offset + 16 + 8 * i)
        entries.append((key, bool(target & 0x80000000), target & 0x7FFFFFFF))
    return entries


def version_block(data, resource_rva, table):
    if not resource_rva:
        raise PeError("no resource directory")
    base = file_offset(resource_rva, table)
    types = [e for e in directory_entries(data, base, 0) if e[0] == RT_VERSION]
    if len(types) != 1 or not types[0][1]:
        raise PeError("no RT_VERSION resource")
    names = directory_entries(data, base, types[0][2])
    if len(names) != 1 or not names[0][1]:
        raise PeError("not exactly one version resource: %d" % len(names))
    languages = directory_entries(data, base, names[0][2])
    if len(languages) != 1 or languages[0][1]:
        raise PeError("not exactly one language of the version resource")
    rva, size, _, _ = struct.unpack_from("<IIII", data, base + languages[0][2])
    start = file_offset(rva, table)
    return data[start:start + size]


def align4(n):
    return (n + 3) & ~3


def parse_node(block, pos):
    """One VS_VERSIONINFO-style node: (key, value bytes, value type, children, end)."""
    length, value_length, value_type = struct.unpack_from("<HHH", block, pos)
    end = pos + length
    key_end = pos + 6
    while block[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = block[pos + 6:key_end].decode("utf-16-le")
    value_pos = align4(key_end + 2)
    value_bytes = value_length * 2 if value_type == 1 else value_length
    value = block[value_pos:value_pos + value_bytes]
    children = []
    child = align4(value_pos + value_bytes)
    while child < end:
        node = parse_node(block, child)
        children.append(node)
        child = align4(node[4])
    return key, value, value_type, children, end


def read_version(path):
    """{"file": (a, b, c, d), "product": (...), "strings": {name: text}} of a PE file."""
    with open(path, "rb") as f:
        data = f.read()
    resource_rva, table = sections(data)
    block = version_block(data, resource_rva, table)
    key, value, _, children, _ = parse_node(block, 0)
    if key != "VS_VERSION_INFO" or len(value) < 52:
        raise PeError("the resource is no VS_VERSION_INFO")
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", value, 0)
    if signature != FIXED_SIGNATURE:
        raise PeError("fixed file info signature 0x%08x" % signature)
    strings = {}
    for child in children:
        if child[0] != "StringFileInfo":
            continue
        for table_node in child[3]:
            for entry in table_node[3]:
                strings[entry[0]] = entry[1].decode("utf-16-le").rstrip("\0")
    split = lambda ms, ls: (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)  # noqa: E731
    return {"file": split(file_ms, file_ls), "product": split(product_ms, product_ls),
            "strings": strings}


def problems_of(path, version):
    """What is wrong with the version resource of path, as a list of sentences."""
    want = tuple(int(p) for p in version.split(".")) + (0,)
    try:
        info = read_version(path)
    except (PeError, struct.error, UnicodeDecodeError) as e:
        return ["%s: %s" % (path, e)]
    found = []
    strings = info["strings"]
    checks = [("fixed file version", info["file"], want),
              ("fixed product version", info["product"], want),
              ("FileVersion", strings.get("FileVersion"), version),
              ("ProductVersion", strings.get("ProductVersion"), version),
              ("OriginalFilename", strings.get("OriginalFilename"), os.path.basename(path))]
    for name, got, expected in checks:
        if got != expected:
            found.append("%s: %s is %r, not %r" % (path, name, got, expected))
    if not strings.get("FileDescription"):
        found.append("%s: no FileDescription" % path)
    return found


def main():
    version = sys.argv[1]
    problems = []
    for path in sys.argv[2:]:
        problems += problems_of(path, version)
        if not problems:
            print(path, read_version(path))
    for p in problems:
        print("FAIL", p)
    return 1 if problems or len(sys.argv) < 3 else 0


if __name__ == "__main__":
    sys.exit(main())
