/* Platform layer shared by the filter, the kernel and every host.
 * On 32-bit Windows the entry points, host callbacks and kernel operations use
 * __cdecl; elsewhere the platform's default C convention.  The two bitmap
 * layouts the image record embeds are FltBitmapInfoHeader and FltRgbQuad: on
 * Windows the platform's own BITMAPINFOHEADER and RGBQUAD, elsewhere our
 * declarations of the same layouts, so that a host keeps those names for its
 * own use.  Every header here is plain C89 and C++98. */
#ifndef FLT_PLATFORM_H
#define FLT_PLATFORM_H

#include <stdint.h>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#define FLT_CALL __cdecl

typedef BITMAPINFOHEADER FltBitmapInfoHeader;
typedef RGBQUAD FltRgbQuad;
#else
#define FLT_CALL

typedef struct FltBitmapInfoHeader {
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
} FltBitmapInfoHeader;

typedef struct FltRgbQuad {
    uint8_t rgbBlue;
    uint8_t rgbGreen;
    uint8_t rgbRed;
    uint8_t rgbReserved;
} FltRgbQuad;
#endif

#if !defined(_WIN32) && defined(__GNUC__)
#define FLT_EXPORT __attribute__((visibility("default")))
#else
#define FLT_EXPORT
#endif

#ifdef __cplusplus
#define FLT_EXTERN_C extern "C"
#else
#define FLT_EXTERN_C
#endif

/* Compile-time checks where the language has them (C11, C++11); elsewhere a
 * typedef of an array whose size is -1 when the condition fails, named after
 * the line so that every check has a name of its own. */
#if defined(__cplusplus) && (__cplusplus >= 201103L || (defined(_MSC_VER) && _MSC_VER >= 1600))
#define FLT_STATIC_ASSERT(cond, text) static_assert(cond, text)
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define FLT_STATIC_ASSERT(cond, text) _Static_assert(cond, text)
#else
#define FLT_STATIC_ASSERT_NAME2(line) FltStaticAssert##line
#define FLT_STATIC_ASSERT_NAME(line) FLT_STATIC_ASSERT_NAME2(line)
#define FLT_STATIC_ASSERT(cond, text) typedef char FLT_STATIC_ASSERT_NAME(__LINE__)[(cond) ? 1 : -1]
#endif

#endif
