// Colour mapping: a picture onto a WPG palette at 1, 4 or 8 bits per pixel,
// exactly when its colours fit, by median cut when asked to reduce them.
// Every host maps through here, so all of them refuse and reduce alike. The
// mapper takes the picture a row at a time; wpgHostMapColours feeds it a
// whole picture.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "hostkit/colour_map.h"
#include "hostkit/internal.h"

namespace wpghost
{

namespace
{

// Kept in ascending order, because decide() takes the first depth that fits and so arrives at the
// smallest one.
constexpr int DEPTHS[] = {1, 4, 8};
constexpr size_t MAX_COLOURS = 256;
// One value for each 24-bit colour key, which makes the dense table of a second pass 16 MiB at one
// byte a colour.
constexpr uint32_t COLOUR_KEYS = uint32_t{1} << 24;
// Slots of the open-addressing table of a picture's first 256 colours.
constexpr size_t PROVISIONAL_SLOTS = 1024;
// Lies above every 24-bit colour key, so it can mark an empty slot or "no previous colour" without
// clashing with a real colour, black (key 0) included.
constexpr uint32_t NO_KEY = 0xFFFFFFFFu;
// The exact histogram starts small and doubles up to twice its limit.
constexpr size_t FIRST_SLOTS = 4096;
// The bits of each channel that a coarse bin keeps; three such groups side by side form the bin
// number, hence the 3 * BIN_BITS in BINS.
constexpr uint32_t BIN_BITS = 8 - Histogram::COARSE_SHIFT;
constexpr size_t BINS = size_t{1} << (3 * BIN_BITS);

// Puts red in the highest byte, so that Rgb{1, 2, 3} becomes 0x010203. Sorting keys as numbers
// therefore orders colours by red, then green, then blue.
uint32_t colourKey(Rgb c)
{
    return static_cast<uint32_t>(c.r) << 16 | static_cast<uint32_t>(c.g) << 8 | c.b;
}

Rgb keyColour(uint32_t key)
{
    return Rgb{static_cast<uint8_t>(key >> 16), static_cast<uint8_t>(key >> 8),
               static_cast<uint8_t>(key)};
}

// Channel 0 is red, 1 green and 2 blue: the shift is 16, 8 or 0. The cut code loops over channels
// by these numbers, and the sum, lo and hi arrays use the same order.
int channelOf(uint32_t key, int channel)
{
    return static_cast<int>((key >> (16 - 8 * channel)) & 0xFF);
}

// The mask must be a power of two minus one. The product wraps at 32 bits, and the shift drops its
// low byte, which depends on nothing but the low byte of the key.
size_t hashSlot(uint32_t key, size_t mask)
{
    return static_cast<size_t>((key * 2654435761u) >> 8) & mask;
}

// Alpha over a white background, rounded.
uint8_t overWhite(uint8_t value, uint8_t alpha)
{
    // Adding 127 before the division rounds to nearest. Alpha 255 gives the value back unchanged
    // and alpha 0 gives 255 for any value. Value 100 at alpha 128 gives (12800 + 32385 + 127) /
    // 255 = 177.
    return static_cast<uint8_t>((value * alpha + 255 * (255 - alpha) + 127) / 255);
}

// Black and white by luminance, for a reduction to depth 1.
bool lightByLuma(Rgb c)
{
    // The weights add up to 1000, so white comes to 255. Pure green gives 149 and turns white,
    // pure red gives 76 and turns black.
    const int luma = (299 * c.r + 587 * c.g + 114 * c.b) / 1000;
    return luma >= 128;
}

// When the count is not known the number passed in is ignored, so callers may hand over whatever
// they have.
std::string countText(size_t count, bool countKnown)
{
    return countKnown ? std::to_string(count) + " colours"
                      : "more than " + std::to_string(MAX_COLOURS) + " colours";
}

// A run [begin, end) of the entries: one box of the cut, with the range of
// each channel among its members.
struct CutBox {
    // The boxes of one cut never overlap and together cover all entries, since a split just
    // divides one run in two.
    size_t begin;
    size_t end;
    // Both bounds are inclusive and indexed red, green, blue. They are measured on the entries'
    // keys, which for a coarse histogram are the bins' mean colours.
    int lo[3];
    int hi[3];
};

void measureBox(const std::vector<CutEntry>& entries, CutBox& box)
{
    // Starts from an inverted range, so the first entry sets both bounds of each channel.
    for (int c = 0; c < 3; ++c) {
        box.lo[c] = 255;
        box.hi[c] = 0;
    }
    for (size_t i = box.begin; i < box.end; ++i) {
        for (int c = 0; c < 3; ++c) {
            const int v = channelOf(entries[i].key, c);
            box.lo[c] = std::min(box.lo[c], v);
            box.hi[c] = std::max(box.hi[c], v);
        }
    }
}

// The box with the widest channel and that channel; ties go to the earlier
// box and to red before green before blue. False when no box can be split.
bool widestBox(const std::vector<CutBox>& boxes, size_t& best, int& bestChannel)
{
    // The size stands for "none found". As bestRange starts at 0 and only a strictly wider range
    // replaces it, a box whose entries do not differ is never chosen, and bestChannel is left
    // alone when the result is false.
    best = boxes.size();
    int bestRange = 0;
    for (size_t b = 0; b < boxes.size(); ++b) {
        if (boxes[b].end - boxes[b].begin < 2) {
            continue;
        }
        for (int c = 0; c < 3; ++c) {
            if (boxes[b].hi[c] - boxes[b].lo[c] > bestRange) {
                best = b;
                bestRange = boxes[b].hi[c] - boxes[b].lo[c];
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
    // Reorders only the box's own run, so the bounds of the other boxes stay valid. Entries equal
    // in the channel are ordered by their whole key; as keys are distinct, the order, and with it
    // the palette, is fully determined.
    std::sort(entries.begin() + static_cast<std::ptrdiff_t>(box.begin),
              entries.begin() + static_cast<std::ptrdiff_t>(box.end),
              [channel](const CutEntry& a, const CutEntry& b) {
                  const int ca = channelOf(a.key, channel);
                  const int cb = channelOf(b.key, channel);
                  return ca != cb ? ca < cb : a.key < b.key;
              });
    uint64_t total = 0;
    for (size_t i = box.begin; i < box.end; ++i) {
        total += entries[i].count;
    }
    // The box must hold at least two entries. This default leaves the last entry alone in the
    // upper half, and the loop stops before that entry, so neither half can be empty. Counts 5, 3,
    // 2 split after the first entry, as 2 * 5 reaches the total of 10; counts 1, 1, 8 never reach
    // it early and split before the last.
    size_t split = box.end - 1;
    uint64_t running = 0;
    for (size_t i = box.begin; i + 1 < box.end; ++i) {
        running += entries[i].count;
        if (2 * running >= total) {
            split = i + 1;
            break;
        }
    }
    CutBox upper{split, box.end, {}, {}};
    // The caller's box becomes the lower half in place. The upper half exists only in the return
    // value, so the caller has to add it to its boxes or its entries would belong to none.
    box.end = split;
    measureBox(entries, box);
    measureBox(entries, upper);
    return upper;
}

// The sums are each channel times the pixel count, so boxes can add entries up and divide by the
// total for a mean weighted by pixels.
CutEntry exactEntry(uint32_t key, uint64_t count)
{
    CutEntry e{key, count, {}};
    for (int c = 0; c < 3; ++c) {
        e.sum[c] = static_cast<uint64_t>(channelOf(key, c)) * count;
    }
    return e;
}

// Entries of (colour, count) pairs sorted by colour, equal colours merged.
std::vector<CutEntry> mergedEntries(std::vector<std::pair<uint32_t, uint64_t>> counts)
{
    // Sorting brings equal colours next to each other, which the merge below relies on. A palette
    // may hold one colour at several indexes, and left unmerged these could end up in different
    // boxes.
    std::sort(counts.begin(), counts.end());
    std::vector<CutEntry> entries;
    for (const auto& [key, count] : counts) {
        if (!entries.empty() && entries.back().key == key) {
            entries.back() = exactEntry(key, entries.back().count + count);
        } else {
            entries.push_back(exactEntry(key, count));
        }
    }
    return entries;
}

// The box of a colour among entries of an exact cut (sorted by colour).
uint8_t boxOfColour(const std::vector<std::pair<uint32_t, uint8_t>>& lookup, uint32_t key)
{
    // Paired with box 0 the key sorts before any real pair of the same colour, so the search lands
    // on that colour's pair. A key that is not in the list gets the box of the next higher one, or
    // 0 past the end.
    const auto it =
        std::lower_bound(lookup.begin(), lookup.end(), std::pair<uint32_t, uint8_t>{key, 0});
    return it == lookup.end() ? 0 : it->second;
}

// Needed after a cut, because cutEntries leaves the entries in box order. Each key is paired with
// its box by position first and only then sorted.
std::vector<std::pair<uint32_t, uint8_t>> sortedLookup(const std::vector<CutEntry>& entries,
                                                       const std::vector<uint8_t>& boxOf)
{
    std::vector<std::pair<uint32_t, uint8_t>> lookup;
    lookup.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        lookup.emplace_back(entries[i].key, boxOf[i]);
    }
    std::sort(lookup.begin(), lookup.end());
    return lookup;
}

}  // namespace

// Drops the low COARSE_SHIFT bits of each channel and packs what remains, red highest. All colours
// that share those upper bits fall into one bin.
uint32_t Histogram::binOf(uint32_t key)
{
    constexpr uint32_t mask = (1u << BIN_BITS) - 1;
    return ((key >> (16 + COARSE_SHIFT)) & mask) << (2 * BIN_BITS) |
           ((key >> (8 + COARSE_SHIFT)) & mask) << BIN_BITS | ((key >> COARSE_SHIFT) & mask);
}

void Histogram::add(uint32_t key, uint64_t count)
{
    if (coarse_) {
        addCoarse(key, count);
    } else {
        addExact(key, count);
    }
}

// Open addressing with linear probing. Slots store key + 1, so 0 can mean empty while black, whose
// key is 0, can still be stored. The probe ends because the table is kept at most half full.
void Histogram::addExact(uint32_t key, uint64_t count)
{
    if (slotKeys_.empty()) {
        slotKeys_.assign(FIRST_SLOTS, 0);
        slotCounts_.assign(FIRST_SLOTS, 0);
    }
    size_t mask = slotKeys_.size() - 1;
    size_t slot = hashSlot(key, mask);
    while (slotKeys_[slot] != 0) {
        if (slotKeys_[slot] == key + 1) {
            slotCounts_[slot] += count;
            return;
        }
        slot = (slot + 1) & mask;
    }
    // Checked only after the lookup has failed, so colours already in the table go on being
    // counted exactly. EXACT_LIMIT distinct colours still fit; the next new one switches the
    // histogram to bins and is then counted there.
    if (used_ == EXACT_LIMIT) {
        becomeCoarse();
        addCoarse(key, count);
        return;
    }
    // With 4096 slots the 2048th colour still fits, while the 2049th gives 4098 > 4096 and doubles
    // the table to 8192.
    if (2 * (used_ + 1) > slotKeys_.size()) {
        // Doubles the table, keeping it at most half full.
        std::vector<uint32_t> keys(2 * slotKeys_.size(), 0);
        std::vector<uint64_t> counts(2 * slotKeys_.size(), 0);
        const size_t newMask = keys.size() - 1;
        for (size_t i = 0; i < slotKeys_.size(); ++i) {
            if (slotKeys_[i] != 0) {
                // Stored keys are one too high, so the 1 comes off before hashing; otherwise later
                // lookups would start probing at another slot.
                size_t s = hashSlot(slotKeys_[i] - 1, newMask);
                while (keys[s] != 0) {
                    s = (s + 1) & newMask;
                }
                keys[s] = slotKeys_[i];
                counts[s] = slotCounts_[i];
            }
        }
        slotKeys_.swap(keys);
        slotCounts_.swap(counts);
        mask = newMask;
        // The slot found above belongs to the old table size. The key is known to be absent, so
        // looking for an empty slot is enough.
        slot = hashSlot(key, mask);
        while (slotKeys_[slot] != 0) {
            slot = (slot + 1) & mask;
        }
    }
    slotKeys_[slot] = key + 1;
    slotCounts_[slot] = count;
    ++used_;
}

// Sums the full channel values and not the truncated ones, so the mean of a bin is that of its
// real pixels.
void Histogram::addCoarse(uint32_t key, uint64_t count)
{
    CutEntry& bin = bins_[binOf(key)];
    bin.count += count;
    for (int c = 0; c < 3; ++c) {
        bin.sum[c] += static_cast<uint64_t>(channelOf(key, c)) * count;
    }
}

// One-way switch from exact counts to bins. The bins are allocated before anything else changes,
// so running out of memory here leaves the exact table as it was. The counts gathered so far are
// then replayed into the bins, so no pixel is lost.
void Histogram::becomeCoarse()
{
    bins_.assign(BINS, CutEntry{0, 0, {0, 0, 0}});
    coarse_ = true;
    for (size_t i = 0; i < slotKeys_.size(); ++i) {
        if (slotKeys_[i] != 0) {
            addCoarse(slotKeys_[i] - 1, slotCounts_[i]);
        }
    }
    // Swapping with an empty temporary gives the memory back, which clear() alone would not do.
    std::vector<uint32_t>().swap(slotKeys_);
    std::vector<uint64_t>().swap(slotCounts_);
    used_ = 0;
}

// Returns one entry for each colour or non-empty bin, sorted by key. Without the sort the order
// would depend on where colours landed in the hash table, and so on the order of the pixels.
std::vector<CutEntry> Histogram::entries() const
{
    std::vector<CutEntry> out;
    if (!coarse_) {
        out.reserve(used_);
        for (size_t i = 0; i < slotKeys_.size(); ++i) {
            if (slotKeys_[i] != 0) {
                out.push_back(exactEntry(slotKeys_[i] - 1, slotCounts_[i]));
            }
        }
    } else {
        for (const CutEntry& bin : bins_) {
            if (bin.count == 0) {
                continue;
            }
            // The bin's mean lies inside the bin, so keys stay distinct.
            uint32_t key = 0;
            for (int c = 0; c < 3; ++c) {
                // Rounds the mean to nearest: a sum of 7 over 2 pixels gives (7 + 1) / 2 = 4.
                key = key << 8 | static_cast<uint32_t>((bin.sum[c] + bin.count / 2) / bin.count);
            }
            // Only the key is the rounded mean. The copy keeps the bin's count and sums, so a
            // box's average is taken from the real pixel values and not from rounded ones.
            CutEntry e = bin;
            e.key = key;
            out.push_back(e);
        }
    }
    std::sort(out.begin(), out.end(),
              [](const CutEntry& a, const CutEntry& b) { return a.key < b.key; });
    return out;
}

// Starts with one box around everything and splits the widest until there are maxColours boxes or
// none can be split. The entries are reordered on the way, and boxOf[i] refers to entries[i] in
// the new order. Box numbers are stored in a byte, so maxColours must not exceed 256. No entries
// give an empty palette.
void cutEntries(std::vector<CutEntry>& entries, size_t maxColours, std::vector<Rgb>& palette,
                std::vector<uint8_t>& boxOf)
{
    std::vector<CutBox> boxes;
    if (!entries.empty()) {
        boxes.push_back(CutBox{0, entries.size(), {}, {}});
        measureBox(entries, boxes.back());
    }
    size_t best = 0;
    int channel = 0;
    while (boxes.size() < maxColours && widestBox(boxes, best, channel)) {
        // The upper half is held by value until the split is over, because push_back may move the
        // boxes and splitAtMedian works on a reference into them.
        const CutBox upper = splitAtMedian(entries, boxes[best], channel);
        boxes.push_back(upper);
    }
    palette.clear();
    boxOf.assign(entries.size(), 0);
    for (size_t b = 0; b < boxes.size(); ++b) {
        uint64_t sum[3] = {0, 0, 0};
        uint64_t total = 0;
        for (size_t i = boxes[b].begin; i < boxes[b].end; ++i) {
            for (int c = 0; c < 3; ++c) {
                sum[c] += entries[i].sum[c];
            }
            total += entries[i].count;
            boxOf[i] = static_cast<uint8_t>(b);
        }
        // The rounded mean weighted by pixels. Two pixels of value 10 and one of 20 give (40 + 1)
        // / 3 = 13. The total is not zero, since a box is never empty and its entries have
        // non-zero counts.
        palette.push_back(Rgb{static_cast<uint8_t>((sum[0] + total / 2) / total),
                              static_cast<uint8_t>((sum[1] + total / 2) / total),
                              static_cast<uint8_t>((sum[2] + total / 2) / total)});
    }
}

// The one-call form for a raster in memory: it builds a histogram, cuts it, then looks each
// pixel's colour up again to write its index.
void medianCut(const Raster& image, size_t maxColours, std::vector<Rgb>& palette,
               std::vector<uint8_t>& indices)
{
    const size_t n = static_cast<size_t>(image.width) * image.height;
    Histogram histogram;
    if (image.indexed) {
        // Counting by index first means the histogram gets one add for each used palette entry
        // instead of one for each pixel. Unused entries must stay out, or they would claim a share
        // of the reduced palette.
        std::array<uint64_t, 256> perIndex{};
        for (size_t i = 0; i < n; ++i) {
            ++perIndex[image.pixels[i]];
        }
        for (size_t i = 0; i < image.palette.size(); ++i) {
            if (perIndex[i] != 0) {
                histogram.add(colourKey(image.palette[i]), perIndex[i]);
            }
        }
    } else {
        for (size_t i = 0; i < n; ++i) {
            const uint8_t* p = image.pixels + 3 * i;
            histogram.add(colourKey(Rgb{p[0], p[1], p[2]}), 1);
        }
    }
    std::vector<CutEntry> entries = histogram.entries();
    std::vector<uint8_t> boxOf;
    cutEntries(entries, maxColours, palette, boxOf);
    const bool coarse = histogram.coarse();
    std::vector<std::pair<uint32_t, uint8_t>> lookup;
    for (size_t i = 0; i < entries.size(); ++i) {
        // A coarse histogram no longer knows single colours, so both the entries and the pixels
        // are matched by bin. This works because an entry's key lies in the bin it came from.
        lookup.emplace_back(coarse ? Histogram::binOf(entries[i].key) : entries[i].key, boxOf[i]);
    }
    std::sort(lookup.begin(), lookup.end());
    auto indexOf = [&](Rgb c) {
        const uint32_t key = colourKey(c);
        return boxOfColour(lookup, coarse ? Histogram::binOf(key) : key);
    };
    indices.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = image.pixels + (image.indexed ? i : 3 * i);
        indices[i] = indexOf(image.indexed ? image.palette[p[0]] : Rgb{p[0], p[1], p[2]});
    }
}

}  // namespace wpghost

// The state of one row-wise mapping (see wpgHostOpenMapper).
struct WpgHostMapper {
    int32_t format = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    // 1, 4 or 8, or 0 to let decide() choose.
    int32_t depth = 0;
    bool reduce = false;
    // Set for PALETTE and GRAY, where a row is one byte per pixel and the provisional index is
    // that byte itself.
    bool indexed = false;
    // Set once an alpha other than 255 is met. For a palette picture that includes the alpha of
    // entries no pixel uses.
    bool flattened = false;
    uint32_t rowsFed = 0;
    // PALETTE: its entries flattened onto white; GRAY: the 256 levels.
    int32_t paletteCount = 0;
    std::array<wpghost::Rgb, 256> palette{};
    // Pixels of each provisional index; for indexed pictures mapped
    // without reduction only whether it is used, in used.
    std::array<uint64_t, 256> counts{};
    std::array<uint8_t, 256> used{};
    // Brought up to date only by foldPairs(), so it may lag behind the rows fed. That costs some
    // extra marking but never loses an index.
    uint32_t usedCount = 0;
    // One mark for each of the 65536 possible pairs of neighbouring pixels. Stays empty until a
    // row is marked this way.
    std::vector<uint8_t> usedPairs;
    // A fold scans all 65536 pairs, so it is done once every 256 rows and not after each one. Its
    // use between rows is to notice that all indexes are taken, after which marking stops.
    static constexpr uint32_t ROWS_PER_FOLD = 256;
    uint32_t rowsSinceFold = 0;

