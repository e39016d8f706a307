/* A WIC client as Windows programs are: it reaches the WPG codec only through
 * WIC's public API, with no vendor named, so WIC must pick the decoder by the
 * file's first bytes.  Each mode prints what it found and exits 0 when every
 * check held:
 *   wic_client decode DIR FILE...  decode by file name and by stream; the
 *       frame's indexes and palette, clipped CopyPixels and WIC's converter
 *       to 32bppBGRA agree; DIR/NAME.ppm gets the converter's pixels
 *   wic_client refuse FILE...       WIC gives a failure result for each file
 *   wic_client encode DIR           every indexed format and 8-bit gray
 *       written and read back equal, colour refused unless reduction is asked
 *   wic_client keys present|absent  the codec's registry entries all there, or
 *       none of them */
#define COBJMACROS
#include <windows.h>

#include <wincodec.h>
#include <wincodecsdk.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "plugins/wic/wpgwic.h"

/* CHECK adds to this count and lets the run go on, while HR ends the process at once. Nothing
   resets it between files, so the status a mode returns covers each file handled so far, and main
   can keep just the last one. */
static int failures = 0;

/* For a result under test. The condition is evaluated once and the message arguments only when it
   fails. A format string must follow the condition. Pixel loops call it with 0 and then leave the
   loop, so a bad picture gives one line instead of thousands. */
#define CHECK(cond, ...)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "FAIL %s:%d: ", __FILE__, __LINE__);                                   \
            fprintf(stderr, __VA_ARGS__);                                                          \
            fputc('\n', stderr);                                                                   \
            ++failures;                                                                            \
        }                                                                                          \
    } while (0)

/* For calls that must succeed before the next step makes sense. The call runs once, its result
   held in hr_, and on failure its source text is printed. The exit releases nothing and leaves
   that to the end of the process, so an expected refusal must not be wrapped in it. */
#define HR(call)                                                                                   \
    do {                                                                                           \
        HRESULT hr_ = (call);                                                                      \
        if (FAILED(hr_)) {                                                                         \
            fprintf(stderr, "FAIL %s:%d: %s gave 0x%08lx\n", __FILE__, __LINE__, #call,            \
                    (unsigned long)hr_);                                                           \
            exit(1);                                                                               \
        }                                                                                          \
    } while (0)

/* Set once by main before the decode, refuse and encode modes run, and released there after them.
   The helpers use it without a test, so they can't be called from modeKeys, which runs before it
   exists. */
static IWICImagingFactory* factory;

/* The length of -1 makes both calls include the terminating zero, so n has room for it and the
   result is a complete string. The caller frees it. */
static WCHAR* wide(const char* s)
{
    const int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, NULL, 0);
    WCHAR* w = malloc(sizeof(WCHAR) * (size_t)n);
    MultiByteToWideChar(CP_UTF8, 0, s, -1, w, n);
    return w;
}

/* Returns 0 for a format that is not one of these three, 8-bit gray among them. A gray picture
   written by modeEncode must therefore come back as 8-bit indexed to be accepted. */
static unsigned depthOf(const GUID* format)
{
    if (IsEqualGUID(format, &GUID_WICPixelFormat1bppIndexed))
        return 1;
    if (IsEqualGUID(format, &GUID_WICPixelFormat4bppIndexed))
        return 4;
    if (IsEqualGUID(format, &GUID_WICPixelFormat8bppIndexed))
        return 8;
    return 0;
}

/* Rounds up to whole bytes with no padding to a larger unit: 37 pixels take 5 bytes at depth 1, 19
   at depth 4 and 37 at depth 8. The cast comes first so that the product is formed in size_t. */
static size_t packedBytes(UINT width, unsigned depth)
{
    return ((size_t)width * depth + 7) / 8;
}

/* The leftmost pixel sits in the highest bits. At depth 4 a byte 0x2F holds 2 at x 0 and 15 at x
   1; at depth 1 a byte 0x80 sets only x 0. The packing loops in modeEncode use the same shifts the
   other way. */
static unsigned indexAt(const BYTE* row, UINT x, unsigned depth)
{
    if (depth == 8)
        return row[x];
    if (depth == 4)
        return (row[x / 2] >> (x % 2 ? 0 : 4)) & 0xF;
    return (row[x / 8] >> (7 - x % 8)) & 1;
}

/* A frame's whole content: size, depth, palette and one index a pixel. */
typedef struct Picture {
    UINT width, height;
    unsigned depth;
    UINT colours;
    WICColor palette[256];
    /* Allocated by readFrame with one byte a pixel, row after row without padding, and freed by
       whoever asked for the Picture. Unpacked this way, pictures compare by plain index whatever
       their depth. */
    BYTE* indexes;
} Picture;

/* Fills the whole Picture from a frame: size and depth first, since the row length and both
   allocations are computed from them, then the palette, then the packed rows, which are spread to
   one index a byte. */
