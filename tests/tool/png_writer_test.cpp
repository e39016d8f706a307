// The PNG writer deflates its first rows on their own to choose how hard to
// compress, and the rest in segments, some on helper threads: every row must
// still reach the file once and in order, the segments must join into one
// valid zlib stream whose checksum covers all rows, the bytes must not depend
// on the threads, and data that does not compress is stored while data that
// does is deflated.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "image_io.h"
#include "png_writer.h"
#include "raster.h"
#include "temp_path.h"

namespace wpgtool
{
namespace
{

// Feeds generated palette images to the RowWriter that makePngWriter returns and checks the files
// with a small PNG reader of its own. A test makes indices, packs them into rows and runs begin,
// row and finish. It then reads the file back through parsePng and inflateAll and compares the
// inflated bytes with what went in. The filter test adds unfilterRow and filteredSum to rebuild
// rows and judge the chosen filter. Where the tool can read PNG files, its reader checks the same
// pixels a second time. The pictures use fixed seeds, so a case has the same pixels in each run.
struct PngCase {
    const char* name;
    uint32_t width;
    uint32_t height;
    int depth;
    bool noise;  // random indices, else a smooth ramp
};

// Noise takes one number from the generator per call, so callers must visit the pixels row by row
// from a fresh seed to get the same image again. The ramp does not touch the generator and gives
// diagonal bands 16 pixels wide: at depth 8, x + y = 40 gives index 2.
uint8_t indexAt(const PngCase& c, uint32_t x, uint32_t y, std::mt19937* random)
{
    const uint32_t entries = 1u << c.depth;
    if (c.noise) {
        return static_cast<uint8_t>((*random)() % entries);
    }
    return static_cast<uint8_t>(((x + y) / 16) % entries);
}

// The red value equals the index, so no two entries share a colour and a wrong index shows as a
// wrong colour. Blue wraps at 256: entry 60 is (60, 195, 44). Entry 0 is not gray, so these
// palettes are no gray ramp and the writer must leave their rows unfiltered.
std::vector<Rgb> paletteFor(int depth)
{
    std::vector<Rgb> palette;
    for (uint32_t i = 0; i < (1u << depth); ++i) {
        palette.push_back(Rgb{static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i),
                              static_cast<uint8_t>(i * 5)});
    }
    return palette;
}

// Reads four bytes, the highest first, as PNG stores its numbers: 00 00 01 2C gives 300. The bytes
// are widened before the shift, because a byte of 128 or more shifted by 24 would not fit a signed
// int.
uint32_t big32(const uint8_t* p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// What a PNG file holds, read chunk by chunk with every CRC checked.
struct PngParts {
    uint32_t width = 0;
    uint32_t height = 0;
    int depth = 0;
    // Stays -1 when no IHDR of 13 bytes was found, a value no PNG colour type has.
    int colourType = -1;
    std::vector<Rgb> palette;
    std::vector<uint8_t> zlibData;  // the IDAT chunks joined
    size_t idatChunks = 0;
    // Empty means that no check failed. Where several checks fail without an early return, the
    // last one's text stands.
    std::string problem;
};

PngParts parsePng(const std::vector<uint8_t>& file)
{
    static const uint8_t SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    PngParts png;
    if (file.size() < 8 || std::memcmp(file.data(), SIGNATURE, 8) != 0) {
        png.problem = "no PNG signature";
        return png;
    }
    std::vector<std::string> order;
    size_t at = 8;
    // A chunk takes at least 12 bytes: four each for the length, the type and the CRC. This also
    // keeps the subtraction in the next check from going below zero.
    while (at + 12 <= file.size()) {
        const uint32_t length = big32(&file[at]);
        // The length is compared with the bytes that remain instead of being added to `at`, so a
        // huge length in a damaged file cannot wrap the sum and pass.
        if (file.size() - at - 12 < length) {
            png.problem = "a chunk runs past the end";
            return png;
        }
        const std::string type(reinterpret_cast<const char*>(&file[at + 4]), 4);
        const uint8_t* data = &file[at + 8];
        // The CRC covers the type and the data but not the length. The inner call's result goes in
        // as the start value of the outer one, which gives the CRC of both pieces as if they were
        // one.
        const uLong crc = crc32(crc32(0, &file[at + 4], 4), data, length);
        if (crc != big32(data + length)) {
            png.problem = "bad CRC in " + type;
            return png;
        }
        order.push_back(type);
        if (type == "IHDR" && length == 13) {
            png.width = big32(data);
            png.height = big32(data + 4);
            png.depth = data[8];
            png.colourType = data[9];
            if (data[10] != 0 || data[11] != 0 || data[12] != 0) {
                png.problem = "IHDR names a method other than deflate, adaptive, not interlaced";
            }
        } else if (type == "PLTE") {
            // Takes whole entries of three bytes and drops an incomplete one at the end: a length
            // of 7 gives the entries at 0 and 3.
            for (uint32_t i = 0; i + 2 < length; i += 3) {
                png.palette.push_back(Rgb{data[i], data[i + 1], data[i + 2]});
            }
        } else if (type == "IDAT") {
            // A zlib stream may be cut between IDAT chunks at any byte, so the pieces are joined
            // in file order before anything is inflated.
            png.zlibData.insert(png.zlibData.end(), data, data + length);
            ++png.idatChunks;
        } else if (type == "IEND" && length != 0) {
            png.problem = "IEND has data";
        }
        // The length is widened first, so that adding 12 is done in size_t and not in 32 bits.
        at += 12 + size_t{length};
    }
    // The loop also ends with 1 to 11 bytes left, too few for a chunk; they are reported here.
    if (at != file.size()) {
        png.problem = "bytes after the last chunk";
    }
    const std::vector<std::string> expected = {"IHDR", "PLTE"};
    // The size is tested first, because the other conditions index into `order`. Four is the
    // least: IHDR, PLTE, one IDAT and IEND.
    if (order.size() < 4 || order[0] != "IHDR" || order[1] != "PLTE" || order.back() != "IEND") {
        png.problem = "chunks out of order";
    }
    // Looks at what lies between PLTE and the last chunk. A second IHDR or an IEND in the middle
    // is caught here as well.
    for (size_t i = 2; i + 1 < order.size(); ++i) {
        if (order[i] != "IDAT") {
            png.problem = "unexpected chunk " + order[i];
        }
    }
    return png;
}

// Inflates a whole zlib stream; zlib checks the header and the adler32.
bool inflateAll(const std::vector<uint8_t>& in, std::vector<uint8_t>& out, std::string& problem)
{
    // The zeroed struct makes zlib use its own allocator and starts with no input, both of which
    // inflateInit reads.
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
        problem = "inflateInit failed";
        return false;
    }
    // zlib declares its input pointer without const, though inflate only reads through it.
    stream.next_in = const_cast<Bytef*>(in.data());
    stream.avail_in = static_cast<uInt>(in.size());
    uint8_t buffer[16384];
    int result = Z_OK;
    // Goes on only while inflate makes progress. A stream that is cut short ends the loop with
    // Z_BUF_ERROR once the input is used up, so it does not spin forever.
    while (result == Z_OK) {
        stream.next_out = buffer;
        stream.avail_out = sizeof buffer;
        result = inflate(&stream, Z_NO_FLUSH);
        // avail_out is what stayed free in the buffer, so the difference is what this call
        // produced. The last call, which returns Z_STREAM_END, may have produced bytes too.
        out.insert(out.end(), buffer, buffer + (sizeof buffer - stream.avail_out));
    }
    const uInt left = stream.avail_in;
    inflateEnd(&stream);
    if (result != Z_STREAM_END) {
        problem = std::string("inflate: ") + (stream.msg != nullptr ? stream.msg : "no end");
        return false;
    }
    // inflate stops after the checksum and does not complain about input behind it, so a second
    // stream appended by mistake would go unnoticed without this check.
    if (left != 0) {
        problem = std::to_string(left) + " bytes after the end of the zlib stream";
        return false;
    }
    return true;
}

// A file that cannot be opened gives an empty vector, just as an empty file does. parsePng then
// answers "no PNG signature", so the tests need no check of their own.
std::vector<uint8_t> readWhole(const std::string& path)
{
    std::vector<uint8_t> bytes;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return bytes;
    }
    uint8_t buffer[65536];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    std::fclose(file);
    return bytes;
}

