// fltLoad against the recording test kernel: the order of the set-up's calls,
// the descriptor it prepares, the depth-conversion sequence, every failure exit
// and what it releases, and hostile files.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "host/wpgflt.h"
#include "tests/support/case_names.h"
#include "tests/support/reference_model.h"
#include "tests/support/test_kernel.h"
#include "tests/support/wpg_builder.h"

namespace
{

using Bytes = std::vector<uint8_t>;
using testkernel::Op;
using wpgtest::WpgBuilder;
using wpgtest::operator<<;

// The descriptor and the bytes after it are filled with different values, so an unchanged byte can
// be told from a zeroed one and a spill past the descriptor is seen in the tail.
constexpr uint8_t DESC_SENTINEL = 0x5A;
constexpr uint8_t TAIL_SENTINEL = 0xC3;
constexpr int32_t READ_SIZE = 4096;
constexpr const char* FILE_NAME = "in.wpg";
constexpr int32_t HANDLE = 3;  // the test kernel's first handle

// A host's image record: the descriptor and bytes of the host's own after it.
struct HostRecord {
    // The tail lies directly behind the descriptor, so a write that runs past its end changes
    // bytes which the fixture checks after the load.
    ImageDescriptor d;
    uint8_t tail[64];
};

struct Host {
    // The row callback reads its settings from here and stores the rows here. The address travels
    // through the load as callbackData, so the Host must stay where it is until fltLoad returns.
    int32_t rowLength = 0;
    std::vector<Bytes> rows;
    int stopAtCall = -1;
    int32_t stopValue = 0;
    ImageDescriptor* image = nullptr;
    bool argumentsOk = true;
};

int32_t FLT_CALL recordRow(ImageDescriptor* image, uint8_t* row, int32_t lines, uintptr_t data)
{
    Host* host = reinterpret_cast<Host*>(data);
    if (image != host->image || lines != 1) {
        host->argumentsOk = false;
    }
    // The row is copied because it lies in the filter's row buffer, which is freed before fltLoad
    // returns. The callback is not told the length, so load() has to have set rowLength.
    host->rows.emplace_back(row, row + host->rowLength);
    const int call = static_cast<int>(host->rows.size()) - 1;
    // A stop value of 0 also ends the load: it differs from FLT_OK, and fltLoad hands it back as
    // its own result.
    return call == host->stopAtCall ? host->stopValue : FLT_OK;
}

// The stand-in's kernInitDescriptor, for hooks that do more than it does.
void initLikeKernel(ImageDescriptor* image, int32_t width, int32_t height, int32_t bits)
{
    image->width = width;
    image->height = height;
    image->bitsPerPixel = bits;
    // The product is taken in 64 bits because hooks pass widths such as 0x20000000, where 8 bits a
    // pixel already make 2^32 bits. For 5 columns of 8 bits, 40 bits are padded to 64 and give 8
    // bytes.
    image->bytesPerRow =
        static_cast<int32_t>(FLT_PADDED_ROW_BYTES(static_cast<int64_t>(width), int64_t{bits}));
}

// Eight colours, red green blue, all different in every channel.
Bytes palette(int count)
{
    Bytes rgb;
    // Entry 1 is 11 81 EF. Up to 16 entries the three channels stay in separate ranges, 10 to 1F,
    // 80 to 8F and E1 to F0, so swapped channels cannot pass.
    for (int i = 0; i < count; ++i) {
        rgb.push_back(static_cast<uint8_t>(0x10 + i));
        rgb.push_back(static_cast<uint8_t>(0x80 + i));
        rgb.push_back(static_cast<uint8_t>(0xF0 - i));
    }
    return rgb;
}

// A 5 x 3 image: rows 01 02 03 04 05, then five 07 twice (a run and a repeat).
const Bytes PIXELS_8 = {0x05, 0x01, 0x02, 0x03, 0x04, 0x05, 0x85, 0x07, 0x00, 0x00};
// 0x05 copies the next five bytes, 0x85 repeats the next byte five times, and 0x00 0x00 repeats
// the row above once; a second byte n there stands for n + 1 rows.
const std::vector<Bytes> ROWS_8 = {{1, 2, 3, 4, 5}, {7, 7, 7, 7, 7}, {7, 7, 7, 7, 7}};

// Builds files the filter refuses as well, since nothing here checks that depth, size and pixels
// agree. At depth 8 with the defaults it is 70 bytes: 16 header, 8 start, 18 colour map, 16 bitmap
// head, 10 pixels, 2 end.
Bytes fileOfDepth(uint16_t depth, uint16_t width = 5, uint16_t height = 3,
                  const Bytes& pixels = PIXELS_8, int colors = 4)
{
    WpgBuilder b;
    b.header().start(width, height);
    if (colors > 0) {
        b.colorMap(0, static_cast<uint16_t>(colors), palette(colors));
    }
    return b.bitmap1(width, height, depth, pixels).end().bytes();
}

class LoadTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        startCase();
    }

    void TearDown() override
    {
        expectReleased();
        testkernel::reset();
    }

    // A fresh kernel, sentinel-filled records and a new host: where a test
    // runs many generated cases, each one starts here.
    void startCase()
    {
        testkernel::reset();
        std::memset(&record, DESC_SENTINEL, sizeof record.d);
        std::memset(record.tail, TAIL_SENTINEL, sizeof record.tail);
        std::memset(&params, 0x3C, sizeof params);
        host = Host();
    }

    // Every block freed, every file closed, no misuse, the host's bytes after
    // the descriptor as they were.
    void expectReleased() const
    {
        EXPECT_EQ(testkernel::liveBlockCount(), 0);
        EXPECT_EQ(testkernel::openHandleCount(), 0);
        EXPECT_TRUE(testkernel::misuse().empty());
        // The assertion leaves the function at the first changed byte, so one overrun gives one
        // message and not up to 64.
        for (uint8_t b : record.tail) {
            ASSERT_EQ(b, TAIL_SENTINEL) << "a byte after the descriptor changed";
        }
    }

    // Sets the request on the sentinel-filled descriptor and keeps a copy.
    void request(int32_t bits, uint32_t flags = 0, int32_t loadOption = 0)
    {
        record.d.bitsPerPixel = bits;
        record.d.flags = flags;
        record.d.loadOption = loadOption;
        // descriptorUntouched() and expectHostRangesKept() compare with this copy, so a test that
        // changes the descriptor after request() has to take it again.
        before = record.d;
    }

    int32_t load(const Bytes& file, int32_t readBufferSize = READ_SIZE, int32_t rowLength = 5)
    {
        testkernel::addFile(FILE_NAME, file);
        params.fileName = FILE_NAME;
        params.image = &record.d;
        params.rowCallback = recordRow;
        params.callbackData = reinterpret_cast<uintptr_t>(&host);
        params.readBufferSize = readBufferSize;
        host.image = &record.d;
        // The length of a decoded row in the file's own depth: 5 columns take 5 bytes at depth 8,
        // 3 at depth 4 and 1 at depth 1.
        host.rowLength = rowLength;
        uint8_t paramsBefore[sizeof params];
        // The block is kept as raw bytes, so the comparison after the load covers padding and
        // fields of every kind; fltLoad has to treat its parameters as input alone.
        std::memcpy(paramsBefore, &params, sizeof params);
        const int32_t result = fltLoad(&params);
        EXPECT_EQ(std::memcmp(&params, paramsBefore, sizeof params), 0) << "params written";
        EXPECT_TRUE(host.argumentsOk);
        return result;
    }

    // The calls made, with the record walk's reads and seeks (which come right
    // after the open) left out.
    static std::vector<std::string> sequence()
    {
        // An open starts the walk, and the first call other than a read or seek, such as init or
        // close, ends it. The decoder's own reads come after the allocations and so stay in the
        // list.
        std::vector<std::string> out;
        bool inWalk = false;
        for (const testkernel::Call& call : testkernel::calls()) {
            if (call.op == Op::Open) {
                inWalk = true;
            } else if (inWalk && (call.op == Op::Read || call.op == Op::Seek)) {
                continue;
            } else {
                inWalk = false;
            }
            out.push_back(call.text);
        }
        return out;
    }

    bool descriptorUntouched() const
    {
        // Compares bytes, so padding and the sentinel in fields no test names count as well.
        return std::memcmp(&record.d, &before, sizeof before) == 0;
    }

    // Byte ranges the filter never writes, whatever the load did.
    void expectHostRangesKept() const
    {
        const auto* now = reinterpret_cast<const uint8_t*>(&record.d);
        const auto* was = reinterpret_cast<const uint8_t*>(&before);
        // These are checked even after a load that succeeded: the filter fills in the header
        // around them but leaves the header's width, height and image size to the host.
        const struct {
            const char* name;
            size_t offset;
            size_t size;
        } ranges[] = {
            {"reserved 0x000", 0x000, 40}, {"reserved 0x03C", 0x03C, 16},
            {"biWidth", 0x058, 4},         {"biHeight", 0x05C, 4},
            {"biSizeImage", 0x068, 4},     {"reserved 0x47C", 0x47C, 24},
        };
        for (const auto& r : ranges) {
            EXPECT_EQ(std::memcmp(now + r.offset, was + r.offset, r.size), 0) << r.name;
        }
    }

    HostRecord record{};
    ImageDescriptor before{};
    FltLoadParams params{};
    Host host;
};

