// Saves a generated image through fltSave (the built libwpgflt and the
// stand-in kernel, as a host links them), decodes the file with a peer reader
// and checks that the peer sees exactly the saved pixels, colour by colour.
//
//   wpg_interop CASE DECODER PROGRAM
//
// DECODER is imagemagick (PROGRAM is `convert`), graphicsmagick (`gm`) or
// libwpg (`wpg2raw`).  Exit status 0 when the peer agrees, 1 otherwise.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host/wpgflt.h"
#include "kernel/morvik_diagnostics.h"
#include "tests/support/save_host.h"

namespace
{

using Bytes = std::vector<uint8_t>;
using savehost::Rgb;

struct Case {
    const char* name;
    int32_t width, height, bits;
    int colors;       // colour-map entries in use
    bool whiteFirst;  // depth 1: entry 0 white, entry 1 black
    uint32_t seed;
};

const Case CASES[] = {
#define WPG_INTEROP_CASE(name, width, height, bits, colors, whiteFirst, seed)                      \
    {#name, width, height, bits, colors, whiteFirst, seed},
#include "tests/interop/wpg_interop_cases.h"
#undef WPG_INTEROP_CASE
};

struct Image {
    int32_t width = 0, height = 0, bits = 0;
    std::vector<Rgb> palette;
    Bytes rows;  // packed, top row first
    int32_t rowLength = 0;
    // Palette index of pixel (x, y).
    int index(int32_t x, int32_t y) const
    {
        const uint8_t* row = rows.data() + static_cast<size_t>(y) * static_cast<size_t>(rowLength);
        switch (bits) {
        case 1: return (row[x / 8] >> (7 - x % 8)) & 1;
        case 4: return x % 2 == 0 ? row[x / 2] >> 4 : row[x / 2] & 0x0F;
        default: return row[x];
        }
    }
};

// Random indices in runs of random length, so both run and literal packets
// occur; every index stays below the number of colours.
Image makeImage(const Case& c)
{
    Image im;
    im.width = c.width;
    im.height = c.height;
    im.bits = c.bits;
    std::mt19937 rng(c.seed);
    if (c.bits == 1) {
        im.palette = c.whiteFirst ? std::vector<Rgb>{{255, 255, 255}, {0, 0, 0}}
                                  : std::vector<Rgb>{{0, 0, 0}, {255, 255, 255}};
    } else {
        for (int i = 0; i < c.colors; ++i) {
            im.palette.push_back({static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()),
                                  static_cast<uint8_t>(rng())});
        }
    }
    const int usable = c.bits == 8 ? c.colors : std::min(c.colors, 1 << c.bits);
    im.rowLength = savehost::packedRowLength(c.width, c.bits);
    im.rows.assign(static_cast<size_t>(im.rowLength) * static_cast<size_t>(c.height), 0);
    for (int32_t y = 0; y < c.height; ++y) {
        int32_t x = 0;
        while (x < c.width) {
            const int value = static_cast<int>(rng() % static_cast<uint32_t>(usable));
            const int32_t run = rng() % 4 == 0 ? 1 + static_cast<int32_t>(rng() % 40) : 1;
            for (int32_t k = 0; k < run && x < c.width; ++k, ++x) {
                uint8_t* row = im.rows.data() + static_cast<size_t>(y) * im.rowLength;
                switch (c.bits) {
                case 1:
                    row[x / 8] = static_cast<uint8_t>(row[x / 8] | (value << (7 - x % 8)));
                    break;
                case 4:
                    row[x / 2] =
                        static_cast<uint8_t>(row[x / 2] | (x % 2 == 0 ? value << 4 : value));
                    break;
                default: row[x] = static_cast<uint8_t>(value);
                }
            }
        }
    }
    return im;
}

bool saveImage(const Image& im, const std::string& path)
{
    savehost::Host host;
    host.setImage(im.width, im.height, im.bits, im.palette, im.rows);
    FltSaveParams params = host.params(path.c_str(), im.bits);
    const int32_t result = fltSave(&params);
    if (result != FLT_OK) {
        std::fprintf(stderr, "fltSave returned %d\n", result);
        return false;
    }
    if (morvikOpenFileCount() != 0 || morvikLiveBlockCount() != 0 ||
        host.cleanupCalls.size() != 1) {
        std::fprintf(stderr, "fltSave left files or blocks behind, or cleaned up %zu times\n",
                     host.cleanupCalls.size());
        return false;
    }
    return true;
}

bool runProgram(const std::string& command, Bytes* out)
{
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return false;
    }
    uint8_t buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out->insert(out->end(), buffer, buffer + n);
    }
    const int status = pclose(pipe);
    if (status != 0) {
        std::fprintf(stderr, "`%s` exited with status %d\n", command.c_str(), status);
        return false;
    }
    return true;
}

