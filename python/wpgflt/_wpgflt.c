/* The C half of the wpgflt package: a thin layer over the host layer
 * (hostkit/wpghost.h) that turns Python objects into its sources, pictures and
 * destinations and its results into Python objects.  Every call into the host
 * layer runs with the GIL released; the memory it touches meanwhile is either
 * held through a buffer export or owned by this module and not yet visible to
 * Python.
 *
 * Failures of the host layer raise HostError(status, operation, filterResult,
 * systemError, sentence); the package turns it into its own error classes. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <stdint.h>
#include <string.h>

#include "hostkit/wpghost.h"

/* Implements the extension module's functions and its Image type, moving data between Python
   buffers and the host layer. Reading turns a path or buffer into a Source, lets wpgHostLoadRows
   push rows into a callback with the GIL released, and hands the collected block to a new Image
   that owns and exports it. Encoding checks the caller's sizes, maps the colours and saves to a
   descriptor or to memory. The functions that run the filter share loadedFilter, so open_filter
   must succeed first. Since collectRow cannot raise without the GIL, it leaves flags that
   moduleRead turns into exceptions afterwards. */
enum {
    PALETTE_ENTRIES_MAX = 256,
    /* Bytes of the file's frame around the pixel data, with room to spare:
     * header, start record, a 256-entry colour map, the bitmap head and the
     * end record. */
    FRAME_BYTES_BOUND = 2048,
    /* The first block of pixels a load collects; it doubles as rows arrive,
     * so a file that claims a large image but ends early costs little. */
    FIRST_COLLECT_BYTES = 1 << 20
};

/* Set once by moduleOpenFilter and not replaced or closed afterwards; calls running without the
   GIL rely on the pointer staying valid. */
static WpgHostFilter* loadedFilter = NULL;
/* Holds a reference of its own beside the module's, so raising still works if Python code deletes
   the module attribute. */
static PyObject* HostError = NULL;
/* Reads have no limit of the layer's yet: a read costs what its rows hold. */
static const WpgHostLimits NO_LIMITS = {0, 0};

/* ---- errors ------------------------------------------------------------- */

static PyObject* raiseHostError(const WpgHostError* error)
{
    /* The tuple becomes the exception's arguments. If it cannot be built, for example because the
       text is not valid UTF-8, the exception set by Py_BuildValue stands instead. The NULL
       returned lets callers write return raiseHostError(...). The GIL must be held. */
    PyObject* args = Py_BuildValue("(iiiis)", (int)error->status, (int)error->operation,
                                   (int)error->filterResult, (int)error->systemError, error->text);
    if (args != NULL) {
        PyErr_SetObject(HostError, args);
        Py_DECREF(args);
    }
    return NULL;
}

/* Returns NULL with RuntimeError already set when no filter is loaded, so callers only have to
   clean up and return. */
static const WpgHostFilter* requireFilter(void)
{
    if (loadedFilter == NULL) {
        PyErr_SetString(PyExc_RuntimeError, "the filter library is not loaded");
    }
    return loadedFilter;
}

/* ---- sources ------------------------------------------------------------ */

/* A load source made from a Python object: a file name (bytes, as
 * os.fsencode gives it) when isPath is true, else any contiguous buffer. */
typedef struct Source {
    /* Refers to memory held by view or path, so it may be used only until sourceClose. */
    WpgHostSource source;
    /* Valid only while hasView is set; the export keeps the memory in place, so a bytearray, for
       one, cannot be resized during a load. */
    Py_buffer view;
    int hasView;
    /* An owned reference to the bytes whose characters the file source was made from; NULL for a
       buffer. */
    PyObject* path;
} Source;

/* Takes what keeps the data alive, a reference to the path or a buffer export. On -1 nothing is
   held, so sourceClose is needed only after success. */
static int sourceOpen(PyObject* object, int isPath, Source* out)
{
    memset(out, 0, sizeof *out);
    if (isPath) {
        if (!PyBytes_Check(object)) {
            PyErr_SetString(PyExc_TypeError, "a path must be given as bytes");
            return -1;
        }
        const char* name = PyBytes_AS_STRING(object);
        /* The host layer gets a C string, which ends at the first null byte. Without this test
           b"a\0b", of length 3, would open the file "a". */
        if (strlen(name) != (size_t)PyBytes_GET_SIZE(object)) {
            PyErr_SetString(PyExc_ValueError, "embedded null byte in the path");
            return -1;
        }
        Py_INCREF(object);
        out->path = object;
        out->source = wpgHostFileSource(name);
        return 0;
    }
    /* PyBUF_SIMPLE asks for one contiguous run of bytes and accepts read-only objects such as
       bytes. */
    if (PyObject_GetBuffer(object, &out->view, PyBUF_SIMPLE) < 0) {
        return -1;
    }
    out->hasView = 1;
    out->source = wpgHostMemorySource(out->view.buf, (size_t)out->view.len);
    return 0;
}

