// The threads of a batch, on std::thread (the Windows cross compiler has the
// posix thread model).
#ifndef WPGTOOL_PARALLEL_H
#define WPGTOOL_PARALLEL_H

#include <functional>

namespace wpgtool
{

// The processors the tool may run on (at least 1).
int processorCount();

// Runs body on count threads at once (on the caller's thread when count is 1)
// and returns when all have finished.
void runOnThreads(int count, const std::function<void()>& body);

}  // namespace wpgtool

#endif
