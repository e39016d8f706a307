// The stand-in host kernel: file operations on the operating system's files
// and memory blocks from the C heap.
//
// Handles are the kernel's own numbers, not the system's descriptors: a
// handle the kernel never issued, or one already closed, fails with -1 instead
// of reaching the system (where it could name someone else's file, or trip the
// C runtime's invalid-parameter handler on Windows).  A close that races with a
// read or write on the same handle waits for that call to finish before the
// descriptor is released.
#if !defined(_WIN32) && !defined(_FILE_OFFSET_BITS)
#define _FILE_OFFSET_BITS 64
#endif

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_map>

#include "host/morvik.h"
#include "host/wpgflt.h"
#include "kernel/morvik_diagnostics.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#define KERNEL_API extern "C" FLT_EXPORT

namespace
{

constexpr int32_t FAILED = -1;
constexpr int32_t KERN_SEEK_END = 2;
constexpr int32_t FIRST_HANDLE = 1;

struct FileEntry {
    int fd;
    int32_t users;  // calls working on the descriptor right now
    bool closing;   // closed by the host; released when the last user leaves
};

class HandleTable
{
  public:
    // Registers a descriptor; returns its handle, or FAILED when out of memory.
    int32_t add(int fd)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        try {
            // Handles wrap at INT32_MAX and skip those still open.
            while (files_.count(next_) != 0) {
                advance();
            }
            const int32_t handle = next_;
            files_.emplace(handle, FileEntry{fd, 0, false});
            advance();
            return handle;
        } catch (const std::bad_alloc&) {
            return FAILED;
        }
    }

    // Marks a call on handle as started; returns its descriptor or -1.
    int acquire(int32_t handle)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto it = files_.find(handle);
        if (it == files_.end() || it->second.closing) {
            return -1;
        }
        ++it->second.users;
        return it->second.fd;
    }

    // Ends a call started with acquire; returns a descriptor to close, or -1.
    int release(int32_t handle)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto it = files_.find(handle);
        --it->second.users;
        return finishIfIdle(it);
    }

    // Takes handle out of use.  Returns the descriptor to close now, -1 when a
    // running call will close it, or -2 when the handle is not open.
    int close(int32_t handle)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto it = files_.find(handle);
        if (it == files_.end() || it->second.closing) {
            return -2;
        }
        it->second.closing = true;
        return finishIfIdle(it);
    }

    int32_t count()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        int32_t open = 0;
        for (const auto& entry : files_) {
            open += entry.second.closing ? 0 : 1;
        }
        return open;
    }

  private:
    using Map = std::unordered_map<int32_t, FileEntry>;

    int finishIfIdle(Map::iterator it)
    {
        if (!it->second.closing || it->second.users > 0) {
            return -1;
        }
        const int fd = it->second.fd;
        files_.erase(it);
        return fd;
    }

    void advance()
    {
        next_ = next_ == INT32_MAX ? FIRST_HANDLE : next_ + 1;
    }

    std::mutex mutex_;
    Map files_;
    int32_t next_ = FIRST_HANDLE;
};

HandleTable& handles()
{
    static HandleTable table;
    return table;
}

std::atomic<int32_t> liveBlocks{0};

// A call's hold on one open file: the descriptor stays valid until it ends.
class FileUse
{
  public:
    explicit FileUse(int32_t handle) : handle_(handle), fd_(handles().acquire(handle))
    {
    }
    ~FileUse()
    {
        if (fd_ >= 0) {
            const int deferred = handles().release(handle_);
            if (deferred >= 0) {
                closeDescriptor(deferred);
            }
        }
    }
    FileUse(const FileUse&) = delete;
    FileUse& operator=(const FileUse&) = delete;

    int fd() const
    {
        return fd_;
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
    int32_t handle_;
    int fd_;
};

#if defined(_WIN32)
using Offset = int64_t;

constexpr int32_t KERN_O_TEXT = 0x4000;

int openDescriptor(const char* fileName, int32_t flags, int32_t permission)
{
    // Always binary: the kernel moves bytes, it never translates line ends.
    const int osFlags = (flags & ~KERN_O_TEXT) | _O_BINARY | _O_NOINHERIT;
    return _open(fileName, osFlags, permission & (_S_IREAD | _S_IWRITE));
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

int openDescriptor(const char* fileName, int32_t flags, int32_t permission)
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

}  // namespace

KERNEL_API int32_t FLT_CALL kernOpen(const char* fileName, int32_t flags, int32_t permission)
{
    if (fileName == nullptr) {
        return FAILED;
    }
    const int fd = openDescriptor(fileName, flags, permission);
    if (fd < 0) {
        return FAILED;
    }
    const int32_t handle = handles().add(fd);
    if (handle < 0) {
        FileUse::closeDescriptor(fd);
    }
    return handle;
}

// Reads until count bytes have arrived or the file ends, so a short count
// always means the end of the file (or an error after some bytes).
KERNEL_API int32_t FLT_CALL kernRead(int32_t handle, void* buffer, int32_t count)
{
    FileUse file(handle);
    if (file.fd() < 0 || count < 0 || (buffer == nullptr && count > 0)) {
        return FAILED;
    }
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    int32_t done = 0;
    while (done < count) {
        const auto n = readSome(file.fd(), bytes + done, count - done);
        if (n < 0 && interrupted()) {
            continue;
        }
        if (n < 0) {
            return done > 0 ? done : FAILED;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<int32_t>(n);
    }
    return done;
}

// Moves to offset from the start, the current position or the end.  A target
// before the start or beyond what a 32-bit position can report fails and
// leaves the position where it was.
KERNEL_API int32_t FLT_CALL kernSeek(int32_t handle, int32_t offset, int32_t origin)
{
    FileUse file(handle);
    if (file.fd() < 0) {
        return FAILED;
    }
    int64_t base;
    switch (origin) {
    case KERN_SEEK_SET: base = 0; break;
    case KERN_SEEK_CUR: base = seekTo(file.fd(), 0, SEEK_CUR); break;
    case KERN_SEEK_END: base = fileLength(file.fd()); break;
    default: return FAILED;
    }
    if (base < 0) {
        return FAILED;
    }
    const int64_t target = base + offset;
    if (target < 0 || target > INT32_MAX) {
        return FAILED;
    }
    const Offset reached = seekTo(file.fd(), static_cast<Offset>(target), SEEK_SET);
    return reached == target ? static_cast<int32_t>(reached) : FAILED;
}

// Writes until count bytes are out or the system refuses more.
KERNEL_API int32_t FLT_CALL kernWrite(int32_t handle, const void* buffer, int32_t count)
{
    FileUse file(handle);
    if (file.fd() < 0 || count < 0 || (buffer == nullptr && count > 0)) {
        return FAILED;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    int32_t done = 0;
    while (done < count) {
        const auto n = writeSome(file.fd(), bytes + done, count - done);
        if (n < 0 && interrupted()) {
            continue;
        }
        if (n <= 0) {
            return done > 0 ? done : FAILED;
        }
        done += static_cast<int32_t>(n);
    }
    return done;
}

KERNEL_API int32_t FLT_CALL kernClose(int32_t handle)
{
    const int fd = handles().close(handle);
    if (fd == -2) {
        return FAILED;
    }
    if (fd >= 0 && FileUse::closeDescriptor(fd) != 0) {
        return FAILED;
    }
    return 0;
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
