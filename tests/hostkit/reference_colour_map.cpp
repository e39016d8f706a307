// The colour mapping as the host layer did it when it held the whole picture
// (a sorted search for every pixel): an oracle that the row-wise mapper must
// agree with wherever its histogram is exact.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "hostkit/internal.h"
#include "tests/hostkit/reference_colour_map.h"

namespace reference
{

struct Rgb {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
    // Lets std::find search a palette and isWhite compare whole colours.
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

constexpr Rgb BLACK{0, 0, 0};
constexpr Rgb WHITE{255, 255, 255};

// One picture in either of two layouts: one palette index per pixel when indexed is set, otherwise
// three bytes per pixel in the order red, green, blue. Rows follow each other without padding.
struct Raster {
    uint32_t width = 0;
    uint32_t height = 0;
    bool indexed = false;
    std::vector<Rgb> palette;
    // Points at the caller's pixels when their layout already fits, else into owned; in the first
    // case the caller's buffer must outlive the mapping.
    const uint8_t* pixels = nullptr;
    std::vector<uint8_t> owned;
};

struct MappedImage {
    int depth = 0;
    std::vector<Rgb> palette;
    // One byte per pixel at each depth; nothing is packed here, even for depth 1.
    std::vector<uint8_t> indices;
    bool reduced = false;
    // MAX_COLOURS + 1, that is 257, stands for "more than 256", because counting stops there.
    size_t sourceColours = 0;
};

struct MapRequest {
    // Zero asks for the smallest depth that holds the picture exactly.
    int depth = 0;
    bool reduce = false;
};

}  // namespace reference

namespace reference
{

namespace
{

// Must stay in ascending order, since mapImage takes the first depth that fits.
constexpr int DEPTHS[] = {1, 4, 8};
constexpr size_t MAX_COLOURS = 256;

// Red lands in the highest byte, so sorting keys sorts by red, then green, then blue. The colour
// (1, 2, 3) becomes 0x010203.
uint32_t colourKey(Rgb c)
{
    return static_cast<uint32_t>(c.r) << 16 | static_cast<uint32_t>(c.g) << 8 | c.b;
}

Rgb keyColour(uint32_t key)
{
    return Rgb{static_cast<uint8_t>(key >> 16), static_cast<uint8_t>(key >> 8),
               static_cast<uint8_t>(key)};
}

int channelOf(uint32_t key, int channel)
{
    // Channel 0 shifts by 16, channel 1 by 8 and channel 2 by 0, giving red, green and blue.
    return static_cast<int>((key >> (16 - 8 * channel)) & 0xFF);
}

size_t pixelCount(const Raster& raster)
{
    // Widened before the multiplication: in 32 bits, 65536 x 65536 would wrap to 0.
    return static_cast<size_t>(raster.width) * raster.height;
}

// For rasters that are not indexed; on an indexed one the factor 3 would run past the pixels.
Rgb rgbAt(const Raster& raster, size_t i)
{
    const uint8_t* p = raster.pixels + 3 * i;
    return Rgb{p[0], p[1], p[2]};
}

// Which palette indexes the pixels use.
std::array<bool, 256> usedIndices(const Raster& raster)
{
    std::array<bool, 256> used{};
    const size_t n = pixelCount(raster);
    for (size_t i = 0; i < n; ++i) {
        // The array has a slot for each value of a byte, so no index can fall outside it, even one
        // beyond the palette.
        used[raster.pixels[i]] = true;
    }
    return used;
}

// The distinct colours of the image in ascending order, or false when there
// are more than limit of them.
bool distinctColours(const Raster& raster, size_t limit, std::vector<uint32_t>& keys)
{
    keys.clear();
    // Only palette entries that some pixel uses count, and entries with equal colours count once.
    // The palette has at most 256 entries, which is why there is no early stop on this path.
    if (raster.indexed) {
        const auto used = usedIndices(raster);
        for (size_t i = 0; i < raster.palette.size(); ++i) {
            if (used[i]) {
                keys.push_back(colourKey(raster.palette[i]));
            }
        }
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        return keys.size() <= limit;
    }
    std::unordered_map<uint32_t, bool> seen;
    const size_t n = pixelCount(raster);
    for (size_t i = 0; i < n; ++i) {
        // The limit is tested only when a new colour goes in, so the scan ends at the 257th for a
        // limit of 256. The key list is then still empty, and callers must look at the result
        // before they use it.
        if (seen.emplace(colourKey(rgbAt(raster, i)), true).second && seen.size() > limit) {
            return false;
        }
    }
    for (const auto& entry : seen) {
        keys.push_back(entry.first);
    }
    // The hash table gives the keys in no useful order, and the binary search in mapExact needs
    // them ascending.
    std::sort(keys.begin(), keys.end());
    return true;
}

bool blackAndWhiteOnly(const std::vector<uint32_t>& keys)
{
    // An empty list passes, so a picture without pixels fits depth 1, as does one that is all
    // black or all white.
    for (uint32_t key : keys) {
        if (key != colourKey(BLACK) && key != colourKey(WHITE)) {
            return false;
        }
    }
    return true;
}

bool fits(const std::vector<uint32_t>& keys, bool countKnown, int depth)
{
    // With an unknown count the key list is empty and would pass both tests below as a picture of
    // no colours.
    if (!countKnown) {
        return false;
    }
    if (depth == 1) {
        return blackAndWhiteOnly(keys);
    }
    return keys.size() <= (size_t{1} << depth);
}

// Depth 1 is loaded back as black and white whatever its colour map says, so
// the table is always black then white and a pixel's bit says "white".
void mapBlackWhite(const Raster& raster, MappedImage& out, bool threshold)
{
    out.palette = {BLACK, WHITE};
    const size_t n = pixelCount(raster);
    out.indices.resize(n);
    auto isWhite = [threshold](Rgb c) {
        if (!threshold) {
            // The exact mode runs only after fits has found nothing but black and white among the
            // used colours, so what is not white here is black. Unused palette entries may be
            // other colours, but no pixel refers to them.
            return c == WHITE;
        }
        // The weights add up to 1000, so white gives 255 and the threshold of 128 splits the range
        // in half. Pure green gives 149 and turns white; pure red gives 76 and turns black.
        const int luma = (299 * c.r + 587 * c.g + 114 * c.b) / 1000;
        return luma >= 128;
    };
    if (raster.indexed) {
        // Each palette entry is decided once and the pixels only look up the answer.
        std::array<uint8_t, 256> table{};
        for (size_t i = 0; i < raster.palette.size(); ++i) {
            table[i] = isWhite(raster.palette[i]) ? 1 : 0;
        }
        for (size_t i = 0; i < n; ++i) {
            out.indices[i] = table[raster.pixels[i]];
        }
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        out.indices[i] = isWhite(rgbAt(raster, i)) ? 1 : 0;
    }
}

// Maps the image exactly onto at most 2^depth colours (depth 4 or 8).
void mapExact(const Raster& raster, const std::vector<uint32_t>& keys, int depth, MappedImage& out)
{
    const size_t n = pixelCount(raster);
    out.indices.resize(n);
    // Judged by the size of the whole palette, not by the colours in use, so unused and repeated
    // entries are carried over too.
    if (raster.indexed && raster.palette.size() <= (size_t{1} << depth)) {
        // The palette fits as it is: indexes and colours stay unchanged.
        out.palette = raster.palette;
        std::memcpy(out.indices.data(), raster.pixels, n);
        return;
    }
    if (raster.indexed) {
        // Keep the used colours in the order of their first index.
        const auto used = usedIndices(raster);
        // Maps old indexes to new ones. Used entries red, blue, red become 0, 1, 0 with a palette
        // of two, and the result cannot exceed the count that fits has already accepted.
        std::array<uint8_t, 256> table{};
        out.palette.clear();
        for (size_t i = 0; i < raster.palette.size(); ++i) {
            if (!used[i]) {
                continue;
            }
            const auto it = std::find(out.palette.begin(), out.palette.end(), raster.palette[i]);
            // For a colour not seen yet, the search ends at the palette's end, and that distance
            // is just the index the colour gets two lines below. It has to be taken before
            // push_back, which can invalidate the iterator.
            table[i] = static_cast<uint8_t>(it - out.palette.begin());
            if (it == out.palette.end()) {
                out.palette.push_back(raster.palette[i]);
            }
        }
        for (size_t i = 0; i < n; ++i) {
            out.indices[i] = table[raster.pixels[i]];
        }
        return;
    }
    out.palette.clear();
    // Palette and keys share one order, so a key's position found below is also its palette index.
    for (uint32_t key : keys) {
        out.palette.push_back(keyColour(key));
    }
    for (size_t i = 0; i < n; ++i) {
        const uint32_t key = colourKey(rgbAt(raster, i));
        // Always an exact hit, because the keys were gathered from these same pixels. With at most
        // 256 keys the position fits a byte.
        const auto it = std::lower_bound(keys.begin(), keys.end(), key);
        out.indices[i] = static_cast<uint8_t>(it - keys.begin());
    }
}

std::string countText(const std::vector<uint32_t>& keys, bool countKnown)
{
    // The list is empty when the count is unknown, so its size must not be printed then.
    return countKnown ? std::to_string(keys.size()) + " colours"
                      : "more than " + std::to_string(MAX_COLOURS) + " colours";
}

// The distinct colours of a median cut, with the pixels of each.
struct CutEntry {
    uint32_t key;
    uint64_t count;
};

// A run [begin, end) of the entries: one box of the cut.
struct CutBox {
    size_t begin;
    size_t end;
};

// The image's distinct colours with their pixel counts, sorted by colour so
// that the result does not depend on the hash table's order.
std::vector<CutEntry> colourHistogram(const Raster& image)
{
    const size_t n = pixelCount(image);
    std::unordered_map<uint32_t, uint64_t> histogram;
    if (image.indexed) {
        // Counting by index first leaves at most 256 hash updates for the picture.
        std::array<uint64_t, 256> perIndex{};
        for (size_t i = 0; i < n; ++i) {
            ++perIndex[image.pixels[i]];
        }
        for (size_t i = 0; i < image.palette.size(); ++i) {
            // Skipping unused entries keeps each count above zero, which the division in
            // boxColours depends on.
            if (perIndex[i] != 0) {
                // Added, not assigned, since several palette entries may have the same colour.
                histogram[colourKey(image.palette[i])] += perIndex[i];
            }
        }
    } else {
        for (size_t i = 0; i < n; ++i) {
            ++histogram[colourKey(rgbAt(image, i))];
        }
    }
    std::vector<CutEntry> entries;
    entries.reserve(histogram.size());
    for (const auto& [key, count] : histogram) {
        entries.push_back({key, count});
    }
    std::sort(entries.begin(), entries.end(),
              [](const CutEntry& a, const CutEntry& b) { return a.key < b.key; });
    return entries;
}

// The box with the widest channel and that channel; ties go to the earlier
// box and to red before green before blue. False when no box can be split.
bool widestBox(const std::vector<CutEntry>& entries, const std::vector<CutBox>& boxes, size_t& best,
               int& bestChannel)
{
    // The number of boxes serves as "none found", as no box has that index; the channel is left
    // untouched in that case.
    best = boxes.size();
    int bestRange = 0;
    for (size_t b = 0; b < boxes.size(); ++b) {
        // A box of one colour cannot be split. One of two or more always can, because the keys are
        // distinct and so differ in some channel.
        if (boxes[b].end - boxes[b].begin < 2) {
            continue;
        }
        for (int c = 0; c < 3; ++c) {
            int lo = 255;
            int hi = 0;
            for (size_t i = boxes[b].begin; i < boxes[b].end; ++i) {
                lo = std::min(lo, channelOf(entries[i].key, c));
                hi = std::max(hi, channelOf(entries[i].key, c));
            }
            // The strict comparison settles ties for the first one met: with red and green both
            // spanning 190, red is kept. It also rules out a channel with no spread.
            if (hi - lo > bestRange) {
                best = b;
                bestRange = hi - lo;
                bestChannel = c;
            }
        }
    }
    return best != boxes.size();
}

// Sorts the box along the channel and splits it at the pixel-weighted
// median, keeping both halves non-empty; the upper half is returned.
CutBox splitAtMedian(std::vector<CutEntry>& entries, CutBox& box, int channel)
{
    std::sort(entries.begin() + static_cast<std::ptrdiff_t>(box.begin),
              entries.begin() + static_cast<std::ptrdiff_t>(box.end),
              [channel](const CutEntry& a, const CutEntry& b) {
                  const int ca = channelOf(a.key, channel);
                  const int cb = channelOf(b.key, channel);
                  // The key breaks ties, so equal channel values cannot come out in a different
                  // order from one std::sort to another.
                  return ca != cb ? ca < cb : a.key < b.key;
              });
    uint64_t total = 0;
    for (size_t i = box.begin; i < box.end; ++i) {
        total += entries[i].count;
    }
    // Used when the last entry alone outweighs the rest. Counts 1, 1, 5 reach only 2 of 7 before
    // it, so the split leaves it a box of its own.
    size_t split = box.end - 1;
    uint64_t running = 0;
    // Leaves out the last entry so that the upper half keeps at least one; the box must come in
    // with two or more.
    for (size_t i = box.begin; i + 1 < box.end; ++i) {
        running += entries[i].count;
        // Doubling the running sum avoids halving an odd total. Counts 5, 1, 1 split after the
        // first, since 10 >= 7.
        if (2 * running >= total) {
            split = i + 1;
            break;
        }
    }
    // Taken before box.end is moved, as it needs the old end.
    const CutBox upper{split, box.end};
    box.end = split;
    return upper;
}

// Boxes of the entries, split until there are maxColours or none can be.
std::vector<CutBox> cutBoxes(std::vector<CutEntry>& entries, size_t maxColours)
{
    std::vector<CutBox> boxes;
    // A picture without pixels gets no box, since an empty one would make boxColours divide by
    // zero.
    if (!entries.empty()) {
        boxes.push_back({0, entries.size()});
    }
    size_t best = 0;
    int channel = 0;
    // Each turn adds exactly one box, so the count never passes maxColours, and the loop ends
    // early once each box holds a single colour.
    while (boxes.size() < maxColours && widestBox(entries, boxes, best, channel)) {
        const CutBox upper = splitAtMedian(entries, boxes[best], channel);
        // The lower half stays in its place and the upper goes to the end, which fixes the palette
        // order. Pushing may move the vector, so it must wait until the split is done with its
        // reference to the box.
        boxes.push_back(upper);
    }
    return boxes;
}

// Each box's colour, the weighted mean of its members, and a sorted lookup
// from every member colour to its box.
void boxColours(const std::vector<CutEntry>& entries, const std::vector<CutBox>& boxes,
                std::vector<Rgb>& palette, std::vector<std::pair<uint32_t, uint8_t>>& lookup)
{
    palette.clear();
    lookup.clear();
    lookup.reserve(entries.size());
    for (size_t b = 0; b < boxes.size(); ++b) {
        uint64_t sum[3] = {0, 0, 0};
        uint64_t total = 0;
        for (size_t i = boxes[b].begin; i < boxes[b].end; ++i) {
            for (int c = 0; c < 3; ++c) {
                sum[c] += static_cast<uint64_t>(channelOf(entries[i].key, c)) * entries[i].count;
            }
            total += entries[i].count;
            // The box number fits a byte because medianCut is asked for at most 256 colours.
            lookup.emplace_back(entries[i].key, static_cast<uint8_t>(b));
        }
        // Adding half the total rounds to the nearest value. One pixel of 10 and three of 11 sum
        // to 43, and (43 + 2) / 4 gives 11 where plain division would give 10.
        palette.push_back(Rgb{static_cast<uint8_t>((sum[0] + total / 2) / total),
                              static_cast<uint8_t>((sum[1] + total / 2) / total),
                              static_cast<uint8_t>((sum[2] + total / 2) / total)});
    }
    // The cut left the entries in box order; the binary search needs them by key.
    std::sort(lookup.begin(), lookup.end());
}

// Every pixel's box, through the lookup.
void indexThroughLookup(const Raster& image,
                        const std::vector<std::pair<uint32_t, uint8_t>>& lookup,
                        std::vector<uint8_t>& indices)
{
    auto indexOf = [&lookup](uint32_t key) {
        // A pair with box 0 sorts before any other pair of the same key, so the search lands on
        // that key's entry.
        const auto it =
            std::lower_bound(lookup.begin(), lookup.end(), std::pair<uint32_t, uint8_t>{key, 0});
        // There is no test for a miss, so this may be asked only for colours that occur in the
        // picture.
        return it->second;
    };
    const size_t n = pixelCount(image);
    indices.resize(n);
    if (image.indexed) {
        std::array<uint8_t, 256> table{};
        const auto used = usedIndices(image);
        for (size_t i = 0; i < image.palette.size(); ++i) {
            // The histogram left unused entries out, so looking one up would find another colour's
            // box or the end.
            if (used[i]) {
                table[i] = indexOf(colourKey(image.palette[i]));
            }
        }
        for (size_t i = 0; i < n; ++i) {
            indices[i] = table[image.pixels[i]];
        }
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        indices[i] = indexOf(colourKey(rgbAt(image, i)));
    }
}

}  // namespace

static void medianCut(const Raster& image, size_t maxColours, std::vector<Rgb>& palette,
                      std::vector<uint8_t>& indices)
{
    std::vector<CutEntry> entries = colourHistogram(image);
    // The cut reorders the entries and the boxes are ranges in that new order, so entries must not
    // be sorted again before boxColours has read them.
    const std::vector<CutBox> boxes = cutBoxes(entries, maxColours);
    std::vector<std::pair<uint32_t, uint8_t>> lookup;
    boxColours(entries, boxes, palette, lookup);
    indexThroughLookup(image, lookup, indices);
}

static bool mapImage(const Raster& raster, const MapRequest& request, MappedImage& out,
                     std::string& error)
{
    std::vector<uint32_t> keys;
    const bool countKnown = distinctColours(raster, MAX_COLOURS, keys);
    out.sourceColours = countKnown ? keys.size() : MAX_COLOURS + 1;
    out.reduced = false;

    // An exact fit wins even when reduction is allowed. With no depth asked for, black and white
    // gives 1, three other colours give 4 and twenty give 8.
    for (int depth : DEPTHS) {
        if (request.depth != 0 && depth != request.depth) {
            continue;
        }
        if (!fits(keys, countKnown, depth)) {
            continue;
        }
        out.depth = depth;
        if (depth == 1) {
            mapBlackWhite(raster, out, false);
        } else {
            mapExact(raster, keys, depth, out);
        }
        return true;
    }

    if (!request.reduce) {
        if (request.depth == 0) {
            // Reached only with more than 256 colours, as depth 8 would have taken anything less.
            error = "has " + countText(keys, countKnown) + "; a WPG file holds at most " +
                    std::to_string(MAX_COLOURS);
        } else if (request.depth == 1) {
            error = "has colours other than black and white, which depth 1 cannot hold";
        } else {
            // Twenty colours at depth 4 read "has 20 colours, more than the 16 that depth 4
            // holds".
            error = "has " + countText(keys, countKnown) + ", more than the " +
                    std::to_string(1 << request.depth) + " that depth " +
                    std::to_string(request.depth) + " holds";
        }
        return false;
    }

    // With a free choice of depth, the reduction takes the one that keeps the most colours.
    out.depth = request.depth == 0 ? 8 : request.depth;
    out.reduced = true;
    if (out.depth == 1) {
        mapBlackWhite(raster, out, true);
    } else {
        medianCut(raster, size_t{1} << out.depth, out.palette, out.indices);
    }
    return true;
}

namespace
{

// Alpha over a white background, rounded.
uint8_t overWhite(uint8_t value, uint8_t alpha)
{
    // The 127 rounds to the nearest value. Alpha 255 returns the value unchanged, alpha 0 gives
    // 255, and black at alpha 128 gives 32512 / 255 = 127.
    return static_cast<uint8_t>((value * alpha + 255 * (255 - alpha) + 127) / 255);
}

// The picture as the mapping reads it; false with a sentence when it is not
// a picture the mapping can take.
bool readPicture(const WpgHostPicture& p, Raster& raster, bool& flattened, std::string& error)
{
    flattened = false;
    raster.width = p.width;
    raster.height = p.height;
    size_t channels;
    switch (p.format) {
    case WPG_HOST_PIXELS_RGB: channels = 3; break;
    case WPG_HOST_PIXELS_RGBA: channels = 4; break;
    case WPG_HOST_PIXELS_GRAY:
    case WPG_HOST_PIXELS_PALETTE: channels = 1; break;
    default: error = "unknown pixel format " + std::to_string(p.format); return false;
    }
    // Divides instead of multiplying, so the test itself cannot overflow; once it passes, width x
    // height x channels fits size_t. A height of 0 is replaced by 1 as divisor.
    if (p.width > SIZE_MAX / channels / (p.height == 0 ? 1 : p.height)) {
        error = "the picture is too large for this system";
        return false;
    }
    const size_t rowBytes = p.width * channels;
    // A stride of 0 means rows without padding.
    const size_t stride = p.stride != 0 ? p.stride : rowBytes;
    const size_t n = static_cast<size_t>(p.width) * p.height;
    // A picture without pixels may come with a null pointer.
    if (n != 0 && (p.pixels == nullptr || stride < rowBytes)) {
        error = "the picture has no pixels or a stride shorter than its rows";
        return false;
    }
    if (p.format == WPG_HOST_PIXELS_PALETTE) {
        if (p.paletteCount < 1 || p.paletteCount > 256 || p.palette == nullptr) {
            error = "a palette picture needs 1 to 256 palette entries";
            return false;
        }
        raster.indexed = true;
        for (int32_t i = 0; i < p.paletteCount; ++i) {
            const uint8_t* c = p.palette + 3 * i;
            const uint8_t a = p.paletteAlpha != nullptr ? p.paletteAlpha[i] : 255;
            // Any entry that is not opaque sets the flag, whether or not a pixel uses it.
            flattened = flattened || a != 255;
            raster.palette.push_back(
                Rgb{overWhite(c[0], a), overWhite(c[1], a), overWhite(c[2], a)});
        }
    } else if (p.format == WPG_HOST_PIXELS_GRAY) {
        raster.indexed = true;
        // Grey becomes a palette picture whose entry v is the grey v, so the pixel bytes serve as
        // indexes without conversion.
        for (int v = 0; v < 256; ++v) {
            const auto g = static_cast<uint8_t>(v);
            raster.palette.push_back(Rgb{g, g, g});
        }
    }
    const size_t outChannels = channels == 4 ? 3 : channels;
    // Tightly packed rows without alpha are used in place; only padding or alpha costs a copy.
    if (channels == outChannels && stride == rowBytes) {
        raster.pixels = p.pixels;
    } else {
        raster.owned.resize(n * outChannels);
        for (uint32_t y = 0; y < p.height; ++y) {
            const uint8_t* in = p.pixels + y * stride;
            uint8_t* out = raster.owned.data() + static_cast<size_t>(y) * p.width * outChannels;
            // Without alpha only the padding has to go, so whole rows are copied.
            if (channels != 4) {
                std::memcpy(out, in, rowBytes);
                continue;
            }
            for (uint32_t x = 0; x < p.width; ++x, in += 4, out += 3) {
                flattened = flattened || in[3] != 255;
                out[0] = overWhite(in[0], in[3]);
                out[1] = overWhite(in[1], in[3]);
                out[2] = overWhite(in[2], in[3]);
            }
        }
        raster.pixels = raster.owned.data();
    }
    // Done on the packed pixels, so padding bytes are not judged. Grey always passes with its 256
    // entries.
    if (raster.indexed) {
        const auto count = raster.palette.size();
        for (size_t i = 0; i < n; ++i) {
            if (raster.pixels[i] >= count) {
                error = "a pixel uses palette index " + std::to_string(raster.pixels[i]) +
                        " of a palette with " + std::to_string(count) + " entries";
                return false;
            }
        }
    }
    return true;
}

}  // namespace

}  // namespace reference

int32_t referenceMapColours(const WpgHostPicture* picture, const WpgHostMapRequest* request,
                            WpgHostMapped* mapped, WpgHostError* error)
{
    using namespace reference;
    using wpghost::fail;
    using wpghost::succeed;
    constexpr int32_t op = WPG_HOST_OP_NONE;
    if (picture == nullptr || mapped == nullptr) {
        return fail(error, WPG_HOST_ERR_ARGUMENT, op, "no picture or no place for the result");
    }
    // Cleared before anything can fail further down, so a caller sees a null index pointer after
    // those errors.
    std::memset(mapped, 0, sizeof *mapped);
    MapRequest how;
    // A null request means the smallest exact depth and no reduction.
    if (request != nullptr) {
        how.depth = request->depth;
        how.reduce = request->reduce != 0;
    }
    if (how.depth != 0 && how.depth != 1 && how.depth != 4 && how.depth != 8) {
        return fail(error, WPG_HOST_ERR_ARGUMENT, op,
                    "depth " + std::to_string(how.depth) + " is not 1, 4 or 8");
    }
    try {
        Raster raster;
        bool flattened = false;
        std::string why;
        if (!readPicture(*picture, raster, flattened, why)) {
            return fail(error, WPG_HOST_ERR_ARGUMENT, op, why);
        }
        MappedImage out;
        if (!mapImage(raster, how, out, why)) {
            // These two are filled in even on refusal, so the caller can tell how many colours
            // there were; 257 means more than 256.
            mapped->sourceColours = static_cast<int32_t>(out.sourceColours);
            mapped->flattened = flattened ? 1 : 0;
            return fail(error, WPG_HOST_ERR_COLOURS, op, why);
        }
        const size_t n = out.indices.size();
        // One byte for an empty picture, since malloc(0) may return null and would look like a
        // lack of memory.
        uint8_t* indexes = static_cast<uint8_t*>(std::malloc(n == 0 ? 1 : n));
        if (indexes == nullptr) {
            return fail(error, WPG_HOST_ERR_NOMEM, op, "not enough memory to map the colours");
        }
        // The data pointer of an empty vector may be null, which memcpy does not allow even for
        // zero bytes.
        if (n != 0) {
            std::memcpy(indexes, out.indices.data(), n);
        }
        mapped->indexes = indexes;
        mapped->depth = out.depth;
        mapped->colorsUsed = static_cast<int32_t>(out.palette.size());
        // Palette entries past colorsUsed keep the zeros from the memset above.
        for (size_t i = 0; i < out.palette.size(); ++i) {
            mapped->palette[3 * i] = out.palette[i].r;
            mapped->palette[3 * i + 1] = out.palette[i].g;
            mapped->palette[3 * i + 2] = out.palette[i].b;
        }
        mapped->width = picture->width;
        mapped->height = picture->height;
        mapped->reduced = out.reduced ? 1 : 0;
        mapped->sourceColours = static_cast<int32_t>(out.sourceColours);
        mapped->flattened = flattened ? 1 : 0;
        return succeed(error);
    } catch (const std::bad_alloc&) {
        return fail(error, WPG_HOST_ERR_NOMEM, op, "not enough memory to map the colours");
    }
}
