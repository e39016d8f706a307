// Prints the size of a WPG file's bitmap and the number of rows it loads:
// "WIDTH HEIGHT DEPTH ROWS".
#include <cstdio>
#include <cstring>

#include <wpgflt/morvik.h>
#include <wpgflt/wpgflt.h>

namespace
{

// Finds the bitmap's size with fltInfo, then passes the path to fltLoad and totals the rows that
// countRow is told of. The two calls take the file differently: fltInfo an open handle, fltLoad
// the file name. The address of the running total travels as an integer in callbackData and is
// cast back to int* in the callback, so rows in main must outlive the load.
int32_t FLT_CALL countRow(ImageDescriptor*, uint8_t*, int32_t lines, uintptr_t data)
{
    *reinterpret_cast<int*>(data) += lines;
    return FLT_OK;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: consumer FILE.wpg\n");
        return 2;
    }
    const int32_t handle = kernOpen(argv[1], KERN_O_LOAD, KERN_S_IREAD);
    if (handle < 0) {
        std::fprintf(stderr, "consumer: cannot open %s\n", argv[1]);
        return 1;
    }
    FltFileInfo info;
    std::memset(&info, 0, sizeof info);
    FltInfoParams infoParams;
    std::memset(&infoParams, 0, sizeof infoParams);
    infoParams.fileHandle = handle;
    infoParams.fileInfo = &info;
    const int32_t infoResult = fltInfo(&infoParams);
    kernClose(handle);
    if (infoResult != FLT_OK) {
        std::fprintf(stderr, "consumer: fltInfo gave %d\n", infoResult);
        return 1;
    }

    // This and load are static and start zeroed, unlike the two locals above, which need memset.
    static ImageDescriptor image;
    image.bitsPerPixel = info.bitsPerPixel;
    static FltLoadParams load;
    int rows = 0;
    load.fileName = argv[1];
    load.image = &image;
    load.rowCallback = countRow;
    load.callbackData = reinterpret_cast<uintptr_t>(&rows);
    load.readBufferSize = 4096;
    const int32_t loadResult = fltLoad(&load);
    if (loadResult != FLT_OK) {
        std::fprintf(stderr, "consumer: fltLoad gave %d\n", loadResult);
        return 1;
    }
    std::printf("%d %d %d %d\n", info.width, info.height, info.bitsPerPixel, rows);
    return 0;
}
