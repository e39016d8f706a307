// fltSave as a host uses it, on real files: through the linked filter
// library and stand-in kernel, and under Windows through wpgflt.dll loaded at
// run time with every entry point found by ordinal.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "host/wpgflt.h"
#include "tests/support/filter_entry.h"
#include "tests/support/reference_model.h"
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

#if defined(_WIN32)
constexpr const char* UNCREATABLE = "no-such-directory\\out.wpg";
#else
constexpr const char* UNCREATABLE = "no-such-directory/out.wpg";
#endif

class SaveFilesTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(flt.complete()) << "the filter's entry points are not all there";
    }
    void TearDown() override
    {
        if (flt.complete()) {
            EXPECT_EQ(flt.openFileCount(), 0);
            EXPECT_EQ(flt.liveBlockCount(), 0);
        }
        std::remove(name_.c_str());
    }

    // Saves the 8 x 2 image, black then white, both rows 0xFF: the file must be
    // the smallest file the writer makes, byte for byte.
    void saveSmallImage(Host& host, FltSaveParams& params) const
    {
        host.setImage(8, 2, 1, {{0, 0, 0}, {255, 255, 255}}, {0xFF, 0xFF});
        params = host.params(name_.c_str(), 1);
        ASSERT_EQ(flt.save(&params), FLT_OK);
        EXPECT_EQ(readFile(name_), SMALL_FILE);
    }

    // The saved file loaded at `bits` through blocks of `readBufferSize`.
    struct LoadedBack {
        int32_t result = 0;
        ImageDescriptor image;
        Bytes rows;
    };
    LoadedBack loadBack(int32_t bits, int32_t rowLength, int32_t readBufferSize) const
    {
        LoadedBack back;
        std::memset(&back.image, 0, sizeof back.image);
        back.image.bitsPerPixel = bits;
        Collected collected{rowLength, {}};
        FltLoadParams load;
        std::memset(&load, 0, sizeof load);
        load.fileName = name_.c_str();
        load.image = &back.image;
        load.rowCallback = collectRow;
        load.callbackData = reinterpret_cast<uintptr_t>(&collected);
        load.readBufferSize = readBufferSize;
        back.result = flt.load(&load);
        back.rows = std::move(collected.rows);
        return back;
    }

    const wpgtest::FilterEntry& flt = wpgtest::filterEntry();
    // One file per test, so that tests running at the same time do not meet.
    std::string name_ = std::string("save_files_") +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".wpg";
};

// A longer file of the same name is truncated, not overwritten in part.
TEST_F(SaveFilesTest, ReplacesAnExistingFile)
{
    writeFile(name_, Bytes(5000, 0x77));
    Host host;
    FltSaveParams params;
    ASSERT_NO_FATAL_FAILURE(saveSmallImage(host, params));
    EXPECT_EQ(host.cleanupCalls.size(), 1u);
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
        wpgtest::Random random(12345);
        for (uint8_t& b : rows) {
            b = static_cast<uint8_t>(random.next());
        }
        std::vector<savehost::Rgb> palette;
        for (int i = 0; i < (1 << size.bits); ++i) {
            palette.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(i * 5),
                               static_cast<uint8_t>(255 - i)});
        }
        Host host;
        host.setImage(size.width, size.height, size.bits, palette, rows);
        FltSaveParams save = host.params(name_.c_str(), size.bits);
        ASSERT_EQ(flt.save(&save), FLT_OK);
        ASSERT_GT(readFile(name_).size(), 3u * 32768u);

        const LoadedBack back = loadBack(size.bits, rowLength, 8192);
        ASSERT_EQ(back.result, FLT_OK);
        EXPECT_EQ(back.rows, rows);
        for (size_t i = 0; i < palette.size() && size.bits > 1; ++i) {
            EXPECT_EQ(back.image.colorTable[i].rgbRed, palette[i].red);
            EXPECT_EQ(back.image.colorTable[i].rgbGreen, palette[i].green);
            EXPECT_EQ(back.image.colorTable[i].rgbBlue, palette[i].blue);
        }
    }
}

