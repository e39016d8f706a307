/* The filter's public interface: result codes, the image record, the parameter
 * blocks and the four exported entry points.  The records have the host's
 * 32-bit little-endian layout; on 64-bit builds they keep their field order,
 * with pointers and host words that may carry a pointer widened to uintptr_t. */
#ifndef FLT_WPGFLT_H
#define FLT_WPGFLT_H

#include <stddef.h>
#include <stdint.h>

#include "flt_platform.h"

/* The release these headers belong to (major.minor.patch); a new major
 * version is a new SONAME and a new CMake package major version. */
#define FLT_VERSION_MAJOR 1
#define FLT_VERSION_MINOR 0
#define FLT_VERSION_PATCH 0
#define FLT_VERSION_STRING "1.0.0"

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes: 1 success, 0 a stop, negative a failure.  FLT_ERR_SHORTHEADER
 * is internal to the record walk and never returned by an entry point. */
enum {
    FLT_OK = 1,
    FLT_STOPPED = 0,
    FLT_ERR_NOMEM = -1,
    FLT_ERR_WRITE = -5,
    FLT_ERR_SHORTHEADER = -7,
    FLT_ERR_FORMAT = -9,
    FLT_ERR_OPEN = -10,
    FLT_ERR_CREATE = -14,
    FLT_ERR_DEPTH = -27
};

/* The host's format code for WPG. */
enum { FLT_FORMAT_WPG = 54 };

/* Bits of ImageDescriptor.flags that the filter uses. */
enum { DESC_SKIP_INIT = 0x1, DESC_CONVERT = 0x400, DESC_LOAD_MARK = 0x800 };

/* Also declared by morvik.h; C before C11 allows a typedef only once. */
#ifndef FLT_IMAGE_DESCRIPTOR_DECLARED
#define FLT_IMAGE_DESCRIPTOR_DECLARED
typedef struct ImageDescriptor ImageDescriptor;
#endif

struct ImageDescriptor {
    uint8_t reserved0[40];
    int32_t formatCode;
    int32_t width;
    int32_t height;
    int32_t bitsPerPixel;
    int32_t bytesPerRow;
    uint8_t reserved1[16];
    uint32_t flags;
    int32_t colorsUsed;
    FltBitmapInfoHeader infoHeader;
    FltRgbQuad colorTable[256];
    uint8_t reserved2[24];
    int32_t rowOrder;
    int32_t loadOption;
};

/* Bytes of one row of a host image (bytesPerRow): width times bits per pixel,
 * rounded up to whole 32-bit words.  Computed in the operands' own type: a
 * caller whose product may pass 31 bits widens them first. */
#define FLT_PADDED_ROW_BYTES(width, bits) (((width) * (bits) + 31) / 32 * 4)

typedef struct FltFileInfo {
    int32_t formatCode;
    uint8_t reserved0[16];
    int32_t width;
    int32_t height;
    int32_t bitsPerPixel;
    uint8_t reserved1[4];
    uint32_t imageSize;
    char compressionName[11];
} FltFileInfo;

typedef struct FltInfoParams {
    uint8_t reserved0[4];
    int32_t fileHandle;
    FltFileInfo* fileInfo;
} FltInfoParams;

/* Receives one decoded row: the image record, the row buffer, the number of
 * rows (always 1) and the host's callbackData.  1 continues; anything else stops. */
typedef int32_t(FLT_CALL* FltRowCallback)(ImageDescriptor* image, uint8_t* row, int32_t lines,
                                          uintptr_t callbackData);

typedef struct FltLoadParams {
    const char* fileName;
    ImageDescriptor* image;
    FltRowCallback rowCallback;
    uintptr_t callbackData;
    uint8_t host0[512];
    int32_t readBufferSize;
} FltLoadParams;

/* Makes a copy of image at requestedBits; stores it and its row buffer through
 * preparedImage and rowBuffer.  A result of 1 or more is success. */
typedef int32_t(FLT_CALL* FltPrepareFn)(ImageDescriptor* image, ImageDescriptor** preparedImage,
                                        int32_t requestedBits, uintptr_t* convState,
                                        uint8_t** rowBuffer, int32_t one, uintptr_t hostArg1,
                                        uintptr_t hostArg2, uintptr_t* prepState);
