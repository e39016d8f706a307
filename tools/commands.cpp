/*
 * Carries out the info and conversion commands, reporting to the user on stdout and stderr.
 * runConvert turns the options into tasks, refuses outputs that clash, and lets worker threads
 * take tasks from a shared counter. Decoding probes the file first, then has the host layer push
 * rows through onRow into a RowWriter, with a second pass when the pixels need more palette than
 * the file declares. Encoding reads the image, maps its colours and has the host layer save it.
 * Both directions write through a PendingOutput and commit it last, so a conversion that fails
 * earlier never reaches the commit.
 */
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
#include "raster.h"

namespace wpgtool
{

namespace
{

constexpr uint32_t WPG_MAX_SIDE = 65535;
constexpr size_t OUTPUT_STREAM_BUFFER = 1024 * 1024;
// Returned by the tool's own row function to stop a load; the context says why.
constexpr int32_t HOST_STOP = 0;

// Lets through whatever stat can reach and is not a folder, so the caller can word these two
// failures itself before the image reader sees the path.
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

// ---- decoding -------------------------------------------------------------

struct DecodeContext {
    // Owning, though raw: startOutput releases the new writer into it, and decodeInto takes it
    // into a unique_ptr once the load has returned. It stays null if the load ends before the
    // output is started.
    RowWriter* writer = nullptr;
    std::FILE* file = nullptr;
    OutputFormat requested = OutputFormat::Png;
    uint32_t width = 0;
    uint32_t height = 0;
    int depth = 0;
    bool fullPalette = false;   // write all 2^depth entries, not only the file's
    // Stays 0 for the netpbm formats, which get the whole palette and no check.
    uint32_t paletteLimit = 0;  // rows are checked against it when below 2^depth
    bool failed = false;
    // Set together with failed when a pixel lies outside the shortened palette; decodeInto turns
    // it into a retry rather than a final error.
    bool wantsFullPalette = false;
    std::string error;
    // Scratch for one unpacked row, one byte a pixel, sized once to the width so that rows need no
    // allocation.
    std::vector<uint8_t> indices;
};

// Settles the real format and the palette, then writes the header. It runs on the first row, since
// the palette comes with the image the load passes to onRow. The image must hold three bytes for
// each of the 2^depth entries: at depth 4 that is 16 entries, 48 bytes.
bool startOutput(DecodeContext& ctx, const WpgHostImage& image)
{
    const uint32_t entries = 1u << ctx.depth;
    std::vector<Rgb> palette(entries);
    for (uint32_t i = 0; i < entries; ++i) {
        palette[i] = Rgb{image.palette[3 * i], image.palette[3 * i + 1], image.palette[3 * i + 2]};
    }
    OutputFormat format = ctx.requested;
    // PNM takes whichever kind fits the colours. PBM and PGM are refused when they would lose
    // colour, but a wider format than needed is accepted, so a black and white image may be
    // written as PGM or PPM.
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
        // At depth 8 with colorsUsed 200 the palette is cut to 200 entries and onRow checks the
        // rows against 200. With colorsUsed 0, or 256 and more, the limit is 256 and no check is
        // needed. The sign is tested before the unsigned value counts, so a negative number also
        // gives the full palette.
        ctx.paletteLimit =
            !ctx.fullPalette && image.colorsUsed >= 1 && used < entries ? used : entries;
        palette.resize(ctx.paletteLimit);
    }
    auto writer = makeRowWriter(format, ctx.file);
    // Handed over before begin, so that decodeInto frees the writer even when begin fails.
    ctx.writer = writer.release();
    if (!ctx.writer->begin(ctx.width, ctx.height, ctx.depth, palette)) {
        ctx.error = ctx.writer->error();
        return false;
    }
    return true;
}

// Called by the host layer for each row, with the DecodeContext as its context. It is noexcept
// because an exception must not travel through the host layer's code, so failures are stored in
// the context and the load is stopped by the return value.
int32_t onRow(void* context, const WpgHostImage* image, int32_t rowIndex,
              const uint8_t* row) noexcept
{
    auto& ctx = *static_cast<DecodeContext*>(context);
    try {
        // The output starts with row 0, so the load has to deliver that row first.
        if (rowIndex == 0 && !startOutput(ctx, *image)) {
            ctx.failed = true;
            return HOST_STOP;
        }
        // A palette already in the header cannot grow, so a pixel past it ends this attempt. With
        // a limit of 200, a pixel of 210 stops the load here, before its row is written, and the
        // next attempt writes all 256 entries.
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
        return WPG_HOST_OK;
    } catch (const std::exception&) {
        ctx.error = "not enough memory to write the image";
        ctx.failed = true;
        return HOST_STOP;
    }
}

// One attempt at loading the file into the open output stream.
bool decodeInto(const WpgHostFilter* filter, const std::string& input, const WpgProbe& probe,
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

    const WpgHostSource source = wpgHostFileSource(input.c_str());
    WpgHostImage image;
    WpgHostError failure;
    const int32_t status = wpgHostLoadRows(filter, &source, onRow, &ctx, &image, &failure);
    // Takes over the writer before any return below, so each path frees it. The file is not closed
    // here; that is left to the caller.
    std::unique_ptr<RowWriter> writer(ctx.writer);
    retry = false;
    // Looked at before the status, so that the reason stored by onRow is the one reported. For a
    // retry the error is empty, and the next attempt sets its own.
    if (ctx.failed) {
        retry = ctx.wantsFullPalette;
        error = ctx.error;
        return false;
    }
    if (status != WPG_HOST_OK) {
        error = failure.text;
        return false;
    }
    if (!writer->finish()) {
        error = writer->error();
        return false;
    }
    return true;
}

// ---- encoding -------------------------------------------------------------

// What the user can do about colours that do not fit.
std::string colourAdvice(const WpgHostMapRequest& request)
{
    if (request.depth == 0) {
        return " (use --reduce to reduce them by median cut)";
    }
    if (request.depth == 1) {
        return " (use --reduce to turn it into black and white, or --depth 4 or 8)";
    }
    return " (use --reduce to reduce them by median cut, or a larger --depth)";
}

// Releases a mapped image's indexes.
struct MappedGuard {
    WpgHostMapped* mapped;
    ~MappedGuard()
    {
        wpgHostFreeMapped(mapped);
    }
};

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
    // All inputs are gathered before any output is judged, because the output of the first task
    // may be the input of the last. An input without an identity, such as a missing file, is left
    // out here and fails in its own conversion.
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
        // The first task to claim an output keeps it. If x/a.png and y/a.png both go to out/a.wpg,
        // the first is converted and the second refused. A refused task's claim stays in the map,
        // so a later task with the same output is refused as well.
        const auto [earlier, fresh] = outputs.emplace(out, i);
        // An output that does not exist yet cannot be an input, so the lookup is made for existing
        // ones alone.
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

// Fills probe on success alone; on failure it keeps its old values and error holds the host
// layer's text.
bool probeWpg(const WpgHostFilter* filter, const std::string& path, WpgProbe& probe,
              std::string& error)
{
    const WpgHostSource source = wpgHostFileSource(path.c_str());
    WpgHostInfo info;
    WpgHostError failure;
    if (wpgHostInfo(filter, &source, &info, &failure) != WPG_HOST_OK) {
        error = failure.text;
        return false;
    }
    probe.width = info.width;
    probe.height = info.height;
    probe.bitsPerPixel = info.bitsPerPixel;
    probe.imageSize = info.imageSize;
    probe.compression = info.compression;
    return true;
}

bool decodeFile(const WpgHostFilter* filter, const std::string& input, const std::string& output,
                OutputFormat format, bool force, std::string& error)
{
    WpgProbe probe;
    if (!probeWpg(filter, input, probe, error)) {
        return false;
    }
    // The loadable check gets nothing but the depth; the other fields are zero. It comes before
    // the load because startOutput and onRow shift by the depth.
    WpgHostInfo info{};
    info.bitsPerPixel = probe.bitsPerPixel;
    WpgHostError failure;
    if (wpgHostCheckLoadable(&info, &failure) != WPG_HOST_OK) {
        error = failure.text;
        return false;
    }
    // Also keeps negative sizes from the casts to unsigned in decodeInto, where a width of -1
    // would become 4294967295.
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
    // The second round runs with the full palette. Its limit then equals 2^depth, so onRow cannot
    // ask for another retry and the loop needs no third.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::FILE* file = pending.openStream(error);
        if (file == nullptr) {
            return false;
        }
        // The buffer has to be set before the first write and outlive the stream, hence its place
        // outside the loop.
        if (streamBuffer != nullptr) {
            std::setvbuf(file, streamBuffer.get(), _IOFBF, OUTPUT_STREAM_BUFFER);
        }
        bool retry = false;
        const bool ok = decodeInto(filter, input, probe, format, attempt > 0, file, retry, error);
        // Closing writes out what is still buffered, so a full disk may show up only here. It has
        // to succeed before the output is committed.
        const bool closed = std::fclose(file) == 0;
        if (ok && !closed) {
            error = "writing " + output + " failed: " + errnoText(errno);
            return false;
        }
        if (ok) {
            // The force flag goes along because a file of that name may have appeared since the
            // check above.
            return pending.commit(force, error);
        }
        if (!retry) {
            return false;
        }
    }
    return false;
}

