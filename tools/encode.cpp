// wpgtool encode: a PNG or netpbm image mapped onto a WPG palette and saved
// through the filter, in memory of about one index a pixel. Pass 1 reads the
// rows into the host layer's mapper and keeps their provisional indexes,
// packed as small as the input allows; the save then maps each kept row
// through the mapper's table as the filter asks for it. Only a reduction of
// more than 256 colours reads the input a second time, to map its rows.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include <sys/stat.h>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "commands.h"
#include "fs_util.h"
#include "image_io.h"
#include "raster.h"
#include "std_streams.h"

namespace wpgtool
{

namespace
{

constexpr uint32_t WPG_MAX_SIDE = 65535;

bool checkInput(const std::string& path, std::string& error)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        error = "cannot open: " + errnoText(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        error = "is a folder, not a file";
        return false;
    }
    return true;
}

// What the user can do about colours that do not fit.
std::string colourAdvice(const WpgHostMapRequest& request)
{
    if (request.depth == 0) {
        return " (use --reduce to reduce them by median cut)";
    }
    if (request.depth == 1) {
        return " (use --reduce to turn it into black and white, or --depth 4 or 8)";
    }
    return " (use --reduce to reduce them by median cut, or a larger --depth)";
}

// The smallest row depth that holds indexes below count.
int depthFor(size_t count)
{
    return count <= 2 ? 1 : count <= 16 ? 4 : 8;
}

// The image's indexes between the passes and the save: packed rows that
// grow as they arrive, so that a file claiming a huge image and holding few
// rows costs only those rows.
struct IndexStore {
    uint32_t width = 0;
    uint32_t height = 0;
    int depth = 8;
    size_t rowBytes = 0;
    PixelBuffer rows;

    // Row y, made room for.
    uint8_t* row(uint32_t y, std::string& error)
    {
        if (!rows.growUnset((uint64_t{y} + 1) * rowBytes, uint64_t{rowBytes} * height)) {
            error = "not enough memory to hold the image";
            return nullptr;
        }
        return rows.data() + size_t{y} * rowBytes;
    }
};

// Pass 1: every row into the mapper, its provisional indexes kept.
class MappingPass : public RowSink
{
  public:
    MappingPass(const WpgHostMapRequest& request, IndexStore& store)
        : request_(request), store_(store)
    {
    }
    MappingPass(const MappingPass&) = delete;
    MappingPass& operator=(const MappingPass&) = delete;
    ~MappingPass() override
    {
        wpgHostCloseMapper(mapper_);
    }

    bool begin(const ImageFormat& format, std::string& error) override
    {
        format_ = format;
        WpgHostPicture picture;
        std::memset(&picture, 0, sizeof picture);
        picture.width = format.width;
        picture.height = format.height;
        if (format.indexed) {
            picture.format = WPG_HOST_PIXELS_PALETTE;
            for (const Rgb& c : format.palette) {
                palette_.insert(palette_.end(), {c.r, c.g, c.b});
            }
            picture.paletteCount = static_cast<int32_t>(format.palette.size());
            picture.palette = palette_.data();
            picture.paletteAlpha = format.paletteAlpha.size() == format.palette.size()
                                       ? format.paletteAlpha.data()
                                       : nullptr;
        } else {
            picture.format = format.channels == 4 ? WPG_HOST_PIXELS_RGBA : WPG_HOST_PIXELS_RGB;
        }
        WpgHostError failure;
        if (wpgHostOpenMapper(&picture, &request_, &mapper_, &UNLIMITED, &failure) != WPG_HOST_OK) {
            error = failure.text;
            return false;
        }
        // Palette indexes are kept at the input's packed depth; colours get
        // provisional indexes of up to 256.
        store_.width = format.width;
        store_.height = format.height;
        store_.depth = format.indexed ? depthFor(format.palette.size()) : 8;
        store_.rowBytes = wpgHostPackedRowBytes(format.width, store_.depth);
        if (store_.depth != 8) {
            provisional_.resize(format.width);
        }
        return true;
    }

    // Indexes at 8 bits are decoded straight into their place.
    uint8_t* rowTarget(uint32_t y, std::string& error) override
    {
        return format_.indexed && store_.depth == 8 ? store_.row(y, error) : nullptr;
    }

