// One open descriptor as the kernel's file operations see it: reads come
// through a buffer, so a caller that reads a file a field at a time does not
// pay a system call for each field, while every write goes to the system at
// once, so that its result is the system's.
//
// The handle keeps its own position.  A seek only moves that position; the
// descriptor follows when the next read or write needs it there.  A write
// drops the buffer of its own handle and marks its file as changed, and a read
// drops a buffer filled before a change to its file through any handle of this
// process, so every handle reads what the others wrote.  (Changes made by
// other processes while a handle holds a buffer are seen once the buffer is
// used up, as with any buffered reader.)
//
// Only regular files are buffered: a pipe or a device has no position to come
// back to, so every call on one reaches the system as it comes.
#ifndef WPGFLT_KERNEL_MORVIK_BUFFERED_FILE_H
#define WPGFLT_KERNEL_MORVIK_BUFFERED_FILE_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

namespace morvik
{

// The kernel's seek origins are the C library's.
static_assert(SEEK_SET == 0 && SEEK_CUR == 1 && SEEK_END == 2, "seek origins");

// Writes through any handle of this process, counted in buckets by the
// identity of the file written.  Files that share a bucket only cost each
// other a refill.
class FileChanges
{
  public:
    static constexpr uint32_t BUCKETS = 256;

    static uint32_t bucketOf(uint64_t identity)
    {
        // Mixes device and file numbers so that neighbouring files spread out.
        identity ^= identity >> 33;
        identity *= 0xFF51AFD7ED558CCDull;
        identity ^= identity >> 33;
        return static_cast<uint32_t>(identity) & (BUCKETS - 1);
    }

    static uint32_t seen(uint32_t bucket)
    {
        return counts_[bucket].load(std::memory_order_acquire);
    }

    // Called after the change has reached the system.
    static void note(uint32_t bucket)
    {
        counts_[bucket].fetch_add(1, std::memory_order_acq_rel);
    }

