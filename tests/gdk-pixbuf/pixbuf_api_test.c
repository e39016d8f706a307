/* The WPG loader through gdk-pixbuf's public API, as a GTK program uses it:
 * whole-file and incremental loads in chunks of many sizes, the size the
 * caller asks for, file info, saving with options, and bad input.  Pixels are
 * judged against wpgtool's own decode of the same file (a PNG read back by
 * gdk-pixbuf's built-in PNG loader); error messages against wpgtool's.
 *
 * Environment: WPGTOOL (the tool), WPG_SAMPLES (the samples folder),
 * GDK_PIXBUF_MODULE_FILE (a cache naming the WPG loader), XDG_DATA_DIRS and
 * XDG_DATA_HOME (a MIME database with the WPG package).
 *
 * With arguments "--roundtrip FILE..." it only loads each file, saves it as
 * WPG, loads that back and compares, printing one line per file: the check
 * the install test runs against an installed tree. */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <stdio.h>
#include <string.h>

static const char* tool_path;
static const char* samples_dir;
static char* work_dir;

/* ---- WPG files built byte by byte ------------------------------------------ */

static void put8(GByteArray* b, unsigned v)
{
    guint8 c = (guint8)v;
    g_byte_array_append(b, &c, 1);
}

static void put16(GByteArray* b, unsigned v)
{
    put8(b, v & 0xFF);
    put8(b, (v >> 8) & 0xFF);
}

static GByteArray* wpg_header(unsigned file_type, unsigned major)
{
    static const guint8 signature[4] = {0xFF, 'W', 'P', 'C'};
    GByteArray* b = g_byte_array_new();
    g_byte_array_append(b, signature, 4);
    put16(b, 16);
    put16(b, 0);
    put8(b, 1);
    put8(b, file_type);
    put8(b, major);
    put8(b, 0);
    put16(b, 0);
    put16(b, 0);
    return b;
}

static void wpg_length(GByteArray* b, size_t n)
{
    if (n < 0xFF) {
        put8(b, (unsigned)n);
    } else if (n < 0x8000) {
        put8(b, 0xFF);
        put16(b, (unsigned)n);
    } else {
        put8(b, 0xFF);
        put16(b, (unsigned)((n >> 16) | 0x8000));
        put16(b, (unsigned)(n & 0xFFFF));
    }
}

static void wpg_start(GByteArray* b, unsigned w, unsigned h)
{
    put8(b, 0x0F);
    put8(b, 6);
    put8(b, 1);
    put8(b, 0);
    put16(b, w);
    put16(b, h);
}

static void wpg_colour_map(GByteArray* b, unsigned start, unsigned count, const guint8* rgb)
{
    put8(b, 0x0E);
    wpg_length(b, 4 + 3 * (size_t)count);
    put16(b, start);
    put16(b, count);
    g_byte_array_append(b, rgb, 3 * count);
}

/* A bitmap record (0x0B, or 0x14 with its 10 leading bytes) with the given
 * packet bytes, always in the long length form as the filter writes it. */
static void wpg_bitmap(GByteArray* b, unsigned type, unsigned w, unsigned h, unsigned depth,
                       const guint8* packets, size_t n)
{
    const size_t lead = type == 0x14 ? 10 : 0;
    const size_t length = lead + 10 + n;
    size_t i;
    put8(b, type);
    put8(b, 0xFF);
    put16(b, (unsigned)((length >> 16) | 0x8000));
    put16(b, (unsigned)(length & 0xFFFF));
    for (i = 0; i < lead; ++i) {
        put8(b, 0);
    }
    put16(b, w);
    put16(b, h);
    put16(b, depth);
    put16(b, 75);
    put16(b, 75);
    g_byte_array_append(b, packets, (guint)n);
}

static void wpg_end(GByteArray* b)
{
    put8(b, 0x10);
    put8(b, 0);
}

static size_t row_bytes(unsigned w, unsigned depth)
{
    return depth == 1 ? (w + 7) / 8 : depth == 4 ? (w + 1) / 2 : w;
}

/* Packet bytes for packed rows: literal packets of up to 127 bytes, and a run
 * packet wherever four or more bytes repeat. */
static GByteArray* encode_rows(const guint8* rows, size_t per_row, unsigned h)
{
    GByteArray* p = g_byte_array_new();
    unsigned y;
    for (y = 0; y < h; ++y) {
        const guint8* r = rows + y * per_row;
        size_t x = 0;
        while (x < per_row) {
            size_t run = 1;
            while (x + run < per_row && run < 127 && r[x + run] == r[x]) {
                ++run;
            }
            if (run >= 4) {
                put8(p, 0x80 | (unsigned)run);
                put8(p, r[x]);
                x += run;
            } else {
                size_t n = per_row - x < 127 ? per_row - x : 127;
                put8(p, (unsigned)n);
                g_byte_array_append(p, r + x, (guint)n);
                x += n;
            }
        }
    }
    return p;
}

static char* write_temp(const char* name, const guint8* data, size_t size)
{
    char* path = g_build_filename(work_dir, name, NULL);
    GError* error = NULL;
    g_assert_true(g_file_set_contents(path, (const char*)data, (gssize)size, &error));
    g_assert_no_error(error);
    return path;
}

/* ---- wpgtool as the judge --------------------------------------------------- */

/* Runs wpgtool with the arguments; returns its exit status and its standard
 * error (caller frees). */
static int run_tool(const char* const* args, char** err)
{
    const char* argv[16];
    int n = 0, status = 0;
    char* out = NULL;
    GError* error = NULL;
    argv[n++] = tool_path;
    while (*args) {
        argv[n++] = *args++;
    }
    argv[n] = NULL;
    g_assert_true(g_spawn_sync(NULL, (char**)argv, NULL, G_SPAWN_DEFAULT, NULL, NULL, &out, err,
                               &status, &error));
    g_assert_no_error(error);
    g_free(out);
    return g_spawn_check_wait_status(status, NULL) ? 0 : 1;
}

/* wpgtool's decode of the file, read back as a pixbuf. */
static GdkPixbuf* tool_decode(const char* wpg)
{
    char* base = g_path_get_basename(wpg);
    char* name = g_strconcat(base, ".tool.png", NULL);
    char* png = g_build_filename(work_dir, name, NULL);
    const char* args[] = {"decode", "--force", "-o", png, wpg, NULL};
    char* err = NULL;
    GError* error = NULL;
    GdkPixbuf* pixbuf;
    if (run_tool(args, &err) != 0) {
        g_error("wpgtool decode %s failed: %s", wpg, err);
    }
    pixbuf = gdk_pixbuf_new_from_file(png, &error);
    g_assert_no_error(error);
    g_free(err);
    g_free(base);
    g_free(name);
    g_free(png);
    return pixbuf;
}

/* wpgtool's sentence for a file it cannot decode: "wpgtool: FILE: sentence". */
static char* tool_sentence(const char* wpg)
{
    char* png = g_build_filename(work_dir, "refused.png", NULL);
    const char* args[] = {"decode", "--force", "-o", png, wpg, NULL};
    char* err = NULL;
    char* prefix = g_strconcat("wpgtool: ", wpg, ": ", NULL);
    char* sentence;
    g_assert_cmpint(run_tool(args, &err), ==, 1);
    g_assert_true(g_str_has_prefix(err, prefix));
    sentence = g_strdup(err + strlen(prefix));
    g_strchomp(sentence);
    g_free(err);
    g_free(prefix);
    g_free(png);
    return sentence;
}

/* ---- comparing pixbufs -------------------------------------------------------- */

static guint8 channel(const GdkPixbuf* p, int x, int y, int c)
{
    const guint8* row = gdk_pixbuf_read_pixels(p) + (gsize)y * gdk_pixbuf_get_rowstride(p);
    return row[x * gdk_pixbuf_get_n_channels(p) + c];
}