// ---------------------------------------------------------------------------
// The plain load.

TEST_F(LoadTest, PlainLoadMakesTheCallsInOrderAndDeliversTheRows)
{
    request(8);
    const Bytes file = fileOfDepth(8);
    EXPECT_EQ(load(file), FLT_OK);
    EXPECT_EQ(host.rows, ROWS_8);
    // The decoder's single read gets the pixel data and the end record.
    const std::string rest = std::to_string(PIXELS_8.size() + 2);
    // The row buffer is 4 x 5 + 16 = 36 bytes. The read asks for the full 4096 and gets the 12
    // bytes from the pixel data on, where the walk left the file. Freeing comes before closing.
    EXPECT_EQ(sequence(), (std::vector<std::string>{"open in.wpg 0x8000 0x100 -> 3", "init 5 3 8",
                                                    "paletteChanged", "alloc 4096 -> #1",
                                                    "alloc 36 -> #2", "read 3 4096 -> " + rest,
                                                    "free #1", "free #2", "close 3"}));
}

TEST_F(LoadTest, PlainLoadPreparesTheDescriptor)
{
    request(8, 0x12340000u, 7);
    // request() has taken its copy already, so the copy is renewed after this change; 2 differs
    // from the 0 expected below.
    record.d.rowOrder = 2;
    before = record.d;
    ASSERT_EQ(load(fileOfDepth(8)), FLT_OK);
    const ImageDescriptor& d = record.d;
    EXPECT_EQ(d.formatCode, FLT_FORMAT_WPG);
    EXPECT_EQ(d.width, 5);
    EXPECT_EQ(d.height, 3);
    EXPECT_EQ(d.bitsPerPixel, 8);
    EXPECT_EQ(d.bytesPerRow, 8);
    // The mark is added to the host's flag bits, not stored over them.
    EXPECT_EQ(d.flags, 0x12340000u | DESC_LOAD_MARK);
    EXPECT_EQ(d.colorsUsed, 4);
    EXPECT_EQ(d.infoHeader.biSize, 40u);
    EXPECT_EQ(d.infoHeader.biPlanes, 1);
    EXPECT_EQ(d.infoHeader.biBitCount, 8);
    EXPECT_EQ(d.infoHeader.biCompression, 0u);
    EXPECT_EQ(d.infoHeader.biXPelsPerMeter, 0);
    EXPECT_EQ(d.infoHeader.biYPelsPerMeter, 0);
    EXPECT_EQ(d.infoHeader.biClrUsed, 0u);
    EXPECT_EQ(d.infoHeader.biClrImportant, 0u);
    EXPECT_EQ(d.rowOrder, 0);
    EXPECT_EQ(d.loadOption, 1);
    const Bytes rgb = palette(4);
    // The four entries of the file's map replace red, green and blue; the other 252 keep the
    // host's values. The reserved byte is not written in either part, unlike at depth 1.
    for (int i = 0; i < 256; ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        const FltRgbQuad& e = d.colorTable[i];
        if (i < 4) {
            EXPECT_EQ(e.rgbRed, rgb[3 * i]);
            EXPECT_EQ(e.rgbGreen, rgb[3 * i + 1]);
            EXPECT_EQ(e.rgbBlue, rgb[3 * i + 2]);
        } else {
            EXPECT_EQ(std::memcmp(&e, &before.colorTable[i], sizeof e), 0);
        }
        EXPECT_EQ(e.rgbReserved, DESC_SENTINEL);
    }
    expectHostRangesKept();
}

struct LoadOptionCase {
    int32_t entry;
    int32_t after;
};

void PrintTo(const LoadOptionCase& c, std::ostream* os)
{
    *os << "entry " << c.entry << ", after " << c.after;
}

// 0 stays 0, and the other values, negative ones and INT32_MIN included, become 1, so the field
// acts as a yes or no from then on.
const LoadOptionCase LOAD_OPTION_CASES[] = {{0, 0}, {1, 1},  {2, 1},
                                            {7, 1}, {-1, 1}, {INT32_MIN, 1}};

class LoadOptionTest : public LoadTest, public ::testing::WithParamInterface<LoadOptionCase>
{
};

TEST_P(LoadOptionTest, IsNormalised)
{
    const LoadOptionCase& c = GetParam();
    request(8, 0, c.entry);
    EXPECT_EQ(load(fileOfDepth(8)), FLT_OK);
    EXPECT_EQ(record.d.loadOption, c.after);
    EXPECT_EQ(testkernel::liveBlockCount(), 0);
    EXPECT_EQ(testkernel::openHandleCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Load, LoadOptionTest, ::testing::ValuesIn(LOAD_OPTION_CASES),
                         [](const ::testing::TestParamInfo<LoadOptionCase>& test) {
                             // Google Test takes letters, digits and underscores in a case name,
                             // so the label, with its space and possibly a minus sign, goes
                             // through caseName().
                             const LoadOptionCase& c = test.param;
                             return wpgtest::caseName("entry " + ::testing::PrintToString(c.entry));
                         });

TEST_F(LoadTest, WalkPaletteGapsAreBlack)
{
    // A colour map for indexes 4 and 5 only: indexes 0 to 3 come from nothing
    // in the file and are black; from 6 on the host's table is kept.
    request(8);
    const Bytes file = WpgBuilder()
                           .header()
                           .colorMap(4, 2, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66})
                           .bitmap1(5, 3, 8, PIXELS_8)
                           .end()
                           .bytes();
    ASSERT_EQ(load(file), FLT_OK);
    // The count runs to the highest index covered, 4 + 2 = 6, not just the two colours stored;
    // that is why the gap below has to be filled with black.
    EXPECT_EQ(record.d.colorsUsed, 6);
    for (int i = 0; i < 4; ++i) {
        const FltRgbQuad& e = record.d.colorTable[i];
        EXPECT_EQ(e.rgbRed | e.rgbGreen | e.rgbBlue, 0) << "entry " << i;
    }
    EXPECT_EQ(record.d.colorTable[4].rgbRed, 0x11);
    EXPECT_EQ(record.d.colorTable[4].rgbBlue, 0x33);
    EXPECT_EQ(record.d.colorTable[5].rgbGreen, 0x55);
    EXPECT_EQ(std::memcmp(&record.d.colorTable[6], &before.colorTable[6], 250 * sizeof(FltRgbQuad)),
              0);
}

