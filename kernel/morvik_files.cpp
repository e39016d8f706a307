// The stand-in host kernel: file operations on the operating system's files
// and on streams that a host registered by name, and memory blocks from the
// C heap.
//
// Handles are the kernel's own numbers, not the system's descriptors: a
// handle the kernel never issued, or one already closed, fails with -1 instead
// of reaching the system (where it could name someone else's file, or trip the
// C runtime's invalid-parameter handler on Windows).  A close that races with a
// read or write on the same handle waits for that call to finish before the
// descriptor is released.  The table of handles is in morvik_handle_table.h,
// the buffered reads of the system's files in morvik_buffered_file.h.
#if !defined(_WIN32) && !defined(_FILE_OFFSET_BITS)
#define _FILE_OFFSET_BITS 64
#endif

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <unordered_map>

#include "host/morvik.h"
#include "host/wpgflt.h"
#include "kernel/morvik_buffered_file.h"
#include "kernel/morvik_diagnostics.h"
#include "kernel/morvik_handle_table.h"
#include "kernel/morvik_streams.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#define KERNEL_API extern "C" FLT_EXPORT

namespace
{

constexpr int32_t FAILED = -1;

// A registered stream: the host's functions and context.
struct StreamEntry {
    MorvikStreamFunctions functions;
    void* context;
    std::atomic<int32_t> openHandles{0};
};

// One handle open on a stream, with its own position.
struct StreamFile {
    std::shared_ptr<StreamEntry> stream;
    std::mutex mutex;  // one call at a time moves the position
    int64_t position = 0;
    bool readable = false;  // as the open flags' access mode allows
    bool writable = false;
};

// What a handle stands for: a system descriptor or a stream.
struct Target {
    int fd = -1;
    StreamFile* stream = nullptr;
    bool valid() const
    {
        return fd >= 0 || stream != nullptr;
    }
};

// Releases what a handle stood for.
int closeTarget(const Target& target);

// The descriptor calls that buffered files make, defined with the platform's
// file calls below.
struct SystemCalls {
    static int64_t read(int fd, uint8_t* buffer, int32_t count);
    static int64_t write(int fd, const uint8_t* buffer, int32_t count);
    static int64_t seek(int fd, int64_t position, int origin);
    static int64_t length(int fd);
    static bool interrupted();
};

using BufferedDescriptor = morvik::BufferedFile<SystemCalls>;

// What opening a descriptor found out about its file.
struct FileFacts {
    bool regular = false;   // a file of bytes on a disk, not a pipe or a device
    bool appends = false;   // every write goes to the end
    uint64_t identity = 0;  // the same for every name and handle of one file
};

// What a handle's slot holds: its target and, for a descriptor, its position
// and read buffer.
struct OpenFile {
    Target target;
    BufferedDescriptor descriptor;

    int release()
    {
        descriptor.detach();
        const Target released = target;
        target = Target{};
        return closeTarget(released);
    }
};

class HandleTable : public morvik::HandleTable<OpenFile>
{
  public:
    // Registers a stream's target; returns its handle, or FAILED when every
    // slot is in use or memory is short.
    int32_t add(Target target)
    {
        Slot* slot = reserve();
        if (slot == nullptr) {
            return FAILED;
        }
        slot->payload.target = target;
        return publish(slot);
    }
};

HandleTable& handles()
{
    static HandleTable table;
    return table;
}

std::atomic<int32_t> liveBlocks{0};

// A call's hold on one open file: the descriptor or stream stays valid, and
// other calls on the handle wait, until it ends.
class FileUse
{
  public:
    explicit FileUse(int32_t handle) : slot_(handles().acquire(handle))
    {
    }
    ~FileUse()
    {
        if (slot_ != nullptr) {
            handles().finish(slot_);
        }
    }
    FileUse(const FileUse&) = delete;
    FileUse& operator=(const FileUse&) = delete;

    StreamFile* stream() const
    {
        return slot_->payload.target.stream;
    }
    BufferedDescriptor& descriptor() const
    {
        return slot_->payload.descriptor;
    }
    bool valid() const
    {
        return slot_ != nullptr;
    }

    static int closeDescriptor(int fd)
    {
#if defined(_WIN32)
        return _close(fd);
#else
        return ::close(fd);
#endif
    }

