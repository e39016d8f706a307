"""wpgflt.info, read and write: sources, destinations, round trips, errors,
against wpgtool's decode and encode."""

from __future__ import annotations

import errno
import io
import os
import pathlib
import stat
import subprocess
import sys
import textwrap

import numpy
import pytest

import wpgflt
from conftest import (SAMPLES, bitmap, colour_map, colours_of, run_wpgtool, wpg_file,
                      wpgtool_rgb, write_ppm)

# ---- reading ---------------------------------------------------------------


def test_read_matches_wpgtool_pixel_for_pixel(sample, tmp_path):
    image = wpgflt.read(sample)
    width, height, rgb = wpgtool_rgb(sample, tmp_path)
    assert (image.width, image.height) == (width, height)
    assert colours_of(memoryview(image).tobytes(), image.palette) == rgb


def test_info_matches_wpgtool(sample):
    got = wpgflt.info(sample)
    result = run_wpgtool("info", "--json", str(sample))
    assert result.returncode == 0, result.stderr
    import json
    expected = json.loads(result.stdout)
    assert (got.width, got.height, got.depth, got.image_size, got.compression) == (
        expected["width"], expected["height"], expected["bitsPerPixel"], expected["imageSize"],
        expected["compression"])
    assert got.compression == "Run Length"


class ShortReader(io.RawIOBase):
    """A file object that hands out at most a few bytes a read."""

    def __init__(self, data: bytes):
        self._data = data
        self._pos = 0
        self._step = 0

    def readable(self):
        return True

    def readinto(self, buffer):
        self._step = self._step % 7 + 1
        chunk = self._data[self._pos:self._pos + min(len(buffer), self._step)]
        buffer[:len(chunk)] = chunk
        self._pos += len(chunk)
        return len(chunk)


class PlainReader:
    """Not an io class: only read(size), which returns short chunks."""

    def __init__(self, data: bytes):
        self._data = data

    def read(self, size=-1):
        size = 3 if size < 0 else min(size, 3)
        chunk, self._data = self._data[:size], self._data[size:]
        return chunk


SOURCE_KINDS = {
    "str": lambda p: str(p),
    "pathlib": lambda p: pathlib.Path(p),
    "bytes path-like": lambda p: type("P", (), {"__fspath__": lambda s: os.fsencode(p)})(),
    "bytes": lambda p: p.read_bytes(),
    "bytearray": lambda p: bytearray(p.read_bytes()),
    "memoryview": lambda p: memoryview(p.read_bytes()),
    "numpy": lambda p: numpy.frombuffer(p.read_bytes(), dtype=numpy.uint8),
    "open file": lambda p: open(p, "rb"),
    "unbuffered file": lambda p: open(p, "rb", buffering=0),
    "BytesIO": lambda p: io.BytesIO(p.read_bytes()),
    "short reads": lambda p: ShortReader(p.read_bytes()),
    "plain object": lambda p: PlainReader(p.read_bytes()),
}


@pytest.mark.parametrize("kind", SOURCE_KINDS)
def test_every_kind_of_source_gives_the_same_image(kind, sample):
    expected = wpgflt.read(str(sample))
    src = SOURCE_KINDS[kind](sample)
    try:
        got = wpgflt.read(src)
        assert numpy.array_equal(numpy.asarray(got), numpy.asarray(expected))
        assert got.palette == expected.palette
        assert (got.width, got.height, got.depth) == (expected.width, expected.height,
                                                      expected.depth)
        src = SOURCE_KINDS[kind](sample)
        assert wpgflt.info(src) == wpgflt.info(str(sample))
    finally:
        if hasattr(src, "close"):
            src.close()


def test_a_file_object_is_read_from_its_position(sample):
    data = sample.read_bytes()
    f = io.BytesIO(b"junk before" + data)
    f.seek(len(b"junk before"))
    assert numpy.array_equal(numpy.asarray(wpgflt.read(f)), numpy.asarray(wpgflt.read(data)))


