// fltSave: the file it writes, the host protocol and the row walk.
#include <algorithm>

#include "tests/support/case_names.h"
#include "tests/support/small_wpg_file.h"
#include "tests/unit/save_fixture.h"

namespace
{

using namespace savetest;
using wpgtest::WpgBuilder;
using wpgtest::operator<<;

const std::vector<Rgb> BLACK_WHITE = {{0, 0, 0}, {255, 255, 255}};
const std::vector<Rgb> WHITE_BLACK = {{255, 255, 255}, {0, 0, 0}};

TEST_F(SaveTest, WritesTheSmallestFileByteForByte)
{
    host->setImage(8, 2, 1, BLACK_WHITE, {0xFF, 0xFF});
    ASSERT_EQ(save(1), FLT_OK);
    const Bytes& expected = SMALL_FILE;
    EXPECT_EQ(file(), expected);
    // One write of head and rows, the end record at the end, the patch at 38.
    EXPECT_EQ(sequence(),
              (std::vector<std::string>{
                  "prepare", "open out.wpg 0x8302 0x80 -> 3", "alloc 32768 -> #1", "fetch 0",
                  "fetch 1", "write 3 56 -> 56", "seek 3 0 1 -> 56", "write 3 2 -> 2",
                  "seek 3 38 0 -> 38", "write 3 4 -> 4", "free #1", "cleanup", "close 3"}));
}

struct HeadCase {
    const char* name;
    int32_t width, height, bits;
    int colorsUsed;
    size_t bitmapOffset;  // where the bitmap record starts
};

const HeadCase HEAD_LAYOUT_CASES[] = {
    {"depth 1, two colours", 13, 3, 1, 2, 36},
    {"depth 4, sixteen colours", 9, 2, 4, 16, 78},
    {"depth 4, no colours", 5, 1, 4, 0, 30},
    {"depth 4, 83 colours fill the short form", 3, 1, 4, 83, 279},
    {"depth 8, twenty colours still writes 256", 20, 2, 8, 20, 800},
};

class HeadLayoutTest : public SaveTest, public ::testing::WithParamInterface<HeadCase>
{
};

// The whole file against one assembled independently from its records, and
// the offsets the layout gives for each depth.
TEST_P(HeadLayoutTest, IsLaidOutForEachDepth)
{
    const HeadCase& c = GetParam();
    const int32_t rowLength = savehost::packedRowLength(c.width, c.bits);
    // Each row one value, so each row is a single run (or literal of one).
    Bytes rows, pixels;
    for (int32_t r = 0; r < c.height; ++r) {
        const uint8_t v = static_cast<uint8_t>(0x11 * (r + 1));
        rows.insert(rows.end(), static_cast<size_t>(rowLength), v);
        if (rowLength == 1) {
            pixels.insert(pixels.end(), {0x01, v});
        } else {
            pixels.insert(pixels.end(), {static_cast<uint8_t>(0x80 | rowLength), v});
        }
    }
    std::vector<Rgb> table = distinctPalette(256);
    host->setImage(c.width, c.height, c.bits, table, rows);
    host->prepared.colorsUsed = c.colorsUsed;
    host->prepared.colorTable[0].rgbRed = 0;  // no inversion at depth 1
    table[0].red = 0;
    const int written = c.bits == 8 ? 256 : c.colorsUsed;
    const std::vector<Rgb> mapped(table.begin(), table.begin() + written);
    ASSERT_EQ(save(c.bits), FLT_OK);
    const Bytes expected =
        WpgBuilder()
            .header()
            .start(static_cast<uint16_t>(c.width), static_cast<uint16_t>(c.height))
            .colorMap(0, static_cast<uint16_t>(written), rgbBytes(mapped))
            .bitmap1(static_cast<uint16_t>(c.width), static_cast<uint16_t>(c.height),
                     static_cast<uint16_t>(c.bits), pixels)
            .end()
            .bytes();
    const Bytes got = file();
    EXPECT_EQ(got, expected);
    ASSERT_GT(got.size(), c.bitmapOffset + 16);
    EXPECT_EQ(got[c.bitmapOffset], 0x0B);
    EXPECT_EQ(got[c.bitmapOffset + 1], 0xFF);
    EXPECT_EQ(got[c.bitmapOffset + 3] & 0x80, 0x80) << "long length form";
    const std::string patch = "seek 3 " + std::to_string(c.bitmapOffset + 2) + " 0 -> " +
                              std::to_string(c.bitmapOffset + 2);
    const std::vector<std::string> calls = tk::callTexts();
    EXPECT_NE(std::find(calls.begin(), calls.end(), patch), calls.end()) << patch;
    if (c.bits == 8) {
        EXPECT_EQ(Bytes(got.begin() + 24, got.begin() + 28), (Bytes{0x0E, 0xFF, 0x04, 0x03}));
    } else {
        EXPECT_EQ(got[25], 3 * c.colorsUsed + 4) << "one-byte length";
    }
}

INSTANTIATE_TEST_SUITE_P(Save, HeadLayoutTest, ::testing::ValuesIn(HEAD_LAYOUT_CASES),
                         wpgtest::ByCaseName());

// Colour-table entries are blue, green, red, reserved; the map holds red,
// green, blue and never the reserved byte.
TEST_F(SaveTest, ColorMapTakesRedGreenBlueFromTheTable)
{
    host->setImage(2, 1, 4, {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, {0x01});
    for (int i = 0; i < 3; ++i) {
        host->prepared.colorTable[i].rgbReserved = 0xEE;
    }
    ASSERT_EQ(save(4), FLT_OK);
    const Bytes got = file();
    EXPECT_EQ(Bytes(got.begin() + 24, got.begin() + 39),
              (Bytes{0x0E, 13, 0, 0, 3, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(SaveTest, EmptyImageHasHeadLengthTenAndEndRecord)
{
    host->setImage(4, 0, 8, distinctPalette(256), {});
    ASSERT_EQ(save(8), FLT_OK);
    EXPECT_TRUE(host->fetchCalls.empty());
    const Bytes got = file();
    ASSERT_EQ(got.size(), 818u);
    EXPECT_EQ(Bytes(got.begin() + 800, got.end()),
              (Bytes{0x0B, 0xFF, 0x00, 0x80, 0x0A, 0x00, 0x04, 0x00, 0x00, 0x00, 0x08, 0x00, 0x4B,
                     0x00, 0x4B, 0x00, 0x10, 0x00}));
}

struct OrderCase {
    int32_t rowOrder;
    std::vector<int32_t> fetched;
};

void PrintTo(const OrderCase& c, std::ostream* os)
{
    *os << "rowOrder " << c.rowOrder;
}

const OrderCase ROW_ORDER_CASES[] = {
    {2, {2, 1, 0}}, {0, {0, 1, 2}}, {1, {0, 1, 2}}, {3, {0, 1, 2}}, {-2, {0, 1, 2}}};

class RowOrderTest : public SaveTest, public ::testing::WithParamInterface<OrderCase>
{
};

// rowOrder 2 fetches from the last index down, any other value from 0 up;
// either way the file receives the rows in fetch order.
TEST_P(RowOrderTest, ChoosesTheFetchDirection)
{
    const OrderCase& c = GetParam();
    host->setImage(3, 3, 8, distinctPalette(256), {10, 10, 10, 20, 20, 20, 30, 30, 30});
    host->source.rowOrder = c.rowOrder;
    ASSERT_EQ(save(8), FLT_OK);
    EXPECT_EQ(host->fetchedRows, c.fetched);
    const Bytes got = file();
    Bytes pixels;
    for (int32_t index : c.fetched) {
        pixels.insert(pixels.end(), {0x83, static_cast<uint8_t>(10 * (index + 1))});
    }
    EXPECT_EQ(Bytes(got.begin() + 816, got.end() - 2), pixels);
}

INSTANTIATE_TEST_SUITE_P(Save, RowOrderTest, ::testing::ValuesIn(ROW_ORDER_CASES),
                         [](const ::testing::TestParamInfo<OrderCase>& test) {
                             const OrderCase& c = test.param;
                             return wpgtest::caseName("rowOrder " + std::to_string(c.rowOrder));
                         });

// The file's fields carry the prepared image's size; the rows fetched are the
// source image's.
TEST_F(SaveTest, SourceHeightCountsTheRowsPreparedSizeTheFields)
{
    host->setImage(16, 2, 1, BLACK_WHITE, {0x01, 0x02, 0x03, 0x04});
    host->prepared.height = 5;
    host->prepared.width = 12;  // still 2 bytes a row
    ASSERT_EQ(save(1), FLT_OK);
    EXPECT_EQ(host->fetchedRows, (std::vector<int32_t>{0, 1}));
    const Bytes got = file();
    EXPECT_EQ(Bytes(got.begin() + 20, got.begin() + 24), (Bytes{12, 0, 5, 0}));
    EXPECT_EQ(Bytes(got.begin() + 42, got.begin() + 46), (Bytes{12, 0, 5, 0}));
    EXPECT_EQ(Bytes(got.begin() + 52, got.end()),
              (Bytes{0x02, 0x01, 0x02, 0x02, 0x03, 0x04, 0x10, 0x00}));
}

struct InvertCase {
    const char* name;
    int32_t bits;
    Rgb entry0;
    bool inverted;
};

const InvertCase INVERT_FLAG_CASES[] = {
    {"depth 1, red 0, green and blue 255", 1, {0, 255, 255}, false},
    {"depth 1, red 1", 1, {1, 0, 0}, true},
    {"depth 1, white first", 1, {255, 255, 255}, true},
    {"depth 4, red 255", 4, {255, 0, 0}, false},
    {"depth 8, red 255", 8, {255, 0, 0}, false},
};

class InvertFlagTest : public SaveTest, public ::testing::WithParamInterface<InvertCase>
{
};

// Only a 1-bit image whose entry 0 has a red component is inverted, and only
// its pixel bytes: codes and the colour map stay as they are.
TEST_P(InvertFlagTest, ComplementsDepthOnePixelsOnly)
{
    const InvertCase& c = GetParam();
    std::vector<Rgb> palette = distinctPalette(c.bits == 8 ? 256 : 2);
    palette[0] = c.entry0;
    // Width 24 at depth 1 is 3 bytes; 6 at depth 4 and 3 at depth 8 too.
    const int32_t width = c.bits == 1 ? 24 : c.bits == 4 ? 6 : 3;
    host->setImage(width, 1, c.bits, palette, {0x0F, 0x33, 0x33});
    ASSERT_EQ(save(c.bits), FLT_OK);
    const Bytes got = file();
    const size_t data = c.bits == 8 ? 816 : 52;
    const Bytes pixels = c.inverted ? Bytes{0x01, 0xF0, 0x82, 0xCC} : Bytes{0x01, 0x0F, 0x82, 0x33};
    EXPECT_EQ(Bytes(got.begin() + static_cast<long>(data), got.end() - 2), pixels);
    const long entry0 = c.bits == 8 ? 32 : 30;
    EXPECT_EQ(Bytes(got.begin() + entry0, got.begin() + entry0 + 3),
              (Bytes{c.entry0.red, c.entry0.green, c.entry0.blue}));
}

INSTANTIATE_TEST_SUITE_P(Save, InvertFlagTest, ::testing::ValuesIn(INVERT_FLAG_CASES),
                         wpgtest::ByCaseName());

// The arguments and their order for each host function; convState is read
// again before every fetch, so a value stored by prepareFn or changed between
// fetches reaches the next one.
TEST_F(SaveTest, HostFunctionsGetTheirArgumentsInOrder)
{
    host->setImage(8, 3, 8, distinctPalette(256), randomBytes(24, 7));
    host->prepareResult = 5;  // success above 1 is not passed on
    host->storeConvState = true;
    host->convStateStored = 0x1000;
    host->onFetch = [](Host& h, int32_t) { *h.convStateAddress += 1; };
    ASSERT_EQ(save(8), FLT_OK);

    ASSERT_EQ(host->prepareCalls.size(), 1u);
    const auto& p = host->prepareCalls[0];
    EXPECT_EQ(p[0], reinterpret_cast<uintptr_t>(&host->source));
    EXPECT_NE(p[1], 0u);
    EXPECT_EQ(p[2], 8u);
    EXPECT_EQ(p[3], reinterpret_cast<uintptr_t>(&params.convState));
    EXPECT_NE(p[4], 0u);
    EXPECT_EQ(p[5], 1u);
    EXPECT_EQ(p[6], reinterpret_cast<uintptr_t>(host.get()));
    EXPECT_EQ(p[7], savehost::HOST_ARG2);
    EXPECT_NE(p[8], 0u);
    EXPECT_NE(p[1], p[4]);
    EXPECT_NE(p[1], p[8]);
    EXPECT_NE(p[4], p[8]);

    ASSERT_EQ(host->fetchCalls.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("fetch " + std::to_string(i));
        const auto& f = host->fetchCalls[i];
        EXPECT_EQ(f[0], reinterpret_cast<uintptr_t>(&host->source));
        EXPECT_EQ(f[1], reinterpret_cast<uintptr_t>(&host->prepared));
        EXPECT_EQ(f[2], reinterpret_cast<uintptr_t>(host->rowBuffer.data()));
        EXPECT_EQ(f[3], i);
        EXPECT_EQ(f[4], 1u);
        // The onFetch bump happens after the call's own value was taken.
        EXPECT_EQ(f[5], 0x1000 + i);
        EXPECT_EQ(f[6], reinterpret_cast<uintptr_t>(host.get()));
        EXPECT_EQ(f[7], savehost::HOST_ARG2);
    }
    EXPECT_EQ(params.convState, 0x1003u);
    // cleanupFn finds in the four words what prepareFn and the fetches left
    // there: the filter lends prepState and never changes it.
    EXPECT_EQ(host->preparedAtCleanup, &host->prepared);
    EXPECT_EQ(host->rowBufferAtCleanup, host->rowBuffer.data());
    EXPECT_EQ(host->convStateAtCleanup, 0x1003u);
    EXPECT_EQ(host->prepStateAtCleanup, savehost::PREP_STATE);
}

// The filter reads only the row length from the row buffer, however long the
// host made it.
TEST_F(SaveTest, ReadsOnlyTheRowLengthFromTheRowBuffer)
{
    host->setImage(10, 2, 4, distinctPalette(16), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    host->prepared.colorTable[0].rgbRed = 0;
    ASSERT_EQ(save(4), FLT_OK);
    const Bytes got = file();
    EXPECT_EQ(Bytes(got.begin() + 94, got.end()),
              (Bytes{0x05, 1, 2, 3, 4, 5, 0x05, 6, 7, 8, 9, 10, 0x10, 0x00}));
}

// Head and rows cross several blocks: whole blocks go out as they fill, and
// the length is patched from the position after the last partial block.
TEST_F(SaveTest, DataCrossingBlocksIsWrittenInWholeBlocks)
{
    const int32_t width = 301, height = 400;
    host->setImage(width, height, 8, distinctPalette(256), randomBytes(width * height, 99));
    ASSERT_EQ(save(8), FLT_OK);
    const Bytes got = file();
    const std::vector<std::string> writes = tk::callTexts({tk::Op::Write});
    const size_t whole = (got.size() - 2) / 32768;
    ASSERT_GE(whole, 3u);
    ASSERT_EQ(writes.size(), whole + 3);
    for (size_t i = 0; i < whole; ++i) {
        EXPECT_EQ(writes[i], "write 3 32768 -> 32768");
    }
    const size_t rest = (got.size() - 2) % 32768;
    EXPECT_EQ(writes[whole], "write 3 " + std::to_string(rest) + " -> " + std::to_string(rest));
    EXPECT_EQ(writes[whole + 1], "write 3 2 -> 2");
    EXPECT_EQ(writes[whole + 2], "write 3 4 -> 4");
    // Length: the ten bytes of words plus all pixel data, end record excluded.
    const uint32_t length = static_cast<uint32_t>(got.size() - 2 - 806);
    EXPECT_EQ(Bytes(got.begin() + 802, got.begin() + 806),
              (Bytes{static_cast<uint8_t>((length >> 16) & 0xFF),
                     static_cast<uint8_t>(((length >> 16) | 0x8000) >> 8),
                     static_cast<uint8_t>(length & 0xFF), static_cast<uint8_t>(length >> 8)}));
    EXPECT_EQ(Bytes(got.end() - 2, got.end()), (Bytes{0x10, 0x00}));
    EXPECT_EQ(tk::callCount(tk::Op::Alloc), 1) << "one block for the whole file";
}

}  // namespace