// 16 colours at depth 4: colorsUsed 16 and one palette-changed call.
TEST_F(LoadTest, FourBitMapGivesSixteenColours)
{
    request(4);
    // Five 4-bit pixels take 3 bytes, and 0x83 gives 12 12 12. The row repeat asks for 3 more rows
    // where the image has room for 2, and the surplus is dropped.
    const Bytes pixels4 = {0x83, 0x12, 0x00, 0x02};
    ASSERT_EQ(load(fileOfDepth(4, 5, 3, pixels4, 16), READ_SIZE, 3), FLT_OK);
    EXPECT_EQ(record.d.colorsUsed, 16);
    EXPECT_EQ(testkernel::callCount(Op::PaletteChanged), 1);
    EXPECT_EQ(host.rows, (std::vector<Bytes>(3, Bytes{0x12, 0x12, 0x12})));
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(record.d.colorTable[i].rgbReserved, DESC_SENTINEL) << "entry " << i;
    }
    EXPECT_EQ(testkernel::liveBlockCount(), 0);
}

// No colour map at depth 8: colorsUsed 0, no call, the table as it was.
TEST_F(LoadTest, EightBitWithoutMapKeepsTheTable)
{
    request(8);
    ASSERT_EQ(load(fileOfDepth(8, 5, 3, PIXELS_8, 0)), FLT_OK);
    EXPECT_EQ(record.d.colorsUsed, 0);
    EXPECT_EQ(testkernel::callCount(Op::PaletteChanged), 0);
    EXPECT_EQ(std::memcmp(record.d.colorTable, before.colorTable, sizeof before.colorTable), 0);
}

struct MonochromeRuleCase {
    const char* name;
    bool hasMap;
    uint16_t start;
    Bytes rgb;
    // Follows the red of colour 0 alone: 0x80 and 0xFF count as white, while 0 255 255, bright but
    // without red, counts as black.
    bool zeroIsWhite;
};

const MonochromeRuleCase MONOCHROME_RULE_CASES[] = {
    {"first red 0x80", true, 0, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00}, true},
    {"first colour 0 255 255", true, 0, {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false},
    {"white then black", true, 0, {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00}, true},
    {"black then white", true, 0, {0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF}, false},
    // Nothing in the file gives colour 0 a red: it counts as black.
    {"no colour map", false, 0, {}, false},
    {"map not covering index 0", true, 1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false},
};

class MonochromeRuleTest : public LoadTest, public ::testing::WithParamInterface<MonochromeRuleCase>
{
};

