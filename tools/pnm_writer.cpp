// Netpbm output: PBM, PGM or PPM rows written as the filter delivers them.
#include <cerrno>
#include <cstring>

#include "image_io.h"

namespace wpgtool
{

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

    bool begin(uint32_t width, uint32_t height, int depth, const std::vector<Rgb>& palette) override
    {
        std::vector<Rgb> entries = palette;
        entries.resize(size_t{1} << depth);
        width_ = width;
        pixelsPerByte_ = static_cast<uint32_t>(8 / depth);
        grayIsIndex_ = kind_ == OutputFormat::Pgm && depth == 8;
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
                    const Rgb& c = entries[(v >> (8 - depth * static_cast<int>(k + 1))) & mask];
                    expansion_.push_back(c.r);
                    if (bytesPerPixel_ == 3) {
                        expansion_.push_back(c.g);
                        expansion_.push_back(c.b);
                    }
                }
            }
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
        std::fflush(file_);
        return check();
    }

  private:
    static constexpr uint32_t PACKED_VALUES = 256;

    bool check()
    {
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
