/* Reads one PNG file into memory with libpng and nothing else: the yardstick
 * for `wpgtool encode` of the same file, which reads it with the same library.
 *
 *   wpgbench_pngread IN.png            decode to memory, write nothing
 *   wpgbench_pngread IN.png OUT.ppm    also write the pixels as RGB (P6), to
 *                                      compare two images' pixels
 *
 * The rows are decoded in the file's own layout (palette indexes, gray or RGB
 * bytes; depths under 8 unpacked to a byte a pixel, 16-bit samples kept) into
 * one buffer for the whole image, as a reader that hands an image on would.
 * Only with OUT.ppm are they expanded to 8-bit RGB. */
#include <png.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>

static int readImage(FILE* in, FILE* out, const char* name)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
    png_infop info = png ? png_create_info_struct(png) : NULL;
    png_bytep volatile pixels = NULL; /* set after setjmp, freed after longjmp */
    png_bytepp volatile rows = NULL;
    if (info == NULL) {
        fprintf(stderr, "wpgbench_pngread: %s: out of memory\n", name);
        png_destroy_read_struct(&png, NULL, NULL);
        return 1;
    }
    if (setjmp(png_jmpbuf(png))) {
        fprintf(stderr, "wpgbench_pngread: %s: not a readable PNG\n", name);
        free(rows);
        free(pixels);
        png_destroy_read_struct(&png, &info, NULL);
        return 1;
    }
    png_init_io(png, in);
    png_read_info(png, info);
    png_set_packing(png);
    if (out != NULL) {
        png_set_expand(png);
        png_set_strip_16(png);
        png_set_strip_alpha(png);
        png_set_gray_to_rgb(png);
    }
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    const size_t rowBytes = png_get_rowbytes(png, info);
    pixels = malloc(rowBytes * height);
    rows = malloc(sizeof *rows * height);
    if (pixels == NULL || rows == NULL) {
        png_error(png, "out of memory");
    }
    for (png_uint_32 y = 0; y < height; ++y) {
        rows[y] = pixels + rowBytes * y;
    }
    png_read_image(png, rows);
    png_read_end(png, NULL);
    int status = 0;
    if (out != NULL) {
        status =
            fprintf(out, "P6\n%lu %lu\n255\n", (unsigned long)width, (unsigned long)height) < 0 ||
            fwrite(pixels, rowBytes, height, out) != height;
    }
    free(rows);
    free(pixels);
    png_destroy_read_struct(&png, &info, NULL);
    return status;
}

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: wpgbench_pngread IN.png [OUT.ppm]\n");
        return 2;
    }
    FILE* in = fopen(argv[1], "rb");
    if (in == NULL) {
        perror(argv[1]);
        return 1;
    }
    FILE* out = NULL;
    if (argc == 3 && (out = fopen(argv[2], "wb")) == NULL) {
        perror(argv[2]);
        fclose(in);
        return 1;
    }
    int status = readImage(in, out, argv[1]);
    fclose(in);
    if (out != NULL && fclose(out) != 0) {
        perror(argv[2]);
        status = 1;
    }
    return status;
}