bool encodeFile(const WpgHostFilter* filter, const std::string& input, const std::string& output,
                const WpgHostMapRequest& request, bool force, std::vector<std::string>& notes,
                std::string& error)
{
    if (!checkInput(input, error)) {
        return false;
    }
    if (!force && pathExists(output)) {
        error = output + " already exists (use --force to overwrite it)";
        return false;
    }
    WpgHostMapped mapped{};
    const MappedGuard release{&mapped};
    // The raster and its palette live inside this block, so their memory is gone before the file
    // is saved; what follows needs only the mapped image.
    try {
        Raster raster;
        if (!readImageFile(input, WPG_MAX_SIDE, raster, notes, error)) {
            return false;
        }
        std::vector<uint8_t> paletteStore;
        const WpgHostPicture picture = pictureOf(raster, paletteStore);
        WpgHostError failure;
        const int32_t status = wpgHostMapColours(&picture, &request, &mapped, &failure);
        // Noted before the status is examined, so the user also hears of it when the colours then
        // do not fit.
        if (mapped.flattened) {
            notes.push_back("transparency flattened onto a white background");
        }
        if (status != WPG_HOST_OK) {
            error = failure.text;
            if (status == WPG_HOST_ERR_COLOURS) {
                error += colourAdvice(request);
            }
            return false;
        }
    } catch (const std::bad_alloc&) {
        error = "not enough memory to hold the image";
        return false;
    }
    // Counts above 256 are not given exactly: 5000 source colours read as "more than 256", while
    // 200 cut to 16 read as "reduced 200 colours to 16 by median cut".
    if (mapped.reduced) {
        notes.push_back(
            mapped.depth == 1
                ? std::string("colours turned into black and white by luminance")
                : "reduced " +
                      (mapped.sourceColours > 256 ? std::string("more than 256")
                                                  : std::to_string(mapped.sourceColours)) +
                      " colours to " + std::to_string(mapped.colorsUsed) + " by median cut");
    }

    // Created only once the colours are mapped, so unreadable or unsuitable images leave nothing
    // pending.
    PendingOutput pending;
    if (!pending.create(output, error)) {
        return false;
    }
    // A named string, since the destination is built from its characters and they must stay valid
    // until wpgHostSave returns.
    const std::string temp = pending.tempPath();
    WpgHostDestination destination = wpgHostFileDestination(temp.c_str());
    const WpgHostSaveImage image = wpgHostMappedImage(&mapped);
    WpgHostError failure;
    if (wpgHostSave(filter, &destination, &image, &failure) != WPG_HOST_OK) {
        error = failure.text;
        return false;
    }
    return pending.commit(force, error);
}