static void readFrame(IWICBitmapFrameDecode* frame, Picture* p)
{
    GUID format;
    IWICPalette* palette;
    BYTE* packed;
    size_t stride;
    UINT y, x;
    HR(IWICBitmapFrameDecode_GetSize(frame, &p->width, &p->height));
    HR(IWICBitmapFrameDecode_GetPixelFormat(frame, &format));
    p->depth = depthOf(&format);
    CHECK(p->depth != 0, "the frame's pixel format is not indexed");
    /* Depth 0 would give a stride of 0 and a shift that means nothing, so reading can't go on
       after the failed check. */
    if (p->depth == 0)
        exit(1);
    HR(IWICImagingFactory_CreatePalette(factory, &palette));
    HR(IWICBitmapFrameDecode_CopyPalette(frame, palette));
    HR(IWICPalette_GetColorCount(palette, &p->colours));
    /* The decoder has to report a full palette, 2, 16 or 256 entries, even where the picture was
       written with fewer. The 5-colour case of modeEncode thus reads back with 16. */
    CHECK(p->colours == (1u << p->depth), "palette of %u colours at depth %u", p->colours,
          p->depth);
    HR(IWICPalette_GetColors(palette, 256, p->palette, &p->colours));
    IWICPalette_Release(palette);
    stride = packedBytes(p->width, p->depth);
    packed = malloc(stride * p->height);
    /* A NULL rectangle asks for the whole frame, and the stride is exactly the packed row, so the
       buffer has no gaps between rows. */
    HR(IWICBitmapFrameDecode_CopyPixels(frame, NULL, (UINT)stride, (UINT)(stride * p->height),
                                        packed));
    p->indexes = malloc((size_t)p->width * p->height);
    for (y = 0; y < p->height; ++y) {
        for (x = 0; x < p->width; ++x) {
            p->indexes[(size_t)y * p->width + x] = (BYTE)indexAt(packed + y * stride, x, p->depth);
        }
    }
    free(packed);
}

/* Rectangles inside the image, at bit offsets that are not byte aligned, with
 * a stride wider than the row: each pixel as the whole frame has it. */
static void checkClipped(IWICBitmapFrameDecode* frame, const Picture* p)
{
    const UINT w = p->width, h = p->height;
    /* Four places for the four rectangles below, with n counting them as they are filled. Another
       rectangle needs a larger array. */
    WICRect rects[4];
    int i, n = 0;
    /* The full first row, which starts at a byte boundary and serves as the plain case. */
    rects[n].X = 0, rects[n].Y = 0, rects[n].Width = (INT)w, rects[n].Height = 1, ++n;
    rects[n].X = (INT)(w / 3), rects[n].Y = (INT)(h / 2), rects[n].Width = (INT)(w - w / 3),
    rects[n].Height = (INT)(h - h / 2), ++n;
    /* Starts at bit 3 or 12 of the row at depths 1 and 4. For w above 5 it ends two pixels before
       the right edge: w 37 gives X 3 and width 32, so the last column is 34. For w 4 or 5 it is
       the single column 3, and below that column 0, so it stays inside the smallest images too. */
    rects[n].X = w > 3 ? 3 : 0, rects[n].Y = 0, rects[n].Width = w > 5 ? (INT)w - 5 : 1,
    rects[n].Height = (INT)h, ++n;
    /* The last pixel alone, at the far corner, where an offset one too large would already leave
       the image. */
    rects[n].X = (INT)w - 1, rects[n].Y = (INT)h - 1, rects[n].Width = 1, rects[n].Height = 1, ++n;
    for (i = 0; i < n; ++i) {
        const WICRect* r = &rects[i];
        /* Three spare bytes a row show whether the decoder steps by the stride it is given or by
           its own row length. The last row needs no padding, so the least buffer that will do is
           size - 3, and size - 4 further down is one byte short. With 10 pixels at depth 4 and 2
           rows, the stride is 8, size 16, the need 13, and 12 must be refused. */
        const size_t stride = packedBytes((UINT)r->Width, p->depth) + 3;
        const size_t size = stride * (size_t)r->Height;
        BYTE* buffer = malloc(size);
        INT x, y;
        HR(IWICBitmapFrameDecode_CopyPixels(frame, r, (UINT)stride, (UINT)size, buffer));
        for (y = 0; y < r->Height; ++y) {
            for (x = 0; x < r->Width; ++x) {
                const unsigned got = indexAt(buffer + (size_t)y * stride, (UINT)x, p->depth);
                /* The buffer counts from the rectangle's corner and the Picture from the image's,
                   hence the added r->X and r->Y. */
                const unsigned want = p->indexes[(size_t)(r->Y + y) * w + (size_t)(r->X + x)];
                if (got != want) {
                    CHECK(0, "rect %d,%d %dx%d: pixel %d,%d is %u, want %u", r->X, r->Y, r->Width,
                          r->Height, x, y, got, want);
                    /* The break leaves only the inner loop; setting y to the height ends the outer
                       one as well, so each rectangle reports its first wrong pixel only. */
                    y = r->Height;
                    break;
                }
            }
        }
        /* One byte short, and a rectangle past the edge. */
        CHECK(IWICBitmapFrameDecode_CopyPixels(frame, r, (UINT)stride, (UINT)size - 4, buffer) ==
                  WINCODEC_ERR_INSUFFICIENTBUFFER,
              "a short buffer is not refused");
        free(buffer);
    }
    {
        /* Starting at column 1 with the full width ends one column past the edge. The buffer is
           far larger than the row asked for, so that the rectangle, not the buffer, is the reason
           for the refusal. */
        WICRect past = {1, 0, (INT)w, 1};
        BYTE buffer[65536];
        CHECK(IWICBitmapFrameDecode_CopyPixels(frame, &past, sizeof buffer, sizeof buffer,
                                               buffer) == E_INVALIDARG,
              "a rectangle past the edge is not refused");
    }
}

