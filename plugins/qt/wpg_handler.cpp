/*
 * Carries Qt's image reading and writing over to the host layer. The first question about a file
 * runs probe(), which takes the rest of the device into data_ and sets header_ from it; size,
 * format and read() then work from those two members, so the device is consumed only once. read()
 * chooses a QImage format and a ReadRun mode, has the filter send its rows to onRow, and fills
 * whatever rows did not arrive. write() goes the other way: writeImage() maps the colours, encodes
 * into memory and hands the device one finished block, and a failure there leads to
 * discardOutput(). Sentences about failures are kept in error_ by fail().
 */
#include "wpg_handler.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include <QFile>
#include <QImageReader>
#include <QList>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QVariant>

#include "plugins/gdk-pixbuf/row_scaler.h"

Q_LOGGING_CATEGORY(lcWpg, "wpgflt.qt")

namespace wpgqt
{

namespace
{

// canRead() looks at bytes up to index 10, so 11 is the least it can decide on.
constexpr int HEADER_BYTES = 11;
constexpr uint8_t IMAGE_FILE_TYPE = 0x16;
constexpr uint8_t MAJOR_VERSION = 1;
constexpr int MAX_SIDE = 65535;
// Header, start record, the largest colour map, bitmap head and end record.
constexpr uint64_t FRAMING_BYTES = 1024;

// Callers test filter for null and, if it is, report error instead of going on.
struct LoadedFilter {
    WpgHostFilter* filter = nullptr;
    WpgHostError error{};
};

// The filter library, loaded on first use and kept for the life of the
// process; searched beside the host layer's own library, where the install
// puts it.
const LoadedFilter& hostFilter()
{
    static LoadedFilter loaded;
    static std::once_flag once;
    // call_once makes this hold when several threads read their first image together. The outcome
    // is kept either way: a failed load is not tried again, and later callers get the same error.
    std::call_once(once,
                   [] { wpgHostOpenFilter(nullptr, nullptr, 0, &loaded.filter, &loaded.error); });
    return loaded;
}

QString hostSentence(const WpgHostError& error)
{
    // The fallback keeps the sentence from being empty, because an empty errorText() stands for
    // success.
    return error.text[0] != '\0' ? QString::fromUtf8(error.text)
                                 : QStringLiteral("the WPG filter failed");
}

int luminance(const uint8_t* rgb)
{
    // The weights add up to 1000 and the sum is left undivided, since it is only compared: white
    // gives 255000, pure green 149685.
    return 299 * rgb[0] + 587 * rgb[1] + 114 * rgb[2];
}

// The palette entry closest to white, for the rows a damaged file never
// delivered.
int lightestEntry(const WpgHostImage& image, int entries)
{
    // Starting at 0 with a strict comparison gives ties to the lowest index, so a palette of equal
    // colours yields 0.
    int best = 0;
    for (int i = 1; i < entries; ++i) {
        if (luminance(image.palette + 3 * i) > luminance(image.palette + 3 * best)) {
            best = i;
        }
    }
    return best;
}

bool allGray(const WpgHostImage& image, int entries)
{
    // One coloured entry is enough for false, even if no pixel uses it, because only the palette
    // is looked at and not the rows.
    for (int i = 0; i < entries; ++i) {
        const uint8_t* c = image.palette + 3 * i;
        if (c[0] != c[1] || c[1] != c[2]) {
            return false;
        }
    }
    return true;
}

bool allocate(const QSize& size, QImage::Format format, QImage* image)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // In Qt 6 this call also enforces QImageReader's allocation limit; the Qt 5 branch can fail
    // only by giving a null image.
    return QImageIOHandler::allocateImage(size, format, image);
#else
    *image = QImage(size, format);
    return !image->isNull();
#endif
}

// How onRow stores a row: packed bits copied, indexes unpacked one to a byte, indexes turned into
// gray levels, or rows averaged into fewer.
enum class Mode { Mono, Indexed, Gray, Scaled };

// The state of one load, passed through the host layer as the context pointer of onRow. Width,
// height and depth are those of the file's bitmap as probe() found them, not those of a scaled
// result.
struct ReadRun {
    Mode mode = Mode::Indexed;
    QImage* image = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t depth = 0;
    // Gray level for each palette index; used in Gray mode only, with the first 2^depth entries
    // set.
    uint8_t grayOf[256] = {};
    wpgpixbuf::RowScaler scaler;
    uint32_t rowsDone = 0;  // output rows written, from the top
};

// Receives one source row and puts it into the image. Returning 0 ends the load, which read() then
// sees as WPG_HOST_ERR_STOPPED.
int32_t onRow(void* context, const WpgHostImage* image, int32_t rowIndex, const uint8_t* row)
{
    auto& run = *static_cast<ReadRun*>(context);
    // The image and the scaler were sized from header_, so a row of another geometry could be
    // written outside their buffers. The sign is tested before the cast, which would turn -1 into
    // a huge index.
    if (rowIndex < 0 || static_cast<uint32_t>(rowIndex) >= run.height ||
        image->bitsPerPixel != run.depth || static_cast<uint32_t>(image->width) != run.width) {
        return 0;
    }
    const auto index = static_cast<uint32_t>(rowIndex);
    switch (run.mode) {
    case Mode::Mono:
        // Format_Mono holds eight pixels a byte too, so the row is copied as it comes. Scan lines
        // are padded to 4 bytes: a row 10 pixels wide fills 2 of them.
        std::memcpy(run.image->scanLine(rowIndex), row, static_cast<size_t>(image->rowBytes));
        break;
    case Mode::Indexed:
        wpgHostUnpackRow(row, run.width, run.depth, run.image->scanLine(rowIndex));
        break;
    case Mode::Gray: {
        uint8_t* line = run.image->scanLine(rowIndex);
        // The indexes are unpacked into the scan line itself and then replaced in place, so no
        // second buffer is needed.
        wpgHostUnpackRow(row, run.width, run.depth, line);
        for (uint32_t x = 0; x < run.width; ++x) {
            line[x] = run.grayOf[line[x]];
        }
        break;
    }
    case Mode::Scaled: {
        // Several source rows can fall on one output row, so the scaler says which scan line this
        // one belongs to.
        const uint32_t outRow = run.scaler.outputRowOf(index);
        const int64_t done =
            run.scaler.addRow(index, row, run.image->scanLine(static_cast<int>(outRow)));
        // A negative result means no output row was completed by this source row. Otherwise it is
        // the index of a completed row: 4 makes rowsDone 5.
        if (done >= 0) {
            run.rowsDone = static_cast<uint32_t>(done) + 1;
        }
        // Returns here because the assignment after the switch counts source rows, while rowsDone
        // must count output rows in this mode.
        return WPG_HOST_OK;
    }
    }
    // Taken from the index rather than counted, which relies on rows arriving from the top down:
    // after row 9 it is 10, and read() fills from row 10.
    run.rowsDone = index + 1;
    return WPG_HOST_OK;
}

// The most bytes the filter can write for the image: the encoder never
// expands a row by more than a code byte per 125 literal bytes.
size_t fileBound(uint32_t width, uint32_t height, int32_t depth)
{
    // The 64th part is a little more than one byte in 125, and 4 bytes a row cover the rounding.
    // For 640 x 480 at 8 bits: 640 + 10 + 4 = 654 bytes a row, 313920 for the rows and 314944 with
    // the framing.
    const uint64_t rowBytes = wpgHostPackedRowBytes(width, depth);
    return static_cast<size_t>(FRAMING_BYTES + uint64_t{height} * (rowBytes + rowBytes / 64 + 4));
}

// After a failed write: a save file is abandoned, and a file that was empty
// when the write began (created or truncated for it) is removed.
void discardOutput(QIODevice* device, qint64 sizeAtStart)
{
    // After cancelWriting() a later commit() fails, and the file that was to be replaced stays as
    // it was.
    if (auto* save = qobject_cast<QSaveFile*>(device)) {
        save->cancelWriting();
        return;
    }
    auto* file = qobject_cast<QFile*>(device);
    // A file that already had content is kept, and so is a device that is no file, such as a
    // buffer. Without a device sizeAtStart is -1 and both casts give null.
    if (file && sizeAtStart == 0 && !file->fileName().isEmpty()) {
        file->remove();
    }
}

WpgHostLimits withoutPixelLimit(WpgHostLimits limits)
{
    // The limits come by value, so the caller's copy keeps its pixel limit.
    limits.maxPixels = 0;
    return limits;
}

// 1073741824 as "1,073,741,824", as the host layer writes its limits.
QString groupedDigits(uint64_t value)
{
    QString digits = QString::number(qulonglong(value));
    // Working from the right keeps the positions still to come valid after each insertion. The
    // test at > 0 prevents a leading comma: 123456 gets one at 3 and stops at 0. The index has to
    // be signed, as it starts below zero for fewer than three digits.
    for (auto at = digits.size() - 3; at > 0; at -= 3) {
        digits.insert(at, QLatin1Char(','));
    }
    return digits;
}

// Reads the rest of the device into out; false when it holds more than
// maxBytes (0: no limit), found before reading where the device knows its size.
bool readWithin(QIODevice* device, uint64_t maxBytes, QByteArray& out)
{
    // With a known size an oversized file is refused before any of it is held in memory.
    if (!device->isSequential()) {
        const qint64 left = device->size() - device->pos();
        if (maxBytes != 0 && left > 0 && uint64_t(left) > maxBytes) {
            return false;
        }
        out = device->readAll();
        // Checked again on what really came, since the file may have grown or may report no useful
        // size.
        return maxBytes == 0 || uint64_t(out.size()) <= maxBytes;
    }
    out.clear();
    char chunk[64 * 1024];
    qint64 n;
    while ((n = device->read(chunk, sizeof chunk)) > 0) {
        // Tested before appending, so out never grows past the limit. The loop ends on 0 and on -1
        // alike; true therefore means that the limit held, not that the device had no error.
        if (maxBytes != 0 && uint64_t(out.size()) + uint64_t(n) > maxBytes) {
            return false;
        }
        out.append(chunk, static_cast<int>(n));
    }
    return true;
}

QString deviceName(QIODevice* device)
{
    // QFileDevice is the common base of QFile and QSaveFile. For other devices the name is empty
    // and fail() logs the sentence alone.
    if (auto* file = qobject_cast<QFileDevice*>(device)) {
        return file->fileName();
    }
    return {};
}

}  // namespace

