// The stand-in kernel's registry of streams: a registered name opens the
// host's stream through the ordinary file operations; every other name,
// however much it looks like a registered one, is the operating system's.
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
#include "kernel/morvik_streams.h"

namespace
{

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr int32_t FAILED = -1;

// A stream over a byte vector that grows on writes, up to a bound.
struct VectorStream {
    Bytes bytes;
    // A bound on the whole size, not on a single write.
    size_t limit = SIZE_MAX;
};

int32_t FLT_CALL readAt(void* context, int64_t offset, void* buffer, int32_t count)
{
    auto& s = *static_cast<VectorStream*>(context);
    // This test comes before the subtraction, which is unsigned and would wrap round for an offset
    // past the end. With 6 bytes held, a read of 8 at offset 4 gives 2.
    if (offset >= static_cast<int64_t>(s.bytes.size())) {
        return 0;
    }
    const size_t n =
        std::min<size_t>(static_cast<size_t>(count), s.bytes.size() - static_cast<size_t>(offset));
    std::memcpy(buffer, s.bytes.data() + offset, n);
    return static_cast<int32_t>(n);
}

int32_t FLT_CALL writeAt(void* context, int64_t offset, const void* buffer, int32_t count)
{
    auto& s = *static_cast<VectorStream*>(context);
    const size_t at = static_cast<size_t>(offset);
    // Again ahead of an unsigned subtraction. A result of 0 tells the kernel that the stream is
    // full.
    if (at >= s.limit) {
        return 0;
    }
    const size_t n = std::min<size_t>(static_cast<size_t>(count), s.limit - at);
    if (s.bytes.size() < at + n) {
        // Growing the vector fills a gap with zeros: writing 2 bytes at offset 8 of a 6-byte
        // stream leaves zeros at 6 and 7.
        s.bytes.resize(at + n);
    }
    std::memcpy(s.bytes.data() + at, buffer, n);
    return static_cast<int32_t>(n);
}

int64_t FLT_CALL sizeOf(void* context)
{
    return static_cast<int64_t>(static_cast<VectorStream*>(context)->bytes.size());
}

const MorvikStreamFunctions READ_WRITE = {readAt, writeAt, sizeOf};
// The missing write function is what makes a stream read-only.
const MorvikStreamFunctions READ_ONLY = {readAt, nullptr, sizeOf};

// The stream's address becomes the context of its functions, so the object must stay where it is
// until the name is unregistered and its handles are closed.
std::string registerStream(const MorvikStreamFunctions& functions, VectorStream& stream)
{
    char name[MORVIK_STREAM_NAME_SIZE];
    EXPECT_EQ(morvikRegisterStream(&functions, &stream, name, sizeof name), 1);
    return name;
}

class KernelStreams : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() / ("morvik-streams-" + std::string(info->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        registeredBefore_ = morvikRegisteredStreamCount();
        filesBefore_ = morvikOpenFileCount();
    }
    void TearDown() override
    {
        // Both counts must be back where they were, so each test has to close its handles and
        // unregister its names.
        EXPECT_EQ(morvikRegisteredStreamCount(), registeredBefore_);
        EXPECT_EQ(morvikOpenFileCount(), filesBefore_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    fs::path dir_;
    int32_t registeredBefore_ = 0;
    int32_t filesBefore_ = 0;
};

TEST_F(KernelStreams, RegisteredNameReadsSeeksAndWritesTheStream)
{
    VectorStream stream;
    stream.bytes = {10, 11, 12, 13, 14, 15};
    const std::string name = registerStream(READ_WRITE, stream);
    EXPECT_EQ(morvikRegisteredStreamCount(), registeredBefore_ + 1);

    const int32_t h = kernOpen(name.c_str(), KERN_O_LOAD, KERN_S_IREAD);
    ASSERT_GE(h, 0);
    uint8_t buf[8] = {};
    EXPECT_EQ(kernRead(h, buf, 4), 4);
    EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{10, 11, 12, 13}));
    EXPECT_EQ(kernSeek(h, 0, KERN_SEEK_CUR), 4);
    EXPECT_EQ(kernRead(h, buf, 8), 2) << "a read stops at the stream's end";
    EXPECT_EQ(kernRead(h, buf, 8), 0);
    // Counted back from the end: 6 bytes less 2 is position 4.
    EXPECT_EQ(kernSeek(h, -2, KERN_SEEK_END), 4);
    EXPECT_EQ(kernSeek(h, -5, KERN_SEEK_SET), FAILED);
    EXPECT_EQ(kernSeek(h, 1, KERN_SEEK_SET), 1);
    EXPECT_EQ(kernRead(h, buf, 1), 1);
    EXPECT_EQ(buf[0], 11);
    EXPECT_EQ(kernWrite(h, buf, 1), FAILED) << "the handle was opened for reading";
    EXPECT_EQ(kernClose(h), 0);

    const int32_t w = kernOpen(name.c_str(), KERN_O_SAVE, KERN_S_IWRITE);
    ASSERT_GE(w, 0);
    // Seeking past the end is allowed, and the stream does not grow until something is written
    // there.
    EXPECT_EQ(kernSeek(w, 8, KERN_SEEK_SET), 8);
    const uint8_t tail[2] = {0xAA, 0xBB};
    EXPECT_EQ(kernWrite(w, tail, 2), 2);
    EXPECT_EQ(kernClose(w), 0);
    // The first six bytes are still there, so opening a stream for saving does not empty it as it
    // would a file.
    EXPECT_EQ(stream.bytes, (Bytes{10, 11, 12, 13, 14, 15, 0, 0, 0xAA, 0xBB}));
    EXPECT_EQ(morvikUnregisterStream(name.c_str()), 0);
    // The first call returned 0, the number of handles still open. The name is gone after that, so
    // a second call fails.
    EXPECT_EQ(morvikUnregisterStream(name.c_str()), FAILED);
}

TEST_F(KernelStreams, AFullStreamWritesShort)
{
    VectorStream stream;
    stream.limit = 5;
    const std::string name = registerStream(READ_WRITE, stream);
    const int32_t w = kernOpen(name.c_str(), KERN_O_SAVE, KERN_S_IWRITE);
    ASSERT_GE(w, 0);
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(kernWrite(w, bytes, 8), 5);
    // The stream took 5 of the 8 bytes before and has no room now. A write that can place nothing
    // is an error and not a count of 0.
    EXPECT_EQ(kernWrite(w, bytes, 8), FAILED);
    EXPECT_EQ(kernClose(w), 0);
    EXPECT_EQ(stream.bytes, (Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(morvikUnregisterStream(name.c_str()), 0);
}

TEST_F(KernelStreams, AReadOnlyStreamRefusesToOpenForWriting)
{
    VectorStream stream;
    const std::string name = registerStream(READ_ONLY, stream);
    EXPECT_EQ(kernOpen(name.c_str(), KERN_O_SAVE, KERN_S_IWRITE), FAILED);
    EXPECT_FALSE(fs::exists(name)) << "a refused stream must not fall through to the system";
    EXPECT_EQ(morvikUnregisterStream(name.c_str()), 0);
}

TEST_F(KernelStreams, NamesThatAreNotRegisteredReachTheSystem)
{
    VectorStream stream;
    stream.bytes = {1, 2, 3};
    const std::string name = registerStream(READ_WRITE, stream);

    // Real files whose names look like registered ones: another counter, a
    // longer name, a folder in front, and the registered name itself once it
    // is taken out of the registry.
    const std::string cousin = name.substr(0, name.rfind('-') + 1) + "999999";
    // The last of these ends in the registered name itself but has a folder in front, so the
    // registry must compare the whole path and not just its last part.
    const std::vector<fs::path> lookalikes = {dir_ / cousin, dir_ / (name + "x"), dir_ / name};
    for (const fs::path& path : lookalikes) {
        SCOPED_TRACE(path.string());
        // The unnamed stream is destroyed at the end of the statement, so the four bytes are on
        // disk before the open.
        std::ofstream(path, std::ios::binary) << "real";
        const int32_t h = kernOpen(path.string().c_str(), KERN_O_LOAD, KERN_S_IREAD);
        ASSERT_GE(h, 0);
        char buf[8] = {};
        EXPECT_EQ(kernRead(h, buf, sizeof buf), 4);
        EXPECT_EQ(std::string(buf, 4), "real");
        EXPECT_EQ(kernClose(h), 0);
    }

    // The registered name in the current folder: the stream while it is
    // registered, the real file afterwards.
    const fs::path previous = fs::current_path();
    // A bare name is looked up in the current folder, so the file and the stream now compete for
    // the same string.
    fs::current_path(dir_);
    std::ofstream(name, std::ios::binary) << "file";
    char buf[8] = {};
    int32_t h = kernOpen(name.c_str(), KERN_O_LOAD, KERN_S_IREAD);
    ASSERT_GE(h, 0);
    // Three bytes are the stream's length, while the file has four, so the count alone shows which
    // one was opened.
    EXPECT_EQ(kernRead(h, buf, sizeof buf), 3);
    EXPECT_EQ(kernClose(h), 0);
    EXPECT_EQ(morvikUnregisterStream(name.c_str()), 0);
    h = kernOpen(name.c_str(), KERN_O_LOAD, KERN_S_IREAD);
    ASSERT_GE(h, 0);
    EXPECT_EQ(kernRead(h, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "file");
    EXPECT_EQ(kernClose(h), 0);
    // The current folder belongs to the whole process. It is put back so that later tests are
    // unaffected and TearDown() does not remove the folder in use.
    fs::current_path(previous);
}

TEST_F(KernelStreams, UnregisteringWhileOpenReportsTheOpenHandles)
{
    VectorStream stream;
    stream.bytes = {7, 8};
    const std::string name = registerStream(READ_ONLY, stream);
    const int32_t h = kernOpen(name.c_str(), KERN_O_LOAD, KERN_S_IREAD);
    ASSERT_GE(h, 0);
    // The result is the number of handles still open. The stream and its context must then live on
    // until the last of them is closed.
    EXPECT_EQ(morvikUnregisterStream(name.c_str()), 1);
    EXPECT_EQ(kernOpen(name.c_str(), KERN_O_LOAD, KERN_S_IREAD), FAILED)
        << "no such file once the name is gone";
    uint8_t buf[2] = {};
    EXPECT_EQ(kernRead(h, buf, 2), 2) << "an open handle keeps working";
    EXPECT_EQ(kernClose(h), 0);
}

TEST_F(KernelStreams, RefusesBadArguments)
{
    VectorStream stream;
    // Too short for a registered name, which needs MORVIK_STREAM_NAME_SIZE bytes.
    char small[8];
    EXPECT_EQ(morvikRegisterStream(&READ_ONLY, &stream, small, sizeof small), FAILED);
    EXPECT_EQ(morvikRegisterStream(nullptr, &stream, small, sizeof small), FAILED);
    EXPECT_EQ(morvikUnregisterStream(nullptr), FAILED);
    EXPECT_EQ(morvikUnregisterStream("not registered"), FAILED);
}

TEST_F(KernelStreams, ThreadsRegisterAndReadTheirOwnStreams)
{
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 200;
    // The threads only count what goes wrong, and the main thread does the checking after they
    // have ended.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // The thread number is captured by value because the loop changes it while the threads
        // run.
        threads.emplace_back([t, &wrong] {
            VectorStream stream;
            // Each stream is filled with its thread's number, so a name that led to another
            // thread's stream would show in the bytes read.
            stream.bytes.assign(16, static_cast<uint8_t>(t));
            for (int r = 0; r < ROUNDS; ++r) {
                char name[MORVIK_STREAM_NAME_SIZE];
                if (morvikRegisterStream(&READ_ONLY, &stream, name, sizeof name) != 1) {
                    ++wrong;
                    // Without a registered name there is nothing to open or unregister in this
                    // round.
                    continue;
                }
                const int32_t h = kernOpen(name, KERN_O_LOAD, KERN_S_IREAD);
                uint8_t buf[16] = {};
                if (h < 0 || kernRead(h, buf, 16) != 16 ||
                    std::count(buf, buf + 16, static_cast<uint8_t>(t)) != 16) {
                    ++wrong;
                }
                // Closed before the name is unregistered, or the next call would report one open
                // handle in place of 0.
                kernClose(h);
                if (morvikUnregisterStream(name) != 0) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& th : threads) {
        // Joining comes before the count is read and before it goes out of scope, since the
        // threads hold a reference to it.
        th.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
