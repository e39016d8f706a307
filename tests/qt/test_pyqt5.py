"""The samples through PyQt5's QImage and QImageReader, with the build tree's
Qt 5 plugin: each as wpgtool decodes it, its size and format known before it
is read, and a damaged file refused."""
import os
import subprocess
import sys

from PyQt5.QtCore import QSize
from PyQt5.QtGui import QImage, QImageReader

TOOL = os.environ["WPGTOOL"]
SAMPLES = os.environ["WPG_SAMPLES"]
WORK = os.environ["WPG_WORK_DIR"]
NAMES = {"rings-1bit.wpg": QImage.Format_Mono, "wheel-4bit.wpg": QImage.Format_Indexed8,
         "gradient-8bit.wpg": QImage.Format_Grayscale8, "plasma-8bit.wpg": QImage.Format_Indexed8}


def rgb(image):
    image = image.convertToFormat(QImage.Format_RGB32)
    return [image.pixel(x, y) & 0xFFFFFF for y in range(image.height()) for x in range(image.width())]


def main():
    os.makedirs(WORK, exist_ok=True)
    failures = []
    if b"wpg" not in [bytes(f) for f in QImageReader.supportedImageFormats()]:
        failures.append("wpg is not among QImageReader.supportedImageFormats()")
    for name, fmt in NAMES.items():
        path = os.path.join(SAMPLES, name)
        png = os.path.join(WORK, name + ".png")
        subprocess.run([TOOL, "decode", "--force", "-o", png, path], check=True)
        want = QImage(png)
        reader = QImageReader(path)
        if reader.size() != want.size() or reader.imageFormat() != fmt:
            failures.append(f"{name}: size {reader.size()} format {reader.imageFormat()} beforehand")
        got = QImage(path)
        if got.isNull() or got.format() != fmt or rgb(got) != rgb(want):
            failures.append(f"{name}: QImage differs from wpgtool's decode")
        thumb = QImageReader(path)
        thumb.setScaledSize(QSize(32, 24))
        if thumb.read().size() != QSize(32, 24):
            failures.append(f"{name}: the scaled read is not 32 x 24")
    with open(os.path.join(SAMPLES, "wheel-4bit.wpg"), "rb") as f:
        cut = os.path.join(WORK, "cut.wpg")
        with open(cut, "wb") as out:
            out.write(f.read(40))
    if not QImage(cut, "wpg").isNull():
        failures.append("a file cut inside its colour map gave an image")
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
