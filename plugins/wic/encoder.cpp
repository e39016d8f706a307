// The encoder: one frame whose rows arrive in a WIC pixel format, kept as
// one palette index (or colour) a pixel, and saved through the host layer as
// a whole WPG file into the caller's stream when the frame is committed.
#include <cstring>
#include <new>
#include <vector>

#include "com_object.h"
#include "wpgwic.h"

#include <oleauto.h>

namespace wpgwic
{

namespace
{

// Also bounds what SetSize() takes from WriteSource(), where a negative rectangle width becomes a
// huge unsigned number.
constexpr UINT MAX_SIDE = 65535;
// Header, start record, the largest colour map, bitmap head and end record.
constexpr uint64_t FRAMING_BYTES = 1024;

// How the frame keeps its rows until the commit.
enum class Kind { NONE, INDEXED, GRAY, COLOUR };

// One accepted WIC format and how its rows are read. The gray entry fills both numbers: bytes
// sizes its rows in WritePixels(), and depth becomes bitsPerPixel in save().
struct PixelFormat {
    const GUID* guid;
    Kind kind;
    int32_t depth;     // indexed: the file's depth
    uint32_t bytes;    // colour: bytes a pixel in the caller's rows
    bool alpha;        // colour: the fourth byte is alpha
    bool needsReduce;  // accepted only when the caller asked to reduce
};

const PixelFormat FORMATS[] = {
    {&GUID_WICPixelFormat1bppIndexed, Kind::INDEXED, 1, 0, false, false},
    {&GUID_WICPixelFormat4bppIndexed, Kind::INDEXED, 4, 0, false, false},
    {&GUID_WICPixelFormat8bppIndexed, Kind::INDEXED, 8, 0, false, false},
    {&GUID_WICPixelFormat8bppGray, Kind::GRAY, 8, 1, false, false},
    {&GUID_WICPixelFormat24bppBGR, Kind::COLOUR, 0, 3, false, true},
    {&GUID_WICPixelFormat32bppBGR, Kind::COLOUR, 0, 4, false, true},
    {&GUID_WICPixelFormat32bppBGRA, Kind::COLOUR, 0, 4, true, true},
};

// Returns a pointer into the constant table, so a frame can keep it without owning it. A GUID that
// is not listed gives nullptr.
const PixelFormat* findFormat(const GUID& guid)
{
    for (const PixelFormat& f : FORMATS) {
        if (*f.guid == guid) {
            return &f;
        }
    }
    return nullptr;
}

// The most bytes the filter can write for the image: the encoder never
// expands a row by more than a code byte per 125 literal bytes.
size_t fileBound(uint32_t width, uint32_t height, int32_t depth)
{
    // For a packed row of 1000 bytes this allows 1000 + 15 + 4 = 1019 bytes, so ten such rows give
    // 10190 + 1024 = 11214. The 4 covers rows under 64 bytes, where the division gives zero.
    const uint64_t rowBytes = wpgHostPackedRowBytes(width, depth);
    return static_cast<size_t>(FRAMING_BYTES + uint64_t{height} * (rowBytes + rowBytes / 64 + 4));
}

// Loops because a stream may take fewer bytes than asked; data and size move on by what was really
// written. Every failure comes back as the one stream write error, and a size of zero succeeds
// without touching the stream.
HRESULT writeAll(IStream* stream, const uint8_t* data, size_t size)
{
    while (size > 0) {
        // ULONG is 32 bits while size_t may be 64, so a request is capped at 1 GiB.
        const ULONG ask = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
        ULONG done = 0;
        const HRESULT hr = stream->Write(data, ask, &done);
        // A write that succeeds but takes nothing counts as a failure, since the loop would
        // otherwise never end.
        if (FAILED(hr) || done == 0) {
            return WINCODEC_ERR_STREAMWRITE;
        }
        data += done;
        size -= done;
    }
    return S_OK;
}

class Encoder;

// Collects the rows of the one frame and encodes them all in Commit(). The calls run Initialize(),
// SetSize() and SetPixelFormat(), SetPalette() for indexed rows, then WritePixels() or
// WriteSource() until height_ rows are in, then Commit(). WriteSource() can fill in a missing
// size, format or palette from its source. Size and format are frozen once a row is kept, because
// the layout of kept_ depends on both.
class FrameEncode final : public ComObject<IWICBitmapFrameEncode>
{
  public:
    explicit FrameEncode(Encoder* encoder);

