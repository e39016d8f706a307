// What the codec's parts share: the module's object count, the filter the
// host layer loaded, the classes' constructors, and HRESULTs for the host
// layer's results.
#ifndef WPGFLT_PLUGINS_WIC_CODEC_H
#define WPGFLT_PLUGINS_WIC_CODEC_H

#include <windows.h>

#include <wincodec.h>
#include <wincodecsdk.h>

#include <atomic>
#include <cstdint>

#include "hostkit/wpghost.h"

namespace wpgwic
{

// Live objects and server locks; DllCanUnloadNow answers from it.
extern std::atomic<long> moduleUsers;
// This DLL, from DllMain.
extern HMODULE moduleHandle;

// Counts an object of the module for as long as it lives.
struct ModuleUser {
    ModuleUser()
    {
        ++moduleUsers;
    }
    ~ModuleUser()
    {
        --moduleUsers;
    }
    ModuleUser(const ModuleUser&) = delete;
    ModuleUser& operator=(const ModuleUser&) = delete;
};

// The filter, loaded once from beside this DLL; null when it cannot be loaded.
const WpgHostFilter* hostFilter();

// The limits of every load and save: the host layer's defaults (WIC gives
// a caller no way to pass others).  Input read into memory counts against
// maxBytes, the image against maxPixels.
WpgHostLimits codecLimits();

// The HRESULT a caller of WIC expects for a host layer status.
HRESULT resultOf(int32_t status);

HRESULT createDecoder(REFIID iid, void** out);
HRESULT createEncoder(REFIID iid, void** out);

// Reads a whole stream from its current position into memory, refusing more
// than maxBytes (0: no bound) with WINCODEC_ERR_IMAGESIZEOUTOFRANGE.
HRESULT readWholeStream(IStream* stream, uint64_t maxBytes, uint8_t** data, size_t* size);

}  // namespace wpgwic

#endif