/* Fills rowBuffer with row rowIndex of the prepared image.  Exactly 1 is success. */
typedef int32_t(FLT_CALL* FltFetchFn)(ImageDescriptor* image, ImageDescriptor* preparedImage,
                                      uint8_t* rowBuffer, int32_t rowIndex, int32_t one,
                                      uintptr_t convState, uintptr_t hostArg1, uintptr_t hostArg2);
/* Releases what prepareFn made; its result is ignored. */
typedef int32_t(FLT_CALL* FltCleanupFn)(ImageDescriptor* image, ImageDescriptor** preparedImage,
                                        uintptr_t* convState, uint8_t** rowBuffer,
                                        uintptr_t* prepState);

typedef struct FltSaveParams {
    const char* fileName;
    ImageDescriptor* image;
    int32_t requestedBits;
    uint8_t host0[4];
    uintptr_t convState;
    uintptr_t hostArg1;
    uintptr_t hostArg2;
    uint8_t host1[512];
    FltPrepareFn prepareFn;
    FltCleanupFn cleanupFn;
    FltFetchFn fetchFn;
} FltSaveParams;

/* Exported entry points (ordinals 1, 100, 101, 102 in the Windows library).
 * DllMain answers 1 to every notification; on Windows it is the platform's own. */
#if !defined(_WIN32)
FLT_EXPORT int32_t DllMain(void* module, uint32_t reason, void* reserved);
#endif
FLT_EXPORT int32_t FLT_CALL fltInfo(FltInfoParams* params);
FLT_EXPORT int32_t FLT_CALL fltLoad(FltLoadParams* params);
FLT_EXPORT int32_t FLT_CALL fltSave(FltSaveParams* params);

/* Ordinals of the exports in wpgflt.dll. */
enum { FLT_ORD_DLLMAIN = 1, FLT_ORD_INFO = 100, FLT_ORD_LOAD = 101, FLT_ORD_SAVE = 102 };

#ifdef __cplusplus
}
#endif

