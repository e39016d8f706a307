// The Qt plugin's image handler on its read path, as QImageReader drives it:
// canRead, the size and image format asked for before reading, a scaled
// size, read.  The handler's source is compiled here with coverage, on the
// built host layer, filter and stand-in kernel (as a Qt program reaches
// them), with Qt 6.
//
// Input: byte 0 picks the size asked for (low two bits: the image's own,
// half, at most 48 x 48, twice as wide and half as tall; a read above a
// megapixel asks for 48 x 48 instead) and whether size and format are asked
// for before reading (bit 2); the rest is the file.  An image of more than
// 16 megapixels is read only with the 48 x 48 request: each read of it
// walks all its rows, and doing that for every request took most of the
// runs' time.
//
// What must hold: canRead exactly for the image header's bytes; a read
// succeeds exactly when the handler has no sentence; a successful read gives
// an image of the size asked for (or the image's), in the format announced
// when it is not scaled, every index inside its colour table; a failed read
// gives no image or one of the size it would have had.
#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QLoggingCategory>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "plugins/qt/wpg_handler.h"

namespace
{

constexpr int SMALL_SIDE = 48;
constexpr qint64 FULL_SIZE_PIXELS = 1 << 20;
constexpr qint64 LARGE_PIXELS = 1 << 24;

enum SizeRequest { KEEP = 0, HALF = 1, SMALL = 2, WIDE = 3 };

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_qt: %s\n", what);
    std::abort();
}

bool headerMatches(const uint8_t* file, size_t size)
{
    return size >= 11 && file[0] == 0xFF && file[1] == 'W' && file[2] == 'P' && file[3] == 'C' &&
           file[9] == 0x16 && file[10] == 1;
}

QSize requested(int request, const QSize& image)
{
    QSize size = image;
    switch (request) {
    case HALF: size = QSize((image.width() + 1) / 2, (image.height() + 1) / 2); break;
    case SMALL: size = image.boundedTo(QSize(SMALL_SIDE, SMALL_SIDE)); break;
    case WIDE: size = QSize(image.width() * 2, (image.height() + 1) / 2); break;
    default: break;
    }
    if (qint64(size.width()) * size.height() > FULL_SIZE_PIXELS) {
        size = size.boundedTo(QSize(SMALL_SIDE, SMALL_SIDE));
    }
    return size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    static const bool quiet = [] {
        QLoggingCategory::setFilterRules(QStringLiteral("wpgflt.qt.warning=false"));
        return true;
    }();
    (void)quiet;
    const int request = data[0] & 3;
    const bool askFirst = (data[0] & 4) != 0;
    const uint8_t* file = data + 1;
    const size_t fileSize = size - 1;

    QByteArray bytes(reinterpret_cast<const char*>(file), static_cast<int>(fileSize));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    wpgqt::WpgHandler handler;
    handler.setDevice(&buffer);
    if (handler.canRead() != headerMatches(file, fileSize) || buffer.pos() != 0) {
        fail("canRead disagrees with the header's bytes, or consumed them");
    }
    int announced = -1;
    if (askFirst) {
        const QVariant format = handler.option(QImageIOHandler::ImageFormat);
        announced = format.isValid() ? format.toInt() : -1;
    }
    const QVariant sizeOption = handler.option(QImageIOHandler::Size);
    const QSize imageSize = sizeOption.toSize();
    if (sizeOption.isValid() != handler.errorText().isEmpty()) {
        fail("a size given with a sentence, or none without one");
    }
    if (sizeOption.isValid() && (imageSize.width() < 1 || imageSize.height() < 1 ||
                                 imageSize.width() > 65535 || imageSize.height() > 65535)) {
        fail("a size no WPG image has");
    }
    if (qint64(imageSize.width()) * imageSize.height() > LARGE_PIXELS && request != SMALL) {
        return 0;
    }
    QSize want = imageSize;
    if (sizeOption.isValid()) {
        want = requested(request, imageSize);
        if (want != imageSize) {
            handler.setOption(QImageIOHandler::ScaledSize, want);
        }
    }
    QImage image;
    const bool ok = handler.read(&image);
    if (ok != handler.errorText().isEmpty()) {
        fail("read's result and its sentence disagree");
    }
    if (ok && (!sizeOption.isValid() || image.size() != want)) {
        fail("a read that succeeded gave an image of another size");
    }
    if (!ok && !image.isNull() && image.size() != want) {
        fail("a failed read kept an image of another size");
    }
    if (ok && want == imageSize && announced >= 0 && image.format() != announced) {
        fail("the image's format is not the one announced");
    }
    if (!image.isNull() && image.format() == QImage::Format_Indexed8) {
        for (int y = 0; y < image.height(); ++y) {
            const uchar* line = image.constScanLine(y);
            for (int x = 0; x < image.width(); ++x) {
                if (line[x] >= image.colorCount()) {
                    fail("an index past the colour table");
                }
            }
        }
    }
    return 0;
}
