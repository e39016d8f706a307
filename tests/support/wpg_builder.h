// Builds WPG files byte by byte for tests: a header with chosen bytes, records
// in a chosen length form, colour maps, bitmap heads and raw bytes.  Values are
// written as given, truncated to their field, so malformed files are as easy to
// make as valid ones.
//
//   const std::vector<uint8_t> file = wpgtest::WpgBuilder()
//       .header()
//       .start(8, 2)
//       .colorMap(0, 2, {0, 0, 0, 255, 255, 255})
//       .bitmap1(8, 2, 1, {0x01, 0xFF, 0x01, 0xFF})
//       .end()
//       .bytes();
#ifndef WPGFLT_TESTS_SUPPORT_WPG_BUILDER_H
#define WPGFLT_TESTS_SUPPORT_WPG_BUILDER_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace wpgtest
{

using Bytes = std::vector<uint8_t>;

// How a record's content length is written.  Auto picks the shortest form that
// holds it: short to 254, medium to 32767, long above.
enum class Form { Auto, Short, Medium, Long };

// The 16 header bytes; the defaults are those the filter's writer puts there.
struct HeaderOptions {
    uint8_t signature[4] = {0xFF, 0x57, 0x50, 0x43};
    uint32_t dataOffset = 16;
    uint8_t productType = 1;
    uint8_t fileType = 0x16;
    uint8_t majorVersion = 1;
    uint8_t minorVersion = 0;
    uint32_t trailer = 0;  // bytes 12 to 15
};

// The length bytes (1, 3 or 5) that announce a content length n in this form.
Bytes lengthBytes(uint32_t n, Form form);

// The five words that open a bitmap's content: width, height, depth and the
// two resolutions.
Bytes bitmapWords(uint16_t width, uint16_t height, uint16_t depth, uint16_t xres = 75,
                  uint16_t yres = 75);

class WpgBuilder
{
  public:
    WpgBuilder& header(const HeaderOptions& options = {});

    // Type byte, length bytes for content.size(), content.
    WpgBuilder& record(uint8_t type, const Bytes& content, Form form = Form::Auto);
    // Same, announcing `declaredLength` whatever the content holds: for lengths
    // that overstate or understate the content, or point past the end.
    WpgBuilder& recordWithLength(uint8_t type, uint32_t declaredLength, Form form,
                                 const Bytes& content = {});

    // WPG_START: version 1, flags 0, width, height.
    WpgBuilder& start(uint16_t width, uint16_t height, Form form = Form::Auto);
    // WPG_COLORMAP with start index and count as given and `rgb` as entry bytes
    // (normally 3 x count of them, but any number may be given).
    WpgBuilder& colorMap(uint16_t startIndex, uint16_t count, const Bytes& rgb,
                         Form form = Form::Auto);
    // WPG_BITMAP1: the five words, then `pixels`.  Long form by default, as the
    // writer does.
    WpgBuilder& bitmap1(uint16_t width, uint16_t height, uint16_t depth, const Bytes& pixels = {},
                        Form form = Form::Long);
    // WPG_BITMAP2: ten leading bytes (`lead`, zero-padded or cut to ten), the
    // five words, then `pixels`.
    WpgBuilder& bitmap2(uint16_t width, uint16_t height, uint16_t depth, const Bytes& pixels = {},
                        Form form = Form::Long, const Bytes& lead = {});
    // WPG_END: 0x10 0x00.
    WpgBuilder& end();

    WpgBuilder& raw(const Bytes& bytes);
    WpgBuilder& u8(uint8_t value);
    WpgBuilder& u16(uint16_t value);  // little-endian
    WpgBuilder& u32(uint32_t value);  // little-endian
    // Overwrites one byte already written.
    WpgBuilder& set(size_t offset, uint8_t value);

    // Bytes so far; size() is the offset where the next byte goes.
    size_t size() const
    {
        return data_.size();
    }
    const Bytes& bytes() const
    {
        return data_;
    }

  private:
    Bytes data_;
};

// A whole file as the filter's writer lays it out: header, start record,
// colour map of rgb.size() / 3 entries from index 0 (left out when `rgb` is
// empty), bitmap record in the long form with its five words and `pixels`,
// end record.
Bytes writerFile(uint16_t width, uint16_t height, uint16_t depth, const Bytes& rgb,
                 const Bytes& pixels);

}  // namespace wpgtest

#endif
