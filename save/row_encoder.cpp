#include "save/row_encoder.h"

#include <bit>
#include <string.h>

#include "host/morvik.h"
#include "wpg/wpg_format.h"

namespace
{

// Extra equal bytes a run may cover after its first one.
constexpr int64_t RUN_EXTENSION_MAX = RLE_MAX_RUN - 1;

// Rows are scanned a word of eight bytes at a time, lane i being byte i.
constexpr int64_t WORD_BYTES = 8;
constexpr int64_t LANE_BITS = 8;
constexpr uint64_t LOW_BITS = 0x0101010101010101ull;
constexpr uint64_t LOW_SEVEN_BITS = 0x7F7F7F7F7F7F7F7Full;
static_assert(std::endian::native == std::endian::little, "lane i of a loaded word is byte i");
// Pixel bytes are moved in chunks of two words.
constexpr int64_t CHUNK_BYTES = 2 * WORD_BYTES;
// Moves bit 8i of a word to bit 56 + i: no two products meet or carry.
constexpr uint64_t GATHER_LANES = 0x0102040810204080ull;
constexpr int64_t GATHERED_SHIFT = 56;
constexpr int64_t HALF_BITS = 32;
// Positions one mask covers.
constexpr int64_t BLOCK_POSITIONS = 64;

uint64_t load64(const uint8_t* from)
{
    uint64_t word;
    memcpy(&word, from, sizeof word);
    return word;
}

// Trailing zero bits of a word, 64 for zero.  Counted in 32-bit halves where
// pointers are 32 bits, since a 64-bit count there calls into the compiler's
// runtime library, which the filter does not import.
int64_t trailingZeros(uint64_t word)
{
    if constexpr (sizeof(void*) >= sizeof(uint64_t)) {
        return std::countr_zero(word);
    } else {
        const auto low = static_cast<uint32_t>(word);
        return low != 0 ? std::countr_zero(low)
                        : HALF_BITS + std::countr_zero(static_cast<uint32_t>(word >> HALF_BITS));
    }
}

// The top bit of lane i is set when p[i] equals p[i + 1]; reads p[0] to p[8].
uint64_t equalNeighbours(const uint8_t* p)
{
    const uint64_t differ = load64(p) ^ load64(p + 1);
    // A lane's top bit ends up set exactly when its byte is zero; no carry
    // crosses lanes.
    return ~(((differ & LOW_SEVEN_BITS) + LOW_SEVEN_BITS) | differ | LOW_SEVEN_BITS);
}

// How many bytes after row[x] equal it, at most `most`, which the caller keeps
// within the row; the first `known` of them are already known to.
int64_t runExtension(const uint8_t* row, int64_t x, int64_t most, int64_t known)
{
    const uint64_t pattern = row[x] * LOW_BITS;
    int64_t h = known < most ? known : most;
    while (h + WORD_BYTES <= most) {
        const int64_t lane = trailingZeros(load64(row + x + 1 + h) ^ pattern) / LANE_BITS;
        h += lane;
        if (lane < WORD_BYTES) {
            return h;
        }
    }
    if (most >= WORD_BYTES) {
        // The last word, overlapping bytes already found equal.
        const int64_t start = most - WORD_BYTES;
        const int64_t lane = trailingZeros(load64(row + x + 1 + start) ^ pattern) / LANE_BITS;
        return lane < WORD_BYTES ? start + lane : most;
    }
    while (h < most && row[x + 1 + h] == row[x]) {
        h += 1;
    }
    return h;
}

// Both bounds of the run measurement at x: the row's last byte and RLE_MAX_RUN.
int64_t runExtensionAt(const uint8_t* row, int64_t x, int64_t end, int64_t known)
{
    const int64_t most = end - 1 - x < RUN_EXTENSION_MAX ? end - 1 - x : RUN_EXTENSION_MAX;
    return runExtension(row, x, most, known);
}

// `flip` is all ones when pixel bytes are complemented, else zero.
void copyChunk(uint8_t* to, const uint8_t* from, uint64_t flip)
{
    const uint64_t low = load64(from) ^ flip;
    const uint64_t high = load64(from + WORD_BYTES) ^ flip;
    memcpy(to, &low, WORD_BYTES);
    memcpy(to + WORD_BYTES, &high, WORD_BYTES);
}

// Exactly `count` bytes, read and written.
void copyPixels(uint8_t* to, const uint8_t* from, int64_t count, uint64_t flip)
{
    if (count < CHUNK_BYTES) {
        for (int64_t i = 0; i < count; ++i) {
            to[i] = static_cast<uint8_t>(from[i] ^ flip);
        }
        return;
    }
    for (int64_t i = 0; i + CHUNK_BYTES < count; i += CHUNK_BYTES) {
        copyChunk(to + i, from + i, flip);
    }
    copyChunk(to + count - CHUNK_BYTES, from + count - CHUNK_BYTES, flip);
}

bool writeFullBlock(OutputBuffer* out)
{
    if (kernWrite(out->handle, out->block, SAVE_BUFFER_SIZE) != SAVE_BUFFER_SIZE) {
        return false;
    }
    out->flushed += SAVE_BUFFER_SIZE;
    out->fill = 0;
    return true;
}

// True when n bytes can be stored without filling the block, so that no write
// falls among them and they can skip putByte's checks.
bool fitsBeforeFull(int64_t fill, int64_t n)
{
    return fill + n < SAVE_BUFFER_SIZE;
}

// Appends `count` row bytes in spans that end where the block does, so that
// the block is written exactly where appending them one by one would write it.
bool putPixels(OutputBuffer* out, const uint8_t* from, int64_t count, uint64_t flip)
{
    while (count > 0) {
        // A block whose write failed stays full: nothing more goes into it.
        if (out->fill >= SAVE_BUFFER_SIZE) {
            return false;
        }
        const int64_t room = SAVE_BUFFER_SIZE - out->fill;
        const int64_t take = count < room ? count : room;
        copyPixels(out->block + out->fill, from, take, flip);
        out->fill += static_cast<int32_t>(take);
        from += take;
        count -= take;
        if (out->fill == SAVE_BUFFER_SIZE && !writeFullBlock(out)) {
            return false;
        }
    }
    return true;
}

// A stretch of literal bytes, cut into packets of at most RLE_MAX_LITERAL.
bool emitLiterals(OutputBuffer* out, const uint8_t* from, int64_t count, uint64_t flip)
{
    while (count > 0) {
        const int64_t take = count < RLE_MAX_LITERAL ? count : RLE_MAX_LITERAL;
        if (fitsBeforeFull(out->fill, take + 1)) {
            uint8_t* const to = out->block + out->fill;
            to[0] = static_cast<uint8_t>(take);
            copyPixels(to + 1, from, take, flip);
            out->fill += static_cast<int32_t>(take + 1);
        } else if (!putByte(out, static_cast<uint8_t>(take)) || !putPixels(out, from, take, flip)) {
            return false;
        }
        from += take;
        count -= take;
    }
    return true;
}

bool emitRun(OutputBuffer* out, int64_t length, uint8_t value)
{
    const uint8_t code = static_cast<uint8_t>(length | RLE_RUN_FLAG);
    if (fitsBeforeFull(out->fill, 2)) {
        out->block[out->fill] = code;
        out->block[out->fill + 1] = value;
        out->fill += 2;
        return true;
    }
    return putByte(out, code) && putByte(out, value);
}

// The literal stretch row[from, pair) and then the run of h + 1 bytes at pair.
// The common case, a short stretch well inside the row and the block, goes
// out without a branch on the stretch's length: one chunk of row bytes (past
// the stretch when it is shorter; the bytes beyond the fill count are not
// yet part of the file) and the literal code, which an empty stretch leaves
// for the run's code to overwrite.
bool emitPackets(OutputBuffer* out, int32_t* fill, const uint8_t* row, int64_t end, int64_t from,
                 int64_t pair, int64_t h, uint64_t flip)
{
    const int64_t count = pair - from;
    const uint8_t code = static_cast<uint8_t>((h + 1) | RLE_RUN_FLAG);
    const uint8_t value = static_cast<uint8_t>(row[pair] ^ flip);
    if (count <= CHUNK_BYTES && from + CHUNK_BYTES <= end &&
        fitsBeforeFull(*fill, 2 * CHUNK_BYTES)) {
        uint8_t* const to = out->block + *fill;
        to[0] = static_cast<uint8_t>(count);
        copyChunk(to + 1, row + from, flip);
        const int64_t literalBytes = count + (count != 0 ? 1 : 0);
        to[literalBytes] = code;
        to[literalBytes + 1] = value;
        *fill += static_cast<int32_t>(literalBytes + 2);
        return true;
    }
    out->fill = *fill;
    const bool ok = emitLiterals(out, row + from, count, flip) && emitRun(out, h + 1, value);
    *fill = out->fill;
    return ok;
}

// Bit j set when row[base + j] equals row[base + j + 1], for the
// BLOCK_POSITIONS positions from base that have a right-hand neighbour in the
// row; clear for all others.
uint64_t equalMask(const uint8_t* row, int64_t base, int64_t end)
{
    uint64_t mask = 0;
    const bool whole = base + BLOCK_POSITIONS < end;
    for (int64_t lane = 0; lane < BLOCK_POSITIONS; lane += WORD_BYTES) {
        const int64_t at = base + lane;
        if (!whole && at + WORD_BYTES >= end) {
            for (int64_t i = at; i + 1 < end; ++i) {
                mask |= static_cast<uint64_t>(row[i] == row[i + 1]) << (i - base);
            }
            break;
        }
        // The top bits of the word's eight lanes, gathered into its top byte.
        const uint64_t marks = equalNeighbours(row + at) >> (LANE_BITS - 1);
        mask |= ((marks * GATHER_LANES) >> GATHERED_SHIFT) << lane;
    }
    return mask;
}

}  // namespace