/* Needs the GIL, as it releases Python objects. Clearing hasView and path makes a second call do
   nothing. */
static void sourceClose(Source* source)
{
    if (source->hasView) {
        PyBuffer_Release(&source->view);
        source->hasView = 0;
    }
    Py_CLEAR(source->path);
}

/* The opening of every call on a file: its arguments (the object and whether
 * it is a path, parsed with format), the loaded filter and the source.  NULL
 * with a Python error set when any of them fails. */
static const WpgHostFilter* beginSourceCall(PyObject* args, const char* format, Source* source)
{
    PyObject* object;
    int isPath;
    /* The format must start with Op: O gives a borrowed reference and p stores any object's truth
       value as an int. */
    if (!PyArg_ParseTuple(args, format, &object, &isPath)) {
        return NULL;
    }
    const WpgHostFilter* filter = requireFilter();
    /* The filter is tested before the source is opened, so no failure here leaves a reference or
       buffer behind, and callers return without sourceClose. */
    if (filter == NULL || sourceOpen(object, isPath, source) < 0) {
        return NULL;
    }
    return filter;
}

/* ---- the image type ----------------------------------------------------- */

typedef struct ImageObject {
    PyObject ob_base;
    uint8_t* pixels; /* width x height indexes, row 0 first; never NULL */
    /* Width and height are Py_ssize_t to match the T_PYSSIZET entries of imageMembers, which read
       the fields by offset and type. */
    Py_ssize_t width;
    Py_ssize_t height;
    int depth;
    int colorsUsed;
    /* Has room for 256 entries at any depth; the getters show the first 1 << depth of them, which
       is 2, 16 or 256. */
    uint8_t palette[PALETTE_ENTRIES_MAX * 3];
    /* Shape {height, width} and strides {width, 1}. Exported views point straight at these arrays,
       which live as long as the image that each view holds a reference to. */
    Py_ssize_t shape[2];
    Py_ssize_t strides[2];
} ImageObject;

static PyTypeObject ImageType;

/* The pixels come from the raw allocator, which collectRow needs because it runs without the GIL,
   so they must go back through PyMem_RawFree and not PyMem_Free. */
static void imageDealloc(ImageObject* self)
{
    PyMem_RawFree(self->pixels);
    Py_TYPE(self)->tp_free((PyObject*)self);
}

static int imageGetBuffer(ImageObject* self, Py_buffer* view, int flags)
{
    /* Sets up a flat view and takes the reference to the image that keeps the pixels alive. The 0
       before flags marks the memory as writable. An image 3 wide and 2 high gives a length of 6,
       then shape {2, 3} and strides {3, 1} from the steps below. */
    if (PyBuffer_FillInfo(view, (PyObject*)self, self->pixels, self->width * self->height, 0,
                          flags) < 0) {
        return -1;
    }
    /* PyBUF_STRIDES includes the PyBUF_ND bit, so each test compares the whole mask; a nonzero
       test would hand strides to a consumer that asked for a shape only. Without PyBUF_ND the view
       stays a plain run of bytes. */
    if ((flags & PyBUF_ND) == PyBUF_ND) {
        view->ndim = 2;
        view->shape = self->shape;
    }
    if ((flags & PyBUF_STRIDES) == PyBUF_STRIDES) {
        view->strides = self->strides;
    }
    return 0;
}

/* There is no release function because a view allocates nothing; dropping its reference to the
   image is enough. */
static PyBufferProcs imageBufferProcs = {(getbufferproc)imageGetBuffer, NULL};

