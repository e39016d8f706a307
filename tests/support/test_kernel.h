// A kernel for unit tests: in-memory files, recorded calls and injected faults.
// It defines the same C symbols as the stand-in kernel, so the filter's object
// code links against it unchanged.
#ifndef WPGFLT_TESTS_SUPPORT_TEST_KERNEL_H
#define WPGFLT_TESTS_SUPPORT_TEST_KERNEL_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/morvik.h"
#include "host/wpgflt.h"

namespace testkernel
{

enum class Op {
    Open,
    Read,
    Seek,
    Write,
    Close,
    Alloc,
    Free,
    InitDescriptor,
    PaletteChanged,
    ConvBegin,
    ConvPalette,
    ConvTarget,
    ConvCommit
};

// One recorded call.  Blocks are named by their allocation number (1, 2, ...)
// so that sequences read the same from run to run.
struct Call {
    Op op;
    std::string text;  // e.g. "read 3 16 -> 16", "alloc 4096 -> #1", "free #1"
    int64_t args[3];
    int64_t result;
};

// What an injected fault does to the call it hits.
enum class Fault {
    Natural,         // the usual failure of that operation (see failNthCall)
    NullBlock,       // alloc returns null
    BadHandle,       // open returns -1
    ShortRead,       // read moves `amount` bytes at most and returns that count
    ShortWrite,      // write moves `amount` bytes at most and returns that count
    NegativeResult,  // read, write or seek return -1 and move nothing
    WrongPosition,   // seek moves nothing and returns `amount`
    PaletteFails     // kernConvPalette returns 0
};

struct FaultSpec {
    Op op;
    int nth;  // 1 = the first call of that operation
    Fault fault;
    int32_t amount = 0;
};

// Hooks that let a test decide what the descriptor operations do.
struct DescriptorHooks {
    std::function<void(ImageDescriptor*, int32_t, int32_t, int32_t)> initDescriptor;
    std::function<void(ImageDescriptor*)> paletteChanged;
    std::function<void(ImageDescriptor*)> convBegin;
    std::function<int32_t(ImageDescriptor*, int32_t, int32_t)> convPalette;
    std::function<void(ImageDescriptor*)> convTarget;
    std::function<void(ImageDescriptor*)> convCommit;
};

// Forgets every file, call, fault, hook and block, and restores the defaults.
void reset();

void addFile(const std::string& name, const std::vector<uint8_t>& bytes);
bool hasFile(const std::string& name);
std::vector<uint8_t> fileBytes(const std::string& name);
// Opens a file for the test itself (not recorded), as a host would for fltInfo.
int32_t openForTest(const std::string& name);
void closeForTest(int32_t handle);

void inject(const FaultSpec& fault);
// Fails the n-th kernel call of any operation (1-based) in the way natural to
// it: alloc null, open -1, read and write short (half the count), seek -1,
// kernConvPalette 0.  Operations without a result are not failed.
void failNthCall(int n);

// Byte that fills every new block (the content kernAlloc hands out).
void setAllocFill(uint8_t value);
// Caps one read at this many bytes (0 = no cap), to test short reads.
void setReadCap(int32_t cap);
// Aborts the test program when more than n kernel calls are on record (0 = no
// limit), so that code looping over the kernel fails instead of hanging.
void setCallLimit(int n);

DescriptorHooks& hooks();

const std::vector<Call>& calls();
std::vector<std::string> callTexts();
// Only the calls of the given operations.
std::vector<std::string> callTexts(std::initializer_list<Op> ops);
int callCount(Op op);
int totalCalls();
void clearCalls();

int32_t openHandleCount();
int32_t liveBlockCount();
// Frees and closes nothing; reports misuse seen (a bad free, a double close).
std::vector<std::string> misuse();

}  // namespace testkernel

#endif
