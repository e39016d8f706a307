// wpgtool check: a file loaded through the filter and its records listed,
// with every fault found in either.
#ifndef WPGTOOL_CHECK_H
#define WPGTOOL_CHECK_H

#include <cstdint>
#include <string>
#include <vector>

#include "cli.h"
#include "hostkit/wpghost.h"

namespace wpgtool
{

struct CheckProblem {
    bool error = false;   // an error fails the file; a warning only with --strict
    std::string kind;     // a short name that scripts can match
    uint64_t offset = 0;  // the file offset the problem is seen at
    std::string message;
};

// Where a bitmap's pixel data lies and how its packets end, measured from
// the bytes with the row loop the filter runs (rows are not decoded).
struct PixelDataExtent {
    uint64_t start = 0;
    uint64_t end = 0;           // just past the last byte the rows take
    uint32_t rows = 0;          // whole rows the bytes hold
    bool endsEarly = false;     // the bytes end before the last row
    bool overrun = false;       // a row other than the last runs past its length
    uint64_t lastRowStart = 0;  // where the packets of the last row walked begin
};

// Walks the packets of `height` rows of `rowBytes` bytes from `start`.
PixelDataExtent measurePixelData(const uint8_t* bytes, uint64_t size, uint64_t start,
                                 uint32_t rowBytes, uint32_t height);

struct CheckReport {
    std::string file;
    std::vector<CheckProblem> problems;
    std::vector<std::string> recordLines;  // one line a record, as listed
    std::string summary;                   // size and depth, when the filter read them
    bool hasErrors() const;
    bool hasWarnings() const;
};

// Checks the bytes of one file; an image past the limits is not loaded.
CheckReport checkBytes(const WpgHostFilter* filter, const std::string& name,
                       const std::vector<uint8_t>& bytes, const WpgHostLimits& limits);

// Reads and checks one file; a file that cannot be read gets a report too.
CheckReport checkFile(const WpgHostFilter* filter, const std::string& path,
                      const WpgHostLimits& limits);

// The report as the tool prints it: text lines, or one JSON object and a line.
std::string formatReport(const CheckReport& report, bool passed, bool json);

// The sentence for a bitmap without pixels, as check and decode give it.
std::string emptyBitmapSentence(int32_t width, int32_t height);

// Exit status: 0 when no file has errors (nor, with --strict, warnings), else 1.
int runCheck(const Options& options, const WpgHostFilter* filter);

}  // namespace wpgtool

#endif
