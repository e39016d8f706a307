// wpgtool's check on arbitrary bytes, as the tool runs it: the record
// listing, the load through the built host layer, filter and stand-in kernel,
// and the report in text and in JSON. Every input ends in a report; the
// report has errors exactly when decode would fail on the same bytes (the
// info query, the depth, an empty bitmap, the load of every row); each
// problem lies inside the file; the JSON is one line, the text names the file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hostkit/wpghost.h"
#include "tools/check.h"

namespace
{

// Bitmaps of more than 2^16 pixels are left out: a few bytes can claim 65535 x 65535
// pixels of repeated rows, whose loads (twice an input) would take seconds
// and starve the search; the same code runs for every size below it.
constexpr uint64_t MAX_PIXELS = uint64_t{1} << 16;

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_check: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what)
{
    if (!ok) {
        fail(what);
    }
}

const WpgHostFilter* theFilter()
{
    static WpgHostFilter* filter = [] {
        WpgHostFilter* loaded = nullptr;
        WpgHostError error;
        if (wpgHostOpenFilter(nullptr, nullptr, 0, &loaded, &error) != WPG_HOST_OK) {
            std::fprintf(stderr, "fuzz_check: %s\n", error.text);
            std::abort();
        }
        return loaded;
    }();
    return filter;
}

int32_t keepRow(void*, const WpgHostImage*, int32_t, const uint8_t*) noexcept
{
    return WPG_HOST_OK;
}

// The steps decode takes before and while it writes, without writing.
bool decodeWouldSucceed(const WpgHostFilter* filter, const std::vector<uint8_t>& bytes,
                        const WpgHostLimits& limits)
{
    const WpgHostSource source = wpgHostMemorySource(bytes.data(), bytes.size());
    WpgHostInfo info;
    WpgHostError failure;
    if (wpgHostInfo(filter, &source, &info, &failure) != WPG_HOST_OK ||
        wpgHostCheckLoadable(&info, &limits, &failure) != WPG_HOST_OK || info.width <= 0 ||
        info.height <= 0) {
        return false;
    }
    WpgHostImage image;
    return wpgHostLoadRows(filter, &source, keepRow, nullptr, &image, &limits, &failure) ==
           WPG_HOST_OK;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const WpgHostFilter* filter = theFilter();
    WpgHostListing head;
    if (wpgHostListRecords(data, size, 1, &head, nullptr) == WPG_HOST_OK) {
        const uint64_t pixels = static_cast<uint64_t>(head.width < 0 ? 0 : head.width) *
                                static_cast<uint64_t>(head.height < 0 ? 0 : head.height);
        wpgHostFreeListing(&head);
        if (pixels > MAX_PIXELS) {
            return 0;
        }
    }
    const std::vector<uint8_t> bytes(data, data + size);
    // The tool's own limits by default: the host layer's.
    const WpgHostLimits limits = wpgHostDefaultLimits();
    const std::string name = "in \"put\".wpg";
    const wpgtool::CheckReport report = wpgtool::checkBytes(filter, name, bytes, limits);
    check(report.file == name, "the report names another file");
    for (const wpgtool::CheckProblem& p : report.problems) {
        check(!p.kind.empty() && !p.message.empty(), "a problem without kind or message");
        check(p.offset <= size, "a problem placed past the end of the file");
        check(p.message.find('\n') == std::string::npos, "a message of more than one line");
    }
    check(report.hasErrors() != decodeWouldSucceed(filter, bytes, limits),
          "check's errors disagree with decode");

    for (const bool passed : {false, true}) {
        const std::string json = wpgtool::formatReport(report, passed, true);
        check(json.rfind("{\"file\": \"in \\\"put\\\".wpg\", \"ok\": ", 0) == 0,
              "the JSON report starts otherwise");
        check(json.size() >= 4 && json.compare(json.size() - 3, 3, "]}\n") == 0 &&
                  json.find('\n') == json.size() - 1,
              "the JSON report is not one line");
        const std::string text = wpgtool::formatReport(report, passed, false);
        check(text.rfind(name + ": ", 0) == 0 && text.back() == '\n',
              "the text report does not start with the file");
    }
    return 0;
}
