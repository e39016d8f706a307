// The row decoder against a byte-at-a-time reference written from the packet
// rules, on random packet streams: long enough that most packets are taken
// far from any block end, with rows that repeat, overrun, run into the row
// buffer's end or meet the end of the data, read through blocks of every
// size.  The whole row block must match at every delivered row, and so must
// the reads made and the result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "load/row_decoder.h"
#include "tests/support/reference_model.h"
#include "tests/support/test_kernel.h"

namespace
{

using Bytes = std::vector<uint8_t>;
using testkernel::Op;

constexpr uint8_t GUARD_FILL = 0xA5;  // the test kernel's fill of new blocks
constexpr int32_t GUARD_BYTES = 160;  // block bytes behind the row buffer

using wpgtest::Random;

// One decoding run: the job's sizes, the file, and how the host answers.
struct Case {
    Bytes file;
    int32_t rowLength = 0;
    int32_t height = 0;
    int32_t readBufferSize = 0;
    int32_t rowBufferSize = 0;
    int32_t readCap = 0;  // 0: reads are not capped
    int stopAtCall = -1;  // 0-based callback that answers stopValue
    int32_t stopValue = 0;
};

// What a host and the kernel see of one run.
struct Outcome {
    int32_t result = 0;
    std::vector<Bytes> blocks;      // the row block, guard included, at each callback
    std::vector<int32_t> readGots;  // what each read returned; every one asks for the full size
};

// ---------------------------------------------------------------------------
// The reference: a byte source that refills the moment its last byte is
// taken, and the plain packet decoder taking each byte through it, one at a
// time.

struct ReferenceSource {
    const Case* c;
    size_t filePosition = 0;
    Bytes buffer;
    int32_t valid = 0;
    int32_t position = 0;
    Outcome* outcome;

    void fill()
    {
        size_t n = std::min(static_cast<size_t>(c->readBufferSize), c->file.size() - filePosition);
        if (c->readCap > 0) {
            n = std::min(n, static_cast<size_t>(c->readCap));
        }
        std::copy_n(c->file.begin() + static_cast<std::ptrdiff_t>(filePosition), n, buffer.begin());
        filePosition += n;
        valid = static_cast<int32_t>(n);
        position = 0;
        outcome->readGots.push_back(valid);
    }