/* The host's 32-bit layout, checked field by field wherever pointers are 32 bits. */
#define FLT_CHECK_OFFSET(type, field, offset)                                                      \
    FLT_STATIC_ASSERT(offsetof(type, field) == (offset), #type "." #field " is not at " #offset)

/* The image record holds no pointers, so its layout is the same on every target. */
FLT_CHECK_OFFSET(ImageDescriptor, reserved0, 0x000);
FLT_CHECK_OFFSET(ImageDescriptor, formatCode, 0x028);
FLT_CHECK_OFFSET(ImageDescriptor, width, 0x02C);
FLT_CHECK_OFFSET(ImageDescriptor, height, 0x030);
FLT_CHECK_OFFSET(ImageDescriptor, bitsPerPixel, 0x034);
FLT_CHECK_OFFSET(ImageDescriptor, bytesPerRow, 0x038);
FLT_CHECK_OFFSET(ImageDescriptor, reserved1, 0x03C);
FLT_CHECK_OFFSET(ImageDescriptor, flags, 0x04C);
FLT_CHECK_OFFSET(ImageDescriptor, colorsUsed, 0x050);
FLT_CHECK_OFFSET(ImageDescriptor, infoHeader, 0x054);
FLT_CHECK_OFFSET(ImageDescriptor, infoHeader.biSize, 0x054);
FLT_CHECK_OFFSET(ImageDescriptor, infoHeader.biWidth, 0x058);
FLT_CHECK_OFFSET(ImageDescriptor, infoHeader.biHeight, 0x05C);
FLT_CHECK_OFFSET(ImageDescriptor, infoHeader.biPlanes, 0x060);
FLT_CHECK_OFFSET(ImageDescriptor, infoHeader.biBitCount, 0x062);
FLT_CHECK_OFFSET(ImageDescriptor, infoHeader.biCompression, 0x064);
FLT_CHECK_OFFSET(ImageDescriptor, infoHeader.biSizeImage, 0x068);
FLT_CHECK_OFFSET(ImageDescriptor, infoHeader.biXPelsPerMeter, 0x06C);
FLT_CHECK_OFFSET(ImageDescriptor, infoHeader.biYPelsPerMeter, 0x070);
FLT_CHECK_OFFSET(ImageDescriptor, infoHeader.biClrUsed, 0x074);
FLT_CHECK_OFFSET(ImageDescriptor, infoHeader.biClrImportant, 0x078);
FLT_CHECK_OFFSET(ImageDescriptor, colorTable, 0x07C);
FLT_CHECK_OFFSET(ImageDescriptor, reserved2, 0x47C);
FLT_CHECK_OFFSET(ImageDescriptor, rowOrder, 0x494);
FLT_CHECK_OFFSET(ImageDescriptor, loadOption, 0x498);
FLT_STATIC_ASSERT(sizeof(ImageDescriptor) == 0x49C, "ImageDescriptor is 0x49C bytes");

FLT_CHECK_OFFSET(FltFileInfo, formatCode, 0x00);
FLT_CHECK_OFFSET(FltFileInfo, reserved0, 0x04);
FLT_CHECK_OFFSET(FltFileInfo, width, 0x14);
FLT_CHECK_OFFSET(FltFileInfo, height, 0x18);
FLT_CHECK_OFFSET(FltFileInfo, bitsPerPixel, 0x1C);
FLT_CHECK_OFFSET(FltFileInfo, reserved1, 0x20);
FLT_CHECK_OFFSET(FltFileInfo, imageSize, 0x24);
FLT_CHECK_OFFSET(FltFileInfo, compressionName, 0x28);

/* The parameter blocks hold pointers: their offsets are the host's where
 * pointers are 32 bits wide.  Tested in the check itself rather than with
 * UINTPTR_MAX, which C++98 hosts may not see. */
#define FLT_CHECK_OFFSET32(type, field, offset)                                                    \
    FLT_STATIC_ASSERT(sizeof(void*) != 4 || offsetof(type, field) == (offset),                     \
                      #type "." #field " is not at " #offset)
#define FLT_CHECK_SIZE32(type, size)                                                               \
    FLT_STATIC_ASSERT(sizeof(void*) != 4 || sizeof(type) == (size), #type " is " #size " bytes")

FLT_CHECK_OFFSET32(FltInfoParams, reserved0, 0x00);
FLT_CHECK_OFFSET32(FltInfoParams, fileHandle, 0x04);
FLT_CHECK_OFFSET32(FltInfoParams, fileInfo, 0x08);

FLT_CHECK_OFFSET32(FltLoadParams, fileName, 0x000);
FLT_CHECK_OFFSET32(FltLoadParams, image, 0x004);
FLT_CHECK_OFFSET32(FltLoadParams, rowCallback, 0x008);
FLT_CHECK_OFFSET32(FltLoadParams, callbackData, 0x00C);
FLT_CHECK_OFFSET32(FltLoadParams, host0, 0x010);
FLT_CHECK_OFFSET32(FltLoadParams, readBufferSize, 0x210);
FLT_CHECK_SIZE32(FltLoadParams, 0x214);

FLT_CHECK_OFFSET32(FltSaveParams, fileName, 0x000);
FLT_CHECK_OFFSET32(FltSaveParams, image, 0x004);
FLT_CHECK_OFFSET32(FltSaveParams, requestedBits, 0x008);
FLT_CHECK_OFFSET32(FltSaveParams, host0, 0x00C);
FLT_CHECK_OFFSET32(FltSaveParams, convState, 0x010);
FLT_CHECK_OFFSET32(FltSaveParams, hostArg1, 0x014);
FLT_CHECK_OFFSET32(FltSaveParams, hostArg2, 0x018);
FLT_CHECK_OFFSET32(FltSaveParams, host1, 0x01C);
FLT_CHECK_OFFSET32(FltSaveParams, prepareFn, 0x21C);
FLT_CHECK_OFFSET32(FltSaveParams, cleanupFn, 0x220);
FLT_CHECK_OFFSET32(FltSaveParams, fetchFn, 0x224);
FLT_CHECK_SIZE32(FltSaveParams, 0x228);

#endif
