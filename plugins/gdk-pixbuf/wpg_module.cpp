// The gdk-pixbuf loader module for WPG images: its format description and its
// vtable.  gdk-pixbuf pushes the bytes of an incremental load in chunks of any
// size while the filter pulls a file by name, so the module collects the
// chunks and decodes once they are all in, at stop_load, from the host
// layer's memory source.  Meanwhile the record lister, run on the collected
// prefix at doubling sizes only, finds the bitmap's head, so size-prepared is
// emitted as soon as the size is known and a caller that wants only the size
// (0 x 0) can stop before the rest arrives.
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "byte_store.h"
#include "host_filter.h"
#include "wpg_decode.h"
#include "wpg_module.h"
#include "wpg_save.h"

namespace wpgpixbuf
{

namespace
{

constexpr size_t WPG_HEADER_BYTES = 16;
// The smallest number of bytes a record can add before a bitmap's head is
// complete: type, one length byte, the five words.
constexpr size_t MIN_BITMAP_HEAD_BYTES = 12;
// How far into a file the lister looks for the bitmap's head; a head further
// in is found by the decoding at stop_load.
constexpr size_t LISTING_LIMIT = 1024 * 1024;
constexpr size_t READ_CHUNK = ByteStore::BLOCK_SIZE;

struct IncrementalLoad {
    LoadCallbacks callbacks;
    ByteStore bytes;
    size_t nextListing = WPG_HEADER_BYTES;
    OutputSize size;
    bool failed = false;
    std::string failure;  // repeated at stop_load
    GdkPixbufError failureCode = GDK_PIXBUF_ERROR_FAILED;
};

gboolean fail(IncrementalLoad& load, GError* error, GError** out)
{
    load.failed = true;
    load.failure = error->message;
    load.failureCode = static_cast<GdkPixbufError>(error->code);
    g_propagate_error(out, error);
    return FALSE;
}

// The host layer's sentence for bytes that cannot be loaded, from a load of
// them that stops at the first row.
GError* loadError(const uint8_t* data, size_t size)
{
    GError* error = nullptr;
    const WpgHostFilter* filter = hostFilter(&error);
    if (!filter) {
        return error;
    }
    const WpgHostSource source = wpgHostMemorySource(data, size);
    WpgHostImage image{};
    WpgHostError hostError{};
    const WpgHostLimits limits{0, 0};  // as the load itself
    const int32_t status = wpgHostLoadRows(
        filter, &source, [](void*, const WpgHostImage*, int32_t, const uint8_t*) { return 0; },
        nullptr, &image, &limits, &hostError);
    if (status == WPG_HOST_OK || status == WPG_HOST_ERR_STOPPED) {
        g_set_error_literal(&error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                            "not a WPG version 1 raster file with a 1, 4 or 8-bit bitmap");
    } else {
        setHostError(&error, hostError);
    }
    return error;
}

// Lists the records of the bytes so far; once the first bitmap's head is
// there, checks it and asks the caller for the size it wants.
gboolean listPrefix(IncrementalLoad& load, GError** error)
{
    const size_t count = std::min(load.bytes.size(), LISTING_LIMIT);
    std::vector<uint8_t> prefix;
    try {
        prefix.resize(count);
    } catch (const std::bad_alloc&) {
        GError* e = nullptr;
        g_set_error_literal(&e, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                            "not enough memory to read the image");
        return fail(load, e, error);
    }
    load.bytes.copyPrefix(prefix.data(), count);
    WpgHostListing listing{};
    WpgHostError hostError{};
    // Only the first bitmap matters, and the listing reports it whatever it keeps.
    if (wpgHostListRecords(prefix.data(), count, 1, &listing, &hostError) != WPG_HOST_OK) {
        GError* e = nullptr;
        setHostError(&e, hostError);
        return fail(load, e, error);
    }
    const int32_t problems = listing.problems;
    const bool haveBitmap = listing.bitmapIndex >= 0;
    const int32_t depth = listing.depth;
    const auto width = static_cast<uint32_t>(std::max(listing.width, 0));
    const auto height = static_cast<uint32_t>(std::max(listing.height, 0));
    const uint64_t endOffset = listing.endOffset;
    wpgHostFreeListing(&listing);

    if ((problems & (WPG_HOST_LIST_NOT_WPG | WPG_HOST_LIST_NO_BITMAP)) ||
        (haveBitmap && depth != 1 && depth != 4 && depth != 8)) {
        return fail(load, loadError(prefix.data(), count), error);
    }
    if (!haveBitmap) {
        load.nextListing = count >= LISTING_LIMIT
                               ? SIZE_MAX
                               : std::max<size_t>(2 * count, endOffset + MIN_BITMAP_HEAD_BYTES);
        return TRUE;
    }
    GError* e = nullptr;
    if (!chooseOutputSize(load.callbacks, width, height, load.size, &e)) {
        return fail(load, e, error);
    }
    return TRUE;
}

gpointer beginLoad(GdkPixbufModuleSizeFunc sizeFunc, GdkPixbufModulePreparedFunc preparedFunc,
                   GdkPixbufModuleUpdatedFunc updatedFunc, gpointer userData, GError** error)
{
    auto* load = new (std::nothrow) IncrementalLoad;
    if (!load) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                            "not enough memory to start loading the image");
        return nullptr;
    }
    load->callbacks = LoadCallbacks{sizeFunc, preparedFunc, updatedFunc, userData};
    return load;
}

