// Packing and unpacking of WPG rows, most significant bits first.  Kept
// apart from the loads and saves so that a reader of other formats can use
// it without the filter.
#include <cstring>

#include "hostkit/wpghost.h"

extern "C" {

size_t wpgHostPackedRowBytes(uint32_t width, int32_t depth)
{
    switch (depth) {
    case 1: return (static_cast<size_t>(width) + 7) / 8;
    case 4: return (static_cast<size_t>(width) + 1) / 2;
    case 8: return width;
    default: return 0;
    }
}

void wpgHostPackRow(const uint8_t* indexes, uint32_t width, int32_t depth, uint8_t* out)
{
    const size_t bytes = wpgHostPackedRowBytes(width, depth);
    if (depth == 8) {
        std::memcpy(out, indexes, width);
        return;
    }
    if (depth != 1 && depth != 4) {
        return;
    }
    std::memset(out, 0, bytes);
    const uint32_t perByte = 8 / static_cast<uint32_t>(depth);
    const unsigned mask = (1u << depth) - 1;
    for (uint32_t x = 0; x < width; ++x) {
        const unsigned shift = 8 - static_cast<unsigned>(depth) * (x % perByte + 1);
        out[x / perByte] = static_cast<uint8_t>(out[x / perByte] | (indexes[x] & mask) << shift);
    }
}

void wpgHostUnpackRow(const uint8_t* packed, uint32_t width, int32_t depth, uint8_t* indexes)
{
    if (depth == 8) {
        std::memcpy(indexes, packed, width);
        return;
    }
    if (depth != 1 && depth != 4) {
        return;
    }
    const uint32_t perByte = 8 / static_cast<uint32_t>(depth);
    const unsigned mask = (1u << depth) - 1;
    for (uint32_t x = 0; x < width; ++x) {
        const unsigned shift = 8 - static_cast<unsigned>(depth) * (x % perByte + 1);
        indexes[x] = static_cast<uint8_t>((packed[x / perByte] >> shift) & mask);
    }
}

}  // extern "C"
