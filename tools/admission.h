// How many conversions of a batch run at once: -j N workers, each job
// admitted only while the memory its input's header asks for fits.
#ifndef WPGTOOL_ADMISSION_H
#define WPGTOOL_ADMISSION_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace wpgtool
{

// Admits jobs in the order of their tickets (0, 1, 2, ...): a job starts
// while the sum of the bounds of the jobs running, its own included, stays
// under the budget. A job is always admitted when no other runs, so a job
// larger than the budget still runs, alone.
class Admission
{
  public:
    explicit Admission(uint64_t budget) : budget_(budget)
    {
    }
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;

    // Blocks until job `ticket` may start with `bound` bytes.
    void enter(size_t ticket, uint64_t bound);
    // The job that entered with `bound` has ended.
    void leave(uint64_t bound);
    // True when job `ticket` would be admitted now (for tests).
    bool wouldAdmit(size_t ticket, uint64_t bound);
    uint64_t admittedBytes();

  private:
    bool fits(size_t ticket, uint64_t bound) const;

    const uint64_t budget_;
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t next_ = 0;  // the ticket admitted next
    size_t running_ = 0;
    uint64_t sum_ = 0;
};

// The machine's physical memory in bytes, or 0 when unknown.
uint64_t physicalMemory();

// The memory an encode of this input may take, from its header alone (the
// size and kind of image it claims); the tool's own base is not counted. An
// input whose header cannot be read, standard input or a pipe gets 0: it
// fails at once, or its header cannot be read ahead of it. So does an image
// of more than maxPixels pixels (0: no limit), which is refused from its header.
uint64_t encodeBound(const std::string& path, uint64_t maxPixels);
// A decode streams its rows, so its bound does not depend on the file.
uint64_t decodeBound();

}  // namespace wpgtool

#endif