  private:
    HandleTable::Slot* slot_;
};

int closeTarget(const Target& target)
{
    if (target.stream != nullptr) {
        target.stream->stream->openHandles.fetch_sub(1);
        delete target.stream;
        return 0;
    }
    return FileUse::closeDescriptor(target.fd);
}

// The names a host registered, looked up exactly: no other name is ever
// taken for a stream, whatever it looks like.
class StreamRegistry
{
  public:
    StreamRegistry()
    {
        // A per-process random part keeps one process's names apart from
        // another's and hard to guess; the counter keeps them unique.
        uint64_t seed = 0;
        try {
            std::random_device device;
            seed = static_cast<uint64_t>(device()) << 32 | device();
        } catch (...) {
            seed = reinterpret_cast<uintptr_t>(this);
        }
        static const char DIGITS[] = "0123456789abcdef";
        prefix_ = "morvik-stream-";
        for (int i = 15; i >= 0; --i) {
            prefix_ += DIGITS[(seed >> (4 * i)) & 0xF];
        }
        prefix_ += '-';
    }

    int32_t add(const MorvikStreamFunctions& functions, void* context, char* name, int32_t nameSize)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        try {
            const std::string text = prefix_ + std::to_string(++counter_);
            if (static_cast<size_t>(nameSize) < text.size() + 1) {
                return FAILED;
            }
            auto entry = std::make_shared<StreamEntry>();
            entry->functions = functions;
            entry->context = context;
            streams_.emplace(text, std::move(entry));
            text.copy(name, text.size());
            name[text.size()] = '\0';
            return 1;
        } catch (const std::bad_alloc&) {
            return FAILED;
        }
    }

    std::shared_ptr<StreamEntry> find(const char* name)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (streams_.empty()) {
            return nullptr;
        }
        try {
            const auto it = streams_.find(name);
            return it == streams_.end() ? nullptr : it->second;
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }

    int32_t remove(const char* name)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        try {
            const auto it = streams_.find(name);
            if (it == streams_.end()) {
                return FAILED;
            }
            const int32_t open = it->second->openHandles.load();
            streams_.erase(it);
            return open;
        } catch (const std::bad_alloc&) {
            return FAILED;
        }
    }

    int32_t count()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return static_cast<int32_t>(streams_.size());
    }

  private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<StreamEntry>> streams_;
    std::string prefix_;
    uint64_t counter_ = 0;
};

StreamRegistry& registry()
{
    static StreamRegistry table;
    return table;
}

// The access-mode bits of the open flags: 0 read only, 1 write only, 2 both.
constexpr int32_t KERN_O_ACCESS_BITS = 0x0003;
constexpr int32_t KERN_O_WRITE_ONLY = 0x0001;

// Opens a handle on a registered stream; FAILED when the stream cannot serve
// the access asked for.
int32_t openStream(const std::shared_ptr<StreamEntry>& entry, int32_t flags)
{
    const int32_t access = flags & KERN_O_ACCESS_BITS;
    const bool readable = access == 0 || access == KERN_O_RDWR;
    const bool writable = access == KERN_O_WRITE_ONLY || access == KERN_O_RDWR;
    if ((!readable && !writable) || (readable && entry->functions.readAt == nullptr) ||
        (writable && entry->functions.writeAt == nullptr)) {
        return FAILED;
    }
    StreamFile* file = new (std::nothrow) StreamFile;
    if (file == nullptr) {
        return FAILED;
    }
    file->readable = readable;
    file->writable = writable;
    file->stream = entry;
    entry->openHandles.fetch_add(1);
    Target target;
    target.stream = file;
    const int32_t handle = handles().add(target);
    if (handle < 0) {
        closeTarget(target);
    }
    return handle;
}

#if defined(_WIN32)
using Offset = int64_t;

constexpr int32_t KERN_O_TEXT = 0x4000;

int openDescriptor(const char* fileName, int32_t flags, int32_t permission, FileFacts* facts)
{
    // Always binary: the kernel moves bytes, it never translates line ends.
    const int osFlags = (flags & ~KERN_O_TEXT) | _O_BINARY | _O_NOINHERIT;
    const int fd = _open(fileName, osFlags, permission & (_S_IREAD | _S_IWRITE));
    if (fd < 0) {
        return fd;
    }
    const HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info)) {
        facts->regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
        facts->identity = static_cast<uint64_t>(info.dwVolumeSerialNumber) << 40 ^
                          static_cast<uint64_t>(info.nFileIndexHigh) << 32 ^ info.nFileIndexLow;
    }
    facts->appends = (flags & _O_APPEND) != 0;
    return fd;
}

int readSome(int fd, uint8_t* buffer, int32_t count)
{
    return _read(fd, buffer, static_cast<unsigned>(count));
}

int writeSome(int fd, const uint8_t* buffer, int32_t count)
{
    return _write(fd, buffer, static_cast<unsigned>(count));
}

Offset seekTo(int fd, Offset position, int origin)
{
    return _lseeki64(fd, position, origin);
}

Offset fileLength(int fd)
{
    return _filelengthi64(fd);
}

bool interrupted()
{
    return false;
}
#else
using Offset = off_t;

