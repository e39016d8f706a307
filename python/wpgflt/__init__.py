"""Read and write WPG version-1 raster images.

``info(src)`` reports a file's first bitmap, ``read(src)`` decodes it into an
:class:`Image` (one palette index a pixel, shared with ``numpy.asarray``), and
``write(dst, image, depth=None)`` writes an image or a 2-D ``uint8`` array with
its palette as a WPG file.  ``src`` is a path, ``bytes`` or any buffer, or a
binary file object; ``dst`` a path or a writable binary file object.

Failures raise :class:`Error`; bad files :class:`FormatError` (also a
``ValueError``), I/O failures :class:`FileError` (also an ``OSError``) and
images that cannot be written as asked :class:`ImageError` (also a
``ValueError``).  Each carries the host layer's ``code`` and ``sentence``.

The decoding and encoding run without the GIL, so threads may read and write
files at the same time.  ``import wpgflt.pillow`` teaches Pillow the format.
"""

from __future__ import annotations

import io
import os
import stat
import tempfile
from typing import IO, Any, NamedTuple, Optional, Sequence, Tuple, Union

from . import _wpgflt
from ._wpgflt import Image

__all__ = [
    "Error",
    "FileError",
    "FormatError",
    "Image",
    "ImageError",
    "Info",
    "info",
    "read",
    "write",
]

__version__ = "1.0.0"

Path = Union[str, "os.PathLike[str]", "os.PathLike[bytes]"]
Source = Union[Path, bytes, bytearray, memoryview, IO[bytes], Any]
Destination = Union[Path, IO[bytes], Any]
Colour = Tuple[int, int, int]

# Bytes asked of a file object at a time when it is not one of io's own.
_READ_CHUNK = 1 << 20

# Installed with pip, the package carries the filter beside the extension;
# installed from the Debian package, the host layer finds the system's own.
_BUNDLED_FILTER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "libwpgflt.so.1")
_wpgflt.open_filter(_BUNDLED_FILTER if os.path.isfile(_BUNDLED_FILTER) else "")


class Error(Exception):
    """A failure reported by the host layer.

    ``code`` is the host layer's status (one of its ``WPG_HOST_ERR_`` values,
    e.g. -1004 for a bad file), ``sentence`` its sentence saying what went wrong
    (lower case, no full stop), ``filter_result`` the filter's own result when
    the filter ran (else 0).
    """

    code: int = 0
    sentence: str = ""
    filter_result: int = 0


class FormatError(Error, ValueError):
    """The source is no usable WPG version-1 raster file: not WPG, another
    version, no bitmap, a depth other than 1, 4 or 8, or damaged or truncated
    pixel data."""


class FileError(Error, OSError):
    """A file could not be opened, read, created or written.  ``errno``,
    ``strerror`` and ``filename`` are set as for any ``OSError`` when the
    system said why."""


class ImageError(Error, ValueError):
    """The image cannot be written as asked: more colours than the depth holds
    (quantise it first), colours depth 1 cannot hold, pixel values past the
    palette, or sides above 65535."""


class Info(NamedTuple):
    """What the filter's info query reports about a file's first bitmap."""

    width: int
    """Width in pixels."""
    height: int
    """Height in rows."""
    depth: int
    """Bits per pixel, as the file says (a file of another depth than 1, 4 or 8
    is reported here, and refused by :func:`read`)."""
    image_size: int
    """Bytes of the image uncompressed, rows padded to 4 bytes."""
    compression: str
    """The compression's name: ``"Run Length"``."""


_ERROR_CLASSES = {
    _wpgflt.ERR_FORMAT: FormatError,
    _wpgflt.ERR_OPEN: FileError,
    _wpgflt.ERR_WRITE: FileError,
    _wpgflt.ERR_UNSUPPORTED: FileError,
    _wpgflt.ERR_COLOURS: ImageError,
    _wpgflt.ERR_ARGUMENT: ImageError,
}


def _error(status: int, sentence: str, filter_result: int = 0, system_error: int = 0,
           name: Optional[str] = None) -> Error:
    """Makes the package's exception for a status of the host layer."""
    cls = _ERROR_CLASSES.get(status, Error)
    exc: Error
    if cls is FileError and system_error:
        exc = FileError(system_error, sentence, name) if name is not None else FileError(
            system_error, sentence)
    else:
        exc = cls(f"{name}: {sentence}" if name is not None else sentence)
    exc.code = status
    exc.sentence = sentence
    exc.filter_result = filter_result
    return exc


def _convert(err: _wpgflt.HostError, name: Optional[str] = None,
             colour_advice: str = "reduce its colours first, or write it at a larger depth"
             ) -> Error:
    """The package's exception for a HostError.  The host layer's sentence says
    why colours do not fit; what to do about it is the message's own part."""
    status, _operation, filter_result, system_error, sentence = err.args
    exc = _error(status, sentence, filter_result, system_error, name)
    if status == _wpgflt.ERR_COLOURS and colour_advice:
        exc.args = (f"{exc.args[0]}; {colour_advice}",)
    return exc


