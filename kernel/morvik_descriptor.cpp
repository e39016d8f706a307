// The stand-in kernel's image-record operations.
#include <cstdint>

#include "host/morvik.h"
#include "host/wpgflt.h"

#define KERNEL_API extern "C" FLT_EXPORT

KERNEL_API int32_t FLT_CALL kernInitDescriptor(ImageDescriptor* image, int32_t width,
                                               int32_t height, int32_t bits)
{
    if (image == nullptr) {
        return -1;
    }
    image->width = width;
    image->height = height;
    image->bitsPerPixel = bits;
    image->bytesPerRow =
        static_cast<int32_t>((static_cast<int64_t>(width) * bits + 31) / 32 * 4);
    return 0;
}

KERNEL_API int32_t FLT_CALL kernPaletteChanged(ImageDescriptor*)
{
    return 0;
}

KERNEL_API int32_t FLT_CALL kernConvBegin(ImageDescriptor*)
{
    return 0;
}

KERNEL_API int32_t FLT_CALL kernConvPalette(ImageDescriptor* image, int32_t, int32_t)
{
    return image == nullptr ? 0 : 1;
}

KERNEL_API int32_t FLT_CALL kernConvTarget(ImageDescriptor*)
{
    return 0;
}

KERNEL_API int32_t FLT_CALL kernConvCommit(ImageDescriptor*)
{
    return 0;
}
