/* load_rgb: loads a WPG file from memory into RGB pixels through the host
 * layer, and writes them as a binary PPM (P6).
 *
 *   load_rgb IN.wpg OUT.ppm
 *
 * A complete host in C89 on the host layer (<wpgflt/wpghost.h>): it reads the
 * whole file into memory, asks the layer for the bitmap's size, makes a buffer
 * for its RGB pixels, and has the layer's row function wpgHostStoreRow expand
 * every row into it as the filter delivers it.  The layer loads the filter
 * library itself, fills its records and turns every failure into a sentence.
 *
 * On Linux:
 *   cc -std=c89 -pedantic -Werror -Wall -Wextra -o load_rgb load_rgb.c \
 *       $(pkg-config --cflags --libs wpghost)
 * On Windows the host layer is a static C++ library; -static links the C++
 * runtime into the program, which then needs only wpgflt.dll and Morvik.dll
 * beside it:
 *   i686-w64-mingw32-gcc -std=c89 -pedantic -Werror -Wall -Wextra \
 *       -I"$PREFIX/include" -o load_rgb.exe load_rgb.c -L"$PREFIX/lib" \
 *       -lwpghost -static -lstdc++
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <wpgflt/wpghost.h>

/* Reads the whole file; returns its bytes (release with free) or NULL. */
static unsigned char* readWhole(const char* name, size_t* size)
{
    FILE* in = fopen(name, "rb");
    unsigned char* data = NULL;
    size_t capacity = 0;
    size_t used = 0;
    if (in == NULL) {
        return NULL;
    }
    for (;;) {
        size_t n;
        if (used == capacity) {
            unsigned char* grown;
            capacity = capacity == 0 ? 65536 : capacity * 2;
            grown = (unsigned char*)realloc(data, capacity);
            if (grown == NULL) {
                break;
            }
            data = grown;
        }
        n = fread(data + used, 1, capacity - used, in);
        used += n;
        if (n == 0) {
            if (ferror(in) || data == NULL) {
                break;
            }
            fclose(in);
            *size = used;
            return data;
        }
    }
    free(data);
    fclose(in);
    return NULL;
}

static int writePpm(const char* name, const WpgHostImage* image, const unsigned char* pixels,
                    size_t size)
{
    FILE* out = fopen(name, "wb");
    int ok;
    if (out == NULL) {
        return 0;
    }
    ok = fprintf(out, "P6\n%ld %ld\n255\n", (long)image->width, (long)image->height) > 0 &&
         fwrite(pixels, 1, size, out) == size;
    if (fclose(out) != 0) {
        ok = 0;
    }
    if (!ok) {
        remove(name);
    }
    return ok;
}

int main(int argc, char** argv)
{
    WpgHostFilter* filter = NULL;
    WpgHostError error;
    WpgHostSource source;
    WpgHostInfo info;
    WpgHostImage image;
    WpgHostPixelBuffer buffer;
    unsigned char* file;
    size_t fileSize = 0;
    int status = 1;

    if (argc != 3) {
        fprintf(stderr, "usage: load_rgb IN.wpg OUT.ppm\n");
        return 2;
    }
    file = readWhole(argv[1], &fileSize);
    if (file == NULL) {
        fprintf(stderr, "load_rgb: %s: cannot be read\n", argv[1]);
        return 1;
    }
    /* NULL: the filter library beside the host layer's own, else the system's. */
    if (wpgHostOpenFilter(NULL, NULL, 0, &filter, &error) != WPG_HOST_OK) {
        fprintf(stderr, "load_rgb: %s\n", error.text);
        free(file);
        return 1;
    }

    source = wpgHostMemorySource(file, fileSize);
    memset(&buffer, 0, sizeof buffer);
    if (wpgHostInfo(filter, &source, &info, &error) != WPG_HOST_OK ||
        wpgHostCheckLoadable(&info, NULL, &error) != WPG_HOST_OK) {
        fprintf(stderr, "load_rgb: %s: %s\n", argv[1], error.text);
    } else if ((size_t)info.width > (size_t)-1 / 3 / ((size_t)info.height + 1)) {
        fprintf(stderr, "load_rgb: %s: %ld x %ld pixels do not fit this system's memory\n", argv[1],
                (long)info.width, (long)info.height);
    } else {
        buffer.format = WPG_HOST_PIXELS_RGB;
        buffer.size = (size_t)info.width * (size_t)info.height * 3;
        buffer.pixels = (uint8_t*)malloc(buffer.size > 0 ? buffer.size : 1);
        if (buffer.pixels == NULL) {
            fprintf(stderr, "load_rgb: %s: not enough memory for %ld x %ld pixels\n", argv[1],
                    (long)info.width, (long)info.height);
        } else if (wpgHostLoadRows(filter, &source, wpgHostStoreRow, &buffer, &image, NULL,
                                   &error) != WPG_HOST_OK) {
            /* Nothing is written: the rows before a failure stay in memory only. */
            fprintf(stderr, "load_rgb: %s: %s\n", argv[1], error.text);
        } else if (!writePpm(argv[2], &image, buffer.pixels, buffer.size)) {
            fprintf(stderr, "load_rgb: %s: cannot be written\n", argv[2]);
        } else {
            printf("%s: %ld x %ld pixels at depth %ld, %ld colours in the file\n", argv[1],
                   (long)image.width, (long)image.height, (long)image.bitsPerPixel,
                   (long)image.colorsUsed);
            status = 0;
        }
    }
    free(buffer.pixels);
    wpgHostCloseFilter(filter);
    free(file);
    return status;
}
