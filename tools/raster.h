// In-memory images as the tool reads them from PNG or netpbm files, and the
// packed rows of WPG images (packing itself is the host layer's).
#ifndef WPGTOOL_RASTER_H
#define WPGTOOL_RASTER_H

#include <cstdint>
#include <string>
#include <vector>

#include "hostkit/wpghost.h"

namespace wpgtool
{

struct Rgb {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

// The pixels of an image as they arrive, in a block from malloc that grows
// with the rows (by doubling, up to the whole image): a file that claims a
// huge image and holds few rows costs only those rows, and a large block
// grows in place (realloc of mapped memory) rather than by copying.
class PixelBuffer
{
  public:
    PixelBuffer() = default;
    PixelBuffer(const PixelBuffer& other);
    PixelBuffer(PixelBuffer&& other) noexcept;
    PixelBuffer& operator=(PixelBuffer other) noexcept;
    ~PixelBuffer();

    uint8_t* data()
    {
        return data_;
    }
    const uint8_t* data() const
    {
        return data_;
    }
    size_t size() const
    {
        return size_;
    }
    uint8_t& operator[](size_t i)
    {
        return data_[i];
    }
    const uint8_t& operator[](size_t i) const
    {
        return data_[i];
    }
    // Makes the first `needed` bytes usable (new ones zero), reserving by
    // doubling up to `whole` bytes; false when memory is short. The sizes are
    // 64-bit so that an image larger than a 32-bit address range fails here
    // as short memory, however its size was reckoned.
    bool grow(uint64_t needed, uint64_t whole);
    // The same, leaving new bytes as they come, for a caller that fills them at once.
    bool growUnset(uint64_t needed, uint64_t whole);
    // Sets the size to n, all bytes `value`; throws std::bad_alloc when short.
    void assign(size_t n, uint8_t value);
    // Gives back what lies past n bytes.
    void shrink(size_t n);
    friend bool operator==(const PixelBuffer& a, const std::vector<uint8_t>& b);

  private:
    bool reserve(uint64_t needed, uint64_t whole, bool zero);

    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

constexpr Rgb BLACK{0, 0, 0};
constexpr Rgb WHITE{255, 255, 255};

// An image as read: either palette indices (one byte a pixel) with their
// colours (and their alpha, when the file gives one), or red-green-blue
// triples (channels 3) or red-green-blue-alpha quadruples (channels 4).
// Transparency is left as the file has it: the host layer flattens it.
struct Raster {
    uint32_t width = 0;
    uint32_t height = 0;
    bool indexed = false;
    int channels = 3;
    std::vector<Rgb> palette;
    std::vector<uint8_t> paletteAlpha;  // empty, or one per palette entry
    PixelBuffer pixels;
};

// The raster as the host layer's colour mapping takes it; it points into
// raster and the palette store, which must outlive it.
WpgHostPicture pictureOf(const Raster& raster, std::vector<uint8_t>& paletteStore);

// Bytes in one packed row.
inline uint32_t packedRowBytes(uint32_t width, int depth)
{
    return static_cast<uint32_t>(wpgHostPackedRowBytes(width, depth));
}

// Packs pixels [0, width) of one row of indices at depth 1, 4 or 8, most
// significant bits first; the unused low bits of the last byte are zero.
inline void packRow(const uint8_t* indices, uint32_t width, int depth, uint8_t* out)
{
    wpgHostPackRow(indices, width, depth, out);
}

// Unpacks one packed row into one index a pixel.
inline void unpackRow(const uint8_t* packed, uint32_t width, int depth, uint8_t* indices)
{
    wpgHostUnpackRow(packed, width, depth, indices);
}

}  // namespace wpgtool

#endif
