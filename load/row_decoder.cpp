#include "load/row_decoder.h"

#include <string.h>

#include "host/morvik.h"
#include "wpg/wpg_format.h"

#ifndef WPGFLT_PLAIN_CODEC
// Marks a condition as a coin toss, so that the compiler selects between the
// two values instead of branching.
#if defined(__GNUC__) || defined(__clang__)
#define UNPREDICTABLE(condition) __builtin_expect_with_probability((condition), 1, 0.5)
#else
#define UNPREDICTABLE(condition) (condition)
#endif
#endif

namespace
{

inline constexpr uint8_t RLE_FF_RUN_VALUE = 0xFF;  // what a 0x80 packet repeats
inline constexpr int32_t ROWS_PER_CALL = 1;

#ifndef WPGFLT_PLAIN_CODEC
// The fast path moves packet bytes in chunks of two 8-byte words.
inline constexpr int32_t WORD_BYTES = 8;
inline constexpr int32_t CHUNK_BYTES = 2 * WORD_BYTES;
inline constexpr uint64_t BYTE_IN_EVERY_LANE = 0x0101010101010101ull;
// How far past the start of a packet the fast path may read or write: the
// longest run or literal packet and one more chunk.
inline constexpr int32_t PACKET_REACH = RLE_COUNT_MASK + CHUNK_BYTES;
// The input a packet must find in the read buffer: its code byte and the reach.
inline constexpr int32_t PACKET_INPUT = 1 + PACKET_REACH;
// Spreads the top bit of a code byte, the run flag, over a signed word.
inline constexpr int32_t SIGN_BIT_SHIFT = 7;
// Output bytes one pass of the fast path starts packets in.
inline constexpr int32_t FAST_WINDOW = 512;
#endif

// The encoded data as a stream of bytes, read in blocks of the host's size.
struct ByteSource {
    int32_t handle;
    uint8_t* buffer;
    int32_t size;
    int32_t valid;  // bytes the last fill supplied; below size once the file has ended
    int32_t position;
};

void fill(ByteSource* source)
{
    const int32_t got = kernRead(source->handle, source->buffer, source->size);
    source->valid = got < 0 ? 0 : (got > source->size ? source->size : got);
    source->position = 0;
}

// Takes the next byte; false once the file has no more.  The buffer is refilled
// as soon as its last byte is taken.
bool nextByte(ByteSource* source, uint8_t* out)
{
    if (source->position >= source->valid) {
        return false;
    }
    *out = source->buffer[source->position];
    ++source->position;
    if (source->position == source->size) {
        fill(source);
    }
    return true;
}

// The part of a count-byte write at `position` that lies inside the row buffer.
int32_t bytesThatFit(int32_t capacity, int32_t position, int32_t count)
{
    const int32_t room = capacity - position;
    if (room <= 0) {
        return 0;
    }
    return count < room ? count : room;
}

void writeRun(uint8_t* row, int32_t capacity, int32_t position, int32_t count, uint8_t value)
{
    const int32_t limit = bytesThatFit(capacity, position, count);
    if (limit > 0) {
        memset(row + position, value, static_cast<size_t>(limit));
    }
}

#ifdef WPGFLT_PLAIN_CODEC

// Takes a literal's bytes one at a time, keeping those inside the row buffer.
bool copyLiteral(ByteSource* source, uint8_t* row, int32_t capacity, int32_t position,
                 int32_t count)
{
    for (int32_t i = 0; i < count; ++i) {
        uint8_t value;
        if (!nextByte(source, &value)) {
            return false;
        }
        if (position + i < capacity) {
            row[position + i] = value;
        }
    }
    return true;
}

#else

int32_t smaller(int32_t a, int32_t b)
{
    return a < b ? a : b;
}

uint64_t load64(const uint8_t* from)
{
    uint64_t value;
    memcpy(&value, from, sizeof value);
    return value;
}

// Takes a literal's bytes in spans of what the read buffer holds, refilling
// exactly where taking them one at a time would.
bool copyLiteral(ByteSource* source, uint8_t* row, int32_t capacity, int32_t position,
                 int32_t count)
{
    const int32_t limit = bytesThatFit(capacity, position, count);
    int32_t done = 0;
    while (done < count) {
        const int32_t available = source->valid - source->position;
        if (available <= 0) {
            return false;
        }
        const int32_t take = smaller(count - done, available);
        const int32_t keep = smaller(limit - done, take);
        if (keep > 0) {
            memcpy(row + position + done, source->buffer + source->position,
                   static_cast<size_t>(keep));
        }
        source->position += take;
        done += take;
        if (source->position == source->size) {
            fill(source);
        }
    }
    return true;
}

// Decodes run and literal packets of 1 to 127 bytes from `position` on, as
// long as each finds PACKET_INPUT bytes left in the read buffer (so none
// refills it or meets the end of the data) and starts inside one window of
// the row that leaves PACKET_REACH bytes of room.  Each packet is stored in
// whole chunks without a branch on its kind; the bytes a chunk puts beyond
// its packet are covered by the next packet, and after the last one they get
// back what they held, from a copy of the window taken first.  The row
// buffer thus ends exactly as byte-wise decoding leaves it.  Returns the new
// output position, which stays where it was when the first packet is not one
// it takes.
int32_t decodeWindow(ByteSource* source, uint8_t* row, int32_t capacity, int32_t rowLength,
                     int32_t position)
{
    const int32_t windowEnd =
        smaller(position + smaller(rowLength - position, FAST_WINDOW), capacity - PACKET_REACH);
    const int32_t lastStart = source->valid - PACKET_INPUT;
    if (position >= windowEnd || source->position > lastStart ||
        (source->buffer[source->position] & RLE_COUNT_MASK) == 0) {
        return position;
    }
    uint8_t saved[FAST_WINDOW + PACKET_REACH];
    uint8_t* const window = row + position;
    memcpy(saved, window, static_cast<size_t>(windowEnd - position + PACKET_REACH));
    // Pointers in locals: stores through uint8_t* could alias the source's fields.
    const uint8_t* in = source->buffer + source->position;
    const uint8_t* const inLast = source->buffer + lastStart;
    uint8_t* out = window;
    uint8_t* const outEnd = row + windowEnd;
    while (out < outEnd && in <= inLast) {
        const int32_t code = in[0];
        const int32_t count = code & RLE_COUNT_MASK;
        if (count == 0) {
            break;  // a row repeat or a 0xFF run
        }
        const uint8_t* const from = in + 1;
        in += UNPREDICTABLE((code & RLE_RUN_FLAG) != 0) ? 2 : 1 + count;
        // All ones for a run packet, zero for a literal packet.
        const uint64_t isRun = static_cast<uint64_t>(
            static_cast<int64_t>(static_cast<int8_t>(code)) >> SIGN_BIT_SHIFT);
        const uint64_t value = from[0] * BYTE_IN_EVERY_LANE;
        int32_t i = 0;
        do {
            const uint64_t low = (value & isRun) | (load64(from + i) & ~isRun);
            const uint64_t high = (value & isRun) | (load64(from + i + WORD_BYTES) & ~isRun);
            memcpy(out + i, &low, WORD_BYTES);
            memcpy(out + i + WORD_BYTES, &high, WORD_BYTES);
            i += CHUNK_BYTES;
        } while (i < count);
        out += count;
    }
    memcpy(out, saved + (out - window), CHUNK_BYTES);
    source->position = static_cast<int32_t>(in - source->buffer);
    return static_cast<int32_t>(out - row);
}

// Window after window, until a packet that the general path must take.
int32_t decodeBufferedPackets(ByteSource* source, uint8_t* row, int32_t capacity, int32_t rowLength,
                              int32_t position)
{
    for (;;) {
        const int32_t reached = decodeWindow(source, row, capacity, rowLength, position);
        if (reached == position) {
            return position;
        }
        position = reached;
    }
}

#endif

// Rebuilds one row from output position 0.  Sets *end to the output position the
// row ended at; false when the data ended first.
bool decodeRow(const WpgDecodeJob* job, ByteSource* source, int32_t* repeat, int32_t* end)
{
    const int32_t rowLength = job->packedRowLength;
    uint8_t* const row = job->rowBuffer;
    const int32_t capacity = job->rowBufferSize;
    int32_t position = 0;
    while (position < rowLength) {
        if (*repeat != 0) {
            --*repeat;
            position = rowLength;
            break;
        }
#ifndef WPGFLT_PLAIN_CODEC
        position = decodeBufferedPackets(source, row, capacity, rowLength, position);
        if (position >= rowLength) {
            break;
        }
#endif
        uint8_t code;
        if (!nextByte(source, &code)) {
            return false;
        }
        if (code == RLE_ROW_REPEAT) {
            uint8_t count;
            if (!nextByte(source, &count)) {
                return false;
            }
            *repeat = count;
            position = rowLength;
            break;
        }
        if ((code & RLE_RUN_FLAG) == 0) {
            if (!copyLiteral(source, row, capacity, position, code)) {
                return false;
            }
            position += code;
            continue;
        }
        uint8_t operand;
        if (!nextByte(source, &operand)) {
            return false;
        }
        if (code == RLE_RUN_FLAG) {
            writeRun(row, capacity, position, operand, RLE_FF_RUN_VALUE);
            position += operand;
        } else {
            const int32_t count = code & RLE_COUNT_MASK;
            writeRun(row, capacity, position, count, operand);
            position += count;
        }
    }
    *end = position;
    return true;
}

int32_t decodeAllRows(const WpgDecodeJob* job)
{
    ByteSource source{job->handle, job->readBuffer, job->readBufferSize, 0, 0};
    fill(&source);
    // Rows still to be delivered unchanged, set by a row-repeat packet's count
    // byte.  It outlives the row the packet ends: those rows take no bytes of
    // the data, and the next packet belongs to the row after them.
    int32_t repeat = 0;
    for (int32_t row = 0; row < job->height; ++row) {
        int32_t end = 0;
        if (!decodeRow(job, &source, &repeat, &end)) {
            return FLT_ERR_FORMAT;
        }
        const bool lastRow = job->height - row == 1;
        if (end > job->packedRowLength && !lastRow) {
            return FLT_STOPPED;
        }
        const int32_t answer =
            job->rowCallback(job->image, job->rowBuffer, ROWS_PER_CALL, job->callbackData);
        if (answer != FLT_OK) {
            return answer;
        }
    }
    return FLT_OK;
}

bool usable(const WpgDecodeJob* job)
{
    return job->readBufferSize >= 1 && job->packedRowLength >= 0 &&
           job->rowBufferSize >= job->packedRowLength;
}

}  // namespace

int32_t wpgDecodeRows(const WpgDecodeJob* job)
{
    int32_t result = FLT_ERR_NOMEM;
    if (usable(job)) {
        memset(job->rowBuffer, 0, static_cast<size_t>(job->rowBufferSize));
        result = decodeAllRows(job);
    }
    kernFree(job->readBuffer);
    kernFree(job->rowBuffer);
    kernClose(job->handle);
    return result;
}
