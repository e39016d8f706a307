// fltSave with whatever a host's functions may hand back: any requested depth,
// any prepare result, a prepared descriptor with any depth, size and colour
// count (or none at all), any source height and row order, fetches that fail
// at any row, and a failed kernel call.  Input layout:
//   0  requestedBits (index into REQUESTS)      5  prepared colorsUsed (COLORS)
//   1  prepareFn's result (PREPARE_RESULTS)     6  source height (HEIGHTS)
//   2  prepared bitsPerPixel (DEPTHS)           7  bits 0-1 rowOrder 0/1/2/-1, bit 2 no
//   3  prepared width (WIDTHS)                     prepared image, bit 3 no row buffer,
//   4  prepared height (HEIGHTS)                   bits 4-5 how the failed call fails
//                                                  (FAULT_KINDS)
//                                               8  fetch fails at this row (0 never) with
//                                                  FETCH_FAILURES[row % 4]
//   9  fail the n-th kernel call (0 none)       10... pixel bytes, repeated as needed
// The result must be a defined code or a host function's own value passed on,
// cleanupFn must run exactly once after prepareFn, neither descriptor may be
// written, the row buffer is read only within one row, and nothing leaks.  A
// failed call among those that finish the file (the position seek, the end
// record, the seek back, the length patch) must fail the save with -5, and
// only the releases may follow it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_kernel.h"
#include "fuzz/fuzz_support.h"

