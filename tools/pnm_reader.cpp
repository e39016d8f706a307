// Netpbm input: PBM, PGM and PPM, plain (P1 to P3) and raw (P4 to P6).
#include <cctype>
#include <cerrno>
#include <cstring>

#include "image_io.h"

namespace wpgtool
{

namespace
{

// With samples capped here, the arithmetic in scaleSample stays within 32 bits: 65535 * 255 +
// 32767 is 16744192.
constexpr uint32_t MAX_SAMPLE = 65535;

// Borrows the stream and the message string, so both must outlive it. A failing number() or
// truncated() leaves its message in error, while skipSpace() sets none and leaves the wording to
// its caller.
struct PnmReader {
    std::FILE* file;
    std::string& error;

    // Skips whitespace and comments; false at the end of the file.
    bool skipSpace()
    {
        for (;;) {
            const int c = std::getc(file);
            if (c == EOF) {
                return false;
            }
            if (c == '#') {
                int d;
                do {
                    d = std::getc(file);
                } while (d != EOF && d != '\n' && d != '\r');
                continue;
            }
            if (!std::isspace(c)) {
                // The byte goes back so that the next read starts on it.
                std::ungetc(c, file);
                return true;
            }
        }
    }

    // Reads unsigned decimal digits after optional space and comments. value is written only on
    // success, and the byte that ends the digits is pushed back, which lets readPnmRows check the
    // separator after a raw header itself.
    bool number(uint32_t& value, const char* what)
    {
        if (!skipSpace()) {
            error = std::string("netpbm file ends before its ") + what;
            return false;
        }
        int c = std::getc(file);
        if (!std::isdigit(c)) {
            error = std::string("damaged netpbm header: no number for its ") + what;
            return false;
        }
        uint64_t v = 0;
        while (c != EOF && std::isdigit(c)) {
            v = v * 10 + static_cast<uint64_t>(c - '0');
            // Tested after each digit, so v is at most 32 bits wide before the next multiplication
            // and cannot overflow its 64 bits. 4294967296 is refused at its tenth digit.
            if (v > 0xFFFFFFFFu) {
                error = std::string("damaged netpbm header: ") + what + " is too large";
                return false;
            }
            c = std::getc(file);
        }
        if (c != EOF) {
            std::ungetc(c, file);
        }
        value = static_cast<uint32_t>(v);
        return true;
    }

