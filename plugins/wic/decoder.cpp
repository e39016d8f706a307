// The decoder: the caller's stream read into memory, the file's first bitmap
// loaded through the host layer as one palette index a pixel, and one frame
// that hands out the rows packed at the file's depth, its palette and its size.
#include <cstring>
#include <new>

#include "com_object.h"
#include "wpgwic.h"

namespace wpgwic
{

namespace
{

// Bytes of the header that tell a WPG version 1 file: signature, the offset
// of the first record, product, file type and major version.
constexpr size_t HEADER_BYTES = 16;
constexpr uint8_t SIGNATURE[4] = {0xFF, 0x57, 0x50, 0x43};
constexpr size_t MAJOR_VERSION_OFFSET = 10;
constexpr uint8_t MAJOR_VERSION = 1;
// The screen resolution WIC assumes where a file names none.
constexpr double DEFAULT_DPI = 96.0;

bool looksLikeWpg(const uint8_t* header, size_t size)
{
    // The length is tested first, so byte 10 is read only when there are at least 11. That lets
    // the same test serve a short header sample and a whole file.
    return size > MAJOR_VERSION_OFFSET && std::memcmp(header, SIGNATURE, sizeof SIGNATURE) == 0 &&
           header[MAJOR_VERSION_OFFSET] == MAJOR_VERSION;
}

const GUID& indexedFormat(int32_t depth)
{
    // The references are to WIC's global constants, so they stay valid after the return.
    switch (depth) {
    case 1: return GUID_WICPixelFormat1bppIndexed;
    case 4: return GUID_WICPixelFormat4bppIndexed;
    default: return GUID_WICPixelFormat8bppIndexed;
    }
}

// Guards a critical section for a scope.
class Lock
{
  public:
    // Entering here and leaving in the destructor releases the section on each early return of the
    // methods that use it.
    explicit Lock(CRITICAL_SECTION& section) : section_(section)
    {
        EnterCriticalSection(&section_);
    }
    ~Lock()
    {
        LeaveCriticalSection(&section_);
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

  private:
    CRITICAL_SECTION& section_;
};

// Declared ahead because Frame points to its decoder; Frame's constructor and destructor stand
// below Decoder, whose full type they need for AddRef and Release.
class Decoder;

// The one frame: its pixels stay the decoder's, which it keeps alive.
class Frame final : public ComObject<IWICBitmapFrameDecode, IWICBitmapSource>
{
  public:
    Frame(Decoder* decoder, const WpgHostImage& image, const uint8_t* indexes);

