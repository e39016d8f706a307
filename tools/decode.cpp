// wpgtool decode: a WPG file's rows, as the filter delivers them, written
// to PNG or netpbm.
#include <cerrno>
#include <memory>
#include <new>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "commands.h"
#include "fs_util.h"
#include "host/wpgflt.h"
#include "raster.h"
#include "std_streams.h"

namespace wpgtool
{

namespace
{

constexpr size_t OUTPUT_STREAM_BUFFER = 1024 * 1024;
// Returned by the tool's own row function to stop a load; the context says why.
constexpr int32_t HOST_STOP = 0;

// Inputs up to this size are read into memory once; larger ones are read
// through the kernel's buffered reads.
constexpr int64_t MEMORY_INPUT_MAX = 1024 * 1024;

// The input of one conversion, as the host layer reads it. A small regular
// file is read whole, once, and handed over as a memory source: the info
// query, the load and a second load for the palette then open and read no
// file again. Whatever cannot be read that way goes by its name as before,
// so the host layer words every failure as it always did.
class DecodeInput
{
  public:
    bool open(const std::string& path, std::string& error)
    {
        if (!file_.open(path, error)) {
            return false;
        }
        if (!isStdName(path) && !file_.spooled()) {
            readSmall(path);
        }
        return true;
    }

    WpgHostSource source()
    {
        return bytes_.empty() ? file_.source() : wpgHostMemorySource(bytes_.data(), bytes_.size());
    }

  private:
    void readSmall(const std::string& path)
    {
#if !defined(_WIN32)
        // Without blocking: a name that became a pipe since it was looked at
        // must not hang here; it is read by its name below, as any other.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            return;
        }
        struct stat st;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
            st.st_size <= MEMORY_INPUT_MAX) {
            try {
                bytes_.resize(static_cast<size_t>(st.st_size));
                size_t got = 0;
                while (got < bytes_.size()) {
                    const ssize_t n = ::read(fd, bytes_.data() + got, bytes_.size() - got);
                    if (n < 0 && errno == EINTR) {
                        continue;
                    }
                    if (n <= 0) {
                        break;
                    }
                    got += static_cast<size_t>(n);
                }
                // A file that changed size while read goes by its name.
                if (got != bytes_.size()) {
                    bytes_.clear();
                }
            } catch (const std::bad_alloc&) {
                bytes_.clear();
            }
        }
        ::close(fd);
#else
        (void)path;
#endif
    }

    InputFile file_;
    std::vector<uint8_t> bytes_;
};

struct DecodeContext {
    RowWriter* writer = nullptr;
    std::FILE* file = nullptr;
    OutputFormat requested = OutputFormat::Png;
    uint32_t width = 0;
    uint32_t height = 0;
    int depth = 0;
    bool fullPalette = false;   // write all 2^depth entries, not only the file's
    uint32_t paletteLimit = 0;  // rows are checked against it when below 2^depth
    uint32_t rows = 0;          // rows handed to the writer
    bool failed = false;
    bool wantsFullPalette = false;
    std::string error;
    std::vector<uint8_t> indices;
};

bool startOutput(DecodeContext& ctx, const WpgHostImage& image)
{
    const uint32_t entries = 1u << ctx.depth;
    std::vector<Rgb> palette(entries);
    for (uint32_t i = 0; i < entries; ++i) {
        palette[i] = Rgb{image.palette[3 * i], image.palette[3 * i + 1], image.palette[3 * i + 2]};
    }
    OutputFormat format = ctx.requested;
    if (format != OutputFormat::Png) {
        const OutputFormat kind = netpbmKindFor(ctx.depth, palette);
        if (format == OutputFormat::Pnm) {
            format = kind;
        } else if (format == OutputFormat::Pbm && kind != OutputFormat::Pbm) {
            ctx.error = "cannot be written as PBM: its colours are not black and white (use "
                        "--format pgm, ppm or pnm, or name the output so)";
            return false;
        } else if (format == OutputFormat::Pgm && kind == OutputFormat::Ppm) {
            ctx.error = "cannot be written as PGM: it has colours other than gray (use --format "
                        "ppm or pnm, or name the output so)";
            return false;
        }
    } else {
        // The file's own colour map, unless pixels turn out to reach past it.
        const auto used = static_cast<uint32_t>(image.colorsUsed);
        ctx.paletteLimit =
            !ctx.fullPalette && image.colorsUsed >= 1 && used < entries ? used : entries;
        palette.resize(ctx.paletteLimit);
    }
    auto writer = makeRowWriter(format, ctx.file);
    ctx.writer = writer.release();
    if (!ctx.writer->begin(ctx.width, ctx.height, ctx.depth, palette)) {
        ctx.error = ctx.writer->error();
        return false;
    }
    return true;
}

