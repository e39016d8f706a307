#include "messages.h"

#include <cstdio>

#include "host/wpgflt.h"

namespace wpgtool
{

namespace
{

constexpr int32_t WPG_HEADER_BYTES = 16;
constexpr uint8_t WPG_SIGNATURE[4] = {0xFF, 0x57, 0x50, 0x43};
constexpr int WPG_MAJOR_VERSION_OFFSET = 10;

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not valid.
size_t utf8Length(const std::string& s, size_t i)
{
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07u;
    } else {
        return 0;
    }
    if (i + n > s.size()) {
        return 0;
    }
    for (size_t k = 1; k < n; ++k) {
        const auto d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) {
            return 0;
        }
        cp = cp << 6 | (d & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return n;
}

}  // namespace

std::string notWpgMessage(const uint8_t* header, int32_t count)
{
    if (count <= 0) {
        return "is empty, not a WPG version 1 raster file";
    }
    for (int32_t i = 0; i < 4; ++i) {
        if (i >= count || header[i] != WPG_SIGNATURE[i]) {
            return "not a WPG version 1 raster file";
        }
    }
    if (count < WPG_HEADER_BYTES) {
        return "is cut short inside its WPG header";
    }
    if (header[WPG_MAJOR_VERSION_OFFSET] != 1) {
        return "is a WPG version " + std::to_string(header[WPG_MAJOR_VERSION_OFFSET]) +
               " file; only version 1 raster files are supported";
    }
    return "holds no bitmap: the file ends, or its end record comes, before any bitmap record";
}

std::string unsupportedDepthMessage(int32_t depth)
{
    return "bitmap depth " + std::to_string(depth) + " is not supported (1, 4 or 8)";
}

std::string loadResultMessage(int32_t result)
{
    switch (result) {
    case FLT_STOPPED: return "the pixel data is damaged: a row runs past its length";
    case FLT_ERR_NOMEM: return "not enough memory to load the image";
    case FLT_ERR_FORMAT: return "not a WPG version 1 raster file with a 1, 4 or 8-bit bitmap";
    case FLT_ERR_OPEN: return "cannot be opened for reading";
    case FLT_ERR_DEPTH: return "the filter refused the requested depth";
    default: break;
    }
    return "the filter failed to load it (result " + std::to_string(result) + ")";
}

std::string saveResultMessage(int32_t result)
{
    switch (result) {
    case FLT_ERR_NOMEM: return "not enough memory to save the image";
    case FLT_ERR_WRITE: return "writing the WPG file failed (is the disk full?)";
    case FLT_ERR_CREATE: return "the WPG file cannot be created";
    case FLT_ERR_DEPTH: return "the filter refused the depth (1, 4 or 8)";
    default: break;
    }
    return "the filter failed to save it (result " + std::to_string(result) + ")";
}

std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20) {
            static const char* const NAMED[] = {"\\b", "\\t", "\\n", "", "\\f", "\\r"};
            if (c >= 8 && c <= 13 && c != 11) {
                out += NAMED[c - 8];
            } else {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            }
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else {
            const size_t n = utf8Length(text, i);
            if (n == 0) {
                out += "\\ufffd";
                ++i;
            } else {
                out.append(text, i, n);
                i += n;
            }
        }
    }
    out += '"';
    return out;
}

}  // namespace wpgtool
