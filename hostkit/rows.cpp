// Packing and unpacking of WPG rows, most significant bits first, and their
// expansion to RGB or RGBA.  Kept apart from the loads and saves so that a
// reader of other formats can use it without the filter.
#include <cstring>

#include "hostkit/wpghost.h"

extern "C" {

// Rounds up to whole bytes: 10 pixels take 2 bytes at depth 1, and 5 pixels take 3 bytes at depth
// 4. An unsupported depth gives 0.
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
    // The loop only ORs bits in, so old contents must be cleared first. This also leaves the
    // unused low bits of the last byte at 0.
    std::memset(out, 0, bytes);
    const uint32_t perByte = 8 / static_cast<uint32_t>(depth);
    const unsigned mask = (1u << depth) - 1;
    for (uint32_t x = 0; x < width; ++x) {
        // The leftmost pixel lands in the highest bits. At depth 4 the indexes 10 and 3 get shifts
        // 4 and 0 and make 0xA3; at depth 1, pixel 9 goes to byte 1 with shift 6.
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
    // An unsupported depth leaves the output untouched, and the caller is not told.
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

int32_t wpgHostExpandRow(const WpgHostImage* image, const uint8_t* row, int32_t format,
                         uint8_t* out)
{
    if (image == nullptr || row == nullptr || out == nullptr || image->width < 0 ||
        (format != WPG_HOST_PIXELS_RGB && format != WPG_HOST_PIXELS_RGBA)) {
        return WPG_HOST_ERR_ARGUMENT;
    }
    const int32_t depth = image->bitsPerPixel;
    if (depth != 1 && depth != 4 && depth != 8) {
        return WPG_HOST_ERR_ARGUMENT;
    }
    const auto width = static_cast<uint32_t>(image->width);
    const size_t channels = format == WPG_HOST_PIXELS_RGBA ? 4 : 3;
    const uint32_t perByte = 8 / static_cast<uint32_t>(depth);
    // The mask keeps index at 255 or less, so the palette read ends within its 768 bytes. At depth
    // 8 perByte is 1 and shift is 0, so one loop serves all three depths.
    const unsigned mask = (1u << depth) - 1;
    uint8_t* pixel = out;
    for (uint32_t x = 0; x < width; ++x) {
        const unsigned shift = 8 - static_cast<unsigned>(depth) * (x % perByte + 1);
        const unsigned index = (row[x / perByte] >> shift) & mask;
        std::memcpy(pixel, image->palette + 3 * index, 3);
        if (channels == 4) {
            pixel[3] = 255;
        }
        pixel += channels;
    }
    return WPG_HOST_OK;
}

// Has the shape of a load's row function, with a WpgHostPixelBuffer as the context. A stride of 0
// means rows without gaps.
int32_t wpgHostStoreRow(void* context, const WpgHostImage* image, int32_t rowIndex,
                        const uint8_t* row)
{
    const auto* buffer = static_cast<const WpgHostPixelBuffer*>(context);
    if (buffer == nullptr || buffer->pixels == nullptr || image == nullptr || rowIndex < 0 ||
        image->width < 0 ||
        (buffer->format != WPG_HOST_PIXELS_RGB && buffer->format != WPG_HOST_PIXELS_RGBA)) {
        return WPG_HOST_ERR_ARGUMENT;
    }
    // The row fits when rowIndex x stride + rowBytes <= size, checked without
    // a product that could wrap.
    const uint64_t channels = buffer->format == WPG_HOST_PIXELS_RGBA ? 4 : 3;
    const uint64_t rowBytes = channels * static_cast<uint64_t>(image->width);
    const uint64_t stride = buffer->stride != 0 ? buffer->stride : rowBytes;
    const uint64_t size = buffer->size;
    // The last row needs only rowBytes, not a full stride. With 10 RGB pixels, a stride of 32 and
    // a size of 94, row 2 passes because (94 - 30) / 2 is 32, while row 3 is refused.
    if (stride < rowBytes || rowBytes > size ||
        (rowIndex != 0 && stride > (size - rowBytes) / static_cast<uint64_t>(rowIndex))) {
        return WPG_HOST_ERR_ARGUMENT;
    }
    return wpgHostExpandRow(image, row, buffer->format,
                            buffer->pixels + static_cast<size_t>(rowIndex) * stride);
}

}  // extern "C"
