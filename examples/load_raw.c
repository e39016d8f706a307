/* load_raw: loads the bitmap of a WPG file and writes it as a binary PPM (P6).
 *
 *   load_raw IN.wpg OUT.ppm
 *
 * A complete host of the filter in C99.  It asks fltInfo for the bitmap's
 * size and depth, then loads it with fltLoad at the file's own depth, so that
 * no depth conversion runs and every row arrives packed as the file stores it;
 * the row callback turns each row into RGB through the loaded colour table.
 *
 * On Linux the filter and the stand-in kernel are linked by name:
 *   cc -std=c99 -pedantic -Wall -Wextra -o load_raw load_raw.c \
 *       $(pkg-config --cflags --libs wpgflt)
 * On Windows wpgflt.dll is loaded at run time and every function is found by
 * its ordinal; wpgflt.dll and Morvik.dll sit beside the program:
 *   i686-w64-mingw32-gcc -std=c99 -pedantic -Wall -Wextra -I"$PREFIX/include" \
 *       -o load_raw.exe load_raw.c
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <wpgflt/morvik.h>
#include <wpgflt/wpgflt.h>

/* The functions this host calls, found once at start-up. */
typedef int32_t(FLT_CALL* InfoFn)(FltInfoParams* params);
typedef int32_t(FLT_CALL* LoadFn)(FltLoadParams* params);
typedef int32_t(FLT_CALL* OpenFn)(const char* fileName, int32_t flags, int32_t permission);
typedef int32_t(FLT_CALL* CloseFn)(int32_t handle);

static InfoFn filterInfo;
static LoadFn filterLoad;
static OpenFn kernelOpen;
static CloseFn kernelClose;

#ifdef _WIN32
/* GetProcAddress gives a generic function pointer; void (*)(void) converts
 * to any other function pointer type. */
typedef void (*AnyFn)(void);

static AnyFn byOrdinal(HMODULE module, int ordinal)
{
    return (AnyFn)GetProcAddress(module, MAKEINTRESOURCEA(ordinal));
}

static int bindFilter(void)
{
    /* Windows finds wpgflt.dll in the program's folder first, and Morvik.dll,
     * which wpgflt.dll imports, there too. */
    HMODULE filter = LoadLibraryA("wpgflt.dll");
    HMODULE kernel = GetModuleHandleA("Morvik.dll");
    if (filter == NULL || kernel == NULL) {
        fprintf(stderr, "load_raw: cannot load wpgflt.dll and Morvik.dll (error %lu)\n",
                (unsigned long)GetLastError());
        return 0;
    }
    filterInfo = (InfoFn)byOrdinal(filter, FLT_ORD_INFO);
    filterLoad = (LoadFn)byOrdinal(filter, FLT_ORD_LOAD);
    kernelOpen = (OpenFn)byOrdinal(kernel, KERN_ORD_OPEN);
    kernelClose = (CloseFn)byOrdinal(kernel, KERN_ORD_CLOSE);
    if (filterInfo == NULL || filterLoad == NULL || kernelOpen == NULL || kernelClose == NULL) {
        fprintf(stderr, "load_raw: wpgflt.dll or Morvik.dll lacks an ordinal\n");
        return 0;
    }
    return 1;
}
#else
static int bindFilter(void)
{
    filterInfo = fltInfo;
    filterLoad = fltLoad;
    kernelOpen = kernOpen;
    kernelClose = kernClose;
    return 1;
}
#endif

/* The row callback's own stop values.  The filter's codes are 1, 0 and
 * negative numbers, so values from 2 up can never be mistaken for one of them
 * when fltLoad hands them back. */
enum { STOP_WRITE_FAILED = 2, STOP_EXTRA_ROW = 3 };

/* What fltLoad's result means. */
static const char* loadResultText(int32_t result)
{
    switch (result) {
    case FLT_OK: return "loaded";
    case FLT_STOPPED: return "the pixel data is damaged: a row runs past its length";
    case FLT_ERR_NOMEM: return "not enough memory for the load";
    case FLT_ERR_FORMAT:
        return "not a WPG version 1 file with a 1, 4 or 8-bit bitmap, or its data ends early";
    case FLT_ERR_OPEN: return "the file cannot be opened";
    case FLT_ERR_DEPTH: return "the filter refused the requested depth";
    case STOP_WRITE_FAILED: return "the output could not be written";
    case STOP_EXTRA_ROW: return "the filter delivered more rows than the bitmap has";
    default: return "unknown result";
    }
}

/* Everything the row callback needs; it reaches the callback as callbackData. */
typedef struct LoadContext {
    FILE* out;
    int32_t width;
    int32_t height;
    int32_t depth;   /* the file's depth: how each delivered row is packed */
    int32_t rows;    /* rows delivered so far */
    uint8_t* rgbRow; /* 3 x width bytes */
} LoadContext;

/* The index of pixel x in a row packed at depth bits, first pixel in the
 * high bits of its byte. */
static unsigned pixelIndex(const uint8_t* row, int32_t x, int32_t depth)
{
    if (depth == 8) {
        return row[x];
    }
    const int32_t perByte = 8 / depth;
    const int shift = 8 - (int)depth * (int)(x % perByte + 1);
    return (unsigned)(row[x / perByte] >> shift) & ((1u << depth) - 1u);
}

