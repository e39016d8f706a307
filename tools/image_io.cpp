#include "image_io.h"

#include <cerrno>
#include <cstring>

#include "fs_util.h"
#include "std_streams.h"

namespace wpgtool
{

namespace
{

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

struct FileCloser {
    void operator()(std::FILE* f) const
    {
        std::fclose(f);
    }
};

}  // namespace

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
    return "png";
}

bool readImageStream(std::FILE* file, uint32_t maxSide, Raster& out,
                     std::vector<std::string>& notes, std::string& error)
{
    const int first = std::getc(file);
    if (first == EOF) {
        error = std::ferror(file) ? std::string("cannot read: ") + std::strerror(errno)
                                  : std::string("is empty, not a PNG or netpbm image");
        return false;
    }
    // Put back rather than rewound, so that a pipe is read as it comes.
    std::ungetc(first, file);
    if (first == 'P') {
        return readPnm(file, maxSide, out, error);
    }
    if (first == 0x89) {
        return readPng(file, maxSide, out, notes, error);
    }
    error = "not a PNG or netpbm image";
    return false;
}

bool readImageFile(const std::string& path, uint32_t maxSide, Raster& out,
                   std::vector<std::string>& notes, std::string& error)
{
    if (path == "-") {
        setBinaryMode(stdin);
        return readImageStream(stdin, maxSide, out, notes, error);
    }
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        error = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    return readImageStream(file.get(), maxSide, out, notes, error);
}

std::unique_ptr<RowWriter> makeRowWriter(OutputFormat format, std::FILE* file)
{
    if (format == OutputFormat::Png) {
        return makePngWriter(file);
    }
    return makePnmWriter(format, file);
}

}  // namespace wpgtool
