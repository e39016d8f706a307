// In-memory images read from PNG or netpbm files, and their mapping onto a
// WPG colour table at 1, 4 or 8 bits per pixel.
#ifndef WPGTOOL_RASTER_H
#define WPGTOOL_RASTER_H

#include <cstdint>
#include <string>
#include <vector>

namespace wpgtool
{

struct Rgb {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

constexpr Rgb BLACK{0, 0, 0};
constexpr Rgb WHITE{255, 255, 255};

// An image as read: either palette indices (one byte a pixel) with their
// colours, or red-green-blue triples (three bytes a pixel).
struct Raster {
    uint32_t width = 0;
    uint32_t height = 0;
    bool indexed = false;
    std::vector<Rgb> palette;
    std::vector<uint8_t> pixels;
};

// The image as it goes into a WPG file: one palette index a pixel and the
// colour table of the chosen depth.
struct MappedImage {
    int depth = 0;
    std::vector<Rgb> palette;  // the colours in use, at most 2^depth
    std::vector<uint8_t> indices;
    bool reduced = false;
    size_t sourceColours = 0;  // distinct colours counted before any reduction (capped at 257)
};

struct MapRequest {
    int depth = 0;  // 0: the smallest depth that holds the colours
    bool reduce = false;
};

// Maps the image onto a palette; on failure returns false with a sentence
// that says why (too many colours for the depth, colours depth 1 cannot hold).
bool mapImage(const Raster& raster, const MapRequest& request, MappedImage& out,
              std::string& error);

// Packs pixels [0, width) of one row of indices at depth 1, 4 or 8, most
// significant bits first; the unused low bits of the last byte are zero.
void packRow(const uint8_t* indices, uint32_t width, int depth, uint8_t* out);

// Unpacks one packed row into one index a pixel.
void unpackRow(const uint8_t* packed, uint32_t width, int depth, uint8_t* indices);

// Bytes in one packed row.
uint32_t packedRowBytes(uint32_t width, int depth);

// Reduces colours to at most maxColours by median cut (deterministic);
// returns the palette and, for every pixel, its index.
void medianCut(const Raster& rgb, size_t maxColours, std::vector<Rgb>& palette,
               std::vector<uint8_t>& indices);

}  // namespace wpgtool

#endif
