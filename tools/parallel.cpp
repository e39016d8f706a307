#include "parallel.h"

namespace wpgtool
{

#if defined(_WIN32)

int processorCount()
{
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? static_cast<int>(info.dwNumberOfProcessors) : 1;
}

namespace
{
DWORD WINAPI threadMain(LPVOID arg)
{
    (*static_cast<const std::function<void()>*>(arg))();
    return 0;
}
}  // namespace

void runOnThreads(int count, const std::function<void()>& body)
{
    HANDLE threads[256];
    int started = 0;
    for (int i = 1; i < count && started < 256; ++i) {
        HANDLE h = CreateThread(nullptr, 0, threadMain, const_cast<std::function<void()>*>(&body),
                                0, nullptr);
        if (h != nullptr) {
            threads[started++] = h;
        }
    }
    body();
    for (int i = 0; i < started; ++i) {
        WaitForSingleObject(threads[i], INFINITE);
        CloseHandle(threads[i]);
    }
}

Lock::Lock()
{
    InitializeCriticalSection(&section_);
}
Lock::~Lock()
{
    DeleteCriticalSection(&section_);
}
void Lock::acquire()
{
    EnterCriticalSection(&section_);
}
void Lock::release()
{
    LeaveCriticalSection(&section_);
}

#else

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
    for (auto& t : threads) {
        t.join();
    }
}

Lock::Lock() = default;
Lock::~Lock() = default;
void Lock::acquire()
{
    mutex_.lock();
}
void Lock::release()
{
    mutex_.unlock();
}

#endif

}  // namespace wpgtool
