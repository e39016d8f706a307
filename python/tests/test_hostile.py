"""Hostile and broken input: every such file raises FormatError through
wpgflt, and through Pillow UnidentifiedImageError at open or OSError from
load(); memory stays bounded by what the bytes hold, and misbehaving file
objects are handled."""

from __future__ import annotations

import io
import random
import struct
import subprocess
import sys
import tracemalloc

import numpy
import pytest
from PIL import Image

import wpgflt
import wpgflt.pillow
from conftest import HEADER, SAMPLES, bitmap, colour_map, record, wpg_file

GRAY = [(i, i, i) for i in range(256)]

HOSTILE = {
    "empty": b"",
    "one byte": b"\xff",
    "not wpg": b"\x89PNG\r\n\x1a\n" + bytes(40),
    "header cut short": HEADER[:11],
    "header only": HEADER,
    "major version 2": HEADER[:10] + b"\x02" + HEADER[11:] + bitmap(1, 1, 8, b"\x01\x00"),
    "end before any bitmap": wpg_file(colour_map(GRAY[:2])),
    "record length past the end": HEADER + b"\x0f\xff\xff\x7f" + bytes(10),
    "long length past the end": HEADER + b"\x07\xff\xff\xff\xff\xff",
    "bitmap of depth 3": wpg_file(bitmap(4, 1, 3, b"\x02\x00\x00")),
    "bitmap of depth 0": wpg_file(bitmap(4, 1, 0, b"\x02\x00\x00")),
    "bitmap of depth 24": wpg_file(bitmap(4, 1, 24, b"\x0c" + bytes(12))),
    "bitmap head cut short": HEADER + b"\x0b\x0a\x04\x00",
    "no pixel data": wpg_file(colour_map(GRAY), bitmap(10, 10, 8, b""), end=False),
    "rows missing": wpg_file(colour_map(GRAY), bitmap(10, 10, 8, b"\x8a\x01" * 3), end=False),
    "literal past the row": wpg_file(colour_map(GRAY),
                                     bitmap(4, 2, 8, b"\x7f" + bytes(127)), end=False),
    "huge claim, few bytes": wpg_file(colour_map(GRAY),
                                      bitmap(65535, 65535, 8, b"\xfe\x01" * 4), end=False),
    "huge claim, four whole rows": wpg_file(colour_map(GRAY), bitmap(
        65535, 65535, 8, (b"\xfe\x01" * 520 + b"\x8f\x01") * 4), end=False),
    "huge 1-bit claim, few bytes": wpg_file(bitmap(65535, 65535, 1, b"\x80\xff"), end=False),
    "colour map past the end": HEADER + record(0x0E, struct.pack("<HH", 0, 200) + bytes(30)),
}


@pytest.mark.parametrize("name", HOSTILE)
def test_hostile_files_raise_format_error(name):
    data = HOSTILE[name]
    with pytest.raises(wpgflt.FormatError) as caught:
        wpgflt.read(data, max_pixels=0)
    assert caught.value.code == -1004 and caught.value.sentence


def _bitmap_head(data):
    """The first bitmap's (width, height) when its head is readable at a depth
    the filter decodes, else None."""
    try:
        info = wpgflt.info(data)
    except wpgflt.FormatError:
        return None
    return (info.width, info.height) if info.depth in (1, 4, 8) else None


@pytest.mark.parametrize("name", HOSTILE)
def test_hostile_files_raise_through_pillow(name):
    """As Pillow's own formats: no readable bitmap head is no image of this
    format (UnidentifiedImageError at open); damage after it is an OSError
    from load() with the host layer's sentence."""
    data = HOSTILE[name]
    head = _bitmap_head(data)
    if head is None:
        with pytest.raises(Image.UnidentifiedImageError):
            Image.open(io.BytesIO(data))
        return
    if head[0] * head[1] > Image.MAX_IMAGE_PIXELS * 2:
        # Pillow's own limit on the claimed size, before any pixel is decoded.
        with pytest.raises(Image.DecompressionBombError):
            Image.open(io.BytesIO(data))
        return
    with Image.open(io.BytesIO(data)) as im:
        assert im.size == head
        with pytest.raises(OSError) as caught:
            im.load()
    with pytest.raises(wpgflt.FormatError) as direct:
        wpgflt.read(data)
    assert direct.value.sentence in str(caught.value)


def test_info_reports_depths_that_read_refuses():
    data = HOSTILE["bitmap of depth 24"]
    assert wpgflt.info(data).depth == 24
    with pytest.raises(wpgflt.FormatError):
        wpgflt.read(data)


