"""The Debian packages in a fresh Debian root, as a user installs them.

mmdebstrap makes a minimal root of the machine's own release from its own apt
sources, with the programs a user would use the pieces with (a C compiler and
pkg-config, gdk-pixbuf-thumbnailer, gio, Pillow).  Inside it
fresh_root_checks.sh installs the packages with apt-get (their Depends only),
uses each piece and purges them all; afterwards no file of any package, no
loader-cache entry and no MIME type of ours is left in the root.  Everything
is written inside WPGFLT_SCRATCH (the root and mmdebstrap's temporary files),
which is removed at the end.  Needs root: exits 77 (skipped) otherwise.

Environment: WPGFLT_PACKAGE_DIR (the .deb files), WPGFLT_SOURCE_DIR,
WPGFLT_SCRATCH, WPGFLT_QT_CLIENTS (the Qt read clients, colon-separated).
"""

import glob
import os
import shutil
import subprocess
import sys
import time

SOURCE_DIR = os.environ["WPGFLT_SOURCE_DIR"]
PACKAGE_DIR = os.environ["WPGFLT_PACKAGE_DIR"]
SCRATCH = os.environ["WPGFLT_SCRATCH"]
HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = ["gcc", "libc6-dev", "pkg-config", "libgdk-pixbuf2.0-bin", "libglib2.0-bin", "python3-pil"]
SOURCES = "/etc/apt/sources.list.d/debian.sources"


def run(cmd, **kwargs):
    return subprocess.run(cmd, capture_output=True, text=True, check=True, **kwargs).stdout


def release():
    with open("/etc/os-release") as f:
        fields = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    return fields["VERSION_CODENAME"].strip('"')


def main():
    if os.geteuid() != 0:
        print("skipped: mmdebstrap makes the root as root only")
        return 77
    if not shutil.which("mmdebstrap"):
        print("FAIL: mmdebstrap is missing (scripts/setup.sh installs it)")
        return 1
    debs = sorted(glob.glob(os.path.join(PACKAGE_DIR, "*.deb")))
    if not debs:
        print("FAIL: no packages in " + PACKAGE_DIR)
        return 1
    names = [run(["dpkg-deb", "-f", d, "Package"]).strip() for d in debs]
    ours = set()
    for deb in debs:
        for line in run(["dpkg-deb", "-c", deb]).splitlines():
            path = line.split()[5]
            if not line.startswith("d"):
                ours.add(path[1:] if path.startswith("./") else path)

    shutil.rmtree(SCRATCH, ignore_errors=True)
    inbox = os.path.join(SCRATCH, "in", "wpgflt")
    tmp = os.path.join(SCRATCH, "tmp")
    root = os.path.join(SCRATCH, "root")
    os.makedirs(inbox)
    os.makedirs(tmp)
    for path in debs + [os.path.join(HERE, "fresh_root_checks.sh"),
                        os.path.join(SOURCE_DIR, "samples", "rings-1bit.wpg"),
                        os.path.join(SOURCE_DIR, "tests", "tool", "consumer", "consumer.c"),
                        os.path.join(SOURCE_DIR, "tests", "tool", "consumer", "hostkit_consumer.c")] + \
            [c for c in os.environ.get("WPGFLT_QT_CLIENTS", "").split(":") if c]:
        shutil.copy(path, inbox)
    mirror = SOURCES if os.path.isfile(SOURCES) else "/etc/apt/sources.list"
    cmd = ["mmdebstrap", "--variant=apt", "--mode=root", "--format=directory",
           "--include=" + ",".join(TOOLS),
           '--aptopt=Acquire::Check-Valid-Until "false"',
           "--customize-hook=copy-in %s /tmp" % inbox,
           '--customize-hook=chroot "$1" sh /tmp/wpgflt/fresh_root_checks.sh ' + " ".join(names),
           release(), root, mirror]
    start = time.monotonic()
    try:
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=840,
                           env=dict(os.environ, TMPDIR=tmp))
        print("mmdebstrap and the checks took %.1f s" % (time.monotonic() - start))
        print(r.stdout[-6000:] + r.stderr[-6000:])
        problems = []
        if r.returncode != 0 or "== all checks passed" not in r.stdout + r.stderr:
            problems.append("mmdebstrap or a check inside the root failed (status %d)" % r.returncode)
        else:
            left = sorted(p for p in ours if os.path.lexists(root + p))
            if left:
                problems.append("left after the purge: %s" % left)
            for cache in glob.glob(root + "/usr/lib/*/gdk-pixbuf-2.0/2.10.0/loaders.cache"):
                with open(cache) as f:
                    if "pixbufloader-wpg" in f.read():
                        problems.append(cache[len(root):] + " still names the loader")
            # The system's own database knows the type too, so only our entry
            # (its comment) must be gone.
            mime = root + "/usr/share/mime/application/x-wpg.xml"
            if os.path.isfile(mime):
                with open(mime, encoding="utf-8") as f:
                    if "WPG raster image" in f.read():
                        problems.append("the MIME database still has our application/x-wpg")
            with open(root + "/var/lib/dpkg/status") as f:
                entries = f.read().split("\n\n")
            for entry in entries:
                fields = dict(l.split(": ", 1) for l in entry.splitlines() if ": " in l)
                if fields.get("Package") in names and "not-installed" not in fields.get("Status", ""):
                    problems.append("dpkg still has %s: %s" % (fields["Package"], fields["Status"]))
    finally:
        shutil.rmtree(SCRATCH, ignore_errors=True)
    for p in problems:
        print("FAIL:", p)
    if not problems:
        print("installed, used and purged without a trace: " + ", ".join(names))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
