// The file layout helpers: packed row length and the long length form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_kernel.h"
#include "tests/support/wpg_builder.h"
#include "wpg/wpg_format.h"
#include "wpg/wpg_scan.h"

namespace
{

using wpgtest::Bytes;

// A row takes width * depth bits rounded up to whole bytes, so 9 pixels at depth 4 are 36 bits and
// 5 bytes. Depths other than 1, 4 and 8 must give -1, even when the width is 65535.
TEST(WpgFormat, PackedRowLength)
{
    struct Case {
        int32_t width;
        int32_t depth;
        int32_t bytes;
    };
    // Width 65535 at depth 4 is 262140 bits, or 32767.5 bytes, which rounds up to 32768. Width 0
    // gives 0 at a supported depth and is no error.
    const std::vector<Case> cases = {
        {9, 1, 2},        {9, 4, 5},          {9, 8, 9},         {0, 1, 0},      {0, 4, 0},
        {0, 8, 0},        {1, 1, 1},          {1, 4, 1},         {1, 8, 1},      {8, 1, 1},
        {8, 4, 4},        {7, 1, 1},          {7, 4, 4},         {16, 1, 2},     {17, 1, 3},
        {65535, 1, 8192}, {65535, 4, 32768},  {65535, 8, 65535}, {65535, 0, -1}, {9, 0, -1},
        {9, 2, -1},       {9, 3, -1},         {9, 16, -1},       {9, 24, -1},    {9, 32, -1},
        {9, -1, -1},      {65535, 65535, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("width " + std::to_string(c.width) + ", depth " + std::to_string(c.depth));
        EXPECT_EQ(wpgPackedRowLength(c.width, c.depth), c.bytes);
    }
}

// The high word goes first with its top bit set, and each word is little-endian. For 0x12345 the
// high word 0x0001 becomes 0x8001, stored as 01 80, and the low word 0x2345 follows as 45 23.
TEST(WpgFormat, LongLengthPutsTheHighWordFirst)
{
    struct Case {
        uint32_t n;
        Bytes bytes;
    };
    const std::vector<Case> cases = {
        {0, {0x00, 0x80, 0x00, 0x00}},
        {14, {0x00, 0x80, 0x0E, 0x00}},  // the bitmap of the 8 x 2 depth-1 file
        {0xFFFF, {0x00, 0x80, 0xFF, 0xFF}},
        {0x10000, {0x01, 0x80, 0x00, 0x00}},
        {0x12345, {0x01, 0x80, 0x45, 0x23}},
        {0x7FFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        // The output is four bytes with one guard byte on each side, so a write outside them
        // shows.
        uint8_t out[6] = {0xA7, 0xA7, 0xA7, 0xA7, 0xA7, 0xA7};
        wpgPutLongLength(out + 1, c.n);
        EXPECT_EQ(Bytes(out + 1, out + 5), c.bytes);
        EXPECT_EQ(out[0], 0xA7);
        EXPECT_EQ(out[5], 0xA7);
    }
}

TEST(WpgFormat, LongLengthsWrittenAreSkippedByTheWalk)
{
    for (uint32_t n : {0u, 1u, 300u, 0xFFFFu, 0x10000u, 70001u}) {
        SCOPED_TRACE(n);
        uint8_t length[4];
        wpgPutLongLength(length, n);
        wpgtest::WpgBuilder b;
        b.header().u8(0x01).u8(WPG_LENGTH_ESCAPE).raw(Bytes(length, length + 4));
        // The skipped content is nothing but bitmap type bytes, so a walk that lands short would
        // take one of them for a bitmap and report the wrong size or position.
        b.raw(Bytes(n, WPG_BITMAP1));
        // The first pixel lies past the type byte, the one-byte length and the five words of the
        // bitmap head.
        const int64_t pixels = static_cast<int64_t>(b.size()) + 2 + 10;
        b.bitmap1(6, 7, 8, {}, wpgtest::Form::Short);

        testkernel::reset();
        testkernel::setCallLimit(1000);
        testkernel::addFile("f", b.bytes());
        const int32_t h = testkernel::openForTest("f");
        WpgScanResult r;
        ASSERT_EQ(wpgScanFile(h, &r, 0), FLT_OK);
        EXPECT_EQ(r.width, 6);
        EXPECT_EQ(r.height, 7);
        EXPECT_EQ(kernSeek(h, 0, KERN_SEEK_CUR), pixels);
        testkernel::closeForTest(h);
        EXPECT_EQ(testkernel::liveBlockCount(), 0);
        EXPECT_EQ(testkernel::openHandleCount(), 0);
        EXPECT_TRUE(testkernel::misuse().empty());
    }
}

}  // namespace
