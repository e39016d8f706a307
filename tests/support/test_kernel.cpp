/*
 * Implements the kern* calls over files held in memory, so that a test can set up input, make a
 * chosen call fail and read back what was done. Everything lives in one State behind one lock. A
 * kern* function takes the lock, asks countCall whether a fault hits it, does its work or a spoilt
 * form of it, and then appends a Call through record. The testkernel functions fill and inspect
 * that same State without being counted or recorded. Call reset between tests, since files,
 * faults, hooks and counters otherwise carry over.
 */
#include "tests/support/test_kernel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace testkernel
{
namespace
{

// Refers to its file by name, not by content, so two handles on one name see each other's writes,
// and addFile under that name changes what an open handle reads.
struct OpenTestFile {
    std::string name;
    int64_t position = 0;
    bool writable = false;
};

struct State {
    std::map<std::string, std::vector<uint8_t>> files;
    std::map<int32_t, OpenTestFile> open;
    int32_t nextHandle = 3;
    // Holds just the blocks not yet freed; numbers are not reused before reset, so "#2" in the
    // call texts stays one allocation even if malloc returns the same address again.
    std::map<void*, int> blocks;  // block -> allocation number
    int nextBlock = 1;
    std::vector<Call> calls;
    std::vector<FaultSpec> faults;
    // Counted from 1 over the recorded calls of all operations; 0 matches no call.
    int failCall = 0;
    // One counter per Op, in the order of the names in opName. clearCalls leaves these alone, so
    // the nth of a FaultSpec counts from the last reset.
    int opCounts[13] = {};
    // Written over each new block, so code that relies on fresh memory being zero shows up.
    uint8_t allocFill = 0xA5;
    int32_t readCap = 0;
    int callLimit = 0;
    DescriptorHooks hooks;
    std::vector<std::string> misuse;
};

// Recursive because hooks run while a kern* function holds the lock, and a hook may call back into
// this kernel on the same thread. A plain mutex would deadlock there.
std::recursive_mutex& lock()
{
    static std::recursive_mutex m;
    return m;
}

// A function-local static is built on first use, so this also works when called from another
// file's static initialiser.
State& state()
{
    static State s;
    return s;
}

// The table is indexed by the enum's value, so its order must follow Op; a new Op needs a name
// here and a larger opCounts.
const char* opName(Op op)
{
    static const char* const names[] = {
        "open", "read",           "seek",      "write",       "close",      "alloc",     "free",
        "init", "paletteChanged", "convBegin", "convPalette", "convTarget", "convCommit"};
    return names[static_cast<int>(op)];
}

// Counts the call and says which fault, if any, hits it.
struct Hit {
    bool hit = false;
    Fault fault = Fault::Natural;
    int32_t amount = 0;
};

// Must run once per kern* call and before record, because the call's index is the number of calls
// already recorded plus one. After clearCalls that index starts at 1 again, while the
// per-operation count goes on.
Hit countCall(Op op)
{
    State& s = state();
    const int nth = ++s.opCounts[static_cast<int>(op)];
    const int index = static_cast<int>(s.calls.size()) + 1;
    // Turns an endless loop in the code under test into a prompt stop: with a limit of 100 the
    // 101st call aborts. 0 means no limit.
    if (s.callLimit > 0 && index > s.callLimit) {
        std::fprintf(stderr, "test kernel: more than %d calls; aborting\n", s.callLimit);
        std::abort();
    }
    Hit hit;
    // Sets no particular fault, so the call fails in its Natural way unless a FaultSpec below also
    // matches.
    if (s.failCall == index) {
        hit.hit = true;
    }
    // The loop does not stop at a match, so of several specs for the same call the last one
    // injected decides the fault and amount.
    for (const FaultSpec& f : s.faults) {
        if (f.op == op && f.nth == nth) {
            hit.hit = true;
            hit.fault = f.fault;
            hit.amount = f.amount;
        }
    }
    return hit;
}

// Builds the text tests compare, such as "close 3", or the bare operation name when detail is
// empty. It runs after the work, so a kernel call made inside a hook is listed before the call
// that ran the hook.
void record(Op op, const std::string& detail, int64_t a, int64_t b, int64_t c, int64_t result)
{
    Call call{
        op, std::string(opName(op)) + (detail.empty() ? "" : " " + detail), {a, b, c}, result};
    state().calls.push_back(call);
}

std::string blockName(void* block)
{
    auto it = state().blocks.find(block);
    if (it == state().blocks.end()) {
        return block == nullptr ? "null" : "?";
    }
    return "#" + std::to_string(it->second);
}

// Sets these four fields and leaves the rest of the descriptor as the caller had it. The row size
// is worked out from 64-bit operands and narrowed at the end.
void defaultInit(ImageDescriptor* image, int32_t width, int32_t height, int32_t bits)
{
    image->width = width;
    image->height = height;
    image->bitsPerPixel = bits;
    image->bytesPerRow =
        static_cast<int32_t>(FLT_PADDED_ROW_BYTES(static_cast<int64_t>(width), int64_t{bits}));
}

}  // namespace

// Frees the blocks first, since the map about to be replaced is what remembers them; pointers from
// kernAlloc are invalid afterwards. Handles start at 3 and block numbers at 1 again, which keeps
// call texts the same from test to test.
void reset()
{
    std::lock_guard<std::recursive_mutex> g(lock());
    State& s = state();
    for (auto& [block, number] : s.blocks) {
        std::free(block);
    }
    s = State();
}

void addFile(const std::string& name, const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::recursive_mutex> g(lock());
    state().files[name] = bytes;
}

bool hasFile(const std::string& name)
{
    std::lock_guard<std::recursive_mutex> g(lock());
    return state().files.count(name) != 0;
}

// Returns a copy, empty both for an empty file and for a missing one; hasFile tells the two apart.
std::vector<uint8_t> fileBytes(const std::string& name)
{
    std::lock_guard<std::recursive_mutex> g(lock());
    auto it = state().files.find(name);
    return it == state().files.end() ? std::vector<uint8_t>() : it->second;
}

// Leaves no trace in the call list and shifts no fault count, but does use up a handle number:
// after a reset this returns 3 and the next successful kernOpen 4. The handle is read-only, so
// kernWrite on it returns -1.
int32_t openForTest(const std::string& name)
{
    std::lock_guard<std::recursive_mutex> g(lock());
    State& s = state();
    if (s.files.count(name) == 0) {
        return -1;
    }
    const int32_t handle = s.nextHandle++;
    s.open[handle] = OpenTestFile{name, 0, false};
    return handle;
}

// Unlike kernClose, an unknown handle is ignored here and not noted as misuse.
void closeForTest(int32_t handle)
{
    std::lock_guard<std::recursive_mutex> g(lock());
    state().open.erase(handle);
}

void inject(const FaultSpec& fault)
{
    std::lock_guard<std::recursive_mutex> g(lock());
    state().faults.push_back(fault);
}

void failNthCall(int n)
{
    std::lock_guard<std::recursive_mutex> g(lock());
    state().failCall = n;
}

void setAllocFill(uint8_t value)
{
    std::lock_guard<std::recursive_mutex> g(lock());
    state().allocFill = value;
}

void setReadCap(int32_t cap)
{
    std::lock_guard<std::recursive_mutex> g(lock());
    state().readCap = cap;
}

void setCallLimit(int n)
{
    std::lock_guard<std::recursive_mutex> g(lock());
    state().callLimit = n;
}

DescriptorHooks& hooks()
{
    return state().hooks;
}

// A reference to the live list, not a copy: later kernel calls add to it and may move its
// elements, and clearCalls or reset empties it.
const std::vector<Call>& calls()
{
    return state().calls;
}

std::vector<std::string> callTexts()
{
    std::lock_guard<std::recursive_mutex> g(lock());
    std::vector<std::string> out;
    for (const Call& c : state().calls) {
        out.push_back(c.text);
    }
    return out;
}

// Keeps the order in which the calls were made, whatever the order of ops. An operation given
// twice in ops yields its texts twice.
std::vector<std::string> callTexts(std::initializer_list<Op> ops)
{
    std::lock_guard<std::recursive_mutex> g(lock());
    std::vector<std::string> out;
    for (const Call& c : state().calls) {
        for (Op op : ops) {
            if (c.op == op) {
                out.push_back(c.text);
            }
        }
    }
    return out;
}

// Counts the recorded calls, so it drops to 0 after clearCalls, unlike the counters that faults
// are matched against.
int callCount(Op op)
{
    std::lock_guard<std::recursive_mutex> g(lock());
    int n = 0;
    for (const Call& c : state().calls) {
        n += c.op == op ? 1 : 0;
    }
    return n;
}

int totalCalls()
{
    std::lock_guard<std::recursive_mutex> g(lock());
    return static_cast<int>(state().calls.size());
}

void clearCalls()
{
    std::lock_guard<std::recursive_mutex> g(lock());
    state().calls.clear();
}

int32_t openHandleCount()
{
    std::lock_guard<std::recursive_mutex> g(lock());
    return static_cast<int32_t>(state().open.size());
}

int32_t liveBlockCount()
{
    std::lock_guard<std::recursive_mutex> g(lock());
    return static_cast<int32_t>(state().blocks.size());
}

std::vector<std::string> misuse()
{
    std::lock_guard<std::recursive_mutex> g(lock());
    return state().misuse;
}

}  // namespace testkernel

