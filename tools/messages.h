// Text for the tool's output.  The sentences for the filter's results are
// the host layer's (wpgHostSentence and the errors it reports).
#ifndef WPGTOOL_MESSAGES_H
#define WPGTOOL_MESSAGES_H

#include <cstdint>
#include <string>

namespace wpgtool
{

// The one form of the tool's messages on standard error: "wpgtool: FILE:
// sentence", or "wpgtool: sentence" when no file is concerned. Sentences
// start in lower case (the host layer's are written so) and name the flag
// that helps as a flag: "(use --format ppm)".
std::string messageLine(const std::string& file, const std::string& sentence);
// Writes one message line to standard error.
void printMessage(const std::string& file, const std::string& sentence);
// A note about a file, in the same form: "wpgtool: FILE: note: sentence".
void printNote(const std::string& file, const std::string& sentence);

// JSON string literal, quotes included; bytes that are not UTF-8 become U+FFFD.
std::string jsonString(const std::string& text);

}  // namespace wpgtool

#endif
