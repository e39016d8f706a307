// The gdk-pixbuf loader's incremental path, through the vtable that
// gdk-pixbuf itself calls: begin_load, load_increment in chunks of the sizes
// the input gives, stop_load.  The filter and the stand-in kernel are the
// built libraries, reached through the host layer as in a desktop program.
//
// Input: byte 0 picks the size the caller asks for (low two bits: keep the
// image's size, 0 x 0, half, at most 48 x 48; sizes above a megapixel that
// the loader would accept become 48 x 48) and whether
// the whole-file load runs too (bit 2); bytes 1 to 4 are chunk sizes used in turn (0 means 4096);
// the rest is the file.
//
// What must hold: stop_load fails exactly when it sets an error, with a
// message; every area-updated lies inside the prepared pixbuf; the pixbuf is
// no larger than the image nor than the size asked for, and never above the
// loader's 1 GiB limit; a 0 x 0 request prepares nothing; the whole-file load
// agrees with the incremental one at the image's own size.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plugins/gdk-pixbuf/wpg_decode.h"
#include "plugins/gdk-pixbuf/wpg_module.h"

namespace
{

constexpr size_t PARAMETER_BYTES = 5;
constexpr int SMALL_SIDE = 48;
constexpr uint64_t FULL_SIZE_PIXELS = 1 << 20;

enum SizeRequest { KEEP = 0, ZERO = 1, HALF = 2, SMALL = 3 };

struct Watch {
    int request = KEEP;
    int imageWidth = 0;
    int imageHeight = 0;
    int askedWidth = 0;
    int askedHeight = 0;
    int sizeCalls = 0;
    GdkPixbuf* pixbuf = nullptr;
};

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_gdkpixbuf: %s\n", what);
    std::abort();
}

void onSize(gint* width, gint* height, gpointer data)
{
    auto& w = *static_cast<Watch*>(data);
    ++w.sizeCalls;
    w.imageWidth = *width;
    w.imageHeight = *height;
    if (*width <= 0 || *height <= 0 || *width > 65535 || *height > 65535) {
        fail("size-prepared with a size no WPG image has");
    }
    switch (w.request) {
    case ZERO: *width = *height = 0; break;
    case HALF:
        *width = (*width + 1) / 2;
        *height = (*height + 1) / 2;
        break;
    case SMALL:
        *width = *width < SMALL_SIDE ? *width : SMALL_SIDE;
        *height = *height < SMALL_SIDE ? *height : SMALL_SIDE;
        break;
    default: break;
    }
    // Pixbufs of up to 1 GiB are allowed, but runs that make them are slow:
    // above a megapixel the small size is asked for instead, unless the size
    // is past the limit and so refused at once.
    const uint64_t pixels = static_cast<uint64_t>(*width) * static_cast<uint64_t>(*height);
    if (pixels > FULL_SIZE_PIXELS && pixels * 3 <= wpgpixbuf::PIXBUF_BYTE_LIMIT) {
        *width = std::min(*width, SMALL_SIDE);
        *height = std::min(*height, SMALL_SIDE);
    }
    w.askedWidth = *width;
    w.askedHeight = *height;
}

void onPrepared(GdkPixbuf* pixbuf, GdkPixbufAnimation* animation, gpointer data)
{
    auto& w = *static_cast<Watch*>(data);
    if (w.pixbuf || animation || w.sizeCalls != 1) {
        fail("area-prepared twice, with an animation, or without one size-prepared");
    }
    w.pixbuf = GDK_PIXBUF(g_object_ref(pixbuf));
}

void onUpdated(GdkPixbuf* pixbuf, int x, int y, int width, int height, gpointer data)
{
    auto& w = *static_cast<Watch*>(data);
    if (pixbuf != w.pixbuf || x < 0 || y < 0 || width < 0 || height < 0 ||
        x + width > gdk_pixbuf_get_width(pixbuf) || y + height > gdk_pixbuf_get_height(pixbuf)) {
        fail("area-updated outside the prepared pixbuf");
    }
}

