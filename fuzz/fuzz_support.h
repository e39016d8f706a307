// Plain models the fuzz targets compare the filter against: a walk of the
// records written straight from the file layout, the row encoder's rules, and
// a decoder of run-length packets that tracks which row bytes the file defines.
#ifndef WPGFLT_FUZZ_FUZZ_SUPPORT_H
#define WPGFLT_FUZZ_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzzsupport
{

using Bytes = std::vector<uint8_t>;

bool allBytes(const uint8_t* p, size_t n, uint8_t value);

// Takes parameter bytes from the front of a fuzz input; past the end it gives 0.
class Reader
{
  public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size)
    {
    }
    uint8_t u8()
    {
        return pos_ < size_ ? data_[pos_++] : 0;
    }
    uint16_t u16()
    {
        const uint16_t lo = u8();
        return static_cast<uint16_t>(lo | (u8() << 8));
    }
    const uint8_t* rest() const
    {
        return data_ + pos_;
    }
    size_t restSize() const
    {
        return size_ - pos_;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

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

// Bytes of one packed row at depth 1, 4 or 8; -1 otherwise.
int64_t packedRowLength(int64_t width, int32_t depth);

// The row encoder's packets for one row: runs of 2 to 126 equal bytes whenever
// a byte equals its neighbour, literals of 1 to 125 bytes otherwise, every
// pixel byte complemented when `invert` is set.
Bytes encodeRow(const uint8_t* row, size_t length, bool invert);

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

}  // namespace fuzzsupport

#endif