def _read_all(f: Any) -> bytes:
    """Reads a binary file object from its position to its end.  Short reads
    are read on from; the object's own exceptions pass through."""
    if isinstance(f, io.BufferedIOBase):
        # io's buffered readers read on to the end themselves.
        data = f.read()
        if data is None:
            raise BlockingIOError("the file object has no data ready")
        return bytes(data) if not isinstance(data, bytes) else data
    chunks = []
    while True:
        chunk = f.read(_READ_CHUNK)
        if chunk is None:
            raise BlockingIOError("the file object has no data ready")
        if not isinstance(chunk, (bytes, bytearray, memoryview)):
            raise TypeError(f"the file object's read() returned {type(chunk).__name__}, "
                            "not bytes: open it in binary mode")
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


def _object_name(f: Any) -> str:
    """The name error messages give a file object: its file's name when it has one."""
    name = getattr(f, "name", None)
    return name if isinstance(name, str) else "<file object>"


def _source(src: Source) -> Tuple[Any, bool, Optional[str]]:
    """(object, is_path, name) for the C layer from any accepted source."""
    if isinstance(src, (str, os.PathLike)):
        path = os.fspath(src)
        return os.fsencode(path), True, os.fsdecode(path)
    if hasattr(src, "read") and not isinstance(src, (bytes, bytearray, memoryview)):
        return _read_all(src), False, _object_name(src)
    try:
        view = memoryview(src)
    except TypeError:
        raise TypeError("src must be a path, a bytes-like object or a binary file object, "
                        f"not {type(src).__name__}") from None
    if not view.c_contiguous:
        view = memoryview(view.tobytes())
    return view.cast("B") if view.ndim != 1 or view.format != "B" else view, False, "<bytes>"


def info(src: Source) -> Info:
    """Reports the first bitmap of a WPG file without decoding it.

    ``src`` is a path, a bytes-like object or a binary file object (read from
    its position to its end).  Raises :class:`FormatError` when it is no WPG
    version-1 raster file, :class:`FileError` when it cannot be read.
    """
    obj, is_path, name = _source(src)
    try:
        return Info(*_wpgflt.info(obj, is_path))
    except _wpgflt.HostError as err:
        raise _convert(err, name) from None


def read(src: Source) -> Image:
    """Decodes the first bitmap of a WPG file into an :class:`Image`.

    ``src`` is a path, a bytes-like object or a binary file object (read from
    its position to its end).  The image holds one byte a pixel, each an index
    into ``image.palette``; ``numpy.asarray(image)`` is a (height, width)
    ``uint8`` view of it.  Raises :class:`FormatError` for a bad or truncated
    file and :class:`FileError` when it cannot be read.
    """
    obj, is_path, name = _source(src)
    try:
        return _wpgflt.read(obj, is_path)
    except _wpgflt.HostError as err:
        raise _convert(err, name) from None


def _palette_bytes(palette: Union[Sequence[Colour], bytes, bytearray]) -> bytes:
    if isinstance(palette, (bytes, bytearray, memoryview)):
        data = bytes(palette)
        if len(data) % 3:
            raise ValueError("a palette as bytes holds 3 bytes (red, green, blue) an entry")
    else:
        out = bytearray()
        for entry in palette:
            rgb = tuple(entry)
            if len(rgb) != 3:
                raise ValueError(f"a palette entry is (red, green, blue), not {entry!r}")
            for value in rgb:
                if not isinstance(value, int) or not 0 <= value <= 255:
                    raise ValueError(f"palette values are integers 0 to 255, not {value!r}")
            out += bytes(rgb)
        data = bytes(out)
    if not 1 <= len(data) // 3 <= 256:
        raise ValueError("a palette has 1 to 256 entries")
    return data


def _used_palette(image: Image) -> bytes:
    """The image's palette as far as the file gave it, or all 2**depth entries
    when a pixel reaches past that, so that writing a read image gives back the
    file's own colour map."""
    given = image.colors_used
    if 0 < given < 2 ** image.depth:
        beyond = image.tobytes().translate(None, bytes(range(given)))
        if not beyond:
            return image.palette_bytes[:3 * given]
    return image.palette_bytes


def _pixels(image: Any) -> Tuple[Any, int, int]:
    """(contiguous buffer, width, height) of an Image or a 2-D uint8 array."""
    if isinstance(image, Image):
        return image, image.width, image.height
    try:
        view = memoryview(image)
    except TypeError:
        raise TypeError("image must be a wpgflt.Image or a 2-D uint8 array, "
                        f"not {type(image).__name__}") from None
    if view.ndim != 2 or view.format not in ("B", "=B", "<B", ">B") or view.itemsize != 1:
        raise TypeError(f"image must be a 2-D uint8 array (got {view.ndim} dimensions of "
                        f"format {view.format!r})")
    height, width = view.shape or (0, 0)
    if not view.c_contiguous:
        view = memoryview(view.tobytes())
    return view, width, height


def _check_depth(depth: Optional[int]) -> int:
    if depth is None:
        return 0
    if depth not in (1, 4, 8) or isinstance(depth, bool):
        raise ValueError(f"depth must be 1, 4, 8 or None, not {depth!r}")
    return int(depth)


