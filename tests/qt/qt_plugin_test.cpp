// The WPG image-format plugin through Qt's own API, QImageReader and
// QImageWriter, with QT_PLUGIN_PATH naming the build tree's plugin folder.
// The same source is built against Qt 5 and against Qt 6.  wpgtool is the
// judge: its decode for pixels, its sentences for refusals, its encode for
// the bytes a write must give.
#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QMutex>
#include <QProcess>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace
{

QString toolPath;
QString samplesDir;
QString workDir;

// ---- WPG files built byte by byte ------------------------------------------

struct Bytes : std::vector<uint8_t> {
    void u8(unsigned v)
    {
        push_back(static_cast<uint8_t>(v));
    }
    void u16(unsigned v)
    {
        u8(v & 0xFF);
        u8((v >> 8) & 0xFF);
    }
    void add(const uint8_t* data, size_t n)
    {
        insert(end(), data, data + n);
    }
    QByteArray bytes() const
    {
        return QByteArray(reinterpret_cast<const char*>(data()), static_cast<int>(size()));
    }
};

Bytes wpgHeader(unsigned fileType, unsigned major)
{
    Bytes b;
    b.add(reinterpret_cast<const uint8_t*>("\xFFWPC"), 4);
    b.u16(16);
    b.u16(0);
    b.u8(1);
    b.u8(fileType);
    b.u8(major);
    b.u8(0);
    b.u16(0);
    b.u16(0);
    return b;
}

void wpgStart(Bytes& b, unsigned w, unsigned h)
{
    b.add(reinterpret_cast<const uint8_t*>("\x0F\x06\x01\x00"), 4);
    b.u16(w);
    b.u16(h);
}

void wpgColourMap(Bytes& b, unsigned start, unsigned count, const uint8_t* rgb)
{
    const size_t n = 4 + 3 * size_t{count};
    b.u8(0x0E);
    if (n < 0xFF) {
        b.u8(static_cast<unsigned>(n));
    } else {
        b.u8(0xFF);
        b.u16(static_cast<unsigned>(n));
    }
    b.u16(start);
    b.u16(count);
    b.add(rgb, 3 * size_t{count});
}

// A bitmap record (0x0B, or 0x14 with its 10 leading bytes) in the long
// length form.
void wpgBitmap(Bytes& b, unsigned type, unsigned w, unsigned h, unsigned depth,
               const Bytes& packets)
{
    const size_t length = (type == 0x14 ? 10 : 0) + 10 + packets.size();
    b.u8(type);
    b.u8(0xFF);
    b.u16(static_cast<unsigned>((length >> 16) | 0x8000));
    b.u16(static_cast<unsigned>(length & 0xFFFF));
    for (int i = 0; type == 0x14 && i < 10; ++i) {
        b.u8(0);
    }
    b.u16(w);
    b.u16(h);
    b.u16(depth);
    b.u16(75);
    b.u16(75);
    b.add(packets.data(), packets.size());
}

void wpgEnd(Bytes& b)
{
    b.u8(0x10);
    b.u8(0);
}

size_t rowBytes(unsigned w, unsigned depth)
{
    return depth == 1 ? (w + 7) / 8 : depth == 4 ? (w + 1) / 2 : w;
}

// Literal packets of up to 127 bytes, and a run packet wherever four or more
// bytes repeat.
Bytes encodeRows(const std::vector<uint8_t>& rows, size_t perRow, unsigned h)
{
    Bytes p;
    for (unsigned y = 0; y < h; ++y) {
        const uint8_t* r = rows.data() + y * perRow;
        size_t x = 0;
        while (x < perRow) {
            size_t run = 1;
            while (x + run < perRow && run < 127 && r[x + run] == r[x]) {
                ++run;
            }
            if (run >= 4) {
                p.u8(0x80 | static_cast<unsigned>(run));
                p.u8(r[x]);
                x += run;
            } else {
                const size_t n = std::min<size_t>(perRow - x, 127);
                p.u8(static_cast<unsigned>(n));
                p.add(r + x, n);
                x += n;
            }
        }
    }
    return p;
}

QString writeTemp(const QString& name, const QByteArray& data)
{
    const QString path = workDir + QLatin1Char('/') + name;
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
    return path;
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// ---- wpgtool as the judge ---------------------------------------------------

int runTool(const QStringList& args, QString* err = nullptr)
{
    QProcess p;
    p.start(toolPath, args);
    EXPECT_TRUE(p.waitForFinished(60000))
        << "wpgtool " << args.join(QLatin1Char(' ')).toStdString();
    if (err) {
        *err = QString::fromUtf8(p.readAllStandardError());
    }
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

QImage toolDecode(const QString& wpg)
{
    const QString png =
        workDir + QLatin1Char('/') + QFileInfo(wpg).fileName() + QStringLiteral(".tool.png");
    QString err;
    EXPECT_EQ(runTool({QStringLiteral("decode"), QStringLiteral("--force"), QStringLiteral("-o"),
                       png, wpg},
                      &err),
              0)
        << err.toStdString();
    return QImage(png, "png");
}

// wpgtool's sentence for a file it refuses: "wpgtool: FILE: sentence".
QString toolSentence(const QString& wpg)
{
    QString err;
    EXPECT_EQ(runTool({QStringLiteral("decode"), QStringLiteral("--force"), QStringLiteral("-o"),
                       workDir + QStringLiteral("/refused.png"), wpg},
                      &err),
              1);
    const QString prefix = QStringLiteral("wpgtool: ") + wpg + QStringLiteral(": ");
    EXPECT_TRUE(err.startsWith(prefix)) << err.toStdString();
    return err.mid(prefix.size()).trimmed();
}

// ---- the plugin's log -----------------------------------------------------------

QMutex logMutex;
QStringList logged;

void collect(QtMsgType, const QMessageLogContext& context, const QString& message)
{
    if (context.category && std::string(context.category) == "wpgflt.qt") {
        QMutexLocker lock(&logMutex);
        logged << message;
    }
}

QStringList takeLog()
{
    QMutexLocker lock(&logMutex);
    QStringList out = logged;
    logged.clear();
    return out;
}

// ---- comparing images --------------------------------------------------------

// Empty when both have the same size and RGB at every pixel within
// tolerance; else where they differ.
std::string rgbDifference(const QImage& got, const QImage& want, int tolerance = 0)
{
    if (got.size() != want.size()) {
        return "size " + std::to_string(got.width()) + " x " + std::to_string(got.height()) +
               ", want " + std::to_string(want.width()) + " x " + std::to_string(want.height());
    }
    const QImage a = got.convertToFormat(QImage::Format_RGB32);
    const QImage b = want.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < a.height(); ++y) {
        const auto* ra = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const auto* rb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            if (std::abs(qRed(ra[x]) - qRed(rb[x])) > tolerance ||
                std::abs(qGreen(ra[x]) - qGreen(rb[x])) > tolerance ||
                std::abs(qBlue(ra[x]) - qBlue(rb[x])) > tolerance) {
                return "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") is " +
                       std::to_string(ra[x] & 0xFFFFFF) + ", want " +
                       std::to_string(rb[x] & 0xFFFFFF);
            }
        }
    }
    return {};
}

