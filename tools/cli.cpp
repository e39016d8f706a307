/*
 * Turns the command line into an Options value and supplies the help texts and hints that go with
 * it. Reading takes two passes: lexArguments splits the arguments into options and words without
 * knowing the command, then takeCommand finds the command and applyOptions tests the options
 * against it, so an option may stand before the command or after it. The OPTIONS table serves both
 * passes. Checks that need the complete picture, such as outputs and standard input, run last and
 * are left out for --help and --version. Errors go back to the caller as text with a false result;
 * nothing is printed here.
 */
#include "cli.h"

#include <cstdint>
#include <cstdlib>

#include "fs_util.h"

namespace wpgtool
{

namespace
{

constexpr int MAX_JOBS = 256;

// One row of the option table. A shortName of 0 means there is no short form. When an option
// belongs to fewer than three commands, the spare slots repeat one of them, because a None in the
// first slot opens the option to every command.
struct OptionRule {
    const char* longName;
    char shortName;
    bool takesValue;
    // Commands that accept the option; None stands for every command.
    Command only[3];
};

// A new option needs a row here, a branch in apply and a line in the help texts; a name that apply
// does not know would be accepted and have no effect.
const OptionRule OPTIONS[] = {
    {"json", 0, false, {Command::Info, Command::Check, Command::Check}},
    {"strict", 0, false, {Command::Check, Command::Check, Command::Check}},
    {"output", 'o', true, {Command::Decode, Command::Encode, Command::Encode}},
    {"dir", 'd', true, {Command::Decode, Command::Encode, Command::Encode}},
    {"format", 0, true, {Command::Decode, Command::Decode, Command::Decode}},
    {"keep-partial", 0, false, {Command::Decode, Command::Decode, Command::Decode}},
    {"depth", 0, true, {Command::Encode, Command::Encode, Command::Encode}},
    {"reduce", 0, false, {Command::Encode, Command::Encode, Command::Encode}},
    {"force", 'f', false, {Command::Decode, Command::Encode, Command::Encode}},
    {"skip-existing", 'n', false, {Command::Decode, Command::Encode, Command::Encode}},
    {"jobs", 'j', true, {Command::Decode, Command::Encode, Command::Encode}},
    {"max-pixels", 0, true, {Command::Decode, Command::Encode, Command::Check}},
    {"filter", 0, true, {Command::None, Command::None, Command::None}},
    {"help", 'h', false, {Command::None, Command::None, Command::None}},
    {"version", 0, false, {Command::None, Command::None, Command::None}},
};

// These are also the words commandFromName accepts, so changing one changes the command line
// itself and not just the messages.
const char* commandName(Command command)
{
    switch (command) {
    case Command::Info: return "info";
    case Command::Decode: return "decode";
    case Command::Encode: return "encode";
    case Command::Check: return "check";
    case Command::None: break;
    }
    return "";
}

// The name of a format for use in messages; formatExtension gives the form used in file names.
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

// Takes digits alone, so a sign, a space or an empty text is refused. The value is left untouched
// on failure.
bool parseInt(const std::string& text, int lo, int hi, int& value)
{
    // Nine digits reach 999999999 at most, which fits a 32-bit int, so the sum below cannot
    // overflow before the range is tested.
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

// A whole number of up to 18 digits, so that it cannot overflow.
bool parseCount(const std::string& text, uint64_t& value)
{
    if (text.empty() || text.size() > 18) {
        return false;
    }
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    value = v;
    return true;
}

// An option as read but not yet judged: it waits here until the command is known. The rule points
// into OPTIONS, and the value is empty for an option that takes none.
struct Pending {
    const OptionRule* rule;
    std::string value;
    std::string spelled;  // as the user wrote it, for messages
};

// Stores one option in the Options value, checking the value on the way. Whether the command
// accepts the option has been settled by applyOptions. The order of options matters little: a
// repeated -o or -d is refused, while for the other options with a value the last one wins.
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
        // The process's own standard output, written as -o - writes it.
        target = name == "output" && v == "/dev/stdout" ? "-" : v;
    } else if (name == "format") {
        // The value is dressed up as a file name, so --format and the extension of an output go
        // through the same parser and accept the same names.
        if (!formatFromExtension("x." + v, o.format)) {
            error = "unknown format '" + v + "' (use --format png, pnm, pbm, pgm or ppm)";
            return false;
        }
        // Remembered apart from the format, since checkOutputs must tell a format the user asked
        // for from the default.
        o.formatGiven = true;
    } else if (name == "depth") {
        if (v != "1" && v != "4" && v != "8") {
            error = "depth must be 1, 4 or 8, not '" + v + "'";
            return false;
        }
        // The test above leaves a single digit, so '8' - '0' gives 8.
        o.depth = v[0] - '0';
    } else if (name == "keep-partial") {
        o.keepPartial = true;
    } else if (name == "strict") {
        o.strict = true;
    } else if (name == "reduce") {
        o.reduce = true;
    } else if (name == "force") {
        o.force = true;
    } else if (name == "skip-existing") {
        o.skipExisting = true;
    } else if (name == "jobs") {
        if (!parseInt(v, 1, MAX_JOBS, o.jobs)) {
            error = "the number of jobs must be a whole number from 1 to " +
                    std::to_string(MAX_JOBS) + ", not '" + v + "'";
            return false;
        }
    } else if (name == "max-pixels") {
        if (!parseCount(v, o.maxPixels)) {
            error = "the pixel limit must be a whole number (0 for none), not '" + v + "'";
            return false;
        }
    } else if (name == "filter") {
        o.filterPath = v;
    } else if (name == "help") {
        o.help = true;
    } else if (name == "version") {
        o.version = true;
    }
    // Reached with an empty value by --output, --dir and --filter; format, depth, jobs and
    // max-pixels have already refused it with messages of their own.
    if (p.rule->takesValue && v.empty()) {
        error = "option " + p.spelled + " needs a non-empty value";
        return false;
    }
    return true;
}

// ---- help ------------------------------------------------------------------

const char* const EXIT_STATUS_TEXT =
    "Exit status: 0 when every file converted, 1 when any failed, 2 on usage errors.\n";

// Shared by the help of all commands, so the wording is kept in one place.
const char* const COMMON_OPTIONS_TEXT =
    "  --filter PATH     load this filter library instead of the one beside wpgtool\n"
    "  -h, --help        show this help and exit\n";

// The default is written out as text, 16384 times 16384 being 268435456, and does not follow a
// change of the number elsewhere.
const char* const MAX_PIXELS_TEXT =
    "  --max-pixels N    refuse an image of more than N pixels before reading its\n"
    "                    pixels (default 268435456, 16384 x 16384; 0: no limit)\n";

const char* const BUNDLING_TEXT =
    "Short options may be bundled: -fj8 is -f -j 8, and -fo OUT is -f -o OUT.\n"
    "An input named - is standard input (it needs -o); pipes may be named too.\n";

const char* const OUTPUT_SAFETY_TEXT =
    "Outputs appear only when complete; an existing file is never replaced without\n"
    "--force, and never an input of the same run, however its name is spelled.\n"
    "An output that is a device, FIFO or socket is written into, never replaced.\n";

// The first literal is wrapped in std::string so that the + signs join strings; two plain literals
// cannot be added. The line for encode depends on whether this build reads PNG.
std::string overviewHelp()
{
    return std::string(
               "Usage: wpgtool [--filter PATH] COMMAND [OPTIONS] FILE...\n"
               "\n"
               "Commands:\n"
               "  info FILE...      show the first bitmap of each WPG file: width, height,\n"
               "                    bits per pixel, uncompressed size and compression\n"
               "  decode IN.wpg...  convert WPG files to PNG or netpbm (PBM, PGM, PPM)\n") +
           (pngInputSupported()
                ? "  encode IN...      convert PNG or netpbm images to WPG\n"
                : "  encode IN...      convert netpbm images (PBM, PGM, PPM) to WPG\n") +
           "  check FILE...     load each WPG file whole, list its records and report\n"
           "                    every fault found, without writing anything\n"
           "\n"
           "Options:\n" +
           COMMON_OPTIONS_TEXT +
           "  --version         show the version and exit\n"
           "\n"
           "'wpgtool COMMAND --help' describes a command and its options.\n" +
           EXIT_STATUS_TEXT;
}

std::string infoHelp()
{
    return std::string("Usage: wpgtool info [--json] FILE...\n"
                       "\n"
                       "Shows the first bitmap of each WPG file: width, height, bits per pixel,\n"
                       "uncompressed size and compression.\n"
                       "\n"
                       "Options:\n"
                       "  --json            print one JSON object per file, one per line\n") +
           COMMON_OPTIONS_TEXT + "\n" +
           "Exit status: 0 when every file is a WPG raster file, 1 when any is not, 2 on\n"
           "usage errors.\n";
}

// The shared texts follow the command's own options in a fixed order: limits, common options,
// bundling, output rules, exit status.
std::string decodeHelp()
{
    return std::string(
               "Usage: wpgtool decode [OPTIONS] IN.wpg...\n"
               "\n"
               "Converts WPG files to PNG or netpbm images, at each file's own depth and with\n"
               "its colours. Without -o or -d each output goes beside its input, named after\n"
               "it.\n"
               "\n"
               "Options:\n"
               "  -o, --output OUT  the output file, in the format its extension names (.png,\n"
               "                    .pnm, .pbm, .pgm or .ppm); one input only. - is\n"
               "                    standard output (PNG unless --format says otherwise)\n"
               "  -d, --dir DIR     write the outputs into DIR, created if missing\n"
               "  --format FMT      png (the default), pnm, pbm, pgm or ppm, for outputs named\n"
               "                    by -d or beside the input, and for -o -; with another -o\n"
               "                    it must agree with the extension. pnm picks PBM for\n"
               "                    black and white, PGM for gray, else PPM\n"
               "  --keep-partial    when the data ends early or a row runs past its length,\n"
               "                    still write the rows delivered, the rest as index 0, and\n"
               "                    say so inside the output (the file still counts as\n"
               "                    failed; with no row delivered nothing is written)\n"
               "  -f, --force       overwrite outputs that exist\n"
               "  -n, --skip-existing\n"
               "                    skip inputs whose output exists, to resume a batch\n"
               "  -j, --jobs N      convert N files at a time (default: one per processor)\n") +
           MAX_PIXELS_TEXT + COMMON_OPTIONS_TEXT + "\n" + BUNDLING_TEXT + OUTPUT_SAFETY_TEXT +
           EXIT_STATUS_TEXT;
}

// Names PNG as an input just when the build can read it, as overviewHelp does, so both texts have
// to change together.
std::string encodeHelp()
{
    return std::string("Usage: wpgtool encode [OPTIONS] IN...\n"
                       "\n") +
           (pngInputSupported() ? "Converts PNG or netpbm images (PBM, PGM, PPM) to WPG files.\n"
                                : "Converts netpbm images (PBM, PGM, PPM) to WPG files; this\n"
                                  "build does not read PNG.\n") +
           "Without -o or -d each output goes beside its input, named after it.\n"
           "\n"
           "Options:\n"
           "  -o, --output OUT  the output file (.wpg); one input only; - is standard output\n"
           "  -d, --dir DIR     write the outputs into DIR, created if missing\n"
           "  --depth 1|4|8     bits per pixel of the WPG file; the default is the smallest\n"
           "                    that holds the image's colours exactly (depth 1 holds black\n"
           "                    and white only)\n"
           "  --reduce          reduce an image with more colours than the depth holds:\n"
           "                    median cut at depth 4 or 8 (8 when no depth is given), black\n"
           "                    and white by luminance at depth 1\n"
           "  -f, --force       overwrite outputs that exist\n"
           "  -n, --skip-existing\n"
           "                    skip inputs whose output exists, to resume a batch\n"
           "  -j, --jobs N      convert N files at a time (default: one per processor)\n" +
           MAX_PIXELS_TEXT + COMMON_OPTIONS_TEXT + "\n" + BUNDLING_TEXT +
           "Transparent pixels are flattened onto white.\n" + OUTPUT_SAFETY_TEXT + EXIT_STATUS_TEXT;
}

std::string checkHelp()
{
    return std::string("Usage: wpgtool check [--json] [--strict] FILE...\n"
                       "\n"
                       "Loads each WPG file whole through the filter, without writing anything,\n"
                       "lists its records and reports what is wrong with it. Errors, exactly\n"
                       "where decode fails: the load fails, the bitmap is empty, the data ends\n"
                       "before the last row, a row runs past its length. Warnings, for what\n"
                       "decode accepts: pixels use indexes that the colour map does not give,\n"
                       "the bitmap record's length disagrees with its data, records lie between\n"
                       "the bitmap and the end record, bytes follow the end record, there is no\n"
                       "end record, a header field that other readers refuse.\n"
                       "\n"
                       "Options:\n"
                       "  --json            print one JSON object per file, one per line\n"
                       "  --strict          fail a file on warnings too\n") +
           MAX_PIXELS_TEXT + COMMON_OPTIONS_TEXT + "\n" +
           "Exit status: 0 when no file has errors (with --strict: nor warnings), 1 when\n"
           "any has, 2 on usage errors.\n";
}

// ---- reading the arguments ---------------------------------------------------

struct Lexed {
    // In the order given, which is the order they are applied in and so decides which faulty
    // option is reported.
    std::vector<Pending> options;
    std::vector<std::string> words;   // the command and the files, in order
    size_t filesOnlyFrom = SIZE_MAX;  // words from here on came after "--"
    std::string error;                // the first problem, if any
};

// Needs the full name: an abbreviation such as --out is unknown.
const OptionRule* longRule(const std::string& name)
{
    for (const auto& rule : OPTIONS) {
        if (name == rule.longName) {
            return &rule;
        }
    }
    return nullptr;
}

// The test for 0 keeps options without a short form out of the comparison.
const OptionRule* shortRule(char name)
{
    for (const auto& rule : OPTIONS) {
        if (rule.shortName != 0 && rule.shortName == name) {
            return &rule;
        }
    }
    return nullptr;
}

// Keeps the first problem, because the reading goes on and later ones may merely follow from it.
void noteError(Lexed& lexed, const std::string& error)
{
    if (lexed.error.empty()) {
        lexed.error = error;
    }
}

// "--name", "--name=value" or "--name value"; returns the index of the last
// argument it used.
size_t lexLong(const std::vector<std::string>& args, size_t i, Lexed& lexed)
{
    const std::string& arg = args[i];
    const size_t eq = arg.find('=');
    // For --jobs=8 the sign is at 6, so four characters from position 2 give "jobs". Without a
    // sign the length is npos and substr takes the rest. The first sign splits, so --output=a=b
    // has the value a=b.
    const std::string name = arg.substr(2, eq == std::string::npos ? eq : eq - 2);
    const std::string spelled = "--" + name;
    const OptionRule* rule = longRule(name);
    if (rule == nullptr) {
        noteError(lexed, "unknown option '" + arg + "'");
        return i;
    }
    if (eq != std::string::npos) {
        if (!rule->takesValue) {
            noteError(lexed, "option " + spelled + " takes no value");
            return i;
        }
        // An empty value, as in --jobs=, is passed on and refused later by apply.
        lexed.options.push_back({rule, arg.substr(eq + 1), spelled});
        return i;
    }
    if (!rule->takesValue) {
        lexed.options.push_back({rule, "", spelled});
        return i;
    }
    if (i + 1 >= args.size()) {
        noteError(lexed, "option " + spelled + " needs a value");
        return i;
    }
    // The next argument is taken whatever it looks like: in --output --force, the word --force
    // becomes the output's name.
    lexed.options.push_back({rule, args[i + 1], spelled});
    return i + 1;
}

// One or more short options in one argument, as getopt reads them: "-f",
// "-fj8", "-fo OUT", "-oOUT". The first that takes a value takes the rest
// of the argument, or the next argument when nothing is left.
size_t lexShort(const std::vector<std::string>& args, size_t i, Lexed& lexed)
{
    const std::string& arg = args[i];
    // Starts at 1 to step over the dash. For -fj8 the f is stored as a flag, then j takes "8" and
    // ends the argument; for -fo OUT nothing is left after o, so the next argument is used and its
    // index returned.
    for (size_t k = 1; k < arg.size(); ++k) {
        const std::string spelled = std::string("-") + arg[k];
        const OptionRule* rule = shortRule(arg[k]);
        if (rule == nullptr) {
            noteError(lexed, "unknown option '" + spelled + "'" +
                                 (arg.size() > 2 ? " in '" + arg + "'" : std::string()));
            return i;
        }
        if (!rule->takesValue) {
            lexed.options.push_back({rule, "", spelled});
            continue;
        }
        if (k + 1 < arg.size()) {
            // An equals sign has no special meaning here: -j=8 gives the value "=8", which
            // parseInt then refuses.
            lexed.options.push_back({rule, arg.substr(k + 1), spelled});
            return i;
        }
        if (i + 1 >= args.size()) {
            noteError(lexed, "option " + spelled + " needs a value");
            return i;
        }
        lexed.options.push_back({rule, args[i + 1], spelled});
        return i + 1;
    }
    return i;
}

// Splits the arguments into options and words, reading on past a problem so
// that the command is still found for the hint that follows the error.
Lexed lexArguments(const std::vector<std::string>& args)
{
    Lexed lexed;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone - is a word, being the name of standard input, and so is an empty argument. Once
        // "--" has been seen everything is a word, a second "--" included.
        if (lexed.filesOnlyFrom != SIZE_MAX || arg.size() < 2 || arg[0] != '-') {
            lexed.words.push_back(arg);
        } else if (arg == "--") {
            // For decode -- -x.wpg this is 1, after the command; for -- decode it is 0, which
            // tells takeCommand that no word can be the command.
            lexed.filesOnlyFrom = lexed.words.size();
        } else if (arg[1] == '-') {
            // The lexers return the last argument they used, and the loop's own step moves past
            // it.
            i = lexLong(args, i, lexed);
        } else {
            i = lexShort(args, i, lexed);
        }
    }
    return lexed;
}

