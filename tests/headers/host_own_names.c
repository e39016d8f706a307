/* A host with a bitmap reader of its own, whose names are those of the
 * Windows bitmap layouts: the filter's headers must leave them to it. */
#include <stdint.h>

#define WINAPI /* this host's calling convention for its own helpers */

typedef struct BITMAPINFOHEADER {
    uint32_t size;
    int32_t width;
    int32_t height;
} BITMAPINFOHEADER;

typedef struct tagRGBQUAD {
    uint8_t red;
    uint8_t green;
    uint8_t blue;
} RGBQUAD;

char* WINAPI lstrcpyA(char* dst, const char* src, int32_t limit);

#include <wpgflt/morvik.h>
#include <wpgflt/wpgflt.h>

char* WINAPI lstrcpyA(char* dst, const char* src, int32_t limit)
{
    int32_t i = 0;
    for (; i + 1 < limit && src[i] != '\0'; ++i) {
        dst[i] = src[i];
    }
    dst[i] = '\0';
    return dst;
}

int32_t hostWidth(const BITMAPINFOHEADER* own, const RGBQUAD* ownColor, ImageDescriptor* image);

int32_t hostWidth(const BITMAPINFOHEADER* own, const RGBQUAD* ownColor, ImageDescriptor* image)
{
    FltRgbQuad* entry = &image->colorTable[0];
    entry->rgbRed = ownColor->red;
    image->infoHeader.biWidth = own->width;
    return image->infoHeader.biWidth + (int32_t)sizeof(FltBitmapInfoHeader);
}
