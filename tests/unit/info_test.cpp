// The info query and DllMain, as a host calls them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/wpgflt.h"
#include "tests/support/test_kernel.h"
#include "tests/support/wpg_builder.h"

#if defined(_WIN32)
// The Windows branch of the last test calls DllMain directly, so it is declared here; linkage and
// calling convention must match the definition.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID);
#endif

namespace
{

using testkernel::Op;
using wpgtest::Bytes;
using wpgtest::Form;
using wpgtest::WpgBuilder;

constexpr uint8_t PARAMS_SENTINEL = 0xC3;
constexpr uint8_t INFO_SENTINEL = 0x5A;
// The host's record may be longer than the filter's view of it.
constexpr std::size_t INFO_RECORD_SIZE = 96;
constexpr std::size_t NAME_END = 0x33;  // one past the terminating zero

int32_t wordAt(const uint8_t* record, std::size_t offset)
{
    int32_t value;
    // Copying the bytes avoids reading an int32_t through a pointer into a byte array, which need
    // not be aligned and would break the aliasing rules.
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

// The 8 x 2 depth-1 file, 58 bytes, pixel data at 52.
Bytes smallFile()
{
    // The records start at 16, 24 and 36. The bitmap has a type byte, 5 bytes of length and 10 of
    // words, so 36 + 16 gives 52; four pixel bytes and a two-byte end record make 58.
    return WpgBuilder()
        .header()
        .start(8, 2)
        .colorMap(0, 2, {0, 0, 0, 255, 255, 255})
        .bitmap1(8, 2, 1, {0x01, 0xFF, 0x01, 0xFF})
        .end()
        .bytes();
}

Bytes fileWithBitmap(uint16_t width, uint16_t height, uint16_t depth)
{
    // No pixel data follows the bitmap words, so even a 65535 x 65535 image is a tiny file;
    // fltInfo must get its answers from the words alone.
    return WpgBuilder().header().start(width, height).bitmap1(width, height, depth).end().bytes();
}

class InfoTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        testkernel::reset();
    }

    void TearDown() override
    {
        EXPECT_EQ(testkernel::liveBlockCount(), 0);
        // A test has to call close() first, since run() leaves the host's handle open and it would
        // be counted here.
        EXPECT_EQ(testkernel::openHandleCount(), 0);
        EXPECT_TRUE(testkernel::misuse().empty());
    }

    // Opens `file` as the host would, optionally moves the handle, and runs
    // fltInfo with sentinel-filled records.  The handle stays open (the host
    // owns it) until close().
    int32_t run(const Bytes& file, int32_t startAt = 0)
    {
        testkernel::setCallLimit(20000);
        testkernel::addFile("info.wpg", file);
        handle = testkernel::openForTest("info.wpg");
        if (startAt != 0) {
            // This seek happens before clearCalls(), so it stays out of the recorded calls. With
            // startAt 0 it is skipped, which leaves the first seek to fltInfo's rewind.
            kernSeek(handle, startAt, KERN_SEEK_SET);
        }
        testkernel::clearCalls();
        std::memset(&params, PARAMS_SENTINEL, sizeof params);
        std::memset(record, INFO_SENTINEL, sizeof record);
        params.fileHandle = handle;
        params.fileInfo = reinterpret_cast<FltFileInfo*>(record);
        const int32_t status = fltInfo(&params);
        // The log is copied before the position is asked, because that question is itself a seek.
        calls = testkernel::callTexts();
        position = kernSeek(handle, 0, KERN_SEEK_CUR);

        EXPECT_EQ(params.fileHandle, handle);
        EXPECT_EQ(params.fileInfo, reinterpret_cast<FltFileInfo*>(record));
        for (uint8_t byte : params.reserved0) {
            EXPECT_EQ(byte, PARAMS_SENTINEL);
        }
        // fltInfo neither opens, closes nor allocates anything.
        EXPECT_EQ(testkernel::callCount(Op::Open), 0);
        EXPECT_EQ(testkernel::callCount(Op::Close), 0);
        EXPECT_EQ(testkernel::callCount(Op::Alloc), 0);
        EXPECT_EQ(testkernel::openHandleCount(), 1);
        return status;
    }

