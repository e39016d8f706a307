#!/usr/bin/env python3
"""Checks the dynamic boundary of libwpgflt.so and libmorvik.so with readelf:
the filter exports its entry points only, the kernel its operations, its
diagnostics and its stream registry only.

usage: check_elf_boundary.py READELF LIBWPGFLT LIBMORVIK [LIBWPGHOST]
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


def dynamic_symbols(tool, lib):
    """Returns {name: (defined, versioned)} for every global dynamic symbol."""
    symbols = {}
    for line in readelf(tool, "--dyn-syms", lib).splitlines():
        fields = line.split()
        if len(fields) < 8 or not fields[0].rstrip(":").isdigit():
            continue
        bind, ndx, name = fields[4], fields[6], fields[7]
        if bind not in ("GLOBAL", "WEAK") or not name:
            continue
        versioned = "@" in name
        symbols[name.split("@", 1)[0]] = (ndx != "UND", versioned)
    return symbols


def main():
    tool, wpgflt, morvik = sys.argv[1:4]
    wpghost = sys.argv[4] if len(sys.argv) > 4 else None
    problems = []

    deps = needed(tool, wpgflt)
    if "libmorvik.so" not in deps:
        problems.append(f"libwpgflt.so does not name libmorvik.so as NEEDED: {deps}")

    symbols = dynamic_symbols(tool, wpgflt)
    exported = {n for n, (defined, _) in symbols.items() if defined} - TOOLCHAIN
    if exported != ENTRY_POINTS:
        problems.append(f"libwpgflt.so exports {sorted(exported)}, "
                        f"expected exactly {sorted(ENTRY_POINTS)}")
    imported = {n: versioned for n, (defined, versioned) in symbols.items() if not defined}
    for name, versioned in sorted(imported.items()):
        if name in KERNEL_OPERATIONS:
            if versioned:
                problems.append(f"kernel operation {name} is bound to a symbol version")
        elif name not in LIBC_ALLOWED:
            problems.append(f"libwpgflt.so imports {name}, which is neither a kernel "
                            "operation nor a plain block move")
    if not {"kernSeek", "kernRead"} <= imported.keys():
        problems.append(f"libwpgflt.so does not import kernSeek and kernRead: {sorted(imported)}")

    kernel = {n for n, (defined, _) in dynamic_symbols(tool, morvik).items() if defined}
    kernel -= TOOLCHAIN
    missing = (KERNEL_OPERATIONS | KERNEL_EXTRAS) - kernel
    if missing:
        problems.append(f"libmorvik.so lacks {sorted(missing)}")
    # Weak instances of the C++ library's templates carry default visibility;
    # they are not the kernel's interface.
    extra = {n for n in kernel - KERNEL_OPERATIONS - KERNEL_EXTRAS if not n.startswith("_Z")}
    if extra:
        problems.append(f"libmorvik.so also exports {sorted(extra)}")

    if wpghost:
        layer = {n for n, (defined, _) in dynamic_symbols(tool, wpghost).items() if defined}
        layer -= TOOLCHAIN
        foreign = sorted(n for n in layer if not n.startswith("wpgHost"))
        if foreign:
            problems.append(f"libwpghost.so exports {foreign} besides its wpgHost functions")
        if "wpgHostOpenFilter" not in layer:
            problems.append("libwpghost.so does not export wpgHostOpenFilter")

    for p in problems:
        print("FAIL:", p)
    if not problems:
        print(f"libwpgflt.so: NEEDED {deps}; exports {sorted(exported)}; "
              f"imports {sorted(imported)}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
