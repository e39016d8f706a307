#include "fuzz/fuzz_support.h"

namespace fuzzsupport
{
namespace
{

constexpr int64_t MAX_POSITION = 0x7FFFFFFF;
constexpr int MAX_LITERAL = 125;
constexpr int MAX_RUN_EXTENSION = 125;  // bytes after the first one of a run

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

bool allBytes(const uint8_t* p, size_t n, uint8_t value)
{
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != value) {
            return false;
        }
    }
    return true;
}

PlainWalk plainWalk(const uint8_t* data, size_t size, bool wantPalette)
{
    PlainWalk walk;
    if (size < 16 || data[0] != 0xFF || data[1] != 'W' || data[2] != 'P' || data[3] != 'C' ||
        data[10] != 1) {
        return walk;
    }
    Cursor in{data, static_cast<int64_t>(size), 16};
    for (;;) {
        uint8_t type;
        if (!in.byte(&type) || type == 0x10) {
            return walk;
        }
        const int64_t p = in.pos;
        uint8_t length;
        int64_t next;
        if (!in.byte(&length)) {
            return walk;
        }
        if (length != 0xFF) {
            next = p + 1 + length;
        } else {
            uint32_t a;
            if (!in.word(&a)) {
                return walk;
            }
            if ((a & 0x8000) == 0) {
                next = p + 3 + a;
            } else {
                uint32_t b;
                if (!in.word(&b)) {
                    return walk;
                }
                next = p + 5 + ((static_cast<int64_t>(a & 0x7FFF) << 16) | b);
            }
        }
        if (wantPalette && type == 0x0E) {
            uint32_t start;
            uint32_t count;
            if (!in.word(&start) || !in.word(&count)) {
                return walk;
            }
            ++walk.colorMaps;
            bool ended = false;
            for (uint32_t i = 0; i < count && start + i < 256 && !ended; ++i) {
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
            const int64_t covered = static_cast<int64_t>(start) + count;
            if (covered > walk.paletteCount) {
                walk.paletteCount = static_cast<int32_t>(covered < 256 ? covered : 256);
            }
        }
        if (type == 0x0B) {
            break;
        }
        if (type == 0x14) {
            in.pos += 10;
            break;
        }
        if (next > MAX_POSITION) {
            return walk;
        }
        in.pos = next;
    }
    uint32_t words[5];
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

int64_t packedRowLength(int64_t width, int32_t depth)
{
    switch (depth) {
    case 1: return (width + 7) / 8;
    case 4: return (width + 1) / 2;
    case 8: return width;
    default: return -1;
    }
}

Bytes encodeRow(const uint8_t* row, size_t length, bool invert)
{
    Bytes out;
    Bytes literals;
    const uint8_t mask = invert ? 0xFF : 0x00;
    auto emitLiterals = [&] {
        if (!literals.empty()) {
            out.push_back(static_cast<uint8_t>(literals.size()));
            out.insert(out.end(), literals.begin(), literals.end());
            literals.clear();
        }
    };
    size_t x = 0;
    while (x < length) {
        size_t h = 0;
        while (x + h + 1 < length && h < MAX_RUN_EXTENSION && row[x + h] == row[x + h + 1]) {
            ++h;
        }
        if (h == 0 && literals.size() < MAX_LITERAL) {
            literals.push_back(static_cast<uint8_t>(row[x] ^ mask));
            ++x;
            continue;
        }
        emitLiterals();
        if (h > 0) {
            out.push_back(static_cast<uint8_t>((h + 1) | 0x80));
            out.push_back(static_cast<uint8_t>(row[x + h] ^ mask));
            x += h + 1;
        }
    }
    emitLiterals();
    return out;
}

DecodeModel decodeModel(const uint8_t* data, size_t size, int64_t offset, int64_t rowLength,
                        int64_t height, int64_t capacity)
{
    DecodeModel m;
    Bytes buffer(static_cast<size_t>(capacity > 0 ? capacity : 0), 0);
    Bytes known(buffer.size(), 0);
    Cursor in{data, static_cast<int64_t>(size), offset};
    int64_t repeat = 0;
    auto stop = [&](DecodeModel::End end) {
        m.end = end;
        return m;
    };
    while (m.rows < height) {
        int64_t pos = 0;
        while (pos < rowLength) {
            if (repeat != 0) {
                --repeat;
                pos = rowLength;
                break;
            }
            uint8_t c;
            uint8_t arg;
            if (!in.byte(&c)) {
                return stop(DecodeModel::OUT_OF_DATA);
            }
            if (c == 0x00) {
                if (!in.byte(&arg)) {
                    return stop(DecodeModel::OUT_OF_DATA);
                }
                repeat = arg;
                pos = rowLength;
                break;
            }
            const int64_t count = c < 0x80 ? c : (c == 0x80 ? -1 : (c & 0x7F));
            if (c < 0x80) {
                if (pos + count > capacity) {
                    return stop(DecodeModel::PAST_BUFFER);
                }
                for (int64_t i = 0; i < count; ++i) {
                    if (!in.byte(&arg)) {
                        return stop(DecodeModel::OUT_OF_DATA);
                    }
                    buffer[static_cast<size_t>(pos)] = arg;
                    known[static_cast<size_t>(pos)] = 1;
                    ++pos;
                }
                continue;
            }
            if (!in.byte(&arg)) {
                return stop(DecodeModel::OUT_OF_DATA);
            }
            const int64_t n = count < 0 ? arg : count;
            const uint8_t value = count < 0 ? 0xFF : arg;
            if (pos + n > capacity) {
                return stop(DecodeModel::PAST_BUFFER);
            }
            for (int64_t i = 0; i < n; ++i) {
                buffer[static_cast<size_t>(pos)] = value;
                known[static_cast<size_t>(pos)] = 1;
                ++pos;
            }
        }
        if (pos > rowLength && m.rows != height - 1) {
            return stop(DecodeModel::OVERRUN);
        }
        const auto n = static_cast<std::ptrdiff_t>(rowLength);
        m.content.insert(m.content.end(), buffer.begin(), buffer.begin() + n);
        m.defined.insert(m.defined.end(), known.begin(), known.begin() + n);
        ++m.rows;
    }
    return stop(DecodeModel::COMPLETE);
}

}  // namespace fuzzsupport
