// The record lister: a second reader of WPG files, independent of the
// filter, that lists the header and every record from the bytes alone.  The
// bytes are untrusted: every position is checked against the bytes given
// before it is read, in 64-bit arithmetic, and every step moves forward.
#include <cstdlib>
#include <cstring>

#include "hostkit/wpghost.h"

namespace
{

// Also the position of the first record.
constexpr uint64_t HEADER_BYTES = 16;
constexpr uint8_t SIGNATURE[4] = {0xFF, 0x57, 0x50, 0x43};
constexpr uint64_t MAJOR_VERSION_OFFSET = 10;
constexpr uint8_t LONG_LENGTH = 0xFF;
// Set in the first length word when a second word follows; the other 15 bits are then the high
// part of the length.
constexpr unsigned LONG_FORM_BIT = 0x8000;
constexpr int32_t TYPE_BITMAP1 = 0x0B;
constexpr int32_t TYPE_BITMAP2 = 0x14;
constexpr int32_t TYPE_END = 0x10;
// Where the width, height and depth words lie in a bitmap record's content.
constexpr uint64_t BITMAP1_HEAD = 0;
constexpr uint64_t BITMAP2_HEAD = 10;
// Three 16-bit words, at offsets 0, 2 and 4 from the head.
constexpr uint64_t HEAD_WORDS_BYTES = 6;

// Low byte first, so 34 12 reads as 0x1234 on any host and at any alignment. The caller must have
// checked that both bytes exist.
unsigned word(const uint8_t* p)
{
    return static_cast<unsigned>(p[0]) | static_cast<unsigned>(p[1]) << 8;
}

// Appends a record, growing the array by doubling; false when memory is short.
bool store(WpgHostListing& listing, uint64_t& capacity, const WpgHostRecord& record)
{
    // The listing holds no capacity, so the caller keeps it between calls. It goes 16, 32, 64 and
    // so on.
    if (listing.storedCount == capacity) {
        const uint64_t grown = capacity == 0 ? 16 : capacity * 2;
        // Keeps the byte count from wrapping in size_t, which would allocate too small a block.
        if (grown > SIZE_MAX / sizeof(WpgHostRecord)) {
            return false;
        }
        // The first call passes null and so acts as malloc. On failure the old block stays in the
        // listing, where wpgHostFreeListing can still release it.
        void* block = std::realloc(listing.records, static_cast<size_t>(grown) * sizeof record);
        if (block == nullptr) {
            return false;
        }
        listing.records = static_cast<WpgHostRecord*>(block);
        capacity = grown;
    }
    listing.records[listing.storedCount++] = record;
    return true;
}

void setError(WpgHostError* error, int32_t status, const char* text)
{
    if (error == nullptr) {
        return;
    }
    // Clearing first supplies the terminator, since strncpy adds none when the text fills all the
    // bytes it may use.
    std::memset(error, 0, sizeof *error);
    error->status = status;
    std::strncpy(error->text, text, sizeof error->text - 1);
}

}  // namespace