def test_image_exports_its_own_memory_to_numpy(sample):
    image = wpgflt.read(sample)
    array = numpy.asarray(image)
    assert array.shape == (image.height, image.width)
    assert array.dtype == numpy.uint8
    assert numpy.shares_memory(image, array)
    view = memoryview(image)
    assert view.shape == (image.height, image.width) and view.format == "B"
    assert view.c_contiguous and not view.readonly
    # Writes through the array are the image's pixels.
    array[0, 0] ^= 1
    assert memoryview(image)[0, 0] == array[0, 0]
    assert int(array.max()) < 2 ** image.depth
    copy = image.tobytes()
    assert copy == array.tobytes() and len(copy) == image.width * image.height


def test_palette_has_every_entry_of_the_depth(sample):
    image = wpgflt.read(sample)
    assert len(image.palette) == 2 ** image.depth
    assert all(len(c) == 3 and all(0 <= v <= 255 for v in c) for c in image.palette)
    assert image.palette_bytes == b"".join(bytes(c) for c in image.palette)
    if image.depth == 1:
        assert sorted(image.palette) == [(0, 0, 0), (255, 255, 255)]


def test_an_empty_image_has_an_empty_array():
    data = wpg_file(colour_map([(1, 2, 3)]), bitmap(5, 0, 8, b""))
    image = wpgflt.read(data)
    assert (image.width, image.height) == (5, 0)
    assert numpy.asarray(image).shape == (0, 5)


def test_image_cannot_be_made_directly():
    with pytest.raises(TypeError):
        wpgflt.Image()


# ---- writing ---------------------------------------------------------------

RNG = numpy.random.default_rng(15)


def _palette(n, seed=0):
    rng = numpy.random.default_rng(seed)
    colours = set()
    while len(colours) < n:
        colours.add(tuple(int(v) for v in rng.integers(0, 256, 3)))
    return sorted(colours)


BW = [(0, 0, 0), (255, 255, 255)]
WB = [(255, 255, 255), (0, 0, 0)]

# name: (indexes, palette, depth)
ROUND_TRIPS = {
    "1-bit noise 13x5": (RNG.integers(0, 2, (5, 13), dtype=numpy.uint8), BW, 1),
    "1-bit one column": (RNG.integers(0, 2, (9, 1), dtype=numpy.uint8), BW, 1),
    "1-bit width 8": (RNG.integers(0, 2, (3, 8), dtype=numpy.uint8), BW, 1),
    "1-bit all white": (numpy.ones((4, 17), dtype=numpy.uint8), BW, 1),
    "4-bit noise 9x7": (RNG.integers(0, 16, (7, 9), dtype=numpy.uint8), _palette(16, 1), 4),
    "4-bit runs 300x3": (numpy.repeat(numpy.arange(16, dtype=numpy.uint8), 19)[:300]
                         .reshape(1, 300).repeat(3, 0), _palette(16, 2), 4),
    "4-bit 3 colours": (RNG.integers(0, 3, (6, 11), dtype=numpy.uint8), _palette(3, 3), 4),
    "8-bit noise 257x4": (RNG.integers(0, 256, (4, 257), dtype=numpy.uint8), _palette(256, 4), 8),
    "8-bit runs": (numpy.repeat(numpy.arange(256, dtype=numpy.uint8), 130)
                   .reshape(130, 256), _palette(256, 5), 8),
    "8-bit single pixel": (numpy.array([[200]], dtype=numpy.uint8), _palette(256, 6), 8),
}


@pytest.mark.parametrize("name", ROUND_TRIPS)
def test_round_trip_keeps_indexes_and_palette(name):
    indexes, palette, depth = ROUND_TRIPS[name]
    out = io.BytesIO()
    assert wpgflt.write(out, indexes, depth=depth, palette=palette) == depth
    image = wpgflt.read(out.getvalue())
    assert image.depth == depth
    assert numpy.array_equal(numpy.asarray(image), indexes)
    assert image.palette[:len(palette)] == palette


@pytest.mark.parametrize("name", ROUND_TRIPS)
def test_round_trip_of_a_read_image_gives_the_same_file(name, tmp_path):
    indexes, palette, depth = ROUND_TRIPS[name]
    first = tmp_path / "first.wpg"
    wpgflt.write(first, indexes, depth=depth, palette=palette)
    again = tmp_path / "again.wpg"
    wpgflt.write(again, wpgflt.read(first), depth=depth)
    assert again.read_bytes() == first.read_bytes()


