/* The host layer: what every host of the WPG filter needs, behind one C
 * interface.  It loads the filter library as a plug-in, fills the parameter
 * blocks, streams the rows of a load to the caller, drives a save through the
 * filter's prepare/fetch/cleanup protocol, maps pictures onto a WPG palette,
 * lists a file's records from its bytes, and turns every result into one
 * sentence.
 *
 * Conventions of this interface:
 *  - Functions that can fail return an int32_t status: WPG_HOST_OK (1) on
 *    success, or one of the negative WPG_HOST_ERR_ codes.  When the caller
 *    passes a WpgHostError, it receives the status, the filter's own result
 *    and one sentence saying what went wrong.  A sentence starts in lower case
 *    and has no final full stop, so that a host can put a file name before it
 *    ("picture.wpg: file ends before the last row (2 of 3 rows decoded)").
 *  - Memory that the layer hands out (indexes, listings, memory destinations)
 *    is released with wpgHostFree or the matching wpgHostFree... function,
 *    never with the host's own free (on Windows the heaps may differ).
 *  - The layer keeps no global state that changes; a WpgHostFilter may be
 *    shared by threads, and loads and saves on different threads may run at
 *    the same time.  The only shared state is the stand-in kernel's registry
 *    of streams, which is safe to use from many threads.
 *  - Sources of a load: a file name, a memory buffer, or an open file
 *    descriptor.  Destinations of a save: a file name, a seekable file
 *    descriptor, or a memory buffer that grows up to a bound the caller sets.
 *    The filter opens files by name only; memory and descriptors reach it as
 *    streams that the stand-in kernel serves under a registered name.  With a
 *    kernel that cannot serve streams, they go through a temporary file.
 *
 * The header is C89 and C++; on systems other than Windows it declares no
 * name outside the prefixes wpgHost, WpgHost and WPG_HOST_.
 */
#ifndef WPG_HOST_WPGHOST_H
#define WPG_HOST_WPGHOST_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && defined(WPG_HOST_SHARED) && defined(WPG_HOST_BUILDING)
#define WPG_HOST_API __declspec(dllexport)
#elif defined(_WIN32) && defined(WPG_HOST_SHARED)
#define WPG_HOST_API __declspec(dllimport)
#elif defined(__GNUC__) && !defined(_WIN32)
#define WPG_HOST_API __attribute__((visibility("default")))
#else
#define WPG_HOST_API
#endif

/* The release of the layer this header declares (major.minor.patch), and the
 * same as one number, (major << 16) | (minor << 8) | patch, which
 * wpgHostVersion gives for the library loaded at run time. */
#define WPG_HOST_VERSION_MAJOR 1
#define WPG_HOST_VERSION_MINOR 0
#define WPG_HOST_VERSION_PATCH 0
#define WPG_HOST_VERSION_STRING "1.0.0"
#define WPG_HOST_VERSION_NUMBER                                                                    \
    ((WPG_HOST_VERSION_MAJOR << 16) | (WPG_HOST_VERSION_MINOR << 8) | WPG_HOST_VERSION_PATCH)

