// Loads and saves through every source and destination: a file name, memory,
// a descriptor, each served by the kernel's stream registry and, as for a
// kernel that lacks it, through temporary files.  The same file gives the
// same rows and the same image gives the same bytes every way; hostile sizes
// fail cleanly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/wpgflt.h"
#include "tests/hostkit/hostkit_fixture.h"
#include "tests/support/wpg_builder.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
// The descriptor calls are named once for both platforms. Windows needs the binary flag, as a
// descriptor in text mode would translate line ends and change the picture bytes.
#define OPEN_READ(p) _open((p), _O_RDONLY | _O_BINARY)
#define OPEN_WRITE(p) _open((p), _O_RDWR | _O_CREAT | _O_TRUNC | _O_BINARY, 0600)
#define CLOSE _close
#define LSEEK _lseeki64
#else
#include <fcntl.h>
#include <unistd.h>
#define OPEN_READ(p) ::open((p), O_RDONLY)
#define OPEN_WRITE(p) ::open((p), O_RDWR | O_CREAT | O_TRUNC, 0600)
#define CLOSE ::close
#define LSEEK ::lseek
#endif

namespace
{

using namespace hosttest;
using wpgtest::Bytes;
using wpgtest::WpgBuilder;

// An image as a test knows it: packed rows at its depth and its colour map.
struct Picture {
    int depth;
    uint16_t width;
    uint16_t height;
    // Three bytes an entry, in the order red, green, blue.
    Bytes rgb;                // the colour map's entries
    std::vector<Bytes> rows;  // packed
    // The complete WPG file built from the fields above, which stay beside it as the answer a load
    // is compared with.
    Bytes file;
};

// Literal packets of at most 125 bytes for each row.
Bytes literalRows(const std::vector<Bytes>& rows)
{
    Bytes out;
    for (const Bytes& row : rows) {
        // A count of at most 125 keeps the top bit of the count byte clear, since a byte with that
        // bit set starts a run. Packets also begin anew with each row, so none spans two rows: a
        // row of 200 bytes becomes packets of 125 and 75.
        for (size_t i = 0; i < row.size(); i += 125) {
            const size_t n = std::min<size_t>(125, row.size() - i);
            out.push_back(static_cast<uint8_t>(n));
            out.insert(out.end(), row.begin() + static_cast<std::ptrdiff_t>(i),
                       row.begin() + static_cast<std::ptrdiff_t>(i + n));
        }
    }
    return out;
}

// Rows and colours come from plain formulas, so a test can work out the expected values without a
// stored sample file. The encoded file is built last, from the same rows that the struct keeps.
Picture makePicture(int depth, uint16_t width, uint16_t height, uint16_t colours)
{
    Picture p{depth, width, height, {}, {}, {}};
    for (int i = 0; i < colours; ++i) {
        // The casts wrap at 256, so entry 100 is 155, 44, 188. The red value alone tells any two
        // of up to 256 entries apart.
        p.rgb.insert(p.rgb.end(), {static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 3),
                                   static_cast<uint8_t>(i * 7)});
    }
    const size_t rowBytes = wpgHostPackedRowBytes(width, depth);
    for (int y = 0; y < height; ++y) {
        Bytes row(rowBytes);
        for (size_t x = 0; x < rowBytes; ++x) {
            // Neighbouring bytes differ by 37 and neighbouring rows by 11, modulo 256, so a row
            // that is shifted, repeated or swapped does not match. Row 1 starts 11, 48, 85.
            row[x] = static_cast<uint8_t>(x * 37 + static_cast<size_t>(y) * 11);
        }
        // At 4 bits an odd width leaves the low half of the last byte without a pixel. It is
        // cleared here so that rows can be compared as whole bytes: at width 21 the eleventh byte,
        // 0x72, becomes 0x70.
        if (depth == 4 && width % 2 == 1) {
            row.back() &= 0xF0;
        }
        p.rows.push_back(row);
    }
    // The colour map record goes ahead of the bitmap that uses it.
    p.file = WpgBuilder()
                 .header()
                 .start(width, height)
                 .colorMap(0, colours, p.rgb)
                 .bitmap1(width, height, static_cast<uint16_t>(depth), literalRows(p.rows))
                 .end()
                 .bytes();
    return p;
}

