// The stand-in kernel on the operating system's files: open flags and
// permissions as the platform's low-level open call has them, byte-stream
// reads, writes and seeks, bad handles, threads, and memory blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "host/morvik.h"
#include "kernel/morvik_diagnostics.h"
#include "kernel/morvik_streams.h"

#if defined(_WIN32)
#include <process.h>
#define CURRENT_PID _getpid()
#else
#include <unistd.h>
#define CURRENT_PID getpid()
#endif

namespace
{

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr int32_t FAILED = -1;
constexpr int32_t KERN_O_READ_WRITE = KERN_O_BINARY | KERN_O_RDWR;  // no create, no truncate
// Longer than the kernel's read buffer a few times over, so that reads and
// seeks fall inside it, outside it and across its end.
constexpr size_t LONG_FILE = 300 * 1000 + 11;

// Deterministic test data. The term i >> 8 shifts each following run of 256 bytes by one, because
// i * 7 alone repeats every 256 bytes: with seed 1, byte 0 is 1 and byte 256 is 1 + 1792 + 1,
// which is 2 as a byte. Data taken from the neighbouring 256 bytes therefore does not compare
// equal.
Bytes pattern(size_t count, uint8_t seed)
{
    Bytes out(count);
    for (size_t i = 0; i < count; ++i) {
        out[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    }
    return out;
}

class KernelTest : public ::testing::Test
{
  protected:
    // Gives each test its own empty folder and takes the kernel's counts as a baseline. TearDown
    // compares against that baseline, so the checks hold even if something was already open before
    // the test.
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Process id and test name together keep test processes that run side by side out of each
        // other's files.
        dir_ = fs::temp_directory_path() /
               ("morvik-" + std::to_string(CURRENT_PID) + "-" + info->name());
        // A process id can come round again, so a folder left behind by an earlier run may already
        // have this name.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        filesBefore_ = morvikOpenFileCount();
        blocksBefore_ = morvikLiveBlockCount();
    }

    // The two counts turn a forgotten kernClose or kernFree into a failure of the test that forgot
    // it. They run before the folder is removed, while the test's files are still there.
    void TearDown() override
    {
        EXPECT_EQ(morvikOpenFileCount(), filesBefore_) << "a file was left open";
        EXPECT_EQ(morvikLiveBlockCount(), blocksBefore_) << "a block was left allocated";
        // The overload that takes an error code does not throw when the folder cannot be removed,
        // so cleaning up does not decide a test's result.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Returns a string by value. Passing path(...).c_str() straight into a call works because the
    // temporary lives to the end of that full expression; a pointer kept beyond it would dangle.
    std::string path(const char* name) const
    {
        return (dir_ / name).string();
    }

    // Creates the file or replaces what it held. The stream is closed when the function returns,
    // so the bytes are in the file before the kernel opens it.
    void putFile(const char* name, const Bytes& bytes) const
    {
        std::ofstream out(path(name), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }

    // Reads through the standard library and not the kernel, so that a mistake made alike in
    // kernWrite and kernRead cannot hide itself.
    Bytes fileContents(const char* name) const
    {
        std::ifstream in(path(name), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // A seek by 0 from the current position reports that position without moving it. A bad handle
    // gives FAILED.
    static int32_t position(int32_t handle)
    {
        return kernSeek(handle, 0, KERN_SEEK_CUR);
    }

    fs::path dir_;
    int32_t filesBefore_ = 0;
    int32_t blocksBefore_ = 0;
};

TEST_F(KernelTest, LoadFlagsOpenAnExistingFileForReadingOnly)
{
    putFile("in.wpg", pattern(40, 1));
    const int32_t h = kernOpen(path("in.wpg").c_str(), KERN_O_LOAD, KERN_S_IREAD);
    ASSERT_GE(h, 0);
    Bytes got(40, 0);
    EXPECT_EQ(kernRead(h, got.data(), 40), 40);
    EXPECT_EQ(got, pattern(40, 1));
    const uint8_t byte = 0;
    EXPECT_EQ(kernWrite(h, &byte, 1), FAILED) << "a file opened for reading took a write";
    EXPECT_EQ(kernClose(h), 0);
    // The refused write must also have left the file's bytes alone.
    EXPECT_EQ(fileContents("in.wpg"), pattern(40, 1));
}

TEST_F(KernelTest, OpenFailsWithANegativeHandle)
{
    putFile("in.wpg", pattern(4, 1));
    struct Case {
        const char* what;
        // Holds the string itself, not a pointer, because path() returns a temporary that is gone
        // once the table has been built.
        std::string name;
        int32_t flags;
        int32_t permission;
    };
    const Case cases[] = {
        {"missing file, load flags", path("missing.wpg"), KERN_O_LOAD, KERN_S_IREAD},
        {"missing folder, save flags", path("no/such/out.wpg"), KERN_O_SAVE, KERN_S_IWRITE},
        {"a folder, load flags", dir_.string(), KERN_O_LOAD, KERN_S_IREAD},
        {"a folder, save flags", dir_.string(), KERN_O_SAVE, KERN_S_IWRITE},
        {"empty name", "", KERN_O_LOAD, KERN_S_IREAD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_LT(kernOpen(c.name.c_str(), c.flags, c.permission), 0);
    }
    EXPECT_LT(kernOpen(nullptr, KERN_O_LOAD, KERN_S_IREAD), 0);
    // The attempt to open the folder with the save flags must not have removed it or put a file in
    // its place.
    EXPECT_TRUE(fs::is_directory(dir_));
}

TEST_F(KernelTest, SaveFlagsCreateOrTruncateAWritableFileOpenForBoth)
{
    putFile("old.wpg", pattern(300, 9));
    // The first name takes the path that creates a file. The second starts with 300 bytes, more
    // than the 20 written below, so a missing truncation would leave old bytes behind the new
    // ones.
    for (const char* name : {"new.wpg", "old.wpg"}) {
        SCOPED_TRACE(name);
        const int32_t h = kernOpen(path(name).c_str(), KERN_O_SAVE, KERN_S_IWRITE);
        ASSERT_GE(h, 0);
        EXPECT_EQ(position(h), 0);
        EXPECT_EQ(kernSeek(h, 0, KERN_SEEK_END), 0) << "an existing file was not truncated";
        const Bytes data = pattern(20, 3);
        EXPECT_EQ(kernWrite(h, data.data(), 20), 20);
        // Read and write: the save path seeks back to patch what it wrote.
        EXPECT_EQ(kernSeek(h, 4, KERN_SEEK_SET), 4);
        // From position 4 there are 20 - 4 = 16 bytes left, so this read ends exactly at the end
        // of the file.
        Bytes back(16, 0);
        EXPECT_EQ(kernRead(h, back.data(), 16), 16);
        EXPECT_EQ(back, Bytes(data.begin() + 4, data.end()));
        EXPECT_EQ(kernClose(h), 0);
        EXPECT_EQ(fileContents(name), data);
        // Only KERN_S_IWRITE was passed, yet the owner must be able to read the file as well as
        // write it.
        const fs::perms perms = fs::status(path(name)).permissions();
        EXPECT_NE(perms & fs::perms::owner_read, fs::perms::none);
        EXPECT_NE(perms & fs::perms::owner_write, fs::perms::none);
    }
}

TEST_F(KernelTest, ReadPermissionAloneCreatesAReadOnlyFile)
{
    const int32_t h = kernOpen(path("ro.wpg").c_str(), KERN_O_SAVE, KERN_S_IREAD);
    ASSERT_GE(h, 0);
    const Bytes data = pattern(8, 5);
    // The permission applies to later opens; this handle may still write.
    EXPECT_EQ(kernWrite(h, data.data(), 8), 8);
    EXPECT_EQ(kernClose(h), 0);
    EXPECT_EQ(fileContents("ro.wpg"), data);
    const fs::perms perms = fs::status(path("ro.wpg")).permissions();
    EXPECT_NE(perms & fs::perms::owner_read, fs::perms::none);
    EXPECT_EQ(perms & fs::perms::owner_write, fs::perms::none);
    // Windows refuses to delete a read-only file, so the write permission is put back before
    // TearDown removes the folder.
    fs::permissions(path("ro.wpg"), fs::perms::owner_write, fs::perm_options::add);
}

TEST_F(KernelTest, BytesPassUntranslated)
{
    // Line ends, end-of-file marks and zeros, as a text mode would mangle them.
    const Bytes data = {0x0D, 0x0A, 0x0A, 0x1A, 0x00, 0x0D, 0xFF, 0x0A, 0x1A, 0x0D};
    const int32_t w = kernOpen(path("raw.bin").c_str(), KERN_O_SAVE, KERN_S_IWRITE);
    ASSERT_GE(w, 0);
    // The literal 10 is the size of data; a count that included added carriage returns would
    // differ from it.
    EXPECT_EQ(kernWrite(w, data.data(), static_cast<int32_t>(data.size())), 10);
    EXPECT_EQ(kernClose(w), 0);
    EXPECT_EQ(fileContents("raw.bin"), data);
    const int32_t r = kernOpen(path("raw.bin").c_str(), KERN_O_LOAD, KERN_S_IREAD);
    ASSERT_GE(r, 0);
    // Asks for 16 bytes of a 10-byte file. The read has to end at the real end of the file, not at
    // the first 0x1A, which is at index 3.
    Bytes back(16, 0xEE);
    EXPECT_EQ(kernRead(r, back.data(), 16), 10);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 10), data);
    EXPECT_EQ(position(r), 10);
    EXPECT_EQ(kernClose(r), 0);
}

TEST_F(KernelTest, ReadsAndWritesMoveThePositionByTheCountTheyReport)
{
    const Bytes data = pattern(100, 11);
    putFile("f.bin", data);
    const int32_t h = kernOpen(path("f.bin").c_str(), KERN_O_LOAD, KERN_S_IREAD);
    ASSERT_GE(h, 0);
    // One read, after an optional seek. The position carries over from row to row: 16, 16 and 46
    // after the first three, then a seek to 90 where 50 are asked for and only 10 remain, which
    // leaves it at 100.
    struct Step {
        int32_t seekTo;  // -1: stay
        int32_t count;
        int32_t expected;
    };
    const Step steps[] = {
        {-1, 16, 16}, {-1, 0, 0}, {-1, 30, 30}, {90, 50, 10}, {-1, 5, 0}, {100, 1, 0}, {3, 1, 1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "seek " << s.seekTo << " read " << s.count);
        if (s.seekTo >= 0) {
            ASSERT_EQ(kernSeek(h, s.seekTo, KERN_SEEK_SET), s.seekTo);
        }
        const int32_t before = position(h);
        // The extra byte is a guard behind the requested count. It also keeps the buffer from
        // being empty when the count is 0.
        Bytes got(static_cast<size_t>(s.count) + 1, 0xEE);
        const int32_t n = kernRead(h, got.data(), s.count);
        EXPECT_EQ(n, s.expected);
        EXPECT_EQ(position(h), before + n);
        EXPECT_EQ(Bytes(got.begin(), got.begin() + n),
                  Bytes(data.begin() + before, data.begin() + before + n));
        // Looks at the first byte after those reported, not after those requested. For the read of
        // 50 at position 90 that is index 10, so a short read must leave the rest of the buffer
        // untouched too.
        EXPECT_EQ(got[static_cast<size_t>(n)], 0xEE) << "read past its count";
    }
    EXPECT_EQ(kernClose(h), 0);

    const int32_t w = kernOpen(path("w.bin").c_str(), KERN_O_SAVE, KERN_S_IWRITE);
    ASSERT_GE(w, 0);
    EXPECT_EQ(kernWrite(w, data.data(), 60), 60);
    EXPECT_EQ(position(w), 60);
    // A write of nothing succeeds with 0 and leaves the position at 60, so the next write joins on
    // without a gap.
    EXPECT_EQ(kernWrite(w, data.data() + 60, 0), 0);
    EXPECT_EQ(position(w), 60);
    EXPECT_EQ(kernWrite(w, data.data() + 60, 40), 40);
    EXPECT_EQ(position(w), 100);
    EXPECT_EQ(kernClose(w), 0);
    EXPECT_EQ(fileContents("w.bin"), data);
}

TEST_F(KernelTest, LargeTransfersCompleteInOneCall)
{
    // 3145745 bytes. The odd 17 at the end keeps the size from being a whole number of blocks, so
    // the last piece of the transfer is a partial one.
    const Bytes data = pattern(3 * 1024 * 1024 + 17, 2);
    const int32_t count = static_cast<int32_t>(data.size());
    const int32_t w = kernOpen(path("big.bin").c_str(), KERN_O_SAVE, KERN_S_IWRITE);
    ASSERT_GE(w, 0);
    EXPECT_EQ(kernWrite(w, data.data(), count), count);
    // One handle does both directions: the write leaves the position at the end, and without this
    // seek the read would find nothing.
    EXPECT_EQ(kernSeek(w, 0, KERN_SEEK_SET), 0);
    Bytes back(data.size(), 0);
    EXPECT_EQ(kernRead(w, back.data(), count), count);
    EXPECT_EQ(back, data);
    EXPECT_EQ(kernClose(w), 0);
}

TEST_F(KernelTest, SeekReturnsThePositionFromTheStartAndRefusesTheImpossible)
{
    putFile("f.bin", pattern(50, 1));
    const int32_t h = kernOpen(path("f.bin").c_str(), KERN_O_LOAD, KERN_S_IREAD);
    ASSERT_GE(h, 0);
    struct Case {
        int32_t offset;
        int32_t origin;
        int32_t expected;  // FAILED: refused, position unchanged
    };
    // The order of the rows matters, since each starts from the position the one before it left.
    // For example 20, then 5 on from there is 25, then 25 back is 0, and one more back is refused
    // and stays at 0. The file is 50 bytes long, so -51 from the end would be -1.
    const Case cases[] = {
        {20, KERN_SEEK_SET, 20},
        {5, KERN_SEEK_CUR, 25},
        {-25, KERN_SEEK_CUR, 0},
        {-1, KERN_SEEK_CUR, FAILED},
        {-1, KERN_SEEK_SET, FAILED},
        {30, KERN_SEEK_SET, 30},
        {-10, KERN_SEEK_END, 40},
        {0, KERN_SEEK_END, 50},
        {100, KERN_SEEK_SET, 100},  // beyond the end is a position like any other
        {-51, KERN_SEEK_END, FAILED},
        {INT32_MAX, KERN_SEEK_CUR, FAILED},  // would not fit a 32-bit position
        {0, 3, FAILED},
        {0, -1, FAILED},
        {INT32_MIN, KERN_SEEK_CUR, FAILED},
    };
    int32_t expectedPosition = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " origin " << c.origin);
        EXPECT_EQ(kernSeek(h, c.offset, c.origin), c.expected);
        // A refused seek leaves the expected position as it was, and the check below then proves
        // that the kernel did not move either.
        if (c.expected != FAILED) {
            expectedPosition = c.expected;
        }
        EXPECT_EQ(position(h), expectedPosition);
    }
    // The last accepted seek left the position at 100 in a file of 50 bytes. Reading there is not
    // an error; it returns 0.
    uint8_t byte = 0xEE;
    EXPECT_EQ(kernRead(h, &byte, 1), 0) << "a read beyond the end";
    EXPECT_EQ(kernClose(h), 0);
}

TEST_F(KernelTest, WritingBeyondTheEndFillsTheGapWithZeros)
{
    const int32_t h = kernOpen(path("gap.bin").c_str(), KERN_O_SAVE, KERN_S_IWRITE);
    ASSERT_GE(h, 0);
    const uint8_t tail[2] = {0x41, 0x42};
    // The file is still empty here. The seek only moves the position, and it is the write that
    // makes the file 8 bytes long, with offsets 0 to 5 as zeros.
    EXPECT_EQ(kernSeek(h, 6, KERN_SEEK_SET), 6);
    EXPECT_EQ(kernWrite(h, tail, 2), 2);
    EXPECT_EQ(kernClose(h), 0);
    EXPECT_EQ(fileContents("gap.bin"), (Bytes{0, 0, 0, 0, 0, 0, 0x41, 0x42}));
}

TEST_F(KernelTest, BadHandlesAndArgumentsFailWithoutHarm)
{
    putFile("f.bin", pattern(10, 1));
    // Opened and closed again to get a handle value that was once good. The same file is then
    // opened anew, so a stale handle that still worked would reach real data.
    const int32_t closed = kernOpen(path("f.bin").c_str(), KERN_O_LOAD, KERN_S_IREAD);
    ASSERT_GE(closed, 0);
    ASSERT_EQ(kernClose(closed), 0);
    const int32_t open = kernOpen(path("f.bin").c_str(), KERN_O_LOAD, KERN_S_IREAD);
    ASSERT_GE(open, 0);
    EXPECT_NE(open, closed) << "a closed handle came back at once";

    // 0 is the process's standard input on some systems, never a kernel handle.
    const int32_t bad[] = {-1, INT32_MIN, 0, closed, open + 1000, INT32_MAX};
    for (const int32_t h : bad) {
        SCOPED_TRACE(testing::Message() << "handle " << h);
        // The filler shows whether a failed read touched the caller's buffer.
        uint8_t buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(kernRead(h, buffer, 4), FAILED);
        EXPECT_EQ(buffer[0], 0xEE);
        EXPECT_EQ(kernWrite(h, buffer, 4), FAILED);
        EXPECT_EQ(kernSeek(h, 0, KERN_SEEK_SET), FAILED);
        EXPECT_EQ(kernClose(h), FAILED);
    }

    uint8_t buffer[4] = {};
    // On a good handle a negative count is refused, and a null buffer is refused only when bytes
    // are asked for. None of these calls may move the position, which is checked to be 0 before
    // the real read.
    EXPECT_EQ(kernRead(open, buffer, -1), FAILED);
    EXPECT_EQ(kernRead(open, nullptr, 4), FAILED);
    EXPECT_EQ(kernRead(open, nullptr, 0), 0);
    EXPECT_EQ(position(open), 0);
    EXPECT_EQ(kernRead(open, buffer, 4), 4) << "the good handle suffered from the bad calls";
    EXPECT_EQ(kernClose(open), 0);
    EXPECT_EQ(kernClose(open), FAILED) << "a second close";
}

TEST_F(KernelTest, ManyFilesStayOpenAtOnceWithDistinctHandles)
{
    // Below 256, so that each file's one-byte tag is different and a handle that leads to the
    // wrong file shows up.
    constexpr int FILES = 200;
    std::vector<int32_t> handles;
    for (int i = 0; i < FILES; ++i) {
        const std::string name = path(("f" + std::to_string(i)).c_str());
        const int32_t h = kernOpen(name.c_str(), KERN_O_SAVE, KERN_S_IWRITE);
        ASSERT_GE(h, 0) << "file " << i;
        const uint8_t tag = static_cast<uint8_t>(i);
        ASSERT_EQ(kernWrite(h, &tag, 1), 1);
        handles.push_back(h);
    }
    EXPECT_EQ(morvikOpenFileCount(), filesBefore_ + FILES);
    // Runs only after every file has been written, so that a later open which disturbed an earlier
    // handle is noticed.
    for (int i = 0; i < FILES; ++i) {
        uint8_t tag = 0;
        ASSERT_EQ(kernSeek(handles[i], 0, KERN_SEEK_SET), 0);
        ASSERT_EQ(kernRead(handles[i], &tag, 1), 1);
        EXPECT_EQ(tag, static_cast<uint8_t>(i)) << "handle " << handles[i] << " names another file";
    }
    for (const int32_t h : handles) {
        EXPECT_EQ(kernClose(h), 0);
    }
}

TEST_F(KernelTest, ThreadsWorkOnTheirOwnFilesAtOnce)
{
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 40;
    // The threads only count their failures here, and the test's own thread makes the one check
    // after they have all been joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // The loop variable is captured by value because it changes while the thread runs. The
        // rest is captured by reference, which holds because all threads are joined before these
        // locals go away.
        threads.emplace_back([&, t] {
            // Length and seed both depend on the thread, so data that strayed in from another
            // thread's file or block fails the comparison.
            const Bytes data = pattern(4096 + static_cast<size_t>(t), static_cast<uint8_t>(t));
            const int32_t count = static_cast<int32_t>(data.size());
            for (int round = 0; round < ROUNDS; ++round) {
                const std::string name = path(("t" + std::to_string(t)).c_str());
                const int32_t h = kernOpen(name.c_str(), KERN_O_SAVE, KERN_S_IWRITE);
                void* block = kernAlloc(count);
                // Either call may have failed while the other succeeded, so both results are given
                // back. Passing a null block to kernFree or a negative handle to kernClose is
                // allowed; the latter just returns FAILED.
                if (h < 0 || block == nullptr) {
                    ++failures;
                    kernFree(block);
                    kernClose(h);
                    continue;
                }
                bool ok = kernWrite(h, data.data(), count) == count;
                ok = ok && kernSeek(h, 0, KERN_SEEK_SET) == 0;
                ok = ok && kernRead(h, block, count) == count;
                ok = ok && std::memcmp(block, data.data(), data.size()) == 0;
                // The close stands before ok so that it runs even after an earlier step failed.
                // With the operands the other way round, the short circuit would skip it and leave
                // the file open.
                ok = kernClose(h) == 0 && ok;
                kernFree(block);
                failures += ok ? 0 : 1;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(KernelTest, CloseWhileAnotherThreadReadsEndsItsReadsCleanly)
{
    putFile("shared.bin", pattern(1 << 16, 4));
    const int32_t h = kernOpen(path("shared.bin").c_str(), KERN_O_LOAD, KERN_S_IREAD);
    ASSERT_GE(h, 0);
    std::atomic<int> reads{0};
    std::atomic<bool> sawFailure{false};
    // The reader goes on until the close reaches it, however the threads are
    // scheduled (under valgrind one thread may run for a long slice); the
    // deadline only keeps a kernel that never fails the reads from hanging.
    std::thread reader([&] {
        uint8_t buffer[64];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!sawFailure.load() && std::chrono::steady_clock::now() < deadline) {
            // The seek back to 0 keeps the reads away from the end of the file, so the loop can go
            // on for as long as it takes. Either call may be the first to meet the closed handle.
            if (kernSeek(h, 0, KERN_SEEK_SET) < 0 || kernRead(h, buffer, 64) < 0) {
                sawFailure = true;
            }
            ++reads;
        }
    });
    // Waits until the reader is well under way, so that the close falls among its calls. The
    // second condition ends the wait if the reader has already stopped, as reads would then no
    // longer grow.
    while (reads.load() < 100 && !sawFailure.load()) {
        std::this_thread::yield();
    }
    EXPECT_EQ(kernClose(h), 0);
    // The join must come before the check, since the reader may notice the close only some time
    // after kernClose has returned.
    reader.join();
    EXPECT_TRUE(sawFailure.load()) << "reads went on after the close";
}

TEST_F(KernelTest, BlocksAreWritableAndCounted)
{
    void* empty = kernAlloc(0);
    EXPECT_NE(empty, nullptr) << "a zero-size block is still a block";
    EXPECT_EQ(kernAlloc(-1), nullptr);
    EXPECT_EQ(kernAlloc(INT32_MIN), nullptr);
    const int32_t size = 1 << 20;
    auto* big = static_cast<uint8_t*>(kernAlloc(size));
    ASSERT_NE(big, nullptr);
    std::memset(big, 0x5A, static_cast<size_t>(size));
    EXPECT_EQ(big[size - 1], 0x5A);
    // Two blocks, the empty one and the big one. The refused allocations with negative sizes must
    // not be counted.
    EXPECT_EQ(morvikLiveBlockCount(), blocksBefore_ + 2);
    kernFree(big);
    kernFree(empty);
    // Freeing null does nothing, and the count checked next shows that it is not taken for a
    // block.
    kernFree(nullptr);
    EXPECT_EQ(morvikLiveBlockCount(), blocksBefore_);
}

// A reader's view of a file, to check the kernel's answers against.
struct Model {
    Bytes bytes;
    int64_t position = 0;

    // Works in 64 bits, so that a sum such as 100 + INT32_MAX is found to be out of range and does
    // not overflow. A refused seek leaves the position alone. An origin other than the first two
    // counts as the end, so callers must pass a valid one.
    int32_t seek(int32_t offset, int32_t origin)
    {
        const int64_t base = origin == KERN_SEEK_SET   ? 0
                             : origin == KERN_SEEK_CUR ? position
                                                       : static_cast<int64_t>(bytes.size());
        const int64_t target = base + offset;
        if (target < 0 || target > INT32_MAX) {
            return FAILED;
        }
        position = target;
        return static_cast<int32_t>(target);
    }
    // Limits both ends of the range to the file. With 50 bytes, position 45 and count 20 it
    // returns bytes 45 to 49 and moves to 50. With position 60 both ends become 50, so it returns
    // nothing and the position stays at 60.
    Bytes read(int32_t count)
    {
        const int64_t size = static_cast<int64_t>(bytes.size());
        const int64_t from = position < size ? position : size;
        const int64_t to = position + count < size ? position + count : size;
        position += to - from;
        return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                     bytes.begin() + static_cast<std::ptrdiff_t>(to));
    }
    // Overwrites in place and grows the file where needed, with zeros in a gap: 2 bytes held,
    // position 6 and 2 bytes written give 8 bytes, of which 2 to 5 are zero. Call it only with
    // data to write, since an empty vector beyond the end would still grow the file to the
    // position.
    void write(const Bytes& data)
    {
        const size_t at = static_cast<size_t>(position);
        if (bytes.size() < at + data.size()) {
            bytes.resize(at + data.size(), 0);
        }
        std::copy(data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
        position += static_cast<int64_t>(data.size());
    }
};

// Reads count bytes from h and checks them, the count and the position
// against the model.
void expectRead(int32_t h, Model& model, int32_t count)
{
    const Bytes expected = model.read(count);
    // One byte more than asked for, as a guard. It is checked behind the bytes actually expected,
    // so a short read is covered too.
    Bytes got(static_cast<size_t>(count) + 1, 0xEE);
    ASSERT_EQ(kernRead(h, got.data(), count), static_cast<int32_t>(expected.size()));
    EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(expected.size())),
              expected);
    EXPECT_EQ(got[expected.size()], 0xEE) << "read past its count";
    EXPECT_EQ(kernSeek(h, 0, KERN_SEEK_CUR), model.position);
}

TEST_F(KernelTest, SeeksInsideAndOutsideTheReadBufferThenReads)
{
    Model model{pattern(LONG_FILE, 21)};
    putFile("long.bin", model.bytes);
    const int32_t h = kernOpen(path("long.bin").c_str(), KERN_O_LOAD, KERN_S_IREAD);
    ASSERT_GE(h, 0);
    struct Step {
        int32_t offset;
        int32_t origin;  // -1: no seek
        int32_t count;
    };
    // Each row goes on from where the last one ended. The first four leave the position at 1, 3,
    // 16 and 13. Near the end of the 300011 bytes, -5 from the end gives 5 of the 20 bytes asked
    // for, and the read at 299000 gives 1011 of 5000.
    const Step steps[] = {
        {0, -1, 1},                        // fills the buffer
        {0, -1, 2},                        // from it
        {10, KERN_SEEK_CUR, 3},            // forward inside it
        {-7, KERN_SEEK_CUR, 4},            // back inside it
        {0, KERN_SEEK_SET, 16},            // to its start
        {65530, KERN_SEEK_SET, 12},        // across 64 KiB
        {32760, KERN_SEEK_SET, 16},        // across 32 KiB, after a seek back out of it
        {200000, KERN_SEEK_SET, 1},        // far out, then back in below
        {199999, KERN_SEEK_SET, 2},        //   one byte before where it was filled
        {-5, KERN_SEEK_END, 20},           // across the end of the file
        {0, -1, 20},                       // at the end: nothing
        {10, KERN_SEEK_END, 5},            // beyond the end: nothing
        {1, KERN_SEEK_SET, 70000},         // more than a buffer at once
        {0, -1, 3},                        //   and on from there
        {-140000, KERN_SEEK_CUR, 130000},  // back, more than a buffer across what is buffered
        {0, KERN_SEEK_CUR, 0},
        {299000, KERN_SEEK_SET, 5000},  // a large read cut short by the end
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << "seek " << step.offset << " from " << step.origin
                                        << ", read " << step.count);
        if (step.origin >= 0) {
            // The expected result comes from the model, so the kernel has to agree on refusals as
            // well as on positions.
            ASSERT_EQ(kernSeek(h, step.offset, step.origin), model.seek(step.offset, step.origin));
        }
        expectRead(h, model, step.count);
    }

    // Then a long random walk of small and large reads and seeks of all kinds.
    uint32_t x = 12345;
    // A xorshift generator with a fixed start, so a failing step comes up again on the next run.
    // The state must not be 0, because it would then stay 0.
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    for (int i = 0; i < 3000; ++i) {
        const uint32_t r = next();
        const int32_t size = static_cast<int32_t>(LONG_FILE);
        // Cases 0 to 2 are the three kinds of seek. The remainders 3 and 4 both fall to the
        // default, so about two steps in five are reads.
        switch (r % 5) {
        case 0: {
            // Goes up to 300110, so some seeks land beyond the end, where the next read must
            // return nothing.
            const int32_t to = static_cast<int32_t>(next() % (LONG_FILE + 100));
            ASSERT_EQ(kernSeek(h, to, KERN_SEEK_SET), model.seek(to, KERN_SEEK_SET));
            break;
        }
        case 1: {
            // From -70000 to 70000. The cast comes before the subtraction so that the result can
            // be negative. A step that would land before the start must be refused by both sides.
            const int32_t by = static_cast<int32_t>(next() % 140001) - 70000;
            ASSERT_EQ(kernSeek(h, by, KERN_SEEK_CUR), model.seek(by, KERN_SEEK_CUR));
            break;
        }
        case 2: {
            // Reaches back as far as 300020 from an end at 300011, so a few of these seeks land
            // before the start and must be refused.
            const int32_t back = -static_cast<int32_t>(next() % (size + 10));
            ASSERT_EQ(kernSeek(h, back, KERN_SEEK_END), model.seek(back, KERN_SEEK_END));
            break;
        }
        default: {
            // One bit of r picks between a large read of up to 99999 bytes and a small one of 0 to
            // 8, so that both kinds mix with the seeks.
            const int32_t count = (r & 64) != 0 ? static_cast<int32_t>(next() % 100000)
                                                : static_cast<int32_t>(next() % 9);
            ASSERT_NO_FATAL_FAILURE(expectRead(h, model, count)) << "step " << i;
        }
        }
    }
    EXPECT_EQ(kernClose(h), 0);
}

TEST_F(KernelTest, ReadsAtTheEndOfTheFileCountWhatWasThere)
{
    // Sizes around the buffer's, and small ones, so that the last bytes come
    // from a buffer filled short, from a full one, or from the system.
    for (const size_t size : {size_t{0}, size_t{1}, size_t{5}, size_t{65535}, size_t{65536},
                              size_t{65537}, size_t{131072 + 3}}) {
        SCOPED_TRACE(testing::Message() << "size " << size);
        Model model{pattern(size, 3)};
        // The same name is written anew for each size, which works because the handle of the round
        // before is closed by then.
        putFile("end.bin", model.bytes);
        const int32_t h = kernOpen(path("end.bin").c_str(), KERN_O_LOAD, KERN_S_IREAD);
        ASSERT_GE(h, 0);
        // The counts add up to 131090, more than the largest size of 131075, so every file is read
        // to its end and then past it. At size 65537, for example, 3 and 1 are followed by 65533
        // of the 65536 asked for, and then by nothing.
        for (const int32_t count : {3, 1, 65536, 7, 65536, 2, 1, 0, 4}) {
            ASSERT_NO_FATAL_FAILURE(expectRead(h, model, count)) << "count " << count;
        }
        EXPECT_EQ(kernSeek(h, 0, KERN_SEEK_END), static_cast<int32_t>(size));
        uint8_t byte = 0xEE;
        EXPECT_EQ(kernRead(h, &byte, 1), 0);
        EXPECT_EQ(byte, 0xEE);
        EXPECT_EQ(kernClose(h), 0);
    }
}

TEST_F(KernelTest, WritesAndReadsOnOneHandleMeetAtItsPosition)
{
    Model model{pattern(LONG_FILE, 8)};
    putFile("mixed.bin", model.bytes);
    // The read permission does not stop the writes below: the file already exists, and the
    // handle's access comes from the flags.
    const int32_t h = kernOpen(path("mixed.bin").c_str(), KERN_O_READ_WRITE, KERN_S_IREAD);
    ASSERT_GE(h, 0);
    struct Step {
        int32_t seekTo;  // -1: stay
        int32_t read;    // bytes to read, then
        int32_t write;   // bytes to write
    };
    // The first row reads bytes 0 to 9 and writes 10 to 14, the second reads 15 to 18, and the
    // third reads 12 to 17, which covers old and new bytes. Later the write at 299995 grows the
    // file from 300011 to 300095 bytes, and the one at 310000 makes it 310003, with zeros from
    // 300095 up.
    const Step steps[] = {
        {-1, 10, 5},    // a write after buffered reads lands where they stopped
        {-1, 4, 0},     // and the read after it goes on behind it
        {12, 6, 0},     // reading back across what was written
        {3, 0, 20},     // a write inside what is buffered
        {0, 40, 0},     //   is read back
        {65530, 1, 9},  // a write across the buffer's end
        {65520, 30, 0},     {-1, 0, 70000},    // a write larger than the buffer
        {65000, 1000, 0},   {299990, 5, 100},  // a write that grows the file
        {299980, 200, 0},                      //   read back to the new end
        {310000, 0, 3},                        // a write beyond the end leaves zeros before it
        {299000, 20000, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message()
                     << "at " << step.seekTo << " read " << step.read << " write " << step.write);
        if (step.seekTo >= 0) {
            ASSERT_EQ(kernSeek(h, step.seekTo, KERN_SEEK_SET), model.seek(step.seekTo, 0));
        }
        // Runs even when the row reads nothing, which checks that a read of 0 bytes between writes
        // does not disturb the position.
        ASSERT_NO_FATAL_FAILURE(expectRead(h, model, step.read));
        // Seeding with the row's read count makes the written bytes vary from row to row without
        // another column.
        const Bytes data =
            pattern(static_cast<size_t>(step.write), static_cast<uint8_t>(step.read));
        // Skips empty writes, which the model would not treat as doing nothing beyond the end of
        // the file.
        if (step.write > 0) {
            ASSERT_EQ(kernWrite(h, data.data(), step.write), step.write);
            model.write(data);
            EXPECT_EQ(kernSeek(h, 0, KERN_SEEK_CUR), model.position);
        }
    }
    EXPECT_EQ(kernSeek(h, 0, KERN_SEEK_END), static_cast<int32_t>(model.bytes.size()));
    EXPECT_EQ(kernClose(h), 0);
    EXPECT_EQ(fileContents("mixed.bin"), model.bytes);
}

TEST_F(KernelTest, AReaderSeesWhatAnotherHandleWroteOrCut)
{
    const Bytes first = pattern(5000, 1);
    putFile("shared.bin", first);
    const int32_t r = kernOpen(path("shared.bin").c_str(), KERN_O_LOAD, KERN_S_IREAD);
    ASSERT_GE(r, 0);
    Bytes got(8000, 0);
    ASSERT_EQ(kernRead(r, got.data(), 10), 10) << "a small read, so the file is buffered";

    // Another handle changes bytes the reader holds and appends to the file.
    const int32_t w = kernOpen(path("shared.bin").c_str(), KERN_O_READ_WRITE, KERN_S_IREAD);
    ASSERT_GE(w, 0);
    const uint8_t patch[3] = {0xA1, 0xA2, 0xA3};
    ASSERT_EQ(kernSeek(w, 100, KERN_SEEK_SET), 100);
    ASSERT_EQ(kernWrite(w, patch, 3), 3);
    EXPECT_EQ(kernSeek(r, 99, KERN_SEEK_SET), 99);
    ASSERT_EQ(kernRead(r, got.data(), 5), 5);
    // The first and the last of the five bytes are the old ones around the patch, which shows that
    // the new bytes sit at exactly 100 to 102.
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 5),
              (Bytes{first[99], 0xA1, 0xA2, 0xA3, first[103]}));

