// Throughput of fltLoad and fltSave on real files, against memcpy of the same
// number of bytes in the same run.
//
// Every figure is bytes of image data per second: the packed rows as the host
// receives them from a load or hands them to a save (row length x height).
// The files live in one directory (WPGFLT_BENCH_DIR, else the system's
// temporary directory); loading reads a file written once and already in the
// page cache, saving rewrites its own file on every iteration.
//
// Before timing, each benchmark runs the operation once and checks it: a load
// must deliver every row as generated while holding no more than its two
// blocks, a save must write exactly the bytes the writer's rules give.  Any
// failure, or a result other than FLT_OK while timing, is reported as the
// benchmark's error.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/bench_host.h"
#include "bench/bench_images.h"
#include "host/morvik.h"
#include "host/wpgflt.h"
#include "kernel/morvik_diagnostics.h"

namespace
{

using wpgbench::BenchImage;
using wpgbench::ImageKind;

constexpr int32_t IMAGE_SIDE = 4000;
constexpr int32_t BLOCKS_OF_A_LOAD = 2;  // the read buffer and the row buffer
constexpr int32_t READ_BUFFER_SIZES[] = {4096, 65536};
constexpr ImageKind KINDS[] = {ImageKind::Photo8, ImageKind::Noise8, ImageKind::LongRuns8,
                               ImageKind::Document1, ImageKind::Photo4};

std::filesystem::path benchDirectory()
{
    const char* chosen = std::getenv("WPGFLT_BENCH_DIR");
    return chosen != nullptr && *chosen != '\0' ? std::filesystem::path(chosen)
                                                : std::filesystem::temp_directory_path();
}

std::string pathFor(const std::string& name)
{
    return (benchDirectory() / ("wpgflt-bench-" + std::to_string(getpid()) + "-" + name)).string();
}

// One generated image with its reference file on disk, made on first use.
struct Sample {
    BenchImage image;
    std::vector<uint8_t> file;
    wpgbench::PacketMix mix;
    std::string loadPath;
    std::string savePath;
};

std::vector<std::string>& createdFiles()
{
    static std::vector<std::string> files;
    return files;
}

const Sample& sample(ImageKind kind)
{
    static std::map<ImageKind, std::unique_ptr<Sample>> cache;
    std::unique_ptr<Sample>& slot = cache[kind];
    if (!slot) {
        slot = std::make_unique<Sample>();
        slot->image = wpgbench::makeImage(kind, IMAGE_SIDE, IMAGE_SIDE);
        slot->file = wpgbench::referenceFile(slot->image, &slot->mix);
        slot->loadPath = pathFor(slot->image.name + ".wpg");
        slot->savePath = pathFor(slot->image.name + "-saved.wpg");
        std::ofstream out(slot->loadPath, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(slot->file.data()),
                  static_cast<std::streamsize>(slot->file.size()));
        createdFiles().push_back(slot->loadPath);
        createdFiles().push_back(slot->savePath);
    }
    return *slot;
}

void describe(benchmark::State& state, const Sample& s)
{
    const auto imageBytes = static_cast<double>(s.image.imageBytes());
    state.counters["image_bytes"] = imageBytes;
    state.counters["file_bytes"] = static_cast<double>(s.file.size());
    state.counters["run_share"] = static_cast<double>(s.mix.runBytes) / imageBytes;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * s.image.imageBytes());
    state.SetLabel(s.image.name);
}

// ---- loading ----

int32_t FLT_CALL ignoreRow(ImageDescriptor*, uint8_t*, int32_t, uintptr_t)
{
    return FLT_OK;
}

struct LoadCheck {
    const BenchImage* image;
    int32_t rows = 0;
    int32_t wrongRows = 0;
    int32_t mostBlocks = 0;
};

int32_t FLT_CALL checkRow(ImageDescriptor*, uint8_t* row, int32_t lines, uintptr_t data)
{
    auto* check = reinterpret_cast<LoadCheck*>(data);
    if (lines != 1 || check->rows >= check->image->height ||
        std::memcmp(row, check->image->row(check->rows),
                    static_cast<size_t>(check->image->rowLength)) != 0) {
        ++check->wrongRows;
    }
    ++check->rows;
    check->mostBlocks = std::max(check->mostBlocks, morvikLiveBlockCount());
    return FLT_OK;
}

int32_t runLoad(const Sample& s, int32_t readBufferSize, FltRowCallback callback, uintptr_t data,
                ImageDescriptor* descriptor)
{
    std::memset(descriptor, 0, sizeof *descriptor);
    descriptor->bitsPerPixel = s.image.bits;
    FltLoadParams params;
    std::memset(&params, 0, sizeof params);
    params.fileName = s.loadPath.c_str();
    params.image = descriptor;
    params.rowCallback = callback;
    params.callbackData = data;
    params.readBufferSize = readBufferSize;
    return fltLoad(&params);
}

// Empty when the load is sound, else what went wrong.
std::string verifyLoad(const Sample& s, int32_t readBufferSize)
{
    ImageDescriptor descriptor;
    LoadCheck check{&s.image};
    const int32_t result =
        runLoad(s, readBufferSize, checkRow, reinterpret_cast<uintptr_t>(&check), &descriptor);
    if (result != FLT_OK) {
        return "fltLoad returned " + std::to_string(result);
    }
    if (check.rows != s.image.height || check.wrongRows != 0) {
        return "fltLoad delivered " + std::to_string(check.rows) + " rows, " +
               std::to_string(check.wrongRows) + " of them wrong";
    }
    if (check.mostBlocks > BLOCKS_OF_A_LOAD) {
        return "fltLoad held " + std::to_string(check.mostBlocks) + " blocks";
    }
    if (morvikLiveBlockCount() != 0 || morvikOpenFileCount() != 0) {
        return "fltLoad left blocks or files behind";
    }
    return {};
}

