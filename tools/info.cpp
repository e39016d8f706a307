// wpgtool info: the first bitmap of each WPG file, as the info query reports it.
#include <cstdio>

#include "commands.h"
#include "messages.h"
#include "std_streams.h"

namespace wpgtool
{

// Turns the host layer's status and structs into the tool's bool, probe and error string. On
// failure probe is left as it was and error takes the host layer's text.
bool probeWpg(const WpgHostFilter* filter, const WpgHostSource& source, WpgProbe& probe,
              std::string& error)
{
    WpgHostInfo info;
    WpgHostError failure;
    if (wpgHostInfo(filter, &source, &info, &failure) != WPG_HOST_OK) {
        error = failure.text;
        return false;
    }
    probe.width = info.width;
    probe.height = info.height;
    probe.bitsPerPixel = info.bitsPerPixel;
    probe.imageSize = info.imageSize;
    probe.compression = info.compression;
    return true;
}

int runInfo(const Options& options, const WpgHostFilter* filter)
{
    int status = 0;
    // A file that fails sets the status to 1 and the loop goes on, so one bad input does not keep
    // the others from being reported.
    for (const std::string& path : options.inputs) {
        WpgProbe probe;
        std::string error;
        InputFile in;
        // The order matters: the source is probed only once open has succeeded, and error holds
        // the sentence of whichever step failed.
        const bool ok = in.open(path, error) && probeWpg(filter, in.source(), probe, error);
        if (!ok) {
            status = 1;
            printMessage(path, error);
        }
        // With JSON, each input gives one object on a line of its own, failures included, and a
        // failure is also told on standard error. Without it, a failed file leaves nothing on
        // standard output.
        if (options.json) {
            if (ok) {
                std::printf("{\"file\": %s, \"ok\": true, \"width\": %d, \"height\": %d, "
                            "\"bitsPerPixel\": %d, \"imageSize\": %u, \"compression\": %s}\n",
                            jsonString(path).c_str(), probe.width, probe.height, probe.bitsPerPixel,
                            probe.imageSize, jsonString(probe.compression).c_str());
            } else {
                std::printf("{\"file\": %s, \"ok\": false, \"error\": %s}\n",
                            jsonString(path).c_str(), jsonString(error).c_str());
            }
        } else if (ok) {
            std::printf("%s: %d x %d pixels, %d %s per pixel, %u bytes uncompressed, %s\n",
                        path.c_str(), probe.width, probe.height, probe.bitsPerPixel,
                        probe.bitsPerPixel == 1 ? "bit" : "bits", probe.imageSize,
                        probe.compression.c_str());
        }
    }
    std::fflush(stdout);
    return status;
}

}  // namespace wpgtool