TEST_P(MonochromeRuleTest, DecidesTheInversion)
{
    const MonochromeRuleCase& c = GetParam();
    request(1);
    WpgBuilder b;
    b.header();
    if (c.hasMap) {
        b.colorMap(c.start, 2, c.rgb);
    }
    const Bytes file = b.bitmap1(9, 1, 1, {0x02, 0xA5, 0x80}).end().bytes();
    EXPECT_EQ(load(file, READ_SIZE, 2), FLT_OK);
    // Nine 1-bit pixels take 2 bytes. They arrive unchanged in each case, so the inversion is made
    // in the colour table and not in the pixels.
    EXPECT_EQ(host.rows, (std::vector<Bytes>{{0xA5, 0x80}}));
    // The table becomes plain white and black whatever the file's colours were: a map starting 80
    // 00 00 gives FF FF FF in entry 0 and 00 00 00 in entry 1.
    const uint8_t first = c.zeroIsWhite ? 0xFF : 0x00;
    const uint8_t second = c.zeroIsWhite ? 0x00 : 0xFF;
    const FltRgbQuad* t = record.d.colorTable;
    EXPECT_EQ((Bytes{t[0].rgbBlue, t[0].rgbGreen, t[0].rgbRed}), Bytes(3, first));
    EXPECT_EQ((Bytes{t[1].rgbBlue, t[1].rgbGreen, t[1].rgbRed}), Bytes(3, second));
    for (int i = 0; i < 256; ++i) {
        // At depth 1 the reserved byte is cleared in all 256 entries, though colours are written
        // in the first two alone.
        EXPECT_EQ(t[i].rgbReserved, 0) << "entry " << i;
        if (i >= 2) {
            EXPECT_EQ(t[i].rgbRed, DESC_SENTINEL);
            EXPECT_EQ(t[i].rgbGreen, DESC_SENTINEL);
            EXPECT_EQ(t[i].rgbBlue, DESC_SENTINEL);
        }
    }
    EXPECT_EQ(record.d.colorsUsed, 2);
    EXPECT_EQ(testkernel::callCount(Op::PaletteChanged), 1);
    expectHostRangesKept();
    EXPECT_EQ(testkernel::liveBlockCount(), 0);
    EXPECT_EQ(testkernel::openHandleCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Load, MonochromeRuleTest, ::testing::ValuesIn(MONOCHROME_RULE_CASES),
                         wpgtest::ByCaseName());

struct SkipInitCase {
    int32_t hostWidth;
    int32_t rowBuffer;
};

void PrintTo(const SkipInitCase& c, std::ostream* os)
{
    *os << "hostWidth " << c.hostWidth << ", rowBuffer " << c.rowBuffer;
}

// The row buffer is 4 bytes a column of the wider of the two widths, plus 16: host 200 gives 816,
// host 50 falls back on the file's 100 and gives 416. Zero or a negative host width must not
// shrink it.
const SkipInitCase SKIP_INIT_CASES[] = {{50, 416}, {200, 816}, {100, 416}, {-7, 416}, {0, 416}};

class SkipInitTest : public LoadTest, public ::testing::WithParamInterface<SkipInitCase>
{
};

TEST_P(SkipInitTest, LeavesTheDimensionsAndSizesTheRowBufferFromBothWidths)
{
    const SkipInitCase& c = GetParam();
    // With this flag the descriptor's sizes are the host's: no init call is made, and width,
    // height and bytesPerRow keep what the host put there.
    request(8, DESC_SKIP_INIT);
    record.d.width = c.hostWidth;
    before = record.d;
    const Bytes file = fileOfDepth(8, 100, 1, {0xE4, 0x01, 0x80, 0x00}, 2);
    EXPECT_EQ(load(file, READ_SIZE, 100), FLT_OK);
    EXPECT_EQ(testkernel::callCount(Op::InitDescriptor), 0);
    EXPECT_EQ(testkernel::callTexts({Op::Alloc}),
              (std::vector<std::string>{"alloc 4096 -> #1",
                                        "alloc " + std::to_string(c.rowBuffer) + " -> #2"}));
    EXPECT_EQ(record.d.width, c.hostWidth);
    EXPECT_EQ(record.d.height, before.height);
    EXPECT_EQ(record.d.bitsPerPixel, 8);
    EXPECT_EQ(record.d.bytesPerRow, before.bytesPerRow);
    EXPECT_EQ(record.d.flags, DESC_SKIP_INIT | DESC_LOAD_MARK);
    EXPECT_EQ(host.rows, (std::vector<Bytes>{Bytes(100, 0x01)}));
    EXPECT_EQ(testkernel::liveBlockCount(), 0);
    EXPECT_EQ(testkernel::openHandleCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Load, SkipInitTest, ::testing::ValuesIn(SKIP_INIT_CASES),
                         [](const ::testing::TestParamInfo<SkipInitCase>& test) {
                             const SkipInitCase& c = test.param;
                             return wpgtest::caseName("hostWidth " +
                                                      ::testing::PrintToString(c.hostWidth));
                         });

TEST_F(LoadTest, LoadMarkIsSetBeforeTheDescriptorIsInitialised)
{
    uint32_t flagsAtInit = 0;
    // The hook notes the flags first and then does the kernel's normal work, since the load goes
    // on with the width and row bytes it leaves.
    testkernel::hooks().initDescriptor = [&flagsAtInit](ImageDescriptor* image, int32_t width,
                                                        int32_t height, int32_t bits) {
        flagsAtInit = image->flags;
        initLikeKernel(image, width, height, bits);
    };
    request(8, 0x00010000u);
    ASSERT_EQ(load(fileOfDepth(8)), FLT_OK);
    EXPECT_EQ(flagsAtInit, 0x00010000u | DESC_LOAD_MARK);
}

class KernelWidthTest : public LoadTest, public ::testing::WithParamInterface<int32_t>
{
};

TEST_P(KernelWidthTest, SizesTheRowBuffer)
{
    const int32_t kernelWidth = GetParam();
    // The kernel settles on 50 or 200 columns for a 100-column file.
    testkernel::hooks().initDescriptor = [kernelWidth](ImageDescriptor* image, int32_t,
                                                       int32_t height, int32_t bits) {
        initLikeKernel(image, kernelWidth, height, bits);
    };
    request(8);
    const Bytes file = fileOfDepth(8, 100, 1, {0xE4, 0x01, 0x80, 0x00}, 2);
    EXPECT_EQ(load(file, READ_SIZE, 100), FLT_OK);
    // The filter reads the width back from the descriptor after the call. 50 is below the file's
    // 100, so the size is 4 x 100 + 16 = 416; for 200 it is 816.
    EXPECT_EQ(testkernel::callTexts({Op::Alloc})[1],
              "alloc " + std::to_string(kernelWidth == 50 ? 416 : 816) + " -> #2");
}

INSTANTIATE_TEST_SUITE_P(Load, KernelWidthTest, ::testing::Values(50, 200),
                         [](const ::testing::TestParamInfo<int32_t>& test) {
                             const int32_t& c = test.param;
                             return wpgtest::caseName("kernelWidth " + ::testing::PrintToString(c));
                         });

// ---------------------------------------------------------------------------
// The depth-conversion sequence.

// What a descriptor operation saw when it was called.
struct Seen {
    std::string op;
    int32_t bits;
    int32_t bytesPerRow;
    int32_t colorsUsed;
    bool convert;
    bool loadMark;

    bool operator==(const Seen& o) const
    {
        return op == o.op && bits == o.bits && bytesPerRow == o.bytesPerRow &&
               colorsUsed == o.colorsUsed && convert == o.convert && loadMark == o.loadMark;
    }
};

// Lets Google Test print a Seen in words when a comparison fails, instead of a dump of its bytes.
std::ostream& operator<<(std::ostream& os, const Seen& s)
{
    return os << s.op << " bits " << s.bits << " bpr " << s.bytesPerRow << " colors "
              << s.colorsUsed << " convert " << s.convert << " mark " << s.loadMark;
}

// What the descriptor says of the image.
struct DescriptorState {
    int32_t bits;
    int32_t bytesPerRow;
    int32_t colors;
};

struct ConversionCase {
    const char* name;
    // A conversion runs when the request is below the file's depth or DESC_CONVERT is set on
    // entry: 4 against 8 converts, 24 against 8 does not without the flag.
    int32_t requested;
    uint16_t fileDepth;
    uint32_t flags = 0;
    bool markClearedByKernel = false;  // kernPaletteChanged clears DESC_LOAD_MARK
    // The descriptor and conversion calls that follow the open, up to the first allocation.
    std::vector<std::string> calls;
    // One snapshot for each call but init: the descriptor as it stood when the call came in. In a
    // conversion bits, bytesPerRow and colorsUsed change between convPalette and convTarget, and
    // DESC_CONVERT, where it was clear, is set between convTarget and convCommit.
    std::vector<Seen> seen;
    // After a conversion the colour count is 2 to the power of the requested bits: 16 for 4, 65536
    // for 16. At 32 bits that power does not fit int32_t and the expected count is 1. Row bytes
    // follow the new depth: 5 x 24 = 120 bits pad to 128, or 16 bytes.
    DescriptorState after;
    bool convertAfter = false;
};

// The file is 5 columns wide with a 4-colour map, so kernInitDescriptor
// leaves bytesPerRow at ((5 * d + 31) / 32) * 4 and colorsUsed becomes 4.

const ConversionCase CONVERSION_CASES[] = {
    {.name = "request 1, file 8",
     .requested = 1,
     .fileDepth = 8,
     .calls = {"init 5 3 8", "paletteChanged", "convBegin", "convPalette 0 2 -> 1", "convTarget",
               "convCommit"},
     .seen = {{"paletteChanged", 8, 8, 4, false, true},
              {"convBegin", 8, 8, 4, false, true},
              {"convPalette", 8, 8, 4, false, true},
              {"convTarget", 1, 4, 2, false, true},
              {"convCommit", 1, 4, 2, true, true}},
     .after = {.bits = 1, .bytesPerRow = 4, .colors = 2},
     .convertAfter = true},
    {.name = "request 24, file 4, convert on entry",
     .requested = 24,
     .fileDepth = 4,
     .flags = DESC_CONVERT,
     .calls = {"init 5 3 4", "paletteChanged", "convBegin", "convPalette 0 16777216 -> 1",
               "convTarget", "convCommit"},
     .seen = {{"paletteChanged", 4, 4, 4, true, true},
              {"convBegin", 4, 4, 4, false, true},
              {"convPalette", 4, 4, 4, false, true},
              {"convTarget", 24, 16, 16777216, false, true},
              {"convCommit", 24, 16, 16777216, true, true}},
     .after = {.bits = 24, .bytesPerRow = 16, .colors = 16777216},
     .convertAfter = true},
    {.name = "request 32, file 8, convert on entry",
     .requested = 32,
     .fileDepth = 8,
     .flags = DESC_CONVERT,
     .calls = {"init 5 3 8", "paletteChanged", "convBegin", "convPalette 0 1 -> 1", "convTarget",
               "convCommit"},
     .seen = {{"paletteChanged", 8, 8, 4, true, true},
              {"convBegin", 8, 8, 4, false, true},
              {"convPalette", 8, 8, 4, false, true},
              {"convTarget", 32, 20, 1, false, true},
              {"convCommit", 32, 20, 1, true, true}},
     .after = {.bits = 32, .bytesPerRow = 20, .colors = 1},
     .convertAfter = true},
    {.name = "request 16, file 1, convert on entry",
     .requested = 16,
     .fileDepth = 1,
     .flags = DESC_CONVERT,
     .calls = {"init 5 3 1", "paletteChanged", "convBegin", "convPalette 0 65536 -> 1",
               "convTarget", "convCommit"},
     .seen = {{"paletteChanged", 1, 4, 2, true, true},
              {"convBegin", 1, 4, 2, false, true},
              {"convPalette", 1, 4, 2, false, true},
              {"convTarget", 16, 12, 65536, false, true},
              {"convCommit", 16, 12, 65536, true, true}},
     .after = {.bits = 16, .bytesPerRow = 12, .colors = 65536},
     .convertAfter = true},
    {.name = "request 4, file 8",
     .requested = 4,
     .fileDepth = 8,
     .calls = {"init 5 3 8", "paletteChanged", "convBegin", "convPalette 0 16 -> 1", "convTarget",
               "convCommit"},
     .seen = {{"paletteChanged", 8, 8, 4, false, true},
              {"convBegin", 8, 8, 4, false, true},
              {"convPalette", 8, 8, 4, false, true},
              {"convTarget", 4, 4, 16, false, true},
              {"convCommit", 4, 4, 16, true, true}},
     .after = {.bits = 4, .bytesPerRow = 4, .colors = 16},
     .convertAfter = true},
    // The kernel cleared the load mark: no kernConvBegin, and DESC_CONVERT
    // is not cleared before the palette call.
    {.name = "load mark cleared by the kernel",
     .requested = 8,
     .fileDepth = 8,
     .flags = DESC_CONVERT,
     .markClearedByKernel = true,
     .calls = {"init 5 3 8", "paletteChanged", "convPalette 0 256 -> 1", "convTarget",
               "convCommit"},
     .seen = {{"paletteChanged", 8, 8, 4, true, true},
              {"convPalette", 8, 8, 4, true, false},
              {"convTarget", 8, 8, 256, true, false},
              {"convCommit", 8, 8, 256, true, false}},
     .after = {.bits = 8, .bytesPerRow = 8, .colors = 256},
     .convertAfter = true},
    // No conversion: the request is not below the file's depth and
    // DESC_CONVERT is clear.
    {.name = "request 8, file 4",
     .requested = 8,
     .fileDepth = 4,
     .calls = {"init 5 3 4", "paletteChanged"},
     .seen = {{"paletteChanged", 4, 4, 4, false, true}},
     .after = {.bits = 4, .bytesPerRow = 4, .colors = 4}},
    {.name = "request 24, file 8",
     .requested = 24,
     .fileDepth = 8,
     .calls = {"init 5 3 8", "paletteChanged"},
     .seen = {{"paletteChanged", 8, 8, 4, false, true}},
     .after = {.bits = 8, .bytesPerRow = 8, .colors = 4}},
    {.name = "request 32, file 1",
     .requested = 32,
     .fileDepth = 1,
     .calls = {"init 5 3 1", "paletteChanged"},
     .seen = {{"paletteChanged", 1, 4, 2, false, true}},
     .after = {.bits = 1, .bytesPerRow = 4, .colors = 2}},
    {.name = "request 4, file 4",
     .requested = 4,
     .fileDepth = 4,
     .calls = {"init 5 3 4", "paletteChanged"},
     .seen = {{"paletteChanged", 4, 4, 4, false, true}},
     .after = {.bits = 4, .bytesPerRow = 4, .colors = 4}},
};

class ConversionTest : public LoadTest, public ::testing::WithParamInterface<ConversionCase>
{
};

TEST_P(ConversionTest, Sequence)
{
    const ConversionCase& c = GetParam();
    std::vector<Seen> seen;
    auto look = [&seen](const char* op, ImageDescriptor* d) {
        seen.push_back({op, d->bitsPerPixel, d->bytesPerRow, d->colorsUsed,
                        (d->flags & DESC_CONVERT) != 0, (d->flags & DESC_LOAD_MARK) != 0});
    };
    testkernel::DescriptorHooks& h = testkernel::hooks();
    const bool clearMark = c.markClearedByKernel;
    h.paletteChanged = [look, clearMark](ImageDescriptor* d) {
        // Looked at before the mark is cleared, so the table shows it still set here and gone from
        // convPalette on.
        look("paletteChanged", d);
        if (clearMark) {
            d->flags &= ~static_cast<uint32_t>(DESC_LOAD_MARK);
        }
    };
    h.convBegin = [look](ImageDescriptor* d) { look("convBegin", d); };
    h.convPalette = [look](ImageDescriptor* d, int32_t, int32_t) {
        look("convPalette", d);
        // Nonzero means the palette was converted; 0 would end the load with FLT_ERR_NOMEM.
        return 1;
    };
    h.convTarget = [look](ImageDescriptor* d) { look("convTarget", d); };
    h.convCommit = [look](ImageDescriptor* d) { look("convCommit", d); };

    // Bits 20 to 23 are added to see that setting and clearing single flags leaves the others
    // alone.
    request(c.requested, c.flags | 0x00F00000u);
    // Three rows at each depth: 5 columns take 5, 3 or 1 bytes, hence 0x83 and 0x81 for one full
    // row, and 0x00 0x01 repeats it twice.
    const Bytes pixels = c.fileDepth == 8   ? PIXELS_8
                         : c.fileDepth == 4 ? Bytes{0x83, 0x12, 0x00, 0x01}
                                            : Bytes{0x81, 0x12, 0x00, 0x01};
    const int32_t rowLength = c.fileDepth == 8 ? 5 : (c.fileDepth == 4 ? 3 : 1);
    EXPECT_EQ(load(fileOfDepth(c.fileDepth, 5, 3, pixels, c.fileDepth == 1 ? 2 : 4), READ_SIZE,
                   rowLength),
              FLT_OK);

    std::vector<std::string> expected = {"open in.wpg 0x8000 0x100 -> 3"};
    expected.insert(expected.end(), c.calls.begin(), c.calls.end());
    const std::vector<std::string> all = sequence();
    // The leading part of the calls is compared, and the one after it must be the read buffer's
    // allocation, so a conversion call too many is caught as well.
    EXPECT_EQ(std::vector<std::string>(all.begin(),
                                       all.begin() + static_cast<std::ptrdiff_t>(expected.size())),
              expected);
    EXPECT_EQ(all[expected.size()], "alloc 4096 -> #1");
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(record.d.bitsPerPixel, c.after.bits);
    EXPECT_EQ(record.d.bytesPerRow, c.after.bytesPerRow);
    EXPECT_EQ(record.d.colorsUsed, c.after.colors);
    EXPECT_EQ((record.d.flags & DESC_CONVERT) != 0, c.convertAfter);
    EXPECT_EQ(record.d.flags & 0x00F00000u, 0x00F00000u) << "other flag bits kept";
    // biBitCount holds the requested depth even where no conversion ran, while bitsPerPixel keeps
    // the file's.
    EXPECT_EQ(record.d.infoHeader.biBitCount, c.requested);
    EXPECT_EQ(record.d.height, 3);
    EXPECT_EQ(host.rows.size(), 3u);
    expectHostRangesKept();
    EXPECT_EQ(testkernel::liveBlockCount(), 0);
    EXPECT_EQ(testkernel::openHandleCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Load, ConversionTest, ::testing::ValuesIn(CONVERSION_CASES),
                         wpgtest::ByCaseName());

// ---------------------------------------------------------------------------
// Failure exits of the set-up.

class UnsupportedDepthTest : public LoadTest, public ::testing::WithParamInterface<int32_t>
{
};

TEST_P(UnsupportedDepthTest, TouchesNothing)
{
    const int32_t bits = GetParam();
    request(bits, DESC_CONVERT | DESC_SKIP_INIT, 5);
    EXPECT_EQ(load(fileOfDepth(8)), FLT_ERR_DEPTH);
    // No call at all: the requested depth is judged before the file is opened, and the descriptor
    // stays as the host filled it.
    EXPECT_EQ(testkernel::totalCalls(), 0);
    EXPECT_TRUE(descriptorUntouched());
    EXPECT_TRUE(host.rows.empty());
}

INSTANTIATE_TEST_SUITE_P(Load, UnsupportedDepthTest,
                         ::testing::Values(0, 2, 3, 7, 12, 64, -1, -8, 33, INT32_MIN),
                         [](const ::testing::TestParamInfo<int32_t>& test) {
                             const int32_t& c = test.param;
                             return wpgtest::caseName("bits " + ::testing::PrintToString(c));
                         });

TEST_F(LoadTest, MissingFileIsAnOpenFailure)
{
    request(8);
    // load() is not used here because it would add the file under its own name. The callback's
    // data is left out, as no row is delivered.
    params.fileName = "missing.wpg";
    params.image = &record.d;
    params.rowCallback = recordRow;
    params.readBufferSize = READ_SIZE;
    EXPECT_EQ(fltLoad(&params), FLT_ERR_OPEN);
    EXPECT_EQ(testkernel::callTexts(),
              (std::vector<std::string>{"open missing.wpg 0x8000 0x100 -> -1"}));
    EXPECT_TRUE(descriptorUntouched());
}

TEST_F(LoadTest, RefusedOpenIsAnOpenFailure)
{
    request(8);
    testkernel::inject({Op::Open, 1, testkernel::Fault::BadHandle});
    EXPECT_EQ(load(fileOfDepth(8)), FLT_ERR_OPEN);
    EXPECT_EQ(testkernel::totalCalls(), 1);
    EXPECT_TRUE(descriptorUntouched());
}

// The refused cases below are built from this object. Globals of one source file are initialised
// from top to bottom, so it has to stay after PIXELS_8 and before that table.
const Bytes GOOD_FILE = fileOfDepth(8);

// The good file with one byte changed.
Bytes goodWith(size_t offset, uint8_t value)
{
    Bytes b = GOOD_FILE;
    b[offset] = value;
    return b;
}

struct RefusedFileCase {
    const char* name;
    Bytes file;
};

// Cutting 16 bytes takes the end record, the ten pixel bytes and the last two of the five bitmap
// words. Width, height and depth are then complete, and the file is still refused.
const RefusedFileCase REFUSED_FILE_CASES[] = {
    {"empty file", {}},
    {"15 bytes", Bytes(GOOD_FILE.begin(), GOOD_FILE.begin() + 15)},
    {"wrong signature", goodWith(1, 'X')},
    {"major version 2", goodWith(10, 2)},
    {"end record first", WpgBuilder().header().end().bitmap1(5, 3, 8, PIXELS_8).bytes()},
    {"file ends before a bitmap", WpgBuilder().header().start(5, 3).bytes()},
    {"file ends inside the bitmap words", Bytes(GOOD_FILE.begin(), GOOD_FILE.end() - 16)},
    {"depth 0", fileOfDepth(0)},
    {"depth 2", fileOfDepth(2)},
    {"depth 16", fileOfDepth(16)},
    {"depth 24", fileOfDepth(24)},
    {"depth 65535", fileOfDepth(65535)},
};

class RefusedFileTest : public LoadTest, public ::testing::WithParamInterface<RefusedFileCase>
{
};

TEST_P(RefusedFileTest, IsClosedAndLeavesTheDescriptorUntouched)
{
    const RefusedFileCase& c = GetParam();
    // The flag and option 3 are values that a set-up which had begun would change, so an untouched
    // descriptor shows that the refusal comes first.
    request(8, DESC_CONVERT, 3);
    EXPECT_EQ(load(c.file), FLT_ERR_FORMAT);
    const std::vector<std::string> seq = sequence();
    EXPECT_EQ(seq, (std::vector<std::string>{"open in.wpg 0x8000 0x100 -> 3", "close 3"}));
    EXPECT_TRUE(descriptorUntouched());
    EXPECT_TRUE(host.rows.empty());
    EXPECT_EQ(testkernel::openHandleCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Load, RefusedFileTest, ::testing::ValuesIn(REFUSED_FILE_CASES),
                         wpgtest::ByCaseName());

// A seek of the record walk that fails ends the load as data that ends: the
// walk does not read on from wherever the file was left, so it cannot take
// other bytes for records or a later bitmap for the image.
struct FailedSeek {
    const char* name;
    int nth;  // which seek of the walk fails
};

class FailedWalkSeekTest : public LoadTest, public ::testing::WithParamInterface<FailedSeek>
{
};

TEST_P(FailedWalkSeekTest, EndsTheLoadWithAFormatFailure)
{
    // Seeks of the walk, in order: 1 position of the start record's length,
    // 2 skip past it, 3 and 4 the same for the type-0x01 record, 5 position
    // of the BITMAP2's length, 6 the skip over its ten leading bytes, which
    // here look like bitmap words.  The BITMAP1 after it is what a walk gone
    // astray could find instead.
    const Bytes file =
        WpgBuilder()
            .header()
            .start(5, 3)
            .record(0x01, Bytes{0x01, 0x01, 0x01, 0x01})
            .bitmap2(5, 3, 8, PIXELS_8, wpgtest::Form::Long, wpgtest::bitmapWords(5, 3, 8))
            .bitmap1(5, 3, 8, PIXELS_8)
            .end()
            .bytes();
    // Nothing seeks before the walk, so the nth seek of the load is the nth of the walk.
    testkernel::inject({Op::Seek, GetParam().nth, testkernel::Fault::NegativeResult});
    request(8);
    EXPECT_EQ(load(file), FLT_ERR_FORMAT);
    EXPECT_EQ(sequence(), (std::vector<std::string>{"open in.wpg 0x8000 0x100 -> 3", "close 3"}));
    std::vector<std::string> seeks = testkernel::callTexts({Op::Seek});
    // Exactly nth seeks: the failed one is the last, so it was not retried and no further record
    // was tried.
    ASSERT_EQ(seeks.size(), static_cast<size_t>(GetParam().nth)) << "the walk went on";
    const std::string& failed = seeks.back();
    EXPECT_EQ(failed.substr(failed.rfind(" -> ")), " -> -1");
    EXPECT_TRUE(descriptorUntouched());
    EXPECT_TRUE(host.rows.empty());
}

INSTANTIATE_TEST_SUITE_P(Walk, FailedWalkSeekTest,
                         ::testing::Values(FailedSeek{"PositionSeek", 1},
                                           FailedSeek{"SkipToTheNextRecord", 2},
                                           FailedSeek{"SkipOfALaterRecord", 4},
                                           FailedSeek{"SkipOfBitmap2LeadingBytes", 6}),
                         [](const ::testing::TestParamInfo<FailedSeek>& param) {
                             return std::string(param.param.name);
                         });

struct PaletteConversionFailureCase {
    const char* name;
    uint32_t flags;
    bool convBegin;
};

const PaletteConversionFailureCase PALETTE_CONVERSION_FAILURE_CASES[] = {
    {"convert on entry", DESC_CONVERT, true},
    {"request below the file's depth", 0, true},
};

class PaletteConversionFailureTest
    : public LoadTest,
      public ::testing::WithParamInterface<PaletteConversionFailureCase>
{
};

TEST_P(PaletteConversionFailureTest, ClosesTheFileAndGetsNoBlock)
{
    const PaletteConversionFailureCase& c = GetParam();
    // The injected failure makes kernConvPalette return 0, which the load reports as
    // FLT_ERR_NOMEM.
    testkernel::inject({Op::ConvPalette, 1, testkernel::Fault::PaletteFails});
    request(4, c.flags, 9);
    record.d.rowOrder = 2;
    before = record.d;
    EXPECT_EQ(load(fileOfDepth(8)), FLT_ERR_NOMEM);
    EXPECT_EQ(sequence(), (std::vector<std::string>{"open in.wpg 0x8000 0x100 -> 3", "init 5 3 8",
                                                    "paletteChanged", "convBegin",
                                                    "convPalette 0 16 -> 0", "close 3"}));
    // Steps up to the palette call are done and stay done.
    EXPECT_EQ(record.d.bitsPerPixel, 8);
    // The target depth and row bytes are set after the palette call, so a failure leaves them at
    // the file's 8 bits and 8 bytes.
    EXPECT_EQ(record.d.bytesPerRow, 8);
    EXPECT_EQ(record.d.colorsUsed, 4);
    // DESC_CONVERT was cleared before kernConvBegin and would be set again after the palette call,
    // a step that was not reached, so a flag given on entry is gone.
    EXPECT_EQ(record.d.flags, DESC_LOAD_MARK);
    EXPECT_EQ(record.d.infoHeader.biBitCount, 4);
    EXPECT_EQ(record.d.rowOrder, 0);
    EXPECT_EQ(record.d.loadOption, 1);
    EXPECT_EQ(record.d.formatCode, FLT_FORMAT_WPG);
    EXPECT_TRUE(host.rows.empty());
    EXPECT_EQ(testkernel::liveBlockCount(), 0);
    EXPECT_EQ(testkernel::openHandleCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Load, PaletteConversionFailureTest,
                         ::testing::ValuesIn(PALETTE_CONVERSION_FAILURE_CASES),
                         wpgtest::ByCaseName());

struct MissingBlockCase {
    const char* name;
    int32_t readBufferSize;
    int nullAlloc;                  // which kernAlloc returns null; 0 = none
    int32_t kernelWidth;            // width kernInitDescriptor leaves; 0 = the file's
    std::vector<std::string> tail;  // calls after the descriptor calls
};

// The file is closed before the read buffer is freed, the reverse of the order after decoding. A
// buffer size of 0 or below is refused without an allocation call.
const MissingBlockCase MISSING_BLOCK_CASES[] = {
    {"read buffer null", READ_SIZE, 1, 0, {"alloc 4096 -> null", "close 3"}},
    {"row buffer null",
     READ_SIZE,
     2,
     0,
     {"alloc 4096 -> #1", "alloc 36 -> null", "close 3", "free #1"}},
    {"read buffer size 0", 0, 0, 0, {"close 3"}},
    {"read buffer size -1", -1, 0, 0, {"close 3"}},
    {"read buffer size INT32_MIN", INT32_MIN, 0, 0, {"close 3"}},
    // 4 x 0x20000000 + 16 bytes is far above INT32_MAX.
    {"row buffer above 2 GiB",
     READ_SIZE,
     0,
     0x20000000,
     {"alloc 4096 -> #1", "close 3", "free #1"}},
    // 4 x 0x1FFFFFFC + 16 is exactly INT32_MAX + 1; one column less fits.
    {"row buffer one above INT32_MAX",
     READ_SIZE,
     0,
     0x1FFFFFFC,
     {"alloc 4096 -> #1", "close 3", "free #1"}},
    {"row buffer at INT32_MAX",
     READ_SIZE,
     2,
     0x1FFFFFFB,
     {"alloc 4096 -> #1", "alloc 2147483644 -> null", "close 3", "free #1"}},
};

class MissingBlockTest : public LoadTest, public ::testing::WithParamInterface<MissingBlockCase>
{
};

TEST_P(MissingBlockTest, IsReleasedInOrder)
{
    const MissingBlockCase& c = GetParam();
    if (c.nullAlloc != 0) {
        // The row buffer case at INT32_MAX needs this fault too: 4 x 0x1FFFFFFB + 16 = 2147483644
        // is a size the filter does ask for, and the injected null answers it so that the test
        // needs no 2 GiB block.
        testkernel::inject({Op::Alloc, c.nullAlloc, testkernel::Fault::NullBlock});
    }
    if (c.kernelWidth != 0) {
        const int32_t w = c.kernelWidth;
        testkernel::hooks().initDescriptor = [w](ImageDescriptor* image, int32_t, int32_t height,
                                                 int32_t bits) {
            initLikeKernel(image, w, height, bits);
        };
    }
    request(8, 0, 1);
    EXPECT_EQ(load(fileOfDepth(8), c.readBufferSize), FLT_ERR_NOMEM);
    std::vector<std::string> expected = {"open in.wpg 0x8000 0x100 -> 3", "init 5 3 8",
                                         "paletteChanged"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(sequence(), expected);
    // The descriptor is fully prepared.
    EXPECT_EQ(record.d.flags, DESC_LOAD_MARK);
    // The buffers are the last step of the set-up, so unlike a refused file this failure leaves a
    // changed descriptor.
    EXPECT_EQ(record.d.colorsUsed, 4);
    EXPECT_EQ(record.d.formatCode, FLT_FORMAT_WPG);
    EXPECT_EQ(record.d.infoHeader.biSize, 40u);
    EXPECT_TRUE(host.rows.empty());
    EXPECT_EQ(testkernel::liveBlockCount(), 0);
    EXPECT_EQ(testkernel::openHandleCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Load, MissingBlockTest, ::testing::ValuesIn(MISSING_BLOCK_CASES),
                         wpgtest::ByCaseName());

TEST_F(LoadTest, BytesPerRowBeyond32BitsEndsTheConversion)
{
    // A kernel that settles on 2^29 columns: 2^29 x 32 bits is 2^31 bytes a row.
    testkernel::hooks().initDescriptor = [](ImageDescriptor* image, int32_t, int32_t height,
                                            int32_t bits) {
        // At the file's 8 bits a row of 2^29 columns is 2^29 bytes and still fits; at the
        // requested 32 it is one above INT32_MAX.
        initLikeKernel(image, 0x20000000, height, bits);
    };
    request(32, DESC_CONVERT);
    EXPECT_EQ(load(fileOfDepth(8)), FLT_ERR_NOMEM);
    EXPECT_EQ(sequence(), (std::vector<std::string>{"open in.wpg 0x8000 0x100 -> 3", "init 5 3 8",
                                                    "paletteChanged", "convBegin",
                                                    "convPalette 0 1 -> 1", "close 3"}));
    // The size fails the load before bitsPerPixel is changed and before a buffer is asked for, so
    // the file's depth stays.
    EXPECT_EQ(record.d.bitsPerPixel, 8);
}

// ---------------------------------------------------------------------------
// The decoder's exits, seen through fltLoad.

struct DecoderExitCase {
    const char* name;
    uint16_t height;
    Bytes pixels;
    int stopAtCall;
    int32_t stopValue;
    int32_t result;
    // Rows handed to the callback, including the one it answered with a stop.
    size_t rows;
};

// In the overrun case row 1 is complete, then 0x86 gives six bytes for a row of five: FLT_STOPPED,
// and that row is not delivered. Data that ends after one full row gives FLT_ERR_FORMAT. The
// host's own stop values come back unchanged, even from the last row.
const DecoderExitCase DECODER_EXIT_CASES[] = {
    {"empty image", 0, PIXELS_8, -1, 0, FLT_OK, 0},
    {"complete", 3, PIXELS_8, -1, 0, FLT_OK, 3},
    {"row overrun", 3, {0x05, 1, 2, 3, 4, 5, 0x86, 0x07, 0x00, 0x00}, -1, 0, FLT_STOPPED, 1},
    {"host stop 0 on the second row", 3, PIXELS_8, 1, 0, 0, 2},
    {"host stop 2", 3, PIXELS_8, 0, 2, 2, 1},
    {"host stop -9", 3, PIXELS_8, 2, -9, -9, 3},
    {"data ends early", 3, {0x05, 1, 2, 3, 4, 5}, -1, 0, FLT_ERR_FORMAT, 1},
};

class DecoderExitTest : public LoadTest, public ::testing::WithParamInterface<DecoderExitCase>
{
};

TEST_P(DecoderExitTest, ReleasesReadBufferRowBufferThenFile)
{
    const DecoderExitCase& c = GetParam();
    host.stopAtCall = c.stopAtCall;
    host.stopValue = c.stopValue;
    request(8);
    // Without an end record, so that the file ends with the pixel data.
    const Bytes file = WpgBuilder().header().bitmap1(5, c.height, 8, c.pixels).bytes();
    EXPECT_EQ(load(file), c.result);
    EXPECT_EQ(host.rows.size(), c.rows);
    const std::vector<std::string> seq = sequence();
    // Guards the iterator arithmetic below, which would start before the first element if fewer
    // calls had been made.
    ASSERT_GE(seq.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(seq.end() - 3, seq.end()),
              (std::vector<std::string>{"free #1", "free #2", "close 3"}));
    EXPECT_EQ(testkernel::callCount(Op::Free), 2);
    EXPECT_EQ(testkernel::callCount(Op::Close), 1);
    EXPECT_EQ(testkernel::liveBlockCount(), 0);
    EXPECT_EQ(testkernel::openHandleCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Load, DecoderExitTest, ::testing::ValuesIn(DECODER_EXIT_CASES),
                         wpgtest::ByCaseName());

class LoadReadBufferTest : public LoadTest, public ::testing::WithParamInterface<int32_t>
{
};

TEST_P(LoadReadBufferTest, DecodesAFileAlike)
{
    const int32_t size = GetParam();
    // Rows of a 40-column 4-bit image, with repeats and runs across blocks.
    Bytes pixels;
    std::vector<Bytes> rows;
    for (int r = 0; r < 12; ++r) {
        Bytes row(20);
        for (int i = 0; i < 20; ++i) {
            row[i] = static_cast<uint8_t>((r * 37 + i * (r % 3 == 0 ? 0 : 11)) & 0xFF);
        }
        // This test comes first, so rows 3, 7 and 11 are row repeats, row 3 included although it
        // is divisible by 3. Row 0 is not one of them, so rows.back() has a row to give.
        if (r % 4 == 3) {
            row = rows.back();
            pixels.insert(pixels.end(), {0x00, 0x00});
        } else if (r % 3 == 0) {
            // Rows 0, 6 and 9 hold one value throughout, since i is multiplied by 0 there; 0x94 is
            // 0x80 + 20, a run of a full row.
            pixels.insert(pixels.end(), {0x94, row[0]});
        } else {
            pixels.push_back(20);
            pixels.insert(pixels.end(), row.begin(), row.end());
        }
        rows.push_back(row);
    }
    const Bytes file = fileOfDepth(4, 40, 12, pixels, 16);
    request(4);
    // With a read buffer of 1 byte a packet's opcode and its data come from different reads, so
    // the decoder has to carry its state across a refill.
    EXPECT_EQ(load(file, size, 20), FLT_OK);
    EXPECT_EQ(host.rows, rows);
    EXPECT_EQ(testkernel::callTexts({Op::Alloc})[0], "alloc " + std::to_string(size) + " -> #1");
    EXPECT_EQ(testkernel::liveBlockCount(), 0);
    EXPECT_EQ(testkernel::openHandleCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Load, LoadReadBufferTest, ::testing::Values(1, 2, 3, 7, 65536),
                         [](const ::testing::TestParamInfo<int32_t>& test) {
                             const int32_t& c = test.param;
                             return wpgtest::caseName("size " + ::testing::PrintToString(c));
                         });

// ---------------------------------------------------------------------------
// Hostile files.

TEST_F(LoadTest, EndlessEmptyRunsEndWithAFailure)
{
    Bytes pixels = {0x05, 1, 2, 3, 4, 5};
    for (int i = 0; i < 20000; ++i) {
        // A run of length 0 takes two bytes of data and adds nothing to the row, so the second row
        // is not filled.
        pixels.insert(pixels.end(), {0x80, 0x00});
    }
    request(8);
    // The pixel data is 40006 bytes, about 626 reads of 64, well inside 2000 calls. A decoder that
    // stopped consuming data would hit the limit instead of ending with FLT_ERR_FORMAT.
    testkernel::setCallLimit(2000);
    EXPECT_EQ(load(WpgBuilder().header().bitmap1(5, 3, 8, pixels).bytes(), 64), FLT_ERR_FORMAT);
    EXPECT_EQ(host.rows, (std::vector<Bytes>{{1, 2, 3, 4, 5}}));
}

// One column, packets of up to 255 bytes on the last row.

struct NarrowImageCase {
    uint16_t depth;
    Bytes pixels;
};

void PrintTo(const NarrowImageCase& c, std::ostream* os)
{
    *os << "depth " << c.depth << ", " << c.pixels.size() << " bytes of pixel data";
}

// Each starts with 0x81 0x01, one full row of one byte, so the long packet falls on the second and
// last row. There the surplus is no error, while the overrun on a middle row in DECODER_EXIT_CASES
// gives FLT_STOPPED.
const NarrowImageCase NARROW_IMAGE_CASES[] = {
    {1, {0x81, 0x01, 0x80, 0xFF}},
    {4, {0x81, 0x01, 0xFF, 0x02}},
    {8, {0x81, 0x01, 0x7F}},  // a literal of 127, its bytes added below
};

class NarrowImageTest : public LoadTest, public ::testing::WithParamInterface<NarrowImageCase>
{
};

TEST_P(NarrowImageTest, WithLongPacketsStaysInItsBuffers)
{
    const NarrowImageCase& c = GetParam();
    request(c.depth);
    Bytes pixels = c.pixels;
    if (c.depth == 8) {
        // The literal's 127 bytes are many times the 5-byte read buffer and the 20-byte row
        // buffer.
        pixels.insert(pixels.end(), 127, 0x33);
    }
    const Bytes file = WpgBuilder().header().bitmap1(1, 2, c.depth, pixels).bytes();
    EXPECT_EQ(load(file, 5, 1), FLT_OK);
    EXPECT_EQ(host.rows.size(), 2u);
    // 4 x 1 + 16 = 20 bytes, against packets of 255 and 127 bytes: what a packet may store has to
    // be limited by the row and not by its own count.
    EXPECT_EQ(testkernel::callTexts({Op::Alloc})[1], "alloc 20 -> #2");
}

INSTANTIATE_TEST_SUITE_P(Load, NarrowImageTest, ::testing::ValuesIn(NARROW_IMAGE_CASES),
                         [](const ::testing::TestParamInfo<NarrowImageCase>& test) {
                             const NarrowImageCase& c = test.param;
                             return wpgtest::caseName("depth " + ::testing::PrintToString(c.depth));
                         });

// Any bytes, buffer size, requested depth and flag word: a defined result,
// both blocks freed, the file closed, a bounded number of calls, and the
// descriptor untouched unless the file's depth was accepted.
TEST_F(LoadTest, MutatedFilesEndSafely)
{
    // Seven columns and five rows: a literal, a run of 7, two repeated rows and a run from 0x80
    // 0x07. The bytes after that lie beyond the finished image, spare packets which a mutation can
    // bring into play.
    Bytes base = fileOfDepth(8, 7, 5, {0x07, 1,    2,    3,    4,    5, 6, 7, 0x87, 0x09,
                                       0x00, 0x01, 0x80, 0x07, 0x03, 1, 2, 3, 0x00, 0x00},
                             8);
    // The fixed seed makes each run draw the same cases, so a failing round can be repeated by its
    // number.
    wpgtest::Random rng(12345);
    auto random = [&rng](uint32_t bound) { return rng.below(bound); };
    // -1 and 0 here give FLT_ERR_NOMEM once the file is accepted, and 0 and 5 among the depths
    // give FLT_ERR_DEPTH whatever the file holds.
    const int32_t sizes[] = {-1, 0, 1, 2, 3, 7, 4096};
    const int32_t depths[] = {1, 4, 8, 16, 24, 32, 0, 5};
    std::map<int32_t, int> outcomes;
    // A row overrun is the rarest ending, a few rounds in a thousand: enough
    // rounds that several end so.
    for (int round = 0; round < 3000; ++round) {
        Bytes file = base;
        const uint32_t edits = 1 + random(6);
        // Truncating can leave no bytes, and then there is no position to draw, so the edits stop.
        for (uint32_t e = 0; e < edits && !file.empty(); ++e) {
            const uint32_t at = random(static_cast<uint32_t>(file.size()));
            switch (random(4)) {
            case 0: file[at] = static_cast<uint8_t>(random(256)); break;
            case 1: file.resize(at); break;
            case 2: file.push_back(static_cast<uint8_t>(random(256))); break;
            // 0x80 and 0x00 are the two opcodes that take a count from the next byte, so writing
            // them often changes what the following bytes mean.
            default: file[at] = random(2) == 0 ? 0x80 : 0x00; break;
            }
        }
        SCOPED_TRACE("round " + std::to_string(round));
        startCase();
        // The bound grows with the file, because a 1-byte read buffer costs a read for each byte.
        testkernel::setCallLimit(static_cast<int>(file.size()) * 8 + 1000);
        // New blocks get a drawn fill value, so a load that relied on zeroed memory would not find
        // it.
        testkernel::setAllocFill(static_cast<uint8_t>(random(256)));
        // One statement each, so that every compiler draws them in this order.
        const int32_t depth = depths[random(8)];
        uint32_t flags = random(0x1000);
        if (random(2) != 0) {
            flags |= 0x80000000u;
        }
        const int32_t loadOption = static_cast<int32_t>(random(3)) - 1;
        request(depth, flags, loadOption);
        // The row length is 0 because a mutated width changes the true length; the rows are
        // counted but their bytes are not copied.
        const int32_t result = load(file, sizes[random(7)], 0);
        const bool known = result == FLT_OK || result == FLT_STOPPED || result == FLT_ERR_NOMEM ||
                           result == FLT_ERR_FORMAT || result == FLT_ERR_DEPTH;
        EXPECT_TRUE(known) << result;
        ++outcomes[result];
        const std::vector<std::string> seq = sequence();
        // Told from the calls: a refused depth makes none, and a refused file is opened and closed
        // with nothing between.
        const bool refused = result == FLT_ERR_DEPTH ||
                             (seq.size() == 2 && seq[1] == "close " + std::to_string(HANDLE));
        if (refused) {
            EXPECT_TRUE(descriptorUntouched());
        } else {
            EXPECT_NE(record.d.flags & DESC_LOAD_MARK, 0u);
            EXPECT_EQ(record.d.formatCode, FLT_FORMAT_WPG);
            expectHostRangesKept();
        }
        expectReleased();
        // Stops at the first failing round, so its trace is not buried under those that follow.
        if (HasFailure()) {
            break;
        }
    }
    // The mutations reach every kind of ending.
    for (const int32_t r : {FLT_OK, FLT_STOPPED, FLT_ERR_NOMEM, FLT_ERR_FORMAT, FLT_ERR_DEPTH}) {
        // Guards the test itself: if the mutations no longer reached one of these endings, the
        // rounds would pass without testing it.
        EXPECT_GT(outcomes[r], 0) << "no round ended with " << r;
    }
}

}  // namespace
