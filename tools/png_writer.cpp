#include "png_writer.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "fs_util.h"
#include "parallel.h"
#include "raster.h"

namespace wpgtool
{

namespace
{

constexpr uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr size_t PNG_IHDR_BYTES = 13;
constexpr uint8_t PNG_COLOUR_TYPE_PALETTE = 3;
constexpr uint8_t PNG_COMPRESSION_DEFLATE = 0;
constexpr uint8_t PNG_FILTER_METHOD_ADAPTIVE = 0;
constexpr uint8_t PNG_INTERLACE_NONE = 0;
// The five row filters: each byte less a prediction from its left neighbour
// (a), the byte above (b) and the one above the left neighbour (c).
constexpr uint8_t PNG_ROW_FILTER_NONE = 0;
constexpr uint8_t PNG_ROW_FILTER_SUB = 1;
constexpr uint8_t PNG_ROW_FILTER_UP = 2;
constexpr uint8_t PNG_ROW_FILTER_AVERAGE = 3;
constexpr uint8_t PNG_ROW_FILTER_PAETH = 4;
constexpr size_t PNG_ROW_FILTERS = 5;
// Filtered bytes at or above this stand for the negative differences.
constexpr unsigned PNG_FILTERED_NEGATIVE = 128;
constexpr unsigned PNG_BYTE_VALUES = 256;
// Bytes whose distances, at most 128 each, a 32-bit sum holds.
constexpr size_t PNG_SUM_BLOCK = size_t{1} << 24;
constexpr size_t PNG_MAX_PALETTE = 256;
constexpr uint32_t PNG_MAX_SIDE = 0x7FFFFFFF;

// With the match limit below, about two and a half times as fast as zlib's
// default level 6 on photo-like images, for files about 5% larger (see README).
constexpr int PNG_COMPRESSION_LEVEL = 3;
// Level 3 follows up to 32 earlier matches for each string; 12 deflates
// these images about a quarter faster, for files about 3% larger.
constexpr int DEFLATE_GOOD_LENGTH = 4;
constexpr int DEFLATE_MAX_LAZY = 6;
constexpr int DEFLATE_NICE_LENGTH = 32;
constexpr int DEFLATE_MAX_CHAIN = 12;
// The first rows, up to this many bytes, are a segment of their own that
// chooses the level for the rest.
constexpr size_t PNG_SAMPLE_BYTES = 64 * 1024;
// Towards the image's end a segment holds at most this share of the rows
// still to come (the current segment's included), and no less than the
// smallest size below.
constexpr uint64_t PNG_TAIL_SHARE = 8;
constexpr size_t PNG_TAIL_SEGMENT_BYTES = 128 * 1024;
// Data that compression does not bring below this share of its size is stored.
constexpr size_t PNG_WORTH_COMPRESSING_PERCENT = 98;
// Helper threads of the whole process at most: each holds a segment and its
// deflate data, a little over 2 MiB, in memory.
constexpr unsigned PNG_MAX_HELPERS = 16;

// A zlib stream: deflate with a 32 KiB window; the segments are raw deflate data.
constexpr int DEFLATE_WINDOW_BITS = 15;
constexpr int DEFLATE_MEM_LEVEL = 8;
constexpr uint8_t ZLIB_CMF_DEFLATE_32K = 0x78;
constexpr unsigned ZLIB_HEADER_CHECK = 31;
constexpr unsigned ZLIB_FLEVEL_SHIFT = 6;
// Room beyond deflateBound for the empty stored block that ends a sync flush.
constexpr size_t DEFLATE_FLUSH_SLACK = 64;

void putBig32(uint8_t* out, uint32_t v)
{
    out[0] = static_cast<uint8_t>(v >> 24);
    out[1] = static_cast<uint8_t>(v >> 16);
    out[2] = static_cast<uint8_t>(v >> 8);
    out[3] = static_cast<uint8_t>(v);
}

// The two header bytes of a zlib stream; FLEVEL tells readers how hard the
// writer tried, as zlib itself sets it for the level.
void zlibHeader(int level, uint8_t out[2])
{
    const unsigned flevel = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    unsigned flg = flevel << ZLIB_FLEVEL_SHIFT;
    flg += ZLIB_HEADER_CHECK - (ZLIB_CMF_DEFLATE_32K * 256u + flg) % ZLIB_HEADER_CHECK;
    out[0] = ZLIB_CMF_DEFLATE_32K;
    out[1] = static_cast<uint8_t>(flg);
}

// Whether prediction from neighbouring pixels helps the image's rows: an
// 8-bit image whose palette is a gray ramp, each entry at least as light as
// the one before, so that an index stands for its level. Other indexes are
// names of colours, and a difference of two tells nothing about a third.
bool rowsArePredictable(int depth, const std::vector<Rgb>& palette)
{
    if (depth != 8) {
        return false;
    }
    for (size_t i = 0; i < palette.size(); ++i) {
        const Rgb& c = palette[i];
        if (c.r != c.g || c.g != c.b || (i > 0 && c.r < palette[i - 1].r)) {
            return false;
        }
    }
    return true;
}

// Of the left, upper and upper-left bytes, the one nearest to left + upper -
// upper-left; ties in that order.
int paethPredictor(int a, int b, int c)
{
    const int pa = std::abs(b - c);
    const int pb = std::abs(a - c);
    const int pc = std::abs(a + b - 2 * c);
    const int bOrC = pb <= pc ? b : c;
    return pa <= pb && pa <= pc ? a : bOrC;
}

// The row under one filter, with one byte a pixel; `prior` is the row above
// as it came (zeros above the first row).
void filterRow(uint8_t type, const uint8_t* row, const uint8_t* prior, size_t n, uint8_t* out)
{
    switch (type) {
    case PNG_ROW_FILTER_SUB:
        out[0] = row[0];
        for (size_t i = 1; i < n; ++i) {
            out[i] = static_cast<uint8_t>(row[i] - row[i - 1]);
        }
        break;
    case PNG_ROW_FILTER_UP:
        for (size_t i = 0; i < n; ++i) {
            out[i] = static_cast<uint8_t>(row[i] - prior[i]);
        }
        break;
    case PNG_ROW_FILTER_AVERAGE:
        out[0] = static_cast<uint8_t>(row[0] - prior[0] / 2);
        for (size_t i = 1; i < n; ++i) {
            out[i] = static_cast<uint8_t>(row[i] - (row[i - 1] + prior[i]) / 2);
        }
        break;
    case PNG_ROW_FILTER_PAETH:
        out[0] = static_cast<uint8_t>(row[0] - prior[0]);
        for (size_t i = 1; i < n; ++i) {
            out[i] =
                static_cast<uint8_t>(row[i] - paethPredictor(row[i - 1], prior[i], prior[i - 1]));
        }
        break;
    default: std::memcpy(out, row, n); break;
    }
}

// How far a filtered row is from all zeros: the sum of its bytes taken as
// signed differences. The filter with the smallest sum usually deflates best.
uint64_t distanceFromZero(const uint8_t* filtered, size_t n)
{
    uint64_t sum = 0;
    // In 32-bit parts, each too short to overflow.
    for (size_t start = 0; start < n; start += PNG_SUM_BLOCK) {
        const size_t end = std::min(n, start + PNG_SUM_BLOCK);
        uint32_t part = 0;
        for (size_t i = start; i < end; ++i) {
            const uint32_t v = filtered[i];
            part += v < PNG_FILTERED_NEGATIVE ? v : PNG_BYTE_VALUES - v;
        }
        sum += part;
    }
    return sum;
}

// Places for helper threads, shared by every writer of the process: one
// fewer than the processors, as the calling threads have theirs.
class HelperBudget
{
  public:
    HelperBudget()
        : size_(std::min(static_cast<unsigned>(processorCount()) - 1, PNG_MAX_HELPERS)),
          free_(static_cast<int>(size_))
    {
    }
    unsigned size() const
    {
        return size_;
    }
    bool take()
    {
        int n = free_.load();
        while (n > 0) {
            if (free_.compare_exchange_weak(n, n - 1)) {
                return true;
            }
        }
        return false;
    }
    void give()
    {
        ++free_;
    }

