// Byte layout of a WPG version-1 raster file: header, record types, length
// forms, packet codes and the packed row length.
#ifndef WPGFLT_WPG_WPG_FORMAT_H
#define WPGFLT_WPG_WPG_FORMAT_H

#include <stdint.h>

inline constexpr int32_t WPG_HEADER_SIZE = 16;
inline constexpr uint8_t WPG_SIGNATURE[4] = {0xFF, 0x57, 0x50, 0x43};
inline constexpr int32_t WPG_HEADER_MAJOR_OFFSET = 10;
inline constexpr uint8_t WPG_MAJOR_VERSION = 1;
inline constexpr uint8_t WPG_PRODUCT_TYPE = 1;
inline constexpr uint8_t WPG_FILE_TYPE = 0x16;
inline constexpr int32_t WPG_FIRST_RECORD = WPG_HEADER_SIZE;

// Record types.
inline constexpr uint8_t WPG_BITMAP1 = 0x0B;
inline constexpr uint8_t WPG_COLORMAP = 0x0E;
inline constexpr uint8_t WPG_START = 0x0F;
inline constexpr uint8_t WPG_END = 0x10;
inline constexpr uint8_t WPG_BITMAP2 = 0x14;

// A record: its type byte, its length bytes, its content.
inline constexpr int32_t WPG_TYPE_SIZE = 1;

// Record lengths: one byte below 0xFF, else 0xFF and a word; a word with bit 15
// set is the high half of a long length whose low word follows.
inline constexpr uint8_t WPG_LENGTH_ESCAPE = 0xFF;
inline constexpr int32_t WPG_SHORT_LENGTH_SIZE = 1;
inline constexpr int32_t WPG_MEDIUM_LENGTH_SIZE = 3;      // 0xFF and a word
inline constexpr int32_t WPG_LONG_LENGTH_SIZE = 5;        // 0xFF and two words
inline constexpr int32_t WPG_LONG_LENGTH_WORDS_SIZE = 4;  // the two words after the 0xFF
inline constexpr uint16_t WPG_LENGTH_LONG_BIT = 0x8000;
inline constexpr uint32_t WPG_SHORT_LENGTH_MAX = 0xFE;
inline constexpr uint32_t WPG_MEDIUM_LENGTH_MAX = 0x7FFF;
inline constexpr uint32_t WPG_LONG_LENGTH_MAX = 0x7FFFFFFF;

inline constexpr int32_t WPG_START_CONTENT_SIZE = 6;
inline constexpr uint8_t WPG_START_VERSION = 1;
inline constexpr int32_t WPG_COLORMAP_HEAD_SIZE = 4;  // start index and count
inline constexpr int32_t WPG_PALETTE_ENTRIES = 256;
inline constexpr int32_t WPG_COLORMAP_ENTRY_SIZE = 3;  // red, green, blue
inline constexpr int32_t WPG_BITMAP1_HEAD_SIZE = 10;   // width, height, depth, two resolutions
inline constexpr int32_t WPG_BITMAP2_SKIPPED = 10;  // leading bytes of a BITMAP2 before the words
inline constexpr uint16_t WPG_RESOLUTION = 75;

// Row packets, by their first byte.
inline constexpr uint8_t RLE_ROW_REPEAT = 0x00;
inline constexpr uint8_t RLE_RUN_FLAG = 0x80;  // with a count of 0: a run of 0xFF bytes
inline constexpr uint8_t RLE_COUNT_MASK = 0x7F;
inline constexpr int32_t RLE_MAX_LITERAL = 125;  // longest literal the writer emits
inline constexpr int32_t RLE_MAX_RUN = 126;      // longest run the writer emits

// Bytes of one row as the file stores it; -1 for a depth the filter cannot hold.
inline int32_t wpgPackedRowLength(int32_t width, int32_t bitsPerPixel)
{
    const int64_t w = width;
    switch (bitsPerPixel) {
    case 1: return static_cast<int32_t>((w + 7) / 8);
    case 4: return static_cast<int32_t>((w + 1) / 2);
    case 8: return width;
    default: return -1;
    }
}

// The length bytes of a record with content length n, in the long form the
// writer uses for the bitmap record: the high word first.
inline void wpgPutLongLength(uint8_t out[WPG_LONG_LENGTH_WORDS_SIZE], uint32_t n)
{
    const uint32_t high = (n >> 16) | WPG_LENGTH_LONG_BIT;
    const uint32_t low = n & 0xFFFF;
    out[0] = static_cast<uint8_t>(high);
    out[1] = static_cast<uint8_t>(high >> 8);
    out[2] = static_cast<uint8_t>(low);
    out[3] = static_cast<uint8_t>(low >> 8);
}

#endif