/* Same size and the same RGB at every pixel, within tolerance; says where not. */
static void assert_same_pixels(const GdkPixbuf* got, const GdkPixbuf* want, int tolerance,
                               const char* what)
{
    int x, y, c;
    g_assert_nonnull(got);
    if (gdk_pixbuf_get_width(got) != gdk_pixbuf_get_width(want) ||
        gdk_pixbuf_get_height(got) != gdk_pixbuf_get_height(want)) {
        g_error("%s: %d x %d, want %d x %d", what, gdk_pixbuf_get_width(got),
                gdk_pixbuf_get_height(got), gdk_pixbuf_get_width(want),
                gdk_pixbuf_get_height(want));
    }
    for (y = 0; y < gdk_pixbuf_get_height(want); ++y) {
        for (x = 0; x < gdk_pixbuf_get_width(want); ++x) {
            for (c = 0; c < 3; ++c) {
                const int d = (int)channel(got, x, y, c) - (int)channel(want, x, y, c);
                if (d > tolerance || d < -tolerance) {
                    g_error("%s: pixel (%d, %d) channel %d is %u, want %u", what, x, y, c,
                            channel(got, x, y, c), channel(want, x, y, c));
                }
            }
        }
    }
}

/* ---- incremental loads ---------------------------------------------------------- */

typedef struct {
    gsize fed;            /* bytes written so far */
    gssize sized_at;      /* bytes written when size-prepared came, or -1 */
    int width, height;    /* as size-prepared gave them */
    int want_w, want_h;   /* size to ask for (0: keep) */
    int ask_zero;         /* ask for 0 x 0 */
    int by_type;          /* make the loader for the type instead of sniffing */
    int prepared;         /* area-prepared signals */
    GArray* rows_updated; /* per pixbuf row: how often area-updated covered it */
} LoadWatch;

static void on_size_prepared(GdkPixbufLoader* loader, int w, int h, gpointer data)
{
    LoadWatch* watch = data;
    watch->sized_at = (gssize)watch->fed;
    watch->width = w;
    watch->height = h;
    if (watch->ask_zero) {
        gdk_pixbuf_loader_set_size(loader, 0, 0);
    } else if (watch->want_w > 0) {
        gdk_pixbuf_loader_set_size(loader, watch->want_w, watch->want_h);
    }
}

static void on_area_prepared(GdkPixbufLoader* loader, gpointer data)
{
    LoadWatch* watch = data;
    GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader);
    ++watch->prepared;
    g_array_set_size(watch->rows_updated, (guint)gdk_pixbuf_get_height(p));
}

static void on_area_updated(GdkPixbufLoader* loader, int x, int y, int w, int h, gpointer data)
{
    LoadWatch* watch = data;
    int i;
    (void)loader;
    (void)x;
    (void)w;
    for (i = y; i < y + h && i < (int)watch->rows_updated->len; ++i) {
        ++g_array_index(watch->rows_updated, int, i);
    }
}

static void watch_init(LoadWatch* watch)
{
    memset(watch, 0, sizeof *watch);
    watch->sized_at = -1;
    watch->rows_updated = g_array_new(FALSE, TRUE, sizeof(int));
}

/* Feeds the bytes to a loader chosen by MIME sniffing, chunk bytes at a time.
 * Returns the pixbuf (a new reference) or NULL with *error set. */
static GdkPixbuf* load_in_chunks(const guint8* data, gsize size, gsize chunk, LoadWatch* watch,
                                 GError** error)
{
    /* A loader without a type holds back the first 4 KiB to sniff them; one
     * made for the type passes every chunk on as it comes. */
    GdkPixbufLoader* loader =
        watch->by_type ? gdk_pixbuf_loader_new_with_type("wpg", NULL) : gdk_pixbuf_loader_new();
    GdkPixbuf* pixbuf = NULL;
    gboolean ok = TRUE;
    gsize at = 0;
    g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), watch);
    g_signal_connect(loader, "area-prepared", G_CALLBACK(on_area_prepared), watch);
    g_signal_connect(loader, "area-updated", G_CALLBACK(on_area_updated), watch);
    while (ok && at < size) {
        const gsize n = size - at < chunk ? size - at : chunk;
        ok = gdk_pixbuf_loader_write(loader, data + at, n, error);
        at += n;
        watch->fed = at;
    }
    if (ok) {
        GdkPixbufFormat* format;
        ok = gdk_pixbuf_loader_close(loader, error);
        format = gdk_pixbuf_loader_get_format(loader);
        g_assert_nonnull(format);
        g_assert_cmpstr(gdk_pixbuf_format_get_name(format), ==, "wpg");
    } else {
        gdk_pixbuf_loader_close(loader, NULL);
    }
    if (ok && gdk_pixbuf_loader_get_pixbuf(loader)) {
        pixbuf = g_object_ref(gdk_pixbuf_loader_get_pixbuf(loader));
    }
    g_object_unref(loader);
    return pixbuf;
}

static const gsize CHUNKS[] = {1, 7, 65536};

/* Loads the file whole and in every chunk size, each equal to wpgtool's decode. */
static void check_file_loads(const char* path)
{
    GdkPixbuf* want = tool_decode(path);
    GError* error = NULL;
    GdkPixbuf* whole = gdk_pixbuf_new_from_file(path, &error);
    guint8* data = NULL;
    gsize size = 0;
    size_t i;
    g_assert_no_error(error);
    assert_same_pixels(whole, want, 0, path);
    g_assert_false(gdk_pixbuf_get_has_alpha(whole));
    g_object_unref(whole);

    g_assert_true(g_file_get_contents(path, (char**)&data, &size, NULL));
    for (i = 0; i < G_N_ELEMENTS(CHUNKS); ++i) {
        LoadWatch watch;
        GdkPixbuf* got;
        char what[512];
        guint row;
        watch_init(&watch);
        got = load_in_chunks(data, size, CHUNKS[i], &watch, &error);
        g_snprintf(what, sizeof what, "%s in %" G_GSIZE_FORMAT "-byte chunks", path, CHUNKS[i]);
        g_assert_no_error(error);
        assert_same_pixels(got, want, 0, what);
        g_assert_cmpint(watch.width, ==, gdk_pixbuf_get_width(want));
        g_assert_cmpint(watch.height, ==, gdk_pixbuf_get_height(want));
        g_assert_cmpint(watch.prepared, ==, 1);
        for (row = 0; row < watch.rows_updated->len; ++row) {
            if (g_array_index(watch.rows_updated, int, row) != 1) {
                g_error("%s: row %u updated %d times", what, row,
                        g_array_index(watch.rows_updated, int, row));
            }
        }
        g_array_free(watch.rows_updated, TRUE);
        g_object_unref(got);
    }
    g_free(data);
    g_object_unref(want);
}

/* ---- the tests ------------------------------------------------------------------------ */

static const char* const SAMPLES[] = {"rings-1bit.wpg", "wheel-4bit.wpg", "gradient-8bit.wpg",
                                      "plasma-8bit.wpg"};

static char* sample_path(const char* name)
{
    return g_build_filename(samples_dir, name, NULL);
}

static void test_samples(void)
{
    size_t i;
    for (i = 0; i < G_N_ELEMENTS(SAMPLES); ++i) {
        char* path = sample_path(SAMPLES[i]);
        check_file_loads(path);
        g_free(path);
    }
}

/* Depths and colour maps: each case a bitmap of odd width whose pixels walk
 * through every index of its depth. */
typedef struct {
    const char* name;
    unsigned depth;
    unsigned width, height;
    int map_start, map_count; /* map_count 0: no colour map */
    int colour0_red;          /* red of colour 0, for the depth-1 rule */
    unsigned record;          /* 0x0B or 0x14 */
} DepthCase;

static const DepthCase DEPTH_CASES[] = {
    {"d1-black-first", 1, 13, 5, 0, 2, 0x00, 0x0B},
    {"d1-white-first", 1, 13, 5, 0, 2, 0x80, 0x0B},
    {"d1-no-map", 1, 9, 3, 0, 0, 0, 0x0B},
    {"d4-full-map", 4, 17, 6, 0, 16, 0x10, 0x0B},
    {"d4-five-colours", 4, 7, 4, 0, 5, 0x20, 0x0B},
    {"d8-no-map", 8, 31, 9, 0, 0, 0, 0x0B},
    {"d8-map-from-250", 8, 40, 7, 250, 10, 0x30, 0x0B},
    {"d8-bitmap2", 8, 13, 3, 0, 256, 0x40, 0x14},
};

