// The library's exported entry points.
#include "host/morvik.h"
#include "host/wpgflt.h"
#include "load/load_setup.h"
#include "save/save_framing.h"
#include "wpg/wpg_scan.h"

namespace
{
constexpr char COMPRESSION_NAME[] = "Run Length";
// The host's rows are padded to whole 32-bit words.
constexpr uint32_t HOST_ROW_ALIGN_BITS = 32;
constexpr uint32_t HOST_ROW_ALIGN_BYTES = HOST_ROW_ALIGN_BITS / 8;

// Copies a zero-terminated string with its terminator: the platform's own
// copy on Windows, the same loop elsewhere.
void copyName(char* dst, const char* src)
{
#if defined(_WIN32)
    lstrcpyA(dst, src);
#else
    while ((*dst++ = *src++) != '\0') {
    }
#endif
}
}  // namespace

// Loading never fails on the filter's account and needs no set-up.
#if defined(_WIN32)
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID)
{
    return 1;
}
#else
extern "C" FLT_EXPORT int32_t DllMain(void*, uint32_t, void*)
{
    return 1;
}
#endif

extern "C" FLT_EXPORT int32_t FLT_CALL fltInfo(FltInfoParams* params)
{
    const int32_t handle = params->fileHandle;
    kernSeek(handle, 0, KERN_SEEK_SET);
    WpgScanResult scan;
    if (wpgScanFile(handle, &scan, 0) != FLT_OK) {
        return FLT_ERR_FORMAT;
    }
    FltFileInfo* info = params->fileInfo;
    info->formatCode = FLT_FORMAT_WPG;
    info->width = scan.width;
    info->height = scan.height;
    info->bitsPerPixel = scan.bitsPerPixel;
    // Unsigned 32-bit arithmetic: a size beyond 32 bits wraps.
    const uint32_t rowBits =
        static_cast<uint32_t>(info->width) * static_cast<uint32_t>(info->bitsPerPixel);
    const uint32_t rowBytes =
        (rowBits + HOST_ROW_ALIGN_BITS - 1) / HOST_ROW_ALIGN_BITS * HOST_ROW_ALIGN_BYTES;
    info->imageSize = rowBytes * static_cast<uint32_t>(info->height);
    copyName(info->compressionName, COMPRESSION_NAME);
    return FLT_OK;
}

extern "C" FLT_EXPORT int32_t FLT_CALL fltLoad(FltLoadParams* params)
{
    return wpgLoadImage(params);
}

extern "C" FLT_EXPORT int32_t FLT_CALL fltSave(FltSaveParams* params)
{
    return wpgSaveImage(params);
}