    // Moves the marks of index pairs into used and counts the used indexes.
    void foldPairs()
    {
        rowsSinceFold = 0;
        for (size_t pair = 0; pair < usedPairs.size(); ++pair) {
            if (usedPairs[pair] != 0) {
                // The low byte is one pixel and the high byte its neighbour, so pair 0x0503 marks
                // indexes 3 and 5.
                used[pair & 0xFF] = 1;
                used[pair >> 8] = 1;
                usedPairs[pair] = 0;
            }
        }
        usedCount = static_cast<uint32_t>(std::count(used.begin(), used.end(), uint8_t{1}));
    }
    // RGB and RGBA: the first 256 colours in the order they were seen.
    std::array<uint32_t, wpghost::PROVISIONAL_SLOTS> slotKeys{};
    std::array<uint8_t, wpghost::PROVISIONAL_SLOTS> slotIndex{};
    // The reverse of slotIndex: from a provisional index back to its colour.
    std::array<uint32_t, 256> provisionalKeys{};
    size_t provisionalCount = 0;
    // Set by the first colour beyond 256 and never cleared. From then on provisional indexes mean
    // nothing and pixels are counted in the histogram, if at all.
    bool overflow = false;
    wpghost::Histogram histogram;

    bool decided = false;
    // The outcome of decide(), kept with its message so that asking again gives the same answer
    // without deciding twice.
    int32_t status = 0;
    std::string why;
    WpgHostMapped result{};
    // True when each provisional index has one final index, held in table. When false after a
    // successful decision, rows have to be mapped from their colours, by luminance if lumaPass is
    // set and through dense otherwise.
    bool hasTable = false;
    std::array<uint8_t, 256> table{};
    bool lumaPass = false;
    std::vector<uint8_t> dense;  // a second pass of depth 4 or 8: colour to box