gboolean loadIncrement(gpointer context, const guchar* buffer, guint size, GError** error)
{
    auto& load = *static_cast<IncrementalLoad*>(context);
    if (load.failed) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, load.failureCode, load.failure.c_str());
        return FALSE;
    }
    if (load.size.stop) {
        return TRUE;  // only the size was wanted; the rest is not kept
    }
    if (!load.bytes.append(buffer, size)) {
        GError* e = nullptr;
        g_set_error_literal(&e, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                            "not enough memory to read the image");
        return fail(load, e, error);
    }
    if (!load.size.chosen && load.bytes.size() >= load.nextListing) {
        return listPrefix(load, error);
    }
    return TRUE;
}

gboolean stopLoad(gpointer context, GError** error)
{
    std::unique_ptr<IncrementalLoad> load(static_cast<IncrementalLoad*>(context));
    if (load->failed) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, load->failureCode, load->failure.c_str());
        return FALSE;
    }
    if (load->size.stop) {
        return TRUE;
    }
    const size_t size = load->bytes.size();
    std::unique_ptr<uint8_t[]> data = load->bytes.take();
    if (size > 0 && !data) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                            "not enough memory to read the image");
        return FALSE;
    }
    GError* e = nullptr;
    GdkPixbuf* pixbuf = decodeWpg(data.get(), size, load->callbacks, load->size, &e);
    if (pixbuf) {
        g_object_unref(pixbuf);  // the loader took its own reference when it was prepared
        return TRUE;
    }
    if (!e) {
        return TRUE;  // the caller asked for 0 x 0
    }
    g_propagate_error(error, e);
    return FALSE;
}

GdkPixbuf* loadFile(FILE* file, GError** error)
{
    ByteStore bytes;
    std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[READ_CHUNK]);
    if (!chunk) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                            "not enough memory to read the image");
        return nullptr;
    }
    size_t n;
    while ((n = std::fread(chunk.get(), 1, READ_CHUNK, file)) > 0) {
        if (!bytes.append(chunk.get(), n)) {
            g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                                "not enough memory to read the image");
            return nullptr;
        }
    }
    if (std::ferror(file)) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                            "the file cannot be read");
        return nullptr;
    }
    chunk.reset();
    const size_t size = bytes.size();
    std::unique_ptr<uint8_t[]> data = bytes.take();
    if (size > 0 && !data) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                            "not enough memory to read the image");
        return nullptr;
    }
    OutputSize outputSize;
    return decodeWpg(data.get(), size, LoadCallbacks{}, outputSize, error);
}

// The signature bytes FF 'W' 'P' 'C', the data offset and product type
// (masked: the prefix cannot hold their zero bytes), the image file type 0x16
// and major version 1.
GdkPixbufModulePattern SIGNATURE[] = {
    {const_cast<char*>("\xffWPCxxxxx\x16\x01"), const_cast<char*>("    xxxxx  "), 100},
    {nullptr, nullptr, 0}};
const gchar* MIME_TYPES[] = {"application/x-wpg", nullptr};
const gchar* EXTENSIONS[] = {"wpg", nullptr};

}  // namespace

}  // namespace wpgpixbuf

extern "C" {

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module)
{
    module->load = wpgpixbuf::loadFile;
    module->begin_load = wpgpixbuf::beginLoad;
    module->load_increment = wpgpixbuf::loadIncrement;
    module->stop_load = wpgpixbuf::stopLoad;
    module->save = wpgpixbuf::saveFile;
    module->save_to_callback = wpgpixbuf::saveToCallback;
    module->is_save_option_supported = wpgpixbuf::isSaveOptionSupported;
}

G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info)
{
    info->name = const_cast<gchar*>("wpg");
    info->signature = wpgpixbuf::SIGNATURE;
    info->domain = nullptr;
    info->description = const_cast<gchar*>("WPG raster image");
    info->mime_types = const_cast<gchar**>(wpgpixbuf::MIME_TYPES);
    info->extensions = const_cast<gchar**>(wpgpixbuf::EXTENSIONS);
    info->flags = GDK_PIXBUF_FORMAT_THREADSAFE | GDK_PIXBUF_FORMAT_WRITABLE;
    info->license = const_cast<gchar*>("same as wpgflt");
}
}
