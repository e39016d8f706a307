// Fault sweeps: a load and a save of a few representative files, run once
// cleanly to learn their kernel calls, then once more for every call index k
// with the k-th call failed: in the way natural to it (a null block, a handle
// of -1, a read or write of half the count, a seek of -1), with a negative
// result, and one byte short.  Every run must give a defined result, release
// what it holds in its exit's order (a load: read buffer, row buffer, file
// once decoding has begun, the file first before that; a save: block,
// cleanupFn, file, each as far as it was had), and leave no block or file
// behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/reference_model.h"
#include "tests/support/save_host.h"
#include "tests/support/test_kernel.h"
#include "tests/support/wpg_builder.h"

namespace
{

namespace tk = testkernel;
using tk::Op;
using wpgtest::Bytes;
using wpgtest::WpgBuilder;

constexpr uint8_t SENTINEL = 0xC3;

enum class Mode { Natural, Negative, OneShort };

const char* modeName(Mode m)
{
    return m == Mode::Natural ? "natural" : (m == Mode::Negative ? "negative" : "one short");
}

// Fails call `index` (1-based) of a run whose clean calls were `clean`.
// False when the mode has no fault for that operation (calls whose result
// nothing examines, or reads and writes of nothing for "one short").
bool arm(const std::vector<tk::Call>& clean, int index, Mode mode)
{
    const tk::Call& call = clean[static_cast<size_t>(index) - 1];
    if (mode == Mode::Natural) {
        if (call.op == Op::Close || call.op == Op::Free || call.op == Op::InitDescriptor ||
            call.op == Op::PaletteChanged || call.op == Op::ConvBegin ||
            call.op == Op::ConvTarget || call.op == Op::ConvCommit) {
            return false;
        }
        tk::failNthCall(index);
        return true;
    }
    int nth = 0;
    for (int i = 0; i < index; ++i) {
        nth += clean[static_cast<size_t>(i)].op == call.op ? 1 : 0;
    }
    const bool io = call.op == Op::Read || call.op == Op::Write;
    if (mode == Mode::Negative && (io || call.op == Op::Seek)) {
        tk::inject({call.op, nth, tk::Fault::NegativeResult});
        return true;
    }
    const int32_t count = static_cast<int32_t>(call.args[1]);
    if (mode == Mode::OneShort && io && count > 0) {
        const tk::Fault f = call.op == Op::Read ? tk::Fault::ShortRead : tk::Fault::ShortWrite;
        tk::inject({call.op, nth, f, count - 1});
        return true;
    }
    return false;
}

void expectClean()
{
    EXPECT_EQ(tk::liveBlockCount(), 0);
    EXPECT_EQ(tk::openHandleCount(), 0);
    EXPECT_TRUE(tk::misuse().empty());
}

// Position of the first call of `op` in the log, or -1.
int firstOf(const std::vector<tk::Call>& calls, Op op)
{
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].op == op) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// ---------------------------------------------------------------- load ---

struct LoadCase {
    const char* name;
    Bytes file;
    int32_t request;
    uint32_t flags;
    int32_t readBufferSize;
};

struct Rows {
    int32_t calls = 0;
    int kernelCallsAtLastRow = 0;
};

int32_t FLT_CALL countRow(ImageDescriptor*, uint8_t*, int32_t, uintptr_t data)
{
    Rows& r = *reinterpret_cast<Rows*>(data);
    ++r.calls;
    r.kernelCallsAtLastRow = tk::totalCalls();
    return 1;
}

Bytes grey(int n)
{
    Bytes rgb;
    for (int i = 0; i < n; ++i) {
        rgb.insert(rgb.end(), {static_cast<uint8_t>(i * 17), static_cast<uint8_t>(255 - i),
                               static_cast<uint8_t>(i)});
    }
    return rgb;
}