    // The slot that holds the colour, or the empty one where it would go.
    size_t slotOf(uint32_t key) const
    {
        // At most 256 of the 1024 slots are ever taken, so the probe always meets an empty one.
        constexpr size_t mask = wpghost::PROVISIONAL_SLOTS - 1;
        size_t slot = wpghost::hashSlot(key, mask);
        while (slotKeys[slot] != wpghost::NO_KEY && slotKeys[slot] != key) {
            slot = (slot + 1) & mask;
        }
        return slot;
    }

    // The provisional index of a colour, taken when new; -1 when the
    // picture has more colours than provisional indexes.
    int provisionalOf(uint32_t key)
    {
        const size_t slot = slotOf(key);
        if (slotKeys[slot] == key) {
            return slotIndex[slot];
        }
        // Known colours were returned above, so only a 257th distinct colour gets here. For a
        // reduction the pixels counted so far move into the histogram, which the caller then feeds
        // directly. That transfer is complete because feedColours counts each pixel at once and
        // holds none back.
        if (provisionalCount == wpghost::MAX_COLOURS) {
            overflow = true;
            if (reduce) {
                for (size_t i = 0; i < provisionalCount; ++i) {
                    histogram.add(provisionalKeys[i], counts[i]);
                }
            }
            return -1;
        }
        slotKeys[slot] = key;
        slotIndex[slot] = static_cast<uint8_t>(provisionalCount);
        provisionalKeys[provisionalCount] = key;
        return static_cast<int>(provisionalCount++);
    }

