/*
 * Converts packed palette rows to RGB, either pixel for pixel or by averaging boxes of source
 * pixels. start fixes the sizes and must succeed before rows are added. When shrinking, addRow
 * averages a row across its columns, lets addPending weight that average by the number of equal
 * rows, and divides the sums once the output row is complete. The averages keep eight fraction
 * bits until that final division, so rounding to whole colour values happens once.
 */
#include "row_scaler.h"

#include <cstring>

namespace wpgpixbuf
{

namespace
{

// WPG widths and heights are 16-bit words; the sums below rely on it.
constexpr uint32_t MAX_SIDE = 65535;
constexpr uint32_t FIXED_ONE = 256;

// Rounds up to whole bytes: 9 pixels take 2 bytes at depth 1, and 5 pixels take 3 bytes at depth
// 4.
size_t packedRowBytes(uint32_t width, int depth)
{
    switch (depth) {
    case 1: return (static_cast<size_t>(width) + 7) / 8;
    case 4: return (static_cast<size_t>(width) + 1) / 2;
    case 8: return width;
    default: return 0;
    }
}

// First source index of output cell c when n source cells shrink to m.
uint32_t cellStart(uint32_t c, uint32_t n, uint32_t m)
{
    // This is c * n / m rounded up, the counterpart of the rounding down in outputRowOf. With n =
    // 5 and m = 2 the starts are 0, 3 and 5, so the cells hold pixels 0-2 and 3-4.
    return static_cast<uint32_t>((static_cast<uint64_t>(c) * n + m - 1) / m);
}

}  // namespace

bool RowScaler::start(uint32_t srcWidth, uint32_t srcHeight, int depth, const uint8_t* palette,
                      uint32_t outWidth, uint32_t outHeight)
{
    // An empty source is refused too, since an output side must be at least 1 and no larger than
    // the source side. That keeps the divisions by srcHeight_ and by the column counts away from
    // zero.
    if ((depth != 1 && depth != 4 && depth != 8) || srcWidth > MAX_SIDE || srcHeight > MAX_SIDE ||
        outWidth < 1 || outHeight < 1 || outWidth > srcWidth || outHeight > srcHeight) {
        return false;
    }
    srcWidth_ = srcWidth;
    srcHeight_ = srcHeight;
    outWidth_ = outWidth;
    outHeight_ = outHeight;
    depth_ = depth;
    rowBytes_ = packedRowBytes(srcWidth, depth);
    std::memcpy(palette_, palette, sizeof palette_);
    shrinks_ = outWidth != srcWidth || outHeight != srcHeight;
    haveLastRow_ = false;
    rowsInSum_ = 0;
    pendingRows_ = 0;
    if (shrinks_) {
        lastRow_.assign(rowBytes_, 0);
        columnAverage_.assign(3 * static_cast<size_t>(outWidth), 0);
        sums_.assign(3 * static_cast<size_t>(outWidth), 0);
    } else {
        lastRow_.clear();
        columnAverage_.clear();
        sums_.clear();
    }
    return true;
}

uint32_t RowScaler::outputRowOf(uint32_t row) const
{
    // Five rows shrunk to two give 0, 0, 0, 1, 1. A row at or past srcHeight_ gives at least
    // outHeight_, which onRow uses to refuse it.
    return static_cast<uint32_t>(static_cast<uint64_t>(row) * outHeight_ / srcHeight_);
}

namespace
{

// Palette index of pixel x of a packed row at depth 1, 4 or 8.
template <int Depth> uint32_t indexAt(const uint8_t* packed, uint32_t x)
{
    if constexpr (Depth == 1) {
        // The leftmost pixel is the highest bit; at depth 4 the even pixel is likewise the high
        // half of the byte.
        return (packed[x >> 3] >> (7 - (x & 7))) & 1u;
    } else if constexpr (Depth == 4) {
        return (x & 1) ? packed[x >> 1] & 0x0Fu : packed[x >> 1] >> 4u;
    } else {
        return packed[x];
    }
}

template <int Depth>
void unpackRow(const uint8_t* packed, uint32_t width, const uint8_t* palette, uint8_t* out)
{
    for (uint32_t x = 0; x < width; ++x, out += 3) {
        const uint8_t* colour = palette + 3 * indexAt<Depth>(packed, x);
        out[0] = colour[0];
        out[1] = colour[1];
        out[2] = colour[2];
    }
}

// Mean colour of each output column's source pixels, in 8.8 fixed point.
template <int Depth>
void averageRow(const uint8_t* packed, uint32_t srcWidth, uint32_t outWidth, const uint8_t* palette,
                uint16_t* averages)
{
    // x runs on from one column to the next, so the boxes neither overlap nor leave gaps. As
    // outWidth is at most srcWidth, each box has at least one pixel and count is never 0.
    uint32_t x = 0;
    for (uint32_t c = 0; c < outWidth; ++c, averages += 3) {
        const uint32_t end = cellStart(c + 1, srcWidth, outWidth);
        const uint32_t count = end - x;
        uint32_t sum[3] = {0, 0, 0};  // at most 65535 x 255 each
        for (; x < end; ++x) {
            const uint8_t* colour = palette + 3 * indexAt<Depth>(packed, x);
            sum[0] += colour[0];
            sum[1] += colour[1];
            sum[2] += colour[2];
        }
        for (int k = 0; k < 3; ++k) {
            // Adding count / 2 rounds to nearest. Values 10 and 11 give (21 * 256 + 1) / 2 = 2688,
            // which is 10.5; the largest result, 255 * 256 = 65280, still fits 16 bits.
            averages[k] = static_cast<uint16_t>(
                (static_cast<uint64_t>(sum[k]) * FIXED_ONE + count / 2) / count);
        }
    }
}

}  // namespace

void RowScaler::unpackToRgb(const uint8_t* packed, uint8_t* out) const
{
    switch (depth_) {
    case 1: unpackRow<1>(packed, srcWidth_, palette_, out); break;
    case 4: unpackRow<4>(packed, srcWidth_, palette_, out); break;
    default: unpackRow<8>(packed, srcWidth_, palette_, out); break;
    }
}

void RowScaler::averageColumns(const uint8_t* packed)
{
    uint16_t* averages = columnAverage_.data();
    switch (depth_) {
    case 1: averageRow<1>(packed, srcWidth_, outWidth_, palette_, averages); break;
    case 4: averageRow<4>(packed, srcWidth_, outWidth_, palette_, averages); break;
    default: averageRow<8>(packed, srcWidth_, outWidth_, palette_, averages); break;
    }
}

void RowScaler::addPending()
{
    // Each column average is at most 255 x 256 and an output row sums at most
    // 65535 source rows, which stays below 2^32.
    if (pendingRows_ == 0) {
        return;
    }
    for (size_t i = 0; i < sums_.size(); ++i) {
        sums_[i] += columnAverage_[i] * pendingRows_;
    }
    pendingRows_ = 0;
}

int64_t RowScaler::addRow(uint32_t row, const uint8_t* packed, uint8_t* out)
{
    if (row >= srcHeight_) {
        return -1;
    }
    const uint32_t outRow = outputRowOf(row);
    if (!shrinks_) {
        unpackToRgb(packed, out);
        return outRow;
    }
    // The pending rows belong to the old averages, so they must be added before averageColumns
    // overwrites those. lastRow_ survives the end of an output row, so a run that crosses into the
    // next one is still averaged only once.
    if (!haveLastRow_ || std::memcmp(lastRow_.data(), packed, rowBytes_) != 0) {
        addPending();
        std::memcpy(lastRow_.data(), packed, rowBytes_);
        haveLastRow_ = true;
        averageColumns(packed);
    }
    ++pendingRows_;
    ++rowsInSum_;
    // The output row is complete when the next source row falls into another one or there is no
    // next row; with five rows shrunk to two, that is after rows 2 and 4.
    const bool last = row + 1 == srcHeight_ || outputRowOf(row + 1) != outRow;
    if (!last) {
        return -1;
    }
    addPending();
    // Removes the row count and the 256 scale in one rounded division: averages 2688 and 2816 sum
    // to 5504, and (5504 + 256) / 512 gives 11 for a mean of 10.75.
    const uint64_t divisor = static_cast<uint64_t>(rowsInSum_) * FIXED_ONE;
    for (size_t i = 0; i < sums_.size(); ++i) {
        out[i] = static_cast<uint8_t>((sums_[i] + divisor / 2) / divisor);
        sums_[i] = 0;
    }
    rowsInSum_ = 0;
    return outRow;
}

}  // namespace wpgpixbuf
