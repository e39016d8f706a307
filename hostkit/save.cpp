// A save through the filter's protocol: prepareFn hands it the image at its
// depth, fetchFn has the host's row function fill each row it asks for,
// cleanupFn releases them.  A save of a whole index image packs its rows.
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "hostkit/internal.h"

namespace wpghost
{

namespace
{

// Returned by the layer's own functions to stop the filter; the context says why.
constexpr int32_t HOST_STOP = 0;

// State of one save, owned by saveRows and reached by the callbacks through hostArg1 and
// convState. It also owns the descriptor and the row buffer lent to the filter, so it must outlive
// the filter's save call. stopped means the row function refused a row; failed means the filter
// asked for something it should not have, with the reason in why.
struct SaveContext {
    const WpgHostSaveImage* image = nullptr;
    WpgHostSaveRowFn rowFn = nullptr;
    void* rowContext = nullptr;
    bool stopped = false;
    int32_t stopValue = 0;
    ImageDescriptor prepared;
    std::vector<uint8_t> rowBuffer;
    int prepareCalls = 0;
    int cleanupCalls = 0;
    bool failed = false;
    std::string why;
};

// Lends the filter the descriptor and row buffer held in the context; nothing is allocated for it
// here. The call is counted before the checks, so saveRows can compare it with the number of
// cleanups.
int32_t FLT_CALL prepareImage(ImageDescriptor*, ImageDescriptor** preparedImage,
                              int32_t requestedBits, uintptr_t*, uint8_t** rowBuffer, int32_t,
                              uintptr_t hostArg1, uintptr_t, uintptr_t*) noexcept
{
    auto& ctx = *reinterpret_cast<SaveContext*>(hostArg1);
    ++ctx.prepareCalls;
    const WpgHostSaveImage& m = *ctx.image;
    // The rows are supplied at the image's own depth and no conversion exists here, so another
    // depth would make the filter misread them.
    if (requestedBits != m.bitsPerPixel) {
        ctx.failed = true;
        ctx.why = "the filter asked for depth " + std::to_string(requestedBits) + " instead of " +
                  std::to_string(m.bitsPerPixel);
        return HOST_STOP;
    }
    ImageDescriptor& d = ctx.prepared;
    // Clearing the whole descriptor leaves colour entries from colorsUsed upwards black.
    std::memset(&d, 0, sizeof d);
    d.width = static_cast<int32_t>(m.width);
    d.height = static_cast<int32_t>(m.height);
    d.bitsPerPixel = m.bitsPerPixel;
    d.bytesPerRow = static_cast<int32_t>(
        FLT_PADDED_ROW_BYTES(uint64_t{m.width}, static_cast<uint64_t>(m.bitsPerPixel)));
    d.colorsUsed = m.colorsUsed;
    for (int32_t i = 0; i < m.colorsUsed; ++i) {
        // The quad is initialised in the order blue, green, red, while the caller's palette holds
        // R, G, B triples, so the three bytes are taken in reverse.
        d.colorTable[i] =
            FltRgbQuad{m.palette[3 * i + 2], m.palette[3 * i + 1], m.palette[3 * i], 0};
    }
    *preparedImage = &d;
    *rowBuffer = ctx.rowBuffer.data();
    return FLT_OK;
}

// Has the row function fill the lent buffer with one packed row. A refusal is noted in the context
// with the caller's own value, and the filter itself sees only HOST_STOP.
int32_t FLT_CALL fetchRow(ImageDescriptor*, ImageDescriptor* preparedImage, uint8_t* rowBuffer,
                          int32_t rowIndex, int32_t, uintptr_t, uintptr_t hostArg1,
                          uintptr_t) noexcept
{
    auto& ctx = *reinterpret_cast<SaveContext*>(hostArg1);
    const WpgHostSaveImage& m = *ctx.image;
    // Both pointers must be the ones prepareImage lent, because the buffer's size is known only
    // for that block. The sign is tested before the cast, which would turn -1 into a huge row
    // number.
    if (preparedImage != &ctx.prepared || rowBuffer != ctx.rowBuffer.data() || rowIndex < 0 ||
        static_cast<uint32_t>(rowIndex) >= m.height) {
        ctx.failed = true;
        ctx.why = "the filter asked for row " + std::to_string(rowIndex) + " of " +
                  std::to_string(m.height);
        return HOST_STOP;
    }
    const int32_t result = ctx.rowFn(ctx.rowContext, rowIndex, rowBuffer);
    if (result != WPG_HOST_OK) {
        ctx.stopped = true;
        ctx.stopValue = result;
        return HOST_STOP;
    }
    return FLT_OK;
}

// The rows of a whole index image, packed as the filter asks for them.
int32_t packIndexRow(void* context, int32_t rowIndex, uint8_t* row)
{
    const auto& m = *static_cast<const WpgHostSaveImage*>(context);
    // A stride of 0 means rows without gaps. checkImage reads the stride in the same way, so the
    // rows packed here are the ones it examined.
    const size_t stride = m.stride != 0 ? m.stride : m.width;
    wpgHostPackRow(m.indexes + static_cast<size_t>(rowIndex) * stride, m.width, m.bitsPerPixel,
                   row);
    return WPG_HOST_OK;
}

// Frees nothing, since the descriptor and the buffer belong to the context; it only counts the
// call and clears the filter's pointers so that they are not used again.
int32_t FLT_CALL cleanupImage(ImageDescriptor*, ImageDescriptor** preparedImage,
                              uintptr_t* convState, uint8_t** rowBuffer, uintptr_t*) noexcept
{
    // convState is the layer's own word in the parameter block: it carries the context.
    if (convState != nullptr && *convState != 0) {
        ++reinterpret_cast<SaveContext*>(*convState)->cleanupCalls;
    }
    if (preparedImage != nullptr) {
        *preparedImage = nullptr;
    }
    if (rowBuffer != nullptr) {
        *rowBuffer = nullptr;
    }
    return FLT_OK;
}

// The size, depth and palette of an image to save.
int32_t checkFrame(const WpgHostSaveImage& m, const WpgHostLimits& limits, WpgHostError* error)
{
    constexpr int32_t op = WPG_HOST_OP_SAVE;
    if (m.bitsPerPixel != 1 && m.bitsPerPixel != 4 && m.bitsPerPixel != 8) {
        return fail(error, WPG_HOST_ERR_ARGUMENT, op,
                    "depth " + std::to_string(m.bitsPerPixel) + " cannot be saved (1, 4 or 8)");
    }
    // Tested before the pixel limit, so it holds even when maxPixels is 0. It also means the later
    // casts of both sides to int32_t keep their value.
    if (m.width > WPG_MAX_SIDE || m.height > WPG_MAX_SIDE) {
        return fail(error, WPG_HOST_ERR_ARGUMENT, op,
                    "is " + std::to_string(m.width) + " x " + std::to_string(m.height) +
                        " pixels, larger than the 65535 x 65535 a WPG file holds");
    }
    if (const int32_t status = checkPixels(limits, m.width, m.height, op, error);
        status != WPG_HOST_OK) {
        return status;
    }
    const int32_t entries = 1 << m.bitsPerPixel;
    // Depth 4 allows 0 to 16 colours. With 0 the palette may be null, because it is never read
    // then.
    if (m.colorsUsed < 0 || m.colorsUsed > entries || (m.colorsUsed > 0 && m.palette == nullptr)) {
        return fail(error, WPG_HOST_ERR_ARGUMENT, op,
                    std::to_string(m.colorsUsed) + " colours do not make a palette at depth " +
                        std::to_string(m.bitsPerPixel));
    }
    return WPG_HOST_OK;
}

// The frame, and every index of a whole index image.
int32_t checkImage(const WpgHostSaveImage& m, const WpgHostLimits& limits, WpgHostError* error)
{
    constexpr int32_t op = WPG_HOST_OP_SAVE;
    const int32_t status = checkFrame(m, limits, error);
    if (status != WPG_HOST_OK) {
        return status;
    }
    const int32_t entries = 1 << m.bitsPerPixel;
    const size_t stride = m.stride != 0 ? m.stride : m.width;
    // An image with no pixels may come without an index block. Otherwise a stride below the width
    // would make rows overlap.
    if (m.width != 0 && m.height != 0 && (m.indexes == nullptr || stride < m.width)) {
        return fail(error, WPG_HOST_ERR_ARGUMENT, op, "the image has no pixels or a short stride");
    }
    // Depth 8 skips the scan, as each value of a byte is a valid index there.
    for (uint32_t y = 0; y < m.height && m.bitsPerPixel < 8; ++y) {
        const uint8_t* row = m.indexes + static_cast<size_t>(y) * stride;
        for (uint32_t x = 0; x < m.width; ++x) {
            // Refused here because packing would mask the value without a word: at depth 4, index
            // 16 would be stored as 0.
            if (row[x] >= entries) {
                return fail(error, WPG_HOST_ERR_ARGUMENT, op,
                            "pixel " + std::to_string(x) + " of row " + std::to_string(y) +
                                " has index " + std::to_string(row[x]) + ", which depth " +
                                std::to_string(m.bitsPerPixel) + " cannot hold");
            }
        }
    }
    return WPG_HOST_OK;
}

// The save itself, of an image whose frame was checked.
int32_t saveRows(const WpgHostFilter* filter, WpgHostDestination* destination,
                 const WpgHostSaveImage* image, WpgHostSaveRowFn rowFn, void* rowContext,
                 WpgHostError* error)
{
    constexpr int32_t op = WPG_HOST_OP_SAVE;
    int32_t status = WPG_HOST_OK;
    DestinationName name;
    // The destination is opened only after the callers' checks have passed, so a bad image is
    // refused before the output is touched.
    status = name.open(*filter, *destination, error);
    if (status != WPG_HOST_OK) {
        return status;
    }

    auto ctx = std::make_unique<SaveContext>();
    ctx->image = image;
    ctx->rowFn = rowFn;
    ctx->rowContext = rowContext;
    // The 16 spare bytes go beyond the packed row and also keep the buffer from being empty when
    // the width is 0, so data() has a block to point to.
    ctx->rowBuffer.assign(wpgHostPackedRowBytes(image->width, image->bitsPerPixel) + 16, 0);
    // This descriptor tells the filter only size and depth. The palette is supplied later, through
    // the one that prepareImage fills.
    auto source = std::make_unique<ImageDescriptor>();
    std::memset(source.get(), 0, sizeof *source);
    source->width = static_cast<int32_t>(image->width);
    source->height = static_cast<int32_t>(image->height);
    source->bitsPerPixel = image->bitsPerPixel;
    source->rowOrder = 0;
    auto params = std::make_unique<FltSaveParams>();
    std::memset(params.get(), 0, sizeof *params);
    params->fileName = name.name();
    params->image = source.get();
    // Asking for the image's own depth is what lets the test in prepareImage pass.
    params->requestedBits = image->bitsPerPixel;
    // The same context goes in twice because the callbacks receive different words: prepareImage
    // and fetchRow read hostArg1, while cleanupImage gets only convState.
    params->hostArg1 = reinterpret_cast<uintptr_t>(ctx.get());
    params->convState = reinterpret_cast<uintptr_t>(ctx.get());
    params->prepareFn = prepareImage;
    params->fetchFn = fetchRow;
    params->cleanupFn = cleanupImage;

    const int32_t result = filter->save(params.get());
    // What the callbacks recorded is reported before the filter's own code, which does not tell a
    // refusal by the row function from a wrong request by the filter.
    if (ctx->stopped) {
        return fail(error, WPG_HOST_ERR_STOPPED, op,
                    "the row function stopped the save (" + std::to_string(ctx->stopValue) + ")",
                    ctx->stopValue);
    }
    if (ctx->failed) {
        return fail(error, WPG_HOST_ERR_FILTER, op, ctx->why, result);
    }
    switch (result) {
    case FLT_OK:
        if (name.writeFailed()) {
            // The last two writes, the end record and the length patch, can
            // fail without the filter noticing.
            return fail(error, WPG_HOST_ERR_WRITE, op,
                        name.overflowed()
                            ? "the WPG file would be larger than the " +
                                  std::to_string(destination->limit) + " bytes allowed"
                            : sentence(op, FLT_ERR_WRITE),
                        result);
        }
        break;
    case FLT_ERR_WRITE:
        // Passing the size limit also reaches the filter as a failed write, so overflowed() is
        // asked in order to name the real cause.
        if (name.overflowed()) {
            return fail(error, WPG_HOST_ERR_WRITE, op,
                        "the WPG file would be larger than the " +
                            std::to_string(destination->limit) + " bytes allowed",
                        result);
        }
        return fail(error, WPG_HOST_ERR_WRITE, op, sentence(op, result), result);
    case FLT_ERR_CREATE: return fail(error, WPG_HOST_ERR_WRITE, op, sentence(op, result), result);
    case FLT_ERR_NOMEM: return fail(error, WPG_HOST_ERR_NOMEM, op, sentence(op, result), result);
    default: return fail(error, WPG_HOST_ERR_FILTER, op, sentence(op, result), result);
    }
    // Tested only after a successful result, since a save that failed early may not have reached
    // both callbacks.
    if (ctx->prepareCalls != 1 || ctx->cleanupCalls != 1) {
        return fail(error, WPG_HOST_ERR_FILTER, op,
                    "the filter did not release the prepared image exactly once", result);
    }
    // Reached only when the filter succeeded, no write failed and the calls balanced. finish can
    // still fail, and its status then becomes the result of the save.
    status = name.finish(error);
    return status == WPG_HOST_OK ? succeed(error) : status;
}

// Clears a memory destination's result before anything can fail.
bool startSave(const WpgHostFilter* filter, WpgHostDestination* destination,
               const WpgHostSaveImage* image, WpgHostError* error)
{
    if (filter == nullptr || destination == nullptr || image == nullptr) {
        fail(error, WPG_HOST_ERR_ARGUMENT, WPG_HOST_OP_SAVE,
             "no filter, no destination or no image was given");
        return false;
    }
    if (destination->kind == WPG_HOST_MEMORY) {
        destination->data = nullptr;
        destination->size = 0;
    }
    return true;
}

// The whole-image form. The index scan in checkImage runs before saveRows opens the destination,
// and packIndexRow then serves as the row function with the image itself as its context.
int32_t save(const WpgHostFilter* filter, WpgHostDestination* destination,
             const WpgHostSaveImage* image, const WpgHostLimits& limits, WpgHostError* error)
{
    if (!startSave(filter, destination, image, error)) {
        return WPG_HOST_ERR_ARGUMENT;
    }
    const int32_t status = checkImage(*image, limits, error);
    if (status != WPG_HOST_OK) {
        return status;
    }
    // The cast is needed only because a row context is a plain void pointer; packIndexRow turns it
    // back into a const image and writes nothing to it.
    return saveRows(filter, destination, image, packIndexRow, const_cast<WpgHostSaveImage*>(image),
                    error);
}

}  // namespace

}  // namespace wpghost

