// The row-wise mapper against whole-picture mapping and against the earlier
// whole-picture mapping, over a table of pictures and requests; and the
// row-driven save against the save of a whole index image.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hostkit/wpghost.h"
#include "tests/hostkit/hostkit_fixture.h"
#include "tests/hostkit/reference_colour_map.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// A picture whose rows lie stride bytes apart, the gap filled with junk.
struct Picture {
    std::string name;
    int32_t format = WPG_HOST_PIXELS_RGB;
    uint32_t width = 0;
    uint32_t height = 0;
    // Bytes per pixel: 3 for RGB, 4 for RGBA, 1 for gray levels and palette indexes. Both make and
    // stride depend on it.
    size_t channels = 3;
    Bytes pixels;
    // Three bytes an entry and one alpha byte an entry below; both stay empty for pictures that
    // are not of the palette format.
    Bytes palette;
    Bytes alpha;
    // More colours than the exact histogram holds: reductions differ from
    // the exact earlier mapping by design.
    bool coarse = false;

    // Each row takes three bytes more than its pixels need, so 13 RGB pixels lie 42 bytes apart,
    // not 39. Code that steps by width * channels drifts off the pixels from the second row on.
    size_t stride() const
    {
        return width * channels + 3;
    }
    const uint8_t* row(uint32_t y) const
    {
        return pixels.data() + y * stride();
    }
    // The record only borrows the vectors of this Picture, so the Picture must outlive it and its
    // vectors must not change size while the record is in use.
    WpgHostPicture c() const
    {
        WpgHostPicture p;
        std::memset(&p, 0, sizeof p);
        p.format = format;
        p.width = width;
        p.height = height;
        p.stride = stride();
        p.pixels = pixels.data();
        // Three bytes make one entry. An empty palette gives a count of 0 together with a null
        // pointer, which is what the RGB, RGBA and gray pictures pass.
        p.paletteCount = static_cast<int32_t>(palette.size() / 3);
        p.palette = palette.empty() ? nullptr : palette.data();
        p.paletteAlpha = alpha.empty() ? nullptr : alpha.data();
        return p;
    }
};

// Deterministic pseudo-random numbers.
struct Lcg {
    uint32_t state;
    uint32_t next()
    {
        // The unsigned arithmetic wraps at 32 bits, which is well defined, so a seed gives the
        // same numbers on every platform. The shift drops the low eight bits, the least random
        // ones of such a generator, and leaves a 24-bit result.
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
};

// A picture of the format whose pixel at (x, y) is value(x, y): a colour
// key 0xRRGGBB (RGB, RGBA with alpha from alphaOf) or an index or level.
template <typename Value>
Picture make(const std::string& name, int32_t format, uint32_t width, uint32_t height, Value value,
             uint8_t (*alphaOf)(uint32_t) = nullptr)
{
    Picture p;
    p.name = name;
    p.format = format;
    p.width = width;
    p.height = height;
    p.channels = format == WPG_HOST_PIXELS_RGB ? 3 : format == WPG_HOST_PIXELS_RGBA ? 4 : 1;
    // The fill covers the pixels and the gaps; the loop below overwrites just the pixels, so 0xA5
    // remains in the three bytes after each row.
    p.pixels.assign(p.stride() * height, 0xA5);
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = p.pixels.data() + y * p.stride();
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t v = value(x, y);
            if (p.channels == 1) {
                // The low byte alone is kept, so value must stay below 256 for gray and palette
                // pictures.
                row[x] = static_cast<uint8_t>(v);
                continue;
            }
            uint8_t* px = row + x * p.channels;
            px[0] = static_cast<uint8_t>(v >> 16);
            px[1] = static_cast<uint8_t>(v >> 8);
            px[2] = static_cast<uint8_t>(v);
            if (p.channels == 4) {
                // Alpha is computed from the colour key and not from the position, so pixels of
                // equal colour also have equal alpha. Without alphaOf the pixel is opaque.
                px[3] = alphaOf != nullptr ? alphaOf(v) : 255;
            }
        }
    }
    return p;
}

// Scatters consecutive numbers over the colour cube. The multiplier is odd, so the product modulo
// 2^24 is a one-to-one mapping: different i below 2^24 give different colours, and a picture that
// uses n values of i has exactly n colours. For example 0 gives black and 1 gives 0x3779B1.
uint32_t spread(uint32_t i)
{
    return (i * 2654435761u) & 0xFFFFFF;
}

