// Bounded work: the worst files we can make must cost the filter work in
// proportion to their size and to the image they declare, never more.  The
// checks count kernel calls, bytes asked of kernRead and row deliveries, so
// they hold on any machine at any speed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/test_kernel.h"
#include "tests/support/wpg_builder.h"

namespace
{

namespace tk = testkernel;
using tk::Op;
using wpgtest::Bytes;
using wpgtest::Form;
using wpgtest::WpgBuilder;

struct Work {
    int32_t result = 0;
    int64_t rows = 0;
    int64_t reads = 0;           // every kernRead
    int64_t decoderReads = 0;    // kernRead after the buffers were obtained
    int64_t bytesRequested = 0;  // sum of the counts asked of kernRead
    int64_t seeks = 0;
    int64_t allocated = 0;  // sum of the block sizes
    int64_t calls = 0;
};

int32_t FLT_CALL countRow(ImageDescriptor*, uint8_t*, int32_t, uintptr_t data)
{
    ++*reinterpret_cast<int64_t*>(data);
    return 1;
}

Work load(const Bytes& file, int32_t readBufferSize, int32_t request = 8)
{
    tk::reset();
    tk::addFile("w.wpg", file);
    ImageDescriptor image;
    std::memset(&image, 0xB7, sizeof image);
    image.bitsPerPixel = request;
    image.flags = 0;
    image.loadOption = 0;
    Work w;
    FltLoadParams params;
    std::memset(&params, 0xB7, sizeof params);
    params.fileName = "w.wpg";
    params.image = &image;
    params.rowCallback = countRow;
    params.callbackData = reinterpret_cast<uintptr_t>(&w.rows);
    params.readBufferSize = readBufferSize;
    w.result = fltLoad(&params);
    bool buffers = false;
    for (const tk::Call& c : tk::calls()) {
        ++w.calls;
        if (c.op == Op::Alloc) {
            buffers = true;
            w.allocated += c.args[0];
        } else if (c.op == Op::Read) {
            ++w.reads;
            w.decoderReads += buffers ? 1 : 0;
            w.bytesRequested += c.args[1];
        } else if (c.op == Op::Seek) {
            ++w.seeks;
        }
    }
    EXPECT_EQ(tk::liveBlockCount(), 0);
    EXPECT_EQ(tk::openHandleCount(), 0);
    EXPECT_TRUE(tk::misuse().empty());
    return w;
}

Bytes repeated(const Bytes& unit, size_t times)
{
    Bytes out;
    for (size_t i = 0; i < times; ++i) {
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

// Fills after the buffers were obtained: one at the start and one for each
// whole block of the data that was taken.
int64_t maxFills(size_t dataBytes, int32_t readBufferSize)
{
    return static_cast<int64_t>(dataBytes) / readBufferSize + 1;
}

// 0x80 0x00 writes nothing and does not advance the row.  A file of nothing
// else, and a read buffer whose stale tail holds nothing else, must still end
// when the data does.
TEST(BoundedWork, EndlessEmptyFfRunsEndWithTheData)
{
    for (const size_t pairs : {size_t{1}, size_t{999}, size_t{50000}}) {
        for (const int32_t rbs : {1, 2, 3, 64, 4096, 65536}) {
            SCOPED_TRACE(std::to_string(pairs) + " pairs, read buffer " + std::to_string(rbs));
            const Bytes data = repeated({0x80, 0x00}, pairs);
            const Bytes file = WpgBuilder().header().bitmap1(8, 3, 8, data).bytes();
            const Work w = load(file, rbs);
            EXPECT_EQ(w.rows, 0);
            EXPECT_NE(w.result, FLT_OK);
            EXPECT_LE(w.decoderReads, maxFills(data.size(), rbs));
            EXPECT_LE(w.bytesRequested, static_cast<int64_t>(file.size()) + 2 * rbs + 64);
        }
    }
}

// The same after whole rows: the empty runs stand between the row packets, and
// the rows before them are delivered once each.
TEST(BoundedWork, EmptyFfRunsBetweenRowsCostOnlyTheirBytes)
{
    Bytes data;
    for (int row = 0; row < 4; ++row) {
        const Bytes packets = {0x80, 0x00, 0x80, 0x00, 0x84, static_cast<uint8_t>(row)};
        data.insert(data.end(), packets.begin(), packets.end());
    }
    const Bytes endless = repeated({0x80, 0x00}, 20000);
    data.insert(data.end(), endless.begin(), endless.end());
    const Bytes file = WpgBuilder().header().bitmap1(4, 5, 8, data).bytes();
    for (const int32_t rbs : {1, 7, 4096}) {
        SCOPED_TRACE(rbs);
        const Work w = load(file, rbs);
        EXPECT_EQ(w.rows, 4);
        EXPECT_NE(w.result, FLT_OK);
        EXPECT_LE(w.decoderReads, maxFills(data.size(), rbs));
    }
}

// A declared image of 65535 x 65535 with two bytes of data: nothing is
// delivered, the data is read once, and the only large block is the row
// buffer the declared width asks for.
TEST(BoundedWork, HugeDeclaredImageWithLittleDataEndsAtOnce)
{
    struct Case {
        uint16_t depth;
        Bytes data;
    };
    const Case cases[] = {
        {8, {0xFF, 0x01}},
        {8, {}},
        {4, {0x7F, 0x01, 0x02}},
        {1, {0x80, 0xFF, 0x80, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.depth);
        const Bytes file = WpgBuilder().header().bitmap1(65535, 65535, c.depth, c.data).bytes();
        const Work w = load(file, 4096);
        EXPECT_EQ(w.rows, 0);
        EXPECT_EQ(w.result, FLT_ERR_FORMAT);
        EXPECT_LE(w.decoderReads, 2);
        EXPECT_LE(w.allocated, 4096 + 4 * 65535 + 16);
        EXPECT_LT(w.calls, 40);
    }
}

// A declared image without data costs a delivery per declared row and no
// reading: width 0 rows take no bytes, so 65535 of them come from an empty
// bitmap record.
TEST(BoundedWork, RowsWithoutBytesCostOneDeliveryEach)
{
    const Bytes file = WpgBuilder().header().bitmap1(0, 65535, 8).bytes();
    const Work w = load(file, 4096);
    EXPECT_EQ(w.result, FLT_OK);
    EXPECT_EQ(w.rows, 65535);
    EXPECT_EQ(w.decoderReads, 1);
}

// A repeat whose count reaches past the last row ends with the last row: the
// deliveries stop at the declared height and nothing more is read.
TEST(BoundedWork, RepeatsPastTheLastRowStopAtTheHeight)
{
    struct Case {
        const char* name;
        uint16_t height;
        Bytes data;
        int64_t rows;
    };
    Bytes manyRepeats = {0x83, 0x05};
    const Bytes repeats = repeated({0x00, 0xFF}, 1000);
    manyRepeats.insert(manyRepeats.end(), repeats.begin(), repeats.end());
    const Case cases[] = {
        {"one repeat of 255 after the first row", 4, {0x83, 0x05, 0x00, 0xFF, 0x83, 0x06}, 4},
        {"a repeat as the very first packet", 3, {0x00, 0xFF}, 3},
        // 1000 repeats of 256 rows each would be 256000 rows; the height is 65535.
        {"a thousand repeats of 255", 65535, manyRepeats, 65535},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = WpgBuilder().header().bitmap1(3, c.height, 8, c.data).end().bytes();
        const Work w = load(file, 4096);
        EXPECT_EQ(w.result, FLT_OK);
        EXPECT_EQ(w.rows, c.rows);
        EXPECT_LE(w.decoderReads, maxFills(c.data.size() + 2, 4096));
    }
}

// Records before the bitmap: a long chain of tiny unknown records costs a few
// calls each; colour maps whose counts overstate their content read at most
// 256 entries each, also past their own end; lengths that point past the end
// stop the walk at once.
TEST(BoundedWork, RecordWalkCostsInProportionToTheRecords)
{
    {
        SCOPED_TRACE("20000 empty records");
        WpgBuilder b;
        b.header();
        for (int i = 0; i < 20000; ++i) {
            b.record(0x01, {});
        }
        b.bitmap1(1, 1, 8, {0x01, 0x00});
        const Work w = load(b.bytes(), 4096);
        EXPECT_EQ(w.result, FLT_OK);
        EXPECT_LE(w.reads + w.seeks, 6 * 20000 + 40);
    }
    {
        SCOPED_TRACE("300 colour maps announcing 256 entries and holding none");
        WpgBuilder b;
        b.header();
        for (int i = 0; i < 300; ++i) {
            b.recordWithLength(0x0E, 4, Form::Short, {0x00, 0x00, 0x00, 0x01});
        }
        b.bitmap1(1, 1, 8, {0x01, 0x00}).raw(Bytes(768, 0x33));
        const Work w = load(b.bytes(), 4096);
        EXPECT_EQ(w.result, FLT_OK);
        EXPECT_LE(w.reads, 300 * (4 + 3 * 256) + 40);
    }
    {
        SCOPED_TRACE("lengths past the end of the file");
        for (const Form form : {Form::Short, Form::Medium, Form::Long}) {
            const Bytes file = WpgBuilder()
                                   .header()
                                   .recordWithLength(0x01,
                                                     form == Form::Short    ? 254
                                                     : form == Form::Medium ? 32767
                                                                            : 0x7FFFFFFF,
                                                     form)
                                   .bitmap1(1, 1, 8, {0x01, 0x00})
                                   .bytes();
            const Work w = load(file, 4096);
            EXPECT_EQ(w.result, FLT_ERR_FORMAT);
            EXPECT_LT(w.calls, 12);
        }
    }
}

}  // namespace
