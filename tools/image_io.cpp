/*
 * Chooses an image reader by the first byte of the stream, gathers rows into a Raster for callers
 * that want the whole image, and picks the writer for an output format. Rows travel from
 * readImageRows to readPnmRows or readPngRows, which push them into a RowSink. The whole-image
 * functions pass a RasterSink, which fills the caller's Raster directly, so after a failed read
 * that Raster may be partly filled and only the returned bool counts.
 */
#include "image_io.h"

#include <cerrno>
#include <cstring>

#include "fs_util.h"
#include "std_streams.h"

namespace wpgtool
{

namespace
{

// Only what follows the last dot counts: "scan.tar.PNG" gives "png", while a name without a dot,
// or ending in one, gives "". Letters are folded by hand, A to Z only, so the locale has no say.
std::string lowerExtension(const std::string& path)
{
    const std::string name = baseName(path);
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) {
        return "";
    }
    std::string ext = name.substr(dot + 1);
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return ext;
}

constexpr size_t READ_BUFFER_BYTES = size_t{256} << 10;

// unique_ptr calls this only for a non-null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
    void operator()(std::FILE* f) const
    {
        std::fclose(f);
    }
};

}  // namespace

// On false, format keeps the value the caller gave it.
bool formatFromExtension(const std::string& path, OutputFormat& format)
{
    const std::string ext = lowerExtension(path);
    static const struct {
        const char* ext;
        OutputFormat format;
    } TABLE[] = {{"png", OutputFormat::Png},
                 {"pnm", OutputFormat::Pnm},
                 {"pbm", OutputFormat::Pbm},
                 {"pgm", OutputFormat::Pgm},
                 {"ppm", OutputFormat::Ppm}};
    for (const auto& entry : TABLE) {
        // ext is a std::string, so this compares text, not pointers; the table's entries have to
        // be lower case, as ext already is.
        if (ext == entry.ext) {
            format = entry.format;
            return true;
        }
    }
    return false;
}

const char* formatExtension(OutputFormat format)
{
    switch (format) {
    case OutputFormat::Png: return "png";
    case OutputFormat::Pnm: return "pnm";
    case OutputFormat::Pbm: return "pbm";
    case OutputFormat::Pgm: return "pgm";
    case OutputFormat::Ppm: return "ppm";
    }
    // Reached only for a value that is none of the enumerators. With no default in the switch, a
    // compiler can warn of an enumerator added without a case.
    return "png";
}

namespace
{

// Gathers the rows into a raster, its storage growing as they arrive.
class RasterSink : public RowSink
{
  public:
    explicit RasterSink(Raster& out) : out_(out)
    {
    }
    bool begin(const ImageFormat& format, std::string&) override
    {
        out_.width = format.width;
        out_.height = format.height;
        out_.indexed = format.indexed;
        out_.channels = format.indexed ? 3 : format.channels;
        out_.palette = format.palette;
        out_.paletteAlpha = format.paletteAlpha;
        // Counts with the format's channels, not out_.channels: an indexed row holds one byte a
        // pixel although the raster says 3. At width 640 that is 640 bytes for indexes and 2560
        // for RGBA.
        rowBytes_ = uint64_t{format.width} * static_cast<uint64_t>(format.channels);
        return true;
    }
    bool row(uint32_t y, const uint8_t* pixels, std::string& error) override
    {
        // Asks for the bytes up to the end of row y, and names the size of the whole image as
        // well. With 640-byte rows and height 480, row 9 asks for 6400 of 307200.
        if (!out_.pixels.grow((uint64_t{y} + 1) * rowBytes_, rowBytes_ * out_.height)) {
            error = "not enough memory to hold the image";
            return false;
        }
        std::memcpy(out_.pixels.data() + static_cast<size_t>(y * rowBytes_), pixels,
                    static_cast<size_t>(rowBytes_));
        return true;
    }

