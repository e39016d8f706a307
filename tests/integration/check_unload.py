#!/usr/bin/env python3
"""A host that loads the filter through the host layer and closes it again
leaves neither the filter nor the kernel mapped: a library that exported a
unique symbol (a C++ template instance) would stay loaded for good.  Also
checks wpgHostVersion against the header's version.

usage: check_unload.py LIBWPGHOST MAJOR.MINOR.PATCH
"""
import ctypes
import sys


def mapped(names):
    with open("/proc/self/maps") as f:
        text = f.read()
    return sorted(n for n in names if n in text)


def main():
    layer = ctypes.CDLL(sys.argv[1])
    major, minor, patch = (int(p) for p in sys.argv[2].split("."))
    problems = []

    layer.wpgHostVersion.restype = ctypes.c_uint32
    version = layer.wpgHostVersion()
    if version != (major << 16) | (minor << 8) | patch:
        problems.append(f"wpgHostVersion() is {version:#x}, the release is {sys.argv[2]}")

    ours = ["libwpgflt.so", "libmorvik.so"]
    if mapped(ours):
        problems.append(f"{mapped(ours)} mapped before the filter was opened")
    filter_ = ctypes.c_void_p()
    error = ctypes.create_string_buffer(4096)  # more than a WpgHostError
    status = layer.wpgHostOpenFilter(None, None, 0, ctypes.byref(filter_), error)
    if status != 1:
        text = error.raw[16:].split(b"\0")[0].decode(errors="replace")
        problems.append(f"wpgHostOpenFilter gave {status}: {text}")
    elif mapped(ours) != sorted(ours):
        problems.append(f"only {mapped(ours)} mapped with the filter open")
    else:
        layer.wpgHostCloseFilter(filter_)
        if mapped(ours):
            problems.append(f"{mapped(ours)} still mapped after wpgHostCloseFilter")

    for p in problems:
        print("FAIL:", p)
    if not problems:
        print("the filter and the kernel unload with wpgHostCloseFilter")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
