#include "parallel.h"

#include <thread>
#include <vector>

namespace wpgtool
{

int processorCount()
{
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
