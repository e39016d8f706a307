// A batch of conversions: outputs named and checked against every input
// and output of the run, then converted on -j threads.
#include <atomic>
#include <map>
#include <mutex>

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

}  // namespace

int runConvert(const Options& options, const WpgHostFilter* filter)
{
    const bool decoding = options.command == Command::Decode;
    const std::string ext = decoding ? formatExtension(options.format) : "wpg";
    // -o names a file: a folder there would only be found after all the work.
    if (!options.output.empty() && !isStdName(options.output) &&
        (endsWithSeparator(options.output) || isDirectory(options.output))) {
        printMessage(options.output,
                     "is a folder; -o names the output file (use -d to write into a folder)");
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
            printMessage("", error);
            return 1;
        }
    }
    const std::vector<bool> blocked = refuseClashingOutputs(tasks);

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
        if (!blocked[i]) {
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
            if (!blocked[i]) {
                DecodeRequest decodeTask = decodeRequest;
                decodeTask.outputMissing = t.outputMissing;
                t.ok = decoding ? decodeFile(filter, t.input, t.output, decodeTask, options.force,
                                             t.error)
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
        if (failed == 0) {
            printMessage("", "converted all " + std::to_string(tasks.size()) + " files");
        } else {
            printMessage("", "converted " + std::to_string(tasks.size() - failed) + " of " +
                                 std::to_string(tasks.size()) + " files; " +
                                 std::to_string(failed) + " failed");
        }
    }
    return failed == 0 ? 0 : 1;
}

}  // namespace wpgtool
