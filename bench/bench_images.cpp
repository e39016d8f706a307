#include "bench/bench_images.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "tests/support/reference_model.h"
#include "tests/support/wpg_builder.h"

namespace wpgbench
{
namespace
{

constexpr uint64_t SEED = 0x5EED'1234'ABCD'0042ULL;

using wpgtest::Random;

std::vector<Rgb> greyRamp(int32_t count)
{
    std::vector<Rgb> palette(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        const auto v = static_cast<uint8_t>(count == 1 ? 0 : i * 255 / (count - 1));
        palette[static_cast<size_t>(i)] = {v, v, v};
    }
    return palette;
}

// A smooth field over the image, roughly 0 to 1: a few waves of different
// lengths and directions, like the slow shading of a photograph.
double field(int32_t x, int32_t y)
{
    constexpr double TAU = 2.0 * std::numbers::pi;
    const double fx = x;
    const double fy = y;
    const double v = 0.50 + 0.20 * std::sin(TAU * fx / 523.0 + 0.7 * std::sin(TAU * fy / 311.0)) +
                     0.14 * std::cos(TAU * (0.6 * fx + 0.8 * fy) / 197.0) +
                     0.08 * std::sin(TAU * fx / 61.0) * std::sin(TAU * fy / 83.0);
    return std::clamp(v, 0.0, 1.0);
}

// The field quantised to `levels` values, with a little dither noise so that
// flat stretches break up into short runs and literals as in a scanned photo.
int32_t quantisedField(int32_t x, int32_t y, int32_t levels, double dither, Random& random)
{
    const double scaled = field(x, y) * (levels - 1) + (random.unit() - 0.5) * dither;
    return std::clamp(static_cast<int32_t>(std::lround(scaled)), 0, levels - 1);
}

void fillLongRuns(BenchImage& image, Random& random)
{
    for (int32_t y = 0; y < image.height; ++y) {
        uint8_t* row = image.pixels.data() + static_cast<int64_t>(y) * image.rowLength;
        int32_t x = 0;
        while (x < image.rowLength) {
            const int32_t span = std::min(random.between(150, 1200), image.rowLength - x);
            std::fill_n(row + x, span, static_cast<uint8_t>(random.between(0, 255)));
            x += span;
        }
    }
}

void fillPhoto8(BenchImage& image, Random& random)
{
    for (int32_t y = 0; y < image.height; ++y) {
        uint8_t* row = image.pixels.data() + static_cast<int64_t>(y) * image.rowLength;
        for (int32_t x = 0; x < image.width; ++x) {
            row[x] = static_cast<uint8_t>(quantisedField(x, y, 256, 1.0, random));
        }
    }
}

void fillNoise8(BenchImage& image, Random& random)
{
    for (int32_t y = 0; y < image.height; ++y) {
        uint8_t* row = image.pixels.data() + static_cast<int64_t>(y) * image.rowLength;
        for (int32_t x = 0; x < image.rowLength; ++x) {
            auto v = static_cast<uint8_t>(random.next());
            if (x > 0 && v == row[x - 1]) {
                v = static_cast<uint8_t>(v + 1 + random.between(0, 253));
            }
            row[x] = v;
        }
    }
}

void fillPhoto4(BenchImage& image, Random& random)
{
    for (int32_t y = 0; y < image.height; ++y) {
        uint8_t* row = image.pixels.data() + static_cast<int64_t>(y) * image.rowLength;
        for (int32_t x = 0; x < image.width; x += 2) {
            const int32_t high = quantisedField(x, y, 16, 1.0, random);
            const int32_t low = x + 1 < image.width ? quantisedField(x + 1, y, 16, 1.0, random) : 0;
            row[x / 2] = static_cast<uint8_t>(high << 4 | low);
        }
    }
}

// White ground (bit 1 with the black-then-white palette) with lines of
// text-like marks: words of a few bytes of random glyph bits between gaps.
void fillDocument1(BenchImage& image, Random& random)
{
    constexpr int32_t LINE_PITCH = 48;
    constexpr int32_t LINE_HEIGHT = 28;
    constexpr int32_t MAX_MARGIN = 40;  // bytes left and right, rows at the top
    constexpr int32_t MARGIN_SHARE = 12;
    // Small pages keep a narrower margin, so that they are not blank.
    const int32_t MARGIN = std::min(MAX_MARGIN, image.rowLength / MARGIN_SHARE);
    const int32_t TOP = std::min(MAX_MARGIN, image.height / MARGIN_SHARE);
    std::fill(image.pixels.begin(), image.pixels.end(), uint8_t{0xFF});
    std::vector<uint8_t> words(static_cast<size_t>(image.rowLength));
    for (int32_t top = TOP; top + LINE_HEIGHT < image.height; top += LINE_PITCH) {
        // Which bytes of this line hold ink.
        std::fill(words.begin(), words.end(), uint8_t{0});
        int32_t x = MARGIN;
        while (x < image.rowLength - MARGIN) {
            const int32_t word = std::min(random.between(3, 12), image.rowLength - MARGIN - x);
            std::fill_n(words.begin() + x, word, uint8_t{1});
            x += word + random.between(1, 3);
        }
        for (int32_t y = top; y < top + LINE_HEIGHT; ++y) {
            uint8_t* row = image.pixels.data() + static_cast<int64_t>(y) * image.rowLength;
            for (int32_t i = 0; i < image.rowLength; ++i) {
                if (words[static_cast<size_t>(i)] != 0) {
                    // Mostly white with some black strokes.
                    row[i] = static_cast<uint8_t>(random.next() | random.next());
                }
            }
        }
    }
}

// A palette like a photograph's: dark blue shadows through green and sand to
// a warm white, 64 entries between each pair of key colours.  In every stretch
// one channel changes by more than 64, so all 256 entries differ: the image
// holds 256 distinct colours.
std::vector<Rgb> photoPalette()
{
    constexpr Rgb KEYS[] = {
        {10, 12, 40}, {40, 90, 70}, {160, 130, 80}, {230, 170, 120}, {250, 245, 235}};
    constexpr int32_t STEPS = 64;
    std::vector<Rgb> palette(256);
    for (int32_t i = 0; i < 256; ++i) {
        const Rgb& from = KEYS[i / STEPS];
        const Rgb& to = KEYS[i / STEPS + 1];
        const double t = static_cast<double>(i % STEPS) / STEPS;
        auto mix = [t](uint8_t a, uint8_t b) {
            return static_cast<uint8_t>(std::lround(a + (b - a) * t));
        };
        palette[static_cast<size_t>(i)] = {mix(from.red, to.red), mix(from.green, to.green),
                                           mix(from.blue, to.blue)};
    }
    return palette;
}

}  // namespace

const char* kindName(ImageKind kind)
{
    switch (kind) {
    case ImageKind::LongRuns8: return "longrun8";
    case ImageKind::Photo8: return "photo8";
    case ImageKind::Noise8: return "noise8";
    case ImageKind::Document1: return "document1";
    case ImageKind::Photo4: return "photo4";
    case ImageKind::Colour8: return "colour8";
    }
    return "unknown";
}

BenchImage makeImage(ImageKind kind, int32_t width, int32_t height)
{
    BenchImage image;
    image.name = kindName(kind);
    image.width = width;
    image.height = height;
    image.bits = kind == ImageKind::Document1 ? 1 : kind == ImageKind::Photo4 ? 4 : 8;
    image.rowLength = static_cast<int32_t>(wpgtest::packedRowLength(width, image.bits));
    image.colorCount = 1 << image.bits;
    image.palette = kind == ImageKind::Colour8 ? photoPalette() : greyRamp(image.colorCount);
    image.pixels.assign(static_cast<size_t>(image.imageBytes()), 0);
    Random random(SEED ^ static_cast<uint64_t>(kind));
    switch (kind) {
    case ImageKind::LongRuns8: fillLongRuns(image, random); break;
    case ImageKind::Photo8:
    case ImageKind::Colour8: fillPhoto8(image, random); break;
    case ImageKind::Noise8: fillNoise8(image, random); break;
    case ImageKind::Document1: fillDocument1(image, random); break;
    case ImageKind::Photo4: fillPhoto4(image, random); break;
    }
    return image;
}

std::vector<uint8_t> referenceFile(const BenchImage& image, PacketMix* mixOut)
{
    // All 256 colour-map entries at depth 8, else the entries in use.
    const int32_t entries = image.bits == 8 ? 256 : image.colorCount;
    wpgtest::Bytes rgb;
    for (int32_t i = 0; i < entries; ++i) {
        const Rgb c = i < image.colorCount ? image.palette[static_cast<size_t>(i)] : Rgb{0, 0, 0};
        rgb.push_back(c.red);
        rgb.push_back(c.green);
        rgb.push_back(c.blue);
    }
    const bool invert = image.bits == 1 && image.palette[0].red != 0;
    wpgtest::Bytes pixels;
    wpgtest::PacketCounts counts;
    for (int32_t y = 0; y < image.height; ++y) {
        wpgtest::encodeRowInto(pixels, image.row(y), static_cast<size_t>(image.rowLength), invert,
                               &counts);
    }
    if (mixOut != nullptr) {
        *mixOut = {counts.runPackets, counts.runBytes, counts.literalPackets, counts.literalBytes};
    }
    return wpgtest::writerFile(static_cast<uint16_t>(image.width),
                               static_cast<uint16_t>(image.height),
                               static_cast<uint16_t>(image.bits), rgb, pixels);
}

}  // namespace wpgbench