    bool row(uint32_t y, const uint8_t* pixels, std::string& error) override
    {
        uint8_t* kept = store_.row(y, error);
        if (kept == nullptr) {
            return false;
        }
        uint8_t* out = store_.depth == 8 ? kept : provisional_.data();
        WpgHostError failure;
        if (wpgHostMapperFeed(mapper_, pixels, out, &failure) != WPG_HOST_OK) {
            error = failure.text;
            return false;
        }
        if (store_.depth != 8) {
            wpgHostPackRow(out, store_.width, store_.depth, kept);
        }
        return true;
    }

    WpgHostMapper* mapper() const
    {
        return mapper_;
    }
    const ImageFormat& format() const
    {
        return format_;
    }

  private:
    WpgHostMapRequest request_;
    IndexStore& store_;
    ImageFormat format_;
    std::vector<uint8_t> palette_;
    std::vector<uint8_t> provisional_;
    WpgHostMapper* mapper_ = nullptr;
};

// Pass 2 of a reduction: the same rows again, mapped to their final indexes
// in place of the provisional ones (kept at 8 bits, as colours are).
class FinalPass : public RowSink
{
  public:
    FinalPass(WpgHostMapper* mapper, const ImageFormat& first, IndexStore& store)
        : mapper_(mapper), first_(first), store_(store)
    {
    }

    bool begin(const ImageFormat& format, std::string& error) override
    {
        if (format.width != first_.width || format.height != first_.height ||
            format.indexed != first_.indexed || format.channels != first_.channels) {
            error = "changed while it was read";
            return false;
        }
        return true;
    }

    bool row(uint32_t y, const uint8_t* pixels, std::string& error) override
    {
        WpgHostError failure;
        if (wpgHostMapperMapRow(mapper_, pixels, store_.rows.data() + size_t{y} * store_.rowBytes,
                                &failure) != WPG_HOST_OK) {
            error = failure.text;
            return false;
        }
        return true;
    }

  private:
    WpgHostMapper* mapper_;
    const ImageFormat& first_;
    IndexStore& store_;
};

// The rows the filter asks for: kept rows through the table, packed at the
// output's depth.
struct SavedRows {
    const IndexStore* store;
    uint8_t table[256];
    bool identity;
    int depth;
    std::vector<uint8_t> indexes;
};

int32_t supplyRow(void* context, int32_t rowIndex, uint8_t* row)
{
    auto& s = *static_cast<SavedRows*>(context);
    const IndexStore& store = *s.store;
    const uint8_t* kept = store.rows.data() + static_cast<size_t>(rowIndex) * store.rowBytes;
    if (s.identity && store.depth == s.depth) {
        std::memcpy(row, kept, store.rowBytes);
        return WPG_HOST_OK;
    }
    if (store.depth == 8 && s.depth == 8) {
        for (uint32_t x = 0; x < store.width; ++x) {
            row[x] = s.table[kept[x]];
        }
        return WPG_HOST_OK;
    }
    wpgHostUnpackRow(kept, store.width, store.depth, s.indexes.data());
    if (!s.identity) {
        for (uint8_t& index : s.indexes) {
            index = s.table[index];
        }
    }
    wpgHostPackRow(s.indexes.data(), store.width, s.depth, row);
    return WPG_HOST_OK;
}

// A copy of a descriptor as a stream read from its start.
std::FILE* streamOf(int fd)
{
#if defined(_WIN32)
    const int copy = _dup(fd);
    std::FILE* f = copy < 0 ? nullptr : _fdopen(copy, "rb");
    if (f == nullptr && copy >= 0) {
        _close(copy);
    }
#else
    const int copy = ::dup(fd);
    std::FILE* f = copy < 0 ? nullptr : ::fdopen(copy, "rb");
    if (f == nullptr && copy >= 0) {
        ::close(copy);
    }
#endif
    if (f != nullptr) {
        std::rewind(f);
    }
    return f;
}

// The input, readable twice when a reduction may need it: standard input
// and pipes are spooled to a temporary file first then.
class Input
{
  public:
    bool open(const std::string& path, bool twice, std::string& error)
    {
        path_ = path;
        return !twice || spool_.open(path, error);
    }

