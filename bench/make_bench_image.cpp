// Writes benchmark images as WPG files through fltSave, checking that each
// file is what the writer's rules give.  The peer comparison uses it to make
// its inputs.
//
//   wpgbench_image KIND OUT.wpg [WIDTH [HEIGHT]]
//   wpgbench_image --batch DIR COUNT
//
// KIND is photo8, noise8, longrun8, document1, photo4 or colour8; WIDTH 4000
// unless given, HEIGHT the width unless given.  --batch writes COUNT small
// files into DIR: 1-bit document1, 4-bit photo4, 8-bit photo8 and colour8 in
// turn, each side from 100 to 400 pixels, the same files on every run.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench_host.h"
#include "bench/bench_images.h"

namespace
{

constexpr int32_t DEFAULT_SIDE = 4000;
constexpr int32_t MAX_SIDE = 65535;
constexpr int32_t SMALL_SIDE_MIN = 100;
constexpr int32_t SMALL_SIDE_MAX = 400;
constexpr long MAX_BATCH = 100000;
constexpr uint64_t BATCH_SEED = 0x5A11'F11E'5000'0016ULL;
constexpr wpgbench::ImageKind KINDS[] = {
    wpgbench::ImageKind::Photo8,    wpgbench::ImageKind::Noise8, wpgbench::ImageKind::LongRuns8,
    wpgbench::ImageKind::Document1, wpgbench::ImageKind::Photo4, wpgbench::ImageKind::Colour8};
constexpr wpgbench::ImageKind BATCH_KINDS[] = {
    wpgbench::ImageKind::Document1, wpgbench::ImageKind::Photo4, wpgbench::ImageKind::Photo8,
    wpgbench::ImageKind::Colour8};

int usage()
{
    std::fprintf(stderr, "usage: wpgbench_image photo8|noise8|longrun8|document1|photo4|colour8 "
                         "OUT.wpg [WIDTH [HEIGHT]]\n"
                         "       wpgbench_image --batch DIR COUNT\n");
    return 2;
}

bool parseSide(const char* text, int32_t* side)
{
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || value < 1 || value > MAX_SIDE) {
        return false;
    }
    *side = static_cast<int32_t>(value);
    return true;
}

int writeImage(wpgbench::ImageKind kind, int32_t width, int32_t height, const std::string& path)
{
    const wpgbench::BenchImage image = wpgbench::makeImage(kind, width, height);
    wpgbench::SaveHost host;
    wpgbench::setUpSaveHost(&host, image);
    const std::string problem =
        wpgbench::saveAndCompare(&host, path, wpgbench::referenceFile(image));
    if (!problem.empty()) {
        std::fprintf(stderr, "wpgbench_image: %s: %s\n", path.c_str(), problem.c_str());
        return 1;
    }
    return 0;
}

// splitmix64, as the images' own generator: the same sides on every machine.
uint64_t nextRandom(uint64_t* state)
{
    uint64_t z = (*state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

int writeBatch(const std::string& dir, const char* countText)
{
    char* end = nullptr;
    const long count = std::strtol(countText, &end, 10);
    if (*countText == '\0' || *end != '\0' || count < 1 || count > MAX_BATCH) {
        return usage();
    }
    uint64_t state = BATCH_SEED;
    constexpr auto SPAN = static_cast<uint64_t>(SMALL_SIDE_MAX - SMALL_SIDE_MIN + 1);
    constexpr long KIND_COUNT = sizeof BATCH_KINDS / sizeof BATCH_KINDS[0];
    for (long i = 0; i < count; ++i) {
        const wpgbench::ImageKind kind = BATCH_KINDS[i % KIND_COUNT];
        const auto width = static_cast<int32_t>(SMALL_SIDE_MIN + nextRandom(&state) % SPAN);
        const auto height = static_cast<int32_t>(SMALL_SIDE_MIN + nextRandom(&state) % SPAN);
        char name[96];
        std::snprintf(name, sizeof name, "/small-%05ld-%s-%" PRId32 "x%" PRId32 ".wpg", i,
                      wpgbench::kindName(kind), width, height);
        if (writeImage(kind, width, height, dir + name) != 0) {
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--batch") == 0) {
        return writeBatch(argv[2], argv[3]);
    }
    if (argc < 3 || argc > 5) {
        return usage();
    }
    const wpgbench::ImageKind* kind = nullptr;
    for (const wpgbench::ImageKind& candidate : KINDS) {
        if (std::strcmp(argv[1], wpgbench::kindName(candidate)) == 0) {
            kind = &candidate;
        }
    }
    int32_t width = DEFAULT_SIDE;
    if (kind == nullptr || (argc >= 4 && !parseSide(argv[3], &width))) {
        return usage();
    }
    int32_t height = width;
    if (argc == 5 && !parseSide(argv[4], &height)) {
        return usage();
    }
    return writeImage(*kind, width, height, argv[2]);
}
