/*
 * Checks the save options and the pixbuf's layout, has the host layer map the pixels to a palette
 * image, encodes that into memory and gives the finished bytes to a writer function. Both save
 * entries share this path, since the file variant merely supplies an fwrite-based writer. Nothing
 * reaches the writer until encoding has succeeded, so an earlier failure leaves the caller's
 * output untouched.
 */
#include "wpg_save.h"

#include <cstring>

#include "host_filter.h"

namespace wpgpixbuf
{

namespace
{

// Inclusive limit: 65535 passes and 65536 is refused. The message in saveToCallback spells the
// number out again, so change both together.
constexpr uint32_t MAX_SIDE = 65535;
// Header, start record, the largest colour map, bitmap head and end record.
constexpr uint64_t FRAMING_BYTES = 1024;

// A depth of 0 means no depth was requested, leaving the choice to the colour mapping.
struct SaveOptions {
    int32_t depth = 0;
    bool reduce = false;
};

// Stops at the first unknown key or bad value. A null keys array means defaults, and when a key is
// repeated the last value wins.
bool parseOptions(gchar** keys, gchar** values, SaveOptions& options, GError** error)
{
    for (size_t i = 0; keys && keys[i]; ++i) {
        const char* key = keys[i];
        // Keeps null away from strcmp and the %s in the messages when values is absent or shorter
        // than keys.
        const char* value = values && values[i] ? values[i] : "";
        if (std::strcmp(key, "depth") == 0) {
            if (std::strcmp(value, "1") == 0 || std::strcmp(value, "4") == 0 ||
                std::strcmp(value, "8") == 0) {
                // The comparisons above admit only single digits, so '4' - '0' gives 4.
                options.depth = value[0] - '0';
                continue;
            }
            g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_BAD_OPTION,
                        "WPG depth must be 1, 4 or 8, not \"%s\"", value);
            return false;
        }
        if (std::strcmp(key, "reduce") == 0) {
            if (std::strcmp(value, "yes") == 0 || std::strcmp(value, "no") == 0) {
                options.reduce = value[0] == 'y';
                continue;
            }
            g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_BAD_OPTION,
                        "WPG reduce must be \"yes\" or \"no\", not \"%s\"", value);
            return false;
        }
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_BAD_OPTION,
                    "WPG has no save option \"%s\" (only \"depth\" and \"reduce\")", key);
        return false;
    }
    return true;
}

// The most bytes the filter can write for the image: the encoder never
// expands a row by more than a code byte per 125 literal bytes.
size_t fileBound(uint32_t width, uint32_t height, int32_t depth)
{
    const uint64_t rowBytes = wpgHostPackedRowBytes(width, depth);
    // For 480 rows of 640 packed bytes: 640 + 10 + 4 = 654 a row, and 654 * 480 + 1024 = 314944.
    // The added 4 covers short rows, where the division by 64 yields 0.
    return static_cast<size_t>(FRAMING_BYTES + uint64_t{height} * (rowBytes + rowBytes / 64 + 4));
}

gboolean writeToFile(const gchar* data, gsize count, GError** error, gpointer file)
{
    // With an item size of 1, fwrite returns bytes, so a partial write counts as failure.
    if (std::fwrite(data, 1, count, static_cast<FILE*>(file)) != count) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                            "writing the WPG file failed (is the disk full?)");
        return FALSE;
    }
    return TRUE;
}

}  // namespace

// Keep these keys in step with those parseOptions accepts.
gboolean isSaveOptionSupported(const gchar* key)
{
    return key && (std::strcmp(key, "depth") == 0 || std::strcmp(key, "reduce") == 0);
}

gboolean saveToCallback(GdkPixbufSaveFunc saveFunc, gpointer userData, GdkPixbuf* pixbuf,
                        gchar** keys, gchar** values, GError** error)
{
    SaveOptions options;
    if (!parseOptions(keys, values, options, error)) {
        return FALSE;
    }
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
        gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || channels != (alpha ? 4 : 3)) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_UNSUPPORTED_OPERATION,
                            "only 8-bit RGB and RGBA images can be saved as WPG");
        return FALSE;
    }
    const auto width = static_cast<uint32_t>(gdk_pixbuf_get_width(pixbuf));
    const auto height = static_cast<uint32_t>(gdk_pixbuf_get_height(pixbuf));
    if (width > MAX_SIDE || height > MAX_SIDE) {
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                    "is %u x %u pixels; WPG holds at most 65535 x 65535", width, height);
        return FALSE;
    }
    const WpgHostFilter* filter = hostFilter(error);
    if (!filter) {
        return FALSE;
    }

    WpgHostPicture picture{};
    picture.format = alpha ? WPG_HOST_PIXELS_RGBA : WPG_HOST_PIXELS_RGB;
    picture.width = width;
    picture.height = height;
    // Rows may be padded, so the stride cannot be derived from the width.
    picture.stride = static_cast<size_t>(gdk_pixbuf_get_rowstride(pixbuf));
    // Read-only access avoids the copy gdk_pixbuf_get_pixels can make when the pixbuf wraps
    // immutable bytes.
    picture.pixels = gdk_pixbuf_read_pixels(pixbuf);
    WpgHostMapRequest request{options.depth, options.reduce ? 1 : 0};
    WpgHostMapped mapped{};
    WpgHostError hostError{};
    if (wpgHostMapColours(&picture, &request, &mapped, nullptr, &hostError) != WPG_HOST_OK) {
        setHostError(error, hostError);
        return FALSE;
    }
    const WpgHostSaveImage image = wpgHostMappedImage(&mapped);
    WpgHostDestination destination =
        wpgHostMemoryDestination(fileBound(width, height, mapped.depth));
    const int32_t status = wpgHostSave(filter, &destination, &image, nullptr, &hostError);
    // Freed only after the save has used the image built from it, and before the status test so
    // both outcomes release it.
    wpgHostFreeMapped(&mapped);
    if (status != WPG_HOST_OK) {
        setHostError(error, hostError);
        return FALSE;
    }
    // A local error reveals a writer that fails without setting one, even when the caller passed a
    // null error.
    GError* writeError = nullptr;
    const gboolean written = saveFunc(static_cast<const gchar*>(destination.data), destination.size,
                                      &writeError, userData);
    wpgHostFree(destination.data);
    if (!written) {
        if (!writeError) {
            g_set_error_literal(&writeError, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                                "the caller's writer refused the WPG data");
        }
        g_propagate_error(error, writeError);
        return FALSE;
    }
    return TRUE;
}

gboolean saveFile(FILE* file, GdkPixbuf* pixbuf, gchar** keys, gchar** values, GError** error)
{
    return saveToCallback(writeToFile, file, pixbuf, keys, values, error);
}

}  // namespace wpgpixbuf