    HRESULT STDMETHODCALLTYPE GetSize(UINT* width, UINT* height) override
    {
        if (width == nullptr || height == nullptr) {
            return E_INVALIDARG;
        }
        *width = static_cast<UINT>(image_.width);
        *height = static_cast<UINT>(image_.height);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetPixelFormat(WICPixelFormatGUID* format) override
    {
        if (format == nullptr) {
            return E_INVALIDARG;
        }
        *format = indexedFormat(image_.bitsPerPixel);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetResolution(double* x, double* y) override
    {
        if (x == nullptr || y == nullptr) {
            return E_INVALIDARG;
        }
        *x = DEFAULT_DPI;
        *y = DEFAULT_DPI;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CopyPalette(IWICPalette* palette) override
    {
        if (palette == nullptr) {
            return E_INVALIDARG;
        }
        // 256 entries are enough for the deepest format, 8 bits; a 4-bit image fills 16 of them.
        WICColor colours[256];
        const UINT count = 1u << image_.bitsPerPixel;
        for (UINT i = 0; i < count; ++i) {
            colours[i] = wicColor(image_.palette + 3 * i);
        }
        return palette->InitializeCustom(colours, count);
    }
    HRESULT STDMETHODCALLTYPE CopyPixels(const WICRect* rect, UINT stride, UINT bufferSize,
                                         BYTE* buffer) override
    {
        const auto width = static_cast<uint32_t>(image_.width);
        const auto height = static_cast<uint32_t>(image_.height);
        WICRect whole{0, 0, static_cast<INT>(width), static_cast<INT>(height)};
        // A null rectangle asks for the whole image.
        const WICRect& r = rect != nullptr ? *rect : whole;
        // Negative values are refused before the casts, which would make them huge. The sums are
        // taken in 64 bits, so a large X plus a large Width cannot wrap round and pass.
        if (r.X < 0 || r.Y < 0 || r.Width < 0 || r.Height < 0 ||
            uint64_t(r.X) + uint64_t(r.Width) > width ||
            uint64_t(r.Y) + uint64_t(r.Height) > height) {
            return E_INVALIDARG;
        }
        // An empty rectangle succeeds without a buffer. From here on Height is at least 1, which
        // the subtraction below needs.
        if (r.Width == 0 || r.Height == 0) {
            return S_OK;
        }
        if (buffer == nullptr) {
            return E_INVALIDARG;
        }
        const auto rectWidth = static_cast<uint32_t>(r.Width);
        const size_t rowBytes = wpgHostPackedRowBytes(rectWidth, image_.bitsPerPixel);
        // The caller's stride may be larger than a packed row but not smaller, or rows would
        // overlap.
        if (stride < rowBytes) {
            return E_INVALIDARG;
        }
        // The last row needs only its own bytes and not a full stride: 3 rows of 5 bytes at a
        // stride of 8 need 2 * 8 + 5 = 21.
        const uint64_t needed = uint64_t{stride} * uint64_t(r.Height - 1) + rowBytes;
        if (needed > bufferSize) {
            return WINCODEC_ERR_INSUFFICIENTBUFFER;
        }
        for (INT row = 0; row < r.Height; ++row) {
            // The decoded image has one byte a pixel and no padding between rows, so a rectangle
            // can begin at any X, even in the middle of a packed byte of the output.
            const uint8_t* from = indexes_ + (size_t(r.Y) + size_t(row)) * width + size_t(r.X);
            wpgHostPackRow(from, rectWidth, image_.bitsPerPixel, buffer + size_t(row) * stride);
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMetadataQueryReader(IWICMetadataQueryReader** reader) override
    {
        // The caller's pointer is cleared, so that it holds no stale value after the refusal.
        if (reader != nullptr) {
            *reader = nullptr;
        }
        return WINCODEC_ERR_UNSUPPORTEDOPERATION;
    }
    HRESULT STDMETHODCALLTYPE GetColorContexts(UINT, IWICColorContext**, UINT* count) override
    {
        if (count == nullptr) {
            return E_INVALIDARG;
        }
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetThumbnail(IWICBitmapSource** thumbnail) override
    {
        if (thumbnail != nullptr) {
            *thumbnail = nullptr;
        }
        return WINCODEC_ERR_CODECNOTHUMBNAIL;
    }

  private:
    // Private, so that a frame goes away through Release and cannot be deleted or put on the stack
    // by other code.
    ~Frame() override;

    Decoder* decoder_;
    // This and indexes_ refer to the decoder's own members and memory. They hold because load()
    // runs at most once, before the first frame exists, and because the frame has a reference to
    // the decoder.
    const WpgHostImage& image_;
    const uint8_t* indexes_;
};

// Goes through two steps: Initialize stores the checked file in data_, and the first GetFrame
// decodes it into image_ and indexes_. lock_ guards this state in the methods that use it, so two
// threads cannot both load or decode.
class Decoder final : public ComObject<IWICBitmapDecoder>
{
  public:
    Decoder()
    {
        InitializeCriticalSection(&lock_);
    }

    HRESULT STDMETHODCALLTYPE QueryCapability(IStream* stream, DWORD* capability) override
    {
        if (stream == nullptr || capability == nullptr) {
            return E_INVALIDARG;
        }
        *capability = 0;
        // The stream is left where it was.
        LARGE_INTEGER zero{};
        ULARGE_INTEGER at{};
        // A move by zero from the current position changes nothing and reports where the stream
        // stands.
        HRESULT hr = stream->Seek(zero, STREAM_SEEK_CUR, &at);
        if (FAILED(hr)) {
            return hr;
        }
        uint8_t header[HEADER_BYTES];
        ULONG got = 0;
        hr = stream->Read(header, sizeof header, &got);
        LARGE_INTEGER back;
        back.QuadPart = static_cast<LONGLONG>(at.QuadPart);
        // Moved back before the result of the read is judged, so a failed read restores the
        // position too.
        stream->Seek(back, STREAM_SEEK_SET, nullptr);
        if (FAILED(hr)) {
            return WINCODEC_ERR_STREAMREAD;
        }
        // A stream that is not WPG is no error: the capability stays 0 and the call succeeds. got
        // is passed because a short stream fills only part of the header.
        if (looksLikeWpg(header, got)) {
            *capability = WICBitmapDecoderCapabilityCanDecodeAllImages;
        }
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Initialize(IStream* stream, WICDecodeOptions) override
    {
        if (stream == nullptr) {
            return E_INVALIDARG;
        }
        Lock lock(lock_);
        // Only one successful Initialize is allowed. A failed one leaves data_ null, so the
        // decoder can be initialized again.
        if (data_ != nullptr) {
            return WINCODEC_ERR_WRONGSTATE;
        }
        const WpgHostFilter* filter = hostFilter();
        if (filter == nullptr) {
            return WINCODEC_ERR_COMPONENTINITIALIZEFAILURE;
        }
        // The file starts at the stream's start, where WIC's own decoders
        // read it from, whatever its pattern matching left; a stream that
        // cannot seek is read from where it is.
        LARGE_INTEGER start{};
        stream->Seek(start, STREAM_SEEK_SET, nullptr);
        uint8_t* data = nullptr;
        size_t size = 0;
        const WpgHostLimits limits = codecLimits();
        HRESULT hr = readWholeStream(stream, limits.maxBytes, &data, &size);
        if (FAILED(hr)) {
            return hr;
        }
        if (!looksLikeWpg(data, size)) {
            // Until data_ takes it over at the end, the buffer belongs to this method, and each
            // failing path from here on has to free it.
            CoTaskMemFree(data);
            return WINCODEC_ERR_UNKNOWNIMAGEFORMAT;
        }
        const WpgHostSource source = wpgHostMemorySource(data, size);
        WpgHostInfo info{};
        WpgHostError error{};
        // Only the size and depth are fetched and held against the limits here, so a file that is
        // too large is refused before any pixels are decoded.
        int32_t status = wpgHostInfo(filter, &source, &info, &error);
        if (status == WPG_HOST_OK) {
            status = wpgHostCheckLoadable(&info, &limits, &error);
        }
        if (status != WPG_HOST_OK) {
            CoTaskMemFree(data);
            // A format error with the width still 0 means no size was found, which is reported as
            // a bad header. Other failures go through resultOf().
            return status == WPG_HOST_ERR_FORMAT && info.width == 0 ? WINCODEC_ERR_BADHEADER
                                                                    : resultOf(status);
        }
        if (info.width <= 0 || info.height <= 0) {
            CoTaskMemFree(data);
            return WINCODEC_ERR_BADIMAGE;
        }
        // Set last, because a non-null data_ is what the other methods take as the sign of an
        // initialized decoder.
        data_ = data;
        size_ = size;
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
    HRESULT STDMETHODCALLTYPE GetDecoderInfo(IWICBitmapDecoderInfo** info) override
    {
        return componentInfo(WPG_WIC_DECODER_CLSID, IID_IWICBitmapDecoderInfo,
                             reinterpret_cast<void**>(info));
    }
    HRESULT STDMETHODCALLTYPE CopyPalette(IWICPalette*) override
    {
        // The palette is the frame's; Frame::CopyPalette hands it out.
        return WINCODEC_ERR_PALETTEUNAVAILABLE;
    }
    HRESULT STDMETHODCALLTYPE GetMetadataQueryReader(IWICMetadataQueryReader** reader) override
    {
        if (reader != nullptr) {
            *reader = nullptr;
        }
        return WINCODEC_ERR_UNSUPPORTEDOPERATION;
    }
    HRESULT STDMETHODCALLTYPE GetPreview(IWICBitmapSource** preview) override
    {
        if (preview != nullptr) {
            *preview = nullptr;
        }
        return WINCODEC_ERR_UNSUPPORTEDOPERATION;
    }
    HRESULT STDMETHODCALLTYPE GetColorContexts(UINT, IWICColorContext**, UINT* count) override
    {
        if (count == nullptr) {
            return E_INVALIDARG;
        }
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetThumbnail(IWICBitmapSource** thumbnail) override
    {
        if (thumbnail != nullptr) {
            *thumbnail = nullptr;
        }
        return WINCODEC_ERR_CODECNOTHUMBNAIL;
    }
    HRESULT STDMETHODCALLTYPE GetFrameCount(UINT* count) override
    {
        if (count == nullptr) {
            return E_INVALIDARG;
        }
        Lock lock(lock_);
        if (data_ == nullptr) {
            return WINCODEC_ERR_NOTINITIALIZED;
        }
        *count = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetFrame(UINT index, IWICBitmapFrameDecode** frame) override
    {
        if (frame == nullptr) {
            return E_INVALIDARG;
        }
        *frame = nullptr;
        Lock lock(lock_);
        if (data_ == nullptr) {
            return WINCODEC_ERR_NOTINITIALIZED;
        }
        if (index != 0) {
            return WINCODEC_ERR_FRAMEMISSING;
        }
        // The pixels are decoded once, at the first frame asked for.
        if (loadResult_ == S_FALSE) {
            // S_FALSE serves as the mark for "not yet tried", since load() itself returns S_OK or
            // an error. A failure is kept as well, so later calls return it without decoding
            // again.
            loadResult_ = load();
        }
        if (FAILED(loadResult_)) {
            return loadResult_;
        }
        // The frame's constructor takes a reference to this decoder. If the allocation gives null,
        // handOut returns E_OUTOFMEMORY.
        return handOut(new (std::nothrow) Frame(this, image_, indexes_), IID_IWICBitmapFrameDecode,
                       reinterpret_cast<void**>(frame));
    }

  private:
    ~Decoder() override
    {
        // Runs only when no frame is left, as each one holds a reference. The two buffers come
        // from different allocators, so each is released by its own function.
        wpgHostFree(indexes_);
        CoTaskMemFree(data_);
        DeleteCriticalSection(&lock_);
    }

    HRESULT load()
    {
        // Called with lock_ held. The source points into data_, which therefore has to stay in
        // place during the load.
        const WpgHostSource source = wpgHostMemorySource(data_, size_);
        WpgHostError error{};
        const WpgHostLimits limits = codecLimits();
        const int32_t status =
            wpgHostLoadIndexes(hostFilter(), &source, &image_, &indexes_, &limits, &error);
        if (status != WPG_HOST_OK) {
            return resultOf(status);
        }
        // Success without pixels is turned into an error, so that a Frame never gets a null
        // pointer to copy from.
        if (indexes_ == nullptr) {
            return WINCODEC_ERR_BADIMAGE;
        }
        return S_OK;
    }

    CRITICAL_SECTION lock_;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    HRESULT loadResult_ = S_FALSE;  // S_FALSE until the pixels are decoded
    WpgHostImage image_{};
    uint8_t* indexes_ = nullptr;
};

Frame::Frame(Decoder* decoder, const WpgHostImage& image, const uint8_t* indexes)
    : decoder_(decoder), image_(image), indexes_(indexes)
{
    // Lets the frame outlive the caller's own reference to the decoder.
    decoder_->AddRef();
}

Frame::~Frame()
{
    // This may be the last reference, in which case the decoder and the pixels go with the frame.
    decoder_->Release();
}

}  // namespace

HRESULT createDecoder(REFIID iid, void** out)
{
    // The object starts with one reference, which handOut gives up. If iid is not supported, that
    // release deletes the decoder again.
    return handOut(new (std::nothrow) Decoder(), iid, out);
}

}  // namespace wpgwic