@pytest.mark.parametrize("name", ROUND_TRIPS)
def test_write_makes_the_bytes_wpgtool_encode_makes(name, tmp_path):
    indexes, palette, _depth = ROUND_TRIPS[name]
    rgb = colours_of(indexes.tobytes(), palette)
    ppm = tmp_path / "in.ppm"
    write_ppm(ppm, indexes.shape[1], indexes.shape[0], rgb)
    expected = tmp_path / "wpgtool.wpg"
    result = run_wpgtool("encode", "-o", str(expected), str(ppm))
    assert result.returncode == 0, result.stderr
    ours = io.BytesIO()
    # The PPM's colours, as wpgtool sees them, with no palette order of ours.
    colours = sorted(set(palette[i] for i in numpy.unique(indexes)))
    lookup = {c: i for i, c in enumerate(colours)}
    renumbered = numpy.array([lookup[palette[i]] for i in indexes.ravel()],
                             dtype=numpy.uint8).reshape(indexes.shape)
    wpgflt.write(ours, renumbered, palette=colours)
    assert ours.getvalue() == expected.read_bytes()


def test_depth_none_picks_the_smallest_that_holds_the_colours():
    cases = [
        (numpy.array([[0, 1, 1, 0]], dtype=numpy.uint8), BW, 1),
        (numpy.array([[0, 1, 1, 0]], dtype=numpy.uint8), WB, 1),
        # Two colours that are not black and white need depth 4.
        (numpy.array([[0, 1]], dtype=numpy.uint8), [(255, 0, 0), (0, 0, 255)], 4),
        (numpy.arange(16, dtype=numpy.uint8).reshape(2, 8), _palette(16, 7), 4),
        (numpy.arange(17, dtype=numpy.uint8).reshape(1, 17), _palette(17, 8), 8),
        # A 256-entry palette of which the pixels use three.
        (numpy.array([[5, 9, 200]], dtype=numpy.uint8), _palette(256, 9), 4),
    ]
    for indexes, palette, depth in cases:
        out = io.BytesIO()
        assert wpgflt.write(out, indexes, palette=palette) == depth
        image = wpgflt.read(out.getvalue())
        assert image.depth == depth
        assert colours_of(numpy.asarray(image).tobytes(), image.palette) == colours_of(
            indexes.tobytes(), palette)


def test_write_takes_non_contiguous_arrays_and_bytes_palettes():
    base = RNG.integers(0, 16, (10, 20), dtype=numpy.uint8)
    view = base[::2, 1::3]
    palette = _palette(16, 10)
    out = io.BytesIO()
    wpgflt.write(out, view, depth=4, palette=b"".join(bytes(c) for c in palette))
    assert numpy.array_equal(numpy.asarray(wpgflt.read(out.getvalue())), view)


class ShortWriter(io.RawIOBase):
    """A raw file object that takes at most 5 bytes a write."""

    def __init__(self):
        self.data = bytearray()

    def writable(self):
        return True

    def write(self, b):
        chunk = bytes(b[:5])
        self.data += chunk
        return len(chunk)


def test_write_to_file_objects_goes_on_after_short_writes(tmp_path):
    indexes, palette, depth = ROUND_TRIPS["8-bit noise 257x4"]
    expected = io.BytesIO()
    wpgflt.write(expected, indexes, depth, palette)
    short = ShortWriter()
    wpgflt.write(short, indexes, depth, palette)
    assert bytes(short.data) == expected.getvalue()
    with open(tmp_path / "f.wpg", "wb") as f:
        wpgflt.write(f, indexes, depth, palette)
    assert (tmp_path / "f.wpg").read_bytes() == expected.getvalue()


def test_write_to_a_path_replaces_the_file_and_keeps_its_mode(tmp_path):
    target = tmp_path / "out.wpg"
    target.write_bytes(b"old content")
    os.chmod(target, 0o640)
    indexes, palette, depth = ROUND_TRIPS["4-bit noise 9x7"]
    wpgflt.write(target, indexes, depth, palette)
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o640
    assert numpy.array_equal(numpy.asarray(wpgflt.read(target)), indexes)
    assert sorted(os.listdir(tmp_path)) == ["out.wpg"]


def test_a_new_file_gets_the_usual_permissions(tmp_path):
    old = os.umask(0o027)
    try:
        wpgflt.write(tmp_path / "new.wpg", *ROUND_TRIPS["1-bit width 8"][:1], palette=BW)
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat(tmp_path / "new.wpg").st_mode) == 0o640


