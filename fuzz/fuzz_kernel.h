// A lean in-memory kernel for the fuzz targets.  It defines the kernel's C
// symbols, serves a few named files from memory, counts every call and every
// byte asked for, and aborts at the first misuse (an unknown handle or block, a
// double close), so a fuzzer sees each such fault as a crash.  Single-threaded,
// like libFuzzer's runs.
#ifndef WPGFLT_FUZZ_FUZZ_KERNEL_H
#define WPGFLT_FUZZ_FUZZ_KERNEL_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/morvik.h"
#include "host/wpgflt.h"

namespace fuzzkernel
{

enum Op {
    OP_OPEN,
    OP_READ,
    OP_SEEK,
    OP_WRITE,
    OP_CLOSE,
    OP_ALLOC,
    OP_FREE,
    OP_INIT,
    OP_PALETTE_CHANGED,
    OP_CONV_BEGIN,
    OP_CONV_PALETTE,
    OP_CONV_TARGET,
    OP_CONV_COMMIT,
    OP_COUNT
};

// Largest block the kernel hands out; larger requests get null, as a host's
// kernel would answer them.
inline constexpr int32_t MAX_BLOCK = 16 << 20;

struct Counters {
    int64_t calls[OP_COUNT];
    int64_t totalCalls;
    int64_t bytesRequested;  // sum of the counts asked of kernRead
    int64_t bytesAllocated;  // sum of the sizes of the blocks handed out
    int64_t bytesWritten;
};

// What the descriptor operations do besides the default (which sets width,
// height, depth and bytesPerRow from kernInitDescriptor's arguments).
struct DescriptorBehaviour {
    bool overrideWidth = false;  // after kernInitDescriptor, width = width
    int32_t width = 0;
    bool clearLoadMark = false;  // kernInitDescriptor clears DESC_LOAD_MARK
    bool paletteFails = false;   // kernConvPalette returns 0
};

// Forgets files, handles, blocks, counters and faults.  Aborts if a block or a
// handle from the previous run is still live: every run must end clean.
void reset();

// Makes (or replaces) a named in-memory file.
void setFile(const char* name, const uint8_t* data, size_t size);
const std::vector<uint8_t>* file(const char* name);

// Opens a file for the harness itself, as a host does before fltInfo.  The
// harness closes it with closeForHarness; a close by the filter aborts.
int32_t openForHarness(const char* name);
void closeForHarness(int32_t handle);

// How a failed read, write or seek fails.  Natural: half the count for a read
// or write, -1 for a seek.  Negative: -1, moving nothing.  Off: a read or write
// of one byte fewer than asked, a seek that moves and reports one byte past
// the position asked for.  Other operations always fail as natural to them.
enum FaultKind { FAULT_NATURAL, FAULT_NEGATIVE, FAULT_OFF };

// Fails the n-th kernel call (1-based, 0 = none) in the way natural to it
// (open -1, alloc null, kernConvPalette 0), or as `kind` says for a read,
// write or seek.
void failNthCall(int64_t n, FaultKind kind = FAULT_NATURAL);

// The call that failNthCall failed, if one was reached: its operation and
// the counters just after it, so a target sees what followed it.
struct FaultRecord {
    bool hit = false;
    Op op = OP_COUNT;
    Counters at{};
};
const FaultRecord& lastFault();

DescriptorBehaviour& descriptor();
const Counters& counters();
int32_t liveBlocks();
int32_t openHandles();

// Aborts with a message unless every block is freed and every file the filter
// opened is closed.
void checkClean(const char* where);

[[noreturn]] void fail(const char* what);

}  // namespace fuzzkernel

#endif