TEST(ToolPngWriter, EveryRowArrivesOnceAndInOrderAndOnlyCompressibleDataIsDeflated)
{
    const PngCase cases[] = {
        {"small ramp, all rows held back", 5, 3, 8, false},
        {"small noise at depth 4", 9, 7, 4, true},
        {"ramp past the rows held back", 700, 300, 8, false},
        {"noise past the rows held back", 700, 300, 8, true},
        {"one row longer than the rows held back", 70000, 2, 8, true},
        {"1-bit noise past the rows held back", 4001, 200, 1, true},
    };
    for (const PngCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Rgb> palette = paletteFor(c.depth);
        std::vector<uint8_t> indices;
        // Seeded anew for each case, so its pixels do not depend on the cases before it.
        std::mt19937 random(99);
        for (uint32_t y = 0; y < c.height; ++y) {
            for (uint32_t x = 0; x < c.width; ++x) {
                indices.push_back(indexAt(c, x, y, &random));
            }
        }
        const std::string path = processTempPath("wpgtool-png-writer-test") + ".png";
        std::FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        {
            // The inner block ends the writer's life before the test closes the stream and reads
            // the file back. The test opened the stream and closes it itself.
            const std::unique_ptr<RowWriter> writer = makePngWriter(file);
            ASSERT_TRUE(writer->begin(c.width, c.height, c.depth, palette));
            std::vector<uint8_t> packed(packedRowBytes(c.width, c.depth));
            for (uint32_t y = 0; y < c.height; ++y) {
                // One buffer serves all rows, so the writer must have used or copied the bytes
                // when row() returns, also for rows it holds back.
                packRow(indices.data() + static_cast<size_t>(y) * c.width, c.width, c.depth,
                        packed.data());
                ASSERT_TRUE(writer->row(packed.data()));
            }
            ASSERT_TRUE(writer->finish());
        }
        std::fclose(file);
        const std::vector<uint8_t> bytes = readWhole(path);
        const auto fileSize = static_cast<long>(bytes.size());

        // The rows as they went in, each after its filter byte.
        const PngParts png = parsePng(bytes);
        ASSERT_EQ(png.problem, "");
        std::vector<uint8_t> inflated;
        std::string problem;
        ASSERT_TRUE(inflateAll(png.zlibData, inflated, problem)) << problem;
        const uint32_t rowBytes = packedRowBytes(c.width, c.depth);
        // A row inflates to its filter byte and its packed bytes: 700 by 300 at depth 8 gives 701
        // * 300 = 210300. The exact size must hold before the loop below indexes by row.
        ASSERT_EQ(inflated.size(), size_t{rowBytes + 1} * c.height);
        std::vector<uint8_t> back(c.width);
        size_t wrong = 0;
        for (uint32_t y = 0; y < c.height; ++y) {
            const uint8_t* row = &inflated[size_t{rowBytes + 1} * y];
            EXPECT_EQ(row[0], 0) << "row " << y << " is filtered";
            unpackRow(row + 1, c.width, c.depth, back.data());
            for (uint32_t x = 0; x < c.width; ++x) {
                // Wrong pixels are counted and checked once after the loop, so a broken image
                // gives one failure and not one per pixel.
                wrong += back[x] == indices[size_t{y} * c.width + x] ? 0 : 1;
            }
        }
        EXPECT_EQ(wrong, 0u);

        if (pngInputSupported()) {
            Raster read;
            std::vector<std::string> notes;
            std::string error;
            ASSERT_TRUE(readImageFile(path, 100000, read, notes, error)) << error;
            ASSERT_EQ(read.width, c.width);
            ASSERT_EQ(read.height, c.height);
            ASSERT_TRUE(read.indexed);
            ASSERT_EQ(read.pixels.size(), indices.size());
            size_t misread = 0;
            for (size_t i = 0; i < indices.size(); ++i) {
                // Compares colours and not indices, so the palette read back is checked along with
                // the pixels. at() throws if a pixel lies outside the palette.
                misread += read.palette.at(read.pixels[i]) == palette[indices[i]] ? 0 : 1;
            }
            EXPECT_EQ(misread, 0u);
        }
        std::remove(path.c_str());

        // Widened before the multiplication, and signed like fileSize, so that the comparisons
        // below do not mix signs.
        const long packedBytes = static_cast<long>(packedRowBytes(c.width, c.depth)) * c.height;
        // Small files are not judged by size: for the 5 by 3 image the palette alone takes 768
        // bytes against 15 bytes of pixels.
        if (packedBytes > 60000) {
            if (c.noise) {
                // Stored: the data as it is, with a filter byte a row.
                EXPECT_GE(fileSize, packedBytes + static_cast<long>(c.height));
            } else {
                // For the 700 by 300 ramp the whole file must stay below 210000 / 4 = 52500 bytes.
                // The noise of the same size must take at least 210300.
                EXPECT_LT(fileSize, packedBytes / 4);
            }
        }
    }
}