/* Leaves judging the result to the caller, because modeRefuse wants a failure here while the other
   modes do not. On success the caller owns the decoder. */
static IWICBitmapDecoder* decoderFromFile(const char* path, HRESULT* result)
{
    IWICBitmapDecoder* decoder = NULL;
    WCHAR* name = wide(path);
    *result = IWICImagingFactory_CreateDecoderFromFilename(
        factory, name, NULL, GENERIC_READ, WICDecodeMetadataCacheOnDemand, &decoder);
    free(name);
    return decoder;
}

/* Returns NULL when the file can't be opened. Otherwise the caller frees the data, and *size is
   the number of bytes actually read. The extra byte keeps the allocation above zero for an empty
   file. */
static BYTE* readFile(const char* path, DWORD* size)
{
    FILE* f = fopen(path, "rb");
    BYTE* data;
    long n;
    if (f == NULL)
        return NULL;
    fseek(f, 0, SEEK_END);
    n = ftell(f);
    fseek(f, 0, SEEK_SET);
    data = malloc((size_t)n + 1);
    *size = (DWORD)fread(data, 1, (size_t)n, f);
    fclose(f);
    return data;
}

/* Hands back two objects, the stream and the decoder on it, and the caller releases both. As in
   decoderFromFile, a failure to create the decoder is reported through result and does not end the
   run. */
static IWICBitmapDecoder* decoderFromMemory(const BYTE* data, DWORD size, IWICStream** stream,
                                            HRESULT* result)
{
    IWICBitmapDecoder* decoder = NULL;
    HR(IWICImagingFactory_CreateStream(factory, stream));
    /* The stream works on the caller's memory and takes no copy, so data must outlive the stream
       and the decoder reading from it. Both callers free it only after the stream is released. */
    HR(IWICStream_InitializeFromMemory(*stream, (BYTE*)data, size));
    *result = IWICImagingFactory_CreateDecoderFromStream(factory, (IStream*)*stream, NULL,
                                                         WICDecodeMetadataCacheOnDemand, &decoder);
    return decoder;
}

/* Reads one file by three routes that must agree: the frame itself, WIC's converter on top of it,
   and a second decoder on a memory stream. The first Picture, p, is the reference for the other
   two. */
static int modeDecode(const char* path, const char* out)
{
    HRESULT hr;
    IWICBitmapDecoder* decoder = decoderFromFile(path, &hr);
    IWICBitmapFrameDecode* frame;
    IWICFormatConverter* converter;
    GUID container;
    UINT count = 0, x, y;
    Picture p, q;
    BYTE* bgra;
    FILE* f;
    DWORD size = 0;
    BYTE* data;
    IWICStream* stream;
    IWICBitmapDecoder* fromStream;
    IWICBitmapFrameDecode* streamFrame;
    HR(hr);
    HR(IWICBitmapDecoder_GetContainerFormat(decoder, &container));
    /* WIC picks the decoder by itself, so success alone doesn't show which codec answered; the
       container format does. */
    CHECK(IsEqualGUID(&container, &WPG_WIC_CONTAINER_FORMAT), "another codec took the file");
    HR(IWICBitmapDecoder_GetFrameCount(decoder, &count));
    CHECK(count == 1, "%u frames", count);
    HR(IWICBitmapDecoder_GetFrame(decoder, 0, &frame));
    readFrame(frame, &p);
    checkClipped(frame, &p);

    /* As programs do: WIC's converter to 32bppBGRA, on our palette. */
    HR(IWICImagingFactory_CreateFormatConverter(factory, &converter));
    /* No palette is passed, so the colours have to come from the one the frame supplies. Without
       dithering each pixel must be exactly its palette entry, which the loop below relies on. */
    HR(IWICFormatConverter_Initialize(converter, (IWICBitmapSource*)frame,
                                      &GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, NULL,
                                      0.0, WICBitmapPaletteTypeCustom));
    bgra = malloc((size_t)p.width * p.height * 4);
    HR(IWICFormatConverter_CopyPixels(converter, NULL, p.width * 4, p.width * p.height * 4, bgra));
    for (y = 0; y < p.height; ++y) {
        for (x = 0; x < p.width; ++x) {
            const size_t i = (size_t)y * p.width + x;
            WICColor c;
            /* 32bppBGRA stores blue, green, red, alpha, which a little-endian machine loads as
               0xAARRGGBB, the layout of WICColor. The bytes 00 00 FF FF become 0xFFFF0000, opaque
               red, and compare directly with the palette. */
            memcpy(&c, bgra + 4 * i, 4);
            if (c != p.palette[p.indexes[i]]) {
                CHECK(0, "converted pixel %u,%u is %08lx, the palette's %08lx", x, y,
                      (unsigned long)c, (unsigned long)p.palette[p.indexes[i]]);
                y = p.height;
                break;
            }
        }
    }
    f = fopen(out, "wb");
    fprintf(f, "P6\n%u %u\n255\n", p.width, p.height);
    for (x = 0; x < p.width * p.height; ++x) {
        /* PPM wants red first, so the three colour bytes are turned round and alpha is dropped. */
        const BYTE rgb[3] = {bgra[4 * x + 2], bgra[4 * x + 1], bgra[4 * x]};
        fwrite(rgb, 1, 3, f);
    }
    fclose(f);
    IWICFormatConverter_Release(converter);
    IWICBitmapFrameDecode_Release(frame);
    IWICBitmapDecoder_Release(decoder);

    /* The same bytes from a stream in memory give the same frame. */
    data = readFile(path, &size);
    fromStream = decoderFromMemory(data, size, &stream, &hr);
    HR(hr);
    HR(IWICBitmapDecoder_GetFrame(fromStream, 0, &streamFrame));
    readFrame(streamFrame, &q);
    /* The order matters: sizes and depth are compared first, and a difference stops the evaluation
       before memcmp could run past the shorter index array. */
    CHECK(q.width == p.width && q.height == p.height && q.depth == p.depth &&
              memcmp(q.palette, p.palette, sizeof(WICColor) * p.colours) == 0 &&
              memcmp(q.indexes, p.indexes, (size_t)p.width * p.height) == 0,
          "the stream's frame differs from the file's");
    IWICBitmapFrameDecode_Release(streamFrame);
    IWICBitmapDecoder_Release(fromStream);
    IWICStream_Release(stream);
    printf("%s: %u x %u, depth %u\n", path, p.width, p.height, p.depth);
    /* Possible only now that the stream and its decoder, which read from this memory, are gone. */
    free(data);
    free(bgra);
    free(p.indexes);
    free(q.indexes);
    return failures == 0 ? 0 : 1;
}