// The host functions are called through the parameter block's offsets (on
// 32-bit Windows with the host's calling convention); the bytes on disk show
// that every argument arrived in its place.
TEST_F(SaveFilesTest, WritesTheSmallestFileByteForByte)
{
    Host host;
    FltSaveParams params;
    ASSERT_NO_FATAL_FAILURE(saveSmallImage(host, params));
    ASSERT_EQ(host.prepareCalls.size(), 1u);
    EXPECT_EQ(host.prepareCalls[0][3], reinterpret_cast<uintptr_t>(&params.convState));
    EXPECT_EQ(host.prepareCalls[0][7], savehost::HOST_ARG2);
    ASSERT_EQ(host.fetchCalls.size(), 2u);
    EXPECT_EQ(host.fetchCalls[1][3], 1u);
    EXPECT_EQ(host.fetchCalls[1][5], savehost::CONV_STATE);
    ASSERT_EQ(host.cleanupCalls.size(), 1u);
    EXPECT_EQ(host.cleanupCalls[0][4], host.prepareCalls[0][8]);
}

// Text-mode translation would turn 0x0A bytes into 0x0D 0x0A: the save asks
// for an untranslated file, so a file full of 0x0A keeps its length.
TEST_F(SaveFilesTest, FileIsWrittenUntranslatedAndLoadsBack)
{
    const int32_t width = 301, height = 250;
    Bytes rows(static_cast<size_t>(width) * height);
    for (size_t i = 0; i < rows.size(); ++i) {
        rows[i] = i % 3 == 0 ? 0x0A : static_cast<uint8_t>(i * 7);
    }
    std::vector<savehost::Rgb> palette;
    for (int i = 0; i < 256; ++i) {
        palette.push_back({static_cast<uint8_t>(i), 0x0A, static_cast<uint8_t>(255 - i)});
    }
    Host host;
    host.setImage(width, height, 8, palette, rows);
    FltSaveParams params = host.params(name_.c_str(), 8);
    ASSERT_EQ(flt.save(&params), FLT_OK);
    const Bytes file = readFile(name_);
    ASSERT_GT(file.size(), 2u * 32768u);
    // The length field agrees with the bytes on disk.
    const uint32_t length = (static_cast<uint32_t>(file[802] | file[803] << 8) & 0x7FFF) << 16 |
                            (file[804] | file[805] << 8);
    EXPECT_EQ(length, file.size() - 2 - 806);

    const LoadedBack back = loadBack(8, width, 4096);
    ASSERT_EQ(back.result, FLT_OK);
    EXPECT_EQ(back.rows, rows);
}

TEST_F(SaveFilesTest, UncreatableFileIsReported)
{
    Host host;
    host.setImage(8, 2, 1, {{0, 0, 0}, {255, 255, 255}}, {0xFF, 0xFF});
    FltSaveParams params = host.params(UNCREATABLE, 1);
    EXPECT_EQ(flt.save(&params), FLT_ERR_CREATE);
    EXPECT_EQ(host.cleanupCalls.size(), 1u);
    EXPECT_TRUE(host.fetchCalls.empty());
}

// The kernel reports positions as signed 32-bit numbers, so a file that would
// grow past 2^31 - 1 bytes could not get a correct length.  The save stops as
// soon as the data passes that size, instead of writing a wrong length and
// reporting success.  The data goes to /dev/null, so nothing is stored.
#if !defined(_WIN32)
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
    EXPECT_EQ(flt.save(&params), FLT_ERR_FORMAT);
    // 816 head bytes and 87380 bytes a row: the 24577th row passes the limit.
    EXPECT_EQ(host.fetchCalls.size(), 24577u);
    EXPECT_EQ(host.cleanupCalls.size(), 1u);
}
#endif

}  // namespace