bool WpgHandler::canRead(QIODevice* device)
{
    if (!device) {
        return false;
    }
    // peek() leaves the position alone, so the handler can still read the file from its first
    // byte.
    const QByteArray head = device->peek(HEADER_BYTES);
    if (head.size() < HEADER_BYTES) {
        return false;
    }
    // Compared as unsigned bytes, because a signed char holding 0xFF is -1 and would not equal
    // 0xFF.
    const auto* b = reinterpret_cast<const uint8_t*>(head.constData());
    return b[0] == 0xFF && b[1] == 'W' && b[2] == 'P' && b[3] == 'C' && b[9] == IMAGE_FILE_TYPE &&
           b[10] == MAJOR_VERSION;
}

bool WpgHandler::canRead() const
{
    // Once probe() has run, the device has been read and its header can no longer be peeked at, so
    // the probe's result answers instead.
    if (probed_ ? probeOk_ : canRead(device())) {
        setFormat("wpg");
        return true;
    }
    return false;
}

bool WpgHandler::fail(const QString& sentence) const
{
    // error_ is mutable because const calls such as option() get here through probe(). The result
    // is false so that callers can write "return fail(...)".
    error_ = sentence;
    const QString name = deviceName(device());
    qCWarning(lcWpg).noquote() << (name.isEmpty() ? sentence
                                                  : name + QStringLiteral(": ") + sentence);
    return false;
}

