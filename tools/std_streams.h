// Standard input and output as files: "-" names them, and an input that is
// no regular file (standard input, /dev/stdin on a pipe, a named pipe) is
// copied to a temporary file first, since the filter seeks in what it reads.
#ifndef WPGTOOL_STD_STREAMS_H
#define WPGTOOL_STD_STREAMS_H

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostkit/wpghost.h"

namespace wpgtool
{

// The name of standard input and, after -o, of standard output.
inline bool isStdName(const std::string& path)
{
    return path == "-";
}

// The most bytes a spooled input may hold: the kernel's file offsets are
// signed 32-bit numbers.
constexpr uint64_t SPOOL_LIMIT = 0x7FFFFFFF;

// Creates a temporary file that only this user may read and that has no
// name left (on Windows it goes when closed); its descriptor, or -1 with errno.
int createAnonymousFile();
void closeAnonymousFile(int fd);

// Puts standard input or output into binary mode (Windows); a no-op elsewhere.
void setBinaryMode(std::FILE* stream);

// Copies the whole of a seekable descriptor, from its start, to a stream;
// target names the stream in a failure.
bool copyToStream(int fd, std::FILE* out, const std::string& target, std::string& error);

// Writes a stream's bytes on a thread of its own, a block at a time, while the
// caller fills the next block in place: making the bytes and writing them
// then overlap. The caller must not touch the stream between start() and
// finish(). Once a write fails, the rest is dropped and room() gives null;
// error() then says why, in the words a failed stdio write gets.
class BlockWriter
{
  public:
    static constexpr size_t BLOCK_BYTES = 1024 * 1024;
    // Blocks in flight at most: one filling, one writing, one waiting, so that
    // neither side waits while the other is briefly slower.
    static constexpr size_t BLOCKS = 3;

    // The stream must be flushed, so the thread may write to its descriptor.
    explicit BlockWriter(std::FILE* file, size_t blockBytes = BLOCK_BYTES);
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;
    // Writes everything given so far, as a buffered stream does when it is
    // closed: when the caller stops part way, the rows before stay written.
    ~BlockWriter();

    // Starts the thread; false (nothing started) when none can be had.
    bool start();
    // Room for n bytes (at most the block size), after the block's earlier
    // bytes; the block is handed to the thread first when they do not fit.
    // Null once a write failed or memory ran out. Call advance(n) after filling it.
    uint8_t* room(size_t n);
    void advance(size_t n)
    {
        used_ += n;
    }
    bool write(const void* data, size_t n);
    // Hands the last block over and waits until every byte is written.
    bool finish();
    const std::string& error() const
    {
        return error_;
    }

  private:
    struct Block {
        std::vector<uint8_t> bytes;
        size_t used = 0;
    };
    void run();
    bool handOver();
    bool fail(const std::string& why);

    int fd_;
    size_t blockBytes_;
    std::vector<uint8_t> current_;
    size_t used_ = 0;
    size_t blocks_ = 0;  // allocated, the current one included
    std::mutex lock_;
    std::condition_variable filled_;
    std::condition_variable emptied_;
    std::deque<Block> full_;
    std::vector<std::vector<uint8_t>> free_;
    bool stopping_ = false;
    bool writeFailed_ = false;  // set by the thread, with writeErrno_
    int writeErrno_ = 0;
    bool broken_ = false;  // the caller's view: a failure is known
    std::string error_;
    std::thread thread_;
};

// An input as the host layer takes it: a regular file by its name, else its
// bytes spooled to an anonymous temporary file.
class InputFile
{
  public:
    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    // Opens the input: "-" is standard input. False with the reason.
    bool open(const std::string& path, std::string& error);
    // The source of one host-layer call; a spooled input is read from its
    // start each time.
    WpgHostSource source();
    bool spooled() const
    {
        return fd_ >= 0;
    }

  private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace wpgtool

#endif
