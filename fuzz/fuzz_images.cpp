// wpgtool's PNG and netpbm readers on arbitrary bytes, told apart by their
// first byte as the tool does. A read either fails with a sentence or gives
// an image within the side cap whose rows arrive in order and fill exactly
// width x height pixels, with every palette index inside its palette. Sides
// are capped at 2048 so that a valid large image stays within the fuzzer's
// memory limit.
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

// Checks each row as it arrives and touches every byte of it.
class CheckingSink : public wpgtool::RowSink
{
  public:
    bool begin(const wpgtool::ImageFormat& format, std::string&) override
    {
        check(!begun_, "begin came twice");
        begun_ = true;
        format_ = format;
        check(format.width >= 1 && format.height >= 1, "an empty image was read");
        check(format.width <= SIDE_CAP && format.height <= SIDE_CAP, "the side cap was passed");
        if (format.indexed) {
            check(format.channels == 1, "indexes of more than one byte");
            check(!format.palette.empty() && format.palette.size() <= 256,
                  "a palette of no entries");
            check(format.paletteAlpha.empty() ||
                      format.paletteAlpha.size() == format.palette.size(),
                  "palette alpha of another length");
        } else {
            check(format.channels == 3 || format.channels == 4, "neither RGB nor RGBA");
        }
        return true;
    }

    bool row(uint32_t y, const uint8_t* pixels, std::string&) override
    {
        check(begun_, "a row before begin");
        check(y == rows_, "rows out of order");
        ++rows_;
        check(rows_ <= format_.height, "more rows than the height");
        const size_t bytes = size_t{format_.width} * static_cast<size_t>(format_.channels);
        unsigned sum = 0;
        for (size_t i = 0; i < bytes; ++i) {
            sum += pixels[i];
            if (format_.indexed) {
                check(pixels[i] < format_.palette.size(), "an index past the palette");
            }
        }
        checksum_ += sum;
        return true;
    }

    bool complete() const
    {
        return begun_ && rows_ == format_.height;
    }

  private:
    bool begun_ = false;
    wpgtool::ImageFormat format_;
    uint32_t rows_ = 0;
    unsigned checksum_ = 0;
};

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
    CheckingSink sink;
    std::vector<std::string> notes;
    std::string error;
    // Told apart by the first byte, as the tool's readImageRows does.
    bool ok = false;
    if (data[0] == 'P') {
        ok = wpgtool::readPnmRows(file, SIDE_CAP, sink, error);
    } else if (data[0] == 0x89) {
        ok = wpgtool::readPngRows(file, SIDE_CAP, sink, notes, error);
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
    check(sink.complete(), "the rows do not fill the image");
    return 0;
}
