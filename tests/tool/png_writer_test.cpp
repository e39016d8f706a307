// The PNG writer holds back its first rows to choose how hard to compress:
// every row must still reach the file once and in order, whether the image
// fits in the rows held back or runs on past them, and data that does not
// compress is stored while data that does is deflated.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "image_io.h"
#include "raster.h"

namespace wpgtool
{
namespace
{

struct PngCase {
    const char* name;
    uint32_t width;
    uint32_t height;
    int depth;
    bool noise;  // random indices, else a smooth ramp
};

uint8_t indexAt(const PngCase& c, uint32_t x, uint32_t y, std::mt19937* random)
{
    const uint32_t entries = 1u << c.depth;
    if (c.noise) {
        return static_cast<uint8_t>((*random)() % entries);
    }
    return static_cast<uint8_t>(((x + y) / 16) % entries);
}

std::vector<Rgb> paletteFor(int depth)
{
    std::vector<Rgb> palette;
    for (uint32_t i = 0; i < (1u << depth); ++i) {
        palette.push_back(Rgb{static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i),
                              static_cast<uint8_t>(i * 5)});
    }
    return palette;
}

TEST(ToolPngWriter, EveryRowArrivesOnceAndInOrderAndOnlyCompressibleDataIsDeflated)
{
    if (!pngInputSupported()) {
        GTEST_SKIP() << "this build has no PNG";
    }
    const PngCase cases[] = {
        {"small ramp, all rows held back", 5, 3, 8, false},
        {"small noise at depth 4", 9, 7, 4, true},
        {"ramp past the rows held back", 700, 300, 8, false},
        {"noise past the rows held back", 700, 300, 8, true},
        {"one row longer than the rows held back", 70000, 2, 8, true},
        {"1-bit noise past the rows held back", 4001, 200, 1, true},
    };
    for (const PngCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Rgb> palette = paletteFor(c.depth);
        std::vector<uint8_t> indices;
        std::mt19937 random(99);
        for (uint32_t y = 0; y < c.height; ++y) {
            for (uint32_t x = 0; x < c.width; ++x) {
                indices.push_back(indexAt(c, x, y, &random));
            }
        }
        const std::string path = ::testing::TempDir() + "wpgtool-png-writer-test.png";
        std::FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        {
            const std::unique_ptr<RowWriter> writer = makePngWriter(file);
            ASSERT_TRUE(writer->begin(c.width, c.height, c.depth, palette));
            std::vector<uint8_t> packed(packedRowBytes(c.width, c.depth));
            for (uint32_t y = 0; y < c.height; ++y) {
                packRow(indices.data() + static_cast<size_t>(y) * c.width, c.width, c.depth,
                        packed.data());
                ASSERT_TRUE(writer->row(packed.data()));
            }
            ASSERT_TRUE(writer->finish());
        }
        std::fseek(file, 0, SEEK_END);
        const long fileSize = std::ftell(file);
        std::fclose(file);

        Raster back;
        std::vector<std::string> notes;
        std::string error;
        ASSERT_TRUE(readImageFile(path, 100000, back, notes, error)) << error;
        std::remove(path.c_str());
        ASSERT_EQ(back.width, c.width);
        ASSERT_EQ(back.height, c.height);
        ASSERT_TRUE(back.indexed);
        ASSERT_EQ(back.pixels.size(), indices.size());
        size_t wrong = 0;
        for (size_t i = 0; i < indices.size(); ++i) {
            wrong += back.palette.at(back.pixels[i]) == palette[indices[i]] ? 0 : 1;
        }
        EXPECT_EQ(wrong, 0u);

        const long packedBytes = static_cast<long>(packedRowBytes(c.width, c.depth)) * c.height;
        if (packedBytes > 60000) {
            if (c.noise) {
                // Stored: the data as it is, with a filter byte a row.
                EXPECT_GE(fileSize, packedBytes + static_cast<long>(c.height));
            } else {
                EXPECT_LT(fileSize, packedBytes / 4);
            }
        }
    }
}

}  // namespace
}  // namespace wpgtool
