#!/usr/bin/env python3
"""Checks the export and import tables of wpgflt.dll and Morvik.dll.

usage: check_pe_tables.py OBJDUMP WPGFLT_DLL MORVIK_DLL
       check_pe_tables.py OBJDUMP --program EXE

wpgflt.dll: exports DllMain @1, fltInfo @100, fltLoad @101, fltSave @102 by
name and ordinal and nothing else; imports Morvik.dll by ordinal only, with
the kernel's ordinals, all thirteen; lstrcpyA from KERNEL32; no C++, gcc or thread runtime.
Morvik.dll: the thirteen kernel operations by name at their ordinals, and the
diagnostics and stream registry from 300 on, nothing else.
A program (wpgtool.exe): imports system DLLs only, so no zlib, C++, gcc or
thread runtime DLL has to travel with it.
"""
import re
import subprocess
import sys

FILTER_EXPORTS = {1: "DllMain", 100: "fltInfo", 101: "fltLoad", 102: "fltSave"}
KERNEL_EXPORTS = {
    146: "kernInitDescriptor", 171: "kernConvPalette", 182: "kernConvTarget",
    183: "kernPaletteChanged", 187: "kernConvBegin", 188: "kernConvCommit",
    203: "kernAlloc", 208: "kernFree", 217: "kernClose", 218: "kernOpen",
    219: "kernRead", 220: "kernSeek", 221: "kernWrite",
}
# The stand-in's test diagnostics and its stream registry; no real kernel has them.
KERNEL_EXTRAS = {300: "morvikOpenFileCount", 301: "morvikLiveBlockCount",
                 302: "morvikRegisterStream", 303: "morvikUnregisterStream",
                 304: "morvikRegisteredStreamCount"}
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll"}
RUNTIME_DLL = re.compile(r"libstdc\+\+|libgcc|libwinpthread|pthread", re.IGNORECASE)


def dump(tool, dll):
    return subprocess.run([tool, "-p", dll], check=True, capture_output=True,
                          text=True).stdout


def exports(text):
    """Returns {ordinal: name or None} for every export with an address."""
    base = None
    addressed = set()
    names = {}
    section = None
    for line in text.splitlines():
        m = re.match(r"Export Address Table -- Ordinal Base (\d+)", line)
        if m:
            base = int(m.group(1))
            section = "addresses"
            continue
        if line.startswith("[Ordinal/Name Pointer] Table"):
            section = "names"
            continue
        if not line.strip():
            section = None
            continue
        if section == "addresses":
            m = re.match(r"\s*\[\s*(\d+)\]\s+\+base\[\s*(\d+)\]\s+([0-9a-fA-F]+)", line)
            if m and int(m.group(3), 16) != 0:
                addressed.add(int(m.group(2)))
        elif section == "names":
            m = re.match(r"\s*\[\s*(\d+)\]\s+(\S+)", line)
            if m:
                names[int(m.group(1)) + base] = m.group(2)
    table = {ordinal: names.get(ordinal) for ordinal in addressed}
    for ordinal, name in names.items():
        table.setdefault(ordinal, name)
    return table


def imports(text):
    """Returns {dll: [(ordinal or hint, name or None)]}."""
    result = {}
    current = None
    for line in text.splitlines():
        m = re.match(r"\s*DLL Name:\s*(\S+)", line)
        if m:
            current = m.group(1)
            result[current] = []
            continue
        if current is None:
            continue
        if not line.strip():
            current = None
            continue
        m = re.match(r"\s*([0-9a-fA-F]+)\s+([0-9a-fA-F]+)\s+(\S+)", line)
        if m:
            # The ordinal flag is the entry's top bit: bit 31 in a 32-bit
            # image, bit 63 in a 64-bit one, whose objdump prints the
            # ordinal in hex; the entry's low word is the ordinal in both.
            entry = int(m.group(1), 16)
            by_ordinal = entry & (1 << (len(m.group(1)) * 4 - 1)) != 0 and len(m.group(1)) in (8, 16)
            number = entry & 0xFFFF if by_ordinal else int(m.group(2))
            name = None if by_ordinal or m.group(3) == "<none>" else m.group(3)
            result[current].append((number, name, by_ordinal))
    return result


def check_program(tool, exe):
    dlls = sorted(imports(dump(tool, exe)))
    problems = [f"{exe} imports from {dll}, which is not a system DLL"
                for dll in dlls if dll.lower() not in SYSTEM_DLLS]
    for p in problems:
        print("FAIL:", p)
    if not problems:
        print(exe, "imports", dlls)
    return 1 if problems else 0


def main():
    if len(sys.argv) == 4 and sys.argv[2] == "--program":
        return check_program(sys.argv[1], sys.argv[3])
    tool, wpgflt, morvik = sys.argv[1:4]
    problems = []

    filter_text = dump(tool, wpgflt)
    got = exports(filter_text)
    if got != FILTER_EXPORTS:
        problems.append(f"wpgflt.dll exports {sorted(got.items())}, "
                        f"expected {sorted(FILTER_EXPORTS.items())}")

    filter_imports = imports(filter_text)
    dlls = {d.lower(): d for d in filter_imports}
    for dll in filter_imports:
        if RUNTIME_DLL.search(dll):
            problems.append(f"wpgflt.dll depends on the runtime DLL {dll}")
        elif dll.lower() not in SYSTEM_DLLS | {"morvik.dll"}:
            problems.append(f"wpgflt.dll imports from unexpected {dll}")
    kernel_imports = filter_imports.get(dlls.get("morvik.dll"), [])
    if not kernel_imports:
        problems.append("wpgflt.dll imports nothing from Morvik.dll")
    for ordinal, name, by_ordinal in kernel_imports:
        if not by_ordinal or name is not None:
            problems.append(f"Morvik.dll import {ordinal} {name} is not by ordinal alone")
        elif ordinal not in KERNEL_EXPORTS:
            problems.append(f"Morvik.dll import at ordinal {ordinal}, which no operation has")
    used = {ordinal for ordinal, _, _ in kernel_imports}
    for missing in sorted(KERNEL_EXPORTS.keys() - used):
        problems.append(f"wpgflt.dll does not import {KERNEL_EXPORTS[missing]} @{missing}")
    kernel32 = filter_imports.get(dlls.get("kernel32.dll"), [])
    if not any(name == "lstrcpyA" for _, name, _ in kernel32):
        problems.append("wpgflt.dll does not take lstrcpyA from KERNEL32.dll")

    kernel_text = dump(tool, morvik)
    got = exports(kernel_text)
    expected = {**KERNEL_EXPORTS, **KERNEL_EXTRAS}
    if got != expected:
        problems.append(f"Morvik.dll exports {sorted(got.items())}, "
                        f"expected {sorted(expected.items())}")
    for dll in imports(kernel_text):
        if dll.lower() not in SYSTEM_DLLS:
            problems.append(f"Morvik.dll imports from {dll}")

    for p in problems:
        print("FAIL:", p)
    if not problems:
        print("wpgflt.dll exports", sorted(FILTER_EXPORTS.items()))
        print("wpgflt.dll imports", {d: len(v) for d, v in filter_imports.items()},
              "Morvik.dll ordinals", sorted(used))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