/* A failure from the first call that reads pixels, or earlier. */
static HRESULT firstFailure(IWICBitmapDecoder* decoder, HRESULT hr)
{
    IWICBitmapFrameDecode* frame = NULL;
    UINT w = 0, h = 0;
    /* No decoder was created in this case, so there is nothing to release. */
    if (FAILED(hr))
        return hr;
    hr = IWICBitmapDecoder_GetFrame(decoder, 0, &frame);
    if (SUCCEEDED(hr)) {
        BYTE* buffer;
        HR(IWICBitmapFrameDecode_GetSize(frame, &w, &h));
        /* One byte a pixel with a stride of w is enough for each of the indexed depths; the added
           byte keeps the request above zero for an empty frame. */
        buffer = malloc((size_t)w * h + 1);
        hr = IWICBitmapFrameDecode_CopyPixels(frame, NULL, w, w * h, buffer);
        free(buffer);
        IWICBitmapFrameDecode_Release(frame);
    }
    /* Takes over the caller's decoder on this path, which is why modeRefuse never releases one
       itself. */
    IWICBitmapDecoder_Release(decoder);
    return hr;
}

/* Opening a damaged file may succeed and the fault show only when pixels are read, so both ways of
   opening go through firstFailure, which covers all three steps. */
static int modeRefuse(const char* path)
{
    HRESULT hr;
    DWORD size = 0;
    BYTE* data = readFile(path, &size);
    IWICStream* stream;
    IWICBitmapDecoder* decoder = decoderFromFile(path, &hr);
    const HRESULT byName = firstFailure(decoder, hr);
    HRESULT byStream;
    /* The variable can be reused because firstFailure has already released the first decoder, if
       there was one. */
    decoder = decoderFromMemory(data, size, &stream, &hr);
    byStream = firstFailure(decoder, hr);
    IWICStream_Release(stream);
    free(data);
    /* Printed before the checks, so the log has both codes whether or not the file was refused as
       it should be. */
    printf("%s: by name 0x%08lx, by stream 0x%08lx\n", path, (unsigned long)byName,
           (unsigned long)byStream);
    CHECK(FAILED(byName), "the file by name was read");
    CHECK(FAILED(byStream), "the file from a stream was read");
    return failures == 0 ? 0 : 1;
}

/* Writes pixels in format through WIC's encoder for the codec's container,
 * with the options given (reduce < 0: none set). */
