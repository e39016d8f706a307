/*
 * Encodes packed rows into run and literal packets, walks a file's records to its first bitmap,
 * and decodes packets back into rows. plainWalk finds the dimensions and pixel offset from which,
 * with packedRowLength, a caller can set up decodeModel. Both read through Cursor, whose bounds
 * check makes short input end the work early. decodeModel leaves the packet rules to
 * decodePacketRow and supplies callbacks for input, capacity and storage.
 */
#include "tests/support/reference_model.h"

namespace wpgtest
{
namespace
{

constexpr int64_t MAX_POSITION = 0x7FFFFFFF;
constexpr size_t MAX_LITERAL = 125;
constexpr size_t MAX_RUN_EXTENSION = 125;  // bytes after the first one of a run
constexpr uint8_t RUN_FLAG = 0x80;
constexpr size_t HEADER_SIZE = 16;
constexpr size_t MAJOR_VERSION_AT = 10;
constexpr uint8_t LONG_LENGTH = 0xFF;  // the length byte that opens a medium or long form
constexpr uint32_t LONG_FORM_FLAG = 0x8000;
constexpr uint8_t TYPE_BITMAP1 = 0x0B;
constexpr uint8_t TYPE_COLORMAP = 0x0E;
constexpr uint8_t TYPE_END = 0x10;
constexpr uint8_t TYPE_BITMAP2 = 0x14;
constexpr int64_t BITMAP2_LEAD = 10;
constexpr uint32_t PALETTE_ENTRIES = 256;

struct Cursor {
    const uint8_t* data;
    int64_t size;
    int64_t pos;

