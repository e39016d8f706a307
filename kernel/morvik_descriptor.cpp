// The stand-in kernel's image-record operations.  It converts no pixels: the
// conversion calls keep the descriptor consistent and leave in it, as
// MorvikSourceLayout, what a host needs to convert the delivered rows itself.
#include "kernel/morvik_descriptor.h"

#include <cstdint>
#include <cstring>

#include "host/morvik.h"
#include "host/wpgflt.h"

#define KERNEL_API extern "C" FLT_EXPORT

namespace
{

constexpr int32_t KERN_OK = 0;
constexpr int32_t KERN_FAILED = -1;
constexpr int32_t CONV_PALETTE_FAILED = 0;
constexpr int32_t CONV_PALETTE_OK = 1;
constexpr int64_t BITS_PER_BYTE = 8;

bool fitsInt32(int64_t value)
{
    return value >= 0 && value <= INT32_MAX;
}

// Bytes of one host row: the bits rounded up to whole 32-bit words.
int64_t paddedRowBytes(int32_t width, int32_t bits)
{
    return FLT_PADDED_ROW_BYTES(static_cast<int64_t>(width), static_cast<int64_t>(bits));
}

// Bytes of one packed row as a filter delivers it.
int64_t packedRowBytes(int32_t width, int32_t bits)
{
    return (static_cast<int64_t>(width) * bits + BITS_PER_BYTE - 1) / BITS_PER_BYTE;
}

MorvikSourceLayout* sourceLayout(ImageDescriptor* image)
{
    return reinterpret_cast<MorvikSourceLayout*>(image->reserved1);
}

// Notes the descriptor's present layout as the image's own.
void recordSource(ImageDescriptor* image)
{
    const int64_t rowBytes = packedRowBytes(image->width, image->bitsPerPixel);
    MorvikSourceLayout layout{MORVIK_SOURCE_TAG, image->bitsPerPixel,
                              fitsInt32(rowBytes) ? static_cast<int32_t>(rowBytes) : 0,
                              image->colorsUsed};
    std::memcpy(sourceLayout(image), &layout, sizeof layout);
}

}  // namespace

// Describes an image of width x height at bits per pixel.  Sizes that no
// image can have are refused and leave the descriptor as it was.
KERNEL_API int32_t FLT_CALL kernInitDescriptor(ImageDescriptor* image, int32_t width,
                                               int32_t height, int32_t bits)
{
    if (image == nullptr || width < 0 || height < 0 || bits < 1) {
        return KERN_FAILED;
    }
    const int64_t bytesPerRow = paddedRowBytes(width, bits);
    const int64_t rowBytes = packedRowBytes(width, bits);
    if (!fitsInt32(bytesPerRow) || !fitsInt32(rowBytes)) {
        return KERN_FAILED;
    }
    image->width = width;
    image->height = height;
    image->bitsPerPixel = bits;
    image->bytesPerRow = static_cast<int32_t>(bytesPerRow);
    const MorvikSourceLayout layout{MORVIK_SOURCE_TAG, bits, static_cast<int32_t>(rowBytes), 0};
    std::memcpy(sourceLayout(image), &layout, sizeof layout);
    return KERN_OK;
}

KERNEL_API int32_t FLT_CALL kernPaletteChanged(ImageDescriptor* image)
{
    if (image == nullptr) {
        return KERN_FAILED;
    }
    MorvikSourceLayout layout;
    if (morvikSourceLayout(image, &layout) != 0) {
        layout.colorsUsed = image->colorsUsed;
        std::memcpy(sourceLayout(image), &layout, sizeof layout);
    }
    return KERN_OK;
}

KERNEL_API int32_t FLT_CALL kernConvBegin(ImageDescriptor* image)
{
    if (image == nullptr) {
        return KERN_FAILED;
    }
    recordSource(image);
    return KERN_OK;
}

// Accepts any palette of at least one colour; the stand-in builds none.
KERNEL_API int32_t FLT_CALL kernConvPalette(ImageDescriptor* image, int32_t first,
                                            int32_t colorCount)
{
    if (image == nullptr || first < 0 || colorCount < 1) {
        return CONV_PALETTE_FAILED;
    }
    return CONV_PALETTE_OK;
}

// The target is what the caller left in the descriptor; only the row size is
// made to agree with its width and depth.
KERNEL_API int32_t FLT_CALL kernConvTarget(ImageDescriptor* image)
{
    if (image == nullptr || image->width < 0 || image->bitsPerPixel < 1) {
        return KERN_FAILED;
    }
    const int64_t bytesPerRow = paddedRowBytes(image->width, image->bitsPerPixel);
    if (!fitsInt32(bytesPerRow)) {
        return KERN_FAILED;
    }
    image->bytesPerRow = static_cast<int32_t>(bytesPerRow);
    return KERN_OK;
}

KERNEL_API int32_t FLT_CALL kernConvCommit(ImageDescriptor* image)
{
    return image == nullptr ? KERN_FAILED : KERN_OK;
}