def _encode(fmt: int, width: int, height: int, pixels: Any, palette: Optional[bytes],
            alpha: Optional[bytes], depth: int, fd: int = -1,
            name: Optional[str] = None) -> Tuple[Optional[bytes], int]:
    try:
        return _wpgflt.encode(fmt, width, height, pixels, palette, alpha, depth, fd)
    except _wpgflt.HostError as err:
        raise _convert(err, name) from None


def _write_fully(f: Any, data: bytes) -> None:
    """Writes all of data to a binary file object, going on after short writes."""
    view = memoryview(data)
    while view:
        written = f.write(view)
        if written is None:
            raise BlockingIOError("the file object took no data (non-blocking)")
        if isinstance(f, io.BufferedIOBase) or written >= len(view):
            return
        if written <= 0:
            raise _error(_wpgflt.ERR_WRITE, "the file object's write() wrote nothing")
        view = view[written:]


def _umask() -> int:
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def _replace_file(path: Path, save: Any) -> Any:
    """Writes a file at path through save(fd) into a temporary file in the same
    folder, then renames it over path, so that path holds either its old
    content or the whole new file.  A symbolic link is followed and stays a
    link; a destination that is no regular file (a pipe, a device) is written
    directly."""
    name = os.fsdecode(os.fspath(path))
    target = os.fsdecode(os.path.realpath(os.fspath(path)))
    try:
        st: Optional[os.stat_result] = os.stat(target)
    except FileNotFoundError:
        st = None
    except OSError as err:
        raise _error(_wpgflt.ERR_WRITE, f"cannot be written: {err.strerror}", 0, err.errno or 0,
                     name) from None
    if st is not None and not stat.S_ISREG(st.st_mode):
        if stat.S_ISDIR(st.st_mode):
            raise _error(_wpgflt.ERR_WRITE, "is a folder, not a file", 0, 21, name)
        data, result = save(-1)
        try:
            with open(target, "wb") as out:
                _write_fully(out, data)
        except OSError as err:
            raise _error(_wpgflt.ERR_WRITE, f"cannot be written: {err.strerror}", 0,
                         err.errno or 0, name) from None
        return result
    folder, base = os.path.split(target)
    try:
        fd, temporary = tempfile.mkstemp(prefix=f".{base}.", suffix=".tmp", dir=folder or ".")
    except OSError as err:
        raise _error(_wpgflt.ERR_WRITE, f"cannot be created: {err.strerror}", 0, err.errno or 0,
                     name) from None
    try:
        try:
            os.fchmod(fd, stat.S_IMODE(st.st_mode) if st is not None else 0o666 & ~_umask())
            _, result = save(fd)
            os.fsync(fd)
        finally:
            os.close(fd)
        os.replace(temporary, target)
    except BaseException as exc:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        if isinstance(exc, OSError) and not isinstance(exc, Error):
            raise _error(_wpgflt.ERR_WRITE, f"cannot be written: {exc.strerror}", 0,
                         exc.errno or 0, name) from None
        raise
    return result


def _save(dst: Destination, encode: Any) -> int:
    """Saves through encode(fd, name) -> (data, depth) to a path or file object;
    returns the depth written."""
    if isinstance(dst, (str, os.PathLike)):
        name = os.fsdecode(os.fspath(dst))
        return int(_replace_file(dst, lambda fd: encode(fd, name)))
    if not hasattr(dst, "write"):
        raise TypeError("dst must be a path or a writable binary file object, "
                        f"not {type(dst).__name__}")
    data, depth = encode(-1, _object_name(dst))
    _write_fully(dst, data)
    return int(depth)


def write(dst: Destination, image: Any, depth: Optional[int] = None,
          palette: Optional[Union[Sequence[Colour], bytes]] = None) -> int:
    """Writes an image as a WPG file and returns the depth written.

    ``image`` is an :class:`Image` (its palette is used unless ``palette`` is
    given) or a 2-D ``uint8`` array of palette indexes with ``palette``, a
    sequence of 1 to 256 (red, green, blue) tuples.  ``depth`` is 1, 4 or 8;
    ``None`` picks the smallest that holds the colours the pixels use (depth 1
    only for black and white).  The colours are kept exactly: an image with more
    colours than the depth holds raises :class:`ImageError`.

    ``dst`` is a path or a writable binary file object.  A path is replaced
    atomically: the file is written under a temporary name in the same folder
    and renamed over it, so a failed write leaves an existing file as it was.
    """
    want = _check_depth(depth)
    pixels, width, height = _pixels(image)
    if palette is None:
        if not isinstance(image, Image):
            raise TypeError("a palette is needed with an array of indexes")
        colours = _used_palette(image)
    else:
        colours = _palette_bytes(palette)

    def encode(fd: int, name: Optional[str]) -> Tuple[Optional[bytes], int]:
        return _encode(_wpgflt.PIXELS_PALETTE, width, height, pixels, colours, None, want, fd,
                       name)

    return _save(dst, encode)
