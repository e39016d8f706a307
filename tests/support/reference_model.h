// Plain models of the file layout that tests, fuzz targets and benchmarks
// compare the filter against: the record walk written straight from the
// layout, the row encoder's packet rules, a decoder of run-length packets that
// tracks which row bytes the file defines, and a small seeded random source.
// They take one byte at a time and hold nothing of the filter's code, so a
// fast path in the filter that strays from the rules shows against them.
#ifndef WPGFLT_TESTS_SUPPORT_REFERENCE_MODEL_H
#define WPGFLT_TESTS_SUPPORT_REFERENCE_MODEL_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace wpgtest
{

using Bytes = std::vector<uint8_t>;

// splitmix64: small, fast and the same on every machine.
class Random
{
  public:
    explicit Random(uint64_t seed) : state_(seed)
    {
    }
    uint64_t next()
    {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Uniform in [0, bound); bound must not be 0.
    uint32_t below(uint32_t bound)
    {
        return static_cast<uint32_t>(next() % bound);
    }
    // Uniform in [low, high].
    int32_t between(int32_t low, int32_t high)
    {
        return low + static_cast<int32_t>(next() % static_cast<uint64_t>(high - low + 1));
    }
    // True once in `oneIn` on average.
    bool chance(uint32_t oneIn)
    {
        return below(oneIn) == 0;
    }
    // Uniform in [0, 1).
    double unit()
    {
        return static_cast<double>(next() >> 11) * 0x1.0p-53;
    }

  private:
    uint64_t state_;
};

// Bytes of one packed row at depth 1, 4 or 8; -1 otherwise.
int64_t packedRowLength(int64_t width, int32_t depth);

// What the packets of encoded rows are made of.
struct PacketCounts {
    int64_t runPackets = 0;
    int64_t runBytes = 0;  // row bytes covered by run packets
    int64_t literalPackets = 0;
    int64_t literalBytes = 0;
};

// The row encoder's packets for one row, appended to `out`: at each position
// a byte equal to its right neighbour opens a run of 2 to 126; any other byte
// joins the pending literals, at most 125 of them to a packet.  Every pixel
// byte is complemented when `invert` is set.
void encodeRowInto(Bytes& out, const uint8_t* row, size_t length, bool invert,
                   PacketCounts* counts = nullptr);
Bytes encodeRow(const uint8_t* row, size_t length, bool invert);

// The header check and the record walk up to the first bitmap, treating a
// field the file cannot supply in full as the end of the file; a colour map
// whose entries run past the end keeps those it has, and the walk goes on by
// its length.
struct PlainWalk {
    bool ok = false;
    int32_t width = 0;
    int32_t height = 0;
    int32_t depth = 0;
    int64_t pixelOffset = 0;  // first byte of the pixel data
    int32_t paletteCount = 0;
    uint8_t palette[256 * 3] = {};
    bool supplied[256] = {};    // a colour map gave all three bytes of this entry
    bool redSupplied0 = false;  // a colour map gave the red byte of entry 0
    int64_t colorMaps = 0;      // colour-map records read
};
PlainWalk plainWalk(const uint8_t* data, size_t size, bool wantPalette = false);

// How the packets of one row ended.
enum class PacketRowEnd {
    FULL,         // the packets reached the row length (or, overlong, passed it)
    OUT_OF_DATA,  // a packet needed a byte the data does not have
    PAST_BUFFER   // a packet would write past the row buffer
};

// Decodes the packets of one row of `rowLength` bytes.  `next(uint8_t*)` gives
// the next data byte or false at the end of the data; `fits(position, count)`
// says whether `count` bytes written from `position` stay in the row buffer;
// `put(position, value)` stores one byte.  `*repeat` carries a row repeat from
// row to row: while it is not 0 a row (or the rest of one) takes no bytes and
// keeps the row buffer's content.  On FULL, `*end` is where the packets ended.
template <typename Next, typename Fits, typename Put>
PacketRowEnd decodePacketRow(int64_t rowLength, int64_t* repeat, int64_t* end, Next&& next,
                             Fits&& fits, Put&& put)
{
    constexpr uint8_t ROW_REPEAT = 0x00;
    constexpr uint8_t RUN_FLAG = 0x80;
    constexpr uint8_t COUNT_MASK = 0x7F;
    constexpr uint8_t FILL_VALUE = 0xFF;  // the value of a counted run, code 0x80
    int64_t position = 0;
    while (position < rowLength) {
        if (*repeat != 0) {
            --*repeat;
            position = rowLength;
            break;
        }
        uint8_t code;
        uint8_t operand;
        if (!next(&code)) {
            return PacketRowEnd::OUT_OF_DATA;
        }
        if (code == ROW_REPEAT) {
            if (!next(&operand)) {
                return PacketRowEnd::OUT_OF_DATA;
            }
            *repeat = operand;
            position = rowLength;
            break;
        }
        if (code < RUN_FLAG) {
            if (!fits(position, int64_t{code})) {
                return PacketRowEnd::PAST_BUFFER;
            }
            for (int i = 0; i < code; ++i) {
                if (!next(&operand)) {
                    return PacketRowEnd::OUT_OF_DATA;
                }
                put(position++, operand);
            }
            continue;
        }
        if (!next(&operand)) {
            return PacketRowEnd::OUT_OF_DATA;
        }
        const int64_t count = code == RUN_FLAG ? operand : code & COUNT_MASK;
        const uint8_t value = code == RUN_FLAG ? FILL_VALUE : operand;
        if (!fits(position, count)) {
            return PacketRowEnd::PAST_BUFFER;
        }
        for (int64_t i = 0; i < count; ++i) {
            put(position++, value);
        }
    }
    *end = position;
    return PacketRowEnd::FULL;
}

// Decodes packets into rows of `rowLength` bytes, as the load does for data
// that stays inside the file and inside the row buffer.
struct DecodeModel {
    enum End {
        COMPLETE,     // every row decoded from bytes of the file
        OVERRUN,      // row `rows` (not the last) ended past the row length
        OUT_OF_DATA,  // row `rows` needed a byte past the end of the file
        PAST_BUFFER   // row `rows` had a packet that writes past the row buffer
    };
    End end = COMPLETE;
    int64_t rows = 0;  // rows whose content the file defines
    // Row r is at r * rowLength; defined[i] is 0 where the byte is the row
    // buffer's earlier content rather than the file's.
    Bytes content;
    Bytes defined;
};
DecodeModel decodeModel(const uint8_t* data, size_t size, int64_t offset, int64_t rowLength,
                        int64_t height, int64_t capacity);

}  // namespace wpgtest

#endif
