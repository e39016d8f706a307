/*
 * Loads WPG files through the filter, walks their records and packets, and prints what it finds as
 * text or JSON. runCheck reads one input at a time into memory and hands the bytes to checkBytes,
 * which lists the records first and then goes on to checkLoad. checkLoad runs the filter with
 * checkRow as the row callback and uses measurePixelData to turn a failed or odd row into a file
 * offset. The layout and tail checks come last and need a load that succeeded, since they rely on
 * where the pixel data ends. Findings gather in one CheckReport, in the order they were added.
 */
#include "check.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <sys/stat.h>

#include "fs_util.h"
#include "host/wpgflt.h"
#include "messages.h"
#include "std_streams.h"

namespace wpgtool
{

namespace
{

constexpr int32_t TYPE_BITMAP1 = 0x0B;
constexpr int32_t TYPE_BITMAP2 = 0x14;
constexpr int32_t TYPE_END = 0x10;
constexpr uint64_t BITMAP1_DATA = 10;  // the five head words
constexpr uint64_t BITMAP2_DATA = 20;  // ten leading bytes, then the five words
// checkTail copies this many bytes in front of the tail it lists, and takes them off again when it
// turns tail offsets into file offsets.
constexpr uint64_t HEADER_BYTES = 16;
// Records kept for the listing; a real file has a handful, a hostile one may
// claim millions of two-byte records.
constexpr uint64_t RECORDS_KEPT = 65536;

// A packet's first byte picks its kind: 0x00 repeats rows, 0x01 to 0x7F is a count of literal
// bytes, 0x80 is a run whose count follows, and 0x81 to 0xFF hold a run's count in the low seven
// bits, so 0x85 is a run of five.
constexpr uint8_t PACKET_REPEAT = 0x00;
constexpr uint8_t PACKET_FF_RUN = 0x80;
constexpr uint8_t RUN_COUNT_MASK = 0x7F;

// The kind is matched by scripts, so it has to stay the same when the message is reworded.
void addProblem(CheckReport& report, bool error, const char* kind, uint64_t offset,
                const std::string& message)
{
    report.problems.push_back(CheckProblem{error, kind, offset, message});
}

std::string recordName(int32_t type)
{
    switch (type) {
    case 0x0F: return "start";
    case 0x0E: return "colour map";
    case TYPE_BITMAP1: return "bitmap";
    case TYPE_BITMAP2: return "bitmap (second form)";
    case TYPE_END: return "end";
    default: break;
    }
    return "other";
}

std::string describeRecord(const WpgHostRecord& r)
{
    // A one-byte type such as 0x0B needs five characters with the terminator; snprintf cuts
    // whatever would not fit.
    char type[8];
    std::snprintf(type, sizeof type, "0x%02X", static_cast<unsigned>(r.type));
    std::string line = std::to_string(r.offset) + ": " + recordName(r.type) + " record (" + type +
                       "), " + std::to_string(r.length) + " bytes";
    // A bitmap record whose depth is zero is listed without a size.
    if ((r.type == TYPE_BITMAP1 || r.type == TYPE_BITMAP2) && r.depth != 0) {
        line += ", " + std::to_string(r.width) + " x " + std::to_string(r.height) + " pixels, " +
                std::to_string(r.depth) + " bits per pixel";
    }
    if (!r.complete) {
        line += ", cut short";
    }
    return line;
}

// Counts the rows of a load and finds the first pixel whose index the file's
// colour map does not give.
struct RowCheck {
    uint32_t rows = 0;
    // Set once, on row 0, and read for the rows after it, so the callback depends on row 0 coming
    // first.
    uint32_t limit = 0;  // indexes from here on are past the colour map; 0: none are
    uint64_t pastPixels = 0;
    // The three values below mean something only when pastPixels is not zero.
    uint32_t firstRow = 0;
    uint32_t firstColumn = 0;
    uint32_t firstIndex = 0;
    // One row of unpacked indexes, reused from row to row; it stays empty when limit is 0.
    std::vector<uint8_t> indexes;
};

int32_t checkRow(void* context, const WpgHostImage* image, int32_t rowIndex,
                 const uint8_t* row) noexcept
{
    auto& check = *static_cast<RowCheck*>(context);
    const auto width = static_cast<uint32_t>(image->width);
    if (rowIndex == 0) {
        // At 4 bits there are 16 possible indexes; with 10 colours given, limit becomes 10 and
        // indexes 10 to 15 count as past the map. A full map leaves limit at 0 and the rows are
        // not unpacked at all.
        const uint32_t entries = 1u << image->bitsPerPixel;
        const auto given = static_cast<uint32_t>(image->colorsUsed);
        // A 1-bit file is always black and white; a file without a colour
        // map is read with a gray ramp, so every index has its colour then.
        if (image->bitsPerPixel > 1 && given >= 1 && given < entries) {
            check.limit = given;
            check.indexes.resize(width);
        }
    }
    if (check.limit != 0) {
        wpgHostUnpackRow(row, width, image->bitsPerPixel, check.indexes.data());
        for (uint32_t x = 0; x < width; ++x) {
            if (check.indexes[x] < check.limit) {
                continue;
            }
            // The count is compared before it is raised, so the position is stored for the first
            // such pixel and later ones just add to the total.
            if (check.pastPixels++ == 0) {
                check.firstRow = static_cast<uint32_t>(rowIndex);
                check.firstColumn = x;
                check.firstIndex = check.indexes[x];
            }
        }
    }
    ++check.rows;
    return WPG_HOST_OK;
}

// The first bitmap record, when the listing kept it.
const WpgHostRecord* bitmapRecord(const WpgHostListing& listing)
{
    // The index is negative when there is no bitmap, and has to be tested before the cast makes it
    // a huge unsigned number. It can also lie beyond the records kept, in which case the callers
    // do without file offsets.
    if (listing.bitmapIndex < 0 ||
        static_cast<uint64_t>(listing.bitmapIndex) >= listing.storedCount) {
        return nullptr;
    }
    return &listing.records[listing.bitmapIndex];
}

uint64_t dataStart(const WpgHostRecord& bitmap)
{
    // The head words stand between the record's content and its packets, so content at 100 has its
    // packets at 110 in the first form and at 120 in the second.
    return bitmap.contentOffset + (bitmap.type == TYPE_BITMAP1 ? BITMAP1_DATA : BITMAP2_DATA);
}

// Releases a listing when it goes out of scope.
struct ListingGuard {
    // Points at a listing that was filled successfully; make the guard after the status test, and
    // do not copy it, or the listing would be freed twice.
    WpgHostListing* listing;
    ~ListingGuard()
    {
        wpgHostFreeListing(listing);
    }
};

// The records after the pixel data: the bytes from `from` on, listed behind
// the file's own header, so that a bitmap whose data runs past its record is
// followed from where its data really ends.
void checkTail(CheckReport& report, const std::vector<uint8_t>& bytes, uint64_t from)
{
    std::vector<uint8_t> tail(bytes.begin(), bytes.begin() + HEADER_BYTES);
    tail.insert(tail.end(), bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end());
    WpgHostListing listing;
    if (wpgHostListRecords(tail.data(), tail.size(), RECORDS_KEPT, &listing, nullptr) !=
        WPG_HOST_OK) {
        return;
    }
    const ListingGuard release{&listing};
    // Turns an offset in the tail into one in the file. With from at 1000 the shift is 984, so the
    // first record after the copied header, at 16 in the tail, is reported at 1000.
    const uint64_t shift = from - HEADER_BYTES;
    uint64_t between = 0;
    uint64_t betweenBytes = 0;
    // Counts up to the end record or the first record cut short. The size of a record is its own
    // header plus its content: one at 16 with content at 18 and length 5 adds 7 bytes.
    for (uint64_t i = 0; i < listing.storedCount; ++i) {
        const WpgHostRecord& r = listing.records[i];
        if (r.type == TYPE_END || !r.complete) {
            break;
        }
        ++between;
        betweenBytes += r.contentOffset - r.offset + r.length;
    }
    if (between != 0) {
        addProblem(report, false, "data-past-bitmap", from,
                   std::to_string(between) + (between == 1 ? " record" : " records") + " (" +
                       std::to_string(betweenBytes) + " bytes) " + (between == 1 ? "lies" : "lie") +
                       " between the bitmap and the end record; the filter reads only the "
                       "first bitmap");
    }
    if ((listing.problems & WPG_HOST_LIST_TRUNCATED) != 0) {
        addProblem(report, false, "no-end-record", listing.endOffset + shift,
                   "the file has no end record: it ends after " +
                       std::to_string(listing.endOffset + shift) + " bytes");
    } else if ((listing.problems & WPG_HOST_LIST_TRAILING) != 0) {
        // Both numbers are offsets in the tail, so the difference needs no shift.
        const uint64_t extra = tail.size() - listing.endOffset;
        addProblem(report, false, "trailing-bytes", listing.endOffset + shift,
                   std::to_string(extra) + (extra == 1 ? " byte follows" : " bytes follow") +
                       " the end record");
    }
}

// Warnings about the bitmap record's length and what follows its data.
void checkLayout(CheckReport& report, const std::vector<uint8_t>& bytes,
                 const WpgHostRecord& bitmap, const PixelDataExtent& extent)
{
    // With content at 100 and length 50 the record ends at 150. Pixel data ending at 160 gives a
    // warning that 60 bytes are taken, not 50, and the tail is followed from 160; data ending at
    // 140 also warns, but the tail starts at 150, because the record's spare bytes are not
    // records.
    const uint64_t recordEnd = bitmap.contentOffset + bitmap.length;
    const uint64_t needed = extent.end - bitmap.contentOffset;
    if (extent.end != recordEnd) {
        addProblem(report, false, "bitmap-length", bitmap.offset + 1,
                   "the bitmap record's length says " + std::to_string(bitmap.length) +
                       " bytes, but its head and pixel data take " + std::to_string(needed));
    }
    checkTail(report, bytes, extent.end > recordEnd ? extent.end : recordEnd);
}

// Loads the bytes through the filter; the errors it finds.
void checkLoad(CheckReport& report, const WpgHostFilter* filter, const std::vector<uint8_t>& bytes,
               const WpgHostListing& listing)
{
    const WpgHostSource source = wpgHostMemorySource(bytes.data(), bytes.size());
    WpgHostInfo info;
    WpgHostError failure;
    // Without a readable header there is no size to report and nothing to load, so this one error
    // stands for the whole load.
    if (wpgHostInfo(filter, &source, &info, &failure) != WPG_HOST_OK ||
        wpgHostCheckLoadable(&info, &UNLIMITED, &failure) != WPG_HOST_OK) {
        addProblem(report, true, "unreadable", 0, failure.text);
        return;
    }
    report.summary = std::to_string(info.width) + " x " + std::to_string(info.height) +
                     " pixels, " + std::to_string(info.bitsPerPixel) +
                     (info.bitsPerPixel == 1 ? " bit" : " bits") + " per pixel";
    RowCheck rows;
    WpgHostImage image;
    const int32_t status =
        wpgHostLoadRows(filter, &source, checkRow, &rows, &image, &UNLIMITED, &failure);
    const WpgHostRecord* bitmap = bitmapRecord(listing);
    PixelDataExtent extent;
    if (bitmap != nullptr) {
        extent = measurePixelData(bytes.data(), bytes.size(), dataStart(*bitmap),
                                  static_cast<uint32_t>(image.rowBytes),
                                  static_cast<uint32_t>(info.height));
    }
    if (status != WPG_HOST_OK) {
        // The filter's result tells a row that ran too long from data that ran out. The first is
        // placed at the start of the last row the walk reached, the second at the end of the file;
        // a failure that is neither gets offset 0.
        if (status == WPG_HOST_ERR_FORMAT && failure.filterResult == FLT_STOPPED) {
            addProblem(report, true, "row-overrun", extent.lastRowStart, failure.text);
        } else if (status == WPG_HOST_ERR_FORMAT &&
                   rows.rows < static_cast<uint32_t>(info.height)) {
            addProblem(report, true, "ends-early", bytes.size(), failure.text);
        } else {
            addProblem(report, true, "unreadable", 0, failure.text);
        }
    }
    if (rows.pastPixels != 0) {
        // Measures again with the offending row as the last one, so that lastRowStart is where its
        // packets begin: for firstRow 4 the walk covers five rows. Without a bitmap record to
        // start from, the offset is 0.
        const PixelDataExtent upTo =
            bitmap == nullptr
                ? PixelDataExtent{}
                : measurePixelData(bytes.data(), bytes.size(), dataStart(*bitmap),
                                   static_cast<uint32_t>(image.rowBytes), rows.firstRow + 1);
        addProblem(report, true, "index-past-colour-map", upTo.lastRowStart,
                   "pixel " + std::to_string(rows.firstColumn + 1) + " of row " +
                       std::to_string(rows.firstRow + 1) + " uses index " +
                       std::to_string(rows.firstIndex) + ", but the colour map gives only " +
                       std::to_string(rows.limit) + " colours (" + std::to_string(rows.pastPixels) +
                       " pixels use indexes past it)");
    }
    // The end of the pixel data is known only when the load succeeded and the walk reached the
    // last row; otherwise the layout warnings would rest on a wrong position.
    if (status == WPG_HOST_OK && bitmap != nullptr && !extent.endsEarly && !extent.overrun) {
        checkLayout(report, bytes, *bitmap, extent);
    }
}

// Reads a stream to its end.
bool readStream(std::FILE* file, std::vector<uint8_t>& bytes)
{
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    // fread returns 0 both at the end and on an error, and ferror tells them apart. What was read
    // before an error stays in the vector.
    return std::ferror(file) == 0;
}

bool readWhole(const std::string& path, std::vector<uint8_t>& bytes, std::string& error)
{
    if (isStdName(path)) {
        // Has to come before the first read, so that no byte of the file is translated as text.
        setBinaryMode(stdin);
        if (!readStream(stdin, bytes)) {
            error = "cannot read standard input: " + errnoText(errno);
            return false;
        }
        return true;
    }
    struct stat st;
    // On some systems a folder can be opened for reading and fails only at the first read, so it
    // is caught here with a clearer message. When stat itself fails, fopen below reports the
    // reason.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        error = "is a folder, not a file";
        return false;
    }
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = "cannot open: " + errnoText(errno);
        return false;
    }
    const bool failed = !readStream(file, bytes);
    // Saved before fclose, which may change errno.
    const int err = errno;
    std::fclose(file);
    if (failed) {
        error = "cannot be read: " + errnoText(err);
        return false;
    }
    return true;
}