// The outer name labels the case, so the image's own name stays empty. The segment size goes into
// the writer's settings.
struct SegmentCase {
    const char* name;
    PngCase image;
    size_t segmentBytes;
    bool severalSegments;  // the filtered rows are more than one segment
};

TEST(ToolPngWriter, SegmentsJoinIntoOneZlibStreamOfExactlyTheFilteredRows)
{
    // The sizes are chosen against the filtered bytes. The 900 by 400 noise has 901 * 400 = 360400
    // of them, many times its 20000 byte segment, while the 100 by 100 image has 10100, far below
    // 1 << 20, and must come out as a single IDAT chunk.
    const SegmentCase cases[] = {
        {"one row a segment", {"", 37, 40, 8, false}, 1, true},
        {"odd segment size, 1 bit", {"", 1001, 90, 1, false}, 700, true},
        {"4-bit ramp, many segments", {"", 333, 500, 4, false}, 4096, true},
        {"noise, stored after the sample", {"", 900, 400, 8, true}, 20000, true},
        {"sample ends the image", {"", 100, 100, 8, false}, 1 << 20, false},
        {"usual segments, several of them", {"", 1500, 1600, 8, false}, PNG_SEGMENT_BYTES, true},
    };
    for (const SegmentCase& c : cases) {
        SCOPED_TRACE(c.name);
        const PngCase& img = c.image;
        const std::vector<Rgb> palette = paletteFor(img.depth);
        std::mt19937 random(7);
        const uint32_t rowBytes = packedRowBytes(img.width, img.depth);
        std::vector<uint8_t> filtered;  // what the zlib stream must hold
        std::vector<uint8_t> indices;
        std::vector<uint8_t> packed(rowBytes);
        std::vector<std::vector<uint8_t>> rows;
        for (uint32_t y = 0; y < img.height; ++y) {
            // An offset and not a pointer, because push_back below may move the vector's storage.
            const size_t first = indices.size();
            for (uint32_t x = 0; x < img.width; ++x) {
                indices.push_back(indexAt(img, x, y, &random));
            }
            packRow(&indices[first], img.width, img.depth, packed.data());
            rows.push_back(packed);
            // The filter byte is 0 for each row, since paletteFor gives no gray ramp.
            filtered.push_back(0);
            filtered.insert(filtered.end(), packed.begin(), packed.end());
        }

        // Holds the file of the first run, the one without helpers, against which the runs with
        // one and three helpers are compared byte for byte.
        std::vector<uint8_t> firstFile;
        for (unsigned helpers : {0u, 1u, 3u}) {
            SCOPED_TRACE("helpers " + std::to_string(helpers));
            const std::string path = processTempPath("wpgtool-png-segments-test") + ".png";
            std::FILE* file = std::fopen(path.c_str(), "wb");
            ASSERT_NE(file, nullptr);
            PngWriterSettings settings;
            settings.segmentBytes = c.segmentBytes;
            settings.maxHelpers = helpers;
            {
                const std::unique_ptr<RowWriter> writer = makePngWriter(file, settings);
                ASSERT_TRUE(writer->begin(img.width, img.height, img.depth, palette));
                for (const auto& row : rows) {
                    ASSERT_TRUE(writer->row(row.data())) << writer->error();
                }
                ASSERT_TRUE(writer->finish()) << writer->error();
            }
            std::fclose(file);
            const std::vector<uint8_t> bytes = readWhole(path);

            const PngParts png = parsePng(bytes);
            ASSERT_EQ(png.problem, "");
            EXPECT_EQ(png.width, img.width);
            EXPECT_EQ(png.height, img.height);
            EXPECT_EQ(png.depth, img.depth);
            // Colour type 3 is PNG's palette image, whatever the bit depth.
            EXPECT_EQ(png.colourType, 3);
            EXPECT_EQ(png.palette, palette);
            // Each segment is an IDAT chunk of its own.
            EXPECT_EQ(png.idatChunks > 1, c.severalSegments) << png.idatChunks << " IDAT chunks";
            std::vector<uint8_t> inflated;
            std::string problem;
            ASSERT_TRUE(inflateAll(png.zlibData, inflated, problem)) << problem;
            // Compared inside EXPECT_TRUE with the sizes as the message, since printing both
            // vectors on a failure could mean millions of bytes.
            EXPECT_TRUE(inflated == filtered)
                << inflated.size() << " bytes, not " << filtered.size();

            if (pngInputSupported()) {
                Raster back;
                std::vector<std::string> notes;
                std::string error;
                ASSERT_TRUE(readImageFile(path, 100000, back, notes, error)) << error;
                // Stricter than comparing colours: the reader must return the very indices that
                // went in.
                EXPECT_TRUE(back.pixels == indices);
            }
            std::remove(path.c_str());

            // The threads change when segments are deflated, never the bytes.
            if (firstFile.empty()) {
                firstFile = bytes;
            } else {
                EXPECT_TRUE(bytes == firstFile);
            }
        }
    }
}