// The table sits around the sizes where mapping changes course: two colours, just over 16, exactly
// 256, just over 256, and far more. A new picture joins both tests that loop over this list; the
// test of the means picks its pictures by format and size.
std::vector<Picture> pictures()
{
    std::vector<Picture> all;
    all.push_back(make("RGB black and white", WPG_HOST_PIXELS_RGB, 13, 7,
                       [](uint32_t x, uint32_t y) { return (x * y) % 3 == 0 ? 0xFFFFFFu : 0u; }));
    all.push_back(make("RGB 10 colours in runs", WPG_HOST_PIXELS_RGB, 31, 9,
                       [](uint32_t x, uint32_t y) { return spread((x / 4 + y) % 10); }));
    all.push_back(make("RGB 17 colours", WPG_HOST_PIXELS_RGB, 17, 5,
                       [](uint32_t x, uint32_t y) { return spread((x + 3 * y) % 17); }));
    // x * 8 + y runs through 0 to 511 once, so each of the 256 colours appears on exactly two
    // pixels and none is missing.
    all.push_back(make("RGB 256 colours", WPG_HOST_PIXELS_RGB, 64, 8,
                       [](uint32_t x, uint32_t y) { return spread((x * 8 + y) % 256); }));
    all.push_back(make("RGB 300 colours", WPG_HOST_PIXELS_RGB, 60, 10,
                       [](uint32_t x, uint32_t y) { return spread((x + 60 * y) % 300); }));
    all.push_back(make("RGB 70000 colours, weighted", WPG_HOST_PIXELS_RGB, 400, 200,
                       [](uint32_t x, uint32_t y) {
                           // A new generator for each pixel, seeded from the position, makes the
                           // colour independent of the order of calls. The left 100 columns,
                           // 20,000 of the 80,000 pixels, share one colour that outweighs the
                           // others; the remaining 60,000 pixels draw from a pool of 70,000.
                           Lcg r{x * 977 + y * 131};
                           return x < 100 ? 0x204060u : spread(r.next() % 70000);
                       }));
    all.push_back(make(
        "RGBA 40 colours, some transparent", WPG_HOST_PIXELS_RGBA, 40, 6,
        [](uint32_t x, uint32_t y) { return spread((x + y) % 40); },
        [](uint32_t v) { return static_cast<uint8_t>(v % 5 == 0 ? v % 251 : 255); }));
    all.push_back(make("RGBA opaque, 3000 colours", WPG_HOST_PIXELS_RGBA, 100, 30,
                       [](uint32_t x, uint32_t y) { return spread(x * 30 + y); }));
    all.push_back(make("gray ramp", WPG_HOST_PIXELS_GRAY, 300, 3,
                       [](uint32_t x, uint32_t y) { return (x + y) % 256; }));
    all.push_back(make("gray two levels", WPG_HOST_PIXELS_GRAY, 9, 4,
                       [](uint32_t x, uint32_t) { return x % 2 ? 255u : 0u; }));
    // A row holds twelve levels 20 apart and each next row raises them by one, so no level
    // repeats: the whole picture has 144 levels, from 0 to 231.
    all.push_back(make("gray 12 levels", WPG_HOST_PIXELS_GRAY, 12, 12,
                       [](uint32_t x, uint32_t y) { return (x * 20 + y) % 240; }));
    // Only the even entries 0 to 30 occur in the pixels. Of these, entries 0, 14 and 28 get alpha
    // 128 below, so the picture has translucent pixels as well as unused entries.
    Picture some = make("palette of 40, 16 used, alpha", WPG_HOST_PIXELS_PALETTE, 16, 4,
                        [](uint32_t x, uint32_t) { return (x * 2) % 40; });
    // The pixels use every index from 0 to 199 once, but the palette below repeats its colours
    // every 20 entries, so ten different indexes stand for each colour.
    Picture dup = make("palette of 200 with 20 colours", WPG_HOST_PIXELS_PALETTE, 50, 4,
                       [](uint32_t x, uint32_t y) { return (x * 4 + y) % 200; });
    // The pixels are 0 or 2, which leaves a hole in the palette at entry 1.
    Picture small = make("palette of 3, 2 used", WPG_HOST_PIXELS_PALETTE, 5, 2,
                         [](uint32_t x, uint32_t) { return x % 2 * 2; });
    Picture bw = make("palette of black and white", WPG_HOST_PIXELS_PALETTE, 11, 3,
                      [](uint32_t x, uint32_t y) { return (x + y) % 2; });
    for (uint32_t i = 0; i < 40; ++i) {
        const uint32_t k = spread(i);
        some.palette.insert(some.palette.end(), {uint8_t(k >> 16), uint8_t(k >> 8), uint8_t(k)});
        some.alpha.push_back(i % 7 == 0 ? 128 : 255);
    }
    for (uint32_t i = 0; i < 200; ++i) {
        const uint32_t k = spread(i % 20);
        dup.palette.insert(dup.palette.end(), {uint8_t(k >> 16), uint8_t(k >> 8), uint8_t(k)});
    }
    // The unused middle entry is black, a colour that no pixel shows. The palette after it puts
    // white before black, the reverse of ascending order.
    small.palette = {10, 20, 30, 0, 0, 0, 250, 240, 230};
    bw.palette = {255, 255, 255, 0, 0, 0};
    all.push_back(some);
    all.push_back(dup);
    all.push_back(small);
    all.push_back(bw);
    // y * 600 + x is different for each pixel, so all 360,000 pixels differ in colour and no
    // colour weighs more than another.
    Picture many = make("RGB 360000 colours", WPG_HOST_PIXELS_RGB, 600, 600,
                        [](uint32_t x, uint32_t y) { return spread(y * 600 + x); });
    many.coarse = true;
    all.push_back(many);
    return all;
}

