// The info query and loads: the parameter blocks filled as the filter wants
// them, rows handed to the caller as they come, the palette read back, and
// every way a load can end put into one sentence.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "hostkit/internal.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace wpghost
{

namespace
{

constexpr int32_t WPG_HEADER_BYTES = 16;
constexpr uint8_t WPG_SIGNATURE[4] = {0xFF, 0x57, 0x50, 0x43};
constexpr int WPG_MAJOR_VERSION_OFFSET = 10;
// Returned by the layer's own row callback to stop the filter; the context says why.
constexpr int32_t HOST_STOP = 0;

// Why a file that the info query refused is no usable WPG file, judged from
// its first bytes (count of them read).
std::string notWpgSentence(const uint8_t* header, int32_t count)
{
    if (count <= 0) {
        return "is empty, not a WPG version 1 raster file";
    }
    for (int32_t i = 0; i < 4; ++i) {
        // The count is tested first, so bytes that were never read are not judged. Three bytes
        // that match the signature still end here.
        if (i >= count || header[i] != WPG_SIGNATURE[i]) {
            return "not a WPG version 1 raster file";
        }
    }
    // Must come before the version test: with only 4 to 15 bytes, the version byte at offset 10
    // may not have been read.
    if (count < WPG_HEADER_BYTES) {
        return "is cut short inside its WPG header";
    }
    if (header[WPG_MAJOR_VERSION_OFFSET] != 1) {
        return "is a WPG version " + std::to_string(header[WPG_MAJOR_VERSION_OFFSET]) +
               " file; only version 1 raster files are supported";
    }
    return "holds no bitmap: the file ends, or its end record comes, before any bitmap record";
}

// Why the named file cannot be opened, as the system says it.
int32_t openFailure(const std::string& path, int32_t operation, WpgHostError* error)
{
#if defined(_WIN32)
    const int fd = _open(path.c_str(), _O_RDONLY | _O_BINARY);
#else
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
#endif
    // Saved at once, because the close below or the building of the message could change errno.
    // The file was opened again only to get this value; the filter's open gives back just a
    // negative handle.
    const int err = errno;
    // The second try can succeed, for instance when the file changed in between. There is then no
    // system reason to quote, and the new descriptor must be closed.
    if (fd >= 0) {
#if defined(_WIN32)
        _close(fd);
#else
        ::close(fd);
#endif
        return fail(error, WPG_HOST_ERR_OPEN, operation, "cannot be opened for reading");
    }
    return fail(error, WPG_HOST_ERR_OPEN, operation, "cannot open: " + systemText(err), 0, err);
}

// A named input must be a file that exists.
int32_t checkInput(const char* path, int32_t operation, WpgHostError* error)
{
    struct stat st;
    if (::stat(path, &st) != 0) {
        const int err = errno;
        return fail(error, WPG_HOST_ERR_OPEN, operation, "cannot open: " + systemText(err), 0, err);
    }
    // Tested here because a POSIX system lets a folder be opened for reading, so a plain open
    // would not give this reason.
    if (S_ISDIR(st.st_mode)) {
        return fail(error, WPG_HOST_ERR_OPEN, operation, "is a folder, not a file");
    }
    return WPG_HOST_OK;
}

// Opens the source with the kernel, runs fltInfo and closes it again.
int32_t probe(const WpgHostFilter& filter, const WpgHostSource& source, const SourceName& name,
              int32_t operation, WpgHostInfo& out, WpgHostError* error)
{
    const int32_t handle = filter.open(name.name(), KERN_O_LOAD, KERN_S_IREAD);
    if (handle < 0) {
        if (source.kind == WPG_HOST_FILE) {
            return openFailure(source.fileName, operation, error);
        }
        return fail(error, WPG_HOST_ERR_OPEN, operation, "cannot be opened for reading");
    }
    FltFileInfo info;
    std::memset(&info, 0, sizeof info);
    FltInfoParams params;
    std::memset(&params, 0, sizeof params);
    params.fileHandle = handle;
    params.fileInfo = &info;
    const int32_t result = filter.info(&params);
    if (result != FLT_OK) {
        // The info query may have moved the file position, so the first bytes are read again from
        // the start. This has to happen before the close, while the handle is still valid.
        uint8_t header[WPG_HEADER_BYTES] = {};
        filter.seek(handle, 0, KERN_SEEK_SET);
        const int32_t count = filter.read(handle, header, WPG_HEADER_BYTES);
        filter.close(handle);
        return fail(error, WPG_HOST_ERR_FORMAT, operation, notWpgSentence(header, count), result);
    }
    filter.close(handle);
    std::memset(&out, 0, sizeof out);
    out.width = info.width;
    out.height = info.height;
    out.bitsPerPixel = info.bitsPerPixel;
    out.imageSize = info.imageSize;
    // strnlen copes with a name that fills its field without a terminator. The copy stops one byte
    // short of the target, and the memset above supplies the final zero.
    const size_t n = strnlen(info.compressionName, sizeof info.compressionName);
    std::memcpy(out.compression, info.compressionName, std::min(n, sizeof out.compression - 1));
    return WPG_HOST_OK;
}

// The common start of info queries and loads. Null pointers are refused first because both are
// dereferenced below. A named file is then checked, so that a missing file or a folder gets its
// own sentence before name.open prepares the name the filter will see. The caller owns the name
// object and keeps it alive while the filter works.
int32_t startSource(const WpgHostFilter* filter, const WpgHostSource* source, SourceName& name,
                    int32_t operation, uint64_t maxSpool, WpgHostError* error)
{
    if (filter == nullptr || source == nullptr) {
        return fail(error, WPG_HOST_ERR_ARGUMENT, operation, "no filter or no source was given");
    }
    if (source->kind == WPG_HOST_FILE && source->fileName != nullptr) {
        const int32_t status = checkInput(source->fileName, operation, error);
        if (status != WPG_HOST_OK) {
            return status;
        }
    }
    return name.open(*filter, *source, operation, maxSpool, error);
}

// State of one load, kept on the stack of loadRows and reached by onRow through callbackData. rows
// counts the rows the caller accepted, so it is also the index of the next one. stopped and broke
// record two endings that the filter's own result does not explain.
struct LoadContext {
    WpgHostRowFn rowFn = nullptr;
    void* context = nullptr;
    WpgHostImage* image = nullptr;
    int32_t rows = 0;
    bool stopped = false;  // the caller's row function said stop
    int32_t stopValue = 0;
    bool broke = false;  // the filter broke its contract
    std::string why;
};

// Copies all 256 entries whatever colorsUsed says, so an index beyond the used count still finds
// the colour the table holds. Only the count is clamped: -1 becomes 0 and 300 becomes 256. The
// image keeps R, G, B byte triples, so entry 2 starts at byte 6.
void readPalette(const ImageDescriptor& d, WpgHostImage& image)
{
    image.colorsUsed = d.colorsUsed < 0 ? 0 : d.colorsUsed > 256 ? 256 : d.colorsUsed;
    for (int i = 0; i < 256; ++i) {
        image.palette[3 * i] = d.colorTable[i].rgbRed;
        image.palette[3 * i + 1] = d.colorTable[i].rgbGreen;
        image.palette[3 * i + 2] = d.colorTable[i].rgbBlue;
    }
}

// Checks the filter's call, passes the row to the caller's function and counts it only when that
// returns WPG_HOST_OK. The row is handed on without a copy, so the caller's function should take
// what it needs before it returns.
int32_t FLT_CALL onRow(ImageDescriptor* descriptor, uint8_t* row, int32_t lines,
                       uintptr_t callbackData) noexcept
{
    auto& ctx = *reinterpret_cast<LoadContext*>(callbackData);
    // The row test lets callers size a buffer from image->height: with a height of 10, rows 0 to 9
    // pass and an eleventh call ends here.
    if (lines != 1 || row == nullptr || ctx.rows >= ctx.image->height) {
        ctx.broke = true;
        ctx.why = "the filter delivered more rows than the bitmap has";
        return HOST_STOP;
    }
    if (ctx.rows == 0) {
        // The set-up wrote the colour table before the first row.
        readPalette(*descriptor, *ctx.image);
    }
    const int32_t verdict = ctx.rowFn(ctx.context, ctx.image, ctx.rows, row);
    if (verdict != WPG_HOST_OK) {
        ctx.stopped = true;
        ctx.stopValue = verdict;
        return verdict;
    }
    ++ctx.rows;
    return FLT_OK;
}

// wholeBytesPerPixel: the bytes a pixel of the caller's whole-image block
// takes, checked against the byte limit before the load; 0 for a streaming
// caller.
int32_t loadRows(const WpgHostFilter* filter, const WpgHostSource* source, WpgHostRowFn rowFn,
                 void* context, WpgHostImage* image, const WpgHostLimits& limits,
                 uint64_t wholeBytesPerPixel, WpgHostError* error)
{
    constexpr int32_t op = WPG_HOST_OP_LOAD;
    if (rowFn == nullptr || image == nullptr) {
        return fail(error, WPG_HOST_ERR_ARGUMENT, op, "no row function or no image was given");
    }
    SourceName name;
    int32_t status = startSource(filter, source, name, op, limits.maxBytes, error);
    if (status != WPG_HOST_OK) {
        return status;
    }
    WpgHostInfo info;
    status = probe(*filter, *source, name, op, info, error);
    if (status != WPG_HOST_OK) {
        return status;
    }
    const int32_t depth = info.bitsPerPixel;
    // Size and depth are filled in before the limits are tested, so a caller whose image is
    // refused as too large can still read them. rowBytes stays 0 until the checks have passed.
    std::memset(image, 0, sizeof *image);
    image->width = info.width;
    image->height = info.height;
    image->bitsPerPixel = depth;
    status = wpgHostCheckLoadable(&info, &limits, error);
    // Going through uint32_t keeps a negative side from being sign-extended to 64 bits. At one
    // byte a pixel, 640 x 480 counts as 307,200 bytes.
    if (status == WPG_HOST_OK && wholeBytesPerPixel != 0) {
        status = checkBytes(limits,
                            static_cast<uint64_t>(static_cast<uint32_t>(info.width)) *
                                static_cast<uint32_t>(info.height) * wholeBytesPerPixel,
                            op, error);
    }
    if (status != WPG_HOST_OK) {
        return status;
    }
    image->rowBytes =
        static_cast<int32_t>(wpgHostPackedRowBytes(static_cast<uint32_t>(info.width), depth));

    // Ask for the file's own depth, so that no conversion runs and the rows
    // arrive as the file packs them.  Entries that the file's colour map does
    // not give show as a gray ramp.
    auto descriptor = std::make_unique<ImageDescriptor>();
    std::memset(descriptor.get(), 0, sizeof *descriptor);
    descriptor->bitsPerPixel = depth;
    // The depth was checked above, so this is 2, 16 or 256 and the divisor below is never 0. Depth
    // 4 gives gray steps of 17, from 0 to 255; depth 1 gives just black and white.
    const int entries = 1 << depth;
    for (int i = 0; i < entries; ++i) {
        const auto level = static_cast<uint8_t>(i * 255 / (entries - 1));
        descriptor->colorTable[i] = FltRgbQuad{level, level, level, 0};
    }
    readPalette(*descriptor, *image);

    LoadContext ctx;
    ctx.rowFn = rowFn;
    ctx.context = context;
    ctx.image = image;
    auto params = std::make_unique<FltLoadParams>();
    std::memset(params.get(), 0, sizeof *params);
    params->fileName = name.name();
    params->image = descriptor.get();
    params->rowCallback = onRow;
    params->callbackData = reinterpret_cast<uintptr_t>(&ctx);
    params->readBufferSize = READ_BUFFER_SIZE;

    const int32_t result = filter->load(params.get());
    // Closed as soon as the filter is done, ahead of all the returns below.
    name.close();
    // Without an accepted row, onRow may never have read the palette, as with an image of height
    // 0. What the descriptor holds after the load is taken instead.
    if (ctx.rows == 0) {
        readPalette(*descriptor, *image);
    }
    // The order decides the message: what onRow recorded is looked at before the filter's code,
    // which does not say why a callback ended the load.
    if (ctx.broke) {
        return fail(error, WPG_HOST_ERR_FILTER, op, ctx.why, result);
    }
    if (ctx.stopped) {
        return fail(error, WPG_HOST_ERR_STOPPED, op, sentence(op, ctx.stopValue), result);
    }
    const std::string height = std::to_string(image->height);
    switch (result) {
    case FLT_OK:
        // Surplus rows are caught in onRow, but missing ones can only be seen here, after the
        // filter has reported success.
        if (ctx.rows != image->height) {
            return fail(error, WPG_HOST_ERR_FILTER, op,
                        "the filter delivered " + std::to_string(ctx.rows) + " of " + height +
                            " rows",
                        result);
        }
        return succeed(error);
    case FLT_ERR_FORMAT:
        // The info query accepted the file and its depth, so the data ran out.
        return fail(error, WPG_HOST_ERR_FORMAT, op,
                    "file ends before the last row (" + std::to_string(ctx.rows) + " of " + height +
                        " rows decoded)",
                    result);
    // Endings recorded by onRow were dealt with above, so here the filter gave up by itself.
    // ctx.rows counts good rows: after 12 of them, row 13 is reported.
    case FLT_STOPPED:
        return fail(error, WPG_HOST_ERR_FORMAT, op,
                    "the pixel data is damaged: row " + std::to_string(ctx.rows + 1) + " of " +
                        height + " runs past its length",
                    result);
    case FLT_ERR_NOMEM: return fail(error, WPG_HOST_ERR_NOMEM, op, sentence(op, result), result);
    case FLT_ERR_OPEN: return fail(error, WPG_HOST_ERR_OPEN, op, sentence(op, result), result);
    default: break;
    }
    return fail(error, WPG_HOST_ERR_FILTER, op, sentence(op, result), result);
}

// The image's rows, one index a pixel.  The block grows as rows arrive
// (from 1 MiB, doubling, up to the whole image), so a file that claims a huge
// image and ends early costs what its rows hold, not what its header claims.
struct IndexContext {
    uint8_t* indexes = nullptr;
    size_t capacity = 0;
    bool noMemory = false;
};

constexpr size_t INDEX_BLOCK_START = size_t{1} << 20;

// Makes room for `needed` bytes of a block that may reach `total` bytes.
bool reserveIndexes(IndexContext& ctx, size_t needed, size_t total)
{
    if (needed <= ctx.capacity) {
        return true;
    }
    size_t capacity = ctx.capacity == 0 ? INDEX_BLOCK_START : ctx.capacity;
    // Doubling stops when the next step would pass total, which also keeps the multiplication from
    // wrapping. With a total of 3 MiB the block goes from 1 to 2 and then straight to 3 MiB.
    while (capacity < needed && capacity <= total / 2) {
        capacity *= 2;
    }
    // Also brings the first 1 MiB down to the whole image when that is smaller: 640 x 480 gets
    // 307,200 bytes.
    if (capacity < needed || capacity > total) {
        capacity = total;
    }
    // Kept in a separate variable because a failed realloc leaves the old block allocated, and
    // ctx.indexes must still point at it to be freed.
    auto* grown = static_cast<uint8_t*>(std::realloc(ctx.indexes, capacity));
    if (grown == nullptr) {
        return false;
    }
    ctx.indexes = grown;
    ctx.capacity = capacity;
    return true;
}

// The row function behind wpgHostLoadIndexes. Rows come in order, so room for (rowIndex + 1) x
// width bytes covers this row and those before it. The row is unpacked at rowIndex x width, with
// no gap between rows.
int32_t collectRow(void* context, const WpgHostImage* image, int32_t rowIndex, const uint8_t* row)
{
    auto& ctx = *static_cast<IndexContext*>(context);
    const auto width = static_cast<size_t>(image->width);
    const auto height = static_cast<size_t>(image->height);
    const auto index = static_cast<size_t>(rowIndex);
    // Tests the product by division. Once width x height fits in size_t, the smaller products
    // below fit too.
    if (height != 0 && width > SIZE_MAX / height) {
        ctx.noMemory = true;
        return HOST_STOP;
    }
    if (!reserveIndexes(ctx, (index + 1) * width, width * height)) {
        ctx.noMemory = true;
        return HOST_STOP;
    }
    wpgHostUnpackRow(row, static_cast<uint32_t>(image->width), image->bitsPerPixel,
                     ctx.indexes + index * width);
    return WPG_HOST_OK;
}

}  // namespace

}  // namespace wpghost