void printText(const CheckReport& report, bool passed)
{
    // The joined string is a temporary that lives until the end of the printf call, so its c_str()
    // must not be moved into a variable of its own.
    std::printf("%s: %s%s\n", report.file.c_str(),
                report.summary.empty() ? "" : (report.summary + ", ").c_str(),
                passed ? "ok" : "failed");
    for (const std::string& line : report.recordLines) {
        std::printf("  %s\n", line.c_str());
    }
    for (const CheckProblem& p : report.problems) {
        std::printf("  %s at %llu (%s): %s\n", p.error ? "error" : "warning",
                    static_cast<unsigned long long>(p.offset), p.kind.c_str(), p.message.c_str());
    }
}

void printJson(const CheckReport& report, bool passed)
{
    // The object stays on one line, so the output can be read line by line. The summary and the
    // record lines appear in the text form alone.
    std::string out = "{\"file\": " + jsonString(report.file) +
                      ", \"ok\": " + (passed ? "true" : "false") + ", \"problems\": [";
    for (size_t i = 0; i < report.problems.size(); ++i) {
        const CheckProblem& p = report.problems[i];
        out += std::string(i == 0 ? "" : ", ") + "{\"severity\": \"" +
               (p.error ? "error" : "warning") + "\", \"kind\": " + jsonString(p.kind) +
               ", \"offset\": " + std::to_string(p.offset) +
               ", \"message\": " + jsonString(p.message) + "}";
    }
    out += "]}\n";
    std::fputs(out.c_str(), stdout);
}

}  // namespace

