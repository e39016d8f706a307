// Colour mapping: row packing, the choice of depth, exact mapping, median
// cut, and alpha flattened onto white, through the C interface every host
// uses (median cut also by itself).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostkit/colour_map.h"
#include "hostkit/wpghost.h"

namespace
{

using wpghost::BLACK;
using wpghost::Rgb;
using wpghost::WHITE;
using Bytes = std::vector<uint8_t>;

// A picture with its pixels, kept alive beside the C record that points at them.
struct Pic {
    Bytes pixels;
    Bytes palette;
    Bytes alpha;
    // Zeroed, so fields the builders leave alone, such as stride and paletteAlpha, stay 0 or null.
    // The pointers set in it point into the vectors above: moving a Pic keeps them valid, because
    // a moved vector keeps its storage, but a copy would still point into the original's bytes.
    WpgHostPicture c{};
};

Pic rgbPicture(uint32_t width, uint32_t height, const std::vector<Rgb>& colours)
{
    Pic p;
    for (const Rgb& c : colours) {
        p.pixels.insert(p.pixels.end(), {c.r, c.g, c.b});
    }
    p.c.format = WPG_HOST_PIXELS_RGB;
    p.c.width = width;
    p.c.height = height;
    // Taken only after the last insert: a growing vector may move its bytes and leave an earlier
    // pointer dangling.
    p.c.pixels = p.pixels.data();
    return p;
}

Pic palettePicture(uint32_t width, uint32_t height, const std::vector<Rgb>& palette,
                   const Bytes& indexes)
{
    Pic p;
    p.pixels = indexes;
    for (const Rgb& c : palette) {
        p.palette.insert(p.palette.end(), {c.r, c.g, c.b});
    }
    p.c.format = WPG_HOST_PIXELS_PALETTE;
    p.c.width = width;
    p.c.height = height;
    p.c.pixels = p.pixels.data();
    // Counts entries, not bytes: p.palette holds three bytes for each.
    p.c.paletteCount = static_cast<int32_t>(palette.size());
    p.c.palette = p.palette.data();
    return p;
}

// Reads only the first colorsUsed entries, entry i from bytes 3 * i to 3 * i + 2, so a comparison
// with this result checks the number of colours as well as their values.
std::vector<Rgb> paletteOf(const WpgHostMapped& m)
{
    std::vector<Rgb> out;
    for (int32_t i = 0; i < m.colorsUsed; ++i) {
        out.push_back(Rgb{m.palette[3 * i], m.palette[3 * i + 1], m.palette[3 * i + 2]});
    }
    return out;
}

std::vector<Rgb> coloursOf(const WpgHostMapped& m)
{
    std::vector<Rgb> out;
    const std::vector<Rgb> palette = paletteOf(m);
    for (size_t i = 0; i < static_cast<size_t>(m.width) * m.height; ++i) {
        // at() throws for an index at or past colorsUsed, so a bad index fails the test instead of
        // reading past the palette.
        out.push_back(palette.at(m.indexes[i]));
    }
    return out;
}

// The expected side of the comparisons, taken straight from the source bytes. It ignores stride
// and alpha, so it suits only pictures with tightly packed rows and opaque colours, which is what
// the two builders make.
std::vector<Rgb> coloursOf(const Pic& p)
{
    std::vector<Rgb> out;
    const size_t n = static_cast<size_t>(p.c.width) * p.c.height;
    for (size_t i = 0; i < n; ++i) {
        if (p.c.format == WPG_HOST_PIXELS_PALETTE) {
            const uint8_t* c = &p.palette[3 * p.pixels[i]];
            out.push_back(Rgb{c[0], c[1], c[2]});
        } else {
            out.push_back(Rgb{p.pixels[3 * i], p.pixels[3 * i + 1], p.pixels[3 * i + 2]});
        }
    }
    return out;
}

// Owns the result of one mapping call. The destructor releases it on each way out of a test,
// including the early return of a failed ASSERT. Don't copy one: both copies would hand the same
// pointers to wpgHostFreeMapped. The zeroed record gives the destructor defined values even when
// the call was refused.
struct Mapping {
    int32_t status = 0;
    WpgHostMapped mapped{};
    WpgHostError error{};
    ~Mapping()
    {
        wpgHostFreeMapped(&mapped);
    }
};

// Depth 0 leaves the choice of depth to the mapper; 1, 4 or 8 asks for that depth. The result goes
// into the caller's Mapping, so nothing that owns memory is copied.
void map(const Pic& p, int32_t depth, bool reduce, Mapping& out)
{
    const WpgHostMapRequest request = {depth, reduce ? 1 : 0};
    out.status = wpgHostMapColours(&p.c, &request, &out.mapped, nullptr, &out.error);
}

TEST(HostRows, PackingPutsTheFirstPixelInTheHighBitsAndClearsThePadding)
{
    // At depth 1 the nine pixels 1 0 1 1 0 0 0 0 1 fill one byte, 10110000 or 0xB0, and the ninth
    // lands in the top bit of the next, 0x80. At depth 4 the pixels 1, 2, 3 give 0x12, then 0x30
    // with a zero low half.
    const struct {
        int depth;
        Bytes indices;
        Bytes packed;
    } cases[] = {
        {1, {1, 0, 1, 1, 0, 0, 0, 0, 1}, {0xB0, 0x80}},
        {1, {1, 1, 1, 1, 1, 1, 1, 1}, {0xFF}},
        {4, {0x1, 0x2, 0x3}, {0x12, 0x30}},
        {4, {0xF, 0x0}, {0xF0}},
        {8, {7, 200, 0}, {7, 200, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depth);
        const auto width = static_cast<uint32_t>(c.indices.size());
        ASSERT_EQ(wpgHostPackedRowBytes(width, c.depth), c.packed.size());
        // One byte more than the row needs, as a guard. The 0xEE fill also shows padding that is
        // not cleared: the last byte of 1, 2, 3 at depth 4 would come out as 0x3E, not 0x30.
        Bytes packed(c.packed.size() + 1, 0xEE);
        wpgHostPackRow(c.indices.data(), width, c.depth, packed.data());
        EXPECT_EQ(Bytes(packed.begin(), packed.end() - 1), c.packed);
        EXPECT_EQ(packed.back(), 0xEE) << "wrote past the packed row";
        // Unpacking goes by the width, so the padding bits of the last byte must not turn into
        // pixels.
        Bytes back(width);
        wpgHostUnpackRow(c.packed.data(), width, c.depth, back.data());
        EXPECT_EQ(back, c.indices);
    }
}

TEST(HostMapping, ChoosesTheSmallestDepthThatHoldsTheColoursExactly)
{
    const Rgb red{200, 0, 0};
    const Rgb gray{128, 128, 128};
    // One colour more than depth 4 can hold. They differ only in red, so each must be counted as a
    // colour of its own.
    std::vector<Rgb> seventeen;
    for (int i = 0; i < 17; ++i) {
        seventeen.push_back(Rgb{static_cast<uint8_t>(i), 1, 2});
    }
    // Depth 1 is for black and white alone, not for just any two colours: red with gray goes to
    // depth 4, while white alone still gets depth 1. A requested depth is kept even when a smaller
    // one would do, as with black and white at depth 8.
    const struct {
        const char* name;
        Pic picture;
        int32_t depth;
        bool reduce;
        int expected;  // 0: refused
        const char* error;
    } cases[] = {
        {"black and white", rgbPicture(3, 1, {BLACK, WHITE, BLACK}), 0, false, 1, ""},
        {"white only", rgbPicture(2, 1, {WHITE, WHITE}), 0, false, 1, ""},
        {"gray is not black and white", rgbPicture(3, 1, {BLACK, WHITE, gray}), 0, false, 4, ""},
        {"two colours", rgbPicture(2, 1, {red, gray}), 0, false, 4, ""},
        {"seventeen colours", rgbPicture(17, 1, seventeen), 0, false, 8, ""},
        {"seventeen at depth 4", rgbPicture(17, 1, seventeen), 4, false, 0,
         "has 17 colours, more than the 16 that depth 4 holds"},
        {"colour at depth 1", rgbPicture(2, 1, {red, BLACK}), 1, false, 0, "black and white"},
        {"black and white at depth 8", rgbPicture(2, 1, {WHITE, BLACK}), 8, false, 8, ""},
        {"reduce when it fits already", rgbPicture(2, 1, {red, gray}), 0, true, 4, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Mapping m;
        map(c.picture, c.depth, c.reduce, m);
        // Compares two truth values, so one line covers the cases that must map and those that
        // must be refused; a mismatch prints the error text.
        ASSERT_EQ(m.status == WPG_HOST_OK, c.expected != 0) << m.error.text;
        if (c.expected == 0) {
            EXPECT_EQ(m.status, WPG_HOST_ERR_COLOURS);
            EXPECT_NE(std::string(m.error.text).find(c.error), std::string::npos) << m.error.text;
            continue;
        }
        EXPECT_EQ(m.mapped.depth, c.expected);
        EXPECT_FALSE(m.mapped.reduced);
        EXPECT_LE(m.mapped.colorsUsed, 1 << m.mapped.depth);
        // Compares colours pixel by pixel rather than indexes, since the mapper may number the
        // colours in its own order.
        EXPECT_EQ(coloursOf(m.mapped), coloursOf(c.picture));
        if (m.mapped.depth == 1) {
            // Depth 1 is always black then white, so the filter never inverts the bits.
            EXPECT_EQ(paletteOf(m.mapped), (std::vector<Rgb>{BLACK, WHITE}));
        }
    }
}

TEST(HostMapping, PaletteThatFitsKeepsItsIndexesAndALargerOneIsCompacted)
{
    // Reds 0, 16, up to 240: sixteen different colours, exactly what depth 4 holds.
    std::vector<Rgb> sixteen;
    for (int i = 0; i < 16; ++i) {
        sixteen.push_back(Rgb{static_cast<uint8_t>(16 * i), 9, 9});
    }
    // Uses only entries 0, 3, 7 and 15, yet all sixteen are expected back: a palette that fits is
    // kept whole, unused entries included.
    const Bytes pixels = {15, 3, 3, 0, 7};
    Mapping m;
    map(palettePicture(5, 1, sixteen, pixels), 4, false, m);
    ASSERT_EQ(m.status, WPG_HOST_OK) << m.error.text;
    EXPECT_EQ(Bytes(m.mapped.indexes, m.mapped.indexes + 5), pixels);
    EXPECT_EQ(paletteOf(m.mapped), sixteen);

    // 256 entries of which the pixels use three: 10, 200 and 250. Entries 10 and 250 share a
    // colour, so two colours remain and depth 4 is enough. Entry 10 comes first and becomes index
    // 0, entry 200 becomes 1, and so the pixels 200, 10, 250, 200 turn into 1, 0, 0, 1.
    std::vector<Rgb> big(256, Rgb{1, 1, 1});
    big[200] = Rgb{2, 2, 2};
    big[10] = Rgb{3, 3, 3};
    big[250] = Rgb{3, 3, 3};  // the same colour as entry 10
    Mapping c;
    map(palettePicture(4, 1, big, {200, 10, 250, 200}), 0, false, c);
    ASSERT_EQ(c.status, WPG_HOST_OK) << c.error.text;
    EXPECT_EQ(c.mapped.depth, 4);
    // Used colours, in the order of their lowest index, each once.
    EXPECT_EQ(paletteOf(c.mapped), (std::vector<Rgb>{Rgb{3, 3, 3}, Rgb{2, 2, 2}}));
    EXPECT_EQ(Bytes(c.mapped.indexes, c.mapped.indexes + 4), (Bytes{1, 0, 0, 1}));
}

TEST(HostMapping, MoreThan256ColoursNeedReduction)
{
    std::vector<Rgb> many;
    for (int i = 0; i < 300; ++i) {
        // Red wraps to 0 at i = 256 while green goes from 0 to 1, so all 300 colours differ.
        many.push_back(Rgb{static_cast<uint8_t>(i % 256), static_cast<uint8_t>(i / 256), 0});
    }
    const Pic picture = rgbPicture(300, 1, many);
    Mapping refused;
    map(picture, 0, false, refused);
    EXPECT_EQ(refused.status, WPG_HOST_ERR_COLOURS);
    EXPECT_NE(std::string(refused.error.text).find("more than 256 colours"), std::string::npos)
        << refused.error.text;
    // The picture has 300 colours, but the count reported is 257: read that value as "more than
    // 256", not as an exact total. It is filled in even though the mapping was refused.
    EXPECT_EQ(refused.mapped.sourceColours, 257);
    Mapping m;
    map(picture, 0, true, m);
    ASSERT_EQ(m.status, WPG_HOST_OK) << m.error.text;
    EXPECT_TRUE(m.mapped.reduced);
    EXPECT_EQ(m.mapped.depth, 8);
    EXPECT_EQ(m.mapped.colorsUsed, 256);
}

TEST(HostMapping, EveryPixelFormatGivesTheSameMapping)
{
    // One picture as RGB, as RGBA with opaque alpha, as gray, as a palette,
    // each with rows padded to a stride: the same colours at the same depth.
    const uint8_t levels[6] = {0, 50, 50, 255, 0, 200};
    Bytes rgb, rgba, gray, pal;
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) {
            const uint8_t g = levels[3 * y + x];
            rgb.insert(rgb.end(), {g, g, g});
            rgba.insert(rgba.end(), {g, g, g, 255});
            gray.push_back(g);
            // Indexes into the palette below: 0 for level 0, 1 for 50, 2 for 200 and 3 for 255.
            // The two must change together.
            pal.push_back(static_cast<uint8_t>(g == 0 ? 0 : g == 50 ? 1 : g == 200 ? 2 : 3));
        }
        rgb.insert(rgb.end(), 2, 0xEE);  // padding the stride skips
        rgba.insert(rgba.end(), 2, 0xEE);
        gray.insert(gray.end(), 2, 0xEE);
        pal.insert(pal.end(), 2, 0xEE);
    }
    const Bytes palette = {0, 0, 0, 50, 50, 50, 200, 200, 200, 255, 255, 255};
    // Each stride is three pixels plus the two padding bytes: 3 * 3 + 2 = 11, 3 * 4 + 2 = 14 and 3
    // + 2 = 5.
    const struct {
        int32_t format;
        const Bytes* pixels;
        size_t stride;
    } forms[] = {
        {WPG_HOST_PIXELS_RGB, &rgb, 11},
        {WPG_HOST_PIXELS_RGBA, &rgba, 14},
        {WPG_HOST_PIXELS_GRAY, &gray, 5},
        {WPG_HOST_PIXELS_PALETTE, &pal, 5},
    };
    for (const auto& f : forms) {
        SCOPED_TRACE(f.format);
        WpgHostPicture p{};
        p.format = f.format;
        p.width = 3;
        p.height = 2;
        p.stride = f.stride;
        p.pixels = f.pixels->data();
        // Set for each format, though only the palette form has indexes to look up; the other
        // three must give the same result with it present.
        p.paletteCount = 4;
        p.palette = palette.data();
        Mapping m;
        const WpgHostMapRequest request = {0, 0};
        m.status = wpgHostMapColours(&p, &request, &m.mapped, nullptr, &m.error);
        ASSERT_EQ(m.status, WPG_HOST_OK) << m.error.text;
        EXPECT_EQ(m.mapped.depth, 4);
        // An alpha channel that is 255 throughout does not count as flattening, so the RGBA form
        // must report false like the rest.
        EXPECT_FALSE(m.mapped.flattened);
        std::vector<Rgb> colours = coloursOf(m.mapped);
        std::vector<Rgb> expected;
        for (const uint8_t g : levels) {
            expected.push_back(Rgb{g, g, g});
        }
        EXPECT_EQ(colours, expected);
    }
}

TEST(HostMapping, AlphaIsFlattenedOntoWhite)
{
    // Red at half alpha becomes pink; transparent becomes white; opaque stays.
    const Bytes rgba = {255, 0, 0, 128, 10, 20, 30, 0, 0, 0, 0, 255};
    WpgHostPicture p{};
    p.format = WPG_HOST_PIXELS_RGBA;
    p.width = 3;
    p.height = 1;
    p.pixels = rgba.data();
    Mapping m;
    m.status = wpgHostMapColours(&p, nullptr, &m.mapped, nullptr, &m.error);
    ASSERT_EQ(m.status, WPG_HOST_OK) << m.error.text;
    EXPECT_TRUE(m.mapped.flattened);
    // Green and blue of the first pixel: (0 * 128 + 255 * 127) / 255 = 127, while red stays 255.
    // The second pixel's 10, 20, 30 leaves no trace at alpha 0.
    EXPECT_EQ(coloursOf(m.mapped), (std::vector<Rgb>{Rgb{255, 127, 127}, WHITE, BLACK}));

    // The same through a palette's alpha.
    const Bytes palette = {255, 0, 0, 10, 20, 30};
    const Bytes alpha = {128, 0};
    const Bytes indexes = {0, 1};
    WpgHostPicture q{};
    q.format = WPG_HOST_PIXELS_PALETTE;
    q.width = 2;
    q.height = 1;
    q.pixels = indexes.data();
    q.paletteCount = 2;
    q.palette = palette.data();
    // One alpha byte for each palette entry: entry 0 is half transparent and entry 1 fully so.
    q.paletteAlpha = alpha.data();
    Mapping n;
    n.status = wpgHostMapColours(&q, nullptr, &n.mapped, nullptr, &n.error);
    ASSERT_EQ(n.status, WPG_HOST_OK) << n.error.text;
    EXPECT_TRUE(n.mapped.flattened);
    EXPECT_EQ(coloursOf(n.mapped), (std::vector<Rgb>{Rgb{255, 127, 127}, WHITE}));
}

TEST(HostMapping, RefusesPicturesItCannotRead)
{
    // Index 0 is valid; 5 is past the two palette entries, and the error text must name it.
    const Bytes indexes = {0, 5};
    const Bytes palette = {1, 2, 3, 4, 5, 6};
    WpgHostPicture p{};
    p.format = WPG_HOST_PIXELS_PALETTE;
    p.width = 2;
    p.height = 1;
    p.pixels = indexes.data();
    p.paletteCount = 2;
    p.palette = palette.data();
    Mapping m;
    m.status = wpgHostMapColours(&p, nullptr, &m.mapped, nullptr, &m.error);
    EXPECT_EQ(m.status, WPG_HOST_ERR_ARGUMENT);
    EXPECT_NE(std::string(m.error.text).find("palette index 5"), std::string::npos) << m.error.text;
    p.format = 99;
    Mapping u;
    u.status = wpgHostMapColours(&p, nullptr, &u.mapped, nullptr, &u.error);
    EXPECT_EQ(u.status, WPG_HOST_ERR_ARGUMENT);
    const WpgHostMapRequest three = {3, 0};
    p.format = WPG_HOST_PIXELS_PALETTE;
    Mapping d;
    d.status = wpgHostMapColours(&p, &three, &d.mapped, nullptr, &d.error);
    EXPECT_EQ(d.status, WPG_HOST_ERR_ARGUMENT);
}

// Appends to store and points the raster at its start, so each call needs an empty store, which
// must then outlive the raster and stay unchanged.
wpghost::Raster rgbRaster(uint32_t width, const std::vector<Rgb>& colours, Bytes& store)
{
    wpghost::Raster r;
    r.width = width;
    r.height = 1;
    for (const Rgb& c : colours) {
        store.insert(store.end(), {c.r, c.g, c.b});
    }
    r.pixels = store.data();
    return r;
}

TEST(HostMedianCut, SplitsAtThePixelWeightedMedianAndAveragesEachBox)
{
    // 100 pixels of red 0, one of red 10 and one of red 250: the weighted median
    // falls after red 0, so red 10 and 250 share a box whose mean is 130.
    std::vector<Rgb> pixels(100, Rgb{0, 0, 0});
    pixels.push_back(Rgb{10, 0, 0});
    pixels.push_back(Rgb{250, 0, 0});
    Bytes store;
    std::vector<Rgb> palette;
    Bytes indices;
    // Of the 102 pixels the middle one is still red 0, so the cut comes right after that colour.
    // The other box averages (10 + 250) / 2 = 130.
    wpghost::medianCut(rgbRaster(102, pixels, store), 2, palette, indices);
    ASSERT_EQ(palette.size(), 2u);
    EXPECT_EQ(palette[0], (Rgb{0, 0, 0}));
    EXPECT_EQ(palette[1], (Rgb{130, 0, 0}));
    EXPECT_EQ(indices[0], 0);
    EXPECT_EQ(indices[100], 1);
    EXPECT_EQ(indices[101], 1);
}

TEST(HostMedianCut, SeparatesClustersAndIsRepeatable)
{
    std::vector<Rgb> pixels;
    for (int i = 0; i < 40; ++i) {
        // Reds run from 230 to 249 here and blues from 200 to 239 in the next line, with a little
        // green as noise. The two kinds alternate, so even positions are red and odd ones blue.
        pixels.push_back(Rgb{static_cast<uint8_t>(230 + i % 20), static_cast<uint8_t>(i % 7), 0});
        pixels.push_back(Rgb{0, static_cast<uint8_t>(i % 5), static_cast<uint8_t>(200 + i)});
    }
    Bytes store;
    const wpghost::Raster raster = rgbRaster(80, pixels, store);
    std::vector<Rgb> palette;
    Bytes indices;
    wpghost::medianCut(raster, 2, palette, indices);
    ASSERT_EQ(palette.size(), 2u);
    for (size_t i = 0; i < pixels.size(); i += 2) {
        // A box holding one cluster averages at least 230 in red or 200 in blue. An even mix of
        // both would come to about 120 in each and fail.
        EXPECT_GT(palette[indices[i]].r, 200) << i;
        EXPECT_GT(palette[indices[i + 1]].b, 190) << i;
    }
    std::vector<Rgb> palette2;
    Bytes indices2;
    wpghost::medianCut(raster, 2, palette2, indices2);
    // The same raster must give the same palette in the same order, so ties in the cut may not be
    // settled by anything that varies between runs.
    EXPECT_EQ(palette2, palette);
    EXPECT_EQ(indices2, indices);
}

}  // namespace
