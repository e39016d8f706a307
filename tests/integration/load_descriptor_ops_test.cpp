// The stand-in kernel's six image-record operations, called as the filter
// calls them: what each writes into a descriptor and what it leaves alone.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/morvik.h"
#include "host/wpgflt.h"
#include "kernel/morvik_descriptor.h"

namespace
{

constexpr uint8_t SENTINEL = 0x97;

// A half-open byte range: offset is included, offset + size is not.
struct Fields {
    size_t offset;
    size_t size;
};

// Offsets at which two descriptors differ, outside the listed fields.
std::vector<size_t> changedOutside(const ImageDescriptor& a, const ImageDescriptor& b,
                                   std::initializer_list<Fields> allowed)
{
    // Comparing raw bytes rather than members also covers padding and ranges that no named field
    // describes.
    const auto* pa = reinterpret_cast<const uint8_t*>(&a);
    const auto* pb = reinterpret_cast<const uint8_t*>(&b);
    std::vector<size_t> out;
    for (size_t i = 0; i < sizeof a; ++i) {
        bool inside = false;
        for (const Fields& f : allowed) {
            inside = inside || (i >= f.offset && i < f.offset + f.size);
        }
        if (!inside && pa[i] != pb[i]) {
            out.push_back(i);
        }
    }
    return out;
}

const Fields DIMENSIONS = {offsetof(ImageDescriptor, width), 16};  // width to bytesPerRow
const Fields SOURCE = {MORVIK_SOURCE_OFFSET, sizeof(MorvikSourceLayout)};
const Fields BYTES_PER_ROW = {offsetof(ImageDescriptor, bytesPerRow), 4};

// Filling the whole object, padding included, gives every byte a known nonzero value, so a stray
// zero written by a call is visible too.
ImageDescriptor sentinelDescriptor()
{
    ImageDescriptor d;
    std::memset(&d, SENTINEL, sizeof d);
    return d;
}

TEST(DescriptorOps, InitDescribesTheImageAndNothingElse)
{
    // bytesPerRow is rowBytes rounded up to a multiple of four: 33 pixels at 1 bit need 5 bytes
    // and take 8. The last case is the widest 32-bit row that fits, 0x1FFFFFFF x 4 = 0x7FFFFFFC;
    // one pixel more is refused in the next test.
    const struct {
        int32_t width;
        int32_t height;
        int32_t bits;
        int32_t bytesPerRow;
        int32_t rowBytes;
    } cases[] = {
        {3, 1, 1, 4, 1},
        {33, 2, 1, 8, 5},
        {10, 3, 24, 32, 30},
        {9, 4, 4, 8, 5},
        {0, 0, 8, 0, 0},
        {65535, 65535, 8, 65536, 65535},
        {65535, 1, 32, 262140, 262140},
        {0x1FFFFFFF, 1, 32, 0x7FFFFFFC, 0x7FFFFFFC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.bits));
        ImageDescriptor d = sentinelDescriptor();
        const ImageDescriptor before = d;
        EXPECT_EQ(kernInitDescriptor(&d, c.width, c.height, c.bits), 0);
        EXPECT_EQ(d.width, c.width);
        EXPECT_EQ(d.height, c.height);
        EXPECT_EQ(d.bitsPerPixel, c.bits);
        EXPECT_EQ(d.bytesPerRow, c.bytesPerRow);
        MorvikSourceLayout source;
        ASSERT_EQ(morvikSourceLayout(&d, &source), 1);
        EXPECT_EQ(source.bitsPerPixel, c.bits);
        EXPECT_EQ(source.rowBytes, c.rowBytes);
        EXPECT_EQ(source.colorsUsed, 0);
        // The descriptor's own colorsUsed lies outside both ranges, so it must still hold the
        // sentinel although the record's count was set to 0.
        EXPECT_EQ(changedOutside(d, before, {DIMENSIONS, SOURCE}), std::vector<size_t>{});
    }
}

TEST(DescriptorOps, InitRefusesSizesNoImageHas)
{
    const struct {
        int32_t width;
        int32_t height;
        int32_t bits;
    } cases[] = {
        {0x7FFFFFFF, 1, 32},  // 2^31 x 4 bytes a row
        {0x20000000, 1, 32},  // exactly 2^31 bytes a row
        {-1, 1, 8},          {5, -1, 8}, {5, 1, 0}, {5, 1, -4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " " + std::to_string(c.height) + " " +
                     std::to_string(c.bits));
        ImageDescriptor d = sentinelDescriptor();
        const ImageDescriptor before = d;
        // A refusal must come before the first write, since the whole descriptor is compared
        // afterwards. Zero width is accepted above, but a depth of zero is not.
        EXPECT_LT(kernInitDescriptor(&d, c.width, c.height, c.bits), 0);
        EXPECT_EQ(std::memcmp(&d, &before, sizeof d), 0);
    }
}