// A filter's prediction of a byte from its left neighbour a, the byte above
// b and the one above a, c (zeros outside the image).
int prediction(uint8_t type, int a, int b, int c)
{
    // The result is an int, and the callers reduce the sum or difference to a byte, which is the
    // arithmetic modulo 256 that PNG filters use.
    switch (type) {
    case 1: return a;
    case 2: return b;
    // The sum is taken as int, so it keeps its ninth bit, and the half is rounded down: 10 and 13
    // give 11.
    case 3: return (a + b) / 2;
    case 4: {
        // Picks the neighbour closest to a + b - c. With a = 50, b = 60 and c = 40, p is 70 and
        // the distances are 20, 10 and 30, so b is taken. Ties go to a, then b, then c; another
        // order would rebuild other bytes.
        const int p = a + b - c;
        const int pa = std::abs(p - a);
        const int pb = std::abs(p - b);
        const int pc = std::abs(p - c);
        return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
    }
    // Type 0 predicts nothing and leaves the bytes as they are.
    default: return 0;
    }
}

// Rebuilds a row from its filtered bytes; `prior` is the row above as
// rebuilt (zeros above the first).
void unfilterRow(uint8_t type, const uint8_t* in, const std::vector<uint8_t>& prior,
                 std::vector<uint8_t>& out)
{
    // Must run from left to right, because the left neighbour is read from the bytes just rebuilt
    // in `out`. `out` must already be as long as `prior`. The neighbour is one byte away, which
    // fits 8-bit indices.
    for (size_t i = 0; i < prior.size(); ++i) {
        const int a = i > 0 ? out[i - 1] : 0;
        const int c = i > 0 ? prior[i - 1] : 0;
        // The cast wraps the sum: a filtered byte of 250 with a prediction of 10 gives 260, stored
        // as 4.
        out[i] = static_cast<uint8_t>(in[i] + prediction(type, a, prior[i], c));
    }
}

