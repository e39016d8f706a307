// Writes one of the benchmark images as a WPG file through fltSave, checking
// that the file is what the writer's rules give.  The peer comparison uses it
// to make its input.
//
//   wpgbench_image KIND OUT.wpg [SIDE]
//
// KIND is photo8, noise8, longrun8, document1 or photo4; SIDE the width and
// height in pixels, 4000 unless given.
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
constexpr wpgbench::ImageKind KINDS[] = {
    wpgbench::ImageKind::Photo8, wpgbench::ImageKind::Noise8, wpgbench::ImageKind::LongRuns8,
    wpgbench::ImageKind::Document1, wpgbench::ImageKind::Photo4};

int usage()
{
    std::fprintf(stderr, "usage: wpgbench_image photo8|noise8|longrun8|document1|photo4 "
                         "OUT.wpg [SIDE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 4) {
        return usage();
    }
    const wpgbench::ImageKind* kind = nullptr;
    for (const wpgbench::ImageKind& candidate : KINDS) {
        if (std::strcmp(argv[1], wpgbench::kindName(candidate)) == 0) {
            kind = &candidate;
        }
    }
    const long side = argc == 4 ? std::strtol(argv[3], nullptr, 10) : DEFAULT_SIDE;
    if (kind == nullptr || side < 1 || side > MAX_SIDE) {
        return usage();
    }
    const wpgbench::BenchImage image =
        wpgbench::makeImage(*kind, static_cast<int32_t>(side), static_cast<int32_t>(side));
    wpgbench::SaveHost host;
    wpgbench::setUpSaveHost(&host, image);
    const std::string problem =
        wpgbench::saveAndCompare(&host, argv[2], wpgbench::referenceFile(image));
    if (!problem.empty()) {
        std::fprintf(stderr, "wpgbench_image: %s\n", problem.c_str());
        return 1;
    }
    return 0;
}