// All that one load gave. The members start at zero, so a test that prints or compares them after
// a failed load reads settled values.
struct Loaded {
    int32_t status = 0;
    WpgHostImage image{};
    std::vector<Bytes> rows;
    WpgHostError error{};
};

// The context is the Loaded that loadRows() passes. A row's index must equal the number of rows
// kept so far, which proves that rows come from 0 upwards without a gap or a repeat. The bytes are
// copied so that they can be compared after the load is over.
int32_t keepRow(void* context, const WpgHostImage* image, int32_t rowIndex, const uint8_t* row)
{
    auto& out = *static_cast<Loaded*>(context);
    EXPECT_EQ(rowIndex, static_cast<int32_t>(out.rows.size()));
    out.rows.emplace_back(row, row + image->rowBytes);
    return WPG_HOST_OK;
}

Loaded loadRows(const WpgHostSource& source, bool namesOnly = false)
{
    Loaded out;
    out.status =
        wpgHostLoadRows(filter(namesOnly), &source, keepRow, &out, &out.image, nullptr, &out.error);
    return out;
}

// A source of each kind over the same file; the descriptor ones are open
// until the returned guard goes.
struct Sources {
    // The name and the bytes live here because sources are made from pointers to them. Both must
    // stay in place and unchanged as long as such a source is in use.
    std::string name;
    Bytes memory;
    // A value of -1 means not opened, and the destructor leaves it alone.
    int fd = -1;
    int offsetFd = -1;
    // The struct owns both descriptors, so it is passed by reference. A copy would close the same
    // numbers a second time, perhaps after they were given to another file.
    ~Sources()
    {
        if (fd >= 0) {
            CLOSE(fd);
        }
        if (offsetFd >= 0) {
            CLOSE(offsetFd);
        }
    }
};

class HostSources : public HostTest
{
  protected:
    // Writes the file and a copy behind five other bytes.
    void prepare(const Bytes& file, Sources& s)
    {
        // The results go out through the parameter because the fatal assertions below compile only
        // in a function that returns void.
        s.name = path("image.wpg");
        writeFile(s.name, file);
        Bytes shifted = {1, 2, 3, 4, 5};
        shifted.insert(shifted.end(), file.begin(), file.end());
        writeFile(path("shifted.bin"), shifted);
        s.memory = file;
        s.fd = OPEN_READ(s.name.c_str());
        s.offsetFd = OPEN_READ(path("shifted.bin").c_str());
        ASSERT_GE(s.fd, 0);
        ASSERT_GE(s.offsetFd, 0);
        // The descriptor now stands on the first byte of the WPG data. A source made from it must
        // count offsets from there, as offset 0 of the file itself holds the five foreign bytes.
        ASSERT_EQ(LSEEK(s.offsetFd, 5, SEEK_SET), 5);
    }
};

