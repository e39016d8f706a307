// One sentence for every result: the filter's entry points' own codes, the
// host functions' results that they hand through, and the layer's reports.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "hostkit/internal.h"

namespace wpghost
{

// Fills the record only if the caller passed one, and hands status straight back, so a failing
// function can report and return in a single statement.
int32_t fail(WpgHostError* error, int32_t status, int32_t operation, const std::string& text,
             int32_t filterResult, int32_t systemError)
{
    if (error != nullptr) {
        error->status = status;
        error->operation = operation;
        error->filterResult = filterResult;
        error->systemError = systemError;
        // Text that does not fit is cut to one byte less than the field, which keeps room for the
        // terminating zero.
        const size_t n = std::min(text.size(), sizeof error->text - 1);
        std::memcpy(error->text, text.data(), n);
        error->text[n] = '\0';
    }
    return status;
}

int32_t succeed(WpgHostError* error, int32_t filterResult)
{
    // The whole record is cleared first, so no text or system error of an earlier call stays
    // beside the OK status; filterResult has to be set after that or it would be wiped.
    if (error != nullptr) {
        std::memset(error, 0, sizeof *error);
        error->status = WPG_HOST_OK;
        error->filterResult = filterResult;
    }
    return WPG_HOST_OK;
}

// Lowers a leading ASCII capital so that the system's message can follow a colon inside a longer
// sentence: "No such file or directory" becomes "no such file or directory". A message that starts
// with any other character is left as it is.
std::string systemText(int err)
{
    std::string text = std::strerror(err);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
}

// The layer's own status codes, or null for another value.
const char* statusSentence(int32_t code)
{
    switch (code) {
    case WPG_HOST_OK: return "the call succeeded";
    case WPG_HOST_ERR_ARGUMENT:
        return "a null pointer, an unknown kind or an out-of-range value was passed to the host "
               "layer";
    case WPG_HOST_ERR_NOMEM: return "the host layer could not obtain memory";
    case WPG_HOST_ERR_LIBRARY:
        return "the filter library cannot be found or loaded, or is no WPG filter";
    case WPG_HOST_ERR_OPEN: return "the source cannot be opened or read";
    case WPG_HOST_ERR_FORMAT:
        return "the source is no WPG version 1 raster file with a 1, 4 or 8-bit bitmap, or its "
               "pixel data is damaged or cut short";
    case WPG_HOST_ERR_WRITE:
        return "the destination cannot be created or written, or would grow past its bound";
    case WPG_HOST_ERR_STOPPED: return "the host's row function stopped the load or save";
    case WPG_HOST_ERR_FILTER:
        return "the filter broke its own contract or gave an answer it never gives";
    case WPG_HOST_ERR_COLOURS: return "the picture's colours do not fit the requested depth";
    case WPG_HOST_ERR_UNSUPPORTED:
        return "the filter's kernel cannot serve this kind of source or destination, and a "
               "temporary file could not stand in for it";
    case WPG_HOST_ERR_LIMIT: return "the image is larger than the limits of the call allow";
    default: return nullptr;
    }
}

// A host function's own result, with the layer's sentence when it is one of
// the layer's codes (as from wpgHostStoreRow).
std::string ownResult(int32_t code)
{
    // Only a negative code is looked up. Zero and positive results stay bare numbers, and so does
    // a negative one that statusSentence does not know.
    const char* status = code < 0 ? statusSentence(code) : nullptr;
    return std::to_string(code) + (status != nullptr ? std::string(" (") + status + ")" : "");
}

// The operation is chosen first because one code can read differently for each: FLT_ERR_FORMAT
// after an info query speaks of a bitmap, after a load of its allowed depths too. An inner switch
// breaks on a code it does not list, and the return below it then covers that code, so the text is
// never empty.
std::string sentence(int32_t operation, int32_t code)
{
    const std::string number = std::to_string(code);
    switch (operation) {
    case WPG_HOST_OP_INFO:
        switch (code) {
        case FLT_OK: return "the info query read the first bitmap's size and depth";
        case FLT_ERR_FORMAT: return "not a WPG version 1 raster file with a bitmap";
        default: break;
        }
        // The info query calls no host function, so nothing can hand it this.
        return "the info query gave result " + number + ", which it never gives";
    case WPG_HOST_OP_LOAD:
        switch (code) {
        case FLT_OK: return "the image was loaded";
        case FLT_STOPPED: return "the pixel data is damaged: a row runs past its length";
        case FLT_ERR_NOMEM: return "not enough memory to load the image";
        case FLT_ERR_FORMAT: return "not a WPG version 1 raster file with a 1, 4 or 8-bit bitmap";
        case FLT_ERR_OPEN: return "cannot be opened for reading";
        case FLT_ERR_DEPTH: return "the filter refused the requested depth";
        default: break;
        }
        // A code that matches none of the cases above is taken to be the row callback's own. A
        // host result equal to one of the filter's codes would therefore get the filter's
        // sentence.
        return "the host's row callback stopped the load with its own result " + ownResult(code);
    case WPG_HOST_OP_SAVE:
        switch (code) {
        case FLT_OK: return "the image was saved";
        case FLT_ERR_NOMEM: return "not enough memory to save the image";
        case FLT_ERR_WRITE: return "writing the WPG file failed (is the disk full?)";
        case FLT_ERR_CREATE: return "the WPG file cannot be created";
        case FLT_ERR_DEPTH: return "the filter refused the depth (1, 4 or 8)";
        default: break;
        }
        // prepareFn fails below 1; fetchFn with anything but 1.
        if (code > FLT_OK) {
            // A value above FLT_OK counts as success from the prepare function, so here the fetch
            // function alone can be named.
            return "the host's fetch function stopped the save with its own result " + number;
        }
        return "the host's prepare or fetch function stopped the save with its own result " +
               ownResult(code);
    // With no filter operation involved, the code is read as one of the layer's own statuses.
    case WPG_HOST_OP_NONE:
        if (const char* status = statusSentence(code)) {
            return status;
        }
        return "the host layer never gives status " + number;
    default: break;
    }
    return "unknown operation " + std::to_string(operation) + " gave result " + number;
}

}  // namespace wpghost

// Returns the full length of the sentence without its terminator, even when the buffer is too
// small or null. A caller can thus ask first with a null buffer, allocate the result plus one, and
// call again.
extern "C" size_t wpgHostSentence(int32_t operation, int32_t code, char* buffer, size_t size)
{
    try {
        const std::string text = wpghost::sentence(operation, code);
        if (buffer != nullptr && size > 0) {
            // One byte is kept for the terminator: a buffer of 10 bytes gets at most 9 characters
            // and a zero.
            const size_t n = std::min(text.size(), size - 1);
            std::memcpy(buffer, text.data(), n);
            buffer[n] = '\0';
        }
        return text.size();
    } catch (const std::bad_alloc&) {
        // No exception may cross the C interface, so running out of memory gives an empty string
        // and length 0.
        if (buffer != nullptr && size > 0) {
            buffer[0] = '\0';
        }
        return 0;
    }
}