bool commandFromName(const std::string& name, Command& command)
{
    for (Command c : {Command::Info, Command::Decode, Command::Encode, Command::Check}) {
        if (name == commandName(c)) {
            command = c;
            return true;
        }
    }
    return false;
}

// The first word names the command, unless it came after "--".
bool takeCommand(const Lexed& lexed, Options& options, std::string& error)
{
    // Not an error yet: --help and --version work without a command, and parseArguments complains
    // later when neither was given.
    if (lexed.words.empty() || lexed.filesOnlyFrom == 0) {
        options.inputs = lexed.words;
        return true;
    }
    if (!commandFromName(lexed.words.front(), options.command)) {
        error = "unknown command '" + lexed.words.front() + "' (use info, decode, encode or check)";
        return false;
    }
    options.inputs.assign(lexed.words.begin() + 1, lexed.words.end());
    return true;
}

// Options are checked once the command is known, wherever they stood.
bool applyOptions(const Lexed& lexed, Options& options, std::string& error)
{
    for (const Pending& p : lexed.options) {
        const Command* only = p.rule->only;
        // Without a command every option passes, so that the user hears that the command is
        // lacking and not that an option does not fit.
        if (only[0] != Command::None && options.command != Command::None &&
            options.command != only[0] && options.command != only[1] &&
            options.command != only[2]) {
            error = "option " + p.spelled + " is not used by the " + commandName(options.command) +
                    " command";
            return false;
        }
        if (!apply(p, options, error)) {
            return false;
        }
    }
    return true;
}