// The decoded picture: red, green, blue of each pixel, top row first.
struct Picture {
    int32_t width = 0, height = 0;
    Bytes rgb;
};

// Binary PPM (P6) with a maximum value of 255.
bool parsePpm(const Bytes& data, Picture* pic)
{
    size_t pos = 0;
    auto skipSpace = [&] {
        while (pos < data.size() && (std::isspace(data[pos]) || data[pos] == '#')) {
            if (data[pos] == '#') {
                while (pos < data.size() && data[pos] != '\n') {
                    ++pos;
                }
            } else {
                ++pos;
            }
        }
    };
    auto number = [&] {
        skipSpace();
        long v = 0;
        while (pos < data.size() && std::isdigit(data[pos])) {
            v = v * 10 + (data[pos++] - '0');
        }
        return v;
    };
    if (data.size() < 2 || data[0] != 'P' || data[1] != '6') {
        std::fprintf(stderr, "not a binary PPM\n");
        return false;
    }
    pos = 2;
    pic->width = static_cast<int32_t>(number());
    pic->height = static_cast<int32_t>(number());
    const long maxValue = number();
    ++pos;  // the single whitespace byte before the samples
    const size_t size = static_cast<size_t>(pic->width) * static_cast<size_t>(pic->height) * 3;
    if (maxValue != 255 || data.size() < pos + size) {
        std::fprintf(stderr, "PPM of max value %ld with %zu of %zu sample bytes\n", maxValue,
                     data.size() - pos, size);
        return false;
    }
    pic->rgb.assign(data.begin() + static_cast<long>(pos),
                    data.begin() + static_cast<long>(pos + size));
    return true;
}