TEST_F(HostSources, EverySourceGivesTheSameRowsAndPalette)
{
    // The widths are chosen so that packed rows end inside a byte: 21 pixels of 4 bits need 11
    // bytes, and 19 pixels of 1 bit need 3. The 8-bit picture has a full map of 256 colours.
    for (const Picture& p :
         {makePicture(8, 37, 5, 256), makePicture(4, 21, 4, 16), makePicture(1, 19, 3, 2)}) {
        SCOPED_TRACE(p.depth);
        for (const bool namesOnly : {false, true}) {
            SCOPED_TRACE(namesOnly ? "through temporary files" : "through streams");
            // Made anew for each pass, so that the descriptors of the pass before are closed by
            // the time prepare() writes the same two files again.
            Sources s;
            prepare(p.file, s);
            const struct {
                const char* what;
                WpgHostSource source;
            } sources[] = {
                {"file", wpgHostFileSource(s.name.c_str())},
                {"memory", wpgHostMemorySource(s.memory.data(), s.memory.size())},
                {"descriptor", wpgHostDescriptorSource(s.fd)},
                {"descriptor after five bytes", wpgHostDescriptorSource(s.offsetFd)},
            };
            for (const auto& src : sources) {
                SCOPED_TRACE(src.what);
                if (src.source.kind == WPG_HOST_DESCRIPTOR) {
                    // Each use starts where the descriptor stands, so put it back.
                    LSEEK(src.source.descriptor, src.source.descriptor == s.fd ? 0 : 5, SEEK_SET);
                }
                WpgHostInfo info;
                WpgHostError error;
                ASSERT_EQ(wpgHostInfo(filter(namesOnly), &src.source, &info, &error), WPG_HOST_OK)
                    << error.text;
                EXPECT_EQ(info.width, p.width);
                EXPECT_EQ(info.height, p.height);
                EXPECT_EQ(info.bitsPerPixel, p.depth);
                EXPECT_STREQ(info.compression, "Run Length");
                if (src.source.kind == WPG_HOST_DESCRIPTOR) {
                    LSEEK(src.source.descriptor, src.source.descriptor == s.fd ? 0 : 5, SEEK_SET);
                }
                const Loaded got = loadRows(src.source, namesOnly);
                // This one is fatal because the comparisons below mean nothing without a finished
                // load.
                ASSERT_EQ(got.status, WPG_HOST_OK) << got.error.text;
                EXPECT_EQ(got.rows, p.rows);
                EXPECT_EQ(got.image.width, p.width);
                EXPECT_EQ(got.image.bitsPerPixel, p.depth);
                // The 1-bit picture is built with the entries 255, 0, 0 and 254, 3, 7, so its
                // palette cannot be checked against p.rgb as that of the other depths is.
                if (p.depth == 1) {
                    // Red of colour 0 is 255: a 1-bit file loads as white, black.
                    EXPECT_EQ(Bytes(got.image.palette, got.image.palette + 6),
                              (Bytes{255, 255, 255, 0, 0, 0}));
                    EXPECT_EQ(got.image.colorsUsed, 2);
                } else {
                    EXPECT_EQ(got.image.colorsUsed, static_cast<int32_t>(p.rgb.size() / 3));
                    EXPECT_EQ(Bytes(got.image.palette, got.image.palette + p.rgb.size()), p.rgb);
                }
            }
        }
    }
}

TEST_F(HostSources, WholeImageComesAsOneIndexAPixel)
{
    const Picture p = makePicture(4, 5, 2, 16);
    WpgHostImage image;
    uint8_t* indexes = nullptr;
    WpgHostError error;
    const WpgHostSource source = wpgHostMemorySource(p.file.data(), p.file.size());
    ASSERT_EQ(wpgHostLoadIndexes(filter(), &source, &image, &indexes, nullptr, &error), WPG_HOST_OK)
        << error.text;
    ASSERT_NE(indexes, nullptr);
    for (int y = 0; y < 2; ++y) {
        Bytes expected(5);
        wpgHostUnpackRow(p.rows[static_cast<size_t>(y)].data(), 5, 4, expected.data());
        EXPECT_EQ(Bytes(indexes + 5 * y, indexes + 5 * y + 5), expected);
    }
    wpgHostFree(indexes);
}

// A file that claims the largest image and ends after two rows fails as a
// truncated file: the whole-image block grows with the rows that arrive, so
// it never asks for the 4 GiB the header claims (which a 32-bit host cannot
// have at all).
TEST_F(HostSources, AHugeClaimThatEndsEarlyCostsOnlyItsRows)
{
    Bytes row;
    for (int i = 0; i < 65535 / 127; ++i) {
        row.insert(row.end(), {0xFF, 0x07});  // a run of 127 pixels of index 7
    }
    row.insert(row.end(), {0x80 | 65535 % 127, 0x07});
    Bytes pixels = row;
    pixels.insert(pixels.end(), row.begin(), row.end());
    const Bytes file = WpgBuilder().header().bitmap1(65535, 65535, 8, pixels).bytes();
    WpgHostImage image;
    uint8_t* indexes = nullptr;
    WpgHostError error;
    const WpgHostSource source = wpgHostMemorySource(file.data(), file.size());
    const WpgHostLimits none{0, 0};
    EXPECT_EQ(wpgHostLoadIndexes(filter(), &source, &image, &indexes, &none, &error),
              WPG_HOST_ERR_FORMAT);
    EXPECT_NE(std::string(error.text).find("2 of 65535 rows decoded"), std::string::npos)
        << error.text;
    EXPECT_EQ(indexes, nullptr);
}