using namespace testkernel;

extern "C" {

int32_t FLT_CALL kernOpen(const char* fileName, int32_t flags, int32_t permission)
{
    std::lock_guard<std::recursive_mutex> g(lock());
    State& s = state();
    const Hit hit = countCall(Op::Open);
    const std::string name = fileName == nullptr ? "" : fileName;
    char detail[64];
    std::snprintf(detail, sizeof detail, "0x%X 0x%X", static_cast<unsigned>(flags),
                  static_cast<unsigned>(permission));
    int32_t handle = -1;
    // A faulted open changes nothing: no file is created or truncated and no handle number is
    // used.
    if (!hit.hit && fileName != nullptr) {
        const bool create = (flags & KERN_O_CREAT) != 0;
        if (create) {
            // Indexing the map creates a missing file as an empty one. An existing file keeps its
            // bytes unless KERN_O_TRUNC is given as well.
            if ((flags & KERN_O_TRUNC) != 0 || s.files.count(name) == 0) {
                s.files[name].clear();
            }
        }
        if (s.files.count(name) != 0) {
            handle = s.nextHandle++;
            s.open[handle] = OpenTestFile{name, 0, (flags & KERN_O_RDWR) != 0};
        }
    }
    record(Op::Open, name + " " + detail + " -> " + std::to_string(handle), flags, permission, 0,
           handle);
    return handle;
}

int32_t FLT_CALL kernRead(int32_t handle, void* buffer, int32_t count)
{
    std::lock_guard<std::recursive_mutex> g(lock());
    State& s = state();
    const Hit hit = countCall(Op::Read);
    int32_t result = -1;
    auto it = s.open.find(handle);
    if (it != s.open.end() && count >= 0 && buffer != nullptr) {
        const std::vector<uint8_t>& bytes = s.files[it->second.name];
        int64_t available = static_cast<int64_t>(bytes.size()) - it->second.position;
        // A seek may go past the end, and a file may be truncated or replaced while open. Reading
        // there gives 0 bytes, not an error.
        if (available < 0) {
            available = 0;
        }
        int64_t n = count < available ? count : available;
        if (s.readCap > 0 && n > s.readCap) {
            n = s.readCap;
        }
        // Applied after the end of file and the read cap: with 10 bytes asked for, 52 left and a
        // cap of 4, a Natural fault delivers 2. The position moves by the bytes delivered, so a
        // retry carries on from there.
        if (hit.hit) {
            if (hit.fault == Fault::NegativeResult) {
                n = -1;
            } else if (hit.fault == Fault::ShortRead) {
                n = n < hit.amount ? n : hit.amount;
            } else {
                n = n / 2;
            }
        }
        if (n > 0) {
            std::memcpy(buffer, bytes.data() + it->second.position, static_cast<size_t>(n));
            it->second.position += n;
        }
        result = static_cast<int32_t>(n);
    }
    record(Op::Read,
           std::to_string(handle) + " " + std::to_string(count) + " -> " + std::to_string(result),
           handle, count, 0, result);
    return result;
}

int32_t FLT_CALL kernSeek(int32_t handle, int32_t offset, int32_t origin)
{
    std::lock_guard<std::recursive_mutex> g(lock());
    State& s = state();
    const Hit hit = countCall(Op::Seek);
    int32_t result = -1;
    auto it = s.open.find(handle);
    // Reports the made-up position while the real one stays put, so only a caller that checks the
    // result notices. Any other fault returns -1, also without moving.
    if (it != s.open.end() && hit.hit && hit.fault == Fault::WrongPosition) {
        result = hit.amount;
    } else if (it != s.open.end() && !hit.hit) {
        int64_t base = 0;
        if (origin == KERN_SEEK_CUR) {
            base = it->second.position;
        } else if (origin == KERN_SEEK_END) {
            base = static_cast<int64_t>(s.files[it->second.name].size());
        }
        // Added in 64 bits so that the range check sees the true sum. A target past the end of the
        // file is accepted up to INT32_MAX; a negative one or an unknown origin gives -1.
        const int64_t target = base + offset;
        if ((origin == KERN_SEEK_SET || origin == KERN_SEEK_CUR || origin == KERN_SEEK_END) &&
            target >= 0 && target <= INT32_MAX) {
            it->second.position = target;
            result = static_cast<int32_t>(target);
        }
    }
    record(Op::Seek,
           std::to_string(handle) + " " + std::to_string(offset) + " " + std::to_string(origin) +
               " -> " + std::to_string(result),
           handle, offset, origin, result);
    return result;
}

int32_t FLT_CALL kernWrite(int32_t handle, const void* buffer, int32_t count)
{
    std::lock_guard<std::recursive_mutex> g(lock());
    State& s = state();
    const Hit hit = countCall(Op::Write);
    int32_t result = -1;
    auto it = s.open.find(handle);
    if (it != s.open.end() && it->second.writable && count >= 0 &&
        (buffer != nullptr || count == 0)) {
        int64_t n = count;
        // A short write really stores its first part: a Natural fault on 9 bytes writes 4, moves
        // the position by 4 and returns 4.
        if (hit.hit) {
            if (hit.fault == Fault::NegativeResult) {
                n = -1;
            } else if (hit.fault == Fault::ShortWrite) {
                n = n < hit.amount ? n : hit.amount;
            } else {
                n = n / 2;
            }
        }
        if (n > 0) {
            std::vector<uint8_t>& bytes = s.files[it->second.name];
            const int64_t end = it->second.position + n;
            // Fills any gap left by a seek past the end with zeros: with 10 bytes in the file and
            // 4 written at 14, the size becomes 18 and bytes 10 to 13 are 0.
            if (static_cast<int64_t>(bytes.size()) < end) {
                bytes.resize(static_cast<size_t>(end), 0);
            }
            std::memcpy(bytes.data() + it->second.position, buffer, static_cast<size_t>(n));
            it->second.position = end;
        }
        result = static_cast<int32_t>(n);
    }
    record(Op::Write,
           std::to_string(handle) + " " + std::to_string(count) + " -> " + std::to_string(result),
           handle, count, 0, result);
    return result;
}

int32_t FLT_CALL kernClose(int32_t handle)
{
    std::lock_guard<std::recursive_mutex> g(lock());
    State& s = state();
    // Only counts the call; an injected fault does not change how a close ends.
    countCall(Op::Close);
    int32_t result = -1;
    if (s.open.erase(handle) != 0) {
        result = 0;
    } else {
        s.misuse.push_back("close of unknown handle " + std::to_string(handle));
    }
    record(Op::Close, std::to_string(handle), handle, 0, 0, result);
    return result;
}

void* FLT_CALL kernAlloc(int32_t size)
{
    std::lock_guard<std::recursive_mutex> g(lock());
    State& s = state();
    const Hit hit = countCall(Op::Alloc);
    void* block = nullptr;
    if (!hit.hit && size >= 0) {
        // A request for 0 bytes still gets a block of its own, so it returns non-null and must be
        // freed like the others.
        block = std::malloc(size == 0 ? 1 : static_cast<size_t>(size));
        if (block != nullptr) {
            std::memset(block, s.allocFill, static_cast<size_t>(size));
            s.blocks[block] = s.nextBlock++;
        }
    }
    record(Op::Alloc, std::to_string(size) + " -> " + blockName(block), size, 0, 0,
           block == nullptr ? 0 : s.blocks[block]);
    return block;
}

int32_t FLT_CALL kernFree(void* block)
{
    std::lock_guard<std::recursive_mutex> g(lock());
    State& s = state();
    countCall(Op::Free);
    // Taken before the block leaves the map, since afterwards blockName would give "?".
    const std::string name = blockName(block);
    auto it = s.blocks.find(block);
    int64_t number = 0;
    // A pointer not in the map, null included, is noted as misuse and never reaches std::free, so
    // a double free is reported instead of corrupting the heap.
    if (it == s.blocks.end()) {
        s.misuse.push_back("free of unknown block");
    } else {
        number = it->second;
        s.blocks.erase(it);
        std::free(block);
    }
    record(Op::Free, name, number, 0, 0, 0);
    return 0;
}

int32_t FLT_CALL kernInitDescriptor(ImageDescriptor* image, int32_t width, int32_t height,
                                    int32_t bits)
{
    std::lock_guard<std::recursive_mutex> g(lock());
    countCall(Op::InitDescriptor);
    // A hook replaces the default filling altogether, so it must set every field the test depends
    // on.
    if (state().hooks.initDescriptor) {
        state().hooks.initDescriptor(image, width, height, bits);
    } else {
        defaultInit(image, width, height, bits);
    }
    record(Op::InitDescriptor,
           std::to_string(width) + " " + std::to_string(height) + " " + std::to_string(bits), width,
           height, bits, 0);
    return 0;
}

// Defines a descriptor call that does nothing beyond running its hook, if one is set, and being
// recorded by bare name. It returns 0 whatever faults are injected. The hook argument is the name
// of a DescriptorHooks member.
#define DESCRIPTOR_OP(fn, op, hook)                                                                \
    int32_t FLT_CALL fn(ImageDescriptor* image)                                                    \
    {                                                                                              \
        std::lock_guard<std::recursive_mutex> g(lock());                                           \
        countCall(op);                                                                             \
        if (state().hooks.hook) {                                                                  \
            state().hooks.hook(image);                                                             \
        }                                                                                          \
        record(op, "", 0, 0, 0, 0);                                                                \
        return 0;                                                                                  \
    }

DESCRIPTOR_OP(kernPaletteChanged, Op::PaletteChanged, paletteChanged)
DESCRIPTOR_OP(kernConvBegin, Op::ConvBegin, convBegin)
DESCRIPTOR_OP(kernConvTarget, Op::ConvTarget, convTarget)
DESCRIPTOR_OP(kernConvCommit, Op::ConvCommit, convCommit)

int32_t FLT_CALL kernConvPalette(ImageDescriptor* image, int32_t first, int32_t colorCount)
{
    std::lock_guard<std::recursive_mutex> g(lock());
    const Hit hit = countCall(Op::ConvPalette);
    int32_t result = 1;
    // The hook runs even when a fault hits, so its changes to the descriptor remain; the fault
    // then overrides its result with 0. Without a hook or a fault the result is 1.
    if (state().hooks.convPalette) {
        result = state().hooks.convPalette(image, first, colorCount);
    }
    if (hit.hit) {
        result = 0;
    }
    record(Op::ConvPalette,
           std::to_string(first) + " " + std::to_string(colorCount) + " -> " +
               std::to_string(result),
           first, colorCount, 0, result);
    return result;
}

}  // extern "C"
