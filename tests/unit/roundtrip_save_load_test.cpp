// Images saved with fltSave and loaded back with fltLoad, both through the
// recording test kernel: the rows and colours come back as they were saved.
#include <algorithm>
#include <cstring>

#include "tests/support/case_names.h"
#include "tests/unit/save_fixture.h"

namespace
{

using namespace savetest;
using wpgtest::operator<<;

struct Loaded {
    int32_t result = 0;
    ImageDescriptor image;
    int32_t rowLength = 0;
    Bytes rows;
    int calls = 0;
};

int32_t FLT_CALL collectRow(ImageDescriptor*, uint8_t* row, int32_t lines, uintptr_t data)
{
    Loaded& l = *reinterpret_cast<Loaded*>(data);
    EXPECT_EQ(lines, 1);
    l.rows.insert(l.rows.end(), row, row + l.rowLength);
    ++l.calls;
    return 1;
}

// Loads a file at its own depth, so no conversion runs.
Loaded loadBack(const char* name, int32_t bits, int32_t rowLength, int32_t readBufferSize)
{
    Loaded l;
    std::memset(&l.image, savehost::SENTINEL, sizeof l.image);
    l.image.bitsPerPixel = bits;
    l.image.flags = 0;
    l.rowLength = rowLength;
    FltLoadParams params;
    std::memset(&params, savehost::SENTINEL, sizeof params);
    params.fileName = name;
    params.image = &l.image;
    params.rowCallback = collectRow;
    params.callbackData = reinterpret_cast<uintptr_t>(&l);
    params.readBufferSize = readBufferSize;
    l.result = fltLoad(&params);
    return l;
}

// Random packed bytes in runs of random length, so that runs, literals and
// long stretches all occur; every pixel is an index below `colors`.
Bytes randomRows(int32_t rowLength, int32_t height, int32_t bits, int colors, uint32_t seed)
{
    wpgtest::Random rng(seed);
    Bytes out;
    const uint32_t limit = static_cast<uint32_t>(std::min(colors, 1 << bits));
    while (out.size() < static_cast<size_t>(rowLength) * static_cast<size_t>(height)) {
        uint8_t v = static_cast<uint8_t>(rng.below(limit));
        if (bits == 4) {
            v = static_cast<uint8_t>(v << 4 | rng.below(limit));
        } else if (bits == 1) {
            v = static_cast<uint8_t>(rng.next());
        }
        const uint32_t kind = rng.below(256);
        const size_t run = kind == 0 ? 1 + rng.below(300) : kind <= 40 ? 2 + rng.below(6) : 1;
        for (size_t k = 0; k < run; ++k) {
            out.push_back(v);
        }
    }
    out.resize(static_cast<size_t>(rowLength) * static_cast<size_t>(height));
    return out;
}

// Bits past the width in a row's last byte are the host's padding: the file
// stores them and the load hands them back, so they round-trip too.
struct RoundTrip {
    const char* name;
    int32_t width, height, bits;
    int colors;
    bool whiteFirst;  // depth 1 only
    int32_t readBufferSize;
};

const RoundTrip ROUND_TRIP_CASES[] = {
    {"depth 1, black first, several blocks", 1001, 2000, 1, 2, false, 4096},
    {"depth 1, white first: bits come back flipped", 1001, 300, 1, 2, true, 32768},
    {"depth 1, width 1", 1, 5, 1, 2, false, 7},
    {"depth 4, several blocks", 777, 700, 4, 16, false, 1000},
    {"depth 4, width 3, few colours", 3, 4, 4, 3, false, 16},
    {"depth 4, more colours than a short map holds", 29, 40, 4, 90, false, 513},
    {"depth 8, several blocks", 515, 500, 8, 256, false, 65536},
    {"depth 8, width 13, 20 colours", 13, 9, 8, 20, false, 3},
};

class RoundTripTest : public SaveTest, public ::testing::WithParamInterface<RoundTrip>
{
};

TEST_P(RoundTripTest, LoadsBackUnchanged)
{
    const RoundTrip& c = GetParam();
    const int32_t rowLength = savehost::packedRowLength(c.width, c.bits);
    const Bytes rows =
        randomRows(rowLength, c.height, c.bits, c.colors, static_cast<uint32_t>(c.width));
    std::vector<Rgb> palette = distinctPalette(c.colors);
    if (c.bits == 1) {
        palette = c.whiteFirst ? std::vector<Rgb>{{255, 255, 255}, {0, 0, 0}}
                               : std::vector<Rgb>{{0, 0, 0}, {255, 255, 255}};
    }
    host->setImage(c.width, c.height, c.bits, palette, rows);
    ASSERT_EQ(save(c.bits, "rt.wpg"), FLT_OK);
    if (c.height * rowLength > 3 * 32768) {
        EXPECT_GT(file("rt.wpg").size(), 3u * 32768u) << "the data crosses several blocks";
    }
    expectReleased();

    const Loaded back = loadBack("rt.wpg", c.bits, rowLength, c.readBufferSize);
    ASSERT_EQ(back.result, FLT_OK);
    EXPECT_EQ(back.calls, c.height);
    Bytes expected = rows;
    if (c.whiteFirst) {
        for (uint8_t& b : expected) {
            b = static_cast<uint8_t>(~b);
        }
    }
    EXPECT_EQ(back.rows, expected);
    const int entries = c.bits == 1 ? 2 : std::min(c.colors, 256);
    for (int i = 0; i < entries; ++i) {
        SCOPED_TRACE("colour " + std::to_string(i));
        EXPECT_EQ(back.image.colorTable[i].rgbRed, palette[static_cast<size_t>(i)].red);
        EXPECT_EQ(back.image.colorTable[i].rgbGreen, palette[static_cast<size_t>(i)].green);
        EXPECT_EQ(back.image.colorTable[i].rgbBlue, palette[static_cast<size_t>(i)].blue);
    }
    EXPECT_EQ(tk::liveBlockCount(), 0);
    EXPECT_EQ(tk::openHandleCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Save, RoundTripTest, ::testing::ValuesIn(ROUND_TRIP_CASES),
                         wpgtest::ByCaseName());

// Rows fetched from the last index down are stored top row first, which is
// the order a load hands them out.
TEST_F(SaveTest, BottomUpSourceLoadsBackTopRowFirst)
{
    const int32_t width = 21, height = 30;
    const Bytes rows = randomRows(width, height, 8, 256, 77);
    host->setImage(width, height, 8, distinctPalette(256), rows);
    host->source.rowOrder = 2;
    ASSERT_EQ(save(8, "rt.wpg"), FLT_OK);
    const Loaded back = loadBack("rt.wpg", 8, width, 512);
    ASSERT_EQ(back.result, FLT_OK);
    Bytes expected;
    for (int32_t r = height - 1; r >= 0; --r) {
        expected.insert(expected.end(), rows.begin() + r * width, rows.begin() + (r + 1) * width);
    }
    EXPECT_EQ(back.rows, expected);
}

}  // namespace