void initOutputBuffer(OutputBuffer* out, uint8_t* block, int32_t handle)
{
    out->block = block;
    out->handle = handle;
    out->fill = 0;
    out->flushed = 0;
}

bool putByte(OutputBuffer* out, uint8_t value)
{
    // A block whose write failed stays full: nothing more goes into it.
    if (out->fill >= SAVE_BUFFER_SIZE) {
        return false;
    }
    out->block[out->fill] = value;
    out->fill += 1;
    return out->fill < SAVE_BUFFER_SIZE || writeFullBlock(out);
}

// The byte-by-byte rule (a run wherever a byte equals the next, of at most
// RLE_MAX_RUN bytes; every other byte a literal, at most RLE_MAX_LITERAL to a
// packet) taken 64 positions at a time.  In a mask of the positions whose
// byte equals the next one, each stretch of set bits is one run: it starts at
// the stretch's first bit and takes the byte after its last.  The bits of
// the stretches' first and last positions come straight from the mask, so
// the runs are found without the search for one waiting on the one before.
// A stretch reaching the mask's last bit may go on beyond it and is measured
// in the row; the next mask starts after it.  Everything between runs is
// literal.  Within a mask no stretch can reach the run limit.
bool encodeRow(OutputBuffer* out, const uint8_t* row, int32_t length, bool invert)
{
    const int64_t end = length;
    const uint64_t flip = invert ? ~0ull : 0;
    // Kept in a local: stores into the block through uint8_t* could alias out->fill.
    int32_t fill = out->fill;
    int64_t next = 0;  // the first byte no packet covers yet: where pending literals start
    for (int64_t base = 0; base + 1 < end;) {
        const uint64_t equal = equalMask(row, base, end);
        uint64_t firsts = equal & ~(equal << 1);
        uint64_t lasts = equal & ~(equal >> 1);
        while (firsts != 0) {
            const int64_t first = trailingZeros(firsts);
            const int64_t last = trailingZeros(lasts);
            firsts &= firsts - 1;
            lasts &= lasts - 1;
            const int64_t pair = base + first;
            const int64_t h = last == BLOCK_POSITIONS - 1
                                  ? runExtensionAt(row, pair, end, last + 1 - first)
                                  : last + 1 - first;
            if (!emitPackets(out, &fill, row, end, next, pair, h, flip)) {
                return false;
            }
            next = pair + h + 1;
        }
        if (next <= base + BLOCK_POSITIONS) {
            base += BLOCK_POSITIONS;
            continue;
        }
        // A run went on past the mask. What follows it is most often more
        // of the same stretch: such runs are measured at once, without masks.
        base = next;
        while (base + WORD_BYTES < end && load64(row + base) == load64(row + base + 1)) {
            const int64_t h = runExtensionAt(row, base, end, WORD_BYTES);
            if (!emitPackets(out, &fill, row, end, next, base, h, flip)) {
                return false;
            }
            next = base + h + 1;
            base = next;
        }
    }
    out->fill = fill;
    return emitLiterals(out, row + next, end - next, flip);
}

bool flushRest(OutputBuffer* out)
{
    const int32_t count = out->fill;
    if (kernWrite(out->handle, out->block, count) != count) {
        return false;
    }
    out->flushed += count;
    out->fill = 0;
    return true;
}