    // The provisional index of a colour seen in pass 1, without taking one.
    int knownProvisional(uint32_t key) const
    {
        const size_t slot = slotOf(key);
        // A colour that pass 1 did not see gets index 0, as the slot found for it is empty and has
        // no index of its own.
        return slotKeys[slot] == key ? slotIndex[slot] : 0;
    }

    // The colour key of pixel x of an RGB or RGBA row, flattened.
    uint32_t keyAt(const uint8_t* row, uint32_t x)
    {
        if (format == WPG_HOST_PIXELS_RGB) {
            const uint8_t* p = row + 3 * static_cast<size_t>(x);
            return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
        }
        const uint8_t* p = row + 4 * static_cast<size_t>(x);
        if (p[3] == 255) {
            return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
        }
        // Recorded before blending, which is why this method is not const. Fully transparent
        // pixels all become white whatever colour they carry, so together they count as one
        // colour.
        flattened = true;
        return static_cast<uint32_t>(wpghost::overWhite(p[0], p[3])) << 16 |
               static_cast<uint32_t>(wpghost::overWhite(p[1], p[3])) << 8 |
               wpghost::overWhite(p[2], p[3]);
    }

    // Checks the row before it counts anything, so a refused row leaves the counts and marks as
    // they were. Then it either counts the pixels of each index, for a reduction, or only marks
    // which indexes occur.
    int32_t feedIndexed(const uint8_t* row, uint8_t* provisional, WpgHostError* error)
    {
        const auto count = static_cast<uint32_t>(paletteCount);
        if (count < 256) {
            // A plain maximum over the row is quick, and the pixel to report is searched for only
            // when that maximum is out of range. With 256 entries every byte is a valid index and
            // the check is skipped.
            uint8_t highest = 0;
            const uint32_t w = width;
            for (uint32_t x = 0; x < w; ++x) {
                highest = std::max(highest, row[x]);
            }
            for (uint32_t x = 0; x < width && highest >= count; ++x) {
                if (row[x] >= count) {
                    return wpghost::fail(error, WPG_HOST_ERR_ARGUMENT, WPG_HOST_OP_NONE,
                                         "a pixel uses palette index " + std::to_string(row[x]) +
                                             " of a palette with " + std::to_string(count) +
                                             " entries");
                }
            }
        }
        if (reduce) {
            // Counts for the median cut, in four tables so that runs of one
            // index do not wait on their own increments.
            uint32_t part[4][256] = {};
            uint32_t x = 0;
            for (; x + 4 <= width; x += 4) {
                ++part[0][row[x]];
                ++part[1][row[x + 1]];
                ++part[2][row[x + 2]];
                ++part[3][row[x + 3]];
            }
            for (; x < width; ++x) {
                ++part[0][row[x]];
            }
            for (size_t i = 0; i < 256; ++i) {
                counts[i] += uint64_t{part[0][i]} + part[1][i] + part[2][i] + part[3][i];
            }
        } else if (usedCount < count) {
            // Only which indexes are used matters, and nothing once all are.
            // Pixels are marked two at a time, in a table of index pairs.
            if (usedPairs.empty()) {
                usedPairs.assign(size_t{1} << 16, 0);
            }
            // Locals, since byte stores could alias the members.
            uint8_t* const pairs = usedPairs.data();
            const uint32_t w = width;
            uint32_t x = 0;
            for (; x + 8 <= w; x += 8) {
                uint64_t eight;
                // The copy is used because a row need not be aligned for 64-bit reads. The
                // machine's byte order does not matter, since each 16-bit piece holds two
                // neighbouring pixels and foldPairs marks both.
                std::memcpy(&eight, row + x, sizeof eight);
                pairs[eight & 0xFFFF] = 1;
                pairs[(eight >> 16) & 0xFFFF] = 1;
                pairs[(eight >> 32) & 0xFFFF] = 1;
                pairs[eight >> 48] = 1;
            }
            // The rest of the row: a width of 13 is one group of eight, two pairs and one single
            // pixel, which is marked directly in used.
            for (; x + 2 <= w; x += 2) {
                pairs[row[x] | size_t{row[x + 1]} << 8] = 1;
            }
            if (x < w) {
                used[row[x]] = 1;
            }
            if (++rowsSinceFold == ROWS_PER_FOLD) {
                foldPairs();
            }
        }
        // The caller may pass no buffer, or the row itself to work in place; memcpy must not be
        // given overlapping ranges.
        if (provisional != nullptr && provisional != row && width != 0) {
            std::memcpy(provisional, row, width);
        }
        return wpghost::succeed(error);
    }

