// The row encoder and the output block, against the recording test kernel.
#include <gtest/gtest.h>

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

Bytes repeat(uint8_t value, size_t count)
{
    return Bytes(count, value);
}

Bytes sequence(uint8_t first, uint8_t last)
{
    Bytes out;
    for (int v = first; v <= last; ++v) {
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Decodes the packets the writer may emit; fails the test on any other code,
// on a packet running past the row, or on a row that comes out short.
Bytes decodeRow(const Bytes& packets, size_t rowLength, bool invert)
{
    Bytes out;
    size_t i = 0;
    while (i < packets.size()) {
        const uint8_t c = packets[i++];
        if (c >= 0x01 && c <= 0x7D) {
            EXPECT_LE(i + c, packets.size()) << "literal runs past the data";
            for (int k = 0; k < c && i < packets.size(); ++k) {
                out.push_back(static_cast<uint8_t>(invert ? ~packets[i++] : packets[i++]));
            }
        } else if (c >= 0x82 && c <= 0xFE) {
            EXPECT_LT(i, packets.size()) << "run without its value";
            if (i >= packets.size()) {
                break;
            }
            const uint8_t v = static_cast<uint8_t>(invert ? ~packets[i] : packets[i]);
            ++i;
            out.insert(out.end(), c & 0x7F, v);
        } else {
            ADD_FAILURE() << "code " << int(c) << " is never written";
            break;
        }
        EXPECT_LE(out.size(), rowLength) << "packet runs past the row";
    }
    EXPECT_EQ(out.size(), rowLength);
    return out;
}

class EncoderTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        start();
    }
    void TearDown() override
    {
        finish();
    }

    // A fresh kernel, file and block; the table tests start one per case.
    void start()
    {
        tk::reset();
        handle_ = kernOpen("rows.bin", KERN_O_SAVE, KERN_S_IWRITE);
        ASSERT_GE(handle_, 0);
        block_.assign(SAVE_BUFFER_SIZE + guard_, 0xA5);
        wpgInitOutputBuffer(&out_, block_.data(), handle_);
        tk::clearCalls();
    }
    void finish()
    {
        if (handle_ < 0) {
            return;
        }
        kernClose(handle_);
        handle_ = -1;
        for (size_t i = SAVE_BUFFER_SIZE; i < block_.size(); ++i) {
            ASSERT_EQ(block_[i], 0xA5) << "write past the block at " << i;
        }
        EXPECT_EQ(tk::openHandleCount(), 0);
        EXPECT_EQ(tk::liveBlockCount(), 0);
        EXPECT_TRUE(tk::misuse().empty());
    }

    // Encodes rows one after another, flushes, and returns the file.
    Bytes encodeAll(const std::vector<Bytes>& rows, bool invert)
    {
        for (const Bytes& row : rows) {
            EXPECT_TRUE(wpgEncodeRow(&out_, row.data(), static_cast<int32_t>(row.size()), invert));
        }
        EXPECT_TRUE(wpgFlushRest(&out_));
        return tk::fileBytes("rows.bin");
    }

    static constexpr size_t guard_ = 64;
    int32_t handle_ = -1;
    Bytes block_;
    OutputBuffer out_{};
};

struct RowCase {
    const char* name;
    Bytes row;
    bool invert;
    Bytes encoded;
};

