#include "save/row_encoder.h"

#include "host/morvik.h"
#include "wpg/wpg_format.h"

namespace
{

// Extra equal bytes a run may cover after its first one.
constexpr int64_t RUN_EXTENSION_MAX = RLE_MAX_RUN - 1;
constexpr uint8_t COMPLEMENT = 0xFF;

uint8_t pixelByte(uint8_t value, bool invert)
{
    return invert ? static_cast<uint8_t>(value ^ COMPLEMENT) : value;
}

// True when n bytes can be stored without filling the block, so that no write
// falls among them and they can skip putByte's checks.
bool fitsBeforeFull(const OutputBuffer* out, int64_t n)
{
    return out->fill + n < SAVE_BUFFER_SIZE;
}

// The pending literals are always the `count` row bytes just before `end`,
// so they are sent straight from the row.
bool emitLiterals(OutputBuffer* out, const uint8_t* row, int64_t end, int64_t count, bool invert)
{
    if (fitsBeforeFull(out, count + 1)) {
        uint8_t* dst = out->block + out->fill;
        *dst++ = static_cast<uint8_t>(count);
        for (int64_t i = end - count; i < end; ++i) {
            *dst++ = pixelByte(row[i], invert);
        }
        out->fill += static_cast<int32_t>(count + 1);
        return true;
    }
    if (!putByte(out, static_cast<uint8_t>(count))) {
        return false;
    }
    for (int64_t i = end - count; i < end; ++i) {
        if (!putByte(out, pixelByte(row[i], invert))) {
            return false;
        }
    }
    return true;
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
    if (out->fill < SAVE_BUFFER_SIZE) {
        return true;
    }
    if (kernWrite(out->handle, out->block, SAVE_BUFFER_SIZE) != SAVE_BUFFER_SIZE) {
        return false;
    }
    out->flushed += SAVE_BUFFER_SIZE;
    out->fill = 0;
    return true;
}

bool encodeRow(OutputBuffer* out, const uint8_t* row, int32_t length, bool invert)
{
    const int64_t end = length;
    int64_t x = 0;
    int64_t pending = 0;
    while (x < end) {
        // Both bounds are tested before the comparison, so no byte past the row is read.
        int64_t h = 0;
        while (x + h < end - 1 && h < RUN_EXTENSION_MAX && row[x + h] == row[x + h + 1]) {
            h += 1;
        }
        if (h == 0 && pending < RLE_MAX_LITERAL) {
            pending += 1;
            x += 1;
            continue;
        }
        if (pending > 0) {
            if (!emitLiterals(out, row, x, pending, invert)) {
                return false;
            }
            pending = 0;
        }
        // With h = 0 a full literal packet just went out and the same byte
        // opens the next one.
        if (h > 0) {
            const uint8_t code = static_cast<uint8_t>((h + 1) | RLE_RUN_FLAG);
            const uint8_t value = pixelByte(row[x + h], invert);
            if (fitsBeforeFull(out, 2)) {
                out->block[out->fill] = code;
                out->block[out->fill + 1] = value;
                out->fill += 2;
            } else if (!putByte(out, code) || !putByte(out, value)) {
                return false;
            }
            x += h + 1;
        }
    }
    if (pending > 0) {
        return emitLiterals(out, row, x, pending, invert);
    }
    return true;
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
