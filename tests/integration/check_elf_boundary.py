#!/usr/bin/env python3
"""Checks the dynamic boundary of libwpgflt.so and libmorvik.so with readelf:
the filter exports its entry points only, the kernel its operations, its
diagnostics and its stream registry only, each library in one version node of
its own (WPGFLT_1, MORVIK_1, WPGHOST_1) under its SONAME, and the filter's
references to the kernel carry no version, so that any kernel of that name
serves them.  No library exports a C++ runtime symbol or a unique one (which
would keep it loaded after its last dlclose).

usage: check_elf_boundary.py READELF MAJOR LIBWPGFLT LIBMORVIK [LIBWPGHOST]
"""
import subprocess
import sys

ENTRY_POINTS = {"DllMain", "fltInfo", "fltLoad", "fltSave"}
KERNEL_OPERATIONS = {
    "kernOpen", "kernRead", "kernSeek", "kernWrite", "kernClose", "kernAlloc", "kernFree",
    "kernInitDescriptor", "kernPaletteChanged", "kernConvBegin", "kernConvPalette",
    "kernConvTarget", "kernConvCommit",
}
# What the stand-in kernel has besides the operations: test diagnostics and
# the registry of streams that hosts serve to kernOpen by name.
KERNEL_EXTRAS = {
    "morvikOpenFileCount", "morvikLiveBlockCount", "morvikRegisterStream",
    "morvikUnregisterStream", "morvikRegisteredStreamCount",
}
# Symbols the linker or the C runtime put into every shared object.
TOOLCHAIN = {"_init", "_fini", "_edata", "_end", "__bss_start"}
# What the filter may take from the C library: the compiler's block moves and
# the runtime's own hooks.  Memory, files and output come from the kernel only.
LIBC_ALLOWED = {
    "memcpy", "memmove", "memset", "memcmp", "__cxa_finalize", "__gmon_start__",
    "_ITM_registerTMCloneTable", "_ITM_deregisterTMCloneTable", "__stack_chk_fail",
    "__stack_chk_fail_local",
}


def readelf(tool, *args):
    return subprocess.run([tool, "-W", *args], check=True, capture_output=True,
                          text=True).stdout


def needed(tool, lib):
    out = []
    for line in readelf(tool, "-d", lib).splitlines():
        if "(NEEDED)" in line:
            out.append(line.split("[", 1)[1].rstrip("]"))
    return out


def soname(tool, lib):
    for line in readelf(tool, "-d", lib).splitlines():
        if "(SONAME)" in line:
            return line.split("[", 1)[1].rstrip("]")
    return None


def dynamic_symbols(tool, lib):
    """Returns {name: (defined, version)} for every global dynamic symbol but
    the version nodes' own; version is None for an unversioned one.  Unique
    symbols are returned under the key ("UNIQUE", name)."""
    symbols = {}
    for line in readelf(tool, "--dyn-syms", lib).splitlines():
        fields = line.split()
        if len(fields) < 8 or not fields[0].rstrip(":").isdigit():
            continue
        bind, ndx, name = fields[4], fields[6], fields[7]
        if bind == "UNIQUE":
            symbols[("UNIQUE", name)] = (True, None)
            continue
        if bind not in ("GLOBAL", "WEAK") or not name:
            continue
        base, _, version = name.partition("@")
        version = version.lstrip("@") or None
        if ndx == "ABS" and (base == version or version is None):
            continue  # a version node's own symbol
        symbols[base] = (ndx != "UND", version)
    return symbols


def check_library(tool, lib, label, expected_soname, node, problems):
    """The SONAME, and every defined symbol in the one node; returns the
    defined names."""
    name = soname(tool, lib)
    if name != expected_soname:
        problems.append(f"{label}: SONAME {name}, expected {expected_soname}")
    defined = {}
    for n, (is_defined, version) in dynamic_symbols(tool, lib).items():
        if isinstance(n, tuple):
            problems.append(f"{label} exports the unique symbol {n[1]}")
        elif is_defined and n not in TOOLCHAIN:
            defined[n] = version
    wrong = sorted(n for n, v in defined.items() if v != node)
    if wrong:
        problems.append(f"{label}: {wrong} are not in the version node {node}")
    cxx = sorted(n for n in defined if n.startswith("_Z"))
    if cxx:
        problems.append(f"{label} exports C++ symbols {cxx}")
    return set(defined)


def main():
    tool, major, wpgflt, morvik = sys.argv[1:5]
    wpghost = sys.argv[5] if len(sys.argv) > 5 else None
    problems = []

    deps = needed(tool, wpgflt)
    if f"libmorvik.so.{major}" not in deps:
        problems.append(f"libwpgflt.so does not name libmorvik.so.{major} as NEEDED: {deps}")

    exported = check_library(tool, wpgflt, "libwpgflt.so", f"libwpgflt.so.{major}", "WPGFLT_1",
                             problems)
    if exported != ENTRY_POINTS:
        problems.append(f"libwpgflt.so exports {sorted(exported)}, "
                        f"expected exactly {sorted(ENTRY_POINTS)}")
    symbols = dynamic_symbols(tool, wpgflt)
    imported = {n: version for n, (defined, version) in symbols.items()
                if not defined and not isinstance(n, tuple)}
    for name, version in sorted(imported.items()):
        if name in KERNEL_OPERATIONS:
            if version:
                problems.append(f"kernel operation {name} is bound to the symbol version {version}")
        elif name not in LIBC_ALLOWED:
            problems.append(f"libwpgflt.so imports {name}, which is neither a kernel "
                            "operation nor a plain block move")
    if not {"kernSeek", "kernRead"} <= imported.keys():
        problems.append(f"libwpgflt.so does not import kernSeek and kernRead: {sorted(imported)}")

    kernel = check_library(tool, morvik, "libmorvik.so", f"libmorvik.so.{major}", "MORVIK_1",
                           problems)
    missing = (KERNEL_OPERATIONS | KERNEL_EXTRAS) - kernel
    if missing:
        problems.append(f"libmorvik.so lacks {sorted(missing)}")
    extra = kernel - KERNEL_OPERATIONS - KERNEL_EXTRAS
    if extra:
        problems.append(f"libmorvik.so also exports {sorted(extra)}")

    if wpghost:
        layer = check_library(tool, wpghost, "libwpghost.so", f"libwpghost.so.{major}",
                              "WPGHOST_1", problems)
        foreign = sorted(n for n in layer if not n.startswith("wpgHost"))
        if foreign:
            problems.append(f"libwpghost.so exports {foreign} besides its wpgHost functions")
        if not {"wpgHostOpenFilter", "wpgHostVersion"} <= layer:
            problems.append("libwpghost.so does not export wpgHostOpenFilter and wpgHostVersion")

    for p in problems:
        print("FAIL:", p)
    if not problems:
        print(f"libwpgflt.so: NEEDED {deps}; exports {sorted(exported)}; "
              f"imports {sorted(imported)}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
