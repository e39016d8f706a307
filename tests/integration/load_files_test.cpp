// fltLoad as a host uses it, on files on disk: through the linked filter
// library and stand-in kernel, and under Windows through wpgflt.dll loaded at
// run time with every entry point found by ordinal.  The rows, the arguments
// the host's callback receives, and what the descriptor tells the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "host/wpgflt.h"
#include "kernel/morvik_descriptor.h"
#include "tests/support/filter_entry.h"
#include "tests/support/small_wpg_file.h"
#include "tests/support/wpg_builder.h"

namespace
{

using Bytes = std::vector<uint8_t>;
using wpgtest::writerFile;

constexpr uint8_t SENTINEL = 0x6B;
constexpr uintptr_t CALLBACK_DATA = 0x1234ABCD;

// What the host's callback saw.
struct Delivered {
    size_t rowLength = 0;
    std::vector<Bytes> rows;
    ImageDescriptor* image = nullptr;
    bool argumentsOk = true;
    int stopAt = -1;
    int32_t stopValue = 0;
};

Delivered* g_delivered = nullptr;

// The host's callback; on 32-bit Windows called with the host's calling
// convention, so the four arguments arriving in their places shows that the
// convention matches.
int32_t FLT_CALL keepRow(ImageDescriptor* image, uint8_t* row, int32_t lines, uintptr_t data)
{
    Delivered& d = *g_delivered;
    if (image != d.image || lines != 1 || data != CALLBACK_DATA) {
        d.argumentsOk = false;
    }
    d.rows.emplace_back(row, row + d.rowLength);
    return static_cast<int>(d.rows.size()) - 1 == d.stopAt ? d.stopValue : FLT_OK;
}

class LoadFilesTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(flt.complete()) << "the filter's entry points are not all there";
        g_delivered = &delivered;
    }

    void TearDown() override
    {
        if (flt.complete()) {
            EXPECT_EQ(flt.openFileCount(), 0);
            EXPECT_EQ(flt.liveBlockCount(), 0);
        }
        std::remove(name.c_str());
        g_delivered = nullptr;
    }

    void write(const Bytes& bytes)
    {
        std::ofstream out(name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }

    // Loads the file into a sentinel-filled descriptor through a
    // sentinel-filled parameter block.
    int32_t load(int32_t requested, uint32_t flags, size_t rowLength, int32_t readBufferSize = 4096,
                 int stopAt = -1, int32_t stopValue = 0)
    {
        std::memset(&image, SENTINEL, sizeof image);
        image.bitsPerPixel = requested;
        image.flags = flags;
        image.loadOption = 0;
        delivered = Delivered();
        delivered.rowLength = rowLength;
        delivered.image = &image;
        delivered.stopAt = stopAt;
        delivered.stopValue = stopValue;
        FltLoadParams params;
        std::memset(&params, SENTINEL, sizeof params);
        params.fileName = name.c_str();
        params.image = &image;
        params.rowCallback = keepRow;
        params.callbackData = CALLBACK_DATA;
        params.readBufferSize = readBufferSize;
        const int32_t result = flt.load(&params);
        EXPECT_TRUE(delivered.argumentsOk) << "the callback's arguments arrived out of place";
        return result;
    }

    const wpgtest::FilterEntry& flt = wpgtest::filterEntry();
    // One file per test, since ctest may run the tests side by side.
    std::string name = std::string("load_files_") +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".wpg";
    ImageDescriptor image;
    Delivered delivered;
};

