/* save_image: saves a binary PPM (P6) or PGM (P5) image as a WPG file.
 *
 *   save_image IN.ppm OUT.wpg [DEPTH]
 *
 * A complete host of the filter in C99.  It maps the image's colours exactly
 * onto a palette (in the order of their first appearance), picks the smallest
 * depth that holds them, 1, 4 or 8, unless DEPTH names one, and hands the
 * image to fltSave through the three save functions: prepareFn makes the
 * prepared image and its row buffer, fetchFn packs one row at a time,
 * cleanupFn releases what prepareFn made.  Depth 1 holds black and white
 * only, since the filter loads every 1-bit file as black and white.
 *
 * On Linux the filter and the stand-in kernel are linked by name:
 *   cc -std=c99 -pedantic -Wall -Wextra -o save_image save_image.c \
 *       $(pkg-config --cflags --libs wpgflt)
 * On Windows wpgflt.dll is loaded at run time and fltSave is found by its
 * ordinal; wpgflt.dll and Morvik.dll sit beside the program:
 *   i686-w64-mingw32-gcc -std=c99 -pedantic -Wall -Wextra -I"$PREFIX/include" \
 *       -o save_image.exe save_image.c
 */
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <wpgflt/wpgflt.h>

typedef int32_t(FLT_CALL* SaveFn)(FltSaveParams* params);

static SaveFn filterSave;

#ifdef _WIN32
/* GetProcAddress gives a generic function pointer; void (*)(void) converts
 * to any other function pointer type. */
typedef void (*AnyFn)(void);

static int bindFilter(void)
{
    /* Windows finds wpgflt.dll in the program's folder first, and Morvik.dll,
     * which wpgflt.dll imports, there too. */
    HMODULE filter = LoadLibraryA("wpgflt.dll");
    if (filter == NULL) {
        fprintf(stderr, "save_image: cannot load wpgflt.dll (error %lu)\n",
                (unsigned long)GetLastError());
        return 0;
    }
    filterSave = (SaveFn)(AnyFn)GetProcAddress(filter, MAKEINTRESOURCEA(FLT_ORD_SAVE));
    if (filterSave == NULL) {
        fprintf(stderr, "save_image: wpgflt.dll has no export at ordinal %d\n", FLT_ORD_SAVE);
        return 0;
    }
    return 1;
}
#else
static int bindFilter(void)
{
    filterSave = fltSave;
    return 1;
}
#endif

/* WPG widths and heights are 16-bit words. */
enum { WPG_MAX_SIDE = 65535, MAX_COLOURS = 256 };

/* The save functions' own failure values.  prepareFn fails with a value below
 * 1, fetchFn with anything but 1; these lie outside the filter's codes (1, 0
 * and -1 to -27), so fltSave's result tells whose failure it was. */
enum { PREPARE_NO_MEMORY = -1000, PREPARE_WRONG_DEPTH = -1001, FETCH_BAD_ROW = 1000 };

typedef struct Rgb {
    uint8_t r, g, b;
} Rgb;

/* The image as this host holds it: one palette index per pixel. */
typedef struct Image {
    int32_t width;
    int32_t height;
    int32_t depth; /* 1, 4 or 8 */
    int32_t colourCount;
    Rgb palette[MAX_COLOURS];
    uint8_t* indexes; /* width x height, row 0 first */
} Image;

/* ---- reading the netpbm file ------------------------------------------- */

/* Skips white space and # comments; false at the end of the file. */
static int skipSpace(FILE* in)
{
    int c;
    while ((c = getc(in)) != EOF) {
        if (c == '#') {
            while ((c = getc(in)) != EOF && c != '\n') {
            }
        } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            ungetc(c, in);
            return 1;
        }
    }
    return 0;
}

