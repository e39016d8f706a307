// wpgtool's PNG and netpbm readers on arbitrary bytes, told apart by their
// first byte as the tool does. A read either fails with a sentence or gives
// an image within the side cap whose pixels fill exactly width x height
// pixels, with every palette index inside its palette. Sides are capped at
// 2048 so that a valid large image stays within the fuzzer's memory limit.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/fuzz_kernel.h"
#include "tools/image_io.h"
#include "tools/raster.h"

namespace
{

constexpr uint32_t SIDE_CAP = 2048;

void check(bool ok, const char* what)
{
    if (!ok) {
        fuzzkernel::fail(what);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    // A stream of exactly the bytes, as the tool reads a file.
    std::FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (file == nullptr) {
        return 0;
    }
    wpgtool::Raster raster;
    std::vector<std::string> notes;
    std::string error;
    // Told apart by the first byte, as the tool's readImageStream does.
    bool ok = false;
    if (data[0] == 'P') {
        ok = wpgtool::readPnm(file, SIDE_CAP, raster, error);
    } else if (data[0] == 0x89) {
        ok = wpgtool::readPng(file, SIDE_CAP, raster, notes, error);
    } else {
        std::fclose(file);
        return 0;
    }
    std::fclose(file);
    if (!ok) {
        check(!error.empty(), "a failed read gave no sentence");
        check(error[0] >= 'a' && error[0] <= 'z', "a sentence starts in upper case");
        return 0;
    }
    check(raster.width >= 1 && raster.height >= 1, "an empty image was read");
    check(raster.width <= SIDE_CAP && raster.height <= SIDE_CAP, "the side cap was passed");
    const size_t count = static_cast<size_t>(raster.width) * raster.height;
    if (raster.indexed) {
        check(raster.pixels.size() == count, "indexed pixels do not fill the image");
        check(!raster.palette.empty() && raster.palette.size() <= 256, "a palette of no entries");
        check(raster.paletteAlpha.empty() || raster.paletteAlpha.size() == raster.palette.size(),
              "palette alpha of another length");
        for (size_t i = 0; i < count; ++i) {
            check(raster.pixels[i] < raster.palette.size(), "an index past the palette");
        }
    } else {
        check(raster.channels == 3 || raster.channels == 4, "neither RGB nor RGBA");
        check(raster.pixels.size() == count * static_cast<size_t>(raster.channels),
              "colour pixels do not fill the image");
    }
    return 0;
}