TEST(DescriptorOps, ConversionCallsKeepTheSourceAndAgreeOnTheTarget)
{
    // The filter's sequence for request 1 from an 8-bit, 300-column file with
    // 256 colours, with its own writes between the calls.
    ImageDescriptor d = sentinelDescriptor();
    ASSERT_EQ(kernInitDescriptor(&d, 300, 6, 8), 0);
    // Init left the record's count at 0; kernPaletteChanged is what carries this 256 into it.
    d.colorsUsed = 256;
    EXPECT_EQ(kernPaletteChanged(&d), 0);
    MorvikSourceLayout source;
    ASSERT_EQ(morvikSourceLayout(&d, &source), 1);
    EXPECT_EQ(source.colorsUsed, 256);

    // The copy is renewed before each call, so a difference belongs to that call and not to the
    // test's own writes.
    ImageDescriptor before = d;
    EXPECT_EQ(kernConvBegin(&d), 0);
    EXPECT_EQ(changedOutside(d, before, {SOURCE}), std::vector<size_t>{});
    before = d;
    EXPECT_EQ(kernConvPalette(&d, 0, 2), 1);
    EXPECT_EQ(std::memcmp(&d, &before, sizeof d), 0);

    d.bitsPerPixel = 1;
    // 300 pixels at 1 bit need 38 bytes, padded to 40.
    d.bytesPerRow = 40;
    d.colorsUsed = 2;
    before = d;
    EXPECT_EQ(kernConvTarget(&d), 0);
    EXPECT_EQ(std::memcmp(&d, &before, sizeof d), 0);  // bytesPerRow already agrees
    d.flags |= DESC_CONVERT;
    before = d;
    EXPECT_EQ(kernConvCommit(&d), 0);
    EXPECT_EQ(std::memcmp(&d, &before, sizeof d), 0);

    // The descriptor now describes the 1-bit target, while the record must still give the 8-bit
    // rows the host will receive.
    ASSERT_EQ(morvikSourceLayout(&d, &source), 1);
    EXPECT_EQ(source.bitsPerPixel, 8);
    EXPECT_EQ(source.rowBytes, 300);
    EXPECT_EQ(source.colorsUsed, 256);
    EXPECT_EQ(d.bitsPerPixel, 1);
}

TEST(DescriptorOps, TargetRowSizeFollowsWidthAndDepth)
{
    ImageDescriptor d = sentinelDescriptor();
    d.width = 10;
    d.bitsPerPixel = 24;
    // A wrong starting value, so the 32 expected below (10 x 3 = 30, padded) can only come from
    // the call.
    d.bytesPerRow = 7;
    const ImageDescriptor before = d;
    EXPECT_EQ(kernConvTarget(&d), 0);
    EXPECT_EQ(d.bytesPerRow, 32);
    EXPECT_EQ(changedOutside(d, before, {BYTES_PER_ROW}), std::vector<size_t>{});

    // A row that no 32-bit size holds is refused and changes nothing.
    d.width = 0x7FFFFFFF;
    d.bitsPerPixel = 32;
    // This copy holds the 32 from the previous call, which the refusal must leave in place.
    const ImageDescriptor huge = d;
    EXPECT_LT(kernConvTarget(&d), 0);
    EXPECT_EQ(std::memcmp(&d, &huge, sizeof d), 0);
}

// Unlike its neighbours, this call returns 1 for success and 0 for refusal.
TEST(DescriptorOps, PaletteCallAcceptsEveryCountTheFilterPasses)
{
    ImageDescriptor d = sentinelDescriptor();
    for (const int32_t count : {1, 2, 16, 256, 65536, 16777216}) {
        EXPECT_EQ(kernConvPalette(&d, 0, count), 1) << count;
    }
    EXPECT_EQ(kernConvPalette(&d, 0, 0), 0);
    EXPECT_EQ(kernConvPalette(&d, -1, 2), 0);
    EXPECT_EQ(kernConvPalette(nullptr, 0, 2), 0);
}

TEST(DescriptorOps, PaletteChangedLeavesAHostsOwnRangeAlone)
{
    // Without the kernel's record the range at 0x03C is the host's.
    ImageDescriptor d = sentinelDescriptor();
    // Gives the call a count it could record, so the unchanged bytes show that it found no record
    // to update.
    d.colorsUsed = 16;
    const ImageDescriptor before = d;
    EXPECT_EQ(kernPaletteChanged(&d), 0);
    EXPECT_EQ(std::memcmp(&d, &before, sizeof d), 0);
    MorvikSourceLayout source;
    EXPECT_EQ(morvikSourceLayout(&d, &source), 0);
}

// kernConvPalette is absent here because it answers null with 0, not a negative value; the palette
// test covers that.
TEST(DescriptorOps, NullDescriptorIsRefused)
{
    EXPECT_LT(kernInitDescriptor(nullptr, 1, 1, 1), 0);
    EXPECT_LT(kernPaletteChanged(nullptr), 0);
    EXPECT_LT(kernConvBegin(nullptr), 0);
    EXPECT_LT(kernConvTarget(nullptr), 0);
    EXPECT_LT(kernConvCommit(nullptr), 0);
}

}  // namespace
