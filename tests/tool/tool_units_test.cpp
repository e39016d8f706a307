// The tool's own pieces: row packing, colour mapping, median cut, netpbm
// parsing, JSON text, messages and the command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cli.h"
#include "fs_util.h"
#include "host/wpgflt.h"
#include "image_io.h"
#include "messages.h"
#include "raster.h"

namespace wpgtool
{
namespace
{

Raster rgbRaster(uint32_t width, uint32_t height, const std::vector<Rgb>& pixels)
{
    Raster r;
    r.width = width;
    r.height = height;
    for (const Rgb& c : pixels) {
        r.pixels.insert(r.pixels.end(), {c.r, c.g, c.b});
    }
    return r;
}

Raster indexedRaster(uint32_t width, uint32_t height, std::vector<Rgb> palette,
                     std::vector<uint8_t> pixels)
{
    Raster r;
    r.width = width;
    r.height = height;
    r.indexed = true;
    r.palette = std::move(palette);
    r.pixels = std::move(pixels);
    return r;
}

std::vector<Rgb> coloursOf(const MappedImage& m)
{
    std::vector<Rgb> out;
    for (uint8_t i : m.indices) {
        out.push_back(m.palette.at(i));
    }
    return out;
}

std::vector<Rgb> coloursOf(const Raster& r)
{
    std::vector<Rgb> out;
    const size_t n = static_cast<size_t>(r.width) * r.height;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(r.indexed ? r.palette[r.pixels[i]]
                                : Rgb{r.pixels[3 * i], r.pixels[3 * i + 1], r.pixels[3 * i + 2]});
    }
    return out;
}

TEST(ToolRows, PackingPutsTheFirstPixelInTheHighBitsAndClearsThePadding)
{
    const struct {
        int depth;
        std::vector<uint8_t> indices;
        std::vector<uint8_t> packed;
    } cases[] = {
        {1, {1, 0, 1, 1, 0, 0, 0, 0, 1}, {0xB0, 0x80}},
        {1, {1, 1, 1, 1, 1, 1, 1, 1}, {0xFF}},
        {4, {0x1, 0x2, 0x3}, {0x12, 0x30}},
        {4, {0xF, 0x0}, {0xF0}},
        {8, {7, 200, 0}, {7, 200, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depth);
        const auto width = static_cast<uint32_t>(c.indices.size());
        ASSERT_EQ(packedRowBytes(width, c.depth), c.packed.size());
        std::vector<uint8_t> packed(c.packed.size() + 1, 0xEE);
        packRow(c.indices.data(), width, c.depth, packed.data());
        EXPECT_EQ(std::vector<uint8_t>(packed.begin(), packed.end() - 1), c.packed);
        EXPECT_EQ(packed.back(), 0xEE) << "wrote past the packed row";
        std::vector<uint8_t> back(width);
        unpackRow(c.packed.data(), width, c.depth, back.data());
        EXPECT_EQ(back, c.indices);
    }
}

TEST(ToolMapping, ChoosesTheSmallestDepthThatHoldsTheColoursExactly)
{
    const Rgb red{200, 0, 0};
    const Rgb gray{128, 128, 128};
    std::vector<Rgb> seventeen;
    for (int i = 0; i < 17; ++i) {
        seventeen.push_back(Rgb{static_cast<uint8_t>(i), 1, 2});
    }
    const struct {
        const char* name;
        Raster raster;
        MapRequest request;
        int depth;  // 0: refused
        const char* error;
    } cases[] = {
        {"black and white", rgbRaster(3, 1, {BLACK, WHITE, BLACK}), {}, 1, ""},
        {"white only", rgbRaster(2, 1, {WHITE, WHITE}), {}, 1, ""},
        {"gray is not black and white", rgbRaster(3, 1, {BLACK, WHITE, gray}), {}, 4, ""},
        {"two colours", rgbRaster(2, 1, {red, gray}), {}, 4, ""},
        {"seventeen colours", rgbRaster(17, 1, seventeen), {}, 8, ""},
        {"seventeen at depth 4", rgbRaster(17, 1, seventeen), {4, false}, 0, "has 17 colours"},
        {"colour at depth 1", rgbRaster(2, 1, {red, BLACK}), {1, false}, 0, "black and white"},
        {"black and white at depth 8", rgbRaster(2, 1, {WHITE, BLACK}), {8, false}, 8, ""},
        {"reduce when it fits already", rgbRaster(2, 1, {red, gray}), {0, true}, 4, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MappedImage m;
        std::string error;
        const bool ok = mapImage(c.raster, c.request, m, error);
        ASSERT_EQ(ok, c.depth != 0) << error;
        if (!ok) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(m.depth, c.depth);
        EXPECT_FALSE(m.reduced);
        EXPECT_LE(m.palette.size(), size_t{1} << m.depth);
        EXPECT_EQ(coloursOf(m), coloursOf(c.raster));
        if (m.depth == 1) {
            // Depth 1 is always black then white, so the filter never inverts the bits.
            EXPECT_EQ(m.palette, (std::vector<Rgb>{BLACK, WHITE}));
        }
    }
}

TEST(ToolMapping, PaletteThatFitsKeepsItsIndexesAndALargerOneIsCompacted)
{
    std::vector<Rgb> sixteen;
    for (int i = 0; i < 16; ++i) {
        sixteen.push_back(Rgb{static_cast<uint8_t>(16 * i), 9, 9});
    }
    const std::vector<uint8_t> pixels = {15, 3, 3, 0, 7};
    MappedImage m;
    std::string error;
    ASSERT_TRUE(mapImage(indexedRaster(5, 1, sixteen, pixels), {4, false}, m, error));
    EXPECT_EQ(m.indices, pixels);
    EXPECT_EQ(m.palette, sixteen);

    std::vector<Rgb> big(256, Rgb{1, 1, 1});
    big[200] = Rgb{2, 2, 2};
    big[10] = Rgb{3, 3, 3};
    big[250] = Rgb{3, 3, 3};  // the same colour as entry 10
    ASSERT_TRUE(mapImage(indexedRaster(4, 1, big, {200, 10, 250, 200}), {}, m, error));
    EXPECT_EQ(m.depth, 4);
    // Used colours, in the order of their lowest index, each once.
    EXPECT_EQ(m.palette, (std::vector<Rgb>{Rgb{3, 3, 3}, Rgb{2, 2, 2}}));
    EXPECT_EQ(m.indices, (std::vector<uint8_t>{1, 0, 0, 1}));
}

TEST(ToolMapping, MoreThan256ColoursNeedReduction)
{
    std::vector<Rgb> many;
    for (int i = 0; i < 300; ++i) {
        many.push_back(Rgb{static_cast<uint8_t>(i % 256), static_cast<uint8_t>(i / 256), 0});
    }
    const Raster raster = rgbRaster(300, 1, many);
    MappedImage m;
    std::string error;
    EXPECT_FALSE(mapImage(raster, {}, m, error));
    EXPECT_NE(error.find("more than 256 colours"), std::string::npos) << error;
    ASSERT_TRUE(mapImage(raster, {0, true}, m, error));
    EXPECT_TRUE(m.reduced);
    EXPECT_EQ(m.depth, 8);
    EXPECT_EQ(m.palette.size(), 256u);
}

TEST(ToolMedianCut, SplitsAtThePixelWeightedMedianAndAveragesEachBox)
{
    // 100 pixels of red 0, one of red 10 and one of red 250: the weighted median
    // falls after red 0, so red 10 and 250 share a box whose mean is 130.
    std::vector<Rgb> pixels(100, Rgb{0, 0, 0});
    pixels.push_back(Rgb{10, 0, 0});
    pixels.push_back(Rgb{250, 0, 0});
    std::vector<Rgb> palette;
    std::vector<uint8_t> indices;
    medianCut(rgbRaster(102, 1, pixels), 2, palette, indices);
    ASSERT_EQ(palette.size(), 2u);
    EXPECT_EQ(palette[0], (Rgb{0, 0, 0}));
    EXPECT_EQ(palette[1], (Rgb{130, 0, 0}));
    EXPECT_EQ(indices[0], 0);
    EXPECT_EQ(indices[100], 1);
    EXPECT_EQ(indices[101], 1);
}

TEST(ToolMedianCut, SeparatesClustersAndIsRepeatable)
{
    std::vector<Rgb> pixels;
    for (int i = 0; i < 40; ++i) {
        pixels.push_back(Rgb{static_cast<uint8_t>(230 + i % 20), static_cast<uint8_t>(i % 7), 0});
        pixels.push_back(Rgb{0, static_cast<uint8_t>(i % 5), static_cast<uint8_t>(200 + i)});
    }
    const Raster raster = rgbRaster(80, 1, pixels);
    std::vector<Rgb> palette;
    std::vector<uint8_t> indices;
    medianCut(raster, 2, palette, indices);
    ASSERT_EQ(palette.size(), 2u);
    for (size_t i = 0; i < pixels.size(); i += 2) {
        EXPECT_GT(palette[indices[i]].r, 200) << i;
        EXPECT_GT(palette[indices[i + 1]].b, 190) << i;
    }
    std::vector<Rgb> palette2;
    std::vector<uint8_t> indices2;
    medianCut(raster, 2, palette2, indices2);
    EXPECT_EQ(palette2, palette);
    EXPECT_EQ(indices2, indices);
}

bool readPnmText(const std::string& text, Raster& out, std::string& error)
{
    std::FILE* f = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), f);
    std::rewind(f);
    const bool ok = readPnm(f, 65535, out, error);
    std::fclose(f);
    return ok;
}

TEST(ToolNetpbm, ReadsHeadersWithCommentsAndEveryKind)
{
    const Rgb g7{119, 119, 119};  // 7 of 15
    const struct {
        const char* name;
        std::string text;
        uint32_t width;
        std::vector<Rgb> colours;
    } cases[] = {
        {"plain PBM, digits run together", "P1\n# a comment\n3 1\n101", 3, {BLACK, WHITE, BLACK}},
        {"raw PBM",
         std::string("P4 9 1\n") + "\x80\x80",
         9,
         {BLACK, WHITE, WHITE, WHITE, WHITE, WHITE, WHITE, WHITE, BLACK}},
        {"plain PGM maxval 15", "P2 2 1 15 0 7", 2, {BLACK, g7}},
        {"raw PGM, comment before maxval",
         std::string("P5 2 1 #c\n255\n\x00\xff", 16),
         2,
         {BLACK, WHITE}},
        {"raw PGM 16-bit", std::string("P5 1 1 65535\n") + "\xff\xff", 1, {WHITE}},
        {"plain PPM", "P3 1 1 255 1 2 3", 1, {Rgb{1, 2, 3}}},
        {"raw PPM maxval 1", std::string("P6 1 1 1\n\x01\x00\x01", 12), 1, {Rgb{255, 0, 255}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Raster r;
        std::string error;
        ASSERT_TRUE(readPnmText(c.text, r, error)) << error;
        EXPECT_EQ(r.width, c.width);
        EXPECT_EQ(r.height, 1u);
        EXPECT_EQ(coloursOf(r), c.colours);
    }
}

TEST(ToolNetpbm, RefusesDamagedFilesWithAReason)
{
    const struct {
        std::string text;
        const char* error;
    } cases[] = {
        {"P7 1 1", "not a PNG or netpbm image"},
        {"P5 2", "ends before its height"},
        {"P5 2 1 0\n\x01\x01", "maximum value 0"},
        {"P5 2 1 70000\n", "maximum value 70000"},
        {"P6 0 5 255\n", "empty image"},
        {"P5 2 1 255\nA", "ends before the last row"},
        {"P2 2 1 3 1 4", "exceeds its maximum value 3"},
        {"P1 2 1 1 2", "neither 0 nor 1"},
        {"P5 99999999999 1 255\n", "too large"},
        {"P4 70000 1\n", "larger than the 65535 x 65535"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Raster r;
        std::string error;
        EXPECT_FALSE(readPnmText(c.text, r, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST(ToolNetpbm, KindFollowsThePalette)
{
    EXPECT_EQ(netpbmKindFor(1, {WHITE, BLACK}), OutputFormat::Pbm);
    EXPECT_EQ(netpbmKindFor(4, {WHITE, BLACK}), OutputFormat::Pgm);
    EXPECT_EQ(netpbmKindFor(8, {Rgb{5, 5, 5}, WHITE}), OutputFormat::Pgm);
    EXPECT_EQ(netpbmKindFor(8, {Rgb{5, 5, 6}}), OutputFormat::Ppm);
}

TEST(ToolText, JsonStringsEscapeAndStayValidUtf8)
{
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"a.wpg", "\"a.wpg\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"t\tn\nr\r\x01\x1f", "\"t\\tn\\nr\\r\\u0001\\u001f\""},
        {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x99\x82",
         "\"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x99\x82\""},
        {"bad\xff", "\"bad\\ufffd\""},
        {"over\xc0\xaf", "\"over\\ufffd\\ufffd\""},
        {"surrogate\xed\xa0\x80", "\"surrogate\\ufffd\\ufffd\\ufffd\""},
        {"cut\xe4\xb8", "\"cut\\ufffd\\ufffd\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(jsonString(c.in), c.out);
    }
}

TEST(ToolText, HeaderTellsWhyAFileIsNoUsableWpg)
{
    uint8_t header[16] = {0xFF, 0x57, 0x50, 0x43, 16, 0, 0, 0, 1, 0x16, 1, 0, 0, 0, 0, 0};
    EXPECT_EQ(notWpgMessage(header, 0), "is empty, not a WPG version 1 raster file");
    EXPECT_EQ(notWpgMessage(header, 3), "not a WPG version 1 raster file");
    EXPECT_EQ(notWpgMessage(header, 12), "is cut short inside its WPG header");
    EXPECT_NE(notWpgMessage(header, 16).find("holds no bitmap"), std::string::npos);
    header[10] = 2;
    EXPECT_EQ(notWpgMessage(header, 16),
              "is a WPG version 2 file; only version 1 raster files are supported");
    header[1] = 'X';
    EXPECT_EQ(notWpgMessage(header, 16), "not a WPG version 1 raster file");
}

TEST(ToolText, EveryFilterResultHasItsOwnSentence)
{
    const int32_t loadCodes[] = {FLT_STOPPED, FLT_ERR_NOMEM, FLT_ERR_FORMAT, FLT_ERR_OPEN,
                                 FLT_ERR_DEPTH};
    const int32_t saveCodes[] = {FLT_ERR_NOMEM, FLT_ERR_WRITE, FLT_ERR_CREATE, FLT_ERR_DEPTH};
    const std::string unknownLoad = loadResultMessage(-1234);
    const std::string unknownSave = saveResultMessage(-1234);
    EXPECT_NE(unknownLoad.find("-1234"), std::string::npos);
    EXPECT_NE(unknownSave.find("-1234"), std::string::npos);
    std::vector<std::string> seen;
    for (int32_t code : loadCodes) {
        SCOPED_TRACE(code);
        const std::string text = loadResultMessage(code);
        EXPECT_EQ(text.find("result"), std::string::npos) << text;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), text), 0) << text;
        seen.push_back(text);
    }
    seen.clear();
    for (int32_t code : saveCodes) {
        SCOPED_TRACE(code);
        const std::string text = saveResultMessage(code);
        EXPECT_EQ(text.find("result"), std::string::npos) << text;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), text), 0) << text;
        seen.push_back(text);
    }
    EXPECT_NE(saveResultMessage(FLT_ERR_WRITE).find("disk"), std::string::npos);
}

TEST(ToolPaths, NamesOfOutputs)
{
    EXPECT_EQ(replaceExtension("a/b.png", "wpg"), "a/b.wpg");
    EXPECT_EQ(replaceExtension("a.b/c", "wpg"), "a.b/c.wpg");
    EXPECT_EQ(replaceExtension(".hidden", "png"), ".hidden.png");
    EXPECT_EQ(replaceExtension("x.tar.gz", "png"), "x.tar.png");
    EXPECT_EQ(dirName("a/b/c.png"), "a/b");
    EXPECT_EQ(dirName("c.png"), ".");
    EXPECT_EQ(dirName("/c.png"), "/");
    EXPECT_EQ(baseName("a/b/c.png"), "c.png");
    EXPECT_EQ(joinPath("out/", "x.png"), "out/x.png");
    EXPECT_EQ(joinPath("out", "x.png"), "out/x.png");
#if !defined(_WIN32)
    EXPECT_EQ(baseName("back\\slash.png"), "back\\slash.png");
#endif
}

TEST(ToolPaths, IdentityGoesByTheFileNotTheSpelling)
{
    namespace fs = std::filesystem;
    const fs::path root = fs::current_path() / "identity-test";
    fs::remove_all(root);
    fs::create_directories(root / "sub");
    std::FILE* f = std::fopen((root / "x.wpg").string().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    const std::string dir = root.string();
    const std::string rel = "identity-test";

    const PathIdentity x = pathIdentity(rel + "/x.wpg");
    EXPECT_EQ(x.kind, PathIdentity::Existing);
    for (const std::string& other :
         {dir + "/x.wpg", rel + "/./x.wpg", rel + "/sub/../x.wpg", rel + "//x.wpg"}) {
        EXPECT_EQ(pathIdentity(other), x) << other;
    }
    EXPECT_NE(pathIdentity(rel + "/sub"), x);

    // Not there yet: the folder's identity and the name.
    const PathIdentity y = pathIdentity(rel + "/y.png");
    EXPECT_EQ(y.kind, PathIdentity::InFolder);
    EXPECT_EQ(pathIdentity(dir + "/sub/../y.png"), y);
    EXPECT_NE(pathIdentity(rel + "/sub/y.png"), y);
    EXPECT_NE(pathIdentity(rel + "/z.png"), y);
    EXPECT_EQ(pathIdentity(rel + "/none/y.png").kind, PathIdentity::Spelled);
#if defined(_WIN32)
    EXPECT_EQ(pathIdentity(rel + "\\X.WPG"), x);
    EXPECT_EQ(pathIdentity(rel + "\\Y.Png"), y);
    EXPECT_EQ(dirName("C:\\x.png"), "C:\\");
#else
    fs::create_hard_link(root / "x.wpg", root / "sub" / "hard.wpg");
    fs::create_directory_symlink("sub", root / "link");
    EXPECT_EQ(pathIdentity(rel + "/sub/hard.wpg"), x);
    EXPECT_EQ(pathIdentity(rel + "/link/y.png"), pathIdentity(rel + "/sub/y.png"));
    EXPECT_NE(pathIdentity(rel + "/Y.png"), y);
#endif
    fs::remove_all(root);
}

TEST(ToolCommandLine, AcceptsOptionsAnywhere)
{
    Options o;
    std::string error;
    ASSERT_TRUE(parseArguments({"encode", "a.png", "--depth=4", "-j3", "--reduce", "-d", "out",
                                "--filter", "f.so", "--", "-b.png"},
                               o, error))
        << error;
    EXPECT_EQ(o.command, Command::Encode);
    EXPECT_EQ(o.inputs, (std::vector<std::string>{"a.png", "-b.png"}));
    EXPECT_EQ(o.depth, 4);
    EXPECT_EQ(o.jobs, 3);
    EXPECT_TRUE(o.reduce);
    EXPECT_EQ(o.outputDir, "out");
    EXPECT_EQ(o.filterPath, "f.so");

    Options d;
    ASSERT_TRUE(parseArguments({"-f", "decode", "-o", "x.PGM", "in.wpg"}, d, error)) << error;
    EXPECT_EQ(d.format, OutputFormat::Pgm);
    EXPECT_TRUE(d.force);

    Options h;
    ASSERT_TRUE(parseArguments({"--help"}, h, error));
    EXPECT_TRUE(h.help);
}

TEST(ToolCommandLine, RefusesWhatItCannotDo)
{
    const struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{}, "no command"},
        {{"convert", "a"}, "unknown command 'convert'"},
        {{"info"}, "no input files"},
        {{"info", "--output", "x", "a"}, "not used by the info command"},
        {{"encode", "--json", "a"}, "not used by the encode command"},
        {{"decode", "--depth", "4", "a"}, "not used by the decode command"},
        {{"encode", "--depth", "2", "a"}, "depth must be 1, 4 or 8"},
        {{"encode", "-j", "257", "a"}, "from 1 to 256"},
        {{"encode", "-o", "x", "a", "b"}, "one output"},
        {{"encode", "-o", "x", "-d", "y", "a"}, "either -o or -d"},
        {{"decode", "-o", "x.gif", "a"}, "cannot tell the output format"},
        {{"decode", "-o", "x.png", "--format", "pgm", "a"}, "--format"},
        {{"decode", "--format", "tiff", "a"}, "unknown format"},
        {{"decode", "-x", "a"}, "unknown option '-x'"},
        {{"encode", "--reduce=1", "a"}, "takes no value"},
        {{"encode", "-d"}, "needs a value"},
        {{"encode", "-d", "", "a"}, "non-empty value"},
        {{"encode", "-o", "x.wpg", "--output=y.wpg", "a"},
         "option --output is given more than once"},
        {{"decode", "-d", "x", "-dy", "a"}, "option -d is given more than once"},
        {{"encode", "-o", "x.PNG", "a"}, "'x.PNG' is named as a PNG file"},
        {{"encode", "-o", "d/x.pgm", "a"}, "'d/x.pgm' is named as a PGM file"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) {
            joined += a + " ";
        }
        SCOPED_TRACE(joined);
        Options o;
        std::string error;
        EXPECT_FALSE(parseArguments(c.args, o, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace wpgtool
