"""Threads: reads and writes from 8 threads give what serial calls give, and the
GIL is released while the filter works."""

from __future__ import annotations

import io
import os
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy
import pytest
from PIL import Image

import wpgflt
import wpgflt.pillow
from conftest import SAMPLES

THREADS = 8
ROUNDS = 6


def _run_together(work, count=THREADS):
    barrier = threading.Barrier(count)

    def start(i):
        barrier.wait()
        return work(i)

    with ThreadPoolExecutor(count) as pool:
        return list(pool.map(start, range(count)))


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """The samples and two larger files, so that decodes overlap for a while."""
    folder = tmp_path_factory.mktemp("threads")
    rng = numpy.random.default_rng(8)
    y, x = numpy.mgrid[0:900, 0:1100]
    smooth = ((x // 7 + y // 5) % 256).astype(numpy.uint8)
    noisy = smooth ^ (rng.integers(0, 4, smooth.shape, dtype=numpy.uint8))
    made = []
    for name, pixels in (("smooth", smooth), ("noisy", noisy)):
        path = folder / f"{name}.wpg"
        wpgflt.write(path, pixels, 8, [(i, 255 - i, i // 2) for i in range(256)])
        made.append(path)
    return list(SAMPLES) + made


def test_reads_from_8_threads_equal_serial_reads(files):
    serial = {p: numpy.asarray(wpgflt.read(p)).copy() for p in files}
    blobs = {p: p.read_bytes() for p in files}

    def work(i):
        out = []
        for r in range(ROUNDS):
            for p in files:
                src = p if (i + r) % 2 else blobs[p]
                out.append((p, numpy.asarray(wpgflt.read(src))))
        return out

    for results in _run_together(work):
        assert len(results) == ROUNDS * len(files)
        for p, array in results:
            assert numpy.array_equal(array, serial[p]), p.name


def test_pillow_loads_from_8_threads_equal_serial_loads(files):
    serial = {p: Image.open(p).convert("RGB").tobytes() for p in files}

    def work(i):
        return [(p, Image.open(p).convert("RGB").tobytes()) for p in files for _ in range(2)]

    for results in _run_together(work):
        for p, rgb in results:
            assert rgb == serial[p], p.name


def test_writes_from_8_threads_equal_serial_writes(files):
    images = [wpgflt.read(p) for p in files]

    def encode(image):
        out = io.BytesIO()
        wpgflt.write(out, image, image.depth)
        return out.getvalue()

    serial = [encode(image) for image in images]

    def work(i):
        return [encode(image) for _ in range(ROUNDS) for image in images]

    for results in _run_together(work):
        assert results == serial * ROUNDS


# The reader thread blocks inside the filter's open of a named pipe until a
# writer comes; the main thread can only come and write if the reader let go of
# the GIL.  Run in a child process with a time limit, so that a held GIL shows
# as a failure instead of a hung test run.
_GIL_PROBE = r"""
import errno, os, sys, threading, time
import wpgflt
fifo, sample = sys.argv[1:]
data = open(sample, "rb").read()
outcome = []
def reader():
    try:
        wpgflt.read(fifo)
        outcome.append("read")
    except wpgflt.Error as exc:
        outcome.append(type(exc).__name__)
thread = threading.Thread(target=reader)
thread.start()
fd = None
while thread.is_alive():
    try:
        fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        break
    except OSError as exc:
        if exc.errno != errno.ENXIO:
            raise
        time.sleep(0.01)
if fd is None:
    print("the reader never opened the pipe", outcome)
    sys.exit(3)
os.set_blocking(fd, True)
try:
    os.write(fd, data)
except BrokenPipeError:
    pass
os.close(fd)
thread.join()
print("finished", outcome[0])
"""


def test_the_gil_is_released_while_the_filter_reads(tmp_path):
    fifo = tmp_path / "pipe.wpg"
    os.mkfifo(fifo)
    small = min(SAMPLES, key=lambda p: p.stat().st_size)
    result = subprocess.run([sys.executable, "-c", _GIL_PROBE, str(fifo), str(small)],
                            capture_output=True, text=True, timeout=60, check=False)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.startswith("finished")
