#include "admission.h"

#include <algorithm>
#include <cstdio>

#include <sys/stat.h>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "std_streams.h"

namespace wpgtool
{

namespace
{

// What encode holds, measured with the memory benchmark
// (tests/tool/memory_bench.py): the image's indexes, packed at 8 bits for
// colour input and at the input's own depth for palette, gray and netpbm
// bitmaps; for colour input the mapper's tables too (a reduction of
// millions of colours took 41 MiB); an interlaced PNG also its whole image,
// gathered before its rows can be handed on.
constexpr uint64_t ENCODE_TRUECOLOUR_BITS = 8;
constexpr uint64_t ENCODE_TABLES = 48u << 20;
// Decode streams its rows: a row or two, the output's buffer, and either the
// netpbm writer's three 1 MiB blocks or the PNG writer's segments (up to 16
// helpers, each with a segment of about 1 MiB and its deflate state),
// whatever the image's height.
constexpr uint64_t DECODE_ROW_COPIES = 4;
constexpr uint64_t DECODE_FIXED = 32u << 20;

constexpr uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr int PNG_COLOUR_PALETTE = 3;
constexpr int PNG_COLOUR_GRAY = 0;
constexpr int PNG_COLOUR_ALPHA = 4;
// The IHDR's interlace method, after the signature, the chunk's head and
// twelve bytes of its data.
constexpr size_t PNG_INTERLACE_BYTE = 28;

uint32_t bigEndian32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// A netpbm header's next number, skipping whitespace and comments.
bool pnmNumber(std::FILE* f, uint64_t& value)
{
    int c = std::getc(f);
    for (;;) {
        while (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            c = std::getc(f);
        }
        if (c != '#') {
            break;
        }
        while (c != '\n' && c != EOF) {
            c = std::getc(f);
        }
    }
    if (c < '0' || c > '9') {
        return false;
    }
    value = 0;
    while (c >= '0' && c <= '9' && value < (1u << 20)) {
        value = value * 10 + static_cast<uint64_t>(c - '0');
        c = std::getc(f);
    }
    return true;
}

}  // namespace

bool Admission::fits(size_t ticket, uint64_t bound) const
{
    return ticket == next_ && (running_ == 0 || sum_ + bound < budget_);
}

void Admission::enter(size_t ticket, uint64_t bound)
{
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [&] { return fits(ticket, bound); });
    ++next_;
    ++running_;
    sum_ += bound;
    changed_.notify_all();
}

void Admission::leave(uint64_t bound)
{
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        --running_;
        sum_ -= bound;
    }
    changed_.notify_all();
}

bool Admission::wouldAdmit(size_t ticket, uint64_t bound)
{
    const std::lock_guard<std::mutex> hold(mutex_);
    return fits(ticket, bound);
}

uint64_t Admission::admittedBytes()
{
    const std::lock_guard<std::mutex> hold(mutex_);
    return sum_;
}

uint64_t physicalMemory()
{
#if defined(_WIN32)
    MEMORYSTATUSEX status;
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
#else
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long size = ::sysconf(_SC_PAGE_SIZE);
    return pages > 0 && size > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(size) : 0;
#endif
}

namespace
{

// Bytes of pixels kept at bits a pixel.
uint64_t packedBytes(uint64_t pixels, uint64_t bits)
{
    return (pixels * bits + 7) / 8;
}

// The depth at which indexes below count are kept.
uint64_t keptBits(uint64_t count)
{
    return count <= 2 ? 1 : count <= 16 ? 4 : 8;
}

// Whether a PNG has a tRNS chunk before its image data: gray with one is
// read as colour. Walks the chunk heads after the header's.
bool pngHasTransparency(std::FILE* f)
{
    constexpr long FIRST_CHUNK_AFTER_IHDR = 33;
    constexpr int MOST_CHUNKS = 64;
    if (std::fseek(f, FIRST_CHUNK_AFTER_IHDR, SEEK_SET) != 0) {
        return false;
    }
    for (int i = 0; i < MOST_CHUNKS; ++i) {
        uint8_t head[8];
        if (std::fread(head, 1, sizeof head, f) != sizeof head) {
            return false;
        }
        if (std::equal(head + 4, head + 8, "tRNS")) {
            return true;
        }
        if (std::equal(head + 4, head + 8, "IDAT")) {
            return false;
        }
        // The chunk's data and its CRC.
        if (std::fseek(f, static_cast<long>(bigEndian32(head)) + 4, SEEK_CUR) != 0) {
            return false;
        }
    }
    return false;
}

uint64_t pngBound(std::FILE* f, const uint8_t* head, size_t got)
{
    const uint64_t pixels = uint64_t{bigEndian32(head + 16)} * bigEndian32(head + 20);
    const int bitDepth = head[24];
    const int colourType = head[25];
    const bool interlaced = got > PNG_INTERLACE_BYTE && head[PNG_INTERLACE_BYTE] != 0;
    const bool indexed = colourType == PNG_COLOUR_PALETTE ||
                         (colourType == PNG_COLOUR_GRAY && bitDepth <= 8 && !pngHasTransparency(f));
    if (indexed) {
        // Indexes are read a byte each: interlaced ones are gathered so.
        const uint64_t bits = keptBits(uint64_t{1} << std::min(bitDepth, 8));
        return packedBytes(pixels, bits) + (interlaced ? pixels : 0);
    }
    const uint64_t alpha = (colourType & PNG_COLOUR_ALPHA) != 0 || pngHasTransparency(f) ? 1 : 0;
    return packedBytes(pixels, ENCODE_TRUECOLOUR_BITS) + ENCODE_TABLES +
           (interlaced ? pixels * (3 + alpha) : 0);
}

}  // namespace

uint64_t encodeBound(const std::string& path, uint64_t maxPixels)
{
    // A pipe is read as it comes: its header cannot be looked at first.
    struct stat st;
    if (isStdName(path) || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return 0;
    }
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return 0;
    }
    uint8_t head[PNG_INTERLACE_BYTE + 1] = {};
    const size_t got = std::fread(head, 1, sizeof head, f);
    uint64_t bound = 0;
    uint64_t pixels = 0;
    if (got >= PNG_INTERLACE_BYTE - 2 && std::equal(PNG_SIGNATURE, PNG_SIGNATURE + 8, head)) {
        pixels = uint64_t{bigEndian32(head + 16)} * bigEndian32(head + 20);
        bound = pngBound(f, head, got);
    } else if (got >= 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '6') {
        std::rewind(f);
        std::getc(f);
        std::getc(f);
        const int kind = (head[1] - '1') % 3;  // 0 bitmap, 1 gray, 2 colour
        uint64_t width = 0;
        uint64_t height = 0;
        uint64_t maxval = 1;
        if (pnmNumber(f, width) && pnmNumber(f, height) && (kind == 0 || pnmNumber(f, maxval))) {
            pixels = width * height;
            bound = kind == 2 || maxval > 255
                        ? packedBytes(pixels, ENCODE_TRUECOLOUR_BITS) + ENCODE_TABLES
                        : packedBytes(pixels, keptBits(maxval + 1));
        }
    }
    std::fclose(f);
    return maxPixels != 0 && pixels > maxPixels ? 0 : bound;
}

uint64_t decodeBound()
{
    // A WPG row is at most 65535 bytes, whatever the file says.
    constexpr uint64_t WIDEST_ROW = 65535;
    return DECODE_FIXED + DECODE_ROW_COPIES * WIDEST_ROW;
}

}  // namespace wpgtool