  private:
    Raster& out_;
    uint64_t rowBytes_ = 0;
};

// Without transparency, red-green-blue takes three quarters of the memory.
void dropOpaqueAlpha(Raster& out)
{
    if (out.indexed || out.channels != 4) {
        return;
    }
    const size_t count = static_cast<size_t>(out.width) * out.height;
    PixelBuffer& pixels = out.pixels;
    // This pass only reads, so one pixel with an alpha below 255 leaves the raster untouched as
    // RGBA.
    for (size_t i = 0; i < count; ++i) {
        if (pixels[4 * i + 3] != 255) {
            return;
        }
    }
    // Packs in place, which works only from front to back: the write position 3 * i never passes
    // the read position 4 * i. Pixel 5 moves from bytes 20-22 to 15-17, while pixel 6 still waits
    // at 24.
    for (size_t i = 0; i < count; ++i) {
        pixels[3 * i] = pixels[4 * i];
        pixels[3 * i + 1] = pixels[4 * i + 1];
        pixels[3 * i + 2] = pixels[4 * i + 2];
    }
    pixels.shrink(count * 3);
    out.channels = 3;
}

}  // namespace

bool readPnm(std::FILE* file, uint32_t maxSide, Raster& out, std::string& error)
{
    RasterSink sink(out);
    return readPnmRows(file, maxSide, sink, error);
}

bool readPng(std::FILE* file, uint32_t maxSide, Raster& out, std::vector<std::string>& notes,
             std::string& error)
{
    RasterSink sink(out);
    if (!readPngRows(file, maxSide, sink, notes, error)) {
        return false;
    }
    dropOpaqueAlpha(out);
    return true;
}

bool readImageRows(std::FILE* file, uint32_t maxSide, RowSink& sink,
                   std::vector<std::string>& notes, std::string& error)
{
    const int first = std::getc(file);
    // getc returns EOF both for a read error and for an empty stream; ferror tells them apart.
    if (first == EOF) {
        error = std::ferror(file) ? std::string("cannot read: ") + std::strerror(errno)
                                  : std::string("is empty, not a PNG or netpbm image");
        return false;
    }
    // Put back rather than rewound, so that a pipe is read as it comes.
    std::ungetc(first, file);
    // ungetc guarantees room for a single byte, so the choice rests on this one alone. The chosen
    // reader then sees the stream from its start and reads the rest of the signature itself.
    if (first == 'P') {
        return readPnmRows(file, maxSide, sink, error);
    }
    if (first == 0x89) {
        return readPngRows(file, maxSide, sink, notes, error);
    }
    error = "not a PNG or netpbm image";
    return false;
}

bool readImageRows(const std::string& path, uint32_t maxSide, RowSink& sink,
                   std::vector<std::string>& notes, std::string& error)
{
    // A file really named "-" can still be given as "./-".
    if (path == "-") {
        setBinaryMode(stdin);
        return readImageRows(stdin, maxSide, sink, notes, error);
    }
    // Large reads: a few system calls a megabyte instead of hundreds. The
    // buffer is declared first, so that it outlives the stream.
    std::vector<char> buffer(READ_BUFFER_BYTES);
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        error = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    // setvbuf has to come before any other operation on the stream, hence before the getc in the
    // overload called next.
    std::setvbuf(file.get(), buffer.data(), _IOFBF, buffer.size());
    return readImageRows(file.get(), maxSide, sink, notes, error);
}

bool readImageStream(std::FILE* file, uint32_t maxSide, Raster& out,
                     std::vector<std::string>& notes, std::string& error)
{
    RasterSink sink(out);
    if (!readImageRows(file, maxSide, sink, notes, error)) {
        return false;
    }
    // Needs every row in place, so it runs only after the read has succeeded.
    dropOpaqueAlpha(out);
    return true;
}

bool readImageFile(const std::string& path, uint32_t maxSide, Raster& out,
                   std::vector<std::string>& notes, std::string& error)
{
    RasterSink sink(out);
    if (!readImageRows(path, maxSide, sink, notes, error)) {
        return false;
    }
    dropOpaqueAlpha(out);
    return true;
}

// Everything but Png goes on to the netpbm writer with its format unchanged, so a caller holding
// Pnm settles on Pbm, Pgm or Ppm first.
std::unique_ptr<RowWriter> makeRowWriter(OutputFormat format, std::FILE* file)
{
    if (format == OutputFormat::Png) {
        return makePngWriter(file);
    }
    return makePnmWriter(format, file);
}

}  // namespace wpgtool
