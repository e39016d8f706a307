/* A small host of the installed headers, in the subset of C89 that is also
 * C++98: it fills the parameter blocks and takes the entry points' addresses,
 * as a host does before it calls them. */
#include <wpgflt/morvik.h>
#include <wpgflt/wpgflt.h>

#include <string.h>

static int32_t FLT_CALL countRow(ImageDescriptor* image, uint8_t* row, int32_t lines,
                                 uintptr_t callbackData)
{
    (void)image;
    (void)row;
    *(int32_t*)callbackData += lines;
    return FLT_OK;
}

static ImageDescriptor image;
static FltLoadParams load;
static int32_t rows;

typedef int32_t(FLT_CALL* HostLoadFn)(FltLoadParams* params);

HostLoadFn hostPrepare(const char* fileName);

HostLoadFn hostPrepare(const char* fileName)
{
    FltBitmapInfoHeader* header = &image.infoHeader;
    FltRgbQuad white;
    memset(&white, 0xFF, sizeof white);
    image.colorTable[0] = white;
    image.bitsPerPixel = 8;
    image.flags = DESC_CONVERT;
    load.fileName = fileName;
    load.image = &image;
    load.rowCallback = countRow;
    load.callbackData = (uintptr_t)&rows;
    load.readBufferSize = (int32_t)header->biSize + KERN_O_LOAD;
    (void)kernOpen;
    (void)fltInfo;
    (void)fltSave;
    return fltLoad;
}
