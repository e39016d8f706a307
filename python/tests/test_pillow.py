"""The Pillow plugin with Pillow itself: open, convert and save against
wpgtool's decode, detection by header bytes, and saves that are refused."""

from __future__ import annotations

import io
import os
import shutil
import warnings

import numpy
import pytest
from PIL import Image, ImageFile

import wpgflt
import wpgflt.pillow
from conftest import SAMPLES, bitmap, colour_map, run_wpgtool, wpg_file, wpgtool_rgb


def _expected_mode(image: wpgflt.Image) -> str:
    if image.depth == 1:
        return "1"
    if all(r == g == b for r, g, b in image.palette):
        return "L"
    return "P"


def test_open_gives_the_mode_size_and_pixels_of_wpgtools_decode(sample, tmp_path):
    ours = wpgflt.read(sample)
    with Image.open(sample) as im:
        assert im.format == "WPG"
        assert im.size == (ours.width, ours.height)
        assert im.mode == _expected_mode(ours)
        assert im.info["bits"] == ours.depth
        rgb = im.convert("RGB")
    width, height, expected = wpgtool_rgb(sample, tmp_path)
    assert rgb.size == (width, height)
    assert rgb.tobytes() == expected


# One file per mode rule: gray palettes become "L", others "P", 1-bit "1".
def _indexes(width, height, colours):
    return bytes((x * 7 + y * 3) % colours for y in range(height) for x in range(width))


MODE_CASES = {
    "8-bit gray ramp": (8, [(i, i, i) for i in range(256)], "L"),
    "4-bit gray, not a ramp": (4, [(i * 3, i * 3, i * 3) for i in range(16)], "L"),
    "4-bit colours": (4, [(i * 16, 255 - i * 16, 7) for i in range(16)], "P"),
    "8-bit one coloured entry": (8, [(i, i, i) for i in range(255)] + [(1, 2, 3)], "P"),
}


@pytest.mark.parametrize("name", MODE_CASES)
def test_mode_follows_the_palette(name, tmp_path):
    depth, palette, mode = MODE_CASES[name]
    width, height = 21, 6
    indexes = numpy.frombuffer(_indexes(width, height, len(palette)),
                               dtype=numpy.uint8).reshape(height, width)
    path = tmp_path / "case.wpg"
    wpgflt.write(path, indexes, depth, palette)
    with Image.open(path) as im:
        assert im.mode == mode
        got = im.convert("RGB").tobytes()
    assert got == wpgtool_rgb(path, tmp_path)[2]


@pytest.mark.parametrize("red_of_entry_0", [0, 255])
def test_a_one_bit_file_opens_as_mode_1_in_either_polarity(red_of_entry_0, tmp_path):
    # Both rows are the bytes 0x0F: pixels 0 then 1 by the file's bits.
    data = wpg_file(colour_map([(red_of_entry_0, 0, 0), (9, 9, 9)]),
                    bitmap(8, 2, 1, b"\x01\x0f\x01\x0f"))
    path = tmp_path / "pol.wpg"
    path.write_bytes(data)
    with Image.open(path) as im:
        assert im.mode == "1"
        values = list(im.getdata())
    zero_is_white = red_of_entry_0 != 0
    first = 255 if zero_is_white else 0
    assert values == ([first] * 4 + [255 - first] * 4) * 2
    assert Image.open(path).convert("RGB").tobytes() == wpgtool_rgb(path, tmp_path)[2]


def test_detection_is_by_the_header_bytes_not_the_name(sample, tmp_path):
    renamed = tmp_path / "picture.bin"
    shutil.copyfile(sample, renamed)
    with Image.open(renamed) as im:
        assert im.format == "WPG"
        im.load()
    with Image.open(io.BytesIO(sample.read_bytes())) as im:
        assert im.format == "WPG"
        assert im.convert("RGB").tobytes() == Image.open(sample).convert("RGB").tobytes()


def test_a_file_of_another_major_version_is_not_taken(tmp_path):
    data = bytearray(wpg_file(colour_map([(0, 0, 0)]), bitmap(1, 1, 8, b"\x01\x00")))
    data[10] = 2
    path = tmp_path / "v2.wpg"
    path.write_bytes(bytes(data))
    with pytest.raises(Image.UnidentifiedImageError):
        Image.open(path)


def test_wpg_is_registered():
    assert Image.registered_extensions()[".wpg"] == "WPG"
    assert "WPG" in Image.OPEN and "WPG" in Image.SAVE


# ---- saving ----------------------------------------------------------------


