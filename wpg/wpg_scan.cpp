#include "wpg/wpg_scan.h"

#include "host/morvik.h"
#include "host/wpgflt.h"
#include "wpg/wpg_format.h"

namespace {

// Each field is read by its own call; a field the file cannot supply in full
// means the file ended before its first bitmap.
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

// Reads a record's length bytes; *next is the offset of the following record,
// computed from P, the offset of the first length byte, in 64 bits.
bool readRecordEnd(int32_t handle, int64_t p, int64_t* next)
{
    uint8_t shortLength;
    if (!readByte(handle, &shortLength)) {
        return false;
    }
    if (shortLength != WPG_LENGTH_ESCAPE) {
        *next = p + 1 + shortLength;
        return true;
    }
    uint32_t a;
    if (!readWord(handle, &a)) {
        return false;
    }
    if ((a & WPG_LENGTH_LONG_BIT) == 0) {
        *next = p + 3 + a;
        return true;
    }
    uint32_t b;
    if (!readWord(handle, &b)) {
        return false;
    }
    *next = p + 5 + ((static_cast<int64_t>(a & ~WPG_LENGTH_LONG_BIT & 0xFFFF) << 16) | b);
    return true;
}

bool readColorMap(int32_t handle, WpgScanResult* result)
{
    uint32_t start;
    uint32_t count;
    if (!readWord(handle, &start) || !readWord(handle, &count)) {
        return false;
    }
    for (uint32_t i = 0; i < count && start + i < WPG_PALETTE_ENTRIES; ++i) {
        uint8_t* entry = result->palette + 3 * (start + i);
        if (!readByte(handle, entry) || !readByte(handle, entry + 1) ||
            !readByte(handle, entry + 2)) {
            return false;
        }
    }
    const int32_t covered = static_cast<int32_t>(start + count);
    if (covered > result->paletteCount) {
        result->paletteCount = covered < WPG_PALETTE_ENTRIES ? covered : WPG_PALETTE_ENTRIES;
    }
    return true;
}

}  // namespace

int32_t wpgScanFile(int32_t handle, WpgScanResult* result, int32_t wantPalette)
{
    uint8_t header[WPG_HEADER_SIZE];
    if (kernRead(handle, header, WPG_HEADER_SIZE) != WPG_HEADER_SIZE) {
        return FLT_ERR_SHORTHEADER;
    }
    for (int32_t i = 0; i < 4; ++i) {
        if (header[i] != WPG_SIGNATURE[i]) {
            return FLT_ERR_FORMAT;
        }
    }
    if (header[WPG_HEADER_MAJOR_OFFSET] != WPG_MAJOR_VERSION) {
        return FLT_ERR_FORMAT;
    }
    result->paletteCount = 0;

    for (;;) {
        uint8_t type;
        if (!readByte(handle, &type) || type == WPG_END) {
            return FLT_ERR_FORMAT;
        }
        const int32_t p = kernSeek(handle, 0, KERN_SEEK_CUR);
        int64_t next;
        if (p < 0 || !readRecordEnd(handle, p, &next)) {
            return FLT_ERR_FORMAT;
        }
        if (wantPalette != 0 && type == WPG_COLORMAP && !readColorMap(handle, result)) {
            return FLT_ERR_FORMAT;
        }
        if (type == WPG_BITMAP1) {
            break;
        }
        if (type == WPG_BITMAP2) {
            kernSeek(handle, WPG_BITMAP2_SKIPPED, KERN_SEEK_CUR);
            break;
        }
        // A record reaching beyond what a 32-bit position can address cannot
        // lie inside the file.
        if (next > WPG_LONG_LENGTH_MAX) {
            return FLT_ERR_FORMAT;
        }
        kernSeek(handle, static_cast<int32_t>(next), KERN_SEEK_SET);
    }

    uint32_t words[5];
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