// The sum of a row under a filter, its bytes taken as signed differences.
uint64_t filteredSum(uint8_t type, const std::vector<uint8_t>& row,
                     const std::vector<uint8_t>& prior)
{
    uint64_t sum = 0;
    for (size_t i = 0; i < row.size(); ++i) {
        const int a = i > 0 ? row[i - 1] : 0;
        const int c = i > 0 ? prior[i - 1] : 0;
        // Predicts from the true row, which is what the decoder has rebuilt by then. A byte of 5
        // with a prediction of 10 gives -5, stored as 251.
        const auto v = static_cast<uint8_t>(row[i] - prediction(type, a, prior[i], c));
        // Counts a byte by its distance from zero in either direction, so 251 counts as 5 and 128
        // as 128.
        sum += v < 128 ? v : 256 - v;
    }
    return sum;
}

// Spreads the entries evenly from black to white. With 256 entries the level equals the index, and
// with 16 it is 17 times the index. A single entry is treated apart because the divisor would be
// zero.
std::vector<Rgb> grayRamp(size_t entries)
{
    std::vector<Rgb> palette;
    for (size_t i = 0; i < entries; ++i) {
        const auto level = static_cast<uint8_t>(entries == 1 ? 0 : i * 255 / (entries - 1));
        palette.push_back(Rgb{level, level, level});
    }
    return palette;
}