TEST_F(LoadFilesTest, MonochromeFileAtItsOwnDepth)
{
    write(SMALL_FILE);
    ASSERT_EQ(load(1, 0, 1), FLT_OK);
    EXPECT_EQ(delivered.rows, (std::vector<Bytes>{{0xFF}, {0xFF}}));
    EXPECT_EQ(image.width, 8);
    EXPECT_EQ(image.height, 2);
    EXPECT_EQ(image.bitsPerPixel, 1);
    EXPECT_EQ(image.bytesPerRow, 4);
    EXPECT_EQ(image.colorsUsed, 2);
    EXPECT_EQ(image.formatCode, FLT_FORMAT_WPG);
    const FltRgbQuad black{0, 0, 0, 0};
    const FltRgbQuad white{0xFF, 0xFF, 0xFF, 0};
    EXPECT_EQ(std::memcmp(&image.colorTable[0], &black, sizeof black), 0);
    EXPECT_EQ(std::memcmp(&image.colorTable[1], &white, sizeof white), 0);
    MorvikSourceLayout source;
    ASSERT_EQ(morvikSourceLayout(&image, &source), 1);
    EXPECT_EQ(source.bitsPerPixel, 1);
    EXPECT_EQ(source.rowBytes, 1);
    EXPECT_EQ(source.colorsUsed, 2);
}

// 300 x 6 at 8 bits, 256 colours, every packet kind, rows repeated at the
// start and in the middle of a row.
struct EightBitImage {
    Bytes rgb;
    Bytes pixels;
    std::vector<Bytes> rows;
};

EightBitImage eightBitImage()
{
    EightBitImage im;
    for (int i = 0; i < 256; ++i) {
        im.rgb.insert(im.rgb.end(), {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i),
                                     static_cast<uint8_t>(i ^ 0x55)});
    }
    Bytes row0(300);
    for (int i = 0; i < 300; ++i) {
        row0[i] = static_cast<uint8_t>(i * 7);
    }
    // Row 0: literals of 125, 125 and 50.
    for (int start : {0, 125, 250}) {
        const int n = start == 250 ? 50 : 125;
        im.pixels.push_back(static_cast<uint8_t>(n));
        im.pixels.insert(im.pixels.end(), row0.begin() + start, row0.begin() + start + n);
    }
    // Rows 1 and 2: copies of row 0.
    im.pixels.insert(im.pixels.end(), {0x00, 0x01});
    // Row 3: 200 x 0xFF through a 0xFF run, then 100 x 0x2A.
    im.pixels.insert(im.pixels.end(), {0x80, 200, 0xE4, 0x2A});
    Bytes row3(300, 0xFF);
    std::fill(row3.begin() + 200, row3.end(), 0x2A);
    // Row 4: its head written, the rest from row 3, delivered twice (4 and 5).
    im.pixels.insert(im.pixels.end(), {0x83, 0x01, 0x80, 0x00, 0x00, 0x01});
    Bytes row4 = row3;
    row4[0] = row4[1] = row4[2] = 0x01;
    im.rows = {row0, row0, row0, row3, row4, row4};
    return im;
}

TEST_F(LoadFilesTest, EightBitFileInBlocksOfEverySize)
{
    const EightBitImage im = eightBitImage();
    write(writerFile(300, 6, 8, im.rgb, im.pixels));
    for (const int32_t size : {1, 2, 3, 7, 4096, 65536}) {
        SCOPED_TRACE(size);
        ASSERT_EQ(load(8, 0, 300, size), FLT_OK);
        EXPECT_EQ(delivered.rows, im.rows);
        EXPECT_EQ(image.bitsPerPixel, 8);
        EXPECT_EQ(image.bytesPerRow, 300);
        EXPECT_EQ(image.colorsUsed, 256);
        EXPECT_EQ(image.colorTable[200].rgbRed, 200);
        EXPECT_EQ(image.colorTable[200].rgbGreen, 55);
        EXPECT_EQ(image.colorTable[200].rgbBlue, 200 ^ 0x55);
        EXPECT_EQ(image.colorTable[200].rgbReserved, SENTINEL);
        EXPECT_EQ(flt.openFileCount(), 0);
        EXPECT_EQ(flt.liveBlockCount(), 0);
    }
}

