"""WPG in Pillow: ``import wpgflt.pillow`` registers the format.

After the import, ``PIL.Image.open`` recognises WPG version-1 raster files by
their header bytes, whatever their name, and ``Image.save`` writes them for the
``.wpg`` extension or ``format="WPG"``.

Opening gives mode ``"1"`` for a 1-bit file (always black and white), ``"L"``
when every palette entry is a gray (red = green = blue), and ``"P"`` with the
file's palette otherwise.  ``img.info["bits"]`` is the file's depth.

Saving takes modes ``1``, ``L``, ``P``, ``RGB`` and ``RGBA`` (``LA`` and ``PA``
through ``RGBA``; transparency is flattened onto white) and the option
``bits=1|4|8``; without it the smallest depth that holds the colours is used.
Colours are kept exactly: an image with more colours than the depth holds is
refused with :class:`wpgflt.ImageError` (quantise it first, e.g. with
``img.quantize(16)``).

Nothing reaches the destination before the WPG file is complete in memory.
Pillow itself opens a destination path (and so truncates an existing file)
before a format's save function runs, so for WPG saves to a path this module
takes over from ``Image.save``: the file is written under a temporary name and
renamed over the path, and a refused save leaves an existing file as it was and
creates no new one.  Saves to file objects write the finished file at once.
"""

from __future__ import annotations

import functools
import os
import pathlib
from typing import Any, Dict, Optional, Tuple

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


class WpgImageFile(ImageFile.ImageFile):
    """A WPG file opened by Pillow."""

    format = FORMAT
    format_description = "WPG version-1 raster image"

    def _open(self) -> None:
        data = wpgflt._read_all(self.fp)
        name = self.filename if isinstance(self.filename, str) and self.filename else (
            wpgflt._object_name(self.fp))
        try:
            width, height, depth, _colors, palette = _wpgflt.probe(data, False)
        except _wpgflt.HostError as err:
            raise wpgflt._convert(err, name) from None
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
        self.tile = [("wpg", (0, 0, width, height), 0, (rawmode, table, data, name))]


class WpgDecoder(ImageFile.PyDecoder):
    """Decodes a whole WPG file at once, with the GIL released, into Pillow's
    image."""

    _pulls_fd = True

    def decode(self, buffer: bytes) -> Tuple[int, int]:
        rawmode, table, data, name = self.args
        try:
            image = _wpgflt.read(data, False)
        except _wpgflt.HostError as err:
            raise wpgflt._convert(err, name) from None
        pixels: Any = image if table is None else image.tobytes().translate(table)
        self.set_as_raw(pixels, rawmode)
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
            raise wpgflt._convert(err, target or name, "reduce its colours first, e.g. with "
                                  "img.quantize(), or save it with more bits") from None

    return encode


def _save(image: Image.Image, fp: Any, filename: Any) -> None:
    name = (os.fsdecode(filename) if isinstance(filename, (str, bytes)) and filename
            else wpgflt._object_name(fp))
    data, _depth = _encoder(image, name)(-1, name)
    wpgflt._write_fully(fp, data)
    if hasattr(fp, "flush"):
        fp.flush()


def _is_wpg_save(fp: Any, format: Optional[str], params: Dict[str, Any]) -> bool:
    if params.get("save_all") or params.get("append"):
        return False
    if not isinstance(fp, (str, bytes, pathlib.Path)):
        return False
    if format:
        return format.upper() == FORMAT
    ext = os.path.splitext(os.fsdecode(fp))[1].lower()
    return bool(Image.registered_extensions().get(ext) == FORMAT)


def _install_save_guard() -> None:
    """Wraps Image.Image.save so that a WPG save to a path is written whole
    and then renamed into place, instead of into a file Pillow has already
    truncated."""
    original = Image.Image.save
    if getattr(original, "_wpgflt_guard", False):
        return

    @functools.wraps(original)
    def save(self: Image.Image, fp: Any, format: Optional[str] = None, **params: Any) -> None:
        if not _is_wpg_save(fp, format, params):
            original(self, fp, format, **params)
            return None
        self.encoderinfo = params
        self.encoderconfig = ()
        name = os.fsdecode(fp) if not isinstance(fp, pathlib.Path) else str(fp)
        wpgflt._save(fp if not isinstance(fp, bytes) else os.fsdecode(fp),
                     _encoder(self, name))
        return None

    setattr(save, "_wpgflt_guard", True)
    setattr(Image.Image, "save", save)


def _register() -> None:
    Image.register_open(FORMAT, WpgImageFile, _accept)
    Image.register_save(FORMAT, _save)
    Image.register_extension(FORMAT, ".wpg")
    Image.register_mime(FORMAT, "image/x-wpg")
    Image.register_decoder("wpg", WpgDecoder)
    _install_save_guard()


_register()
