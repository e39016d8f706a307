// fltLoad as a Windows host reaches it: wpgflt.dll loaded at run time, the
// entry point found by ordinal 101, the stand-in Morvik.dll underneath.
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
#include "tests/support/wpg_builder.h"

namespace
{

using Bytes = std::vector<uint8_t>;
using LoadFn = int32_t(FLT_CALL*)(FltLoadParams*);
using CountFn = int32_t(FLT_CALL*)();

// Fills both records before a load, so a field that still holds it was not written.
constexpr uint8_t SENTINEL = 0x6B;
constexpr uintptr_t CALLBACK_DATA = 0x1234ABCD;

template <typename Fn> Fn byOrdinal(HMODULE module, int ordinal)
{
    return reinterpret_cast<Fn>(
        reinterpret_cast<void*>(GetProcAddress(module, MAKEINTRESOURCEA(ordinal))));
}

// What the host's callback saw.
struct Delivered {
    // The callback is not told how long a row is, so load() sets the number of bytes to copy here.
    size_t rowLength = 0;
    std::vector<Bytes> rows;
    ImageDescriptor* image = nullptr;
    bool argumentsOk = true;
    // Zero-based index of the row answered with stopValue; -1 matches no row.
    int stopAt = -1;
    int32_t stopValue = 0;
};

// The callback finds its record through this global because its data argument is itself under
// test. It points to the fixture's delivered_ between SetUp and TearDown.
Delivered* g_delivered = nullptr;

// The host's callback, called with the 32-bit calling convention: the four
// arguments arriving in their places shows the convention matches.
int32_t FLT_CALL keepRow(ImageDescriptor* image, uint8_t* row, int32_t lines, uintptr_t data)
{
    Delivered& d = *g_delivered;
    // A mismatch is noted, not asserted, so the load runs on and the test judges it afterwards.
    if (image != d.image || lines != 1 || data != CALLBACK_DATA) {
        d.argumentsOk = false;
    }
    // Copies the row at once, so it does not depend on what the loader does with its buffer later.
    d.rows.emplace_back(row, row + d.rowLength);
    // The row is stored before the test for stopping: with stopAt 2 the third row makes the size
    // 3, 3 - 1 matches, and three rows are kept.
    return static_cast<int>(d.rows.size()) - 1 == d.stopAt ? d.stopValue : FLT_OK;
}

// A 16-colour file as the writer lays it out.
Bytes fourBitFile(uint16_t width, uint16_t height, const Bytes& pixels)
{
    Bytes rgb;
    for (int i = 0; i < 16; ++i) {
        // Each channel follows its own rule, so swapped channels show: entry 15 is red 15 * 17 =
        // 255, green 0x40, blue 255 - 15 = 240.
        rgb.insert(rgb.end(), {static_cast<uint8_t>(i * 17), 0x40, static_cast<uint8_t>(255 - i)});
    }
    return wpgtest::writerFile(width, height, 4, rgb, pixels);
}

// 9 x 4 at 4 bits: 5 bytes a row.  A literal row, a run row, a 0xFF run with
// a repeat in the middle of the row (two rows).
const Bytes PIXELS = {0x05, 0x01, 0x23, 0x45, 0x67, 0x80, 0x85, 0x9A, 0x80, 0x02, 0x00, 0x01};
// 05 copies five bytes, 85 9A gives five times 9A, and 80 02 gives two FF. The repeat 00 01 then
// comes with the third row only two bytes full: its last three bytes are the 9A of the row above,
// and the fourth row equals the third.
const std::vector<Bytes> ROWS = {{0x01, 0x23, 0x45, 0x67, 0x80},
                                 {0x9A, 0x9A, 0x9A, 0x9A, 0x9A},
                                 {0xFF, 0xFF, 0x9A, 0x9A, 0x9A},
                                 {0xFF, 0xFF, 0x9A, 0x9A, 0x9A}};

// A test calls write() and then load(), which resets both records and the delivered rows, so one
// test can load several times.
class LoadDllTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        filter_ = LoadLibraryA("wpgflt.dll");
        ASSERT_NE(filter_, nullptr);
        load_ = byOrdinal<LoadFn>(filter_, FLT_ORD_LOAD);
        ASSERT_NE(load_, nullptr);
        // Takes no reference of its own, so the counters found through it are usable only until
        // TearDown frees the filter.
        HMODULE kernel = GetModuleHandleA("Morvik.dll");
        ASSERT_NE(kernel, nullptr) << "wpgflt.dll brings Morvik.dll in";
        openFiles_ = byOrdinal<CountFn>(kernel, MORVIK_ORD_OPEN_FILE_COUNT);
        liveBlocks_ = byOrdinal<CountFn>(kernel, MORVIK_ORD_LIVE_BLOCK_COUNT);
        ASSERT_NE(openFiles_, nullptr);
        ASSERT_NE(liveBlocks_, nullptr);
        g_delivered = &delivered_;
    }

    void TearDown() override
    {
        // Still null if SetUp stopped early. The counts have to be read before FreeLibrary, as
        // they live in the kernel.
        if (openFiles_ != nullptr) {
            EXPECT_EQ(openFiles_(), 0);
            EXPECT_EQ(liveBlocks_(), 0);
        }
        std::remove(name_.c_str());
        g_delivered = nullptr;
        if (filter_ != nullptr) {
            FreeLibrary(filter_);
        }
    }

    void write(const Bytes& bytes)
    {
        // Truncation matters when a test writes a shorter file over a longer one. The stream
        // closes on return, so a following load sees all the bytes.
        std::ofstream out(name_, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }

    int32_t load(int32_t requested, uint32_t flags, int32_t readBufferSize, int stopAt = -1,
                 int32_t stopValue = 0)
    {
        std::memset(&image_, SENTINEL, sizeof image_);
        // The descriptor carries input as well as output: the wanted depth and the flags go in
        // through fields that the load may overwrite.
        image_.bitsPerPixel = requested;
        image_.flags = flags;
        delivered_ = Delivered();
        // 9 pixels of 4 bits are 36 bits, rounded up to 5 bytes; a file of another width would
        // need another value.
        delivered_.rowLength = 5;
        delivered_.image = &image_;
        delivered_.stopAt = stopAt;
        delivered_.stopValue = stopValue;
        std::memset(&params_, SENTINEL, sizeof params_);
        params_.fileName = name_.c_str();
        params_.image = &image_;
        params_.rowCallback = keepRow;
        params_.callbackData = CALLBACK_DATA;
        params_.readBufferSize = readBufferSize;
        return load_(&params_);
    }

    std::string name_ = std::string("load_dll_") +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".wpg";
    HMODULE filter_ = nullptr;
    LoadFn load_ = nullptr;
    CountFn openFiles_ = nullptr;
    CountFn liveBlocks_ = nullptr;
    ImageDescriptor image_;
    FltLoadParams params_;
    Delivered delivered_;
};

