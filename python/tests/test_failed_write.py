"""wpgflt.write and Pillow's save when the filter reports the save as failed:
each runs in a Python of its own with a kernWrite preloaded that fails the end
record or the length patch (WPGFLT_WRITE_FAULT names that library; the test
command sets it).  Nothing may then appear under the destination's name."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import numpy
import pytest

import wpgflt

FAULT = os.environ.get("WPGFLT_WRITE_FAULT", "")
pytestmark = pytest.mark.skipif(not FAULT, reason="WPGFLT_WRITE_FAULT names no failing kernWrite")

# Saves one image to each destination the arguments name and reports what each
# save gave: the exception's class, code and filter result, and the bytes a
# file object received.
SCRIPT = r"""
import io, json, sys
import numpy
from PIL import Image
import wpgflt
import wpgflt.pillow

indexes = numpy.arange(400, dtype=numpy.uint8).reshape(10, 40) % 7
palette = [(i * 30, 255 - i * 30, i) for i in range(7)]
picture = Image.fromarray(indexes * 30, "L")
report = []
for kind, where in json.loads(sys.argv[1]):
    buffer = io.BytesIO()
    dst = buffer if where is None else where
    try:
        if kind == "write":
            wpgflt.write(dst, indexes, depth=4, palette=palette)
        else:
            picture.save(dst, format="WPG")
        report.append(["saved", len(buffer.getvalue())])
    except wpgflt.Error as err:
        report.append([type(err).__name__, err.code, err.filter_result, len(buffer.getvalue())])
print(json.dumps(report))
"""


@pytest.mark.parametrize("size", [2, 4], ids=["end record", "length patch"])
def test_failed_save_leaves_no_file(tmp_path: Path, size: int) -> None:
    old = tmp_path / "old.wpg"
    indexes = numpy.zeros((3, 5), dtype=numpy.uint8)
    wpgflt.write(old, indexes, depth=1, palette=[(0, 0, 0), (255, 255, 255)])
    before = old.read_bytes()
    # Pillow empties an existing file before any plugin runs, so only wpgflt.write
    # can keep an old file whole; a Pillow save is tried on a new name only.
    saves = [["write", str(tmp_path / "new.wpg")], ["write", str(old)], ["write", None],
             ["pillow", str(tmp_path / "new.wpg")], ["pillow", None]]
    env = dict(os.environ, LD_PRELOAD=FAULT, WPGFLT_FAIL_WRITE_OF=str(size))
    result = subprocess.run([sys.executable, "-c", SCRIPT, json.dumps(saves)], capture_output=True,
                            text=True, env=env, check=False, timeout=120)
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    write_error = wpgflt._wpgflt.ERR_WRITE
    assert report == [["FileError", write_error, -5, 0]] * len(saves)
    assert not (tmp_path / "new.wpg").exists()
    assert old.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["old.wpg"]