    // Gives pixels provisional indexes until the 257th colour appears, and after that, for a
    // reduction, adds runs of equal pixels to the histogram. The change can come in the middle of
    // a row, and the pixel that causes it is the first one of the new way.
    void feedColours(const uint8_t* row, uint8_t* provisional)
    {
        uint32_t lastKey = wpghost::NO_KEY;
        int lastIndex = 0;
        uint32_t runKey = wpghost::NO_KEY;
        uint64_t runLength = 0;
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t key = keyAt(row, x);
            if (!overflow) {
                // Neighbouring pixels are often equal, and a repeat of the last colour skips the
                // hash lookup.
                if (key != lastKey) {
                    lastIndex = provisionalOf(key);
                    lastKey = key;
                }
                if (lastIndex >= 0) {
                    ++counts[static_cast<size_t>(lastIndex)];
                    if (provisional != nullptr) {
                        provisional[x] = static_cast<uint8_t>(lastIndex);
                    }
                    continue;
                }
            }
            if (provisional != nullptr) {
                // There is no valid index any more, so the buffer just gets a defined value; the
                // final indexes come from a second look at the colours.
                provisional[x] = 0;
            }
            if (!reduce) {
                continue;  // refused anyway; only the alpha is still looked at
            }
            // Equal neighbours are added in one go: A A A B makes add(A, 3) and add(B, 1). Runs
            // end with the row, so the last one is added after the loop.
            if (key != runKey) {
                if (runLength != 0) {
                    histogram.add(runKey, runLength);
                }
                runKey = key;
                runLength = 0;
            }
            ++runLength;
        }
        if (runLength != 0) {
            histogram.add(runKey, runLength);
        }
    }

    wpghost::Rgb provisionalColour(size_t p) const
    {
        return indexed ? palette[p] : wpghost::keyColour(provisionalKeys[p]);
    }

    // The number of provisional indexes that stand for a colour; table entries from here on are
    // not filled from colours.
    size_t provisionalRange() const
    {
        return indexed ? static_cast<size_t>(paletteCount) : provisionalCount;
    }

    void decide();
};