  private:
    unsigned size_;
    std::atomic<int> free_;
};

HelperBudget& helperBudget()
{
    static HelperBudget budget;
    return budget;
}

// Filtered rows deflated as a raw deflate stream of their own, ending on a
// byte boundary (a sync flush) or, for the last segment, with the final block.
struct Segment {
    std::vector<uint8_t> raw;  // the rows, each after its filter byte
    // When not empty, the rows are filtered just before they are deflated,
    // where the deflating runs: this is the row before the segment's first,
    // as it came (zeros above the image's first row).
    std::vector<uint8_t> above;
    std::vector<uint8_t> out;  // their deflate data
    size_t rawLength = 0;      // of raw, which is emptied once deflated
    uLong adler = 1;           // adler32 of raw, the checksum of no bytes to start
    uLong outCrc = 0;          // crc32 of out, for its chunk's CRC
    bool ok = false;
    std::thread helper;  // deflating it, if a helper does
    std::atomic<bool> finished{false};

    Segment() = default;
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;
    ~Segment()
    {
        wait();
    }

    // Deflated, so that writing it will not wait.
    bool done() const
    {
        return !helper.joinable() || finished.load(std::memory_order_acquire);
    }

    void wait()
    {
        if (helper.joinable()) {
            helper.join();
        }
    }

