#include "cli.h"

#include <cstdlib>

namespace wpgtool
{

namespace
{

constexpr int MAX_JOBS = 256;

struct OptionRule {
    const char* longName;
    char shortName;
    bool takesValue;
    // Commands that accept the option; None stands for every command.
    Command only[2];
};

const OptionRule OPTIONS[] = {
    {"json", 0, false, {Command::Info, Command::Info}},
    {"output", 'o', true, {Command::Decode, Command::Encode}},
    {"dir", 'd', true, {Command::Decode, Command::Encode}},
    {"format", 0, true, {Command::Decode, Command::Decode}},
    {"depth", 0, true, {Command::Encode, Command::Encode}},
    {"reduce", 0, false, {Command::Encode, Command::Encode}},
    {"force", 'f', false, {Command::Decode, Command::Encode}},
    {"jobs", 'j', true, {Command::Decode, Command::Encode}},
    {"filter", 0, true, {Command::None, Command::None}},
    {"help", 'h', false, {Command::None, Command::None}},
    {"version", 0, false, {Command::None, Command::None}},
};

const char* commandName(Command command)
{
    switch (command) {
    case Command::Info: return "info";
    case Command::Decode: return "decode";
    case Command::Encode: return "encode";
    case Command::None: break;
    }
    return "";
}

const char* formatLabel(OutputFormat format)
{
    switch (format) {
    case OutputFormat::Png: return "PNG";
    case OutputFormat::Pnm: return "PNM";
    case OutputFormat::Pbm: return "PBM";
    case OutputFormat::Pgm: return "PGM";
    case OutputFormat::Ppm: return "PPM";
    }
    return "";
}

bool parseInt(const std::string& text, int lo, int hi, int& value)
{
    if (text.empty() || text.size() > 9) {
        return false;
    }
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + (c - '0');
    }
    if (v < lo || v > hi) {
        return false;
    }
    value = v;
    return true;
}

struct Pending {
    const OptionRule* rule;
    std::string value;
    std::string spelled;  // as the user wrote it, for messages
};

bool apply(const Pending& p, Options& o, std::string& error)
{
    const std::string name = p.rule->longName;
    const std::string& v = p.value;
    if (name == "json") {
        o.json = true;
    } else if (name == "output" || name == "dir") {
        std::string& target = name == "output" ? o.output : o.outputDir;
        // A second one would silently win over the first.
        if (!target.empty()) {
            error = "option " + p.spelled + " is given more than once";
            return false;
        }
        target = v;
    } else if (name == "format") {
        if (!formatFromExtension("x." + v, o.format)) {
            error = "unknown format '" + v + "' (use png, pnm, pbm, pgm or ppm)";
            return false;
        }
        o.formatGiven = true;
    } else if (name == "depth") {
        if (v != "1" && v != "4" && v != "8") {
            error = "depth must be 1, 4 or 8, not '" + v + "'";
            return false;
        }
        o.depth = v[0] - '0';
    } else if (name == "reduce") {
        o.reduce = true;
    } else if (name == "force") {
        o.force = true;
    } else if (name == "jobs") {
        if (!parseInt(v, 1, MAX_JOBS, o.jobs)) {
            error = "the number of jobs must be a whole number from 1 to " +
                    std::to_string(MAX_JOBS) + ", not '" + v + "'";
            return false;
        }
    } else if (name == "filter") {
        o.filterPath = v;
    } else if (name == "help") {
        o.help = true;
    } else if (name == "version") {
        o.version = true;
    }
    if (p.rule->takesValue && v.empty()) {
        error = "option " + p.spelled + " needs a non-empty value";
        return false;
    }
    return true;
}

}  // namespace

const char* usageText()
{
    return "Usage: wpgtool [--filter PATH] COMMAND [OPTIONS] FILE...\n"
           "\n"
           "Commands:\n"
           "  info FILE...      show the first bitmap of each WPG file: width, height,\n"
           "                    bits per pixel, uncompressed size and compression\n"
           "  decode IN.wpg...  convert WPG files to PNG or netpbm (PBM, PGM, PPM)\n"
           "  encode IN...      convert PNG or netpbm images to WPG\n"
           "\n"
           "Options:\n"
           "  --json            (info) print one JSON object per file, one per line\n"
           "  -o, --output OUT  (decode, encode) the output file; one input only\n"
           "  -d, --dir DIR     (decode, encode) write the outputs into DIR, created if\n"
           "                    missing; without -o or -d each output goes beside its input\n"
           "  --format FMT      (decode) png (the default; pnm where PNG is not built in),\n"
           "                    pnm, pbm, pgm or ppm, for outputs\n"
           "                    named by -d or beside the input; -o goes by its extension.\n"
           "                    pnm picks PBM for black and white, PGM for gray, else PPM\n"
           "  --depth 1|4|8     (encode) bits per pixel of the WPG file; the default is the\n"
           "                    smallest that holds the image's colours exactly (depth 1\n"
           "                    holds black and white only)\n"
           "  --reduce          (encode) reduce an image with more colours than the depth\n"
           "                    holds: median cut at depth 4 or 8 (8 when no depth is given),\n"
           "                    black and white by luminance at depth 1\n"
           "  -f, --force       overwrite outputs that exist\n"
           "  -j, --jobs N      convert N files at a time (default: one per processor)\n"
           "  --filter PATH     load this filter library instead of the one beside wpgtool\n"
           "  -h, --help        show this help and exit\n"
           "  --version         show the version and exit\n"
           "\n"
           "Transparent pixels are flattened onto white. Outputs appear only when complete;\n"
           "an existing file is never replaced without --force, and never an input of the\n"
           "same run, however its name is spelled.\n"
           "Exit status: 0 when every file converted, 1 when any failed, 2 on usage errors.\n";
}