TEST_F(LoadDllTest, LoadsAFourBitFileInBlocksOfEverySize)
{
    write(fourBitFile(9, 4, PIXELS));
    // Blocks of 1, 2 and 3 bytes split codes from their data, while 65536 takes the small file
    // whole. The rows must not depend on where a block ends.
    for (const int32_t size : {1, 2, 3, 7, 65536}) {
        SCOPED_TRACE(size);
        ASSERT_EQ(load(4, 0, size), FLT_OK);
        EXPECT_TRUE(delivered_.argumentsOk);
        EXPECT_EQ(delivered_.rows, ROWS);
        EXPECT_EQ(image_.width, 9);
        EXPECT_EQ(image_.height, 4);
        EXPECT_EQ(image_.bitsPerPixel, 4);
        // Rows in the descriptor are padded to 4 bytes, so the 5 bytes delivered count as 8 here.
        EXPECT_EQ(image_.bytesPerRow, 8);
        EXPECT_EQ(image_.colorsUsed, 16);
        EXPECT_EQ(image_.formatCode, FLT_FORMAT_WPG);
        EXPECT_EQ(image_.flags, static_cast<uint32_t>(DESC_LOAD_MARK));
        EXPECT_EQ(image_.colorTable[15].rgbRed, 255);
        EXPECT_EQ(image_.colorTable[15].rgbGreen, 0x40);
        EXPECT_EQ(image_.colorTable[15].rgbBlue, 240);
        // The fill value survives, so the loader leaves the reserved byte of this entry alone.
        EXPECT_EQ(image_.colorTable[15].rgbReserved, SENTINEL);
        EXPECT_EQ(image_.infoHeader.biSize, 40u);
        EXPECT_EQ(image_.infoHeader.biBitCount, 4);
        EXPECT_EQ(image_.rowOrder, 0);
        // Checked inside the loop, so a leak is reported with the block size that caused it.
        EXPECT_EQ(openFiles_(), 0);
        EXPECT_EQ(liveBlocks_(), 0);
    }
}