    // Puts each row under the filter that brings its bytes nearest to zeros,
    // with its filter byte; ties go to the lower type.
    void filterRows()
    {
        const size_t n = above.size();
        if (n == 0) {
            return;
        }
        std::vector<uint8_t> prior = above;
        std::vector<uint8_t> current(n);
        std::vector<uint8_t> trial(n * PNG_ROW_FILTERS);
        for (size_t at = 0; at + 1 + n <= raw.size(); at += 1 + n) {
            uint8_t* const row = raw.data() + at + 1;
            std::memcpy(current.data(), row, n);
            uint8_t best = PNG_ROW_FILTER_NONE;
            uint64_t bestSum = distanceFromZero(row, n);
            for (uint8_t type = PNG_ROW_FILTER_SUB; type <= PNG_ROW_FILTER_PAETH; ++type) {
                uint8_t* const filtered = trial.data() + size_t{type} * n;
                filterRow(type, current.data(), prior.data(), n, filtered);
                const uint64_t sum = distanceFromZero(filtered, n);
                if (sum < bestSum) {
                    best = type;
                    bestSum = sum;
                }
            }
            raw[at] = best;
            if (best != PNG_ROW_FILTER_NONE) {
                std::memcpy(row, trial.data() + size_t{best} * n, n);
            }
            prior.swap(current);
        }
    }

    void deflateAll(int level, bool last) noexcept
    {
        ok = false;
        z_stream stream{};
        if (deflateInit2(&stream, level, Z_DEFLATED, -DEFLATE_WINDOW_BITS, DEFLATE_MEM_LEVEL,
                         Z_DEFAULT_STRATEGY) != Z_OK) {
            return;
        }
        if (level == PNG_COMPRESSION_LEVEL) {
            deflateTune(&stream, DEFLATE_GOOD_LENGTH, DEFLATE_MAX_LAZY, DEFLATE_NICE_LENGTH,
                        DEFLATE_MAX_CHAIN);
        }
        try {
            filterRows();
            rawLength = raw.size();
            if (!raw.empty()) {
                adler = adler32_z(adler, raw.data(), raw.size());
            }
            out.resize(deflateBound(&stream, static_cast<uLong>(raw.size())) + DEFLATE_FLUSH_SLACK);
            stream.next_in = raw.data();
            stream.avail_in = static_cast<uInt>(raw.size());
            const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
            size_t used = 0;
            for (;;) {
                stream.next_out = out.data() + used;
                stream.avail_out = static_cast<uInt>(out.size() - used);
                const int result = deflate(&stream, flush);
                used = out.size() - stream.avail_out;
                if (result == Z_STREAM_ERROR) {
                    break;
                }
                if (last ? result == Z_STREAM_END : stream.avail_in == 0 && stream.avail_out != 0) {
                    ok = true;
                    break;
                }
                if (stream.avail_out == 0) {
                    out.resize(out.size() * 2);
                }
            }
            out.resize(used);
            outCrc = used != 0 ? crc32_z(0, out.data(), used) : 0;
            raw.clear();
        } catch (const std::bad_alloc&) {
            ok = false;
        }
        deflateEnd(&stream);
    }
};

// "Comment" and the zero byte that ends a text chunk's keyword.
constexpr uint8_t TEXT_KEYWORD[] = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0};

class PngWriter : public RowWriter
{
  public:
    PngWriter(std::FILE* file, const PngWriterSettings& settings)
        : file_(file),
          segmentBytes_(std::clamp<size_t>(settings.segmentBytes, 1, PNG_MAX_SEGMENT_BYTES)),
          maxHelpers_(settings.maxHelpers)
    {
    }