void loadBenchmark(benchmark::State& state, ImageKind kind, int32_t readBufferSize)
{
    const Sample& s = sample(kind);
    const std::string problem = verifyLoad(s, readBufferSize);
    if (!problem.empty()) {
        state.SkipWithError(problem.c_str());
        return;
    }
    ImageDescriptor descriptor;
    for (auto _ : state) {
        const int32_t result = runLoad(s, readBufferSize, ignoreRow, 0, &descriptor);
        if (result != FLT_OK) {
            state.SkipWithError(("fltLoad returned " + std::to_string(result)).c_str());
            break;
        }
    }
    describe(state, s);
    state.counters["read_buffer"] = readBufferSize;
}

// ---- saving ----

void saveBenchmark(benchmark::State& state, ImageKind kind)
{
    const Sample& s = sample(kind);
    wpgbench::SaveHost host;
    wpgbench::setUpSaveHost(&host, s.image);
    const std::string problem = wpgbench::saveAndCompare(&host, s.savePath, s.file);
    if (!problem.empty()) {
        state.SkipWithError(problem.c_str());
        return;
    }
    for (auto _ : state) {
        const int32_t result = wpgbench::saveImage(&host, s.savePath);
        if (result != FLT_OK) {
            state.SkipWithError(("fltSave returned " + std::to_string(result)).c_str());
            break;
        }
    }
    describe(state, s);
}

// ---- the kernel's share ----

// Only the kernel calls that a load of this file makes for its data: the
// reads of readBufferSize bytes until the file ends.  What is left for the
// decoder is the difference to the load's time.
void readFloorBenchmark(benchmark::State& state, ImageKind kind, int32_t readBufferSize)
{
    const Sample& s = sample(kind);
    std::vector<uint8_t> buffer(static_cast<size_t>(readBufferSize));
    for (auto _ : state) {
        const int32_t handle = kernOpen(s.loadPath.c_str(), KERN_O_LOAD, KERN_S_IREAD);
        if (handle < 0) {
            state.SkipWithError("kernOpen failed");
            break;
        }
        while (kernRead(handle, buffer.data(), readBufferSize) == readBufferSize) {
        }
        kernClose(handle);
    }
    describe(state, s);
    state.counters["read_buffer"] = readBufferSize;
}

// Only the kernel calls that a save of this image makes for its data: the
// file created and written in blocks of SAVE_BLOCK bytes.
void writeFloorBenchmark(benchmark::State& state, ImageKind kind)
{
    constexpr int32_t SAVE_BLOCK = 32768;
    const Sample& s = sample(kind);
    const std::string path = s.savePath + ".io";
    createdFiles().push_back(path);
    for (auto _ : state) {
        const int32_t handle = kernOpen(path.c_str(), KERN_O_SAVE, KERN_S_IWRITE);
        if (handle < 0) {
            state.SkipWithError("kernOpen failed");
            break;
        }
        for (size_t at = 0; at < s.file.size(); at += SAVE_BLOCK) {
            const auto count =
                static_cast<int32_t>(std::min<size_t>(SAVE_BLOCK, s.file.size() - at));
            kernWrite(handle, s.file.data() + at, count);
        }
        kernClose(handle);
    }
    describe(state, s);
}

// ---- the yardstick ----

void memcpyBenchmark(benchmark::State& state, int64_t bytes)
{
    std::vector<uint8_t> from(static_cast<size_t>(bytes), 0x5A);
    std::vector<uint8_t> to(static_cast<size_t>(bytes), 0);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), static_cast<size_t>(bytes));
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.counters["image_bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}

void registerAll()
{
    std::map<int64_t, bool> sizes;
    for (ImageKind kind : KINDS) {
        const std::string name = wpgbench::kindName(kind);
        for (int32_t readBufferSize : READ_BUFFER_SIZES) {
            benchmark::RegisterBenchmark(
                ("load/" + name + "/read_buffer:" + std::to_string(readBufferSize)).c_str(),
                [kind, readBufferSize](benchmark::State& state) {
                    loadBenchmark(state, kind, readBufferSize);
                })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
        for (int32_t readBufferSize : READ_BUFFER_SIZES) {
            benchmark::RegisterBenchmark(
                ("kernel_read/" + name + "/read_buffer:" + std::to_string(readBufferSize)).c_str(),
                [kind, readBufferSize](benchmark::State& state) {
                    readFloorBenchmark(state, kind, readBufferSize);
                })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
        benchmark::RegisterBenchmark(
            ("kernel_write/" + name).c_str(),
            [kind](benchmark::State& state) { writeFloorBenchmark(state, kind); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(
            ("save/" + name).c_str(),
            [kind](benchmark::State& state) { saveBenchmark(state, kind); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        const int32_t bits = kind == ImageKind::Document1 ? 1 : kind == ImageKind::Photo4 ? 4 : 8;
        const int64_t rowLength = (static_cast<int64_t>(IMAGE_SIDE) * bits + 7) / 8;
        sizes[rowLength * IMAGE_SIDE] = true;
    }
    for (const auto& entry : sizes) {
        const int64_t bytes = entry.first;
        benchmark::RegisterBenchmark(
            ("memcpy/bytes:" + std::to_string(bytes)).c_str(),
            [bytes](benchmark::State& state) { memcpyBenchmark(state, bytes); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
}

}  // namespace

int main(int argc, char** argv)
{
    registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const std::string& path : createdFiles()) {
        std::remove(path.c_str());
    }
    return 0;
}