    void close()
    {
        testkernel::closeForTest(handle);
    }

    void expectHostBytesKept(std::size_t from, std::size_t to)
    {
        for (std::size_t i = from; i < to; ++i) {
            EXPECT_EQ(record[i], INFO_SENTINEL) << "FltFileInfo byte 0x" << std::hex << i;
        }
    }

    alignas(8) uint8_t record[INFO_RECORD_SIZE];
    FltInfoParams params;
    int32_t handle = -1;
    int64_t position = -1;
    std::vector<std::string> calls;
};

TEST_F(InfoTest, ReportsTheFirstBitmap)
{
    struct Case {
        const char* name;
        Bytes file;
        int32_t width, height, depth;
        // Rows are padded to 4 bytes: 33 bits become 8 bytes, twice that is 16. For 65535 x 65535
        // x 32 the true size is 262140 x 65535 = 17179344900, and modulo 2^32 that leaves
        // 4294443012.
        uint32_t imageSize;
    };
    const std::vector<Case> cases = {
        {"100 x 10 x 4", fileWithBitmap(100, 10, 4), 100, 10, 4, 520},
        {"1 x 1 x 1", fileWithBitmap(1, 1, 1), 1, 1, 1, 4},
        {"width 0", fileWithBitmap(0, 10, 8), 0, 10, 8, 0},
        {"height 0", fileWithBitmap(10, 0, 8), 10, 0, 8, 0},
        {"depth 24, not refused here", fileWithBitmap(10, 3, 24), 10, 3, 24, 96},
        {"depth 0", fileWithBitmap(5, 5, 0), 5, 5, 0, 0},
        {"33 columns at depth 1 take two words", fileWithBitmap(33, 2, 1), 33, 2, 1, 16},
        {"65535 x 2 x 8", fileWithBitmap(65535, 2, 8), 65535, 2, 8, 131072},
        {"size beyond 32 bits wraps", fileWithBitmap(65535, 65535, 32), 65535, 65535, 32,
         4294443012u},
        {"every word at its largest", fileWithBitmap(65535, 65535, 65535), 65535, 65535, 65535,
         2684633084u},
        {"the 58-byte file", smallFile(), 8, 2, 1, 8},
        {"bitmap2", WpgBuilder().header().bitmap2(640, 480, 4, {}, Form::Medium).bytes(), 640, 480,
         4, 153600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(run(c.file), FLT_OK);
        EXPECT_EQ(wordAt(record, 0x00), FLT_FORMAT_WPG);
        EXPECT_EQ(wordAt(record, 0x14), c.width);
        EXPECT_EQ(wordAt(record, 0x18), c.height);
        EXPECT_EQ(wordAt(record, 0x1C), c.depth);
        // Compared unsigned, because the wrapped sizes in the table lie above INT32_MAX and read
        // back negative.
        EXPECT_EQ(static_cast<uint32_t>(wordAt(record, 0x24)), c.imageSize);
        EXPECT_EQ(std::memcmp(record + 0x28, "Run Length", 11), 0);
        expectHostBytesKept(0x04, 0x14);
        expectHostBytesKept(0x20, 0x24);
        expectHostBytesKept(NAME_END, INFO_RECORD_SIZE);
        close();
        testkernel::reset();
    }
}

TEST_F(InfoTest, FailuresBecomeFormatErrorsAndLeaveTheRecordAlone)
{
    const Bytes small = smallFile();
    Bytes major2 = small;
    major2[10] = 2;
    Bytes badSignature = small;
    badSignature[1] = 'X';
    struct Case {
        const char* name;
        Bytes file;
    };
    // The bitmap words end at 52, so 51 bytes lack half of the last word; 30 bytes end inside the
    // colour map record that runs from 24 to 36.
    const std::vector<Case> cases = {
        {"empty", {}},
        {"15 bytes, which the walk reports as a short header",
         Bytes(small.begin(), small.begin() + 15)},
        {"header only", Bytes(small.begin(), small.begin() + 16)},
        {"major version 2", major2},
        {"wrong signature", badSignature},
        {"end record first", WpgBuilder().header().end().bitmap1(1, 1, 1).bytes()},
        {"bitmap head cut short", Bytes(small.begin(), small.begin() + 51)},
        {"colour map cut short", Bytes(small.begin(), small.begin() + 30)},
        {"length past the end",
         WpgBuilder().header().recordWithLength(0x01, 0x7FFFFFFF, Form::Long).bytes()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.file), FLT_ERR_FORMAT);
        // An untouched record shows that fltInfo fills it in after the walk has succeeded, not
        // while it reads.
        expectHostBytesKept(0, INFO_RECORD_SIZE);
        close();
        testkernel::reset();
    }
}