TEST_F(HostSources, AMemorySourceShorterThanTheFileFailsCleanly)
{
    const Picture p = makePicture(8, 200, 6, 256);
    // The first three lengths stop in or right after the 16-byte header. For the others, an
    // encoded row is 202 bytes (200 pixels and two counts) and the end record is 2. Cutting 250
    // bytes takes the end record, row 5 and 46 bytes of row 4, so 4 rows remain. Cutting 3 takes
    // the end record and the last pixel, so 5 remain.
    const struct {
        size_t keep;
        const char* words;
    } cuts[] = {
        {0, "is empty"},
        {10, "cut short inside its WPG header"},
        {16, "holds no bitmap"},
        {p.file.size() - 250, "file ends before the last row (4 of 6 rows decoded)"},
        {p.file.size() - 3, "file ends before the last row (5 of 6 rows decoded)"},
    };
    for (const bool namesOnly : {false, true}) {
        for (const auto& cut : cuts) {
            SCOPED_TRACE(cut.keep);
            // A block of exactly the bytes kept: a read past it shows under the sanitizers.
            std::unique_ptr<uint8_t[]> block(new uint8_t[cut.keep == 0 ? 1 : cut.keep]);
            std::memcpy(block.get(), p.file.data(), cut.keep);
            // The length given is the kept one even when it is 0. The block then has one byte,
            // just to have an address to pass.
            const WpgHostSource source = wpgHostMemorySource(block.get(), cut.keep);
            const Loaded got = loadRows(source, namesOnly);
            EXPECT_EQ(got.status, WPG_HOST_ERR_FORMAT);
            // The error record must carry the same status as the return value.
            EXPECT_EQ(got.error.status, WPG_HOST_ERR_FORMAT);
            EXPECT_NE(std::string(got.error.text).find(cut.words), std::string::npos)
                << got.error.text;
        }
    }
}

TEST_F(HostSources, AFileNamedLikeARegisteredStreamIsTheFile)
{
    // The two pictures differ in depth, width and number of rows, so the final comparison can tell
    // which one was loaded: this one gives two rows of one byte, the other a single row of three.
    const Picture p = makePicture(1, 8, 2, 2);
    const Picture other = makePicture(8, 3, 1, 4);
    // The exact form of the registry's names, counters included.
    for (const char* name :
         {"morvik-stream-0123456789abcdef-1", "morvik-stream-0000000000000000-0"}) {
        SCOPED_TRACE(name);
        writeFile(path(name), p.file);
        // A memory source is registered while the file is loaded by name.
        const WpgHostSource memory = wpgHostMemorySource(other.file.data(), other.file.size());
        const Loaded fromMemory = loadRows(memory);
        ASSERT_EQ(fromMemory.status, WPG_HOST_OK) << fromMemory.error.text;
        const std::string full = path(name);
        const Loaded got = loadRows(wpgHostFileSource(full.c_str()));
        ASSERT_EQ(got.status, WPG_HOST_OK) << got.error.text;
        EXPECT_EQ(got.rows, p.rows);
    }
}

