// fltLoad through the built filter library and the stand-in kernel, on files
// on disk, as a host uses them: the rows, and what the descriptor tells the
// host about them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "host/wpgflt.h"
#include "kernel/morvik_descriptor.h"
#include "kernel/morvik_diagnostics.h"
#include "tests/support/small_wpg_file.h"
#include "tests/support/wpg_builder.h"

namespace
{

using Bytes = std::vector<uint8_t>;

constexpr uint8_t SENTINEL = 0x6B;

using wpgtest::writerFile;

struct Rows {
    size_t rowLength = 0;
    std::vector<Bytes> rows;
    int stopAt = -1;
};

int32_t FLT_CALL keepRow(ImageDescriptor*, uint8_t* row, int32_t lines, uintptr_t data)
{
    Rows* rows = reinterpret_cast<Rows*>(data);
    if (lines != 1) {
        return -100;
    }
    rows->rows.emplace_back(row, row + rows->rowLength);
    return static_cast<int>(rows->rows.size()) - 1 == rows->stopAt ? 0 : FLT_OK;
}

class LoadFilesTest : public ::testing::Test
{
  protected:
    // One file per test, since ctest may run the tests side by side.
    void SetUp() override
    {
        name = std::string("load_files_") +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".wpg";
    }

    void TearDown() override
    {
        EXPECT_EQ(morvikOpenFileCount(), 0);
        EXPECT_EQ(morvikLiveBlockCount(), 0);
        std::remove(name.c_str());
    }

    void write(const Bytes& bytes)
    {
        std::ofstream out(name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }

    int32_t load(int32_t requested, uint32_t flags, size_t rowLength, int32_t readBufferSize = 4096,
                 int stopAt = -1)
    {
        std::memset(&image, SENTINEL, sizeof image);
        image.bitsPerPixel = requested;
        image.flags = flags;
        image.loadOption = 0;
        rows = Rows();
        rows.rowLength = rowLength;
        rows.stopAt = stopAt;
        FltLoadParams params;
        std::memset(&params, 0, sizeof params);
        params.fileName = name.c_str();
        params.image = &image;
        params.rowCallback = keepRow;
        params.callbackData = reinterpret_cast<uintptr_t>(&rows);
        params.readBufferSize = readBufferSize;
        return fltLoad(&params);
    }

    std::string name;
    ImageDescriptor image;
    Rows rows;
};

TEST_F(LoadFilesTest, MonochromeFileAtItsOwnDepth)
{
    write(SMALL_FILE);
    ASSERT_EQ(load(1, 0, 1), FLT_OK);
    EXPECT_EQ(rows.rows, (std::vector<Bytes>{{0xFF}, {0xFF}}));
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
        EXPECT_EQ(rows.rows, im.rows);
        EXPECT_EQ(image.bitsPerPixel, 8);
        EXPECT_EQ(image.bytesPerRow, 300);
        EXPECT_EQ(image.colorsUsed, 256);
        EXPECT_EQ(image.colorTable[200].rgbRed, 200);
        EXPECT_EQ(image.colorTable[200].rgbGreen, 55);
        EXPECT_EQ(image.colorTable[200].rgbBlue, 200 ^ 0x55);
        EXPECT_EQ(image.colorTable[200].rgbReserved, SENTINEL);
        EXPECT_EQ(morvikOpenFileCount(), 0);
        EXPECT_EQ(morvikLiveBlockCount(), 0);
    }
}

TEST_F(LoadFilesTest, ConversionLeavesTheSourceLayoutForTheHost)
{
    // Request 1 from an 8-bit file: the descriptor describes the 1-bit target,
    // the kernel's record the 8-bit rows that arrive.
    const EightBitImage im = eightBitImage();
    write(writerFile(300, 6, 8, im.rgb, im.pixels));
    ASSERT_EQ(load(1, 0, 300), FLT_OK);
    EXPECT_EQ(rows.rows, im.rows);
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
    EXPECT_EQ(rows.rows, (std::vector<Bytes>(2, Bytes{0x01, 0x23, 0x40})));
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
    EXPECT_EQ(rows.rows.size(), 3u);

    write({'n', 'o', 't', ' ', 'a', ' ', 'w', 'p', 'g', ' ', 'f', 'i', 'l', 'e', '!', '!', '!'});
    EXPECT_EQ(load(8, 0, 300), FLT_ERR_FORMAT);

    write(whole);
    EXPECT_EQ(load(8, 0, 300, 0), FLT_ERR_NOMEM);
    EXPECT_EQ(load(3, 0, 300), FLT_ERR_DEPTH);

    // The host stops at the second row.
    EXPECT_EQ(load(8, 0, 300, 100, 1), FLT_STOPPED);
    EXPECT_EQ(rows.rows.size(), 2u);

    std::remove(name.c_str());
    EXPECT_EQ(load(8, 0, 300), FLT_ERR_OPEN);
}

}  // namespace
