// The three commands of wpgtool.
#ifndef WPGTOOL_COMMANDS_H
#define WPGTOOL_COMMANDS_H

#include <string>

#include "cli.h"
#include "hostkit/wpghost.h"
#include "std_streams.h"

namespace wpgtool
{

// What the info query reports about a WPG file's first bitmap.
struct WpgProbe {
    int32_t width = 0;
    int32_t height = 0;
    int32_t bitsPerPixel = 0;
    uint32_t imageSize = 0;
    std::string compression;
};

// Runs the info query on a source through the host layer.
bool probeWpg(const WpgHostFilter* filter, const WpgHostSource& source, WpgProbe& probe,
              std::string& error);

// Each returns the exit status: 0 when every file succeeded, else 1.
int runInfo(const Options& options, const WpgHostFilter* filter);
int runConvert(const Options& options, const WpgHostFilter* filter);

// How to decode: the output's format, and whether a file whose pixel data
// fails part way still gives the rows delivered (the rest index 0).
struct DecodeRequest {
    OutputFormat format = OutputFormat::Png;
    bool keepPartial = false;
    // The output was found missing just before: the conversion does not look
    // again, and the final rename still refuses a file that came since.
    bool outputMissing = false;
    // Rows a netpbm output of a partial decode holds from the file, known
    // before the header is written (0: not partial, or not known yet).
    uint32_t partialRows = 0;
    WpgHostLimits limits = wpgHostDefaultLimits();
};

// Converts one file; false with the reason. Notes are remarks for the user.
// A partial decode writes its output and still returns false.
bool decodeFile(const WpgHostFilter* filter, const std::string& input, const std::string& output,
                const DecodeRequest& request, bool force, std::vector<std::string>& notes,
                std::string& error);
bool encodeFile(const WpgHostFilter* filter, const std::string& input, const std::string& output,
                const WpgHostMapRequest& request, const WpgHostLimits& limits, bool force,
                std::vector<std::string>& notes, std::string& error);

}  // namespace wpgtool

#endif
