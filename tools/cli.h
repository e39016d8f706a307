// The command line of wpgtool.
#ifndef WPGTOOL_CLI_H
#define WPGTOOL_CLI_H

#include <string>
#include <vector>

#include "hostkit/wpghost.h"
#include "image_io.h"

namespace wpgtool
{

// The limits the commands load and save under: none yet.
inline constexpr WpgHostLimits UNLIMITED{0, 0};

enum class Command { None, Info, Decode, Encode, Check };

struct Options {
    Command command = Command::None;
    std::vector<std::string> inputs;
    std::string output;     // -o
    std::string outputDir;  // -d
    std::string filterPath;
    bool json = false;
    bool strict = false;  // check: warnings fail a file too
    bool force = false;
    bool reduce = false;
    bool keepPartial = false;  // decode: write what a damaged file gives
    bool help = false;
    bool version = false;
    bool formatGiven = false;
    OutputFormat format = OutputFormat::Png;
    int depth = 0;  // 0: chosen from the colours
    int jobs = 0;   // 0: one per core
};

// Fills options from the arguments after the program name; false with a
// sentence on a usage error, with options.command set when the command was
// read. --help and --version succeed with help or version set and need no
// command.
bool parseArguments(const std::vector<std::string>& args, Options& options, std::string& error);

// The help of one command, or of the whole tool for Command::None.
std::string helpText(Command command);
// The line after a usage error: where that command's help is.
std::string helpHint(Command command);

}  // namespace wpgtool

#endif
