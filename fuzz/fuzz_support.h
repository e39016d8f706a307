// What the fuzz targets share: parameters taken from the front of an input,
// and the plain models of the file layout they compare the filter against.
#ifndef WPGFLT_FUZZ_FUZZ_SUPPORT_H
#define WPGFLT_FUZZ_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/support/reference_model.h"

namespace fuzzsupport
{

using wpgtest::Bytes;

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

// The plain models the targets compare the filter against, shared with the
// unit tests and the benchmarks.
using wpgtest::decodeModel;
using wpgtest::DecodeModel;
using wpgtest::encodeRow;
using wpgtest::packedRowLength;
using wpgtest::plainWalk;
using wpgtest::PlainWalk;

}  // namespace fuzzsupport

#endif