    bool byte(uint8_t* out)
    {
        if (pos < 0 || pos >= size) {
            return false;
        }
        *out = data[pos++];
        return true;
    }
    // Low byte first: 0x34 0x12 gives 0x1234. On failure *out is left unset, though the first byte
    // may already be consumed.
    bool word(uint32_t* out)
    {
        uint8_t lo;
        uint8_t hi;
        if (!byte(&lo) || !byte(&hi)) {
            return false;
        }
        *out = static_cast<uint32_t>(lo) | (static_cast<uint32_t>(hi) << 8);
        return true;
    }
};

}  // namespace

int64_t packedRowLength(int64_t width, int32_t depth)
{
    switch (depth) {
    case 1: return (width + 7) / 8;
    case 4: return (width + 1) / 2;
    case 8: return width;
    default: return -1;
    }
}

// Appends to out and adds to counts without clearing them, so calls can accumulate over rows. The
// row 5 5 7 9 becomes 82 05 02 07 09 in hex.
void encodeRowInto(Bytes& out, const uint8_t* row, size_t length, bool invert, PacketCounts* counts)
{
    PacketCounts unused;
    PacketCounts& tally = counts != nullptr ? *counts : unused;
    const uint8_t mask = invert ? 0xFF : 0x00;
    size_t literalStart = 0;
    size_t pending = 0;
    auto emitLiterals = [&] {
        if (pending == 0) {
            return;
        }
        out.push_back(static_cast<uint8_t>(pending));
        for (size_t i = 0; i < pending; ++i) {
            out.push_back(static_cast<uint8_t>(row[literalStart + i] ^ mask));
        }
        tally.literalPackets += 1;
        tally.literalBytes += static_cast<int64_t>(pending);
        pending = 0;
    };
    size_t x = 0;
    while (x < length) {
        // h counts the following bytes equal to row[x], so the run holds h + 1; 130 equal bytes
        // split into packets of 126 and 4.
        size_t h = 0;
        while (x + h + 1 < length && h < MAX_RUN_EXTENSION && row[x + h] == row[x + h + 1]) {
            ++h;
        }
        // A lone byte that finds 125 literals pending falls through: they are flushed, x stays
        // put, and the next pass starts a new packet with it.
        if (h == 0 && pending < MAX_LITERAL) {
            if (pending == 0) {
                literalStart = x;
            }
            ++pending;
            ++x;
            continue;
        }
        emitLiterals();
        if (h > 0) {
            // h is 1 to 125 here, so the code is 0x82 to 0xFE and cannot become 0x80, which the
            // decoder reads as a counted run.
            out.push_back(static_cast<uint8_t>((h + 1) | RUN_FLAG));
            out.push_back(static_cast<uint8_t>(row[x + h] ^ mask));
            tally.runPackets += 1;
            tally.runBytes += static_cast<int64_t>(h + 1);
            x += h + 1;
        }
    }
    emitLiterals();
}

Bytes encodeRow(const uint8_t* row, size_t length, bool invert)
{
    Bytes out;
    encodeRowInto(out, row, length, invert);
    return out;
}

PlainWalk plainWalk(const uint8_t* data, size_t size, bool wantPalette)
{
    PlainWalk walk;
    if (size < HEADER_SIZE || data[0] != 0xFF || data[1] != 'W' || data[2] != 'P' ||
        data[3] != 'C' || data[MAJOR_VERSION_AT] != 1) {
        return walk;
    }
    Cursor in{data, static_cast<int64_t>(size), static_cast<int64_t>(HEADER_SIZE)};
    for (;;) {
        uint8_t type;
        if (!in.byte(&type) || type == TYPE_END) {
            return walk;
        }
        // p is the position of the length byte; the body starts 1, 3 or 5 bytes after it,
        // depending on the length form.
        const int64_t p = in.pos;
        uint8_t length;
        int64_t next;
        if (!in.byte(&length)) {
            return walk;
        }
        if (length != LONG_LENGTH) {
            next = p + 1 + length;
        } else {
            uint32_t a;
            if (!in.word(&a)) {
                return walk;
            }
            if ((a & LONG_FORM_FLAG) == 0) {
                next = p + 3 + a;
            } else {
                uint32_t b;
                if (!in.word(&b)) {
                    return walk;
                }
                // Words 0x8001 and 0x0002 give a body of 0x10002 bytes.
                next = p + 5 + ((static_cast<int64_t>(a & 0x7FFF) << 16) | b);
            }
        }
        if (wantPalette && type == TYPE_COLORMAP) {
            uint32_t start;
            uint32_t count;
            if (!in.word(&start) || !in.word(&count)) {
                return walk;
            }
            ++walk.colorMaps;
            bool ended = false;
            // Bounded by count and the table size, not by the record's length. A cut-off entry
            // keeps the bytes it got but is not marked supplied.
            for (uint32_t i = 0; i < count && start + i < PALETTE_ENTRIES && !ended; ++i) {
                int got = 0;
                while (got < 3 && in.byte(&walk.palette[3 * (start + i) + got])) {
                    ++got;
                }
                if (start + i == 0 && got > 0) {
                    walk.redSupplied0 = true;
                }
                walk.supplied[start + i] = got == 3;
                ended = got < 3;
            }
            // Counts declared entries, even those the data cuts off: start 250 with count 10
            // covers 260, stored as 256.
            const int64_t covered = static_cast<int64_t>(start) + count;
            if (covered > walk.paletteCount) {
                walk.paletteCount =
                    static_cast<int32_t>(covered < PALETTE_ENTRIES ? covered : PALETTE_ENTRIES);
            }
        }
        if (type == TYPE_BITMAP1) {
            break;
        }
        if (type == TYPE_BITMAP2) {
            in.pos += BITMAP2_LEAD;
            break;
        }
        if (next > MAX_POSITION) {
            return walk;
        }
        // Drops whatever position the palette branch reached. next is at least p + 1, so the walk
        // cannot stall.
        in.pos = next;
    }
    uint32_t words[5];
    // The last two words are not kept, but must be present and consumed for pos to land on the
    // pixel data.
    for (uint32_t& w : words) {
        if (!in.word(&w)) {
            return walk;
        }
    }
    walk.ok = true;
    walk.width = static_cast<int32_t>(words[0]);
    walk.height = static_cast<int32_t>(words[1]);
    walk.depth = static_cast<int32_t>(words[2]);
    walk.pixelOffset = in.pos;
    return walk;
}

DecodeModel decodeModel(const uint8_t* data, size_t size, int64_t offset, int64_t rowLength,
                        int64_t height, int64_t capacity)
{
    DecodeModel m;
    // One buffer serves all rows uncleared, so bytes a row does not write carry over, and known
    // stays 1 once set. capacity must be at least rowLength, because a row repeat skips fits and
    // the copy below still takes rowLength bytes.
    Bytes buffer(static_cast<size_t>(capacity > 0 ? capacity : 0), 0);
    Bytes known(buffer.size(), 0);
    Cursor in{data, static_cast<int64_t>(size), offset};
    // Outlives the row loop because a repeat spans rows: packet 00 02 at a row's start leaves that
    // row and the next two with the buffer's content.
    int64_t repeat = 0;
    auto next = [&in](uint8_t* out) { return in.byte(out); };
    auto fits = [capacity](int64_t position, int64_t count) {
        return position + count <= capacity;
    };
    auto put = [&](int64_t position, uint8_t value) {
        buffer[static_cast<size_t>(position)] = value;
        known[static_cast<size_t>(position)] = 1;
    };
    auto stop = [&](DecodeModel::End end) {
        m.end = end;
        return m;
    };
    while (m.rows < height) {
        int64_t end = 0;
        switch (decodePacketRow(rowLength, &repeat, &end, next, fits, put)) {
        case PacketRowEnd::FULL: break;
        case PacketRowEnd::OUT_OF_DATA: return stop(DecodeModel::OUT_OF_DATA);
        case PacketRowEnd::PAST_BUFFER: return stop(DecodeModel::PAST_BUFFER);
        }
        // Only the last row may end past rowLength, and its excess is not copied. With rowLength
        // 4, two packets of 3 bytes end at 6.
        if (end > rowLength && m.rows != height - 1) {
            return stop(DecodeModel::OVERRUN);
        }
        const auto n = static_cast<std::ptrdiff_t>(rowLength);
        m.content.insert(m.content.end(), buffer.begin(), buffer.begin() + n);
        m.defined.insert(m.defined.end(), known.begin(), known.begin() + n);
        ++m.rows;
    }
    return stop(DecodeModel::COMPLETE);
}

}  // namespace wpgtest
