#include "parallel.h"

#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace wpgtool
{

// On Linux the processors of the affinity mask (taskset, a container's
// share), which the standard count ignores.
int processorCount()
{
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return CPU_COUNT(&set);
    }
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
}

void runOnThreads(int count, const std::function<void()>& body)
{
    std::vector<std::thread> threads;
    for (int i = 1; i < count; ++i) {
        threads.emplace_back(body);
    }
    body();
    for (std::thread& t : threads) {
        t.join();
    }
}

}  // namespace wpgtool
