// The kernel's table of open handles: a fixed number of slots, each with the
// state of one open file, found from the handle without a lock.
//
// A handle is a slot's index with the slot's generation above it; the
// generation moves on each time the slot is reused, so a closed handle keeps
// failing after its slot serves another file.  Each slot has one atomic word,
// the handle it serves with the count of calls working on it and a closing
// mark, and a mutex that lets one call at a time work on the file: taken
// without waiting unless two threads use one handle at once.  A close that
// finds calls still working lets the last of them release the file.  Only
// opening and closing take the table's own lock, for the list of free slots.
#ifndef WPGFLT_KERNEL_MORVIK_HANDLE_TABLE_H
#define WPGFLT_KERNEL_MORVIK_HANDLE_TABLE_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

#include "kernel/morvik_diagnostics.h"

namespace morvik
{

// Payload: the state of one open file, default-constructible, with
// int release() that gives back what it holds and leaves it empty.
template <class Payload> class HandleTable
{
  public:
    static constexpr int32_t INDEX_BITS = 13;
    static constexpr int32_t SLOTS = int32_t{1} << INDEX_BITS;
    static constexpr int32_t NOT_OPEN = -1;  // from close
    static_assert(SLOTS == MORVIK_MAX_OPEN_FILES, "the table holds the files it promises");

    class Slot
    {
      public:
        Payload payload;

      private:
        friend class HandleTable;
        std::atomic<uint64_t> state{0};  // handle << 32 | users << 1 | closing
        std::mutex mutex;                // one call at a time on the file
        uint32_t generation = 0;         // of the handle last issued here
        int32_t index = 0;
        Slot* nextFree = nullptr;
    };

    HandleTable() = default;
    HandleTable(const HandleTable&) = delete;
    HandleTable& operator=(const HandleTable&) = delete;

    // Frees the slots as the library is unloaded; descriptors still open are
    // left to the system.
    ~HandleTable()
    {
        for (std::atomic<Slot*>& chunk : chunks_) {
            delete[] chunk.load(std::memory_order_acquire);
        }
    }

    // Takes a free slot for a file about to be opened; null when every slot is
    // in use or memory is short.  The slot is the caller's until publish or
    // unreserve.
    Slot* reserve()
    {
        std::lock_guard<std::mutex> guard(freeMutex_);
        if (Slot* slot = freeHead_) {
            freeHead_ = slot->nextFree;
            if (freeHead_ == nullptr) {
                freeTail_ = nullptr;
            }
            slot->nextFree = nullptr;
            return slot;
        }
        if (created_ == SLOTS) {
            return nullptr;
        }
        const int32_t index = created_;
        Slot* chunk = chunks_[index / CHUNK_SLOTS].load(std::memory_order_relaxed);
        if (chunk == nullptr) {
            chunk = new (std::nothrow) Slot[CHUNK_SLOTS];
            if (chunk == nullptr) {
                return nullptr;
            }
            for (int32_t i = 0; i < CHUNK_SLOTS; ++i) {
                chunk[i].index = index + i;
            }
            chunks_[index / CHUNK_SLOTS].store(chunk, std::memory_order_release);
        }
        ++created_;
        return &chunk[index % CHUNK_SLOTS];
    }

    // Gives a reserved slot back unused.
    void unreserve(Slot* slot)
    {
        pushFree(slot);
    }

    // Issues the handle of a reserved slot whose payload is set up.
    int32_t publish(Slot* slot)
    {
        // The highest generation is never issued, so INT32_MAX is never a handle.
        slot->generation = slot->generation + 1 < GENERATIONS ? slot->generation + 1 : 1;
        const uint32_t handle = slot->generation << INDEX_BITS | static_cast<uint32_t>(slot->index);
        open_.fetch_add(1, std::memory_order_relaxed);
        slot->state.store(static_cast<uint64_t>(handle) << HANDLE_SHIFT, std::memory_order_release);
        return static_cast<int32_t>(handle);
    }

    // Starts a call on handle: the slot, locked for the caller, or null when
    // the handle is not open.
    Slot* acquire(int32_t handle)
    {
        Slot* slot = find(handle);
        if (slot == nullptr) {
            return nullptr;
        }
        uint64_t word = slot->state.load(std::memory_order_acquire);
        do {
            if ((word >> HANDLE_SHIFT) != static_cast<uint32_t>(handle) || (word & CLOSING) != 0) {
                return nullptr;
            }
        } while (!slot->state.compare_exchange_weak(word, word + USER, std::memory_order_acq_rel,
                                                    std::memory_order_acquire));
        slot->mutex.lock();
        return slot;
    }

    // Ends a call started with acquire; the last call on a closed handle
    // releases its file.
    void finish(Slot* slot)
    {
        slot->mutex.unlock();
        const uint64_t word = slot->state.fetch_sub(USER, std::memory_order_acq_rel) - USER;
        if ((word & USERS) == 0 && (word & CLOSING) != 0) {
            retire(slot);
        }
    }

    // Takes handle out of use.  NOT_OPEN when it is not open; else the result of
    // releasing its file, or 0 when a running call will release it.
    int32_t close(int32_t handle)
    {
        Slot* slot = find(handle);
        if (slot == nullptr) {
            return NOT_OPEN;
        }
        uint64_t word = slot->state.load(std::memory_order_acquire);
        do {
            if ((word >> HANDLE_SHIFT) != static_cast<uint32_t>(handle) || (word & CLOSING) != 0) {
                return NOT_OPEN;
            }
        } while (!slot->state.compare_exchange_weak(word, word | CLOSING, std::memory_order_acq_rel,
                                                    std::memory_order_acquire));
        open_.fetch_sub(1, std::memory_order_relaxed);
        if ((word & USERS) != 0) {
            return 0;
        }
        return retire(slot);
    }

    // Handles issued and not yet closed.
    int32_t count() const
    {
        return open_.load(std::memory_order_relaxed);
    }

  private:
    static constexpr int32_t CHUNK_SLOTS = 256;
    static constexpr int32_t CHUNKS = SLOTS / CHUNK_SLOTS;
    static constexpr uint32_t GENERATIONS = uint32_t{1} << (31 - INDEX_BITS);
    static constexpr int HANDLE_SHIFT = 32;
    static constexpr uint64_t CLOSING = 1;
    static constexpr uint64_t USER = 2;
    static constexpr uint64_t USERS = 0xFFFFFFFEu;

    Slot* find(int32_t handle) const
    {
        if (handle <= 0) {
            return nullptr;
        }
        const int32_t index = handle & (SLOTS - 1);
        Slot* chunk = chunks_[index / CHUNK_SLOTS].load(std::memory_order_acquire);
        return chunk == nullptr ? nullptr : &chunk[index % CHUNK_SLOTS];
    }

    // Releases the file of a closed slot that no call works on any more, and
    // puts the slot back among the free ones.
    int32_t retire(Slot* slot)
    {
        const int32_t result = slot->payload.release();
        slot->state.store(0, std::memory_order_release);
        pushFree(slot);
        return result;
    }

    // Freed slots queue up behind the others, so that a slot's generation
    // moves on as slowly as the free slots allow.
    void pushFree(Slot* slot)
    {
        std::lock_guard<std::mutex> guard(freeMutex_);
        slot->nextFree = nullptr;
        if (freeTail_ != nullptr) {
            freeTail_->nextFree = slot;
        } else {
            freeHead_ = slot;
        }
        freeTail_ = slot;
    }

    std::atomic<Slot*> chunks_[CHUNKS] = {};
    std::atomic<int32_t> open_{0};
    std::mutex freeMutex_;  // the free list and the count of slots made
    Slot* freeHead_ = nullptr;
    Slot* freeTail_ = nullptr;
    int32_t created_ = 0;
};

}  // namespace morvik

#endif