    ASSERT_EQ(kernSeek(r, 4990, KERN_SEEK_SET), 4990);
    ASSERT_EQ(kernRead(r, got.data(), 100), 10) << "the end, as the file was";
    const Bytes tail = pattern(300, 77);
    ASSERT_EQ(kernSeek(w, 0, KERN_SEEK_END), 5000);
    ASSERT_EQ(kernWrite(w, tail.data(), 300), 300);
    // The reader stood at 5000, the old end, where its last read came up short. Having met the end
    // once must not stop it from reading the 300 bytes that came later.
    EXPECT_EQ(kernRead(r, got.data(), 1000), 300) << "the grown part";
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 300), tail);
    EXPECT_EQ(kernClose(w), 0);

    // A save over the same file cuts it to nothing while the reader holds its
    // first bytes.
    EXPECT_EQ(kernSeek(r, 0, KERN_SEEK_SET), 0);
    ASSERT_EQ(kernRead(r, got.data(), 1), 1);
    const int32_t s = kernOpen(path("shared.bin").c_str(), KERN_O_SAVE, KERN_S_IWRITE);
    ASSERT_GE(s, 0);
    EXPECT_EQ(kernSeek(r, 0, KERN_SEEK_SET), 0);
    EXPECT_EQ(kernRead(r, got.data(), 10), 0) << "bytes of the file as it was before the save";
    ASSERT_EQ(kernWrite(s, patch, 3), 3);
    // The read of nothing left the reader at 0, so it now gets the 3 bytes the other handle has
    // just written there.
    EXPECT_EQ(kernRead(r, got.data(), 10), 3);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 3), Bytes(patch, patch + 3));
    EXPECT_EQ(kernClose(s), 0);
    EXPECT_EQ(kernClose(r), 0);
}

