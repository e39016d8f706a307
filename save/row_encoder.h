// The row encoder and the output block: packs each row into run and literal
// packets and sends the bytes to the file through one block.
#ifndef WPGFLT_SAVE_ROW_ENCODER_H
#define WPGFLT_SAVE_ROW_ENCODER_H

#include <stdint.h>

// The one block that carries the whole file out, head included.
inline constexpr int32_t SAVE_BUFFER_SIZE = 32768;

struct OutputBuffer {
    uint8_t* block;  // SAVE_BUFFER_SIZE bytes
    int32_t handle;  // the file being written
    int32_t fill;    // bytes in the block not yet written
    // Bytes the kernel reported writing: before the block's first byte, or,
    // after a short write, the file's end.
    int64_t flushed;
};

// Sets up the buffer over a block and a file, empty.
void wpgInitOutputBuffer(OutputBuffer* out, uint8_t* block, int32_t handle);

// Appends one byte; writes the block when it becomes full.  False when that
// write moved anything but the whole block; the caller then stops, and later
// calls store nothing and keep failing.
bool wpgPutByte(OutputBuffer* out, uint8_t value);

// Appends the packets of one row of `length` bytes, complementing the pixel
// bytes when `invert` is set.  False at the first failed block write.
bool wpgEncodeRow(OutputBuffer* out, const uint8_t* row, int32_t length, bool invert);

// Writes the filled part of the block, also when it is empty.  True only when
// the kernel reports exactly that many bytes; a shorter count still counts in
// `flushed`, where the file's end then is.
bool wpgFlushRest(OutputBuffer* out);

// File offset of the next byte to be appended.
inline int64_t wpgOutputPosition(const OutputBuffer* out)
{
    return out->flushed + out->fill;
}

#endif
