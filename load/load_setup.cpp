/*
 * Turns a load request into a job for the row decoder: the file is scanned for its bitmap's size,
 * depth and palette, the descriptor is filled from the result, the kernel converts the depth if
 * needed, and two buffers are obtained. The steps share the image descriptor and overwrite parts
 * of it, so the caller's request is copied out before they run. Until wpgDecodeRows is called,
 * wpgLoadImage owns the file handle and the buffers, and a failing step gives back what has been
 * obtained so far. Failures up to the scan leave the descriptor untouched; later ones leave it
 * partly or fully prepared.
 */
#include "load/load_setup.h"

#include <string.h>

#include "host/morvik.h"
#include "load/row_decoder.h"
#include "wpg/wpg_format.h"
#include "wpg/wpg_scan.h"

namespace
{

inline constexpr uint32_t INFO_HEADER_SIZE = sizeof(FltBitmapInfoHeader);  // 40
inline constexpr uint16_t INFO_HEADER_PLANES = 1;
inline constexpr uint32_t INFO_HEADER_UNCOMPRESSED = 0;
inline constexpr int32_t ROW_ORDER_AS_STORED = 0;
inline constexpr int32_t MONOCHROME_COLORS = 2;
inline constexpr uint8_t CHANNEL_FULL = 0xFF;
inline constexpr uint8_t CHANNEL_NONE = 0x00;
inline constexpr int32_t CONV_FIRST_COLOR = 0;
inline constexpr int64_t ROW_BUFFER_BYTES_PER_PIXEL = 4;
inline constexpr int64_t ROW_BUFFER_SPARE = 16;
inline constexpr int64_t ROW_BITS_ALIGN = 31;  // bits rounded up to whole 32-bit words
inline constexpr int64_t ROW_WORD_BITS = 32;
inline constexpr int64_t ROW_WORD_BYTES = 4;

inline constexpr int32_t REQUESTABLE_DEPTHS[] = {1, 4, 8, 16, 24, 32};
inline constexpr int32_t MONOCHROME_DEPTH = 1;
inline constexpr int32_t DEEPEST_PALETTE_DEPTH = 8;
inline constexpr int32_t DEPTH_WITHOUT_COLOR_COUNT = 32;

// Exact match against the list, so 0, negative values and depths such as 15 are refused. The shift
// in conversionColors relies on this.
bool isRequestableDepth(int32_t bits)
{
    for (const int32_t depth : REQUESTABLE_DEPTHS) {
        if (bits == depth) {
            return true;
        }
    }
    return false;
}

// The colour count the conversion is told for a requested depth: 2 to the
// depth, except that 32 bits passes 1.
int32_t conversionColors(int32_t bits)
{
    // 8 bits gives 256 and 24 bits gives 16777216. Shifting a 32-bit value by 32 would be
    // undefined, hence the separate case.
    return bits < DEPTH_WITHOUT_COLOR_COUNT ? int32_t{1} << bits : 1;
}

bool fitsInt32(int64_t value)
{
    return value >= INT32_MIN && value <= INT32_MAX;
}

// Leaves rgbReserved as it was; the monochrome branch of prepareColorTable clears it itself.
void setEntry(FltRgbQuad* entry, uint8_t red, uint8_t green, uint8_t blue)
{
    entry->rgbRed = red;
    entry->rgbGreen = green;
    entry->rgbBlue = blue;
}

void prepareColorTable(ImageDescriptor* image, const WpgScanResult* scan)
{
    if (scan->bitsPerPixel == MONOCHROME_DEPTH) {
        // Only the red of the file's colour 0 decides which value is white.
        const bool zeroIsWhite = scan->palette[0] != 0;
        // A first red of 0 gives black then white; any other value, even 1, gives white then
        // black.
        const uint8_t first = zeroIsWhite ? CHANNEL_FULL : CHANNEL_NONE;
        const uint8_t second = zeroIsWhite ? CHANNEL_NONE : CHANNEL_FULL;
        setEntry(&image->colorTable[0], first, first, first);
        setEntry(&image->colorTable[1], second, second, second);
        for (FltRgbQuad& entry : image->colorTable) {
            entry.rgbReserved = 0;
        }
        image->colorsUsed = MONOCHROME_COLORS;
        return;
    }
    int32_t count = scan->paletteCount;
    if (count > WPG_PALETTE_ENTRIES) {
        count = WPG_PALETTE_ENTRIES;
    }
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t* rgb = scan->palette + WPG_COLORMAP_ENTRY_SIZE * i;
        setEntry(&image->colorTable[i], rgb[0], rgb[1], rgb[2]);
    }
    image->colorsUsed = scan->paletteCount;
}

// Writes neither width nor height. The bit count is the requested depth, not the file's, and
// loadOption is reduced to 0 or 1.
void writeHeaderFields(ImageDescriptor* image, int32_t requestedBits, int32_t optionOnEntry)
{
    FltBitmapInfoHeader* header = &image->infoHeader;
    header->biSize = INFO_HEADER_SIZE;
    header->biBitCount = static_cast<uint16_t>(requestedBits);
    header->biPlanes = INFO_HEADER_PLANES;
    header->biCompression = INFO_HEADER_UNCOMPRESSED;
    header->biXPelsPerMeter = 0;
    header->biYPelsPerMeter = 0;
    header->biClrUsed = 0;
    header->biClrImportant = 0;
    image->rowOrder = ROW_ORDER_AS_STORED;
    image->formatCode = FLT_FORMAT_WPG;
    image->loadOption = optionOnEntry == 0 ? 0 : 1;
}