bool samePixels(GdkPixbuf* a, GdkPixbuf* b)
{
    const int w = gdk_pixbuf_get_width(a), h = gdk_pixbuf_get_height(a);
    if (w != gdk_pixbuf_get_width(b) || h != gdk_pixbuf_get_height(b)) {
        return false;
    }
    for (int y = 0; y < h; ++y) {
        const guint8* ra =
            gdk_pixbuf_read_pixels(a) + static_cast<size_t>(y) * gdk_pixbuf_get_rowstride(a);
        const guint8* rb =
            gdk_pixbuf_read_pixels(b) + static_cast<size_t>(y) * gdk_pixbuf_get_rowstride(b);
        if (std::memcmp(ra, rb, static_cast<size_t>(w) * 3) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < PARAMETER_BYTES) {
        return 0;
    }
    static GdkPixbufModule module;
    static bool filled = false;
    if (!filled) {
        fill_vtable(&module);
        filled = true;
    }
    Watch watch;
    watch.request = data[0] & 3;
    const bool alsoWhole = (data[0] & 4) != 0;
    size_t chunks[4];
    for (int i = 0; i < 4; ++i) {
        chunks[i] = data[1 + i] == 0 ? 4096 : data[1 + i];
    }
    const uint8_t* file = data + PARAMETER_BYTES;
    const size_t fileSize = size - PARAMETER_BYTES;

    GError* error = nullptr;
    gpointer context = module.begin_load(onSize, onPrepared, onUpdated, &watch, &error);
    if (!context || error) {
        fail("begin_load failed");
    }
    bool ok = true;
    for (size_t at = 0, turn = 0; ok && at < fileSize; ++turn) {
        const size_t n = std::min(chunks[turn % 4], fileSize - at);
        ok = module.load_increment(context, file + at, static_cast<guint>(n), &error);
        if (ok == (error != nullptr)) {
            fail("load_increment's result and error disagree");
        }
        at += n;
    }
    g_clear_error(&error);
    const bool stopped = module.stop_load(context, &error);
    if (stopped == (error != nullptr) || (error && !error->message[0])) {
        fail("stop_load's result and error disagree");
    }
    if (ok && stopped) {
        if (watch.request == ZERO ? watch.pixbuf != nullptr : watch.pixbuf == nullptr) {
            fail("a load that succeeded gave no pixbuf, or one after 0 x 0");
        }
    }
    if (watch.pixbuf) {
        const int w = gdk_pixbuf_get_width(watch.pixbuf), h = gdk_pixbuf_get_height(watch.pixbuf);
        const uint64_t bytes = static_cast<uint64_t>(gdk_pixbuf_get_rowstride(watch.pixbuf)) *
                               static_cast<uint64_t>(h);
        if (w > watch.imageWidth || h > watch.imageHeight || w > watch.askedWidth ||
            h > watch.askedHeight || bytes > wpgpixbuf::PIXBUF_BYTE_LIMIT) {
            fail("a pixbuf larger than the image, the request or the limit");
        }
    }
    g_clear_error(&error);

    const bool fullSize = watch.pixbuf && gdk_pixbuf_get_width(watch.pixbuf) == watch.imageWidth &&
                          gdk_pixbuf_get_height(watch.pixbuf) == watch.imageHeight;
    if (alsoWhole && watch.request == KEEP && (fullSize || !watch.pixbuf) &&
        static_cast<uint64_t>(watch.imageWidth) * static_cast<uint64_t>(watch.imageHeight) <=
            FULL_SIZE_PIXELS) {
        FILE* f = fmemopen(const_cast<uint8_t*>(file), fileSize, "rb");
        if (f) {
            GdkPixbuf* whole = module.load(f, &error);
            std::fclose(f);
            if ((whole == nullptr) == (error == nullptr)) {
                fail("load's result and error disagree");
            }
            if (ok && stopped && (!whole || !samePixels(whole, watch.pixbuf))) {
                fail("the whole-file load and the incremental one differ");
            }
            if (whole) {
                g_object_unref(whole);
            }
            g_clear_error(&error);
        }
    }
    if (watch.pixbuf) {
        g_object_unref(watch.pixbuf);
    }
    return 0;
}
