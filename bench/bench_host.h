// The host's side of a save for the benchmarks: a prepared copy of a
// generated image and a row buffer, with the rows handed out from memory.
#ifndef WPGFLT_BENCH_BENCH_HOST_H
#define WPGFLT_BENCH_BENCH_HOST_H

#include <cstdint>
#include <string>
#include <vector>

#include "bench/bench_images.h"
#include "host/wpgflt.h"

namespace wpgbench
{

struct SaveHost {
    const BenchImage* image = nullptr;
    ImageDescriptor source;
    ImageDescriptor prepared;
    std::vector<uint8_t> rowBuffer;
};

void setUpSaveHost(SaveHost* host, const BenchImage& image);

// fltSave of the host's image to path; its result.
int32_t saveImage(SaveHost* host, const std::string& path);

// Empty when fltSave returned FLT_OK, released everything and wrote exactly
// `expected` to path; else what went wrong.
std::string saveAndCompare(SaveHost* host, const std::string& path,
                           const std::vector<uint8_t>& expected);

std::vector<uint8_t> readWholeFile(const std::string& path);

}  // namespace wpgbench

#endif
