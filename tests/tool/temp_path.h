// A file name in the test's temporary folder that no other process uses, so
// that test runs side by side (another build's stage, say) never share a file.
#ifndef WPGTOOL_TESTS_TEMP_PATH_H
#define WPGTOOL_TESTS_TEMP_PATH_H

#include <gtest/gtest.h>

#include <string>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

namespace wpgtool
{

inline std::string processTempPath(const std::string& stem)
{
#if defined(_WIN32)
    const long pid = _getpid();
#else
    const long pid = static_cast<long>(::getpid());
#endif
    return ::testing::TempDir() + stem + "-" + std::to_string(pid);
}

}  // namespace wpgtool

#endif