// The read function of an empty stream: it returns 0 whatever is asked of it.
int32_t FLT_CALL readNothing(void*, int64_t, void*, int32_t)
{
    return 0;
}

TEST_F(KernelTest, OpensFailAtTheHandleLimitAndWorkAgainAfterAClose)
{
    // Handles on a stream cost no system descriptor, so the kernel's own limit
    // is the one reached.
    const MorvikStreamFunctions empty = {readNothing, nullptr, nullptr};
    // The registration fills in this name, and kernOpen then takes it in place of a path.
    char name[MORVIK_STREAM_NAME_SIZE];
    ASSERT_EQ(morvikRegisterStream(&empty, nullptr, name, sizeof name), 1);
    std::vector<int32_t> handles;
    // Starts from the files already open before the test, so the loop ends exactly at the limit.
    for (int32_t i = filesBefore_; i < MORVIK_MAX_OPEN_FILES; ++i) {
        const int32_t h = kernOpen(name, KERN_O_LOAD, KERN_S_IREAD);
        ASSERT_GE(h, 0) << "open " << i;
        handles.push_back(h);
    }
    EXPECT_EQ(morvikOpenFileCount(), MORVIK_MAX_OPEN_FILES);
    EXPECT_EQ(kernOpen(name, KERN_O_LOAD, KERN_S_IREAD), FAILED);
    // The limit has to be checked before the file system is touched. Otherwise an open that fails
    // would still have created the new file, or emptied the old one tried below.
    EXPECT_EQ(kernOpen(path("new.wpg").c_str(), KERN_O_SAVE, KERN_S_IWRITE), FAILED);
    EXPECT_FALSE(fs::exists(path("new.wpg"))) << "a refused open created its file";
    putFile("old.wpg", pattern(10, 1));
    EXPECT_EQ(kernOpen(path("old.wpg").c_str(), KERN_O_SAVE, KERN_S_IWRITE), FAILED);
    EXPECT_EQ(fileContents("old.wpg"), pattern(10, 1)) << "a refused open truncated its file";

    // One close must free exactly one place, and the next open takes it for a real file, not for
    // another stream.
    ASSERT_EQ(kernClose(handles.back()), 0);
    handles.pop_back();
    const int32_t again = kernOpen(path("old.wpg").c_str(), KERN_O_LOAD, KERN_S_IREAD);
    ASSERT_GE(again, 0);
    uint8_t buffer[10] = {};
    EXPECT_EQ(kernRead(again, buffer, 10), 10);
    EXPECT_EQ(kernClose(again), 0);
    for (const int32_t h : handles) {
        ASSERT_EQ(kernClose(h), 0);
    }
    // Comes after the last handle on the stream has been closed.
    EXPECT_EQ(morvikUnregisterStream(name), 0);
}

