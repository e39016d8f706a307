/* The C89 twin of consumer.cpp: prints "WIDTH HEIGHT DEPTH ROWS" of a WPG
 * file's bitmap, through the installed headers and libraries. */
#include <stdio.h>
#include <string.h>

#include <wpgflt/morvik.h>
#include <wpgflt/wpgflt.h>

/* Asks fltInfo for the bitmap's size through an open handle, then gives fltLoad the same file by
   name and collects its rows through countRow. The callback adds its lines argument, not 1 per
   call, to the int whose address main passes in callbackData, so rows ends as the total over the
   callbacks. */
static int32_t FLT_CALL countRow(ImageDescriptor* image, uint8_t* row, int32_t lines,
                                 uintptr_t data)
{
    (void)image;
    (void)row;
    *(int*)data += lines;
    return FLT_OK;
}

static ImageDescriptor image;
/* Static storage zeroes both structures, so the members that main leaves unset are 0 or null. */
static FltLoadParams load;

int main(int argc, char** argv)
{
    FltFileInfo info;
    FltInfoParams infoParams;
    int32_t handle;
    int32_t result;
    int rows = 0;

    if (argc != 2) {
        fprintf(stderr, "usage: consumer_c FILE.wpg\n");
        return 2;
    }
    handle = kernOpen(argv[1], KERN_O_LOAD, KERN_S_IREAD);
    if (handle < 0) {
        fprintf(stderr, "consumer_c: cannot open %s\n", argv[1]);
        return 1;
    }
    memset(&info, 0, sizeof info);
    memset(&infoParams, 0, sizeof infoParams);
    infoParams.fileHandle = handle;
    infoParams.fileInfo = &info;
    result = fltInfo(&infoParams);
    /* Closed before the result is tested, so the failure return leaves no open handle. */
    kernClose(handle);
    if (result != FLT_OK) {
        fprintf(stderr, "consumer_c: fltInfo gave %d\n", (int)result);
        return 1;
    }

    image.bitsPerPixel = info.bitsPerPixel;
    load.fileName = argv[1];
    load.image = &image;
    load.rowCallback = countRow;
    load.callbackData = (uintptr_t)&rows;
    load.readBufferSize = 4096;
    result = fltLoad(&load);
    if (result != FLT_OK) {
        fprintf(stderr, "consumer_c: fltLoad gave %d\n", (int)result);
        return 1;
    }
    printf("%d %d %d %d\n", (int)info.width, (int)info.height, (int)info.bitsPerPixel, rows);
    return 0;
}