extern "C" {

// Keeps the pointer and not a copy of the name, so the string must live until the save is over.
WpgHostDestination wpgHostFileDestination(const char* fileName)
{
    WpgHostDestination d;
    std::memset(&d, 0, sizeof d);
    d.kind = WPG_HOST_FILE;
    d.fileName = fileName;
    d.descriptor = -1;
    return d;
}

// The result fields start out empty, and limit is the size quoted when a save is refused as too
// large.
WpgHostDestination wpgHostMemoryDestination(size_t limit)
{
    WpgHostDestination d;
    std::memset(&d, 0, sizeof d);
    d.kind = WPG_HOST_MEMORY;
    d.limit = limit;
    d.descriptor = -1;
    return d;
}

// The descriptor is stored as given; it is neither tested nor duplicated here.
WpgHostDestination wpgHostDescriptorDestination(int descriptor)
{
    WpgHostDestination d;
    std::memset(&d, 0, sizeof d);
    d.kind = WPG_HOST_DESCRIPTOR;
    d.descriptor = descriptor;
    return d;
}

int32_t wpgHostSave(const WpgHostFilter* filter, WpgHostDestination* destination,
                    const WpgHostSaveImage* image, const WpgHostLimits* limits, WpgHostError* error)
{
    // Exceptions must not cross into C callers, so running out of memory while the save is set up
    // comes back as a status.
    try {
        return wpghost::save(filter, destination, image, wpghost::limitsOf(limits), error);
    } catch (const std::bad_alloc&) {
        return wpghost::fail(error, WPG_HOST_ERR_NOMEM, WPG_HOST_OP_SAVE,
                             "not enough memory to save the image");
    }
}

// The streaming form: rowFn must fill each row already packed at the image's depth, highest bits
// first. The indexes and stride fields are not read, and the index values are not checked as they
// are in wpgHostSave.
int32_t wpgHostSaveRows(const WpgHostFilter* filter, WpgHostDestination* destination,
                        const WpgHostSaveImage* image, WpgHostSaveRowFn rowFn, void* context,
                        const WpgHostLimits* limits, WpgHostError* error)
{
    using namespace wpghost;
    try {
        if (!startSave(filter, destination, image, error)) {
            return WPG_HOST_ERR_ARGUMENT;
        }
        // Comes after startSave, so a memory destination has lost its old result even when this
        // refusal is returned.
        if (rowFn == nullptr) {
            return fail(error, WPG_HOST_ERR_ARGUMENT, WPG_HOST_OP_SAVE,
                        "no row function was given");
        }
        const int32_t status = checkFrame(*image, limitsOf(limits), error);
        if (status != WPG_HOST_OK) {
            return status;
        }
        return saveRows(filter, destination, image, rowFn, context, error);
    } catch (const std::bad_alloc&) {
        return fail(error, WPG_HOST_ERR_NOMEM, WPG_HOST_OP_SAVE,
                    "not enough memory to save the image");
    }
}

}  // extern "C"