extern "C" {

// Damage in the file is not a failure: it is noted in problems and the call still returns
// WPG_HOST_OK. Error statuses are kept for bad arguments and lack of memory.
int32_t wpgHostListRecords(const void* data, size_t size, uint64_t maxRecords,
                           WpgHostListing* listing, WpgHostError* error)
{
    // Null data with size 0 is allowed and is listed as a truncated file.
    if (listing == nullptr || (data == nullptr && size > 0)) {
        setError(error, WPG_HOST_ERR_ARGUMENT, "no bytes or no listing was given");
        return WPG_HOST_ERR_ARGUMENT;
    }
    // Earlier contents are overwritten, not freed, so a listing used before must go through
    // wpgHostFreeListing first.
    std::memset(listing, 0, sizeof *listing);
    // Index 0 is a real record, so -1 stands for no bitmap.
    listing->bitmapIndex = -1;
    const auto* bytes = static_cast<const uint8_t*>(data);
    const uint64_t total = size;

    // Compares only the bytes there are: a file of just FF 57 is marked truncated but not foreign.
    for (uint64_t i = 0; i < 4 && i < total; ++i) {
        if (bytes[i] != SIGNATURE[i]) {
            listing->problems |= WPG_HOST_LIST_NOT_WPG;
        }
    }
    if (total < HEADER_BYTES) {
        listing->problems |= WPG_HOST_LIST_TRUNCATED;
        setError(error, WPG_HOST_OK, "");
        return WPG_HOST_OK;
    }
    listing->headerComplete = 1;
    listing->dataOffset =
        static_cast<uint32_t>(word(bytes + 4)) | static_cast<uint32_t>(word(bytes + 6)) << 16;
    listing->productType = bytes[8];
    listing->fileType = bytes[9];
    listing->majorVersion = bytes[MAJOR_VERSION_OFFSET];
    listing->minorVersion = bytes[11];
    if (listing->majorVersion != 1) {
        listing->problems |= WPG_HOST_LIST_NOT_WPG;
    }
    // A foreign file keeps its header fields but gets no records, and endOffset stays 0.
    if ((listing->problems & WPG_HOST_LIST_NOT_WPG) != 0) {
        setError(error, WPG_HOST_OK, "");
        return WPG_HOST_OK;
    }

    // Records are read from offset 16, whatever the header's data offset says.
    uint64_t capacity = 0;
    uint64_t pos = HEADER_BYTES;
    bool ended = false;
    bool bitmapSeen = false;
    // Marks the end of the last complete record, so with none it stays at 16.
    listing->endOffset = pos;
    while (!ended) {
        // The type byte and the first length byte.
        if (pos + 2 > total) {
            // Also reached when the data stops exactly after a record but no end record has come.
            listing->problems |= WPG_HOST_LIST_TRUNCATED;
            break;
        }
        WpgHostRecord record;
        std::memset(&record, 0, sizeof record);
        record.type = bytes[pos];
        record.offset = pos;
        const uint8_t first = bytes[pos + 1];
        uint64_t content;
        // One byte holds lengths up to 254. FF 2C 01 gives 300 with the content at pos + 4.
        if (first != LONG_LENGTH) {
            record.length = first;
            content = pos + 2;
        } else {
            if (pos + 4 > total) {
                listing->problems |= WPG_HOST_LIST_TRUNCATED;
                break;
            }
            const unsigned a = word(bytes + pos + 2);
            if ((a & LONG_FORM_BIT) != 0) {
                if (pos + 6 > total) {
                    listing->problems |= WPG_HOST_LIST_TRUNCATED;
                    break;
                }
                // FF 01 80 00 20 gives a first word of 0x8001 and a second of 0x2000, so the
                // length is 0x12000, or 73,728.
                record.length =
                    static_cast<uint64_t>(a & ~LONG_FORM_BIT) << 16 | word(bytes + pos + 4);
                content = pos + 6;
            } else {
                record.length = a;
                content = pos + 4;
            }
        }
        record.contentOffset = content;
        // The length stays below 2^31 and content lies within the data, so the 64-bit sum cannot
        // wrap.
        const uint64_t next = content + record.length;
        record.complete = next <= total ? 1 : 0;

        if (record.type == TYPE_BITMAP1 || record.type == TYPE_BITMAP2) {
            const uint64_t head =
                content + (record.type == TYPE_BITMAP1 ? BITMAP1_HEAD : BITMAP2_HEAD);
            // Checked against the data, not against record.complete, so a bitmap cut off in its
            // pixels still shows its size.
            if (head + HEAD_WORDS_BYTES <= total) {
                record.width = static_cast<int32_t>(word(bytes + head));
                record.height = static_cast<int32_t>(word(bytes + head + 2));
                record.depth = static_cast<int32_t>(word(bytes + head + 4));
                if (!bitmapSeen) {
                    // recordCount has not been raised yet, so it is this record's zero-based
                    // index. It counts unstored records too and may lie beyond storedCount.
                    listing->bitmapIndex = static_cast<int64_t>(listing->recordCount);
                    listing->width = record.width;
                    listing->height = record.height;
                    listing->depth = record.depth;
                }
            }
            bitmapSeen = true;
        }
        // Zero means no limit. Past the limit the walk goes on counting: a limit of 2 on five
        // records stores 2 and counts 5.
        if (maxRecords == 0 || listing->storedCount < maxRecords) {
            if (!store(*listing, capacity, record)) {
                wpgHostFreeListing(listing);
                setError(error, WPG_HOST_ERR_NOMEM, "not enough memory to list the records");
                return WPG_HOST_ERR_NOMEM;
            }
        }
        ++listing->recordCount;
        // The cut-off record has been stored and counted, but endOffset stays at its start.
        if (!record.complete) {
            listing->problems |= WPG_HOST_LIST_TRUNCATED;
            break;
        }
        listing->endOffset = next;
        if (record.type == TYPE_END) {
            ended = true;
            // Set only at an end record; a file that breaks off earlier is reported as truncated
            // instead.
            if (!bitmapSeen) {
                listing->problems |= WPG_HOST_LIST_NO_BITMAP;
            }
            if (next < total) {
                listing->problems |= WPG_HOST_LIST_TRAILING;
            }
        }
        // Each record takes at least two bytes, so the loop always moves forward and must end.
        pos = next;
    }
    setError(error, WPG_HOST_OK, "");
    return WPG_HOST_OK;
}

void wpgHostFreeListing(WpgHostListing* listing)
{
    // Null is accepted, and clearing the pointer makes a second call harmless. The counts and
    // header fields other than storedCount stay readable.
    if (listing != nullptr) {
        std::free(listing->records);
        listing->records = nullptr;
        listing->storedCount = 0;
    }
}

}  // extern "C"
