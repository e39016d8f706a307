// fltSave's work: the host's prepare/fetch/cleanup protocol, the file head,
// the row walk, the end record and the length patch.
#ifndef WPGFLT_SAVE_SAVE_FRAMING_H
#define WPGFLT_SAVE_SAVE_FRAMING_H

#include "host/wpgflt.h"

// Largest file the save writes: the kernel reports positions as signed 32-bit
// numbers, and the bitmap record's length must come from such a position.
inline constexpr int64_t SAVE_MAX_FILE_SIZE = 0x7FFFFFFF;

// fltSave.  Besides the host's own results and the codes of a failed create,
// allocation or write, it refuses, after cleanupFn and before creating the
// file, what prepareFn hands back that no file could hold:
//   - no prepared image or no row buffer: FLT_ERR_NOMEM;
//   - a prepared depth other than 1, 4 and 8: FLT_ERR_DEPTH;
//   - a prepared width or height, or a source height, outside 0 to 65535 (the
//     file's words): FLT_ERR_FORMAT.
// At depths 1 and 4 colorsUsed is held to 0 to 256 entries of the colour
// table, and a colour map longer than the one-byte length holds (above 83
// entries) is written with the 0xFF-and-word length.  A save whose file would
// pass SAVE_MAX_FILE_SIZE stops there with FLT_ERR_FORMAT, like a failed fetch.
// Until the length patch the bitmap record's length bytes announce an empty
// record (0x00 0x80 0x00 0x00), so a file whose save stopped early never
// claims a length it does not have.  The end record and the length patch are
// checked like every other write: a position other than the end of the bytes
// written, or a seek or write that falls short, ends the save there with
// FLT_ERR_WRITE and leaves the file without them.
int32_t wpgSaveImage(FltSaveParams* params);

#endif