extern "C" {

WpgHostSource wpgHostFileSource(const char* fileName)
{
    WpgHostSource s;
    std::memset(&s, 0, sizeof s);
    s.kind = WPG_HOST_FILE;
    s.fileName = fileName;
    // 0 is a valid descriptor, so -1 stands for none.
    s.descriptor = -1;
    return s;
}

// Only the pointer and the size are stored here, so the data must stay alive while the source is
// in use.
WpgHostSource wpgHostMemorySource(const void* data, size_t size)
{
    WpgHostSource s;
    std::memset(&s, 0, sizeof s);
    s.kind = WPG_HOST_MEMORY;
    s.data = data;
    s.size = size;
    s.descriptor = -1;
    return s;
}

WpgHostSource wpgHostDescriptorSource(int descriptor)
{
    WpgHostSource s;
    std::memset(&s, 0, sizeof s);
    s.kind = WPG_HOST_DESCRIPTOR;
    s.descriptor = descriptor;
    return s;
}

// Frees a block such as the one wpgHostLoadIndexes returns with the same C runtime that allocated
// it. Null is allowed, as for free.
void wpgHostFree(void* block)
{
    std::free(block);
}

// *info is written only after the filter accepted the file, so a failure leaves the caller's
// record as it was. Running out of memory becomes a status, because a C caller cannot catch an
// exception.
int32_t wpgHostInfo(const WpgHostFilter* filter, const WpgHostSource* source, WpgHostInfo* info,
                    WpgHostError* error)
{
    using namespace wpghost;
    if (info == nullptr) {
        return fail(error, WPG_HOST_ERR_ARGUMENT, WPG_HOST_OP_INFO, "no info record was given");
    }
    try {
        SourceName name;
        int32_t status = startSource(filter, source, name, WPG_HOST_OP_INFO, 0, error);
        if (status == WPG_HOST_OK) {
            status = probe(*filter, *source, name, WPG_HOST_OP_INFO, *info, error);
        }
        return status == WPG_HOST_OK ? succeed(error) : status;
    } catch (const std::bad_alloc&) {
        return fail(error, WPG_HOST_ERR_NOMEM, WPG_HOST_OP_INFO, "not enough memory");
    }
}

// Can be called with the record from wpgHostInfo to learn before a load whether depth and size are
// acceptable; loadRows runs the same test. Null limits mean the defaults.
int32_t wpgHostCheckLoadable(const WpgHostInfo* info, const WpgHostLimits* limits,
                             WpgHostError* error)
{
    using namespace wpghost;
    if (info == nullptr) {
        return fail(error, WPG_HOST_ERR_ARGUMENT, WPG_HOST_OP_LOAD, "no info record was given");
    }
    const int32_t depth = info->bitsPerPixel;
    if (depth != 1 && depth != 4 && depth != 8) {
        return fail(error, WPG_HOST_ERR_FORMAT, WPG_HOST_OP_LOAD,
                    "bitmap depth " + std::to_string(depth) + " is not supported (1, 4 or 8)");
    }
    // A negative side, which no bitmap head gives, counts as a huge one.
    const int32_t status =
        checkPixels(limitsOf(limits), static_cast<uint32_t>(info->width),
                    static_cast<uint32_t>(info->height), WPG_HOST_OP_LOAD, error);
    return status == WPG_HOST_OK ? succeed(error) : status;
}

int32_t wpgHostLoadRows(const WpgHostFilter* filter, const WpgHostSource* source,
                        WpgHostRowFn rowFn, void* context, WpgHostImage* image,
                        const WpgHostLimits* limits, WpgHostError* error)
{
    try {
        // The 0 marks a streaming caller: the pixel limit still applies, but no whole-image block
        // is counted.
        return wpghost::loadRows(filter, source, rowFn, context, image, wpghost::limitsOf(limits),
                                 0, error);
    } catch (const std::bad_alloc&) {
        return wpghost::fail(error, WPG_HOST_ERR_NOMEM, WPG_HOST_OP_LOAD,
                             "not enough memory to load the image");
    }
}

int32_t wpgHostLoadIndexes(const WpgHostFilter* filter, const WpgHostSource* source,
                           WpgHostImage* image, uint8_t** indexes, const WpgHostLimits* limits,
                           WpgHostError* error)
{
    using namespace wpghost;
    if (indexes == nullptr) {
        return fail(error, WPG_HOST_ERR_ARGUMENT, WPG_HOST_OP_LOAD, "no place for the indexes");
    }
    *indexes = nullptr;
    // Declared outside the try block, so that the rows collected so far can be freed even when an
    // exception ended the load.
    IndexContext ctx;
    int32_t status;
    try {
        status = loadRows(filter, source, collectRow, &ctx, image, limitsOf(limits), 1, error);
    } catch (const std::bad_alloc&) {
        status = fail(error, WPG_HOST_ERR_NOMEM, WPG_HOST_OP_LOAD,
                      "not enough memory to load the image");
    }
    if (status != WPG_HOST_OK) {
        std::free(ctx.indexes);
        if (ctx.noMemory) {
            return fail(error, WPG_HOST_ERR_NOMEM, WPG_HOST_OP_LOAD,
                        "not enough memory to hold the image");
        }
        return status;
    }
    *indexes = ctx.indexes;
    // The block now belongs to the caller, who releases it with wpgHostFree. An image without
    // pixels succeeds with a null pointer, since no block was ever reserved.
    return status;
}

}  // extern "C"
