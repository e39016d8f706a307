// Text for the tool's output.  The sentences for the filter's results are
// the host layer's (wpgHostSentence and the errors it reports).
#ifndef WPGTOOL_MESSAGES_H
#define WPGTOOL_MESSAGES_H

#include <cstdint>
#include <string>

namespace wpgtool
{

// JSON string literal, quotes included; bytes that are not UTF-8 become U+FFFD.
std::string jsonString(const std::string& text);

}  // namespace wpgtool

#endif
