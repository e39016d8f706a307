#include "save/row_encoder.h"

#ifndef WPGFLT_PLAIN_CODEC
#include <bit>
#include <string.h>
#endif

#include "host/morvik.h"
#include "wpg/wpg_format.h"

namespace
{

// Extra equal bytes a run may cover after its first one.
constexpr int64_t RUN_EXTENSION_MAX = RLE_MAX_RUN - 1;

// Writes the first `count` bytes of the block and empties it; false, with the
// block kept, when the kernel took fewer.  What it reports taking of them is
// counted in `flushed` either way, so a short write leaves `flushed` at the
// file's end.
bool writeBlock(OutputBuffer* out, int32_t count)
{
    const int32_t taken = kernWrite(out->handle, out->block, count);
    if (taken > 0) {
        out->flushed += taken < count ? taken : count;
    }
    if (taken != count) {
        return false;
    }
    out->fill = 0;
    return true;
}

bool writeFullBlock(OutputBuffer* out)
{
    return writeBlock(out, SAVE_BUFFER_SIZE);
}

#ifdef WPGFLT_PLAIN_CODEC

// The pending literals row[from, from + count) as one packet, a byte at a time.
bool putLiteral(OutputBuffer* out, const uint8_t* row, int64_t from, int64_t count, uint8_t flip)
{
    if (!wpgPutByte(out, static_cast<uint8_t>(count))) {
        return false;
    }
    for (int64_t i = from; i < from + count; ++i) {
        if (!wpgPutByte(out, static_cast<uint8_t>(row[i] ^ flip))) {
            return false;
        }
    }
    return true;
}

// The byte-by-byte rule itself: at each position the run of equal bytes is
// measured, at most RLE_MAX_RUN long and within the row; a run of two or more
// is emitted after the literals pending before it, anything else joins the
// pending literals, which go out as a packet when RLE_MAX_LITERAL are pending
// and a further one comes, before a run, and at the row's end.
bool encodePacketsPlain(OutputBuffer* out, const uint8_t* row, int64_t end, uint8_t flip)
{
    int64_t pending = 0;
    int64_t x = 0;
    while (x < end) {
        int64_t h = 0;
        while (x + h < end - 1 && h < RUN_EXTENSION_MAX && row[x + h] == row[x + h + 1]) {
            h += 1;
        }
        if (h == 0 && pending < RLE_MAX_LITERAL) {
            pending += 1;
            x += 1;
            continue;
        }
        if (pending > 0 && !putLiteral(out, row, x - pending, pending, flip)) {
            return false;
        }
        pending = 0;
        if (h > 0) {
            const uint8_t code = static_cast<uint8_t>((h + 1) | RLE_RUN_FLAG);
            if (!wpgPutByte(out, code) ||
                !wpgPutByte(out, static_cast<uint8_t>(row[x + h] ^ flip))) {
                return false;
            }
            x += h + 1;
        }
    }
    return pending == 0 || putLiteral(out, row, end - pending, pending, flip);
}

#else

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

// The n bytes at `fill` in the block, to be stored there without
// wpgPutByte's checks, when they end before the block is full so that no
// write falls among them; null when they do not, and the checked appends
// must take them.  The caller then adds what it stored to its fill.
uint8_t* reserve(uint8_t* block, int32_t fill, int64_t n)
{
    return fill + n < SAVE_BUFFER_SIZE ? block + fill : nullptr;
}

// A stretch of literal bytes, cut into packets of at most RLE_MAX_LITERAL.
bool emitLiterals(OutputBuffer* out, const uint8_t* from, int64_t count, uint64_t flip)
{
    while (count > 0) {
        const int64_t take = count < RLE_MAX_LITERAL ? count : RLE_MAX_LITERAL;
        if (uint8_t* const to = reserve(out->block, out->fill, take + 1)) {
            to[0] = static_cast<uint8_t>(take);
            copyPixels(to + 1, from, take, flip);
            out->fill += static_cast<int32_t>(take + 1);
        } else if (!wpgPutByte(out, static_cast<uint8_t>(take)) ||
                   !putPixels(out, from, take, flip)) {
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
    if (uint8_t* const to = reserve(out->block, out->fill, 2)) {
        to[0] = code;
        to[1] = value;
        out->fill += 2;
        return true;
    }
    return wpgPutByte(out, code) && wpgPutByte(out, value);
}

// One row on its way into the block.  The block's fill is kept here while the
// row's packets are found, in a local object rather than in the OutputBuffer:
// stores into the block through uint8_t* could alias out->fill and would
// force it to memory after every packet.  Only emitPackets, which is inlined,
// sees this object; the appends it falls back to get the fill in out->fill.
struct RowEncoder {
    OutputBuffer* out;
    const uint8_t* row;
    int64_t end;    // the row's length
    uint64_t flip;  // all ones when pixel bytes are complemented, else zero
    int32_t fill;
};

// The literal stretch row[from, pair) and then the run of h + 1 bytes at pair.
// The common case, a short stretch well inside the row and the block, goes
// out without a branch on the stretch's length: one chunk of row bytes (past
// the stretch when it is shorter; the bytes beyond the fill count are not
// yet part of the file) and the literal code, which an empty stretch leaves
// for the run's code to overwrite.
bool emitPackets(RowEncoder* enc, int64_t from, int64_t pair, int64_t h)
{
    const int64_t count = pair - from;
    const uint8_t code = static_cast<uint8_t>((h + 1) | RLE_RUN_FLAG);
    const uint8_t value = static_cast<uint8_t>(enc->row[pair] ^ enc->flip);
    if (count <= CHUNK_BYTES && from + CHUNK_BYTES <= enc->end) {
        if (uint8_t* const to = reserve(enc->out->block, enc->fill, 2 * CHUNK_BYTES)) {
            to[0] = static_cast<uint8_t>(count);
            copyChunk(to + 1, enc->row + from, enc->flip);
            const int64_t literalBytes = count + (count != 0 ? 1 : 0);
            to[literalBytes] = code;
            to[literalBytes + 1] = value;
            enc->fill += static_cast<int32_t>(literalBytes + 2);
            return true;
        }
    }
    OutputBuffer* const out = enc->out;
    out->fill = enc->fill;
    const bool ok =
        emitLiterals(out, enc->row + from, count, enc->flip) && emitRun(out, h + 1, value);
    enc->fill = out->fill;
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

// A stretch of set bits that ends before a mask's last bit covers at most
// BLOCK_POSITIONS - 1 bytes after its first one, which stays below the run
// limit: such a run is emitted as the mask shows it, never cut.  Only a
// stretch that reaches the last bit is measured in the row, against the limit.
static_assert(BLOCK_POSITIONS - 1 < RUN_EXTENSION_MAX,
              "no stretch inside a mask reaches the run limit");

// The byte-by-byte rule (a run wherever a byte equals the next, of at most
// RLE_MAX_RUN bytes; every other byte a literal, at most RLE_MAX_LITERAL to a
// packet) taken 64 positions at a time.  In a mask of the positions whose
// byte equals the next one, each stretch of set bits is one run: it starts at
// the stretch's first bit and takes the byte after its last.  The bits of
// the stretches' first and last positions come straight from the mask, so
// the runs are found without the search for one waiting on the one before.
// A stretch reaching the mask's last bit may go on beyond it and is measured
// in the row; the next mask starts after it.  Everything between runs is
// literal.
bool encodePackets(RowEncoder* enc)
{
    const uint8_t* const row = enc->row;
    const int64_t end = enc->end;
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
            if (!emitPackets(enc, next, pair, h)) {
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
            if (!emitPackets(enc, next, base, h)) {
                return false;
            }
            next = base + h + 1;
            base = next;
        }
    }
    OutputBuffer* const out = enc->out;
    out->fill = enc->fill;
    const bool ok = emitLiterals(out, row + next, end - next, enc->flip);
    enc->fill = out->fill;
    return ok;
}

#endif

}  // namespace

void wpgInitOutputBuffer(OutputBuffer* out, uint8_t* block, int32_t handle)
{
    out->block = block;
    out->handle = handle;
    out->fill = 0;
    out->flushed = 0;
}

bool wpgPutByte(OutputBuffer* out, uint8_t value)
{
    // A block whose write failed stays full: nothing more goes into it.
    if (out->fill >= SAVE_BUFFER_SIZE) {
        return false;
    }
    out->block[out->fill] = value;
    out->fill += 1;
    return out->fill < SAVE_BUFFER_SIZE || writeFullBlock(out);
}

bool wpgEncodeRow(OutputBuffer* out, const uint8_t* row, int32_t length, bool invert)
{
#ifdef WPGFLT_PLAIN_CODEC
    return encodePacketsPlain(out, row, length, static_cast<uint8_t>(invert ? 0xFF : 0));
#else
    RowEncoder enc{out, row, length, invert ? ~0ull : 0, out->fill};
    const bool ok = encodePackets(&enc);
    out->fill = enc.fill;
    return ok;
#endif
}

bool wpgFlushRest(OutputBuffer* out)
{
    return writeBlock(out, out->fill);
}
