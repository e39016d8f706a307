/* Streams that the stand-in kernel serves to kernOpen under a registered
 * name: a host hands a filter bytes in memory or an open descriptor, and the
 * filter, which opens files by name only, reads or writes them through the
 * ordinary file operations.  These are not operations the filter imports; a
 * host's own kernel need not have them (the host layer then falls back to
 * temporary files).
 *
 * Only the exact names registered in this process are served; every other
 * name reaches the operating system unchanged.  The registry is safe to use
 * from many threads. */
#ifndef WPGFLT_KERNEL_MORVIK_STREAMS_H
#define WPGFLT_KERNEL_MORVIK_STREAMS_H

#include <stdint.h>

#include "host/flt_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The functions behind one stream.  Positions are counted from the stream's
 * own start.  readAt and writeAt return the count of bytes moved (0 at the
 * end of a stream read; fewer than asked when a writable stream is full),
 * negative on failure.  size returns the stream's length, negative when
 * unknown.  A function left null makes the matching use fail: a stream
 * without writeAt cannot be opened for writing, one without readAt not for
 * reading. */
typedef struct MorvikStreamFunctions {
    int32_t(FLT_CALL* readAt)(void* context, int64_t offset, void* buffer, int32_t count);
    int32_t(FLT_CALL* writeAt)(void* context, int64_t offset, const void* buffer, int32_t count);
    int64_t(FLT_CALL* size)(void* context);
} MorvikStreamFunctions;

/* Room for a registered name, terminator included. */
enum { MORVIK_STREAM_NAME_SIZE = 64 };

/* Registers a stream.  Writes its name, zero-terminated, into name (nameSize
 * bytes, at least MORVIK_STREAM_NAME_SIZE); kernOpen of exactly that name then
 * opens the stream at position 0, as often as asked.  The access mode of the
 * open flags decides whether the handle reads, writes or both; the create,
 * truncate and exclusive flags do not apply to a stream.  The functions table is
 * copied; context is passed to every function.  Returns 1, or -1 when an
 * argument is wrong or memory is short. */
FLT_EXPORT int32_t FLT_CALL morvikRegisterStream(const MorvikStreamFunctions* functions,
                                                 void* context, char* name, int32_t nameSize);

/* Takes the name out of the registry: kernOpen of it reaches the operating
 * system again.  Handles already open on the stream keep working until they
 * are closed, so the context must outlive them.  Returns the number of such
 * handles still open (0 once every user has closed it), or -1 when the name
 * is not registered. */
FLT_EXPORT int32_t FLT_CALL morvikUnregisterStream(const char* name);

/* Streams registered in this process and not yet unregistered (a test
 * diagnostic, like morvikOpenFileCount). */
FLT_EXPORT int32_t FLT_CALL morvikRegisteredStreamCount(void);

/* Ordinals in Morvik.dll. */
enum {
    MORVIK_ORD_REGISTER_STREAM = 302,
    MORVIK_ORD_UNREGISTER_STREAM = 303,
    MORVIK_ORD_REGISTERED_STREAM_COUNT = 304
};

#ifdef __cplusplus
}
#endif

#endif
