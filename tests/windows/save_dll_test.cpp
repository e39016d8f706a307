// fltSave as a Windows host reaches it: wpgflt.dll loaded at run time, the
// entry points found by ordinal, the stand-in Morvik.dll underneath.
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

namespace
{

using Bytes = std::vector<uint8_t>;
using savehost::Host;
using SaveFn = int32_t(FLT_CALL*)(FltSaveParams*);
using LoadFn = int32_t(FLT_CALL*)(FltLoadParams*);
using CountFn = int32_t(FLT_CALL*)();

// A missing or unreadable file gives an empty vector instead of an error, so a save that wrote
// nothing shows up as a failed comparison in the test.
Bytes readFile(const std::string& name)
{
    std::ifstream in(name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// GetProcAddress knows nothing of signatures: the caller must pair each ordinal with the matching
// Fn, and a wrong pair still compiles. An ordinal the module does not export gives null, which
// SetUp asserts against.
template <typename Fn> Fn byOrdinal(HMODULE module, int ordinal)
{
    return reinterpret_cast<Fn>(
        reinterpret_cast<void*>(GetProcAddress(module, MAKEINTRESOURCEA(ordinal))));
}

class SaveDllTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        filter_ = LoadLibraryA("wpgflt.dll");
        ASSERT_NE(filter_, nullptr);
        save_ = byOrdinal<SaveFn>(filter_, FLT_ORD_SAVE);
        load_ = byOrdinal<LoadFn>(filter_, FLT_ORD_LOAD);
        ASSERT_NE(save_, nullptr);
        ASSERT_NE(load_, nullptr);
        // GetModuleHandleA adds no reference, so this handle needs no FreeLibrary of its own, and
        // nothing found through it may be called once the filter is released.
        HMODULE kernel = GetModuleHandleA("Morvik.dll");
        ASSERT_NE(kernel, nullptr) << "wpgflt.dll brings Morvik.dll in";
        openFiles_ = byOrdinal<CountFn>(kernel, MORVIK_ORD_OPEN_FILE_COUNT);
        liveBlocks_ = byOrdinal<CountFn>(kernel, MORVIK_ORD_LIVE_BLOCK_COUNT);
        ASSERT_NE(openFiles_, nullptr);
        ASSERT_NE(liveBlocks_, nullptr);
    }
    // gtest runs TearDown even after an assertion in SetUp has failed, hence the null tests. The
    // counters are read before FreeLibrary, which may unload the code they point to.
    void TearDown() override
    {
        if (openFiles_ != nullptr) {
            EXPECT_EQ(openFiles_(), 0);
            EXPECT_EQ(liveBlocks_(), 0);
        }
        std::remove(name_.c_str());
        if (filter_ != nullptr) {
            FreeLibrary(filter_);
        }
    }

    // Each test writes under its own name, so tests running side by side in one folder do not
    // overwrite each other's file.
    std::string name_ = std::string("save_dll_") +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".wpg";
    HMODULE filter_ = nullptr;
    SaveFn save_ = nullptr;
    LoadFn load_ = nullptr;
    CountFn openFiles_ = nullptr;
    CountFn liveBlocks_ = nullptr;
};

// The host functions are called with the 32-bit calling convention through
// the parameter block's offsets; the bytes on disk show that every argument
// arrived in its place.
TEST_F(SaveDllTest, WritesTheSmallestFileByteForByte)
{
    Host host;
    host.setImage(8, 2, 1, {{0, 0, 0}, {255, 255, 255}}, {0xFF, 0xFF});
    FltSaveParams params = host.params(name_.c_str(), 1);
    ASSERT_EQ(save_(&params), FLT_OK);
    const Bytes& expected = SMALL_FILE;
    EXPECT_EQ(readFile(name_), expected);
    // One prepare and one cleanup serve the whole save, with one fetch for each of the two rows.
    // The value prepare got in slot 8 has to come back to cleanup in slot 4.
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
TEST_F(SaveDllTest, FileIsWrittenUntranslatedAndLoadsBack)
{
    const int32_t width = 301, height = 250;
    Bytes rows(static_cast<size_t>(width) * height);
    // The width is 3 * 100 + 1, so the 0x0A pattern shifts by a column from row to row and
    // neighbouring rows differ.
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
    ASSERT_EQ(save_(&params), FLT_OK);
    const Bytes file = readFile(name_);
    // Past 65536 bytes the length checked below is over 64728, more than one 15-bit word can hold.
    ASSERT_GT(file.size(), 2u * 32768u);
    // The length field agrees with the bytes on disk.
    const uint32_t length = (static_cast<uint32_t>(file[802] | file[803] << 8) & 0x7FFF) << 16 |
                            (file[804] | file[805] << 8);
    // The length is stored as two little-endian words, the high one first with its top bit masked
    // off. The content starts at 806, right after those four bytes, and two more bytes follow it.
    EXPECT_EQ(length, file.size() - 2 - 806);

    struct Collected {
        Bytes rows;
    } collected;
    ImageDescriptor image;
    std::memset(&image, 0, sizeof image);
    image.bitsPerPixel = 8;
    FltLoadParams load;
    std::memset(&load, 0, sizeof load);
    load.fileName = name_.c_str();
    load.image = &image;
    // The pointer to collected travels through callbackData as an integer. Just the 301 pixel
    // bytes are copied, so padding at the end of a row cannot upset the comparison.
    load.rowCallback = [](ImageDescriptor*, uint8_t* row, int32_t, uintptr_t data) -> int32_t {
        Bytes& out = reinterpret_cast<Collected*>(data)->rows;
        out.insert(out.end(), row, row + 301);
        return 1;
    };
    load.callbackData = reinterpret_cast<uintptr_t>(&collected);
    // Far smaller than the file, so one buffer of this size cannot hold it.
    load.readBufferSize = 4096;
    ASSERT_EQ(load_(&load), FLT_OK);
    EXPECT_EQ(collected.rows, rows);
}

TEST_F(SaveDllTest, UncreatableFileIsCleanedUp)
{
    Host host;
    host.setImage(8, 2, 1, {{0, 0, 0}, {255, 255, 255}}, {0xFF, 0xFF});
    FltSaveParams params = host.params("no-such-directory\\out.wpg", 1);
    // Cleanup has to run although no file could be created, and no row may be asked for; TearDown
    // then checks that nothing stayed open or allocated.
    EXPECT_EQ(save_(&params), FLT_ERR_CREATE);
    EXPECT_EQ(host.cleanupCalls.size(), 1u);
    EXPECT_TRUE(host.fetchCalls.empty());
}

}  // namespace
