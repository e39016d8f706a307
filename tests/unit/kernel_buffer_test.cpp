// The stand-in kernel's buffered file on a fake descriptor that counts the
// system calls and can fail them: small reads and seeks within what is
// buffered cost no system call, writes reach the system in the call that makes
// them with the system's own result, and interrupted, short and failed system
// reads give the counts a caller expects.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "kernel/morvik_buffered_file.h"

namespace
{

using Bytes = std::vector<uint8_t>;

constexpr int32_t FAILED = -1;
constexpr int FD = 7;

// One file behind the fake descriptor, and what the calls on it did.
struct FakeSystem {
    // BufferedFile takes the system as a type and calls its static functions, so the fake's state
    // is static too and must be reset before each file is attached.
    static inline Bytes file;
    static inline int64_t offset = 0;
    static inline int reads = 0;
    static inline int writes = 0;
    static inline int seeks = 0;
    static inline int32_t mostPerRead = INT32_MAX;  // a system that reads less than asked
    static inline int interruptions = 0;            // the next reads interrupted before any byte
    static inline int failReadAfter = -1;           // reads that succeed before every read fails
    static inline int32_t writeRoom = INT32_MAX;    // bytes the disk still takes
    // Plays the part of an interrupted error code: read and write set it afresh, and interrupted()
    // reports it for the last of those calls.
    static inline bool lastInterrupted = false;

    static void reset(const Bytes& bytes)
    {
        file = bytes;
        offset = 0;
        reads = writes = seeks = 0;
        mostPerRead = INT32_MAX;
        interruptions = 0;
        failReadAfter = -1;
        writeRoom = INT32_MAX;
    }

    static int64_t read(int fd, uint8_t* buffer, int32_t count)
    {
        EXPECT_EQ(fd, FD);
        ++reads;
        lastInterrupted = false;
        // Checked before failReadAfter, so an interrupted read does not use up one of the reads
        // that are to succeed.
        if (interruptions > 0) {
            --interruptions;
            lastInterrupted = true;
            return -1;
        }
        // The counter stays at 0, so later reads fail too until a test sets it back to -1, which
        // means no failure.
        if (failReadAfter == 0) {
            return -1;
        }
        if (failReadAfter > 0) {
            --failReadAfter;
        }
        const int64_t size = static_cast<int64_t>(file.size());
        const int64_t n =
            std::max<int64_t>(0, std::min<int64_t>({count, mostPerRead, size - offset}));
        std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(offset), n, buffer);
        offset += n;
        return n;
    }

    static int64_t write(int fd, const uint8_t* buffer, int32_t count)
    {
        EXPECT_EQ(fd, FD);
        ++writes;
        lastInterrupted = false;
        const int32_t n = std::min(count, writeRoom);
        if (n <= 0) {
            errno = ENOSPC;
            return -1;
        }
        writeRoom -= n;
        if (file.size() < static_cast<size_t>(offset + n)) {
            file.resize(static_cast<size_t>(offset + n));
        }
        std::copy_n(buffer, n, file.begin() + static_cast<std::ptrdiff_t>(offset));
        offset += n;
        return n;
    }

    static int64_t seek(int fd, int64_t position, int origin)
    {
        EXPECT_EQ(fd, FD);
        ++seeks;
        const int64_t base = origin == SEEK_SET   ? 0
                             : origin == SEEK_CUR ? offset
                                                  : static_cast<int64_t>(file.size());
        offset = base + position;
        return offset;
    }

    static int64_t length(int)
    {
        return static_cast<int64_t>(file.size());
    }

    static bool interrupted()
    {
        return lastInterrupted;
    }
};

using File = morvik::BufferedFile<FakeSystem>;
constexpr int32_t BUFFER = File::BUFFER_SIZE;

Bytes pattern(size_t count)
{
    Bytes out(count);
    for (size_t i = 0; i < count; ++i) {
        // The multiples of 13 repeat after 256 bytes; the second term adds 1 for each 512, so byte
        // 0 is 0 and byte 512 is 1, and data taken from 512 bytes away shows.
        out[i] = static_cast<uint8_t>(i * 13 + (i >> 9));
    }
    return out;
}

class BufferedFileTest : public ::testing::Test
{
  protected:
    void open(const Bytes& bytes, bool regular = true)
    {
        // The fake is reset before attach, so what attach itself asks of the system is counted.
        // Faults have to be set after open(), which would clear them.
        FakeSystem::reset(bytes);
        file_.attach(FD, regular, false, 0);
    }
    void TearDown() override
    {
        // detach() must accept a file that is detached already, since one test below detaches at
        // the end of each case.
        file_.detach();
    }
    File file_;
};