static PyObject* imagePalette(ImageObject* self, void* closure)
{
    (void)closure;
    const int entries = 1 << self->depth;
    PyObject* list = PyList_New(entries);
    if (list == NULL) {
        return NULL;
    }
    for (int i = 0; i < entries; ++i) {
        const uint8_t* rgb = &self->palette[3 * i];
        PyObject* entry = Py_BuildValue("(iii)", rgb[0], rgb[1], rgb[2]);
        if (entry == NULL) {
            /* The list may be only partly filled here; its empty slots are NULL, which its
               deallocation allows for. */
            Py_DECREF(list);
            return NULL;
        }
        /* Hands the reference to entry over to the list, so there is no Py_DECREF. */
        PyList_SET_ITEM(list, i, entry);
    }
    return list;
}

static PyObject* imagePaletteBytes(ImageObject* self, void* closure)
{
    (void)closure;
    /* A copy, of 6, 48 or 768 bytes for a depth of 1, 4 or 8. */
    return PyBytes_FromStringAndSize((const char*)self->palette,
                                     3 * ((Py_ssize_t)1 << self->depth));
}

static PyObject* imageToBytes(ImageObject* self, PyObject* unused)
{
    (void)unused;
    return PyBytes_FromStringAndSize((const char*)self->pixels, self->width * self->height);
}

static PyMethodDef imageMethods[] = {
    {"tobytes", (PyCFunction)imageToBytes, METH_NOARGS,
     "tobytes($self)\n--\n\nA copy of the pixels as bytes: width x height indexes, row 0 first."},
    {NULL, NULL, 0, NULL}};

static PyObject* imageRepr(ImageObject* self)
{
    return PyUnicode_FromFormat("<wpgflt.Image %zd x %zd, %d bits per pixel>", self->width,
                                self->height, self->depth);
}

/* All read-only: the length of the pixel block and the exported shape follow from width and
   height, and the size of the palette from depth, so a change from Python would let them disagree
   with the memory. */
static PyMemberDef imageMembers[] = {
    {"width", T_PYSSIZET, offsetof(ImageObject, width), READONLY, "Width in pixels."},
    {"height", T_PYSSIZET, offsetof(ImageObject, height), READONLY, "Height in rows."},
    {"depth", T_INT, offsetof(ImageObject, depth), READONLY,
     "Bits per pixel of the file: 1, 4 or 8."},
    {"colors_used", T_INT, offsetof(ImageObject, colorsUsed), READONLY,
     "Palette entries the file gives (2 for a 1-bit file, 0 when it has no colour map)."},
    {NULL, 0, 0, 0, NULL}};

static PyGetSetDef imageGetSet[] = {
    {"palette", (getter)imagePalette, NULL,
     "The 2**depth colours as a list of (red, green, blue) tuples; pixel value i has colour "
     "palette[i].  Entries the file does not give are a gray ramp; a 1-bit file is black and "
     "white.",
     NULL},
    {"palette_bytes", (getter)imagePaletteBytes, NULL,
     "The palette as 3 * 2**depth bytes: red, green, blue of entry 0, then entry 1, ...", NULL},
    {NULL, NULL, NULL, NULL, NULL}};

PyDoc_STRVAR(imageDoc, "A decoded WPG image: one byte a pixel, each a palette index.\n\n"
                       "The pixels are exported through the buffer protocol as a writable\n"
                       "(height, width) array of unsigned bytes, so numpy.asarray(image) shares\n"
                       "the image's memory.  Images are made by wpgflt.read().");

/* There is no tp_new, and a static type derived directly from object does not inherit one, so
   Python code cannot make an Image with unset fields; moduleRead is what makes them. Without
   Py_TPFLAGS_BASETYPE it cannot be subclassed either. */
static PyTypeObject ImageType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "wpgflt.Image",
    .tp_basicsize = sizeof(ImageObject),
    .tp_dealloc = (destructor)imageDealloc,
    .tp_repr = (reprfunc)imageRepr,
    .tp_as_buffer = &imageBufferProcs,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = imageDoc,
    .tp_methods = imageMethods,
    .tp_members = imageMembers,
    .tp_getset = imageGetSet,
};

/* ---- loading ------------------------------------------------------------ */

/* Collects the rows of a load as one index a pixel, growing its block as rows
 * arrive.  Runs without the GIL, so it uses the raw allocator only. */
typedef struct Collector {
    /* Owned by the collector until moduleRead passes it to an Image or frees it; NULL until a row
       needs room. */
    uint8_t* pixels;
    /* Bytes allocated at pixels, which may be more than the rows so far fill. */
    size_t capacity;
    /* Rows stored so far, which is also the index the next row must have. */
    size_t rows;
    /* This flag and misordered record why collectRow stopped the load, as the status alone does
       not tell moduleRead the cause. */
    int outOfMemory;
    int misordered;
} Collector;

