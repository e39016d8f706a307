// Turns the packed palette rows of a load into RGB rows of an output image of
// the same size or smaller, one source row at a time, so that a large image is
// never held at full size.  Shrinking averages each output pixel's box of
// source pixels (boxes differ by at most one pixel), which is what a
// thumbnail wants from a line drawing or a dithered picture.
#ifndef WPGFLT_PLUGINS_GDK_PIXBUF_ROW_SCALER_H
#define WPGFLT_PLUGINS_GDK_PIXBUF_ROW_SCALER_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace wpgpixbuf
{

class RowScaler
{
  public:
    // Source of srcWidth x srcHeight pixels at depth 1, 4 or 8 with a palette
    // of 256 red-green-blue entries; output of outWidth x outHeight, each at
    // least 1 and at most the source's.  Returns false for any other sizes.
    bool start(uint32_t srcWidth, uint32_t srcHeight, int depth, const uint8_t* palette,
               uint32_t outWidth, uint32_t outHeight);

    // Takes source row `row` (rows come in order, 0 first) and, when it
    // completes an output row, writes that row's outWidth RGB pixels to out
    // and returns its index; otherwise returns -1 and leaves out alone.
    int64_t addRow(uint32_t row, const uint8_t* packed, uint8_t* out);

    // Output row that source row `row` falls into.
    uint32_t outputRowOf(uint32_t row) const;

  private:
    void unpackToRgb(const uint8_t* packed, uint8_t* out) const;
    void averageColumns(const uint8_t* packed);
    void addPending();

    uint32_t srcWidth_ = 0;
    uint32_t srcHeight_ = 0;
    uint32_t outWidth_ = 0;
    uint32_t outHeight_ = 0;
    int depth_ = 0;
    size_t rowBytes_ = 0;
    uint8_t palette_[256 * 3] = {};
    bool shrinks_ = false;
    // The last source row and its column averages (8.8 fixed point, three a
    // column): a run of equal rows is averaged only once.
    std::vector<uint8_t> lastRow_;
    bool haveLastRow_ = false;
    std::vector<uint16_t> columnAverage_;
    // Sums of the column averages over the rows of the current output row,
    // and the rows of the current run of equal rows not yet added to them:
    // a row-repeated run costs one comparison a row.
    std::vector<uint32_t> sums_;
    uint32_t rowsInSum_ = 0;
    uint32_t pendingRows_ = 0;
};

}  // namespace wpgpixbuf

#endif
