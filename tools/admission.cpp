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

// Bytes a pixel that encode holds today, measured with the memory benchmark
// (tests/tool/memory_bench.py) and rounded up: the image as read, the
// mapped indexes and the mapping's own copy. Truecolour is read as four
// bytes a pixel before it is packed to three.
constexpr uint64_t ENCODE_TRUECOLOUR_BYTES = 7;
constexpr uint64_t ENCODE_INDEXED_BYTES = 4;
// Decode streams its rows: a row or two, the output's buffer and the PNG
// writer's segments, whatever the image's height.
constexpr uint64_t DECODE_ROW_COPIES = 4;
constexpr uint64_t DECODE_FIXED = 8u << 20;

constexpr uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr int PNG_COLOUR_PALETTE = 3;
constexpr int PNG_COLOUR_GRAY = 0;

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

uint64_t encodeBound(const std::string& path)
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
    uint8_t head[26] = {};
    const size_t got = std::fread(head, 1, sizeof head, f);
    uint64_t bound = 0;
    if (got == sizeof head && std::equal(PNG_SIGNATURE, PNG_SIGNATURE + 8, head)) {
        const uint64_t pixels = uint64_t{bigEndian32(head + 16)} * bigEndian32(head + 20);
        const int colourType = head[25];
        const bool indexed =
            colourType == PNG_COLOUR_PALETTE || (colourType == PNG_COLOUR_GRAY && head[24] <= 8);
        bound = pixels * (indexed ? ENCODE_INDEXED_BYTES : ENCODE_TRUECOLOUR_BYTES);
    } else if (got >= 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '6') {
        std::rewind(f);
        std::getc(f);
        std::getc(f);
        uint64_t width = 0;
        uint64_t height = 0;
        if (pnmNumber(f, width) && pnmNumber(f, height)) {
            const bool colour = head[1] == '3' || head[1] == '6';
            bound = width * height * (colour ? ENCODE_TRUECOLOUR_BYTES : ENCODE_INDEXED_BYTES);
        }
    }
    std::fclose(f);
    return bound;
}

uint64_t decodeBound()
{
    // A WPG row is at most 65535 bytes, whatever the file says.
    constexpr uint64_t WIDEST_ROW = 65535;
    return DECODE_FIXED + DECODE_ROW_COPIES * WIDEST_ROW;
}

}  // namespace wpgtool