/* Called by the host layer for each row. Returning WPG_HOST_OK asks for the next row; returning 0
   stops the load. */
static int32_t collectRow(void* context, const WpgHostImage* image, int32_t rowIndex,
                          const uint8_t* row)
{
    Collector* c = (Collector*)context;
    const size_t width = (size_t)image->width;
    const size_t total = width * (size_t)image->height;
    /* Rows must come as 0, 1, 2 and so on. A skipped row would leave uninitialised pixels, and an
       index at or past the height would lie outside the image. */
    if (rowIndex < 0 || (size_t)rowIndex != c->rows || rowIndex >= image->height) {
        c->misordered = 1;
        return 0;
    }
    const size_t need = ((size_t)rowIndex + 1) * width;
    if (need > c->capacity) {
        /* For an image 2000 wide and 1000 high, the first block of 1048576 bytes holds 524 rows.
           Row index 524 needs 525 * 2000 = 1050000 bytes, so the size doubles to 2097152 and is
           then cut to the total of 2000000. A single row larger than the doubled block raises the
           size to need instead. */
        size_t grown = c->capacity < FIRST_COLLECT_BYTES ? FIRST_COLLECT_BYTES : 2 * c->capacity;
        if (grown < need) {
            grown = need;
        }
        if (grown > total) {
            grown = total;
        }
        /* A failed realloc leaves the old block valid, and c->pixels still points to it, so
           moduleRead can free it. */
        uint8_t* block = (uint8_t*)PyMem_RawRealloc(c->pixels, grown);
        if (block == NULL) {
            c->outOfMemory = 1;
            return 0;
        }
        c->pixels = block;
        c->capacity = grown;
    }
    uint8_t* out = c->pixels + (size_t)rowIndex * width;
    /* At 8 bits the row already has one index a byte; at other depths several pixels share a byte
       and are spread out to one each. */
    if (image->bitsPerPixel == 8) {
        memcpy(out, row, width);
    } else {
        wpgHostUnpackRow(row, (uint32_t)width, image->bitsPerPixel, out);
    }
    c->rows += 1;
    return WPG_HOST_OK;
}

/* Ends the load at its first row. moduleProbe relies on the image structure being filled in by
   then and needs none of the pixels. */
static int32_t stopAtFirstRow(void* context, const WpgHostImage* image, int32_t rowIndex,
                              const uint8_t* row)
{
    (void)context;
    (void)image;
    (void)rowIndex;
    (void)row;
    return 0;
}

static PyObject* moduleRead(PyObject* module, PyObject* args)
{
    (void)module;
    Source source;
    const WpgHostFilter* filter = beginSourceCall(args, "Op:read", &source);
    if (filter == NULL) {
        return NULL;
    }
    WpgHostImage image;
    WpgHostError error;
    Collector collector;
    memset(&image, 0, sizeof image);
    memset(&error, 0, sizeof error);
    memset(&collector, 0, sizeof collector);
    int32_t status;
    /* From here to PyEval_RestoreThread no Python object or exception may be touched, in
       collectRow included. */
    PyThreadState* unlocked = PyEval_SaveThread();
    status =
        wpgHostLoadRows(filter, &source.source, collectRow, &collector, &image, &NO_LIMITS, &error);
    PyEval_RestoreThread(unlocked);
    /* Comes after the GIL is back, because releasing the buffer or the path changes reference
       counts. */
    sourceClose(&source);

    /* The collector's own reasons are looked at first: when collectRow stopped the load, the host
       error would report only the stop, not the lack of memory or the wrong order behind it. */
    if (status != WPG_HOST_OK) {
        PyMem_RawFree(collector.pixels);
        if (collector.outOfMemory) {
            return PyErr_NoMemory();
        }
        if (collector.misordered) {
            PyErr_SetString(PyExc_RuntimeError, "the filter delivered rows out of order");
            return NULL;
        }
        return raiseHostError(&error);
    }
    /* A load can report success after too few rows. The block is not cleared when it grows, so the
       missing rows would otherwise expose uninitialised memory, or lie past its end. */
    if (collector.rows != (size_t)image.height) {
        PyMem_RawFree(collector.pixels);
        PyErr_Format(PyExc_RuntimeError, "the filter delivered %zu of %d rows", collector.rows,
                     (int)image.height);
        return NULL;
    }
    /* When the width or height is 0 no row ever needs room, so no block was allocated. */
    if (collector.pixels == NULL) {
        /* An empty image still exports a valid address. */
        collector.pixels = (uint8_t*)PyMem_RawMalloc(1);
        if (collector.pixels == NULL) {
            return PyErr_NoMemory();
        }
    }
    ImageObject* result = PyObject_New(ImageObject, &ImageType);
    /* The block still belongs to the collector at this point and must be freed here; from the next
       assignment on, imageDealloc frees it. */
    if (result == NULL) {
        PyMem_RawFree(collector.pixels);
        return NULL;
    }
    /* PyObject_New leaves the fields after the object head unset, so each one has to be assigned
       before the image is returned. */
    result->pixels = collector.pixels;
    result->width = image.width;
    result->height = image.height;
    result->depth = image.bitsPerPixel;
    result->colorsUsed = image.colorsUsed;
    memcpy(result->palette, image.palette, sizeof result->palette);
    result->shape[0] = image.height;
    result->shape[1] = image.width;
    result->strides[0] = image.width;
    result->strides[1] = 1;
    return (PyObject*)result;
}

