// Sources and destinations as the kernel reaches them.  The filter opens
// files by name only, so memory and descriptors are registered with the
// kernel as streams and reached under the name it gives back; a kernel
// without that registry gets a temporary file instead.
#if !defined(_WIN32) && !defined(_FILE_OFFSET_BITS)
#define _FILE_OFFSET_BITS 64
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostkit/internal.h"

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

namespace wpghost
{

namespace
{

// The callbacks' error result, kept apart from 0, which a read gives at the end of the stream.
constexpr int32_t STREAM_FAILED = -1;
// Bounds one read or write, and is also the size of the buffer readToEnd keeps on the stack.
constexpr size_t COPY_CHUNK = 64 * 1024;
// Positions the kernel reports are 32-bit, so no stream is ever longer.
constexpr int64_t MAX_STREAM = INT32_MAX;

// Asks for the current position by a seek of zero bytes. Both open methods also use it as the test
// for a seekable descriptor, as it gives -1 for a pipe.
int64_t positionOf(int fd)
{
#if defined(_WIN32)
    return _lseeki64(fd, 0, SEEK_CUR);
#else
    return ::lseek(fd, 0, SEEK_CUR);
#endif
}

// Gives -1 on failure, which streamLength turns into a length of 0.
int64_t sizeOf(int fd)
{
#if defined(_WIN32)
    return _filelengthi64(fd);
#else
    struct stat info;
    return ::fstat(fd, &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
#endif
}

bool seekTo(int fd, int64_t position)
{
#if defined(_WIN32)
    return _lseeki64(fd, position, SEEK_SET) == position;
#else
    return ::lseek(fd, static_cast<off_t>(position), SEEK_SET) == position;
#endif
}

// Reads up to count bytes at position; the count read, 0 at the end, -1 on error.
int64_t readAtPosition(int fd, int64_t position, void* buffer, size_t count)
{
#if defined(_WIN32)
    // The seek and the read are two steps here, so the descriptor's own position moves; pread in
    // the other branch leaves it where it was.
    if (!seekTo(fd, position)) {
        return -1;
    }
    return _read(fd, buffer, static_cast<unsigned>(count));
#else
    // A signal can interrupt the call before any byte is read. That is no failure, so the read is
    // simply repeated.
    ssize_t n;
    do {
        n = ::pread(fd, buffer, count, static_cast<off_t>(position));
    } while (n < 0 && errno == EINTR);
    return n;
#endif
}

// Writes at most count bytes and returns how many were taken, or -1. Fewer than count is possible,
// so a caller that needs them all goes through writeAll. As with reading, the Windows branch moves
// the descriptor's position and the other does not.
int64_t writeAtPosition(int fd, int64_t position, const void* buffer, size_t count)
{
#if defined(_WIN32)
    if (!seekTo(fd, position)) {
        return -1;
    }
    return _write(fd, buffer, static_cast<unsigned>(count));
#else
    ssize_t n;
    do {
        n = ::pwrite(fd, buffer, count, static_cast<off_t>(position));
    } while (n < 0 && errno == EINTR);
    return n;
#endif
}

// Reads from wherever the descriptor stands, with no position given, because a pipe cannot seek.
int64_t readSome(int fd, void* buffer, size_t count)
{
#if defined(_WIN32)
    return _read(fd, buffer, static_cast<unsigned>(count));
#else
    ssize_t n;
    do {
        n = ::read(fd, buffer, count);
    } while (n < 0 && errno == EINTR);
    return n;
#endif
}

// Repeats until every byte is written, as one call may take only part of a chunk. With 100,000
// bytes the first call is offered 65,536, and if all are taken the second gets the other 34,464.
bool writeAll(int fd, int64_t position, const uint8_t* data, size_t size)
{
    while (size > 0) {
        const int64_t n = writeAtPosition(fd, position, data, std::min(size, COPY_CHUNK));
        // A write that takes nothing ends the loop as a failure too; otherwise it could go round
        // forever without progress.
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
        position += n;
    }
    return true;
}

void closeDescriptor(int fd)
{
#if defined(_WIN32)
    _close(fd);
#else
    ::close(fd);
#endif
}

// Creates an empty temporary file that only this user may read; its name in
// path, its open descriptor returned (-1 on failure, errno set).
int makeTempFile(std::string& path)
{
#if defined(_WIN32)
    char folder[MAX_PATH + 1];
    char name[MAX_PATH + 1];
    const DWORD n = GetTempPathA(sizeof folder, folder);
    // With 0 as its third argument GetTempFileNameA picks a unique name and creates the file, so
    // the _open below finds it there and needs no create flag.
    if (n == 0 || n > MAX_PATH || GetTempFileNameA(folder, "wpg", 0, name) == 0) {
        errno = EACCES;
        return -1;
    }
    path = name;
    return _open(name, _O_RDWR | _O_BINARY | _O_NOINHERIT);
#else
    const char* folder = std::getenv("TMPDIR");
    path = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/wpghost-XXXXXX";
    // mkstemp replaces the six X characters in place, so it needs a writable copy that ends in a
    // zero. The final name is copied back into path only when the file was created.
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd >= 0) {
        path = name.data();
    }
    return fd;
#endif
}

void removeFile(const std::string& path)
{
#if defined(_WIN32)
    DeleteFileA(path.c_str());
#else
    ::unlink(path.c_str());
#endif
}

// The bytes of a descriptor from position base to its end, for a pipe or a
// temporary file; false on a read error or a stream longer than the kernel
// reaches or than limit bytes (0: no limit of the caller's), which sets
// *overLimit.
bool readToEnd(int fd, std::vector<uint8_t>& out, bool positional, int64_t base, uint64_t limit = 0,
               bool* overLimit = nullptr)
{
    // With positional set, reads go through readAtPosition and at keeps the place. Without it,
    // readSome takes what comes next and base has no effect.
    uint8_t chunk[COPY_CHUNK];
    int64_t at = base;
    for (;;) {
        const int64_t n = positional ? readAtPosition(fd, at, chunk, sizeof chunk)
                                     : readSome(fd, chunk, sizeof chunk);
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        // Checked before the chunk is appended, so out never holds more than limit bytes. With a
        // limit of 100,000 and 65,536 bytes already in out, another 65,536 would make 131,072 and
        // the read fails; a stream of exactly 100,000 bytes passes.
        if (limit != 0 && out.size() + static_cast<uint64_t>(n) > limit) {
            if (overLimit != nullptr) {
                *overLimit = true;
            }
            errno = EFBIG;
            return false;
        }
        // This bound holds whatever the caller's limit is, and leaves *overLimit alone, so the
        // caller can tell the two cases apart although both set errno to EFBIG.
        if (static_cast<int64_t>(out.size()) + n > MAX_STREAM) {
            errno = EFBIG;
            return false;
        }
        out.insert(out.end(), chunk, chunk + n);
        at += n;
    }
}

// Reads a stream that is a descriptor from base on, or size bytes in memory;
// memory is never read past its size, whatever the file claims.
int32_t readStream(int fd, int64_t base, const uint8_t* data, size_t size, int64_t offset,
                   void* buffer, int32_t count)
{
    // Offsets and counts come from the kernel as signed values. Negative ones must be refused
    // before the casts below, which would turn them into huge unsigned numbers.
    if (offset < 0 || count < 0) {
        return STREAM_FAILED;
    }
    // A descriptor of 0 or more selects the file; -1, the default in both Stream types, means the
    // bytes are in memory.
    if (fd >= 0) {
        const int64_t n = readAtPosition(fd, base + offset, buffer, static_cast<size_t>(count));
        return n < 0 ? STREAM_FAILED : static_cast<int32_t>(n);
    }
    // At or past the end the answer is 0, not an error. This test also keeps the subtraction below
    // from wrapping: with size 100, an offset of 90 and a count of 64 give 10 bytes, and an offset
    // of 100 gives none.
    if (static_cast<uint64_t>(offset) >= size) {
        return 0;
    }
    const size_t n = std::min(static_cast<size_t>(count), size - static_cast<size_t>(offset));
    std::memcpy(buffer, data + offset, n);
    return static_cast<int32_t>(n);
}

// The length as the kernel sees it, counted from base: a file of 5,000 bytes opened at position
// 1,000 is a stream of 4,000. A failed size query, or a file that now ends before base, gives 0.
int64_t streamLength(int fd, int64_t base, size_t size)
{
    if (fd >= 0) {
        const int64_t total = sizeOf(fd);
        return total < base ? 0 : total - base;
    }
    return static_cast<int64_t>(size);
}

}  // namespace

// ---- sources ----------------------------------------------------------------

struct SourceName::Stream {
    const uint8_t* data = nullptr;  // memory, or the bytes of a pipe in owned
    size_t size = 0;
    // When data points into this vector, the vector must not change any more, or data would be
    // left pointing at freed memory.
    std::vector<uint8_t> owned;
    int fd = -1;  // a seekable descriptor, read from base on
    int64_t base = 0;

