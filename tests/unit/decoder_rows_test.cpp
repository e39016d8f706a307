// The row decoder on its own: packets, row repeats, the row-end rule, host
// stops, block-wise reading, the end of the data and the release order.
#include <gtest/gtest.h>

#include <ostream>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "load/row_decoder.h"
#include "tests/support/case_names.h"
#include "tests/support/reference_model.h"
#include "tests/support/test_kernel.h"

namespace
{

using wpgtest::operator<<;

using Bytes = std::vector<uint8_t>;
using testkernel::Op;

// PacketBoundsTest looks for this value in the guard bytes to show that neither the clearing nor
// the packets reached them.
constexpr uint8_t SENTINEL = 0xA5;  // the test kernel's fill of new blocks

// What the host saw: one entry per rowCallback call.
struct Host {
    ImageDescriptor* expectedImage = nullptr;
    int32_t rowLength = 0;
    int32_t blockSize = 0;  // bytes of the row block to copy at each call
    // Calls are counted from 0, so the default -1 matches no call and each row is answered with
    // FLT_OK.
    int stopAtCall = -1;    // 0-based call that answers stopValue
    int32_t stopValue = 0;
    std::vector<Bytes> rows;    // first rowLength bytes of each delivered row
    // Reaches past the row into the spare capacity and guard bytes, which lets the tests see what
    // was written beyond rowLength.
    std::vector<Bytes> blocks;  // the whole row block at each call
    std::vector<const uint8_t*> rowPointers;
    bool argumentsOk = true;
};

// Stands in for the host: copies what it is given, because the decoder hands over the same block
// for each row and overwrites it afterwards. `data` is the address of the fixture's Host, carried
// through the job as an integer.
int32_t FLT_CALL recordRow(ImageDescriptor* image, uint8_t* row, int32_t lines, uintptr_t data)
{
    Host* host = reinterpret_cast<Host*>(data);
    // A mismatch is latched rather than reported here; the tests check argumentsOk after decoding.
    if (image != host->expectedImage || lines != 1) {
        host->argumentsOk = false;
    }
    host->rowPointers.push_back(row);
    host->rows.emplace_back(row, row + host->rowLength);
    // Reading blockSize bytes from `row` relies on the row pointer being the start of the row
    // block, which EveryRowComesInTheSameBlock checks.
    host->blocks.emplace_back(row, row + host->blockSize);
    // The row was just appended, so size - 1 is the 0-based number of this call: the first call
    // has size 1 and number 0.
    const int call = static_cast<int>(host->rows.size()) - 1;
    return call == host->stopAtCall ? host->stopValue : FLT_OK;
}

// Runs wpgDecodeRows over `data` as a whole file, with blocks from the test
// kernel, and keeps what the host and the kernel saw.
class DecoderTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        testkernel::reset();
        // A non-zero pattern over the entire object, padding included, so that a write to any part
        // of the descriptor shows up in the byte comparison of TearDown.
        std::memset(&image, 0x5A, sizeof image);
        std::memcpy(&imageBefore, &image, sizeof image);
    }

    void TearDown() override
    {
        // These checks have to come before the reset at the end, since they look at the state the
        // test left behind. They run after each test of the fixture, so a leaked block or handle
        // is noticed even where the test body does not ask.
        EXPECT_EQ(testkernel::liveBlockCount(), 0);
        EXPECT_EQ(testkernel::openHandleCount(), 0);
        EXPECT_TRUE(testkernel::misuse().empty());
        // The decoder only passes the descriptor's address on.
        EXPECT_EQ(std::memcmp(&image, &imageBefore, sizeof image), 0);
        testkernel::reset();
    }

    // rowBufferSize 0 stands for the capacity the load set-up would choose for
    // a file as wide as its packed row length at depth 8.
    int32_t decode(const Bytes& data, int32_t rowLength, int32_t height,
                   int32_t readBufferSize = 4096, int32_t rowBufferSize = 0, int32_t guardBytes = 0)
    {
        // The file, the handle and both blocks are set up here, but the decoder takes ownership of
        // them: it frees the blocks and closes the handle, even when it refuses the job.
        testkernel::addFile("data", data);
        handle = testkernel::openForTest("data");
        if (rowBufferSize == 0) {
            // A row of 2 bytes gets 4 * 2 + 16 = 24 bytes, a row of 1 byte gets 20.
            rowBufferSize = 4 * rowLength + 16;
        }
        // The read buffer is allocated first and the row buffer second, which makes them blocks #1
        // and #2 in the call texts. A size below 1 still gets a real one-byte block, while the job
        // below carries the unusable size unchanged.
        auto* readBuffer =
            static_cast<uint8_t*>(kernAlloc(readBufferSize < 1 ? 1 : readBufferSize));
        auto* rowBuffer = static_cast<uint8_t*>(kernAlloc(rowBufferSize + guardBytes));
        // Drops the set-up's own open and allocations from the log, so that counts and texts after
        // this point describe the decoder alone.
        testkernel::clearCalls();
        host.expectedImage = &image;
        host.rowLength = rowLength;
        // The host copies the guard bytes too, but the job is told only rowBufferSize, so the
        // guard lies outside what the decoder may use.
        host.blockSize = rowBufferSize + guardBytes;
        // Kept for comparing addresses only; the block has been freed by the time decode()
        // returns.
        rowBlock = rowBuffer;
        const WpgDecodeJob job{
            handle,    readBuffer, readBufferSize, rowBuffer, rowBufferSize,
            rowLength, height,     &image,         recordRow, reinterpret_cast<uintptr_t>(&host)};
        return wpgDecodeRows(&job);
    }

    // The decoder's last three calls release the read buffer (#1), the row
    // buffer (#2) and the file, in that order, and nothing follows them.
    void expectReleasedInOrder()
    {
        const std::vector<std::string> texts = testkernel::callTexts();
        // Without three entries, `end() - 3` below would point before the start. A failing ASSERT
        // leaves only this helper, and the calling test goes on.
        ASSERT_GE(texts.size(), 3u);
        const std::vector<std::string> tail(texts.end() - 3, texts.end());
        EXPECT_EQ(tail, (std::vector<std::string>{"free #1", "free #2",
                                                  "close " + std::to_string(handle)}));
        // The tail alone would not show an additional release made earlier in the run; the totals
        // do.
        EXPECT_EQ(testkernel::callCount(Op::Free), 2);
        EXPECT_EQ(testkernel::callCount(Op::Close), 1);
    }

    ImageDescriptor image{};
    ImageDescriptor imageBefore{};
    Host host;
    // Kept after decoding because the expected call texts contain its number.
    int32_t handle = -1;
    const uint8_t* rowBlock = nullptr;
};