enum class Picture { HorizontalRamp, VerticalRamp, Field, Noise, Steps };

// Values wrap at 256, so the horizontal ramp starts again at x = 256. In Steps, x = 14 and y = 5
// give (2 + 1) * 40 = 120. Only Noise draws from the generator.
uint8_t levelAt(Picture picture, uint32_t x, uint32_t y, std::mt19937* random)
{
    switch (picture) {
    case Picture::HorizontalRamp: return static_cast<uint8_t>(x);
    case Picture::VerticalRamp: return static_cast<uint8_t>(y * 3);
    case Picture::Field: return static_cast<uint8_t>((x * x + 3 * x * y + y * y) / 97);
    case Picture::Noise: return static_cast<uint8_t>((*random)());
    case Picture::Steps: return static_cast<uint8_t>((x / 7 + y / 5) * 40);
    }
    return 0;
}

// Depth and palette decide whether filters are allowed at all; the picture influences which of
// them wins.
struct FilterCase {
    const char* name;
    uint32_t width;
    uint32_t height;
    int depth;
    std::vector<Rgb> palette;
    Picture picture;
    bool filtered;  // rows may take filters other than none
};

// Writes the image through the writer and returns the file's bytes.
std::vector<uint8_t> writePng(const FilterCase& c, const std::vector<std::vector<uint8_t>>& rows,
                              const PngWriterSettings& settings)
{
    const std::string path = processTempPath("wpgtool-png-filter-test") + ".png";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        // Uses ADD_FAILURE and a return, because GoogleTest's ASSERT macros work only in functions
        // that return void. The empty result then fails the caller's parsePng check.
        ADD_FAILURE() << "cannot create " << path;
        return {};
    }
    {
        const std::unique_ptr<RowWriter> writer = makePngWriter(file, settings);
        EXPECT_TRUE(writer->begin(c.width, c.height, c.depth, c.palette));
        for (const auto& row : rows) {
            EXPECT_TRUE(writer->row(row.data())) << writer->error();
        }
        EXPECT_TRUE(writer->finish()) << writer->error();
    }
    std::fclose(file);
    std::vector<uint8_t> bytes = readWhole(path);
    if (pngInputSupported() && !bytes.empty()) {
        // libpng, through the tool's own reader, sees the indices that went in.
        Raster read;
        std::vector<std::string> notes;
        std::string error;
        EXPECT_TRUE(readImageFile(path, 100000, read, notes, error)) << error;
        std::vector<uint8_t> indices(c.width);
        // The size is checked first, because the comparison below reads a full row at each y. The
        // loop then stops at the first row that differs.
        bool same = read.pixels.size() == size_t{c.width} * c.height;
        for (uint32_t y = 0; same && y < c.height; ++y) {
            unpackRow(rows[y].data(), c.width, c.depth, indices.data());
            same = std::equal(indices.begin(), indices.end(),
                              read.pixels.data() + size_t{y} * c.width);
        }
        EXPECT_TRUE(same) << "libpng reads other pixels";
    }
    std::remove(path.c_str());
    return bytes;
}

