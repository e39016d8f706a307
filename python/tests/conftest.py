"""Shared fixtures: the samples, wpgtool as the reference decoder and encoder,
and a small builder for hand-made WPG files.

The tests run against the installed package (the test command installs it into
a fresh venv first).  WPGTOOL names the wpgtool to compare with; by default the
native build's.
"""

from __future__ import annotations

import os
import struct
import subprocess
from pathlib import Path
from typing import List, Optional, Sequence, Tuple

import pytest

REPOSITORY = Path(__file__).resolve().parents[2]
SAMPLES = sorted((REPOSITORY / "samples").glob("*.wpg"))


def wpgtool_path() -> Path:
    tool = Path(os.environ.get("WPGTOOL", REPOSITORY / "build" / "native" / "bin" / "wpgtool"))
    if not tool.is_file():
        pytest.fail(f"wpgtool not found at {tool}: build the native preset or set WPGTOOL")
    return tool


def run_wpgtool(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([str(wpgtool_path()), *args], capture_output=True, text=True,
                          check=False)


def read_ppm(path: Path) -> Tuple[int, int, bytes]:
    """(width, height, RGB bytes) of a binary PPM with maxval 255."""
    data = path.read_bytes()
    fields: List[bytes] = []
    pos = 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    assert fields[0] == b"P6" and fields[3] == b"255"
    width, height = int(fields[1]), int(fields[2])
    pixels = data[pos + 1:]
    assert len(pixels) == width * height * 3
    return width, height, pixels


def wpgtool_rgb(wpg: Path, tmp_path: Path) -> Tuple[int, int, bytes]:
    """wpgtool's decode of a WPG file as (width, height, RGB bytes)."""
    out = tmp_path / (wpg.stem + "-wpgtool.ppm")
    result = run_wpgtool("decode", "-f", "-o", str(out), str(wpg))
    assert result.returncode == 0, result.stderr
    return read_ppm(out)


def write_ppm(path: Path, width: int, height: int, rgb: bytes) -> None:
    path.write_bytes(b"P6\n%d %d\n255\n" % (width, height) + rgb)


def colours_of(indexes: bytes, palette: Sequence[Tuple[int, int, int]]) -> bytes:
    """The RGB bytes of indexes through palette."""
    table = [bytes(entry) for entry in palette]
    return b"".join(table[i] for i in indexes)


# ---- hand-made files ------------------------------------------------------

HEADER = bytes([0xFF, 0x57, 0x50, 0x43, 0x10, 0, 0, 0, 0x01, 0x16, 0x01, 0x00, 0, 0, 0, 0])


def record(kind: int, content: bytes, form: Optional[str] = None) -> bytes:
    """A record with its length in the short, medium or long form (the
    shortest that fits unless form says otherwise)."""
    n = len(content)
    if form is None:
        form = "short" if n < 0xFF else "medium" if n < 0x8000 else "long"
    if form == "short":
        length = bytes([n])
    elif form == "medium":
        length = b"\xff" + struct.pack("<H", n)
    else:
        length = b"\xff" + struct.pack("<HH", (n >> 16) | 0x8000, n & 0xFFFF)
    return bytes([kind]) + length + content


def colour_map(colours: Sequence[Tuple[int, int, int]], start: int = 0) -> bytes:
    return record(0x0E, struct.pack("<HH", start, len(colours)) +
                  b"".join(bytes(c) for c in colours))


def bitmap(width: int, height: int, depth: int, data: bytes, form: str = "long",
           resolution: Tuple[int, int] = (75, 75)) -> bytes:
    return record(0x0B, struct.pack("<HHHHH", width, height, depth, *resolution) + data, form)


def wpg_file(*records: bytes, end: bool = True) -> bytes:
    return HEADER + record(0x0F, b"\x01\x00\x00\x00\x00\x00") + b"".join(records) + (
        b"\x10\x00" if end else b"")


@pytest.fixture(params=SAMPLES, ids=[p.name for p in SAMPLES])
def sample(request: pytest.FixtureRequest) -> Path:
    return request.param