// Tries the depths exactly, smallest first. When none fits it either records a refusal or reduces
// by luminance or median cut. On success the result is filled and exactly one way to map rows is
// left behind: table, lumaPass or dense.
void WpgHostMapper::decide()
{
    using namespace wpghost;
    // The distinct colours, ascending; unknown past 256 colours.
    const bool countKnown = !overflow;
    foldPairs();
    for (size_t p = 0; p < 256; ++p) {
        // The marks of pictures mapped without reduction are added to the pixel counts, so from
        // here on a non-zero count means "used" in both cases.
        counts[p] += used[p];
    }
    std::vector<uint32_t> keys;
    const size_t range = provisionalRange();
    for (size_t p = 0; p < range; ++p) {
        // Palette entries that no pixel uses do not count as colours. For RGB and RGBA each
        // provisional index exists because a pixel had that colour.
        if (counts[p] != 0 || !indexed) {
            keys.push_back(colourKey(provisionalColour(p)));
        }
    }
    // unique() removes only neighbours, hence the sort. Two palette entries of the same colour
    // count once.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    // Past 256 colours the count is reported as 257, meaning "more than 256".
    const size_t sourceColours = countKnown ? keys.size() : MAX_COLOURS + 1;
    result.sourceColours = static_cast<int32_t>(sourceColours);
    result.flattened = flattened ? 1 : 0;
    result.width = width;
    result.height = height;

    std::vector<Rgb> out;
    // Copies out into the result's palette, so each branch has to fill out before calling it.
    auto finish = [&](int d, bool reduced) {
        result.depth = d;
        result.reduced = reduced ? 1 : 0;
        result.colorsUsed = static_cast<int32_t>(out.size());
        for (size_t i = 0; i < out.size(); ++i) {
            result.palette[3 * i] = out[i].r;
            result.palette[3 * i + 1] = out[i].g;
            result.palette[3 * i + 2] = out[i].b;
        }
        status = WPG_HOST_OK;
    };

    for (int d : DEPTHS) {
        if (depth != 0 && d != depth) {
            continue;
        }
        if (!countKnown) {
            continue;
        }
        if (d == 1) {
            // A picture without pixels has no colours, passes this test and so gets depth 1 when
            // the depth is left open.
            const bool blackWhite = std::all_of(keys.begin(), keys.end(), [](uint32_t k) {
                return k == colourKey(BLACK) || k == colourKey(WHITE);
            });
            if (!blackWhite) {
                continue;
            }
            // Depth 1 is loaded back as black and white whatever its colour
            // map says, so the table is always black then white.
            out = {BLACK, WHITE};
            for (size_t p = 0; p < range; ++p) {
                table[p] = provisionalColour(p) == WHITE ? 1 : 0;
            }
        } else if (keys.size() > (size_t{1} << d)) {
            // With 17 distinct colours depth 4, which holds 16, is passed over and depth 8 is
            // tried next.
            continue;
        } else if (indexed && static_cast<size_t>(paletteCount) <= (size_t{1} << d)) {
            // The palette fits as it is: indexes and colours stay unchanged.
            out.assign(palette.begin(), palette.begin() + paletteCount);
            for (size_t p = 0; p < 256; ++p) {
                table[p] = static_cast<uint8_t>(p);
            }
        } else if (indexed) {
            // Keep the used colours in the order of their first index.
            for (size_t p = 0; p < range; ++p) {
                if (counts[p] == 0) {
                    continue;
                }
                // When the colour is new the distance to end() is the very position it is about to
                // be pushed to, so the table entry is right in both cases. Repeated colours share
                // the first one's index.
                const auto it = std::find(out.begin(), out.end(), palette[p]);
                table[p] = static_cast<uint8_t>(it - out.begin());
                if (it == out.end()) {
                    out.push_back(palette[p]);
                }
            }
        } else {
            // Colours in ascending order.
            for (uint32_t key : keys) {
                out.push_back(keyColour(key));
            }
            for (size_t p = 0; p < range; ++p) {
                // Each provisional key is in keys, so the search returns its exact position, which
                // is also its place in the palette.
                table[p] = static_cast<uint8_t>(
                    std::lower_bound(keys.begin(), keys.end(), provisionalKeys[p]) - keys.begin());
            }
        }
        hasTable = true;
        finish(d, false);
        return;
    }

    if (!reduce) {
        // With the depth left open this is reached only past 256 colours, since anything up to 256
        // fits depth 8.
        if (depth == 0) {
            why = "has " + countText(keys.size(), countKnown) + "; a WPG file holds at most " +
                  std::to_string(MAX_COLOURS);
        } else if (depth == 1) {
            why = "has colours other than black and white, which depth 1 cannot hold";
        } else {
            why = "has " + countText(keys.size(), countKnown) + ", more than the " +
                  std::to_string(1 << depth) + " that depth " + std::to_string(depth) + " holds";
        }
        status = WPG_HOST_ERR_COLOURS;
        return;
    }

    const int d = depth == 0 ? 8 : depth;
    if (d == 1) {
        out = {BLACK, WHITE};
        // With known colours each provisional index gets its black or white here. Otherwise the
        // choice is made for each pixel while rows are mapped.
        if (countKnown) {
            for (size_t p = 0; p < range; ++p) {
                table[p] = lightByLuma(provisionalColour(p)) ? 1 : 0;
            }
            hasTable = true;
        } else {
            lumaPass = true;
        }
        finish(d, true);
        return;
    }
    std::vector<uint8_t> boxOf;
    if (countKnown) {
        std::vector<std::pair<uint32_t, uint64_t>> pairs;
        for (size_t p = 0; p < range; ++p) {
            // The counts are real pixel counts here, as a reduction never takes the marking path.
            // Unused entries are left out so that they do not pull on the palette.
            if (counts[p] != 0) {
                pairs.emplace_back(colourKey(provisionalColour(p)), counts[p]);
            }
        }
        std::vector<CutEntry> entries = mergedEntries(std::move(pairs));
        cutEntries(entries, size_t{1} << d, out, boxOf);
        const auto lookup = sortedLookup(entries, boxOf);
        for (size_t p = 0; p < range; ++p) {
            // Unused indexes are not in the lookup and get 0.
            table[p] = counts[p] != 0 ? boxOfColour(lookup, colourKey(provisionalColour(p))) : 0;
        }
        hasTable = true;
    } else {
        std::vector<CutEntry> entries = histogram.entries();
        cutEntries(entries, size_t{1} << d, out, boxOf);
        // After an overflow there are no usable provisional indexes, so a direct table from colour
        // key to box serves the second pass. Colours that are not in the picture stay at 0.
        dense.assign(COLOUR_KEYS, 0);
        const bool coarse = histogram.coarse();
        for (size_t i = 0; i < entries.size(); ++i) {
            if (!coarse) {
                dense[entries[i].key] = boxOf[i];
                continue;
            }
            // Every colour of the bin goes to the bin's box.
            const uint32_t bin = Histogram::binOf(entries[i].key);
            constexpr uint32_t mask = (1u << BIN_BITS) - 1;
            // Undoes binOf: shifting each part back gives the lowest red, green and blue of the
            // bin, the corner from which its block of colours extends by side in each channel.
            const uint32_t r0 = (bin >> (2 * BIN_BITS)) << Histogram::COARSE_SHIFT;
            const uint32_t g0 = ((bin >> BIN_BITS) & mask) << Histogram::COARSE_SHIFT;
            const uint32_t b0 = (bin & mask) << Histogram::COARSE_SHIFT;
            constexpr uint32_t side = 1u << Histogram::COARSE_SHIFT;
            for (uint32_t r = r0; r < r0 + side; ++r) {
                for (uint32_t g = g0; g < g0 + side; ++g) {
                    // Blue is the low byte of the key, so the bin's blue values are neighbours in
                    // the table and one memset covers them.
                    std::memset(&dense[r << 16 | g << 8 | b0], boxOf[i], side);
                }
            }
        }
        // The histogram is done with.
        histogram = Histogram();
    }
    finish(d, true);
}