static GByteArray* depth_case_file(const DepthCase* c)
{
    const size_t per_row = row_bytes(c->width, c->depth);
    guint8* rows = g_malloc0(per_row * c->height);
    guint8 map[3 * 256];
    GByteArray* packets;
    GByteArray* file = wpg_header(0x16, 1);
    unsigned x, y;
    for (y = 0; y < c->height; ++y) {
        for (x = 0; x < c->width; ++x) {
            const unsigned v = (x * 7 + y * 3) & ((1u << c->depth) - 1);
            guint8* b = rows + y * per_row;
            if (c->depth == 1) {
                b[x / 8] |= (guint8)(v << (7 - x % 8));
            } else if (c->depth == 4) {
                b[x / 2] |= (guint8)(x % 2 ? v : v << 4);
            } else {
                b[x] = (guint8)v;
            }
        }
    }
    for (x = 0; x < 3 * 256; ++x) {
        map[x] = (guint8)(x * 37 + 11);
    }
    map[0] = (guint8)c->colour0_red;
    packets = encode_rows(rows, per_row, c->height);
    wpg_start(file, c->width, c->height);
    if (c->map_count > 0) {
        wpg_colour_map(file, (unsigned)c->map_start, (unsigned)c->map_count, map);
    }
    wpg_bitmap(file, c->record, c->width, c->height, c->depth, packets->data, packets->len);
    wpg_end(file);
    g_byte_array_free(packets, TRUE);
    g_free(rows);
    return file;
}

static void test_depths_and_colour_maps(void)
{
    size_t i;
    for (i = 0; i < G_N_ELEMENTS(DEPTH_CASES); ++i) {
        GByteArray* file = depth_case_file(&DEPTH_CASES[i]);
        char* name = g_strconcat(DEPTH_CASES[i].name, ".wpg", NULL);
        char* path = write_temp(name, file->data, file->len);
        check_file_loads(path);
        g_free(path);
        g_free(name);
        g_byte_array_free(file, TRUE);
    }
}

/* Row-repeat packets and empty 0xFF runs decode as wpgtool decodes them. */
static void test_repeats_and_runs(void)
{
    static const guint8 packets[] = {
        0x02, 0xF0, 0x0F,       /* row 0 */
        0x80, 0x00, 0x82, 0x3C, /* row 1: an empty 0xFF run, then a run */
        0x00, 0x02,             /* rows 2 to 4: row 1 again */
        0x80, 0x02,             /* row 5: 0xFF 0xFF */
    };
    static const guint8 bw[] = {0, 0, 0, 255, 255, 255};
    GByteArray* file = wpg_header(0x16, 1);
    char* path;
    wpg_colour_map(file, 0, 2, bw);
    wpg_bitmap(file, 0x0B, 16, 6, 1, packets, sizeof packets);
    wpg_end(file);
    path = write_temp("repeats.wpg", file->data, file->len);
    check_file_loads(path);
    g_free(path);
    g_byte_array_free(file, TRUE);
}

/* size-prepared comes as soon as the bitmap's head is in, long before the
 * pixel data; the chosen size holds through area-prepared. */
static void test_size_prepared_early(void)
{
    char* path = sample_path("plasma-8bit.wpg");
    guint8* data = NULL;
    gsize size = 0;
    LoadWatch watch;
    GError* error = NULL;
    GdkPixbuf* got;
    /* The 8-bit colour map ends at 800; the bitmap's head at 816. */
    const gssize head_end = 816;
    g_assert_true(g_file_get_contents(path, (char**)&data, &size, NULL));
    watch_init(&watch);
    watch.by_type = 1;
    got = load_in_chunks(data, size, 1, &watch, &error);
    g_assert_no_error(error);
    g_assert_cmpint(watch.sized_at, >=, head_end);
    g_assert_cmpint(watch.sized_at, <=, 2 * head_end);
    g_assert_cmpint((gsize)watch.sized_at, <, size / 4);
    g_object_unref(got);
    g_array_free(watch.rows_updated, TRUE);
    g_free(data);
    g_free(path);
}

/* A bitmap behind more than a mebibyte of other records: the size is found
 * by the decoding once all bytes are in, and the image is the same. */
static void test_bitmap_far_in(void)
{
    static const guint8 bw[] = {0, 0, 0, 255, 255, 255};
    static const guint8 packets[] = {0x02, 0xF0, 0x0F, 0x00, 0x02};
    const size_t filler = 1100 * 1024;
    GByteArray* file = wpg_header(0x16, 1);
    guint8* zeros = g_malloc0(filler);
    char* path;
    LoadWatch watch;
    GError* error = NULL;
    GdkPixbuf* got;
    GdkPixbuf* want;
    put8(file, 0x01); /* a record of a type the reader skips */
    wpg_length(file, filler);
    g_byte_array_append(file, zeros, (guint)filler);
    wpg_colour_map(file, 0, 2, bw);
    wpg_bitmap(file, 0x0B, 16, 4, 1, packets, sizeof packets);
    wpg_end(file);
    path = write_temp("far-in.wpg", file->data, file->len);
    want = tool_decode(path);
    watch_init(&watch);
    watch.by_type = 1;
    got = load_in_chunks(file->data, file->len, 65536, &watch, &error);
    g_assert_no_error(error);
    assert_same_pixels(got, want, 0, "bitmap far in");
    g_assert_cmpint(watch.sized_at, ==, (gssize)file->len);
    g_object_unref(got);
    g_object_unref(want);
    g_array_free(watch.rows_updated, TRUE);
    g_free(path);
    g_free(zeros);
    g_byte_array_free(file, TRUE);
}

/* A caller that only wants the size asks for 0 x 0: the load stops there,
 * without an error and without a pixbuf; get_file_info works that way. */
static void test_zero_size_and_file_info(void)
{
    size_t i;
    for (i = 0; i < G_N_ELEMENTS(SAMPLES); ++i) {
        char* path = sample_path(SAMPLES[i]);
        GdkPixbuf* want = tool_decode(path);
        guint8* data = NULL;
        gsize size = 0;
        LoadWatch watch;
        GError* error = NULL;
        int w = 0, h = 0;
        GdkPixbufFormat* format = gdk_pixbuf_get_file_info(path, &w, &h);
        g_assert_nonnull(format);
        g_assert_cmpstr(gdk_pixbuf_format_get_name(format), ==, "wpg");
        g_assert_cmpint(w, ==, gdk_pixbuf_get_width(want));
        g_assert_cmpint(h, ==, gdk_pixbuf_get_height(want));

        g_assert_true(g_file_get_contents(path, (char**)&data, &size, NULL));
        watch_init(&watch);
        watch.ask_zero = 1;
        g_assert_null(load_in_chunks(data, size, 7, &watch, &error));
        g_assert_no_error(error);
        g_assert_cmpint(watch.width, ==, w);
        g_assert_cmpint(watch.prepared, ==, 0);
        g_array_free(watch.rows_updated, TRUE);
        g_free(data);
        g_object_unref(want);
        g_free(path);
    }
}

/* The mean of each factor x factor box of want, rounded. */
static GdkPixbuf* box_shrink(const GdkPixbuf* want, int factor)
{
    const int w = gdk_pixbuf_get_width(want) / factor, h = gdk_pixbuf_get_height(want) / factor;
    GdkPixbuf* out = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
    int x, y, c, i, j;
    for (y = 0; y < h; ++y) {
        for (x = 0; x < w; ++x) {
            for (c = 0; c < 3; ++c) {
                int sum = 0;
                for (j = 0; j < factor; ++j) {
                    for (i = 0; i < factor; ++i) {
                        sum += channel(want, x * factor + i, y * factor + j, c);
                    }
                }
                gdk_pixbuf_get_pixels(out)[y * gdk_pixbuf_get_rowstride(out) + 3 * x + c] =
                    (guint8)((sum + factor * factor / 2) / (factor * factor));
            }
        }
    }
    return out;
}

/* new_from_file_at_size shrinks while decoding: each pixel the mean of its
 * box of wpgtool's pixels (within rounding); a larger size is left to
 * gdk-pixbuf's own scaling and keeps the aspect. */
