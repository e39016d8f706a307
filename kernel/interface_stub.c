/* The kernel's operations as names only, built as a library named
 * libmorvik.so.1 that the filter is linked against and that is never
 * installed or loaded.  The real kernel versions its symbols; linked against
 * this, the filter's references to the operations carry no version, so any
 * kernel library of that name (a host's own) serves them at run time. */
#define WPGFLT_KERNEL_NAME(name)                                                                   \
    void name(void);                                                                               \
    void name(void)                                                                                \
    {                                                                                              \
    }

WPGFLT_KERNEL_NAME(kernOpen)
WPGFLT_KERNEL_NAME(kernRead)
WPGFLT_KERNEL_NAME(kernSeek)
WPGFLT_KERNEL_NAME(kernWrite)
WPGFLT_KERNEL_NAME(kernClose)
WPGFLT_KERNEL_NAME(kernAlloc)
WPGFLT_KERNEL_NAME(kernFree)
WPGFLT_KERNEL_NAME(kernInitDescriptor)
WPGFLT_KERNEL_NAME(kernPaletteChanged)
WPGFLT_KERNEL_NAME(kernConvBegin)
WPGFLT_KERNEL_NAME(kernConvPalette)
WPGFLT_KERNEL_NAME(kernConvTarget)
WPGFLT_KERNEL_NAME(kernConvCommit)