def test_write_through_a_symbolic_link_keeps_the_link(tmp_path):
    real = tmp_path / "real.wpg"
    real.write_bytes(b"old")
    link = tmp_path / "link.wpg"
    link.symlink_to(real)
    wpgflt.write(link, *ROUND_TRIPS["1-bit width 8"][:1], palette=BW)
    assert link.is_symlink()
    assert wpgflt.read(real).width == 8


def test_a_refused_write_leaves_an_existing_file_and_makes_no_new_one(tmp_path):
    existing = tmp_path / "existing.wpg"
    existing.write_bytes(b"precious")
    twenty = numpy.arange(20, dtype=numpy.uint8).reshape(4, 5)
    with pytest.raises(wpgflt.ImageError) as caught:
        wpgflt.write(existing, twenty, depth=4, palette=_palette(20, 11))
    assert caught.value.code == -1008
    assert "20 colours" in caught.value.sentence
    assert str(caught.value).startswith(f"{existing}: {caught.value.sentence}; reduce")
    assert existing.read_bytes() == b"precious"
    with pytest.raises(wpgflt.ImageError):
        wpgflt.write(tmp_path / "new.wpg", twenty, depth=4, palette=_palette(20, 11))
    assert sorted(os.listdir(tmp_path)) == ["existing.wpg"]


@pytest.mark.parametrize("indexes, palette, depth, error", [
    (numpy.array([[0, 1]], dtype=numpy.uint8), [(255, 0, 0), (0, 255, 0)], 1, wpgflt.ImageError),
    (numpy.array([[0, 5]], dtype=numpy.uint8), [(0, 0, 0), (9, 9, 9)], None, wpgflt.ImageError),
    (numpy.zeros((1, 70000), dtype=numpy.uint8), BW, None, wpgflt.ImageError),
    (numpy.zeros((2, 2), dtype=numpy.uint8), BW, 3, ValueError),
    (numpy.zeros((2, 2), dtype=numpy.uint16), BW, None, TypeError),
    (numpy.zeros((2, 2, 3), dtype=numpy.uint8), BW, None, TypeError),
    (numpy.zeros((2, 2), dtype=numpy.uint8), [(0, 0)], None, ValueError),
    (numpy.zeros((2, 2), dtype=numpy.uint8), [(0, 0, 256)], None, ValueError),
    (numpy.zeros((2, 2), dtype=numpy.uint8), [], None, ValueError),
    (numpy.zeros((2, 2), dtype=numpy.uint8), None, None, TypeError),
])
def test_write_refuses_what_it_cannot_write(indexes, palette, depth, error, tmp_path):
    with pytest.raises(error) as caught:
        wpgflt.write(tmp_path / "x.wpg", indexes, depth, palette)
    if issubclass(error, wpgflt.Error):
        assert caught.value.sentence and caught.value.code < 0
    assert not (tmp_path / "x.wpg").exists()


def test_write_refuses_what_is_no_destination():
    with pytest.raises(TypeError):
        wpgflt.write(42, numpy.zeros((1, 1), dtype=numpy.uint8), palette=BW)


def test_write_to_a_folder_that_does_not_exist_is_a_file_error(tmp_path):
    with pytest.raises(wpgflt.FileError) as caught:
        wpgflt.write(tmp_path / "missing" / "x.wpg", numpy.zeros((1, 1), dtype=numpy.uint8),
                     palette=BW)
    assert isinstance(caught.value, OSError)
    assert caught.value.errno == errno.ENOENT


# ---- errors ----------------------------------------------------------------


def test_a_missing_file_is_a_file_error_with_errno(tmp_path):
    missing = tmp_path / "missing.wpg"
    for call in (wpgflt.read, wpgflt.info):
        with pytest.raises(wpgflt.FileError) as caught:
            call(missing)
        err = caught.value
        assert isinstance(err, OSError) and isinstance(err, wpgflt.Error)
        assert err.errno == errno.ENOENT
        assert err.code == -1003
        assert err.sentence
        assert err.filename == str(missing)