static HRESULT encode(const char* path, const GUID* format, UINT width, UINT height,
                      const BYTE* pixels, UINT stride, const WICColor* colours, UINT count,
                      int reduce)
{
    IWICBitmapEncoder* encoder;
    IWICBitmapFrameEncode* frame;
    IPropertyBag2* options;
    IWICStream* stream;
    WCHAR* name = wide(path);
    /* A copy, because SetPixelFormat writes the format it settled on back into its argument. The
       caller's GUID stays as it was and can be compared afterwards. */
    GUID asked = *format;
    HRESULT hr;
    HR(IWICImagingFactory_CreateStream(factory, &stream));
    HR(IWICStream_InitializeFromFilename(stream, name, GENERIC_WRITE));
    free(name);
    HR(IWICImagingFactory_CreateEncoder(factory, &WPG_WIC_CONTAINER_FORMAT, NULL, &encoder));
    HR(IWICBitmapEncoder_Initialize(encoder, (IStream*)stream, WICBitmapEncoderNoCache));
    HR(IWICBitmapEncoder_CreateNewFrame(encoder, &frame, &options));
    /* The option has to be in the bag before Initialize receives it, for that is the call that
       hands the options to the frame. */
    if (reduce >= 0) {
        PROPBAG2 option;
        VARIANT value;
        memset(&option, 0, sizeof option);
        option.pstrName = (LPOLESTR)WPG_WIC_OPTION_REDUCE;
        VariantInit(&value);
        V_VT(&value) = VT_BOOL;
        /* A VARIANT boolean is -1 or 0, so reduce can't be stored as the plain 1 it is passed as. */
        V_BOOL(&value) = reduce ? VARIANT_TRUE : VARIANT_FALSE;
        HR(IPropertyBag2_Write(options, 1, &option, &value));
    }
    HR(IWICBitmapFrameEncode_Initialize(frame, options));
    HR(IWICBitmapFrameEncode_SetSize(frame, width, height));
    /* From here on results are kept instead of going through HR, since a refused format is an
       outcome modeEncode tests for. The first failure skips the remaining writes and commits and
       is what the function returns. */
    hr = IWICBitmapFrameEncode_SetPixelFormat(frame, &asked);
    if (SUCCEEDED(hr)) {
        CHECK(IsEqualGUID(&asked, format), "the encoder changed the pixel format");
        /* Without colours, as for gray or 24-bit pixels, the frame gets no palette from the
           caller. */
        if (colours != NULL) {
            IWICPalette* palette;
            HR(IWICImagingFactory_CreatePalette(factory, &palette));
            HR(IWICPalette_InitializeCustom(palette, (WICColor*)colours, count));
            HR(IWICBitmapFrameEncode_SetPalette(frame, palette));
            IWICPalette_Release(palette);
        }
        hr = IWICBitmapFrameEncode_WritePixels(frame, height, stride, stride * height,
                                               (BYTE*)pixels);
    }
    /* The frame is committed before the encoder that contains it, the order WIC requires. */
    if (SUCCEEDED(hr))
        hr = IWICBitmapFrameEncode_Commit(frame);
    if (SUCCEEDED(hr))
        hr = IWICBitmapEncoder_Commit(encoder);
    /* Reached on success and refusal alike, so a refused picture leaves no object behind. */
    IWICBitmapFrameEncode_Release(frame);
    IPropertyBag2_Release(options);
    IWICBitmapEncoder_Release(encoder);
    IWICStream_Release(stream);
    return hr;
}

/* Three parts, each reading its result back through decoderFromFile and readFrame: the table of
   formats by WritePixels, a bitmap by WriteSource, and 24-bit colour with and without the reduce
   option. */