TEST_F(HostSources, FailuresSaySentences)
{
    // The header and the records are well formed, so the depth is the one thing left to object to.
    writeFile(path("deep.wpg"),
              WpgBuilder().header().bitmap1(4, 2, 24, Bytes(26, 0)).end().bytes());
    // The folder carries the extension of a picture, so its name gives no hint that it cannot be
    // read.
    fs::create_directories(dir_ / "folder.wpg");
    const struct {
        std::string name;
        int32_t status;
        const char* words;
    } cases[] = {
        {path("missing.wpg"), WPG_HOST_ERR_OPEN, "cannot open: no such file or directory"},
        {path("folder.wpg"), WPG_HOST_ERR_OPEN, "is a folder, not a file"},
        {path("deep.wpg"), WPG_HOST_ERR_FORMAT, "bitmap depth 24 is not supported (1, 4 or 8)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded got = loadRows(wpgHostFileSource(c.name.c_str()));
        EXPECT_EQ(got.status, c.status);
        // The operation is filled in for failures at opening as well as for those found in the
        // data.
        EXPECT_EQ(got.error.operation, WPG_HOST_OP_LOAD);
        EXPECT_NE(std::string(got.error.text).find(c.words), std::string::npos) << got.error.text;
    }
}

// The context is a counter, raised on each call. Index 1 is the second row, where a result other
// than WPG_HOST_OK asks the load to stop.
int32_t stopAtSecondRow(void* context, const WpgHostImage*, int32_t rowIndex, const uint8_t*)
{
    ++*static_cast<int*>(context);
    return rowIndex == 1 ? 5 : WPG_HOST_OK;
}

TEST_F(HostSources, TheCallersRowFunctionStopsTheLoad)
{
    const Picture p = makePicture(8, 4, 4, 4);
    const WpgHostSource source = wpgHostMemorySource(p.file.data(), p.file.size());
    int calls = 0;
    WpgHostImage image;
    WpgHostError error;
    EXPECT_EQ(wpgHostLoadRows(filter(), &source, stopAtSecondRow, &calls, &image, nullptr, &error),
              WPG_HOST_ERR_STOPPED);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(error.filterResult, 5);
    EXPECT_NE(std::string(error.text).find("its own result 5"), std::string::npos) << error.text;
}

// ---- destinations -----------------------------------------------------------

WpgHostSaveImage saveImage(const Bytes& indexes, uint32_t width, uint32_t height, int depth,
                           const Bytes& rgb)
{
    WpgHostSaveImage image;
    // Clears whatever is not assigned below, so no field reaches the save with a leftover value.
    std::memset(&image, 0, sizeof image);
    image.width = width;
    image.height = height;
    image.bitsPerPixel = depth;
    // This and the palette are bare pointers into the arguments. The two vectors must outlive the
    // returned struct, so callers pass named ones.
    image.indexes = indexes.data();
    image.colorsUsed = static_cast<int32_t>(rgb.size() / 3);
    image.palette = rgb.data();
    return image;
}

Bytes gradient(uint32_t width, uint32_t height, int depth)
{
    Bytes out(static_cast<size_t>(width) * height);
    for (size_t i = 0; i < out.size(); ++i) {
        // The remainder keeps each index within the depth, as a save refuses larger ones. At width
        // 123 and depth 4, pixel 123 is (861 + 1) % 16, which is 14. Adding the row number keeps
        // rows from being a plain continuation of each other.
        out[i] = static_cast<uint8_t>((i * 7 + i / width) % (1u << depth));
    }
    return out;
}

TEST_F(HostSources, EveryDestinationGetsTheSameBytes)
{
    const uint32_t w = 123;
    const uint32_t h = 40;
    for (const int depth : {1, 4, 8}) {
        SCOPED_TRACE(depth);
        const Bytes indexes = gradient(w, h, depth);
        Bytes rgb;
        for (int i = 0; i < (1 << depth); ++i) {
            rgb.insert(rgb.end(), {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), 9});
        }
        if (depth == 1) {
            rgb = {0, 0, 0, 255, 255, 255};
        }
        const WpgHostSaveImage image = saveImage(indexes, w, h, depth, rgb);
        WpgHostError error;
        const std::string refName = path("ref.wpg");
        WpgHostDestination file = wpgHostFileDestination(refName.c_str());
        ASSERT_EQ(wpgHostSave(filter(), &file, &image, nullptr, &error), WPG_HOST_OK) << error.text;
        const Bytes reference = readFile(refName);
        ASSERT_GT(reference.size(), 100u);

        for (const bool namesOnly : {false, true}) {
            SCOPED_TRACE(namesOnly ? "through temporary files" : "through streams");
            WpgHostDestination memory = wpgHostMemoryDestination(1 << 20);
            ASSERT_EQ(wpgHostSave(filter(namesOnly), &memory, &image, nullptr, &error), WPG_HOST_OK)
                << error.text;
            ASSERT_NE(memory.data, nullptr);
            EXPECT_EQ(Bytes(static_cast<uint8_t*>(memory.data),
                            static_cast<uint8_t*>(memory.data) + memory.size),
                      reference);
            wpgHostFree(memory.data);

            // A descriptor behind three bytes of the caller's, which stay.
            const std::string out = path(namesOnly ? "fd-names.bin" : "fd-streams.bin");
            const int fd = OPEN_WRITE(out.c_str());
            ASSERT_GE(fd, 0);
            const char lead[3] = {'a', 'b', 'c'};
#if defined(_WIN32)
            ASSERT_EQ(_write(fd, lead, 3), 3);
#else
            ASSERT_EQ(::write(fd, lead, 3), 3);
#endif
            WpgHostDestination descriptor = wpgHostDescriptorDestination(fd);
            ASSERT_EQ(wpgHostSave(filter(namesOnly), &descriptor, &image, nullptr, &error),
                      WPG_HOST_OK)
                << error.text;
            EXPECT_EQ(LSEEK(fd, 0, SEEK_CUR), static_cast<int64_t>(3 + reference.size()))
                << "the descriptor is left just past the WPG data";
            CLOSE(fd);
            Bytes expected = {'a', 'b', 'c'};
            expected.insert(expected.end(), reference.begin(), reference.end());
            EXPECT_EQ(readFile(out), expected);
        }

        // And it loads back with the same indexes.
        uint8_t* back = nullptr;
        WpgHostImage loaded;
        const WpgHostSource source = wpgHostMemorySource(reference.data(), reference.size());
        ASSERT_EQ(wpgHostLoadIndexes(filter(), &source, &loaded, &back, nullptr, &error),
                  WPG_HOST_OK)
            << error.text;
        EXPECT_EQ(Bytes(back, back + indexes.size()), indexes);
        wpgHostFree(back);
    }
}

