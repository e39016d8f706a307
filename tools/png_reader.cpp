// PNG input through libpng (the tool writes PNG with its own writer). libpng reports errors by
// longjmp, so every function that sets a jump point keeps only plain data in its own frame; buffers
// are allocated by the callers, outside the jump's reach.
#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "image_io.h"

#if WPGTOOL_HAVE_PNG_INPUT
#include <png.h>
#endif

namespace wpgtool
{

#if WPGTOOL_HAVE_PNG_INPUT

bool pngInputSupported()
{
    return true;
}

namespace
{

// readPngRows reads these bytes itself to check them, and readPngHeader then tells libpng that
// they are gone from the stream.
constexpr size_t PNG_SIGNATURE_BYTES = 8;

// Where the two callbacks leave libpng's words for readPngRows. Fixed arrays need no destructor,
// so a longjmp can pass over the code that fills them. The warning has its own place because the
// error that follows it would otherwise overwrite it.
struct PngMessage {
    char text[200];
    char warning[200];
};

// libpng does not allow its error handler to return. The jump lands at the setjmp made last, in
// readPngHeader or readRows, which then returns false. A message longer than 199 characters is
// cut.
void onPngError(png_structp png, png_const_charp message)
{
    auto* out = static_cast<PngMessage*>(png_get_error_ptr(png));
    std::snprintf(out->text, sizeof out->text, "%s", message);
    png_longjmp(png, 1);
}

// Returns normally, so the read goes on; only the latest warning is kept.
void onPngWarning(png_structp png, png_const_charp message)
{
    auto* out = static_cast<PngMessage*>(png_get_error_ptr(png));
    std::snprintf(out->warning, sizeof out->warning, "%s", message);
}

// libpng's own memory: its rows, zlib's state and the chunks it keeps. A
// chunk past libpng's chunk size limit is only a warning on read, after
// which libpng still allocates its whole claimed length, so a damaged file of
// a few bytes could take gigabytes. Every block comes from this budget
// instead, which all that a real image needs fits many times over; a block
// past it fails as libpng's own allocation failures do.
constexpr size_t PNG_MEMORY_BUDGET = size_t{32} << 20;

struct PngMemory {
    size_t live;
    size_t refusedSize;  // the largest block refused, or 0
};

// Each block carries its size in front, aligned for any type.
constexpr size_t BLOCK_HEADER = alignof(std::max_align_t);

png_voidp pngAllocate(png_structp png, png_alloc_size_t size)
{
    auto* memory = static_cast<PngMemory*>(png_get_mem_ptr(png));
    if (size > PNG_MEMORY_BUDGET - memory->live) {
        memory->refusedSize = std::max(memory->refusedSize, static_cast<size_t>(size));
        return nullptr;
    }
    auto* block = static_cast<unsigned char*>(std::malloc(BLOCK_HEADER + size));
    if (block == nullptr) {
        return nullptr;
    }
    std::memcpy(block, &size, sizeof size);
    memory->live += size;
    return block + BLOCK_HEADER;
}

void pngRelease(png_structp png, png_voidp pointer)
{
    if (pointer == nullptr) {
        return;
    }
    auto* block = static_cast<unsigned char*>(pointer) - BLOCK_HEADER;
    png_alloc_size_t size;
    std::memcpy(&size, block, sizeof size);
    static_cast<PngMemory*>(png_get_mem_ptr(png))->live -= size;
    std::free(block);
}

// Why a read failed whose libpng was refused a block.
std::string budgetSentence(size_t refused)
{
    return "unreadable PNG image: a chunk claims " + std::to_string(refused) +
           " bytes, more than the " + std::to_string(PNG_MEMORY_BUDGET >> 20) +
           " MiB the reader gives libpng";
}

// Palette and Gray rows hold one index byte a pixel, Rgb three bytes and Rgba four.
enum class ReadMode { Palette, Gray, Rgb, Rgba };

// bitDepth and colorType describe the file, whereas rowBytes is the row size after the
// transformations. trans may cover fewer entries than palette.
struct PngHeader {
    uint32_t width;
    uint32_t height;
    int bitDepth;
    int colorType;
    ReadMode mode;
    int paletteCount;
    png_color palette[256];
    int transCount;
    uint8_t trans[256];
    size_t rowBytes;
    bool interlaced;
};

// Reads the chunks before the image data and sets the transformations.
bool readPngHeader(png_structp png, png_infop info, PngHeader* h)
{
    // setjmp returns 0 when first called and non-zero when onPngError jumps back here, after any
    // libpng call below has failed.
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    // Has to precede png_read_info, which would otherwise look for the signature in the bytes that
    // follow it.
    png_set_sig_bytes(png, PNG_SIGNATURE_BYTES);
    png_read_info(png, info);
    h->width = png_get_image_width(png, info);
    h->height = png_get_image_height(png, info);
    h->bitDepth = png_get_bit_depth(png, info);
    h->colorType = png_get_color_type(png, info);
    h->paletteCount = 0;
    h->transCount = 0;
    const bool hasTrns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    if (h->colorType == PNG_COLOR_TYPE_PALETTE) {
        png_colorp palette = nullptr;
        int count = 0;
        png_get_PLTE(png, info, &palette, &count);
        // The count is limited to the 256 entries of the array before the copy, which is needed
        // because the palette returned belongs to libpng.
        h->paletteCount = count < 0 ? 0 : count > 256 ? 256 : count;
        std::memcpy(h->palette, palette, static_cast<size_t>(h->paletteCount) * sizeof(png_color));
        if (hasTrns) {
            png_bytep trans = nullptr;
            int transCount = 0;
            png_get_tRNS(png, info, &trans, &transCount, nullptr);
            h->transCount = transCount < 0 ? 0 : transCount > 256 ? 256 : transCount;
            std::memcpy(h->trans, trans, static_cast<size_t>(h->transCount));
        }
        h->mode = ReadMode::Palette;
        // Spreads samples of 1, 2 or 4 bits to a byte each without scaling them, so they stay
        // indexes: at 4 bits, the byte 0xB1 becomes 11 and 1.
        png_set_packing(png);
    } else if (h->colorType == PNG_COLOR_TYPE_GRAY && h->bitDepth <= 8 && !hasTrns) {
        // Gray samples of up to 8 bits are kept as indexes into the gray ramp that formatOf
        // builds. A tRNS chunk rules this out, since its transparent shade needs an alpha channel.
        h->mode = ReadMode::Gray;
        png_set_packing(png);
    } else {
        // Alpha only where the file has some: opaque colour stays three bytes a pixel.
        const bool alpha = (h->colorType & PNG_COLOR_MASK_ALPHA) != 0 || hasTrns;
        h->mode = alpha ? ReadMode::Rgba : ReadMode::Rgb;
        // These steps together bring every remaining kind to 8-bit RGB or RGBA: expand turns tRNS
        // into alpha and widens small gray samples, scale_16 reduces 16 bits to 8, and gray gets
        // three equal channels. A 16-bit gray image with alpha ends up at 4 bytes a pixel.
        png_set_expand(png);
        png_set_scale_16(png);
        if ((h->colorType & PNG_COLOR_MASK_COLOR) == 0) {
            png_set_gray_to_rgb(png);
        }
    }
    // Interlaced rows arrive pass by pass and are placed by the caller, so
    // that no pass needs the whole image in memory before the data is there.
    h->interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
    // Must follow the transformations and precede png_get_rowbytes, which would otherwise give the
    // file's own row size: 2 bytes for ten 1-bit pixels where 10 will be written.
    png_read_update_info(png, info);
    h->rowBytes = png_get_rowbytes(png, info);
    return true;
}

// The rows of an image read as they come. Plain data only: libpng's
// longjmp may leave this frame.
struct RowRead {
    RowSink* sink;
    std::string* error;
    PixelBuffer* pixels;  // an interlaced image, gathered whole
    uint8_t* row;         // one row, or one row of a pass, width pixels
    uint32_t width;
    uint32_t height;
    size_t pixelBytes;
    int paletteCount;  // indexes to check, or 0
    bool interlaced;
    uint32_t rowsRead;  // rows of the image, or of the current pass
    bool noMemory;
    bool refused;  // by the palette check or the sink; error says why
};

constexpr int ADAM7_PASSES = 7;

// Checks a row's palette indexes and hands it on.
bool deliverRow(RowRead* r, uint32_t y, const uint8_t* row)
{
    uint8_t highest = 0;
    // Finds the highest index first, so that a good row costs one simple pass; the second loop
    // runs only to name the first offending pixel. With 16 entries, 15 passes and 16 is refused. A
    // palette of 256 needs no check, as a byte cannot exceed 255.
    for (uint32_t x = 0; x < r->width && r->paletteCount != 0 && r->paletteCount < 256; ++x) {
        highest = std::max(highest, row[x]);
    }
    for (uint32_t x = 0; x < r->width && r->paletteCount != 0 && highest >= r->paletteCount; ++x) {
        if (row[x] >= r->paletteCount) {
            *r->error = "damaged PNG image: a pixel uses palette index " + std::to_string(row[x]) +
                        " of a palette with " + std::to_string(r->paletteCount) + " entries";
            r->refused = true;
            return false;
        }
    }
    if (!r->sink->row(y, row, *r->error)) {
        r->refused = true;
        return false;
    }
    return true;
}

// False has three causes, which the caller tells apart by the flags: refused, noMemory, or neither
// when libpng jumped back. Progress is kept in RowRead, not in local variables, because locals
// changed after setjmp have no reliable value once longjmp returns.
bool readRows(png_structp png, RowRead* r)
{
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    const uint64_t rowBytes = uint64_t{r->width} * r->pixelBytes;
    const uint64_t whole = rowBytes * r->height;
    if (!r->interlaced) {
        for (uint32_t y = 0; y < r->height; ++y) {
            uint8_t* target = r->sink->rowTarget(y, *r->error);
            // A null target means the reader's own buffer unless error is set, so error has to be
            // empty when the read starts.
            if (target == nullptr && !r->error->empty()) {
                r->refused = true;
                return false;
            }
            target = target != nullptr ? target : r->row;
            png_read_row(png, target, nullptr);
            // Set only once png_read_row has returned, so after a jump it counts the complete
            // rows, as the message about early ends needs.
            r->rowsRead = y + 1;
            if (!deliverRow(r, y, target)) {
                return false;
            }
        }
        return true;
    }
    // Each pass holds a sparse grid of pixels, and only the seven together cover the image. For
    // width 10, pass 0 has 2 columns, which belong at 0 and 8.
    for (int pass = 0; pass < ADAM7_PASSES; ++pass) {
        const uint32_t passWidth = PNG_PASS_COLS(r->width, pass);
        const uint32_t passHeight = PNG_PASS_ROWS(r->height, pass);
        // libpng skips empty passes as well.
        if (passWidth == 0 || passHeight == 0) {
            continue;
        }
        for (uint32_t py = 0; py < passHeight; ++py) {
            png_read_row(png, r->row, nullptr);
            const uint32_t y = PNG_ROW_FROM_PASS_ROW(py, pass);
            // Grows to the end of the image row reached, not to the number of rows read: at height
            // 16, the second row of pass 0 is image row 8 and asks for 9 rows.
            if (!r->pixels->grow((y + 1) * rowBytes, whole)) {
                r->noMemory = true;
                return false;
            }
            uint8_t* row = r->pixels->data() + static_cast<size_t>(y * rowBytes);
            for (uint32_t px = 0; px < passWidth; ++px) {
                const uint32_t x = PNG_COL_FROM_PASS_COL(px, pass);
                std::memcpy(row + x * r->pixelBytes, r->row + px * r->pixelBytes, r->pixelBytes);
            }
        }
    }
    return true;
}

// libpng's words for data that stops before the last row.
bool endsEarly(const char* text)
{
    // Matches parts of libpng's message texts. The answer only selects the wording of the error;
    // the read has failed either way.
    return std::strstr(text, "Not enough image data") != nullptr ||
           std::strstr(text, "Read Error") != nullptr ||
           std::strstr(text, "Truncated") != nullptr || std::strstr(text, "too short") != nullptr;
}

// Frees libpng's structures on every return from readPngRows. It lives in that frame, which the
// jumps return into but never skip, so its destructor runs.
struct PngReadGuard {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngReadGuard()
    {
        png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    }
};

size_t pixelBytesOf(ReadMode mode)
{
    switch (mode) {
    case ReadMode::Rgb: return 3;
    case ReadMode::Rgba: return 4;
    default: return 1;
    }
}

ImageFormat formatOf(const PngHeader& h)
{
    ImageFormat format;
    format.width = h.width;
    format.height = h.height;
    format.indexed = h.mode == ReadMode::Palette || h.mode == ReadMode::Gray;
    format.channels = static_cast<int>(pixelBytesOf(h.mode));
    if (h.mode == ReadMode::Palette) {
        // Transparency stays as the file gives it: the host layer flattens it.
        format.palette.resize(static_cast<size_t>(h.paletteCount));
        // Starts every entry as opaque, because tRNS may be shorter than the palette: with 3 alpha
        // values for 16 colours, entries 3 to 15 keep 255.
        format.paletteAlpha.assign(static_cast<size_t>(h.paletteCount), 255);
        for (int i = 0; i < h.paletteCount; ++i) {
            format.palette[static_cast<size_t>(i)] =
                Rgb{h.palette[i].red, h.palette[i].green, h.palette[i].blue};
            if (i < h.transCount) {
                format.paletteAlpha[static_cast<size_t>(i)] = h.trans[i];
            }
        }
    } else if (h.mode == ReadMode::Gray) {
        // Spreads the levels evenly from black to white: 2 bits give 4 levels, 0, 85, 170 and 255,
        // and at 8 bits each level equals its index.
        const int levels = 1 << h.bitDepth;
        format.palette.resize(static_cast<size_t>(levels));
        for (int v = 0; v < levels; ++v) {
            const auto g = static_cast<uint8_t>(v * 255 / (levels - 1));
            format.palette[static_cast<size_t>(v)] = Rgb{g, g, g};
        }
    }
    return format;
}

}  // namespace

bool readPngRows(std::FILE* file, uint32_t maxSide, RowSink& sink, std::vector<std::string>& notes,
                 std::string& error)
{
    uint8_t signature[PNG_SIGNATURE_BYTES];
    if (std::fread(signature, 1, sizeof signature, file) != sizeof signature ||
        png_sig_cmp(signature, 0, sizeof signature) != 0) {
        error = "not a PNG or netpbm image";
        return false;
    }
    PngMessage message{};
    PngMemory memory{};
    PngReadGuard guard;
    guard.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &message, onPngError, onPngWarning,
                                         &memory, pngAllocate, pngRelease);
    if (guard.png == nullptr || (guard.info = png_create_info_struct(guard.png)) == nullptr) {
        error = "not enough memory to read the PNG image";
        return false;
    }
    png_init_io(guard.png, file);
    // Refuse oversized images before libpng allocates anything for them.
    png_set_user_limits(guard.png, maxSide, maxSide);
    auto header = std::make_unique<PngHeader>();
    if (!readPngHeader(guard.png, guard.info, header.get())) {
        error = std::string("unreadable PNG image: ") + message.text;
        if (memory.refusedSize != 0) {
            error = budgetSentence(memory.refusedSize);
        }
        // libpng warns of the limit, then fails the header check.
        if (std::strstr(message.text, "user limit") != nullptr ||
            std::strstr(message.warning, "user limit") != nullptr) {
            error = "is larger than the " + std::to_string(maxSide) + " x " +
                    std::to_string(maxSide) + " pixels a WPG file holds";
        }
        return false;
    }
    const PngHeader& h = *header;
    const size_t bytesPerPixel = pixelBytesOf(h.mode);
    if (h.rowBytes != h.width * bytesPerPixel) {
        error = "unreadable PNG image: unexpected row layout";
        return false;
    }
    if (!sink.begin(formatOf(h), error)) {
        return false;
    }
    std::vector<uint8_t> row(h.rowBytes);
    PixelBuffer whole;
    RowRead read{
        &sink,        &error,   &whole,        row.data(),
        h.width,      h.height, bytesPerPixel, h.mode == ReadMode::Palette ? h.paletteCount : 0,
        h.interlaced, 0,        false,         false};
    if (!readRows(guard.png, &read)) {
        if (read.refused) {
            return false;
        }
        if (read.noMemory) {
            error = "not enough memory to hold the image";
        } else if (memory.refusedSize != 0) {
            error = budgetSentence(memory.refusedSize);
        } else if (endsEarly(message.text)) {
            error = h.interlaced ? std::string("unreadable PNG image: its data ends early, before "
                                               "the last pass of its interlacing")
                                 : "unreadable PNG image: its data ends early, after " +
                                       std::to_string(read.rowsRead) + " of " +
                                       std::to_string(h.height) + " rows";
        } else {
            error = std::string("unreadable PNG image: ") + message.text;
        }
        return false;
    }
    if (h.interlaced) {
        const size_t rowBytes = h.rowBytes;
        for (uint32_t y = 0; y < h.height; ++y) {
            if (!deliverRow(&read, y, whole.data() + y * rowBytes)) {
                return false;
            }
        }
    }
    (void)notes;
    return true;
}

#else

bool pngInputSupported()
{
    return false;
}

// Keeps the same signature, so readImageRows needs no condition of its own. The sentence starts
// with a verb because it follows the file's name in a message.
bool readPngRows(std::FILE*, uint32_t, RowSink&, std::vector<std::string>&, std::string& error)
{
    error = "is a PNG image, and this build of wpgtool reads only netpbm images (PBM, PGM, PPM)";
    return false;
}

#endif

}  // namespace wpgtool
