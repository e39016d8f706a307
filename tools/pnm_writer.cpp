// Netpbm output: PBM, PGM or PPM rows written as the filter delivers them.
#include <bit>
#include <cerrno>
#include <cstring>

#include "fs_util.h"
#include "image_io.h"
#include "std_streams.h"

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

// Three bytes a pixel (8-bit PPM), four pixels at a time: their colours, each
// a word whose low three bytes are red, green and blue in memory order, go
// out as three whole words instead of twelve byte stores.
void expandRgb(const uint8_t* packed, uint32_t count, const uint32_t* words, uint8_t* line)
{
    uint32_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 4 <= count; i += 4) {
            const uint32_t a = words[packed[i]];
            const uint32_t b = words[packed[i + 1]];
            const uint32_t c = words[packed[i + 2]];
            const uint32_t d = words[packed[i + 3]];
            // Stored one by one: an array of them would be copied through
            // the stack, and its wider load waits for the narrower stores.
            const uint32_t w0 = a | b << 24;
            const uint32_t w1 = b >> 8 | c << 16;
            const uint32_t w2 = c >> 16 | d << 8;
            uint8_t* const to = line + i * 3;
            std::memcpy(to, &w0, sizeof w0);
            std::memcpy(to + 4, &w1, sizeof w1);
            std::memcpy(to + 8, &w2, sizeof w2);
        }
    }
    for (; i < count; ++i) {
        std::memcpy(line + i * 3, &words[packed[i]], 3);
    }
}

// An output at least this large is written by a thread of its own while the
// rows are decoded and expanded; below it a thread costs more than it saves.
constexpr uint64_t OVERLAP_MIN_BYTES = 4 * 1024 * 1024;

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
                    if (bytesPerPacked_ == 3) {
                        const uint8_t bytes[4] = {c.r, c.g, c.b, 0};
                        std::memcpy(&rgbWords_[v], bytes, sizeof bytes);
                    }
                    if (bytesPerPixel_ == 3) {
                        expansion_.push_back(c.g);
                        expansion_.push_back(c.b);
                    }
                }
            }
        }
        char size[HEAD_BYTES];
        std::snprintf(size, sizeof size, "%u %u\n", width, height);
        std::string head = std::string(magic) + "\n";
        if (!comment_.empty()) {
            head += "# " + comment_ + "\n";
        }
        head += size;
        if (kind_ != OutputFormat::Pbm) {
            head += "255\n";
        }
        const size_t headBytes = head.size();
        const uint64_t total =
            uint64_t{headBytes} + uint64_t{height} * (grayIsIndex_ ? width : line_.size());
        if (total >= OVERLAP_MIN_BYTES && std::fflush(file_) == 0) {
            sink_ = std::make_unique<BlockWriter>(file_);
            if (!sink_->start()) {
                sink_.reset();
            }
        }
        if (sink_ != nullptr) {
            return sink_->write(head.data(), headBytes) || sinkFailed();
        }
        std::fwrite(head.data(), 1, headBytes, file_);
        return check();
    }

    bool row(const uint8_t* packed) override
    {
        if (grayIsIndex_) {
            // Every pixel's gray level is its index: the row goes out as it came.
            if (sink_ != nullptr) {
                return sink_->write(packed, width_) || sinkFailed();
            }
            std::fwrite(packed, 1, width_, file_);
            return check();
        }
        // Locals, since stores through uint8_t* could alias the members and
        // make the compiler load them again for every byte.
        const uint32_t whole = width_ / pixelsPerByte_;
        const uint32_t rest = width_ % pixelsPerByte_;
        const uint32_t step = bytesPerPacked_;
        const uint8_t* const expansion = expansion_.data();
        // With a writing thread the row is expanded straight into its block.
        uint8_t* const line = sink_ != nullptr ? sink_->room(line_.size()) : line_.data();
        if (line == nullptr) {
            return sinkFailed();
        }
        // The sizes the kinds and depths give: PBM 1; PGM 1, 2 and 8; PPM 3, 6 and 24.
        switch (step) {
        case 1: expand<1>(packed, whole, expansion, line); break;
        case 2: expand<2>(packed, whole, expansion, line); break;
        case 3: expandRgb(packed, whole, rgbWords_, line); break;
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
        if (sink_ != nullptr) {
            sink_->advance(line_.size());
            return true;
        }
        std::fwrite(line, 1, line_.size(), file_);
        return check();
    }

    bool finish() override
    {
        if (sink_ != nullptr && !sink_->finish()) {
            return sinkFailed();
        }
        std::fflush(file_);
        return check();
    }

  private:
    static constexpr uint32_t PACKED_VALUES = 256;
    // "P6\n", two numbers of up to ten digits, "255\n" and the terminator.
    static constexpr size_t HEAD_BYTES = 40;

    bool sinkFailed()
    {
        error_ = sink_->error();
        return false;
    }

    bool check()
    {
        if (std::ferror(file_)) {
            error_ = "write failed: " + errnoText(errno);
            return false;
        }
        return true;
    }

    OutputFormat kind_;
    std::FILE* file_;
    uint32_t width_ = 0;
    uint32_t pixelsPerByte_ = 1;
    uint32_t bytesPerPixel_ = 1;             // output bytes of one pixel; 0 for PBM's bits
    uint32_t bytesPerPacked_ = 1;            // output bytes of one packed byte
    bool grayIsIndex_ = false;               // an 8-bit PGM whose levels are the indices themselves
    std::vector<uint8_t> expansion_;         // the output bytes of each packed byte value
    uint32_t rgbWords_[PACKED_VALUES] = {};  // 8-bit PPM: each index's colour as a word
    std::vector<uint8_t> line_;
    std::unique_ptr<BlockWriter> sink_;  // the writing thread, for a large output
};

}  // namespace

std::unique_ptr<RowWriter> makePnmWriter(OutputFormat kind, std::FILE* file)
{
    return std::make_unique<PnmWriter>(kind, file);
}

}  // namespace wpgtool