// Judges -o, -d and the overwrite options together, before any file is converted. For decode it
// also settles the format: the extension of the output replaces the value in options.format.
bool checkOutputs(Options& options, std::string& error)
{
    if (!options.output.empty() && !options.outputDir.empty()) {
        error = "use either -o or -d, not both";
        return false;
    }
    if (!options.output.empty() && options.inputs.size() > 1) {
        error = "-o names one output, but " + std::to_string(options.inputs.size()) +
                " inputs were given (use -d DIR for many)";
        return false;
    }
    if (options.force && options.skipExisting) {
        error = "use either --force or --skip-existing, not both";
        return false;
    }
    // -o names a file: a folder there would only be found after all the work.
    if (!options.output.empty() && options.output != "-") {
        const bool folder = isDirectory(options.output);
        std::string stem = options.output;
        // Takes off trailing separators to look at what stands before them, but keeps a name that
        // is just the root. With -o out.png/ and a plain file out.png, the message can then say
        // that out.png is not a folder.
        while (stem.size() > 1 && endsWithSeparator(stem)) {
            stem.pop_back();
        }
        if (endsWithSeparator(options.output) && !folder && pathExists(stem)) {
            error = "-o " + options.output + ": " + stem + " is not a folder";
            return false;
        }
        // A name ending in a separator is treated as a folder even when nothing exists there.
        if (folder || endsWithSeparator(options.output)) {
            error = "-o " + options.output +
                    " is a folder; -o names the output file (use -d to write into a folder)";
            return false;
        }
    }
    // Standard output and a name without a format's extension (a device, a
    // FIFO) take --format, PNG by default.
    OutputFormat named;
    // named has a value only when this is true, which is why its use below is tied to it.
    const bool extensionNames = options.output != "-" && formatFromExtension(options.output, named);
    // A FIFO called pipe keeps the format from --format, while one called pipe.png goes to the
    // next branch and must agree with its extension like a file.
    if (options.command == Command::Decode && !options.output.empty() && !extensionNames &&
        options.output != "-" && isSpecialFile(options.output)) {
        // Written into in place: the format comes from --format.
    } else if (options.command == Command::Decode && !options.output.empty() &&
               options.output != "-") {
        // formatGiven matters here: -o out.ppm alone is fine although the default is PNG, but
        // --format png with -o out.ppm is refused.
        if (options.formatGiven && extensionNames && named != options.format) {
            error = "--format " + std::string(formatExtension(options.format)) +
                    " disagrees with the output's extension (" + options.output + ")";
            return false;
        }
        if (!formatFromExtension(options.output, options.format)) {
            error = "cannot tell the output format from '" + options.output +
                    "' (name it .png, .pnm, .pbm, .pgm or .ppm)";
            return false;
        }
    }
    OutputFormat other;
    // Only names with an image extension are refused; any other name is accepted for encode,
    // whatever its ending.
    if (options.command == Command::Encode && options.output != "-" && !options.output.empty() &&
        formatFromExtension(options.output, other)) {
        error = "encode writes WPG files, but '" + options.output + "' is named as a " +
                formatLabel(other) + " file (name the output .wpg)";
        return false;
    }
    return true;
}

