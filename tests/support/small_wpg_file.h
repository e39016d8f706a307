// The smallest complete file the writer makes: an 8 x 2 image at 1 bit per
// pixel, black then white, both rows 0xFF.  Header-only so that tests built
// against either kernel can share it.
#ifndef WPGFLT_TESTS_SUPPORT_SMALL_WPG_FILE_H
#define WPGFLT_TESTS_SUPPORT_SMALL_WPG_FILE_H

#include <cstdint>
#include <vector>

inline const std::vector<uint8_t> SMALL_FILE = {
    0xFF, 0x57, 0x50, 0x43, 0x10, 0x00, 0x00, 0x00, 0x01, 0x16, 0x01, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x0F, 0x06, 0x01, 0x00, 0x08, 0x00, 0x02, 0x00,  // start
    0x0E, 0x0A, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,  // colour map
    0x0B, 0xFF, 0x00, 0x80, 0x0E, 0x00,                                      // bitmap, 14 bytes
    0x08, 0x00, 0x02, 0x00, 0x01, 0x00, 0x4B, 0x00, 0x4B, 0x00,              //   its head
    0x01, 0xFF, 0x01, 0xFF,                                                  //   its rows
    0x10, 0x00,                                                              // end
};
// Where the record walk leaves the file: the first pixel byte.
inline constexpr int32_t SMALL_FILE_PIXELS = 52;
// Where the bitmap record starts.
inline constexpr int32_t SMALL_FILE_BITMAP = 36;

// The 16 header bytes the writer puts in front of every file.
inline const std::vector<uint8_t> WRITER_HEADER(SMALL_FILE.begin(), SMALL_FILE.begin() + 16);

#endif
