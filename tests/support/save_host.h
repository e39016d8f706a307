// A host for saving in tests: it holds an image as packed rows and supplies
// the prepare, fetch and cleanup functions that fltSave calls, recording every
// call with its arguments.  Header-only, so unit, integration, Windows and
// interoperability tests can all use it.
//
//   savehost::Host host;
//   host.setImage(9, 3, 4, palette, rows);
//   FltSaveParams params = host.params("out.wpg", 4);
//   fltSave(&params);
#ifndef WPGFLT_TESTS_SUPPORT_SAVE_HOST_H
#define WPGFLT_TESTS_SUPPORT_SAVE_HOST_H

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/wpgflt.h"

namespace savehost
{

// Fills host records before use, so that a write the filter must not make shows.
inline constexpr uint8_t SENTINEL = 0xCD;
// Values the host puts in its words of the parameter block.
inline constexpr uintptr_t CONV_STATE = 0x5EED0001u;
inline constexpr uintptr_t HOST_ARG2 = 0x0A2B3C4Du;
inline constexpr uintptr_t PREP_STATE = 0x77665544u;

struct Rgb {
    uint8_t red, green, blue;
};

inline int32_t packedRowLength(int32_t width, int32_t bits)
{
    return bits == 1 ? (width + 7) / 8 : bits == 4 ? (width + 1) / 2 : width;
}

class Host;

// The caller's descriptor, with the host that owns it right after the record:
// what follows the record is the host's, and cleanupFn, which receives no host
// argument, finds the host there.
struct OwnedDescriptor {
    ImageDescriptor image;
    Host* owner;
};

class Host
{
    OwnedDescriptor record_;

  public:
    // The caller's descriptor (FltSaveParams.image) and the copy prepareFn hands back.
    ImageDescriptor& source = record_.image;
    ImageDescriptor prepared;
    // Packed rows in the source image's numbering, rowLength bytes each.
    std::vector<uint8_t> rows;
    int32_t rowLength = 0;
    // The buffer prepareFn hands back; bytes past rowLength stay SENTINEL.
    std::vector<uint8_t> rowBuffer;

    // What the host functions do.
    int32_t prepareResult = 1;
    bool handBackNoImage = false;
    bool handBackNoRowBuffer = false;
    bool storeConvState = false;  // prepareFn stores convStateStored through its 4th argument
    uintptr_t convStateStored = 0;
    int failFetchCall = 0;  // the n-th fetch (1-based) returns fetchFailure
    int32_t fetchFailure = 0;
    // Runs before prepareFn returns, to hand back odd descriptors.
    std::function<void(Host&)> onPrepare;
    // Runs at the start of every fetch, with the row index.
    std::function<void(Host&, int32_t)> onFetch;
    // The convState address prepareFn received.
    uintptr_t* convStateAddress = nullptr;
    // Told of every host call as it happens, e.g. to interleave with kernel calls.
    std::function<void(const std::string&)> onCall;

    // What the host functions were called with.
    std::vector<std::array<uintptr_t, 9>> prepareCalls;
    std::vector<std::array<uintptr_t, 8>> fetchCalls;
    std::vector<std::array<uintptr_t, 5>> cleanupCalls;
    std::vector<int32_t> fetchedRows;
    // What the four words held when cleanupFn was called.
    ImageDescriptor* preparedAtCleanup = nullptr;
    uint8_t* rowBufferAtCleanup = nullptr;
    uintptr_t convStateAtCleanup = 0;
    uintptr_t prepStateAtCleanup = 0;

