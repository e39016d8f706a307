// The bytes of an incremental load, collected as they arrive.  They are kept
// in fixed blocks, so that growing never copies (or holds twice) what came
// before, and joined into one block only when the whole file is in: the
// memory of a load stays near the file's own size.
#ifndef WPGFLT_PLUGINS_GDK_PIXBUF_BYTE_STORE_H
#define WPGFLT_PLUGINS_GDK_PIXBUF_BYTE_STORE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace wpgpixbuf
{

class ByteStore
{
  public:
    static constexpr size_t BLOCK_SIZE = 64 * 1024;

    // Appends size bytes; false when memory runs out (the store keeps what it had).
    bool append(const uint8_t* data, size_t size);
    size_t size() const
    {
        return size_;
    }
    // Copies bytes [0, count) of the store to out; count must not exceed size().
    void copyPrefix(uint8_t* out, size_t count) const;
    // Moves everything into one block of exactly size() bytes, releasing each
    // block as soon as it is copied; the store is empty afterwards.  Null when
    // memory runs out (the store then keeps its bytes) or when it is empty.
    std::unique_ptr<uint8_t[]> take();

  private:
    std::vector<std::unique_ptr<uint8_t[]>> blocks_;
    size_t size_ = 0;
};

}  // namespace wpgpixbuf

#endif
