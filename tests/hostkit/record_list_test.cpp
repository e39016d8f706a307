// The record lister on whole files, on every prefix of one, and on a table of
// damaged ones: what is complete is reported, the rest is called truncated,
// and nothing past the bytes given is ever read.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "hostkit/wpghost.h"
#include "tests/support/small_wpg_file.h"
#include "tests/support/wpg_builder.h"

namespace
{

using wpgtest::Bytes;
using wpgtest::Form;
using wpgtest::WpgBuilder;

// A listing of exactly these bytes, from a block of their size, so that a
// read past them shows under the sanitizers and valgrind.
struct Listed {
    // Zeroed first, so the destructor has defined values to release even when the call below fails
    // without filling it.
    WpgHostListing listing{};
    explicit Listed(const Bytes& bytes, uint64_t maxRecords = 0)
    {
        // An empty input still gets a one-byte block, with 0 passed as its size. The block is
        // freed when the constructor ends, so the tests read a listing whose input is already
        // gone.
        std::unique_ptr<uint8_t[]> block(new uint8_t[bytes.empty() ? 1 : bytes.size()]);
        if (!bytes.empty()) {
            std::memcpy(block.get(), bytes.data(), bytes.size());
        }
        WpgHostError error;
        // The ASSERT macros of gtest do not work in a constructor, so a failed call is recorded
        // and the test goes on.
        EXPECT_EQ(wpgHostListRecords(block.get(), bytes.size(), maxRecords, &listing, &error),
                  WPG_HOST_OK)
            << error.text;
    }
    ~Listed()
    {
        wpgHostFreeListing(&listing);
    }
    std::vector<int32_t> types() const
    {
        std::vector<int32_t> out;
        // Bounded by storedCount, since a listing made with a limit counts more records than its
        // array holds.
        for (uint64_t i = 0; i < listing.storedCount; ++i) {
            out.push_back(listing.records[i].type);
        }
        return out;
    }
};

TEST(HostRecordList, ListsEveryRecordOfAWholeFile)
{
    const Listed l(SMALL_FILE);
    const WpgHostListing& s = l.listing;
    EXPECT_EQ(s.headerComplete, 1);
    EXPECT_EQ(s.problems, 0);
    EXPECT_EQ(s.majorVersion, 1);
    EXPECT_EQ(s.productType, 1);
    EXPECT_EQ(s.fileType, 0x16);
    EXPECT_EQ(s.dataOffset, 16u);
    // ASSERT, because the loop below reads records[0] to records[3] and must not run on a shorter
    // array.
    ASSERT_EQ(s.recordCount, 4u);
    ASSERT_EQ(s.storedCount, 4u);
    const struct {
        // Each record starts where the one before it ends: 18 + 6 = 24, 26 + 10 = 36, 42 + 14 =
        // 56. The gap from offset to content is the record's head, six bytes for the bitmap and
        // two for the others.
        int32_t type;
        uint64_t offset, content, length;
    } expected[] = {{0x0F, 16, 18, 6}, {0x0E, 24, 26, 10}, {0x0B, 36, 42, 14}, {0x10, 56, 58, 0}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(s.records[i].type, expected[i].type);
        EXPECT_EQ(s.records[i].offset, expected[i].offset);
        EXPECT_EQ(s.records[i].contentOffset, expected[i].content);
        EXPECT_EQ(s.records[i].length, expected[i].length);
        EXPECT_EQ(s.records[i].complete, 1);
    }
    EXPECT_EQ(s.bitmapIndex, 2);
    EXPECT_EQ(s.records[2].width, 8);
    EXPECT_EQ(s.records[2].height, 2);
    EXPECT_EQ(s.records[2].depth, 1);
    EXPECT_EQ((std::vector<int32_t>{s.width, s.height, s.depth}), (std::vector<int32_t>{8, 2, 1}));
    EXPECT_EQ(s.endOffset, 58u);
}

TEST(HostRecordList, EveryPrefixReportsWhatIsCompleteAndIsTruncated)
{
    // Stops one byte short of the whole file, so TRUNCATED is expected on every turn.
    for (size_t keep = 0; keep < SMALL_FILE.size(); ++keep) {
        SCOPED_TRACE(keep);
        const Bytes prefix(SMALL_FILE.begin(),
                           SMALL_FILE.begin() + static_cast<std::ptrdiff_t>(keep));
        const Listed l(prefix);
        const WpgHostListing& s = l.listing;
        EXPECT_NE(s.problems & WPG_HOST_LIST_TRUNCATED, 0);
        // No other bit may join it: a prefix that ends before the bitmap counts as truncated, not
        // as a file with NO_BITMAP.
        EXPECT_EQ(s.problems & ~WPG_HOST_LIST_TRUNCATED, 0);
        EXPECT_EQ(s.headerComplete, keep >= 16 ? 1 : 0);
        EXPECT_LE(s.endOffset, keep);
        for (uint64_t i = 0; i < s.storedCount; ++i) {
            const WpgHostRecord& r = s.records[i];
            EXPECT_LE(r.contentOffset, keep) << "a record whose length bytes are not all there";
            // The bitmap, for one, is complete from 42 + 14 = 56 bytes on; at 55 it is still
            // listed, with complete 0.
            EXPECT_EQ(r.complete, r.contentOffset + r.length <= keep ? 1 : 0);
        }
        // The image size is known as soon as the bitmap's first six content bytes are.
        if (keep >= 48) {
            // The bitmap's content starts at 42, so those six bytes end at 48. From 48 to 55 the
            // size therefore comes from a record that is itself incomplete.
            EXPECT_EQ(s.bitmapIndex, 2);
            EXPECT_EQ(s.width, 8);
            EXPECT_EQ(s.height, 2);
        } else {
            // From 42 to 47 the bitmap's record is already counted below, but it is not yet named
            // as the bitmap because its size is unknown.
            EXPECT_EQ(s.bitmapIndex, -1);
        }
        // A record counts once its head is whole, which is at its content offset: 18, 26 and 42.
        // The end record would need 58 bytes, the whole file, so a count of four is out of reach
        // here.
        const uint64_t heads = keep < 18 ? 0 : keep < 26 ? 1 : keep < 42 ? 2 : 3;
        EXPECT_EQ(s.recordCount, heads);
    }
}

TEST(HostRecordList, DamagedFilesAreReportedNotRefused)
{
    wpgtest::HeaderOptions v2;
    v2.majorVersion = 2;
    wpgtest::HeaderOptions badSignature;
    badSignature.signature[1] = 'X';
    wpgtest::HeaderOptions farOffset;
    farOffset.dataOffset = 100000;
    const struct {
        const char* name;
        Bytes file;
        int32_t problems;
        // A record is listed once its length bytes are whole, even when its content is cut; a
        // length cut in its own bytes lists nothing. What follows the end record is not listed,
        // only reported as TRAILING.
        std::vector<int32_t> types;
        int32_t width;  // of the first bitmap, -1 when none is known
    } cases[] = {
        {"another format",
         Bytes{'G', 'I', 'F', '8', '9', 'a'},
         WPG_HOST_LIST_NOT_WPG | WPG_HOST_LIST_TRUNCATED,
         {},
         -1},
        {"bad signature",
         WpgBuilder().header(badSignature).end().bytes(),
         WPG_HOST_LIST_NOT_WPG,
         {},
         -1},
        {"version 2", WpgBuilder().header(v2).end().bytes(), WPG_HOST_LIST_NOT_WPG, {}, -1},
        {"end first",
         WpgBuilder().header().end().bitmap1(3, 1, 8, {3, 1, 2, 3}).bytes(),
         WPG_HOST_LIST_NO_BITMAP | WPG_HOST_LIST_TRAILING,
         {0x10},
         -1},
        {"no end record",
         WpgBuilder().header().bitmap1(3, 1, 8, {3, 1, 2, 3}).bytes(),
         WPG_HOST_LIST_TRUNCATED,
         {0x0B},
         3},
        {"bytes after the end",
         WpgBuilder().header().bitmap1(5, 1, 8).end().raw({1, 2, 3}).bytes(),
         WPG_HOST_LIST_TRAILING,
         {0x0B, 0x10},
         5},
        {"length past the end",
         WpgBuilder().header().recordWithLength(0x01, 0x7FFFFFFF, Form::Long, {1, 2}).bytes(),
         WPG_HOST_LIST_TRUNCATED,
         {0x01},
         -1},
        {"every length form",
         WpgBuilder()
             .header()
             .start(7, 2, Form::Short)
             .colorMap(0, 2, {0, 0, 0, 9, 9, 9}, Form::Medium)
             .record(0x01, Bytes(3, 0), Form::Long)
             .bitmap2(7, 2, 4, {}, Form::Medium)
             .end()
             .bytes(),
         0,
         {0x0F, 0x0E, 0x01, 0x14, 0x10},
         7},
        {"bitmap head cut short",
         WpgBuilder().header().recordWithLength(0x0B, 10, Form::Short, {4, 0, 2}).bytes(),
         WPG_HOST_LIST_TRUNCATED,
         {0x0B},
         -1},
        {"header's data offset is not used",
         WpgBuilder().header(farOffset).bitmap1(2, 2, 1).end().bytes(),
         0,
         {0x0B, 0x10},
         2},
        {"medium length cut in its word",
         WpgBuilder().header().raw({0x01, 0xFF, 0x05}).bytes(),
         WPG_HOST_LIST_TRUNCATED,
         {},
         -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Listed l(c.file);
        // Equality, so a bit too many fails as well as a bit too few.
        EXPECT_EQ(l.listing.problems, c.problems);
        EXPECT_EQ(l.types(), c.types);
        EXPECT_EQ(l.listing.bitmapIndex >= 0 ? l.listing.width : -1, c.width);
    }
}

TEST(HostRecordList, KeepsAsManyRecordsAsAskedAndCountsThemAll)
{
    WpgBuilder b;
    b.header();
    for (int i = 0; i < 5000; ++i) {
        b.record(0x01, {}, Form::Short);
    }
    const Bytes file = b.bitmap1(1, 1, 8).end().bytes();
    const Listed all(file);
    EXPECT_EQ(all.listing.recordCount, 5002u);
    EXPECT_EQ(all.listing.storedCount, 5002u);
    // The bitmap follows 5000 plain records, so its index from zero is 5000; with the end record
    // that makes 5002.
    EXPECT_EQ(all.listing.bitmapIndex, 5000);
    const Listed some(file, 3);
    EXPECT_EQ(some.listing.recordCount, 5002u);
    EXPECT_EQ(some.listing.storedCount, 3u);
    // The index counts all records, not just the stored ones, so here it must not be used on the
    // array of three. The width is read from the listing itself for that reason.
    EXPECT_EQ(some.listing.bitmapIndex, 5000);
    EXPECT_EQ(some.listing.width, 1);
}

TEST(HostRecordList, RefusesMissingArguments)
{
    WpgHostListing listing;
    // The error pointer is null too, so a refusal has to work without a place for its text.
    EXPECT_EQ(wpgHostListRecords(nullptr, 4, 0, &listing, nullptr), WPG_HOST_ERR_ARGUMENT);
    EXPECT_EQ(wpgHostListRecords(SMALL_FILE.data(), SMALL_FILE.size(), 0, nullptr, nullptr),
              WPG_HOST_ERR_ARGUMENT);
    // Zero bytes at a valid address are no missing argument: the call succeeds and the listing
    // says truncated.
    const Listed empty(Bytes{});
    EXPECT_EQ(empty.listing.problems, WPG_HOST_LIST_TRUNCATED);
}

}  // namespace