namespace
{

using fuzzkernel::fail;

constexpr int32_t REQUESTS[8] = {1, 4, 8, 8, 0, 2, 24, -1};
constexpr int32_t PREPARE_RESULTS[8] = {1, 1, 1, 2, 100, 0, -3, INT32_MIN};
constexpr int32_t DEPTHS[8] = {1, 4, 8, 8, 0, 2, 24, -1};
constexpr int32_t WIDTHS[16] = {0,   1,     7,     8,     9,  33,        125, 127,
                                300, 65535, 65536, 70000, -1, INT32_MIN, 2,   126};
constexpr int32_t HEIGHTS[16] = {0,     1,  2,      3,         5,         17, 40, 65535,
                                 65536, -1, -40000, INT32_MAX, INT32_MIN, 4,  6,  12};
constexpr int32_t COLORS[16] = {0,   1,   2,  16, 83,        84,        100, 255,
                                256, 257, -1, 2,  INT32_MIN, INT32_MAX, 16,  3};
constexpr int32_t FETCH_FAILURES[4] = {0, 2, -5, 7};
constexpr int32_t ROW_ORDERS[4] = {0, 1, 2, -1};
constexpr fuzzkernel::FaultKind FAULT_KINDS[4] = {fuzzkernel::FAULT_NATURAL,
                                                  fuzzkernel::FAULT_NEGATIVE, fuzzkernel::FAULT_OFF,
                                                  fuzzkernel::FAULT_NATURAL};
// Larger images are skipped: the run would be slow, not wrong.
constexpr int64_t MAX_ROW_BYTES = int64_t{1} << 15;

struct Host {
    ImageDescriptor source;
    ImageDescriptor prepared;
    uint8_t* rowBuffer = nullptr;
    size_t rowBufferSize = 0;
    const uint8_t* pixels = nullptr;
    size_t pixelCount = 0;
    int32_t prepareResult = 1;
    bool noImage = false;
    bool noRowBuffer = false;
    int32_t failAtFetch = 0;
    int32_t fetchFailure = 0;
    int32_t prepares = 0;
    int32_t fetches = 0;
    int32_t cleanups = 0;
};

Host* g_host = nullptr;

int32_t FLT_CALL prepare(ImageDescriptor*, ImageDescriptor** preparedImage, int32_t, uintptr_t*,
                         uint8_t** rowBuffer, int32_t, uintptr_t, uintptr_t, uintptr_t*)
{
    Host& h = *g_host;
    ++h.prepares;
    *preparedImage = h.noImage ? nullptr : &h.prepared;
    *rowBuffer = h.noRowBuffer ? nullptr : h.rowBuffer;
    return h.prepareResult;
}

int32_t FLT_CALL fetch(ImageDescriptor*, ImageDescriptor*, uint8_t* rowBuffer, int32_t rowIndex,
                       int32_t, uintptr_t, uintptr_t, uintptr_t)
{
    Host& h = *g_host;
    if (h.cleanups != 0 || rowBuffer != h.rowBuffer) {
        fail("fetchFn called after cleanupFn or with another row buffer");
    }
    ++h.fetches;
    if (h.fetches == h.failAtFetch) {
        return h.fetchFailure;
    }
    for (size_t i = 0; i < h.rowBufferSize; ++i) {
        rowBuffer[i] = h.pixelCount == 0
                           ? 0
                           : h.pixels[(static_cast<size_t>(rowIndex) * 131 + i) % h.pixelCount];
    }
    return 1;
}

int32_t FLT_CALL cleanup(ImageDescriptor*, ImageDescriptor**, uintptr_t*, uint8_t**, uintptr_t*)
{
    ++g_host->cleanups;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzsupport::Reader in(data, size);
    const int32_t request = REQUESTS[in.u8() & 7];
    Host host;
    std::memset(&host.source, 0x61, sizeof host.source);
    std::memset(&host.prepared, 0x62, sizeof host.prepared);
    host.prepareResult = PREPARE_RESULTS[in.u8() & 7];
    host.prepared.bitsPerPixel = DEPTHS[in.u8() & 7];
    host.prepared.width = WIDTHS[in.u8() & 15];
    host.prepared.height = HEIGHTS[in.u8() & 15];
    host.prepared.colorsUsed = COLORS[in.u8() & 15];
    host.source.height = HEIGHTS[in.u8() & 15];
    const uint8_t mode = in.u8();
    host.source.rowOrder = ROW_ORDERS[mode & 3];
    host.noImage = (mode & 4) != 0;
    host.noRowBuffer = (mode & 8) != 0;
    const fuzzkernel::FaultKind faultKind = FAULT_KINDS[(mode >> 4) & 3];
    const uint8_t fetchByte = in.u8();
    host.failAtFetch = fetchByte;
    host.fetchFailure = FETCH_FAILURES[fetchByte % 4];
    const int64_t failAt = in.u8();
    host.pixels = in.rest();
    host.pixelCount = in.restSize();

    // The host's row buffer holds exactly one row, so a read past it shows.
    const int64_t rowLength =
        fuzzsupport::packedRowLength(host.prepared.width, host.prepared.bitsPerPixel);
    const int64_t rows = host.source.height > 0 ? host.source.height : 0;
    // Heights past the file's 16-bit field stay in: a save must refuse them
    // rather than work through them.
    if (rows <= 0xFFFF && rows * ((rowLength > 0 ? rowLength : 0) + 32) > MAX_ROW_BYTES) {
        return 0;
    }
    host.rowBufferSize = rowLength > 0 ? static_cast<size_t>(rowLength) : 1;
    host.rowBuffer = static_cast<uint8_t*>(std::malloc(host.rowBufferSize));
    std::memset(host.rowBuffer, 0, host.rowBufferSize);

    fuzzkernel::reset();
    fuzzkernel::failNthCall(failAt, faultKind);
    g_host = &host;
    const ImageDescriptor sourceBefore = host.source;
    const ImageDescriptor preparedBefore = host.prepared;
    FltSaveParams params;
    std::memset(&params, 0x63, sizeof params);
    params.fileName = "save.wpg";
    params.image = &host.source;
    params.requestedBits = request;
    params.prepareFn = prepare;
    params.fetchFn = fetch;
    params.cleanupFn = cleanup;
    const int32_t result = fltSave(&params);
    g_host = nullptr;
    std::free(host.rowBuffer);
    fuzzkernel::checkClean("fltSave");

    if (std::memcmp(&sourceBefore, &host.source, sizeof sourceBefore) != 0 ||
        std::memcmp(&preparedBefore, &host.prepared, sizeof preparedBefore) != 0) {
        fail("the save wrote a descriptor");
    }
    if (request != 1 && request != 4 && request != 8) {
        if (result != FLT_ERR_DEPTH || host.prepares != 0 || host.cleanups != 0 ||
            fuzzkernel::counters().totalCalls != 0) {
            fail("an unsupported depth was not refused at once with -27");
        }
        return 0;
    }
    if (host.prepares != 1 || host.cleanups != 1) {
        fail("prepareFn and cleanupFn did not run exactly once each");
    }
    if (host.prepareResult < 1) {
        if (result != host.prepareResult || fuzzkernel::counters().totalCalls != 0) {
            fail("a failed prepareFn was not passed on before any file was made");
        }
        return 0;
    }
    const bool fetchStopped = host.failAtFetch != 0 && host.fetches == host.failAtFetch;
    const bool defined = result == FLT_OK || result == FLT_ERR_NOMEM || result == FLT_ERR_WRITE ||
                         result == FLT_ERR_FORMAT || result == FLT_ERR_CREATE ||
                         result == FLT_ERR_DEPTH || (fetchStopped && result == host.fetchFailure);
    if (!defined) {
        fail("fltSave returned an undefined result");
    }
    if (result == FLT_OK && host.fetches != rows) {
        fail("a successful save did not fetch every row once");
    }
    // The save seeks only to finish the file, so a failed seek, or a failed
    // write after the first seek, is one of the calls that finish it.  Every
    // such write asks for 2 or 4 bytes, so each kind of fault changes it.
    const fuzzkernel::FaultRecord& fault = fuzzkernel::lastFault();
    if (fault.hit &&
        (fault.op == fuzzkernel::OP_SEEK ||
         (fault.op == fuzzkernel::OP_WRITE && fault.at.calls[fuzzkernel::OP_SEEK] > 0))) {
        if (result != FLT_ERR_WRITE) {
            fail("a failed call that finishes the file did not fail the save with -5");
        }
        const fuzzkernel::Counters& now = fuzzkernel::counters();
        if (now.totalCalls - fault.at.totalCalls != 2 ||
            now.calls[fuzzkernel::OP_FREE] - fault.at.calls[fuzzkernel::OP_FREE] != 1 ||
            now.calls[fuzzkernel::OP_CLOSE] - fault.at.calls[fuzzkernel::OP_CLOSE] != 1) {
            fail("calls other than the releases followed a failed call that finishes the file");
        }
    }
    return 0;
}