// Standard input may be read once, and has no name to name an output after.
bool checkStandardInput(const Options& options, std::string& error)
{
    size_t uses = 0;
    for (const std::string& input : options.inputs) {
        uses += input == "-" ? 1 : 0;
    }
    // Holds for info and check as well, since a second read of the stream would find it at its
    // end.
    if (uses > 1) {
        error = "standard input (-) is named " + std::to_string(uses) +
                " times, but it can be read only once";
        return false;
    }
    // -d does not help here, because it names the outputs after the inputs too; info and check
    // write no output and may read standard input freely.
    if (uses == 1 && options.output.empty() &&
        (options.command == Command::Decode || options.command == Command::Encode)) {
        error = "standard input (-) has no name to name its output after (use -o OUT, or -o - "
                "for standard output)";
        return false;
    }
    return true;
}

// True for a name that the command would write, by its extension.
bool namedAsOutput(Command command, const std::string& path)
{
    OutputFormat format;
    if (command == Command::Decode) {
        return formatFromExtension(path, format);
    }
    const size_t dot = path.rfind('.');
    // The dot and three letters make four characters, so a.wpg passes with 5 - 1. The search for
    // the dot is tested first, as the subtraction means nothing without one.
    if (command != Command::Encode || dot == std::string::npos || path.size() - dot != 4) {
        return false;
    }
    std::string ext = path.substr(dot + 1);
    for (char& c : ext) {
        // Lowers ASCII letters by hand, so the result does not depend on the locale and IN.WPG
        // counts too.
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return ext == "wpg";
}

// "wpgtool decode in.wpg out.png" names its output the way convert does; the
// tool takes every word as an input, so it would convert in.wpg beside itself
// and then fail on out.png. A last name that does not exist and is named as
// an output is taken for that mistake, before any work.
bool checkTrailingOutputName(const Options& options, std::string& error)
{
    // A single input cannot be this mistake, and with -o or -d the user has already said where the
    // output goes.
    if (options.inputs.size() < 2 || !options.output.empty() || !options.outputDir.empty()) {
        return true;
    }
    const std::string& last = options.inputs.back();
    // A last name that exists is a real input, whatever its extension.
    if (!namedAsOutput(options.command, last) || pathExists(last)) {
        return true;
    }
    error = last + " does not exist, so it is no input; to name the output file, use -o " + last;
    return false;
}

}  // namespace