    bool truncated()
    {
        error = "netpbm file ends before the last row";
        return false;
    }
};

// Maps 0..maxval onto 0..255, rounding to nearest by adding half the divisor: 500 of 1000 gives
// (127500 + 500) / 1000 = 128. maxval must not be 0 and v must not exceed it, or the result would
// not fit a byte.
uint8_t scaleSample(uint32_t v, uint32_t maxval)
{
    return static_cast<uint8_t>((v * 255u + maxval / 2) / maxval);
}

bool readSample(PnmReader& in, bool plain, uint32_t maxval, uint32_t& v)
{
    if (plain) {
        // number() skips space as well, but its message at the end of the file speaks of a missing
        // header field; testing here first reports missing rows instead.
        if (!in.skipSpace()) {
            return in.truncated();
        }
        if (!in.number(v, "sample")) {
            return false;
        }
    } else if (maxval < 256) {
        const int c = std::getc(in.file);
        if (c == EOF) {
            return in.truncated();
        }
        v = static_cast<uint32_t>(c);
    } else {
        // Two-byte samples come high byte first: 0x01 0x2C is 300.
        const int hi = std::getc(in.file);
        const int lo = std::getc(in.file);
        if (hi == EOF || lo == EOF) {
            return in.truncated();
        }
        v = static_cast<uint32_t>(hi) << 8 | static_cast<uint32_t>(lo);
    }
    // Callers rely on this bound, both for palette indices and for scaleSample.
    if (v > maxval) {
        in.error =
            "damaged netpbm image: a sample exceeds its maximum value " + std::to_string(maxval);
        return false;
    }
    return true;
}

// What a netpbm file holds, by its magic number: P1 and P4 bitmaps, P2 and P5
// gray maps, P3 and P6 colour pixmaps (the first of each pair as text).
enum class NetpbmKind { Bitmap, Gray, Colour };

// Expects 1 to 6; the plain and raw forms of a kind lie three apart, so 2 and 5 both leave
// remainder 1.
NetpbmKind kindOfMagic(int type)
{
    switch ((type - 1) % 3) {
    case 0: return NetpbmKind::Bitmap;
    case 1: return NetpbmKind::Gray;
    default: return NetpbmKind::Colour;
    }
}

}  // namespace

// Checks the whole header before calling sink.begin, then hands over rows from 0 upwards. A
// failure later on returns false after earlier rows have already reached the sink.
bool readPnmRows(std::FILE* file, uint32_t maxSide, RowSink& sink, std::string& error)
{
    PnmReader in{file, error};
    char magic[2];
    if (std::fread(magic, 1, 2, file) != 2 || magic[0] != 'P' || magic[1] < '1' || magic[1] > '6') {
        error = "not a PNG or netpbm image";
        return false;
    }
    const int type = magic[1] - '0';
    const bool plain = type <= 3;
    const NetpbmKind kind = kindOfMagic(type);
    uint32_t width = 0;
    uint32_t height = 0;
    // Bitmaps have no maximum value in their header; 1 stands in and passes the range check below.
    uint32_t maxval = 1;
    if (!in.number(width, "width") || !in.number(height, "height")) {
        return false;
    }
    if (kind != NetpbmKind::Bitmap && !in.number(maxval, "maximum value")) {
        return false;
    }
    if (width == 0 || height == 0) {
        error = "is an empty image (" + std::to_string(width) + " x " + std::to_string(height) +
                " pixels)";
        return false;
    }
    if (maxval == 0 || maxval > MAX_SAMPLE) {
        error = "damaged netpbm header: maximum value " + std::to_string(maxval) +
                " is outside 1 to 65535";
        return false;
    }
    // Checked before the row buffers are allocated, as their size comes from the width in the
    // file.
    if (width > maxSide || height > maxSide) {
        error = "is " + std::to_string(width) + " x " + std::to_string(height) +
                " pixels, larger than the " + std::to_string(maxSide) + " x " +
                std::to_string(maxSide) + " a WPG file holds";
        return false;
    }
    // Exactly one whitespace byte separates a raw header from the samples.
    if (!plain) {
        // skipSpace would be wrong here: a raw first sample of 10 or 35 looks like a newline or
        // '#' and would be swallowed.
        const int c = std::getc(file);
        if (c == EOF || !std::isspace(c)) {
            return c == EOF ? in.truncated() : (error = "damaged netpbm header", false);
        }
    }

    ImageFormat format;
    format.width = width;
    format.height = height;
    if (kind == NetpbmKind::Bitmap) {
        // PBM: 1 is black.
        format.indexed = true;
        // The order makes a file's bit its own palette index: 0 is white, 1 is black.
        format.palette = {WHITE, BLACK};
    } else if (kind == NetpbmKind::Gray && maxval <= 255) {
        format.indexed = true;
        // One entry for each possible sample, so samples serve as indices unscaled and only the
        // palette is scaled. A maximum of 3 gives the levels 0, 85, 170 and 255.
        format.palette.resize(maxval + 1);
        for (uint32_t v = 0; v <= maxval; ++v) {
            const uint8_t g = scaleSample(v, maxval);
            format.palette[v] = Rgb{g, g, g};
        }
    } else {
        // Gray maps with a maximum above 255 come here too, since their samples do not fit a
        // one-byte index; they go out as three equal channels.
        format.channels = 3;
    }
    if (!sink.begin(format, error)) {
        return false;
    }
    // One row at a time: a header that claims more rows than the file
    // holds costs nothing for the rows that are not there.
    std::vector<uint8_t> dst(size_t{width} * static_cast<size_t>(format.channels));
    if (kind == NetpbmKind::Bitmap) {
        // Raw bitmap rows are padded to whole bytes: 10 pixels take 2.
        const size_t rowBytes = (width + 7) / 8;
        std::vector<uint8_t> line(rowBytes);
        for (uint32_t y = 0; y < height; ++y) {
            if (plain) {
                // Plain bitmap digits may stand without space between them, so "0110" is four
                // pixels; number() would read it as one value.
                for (uint32_t x = 0; x < width; ++x) {
                    if (!in.skipSpace()) {
                        return in.truncated();
                    }
                    const int c = std::getc(file);
                    if (c != '0' && c != '1') {
                        error = "damaged netpbm image: a PBM pixel is neither 0 nor 1";
                        return false;
                    }
                    dst[x] = static_cast<uint8_t>(c - '0');
                }
            } else {
                if (std::fread(line.data(), 1, rowBytes, file) != rowBytes) {
                    return in.truncated();
                }
                unpackRow(line.data(), width, 1, dst.data());
            }
            if (!sink.row(y, dst.data(), error)) {
                return false;
            }
        }
        return true;
    }
    // Bitmaps have returned by now, so this is gray with a maximum of at most 255.
    if (format.indexed) {
        for (uint32_t y = 0; y < height; ++y) {
            if (!plain) {
                // Raw samples of one byte, a row at a time.
                const size_t got = std::fread(dst.data(), 1, width, file);
                // The samples that did arrive are checked before the short count, so a bad sample
                // is reported ahead of a truncated file.
                for (size_t x = 0; x < got; ++x) {
                    if (dst[x] > maxval) {
                        error = "damaged netpbm image: a sample exceeds its maximum value " +
                                std::to_string(maxval);
                        return false;
                    }
                }
                if (got != width) {
                    return in.truncated();
                }
            } else {
                for (uint32_t x = 0; x < width; ++x) {
                    uint32_t v;
                    if (!readSample(in, plain, maxval, v)) {
                        return false;
                    }
                    dst[x] = static_cast<uint8_t>(v);
                }
            }
            if (!sink.row(y, dst.data(), error)) {
                return false;
            }
        }
        return true;
    }
    // Only a maximum of 255 makes the file's bytes equal to the output bytes; any other needs
    // readSample and scaleSample for each sample.
    const bool rawBytes = !plain && kind == NetpbmKind::Colour && maxval == 255;
    for (uint32_t y = 0; y < height; ++y) {
        if (rawBytes) {
            // Samples that need no scaling, a row at a time.
            if (std::fread(dst.data(), 1, dst.size(), file) != dst.size()) {
                return in.truncated();
            }
            if (!sink.row(y, dst.data(), error)) {
                return false;
            }
            continue;
        }
        uint8_t* px = dst.data();
        for (uint32_t x = 0; x < width; ++x, px += 3) {
            for (int c = 0; c < (kind == NetpbmKind::Colour ? 3 : 1); ++c) {
                uint32_t v;
                if (!readSample(in, plain, maxval, v)) {
                    return false;
                }
                px[c] = scaleSample(v, maxval);
            }
            // A gray pixel had one sample read into px[0]; the other two channels repeat it.
            if (kind == NetpbmKind::Gray) {
                px[1] = px[0];
                px[2] = px[0];
            }
        }
        if (!sink.row(y, dst.data(), error)) {
            return false;
        }
    }
    return true;
}

}  // namespace wpgtool
