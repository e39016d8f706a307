"""Types of the C extension; the public names are re-exported by wpgflt."""

import sys
from typing import List, Literal, Optional, Tuple, final, overload

OK: int
ERR_ARGUMENT: int
ERR_NOMEM: int
ERR_LIBRARY: int
ERR_OPEN: int
ERR_FORMAT: int
ERR_WRITE: int
ERR_STOPPED: int
ERR_FILTER: int
ERR_COLOURS: int
ERR_UNSUPPORTED: int
NO_FILTER_RESULT: int
ERR_LIMIT: int
LIST_NOT_WPG: int
LIST_NO_BITMAP: int
LIST_TRUNCATED: int
OP_NONE: int
OP_INFO: int
OP_LOAD: int
OP_SAVE: int
PIXELS_RGB: int
PIXELS_RGBA: int
PIXELS_GRAY: int
PIXELS_PALETTE: int

class HostError(Exception):
    """A failure of the host layer: (status, operation, filter_result,
    system_error, sentence)."""

@final
class Image:
    """A decoded WPG image: one byte a pixel, each a palette index, exported
    through the buffer protocol as a writable (height, width) uint8 array."""

    @property
    def width(self) -> int:
        """Width in pixels."""
    @property
    def height(self) -> int:
        """Height in rows."""
    @property
    def depth(self) -> int:
        """Bits per pixel of the file: 1, 4 or 8."""
    @property
    def colors_used(self) -> int:
        """Palette entries the file gives."""
    @property
    def palette(self) -> List[Tuple[int, int, int]]:
        """The 2**depth colours as (red, green, blue) tuples."""
    @property
    def palette_bytes(self) -> bytes:
        """The palette as 3 * 2**depth bytes."""
    def tobytes(self) -> bytes:
        """A copy of the pixels as bytes: width x height indexes, row 0 first."""
    if sys.version_info >= (3, 12):
        def __buffer__(self, flags: int) -> memoryview:
            """The pixels as a (height, width) array of unsigned bytes."""

def open_filter(path: str) -> None:
    """Loads the filter library at path; later calls do nothing."""

def filter_path() -> str:
    """The path the filter library was loaded from."""

def info(source: object, is_path: bool) -> Tuple[int, int, int, int, str]:
    """Runs the filter's info query."""

def probe(source: object, is_path: bool) -> Tuple[int, int, int, int, bytes]:
    """The first bitmap's size, depth, colours used and palette."""

@overload
def read(source: object, is_path: bool, table: Optional[bytes] = None, max_pixels: int = 0,
         partial: Literal[False] = False) -> Image:
    """Loads the first bitmap as an Image, each index mapped through table when
    given; refused above max_pixels (0: no limit)."""
@overload
def read(source: object, is_path: bool, table: Optional[bytes], max_pixels: int,
         partial: Literal[True]) -> Tuple[Image, Optional[Tuple[int, int, int, int, str]]]:
    """With partial: the image and None, or the rows decoded and the failure's
    arguments."""

def head(data: bytes) -> Tuple[int, int, int, int, int, int, int, int]:
    """The first bitmap's head from any prefix of a file: (problems, found,
    width, height, depth, x resolution, y resolution, header complete)."""

def encode(format: int, width: int, height: int, pixels: object, palette: Optional[bytes],
           alpha: Optional[bytes], depth: int, fd: int) -> Tuple[Optional[bytes], int]:
    """Maps the picture onto a WPG palette and saves it."""

def sentence(operation: int, code: int) -> str:
    """The host layer's sentence for an entry point's result."""
