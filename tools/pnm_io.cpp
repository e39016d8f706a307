// The netpbm formats: PBM, PGM and PPM, plain (P1 to P3) and raw (P4 to P6).
#include <cctype>
#include <cerrno>
#include <cstring>

#include "image_io.h"

namespace wpgtool
{

namespace
{

// Reads netpbm images into a Raster, and writes packed palette rows as raw PBM, PGM or PPM.
// readPnm checks the whole header before it touches the output, then fills the raster row by row,
// with the samples as palette indices for bitmaps and for grays up to 255, and as RGB bytes
// otherwise. On the way out, netpbmKindFor picks the narrowest kind that keeps every palette
// colour, and makePnmWriter gives the writer for it. Its begin must run before the first row,
// because it builds the table that turns packed bytes into output bytes. Failures come back as
// false with a message in the error string.
constexpr uint32_t MAX_SAMPLE = 65535;

// Borrows the caller's file and error string, so it must not outlive either. The methods read one
// character at a time and push back the one that ends a token, which leaves the stream exactly at
// the next unread byte.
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
                // Stops after the line end or at the end of the file; in the latter case the next
                // getc of the outer loop returns EOF again and ends the search.
                do {
                    d = std::getc(file);
                } while (d != EOF && d != '\n' && d != '\r');
                continue;
            }
            if (!std::isspace(c)) {
                std::ungetc(c, file);
                return true;
            }
        }
    }

    // Reads one unsigned decimal after any whitespace and comments. `what` names the value in the
    // error message, and value is set only on success.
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
            // Tested after every digit, so v is at most 4294967295 before the next multiplication
            // and cannot overflow its 64 bits however long the digits run.
            if (v > 0xFFFFFFFFu) {
                error = std::string("damaged netpbm header: ") + what + " is too large";
                return false;
            }
            c = std::getc(file);
        }
        // The character after the digits goes back: for a raw file it is the single separator that
        // readPnm has yet to check.
        if (c != EOF) {
            std::ungetc(c, file);
        }
        value = static_cast<uint32_t>(v);
        return true;
    }

    // Returns false in every case, so that a caller can report and fail in one return statement.
    bool truncated()
    {
        error = "netpbm file ends before the last row";
        return false;
    }
};

// Maps 0..maxval onto 0..255, rounded to nearest by adding half the divisor: 50 of 100 gives
// (12750 + 50) / 100 = 128. maxval must not be 0. The largest sum, 65535 * 255 + 32767, still fits
// in 32 bits.
uint8_t scaleSample(uint32_t v, uint32_t maxval)
{
    return static_cast<uint8_t>((v * 255u + maxval / 2) / maxval);
}

// Gets the next sample as text, as one byte, or as two bytes when maxval needs more than eight
// bits. On success v is at most maxval, which the palette indexing and scaleSample in readPnm rely
// on.
bool readSample(PnmReader& in, bool plain, uint32_t maxval, uint32_t& v)
{
    if (plain) {
        // number would skip the space as well, but would report a missing sample in its own words;
        // looking first gives a short plain file the same message as a short raw one.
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
        const int hi = std::getc(in.file);
        const int lo = std::getc(in.file);
        if (hi == EOF || lo == EOF) {
            return in.truncated();
        }
        // The high byte comes first: 0x01 0x02 is 258.
        v = static_cast<uint32_t>(hi) << 8 | static_cast<uint32_t>(lo);
    }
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

// Takes 1 to 6. The plain and raw types lie three apart, so the remainder pairs them: 2 and 5 both
// give 1, a gray map.
NetpbmKind kindOfMagic(int type)
{
    switch ((type - 1) % 3) {
    case 0: return NetpbmKind::Bitmap;
    case 1: return NetpbmKind::Gray;
    default: return NetpbmKind::Colour;
    }
}

// Makes room for row y of rowBytes bytes as the rows arrive, so that a
// header that claims more rows than the file holds costs only those rows.
bool growRows(Raster& out, uint32_t y, uint64_t rowBytes, uint64_t whole, std::string& error)
{
    // y counts from 0, so row y needs y + 1 rows of room; the product is formed in 64 bits.
    if (!out.pixels.grow((uint64_t{y} + 1) * rowBytes, whole)) {
        error = "not enough memory to hold the image";
        return false;
    }
    return true;
}

}  // namespace