static void test_at_size(void)
{
    size_t i;
    for (i = 0; i < G_N_ELEMENTS(SAMPLES); ++i) {
        char* path = sample_path(SAMPLES[i]);
        GdkPixbuf* want = tool_decode(path);
        const int w = gdk_pixbuf_get_width(want), h = gdk_pixbuf_get_height(want);
        const int factor = w % 4 == 0 && h % 4 == 0 ? 4 : 2;
        GdkPixbuf* shrunk = box_shrink(want, factor);
        GError* error = NULL;
        GdkPixbuf* got = gdk_pixbuf_new_from_file_at_size(path, w / factor, h / factor, &error);
        GdkPixbuf* big;
        g_assert_no_error(error);
        assert_same_pixels(got, shrunk, 1, path);
        g_object_unref(got);

        big = gdk_pixbuf_new_from_file_at_scale(path, 2 * w, 2 * w, TRUE, &error);
        g_assert_no_error(error);
        g_assert_cmpint(gdk_pixbuf_get_width(big), ==, 2 * w);
        g_assert_cmpint(gdk_pixbuf_get_height(big), ==, 2 * h);
        g_object_unref(big);
        g_object_unref(shrunk);
        g_object_unref(want);
        g_free(path);
    }
}

/* A 65535 x 65535 1-bit image in a few bytes: one row, left half black and
 * right half white, repeated by row-repeat packets. */
static GByteArray* huge_file(void)
{
    static const guint8 bw[] = {0, 0, 0, 255, 255, 255};
    GByteArray* packets = g_byte_array_new();
    GByteArray* file = wpg_header(0x16, 1);
    const size_t per_row = row_bytes(65535, 1); /* 8192 */
    size_t left = per_row / 2, n;
    int r;
    /* Row 0: 4096 bytes of 0x00 (black), then 4096 of 0xFF (white). */
    while (left > 0) {
        n = left < 127 ? left : 127;
        put8(packets, 0x80 | (unsigned)n);
        put8(packets, 0x00);
        left -= n;
    }
    left = per_row / 2;
    while (left > 0) {
        n = left < 255 ? left : 255;
        put8(packets, 0x80);
        put8(packets, (unsigned)n);
        left -= n;
    }
    /* Rows 1 to 65534: repeats of 255 rows each; the rows the last one
     * reaches past the end are dropped. */
    for (r = 0; r < 257; ++r) {
        put8(packets, 0x00);
        put8(packets, 254);
    }
    wpg_colour_map(file, 0, 2, bw);
    wpg_bitmap(file, 0x0B, 65535, 65535, 1, packets->data, packets->len);
    wpg_end(file);
    g_byte_array_free(packets, TRUE);
    g_assert_cmpuint(file->len, <, 1024);
    return file;
}

static void test_huge_image(void)
{
    GByteArray* file = huge_file();
    char* path = write_temp("huge.wpg", file->data, file->len);
    GError* error = NULL;
    int w = 0, h = 0, x, y;
    GdkPixbuf* thumb;
    GdkPixbuf* full;
    g_assert_nonnull(gdk_pixbuf_get_file_info(path, &w, &h));
    g_assert_cmpint(w, ==, 65535);
    g_assert_cmpint(h, ==, 65535);

    /* Full size would be 12 GiB: refused, whole and incremental. */
    full = gdk_pixbuf_new_from_file(path, &error);
    g_assert_null(full);
    g_assert_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY);
    g_assert_nonnull(strstr(error->message, "1024 MiB"));
    g_clear_error(&error);
    {
        LoadWatch watch;
        watch_init(&watch);
        g_assert_null(load_in_chunks(file->data, file->len, 7, &watch, &error));
        g_assert_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY);
        g_clear_error(&error);
        g_array_free(watch.rows_updated, TRUE);
    }

    /* At thumbnail size it decodes, left half black and right half white. */
    thumb = gdk_pixbuf_new_from_file_at_size(path, 128, 128, &error);
    g_assert_no_error(error);
    g_assert_cmpint(gdk_pixbuf_get_width(thumb), ==, 128);
    g_assert_cmpint(gdk_pixbuf_get_height(thumb), ==, 128);
    for (y = 0; y < 128; ++y) {
        for (x = 0; x < 128; ++x) {
            const guint8 want = x < 64 ? 0 : 255;
            if (channel(thumb, x, y, 0) != want || channel(thumb, x, y, 2) != want) {
                g_error("thumbnail pixel (%d, %d) is %u, want %u", x, y, channel(thumb, x, y, 0),
                        want);
            }
        }
    }
    g_object_unref(thumb);
    g_free(path);
    g_byte_array_free(file, TRUE);
}

/* Damaged and hostile files: a GError with wpgtool's sentence (the host
 * layer's) made a whole sentence, whole and in small chunks, and no crash. */
/* Whether message, or its part after gdk-pixbuf's "Failed to load image
 * 'NAME': ", is one whole sentence (a capital letter, a full stop) that holds
 * wpgtool's sentence, which has neither, and little more ("The file is ..."). */
static int is_sentence_with(const char* message, const char* sentence)
{
    char* lower_message = g_ascii_strdown(message, -1);
    char* lower_sentence = g_ascii_strdown(sentence, -1);
    const char* at = strstr(lower_message, lower_sentence);
    const char* body = message;
    int whole = 0;
    if (at != NULL) {
        /* The prefix ends in the last ": " before the sentence. */
        const char* p;
        for (p = at; p > lower_message + 1; --p) {
            if (p[-2] == ':' && p[-1] == ' ') {
                break;
            }
        }
        if (p > lower_message + 1 && g_str_has_prefix(message, "Failed to load image")) {
            body = message + (p - lower_message);
        }
        whole = g_ascii_isupper(body[0]) && g_str_has_suffix(body, ".") &&
                strlen(body) <= strlen(sentence) + 16;
    }
    g_free(lower_message);
    g_free(lower_sentence);
    return whole;
}

static void check_refused(const char* name, const guint8* data, gsize size)
{
    char* path = write_temp(name, data, size);
    char* want = tool_sentence(path);
    GError* error = NULL;
    size_t i;
    /* gdk-pixbuf refuses an empty file itself, before any loader sees it. */
    if (size > 0) {
        GdkPixbuf* got = gdk_pixbuf_new_from_file(path, &error);
        g_assert_null(got);
        g_assert_nonnull(error);
        if (!is_sentence_with(error->message, want)) {
            g_error("%s whole: \"%s\", want \"%s\"", name, error->message, want);
        }
        g_clear_error(&error);
    }
    for (i = 0; i < 2; ++i) {
        LoadWatch watch;
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("wpg", &error);
        gsize at = 0;
        gboolean ok = TRUE;
        g_assert_no_error(error);
        watch_init(&watch);
        while (ok && at < size) {
            const gsize n = size - at < CHUNKS[i] ? size - at : CHUNKS[i];
            ok = gdk_pixbuf_loader_write(loader, data + at, n, &error);
            at += n;
        }
        if (ok) {
            ok = gdk_pixbuf_loader_close(loader, &error);
        } else {
            gdk_pixbuf_loader_close(loader, NULL);
        }
        g_assert_false(ok);
        g_assert_nonnull(error);
        if (!is_sentence_with(error->message, want) ||
            g_str_has_prefix(error->message, "Failed to load")) {
            g_error("%s in %" G_GSIZE_FORMAT "-byte chunks: \"%s\", want \"%s\"", name, CHUNKS[i],
                    error->message, want);
        }
        g_clear_error(&error);
        g_object_unref(loader);
        g_array_free(watch.rows_updated, TRUE);
    }
    g_free(want);
    g_free(path);
}

