// Images the benchmarks load and save, generated in memory from a fixed seed,
// and a plain reference writer that frames and encodes them as WPG files.
//
// The reference writer is deliberately the slow, obvious form of the packet
// rules: the benchmarks use it to make the files that loading reads, and to
// check that what fltSave wrote is byte for byte what those rules give.
#ifndef WPGFLT_BENCH_BENCH_IMAGES_H
#define WPGFLT_BENCH_BENCH_IMAGES_H

#include <cstdint>
#include <string>
#include <vector>

namespace wpgbench
{

struct Rgb {
    uint8_t red;
    uint8_t green;
    uint8_t blue;
};

enum class ImageKind {
    LongRuns8,  // 8-bit: stretches of 150 to 1200 equal pixels
    Photo8,     // 8-bit: a smooth field quantised to 256 levels, dithered
    Noise8,     // 8-bit: random bytes, no two neighbours equal
    Document1,  // 1-bit: a page of text-like marks on a white ground
    Photo4,     // 4-bit: a smooth field quantised to 16 levels, dithered
    Colour8     // 8-bit: photo8's field and dither with a palette of 256 distinct colours
};

struct BenchImage {
    std::string name;
    int32_t width = 0;
    int32_t height = 0;
    int32_t bits = 0;
    int32_t rowLength = 0;  // packed bytes of one row at `bits`
    int32_t colorCount = 0;
    std::vector<Rgb> palette;     // colorCount entries
    std::vector<uint8_t> pixels;  // height rows of rowLength packed bytes

    int64_t imageBytes() const
    {
        return static_cast<int64_t>(rowLength) * height;
    }
    const uint8_t* row(int32_t index) const
    {
        return pixels.data() + static_cast<int64_t>(index) * rowLength;
    }
};

BenchImage makeImage(ImageKind kind, int32_t width, int32_t height);
const char* kindName(ImageKind kind);

// What the packets of an encoded image are made of.
struct PacketMix {
    int64_t runPackets = 0;
    int64_t runBytes = 0;  // decoded bytes covered by run packets
    int64_t literalPackets = 0;
    int64_t literalBytes = 0;
};

// The whole file the writer's rules give for this image: header, start record,
// colour map, bitmap record with its rows, end record.  At depth 1 the bytes
// are inverted when palette entry 0 has a red component other than 0.
std::vector<uint8_t> referenceFile(const BenchImage& image, PacketMix* mix = nullptr);

}  // namespace wpgbench

#endif
