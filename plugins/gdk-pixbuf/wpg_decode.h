// Decoding a whole WPG file held in memory into a GdkPixbuf, at full size or
// shrunk while decoding, with the loader's callbacks called as it goes.
#ifndef WPGFLT_PLUGINS_GDK_PIXBUF_WPG_DECODE_H
#define WPGFLT_PLUGINS_GDK_PIXBUF_WPG_DECODE_H

#include <cstddef>
#include <cstdint>

#include <gdk-pixbuf/gdk-pixbuf-io.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

namespace wpgpixbuf
{

// The largest pixbuf the loader makes: a full-size image above it is refused
// (a file of a few hundred bytes can describe 65535 x 65535 pixels).
constexpr uint64_t PIXBUF_BYTE_LIMIT = uint64_t{1} << 30;

// The callbacks of an incremental load; any may be null.
struct LoadCallbacks {
    GdkPixbufModuleSizeFunc size = nullptr;
    GdkPixbufModulePreparedFunc prepared = nullptr;
    GdkPixbufModuleUpdatedFunc updated = nullptr;
    gpointer userData = nullptr;
};

// The size of the pixbuf a load makes.  `chosen` is false until the caller's
// size function has answered (or, for a whole-file load, never asked).
struct OutputSize {
    bool chosen = false;
    bool stop = false;  // the caller asked for 0 x 0: only the size was wanted
    // The size asked for is above the limit; refused once all bytes are in,
    // as damaged when the rows end early, else for its size.
    bool overLimit = false;
    uint32_t width = 0;
    uint32_t height = 0;
};

// Asks the caller's size function (when there is one) for the size it wants
// for a width x height image, and settles the pixbuf size: what was asked,
// but never larger than the image (growing is left to the caller).  Fails
// with a GError for an image without pixels; a pixbuf above the limit sets
// size.overLimit, for decodeWpg to refuse.
bool chooseOutputSize(const LoadCallbacks& callbacks, uint32_t width, uint32_t height,
                      OutputSize& size, GError** error);

// Decodes the file's first bitmap.  Returns a new pixbuf (the caller's
// reference), or null: with *error set on failure, or without an error when
// the size function asked for 0 x 0.  After a failure past the first row the
// pixbuf that `prepared` received holds the rows decoded so far.
GdkPixbuf* decodeWpg(const uint8_t* data, size_t size, const LoadCallbacks& callbacks,
                     OutputSize& outputSize, GError** error);

}  // namespace wpgpixbuf

#endif