// ---------------------------------------------------------------------------
// Packets within one row.

struct PacketCase {
    const char* name;
    // The complete file content, from the first packet to the last byte.
    Bytes data;
    int32_t rowLength;
    Bytes row;
};

// The header 0x7F followed by 127 bytes that all differ: the factor 7 is odd, so i * 7 + 1 does
// not repeat modulo 256 within 127 steps (i = 36 gives 253, i = 37 gives 260, stored as 4). A byte
// copied to the wrong place is therefore visible.
const Bytes LITERAL_127 = [] {
    Bytes b{0x7F};
    for (int i = 0; i < 127; ++i) {
        b.push_back(static_cast<uint8_t>(i * 7 + 1));
    }
    return b;
}();
// The expected row is the packet without its header. Objects in one source file are initialised in
// the order of their definitions, so this has to stay below LITERAL_127 and above the table that
// copies both.
const Bytes LITERAL_127_ROW(LITERAL_127.begin() + 1, LITERAL_127.end());

// The first byte selects the packet. 0x01 to 0x7F is a literal of that many bytes; 0x81 to 0xFF
// repeats the next byte (header & 0x7F) times; 0x80 takes a count and writes that many 0xFF bytes.
// In "run then literal", 0x83 0x0A gives three 0x0A and 0x02 0x14 0x1E gives two more bytes, which
// fills the row of 5.
const PacketCase PACKET_KIND_CASES[] = {
    {"run then literal", {0x83, 0x0A, 0x02, 0x14, 0x1E}, 5, {0x0A, 0x0A, 0x0A, 0x14, 0x1E}},
    {"literal of one", {0x01, 0x5C}, 1, {0x5C}},
    {"literal of 127", LITERAL_127, 127, LITERAL_127_ROW},
    {"run of one", {0x81, 0x3C}, 1, {0x3C}},
    {"run of 127", {0xFF, 0x42}, 127, Bytes(127, 0x42)},
    {"run of zero bytes", {0x86, 0x00}, 6, Bytes(6, 0x00)},
    {"0xFF run of five", {0x80, 0x05}, 5, Bytes(5, 0xFF)},
    {"0xFF run of 255", {0x80, 0xFF}, 255, Bytes(255, 0xFF)},
    {"empty 0xFF run writes nothing", {0x80, 0x00, 0x01, 0xAA}, 1, {0xAA}},
    {"many empty 0xFF runs", {0x80, 0x00, 0x80, 0x00, 0x80, 0x00, 0x82, 0x07}, 2, {0x07, 0x07}},
    {"mixed kinds",
     {0x82, 0x11, 0x80, 0x03, 0x02, 0x22, 0x33},
     7,
     {0x11, 0x11, 0xFF, 0xFF, 0xFF, 0x22, 0x33}},
    // Runs at odd offsets and of lengths 1 to 9 cover every split of a run
    // into whole words and a tail.
    {"runs at odd offsets",
     {0x01, 0xAA, 0x87, 0xBB, 0x83, 0xCC, 0x89, 0xDD, 0x01, 0xEE},
     21,
     {0xAA, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xCC, 0xCC, 0xCC,
      0xDD, 0xDD, 0xDD, 0xDD, 0xDD, 0xDD, 0xDD, 0xDD, 0xDD, 0xEE}},
};