    ~PngWriter() override
    {
        // Each segment waits for its helper as it is destroyed.
        queue_.clear();
    }

    bool begin(uint32_t width, uint32_t height, int depth, const std::vector<Rgb>& palette) override
    {
        if ((depth != 1 && depth != 4 && depth != 8) || width == 0 || height == 0 ||
            width > PNG_MAX_SIDE || height > PNG_MAX_SIDE || palette.empty() ||
            palette.size() > (size_t{1} << depth)) {
            error_ = "PNG writer: a " + std::to_string(width) + " x " + std::to_string(height) +
                     " image at depth " + std::to_string(depth) + " with " +
                     std::to_string(palette.size()) + " colours cannot be written";
            return false;
        }
        height_ = height;
        rowBytes_ = packedRowBytes(width, depth);
        filterRows_ = rowsArePredictable(depth, palette);
        uint8_t ihdr[PNG_IHDR_BYTES];
        putBig32(ihdr, width);
        putBig32(ihdr + 4, height);
        ihdr[8] = static_cast<uint8_t>(depth);
        ihdr[9] = PNG_COLOUR_TYPE_PALETTE;
        ihdr[10] = PNG_COMPRESSION_DEFLATE;
        ihdr[11] = PNG_FILTER_METHOD_ADAPTIVE;
        ihdr[12] = PNG_INTERLACE_NONE;
        uint8_t plte[3 * PNG_MAX_PALETTE];
        for (size_t i = 0; i < palette.size(); ++i) {
            plte[3 * i] = palette[i].r;
            plte[3 * i + 1] = palette[i].g;
            plte[3 * i + 2] = palette[i].b;
        }
        try {
            current_ = std::make_unique<Segment>();
            if (filterRows_) {
                current_->above.assign(rowBytes_, 0);
            }
        } catch (const std::bad_alloc&) {
            error_ = "not enough memory to write the PNG image";
            return false;
        }
        return put(PNG_SIGNATURE) && chunk("IHDR", ihdr) &&
               chunk("PLTE", std::span(plte, 3 * palette.size()));
    }

    bool row(const uint8_t* packed) override
    {
        // After a failure the writer only repeats it.
        broken_ = broken_ || !addRow(packed);
        return !broken_;
    }

    bool finish() override
    {
        broken_ = broken_ || !finishImage();
        return !broken_;
    }

  private:
    bool addRow(const uint8_t* packed)
    {
        if (current_ == nullptr) {
            error_ = "PNG writer: a row before the header";
            return false;
        }
        if (rows_ >= height_) {
            error_ = "PNG writer: more rows than the image's " + std::to_string(height_);
            return false;
        }
        try {
            if (current_->raw.size() >= (decided_ ? segmentTarget() : firstSegmentBytes()) &&
                !closeSegment()) {
                return false;
            }
            std::vector<uint8_t>& raw = current_->raw;
            if (raw.empty()) {
                const uint64_t left = uint64_t{height_ - rows_} * (rowBytes_ + 1);
                const size_t full = (decided_ ? segmentTarget() : firstSegmentBytes()) + rowBytes_;
                raw.reserve(left < full ? static_cast<size_t>(left) : full);
            }
            raw.push_back(PNG_ROW_FILTER_NONE);
            raw.insert(raw.end(), packed, packed + rowBytes_);
        } catch (const std::exception&) {
            error_ = "not enough memory to write the PNG image";
            return false;
        }
        ++rows_;
        return true;
    }

