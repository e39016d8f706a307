// Save-then-load of arbitrary small images.  Input layout:
//   0     bits 0 and 1: depth (0: 1 bit, 1: 4 bits, else 8); bit 2: the source
//         image's rowOrder is 2 (rows fetched bottom up); bits 3 to 7: the
//         read-buffer size of the load, 1 + 37 * value
//   1, 2  width, modulo MAX_WIDTH
//   3     height, modulo MAX_HEIGHT
//   4     colorsUsed (depths 1 and 4)
//   5     colour seed: entry i of the table is derived from it; it is the red
//         byte of entry 0, which decides a one-bit image's inversion
//   6...  the pixel bytes, row after row; when they run out the last one repeats
// The saved file must be exactly the layout the writer promises (for up to 83
// colours at depths 1 and 4, where the colour map's form is fixed), with every
// row encoded by the writer's rules; loading it back must give the same rows
// (complemented for a one-bit image whose entry 0 has a red byte) and colours.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_kernel.h"
#include "fuzz/fuzz_support.h"

namespace
{

using fuzzkernel::fail;
using fuzzsupport::Bytes;

// Widths run from 0 to 599 and heights from 0 to 31, so images without columns or without rows are
// tried too.
constexpr int32_t MAX_WIDTH = 600;
constexpr int32_t MAX_HEIGHT = 32;
// The one-byte record length holds 3 * colours + 4. At 83 colours that is 253, still below the
// 0xFF that opens the long form; at 84 it would be 256 and no longer fit a byte.
constexpr int32_t SHORT_MAP_MAX_COLORS = 83;
// Three different nonzero values, so that an argument dropped or swapped on its way to a callback
// fails the comparison there.
constexpr uintptr_t HOST_ARG1 = 0xA11CE;
constexpr uintptr_t HOST_ARG2 = 0xB0B;
constexpr uintptr_t CONV_STATE = 0xC0FFEE;

// State shared by the test body and the three save callbacks. The slots keep the addresses prepare
// was given, for cleanup to compare. The descriptors have no initial values and must be filled
// before the save.
struct Host {
    ImageDescriptor source;
    ImageDescriptor prepared;
    Bytes rowBuffer;
    Bytes pixels;  // the prepared image's rows, height x rowLength
    int32_t rowLength = 0;
    int32_t prepareCalls = 0;
    int32_t cleanupCalls = 0;
    std::vector<int32_t> fetched;
    ImageDescriptor** preparedSlot = nullptr;
    uint8_t** rowBufferSlot = nullptr;
    uintptr_t* prepStateSlot = nullptr;
    uintptr_t* convStateSlot = nullptr;
};

// How the callbacks reach the current Host, since their own arguments are checked as markers. It
// points at a local of the running test, so it must be set before fltSave and is cleared before
// that local ends.
Host* g_host = nullptr;

// Checks what the save passes on, then lends it the prepared descriptor and the row buffer. Both
// stay owned by Host, so nothing is allocated here for cleanup to release.
int32_t FLT_CALL prepare(ImageDescriptor* image, ImageDescriptor** preparedImage, int32_t bits,
                         uintptr_t* convState, uint8_t** rowBuffer, int32_t one, uintptr_t arg1,
                         uintptr_t arg2, uintptr_t* prepState)
{
    Host& h = *g_host;
    if (image != &h.source || bits != h.prepared.bitsPerPixel || one != 1 || arg1 != HOST_ARG1 ||
        arg2 != HOST_ARG2 || *convState != CONV_STATE) {
        fail("prepareFn got other arguments than the save was given");
    }
    ++h.prepareCalls;
    h.preparedSlot = preparedImage;
    h.rowBufferSlot = rowBuffer;
    h.prepStateSlot = prepState;
    h.convStateSlot = convState;
    *preparedImage = &h.prepared;
    *rowBuffer = h.rowBuffer.data();
    return 1;
}

// Copies the row named by rowIndex from pixels into the shared buffer and notes the index, so that
// the test body can check the order of the calls afterwards.
int32_t FLT_CALL fetch(ImageDescriptor* image, ImageDescriptor* preparedImage, uint8_t* rowBuffer,
                       int32_t rowIndex, int32_t one, uintptr_t convState, uintptr_t arg1,
                       uintptr_t arg2)
{
    Host& h = *g_host;
    if (image != &h.source || preparedImage != &h.prepared || rowBuffer != h.rowBuffer.data() ||
        one != 1 || convState != CONV_STATE || arg1 != HOST_ARG1 || arg2 != HOST_ARG2 ||
        rowIndex < 0 || rowIndex >= h.source.height) {
        fail("fetchFn got other arguments than the save was given");
    }
    h.fetched.push_back(rowIndex);
    // Bytes past the row length are noise the encoder must not take.
    std::memset(rowBuffer, 0xEE, h.rowBuffer.size());
    // With width 0 there are no pixel bytes and pixels.data() may be null, which memcpy must not
    // be given even for a size of zero.
    if (h.rowLength > 0) {
        std::memcpy(rowBuffer, h.pixels.data() + static_cast<size_t>(rowIndex) * h.rowLength,
                    static_cast<size_t>(h.rowLength));
    }
    return 1;
}

// The addresses themselves must match those prepare saw, not just the values stored there. The
// result 0 must not turn the save into a failure, as the test body still expects FLT_OK.
int32_t FLT_CALL cleanup(ImageDescriptor* image, ImageDescriptor** preparedImage,
                         uintptr_t* convState, uint8_t** rowBuffer, uintptr_t* prepState)
{
    Host& h = *g_host;
    if (image != &h.source || preparedImage != h.preparedSlot || rowBuffer != h.rowBufferSlot ||
        prepState != h.prepStateSlot || convState != h.convStateSlot) {
        fail("cleanupFn did not get the addresses prepareFn got");
    }
    ++h.cleanupCalls;
    return 0;
}

struct Loaded {
    int64_t rowLength = 0;
    Bytes rows;
};

// The load hands callbackData back as data, which holds the address of a Loaded. Rows are appended
// in the order they arrive, and rowLength must be set before the load because it decides how much
// of each row is kept.
int32_t FLT_CALL collect(ImageDescriptor*, uint8_t* row, int32_t, uintptr_t data)
{
    Loaded& l = *reinterpret_cast<Loaded*>(data);
    l.rows.insert(l.rows.end(), row, row + l.rowLength);
    return 1;
}

// Low byte first, and bits above 16 are dropped: 0x1234 becomes 0x34, 0x12.
void put16(Bytes& out, uint32_t v)
{
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

// The file the writer promises for this image, from the file layout alone.
Bytes expectedFile(const Host& h, int32_t colors, bool invert, bool reversed)
{
    const ImageDescriptor& p = h.prepared;
    Bytes f = {0xFF, 'W', 'P', 'C', 16, 0, 0, 0, 1, 0x16, 1, 0, 0, 0, 0, 0};
    // The length 6 covers the two bytes that follow it plus the 16-bit width and height.
    f.insert(f.end(), {0x0F, 6, 1, 0});
    put16(f, static_cast<uint32_t>(p.width));
    put16(f, static_cast<uint32_t>(p.height));
    f.push_back(0x0E);
    // The long form is 0xFF and then a 16-bit length, low byte first: 0x0304 is 772, which is 3 *
    // 256 + 4. The 4 counts the two 16-bit fields written before the colours.
    if (p.bitsPerPixel == 8) {
        f.insert(f.end(), {0xFF, 0x04, 0x03});
    } else {
        f.push_back(static_cast<uint8_t>(3 * colors + 4));
    }
    put16(f, 0);
    put16(f, static_cast<uint32_t>(colors));
    for (int32_t i = 0; i < colors; ++i) {
        f.insert(f.end(),
                 {p.colorTable[i].rgbRed, p.colorTable[i].rgbGreen, p.colorTable[i].rgbBlue});
    }
    Bytes data;
    for (int32_t i = 0; i < h.source.height; ++i) {
        // Rows stand in the file in the order they are fetched: with height 4 and reversed set,
        // row 3 comes first and row 0 last.
        const int32_t index = reversed ? h.source.height - 1 - i : i;
        const Bytes packets =
            fuzzsupport::encodeRow(h.pixels.data() + static_cast<size_t>(index) * h.rowLength,
                                   static_cast<size_t>(h.rowLength), invert);
        data.insert(data.end(), packets.begin(), packets.end());
    }
    // The 10 is the five 16-bit fields between the length and the packets. The length goes out as
    // its high word with the top bit set, then its low word: 20 bytes of packets give 30, written
    // as 00 80 1E 00.
    const uint32_t length = 10 + static_cast<uint32_t>(data.size());
    f.insert(f.end(), {0x0B, 0xFF});
    put16(f, (length >> 16) | 0x8000);
    put16(f, length & 0xFFFF);
    put16(f, static_cast<uint32_t>(p.width));
    put16(f, static_cast<uint32_t>(p.height));
    put16(f, static_cast<uint32_t>(p.bitsPerPixel));
    put16(f, 75);
    put16(f, 75);
    f.insert(f.end(), data.begin(), data.end());
    f.insert(f.end(), {0x10, 0x00});
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzsupport::Reader in(data, size);
    const uint8_t mode = in.u8();
    const int32_t depth = (mode & 3) == 0 ? 1 : ((mode & 3) == 1 ? 4 : 8);
    const bool reversed = (mode & 4) != 0;
    // Sizes run from 1 to 1148 bytes, so the load also has to work with a buffer much smaller than
    // one row.
    const int32_t readBufferSize = 1 + 37 * (mode >> 3);
    const int32_t width = in.u16() % MAX_WIDTH;
    const int32_t height = in.u8() % MAX_HEIGHT;
    const int32_t colorsUsed = in.u8();
    const uint8_t seed = in.u8();

    Host host;
    g_host = &host;
    // Different fill patterns make fields left unset below hold implausible values. The source
    // gets only a height and a row order, so a save that took its width or depth from there would
    // write a wrong file.
    std::memset(&host.source, 0x11, sizeof host.source);
    std::memset(&host.prepared, 0x22, sizeof host.prepared);
    host.source.height = height;
    host.source.rowOrder = reversed ? 2 : 0;
    host.prepared.width = width;
    host.prepared.height = height;
    host.prepared.bitsPerPixel = depth;
    host.prepared.colorsUsed = colorsUsed;
    // All 256 entries are filled whatever colorsUsed says. Seed 10 gives entry 0 the colour 10,
    // 30, 10 and entry 1 the colour 17, 31, 7.
    for (int i = 0; i < 256; ++i) {
        FltRgbQuad& e = host.prepared.colorTable[i];
        e.rgbRed = static_cast<uint8_t>(seed + 7 * i);
        e.rgbGreen = static_cast<uint8_t>(3 * seed + i);
        e.rgbBlue = static_cast<uint8_t>((13 * i) ^ seed);
    }
    host.rowLength = static_cast<int32_t>(fuzzsupport::packedRowLength(width, depth));
    // The 8 extra bytes give fetch room for noise behind each row, even when the row itself is
    // empty.
    host.rowBuffer.assign(static_cast<size_t>(host.rowLength) + 8, 0);
    host.pixels.resize(static_cast<size_t>(host.rowLength) * height);
    uint8_t last = 0;
    for (uint8_t& b : host.pixels) {
        if (in.restSize() > 0) {
            last = in.u8();
        }
        b = last;
    }

    // Reset once only, before the save: the load further down reads the out.wpg that the save
    // leaves behind.
    fuzzkernel::reset();
    const ImageDescriptor sourceBefore = host.source;
    const ImageDescriptor preparedBefore = host.prepared;
    FltSaveParams save;
    std::memset(&save, 0x33, sizeof save);
    save.fileName = "out.wpg";
    save.image = &host.source;
    save.requestedBits = depth;
    save.convState = CONV_STATE;
    save.hostArg1 = HOST_ARG1;
    save.hostArg2 = HOST_ARG2;
    save.prepareFn = prepare;
    save.fetchFn = fetch;
    save.cleanupFn = cleanup;
    const int32_t saved = fltSave(&save);
    fuzzkernel::checkClean("fltSave");
    if (saved != FLT_OK || host.prepareCalls != 1 || host.cleanupCalls != 1) {
        fail("a save of a valid image did not succeed with one prepare and one cleanup");
    }
    if (std::memcmp(&sourceBefore, &host.source, sizeof sourceBefore) != 0 ||
        std::memcmp(&preparedBefore, &host.prepared, sizeof preparedBefore) != 0) {
        fail("the save wrote a descriptor");
    }
    // The count is compared first, which keeps the index in range. With height 0 the loop does not
    // run, but fetch itself rejects every row index then.
    for (int32_t i = 0; i < height; ++i) {
        if (host.fetched.size() != static_cast<size_t>(height) ||
            host.fetched[static_cast<size_t>(i)] != (reversed ? height - 1 - i : i)) {
            fail("rows were not fetched once each in the order rowOrder asks");
        }
    }
    // Entry 0 decides even when colorsUsed is 0, because the table is filled regardless. Seed 0
    // leaves the bits alone; seed 5 has them complemented.
    const bool invert = depth == 1 && host.prepared.colorTable[0].rgbRed != 0;
    const Bytes& file = *fuzzkernel::file("out.wpg");
    // An 8-bit image is saved with all 256 colours, whatever colorsUsed holds. For 84 to 255
    // colours at the lower depths the exact layout is not compared, but the round trip below still
    // is.
    const int32_t mapColors = depth == 8 ? 256 : colorsUsed;
    if (depth == 8 || colorsUsed <= SHORT_MAP_MAX_COLORS) {
        if (file != expectedFile(host, mapColors, invert, reversed)) {
            fail("the saved file is not the layout the writer promises");
        }
    }

    ImageDescriptor image;
    std::memset(&image, 0x44, sizeof image);
    image.bitsPerPixel = depth;
    image.flags = 0;
    image.loadOption = 0;
    Loaded loaded;
    loaded.rowLength = host.rowLength;
    FltLoadParams load;
    std::memset(&load, 0x55, sizeof load);
    load.fileName = "out.wpg";
    load.image = &image;
    load.rowCallback = collect;
    load.callbackData = reinterpret_cast<uintptr_t>(&loaded);
    load.readBufferSize = readBufferSize;
    const int32_t result = fltLoad(&load);
    fuzzkernel::checkClean("fltLoad");
    g_host = nullptr;
    // The loop below indexes both buffers by the same row length, so their sizes must agree first.
    if (result != FLT_OK || loaded.rows.size() != host.pixels.size()) {
        fail("the saved file did not load back whole");
    }
    // Rows come back in the order rowOrder 0 stands for.
    for (int32_t i = 0; i < height; ++i) {
        // Loaded rows follow file order: with height 3 and reversed set, loaded row 0 is compared
        // with pixel row 2.
        const int32_t index = reversed ? height - 1 - i : i;
        for (int32_t x = 0; x < host.rowLength; ++x) {
            const uint8_t want = host.pixels[static_cast<size_t>(index) * host.rowLength + x];
            const uint8_t got = loaded.rows[static_cast<size_t>(i) * host.rowLength + x];
            // Whole bytes are complemented, including unused bits at the end of a row: 0x0F must
            // come back as 0xF0.
            if (got != (invert ? static_cast<uint8_t>(~want) : want)) {
                fail("a row came back changed");
            }
        }
    }
    if (image.width != width || image.height != height || image.bitsPerPixel != depth) {
        fail("the loaded image has other dimensions");
    }
    // A one-bit image comes back with plain black and white, not its saved colours. With seed 5
    // and two colours, entry 0 is all 0xFF and entry 1 all 0x00.
    if (depth == 1) {
        const FltRgbQuad& e0 = image.colorTable[0];
        const FltRgbQuad& e1 = image.colorTable[1];
        // Without a colour-map entry 0 the reader has no red byte to go by and
        // takes value 0 as black.
        const uint8_t zero = invert && colorsUsed > 0 ? 0xFF : 0x00;
        if (image.colorsUsed != 2 || e0.rgbRed != zero || e0.rgbGreen != zero ||
            e0.rgbBlue != zero || e1.rgbRed != static_cast<uint8_t>(~zero) ||
            e1.rgbGreen != static_cast<uint8_t>(~zero) ||
            e1.rgbBlue != static_cast<uint8_t>(~zero)) {
            fail("a one-bit image came back with the wrong colours");
        }
        return 0;
    }
    const int32_t colors = mapColors > 256 ? 256 : mapColors;
    // At depth 4 the count may exceed the 16 values a pixel can take, and it must still come back
    // unchanged.
    if (image.colorsUsed != colors) {
        fail("the loaded image has another colour count");
    }
    // Compared by component, since the file holds just three bytes for a colour.
    for (int32_t i = 0; i < colors; ++i) {
        const FltRgbQuad& a = image.colorTable[i];
        const FltRgbQuad& b = host.prepared.colorTable[i];
        if (a.rgbRed != b.rgbRed || a.rgbGreen != b.rgbGreen || a.rgbBlue != b.rgbBlue) {
            fail("a colour came back changed");
        }
    }
    return 0;
}
