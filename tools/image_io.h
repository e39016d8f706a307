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
    const std::string& error() const
    {
        return error_;
    }

  protected:
    std::string error_;
};

// format must be Png, Pbm, Pgm or Ppm; the file stays the caller's to close.
std::unique_ptr<RowWriter> makeRowWriter(OutputFormat format, std::FILE* file);
// The tool's own writer (png_writer.h), with its usual settings.
std::unique_ptr<RowWriter> makePngWriter(std::FILE* file);
std::unique_ptr<RowWriter> makePnmWriter(OutputFormat kind, std::FILE* file);

}  // namespace wpgtool

#endif