    // Reads the two options from the bag, if there is one. An option that is absent or empty keeps
    // its default, and a bad value fails with initialized_ still false, so the other calls stay
    // closed.
    HRESULT STDMETHODCALLTYPE Initialize(IPropertyBag2* options) override
    {
        if (initialized_) {
            return WINCODEC_ERR_WRONGSTATE;
        }
        if (options != nullptr) {
            PROPBAG2 names[2]{};
            names[0].pstrName = const_cast<LPOLESTR>(WPG_WIC_OPTION_DEPTH);
            names[1].pstrName = const_cast<LPOLESTR>(WPG_WIC_OPTION_REDUCE);
            VARIANT values[2];
            // Preset to failure, so an entry that Read() does not fill counts as not given.
            HRESULT results[2] = {E_FAIL, E_FAIL};
            VariantInit(&values[0]);
            VariantInit(&values[1]);
            if (SUCCEEDED(options->Read(2, names, nullptr, values, results))) {
                HRESULT hr = S_OK;
                if (SUCCEEDED(results[0]) && V_VT(&values[0]) != VT_EMPTY) {
                    // Converting first accepts any numeric type the caller stored. A 4 held as a
                    // 32-bit integer passes, a 300 fails because it does not fit a byte, and a 2
                    // converts but is refused by the list of depths.
                    hr = VariantChangeType(&values[0], &values[0], 0, VT_UI1);
                    if (FAILED(hr) || (V_UI1(&values[0]) != 0 && V_UI1(&values[0]) != 1 &&
                                       V_UI1(&values[0]) != 4 && V_UI1(&values[0]) != 8)) {
                        hr = E_INVALIDARG;
                    } else {
                        depth_ = V_UI1(&values[0]);
                    }
                }
                if (SUCCEEDED(hr) && SUCCEEDED(results[1]) && V_VT(&values[1]) != VT_EMPTY) {
                    hr = VariantChangeType(&values[1], &values[1], 0, VT_BOOL);
                    if (SUCCEEDED(hr)) {
                        reduce_ = V_BOOL(&values[1]) != VARIANT_FALSE;
                    }
                }
                // Cleared before the error return below, so whatever the values hold is released
                // on both paths.
                VariantClear(&values[0]);
                VariantClear(&values[1]);
                if (FAILED(hr)) {
                    return E_INVALIDARG;
                }
            }
        }
        initialized_ = true;
        return S_OK;
    }
    // May be called again until the first row arrives. Zero sides are refused, which lets width_
    // == 0 mean "no size yet" in the other methods. A maxPixels of 0 means no limit.
    HRESULT STDMETHODCALLTYPE SetSize(UINT width, UINT height) override
    {
        if (!initialized_ || rows_ > 0 || committed_) {
            return WINCODEC_ERR_WRONGSTATE;
        }
        const WpgHostLimits limits = codecLimits();
        if (width == 0 || height == 0 || width > MAX_SIDE || height > MAX_SIDE ||
            (limits.maxPixels != 0 && uint64_t{width} * height > limits.maxPixels)) {
            return WINCODEC_ERR_IMAGESIZEOUTOFRANGE;
        }
        width_ = width;
        height_ = height;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetResolution(double, double) override
    {
        // WPG rasters carry no resolution of their own.
        return initialized_ ? S_OK : WINCODEC_ERR_WRONGSTATE;
    }
    // A refusal overwrites the caller's GUID with a suggestion but leaves format_ as it was, so
    // the caller has to call again to accept it. For example, 24bppBGR without the reduce option
    // fails and hands back 8bppIndexed.
    HRESULT STDMETHODCALLTYPE SetPixelFormat(WICPixelFormatGUID* format) override
    {
        if (format == nullptr) {
            return E_INVALIDARG;
        }
        if (!initialized_ || rows_ > 0 || committed_) {
            return WINCODEC_ERR_WRONGSTATE;
        }
        const PixelFormat* found = findFormat(*format);
        if (found == nullptr || (found->needsReduce && !reduce_)) {
            // The nearest the encoder takes without reducing colours.
            *format = GUID_WICPixelFormat8bppIndexed;
            return WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
        }
        format_ = found;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetColorContexts(UINT, IWICColorContext**) override
    {
        return WINCODEC_ERR_UNSUPPORTEDOPERATION;
    }
    // Allowed even after rows have been written, because the colours are not looked at until
    // save(). The stored palette is replaced only after both palette calls succeed, so a failure
    // keeps the earlier one.
    HRESULT STDMETHODCALLTYPE SetPalette(IWICPalette* palette) override
    {
        if (palette == nullptr) {
            return E_INVALIDARG;
        }
        if (!initialized_ || committed_) {
            return WINCODEC_ERR_WRONGSTATE;
        }
        WICColor colours[256];
        UINT count = 0;
        HRESULT hr = palette->GetColorCount(&count);
        // Checked before GetColors(), since the local array has room for 256 entries. Refusing an
        // empty palette also keeps paletteCount_ == 0 free to mean that none was set.
        if (SUCCEEDED(hr) && (count == 0 || count > 256)) {
            hr = E_INVALIDARG;
        }
        if (SUCCEEDED(hr)) {
            hr = palette->GetColors(count, colours, &count);
        }
        if (FAILED(hr)) {
            return hr;
        }
        // A WICColor is 0xAARRGGBB, so 0xFF102030 is stored as the bytes 10, 20, 30 in hex. The
        // alpha is dropped.
        for (UINT i = 0; i < count; ++i) {
            palette_[3 * i] = static_cast<uint8_t>(colours[i] >> 16);
            palette_[3 * i + 1] = static_cast<uint8_t>(colours[i] >> 8);
            palette_[3 * i + 2] = static_cast<uint8_t>(colours[i]);
        }
        paletteCount_ = static_cast<int32_t>(count);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetThumbnail(IWICBitmapSource*) override
    {
        return WINCODEC_ERR_UNSUPPORTEDOPERATION;
    }
    // Appends rows below those already kept, so the image can come in bands of any height, from
    // top to bottom. Each row is turned into the kept layout at once and the caller's buffer is
    // not needed afterwards. All checks come before the first copy, so a refused call adds no
    // rows.
    HRESULT STDMETHODCALLTYPE WritePixels(UINT lineCount, UINT stride, UINT bufferSize,
                                          BYTE* pixels) override
    {
        if (!initialized_ || committed_ || width_ == 0 || format_ == nullptr) {
            return WINCODEC_ERR_WRONGSTATE;
        }
        if (lineCount == 0) {
            return S_OK;
        }
        if (pixels == nullptr) {
            return E_INVALIDARG;
        }
        // rows_ never exceeds height_, so the subtraction cannot wrap, while rows_ + lineCount
        // could for a huge lineCount.
        if (lineCount > height_ - rows_) {
            return WINCODEC_ERR_CODECTOOMANYSCANLINES;
        }
        // The bytes of a row that carry pixels, without padding: 100 pixels of 24bppBGR need 300.
        // The stride may be larger but not smaller.
        const uint64_t rowBytes = format_->kind == Kind::INDEXED
                                      ? wpgHostPackedRowBytes(width_, format_->depth)
                                      : uint64_t{width_} * format_->bytes;
        if (stride < rowBytes) {
            return E_INVALIDARG;
        }
        // The last row needs no padding after it: three rows of 10 bytes at a stride of 12 need 12
        // * 2 + 10 = 34 bytes. The 64-bit product keeps a large stride from wrapping.
        if (uint64_t{stride} * (lineCount - 1) + rowBytes > bufferSize) {
            return WINCODEC_ERR_INSUFFICIENTBUFFER;
        }
        // Indexed and gray pixels take one byte each whatever the file's depth. 32bppBGR comes in
        // as four bytes but is kept as three, as its padding is dropped.
        const size_t keptBytes = format_->kind == Kind::COLOUR ? (format_->alpha ? 4 : 3) : 1;
        const uint64_t keptSize = uint64_t{width_} * height_ * keptBytes;
        const WpgHostLimits limits = codecLimits();
        if (limits.maxBytes != 0 && keptSize > limits.maxBytes) {
            return WINCODEC_ERR_IMAGESIZEOUTOFRANGE;
        }
        try {
            // The first write allocates the whole image and later ones find it there. At least one
            // row follows in the same call, so rows_ leaves zero and the size and format behind
            // keptSize can no longer change.
            if (kept_.empty()) {
                kept_.resize(static_cast<size_t>(keptSize));
            }
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        for (UINT line = 0; line < lineCount; ++line) {
            const BYTE* from = pixels + size_t{line} * stride;
            // Kept rows lie tightly one after another: at width 100 and three bytes a pixel, row 2
            // starts at byte 600.
            uint8_t* to = kept_.data() + size_t{rows_} * width_ * keptBytes;
            if (format_->kind == Kind::INDEXED) {
                wpgHostUnpackRow(from, width_, format_->depth, to);
            } else if (format_->kind == Kind::GRAY) {
                std::memcpy(to, from, width_);
            } else {
                // Blue, green, red (and alpha or padding) into red, green, blue (and alpha).
                for (UINT x = 0; x < width_; ++x) {
                    const BYTE* p = from + size_t{x} * format_->bytes;
                    to[0] = p[2];
                    to[1] = p[1];
                    to[2] = p[0];
                    if (format_->alpha) {
                        to[3] = p[3];
                    }
                    to += keptBytes;
                }
            }
            ++rows_;
        }
        return S_OK;
    }
    // Fills in whatever the caller has not set, then pulls the rectangle a row at a time and feeds
    // it to WritePixels(), which does the keeping and counting. Several calls can supply
    // successive bands of the image. If a row fails, the rows before it stay kept and counted.
    HRESULT STDMETHODCALLTYPE WriteSource(IWICBitmapSource* source, WICRect* rect) override
    {
        if (source == nullptr) {
            return E_INVALIDARG;
        }
        if (!initialized_ || committed_) {
            return WINCODEC_ERR_WRONGSTATE;
        }
        UINT width = 0;
        UINT height = 0;
        GUID sourceFormat{};
        HRESULT hr = source->GetSize(&width, &height);
        if (SUCCEEDED(hr)) {
            hr = source->GetPixelFormat(&sourceFormat);
        }
        if (FAILED(hr)) {
            return hr;
        }
        WICRect whole{0, 0, static_cast<INT>(width), static_cast<INT>(height)};
        const WICRect& r = rect != nullptr ? *rect : whole;
        if (width_ == 0) {
            // The width comes from the rectangle but the height from the whole source, so a first
            // band of 10 rows out of 100 leaves 90 to be written before Commit(). A zero or
            // negative rectangle width is refused by SetSize().
            hr = SetSize(static_cast<UINT>(r.Width), height_ != 0 ? height_ : height);
            if (FAILED(hr)) {
                return hr;
            }
        }
        // The signs are tested first, so the casts after them are exact, and the sums are 64-bit
        // so they cannot overflow. In a source 100 wide, X 60 with Width 50 reaches 110 and is
        // refused.
        if (r.X < 0 || r.Y < 0 || r.Width <= 0 || r.Height <= 0 || UINT(r.Width) != width_ ||
            uint64_t(r.X) + uint64_t(r.Width) > width ||
            uint64_t(r.Y) + uint64_t(r.Height) > height) {
            return E_INVALIDARG;
        }
        if (format_ == nullptr) {
            // SetPixelFormat() overwrites its argument on a refusal, so it gets a copy. An
            // unsupported source format fails here; it is converted only if the caller chose a
            // gray or colour format beforehand.
            GUID wanted = sourceFormat;
            hr = SetPixelFormat(&wanted);
            if (FAILED(hr)) {
                return hr;
            }
        }
        // Rows in another format go through WIC's own converter, which
        // indexed formats cannot take without a palette of their own.
        Ref<IWICBitmapSource> converted;
        // Borrowed: it points at the caller's source or at the converter, which converted keeps
        // alive until the rows are read.
        IWICBitmapSource* from = source;
        if (sourceFormat != *format_->guid) {
            if (format_->kind == Kind::INDEXED) {
                return WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
            }
            hr = WICConvertBitmapSource(*format_->guid, source, converted.put());
            if (FAILED(hr)) {
                return hr;
            }
            from = converted.get();
        }
        // A palette set by the caller wins; otherwise the source's own is copied. It goes through
        // SetPalette() so that the same count check and byte order apply.
        if (format_->kind == Kind::INDEXED && paletteCount_ == 0) {
            Ref<IWICComponentFactory> factory;
            Ref<IWICPalette> palette;
            hr = wicFactory(factory.put());
            if (SUCCEEDED(hr)) {
                hr = factory->CreatePalette(palette.put());
            }
            if (SUCCEEDED(hr)) {
                hr = from->CopyPalette(palette.get());
            }
            if (SUCCEEDED(hr)) {
                hr = SetPalette(palette.get());
            }
            if (FAILED(hr)) {
                return hr;
            }
        }
        // Computed as in WritePixels(), so that one row serves exactly as both stride and buffer
        // size there.
        const uint64_t rowBytes = format_->kind == Kind::INDEXED
                                      ? wpgHostPackedRowBytes(width_, format_->depth)
                                      : uint64_t{width_} * format_->bytes;
        std::vector<BYTE> row;
        try {
            row.resize(static_cast<size_t>(rowBytes));
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        for (INT y = 0; y < r.Height; ++y) {
            // The rectangle is in source coordinates, so the row offset is added to r.Y; the place
            // in the frame comes from rows_ instead.
            const WICRect line{r.X, r.Y + y, r.Width, 1};
            hr = from->CopyPixels(&line, static_cast<UINT>(rowBytes), static_cast<UINT>(rowBytes),
                                  row.data());
            if (SUCCEEDED(hr)) {
                hr = WritePixels(1, static_cast<UINT>(rowBytes), static_cast<UINT>(rowBytes),
                                 row.data());
            }
            if (FAILED(hr)) {
                return hr;
            }
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Commit() override;
    HRESULT STDMETHODCALLTYPE GetMetadataQueryWriter(IWICMetadataQueryWriter** writer) override
    {
        if (writer != nullptr) {
            *writer = nullptr;
        }
        return WINCODEC_ERR_UNSUPPORTEDOPERATION;
    }

  private:
    ~FrameEncode() override;

    // Encodes the kept rows into memory. Indexed and gray rows go to the filter as they are, with
    // a palette; colour rows are first mapped to a palette by the host layer. The destination's
    // memory is the caller's to free, which Commit() does on success and failure alike.
    HRESULT save(WpgHostDestination& destination)
    {
        WpgHostError error{};
        const WpgHostLimits limits = codecLimits();
        if (format_->kind == Kind::INDEXED || format_->kind == Kind::GRAY) {
            WpgHostSaveImage image{};
            image.width = width_;
            image.height = height_;
            image.bitsPerPixel = format_->depth;
            image.indexes = kept_.data();
            image.stride = width_;
            // Declared outside the branch because image.palette points at it until wpgHostSave()
            // returns. Gray level i becomes entry i with three equal parts, so the gray bytes
            // serve as indexes unchanged.
            uint8_t ramp[256 * 3];
            if (format_->kind == Kind::GRAY) {
                for (int i = 0; i < 256; ++i) {
                    ramp[3 * i] = ramp[3 * i + 1] = ramp[3 * i + 2] = static_cast<uint8_t>(i);
                }
                image.colorsUsed = 256;
                image.palette = ramp;
            } else {
                if (paletteCount_ == 0) {
                    return WINCODEC_ERR_PALETTEUNAVAILABLE;
                }
                // The depth limits how many colours count: at depth 4 a palette of 256 is cut to
                // 16, while one of 10 stays at 10 and makes an index of 12 an error below.
                const int32_t entries = 1 << format_->depth;
                image.colorsUsed = paletteCount_ < entries ? paletteCount_ : entries;
                image.palette = palette_;
                // An index past the palette the caller gave has no colour.
                for (uint8_t index : kept_) {
                    if (index >= image.colorsUsed) {
                        return E_INVALIDARG;
                    }
                }
            }
            destination = wpgHostMemoryDestination(fileBound(width_, height_, format_->depth));
            return resultOf(wpgHostSave(hostFilter(), &destination, &image, &limits, &error));
        }
        WpgHostPicture picture{};
        // Matches the three or four bytes a pixel that WritePixels() kept for this format.
        picture.format = format_->alpha ? WPG_HOST_PIXELS_RGBA : WPG_HOST_PIXELS_RGB;
        picture.width = width_;
        picture.height = height_;
        picture.pixels = kept_.data();
        WpgHostMapRequest request{depth_, 1};
        WpgHostMapped mapped{};
        int32_t status = wpgHostMapColours(&picture, &request, &mapped, &limits, &error);
        if (status == WPG_HOST_OK) {
            const WpgHostSaveImage image = wpgHostMappedImage(&mapped);
            // The bound uses the depth the mapping reports, not depth_, which may be 0.
            destination = wpgHostMemoryDestination(fileBound(width_, height_, mapped.depth));
            status = wpgHostSave(hostFilter(), &destination, &image, &limits, &error);
        }
        // Comes after the save, because the image handed to the filter is built from mapped. It
        // runs on failure too.
        wpgHostFreeMapped(&mapped);
        return resultOf(status);
    }

    // A counted reference, so the encoder and its stream outlive the frame even if the caller
    // releases the encoder first. The encoder keeps no pointer back, so there is no cycle.
    Encoder* encoder_;
    bool initialized_ = false;
    bool committed_ = false;
    // One of 0, 1, 4 or 8; used only when colour rows are mapped.
    int32_t depth_ = 0;
    // Opens the colour formats in SetPixelFormat(), so it has to be known before the format is
    // chosen.
    bool reduce_ = false;
    UINT width_ = 0;
    UINT height_ = 0;
    // Rows received so far, which is also the index of the next row to fill.
    UINT rows_ = 0;
    const PixelFormat* format_ = nullptr;
    // Red, green, blue triples; only the first paletteCount_ are valid.
    uint8_t palette_[256 * 3]{};
    int32_t paletteCount_ = 0;
    // Empty until the first row and again after a successful commit; in between it has the size of
    // the full image.
    std::vector<uint8_t> kept_;
};

// Holds the stream and hands out a single frame. The frame encodes itself and passes the finished
// file back through writeFrame(), so the bytes are in the stream before Commit() is called here.
// The order is Initialize(), CreateNewFrame(), the frame's Commit(), then this Commit().
class Encoder final : public ComObject<IWICBitmapEncoder>
{
  public:
    // Takes its own reference on the stream, released in the destructor. A second call is refused,
    // so the stream cannot change under a frame.
    HRESULT STDMETHODCALLTYPE Initialize(IStream* stream, WICBitmapEncoderCacheOption) override
    {
        if (stream == nullptr) {
            return E_INVALIDARG;
        }
        if (stream_ != nullptr) {
            return WINCODEC_ERR_WRONGSTATE;
        }
        stream->AddRef();
        stream_ = stream;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetContainerFormat(GUID* format) override
    {
        if (format == nullptr) {
            return E_INVALIDARG;
        }
        *format = WPG_WIC_CONTAINER_FORMAT;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetEncoderInfo(IWICBitmapEncoderInfo** info) override
    {
        return componentInfo(WPG_WIC_ENCODER_CLSID, IID_IWICBitmapEncoderInfo,
                             reinterpret_cast<void**>(info));
    }
    HRESULT STDMETHODCALLTYPE SetColorContexts(UINT, IWICColorContext**) override
    {
        return WINCODEC_ERR_UNSUPPORTEDOPERATION;
    }
    HRESULT STDMETHODCALLTYPE SetPalette(IWICPalette*) override
    {
        return WINCODEC_ERR_UNSUPPORTEDOPERATION;
    }
    HRESULT STDMETHODCALLTYPE SetThumbnail(IWICBitmapSource*) override
    {
        return WINCODEC_ERR_UNSUPPORTEDOPERATION;
    }
    HRESULT STDMETHODCALLTYPE SetPreview(IWICBitmapSource*) override
    {
        return WINCODEC_ERR_UNSUPPORTEDOPERATION;
    }
    // Clears both outputs before anything can fail, then makes the option bag if asked for and the
    // frame last. The caller gets either everything it asked for or nothing.
    HRESULT STDMETHODCALLTYPE CreateNewFrame(IWICBitmapFrameEncode** frame,
                                             IPropertyBag2** options) override
    {
        if (frame == nullptr) {
            return E_INVALIDARG;
        }
        *frame = nullptr;
        if (options != nullptr) {
            *options = nullptr;
        }
        if (stream_ == nullptr || committed_) {
            return WINCODEC_ERR_NOTINITIALIZED;
        }
        // The filter writes one bitmap a file.
        if (frameMade_) {
            return WINCODEC_ERR_UNSUPPORTEDOPERATION;
        }
        if (options != nullptr) {
            Ref<IWICComponentFactory> factory;
            HRESULT hr = wicFactory(factory.put());
            if (FAILED(hr)) {
                return hr;
            }
            // The names must be the ones FrameEncode::Initialize() reads. The types declared here
            // are those it converts to, a byte and a boolean.
            PROPBAG2 names[2]{};
            names[0].dwType = PROPBAG2_TYPE_DATA;
            names[0].vt = VT_UI1;
            names[0].pstrName = const_cast<LPOLESTR>(WPG_WIC_OPTION_DEPTH);
            names[1].dwType = PROPBAG2_TYPE_DATA;
            names[1].vt = VT_BOOL;
            names[1].pstrName = const_cast<LPOLESTR>(WPG_WIC_OPTION_REDUCE);
            hr = factory->CreateEncoderPropertyBag(names, 2, options);
            if (FAILED(hr)) {
                return hr;
            }
        }
        const HRESULT hr = handOut(new (std::nothrow) FrameEncode(this), IID_IWICBitmapFrameEncode,
                                   reinterpret_cast<void**>(frame));
        // The bag was made before the frame failed, so it is taken back.
        if (FAILED(hr) && options != nullptr && *options != nullptr) {
            (*options)->Release();
            *options = nullptr;
        }
        // Set only on success, so a failed attempt does not use up the one frame.
        frameMade_ = SUCCEEDED(hr);
        return hr;
    }
    // Writes nothing itself: it only checks that the frame's file reached the stream and closes
    // the encoder to further frames and commits.
    HRESULT STDMETHODCALLTYPE Commit() override
    {
        if (stream_ == nullptr || committed_) {
            return WINCODEC_ERR_WRONGSTATE;
        }
        if (!frameCommitted_) {
            return WINCODEC_ERR_FRAMEMISSING;
        }
        committed_ = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMetadataQueryWriter(IWICMetadataQueryWriter** writer) override
    {
        if (writer != nullptr) {
            *writer = nullptr;
        }
        return WINCODEC_ERR_UNSUPPORTEDOPERATION;
    }

    // The frame's file, written once into the stream.
    HRESULT writeFrame(const uint8_t* data, size_t size)
    {
        const HRESULT hr = writeAll(stream_, data, size);
        // Commit() depends on this flag, so after a failed write it reports the frame as missing.
        frameCommitted_ = SUCCEEDED(hr);
        return hr;
    }

  private:
    ~Encoder() override
    {
        // Null if Initialize() never succeeded.
        if (stream_ != nullptr) {
            stream_->Release();
        }
    }

    IStream* stream_ = nullptr;
    bool frameMade_ = false;
    bool frameCommitted_ = false;
    bool committed_ = false;
};

// Defined down here because the body needs the full Encoder class, which is only declared ahead of
// FrameEncode.
FrameEncode::FrameEncode(Encoder* encoder) : encoder_(encoder)
{
    encoder_->AddRef();
}

FrameEncode::~FrameEncode()
{
    // May be the last reference, in which case the encoder and its hold on the stream go with the
    // frame.
    encoder_->Release();
}

// Encodes the whole frame in memory first and only then writes to the stream, so an encoding error
// leaves the stream untouched. The frame is marked committed, and its rows are dropped, only when
// both steps succeed.
HRESULT STDMETHODCALLTYPE FrameEncode::Commit()
{
    if (!initialized_ || committed_ || width_ == 0 || format_ == nullptr) {
        return WINCODEC_ERR_WRONGSTATE;
    }
    // Every row has to be there: 99 rows of a height of 100 are refused rather than padded.
    if (rows_ != height_) {
        return WINCODEC_ERR_FRAMEMISSING;
    }
    // The first call may open the filter. save() passes the pointer on without a test of its own,
    // so this check has to come first.
    if (hostFilter() == nullptr) {
        return WINCODEC_ERR_COMPONENTINITIALIZEFAILURE;
    }
    WpgHostDestination destination{};
    HRESULT hr = save(destination);
    if (SUCCEEDED(hr)) {
        hr = encoder_->writeFrame(static_cast<const uint8_t*>(destination.data), destination.size);
    }
    // Freed after the write, which reads from it, and whatever the outcome.
    wpgHostFree(destination.data);
    if (SUCCEEDED(hr)) {
        committed_ = true;
        kept_.clear();
        // clear() alone would keep the memory for as long as the caller holds the frame.
        kept_.shrink_to_fit();
    }
    return hr;
}

}  // namespace

// Has the signature the class factory expects of a creator, and is the only way to the Encoder
// class from outside this file.
HRESULT createEncoder(REFIID iid, void** out)
{
    return handOut(new (std::nothrow) Encoder(), iid, out);
}

}  // namespace wpgwic
