/*
 * Opens the filter on the first call and reports host-layer failures as GErrors. The result of
 * that single attempt, good or bad, stays in a static record: a failed open is not tried again,
 * and later hostFilter calls report the stored error anew.
 */
#include "host_filter.h"

#include <cstring>

namespace wpgpixbuf
{

namespace
{

struct LoadedFilter {
    WpgHostFilter* filter = nullptr;
    WpgHostError error{};
};

GdkPixbufError errorCode(int32_t status)
{
    switch (status) {
    case WPG_HOST_ERR_FORMAT: return GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
    case WPG_HOST_ERR_NOMEM: return GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY;
    default: return GDK_PIXBUF_ERROR_FAILED;
    }
}

}  // namespace

const WpgHostFilter* hostFilter(GError** error)
{
    // Threads that arrive during the first open wait in g_once_init_enter until g_once_init_leave
    // stores a nonzero value, so they see loaded complete.
    static gsize once = 0;
    static LoadedFilter loaded;
    if (g_once_init_enter(&once)) {
        // Searched beside the host layer's own library, where the install
        // puts the filter.
        wpgHostOpenFilter(nullptr, nullptr, 0, &loaded.filter, &loaded.error);
        g_once_init_leave(&once, 1);
    }
    if (!loaded.filter) {
        setHostError(error, loaded.error);
    }
    return loaded.filter;
}

void setHostError(GError** error, const WpgHostError& hostError)
{
    const char* text = hostError.text[0] != '\0' ? hostError.text : "the WPG filter failed";
    g_set_error_literal(error, GDK_PIXBUF_ERROR, errorCode(hostError.status), text);
}

}  // namespace wpgpixbuf