// Access-mode bits and the further flags of the platform's low-level open call.
constexpr int32_t KERN_O_ACCESS_MASK = 0x0003;
constexpr int32_t KERN_O_WRONLY = 0x0001;
constexpr int32_t KERN_O_APPEND = 0x0008;
constexpr int32_t KERN_O_EXCL = 0x0400;

// The platform open flags and permissions, as POSIX ones.  Files are always
// readable by their owner, as on the platform; the permission only decides
// whether a created file is writable.
int posixFlags(int32_t flags)
{
    int out;
    switch (flags & KERN_O_ACCESS_MASK) {
    case 0: out = O_RDONLY; break;
    case KERN_O_WRONLY: out = O_WRONLY; break;
    case KERN_O_RDWR: out = O_RDWR; break;
    default: return -1;
    }
    if ((flags & KERN_O_CREAT) != 0) {
        out |= O_CREAT;
    }
    if ((flags & KERN_O_TRUNC) != 0) {
        out |= O_TRUNC;
    }
    if ((flags & KERN_O_EXCL) != 0) {
        out |= O_EXCL;
    }
    if ((flags & KERN_O_APPEND) != 0) {
        out |= O_APPEND;
    }
    return out | O_CLOEXEC;
}

mode_t posixMode(int32_t permission)
{
    mode_t mode = S_IRUSR | S_IRGRP | S_IROTH;
    if ((permission & KERN_S_IWRITE) != 0) {
        mode |= S_IWUSR | S_IWGRP | S_IWOTH;  // narrowed by the umask
    }
    return mode;
}

int openDescriptor(const char* fileName, int32_t flags, int32_t permission, FileFacts* facts)
{
    const int osFlags = posixFlags(flags);
    if (osFlags < 0) {
        errno = EINVAL;
        return -1;
    }
    int fd;
    do {
        fd = ::open(fileName, osFlags, posixMode(permission));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return -1;
    }
    // A directory is not a file of bytes; the platform refuses to open one.
    struct stat info;
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    facts->regular = S_ISREG(info.st_mode);
    facts->appends = (flags & KERN_O_APPEND) != 0;
    facts->identity = static_cast<uint64_t>(info.st_dev) * 0x9E3779B97F4A7C15ull ^
                      static_cast<uint64_t>(info.st_ino);
    return fd;
}

ssize_t readSome(int fd, uint8_t* buffer, int32_t count)
{
    return ::read(fd, buffer, static_cast<size_t>(count));
}

ssize_t writeSome(int fd, const uint8_t* buffer, int32_t count)
{
    return ::write(fd, buffer, static_cast<size_t>(count));
}

Offset seekTo(int fd, Offset position, int origin)
{
    return ::lseek(fd, position, origin);
}

Offset fileLength(int fd)
{
    struct stat info;
    return ::fstat(fd, &info) == 0 ? info.st_size : -1;
}

bool interrupted()
{
    return errno == EINTR;
}
#endif

int64_t SystemCalls::read(int fd, uint8_t* buffer, int32_t count)
{
    return readSome(fd, buffer, count);
}

int64_t SystemCalls::write(int fd, const uint8_t* buffer, int32_t count)
{
    return writeSome(fd, buffer, count);
}

int64_t SystemCalls::seek(int fd, int64_t position, int origin)
{
    return seekTo(fd, static_cast<Offset>(position), origin);
}

int64_t SystemCalls::length(int fd)
{
    return fileLength(fd);
}

bool SystemCalls::interrupted()
{
    return ::interrupted();
}

// Opens a system file in a slot taken first, so that a full table fails the
// open before the file is created or truncated.
int32_t openFile(const char* fileName, int32_t flags, int32_t permission)
{
    HandleTable::Slot* slot = handles().reserve();
    if (slot == nullptr) {
        return FAILED;
    }
    FileFacts facts;
    const int fd = openDescriptor(fileName, flags, permission, &facts);
    if (fd < 0) {
        handles().unreserve(slot);
        return FAILED;
    }
    const uint32_t bucket = morvik::FileChanges::bucketOf(facts.identity);
    if ((flags & KERN_O_TRUNC) != 0) {
        morvik::FileChanges::note(bucket);  // other handles' buffers of it are out of date
    }
    slot->payload.target.fd = fd;
    slot->payload.descriptor.attach(fd, facts.regular, facts.appends, bucket);
    return handles().publish(slot);
}

}  // namespace

KERNEL_API int32_t FLT_CALL kernOpen(const char* fileName, int32_t flags, int32_t permission)
{
    if (fileName == nullptr) {
        return FAILED;
    }
    if (const auto stream = registry().find(fileName)) {
        return openStream(stream, flags);
    }
    return openFile(fileName, flags, permission);
}

