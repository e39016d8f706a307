// What the stand-in kernel can tell a test about its state.  These are not
// kernel operations: the filter never calls them, and a host's own kernel
// need not have them.
#ifndef WPGFLT_KERNEL_MORVIK_DIAGNOSTICS_H
#define WPGFLT_KERNEL_MORVIK_DIAGNOSTICS_H

#include "host/flt_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

// Files opened with kernOpen and not yet closed, in this process.
FLT_EXPORT int32_t FLT_CALL morvikOpenFileCount(void);
// Blocks obtained with kernAlloc and not yet freed, in this process.
FLT_EXPORT int32_t FLT_CALL morvikLiveBlockCount(void);

// Files that can be open at once; kernOpen fails while this many are.
enum { MORVIK_MAX_OPEN_FILES = 8192 };

// Ordinals of the two in Morvik.dll, above the operations.
enum { MORVIK_ORD_OPEN_FILE_COUNT = 300, MORVIK_ORD_LIVE_BLOCK_COUNT = 301 };

#ifdef __cplusplus
}
#endif

#endif