    // The context is the Stream whose address was given at registration, so that object must stay
    // alive and in place until the name is unregistered.
    static int32_t FLT_CALL readAt(void* context, int64_t offset, void* buffer, int32_t count)
    {
        const Stream& s = *static_cast<const Stream*>(context);
        return readStream(s.fd, s.base, s.data, s.size, offset, buffer, count);
    }

    static int64_t FLT_CALL lengthOf(void* context)
    {
        const Stream& s = *static_cast<const Stream*>(context);
        return streamLength(s.fd, s.base, s.size);
    }
};

// ---- names ------------------------------------------------------------------

KernelName::~KernelName()
{
    // Covers a name that is still held. The derived classes already release in their own
    // destructors, because their stream_ is gone by the time this one runs, and the kernel must
    // not be left with a context that no longer exists.
    release();
}

// Any result but 1 counts as a refusal and leaves the object unchanged, so release has nothing to
// undo. On success the address of filter is kept for unregistering, so the filter must outlive
// this registration.
bool KernelName::registerStream(const WpgHostFilter& filter, const MorvikStreamFunctions* functions,
                                void* context)
{
    char name[MORVIK_STREAM_NAME_SIZE];
    if (filter.registerStream(functions, context, name, sizeof name) != 1) {
        return false;
    }
    name_ = name;
    registeredWith_ = &filter;
    return true;
}

int KernelName::createTempFile()
{
    const int fd = makeTempFile(tempFile_);
    if (fd < 0) {
        // makeTempFile may have left a path that was never created. Clearing it keeps release from
        // removing a file by that name.
        tempFile_.clear();
    } else {
        name_ = tempFile_;
    }
    return fd;
}

// Undoes whichever of the two was done, registration or temporary file, and resets the mark for
// it, so a second call does nothing.
void KernelName::release()
{
    if (registeredWith_ != nullptr) {
        // name_ must still hold the name the kernel gave, since that is how the kernel finds the
        // stream.
        registeredWith_->unregisterStream(name_.c_str());
        registeredWith_ = nullptr;
    }
    if (!tempFile().empty()) {
        removeFile(tempFile_);
        tempFile_.clear();
    }
}

// Defined here rather than in the class, because the code that destroys stream_ needs the complete
// Stream type.
SourceName::SourceName() = default;

SourceName::~SourceName()
{
    close();
}

// Leaves a name the filter can open. A file keeps its own name; memory and descriptors become a
// Stream, which is then either registered or copied to a temporary file. After a failure, close or
// the destructor cleans up whatever had been set up. maxSpool bounds only the reading of a pipe.
int32_t SourceName::open(const WpgHostFilter& filter, const WpgHostSource& source,
                         int32_t operation, uint64_t maxSpool, WpgHostError* error)
{
    kind_ = source.kind;
    if (source.kind == WPG_HOST_FILE) {
        if (source.fileName == nullptr) {
            return fail(error, WPG_HOST_ERR_ARGUMENT, operation, "no file name was given");
        }
        useFile(source.fileName);
        return WPG_HOST_OK;
    }
    try {
        stream_ = std::make_unique<Stream>();
        if (source.kind == WPG_HOST_MEMORY) {
            if (source.data == nullptr && source.size > 0) {
                return fail(error, WPG_HOST_ERR_ARGUMENT, operation,
                            "the memory source has no bytes but a size");
            }
            // The bytes are not copied here, so the caller's memory has to stay valid while the
            // stream is registered.
            stream_->data = static_cast<const uint8_t*>(source.data);
            stream_->size = source.size;
        } else if (source.kind == WPG_HOST_DESCRIPTOR) {
            if (source.descriptor < 0) {
                return fail(error, WPG_HOST_ERR_ARGUMENT, operation,
                            "the descriptor " + std::to_string(source.descriptor) +
                                " is not an open file");
            }
            // The stream begins where the caller's descriptor stands now, not at the start of the
            // file. Bytes already read from it, such as a header before the picture, are not part
            // of the source.
            const int64_t base = positionOf(source.descriptor);
            if (base >= 0) {
                stream_->fd = source.descriptor;
                stream_->base = base;
            } else if (bool overLimit = false; readToEnd(source.descriptor, stream_->owned, false,
                                                         0, maxSpool, &overLimit)) {
                // A pipe: read whole, since the filter seeks in what it reads.
                stream_->data = stream_->owned.data();
                stream_->size = stream_->owned.size();
            } else if (overLimit) {
                return fail(error, WPG_HOST_ERR_LIMIT, operation,
                            "the input from descriptor " + std::to_string(source.descriptor) +
                                " is longer than the limit of " + groupedNumber(maxSpool) +
                                " bytes");
            } else {
                // errno is saved first, because building the message allocates strings and may
                // change it.
                const int err = errno;
                return fail(error, WPG_HOST_ERR_OPEN, operation,
                            "cannot read from descriptor " + std::to_string(source.descriptor) +
                                ": " + systemText(err),
                            0, err);
            }
        } else {
            return fail(error, WPG_HOST_ERR_ARGUMENT, operation,
                        "unknown source kind " + std::to_string(source.kind));
        }

        if (filter.streams()) {
            // Static, so the table is still there after this call, while the kernel uses the
            // stream. The write slot is null because a source is only read.
            static const MorvikStreamFunctions FUNCTIONS = {Stream::readAt, nullptr,
                                                            Stream::lengthOf};
            if (!registerStream(filter, &FUNCTIONS, stream_.get())) {
                return fail(error, WPG_HOST_ERR_NOMEM, operation,
                            "the kernel could not register the source");
            }
            return WPG_HOST_OK;
        }

        // A kernel of the host's own: the bytes go through a temporary file.
        const int fd = createTempFile();
        // Reached only when the filter has no stream registry. name_ is now the temporary file's
        // path, and the code below fills that file before the filter opens it.
        if (fd < 0) {
            const int err = errno;
            return fail(error, WPG_HOST_ERR_UNSUPPORTED, operation,
                        "cannot create a temporary file for the source: " + systemText(err), 0,
                        err);
        }
        bool ok = true;
        if (stream_->fd >= 0) {
            std::vector<uint8_t> bytes;
            // Reads by position from base, the same bytes that a registered stream would show. The
            // && skips the write when the read failed, so that errno still belongs to the read.
            ok = readToEnd(stream_->fd, bytes, true, stream_->base) &&
                 writeAll(fd, 0, bytes.data(), bytes.size());
        } else {
            ok = writeAll(fd, 0, stream_->data, stream_->size);
        }
        // Taken before closing, which may set errno itself. It is used only if ok is false.
        const int err = errno;
        // The filter opens the file again by name, so this descriptor is not needed; the file
        // itself stays until release removes it.
        closeDescriptor(fd);
        if (!ok) {
            return fail(error, WPG_HOST_ERR_UNSUPPORTED, operation,
                        "cannot copy the source into a temporary file: " + systemText(err), 0, err);
        }
        return WPG_HOST_OK;
    } catch (const std::bad_alloc&) {
        return fail(error, WPG_HOST_ERR_NOMEM, operation, "not enough memory to read the source");
    }
}

void SourceName::close()
{
    // The kernel must forget the name before the Stream goes, as the registration holds a bare
    // pointer to it. Swapping these two lines would leave that pointer dangling.
    release();
    stream_.reset();
}

// ---- destinations -------------------------------------------------------------

struct DestinationName::Stream {
    // memory: a block from malloc that grows by doubling, up to limit
    uint8_t* data = nullptr;
    // size is how many bytes of the file are there, capacity how many the block can hold, and
    // limit the most it may ever hold; size <= capacity <= limit.
    size_t size = 0;
    size_t capacity = 0;
    size_t limit = 0;
    // Set once and never cleared, like shortWrite below, so a failed write is still known after
    // the filter has returned.
    bool overflow = false;
    // descriptor: written from base on; end is the furthest byte written
    int fd = -1;
    // Stream offsets count from base and end is such an offset too, so the file position after the
    // last byte is base + end.
    int64_t base = 0;
    int64_t end = 0;
    bool shortWrite = false;

