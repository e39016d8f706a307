/*
 * Keeps files, handles and memory blocks in RAM and answers the kern calls from them, so a run
 * touches no real disk. One State object is shared by the harness calls in fuzzkernel and by the
 * extern "C" calls. A run starts with reset, which wipes files, counters and any planned fault, so
 * setFile and failNthCall must come after it. Each kern call first passes through count, which
 * numbers it and tells whether it is the one to fail. Misuse, such as a stale handle or an unknown
 * block, aborts through fail, while ordinary refusals come back as return values.
 */
#include "fuzz/fuzz_kernel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fuzzkernel
{
namespace
{

struct File {
    std::string name;
    std::vector<uint8_t> bytes;
};

struct Handle {
    bool open = false;
    bool harness = false;  // opened by the harness, not by the filter
    bool writable = false;
    // An index into State::files, not a pointer, because adding a file may move the vector's
    // elements.
    size_t file = 0;
    // May lie past the end of the file: a read there gives 0 bytes, a write fills the gap with
    // zeros.
    int64_t position = 0;
};

constexpr int32_t HANDLE_BASE = 3;
constexpr size_t MAX_HANDLES = 8;

struct State {
    std::vector<File> files;
    Handle handles[MAX_HANDLES];
    // Every block handed out and not yet freed; kernFree accepts only pointers found here.
    std::vector<void*> blocks;
    Counters counters{};
    // Number of the call to fail, counted from 1 across all operations together; 0 plans no fault.
    int64_t failAt = 0;
    FaultKind failKind = FAULT_NATURAL;
    FaultRecord fault;
    DescriptorBehaviour descriptor;
};

State& state()
{
    static State s;
    return s;
}

// Counts the call; true when it is the one chosen to fail.
bool count(Op op)
{
    // Counting comes before the callers check their arguments, so a refused call uses up a number
    // too.
    State& s = state();
    ++s.counters.calls[op];
    ++s.counters.totalCalls;
    if (s.failAt == 0 || s.counters.totalCalls != s.failAt) {
        return false;
    }
    s.fault.hit = true;
    s.fault.op = op;
    // The snapshot already includes the failing call, since both counters were raised above.
    s.fault.at = s.counters;
    return true;
}

// The count a failed read or write moves of the n bytes it could move.
int64_t failedCount(int64_t n)
{
    // For n = 100 the results are -1, 99 and 50 in the order of the cases. With n = 1 the last two
    // both give 0.
    switch (state().failKind) {
    case FAULT_NEGATIVE: return -1;
    case FAULT_OFF: return n > 0 ? n - 1 : 0;
    default: return n / 2;
    }
}

// The pointer holds only until a file is added or the list is cleared, so callers turn it into an
// index before keeping it.
File* findFile(const char* name)
{
    for (File& f : state().files) {
        if (f.name == name) {
            return &f;
        }
    }
    return nullptr;
}

Handle& handleOf(int32_t handle, const char* op)
{
    // Handle 3 is slot 0 and handle 10 the last slot. The 64-bit subtraction cannot overflow, even
    // for the most negative handle.
    const int64_t slot = static_cast<int64_t>(handle) - HANDLE_BASE;
    if (slot < 0 || slot >= static_cast<int64_t>(MAX_HANDLES) || !state().handles[slot].open) {
        char text[96];
        std::snprintf(text, sizeof text, "%s on a handle that is not open (%d)", op, handle);
        fail(text);
    }
    return state().handles[slot];
}

// Takes the lowest free slot, so a closed handle's number is soon used again. Harness and filter
// handles share the 8 slots.
int32_t openHandle(size_t fileIndex, bool harness, bool writable)
{
    for (size_t i = 0; i < MAX_HANDLES; ++i) {
        Handle& h = state().handles[i];
        if (!h.open) {
            h = Handle{true, harness, writable, fileIndex, 0};
            return static_cast<int32_t>(i) + HANDLE_BASE;
        }
    }
    fail("too many open files");
}

}  // namespace

void fail(const char* what)
{
    std::fprintf(stderr, "fuzz kernel: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

// Aborts on leftovers instead of releasing them, so a leak is reported even if the previous run
// skipped checkClean. Handles need no clearing, as the loop has shown them all closed.
void reset()
{
    State& s = state();
    if (!s.blocks.empty()) {
        fail("a block of the previous run is still live");
    }
    for (const Handle& h : s.handles) {
        if (h.open) {
            fail("a file of the previous run is still open");
        }
    }
    s.files.clear();
    s.counters = Counters{};
    s.failAt = 0;
    s.failKind = FAULT_NATURAL;
    s.fault = FaultRecord{};
    s.descriptor = DescriptorBehaviour{};
}

// Replaces the contents of an existing file in place, which keeps its index, and so any open
// handle to it, valid.
void setFile(const char* name, const uint8_t* data, size_t size)
{
    File* f = findFile(name);
    if (f == nullptr) {
        state().files.push_back(File{name, {}});
        f = &state().files.back();
    }
    f->bytes.assign(data, data + size);
}

// Gives null for an unknown name. The pointer refers to the live contents and must not be kept
// across a reset or the adding of a file.
const std::vector<uint8_t>* file(const char* name)
{
    const File* f = findFile(name);
    return f == nullptr ? nullptr : &f->bytes;
}

// Not counted as a call, so it does not shift the numbering used by failNthCall. The handle is
// read-only, and kernClose refuses it.
int32_t openForHarness(const char* name)
{
    const File* f = findFile(name);
    if (f == nullptr) {
        fail("harness opened a missing file");
    }
    return openHandle(static_cast<size_t>(f - state().files.data()), true, false);
}

void closeForHarness(int32_t handle)
{
    Handle& h = handleOf(handle, "harness close");
    if (!h.harness) {
        fail("harness closed a file the filter opened");
    }
    h.open = false;
}

// If the filter opens a file and then allocates a block, n = 3 fails the call after those two.
// Seeks and reads the harness makes through the kern functions count as well.
void failNthCall(int64_t n, FaultKind kind)
{
    state().failAt = n;
    state().failKind = kind;
}

const FaultRecord& lastFault()
{
    return state().fault;
}

DescriptorBehaviour& descriptor()
{
    return state().descriptor;
}

const Counters& counters()
{
    return state().counters;
}

int32_t liveBlocks()
{
    return static_cast<int32_t>(state().blocks.size());
}

// Leaves out harness handles, so checkClean may run while the host's file is still open; reset
// does not make that exception.
int32_t openHandles()
{
    int32_t n = 0;
    for (const Handle& h : state().handles) {
        n += h.open && !h.harness ? 1 : 0;
    }
    return n;
}

void checkClean(const char* where)
{
    char text[128];
    if (liveBlocks() != 0) {
        std::snprintf(text, sizeof text, "%s: %d block(s) not freed", where, liveBlocks());
        fail(text);
    }
    if (openHandles() != 0) {
        std::snprintf(text, sizeof text, "%s: %d file(s) not closed", where, openHandles());
        fail(text);
    }
}

}  // namespace fuzzkernel

using namespace fuzzkernel;

extern "C" {

int32_t FLT_CALL kernOpen(const char* fileName, int32_t flags, int32_t)
{
    if (count(OP_OPEN) || fileName == nullptr) {
        return -1;
    }
    File* f = findFile(fileName);
    // Creating without the truncate flag keeps the bytes of an existing file; a missing file
    // without the create flag is refused below.
    if ((flags & KERN_O_CREAT) != 0) {
        if (f == nullptr) {
            state().files.push_back(File{fileName, {}});
            f = &state().files.back();
        } else if ((flags & KERN_O_TRUNC) != 0) {
            f->bytes.clear();
        }
    }
    if (f == nullptr) {
        return -1;
    }
    return openHandle(static_cast<size_t>(f - state().files.data()), false,
                      (flags & KERN_O_RDWR) != 0);
}

int32_t FLT_CALL kernRead(int32_t handle, void* buffer, int32_t count32)
{
    const bool failed = count(OP_READ);
    Handle& h = handleOf(handle, "read");
    if (count32 < 0 || buffer == nullptr) {
        return -1;
    }
    // Adds what was asked for, not what is delivered, so reads past the end count in full.
    state().counters.bytesRequested += count32;
    const std::vector<uint8_t>& bytes = state().files[h.file].bytes;
    const int64_t available = h.position < static_cast<int64_t>(bytes.size())
                                  ? static_cast<int64_t>(bytes.size()) - h.position
                                  : 0;
    int64_t n = count32 < available ? count32 : available;
    // The fault applies to what the file could still give: asking for 100 bytes with 40 left
    // delivers 20 by default, or 39 with FAULT_OFF.
    if (failed) {
        n = failedCount(n);
    }
    if (n > 0) {
        std::memcpy(buffer, bytes.data() + h.position, static_cast<size_t>(n));
        h.position += n;
    }
    return static_cast<int32_t>(n);
}

int32_t FLT_CALL kernSeek(int32_t handle, int32_t offset, int32_t origin)
{
    const bool failed = count(OP_SEEK);
    Handle& h = handleOf(handle, "seek");
    // Only FAULT_OFF goes on from here, to move the file to a wrong place instead of refusing.
    if (failed && state().failKind != FAULT_OFF) {
        return -1;
    }
    int64_t base = 0;
    if (origin == KERN_SEEK_CUR) {
        base = h.position;
    } else if (origin != KERN_SEEK_SET) {
        return -1;
    }
    const int64_t target = base + offset;
    if (target < 0 || target > INT32_MAX) {
        return -1;
    }
    // Lands one byte too far and reports that position truthfully, so a caller notices only by
    // comparing the result with its target. The largest target is refused because adding 1 would
    // not fit in the result.
    if (failed) {
        if (target == INT32_MAX) {
            return -1;
        }
        h.position = target + 1;
        return static_cast<int32_t>(target + 1);
    }
    h.position = target;
    return static_cast<int32_t>(target);
}

int32_t FLT_CALL kernWrite(int32_t handle, const void* buffer, int32_t count32)
{
    const bool failed = count(OP_WRITE);
    Handle& h = handleOf(handle, "write");
    if (!h.writable || count32 < 0 || (buffer == nullptr && count32 > 0)) {
        return -1;
    }
    // A short write really stores its part: 32768 bytes asked for leave 16384 in the file by
    // default. A count of -1 stores nothing and keeps the position.
    const int64_t n = failed ? failedCount(count32) : count32;
    if (n > 0) {
        std::vector<uint8_t>& bytes = state().files[h.file].bytes;
        const int64_t end = h.position + n;
        if (end > static_cast<int64_t>(bytes.size())) {
            // Writing 2 bytes at position 10 of a 4-byte file makes it 12 long, with bytes 4 to 9
            // zero.
            bytes.resize(static_cast<size_t>(end), 0);
        }
        std::memcpy(bytes.data() + h.position, buffer, static_cast<size_t>(n));
        h.position = end;
        state().counters.bytesWritten += n;
    }
    return static_cast<int32_t>(n);
}

int32_t FLT_CALL kernClose(int32_t handle)
{
    // The result is ignored, so a fault planned for this call is recorded but the file still
    // closes.
    count(OP_CLOSE);
    Handle& h = handleOf(handle, "close");
    if (h.harness) {
        fail("the filter closed a file that the host opened");
    }
    h.open = false;
    return 0;
}

void* FLT_CALL kernAlloc(int32_t size)
{
    if (count(OP_ALLOC) || size < 0 || size > MAX_BLOCK) {
        return nullptr;
    }
    // Blocks come back filled with a pattern, never zeroed, so a read of bytes
    // the filter did not write shows in the results.
    void* block = std::malloc(size == 0 ? 1 : static_cast<size_t>(size));
    if (block == nullptr) {
        return nullptr;
    }
    std::memset(block, 0xA5, static_cast<size_t>(size));
    // Recorded only once malloc has succeeded, so a refused request leaves nothing to free.
    state().blocks.push_back(block);
    // A running total for the run; kernFree does not lower it.
    state().counters.bytesAllocated += size;
    return block;
}

// Null is never in the list, so freeing it aborts, as does freeing a block twice while its address
// has not been handed out again.
int32_t FLT_CALL kernFree(void* block)
{
    count(OP_FREE);
    std::vector<void*>& blocks = state().blocks;
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (blocks[i] == block) {
            blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(i));
            std::free(block);
            return 0;
        }
    }
    fail("free of a block the kernel did not hand out");
}

int32_t FLT_CALL kernInitDescriptor(ImageDescriptor* image, int32_t width, int32_t height,
                                    int32_t bits)
{
    count(OP_INIT);
    if (image == nullptr) {
        fail("kernInitDescriptor without a descriptor");
    }
    const DescriptorBehaviour& d = state().descriptor;
    image->width = d.overrideWidth ? d.width : width;
    image->height = height;
    image->bitsPerPixel = bits;
    // Worked out from the width just stored, so an overridden width also changes the row size. The
    // 64-bit operands keep the product from overflowing.
    image->bytesPerRow =
        static_cast<int32_t>(FLT_PADDED_ROW_BYTES(int64_t{image->width}, int64_t{bits}));
    if (d.clearLoadMark) {
        image->flags &= ~static_cast<uint32_t>(DESC_LOAD_MARK);
    }
    return 0;
}

int32_t FLT_CALL kernPaletteChanged(ImageDescriptor* image)
{
    count(OP_PALETTE_CHANGED);
    if (image == nullptr) {
        fail("kernPaletteChanged without a descriptor");
    }
    return 0;
}

int32_t FLT_CALL kernConvBegin(ImageDescriptor* image)
{
    count(OP_CONV_BEGIN);
    if (image == nullptr) {
        fail("kernConvBegin without a descriptor");
    }
    return 0;
}

int32_t FLT_CALL kernConvPalette(ImageDescriptor* image, int32_t, int32_t)
{
    const bool failed = count(OP_CONV_PALETTE);
    if (image == nullptr) {
        fail("kernConvPalette without a descriptor");
    }
    // Here 1 means success and 0 failure, unlike the neighbouring calls, which return 0 in the
    // normal case.
    return failed || state().descriptor.paletteFails ? 0 : 1;
}

int32_t FLT_CALL kernConvTarget(ImageDescriptor* image)
{
    count(OP_CONV_TARGET);
    if (image == nullptr) {
        fail("kernConvTarget without a descriptor");
    }
    // Checks only that a palette call was made since reset, not that it succeeded: a failed one is
    // counted too.
    if (state().counters.calls[OP_CONV_PALETTE] == 0) {
        fail("kernConvTarget before kernConvPalette");
    }
    return 0;
}

int32_t FLT_CALL kernConvCommit(ImageDescriptor* image)
{
    count(OP_CONV_COMMIT);
    if (image == nullptr) {
        fail("kernConvCommit without a descriptor");
    }
    // Together with the check in kernConvTarget this enforces the order palette, target, commit
    // for the first conversion of a run.
    if (state().counters.calls[OP_CONV_TARGET] == 0) {
        fail("kernConvCommit before kernConvTarget");
    }
    return 0;
}

}  // extern "C"