bool readPnm(std::FILE* file, uint32_t maxSide, Raster& out, std::string& error)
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
    // Bitmaps have no maximum value in their header; the 1 stays for them and passes the range
    // check below.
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
    // Rejects oversized images before any pixel memory is asked for.
    if (width > maxSide || height > maxSide) {
        error = "is " + std::to_string(width) + " x " + std::to_string(height) +
                " pixels, larger than the " + std::to_string(maxSide) + " x " +
                std::to_string(maxSide) + " a WPG file holds";
        return false;
    }
    // Exactly one whitespace byte separates a raw header from the samples.
    if (!plain) {
        // skipSpace would be wrong here, since the first sample byte may itself have the value of
        // a space or of '#'.
        const int c = std::getc(file);
        if (c == EOF || !std::isspace(c)) {
            return c == EOF ? in.truncated() : (error = "damaged netpbm header", false);
        }
    }

    out.width = width;
    out.height = height;
    const uint64_t count = uint64_t{width} * height;
    if (kind == NetpbmKind::Bitmap) {
        // PBM: 1 is black.
        out.indexed = true;
        // The order matters: the file's bits are stored unchanged as indices, so entry 0 must be
        // white and entry 1 black.
        out.palette = {WHITE, BLACK};
        // Raw rows are padded to whole bytes: 10 pixels take 2. In the raster each pixel has a
        // byte of its own.
        const size_t rowBytes = (width + 7) / 8;
        std::vector<uint8_t> line(rowBytes);
        for (uint32_t y = 0; y < height; ++y) {
            if (!growRows(out, y, width, count, error)) {
                return false;
            }
            // Worked out again for each row, after the growth, so that it holds even if the pixels
            // have moved.
            uint8_t* dst = &out.pixels[static_cast<size_t>(y) * width];
            if (plain) {
                for (uint32_t x = 0; x < width; ++x) {
                    if (!in.skipSpace()) {
                        return in.truncated();
                    }
                    // One character a pixel, not in.number: plain bitmaps may run their digits
                    // together, and 0110 is four pixels.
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
                unpackRow(line.data(), width, 1, dst);
            }
        }
        return true;
    }
    if (kind == NetpbmKind::Gray && maxval <= 255) {
        out.indexed = true;
        // One entry for each possible sample, so the samples can serve as indices without scaling.
        // With maxval 3 the entries are 0, 85, 170 and 255.
        out.palette.resize(maxval + 1);
        for (uint32_t v = 0; v <= maxval; ++v) {
            const uint8_t g = scaleSample(v, maxval);
            out.palette[v] = Rgb{g, g, g};
        }
        for (uint32_t y = 0; y < height; ++y) {
            if (!growRows(out, y, width, count, error)) {
                return false;
            }
            uint8_t* dst = out.pixels.data() + static_cast<size_t>(y) * width;
            for (uint32_t x = 0; x < width; ++x) {
                uint32_t v;
                if (!readSample(in, plain, maxval, v)) {
                    return false;
                }
                dst[x] = static_cast<uint8_t>(v);
            }
        }
        return true;
    }
    // Colour images, and grays with more than 256 levels, which a byte index could not tell apart.
    // Samples are reduced to 8 bits here, so 300 of 1000 becomes 77.
    out.indexed = false;
    out.palette.clear();
    const uint64_t rowBytes = 3 * uint64_t{width};
    for (uint32_t y = 0; y < height; ++y) {
        if (!growRows(out, y, rowBytes, 3 * count, error)) {
            return false;
        }
        uint8_t* dst = out.pixels.data() + static_cast<size_t>(y * rowBytes);
        for (uint32_t x = 0; x < width; ++x, dst += 3) {
            // A gray map has one sample a pixel; it is copied to the other two channels below.
            for (int c = 0; c < (kind == NetpbmKind::Colour ? 3 : 1); ++c) {
                uint32_t v;
                if (!readSample(in, plain, maxval, v)) {
                    return false;
                }
                dst[c] = scaleSample(v, maxval);
            }
            if (kind == NetpbmKind::Gray) {
                dst[1] = dst[0];
                dst[2] = dst[0];
            }
        }
    }
    return true;
}