TEST_F(LoadFilesTest, ConversionLeavesTheSourceLayoutForTheHost)
{
    // Request 1 from an 8-bit file: the descriptor describes the 1-bit target,
    // the kernel's record the 8-bit rows that arrive.
    const EightBitImage im = eightBitImage();
    write(writerFile(300, 6, 8, im.rgb, im.pixels));
    ASSERT_EQ(load(1, 0, 300), FLT_OK);
    EXPECT_EQ(delivered.rows, im.rows);
    EXPECT_EQ(image.bitsPerPixel, 1);
    EXPECT_EQ(image.bytesPerRow, 40);
    EXPECT_EQ(image.colorsUsed, 2);
    EXPECT_NE(image.flags & DESC_CONVERT, 0u);
    EXPECT_EQ(image.infoHeader.biBitCount, 1);
    MorvikSourceLayout source;
    ASSERT_EQ(morvikSourceLayout(&image, &source), 1);
    EXPECT_EQ(source.bitsPerPixel, 8);
    EXPECT_EQ(source.rowBytes, 300);
    EXPECT_EQ(source.colorsUsed, 256);

    // Request 24 from a 4-bit file with DESC_CONVERT.
    Bytes rgb;
    for (int i = 0; i < 16; ++i) {
        rgb.insert(rgb.end(), {static_cast<uint8_t>(i * 16), 0x00, 0xFF});
    }
    write(writerFile(5, 2, 4, rgb, {0x03, 0x01, 0x23, 0x40, 0x00, 0x00}));
    ASSERT_EQ(load(24, DESC_CONVERT, 3), FLT_OK);
    EXPECT_EQ(delivered.rows, (std::vector<Bytes>(2, Bytes{0x01, 0x23, 0x40})));
    EXPECT_EQ(image.bitsPerPixel, 24);
    EXPECT_EQ(image.bytesPerRow, 16);
    EXPECT_EQ(image.colorsUsed, 16777216);
    ASSERT_EQ(morvikSourceLayout(&image, &source), 1);
    EXPECT_EQ(source.bitsPerPixel, 4);
    EXPECT_EQ(source.rowBytes, 3);
    EXPECT_EQ(source.colorsUsed, 16);
    EXPECT_EQ(image.colorTable[3].rgbRed, 48);
    EXPECT_EQ(image.colorTable[3].rgbBlue, 0xFF);
}

TEST_F(LoadFilesTest, FailuresLeaveNothingOpen)
{
    const EightBitImage im = eightBitImage();
    const Bytes whole = writerFile(300, 6, 8, im.rgb, im.pixels);

    // Cut inside row 3's packets: rows 0 to 2 arrive, then the load fails.
    write(Bytes(whole.begin(), whole.end() - 12));
    EXPECT_EQ(load(8, 0, 300, 64), FLT_ERR_FORMAT);
    EXPECT_EQ(delivered.rows.size(), 3u);

    write({'n', 'o', 't', ' ', 'a', ' ', 'w', 'p', 'g', ' ', 'f', 'i', 'l', 'e', '!', '!', '!'});
    EXPECT_EQ(load(8, 0, 300), FLT_ERR_FORMAT);

    write(whole);
    EXPECT_EQ(load(8, 0, 300, 0), FLT_ERR_NOMEM);
    EXPECT_EQ(load(3, 0, 300), FLT_ERR_DEPTH);

    // The host stops at the second row.
    EXPECT_EQ(load(8, 0, 300, 100, 1, 0), FLT_STOPPED);
    EXPECT_EQ(delivered.rows.size(), 2u);

    std::remove(name.c_str());
    EXPECT_EQ(load(8, 0, 300), FLT_ERR_OPEN);
}

// A 16-colour file as the writer lays it out.
Bytes fourBitFile(uint16_t width, uint16_t height, const Bytes& pixels)
{
    Bytes rgb;
    for (int i = 0; i < 16; ++i) {
        rgb.insert(rgb.end(), {static_cast<uint8_t>(i * 17), 0x40, static_cast<uint8_t>(255 - i)});
    }
    return wpgtest::writerFile(width, height, 4, rgb, pixels);
}

