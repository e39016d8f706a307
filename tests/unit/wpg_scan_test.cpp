#include <gtest/gtest.h>

#include "tests/support/test_kernel.h"
#include "wpg/wpg_scan.h"

TEST(Smoke, ScanRejectsEmptyFile)
{
    testkernel::reset();
    testkernel::addFile("a", {});
    const int32_t h = testkernel::openForTest("a");
    WpgScanResult r{};
    EXPECT_EQ(wpgScanFile(h, &r, 1), FLT_ERR_SHORTHEADER);
}