/* The size, depth and palette of a file's first bitmap, from the filter's
 * set-up and its first row only. */
static PyObject* moduleProbe(PyObject* module, PyObject* args)
{
    (void)module;
    Source source;
    const WpgHostFilter* filter = beginSourceCall(args, "Op:probe", &source);
    if (filter == NULL) {
        return NULL;
    }
    WpgHostImage image;
    WpgHostError error;
    memset(&image, 0, sizeof image);
    memset(&error, 0, sizeof error);
    int32_t status;
    PyThreadState* unlocked = PyEval_SaveThread();
    status =
        wpgHostLoadRows(filter, &source.source, stopAtFirstRow, NULL, &image, &NO_LIMITS, &error);
    PyEval_RestoreThread(unlocked);
    sourceClose(&source);
    /* WPG_HOST_ERR_STOPPED is the expected outcome, as stopAtFirstRow ends the load itself.
       WPG_HOST_OK covers a load that finishes without being stopped. */
    if (status != WPG_HOST_OK && status != WPG_HOST_ERR_STOPPED) {
        return raiseHostError(&error);
    }
    /* The palette length 3 << bits is three bytes for each of the 2**bits colours: 6, 48 or 768
       for 1, 4 or 8 bits. The y# code copies them into a new bytes object. */
    return Py_BuildValue("(iiiiy#)", (int)image.width, (int)image.height, (int)image.bitsPerPixel,
                         (int)image.colorsUsed, (const char*)image.palette,
                         (Py_ssize_t)(3 << image.bitsPerPixel));
}

static PyObject* moduleInfo(PyObject* module, PyObject* args)
{
    (void)module;
    Source source;
    const WpgHostFilter* filter = beginSourceCall(args, "Op:info", &source);
    if (filter == NULL) {
        return NULL;
    }
    WpgHostInfo info;
    WpgHostError error;
    memset(&info, 0, sizeof info);
    memset(&error, 0, sizeof error);
    int32_t status;
    PyThreadState* unlocked = PyEval_SaveThread();
    status = wpgHostInfo(filter, &source.source, &info, &error);
    PyEval_RestoreThread(unlocked);
    sourceClose(&source);
    if (status != WPG_HOST_OK) {
        return raiseHostError(&error);
    }
    /* Py_BuildValue reads this field up to a null byte, so one is forced into the last place in
       case the text fills the array. */
    info.compression[sizeof info.compression - 1] = '\0';
    return Py_BuildValue("(iiiks)", (int)info.width, (int)info.height, (int)info.bitsPerPixel,
                         (unsigned long)info.imageSize, info.compression);
}

/* ---- saving ------------------------------------------------------------- */

static int bytesPerPixel(int format)
{
    /* The result 0 marks an unknown format; moduleEncode must reject it before dividing by the
       size. */
    switch (format) {
    case WPG_HOST_PIXELS_RGB: return 3;
    case WPG_HOST_PIXELS_RGBA: return 4;
    case WPG_HOST_PIXELS_GRAY:
    case WPG_HOST_PIXELS_PALETTE: return 1;
    default: return 0;
    }
}

