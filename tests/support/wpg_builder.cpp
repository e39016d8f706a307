/*
 * Builds WPG files byte by byte for tests. Each builder method appends to one buffer and returns
 * the builder, so the order of the chained calls is the order in the file. The record methods
 * assemble their content first and pass it to record(), which puts the type and an encoded length
 * in front. Order, sizes and counts are not checked, so malformed files can be built as easily as
 * valid ones.
 */
#include "tests/support/wpg_builder.h"

#include <cstdio>
#include <cstdlib>

namespace wpgtest
{
namespace
{

constexpr uint8_t TYPE_COLORMAP = 0x0E;
constexpr uint8_t TYPE_START = 0x0F;
constexpr uint8_t TYPE_END = 0x10;
constexpr uint8_t TYPE_BITMAP1 = 0x0B;
constexpr uint8_t TYPE_BITMAP2 = 0x14;
constexpr size_t BITMAP2_LEAD = 10;

// Low byte first; bits above the low 16 are dropped.
void putWord(Bytes& out, uint32_t value)
{
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

// Picks the shortest form. 0xFF announces a longer one, so a single byte reaches only 0xFE; the
// top bit of the first word marks the long form, so the medium one ends at 0x7FFF.
Form chooseForm(uint32_t n)
{
    if (n <= 0xFE) {
        return Form::Short;
    }
    return n <= 0x7FFF ? Form::Medium : Form::Long;
}

}  // namespace

// 254 gives FE, 255 gives FF FF 00, and 0x8000 gives FF 00 80 00 80. A form that is asked for is
// used even if n does not fit: Short keeps the low byte, so 300 becomes 2C.
Bytes lengthBytes(uint32_t n, Form form)
{
    if (form == Form::Auto) {
        form = chooseForm(n);
    }
    Bytes out;
    switch (form) {
    case Form::Short: out.push_back(static_cast<uint8_t>(n)); break;
    case Form::Medium:
        out.push_back(0xFF);
        putWord(out, n);
        break;
    case Form::Long:
        out.push_back(0xFF);
        // The high word goes first, with its top bit set as the mark, although each word is itself
        // low byte first.
        putWord(out, (n >> 16) | 0x8000);
        putWord(out, n & 0xFFFF);
        break;
    // Not reached with Auto, which was replaced by a real form above.
    case Form::Auto: break;
    }
    return out;
}

Bytes bitmapWords(uint16_t width, uint16_t height, uint16_t depth, uint16_t xres, uint16_t yres)
{
    Bytes out;
    for (uint16_t word : {width, height, depth, xres, yres}) {
        putWord(out, word);
    }
    return out;
}

WpgBuilder& WpgBuilder::header(const HeaderOptions& options)
{
    // Takes exactly four signature bytes; with the fields that follow, the header comes to 16
    // bytes.
    raw(Bytes(options.signature, options.signature + 4));
    u32(options.dataOffset);
    u8(options.productType);
    u8(options.fileType);
    u8(options.majorVersion);
    u8(options.minorVersion);
    return u32(options.trailer);
}

WpgBuilder& WpgBuilder::record(uint8_t type, const Bytes& content, Form form)
{
    return recordWithLength(type, static_cast<uint32_t>(content.size()), form, content);
}

// The declared length is written as given and may differ from the size of the content, which makes
// truncated or overlong records possible.
WpgBuilder& WpgBuilder::recordWithLength(uint8_t type, uint32_t declaredLength, Form form,
                                         const Bytes& content)
{
    u8(type);
    raw(lengthBytes(declaredLength, form));
    return raw(content);
}

WpgBuilder& WpgBuilder::start(uint16_t width, uint16_t height, Form form)
{
    // The braces make this two bytes, 1 and 0; with the two words the content is 6 bytes long.
    Bytes content{1, 0};
    putWord(content, width);
    putWord(content, height);
    return record(TYPE_START, content, form);
}

// Writes count as given, without comparing it with the number of triples in rgb.
WpgBuilder& WpgBuilder::colorMap(uint16_t startIndex, uint16_t count, const Bytes& rgb, Form form)
{
    Bytes content;
    putWord(content, startIndex);
    putWord(content, count);
    content.insert(content.end(), rgb.begin(), rgb.end());
    return record(TYPE_COLORMAP, content, form);
}

WpgBuilder& WpgBuilder::bitmap1(uint16_t width, uint16_t height, uint16_t depth,
                                const Bytes& pixels, Form form)
{
    // Ten bytes of words come before the pixels, which are appended as they are and so must
    // already be encoded: 4 pixel bytes make a content of 14.
    Bytes content = bitmapWords(width, height, depth);
    content.insert(content.end(), pixels.begin(), pixels.end());
    return record(TYPE_BITMAP1, content, form);
}

WpgBuilder& WpgBuilder::bitmap2(uint16_t width, uint16_t height, uint16_t depth,
                                const Bytes& pixels, Form form, const Bytes& lead)
{
    // Brings lead to exactly ten bytes: a longer one is cut here, a shorter one is padded with
    // zeros by the resize, so 3 bytes are followed by 7 zeros.
    Bytes content(lead.begin(),
                  lead.begin() + static_cast<std::ptrdiff_t>(
                                     lead.size() < BITMAP2_LEAD ? lead.size() : BITMAP2_LEAD));
    content.resize(BITMAP2_LEAD, 0);
    const Bytes words = bitmapWords(width, height, depth);
    content.insert(content.end(), words.begin(), words.end());
    content.insert(content.end(), pixels.begin(), pixels.end());
    return record(TYPE_BITMAP2, content, form);
}

WpgBuilder& WpgBuilder::end()
{
    // The second byte is the length 0 in its short form.
    return u8(TYPE_END).u8(0);
}

WpgBuilder& WpgBuilder::raw(const Bytes& bytes)
{
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    return *this;
}

WpgBuilder& WpgBuilder::u8(uint8_t value)
{
    data_.push_back(value);
    return *this;
}

WpgBuilder& WpgBuilder::u16(uint16_t value)
{
    putWord(data_, value);
    return *this;
}

WpgBuilder& WpgBuilder::u32(uint32_t value)
{
    putWord(data_, value & 0xFFFF);
    putWord(data_, value >> 16);
    return *this;
}

// Overwrites a byte already written and never extends the buffer; a bad offset is a mistake in the
// test, so it aborts.
WpgBuilder& WpgBuilder::set(size_t offset, uint8_t value)
{
    if (offset >= data_.size()) {
        std::fprintf(stderr, "WpgBuilder::set(%zu) past the %zu bytes written\n", offset,
                     data_.size());
        std::abort();
    }
    data_[offset] = value;
    return *this;
}

Bytes writerFile(uint16_t width, uint16_t height, uint16_t depth, const Bytes& rgb,
                 const Bytes& pixels)
{
    WpgBuilder file;
    file.header().start(width, height);
    // Without colours the colour map record is left out entirely. Otherwise it starts at index 0
    // and holds one entry per three bytes, so 6 bytes give a count of 2.
    if (!rgb.empty()) {
        file.colorMap(0, static_cast<uint16_t>(rgb.size() / 3), rgb);
    }
    return file.bitmap1(width, height, depth, pixels).end().bytes();
}

}  // namespace wpgtest