#ifdef __cplusplus
extern "C" {
#endif

/* The layer's version at run time, encoded as WPG_HOST_VERSION_NUMBER: a host
 * built against major version M works with any library whose
 * wpgHostVersion() >> 16 is M. */
WPG_HOST_API uint32_t wpgHostVersion(void);

/* ---- status codes ------------------------------------------------------ */

enum {
    WPG_HOST_OK = 1,
    /* A null pointer, an unknown kind or an out-of-range value was passed. */
    WPG_HOST_ERR_ARGUMENT = -1000,
    /* The layer could not obtain memory. */
    WPG_HOST_ERR_NOMEM = -1001,
    /* The filter library cannot be found or loaded, or is no WPG filter. */
    WPG_HOST_ERR_LIBRARY = -1002,
    /* The source cannot be opened or read (systemError says why). */
    WPG_HOST_ERR_OPEN = -1003,
    /* The source is no usable WPG version 1 raster file: not WPG, another
     * version, no bitmap, a depth other than 1, 4 or 8, damaged or truncated
     * pixel data. */
    WPG_HOST_ERR_FORMAT = -1004,
    /* The destination cannot be created or written, or would grow past its
     * bound. */
    WPG_HOST_ERR_WRITE = -1005,
    /* The caller's row function stopped the load; its value is in
     * WpgHostError.filterResult. */
    WPG_HOST_ERR_STOPPED = -1006,
    /* The filter gave a result that no other code covers, or broke its own
     * contract (more rows than the bitmap has, a depth it was not asked for). */
    WPG_HOST_ERR_FILTER = -1007,
    /* The picture's colours do not fit the requested depth (and reduction was
     * not asked for). */
    WPG_HOST_ERR_COLOURS = -1008,
    /* The kernel the filter is bound to cannot serve this kind of source or
     * destination, and the temporary-file way failed as well. */
    WPG_HOST_ERR_UNSUPPORTED = -1009,
    /* The image is larger than the caller's limits allow (see WpgHostLimits);
     * nothing was allocated for its pixels and nothing was written. */
    WPG_HOST_ERR_LIMIT = -1010
};

/* The operations of the filter, for sentences and error reports. */
enum { WPG_HOST_OP_NONE = 0, WPG_HOST_OP_INFO = 1, WPG_HOST_OP_LOAD = 2, WPG_HOST_OP_SAVE = 3 };

enum { WPG_HOST_TEXT_SIZE = 1024 };

/* What went wrong, for a host to show or to turn into its own error type. */
typedef struct WpgHostError {
    int32_t status;                /* the function's status: WPG_HOST_OK or WPG_HOST_ERR_... */
    int32_t operation;             /* WPG_HOST_OP_... that failed, or WPG_HOST_OP_NONE */
    int32_t filterResult;          /* the entry point's result when it ran, else 0 */
    int32_t systemError;           /* errno (on Windows errno or GetLastError) when a
                                      system call failed, else 0 */
    char text[WPG_HOST_TEXT_SIZE]; /* one sentence, zero-terminated */
} WpgHostError;

/* Writes into buffer (size bytes, always zero-terminated when size > 0) the
 * sentence for an entry point's result: operation is WPG_HOST_OP_INFO, _LOAD
 * or _SAVE, code the value fltInfo, fltLoad or fltSave returned.  Every FLT_
 * code that the entry point returns has its own sentence; any other value is
 * named as the result of the host's own function (rowCallback for a load,
 * prepareFn or fetchFn for a save), which the filter hands through unchanged.
 * Returns the length of the whole sentence, as snprintf does. */
WPG_HOST_API size_t wpgHostSentence(int32_t operation, int32_t code, char* buffer, size_t size);

/* ---- limits --------------------------------------------------------------- */

/* A file of a few bytes can claim, or expand to, an image of 65535 x 65535
 * pixels.  Every call that decides how much memory an image takes checks the
 * image against the caller's limits first, from the bitmap's head, before it
 * allocates anything for pixels or writes a byte; an image past a limit gives
 * WPG_HOST_ERR_LIMIT with a sentence naming its size and the limit ("the
 * image is 65535 x 65535 pixels, more than the limit of 268,435,456"), to
 * which a host adds how its user raises the limit.  A NULL limits pointer
 * means wpgHostDefaultLimits(). */

/* 2^28 pixels, 16384 x 16384: the default of every host of this layer. */
#define WPG_HOST_DEFAULT_MAX_PIXELS 268435456u
/* 2^30 bytes, 1 GiB: an image of the default pixel limit held as four bytes
 * a pixel. */
#define WPG_HOST_DEFAULT_MAX_BYTES 1073741824u

typedef struct WpgHostLimits {
    /* width x height a call accepts; 0 means no limit */
    uint64_t maxPixels;
    /* bytes one call may allocate for pixels (the whole-image indexes of
     * wpgHostLoadIndexes and wpgHostMapColours) or for spooled input (a pipe
     * source, read whole); 0 means no limit */
    uint64_t maxBytes;
} WpgHostLimits;

/* WPG_HOST_DEFAULT_MAX_PIXELS and WPG_HOST_DEFAULT_MAX_BYTES. */
WPG_HOST_API WpgHostLimits wpgHostDefaultLimits(void);

/* ---- the filter library --------------------------------------------------- */

typedef struct WpgHostFilter WpgHostFilter;

/* Flags of wpgHostOpenFilter. */
enum {
    /* Pass memory and descriptor sources and destinations through temporary
     * files even when the kernel can serve streams. */
    WPG_HOST_NAMES_ONLY = 0x1
};

/* The file name of the filter library on this system: "wpgflt.dll" on
 * Windows, its SONAME "libwpgflt.so.1" elsewhere. */
WPG_HOST_API const char* wpgHostFilterLibraryName(void);

/* Loads the filter library as a plug-in: on Windows with LoadLibraryEx and
 * its exports by ordinal (100, 101, 102), elsewhere with dlopen and its
 * exports by name; the kernel functions come from the kernel library that the
 * filter itself is bound to.
 * path: the library's file; NULL or "" searches, in this order, the folder
 * searchFolder (when not NULL, e.g. the host program's own folder) and the
 * library folder beside it (the install's lib folder seen from its bin
 * folder, "../lib"; on Windows the DLLs sit beside the programs),
 * then the folder of the host layer's own library, and last the system's
 * own library search (PATH on Windows, the library path elsewhere).
 * On success *filter holds the loaded filter; release it with
 * wpgHostCloseFilter.  The library stays loaded until then. */
WPG_HOST_API int32_t wpgHostOpenFilter(const char* path, const char* searchFolder, uint32_t flags,
                                       WpgHostFilter** filter, WpgHostError* error);
WPG_HOST_API void wpgHostCloseFilter(WpgHostFilter* filter);

/* The path the filter was loaded from. */
WPG_HOST_API const char* wpgHostFilterPath(const WpgHostFilter* filter);

/* 1 when the kernel the filter is bound to serves registered streams (memory
 * and descriptor sources then never touch the disk), else 0. */
WPG_HOST_API int32_t wpgHostFilterHasStreams(const WpgHostFilter* filter);

/* ---- sources and destinations -------------------------------------------- */

enum {
    WPG_HOST_FILE = 1,      /* a file name, passed to the kernel unchanged */
    WPG_HOST_MEMORY = 2,    /* bytes in memory */
    WPG_HOST_DESCRIPTOR = 3 /* an open file descriptor (on Windows a C runtime
                               descriptor, as from _open or _fileno) */
};

/* Where a load or info query reads from.  A memory source is read only within
 * its size bytes; a file that claims more fails as a truncated file.  A
 * descriptor source is read from its position when the call starts (on
 * Windows it must be in binary mode; the layer reads a pipe whole first); the
 * descriptor stays the caller's and its position afterwards is unspecified. */
typedef struct WpgHostSource {
    int32_t kind;         /* WPG_HOST_FILE, _MEMORY or _DESCRIPTOR */
    const char* fileName; /* WPG_HOST_FILE */
    const void* data;     /* WPG_HOST_MEMORY */
    size_t size;          /* WPG_HOST_MEMORY */
    int descriptor;       /* WPG_HOST_DESCRIPTOR */
} WpgHostSource;

WPG_HOST_API WpgHostSource wpgHostFileSource(const char* fileName);
WPG_HOST_API WpgHostSource wpgHostMemorySource(const void* data, size_t size);
WPG_HOST_API WpgHostSource wpgHostDescriptorSource(int descriptor);

/* Where a save writes to.  A file name is created or truncated.  A descriptor
 * must be seekable and open for writing (and, on Windows, in binary mode):
 * the file is written from its position when the call starts, and afterwards
 * the position is just past the WPG data; bytes beyond it are left as they
 * were.  A memory destination grows up to limit bytes; a file that would be
 * longer fails with WPG_HOST_ERR_WRITE.  After a successful save to memory,
 * data and size hold the bytes (release them with wpgHostFree); after a
 * failure data is NULL and size 0. */
typedef struct WpgHostDestination {
    int32_t kind;         /* WPG_HOST_FILE, _MEMORY or _DESCRIPTOR */
    const char* fileName; /* WPG_HOST_FILE */
    int descriptor;       /* WPG_HOST_DESCRIPTOR */
    size_t limit;         /* WPG_HOST_MEMORY: the most bytes the file may take */
    void* data;           /* WPG_HOST_MEMORY, set by the save */
    size_t size;          /* WPG_HOST_MEMORY, set by the save */
} WpgHostDestination;

WPG_HOST_API WpgHostDestination wpgHostFileDestination(const char* fileName);
WPG_HOST_API WpgHostDestination wpgHostMemoryDestination(size_t limit);
WPG_HOST_API WpgHostDestination wpgHostDescriptorDestination(int descriptor);

/* Releases memory that the layer handed out; NULL is allowed. */
WPG_HOST_API void wpgHostFree(void* block);

/* ---- info and load --------------------------------------------------------- */

/* What the info query reports about a file's first bitmap. */
typedef struct WpgHostInfo {
    int32_t width;
    int32_t height;
    int32_t bitsPerPixel; /* the bitmap's depth word, whatever it is */
    uint32_t imageSize;   /* bytes uncompressed, rows padded to 4 bytes */
    char compression[16]; /* "Run Length" */
} WpgHostInfo;

/* Runs fltInfo on the source.  A file that is no WPG version 1 raster file
 * gives WPG_HOST_ERR_FORMAT with a sentence that says why, judged from its
 * first bytes (empty, another format, cut short, another version, no bitmap).
 * A depth other than 1, 4 or 8 is reported, not refused. */
WPG_HOST_API int32_t wpgHostInfo(const WpgHostFilter* filter, const WpgHostSource* source,
                                 WpgHostInfo* info, WpgHostError* error);

/* Whether the filter can load what the info query reported, within limits
 * (NULL: the defaults): WPG_HOST_OK for depths 1, 4 and 8, else
 * WPG_HOST_ERR_FORMAT with the sentence a load would give ("bitmap depth 24
 * is not supported (1, 4 or 8)"); WPG_HOST_ERR_LIMIT when width x height is
 * past limits->maxPixels.  Lets a host refuse a file before it prepares
 * anything for it. */
WPG_HOST_API int32_t wpgHostCheckLoadable(const WpgHostInfo* info, const WpgHostLimits* limits,
                                          WpgHostError* error);

/* The image of a load, as the filter set it up. */
typedef struct WpgHostImage {
    int32_t width;
    int32_t height;
    int32_t bitsPerPixel; /* the file's depth: 1, 4 or 8 */
    int32_t rowBytes;     /* bytes of one packed row: (w + 7) / 8, (w + 1) / 2 or w */
    /* Palette entries the file gives: its colour map's count at depths 4 and
     * 8 (0 without a colour map), 2 at depth 1. */
    int32_t colorsUsed;
    /* All 2^bitsPerPixel entries as red, green, blue.  A 1-bit file is black
     * and white: entry 0 is white when the red of the file's colour 0 is not
     * zero, else black; entry 1 the other.  Entries the file's colour map
     * does not give hold a gray ramp (index i of n entries: i * 255 / (n - 1)). */
    uint8_t palette[256 * 3];
} WpgHostImage;

/* Receives one row of a load: the image (palette included, complete from the
 * first row on), the row's index (0 first, in the order the file stores
 * them), and the row packed at the file's depth, image->rowBytes bytes, most
 * significant bits first.  The row is valid only during the call.  Return
 * WPG_HOST_OK to go on; any other value stops the load, which then returns
 * WPG_HOST_ERR_STOPPED with that value in filterResult. */
typedef int32_t (*WpgHostRowFn)(void* context, const WpgHostImage* image, int32_t rowIndex,
                                const uint8_t* row);

/* Loads the source's first bitmap and hands each row to rowFn as the filter
 * delivers it.  image receives the size, depth and palette before the first
 * row (after the info query and the filter's set-up) and keeps them after the
 * call, also for an image of height 0.  A file whose data ends early gives
 * WPG_HOST_ERR_FORMAT after the rows that were whole.  An image past
 * limits->maxPixels, or a pipe source longer than limits->maxBytes, gives
 * WPG_HOST_ERR_LIMIT before any row (image then holds the size and depth). */
WPG_HOST_API int32_t wpgHostLoadRows(const WpgHostFilter* filter, const WpgHostSource* source,
                                     WpgHostRowFn rowFn, void* context, WpgHostImage* image,
                                     const WpgHostLimits* limits, WpgHostError* error);

/* Loads the whole image as one palette index a pixel: *indexes receives
 * width x height bytes, row 0 first (release with wpgHostFree; NULL for an
 * empty image).  The block grows as rows arrive, so a file that claims a
 * large image and ends early costs what its rows hold.  Besides the limits of
 * wpgHostLoadRows, width x height bytes past limits->maxBytes give
 * WPG_HOST_ERR_LIMIT.  On failure *indexes is NULL. */
WPG_HOST_API int32_t wpgHostLoadIndexes(const WpgHostFilter* filter, const WpgHostSource* source,
                                        WpgHostImage* image, uint8_t** indexes,
                                        const WpgHostLimits* limits, WpgHostError* error);

/* ---- rows ------------------------------------------------------------------ */

/* Bytes of one packed row of width pixels at depth 1, 4 or 8 (0 for another
 * depth). */
WPG_HOST_API size_t wpgHostPackedRowBytes(uint32_t width, int32_t depth);
/* Packs width indexes at depth 1, 4 or 8, most significant bits first; the
 * unused low bits of the last byte are zero.  out holds
 * wpgHostPackedRowBytes(width, depth) bytes. */
WPG_HOST_API void wpgHostPackRow(const uint8_t* indexes, uint32_t width, int32_t depth,
                                 uint8_t* out);
/* Unpacks one packed row into one index a pixel (width bytes). */
WPG_HOST_API void wpgHostUnpackRow(const uint8_t* packed, uint32_t width, int32_t depth,
                                   uint8_t* indexes);

/* ---- save ------------------------------------------------------------------ */

/* An image to save: one palette index a pixel, row 0 first, stride bytes from
 * one row to the next (0 means width), and colorsUsed entries of red, green,
 * blue.  At depth 1 the layer writes the colour table as given; the file loads
 * back as black and white by the red of entry 0 (see WpgHostImage). */
typedef struct WpgHostSaveImage {
    uint32_t width;
    uint32_t height;
    int32_t bitsPerPixel; /* 1, 4 or 8 */
    const uint8_t* indexes;
    size_t stride;
    int32_t colorsUsed; /* 0 to 2^bitsPerPixel */
    const uint8_t* palette;
} WpgHostSaveImage;

/* Saves the image through fltSave: the layer prepares the image at its depth,
 * packs each row the filter fetches, and releases everything in cleanup.
 * Widths and heights above 65535 and indexes past 2^bitsPerPixel are refused
 * with WPG_HOST_ERR_ARGUMENT, width x height past limits->maxPixels (NULL:
 * the defaults) with WPG_HOST_ERR_LIMIT before the destination is opened.  A
 * memory destination is bounded by its own limit.  A failed save to a file
 * leaves what the filter wrote; the caller removes it if it wants to. */
WPG_HOST_API int32_t wpgHostSave(const WpgHostFilter* filter, WpgHostDestination* destination,
                                 const WpgHostSaveImage* image, const WpgHostLimits* limits,
                                 WpgHostError* error);

/* Supplies one row of a row-driven save: row rowIndex (0 first; the filter
 * asks for the rows in order, each once), packed at the save's depth into
 * row, wpgHostPackedRowBytes(width, bitsPerPixel) bytes, most significant
 * bits first (wpgHostPackRow packs indexes so).  Return WPG_HOST_OK to go
 * on; any other value stops the save, which then returns
 * WPG_HOST_ERR_STOPPED with that value in WpgHostError.filterResult. */
typedef int32_t (*WpgHostSaveRowFn)(void* context, int32_t rowIndex, uint8_t* row);

/* Saves like wpgHostSave, with the rows coming from rowFn as the filter asks
 * for them instead of from a whole index image: image gives the size, depth
 * and palette, and its indexes and stride are not used.  A host that makes
 * its rows one at a time needs no memory for the whole image.  The file is
 * the same, byte for byte, as wpgHostSave writes for the same rows. */
WPG_HOST_API int32_t wpgHostSaveRows(const WpgHostFilter* filter, WpgHostDestination* destination,
                                     const WpgHostSaveImage* image, WpgHostSaveRowFn rowFn,
                                     void* context, const WpgHostLimits* limits,
                                     WpgHostError* error);

/* ---- colour mapping -------------------------------------------------------- */

/* Pixel formats of a picture to map. */
enum {
    WPG_HOST_PIXELS_RGB = 1,    /* red, green, blue, a byte each */
    WPG_HOST_PIXELS_RGBA = 2,   /* red, green, blue, alpha; flattened onto white */
    WPG_HOST_PIXELS_GRAY = 3,   /* one gray level a byte, 0 black to 255 white */
    WPG_HOST_PIXELS_PALETTE = 4 /* one palette index a byte */
};

/* A picture as a host holds it. */
typedef struct WpgHostPicture {
    int32_t format; /* WPG_HOST_PIXELS_... */
    uint32_t width;
    uint32_t height;
    size_t stride; /* bytes from one row to the next; 0 means packed rows */
    const uint8_t* pixels;
    /* WPG_HOST_PIXELS_PALETTE: paletteCount (1 to 256) entries of red, green,
     * blue, and optionally paletteCount alpha bytes (NULL: opaque).  A pixel
     * index past the palette is refused with WPG_HOST_ERR_ARGUMENT. */
    int32_t paletteCount;
    const uint8_t* palette;
    const uint8_t* paletteAlpha;
} WpgHostPicture;

/* How to map: depth 0 picks the smallest of 1, 4 and 8 that holds the
 * picture's colours exactly (depth 1 only for black and white); with reduce
 * set, a picture with too many colours is reduced by median cut (at depth 1:
 * black and white by luminance) instead of refused. */
typedef struct WpgHostMapRequest {
    int32_t depth; /* 0, 1, 4 or 8 */
    int32_t reduce;
} WpgHostMapRequest;

/* A picture mapped onto a WPG palette, ready for wpgHostSave. */
typedef struct WpgHostMapped {
    int32_t depth;
    int32_t colorsUsed;       /* entries of palette in use, at most 2^depth */
    uint8_t palette[256 * 3]; /* red, green, blue; at depth 1 black then white */
    uint8_t* indexes;         /* width x height, row 0 first; wpgHostFreeMapped */
    uint32_t width;
    uint32_t height;
    int32_t reduced;       /* 1 when colours were reduced */
    int32_t sourceColours; /* distinct colours before mapping; 257 means more than 256 */
    int32_t flattened;     /* 1 when some alpha below 255 was flattened onto white */
} WpgHostMapped;

/* Maps the picture.  When its colours do not fit, returns
 * WPG_HOST_ERR_COLOURS with a sentence that says why ("has 20 colours, more
 * than the 16 that depth 4 holds"); the host adds what its user can do about
 * it.  sourceColours is set then as well.  width x height past
 * limits->maxPixels, or indexes of more than limits->maxBytes, give
 * WPG_HOST_ERR_LIMIT (NULL: the defaults). */
WPG_HOST_API int32_t wpgHostMapColours(const WpgHostPicture* picture,
                                       const WpgHostMapRequest* request, WpgHostMapped* mapped,
                                       const WpgHostLimits* limits, WpgHostError* error);
/* Releases the indexes of a mapped picture; the record may be reused. */
WPG_HOST_API void wpgHostFreeMapped(WpgHostMapped* mapped);

/* The mapped picture as a save image. */
WPG_HOST_API WpgHostSaveImage wpgHostMappedImage(const WpgHostMapped* mapped);

/* ---- row-wise colour mapping ---------------------------------------------- */

/* The mapping of wpgHostMapColours for a host that has the picture one row at
 * a time, in two passes over its rows at most.
 *
 *  1. wpgHostOpenMapper for the picture's format, size and palette, and the
 *     request.
 *  2. Pass 1: wpgHostMapperFeed with every row, in order.  Each row gets
 *     provisional indexes: for a PALETTE or GRAY picture the pixels' own
 *     values; for RGB and RGBA the colours' places in the order they were
 *     first seen, while the picture has at most 256 colours (after that they
 *     are 0 and mean nothing).
 *  3. wpgHostMapperDecide gives the results of wpgHostMapColours (depth,
 *     palette, colorsUsed, reduced, sourceColours, flattened; indexes stays
 *     NULL), with the same refusals.
 *  4. wpgHostMapperTable then gives, for every provisional index, its final
 *     index, so that the rows kept from pass 1 need not be read again.  It is
 *     NULL only when more than 256 colours were reduced: a second pass then
 *     hands every row again to wpgHostMapperMapRow, which gives the final
 *     indexes of any row in O(1) a pixel (it works after any decision).
 *
 * A reduction of more than 256 colours keeps a colour histogram of at most
 * 64 MiB: exact while the picture has at most 262144 colours, beyond that in
 * bins of 64 x 64 x 64 levels whose means are kept exact.  The mapper is for
 * one thread at a time. */
typedef struct WpgHostMapper WpgHostMapper;

/* Opens a mapper.  format gives the pixel format, width, height and, for
 * PALETTE, the palette and its alpha; its pixels and stride are not used.
 * A request of NULL maps exactly at the smallest depth.  width x height past
 * limits->maxPixels gives WPG_HOST_ERR_LIMIT (NULL: the defaults).  Release
 * the mapper with wpgHostCloseMapper. */
WPG_HOST_API int32_t wpgHostOpenMapper(const WpgHostPicture* format,
                                       const WpgHostMapRequest* request, WpgHostMapper** mapper,
                                       const WpgHostLimits* limits, WpgHostError* error);
WPG_HOST_API void wpgHostCloseMapper(WpgHostMapper* mapper);

/* Pass 1: the next row, width pixels in the mapper's format.  provisional
 * (NULL when not wanted) receives width provisional indexes; it may be the row
 * itself for PALETTE and GRAY, whose indexes are their pixels.  A palette index
 * past the palette, or a row past the height, gives WPG_HOST_ERR_ARGUMENT. */
WPG_HOST_API int32_t wpgHostMapperFeed(WpgHostMapper* mapper, const uint8_t* row,
                                       uint8_t* provisional, WpgHostError* error);

/* After the last row of pass 1: the decision, as wpgHostMapColours gives it
 * (WPG_HOST_ERR_COLOURS with its sentence when the colours do not fit), in
 * mapped, whose indexes stay NULL.  Called again, it gives the same. */
WPG_HOST_API int32_t wpgHostMapperDecide(WpgHostMapper* mapper, WpgHostMapped* mapped,
                                         WpgHostError* error);

/* After a successful decision: 256 final indexes, one for every provisional
 * index, valid while the mapper is open; NULL when a second pass is needed
 * or before the decision. */
WPG_HOST_API const uint8_t* wpgHostMapperTable(const WpgHostMapper* mapper);

/* After a successful decision: the final indexes (width bytes) of one row
 * of the picture.  A colour that pass 1 did not see gets an index inside the
 * palette. */
WPG_HOST_API int32_t wpgHostMapperMapRow(WpgHostMapper* mapper, const uint8_t* row,
                                         uint8_t* indexes, WpgHostError* error);

/* ---- record lister --------------------------------------------------------- */

/* One record of a WPG file. */
typedef struct WpgHostRecord {
    int32_t type;           /* the type byte, e.g. 0x0F start, 0x0E colour map,
                               0x0B and 0x14 bitmaps, 0x10 end */
    int32_t complete;       /* 1 when all of its content lies in the bytes given */
    uint64_t offset;        /* offset of the type byte */
    uint64_t contentOffset; /* offset of the first content byte */
    uint64_t length;        /* content length, as its length bytes give it */
    /* Bitmap records (0x0B, 0x14) whose head is complete: the head's fields;
     * 0 otherwise. */
    int32_t width;
    int32_t height;
    int32_t depth;
} WpgHostRecord;

/* Problems the lister finds, as bits of WpgHostListing.problems. */
enum {
    WPG_HOST_LIST_TRUNCATED = 0x1, /* the bytes end inside the header, a record's
                                      head or content, or before an end record */
    WPG_HOST_LIST_NOT_WPG = 0x2,   /* the signature or major version is wrong */
    WPG_HOST_LIST_NO_BITMAP = 0x4, /* the end record comes before any bitmap */
    WPG_HOST_LIST_TRAILING = 0x8   /* bytes follow the end record */
};

/* A file's header and records, as far as the bytes go. */
typedef struct WpgHostListing {
    int32_t headerComplete; /* 1 when all 16 header bytes are there */
    int32_t problems;       /* WPG_HOST_LIST_... bits; 0 for a whole, plain file */
    int32_t majorVersion;
    int32_t minorVersion;
    int32_t productType;
    int32_t fileType;
    uint32_t dataOffset;  /* the header's offset of the first record (not used
                             by the filter, which starts at 16) */
    uint64_t recordCount; /* records whose head lies in the bytes */
    uint64_t storedCount; /* of these, the first ones kept in records */
    WpgHostRecord* records;
    /* The first bitmap record, when its head is complete: its index in the
     * records (-1 when there is none) and its size and depth. */
    int64_t bitmapIndex;
    int32_t width;
    int32_t height;
    int32_t depth;
    uint64_t endOffset; /* offset just past the end record, or past the last
                           whole record when there is no end record */
} WpgHostListing;

/* Lists the records of the size bytes at data, which may be any prefix of a
 * file (a host that has received part of a file learns the image size as soon
 * as the bitmap's head is there).  It reads only within the bytes and trusts
 * no length.  It stops at the end record, or when the bytes run out.  At most
 * maxRecords records are kept in the listing (0: all); recordCount counts
 * them all.  Returns WPG_HOST_OK, WPG_HOST_ERR_NOMEM or WPG_HOST_ERR_ARGUMENT:
 * damaged files are reported in problems, not as a failure.  Release with
 * wpgHostFreeListing. */
WPG_HOST_API int32_t wpgHostListRecords(const void* data, size_t size, uint64_t maxRecords,
                                        WpgHostListing* listing, WpgHostError* error);
WPG_HOST_API void wpgHostFreeListing(WpgHostListing* listing);

#ifdef __cplusplus
}
#endif

#endif