bool parseArguments(const std::vector<std::string>& args, Options& options, std::string& error)
{
    std::vector<Pending> pending;
    bool onlyFiles = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (onlyFiles || arg.size() < 2 || arg[0] != '-') {
            if (options.command == Command::None && !onlyFiles) {
                if (arg == "info") {
                    options.command = Command::Info;
                } else if (arg == "decode") {
                    options.command = Command::Decode;
                } else if (arg == "encode") {
                    options.command = Command::Encode;
                } else {
                    error = "unknown command '" + arg + "' (use info, decode or encode)";
                    return false;
                }
                continue;
            }
            options.inputs.push_back(arg);
            continue;
        }
        if (arg == "--") {
            onlyFiles = true;
            continue;
        }
        const OptionRule* rule = nullptr;
        std::string value;
        bool hasValue = false;
        std::string spelled;
        if (arg[1] == '-') {
            const size_t eq = arg.find('=');
            const std::string name = arg.substr(2, eq == std::string::npos ? eq : eq - 2);
            spelled = "--" + name;
            for (const auto& s : OPTIONS) {
                if (name == s.longName) {
                    rule = &s;
                }
            }
            if (rule != nullptr && eq != std::string::npos) {
                if (!rule->takesValue) {
                    error = "option " + spelled + " takes no value";
                    return false;
                }
                value = arg.substr(eq + 1);
                hasValue = true;
            }
        } else {
            spelled = arg.substr(0, 2);
            for (const auto& s : OPTIONS) {
                if (s.shortName != 0 && arg[1] == s.shortName) {
                    rule = &s;
                }
            }
            if (rule != nullptr && arg.size() > 2) {
                if (!rule->takesValue) {
                    error = "option " + spelled + " takes no value";
                    return false;
                }
                value = arg.substr(2);
                hasValue = true;
            }
        }
        if (rule == nullptr) {
            error = "unknown option '" + arg + "'";
            return false;
        }
        if (rule->takesValue && !hasValue) {
            if (i + 1 >= args.size()) {
                error = "option " + spelled + " needs a value";
                return false;
            }
            value = args[++i];
        }
        pending.push_back({rule, value, spelled});
    }

    // Options are checked once the command is known, wherever they stood.
    for (const Pending& p : pending) {
        const Command* only = p.rule->only;
        if (only[0] != Command::None && options.command != Command::None &&
            options.command != only[0] && options.command != only[1]) {
            error = "option " + p.spelled + " is not used by the " + commandName(options.command) +
                    " command";
            return false;
        }
        if (!apply(p, options, error)) {
            return false;
        }
    }
    if (options.help || options.version) {
        return true;
    }
    if (options.command == Command::None) {
        error = "no command given";
        return false;
    }
    if (options.inputs.empty()) {
        error = std::string("no input files given to ") + commandName(options.command);
        return false;
    }
    if (!options.output.empty() && !options.outputDir.empty()) {
        error = "use either -o or -d, not both";
        return false;
    }
    if (!options.output.empty() && options.inputs.size() > 1) {
        error = "-o names one output, but " + std::to_string(options.inputs.size()) +
                " inputs were given (use -d DIR for many)";
        return false;
    }
    if (options.command == Command::Decode && !options.output.empty()) {
        if (options.formatGiven) {
            error = "--format is for outputs named by -d or beside the input; -o goes by its "
                    "extension";
            return false;
        }
        if (!formatFromExtension(options.output, options.format)) {
            error = "cannot tell the output format from '" + options.output +
                    "' (name it .png, .pnm, .pbm, .pgm or .ppm)";
            return false;
        }
    }
    OutputFormat other;
    if (options.command == Command::Encode && !options.output.empty() &&
        formatFromExtension(options.output, other)) {
        error = "encode writes WPG files, but '" + options.output + "' is named as a " +
                formatLabel(other) + " file (name the output .wpg)";
        return false;
    }
    if (options.command == Command::Decode && options.output.empty() && !options.formatGiven &&
        !pngSupported()) {
        options.format = OutputFormat::Pnm;
    }
    if (options.command == Command::Decode && options.format == OutputFormat::Png &&
        !pngSupported()) {
        error = "this build of wpgtool cannot write PNG; use --format pnm or a netpbm name";
        return false;
    }
    return true;
}

}  // namespace wpgtool