// Black and white alone is not enough for PBM: the depth must be 1 too, as PnmWriter refuses
// others. A 4-bit image in those two colours therefore becomes a PGM. The order of the two colours
// does not matter, because the writer looks at the colours and not the indices.
OutputFormat netpbmKindFor(int depth, const std::vector<Rgb>& palette)
{
    bool gray = true;
    bool blackWhite = depth == 1;
    for (const Rgb& c : palette) {
        gray = gray && c.r == c.g && c.g == c.b;
        blackWhite = blackWhite && (c == BLACK || c == WHITE);
    }
    return blackWhite ? OutputFormat::Pbm : gray ? OutputFormat::Pgm : OutputFormat::Ppm;
}

namespace
{

// The output bytes of `count` packed bytes, STEP for each: one fixed-size
// copy apiece.
template <uint32_t STEP>
void expand(const uint8_t* packed, uint32_t count, const uint8_t* expansion, uint8_t* line)
{
    // Covers whole packed bytes only; row handles a partly used last one. With STEP 6, packed byte
    // 2 fills line bytes 12 to 17.
    for (uint32_t i = 0; i < count; ++i) {
        std::memcpy(line + i * STEP, expansion + packed[i] * STEP, STEP);
    }
}

// Each packed byte of a row stands for the same output bytes wherever it
// stands, so begin() works them out for all 256 values once, from the
// palette, and a row is written a packed byte at a time.
class PnmWriter : public RowWriter
{
  public:
    PnmWriter(OutputFormat kind, std::FILE* file) : kind_(kind), file_(file)
    {
    }

    // Expects a depth of 1, 4 or 8, the ones whose step sizes the switch in row covers. The file
    // header goes out here, once the table is ready.
    bool begin(uint32_t width, uint32_t height, int depth, const std::vector<Rgb>& palette) override
    {
        std::vector<Rgb> entries = palette;
        // Pads a short palette to every index the depth can express, so the table loops below stay
        // in range for all 256 byte values.
        entries.resize(size_t{1} << depth);
        width_ = width;
        pixelsPerByte_ = static_cast<uint32_t>(8 / depth);
        grayIsIndex_ = kind_ == OutputFormat::Pgm && depth == 8;
        // Comparing red is enough for a gray palette. The padding is compared too, and its entries
        // are all alike, so a palette two or more colours short goes through the table instead.
        for (size_t i = 0; i < entries.size() && grayIsIndex_; ++i) {
            grayIsIndex_ = entries[i].r == i;
        }
        const char* magic = kind_ == OutputFormat::Pbm   ? "P4"
                            : kind_ == OutputFormat::Pgm ? "P5"
                                                         : "P6";
        if (kind_ == OutputFormat::Pbm) {
            if (depth != 1) {
                error_ = "PBM holds 1-bit images only";
                return false;
            }
            // A set bit for every pixel whose colour is black.
            bytesPerPixel_ = 0;
            bytesPerPacked_ = 1;
            line_.resize((width + 7) / 8);
            expansion_.assign(PACKED_VALUES, 0);
            for (uint32_t v = 0; v < PACKED_VALUES; ++v) {
                for (uint32_t bit = 0; bit < 8; ++bit) {
                    // The leftmost pixel is the top bit. With white first in the palette each byte
                    // maps to itself; with black first it is inverted, 0xA0 becoming 0x5F.
                    if (entries[(v >> (7 - bit)) & 1] == BLACK) {
                        expansion_[v] = static_cast<uint8_t>(expansion_[v] | (0x80 >> bit));
                    }
                }
            }
            std::fprintf(file_, "%s\n%u %u\n", magic, width, height);
        } else {
            bytesPerPixel_ = kind_ == OutputFormat::Pgm ? 1 : 3;
            bytesPerPacked_ = pixelsPerByte_ * bytesPerPixel_;
            line_.resize(static_cast<size_t>(width) * bytesPerPixel_);
            expansion_.clear();
            const uint32_t mask = (1u << depth) - 1;
            for (uint32_t v = 0; v < PACKED_VALUES; ++v) {
                for (uint32_t k = 0; k < pixelsPerByte_; ++k) {
                    // Takes the pixels from the high bits down: at depth 4, 0x3A gives entry 3 and
                    // then entry 10.
                    const Rgb& c = entries[(v >> (8 - depth * static_cast<int>(k + 1))) & mask];
                    // For PGM the red value stands for the gray level, which holds for palettes
                    // that netpbmKindFor finds gray.
                    expansion_.push_back(c.r);
                    if (bytesPerPixel_ == 3) {
                        expansion_.push_back(c.g);
                        expansion_.push_back(c.b);
                    }
                }
            }
            // The maximum is 255 at any depth, since the palette's 8-bit levels are written and
            // not the indices.
            std::fprintf(file_, "%s\n%u %u\n255\n", magic, width, height);
        }
        return check();
    }

