// The limits of the host layer: every call that sizes an image refuses one
// past the caller's limits (or the defaults, for a null record) from the
// bitmap's head, before any row reaches the caller and before a byte is
// written, with a sentence that names the size and the limit; the same call
// with the limit at the image's size, or 0, goes through.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/hostkit/hostkit_fixture.h"
#include "tests/support/wpg_builder.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace
{

using namespace hosttest;
using wpgtest::WpgBuilder;

constexpr uint16_t SIDE = 65535;
const char* const HUGE_SENTENCE =
    "the image is 65535 x 65535 pixels, more than the limit of 268,435,456";

// Run packets of 126 pixels of one index, and the rest of the row.
Bytes runsRow(uint16_t width, uint8_t index)
{
    Bytes row;
    for (int i = 0; i < width / 126; ++i) {
        row.insert(row.end(), {0xFE, index});
    }
    if (width % 126 != 0) {
        row.insert(row.end(), {static_cast<uint8_t>(0x80 | width % 126), index});
    }
    return row;
}

// A valid file of a few kilobytes: one row, then row repeats to 65535 rows.
Bytes repeatsFile()
{
    Bytes pixels = runsRow(SIDE, 7);
    for (int left = SIDE - 1; left > 0; left -= 256) {
        pixels.insert(pixels.end(), {0x00, static_cast<uint8_t>((left >= 256 ? 256 : left) - 1)});
    }
    return WpgBuilder().header().start(SIDE, SIDE).bitmap1(SIDE, SIDE, 8, pixels).end().bytes();
}

// A file whose head claims 65535 x 65535 and that holds no rows.
Bytes rowlessFile()
{
    return WpgBuilder().header().bitmap1(SIDE, SIDE, 1).bytes();
}

struct Rows {
    std::vector<Bytes> rows;
};

int32_t keep(void* context, const WpgHostImage* image, int32_t, const uint8_t* row)
{
    static_cast<Rows*>(context)->rows.emplace_back(row, row + image->rowBytes);
    return WPG_HOST_OK;
}

// A small 8-bit picture of width x height, as a file and as its indexes.
struct Small {
    uint16_t width = 30;
    uint16_t height = 20;
    Bytes indexes;
    Bytes rgb;
    Bytes file;
};

Small smallPicture()
{
    Small s;
    for (int i = 0; i < 4; ++i) {
        s.rgb.insert(s.rgb.end(), {static_cast<uint8_t>(60 * i), 0, static_cast<uint8_t>(255 - i)});
    }
    Bytes packets;
    for (int y = 0; y < s.height; ++y) {
        packets.push_back(static_cast<uint8_t>(s.width));
        for (int x = 0; x < s.width; ++x) {
            const auto v = static_cast<uint8_t>((x + y) % 4);
            s.indexes.push_back(v);
            packets.push_back(v);
        }
    }
    s.file = WpgBuilder()
                 .header()
                 .start(s.width, s.height)
                 .colorMap(0, 4, s.rgb)
                 .bitmap1(s.width, s.height, 8, packets)
                 .end()
                 .bytes();
    return s;
}

std::string text(const WpgHostError& e)
{
    return e.text;
}

class HostLimits : public HostTest
{
  public:
    std::string file(const std::string& name) const
    {
        return path(name);
    }
};

TEST_F(HostLimits, TheDefaultsAreOneRecordForEveryHost)
{
    const WpgHostLimits d = wpgHostDefaultLimits();
    EXPECT_EQ(d.maxPixels, uint64_t{16384} * 16384);
    EXPECT_EQ(d.maxPixels, WPG_HOST_DEFAULT_MAX_PIXELS);
    EXPECT_EQ(d.maxBytes, WPG_HOST_DEFAULT_MAX_BYTES);
    // 16384 x 16384 is the largest image a null record takes.
    const struct {
        int32_t width, height, status;
    } sides[] = {{16384, 16384, WPG_HOST_OK},
                 {16385, 16384, WPG_HOST_ERR_LIMIT},
                 {65535, 4096, WPG_HOST_OK},
                 {65535, 4097, WPG_HOST_ERR_LIMIT}};
    for (const auto& c : sides) {
        WpgHostInfo info{};
        info.width = c.width;
        info.height = c.height;
        info.bitsPerPixel = 8;
        WpgHostError error;
        EXPECT_EQ(wpgHostCheckLoadable(&info, nullptr, &error), c.status)
            << c.width << " x " << c.height << ": " << error.text;
    }
}

// Both files, through a file, memory and a kernel without streams: the load
// stops at the head, no row reaches the caller, and the image record says
// what was refused.
TEST_F(HostLimits, HugeImagesAreRefusedFromTheirHeadByDefault)
{
    const struct {
        const char* name;
        Bytes bytes;
    } files[] = {{"repeats", repeatsFile()}, {"rowless", rowlessFile()}};
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const std::string name = path(f.name);
        writeFile(name, f.bytes);
        EXPECT_LT(f.bytes.size(), 4096u);
        const WpgHostSource sources[] = {wpgHostFileSource(name.c_str()),
                                         wpgHostMemorySource(f.bytes.data(), f.bytes.size())};
        for (const WpgHostSource& source : sources) {
            for (const bool namesOnly : {false, true}) {
                Rows rows;
                WpgHostImage image;
                WpgHostError error;
                EXPECT_EQ(wpgHostLoadRows(filter(namesOnly), &source, keep, &rows, &image, nullptr,
                                          &error),
                          WPG_HOST_ERR_LIMIT);
                EXPECT_EQ(text(error), HUGE_SENTENCE);
                EXPECT_EQ(error.operation, WPG_HOST_OP_LOAD);
                EXPECT_TRUE(rows.rows.empty());
                EXPECT_EQ(image.width, SIDE);
                EXPECT_EQ(image.height, SIDE);

                uint8_t* indexes = reinterpret_cast<uint8_t*>(&image);
                EXPECT_EQ(wpgHostLoadIndexes(filter(namesOnly), &source, &image, &indexes, nullptr,
                                             &error),
                          WPG_HOST_ERR_LIMIT);
                EXPECT_EQ(text(error), HUGE_SENTENCE);
                EXPECT_EQ(indexes, nullptr);
            }
            WpgHostInfo info;
            WpgHostError error;
            ASSERT_EQ(wpgHostInfo(filter(), &source, &info, &error), WPG_HOST_OK) << error.text;
            EXPECT_EQ(wpgHostCheckLoadable(&info, nullptr, &error), WPG_HOST_ERR_LIMIT);
            EXPECT_EQ(text(error), HUGE_SENTENCE);
        }
    }
    // Without a pixel limit the whole-image load still holds the bytes limit.
    const Bytes rowless = rowlessFile();
    const WpgHostSource source = wpgHostMemorySource(rowless.data(), rowless.size());
    const WpgHostLimits bytesOnly{0, WPG_HOST_DEFAULT_MAX_BYTES};
    WpgHostImage image;
    uint8_t* indexes = nullptr;
    WpgHostError error;
    EXPECT_EQ(wpgHostLoadIndexes(filter(), &source, &image, &indexes, &bytesOnly, &error),
              WPG_HOST_ERR_LIMIT);
    EXPECT_EQ(text(error), "the image needs 4,294,836,225 bytes of memory, more than the limit "
                           "of 1,073,741,824 bytes");
    // With neither, it fails as the truncated file it is.
    const WpgHostLimits none{0, 0};
    EXPECT_EQ(wpgHostLoadIndexes(filter(), &source, &image, &indexes, &none, &error),
              WPG_HOST_ERR_FORMAT);
    EXPECT_EQ(text(error), "file ends before the last row (0 of 65535 rows decoded)");
}