TEST_F(HostSources, ADestinationBoundSmallerThanTheFileFailsWithTheWriteError)
{
    const Bytes indexes = gradient(300, 300, 8);  // several 32768-byte blocks
    Bytes rgb(768, 7);
    const WpgHostSaveImage image = saveImage(indexes, 300, 300, 8, rgb);
    WpgHostError error;
    WpgHostDestination whole = wpgHostMemoryDestination(SIZE_MAX);
    ASSERT_EQ(wpgHostSave(filter(), &whole, &image, nullptr, &error), WPG_HOST_OK) << error.text;
    const size_t size = whole.size;
    wpgHostFree(whole.data);

    for (const bool namesOnly : {false, true}) {
        for (const size_t limit :
             {size_t{0}, size_t{100}, size_t{32768}, size - 2, size - 1, size}) {
            SCOPED_TRACE(std::to_string(limit) + (namesOnly ? " names" : " streams"));
            WpgHostDestination memory = wpgHostMemoryDestination(limit);
            const int32_t status = wpgHostSave(filter(namesOnly), &memory, &image, nullptr, &error);
            if (limit >= size) {
                ASSERT_EQ(status, WPG_HOST_OK) << error.text;
                EXPECT_EQ(memory.size, size);
                wpgHostFree(memory.data);
                continue;
            }
            EXPECT_EQ(status, WPG_HOST_ERR_WRITE);
            if (namesOnly || limit >= size - 2) {
                // The filter wrote a temporary file whole, or only its end
                // record or length patch fell short, which the filter does
                // not look at: the layer does.
                EXPECT_EQ(error.filterResult, FLT_OK);
            } else {
                EXPECT_EQ(error.filterResult, FLT_ERR_WRITE);
            }
            EXPECT_NE(std::string(error.text).find("bytes allowed"), std::string::npos)
                << error.text;
            EXPECT_EQ(memory.data, nullptr);
            EXPECT_EQ(memory.size, 0u);
        }
    }
}

