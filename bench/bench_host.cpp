/*
 * Plays the calling program's part in a save. setUpSaveHost fills a SaveHost from an image and
 * must run first; saveImage then passes that host's address through fltSave as an integer, and the
 * callbacks cast it back to reach the descriptor, row buffer and pixels. saveAndCompare wraps one
 * such save with checks on the result, on leftovers and on the bytes written.
 */
#include "bench/bench_host.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "kernel/morvik_diagnostics.h"

namespace wpgbench
{
namespace
{

int32_t FLT_CALL prepareRows(ImageDescriptor*, ImageDescriptor** preparedImage, int32_t, uintptr_t*,
                             uint8_t** rowBuffer, int32_t, uintptr_t hostArg1, uintptr_t,
                             uintptr_t*)
{
    auto* host = reinterpret_cast<SaveHost*>(hostArg1);
    *preparedImage = &host->prepared;
    *rowBuffer = host->rowBuffer.data();
    return FLT_OK;
}

int32_t FLT_CALL fetchRow(ImageDescriptor*, ImageDescriptor*, uint8_t* rowBuffer, int32_t rowIndex,
                          int32_t, uintptr_t, uintptr_t hostArg1, uintptr_t)
{
    const auto* host = reinterpret_cast<const SaveHost*>(hostArg1);
    // Checked before row() does its pointer arithmetic, so an index outside the image stops the
    // save instead of reading beyond the pixels.
    if (rowIndex < 0 || rowIndex >= host->image->height) {
        return FLT_STOPPED;
    }
    std::memcpy(rowBuffer, host->image->row(rowIndex), static_cast<size_t>(host->image->rowLength));
    return FLT_OK;
}

int32_t FLT_CALL releaseRows(ImageDescriptor*, ImageDescriptor**, uintptr_t*, uint8_t**, uintptr_t*)
{
    // Nothing to free: the descriptor and row buffer handed out by prepareRows belong to the
    // SaveHost, which can therefore serve save after save.
    return FLT_OK;
}

}  // namespace

void setUpSaveHost(SaveHost* host, const BenchImage& image)
{
    // Only the address is kept, so the image must outlive the host.
    host->image = &image;
    std::memset(&host->source, 0, sizeof host->source);
    host->source.width = image.width;
    host->source.height = image.height;
    host->source.bitsPerPixel = image.bits;
    host->source.rowOrder = 0;
    host->prepared = host->source;
    host->prepared.colorsUsed = image.colorCount;
    for (int32_t i = 0; i < image.colorCount; ++i) {
        const Rgb c = image.palette[static_cast<size_t>(i)];
        // The quad takes blue first: palette entry {10, 12, 40} is stored as {40, 12, 10, 0}.
        host->prepared.colorTable[i] = FltRgbQuad{c.blue, c.green, c.red, 0};
    }
    // Sized to the rowLength bytes that fetchRow copies for each row.
    host->rowBuffer.assign(static_cast<size_t>(image.rowLength), 0);
}

int32_t saveImage(SaveHost* host, const std::string& path)
{
    FltSaveParams params;
    std::memset(&params, 0, sizeof params);
    params.fileName = path.c_str();
    params.image = &host->source;
    params.requestedBits = host->image->bits;
    params.hostArg1 = reinterpret_cast<uintptr_t>(host);
    params.prepareFn = prepareRows;
    params.fetchFn = fetchRow;
    params.cleanupFn = releaseRows;
    return fltSave(&params);
}

std::string saveAndCompare(SaveHost* host, const std::string& path,
                           const std::vector<uint8_t>& expected)
{
    const int32_t result = saveImage(host, path);
    if (result != FLT_OK) {
        return "fltSave returned " + std::to_string(result);
    }
    // These counts are not tied to this save, so blocks or files the caller still holds would fail
    // it too.
    if (morvikLiveBlockCount() != 0 || morvikOpenFileCount() != 0) {
        return "fltSave left blocks or files behind";
    }
    const std::vector<uint8_t> written = readWholeFile(path);
    if (written != expected) {
        size_t at = 0;
        // Stops at the shorter length as well: 10 bytes that match the start of an expected 12
        // report offset 10.
        while (at < written.size() && at < expected.size() && written[at] == expected[at]) {
            ++at;
        }
        return "fltSave wrote " + std::to_string(written.size()) + " bytes, expected " +
               std::to_string(expected.size()) + "; first difference at offset " +
               std::to_string(at);
    }
    return {};
}

std::vector<uint8_t> readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // Stream buffer iterators keep whitespace bytes, and a file that cannot be opened gives an
    // empty vector.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace wpgbench
