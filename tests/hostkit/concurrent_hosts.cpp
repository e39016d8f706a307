// Loads and saves through the host layer on several threads at once, memory
// and descriptor sources registered with the kernel side by side, one filter
// shared by all; run under ThreadSanitizer by the tsan preset.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/hostkit/hostkit_fixture.h"
#include "tests/support/small_wpg_file.h"

namespace
{

using namespace hosttest;

// Keeps the first packed byte of each row. The context is a vector local to one load, so no lock
// is needed.
int32_t countRow(void* context, const WpgHostImage*, int32_t, const uint8_t* row)
{
    auto& rows = *static_cast<std::vector<uint8_t>*>(context);
    rows.push_back(row[0]);
    return WPG_HOST_OK;
}

// Adds nothing to HostTest but a suite name, which also becomes part of the test's folder name.
class HostThreads : public HostTest
{
};

TEST_F(HostThreads, LoadsAndSavesRunOnManyThreadsAtOnce)
{
    // Written before a thread starts; from then on the file is only read.
    writeFile(path("small.wpg"), SMALL_FILE);
    const std::string name = path("small.wpg");
    // Threads only count failures here; the one check is made after they have joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // t is captured by value because the loop changes it while threads run. The captures by
        // reference hold because the threads are joined before the test returns.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                // Mixes both filters in time: in round 0 threads 0 and 3 use the names-only one
                // while the others use streams. SetUp has already called filter(), which opens
                // both.
                const bool namesOnly = (t + round) % 3 == 0;
                const WpgHostSource sources[] = {
                    wpgHostMemorySource(SMALL_FILE.data(), SMALL_FILE.size()),
                    wpgHostFileSource(name.c_str())};
                for (const WpgHostSource& source : sources) {
                    std::vector<uint8_t> rows;
                    WpgHostImage image;
                    WpgHostError error;
                    if (wpgHostLoadRows(filter(namesOnly), &source, countRow, &rows, &image,
                                        nullptr, &error) != WPG_HOST_OK ||
                        rows != std::vector<uint8_t>{0xFF, 0xFF}) {
                        ++wrong;
                    }
                }
                std::vector<uint8_t> indexes(40 * 9);
                for (size_t i = 0; i < indexes.size(); ++i) {
                    // Shifted by the thread number, so pixels that leak from another thread's save
                    // show up in the comparison below.
                    indexes[i] = static_cast<uint8_t>((i + t) % 16);
                }
                std::vector<uint8_t> rgb(48, static_cast<uint8_t>(round));
                WpgHostSaveImage save;
                std::memset(&save, 0, sizeof save);
                save.width = 40;
                save.height = 9;
                save.bitsPerPixel = 4;
                save.indexes = indexes.data();
                save.colorsUsed = 16;
                save.palette = rgb.data();
                WpgHostDestination memory = wpgHostMemoryDestination(1 << 16);
                WpgHostError error;
                if (wpgHostSave(filter(namesOnly), &memory, &save, nullptr, &error) !=
                    WPG_HOST_OK) {
                    ++wrong;
                    continue;
                }
                // Null until a load fills it. The memcmp runs only after a load that succeeded,
                // because || stops at the first true operand.
                uint8_t* back = nullptr;
                WpgHostImage image;
                const WpgHostSource saved = wpgHostMemorySource(memory.data, memory.size);
                if (wpgHostLoadIndexes(filter(), &saved, &image, &back, nullptr, &error) !=
                        WPG_HOST_OK ||
                    std::memcmp(back, indexes.data(), indexes.size()) != 0) {
                    ++wrong;
                }
                wpgHostFree(back);
                wpgHostFree(memory.data);
            }
        });
    }
    // Joined before wrong is read and before TearDown compares the kernel's counts with those from
    // SetUp.
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