bool WpgHandler::failHost(const WpgHostError& error, Direction direction) const
{
    // The direction matters only for a refusal by the limits, where reading and writing have
    // different remedies.
    if (error.status != WPG_HOST_ERR_LIMIT) {
        return fail(hostSentence(error));
    }
    return fail(
        hostSentence(error) +
        (direction == Reading
             ? QStringLiteral(" (read it at a smaller size with QImageReader::setScaledSize)")
             : QStringLiteral(" (scale the image down before writing it)")));
}

bool WpgHandler::probe() const
{
    // Runs the set-up once per handler, whether it succeeds or not, because a second run would
    // find the device already read.
    if (!probed_) {
        probed_ = true;
        probeOk_ = runProbe();
        probeError_ = error_;
    } else if (!probeOk_) {
        // read() clears error_ before it probes, so the first sentence is put back here without
        // being logged a second time.
        error_ = probeError_;  // said once already
    }
    return probeOk_;
}

bool WpgHandler::runProbe() const
{
    if (!device()) {
        return fail(QStringLiteral("there is no device to read from"));
    }
    const LoadedFilter& loaded = hostFilter();
    if (!loaded.filter) {
        return failHost(loaded.error);
    }
    // The file is held whole while it is read, so the layer's byte limit
    // for spooled input applies to it.
    const uint64_t maxBytes = wpgHostDefaultLimits().maxBytes;
    if (!readWithin(device(), maxBytes, data_)) {
        // Lets go of what a sequential device delivered before it passed the limit.
        data_.clear();
        return fail(QStringLiteral("the file is larger than the limit of %1 bytes for one read")
                        .arg(groupedDigits(maxBytes)));
    }
    const WpgHostSource source =
        wpgHostMemorySource(data_.constData(), static_cast<size_t>(data_.size()));
    WpgHostError error{};
    // Only the size, depth and palette are read here: no pixel limit yet, so
    // that a caller can learn the size of any image and ask for less.
    const WpgHostLimits sizeOnly = withoutPixelLimit(wpgHostDefaultLimits());
    // The callback returns 0 at the first row, which is why WPG_HOST_ERR_STOPPED counts as success
    // below. By then header_ has been filled.
    const int32_t status = wpgHostLoadRows(
        loaded.filter, &source,
        [](void*, const WpgHostImage*, int32_t, const uint8_t*) { return 0; }, nullptr, &header_,
        &sizeOnly, &error);
    if (status != WPG_HOST_OK && status != WPG_HOST_ERR_STOPPED) {
        return failHost(error);
    }
    // Later code casts these sizes to unsigned and allocates by them, so it relies on both being
    // at least 1.
    if (header_.width <= 0 || header_.height <= 0) {
        return fail(QStringLiteral("the bitmap has no pixels (%1 x %2)")
                        .arg(header_.width)
                        .arg(header_.height));
    }
    return true;
}

