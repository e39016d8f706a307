// Loading the filter as a plug-in: a given path, the default places, and the
// sentences when the library is missing or is not the filter.
#include <gtest/gtest.h>

#include <string>

#include "tests/hostkit/hostkit_fixture.h"

namespace
{

using namespace hosttest;

// Opens the filter library by explicit path and by folder, and checks the status, the handle and
// the error text that come back. libraryFolder takes its answer from the filter the fixture has
// already loaded, so the tests need no build path of their own. Handles opened here are separate
// from the fixture's shared ones and are closed by the test.
class HostFilterLibrary : public HostTest
{
};

// The folder the filter and the kernel are built in.
std::string libraryFolder()
{
    const std::string path = wpgHostFilterPath(filter());
    return path.substr(0, path.find_last_of("\\/"));
}

TEST_F(HostFilterLibrary, RefusesWhatIsNotTheFilterWithASentence)
{
    // The kernel is a real library that the loader can open, so its refusal has to come from a
    // later check than the one that stops the text file below.
    const std::string kernel = libraryFolder() + "/" +
#if defined(_WIN32)
                               "Morvik.dll";
#else
                               "libmorvik.so";
#endif
    writeFile(path("fake.so"), Bytes{'n', 'o', 't', ' ', 'E', 'L', 'F'});
    const struct {
        std::string path;
        const char* words;
    } cases[] = {
        {path("none.so"), "does not exist"},
        {path("fake.so"), "cannot load the filter library"},
        {kernel, "is not a WPG filter library"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        WpgHostFilter* loaded = nullptr;
        WpgHostError error;
        EXPECT_EQ(wpgHostOpenFilter(c.path.c_str(), nullptr, 0, &loaded, &error),
                  WPG_HOST_ERR_LIBRARY);
        EXPECT_EQ(loaded, nullptr);
        EXPECT_NE(std::string(error.text).find(c.words), std::string::npos) << error.text;
    }
}

TEST_F(HostFilterLibrary, FindsTheFilterInTheFolderItIsGiven)
{
    WpgHostFilter* loaded = nullptr;
    WpgHostError error;
    ASSERT_EQ(wpgHostOpenFilter(nullptr, libraryFolder().c_str(), 0, &loaded, &error), WPG_HOST_OK)
        << error.text;
    EXPECT_NE(std::string(wpgHostFilterPath(loaded)).find(wpgHostFilterLibraryName()),
              std::string::npos);
    EXPECT_EQ(wpgHostFilterHasStreams(loaded), 1) << "the stand-in kernel serves streams";
    wpgHostCloseFilter(loaded);

    ASSERT_EQ(
        wpgHostOpenFilter(nullptr, libraryFolder().c_str(), WPG_HOST_NAMES_ONLY, &loaded, &error),
        WPG_HOST_OK)
        << error.text;
    // The same library reports no streams this time, because the flag keeps them out of use even
    // though the kernel serves them.
    EXPECT_EQ(wpgHostFilterHasStreams(loaded), 0);
    wpgHostCloseFilter(loaded);
}

}  // namespace
