// The three commands of wpgtool.
#ifndef WPGTOOL_COMMANDS_H
#define WPGTOOL_COMMANDS_H

#include <string>

#include "cli.h"
#include "hostkit/wpghost.h"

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

// Runs the info query on the named file through the host layer.
bool probeWpg(const WpgHostFilter* filter, const std::string& path, WpgProbe& probe,
              std::string& error);

// Each returns the exit status: 0 when every file succeeded, else 1.
int runInfo(const Options& options, const WpgHostFilter* filter);
int runConvert(const Options& options, const WpgHostFilter* filter);

// Converts one file; false with the reason. Notes are remarks for the user.
bool decodeFile(const WpgHostFilter* filter, const std::string& input, const std::string& output,
                OutputFormat format, bool force, std::string& error);
bool encodeFile(const WpgHostFilter* filter, const std::string& input, const std::string& output,
                const WpgHostMapRequest& request, bool force, std::vector<std::string>& notes,
                std::string& error);

}  // namespace wpgtool

#endif
