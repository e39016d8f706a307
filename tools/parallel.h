// A worker pool and a lock, over the platform's threads.
#ifndef WPGTOOL_PARALLEL_H
#define WPGTOOL_PARALLEL_H

#include <functional>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <mutex>
#include <thread>
#include <vector>
#endif

namespace wpgtool
{

int processorCount();

// Runs body on count threads at once (on the caller's thread when count is 1)
// and returns when all have finished.
void runOnThreads(int count, const std::function<void()>& body);

class Lock
{
  public:
    Lock();
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    void acquire();
    void release();

  private:
#if defined(_WIN32)
    CRITICAL_SECTION section_;
#else
    std::mutex mutex_;
#endif
};

class Hold
{
  public:
    explicit Hold(Lock& lock) : lock_(lock)
    {
        lock_.acquire();
    }
    ~Hold()
    {
        lock_.release();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

  private:
    Lock& lock_;
};

}  // namespace wpgtool

#endif