  private:
    inline static std::atomic<uint32_t> counts_[BUCKETS] = {};
};

// System: the descriptor calls, as static functions: read and write (one
// system call each, the count moved or negative), seek (to a position from an
// origin, the new position or negative), length (of the file, or negative)
// and interrupted (whether the last failure was an interrupted call).
template <class System> class BufferedFile
{
  public:
    static constexpr int32_t BUFFER_SIZE = 64 * 1024;

    BufferedFile() = default;
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;
    ~BufferedFile()
    {
        delete[] data_;
    }

    // Starts on a descriptor just opened, at position 0.
    void attach(int fd, bool regular, bool appends, uint32_t bucket)
    {
        fd_ = fd;
        buffered_ = regular;
        appends_ = appends;
        bucket_ = bucket;
        position_ = 0;
        systemPosition_ = 0;
        length_ = 0;
    }

    // Frees the buffer; closing the descriptor is the caller's.
    void detach()
    {
        delete[] data_;
        data_ = nullptr;
        length_ = 0;
        fd_ = -1;
    }

    // Reads until count bytes have arrived or the file ends, so a short count
    // always means the end of the file (or an error after some bytes).
    int32_t read(uint8_t* bytes, int32_t count)
    {
        if (!buffered_) {
            return readThrough(bytes, count);
        }
        if (length_ > 0 && FileChanges::seen(bucket_) != filledAt_) {
            length_ = 0;
        }
        int32_t done = 0;
        while (done < count) {
            if (position_ >= start_ && position_ < start_ + length_) {
                const int32_t at = static_cast<int32_t>(position_ - start_);
                const int32_t n = count - done < length_ - at ? count - done : length_ - at;
                std::memcpy(bytes + done, data_ + at, static_cast<size_t>(n));
                done += n;
                position_ += n;
                continue;
            }
            if (!moveSystemTo(position_)) {
                return done > 0 ? done : FAILED;
            }
            const int32_t wanted = count - done;
            if (wanted >= BUFFER_SIZE || !haveBuffer()) {
                // A read this large gains nothing from a copy through the buffer.
                const int32_t n = readOnce(bytes + done, wanted);
                if (n < 0) {
                    return done > 0 ? done : FAILED;
                }
                if (n == 0) {
                    break;
                }
                done += n;
                position_ += n;
                continue;
            }
            filledAt_ = FileChanges::seen(bucket_);
            length_ = 0;
            const int32_t n = readOnce(data_, BUFFER_SIZE);
            if (n < 0) {
                return done > 0 ? done : FAILED;
            }
            if (n == 0) {
                break;
            }
            start_ = position_;
            length_ = n;
        }
        return done;
    }

    // Moves to offset from the start, the current position or the end.  A
    // target before the start or beyond what a 32-bit position can report
    // fails and leaves the position where it was.
    int32_t seek(int32_t offset, int32_t origin)
    {
        if (!buffered_) {
            return seekThrough(offset, origin);
        }
        int64_t base;
        switch (origin) {
        case SEEK_SET: base = 0; break;
        case SEEK_CUR: base = position_; break;
        case SEEK_END: base = System::length(fd_); break;
        default: return FAILED;
        }
        if (base < 0) {
            return FAILED;
        }
        const int64_t target = base + offset;
        if (target < 0 || target > INT32_MAX) {
            return FAILED;
        }
        position_ = target;
        return static_cast<int32_t>(target);
    }

    // Writes until count bytes are out or the system refuses more.
    int32_t write(const uint8_t* bytes, int32_t count)
    {
        if (!buffered_) {
            return writeThrough(bytes, count);
        }
        if (count > 0 && !moveSystemTo(position_)) {
            return FAILED;
        }
        int32_t done = 0;
        bool failed = false;
        while (done < count) {
            const auto n = System::write(fd_, bytes + done, count - done);
            if (n < 0 && System::interrupted()) {
                continue;
            }
            if (n <= 0) {
                failed = true;
                break;
            }
            done += static_cast<int32_t>(n);
        }
        if (done > 0) {
            length_ = 0;
            position_ += done;
            systemPosition_ += done;
            if (appends_) {
                // Each write went to the end, wherever the position was.
                systemPosition_ = System::seek(fd_, 0, SEEK_CUR);
                position_ = systemPosition_ >= 0 ? systemPosition_ : position_;
            }
            FileChanges::note(bucket_);
        }
        return failed && done == 0 ? FAILED : done;
    }

  private:
    static constexpr int32_t FAILED = -1;

    bool haveBuffer()
    {
        if (data_ == nullptr) {
            data_ = new (std::nothrow) uint8_t[BUFFER_SIZE];
        }
        return data_ != nullptr;
    }

    bool moveSystemTo(int64_t position)
    {
        if (systemPosition_ == position) {
            return true;
        }
        const int64_t reached = System::seek(fd_, position, SEEK_SET);
        systemPosition_ = reached;
        return reached == position;
    }

    // One system read into bytes at the descriptor's position.
    int32_t readOnce(uint8_t* bytes, int32_t count)
    {
        for (;;) {
            const auto n = System::read(fd_, bytes, count);
            if (n < 0 && System::interrupted()) {
                continue;
            }
            if (n < 0) {
                systemPosition_ = -1;  // not known after a failure
                return FAILED;
            }
            // At the end, the Windows C runtime marks the descriptor and
            // reads nothing more until it is seeked, even once the file has
            // grown; so the next read seeks first.
            systemPosition_ = n == 0 ? -1 : systemPosition_ + n;
            return static_cast<int32_t>(n);
        }
    }

    // The unbuffered calls, for descriptors that are not regular files.
    int32_t readThrough(uint8_t* bytes, int32_t count)
    {
        int32_t done = 0;
        while (done < count) {
            const auto n = System::read(fd_, bytes + done, count - done);
            if (n < 0 && System::interrupted()) {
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

    int32_t seekThrough(int32_t offset, int32_t origin)
    {
        int64_t base;
        switch (origin) {
        case SEEK_SET: base = 0; break;
        case SEEK_CUR: base = System::seek(fd_, 0, SEEK_CUR); break;
        case SEEK_END: base = System::length(fd_); break;
        default: return FAILED;
        }
        if (base < 0) {
            return FAILED;
        }
        const int64_t target = base + offset;
        if (target < 0 || target > INT32_MAX) {
            return FAILED;
        }
        const int64_t reached = System::seek(fd_, target, SEEK_SET);
        return reached == target ? static_cast<int32_t>(reached) : FAILED;
    }

    int32_t writeThrough(const uint8_t* bytes, int32_t count)
    {
        int32_t done = 0;
        while (done < count) {
            const auto n = System::write(fd_, bytes + done, count - done);
            if (n < 0 && System::interrupted()) {
                continue;
            }
            if (n <= 0) {
                return done > 0 ? done : FAILED;
            }
            done += static_cast<int32_t>(n);
        }
        return done;
    }

    int fd_ = -1;
    bool buffered_ = false;
    bool appends_ = false;
    uint32_t bucket_ = 0;
    uint32_t filledAt_ = 0;       // the file's change count when the buffer was filled
    int64_t position_ = 0;        // where the next read or write takes place
    int64_t systemPosition_ = 0;  // the descriptor's own position; negative: not known
    uint8_t* data_ = nullptr;
    int64_t start_ = 0;   // the file position of data_[0]
    int32_t length_ = 0;  // bytes in the buffer
};

}  // namespace morvik

#endif