TEST_F(EncoderTest, RowsEncodeToTheirPackets)
{
    const Bytes distinct125 = sequence(0x00, 0x7C);
    const Bytes distinct250 = join({sequence(0x00, 0x7C), sequence(0x80, 0xFC)});
    const std::vector<RowCase> cases = {
        {"single byte", {0x41}, false, {0x01, 0x41}},
        {"pair", {0x41, 0x41}, false, {0x82, 0x41}},
        {"literal then pair", {0x41, 0x42, 0x42}, false, {0x01, 0x41, 0x82, 0x42}},
        {"pair then literal", {0x41, 0x41, 0x42}, false, {0x82, 0x41, 0x01, 0x42}},
        {"alternating", {0x01, 0x02, 0x01, 0x02}, false, {0x04, 0x01, 0x02, 0x01, 0x02}},
        {"pair amid literals",
         {0x01, 0x02, 0x02, 0x03},
         false,
         {0x01, 0x01, 0x82, 0x02, 0x01, 0x03}},
        {"126 equal: one longest run", repeat(0x07, 126), false, {0xFE, 0x07}},
        {"127 equal: run and literal", repeat(0x07, 127), false, {0xFE, 0x07, 0x01, 0x07}},
        {"128 equal: two runs", repeat(0x07, 128), false, {0xFE, 0x07, 0x82, 0x07}},
        {"253 equal", repeat(0x07, 253), false, {0xFE, 0x07, 0xFE, 0x07, 0x01, 0x07}},
        {"300 equal", repeat(0x07, 300), false, {0xFE, 0x07, 0xFE, 0x07, 0xB0, 0x07}},
        {"125 distinct: one longest literal", distinct125, false, join({{0x7D}, distinct125})},
        {"126 distinct: literal is cut at 125", sequence(0x00, 0x7D), false,
         join({{0x7D}, distinct125, {0x01, 0x7D}})},
        {"125 distinct then a pair", join({distinct125, {0xC8, 0xC8}}), false,
         join({{0x7D}, distinct125, {0x82, 0xC8}})},
        {"250 distinct: two full literals", distinct250, false,
         join({{0x7D}, sequence(0x00, 0x7C), {0x7D}, sequence(0x80, 0xFC)})},
        {"124 distinct then a pair", join({sequence(0x00, 0x7B), {0x07, 0x07}}), false,
         join({{0x7C}, sequence(0x00, 0x7B), {0x82, 0x07}})},
        {"inverted literal and run", {0x41, 0x42, 0x42}, true, {0x01, 0xBE, 0x82, 0xBD}},
        {"inverted extremes", {0xFF, 0xFF, 0x00}, true, {0x82, 0x00, 0x01, 0xFF}},
        {"inverted 127 zeros", repeat(0x00, 127), true, {0xFE, 0xFF, 0x01, 0xFF}},
        {"empty row", {}, false, {}},
    };
    for (const RowCase& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        EXPECT_EQ(encodeAll({c.row}, c.invert), c.encoded);
        finish();
    }
}

TEST_F(EncoderTest, NegativeLengthEmitsNothing)
{
    const uint8_t row[2] = {1, 2};
    EXPECT_TRUE(wpgEncodeRow(&out_, row, -5, false));
    EXPECT_EQ(out_.fill, 0);
    EXPECT_EQ(tk::callCount(tk::Op::Write), 0);
}

TEST_F(EncoderTest, EqualRowsAreEachEncodedInFull)
{
    const Bytes row = {0x10, 0x10, 0x10, 0x20};
    const Bytes once = {0x83, 0x10, 0x01, 0x20};
    EXPECT_EQ(encodeAll({row, row, row}, false), join({once, once, once}));
}

// The run measurement must stop at the row's end, so a run never continues
// into the next row even when the next row starts with the same byte.
TEST_F(EncoderTest, NoPacketSpansTwoRows)
{
    const Bytes first = {0x01, 0x05};
    const Bytes second = {0x05, 0x05, 0x09};
    EXPECT_EQ(encodeAll({first, second}, false), (Bytes{0x02, 0x01, 0x05, 0x82, 0x05, 0x01, 0x09}));
}

