/*
 * Moves whole streams through temporary files and writes output on a second thread. InputFile
 * keeps a regular file as a name and spools other input into a nameless temporary file, which
 * source() rewinds for each use. BlockWriter shares two queues under one lock: full blocks go to
 * the thread through full_, and emptied ones come back through free_. The caller runs start(),
 * then room() with advance(), or write(), and last finish(), which drains the queue and joins the
 * thread. Failures travel as text, mostly built from errno, so errno is taken before other calls
 * can change it.
 */
#include "std_streams.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "fs_util.h"

namespace wpgtool
{

namespace
{

constexpr size_t COPY_CHUNK = 1 << 16;
#if defined(_WIN32)
constexpr int OPEN_BINARY = _O_BINARY;
#else
constexpr int OPEN_BINARY = 0;
#endif

#if defined(_WIN32)
long long readSome(int fd, void* buffer, size_t count)
{
    return _read(fd, buffer, static_cast<unsigned>(count));
}
bool writeSome(int fd, const uint8_t* data, size_t count)
{
    while (count > 0) {
        const int n = _write(fd, data, static_cast<unsigned>(count));
        if (n <= 0) {
            return false;
        }
        data += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}
bool rewindDescriptor(int fd)
{
    return _lseeki64(fd, 0, SEEK_SET) == 0;
}
void closeDescriptor(int fd)
{
    _close(fd);
}
#else
long long readSome(int fd, void* buffer, size_t count)
{
    ssize_t n;
    // A signal can interrupt a read before any byte arrives; that is no failure, so the read is
    // repeated.
    do {
        n = ::read(fd, buffer, count);
    } while (n < 0 && errno == EINTR);
    return n;
}
bool writeSome(int fd, const uint8_t* data, size_t count)
{
    // A write may take only part of the data: if 40000 of 65536 bytes go out, the next pass offers
    // the remaining 25536.
    while (count > 0) {
        const ssize_t n = ::write(fd, data, count);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero counts as failure too, since going round again without progress might never end.
        if (n <= 0) {
            return false;
        }
        data += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}
bool rewindDescriptor(int fd)
{
    return ::lseek(fd, 0, SEEK_SET) == 0;
}
void closeDescriptor(int fd)
{
    ::close(fd);
}
#endif

// A name that the kernel can open and seek in: a regular file (or a folder,
// which the callers refuse with their own sentence), or one that is missing.
bool seekableByName(const std::string& path)
{
    struct stat st;
    // Any failure of stat gives true, so the name is passed on unopened and the error appears when
    // it is used.
    return ::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
}

// Copies everything from `from` into `to`, at most SPOOL_LIMIT bytes.
bool spool(int from, int to, const std::string& what, std::string& error)
{
    std::vector<uint8_t> chunk(COPY_CHUNK);
    uint64_t total = 0;
    for (;;) {
        const long long n = readSome(from, chunk.data(), chunk.size());
        if (n < 0) {
            error = "cannot read " + what + ": " + errnoText(errno);
            return false;
        }
        // A pipe may give fewer bytes than asked for at any time, so only a count of zero marks
        // the end.
        if (n == 0) {
            return true;
        }
        total += static_cast<uint64_t>(n);
        // Checked before the write, so the copy never exceeds the limit: 32767 full chunks make
        // 2147418112 bytes, and one more full chunk would make 2147483648, one too many.
        if (total > SPOOL_LIMIT) {
            error = "is longer than 2 GiB, the most the tool keeps of an input it cannot "
                    "seek in";
            return false;
        }
        if (!writeSome(to, chunk.data(), static_cast<size_t>(n))) {
            error = "cannot keep " + what + " in a temporary file: " + errnoText(errno);
            return false;
        }
    }
}

}  // namespace

int createAnonymousFile()
{
#if defined(_WIN32)
    char folder[MAX_PATH + 1];
    char name[MAX_PATH + 1];
    const DWORD n = GetTempPathA(sizeof folder, folder);
    if (n == 0 || n > MAX_PATH || GetTempFileNameA(folder, "wpg", 0, name) == 0) {
        // The Win32 calls report through GetLastError, but callers read errno, so it needs a value
        // here.
        errno = EACCES;
        return -1;
    }
    // _O_TEMPORARY deletes the file when its last descriptor closes.
    return _open(name, _O_RDWR | _O_BINARY | _O_NOINHERIT | _O_TEMPORARY);
#else
    const char* folder = std::getenv("TMPDIR");
    std::string path =
        std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/wpgtool-XXXXXX";
    // mkstemp overwrites the X characters in place, so it needs a writable, null-terminated copy.
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    // mkstemp creates the file with mode 0600; its name goes at once.
    const int fd = ::mkstemp(name.data());
    if (fd >= 0) {
        ::unlink(name.data());
    }
    return fd;
#endif
}

void closeAnonymousFile(int fd)
{
    closeDescriptor(fd);
}

void setBinaryMode(std::FILE* stream)
{
#if defined(_WIN32)
    _setmode(_fileno(stream), _O_BINARY);
#else
    (void)stream;
#endif
}

bool copyToStream(int fd, std::FILE* out, const std::string& target, std::string& error)
{
    // The descriptor's position is wherever its last use left it, after a write usually the end,
    // where a read would find nothing.
    if (!rewindDescriptor(fd)) {
        error = "cannot read back the temporary file: " + errnoText(errno);
        return false;
    }
    std::vector<uint8_t> chunk(COPY_CHUNK);
    for (;;) {
        const long long n = readSome(fd, chunk.data(), chunk.size());
        if (n < 0) {
            error = "cannot read back the temporary file: " + errnoText(errno);
            return false;
        }
        if (n == 0) {
            break;
        }
        if (std::fwrite(chunk.data(), 1, static_cast<size_t>(n), out) != static_cast<size_t>(n)) {
            error = "cannot write " + target + ": " + errnoText(errno);
            return false;
        }
    }
    // fwrite may only have filled the stream's buffer, so a full disk can first show here.
    if (std::fflush(out) != 0) {
        error = "cannot write " + target + ": " + errnoText(errno);
        return false;
    }
    return true;
}

BlockWriter::BlockWriter(std::FILE* file, size_t blockBytes)
    : fd_(
#if defined(_WIN32)
          _fileno(file)
#else
          fileno(file)
#endif
              ),
      blockBytes_(blockBytes)
{
}

BlockWriter::~BlockWriter()
{
    // Destroying a joinable std::thread ends the program. The result is lost here, so a caller
    // that needs it calls finish() itself.
    if (thread_.joinable()) {
        finish();
    }
}

bool BlockWriter::start()
{
    try {
        current_.resize(blockBytes_);
        blocks_ = 1;
        thread_ = std::thread([this]() { run(); });
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void BlockWriter::run()
{
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        filled_.wait(hold, [this]() { return !full_.empty() || stopping_; });
        // Stopping alone does not end the loop: blocks still queued are written first.
        if (full_.empty()) {
            return;
        }
        Block block = std::move(full_.front());
        full_.pop_front();
        // After a failure later blocks are not written but still go back to free_, or handOver()
        // could wait for ever.
        const bool skip = writeFailed_;
        // The block now belongs to this thread alone, so the caller can queue another during the
        // slow write.
        hold.unlock();
        const bool written = skip || writeSome(fd_, block.bytes.data(), block.used);
        const int err = errno;
        hold.lock();
        if (!written) {
            writeFailed_ = true;
            writeErrno_ = err;
        }
        free_.push_back(std::move(block.bytes));
        emptied_.notify_one();
    }
}

bool BlockWriter::fail(const std::string& why)
{
    broken_ = true;
    error_ = why;
    return false;
}

// Queues the current block and takes an empty one: a new one while fewer than
// BLOCKS exist, else the first the thread gives back.
bool BlockWriter::handOver()
{
    std::unique_lock<std::mutex> hold(lock_);
    if (writeFailed_) {
        return fail("write failed: " + errnoText(writeErrno_));
    }
    std::vector<uint8_t> next;
    // The new block is obtained before current_ is moved away, so a failed allocation leaves the
    // members as they were.
    if (free_.empty() && blocks_ < BLOCKS) {
        try {
            next.resize(blockBytes_);
        } catch (const std::bad_alloc&) {
            return fail("not enough memory to write the image");
        }
        ++blocks_;
    }
    full_.push_back(Block{std::move(current_), used_});
    filled_.notify_one();
    // An empty next means that no block was allocated, so one must come from free_. With all three
    // in use, this waits until the thread has finished one.
    if (next.empty()) {
        emptied_.wait(hold, [this]() { return !free_.empty(); });
        next = std::move(free_.back());
        free_.pop_back();
    }
    current_ = std::move(next);
    used_ = 0;
    return true;
}

uint8_t* BlockWriter::room(size_t n)
{
    if (broken_ || n > blockBytes_) {
        return nullptr;
    }
    // With 1048000 of 1048576 bytes used, a request for 1000 does not fit in the remaining 576.
    // The block goes out with its used count, so the gap is never written.
    if (blockBytes_ - used_ < n && !handOver()) {
        return nullptr;
    }
    return current_.data() + used_;
}

bool BlockWriter::write(const void* data, size_t n)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (n > 0) {
        const size_t part = std::min(n, blockBytes_);
        uint8_t* to = room(part);
        if (to == nullptr) {
            return false;
        }
        std::memcpy(to, bytes, part);
        advance(part);
        bytes += part;
        n -= part;
    }
    return true;
}

bool BlockWriter::finish()
{
    // Covers a repeated call: the thread is already joined, and the known outcome is given again.
    if (!thread_.joinable()) {
        return !broken_;
    }
    {
        const std::lock_guard<std::mutex> hold(lock_);
        if (used_ != 0 && !broken_) {
            full_.push_back(Block{std::move(current_), used_});
            used_ = 0;
        }
        // Set under the lock, so the thread cannot miss it between testing its condition and going
        // to sleep.
        stopping_ = true;
    }
    filled_.notify_one();
    thread_.join();
    // The join makes the thread's last results visible, so no lock is needed; a failure in the
    // final blocks is first noticed here.
    if (writeFailed_ && !broken_) {
        return fail("write failed: " + errnoText(writeErrno_));
    }
    return !broken_;
}

InputFile::~InputFile()
{
    if (fd_ >= 0) {
        closeDescriptor(fd_);
    }
}

bool InputFile::open(const std::string& path, std::string& error)
{
    path_ = path;
    // fd_ stays -1 on this path, which is how source() and spooled() tell a named file from a
    // spooled one.
    if (!isStdName(path) && seekableByName(path)) {
        return true;
    }
    const std::string what = isStdName(path) ? std::string("standard input") : path;
    int from = 0;
    if (isStdName(path)) {
        setBinaryMode(stdin);
    } else {
        from = ::open(path.c_str(), O_RDONLY | OPEN_BINARY);
        if (from < 0) {
            error = "cannot open: " + errnoText(errno);
            return false;
        }
    }
    fd_ = createAnonymousFile();
    bool ok = fd_ >= 0;
    if (!ok) {
        error = "cannot create a temporary file for " + what + ": " + errnoText(errno);
    } else {
        // If spooling fails, fd_ stays set and the destructor closes it.
        ok = spool(from, fd_, what, error);
    }
    // Standard input was not opened here, so it is left open.
    if (!isStdName(path)) {
        closeDescriptor(from);
    }
    return ok;
}

WpgHostSource InputFile::source()
{
    if (fd_ < 0) {
        return wpgHostFileSource(path_.c_str());
    }
    // Sources from this descriptor share one file position, so a new one moves any earlier one
    // back to the start.
    rewindDescriptor(fd_);
    return wpgHostDescriptorSource(fd_);
}

}  // namespace wpgtool