    bool finishImage()
    {
        if (current_ == nullptr || rows_ != height_) {
            error_ = "PNG writer: got " + std::to_string(rows_) + " of " + std::to_string(height_) +
                     " rows";
            return false;
        }
        // An image that ends within the sample is one segment, deflated once.
        current_->deflateAll(decided_ ? level_ : PNG_COMPRESSION_LEVEL, true);
        try {
            queue_.push_back(std::move(current_));
        } catch (const std::bad_alloc&) {
            error_ = "not enough memory to write the PNG image";
            return false;
        }
        while (!queue_.empty()) {
            if (!writeOldest(queue_.size() == 1)) {
                return false;
            }
        }
        if (!comment_.empty()) {
            // A text chunk may follow the image data.
            std::vector<uint8_t> text(TEXT_KEYWORD, TEXT_KEYWORD + sizeof TEXT_KEYWORD);
            text.insert(text.end(), comment_.begin(), comment_.end());
            if (!chunk("tEXt", text)) {
                return false;
            }
        }
        if (!chunk("IEND", {})) {
            return false;
        }
        std::fflush(file_);
        if (std::ferror(file_)) {
            error_ = "write failed: " + errnoText(errno);
            return false;
        }
        return true;
    }

    size_t firstSegmentBytes() const
    {
        return std::min(PNG_SAMPLE_BYTES, segmentBytes_);
    }

    // The size at which the current segment closes. The last segment can only
    // be deflated once the last row is in, while the others went to helpers
    // as they filled; so segments shrink towards the end, each at most a
    // share of the rows still to come, and the image's end waits only for a
    // small one. The sizes depend on the image alone, never on the threads.
    size_t segmentTarget() const
    {
        const uint64_t toCome = uint64_t{height_ - rows_} * (rowBytes_ + 1) + current_->raw.size();
        const uint64_t share = std::max<uint64_t>(toCome / PNG_TAIL_SHARE, PNG_TAIL_SEGMENT_BYTES);
        return static_cast<size_t>(std::min<uint64_t>(share, segmentBytes_));
    }

    // Hands the full segment to a helper (or deflates it here when there is
    // none) and starts the next. The first segment is the sample: deflated
    // here at the writer's level, it decides whether the rest is worth
    // deflating. Data that compression cannot shrink, such as noise, is
    // stored: deflating it only costs time.
    bool closeSegment()
    {
        auto next = std::make_unique<Segment>();
        next->raw = takeSpare();
        next->out = takeSpare();
        if (filterRows_) {
            next->above.assign(current_->raw.end() - rowBytes_, current_->raw.end());
        }
        std::unique_ptr<Segment> full = std::exchange(current_, std::move(next));
        if (!decided_) {
            const size_t sample = full->raw.size();
            full->deflateAll(PNG_COMPRESSION_LEVEL, false);
            decided_ = true;
            level_ = full->out.size() * 100 < sample * PNG_WORTH_COMPRESSING_PERCENT
                         ? PNG_COMPRESSION_LEVEL
                         : Z_NO_COMPRESSION;
        } else {
            // Waits for this writer's oldest helper rather than deflate here
            // while helpers stand idle; deflates here when there is no helper
            // of its own to wait for, the other writers holding every place.
            while (!startHelper(*full)) {
                if (helpersRunning() == 0) {
                    full->deflateAll(level_, false);
                    break;
                }
                if (!writeOldest(false)) {
                    return false;
                }
            }
        }
        queue_.push_back(std::move(full));
        // Written in order as soon as they are done, and at most one segment
        // a helper waits in memory.
        while (!queue_.empty() && (queue_.front()->done() || queue_.size() > maxInQueue())) {
            if (!writeOldest(false)) {
                return false;
            }
        }
        return true;
    }

    bool startHelper(Segment& s)
    {
        if (helpersRunning() >= maxHelpers_ || !helperBudget().take()) {
            return false;
        }
        Segment* segment = &s;
        const int level = level_;
        try {
            s.helper = std::thread([segment, level]() {
                segment->deflateAll(level, false);
                segment->finished.store(true, std::memory_order_release);
                helperBudget().give();
            });
        } catch (const std::system_error&) {
            helperBudget().give();
            return false;
        }
        return true;
    }

    unsigned helpersRunning() const
    {
        unsigned n = 0;
        for (const auto& s : queue_) {
            n += s->helper.joinable() ? 1 : 0;
        }
        return n;
    }