// Owns the result of a whole-picture mapping and frees it at the end of the scope, also when an
// ASSERT leaves the test early. It must not be copied, since both copies would free the same
// record. The zeroed start means the destructor never sees uninitialised pointers.
struct Mapped {
    WpgHostMapped m{};
    WpgHostError error{};
    int32_t status = 0;
    ~Mapped()
    {
        wpgHostFreeMapped(&m);
    }
};

// The picture through the mapper as a host with rows uses it: pass 1 keeps
// the provisional indexes, then the table or a second pass maps them.
int32_t mapByRows(const Picture& p, const WpgHostMapRequest& request, WpgHostMapped& mapped,
                  Bytes& indexes, std::string& error)
{
    const WpgHostPicture format = p.c();
    WpgHostMapper* mapper = nullptr;
    WpgHostError failure;
    EXPECT_EQ(wpgHostOpenMapper(&format, &request, &mapper, nullptr, &failure), WPG_HOST_OK)
        << failure.text;
    // The index buffer is packed without gaps, so its rows start at y * width while the source
    // rows start at y * stride.
    indexes.assign(size_t{p.width} * p.height, 0);
    for (uint32_t y = 0; y < p.height; ++y) {
        EXPECT_EQ(wpgHostMapperFeed(mapper, p.row(y), indexes.data() + y * p.width, &failure),
                  WPG_HOST_OK)
            << failure.text;
    }
    const int32_t status = wpgHostMapperDecide(mapper, &mapped, &failure);
    // The text is taken on success as well, because the caller compares it with that of the
    // whole-picture call in either case.
    error = failure.text;
    if (status == WPG_HOST_OK) {
        EXPECT_EQ(mapped.indexes, nullptr);
        // With a table, each provisional index is replaced in place and the pixels are not needed
        // again. Without one, the provisional indexes cannot be translated, and each row has to be
        // presented a second time.
        if (const uint8_t* table = wpgHostMapperTable(mapper)) {
            for (uint8_t& i : indexes) {
                i = table[i];
            }
        } else {
            // The negated condition is the same as requiring both: the result is reduced and the
            // source had more than 256 colours, which a byte cannot number.
            EXPECT_FALSE(!mapped.reduced || mapped.sourceColours <= 256)
                << "a second pass only for a reduction of more than 256 colours";
            for (uint32_t y = 0; y < p.height; ++y) {
                EXPECT_EQ(
                    wpgHostMapperMapRow(mapper, p.row(y), indexes.data() + y * p.width, &failure),
                    WPG_HOST_OK);
            }
        }
    }
    wpgHostCloseMapper(mapper);
    return status;
}

// Compares everything but the indexes, which the row-wise path keeps in a buffer of its own. The
// palette is compared over its full size, so entries past colorsUsed must agree too. The callers
// also use it after a refusal, so refused calls must leave equal records.
void expectSameResult(const WpgHostMapped& a, const WpgHostMapped& b)
{
    EXPECT_EQ(a.depth, b.depth);
    EXPECT_EQ(a.colorsUsed, b.colorsUsed);
    EXPECT_EQ(0, std::memcmp(a.palette, b.palette, sizeof a.palette));
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    EXPECT_EQ(a.reduced, b.reduced);
    EXPECT_EQ(a.sourceColours, b.sourceColours);
    EXPECT_EQ(a.flattened, b.flattened);
}