// What the calls of the next test work on: a small picture as a file, as a
// save image and as a picture to map.
struct Inputs {
    std::string saved;  // a file a save may write
    Small small;
    WpgHostSource source{};
    WpgHostSaveImage image{};
    WpgHostPicture picture{};
};

int32_t copyRow(void* context, int32_t y, uint8_t* row)
{
    const auto* image = static_cast<const WpgHostSaveImage*>(context);
    std::memcpy(row, image->indexes + static_cast<size_t>(y) * image->width, image->width);
    return WPG_HOST_OK;
}

using LimitedCall = int32_t (*)(const Inputs&, const WpgHostLimits*, WpgHostError&);

int32_t loadRowsCall(const Inputs& in, const WpgHostLimits* limits, WpgHostError& error)
{
    Rows rows;
    WpgHostImage image;
    const int32_t status =
        wpgHostLoadRows(filter(), &in.source, keep, &rows, &image, limits, &error);
    EXPECT_EQ(rows.rows.size(), status == WPG_HOST_OK ? in.small.height : 0u);
    return status;
}

int32_t loadIndexesCall(const Inputs& in, const WpgHostLimits* limits, WpgHostError& error)
{
    WpgHostImage image;
    uint8_t* indexes = nullptr;
    const int32_t status =
        wpgHostLoadIndexes(filter(), &in.source, &image, &indexes, limits, &error);
    if (status == WPG_HOST_OK) {
        EXPECT_EQ(Bytes(indexes, indexes + in.small.indexes.size()), in.small.indexes);
    } else {
        EXPECT_EQ(indexes, nullptr);
    }
    wpgHostFree(indexes);
    return status;
}

int32_t saveCall(const Inputs& in, const WpgHostLimits* limits, WpgHostError& error)
{
    fs::remove(in.saved);
    WpgHostDestination file = wpgHostFileDestination(in.saved.c_str());
    const int32_t status = wpgHostSave(filter(), &file, &in.image, limits, &error);
    // A refusal comes before the file is created.
    EXPECT_EQ(fs::exists(in.saved), status == WPG_HOST_OK);
    return status;
}

int32_t saveRowsCall(const Inputs& in, const WpgHostLimits* limits, WpgHostError& error)
{
    WpgHostDestination memory = wpgHostMemoryDestination(1 << 20);
    const int32_t status =
        wpgHostSaveRows(filter(), &memory, &in.image, copyRow,
                        const_cast<WpgHostSaveImage*>(&in.image), limits, &error);
    EXPECT_EQ(memory.data != nullptr, status == WPG_HOST_OK);
    wpgHostFree(memory.data);
    return status;
}

