#include "wpg_decode.h"

#include <algorithm>
#include <cstring>

#include "host_filter.h"
#include "row_scaler.h"

namespace wpgpixbuf
{

namespace
{

constexpr int RGB_CHANNELS = 3;

uint64_t pixbufBytes(uint32_t width, uint32_t height)
{
    // Rows are padded to a multiple of 4 bytes, so 5 pixels take 16 bytes, not 15. The 64-bit
    // arithmetic keeps large sizes from wrapping before the limit check.
    const uint64_t rowstride = (uint64_t{width} * RGB_CHANNELS + 3) & ~uint64_t{3};
    return rowstride * height;
}

// Lives on decodeWpg's stack for one load. callbacks and size are borrowed; pixbuf and error are
// owned here until decodeWpg returns, releases or propagates them.
struct DecodeRun {
    const LoadCallbacks* callbacks = nullptr;
    OutputSize* size = nullptr;
    GdkPixbuf* pixbuf = nullptr;
    guchar* pixels = nullptr;
    size_t rowstride = 0;
    uint32_t rowsDone = 0;  // output rows written, from the top
    RowScaler scaler;
    GError* error = nullptr;
};

// Sets up the pixbuf on the first row, when the palette is complete.
bool startPixbuf(DecodeRun& run, const WpgHostImage& image)
{
    const auto width = static_cast<uint32_t>(std::max(image.width, 0));
    const auto height = static_cast<uint32_t>(std::max(image.height, 0));
    if (!run.size->chosen &&
        !chooseOutputSize(*run.callbacks, width, height, *run.size, &run.error)) {
        return false;
    }
    if (run.size->stop || run.size->overLimit) {
        return false;
    }
    if (run.size->width > width || run.size->height > height) {
        // The bitmap head the lister saw and the image the filter set up
        // disagree; only a damaged file does that.
        g_set_error_literal(&run.error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                            "The bitmap's size changed while it was read.");
        return false;
    }
    run.pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, static_cast<int>(run.size->width),
                                static_cast<int>(run.size->height));
    if (!run.pixbuf) {
        g_set_error(&run.error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                    "Not enough memory for a %u x %u pixel image.", run.size->width,
                    run.size->height);
        return false;
    }
    run.pixels = gdk_pixbuf_get_pixels(run.pixbuf);
    run.rowstride = static_cast<size_t>(gdk_pixbuf_get_rowstride(run.pixbuf));
    if (!run.scaler.start(width, height, image.bitsPerPixel, image.palette, run.size->width,
                          run.size->height)) {
        g_set_error_literal(&run.error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                            "The bitmap's depth is not 1, 4 or 8.");
        return false;
    }
    if (run.callbacks->prepared) {
        run.callbacks->prepared(run.pixbuf, nullptr, run.callbacks->userData);
    }
    return true;
}

int32_t onRow(void* context, const WpgHostImage* image, int32_t rowIndex, const uint8_t* row)
{
    auto& run = *static_cast<DecodeRun*>(context);
    if (!run.pixbuf && !startPixbuf(run, *image)) {
        return 0;
    }
    if (rowIndex < 0) {
        return 0;
    }
    const auto index = static_cast<uint32_t>(rowIndex);
    const uint32_t outRow = run.scaler.outputRowOf(index);
    // Must come before the pixel pointer is formed: for 100 source rows shrunk to 50, a row index
    // of 100 maps to output row 50, just past the pixbuf.
    if (outRow >= run.size->height) {
        return 0;
    }
    const int64_t done = run.scaler.addRow(index, row, run.pixels + outRow * run.rowstride);
    // When shrinking, addRow returns -1 for rows inside a box. Output rows finish from the top
    // down, so rowsDone marks where the unwritten part begins.
    if (done >= 0) {
        run.rowsDone = static_cast<uint32_t>(done) + 1;
    }
    if (done >= 0 && run.callbacks->updated) {
        run.callbacks->updated(run.pixbuf, 0, static_cast<int>(done),
                               static_cast<int>(run.size->width), 1, run.callbacks->userData);
    }
    return WPG_HOST_OK;
}

void setOverLimitError(const OutputSize& size, GError** error)
{
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                "The image is %u x %u pixels: at that size it would take %" G_GUINT64_FORMAT
                " MiB, more than the 1024 MiB this loader allows (ask for a smaller size).",
                size.width, size.height, pixbufBytes(size.width, size.height) >> 20);
}