// Three results are held against each other for eight requests a picture: the whole-picture call,
// the reference mapping and the mapper fed by rows. A refusal counts as a result, with the same
// status and the same text; indexes are compared only after success.
TEST(HostMapper, RowsMapAsTheWholePictureAndAsTheEarlierMapping)
{
    const std::vector<Picture> all = pictures();
    for (const Picture& p : all) {
        for (int32_t depth : {0, 1, 4, 8}) {
            for (int32_t reduce : {0, 1}) {
                SCOPED_TRACE(p.name + ", depth " + std::to_string(depth) +
                             (reduce ? ", reduce" : ""));
                const WpgHostMapRequest request = {depth, reduce};
                const WpgHostPicture c = p.c();
                Mapped whole;
                whole.status = wpgHostMapColours(&c, &request, &whole.m, nullptr, &whole.error);
                // Reductions of the coarse picture differ from the exact
                // earlier mapping by design; everything else must not.
                if (!p.coarse || !reduce || depth == 1) {
                    Mapped before;
                    before.status = referenceMapColours(&c, &request, &before.m, &before.error);
                    // The statuses must agree before anything else is compared, since indexes
                    // exist only after a successful mapping.
                    ASSERT_EQ(whole.status, before.status) << whole.error.text;
                    EXPECT_STREQ(whole.error.text, before.error.text);
                    expectSameResult(whole.m, before.m);
                    if (whole.status == WPG_HOST_OK) {
                        ASSERT_NE(whole.m.indexes, nullptr);
                        EXPECT_EQ(0, std::memcmp(whole.m.indexes, before.m.indexes,
                                                 size_t{p.width} * p.height));
                    }
                }
                WpgHostMapped rows{};
                Bytes indexes;
                std::string error;
                ASSERT_EQ(mapByRows(p, request, rows, indexes, error), whole.status);
                EXPECT_EQ(error, whole.error.text);
                expectSameResult(rows, whole.m);
                if (whole.status == WPG_HOST_OK) {
                    EXPECT_EQ(0, std::memcmp(indexes.data(), whole.m.indexes, indexes.size()));
                    for (uint8_t i : indexes) {
                        // An index at or past colorsUsed would name an entry the palette does not
                        // define.
                        ASSERT_LT(i, whole.m.colorsUsed);
                    }
                }
            }
        }
    }
}

// Each entry's colour is the rounded mean of the pixels mapped to it, also
// where the histogram had to put colours into bins.
TEST(HostMapper, ReducedColoursAreTheExactMeansOfTheirPixels)
{
    for (const Picture& p : pictures()) {
        // Only the RGB pictures of 400 x 200 and 600 x 600 pixels pass. Both have far more than
        // 256 colours, so depth 8 with reduce set must really merge colours.
        if (p.format != WPG_HOST_PIXELS_RGB || p.width * p.height < 10000) {
            continue;
        }
        SCOPED_TRACE(p.name);
        const WpgHostMapRequest request = {8, 1};
        WpgHostMapped mapped{};
        Bytes indexes;
        std::string error;
        ASSERT_EQ(mapByRows(p, request, mapped, indexes, error), WPG_HOST_OK) << error;
        EXPECT_EQ(mapped.colorsUsed, 256);
        std::vector<uint64_t> sum(3 * 256, 0);
        std::vector<uint64_t> count(256, 0);
        for (uint32_t y = 0; y < p.height; ++y) {
            for (uint32_t x = 0; x < p.width; ++x) {
                const uint8_t i = indexes[y * p.width + x];
                for (int c = 0; c < 3; ++c) {
                    // The source is read through row, which skips the gaps, and the index from the
                    // packed buffer, so both refer to the same pixel.
                    sum[3 * i + c] += p.row(y)[3 * x + c];
                }
                ++count[i];
            }
        }
        for (int i = 0; i < mapped.colorsUsed; ++i) {
            // This has to stop the test, not just record a failure, because the mean below divides
            // by the count.
            ASSERT_NE(count[i], 0u) << "entry " << i << " has no pixels";
            for (int c = 0; c < 3; ++c) {
                // Adding half the count rounds to the nearest value, with halves going up: a sum
                // of 7 over 2 pixels gives (7 + 1) / 2 = 4, and over 3 pixels (7 + 1) / 3 = 2.
                EXPECT_EQ(mapped.palette[3 * i + c], (sum[3 * i + c] + count[i] / 2) / count[i])
                    << "entry " << i << " channel " << c;
            }
        }
    }
}

