/* The host kernel's operations, as the filter imports them.  On Windows they
 * come from Morvik.dll by ordinal (the numbers below); on other systems they
 * are plain C symbols of libmorvik.so, so a host's own kernel can stand in. */
#ifndef FLT_MORVIK_H
#define FLT_MORVIK_H

#include "flt_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Also declared by wpgflt.h; C before C11 allows a typedef only once. */
#ifndef FLT_IMAGE_DESCRIPTOR_DECLARED
#define FLT_IMAGE_DESCRIPTOR_DECLARED
typedef struct ImageDescriptor ImageDescriptor;
#endif

/* Ordinals of the operations in Morvik.dll. */
enum {
    KERN_ORD_INIT_DESCRIPTOR = 146,
    KERN_ORD_CONV_PALETTE = 171,
    KERN_ORD_CONV_TARGET = 182,
    KERN_ORD_PALETTE_CHANGED = 183,
    KERN_ORD_CONV_BEGIN = 187,
    KERN_ORD_CONV_COMMIT = 188,
    KERN_ORD_ALLOC = 203,
    KERN_ORD_FREE = 208,
    KERN_ORD_CLOSE = 217,
    KERN_ORD_OPEN = 218,
    KERN_ORD_READ = 219,
    KERN_ORD_SEEK = 220,
    KERN_ORD_WRITE = 221
};

/* Open flags and permissions: the bit values of the platform's low-level open call. */
enum {
    KERN_O_RDWR = 0x0002,
    KERN_O_CREAT = 0x0100,
    KERN_O_TRUNC = 0x0200,
    KERN_O_BINARY = 0x8000,
    KERN_O_LOAD = KERN_O_BINARY,                                             /* 0x8000 */
    KERN_O_SAVE = KERN_O_BINARY | KERN_O_TRUNC | KERN_O_CREAT | KERN_O_RDWR, /* 0x8302 */
    KERN_S_IREAD = 0x0100,
    KERN_S_IWRITE = 0x0080
};

/* Seek origins. */
enum { KERN_SEEK_SET = 0, KERN_SEEK_CUR = 1 };

/* File operations: unbuffered byte-stream calls on a binary file.  A handle is
 * negative on failure; read and write return the count moved (negative on
 * error); seek returns the new position from the start of the file. */
int32_t FLT_CALL kernOpen(const char* fileName, int32_t flags, int32_t permission);
int32_t FLT_CALL kernRead(int32_t handle, void* buffer, int32_t count);
int32_t FLT_CALL kernSeek(int32_t handle, int32_t offset, int32_t origin);
int32_t FLT_CALL kernWrite(int32_t handle, const void* buffer, int32_t count);
int32_t FLT_CALL kernClose(int32_t handle);

/* Memory blocks; a null block means failure. */
void* FLT_CALL kernAlloc(int32_t size);
int32_t FLT_CALL kernFree(void* block);

/* Image-record operations; kernConvPalette returns 0 on failure. */
int32_t FLT_CALL kernInitDescriptor(ImageDescriptor* image, int32_t width, int32_t height,
                                    int32_t bits);
int32_t FLT_CALL kernPaletteChanged(ImageDescriptor* image);
int32_t FLT_CALL kernConvBegin(ImageDescriptor* image);
int32_t FLT_CALL kernConvPalette(ImageDescriptor* image, int32_t first, int32_t colorCount);
int32_t FLT_CALL kernConvTarget(ImageDescriptor* image);
int32_t FLT_CALL kernConvCommit(ImageDescriptor* image);

#ifdef __cplusplus
}
#endif

#endif