    bool read(RowSink& sink, std::vector<std::string>& notes, std::string& error)
    {
        if (!spool_.spooled()) {
            return readImageRows(path_, WPG_MAX_SIDE, sink, notes, error);
        }
        std::FILE* f = streamOf(spool_.source().descriptor);
        if (f == nullptr) {
            error = "cannot read back the temporary file: " + errnoText(errno);
            return false;
        }
        const bool ok = readImageRows(f, WPG_MAX_SIDE, sink, notes, error);
        std::fclose(f);
        return ok;
    }

  private:
    std::string path_;
    InputFile spool_;
};

bool save(const WpgHostFilter* filter, const std::string& output, const WpgHostSaveImage& image,
          SavedRows& rows, bool force, std::string& error)
{
    WpgHostError failure;
    if (isStdName(output)) {
        // The filter seeks back to fill in the bitmap's length, so the file
        // is made in an anonymous temporary file and copied out.
        const int fd = createAnonymousFile();
        if (fd < 0) {
            error = "cannot create a temporary file for standard output: " + errnoText(errno);
            return false;
        }
        WpgHostDestination destination = wpgHostDescriptorDestination(fd);
        bool ok = wpgHostSaveRows(filter, &destination, &image, supplyRow, &rows, &UNLIMITED,
                                  &failure) == WPG_HOST_OK;
        if (!ok) {
            error = failure.text;
        } else {
            setBinaryMode(stdout);
            ok = copyToStream(fd, stdout, error);
        }
        closeAnonymousFile(fd);
        return ok;
    }
    PendingOutput pending;
    if (!pending.create(output, error)) {
        return false;
    }
    const std::string temp = pending.tempPath();
    WpgHostDestination destination = wpgHostFileDestination(temp.c_str());
    if (wpgHostSaveRows(filter, &destination, &image, supplyRow, &rows, &UNLIMITED, &failure) !=
        WPG_HOST_OK) {
        error = failure.text;
        return false;
    }
    return pending.commit(force, error);
}

bool encode(const WpgHostFilter* filter, const std::string& input, const std::string& output,
            const WpgHostMapRequest& request, bool force, std::vector<std::string>& notes,
            std::string& error)
{
    Input source;
    if (!source.open(input, request.reduce != 0, error)) {
        return false;
    }
    IndexStore store;
    MappingPass first(request, store);
    if (!source.read(first, notes, error)) {
        return false;
    }
    WpgHostMapped mapped{};
    WpgHostError failure;
    const int32_t status = wpgHostMapperDecide(first.mapper(), &mapped, &failure);
    if (mapped.flattened) {
        notes.push_back("transparency flattened onto a white background");
    }
    if (status != WPG_HOST_OK) {
        error = failure.text;
        if (status == WPG_HOST_ERR_COLOURS) {
            error += colourAdvice(request);
        }
        return false;
    }
    SavedRows rows{&store, {}, true, mapped.depth, std::vector<uint8_t>(store.width)};
    if (const uint8_t* table = wpgHostMapperTable(first.mapper())) {
        std::memcpy(rows.table, table, sizeof rows.table);
        for (size_t i = 0; i < (size_t{1} << store.depth); ++i) {
            rows.identity = rows.identity && table[i] == i;
        }
    } else {
        FinalPass second(first.mapper(), first.format(), store);
        if (!source.read(second, notes, error)) {
            return false;
        }
    }
    if (mapped.reduced) {
        notes.push_back(
            mapped.depth == 1
                ? std::string("colours turned into black and white by luminance")
                : "reduced " +
                      (mapped.sourceColours > 256 ? std::string("more than 256")
                                                  : std::to_string(mapped.sourceColours)) +
                      " colours to " + std::to_string(mapped.colorsUsed) + " by median cut");
    }
    const WpgHostSaveImage image = wpgHostMappedImage(&mapped);
    return save(filter, output, image, rows, force, error);
}

}  // namespace

bool encodeFile(const WpgHostFilter* filter, const std::string& input, const std::string& output,
                const WpgHostMapRequest& request, bool force, std::vector<std::string>& notes,
                std::string& error)
{
    if (!isStdName(input) && !checkInput(input, error)) {
        return false;
    }
    if (!isStdName(output) && !force && pathExists(output)) {
        error = output + " already exists (use --force to overwrite it)";
        return false;
    }
    try {
        return encode(filter, input, output, request, force, notes, error);
    } catch (const std::bad_alloc&) {
        error = "not enough memory to hold the image";
        return false;
    }
}

}  // namespace wpgtool
