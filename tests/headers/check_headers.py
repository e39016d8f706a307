#!/usr/bin/env python3
"""Header hygiene of the public headers, as a host sees them installed.

usage: check_headers.py HEADER_DIR

1. Compiles the small hosts in this folder against <wpgflt/...> for every
   language standard, target and compiler found (gcc and clang for x86-64 and
   i686, mingw-w64 gcc and clang for Windows); any diagnostic fails.
   host_own_names.c, which has its own BITMAPINFOHEADER, RGBQUAD, WINAPI and
   lstrcpyA, is compiled for the non-Windows targets.
2. Lists every macro (preprocessor -dM) and every file-scope name (typedefs,
   tags, enumerators, functions, objects: from clang's AST) that the headers
   add to what <stdint.h> and <stddef.h> bring, in C and C++, for x86-64 and
   i686, and checks each against the prefixes a host leaves to the filter.
"""
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
HEADERS = ("flt_platform.h", "morvik.h", "wpgflt.h")

C_STANDARDS = ("c89", "c99", "gnu99", "c11", "c17")
CXX_STANDARDS = ("c++98", "c++11", "c++17", "c++20", "c++2b")
WARNINGS = ["-pedantic", "-Wall", "-Wextra", "-Wshadow", "-Wconversion", "-Wsign-conversion",
            "-Wundef", "-Wcast-qual", "-Wredundant-decls"]
C_WARNINGS = ["-Wstrict-prototypes", "-Wmissing-prototypes", "-Wold-style-definition"]

ALLOWED = re.compile(r"^(flt|Flt|FLT_|kern|KERN_|DESC_|morvik|MORVIK_|wpg|WPG_)|"
                     r"^(ImageDescriptor|DllMain)$")
# Names the lister must see, or it lists nothing of ours.
EXPECTED_NAMES = {"ImageDescriptor", "FltBitmapInfoHeader", "FltRgbQuad", "FltLoadParams",
                  "fltLoad", "kernOpen", "FLT_OK", "DESC_CONVERT", "KERN_ORD_OPEN"}
EXPECTED_MACROS = {"FLT_CALL", "FLT_EXPORT", "FLT_STATIC_ASSERT"}


def run(cmd, stdin=None):
    return subprocess.run(cmd, input=stdin, capture_output=True, text=True, timeout=120)


def works(cmd):
    """True when the compiler can build an empty file for its target."""
    try:
        return run(cmd + ["-fsyntax-only", "-x", "c", "-"], "#include <stdint.h>\n").returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def targets():
    """(name, C compiler command, C++ compiler command, is Windows)."""
    found = []
    for name, cc, cxx, windows in (
            ("gcc x86-64", ["gcc", "-m64"], ["g++", "-m64"], False),
            ("gcc i686", ["gcc", "-m32"], ["g++", "-m32"], False),
            ("clang x86-64", ["clang", "-m64"], ["clang++", "-m64"], False),
            ("clang i686", ["clang", "-m32"], ["clang++", "-m32"], False),
            ("mingw gcc", ["i686-w64-mingw32-gcc"], ["i686-w64-mingw32-g++"], True),
            ("mingw clang", ["clang", "--target=i686-w64-mingw32"],
             ["clang++", "--target=i686-w64-mingw32"], True)):
        if shutil.which(cc[0]) and shutil.which(cxx[0]) and works(cc):
            found.append((name, cc, cxx, windows))
    return found


def compile_jobs(include_dir):
    jobs = []
    for name, cc, cxx, windows in targets():
        hosts = ["host_api.c"] + ([] if windows else ["host_own_names.c"])
        for host in hosts:
            source = os.path.join(HERE, host)
            for std in C_STANDARDS:
                jobs.append((f"{name} -std={std} {host}",
                             cc + ["-std=" + std] + WARNINGS + C_WARNINGS +
                             ["-I", include_dir, "-fsyntax-only", "-x", "c", source]))
            for std in CXX_STANDARDS:
                jobs.append((f"{name} -std={std} {host} as C++",
                             cxx + ["-std=" + std] + WARNINGS +
                             ["-I", include_dir, "-fsyntax-only", "-x", "c++", source]))
    return jobs


