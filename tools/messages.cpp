/*
 * Builds the tool's message lines for standard error and its JSON string literals. printNote goes
 * through printMessage, which writes what messageLine builds; jsonString relies on utf8Length to
 * decide which bytes may be copied as they are.
 */
#include "messages.h"

#include <cstdio>

namespace wpgtool
{

namespace
{

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not valid.
size_t utf8Length(const std::string& s, size_t i)
{
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
        // The lead byte fixes the length. 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1
        // could only start overlong forms, so none of them is accepted as a lead.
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
    // A sequence cut off by the end of the string is invalid, and the loop below may not read past
    // it.
    if (i + n > s.size()) {
        return 0;
    }
    for (size_t k = 1; k < n; ++k) {
        const auto d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits: for E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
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

std::string messageLine(const std::string& file, const std::string& sentence)
{
    return "wpgtool: " + (file.empty() ? std::string() : file + ": ") + sentence + "\n";
}

void printMessage(const std::string& file, const std::string& sentence)
{
    std::fputs(messageLine(file, sentence).c_str(), stderr);
}

void printNote(const std::string& file, const std::string& sentence)
{
    printMessage(file, "note: " + sentence);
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
            // Code 11, the vertical tab, has no short escape in JSON; it takes the numeric form,
            // and its empty table entry only keeps the index c - 8 aligned.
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
                // Only one byte is skipped, so the next is judged afresh: E2 followed by "A" gives
                // one replacement and then the "A".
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