const char* const SAMPLES[] = {"rings-1bit.wpg", "wheel-4bit.wpg", "gradient-8bit.wpg",
                               "plasma-8bit.wpg"};

QString samplePath(const char* name)
{
    return samplesDir + QLatin1Char('/') + QString::fromLatin1(name);
}

bool allGray(const QImage& image)
{
    for (QRgb c : image.colorTable()) {
        if (qRed(c) != qGreen(c) || qGreen(c) != qBlue(c)) {
            return false;
        }
    }
    return true;
}

// Reads the file as a Qt program does and checks it against wpgtool: the
// size and format known beforehand, the pixels, the colour table's kind.
void checkReads(const QString& path, int depth)
{
    SCOPED_TRACE(path.toStdString());
    const QImage want = toolDecode(path);
    ASSERT_FALSE(want.isNull());
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    EXPECT_EQ(reader.format(), QByteArray("wpg"));
    EXPECT_EQ(reader.size(), want.size());
    const QImage::Format announced = reader.imageFormat();
    EXPECT_EQ(reader.subType(), QByteArray::number(depth));
    QImage got;
    ASSERT_TRUE(reader.read(&got)) << reader.errorString().toStdString();
    EXPECT_EQ(got.format(), announced);
    if (depth == 1) {
        EXPECT_EQ(got.format(), QImage::Format_Mono);
    } else if (got.format() == QImage::Format_Indexed8) {
        EXPECT_EQ(got.colorCount(), 1 << depth);
        EXPECT_FALSE(allGray(got)) << "a gray palette should read as Grayscale8";
    } else {
        EXPECT_EQ(got.format(), QImage::Format_Grayscale8);
    }
    EXPECT_EQ(rgbDifference(got, want), "");
    EXPECT_EQ(rgbDifference(QImage(path), want), "") << "QImage(path)";
}

