// fltSave through the built library and the stand-in kernel, on real files.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/wpgflt.h"
#include "kernel/morvik_diagnostics.h"
#include "tests/support/save_host.h"
#include "tests/support/small_wpg_file.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SANITIZED_BY_CLANG 1
#endif
#endif
#ifndef SANITIZED_BY_CLANG
#define SANITIZED_BY_CLANG 0
#endif

namespace
{

using Bytes = std::vector<uint8_t>;
using savehost::Host;

Bytes readFile(const std::string& name)
{
    std::ifstream in(name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& name, const Bytes& bytes)
{
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

class SaveFilesTest : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        EXPECT_EQ(morvikOpenFileCount(), 0);
        EXPECT_EQ(morvikLiveBlockCount(), 0);
        std::remove(name_.c_str());
    }
    // One file per test, so that tests running at the same time do not meet.
    std::string name_ = std::string("save_files_") +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".wpg";
};

// A longer file of the same name is truncated, not overwritten in part.
TEST_F(SaveFilesTest, ReplacesAnExistingFile)
{
    writeFile(name_, Bytes(5000, 0x77));
    Host host;
    host.setImage(8, 2, 1, {{0, 0, 0}, {255, 255, 255}}, {0xFF, 0xFF});
    FltSaveParams params = host.params(name_.c_str(), 1);
    ASSERT_EQ(fltSave(&params), FLT_OK);
    const Bytes& expected = SMALL_FILE;
    EXPECT_EQ(readFile(name_), expected);
    EXPECT_EQ(host.cleanupCalls.size(), 1u);
}

struct Collected {
    int32_t rowLength;
    Bytes rows;
};

int32_t FLT_CALL collectRow(ImageDescriptor*, uint8_t* row, int32_t, uintptr_t data)
{
    Collected& c = *reinterpret_cast<Collected*>(data);
    c.rows.insert(c.rows.end(), row, row + c.rowLength);
    return 1;
}

// Saved and loaded through the libraries and real files, at each depth, with
// data crossing several blocks.
TEST_F(SaveFilesTest, SavedFilesLoadBack)
{
    struct Size {
        int32_t width, height, bits;
    };
    for (const Size& size : {Size{1003, 900, 1}, Size{333, 700, 4}, Size{257, 500, 8}}) {
        SCOPED_TRACE("depth " + std::to_string(size.bits));
        const int32_t rowLength = savehost::packedRowLength(size.width, size.bits);
        Bytes rows(static_cast<size_t>(rowLength) * static_cast<size_t>(size.height));
        uint32_t state = 12345;
        for (uint8_t& b : rows) {
            state = state * 1103515245u + 12345u;
            b = static_cast<uint8_t>(state >> 24);
        }
        std::vector<savehost::Rgb> palette;
        for (int i = 0; i < (1 << size.bits); ++i) {
            palette.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(i * 5),
                               static_cast<uint8_t>(255 - i)});
        }
        Host host;
        host.setImage(size.width, size.height, size.bits, palette, rows);
        FltSaveParams save = host.params(name_.c_str(), size.bits);
        ASSERT_EQ(fltSave(&save), FLT_OK);
        ASSERT_GT(readFile(name_).size(), 3u * 32768u);

        ImageDescriptor image;
        std::memset(&image, 0, sizeof image);
        image.bitsPerPixel = size.bits;
        Collected collected{rowLength, {}};
        FltLoadParams load;
        std::memset(&load, 0, sizeof load);
        load.fileName = name_.c_str();
        load.image = &image;
        load.rowCallback = collectRow;
        load.callbackData = reinterpret_cast<uintptr_t>(&collected);
        load.readBufferSize = 8192;
        ASSERT_EQ(fltLoad(&load), FLT_OK);
        EXPECT_EQ(collected.rows, rows);
        for (size_t i = 0; i < palette.size() && size.bits > 1; ++i) {
            EXPECT_EQ(image.colorTable[i].rgbRed, palette[i].red);
            EXPECT_EQ(image.colorTable[i].rgbGreen, palette[i].green);
            EXPECT_EQ(image.colorTable[i].rgbBlue, palette[i].blue);
        }
    }
}

TEST_F(SaveFilesTest, UncreatableFileIsReported)
{
    Host host;
    host.setImage(8, 2, 1, {{0, 0, 0}, {255, 255, 255}}, {0xFF, 0xFF});
    FltSaveParams params = host.params("no-such-directory/out.wpg", 1);
    EXPECT_EQ(fltSave(&params), FLT_ERR_CREATE);
    EXPECT_EQ(host.cleanupCalls.size(), 1u);
    EXPECT_TRUE(host.fetchCalls.empty());
}

// The kernel reports positions as signed 32-bit numbers, so a file that would
// grow past 2^31 - 1 bytes could not get a correct length.  The save stops as
// soon as the data passes that size, instead of writing a wrong length and
// reporting success.  The data goes to /dev/null, so nothing is stored.
TEST_F(SaveFilesTest, DataBeyondTwoGigabytesIsRefused)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || SANITIZED_BY_CLANG
    GTEST_SKIP() << "encoding 1.6 GB takes minutes under a sanitizer; the plain builds run this";
#endif
    const int32_t width = 65535;
    Host host;
    host.setImage(width, 65535, 8, {}, {});
    // "AAB" over and over: every three bytes become four (82 41 01 42).
    for (int32_t i = 0; i < width; ++i) {
        host.rowBuffer[static_cast<size_t>(i)] = i % 3 == 2 ? 0x42 : 0x41;
    }
    FltSaveParams params = host.params("/dev/null", 8);
    EXPECT_EQ(fltSave(&params), FLT_ERR_FORMAT);
    // 816 head bytes and 87380 bytes a row: the 24577th row passes the limit.
    EXPECT_EQ(host.fetchCalls.size(), 24577u);
    EXPECT_EQ(host.cleanupCalls.size(), 1u);
}

}  // namespace
