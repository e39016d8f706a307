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

#include "check.h"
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
    uint32_t mapLimit = 0;      // indexes from here on are past the file's colour map; 0: none are
    bool pastMap = false;       // a pixel uses such an index: the first one found
    uint32_t pastRow = 0;
    uint32_t pastColumn = 0;
    uint32_t pastIndex = 0;
    std::string comment;  // carried inside the output: a partial image says so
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
            // Only the kinds that hold the image are offered.
            ctx.error = std::string("cannot be written as PBM: its colours are not black and "
                                    "white (use --format ") +
                        (kind == OutputFormat::Pgm ? "pgm, ppm" : "ppm") +
                        " or pnm, or name the output so)";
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
    writer->setComment(ctx.comment);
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
        if (rowIndex == 0) {
            // A 1-bit file is always black and white; without a colour map
            // every index has its gray.
            const auto given = static_cast<uint32_t>(image->colorsUsed);
            ctx.mapLimit = ctx.depth > 1 && given >= 1 && given < (1u << ctx.depth) ? given : 0;
        }
        const uint32_t entries = 1u << ctx.depth;
        if (ctx.paletteLimit != 0 && ctx.paletteLimit < entries) {
            // The PNG's palette holds the file's colours only: written again with all entries.
            unpackRow(row, ctx.width, ctx.depth, ctx.indices.data());
            for (uint32_t x = 0; x < ctx.width; ++x) {
                if (ctx.indices[x] >= ctx.paletteLimit) {
                    ctx.wantsFullPalette = true;
                    ctx.failed = true;
                    return HOST_STOP;
                }
            }
        }
        if (ctx.mapLimit != 0 && !ctx.pastMap) {
            unpackRow(row, ctx.width, ctx.depth, ctx.indices.data());
            for (uint32_t x = 0; x < ctx.width && !ctx.pastMap; ++x) {
                if (ctx.indices[x] >= ctx.mapLimit) {
                    ctx.pastMap = true;
                    ctx.pastRow = static_cast<uint32_t>(rowIndex);
                    ctx.pastColumn = x;
                    ctx.pastIndex = ctx.indices[x];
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

// The remark a partial output carries inside it.
std::string partialComment(uint32_t rows, uint32_t height)
{
    return "partial image: only the first " + std::to_string(rows) + " of " +
           std::to_string(height) + " rows were decoded; the rest are filled with index 0";
}

// A writer's "write failed: reason" as the tool says it, with the output named.
std::string namedWriteError(const std::string& error, const std::string& target)
{
    const std::string prefix = "write failed: ";
    return error.compare(0, prefix.size(), prefix) == 0
               ? "cannot write " + target + ": " + error.substr(prefix.size())
               : error;
}

int32_t countRow(void* context, const WpgHostImage*, int32_t, const uint8_t*) noexcept
{
    ++*static_cast<uint32_t*>(context);
    return WPG_HOST_OK;
}

// Writes the rows the load did not deliver as index 0, starting the output
// when it was not started yet. The output says inside it that it is partial.
bool fillMissingRows(DecodeContext& ctx, const WpgHostImage& image)
{
    ctx.comment = partialComment(ctx.rows, ctx.height);
    if (ctx.writer == nullptr && !startOutput(ctx, image)) {
        return false;
    }
    ctx.writer->setComment(ctx.comment);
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
struct DecodeOutcome {
    bool retry = false;   // write again with every palette entry
    std::string partial;  // "R of H rows", when only those were recovered
    std::string note;     // what decode accepted that check warns of
};

bool decodeInto(const WpgHostFilter* filter, DecodeInput& input, const WpgProbe& probe,
                const DecodeRequest& request, bool fullPalette, std::FILE* file,
                const std::string& target, DecodeOutcome& outcome, std::string& error)
{
    DecodeContext ctx;
    if (request.partialRows != 0) {
        ctx.comment = partialComment(request.partialRows, static_cast<uint32_t>(probe.height));
    }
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
        wpgHostLoadRows(filter, &source, onRow, &ctx, &image, &request.limits, &failure);
    std::unique_ptr<RowWriter> writer(ctx.writer);
    outcome = DecodeOutcome{};
    if (ctx.failed) {
        outcome.retry = ctx.wantsFullPalette;
        error = namedWriteError(ctx.error, target);
        return false;
    }
    if (status != WPG_HOST_OK) {
        error = failure.text;
        if (!request.keepPartial || !failedInPixelData(status, failure)) {
            return false;
        }
        if (ctx.rows == 0) {
            // Nothing real to keep: no output at all.
            error += "; no row could be recovered, so nothing was written";
            return false;
        }
        const bool filled = fillMissingRows(ctx, image);
        if (writer.get() != ctx.writer) {
            writer.reset(ctx.writer);
        }
        if (!filled) {
            error = namedWriteError(ctx.error, target);
            return false;
        }
        outcome.partial = std::to_string(ctx.rows) + " of " + std::to_string(ctx.height) + " rows";
    }
    if (!writer->finish()) {
        error = namedWriteError(writer->error(), target);
        return false;
    }
    if (ctx.pastMap) {
        outcome.note = "pixel " + std::to_string(ctx.pastColumn + 1) + " of row " +
                       std::to_string(ctx.pastRow + 1) + " uses index " +
                       std::to_string(ctx.pastIndex) + ", but the colour map gives only " +
                       std::to_string(ctx.mapLimit) +
                       " colours; indexes past it are written in gray levels";
    }
    return true;
}

// For a partial netpbm output, whose header must say so before any row: the
// rows a load delivers before it fails (0 when it does not fail).
uint32_t countPartialRows(const WpgHostFilter* filter, DecodeInput& input,
                          const WpgHostLimits& limits)
{
    uint32_t rows = 0;
    const WpgHostSource source = input.source();
    WpgHostImage image;
    WpgHostError failure;
    const int32_t status =
        wpgHostLoadRows(filter, &source, countRow, &rows, &image, &limits, &failure);
    return status == WPG_HOST_OK || !failedInPixelData(status, failure) ? 0 : rows;
}

// Decodes into a stream that cannot be written again (standard output, a
// device, a FIFO), so a PNG takes all 2^depth palette entries from the start.
bool decodeToStream(const WpgHostFilter* filter, DecodeInput& in, const WpgProbe& probe,
                    const DecodeRequest& request, std::FILE* stream, const std::string& target,
                    std::vector<std::string>& notes, std::string& error)
{
    DecodeOutcome outcome;
    const bool ok = decodeInto(filter, in, probe, request, true, stream, target, outcome, error);
    if (ok && std::fflush(stream) != 0) {
        error = "cannot write " + target + ": " + errnoText(errno);
        return false;
    }
    if (ok && !outcome.note.empty()) {
        notes.push_back(outcome.note);
    }
    if (ok && !outcome.partial.empty()) {
        error += "; " + outcome.partial + " recovered and written to " + target +
                 ", the rest filled with index 0";
        return false;
    }
    return ok;
}

}  // namespace

bool decodeFile(const WpgHostFilter* filter, const std::string& input, const std::string& output,
                const DecodeRequest& given, bool force, std::vector<std::string>& notes,
                std::string& error)
{
    DecodeRequest request = given;
    DecodeInput in;
    if (!in.open(input, error)) {
        return false;
    }
    WpgProbe probe;
    if (!probeWpg(filter, in.source(), probe, error)) {
        return false;
    }
    WpgHostInfo info{};
    info.width = probe.width;
    info.height = probe.height;
    info.bitsPerPixel = probe.bitsPerPixel;
    WpgHostError failure;
    // Refused before any output exists.
    if (const int32_t status = wpgHostCheckLoadable(&info, &request.limits, &failure);
        status != WPG_HOST_OK) {
        error = limitText(status, failure.text);
        return false;
    }
    if (probe.width <= 0 || probe.height <= 0) {
        error = emptyBitmapSentence(probe.width, probe.height);
        return false;
    }
    if (request.keepPartial && request.format != OutputFormat::Png) {
        request.partialRows = countPartialRows(filter, in, request.limits);
    }
    if (isStdName(output)) {
        setBinaryMode(stdout);
        return decodeToStream(filter, in, probe, request, stdout, "standard output", notes, error);
    }
    if (isSpecialFile(output)) {
        // Written into, never renamed over: it is no file of the user's own.
        std::FILE* stream = openInPlace(output, error);
        if (stream == nullptr) {
            return false;
        }
        bool ok = decodeToStream(filter, in, probe, request, stream, output, notes, error);
        if (std::fclose(stream) != 0 && ok) {
            error = "cannot write " + output + ": " + errnoText(errno);
            ok = false;
        }
        return ok;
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
        DecodeOutcome outcome;
        const bool ok =
            decodeInto(filter, in, probe, request, attempt > 0, file, output, outcome, error);
        const bool closed = std::fclose(file) == 0;
        if (ok && !closed) {
            error = "cannot write " + output + ": " + errnoText(errno);
            return false;
        }
        if (ok && !outcome.note.empty()) {
            notes.push_back(outcome.note);
        }
        if (ok && !outcome.partial.empty()) {
            // The rows recovered are written, and the file still failed.
            const std::string cause = error;
            if (pending.commit(force, error)) {
                error = cause + "; " + outcome.partial + " recovered and written to " + output +
                        ", the rest filled with index 0";
            }
            return false;
        }
        if (ok) {
            return pending.commit(force, error);
        }
        if (!outcome.retry) {
            return false;
        }
    }
    return false;
}

}  // namespace wpgtool