/* encode(format, width, height, pixels, palette, alpha, depth, fd)
 * Maps the picture onto a WPG palette and saves it: to the descriptor fd when
 * it is not negative (returns None), else to memory (returns the bytes).
 * Returns (data, depth). */
static PyObject* moduleEncode(PyObject* module, PyObject* args)
{
    (void)module;
    int format, depth, fd;
    Py_ssize_t width, height;
    Py_buffer pixels, palette, alpha;
    memset(&palette, 0, sizeof palette);
    memset(&alpha, 0, sizeof alpha);
    /* Passing None for the palette or alpha leaves its buf and obj NULL, which the code below
       tests. If parsing fails, PyArg_ParseTuple itself releases the buffers it had taken, so a
       plain return is enough. */
    if (!PyArg_ParseTuple(args, "inny*z*z*ii:encode", &format, &width, &height, &pixels, &palette,
                          &alpha, &depth, &fd)) {
        return NULL;
    }
    PyObject* result = NULL;
    const WpgHostFilter* filter = requireFilter();
    const int size = bytesPerPixel(format);
    if (filter == NULL) {
        goto done;
    }
    if (size == 0) {
        PyErr_SetString(PyExc_ValueError, "unknown pixel format");
        goto done;
    }
    /* Dividing first keeps width * height * size from overflowing in the comparison that follows,
       and the width > 0 test avoids a division by zero. The length must match exactly: 3 x 2
       pixels of RGB take 18 bytes. An empty image passes with an empty buffer. */
    if (width < 0 || height < 0 || (width > 0 && height > PY_SSIZE_T_MAX / width / size) ||
        pixels.len != width * height * size) {
        PyErr_SetString(PyExc_ValueError, "the pixel data does not match the image size");
        goto done;
    }
    /* The picture holds 32-bit sizes. With a 64-bit Py_ssize_t an empty image could get this far
       with a width of 4294967297, which the cast would turn into 1. */
    if (width > UINT32_MAX || height > UINT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "the image is too large");
        goto done;
    }
    /* Three bytes an entry and at most 768 in all. Alpha given with a palette needs one byte an
       entry, so a palette of 48 bytes goes with 16 bytes of alpha. */
    if (palette.buf != NULL && (palette.len % 3 != 0 || palette.len > 3 * PALETTE_ENTRIES_MAX ||
                                (alpha.buf != NULL && alpha.len != palette.len / 3))) {
        PyErr_SetString(PyExc_ValueError, "the palette has the wrong length");
        goto done;
    }

    WpgHostPicture picture;
    memset(&picture, 0, sizeof picture);
    picture.format = format;
    picture.width = (uint32_t)width;
    picture.height = (uint32_t)height;
    picture.stride = 0;
    /* Borrowed from the caller's buffers, like palette and paletteAlpha below; the exports are
       released only at done, after the save has finished. */
    picture.pixels = (const uint8_t*)pixels.buf;
    picture.paletteCount = palette.buf != NULL ? (int32_t)(palette.len / 3) : 0;
    picture.palette = (const uint8_t*)palette.buf;
    picture.paletteAlpha = (const uint8_t*)alpha.buf;
    WpgHostMapRequest request;
    request.depth = depth;
    request.reduce = 0;

    WpgHostMapped mapped;
    WpgHostError error;
    WpgHostDestination destination;
    memset(&mapped, 0, sizeof mapped);
    memset(&error, 0, sizeof error);
    memset(&destination, 0, sizeof destination);
    int32_t status;
    PyThreadState* unlocked = PyEval_SaveThread();
    status = wpgHostMapColours(&picture, &request, &mapped, NULL, &error);
    if (status == WPG_HOST_OK) {
        if (fd >= 0) {
            destination = wpgHostDescriptorDestination(fd);
        } else {
            /* No packet takes more than two bytes a pixel byte (a literal of
             * one), so no file is longer than this bound. */
            const size_t row = wpgHostPackedRowBytes(mapped.width, mapped.depth);
            /* With 10 packed bytes a row and 20 rows this gives 2048 + 20 * (2 * 10 + 2) = 2488
               bytes. */
            destination =
                wpgHostMemoryDestination(FRAME_BYTES_BOUND + (size_t)mapped.height * (2 * row + 2));
        }
        const WpgHostSaveImage image = wpgHostMappedImage(&mapped);
        status = wpgHostSave(filter, &destination, &image, NULL, &error);
        /* The image passed to wpgHostSave is built from mapped, so mapped is freed only once the
           save has returned. */
        wpgHostFreeMapped(&mapped);
    }
    PyEval_RestoreThread(unlocked);
    if (status != WPG_HOST_OK) {
        /* Leaves result NULL, which together with the exception set here reports the failure to
           Python. */
        raiseHostError(&error);
        goto done;
    }
    if (fd >= 0) {
        result = Py_BuildValue("(Oi)", Py_None, (int)mapped.depth);
    } else {
        /* The y# code copies the data, so the host layer's block can be freed right after, even
           when building the tuple failed. */
        result = Py_BuildValue("(y#i)", (const char*)destination.data, (Py_ssize_t)destination.size,
                               (int)mapped.depth);
        wpgHostFree(destination.data);
    }

