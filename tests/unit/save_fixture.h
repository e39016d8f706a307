// Shared set-up of the save tests: a recording host over the recording test
// kernel, with host and kernel calls merged into one sequence.
#ifndef WPGFLT_TESTS_UNIT_SAVE_FIXTURE_H
#define WPGFLT_TESTS_UNIT_SAVE_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/wpgflt.h"
#include "tests/support/reference_model.h"
#include "tests/support/save_host.h"
#include "tests/support/test_kernel.h"
#include "tests/support/wpg_builder.h"

namespace savetest
{

namespace tk = testkernel;
using Bytes = std::vector<uint8_t>;
using savehost::Host;
using savehost::Rgb;

inline Bytes recordBytes(const void* p, size_t n)
{
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return Bytes(b, b + n);
}

// The red, green, blue bytes of palette entries, as a colour map holds them.
inline Bytes rgbBytes(const std::vector<Rgb>& palette)
{
    Bytes out;
    for (const Rgb& c : palette) {
        out.insert(out.end(), {c.red, c.green, c.blue});
    }
    return out;
}

// A palette whose three components differ in every entry, so that a swapped
// component or entry shows.
inline std::vector<Rgb> distinctPalette(int n)
{
    std::vector<Rgb> out;
    for (int i = 0; i < n; ++i) {
        out.push_back({static_cast<uint8_t>(i * 3 + 1), static_cast<uint8_t>(255 - i),
                       static_cast<uint8_t>(i * 7 + 100)});
    }
    return out;
}

inline Bytes randomBytes(size_t n, uint32_t seed, int alphabet = 256)
{
    wpgtest::Random rng(seed);
    Bytes out(n);
    for (uint8_t& b : out) {
        b = static_cast<uint8_t>(rng.below(static_cast<uint32_t>(alphabet)));
    }
    return out;
}

class SaveTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        tk::reset();
        tk::setCallLimit(100000);
        host = std::make_unique<Host>();
        events.clear();
        host->onCall = [this](const std::string& what) {
            events.emplace_back(tk::totalCalls(), what);
        };
    }

    void TearDown() override
    {
        expectReleased();
    }

    // Runs fltSave; afterwards the descriptors must hold what they held when
    // prepareFn returned, and the parameter block what the host put there.
    int32_t save(int32_t requestedBits, const char* fileName = "out.wpg")
    {
        params = host->params(fileName, requestedBits);
        const std::function<void(Host&)> user = host->onPrepare;
        host->onPrepare = [this, user](Host& h) {
            if (user) {
                user(h);
            }
            sourceSnapshot = recordBytes(&h.source, sizeof h.source);
            preparedSnapshot = recordBytes(&h.prepared, sizeof h.prepared);
        };
        FltSaveParams before = params;
        const int32_t result = fltSave(&params);
        if (!host->prepareCalls.empty()) {
            EXPECT_EQ(recordBytes(&host->source, sizeof host->source), sourceSnapshot)
                << "the source descriptor changed";
            EXPECT_EQ(recordBytes(&host->prepared, sizeof host->prepared), preparedSnapshot)
                << "the prepared descriptor changed";
        }
        if (host->storeConvState || host->onFetch) {
            before.convState = params.convState;
        }
        EXPECT_EQ(recordBytes(&params, sizeof params), recordBytes(&before, sizeof before))
            << "the parameter block changed";
        return result;
    }

    // Kernel calls and host calls in the order they happened.
    std::vector<std::string> sequence() const
    {
        const std::vector<std::string> kernel = tk::callTexts();
        std::vector<std::string> out;
        size_t e = 0;
        for (size_t k = 0; k <= kernel.size(); ++k) {
            while (e < events.size() && events[e].first == static_cast<int>(k)) {
                out.push_back(events[e++].second);
            }
            if (k < kernel.size()) {
                out.push_back(kernel[k]);
            }
        }
        return out;
    }

    // Every block freed, every file closed, and cleanupFn called exactly once
    // when prepareFn was, with the addresses prepareFn received.
    void expectReleased() const
    {
        EXPECT_EQ(tk::liveBlockCount(), 0);
        EXPECT_EQ(tk::openHandleCount(), 0);
        EXPECT_TRUE(tk::misuse().empty());
        if (host->prepareCalls.empty()) {
            EXPECT_TRUE(host->cleanupCalls.empty());
            return;
        }
        ASSERT_EQ(host->cleanupCalls.size(), 1u);
        const auto& p = host->prepareCalls[0];
        const auto& c = host->cleanupCalls[0];
        EXPECT_EQ(c[0], p[0]);  // image
        EXPECT_EQ(c[1], p[1]);  // &preparedImage
        EXPECT_EQ(c[2], p[3]);  // &convState
        EXPECT_EQ(c[3], p[4]);  // &rowBuffer
        EXPECT_EQ(c[4], p[8]);  // &prepState
    }

    Bytes file(const char* name = "out.wpg") const
    {
        return tk::fileBytes(name);
    }

    std::unique_ptr<Host> host;
    FltSaveParams params{};
    std::vector<std::pair<int, std::string>> events;
    Bytes sourceSnapshot;
    Bytes preparedSnapshot;
};

}  // namespace savetest

#endif
