// Rows expanded to RGB and RGBA: wpgHostExpandRow for one row, and
// wpgHostStoreRow filling a caller's buffer through a whole load, at every
// depth, odd widths included; a buffer too small stops the load before a
// byte lands past it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/hostkit/hostkit_fixture.h"
#include "tests/support/wpg_builder.h"

namespace
{

using namespace hosttest;
using wpgtest::WpgBuilder;

// A file of the given depth and width whose rows are literal packets, with
// the indexes each pixel must have.
struct Fixture {
    int depth;
    uint16_t width;
    uint16_t height;
    Bytes file;
    std::vector<Bytes> indexes;  // one index a pixel, per row
};

Fixture makeFixture(int depth, uint16_t width, uint16_t height)
{
    Fixture f{depth, width, height, {}, {}};
    const unsigned entries = 1u << depth;
    Bytes rgb;
    for (unsigned i = 0; i < entries; ++i) {
        // Red of colour 0 not zero: a 1-bit file loads as white then black.
        rgb.insert(rgb.end(), {static_cast<uint8_t>(200 - i / 2), static_cast<uint8_t>(i * 5),
                               static_cast<uint8_t>(255 - i)});
    }
    Bytes packets;
    for (uint16_t y = 0; y < height; ++y) {
        Bytes row(width);
        for (uint16_t x = 0; x < width; ++x) {
            row[x] = static_cast<uint8_t>((x * 3 + y * 5 + x * y) % entries);
        }
        f.indexes.push_back(row);
        Bytes packed(wpgHostPackedRowBytes(width, depth));
        for (uint16_t x = 0; x < width; ++x) {
            const unsigned bit = static_cast<unsigned>(x) * static_cast<unsigned>(depth);
            packed[bit / 8] = static_cast<uint8_t>(
                packed[bit / 8] | row[x] << (8 - depth - static_cast<int>(bit % 8)));
        }
        // Literal packets hold at most 127 bytes.
        for (size_t i = 0; i < packed.size(); i += 100) {
            const size_t n = std::min<size_t>(100, packed.size() - i);
            packets.push_back(static_cast<uint8_t>(n));
            packets.insert(packets.end(), packed.begin() + static_cast<std::ptrdiff_t>(i),
                           packed.begin() + static_cast<std::ptrdiff_t>(i + n));
        }
    }
    f.file = WpgBuilder()
                 .header()
                 .start(width, height)
                 .colorMap(0, static_cast<uint16_t>(entries), rgb)
                 .bitmap1(width, height, static_cast<uint16_t>(depth), packets)
                 .end()
                 .bytes();
    return f;
}

// The pixel a load must give: the palette entry of the fixture's index.
Bytes expectedPixels(const Fixture& f, const WpgHostImage& image, size_t channels, size_t stride,
                     uint8_t padding)
{
    Bytes out(stride * f.height, padding);
    for (uint16_t y = 0; y < f.height; ++y) {
        for (uint16_t x = 0; x < f.width; ++x) {
            uint8_t* pixel = out.data() + y * stride + x * channels;
            std::memcpy(pixel, image.palette + 3 * f.indexes[y][x], 3);
            if (channels == 4) {
                pixel[3] = 255;
            }
        }
    }
    return out;
}

TEST(HostExpandRows, AWholeLoadFillsTheCallersBufferAtEveryDepth)
{
    const struct {
        int depth;
        uint16_t width;
        uint16_t height;
    } files[] = {{1, 1, 2}, {1, 13, 3}, {4, 1, 1}, {4, 7, 4}, {8, 5, 3}, {8, 130, 2}};
    for (const auto& c : files) {
        const Fixture f = makeFixture(c.depth, c.width, c.height);
        const WpgHostSource source = wpgHostMemorySource(f.file.data(), f.file.size());
        for (const int32_t format : {WPG_HOST_PIXELS_RGB, WPG_HOST_PIXELS_RGBA}) {
            for (const size_t extra : {size_t{0}, size_t{3}}) {
                const size_t channels = format == WPG_HOST_PIXELS_RGBA ? 4 : 3;
                const size_t stride = channels * c.width + extra;
                SCOPED_TRACE("depth " + std::to_string(c.depth) + " width " +
                             std::to_string(c.width) + " channels " + std::to_string(channels) +
                             " stride " + std::to_string(stride));
                // Padding bytes between rows and a guard after the buffer stay.
                Bytes pixels(stride * c.height + 8, 0xA5);
                WpgHostPixelBuffer buffer = {format, pixels.data(), extra == 0 ? 0 : stride,
                                             stride * c.height};
                WpgHostImage image;
                WpgHostError error;
                ASSERT_EQ(wpgHostLoadRows(filter(), &source, wpgHostStoreRow, &buffer, &image,
                                          nullptr, &error),
                          WPG_HOST_OK)
                    << error.text;
                if (c.depth == 1) {
                    EXPECT_EQ(image.palette[0], 255);  // white, then black
                    EXPECT_EQ(image.palette[3], 0);
                }
                Bytes want = expectedPixels(f, image, channels, stride, 0xA5);
                want.resize(pixels.size(), 0xA5);
                EXPECT_EQ(pixels, want);
            }
        }
    }
}

TEST(HostExpandRows, ABufferTooSmallStopsTheLoadBeforeItsEnd)
{
    const Fixture f = makeFixture(4, 7, 4);
    const WpgHostSource source = wpgHostMemorySource(f.file.data(), f.file.size());
    // Room for two rows and one byte: the third row does not fit.
    Bytes pixels(7 * 3 * 2 + 1 + 16, 0x5A);
    WpgHostPixelBuffer buffer = {WPG_HOST_PIXELS_RGB, pixels.data(), 0, 7 * 3 * 2 + 1};
    WpgHostImage image;
    WpgHostError error;
    EXPECT_EQ(wpgHostLoadRows(filter(), &source, wpgHostStoreRow, &buffer, &image, nullptr, &error),
              WPG_HOST_ERR_STOPPED);
    EXPECT_EQ(error.filterResult, WPG_HOST_ERR_ARGUMENT);
    EXPECT_NE(std::string(error.text).find("a null pointer"), std::string::npos) << error.text;
    const Bytes want = expectedPixels(f, image, 3, 21, 0);
    EXPECT_TRUE(std::equal(want.begin(), want.begin() + 42, pixels.begin()));
    EXPECT_EQ(Bytes(pixels.begin() + 42, pixels.end()), Bytes(17, 0x5A));

    // A stride shorter than a row, and a buffer whose end a huge stride
    // would pass, are refused the same way.
    for (const size_t stride : {size_t{20}, SIZE_MAX / 2}) {
        SCOPED_TRACE(stride);
        buffer = {WPG_HOST_PIXELS_RGB, pixels.data(), stride, pixels.size()};
        EXPECT_EQ(
            wpgHostLoadRows(filter(), &source, wpgHostStoreRow, &buffer, &image, nullptr, &error),
            WPG_HOST_ERR_STOPPED);
    }
}

TEST(HostExpandRows, OneRowIsRefusedForWhatItCannotExpand)
{
    WpgHostImage image;
    std::memset(&image, 0, sizeof image);
    image.width = 2;
    image.bitsPerPixel = 8;
    image.palette[3] = 9;
    const uint8_t row[2] = {1, 0};
    uint8_t out[8];
    std::memset(out, 0xEE, sizeof out);
    const struct {
        int depth;
        int32_t format;
        int32_t status;
    } cases[] = {
        {8, WPG_HOST_PIXELS_RGB, WPG_HOST_OK},
        {24, WPG_HOST_PIXELS_RGB, WPG_HOST_ERR_ARGUMENT},
        {8, WPG_HOST_PIXELS_GRAY, WPG_HOST_ERR_ARGUMENT},
        {8, WPG_HOST_PIXELS_PALETTE, WPG_HOST_ERR_ARGUMENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.depth) + " " + std::to_string(c.format));
        image.bitsPerPixel = c.depth;
        std::memset(out, 0xEE, sizeof out);
        EXPECT_EQ(wpgHostExpandRow(&image, row, c.format, out), c.status);
        if (c.status == WPG_HOST_OK) {
            EXPECT_EQ(Bytes(out, out + 8), (Bytes{9, 0, 0, 0, 0, 0, 0xEE, 0xEE}));
        } else {
            EXPECT_EQ(Bytes(out, out + 8), Bytes(8, 0xEE));
        }
    }
    EXPECT_EQ(wpgHostExpandRow(nullptr, row, WPG_HOST_PIXELS_RGB, out), WPG_HOST_ERR_ARGUMENT);
    EXPECT_EQ(wpgHostStoreRow(nullptr, &image, 0, row), WPG_HOST_ERR_ARGUMENT);
}

}  // namespace