    // The data ends where a fill that came back short ends.
    bool next(uint8_t* out)
    {
        if (position >= valid) {
            return false;
        }
        *out = buffer[static_cast<size_t>(position)];
        ++position;
        if (position == c->readBufferSize) {
            fill();
        }
        return true;
    }
};

Outcome referenceDecode(const Case& c)
{
    Outcome outcome;
    ReferenceSource source;
    source.c = &c;
    source.outcome = &outcome;
    source.buffer.assign(static_cast<size_t>(c.readBufferSize), 0);
    // The row buffer is cleared before the first row; the guard keeps the fill.
    Bytes block(static_cast<size_t>(c.rowBufferSize), 0x00);
    block.insert(block.end(), GUARD_BYTES, GUARD_FILL);
    auto put = [&](int64_t at, uint8_t value) {
        if (at < c.rowBufferSize) {
            block[static_cast<size_t>(at)] = value;
        }
    };
    source.fill();
    int64_t repeat = 0;
    auto next = [&source](uint8_t* out) { return source.next(out); };
    // Every packet is taken whole; `put` drops the bytes past the row buffer.
    auto fits = [](int64_t, int64_t) { return true; };
    for (int32_t row = 0; row < c.height; ++row) {
        int64_t position = 0;
        if (wpgtest::decodePacketRow(c.rowLength, &repeat, &position, next, fits, put) !=
            wpgtest::PacketRowEnd::FULL) {
            outcome.result = FLT_ERR_FORMAT;
            return outcome;
        }
        if (position > c.rowLength && c.height - row != 1) {
            outcome.result = FLT_STOPPED;
            return outcome;
        }
        outcome.blocks.push_back(block);
        const int call = static_cast<int>(outcome.blocks.size()) - 1;
        if (call == c.stopAtCall && c.stopValue != FLT_OK) {
            outcome.result = c.stopValue;
            return outcome;
        }
    }
    outcome.result = FLT_OK;
    return outcome;
}

// ---------------------------------------------------------------------------
// The decoder under test, through the recording kernel.

struct Recorder {
    const Case* c;
    Outcome* outcome;
    int32_t blockBytes;
};

int32_t FLT_CALL recordBlock(ImageDescriptor*, uint8_t* row, int32_t, uintptr_t data)
{
    auto* recorder = reinterpret_cast<Recorder*>(data);
    recorder->outcome->blocks.emplace_back(row, row + recorder->blockBytes);
    const int call = static_cast<int>(recorder->outcome->blocks.size()) - 1;
    return call == recorder->c->stopAtCall ? recorder->c->stopValue : FLT_OK;
}

Outcome decoderDecode(const Case& c)
{
    testkernel::reset();
    testkernel::addFile("data", c.file);
    testkernel::setReadCap(c.readCap);
    const int32_t handle = testkernel::openForTest("data");
    auto* readBuffer = static_cast<uint8_t*>(kernAlloc(c.readBufferSize));
    auto* rowBuffer = static_cast<uint8_t*>(kernAlloc(c.rowBufferSize + GUARD_BYTES));
    testkernel::clearCalls();
    Outcome outcome;
    Recorder recorder{&c, &outcome, c.rowBufferSize + GUARD_BYTES};
    ImageDescriptor image{};
    const WpgDecodeJob job{handle,           readBuffer,
                           c.readBufferSize, rowBuffer,
                           c.rowBufferSize,  c.rowLength,
                           c.height,         &image,
                           recordBlock,      reinterpret_cast<uintptr_t>(&recorder)};
    outcome.result = wpgDecodeRows(&job);
    for (const testkernel::Call& call : testkernel::calls()) {
        if (call.op == Op::Read) {
            EXPECT_EQ(call.args[1], c.readBufferSize);
            outcome.readGots.push_back(static_cast<int32_t>(call.result));
        }
    }
    const std::vector<std::string> texts = testkernel::callTexts();
    EXPECT_GE(texts.size(), 3u);
    if (texts.size() >= 3) {
        EXPECT_EQ(
            std::vector<std::string>(texts.end() - 3, texts.end()),
            (std::vector<std::string>{"free #1", "free #2", "close " + std::to_string(handle)}));
    }
    EXPECT_EQ(testkernel::liveBlockCount(), 0);
    EXPECT_EQ(testkernel::openHandleCount(), 0);
    EXPECT_TRUE(testkernel::misuse().empty());
    testkernel::reset();
    return outcome;
}

// ---------------------------------------------------------------------------
// Random streams.

// A packet of `count` bytes (1 to 127) of a random kind, short ones likelier.
void appendPacket(Random& rng, int count, Bytes* out)
{
    if (rng.chance(2)) {
        out->push_back(static_cast<uint8_t>(0x80 | count));
        out->push_back(static_cast<uint8_t>(rng.next()));
        return;
    }
    out->push_back(static_cast<uint8_t>(count));
    for (int i = 0; i < count; ++i) {
        out->push_back(static_cast<uint8_t>(rng.next()));
    }
}

int packetCount(Random& rng, int64_t left)
{
    const int most = static_cast<int>(std::min<int64_t>(left, 127));
    const int count =
        rng.chance(6) ? 1 + static_cast<int>(rng.below(127)) : 1 + static_cast<int>(rng.below(16));
    return std::min(count, most);
}

// Rows that mostly end exactly at the row length, with every packet kind mixed
// in: row repeats at the start and in the middle of rows, 0xFF runs (also
// empty ones), and now and then a row that runs past its length.
Bytes wellFormedStream(Random& rng, int32_t rowLength, int32_t height)
{
    Bytes out;
    for (int32_t row = 0; row < height; ++row) {
        // About every other stream has a row whose last packet may run past it.
        const bool mayOverrun = rng.chance(2 * static_cast<uint32_t>(height));
        int64_t position = 0;
        while (position < rowLength) {
            const uint32_t pick = rng.below(40);
            if (pick == 0) {
                // Delivers this row and the next `more` rows.
                const uint32_t more = rng.below(4);
                out.push_back(0x00);
                out.push_back(static_cast<uint8_t>(more));
                row += static_cast<int32_t>(more);
                break;
            }
            if (pick == 1) {
                int n = static_cast<int>(rng.below(256));
                if (!mayOverrun) {
                    n = static_cast<int>(std::min<int64_t>(n, rowLength - position));
                }
                out.push_back(0x80);
                out.push_back(static_cast<uint8_t>(n));
                position += n;
                continue;
            }
            const int64_t left = mayOverrun ? 127 : rowLength - position;
            const int count = packetCount(rng, left);
            appendPacket(rng, count, &out);
            position += count;
        }
    }
    return out;
}

Case randomCase(Random& rng)
{
    Case c;
    static constexpr int32_t ROW_LENGTHS[] = {1, 2, 3, 15, 16, 17, 100, 143, 333, 700, 4000};
    c.rowLength = rng.chance(3) ? 1 + static_cast<int32_t>(rng.below(1200))
                                : ROW_LENGTHS[rng.below(std::size(ROW_LENGTHS))];
    c.height = 1 + static_cast<int32_t>(rng.below(rng.chance(4) ? 200 : 30));
    static constexpr int32_t READ_SIZES[] = {1, 2, 7, 128, 143, 144, 145, 300, 4096, 65536};
    c.readBufferSize = rng.chance(3) ? 1 + static_cast<int32_t>(rng.below(5000))
                                     : READ_SIZES[rng.below(std::size(READ_SIZES))];
    switch (rng.below(5)) {
    case 0: c.rowBufferSize = c.rowLength; break;
    case 1: c.rowBufferSize = c.rowLength + 1 + static_cast<int32_t>(rng.below(300)); break;
    default: c.rowBufferSize = 4 * c.rowLength + 16; break;
    }
    switch (rng.below(6)) {
    case 0:  // hostile: random bytes
        c.file.resize(1 + rng.below(20000));
        for (uint8_t& b : c.file) {
            b = static_cast<uint8_t>(rng.next());
        }
        break;
    case 1: {  // damaged: a well-formed stream with some bytes changed
        c.file = wellFormedStream(rng, c.rowLength, c.height);
        const size_t changes = 1 + rng.below(8);
        for (size_t i = 0; i < changes && !c.file.empty(); ++i) {
            c.file[rng.below(static_cast<uint32_t>(c.file.size()))] =
                static_cast<uint8_t>(rng.next());
        }
        break;
    }
    case 2:  // truncated anywhere
        c.file = wellFormedStream(rng, c.rowLength, c.height);
        c.file.resize(rng.below(static_cast<uint32_t>(c.file.size()) + 1));
        break;
    default: c.file = wellFormedStream(rng, c.rowLength, c.height); break;
    }
    if (rng.chance(8)) {
        c.readCap = 1 + static_cast<int32_t>(rng.below(static_cast<uint32_t>(c.readBufferSize)));
    }
    if (rng.chance(6)) {
        c.stopAtCall = static_cast<int>(rng.below(static_cast<uint32_t>(c.height)));
        static constexpr int32_t STOPS[] = {0, 2, -1, -9, FLT_OK};
        c.stopValue = STOPS[rng.below(std::size(STOPS))];
    }
    return c;
}

std::string describe(const Case& c, uint64_t seed)
{
    return "seed " + std::to_string(seed) + ": " + std::to_string(c.file.size()) +
           " bytes, row length " + std::to_string(c.rowLength) + ", height " +
           std::to_string(c.height) + ", read buffer " + std::to_string(c.readBufferSize) +
           ", row buffer " + std::to_string(c.rowBufferSize) + ", read cap " +
           std::to_string(c.readCap) + ", stop at " + std::to_string(c.stopAtCall);
}

void expectSameOutcome(const Case& c, uint64_t seed)
{
    SCOPED_TRACE(describe(c, seed));
    const Outcome expected = referenceDecode(c);
    const Outcome actual = decoderDecode(c);
    EXPECT_EQ(actual.result, expected.result);
    EXPECT_EQ(actual.readGots, expected.readGots);
    ASSERT_EQ(actual.blocks.size(), expected.blocks.size());
    for (size_t i = 0; i < actual.blocks.size(); ++i) {
        if (actual.blocks[i] != expected.blocks[i]) {
            const auto where = std::mismatch(actual.blocks[i].begin(), actual.blocks[i].end(),
                                             expected.blocks[i].begin());
            ADD_FAILURE() << "row " << i << " differs first at block byte "
                          << (where.first - actual.blocks[i].begin());
            return;
        }
    }
}

TEST(DecoderReferenceTest, RandomStreamsDecodeAsByteWiseDecoding)
{
    for (uint64_t seed = 1; seed <= 600; ++seed) {
        Random rng{seed};
        expectSameOutcome(randomCase(rng), seed);
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

// Streams in which every packet is short and the rows long, so that nearly
// every packet is taken far from a block end; a row repeat in the middle of a
// row after short packets must find the previous row's bytes behind it.
TEST(DecoderReferenceTest, MidRowRepeatsAfterShortPacketsKeepThePreviousRow)
{
    for (uint64_t seed = 1; seed <= 40; ++seed) {
        Random rng{seed * 7919};
        Case c;
        c.rowLength = 600;
        c.height = 30;
        c.readBufferSize = seed % 2 == 0 ? 65536 : 4096;
        c.rowBufferSize = 4 * c.rowLength + 16;
        for (int32_t row = 0; row < c.height; ++row) {
            const int64_t stopAt =
                row % 3 == 0 ? c.rowLength : rng.below(static_cast<uint32_t>(c.rowLength));
            int64_t position = 0;
            while (position < c.rowLength) {
                if (row % 3 != 0 && position >= stopAt) {
                    const uint32_t more = rng.below(2);
                    c.file.push_back(0x00);
                    c.file.push_back(static_cast<uint8_t>(more));
                    row += static_cast<int32_t>(more);
                    break;
                }
                const int count = std::min<int>(1 + static_cast<int>(rng.below(16)),
                                                static_cast<int>(c.rowLength - position));
                appendPacket(rng, count, &c.file);
                position += count;
            }
        }
        expectSameOutcome(c, seed);
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

}  // namespace