    ~Stream()
    {
        // Frees the block of a save that was not finished. After a successful finish data is null
        // and this does nothing.
        std::free(data);
    }

    // The caller must make sure that wanted is not above limit, since the last step cuts to limit.
    // The block starts at 65,536 bytes; to hold 65,537 it doubles to 131,072, or stops at 100,000
    // if that is the limit. Doubling keeps many small writes from copying the block each time.
    bool reserve(size_t wanted)
    {
        if (wanted <= capacity) {
            return true;
        }
        size_t grown = std::max<size_t>(capacity * 2, 64 * 1024);
        grown = std::min(std::max(grown, wanted), limit);
        void* block = std::realloc(data, grown);
        // When realloc fails the old block is still valid, so data and capacity keep their values
        // and the bytes written so far are not lost.
        if (block == nullptr) {
            return false;
        }
        data = static_cast<uint8_t*>(block);
        capacity = grown;
        return true;
    }

    static int32_t FLT_CALL readAt(void* context, int64_t offset, void* buffer, int32_t count)
    {
        const Stream& s = *static_cast<const Stream*>(context);
        return readStream(s.fd, s.base, s.data, s.size, offset, buffer, count);
    }

    static int32_t FLT_CALL writeAt(void* context, int64_t offset, const void* buffer,
                                    int32_t count)
    {
        Stream& s = *static_cast<Stream*>(context);
        if (offset < 0 || count < 0) {
            return STREAM_FAILED;
        }
        if (s.fd >= 0) {
            const int64_t n =
                writeAtPosition(s.fd, s.base + offset, buffer, static_cast<size_t>(count));
            // True for an error (-1) as well as for a partial write, so writeFailed reports both.
            if (n < count) {
                s.shortWrite = true;
            }
            if (n < 0) {
                return STREAM_FAILED;
            }
            // The filter goes back to fill in a length, so the last write need not be the furthest
            // one; the maximum keeps end at the true end of the file.
            s.end = std::max(s.end, offset + n);
            return static_cast<int32_t>(n);
        }
        const uint64_t at = static_cast<uint64_t>(offset);
        uint64_t fits = static_cast<uint64_t>(count);
        if (at + fits > s.limit) {
            // A full destination takes what fits; the filter's short write
            // then fails the save with its write error.
            s.overflow = true;
            // With a limit of 1,000, writing 20 bytes at 990 stores 10 and returns 10; at 1,000 or
            // beyond nothing fits and the result is 0.
            fits = at < s.limit ? s.limit - at : 0;
        }
        if (fits == 0) {
            return 0;
        }
        const size_t end = static_cast<size_t>(at + fits);
        if (!s.reserve(end)) {
            return STREAM_FAILED;
        }
        // A write beyond the current end leaves a gap. Memory from realloc holds arbitrary bytes,
        // so the gap is zeroed, as a file would read there.
        if (at > s.size) {
            std::memset(s.data + s.size, 0, static_cast<size_t>(at) - s.size);
        }
        std::memcpy(s.data + at, buffer, static_cast<size_t>(fits));
        // A write into earlier bytes must not shorten the file, hence the maximum.
        s.size = std::max(s.size, end);
        return static_cast<int32_t>(fits);
    }