    size_t maxInQueue() const
    {
        return std::min(maxHelpers_, helperBudget().size()) + size_t{1};
    }

    // Writes the oldest segment as one IDAT chunk: the zlib header before the
    // first, the adler32 of all the rows after the last.
    bool writeOldest(bool last)
    {
        std::unique_ptr<Segment> s = std::move(queue_.front());
        queue_.pop_front();
        s->wait();
        if (!s->ok) {
            error_ = "not enough memory to compress the PNG image";
            return false;
        }
        uint8_t header[2] = {};
        const size_t headerBytes = firstWritten_ ? 0 : sizeof header;
        if (!firstWritten_) {
            zlibHeader(decided_ ? level_ : PNG_COMPRESSION_LEVEL, header);
            firstWritten_ = true;
        }
        adler_ = adler32_combine(adler_, s->adler, static_cast<z_off_t>(s->rawLength));
        uint8_t trailer[4] = {};
        putBig32(trailer, static_cast<uint32_t>(adler_));
        const std::span<const uint8_t> before(header, headerBytes);
        const std::span<const uint8_t> after(trailer, last ? sizeof trailer : 0);
        uLong crc = crcOf("IDAT", before);
        crc = crc32_combine(crc, s->outCrc, static_cast<z_off_t>(s->out.size()));
        crc = crcAfter(crc, after);
        if (!putChunk("IDAT", before, s->out, after, crc)) {
            return false;
        }
        // Fresh buffers for every segment would cost a page fault every few
        // kilobytes; the written segment's serve the next ones.
        spare_.push_back(std::move(s->raw));
        spare_.push_back(std::move(s->out));
        return true;
    }

    std::vector<uint8_t> takeSpare()
    {
        if (spare_.empty()) {
            return {};
        }
        std::vector<uint8_t> buffer = std::move(spare_.back());
        spare_.pop_back();
        buffer.clear();
        return buffer;
    }

    bool put(std::span<const uint8_t> bytes)
    {
        if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
            error_ = "write failed: " + errnoText(errno);
            return false;
        }
        return true;
    }

    static uLong crcAfter(uLong crc, std::span<const uint8_t> bytes)
    {
        // zlib takes a null buffer as a request for the initial value.
        return bytes.empty() ? crc : crc32_z(crc, bytes.data(), bytes.size());
    }

    static uLong crcOf(const char* type, std::span<const uint8_t> bytes)
    {
        return crcAfter(crc32_z(0, reinterpret_cast<const Bytef*>(type), 4), bytes);
    }

    // A chunk of the three parts a, b and c, whose CRC (of the type and the
    // parts) is given.
    bool putChunk(const char* type, std::span<const uint8_t> a, std::span<const uint8_t> b,
                  std::span<const uint8_t> c, uLong crc)
    {
        uint8_t head[8];
        putBig32(head, static_cast<uint32_t>(a.size() + b.size() + c.size()));
        std::memcpy(head + 4, type, 4);
        uint8_t tail[4];
        putBig32(tail, static_cast<uint32_t>(crc));
        return put(head) && put(a) && put(b) && put(c) && put(tail);
    }

    bool chunk(const char* type, std::span<const uint8_t> data)
    {
        return putChunk(type, data, {}, {}, crcOf(type, data));
    }

    std::FILE* file_;
    size_t segmentBytes_;
    unsigned maxHelpers_;
    uint32_t height_ = 0;
    uint32_t rowBytes_ = 0;
    uint32_t rows_ = 0;
    bool filterRows_ = false;
    bool decided_ = false;
    bool broken_ = false;
    int level_ = PNG_COMPRESSION_LEVEL;
    bool firstWritten_ = false;
    uLong adler_ = 1;
    std::unique_ptr<Segment> current_;
    std::deque<std::unique_ptr<Segment>> queue_;  // closed, in file order
    std::vector<std::vector<uint8_t>> spare_;
};

}  // namespace

std::unique_ptr<RowWriter> makePngWriter(std::FILE* file, const PngWriterSettings& settings)
{
    return std::make_unique<PngWriter>(file, settings);
}

std::unique_ptr<RowWriter> makePngWriter(std::FILE* file)
{
    return makePngWriter(file, PngWriterSettings{});
}

}  // namespace wpgtool