// Random rows with many short runs: every packet obeys the writer's limits,
// and the rows decode back to themselves, inverted or not.
TEST_F(EncoderTest, RandomRowsDecodeBack)
{
    wpgtest::Random rng(1234);
    for (int trial = 0; trial < 300; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        start();
        const size_t length = rng.below(700);
        const uint32_t alphabet = 1 + rng.below(4);
        Bytes row;
        while (row.size() < length) {
            const uint8_t v = static_cast<uint8_t>(rng.below(alphabet) * 85);
            const size_t run = rng.chance(3) ? rng.below(300) : 1;
            for (size_t k = 0; k < run && row.size() < length; ++k) {
                row.push_back(v);
            }
        }
        const bool invert = trial % 2 == 1;
        const Bytes packets = encodeAll({row}, invert);
        EXPECT_EQ(decodeRow(packets, row.size(), invert), row);
        // Two equal neighbours are always written as a run: no literal packet
        // holds two equal adjacent bytes.
        size_t i = 0;
        while (i < packets.size()) {
            const uint8_t c = packets[i++];
            if (c <= 0x7D) {
                for (int k = 1; k < c; ++k) {
                    EXPECT_NE(packets[i + k - 1], packets[i + k]) << "pair inside a literal";
                }
                i += c;
            } else {
                i += 1;
            }
        }
        finish();
    }
}

// The block's first bytes already hold the head; the first write carries head
// and data together, later writes whole blocks, the flush the rest.
TEST_F(EncoderTest, BlockCarriesHeadAndIsWrittenWhenFull)
{
    const int32_t head = 816;
    for (int32_t i = 0; i < head; ++i) {
        ASSERT_TRUE(wpgPutByte(&out_, static_cast<uint8_t>(i * 7)));
    }
    EXPECT_EQ(tk::callCount(tk::Op::Write), 0) << "the head is not written on its own";
    // 600 rows of 200 distinct bytes: 202 encoded bytes a row, 121200 in all.
    std::vector<Bytes> rows;
    for (int r = 0; r < 600; ++r) {
        Bytes row;
        for (int k = 0; k < 200; ++k) {
            row.push_back(static_cast<uint8_t>(k * 3 + r));
        }
        rows.push_back(row);
    }
    const Bytes file = encodeAll(rows, false);
    const int64_t total = head + 600 * 202;
    ASSERT_EQ(static_cast<int64_t>(file.size()), total);
    for (int32_t i = 0; i < head; ++i) {
        ASSERT_EQ(file[i], static_cast<uint8_t>(i * 7));
    }
    size_t pos = head;
    for (const Bytes& row : rows) {
        const Bytes packets(file.begin() + static_cast<long>(pos),
                            file.begin() + static_cast<long>(pos + 202));
        ASSERT_EQ(decodeRow(packets, row.size(), false), row);
        pos += 202;
    }
    const std::string last = "write " + std::to_string(handle_) + " " +
                             std::to_string(total % SAVE_BUFFER_SIZE) + " -> " +
                             std::to_string(total % SAVE_BUFFER_SIZE);
    const std::string full = "write " + std::to_string(handle_) + " 32768 -> 32768";
    EXPECT_EQ(tk::callTexts(), (std::vector<std::string>{full, full, full, last}));
    EXPECT_EQ(wpgOutputPosition(&out_), total);
}

TEST_F(EncoderTest, BlockFilledAtRowEndIsWrittenAtOnceAndFlushWritesNothing)
{
    // 32768 = 128 + 255 rows of 128 encoded bytes (126 distinct bytes: 7D+125, 01+1).
    for (int i = 0; i < 128; ++i) {
        ASSERT_TRUE(wpgPutByte(&out_, 0));
    }
    Bytes row;
    for (int k = 0; k < 126; ++k) {
        row.push_back(static_cast<uint8_t>(k));
    }
    for (int r = 0; r < 255; ++r) {
        ASSERT_TRUE(wpgEncodeRow(&out_, row.data(), static_cast<int32_t>(row.size()), false));
    }
    EXPECT_EQ(tk::callCount(tk::Op::Write), 1);
    EXPECT_EQ(out_.fill, 0);
    // The empty flush still goes to the kernel, and 0 back from it is complete.
    EXPECT_TRUE(wpgFlushRest(&out_));
    const std::string h = std::to_string(handle_);
    EXPECT_EQ(tk::callTexts(), (std::vector<std::string>{"write " + h + " 32768 -> 32768",
                                                         "write " + h + " 0 -> 0"}));
    EXPECT_EQ(tk::fileBytes("rows.bin").size(), 32768u);
}

