// The row encoder against a reference written from the packet rules, one
// byte at a time, on random rows: runs and literals of every length around
// the packet limits, equal pairs amid literals, rows that end in a run or a
// lone byte, inverted and not, with the block boundary at every kind of place.
// The file, every kernel write and the point where a failed write stops the
// encoding must match.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "save/row_encoder.h"
#include "tests/support/reference_model.h"
#include "tests/support/test_kernel.h"

namespace
{

using Bytes = std::vector<uint8_t>;
namespace tk = testkernel;

// The byte-by-byte rule: measure the run at x; a byte that equals no
// neighbour joins the pending literals unless 125 are pending; otherwise the
// pending literals go out, then the run if there is one.
Bytes referenceEncode(const Bytes& r, bool invert)
{
    return wpgtest::encodeRow(r.data(), r.size(), invert);
}

using wpgtest::Random;

// Pieces that meet the limits: lengths near 125 and 126 and their multiples,
// pairs amid literals, and literal stretches that never repeat a neighbour.
Bytes randomRow(Random& rng)
{
    static constexpr uint32_t LENGTHS[] = {0,   1,   2,   3,   7,   8,   9,   15,  16,  17,  124,
                                           125, 126, 127, 128, 250, 251, 252, 253, 500, 4000};
    const uint32_t length =
        rng.below(3) == 0 ? LENGTHS[rng.below(std::size(LENGTHS))] : rng.below(1500);
    Bytes row;
    while (row.size() < length) {
        const uint32_t kind = rng.below(6);
        static constexpr uint32_t PIECES[] = {1, 2, 3, 8, 9, 124, 125, 126, 127, 252, 253};
        const uint32_t n = rng.below(2) == 0 ? PIECES[rng.below(std::size(PIECES))]
                                             : 1 + rng.below(kind == 0 ? 400 : 20);
        if (kind <= 1) {  // a run
            row.insert(row.end(), n, static_cast<uint8_t>(rng.next()));
        } else if (kind <= 3) {  // literals: no byte equals the one before
            for (uint32_t i = 0; i < n; ++i) {
                uint8_t v = static_cast<uint8_t>(rng.next());
                if (!row.empty() && v == row.back()) {
                    v = static_cast<uint8_t>(v + 1);
                }
                row.push_back(v);
            }
        } else {  // a small alphabet: pairs and short runs amid literals
            for (uint32_t i = 0; i < n; ++i) {
                row.push_back(static_cast<uint8_t>(rng.below(3)));
            }
        }
    }
    row.resize(length);
    return row;
}

class EncoderReferenceTest : public ::testing::Test
{
  protected:
    static constexpr size_t GUARD = 64;

    // A fresh file and block whose first `head` bytes are taken, as by a file head.
    void start(int32_t head)
    {
        tk::reset();
        handle_ = kernOpen("rows.bin", KERN_O_SAVE, KERN_S_IWRITE);
        ASSERT_GE(handle_, 0);
        block_.assign(SAVE_BUFFER_SIZE + GUARD, 0xA5);
        wpgInitOutputBuffer(&out_, block_.data(), handle_);
        headBytes_.clear();
        for (int32_t i = 0; i < head; ++i) {
            headBytes_.push_back(static_cast<uint8_t>(i));
            ASSERT_TRUE(wpgPutByte(&out_, static_cast<uint8_t>(i)));
        }
        tk::clearCalls();
    }

    void finish()
    {
        kernClose(handle_);
        for (size_t i = SAVE_BUFFER_SIZE; i < block_.size(); ++i) {
            ASSERT_EQ(block_[i], 0xA5) << "write past the block at " << i;
        }
        EXPECT_EQ(tk::openHandleCount(), 0);
        EXPECT_EQ(tk::liveBlockCount(), 0);
        EXPECT_TRUE(tk::misuse().empty());
        tk::reset();
    }

    // The writes that appending `stream` after the head gives: whole blocks,
    // then the rest.
    std::vector<std::string> expectedWrites(size_t streamSize) const
    {
        const size_t total = headBytes_.size() + streamSize;
        const std::string h = std::to_string(handle_);
        std::vector<std::string> writes(total / SAVE_BUFFER_SIZE, "write " + h + " 32768 -> 32768");
        const std::string rest = std::to_string(total % SAVE_BUFFER_SIZE);
        writes.push_back("write " + h + " " + rest + " -> " + rest);
        return writes;
    }