int32_t mapColoursCall(const Inputs& in, const WpgHostLimits* limits, WpgHostError& error)
{
    WpgHostMapped mapped;
    const int32_t status = wpgHostMapColours(&in.picture, nullptr, &mapped, limits, &error);
    EXPECT_EQ(mapped.indexes != nullptr, status == WPG_HOST_OK);
    wpgHostFreeMapped(&mapped);
    return status;
}

int32_t openMapperCall(const Inputs& in, const WpgHostLimits* limits, WpgHostError& error)
{
    WpgHostMapper* mapper = nullptr;
    const int32_t status = wpgHostOpenMapper(&in.picture, nullptr, &mapper, limits, &error);
    EXPECT_EQ(mapper != nullptr, status == WPG_HOST_OK);
    wpgHostCloseMapper(mapper);
    return status;
}

// Every call at a limit one below the image's size, at its size, at 0 and
// with the defaults.
TEST_F(HostLimits, EachCallTakesTheImageAtItsLimitAndRefusesItBelow)
{
    Inputs in;
    in.saved = path("saved.wpg");
    in.small = smallPicture();
    const Small& s = in.small;
    const uint64_t pixels = uint64_t{s.width} * s.height;
    in.source = wpgHostMemorySource(s.file.data(), s.file.size());
    in.image.width = s.width;
    in.image.height = s.height;
    in.image.bitsPerPixel = 8;
    in.image.indexes = s.indexes.data();
    in.image.colorsUsed = 4;
    in.image.palette = s.rgb.data();
    in.picture.format = WPG_HOST_PIXELS_PALETTE;
    in.picture.width = s.width;
    in.picture.height = s.height;
    in.picture.pixels = s.indexes.data();
    in.picture.paletteCount = 4;
    in.picture.palette = s.rgb.data();

    const struct {
        const char* name;
        LimitedCall run;
        bool wholeImage;  // holds the image at a byte a pixel: the bytes limit counts
    } calls[] = {{"load rows", loadRowsCall, false},
                 {"load indexes", loadIndexesCall, true},
                 {"save", saveCall, false},
                 {"save rows", saveRowsCall, false},
                 {"map colours", mapColoursCall, true},
                 {"open a mapper", openMapperCall, false}};
    for (const auto& call : calls) {
        SCOPED_TRACE(call.name);
        const WpgHostLimits below{pixels - 1, 0};
        const WpgHostLimits at{pixels, 0};
        const WpgHostLimits none{0, 0};
        WpgHostError error;
        EXPECT_EQ(call.run(in, &below, error), WPG_HOST_ERR_LIMIT);
        EXPECT_EQ(text(error), "the image is 30 x 20 pixels, more than the limit of 599");
        for (const WpgHostLimits* taken :
             {&at, &none, static_cast<const WpgHostLimits*>(nullptr)}) {
            EXPECT_EQ(call.run(in, taken, error), WPG_HOST_OK) << error.text;
        }
        const WpgHostLimits fewBytes{0, pixels - 1};
        const WpgHostLimits enoughBytes{0, pixels};
        EXPECT_EQ(call.run(in, &fewBytes, error),
                  call.wholeImage ? WPG_HOST_ERR_LIMIT : WPG_HOST_OK);
        if (call.wholeImage) {
            EXPECT_EQ(text(error),
                      "the image needs 600 bytes of memory, more than the limit of 599 bytes");
        }
        EXPECT_EQ(call.run(in, &enoughBytes, error), WPG_HOST_OK) << error.text;
    }
}

#if !defined(_WIN32)
// A pipe is read whole before the load; the bytes limit bounds what it may take.
TEST_F(HostLimits, APipeIsReadNoFurtherThanTheBytesLimit)
{
    const Small s = smallPicture();
    const size_t size = s.file.size();
    const struct {
        uint64_t maxBytes;
        int32_t status;
    } cases[] = {{size - 1, WPG_HOST_ERR_LIMIT}, {size, WPG_HOST_OK}, {0, WPG_HOST_OK}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxBytes);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        ASSERT_EQ(::write(fds[1], s.file.data(), size), static_cast<ssize_t>(size));
        ::close(fds[1]);
        const WpgHostSource source = wpgHostDescriptorSource(fds[0]);
        const WpgHostLimits limits{0, c.maxBytes};
        Rows rows;
        WpgHostImage image;
        WpgHostError error;
        EXPECT_EQ(wpgHostLoadRows(filter(), &source, keep, &rows, &image, &limits, &error),
                  c.status)
            << error.text;
        ::close(fds[0]);
        if (c.status == WPG_HOST_ERR_LIMIT) {
            EXPECT_EQ(text(error), "the input from descriptor " + std::to_string(fds[0]) +
                                       " is longer than the limit of " + std::to_string(size - 1) +
                                       " bytes");
            EXPECT_TRUE(rows.rows.empty());
        } else {
            EXPECT_EQ(rows.rows.size(), s.height);
        }
    }
}
#endif

}  // namespace
