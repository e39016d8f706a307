// The stand-in kernel's handles under threads: many handles opened and closed
// at once, one handle shared by several threads, a close racing with calls on
// its handle, and readers of a file that another thread writes.  The tsan
// preset runs these under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/morvik.h"
#include "kernel/morvik_diagnostics.h"

namespace
{

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// What the close test expects from kernSeek, kernRead and kernClose once the handle is no longer
// open.
constexpr int32_t FAILED = -1;
constexpr int32_t KERN_O_READ_WRITE = KERN_O_BINARY | KERN_O_RDWR;

// Xorshift step on state the caller owns, so each thread keeps its own x and nothing is shared.
// The state must not be 0, because 0 maps to 0 for good; the seeds used below start at 977 and 31.
uint32_t nextRandom(uint32_t& x)
{
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// A file of 32-bit little-endian counters 0, 1, 2, ...: every 4 bytes say
// where they are.
Bytes counters(uint32_t count, uint32_t first = 0)
{
    Bytes out(static_cast<size_t>(count) * 4);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t v = first + i;
        for (int b = 0; b < 4; ++b) {
            // Low byte first: 0x01020304 is stored as 04 03 02 01, which counterAt turns back into
            // the same number.
            out[i * 4 + b] = static_cast<uint8_t>(v >> (8 * b));
        }
    }
    return out;
}

uint32_t counterAt(const uint8_t* bytes)
{
    // The bytes promote to int, where a top byte of 0x80 or more shifted by 24 would reach the
    // sign bit. The cast keeps that shift, and with it the whole result, unsigned.
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Gives each test a directory named after it and checks that the test closes as many kernel files
// as it opens.
class KernelThreads : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() / ("morvik-threads-" + std::string(info->name()));
        // Clears what an interrupted run may have left under the same name.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // A baseline rather than an assumed zero, so files open before the test are not counted
        // against it.
        filesBefore_ = morvikOpenFileCount();
    }
    void TearDown() override
    {
        EXPECT_EQ(morvikOpenFileCount(), filesBefore_) << "a file was left open";
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    std::string put(const std::string& name, const Bytes& bytes) const
    {
        const fs::path path = dir_ / name;
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        // The stream is closed as the function returns, so the bytes have left its buffer before a
        // caller opens the path.
        return path.string();
    }

    fs::path dir_;
    int32_t filesBefore_ = 0;
};

TEST_F(KernelThreads, ManyHandlesOpenAndCloseOnManyThreadsAtOnce)
{
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 300;
    constexpr int FILES = 5;
    constexpr uint32_t COUNTERS = 40000;  // 160 000 bytes, past several buffers
    std::vector<std::string> names;
    for (int f = 0; f < FILES; ++f) {
        // Appended rather than concatenated: GCC 12 at -O3 misreads "f" + string as overlapping.
        std::string name = "f";
        name += std::to_string(f);
        // File f starts at f * 1000000 and holds 40000 counters, so the ranges never meet: 3000007
        // can only be counter 7 of file 3, and data from another handle's file shows up as a wrong
        // value.
        names.push_back(put(name, counters(COUNTERS, f * 1000000u)));
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            // A fixed seed per thread: the threads choose differently, but each makes the same
            // choices in every run.
            uint32_t x = 977u * static_cast<uint32_t>(t + 1);
            for (int round = 0; round < ROUNDS; ++round) {
                // Up to four files open at once, closed in another order.
                int32_t open[4];
                int file[4];
                const int count = 1 + static_cast<int>(nextRandom(x) % 4);
                for (int i = 0; i < count; ++i) {
                    file[i] = static_cast<int>(nextRandom(x) % FILES);
                    open[i] = kernOpen(names[file[i]].c_str(), KERN_O_LOAD, KERN_S_IREAD);
                    wrong += open[i] < 0 ? 1 : 0;
                }
                for (int step = 0; step < 6; ++step) {
                    const int i = static_cast<int>(nextRandom(x) % count);
                    const uint32_t at = nextRandom(x) % COUNTERS;
                    uint8_t bytes[8];
                    // Two counters are read where two remain. At 39999, the last one, only 4 bytes
                    // are left before the end of the file.
                    const int32_t want = at + 1 < COUNTERS ? 8 : 4;
                    // The order matters: bytes is filled only by a full read, so the counters are
                    // compared only after the seek and the read have both succeeded.
                    if (kernSeek(open[i], static_cast<int32_t>(at * 4), KERN_SEEK_SET) !=
                            static_cast<int32_t>(at * 4) ||
                        kernRead(open[i], bytes, want) != want ||
                        counterAt(bytes) != file[i] * 1000000u + at ||
                        (want == 8 && counterAt(bytes + 4) != file[i] * 1000000u + at + 1)) {
                        ++wrong;
                    }
                }
                for (int i = count - 1; i >= 0; --i) {
                    // Rotates the closing order by the round while still reaching each handle
                    // once. With count 4, round 0 closes 3, 2, 1, 0 and round 1 closes 0, 3, 2, 1.
                    const int j = (i + round) % count;
                    if (open[j] >= 0 && kernClose(open[j]) != 0) {
                        ++wrong;
                    }
                    open[j] = -1;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

// No thread seeks, so the handle's one position deals out the file. Taking 4 bytes and moving the
// position must act as a single step, or two threads would get the same counter or skip one.
TEST_F(KernelThreads, ThreadsSharingOneHandleEachGetEveryFieldOnce)
{
    constexpr int THREADS = 6;
    constexpr uint32_t COUNTERS = 60000;
    const std::string name = put("shared", counters(COUNTERS));
    const int32_t h = kernOpen(name.c_str(), KERN_O_LOAD, KERN_S_IREAD);
    ASSERT_GE(h, 0);
    // Each thread appends only to its own list, and the lists are read after the joins, so they
    // need no lock.
    std::vector<std::vector<uint32_t>> seen(THREADS);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (;;) {
                uint8_t bytes[4];
                const int32_t n = kernRead(h, bytes, 4);
                // End of file. The length, 240000 bytes, is a multiple of 4, so a read of 1 to 3
                // bytes is never a proper ending.
                if (n == 0) {
                    return;
                }
                if (n != 4) {
                    ++wrong;
                    return;
                }
                seen[t].push_back(counterAt(bytes));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    std::vector<uint32_t> all;
    for (const auto& mine : seen) {
        // The shared position only moves forward, so the counters one thread gets must rise even
        // though others take those in between.
        EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end())) << "one thread's reads went back";
        all.insert(all.end(), mine.begin(), mine.end());
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), COUNTERS) << "a field was read twice or not at all";
    // The size alone would miss a repeat that offsets a loss: with 5 read twice and 6 never, the
    // count is right but all[6] is 5.
    for (uint32_t i = 0; i < COUNTERS; ++i) {
        ASSERT_EQ(all[i], i);
    }
    EXPECT_EQ(kernSeek(h, 0, KERN_SEEK_CUR), static_cast<int32_t>(COUNTERS * 4));
    EXPECT_EQ(kernClose(h), 0);
}

// Threads seek and read on one handle until a call fails, while the main thread closes it under
// them. Rounds alternate between a read-only and a read-write handle.
TEST_F(KernelThreads, ACloseWhileOtherThreadsUseTheHandleEndsTheirCallsCleanly)
{
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 40;
    const std::string name = put("f", counters(30000));
    for (int round = 0; round < ROUNDS; ++round) {
        const int32_t h =
            kernOpen(name.c_str(), round % 2 == 0 ? KERN_O_LOAD : KERN_O_READ_WRITE, KERN_S_IREAD);
        ASSERT_GE(h, 0);
        std::atomic<int> calls{0};
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                uint32_t x = 31u * static_cast<uint32_t>(t + 1) + static_cast<uint32_t>(round);
                for (;;) {
                    const uint32_t at = nextRandom(x) % 30000;
                    uint8_t bytes[4];
                    const int32_t p = kernSeek(h, static_cast<int32_t>(at * 4), KERN_SEEK_SET);
                    const int32_t n = kernRead(h, bytes, 4);
                    ++calls;
                    // The close can fall between the two calls, so a good seek may be followed by
                    // a failed read; either failure means the handle is gone.
                    if (p == FAILED || n == FAILED) {
                        // Closed: every later call on the handle fails too.
                        if (kernRead(h, bytes, 4) != FAILED ||
                            kernSeek(h, 0, KERN_SEEK_SET) != FAILED) {
                            ++wrong;
                        }
                        return;
                    }
                    // Another thread may seek between this thread's seek and read, so the value is
                    // not compared with at, only with the range of counters in the file.
                    if (n != 4 || counterAt(bytes) >= 30000) {
                        ++wrong;
                    }
                }
            });
        }
        // Holds the close back until the threads are busy on the handle, so that it lands among
        // running calls.
        while (calls.load() < 200) {
            std::this_thread::yield();
        }
        // Nothing is opened between this close and the joins, so h cannot come to name a new file
        // while the threads still check that it fails.
        EXPECT_EQ(kernClose(h), 0);
        EXPECT_EQ(kernClose(h), FAILED);
        for (std::thread& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(wrong.load(), 0);
    }
}

TEST_F(KernelThreads, AReaderSeesWhatAWriterOnAnotherThreadHasWritten)
{
    constexpr uint32_t VERSIONS = 2000;
    constexpr uint32_t STAMPS = 16;  // a region of 64 bytes, rewritten by each version
    // The file is 4096 bytes, of which the writer changes the first 64. It begins with counter 0,
    // which serves as version 0 before the first write.
    const std::string name = put("live", counters(STAMPS * 64));
    const int32_t w = kernOpen(name.c_str(), KERN_O_READ_WRITE, KERN_S_IREAD);
    ASSERT_GE(w, 0);
    std::atomic<uint32_t> written{0};
    std::atomic<bool> writerFailed{false};
    std::atomic<int> wrong{0};
    std::thread reader([&] {
        const int32_t r = kernOpen(name.c_str(), KERN_O_LOAD, KERN_S_IREAD);
        if (r < 0) {
            ++wrong;
            return;
        }
        // Ends with a read made after the last version was written.
        for (;;) {
            // Must be loaded before the read, which makes it a lower bound: with done at 7, the
            // read may find 7 or a later version, but not 6. Loaded afterwards, it could overtake
            // a read that was correct.
            const uint32_t done = written.load(std::memory_order_acquire);
            uint8_t bytes[STAMPS * 4];
            if (kernSeek(r, 0, KERN_SEEK_SET) != 0 ||
                kernRead(r, bytes, sizeof bytes) != sizeof bytes) {
                ++wrong;
                break;
            }
            if (counterAt(bytes) < done) {
                ++wrong;  // an older version than one already written
            }
            // A read further on too keeps a buffer that the next writes change.
            uint8_t further[4];
            kernSeek(r, 1000, KERN_SEEK_SET);
            kernRead(r, further, 4);
            // After a failed write the count never reaches VERSIONS, so without the flag the
            // reader would loop forever and the join would hang.
            if (done == VERSIONS || writerFailed.load()) {
                break;
            }
        }
        kernClose(r);
    });
    for (uint32_t v = 1; v <= VERSIONS; ++v) {
        // Version v is the number v repeated 16 times, written over the same 64 bytes.
        Bytes same;
        for (uint32_t i = 0; i < STAMPS; ++i) {
            const Bytes one = counters(1, v);
            same.insert(same.end(), one.begin(), one.end());
        }
        if (kernSeek(w, 0, KERN_SEEK_SET) != 0 ||
            kernWrite(w, same.data(), static_cast<int32_t>(same.size())) !=
                static_cast<int32_t>(same.size())) {
            ++wrong;
            writerFailed = true;
            break;
        }
        // Published only once the write has returned. The release pairs with the reader's acquire,
        // so a reader that sees v also comes after the write of v.
        written.store(v, std::memory_order_release);
    }
    reader.join();
    EXPECT_EQ(kernClose(w), 0);
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