def test_a_bad_file_is_a_format_error_with_the_host_layers_sentence(tmp_path):
    path = tmp_path / "bad.wpg"
    path.write_bytes(b"GIF89a not a wpg file at all")
    with pytest.raises(wpgflt.FormatError) as caught:
        wpgflt.read(path)
    err = caught.value
    assert isinstance(err, ValueError) and isinstance(err, wpgflt.Error)
    assert err.code == -1004
    assert str(err) == f"{path}: {err.sentence}"
    assert err.sentence[0].islower() and not err.sentence.endswith(".")


def test_filter_result_tells_a_stop_of_the_filter_from_a_filter_that_never_ran(tmp_path):
    # (file, the filter's result): a depth the filter cannot load is refused
    # before it runs; a row that runs past its length makes it stop (0).
    header = b"\xffWPC\x10\x00\x00\x00\x01\x16\x01\x00\x00\x00\x00\x00"

    def bitmap(depth, data):
        head = bytes([4, 0, 2, 0, depth, 0, 75, 0, 75, 0])
        return header + bytes([0x0B, len(head) + len(data)]) + head + data + b"\x10\x00"
    cases = [
        (bitmap(24, bytes(26)), wpgflt.NO_FILTER_RESULT),
        (bitmap(8, bytes([6, 1, 2, 3, 4, 5, 6, 4, 1, 2, 3, 4])), 0),
    ]
    assert wpgflt.NO_FILTER_RESULT not in (0, 1)
    for data, result in cases:
        with pytest.raises(wpgflt.FormatError) as caught:
            wpgflt.read(data)
        assert caught.value.filter_result == result, caught.value.sentence
    with pytest.raises(wpgflt.FileError) as caught:
        wpgflt.read(tmp_path / "missing.wpg")
    assert caught.value.filter_result == wpgflt.NO_FILTER_RESULT


def test_sources_of_the_wrong_type_are_type_errors():
    for src in (42, None, 3.5, ["a"]):
        with pytest.raises(TypeError):
            wpgflt.read(src)


def test_a_text_file_object_is_refused():
    with pytest.raises(TypeError):
        wpgflt.read(io.StringIO("text"))


def test_sample_set_covers_every_depth():
    assert sorted({wpgflt.info(p).depth for p in SAMPLES}) == [1, 4, 8]


@pytest.mark.parametrize("make, subject", [
    (lambda data: data, "<bytes>"),
    (lambda data: io.BytesIO(data), "<file object>"),
])
def test_messages_name_the_source(make, subject, tmp_path):
    with pytest.raises(wpgflt.FormatError) as caught:
        wpgflt.read(make(b""))
    assert str(caught.value) == f"{subject}: {caught.value.sentence}"
    named = tmp_path / "empty.wpg"
    named.write_bytes(b"")
    with open(named, "rb") as f, pytest.raises(wpgflt.FormatError) as caught:
        wpgflt.read(f)
    assert str(caught.value) == f"{named}: {caught.value.sentence}"


def test_a_destination_that_is_no_regular_file_is_written_not_replaced():
    before = os.stat("/dev/null")
    indexes, palette, depth = ROUND_TRIPS["4-bit noise 9x7"]
    written = wpgflt.write("/dev/null", indexes, depth, palette)
    assert written == 4
    after = os.stat("/dev/null")
    assert stat.S_ISCHR(after.st_mode) and after.st_ino == before.st_ino


def test_writing_into_a_named_pipe(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    indexes, palette, depth = ROUND_TRIPS["8-bit runs"]
    import threading
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()))
    reader.start()
    wpgflt.write(fifo, indexes, depth, palette)
    reader.join(30)
    assert numpy.array_equal(numpy.asarray(wpgflt.read(received[0])), indexes)
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)


@pytest.mark.parametrize("pattern", [
    [0, 0, 1],                 # runs of two between single pixels
    [0, 1],                    # no two neighbours equal
    [0, 0, 1, 2, 2, 3, 4, 4],  # mixed
])
def test_file_objects_and_paths_get_the_same_bytes_for_rows_that_do_not_compress(
        pattern, tmp_path):
    row = numpy.resize(numpy.array(pattern, dtype=numpy.uint8), 999) + numpy.arange(
        999, dtype=numpy.uint8) // 125 * 5
    indexes = numpy.tile(row, (64, 1))
    palette = _palette(256, 12)
    memory = io.BytesIO()
    wpgflt.write(memory, indexes, 8, palette)
    wpgflt.write(tmp_path / "p.wpg", indexes, 8, palette)
    assert memory.getvalue() == (tmp_path / "p.wpg").read_bytes()
    assert len(memory.getvalue()) > indexes.size
    assert numpy.array_equal(numpy.asarray(wpgflt.read(memory.getvalue())), indexes)