/* Every exit after a successful parse comes through here. The pixels always hold an export by
   then; the palette and alpha hold one only if their obj is set. */
done:
    PyBuffer_Release(&pixels);
    if (palette.obj != NULL) {
        PyBuffer_Release(&palette);
    }
    if (alpha.obj != NULL) {
        PyBuffer_Release(&alpha);
    }
    return result;
}

/* ---- the filter and sentences ------------------------------------------- */

static PyObject* moduleOpenFilter(PyObject* module, PyObject* args)
{
    (void)module;
    PyObject* path;
    /* PyUnicode_FSConverter stores a new bytes object in path, so each way out from here on has to
       release it. */
    if (!PyArg_ParseTuple(args, "O&:open_filter", PyUnicode_FSConverter, &path)) {
        return NULL;
    }
    /* A later call succeeds without looking at its path, even if it names another library;
       filter_path tells which one is in use. */
    if (loadedFilter != NULL) {
        Py_DECREF(path);
        Py_RETURN_NONE;
    }
    WpgHostFilter* filter = NULL;
    WpgHostError error;
    memset(&error, 0, sizeof error);
    /* Runs with the GIL held, unlike the loads and saves, so a second Python thread does not get
       past the test above while the library is being opened. */
    const int32_t status = wpgHostOpenFilter(PyBytes_AS_STRING(path), NULL, 0, &filter, &error);
    Py_DECREF(path);
    if (status != WPG_HOST_OK) {
        return raiseHostError(&error);
    }
    /* Stored only after success, so a failed attempt can be repeated with another path. */
    loadedFilter = filter;
    Py_RETURN_NONE;
}

static PyObject* moduleFilterPath(PyObject* module, PyObject* unused)
{
    (void)module;
    (void)unused;
    const WpgHostFilter* filter = requireFilter();
    if (filter == NULL) {
        return NULL;
    }
    /* Decodes with the file system encoding, the counterpart of PyUnicode_FSConverter in
       moduleOpenFilter, so a path that went in as bytes comes back as a matching str. */
    return PyUnicode_DecodeFSDefault(wpgHostFilterPath(filter));
}

static PyObject* moduleSentence(PyObject* module, PyObject* args)
{
    (void)module;
    int operation, code;
    if (!PyArg_ParseTuple(args, "ii:sentence", &operation, &code)) {
        return NULL;
    }
    char text[WPG_HOST_TEXT_SIZE];
    wpgHostSentence(operation, code, text, sizeof text);
    /* Bytes that are not valid UTF-8 become replacement characters, so an odd sentence does not
       raise an error of its own. */
    return PyUnicode_DecodeUTF8(text, (Py_ssize_t)strlen(text), "replace");
}

static PyMethodDef moduleMethods[] = {
    {"open_filter", moduleOpenFilter, METH_VARARGS,
     "open_filter(path)\n--\n\nLoads the filter library at path; later calls do nothing."},
    {"filter_path", moduleFilterPath, METH_NOARGS,
     "filter_path()\n--\n\nThe path the filter library was loaded from."},
    {"info", moduleInfo, METH_VARARGS,
     "info(source, is_path)\n--\n\nRuns the filter's info query: (width, height, depth, "
     "image_size, compression)."},
    {"probe", moduleProbe, METH_VARARGS,
     "probe(source, is_path)\n--\n\nThe first bitmap's (width, height, depth, colors_used, "
     "palette bytes), decoding one row at most."},
    {"read", moduleRead, METH_VARARGS,
     "read(source, is_path)\n--\n\nLoads the first bitmap as an Image."},
    {"encode", moduleEncode, METH_VARARGS,
     "encode(format, width, height, pixels, palette, alpha, depth, fd)\n--\n\nMaps the picture "
     "onto a WPG palette and saves it to fd, or to memory when fd is negative: (data or None, "
     "depth)."},
    {"sentence", moduleSentence, METH_VARARGS,
     "sentence(operation, code)\n--\n\nThe host layer's sentence for an entry point's result."},
    {NULL, NULL, 0, NULL}};