static void test_bad_input(void)
{
    char* path = sample_path("wheel-4bit.wpg");
    guint8* sample = NULL;
    gsize size = 0;
    /* Cut inside the header, the colour map, the bitmap's head and its data. */
    const gsize cuts[] = {0, 3, 12, 40, 70, 80, 500};
    static const guint8 overrun[] = {0x85, 0x11, 0x82, 0x22}; /* row 0 of 6 bytes in a 4-byte row */
    size_t i;
    GByteArray* b;
    g_assert_true(g_file_get_contents(path, (char**)&sample, &size, NULL));
    for (i = 0; i < G_N_ELEMENTS(cuts); ++i) {
        char name[64];
        g_snprintf(name, sizeof name, "cut-%" G_GSIZE_FORMAT ".wpg", cuts[i]);
        check_refused(name, sample, cuts[i]);
    }

    b = wpg_header(0x16, 2); /* another major version */
    wpg_bitmap(b, 0x0B, 8, 1, 8, (const guint8*)"\x08\1\2\3\4\5\6\7\x08", 9);
    wpg_end(b);
    check_refused("version-2.wpg", b->data, b->len);
    g_byte_array_free(b, TRUE);

    b = wpg_header(0x16, 1); /* a 24-bit bitmap */
    wpg_bitmap(b, 0x0B, 1, 1, 24, (const guint8*)"\x03\1\2\3", 4);
    wpg_end(b);
    check_refused("depth-24.wpg", b->data, b->len);
    g_byte_array_free(b, TRUE);

    b = wpg_header(0x16, 1); /* the end record before any bitmap */
    wpg_start(b, 4, 4);
    wpg_end(b);
    check_refused("no-bitmap.wpg", b->data, b->len);
    g_byte_array_free(b, TRUE);

    b = wpg_header(0x16, 1); /* row 0 runs past its length */
    wpg_bitmap(b, 0x0B, 8, 2, 4, overrun, sizeof overrun);
    wpg_end(b);
    check_refused("overrun.wpg", b->data, b->len);
    g_byte_array_free(b, TRUE);

    b = wpg_header(0x16, 1); /* a record length far past the end of the file */
    put8(b, 0x0E);
    put8(b, 0xFF);
    put16(b, 0xFFFF);
    put16(b, 0xFFFF);
    check_refused("length-past-end.wpg", b->data, b->len);
    g_byte_array_free(b, TRUE);

    g_free(sample);
    g_free(path);
    /* A file that only claims 65535 x 65535 pixels, its data ending within the first row,
     * is damaged, and said so, not refused for its size.  (wpgtool refuses
     * such a size by its own limit, so its sentence is not the one to match.) */
    {
        static const char* const CLAIM_SENTENCE =
            "file ends before the last row (0 of 65535 rows decoded)";
        static const guint8 one_row[] = {0x80, 0xFF, 0x80, 0xFF};
        static const guint8 bw[] = {0, 0, 0, 255, 255, 255};
        GByteArray* claim = wpg_header(0x16, 1);
        wpg_colour_map(claim, 0, 2, bw);
        wpg_bitmap(claim, 0x0B, 65535, 65535, 1, one_row, sizeof one_row);
        wpg_end(claim);
        char* claim_path = write_temp("claim.wpg", claim->data, claim->len);
        GError* error = NULL;
        LoadWatch watch;
        g_assert_cmpuint(claim->len, <, 200);
        g_assert_null(gdk_pixbuf_new_from_file(claim_path, &error));
        g_assert_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE);
        g_assert_true(is_sentence_with(error->message, CLAIM_SENTENCE));
        g_clear_error(&error);
        watch_init(&watch);
        g_assert_null(load_in_chunks(claim->data, claim->len, 7, &watch, &error));
        g_assert_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE);
        g_assert_true(is_sentence_with(error->message, CLAIM_SENTENCE));
        g_clear_error(&error);
        g_array_free(watch.rows_updated, TRUE);
        g_free(claim_path);
        g_byte_array_free(claim, TRUE);
    }
}

/* A file cut inside its pixel data: the loader fails, and the pixbuf it
 * prepared holds the whole rows before the cut as the full file has them and
 * white below, never the memory's old content. */
static void test_partial_image(void)
{
    char* path = sample_path("wheel-4bit.wpg");
    GdkPixbuf* want = tool_decode(path);
    guint8* data = NULL;
    gsize size = 0;
    GError* error = NULL;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("wpg", &error);
    GdkPixbuf* got;
    int x, y, c, whole_rows = 0;
    g_assert_true(g_file_get_contents(path, (char**)&data, &size, NULL));
    g_assert_true(gdk_pixbuf_loader_write(loader, data, size / 2, &error));
    g_assert_false(gdk_pixbuf_loader_close(loader, &error));
    g_assert_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE);
    got = gdk_pixbuf_loader_get_pixbuf(loader);
    g_assert_nonnull(got);
    for (y = 0; y < gdk_pixbuf_get_height(want); ++y) {
        int same = 1, white = 1;
        for (x = 0; x < gdk_pixbuf_get_width(want); ++x) {
            for (c = 0; c < 3; ++c) {
                same = same && channel(got, x, y, c) == channel(want, x, y, c);
                white = white && channel(got, x, y, c) == 255;
            }
        }
        if (same && whole_rows == y) {
            ++whole_rows;
        } else if (!white) {
            g_error("row %d after the %d whole rows is neither the file's nor white", y,
                    whole_rows);
        }
    }
    g_assert_cmpint(whole_rows, >, 10);
    g_assert_cmpint(whole_rows, <, gdk_pixbuf_get_height(want));
    g_clear_error(&error);
    g_object_unref(loader);
    g_object_unref(want);
    g_free(data);
    g_free(path);
}

/* The loader says it is thread-safe, so gdk-pixbuf runs loads on many
 * threads at once without a lock: each thread's pixels stay its own. */
typedef struct {
    GdkPixbuf* want[G_N_ELEMENTS(SAMPLES)];
    guint8* data[G_N_ELEMENTS(SAMPLES)];
    gsize size[G_N_ELEMENTS(SAMPLES)];
    gint failures;
} ThreadWork;

static gpointer load_many(gpointer data)
{
    ThreadWork* work = data;
    int round;
    size_t i;
    for (round = 0; round < 10; ++round) {
        for (i = 0; i < G_N_ELEMENTS(SAMPLES); ++i) {
            GError* error = NULL;
            GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("wpg", NULL);
            GdkPixbuf* got = NULL;
            if (gdk_pixbuf_loader_write(loader, work->data[i], work->size[i], &error) &&
                gdk_pixbuf_loader_close(loader, &error)) {
                got = gdk_pixbuf_loader_get_pixbuf(loader);
            }
            if (!got ||
                gdk_pixbuf_get_byte_length(got) != gdk_pixbuf_get_byte_length(work->want[i]) ||
                memcmp(gdk_pixbuf_read_pixels(got), gdk_pixbuf_read_pixels(work->want[i]),
                       gdk_pixbuf_get_byte_length(got)) != 0) {
                g_atomic_int_inc(&work->failures);
            }
            g_clear_error(&error);
            g_object_unref(loader);
        }
    }
    return NULL;
}

static void test_threads(void)
{
    ThreadWork work;
    GThread* threads[6];
    size_t i;
    memset(&work, 0, sizeof work);
    for (i = 0; i < G_N_ELEMENTS(SAMPLES); ++i) {
        char* path = sample_path(SAMPLES[i]);
        GError* error = NULL;
        work.want[i] = gdk_pixbuf_new_from_file(path, &error);
        g_assert_no_error(error);
        g_assert_true(g_file_get_contents(path, (char**)&work.data[i], &work.size[i], NULL));
        g_free(path);
    }
    for (i = 0; i < G_N_ELEMENTS(threads); ++i) {
        threads[i] = g_thread_new("load", load_many, &work);
    }
    for (i = 0; i < G_N_ELEMENTS(threads); ++i) {
        g_thread_join(threads[i]);
    }
    g_assert_cmpint(work.failures, ==, 0);
    for (i = 0; i < G_N_ELEMENTS(SAMPLES); ++i) {
        g_object_unref(work.want[i]);
        g_free(work.data[i]);
    }
}

/* ---- saving ---------------------------------------------------------------------------- */

static GdkPixbuf* reload(const gchar* buffer, gsize size)
{
    LoadWatch watch;
    GError* error = NULL;
    GdkPixbuf* p;
    watch_init(&watch);
    p = load_in_chunks((const guint8*)buffer, size, 65536, &watch, &error);
    g_assert_no_error(error);
    g_array_free(watch.rows_updated, TRUE);
    return p;
}

/* The depth word of a WPG file's first bitmap record, by a walk of its
 * records (-1 when there is none). */