// Rows of an 8-bit image whose palette is a gray ramp in order are filtered,
// each by the filter whose bytes are nearest to zero, and rebuild exactly;
// other palettes and depths keep every row unfiltered.
TEST(ToolPngWriter, GrayRampRowsTakeTheFilterNearestToZeros)
{
    std::vector<Rgb> reversed = grayRamp(256);
    std::reverse(reversed.begin(), reversed.end());
    // Each entry but number 40 keeps its gray level, so the case fails if the writer checks only
    // part of the palette or lets small differences pass.
    std::vector<Rgb> tinted = grayRamp(256);
    tinted[40].b = 41;
    const FilterCase cases[] = {
        {"horizontal ramp", 300, 40, 8, grayRamp(256), Picture::HorizontalRamp, true},
        {"vertical ramp", 300, 40, 8, grayRamp(256), Picture::VerticalRamp, true},
        {"smooth field past the sample", 900, 300, 8, grayRamp(256), Picture::Field, true},
        {"steps", 200, 60, 8, grayRamp(256), Picture::Steps, true},
        {"noise", 300, 40, 8, grayRamp(256), Picture::Noise, true},
        {"one pixel wide", 1, 50, 8, grayRamp(256), Picture::VerticalRamp, true},
        {"a ramp of fewer levels", 300, 40, 8, grayRamp(200), Picture::Steps, true},
        {"gray out of order", 300, 40, 8, reversed, Picture::Field, false},
        {"one entry not gray", 300, 40, 8, tinted, Picture::Field, false},
        {"colours", 300, 40, 8, paletteFor(8), Picture::Field, false},
        {"4-bit gray", 300, 40, 4, grayRamp(16), Picture::Field, false},
    };
    std::vector<bool> typesSeen(5, false);
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t rowBytes = packedRowBytes(c.width, c.depth);
        // Taking levels modulo the palette size keeps each index inside the palette: with 200
        // entries, the level 240 becomes index 40.
        const uint32_t levels = static_cast<uint32_t>(c.palette.size());
        std::mt19937 random(5);
        std::vector<std::vector<uint8_t>> rows;
        std::vector<uint8_t> indices(c.width);
        for (uint32_t y = 0; y < c.height; ++y) {
            for (uint32_t x = 0; x < c.width; ++x) {
                indices[x] = static_cast<uint8_t>(levelAt(c.picture, x, y, &random) % levels);
            }
            std::vector<uint8_t> packed(rowBytes);
            packRow(indices.data(), c.width, c.depth, packed.data());
            rows.push_back(packed);
        }
        PngWriterSettings settings;
        // The smooth field has 901 * 300 = 270300 filtered bytes and so crosses segment borders.
        // There a row's prediction needs the row above it from the segment before.
        settings.segmentBytes = 20000;  // several segments, on helpers
        const std::vector<uint8_t> bytes = writePng(c, rows, settings);
        const PngParts png = parsePng(bytes);
        ASSERT_EQ(png.problem, "");
        EXPECT_EQ(png.colourType, 3);
        std::vector<uint8_t> inflated;
        std::string problem;
        ASSERT_TRUE(inflateAll(png.zlibData, inflated, problem)) << problem;
        ASSERT_EQ(inflated.size(), size_t{rowBytes + 1} * c.height);
        // The row above the first one counts as zeros, as the PNG filters define it.
        std::vector<uint8_t> prior(rowBytes, 0);
        std::vector<uint8_t> rebuilt(rowBytes);
        bool anyFiltered = false;
        for (uint32_t y = 0; y < c.height; ++y) {
            const uint8_t* row = &inflated[size_t{rowBytes + 1} * y];
            const uint8_t type = row[0];
            // Must stop the test here, since the type indexes typesSeen below and prediction()
            // knows no type above 4.
            ASSERT_LT(type, 5) << "row " << y;
            unfilterRow(type, row + 1, prior, rebuilt);
            ASSERT_TRUE(rebuilt == rows[y])
                << "row " << y << " rebuilds otherwise, type " << int{type};
            anyFiltered = anyFiltered || type != 0;
            typesSeen[type] = true;
            if (c.filtered) {
                // No filter brings the row nearer to zeros; ties go to the lower type.
                const uint64_t chosen = filteredSum(type, rows[y], prior);
                // The chosen type must have a strictly smaller sum than any lower type and no
                // larger sum than a higher one. In the first row, for example, the row above is
                // all zeros, so types 0 and 2 sum alike and 2 may not be chosen.
                for (uint8_t t = 0; t < 5; ++t) {
                    const uint64_t sum = filteredSum(t, rows[y], prior);
                    EXPECT_TRUE(t < type ? sum > chosen : sum >= chosen)
                        << "row " << y << ": type " << int{type} << " sums " << chosen << ", type "
                        << int{t} << " " << sum;
                }
            }
            prior = rows[y];
        }
        if (!c.filtered) {
            EXPECT_FALSE(anyFiltered);
        } else if (c.picture != Picture::Noise) {
            EXPECT_TRUE(anyFiltered);
        }
    }
    // Collected over all the cases. Without it the test could pass while one filter is not
    // exercised at all.
    EXPECT_EQ(typesSeen, std::vector<bool>(5, true)) << "not every filter was chosen somewhere";
}