std::string helpText(Command command)
{
    switch (command) {
    case Command::Info: return infoHelp();
    case Command::Decode: return decodeHelp();
    case Command::Encode: return encodeHelp();
    case Command::Check: return checkHelp();
    case Command::None: break;
    }
    return overviewHelp();
}

// Meant to follow an error message; it points to the command's own help when the command is known
// and to the general help otherwise.
std::string helpHint(Command command)
{
    return command == Command::None
               ? std::string("see 'wpgtool --help'")
               : std::string("see 'wpgtool ") + commandName(command) + " --help'";
}

// The steps depend on each other: the command is needed to test the options, and the options to
// test the outputs. On failure options may be partly filled, and the command in it can still be
// used for helpHint.
bool parseArguments(const std::vector<std::string>& args, Options& options, std::string& error)
{
    const Lexed lexed = lexArguments(args);
    // Called before the lexing error is reported, so that the hint after the error can name the
    // command. The lexing error then takes the place of one about the command.
    const bool commandKnown = takeCommand(lexed, options, error);
    if (!lexed.error.empty()) {
        error = lexed.error;
        return false;
    }
    if (!commandKnown) {
        return false;
    }
    if (!applyOptions(lexed, options, error)) {
        return false;
    }
    // Comes before the checks for a command and for inputs, so decode --help works without files.
    // The options have been applied by then, so a faulty one is still reported.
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
    // The first check that fails sets the error and stops the chain. checkTrailingOutputName may
    // touch the file system, and so may checkOutputs, but neither writes.
    return checkOutputs(options, error) && checkStandardInput(options, error) &&
           checkTrailingOutputName(options, error);
}

// Starts from the host's defaults, so the limits other than the pixel count keep their values.
WpgHostLimits toolLimits(uint64_t maxPixels)
{
    WpgHostLimits limits = wpgHostDefaultLimits();
    limits.maxPixels = maxPixels;
    return limits;
}

// Adds the advice just for a limit that was exceeded; for other failures --max-pixels would be no
// help, and their text is passed on unchanged.
std::string limitText(int32_t status, const char* text)
{
    return status == WPG_HOST_ERR_LIMIT ? std::string(text) + " (raise it with --max-pixels)"
                                        : std::string(text);
}

}  // namespace wpgtool
