// Header check and record walk up to the first bitmap record.
#ifndef WPGFLT_WPG_WPG_SCAN_H
#define WPGFLT_WPG_WPG_SCAN_H

#include <stdint.h>

#include "wpg/wpg_format.h"

struct WpgScanResult {
    int32_t width;
    int32_t height;
    int32_t bitsPerPixel;
    int32_t paletteCount;
    uint8_t palette[WPG_PALETTE_ENTRIES * WPG_COLORMAP_ENTRY_SIZE];  // red, green, blue by index
};

// Checks the header at the current position of an open file and walks to the
// first bitmap record, collecting colour maps when wantPalette is nonzero.
// Returns FLT_OK with the file at the first pixel byte; FLT_ERR_SHORTHEADER
// when fewer than 16 header bytes could be read; FLT_ERR_FORMAT for a wrong
// header, an end record before any bitmap, or a file that ends first.  The
// palette is never cleared: only entries that a colour map supplies change.
int32_t wpgScanFile(int32_t handle, WpgScanResult* result, int32_t wantPalette);

#endif
