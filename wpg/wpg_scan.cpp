#include "wpg/wpg_scan.h"

#include "host/morvik.h"
#include "host/wpgflt.h"
#include "wpg/wpg_format.h"

namespace
{

// Kernel positions are signed 32-bit: a record that would begin beyond this
// lies past the end of any file the kernel can address.
constexpr int64_t KERN_POSITION_MAX = INT32_MAX;

constexpr int32_t SIGNATURE_SIZE = static_cast<int32_t>(sizeof WPG_SIGNATURE);
constexpr int32_t LENGTH_SIZE_SHORT = 1;
constexpr int32_t LENGTH_SIZE_MEDIUM = 3;
constexpr int32_t LENGTH_SIZE_LONG = 5;
constexpr int32_t WORD_BITS = 16;
constexpr int32_t BITMAP_WORDS = WPG_BITMAP1_HEAD_SIZE / 2;

// Every field is read by its own call.  A read that cannot supply the whole
// field means the file has ended.
bool readByte(int32_t handle, uint8_t* out)
{
    return kernRead(handle, out, 1) == 1;
}

bool readWord(int32_t handle, uint32_t* out)
{
    uint8_t bytes[2];
    if (kernRead(handle, bytes, 2) != 2) {
        return false;
    }
    *out = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8);
    return true;
}

// Reads a record's length bytes and gives the offset of the following record,
// from p, the offset of the first length byte.  In 64 bits, since p and a long
// length may each approach 2^31.
bool readNextRecordOffset(int32_t handle, int64_t p, int64_t* next)
{
    uint8_t shortLength;
    if (!readByte(handle, &shortLength)) {
        return false;
    }
    if (shortLength != WPG_LENGTH_ESCAPE) {
        *next = p + LENGTH_SIZE_SHORT + shortLength;
        return true;
    }
    uint32_t a;
    if (!readWord(handle, &a)) {
        return false;
    }
    if ((a & WPG_LENGTH_LONG_BIT) == 0) {
        *next = p + LENGTH_SIZE_MEDIUM + a;
        return true;
    }
    uint32_t b;
    if (!readWord(handle, &b)) {
        return false;
    }
    const int64_t n = (static_cast<int64_t>(a & WPG_MEDIUM_LENGTH_MAX) << WORD_BITS) | b;
    *next = p + LENGTH_SIZE_LONG + n;
    return true;
}

// Reads a colour map's entries by its count into the palette, as far as the
// palette reaches.  Fails only when the start index and count are cut short.
// The entries may run past their record, so when the file ends among them the
// rest stay unread and the record's length decides what follows.
bool readColorMap(int32_t handle, WpgScanResult* result)
{
    uint32_t start;
    uint32_t count;
    if (!readWord(handle, &start) || !readWord(handle, &count)) {
        return false;
    }
    for (uint32_t i = 0; i < count && start + i < WPG_PALETTE_ENTRIES; ++i) {
        uint8_t* entry = result->palette + WPG_COLORMAP_ENTRY_SIZE * (start + i);
        if (!readByte(handle, entry) || !readByte(handle, entry + 1) ||
            !readByte(handle, entry + 2)) {
            break;
        }
    }
    const int64_t covered = static_cast<int64_t>(start) + count;
    if (covered > result->paletteCount) {
        result->paletteCount =
            covered < WPG_PALETTE_ENTRIES ? static_cast<int32_t>(covered) : WPG_PALETTE_ENTRIES;
    }
    return true;
}

bool headerIsValid(const uint8_t* header)
{
    for (int32_t i = 0; i < SIGNATURE_SIZE; ++i) {
        if (header[i] != WPG_SIGNATURE[i]) {
            return false;
        }
    }
    return header[WPG_HEADER_MAJOR_OFFSET] == WPG_MAJOR_VERSION;
}

}  // namespace

int32_t wpgScanFile(int32_t handle, WpgScanResult* result, int32_t wantPalette)
{
    uint8_t header[WPG_HEADER_SIZE];
    if (kernRead(handle, header, WPG_HEADER_SIZE) != WPG_HEADER_SIZE) {
        return FLT_ERR_SHORTHEADER;
    }
    if (!headerIsValid(header)) {
        return FLT_ERR_FORMAT;
    }
    result->paletteCount = 0;

    // Each pass reads at least a type and a length byte and then seeks past
    // them, so the walk only moves forward and ends at the end of the file.
    for (;;) {
        uint8_t type;
        if (!readByte(handle, &type) || type == WPG_END) {
            return FLT_ERR_FORMAT;
        }
        const int32_t p = kernSeek(handle, 0, KERN_SEEK_CUR);
        int64_t next;
        if (p < 0 || !readNextRecordOffset(handle, p, &next)) {
            return FLT_ERR_FORMAT;
        }
        if (wantPalette != 0 && type == WPG_COLORMAP && !readColorMap(handle, result)) {
            return FLT_ERR_FORMAT;
        }
        if (type == WPG_BITMAP1) {
            break;
        }
        // A skip that fails leaves the file at no known place: reading on
        // from there would take other bytes for records, so the data ends.
        if (type == WPG_BITMAP2) {
            if (kernSeek(handle, WPG_BITMAP2_SKIPPED, KERN_SEEK_CUR) < 0) {
                return FLT_ERR_FORMAT;
            }
            break;
        }
        if (next > KERN_POSITION_MAX ||
            kernSeek(handle, static_cast<int32_t>(next), KERN_SEEK_SET) < 0) {
            return FLT_ERR_FORMAT;
        }
    }

    // Width, height, depth and the two resolutions, which are dropped.
    uint32_t words[BITMAP_WORDS];
    for (uint32_t& word : words) {
        if (!readWord(handle, &word)) {
            return FLT_ERR_FORMAT;
        }
    }
    result->width = static_cast<int32_t>(words[0]);
    result->height = static_cast<int32_t>(words[1]);
    result->bitsPerPixel = static_cast<int32_t>(words[2]);
    return FLT_OK;
}