class PacketKindTest : public DecoderTest, public ::testing::WithParamInterface<PacketCase>
{
};

TEST_P(PacketKindTest, BuildsTheRow)
{
    const PacketCase& c = GetParam();
    EXPECT_EQ(decode(c.data, c.rowLength, 1), FLT_OK);
    // Has to stop the test on failure, because rows[0] does not exist if nothing was delivered.
    ASSERT_EQ(host.rows.size(), 1u);
    EXPECT_EQ(host.rows[0], c.row);
    EXPECT_TRUE(host.argumentsOk);
    expectReleasedInOrder();
    EXPECT_EQ(testkernel::liveBlockCount(), 0);
    EXPECT_EQ(testkernel::openHandleCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Decoder, PacketKindTest, ::testing::ValuesIn(PACKET_KIND_CASES),
                         wpgtest::ByCaseName());

// ---------------------------------------------------------------------------
// Rows, row repeats and the row-end rule.

struct RowsCase {
    const char* name;
    Bytes data;
    int32_t rowLength;
    int32_t height;
    int32_t result;
    // The complete list of deliveries in order, so a missing or an additional row fails the
    // comparison as well.
    std::vector<Bytes> rows;
};

// The parentheses select the count-and-value constructor, two zero bytes; braces would make the
// bytes 2 and 0. Defined before ROWS_CASES, which copies it during its own initialisation.
const Bytes ZERO_ROW(2, 0x00);

// The packet 0x00 N ends the current row where it stands and delivers it N + 1 times. In the
// mid-row case, 0x01 0x22 0x00 0x01 changes only the first byte of 11 11 11 11 and delivers 22 11
// 11 11 twice. Without a repeat, a row ends once the output position reaches the row length: 0x84
// in a row of 3 reaches 4, which is accepted on the last row and gives FLT_STOPPED on an earlier
// one.
const RowsCase ROWS_CASES[] = {
    {"rows follow one another",
     {0x02, 0x01, 0x02, 0x82, 0x09},
     2,
     2,
     FLT_OK,
     {{0x01, 0x02}, {0x09, 0x09}}},
    {"repeat 0 at row start delivers the previous row once more",
     {0x02, 0x01, 0x02, 0x00, 0x00, 0x82, 0x09},
     2,
     3,
     FLT_OK,
     {{0x01, 0x02}, {0x01, 0x02}, {0x09, 0x09}}},
    {"repeat 3 at row 1 makes rows 1 to 4 copies of row 0",
     {0x02, 0x01, 0x02, 0x00, 0x03, 0x82, 0x09},
     2,
     6,
     FLT_OK,
     {{0x01, 0x02}, {0x01, 0x02}, {0x01, 0x02}, {0x01, 0x02}, {0x01, 0x02}, {0x09, 0x09}}},
    {"repeat as the very first packet delivers the cleared buffer",
     {0x00, 0x01, 0x82, 0x09},
     2,
     3,
     FLT_OK,
     {ZERO_ROW, ZERO_ROW, {0x09, 0x09}}},
    {"repeat in mid-row keeps the previous row's tail",
     {0x84, 0x11, 0x01, 0x22, 0x00, 0x01, 0x81, 0x33, 0x00, 0x00},
     4,
     4,
     FLT_OK,
     {{0x11, 0x11, 0x11, 0x11},
      {0x22, 0x11, 0x11, 0x11},
      {0x22, 0x11, 0x11, 0x11},
      {0x33, 0x11, 0x11, 0x11}}},
    {"a repeat reaching past the last row ends with the last row",
     {0x01, 0xAA, 0x00, 0x05},
     1,
     3,
     FLT_OK,
     {{0xAA}, {0xAA}, {0xAA}}},
    {"a packet ending exactly at the row length completes the row",
     {0x83, 0x01, 0x83, 0x02},
     3,
     2,
     FLT_OK,
     {{0x01, 0x01, 0x01}, {0x02, 0x02, 0x02}}},
    {"one byte past the row length stops an early row",
     {0x83, 0x01, 0x84, 0x02, 0x83, 0x03},
     3,
     3,
     FLT_STOPPED,
     {{0x01, 0x01, 0x01}}},
    {"one byte past the row length on the last row is delivered",
     {0x83, 0x01, 0x84, 0x02},
     3,
     2,
     FLT_OK,
     {{0x01, 0x01, 0x01}, {0x02, 0x02, 0x02}}},
    {"an overrun of the first row delivers nothing",
     {0x03, 0x01, 0x02, 0x03, 0x82, 0x04},
     2,
     2,
     FLT_STOPPED,
     {}},
    {"bytes a row leaves unwritten keep the previous row's",
     {0x83, 0x05, 0x01, 0x06, 0x00, 0x00},
     3,
     2,
     FLT_OK,
     {{0x05, 0x05, 0x05}, {0x06, 0x05, 0x05}}},
    {"height 0 delivers nothing", {0x83, 0x01}, 3, 0, FLT_OK, {}},
    {"width 0 delivers every row without taking a byte", {}, 0, 3, FLT_OK, {{}, {}, {}}},
};

class RowsTest : public DecoderTest, public ::testing::WithParamInterface<RowsCase>
{
};

TEST_P(RowsTest, RepeatAndEnd)
{
    const RowsCase& c = GetParam();
    EXPECT_EQ(decode(c.data, c.rowLength, c.height), c.result);
    EXPECT_EQ(host.rows, c.rows);
    EXPECT_TRUE(host.argumentsOk);
    expectReleasedInOrder();
    EXPECT_EQ(testkernel::liveBlockCount(), 0);
    EXPECT_EQ(testkernel::openHandleCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Decoder, RowsTest, ::testing::ValuesIn(ROWS_CASES), wpgtest::ByCaseName());

TEST_F(DecoderTest, MidRowRepeatMixesTheRowsAndCountsTheCurrentOne)
{
    // Row 0: 11 11 11 11.  Row 1: 22 22 written, then 00 00 ends it: 22 22 11 11,
    // delivered once (N + 1 = 1).  Row 2: a new packet.
    EXPECT_EQ(decode({0x84, 0x11, 0x82, 0x22, 0x00, 0x00, 0x84, 0x44}, 4, 3), FLT_OK);
    // Row 1 is the interesting one: its packet filled only the first two bytes, so the 0x11 bytes
    // come from row 0, and the count of 0 still delivers it once.
    EXPECT_EQ(host.rows,
              (std::vector<Bytes>{
                  {0x11, 0x11, 0x11, 0x11}, {0x22, 0x22, 0x11, 0x11}, {0x44, 0x44, 0x44, 0x44}}));
    expectReleasedInOrder();
}

// A host that keeps the pointer instead of the bytes would find the last row behind each of them;
// this is why recordRow copies.
TEST_F(DecoderTest, EveryRowComesInTheSameBlock)
{
    EXPECT_EQ(decode({0x81, 0x01, 0x81, 0x02, 0x81, 0x03}, 1, 3), FLT_OK);
    ASSERT_EQ(host.rowPointers.size(), 3u);
    EXPECT_EQ(host.rowPointers[0], rowBlock);
    EXPECT_EQ(host.rowPointers[1], rowBlock);
    EXPECT_EQ(host.rowPointers[2], rowBlock);
    EXPECT_TRUE(host.argumentsOk);
}

TEST_F(DecoderTest, OverlongLastRowKeepsItsExcessBeyondTheRow)
{
    // Row length 2; the last row's run writes 5 bytes.
    EXPECT_EQ(decode({0x82, 0x01, 0x85, 0x07}, 2, 2), FLT_OK);
    ASSERT_EQ(host.blocks.size(), 2u);
    const Bytes& block = host.blocks[1];
    // Bytes 0 to 4 come from the run, of which only two belong to the row. Byte 5 is still zero
    // from the clearing, so the run stopped after its fifth byte.
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 6), (Bytes{0x07, 0x07, 0x07, 0x07, 0x07, 0x00}));
}