TEST(ToolPngWriter, RefusesRowsThatDoNotMatchTheImageAndReportsFailedWrites)
{
    const std::vector<Rgb> palette = paletteFor(4);
    // 0x12 holds the two 4-bit indices 1 and 2, both inside the palette of 16 entries.
    const std::vector<uint8_t> row(packedRowBytes(10, 4), 0x12);
    const std::string path = processTempPath("wpgtool-png-refuses-test") + ".png";
    {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        const std::unique_ptr<RowWriter> writer = makePngWriter(file);
        ASSERT_TRUE(writer->begin(10, 2, 4, palette));
        ASSERT_TRUE(writer->row(row.data()));
        EXPECT_FALSE(writer->finish());
        EXPECT_NE(writer->error().find("1 of 2 rows"), std::string::npos) << writer->error();
        std::fclose(file);
    }
    {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        const std::unique_ptr<RowWriter> writer = makePngWriter(file);
        ASSERT_TRUE(writer->begin(10, 1, 4, palette));
        ASSERT_TRUE(writer->row(row.data()));
        EXPECT_FALSE(writer->row(row.data()));
        EXPECT_NE(writer->error().find("more rows"), std::string::npos) << writer->error();
        std::fclose(file);
    }
    // Depth 2 is refused although its palette would fit, 17 entries are one more than 4 bits can
    // name, and an empty palette gives the pixels no colour.
    for (const auto& [depth, entries] : {std::pair{2, 4}, std::pair{4, 17}, std::pair{8, 0}}) {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        const std::unique_ptr<RowWriter> writer = makePngWriter(file);
        EXPECT_FALSE(writer->begin(10, 1, depth, std::vector<Rgb>(static_cast<size_t>(entries))))
            << depth << " " << entries;
        std::fclose(file);
    }
    {
        // A stream open only for reading fails every write.
        std::FILE* file = std::fopen(path.c_str(), "rb");
        // Needs the file that the blocks above left behind, since mode "rb" does not create one.
        ASSERT_NE(file, nullptr);
        const std::unique_ptr<RowWriter> writer = makePngWriter(file);
        const bool begun = writer->begin(10, 1, 4, palette);
        // The stream may buffer, so the failure can show up in begin, row or as late as finish.
        // Any of them may return false, but error() must then name the failed write.
        const bool written = begun && writer->row(row.data()) && writer->finish();
        EXPECT_FALSE(written);
        EXPECT_NE(writer->error().find("write failed"), std::string::npos) << writer->error();
        std::fclose(file);
    }
    std::remove(path.c_str());
}

}  // namespace
}  // namespace wpgtool
