// fltInfo on arbitrary bytes.  The host's handle is left at the end of the
// file, so the info query must rewind; its answer is compared with a plain
// walk of the records written here, and every byte of the result record that
// the filter must not touch is checked against a sentinel.
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_kernel.h"
#include "fuzz/fuzz_support.h"

namespace
{

constexpr uint8_t SENTINEL = 0x5C;

struct InfoBox {
    FltFileInfo info;
    uint8_t tail[32];  // the host's record may be longer: nothing past 0x32 is written
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzkernel::reset();
    fuzzkernel::setFile("in.wpg", data, size);
    const int32_t handle = fuzzkernel::openForHarness("in.wpg");
    kernSeek(handle, static_cast<int32_t>(size), KERN_SEEK_SET);

    InfoBox box;
    std::memset(&box, SENTINEL, sizeof box);
    FltInfoParams params;
    std::memset(&params, SENTINEL, sizeof params);
    params.fileHandle = handle;
    params.fileInfo = &box.info;
    FltInfoParams paramsBefore;
    std::memcpy(&paramsBefore, &params, sizeof params);

    const int32_t result = fltInfo(&params);
    const int32_t endPosition = kernSeek(handle, 0, KERN_SEEK_CUR);
    fuzzkernel::closeForHarness(handle);
    fuzzkernel::checkClean("fltInfo");

    if (std::memcmp(&params, &paramsBefore, sizeof params) != 0) {
        fuzzkernel::fail("fltInfo wrote its parameter block");
    }
    const fuzzsupport::PlainWalk walk = fuzzsupport::plainWalk(data, size);
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&box);
    if (result == FLT_ERR_FORMAT) {
        if (walk.ok) {
            fuzzkernel::fail("fltInfo refused a file whose records lead to a bitmap");
        }
        if (!fuzzsupport::allBytes(raw, sizeof box, SENTINEL)) {
            fuzzkernel::fail("fltInfo wrote the info record on failure");
        }
        return 0;
    }
    if (result != FLT_OK) {
        fuzzkernel::fail("fltInfo returned a code other than 1 or -9");
    }
    if (!walk.ok) {
        fuzzkernel::fail("fltInfo accepted a file without a reachable bitmap");
    }
    const FltFileInfo& info = box.info;
    if (info.formatCode != FLT_FORMAT_WPG || info.width != walk.width ||
        info.height != walk.height || info.bitsPerPixel != walk.depth) {
        fuzzkernel::fail("fltInfo reported other values than the file holds");
    }
    const uint32_t rowBytes =
        (static_cast<uint32_t>(walk.width) * static_cast<uint32_t>(walk.depth) + 31) / 32 * 4;
    if (info.imageSize != rowBytes * static_cast<uint32_t>(walk.height)) {
        fuzzkernel::fail("fltInfo's image size is wrong");
    }
    if (std::memcmp(info.compressionName, "Run Length", 11) != 0) {
        fuzzkernel::fail("fltInfo's compression name is wrong");
    }
    if (!fuzzsupport::allBytes(raw + offsetof(FltFileInfo, reserved0), sizeof info.reserved0,
                               SENTINEL) ||
        !fuzzsupport::allBytes(raw + offsetof(FltFileInfo, reserved1), sizeof info.reserved1,
                               SENTINEL) ||
        !fuzzsupport::allBytes(raw + offsetof(FltFileInfo, compressionName) + 11,
                               sizeof box - offsetof(FltFileInfo, compressionName) - 11,
                               SENTINEL)) {
        fuzzkernel::fail("fltInfo wrote a range of the info record that is the host's");
    }
    if (endPosition != walk.pixelOffset) {
        fuzzkernel::fail("fltInfo did not leave the file at the first pixel byte");
    }
    return 0;
}
