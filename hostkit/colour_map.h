// The colour mapping inside the host layer, for wpgHostMapColours, the
// row-wise mapper and their tests.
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

// A picture as median cut reads it in its tests: palette indexes (one byte a
// pixel) with their colours, or red-green-blue triples, packed rows.
struct Raster {
    uint32_t width = 0;
    uint32_t height = 0;
    bool indexed = false;
    std::vector<Rgb> palette;
    const uint8_t* pixels = nullptr;
};

// One colour of a histogram: its pixels and their channel sums. In an exact
// histogram key is the colour; in a coarse one the bin's mean colour.
struct CutEntry {
    uint32_t key;
    uint64_t count;
    uint64_t sum[3];
};

// The colours of many pixels with their counts, within a bounded memory:
// exact up to EXACT_LIMIT colours, beyond that in bins of 6 bits a channel
// that keep their channel sums, so that a box's mean stays exact.
class Histogram
{
  public:
    static constexpr size_t EXACT_LIMIT = size_t{1} << 18;
    static constexpr int COARSE_SHIFT = 2;

    void add(uint32_t key, uint64_t count);
    bool coarse() const
    {
        return coarse_;
    }
    // The entries sorted by key.
    std::vector<CutEntry> entries() const;
    // The bin of a colour in a coarse histogram.
    static uint32_t binOf(uint32_t key);

  private:
    void addExact(uint32_t key, uint64_t count);
    void addCoarse(uint32_t key, uint64_t count);
    void becomeCoarse();

    bool coarse_ = false;
    size_t used_ = 0;
    std::vector<uint32_t> slotKeys_;  // key + 1; 0 is an empty slot
    std::vector<uint64_t> slotCounts_;
    std::vector<CutEntry> bins_;
};

// Median cut over entries sorted by key: at most maxColours boxes, their
// mean colours in palette and each entry's box in boxOf (in the entries'
// order on return, which the cut changes).
void cutEntries(std::vector<CutEntry>& entries, size_t maxColours, std::vector<Rgb>& palette,
                std::vector<uint8_t>& boxOf);

// Reduces colours to at most maxColours by median cut (deterministic);
// returns the palette and, for every pixel, its index.
void medianCut(const Raster& rgb, size_t maxColours, std::vector<Rgb>& palette,
               std::vector<uint8_t>& indices);

}  // namespace wpghost

#endif
