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

// The most pixels an image may have and the most bytes of input the codec
// reads into memory (a file of a few hundred bytes can claim 65535 x 65535).
constexpr uint64_t MAX_PIXELS = uint64_t{1} << 28;
constexpr uint64_t MAX_INPUT_BYTES = uint64_t{1} << 30;

// The HRESULT a caller of WIC expects for a host layer status.
HRESULT resultOf(int32_t status);

HRESULT createDecoder(REFIID iid, void** out);
HRESULT createEncoder(REFIID iid, void** out);

// Reads a whole stream from its current position into memory, refusing more
// than maxBytes (0: no bound) with WINCODEC_ERR_IMAGESIZEOUTOFRANGE.
HRESULT readWholeStream(IStream* stream, uint64_t maxBytes, uint8_t** data, size_t* size);

}  // namespace wpgwic

#endif