static int saved_depth(const gchar* buffer, gsize size)
{
    const guint8* b = (const guint8*)buffer;
    gsize i = 16;
    while (i + 2 <= size) {
        const unsigned type = b[i];
        gsize n = b[i + 1], head = 2;
        if (n == 0xFF && i + 4 <= size) {
            n = b[i + 2] | (gsize)b[i + 3] << 8;
            head = 4;
            if ((n & 0x8000) && i + 6 <= size) {
                n = (n & 0x7FFF) << 16 | b[i + 4] | (gsize)b[i + 5] << 8;
                head = 6;
            }
        }
        if (type == 0x0B && i + head + 6 <= size) {
            return b[i + head + 4] | b[i + head + 5] << 8;
        }
        i += head + n;
    }
    return -1;
}

/* A save's message is one whole sentence about the image, whose words after
 * "The image " are the ones wpgtool prints for the same picture (`tool`, its
 * message after the file name). */
static void assert_sentence_about_image(const char* message, const char* tool)
{
    const char* subject = "The image ";
    const size_t n = strlen(message);
    if (!g_str_has_prefix(message, subject) || n < strlen(subject) + 20 || message[n - 1] != '.' ||
        strncmp(tool, message + strlen(subject), n - 1 - strlen(subject)) != 0) {
        g_error("save message \"%s\" is not a sentence about the image saying \"%s\"", message,
                tool);
    }
}

/* Many colours, as a photo has: red and green by position, blue by both. */
static GdkPixbuf* photo(int width, int height)
{
    GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    int x, y;
    for (y = 0; y < height; ++y) {
        guint8* row = gdk_pixbuf_get_pixels(p) + y * gdk_pixbuf_get_rowstride(p);
        for (x = 0; x < width; ++x) {
            row[3 * x] = (guint8)(x * 255 / (width - 1));
            row[3 * x + 1] = (guint8)(y * 255 / (height - 1));
            row[3 * x + 2] = (guint8)((x * 7 + y * 13) & 0xFF);
        }
    }
    return p;
}

/* A program's Save As passes no options: a picture of more than 256 colours
 * is saved, reduced as wpgtool encode --reduce reduces it; reduce=no keeps the
 * refusal, in a whole sentence about the image. */
static void test_save_as_without_options(void)
{
    GdkPixbuf* source = photo(60, 40);
    char* png = g_build_filename(work_dir, "photo.png", NULL);
    char* out = g_build_filename(work_dir, "photo-tool.wpg", NULL);
    char* saved = g_build_filename(work_dir, "photo.wpg", NULL);
    const char* reduce_args[] = {"encode", "--force", "--reduce", "-o", out, png, NULL};
    const char* plain_args[] = {"encode", "--force", "-o", out, png, NULL};
    char* prefix = g_strconcat("wpgtool: ", png, ": ", NULL);
    char* err = NULL;
    GError* error = NULL;
    GdkPixbuf* back;
    GdkPixbuf* tool;
    gchar* file = NULL;
    gsize size = 0;
    g_assert_true(gdk_pixbuf_save(source, png, "png", NULL, NULL));
    g_assert_true(gdk_pixbuf_save(source, saved, "wpg", &error, NULL));
    g_assert_no_error(error);
    g_assert_true(g_file_get_contents(saved, &file, &size, NULL));
    g_assert_cmpint(saved_depth(file, size), ==, 8);
    back = reload(file, size);
    g_assert_cmpint(run_tool(reduce_args, &err), ==, 0);
    g_free(err);
    tool = tool_decode(out);
    assert_same_pixels(back, tool, 0, "saved without options, reduced like wpgtool");

    g_assert_cmpint(run_tool(plain_args, &err), ==, 1);
    g_assert_true(g_str_has_prefix(err, prefix));
    g_assert_false(gdk_pixbuf_save(source, saved, "wpg", &error, "reduce", "no", NULL));
    g_assert_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED);
    assert_sentence_about_image(error->message, err + strlen(prefix));
    g_clear_error(&error);

    g_free(err);
    g_free(prefix);
    g_free(file);
    g_object_unref(tool);
    g_object_unref(back);
    g_free(saved);
    g_free(out);
    g_free(png);
    g_object_unref(source);
}

typedef struct {
    const char* sample;
    const char* depth;  /* NULL: no option */
    const char* reduce; /* NULL: no option */
    int want_depth;     /* 0: refused */
    int exact;          /* the reloaded pixels equal the source's */
    const char* tool_args[4];
} SaveCase;

static const SaveCase SAVE_CASES[] = {
    {"rings-1bit.wpg", NULL, NULL, 1, 1, {NULL}},
    {"wheel-4bit.wpg", NULL, NULL, 4, 1, {NULL}},
    {"wheel-4bit.wpg", "8", "no", 8, 1, {NULL}},
    {"wheel-4bit.wpg", "1", NULL, 0, 0, {"--depth", "1", NULL}},
    {"wheel-4bit.wpg", "1", "yes", 1, 0, {NULL}},
    {"plasma-8bit.wpg", "4", NULL, 0, 0, {"--depth", "4", NULL}},
    {"plasma-8bit.wpg", "4", "yes", 4, 0, {NULL}},
    {"gradient-8bit.wpg", "8", "no", 8, 1, {NULL}},
};

static void test_save_options(void)
{
    size_t i;
    for (i = 0; i < G_N_ELEMENTS(SAVE_CASES); ++i) {
        const SaveCase* c = &SAVE_CASES[i];
        char* path = sample_path(c->sample);
        GdkPixbuf* source = tool_decode(path);
        char* keys[3] = {NULL, NULL, NULL};
        char* values[3] = {NULL, NULL, NULL};
        int n = 0;
        gchar* buffer = NULL;
        gsize size = 0;
        GError* error = NULL;
        gboolean ok;
        if (c->depth) {
            keys[n] = "depth";
            values[n++] = (char*)c->depth;
        }
        if (c->reduce) {
            keys[n] = "reduce";
            values[n++] = (char*)c->reduce;
        }
        ok = gdk_pixbuf_save_to_bufferv(source, &buffer, &size, "wpg", keys, values, &error);
        if (c->want_depth == 0) {
            /* Refused with the sentence wpgtool encode gives for the same image. */
            char* png = g_build_filename(work_dir, "refuse-source.png", NULL);
            char* out = g_build_filename(work_dir, "refused.wpg", NULL);
            const char* args[] = {"encode",        "--force",       "-o", out,
                                  c->tool_args[0], c->tool_args[1], png,  NULL};
            char* err = NULL;
            char* prefix = g_strconcat("wpgtool: ", png, ": ", NULL);
            g_assert_false(ok);
            g_assert_nonnull(error);
            g_assert_true(gdk_pixbuf_save(source, png, "png", NULL, NULL));
            g_assert_cmpint(run_tool(args, &err), ==, 1);
            g_assert_true(g_str_has_prefix(err, prefix));
            g_strchomp(err);
            /* The host layer's sentence made whole ("The image has ..."):
             * wpgtool puts the same words after the file name and adds a
             * hint about its own command-line options. */
            assert_sentence_about_image(error->message, err + strlen(prefix));
            g_clear_error(&error);
            g_free(prefix);
            g_free(err);
            g_free(out);
            g_free(png);
        } else {
            GdkPixbuf* back;
            g_assert_no_error(error);
            g_assert_true(ok);
            g_assert_cmpint(saved_depth(buffer, size), ==, c->want_depth);
            back = reload(buffer, size);
            if (c->exact) {
                assert_same_pixels(back, source, 0, c->sample);
            } else {
                /* Reduced as wpgtool encode reduces the same image. */
                char* png = g_build_filename(work_dir, "reduce-source.png", NULL);
                char* out = g_build_filename(work_dir, "reduced.wpg", NULL);
                const char* args[] = {"encode", "--force", "--reduce", "--depth", c->depth,
                                      "-o",     out,       png,        NULL};
                char* err = NULL;
                GdkPixbuf* tool;
                g_assert_true(gdk_pixbuf_save(source, png, "png", NULL, NULL));
                g_assert_cmpint(run_tool(args, &err), ==, 0);
                tool = tool_decode(out);
                assert_same_pixels(back, tool, 0, "reduced like wpgtool");
                g_object_unref(tool);
                g_free(err);
                g_free(out);
                g_free(png);
            }
            g_object_unref(back);
        }
        g_free(buffer);
        g_object_unref(source);
        g_free(path);
    }
}

/* Reducing to depth 1 is by luminance: every pixel comes back black or white,
 * white exactly where the source is light. */