# ---- file errors as Python's own -------------------------------------------


def _folder(tmp_path):
    return tmp_path


def _missing(tmp_path):
    return tmp_path / "missing.wpg"


def _unreadable(tmp_path):
    path = tmp_path / "locked.wpg"
    path.write_bytes(SAMPLES[0].read_bytes())
    path.chmod(0)
    return path


@pytest.mark.parametrize("make, builtin, number", [
    (_missing, FileNotFoundError, errno.ENOENT),
    (_folder, IsADirectoryError, errno.EISDIR),
    (_unreadable, PermissionError, errno.EACCES),
])
def test_file_errors_are_the_matching_builtin_oserror(make, builtin, number, tmp_path):
    path = make(tmp_path)
    if builtin is PermissionError and os.access(path, os.R_OK):
        pytest.skip("permissions do not stop this user (root)")
    for call in (wpgflt.read, wpgflt.info):
        with pytest.raises(builtin) as caught:
            call(path)
        err = caught.value
        assert isinstance(err, wpgflt.FileError) and isinstance(err, wpgflt.Error)
        assert err.errno == number
        assert err.strerror == os.strerror(number)
        assert err.filename == str(path)
        assert err.sentence


def test_a_write_the_system_refuses_says_why(tmp_path):
    """A full device, and a regular file past the process's file-size limit
    (as a full disk stops a file): the system's errno, not a guess."""
    with pytest.raises(OSError) as caught:
        wpgflt.write("/dev/full", numpy.zeros((2, 8), dtype=numpy.uint8), palette=BW)
    assert isinstance(caught.value, wpgflt.FileError)
    assert caught.value.errno == errno.ENOSPC
    script = textwrap.dedent("""
        import errno, resource, signal, sys, numpy, wpgflt
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))
        noise = numpy.arange(64 * 64, dtype=numpy.uint8).reshape(64, 64) * 37
        try:
            wpgflt.write(sys.argv[1], noise, palette=[(i, i, i) for i in range(256)])
        except OSError as exc:
            print(type(exc).__name__, isinstance(exc, wpgflt.FileError), exc.errno, exc)
        """)
    target = tmp_path / "big.wpg"
    result = subprocess.run([sys.executable, "-c", script, str(target)], capture_output=True,
                            text=True, check=False, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split()[:3] == ["FileError", "True", str(errno.EFBIG)], result.stdout
    assert not target.exists()
    assert [p.name for p in tmp_path.iterdir()] == []


# ---- the pixel limit ---------------------------------------------------------


def test_read_refuses_more_pixels_than_its_limit_and_reads_when_raised():
    path = next(p for p in SAMPLES if p.name == "plasma-8bit.wpg")
    width, height = wpgflt.info(path).width, wpgflt.info(path).height
    below = width * height - 1
    with pytest.raises(wpgflt.LimitError) as caught:
        wpgflt.read(path, max_pixels=below)
    err = caught.value
    assert isinstance(err, ValueError) and err.code == -1010
    assert err.sentence == (f"the image is {width} x {height} pixels, more than the limit of "
                            f"{below:,}")
    assert "max_pixels" in str(err)
    assert wpgflt.read(path, max_pixels=width * height).width == width
    assert wpgflt.read(path, max_pixels=0).height == height


def test_the_module_default_limit_governs_read(monkeypatch):
    path = next(p for p in SAMPLES if p.name == "plasma-8bit.wpg")
    assert wpgflt.MAX_IMAGE_PIXELS == 16384 * 16384
    monkeypatch.setattr(wpgflt, "MAX_IMAGE_PIXELS", 100)
    with pytest.raises(wpgflt.LimitError):
        wpgflt.read(path)
    assert wpgflt.read(path, max_pixels=0).width == wpgflt.info(path).width
    monkeypatch.setattr(wpgflt, "MAX_IMAGE_PIXELS", None)
    assert wpgflt.read(path).width == wpgflt.info(path).width
    with pytest.raises(ValueError):
        wpgflt.read(path, max_pixels=-1)