std::vector<LoadCase> loadCases()
{
    Bytes ramp;
    for (int i = 0; i < 256; ++i) {
        ramp.insert(ramp.end(), {static_cast<uint8_t>(i), static_cast<uint8_t>(i ^ 0x55),
                                 static_cast<uint8_t>(255 - i)});
    }
    Bytes rows8 = {0xFE, 0x07, 0x82, 0x07, 0x7D};
    for (int i = 0; i < 125; ++i) {
        rows8.push_back(static_cast<uint8_t>(i));
    }
    rows8.insert(rows8.end(), {0x83, 0x01, 0x00, 0x01});
    return {
        {"mono",
         WpgBuilder()
             .header()
             .start(8, 2)
             .colorMap(0, 2, {0, 0, 0, 255, 255, 255})
             .bitmap1(8, 2, 1, {0x01, 0xFF, 0x01, 0xFF})
             .end()
             .bytes(),
         1, 0, 4096},
        {"grey4 converted, small reads",
         WpgBuilder()
             .header()
             .start(9, 4)
             .colorMap(0, 16, grey(16), wpgtest::Form::Medium)
             .bitmap1(9, 4, 4, {0x83, 0x0A, 0x02, 0x14, 0x1E, 0x00, 0x01, 0x85, 0x33})
             .end()
             .bytes(),
         8, DESC_CONVERT, 5},
        {"ramp8 to one bit",
         WpgBuilder()
             .header()
             .start(128, 4)
             .colorMap(0, 256, ramp)
             .bitmap1(128, 4, 8, rows8)
             .end()
             .bytes(),
         1, 0, 64},
        {"bitmap2 after an unknown record, one-byte reads",
         WpgBuilder()
             .header()
             .record(0x01, Bytes(40, 0x11), wpgtest::Form::Long)
             .colorMap(0, 4, grey(4))
             .bitmap2(5, 2, 4, {0x03, 0x12, 0x34, 0x56, 0x00, 0x00})
             .end()
             .bytes(),
         4, 0, 1},
    };
}

struct LoadRun {
    int32_t result = 0;
    Rows rows;
    std::vector<tk::Call> calls;
    bool descriptorUntouched = false;
};

LoadRun runLoad(const LoadCase& c, int failAt, Mode mode, const std::vector<tk::Call>* clean)
{
    tk::reset();
    tk::addFile("in.wpg", c.file);
    if (clean != nullptr && !arm(*clean, failAt, mode)) {
        return {};
    }
    ImageDescriptor image;
    std::memset(&image, SENTINEL, sizeof image);
    image.bitsPerPixel = c.request;
    image.flags = c.flags;
    image.loadOption = 0;
    ImageDescriptor before = image;
    LoadRun run;
    FltLoadParams params;
    std::memset(&params, SENTINEL, sizeof params);
    params.fileName = "in.wpg";
    params.image = &image;
    params.rowCallback = countRow;
    params.callbackData = reinterpret_cast<uintptr_t>(&run.rows);
    params.readBufferSize = c.readBufferSize;
    run.result = fltLoad(&params);
    run.calls = tk::calls();
    run.descriptorUntouched = std::memcmp(&image, &before, sizeof image) == 0;
    return run;
}

// The release order of the load's exits: the decoder frees the read buffer,
// then the row buffer, then closes the file; the set-up closes the file and
// then frees the read buffer if it got one.
void expectLoadReleaseOrder(const LoadRun& run)
{
    const std::vector<tk::Call>& calls = run.calls;
    std::vector<int> allocated;
    for (const tk::Call& call : calls) {
        if (call.op == Op::Alloc && call.result != 0) {
            allocated.push_back(static_cast<int>(call.result));
        }
    }
    const bool opened = !calls.empty() && calls[0].op == Op::Open && calls[0].result >= 0;
    if (!opened) {
        EXPECT_EQ(run.result, FLT_ERR_OPEN);
        EXPECT_EQ(calls.size(), 1u);
        EXPECT_TRUE(run.descriptorUntouched);
        return;
    }
    std::vector<std::string> tail;
    const size_t n = allocated.size() == 2 ? 3 : (allocated.size() == 1 ? 2 : 1);
    ASSERT_GE(calls.size(), n);
    for (size_t i = calls.size() - n; i < calls.size(); ++i) {
        tail.push_back(calls[i].text);
    }
    const std::string close = "close " + std::to_string(calls[0].result);
    if (allocated.size() == 2) {
        EXPECT_EQ(tail, (std::vector<std::string>{"free #1", "free #2", close}));
    } else if (allocated.size() == 1) {
        EXPECT_EQ(tail, (std::vector<std::string>{close, "free #1"}));
    } else {
        EXPECT_EQ(tail, (std::vector<std::string>{close}));
    }
    if (run.rows.calls > 0) {
        EXPECT_LT(run.rows.kernelCallsAtLastRow, firstOf(calls, Op::Free) + 1)
            << "a row was delivered after the buffers were released";
    }
    if (allocated.empty() && run.result == FLT_ERR_FORMAT) {
        EXPECT_TRUE(run.descriptorUntouched) << "a refused file changed the descriptor";
    }
}

class LoadFaultSweep : public ::testing::TestWithParam<size_t>
{
};