// 9 x 4 at 4 bits: 5 bytes a row.  A literal row, a run row, a 0xFF run with
// a repeat in the middle of the row (two rows).
const Bytes PIXELS = {0x05, 0x01, 0x23, 0x45, 0x67, 0x80, 0x85, 0x9A, 0x80, 0x02, 0x00, 0x01};
const std::vector<Bytes> ROWS = {{0x01, 0x23, 0x45, 0x67, 0x80},
                                 {0x9A, 0x9A, 0x9A, 0x9A, 0x9A},
                                 {0xFF, 0xFF, 0x9A, 0x9A, 0x9A},
                                 {0xFF, 0xFF, 0x9A, 0x9A, 0x9A}};

TEST_F(LoadFilesTest, LoadsAFourBitFileInBlocksOfEverySize)
{
    write(fourBitFile(9, 4, PIXELS));
    for (const int32_t size : {1, 2, 3, 7, 65536}) {
        SCOPED_TRACE(size);
        ASSERT_EQ(load(4, 0, 5, size), FLT_OK);
        EXPECT_TRUE(delivered.argumentsOk);
        EXPECT_EQ(delivered.rows, ROWS);
        EXPECT_EQ(image.width, 9);
        EXPECT_EQ(image.height, 4);
        EXPECT_EQ(image.bitsPerPixel, 4);
        EXPECT_EQ(image.bytesPerRow, 8);
        EXPECT_EQ(image.colorsUsed, 16);
        EXPECT_EQ(image.formatCode, FLT_FORMAT_WPG);
        EXPECT_EQ(image.flags, static_cast<uint32_t>(DESC_LOAD_MARK));
        EXPECT_EQ(image.colorTable[15].rgbRed, 255);
        EXPECT_EQ(image.colorTable[15].rgbGreen, 0x40);
        EXPECT_EQ(image.colorTable[15].rgbBlue, 240);
        EXPECT_EQ(image.colorTable[15].rgbReserved, SENTINEL);
        EXPECT_EQ(image.infoHeader.biSize, 40u);
        EXPECT_EQ(image.infoHeader.biBitCount, 4);
        EXPECT_EQ(image.rowOrder, 0);
        EXPECT_EQ(flt.openFileCount(), 0);
        EXPECT_EQ(flt.liveBlockCount(), 0);
    }
}

TEST_F(LoadFilesTest, ConversionRecordsTheSourceForTheHost)
{
    write(fourBitFile(9, 4, PIXELS));
    ASSERT_EQ(load(24, DESC_CONVERT, 5, 4096), FLT_OK);
    EXPECT_EQ(delivered.rows, ROWS);
    EXPECT_EQ(image.bitsPerPixel, 24);
    EXPECT_EQ(image.bytesPerRow, 28);
    EXPECT_EQ(image.colorsUsed, 16777216);
    EXPECT_EQ(image.infoHeader.biBitCount, 24);
    EXPECT_NE(image.flags & DESC_CONVERT, 0u);
    MorvikSourceLayout source;
    ASSERT_EQ(morvikSourceLayout(&image, &source), 1);
    EXPECT_EQ(source.bitsPerPixel, 4);
    EXPECT_EQ(source.rowBytes, 5);
    EXPECT_EQ(source.colorsUsed, 16);
}

TEST_F(LoadFilesTest, FailuresReleaseEverything)
{
    const Bytes whole = fourBitFile(9, 4, PIXELS);
    // The data ends after the second row.
    write(Bytes(whole.begin(), whole.end() - 6));
    EXPECT_EQ(load(4, 0, 5, 16), FLT_ERR_FORMAT);
    EXPECT_EQ(delivered.rows.size(), 2u);

    write(whole);
    EXPECT_EQ(load(4, 0, 5, 16, 2, -77), -77);
    EXPECT_EQ(delivered.rows.size(), 3u);
    EXPECT_EQ(load(4, 0, 5, 0), FLT_ERR_NOMEM);
    EXPECT_EQ(load(2, 0, 5, 16), FLT_ERR_DEPTH);

    write({0x00, 0x01, 0x02});
    EXPECT_EQ(load(4, 0, 5, 16), FLT_ERR_FORMAT);
    std::remove(name.c_str());
    EXPECT_EQ(load(4, 0, 5, 16), FLT_ERR_OPEN);
    EXPECT_TRUE(delivered.rows.empty());
}

}  // namespace