TEST_F(BufferedFileTest, AWalkOfSmallReadsAndSeeksCostsOneSystemReadPerBuffer)
{
    // Records of a type byte and a length byte, walked as the filter walks
    // them: read the type, ask the position, read the length, seek past.
    constexpr int RECORDS = 3 * BUFFER / 2;
    // RECORDS x 2 bytes is 3 x BUFFER, so the records fill three buffers exactly.
    Bytes records;
    for (int i = 0; i < RECORDS; ++i) {
        records.push_back(0x01);
        records.push_back(0x00);
    }
    open(records);
    for (int i = 0; i < RECORDS; ++i) {
        uint8_t type = 0;
        uint8_t length = 0xEE;
        ASSERT_EQ(file_.read(&type, 1), 1);
        const int32_t p = file_.seek(0, SEEK_CUR);
        ASSERT_EQ(p, 2 * i + 1);
        ASSERT_EQ(file_.read(&length, 1), 1);
        ASSERT_EQ(length, 0);
        ASSERT_EQ(file_.seek(p + 1 + length, SEEK_SET), 2 * i + 2);
    }
    EXPECT_EQ(FakeSystem::reads, 3) << "one a buffer, for " << 4 * RECORDS << " calls";
    EXPECT_EQ(FakeSystem::seeks, 0);
}

TEST_F(BufferedFileTest, WritesReachTheSystemInTheirOwnCallWithItsResult)
{
    open(pattern(100));
    uint8_t head[10];
    // This buffers more of the file than the ten bytes asked for. The write must still land at
    // byte 10, not where the system's own offset has got to.
    ASSERT_EQ(file_.read(head, 10), 10);
    const Bytes data = pattern(40);
    FakeSystem::writeRoom = 25;
    EXPECT_EQ(file_.write(data.data(), 40), 25) << "the disk filled: the count it took";
    // The first system write takes 25 bytes, the second is for the other 15 and fails; since some
    // bytes went out, the caller gets the count and not the failure.
    EXPECT_EQ(FakeSystem::writes, 2);
    EXPECT_EQ(file_.write(data.data(), 40), FAILED) << "a full disk at once";
    EXPECT_EQ(FakeSystem::writes, 3);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 25, FakeSystem::file.begin() + 10))
        << "the write went where the reads stopped";
    EXPECT_EQ(file_.seek(0, SEEK_CUR), 35);
    // The fake would answer -1 to a count of 0, so this 0 has to come from BufferedFile itself.
    EXPECT_EQ(file_.write(data.data(), 0), 0);
}

TEST_F(BufferedFileTest, InterruptedShortAndFailedSystemReadsCountAsACallerExpects)
{
    struct Case {
        const char* what;
        int32_t mostPerRead;
        int interruptions;
        int failReadAfter;
        int32_t count;
        int32_t expected;
    };
    const int32_t size = 3 * BUFFER;
    // With 1000 bytes a read and two reads allowed, a request for 5000 collects 2000 before the
    // third read fails, so 2000 is returned. A failure with nothing collected gives FAILED.
    const Case cases[] = {
        {"interrupted, then whole", INT32_MAX, 3, -1, 100, 100},
        {"a few bytes a call", 7, 0, -1, 1000, 1000},
        {"a few bytes a call, large", 7, 0, -1, BUFFER + 5, BUFFER + 5},
        {"fails at once", INT32_MAX, 0, 0, 10, FAILED},
        {"fails after some bytes", 1000, 0, 2, 5000, 2000},
        {"fails after some bytes, large", 1000, 0, 3, 2 * BUFFER, 3000},
        {"to the end", INT32_MAX, 0, -1, size + 10, size},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open(pattern(static_cast<size_t>(size)));
        FakeSystem::mostPerRead = c.mostPerRead;
        FakeSystem::interruptions = c.interruptions;
        FakeSystem::failReadAfter = c.failReadAfter;
        Bytes got(static_cast<size_t>(c.count), 0);
        ASSERT_EQ(file_.read(got.data(), c.count), c.expected);
        const int32_t moved = c.expected > 0 ? c.expected : 0;
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + moved, FakeSystem::file.begin()));
        EXPECT_EQ(file_.seek(0, SEEK_CUR), moved) << "the position moved by another count";
        // With the faults lifted the next byte must be the one after those delivered: nothing
        // skipped, nothing given twice.
        FakeSystem::failReadAfter = -1;
        FakeSystem::mostPerRead = INT32_MAX;
        uint8_t next = 0;
        if (moved < size) {
            ASSERT_EQ(file_.read(&next, 1), 1) << "reading on after it";
            EXPECT_EQ(next, FakeSystem::file[static_cast<size_t>(moved)]);
        }
        file_.detach();
    }
}

TEST_F(BufferedFileTest, APipeOrDeviceReachesTheSystemOnEveryCall)
{
    // The false marks the file as not regular. Reading ahead here could wait for, or take, bytes
    // that nobody asked for, so each 2-byte read is one system read.
    open(pattern(50), false);
    uint8_t bytes[4];
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(file_.read(bytes, 2), 2);
    }
    EXPECT_EQ(FakeSystem::reads, 5);
    EXPECT_EQ(file_.seek(0, SEEK_CUR), 10);
    // The count runs from open(), so it covers attaching as well as the seek above.
    EXPECT_EQ(FakeSystem::seeks, 2) << "the position is the system's";
}

}  // namespace