static int readNumber(FILE* in, long max, long* out)
{
    if (!skipSpace(in)) {
        return 0;
    }
    long value = 0;
    int digits = 0;
    int c;
    while ((c = getc(in)) >= '0' && c <= '9') {
        value = value * 10 + (c - '0');
        if (value > max) {
            return 0;
        }
        ++digits;
    }
    if (c != EOF) {
        ungetc(c, in);
    }
    *out = value;
    return digits > 0;
}

/* The palette index of colour c, added at the end when new; -1 when the
 * palette is full. */
static int indexOf(Image* image, Rgb c)
{
    for (int i = 0; i < image->colourCount; ++i) {
        const Rgb* p = &image->palette[i];
        if (p->r == c.r && p->g == c.g && p->b == c.b) {
            return i;
        }
    }
    if (image->colourCount == MAX_COLOURS) {
        return -1;
    }
    image->palette[image->colourCount] = c;
    return image->colourCount++;
}

/* Reads a P6 or P5 file with a maximum value of 255 into indexes and palette. */
static int readImage(const char* path, Image* image)
{
    FILE* in = fopen(path, "rb");
    if (in == NULL) {
        fprintf(stderr, "save_image: %s: cannot be opened\n", path);
        return 0;
    }
    char magic[2] = {0, 0};
    long width = 0, height = 0, maxval = 0;
    const int header = fread(magic, 1, 2, in) == 2 && magic[0] == 'P' &&
                       (magic[1] == '5' || magic[1] == '6') &&
                       readNumber(in, WPG_MAX_SIDE, &width) &&
                       readNumber(in, WPG_MAX_SIDE, &height) && readNumber(in, 255, &maxval);
    /* Exactly one white-space byte ends the header. */
    const int end = header ? getc(in) : EOF;
    if (!header || maxval != 255 || (end != ' ' && end != '\t' && end != '\n' && end != '\r')) {
        fprintf(stderr,
                "save_image: %s: not a binary PPM or PGM with 8-bit samples of at most "
                "%d x %d pixels\n",
                path, WPG_MAX_SIDE, WPG_MAX_SIDE);
        fclose(in);
        return 0;
    }
    const int channels = magic[1] == '6' ? 3 : 1;
    image->width = (int32_t)width;
    image->height = (int32_t)height;
    image->colourCount = 0;
    image->indexes = malloc((size_t)width * (size_t)height + 1);
    if (image->indexes == NULL) {
        fprintf(stderr, "save_image: %s: not enough memory for the image\n", path);
        fclose(in);
        return 0;
    }
    for (size_t i = 0; i < (size_t)width * (size_t)height; ++i) {
        uint8_t sample[3];
        if (fread(sample, 1, (size_t)channels, in) != (size_t)channels) {
            fprintf(stderr, "save_image: %s: the pixels end early\n", path);
            fclose(in);
            return 0;
        }
        const Rgb colour = channels == 3 ? (Rgb){sample[0], sample[1], sample[2]}
                                         : (Rgb){sample[0], sample[0], sample[0]};
        const int index = indexOf(image, colour);
        if (index < 0) {
            fprintf(stderr, "save_image: %s: more than %d colours; WPG holds at most %d\n", path,
                    MAX_COLOURS, MAX_COLOURS);
            fclose(in);
            return 0;
        }
        image->indexes[i] = (uint8_t)index;
    }
    fclose(in);
    return 1;
}

static int isBlackOrWhite(Rgb c)
{
    return (c.r == 0 && c.g == 0 && c.b == 0) || (c.r == 255 && c.g == 255 && c.b == 255);
}

