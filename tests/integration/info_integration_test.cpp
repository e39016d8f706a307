// fltInfo through the built filter library and the stand-in kernel, on a file
// on disk that the test opens as a host would.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/morvik.h"
#include "host/wpgflt.h"
#include "kernel/morvik_diagnostics.h"
#include "tests/support/small_wpg_file.h"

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

// The two fill values differ, so bytes copied from one record to the other show up as well as
// stray writes.
constexpr uint8_t PARAMS_SENTINEL = 0xA7;
constexpr uint8_t INFO_SENTINEL = 0x3C;
constexpr size_t INFO_RECORD_SIZE = 0x40;  // the host's record runs past the name
constexpr size_t NAME_OFFSET = 0x28;
// The name field ends after "Run Length" and its terminating zero: 0x28 plus 11 bytes is 0x33.
constexpr size_t NAME_END = 0x33;

int32_t wordAt(const uint8_t* record, size_t offset)
{
    // Copying avoids reading an int32_t through a byte pointer, which the aliasing rules forbid.
    int32_t value;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

class InfoIntegrationTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process number and the test's name keep runs that happen at the same time out of
        // each other's folders.
        dir_ = fs::temp_directory_path() /
               ("wpgflt-info-" + std::to_string(CURRENT_PID) + "-" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Taken before the test opens anything, so that TearDown() can see a leaked file or block
        // as a difference.
        filesBefore_ = morvikOpenFileCount();
        blocksBefore_ = morvikLiveBlockCount();
        std::memset(params_, PARAMS_SENTINEL, sizeof params_);
        std::memset(info_, INFO_SENTINEL, sizeof info_);
    }

    void TearDown() override
    {
        // A test that closes the file itself sets the handle back to -1. Otherwise a successful
        // close here proves that fltInfo() left the file open.
        if (handle_ >= 0) {
            EXPECT_EQ(kernClose(handle_), 0) << "fltInfo closed the host's file";
        }
        EXPECT_EQ(morvikOpenFileCount(), filesBefore_);
        EXPECT_EQ(morvikLiveBlockCount(), blocksBefore_);
        // With an error code, a failed clean-up does not throw out of TearDown().
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Writes `bytes` to disk and opens the file the way a host does before fltInfo.
    void openFile(const Bytes& bytes)
    {
        const std::string name = (dir_ / "probe.wpg").string();
        {
            // The inner block ends the stream's life, which writes its buffer out and closes the
            // file before the kernel opens it.
            std::ofstream out(name, std::ios::binary);
            out.write(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<std::streamsize>(bytes.size()));
        }
        handle_ = kernOpen(name.c_str(), KERN_O_LOAD, KERN_S_IREAD);
        ASSERT_GE(handle_, 0);
    }

    int32_t runInfo()
    {
        // The records are laid over raw bytes, so a test can look at reserved bytes and at those
        // past the end of the name, which have no field to read them by.
        auto* params = reinterpret_cast<FltInfoParams*>(params_);
        params->fileHandle = handle_;
        params->fileInfo = reinterpret_cast<FltFileInfo*>(info_);
        return fltInfo(params);
    }

    void expectSmallFileInfo() const
    {
        EXPECT_EQ(wordAt(info_, 0x00), FLT_FORMAT_WPG);
        EXPECT_EQ(wordAt(info_, 0x14), 8);
        EXPECT_EQ(wordAt(info_, 0x18), 2);
        EXPECT_EQ(wordAt(info_, 0x1C), 1);
        // Eight pixels of 1 bit fill one byte, rounded up to a 4-byte word, and two rows make 8.
        EXPECT_EQ(wordAt(info_, 0x24), 8);  // two rows of one 32-bit word each
        EXPECT_STREQ(reinterpret_cast<const char*>(info_ + NAME_OFFSET), "Run Length");
        for (size_t i = 0; i < INFO_RECORD_SIZE; ++i) {
            // The ranges that fltInfo() may write. The rest, such as 0x04 to 0x13 and 0x20 to
            // 0x23, belongs to the host and must still hold the fill value.
            const bool written = i < 0x04 || (i >= 0x14 && i < 0x20) || (i >= 0x24 && i < NAME_END);
            if (!written) {
                EXPECT_EQ(info_[i], INFO_SENTINEL) << "host byte " << i << " of FltFileInfo";
            }
        }
    }

    void expectParamsUntouched() const
    {
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(params_[i], PARAMS_SENTINEL) << "reserved byte " << i << " of FltInfoParams";
        }
    }

    fs::path dir_;
    int32_t handle_ = -1;
    int32_t filesBefore_ = 0;
    int32_t blocksBefore_ = 0;
    alignas(8) uint8_t params_[sizeof(FltInfoParams)];
    alignas(8) uint8_t info_[INFO_RECORD_SIZE];
};