// A file that fails does not stop the others. Its error goes to stderr in either mode, and with
// JSON also to stdout, where each file has one object on its own line.
int runInfo(const Options& options, const WpgHostFilter* filter)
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

int runConvert(const Options& options, const WpgHostFilter* filter)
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
            // Dropping the folder of the input can bring files from different folders to one name;
            // refuseClashingOutputs sorts that out below.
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
    // Done after the folder is made, so the outputs are looked up in a folder that exists, and
    // before any thread starts, so no conversion has changed a file yet.
    const std::vector<bool> blocked = refuseClashingOutputs(tasks);

    WpgHostMapRequest request;
    request.depth = options.depth;
    request.reduce = options.reduce ? 1 : 0;
    // No more workers than files: 8 jobs for 3 files give 3. The outer max keeps one worker even
    // if the count comes out as 0.
    const int workers =
        std::max(1, std::min<int>(options.jobs > 0 ? options.jobs : processorCount(),
                                  static_cast<int>(tasks.size())));
    const bool progress = stderrIsTerminal() && tasks.size() > 1;
    // Guards done, failed and the writing to stderr. The next index is atomic instead, so drawing
    // a task never waits for a report.
    Lock lock;
    std::atomic<size_t> next{0};
    size_t done = 0;
    size_t failed = 0;

    runOnThreads(workers, [&]() {
        for (;;) {
            // Each index is handed out once. With 3 tasks the workers draw 0, 1 and 2, and any
            // that draws 3 or more stops.
            const size_t i = next++;
            if (i >= tasks.size()) {
                return;
            }
            Task& t = tasks[i];
            // A blocked task skips the conversion but is still reported: its ok is false and its
            // error already set, so it counts as failed.
            if (!blocked[i]) {
                t.ok = decoding ? decodeFile(filter, t.input, t.output, options.format,
                                             options.force, t.error)
                                : encodeFile(filter, t.input, t.output, request, options.force,
                                             t.notes, t.error);
            }
            // Taken after the conversion, so the work runs in parallel while the notes and the
            // error of one file stay together.
            Hold hold(lock);
            ++done;
            if (progress) {
                // Clears the progress line, which has no newline, before other text is printed
                // over it.
                std::fputs("\r\033[K", stderr);
            }
            for (const std::string& note : t.notes) {
                std::fprintf(stderr, "wpgtool: %s: note: %s\n", t.input.c_str(), note.c_str());
            }
            if (!t.ok) {
                ++failed;
                std::fprintf(stderr, "wpgtool: %s: %s\n", t.input.c_str(), t.error.c_str());
            }
            // Not drawn after the last file, so the summary starts on an empty line.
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