def _picture(mode, size=(37, 11), colours=None):
    """A Pillow image of mode with the given number of distinct colours."""
    width, height = size
    if mode == "1":
        return Image.frombytes("L", size, bytes(255 * ((x ^ y) & 1) for y in range(height)
                                                  for x in range(width))).convert("1")
    n = colours or 16
    idx = _indexes(width, height, n)
    if mode == "L":
        return Image.frombytes("L", size, bytes(i * 255 // max(n - 1, 1) for i in idx))
    if mode == "P":
        im = Image.frombytes("P", size, idx)
        im.putpalette([v for i in range(n) for v in (i * 13 % 256, 255 - i, i * 5 % 256)])
        return im
    rgb = Image.frombytes("P", size, idx)
    rgb.putpalette([v for i in range(n) for v in (i * 13 % 256, 255 - i, i * 5 % 256)])
    return rgb.convert(mode)


SAVE_CASES = [
    ("1", None, None, 1),
    ("1", None, 4, 4),
    ("L", 2, None, 1),
    ("L", 16, None, 4),
    ("L", 200, 8, 8),
    ("P", 16, 4, 4),
    ("P", 5, None, 4),
    ("P", 100, None, 8),
    ("RGB", 16, None, 4),
    ("RGB", 256, 8, 8),
    ("RGBA", 30, None, 8),
]


@pytest.mark.parametrize("mode, colours, bits, depth", SAVE_CASES)
def test_save_writes_what_wpgtool_decodes_to_the_same_pixels(mode, colours, bits, depth,
                                                             tmp_path):
    im = _picture(mode, colours=colours)
    path = tmp_path / "saved.wpg"
    if bits is None:
        im.save(path)
    else:
        im.save(path, bits=bits)
    assert wpgflt.info(path).depth == depth
    width, height, rgb = wpgtool_rgb(path, tmp_path)
    assert (width, height) == im.size
    assert rgb == im.convert("RGB").tobytes()


def test_save_to_a_file_object_and_with_an_explicit_format(tmp_path):
    im = _picture("P", colours=9)
    buffer = io.BytesIO()
    im.save(buffer, format="WPG", bits=8)
    path = tmp_path / "named.dat"
    im.save(path, format="wpg", bits=8)
    assert path.read_bytes() == buffer.getvalue()
    with open(tmp_path / "f.wpg", "wb") as f:
        im.save(f, format="WPG", bits=8)
    assert (tmp_path / "f.wpg").read_bytes() == buffer.getvalue()
    assert Image.open(io.BytesIO(buffer.getvalue())).convert("RGB").tobytes() == \
        im.convert("RGB").tobytes()


def test_a_saved_image_opens_again_with_the_same_pixels(sample, tmp_path):
    with Image.open(sample) as im:
        im.save(tmp_path / "again.wpg", bits=im.info["bits"])
        expected = im.convert("RGB").tobytes()
    with Image.open(tmp_path / "again.wpg") as again:
        assert again.convert("RGB").tobytes() == expected


def test_transparency_is_flattened_onto_white(tmp_path):
    im = Image.new("RGBA", (4, 1), (10, 20, 30, 255))
    im.putpixel((1, 0), (200, 0, 0, 0))
    im.save(tmp_path / "a.wpg")
    pixels = list(Image.open(tmp_path / "a.wpg").convert("RGB").getdata())
    assert pixels == [(10, 20, 30), (255, 255, 255), (10, 20, 30), (10, 20, 30)]


def test_a_refused_save_makes_no_file_and_writes_nothing(tmp_path):
    """Pillow's own semantics: it creates the destination before the plugin
    runs and removes it when the save fails; the plugin wrote nothing."""
    path = tmp_path / "new.wpg"
    im = _picture("P", colours=40)
    with pytest.raises(wpgflt.ImageError) as caught:
        im.save(path, bits=4)
    assert "40 colours" in caught.value.sentence
    assert caught.value.sentence in str(caught.value)
    assert "more bits" in str(caught.value)
    assert isinstance(caught.value, ValueError)
    assert os.listdir(tmp_path) == []


def test_more_than_256_colours_are_refused_without_advising_more_bits(tmp_path):
    im = Image.frombytes("RGB", (20, 20), bytes(v for i in range(400)
                                                 for v in (i % 256, i // 256, 7)))
    for bits in (None, 8):
        with pytest.raises(wpgflt.ImageError) as caught:
            im.save(tmp_path / "x.wpg", bits=bits)
        assert "more than 256" in caught.value.sentence
        assert "more bits" not in str(caught.value)
        assert "quantize" in str(caught.value)


def test_the_plugin_leaves_pillows_save_as_it_is():
    """No process-wide patch: Image.Image.save is Pillow's own before and
    after importing (and re-importing) the plugin."""
    import importlib
    import PIL.Image

    save = PIL.Image.Image.save
    assert save.__module__ == "PIL.Image" and save.__qualname__ == "Image.save"
    importlib.reload(wpgflt.pillow)
    assert PIL.Image.Image.save is save


def test_a_refused_save_to_a_file_object_writes_nothing():
    buffer = io.BytesIO(b"kept")
    buffer.seek(0, io.SEEK_END)
    with pytest.raises(wpgflt.ImageError):
        _picture("RGB", colours=20).save(buffer, format="WPG", bits=4)
    assert buffer.getvalue() == b"kept"


@pytest.mark.parametrize("mode, bits, error", [
    ("RGB", 3, ValueError),
    ("RGB", "8", ValueError),
    ("CMYK", None, OSError),
    ("I;16", None, OSError),
    ("1", 1, None),
])
def test_save_refuses_bad_options_and_modes_and_leaves_no_file(mode, bits, error, tmp_path):
    path = tmp_path / "x.wpg"
    im = Image.new(mode, (3, 3))
    if error is None:
        im.save(path, bits=bits)
        assert wpgflt.info(path).depth == bits
        return
    with pytest.raises(error):
        im.save(path, bits=bits)
    assert not path.exists()


def test_other_formats_still_save_through_pillow(tmp_path):
    im = _picture("RGB", colours=8)
    im.save(tmp_path / "x.png")
    assert Image.open(tmp_path / "x.png").format == "PNG"
    result = run_wpgtool("encode", "-o", str(tmp_path / "x.wpg"), str(tmp_path / "x.png"))
    assert result.returncode == 0, result.stderr
    assert Image.open(tmp_path / "x.wpg").convert("RGB").tobytes() == im.tobytes()


def test_a_transparent_palette_entry_is_flattened_onto_white(tmp_path):
    im = Image.frombytes("P", (3, 1), bytes([0, 1, 2]))
    im.putpalette([10, 20, 30, 40, 50, 60, 70, 80, 90])
    im.info["transparency"] = 1
    im.save(tmp_path / "t.wpg")
    assert list(Image.open(tmp_path / "t.wpg").convert("RGB").getdata()) == [
        (10, 20, 30), (255, 255, 255), (70, 80, 90)]


def test_saving_to_dev_null_leaves_the_device(tmp_path):
    _picture("L", colours=4).save("/dev/null", format="WPG")
    assert os.path.exists("/dev/null") and not os.path.isfile("/dev/null")


# ---- Pillow's habits ---------------------------------------------------------


def test_a_file_that_is_not_wpg_is_unidentified():
    document = bytes([0xFF, 0x57, 0x50, 0x43, 0x10, 0, 0, 0, 0x01, 0x0A, 0x01, 0]) + bytes(40)
    with pytest.raises(Image.UnidentifiedImageError):
        Image.open(io.BytesIO(document))


def test_truncated_rows_are_given_when_pillow_is_asked_to(monkeypatch):
    gray = [(i, i, i) for i in range(256)]
    data = wpg_file(colour_map(gray), bitmap(10, 10, 8, b"\x8a\x80" * 3), end=False)
    with Image.open(io.BytesIO(data)) as im:
        with pytest.raises(OSError):
            im.load()
    monkeypatch.setattr(ImageFile, "LOAD_TRUNCATED_IMAGES", True)
    with Image.open(io.BytesIO(data)) as im:
        im.load()
        assert im.mode == "L"
        assert im.tobytes() == bytes([0x80] * 30 + [0] * 70)


class CountingReader(io.RawIOBase):
    """A file object that remembers how far it was read."""

    def __init__(self, data):
        self._data = data
        self._pos = 0
        self.furthest = 0

    def readable(self):
        return True

    def seekable(self):
        return True

    def seek(self, offset, whence=io.SEEK_SET):
        base = {io.SEEK_SET: 0, io.SEEK_CUR: self._pos, io.SEEK_END: len(self._data)}[whence]
        self._pos = base + offset
        return self._pos

    def tell(self):
        return self._pos

    def readinto(self, buffer):
        n = max(0, min(len(buffer), len(self._data) - self._pos))
        buffer[:n] = self._data[self._pos:self._pos + n]
        self._pos += n
        self.furthest = max(self.furthest, self._pos)
        return n


def test_open_reads_the_head_and_load_decodes():
    # 600 x 600 rows of literals: a file of about 360 KB.
    width = height = 600
    row = (b"\x7f" + bytes(range(127))) * (width // 127) + bytes([width % 127]) + bytes(
        range(width % 127))
    gray = [(i, i, i) for i in range(256)]
    data = wpg_file(colour_map(gray), bitmap(width, height, 8, row * height,
                                             resolution=(300, 150)))
    reader = CountingReader(data)
    im = Image.open(reader)
    assert im.size == (width, height) and im.mode == "L"
    assert im.info["dpi"] == (300, 150)
    assert reader.furthest < len(data) // 2
    im.load()
    assert reader.furthest == len(data)
    assert im.tobytes() == wpgflt.read(data).tobytes()


def test_samples_report_their_resolution_and_one_mime_type(sample):
    with Image.open(sample) as im:
        assert im.info["dpi"] == (75, 75)
    assert Image.MIME[wpgflt.pillow.FORMAT] == "application/x-wpg"


def test_pillows_pixel_limit_governs_wpg(monkeypatch):
    path = next(p for p in SAMPLES if p.name == "plasma-8bit.wpg")
    pixels = wpgflt.info(path).width * wpgflt.info(path).height
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", pixels // 2 - 1)
    with pytest.raises(Image.DecompressionBombError):
        Image.open(path)
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", pixels - 1)
    with pytest.warns(Image.DecompressionBombWarning):
        with Image.open(path) as im:
            im.load()
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", pixels)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with Image.open(path) as im:
            im.load()
            assert im.size == (wpgflt.info(path).width, wpgflt.info(path).height)
