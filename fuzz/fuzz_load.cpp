// fltLoad on arbitrary bytes.  The first bytes of an input choose the host's
// side of the call, the rest is the file:
//   0     requested depth (an index into REQUESTS, valid and invalid ones)
//   1     flag word: bit 0 DESC_SKIP_INIT, bit 1 DESC_CONVERT, bit 2 DESC_LOAD_MARK
//         already set, bit 3 kernInitDescriptor clears DESC_LOAD_MARK, bits 4 to 7
//         flag bits the filter must leave alone
//   2     loadOption (signed)
//   3, 4  readBufferSize: with bit 15 set one of -2 to 5, else 0 to 32767
//   5, 6  descriptor width after the kernel calls: with bit 15 set the low bits
//         minus 4096, else the file's width
//   7     bits 0 to 5: fail the n-th kernel call (0: none); bit 6: kernConvPalette fails
//   8     the row callback stops at this row (0: never) with STOP_VALUES[row % 4]
// Without an injected fault every descriptor byte, every kernel call, the
// result and the rows are checked against what the file and the request
// define; with one the result must still be a defined code, nothing leaks and
// the work stays within the file's bound (a failed seek or read ends the walk).
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_kernel.h"
#include "fuzz/fuzz_support.h"

namespace
{

using fuzzkernel::fail;
using fuzzsupport::allBytes;

// One byte each for depth, flags and option, two each for buffer size and width, then one each for
// fault and stop: 9.
constexpr size_t PARAM_BYTES = 9;
// Indexed by the low four bits of byte 0. The first ten entries are depths the load accepts, with
// 1, 4 and 8 repeated so that they come up more often; the last six must be refused.
constexpr int32_t REQUESTS[16] = {1, 4, 8, 16, 24, 32, 8, 8, 1, 4, 0, 2, 3, 12, 64, -1};
// None of these is FLT_OK, so each one ends the load. Stopping at row 4 returns 0, at row 5
// returns 2, at row 6 returns -5.
constexpr int32_t STOP_VALUES[4] = {0, 2, -5, 7};
constexpr uint8_t SENTINEL = 0x3C;
constexpr uintptr_t CALLBACK_DATA = 0x5EED;
// Larger declared images are skipped: the run would be slow, not wrong.
constexpr int64_t MAX_ROW_BYTES = int64_t{1} << 18;
// The top four bits of the flag byte land in flag bits 12 to 15: 0x50 gives 0x5000.
constexpr uint32_t OTHER_FLAGS_SHIFT = 12;

// The tail keeps its sentinel bytes unless the load writes beyond ImageDescriptor, which the
// comparison after the load detects.
struct DescriptorBox {
    ImageDescriptor image;
    uint8_t tail[64];  // the host's record goes on after loadOption
};

// Holds what the callback must be given, when it has to stop, and a copy of the rows it received.
struct Delivery {
    ImageDescriptor* image = nullptr;
    int64_t rowLength = 0;
    int32_t stopAt = 0;
    int32_t stopValue = 0;
    int32_t calls = 0;
    const uint8_t* rowBuffer = nullptr;
    std::vector<uint8_t> rows;  // the rows delivered, one after another
};

// The callback's data argument is a fixed number that is itself checked, so the callback finds its
// record here. It is set only while fltLoad runs.
Delivery* g_delivery = nullptr;

int32_t FLT_CALL collectRow(ImageDescriptor* image, uint8_t* row, int32_t lines, uintptr_t data)
{
    Delivery& d = *g_delivery;
    if (image != d.image || lines != 1 || data != CALLBACK_DATA || row == nullptr) {
        fail("rowCallback got other arguments than the load was given");
    }
    // The load reuses one row buffer, so the pixels have to be copied before returning.
    if (d.rowBuffer != nullptr && row != d.rowBuffer) {
        fail("rows came in different buffers");
    }
    d.rowBuffer = row;
    ++d.calls;
    if (d.rowLength > 0) {
        d.rows.insert(d.rows.end(), row, row + d.rowLength);
    }
    // calls has already been raised, so rows count from 1 and a stopAt of 0 never matches.
    return d.calls == d.stopAt ? d.stopValue : FLT_OK;
}

bool sameBytes(const void* a, const void* b, size_t n)
{
    return std::memcmp(a, b, n) == 0;
}

// Expects variables named before and after in scope. It compares raw bytes, so it works for arrays
// and nested fields alike.
#define RANGE_UNCHANGED(field)                                                                     \
    sameBytes(reinterpret_cast<const uint8_t*>(&after) + offsetof(ImageDescriptor, field),         \
              reinterpret_cast<const uint8_t*>(&before) + offsetof(ImageDescriptor, field),        \
              sizeof(before.field))

// Compares the descriptor before and after a load that met no injected fault and whose file has a
// usable bitmap. The flags passed in say which kernel operations should have taken place, and each
// expected value follows from them.
void checkPrepared(const ImageDescriptor& before, const ImageDescriptor& after,
                   const fuzzsupport::PlainWalk& walk, int32_t request, uint32_t flagsIn,
                   int32_t optionIn, bool conversionRan, bool conversionFailed, bool initCalled,
                   bool markCleared)
{
    if (!RANGE_UNCHANGED(reserved0) || !RANGE_UNCHANGED(reserved1) || !RANGE_UNCHANGED(reserved2) ||
        !RANGE_UNCHANGED(infoHeader.biWidth) || !RANGE_UNCHANGED(infoHeader.biHeight) ||
        !RANGE_UNCHANGED(infoHeader.biSizeImage)) {
        fail("load wrote a range of the descriptor that is the host's");
    }
    const FltBitmapInfoHeader& h = after.infoHeader;
    // loadOption comes out as 0 or 1: an input of -3 must be stored as 1.
    if (after.formatCode != FLT_FORMAT_WPG || after.rowOrder != 0 ||
        after.loadOption != (optionIn == 0 ? 0 : 1) || h.biSize != 40 || h.biPlanes != 1 ||
        h.biBitCount != static_cast<uint16_t>(request) || h.biCompression != 0 ||
        h.biXPelsPerMeter != 0 || h.biYPelsPerMeter != 0 || h.biClrUsed != 0 ||
        h.biClrImportant != 0) {
        fail("load prepared the descriptor's own fields wrongly");
    }
    // DESC_CONVERT and DESC_LOAD_MARK are the two bits the load may change; each has its own check
    // below.
    const uint32_t fixedBits = ~static_cast<uint32_t>(DESC_CONVERT | DESC_LOAD_MARK);
    if ((after.flags & fixedBits) != (flagsIn & fixedBits)) {
        fail("load changed flag bits it does not own");
    }
    // The mark must be set after every load, unless kernInitDescriptor was told to clear it, and
    // then it must stay clear.
    if (((after.flags & DESC_LOAD_MARK) != 0) == markCleared) {
        fail("DESC_LOAD_MARK is not as the load and the kernel left it");
    }
    const bool convertIn = (flagsIn & DESC_CONVERT) != 0;
    // kernConvBegin is expected only while the load mark is still set, so a kernel that cleared
    // the mark also suppresses this step.
    const bool beganConversion = conversionRan && !markCleared;
    bool convertOut = convertIn;
    if (conversionRan) {
        // Success leaves DESC_CONVERT set. After a failed kernConvPalette it stays set only if it
        // was set on entry and the conversion had not begun; with the mark still set, the bit must
        // be clear.
        convertOut = conversionFailed ? (convertIn && !beganConversion) : true;
    }
    if (((after.flags & DESC_CONVERT) != 0) != convertOut) {
        fail("DESC_CONVERT is not as the conversion sequence leaves it");
    }
    // Without kernInitDescriptor nothing puts the file's depth into the record, so the host's
    // value has to survive if no conversion runs.
    const int32_t depthBefore = initCalled ? walk.depth : before.bitsPerPixel;
    int32_t colors = walk.depth == 1 ? 2 : walk.paletteCount;
    if (conversionRan && !conversionFailed) {
        // 32 is kept apart because shifting a 32-bit 1 by 32 is undefined; the expected count
        // there is 1. Depth 4 gives 16 colours.
        const int32_t c = request == 32 ? 1 : int32_t{1} << request;
        // Rows are padded to four bytes: width 10 at 4 bits is 40 bits, which rounds up to 8
        // bytes. The width is the one in the record, which the kernel may have overridden.
        const int64_t bytesPerRow = (static_cast<int64_t>(after.width) * request + 31) / 32 * 4;
        if (after.bitsPerPixel != request || after.bytesPerRow != bytesPerRow ||
            after.colorsUsed != c) {
            fail("the conversion sequence left depth, row size or colour count wrong");
        }
        // Marks the colour count as already checked, so the palette-based comparison below is
        // skipped.
        colors = -1;
    } else if (after.bitsPerPixel != (conversionRan ? walk.depth : depthBefore)) {
        fail("bitsPerPixel is not what the load and the kernel left in it");
    }
    if (colors >= 0 && after.colorsUsed != colors) {
        fail("colorsUsed is wrong");
    }
    const FltRgbQuad* t0 = before.colorTable;
    const FltRgbQuad* t1 = after.colorTable;
    if (walk.depth == 1) {
        // If the file supplies the first red value, that decides which entry is white. Otherwise
        // the load's own first entry is taken, and only the pairing of one white with one black is
        // checked.
        const bool zeroIsWhite = walk.redSupplied0 ? walk.palette[0] != 0 : t1[0].rgbRed != 0;
        const uint8_t first = zeroIsWhite ? 0xFF : 0x00;
        for (int i = 0; i < 2; ++i) {
            const uint8_t v = i == 0 ? first : static_cast<uint8_t>(~first);
            if (t1[i].rgbRed != v || t1[i].rgbGreen != v || t1[i].rgbBlue != v) {
                fail("a one-bit load's colour table is not one white and one black entry");
            }
        }
        // Reserved bytes must be zero in all 256 entries of a one-bit load, though they held the
        // sentinel before. At other depths they must be unchanged. Colours from entry 2 on stay
        // the host's.
        for (int i = 0; i < 256; ++i) {
            if (t1[i].rgbReserved != 0 ||
                (i >= 2 && (t1[i].rgbRed != t0[i].rgbRed || t1[i].rgbGreen != t0[i].rgbGreen ||
                            t1[i].rgbBlue != t0[i].rgbBlue))) {
                fail("a one-bit load wrote the colour table beyond its two entries");
            }
        }
        return;
    }
    for (int i = 0; i < 256; ++i) {
        if (t1[i].rgbReserved != t0[i].rgbReserved) {
            fail("load wrote a reserved byte of the colour table");
        }
        // Entries past the count are compared whole. Within the count, only entries the file
        // supplied are compared, with entry 5 read from palette bytes 15 to 17; an entry it did
        // not supply is not judged.
        if (i >= walk.paletteCount) {
            if (!sameBytes(&t1[i], &t0[i], sizeof(FltRgbQuad))) {
                fail("load wrote colour-table entries past the palette count");
            }
        } else if (walk.supplied[i] && (t1[i].rgbRed != walk.palette[3 * i] ||
                                        t1[i].rgbGreen != walk.palette[3 * i + 1] ||
                                        t1[i].rgbBlue != walk.palette[3 * i + 2])) {
            fail("a colour-table entry differs from the file's colour map");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < PARAM_BYTES) {
        return 0;
    }
    // The order of these reads is the input layout, so moving one changes the meaning of every
    // saved input.
    fuzzsupport::Reader in(data, size);
    const int32_t request = REQUESTS[in.u8() & 0x0F];
    const uint8_t flagByte = in.u8();
    const int32_t optionIn = static_cast<int8_t>(in.u8());
    const uint16_t sizeWord = in.u16();
    // With bit 15 set, the low three bits give -2 to 5: 0x8000 means -2 and 0x8007 means 5. This
    // reaches unusable and tiny buffers often.
    const int32_t readBufferSize = (sizeWord & 0x8000) != 0 ? (sizeWord & 7) - 2 : sizeWord;
    const uint16_t widthWord = in.u16();
    const uint8_t faultByte = in.u8();
    const uint8_t stopByte = in.u8();
    const uint8_t* file = in.rest();
    const size_t fileSize = in.restSize();

    const fuzzsupport::PlainWalk walk = fuzzsupport::plainWalk(file, fileSize, true);
    const int64_t rowLength = fuzzsupport::packedRowLength(walk.width, walk.depth);
    // A row of zero bytes counts as one, so a huge height cannot slip through with empty rows.
    if (walk.ok && rowLength >= 0 &&
        walk.height * (rowLength > 0 ? rowLength : 1) > MAX_ROW_BYTES) {
        return 0;
    }

    // reset comes first because it would wipe the file, the descriptor behaviour and the chosen
    // fault.
    fuzzkernel::reset();
    fuzzkernel::setFile("in.wpg", file, fileSize);
    fuzzkernel::DescriptorBehaviour& behaviour = fuzzkernel::descriptor();
    behaviour.overrideWidth = (widthWord & 0x8000) != 0;
    // The range is -4096 to 28671, so negative and zero widths occur too.
    behaviour.width = static_cast<int32_t>(widthWord & 0x7FFF) - 4096;
    behaviour.clearLoadMark = (flagByte & 0x08) != 0;
    behaviour.paletteFails = (faultByte & 0x40) != 0;
    const int64_t failAt = faultByte & 0x3F;
    fuzzkernel::failNthCall(failAt);

    uint32_t flagsIn = (static_cast<uint32_t>(flagByte) >> 4) << OTHER_FLAGS_SHIFT;
    flagsIn |= (flagByte & 0x01) != 0 ? DESC_SKIP_INIT : 0;
    flagsIn |= (flagByte & 0x02) != 0 ? DESC_CONVERT : 0;
    flagsIn |= (flagByte & 0x04) != 0 ? DESC_LOAD_MARK : 0;

    DescriptorBox box;
    // Fields the harness does not set hold the sentinel, so a write to them shows up in the
    // comparison with the copy taken below.
    std::memset(&box, SENTINEL, sizeof box);
    ImageDescriptor& image = box.image;
    image.bitsPerPixel = request;
    image.flags = flagsIn;
    image.loadOption = optionIn;
    // A host that asks to skip the kernel's set-up has sized the record itself.
    image.width = behaviour.overrideWidth ? behaviour.width : walk.width;
    DescriptorBox before;
    std::memcpy(&before, &box, sizeof box);

    Delivery delivery;
    delivery.image = &image;
    // A negative length marks an unusable bitmap; it is clamped so that the callback never copies
    // with it.
    delivery.rowLength = rowLength > 0 ? rowLength : 0;
    delivery.stopAt = stopByte;
    delivery.stopValue = STOP_VALUES[stopByte % 4];
    g_delivery = &delivery;

    FltLoadParams params;
    std::memset(&params, SENTINEL, sizeof params);
    params.fileName = "in.wpg";
    params.image = &image;
    params.rowCallback = collectRow;
    params.callbackData = CALLBACK_DATA;
    params.readBufferSize = readBufferSize;
    const int32_t result = fltLoad(&params);
    g_delivery = nullptr;
    fuzzkernel::checkClean("fltLoad");

    // Work stays in proportion to the file: the walk only moves forward, at
    // most six calls for a record of at least two bytes, plus the entries of a
    // colour map (read by its count, at most 256 of three bytes, also past the
    // record's end); the decoder reads each block of the file once.
    const fuzzkernel::Counters& k = fuzzkernel::counters();
    const int64_t fileBytes = static_cast<int64_t>(fileSize);
    const int64_t blockBytes = readBufferSize > 0 ? readBufferSize : 0;
    // 770 for each colour map: 2, plus 3 for each of up to 256 entries.
    const int64_t mapReads = (2 + 3 * 256) * walk.colorMaps;
    // A 100-byte file without colour maps may cost at most 440 calls. The bytes asked for may also
    // include two full read buffers, since the buffer can be far larger than the file.
    if (k.totalCalls > 4 * fileBytes + mapReads + 40 ||
        k.bytesRequested > 3 * fileBytes + 2 * blockBytes + mapReads + 40) {
        fail("the load made more kernel calls or asked for more bytes than the file justifies");
    }
    const bool untouched = std::memcmp(&box, &before, sizeof box) == 0;
    bool defined = result == FLT_OK || result == FLT_STOPPED || result == FLT_ERR_NOMEM ||
                   result == FLT_ERR_FORMAT || result == FLT_ERR_OPEN || result == FLT_ERR_DEPTH;
    // The callback's own value is accepted only if the stop row was reached. With a stop byte of 0
    // and no rows the counts match as well, but the value is then 0, which is FLT_STOPPED and
    // already accepted.
    defined = defined || (delivery.calls == delivery.stopAt && result == delivery.stopValue);
    if (!defined) {
        fail("fltLoad returned an undefined result");
    }
    // FLT_ERR_FORMAT has two sources. Before any allocation it means the file was refused and the
    // record must be untouched; after one, the pixel data ended early and the record is already
    // prepared.
    if ((result == FLT_ERR_DEPTH || result == FLT_ERR_OPEN ||
         (result == FLT_ERR_FORMAT && k.calls[fuzzkernel::OP_ALLOC] == 0)) &&
        !untouched) {
        fail("the descriptor was written before the file's depth was accepted");
    }
    // A fault numbered beyond the last call never happened, so such a run goes on to the full
    // comparison.
    if (failAt != 0 && failAt <= k.totalCalls) {
        // A fault hit: a defined result, a clean kernel and the work bound above
        // are what must hold.  The rest compares with the file read without
        // faults, which a failing kernel may not have let the load see.
        return 0;
    }
    if (walk.ok && delivery.calls > walk.height) {
        fail("more rows delivered than the file declares");
    }

    const bool requestOk = request == 1 || request == 4 || request == 8 || request == 16 ||
                           request == 24 || request == 32;
    if (!requestOk) {
        // No kernel call at all may be made, so the depth has to be checked before the file is
        // opened.
        if (result != FLT_ERR_DEPTH || k.totalCalls != 0) {
            fail("an unsupported request was not refused at once with -27");
        }
        return 0;
    }
    if (!walk.ok || rowLength < 0) {
        if (result != FLT_ERR_FORMAT || !untouched) {
            fail("a file without a usable bitmap was not refused with -9");
        }
        return 0;
    }

    const bool skipInit = (flagsIn & DESC_SKIP_INIT) != 0;
    // kernInitDescriptor is what clears the mark, so nothing clears it when that call is skipped.
    const bool markCleared = behaviour.clearLoadMark && !skipInit;
    // Going below the file's depth forces a conversion: request 4 on an 8-bit file converts, while
    // request 24 does so only with DESC_CONVERT set.
    const bool conversionRan = request < walk.depth || (flagsIn & DESC_CONVERT) != 0;
    const bool conversionFailed = conversionRan && behaviour.paletteFails;
    checkPrepared(before.image, image, walk, request, flagsIn, optionIn, conversionRan,
                  conversionFailed, !skipInit, markCleared);
    if (!sameBytes(box.tail, before.tail, sizeof box.tail)) {
        fail("load wrote past the end of the descriptor");
    }
    const int64_t colorsBefore = walk.depth == 1 ? 2 : walk.paletteCount;
    // kernConvTarget has no count here, but kernConvCommit aborts if it was never called.
    // kernPaletteChanged is expected only when there are colours to announce.
    if (k.calls[fuzzkernel::OP_INIT] != (skipInit ? 0 : 1) ||
        k.calls[fuzzkernel::OP_PALETTE_CHANGED] != (colorsBefore > 0 ? 1 : 0) ||
        k.calls[fuzzkernel::OP_CONV_PALETTE] != (conversionRan ? 1 : 0) ||
        k.calls[fuzzkernel::OP_CONV_BEGIN] != (conversionRan && !markCleared ? 1 : 0) ||
        k.calls[fuzzkernel::OP_CONV_COMMIT] != (conversionRan && !conversionFailed ? 1 : 0)) {
        fail("the descriptor operations were not called as the request asks");
    }
    if (conversionFailed) {
        if (result != FLT_ERR_NOMEM || k.calls[fuzzkernel::OP_ALLOC] != 0) {
            fail("a failed kernConvPalette did not end the load with -1 before any block");
        }
        return 0;
    }
    // The row buffer must hold the wider of the two widths, so a small or negative override falls
    // back to the file's. A width of 100 gives 416 bytes.
    const int64_t width = image.width > walk.width ? image.width : walk.width;
    const int64_t capacity = 4 * width + 16;
    // The input yields at most 32767, far below MAX_BLOCK, so the values that come here are -2 to
    // 0.
    if (readBufferSize < 1 || readBufferSize > fuzzkernel::MAX_BLOCK) {
        if (result != FLT_ERR_NOMEM || delivery.calls != 0) {
            fail("an unusable read-buffer size did not end the load with -1");
        }
        return 0;
    }
    // The byte total is exact, so a change to either block's size in the load needs the same
    // change in capacity.
    if (k.calls[fuzzkernel::OP_ALLOC] != 2 || k.bytesAllocated != readBufferSize + capacity) {
        fail("the load's two blocks are not the read buffer and the row buffer");
    }

    // A second decoding of the same packets, giving the rows completed, the way decoding ends and
    // the bytes each row should hold.
    const fuzzsupport::DecodeModel model = fuzzsupport::decodeModel(
        file, fileSize, walk.pixelOffset, rowLength, walk.height, capacity);
    const int64_t modelRows = model.rows;
    // A stop row beyond the rows the data yields is never reached. A stop at the very last row
    // still wins over a complete image.
    const bool stopped = delivery.stopAt != 0 && delivery.stopAt <= modelRows;
    if (stopped) {
        if (result != delivery.stopValue || delivery.calls != delivery.stopAt) {
            fail("a stop of the row callback was not passed on at once");
        }
    } else {
        switch (model.end) {
        case fuzzsupport::DecodeModel::COMPLETE:
            if (result != FLT_OK || delivery.calls != walk.height) {
                fail("a complete image did not load with every row and 1");
            }
            break;
        case fuzzsupport::DecodeModel::OVERRUN:
            if (result != FLT_STOPPED || delivery.calls != modelRows) {
                fail("a row overrun did not stop the load with 0 after the rows before it");
            }
            break;
        case fuzzsupport::DecodeModel::OUT_OF_DATA:
            if (result != FLT_ERR_FORMAT || delivery.calls != modelRows) {
                fail("data ending early did not end the load with -9 after the whole rows");
            }
            break;
        case fuzzsupport::DecodeModel::PAST_BUFFER:
            // Only a lower bound is checked here: the result is left open, and more rows than the
            // model counted may arrive.
            if (delivery.calls < modelRows) {
                fail("rows before a packet past the row buffer were not delivered");
            }
            break;
        }
    }
    // A stopped load delivers fewer rows than the model, and one past the buffer may deliver more,
    // so only the rows both have are compared.
    const int64_t compare = modelRows < delivery.calls ? modelRows : delivery.calls;
    for (int64_t i = 0; i < compare * rowLength; ++i) {
        const size_t at = static_cast<size_t>(i);
        // Bytes the model does not mark as defined have no expected value and are skipped.
        if (model.defined[at] != 0 && delivery.rows[at] != model.content[at]) {
            fail("a delivered row differs from the file's packets");
        }
    }
    return 0;
}