TEST_F(DecoderTest, RowBufferStartsCleared)
{
    // A first row that is only partly written shows zeros, not the block's
    // initial content, and so does the whole block.
    EXPECT_EQ(decode({0x00, 0x00}, 3, 1), FLT_OK);
    ASSERT_EQ(host.blocks.size(), 1u);
    // All 28 bytes are compared, not just the 3 of the row, so clearing only the row itself would
    // fail here.
    EXPECT_EQ(host.blocks[0], Bytes(4 * 3 + 16, 0x00));
}

// ---------------------------------------------------------------------------
// Host stops.

struct HostStopCase {
    int stopAtCall;
    int32_t value;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as HostStopCase.
void PrintTo(const HostStopCase& c, std::ostream* os)
{
    *os << "stop at call " << c.stopAtCall << " with " << c.value;
}

// Zero, positive and negative answers all have to stop the decoding, and the extremes of int32_t
// would reveal a value that was narrowed or altered on its way back.
const HostStopCase HOST_STOP_CASES[] = {{3, 0},         {0, 2},         {1, -1}, {2, -9},
                                        {0, INT32_MIN}, {4, INT32_MAX}, {3, -27}};

class HostStopTest : public DecoderTest, public ::testing::WithParamInterface<HostStopCase>
{
};

TEST_P(HostStopTest, IsReturnedUnchangedAfterTheRowsBefore)
{
    const HostStopCase& c = GetParam();
    // Six runs of one byte with the values 1 to 6, one per row of length 1, so row i holds i + 1
    // and a skipped or doubled row is recognisable.
    const Bytes data = {0x81, 0x01, 0x81, 0x02, 0x81, 0x03, 0x81, 0x04, 0x81, 0x05, 0x81, 0x06};
    // Set before decode(), because the callback reads these two during the run; decode() leaves
    // them alone.
    host.stopAtCall = c.stopAtCall;
    host.stopValue = c.value;
    EXPECT_EQ(decode(data, 1, 6), c.value);
    // The row that is answered with the stop value has already been recorded: a stop at call 3
    // leaves 4 of the 6 rows.
    ASSERT_EQ(host.rows.size(), static_cast<size_t>(c.stopAtCall + 1));
    for (int i = 0; i <= c.stopAtCall; ++i) {
        EXPECT_EQ(host.rows[i], Bytes{static_cast<uint8_t>(i + 1)});
    }
    expectReleasedInOrder();
    EXPECT_EQ(testkernel::liveBlockCount(), 0);
    EXPECT_EQ(testkernel::openHandleCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Decoder, HostStopTest, ::testing::ValuesIn(HOST_STOP_CASES),
                         [](const ::testing::TestParamInfo<HostStopCase>& test) {
                             // This case type has no name field, so the test name is built from
                             // its two values.
                             const HostStopCase& c = test.param;
                             return wpgtest::caseName("stop at call " +
                                                      std::to_string(c.stopAtCall) + " with " +
                                                      std::to_string(c.value));
                         });

// ---------------------------------------------------------------------------
// Reading in blocks.

// A small encoder of our own that uses every packet kind the decoder knows,
// including row repeats at the start and in the middle of rows, so that the
// decoded rows can be compared with the rows it was given.
class TestEncoder
{
  public:
    // A fixed seed yields the same packets on each run, so a failure can be repeated.
    explicit TestEncoder(uint32_t seed) : random_(seed)
    {
    }

    // Each row has to be rowLength bytes long. `previous` mirrors what the decoder's row buffer
    // holds at the start of a row, which is what makes it possible to leave out bytes that have
    // not changed.
    Bytes encode(const std::vector<Bytes>& rows, size_t rowLength)
    {
        Bytes out;
        Bytes previous(rowLength, 0x00);  // the decoder's cleared row buffer
        size_t r = 0;
        while (r < rows.size()) {
            const Bytes& row = rows[r];
            // Finds how much of the row must be written: from `tail` on, it equals the previous
            // row. With 01 02 03 04 before and 05 02 03 04 now, tail becomes 1; for an identical
            // row it becomes 0 and nothing but the repeat packet is needed.
            size_t tail = rowLength;
            while (tail > 0 && row[tail - 1] == previous[tail - 1]) {
                --tail;
            }
            // A repeat packet is what ends a row early, so a shortened row always gets one. One
            // time in three the unchanged tail is written out anyway, and the row then ends by
            // reaching its full length.
            const bool useRepeat = tail < rowLength && random(3) != 0;
            encodeSpan(row, useRepeat ? tail : rowLength, &out);
            size_t next = r + 1;
            if (useRepeat) {
                size_t copies = 0;
                // Counts the identical rows that follow, up to 255 because the count is a single
                // byte. Any left over start again at the outer loop as rows equal to `previous`.
                while (next < rows.size() && rows[next] == row && copies < 255) {
                    ++copies;
                    ++next;
                }
                out.push_back(0x00);
                out.push_back(static_cast<uint8_t>(copies));
            }
            // Also right after skipped copies, since those equal `row`.
            previous = row;
            r = next;
        }
        return out;
    }

  private:
    uint32_t random(uint32_t bound)
    {
        return random_.below(bound);
    }

    // Covers exactly the first `length` bytes of the row with packets and never goes past them, so
    // a full-length span ends right at the row length and does not break the row-end rule.
    void encodeSpan(const Bytes& row, size_t length, Bytes* out)
    {
        size_t i = 0;
        while (i < length) {
            // Writes nothing to the row, but puts additional bytes between packets that the
            // decoder has to step over.
            if (random(8) == 0) {
                out->push_back(0x80);  // an empty 0xFF run
                out->push_back(0x00);
            }
            size_t same = 1;
            while (i + same < length && row[i + same] == row[i]) {
                ++same;
            }
            // Runs of 0xFF can be written in two ways, and the choice is random so that both
            // occur. This one holds up to 255 bytes: a run of 300 takes 255 here, and the
            // remaining 45 are handled in the next round.
            if (same >= 2 && row[i] == 0xFF && random(2) == 0) {
                const size_t n = same < 255 ? same : 255;
                out->push_back(0x80);
                out->push_back(static_cast<uint8_t>(n));
                i += n;
            } else if (same >= 2) {
                // The length shares the header byte with the flag 0x80, hence at most 127. As n is
                // at least 2 here, the header cannot become 0x80, which would mean a 0xFF run.
                const size_t n = same < 127 ? same : 127;
                out->push_back(static_cast<uint8_t>(0x80 | n));
                out->push_back(row[i]);
                i += n;
            } else {
                size_t n = 1;
                // Extends the literal while neighbouring bytes differ. For 01 02 02 02 it takes 01
                // 02, and the remaining 02 02 becomes a run. n stays between 1 and 127, so the
                // header is neither 0x00 nor has its top bit set.
                while (i + n < length && n < 127 && row[i + n] != row[i + n - 1]) {
                    ++n;
                }
                out->push_back(static_cast<uint8_t>(n));
                out->insert(out->end(), row.begin() + static_cast<std::ptrdiff_t>(i),
                            row.begin() + static_cast<std::ptrdiff_t>(i + n));
                i += n;
            }
        }
    }

    wpgtest::Random random_;
};

// Builds the same rows for the same arguments. rowLength has to be above 0, because it is used as
// a modulus below. `row` is carried from one round to the next, so repeated rows and unchanged
// tails arise for the encoder's repeat packets.
std::vector<Bytes> sampleRows(size_t rowLength, size_t height)
{
    std::vector<Bytes> rows;
    uint32_t s = 7;
    auto random = [&s](uint32_t bound) {
        s = s * 22695477u + 1u;
        // Takes the upper half of the state: with a modulus of 2 to the 32nd, the low bits of such
        // a generator repeat after short periods.
        return (s >> 16) % bound;
    };
    Bytes row(rowLength, 0x00);
    for (size_t r = 0; r < height; ++r) {
        switch (random(4)) {
        case 0: break;  // the same row again
        case 1: {       // a new head on the old tail
            // At most rowLength - 1, so at least the last byte of the old row remains.
            const size_t head = random(static_cast<uint32_t>(rowLength));
            for (size_t i = 0; i < head; ++i) {
                row[i] = static_cast<uint8_t>(random(4) == 0 ? 0xFF : random(256));
            }
            break;
        }
        default:  // a fresh row of runs and noise
            for (size_t i = 0; i < rowLength;) {
                const uint8_t v = static_cast<uint8_t>(random(3) == 0 ? 0xFF : random(256));
                const size_t n = random(2) == 0 ? 1 : 1 + random(300);
                for (size_t k = 0; k < n && i < rowLength; ++k, ++i) {
                    // About one byte in five is replaced by noise, which breaks the runs into
                    // pieces and mixes literals between them.
                    row[i] = random(5) == 0 ? static_cast<uint8_t>(random(256)) : v;
                }
            }
        }
        rows.push_back(row);
    }
    return rows;
}

class ReadBufferSizeTest : public DecoderTest, public ::testing::WithParamInterface<int32_t>
{
};

TEST_P(ReadBufferSizeTest, DecodesTheSameRows)
{
    const int32_t size = GetParam();
    const size_t rowLength = 333;
    // 333 bytes exceed the longest literal and the longest run, so no row of this length can be
    // written with a single packet.
    const std::vector<Bytes> rows = sampleRows(rowLength, 40);
    const Bytes data = TestEncoder(11).encode(rows, rowLength);
    // Makes sure that the small buffer sizes really go through many refills.
    ASSERT_GT(data.size(), 1000u);
    EXPECT_EQ(decode(data, static_cast<int32_t>(rowLength), 40, size), FLT_OK);
    EXPECT_EQ(host.rows, rows);
    // Every byte of the data is taken, and each time the buffer's last byte
    // is taken the next block is read at once: one read per started block.
    const auto& all = testkernel::calls();
    int reads = 0;
    for (const testkernel::Call& call : all) {
        if (call.op == Op::Read) {
            ++reads;
            // The decoder asks for the full buffer size on each read, also near the end of the
            // data.
            EXPECT_EQ(call.args[1], size);
        }
    }
    // With 2000 bytes and a size of 7 there are 285 full blocks and a short one, 286 reads. With
    // 1400 bytes there are 200 full blocks and a last read that returns 0, 201 reads.
    EXPECT_EQ(reads, 1 + static_cast<int>(data.size() / static_cast<size_t>(size)));
    expectReleasedInOrder();
    EXPECT_EQ(testkernel::liveBlockCount(), 0);
    EXPECT_EQ(testkernel::openHandleCount(), 0);
}

// The small sizes separate headers from the bytes that belong to them, at size 1 between any two
// bytes; 65536 takes all the data in one read.
INSTANTIATE_TEST_SUITE_P(Decoder, ReadBufferSizeTest, ::testing::Values(1, 2, 3, 7, 65536),
                         [](const ::testing::TestParamInfo<int32_t>& test) {
                             const int32_t& c = test.param;
                             return wpgtest::caseName("read buffer " + std::to_string(c));
                         });

TEST_F(DecoderTest, RefillFollowsTheLastByteOfTheBuffer)
{
    // Six bytes in blocks of three: the data ends exactly with the second block,
    // and the refill after its last byte is still made.
    EXPECT_EQ(decode({0x02, 0x01, 0x02, 0x82, 0x09, 0x00}, 2, 3, 3), FLT_ERR_FORMAT);
    // The texts give the handle, the number of bytes asked for and the number received.
    EXPECT_EQ(testkernel::callTexts({Op::Read}),
              (std::vector<std::string>{"read " + std::to_string(handle) + " 3 -> 3",
                                        "read " + std::to_string(handle) + " 3 -> 3",
                                        "read " + std::to_string(handle) + " 3 -> 0"}));
    // Rows 0 and 1 are complete; row 2's repeat packet lacks its count.
    EXPECT_EQ(host.rows, (std::vector<Bytes>{{0x01, 0x02}, {0x09, 0x09}}));
    expectReleasedInOrder();
}

TEST_F(DecoderTest, HeightZeroMakesOneFullReadAndNoCallback)
{
    EXPECT_EQ(decode({0x83, 0x01}, 3, 0, 512), FLT_OK);
    // The first fill comes before the height is considered, so even an empty image reads once, and
    // both buffers and the file are released as usual.
    EXPECT_EQ(testkernel::callTexts(),
              (std::vector<std::string>{"read " + std::to_string(handle) + " 512 -> 2", "free #1",
                                        "free #2", "close " + std::to_string(handle)}));
    EXPECT_TRUE(host.rows.empty());
}

TEST_F(DecoderTest, WidthZeroTakesNoByteAfterTheFirstFill)
{
    EXPECT_EQ(decode({0x83, 0x01}, 0, 4, 1), FLT_OK);
    EXPECT_EQ(host.rows.size(), 4u);
    // With a buffer of one byte, taking a single byte would empty it and cause a second read, so
    // the count of 1 shows that none was taken.
    EXPECT_EQ(testkernel::callCount(Op::Read), 1);
    expectReleasedInOrder();
}

struct UnusableJobCase {
    const char* name;
    int32_t readBufferSize;
    int32_t rowLength;
    int32_t rowBufferSize;
};

// In the first two cases the row buffer size 0 becomes decode()'s 24 bytes, which leaves the read
// buffer size as the only reason for the refusal. The third misses the required capacity by one
// byte, 39 against 40.
const UnusableJobCase UNUSABLE_JOB_CASES[] = {
    {"read buffer of 0", 0, 2, 0},
    {"negative read buffer", -4096, 2, 0},
    {"row buffer smaller than a row", 16, 40, 39},
    {"negative row length", 16, -1, 8},
};

class UnusableJobTest : public DecoderTest, public ::testing::WithParamInterface<UnusableJobCase>
{
};

TEST_P(UnusableJobTest, IsRefusedWithoutReading)
{
    const UnusableJobCase& c = GetParam();
    EXPECT_EQ(decode({0x82, 0x01}, c.rowLength, 2, c.readBufferSize, c.rowBufferSize),
              FLT_ERR_NOMEM);
    EXPECT_EQ(testkernel::callCount(Op::Read), 0);
    // recordRow is not reached here, so its copying never sees the negative row length.
    EXPECT_TRUE(host.rows.empty());
    expectReleasedInOrder();
    EXPECT_EQ(testkernel::liveBlockCount(), 0);
    EXPECT_EQ(testkernel::openHandleCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Decoder, UnusableJobTest, ::testing::ValuesIn(UNUSABLE_JOB_CASES),
                         wpgtest::ByCaseName());

// ---------------------------------------------------------------------------
// The end of the data, and hostile data.

struct EndCase {
    const char* name;
    Bytes data;
    int32_t readBufferSize;
    int32_t rowLength;
    int32_t height;
    // Rows completed before the data ran out are still delivered, although the result is an error.
    size_t rowsDelivered;
};

// In "ends inside a literal", the run fills 2 of 3 bytes and the literal promises 3 but has 2, so
// row 0 is not delivered even though enough bytes for it were present.
const EndCase DATA_ENDING_CASES[] = {
    {"no data at all", {}, 64, 2, 2, 0},
    {"ends at a row boundary", {0x82, 0x01}, 64, 2, 3, 1},
    {"ends inside a run packet", {0x82, 0x01, 0x82}, 64, 2, 2, 1},
    {"ends inside a literal", {0x82, 0x01, 0x03, 0x05, 0x06}, 64, 3, 2, 0},
    {"ends inside a repeat packet", {0x82, 0x01, 0x00}, 64, 2, 2, 1},
    {"ends inside a 0xFF run packet", {0x82, 0x01, 0x80}, 64, 2, 2, 1},
    {"ends between the pieces of a row", {0x81, 0x01}, 64, 2, 1, 0},
    // The second fill supplies one byte; the buffer's other three still hold
    // the first block's bytes, which must not be taken as packet bytes.
    {"stale bytes after a short fill", {0x02, 0xAA, 0xBB, 0x02, 0xCC}, 4, 2, 2, 1},
    // Only empty 0xFF runs: the output position never moves.
    {"endless empty 0xFF runs",
     [] {
         Bytes b;
         for (int i = 0; i < 5000; ++i) {
             b.push_back(0x80);
             b.push_back(0x00);
         }
         return b;
     }(),
     7, 1, 1, 0},
    {"empty 0xFF runs after complete rows", {0x81, 0x01, 0x80, 0x00, 0x80, 0x00}, 1, 1, 3, 1},
};

class DataEndingTest : public DecoderTest, public ::testing::WithParamInterface<EndCase>
{
};

TEST_P(DataEndingTest, BeforeTheLastRowFailsAfterTheRowsBefore)
{
    const EndCase& c = GetParam();
    // Stale content that would decode as rows if it were taken.
    testkernel::setAllocFill(0x01);
    // A buffer of one byte needs data.size() + 1 reads; the remaining allowance covers the
    // releases. A decoder that kept asking for data after the end would go over it.
    testkernel::setCallLimit(static_cast<int>(c.data.size()) + 16);
    EXPECT_EQ(decode(c.data, c.rowLength, c.height, c.readBufferSize), FLT_ERR_FORMAT);
    EXPECT_EQ(host.rows.size(), c.rowsDelivered);
    expectReleasedInOrder();
    EXPECT_EQ(testkernel::liveBlockCount(), 0);
    EXPECT_EQ(testkernel::openHandleCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Decoder, DataEndingTest, ::testing::ValuesIn(DATA_ENDING_CASES),
                         wpgtest::ByCaseName());

struct FirstReadCase {
    const char* name;
    testkernel::Fault fault;
    // The number of bytes a short read yields; the failing read has no use for it.
    int32_t amount;
    size_t rowsDelivered;
};

// Three bytes are 02 01 02, a complete row 0, so one row arrives; a failed read leaves no data and
// no rows.
const FirstReadCase FIRST_READ_CASES[] = {
    {"read fails", testkernel::Fault::NegativeResult, 0, 0},
    {"read gives three of six bytes", testkernel::Fault::ShortRead, 3, 1},
};

class FirstReadTest : public DecoderTest, public ::testing::WithParamInterface<FirstReadCase>
{
};

TEST_P(FirstReadTest, ShortOrFailedEndsTheData)
{
    const FirstReadCase& c = GetParam();
    testkernel::setAllocFill(0x01);
    testkernel::inject({Op::Read, 1, c.fault, c.amount});
    EXPECT_EQ(decode({0x02, 0x01, 0x02, 0x82, 0x03, 0x00}, 2, 2, 64), FLT_ERR_FORMAT);
    EXPECT_EQ(host.rows.size(), c.rowsDelivered);
    // A read that yields less than was asked for counts as the end of the data: the three bytes
    // still in the file are not fetched by a second read.
    EXPECT_EQ(testkernel::callCount(Op::Read), 1);
    expectReleasedInOrder();
}

INSTANTIATE_TEST_SUITE_P(Decoder, FirstReadTest, ::testing::ValuesIn(FIRST_READ_CASES),
                         wpgtest::ByCaseName());

// Row buffer of 20 bytes for a row of 1 byte, with 300 guard bytes after it
// in the same block: the last row's packet runs far past the row buffer.

struct PacketBoundsCase {
    const char* name;
    Bytes data;
    uint8_t value;
};

// Each packet is longer than the 20-byte row buffer and fills it with one value, so a single byte
// is enough to describe the expected content.
const PacketBoundsCase PACKET_BOUNDS_CASES[] = {
    {"run of 127", {0xFF, 0x07}, 0x07},
    {"0xFF run of 255", {0x80, 0xFF}, 0xFF},
    {"literal of 127",
     [] {
         Bytes b{0x7F};
         b.insert(b.end(), 127, 0x3E);
         return b;
     }(),
     0x3E},
};

class PacketBoundsTest : public DecoderTest, public ::testing::WithParamInterface<PacketBoundsCase>
{
};

TEST_P(PacketBoundsTest, NeverWriteBeyondTheRowBuffer)
{
    const PacketBoundsCase& c = GetParam();
    // The same 4 * 1 + 16 that decode() would choose itself for a row of 1 byte.
    constexpr int32_t CAPACITY = 20;
    // The longest packet writes 255 bytes, 235 more than the capacity, so even an uncut packet
    // would end inside the guard, where the test can see it.
    constexpr int32_t GUARD = 300;
    EXPECT_EQ(decode(c.data, 1, 1, 4096, CAPACITY, GUARD), FLT_OK);
    ASSERT_EQ(host.blocks.size(), 1u);
    const Bytes& block = host.blocks[0];
    // The part that fits is written in full: the packet is cut at the capacity, not dropped. Being
    // the last row, it is delivered despite its excess.
    EXPECT_EQ(Bytes(block.begin(), block.begin() + CAPACITY), Bytes(CAPACITY, c.value));
    EXPECT_EQ(Bytes(block.begin() + CAPACITY, block.end()), Bytes(GUARD, SENTINEL));
    expectReleasedInOrder();
}

INSTANTIATE_TEST_SUITE_P(Decoder, PacketBoundsTest, ::testing::ValuesIn(PACKET_BOUNDS_CASES),
                         wpgtest::ByCaseName());

// The run claims 127 bytes for a row of 1 while the buffer holds 20. Row 0 is not the last of the
// two, so the overrun ends the decoding before it is delivered.
TEST_F(DecoderTest, OverrunBeyondTheRowBufferStillStopsAnEarlyRow)
{
    // The cut-off bytes still count towards the row's end.
    EXPECT_EQ(decode({0xFF, 0x07, 0x81, 0x01}, 1, 2, 4096, 20), FLT_STOPPED);
    EXPECT_TRUE(host.rows.empty());
    expectReleasedInOrder();
}

}  // namespace
