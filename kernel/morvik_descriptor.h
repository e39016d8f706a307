// What the stand-in kernel keeps in an image record besides the fields every
// host knows.  A host that uses the stand-in reads it to learn how the rows a
// filter delivers are laid out; a host with its own kernel has its own ways.
#ifndef WPGFLT_KERNEL_MORVIK_DESCRIPTOR_H
#define WPGFLT_KERNEL_MORVIK_DESCRIPTOR_H

#include <stdint.h>
#include <string.h>

#include "host/wpgflt.h"

#ifdef __cplusplus
extern "C" {
#endif

// The layout of the image's own data, before any depth conversion: the rows
// as a filter hands them to rowCallback, packed at bitsPerPixel, rowBytes
// bytes each, colours from colorTable[0 .. colorsUsed - 1].  It lives in the
// 16 host bytes at offset 0x03C of the descriptor.
//  - kernInitDescriptor writes it for the image it describes (colorsUsed 0);
//  - kernPaletteChanged copies the descriptor's colorsUsed into it;
//  - kernConvBegin writes it again from the descriptor as it stands, so that
//    it keeps the source once the filter has moved bitsPerPixel, bytesPerRow
//    and colorsUsed to the requested depth.
// After a load, bitsPerPixel here differing from the descriptor's own says the
// host must convert the rows itself (this kernel converts no pixels).
typedef struct MorvikSourceLayout {
    uint32_t tag;  // MORVIK_SOURCE_TAG once written
    int32_t bitsPerPixel;
    int32_t rowBytes;  // (width x bitsPerPixel + 7) / 8, not padded
    int32_t colorsUsed;
} MorvikSourceLayout;

enum { MORVIK_SOURCE_TAG = 0x4C53564Du };  // "MVSL"
enum { MORVIK_SOURCE_OFFSET = 0x03C };

FLT_STATIC_ASSERT(sizeof(MorvikSourceLayout) == 16, "MorvikSourceLayout fills the host range");
FLT_CHECK_OFFSET(ImageDescriptor, reserved1, MORVIK_SOURCE_OFFSET);

// Copies the record out of a descriptor; 0 when this kernel has not written it.
static inline int32_t morvikSourceLayout(const ImageDescriptor* image, MorvikSourceLayout* out)
{
    memcpy(out, (const uint8_t*)image + MORVIK_SOURCE_OFFSET, sizeof *out);
    return out->tag == MORVIK_SOURCE_TAG ? 1 : 0;
}

#ifdef __cplusplus
}
#endif

#endif
