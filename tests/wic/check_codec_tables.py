"""The codec DLL's export and import tables, read with objdump: the four
entry points of a COM in-process server by name, and imports from system DLLs
only (no C++, gcc or thread runtime DLL).  check_codec_tables.py OBJDUMP DLL"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "windows"))
import check_pe_tables  # noqa: E402

EXPORTS = {"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer", "DllUnregisterServer"}
SYSTEM = {"advapi32.dll", "kernel32.dll", "msvcrt.dll", "ole32.dll", "oleaut32.dll",
          "shell32.dll", "windowscodecs.dll"}


def main():
    tool, dll = sys.argv[1:3]
    text = subprocess.run([tool, "-p", dll], check=True, capture_output=True, text=True).stdout
    problems = []
    names = set(check_pe_tables.exports(text).values())
    if names != EXPORTS:
        problems.append(f"exports {sorted(n for n in names if n)}, expected {sorted(EXPORTS)}")
    for imported in check_pe_tables.imports(text):
        if imported.lower() not in SYSTEM:
            problems.append(f"imports from {imported}, which is not a system DLL")
    for p in problems:
        print("FAIL:", p)
    if not problems:
        print(dll, "exports", sorted(EXPORTS))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
