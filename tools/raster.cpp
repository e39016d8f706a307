/*
 * Keeps pixel bytes in a block managed with realloc and free, and describes a raster as a
 * WpgHostPicture. Growth goes through reserve, which reports failure by returning false, whereas
 * assign, and with it copying, throws std::bad_alloc. Bytes up to size_ are in use and capacity_
 * is what the block holds.
 */
#include "raster.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace wpgtool
{

namespace
{

// The first block holds 1 MiB; smaller images take their whole size at once.
constexpr size_t FIRST_BLOCK = size_t{1} << 20;

}  // namespace

PixelBuffer::PixelBuffer(const PixelBuffer& other)
{
    assign(other.size_, 0);
    if (size_ != 0) {
        std::memcpy(data_, other.data_, size_);
    }
}

// The source is left empty, so its destructor frees a null pointer and not the moved block.
PixelBuffer::PixelBuffer(PixelBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0))
{
}

// The parameter is already a copy or a moved value, so swapping suffices; the old block is freed
// along with it.
PixelBuffer& PixelBuffer::operator=(PixelBuffer other) noexcept
{
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
}

PixelBuffer::~PixelBuffer()
{
    std::free(data_);
}

bool PixelBuffer::grow(uint64_t needed, uint64_t whole)
{
    return reserve(needed, whole, true);
}

// Added bytes are left unset and must be written before they are read.
bool PixelBuffer::growUnset(uint64_t needed, uint64_t whole)
{
    return reserve(needed, whole, false);
}

// Doubles the capacity until it covers wanted, but allocates the whole image once another doubling
// would pass it. For a 10 MiB image, a need of 3 MiB allocates 4 and a need of 9 allocates 10. The
// size never shrinks here.
bool PixelBuffer::reserve(uint64_t wanted, uint64_t wholeImage, bool zero)
{
    if (wanted > SIZE_MAX) {
        return false;
    }
    const auto needed = static_cast<size_t>(wanted);
    const size_t whole = wholeImage > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(wholeImage);
    if (needed > capacity_) {
        size_t capacity = capacity_ == 0 ? FIRST_BLOCK : capacity_;
        while (capacity < needed && capacity <= whole / 2) {
            capacity *= 2;
        }
        if (capacity < needed || capacity > whole) {
            capacity = whole < needed ? needed : whole;
        }
        // Kept apart from data_, because a failed realloc leaves the old block valid and still
        // owned.
        auto* block = static_cast<uint8_t*>(std::realloc(data_, capacity));
        if (block == nullptr) {
            return false;
        }
        data_ = block;
        capacity_ = capacity;
    }
    if (needed > size_) {
        if (zero) {
            std::memset(data_ + size_, 0, needed - size_);
        }
        size_ = needed;
    }
    return true;
}

void PixelBuffer::assign(size_t n, uint8_t value)
{
    if (n > capacity_) {
        auto* block = static_cast<uint8_t*>(std::realloc(data_, n));
        if (block == nullptr) {
            throw std::bad_alloc();
        }
        data_ = block;
        capacity_ = n;
    }
    if (n != 0) {
        std::memset(data_, value, n);
    }
    size_ = n;
}

// If realloc fails, the larger block stays in use; at n of 0 the block is kept for later growth.
void PixelBuffer::shrink(size_t n)
{
    if (n >= size_) {
        return;
    }
    size_ = n;
    if (n != 0) {
        if (auto* block = static_cast<uint8_t*>(std::realloc(data_, n))) {
            data_ = block;
            capacity_ = n;
        }
    }
}

bool operator==(const PixelBuffer& a, const std::vector<uint8_t>& b)
{
    return a.size_ == b.size() && (a.size_ == 0 || std::memcmp(a.data_, b.data(), a.size_) == 0);
}

// The picture only points into raster and paletteStore, so both must stay alive and unchanged
// while it is used.
WpgHostPicture pictureOf(const Raster& raster, std::vector<uint8_t>& paletteStore)
{
    WpgHostPicture p;
    std::memset(&p, 0, sizeof p);
    p.width = raster.width;
    p.height = raster.height;
    p.pixels = raster.pixels.data();
    if (!raster.indexed) {
        p.format = raster.channels == 4 ? WPG_HOST_PIXELS_RGBA : WPG_HOST_PIXELS_RGB;
        return p;
    }
    p.format = WPG_HOST_PIXELS_PALETTE;
    paletteStore.clear();
    for (const Rgb& c : raster.palette) {
        paletteStore.insert(paletteStore.end(), {c.r, c.g, c.b});
    }
    p.paletteCount = static_cast<int32_t>(raster.palette.size());
    p.palette = paletteStore.data();
    // Alpha is passed on only when it has one value for each palette entry.
    p.paletteAlpha = raster.paletteAlpha.size() == raster.palette.size() && !raster.palette.empty()
                         ? raster.paletteAlpha.data()
                         : nullptr;
    return p;
}

}  // namespace wpgtool