// Walks one mapper through its states: feed every row, decide, then map rows. Each call out of
// turn must be refused without harming the mapper, so the steps depend on each other and their
// order matters.
TEST(HostMapper, RefusesRowsOutOfTurnAndIndexesPastThePalette)
{
    const uint8_t palette[6] = {0, 0, 0, 255, 255, 255};
    WpgHostPicture format;
    // The pixel pointer and stride stay zero: the mapper is opened from the description alone and
    // gets its pixels row by row.
    std::memset(&format, 0, sizeof format);
    format.format = WPG_HOST_PIXELS_PALETTE;
    format.width = 3;
    format.height = 2;
    format.paletteCount = 2;
    format.palette = palette;
    WpgHostMapper* mapper = nullptr;
    WpgHostError error;
    ASSERT_EQ(wpgHostOpenMapper(&format, nullptr, &mapper, nullptr, &error), WPG_HOST_OK);
    const uint8_t good[3] = {0, 1, 0};
    const uint8_t bad[3] = {0, 2, 0};
    WpgHostMapped mapped{};
    // Mapping before the decision is refused. The palette array merely serves as an output buffer
    // with room for three bytes.
    EXPECT_EQ(wpgHostMapperMapRow(mapper, good, mapped.palette, &error), WPG_HOST_ERR_ARGUMENT);
    // Index 2 is past the two entries. The refused row does not count as fed, which the message
    // after the next good row confirms. The null pointer says that no provisional indexes are
    // wanted.
    EXPECT_EQ(wpgHostMapperFeed(mapper, bad, nullptr, &error), WPG_HOST_ERR_ARGUMENT);
    EXPECT_NE(std::string(error.text).find("palette index 2"), std::string::npos) << error.text;
    EXPECT_EQ(wpgHostMapperFeed(mapper, good, nullptr, &error), WPG_HOST_OK);
    EXPECT_EQ(wpgHostMapperDecide(mapper, &mapped, &error), WPG_HOST_ERR_ARGUMENT);
    EXPECT_NE(std::string(error.text).find("1 of the picture's 2 rows"), std::string::npos)
        << error.text;
    // The early decision did not close the feeding: the second row is still taken, and only a
    // third one exceeds the height of 2.
    EXPECT_EQ(wpgHostMapperFeed(mapper, good, nullptr, &error), WPG_HOST_OK);
    EXPECT_EQ(wpgHostMapperFeed(mapper, good, nullptr, &error), WPG_HOST_ERR_ARGUMENT);
    ASSERT_EQ(wpgHostMapperDecide(mapper, &mapped, &error), WPG_HOST_OK) << error.text;
    EXPECT_EQ(mapped.depth, 1);
    // The 9s are not valid indexes here, so a byte that was left unwritten would show.
    uint8_t out[3] = {9, 9, 9};
    ASSERT_EQ(wpgHostMapperMapRow(mapper, good, out, &error), WPG_HOST_OK);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 1);
    wpgHostCloseMapper(mapper);
    // The pointer still holds the address of the closed mapper, so the null check afterwards
    // proves that a failed open resets it.
    format.format = 77;
    EXPECT_EQ(wpgHostOpenMapper(&format, nullptr, &mapper, nullptr, &error), WPG_HOST_ERR_ARGUMENT);
    EXPECT_EQ(mapper, nullptr);
}

// Gives the save tests a suite name of their own on top of the shared fixture.
class HostSaveRows : public hosttest::HostTest
{
};

// The context of packRow: where the indexes come from, a log of the rows requested, and the row at
// which to refuse. Rows count from 0, so a stopAt of -1 never refuses.
struct RowSource {
    const WpgHostSaveImage* image;
    std::vector<int32_t> asked;
    int32_t stopAt = -1;
};

int32_t packRow(void* context, int32_t rowIndex, uint8_t* row)
{
    auto& s = *static_cast<RowSource*>(context);
    // Logged before the refusal, so the row that stops the save is in the list too.
    s.asked.push_back(rowIndex);
    if (rowIndex == s.stopAt) {
        // Any value that is not WPG_HOST_OK would do; the test expects this very number back in
        // filterResult.
        return 42;
    }
    wpgHostPackRow(s.image->indexes + static_cast<size_t>(rowIndex) * s.image->width,
                   s.image->width, s.image->bitsPerPixel, row);
    return WPG_HOST_OK;
}