namespace wpghost
{

namespace
{

// Bytes per pixel; 0 means an unknown format, which callers refuse.
size_t channelsOf(int32_t format)
{
    switch (format) {
    case WPG_HOST_PIXELS_RGB: return 3;
    case WPG_HOST_PIXELS_RGBA: return 4;
    case WPG_HOST_PIXELS_GRAY:
    case WPG_HOST_PIXELS_PALETTE: return 1;
    default: return 0;
    }
}

// Hands the mapper over only at the very end, so after a failure the caller's pointer is
// untouched.
int32_t openMapper(const WpgHostPicture& p, const WpgHostMapRequest* request,
                   const WpgHostLimits& limits, std::unique_ptr<WpgHostMapper>& mapper,
                   WpgHostError* error)
{
    constexpr int32_t op = WPG_HOST_OP_NONE;
    if (const int32_t status = checkPixels(limits, p.width, p.height, op, error);
        status != WPG_HOST_OK) {
        return status;
    }
    auto m = std::make_unique<WpgHostMapper>();
    if (request != nullptr) {
        m->depth = request->depth;
        m->reduce = request->reduce != 0;
    }
    if (m->depth != 0 && m->depth != 1 && m->depth != 4 && m->depth != 8) {
        return fail(error, WPG_HOST_ERR_ARGUMENT, op,
                    "depth " + std::to_string(m->depth) + " is not 1, 4 or 8");
    }
    if (channelsOf(p.format) == 0) {
        return fail(error, WPG_HOST_ERR_ARGUMENT, op,
                    "unknown pixel format " + std::to_string(p.format));
    }
    m->format = p.format;
    m->width = p.width;
    m->height = p.height;
    if (p.format == WPG_HOST_PIXELS_PALETTE) {
        if (p.paletteCount < 1 || p.paletteCount > 256 || p.palette == nullptr) {
            return fail(error, WPG_HOST_ERR_ARGUMENT, op,
                        "a palette picture needs 1 to 256 palette entries");
        }
        m->indexed = true;
        m->paletteCount = p.paletteCount;
        // The palette is copied and flattened up front, so feeding and mapping rows never goes
        // back to the caller's palette. Without alpha values every entry counts as opaque.
        for (int32_t i = 0; i < p.paletteCount; ++i) {
            const uint8_t* c = p.palette + 3 * i;
            const uint8_t a = p.paletteAlpha != nullptr ? p.paletteAlpha[i] : 255;
            m->flattened = m->flattened || a != 255;
            m->palette[static_cast<size_t>(i)] =
                Rgb{overWhite(c[0], a), overWhite(c[1], a), overWhite(c[2], a)};
        }
    } else if (p.format == WPG_HOST_PIXELS_GRAY) {
        m->indexed = true;
        // Gray is treated as a palette of its 256 levels, so it shares the whole indexed path.
        m->paletteCount = 256;
        for (int v = 0; v < 256; ++v) {
            const auto g = static_cast<uint8_t>(v);
            m->palette[static_cast<size_t>(v)] = Rgb{g, g, g};
        }
    }
    // The array starts as zeros, and key 0 is black. Unless the slots are filled with NO_KEY,
    // black would appear to be present already, and probing for any other colour would never find
    // an empty slot.
    m->slotKeys.fill(NO_KEY);
    mapper = std::move(m);
    return succeed(error);
}

int32_t feed(WpgHostMapper& m, const uint8_t* row, uint8_t* provisional, WpgHostError* error)
{
    constexpr int32_t op = WPG_HOST_OP_NONE;
    // Once the decision is made or all rows are in, further rows would alter counts the decision
    // rests on.
    if (m.decided || m.rowsFed == m.height) {
        return fail(error, WPG_HOST_ERR_ARGUMENT, op,
                    "more rows than the picture's " + std::to_string(m.height) +
                        " were given, or rows after the decision");
    }
    if (row == nullptr && m.width != 0) {
        return fail(error, WPG_HOST_ERR_ARGUMENT, op, "no row was given");
    }
    if (m.indexed) {
        const int32_t status = m.feedIndexed(row, provisional, error);
        if (status != WPG_HOST_OK) {
            return status;
        }
    } else {
        m.feedColours(row, provisional);
    }
    // Advances only after the row was accepted, so a refused row can be replaced by another one.
    ++m.rowsFed;
    return succeed(error);
}

// The first call with all rows fed makes the decision, and later calls return the kept result. A
// refusal still reports the colour count and whether alpha was flattened, with everything else
// zero.
int32_t decide(WpgHostMapper& m, WpgHostMapped& mapped, WpgHostError* error)
{
    constexpr int32_t op = WPG_HOST_OP_NONE;
    std::memset(&mapped, 0, sizeof mapped);
    if (!m.decided) {
        if (m.rowsFed != m.height) {
            return fail(error, WPG_HOST_ERR_ARGUMENT, op,
                        std::to_string(m.rowsFed) + " of the picture's " +
                            std::to_string(m.height) + " rows were given");
        }
        m.decide();
        m.decided = true;
    }
    if (m.status != WPG_HOST_OK) {
        mapped.sourceColours = m.result.sourceColours;
        mapped.flattened = m.result.flattened;
        return fail(error, m.status, op, m.why);
    }
    mapped = m.result;
    return succeed(error);
}

// Needs a successful decision. With a table the index or colour is looked up through its
// provisional index; without one the colour itself selects the result, which happens only for RGB
// and RGBA pictures past 256 colours.
void mapRow(WpgHostMapper& m, const uint8_t* row, uint8_t* out)
{
    if (m.hasTable) {
        if (m.indexed) {
            for (uint32_t x = 0; x < m.width; ++x) {
                out[x] = m.table[row[x]];
            }
            return;
        }
        uint32_t lastKey = NO_KEY;
        uint8_t last = 0;
        for (uint32_t x = 0; x < m.width; ++x) {
            const uint32_t key = m.keyAt(row, x);
            if (key != lastKey) {
                last = m.table[static_cast<size_t>(m.knownProvisional(key))];
                lastKey = key;
            }
            out[x] = last;
        }
        return;
    }
    for (uint32_t x = 0; x < m.width; ++x) {
        const uint32_t key = m.keyAt(row, x);
        out[x] = m.lumaPass ? (lightByLuma(keyColour(key)) ? 1 : 0) : m.dense[key];
    }
}

}  // namespace

}  // namespace wpghost

