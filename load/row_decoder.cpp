#include "load/row_decoder.h"

#include <string.h>

#include "host/morvik.h"
#include "wpg/wpg_format.h"

namespace
{

inline constexpr uint8_t RLE_FF_RUN_VALUE = 0xFF;            // what a 0x80 packet repeats
inline constexpr uint32_t BYTE_IN_EVERY_LANE = 0x01010101u;  // spreads a byte over a word
inline constexpr int32_t WORD_BYTES = 4;
inline constexpr int32_t ROWS_PER_CALL = 1;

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
int32_t bytesThatFit(const WpgDecodeJob* job, int32_t position, int32_t count)
{
    const int32_t room = job->rowBufferSize - position;
    if (room <= 0) {
        return 0;
    }
    return count < room ? count : room;
}

void writeRun(const WpgDecodeJob* job, int32_t position, int32_t count, uint8_t value)
{
    const int32_t limit = bytesThatFit(job, position, count);
    uint8_t* out = job->rowBuffer + position;
    const uint32_t word = value * BYTE_IN_EVERY_LANE;
    int32_t i = 0;
    for (; i + WORD_BYTES <= limit; i += WORD_BYTES) {
        memcpy(out + i, &word, WORD_BYTES);
    }
    for (; i < limit; ++i) {
        out[i] = value;
    }
}

bool copyLiteral(const WpgDecodeJob* job, ByteSource* source, int32_t position, int32_t count)
{
    const int32_t limit = bytesThatFit(job, position, count);
    for (int32_t i = 0; i < count; ++i) {
        uint8_t value;
        if (!nextByte(source, &value)) {
            return false;
        }
        if (i < limit) {
            job->rowBuffer[position + i] = value;
        }
    }
    return true;
}

// Rebuilds one row from output position 0.  Sets *end to the output position the
// row ended at; false when the data ended first.
bool decodeRow(const WpgDecodeJob* job, ByteSource* source, int32_t* repeat, int32_t* end)
{
    const int32_t rowLength = job->packedRowLength;
    int32_t position = 0;
    while (position < rowLength) {
        if (*repeat != 0) {
            --*repeat;
            position = rowLength;
            break;
        }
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
            if (!copyLiteral(job, source, position, code)) {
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
            writeRun(job, position, operand, RLE_FF_RUN_VALUE);
            position += operand;
        } else {
            const int32_t count = code & RLE_COUNT_MASK;
            writeRun(job, position, count, operand);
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
