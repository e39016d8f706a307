"""WPG in Pillow: ``import wpgflt.pillow`` registers the format.

After the import, ``PIL.Image.open`` recognises WPG version-1 raster files by
their header bytes, whatever their name, and ``Image.save`` writes them for the
``.wpg`` extension or ``format="WPG"``.  The MIME type is
``application/x-wpg``.

Opening reads the header and the bitmap's head only (and the first row, for
the palette); the pixels are decoded at ``load()``.  It gives mode ``"1"`` for
a 1-bit file (always black and white), ``"L"`` when every palette entry is a
gray (red = green = blue), and ``"P"`` with the file's palette otherwise.
``img.info["bits"]`` is the file's depth, ``img.info["dpi"]`` the bitmap's
resolution.  ``Image.MAX_IMAGE_PIXELS`` governs WPG as it governs Pillow's own
formats.  A file that is not WPG gives ``PIL.UnidentifiedImageError`` at
``Image.open``; a damaged one raises ``OSError`` from ``load()``, and with
``ImageFile.LOAD_TRUNCATED_IMAGES = True`` gives the rows that are there.

Saving takes modes ``1``, ``L``, ``P``, ``RGB`` and ``RGBA`` (``LA`` and ``PA``
through ``RGBA``; transparency is flattened onto white) and the option
``bits=1|4|8``; without it the smallest depth that holds the colours is used.
Colours are kept exactly: an image with more colours than the depth holds is
refused with :class:`wpgflt.ImageError` (quantise it first, e.g. with
``img.quantize(16)``).

Saves keep Pillow's own semantics: Pillow opens (and so empties) a destination
path before any format's writer runs, and removes a file it created when the
save fails.  The plugin writes nothing until the WPG file is complete in
memory.  ``wpgflt.write`` is the atomic one: it writes under a temporary name
and renames, so a failed write leaves an existing file as it was.
"""

from __future__ import annotations

import io
import os
import stat
from typing import Any, Optional, Tuple

from PIL import Image, ImageFile, ImagePalette

import wpgflt
from wpgflt import _wpgflt

__all__ = ["FORMAT", "WpgDecoder", "WpgImageFile"]

FORMAT = "WPG"
"""The name of the format in Pillow."""

_SIGNATURE = b"\xffWPC"
_MAJOR_VERSION_OFFSET = 10
_MAJOR_VERSION = 1
_HEADER_BYTES = 16


def _accept(prefix: bytes) -> bool:
    """True for the header of a WPG version-1 file."""
    return (len(prefix) > _MAJOR_VERSION_OFFSET and prefix[:4] == _SIGNATURE
            and prefix[_MAJOR_VERSION_OFFSET] == _MAJOR_VERSION)


def _set_mode(image: Image.Image, mode: str) -> None:
    # Pillow up to 10.0 keeps the mode in a plain attribute, later ones behind a property.
    if isinstance(getattr(type(image), "mode", None), property):
        setattr(image, "_mode", mode)
    else:
        setattr(image, "mode", mode)


def _translation(palette: bytes, entries: int, white_only: bool) -> bytes:
    """A bytes.translate table from palette index to gray level (or, for mode
    "1", to 0 or 255)."""
    levels = bytearray(256)
    for i in range(entries):
        red = palette[3 * i]
        levels[i] = (255 if red else 0) if white_only else red
    return bytes(levels)


# Bytes read at open before the bitmap's head and first row are looked for;
# doubled until they are there.
_FIRST_PREFIX = 64 * 1024
_RESOLUTION_DEFAULT = 75