static int modeEncode(const char* dir)
{
    static const struct {
        const GUID* format;
        unsigned depth;
        UINT colours; /* palette entries given; 0: 8-bit gray */
    } cases[] = {
        {&GUID_WICPixelFormat1bppIndexed, 1, 2},  {&GUID_WICPixelFormat4bppIndexed, 4, 16},
        {&GUID_WICPixelFormat4bppIndexed, 4, 5},  {&GUID_WICPixelFormat8bppIndexed, 8, 256},
        {&GUID_WICPixelFormat8bppIndexed, 8, 40}, {&GUID_WICPixelFormat8bppGray, 8, 0},
    };
    /* 37 is a multiple of neither 8 nor 2, so the last byte of a row is only partly used at depths
       1 and 4, and h differs from w so that swapped sizes show. */
    const UINT w = 37, h = 11;
    char path[MAX_PATH];
    size_t c;
    for (c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
        const unsigned depth = cases[c].depth;
        const UINT n = cases[c].colours;
        /* Two bytes more than a row needs, so an encoder that ignores the stride goes wrong from
           the second row on. */
        const UINT stride = (UINT)packedBytes(w, depth) + 2;
        /* Zeroed because the packed depths build each byte with |=, one pixel at a time. */
        BYTE* pixels = calloc(stride, h);
        WICColor colours[256];
        BYTE* want = malloc(w * h);
        UINT x, y, i;
        HRESULT hr;
        Picture got;
        IWICBitmapDecoder* decoder;
        IWICBitmapFrameDecode* frame;
        for (i = 0; i < 256; ++i) {
            /* The factor, 0x254A6F for i 1, is odd, so its multiples modulo 2^24 differ for all
               256 entries and a wrong index can't hide behind an equal colour. */
            colours[i] = 0xFF000000u | (i * 0x010203u * 37u & 0xFFFFFFu);
        }
        if (depth == 1) {
            colours[0] = 0xFF000000u, colours[1] = 0xFFFFFFFFu;
        }
        for (y = 0; y < h; ++y) {
            for (x = 0; x < w; ++x) {
                const UINT limit = n != 0 ? n : 256;
                /* Taken modulo the number of entries given, so no pixel refers past a short
                   palette. At x 1, y 1 the sum is 21: with 16 colours that is 5, with 5 colours 1. */
                const BYTE v = (BYTE)((x * 7 + y * 13 + x * y) % limit);
                want[y * w + x] = v;
                if (depth == 8)
                    pixels[y * stride + x] = v;
                else if (depth == 4)
                    pixels[y * stride + x / 2] |= (BYTE)(v << (x % 2 ? 0 : 4));
                else
                    pixels[y * stride + x / 8] |= (BYTE)(v << (7 - x % 8));
            }
        }
        snprintf(path, sizeof path, "%s\\encoded-%u.wpg", dir, (unsigned)c);
        hr = encode(path, cases[c].format, w, h, pixels, stride, n ? colours : NULL, n, -1);
        CHECK(SUCCEEDED(hr), "case %u: the encoder gave 0x%08lx", (unsigned)c, (unsigned long)hr);
        decoder = decoderFromFile(path, &hr);
        HR(hr);
        HR(IWICBitmapDecoder_GetFrame(decoder, 0, &frame));
        readFrame(frame, &got);
        CHECK(got.width == w && got.height == h && got.depth == depth,
              "case %u: read back %u x %u at depth %u", (unsigned)c, got.width, got.height,
              got.depth);
        for (i = 0; i < w * h; ++i) {
            const WICColor colour = got.palette[got.indexes[i]];
            /* For gray the expected colour is the value repeated in red, green and blue: 0x80 must
               come back as 0xFF808080. */
            const WICColor wanted = n ? colours[want[i]] : 0xFF000000u | want[i] * 0x010101u;
            if (got.indexes[i] != want[i] || colour != wanted) {
                CHECK(0, "case %u: pixel %u is index %u colour %08lx, want %u %08lx", (unsigned)c,
                      i, got.indexes[i], (unsigned long)colour, want[i], (unsigned long)wanted);
                break;
            }
        }
        printf("%s: written and read back at depth %u\n", path, depth);
        IWICBitmapFrameDecode_Release(frame);
        IWICBitmapDecoder_Release(decoder);
        free(got.indexes);
        free(pixels);
        free(want);
    }

    /* WriteSource, as WPF's and WinForms' encoders write: an indexed bitmap
     * of WIC's own with its palette, which the frame takes from it. */
    {
        const UINT sw = 21, sh = 6, stride = (UINT)packedBytes(21, 4);
        /* 21 pixels at depth 4 take 11 bytes, the stride computed above; a change of sw or sh has
           to be made here as well. */
        BYTE pixels[11 * 6];
        WICColor colours[16];
        IWICBitmap* bitmap;
        IWICPalette* palette;
        IWICBitmapEncoder* encoder;
        IWICBitmapFrameEncode* frame;
        IWICStream* stream;
        IWICBitmapDecoder* decoder;
        IWICBitmapFrameDecode* back;
        WCHAR* name;
        Picture got;
        UINT x, y, i;
        HRESULT hr;
        for (i = 0; i < 16; ++i)
            colours[i] = 0xFF000000u | (i * 0x0F1E2Du & 0xFFFFFFu);
        memset(pixels, 0, sizeof pixels);
        for (y = 0; y < sh; ++y) {
            for (x = 0; x < sw; ++x) {
                pixels[y * stride + x / 2] |= (BYTE)(((x + 3 * y) % 16) << (x % 2 ? 0 : 4));
            }
        }
        HR(IWICImagingFactory_CreateBitmapFromMemory(factory, sw, sh,
                                                     &GUID_WICPixelFormat4bppIndexed, stride,
                                                     sizeof pixels, pixels, &bitmap));
        HR(IWICImagingFactory_CreatePalette(factory, &palette));
        HR(IWICPalette_InitializeCustom(palette, colours, 16));
        HR(IWICBitmap_SetPalette(bitmap, palette));
        snprintf(path, sizeof path, "%s\\source.wpg", dir);
        name = wide(path);
        HR(IWICImagingFactory_CreateStream(factory, &stream));
        HR(IWICStream_InitializeFromFilename(stream, name, GENERIC_WRITE));
        free(name);
        HR(IWICImagingFactory_CreateEncoder(factory, &WPG_WIC_CONTAINER_FORMAT, NULL, &encoder));
        HR(IWICBitmapEncoder_Initialize(encoder, (IStream*)stream, WICBitmapEncoderNoCache));
        /* No options are asked for, so Initialize gets NULL too, the other valid way to start a
           frame besides the one encode uses. */
        HR(IWICBitmapEncoder_CreateNewFrame(encoder, &frame, NULL));
        HR(IWICBitmapFrameEncode_Initialize(frame, NULL));
        /* Neither size, format nor palette has been set on the frame, so all three must come from
           the bitmap. This is what sets the path apart from WritePixels. */
        HR(IWICBitmapFrameEncode_WriteSource(frame, (IWICBitmapSource*)bitmap, NULL));
        HR(IWICBitmapFrameEncode_Commit(frame));
        HR(IWICBitmapEncoder_Commit(encoder));
        IWICBitmapFrameEncode_Release(frame);
        IWICBitmapEncoder_Release(encoder);
        IWICStream_Release(stream);
        decoder = decoderFromFile(path, &hr);
        HR(hr);
        HR(IWICBitmapDecoder_GetFrame(decoder, 0, &back));
        readFrame(back, &got);
        CHECK(got.width == sw && got.height == sh && got.depth == 4,
              "WriteSource: read back %u x %u at depth %u", got.width, got.height, got.depth);
        for (i = 0; i < sw * sh; ++i) {
            /* Rebuilds the pattern from the running number: i % sw is x and i / sw is y. Pixel 22
               is x 1, y 1 and has index 4. */
            const UINT want = (i % sw + 3 * (i / sw)) % 16;
            if (got.indexes[i] != want || got.palette[want] != colours[want]) {
                CHECK(0, "WriteSource: pixel %u is %u, want %u", i, got.indexes[i], want);
                break;
            }
        }
        printf("%s: written from a bitmap source and read back\n", path);
        IWICBitmapFrameDecode_Release(back);
        IWICBitmapDecoder_Release(decoder);
        IWICPalette_Release(palette);
        IWICBitmap_Release(bitmap);
        free(got.indexes);
    }

    /* Colour: refused as it is, written when asked to reduce. */
    {
        BYTE bgr[16 * 8 * 3];
        UINT x, y, i;
        HRESULT hr;
        Picture got;
        IWICBitmapDecoder* decoder;
        IWICBitmapFrameDecode* frame;
        for (y = 0; y < 8; ++y) {
            for (x = 0; x < 16; ++x) {
                BYTE* p = bgr + (y * 16 + x) * 3;
                /* Blue changes at the middle column and green at the middle row, red stays 90,
                   which makes four quadrants of four colours. */
                p[0] = (BYTE)(x < 8 ? 200 : 10), p[1] = (BYTE)(y < 4 ? 30 : 220), p[2] = 90;
            }
        }
        snprintf(path, sizeof path, "%s\\colour.wpg", dir);
        hr = encode(path, &GUID_WICPixelFormat24bppBGR, 16, 8, bgr, 48, NULL, 0, -1);
        /* The exact code is checked, not just a failure, so that an unrelated error doesn't pass
           for the refusal of the format. */
        CHECK(hr == WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT, "24bppBGR without reduce gave 0x%08lx",
              (unsigned long)hr);
        hr = encode(path, &GUID_WICPixelFormat24bppBGR, 16, 8, bgr, 48, NULL, 0, 1);
        CHECK(SUCCEEDED(hr), "24bppBGR with reduce gave 0x%08lx", (unsigned long)hr);
        decoder = decoderFromFile(path, &hr);
        HR(hr);
        HR(IWICBitmapDecoder_GetFrame(decoder, 0, &frame));
        readFrame(frame, &got);
        /* Four colours are too many for depth 1 and fit the next depth up, 4. */
        CHECK(got.depth == 4, "four colours written at depth %u", got.depth);
        for (i = 0; i < 16 * 8; ++i) {
            const BYTE* p = bgr + 3 * i;
            /* Colours are compared instead of indexes, because the reduction may order its palette
               as it likes. The top left pixel, blue 200, green 30, red 90, must read as
               0xFF5A1EC8. */
            const WICColor wanted = 0xFF000000u | (WICColor)p[2] << 16 | (WICColor)p[1] << 8 | p[0];
            if (got.palette[got.indexes[i]] != wanted) {
                CHECK(0, "colour pixel %u is %08lx, want %08lx", i,
                      (unsigned long)got.palette[got.indexes[i]], (unsigned long)wanted);
                break;
            }
        }
        printf("%s: colour refused as it is, written when reduced\n", path);
        IWICBitmapFrameDecode_Release(frame);
        IWICBitmapDecoder_Release(decoder);
        free(got.indexes);
    }
    return failures == 0 ? 0 : 1;
}

