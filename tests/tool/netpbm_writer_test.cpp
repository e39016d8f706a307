// The netpbm writer: every kind and depth it writes, through the paths it
// takes (an 8-bit gray image whose levels are its indices goes out row as
// it comes; every other one is looked up in the palette), against the bytes
// that the netpbm layout gives for the same pixels.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "image_io.h"
#include "raster.h"

namespace wpgtool
{
namespace
{

using Bytes = std::vector<uint8_t>;

// Writes small images through makePnmWriter to a temporary stream and compares the bytes with a
// file that expectedFile builds on its own. grayRamp and colours supply the palettes. The writer
// gets packed rows and the expected side the same rows unpacked, so a slip in bit order or palette
// lookup shows as a difference. The stream must stay open after finish, since fileContent rewinds
// it and reads it back.
std::vector<Rgb> grayRamp(int depth, bool reversed)
{
    const int entries = 1 << depth;
    std::vector<Rgb> palette;
    for (int i = 0; i < entries; ++i) {
        // Spreads the levels over 0 to 255: at depth 4 index 7 gives 7 * 255 / 15 = 119, reversed
        // 8 * 255 / 15 = 136. At depth 8 the divisor is 255, so the unreversed level is the index
        // itself.
        const int level = (reversed ? entries - 1 - i : i) * 255 / (entries - 1);
        palette.push_back(Rgb{static_cast<uint8_t>(level), static_cast<uint8_t>(level),
                              static_cast<uint8_t>(level)});
    }
    return palette;
}

std::vector<Rgb> colours(int depth)
{
    std::vector<Rgb> palette;
    for (int i = 0; i < (1 << depth); ++i) {
        // The casts wrap modulo 256, as 37 * 7 = 259 becomes 3, but green differs for each index,
        // so no two entries are the same colour.
        palette.push_back(Rgb{static_cast<uint8_t>(i * 7), static_cast<uint8_t>(255 - i),
                              static_cast<uint8_t>(i * 3 + 1)});
    }
    return palette;
}

// What a file of `kind` holds for these pixels (one palette index each),
// written out from the netpbm layout.
Bytes expectedFile(OutputFormat kind, uint32_t width, const std::vector<std::vector<uint8_t>>& rows,
                   const std::vector<Rgb>& palette)
{
    const char* magic = kind == OutputFormat::Pbm ? "P4" : kind == OutputFormat::Pgm ? "P5" : "P6";
    std::string head = std::string(magic) + "\n" + std::to_string(width) + " " +
                       std::to_string(rows.size()) + "\n";
    // A PBM header has no line for the maximum value.
    if (kind != OutputFormat::Pbm) {
        head += "255\n";
    }
    Bytes out(head.begin(), head.end());
    for (const std::vector<uint8_t>& row : rows) {
        if (kind == OutputFormat::Pbm) {
            // Rounds up to whole bytes: 9 pixels take 2, and the 7 spare bits stay 0.
            Bytes line((width + 7) / 8, 0);
            for (uint32_t x = 0; x < width; ++x) {
                if (palette[row[x]] == BLACK) {
                    // The leftmost pixel is the high bit and a set bit is black: x = 9 sets 0x40
                    // in byte 1.
                    line[x / 8] = static_cast<uint8_t>(line[x / 8] | (0x80 >> (x % 8)));
                }
            }
            out.insert(out.end(), line.begin(), line.end());
            continue;
        }
        for (uint32_t x = 0; x < width; ++x) {
            const Rgb& c = palette[row[x]];
            // PGM takes red alone, which is enough because the gray palettes have three equal
            // parts.
            out.push_back(c.r);
            if (kind == OutputFormat::Ppm) {
                out.push_back(c.g);
                out.push_back(c.b);
            }
        }
    }
    return out;
}

Bytes fileContent(std::FILE* file)
{
    // Rewinding also flushes what was written; a stream needs such a step between writing and
    // reading.
    std::rewind(file);
    Bytes out;
    int c;
    while ((c = std::fgetc(file)) != EOF) {
        out.push_back(static_cast<uint8_t>(c));
    }
    return out;
}

TEST(ToolNetpbmWriter, WritesEveryKindAndDepthAsTheLayoutGives)
{
    const struct {
        const char* name;
        OutputFormat kind;
        int depth;
        std::vector<Rgb> palette;
    } cases[] = {
        {"PGM at depth 8, levels equal to the indices", OutputFormat::Pgm, 8, grayRamp(8, false)},
        {"PGM at depth 8, levels reversed", OutputFormat::Pgm, 8, grayRamp(8, true)},
        {"PGM at depth 4", OutputFormat::Pgm, 4, grayRamp(4, false)},
        {"PGM at depth 1", OutputFormat::Pgm, 1, grayRamp(1, true)},
        {"PPM at depth 8", OutputFormat::Ppm, 8, colours(8)},
        {"PPM at depth 4", OutputFormat::Ppm, 4, colours(4)},
        {"PBM, black first", OutputFormat::Pbm, 1, {BLACK, WHITE}},
        {"PBM, white first", OutputFormat::Pbm, 1, {WHITE, BLACK}},
    };
    for (const auto& c : cases) {
        // Odd widths leave the last byte of a row partly used at depths 1 and 4.
        for (const uint32_t width : {1u, 7u, 9u, 37u}) {
            SCOPED_TRACE(std::string(c.name) + ", width " + std::to_string(width));
            const int entries = 1 << c.depth;
            std::vector<std::vector<uint8_t>> rows;
            for (uint32_t y = 0; y < 3; ++y) {
                std::vector<uint8_t> row;
                for (uint32_t x = 0; x < width; ++x) {
                    // The remainder keeps each index inside the palette: x = 2, y = 1 gives 89,
                    // which is 9 at depth 4.
                    row.push_back(static_cast<uint8_t>((x * 37 + y * 11 + x * x) % entries));
                }
                rows.push_back(row);
            }
            std::FILE* file = std::tmpfile();
            ASSERT_NE(file, nullptr);
            const std::unique_ptr<RowWriter> writer = makePnmWriter(c.kind, file);
            ASSERT_TRUE(writer->begin(width, 3, c.depth, c.palette));
            for (const std::vector<uint8_t>& row : rows) {
                Bytes packed(packedRowBytes(width, c.depth));
                packRow(row.data(), width, c.depth, packed.data());
                ASSERT_TRUE(writer->row(packed.data()));
            }
            ASSERT_TRUE(writer->finish());
            EXPECT_EQ(fileContent(file), expectedFile(c.kind, width, rows, c.palette));
            std::fclose(file);
        }
    }
}

}  // namespace
}  // namespace wpgtool