def _prefix_probe(fp: Any) -> Tuple[bytes, Tuple[int, ...], Optional[Tuple[Any, ...]]]:
    """Reads the start of the file until the first bitmap's head and first
    row are in: (bytes read, head, probe or None when the file ends first).
    Raises SyntaxError for a file that is not a WPG raster image, so that
    Pillow goes on to other formats."""
    prefix = b""
    want = _FIRST_PREFIX
    while True:
        more = fp.read(want - len(prefix))
        ended = not more or len(prefix) + len(more) < want
        prefix += more or b""
        head = _wpgflt.head(prefix)
        problems, found = head[0], head[1]
        if problems & _wpgflt.LIST_NOT_WPG or (
                problems & _wpgflt.LIST_NO_BITMAP and not problems & _wpgflt.LIST_TRUNCATED):
            raise SyntaxError("not a WPG version 1 raster file with a bitmap")
        if found:
            try:
                return prefix, head, _wpgflt.probe(prefix, False)
            except _wpgflt.HostError:
                if ended:
                    return prefix, head, None
        elif ended:
            raise SyntaxError("not a WPG raster file with a bitmap: it ends before one")
        want *= 2


class WpgImageFile(ImageFile.ImageFile):
    """A WPG file opened by Pillow: the header and the bitmap's head at open,
    the pixels at load()."""

    format = FORMAT
    format_description = "WPG version-1 raster image"

    def _open(self) -> None:
        start = self.fp.tell()
        _prefix, head, probe = _prefix_probe(self.fp)
        _problems, _found, width, height, depth, x_dpi, y_dpi, _complete = head
        if depth not in (1, 4, 8):
            raise SyntaxError(f"a WPG bitmap of depth {depth} (only 1, 4 and 8 are read)")
        if probe is not None:
            palette = probe[4]
        else:
            # The first row cannot be decoded (load() says why): a gray ramp.
            top = (1 << depth) - 1
            palette = bytes(i * 255 // top for i in range(top + 1) for _ in range(3))
        entries = 1 << depth
        gray = all(palette[3 * i] == palette[3 * i + 1] == palette[3 * i + 2]
                   for i in range(entries))
        table: Optional[bytes] = None
        if depth == 1:
            mode, rawmode = "1", "1;8"
            table = _translation(palette, entries, True)
        elif gray:
            mode, rawmode = "L", "L"
            identity = all(palette[3 * i] == i for i in range(entries)) and entries == 256
            table = None if identity else _translation(palette, entries, False)
        else:
            mode, rawmode = "P", "P"
            self.palette = ImagePalette.raw("RGB", palette)
        _set_mode(self, mode)
        self._size = (width, height)
        self.info["bits"] = depth
        self.info["dpi"] = (x_dpi or _RESOLUTION_DEFAULT, y_dpi or _RESOLUTION_DEFAULT)
        name = self.filename if isinstance(self.filename, str) and self.filename else (
            wpgflt._object_name(self.fp))
        self.tile = [("wpg", (0, 0, width, height), start, (rawmode, table, name))]


def _descriptor(fp: Any) -> Optional[int]:
    """The descriptor of a file object on a regular file whose position is
    the object's, for the filter to read the file itself instead of a copy of
    its bytes in memory; None for any other object."""
    try:
        descriptor = fp.fileno()
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            return None
        if os.lseek(descriptor, 0, os.SEEK_CUR) != fp.tell():
            return None
    except (AttributeError, OSError, ValueError, io.UnsupportedOperation):
        return None
    return int(descriptor)


class WpgDecoder(ImageFile.PyDecoder):
    """Decodes a whole WPG file at once, with the GIL released, into Pillow's
    image; the indexes are mapped to gray levels while the rows arrive."""

    _pulls_fd = True

    def decode(self, buffer: bytes) -> Tuple[int, int]:
        rawmode, table, name = self.args
        # Pillow has put the file at the image's start.
        source = _descriptor(self.fd)
        if source is None:
            source = wpgflt._read_all(self.fd)
        try:
            image, failure = _wpgflt.read(source, False, table, 0, True)
        except _wpgflt.HostError as err:
            # Pillow's own decoders raise OSError for a damaged image.
            raise OSError(str(wpgflt._convert(err, name))) from None
        del source
        if failure is not None and not ImageFile.LOAD_TRUNCATED_IMAGES:
            raise OSError(str(wpgflt._convert(_wpgflt.HostError(*failure), name)))
        self.set_as_raw(image, rawmode)
        return -1, 0


# ---- saving --------------------------------------------------------------

def _bits(image: Image.Image) -> int:
    bits = image.encoderinfo.get("bits")
    try:
        return wpgflt._check_depth(bits)
    except ValueError:
        raise ValueError(f"bits must be 1, 4 or 8, not {bits!r}") from None


def _picture(image: Image.Image) -> Tuple[int, Any, Optional[bytes], Optional[bytes]]:
    """(pixel format, pixels, palette, alpha) of a Pillow image for the host
    layer's colour mapping."""
    mode = image.mode
    if mode == "1":
        return _wpgflt.PIXELS_GRAY, image.convert("L").tobytes(), None, None
    if mode == "L":
        return _wpgflt.PIXELS_GRAY, image.tobytes(), None, None
    if mode == "P":
        palette_mode = "RGB"
        palette = image.getpalette(palette_mode) or []
        if not palette:
            palette = [v for i in range(256) for v in (i, i, i)]
        colours = bytes(palette[: 3 * 256])
        count = len(colours) // 3
        alpha = _palette_alpha(image, count)
        return _wpgflt.PIXELS_PALETTE, image.tobytes(), colours, alpha
    if mode == "RGB":
        return _wpgflt.PIXELS_RGB, image.tobytes(), None, None
    if mode == "RGBA":
        return _wpgflt.PIXELS_RGBA, image.tobytes(), None, None
    if mode in ("LA", "PA", "La", "RGBa"):
        return _wpgflt.PIXELS_RGBA, image.convert("RGBA").tobytes(), None, None
    raise OSError(f"cannot write mode {mode} as WPG")


def _palette_alpha(image: Image.Image, count: int) -> Optional[bytes]:
    transparency = image.info.get("transparency")
    if transparency is None:
        return None
    alpha = bytearray(b"\xff" * count)
    if isinstance(transparency, int):
        if 0 <= transparency < count:
            alpha[transparency] = 0
    else:
        given = bytes(transparency)[:count]
        alpha[: len(given)] = given
    return bytes(alpha)


def _colour_advice(err: Any, depth: int) -> str:
    """What a user can do about too many colours: quantise, or save with more
    bits where more bits would hold them."""
    sentence = err.args[4]
    if depth in (0, 8) or "more than 256" in sentence:
        return "reduce its colours first, e.g. with img.quantize(256)"
    return "reduce its colours first, e.g. with img.quantize(), or save it with more bits"


def _encoder(image: Image.Image, name: Optional[str]) -> Any:
    """encode(fd, name) for wpgflt._save, with the picture taken from image
    now, so that a wrong mode or option is refused before any file is made."""
    depth = _bits(image)
    image.load()
    fmt, pixels, palette, alpha = _picture(image)
    width, height = image.size

    def encode(fd: int, target: Optional[str]) -> Tuple[Optional[bytes], int]:
        try:
            return _wpgflt.encode(fmt, width, height, pixels, palette, alpha, depth, fd)
        except _wpgflt.HostError as err:
            raise wpgflt._convert(err, target or name, _colour_advice(err, depth)) from None

    return encode


def _save(image: Image.Image, fp: Any, filename: Any) -> None:
    name = (os.fsdecode(filename) if isinstance(filename, (str, bytes)) and filename
            else wpgflt._object_name(fp))
    data, _depth = _encoder(image, name)(-1, name)
    wpgflt._write_fully(fp, data)
    if hasattr(fp, "flush"):
        fp.flush()


def _register() -> None:
    Image.register_open(FORMAT, WpgImageFile, _accept)
    Image.register_save(FORMAT, _save)
    Image.register_extension(FORMAT, ".wpg")
    Image.register_mime(FORMAT, "application/x-wpg")
    Image.register_decoder("wpg", WpgDecoder)


_register()
