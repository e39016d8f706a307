#!/usr/bin/env python3
"""Compiles the host layer's public header as every host may: C89, C99 and C11
strictly, C++98, C++11 and C++2b, for x86-64, i686 and mingw where those
compilers are installed, with warnings as errors; and checks that it declares
no name outside the wpgHost, WpgHost and WPG_HOST_ prefixes.

usage: check_header.py SOURCE_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

PREFIXES = ("wpgHost", "WpgHost", "WPG_HOST_")
STRICT = ["-pedantic", "-Wall", "-Wextra", "-Werror"]


def declared_names(text):
    """Every name the header declares: macros, tags, typedefs, enum constants, functions."""
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    names = set(re.findall(r"^\s*#\s*define\s+(\w+)", text, flags=re.M))
    text = re.sub(r"^\s*#.*$", " ", text, flags=re.M)
    names |= set(re.findall(r"\b(?:struct|enum|union)\s+(\w+)", text))
    names |= set(re.findall(r"}\s*(\w+)\s*;", text))  # typedef ... } Name;
    names |= set(re.findall(r"typedef\s[^;{}]*?\(\s*\*\s*(\w+)\s*\)", text))
    names |= set(re.findall(r"(?:^|[{,])\s*(\w+)\s*=", text, flags=re.M))  # enum constants
    names |= set(re.findall(r"WPG_HOST_API\s[^;(]*?\b(\w+)\s*\(", text))
    return names


def main():
    source = sys.argv[1]
    header = os.path.join(source, "hostkit", "wpghost.h")
    problems = []
    with open(header) as f:
        text = f.read()
    if "//" in re.sub(r"/\*.*?\*/", " ", text, flags=re.S):
        problems.append("a // comment, which C89 does not have")
    foreign = sorted(n for n in declared_names(text) if not n.startswith(PREFIXES))
    if foreign:
        problems.append(f"names outside the prefixes: {foreign}")

    work = tempfile.mkdtemp(prefix="wpghost-header-")
    try:
        c = os.path.join(work, "host.c")
        with open(c, "w") as f:
            f.write('#include "hostkit/wpghost.h"\n'
                    "int main(void) { WpgHostSource s = wpgHostFileSource(\"x\"); return s.kind; }\n")
        cpp = os.path.join(work, "host.cpp")
        shutil.copy(c, cpp)
        matrix = []
        for cc, extra in (("gcc", []), ("gcc", ["-m32"]), ("i686-w64-mingw32-gcc", [])):
            for std in ("c89", "c99", "c11"):
                matrix.append(([cc, "-std=" + std] + extra, c))
        for cxx, extra in (("g++", []), ("g++", ["-m32"]), ("i686-w64-mingw32-g++", [])):
            for std in ("c++98", "c++11"):
                matrix.append(([cxx, "-std=" + std] + extra, cpp))
        matrix.append((["clang++", "-std=c++2b"], cpp))
        ran = 0
        for cmd, src in matrix:
            if shutil.which(cmd[0]) is None:
                continue
            full = cmd + STRICT + ["-I", source, "-c", src, "-o", os.path.join(work, "host.o")]
            r = subprocess.run(full, capture_output=True, text=True)
            if r.returncode != 0 and "-m32" in cmd and "bits/" in r.stderr:
                continue  # no 32-bit C library installed here
            ran += 1
            if r.returncode != 0:
                problems.append(" ".join(cmd) + ":\n" + r.stderr)
        if ran == 0:
            problems.append("no compiler ran")
    finally:
        shutil.rmtree(work, ignore_errors=True)

    for p in problems:
        print("FAIL:", p)
    if not problems:
        print(f"wpghost.h compiles in {ran} configurations and declares only prefixed names")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
