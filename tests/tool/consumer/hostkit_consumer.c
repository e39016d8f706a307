/* A C89 host on the installed host layer: loads a WPG file from memory with
 * the filter found beside the layer, saves it again to memory, and prints
 * "WIDTH HEIGHT DEPTH SAME" (SAME 1 when the saved bytes load back alike). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <wpgflt/wpghost.h>

/* Returns a malloc'd buffer that the caller must free, or NULL on failure. *size counts the file's
   bytes and means something only when the result is not NULL. */
static unsigned char* readAll(const char* path, size_t* size)
{
    FILE* f = fopen(path, "rb");
    unsigned char* data = NULL;
    long n;
    /* The tests run left to right: n is set only after the seek to the end succeeds, and the last
       seek rewinds so that fread starts at byte 0. */
    if (f == NULL || fseek(f, 0, SEEK_END) != 0 || (n = ftell(f)) < 0 ||
        fseek(f, 0, SEEK_SET) != 0) {
        return NULL;
    }
    /* The extra byte keeps the request above zero for an empty file, since malloc(0) may return
       NULL and would look like a failure here. */
    data = (unsigned char*)malloc((size_t)n + 1);
    if (data != NULL && fread(data, 1, (size_t)n, f) != (size_t)n) {
        free(data);
        data = NULL;
    }
    fclose(f);
    *size = (size_t)n;
    return data;
}

/* Exits with 2 for a wrong argument count, 1 when a step fails and 0 once the line is printed,
   even if SAME is 0. */
int main(int argc, char** argv)
{
    WpgHostFilter* filter = NULL;
    WpgHostError error;
    WpgHostImage image;
    WpgHostImage again;
    WpgHostSource source;
    WpgHostDestination memory;
    WpgHostSaveImage save;
    uint8_t* indexes = NULL;
    uint8_t* back = NULL;
    size_t size = 0;
    unsigned char* data;
    int same;
    if (argc != 2) {
        fprintf(stderr, "usage: hostkit_consumer FILE.wpg\n");
        return 2;
    }
    data = readAll(argv[1], &size);
    if (data == NULL) {
        fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    if (wpgHostOpenFilter(NULL, NULL, 0, &filter, &error) != WPG_HOST_OK) {
        fprintf(stderr, "%s\n", error.text);
        return 1;
    }
    source = wpgHostMemorySource(data, size);
    if (wpgHostLoadIndexes(filter, &source, &image, &indexes, NULL, &error) != WPG_HOST_OK) {
        fprintf(stderr, "%s: %s\n", argv[1], error.text);
        return 1;
    }
    /* Fields not assigned below stay zero. */
    memset(&save, 0, sizeof save);
    save.width = (uint32_t)image.width;
    save.height = (uint32_t)image.height;
    save.bitsPerPixel = image.bitsPerPixel;
    save.indexes = indexes;
    save.colorsUsed = image.colorsUsed;
    save.palette = image.palette;
    memory = wpgHostMemoryDestination(1 << 24);
    if (wpgHostSave(filter, &memory, &save, NULL, &error) != WPG_HOST_OK) {
        fprintf(stderr, "save: %s\n", error.text);
        return 1;
    }
    /* The second load reads the buffer the save produced, so memory.data is released only after
       it. */
    source = wpgHostMemorySource(memory.data, memory.size);
    if (wpgHostLoadIndexes(filter, &source, &again, &back, NULL, &error) != WPG_HOST_OK) {
        fprintf(stderr, "load again: %s\n", error.text);
        return 1;
    }
    /* One byte is compared per pixel whatever the depth: an 8 by 2 image takes 16. */
    same = memcmp(indexes, back, (size_t)image.width * (size_t)image.height) == 0;
    printf("%d %d %d %d\n", (int)image.width, (int)image.height, (int)image.bitsPerPixel, same);
    wpgHostFree(indexes);
    wpgHostFree(back);
    wpgHostFree(memory.data);
    wpgHostCloseFilter(filter);
    free(data);
    return 0;
}