# A whole, valid file of about 2 KB that expands to 65535 x 65535 pixels:
# one row of runs, repeated.
_WIDE_ROW = b"\xfe\x07" * (65535 // 126) + bytes([0x80 | 65535 % 126, 7])
ROW_REPEATS = wpg_file(colour_map(GRAY), bitmap(65535, 65535, 8,
                                                _WIDE_ROW + b"\x00\xfe" * 258))


@pytest.mark.parametrize("data", [HOSTILE["huge claim, few bytes"],
                                  HOSTILE["huge claim, four whole rows"],
                                  HOSTILE["huge 1-bit claim, few bytes"], ROW_REPEATS],
                         ids=["claim, few bytes", "claim, four rows", "1-bit claim", "row repeats"])
def test_large_claims_are_refused_by_default_with_the_limits_sentence(data):
    with pytest.raises(wpgflt.LimitError) as caught:
        wpgflt.read(data)
    assert caught.value.sentence == ("the image is 65535 x 65535 pixels, more than the limit "
                                     "of 268,435,456")
    assert "max_pixels" in str(caught.value)
    # Pillow's own limit stops it as it stops any format.
    with pytest.raises(Image.DecompressionBombError):
        Image.open(io.BytesIO(data))


@pytest.mark.parametrize("name", ["huge claim, few bytes", "huge claim, four whole rows",
                                  "huge 1-bit claim, few bytes"])
def test_memory_stays_bounded_by_what_the_bytes_hold(name):
    tracemalloc.start()
    try:
        with pytest.raises(wpgflt.FormatError):
            wpgflt.read(HOSTILE[name], max_pixels=0)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # The file claims 4 GiB of pixels; its data holds four rows at most.
    assert peak < 8 << 20


def test_a_large_image_the_bytes_justify_is_decoded():
    # 4000 rows of one repeated row: a row of runs, then row-repeat packets.
    width, height = 3000, 4000
    row = b"\xfe\x07" * (width // 126) + bytes([0x80 | width % 126, 7])
    repeats = b"\x00\xff" * ((height - 1) // 256) + b"\x00" + bytes([(height - 1) % 256 - 1])
    data = wpg_file(colour_map(GRAY), bitmap(width, height, 8, row + repeats), end=True)
    image = wpgflt.read(data)
    array = numpy.asarray(image)
    assert array.shape == (height, width) and int(array.min()) == int(array.max()) == 7


def _mutations(seed, count):
    rng = random.Random(seed)
    for _ in range(count):
        data = bytearray(rng.choice(SAMPLES).read_bytes())
        for _ in range(rng.randint(1, 8)):
            kind = rng.random()
            pos = rng.randrange(len(data))
            if kind < 0.6:
                data[pos] = rng.randrange(256)
            elif kind < 0.8:
                del data[pos:pos + rng.randint(1, 64)]
            else:
                data[pos:pos] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
            if not data:
                break
        yield bytes(data)


def test_mutated_files_decode_or_raise_format_error():
    # In a child process, so that a crash shows as a failure and not as a lost run.
    code = (
        "import sys, wpgflt\n"
        "data = sys.stdin.buffer.read()\n"
        "blobs = data.split(b'--cut--')\n"
        "ok = bad = 0\n"
        "for blob in blobs:\n"
        "    try:\n"
        "        img = wpgflt.read(blob); memoryview(img).tobytes(); wpgflt.info(blob); ok += 1\n"
        "    except wpgflt.FormatError:\n"
        "        bad += 1\n"
        "print(ok, bad)\n"
    )
    blobs = list(_mutations(1515, 2000))
    result = subprocess.run([sys.executable, "-c", code], input=b"--cut--".join(blobs),
                            capture_output=True, timeout=300, check=False)
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    ok, bad = map(int, result.stdout.split())
    assert ok + bad == len(b"--cut--".join(blobs).split(b"--cut--"))
    assert bad > 0


class RaisingReader(io.RawIOBase):
    """A seekable file object whose reads fail once they reach byte limit."""

    def __init__(self, data, limit):
        self._data = data
        self._limit = limit
        self._pos = 0

    def readable(self):
        return True

    def seekable(self):
        return True

    def seek(self, pos, whence=io.SEEK_SET):
        base = {io.SEEK_SET: 0, io.SEEK_CUR: self._pos, io.SEEK_END: len(self._data)}[whence]
        self._pos = base + pos
        return self._pos

    def tell(self):
        return self._pos

    def readinto(self, buffer):
        if self._pos >= self._limit:
            raise OSError(5, "device gone")
        n = max(0, min(len(buffer), self._limit - self._pos, len(self._data) - self._pos))
        buffer[:n] = self._data[self._pos:self._pos + n]
        self._pos += n
        return n


def test_a_file_object_that_raises_passes_its_error_on():
    data = SAMPLES[0].read_bytes()
    with pytest.raises(OSError) as caught:
        wpgflt.read(RaisingReader(data, 100))
    assert caught.value.errno == 5
    with pytest.raises(OSError) as caught:
        Image.open(RaisingReader(data, 100)).load()
    assert caught.value.errno == 5


def test_a_file_object_that_ends_early_is_a_truncated_file():
    data = SAMPLES[0].read_bytes()
    with pytest.raises(wpgflt.FormatError):
        wpgflt.read(io.BytesIO(data[:len(data) // 2]))


class NonBlockingReader(io.RawIOBase):
    def readable(self):
        return True

    def readinto(self, buffer):
        return None


def test_a_file_object_with_no_data_ready_is_refused():
    with pytest.raises(BlockingIOError):
        wpgflt.read(NonBlockingReader())
