// Many loads and saves at once, each on its own file, from several threads:
// every result, every delivered row, every prepared descriptor and every
// written file must equal those of the same work done one at a time.  Runs on
// the built libraries and the stand-in kernel with real temporary files; the
// tsan preset runs it under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "host/wpgflt.h"
#include "kernel/morvik_diagnostics.h"
#include "tests/support/save_host.h"
#include "tests/support/wpg_builder.h"

namespace
{

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr int THREADS = 8;
constexpr int ROUNDS = 3;
constexpr int IMAGES = 24;

Bytes readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// One image to save: its size, depth, palette and packed rows, from a seed.
struct Image {
    int32_t width;
    int32_t height;
    int32_t bits;
    std::vector<savehost::Rgb> palette;
    Bytes rows;
    int32_t rowOrder;
};

Image makeImage(int seed)
{
    uint32_t x = 2463534242u + static_cast<uint32_t>(seed) * 7919u;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    const int32_t depths[] = {1, 4, 8};
    Image im;
    im.bits = depths[seed % 3];
    im.width = 1 + static_cast<int32_t>(next() % 300);
    im.height = static_cast<int32_t>(next() % 120);
    im.rowOrder = seed % 4 == 1 ? 2 : 0;
    const int colors = im.bits == 8 ? 256 : (im.bits == 4 ? 16 : 2);
    for (int i = 0; i < colors; ++i) {
        im.palette.push_back({static_cast<uint8_t>(next()), static_cast<uint8_t>(next()),
                              static_cast<uint8_t>(next())});
    }
    const int32_t rowLength = savehost::packedRowLength(im.width, im.bits);
    im.rows.resize(static_cast<size_t>(rowLength) * im.height);
    // Stretches of equal bytes among noise, so both packet kinds occur.
    uint8_t value = 0;
    for (uint8_t& b : im.rows) {
        if (next() % 5 != 0) {
            value = static_cast<uint8_t>(next());
        }
        b = value;
    }
    return im;
}

struct SaveOutcome {
    int32_t result = 0;
    size_t cleanups = 0;
    Bytes file;
    bool operator==(const SaveOutcome&) const = default;
};

SaveOutcome save(const Image& im, const fs::path& path)
{
    savehost::Host host;
    host.setImage(im.width, im.height, im.bits, im.palette, im.rows);
    host.source.rowOrder = im.rowOrder;
    const std::string name = path.string();
    FltSaveParams params = host.params(name.c_str(), im.bits);
    SaveOutcome out;
    out.result = fltSave(&params);
    out.cleanups = host.cleanupCalls.size();
    out.file = readFile(path);
    return out;
}

struct LoadOutcome {
    int32_t result = 0;
    int32_t calls = 0;
    Bytes rows;
    Bytes descriptor;
    bool operator==(const LoadOutcome&) const = default;
};

int32_t FLT_CALL collect(ImageDescriptor* image, uint8_t* row, int32_t, uintptr_t data)
{
    LoadOutcome& out = *reinterpret_cast<LoadOutcome*>(data);
    ++out.calls;
    const int32_t length = savehost::packedRowLength(image->width, image->bitsPerPixel);
    out.rows.insert(out.rows.end(), row, row + length);
    return 1;
}

LoadOutcome load(const fs::path& path, int32_t request, int32_t readBufferSize)
{
    ImageDescriptor image;
    std::memset(&image, 0x7A, sizeof image);
    image.bitsPerPixel = request;
    image.flags = 0;
    image.loadOption = 3;
    const std::string name = path.string();
    LoadOutcome out;
    FltLoadParams params;
    std::memset(&params, 0x7A, sizeof params);
    params.fileName = name.c_str();
    params.image = &image;
    params.rowCallback = collect;
    params.callbackData = reinterpret_cast<uintptr_t>(&out);
    params.readBufferSize = readBufferSize;
    out.result = fltLoad(&params);
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&image);
    out.descriptor.assign(raw, raw + sizeof image);
    return out;
}

// One unit of work: a load of an existing file or a save to a file of its own.
struct Job {
    bool isSave;
    int image;           // for saves
    fs::path input;      // for loads
    int32_t request;     // for loads
    int32_t readBuffer;  // for loads
};

