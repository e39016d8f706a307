"""What the benchmark scripts share: timing one whole process, and reading the
header of a binary netpbm file."""
import os
import subprocess
import tempfile
import time


class Failure(RuntimeError):
    """A command that failed, or an output that is not what was expected."""


def run_timed(command, cwd=None):
    """Runs one whole process; its wall seconds and its user + system seconds."""
    with tempfile.TemporaryFile() as err:
        start = time.perf_counter()
        child = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=err)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - start
        code = os.waitstatus_to_exitcode(status)
        if code != 0:
            err.seek(0)
            text = err.read().decode(errors="replace").strip()
            raise Failure(f"{' '.join(command)} exited {code}: {text[:400]}")
    return wall, usage.ru_utime + usage.ru_stime


def netpbm_header(data, wanted):
    """The first `wanted` numbers after a netpbm file's magic, skipping white
    space and comments, and the offset of the pixel data after them."""
    fields = []
    at = 2
    while len(fields) < wanted:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at) + 1
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(int(data[at:end]))
        at = end
    return fields, at + 1