    static int64_t FLT_CALL lengthOf(void* context)
    {
        const Stream& s = *static_cast<const Stream*>(context);
        return streamLength(s.fd, s.base, s.size);
    }
};

DestinationName::DestinationName() = default;

DestinationName::~DestinationName()
{
    close();
}

// A file destination has no Stream, and close drops it, so both cases answer false. Ask this and
// writeFailed before calling close.
bool DestinationName::overflowed() const
{
    return stream_ != nullptr && stream_->overflow;
}

bool DestinationName::writeFailed() const
{
    return stream_ != nullptr && (stream_->overflow || stream_->shortWrite);
}

int32_t DestinationName::open(const WpgHostFilter& filter, WpgHostDestination& destination,
                              WpgHostError* error)
{
    // finish writes the result through this pointer, so the caller's structure must stay in place
    // until then.
    destination_ = &destination;
    // Cleared before anything can fail, so after a failed save the caller finds a null pointer and
    // size 0 instead of old values.
    if (destination.kind == WPG_HOST_MEMORY) {
        destination.data = nullptr;
        destination.size = 0;
    }
    if (destination.kind == WPG_HOST_FILE) {
        if (destination.fileName == nullptr) {
            return fail(error, WPG_HOST_ERR_ARGUMENT, WPG_HOST_OP_SAVE, "no file name was given");
        }
        useFile(destination.fileName);
        return WPG_HOST_OK;
    }
    try {
        stream_ = std::make_unique<Stream>();
        if (destination.kind == WPG_HOST_MEMORY) {
            // Capped at INT32_MAX as well, the furthest position the kernel can report, whatever
            // larger limit the caller gives.
            stream_->limit = std::min<size_t>(destination.limit, static_cast<size_t>(MAX_STREAM));
        } else if (destination.kind == WPG_HOST_DESCRIPTOR) {
            if (destination.descriptor < 0) {
                return fail(error, WPG_HOST_ERR_ARGUMENT, WPG_HOST_OP_SAVE,
                            "the descriptor " + std::to_string(destination.descriptor) +
                                " is not an open file");
            }
            const int64_t base = positionOf(destination.descriptor);
            // Unlike a source, a pipe cannot be served here: it could be read whole in advance,
            // but bytes already sent cannot be changed.
            if (base < 0) {
                const int err = errno;
                return fail(error, WPG_HOST_ERR_WRITE, WPG_HOST_OP_SAVE,
                            "cannot save to descriptor " + std::to_string(destination.descriptor) +
                                ": it is not seekable, and a save goes back to fill in the "
                                "bitmap's length (" +
                                systemText(err) + ")",
                            0, err);
            }
            stream_->fd = destination.descriptor;
            stream_->base = base;
        } else {
            return fail(error, WPG_HOST_ERR_ARGUMENT, WPG_HOST_OP_SAVE,
                        "unknown destination kind " + std::to_string(destination.kind));
        }

        if (filter.streams()) {
            static const MorvikStreamFunctions FUNCTIONS = {Stream::readAt, Stream::writeAt,
                                                            Stream::lengthOf};
            if (!registerStream(filter, &FUNCTIONS, stream_.get())) {
                return fail(error, WPG_HOST_ERR_NOMEM, WPG_HOST_OP_SAVE,
                            "the kernel could not register the destination");
            }
            return WPG_HOST_OK;
        }
        const int fd = createTempFile();
        if (fd < 0) {
            const int err = errno;
            return fail(error, WPG_HOST_ERR_UNSUPPORTED, WPG_HOST_OP_SAVE,
                        "cannot create a temporary file for the destination: " + systemText(err), 0,
                        err);
        }
        // Only the name is needed for now. The filter writes the file under that name, and finish
        // opens it again to fetch the bytes.
        closeDescriptor(fd);
        return WPG_HOST_OK;
    } catch (const std::bad_alloc&) {
        return fail(error, WPG_HOST_ERR_NOMEM, WPG_HOST_OP_SAVE,
                    "not enough memory for the destination");
    }
}

// Call it after a successful open and once the filter has written the file, as it uses
// destination_ and stream_ without a check. It brings the bytes of a temporary file to the real
// destination, then leaves a descriptor after the last byte or hands a memory block to the caller.
// A file named by the caller is already in place.
int32_t DestinationName::finish(WpgHostError* error)
{
    WpgHostDestination& d = *destination_;
    if (d.kind == WPG_HOST_FILE) {
        return WPG_HOST_OK;
    }
    Stream& s = *stream_;
    if (!tempFile().empty()) {
        // Through a temporary file: its bytes go where the caller asked.
        std::vector<uint8_t> bytes;
        bool ok = false;
        int err = 0;
        try {
#if defined(_WIN32)
            const int fd = _open(tempFile().c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
#else
            const int fd = ::open(tempFile().c_str(), O_RDONLY | O_CLOEXEC);
#endif
            if (fd >= 0) {
                ok = readToEnd(fd, bytes, true, 0);
                // Saved before closeDescriptor can overwrite it.
                err = errno;
                closeDescriptor(fd);
            } else {
                err = errno;
            }
        } catch (const std::bad_alloc&) {
            return fail(error, WPG_HOST_ERR_NOMEM, WPG_HOST_OP_SAVE,
                        "not enough memory to copy the WPG file");
        }
        if (!ok) {
            return fail(error, WPG_HOST_ERR_WRITE, WPG_HOST_OP_SAVE,
                        "cannot read back the temporary file: " + systemText(err), 0, err);
        }
        if (s.fd >= 0) {
            if (!writeAll(s.fd, s.base, bytes.data(), bytes.size())) {
                err = errno;
                return fail(error, WPG_HOST_ERR_WRITE, WPG_HOST_OP_SAVE,
                            "writing the WPG file failed: " + systemText(err), FLT_OK, err);
            }
            // Nothing went through writeAt on this path, so end is set here for the seek below.
            s.end = static_cast<int64_t>(bytes.size());
        } else {
            // The filter could write the temporary file without meeting the limit, so it is
            // checked now. Setting overflow makes overflowed answer as it does for a registered
            // stream, and the check also meets what reserve asks of its caller.
            if (bytes.size() > s.limit) {
                s.overflow = true;
                return fail(error, WPG_HOST_ERR_WRITE, WPG_HOST_OP_SAVE,
                            "the WPG file would be larger than the " + std::to_string(s.limit) +
                                " bytes allowed",
                            FLT_OK);
            }
            if (!s.reserve(bytes.size())) {
                return fail(error, WPG_HOST_ERR_NOMEM, WPG_HOST_OP_SAVE,
                            "not enough memory to hold the WPG file");
            }
            std::memcpy(s.data, bytes.data(), bytes.size());
            s.size = bytes.size();
        }
    }
    if (s.fd >= 0) {
        // Positional writes may leave the descriptor at its old place or, on Windows, after the
        // last write. From base 100 with end 5,000 it is put at 5,100, so the caller can go on
        // writing behind the picture.
        seekTo(s.fd, s.base + s.end);
        return WPG_HOST_OK;
    }
    // The block goes to the caller as it is, trimmed to the file.
    if (s.size == 0) {
        // For an empty result no block was ever allocated. One byte is obtained so that success
        // gives the caller a pointer that is not null and can be freed like any other.
        d.data = std::malloc(1);
        if (d.data == nullptr) {
            return fail(error, WPG_HOST_ERR_NOMEM, WPG_HOST_OP_SAVE,
                        "not enough memory to hold the WPG file");
        }
    } else {
        void* trimmed = std::realloc(s.data, s.size);
        // If trimming fails, the untrimmed block is still valid and holds the same bytes, so it is
        // handed over as it is.
        d.data = trimmed != nullptr ? trimmed : s.data;
    }
    // The caller owns the block from here on. Without this line the Stream's destructor would free
    // it while the caller still uses it.
    s.data = nullptr;
    d.size = s.size;
    s.size = 0;
    s.capacity = 0;
    return WPG_HOST_OK;
}

// Without a successful finish before it, a memory destination's bytes are freed here and the
// caller gets none of them. The kernel again lets go of the name before the Stream is destroyed.
void DestinationName::close()
{
    release();
    stream_.reset();
}

}  // namespace wpghost