int64_t bytesPerRowFor(int32_t width, int32_t bits)
{
    // Width 10 at 24 bits is 240 bits, plus 31 is 271, which makes 8 whole words or 32 bytes.
    // Widening before the multiplication keeps a large width from overflowing.
    return (static_cast<int64_t>(width) * bits + ROW_BITS_ALIGN) / ROW_WORD_BITS * ROW_WORD_BYTES;
}

// The kernel's four-call depth conversion, with the flag changes between its
// calls.  Returns FLT_OK, or FLT_ERR_NOMEM with no further call made.
int32_t convertDepth(ImageDescriptor* image, int32_t fileBits, int32_t requestedBits)
{
    // The kernel's first two calls see the file's depth; the requested one is stored before
    // kernConvTarget.
    image->bitsPerPixel = fileBits;
    if ((image->flags & DESC_LOAD_MARK) != 0) {
        // The convert flag stays clear through kernConvTarget and is set again just before
        // kernConvCommit.
        image->flags &= ~static_cast<uint32_t>(DESC_CONVERT);
        kernConvBegin(image);
    }
    const int32_t colors = conversionColors(requestedBits);
    // Zero means failure, and the descriptor then still carries the file's depth.
    if (kernConvPalette(image, CONV_FIRST_COLOR, colors) == 0) {
        return FLT_ERR_NOMEM;
    }
    const int64_t bytesPerRow = bytesPerRowFor(image->width, requestedBits);
    if (!fitsInt32(bytesPerRow)) {
        return FLT_ERR_NOMEM;
    }
    image->bitsPerPixel = requestedBits;
    image->bytesPerRow = static_cast<int32_t>(bytesPerRow);
    image->colorsUsed = colors;
    kernConvTarget(image);
    image->flags |= DESC_CONVERT;
    kernConvCommit(image);
    return FLT_OK;
}

}  // namespace

int32_t wpgLoadImage(FltLoadParams* params)
{
    ImageDescriptor* image = params->image;
    const int32_t requestedBits = image->bitsPerPixel;
    const bool convertOnEntry = (image->flags & DESC_CONVERT) != 0;
    const int32_t optionOnEntry = image->loadOption;
    if (!isRequestableDepth(requestedBits)) {
        return FLT_ERR_DEPTH;
    }

    const int32_t handle = kernOpen(params->fileName, KERN_O_LOAD, KERN_S_IREAD);
    if (handle < 0) {
        return FLT_ERR_OPEN;
    }
    // Zeroed first: palette indexes that no colour map supplies are black.
    WpgScanResult scan;
    memset(&scan, 0, sizeof scan);
    // The decoder reads on from wherever the scan leaves the handle, without seeking, so nothing
    // in between may move the file position.
    if (wpgScanFile(handle, &scan, 1) != FLT_OK) {
        kernClose(handle);
        return FLT_ERR_FORMAT;
    }
    const int32_t fileBits = scan.bitsPerPixel;
    const int32_t rowLength = wpgPackedRowLength(scan.width, fileBits);
    if (rowLength < 0) {
        kernClose(handle);
        return FLT_ERR_FORMAT;
    }

    image->flags |= DESC_LOAD_MARK;
    if ((image->flags & DESC_SKIP_INIT) == 0) {
        kernInitDescriptor(image, scan.width, scan.height, fileBits);
    }
    prepareColorTable(image, &scan);
    if (image->colorsUsed > 0) {
        kernPaletteChanged(image);
    }
    writeHeaderFields(image, requestedBits, optionOnEntry);

    // A file deeper than the request is converted if the request is at most 8 bits: 24 to 8
    // converts, 24 to 16 does not. A file of at most 8 bits is also converted, to any requested
    // depth, if the caller had set DESC_CONVERT.
    const bool convert = (requestedBits < fileBits && requestedBits <= DEEPEST_PALETTE_DEPTH) ||
                         (fileBits <= DEEPEST_PALETTE_DEPTH && convertOnEntry);
    if (convert) {
        const int32_t result = convertDepth(image, fileBits, requestedBits);
        if (result != FLT_OK) {
            kernClose(handle);
            return result;
        }
    }

    // The descriptor's width can differ from the file's, for instance when DESC_SKIP_INIT kept the
    // caller's, so the larger one sizes the buffer. A width of 100 gives 416 bytes.
    const int64_t widest = image->width > scan.width ? image->width : scan.width;
    const int64_t rowBufferSize = ROW_BUFFER_BYTES_PER_PIXEL * widest + ROW_BUFFER_SPARE;
    const int32_t readBufferSize = params->readBufferSize;
    void* readBuffer = readBufferSize < 1 ? nullptr : kernAlloc(readBufferSize);
    if (readBuffer == nullptr) {
        kernClose(handle);
        return FLT_ERR_NOMEM;
    }
    void* rowBuffer =
        rowBufferSize > INT32_MAX ? nullptr : kernAlloc(static_cast<int32_t>(rowBufferSize));
    if (rowBuffer == nullptr) {
        kernClose(handle);
        kernFree(readBuffer);
        return FLT_ERR_NOMEM;
    }

    // Filled by position, so the values must stay in the order of WpgDecodeJob's members.
    const WpgDecodeJob job{handle,
                           static_cast<uint8_t*>(readBuffer),
                           readBufferSize,
                           static_cast<uint8_t*>(rowBuffer),
                           static_cast<int32_t>(rowBufferSize),
                           rowLength,
                           scan.height,
                           image,
                           params->rowCallback,
                           params->callbackData};
    // The decoder frees both buffers and closes the handle on success and failure alike, so
    // nothing may be released here afterwards.
    return wpgDecodeRows(&job);
}