extern "C" {

int32_t wpgHostOpenMapper(const WpgHostPicture* format, const WpgHostMapRequest* request,
                          WpgHostMapper** mapper, const WpgHostLimits* limits, WpgHostError* error)
{
    using namespace wpghost;
    if (mapper == nullptr) {
        return fail(error, WPG_HOST_ERR_ARGUMENT, WPG_HOST_OP_NONE, "no place for the mapper");
    }
    *mapper = nullptr;
    if (format == nullptr) {
        return fail(error, WPG_HOST_ERR_ARGUMENT, WPG_HOST_OP_NONE, "no picture format");
    }
    // Running out of memory is turned into a status here, so that the exception does not pass
    // through the C interface.
    try {
        std::unique_ptr<WpgHostMapper> m;
        const int32_t status = openMapper(*format, request, limitsOf(limits), m, error);
        if (status == WPG_HOST_OK) {
            *mapper = m.release();
        }
        return status;
    } catch (const std::bad_alloc&) {
        return fail(error, WPG_HOST_ERR_NOMEM, WPG_HOST_OP_NONE,
                    "not enough memory to map the colours");
    }
}

void wpgHostCloseMapper(WpgHostMapper* mapper)
{
    delete mapper;
}

// Rows must come from top to bottom, each exactly once. The provisional buffer is optional; its
// indexes become final through wpgHostMapperTable, if that returns a table.
int32_t wpgHostMapperFeed(WpgHostMapper* mapper, const uint8_t* row, uint8_t* provisional,
                          WpgHostError* error)
{
    using namespace wpghost;
    if (mapper == nullptr) {
        return fail(error, WPG_HOST_ERR_ARGUMENT, WPG_HOST_OP_NONE, "no mapper");
    }
    try {
        return feed(*mapper, row, provisional, error);
    } catch (const std::bad_alloc&) {
        return fail(error, WPG_HOST_ERR_NOMEM, WPG_HOST_OP_NONE,
                    "not enough memory to map the colours");
    }
}

int32_t wpgHostMapperDecide(WpgHostMapper* mapper, WpgHostMapped* mapped, WpgHostError* error)
{
    using namespace wpghost;
    if (mapper == nullptr || mapped == nullptr) {
        return fail(error, WPG_HOST_ERR_ARGUMENT, WPG_HOST_OP_NONE,
                    "no mapper or no place for the result");
    }
    try {
        return decide(*mapper, *mapped, error);
    } catch (const std::bad_alloc&) {
        // Leaves the mapper undecided: mapping rows is refused until a later call makes the
        // decision.
        mapper->decided = false;
        return fail(error, WPG_HOST_ERR_NOMEM, WPG_HOST_OP_NONE,
                    "not enough memory to map the colours");
    }
}

// Null also after a successful decision when there is no table, which tells the caller to map the
// rows again with wpgHostMapperMapRow. The pointer leads into the mapper and ends with it.
const uint8_t* wpgHostMapperTable(const WpgHostMapper* mapper)
{
    return mapper != nullptr && mapper->decided && mapper->status == WPG_HOST_OK && mapper->hasTable
               ? mapper->table.data()
               : nullptr;
}

int32_t wpgHostMapperMapRow(WpgHostMapper* mapper, const uint8_t* row, uint8_t* indexes,
                            WpgHostError* error)
{
    using namespace wpghost;
    if (mapper == nullptr || !mapper->decided || mapper->status != WPG_HOST_OK) {
        return fail(error, WPG_HOST_ERR_ARGUMENT, WPG_HOST_OP_NONE,
                    "rows are mapped only after a successful decision");
    }
    if (mapper->width != 0 && (row == nullptr || indexes == nullptr)) {
        return fail(error, WPG_HOST_ERR_ARGUMENT, WPG_HOST_OP_NONE, "no row was given");
    }
    if (mapper->indexed) {
        // The whole row is checked before the first index is written, so a refused row leaves the
        // output untouched.
        for (uint32_t x = 0; x < mapper->width; ++x) {
            if (row[x] >= mapper->paletteCount) {
                return fail(error, WPG_HOST_ERR_ARGUMENT, WPG_HOST_OP_NONE,
                            "a pixel uses palette index " + std::to_string(row[x]) +
                                " of a palette with " + std::to_string(mapper->paletteCount) +
                                " entries");
            }
        }
    }
    mapRow(*mapper, row, indexes);
    return succeed(error);
}

int32_t wpgHostMapColours(const WpgHostPicture* picture, const WpgHostMapRequest* request,
                          WpgHostMapped* mapped, const WpgHostLimits* limits, WpgHostError* error)
{
    using namespace wpghost;
    constexpr int32_t op = WPG_HOST_OP_NONE;
    if (picture == nullptr || mapped == nullptr) {
        return fail(error, WPG_HOST_ERR_ARGUMENT, op, "no picture or no place for the result");
    }
    // Cleared first, so that each later failure leaves a null index pointer that wpgHostFreeMapped
    // can take.
    std::memset(mapped, 0, sizeof *mapped);
    const int32_t depth = request != nullptr ? request->depth : 0;
    if (depth != 0 && depth != 1 && depth != 4 && depth != 8) {
        return fail(error, WPG_HOST_ERR_ARGUMENT, op,
                    "depth " + std::to_string(depth) + " is not 1, 4 or 8");
    }
    const WpgHostPicture& p = *picture;
    const size_t channels = channelsOf(p.format);
    if (channels == 0) {
        return fail(error, WPG_HOST_ERR_ARGUMENT, op,
                    "unknown pixel format " + std::to_string(p.format));
    }
    // Keeps width * channels * height within size_t by dividing instead of multiplying; a height
    // of 0 counts as 1 to avoid dividing by zero. With a 32-bit size_t, 4 channels and 65536 rows
    // the widest picture is 16383 pixels.
    if (p.width > SIZE_MAX / channels / (p.height == 0 ? 1 : p.height)) {
        return fail(error, WPG_HOST_ERR_ARGUMENT, op, "the picture is too large for this system");
    }
    const size_t rowBytes = p.width * channels;
    // A stride of 0 means that rows follow each other without padding.
    const size_t stride = p.stride != 0 ? p.stride : rowBytes;
    const size_t n = static_cast<size_t>(p.width) * p.height;
    if (n != 0 && (p.pixels == nullptr || stride < rowBytes)) {
        return fail(error, WPG_HOST_ERR_ARGUMENT, op,
                    "the picture has no pixels or a stride shorter than its rows");
    }
    const WpgHostLimits bounds = limitsOf(limits);
    try {
        std::unique_ptr<WpgHostMapper> mapper;
        int32_t status = openMapper(p, request, bounds, mapper, error);
        if (status == WPG_HOST_OK) {
            // The limit on the index buffer, one byte per pixel, is checked before the buffer is
            // allocated.
            status = checkBytes(bounds, n, op, error);
        }
        if (status != WPG_HOST_OK) {
            return status;
        }
        // The provisional indexes go straight into the result, which the
        // table or a second pass then turns into the final ones.
        std::unique_ptr<uint8_t, void (*)(void*)> indexes(
            static_cast<uint8_t*>(std::malloc(n == 0 ? 1 : n)), std::free);
        // An empty picture still asks for one byte, because malloc(0) may return null and would
        // look like a lack of memory.
        if (!indexes) {
            return fail(error, WPG_HOST_ERR_NOMEM, op, "not enough memory to map the colours");
        }
        for (uint32_t y = 0; y < p.height; ++y) {
            status =
                feed(*mapper, p.pixels + y * stride, indexes.get() + size_t{y} * p.width, error);
            if (status != WPG_HOST_OK) {
                return status;
            }
        }
        status = decide(*mapper, *mapped, error);
        if (status != WPG_HOST_OK) {
            return status;
        }
        uint8_t* out = indexes.get();
        if (mapper->hasTable) {
            for (size_t i = 0; i < n; ++i) {
                // Replaces each provisional index by its final one in place, without reading the
                // picture again.
                out[i] = mapper->table[out[i]];
            }
        } else {
            for (uint32_t y = 0; y < p.height; ++y) {
                mapRow(*mapper, p.pixels + y * stride, out + size_t{y} * p.width);
            }
        }
        // From here the buffer belongs to the caller, who gives it back with wpgHostFreeMapped.
        // Until this line any early return frees it.
        mapped->indexes = indexes.release();
        return succeed(error);
    } catch (const std::bad_alloc&) {
        std::memset(mapped, 0, sizeof *mapped);
        return fail(error, WPG_HOST_ERR_NOMEM, op, "not enough memory to map the colours");
    }
}

void wpgHostFreeMapped(WpgHostMapped* mapped)
{
    // Clearing the pointer makes a second call harmless, since free() ignores null.
    if (mapped != nullptr) {
        std::free(mapped->indexes);
        mapped->indexes = nullptr;
    }
}

// A view and not a copy: indexes and palette point into the mapped result, which has to outlive
// the image. The stride equals the width because the indexes are stored one byte per pixel without
// padding, even at depths 1 and 4. Null gives an all-zero image.
WpgHostSaveImage wpgHostMappedImage(const WpgHostMapped* mapped)
{
    WpgHostSaveImage image;
    std::memset(&image, 0, sizeof image);
    if (mapped != nullptr) {
        image.width = mapped->width;
        image.height = mapped->height;
        image.bitsPerPixel = mapped->depth;
        image.indexes = mapped->indexes;
        image.stride = mapped->width;
        image.colorsUsed = mapped->colorsUsed;
        image.palette = mapped->palette;
    }
    return image;
}

}  // extern "C"
