// The header check and record walk, run against in-memory files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/small_wpg_file.h"
#include "tests/support/test_kernel.h"
#include "tests/support/wpg_builder.h"
#include "wpg/wpg_scan.h"

namespace
{

using testkernel::Call;
using testkernel::Op;
using wpgtest::Bytes;
using wpgtest::Form;
using wpgtest::WpgBuilder;

// Fills the result and its guard before each walk. A byte that still holds it afterwards counts as
// not written, so test data compared with the palette must not contain it.
constexpr uint8_t SENTINEL = 0xA7;
// The same fill as an int32_t field reads it back. The cast keeps the comparison signed, like the
// fields themselves.
constexpr int32_t SENTINEL_WORD = static_cast<int32_t>(0xA7A7A7A7u);
// Far above what any walk here needs; a walk that loops aborts the run.
constexpr int CALL_LIMIT = 20000;

// What one call of scan() leaves for the tests to check. Everything here is a copy, so it stays
// usable after the handle is closed and after the next scan() resets the test kernel.
struct ScanRun {
    int32_t status = 0;
    WpgScanResult result;
    int64_t position = -1;    // where the walk left the file
    std::vector<Call> calls;  // the walk's kernel calls only
    int32_t handle = -1;
    int64_t fileSize = 0;

    // Builds a new vector on each call. A caller that needs a begin and an end iterator must keep
    // one copy, because iterators from two calls belong to different vectors.
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (const Call& c : calls) {
            out.push_back(c.text);
        }
        return out;
    }
};

// Reads that began at or past the end of the file, found by replaying the
// recorded positions: seeks set it, reads move it by what they report.
std::vector<int64_t> readPositions(const ScanRun& run);

// Counts by where a read starts, not by how much it returned. In a 58-byte file a read starting at
// 57 does not count even if it comes back short, while one starting at 58 does.
int readsAtOrPastEnd(const ScanRun& run)
{
    int count = 0;
    for (int64_t from : readPositions(run)) {
        count += from >= run.fileSize ? 1 : 0;
    }
    return count;
}

// Where each read of the walk began.
std::vector<int64_t> readPositions(const ScanRun& run)
{
    std::vector<int64_t> out;
    int64_t position = 0;
    for (const Call& c : run.calls) {
        // A seek's result is the new absolute position, so the replay need not look at the origin.
        // A failed seek has a negative result and leaves the position where it was.
        if (c.op == Op::Seek && c.result >= 0) {
            position = c.result;
        } else if (c.op == Op::Read) {
            out.push_back(position);
            // A read moves the position by the bytes it delivered, not by those requested; a
            // failed or empty read moves nothing.
            position += c.result > 0 ? c.result : 0;
        }
    }
    return out;
}

// Holds only once the handle under test is closed, which is why scan() calls it after
// closeForTest().
void expectKernelClean()
{
    EXPECT_EQ(testkernel::liveBlockCount(), 0);
    EXPECT_EQ(testkernel::openHandleCount(), 0);
    EXPECT_TRUE(testkernel::misuse().empty());
}

// Runs the walk on `file` from offset 0 with a sentinel-filled result.
ScanRun scan(const Bytes& file, int32_t wantPalette,
             const std::vector<testkernel::FaultSpec>& faults = {})
{
    // Tests call scan() many times in a loop, so each run starts from a reset test kernel that
    // then receives its limit and its one file.
    testkernel::reset();
    testkernel::setCallLimit(CALL_LIMIT);
    testkernel::addFile("in.wpg", file);
    ScanRun run;
    // Four int32_t fields make 16 bytes and 256 entries of three bytes make 768. With padding
    // behind the palette, a write one byte too far would land there and miss the guard.
    static_assert(sizeof(WpgScanResult) == 16 + 768, "no padding after the palette");
    run.fileSize = static_cast<int64_t>(file.size());
    // The result sits in front of guard bytes, so a write past its palette shows.
    struct Guarded {
        WpgScanResult result;
        uint8_t guard[1024];
    } guarded;
    std::memset(&guarded, SENTINEL, sizeof guarded);
    run.handle = testkernel::openForTest("in.wpg");
    // Faults go in after the file is open and right before the walk, so a fault on read 1 hits the
    // walk's header read.
    for (const testkernel::FaultSpec& f : faults) {
        testkernel::inject(f);
    }
    run.status = wpgScanFile(run.handle, &guarded.result, wantPalette);
    run.result = guarded.result;
    for (uint8_t g : guarded.guard) {
        EXPECT_EQ(g, SENTINEL) << "write past the result";
    }
    // The calls are copied before the position is queried, because that query is itself a kernel
    // seek and would otherwise appear among the walk's calls.
    run.calls = testkernel::calls();
    run.position = kernSeek(run.handle, 0, KERN_SEEK_CUR);
    // The walk obtains no memory and opens or closes nothing.
    EXPECT_EQ(testkernel::callCount(Op::Alloc), 0);
    // The handle came from openForTest(), which does not count as Op::Open, so zero is right
    // although a file is open.
    EXPECT_EQ(testkernel::callCount(Op::Open), 0);
    EXPECT_EQ(testkernel::callCount(Op::Close), 0);
    testkernel::closeForTest(run.handle);
    expectKernelClean();
    return run;
}

// The walk must store the size only after it has read a whole bitmap head, so each failing run is
// checked with this. paletteCount is left out because it is set to 0 as soon as the header passes.
void expectSizeUntouched(const WpgScanResult& r)
{
    EXPECT_EQ(r.width, SENTINEL_WORD);
    EXPECT_EQ(r.height, SENTINEL_WORD);
    EXPECT_EQ(r.bitsPerPixel, SENTINEL_WORD);
}

