#include "save/save_framing.h"

#include "host/morvik.h"
#include "save/row_encoder.h"
#include "wpg/wpg_format.h"

namespace
{

constexpr int32_t SAVE_OPEN_FLAGS = KERN_O_SAVE;         // 0x8302
constexpr int32_t SAVE_OPEN_PERMISSION = KERN_S_IWRITE;  // 0x80
constexpr int32_t HOST_ROWS_PER_CALL = 1;                // the constant the host functions get
constexpr int32_t PREPARE_SUCCESS_MIN = 1;               // prepareFn results from 1 up are success
constexpr int32_t FETCH_DONE = 1;
constexpr int32_t ROW_ORDER_REVERSED = 2;
constexpr int64_t WPG_WORD_MAX = 0xFFFF;
constexpr int32_t WPG_DEPTH_FULL_MAP = 8;  // from this depth on the whole table is written
constexpr int32_t SHORT_RECORD_HEAD = WPG_TYPE_SIZE + WPG_SHORT_LENGTH_SIZE;
constexpr int32_t MEDIUM_RECORD_HEAD = WPG_TYPE_SIZE + WPG_MEDIUM_LENGTH_SIZE;
constexpr int32_t LONG_RECORD_HEAD = WPG_TYPE_SIZE + WPG_LONG_LENGTH_SIZE;
// The long length's two words follow the type byte and the 0xFF.
constexpr int32_t BITMAP_LENGTH_OFFSET = LONG_RECORD_HEAD - WPG_LONG_LENGTH_WORDS_SIZE;
constexpr int32_t END_RECORD_SIZE = SHORT_RECORD_HEAD;  // no content
constexpr uint32_t WPG_UNPATCHED_LENGTH = 0;  // an empty record until the real length is known

// Everything the save takes from the two descriptors, read once and checked
// before the file is created.
struct SavePlan {
    int32_t width;
    int32_t height;
    int32_t bitsPerPixel;
    int32_t rowLength;
    int32_t colorCount;    // colour-map entries written, from entry 0
    bool mediumColorMap;   // colour map in the 0xFF-plus-word length form
    bool invert;           // complement every pixel byte
    int32_t sourceHeight;  // rows fetched
    bool reversed;         // rows fetched from the last index down
};

bool isSavedDepth(int32_t bits)
{
    return bits == 1 || bits == 4 || bits == 8;
}

bool fitsWord(int32_t value)
{
    return value >= 0 && value <= WPG_WORD_MAX;
}

int32_t colorMapContentSize(int32_t colorCount)
{
    return WPG_COLORMAP_HEAD_SIZE + WPG_COLORMAP_ENTRY_SIZE * colorCount;
}

// Checks what prepareFn handed back and the source image, and fixes the layout.
// Dimensions that do not fit the file's 16-bit fields would read back as a
// different image, so they are refused rather than cut to 16 bits.
int32_t planSave(const ImageDescriptor* source, const ImageDescriptor* prepared,
                 const uint8_t* rowBuffer, SavePlan* plan)
{
    if (prepared == nullptr || rowBuffer == nullptr) {
        return FLT_ERR_NOMEM;
    }
    plan->bitsPerPixel = prepared->bitsPerPixel;
    if (!isSavedDepth(plan->bitsPerPixel)) {
        return FLT_ERR_DEPTH;
    }
    plan->width = prepared->width;
    plan->height = prepared->height;
    plan->sourceHeight = source->height;
    if (!fitsWord(plan->width) || !fitsWord(plan->height) || !fitsWord(plan->sourceHeight)) {
        return FLT_ERR_FORMAT;
    }
    plan->rowLength = wpgPackedRowLength(plan->width, plan->bitsPerPixel);
    plan->reversed = source->rowOrder == ROW_ORDER_REVERSED;

    if (plan->bitsPerPixel >= WPG_DEPTH_FULL_MAP) {
        plan->colorCount = WPG_PALETTE_ENTRIES;
        plan->mediumColorMap = true;
    } else {
        // A count outside the colour table is held to it; a map too long for
        // the one-byte length goes out in the word form, which readers accept.
        const int32_t used = prepared->colorsUsed;
        plan->colorCount = used < 0 ? 0 : (used > WPG_PALETTE_ENTRIES ? WPG_PALETTE_ENTRIES : used);
        plan->mediumColorMap =
            static_cast<uint32_t>(colorMapContentSize(plan->colorCount)) > WPG_SHORT_LENGTH_MAX;
    }
    plan->invert = plan->bitsPerPixel == 1 && prepared->colorTable[0].rgbRed != 0;
    return FLT_OK;
}

// The head never fills the block, so these appends never write to the file.
void putWord(OutputBuffer* out, uint32_t value)
{
    wpgPutByte(out, static_cast<uint8_t>(value));
    wpgPutByte(out, static_cast<uint8_t>(value >> 8));
}

void putLong(OutputBuffer* out, uint32_t value)
{
    putWord(out, value & 0xFFFF);
    putWord(out, value >> 16);
}

void putFileHeader(OutputBuffer* out)
{
    for (uint8_t b : WPG_SIGNATURE) {
        wpgPutByte(out, b);
    }
    putLong(out, static_cast<uint32_t>(WPG_FIRST_RECORD));
    wpgPutByte(out, WPG_PRODUCT_TYPE);
    wpgPutByte(out, WPG_FILE_TYPE);
    wpgPutByte(out, WPG_MAJOR_VERSION);
    while (out->fill < WPG_HEADER_SIZE) {
        wpgPutByte(out, 0);
    }
}

void putStartRecord(OutputBuffer* out, const SavePlan* plan)
{
    wpgPutByte(out, WPG_START);
    wpgPutByte(out, static_cast<uint8_t>(WPG_START_CONTENT_SIZE));
    wpgPutByte(out, WPG_START_VERSION);
    wpgPutByte(out, 0);
    putWord(out, static_cast<uint32_t>(plan->width));
    putWord(out, static_cast<uint32_t>(plan->height));
}

void putColorMap(OutputBuffer* out, const SavePlan* plan, const ImageDescriptor* prepared)
{
    const uint32_t content = static_cast<uint32_t>(colorMapContentSize(plan->colorCount));
    wpgPutByte(out, WPG_COLORMAP);
    if (plan->mediumColorMap) {
        wpgPutByte(out, WPG_LENGTH_ESCAPE);
        putWord(out, content);
    } else {
        wpgPutByte(out, static_cast<uint8_t>(content));
    }
    putWord(out, 0);
    putWord(out, static_cast<uint32_t>(plan->colorCount));
    for (int32_t i = 0; i < plan->colorCount; ++i) {
        const FltRgbQuad& entry = prepared->colorTable[i];
        wpgPutByte(out, entry.rgbRed);
        wpgPutByte(out, entry.rgbGreen);
        wpgPutByte(out, entry.rgbBlue);
    }
}

void putBitmapHead(OutputBuffer* out, const SavePlan* plan)
{
    uint8_t length[WPG_LONG_LENGTH_WORDS_SIZE];
    wpgPutLongLength(length, WPG_UNPATCHED_LENGTH);
    wpgPutByte(out, WPG_BITMAP1);
    wpgPutByte(out, WPG_LENGTH_ESCAPE);
    for (uint8_t b : length) {
        wpgPutByte(out, b);
    }
    putWord(out, static_cast<uint32_t>(plan->width));
    putWord(out, static_cast<uint32_t>(plan->height));
    putWord(out, static_cast<uint32_t>(plan->bitsPerPixel));
    putWord(out, WPG_RESOLUTION);
    putWord(out, WPG_RESOLUTION);
}

constexpr int32_t MAX_HEAD_SIZE = WPG_HEADER_SIZE + SHORT_RECORD_HEAD + WPG_START_CONTENT_SIZE +
                                  MEDIUM_RECORD_HEAD + WPG_COLORMAP_HEAD_SIZE +
                                  WPG_COLORMAP_ENTRY_SIZE * WPG_PALETTE_ENTRIES + LONG_RECORD_HEAD +
                                  WPG_BITMAP1_HEAD_SIZE;
static_assert(MAX_HEAD_SIZE == 816, "the largest head is 816 bytes");
static_assert(MAX_HEAD_SIZE < SAVE_BUFFER_SIZE, "the head fits the block without a write");

// Writes the end record after the data and fills in the bitmap record's length
// from the position the kernel reports.  Each of the four calls must do just
// what it was asked: the position must be where the writes so far ended, and
// each seek and write must report the position or the count asked for.  At the
// first that does not, the file cannot be completed and nothing more is
// written, since a write would land where no seek was confirmed.
bool finishFile(const OutputBuffer* out, int64_t lengthOffset)
{
    const int32_t handle = out->handle;
    const int64_t end = kernSeek(handle, 0, KERN_SEEK_CUR);
    if (end != out->flushed) {
        return false;
    }
    const int64_t length = end - lengthOffset - WPG_LONG_LENGTH_WORDS_SIZE;
    const uint8_t endRecord[END_RECORD_SIZE] = {WPG_END, 0};
    if (kernWrite(handle, endRecord, END_RECORD_SIZE) != END_RECORD_SIZE) {
        return false;
    }
    if (kernSeek(handle, static_cast<int32_t>(lengthOffset), KERN_SEEK_SET) != lengthOffset) {
        return false;
    }
    uint8_t patch[WPG_LONG_LENGTH_WORDS_SIZE];
    wpgPutLongLength(patch, static_cast<uint32_t>(length));
    return kernWrite(handle, patch, WPG_LONG_LENGTH_WORDS_SIZE) == WPG_LONG_LENGTH_WORDS_SIZE;
}

// Fetches and encodes every row, then flushes and finishes the file.
int32_t writeRows(FltSaveParams* params, ImageDescriptor* prepared, uint8_t* rowBuffer,
                  const SavePlan* plan, OutputBuffer* out, int64_t lengthOffset)
{
    for (int32_t i = 0; i < plan->sourceHeight; ++i) {
        const int32_t index = plan->reversed ? plan->sourceHeight - 1 - i : i;
        const int32_t fetched =
            params->fetchFn(params->image, prepared, rowBuffer, index, HOST_ROWS_PER_CALL,
                            params->convState, params->hostArg1, params->hostArg2);
        if (fetched != FETCH_DONE) {
            return fetched;
        }
        if (!wpgEncodeRow(out, rowBuffer, plan->rowLength, plan->invert)) {
            return FLT_ERR_WRITE;
        }
        // Past this size neither the kernel's positions nor the record length
        // could describe the file.
        if (wpgOutputPosition(out) + END_RECORD_SIZE > SAVE_MAX_FILE_SIZE) {
            return FLT_ERR_FORMAT;
        }
    }
    // A short final write still gets the end record where it ended, so that
    // the file says how far it got; either failure makes the save a failure.
    const bool flushed = wpgFlushRest(out);
    const bool finished = finishFile(out, lengthOffset);
    return flushed && finished ? FLT_OK : FLT_ERR_WRITE;
}

}  // namespace