TEST(QtPlugin, ListsTheFormat)
{
    EXPECT_TRUE(QImageReader::supportedImageFormats().contains("wpg"));
    EXPECT_TRUE(QImageWriter::supportedImageFormats().contains("wpg"));
    EXPECT_TRUE(QImageReader::supportedMimeTypes().contains("application/x-wpg"));
    QImageWriter writer;
    writer.setFormat("wpg");
    EXPECT_EQ(writer.supportedSubTypes(), (QList<QByteArray>{"1", "4", "8"}));
}

// canRead by the header's bytes: a WPG image whatever its name, not a
// word-processor document with the same signature, not PNG.
TEST(QtPlugin, CanReadByContent)
{
    const QByteArray wpg = readFile(samplePath("wheel-4bit.wpg"));
    // Documents: the signature with the document file type, with major
    // version 2 and with 1.
    Bytes document = wpgHeader(0x0A, 2);
    document.resize(64, 0);
    Bytes documentV1 = wpgHeader(0x0A, 1);
    documentV1.resize(64, 0);
    QByteArray png;
    {
        QBuffer out(&png);
        out.open(QIODevice::WriteOnly);
        ASSERT_TRUE(QImage(4, 4, QImage::Format_RGB32).save(&out, "png"));
    }
    const struct {
        const char* name;
        QByteArray bytes;
        const char* format;
    } cases[] = {{"wpg", wpg, "wpg"},
                 {"document", document.bytes(), ""},
                 {"document-v1", documentV1.bytes(), ""},
                 {"png", png, "png"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray bytes = c.bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        reader.setDecideFormatFromContent(true);
        EXPECT_EQ(reader.format(), QByteArray(c.format));
        EXPECT_EQ(reader.canRead(), std::string(c.format) != "");
        EXPECT_EQ(buffer.pos(), 0) << "deciding the format must not consume the device";
        // A file named as something else is still sniffed as WPG.
        const QString path = writeTemp(QStringLiteral("sniffed-") + QLatin1String(c.name), bytes);
        EXPECT_EQ(QImageReader::imageFormat(path), QByteArray(c.format));
    }
}

TEST(QtPlugin, ReadsTheSamples)
{
    const int depths[] = {1, 4, 8, 8};
    for (size_t i = 0; i < std::size(SAMPLES); ++i) {
        checkReads(samplePath(SAMPLES[i]), depths[i]);
    }
}

// Depths and colour maps: each a bitmap of odd width whose pixels walk
// through every index of its depth.
struct DepthCase {
    const char* name;
    unsigned depth, width, height;
    unsigned mapStart, mapCount;  // mapCount 0: no colour map
    unsigned colour0Red;          // red of colour 0, for the depth-1 rule
    unsigned record;              // 0x0B or 0x14
    bool gray;                    // the colour map is a gray one
};

const DepthCase DEPTH_CASES[] = {
    {"d1-black-first", 1, 13, 5, 0, 2, 0x00, 0x0B, false},
    {"d1-white-first", 1, 13, 5, 0, 2, 0x80, 0x0B, false},
    {"d1-no-map", 1, 9, 3, 0, 0, 0, 0x0B, false},
    {"d4-full-map", 4, 17, 6, 0, 16, 0x10, 0x0B, false},
    {"d4-five-colours", 4, 7, 4, 0, 5, 0x20, 0x0B, false},
    {"d4-gray-map", 4, 9, 4, 0, 16, 0, 0x0B, true},
    {"d8-no-map", 8, 31, 9, 0, 0, 0, 0x0B, false},
    {"d8-map-from-250", 8, 40, 7, 250, 10, 0x30, 0x0B, false},
    {"d8-bitmap2", 8, 13, 3, 0, 256, 0x40, 0x14, false},
};

QByteArray depthCaseFile(const DepthCase& c)
{
    const size_t perRow = rowBytes(c.width, c.depth);
    std::vector<uint8_t> rows(perRow * c.height, 0);
    for (unsigned y = 0; y < c.height; ++y) {
        for (unsigned x = 0; x < c.width; ++x) {
            const unsigned v = (x * 7 + y * 3) & ((1u << c.depth) - 1);
            uint8_t* b = rows.data() + y * perRow;
            if (c.depth == 1) {
                b[x / 8] |= static_cast<uint8_t>(v << (7 - x % 8));
            } else if (c.depth == 4) {
                b[x / 2] |= static_cast<uint8_t>(x % 2 ? v : v << 4);
            } else {
                b[x] = static_cast<uint8_t>(v);
            }
        }
    }
    uint8_t map[3 * 256];
    for (unsigned i = 0; i < 3 * 256; ++i) {
        map[i] =
            c.gray ? static_cast<uint8_t>(255 - (i / 3) * 13) : static_cast<uint8_t>(i * 37 + 11);
    }
    map[0] = static_cast<uint8_t>(c.gray ? map[1] : c.colour0Red);
    Bytes file = wpgHeader(0x16, 1);
    wpgStart(file, c.width, c.height);
    if (c.mapCount > 0) {
        wpgColourMap(file, c.mapStart, c.mapCount, map);
    }
    wpgBitmap(file, c.record, c.width, c.height, c.depth, encodeRows(rows, perRow, c.height));
    wpgEnd(file);
    return file.bytes();
}

TEST(QtPlugin, ReadsEveryDepthAndColourMap)
{
    for (const DepthCase& c : DEPTH_CASES) {
        const QString path =
            writeTemp(QLatin1String(c.name) + QStringLiteral(".wpg"), depthCaseFile(c));
        checkReads(path, static_cast<int>(c.depth));
        if (c.gray) {
            EXPECT_EQ(QImage(path).format(), QImage::Format_Grayscale8) << c.name;
        }
    }
}

// Each output pixel the mean of its box of wpgtool's pixels.
QImage boxShrink(const QImage& source, int factor)
{
    const QImage in = source.convertToFormat(QImage::Format_RGB32);
    QImage out(in.width() / factor, in.height() / factor, QImage::Format_RGB32);
    for (int y = 0; y < out.height(); ++y) {
        for (int x = 0; x < out.width(); ++x) {
            int sum[3] = {0, 0, 0};
            for (int j = 0; j < factor; ++j) {
                for (int i = 0; i < factor; ++i) {
                    const QRgb p = in.pixel(x * factor + i, y * factor + j);
                    sum[0] += qRed(p);
                    sum[1] += qGreen(p);
                    sum[2] += qBlue(p);
                }
            }
            const int n = factor * factor;
            out.setPixel(x, y,
                         qRgb((sum[0] + n / 2) / n, (sum[1] + n / 2) / n, (sum[2] + n / 2) / n));
        }
    }
    return out;
}

// A picture of one colour, width x height at depth 1 or 8, in a few bytes:
// row 0 as run packets, then row-repeat packets of 255 rows each (those the
// last one reaches past the end are dropped).  At depth 1 the left half is
// black and the right half white.
QByteArray uniformFile(unsigned width, unsigned height, unsigned depth)
{
    static const uint8_t bw[] = {0, 0, 0, 255, 255, 255};
    Bytes packets;
    const size_t perRow = rowBytes(width, depth);
    const size_t dark = depth == 1 ? perRow / 2 : perRow;
    for (size_t left = dark; left > 0;) {
        const size_t n = std::min<size_t>(left, 127);
        packets.u8(0x80 | static_cast<unsigned>(n));
        packets.u8(0x00);
        left -= n;
    }
    for (size_t left = perRow - dark; left > 0;) {
        const size_t n = std::min<size_t>(left, 255);
        packets.u8(0x80);  // a run of 0xFF bytes
        packets.u8(static_cast<unsigned>(n));
        left -= n;
    }
    for (unsigned rows = 1; rows < height; rows += 255) {
        packets.u8(0x00);
        packets.u8(254);
    }
    Bytes file = wpgHeader(0x16, 1);
    wpgColourMap(file, 0, 2, bw);
    wpgBitmap(file, 0x0B, width, height, depth, packets);
    wpgEnd(file);
    return file.bytes();
}

// ScaledSize shrinks while reading, averaging as the desktop loader does; a
// larger size is scaled up to exactly what was asked.
TEST(QtPlugin, ScaledReads)
{
    for (const char* name : SAMPLES) {
        SCOPED_TRACE(name);
        const QString path = samplePath(name);
        const QImage want = toolDecode(path);
        const int factor = want.width() % 4 == 0 && want.height() % 4 == 0 ? 4 : 2;
        QImageReader reader(path);
        reader.setScaledSize(want.size() / factor);
        QImage got;
        ASSERT_TRUE(reader.read(&got)) << reader.errorString().toStdString();
        EXPECT_EQ(rgbDifference(got, boxShrink(want, factor), 1), "");

        QImageReader big(path);
        big.setScaledSize(QSize(2 * want.width(), want.height() / 2));
        EXPECT_EQ(big.read().size(), QSize(2 * want.width(), want.height() / 2));
    }

    // A picture of 4 gigapixels at thumbnail size, without ever holding it.
    const QString path = writeTemp(QStringLiteral("huge.wpg"), uniformFile(65535, 65535, 1));
    QImageReader reader(path);
    EXPECT_EQ(reader.size(), QSize(65535, 65535));
    reader.setScaledSize(QSize(128, 128));
    const QImage thumb = reader.read();
    ASSERT_EQ(thumb.size(), QSize(128, 128)) << reader.errorString().toStdString();
    for (int y = 0; y < 128; ++y) {
        for (int x = 0; x < 128; ++x) {
            ASSERT_EQ(thumb.pixel(x, y) & 0xFFFFFF, x < 64 ? 0u : 0xFFFFFFu) << x << ", " << y;
        }
    }
}

// Past the host layer's pixel limit a read is refused before anything is
// allocated, with the layer's sentence and the way round it; Qt 6's own
// allocation limit is named as well.
TEST(QtPlugin, RefusesImagesPastTheLimits)
{
    const QString huge = writeTemp(QStringLiteral("limit-huge.wpg"), uniformFile(65535, 65535, 1));
    takeLog();
    EXPECT_TRUE(QImageReader(huge).read().isNull());
    EXPECT_EQ(
        takeLog(),
        QStringList{huge + QStringLiteral(": the image is 65535 x 65535 pixels, more than the "
                                          "limit of 268,435,456 (read it at a smaller size "
                                          "with QImageReader::setScaledSize)")});
    QImageReader wide(huge);
    wide.setScaledSize(QSize(65535, 8));  // within the limit: it reads
    EXPECT_EQ(wide.read().size(), QSize(65535, 8));
    wide.setFileName(huge);
    wide.setScaledSize(QSize(65535, 8192));  // 2^29 pixels: refused
    EXPECT_TRUE(wide.read().isNull());
    EXPECT_TRUE(takeLog().join(QLatin1Char('\n')).contains(QStringLiteral("65535 x 8192")));
    // A file above the byte limit for input held whole (sparse: it costs no
    // disk) is refused before it is read.
    const QString long_ = workDir + QStringLiteral("/limit-long.wpg");
    {
        QFile f(long_);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(uniformFile(8, 8, 8));
        ASSERT_TRUE(f.resize(qint64{1} << 30 | 1));
    }
    EXPECT_TRUE(QImageReader(long_).read().isNull());
    EXPECT_EQ(takeLog(),
              QStringList{long_ + QStringLiteral(": the file is larger than the limit "
                                                 "of 1,073,741,824 bytes for one read")});
    QFile::remove(long_);
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // 16000 x 16000 at 8 bits is within the pixel limit and takes 245 MiB,
    // past Qt's allocation limit.
    const QString big = writeTemp(QStringLiteral("limit-big.wpg"), uniformFile(16000, 16000, 8));
    EXPECT_TRUE(QImageReader(big).read().isNull());
    const QStringList log = takeLog();
    ASSERT_EQ(log.size(), 1);
    EXPECT_TRUE(log[0].contains(QStringLiteral("setAllocationLimit"))) << log[0].toStdString();
#endif
}

// Damaged and hostile files: no image, and the host layer's sentence (as
// wpgtool gives it) in the plugin's log, after the file's name.
void checkRefused(const QString& name, const QByteArray& data)
{
    SCOPED_TRACE(name.toStdString());
    const QString path = writeTemp(name, data);
    const QString want = toolSentence(path);
    for (bool byName : {true, false}) {
        takeLog();
        QByteArray bytes = data;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader;
        if (byName) {
            reader.setFileName(path);
        } else {
            reader.setDevice(&buffer);
        }
        reader.setFormat("wpg");
        QImage image;
        EXPECT_FALSE(reader.read(&image));
        EXPECT_FALSE(reader.errorString().isEmpty());
        const QStringList log = takeLog();
        ASSERT_FALSE(log.isEmpty());
        const QString expected = byName ? path + QStringLiteral(": ") + want : want;
        EXPECT_EQ(log.last(), expected);
    }
}

TEST(QtPlugin, RefusesDamagedAndHostileFiles)
{
    const QByteArray sample = readFile(samplePath("wheel-4bit.wpg"));
    // Cut inside the header, the colour map, the bitmap's head and its data.
    for (int cut : {0, 3, 12, 40, 70, 80}) {
        checkRefused(QStringLiteral("cut-%1.wpg").arg(cut), sample.left(cut));
    }
    Bytes b = wpgHeader(0x16, 2);  // another major version
    wpgBitmap(b, 0x0B, 8, 1, 8, Bytes{});
    wpgEnd(b);
    checkRefused(QStringLiteral("version-2.wpg"), b.bytes());

    b = wpgHeader(0x16, 1);  // a 24-bit bitmap
    Bytes pixel;
    pixel.add(reinterpret_cast<const uint8_t*>("\x03\1\2\3"), 4);
    wpgBitmap(b, 0x0B, 1, 1, 24, pixel);
    wpgEnd(b);
    checkRefused(QStringLiteral("depth-24.wpg"), b.bytes());

    b = wpgHeader(0x16, 1);  // the end record before any bitmap
    wpgStart(b, 4, 4);
    wpgEnd(b);
    checkRefused(QStringLiteral("no-bitmap.wpg"), b.bytes());

    b = wpgHeader(0x16, 1);  // row 0 runs past its length
    Bytes overrun;
    overrun.add(reinterpret_cast<const uint8_t*>("\x85\x11\x82\x22"), 4);
    wpgBitmap(b, 0x0B, 8, 2, 4, overrun);
    wpgEnd(b);
    checkRefused(QStringLiteral("overrun.wpg"), b.bytes());

    b = wpgHeader(0x16, 1);  // a record length far past the end of the file
    b.add(reinterpret_cast<const uint8_t*>("\x0E\xFF\xFF\xFF\xFF\xFF"), 6);
    checkRefused(QStringLiteral("length-past-end.wpg"), b.bytes());
}

// A file cut inside its pixel data: read(QImage*) fails with the sentence
// and keeps the whole rows before the cut as the full file has them; the
// rows below are the palette's lightest colour, never old memory.
TEST(QtPlugin, KeepsTheRowsOfADamagedFile)
{
    const QString full = samplePath("wheel-4bit.wpg");
    const QImage want = toolDecode(full);
    const QByteArray data = readFile(full);
    const QString path = writeTemp(QStringLiteral("half.wpg"), data.left(data.size() / 2));
    takeLog();
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    QImage got;
    EXPECT_FALSE(reader.read(&got));
    EXPECT_EQ(takeLog(), QStringList{path + QStringLiteral(": ") + toolSentence(path)});
    ASSERT_EQ(got.size(), want.size());
    ASSERT_EQ(got.format(), QImage::Format_Indexed8);
    QRgb lightest = got.color(0);
    for (QRgb c : got.colorTable()) {
        if (qGray(c) > qGray(lightest)) {
            lightest = c;
        }
    }
    int wholeRows = 0;
    for (int y = 0; y < want.height(); ++y) {
        bool same = true, light = true;
        for (int x = 0; x < want.width(); ++x) {
            same = same && got.pixel(x, y) == want.pixel(x, y);
            light = light && got.pixel(x, y) == lightest;
        }
        if (same && wholeRows == y) {
            ++wholeRows;
        } else {
            ASSERT_TRUE(light) << "row " << y << " after the " << wholeRows << " whole rows";
        }
    }
    EXPECT_GT(wholeRows, 10);
    EXPECT_LT(wholeRows, want.height());
}

// ---- writing --------------------------------------------------------------------

QImage indexedImage(int colours, int w, int h)
{
    QImage image(w, h, QImage::Format_Indexed8);
    QVector<QRgb> table;
    for (int i = 0; i < colours; ++i) {
        table << qRgb(i * 53 % 256, i * 101 % 256, 255 - i * 17 % 256);
    }
    image.setColorTable(table);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            image.setPixel(x, y, static_cast<uint>((x + 2 * y) % colours));
        }
    }
    return image;
}