    bool row(const uint8_t* packed) override
    {
        if (grayIsIndex_) {
            // Every pixel's gray level is its index: the row goes out as it came.
            std::fwrite(packed, 1, width_, file_);
            return check();
        }
        // Locals, since stores through uint8_t* could alias the members and
        // make the compiler load them again for every byte.
        const uint32_t whole = width_ / pixelsPerByte_;
        // Pixels in a last, partly used byte. Five pixels at depth 4 make 2 whole bytes and 1 left
        // over; as PPM that is 12 bytes from expand and 3 more below.
        const uint32_t rest = width_ % pixelsPerByte_;
        const uint32_t step = bytesPerPacked_;
        const uint8_t* const expansion = expansion_.data();
        uint8_t* const line = line_.data();
        // The sizes the kinds and depths give: PBM 1; PGM 1, 2 and 8; PPM 3, 6 and 24.
        switch (step) {
        case 1: expand<1>(packed, whole, expansion, line); break;
        case 2: expand<2>(packed, whole, expansion, line); break;
        case 3: expand<3>(packed, whole, expansion, line); break;
        case 6: expand<6>(packed, whole, expansion, line); break;
        case 8: expand<8>(packed, whole, expansion, line); break;
        default: expand<24>(packed, whole, expansion, line); break;
        }
        if (rest != 0) {
            // Reads packed[whole] only when pixels are left over, as the row has no such byte
            // otherwise. For PBM with 3 pixels left the mask keeps the top bits, 0xE0; without it,
            // padding bits would come out set when index 0 is black.
            const uint8_t* const from = expansion + packed[whole] * step;
            if (kind_ == OutputFormat::Pbm) {
                // The bits past the last pixel stay clear.
                line[whole] = static_cast<uint8_t>(from[0] & (0xFF << (8 - rest)));
            } else {
                for (uint32_t k = 0; k < rest * bytesPerPixel_; ++k) {
                    line[whole * step + k] = from[k];
                }
            }
        }
        std::fwrite(line, 1, line_.size(), file_);
        return check();
    }

    bool finish() override
    {
        // Buffered bytes may fail to reach the file only now, so the check must follow the flush.
        // The file stays open for the caller.
        std::fflush(file_);
        return check();
    }

  private:
    static constexpr uint32_t PACKED_VALUES = 256;

    bool check()
    {
        // The stream's error flag stays set once a write has failed, so the results of the single
        // fprintf and fwrite calls need no test of their own.
        if (std::ferror(file_)) {
            error_ = std::string("write failed: ") + std::strerror(errno);
            return false;
        }
        return true;
    }

    OutputFormat kind_;
    std::FILE* file_;
    uint32_t width_ = 0;
    uint32_t pixelsPerByte_ = 1;
    uint32_t bytesPerPixel_ = 1;      // output bytes of one pixel; 0 for PBM's bits
    uint32_t bytesPerPacked_ = 1;     // output bytes of one packed byte
    bool grayIsIndex_ = false;        // an 8-bit PGM whose levels are the indices themselves
    std::vector<uint8_t> expansion_;  // the output bytes of each packed byte value
    std::vector<uint8_t> line_;
};

}  // namespace

std::unique_ptr<RowWriter> makePnmWriter(OutputFormat kind, std::FILE* file)
{
    return std::make_unique<PnmWriter>(kind, file);
}

}  // namespace wpgtool