TEST_F(HostSources, SavesRefuseWhatAWpgFileCannotHold)
{
    const Bytes indexes = {0, 1, 2, 17};
    Bytes rgb(48, 0);
    const struct {
        WpgHostSaveImage image;
        const char* words;
    } cases[] = {
        {saveImage(indexes, 4, 1, 4, rgb), "has index 17, which depth 4 cannot hold"},
        {saveImage(indexes, 4, 1, 2, rgb), "depth 2 cannot be saved"},
        {saveImage(indexes, 70000, 1, 8, rgb), "larger than the 65535 x 65535"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        WpgHostDestination memory = wpgHostMemoryDestination(4096);
        WpgHostError error;
        EXPECT_EQ(wpgHostSave(filter(), &memory, &c.image, nullptr, &error), WPG_HOST_ERR_ARGUMENT);
        EXPECT_NE(std::string(error.text).find(c.words), std::string::npos) << error.text;
    }
}

#if !defined(_WIN32)
TEST_F(HostSources, APipeIsReadWholeAndRefusedAsADestination)
{
    const Picture p = makePicture(8, 9, 3, 4);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], p.file.data(), p.file.size()), static_cast<ssize_t>(p.file.size()));
    ::close(fds[1]);
    const Loaded got = loadRows(wpgHostDescriptorSource(fds[0]));
    ::close(fds[0]);
    ASSERT_EQ(got.status, WPG_HOST_OK) << got.error.text;
    EXPECT_EQ(got.rows, p.rows);

    ASSERT_EQ(::pipe(fds), 0);
    const Bytes indexes = {0, 1};
    const Bytes rgb = {0, 0, 0, 255, 255, 255};
    const WpgHostSaveImage image = saveImage(indexes, 2, 1, 1, rgb);
    WpgHostDestination pipeOut = wpgHostDescriptorDestination(fds[1]);
    WpgHostError error;
    EXPECT_EQ(wpgHostSave(filter(), &pipeOut, &image, nullptr, &error), WPG_HOST_ERR_WRITE);
    EXPECT_NE(std::string(error.text).find("not seekable"), std::string::npos) << error.text;
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST_F(HostSources, WithoutStreamsOrATemporaryFolderMemoryIsRefusedWithASentence)
{
    // A kernel without the registry, and no folder for temporary files.
    const char* previous = std::getenv("TMPDIR");
    const std::string saved = previous != nullptr ? previous : "";
    ::setenv("TMPDIR", path("no such folder").c_str(), 1);
    const Picture p = makePicture(8, 3, 2, 4);
    const Loaded got = loadRows(wpgHostMemorySource(p.file.data(), p.file.size()), true);
    const Bytes indexes = {0, 1};
    const Bytes rgb = {0, 0, 0, 255, 255, 255};
    const WpgHostSaveImage image = saveImage(indexes, 2, 1, 1, rgb);
    WpgHostDestination memory = wpgHostMemoryDestination(4096);
    WpgHostError error;
    const int32_t saveStatus = wpgHostSave(filter(true), &memory, &image, nullptr, &error);
    if (previous != nullptr) {
        ::setenv("TMPDIR", saved.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    EXPECT_EQ(got.status, WPG_HOST_ERR_UNSUPPORTED);
    EXPECT_NE(std::string(got.error.text).find("cannot create a temporary file for the source"),
              std::string::npos)
        << got.error.text;
    EXPECT_EQ(saveStatus, WPG_HOST_ERR_UNSUPPORTED);
    EXPECT_NE(std::string(error.text).find("temporary file for the destination"), std::string::npos)
        << error.text;
    EXPECT_EQ(memory.data, nullptr);
}
#endif

}  // namespace

namespace
{

TEST_F(HostSources, TheInfoQueryTellsWhyAFileIsNoUsableWpg)
{
    // A complete 16-byte header and nothing more. Changing byte 10 makes it version 2, and
    // changing byte 1 spoils the signature.
    Bytes header = {0xFF, 0x57, 0x50, 0x43, 16, 0, 0, 0, 1, 0x16, 1, 0, 0, 0, 0, 0};
    Bytes v2 = header;
    v2[10] = 2;
    Bytes other = header;
    other[1] = 'X';
    // Where the cut falls decides the sentence. Three bytes do not complete the signature, so the
    // file is no WPG at all, while twelve hold it whole and the header counts as cut short.
    const struct {
        Bytes bytes;
        const char* text;
    } cases[] = {
        {{}, "is empty, not a WPG version 1 raster file"},
        {Bytes(header.begin(), header.begin() + 3), "not a WPG version 1 raster file"},
        {Bytes(header.begin(), header.begin() + 12), "is cut short inside its WPG header"},
        {header, "holds no bitmap: the file ends, or its end record comes, before any bitmap "
                 "record"},
        {v2, "is a WPG version 2 file; only version 1 raster files are supported"},
        {other, "not a WPG version 1 raster file"},
    };
    for (const bool namesOnly : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.text);
            // For the empty case the vector's data pointer may be null, so a null pointer with
            // length 0 has to be taken as an empty file.
            const WpgHostSource source = wpgHostMemorySource(c.bytes.data(), c.bytes.size());
            WpgHostInfo info;
            WpgHostError error;
            EXPECT_EQ(wpgHostInfo(filter(namesOnly), &source, &info, &error), WPG_HOST_ERR_FORMAT);
            // The whole text is compared, not a part of it, so a change to the wording must be
            // made here too.
            EXPECT_EQ(std::string(error.text), c.text);
            EXPECT_EQ(error.filterResult, FLT_ERR_FORMAT);
            EXPECT_EQ(error.operation, WPG_HOST_OP_INFO);
        }
    }
}

}  // namespace