    int32_t handle_ = -1;
    Bytes block_;
    Bytes headBytes_;
    OutputBuffer out_{};
};

TEST_F(EncoderReferenceTest, RandomRowsEncodeAsTheByteWiseRule)
{
    for (uint64_t seed = 1; seed <= 300; ++seed) {
        Random rng{seed};
        const bool invert = seed % 3 == 0;
        // Heads of every size a file head can have, and sizes just below a full block.
        const int32_t head = seed % 4 == 0
                                 ? SAVE_BUFFER_SIZE - 1 - static_cast<int32_t>(rng.below(300))
                                 : 46 + static_cast<int32_t>(rng.below(771));
        SCOPED_TRACE("seed " + std::to_string(seed) + ", head " + std::to_string(head) +
                     (invert ? ", inverted" : ""));
        start(head);
        Bytes expected = headBytes_;
        Bytes stream;
        const uint32_t rows = 1 + rng.below(60);
        for (uint32_t r = 0; r < rows; ++r) {
            const Bytes row = randomRow(rng);
            const Bytes packets = referenceEncode(row, invert);
            stream.insert(stream.end(), packets.begin(), packets.end());
            ASSERT_TRUE(wpgEncodeRow(&out_, row.data(), static_cast<int32_t>(row.size()), invert));
        }
        ASSERT_TRUE(wpgFlushRest(&out_));
        expected.insert(expected.end(), stream.begin(), stream.end());
        const Bytes file = tk::fileBytes("rows.bin");
        if (file != expected) {
            const auto where =
                std::mismatch(file.begin(), file.end(), expected.begin(), expected.end());
            ADD_FAILURE() << "file differs first at byte " << (where.first - file.begin()) << " of "
                          << expected.size();
        }
        EXPECT_EQ(tk::callTexts(), expectedWrites(stream.size()));
        finish();
        if (HasFailure()) {
            return;
        }
    }
}

// A block write that falls short ends the row at once: the encoder reports it
// in the row whose bytes filled that block, writes nothing more, and the file
// holds the blocks before and what the kernel took of the failed one.
TEST_F(EncoderReferenceTest, FailedBlockWriteStopsInTheRowThatFilledTheBlock)
{
    for (uint64_t seed = 1; seed <= 60; ++seed) {
        Random rng{seed * 31};
        const bool invert = seed % 2 == 0;
        const int32_t head = 46 + static_cast<int32_t>(rng.below(771));
        const int failingWrite = 1 + static_cast<int>(rng.below(3));
        const int32_t taken = static_cast<int32_t>(rng.below(SAVE_BUFFER_SIZE));
        SCOPED_TRACE("seed " + std::to_string(seed) + ", write " + std::to_string(failingWrite) +
                     " takes " + std::to_string(taken));
        start(head);
        tk::inject({tk::Op::Write, failingWrite, tk::Fault::ShortWrite, taken});
        // Where the failing block ends in the stream of row bytes after the head.
        const size_t failingEnd =
            static_cast<size_t>(failingWrite) * SAVE_BUFFER_SIZE - headBytes_.size();
        Bytes expected = headBytes_;
        size_t streamSize = 0;
        bool failed = false;
        for (int r = 0; r < 400 && !failed; ++r) {
            const Bytes row = randomRow(rng);
            const Bytes packets = referenceEncode(row, invert);
            const bool fillsFailingBlock = streamSize + packets.size() >= failingEnd;
            const bool ok =
                wpgEncodeRow(&out_, row.data(), static_cast<int32_t>(row.size()), invert);
            EXPECT_EQ(ok, !fillsFailingBlock) << "row " << r;
            expected.insert(expected.end(), packets.begin(), packets.end());
            streamSize += packets.size();
            failed = !ok;
        }
        ASSERT_TRUE(failed) << "the rows never filled the failing block";
        const size_t kept =
            static_cast<size_t>(failingWrite - 1) * SAVE_BUFFER_SIZE + static_cast<size_t>(taken);
        expected.resize(kept);
        EXPECT_EQ(tk::fileBytes("rows.bin"), expected);
        EXPECT_EQ(tk::callCount(tk::Op::Write), failingWrite);
        // Once failed, the block takes nothing more.
        EXPECT_FALSE(wpgPutByte(&out_, 0x01));
        EXPECT_EQ(tk::callCount(tk::Op::Write), failingWrite);
        finish();
        if (HasFailure()) {
            return;
        }
    }
}

}  // namespace
