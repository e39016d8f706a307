/*
 * Opens the WPG filter once per process and turns host errors into GdkPixbuf ones. hostFilter
 * keeps both the filter and the open error, so a failed open is not retried and later calls report
 * it again. setHostError takes the code from the status and builds a full sentence from the text.
 */
#include "host_filter.h"

#include <cstring>
#include <string>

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
    static gsize once = 0;
    static LoadedFilter loaded;
    // Concurrent first callers wait here until g_once_init_leave, so none sees loaded half filled.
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

void setHostError(GError** error, const WpgHostError& hostError, const char* subject)
{
    const char* text = hostError.text[0] != '\0' ? hostError.text : "the WPG filter failed";
    static const char* const PREDICATES[] = {"has ", "is ", "holds ", "cannot be "};
    std::string sentence;
    // A text that begins with a predicate gets the subject in front: "is empty" becomes "The file
    // is empty."  The trailing spaces keep a word like "island" from matching.
    for (const char* predicate : PREDICATES) {
        if (std::strncmp(text, predicate, std::strlen(predicate)) == 0) {
            sentence = std::string(subject) + " " + text;
            break;
        }
    }
    if (sentence.empty() && std::strncmp(text, "not a ", 6) == 0) {
        sentence = std::string(subject) + " is " + text;  // "not a WPG version 1 raster file"
    }
    if (sentence.empty() && std::strncmp(text, "file ", 5) == 0) {
        sentence = std::string("The ") + text;  // "file ends before the last row (...)"
    }
    // An empty text was replaced above, so sentence[0] and back() have a character to work on.
    if (sentence.empty()) {
        sentence = text;
        sentence[0] = g_ascii_toupper(sentence[0]);
    }
    if (sentence.back() != '.' && sentence.back() != '?' && sentence.back() != '!') {
        sentence += '.';
    }
    // GLib copies the message, so sentence may go out of scope.
    g_set_error_literal(error, GDK_PIXBUF_ERROR, errorCode(hostError.status), sentence.c_str());
}

void setHostError(GError** error, const WpgHostError& hostError)
{
    setHostError(error, hostError, "The file");
}

}  // namespace wpgpixbuf
