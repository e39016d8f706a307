// fltSave's work: the host's prepare/fetch/cleanup protocol, the file head,
// the row walk, the end record and the length patch.
#ifndef WPGFLT_SAVE_SAVE_FRAMING_H
#define WPGFLT_SAVE_SAVE_FRAMING_H

#include "host/wpgflt.h"

// Largest file the save writes: the kernel reports positions as signed 32-bit
// numbers, and the bitmap record's length must come from such a position.
inline constexpr int64_t SAVE_MAX_FILE_SIZE = 0x7FFFFFFF;

int32_t wpgSaveImage(FltSaveParams* params);

#endif