/* Returns exactly 1 or 0, which modeKeys needs when it compares the answer with its own flag. A
   key that can't be opened for any reason counts as absent. */
static int keyExists(HKEY root, const WCHAR* path)
{
    HKEY key;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return 0;
    RegCloseKey(key);
    return 1;
}

/* With no buffer given the query tells only whether the value exists; its type and content are not
   looked at. A missing key counts as a missing value. */
static int valueExists(HKEY root, const WCHAR* path, const WCHAR* name)
{
    HKEY key;
    LONG s;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return 0;
    s = RegQueryValueExW(key, name, NULL, NULL, NULL, NULL);
    RegCloseKey(key);
    return s == ERROR_SUCCESS;
}

/* Collects all nine answers first and then prints and checks each, so one run shows the whole
   state of the registration, not just the first mismatch. */
static int modeKeys(const char* want)
{
    WCHAR decoder[40], encoder[40], path[256];
    const int present = strcmp(want, "present") == 0;
    struct {
        const WCHAR* label;
        int there;
    } found[9];
    /* Each entry below fills the label at n and then the answer at n++, in that order, so both
       land in the same slot. The array has room for exactly these nine. */
    int n = 0, i;
    StringFromGUID2(&WPG_WIC_DECODER_CLSID, decoder, 40);
    StringFromGUID2(&WPG_WIC_ENCODER_CLSID, encoder, 40);
    swprintf(path, 256, L"CLSID\\%ls", decoder);
    found[n].label = L"decoder class", found[n++].there = keyExists(HKEY_CLASSES_ROOT, path);
    swprintf(path, 256, L"CLSID\\%ls", encoder);
    found[n].label = L"encoder class", found[n++].there = keyExists(HKEY_CLASSES_ROOT, path);
    /* WIC finds codecs through the Instance keys of its categories, so the class key alone would
       not make the decoder known to it. */
    swprintf(path, 256, L"CLSID\\{7ED96837-96F0-4812-B211-F13C24117ED3}\\Instance\\%ls", decoder);
    found[n].label = L"decoder instance", found[n++].there = keyExists(HKEY_CLASSES_ROOT, path);
    swprintf(path, 256, L"CLSID\\{AC757296-3522-4E11-9862-C17BE5A1767E}\\Instance\\%ls", encoder);
    found[n].label = L"encoder instance", found[n++].there = keyExists(HKEY_CLASSES_ROOT, path);
    found[n].label = L".wpg thumbnail handler",
    found[n++].there =
        keyExists(HKEY_CLASSES_ROOT, L".wpg\\ShellEx\\{e357fccd-a995-4576-b01f-234630154e96}");
    found[n].label = L"system association thumbnail handler",
    found[n++].there =
        keyExists(HKEY_CLASSES_ROOT,
                  L"SystemFileAssociations\\.wpg\\ShellEx\\{e357fccd-a995-4576-b01f-234630154e96}");
    found[n].label = L".wpg PerceivedType",
    found[n++].there = valueExists(HKEY_CLASSES_ROOT, L".wpg", L"PerceivedType");
    found[n].label = L".wpg Content Type",
    found[n++].there = valueExists(HKEY_CLASSES_ROOT, L".wpg", L"Content Type");
    found[n].label = L"KindMap .wpg",
    found[n++].there =
        valueExists(HKEY_LOCAL_MACHINE,
                    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\KindMap", L".wpg");
    for (i = 0; i < n; ++i) {
        printf("%ls: %s\n", found[i].label, found[i].there ? "present" : "absent");
        CHECK(found[i].there == present, "%ls is not %s", found[i].label, want);
    }
    /* The entries above lie below or inside these two keys, so they can all be gone while an empty
       parent key stays. Only this test would notice that. */
    if (!present) {
        CHECK(!keyExists(HKEY_CLASSES_ROOT, L".wpg"), ".wpg is left behind");
        CHECK(!keyExists(HKEY_CLASSES_ROOT, L"SystemFileAssociations\\.wpg"),
              "SystemFileAssociations\\.wpg is left behind");
    }
    return failures == 0 ? 0 : 1;
}

int main(int argc, char** argv)
{
    /* Stays 2, the usage status, when the mode is unknown or decode has no file after DIR; 0 and 1
       come from the modes. */
    int status = 2;
    if (argc < 3) {
        fprintf(stderr, "usage: wic_client decode|refuse|encode|keys ARG...\n");
        return 2;
    }
    /* Handled before COM starts, as it needs only the registry. */
    if (strcmp(argv[1], "keys") == 0)
        return modeKeys(argv[2]);
    HR(CoInitializeEx(NULL, COINIT_MULTITHREADED));
    HR(CoCreateInstance(&CLSID_WICImagingFactory, NULL, CLSCTX_INPROC_SERVER,
                        &IID_IWICImagingFactory, (void**)&factory));
    if (strcmp(argv[1], "decode") == 0 && argc >= 4) {
        int i;
        for (i = 3; i < argc; ++i) {
            char out[MAX_PATH];
            const char* base = strrchr(argv[i], '\\');
            const char* slash = strrchr(argv[i], '/');
            char* dot;
            /* Takes the later of the last backslash and the last slash, since a path may mix them:
               with DIR out, a\b/c.wpg becomes out\c.ppm. */
            if (slash != NULL && (base == NULL || slash > base))
                base = slash;
            snprintf(out, sizeof out, "%s\\%s", argv[2], base != NULL ? base + 1 : argv[i]);
            dot = strrchr(out, '.');
            if (dot != NULL)
                strcpy(dot, ".ppm");
            status = modeDecode(argv[i], out);
        }
    } else if (strcmp(argv[1], "refuse") == 0) {
        int i;
        for (i = 2; i < argc; ++i)
            status = modeRefuse(argv[i]);
    } else if (strcmp(argv[1], "encode") == 0) {
        status = modeEncode(argv[2]);
    }
    /* The factory has to go before CoUninitialize, after which its code may be unloaded. */
    IWICImagingFactory_Release(factory);
    CoUninitialize();
    return status;
}