TEST_F(HostSaveRows, WriteTheBytesOfTheWholeImageSave)
{
    for (int32_t depth : {1, 4, 8}) {
        // At depth 1, widths 1, 7 and 13 end in a partly filled byte: 13 pixels take two bytes
        // with three bits to spare. At depth 4 the odd widths leave half a byte.
        for (uint32_t width : {1u, 7u, 13u, 300u}) {
            SCOPED_TRACE("depth " + std::to_string(depth) + ", width " + std::to_string(width));
            const uint32_t height = 5;
            Bytes indexes(size_t{width} * height);
            Lcg r{width * 7 + static_cast<uint32_t>(depth)};
            for (size_t i = 0; i < indexes.size(); ++i) {
                // Runs and single pixels, for both kinds of packet.
                indexes[i] = static_cast<uint8_t>(i % 9 < 5 ? 1 : r.next() % (1u << depth));
            }
            uint8_t palette[256 * 3];
            for (size_t i = 0; i < sizeof palette; ++i) {
                // The product wraps at 256, so entry bytes keep varying: byte 36 is 252 and byte
                // 37 is 3.
                palette[i] = static_cast<uint8_t>(i * 7);
            }
            WpgHostSaveImage image;
            std::memset(&image, 0, sizeof image);
            image.width = width;
            image.height = height;
            image.bitsPerPixel = depth;
            image.indexes = indexes.data();
            image.colorsUsed = 1 << depth;
            image.palette = palette;
            WpgHostError error;
            WpgHostDestination whole = wpgHostMemoryDestination(1 << 20);
            ASSERT_EQ(wpgHostSave(hosttest::filter(), &whole, &image, nullptr, &error), WPG_HOST_OK)
                << error.text;
            RowSource source{&image, {}, -1};
            WpgHostSaveImage frame = image;
            // Without indexes in the record, the save can get its pixels only from packRow, which
            // reads them from the complete image.
            frame.indexes = nullptr;
            WpgHostDestination rows = wpgHostMemoryDestination(1 << 20);
            ASSERT_EQ(wpgHostSaveRows(hosttest::filter(), &rows, &frame, packRow, &source, nullptr,
                                      &error),
                      WPG_HOST_OK)
                << error.text;
            // Equal sizes are required first, so the comparison below cannot read past the shorter
            // buffer.
            ASSERT_EQ(rows.size, whole.size);
            EXPECT_EQ(0, std::memcmp(rows.data, whole.data, whole.size));
            // Each row is requested exactly once, from the first to the last.
            EXPECT_EQ(source.asked, (std::vector<int32_t>{0, 1, 2, 3, 4}));
            wpgHostFree(whole.data);
            wpgHostFree(rows.data);
        }
    }
}

TEST_F(HostSaveRows, ARowFunctionThatRefusesStopsTheSave)
{
    const Bytes indexes(4 * 6, 1);
    const uint8_t palette[6] = {0, 0, 0, 255, 255, 255};
    WpgHostSaveImage image;
    std::memset(&image, 0, sizeof image);
    image.width = 4;
    image.height = 6;
    image.bitsPerPixel = 1;
    image.indexes = indexes.data();
    image.colorsUsed = 2;
    image.palette = palette;
    // Refuses at the third of six rows, so two rows have already been delivered when the save
    // stops.
    RowSource source{&image, {}, 2};
    WpgHostDestination memory = wpgHostMemoryDestination(1 << 20);
    WpgHostError error;
    EXPECT_EQ(
        wpgHostSaveRows(hosttest::filter(), &memory, &image, packRow, &source, nullptr, &error),
        WPG_HOST_ERR_STOPPED);
    EXPECT_EQ(error.filterResult, 42);
    // A stopped save leaves no partial output in the destination, and so nothing to free.
    EXPECT_EQ(memory.data, nullptr);
    EXPECT_EQ(source.asked, (std::vector<int32_t>{0, 1, 2}));
    // A missing row function is an argument error even though this record still carries its
    // indexes; they are not used as a substitute.
    EXPECT_EQ(
        wpgHostSaveRows(hosttest::filter(), &memory, &image, nullptr, nullptr, nullptr, &error),
        WPG_HOST_ERR_ARGUMENT);
}

}  // namespace