// Follows the packets and keeps only the number of bytes the current row has received, without
// building any pixels. The repeat count lives outside the row loop because it outlasts the row
// that set it.
PixelDataExtent measurePixelData(const uint8_t* bytes, uint64_t size, uint64_t start,
                                 uint32_t rowBytes, uint32_t height)
{
    PixelDataExtent extent;
    extent.start = start;
    uint64_t pos = start;
    uint32_t repeat = 0;
    for (uint32_t row = 0; row < height; ++row) {
        // Set before any packet is read, so an early return still tells where the row began. A row
        // filled by a pending repeat reads nothing, and its start is then the next unread packet.
        extent.lastRowStart = pos;
        uint64_t out = 0;
        while (out < rowBytes) {
            // Comes before the size test, so repeated rows count as whole even when no bytes are
            // left.
            if (repeat != 0) {
                --repeat;
                out = rowBytes;
                break;
            }
            // Every packet is its code and at least one more byte.
            if (pos + 2 > size) {
                extent.endsEarly = true;
                extent.end = size;
                return extent;
            }
            const uint8_t code = bytes[pos];
            const uint8_t arg = bytes[pos + 1];
            if (code == PACKET_REPEAT) {
                // 00 03 finishes the row it is met in and then the three rows below it.
                repeat = arg;
                pos += 2;
                out = rowBytes;
            } else if (code < PACKET_FF_RUN) {
                // A literal packet of 05 takes six bytes, its code and five more, and all of them
                // must be there.
                if (pos + 1 + code > size) {
                    extent.endsEarly = true;
                    extent.end = size;
                    return extent;
                }
                pos += 1 + code;
                out += code;
            } else {
                pos += 2;
                // 83 41 adds three bytes to the row, 80 0A adds ten. 80 00 adds none, but pos has
                // moved on by two, so the loop still ends.
                out += code == PACKET_FF_RUN ? arg : (code & RUN_COUNT_MASK);
            }
        }
        // With rows of 10 bytes, a literal of 8 and a run of 4 make 12: an overrun, unless this is
        // the last row, which is allowed to go past its length. The row is not added to rows.
        if (out > rowBytes && row + 1 != height) {
            extent.overrun = true;
            extent.end = pos;
            return extent;
        }
        extent.rows = row + 1;
    }
    extent.end = pos;
    return extent;
}

