/* A failing kernWrite, for the tests of the hosts: preloaded into a host's own
 * program (LD_PRELOAD), it takes the filter's kernWrite calls.  Every call
 * that asks for exactly WPGFLT_FAIL_WRITE_OF bytes (2 for the end record, 4
 * for the length patch) returns -1 and writes nothing; every other call goes
 * to the kernel the process loaded.  So a host meets a save that the
 * filter reports as failed, through the real kernel and the real filter. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

typedef int32_t (*KernWriteFn)(int32_t, const void*, int32_t);

int32_t kernWrite(int32_t handle, const void* buffer, int32_t count);

enum { MAX_OBJECTS = 256, MAX_NAME = 1024 };

struct Names {
    int count;
    char name[MAX_OBJECTS][MAX_NAME];
};

static int collect(struct dl_phdr_info* info, size_t size, void* data)
{
    struct Names* names = (struct Names*)data;
    (void)size;
    if (info->dlpi_name != NULL && info->dlpi_name[0] != '\0' && names->count < MAX_OBJECTS &&
        strlen(info->dlpi_name) < MAX_NAME) {
        strcpy(names->name[names->count++], info->dlpi_name);
    }
    return 0;
}

/* The kernel's own kernWrite: the next definition after this one, or, where
 * the kernel came in with a library opened with local binding (a plug-in),
 * the definition that one of the loaded objects sees. */
static KernWriteFn kernelWrite(void)
{
    static KernWriteFn found;
    static struct Names names;
    void* next;
    int i;
    if (found != NULL) {
        return found;
    }
    next = dlsym(RTLD_NEXT, "kernWrite");
    if (next != NULL) {
        memcpy(&found, &next, sizeof found);
        return found;
    }
    names.count = 0;
    dl_iterate_phdr(collect, &names);
    for (i = 0; i < names.count && found == NULL; ++i) {
        void* object = dlopen(names.name[i], RTLD_LAZY | RTLD_NOLOAD);
        void* symbol = object != NULL ? dlsym(object, "kernWrite") : NULL;
        KernWriteFn candidate = NULL;
        memcpy(&candidate, &symbol, sizeof candidate);
        if (candidate != NULL && candidate != kernWrite) {
            found = candidate;
        }
        if (object != NULL) {
            dlclose(object);
        }
    }
    return found;
}

int32_t kernWrite(int32_t handle, const void* buffer, int32_t count)
{
    const char* size = getenv("WPGFLT_FAIL_WRITE_OF");
    KernWriteFn write;
    if (size != NULL && atoi(size) == count) {
        /* As a full disk fails a write, so the host sees a real reason. */
        errno = ENOSPC;
        return -1;
    }
    write = kernelWrite();
    if (write == NULL) {
        abort();
    }
    return write(handle, buffer, count);
}
