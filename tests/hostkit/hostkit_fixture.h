// The host layer over the built filter and the stand-in kernel, as a host
// uses it: the filter loaded as a plug-in, files in a folder of the test's own.
#ifndef WPGFLT_TESTS_HOSTKIT_FIXTURE_H
#define WPGFLT_TESTS_HOSTKIT_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hostkit/wpghost.h"
#include "kernel/morvik_diagnostics.h"
#include "kernel/morvik_streams.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace hosttest
{

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

inline WpgHostFilter* openFilter(bool namesOnly)
{
    WpgHostFilter* loaded = nullptr;
    WpgHostError error;
    const uint32_t flags = namesOnly ? WPG_HOST_NAMES_ONLY : 0;
#if defined(_WIN32)
    // The DLLs are built beside the test program.
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path, n);
    folder = folder.substr(0, folder.find_last_of("\\/"));
    const int32_t status = wpgHostOpenFilter(nullptr, folder.c_str(), flags, &loaded, &error);
#else
    const int32_t status = wpgHostOpenFilter(WPGHOST_TEST_FILTER, nullptr, flags, &loaded, &error);
#endif
    EXPECT_EQ(status, WPG_HOST_OK) << error.text;
    return loaded;
}

// The filter, loaded once for the whole program; with namesOnly as a host
// with a kernel that lacks the stream registry sees it.
inline WpgHostFilter* filter(bool namesOnly = false)
{
    static WpgHostFilter* const streams = openFilter(false);
    static WpgHostFilter* const names = openFilter(true);
    return namesOnly ? names : streams;
}

inline Bytes readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const fs::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// A folder of the test's own; checks on the way out that every kernel file
// and block is released and every stream unregistered.
class HostTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_NE(filter(), nullptr);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               (std::string("wpghost-") + info->test_suite_name() + "-" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        files_ = morvikOpenFileCount();
        blocks_ = morvikLiveBlockCount();
        streams_ = morvikRegisteredStreamCount();
    }
    void TearDown() override
    {
        EXPECT_EQ(morvikOpenFileCount(), files_);
        EXPECT_EQ(morvikLiveBlockCount(), blocks_);
        EXPECT_EQ(morvikRegisteredStreamCount(), streams_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string path(const std::string& name) const
    {
        return (dir_ / name).string();
    }

    fs::path dir_;
    int32_t files_ = 0;
    int32_t blocks_ = 0;
    int32_t streams_ = 0;
};

}  // namespace hosttest

#endif