// An RGB picture of about `colours` distinct colours (all of them when at
// most 256), with alpha when asked.
QImage colourImage(int colours, bool alpha, int w, int h)
{
    QImage image(w, h, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int i = (x * 7 + y * 13) % colours;
            image.setPixel(x, y,
                           qRgba(i % 16 * 16, i / 16 % 16 * 16, i / 256 * 40,
                                 alpha ? 255 - (x % 3) * 60 : 255));
        }
    }
    return image;
}

QImage blackAndWhite(int w, int h)
{
    QImage image(w, h, QImage::Format_Mono);
    image.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            image.setPixel(x, y, static_cast<uint>((x / 3 + y) % 2));
        }
    }
    return image;
}

struct WriteCase {
    const char* name;
    QImage image;
    const char* subType;  // "" for the default depth
    int depth;            // what the file holds
    bool exact;           // the colours fit: it reads back pixel for pixel
};

// What wpgtool encode --reduce makes of the image as Qt's PNG writer gives
// it: the bytes QImageWriter must write.
QByteArray toolEncode(const QImage& image, const char* name, const char* subType)
{
    const QString png = workDir + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png");
    const QString wpg =
        workDir + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".tool.wpg");
    EXPECT_TRUE(image.save(png, "png"));
    QStringList args{QStringLiteral("encode"), QStringLiteral("--force"),
                     QStringLiteral("--reduce"), QStringLiteral("-o"), wpg};
    if (*subType) {
        args << QStringLiteral("--depth") << QLatin1String(subType);
    }
    QString err;
    EXPECT_EQ(runTool(args << png, &err), 0) << err.toStdString();
    return readFile(wpg);
}