TEST_F(KernelTest, AClosedHandleStaysClosedWhileNewFilesTakeItsPlace)
{
    putFile("f.bin", pattern(10, 1));
    std::vector<int32_t> closed;
    // Only one file is open at a time, so the same place in the kernel is free again in each
    // round, yet each round must give a handle value not seen before.
    for (int i = 0; i < 2000; ++i) {
        const int32_t h = kernOpen(path("f.bin").c_str(), KERN_O_LOAD, KERN_S_IREAD);
        ASSERT_GE(h, 0);
        ASSERT_EQ(std::find(closed.begin(), closed.end(), h), closed.end())
            << "handle " << h << " came back";
        uint8_t byte = 0;
        ASSERT_EQ(kernRead(h, &byte, 1), 1);
        ASSERT_EQ(kernClose(h), 0);
        closed.push_back(h);
    }
    // With a file open again, an old handle that had come to mean the new file would read, move or
    // close it in the loop below.
    const int32_t open = kernOpen(path("f.bin").c_str(), KERN_O_LOAD, KERN_S_IREAD);
    ASSERT_GE(open, 0);
    for (const int32_t h : closed) {
        uint8_t buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        ASSERT_EQ(kernRead(h, buffer, 4), FAILED) << "handle " << h;
        ASSERT_EQ(buffer[0], 0xEE);
        ASSERT_EQ(kernWrite(h, buffer, 4), FAILED);
        ASSERT_EQ(kernSeek(h, 0, KERN_SEEK_SET), FAILED);
        ASSERT_EQ(kernClose(h), FAILED);
    }
    uint8_t buffer[10] = {};
    // Ten bytes are all the file holds, so any read that a stale handle had made through this one
    // would leave fewer to get.
    EXPECT_EQ(kernRead(open, buffer, 10), 10) << "the open handle suffered from the stale ones";
    EXPECT_EQ(Bytes(buffer, buffer + 10), pattern(10, 1));
    EXPECT_EQ(kernClose(open), 0);
}

}  // namespace
