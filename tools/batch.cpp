// A batch of conversions: outputs named and checked against every input
// and output of the run, then converted on -j threads.
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include <sys/stat.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "admission.h"
#include "commands.h"
#include "fs_util.h"
#include "messages.h"
#include "parallel.h"
#include "std_streams.h"

namespace wpgtool
{

namespace
{

#if defined(__GLIBC__)
constexpr int DECODE_MMAP_THRESHOLD = 16 << 20;
constexpr int DECODE_TRIM_THRESHOLD = 64 << 20;
#endif

struct Task {
    std::string input;
    std::string output;
    bool ok = false;
    // No file had the output's name when the batch began.
    bool outputMissing = false;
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
        hasInput[i] = !isStdName(tasks[i].input) && fileIdentity(tasks[i].input, input[i]);
        if (hasInput[i]) {
            inputs.emplace(input[i], i);
        }
    }
    std::map<PathIdentity, size_t> outputs;
    FolderIdentities folders;
    for (size_t i = 0; i < tasks.size(); ++i) {
        Task& t = tasks[i];
        if (isStdName(t.output)) {
            continue;
        }
        const PathIdentity out = pathIdentity(t.output, &folders);
        t.outputMissing = out.kind != PathIdentity::Existing;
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

// The extensions of the images decode writes: a decode input named so is
// more likely an output named the way convert names one.
bool namedAsImage(const std::string& path)
{
    OutputFormat format;
    return formatFromExtension(path, format);
}

// True when the file starts with the WPG signature; a file that cannot be
// read counts as one, so that its conversion reports why.
bool startsAsWpg(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return true;
    }
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return true;
    }
    unsigned char head[4] = {};
    const size_t n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    static constexpr unsigned char SIGNATURE[4] = {0xFF, 'W', 'P', 'C'};
    return n == sizeof head && std::memcmp(head, SIGNATURE, sizeof head) == 0;
}

// Before any job: an input named as a PNG or netpbm image that is no WPG
// file was most likely meant as the output, and converting the others would
// replace files the user never named.
bool checkDecodeInputs(const std::vector<std::string>& inputs, std::string& error)
{
    for (const std::string& input : inputs) {
        if (!isStdName(input) && namedAsImage(input) && !startsAsWpg(input)) {
            error = input +
                    " is not a WPG file; decode reads WPG files (to name the output, use -o: "
                    "wpgtool decode in.wpg -o out.png)";
            return false;
        }
    }
    return true;
}

// Temporary files of killed runs, in every folder this run writes into.
void removeStaleTempsOf(const std::vector<Task>& tasks)
{
    std::set<std::string> folders;
    for (const Task& t : tasks) {
        if (!isStdName(t.output) && !isSpecialFile(t.output)) {
            folders.insert(dirName(t.output));
        }
    }
    for (const std::string& folder : folders) {
        removeStaleTemps(folder);
    }
}

}  // namespace

int runConvert(const Options& options, const WpgHostFilter* filter)
{
    const bool decoding = options.command == Command::Decode;
    const std::string ext = decoding ? formatExtension(options.format) : "wpg";
    if (decoding) {
        std::string error;
        if (!checkDecodeInputs(options.inputs, error)) {
            printMessage("", error);
            std::fprintf(stderr, "%s\n", helpHint(options.command).c_str());
            return 2;
        }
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
            printMessage("", error);
            return 1;
        }
    }
    const std::vector<bool> blocked = refuseClashingOutputs(tasks);
    removeStaleTempsOf(tasks);
    std::vector<bool> skipped(tasks.size(), false);
    size_t skips = 0;
    for (size_t i = 0; i < tasks.size() && options.skipExisting; ++i) {
        const Task& t = tasks[i];
        if (!blocked[i] && !isStdName(t.output) && pathExists(t.output) &&
            !isSpecialFile(t.output)) {
            skipped[i] = true;
            ++skips;
        }
    }

    WpgHostMapRequest request;
    request.depth = options.depth;
    request.reduce = options.reduce ? 1 : 0;
    DecodeRequest decodeRequest;
    decodeRequest.format = options.format;
    decodeRequest.keepPartial = options.keepPartial;
    decodeRequest.limits = toolLimits(options.maxPixels);
    const int workers =
        std::max(1, std::min<int>(options.jobs > 0 ? options.jobs : processorCount(),
                                  static_cast<int>(tasks.size())));
    const bool progress = stderrIsTerminal() && tasks.size() > 1;
    // Jobs start while the memory their headers ask for stays under half of
    // the machine's.
    const uint64_t memory = physicalMemory();
    Admission admission(memory == 0 ? UINT64_MAX : memory / 2);
    std::vector<uint64_t> bounds(tasks.size(), 0);
    for (size_t i = 0; i < tasks.size(); ++i) {
        if (!blocked[i] && !skipped[i]) {
            bounds[i] = decoding ? decodeBound() : encodeBound(tasks[i].input, options.maxPixels);
        }
    }
#if defined(__GLIBC__)
    // Each decode allocates and frees the same few blocks (the PNG writer's
    // segments, zlib's state, the rows); by default the allocator hands the
    // freed ones back to the system after every file, and with several jobs
    // every such return stops the other cores for a TLB flush. Blocks up to
    // 16 MiB stay with the process, and a free part is kept up to 64 MiB.
    if (decoding && tasks.size() > 1) {
        mallopt(M_MMAP_THRESHOLD, DECODE_MMAP_THRESHOLD);
        mallopt(M_TRIM_THRESHOLD, DECODE_TRIM_THRESHOLD);
    }
#endif
    std::mutex lock;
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
            admission.enter(i, bounds[i]);
            if (skipped[i]) {
                t.ok = true;
            } else if (!blocked[i]) {
                DecodeRequest decodeTask = decodeRequest;
                decodeTask.outputMissing = t.outputMissing;
                t.ok = decoding ? decodeFile(filter, t.input, t.output, decodeTask, options.force,
                                             t.notes, t.error)
                                : encodeFile(filter, t.input, t.output, request,
                                             decodeRequest.limits, options.force, t.notes, t.error);
            }
            admission.leave(bounds[i]);
            const std::lock_guard<std::mutex> hold(lock);
            ++done;
            if (progress) {
                std::fputs("\r\033[K", stderr);
            }
            for (const std::string& note : t.notes) {
                printNote(t.input, note);
            }
            if (!t.ok) {
                ++failed;
                printMessage(t.input, t.error);
            }
            if (progress && done < tasks.size()) {
                std::fprintf(stderr, "[%zu/%zu] %s", done, tasks.size(), t.input.c_str());
            }
            std::fflush(stderr);
        }
    });

    if (tasks.size() > 1) {
        const size_t converted = tasks.size() - failed - skips;
        if (failed == 0 && skips == 0) {
            printMessage("", "converted all " + std::to_string(tasks.size()) + " files");
        } else {
            printMessage(
                "",
                "converted " + std::to_string(converted) + " of " + std::to_string(tasks.size()) +
                    " files" +
                    (skips == 0 ? std::string()
                                : "; " + std::to_string(skips) + " skipped, their outputs exist") +
                    (failed == 0 ? std::string() : "; " + std::to_string(failed) + " failed"));
        }
    }
    return failed == 0 ? 0 : 1;
}

}  // namespace wpgtool