// An image too large to hold is refused for its size only when its rows are
// all there: a load that keeps no row tells, at the cost of decoding what the
// bytes hold.  A damaged file gets the load's own sentence.
void refuseOverLimit(const WpgHostFilter* filter, const uint8_t* data, size_t size,
                     const OutputSize& outputSize, GError** error)
{
    const WpgHostSource source = wpgHostMemorySource(data, size);
    WpgHostImage image{};
    WpgHostError hostError{};
    const WpgHostLimits limits{0, 0};  // as the load itself
    const int32_t status = wpgHostLoadRows(
        filter, &source,
        [](void*, const WpgHostImage*, int32_t, const uint8_t*) -> int32_t { return WPG_HOST_OK; },
        nullptr, &image, &limits, &hostError);
    if (status == WPG_HOST_OK) {
        setOverLimitError(outputSize, error);
    } else {
        setHostError(error, hostError);
    }
}

}  // namespace

bool chooseOutputSize(const LoadCallbacks& callbacks, uint32_t width, uint32_t height,
                      OutputSize& size, GError** error)
{
    if (width == 0 || height == 0) {
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                    "The bitmap has no pixels (%u x %u).", width, height);
        return false;
    }
    int wantedWidth = static_cast<int>(width);
    int wantedHeight = static_cast<int>(height);
    if (callbacks.size) {
        callbacks.size(&wantedWidth, &wantedHeight, callbacks.userData);
    }
    size.chosen = true;
    if (wantedWidth <= 0 || wantedHeight <= 0) {
        size.stop = true;
        return true;
    }
    size.width = std::min(static_cast<uint32_t>(wantedWidth), width);
    size.height = std::min(static_cast<uint32_t>(wantedHeight), height);
    size.overLimit = pixbufBytes(size.width, size.height) > PIXBUF_BYTE_LIMIT;
    return true;
}

GdkPixbuf* decodeWpg(const uint8_t* data, size_t size, const LoadCallbacks& callbacks,
                     OutputSize& outputSize, GError** error)
{
    const WpgHostFilter* filter = hostFilter(error);
    if (!filter) {
        return nullptr;
    }
    DecodeRun run;
    run.callbacks = &callbacks;
    run.size = &outputSize;
    const WpgHostSource source = wpgHostMemorySource(data, size);
    WpgHostImage image{};
    WpgHostError hostError{};
    // The loader's own bound on the pixbuf governs, not the layer's pixel
    // limit: rows stream through the scaler, so a load costs what its output holds.
    const WpgHostLimits limits{0, 0};
    const int32_t status =
        wpgHostLoadRows(filter, &source, onRow, &run, &image, &limits, &hostError);
    if (status == WPG_HOST_OK && run.pixbuf) {
        return run.pixbuf;
    }
    if (status == WPG_HOST_OK) {
        // A bitmap without rows delivers none, so no pixbuf was made.
        if (!chooseOutputSize(callbacks, static_cast<uint32_t>(std::max(image.width, 0)),
                              static_cast<uint32_t>(std::max(image.height, 0)), outputSize,
                              error) ||
            outputSize.stop) {
            return nullptr;
        }
        if (outputSize.overLimit) {
            setOverLimitError(outputSize, error);
            return nullptr;
        }
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                            "The bitmap delivered no rows.");
        return nullptr;
    }
    if (run.pixbuf) {
        // The rows a damaged file never delivered show white, not whatever
        // the memory held, to a caller that keeps the partial image.
        for (uint32_t y = run.rowsDone; y < outputSize.height; ++y) {
            std::memset(run.pixels + y * run.rowstride, 0xFF, 3 * size_t{outputSize.width});
        }
        g_object_unref(run.pixbuf);
    }
    if (status == WPG_HOST_ERR_STOPPED && outputSize.stop && !run.error) {
        return nullptr;
    }
    if (status == WPG_HOST_ERR_STOPPED && outputSize.overLimit && !run.error) {
        refuseOverLimit(filter, data, size, outputSize, error);
        return nullptr;
    }
    if (run.error) {
        g_propagate_error(error, run.error);
    } else {
        setHostError(error, hostError);
    }
    return nullptr;
}

}  // namespace wpgpixbuf
