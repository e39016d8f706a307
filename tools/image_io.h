// Reading PNG and netpbm images into memory, and writing decoded WPG rows to
// PNG or netpbm files one row at a time.
#ifndef WPGTOOL_IMAGE_IO_H
#define WPGTOOL_IMAGE_IO_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "raster.h"

namespace wpgtool
{

enum class OutputFormat { Png, Pnm, Pbm, Pgm, Ppm };

// The format named by a file name's extension (case-insensitive), or false.
bool formatFromExtension(const std::string& path, OutputFormat& format);
const char* formatExtension(OutputFormat format);
// PNG is always written; it is read where libpng is built in (not on Windows).
bool pngInputSupported();

// What a reader found, told to its consumer before the first row: palette
// indexes (channels 1) with their colours (and their alpha, when the file
// gives one), or red-green-blue (channels 3) or red-green-blue-alpha
// (channels 4) pixels. Transparency is left as the file has it.
struct ImageFormat {
    uint32_t width = 0;
    uint32_t height = 0;
    bool indexed = false;
    int channels = 1;
    std::vector<Rgb> palette;
    std::vector<uint8_t> paletteAlpha;  // empty, or one per palette entry
};

// Takes an image's rows as a reader delivers them: begin() once, then row()
// for rows 0 to height - 1 in order, each width x channels bytes, valid only
// during the call (an interlaced PNG is gathered first). Either returns
// false with a sentence in error to stop the read, which then fails with it.
class RowSink
{
  public:
    virtual ~RowSink() = default;
    virtual bool begin(const ImageFormat& format, std::string& error) = 0;
    virtual bool row(uint32_t y, const uint8_t* pixels, std::string& error) = 0;
    // Where the reader may decode row y (width x channels bytes) to spare
    // a copy, or nullptr for the reader's own buffer; row() follows with it.
    // Null with error set stops the read.
    virtual uint8_t* rowTarget(uint32_t y, std::string& error)
    {
        (void)y;
        (void)error;
        return nullptr;
    }
};

// Reads a PNG or netpbm image row by row, told apart by their first bytes.
// Images wider or taller than maxSide are refused before their pixels are
// read. "-" is standard input, read once from start to end, so pipes do.
bool readImageRows(std::FILE* file, uint32_t maxSide, RowSink& sink,
                   std::vector<std::string>& notes, std::string& error);
bool readImageRows(const std::string& path, uint32_t maxSide, RowSink& sink,
                   std::vector<std::string>& notes, std::string& error);
bool readPnmRows(std::FILE* file, uint32_t maxSide, RowSink& sink, std::string& error);
bool readPngRows(std::FILE* file, uint32_t maxSide, RowSink& sink, std::vector<std::string>& notes,
                 std::string& error);

// The same into a whole raster (an opaque RGBA image becomes RGB).
// Reads a PNG or netpbm image, told apart by their first bytes. Images wider
// or taller than maxSide are refused before their pixels are read. Notes
// tell of changes the reader made (transparency flattened). "-" is standard
// input; the stream is read once, from start to end, so pipes do.
bool readImageStream(std::FILE* file, uint32_t maxSide, Raster& out,
                     std::vector<std::string>& notes, std::string& error);
bool readImageFile(const std::string& path, uint32_t maxSide, Raster& out,
                   std::vector<std::string>& notes, std::string& error);
bool readPnm(std::FILE* file, uint32_t maxSide, Raster& out, std::string& error);
bool readPng(std::FILE* file, uint32_t maxSide, Raster& out, std::vector<std::string>& notes,
             std::string& error);

// The netpbm kind that holds an image with this palette without loss: PBM for
// depth 1 in black and white, PGM when every entry is gray, else PPM.
OutputFormat netpbmKindFor(int depth, const std::vector<Rgb>& palette);

// Writes an image row by row. begin() gets the full palette for the depth
// (2^depth entries); rows are packed at that depth.
class RowWriter
{
  public:
    virtual ~RowWriter() = default;
    virtual bool begin(uint32_t width, uint32_t height, int depth,
                       const std::vector<Rgb>& palette) = 0;
    virtual bool row(const uint8_t* packed) = 0;
    virtual bool finish() = 0;
    // A remark carried inside the file (a PNG text chunk, a netpbm comment
    // line); netpbm takes it only before begin().
    void setComment(const std::string& text)
    {
        comment_ = text;
    }
    const std::string& error() const
    {
        return error_;
    }

  protected:
    std::string error_;
    std::string comment_;
};

// format must be Png, Pbm, Pgm or Ppm; the file stays the caller's to close.
std::unique_ptr<RowWriter> makeRowWriter(OutputFormat format, std::FILE* file);
// The tool's own writer (png_writer.h), with its usual settings.
std::unique_ptr<RowWriter> makePngWriter(std::FILE* file);
std::unique_ptr<RowWriter> makePnmWriter(OutputFormat kind, std::FILE* file);

}  // namespace wpgtool

#endif