static void test_save_reduce_depth1_is_black_and_white(void)
{
    char* path = sample_path("plasma-8bit.wpg");
    GdkPixbuf* source = tool_decode(path);
    gchar* buffer = NULL;
    gsize size = 0;
    GError* error = NULL;
    GdkPixbuf* back;
    int x, y;
    g_assert_true(gdk_pixbuf_save_to_buffer(source, &buffer, &size, "wpg", &error, "depth", "1",
                                            "reduce", "yes", NULL));
    g_assert_no_error(error);
    back = reload(buffer, size);
    for (y = 0; y < gdk_pixbuf_get_height(source); ++y) {
        for (x = 0; x < gdk_pixbuf_get_width(source); ++x) {
            const int lum = 299 * channel(source, x, y, 0) + 587 * channel(source, x, y, 1) +
                            114 * channel(source, x, y, 2);
            const guint8 want = lum / 1000 >= 128 ? 255 : 0;
            g_assert_cmpuint(channel(back, x, y, 0), ==, want);
            g_assert_cmpuint(channel(back, x, y, 1), ==, want);
        }
    }
    g_object_unref(back);
    g_object_unref(source);
    g_free(buffer);
    g_free(path);
}

/* Transparency is flattened onto white; options are checked. */
static void test_save_alpha_and_bad_options(void)
{
    GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 3, 1);
    guint8* px = gdk_pixbuf_get_pixels(p);
    const guint8 pixels[] = {255, 0, 0, 255, 0, 0, 255, 0, 10, 20, 30, 0};
    gchar* buffer = NULL;
    gsize size = 0;
    GError* error = NULL;
    GdkPixbuf* back;
    GSList* formats;
    GSList* f;
    int found = 0;
    memcpy(px, pixels, sizeof pixels);
    g_assert_true(gdk_pixbuf_save_to_buffer(p, &buffer, &size, "wpg", &error, NULL));
    g_assert_no_error(error);
    back = reload(buffer, size);
    g_assert_cmpuint(channel(back, 0, 0, 0), ==, 255);
    g_assert_cmpuint(channel(back, 0, 0, 1), ==, 0);
    g_assert_cmpuint(channel(back, 1, 0, 2), ==, 255);
    g_assert_cmpuint(channel(back, 2, 0, 0), ==, 255); /* transparent: white */
    g_assert_cmpuint(channel(back, 2, 0, 1), ==, 255);
    g_object_unref(back);
    g_free(buffer);

    g_assert_false(gdk_pixbuf_save_to_buffer(p, &buffer, &size, "wpg", &error, "depth", "2", NULL));
    g_assert_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_BAD_OPTION);
    g_clear_error(&error);
    g_assert_false(
        gdk_pixbuf_save_to_buffer(p, &buffer, &size, "wpg", &error, "reduce", "maybe", NULL));
    g_assert_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_BAD_OPTION);
    g_clear_error(&error);
    g_assert_false(
        gdk_pixbuf_save_to_buffer(p, &buffer, &size, "wpg", &error, "quality", "90", NULL));
    g_assert_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_BAD_OPTION);
    g_clear_error(&error);

    formats = gdk_pixbuf_get_formats();
    for (f = formats; f; f = f->next) {
        GdkPixbufFormat* format = f->data;
        char* name = gdk_pixbuf_format_get_name(format);
        if (strcmp(name, "wpg") == 0) {
            char** mimes = gdk_pixbuf_format_get_mime_types(format);
            found = 1;
            g_assert_true(gdk_pixbuf_format_is_writable(format));
            g_assert_true(gdk_pixbuf_format_is_save_option_supported(format, "depth"));
            g_assert_true(gdk_pixbuf_format_is_save_option_supported(format, "reduce"));
            g_assert_false(gdk_pixbuf_format_is_save_option_supported(format, "quality"));
            g_assert_cmpstr(mimes[0], ==, "application/x-wpg");
            g_strfreev(mimes);
        }
        g_free(name);
    }
    g_slist_free(formats);
    g_assert_true(found);
    g_object_unref(p);
}

typedef struct {
    GByteArray* bytes;
    int calls;
} Collected;

static gboolean collect(const gchar* buf, gsize count, GError** error, gpointer data)
{
    Collected* c = data;
    (void)error;
    g_byte_array_append(c->bytes, (const guint8*)buf, (guint)count);
    ++c->calls;
    return TRUE;
}

static gboolean refuse(const gchar* buf, gsize count, GError** error, gpointer data)
{
    (void)buf;
    (void)count;
    (void)data;
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NO_SPACE, "no room");
    return FALSE;
}

/* save_to_callback writes the same bytes as a save to a file, and a writer's
 * failure comes back as the save's error. */
static void test_save_to_callback(void)
{
    char* path = sample_path("wheel-4bit.wpg");
    GdkPixbuf* source = tool_decode(path);
    char* out = g_build_filename(work_dir, "saved.wpg", NULL);
    Collected c = {g_byte_array_new(), 0};
    GError* error = NULL;
    guint8* file = NULL;
    gsize size = 0;
    GdkPixbuf* back;
    g_assert_true(gdk_pixbuf_save_to_callback(source, collect, &c, "wpg", &error, NULL));
    g_assert_no_error(error);
    g_assert_cmpint(c.calls, >=, 1);
    g_assert_true(gdk_pixbuf_save(source, out, "wpg", &error, NULL));
    g_assert_no_error(error);
    g_assert_true(g_file_get_contents(out, (char**)&file, &size, NULL));
    g_assert_cmpmem(c.bytes->data, c.bytes->len, file, (guint)size);
    back = gdk_pixbuf_new_from_file(out, &error);
    g_assert_no_error(error);
    assert_same_pixels(back, source, 0, "saved file");

    g_assert_false(gdk_pixbuf_save_to_callback(source, refuse, NULL, "wpg", &error, NULL));
    g_assert_error(error, G_IO_ERROR, G_IO_ERROR_NO_SPACE);
    g_clear_error(&error);

    g_object_unref(back);
    g_free(file);
    g_byte_array_free(c.bytes, TRUE);
    g_free(out);
    g_object_unref(source);
    g_free(path);
}

/* A save that the filter reports as failed is the save's error: run with the
 * failing kernWrite preloaded (WPGFLT_FAIL_WRITE_OF names the end record's or
 * the length patch's size), gdk_pixbuf_save leaves no file under its name and
 * save_to_callback hands the caller no bytes. */
static void test_save_failed_write(void)
{
    GdkPixbuf* source;
    guchar* pixels;
    int stride, x, y;
    char* out;
    Collected c;
    GError* error = NULL;
    if (!g_getenv("WPGFLT_FAIL_WRITE_OF")) {
        g_test_skip("runs with the failing kernWrite preloaded");
        return;
    }
    /* Made here rather than by wpgtool, which the preloaded write would reach too. */
    source = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 40, 10);
    pixels = gdk_pixbuf_get_pixels(source);
    stride = gdk_pixbuf_get_rowstride(source);
    for (y = 0; y < 10; ++y) {
        for (x = 0; x < 40; ++x) {
            guchar* p = pixels + y * stride + x * 3;
            p[0] = (guchar)((x / 5) * 32);
            p[1] = (guchar)(y * 20);
            p[2] = (guchar)((x + y) % 2 ? 255 : 0);
        }
    }
    out = g_build_filename(work_dir, "failed.wpg", NULL);
    g_assert_false(gdk_pixbuf_save(source, out, "wpg", &error, NULL));
    g_assert_nonnull(error);
    g_clear_error(&error);
    g_assert_false(g_file_test(out, G_FILE_TEST_EXISTS));

    c.bytes = g_byte_array_new();
    c.calls = 0;
    g_assert_false(gdk_pixbuf_save_to_callback(source, collect, &c, "wpg", &error, NULL));
    g_assert_nonnull(error);
    g_clear_error(&error);
    g_assert_cmpint(c.calls, ==, 0);

    g_byte_array_free(c.bytes, TRUE);
    g_free(out);
    g_object_unref(source);
}

/* ---- the MIME database -------------------------------------------------------------- */

