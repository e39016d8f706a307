// fltSave's exits: what each failure releases, in which order, what it
// returns and what it leaves in the file; and the refusal of prepared images
// that no file could hold.
#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/case_names.h"
#include "tests/unit/save_fixture.h"

namespace
{

using namespace savetest;
using Seq = std::vector<std::string>;
using wpgtest::operator<<;

// An 8-bit image of 300 rows of 500 random bytes, no two neighbours equal, so
// every row is four literal packets of 504 bytes; the data fills four blocks
// and part of a fifth.
void setLargeImage(Host& h)
{
    Bytes rows = randomBytes(500 * 300, 4242);
    for (size_t i = 1; i < rows.size(); ++i) {
        if (i % 500 != 0 && rows[i] == rows[i - 1]) {
            rows[i] = static_cast<uint8_t>(rows[i] + 1);
            if (i + 1 < rows.size() && rows[i] == rows[i + 1]) {
                rows[i] = static_cast<uint8_t>(rows[i] + 1);
            }
        }
    }
    h.setImage(500, 300, 8, distinctPalette(256), rows);
}

// The complete file of an image, saved once without faults for comparison.
Bytes cleanFile(void (*setImage)(Host&), int32_t bits)
{
    tk::reset();
    Host h;
    setImage(h);
    FltSaveParams p = h.params("clean.wpg", bits);
    EXPECT_EQ(fltSave(&p), FLT_OK);
    Bytes out = tk::fileBytes("clean.wpg");
    tk::reset();
    return out;
}

Bytes prefix(const Bytes& b, size_t n)
{
    return Bytes(b.begin(), b.begin() + static_cast<long>(std::min(n, b.size())));
}

// The first n bytes of a complete 8-bit file as a save that stopped early
// leaves them: the bitmap length at 802 still announces an empty record.
Bytes unpatchedPrefix(const Bytes& clean, size_t n)
{
    Bytes out = prefix(clean, n);
    const uint8_t unpatched[4] = {0x00, 0x80, 0x00, 0x00};
    for (size_t i = 0; i < 4 && 802 + i < out.size(); ++i) {
        out[802 + i] = unpatched[i];
    }
    return out;
}

class UnsupportedRequestedDepthTest : public SaveTest, public ::testing::WithParamInterface<int32_t>
{
};

TEST_P(UnsupportedRequestedDepthTest, TouchesNothing)
{
    host->setImage(8, 2, 1, {{0, 0, 0}, {255, 255, 255}}, {0, 0});
    EXPECT_EQ(save(GetParam()), FLT_ERR_DEPTH);
    EXPECT_TRUE(sequence().empty());
    EXPECT_FALSE(tk::hasFile("out.wpg"));
}

INSTANTIATE_TEST_SUITE_P(Save, UnsupportedRequestedDepthTest,
                         ::testing::Values(0, 2, 3, 16, 24, 32, -1, 9),
                         wpgtest::ByNumber{"requestedBits"});

class FailedPrepareTest : public SaveTest, public ::testing::WithParamInterface<int32_t>
{
};

TEST_P(FailedPrepareTest, IsCleanedUpAndPassedOn)
{
    const int32_t value = GetParam();
    host->setImage(8, 2, 1, {{0, 0, 0}, {255, 255, 255}}, {0, 0});
    host->prepareResult = value;
    EXPECT_EQ(save(1), value);
    EXPECT_EQ(sequence(), (Seq{"prepare", "cleanup"}));
    EXPECT_FALSE(tk::hasFile("out.wpg"));
}

INSTANTIATE_TEST_SUITE_P(Save, FailedPrepareTest, ::testing::Values(0, -1, -3, -14, INT32_MIN),
                         wpgtest::ByNumber{"prepareFn returns"});

TEST_F(SaveTest, FailedCreateIsCleanedUp)
{
    host->setImage(8, 2, 1, {{0, 0, 0}, {255, 255, 255}}, {0, 0});
    tk::inject({tk::Op::Open, 1, tk::Fault::BadHandle});
    EXPECT_EQ(save(1), FLT_ERR_CREATE);
    EXPECT_EQ(sequence(), (Seq{"prepare", "open out.wpg 0x8302 0x80 -> -1", "cleanup"}));
    EXPECT_FALSE(tk::hasFile("out.wpg"));
}

TEST_F(SaveTest, FailedAllocationClosesThenCleansUp)
{
    host->setImage(8, 2, 1, {{0, 0, 0}, {255, 255, 255}}, {0, 0});
    tk::inject({tk::Op::Alloc, 1, tk::Fault::NullBlock});
    EXPECT_EQ(save(1), FLT_ERR_NOMEM);
    EXPECT_EQ(sequence(), (Seq{"prepare", "open out.wpg 0x8302 0x80 -> 3", "alloc 32768 -> null",
                               "close 3", "cleanup"}));
    EXPECT_TRUE(tk::hasFile("out.wpg"));
    EXPECT_TRUE(file().empty());
    EXPECT_TRUE(host->fetchCalls.empty());
}

struct FetchFailure {
    const char* name;
    int failAt;      // 1-based fetch call
    int32_t result;  // what it returns
};

class FailedFetchTest : public SaveTest, public ::testing::WithParamInterface<FetchFailure>
{
};

// A fetch returning anything but 1 stops the save with that value: the file
// keeps only the whole blocks already written, without end record or patch.
TEST_P(FailedFetchTest, StopsWithItsValue)
{
    const FetchFailure& c = GetParam();
    const Bytes clean = cleanFile(setLargeImage, 8);
    ASSERT_GT(clean.size(), 4u * 32768u);
    setLargeImage(*host);
    host->failFetchCall = c.failAt;
    host->fetchFailure = c.result;
    EXPECT_EQ(save(8), c.result);
    EXPECT_EQ(static_cast<int>(host->fetchCalls.size()), c.failAt);
    // Rows before the failing one produced (c.failAt - 1) x 504 bytes of data.
    const size_t produced = 816 + static_cast<size_t>(c.failAt - 1) * 504;
    const size_t whole = produced / 32768 * 32768;
    EXPECT_EQ(file(), unpatchedPrefix(clean, whole));
    const Seq seq = sequence();
    ASSERT_GE(seq.size(), 4u);
    EXPECT_EQ(Seq(seq.end() - 4, seq.end()),
              (Seq{"fetch " + std::to_string(c.failAt - 1), "free #1", "cleanup", "close 3"}));
    EXPECT_EQ(tk::callCount(tk::Op::Seek), 0) << "no patch";
    EXPECT_EQ(tk::callCount(tk::Op::Write), static_cast<int>(whole / 32768));
}

INSTANTIATE_TEST_SUITE_P(Save, FailedFetchTest,
                         ::testing::Values(FetchFailure{"first row returns 0", 1, 0},
                                           FetchFailure{"first row returns 2", 1, 2},
                                           FetchFailure{"second row returns -7", 2, -7},
                                           FetchFailure{"row 200 returns 0", 200, 0},
                                           FetchFailure{"last row returns -1", 300, -1}),
                         wpgtest::ByCaseName());

TEST_F(SaveTest, FailedFetchOfSmallImageLeavesEmptyFile)
{
    host->setImage(8, 2, 1, {{0, 0, 0}, {255, 255, 255}}, {0, 0});
    host->failFetchCall = 1;
    host->fetchFailure = 0;
    EXPECT_EQ(save(1), 0);
    EXPECT_EQ(sequence(), (Seq{"prepare", "open out.wpg 0x8302 0x80 -> 3", "alloc 32768 -> #1",
                               "fetch 0", "free #1", "cleanup", "close 3"}));
    EXPECT_TRUE(tk::hasFile("out.wpg"));
    EXPECT_TRUE(file().empty());
}

struct BlockWriteFailure {
    const char* name;
    int nth;  // which full-block write fails
    tk::Fault fault;
    int32_t amount;
    size_t kept;  // bytes the file keeps
};

class ShortBlockWriteTest : public SaveTest, public ::testing::WithParamInterface<BlockWriteFailure>
{
};

// A full-block write that falls short stops at once with -5: no more fetches,
// no flush, no end record, no patch.
TEST_P(ShortBlockWriteTest, StopsWithWriteError)
{
    const BlockWriteFailure& c = GetParam();
    const Bytes clean = cleanFile(setLargeImage, 8);
    setLargeImage(*host);
    tk::inject({tk::Op::Write, c.nth, c.fault, c.amount});
    EXPECT_EQ(save(8), FLT_ERR_WRITE);
    EXPECT_EQ(file(), unpatchedPrefix(clean, c.kept));
    // The row during which the block filled is the last one fetched.
    const size_t lastRow = (static_cast<size_t>(c.nth) * 32768 - 1 - 816) / 504;
    EXPECT_EQ(host->fetchedRows.size(), lastRow + 1);
    EXPECT_EQ(tk::callCount(tk::Op::Write), c.nth);
    EXPECT_EQ(tk::callCount(tk::Op::Seek), 0);
    const Seq seq = sequence();
    EXPECT_EQ(Seq(seq.end() - 3, seq.end()), (Seq{"free #1", "cleanup", "close 3"}));
}

INSTANTIATE_TEST_SUITE_P(
    Save, ShortBlockWriteTest,
    ::testing::Values(
        BlockWriteFailure{"first block one byte short", 1, tk::Fault::ShortWrite, 32767, 32767},
        BlockWriteFailure{"third block half written", 3, tk::Fault::ShortWrite, 16384,
                          2 * 32768 + 16384},
        BlockWriteFailure{"first block negative", 1, tk::Fault::NegativeResult, 0, 0},
        BlockWriteFailure{"second block negative", 2, tk::Fault::NegativeResult, 0, 32768}),
    wpgtest::ByCaseName());

// A short final flush still gets the end record, at the position the short
// write reached, and a length patched from there; the save returns -5.
TEST_F(SaveTest, ShortFinalFlushIsFinishedButReported)
{
    host->setImage(8, 2, 1, {{0, 0, 0}, {255, 255, 255}}, {0xFF, 0xFF});
    tk::inject({tk::Op::Write, 1, tk::Fault::ShortWrite, 50});
    EXPECT_EQ(save(1), FLT_ERR_WRITE);
    EXPECT_EQ(sequence(),
              (Seq{"prepare", "open out.wpg 0x8302 0x80 -> 3", "alloc 32768 -> #1", "fetch 0",
                   "fetch 1", "write 3 56 -> 50", "seek 3 0 1 -> 50", "write 3 2 -> 2",
                   "seek 3 38 0 -> 38", "write 3 4 -> 4", "free #1", "cleanup", "close 3"}));
    const Bytes got = file();
    ASSERT_EQ(got.size(), 52u);
    // L = 50 - 38 - 4 = 8.
    EXPECT_EQ(Bytes(got.begin() + 38, got.begin() + 42), (Bytes{0x00, 0x80, 0x08, 0x00}));
    EXPECT_EQ(Bytes(got.begin() + 50, got.end()), (Bytes{0x10, 0x00}));
}

TEST_F(SaveTest, FailedFinalFlushOfLargeFileIsReported)
{
    const Bytes clean = cleanFile(setLargeImage, 8);
    const int whole = static_cast<int>((clean.size() - 2) / 32768);
    setLargeImage(*host);
    tk::inject({tk::Op::Write, whole + 1, tk::Fault::NegativeResult});
    EXPECT_EQ(save(8), FLT_ERR_WRITE);
    const Bytes got = file();
    const size_t end = static_cast<size_t>(whole) * 32768;
    ASSERT_EQ(got.size(), end + 2);
    EXPECT_EQ(prefix(got, 802), prefix(clean, 802));
    EXPECT_EQ(Bytes(got.begin() + 806, got.begin() + static_cast<long>(end)),
              Bytes(clean.begin() + 806, clean.begin() + static_cast<long>(end)));
    const uint32_t length = static_cast<uint32_t>(end - 806);
    EXPECT_EQ(Bytes(got.begin() + 802, got.begin() + 806),
              (Bytes{static_cast<uint8_t>(length >> 16), 0x80, static_cast<uint8_t>(length),
                     static_cast<uint8_t>(length >> 8)}));
    EXPECT_EQ(Bytes(got.end() - 2, got.end()), (Bytes{0x10, 0x00}));
}

// Images for the back-patch failures: each depth within one block, and an
// 8-bit image whose data spans five blocks.
struct BackPatchImage {
    const char* name;
    void (*set)(Host&);
    int32_t bits;
};

const BackPatchImage BACK_PATCH_IMAGES[] = {
    {"depth 1",
     [](Host& h) {
         h.setImage(16, 3, 1, {{0, 0, 0}, {255, 255, 255}}, randomBytes(6, 11));
     },
     1},
    {"depth 4", [](Host& h) { h.setImage(9, 5, 4, distinctPalette(16), randomBytes(25, 12)); }, 4},
    {"depth 8", [](Host& h) { h.setImage(40, 6, 8, distinctPalette(256), randomBytes(240, 13)); },
     8},
    {"depth 8 over five blocks", setLargeImage, 8},
};

// The four calls of the end record and the length patch, in their order.
enum class BackPatchCall { PositionSeek, EndRecordWrite, LengthSeek, PatchWrite };

struct BackPatchFault {
    std::string name;
    size_t image;
    BackPatchCall call;
    bool negative;  // -1, else a count of 1 or a wrong position
};

std::vector<BackPatchFault> backPatchFaults()
{
    const std::pair<BackPatchCall, const char*> calls[] = {
        {BackPatchCall::PositionSeek, "position seek"},
        {BackPatchCall::EndRecordWrite, "end record write"},
        {BackPatchCall::LengthSeek, "seek back"},
        {BackPatchCall::PatchWrite, "patch write"}};
    std::vector<BackPatchFault> out;
    for (size_t i = 0; i < std::size(BACK_PATCH_IMAGES); ++i) {
        for (const auto& [call, what] : calls) {
            for (const bool negative : {true, false}) {
                const bool seek =
                    call == BackPatchCall::PositionSeek || call == BackPatchCall::LengthSeek;
                const char* how = negative ? "-1" : (seek ? "wrong position" : "count 1");
                out.push_back({std::string(BACK_PATCH_IMAGES[i].name) + ", " + what + " " + how, i,
                               call, negative});
            }
        }
    }
    return out;
}

class BackPatchFailureTest : public SaveTest, public ::testing::WithParamInterface<BackPatchFault>
{
};

// A failed end record, seek or length patch, or a position other than the end
// of the data, is a failed save: it stops there, releases the block, calls
// cleanupFn, closes the file and returns -5, leaving the bytes written so far.
TEST_P(BackPatchFailureTest, StopsThereWithWriteError)
{
    const BackPatchFault& c = GetParam();
    const BackPatchImage& image = BACK_PATCH_IMAGES[c.image];
    image.set(*host);
    ASSERT_EQ(save(image.bits), FLT_OK);
    const Seq clean = sequence();
    const std::vector<tk::Call> cleanCalls = tk::calls();
    const Bytes cleanBytes = file();
    std::vector<size_t> seeks, writes;  // positions in the merged sequence
    for (size_t i = 0; i < clean.size(); ++i) {
        if (clean[i].rfind("seek ", 0) == 0) {
            seeks.push_back(i);
        } else if (clean[i].rfind("write ", 0) == 0) {
            writes.push_back(i);
        }
    }
    ASSERT_EQ(seeks.size(), 2u);
    ASSERT_GE(writes.size(), 3u);
    int64_t end = -1, lengthAt = -1;
    for (const tk::Call& k : cleanCalls) {
        if (k.op == tk::Op::Seek) {
            (end < 0 ? end : lengthAt) = k.result;
        }
    }
    ASSERT_EQ(static_cast<size_t>(end) + 2, cleanBytes.size());

    // Which call fails, the fault, what it reports, and how many bytes of the
    // complete file are then in place (the patch counted from lengthAt).
    const int dataWrites = static_cast<int>(writes.size()) - 2;
    tk::FaultSpec fault{tk::Op::Seek, 1, tk::Fault::NegativeResult};
    size_t failedAt = seeks[0];
    int64_t reported = -1;
    size_t kept = static_cast<size_t>(end);
    size_t patched = 0;
    switch (c.call) {
    case BackPatchCall::PositionSeek:
        reported = c.negative ? -1 : end - 1;
        fault = {tk::Op::Seek, 1, c.negative ? tk::Fault::NegativeResult : tk::Fault::WrongPosition,
                 static_cast<int32_t>(reported)};
        break;
    case BackPatchCall::EndRecordWrite:
        failedAt = writes[writes.size() - 2];
        reported = c.negative ? -1 : 1;
        fault = {tk::Op::Write, dataWrites + 1,
                 c.negative ? tk::Fault::NegativeResult : tk::Fault::ShortWrite, 1};
        kept += c.negative ? 0 : 1;
        break;
    case BackPatchCall::LengthSeek:
        failedAt = seeks[1];
        reported = c.negative ? -1 : lengthAt + 1;
        fault = {tk::Op::Seek, 2, c.negative ? tk::Fault::NegativeResult : tk::Fault::WrongPosition,
                 static_cast<int32_t>(reported)};
        kept += 2;
        break;
    case BackPatchCall::PatchWrite:
        failedAt = writes.back();
        reported = c.negative ? -1 : 1;
        fault = {tk::Op::Write, dataWrites + 2,
                 c.negative ? tk::Fault::NegativeResult : tk::Fault::ShortWrite, 1};
        kept += 2;
        patched = c.negative ? 0 : 1;
        break;
    }

    tk::reset();
    tk::setCallLimit(100000);
    events.clear();
    host = std::make_unique<Host>();
    host->onCall = [this](const std::string& what) { events.emplace_back(tk::totalCalls(), what); };
    image.set(*host);
    tk::inject(fault);
    EXPECT_EQ(save(image.bits), FLT_ERR_WRITE);

    // The calls of the complete save up to the failed one, then only the
    // releases, in the order of every exit that holds the block.
    Seq expected(clean.begin(), clean.begin() + static_cast<long>(failedAt) + 1);
    std::string& failed = expected.back();
    failed = failed.substr(0, failed.rfind("-> ") + 3) + std::to_string(reported);
    expected.insert(expected.end(), {"free #1", "cleanup", "close 3"});
    EXPECT_EQ(sequence(), expected);

    // The complete file's bytes as far as they got, the length bytes as they
    // were before the patch, but for the patch bytes that were written.
    Bytes want = prefix(cleanBytes, kept);
    const uint8_t unpatched[4] = {0x00, 0x80, 0x00, 0x00};
    for (size_t i = patched; i < 4; ++i) {
        want[static_cast<size_t>(lengthAt) + i] = unpatched[i];
    }
    EXPECT_EQ(file(), want);
}

INSTANTIATE_TEST_SUITE_P(Save, BackPatchFailureTest, ::testing::ValuesIn(backPatchFaults()),
                         wpgtest::ByCaseName());

// Until the patch, the length bytes announce an empty record: a file whose
// save stopped early never claims a length it does not have.
TEST_F(SaveTest, UnpatchedLengthIsDefinite)
{
    const Bytes clean = cleanFile(setLargeImage, 8);
    setLargeImage(*host);
    host->failFetchCall = 100;
    tk::setAllocFill(0x5A);
    EXPECT_EQ(save(8), 0);
    const Bytes got = file();
    ASSERT_GE(got.size(), 32768u);
    EXPECT_EQ(Bytes(got.begin() + 800, got.begin() + 806),
              (Bytes{0x0B, 0xFF, 0x00, 0x80, 0x00, 0x00}));
    // Every other byte of the first block is the complete file's.
    EXPECT_EQ(got, unpatchedPrefix(clean, 32768));
}

struct BadPrepared {
    const char* name;
    void (*change)(Host&);
    int32_t result;
};

class UnusablePreparedImageTest : public SaveTest, public ::testing::WithParamInterface<BadPrepared>
{
};

// Descriptors a prepareFn may hand back that no file can hold: refused after
// cleanupFn and before any file is created.
TEST_P(UnusablePreparedImageTest, IsRefusedBeforeTheFile)
{
    const BadPrepared& c = GetParam();
    host->setImage(8, 2, 1, {{0, 0, 0}, {255, 255, 255}}, {0, 0});
    c.change(*host);
    EXPECT_EQ(save(1), c.result);
    EXPECT_EQ(sequence(), (Seq{"prepare", "cleanup"}));
    EXPECT_FALSE(tk::hasFile("out.wpg"));
}

const BadPrepared BAD_PREPARED[] = {
    {"no prepared image", [](Host& h) { h.handBackNoImage = true; }, FLT_ERR_NOMEM},
    {"no row buffer", [](Host& h) { h.handBackNoRowBuffer = true; }, FLT_ERR_NOMEM},
    {"depth 0", [](Host& h) { h.prepared.bitsPerPixel = 0; }, FLT_ERR_DEPTH},
    {"depth 2", [](Host& h) { h.prepared.bitsPerPixel = 2; }, FLT_ERR_DEPTH},
    {"depth 24", [](Host& h) { h.prepared.bitsPerPixel = 24; }, FLT_ERR_DEPTH},
    {"depth -8", [](Host& h) { h.prepared.bitsPerPixel = -8; }, FLT_ERR_DEPTH},
    {"width 65536", [](Host& h) { h.prepared.width = 65536; }, FLT_ERR_FORMAT},
    {"width -1", [](Host& h) { h.prepared.width = -1; }, FLT_ERR_FORMAT},
    {"width INT32_MIN", [](Host& h) { h.prepared.width = INT32_MIN; }, FLT_ERR_FORMAT},
    {"height 65536", [](Host& h) { h.prepared.height = 65536; }, FLT_ERR_FORMAT},
    {"height -2", [](Host& h) { h.prepared.height = -2; }, FLT_ERR_FORMAT},
    {"source height -1", [](Host& h) { h.source.height = -1; }, FLT_ERR_FORMAT},
    {"source height 65536", [](Host& h) { h.source.height = 65536; }, FLT_ERR_FORMAT},
    {"source height INT32_MAX", [](Host& h) { h.source.height = INT32_MAX; }, FLT_ERR_FORMAT},
};

INSTANTIATE_TEST_SUITE_P(Save, UnusablePreparedImageTest, ::testing::ValuesIn(BAD_PREPARED),
                         wpgtest::ByCaseName());

// The largest sizes a word holds are written as they are.
TEST_F(SaveTest, WordSizedDimensionsAreAccepted)
{
    host->setImage(65535, 1, 1, {{0, 0, 0}, {255, 255, 255}}, Bytes(8192, 0x00));
    host->prepared.height = 65535;
    ASSERT_EQ(save(1), FLT_OK);
    const Bytes got = file();
    EXPECT_EQ(Bytes(got.begin() + 20, got.begin() + 24), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(Bytes(got.begin() + 42, got.begin() + 46), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    // 8192 zero bytes: 65 runs of 126 and one of 2.
    EXPECT_EQ(got.size(), 52u + 66u * 2u + 2u);
}

struct ColorCountCase {
    const char* name;
    int32_t bits;
    int32_t colorsUsed;
    int written;  // entries in the colour map
};

class ColorCountTest : public SaveTest, public ::testing::WithParamInterface<ColorCountCase>
{
};

// colorsUsed is held to the colour table; a map too long for the one-byte
// length form is written in the word form.  Either way the file is valid and
// its entries are the table's.
TEST_P(ColorCountTest, OutsideTheShortFormStillGivesAValidMap)
{
    const ColorCountCase& c = GetParam();
    std::vector<Rgb> table = distinctPalette(256);
    table[0].red = 0;
    host->setImage(8, 1, c.bits, table, {0x42, 0x42, 0x42, 0x42});
    host->prepared.colorsUsed = c.colorsUsed;
    ASSERT_EQ(save(c.bits), FLT_OK);
    const std::vector<Rgb> mapped(table.begin(), table.begin() + c.written);
    const int32_t rowLength = savehost::packedRowLength(8, c.bits);
    const Bytes pixels =
        rowLength == 1 ? Bytes{0x01, 0x42} : Bytes{static_cast<uint8_t>(0x80 | rowLength), 0x42};
    const Bytes expected = wpgtest::WpgBuilder()
                               .header()
                               .start(8, 1)
                               .colorMap(0, static_cast<uint16_t>(c.written), rgbBytes(mapped))
                               .bitmap1(8, 1, static_cast<uint16_t>(c.bits), pixels)
                               .end()
                               .bytes();
    EXPECT_EQ(file(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Save, ColorCountTest,
    ::testing::Values(ColorCountCase{"depth 4, 84 colours", 4, 84, 84},
                      ColorCountCase{"depth 4, 255 colours", 4, 255, 255},
                      ColorCountCase{"depth 1, 256 colours", 1, 256, 256},
                      ColorCountCase{"depth 1, 1000 colours", 1, 1000, 256},
                      ColorCountCase{"depth 4, INT32_MAX colours", 4, INT32_MAX, 256},
                      ColorCountCase{"depth 4, -1 colours", 4, -1, 0},
                      ColorCountCase{"depth 1, INT32_MIN colours", 1, INT32_MIN, 0}),
    wpgtest::ByCaseName());

}  // namespace