int32_t onRow(void* context, const WpgHostImage* image, int32_t rowIndex,
              const uint8_t* row) noexcept
{
    auto& ctx = *static_cast<DecodeContext*>(context);
    try {
        if (rowIndex == 0 && !startOutput(ctx, *image)) {
            ctx.failed = true;
            return HOST_STOP;
        }
        if (ctx.paletteLimit != 0 && ctx.paletteLimit < (1u << ctx.depth)) {
            unpackRow(row, ctx.width, ctx.depth, ctx.indices.data());
            for (uint32_t x = 0; x < ctx.width; ++x) {
                if (ctx.indices[x] >= ctx.paletteLimit) {
                    ctx.wantsFullPalette = true;
                    ctx.failed = true;
                    return HOST_STOP;
                }
            }
        }
        if (!ctx.writer->row(row)) {
            ctx.error = ctx.writer->error();
            ctx.failed = true;
            return HOST_STOP;
        }
        ctx.rows = static_cast<uint32_t>(rowIndex) + 1;
        return WPG_HOST_OK;
    } catch (const std::exception&) {
        ctx.error = "not enough memory to write the image";
        ctx.failed = true;
        return HOST_STOP;
    }
}

// True for a load that failed in the pixel data, after the image was set
// up: its data ends early or a row runs past its length.
bool failedInPixelData(int32_t status, const WpgHostError& failure)
{
    return status == WPG_HOST_ERR_FORMAT && failure.operation == WPG_HOST_OP_LOAD &&
           (failure.filterResult == FLT_ERR_FORMAT || failure.filterResult == FLT_STOPPED);
}

// Writes the rows the load did not deliver as index 0, starting the output
// when no row came at all.
bool fillMissingRows(DecodeContext& ctx, const WpgHostImage& image)
{
    if (ctx.writer == nullptr && !startOutput(ctx, image)) {
        return false;
    }
    const std::vector<uint8_t> blank(packedRowBytes(ctx.width, ctx.depth), 0);
    for (uint32_t y = ctx.rows; y < ctx.height; ++y) {
        if (!ctx.writer->row(blank.data())) {
            ctx.error = ctx.writer->error();
            return false;
        }
    }
    return true;
}

// One attempt at loading the file into the open output stream. With
// keepPartial, a load that fails in its pixel data still completes the
// output; partial then says how many rows were recovered, error why.
bool decodeInto(const WpgHostFilter* filter, DecodeInput& input, const WpgProbe& probe,
                const DecodeRequest& request, bool fullPalette, std::FILE* file, bool& retry,
                std::string& partial, std::string& error)
{
    DecodeContext ctx;
    ctx.file = file;
    ctx.requested = request.format;
    ctx.width = static_cast<uint32_t>(probe.width);
    ctx.height = static_cast<uint32_t>(probe.height);
    ctx.depth = probe.bitsPerPixel;
    ctx.fullPalette = fullPalette;
    ctx.indices.resize(ctx.width);

    const WpgHostSource source = input.source();
    WpgHostImage image;
    WpgHostError failure;
    const int32_t status =
        wpgHostLoadRows(filter, &source, onRow, &ctx, &image, &UNLIMITED, &failure);
    std::unique_ptr<RowWriter> writer(ctx.writer);
    retry = false;
    if (ctx.failed) {
        retry = ctx.wantsFullPalette;
        error = ctx.error;
        return false;
    }
    if (status != WPG_HOST_OK) {
        error = failure.text;
        if (!request.keepPartial || !failedInPixelData(status, failure)) {
            return false;
        }
        const bool filled = fillMissingRows(ctx, image);
        if (writer.get() != ctx.writer) {
            writer.reset(ctx.writer);
        }
        if (!filled) {
            error = ctx.error;
            return false;
        }
        partial = std::to_string(ctx.rows) + " of " + std::to_string(ctx.height) + " rows";
    }
    if (!writer->finish()) {
        error = writer->error();
        return false;
    }
    return true;
}