// Both indexes are inclusive and count palette entries, not bytes: 4 to 255 checks bytes 12 to
// 767. The defaults cover the whole palette.
void expectPaletteUntouched(const WpgScanResult& r, int firstIndex = 0, int lastIndex = 255)
{
    for (int i = firstIndex * 3; i < (lastIndex + 1) * 3; ++i) {
        ASSERT_EQ(r.palette[i], SENTINEL) << "palette byte " << i;
    }
}

Bytes validHeader()
{
    return WpgBuilder().header().bytes();
}

// TearDown also runs when an ASSERT has ended the test body early, so the kernel state is checked
// in that case too.
class ScanTest : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        expectKernelClean();
    }
};

// ---------------------------------------------------------------- header

TEST_F(ScanTest, HeaderChecks)
{
    const Bytes records = WpgBuilder().bitmap1(7, 5, 4).bytes();
    // Puts one changed header byte in front of records that would otherwise be accepted, so a
    // failure can only come from that byte.
    auto withHeader = [&](std::size_t offset, uint8_t value) {
        Bytes file = validHeader();
        file[offset] = value;
        file.insert(file.end(), records.begin(), records.end());
        return file;
    };
    struct Case {
        const char* name;
        Bytes file;
        int32_t status;
    };
    // The lower-case letters show that the signature is compared exactly. Major version 0x81 shows
    // that its high bit is not masked off before the comparison with 1.
    const std::vector<Case> cases = {
        {"empty file", {}, FLT_ERR_SHORTHEADER},
        {"15 bytes", Bytes(SMALL_FILE.begin(), SMALL_FILE.begin() + 15), FLT_ERR_SHORTHEADER},
        {"signature byte 0", withHeader(0, 0xFE), FLT_ERR_FORMAT},
        {"signature byte 1", withHeader(1, 'w'), FLT_ERR_FORMAT},
        {"signature byte 2", withHeader(2, 'p'), FLT_ERR_FORMAT},
        {"signature byte 3", withHeader(3, 0x00), FLT_ERR_FORMAT},
        {"major version 0", withHeader(10, 0), FLT_ERR_FORMAT},
        {"major version 2", withHeader(10, 2), FLT_ERR_FORMAT},
        {"major version 0x81", withHeader(10, 0x81), FLT_ERR_FORMAT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScanRun run = scan(c.file, 1);
        EXPECT_EQ(run.status, c.status);
        // A header failure leaves the whole result as the caller had it.
        expectSizeUntouched(run.result);
        EXPECT_EQ(run.result.paletteCount, SENTINEL_WORD);
        expectPaletteUntouched(run.result);
        // A format failure has consumed the 16 header bytes and nothing of the records. After a
        // short header the position depends on where the file ended, so it is not checked.
        if (c.status == FLT_ERR_FORMAT) {
            EXPECT_EQ(run.position, 16);
        }
    }
}

TEST_F(ScanTest, HeaderIsOneReadOfSixteenBytesAndOnlyItsCountDecides)
{
    // The whole file is there, but the header read comes back short.
    const ScanRun run = scan(SMALL_FILE, 1, {{Op::Read, 1, testkernel::Fault::ShortRead, 15}});
    EXPECT_EQ(run.status, FLT_ERR_SHORTHEADER);
    // The count of 15 ends the walk at once. There is no second read for the missing byte,
    // although the file has it.
    ASSERT_EQ(run.calls.size(), 1u);
    EXPECT_EQ(run.calls[0].text, "read " + std::to_string(run.handle) + " 16 -> 15");
    EXPECT_EQ(run.result.paletteCount, SENTINEL_WORD);
}

TEST_F(ScanTest, HeaderBytesOutsideSignatureAndMajorVersionAreIgnored)
{
    struct Case {
        const char* name;
        wpgtest::HeaderOptions options;
    };
    // Each case starts from the default options and changes only the fields named, so the
    // signature and the major version stay valid throughout.
    std::vector<Case> cases(5);
    cases[0].name = "data offset 100";
    cases[0].options.dataOffset = 100;
    cases[1].name = "data offset 0";
    cases[1].options.dataOffset = 0;
    cases[2].name = "product and file type";
    cases[2].options.productType = 0xEE;
    cases[2].options.fileType = 0x00;
    cases[3].name = "minor version";
    cases[3].options.minorVersion = 0xFF;
    cases[4].name = "everything but the tested bytes";
    cases[4].options.dataOffset = 0xFFFFFFFF;
    cases[4].options.productType = 0xFF;
    cases[4].options.fileType = 0xFF;
    cases[4].options.minorVersion = 0xFF;
    cases[4].options.trailer = 0xFFFFFFFF;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WpgBuilder b;
        b.header(c.options).start(7, 5);
        b.bitmap1(7, 5, 4, {0x01, 0x00});
        const ScanRun run = scan(b.bytes(), 1);
        ASSERT_EQ(run.status, FLT_OK);
        EXPECT_EQ(run.result.width, 7);
        EXPECT_EQ(run.result.height, 5);
        EXPECT_EQ(run.result.bitsPerPixel, 4);
        // The builder wrote two pixel bytes and no end record, so the pixel data starts two bytes
        // before the end of the file.
        EXPECT_EQ(run.position, static_cast<int64_t>(b.size()) - 2);
        // The first record is read right after the header, wherever the data
        // offset points.
        EXPECT_EQ(run.texts()[1], "read " + std::to_string(run.handle) + " 1 -> 1");
        // A seek by 0 from the current position tells the walk where it is. After the 16 header
        // bytes and the type byte that is 17, the base from which the next record's offset is
        // computed.
        EXPECT_EQ(run.texts()[2], "seek " + std::to_string(run.handle) + " 0 1 -> 17");
    }
}