class ConcurrentLoadSave : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/wpgflt-threads-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        for (int i = 0; i < IMAGES; ++i) {
            images_.push_back(makeImage(i));
        }
        // Files to load: every image saved once, plus files that end early,
        // overrun a row or are not WPG at all.
        for (int i = 0; i < IMAGES; ++i) {
            const fs::path p = dir_ / ("src" + std::to_string(i) + ".wpg");
            ASSERT_EQ(save(images_[static_cast<size_t>(i)], p).result, FLT_OK);
            inputs_.push_back(p);
        }
        const wpgtest::Bytes broken[] = {
            wpgtest::WpgBuilder().header().bitmap1(40, 30, 8, {0x90, 0x01, 0x7F, 0x02}).bytes(),
            wpgtest::WpgBuilder().header().bitmap1(4, 3, 8, {0x86, 0x01, 0x84, 0x02}).end().bytes(),
            wpgtest::WpgBuilder().header().bitmap1(8, 3, 8, Bytes(5000, 0x80)).bytes(),
            {0x00, 0x01, 0x02},
        };
        for (size_t i = 0; i < std::size(broken); ++i) {
            const fs::path p = dir_ / ("broken" + std::to_string(i) + ".wpg");
            writeFile(p, broken[i]);
            inputs_.push_back(p);
        }
        const int32_t requests[] = {8, 1, 24, 4, 32};
        const int32_t readBuffers[] = {4096, 1, 37, 65536};
        for (size_t i = 0; i < inputs_.size(); ++i) {
            jobs_.push_back({false, 0, inputs_[i], requests[i % 5], readBuffers[i % 4]});
            jobs_.push_back({true, static_cast<int>(i % IMAGES), {}, 0, 0});
        }
    }

    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    fs::path outputFor(size_t job, int round) const
    {
        return dir_ / ("out" + std::to_string(job) + "_" + std::to_string(round) + ".wpg");
    }

    fs::path dir_;
    std::vector<Image> images_;
    std::vector<fs::path> inputs_;
    std::vector<Job> jobs_;
};

TEST_F(ConcurrentLoadSave, ResultsEqualTheSameWorkDoneOneAtATime)
{
    std::vector<LoadOutcome> loadsAlone(jobs_.size());
    std::vector<SaveOutcome> savesAlone(jobs_.size());
    for (size_t j = 0; j < jobs_.size(); ++j) {
        const Job& job = jobs_[j];
        if (job.isSave) {
            savesAlone[j] = save(images_[static_cast<size_t>(job.image)], outputFor(j, -1));
            ASSERT_EQ(savesAlone[j].result, FLT_OK);
            ASSERT_EQ(savesAlone[j].cleanups, 1u);
        } else {
            loadsAlone[j] = load(job.input, job.request, job.readBuffer);
        }
    }
    ASSERT_EQ(morvikOpenFileCount(), 0);
    ASSERT_EQ(morvikLiveBlockCount(), 0);

    // Every thread takes jobs from a shared counter, ROUNDS times over, so
    // loads of the same file and saves of the same image overlap.
    const size_t total = jobs_.size() * ROUNDS;
    std::vector<LoadOutcome> loads(total);
    std::vector<SaveOutcome> saves(total);
    std::atomic<size_t> nextJob{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            for (size_t n = nextJob++; n < total; n = nextJob++) {
                const size_t j = n % jobs_.size();
                const Job& job = jobs_[j];
                if (job.isSave) {
                    saves[n] = save(images_[static_cast<size_t>(job.image)],
                                    outputFor(j, static_cast<int>(n / jobs_.size())));
                } else {
                    loads[n] = load(job.input, job.request, job.readBuffer);
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(morvikOpenFileCount(), 0);
    EXPECT_EQ(morvikLiveBlockCount(), 0);

    int loadsWithRows = 0;
    for (size_t n = 0; n < total; ++n) {
        const size_t j = n % jobs_.size();
        SCOPED_TRACE("job " + std::to_string(j) + " round " + std::to_string(n / jobs_.size()));
        if (jobs_[j].isSave) {
            EXPECT_TRUE(saves[n] == savesAlone[j]);
        } else {
            EXPECT_TRUE(loads[n] == loadsAlone[j]);
            loadsWithRows += loads[n].calls > 0 ? 1 : 0;
        }
    }
    // The comparison means something only if the work did something.
    EXPECT_GT(loadsWithRows, IMAGES);
}

}  // namespace