TEST(QtPlugin, WritesAsWpgtoolEncodes)
{
    const WriteCase cases[] = {
        {"indexed-4", indexedImage(4, 21, 7), "", 4, true},
        {"indexed-4-at-8", indexedImage(4, 21, 7), "8", 8, true},
        {"indexed-200", indexedImage(200, 33, 9), "", 8, true},
        {"indexed-200-at-4", indexedImage(200, 33, 9), "4", 4, false},
        {"mono", blackAndWhite(19, 5), "1", 1, true},
        {"mono-default", blackAndWhite(19, 5), "", 1, true},
        {"gray", QImage(indexedImage(7, 12, 4)).convertToFormat(QImage::Format_Grayscale8), "", 4,
         true},
        {"rgb32-12", colourImage(12, false, 30, 10), "", 4, true},
        {"rgb32-200", colourImage(200, false, 40, 20), "8", 8, true},
        {"rgb32-1000", colourImage(1000, false, 64, 40), "", 8, false},
        {"rgb32-1000-at-1", colourImage(1000, false, 64, 40), "1", 1, false},
        {"argb32-100", colourImage(100, true, 40, 20), "", 8, false},
        {"argb32-1000", colourImage(1000, true, 64, 40), "4", 4, false},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path =
            workDir + QLatin1Char('/') + QLatin1String(c.name) + QStringLiteral(".wpg");
        QImageWriter writer(path, "wpg");
        writer.setSubType(c.subType);
        ASSERT_TRUE(writer.write(c.image)) << writer.errorString().toStdString();
        const QByteArray written = readFile(path);
        EXPECT_EQ(written, toolEncode(c.image, c.name, c.subType));

        QImageReader reader(path);
        EXPECT_EQ(reader.subType(), QByteArray::number(c.depth));
        const QImage back = reader.read();
        ASSERT_FALSE(back.isNull());
        EXPECT_EQ(back.size(), c.image.size());
        if (c.exact) {
            EXPECT_EQ(rgbDifference(back, c.image), "");
        }
        // Through a memory device as well, byte for byte.
        QByteArray memory;
        QBuffer buffer(&memory);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter toMemory(&buffer, "wpg");
        toMemory.setSubType(c.subType);
        ASSERT_TRUE(toMemory.write(c.image));
        EXPECT_EQ(memory, written);
    }
}