TEST_P(LoadFaultSweep, EveryFailedCallEndsDefinedAndClean)
{
    const LoadCase c = loadCases()[GetParam()];
    SCOPED_TRACE(c.name);
    const LoadRun clean = runLoad(c, 0, Mode::Natural, nullptr);
    ASSERT_EQ(clean.result, FLT_OK);
    ASSERT_GT(clean.rows.calls, 0);
    expectClean();
    const int total = static_cast<int>(clean.calls.size());
    int faulted = 0;
    for (Mode mode : {Mode::Natural, Mode::Negative, Mode::OneShort}) {
        for (int k = 1; k <= total; ++k) {
            const tk::Call& hit = clean.calls[static_cast<size_t>(k) - 1];
            SCOPED_TRACE(std::string(modeName(mode)) + " fault at call " + std::to_string(k) +
                         ": " + hit.text);
            const LoadRun run = runLoad(c, k, mode, &clean.calls);
            if (run.calls.empty()) {
                continue;  // nothing to fail at this call in this mode
            }
            ++faulted;
            const int32_t r = run.result;
            EXPECT_TRUE(r == FLT_OK || r == FLT_STOPPED || r == FLT_ERR_NOMEM ||
                        r == FLT_ERR_FORMAT || r == FLT_ERR_OPEN)
                << "result " << r;
            EXPECT_LE(run.rows.calls, clean.rows.calls);
            expectLoadReleaseOrder(run);
            expectClean();
            // The failures whose outcome is fixed.
            if (hit.op == Op::Open) {
                EXPECT_EQ(r, FLT_ERR_OPEN);
            } else if (hit.op == Op::Alloc || hit.op == Op::ConvPalette) {
                EXPECT_EQ(r, FLT_ERR_NOMEM);
                EXPECT_EQ(run.rows.calls, 0);
            } else if (hit.op == Op::Read && k == 2) {
                EXPECT_EQ(r, FLT_ERR_FORMAT);  // the header read
                EXPECT_TRUE(run.descriptorUntouched);
            }
        }
    }
    EXPECT_GT(faulted, total);  // every mode found calls to fail
}

INSTANTIATE_TEST_SUITE_P(Files, LoadFaultSweep, ::testing::Range<size_t>(0, 4));

// ---------------------------------------------------------------- save ---

struct SaveCase {
    const char* name;
    int32_t width;
    int32_t height;
    int32_t bits;
    int32_t colors;
    int32_t rowOrder;
};

const SaveCase SAVE_CASES[] = {
    {"one bit, inverted", 16, 3, 1, 2, 0},
    {"four bits, bottom up", 9, 5, 4, 16, 2},
    // Random bytes: mostly literals, several full blocks before the flush.
    {"eight bits, three blocks", 320, 300, 8, 256, 0},
};

void setSaveImage(savehost::Host& h, const SaveCase& c)
{
    std::vector<savehost::Rgb> palette;
    for (int i = 0; i < c.colors; ++i) {
        // Entry 0 has a red byte, so the one-bit image is written inverted.
        palette.push_back(
            {static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 3), static_cast<uint8_t>(i)});
    }
    const int32_t rowLength = savehost::packedRowLength(c.width, c.bits);
    Bytes rows(static_cast<size_t>(rowLength) * c.height);
    wpgtest::Random random(12345);
    for (uint8_t& b : rows) {
        b = static_cast<uint8_t>(random.next());
    }
    h.setImage(c.width, c.height, c.bits, palette, rows);
    h.source.rowOrder = c.rowOrder;
}

struct SaveRun {
    int32_t result = 0;
    std::vector<tk::Call> calls;
    int cleanups = 0;
    int kernelCallsAtCleanup = -1;
    int fetches = 0;
};

SaveRun runSave(const SaveCase& c, int failAt, Mode mode, const std::vector<tk::Call>* clean)
{
    tk::reset();
    if (clean != nullptr && !arm(*clean, failAt, mode)) {
        return {};
    }
    savehost::Host host;
    setSaveImage(host, c);
    SaveRun run;
    host.onCall = [&run](const std::string& what) {
        if (what == "cleanup") {
            run.kernelCallsAtCleanup = tk::totalCalls();
        }
    };
    FltSaveParams params = host.params("out.wpg", c.bits);
    run.result = fltSave(&params);
    run.calls = tk::calls();
    run.cleanups = static_cast<int>(host.cleanupCalls.size());
    run.fetches = static_cast<int>(host.fetchCalls.size());
    return run;
}