/* Fixes the depth, or says why the image does not fit the one asked for. */
static int chooseDepth(Image* image, int32_t wanted)
{
    int blackAndWhite = 1;
    for (int i = 0; i < image->colourCount; ++i) {
        blackAndWhite = blackAndWhite && isBlackOrWhite(image->palette[i]);
    }
    if (wanted == 1 && !blackAndWhite) {
        fprintf(stderr, "save_image: depth 1 holds black and white only\n");
        return 0;
    }
    if (wanted == 4 && image->colourCount > 16) {
        fprintf(stderr, "save_image: %d colours do not fit depth 4\n", image->colourCount);
        return 0;
    }
    if (wanted != 0) {
        image->depth = wanted;
    } else {
        image->depth = blackAndWhite ? 1 : (image->colourCount <= 16 ? 4 : 8);
    }
    if (image->depth == 1) {
        /* Black first: with red 0 in entry 0 the filter stores the bits as
         * they are, and a load gives back 0 black, 1 white. */
        const Rgb black = {0, 0, 0};
        const Rgb white = {255, 255, 255};
        for (size_t i = 0; i < (size_t)image->width * (size_t)image->height; ++i) {
            image->indexes[i] = image->palette[image->indexes[i]].r == 255 ? 1 : 0;
        }
        image->palette[0] = black;
        image->palette[1] = white;
        image->colourCount = 2;
    }
    return 1;
}

/* ---- the three save functions -------------------------------------------- */

/* Bytes of one row packed at depth bits: what fetchFn fills. */
static size_t packedRowBytes(int32_t width, int32_t depth)
{
    return ((size_t)width * (size_t)depth + 7) / 8;
}

/* Makes the image at requestedBits for the filter: a descriptor with width,
 * height, bitsPerPixel, colorsUsed and colorTable, and a buffer for one row.
 * Both are stored through the filter's addresses; cleanupFn frees them. */
static int32_t FLT_CALL prepareImage(ImageDescriptor* image, ImageDescriptor** preparedImage,
                                     int32_t requestedBits, uintptr_t* convState,
                                     uint8_t** rowBuffer, int32_t one, uintptr_t hostArg1,
                                     uintptr_t hostArg2, uintptr_t* prepState)
{
    const Image* source = (const Image*)hostArg1;
    (void)image;
    (void)convState;
    (void)one;
    (void)hostArg2;
    (void)prepState;
    /* Defined values first: cleanupFn runs even when this function fails. */
    *preparedImage = NULL;
    *rowBuffer = NULL;
    if (requestedBits != source->depth) {
        return PREPARE_WRONG_DEPTH;
    }
    ImageDescriptor* prepared = calloc(1, sizeof *prepared);
    uint8_t* row = malloc(packedRowBytes(source->width, source->depth) + 1);
    if (prepared == NULL || row == NULL) {
        free(prepared);
        free(row);
        return PREPARE_NO_MEMORY;
    }
    prepared->width = source->width;
    prepared->height = source->height;
    prepared->bitsPerPixel = source->depth;
    prepared->colorsUsed = source->colourCount;
    for (int i = 0; i < source->colourCount; ++i) {
        prepared->colorTable[i].rgbRed = source->palette[i].r;
        prepared->colorTable[i].rgbGreen = source->palette[i].g;
        prepared->colorTable[i].rgbBlue = source->palette[i].b;
    }
    *preparedImage = prepared;
    *rowBuffer = row;
    return FLT_OK;
}

/* Packs row rowIndex of the image at the prepared depth, first pixel in the
 * high bits of its byte. */
static int32_t FLT_CALL fetchRow(ImageDescriptor* image, ImageDescriptor* preparedImage,
                                 uint8_t* rowBuffer, int32_t rowIndex, int32_t one,
                                 uintptr_t convState, uintptr_t hostArg1, uintptr_t hostArg2)
{
    const Image* source = (const Image*)hostArg1;
    (void)image;
    (void)one;
    (void)convState;
    (void)hostArg2;
    if (rowIndex < 0 || rowIndex >= source->height) {
        return FETCH_BAD_ROW;
    }
    const int32_t depth = preparedImage->bitsPerPixel;
    const uint8_t* indexes = source->indexes + (size_t)rowIndex * (size_t)source->width;
    memset(rowBuffer, 0, packedRowBytes(source->width, depth));
    const int32_t perByte = 8 / depth;
    for (int32_t x = 0; x < source->width; ++x) {
        const int shift = 8 - (int)depth * (int)(x % perByte + 1);
        rowBuffer[x / perByte] = (uint8_t)(rowBuffer[x / perByte] | indexes[x] << shift);
    }
    return FLT_OK;
}