def top_level_names(node):
    """File-scope names declared under an AST node, enumerators included."""
    names = set()
    for child in node.get("inner", []):
        kind = child.get("kind", "")
        if kind == "LinkageSpecDecl":
            names |= top_level_names(child)
            continue
        if child.get("isImplicit"):
            continue
        if child.get("name"):
            names.add(child["name"])
        if kind in ("EnumDecl", "RecordDecl", "CXXRecordDecl"):
            for member in child.get("inner", []):
                if member.get("kind") == "EnumConstantDecl":
                    names.add(member["name"])
                elif member.get("kind") in ("RecordDecl", "EnumDecl") and member.get("name"):
                    names.add(member["name"])  # in C a nested tag is a file-scope tag
    return names


def names_of(cmd, source):
    """(macros, declared names) of a translation unit."""
    pp = run(cmd + ["-E", "-dM", "-"], source)
    if pp.returncode != 0:
        raise RuntimeError(" ".join(cmd) + ":\n" + pp.stderr)
    macros = {line.split()[1].split("(")[0] for line in pp.stdout.splitlines()
              if line.startswith("#define ")}
    ast = run(cmd + ["-fsyntax-only", "-Xclang", "-ast-dump=json", "-"], source)
    if ast.returncode != 0:
        raise RuntimeError(" ".join(cmd) + ":\n" + ast.stderr)
    return macros, top_level_names(json.loads(ast.stdout))


def check_names(include_dir):
    problems = []
    if not shutil.which("clang"):
        return ["clang is needed to list the names the headers declare"]
    base = "#include <stdint.h>\n#include <stddef.h>\n"
    ours = base + "".join(f"#include <wpgflt/{h}>\n" for h in HEADERS)
    for lang, stds in (("c", ("c89", "c11")), ("c++", ("c++98", "c++2b"))):
        for std in stds:
            for arch in ("-m64", "-m32"):
                cmd = ["clang", arch, "-x", lang, "-std=" + std, "-I", include_dir]
                where = f"{lang} -std={std} {arch}"
                try:
                    base_macros, base_names = names_of(cmd, base)
                    macros, names = names_of(cmd, ours)
                except RuntimeError as e:
                    problems.append(str(e))
                    continue
                new_macros = macros - base_macros
                new_names = names - base_names
                for label, got, expected in (("macro", new_macros, EXPECTED_MACROS),
                                             ("name", new_names, EXPECTED_NAMES)):
                    missing = expected - got
                    if missing:
                        problems.append(f"{where}: the {label} list lacks {sorted(missing)}")
                    bad = sorted(n for n in got if not ALLOWED.match(n))
                    if bad:
                        problems.append(f"{where}: {label}s outside the filter's prefixes: {bad}")
    return problems


def main():
    source_dir = sys.argv[1]
    work = tempfile.mkdtemp(prefix="wpgflt-headers-")
    try:
        # The installed layout: include/wpgflt/*.h.
        os.makedirs(os.path.join(work, "wpgflt"))
        for h in HEADERS:
            shutil.copy(os.path.join(source_dir, h), os.path.join(work, "wpgflt", h))
        jobs = compile_jobs(work)
        if not any(label.startswith("mingw") for label, _ in jobs):
            print("note: no mingw-w64 compiler; Windows targets not compiled")
        problems = []
        with concurrent.futures.ThreadPoolExecutor(max_workers=min(6, os.cpu_count() or 1)) as pool:
            results = list(pool.map(lambda job: (job[0], run(job[1])), jobs))
            names = pool.submit(check_names, work)
            for label, r in results:
                if r.returncode != 0 or r.stderr.strip():
                    problems.append(f"{label}:\n{r.stderr.strip()}")
            problems += names.result()
        print(f"{len(jobs)} compiles: {sorted({label.split(' -std')[0] for label, _ in jobs})}")
        for p in problems:
            print("FAIL", p)
        return 1 if problems else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