// Decodes to standard output: the stream cannot be written again, so a PNG
// takes all 2^depth palette entries from the start.
bool decodeToStdout(const WpgHostFilter* filter, DecodeInput& in, const WpgProbe& probe,
                    const DecodeRequest& request, std::string& error)
{
    setBinaryMode(stdout);
    bool retry = false;
    std::string partial;
    const bool ok = decodeInto(filter, in, probe, request, true, stdout, retry, partial, error);
    if (ok && std::fflush(stdout) != 0) {
        error = "writing to standard output failed: " + errnoText(errno);
        return false;
    }
    if (ok && !partial.empty()) {
        error += "; " + partial +
                 " recovered and written to standard output, the rest filled "
                 "with index 0";
        return false;
    }
    return ok;
}

}  // namespace

bool decodeFile(const WpgHostFilter* filter, const std::string& input, const std::string& output,
                const DecodeRequest& request, bool force, std::string& error)
{
    DecodeInput in;
    if (!in.open(input, error)) {
        return false;
    }
    WpgProbe probe;
    if (!probeWpg(filter, in.source(), probe, error)) {
        return false;
    }
    WpgHostInfo info{};
    info.bitsPerPixel = probe.bitsPerPixel;
    WpgHostError failure;
    if (wpgHostCheckLoadable(&info, &UNLIMITED, &failure) != WPG_HOST_OK) {
        error = failure.text;
        return false;
    }
    if (probe.width <= 0 || probe.height <= 0) {
        error = "holds an empty bitmap (" + std::to_string(probe.width) + " x " +
                std::to_string(probe.height) + " pixels); there is nothing to convert";
        return false;
    }
    if (isStdName(output)) {
        return decodeToStdout(filter, in, probe, request, error);
    }
    if (!force && !request.outputMissing && pathExists(output)) {
        error = output + " already exists (use --force to overwrite it)";
        return false;
    }
    PendingOutput pending;
    if (!pending.create(output, error)) {
        return false;
    }
    // A decoded image is megabytes; stdio's own buffer would write it a page
    // at a time. Without the memory the stream keeps its own. Each thread
    // keeps its buffer for the files of a batch: a fresh one a file would be
    // mapped and faulted in again every time.
    thread_local const std::unique_ptr<char[]> streamBuffer(
        new (std::nothrow) char[OUTPUT_STREAM_BUFFER]);
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::FILE* file = pending.openStream(error);
        if (file == nullptr) {
            return false;
        }
        if (streamBuffer != nullptr) {
            std::setvbuf(file, streamBuffer.get(), _IOFBF, OUTPUT_STREAM_BUFFER);
        }
        bool retry = false;
        std::string partial;
        const bool ok =
            decodeInto(filter, in, probe, request, attempt > 0, file, retry, partial, error);
        const bool closed = std::fclose(file) == 0;
        if (ok && !closed) {
            error = "writing " + output + " failed: " + errnoText(errno);
            return false;
        }
        if (ok && !partial.empty()) {
            // The rows recovered are written, and the file still failed.
            const std::string cause = error;
            if (pending.commit(force, error)) {
                error = cause + "; " + partial + " recovered and written to " + output +
                        ", the rest filled with index 0";
            }
            return false;
        }
        if (ok) {
            return pending.commit(force, error);
        }
        if (!retry) {
            return false;
        }
    }
    return false;
}

}  // namespace wpgtool
