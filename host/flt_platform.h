// Platform layer shared by the filter, the kernel and every host.
// On 32-bit Windows the entry points, host callbacks and kernel operations use
// __cdecl; elsewhere the platform's default C convention.  On other systems this
// header supplies our own declarations of the two bitmap layouts the image
// record embeds and of the string copy the info query uses.
#ifndef WPGFLT_HOST_FLT_PLATFORM_H
#define WPGFLT_HOST_FLT_PLATFORM_H

#include <stdint.h>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#define FLT_CALL __cdecl
#else
#define FLT_CALL
#define WINAPI

typedef struct tagBITMAPINFOHEADER {
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight;
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
} BITMAPINFOHEADER;

typedef struct tagRGBQUAD {
    uint8_t rgbBlue;
    uint8_t rgbGreen;
    uint8_t rgbRed;
    uint8_t rgbReserved;
} RGBQUAD;

// Copies a zero-terminated string including its terminator; returns dst.
static inline char* lstrcpyA(char* dst, const char* src)
{
    char* out = dst;
    while ((*out++ = *src++) != '\0') {
    }
    return dst;
}
#endif

#if defined(_WIN32)
#define FLT_EXPORT
#else
#define FLT_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define FLT_EXTERN_C extern "C"
#else
#define FLT_EXTERN_C
#endif

#endif