// Wherever the block boundary falls (between a code byte and its data, inside
// a literal, between packets), the file holds the same bytes as the rows
// encoded one by one without any boundary.
TEST_F(EncoderTest, BlockBoundaryMaySplitAnyPacket)
{
    wpgtest::Random rng(99);
    std::vector<Bytes> rows;
    Bytes alone;
    for (int r = 0; r < 1200; ++r) {
        Bytes row;
        const size_t length = 1 + rng.below(300);
        while (row.size() < length) {
            const uint8_t v = static_cast<uint8_t>(rng.next());
            row.insert(row.end(), !rng.chance(16) ? 1 : 1 + rng.below(40), v);
        }
        row.resize(length);
        rows.push_back(row);
        start();
        alone = join({alone, encodeAll({row}, false)});
        finish();
    }
    ASSERT_GT(alone.size(), 2u * 32768u);
    for (int32_t head : {0, 1, 2, 3, 125, 126, 127, 32766, 32767}) {
        SCOPED_TRACE("head of " + std::to_string(head) + " bytes");
        start();
        for (int32_t i = 0; i < head; ++i) {
            ASSERT_TRUE(wpgPutByte(&out_, 0xEE));
        }
        EXPECT_EQ(encodeAll(rows, false), join({repeat(0xEE, static_cast<size_t>(head)), alone}));
        finish();
    }
}

struct WriteFault {
    const char* name;
    tk::Fault fault;
    int32_t amount;
    size_t fileSize;  // bytes the kernel took
};

// A full-block write that moves anything but 32768 bytes stops the row at once;
// nothing more is written or stored, however often the caller goes on.
TEST_F(EncoderTest, FailedBlockWriteStopsEncoding)
{
    const std::vector<WriteFault> faults = {
        {"one byte short", tk::Fault::ShortWrite, 32767, 32767},
        {"nothing written", tk::Fault::ShortWrite, 0, 0},
        {"negative result", tk::Fault::NegativeResult, 0, 0},
    };
    for (const WriteFault& f : faults) {
        SCOPED_TRACE(f.name);
        start();
        tk::inject({tk::Op::Write, 1, f.fault, f.amount});
        const Bytes row = repeat(0x33, 40000);  // 318 runs of 126: 636 bytes a row
        bool ok = true;
        int rows = 0;
        while (ok && rows < 100) {
            ok = wpgEncodeRow(&out_, row.data(), static_cast<int32_t>(row.size()), false);
            ++rows;
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(rows, 32768 / 636 + 1);
        EXPECT_EQ(tk::callCount(tk::Op::Write), 1);
        EXPECT_FALSE(wpgPutByte(&out_, 0x44));
        EXPECT_FALSE(wpgEncodeRow(&out_, row.data(), 10, false));
        EXPECT_EQ(tk::callCount(tk::Op::Write), 1);
        EXPECT_EQ(out_.fill, SAVE_BUFFER_SIZE);
        EXPECT_EQ(tk::fileBytes("rows.bin").size(), f.fileSize);
        finish();
    }
}

TEST_F(EncoderTest, ShortOrFailedFlushIsReported)
{
    const std::vector<WriteFault> faults = {
        {"short", tk::Fault::ShortWrite, 3, 3},
        {"negative", tk::Fault::NegativeResult, 0, 0},
    };
    for (const WriteFault& f : faults) {
        SCOPED_TRACE(f.name);
        start();
        tk::inject({tk::Op::Write, 1, f.fault, f.amount});
        const Bytes row = {1, 2, 3, 4, 5};
        ASSERT_TRUE(wpgEncodeRow(&out_, row.data(), 5, false));
        EXPECT_FALSE(wpgFlushRest(&out_));
        const Bytes packets = {0x05, 1, 2, 3, 4, 5};
        EXPECT_EQ(tk::fileBytes("rows.bin"),
                  Bytes(packets.begin(), packets.begin() + static_cast<long>(f.fileSize)));
        finish();
    }
}

}  // namespace