// The release order of the save's exits: without a file only cleanupFn; with
// a file but no block kernClose then cleanupFn; with the block kernFree,
// cleanupFn, kernClose.  Nothing follows the close.
void expectSaveReleaseOrder(const SaveRun& run)
{
    ASSERT_EQ(run.cleanups, 1);
    const std::vector<tk::Call>& calls = run.calls;
    const int n = static_cast<int>(calls.size());
    ASSERT_GE(n, 1);
    ASSERT_EQ(calls[0].op, Op::Open);
    if (calls[0].result < 0) {
        EXPECT_EQ(n, 1);
        EXPECT_EQ(run.result, FLT_ERR_CREATE);
        return;
    }
    const bool gotBlock = n >= 2 && calls[1].op == Op::Alloc && calls[1].result != 0;
    if (!gotBlock) {
        EXPECT_EQ(run.result, FLT_ERR_NOMEM);
        ASSERT_EQ(n, 3);
        EXPECT_EQ(calls[2].op, Op::Close);
        EXPECT_EQ(run.kernelCallsAtCleanup, 3);  // after the close
        return;
    }
    ASSERT_GE(n, 3);
    EXPECT_EQ(calls[static_cast<size_t>(n) - 2].op, Op::Free);
    EXPECT_EQ(calls[static_cast<size_t>(n) - 1].op, Op::Close);
    EXPECT_EQ(run.kernelCallsAtCleanup, n - 1);  // between the free and the close
}

class SaveFaultSweep : public ::testing::TestWithParam<size_t>
{
};

TEST_P(SaveFaultSweep, EveryFailedCallEndsDefinedAndClean)
{
    const SaveCase& c = SAVE_CASES[GetParam()];
    SCOPED_TRACE(c.name);
    const SaveRun clean = runSave(c, 0, Mode::Natural, nullptr);
    ASSERT_EQ(clean.result, FLT_OK);
    expectClean();
    const std::vector<tk::Call>& calls = clean.calls;
    const int total = static_cast<int>(calls.size());
    // The block writes of the rows and the flush are the writes before the
    // end record's; after them come the calls that finish the file.
    int lastDataWrite = 0;
    for (int i = 0; i < total; ++i) {
        if (calls[static_cast<size_t>(i)].op == Op::Seek) {
            break;
        }
        if (calls[static_cast<size_t>(i)].op == Op::Write) {
            lastDataWrite = i + 1;
        }
    }
    ASSERT_GT(lastDataWrite, 0);
    int faulted = 0;
    for (Mode mode : {Mode::Natural, Mode::Negative, Mode::OneShort}) {
        for (int k = 1; k <= total; ++k) {
            const tk::Call& hit = calls[static_cast<size_t>(k) - 1];
            SCOPED_TRACE(std::string(modeName(mode)) + " fault at call " + std::to_string(k) +
                         ": " + hit.text);
            const SaveRun run = runSave(c, k, mode, &calls);
            if (run.calls.empty()) {
                continue;
            }
            ++faulted;
            expectSaveReleaseOrder(run);
            expectClean();
            if (hit.op == Op::Open) {
                EXPECT_EQ(run.result, FLT_ERR_CREATE);
                EXPECT_EQ(run.fetches, 0);
            } else if (hit.op == Op::Alloc) {
                EXPECT_EQ(run.result, FLT_ERR_NOMEM);
                EXPECT_EQ(run.fetches, 0);
            } else if (hit.op == Op::Write && k < lastDataWrite) {
                // A full block fell short: no more fetches, no flush, no end record.
                EXPECT_EQ(run.result, FLT_ERR_WRITE);
                EXPECT_LT(run.fetches, clean.fetches);
                EXPECT_EQ(firstOf(run.calls, Op::Seek), -1);
            } else if (hit.op == Op::Write && k == lastDataWrite && hit.args[1] == 0 &&
                       mode == Mode::Natural) {
                EXPECT_EQ(run.result, FLT_OK);  // half of nothing is all of it
            } else if (hit.op == Op::Write && k == lastDataWrite) {
                // The flush fell short: reported, yet the file is finished.
                EXPECT_EQ(run.result, FLT_ERR_WRITE);
                EXPECT_EQ(run.calls.size(), calls.size());
            } else {
                // The end record, a seek or the length patch failed: the save
                // stops there and only releases.
                EXPECT_EQ(run.result, FLT_ERR_WRITE);
                ASSERT_EQ(run.calls.size(), static_cast<size_t>(k) + 2);
                for (int i = 0; i < k; ++i) {
                    EXPECT_EQ(run.calls[static_cast<size_t>(i)].op,
                              calls[static_cast<size_t>(i)].op);
                }
            }
        }
    }
    EXPECT_GT(faulted, total);
}

INSTANTIATE_TEST_SUITE_P(Images, SaveFaultSweep, ::testing::Range<size_t>(0, 3));

}  // namespace