int base64Value(uint8_t c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

uint32_t le32(const Bytes& b, size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// wpg2raw prints the document's drawing calls; a bitmap comes as a BMP in
// base64 (office:binary-data).  That BMP has 24 or 32 bits a pixel.
bool parseWpg2raw(const Bytes& text, Picture* pic)
{
    const std::string s(text.begin(), text.end());
    const std::string key = "office:binary-data: ";
    const size_t at = s.find(key);
    if (at == std::string::npos || s.find(key, at + 1) != std::string::npos) {
        std::fprintf(stderr, "expected exactly one bitmap in the output of wpg2raw:\n%s\n",
                     s.c_str());
        return false;
    }
    Bytes bmp;
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = at + key.size(); i < s.size(); ++i) {
        const int v = base64Value(static_cast<uint8_t>(s[i]));
        if (v < 0) {
            break;
        }
        acc = acc << 6 | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bmp.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    if (bmp.size() < 54 || bmp[0] != 'B' || bmp[1] != 'M') {
        std::fprintf(stderr, "wpg2raw's bitmap is no BMP\n");
        return false;
    }
    const uint32_t offset = le32(bmp, 10);
    const int32_t width = static_cast<int32_t>(le32(bmp, 18));
    const int32_t height = static_cast<int32_t>(le32(bmp, 22));
    const int bpp = bmp[28] | bmp[29] << 8;
    if (bpp != 24 && bpp != 32) {
        std::fprintf(stderr, "wpg2raw's BMP has %d bits a pixel\n", bpp);
        return false;
    }
    const bool bottomUp = height > 0;
    pic->width = width;
    pic->height = bottomUp ? height : -height;
    const size_t stride = (static_cast<size_t>(width) * static_cast<size_t>(bpp) / 8 + 3) / 4 * 4;
    if (bmp.size() < offset + stride * static_cast<size_t>(pic->height)) {
        std::fprintf(stderr, "wpg2raw's BMP is short\n");
        return false;
    }
    for (int32_t y = 0; y < pic->height; ++y) {
        const int32_t fileRow = bottomUp ? pic->height - 1 - y : y;
        const uint8_t* row = bmp.data() + offset + stride * static_cast<size_t>(fileRow);
        for (int32_t x = 0; x < width; ++x) {
            const uint8_t* p = row + static_cast<size_t>(x) * static_cast<size_t>(bpp / 8);
            pic->rgb.insert(pic->rgb.end(), {p[2], p[1], p[0]});
        }
    }
    return true;
}

// The colour the peer must show at (x, y).  A 1-bit image whose entry 0 is
// white is stored inverted with its colour map unchanged (black pixels as 0
// bits under a map that starts with white).  GraphicsMagick and libwpg read a
// 1-bit bitmap as 0 black, 1 white whatever the map says, and so show the
// saved picture.  ImageMagick looks each bit up in the colour map, and so
// shows the picture inverted: that is the file's map applied to the file's
// bits, and the test holds it to exactly that.
Rgb expectedColor(const Image& im, const Case& c, const std::string& decoder, int32_t x, int32_t y)
{
    int index = im.index(x, y);
    if (c.bits == 1 && c.whiteFirst && decoder == "imagemagick") {
        index ^= 1;
    }
    return im.palette[static_cast<size_t>(index)];
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s CASE imagemagick|graphicsmagick|libwpg PROGRAM\n", argv[0]);
        return 2;
    }
    const std::string caseName = argv[1], decoder = argv[2], program = argv[3];
    const Case* c = nullptr;
    for (const Case& candidate : CASES) {
        if (caseName == candidate.name) {
            c = &candidate;
        }
    }
    if (c == nullptr) {
        std::fprintf(stderr, "unknown case %s\n", caseName.c_str());
        return 2;
    }
    if (program.empty() || program.find("NOTFOUND") != std::string::npos) {
        std::fprintf(stderr, "the %s decoder is not installed; scripts/setup.sh installs it\n",
                     decoder.c_str());
        return 1;
    }

    const Image im = makeImage(*c);
    const std::string path = decoder + "_" + caseName + ".wpg";
    if (!saveImage(im, path)) {
        return 1;
    }

    Bytes output;
    Picture pic;
    bool parsed = false;
    if (decoder == "imagemagick") {
        parsed = runProgram("'" + program + "' 'wpg:" + path + "' -depth 8 ppm:-", &output) &&
                 parsePpm(output, &pic);
    } else if (decoder == "graphicsmagick") {
        parsed =
            runProgram("'" + program + "' convert 'wpg:" + path + "' -depth 8 ppm:-", &output) &&
            parsePpm(output, &pic);
    } else if (decoder == "libwpg") {
        parsed =
            runProgram("'" + program + "' '" + path + "'", &output) && parseWpg2raw(output, &pic);
    } else {
        std::fprintf(stderr, "unknown decoder %s\n", decoder.c_str());
        return 2;
    }
    if (!parsed) {
        return 1;
    }
    if (pic.width != im.width || pic.height != im.height) {
        std::fprintf(stderr, "%s decoded %dx%d, saved %dx%d\n", decoder.c_str(), pic.width,
                     pic.height, im.width, im.height);
        return 1;
    }
    long wrong = 0;
    for (int32_t y = 0; y < im.height; ++y) {
        for (int32_t x = 0; x < im.width; ++x) {
            const Rgb want = expectedColor(im, *c, decoder, x, y);
            const uint8_t* got = pic.rgb.data() + (static_cast<size_t>(y) * im.width + x) * 3;
            if (got[0] != want.red || got[1] != want.green || got[2] != want.blue) {
                if (wrong < 5) {
                    std::fprintf(stderr, "pixel (%d, %d): %s shows %d %d %d, saved %d %d %d\n", x,
                                 y, decoder.c_str(), got[0], got[1], got[2], want.red, want.green,
                                 want.blue);
                }
                ++wrong;
            }
        }
    }
    if (wrong != 0) {
        std::fprintf(stderr, "%ld of %d pixels differ\n", wrong, im.width * im.height);
        return 1;
    }
    std::printf("%s: %s decodes all %d pixels as saved\n", caseName.c_str(), decoder.c_str(),
                im.width * im.height);
    return 0;
}
