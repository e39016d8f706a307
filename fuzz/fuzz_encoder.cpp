// The row encoder and the output block, against the encoder's rules and a
// plain decoding of what reaches the file.  Input layout:
//   0     bit 0: invert; bits 1 and 2: the n-th block write (1 to 3) comes back
//         short, 0: none
//   1, 2  bytes already in the block before the first row (0 to 32767), as the
//         file head would be
//   3     number of rows, 1 to 4; the rest of the input is cut into that many rows
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_kernel.h"
#include "fuzz/fuzz_support.h"
#include "save/row_encoder.h"

namespace
{

using fuzzkernel::fail;
using fuzzsupport::Bytes;

constexpr uint8_t HEAD_FILL = 0x6B;

// Decodes the packets of one row from `stream` at `*at`; false unless they
// are writer packets that make up exactly `length` bytes equal to `row`.
bool decodesTo(const Bytes& stream, size_t* at, const uint8_t* row, size_t length, bool invert)
{
    const uint8_t mask = invert ? 0xFF : 0x00;
    size_t x = 0;
    while (x < length) {
        if (*at >= stream.size()) {
            return false;
        }
        const uint8_t code = stream[(*at)++];
        if (code >= 0x01 && code <= 0x7D) {
            if (*at + code > stream.size() || x + code > length) {
                return false;
            }
            for (size_t i = 0; i < code; ++i) {
                if ((stream[*at + i] ^ mask) != row[x + i]) {
                    return false;
                }
            }
            *at += code;
            x += code;
        } else if (code >= 0x82 && code <= 0xFE) {
            const size_t n = code & 0x7F;
            if (*at >= stream.size() || x + n > length) {
                return false;
            }
            const uint8_t value = static_cast<uint8_t>(stream[(*at)++] ^ mask);
            for (size_t i = 0; i < n; ++i) {
                if (row[x + i] != value) {
                    return false;
                }
            }
            x += n;
        } else {
            return false;  // a code the writer never emits
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzsupport::Reader in(data, size);
    const uint8_t mode = in.u8();
    const bool invert = (mode & 1) != 0;
    const int32_t failingWrite = (mode >> 1) & 3;
    const int32_t head = in.u16() & (SAVE_BUFFER_SIZE - 1);
    const size_t rowCount = (in.u8() & 3) + 1;
    const uint8_t* rest = in.rest();
    const size_t restSize = in.restSize();

    std::vector<size_t> starts;
    for (size_t r = 0; r <= rowCount; ++r) {
        starts.push_back(restSize * r / rowCount);
    }
    Bytes expected;
    std::vector<size_t> rowEnds;  // end of each row's packets in `expected`
    for (size_t r = 0; r < rowCount; ++r) {
        const Bytes packets =
            fuzzsupport::encodeRow(rest + starts[r], starts[r + 1] - starts[r], invert);
        expected.insert(expected.end(), packets.begin(), packets.end());
        rowEnds.push_back(expected.size());
    }

    fuzzkernel::reset();
    // Call 1 is the open, call 2 the block; block write n is call n + 2.
    fuzzkernel::failNthCall(failingWrite == 0 ? 0 : failingWrite + 2);
    const int32_t handle = kernOpen("enc.bin", KERN_O_SAVE, KERN_S_IWRITE);
    uint8_t* block = static_cast<uint8_t*>(kernAlloc(SAVE_BUFFER_SIZE));
    if (handle < 0 || block == nullptr) {
        fail("the fuzz kernel refused the encoder's file or block");
    }
    std::memset(block, HEAD_FILL, SAVE_BUFFER_SIZE);
    OutputBuffer out;
    wpgInitOutputBuffer(&out, block, handle);
    out.fill = head;

    // Which row meets the failing write, counted in bytes of the whole stream.
    const int64_t total = head + static_cast<int64_t>(expected.size());
    const int64_t fullBlocks = total / SAVE_BUFFER_SIZE;
    size_t failRow = rowCount;  // none
    if (failingWrite != 0 && failingWrite <= fullBlocks) {
        const int64_t lastByte = int64_t{SAVE_BUFFER_SIZE} * failingWrite - 1 - head;
        failRow = 0;
        while (static_cast<int64_t>(rowEnds[failRow]) <= lastByte) {
            ++failRow;
        }
    }
    bool ok = true;
    for (size_t r = 0; r < rowCount && ok; ++r) {
        const uint8_t* row = rest + starts[r];
        const int32_t length = static_cast<int32_t>(starts[r + 1] - starts[r]);
        ok = wpgEncodeRow(&out, row, length, invert);
        if (ok != (r != failRow)) {
            fail("wpgEncodeRow did not report the failed block write in the row it fell in");
        }
    }
    bool flushed = false;
    if (ok) {
        flushed = wpgFlushRest(&out);
        // A write of nothing cannot come back short.
        const bool flushFails = failingWrite == fullBlocks + 1 && total % SAVE_BUFFER_SIZE != 0;
        if (flushed == flushFails) {
            fail("wpgFlushRest did not report whether the last write was complete");
        }
    }
    kernFree(block);
    kernClose(handle);
    fuzzkernel::checkClean("encoder");

    Bytes whole(static_cast<size_t>(head), HEAD_FILL);
    whole.insert(whole.end(), expected.begin(), expected.end());
    const Bytes& file = *fuzzkernel::file("enc.bin");
    if (!flushed) {
        // Whole blocks before the failed write, then the half of it the kernel took.
        const size_t kept = static_cast<size_t>(SAVE_BUFFER_SIZE) * (failingWrite - 1) +
                            (ok ? static_cast<size_t>(total % SAVE_BUFFER_SIZE) / 2
                                : static_cast<size_t>(SAVE_BUFFER_SIZE) / 2);
        if (file.size() != kept || !std::equal(file.begin(), file.end(), whole.begin())) {
            fail("a failed write left other bytes in the file than the blocks before it");
        }
        return 0;
    }
    if (file != whole) {
        fail("the encoded rows differ from the encoder's rules");
    }
    size_t at = static_cast<size_t>(head);
    for (size_t r = 0; r < rowCount; ++r) {
        if (!decodesTo(file, &at, rest + starts[r], starts[r + 1] - starts[r], invert)) {
            fail("the encoded rows do not decode to the rows");
        }
    }
    if (at != file.size()) {
        fail("bytes follow the last row's packets");
    }
    return 0;
}