TEST_F(InfoIntegrationTest, ReportsTheFirstBitmapAndLeavesTheFileAtItsPixels)
{
    openFile(SMALL_FILE);
    EXPECT_EQ(runInfo(), FLT_OK);
    expectSmallFileInfo();
    expectParamsUntouched();
    // A host can go on reading pixels straight after the query, so the position is part of the
    // result.
    EXPECT_EQ(kernSeek(handle_, 0, KERN_SEEK_CUR), SMALL_FILE_PIXELS);
}

TEST_F(InfoIntegrationTest, RewindsAHandleTheHostLeftElsewhere)
{
    openFile(SMALL_FILE);
    for (const int32_t where : {static_cast<int32_t>(SMALL_FILE.size()), 7}) {
        SCOPED_TRACE(testing::Message() << "handle at " << where);
        // Filled again for each position, or the values left by the first pass could satisfy the
        // second.
        std::memset(info_, INFO_SENTINEL, sizeof info_);
        ASSERT_EQ(kernSeek(handle_, where, KERN_SEEK_SET), where);
        EXPECT_EQ(runInfo(), FLT_OK);
        expectSmallFileInfo();
    }
}

TEST_F(InfoIntegrationTest, FailureLeavesTheInfoRecordAlone)
{
    struct Case {
        const char* what;
        Bytes bytes;
    };
    Bytes laterVersion = SMALL_FILE;
    laterVersion[10] = 0x02;
    Bytes endFirst = WRITER_HEADER;
    // A header followed at once by an end record is well formed but has nothing to report.
    endFirst.insert(endFirst.end(), {0x10, 0x00});
    const Case cases[] = {
        {"empty file", {}},
        {"header cut at 15 bytes", Bytes(SMALL_FILE.begin(), SMALL_FILE.begin() + 15)},
        {"later major version", laterVersion},
        {"end record before any bitmap", endFirst},
        {"bitmap head cut short", Bytes(SMALL_FILE.begin(), SMALL_FILE.begin() + 46)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        openFile(c.bytes);
        EXPECT_EQ(runInfo(), FLT_ERR_FORMAT);
        for (size_t i = 0; i < INFO_RECORD_SIZE; ++i) {
            ASSERT_EQ(info_[i], INFO_SENTINEL) << "byte " << i << " of FltFileInfo";
        }
        expectParamsUntouched();
        EXPECT_EQ(kernClose(handle_), 0) << "fltInfo closed the host's file";
        // Marks the handle as closed, so that TearDown() does not close it again.
        handle_ = -1;
    }
}

#if !defined(_WIN32)  // the Windows tests call the DLL's own DllMain by ordinal
TEST_F(InfoIntegrationTest, DllMainAnswersOneToEveryNotification)
{
    // Process attach and detach, thread attach and detach.
    for (const uint32_t reason : {1u, 0u, 2u, 3u}) {
        SCOPED_TRACE(testing::Message() << "reason " << reason);
        // Windows gives up loading a DLL whose entry point answers zero to process attach.
        EXPECT_EQ(DllMain(nullptr, reason, nullptr), 1);
    }
}
#endif

}  // namespace
