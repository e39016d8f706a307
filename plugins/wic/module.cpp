// The COM in-process server: DllMain, the class objects of the decoder and the
// encoder, DllGetClassObject and DllCanUnloadNow, and what the classes share.
#include <new>

#include "codec.h"
#include "wpgwic.h"

namespace wpgwic
{

// What keeps the DLL loaded: references to the class objects and server locks are counted here,
// and DllCanUnloadNow() reads the sum. It is atomic because COM calls may come from several
// threads.
std::atomic<long> moduleUsers{0};
HMODULE moduleHandle = nullptr;

namespace
{

using Creator = HRESULT (*)(REFIID, void**);

// A class object lives as long as the module: it counts only its locks.
class ClassFactory final : public IClassFactory
{
  public:
    explicit ClassFactory(Creator create) : create_(create)
    {
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (out == nullptr) {
            return E_POINTER;
        }
        if (iid == IID_IUnknown || iid == IID_IClassFactory) {
            *out = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The object is static and never deleted, so the reference goes to the module's count and the
    // result is a constant. COM callers may not rely on the returned number.
    ULONG STDMETHODCALLTYPE AddRef() override
    {
        ++moduleUsers;
        return 2;
    }
    ULONG STDMETHODCALLTYPE Release() override
    {
        --moduleUsers;
        return 1;
    }
    // The output is cleared before the aggregation test, so a refused call still leaves null
    // behind.
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override
    {
        if (out == nullptr) {
            return E_POINTER;
        }
        *out = nullptr;
        if (outer != nullptr) {
            return CLASS_E_NOAGGREGATION;
        }
        return create_(iid, out);
    }
    // Each lock needs a matching unlock, as both change the count shared with the references.
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override
    {
        if (lock) {
            ++moduleUsers;
        } else {
            --moduleUsers;
        }
        return S_OK;
    }

  private:
    Creator create_;
};

// The two factories differ only in the function they call to make an object.
ClassFactory decoderFactory(createDecoder);
ClassFactory encoderFactory(createEncoder);

struct LoadedFilter {
    WpgHostFilter* filter = nullptr;
    WpgHostError error{};
};
LoadedFilter loaded;
INIT_ONCE filterOnce = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK openFilter(PINIT_ONCE, PVOID, PVOID*)
{
    // The host layer looks beside the module it is linked into: this DLL.
    wpgHostOpenFilter(nullptr, nullptr, 0, &loaded.filter, &loaded.error);
    // TRUE even when opening failed: the attempt then counts as done and is not repeated, and
    // loaded.filter tells the outcome.
    return TRUE;
}

}  // namespace

// Opens the filter on first use; threads arriving meanwhile wait for that one attempt. The result
// can be null, so callers have to test it.
const WpgHostFilter* hostFilter()
{
    InitOnceExecuteOnce(&filterOnce, openFilter, nullptr, nullptr);
    return loaded.filter;
}

WpgHostLimits codecLimits()
{
    return wpgHostDefaultLimits();
}

// Translates the host layer's status codes for WIC callers; a code without a case becomes an
// internal error.
HRESULT resultOf(int32_t status)
{
    switch (status) {
    case WPG_HOST_OK: return S_OK;
    case WPG_HOST_ERR_ARGUMENT: return E_INVALIDARG;
    case WPG_HOST_ERR_NOMEM: return E_OUTOFMEMORY;
    case WPG_HOST_ERR_FORMAT: return WINCODEC_ERR_BADIMAGE;
    case WPG_HOST_ERR_OPEN: return WINCODEC_ERR_STREAMREAD;
    case WPG_HOST_ERR_WRITE: return WINCODEC_ERR_STREAMWRITE;
    case WPG_HOST_ERR_COLOURS: return WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
    case WPG_HOST_ERR_LIBRARY: return WINCODEC_ERR_COMPONENTINITIALIZEFAILURE;
    case WPG_HOST_ERR_LIMIT: return WINCODEC_ERR_IMAGESIZEOUTOFRANGE;
    default: return WINCODEC_ERR_INTERNALERROR;
    }
}

// Reads from the stream's current position to its end. On success the caller owns the buffer and
// frees it with CoTaskMemFree(), even when size is 0; on failure the outputs stay null and 0. A
// maxBytes of 0 means no limit.
HRESULT readWholeStream(IStream* stream, uint64_t maxBytes, uint8_t** data, size_t* size)
{
    *data = nullptr;
    *size = 0;
    size_t capacity = 0;
    size_t used = 0;
    uint8_t* buffer = nullptr;
    // A seekable stream says how much is left, so one block is enough.
    STATSTG stat{};
    LARGE_INTEGER zero{};
    ULARGE_INTEGER at{};
    if (SUCCEEDED(stream->Stat(&stat, STATFLAG_NONAME)) &&
        SUCCEEDED(stream->Seek(zero, STREAM_SEEK_CUR, &at)) &&
        stat.cbSize.QuadPart >= at.QuadPart) {
        const uint64_t left = stat.cbSize.QuadPart - at.QuadPart;
        if (maxBytes != 0 && left > maxBytes) {
            return WINCODEC_ERR_IMAGESIZEOUTOFRANGE;
        }
        // With 1000 bytes in all and the position at 200, capacity is 801: the read that finds the
        // end still has a byte of room, so the buffer need not grow.
        capacity = static_cast<size_t>(left) + 1;  // one more, to see the end
    }
    for (;;) {
        if (used == capacity) {
            // Reached at once when the size is unknown, since both counts are 0, and later if the
            // stream outgrows its stated size. The steps are 65536, 131072 and so on.
            const size_t grown = capacity < 65536 ? 65536 : capacity * 2;
            if (maxBytes != 0 && used > maxBytes) {
                CoTaskMemFree(buffer);
                return WINCODEC_ERR_IMAGESIZEOUTOFRANGE;
            }
            auto* more = static_cast<uint8_t*>(CoTaskMemRealloc(buffer, grown));
            if (more == nullptr) {
                CoTaskMemFree(buffer);
                return E_OUTOFMEMORY;
            }
            buffer = more;
            capacity = grown;
        } else if (buffer == nullptr) {
            buffer = static_cast<uint8_t*>(CoTaskMemAlloc(capacity));
            if (buffer == nullptr) {
                return E_OUTOFMEMORY;
            }
        }
        const size_t room = capacity - used;
        const ULONG ask = room > 0x40000000u ? 0x40000000u : static_cast<ULONG>(room);
        ULONG got = 0;
        const HRESULT hr = stream->Read(buffer + used, ask, &got);
        if (FAILED(hr)) {
            CoTaskMemFree(buffer);
            return WINCODEC_ERR_STREAMREAD;
        }
        used += got;
        if (maxBytes != 0 && used > maxBytes) {
            CoTaskMemFree(buffer);
            return WINCODEC_ERR_IMAGESIZEOUTOFRANGE;
        }
        // Tested after used is raised, because S_FALSE can come with the last bytes.
        if (got == 0 || hr == S_FALSE) {
            break;
        }
    }
    *data = buffer;
    *size = used;
    return S_OK;
}

}  // namespace wpgwic

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        wpgwic::moduleHandle = instance;
        // Nothing here acts on thread starts and ends, so the notices are turned off.
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

// The factories are static, so nothing is allocated; QueryInterface() counts the reference that
// the caller must release.
STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* out)
{
    if (out == nullptr) {
        return E_POINTER;
    }
    *out = nullptr;
    if (clsid == WPG_WIC_DECODER_CLSID) {
        return wpgwic::decoderFactory.QueryInterface(iid, out);
    }
    if (clsid == WPG_WIC_ENCODER_CLSID) {
        return wpgwic::encoderFactory.QueryInterface(iid, out);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

// The module may go only when no class object reference or lock is left in the count.
STDAPI DllCanUnloadNow()
{
    return wpgwic::moduleUsers.load() == 0 ? S_OK : S_FALSE;
}

}  // extern "C"