/* Releases what prepareFn made; called exactly once after prepareFn, whether
 * prepareFn succeeded or not.  convState carries this host's cleanup count. */
static int32_t FLT_CALL cleanupImage(ImageDescriptor* image, ImageDescriptor** preparedImage,
                                     uintptr_t* convState, uint8_t** rowBuffer,
                                     uintptr_t* prepState)
{
    (void)image;
    (void)prepState;
    free(*preparedImage);
    free(*rowBuffer);
    *preparedImage = NULL;
    *rowBuffer = NULL;
    ++*(int*)*convState;
    return FLT_OK;
}

static const char* saveResultText(int32_t result)
{
    switch (result) {
    case FLT_OK: return "saved";
    case FLT_ERR_NOMEM: return "the kernel had no memory for the save";
    case FLT_ERR_WRITE: return "writing the file failed";
    case FLT_ERR_FORMAT: return "the image does not fit a WPG file";
    case FLT_ERR_CREATE: return "the file cannot be created";
    case FLT_ERR_DEPTH: return "the filter refused the depth";
    case PREPARE_NO_MEMORY: return "not enough memory for the prepared image";
    case PREPARE_WRONG_DEPTH: return "the filter asked for another depth";
    case FETCH_BAD_ROW: return "the filter asked for a row the image does not have";
    default: return "unknown result";
    }
}

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: save_image IN.ppm|IN.pgm OUT.wpg [1|4|8]\n");
        return 2;
    }
    int32_t wanted = 0;
    if (argc == 4) {
        wanted = (int32_t)atoi(argv[3]);
        if (wanted != 1 && wanted != 4 && wanted != 8) {
            fprintf(stderr, "save_image: the depth is 1, 4 or 8\n");
            return 2;
        }
    }
    Image* image = calloc(1, sizeof *image);
    if (image == NULL || !bindFilter() || !readImage(argv[1], image) ||
        !chooseDepth(image, wanted)) {
        if (image != NULL) {
            free(image->indexes);
        }
        free(image);
        return 1;
    }

    /* The source image as the filter sees it: it reads only height (the number
     * of rows to fetch) and rowOrder (0: fetch row 0 first). */
    ImageDescriptor* source = calloc(1, sizeof *source);
    FltSaveParams* params = calloc(1, sizeof *params);
    int cleanups = 0;
    int32_t result = FLT_ERR_NOMEM;
    if (source != NULL && params != NULL) {
        source->width = image->width;
        source->height = image->height;
        source->bitsPerPixel = image->depth;
        source->rowOrder = 0;
        params->fileName = argv[2];
        params->image = source;
        params->requestedBits = image->depth;
        params->convState = (uintptr_t)&cleanups;
        params->hostArg1 = (uintptr_t)image;
        params->prepareFn = prepareImage;
        params->fetchFn = fetchRow;
        params->cleanupFn = cleanupImage;
        result = filterSave(params);
    }
    free(params);
    free(source);
    const int32_t width = image->width, height = image->height, depth = image->depth;
    const int colours = image->colourCount;
    free(image->indexes);
    free(image);

    if (result != FLT_OK) {
        fprintf(stderr, "save_image: %s: %s (result %d)\n", argv[2], saveResultText(result),
                (int)result);
        return 1;
    }
    if (cleanups != 1) {
        fprintf(stderr, "save_image: cleanupFn ran %d times instead of once\n", cleanups);
        return 1;
    }
    printf("%s: %d x %d pixels at depth %d, %d colours\n", argv[2], (int)width, (int)height,
           (int)depth, colours);
    return 0;
}