static char* guess(const char* name, const guint8* data, gsize size)
{
    gboolean uncertain = TRUE;
    char* type = g_content_type_guess(name, data, size, &uncertain);
    char* mime = g_content_type_get_mime_type(type);
    g_free(type);
    return mime;
}

static const char* self_path;

/* What the system's MIME database alone, without the WPG package, makes of
 * the bytes: this program run again with only the system's data folder. */
static char* system_guess(const GByteArray* bytes)
{
    char* path = write_temp("document", bytes->data, bytes->len);
    const char* argv[] = {self_path, "--guess", path, NULL};
    char** env = g_environ_setenv(g_get_environ(), "XDG_DATA_DIRS", "/usr/share", TRUE);
    char* out = NULL;
    int status = 0;
    GError* error = NULL;
    g_assert_true(g_spawn_sync(NULL, (char**)argv, env, G_SPAWN_DEFAULT, NULL, NULL, &out, NULL,
                               &status, &error));
    g_assert_no_error(error);
    g_assert_true(g_spawn_check_wait_status(status, NULL));
    g_strchomp(out);
    g_strfreev(env);
    g_free(path);
    return out;
}

/* A WPG image is sniffed as one by content, with any name or none; a
 * word-processor document with the same signature stays what the system's
 * database calls it. */
static void test_content_type(void)
{
    char* path = sample_path("rings-1bit.wpg");
    guint8* data = NULL;
    gsize size = 0;
    GByteArray* doc = wpg_header(0x0A, 2);
    char* system_type = system_guess(doc);
    char* t;
    g_assert_true(g_file_get_contents(path, (char**)&data, &size, NULL));
    t = guess(NULL, data, size);
    g_assert_cmpstr(t, ==, "application/x-wpg");
    g_free(t);
    t = guess("picture", data, size);
    g_assert_cmpstr(t, ==, "application/x-wpg");
    g_free(t);
    t = guess("picture.wpg", data, size);
    g_assert_cmpstr(t, ==, "application/x-wpg");
    g_free(t);

    g_assert_nonnull(system_type);
    t = guess(NULL, doc->data, doc->len);
    g_assert_cmpstr(t, !=, "application/x-wpg");
    g_assert_cmpstr(t, ==, system_type);
    g_free(t);
    /* A document's index after its header keeps it a document. */
    put16(doc, 0xFFFB);
    put16(doc, 5);
    put16(doc, 0x32);
    t = guess(NULL, doc->data, doc->len);
    g_assert_cmpstr(t, ==, system_type);
    g_free(t);

    /* Unusual data-offset, product and file-type bytes, which the filter
     * ignores: an image still, by its start record, and gdk-pixbuf loads it
     * by itself. */
    {
        GdkPixbuf* want = tool_decode(path);
        GdkPixbuf* got;
        GError* error = NULL;
        char* unusual;
        data[4] = 0x00; /* a data offset the filter does not use */
        data[8] = 0x07;
        data[9] = 0x01;
        t = guess(NULL, data, size);
        g_assert_cmpstr(t, ==, "application/x-wpg");
        g_free(t);
        unusual = write_temp("unusual.wpg", data, size);
        got = gdk_pixbuf_new_from_file(unusual, &error);
        g_assert_no_error(error);
        assert_same_pixels(got, want, 0, "unusual header bytes");
        g_object_unref(got);
        g_object_unref(want);
        g_free(unusual);
    }
    g_free(system_type);
    g_byte_array_free(doc, TRUE);
    g_free(data);
    g_free(path);
}

/* ---- the install check ---------------------------------------------------------------- */

static int roundtrip(int count, char** files)
{
    int i, failures = 0;
    for (i = 0; i < count; ++i) {
        GError* error = NULL;
        GdkPixbuf* p = gdk_pixbuf_new_from_file(files[i], &error);
        gchar* buffer = NULL;
        gsize size = 0;
        GdkPixbuf* back = NULL;
        GdkPixbufLoader* loader;
        if (p && gdk_pixbuf_save_to_buffer(p, &buffer, &size, "wpg", &error, NULL)) {
            loader = gdk_pixbuf_loader_new_with_mime_type("application/x-wpg", &error);
            if (loader && gdk_pixbuf_loader_write(loader, (const guint8*)buffer, size, &error) &&
                gdk_pixbuf_loader_close(loader, &error)) {
                back = g_object_ref(gdk_pixbuf_loader_get_pixbuf(loader));
            }
            if (loader) {
                g_object_unref(loader);
            }
        }
        if (back && gdk_pixbuf_get_byte_length(back) == gdk_pixbuf_get_byte_length(p) &&
            memcmp(gdk_pixbuf_read_pixels(back), gdk_pixbuf_read_pixels(p),
                   gdk_pixbuf_get_byte_length(p)) == 0) {
            printf("%s: %d x %d, saved and read back\n", files[i], gdk_pixbuf_get_width(p),
                   gdk_pixbuf_get_height(p));
        } else {
            printf("%s: FAILED: %s\n", files[i], error ? error->message : "pixels differ");
            ++failures;
        }
        g_clear_error(&error);
        g_free(buffer);
        if (back) {
            g_object_unref(back);
        }
        if (p) {
            g_object_unref(p);
        }
    }
    return failures == 0 ? 0 : 1;
}

int main(int argc, char** argv)
{
    int status;
    if (argc >= 2 && strcmp(argv[1], "--roundtrip") == 0) {
        return roundtrip(argc - 2, argv + 2);
    }
    if (argc == 3 && strcmp(argv[1], "--guess") == 0) {
        guint8* data = NULL;
        gsize size = 0;
        char* mime;
        if (!g_file_get_contents(argv[2], (char**)&data, &size, NULL)) {
            return 1;
        }
        mime = guess(NULL, data, size);
        printf("%s\n", mime);
        g_free(mime);
        g_free(data);
        return 0;
    }
    self_path = argv[0];
    g_test_init(&argc, &argv, NULL);
    tool_path = g_getenv("WPGTOOL");
    samples_dir = g_getenv("WPG_SAMPLES");
    if (!tool_path || !samples_dir || !g_getenv("GDK_PIXBUF_MODULE_FILE")) {
        g_printerr("WPGTOOL, WPG_SAMPLES and GDK_PIXBUF_MODULE_FILE must be set\n");
        return 2;
    }
    work_dir = g_dir_make_tmp("wpg-pixbuf-XXXXXX", NULL);
    g_assert_nonnull(work_dir);

    g_test_add_func("/wpg/load/samples", test_samples);
    g_test_add_func("/wpg/load/depths-and-colour-maps", test_depths_and_colour_maps);
    g_test_add_func("/wpg/load/repeats-and-runs", test_repeats_and_runs);
    g_test_add_func("/wpg/load/size-prepared-early", test_size_prepared_early);
    g_test_add_func("/wpg/load/bitmap-far-in", test_bitmap_far_in);
    g_test_add_func("/wpg/load/zero-size-and-file-info", test_zero_size_and_file_info);
    g_test_add_func("/wpg/load/at-size", test_at_size);
    g_test_add_func("/wpg/load/huge-image", test_huge_image);
    g_test_add_func("/wpg/load/bad-input", test_bad_input);
    g_test_add_func("/wpg/load/partial-image", test_partial_image);
    g_test_add_func("/wpg/load/threads", test_threads);
    g_test_add_func("/wpg/save/options", test_save_options);
    g_test_add_func("/wpg/save/save-as-without-options", test_save_as_without_options);
    g_test_add_func("/wpg/save/reduce-depth-1", test_save_reduce_depth1_is_black_and_white);
    g_test_add_func("/wpg/save/alpha-and-bad-options", test_save_alpha_and_bad_options);
    g_test_add_func("/wpg/save/to-callback", test_save_to_callback);
    g_test_add_func("/wpg/save/failed-write", test_save_failed_write);
    g_test_add_func("/wpg/mime/content-type", test_content_type);
    status = g_test_run();

    {
        GDir* dir = g_dir_open(work_dir, 0, NULL);
        const char* name;
        while (dir && (name = g_dir_read_name(dir))) {
            char* p = g_build_filename(work_dir, name, NULL);
            g_remove(p);
            g_free(p);
        }
        if (dir) {
            g_dir_close(dir);
        }
        g_rmdir(work_dir);
        g_free(work_dir);
    }
    return status;
}