    Host()
    {
        std::memset(&source, SENTINEL, sizeof source);
        std::memset(&prepared, SENTINEL, sizeof prepared);
        record_.owner = this;
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // An image of the given size and depth; both descriptors describe it,
    // rowOrder 0.  `palette` fills colour-table entries from 0 on, colorsUsed
    // is its size; `packed` holds height rows of the packed row length.
    void setImage(int32_t width, int32_t height, int32_t bits, const std::vector<Rgb>& palette,
                  const std::vector<uint8_t>& packed)
    {
        for (ImageDescriptor* d : {&source, &prepared}) {
            d->width = width;
            d->height = height;
            d->bitsPerPixel = bits;
            d->colorsUsed = static_cast<int32_t>(palette.size());
            d->rowOrder = 0;
        }
        for (size_t i = 0; i < palette.size() && i < 256; ++i) {
            prepared.colorTable[i].rgbRed = palette[i].red;
            prepared.colorTable[i].rgbGreen = palette[i].green;
            prepared.colorTable[i].rgbBlue = palette[i].blue;
        }
        rowLength = packedRowLength(width, bits);
        rows = packed;
        rowBuffer.assign(static_cast<size_t>(rowLength) + 16, SENTINEL);
    }

    // A parameter block for saving this host's image; its host ranges hold SENTINEL.
    FltSaveParams params(const char* fileName, int32_t requestedBits)
    {
        FltSaveParams p;
        std::memset(&p, SENTINEL, sizeof p);
        p.fileName = fileName;
        p.image = &source;
        p.requestedBits = requestedBits;
        p.convState = CONV_STATE;
        p.hostArg1 = reinterpret_cast<uintptr_t>(this);
        p.hostArg2 = HOST_ARG2;
        p.prepareFn = &Host::prepare;
        p.cleanupFn = &Host::cleanup;
        p.fetchFn = &Host::fetch;
        return p;
    }

    static int32_t FLT_CALL prepare(ImageDescriptor* image, ImageDescriptor** preparedImage,
                                    int32_t requestedBits, uintptr_t* convState,
                                    uint8_t** rowBuffer, int32_t one, uintptr_t hostArg1,
                                    uintptr_t hostArg2, uintptr_t* prepState)
    {
        Host& h = *reinterpret_cast<Host*>(hostArg1);
        h.prepareCalls.push_back(
            {reinterpret_cast<uintptr_t>(image), reinterpret_cast<uintptr_t>(preparedImage),
             static_cast<uintptr_t>(requestedBits), reinterpret_cast<uintptr_t>(convState),
             reinterpret_cast<uintptr_t>(rowBuffer), static_cast<uintptr_t>(one), hostArg1,
             hostArg2, reinterpret_cast<uintptr_t>(prepState)});
        h.tell("prepare");
        *preparedImage = h.handBackNoImage ? nullptr : &h.prepared;
        *rowBuffer = h.handBackNoRowBuffer ? nullptr : h.rowBuffer.data();
        *prepState = PREP_STATE;
        h.convStateAddress = convState;
        if (h.storeConvState) {
            *convState = h.convStateStored;
        }
        if (h.onPrepare) {
            h.onPrepare(h);
        }
        return h.prepareResult;
    }

    static int32_t FLT_CALL fetch(ImageDescriptor* image, ImageDescriptor* preparedImage,
                                  uint8_t* rowBuffer, int32_t rowIndex, int32_t one,
                                  uintptr_t convState, uintptr_t hostArg1, uintptr_t hostArg2)
    {
        Host& h = *reinterpret_cast<Host*>(hostArg1);
        h.fetchCalls.push_back({reinterpret_cast<uintptr_t>(image),
                                reinterpret_cast<uintptr_t>(preparedImage),
                                reinterpret_cast<uintptr_t>(rowBuffer),
                                static_cast<uintptr_t>(static_cast<uint32_t>(rowIndex)),
                                static_cast<uintptr_t>(one), convState, hostArg1, hostArg2});
        h.fetchedRows.push_back(rowIndex);
        h.tell("fetch " + std::to_string(rowIndex));
        if (h.onFetch) {
            h.onFetch(h, rowIndex);
        }
        if (static_cast<int>(h.fetchCalls.size()) == h.failFetchCall) {
            return h.fetchFailure;
        }
        const size_t start = static_cast<size_t>(rowIndex) * static_cast<size_t>(h.rowLength);
        if (rowIndex >= 0 && start + static_cast<size_t>(h.rowLength) <= h.rows.size()) {
            std::memcpy(rowBuffer, h.rows.data() + start, static_cast<size_t>(h.rowLength));
        }
        return 1;
    }

    static int32_t FLT_CALL cleanup(ImageDescriptor* image, ImageDescriptor** preparedImage,
                                    uintptr_t* convState, uint8_t** rowBuffer, uintptr_t* prepState)
    {
        Host& h = *reinterpret_cast<OwnedDescriptor*>(image)->owner;
        h.cleanupCalls.push_back(
            {reinterpret_cast<uintptr_t>(image), reinterpret_cast<uintptr_t>(preparedImage),
             reinterpret_cast<uintptr_t>(convState), reinterpret_cast<uintptr_t>(rowBuffer),
             reinterpret_cast<uintptr_t>(prepState)});
        h.preparedAtCleanup = *preparedImage;
        h.rowBufferAtCleanup = *rowBuffer;
        h.convStateAtCleanup = *convState;
        h.prepStateAtCleanup = *prepState;
        h.tell("cleanup");
        return 1;
    }

  private:
    void tell(const std::string& what)
    {
        if (onCall) {
            onCall(what);
        }
    }
};

}  // namespace savehost

#endif
