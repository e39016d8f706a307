// Header check and record walk up to the first bitmap record.
#ifndef WPGFLT_WPG_WPG_SCAN_H
#define WPGFLT_WPG_WPG_SCAN_H

#include <stdint.h>

struct WpgScanResult {
    int32_t width;
    int32_t height;
    int32_t bitsPerPixel;
    int32_t paletteCount;
    uint8_t palette[256 * 3];  // red, green, blue of each palette index
};

// Checks the header at the current position of an open file and walks to the
// first bitmap record, collecting colour maps when wantPalette is nonzero.
// Returns FLT_OK with the file at the first pixel byte, FLT_ERR_SHORTHEADER or
// FLT_ERR_FORMAT.
int32_t wpgScanFile(int32_t handle, WpgScanResult* result, int32_t wantPalette);

#endif
