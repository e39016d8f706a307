// One clear sentence for every result the filter can give.
#ifndef WPGTOOL_MESSAGES_H
#define WPGTOOL_MESSAGES_H

#include <cstdint>
#include <string>

namespace wpgtool
{

// Why a file that the info query refused is no usable WPG file, judged from
// its first bytes (count of them read).
std::string notWpgMessage(const uint8_t* header, int32_t count);

std::string unsupportedDepthMessage(int32_t depth);
std::string loadResultMessage(int32_t result);
std::string saveResultMessage(int32_t result);

// JSON string literal, quotes included; bytes that are not UTF-8 become U+FFFD.
std::string jsonString(const std::string& text);

}  // namespace wpgtool

#endif