// ---------------------------------------------------------------- records

TEST_F(ScanTest, SkipsRecordsByTheirLengthInEveryForm)
{
    // lengthBytes is the size of the length field including the 0xFF escape: 1 for short, 3 for
    // medium and 5 for long.
    struct Case {
        const char* name;
        uint8_t type;
        Form form;
        uint32_t length;
        int lengthBytes;
        int32_t wantPalette;
    };
    // The lengths sit at the limits of each form. Short ends at 254 because 0xFF is the escape,
    // and medium ends at 32767 because the top bit of its word marks the long form. Unknown types
    // and the start record are skipped like the rest, and so is a colour map when no palette is
    // wanted.
    const std::vector<Case> cases = {
        {"short 0", 0x01, Form::Short, 0, 1, 1},
        {"short start record", 0x0F, Form::Short, 6, 1, 1},
        {"short 254", 0x02, Form::Short, 254, 1, 1},
        {"medium 0", 0x03, Form::Medium, 0, 3, 1},
        {"medium 10 (FF 0A 00)", 0x04, Form::Medium, 10, 3, 1},
        {"medium 255", 0x05, Form::Medium, 255, 3, 1},
        {"medium 32767", 0x06, Form::Medium, 32767, 3, 1},
        {"long 0 (FF 00 80 00 00)", 0x07, Form::Long, 0, 5, 1},
        {"long 10", 0x08, Form::Long, 10, 5, 1},
        {"long 65536", 0x09, Form::Long, 65536, 5, 1},
        {"long 70001", 0x0A, Form::Long, 70001, 5, 1},
        {"type 0x00", 0x00, Form::Short, 3, 1, 1},
        {"type 0xFF", 0xFF, Form::Medium, 3, 3, 1},
        {"colour map not wanted, short", 0x0E, Form::Short, 10, 1, 0},
        {"colour map not wanted, long", 0x0E, Form::Long, 10, 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Content that would mislead a walk that read it: bitmap type bytes.
        const Bytes content(c.length, 0x0B);
        WpgBuilder b;
        b.header().record(c.type, content, c.form);
        const int64_t bitmapAt = static_cast<int64_t>(b.size());
        // Width 300 needs both bytes of its word, and neither 300 nor 200 can come from the
        // skipped content of 0x0B bytes.
        b.bitmap2(300, 200, 8, {0x01, 0x02}, Form::Short);
        const ScanRun run = scan(b.bytes(), c.wantPalette);
        ASSERT_EQ(run.status, FLT_OK);
        EXPECT_EQ(run.result.width, 300);
        EXPECT_EQ(run.result.height, 200);
        EXPECT_EQ(run.result.bitsPerPixel, 8);
        EXPECT_EQ(run.result.paletteCount, 0);
        expectPaletteUntouched(run.result);
        // The bitmap's type and short length take 2 bytes. Its ten leading bytes and five words
        // take another 20.
        EXPECT_EQ(run.position, bitmapAt + 2 + 20);
        // One seek to the next record, P + length bytes + n with P = 17.
        EXPECT_EQ(bitmapAt, 17 + c.lengthBytes + static_cast<int64_t>(c.length));
        const std::string h = std::to_string(run.handle);
        // The walk skips with an absolute seek, origin 0, so the expected text holds the target
        // offset both as argument and as result.
        const std::string skip =
            "seek " + h + " " + std::to_string(bitmapAt) + " 0 -> " + std::to_string(bitmapAt);
        int skips = 0;
        for (const std::string& t : run.texts()) {
            skips += t == skip ? 1 : 0;
        }
        EXPECT_EQ(skips, 1);
        // The skipped content is never read: only the type and length fields.
        int reads = 0;
        for (const Call& call : run.calls) {
            reads += call.op == Op::Read ? 1 : 0;
        }
        // A short length is one read. The medium form reads the escape byte and one word, the long
        // form the escape byte and two words. The total for a long record is therefore 1 + 1 + 3 +
        // 2 + 5 = 12 reads.
        const int lengthReads = c.lengthBytes == 1 ? 1 : (c.lengthBytes == 3 ? 2 : 3);
        // header + (type + length reads) + (bitmap type + short length) + five words
        EXPECT_EQ(reads, 1 + 1 + lengthReads + 2 + 5);
    }
}

TEST_F(ScanTest, MixedLengthFormsBeforeTheBitmap)
{
    WpgBuilder b;
    b.header().start(9, 3, Form::Short);
    b.colorMap(0, 2, {1, 2, 3, 4, 5, 6}, Form::Medium);
    // These 40 bytes are all the end record's type, so a walk that stopped inside them would fail
    // with a format error.
    b.record(0x01, Bytes(40, 0x10), Form::Long);
    const int64_t pixels = static_cast<int64_t>(b.size()) + 1 + 5 + 10;
    b.bitmap1(9, 3, 1, {0x02, 0xFF, 0x80}).end();
    // Reading the colour map must not change where the walk goes next: size and final position are
    // the same with and without the palette, and only paletteCount differs.
    for (int32_t want : {0, 1}) {
        SCOPED_TRACE(want);
        const ScanRun run = scan(b.bytes(), want);
        ASSERT_EQ(run.status, FLT_OK);
        EXPECT_EQ(run.result.width, 9);
        EXPECT_EQ(run.result.height, 3);
        EXPECT_EQ(run.result.bitsPerPixel, 1);
        EXPECT_EQ(run.position, pixels);
        EXPECT_EQ(run.result.paletteCount, want ? 2 : 0);
    }
}

TEST_F(ScanTest, BitmapIsTakenWhateverItsLengthAndItsWordsAreZeroExtended)
{
    struct Case {
        const char* name;
        bool second;  // WPG_BITMAP2
        uint32_t declared;
        Form form;
        int lengthBytes;
        uint16_t width, height, depth;
    };
    // The walk reports the words as they stand and does not judge them, so depth 24, depth 65535
    // and a zero size all succeed. Width 0x8001 must come back as 32769; sign extension would make
    // it negative.
    const std::vector<Case> cases = {
        {"bitmap1, length 0", false, 0, Form::Short, 1, 4, 4, 8},
        {"bitmap1, medium length 3", false, 3, Form::Medium, 3, 1, 1, 1},
        {"bitmap1, long length 0", false, 0, Form::Long, 5, 2, 3, 4},
        {"bitmap1, long length 2^31-1", false, 0x7FFFFFFF, Form::Long, 5, 65535, 65535, 65535},
        {"bitmap1, depth 24", false, 15, Form::Short, 1, 0x8001, 0x1234, 24},
        {"bitmap1, zero size", false, 10, Form::Short, 1, 0, 0, 0},
        {"bitmap2, length 0", true, 0, Form::Short, 1, 640, 480, 4},
        {"bitmap2, long length 2^31-1", true, 0x7FFFFFFF, Form::Long, 5, 0xFFFF, 0x8000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WpgBuilder b;
        b.header();
        const int64_t lengthAt = static_cast<int64_t>(b.size()) + 1;
        Bytes content;
        if (c.second) {
            content.assign(10, 0x5C);
        }
        const Bytes words = wpgtest::bitmapWords(c.width, c.height, c.depth, 300, 300);
        content.insert(content.end(), words.begin(), words.end());
        content.insert(content.end(), {0x03, 0x11, 0x22, 0x33});
        // The declared length is independent of the content written. A length of 0 or 3 is too
        // small for the five words and 2^31-1 runs far past the file, yet the words are there and
        // must be read.
        b.recordWithLength(c.second ? 0x14 : 0x0B, c.declared, c.form, content);
        const ScanRun run = scan(b.bytes(), 1);
        ASSERT_EQ(run.status, FLT_OK);
        EXPECT_EQ(run.result.width, c.width);
        EXPECT_EQ(run.result.height, c.height);
        EXPECT_EQ(run.result.bitsPerPixel, c.depth);
        // Counting starts at the length field: its own bytes, then the five words, preceded by ten
        // leading bytes in the second bitmap type.
        EXPECT_EQ(run.position, lengthAt + c.lengthBytes + (c.second ? 20 : 10));
    }
}

TEST_F(ScanTest, Bitmap2TakesItsWordsFromContentOffsetTen)
{
    // The ten leading bytes hold what would be a different bitmap head.
    const Bytes lead = wpgtest::bitmapWords(1111, 2222, 1);
    WpgBuilder b;
    b.header().start(5, 6);
    const int64_t bitmapAt = static_cast<int64_t>(b.size());
    b.bitmap2(5, 6, 4, {0x03, 0x01, 0x02, 0x03}, Form::Long, lead).end();
    const ScanRun run = scan(b.bytes(), 1);
    ASSERT_EQ(run.status, FLT_OK);
    EXPECT_EQ(run.result.width, 5);
    EXPECT_EQ(run.result.height, 6);
    EXPECT_EQ(run.result.bitsPerPixel, 4);
    const int64_t contentAt = bitmapAt + 1 + 5;
    EXPECT_EQ(run.position, contentAt + 20);

    // The leading bytes are passed with one seek, never read.
    const std::string h = std::to_string(run.handle);
    const std::vector<std::string> texts = run.texts();
    // The last ten calls begin just after the bitmap's type byte was read: one position query,
    // three reads for the long length, the seek over the leading bytes and five word reads. A
    // change in how the walk reads lengths or words changes this number.
    const std::vector<std::string> tail(texts.end() - 10, texts.end());
    const std::vector<std::string> expected = {
        "seek " + h + " 0 1 -> " + std::to_string(bitmapAt + 1),
        "read " + h + " 1 -> 1",
        "read " + h + " 2 -> 2",
        "read " + h + " 2 -> 2",
        "seek " + h + " 10 1 -> " + std::to_string(contentAt + 10),
        "read " + h + " 2 -> 2",
        "read " + h + " 2 -> 2",
        "read " + h + " 2 -> 2",
        "read " + h + " 2 -> 2",
        "read " + h + " 2 -> 2",
    };
    EXPECT_EQ(tail, expected);
}

TEST_F(ScanTest, EndRecordBeforeAnyBitmapFails)
{
    struct Case {
        const char* name;
        Bytes records;
        int64_t position;  // right after the end record's type byte
        int32_t paletteCount;
    };
    // Position 17 is the header plus one type byte, and the long-length case shows that the end
    // record's length is not read. The start record takes 8 bytes, so the end type is at 24 and
    // the walk stops at 25. The colour map takes 12, which gives 29, and its count is 4 + 2 = 6.
    const std::vector<Case> cases = {
        {"end first", WpgBuilder().end().bitmap1(1, 1, 1).bytes(), 17, 0},
        {"end with a long length", WpgBuilder().raw({0x10, 0xFF, 0x00, 0x80, 0x00, 0x00}).bytes(),
         17, 0},
        {"start, then end", WpgBuilder().start(1, 1).end().bitmap1(1, 1, 1).bytes(), 25, 0},
        {"colour map, then end", WpgBuilder().colorMap(4, 2, {9, 8, 7, 6, 5, 4}).end().bytes(), 29,
         6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = validHeader();
        file.insert(file.end(), c.records.begin(), c.records.end());
        const ScanRun run = scan(file, 1);
        EXPECT_EQ(run.status, FLT_ERR_FORMAT);
        EXPECT_EQ(run.position, c.position);
        expectSizeUntouched(run.result);
        EXPECT_EQ(run.result.paletteCount, c.paletteCount);
    }
    // What was collected before the end record stays collected.
    Bytes file = validHeader();
    const Bytes records = WpgBuilder().colorMap(4, 2, {9, 8, 7, 6, 5, 4}).end().bytes();
    file.insert(file.end(), records.begin(), records.end());
    const ScanRun run = scan(file, 1);
    const uint8_t expected[6] = {9, 8, 7, 6, 5, 4};
    // The map starts at index 4, so its first byte goes to palette byte 12. The entries on both
    // sides must keep the sentinel.
    EXPECT_EQ(std::memcmp(run.result.palette + 12, expected, 6), 0);
    expectPaletteUntouched(run.result, 0, 3);
    expectPaletteUntouched(run.result, 6, 255);
}

// ---------------------------------------------------------------- colour maps

// Entry i of map `seed`; no byte equals the sentinel.
Bytes entries(int count, uint8_t seed)
{
    // The index is split over two bytes, its upper bits in the first and its lowest in the third,
    // so the first 256 entries of a map all differ. Entry 5 of seed 0x11 is 0x02, 0x11, 0x41.
    Bytes out;
    for (int i = 0; i < count; ++i) {
        out.push_back(static_cast<uint8_t>((i >> 1) & 0x7F));
        out.push_back(seed);
        out.push_back(static_cast<uint8_t>(0x40 | (i & 1)));
    }
    return out;
}

// The two words at the head of a colour map. Both are 16 bits wide, so a map can start past index
// 255 or run beyond it.
struct Map {
    uint16_t start;
    uint16_t count;
};

// Palette indexes [index, index + count) hold entries [entry, ...) of map `map`.
struct Span {
    int index;
    int count;
    int map;
    int entry;
};

// Spans describe the palette after all maps were read, with later maps overwriting earlier ones.
// An index in no span must still hold the sentinel.
struct ColorMapCase {
    const char* name;
    std::vector<Map> maps;
    int32_t paletteCount;
    std::vector<Span> spans;
};

const std::vector<ColorMapCase>& colorMapCases()
{
    // paletteCount is the highest start + count of the maps so far, capped at 256. So 250 + 10
    // gives 256, an empty map at 100 gives 100 with nothing stored, and a second map ending at 4
    // does not lower a count of 10. The sum 65535 + 65535 does not fit 16 bits and must still give
    // 256.
    static const std::vector<ColorMapCase> cases = {
        {"S=0 C=256", {{0, 256}}, 256, {{0, 256, 0, 0}}},
        {"S=250 C=10", {{250, 10}}, 256, {{250, 6, 0, 0}}},
        {"S=300 C=2", {{300, 2}}, 256, {}},
        {"S=100 C=0", {{100, 0}}, 100, {}},
        {"S=5 C=3", {{5, 3}}, 8, {{5, 3, 0, 0}}},
        {"S=255 C=1", {{255, 1}}, 256, {{255, 1, 0, 0}}},
        {"S=256 C=0", {{256, 0}}, 256, {}},
        {"S=65535 C=65535", {{65535, 65535}}, 256, {}},
        {"S=0 C=16 then S=16 C=16", {{0, 16}, {16, 16}}, 32, {{0, 16, 0, 0}, {16, 16, 1, 0}}},
        {"S=0 C=256 then S=0 C=2", {{0, 256}, {0, 2}}, 256, {{0, 2, 1, 0}, {2, 254, 0, 2}}},
        {"S=0 C=16 then S=0 C=8", {{0, 16}, {0, 8}}, 16, {{0, 8, 1, 0}, {8, 8, 0, 8}}},
        {"S=10 C=0 then S=2 C=2", {{10, 0}, {2, 2}}, 10, {{2, 2, 1, 0}}},
    };
    return cases;
}

struct ColorMapFile {
    Bytes bytes;
    int64_t pixels = 0;
    std::vector<std::pair<int64_t, int64_t>> contents;  // each map's content, [from, to)
};

ColorMapFile colorMapFile(const ColorMapCase& c)
{
    ColorMapFile f;
    WpgBuilder b;
    b.header().start(3, 2);
    for (std::size_t m = 0; m < c.maps.size(); ++m) {
        // Each map gets its own seed, 0x11 for the first and 0x22 for the second, so a palette
        // entry shows which map it came from.
        const Bytes rgb = entries(c.maps[m].count, static_cast<uint8_t>(0x11 * (m + 1)));
        b.colorMap(c.maps[m].start, c.maps[m].count, rgb);
        const int64_t to = static_cast<int64_t>(b.size());
        // The content is measured back from the end of the record: the entries plus the 4 bytes of
        // start and count. That way the size of the length field does not matter.
        f.contents.emplace_back(to - 4 - static_cast<int64_t>(rgb.size()), to);
    }
    f.pixels = static_cast<int64_t>(b.size()) + 1 + 5 + 10;
    b.bitmap1(3, 2, 8, {0x03, 1, 2, 3, 0x83, 4}).end();
    f.bytes = b.bytes();
    return f;
}

TEST_F(ScanTest, ColorMapsFillThePaletteByStartAndCount)
{
    for (const ColorMapCase& c : colorMapCases()) {
        SCOPED_TRACE(c.name);
        const ColorMapFile file = colorMapFile(c);
        const ScanRun run = scan(file.bytes, 1);
        ASSERT_EQ(run.status, FLT_OK);
        EXPECT_EQ(run.position, file.pixels);
        EXPECT_EQ(run.result.paletteCount, c.paletteCount);
        Bytes expected(256 * 3, SENTINEL);
        for (const Span& s : c.spans) {
            // Entries are generated from 0 and the first s.entry of them are passed over in the
            // copy. For the span {2, 254, 0, 2}, indexes 2 to 255 keep entries 2 to 255 of the
            // first map after the second one replaced 0 and 1.
            const Bytes e = entries(s.entry + s.count, static_cast<uint8_t>(0x11 * (s.map + 1)));
            std::copy(e.begin() + 3 * s.entry, e.end(), expected.begin() + 3 * s.index);
        }
        for (int i = 0; i < 256; ++i) {
            // Comparing one index at a time lets the message name the first wrong entry instead of
            // printing 768 bytes.
            ASSERT_EQ(Bytes(run.result.palette + 3 * i, run.result.palette + 3 * i + 3),
                      Bytes(expected.begin() + 3 * i, expected.begin() + 3 * i + 3))
                << "palette index " << i;
        }
    }
}

TEST_F(ScanTest, ColorMapsNotWantedLeaveThePaletteAlone)
{
    for (const ColorMapCase& c : colorMapCases()) {
        SCOPED_TRACE(c.name);
        const ColorMapFile file = colorMapFile(c);
        const ScanRun run = scan(file.bytes, 0);
        ASSERT_EQ(run.status, FLT_OK);
        EXPECT_EQ(run.position, file.pixels);
        EXPECT_EQ(run.result.paletteCount, 0);
        expectPaletteUntouched(run.result);
        // Not a byte of a colour map's content is read.
        for (int64_t from : readPositions(run)) {
            // The range is half open. A read at `end` is the next record's type byte and is
            // expected.
            for (const auto& [begin, end] : file.contents) {
                EXPECT_FALSE(from >= begin && from < end) << "read at " << from;
            }
        }
    }
}

// The count must become 0 even when no colour map follows the header. Only a header failure leaves
// the caller's value in place.
TEST_F(ScanTest, NoColorMapStillResetsThePaletteCount)
{
    const ScanRun run = scan(WpgBuilder().header().bitmap1(1, 1, 1).bytes(), 1);
    ASSERT_EQ(run.status, FLT_OK);
    EXPECT_EQ(run.result.paletteCount, 0);
    expectPaletteUntouched(run.result);
}

TEST_F(ScanTest, ColorMapEntriesAreReadByCountNotByLength)
{
    const std::string what[] = {"count overstates", "count understates"};
    {
        SCOPED_TRACE(what[0]);
        // Count 4, but the length covers 2 entries: entries 2 and 3 take the
        // first six bytes of the bitmap record, and the walk still finds it.
        WpgBuilder b;
        b.header();
        // The inner builder makes just the content: two words and two entries, 10 bytes. record()
        // takes its length from that, so the length says 2 entries while the count says 4.
        b.record(0x0E, WpgBuilder().u16(0).u16(4).raw(entries(2, 0x33)).bytes());
        const std::size_t bitmapAt = b.size();
        b.bitmap1(3, 2, 8, {0x03, 1, 2, 3, 0x83, 4}).end();
        const ScanRun run = scan(b.bytes(), 1);
        ASSERT_EQ(run.status, FLT_OK);
        EXPECT_EQ(run.result.width, 3);
        EXPECT_EQ(run.position, static_cast<int64_t>(bitmapAt) + 16);
        EXPECT_EQ(run.result.paletteCount, 4);
        const Bytes file = b.bytes();
        // Palette bytes 6 to 11 are entries 2 and 3. They hold the bitmap record's type byte and
        // its five-byte length field, which the walk then reads again as a record.
        EXPECT_EQ(Bytes(run.result.palette + 6, run.result.palette + 12),
                  Bytes(file.begin() + static_cast<std::ptrdiff_t>(bitmapAt),
                        file.begin() + static_cast<std::ptrdiff_t>(bitmapAt) + 6));
        expectPaletteUntouched(run.result, 4, 255);
    }
    {
        SCOPED_TRACE(what[1]);
        WpgBuilder b;
        b.header();
        // Here the length covers three entries and the count only one. The walk stores one and
        // uses the length to pass the other six bytes.
        b.record(0x0E, WpgBuilder().u16(0).u16(1).raw(entries(3, 0x33)).bytes());
        b.bitmap1(3, 2, 8, {0x03, 1, 2, 3, 0x83, 4}).end();
        const ScanRun run = scan(b.bytes(), 1);
        ASSERT_EQ(run.status, FLT_OK);
        EXPECT_EQ(run.result.paletteCount, 1);
        EXPECT_EQ(Bytes(run.result.palette, run.result.palette + 3), Bytes({0, 0x33, 0x40}));
        expectPaletteUntouched(run.result, 1, 255);
    }
}

TEST_F(ScanTest, ColorMapEntriesRunningIntoTheEndOfTheFileStopThere)
{
    // Count 200 with one entry inside the record; the length still leads to
    // a whole bitmap head.  The entries take the 19 bytes that follow and stop
    // at the end: six whole entries and the red of a seventh.
    WpgBuilder b;
    b.header();
    b.record(0x0E, WpgBuilder().u16(0).u16(200).raw({0x01, 0x02, 0x03}).bytes());
    const std::size_t bitmapAt = b.size();
    b.bitmap1(3, 2, 8, {0x83, 0x05, 0x00});
    const Bytes file = b.bytes();
    // The 19 bytes are the type, five length bytes, five words and three pixel bytes.
    ASSERT_EQ(file.size() - bitmapAt, 19u);
    const ScanRun run = scan(file, 1);
    // Running out of file inside the entries is not an error in itself. The walk still goes to the
    // offset given by the record's length and finds the bitmap there.
    ASSERT_EQ(run.status, FLT_OK);
    EXPECT_EQ(run.result.width, 3);
    EXPECT_EQ(run.result.height, 2);
    EXPECT_EQ(run.result.bitsPerPixel, 8);
    EXPECT_EQ(run.position, static_cast<int64_t>(bitmapAt) + 16);
    // The count comes from start + count, not from the entries actually read, so it says 200
    // although the file filled only indexes 0 to 6 and one byte of index 7.
    EXPECT_EQ(run.result.paletteCount, 200);
    EXPECT_EQ(Bytes(run.result.palette, run.result.palette + 3), Bytes({1, 2, 3}));
    EXPECT_EQ(Bytes(run.result.palette + 3, run.result.palette + 22),
              Bytes(file.begin() + static_cast<std::ptrdiff_t>(bitmapAt), file.end()));
    expectPaletteUntouched(run.result, 8, 255);
    // Bytes 22 and 23 are green and blue of index 7, which the check from index 8 upwards does not
    // cover.
    EXPECT_EQ(run.result.palette[22], SENTINEL);
    EXPECT_EQ(run.result.palette[23], SENTINEL);
    // One read meets the end inside the entries, and the walk reads no more
    // of them.
    EXPECT_EQ(readsAtOrPastEnd(run), 1);
}

// ---------------------------------------------------------------- end of file

struct ValidFile {
    const char* name;
    Bytes bytes;
    int64_t pixels;  // offset of the first pixel byte
};

// The second file puts each length form in front of the bitmap and has two colour maps, so
// truncations fall inside every kind of field. Its 300 bytes of 0x0E would look like colour maps
// to a walk that read them.
std::vector<ValidFile> validFiles()
{
    std::vector<ValidFile> files;
    files.push_back({"58-byte file", SMALL_FILE, SMALL_FILE_PIXELS});
    {
        WpgBuilder b;
        b.header().start(4, 4, Form::Medium);
        b.record(0x33, Bytes(300, 0x0E), Form::Long);
        b.colorMap(0, 16, entries(16, 0x21), Form::Long);
        b.colorMap(250, 3, entries(3, 0x22), Form::Medium);
        const int64_t pixels = static_cast<int64_t>(b.size()) + 1 + 3 + 20;
        b.bitmap2(4, 4, 4, {0x08, 1, 2, 3, 4, 5, 6, 7, 8}, Form::Medium).end();
        files.push_back({"bitmap2 after long and medium records", b.bytes(), pixels});
    }
    return files;
}

TEST_F(ScanTest, EveryTruncationBeforeThePixelDataFailsAtTheEnd)
{
    for (const ValidFile& f : validFiles()) {
        for (int32_t want : {0, 1}) {
            // The run on the whole file is the reference: it gives the pixel offset and the number
            // of calls that no truncated run may exceed.
            const ScanRun full = scan(f.bytes, want);
            ASSERT_EQ(full.status, FLT_OK) << f.name;
            ASSERT_EQ(full.position, f.pixels) << f.name;
            EXPECT_EQ(readsAtOrPastEnd(full), 0);
            for (std::size_t size = 0; size <= f.bytes.size(); ++size) {
                SCOPED_TRACE(std::string(f.name) + ", wantPalette " + std::to_string(want) +
                             ", first " + std::to_string(size) + " bytes");
                const Bytes prefix(f.bytes.begin(),
                                   f.bytes.begin() + static_cast<std::ptrdiff_t>(size));
                const ScanRun run = scan(prefix, want);
                // The walk stops at the first pixel byte, so a file cut anywhere from there on
                // looks the same to it as a whole one.
                if (static_cast<int64_t>(size) >= f.pixels) {
                    EXPECT_EQ(run.status, FLT_OK);
                    EXPECT_EQ(run.position, f.pixels);
                    continue;
                }
                EXPECT_EQ(run.status, size < 16 ? FLT_ERR_SHORTHEADER : FLT_ERR_FORMAT);
                expectSizeUntouched(run.result);
                if (size >= 16) {
                    // Once the header has passed, the count has left its sentinel value, but how
                    // far it got depends on where the file was cut. Without a wanted palette it
                    // must be exactly 0.
                    EXPECT_GE(run.result.paletteCount, 0);
                    EXPECT_LE(run.result.paletteCount, want ? 256 : 0);
                }
                // The walk takes the same path as on the whole file until it
                // meets the end, and stops there.
                EXPECT_LE(run.calls.size(), full.calls.size());
                ASSERT_FALSE(run.calls.empty());
                // args[1] is the number of bytes requested. Truncation is noticed by a read that
                // returns fewer, not by a seek, since a seek may go past the end.
                const Call& last = run.calls.back();
                EXPECT_EQ(last.op, Op::Read);
                EXPECT_LT(last.result, last.args[1]);
                // At most a colour map's entry read and the next record's type.
                EXPECT_LE(readsAtOrPastEnd(run), 2);
            }
        }
    }
}

TEST_F(ScanTest, LengthsPointingPastTheEndFail)
{
    struct Case {
        const char* name;
        uint32_t length;
        Form form;
        int lengthBytes;
    };
    // The record's content begins at 17 + its length bytes; 25 bytes follow,
    // holding a bitmap record that a wrong skip would find.
    const std::vector<Case> cases = {
        {"short, exactly at the end", 25, Form::Short, 1},
        {"short, one past the end", 26, Form::Short, 1},
        {"short, 254", 254, Form::Short, 1},
        {"medium, exactly at the end", 25, Form::Medium, 3},
        {"medium, one past the end", 26, Form::Medium, 3},
        {"medium, 32767", 32767, Form::Medium, 3},
        {"long, one past the end", 26, Form::Long, 5},
        {"long, lands on the last kernel position", 0x7FFFFFFFu - 22, Form::Long, 5},
        {"long, one beyond the last kernel position", 0x7FFFFFFFu - 21, Form::Long, 5},
        {"long, 2^31 - 1", 0x7FFFFFFF, Form::Long, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WpgBuilder b;
        b.header().recordWithLength(0x01, c.length, c.form);
        b.bitmap1(2, 2, 8, {0x02, 1, 2}).raw({0, 0, 0, 0, 0, 0});
        // The 25 bytes are a 19-byte bitmap record and six zero bytes. The lengths in the table
        // are chosen against this number, so the two must change together.
        ASSERT_EQ(b.size(), static_cast<std::size_t>(17 + c.lengthBytes + 25));
        const ScanRun run = scan(b.bytes(), 1);
        EXPECT_EQ(run.status, FLT_ERR_FORMAT);
        expectSizeUntouched(run.result);
        // No seek goes backwards or wraps to a small position.
        for (const Call& call : run.calls) {
            // Only absolute seeks skip records; the position queries use the current position as
            // origin and an offset of 0. Each skip must aim at the end of the file or beyond,
            // where no record can be read.
            if (call.op == Op::Seek && call.args[2] == KERN_SEEK_SET) {
                EXPECT_GE(call.args[1], static_cast<int64_t>(b.size()));
            }
        }
        EXPECT_LE(readsAtOrPastEnd(run), 1);
    }
}

// ---------------------------------------------------------------- kernel calls

TEST_F(ScanTest, KernelCallsForTheSmallFile)
{
    struct Case {
        int32_t wantPalette;
        std::vector<std::string> calls;  // "H" stands for the handle
    };
    // Header, start record and the type and length of the colour map, which begins at 24. These
    // calls do not depend on wantPalette.
    const std::vector<std::string> head = {
        "read H 16 -> 16",   "read H 1 -> 1", "seek H 0 1 -> 17", "read H 1 -> 1",
        "seek H 24 0 -> 24", "read H 1 -> 1", "seek H 0 1 -> 25", "read H 1 -> 1",
    };
    // The start word, the count word, then one read per colour byte, six for two entries.
    const std::vector<std::string> colorMap = {
        "read H 2 -> 2", "read H 2 -> 2", "read H 1 -> 1", "read H 1 -> 1",
        "read H 1 -> 1", "read H 1 -> 1", "read H 1 -> 1", "read H 1 -> 1",
    };
    // The seek to 36 is expected in both cases, although reading the two entries has already
    // brought the walk to 36. The bitmap's long length takes one read of 1 byte and two of 2,
    // followed by the five words.
    const std::vector<std::string> tail = {
        "seek H 36 0 -> 36", "read H 1 -> 1", "seek H 0 1 -> 37", "read H 1 -> 1",
        "read H 2 -> 2",     "read H 2 -> 2", "read H 2 -> 2",    "read H 2 -> 2",
        "read H 2 -> 2",     "read H 2 -> 2", "read H 2 -> 2",
    };
    std::vector<Case> cases(2);
    cases[0].wantPalette = 0;
    cases[1].wantPalette = 1;
    for (Case& c : cases) {
        c.calls = head;
        if (c.wantPalette != 0) {
            c.calls.insert(c.calls.end(), colorMap.begin(), colorMap.end());
        }
        c.calls.insert(c.calls.end(), tail.begin(), tail.end());
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wantPalette);
        const ScanRun run = scan(SMALL_FILE, c.wantPalette);
        ASSERT_EQ(run.status, FLT_OK);
        std::vector<std::string> expected;
        for (std::string text : c.calls) {
            // The handle is known only after the walk has run, so it is filled in here. Each text
            // has a single H, and replacing the first one is enough.
            text.replace(text.find('H'), 1, std::to_string(run.handle));
            expected.push_back(text);
        }
        EXPECT_EQ(run.texts(), expected);
    }
}

TEST_F(ScanTest, SmallFileResult)
{
    const ScanRun run = scan(SMALL_FILE, 1);
    ASSERT_EQ(run.status, FLT_OK);
    EXPECT_EQ(run.result.width, 8);
    EXPECT_EQ(run.result.height, 2);
    EXPECT_EQ(run.result.bitsPerPixel, 1);
    EXPECT_EQ(run.result.paletteCount, 2);
    EXPECT_EQ(Bytes(run.result.palette, run.result.palette + 6),
              Bytes({0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF}));
    expectPaletteUntouched(run.result, 2, 255);
    EXPECT_EQ(run.position, SMALL_FILE_PIXELS);
}

TEST_F(ScanTest, BuilderMakesTheSmallFile)
{
    // The builder that the other tests rely on, against bytes laid out by hand.
    const Bytes built = WpgBuilder()
                            .header()
                            .start(8, 2)
                            .colorMap(0, 2, {0, 0, 0, 255, 255, 255})
                            .bitmap1(8, 2, 1, {0x01, 0xFF, 0x01, 0xFF})
                            .end()
                            .bytes();
    EXPECT_EQ(built, SMALL_FILE);
    EXPECT_EQ(wpgtest::lengthBytes(0, Form::Long), Bytes({0xFF, 0x00, 0x80, 0x00, 0x00}));
    EXPECT_EQ(wpgtest::lengthBytes(10, Form::Medium), Bytes({0xFF, 0x0A, 0x00}));
    // 772 is too long for the short form, so Auto takes medium, and 0x12345 is above 32767, so it
    // takes long.
    EXPECT_EQ(wpgtest::lengthBytes(772, Form::Auto), Bytes({0xFF, 0x04, 0x03}));
    EXPECT_EQ(wpgtest::lengthBytes(0x12345, Form::Auto), Bytes({0xFF, 0x01, 0x80, 0x45, 0x23}));
}

}  // namespace