// A write that fails leaves no file behind, and no bytes in a device.
TEST(QtPlugin, FailedWritesLeaveNothing)
{
    const struct {
        const char* name;
        QImage image;
        const char* subType;
    } cases[] = {
        {"bad-subtype", indexedImage(4, 8, 8), "3"},
        {"too-wide", QImage(70000, 1, QImage::Format_Mono), ""},
        {"empty", QImage(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path =
            workDir + QLatin1Char('/') + QLatin1String(c.name) + QStringLiteral(".wpg");
        QFile::remove(path);
        takeLog();
        QImageWriter writer(path, "wpg");
        writer.setSubType(c.subType);
        EXPECT_FALSE(writer.write(c.image));
        EXPECT_FALSE(QFile::exists(path));
        if (!c.image.isNull()) {
            EXPECT_FALSE(takeLog().isEmpty()) << "a refusal says why";
        }
        QByteArray memory;
        QBuffer buffer(&memory);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter toMemory(&buffer, "wpg");
        toMemory.setSubType(c.subType);
        EXPECT_FALSE(toMemory.write(c.image));
        EXPECT_TRUE(memory.isEmpty());
    }
}

// Six threads reading the samples at once, each through its own reader:
// every image as the first read in the main thread gave it.
TEST(QtPlugin, ReadsOnSixThreads)
{
    std::vector<QByteArray> files;
    std::vector<QImage> want;
    for (const char* name : SAMPLES) {
        files.push_back(readFile(samplePath(name)));
        want.push_back(QImage(samplePath(name)));
        ASSERT_FALSE(want.back().isNull());
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 10; ++round) {
                const size_t i = static_cast<size_t>(t + round) % files.size();
                QByteArray bytes = files[i];
                QBuffer buffer(&bytes);
                buffer.open(QIODevice::ReadOnly);
                QImageReader reader(&buffer, "wpg");
                if (round % 2) {
                    reader.setScaledSize(want[i].size() / 2);
                }
                const QImage got = reader.read();
                if (round % 2 ? got.size() != want[i].size() / 2 : got != want[i]) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    toolPath = QStringLiteral(WPGTOOL_PATH);
    samplesDir = QStringLiteral(WPG_SAMPLES_DIR);
    // Each test program its own folder, so that tests run side by side never
    // share a file.
    workDir =
        QStringLiteral(WPG_WORK_DIR "/") + QString::number(QCoreApplication::applicationPid());
    QDir().mkpath(workDir);
    qInstallMessageHandler(collect);
    const int status = RUN_ALL_TESTS();
    QDir(workDir).removeRecursively();
    return status;
}
