#include "commands.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <new>

#include <sys/stat.h>

#include "fs_util.h"
#include "messages.h"
#include "parallel.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace wpgtool
{

namespace
{

constexpr uint32_t WPG_MAX_SIDE = 65535;
constexpr int32_t READ_BUFFER_SIZE = 64 * 1024;
constexpr size_t OUTPUT_STREAM_BUFFER = 1024 * 1024;
constexpr int32_t WPG_HEADER_BYTES = 16;
// Returned by the tool's own callbacks to stop the filter; the context says why.
constexpr int32_t HOST_STOP = 0;

// Why the file cannot be opened, as the system says it.
std::string openFailure(const std::string& path)
{
#if defined(_WIN32)
    const int fd = _open(path.c_str(), _O_RDONLY | _O_BINARY);
#else
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
#endif
    const int err = errno;
    if (fd >= 0) {
#if defined(_WIN32)
        _close(fd);
#else
        ::close(fd);
#endif
        return "cannot be opened for reading";
    }
    return "cannot open: " + errnoText(err);
}

bool checkInput(const std::string& path, std::string& error)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        error = "cannot open: " + errnoText(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        error = "is a folder, not a file";
        return false;
    }
    return true;
}

bool depthLoadable(int32_t depth)
{
    return depth == 1 || depth == 4 || depth == 8;
}

// ---- decoding -------------------------------------------------------------

struct DecodeContext {
    RowWriter* writer = nullptr;
    std::FILE* file = nullptr;
    OutputFormat requested = OutputFormat::Png;
    uint32_t width = 0;
    uint32_t height = 0;
    int depth = 0;
    bool fullPalette = false;   // write all 2^depth entries, not only the file's
    uint32_t paletteLimit = 0;  // rows are checked against it when below 2^depth
    uint32_t rows = 0;
    bool failed = false;
    bool wantsFullPalette = false;
    std::string error;
    std::vector<uint8_t> indices;
};

bool startOutput(DecodeContext& ctx, const ImageDescriptor& image)
{
    const uint32_t entries = 1u << ctx.depth;
    std::vector<Rgb> palette(entries);
    for (uint32_t i = 0; i < entries; ++i) {
        const RGBQUAD& q = image.colorTable[i];
        palette[i] = Rgb{q.rgbRed, q.rgbGreen, q.rgbBlue};
    }
    OutputFormat format = ctx.requested;
    if (format != OutputFormat::Png) {
        const OutputFormat kind = netpbmKindFor(ctx.depth, palette);
        if (format == OutputFormat::Pnm) {
            format = kind;
        } else if (format == OutputFormat::Pbm && kind != OutputFormat::Pbm) {
            ctx.error = "cannot be written as PBM: its colours are not black and white (name "
                        "the output .pgm, .ppm or .pnm)";
            return false;
        } else if (format == OutputFormat::Pgm && kind == OutputFormat::Ppm) {
            ctx.error = "cannot be written as PGM: it has colours other than gray (name the "
                        "output .ppm or .pnm)";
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

int32_t FLT_CALL onRow(ImageDescriptor* image, uint8_t* row, int32_t lines,
                       uintptr_t callbackData) noexcept
{
    auto& ctx = *reinterpret_cast<DecodeContext*>(callbackData);
    try {
        if (lines != 1 || row == nullptr || ctx.rows >= ctx.height) {
            ctx.error = "the filter delivered more rows than the bitmap has";
            ctx.failed = true;
            return HOST_STOP;
        }
        if (ctx.rows == 0 && !startOutput(ctx, *image)) {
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
        ++ctx.rows;
        return FLT_OK;
    } catch (const std::exception&) {
        ctx.error = "not enough memory to write the image";
        ctx.failed = true;
        return HOST_STOP;
    }
}

// One attempt at loading the file into the open output stream.
bool decodeInto(const FilterPlugin& filter, const std::string& input, const WpgProbe& probe,
                OutputFormat format, bool fullPalette, std::FILE* file, bool& retry,
                std::string& error)
{
    DecodeContext ctx;
    ctx.file = file;
    ctx.requested = format;
    ctx.width = static_cast<uint32_t>(probe.width);
    ctx.height = static_cast<uint32_t>(probe.height);
    ctx.depth = probe.bitsPerPixel;
    ctx.fullPalette = fullPalette;
    ctx.indices.resize(ctx.width);

    // Ask for the file's own depth, so that no conversion runs and the rows
    // arrive as the file packs them. Entries that the file's colour map does
    // not give show as a gray ramp.
    auto image = std::make_unique<ImageDescriptor>();
    std::memset(image.get(), 0, sizeof *image);
    image->bitsPerPixel = probe.bitsPerPixel;
    const int entries = 1 << probe.bitsPerPixel;
    for (int i = 0; i < entries; ++i) {
        const auto level = static_cast<uint8_t>(i * 255 / (entries - 1));
        image->colorTable[i] = RGBQUAD{level, level, level, 0};
    }
    auto params = std::make_unique<FltLoadParams>();
    std::memset(params.get(), 0, sizeof *params);
    params->fileName = input.c_str();
    params->image = image.get();
    params->rowCallback = onRow;
    params->callbackData = reinterpret_cast<uintptr_t>(&ctx);
    params->readBufferSize = READ_BUFFER_SIZE;

    const int32_t result = filter.load(params.get());
    std::unique_ptr<RowWriter> writer(ctx.writer);
    retry = false;
    if (ctx.failed) {
        retry = ctx.wantsFullPalette;
        error = ctx.error;
        return false;
    }
    if (result == FLT_ERR_FORMAT) {
        // The info query accepted the file and its depth, so the data ran out.
        error = "file ends before the last row (" + std::to_string(ctx.rows) + " of " +
                std::to_string(ctx.height) + " rows decoded)";
        return false;
    }
    if (result == FLT_STOPPED) {
        error = "the pixel data is damaged: row " + std::to_string(ctx.rows + 1) + " of " +
                std::to_string(ctx.height) + " runs past its length";
        return false;
    }
    if (result != FLT_OK) {
        error = loadResultMessage(result);
        return false;
    }
    if (ctx.rows != ctx.height) {
        error = "the filter delivered " + std::to_string(ctx.rows) + " of " +
                std::to_string(ctx.height) + " rows";
        return false;
    }
    if (!writer->finish()) {
        error = writer->error();
        return false;
    }
    return true;
}

// ---- encoding -------------------------------------------------------------

struct EncodeContext {
    const MappedImage* mapped = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    ImageDescriptor prepared;
    std::vector<uint8_t> rowBuffer;
    int prepareCalls = 0;
    int cleanupCalls = 0;
    bool failed = false;
    std::string error;
};

int32_t FLT_CALL prepareImage(ImageDescriptor*, ImageDescriptor** preparedImage,
                              int32_t requestedBits, uintptr_t*, uint8_t** rowBuffer, int32_t,
                              uintptr_t hostArg1, uintptr_t, uintptr_t*) noexcept
{
    auto& ctx = *reinterpret_cast<EncodeContext*>(hostArg1);
    ++ctx.prepareCalls;
    const MappedImage& m = *ctx.mapped;
    if (requestedBits != m.depth) {
        ctx.failed = true;
        ctx.error = "the filter asked for depth " + std::to_string(requestedBits) + " instead of " +
                    std::to_string(m.depth);
        return 0;
    }
    ImageDescriptor& d = ctx.prepared;
    std::memset(&d, 0, sizeof d);
    d.width = static_cast<int32_t>(ctx.width);
    d.height = static_cast<int32_t>(ctx.height);
    d.bitsPerPixel = m.depth;
    d.bytesPerRow = static_cast<int32_t>((uint64_t{ctx.width} * m.depth + 31) / 32 * 4);
    d.colorsUsed = static_cast<int32_t>(m.palette.size());
    for (size_t i = 0; i < m.palette.size(); ++i) {
        d.colorTable[i] = RGBQUAD{m.palette[i].b, m.palette[i].g, m.palette[i].r, 0};
    }
    *preparedImage = &d;
    *rowBuffer = ctx.rowBuffer.data();
    return FLT_OK;
}

int32_t FLT_CALL fetchRow(ImageDescriptor*, ImageDescriptor* preparedImage, uint8_t* rowBuffer,
                          int32_t rowIndex, int32_t, uintptr_t, uintptr_t hostArg1,
                          uintptr_t) noexcept
{
    auto& ctx = *reinterpret_cast<EncodeContext*>(hostArg1);
    if (preparedImage != &ctx.prepared || rowBuffer != ctx.rowBuffer.data() || rowIndex < 0 ||
        static_cast<uint32_t>(rowIndex) >= ctx.height) {
        ctx.failed = true;
        ctx.error = "the filter asked for row " + std::to_string(rowIndex) + " of " +
                    std::to_string(ctx.height);
        return HOST_STOP;
    }
    const MappedImage& m = *ctx.mapped;
    packRow(&m.indices[static_cast<size_t>(rowIndex) * ctx.width], ctx.width, m.depth, rowBuffer);
    return FLT_OK;
}

int32_t FLT_CALL cleanupImage(ImageDescriptor*, ImageDescriptor** preparedImage,
                              uintptr_t* convState, uint8_t** rowBuffer, uintptr_t*) noexcept
{
    // convState is the tool's own word in the parameter block: it carries the context.
    if (convState != nullptr && *convState != 0) {
        ++reinterpret_cast<EncodeContext*>(*convState)->cleanupCalls;
    }
    if (preparedImage != nullptr) {
        *preparedImage = nullptr;
    }
    if (rowBuffer != nullptr) {
        *rowBuffer = nullptr;
    }
    return FLT_OK;
}

// ---- batches --------------------------------------------------------------

struct Task {
    std::string input;
    std::string output;
    bool ok = false;
    std::string error;
    std::vector<std::string> notes;
};

// Marks, with the reason, every task whose output would replace an input of
// the batch (its own or another's) or an output of an earlier task, or is a
// folder. Files are told apart by identity, so no spelling of a name (./, ..,
// a symbolic link, a hard link, another case on Windows) slips through.
std::vector<bool> refuseClashingOutputs(std::vector<Task>& tasks)
{
    std::vector<bool> blocked(tasks.size(), false);
    std::vector<bool> hasInput(tasks.size(), false);
    std::vector<FileIdentity> input(tasks.size());
    std::map<FileIdentity, size_t> inputs;
    for (size_t i = 0; i < tasks.size(); ++i) {
        hasInput[i] = fileIdentity(tasks[i].input, input[i]);
        if (hasInput[i]) {
            inputs.emplace(input[i], i);
        }
    }
    std::map<PathIdentity, size_t> outputs;
    for (size_t i = 0; i < tasks.size(); ++i) {
        Task& t = tasks[i];
        const PathIdentity out = pathIdentity(t.output);
        const auto [earlier, fresh] = outputs.emplace(out, i);
        const auto reader = out.kind == PathIdentity::Existing ? inputs.find(out.id) : inputs.end();
        if (hasInput[i] && out.kind == PathIdentity::Existing && out.id == input[i]) {
            t.error = "the output would replace the input itself";
        } else if (reader != inputs.end()) {
            t.error = "its output " + t.output + " is the input " + tasks[reader->second].input +
                      ", which it would replace";
        } else if (!fresh) {
            t.error =
                "its output " + t.output + " is also the output of " + tasks[earlier->second].input;
        } else if (out.kind == PathIdentity::Existing && isDirectory(t.output)) {
            t.error = "its output " + t.output + " is a folder";
        } else {
            continue;
        }
        blocked[i] = true;
    }
    return blocked;
}

}  // namespace

bool probeWpg(const FilterPlugin& filter, const std::string& path, WpgProbe& probe,
              std::string& error)
{
    if (!checkInput(path, error)) {
        return false;
    }
    const int32_t handle = filter.open(path.c_str(), KERN_O_LOAD, KERN_S_IREAD);
    if (handle < 0) {
        error = openFailure(path);
        return false;
    }
    FltFileInfo info;
    std::memset(&info, 0, sizeof info);
    FltInfoParams params;
    std::memset(&params, 0, sizeof params);
    params.fileHandle = handle;
    params.fileInfo = &info;
    const int32_t result = filter.info(&params);
    if (result != FLT_OK) {
        uint8_t header[WPG_HEADER_BYTES] = {};
        filter.seek(handle, 0, KERN_SEEK_SET);
        const int32_t count = filter.read(handle, header, WPG_HEADER_BYTES);
        filter.close(handle);
        error = notWpgMessage(header, count);
        return false;
    }
    filter.close(handle);
    probe.width = info.width;
    probe.height = info.height;
    probe.bitsPerPixel = info.bitsPerPixel;
    probe.imageSize = info.imageSize;
    probe.compression.assign(info.compressionName,
                             strnlen(info.compressionName, sizeof info.compressionName));
    return true;
}

bool decodeFile(const FilterPlugin& filter, const std::string& input, const std::string& output,
                OutputFormat format, bool force, std::string& error)
{
    WpgProbe probe;
    if (!probeWpg(filter, input, probe, error)) {
        return false;
    }
    if (!depthLoadable(probe.bitsPerPixel)) {
        error = unsupportedDepthMessage(probe.bitsPerPixel);
        return false;
    }
    if (probe.width <= 0 || probe.height <= 0) {
        error = "holds an empty bitmap (" + std::to_string(probe.width) + " x " +
                std::to_string(probe.height) + " pixels); there is nothing to convert";
        return false;
    }
    if (!force && pathExists(output)) {
        error = output + " already exists (use --force to overwrite it)";
        return false;
    }
    PendingOutput pending;
    if (!pending.create(output, error)) {
        return false;
    }
    // A decoded image is megabytes; stdio's own buffer would write it a page
    // at a time. Without the memory the stream keeps its own.
    const std::unique_ptr<char[]> streamBuffer(new (std::nothrow) char[OUTPUT_STREAM_BUFFER]);
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::FILE* file = pending.openStream(error);
        if (file == nullptr) {
            return false;
        }
        if (streamBuffer != nullptr) {
            std::setvbuf(file, streamBuffer.get(), _IOFBF, OUTPUT_STREAM_BUFFER);
        }
        bool retry = false;
        const bool ok = decodeInto(filter, input, probe, format, attempt > 0, file, retry, error);
        const bool closed = std::fclose(file) == 0;
        if (ok && !closed) {
            error = "writing " + output + " failed: " + errnoText(errno);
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

bool encodeFile(const FilterPlugin& filter, const std::string& input, const std::string& output,
                const MapRequest& request, bool force, std::vector<std::string>& notes,
                std::string& error)
{
    if (!checkInput(input, error)) {
        return false;
    }
    if (!force && pathExists(output)) {
        error = output + " already exists (use --force to overwrite it)";
        return false;
    }
    auto mapped = std::make_unique<MappedImage>();
    uint32_t width = 0;
    uint32_t height = 0;
    try {
        Raster raster;
        if (!readImageFile(input, WPG_MAX_SIDE, raster, notes, error)) {
            return false;
        }
        width = raster.width;
        height = raster.height;
        if (!mapImage(raster, request, *mapped, error)) {
            return false;
        }
    } catch (const std::bad_alloc&) {
        error = "not enough memory to hold the image";
        return false;
    }
    if (mapped->reduced) {
        notes.push_back(
            mapped->depth == 1
                ? std::string("colours turned into black and white by luminance")
                : "reduced " +
                      (mapped->sourceColours > 256 ? std::string("more than 256")
                                                   : std::to_string(mapped->sourceColours)) +
                      " colours to " + std::to_string(mapped->palette.size()) + " by median cut");
    }

    PendingOutput pending;
    if (!pending.create(output, error)) {
        return false;
    }
    auto ctx = std::make_unique<EncodeContext>();
    ctx->mapped = mapped.get();
    ctx->width = width;
    ctx->height = height;
    ctx->rowBuffer.assign(packedRowBytes(width, mapped->depth) + 16, 0);

    auto source = std::make_unique<ImageDescriptor>();
    std::memset(source.get(), 0, sizeof *source);
    source->width = static_cast<int32_t>(width);
    source->height = static_cast<int32_t>(height);
    source->bitsPerPixel = mapped->depth;
    source->rowOrder = 0;
    auto params = std::make_unique<FltSaveParams>();
    std::memset(params.get(), 0, sizeof *params);
    const std::string temp = pending.tempPath();
    params->fileName = temp.c_str();
    params->image = source.get();
    params->requestedBits = mapped->depth;
    params->hostArg1 = reinterpret_cast<uintptr_t>(ctx.get());
    params->convState = reinterpret_cast<uintptr_t>(ctx.get());
    params->prepareFn = prepareImage;
    params->fetchFn = fetchRow;
    params->cleanupFn = cleanupImage;

    const int32_t result = filter.save(params.get());
    if (ctx->failed) {
        error = ctx->error;
        return false;
    }
    if (result != FLT_OK) {
        error = saveResultMessage(result);
        return false;
    }
    if (ctx->prepareCalls != 1 || ctx->cleanupCalls != 1) {
        error = "the filter did not release the prepared image exactly once";
        return false;
    }
    return pending.commit(force, error);
}

int runInfo(const Options& options, const FilterPlugin& filter)
{
    int status = 0;
    for (const std::string& path : options.inputs) {
        WpgProbe probe;
        std::string error;
        const bool ok = probeWpg(filter, path, probe, error);
        if (!ok) {
            status = 1;
            std::fprintf(stderr, "wpgtool: %s: %s\n", path.c_str(), error.c_str());
        }
        if (options.json) {
            if (ok) {
                std::printf("{\"file\": %s, \"ok\": true, \"width\": %d, \"height\": %d, "
                            "\"bitsPerPixel\": %d, \"imageSize\": %u, \"compression\": %s}\n",
                            jsonString(path).c_str(), probe.width, probe.height, probe.bitsPerPixel,
                            probe.imageSize, jsonString(probe.compression).c_str());
            } else {
                std::printf("{\"file\": %s, \"ok\": false, \"error\": %s}\n",
                            jsonString(path).c_str(), jsonString(error).c_str());
            }
        } else if (ok) {
            std::printf("%s: %d x %d pixels, %d %s per pixel, %u bytes uncompressed, %s\n",
                        path.c_str(), probe.width, probe.height, probe.bitsPerPixel,
                        probe.bitsPerPixel == 1 ? "bit" : "bits", probe.imageSize,
                        probe.compression.c_str());
        }
    }
    std::fflush(stdout);
    return status;
}

int runConvert(const Options& options, const FilterPlugin& filter)
{
    const bool decoding = options.command == Command::Decode;
    const std::string ext = decoding ? formatExtension(options.format) : "wpg";
    // -o names a file: a folder there would only be found after all the work.
    if (!options.output.empty() &&
        (endsWithSeparator(options.output) || isDirectory(options.output))) {
        std::fprintf(stderr,
                     "wpgtool: %s: is a folder; -o names the output file (use -d to write "
                     "into a folder)\n",
                     options.output.c_str());
        return 1;
    }
    std::vector<Task> tasks(options.inputs.size());
    for (size_t i = 0; i < tasks.size(); ++i) {
        Task& t = tasks[i];
        t.input = options.inputs[i];
        if (!options.output.empty()) {
            t.output = options.output;
        } else if (!options.outputDir.empty()) {
            t.output = joinPath(options.outputDir, replaceExtension(baseName(t.input), ext));
        } else {
            t.output = replaceExtension(t.input, ext);
        }
    }
    if (!options.outputDir.empty()) {
        std::string error;
        if (!makeDirectories(options.outputDir, error)) {
            std::fprintf(stderr, "wpgtool: %s\n", error.c_str());
            return 1;
        }
    }
    const std::vector<bool> blocked = refuseClashingOutputs(tasks);

    MapRequest request;
    request.depth = options.depth;
    request.reduce = options.reduce;
    const int workers =
        std::max(1, std::min<int>(options.jobs > 0 ? options.jobs : processorCount(),
                                  static_cast<int>(tasks.size())));
    const bool progress = stderrIsTerminal() && tasks.size() > 1;
    Lock lock;
    std::atomic<size_t> next{0};
    size_t done = 0;
    size_t failed = 0;

    runOnThreads(workers, [&]() {
        for (;;) {
            const size_t i = next++;
            if (i >= tasks.size()) {
                return;
            }
            Task& t = tasks[i];
            if (!blocked[i]) {
                t.ok = decoding ? decodeFile(filter, t.input, t.output, options.format,
                                             options.force, t.error)
                                : encodeFile(filter, t.input, t.output, request, options.force,
                                             t.notes, t.error);
            }
            Hold hold(lock);
            ++done;
            if (progress) {
                std::fputs("\r\033[K", stderr);
            }
            for (const std::string& note : t.notes) {
                std::fprintf(stderr, "wpgtool: %s: note: %s\n", t.input.c_str(), note.c_str());
            }
            if (!t.ok) {
                ++failed;
                std::fprintf(stderr, "wpgtool: %s: %s\n", t.input.c_str(), t.error.c_str());
            }
            if (progress && done < tasks.size()) {
                std::fprintf(stderr, "[%zu/%zu] %s", done, tasks.size(), t.input.c_str());
            }
            std::fflush(stderr);
        }
    });

    if (tasks.size() > 1) {
        if (failed == 0) {
            std::fprintf(stderr, "wpgtool: converted all %zu files\n", tasks.size());
        } else {
            std::fprintf(stderr, "wpgtool: converted %zu of %zu files; %zu failed\n",
                         tasks.size() - failed, tasks.size(), failed);
        }
    }
    return failed == 0 ? 0 : 1;
}

}  // namespace wpgtool