TEST_F(InfoTest, RewindsFirstAndLeavesTheFileAtThePixelData)
{
    const Bytes file = smallFile();
    // Starts at the beginning, at the pixel data, at the end of the 58 bytes and far past it; the
    // same calls must follow from each.
    for (int32_t startAt : {0, 52, 58, 1000}) {
        SCOPED_TRACE(startAt);
        ASSERT_EQ(run(file, startAt), FLT_OK);
        EXPECT_EQ(wordAt(record, 0x14), 8);
        EXPECT_EQ(wordAt(record, 0x18), 2);
        EXPECT_EQ(wordAt(record, 0x1C), 1);
        EXPECT_EQ(position, 52);
        // The rewind, then the walk without colour maps: the colour map at 24
        // is passed with one seek.
        const std::string h = std::to_string(handle);
        // A seek shows handle, offset, origin and result; origin 1 asks the position. After the
        // type byte at 36 and one length byte come seven 2-byte reads, two for the rest of the
        // length and five for the words, ending at 38 + 14 = 52.
        const std::vector<std::string> expected = {
            "seek " + h + " 0 0 -> 0",   "read " + h + " 16 -> 16",  "read " + h + " 1 -> 1",
            "seek " + h + " 0 1 -> 17",  "read " + h + " 1 -> 1",    "seek " + h + " 24 0 -> 24",
            "read " + h + " 1 -> 1",     "seek " + h + " 0 1 -> 25", "read " + h + " 1 -> 1",
            "seek " + h + " 36 0 -> 36", "read " + h + " 1 -> 1",    "seek " + h + " 0 1 -> 37",
            "read " + h + " 1 -> 1",     "read " + h + " 2 -> 2",    "read " + h + " 2 -> 2",
            "read " + h + " 2 -> 2",     "read " + h + " 2 -> 2",    "read " + h + " 2 -> 2",
            "read " + h + " 2 -> 2",     "read " + h + " 2 -> 2",
        };
        EXPECT_EQ(calls, expected);
        close();
        testkernel::reset();
    }
}

TEST_F(InfoTest, RewindResultIsNotExamined)
{
    // The rewind fails, and fltInfo carries on: from a handle already at 0
    // the walk still succeeds.
    const Bytes file = smallFile();
    // run() makes no seek of its own before fltInfo when startAt is 0, so this fault hits the
    // rewind.
    testkernel::inject({Op::Seek, 1, testkernel::Fault::NegativeResult});
    EXPECT_EQ(run(file), FLT_OK);
    EXPECT_EQ(calls.front(), "seek " + std::to_string(handle) + " 0 0 -> -1");
    close();
}

TEST(DllMainTest, AnswersOneToEveryReasonAndTouchesNothing)
{
    // No fixture resets the kernel here, so the counts below need this to start from zero.
    testkernel::reset();
    // The four reasons Windows passes: process detach, process attach, thread attach and thread
    // detach.
    for (uint32_t reason : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE(reason);
#if defined(_WIN32)
        EXPECT_EQ(DllMain(nullptr, reason, nullptr), TRUE);
#else
        EXPECT_EQ(DllMain(nullptr, reason, nullptr), 1);
#endif
    }
    EXPECT_EQ(testkernel::totalCalls(), 0);
    EXPECT_EQ(testkernel::liveBlockCount(), 0);
    EXPECT_EQ(testkernel::openHandleCount(), 0);
    EXPECT_TRUE(testkernel::misuse().empty());
}

}  // namespace
