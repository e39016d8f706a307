// The stand-in host kernel: file operations on the operating system's files
// and memory blocks from the C heap.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "host/morvik.h"
#include "host/wpgflt.h"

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

namespace {

#if !defined(_WIN32)
// The platform open flags and permissions the filter passes, as POSIX ones.
int posixFlags(int32_t flags)
{
    int out = (flags & KERN_O_RDWR) != 0 ? O_RDWR : ((flags & 0x1) != 0 ? O_WRONLY : O_RDONLY);
    if ((flags & KERN_O_CREAT) != 0) {
        out |= O_CREAT;
    }
    if ((flags & KERN_O_TRUNC) != 0) {
        out |= O_TRUNC;
    }
    return out | O_CLOEXEC;
}

mode_t posixMode(int32_t permission)
{
    mode_t mode = 0;
    if ((permission & KERN_S_IREAD) != 0) {
        mode |= S_IRUSR | S_IRGRP | S_IROTH;
    }
    if ((permission & KERN_S_IWRITE) != 0) {
        mode |= S_IWUSR | S_IRUSR | S_IRGRP | S_IROTH;
    }
    return mode;
}
#endif

}  // namespace

KERNEL_API int32_t FLT_CALL kernOpen(const char* fileName, int32_t flags, int32_t permission)
{
    if (fileName == nullptr) {
        return -1;
    }
#if defined(_WIN32)
    return _open(fileName, flags, permission);
#else
    int fd;
    do {
        fd = ::open(fileName, posixFlags(flags), posixMode(permission));
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? -1 : fd;
#endif
}

KERNEL_API int32_t FLT_CALL kernRead(int32_t handle, void* buffer, int32_t count)
{
    if (handle < 0 || buffer == nullptr || count < 0) {
        return -1;
    }
#if defined(_WIN32)
    return _read(handle, buffer, static_cast<unsigned>(count));
#else
    // Unbuffered, but a read asks the system until the count is met or the file ends.
    int32_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(handle, static_cast<uint8_t*>(buffer) + done,
                                 static_cast<size_t>(count - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return done > 0 ? done : -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<int32_t>(n);
    }
    return done;
#endif
}

KERNEL_API int32_t FLT_CALL kernSeek(int32_t handle, int32_t offset, int32_t origin)
{
    if (handle < 0 || (origin != KERN_SEEK_SET && origin != KERN_SEEK_CUR && origin != 2)) {
        return -1;
    }
#if defined(_WIN32)
    return _lseek(handle, offset, origin);
#else
    const off_t pos = ::lseek(handle, offset, origin == KERN_SEEK_SET ? SEEK_SET
                                              : origin == KERN_SEEK_CUR ? SEEK_CUR
                                                                        : SEEK_END);
    return pos < 0 || pos > INT32_MAX ? -1 : static_cast<int32_t>(pos);
#endif
}

KERNEL_API int32_t FLT_CALL kernWrite(int32_t handle, const void* buffer, int32_t count)
{
    if (handle < 0 || count < 0 || (buffer == nullptr && count > 0)) {
        return -1;
    }
#if defined(_WIN32)
    return _write(handle, buffer, static_cast<unsigned>(count));
#else
    int32_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(handle, static_cast<const uint8_t*>(buffer) + done,
                                  static_cast<size_t>(count - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return done > 0 ? done : -1;
        }
        done += static_cast<int32_t>(n);
    }
    return done;
#endif
}

KERNEL_API int32_t FLT_CALL kernClose(int32_t handle)
{
    if (handle < 0) {
        return -1;
    }
#if defined(_WIN32)
    return _close(handle);
#else
    return ::close(handle);
#endif
}

KERNEL_API void* FLT_CALL kernAlloc(int32_t size)
{
    if (size < 0) {
        return nullptr;
    }
    return std::malloc(size == 0 ? 1 : static_cast<size_t>(size));
}

KERNEL_API int32_t FLT_CALL kernFree(void* block)
{
    std::free(block);
    return 0;
}