// Reads until count bytes have arrived or the file ends, so a short count
// always means the end of the file (or an error after some bytes).
KERNEL_API int32_t FLT_CALL kernRead(int32_t handle, void* buffer, int32_t count)
{
    FileUse file(handle);
    if (!file.valid() || count < 0 || (buffer == nullptr && count > 0)) {
        return FAILED;
    }
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    int32_t done = 0;
    if (StreamFile* s = file.stream()) {
        std::lock_guard<std::mutex> guard(s->mutex);
        const MorvikStreamFunctions& f = s->stream->functions;
        if (!s->readable) {
            return FAILED;
        }
        while (done < count) {
            const int32_t n = f.readAt(s->stream->context, s->position, bytes + done, count - done);
            if (n < 0) {
                return done > 0 ? done : FAILED;
            }
            if (n == 0) {
                break;
            }
            const int32_t moved = n < count - done ? n : count - done;
            done += moved;
            s->position += moved;
        }
        return done;
    }
    return file.descriptor().read(bytes, count);
}

// Moves to offset from the start, the current position or the end.  A target
// before the start or beyond what a 32-bit position can report fails and
// leaves the position where it was.
KERNEL_API int32_t FLT_CALL kernSeek(int32_t handle, int32_t offset, int32_t origin)
{
    FileUse file(handle);
    if (!file.valid()) {
        return FAILED;
    }
    if (StreamFile* s = file.stream()) {
        std::lock_guard<std::mutex> guard(s->mutex);
        int64_t base;
        switch (origin) {
        case KERN_SEEK_SET: base = 0; break;
        case KERN_SEEK_CUR: base = s->position; break;
        case KERN_SEEK_END:
            base = s->stream->functions.size != nullptr
                       ? s->stream->functions.size(s->stream->context)
                       : -1;
            break;
        default: return FAILED;
        }
        if (base < 0) {
            return FAILED;
        }
        const int64_t target = base + offset;
        if (target < 0 || target > INT32_MAX) {
            return FAILED;
        }
        s->position = target;
        return static_cast<int32_t>(target);
    }
    return file.descriptor().seek(offset, origin);
}

// Writes until count bytes are out or the system refuses more.
KERNEL_API int32_t FLT_CALL kernWrite(int32_t handle, const void* buffer, int32_t count)
{
    FileUse file(handle);
    if (!file.valid() || count < 0 || (buffer == nullptr && count > 0)) {
        return FAILED;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    int32_t done = 0;
    if (StreamFile* s = file.stream()) {
        std::lock_guard<std::mutex> guard(s->mutex);
        const MorvikStreamFunctions& f = s->stream->functions;
        if (!s->writable) {
            return FAILED;
        }
        while (done < count) {
            const int32_t n =
                f.writeAt(s->stream->context, s->position, bytes + done, count - done);
            if (n <= 0) {
                return done > 0 ? done : FAILED;
            }
            const int32_t moved = n < count - done ? n : count - done;
            done += moved;
            s->position += moved;
        }
        return done;
    }
    return file.descriptor().write(bytes, count);
}

KERNEL_API int32_t FLT_CALL kernClose(int32_t handle)
{
    return handles().close(handle) == 0 ? 0 : FAILED;
}

KERNEL_API void* FLT_CALL kernAlloc(int32_t size)
{
    if (size < 0) {
        return nullptr;
    }
    void* block = std::malloc(size == 0 ? 1 : static_cast<size_t>(size));
    if (block != nullptr) {
        liveBlocks.fetch_add(1, std::memory_order_relaxed);
    }
    return block;
}

KERNEL_API int32_t FLT_CALL kernFree(void* block)
{
    if (block != nullptr) {
        liveBlocks.fetch_sub(1, std::memory_order_relaxed);
        std::free(block);
    }
    return 0;
}

KERNEL_API int32_t FLT_CALL morvikOpenFileCount()
{
    return handles().count();
}

KERNEL_API int32_t FLT_CALL morvikLiveBlockCount()
{
    return liveBlocks.load(std::memory_order_relaxed);
}

KERNEL_API int32_t FLT_CALL morvikRegisterStream(const MorvikStreamFunctions* functions,
                                                 void* context, char* name, int32_t nameSize)
{
    if (functions == nullptr || name == nullptr || nameSize <= 0) {
        return FAILED;
    }
    return registry().add(*functions, context, name, nameSize);
}

KERNEL_API int32_t FLT_CALL morvikUnregisterStream(const char* name)
{
    return name == nullptr ? FAILED : registry().remove(name);
}

KERNEL_API int32_t FLT_CALL morvikRegisteredStreamCount()
{
    return registry().count();
}