int32_t wpgSaveImage(FltSaveParams* params)
{
    if (!isSavedDepth(params->requestedBits)) {
        return FLT_ERR_DEPTH;
    }
    ImageDescriptor* prepared = nullptr;
    uint8_t* rowBuffer = nullptr;
    uintptr_t prepState = 0;
    ImageDescriptor* const image = params->image;
    const auto cleanup = [&] {
        params->cleanupFn(image, &prepared, &params->convState, &rowBuffer, &prepState);
    };

    const int32_t prepareResult =
        params->prepareFn(image, &prepared, params->requestedBits, &params->convState, &rowBuffer,
                          HOST_ROWS_PER_CALL, params->hostArg1, params->hostArg2, &prepState);
    if (prepareResult < PREPARE_SUCCESS_MIN) {
        cleanup();
        return prepareResult;
    }
    SavePlan plan;
    const int32_t planResult = planSave(image, prepared, rowBuffer, &plan);
    if (planResult != FLT_OK) {
        cleanup();
        return planResult;
    }

    const int32_t handle = kernOpen(params->fileName, SAVE_OPEN_FLAGS, SAVE_OPEN_PERMISSION);
    if (handle < 0) {
        cleanup();
        return FLT_ERR_CREATE;
    }
    uint8_t* const block = static_cast<uint8_t*>(kernAlloc(SAVE_BUFFER_SIZE));
    if (block == nullptr) {
        kernClose(handle);
        cleanup();
        return FLT_ERR_NOMEM;
    }

    OutputBuffer out;
    wpgInitOutputBuffer(&out, block, handle);
    putFileHeader(&out);
    putStartRecord(&out, &plan);
    putColorMap(&out, &plan, prepared);
    const int64_t lengthOffset = wpgOutputPosition(&out) + BITMAP_LENGTH_OFFSET;
    putBitmapHead(&out, &plan);

    const int32_t result = writeRows(params, prepared, rowBuffer, &plan, &out, lengthOffset);
    kernFree(block);
    cleanup();
    kernClose(handle);
    return result;
}
