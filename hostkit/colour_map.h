// The colour mapping inside the host layer, for wpgHostMapColours and its tests.
#ifndef WPGHOST_COLOUR_MAP_H
#define WPGHOST_COLOUR_MAP_H

#include <cstdint>
#include <string>
#include <vector>

namespace wpghost
{

struct Rgb {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

constexpr Rgb BLACK{0, 0, 0};
constexpr Rgb WHITE{255, 255, 255};

// A picture as the mapping reads it: palette indexes (one byte a pixel) with
// their colours, or red-green-blue triples (three bytes a pixel), packed rows.
struct Raster {
    uint32_t width = 0;
    uint32_t height = 0;
    bool indexed = false;
    std::vector<Rgb> palette;
    const uint8_t* pixels = nullptr;
    std::vector<uint8_t> owned;  // the pixels, when they had to be copied
};

// The picture as it goes into a WPG file: one palette index a pixel and the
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

// Maps the picture onto a palette; on failure returns false with a sentence
// that says why (too many colours for the depth, colours depth 1 cannot hold).
bool mapImage(const Raster& raster, const MapRequest& request, MappedImage& out,
              std::string& error);

// Reduces colours to at most maxColours by median cut (deterministic);
// returns the palette and, for every pixel, its index.
void medianCut(const Raster& rgb, size_t maxColours, std::vector<Rgb>& palette,
               std::vector<uint8_t>& indices);

}  // namespace wpghost

#endif
