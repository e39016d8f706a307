/*
 * Collects bytes into fixed blocks and later joins them. Every block but the last is full, so byte
 * i sits in block i / BLOCK_SIZE at offset i % BLOCK_SIZE, and size_ alone tells where append
 * writes next. copyPrefix and take walk the blocks in order by the same rule.
 */
#include "byte_store.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace wpgpixbuf
{

bool ByteStore::append(const uint8_t* data, size_t size)
{
    while (size > 0) {
        const size_t used = size_ % BLOCK_SIZE;
        if (used == 0 && size_ / BLOCK_SIZE == blocks_.size()) {
            std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[BLOCK_SIZE]);
            if (!block) {
                return false;
            }
            try {
                blocks_.push_back(std::move(block));
            } catch (const std::bad_alloc&) {
                return false;
            }
        }
        // Fills at most the rest of the current block: with size_ at 65530, ten bytes go in as 6
        // here and 4 in a new block on the next pass.
        const size_t n = std::min(size, BLOCK_SIZE - used);
        std::memcpy(blocks_[size_ / BLOCK_SIZE].get() + used, data, n);
        data += n;
        size -= n;
        size_ += n;
    }
    return true;
}

void ByteStore::copyPrefix(uint8_t* out, size_t count) const
{
    for (size_t i = 0; count > 0; ++i) {
        const size_t n = std::min(count, BLOCK_SIZE);
        std::memcpy(out, blocks_[i].get(), n);
        out += n;
        count -= n;
    }
}

std::unique_ptr<uint8_t[]> ByteStore::take()
{
    if (size_ == 0) {
        return nullptr;
    }
    // Allocated before any block is touched, so a failure here leaves the store as it was.
    std::unique_ptr<uint8_t[]> whole(new (std::nothrow) uint8_t[size_]);
    if (!whole) {
        return nullptr;
    }
    size_t done = 0;
    for (auto& block : blocks_) {
        const size_t n = std::min(size_ - done, BLOCK_SIZE);
        std::memcpy(whole.get() + done, block.get(), n);
        done += n;
        block.reset();
    }
    blocks_.clear();
    size_ = 0;
    return whole;
}

}  // namespace wpgpixbuf