QImage::Format WpgHandler::decodedFormat() const
{
    // One-bit files stay Format_Mono whatever their two colours are; the colour table carries
    // those. For 4 and 8 bits the test covers 16 or 256 entries.
    if (header_.bitsPerPixel == 1) {
        return QImage::Format_Mono;
    }
    return allGray(header_, 1 << header_.bitsPerPixel) ? QImage::Format_Grayscale8
                                                       : QImage::Format_Indexed8;
}

bool WpgHandler::read(QImage* out)
{
    error_.clear();
    // The old sentence is cleared first, as probe() may set it again.
    if (!out || !probe()) {
        return false;
    }
    const QSize full(header_.width, header_.height);
    // Asking for exactly the file's size takes the unscaled path and so keeps the palette or gray
    // format. A default QSize is invalid and means no request, whereas 0 x 0 is valid and is
    // refused below.
    const bool scaled = scaledSize_.isValid() && scaledSize_ != full;
    if (scaled && scaledSize_.isEmpty()) {
        return fail(QStringLiteral("the size asked for, %1 x %2, has no pixels")
                        .arg(scaledSize_.width())
                        .arg(scaledSize_.height()));
    }
    // A larger size is read at the image's own size along that side and then
    // scaled up, as Qt would scale it.
    const QSize decoded = scaled ? full.boundedTo(scaledSize_) : full;
    // Averaged pixels have colours the palette lacks, hence RGB888. A 1000 x 800 bitmap asked for
    // at 2000 x 400 is decoded at 1000 x 400 and widened after the load.
    const QImage::Format format = scaled ? QImage::Format_RGB888 : decodedFormat();

    // The pixel limit is the layer's, applied to the image this read makes,
    // before anything is allocated: at full size the file's bitmap (which the
    // load checks again), in a scaled read the smaller image, whose source
    // rows only stream through the scaler.
    const WpgHostLimits defaults = wpgHostDefaultLimits();
    WpgHostInfo made{};
    made.width = decoded.width();
    made.height = decoded.height();
    made.bitsPerPixel = header_.bitsPerPixel;
    WpgHostError limitError{};
    if (wpgHostCheckLoadable(&made, &defaults, &limitError) != WPG_HOST_OK) {
        return failHost(limitError, Reading);
    }
    // The load measures the file's own bitmap, so with the default limit it would refuse the very
    // images a scaled read is meant to open.
    const WpgHostLimits loadLimits = scaled ? withoutPixelLimit(defaults) : defaults;

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // Qt refuses an image above its allocation limit; saying which limit,
    // and how to raise it, is more use than its own warning.
    const int limitMiB = QImageReader::allocationLimit();
    const uint64_t bits = format == QImage::Format_Mono     ? 1
                          : format == QImage::Format_RGB888 ? 24
                                                            : 8;
    // Scan lines are rounded up to 4 bytes: 10 RGB888 pixels are 240 bits, (240 + 31) / 32 = 8
    // words, 32 bytes.
    const uint64_t bytes =
        (bits * uint64_t(decoded.width()) + 31) / 32 * 4 * uint64_t(decoded.height());
    if (limitMiB > 0 && bytes > uint64_t(limitMiB) * 1024 * 1024) {
        // The MiB figure is rounded up, so one byte over a limit of 128 is shown as 129 and not as
        // 128.
        return fail(
            QStringLiteral("the image is %1 x %2 pixels: at that size it takes %3 MiB, more "
                           "than the limit of %4 MiB (raise it with "
                           "QImageReader::setAllocationLimit, or ask for a smaller size)")
                .arg(decoded.width())
                .arg(decoded.height())
                .arg((bytes + (1u << 20) - 1) >> 20)
                .arg(limitMiB));
    }
#endif
    // A new QImage has uninitialised pixels, so each row must either be finished by onRow or be
    // filled after the load.
    QImage image;
    if (!allocate(decoded, format, &image)) {
        return fail(QStringLiteral("not enough memory for a %1 x %2 pixel image")
                        .arg(decoded.width())
                        .arg(decoded.height()));
    }

    ReadRun run;
    run.image = &image;
    run.width = static_cast<uint32_t>(header_.width);
    run.height = static_cast<uint32_t>(header_.height);
    run.depth = header_.bitsPerPixel;
    const int entries = 1 << header_.bitsPerPixel;
    // 0xFF bytes are white in RGB888 and Grayscale8. The palette formats replace this by an index
    // below.
    int fill = 0xFF;
    if (scaled) {
        run.mode = Mode::Scaled;
        if (!run.scaler.start(run.width, run.height, run.depth, header_.palette,
                              static_cast<uint32_t>(decoded.width()),
                              static_cast<uint32_t>(decoded.height()))) {
            return fail(QStringLiteral("the bitmap's depth is not 1, 4 or 8"));
        }
    } else if (format == QImage::Format_Grayscale8) {
        run.mode = Mode::Gray;
        for (int i = 0; i < entries; ++i) {
            // Red stands for all three components, since allGray() found them equal.
            run.grayOf[i] = header_.palette[3 * i];
        }
    } else {
        // The table has an entry for each value a pixel of this depth can hold, 2, 16 or 256, so
        // no index can fall outside it.
        QVector<QRgb> table(entries);
        for (int i = 0; i < entries; ++i) {
            const uint8_t* c = header_.palette + 3 * i;
            table[i] = qRgb(c[0], c[1], c[2]);
        }
        image.setColorTable(table);
        const int lightest = lightestEntry(header_, entries);
        run.mode = format == QImage::Format_Mono ? Mode::Mono : Mode::Indexed;
        // A mono byte holds eight pixels, so the index 1 becomes 0xFF and 0 becomes 0x00; an
        // Indexed8 byte is the index itself.
        fill = run.mode == Mode::Mono ? (lightest ? 0xFF : 0x00) : lightest;
    }

    const LoadedFilter& loaded = hostFilter();
    const WpgHostSource source =
        wpgHostMemorySource(data_.constData(), static_cast<size_t>(data_.size()));
    WpgHostImage loadedImage{};
    WpgHostError error{};
    // Decodes from data_ and not from the device, so read() can be called again. The set-up runs
    // anew into loadedImage, and onRow checks each row against the probe's values.
    const int32_t status =
        wpgHostLoadRows(loaded.filter, &source, onRow, &run, &loadedImage, &loadLimits, &error);
    const auto rowBytes = static_cast<size_t>(image.bytesPerLine());
    // Does nothing after a complete load. In a scaled read it also overwrites an output row that
    // was begun but not finished, as rowsDone leaves that one out.
    for (int y = static_cast<int>(run.rowsDone); y < image.height(); ++y) {
        std::memset(image.scanLine(y), fill, rowBytes);
    }
    if (scaled && decoded != scaledSize_) {
        image = image.scaled(scaledSize_, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    if (status != WPG_HOST_OK) {
        // The rows that were read are handed out although the result is false. If none was
        // finished, the caller's image is not touched.
        if (run.rowsDone > 0) {
            *out = image;
        }
        if (status == WPG_HOST_ERR_STOPPED) {
            return fail(QStringLiteral("the bitmap changed between its set-up and its rows"));
        }
        return failHost(error);
    }
    // Checked apart from the status, so that a load that ends well but short is not passed off as
    // a whole image.
    if (run.rowsDone < static_cast<uint32_t>(decoded.height())) {
        return fail(QStringLiteral("the bitmap delivered %1 of its %2 rows")
                        .arg(run.rowsDone)
                        .arg(decoded.height()));
    }
    *out = image;
    return true;
}

bool WpgHandler::write(const QImage& image)
{
    error_.clear();
    QIODevice* out = device();
    // Measured before anything is written, because afterwards a file that was empty could no
    // longer be told from one that had content.
    const qint64 sizeAtStart = out ? out->size() : -1;
    if (writeImage(image)) {
        return true;
    }
    discardOutput(out, sizeAtStart);
    return false;
}

bool WpgHandler::writeImage(const QImage& source)
{
    QIODevice* out = device();
    if (!out) {
        return fail(QStringLiteral("there is no device to write to"));
    }
    // setOption() cannot report a failure, so a bad sub-type is kept until here.
    if (!badSubType_.isEmpty()) {
        return fail(QStringLiteral("WPG sub-type must be 1, 4 or 8, not \"%1\"")
                        .arg(QString::fromLatin1(badSubType_)));
    }
    if (source.isNull()) {
        return fail(QStringLiteral("the image is empty"));
    }
    if (source.width() > MAX_SIDE || source.height() > MAX_SIDE) {
        return fail(QStringLiteral("is %1 x %2 pixels; WPG holds at most 65535 x 65535")
                        .arg(source.width())
                        .arg(source.height()));
    }
    const LoadedFilter& loaded = hostFilter();
    if (!loaded.filter) {
        return failHost(loaded.error);
    }

    // The picture as the host layer's colour mapper takes it: palette images
    // with their table (which it keeps when it fits), gray as gray, all else
    // as RGB or RGBA bytes.
    QImage image;
    WpgHostPicture picture{};
    // picture only points at these vectors and at the image's pixels, so they are declared outside
    // the branches and outlive the mapping.
    std::vector<uint8_t> palette;
    std::vector<uint8_t> alpha;
    const QImage::Format format = source.format();
    // An indexed image without a colour table fails this test and is converted to RGB or RGBA
    // further down.
    if ((format == QImage::Format_Indexed8 || format == QImage::Format_Mono ||
         format == QImage::Format_MonoLSB) &&
        source.colorCount() > 0 && source.colorCount() <= 256) {
        image = format == QImage::Format_Indexed8 ? source
                                                  : source.convertToFormat(QImage::Format_Indexed8);
        // Read from the converted image, since these are the colours its indexes refer to.
        const QVector<QRgb> table = image.colorTable();
        bool opaque = true;
        for (QRgb c : table) {
            palette.insert(palette.end(),
                           {uint8_t(qRed(c)), uint8_t(qGreen(c)), uint8_t(qBlue(c))});
            alpha.push_back(uint8_t(qAlpha(c)));
            opaque = opaque && qAlpha(c) == 255;
        }
        picture.format = WPG_HOST_PIXELS_PALETTE;
        picture.paletteCount = static_cast<int32_t>(table.size());
        // The pointers are taken after the loop, because growing a vector can move its contents.
        picture.palette = palette.data();
        picture.paletteAlpha = opaque ? nullptr : alpha.data();
    } else if (format == QImage::Format_Grayscale8) {
        image = source;
        picture.format = WPG_HOST_PIXELS_GRAY;
    } else if (source.hasAlphaChannel()) {
        image = source.convertToFormat(QImage::Format_RGBA8888);
        picture.format = WPG_HOST_PIXELS_RGBA;
    } else {
        image = source.convertToFormat(QImage::Format_RGB888);
        picture.format = WPG_HOST_PIXELS_RGB;
    }
    // convertToFormat() returns a null image when it cannot allocate.
    if (image.isNull()) {
        return fail(QStringLiteral("not enough memory to convert the image"));
    }
    picture.width = static_cast<uint32_t>(image.width());
    picture.height = static_cast<uint32_t>(image.height());
    // The stride includes the padding: 5 RGB888 pixels take 15 bytes in a scan line of 16.
    picture.stride = static_cast<size_t>(image.bytesPerLine());
    picture.pixels = image.constBits();

    const WpgHostMapRequest request{saveDepth_, 1};
    WpgHostMapped mapped{};
    WpgHostError error{};
    if (wpgHostMapColours(&picture, &request, &mapped, nullptr, &error) != WPG_HOST_OK) {
        return failHost(error, Writing);
    }
    const WpgHostSaveImage saveImage = wpgHostMappedImage(&mapped);
    // Sized by the depth the mapper chose, not by the source's. The file is encoded completely in
    // memory, so an encoding failure leaves the device unwritten.
    WpgHostDestination destination =
        wpgHostMemoryDestination(fileBound(picture.width, picture.height, mapped.depth));
    const int32_t status = wpgHostSave(loaded.filter, &destination, &saveImage, nullptr, &error);
    // Freed only after the save, as saveImage was made from it, and before the status test, so
    // that success and failure both release it.
    wpgHostFreeMapped(&mapped);
    if (status != WPG_HOST_OK) {
        return failHost(error, Writing);
    }
    const auto size = static_cast<qint64>(destination.size);
    const qint64 written = out->write(static_cast<const char*>(destination.data), size);
    wpgHostFree(destination.data);
    // A short count is a failure as much as -1 is, since part of a file is of no use. The
    // comparison needs only the counts, so the block is already freed.
    if (written != size) {
        return fail(QStringLiteral("writing the WPG file failed: %1").arg(out->errorString()));
    }
    return true;
}

QVariant WpgHandler::option(ImageOption option) const
{
    switch (option) {
    // Asking for the size or the format triggers the probe and therefore reads the device.
    case Size: return probe() ? QVariant(QSize(header_.width, header_.height)) : QVariant();
    case ImageFormat: return probe() ? QVariant(static_cast<int>(decodedFormat())) : QVariant();
    case ScaledSize: return scaledSize_;
    case SubType:
        // A depth set for writing comes before the file's own. The test for a readable device
        // keeps a handler opened for writing from probing its output.
        if (saveDepth_ != 0) {
            return QByteArray::number(saveDepth_);
        }
        return device() && device()->isReadable() && probe()
                   ? QVariant(QByteArray::number(header_.bitsPerPixel))
                   : QVariant();
    case SupportedSubTypes: return QVariant::fromValue(QList<QByteArray>{"1", "4", "8"});
    default: return {};
    }
}

void WpgHandler::setOption(ImageOption option, const QVariant& value)
{
    if (option == ScaledSize) {
        scaledSize_ = value.toSize();
    } else if (option == SubType) {
        const QByteArray subType = value.toByteArray();
        // Both members are reset first, so the last value set is the one that counts. "4" sets the
        // depth, "2" is remembered for writeImage() to refuse, and an empty value returns to the
        // default.
        saveDepth_ = 0;
        badSubType_.clear();
        if (subType == "1" || subType == "4" || subType == "8") {
            saveDepth_ = subType.toInt();
        } else if (!subType.isEmpty()) {
            badSubType_ = subType;
        }
    }
}

bool WpgHandler::supportsOption(ImageOption option) const
{
    // Keep this in step with option(); Size, ImageFormat and SupportedSubTypes can be asked for,
    // but setOption() ignores them.
    return option == Size || option == ImageFormat || option == ScaledSize || option == SubType ||
           option == SupportedSubTypes;
}

}  // namespace wpgqt
