// wpgflt.dll as the host loads it: its ordinals, DllMain, and fltInfo on a
// file opened through the stand-in Morvik.dll, everything found by ordinal.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/small_wpg_file.h"
#include "tests/windows/filter_dll.h"

namespace
{

using Bytes = std::vector<uint8_t>;
using windll::filterDll;

// Fill values for the two host records. A byte that still holds its value after the call counts as
// untouched, so a write of that same value would go unnoticed.
constexpr uint8_t PARAMS_SENTINEL = 0xA7;
constexpr uint8_t INFO_SENTINEL = 0x3C;
// info_ has this size and is passed as an FltFileInfo, so it must never be smaller than that
// record.
constexpr size_t INFO_RECORD_SIZE = 0x40;
constexpr size_t NAME_OFFSET = 0x28;
// One past the name: 0x33 - 0x28 = 11 bytes, the ten characters of "Run Length" and its
// terminating zero.
constexpr size_t NAME_END = 0x33;

// Copies the bytes out instead of casting the pointer, so the offset needs no alignment and the
// byte array is not read through another type.
int32_t wordAt(const uint8_t* record, size_t offset)
{
    int32_t value;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

TEST(FilterDll, LoadsWithItsKernelAndResolvesEveryOrdinalItExports)
{
    const windll::FilterDll& dll = filterDll();
    ASSERT_NE(dll.filter, nullptr) << "wpgflt.dll did not load, error " << GetLastError();
    ASSERT_NE(dll.kernel, nullptr) << "loading wpgflt.dll did not bring Morvik.dll in";
    EXPECT_TRUE(dll.complete());

    struct Export {
        int ordinal;
        const char* name;
    };
    const Export exports[] = {
        {FLT_ORD_DLLMAIN, "DllMain"},
        {FLT_ORD_INFO, "fltInfo"},
        {FLT_ORD_LOAD, "fltLoad"},
        {FLT_ORD_SAVE, "fltSave"},
    };
    for (const Export& e : exports) {
        SCOPED_TRACE(e.name);
        // MAKEINTRESOURCEA puts the ordinal where the name pointer goes; GetProcAddress then looks
        // it up by number.
        const FARPROC byOrdinal = GetProcAddress(dll.filter, MAKEINTRESOURCEA(e.ordinal));
        EXPECT_NE(byOrdinal, nullptr);
        // Two failed lookups would also compare equal, which is why the null check comes first.
        EXPECT_EQ(GetProcAddress(dll.filter, e.name), byOrdinal) << "name and ordinal differ";
    }
    // The 32-bit stdcall decoration counts argument bytes: three arguments of 4 bytes give @12.
    EXPECT_EQ(GetProcAddress(dll.filter, "DllMain@12"), nullptr) << "decorated name exported";
}

TEST(FilterDll, OrdinalsBetweenTheEntryPointsResolveToNothing)
{
    const windll::FilterDll& dll = filterDll();
    ASSERT_NE(dll.filter, nullptr);
    // Gaps in an export table are empty entries, for which GetProcAddress returns null. An extra
    // export landing in this range fails here under its own number.
    for (int ordinal = 2; ordinal <= 99; ++ordinal) {
        EXPECT_EQ(GetProcAddress(dll.filter, MAKEINTRESOURCEA(ordinal)), nullptr)
            << "ordinal " << ordinal;
    }
    for (const int ordinal : {103, 200, 218}) {
        EXPECT_EQ(GetProcAddress(dll.filter, MAKEINTRESOURCEA(ordinal)), nullptr)
            << "ordinal " << ordinal;
    }
}

TEST(FilterDll, DllMainAnswersOneToEachNotification)
{
    const windll::FilterDll& dll = filterDll();
    ASSERT_NE(dll.dllMain, nullptr);
    const DWORD reasons[] = {DLL_PROCESS_ATTACH, DLL_THREAD_ATTACH, DLL_THREAD_DETACH,
                             DLL_PROCESS_DETACH};
    for (const DWORD reason : reasons) {
        SCOPED_TRACE(testing::Message() << "reason " << reason);
        // Called through the platform's convention: a mismatch would unbalance
        // the stack on the way back and show up in the next call at the latest.
        EXPECT_EQ(dll.dllMain(dll.filter, reason, nullptr), TRUE);
    }
    // The loop ends with a detach although the DLL stays loaded and is shared by the whole
    // process, so one more attach leaves it in the attached state for later tests.
    EXPECT_EQ(dll.dllMain(dll.filter, DLL_PROCESS_ATTACH, nullptr), TRUE);
}

// Gives a test its own folder, pre-filled records and a baseline of the kernel's counters. A test
// calls openFile() before runInfo(), which passes on the handle stored there.
class FilterDllInfo : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(filterDll().complete());
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id keeps parallel runs apart and the test name keeps tests apart. Ids are
        // reused, so a leftover folder is removed first.
        dir_ = std::filesystem::temp_directory_path() /
               ("wpgflt-dll-" + std::to_string(GetCurrentProcessId()) + "-" + test->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        // The kernel is shared by the process, so TearDown compares with these counts instead of
        // with zero.
        filesBefore_ = filterDll().openFileCount();
        blocksBefore_ = filterDll().liveBlockCount();
        std::memset(params_, PARAMS_SENTINEL, sizeof params_);
        std::memset(info_, INFO_SENTINEL, sizeof info_);
    }

    void TearDown() override
    {
        // A negative handle means that no file was opened. The close has to come before the counts
        // are compared, or the test's own file would show up as one too many.
        if (handle_ >= 0) {
            EXPECT_EQ(filterDll().kernClose(handle_), 0) << "fltInfo closed the host's file";
        }
        EXPECT_EQ(filterDll().openFileCount(), filesBefore_);
        EXPECT_EQ(filterDll().liveBlockCount(), blocksBefore_);
        // With an error code the removal reports failure without throwing out of TearDown.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    void openFile(const Bytes& bytes)
    {
        const std::string name = (dir_ / "probe.wpg").string();
        {
            // Binary mode keeps 0x0A bytes from growing into CR LF. The inner scope closes the
            // stream, so everything is on disk before the kernel opens the file.
            std::ofstream out(name, std::ios::binary);
            out.write(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<std::streamsize>(bytes.size()));
        }
        handle_ = filterDll().kernOpen(name.c_str(), KERN_O_LOAD, KERN_S_IREAD);
        ASSERT_GE(handle_, 0);
    }

    int32_t runInfo()
    {
        auto* params = reinterpret_cast<FltInfoParams*>(params_);
        // Just these two fields are set; the rest of the record keeps its fill value, so writes to
        // it can be detected.
        params->fileHandle = handle_;
        params->fileInfo = reinterpret_cast<FltFileInfo*>(info_);
        return filterDll().fltInfo(params);
    }

    std::filesystem::path dir_;
    int32_t handle_ = -1;
    int32_t filesBefore_ = 0;
    int32_t blocksBefore_ = 0;
    uint8_t params_[sizeof(FltInfoParams)];
    uint8_t info_[INFO_RECORD_SIZE];
};

TEST_F(FilterDllInfo, ReportsTheSmallFileAndTouchesOnlyItsFields)
{
    openFile(SMALL_FILE);
    // Moved away first: fltInfo rewinds on its own.
    ASSERT_EQ(filterDll().kernSeek(handle_, 30, KERN_SEEK_SET), 30);
    ASSERT_EQ(runInfo(), FLT_OK);
    EXPECT_EQ(wordAt(info_, 0x00), 54);
    EXPECT_EQ(wordAt(info_, 0x14), 8);
    EXPECT_EQ(wordAt(info_, 0x18), 2);
    EXPECT_EQ(wordAt(info_, 0x1C), 1);
    EXPECT_EQ(wordAt(info_, 0x24), 8);
    EXPECT_EQ(std::memcmp(info_ + NAME_OFFSET, "Run Length", NAME_END - NAME_OFFSET), 0);
    for (size_t i = 0; i < INFO_RECORD_SIZE; ++i) {
        // Written are 0x00-0x03, the three words from 0x14 to 0x1F, and 0x24-0x32 with the last
        // word and the name. That is 31 of 64 bytes; the other 33 must keep the fill value.
        const bool written = i < 0x04 || (i >= 0x14 && i < 0x20) || (i >= 0x24 && i < NAME_END);
        if (!written) {
            EXPECT_EQ(info_[i], INFO_SENTINEL) << "host byte " << i << " of FltFileInfo";
        }
    }
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(params_[i], PARAMS_SENTINEL) << "reserved byte " << i << " of FltInfoParams";
    }
    // Seeking by 0 from the current position just reports it. The call is expected to leave the
    // file at the pixels, not to go back to the 30 set above.
    EXPECT_EQ(filterDll().kernSeek(handle_, 0, KERN_SEEK_CUR), SMALL_FILE_PIXELS);
}

TEST_F(FilterDllInfo, RefusesAForeignFileAndLeavesTheRecordAlone)
{
    Bytes wrongSignature = SMALL_FILE;
    // One changed byte in a copy of the good file, so the refusal can only come from that byte.
    wrongSignature[1] = 'X';
    openFile(wrongSignature);
    EXPECT_EQ(runInfo(), FLT_ERR_FORMAT);
    for (size_t i = 0; i < INFO_RECORD_SIZE; ++i) {
        ASSERT_EQ(info_[i], INFO_SENTINEL) << "byte " << i << " of FltFileInfo";
    }
}

}  // namespace