TEST_F(LoadDllTest, ConversionRecordsTheSourceForTheHost)
{
    write(fourBitFile(9, 4, PIXELS));
    ASSERT_EQ(load(24, DESC_CONVERT, 4096), FLT_OK);
    // The rows still arrive in the file's 4-bit form; only the descriptor speaks of 24 bits.
    EXPECT_EQ(delivered_.rows, ROWS);
    EXPECT_EQ(image_.bitsPerPixel, 24);
    // 9 pixels of 3 bytes are 27, padded to 28; the colour count below is 2 to the power of 24.
    EXPECT_EQ(image_.bytesPerRow, 28);
    EXPECT_EQ(image_.colorsUsed, 16777216);
    EXPECT_EQ(image_.infoHeader.biBitCount, 24);
    EXPECT_NE(image_.flags & DESC_CONVERT, 0u);
    MorvikSourceLayout source;
    // The descriptor now describes the target, so the layout of the delivered rows, 4 bits and 5
    // bytes, has to be asked for separately.
    ASSERT_EQ(morvikSourceLayout(&image_, &source), 1);
    EXPECT_EQ(source.bitsPerPixel, 4);
    EXPECT_EQ(source.rowBytes, 5);
    EXPECT_EQ(source.colorsUsed, 16);
}

TEST_F(LoadDllTest, FailuresReleaseEverything)
{
    const Bytes whole = fourBitFile(9, 4, PIXELS);
    // The data ends after the second row.
    write(Bytes(whole.begin(), whole.end() - 6));
    // The two complete rows reach the callback before the error is found, so a failed load can
    // still have delivered rows. The release itself is checked by the counts in TearDown.
    EXPECT_EQ(load(4, 0, 16), FLT_ERR_FORMAT);
    EXPECT_EQ(delivered_.rows.size(), 2u);

    write(whole);
    // The callback's own value comes back unchanged as the result of the load.
    EXPECT_EQ(load(4, 0, 16, 2, -77), -77);
    EXPECT_EQ(delivered_.rows.size(), 3u);
    EXPECT_EQ(load(4, 0, 0), FLT_ERR_NOMEM);
    // Without DESC_CONVERT, asking for 2 bits from a 4-bit file is refused.
    EXPECT_EQ(load(2, 0, 16), FLT_ERR_DEPTH);

    write({0x00, 0x01, 0x02});
    EXPECT_EQ(load(4, 0, 16), FLT_ERR_FORMAT);
    std::remove(name_.c_str());
    EXPECT_EQ(load(4, 0, 16), FLT_ERR_OPEN);
    // Covers the last load only, since load() clears the rows each time.
    EXPECT_TRUE(delivered_.rows.empty());
}

}  // namespace