/* Called once per row, in the order the file stores the rows.  The first
 * packed-row-length bytes of row hold the row; the buffer is the filter's and
 * is reused for the next row, so the row is used before returning. */
static int32_t FLT_CALL onRow(ImageDescriptor* image, uint8_t* row, int32_t lines,
                              uintptr_t callbackData)
{
    LoadContext* ctx = (LoadContext*)callbackData;
    if (lines != 1 || ctx->rows >= ctx->height) {
        return STOP_EXTRA_ROW;
    }
    for (int32_t x = 0; x < ctx->width; ++x) {
        const FltRgbQuad* colour = &image->colorTable[pixelIndex(row, x, ctx->depth)];
        ctx->rgbRow[3 * x] = colour->rgbRed;
        ctx->rgbRow[3 * x + 1] = colour->rgbGreen;
        ctx->rgbRow[3 * x + 2] = colour->rgbBlue;
    }
    if (fwrite(ctx->rgbRow, 3, (size_t)ctx->width, ctx->out) != (size_t)ctx->width) {
        return STOP_WRITE_FAILED; /* any value other than 1 stops the load */
    }
    ++ctx->rows;
    return FLT_OK;
}

/* The bitmap's size and depth, from fltInfo on a file the host opens itself. */
static int probe(const char* path, FltFileInfo* info)
{
    const int32_t handle = kernelOpen(path, KERN_O_LOAD, KERN_S_IREAD);
    if (handle < 0) {
        fprintf(stderr, "load_raw: %s: the file cannot be opened\n", path);
        return 0;
    }
    FltInfoParams params;
    memset(&params, 0, sizeof params);
    memset(info, 0, sizeof *info);
    params.fileHandle = handle;
    params.fileInfo = info;
    const int32_t result = filterInfo(&params);
    kernelClose(handle); /* the handle is the host's before and after the call */
    if (result != FLT_OK) {
        fprintf(stderr, "load_raw: %s: not a WPG version 1 raster file (result %d)\n", path,
                (int)result);
        return 0;
    }
    if (info->bitsPerPixel != 1 && info->bitsPerPixel != 4 && info->bitsPerPixel != 8) {
        fprintf(stderr,
                "load_raw: %s: its bitmap has %d bits per pixel; the filter loads 1, 4 "
                "and 8\n",
                path, (int)info->bitsPerPixel);
        return 0;
    }
    return 1;
}

/* Loads path into ctx->out, which already holds the PPM header. */
static int32_t load(const char* path, LoadContext* ctx)
{
    ImageDescriptor* image = calloc(1, sizeof *image);
    FltLoadParams* params = calloc(1, sizeof *params);
    if (image == NULL || params == NULL) {
        free(image);
        free(params);
        return FLT_ERR_NOMEM;
    }
    /* The file's own depth: no conversion, rows packed as in the file.  flags
     * 0: the kernel describes the image (DESC_SKIP_INIT clear) and no
     * conversion is asked for (DESC_CONVERT clear). */
    image->bitsPerPixel = ctx->depth;
    /* Entries the file's colour map does not give keep what the host put
     * there: a gray ramp over the depth's indexes. */
    const int32_t entries = 1 << ctx->depth;
    for (int32_t i = 0; i < entries; ++i) {
        const uint8_t level = (uint8_t)(i * 255 / (entries - 1));
        image->colorTable[i].rgbRed = level;
        image->colorTable[i].rgbGreen = level;
        image->colorTable[i].rgbBlue = level;
    }
    params->fileName = path;
    params->image = image;
    params->rowCallback = onRow;
    params->callbackData = (uintptr_t)ctx;
    params->readBufferSize = 64 * 1024;
    const int32_t result = filterLoad(params);
    free(params);
    free(image);
    return result;
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: load_raw IN.wpg OUT.ppm\n");
        return 2;
    }
    const char* input = argv[1];
    const char* output = argv[2];
    FltFileInfo info;
    if (!bindFilter() || !probe(input, &info)) {
        return 1;
    }

    LoadContext ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.width = info.width;
    ctx.height = info.height;
    ctx.depth = info.bitsPerPixel;
    ctx.rgbRow = malloc(3 * (size_t)info.width + 1);
    ctx.out = fopen(output, "wb");
    if (ctx.rgbRow == NULL || ctx.out == NULL) {
        fprintf(stderr, "load_raw: %s: cannot be written\n", output);
        if (ctx.out != NULL) {
            fclose(ctx.out);
            remove(output);
        }
        free(ctx.rgbRow);
        return 1;
    }
    fprintf(ctx.out, "P6\n%d %d\n255\n", (int)info.width, (int)info.height);

    const int32_t result = load(input, &ctx);
    const int closed = fclose(ctx.out) == 0;
    free(ctx.rgbRow);
    if (result != FLT_OK || !closed || ctx.rows != ctx.height) {
        if (!closed) {
            fprintf(stderr, "load_raw: %s: writing failed\n", output);
        } else if (result != FLT_OK) {
            fprintf(stderr, "load_raw: %s: %s (result %d)\n", input, loadResultText(result),
                    (int)result);
        } else {
            fprintf(stderr, "load_raw: %s: %d of %d rows delivered\n", input, (int)ctx.rows,
                    (int)ctx.height);
        }
        remove(output);
        return 1;
    }
    printf("%s: %d x %d pixels at depth %d\n", input, (int)info.width, (int)info.height,
           (int)info.bitsPerPixel);
    return 0;
}