bool CheckReport::hasErrors() const
{
    for (const CheckProblem& p : problems) {
        if (p.error) {
            return true;
        }
    }
    return false;
}

bool CheckReport::hasWarnings() const
{
    for (const CheckProblem& p : problems) {
        if (!p.error) {
            return true;
        }
    }
    return false;
}

// A file whose records cannot be listed gets that single error and is not loaded.
CheckReport checkBytes(const WpgHostFilter* filter, const std::string& name,
                       const std::vector<uint8_t>& bytes)
{
    CheckReport report;
    report.file = name;
    WpgHostListing listing;
    WpgHostError failure;
    if (wpgHostListRecords(bytes.data(), bytes.size(), RECORDS_KEPT, &listing, &failure) !=
        WPG_HOST_OK) {
        addProblem(report, true, "unreadable", 0, failure.text);
        return report;
    }
    const ListingGuard release{&listing};
    for (uint64_t i = 0; i < listing.storedCount; ++i) {
        report.recordLines.push_back(describeRecord(listing.records[i]));
    }
    // With 70000 records in the file, 65536 are listed and the last line says 4464 more.
    if (listing.recordCount > listing.storedCount) {
        report.recordLines.push_back("... and " +
                                     std::to_string(listing.recordCount - listing.storedCount) +
                                     " more records");
    }
    checkLoad(report, filter, bytes, listing);
    return report;
}

int runCheck(const Options& options, const WpgHostFilter* filter)
{
    int status = 0;
    for (const std::string& path : options.inputs) {
        CheckReport report;
        // checkBytes returns a whole new report; this name serves the paths where it does not get
        // that far.
        report.file = path;
        std::vector<uint8_t> bytes;
        std::string error;
        try {
            if (readWhole(path, bytes, error)) {
                report = checkBytes(filter, path, bytes);
            } else {
                addProblem(report, true, "unreadable", 0, error);
            }
        } catch (const std::bad_alloc&) {
            // Running out of memory fails this file and the loop goes on with the next.
            report.problems.clear();
            addProblem(report, true, "unreadable", 0, "not enough memory to check the file");
        }
        // --strict leaves a warning a warning in the output and changes just the verdict.
        const bool passed = !report.hasErrors() && !(options.strict && report.hasWarnings());
        if (!passed) {
            status = 1;
        }
        if (options.json) {
            printJson(report, passed);
        } else {
            printText(report, passed);
        }
    }
    std::fflush(stdout);
    return status;
}

}  // namespace wpgtool