/* The size of -1 says that the module keeps its state in C globals, such as loadedFilter and
   HostError, and so cannot have a separate copy for each subinterpreter. */
static struct PyModuleDef moduleDef = {
    PyModuleDef_HEAD_INIT,
    "wpgflt._wpgflt",
    "The C extension of wpgflt over the host layer; use the wpgflt package instead.",
    -1,
    moduleMethods,
    NULL,
    NULL,
    NULL,
    NULL};

static int addInt(PyObject* module, const char* name, long value)
{
    return PyModule_AddIntConstant(module, name, value);
}

PyMODINIT_FUNC PyInit__wpgflt(void)
{
    /* Fills in the inherited slots, among them the tp_free that imageDealloc calls, so it has to
       come before the type is published or an Image is made. */
    if (PyType_Ready(&ImageType) < 0) {
        return NULL;
    }
    PyObject* module = PyModule_Create(&moduleDef);
    if (module == NULL) {
        return NULL;
    }
    HostError = PyErr_NewExceptionWithDoc(
        "wpgflt._wpgflt.HostError",
        "A failure of the host layer: (status, operation, filter_result, system_error, "
        "sentence).",
        NULL, NULL);
    /* The chain stops at the first failure, with its exception set. PyModule_AddObjectRef takes a
       new reference and leaves the caller's alone, so the static HostError keeps the one it got on
       creation. */
    if (HostError == NULL || PyModule_AddObjectRef(module, "HostError", HostError) < 0 ||
        PyModule_AddObjectRef(module, "Image", (PyObject*)&ImageType) < 0 ||
        addInt(module, "OK", WPG_HOST_OK) < 0 ||
        addInt(module, "ERR_ARGUMENT", WPG_HOST_ERR_ARGUMENT) < 0 ||
        addInt(module, "ERR_NOMEM", WPG_HOST_ERR_NOMEM) < 0 ||
        addInt(module, "ERR_LIBRARY", WPG_HOST_ERR_LIBRARY) < 0 ||
        addInt(module, "ERR_OPEN", WPG_HOST_ERR_OPEN) < 0 ||
        addInt(module, "ERR_FORMAT", WPG_HOST_ERR_FORMAT) < 0 ||
        addInt(module, "ERR_WRITE", WPG_HOST_ERR_WRITE) < 0 ||
        addInt(module, "ERR_STOPPED", WPG_HOST_ERR_STOPPED) < 0 ||
        addInt(module, "ERR_FILTER", WPG_HOST_ERR_FILTER) < 0 ||
        addInt(module, "ERR_COLOURS", WPG_HOST_ERR_COLOURS) < 0 ||
        addInt(module, "ERR_UNSUPPORTED", WPG_HOST_ERR_UNSUPPORTED) < 0 ||
        addInt(module, "OP_NONE", WPG_HOST_OP_NONE) < 0 ||
        addInt(module, "OP_INFO", WPG_HOST_OP_INFO) < 0 ||
        addInt(module, "OP_LOAD", WPG_HOST_OP_LOAD) < 0 ||
        addInt(module, "OP_SAVE", WPG_HOST_OP_SAVE) < 0 ||
        addInt(module, "PIXELS_RGB", WPG_HOST_PIXELS_RGB) < 0 ||
        addInt(module, "PIXELS_RGBA", WPG_HOST_PIXELS_RGBA) < 0 ||
        addInt(module, "PIXELS_GRAY", WPG_HOST_PIXELS_GRAY) < 0 ||
        addInt(module, "PIXELS_PALETTE", WPG_HOST_PIXELS_PALETTE) < 0) {
        /* The X form is needed because HostError is NULL when its own creation was what failed. */
        Py_XDECREF(HostError);
        Py_DECREF(module);
        return NULL;
    }
    return module;
}
