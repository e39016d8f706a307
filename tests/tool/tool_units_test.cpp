// The tool's own pieces: netpbm parsing, JSON text, paths and the command
// line.  Row packing, colour mapping and the filter's sentences are the host
// layer's, tested in tests/hostkit/.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "admission.h"
#include "check.h"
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

// Tests the tool's parts one at a time, mostly with tables of inputs and expected results, and
// labels many of the rows so that a failure names its case. The netpbm tests pass text through
// readPnmText and compare colours, which makes indexed and RGB results comparable. The path and
// output tests work on real files in a folder they empty first and remove at the end. The others
// cover JSON text, arguments, the packet walk of check, the admission of jobs by memory bound and
// the form of messages.
std::vector<Rgb> coloursOf(const Raster& r)
{
    std::vector<Rgb> out;
    // Widened before the multiplication, so that a large image does not wrap in 32 bits.
    const size_t n = static_cast<size_t>(r.width) * r.height;
    for (size_t i = 0; i < n; ++i) {
        // An indexed raster has one byte a pixel that names a palette entry; otherwise a pixel is
        // three bytes, red first.
        out.push_back(r.indexed ? r.palette[r.pixels[i]]
                                : Rgb{r.pixels[3 * i], r.pixels[3 * i + 1], r.pixels[3 * i + 2]});
    }
    return out;
}

bool readPnmText(const std::string& text, Raster& out, std::string& error)
{
    // A temporary file that vanishes when it is closed, so the cases leave nothing behind.
    std::FILE* f = std::tmpfile();
    // Written by its size and not as a C string, because raw images hold zero bytes.
    std::fwrite(text.data(), 1, text.size(), f);
    // Returns to the first byte. C also requires a repositioning call when a stream goes from
    // writing to reading.
    std::rewind(f);
    // 65535 is the largest width and height allowed here; the refusal of a width of 70000 rests on
    // it.
    const bool ok = readPnm(f, 65535, out, error);
    std::fclose(f);
    return ok;
}

TEST(ToolNetpbm, ReadsHeadersWithCommentsAndEveryKind)
{
    const Rgb g7{119, 119, 119};  // 7 of 15
    // In PBM a 1 bit is black. The raw PBM is 9 pixels wide, so its second byte gives one pixel
    // and seven bits of padding. Strings with a zero byte state their length, which would
    // otherwise end at that byte. Samples are scaled to 255: 7 of 15 gives 119, and 1 of 1 gives
    // 255.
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
        // All the images in the table are one row high, so the table has no field for it.
        EXPECT_EQ(r.height, 1u);
        EXPECT_EQ(coloursOf(r), c.colours);
    }
}

TEST(ToolNetpbm, RefusesDamagedFilesWithAReason)
{
    // The expected text is only a part of the message. 99999999999 does not fit 32 bits and is
    // refused as a number, while 70000 fits and is refused by the limit of 65535. "P5 2 1 255"
    // needs two sample bytes and has one.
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
    // Black and white alone does not make a PBM: the depth must be 1 as well, and the same palette
    // at depth 4 gives a PGM. A single entry that is not gray, such as (5, 5, 6), is enough for a
    // PPM.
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

TEST(ToolPaths, NamesOfOutputs)
{
    EXPECT_EQ(replaceExtension("a/b.png", "wpg"), "a/b.wpg");
    // The dot belongs to the folder, so the name has no extension and one is appended.
    EXPECT_EQ(replaceExtension("a.b/c", "wpg"), "a.b/c.wpg");
    // A dot at the start of a name does not begin an extension.
    EXPECT_EQ(replaceExtension(".hidden", "png"), ".hidden.png");
    // Only the part after the last dot is replaced.
    EXPECT_EQ(replaceExtension("x.tar.gz", "png"), "x.tar.png");
    EXPECT_EQ(dirName("a/b/c.png"), "a/b");
    EXPECT_EQ(dirName("c.png"), ".");
    EXPECT_EQ(dirName("/c.png"), "/");
    EXPECT_EQ(baseName("a/b/c.png"), "c.png");
    EXPECT_EQ(joinPath("out/", "x.png"), "out/x.png");
    EXPECT_EQ(joinPath("out", "x.png"), "out/x.png");
#if !defined(_WIN32)
    // Outside Windows a backslash is an ordinary character of a file name and does not separate
    // folders.
    EXPECT_EQ(baseName("back\\slash.png"), "back\\slash.png");
#endif
}

TEST(ToolPaths, IdentityGoesByTheFileNotTheSpelling)
{
    namespace fs = std::filesystem;
    // Placed under the current folder, so that the same file can be reached by a relative and an
    // absolute path.
    const fs::path root = fs::current_path() / "identity-test";
    // Clears what an aborted run may have left; a file y.png from there would change the kind
    // expected below.
    fs::remove_all(root);
    fs::create_directories(root / "sub");
    std::FILE* f = std::fopen((root / "x.wpg").string().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    const std::string dir = root.string();
    const std::string rel = "identity-test";

    const PathIdentity x = pathIdentity(rel + "/x.wpg");
    EXPECT_EQ(x.kind, PathIdentity::Existing);
    // Absolute and relative paths, "." and "..", and a doubled slash all lead to the same file and
    // must compare equal.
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
    // With the folder missing too, there is neither a file nor a folder to identify, and the path
    // as written is all that is left to compare.
    EXPECT_EQ(pathIdentity(rel + "/none/y.png").kind, PathIdentity::Spelled);
#if defined(_WIN32)
    // Here the case of letters does not count, neither for a file that exists nor for a name still
    // to be created.
    EXPECT_EQ(pathIdentity(rel + "\\X.WPG"), x);
    EXPECT_EQ(pathIdentity(rel + "\\Y.Png"), y);
    EXPECT_EQ(dirName("C:\\x.png"), "C:\\");
#else
    // A hard link is a second name of the same file, so it must give the same identity although
    // folder and name differ.
    fs::create_hard_link(root / "x.wpg", root / "sub" / "hard.wpg");
    // The target "sub" is relative to the folder that holds the link, so root/link leads to
    // root/sub. A file still to be created must get the same identity through either folder.
    fs::create_directory_symlink("sub", root / "link");
    EXPECT_EQ(pathIdentity(rel + "/sub/hard.wpg"), x);
    EXPECT_EQ(pathIdentity(rel + "/link/y.png"), pathIdentity(rel + "/sub/y.png"));
    EXPECT_NE(pathIdentity(rel + "/Y.png"), y);
#endif
    fs::remove_all(root);
}

// A batch looks each output folder up once; the identities must be the ones
// looked up afresh, also for folders that are missing or named differently.
TEST(ToolPaths, FolderIdentitiesLookedUpOnceAgreeWithFreshOnes)
{
    namespace fs = std::filesystem;
    const fs::path root = fs::current_path() / "folder-identity-test";
    fs::remove_all(root);
    fs::create_directories(root / "sub");
    std::FILE* f = std::fopen((root / "x.wpg").string().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    const std::string rel = "folder-identity-test";
    // Mixes a new file, an existing one, a missing folder, a path that ends in a slash and a bare
    // name. The first path comes again later, and other spellings of its folder are among them.
    const std::vector<std::string> paths = {
        rel + "/y.png",   rel + "/x.wpg",        rel + "/sub/y.png",
        rel + "/./y.png", rel + "/none/y.png",   rel + "/sub/",
        "y.png",          rel + "/sub/../y.png", rel + "/y.png",
        rel + "/z.png"};
    // Shared by both rounds, so the second one asks about folders that have been looked up before.
    FolderIdentities folders;
    for (int round = 0; round < 2; ++round) {
        for (const std::string& path : paths) {
            EXPECT_EQ(pathIdentity(path, &folders), pathIdentity(path)) << path;
        }
    }
    // The same file name in two folders must stay apart when the answers come from the shared
    // object.
    EXPECT_NE(pathIdentity(rel + "/sub/y.png", &folders), pathIdentity(rel + "/y.png", &folders));
    fs::remove_all(root);
}

// The first stream writes through the descriptor that made the temporary
// file, a second starts it again empty, and the final rename refuses a file
// that appeared meanwhile: a conversion that did not look again for its
// output still replaces nothing.
TEST(ToolPaths, PendingOutputStreamsAndTheFinalRename)
{
    namespace fs = std::filesystem;
    const fs::path root = fs::current_path() / "pending-output-test";
    fs::remove_all(root);
    fs::create_directories(root);
    const std::string out = (root / "a.ppm").string();
    // Gives an empty text when the file cannot be opened, which then fails the comparison with the
    // expected content.
    auto read = [](const std::string& path) {
        std::FILE* in = std::fopen(path.c_str(), "rb");
        std::string text;
        if (in != nullptr) {
            char buffer[64];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
                text.append(buffer, n);
            }
            std::fclose(in);
        }
        return text;
    };
    std::string error;
    {
        PendingOutput pending;
        ASSERT_TRUE(pending.create(out, error)) << error;
        std::FILE* first = pending.openStream(error);
        ASSERT_NE(first, nullptr) << error;
        // Longer than the second text on purpose: if the second stream did not start with an empty
        // file, the result would read "secondattempt, longer".
        std::fputs("first attempt, longer", first);
        std::fclose(first);
        EXPECT_EQ(read(pending.tempPath()), "first attempt, longer");
        std::FILE* second = pending.openStream(error);
        ASSERT_NE(second, nullptr) << error;
        std::fputs("second", second);
        std::fclose(second);
        EXPECT_EQ(read(pending.tempPath()), "second");
        // With false, commit must refuse a target that exists. Here there is none, so the
        // temporary file takes the final name.
        ASSERT_TRUE(pending.commit(false, error)) << error;
        EXPECT_EQ(read(out), "second");
    }
    {
        PendingOutput pending;
        // Created while the target is still absent, so that only the check in commit can notice
        // the file that appears later.
        ASSERT_TRUE(pending.create(out + ".new", error)) << error;
        std::FILE* stream = pending.openStream(error);
        ASSERT_NE(stream, nullptr) << error;
        std::fputs("late", stream);
        std::fclose(stream);
        // Plays the part of another program that creates the target between create and commit.
        fs::copy_file(out, out + ".new");
        EXPECT_FALSE(pending.commit(false, error));
        EXPECT_EQ(error, out + ".new already exists (use --force to overwrite it)");
        // The file that got in the way keeps its own content; "late" must not have reached it.
        EXPECT_EQ(read(out + ".new"), "second");
    }
    {
        // Abandoned before any stream: the descriptor and the file both go.
        PendingOutput pending;
        ASSERT_TRUE(pending.create(out + ".gone", error)) << error;
    }
    // Whatever is still in the folder: the two finished files, no temporary file and nothing of
    // the abandoned output.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(root)) {
        left.push_back(entry.path().filename().string());
    }
    // Directory entries come in no particular order, so they are sorted before the comparison.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"a.ppm", "a.ppm.new"}));
    fs::remove_all(root);
}

TEST(ToolCommandLine, AcceptsOptionsAnywhere)
{
    Options o;
    std::string error;
    // Covers a long option joined by "=", a short one with its value attached, and values given as
    // the next argument. After "--" even "-b.png" is an input.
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
    // An option may stand before the command, and the format follows from the output's extension
    // in capital letters too.
    ASSERT_TRUE(parseArguments({"-f", "decode", "-o", "x.PGM", "in.wpg"}, d, error)) << error;
    EXPECT_EQ(d.format, OutputFormat::Pgm);
    EXPECT_TRUE(d.force);

    Options h;
    // Help needs no command, while an empty argument list is refused.
    ASSERT_TRUE(parseArguments({"--help"}, h, error));
    EXPECT_TRUE(h.help);
}

TEST(ToolCommandLine, RefusesWhatItCannotDo)
{
    // The text is a part of the message. In "-jf" the rest of the bundle is the value, so 'f' is
    // refused as a number and not taken as -f. -o and --output count as one option given twice,
    // and the message names the second spelling. The last two cases rest on no-such-dir being
    // absent from the current folder: an input that does not exist but is named like an output
    // gets the hint to use -o.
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
        {{"decode", "-fx", "a"}, "unknown option '-x' in '-fx'"},
        {{"decode", "-fj"}, "option -j needs a value"},
        {{"decode", "-fj0", "a"}, "from 1 to 256"},
        {{"encode", "-jf", "a"}, "not 'f'"},
        {{"encode", "-f=", "a"}, "unknown option '-=' in '-f='"},
        {{"decode", "in.wpg", "no-such-dir/out.png"},
         "no-such-dir/out.png does not exist, so it is no input; to name the output file, use -o "
         "no-such-dir/out.png"},
        {{"encode", "in.png", "no-such-dir/OUT.WPG"}, "use -o no-such-dir/OUT.WPG"},
    };
    for (const auto& c : cases) {
        // Joins the arguments for the trace, so a failure shows the command line it belongs to.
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

TEST(ToolCommandLine, BundlesShortOptionsAsGetoptDoes)
{
    // The letters of a bundle are read from the left until one takes a value; the rest of the
    // argument is then that value, or the next argument if nothing is left. So "-fj8" sets force
    // and 8 jobs, "-ffd" takes "x" as its folder, and "-d-f" names the folder "-f" without setting
    // force. A jobs value of 0 means that -j was not given.
    const struct {
        std::vector<std::string> args;
        bool force;
        int jobs;
        std::string output;
        std::string outputDir;
        std::vector<std::string> inputs;
    } cases[] = {
        {{"encode", "-fj8", "a"}, true, 8, "", "", {"a"}},
        {{"encode", "-fo", "out.wpg", "a"}, true, 0, "out.wpg", "", {"a"}},
        {{"encode", "-foout.wpg", "a"}, true, 0, "out.wpg", "", {"a"}},
        {{"decode", "-ffd", "x", "a", "b"}, true, 0, "", "x", {"a", "b"}},
        {{"decode", "-d-f", "a"}, false, 0, "", "-f", {"a"}},
    };
    for (const auto& c : cases) {
        // In each case the second argument is the bundle under test.
        SCOPED_TRACE(c.args[1]);
        Options o;
        std::string error;
        ASSERT_TRUE(parseArguments(c.args, o, error)) << error;
        EXPECT_EQ(o.force, c.force);
        EXPECT_EQ(o.jobs, c.jobs);
        EXPECT_EQ(o.output, c.output);
        EXPECT_EQ(o.outputDir, c.outputDir);
        EXPECT_EQ(o.inputs, c.inputs);
    }
}

TEST(ToolCommandLine, AUsageErrorPointsToTheHelpOfItsCommand)
{
    // The command must be set even though parsing fails, also when the bad option comes before it,
    // because the hint depends on it. An unknown word leaves it at None.
    const struct {
        std::vector<std::string> args;
        Command command;
    } cases[] = {
        {{"decode", "--depth", "4", "a"}, Command::Decode},
        {{"--bogus", "encode", "a"}, Command::Encode},
        {{"-x", "info", "a"}, Command::Info},
        {{"frobnicate", "a"}, Command::None},
        {{}, Command::None},
    };
    for (const auto& c : cases) {
        Options o;
        std::string error;
        EXPECT_FALSE(parseArguments(c.args, o, error));
        EXPECT_EQ(o.command, c.command) << error;
    }
    EXPECT_EQ(helpHint(Command::Decode), "see 'wpgtool decode --help'");
    EXPECT_EQ(helpHint(Command::None), "see 'wpgtool --help'");
    // Each command's help names its own options and no other command's.
    EXPECT_NE(helpText(Command::Encode).find("--reduce"), std::string::npos);
    EXPECT_EQ(helpText(Command::Encode).find("--format"), std::string::npos);
    EXPECT_NE(helpText(Command::Decode).find("--format"), std::string::npos);
    EXPECT_EQ(helpText(Command::Decode).find("--depth"), std::string::npos);
    EXPECT_NE(helpText(Command::Info).find("--json"), std::string::npos);
    EXPECT_EQ(helpText(Command::Info).find("--jobs"), std::string::npos);
    EXPECT_NE(helpText(Command::None).find("COMMAND --help"), std::string::npos);
}

// The packet walk of check ends where the filter's row loop stops taking bytes.
TEST(ToolCheck, MeasuresWherePixelDataEnds)
{
    // A code below 0x80 is followed by that many literal bytes. From 0x81 up, the low seven bits
    // repeat the next byte: 0x83 7 gives three sevens. 0x80 3 gives three bytes of 0xFF.
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;  // from the first packet on
        uint32_t rowBytes;
        uint32_t height;
        // The offset just behind the last byte taken. In the first case two packets of three bytes
        // fill both rows, so it is 6 and the two bytes after them are left over.
        uint64_t end;
        uint32_t rows;
        bool endsEarly;
        // Set when a row other than the last gets more bytes than it holds: 0x85 puts five into a
        // row of four. In the last row the same surplus is accepted.
        bool overrun;
        // Where the last row's first packet begins. If a repeat supplies the last row, it equals
        // the end, since that row takes no bytes: 0 200 stands for 201 rows, of which the image
        // has room for two more.
        uint64_t lastRowStart;
    } cases[] = {
        {"literal rows", {2, 1, 2, 2, 3, 4, 0x10, 0}, 2, 2, 6, 2, false, false, 3},
        {"run and 0xFF run", {0x83, 7, 0x80, 3, 0x86, 1}, 6, 2, 6, 2, false, false, 4},
        // 0x00 N stands for N + 1 rows and takes no bytes for the rows after it.
        {"row repeat", {1, 9, 0, 2, 1, 5}, 1, 5, 6, 5, false, false, 4},
        {"repeat past the last row", {1, 9, 0, 200}, 1, 3, 4, 3, false, false, 4},
        {"bytes end inside a literal", {3, 1, 2}, 3, 1, 3, 0, true, false, 0},
        {"bytes end after a code", {2, 1, 2, 0x85}, 2, 2, 4, 1, true, false, 3},
        {"an early row runs past", {0x85, 1, 2, 1, 1}, 4, 2, 2, 0, false, true, 0},
        {"the last row may run past", {2, 1, 1, 0x85, 1}, 2, 2, 5, 2, false, false, 3},
        {"no rows take no bytes", {1, 2}, 1, 0, 0, 0, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PixelDataExtent e =
            measurePixelData(c.bytes.data(), c.bytes.size(), 0, c.rowBytes, c.height);
        EXPECT_EQ(e.end, c.end);
        EXPECT_EQ(e.rows, c.rows);
        EXPECT_EQ(e.endsEarly, c.endsEarly);
        EXPECT_EQ(e.overrun, c.overrun);
        EXPECT_EQ(e.lastRowStart, c.lastRowStart);
    }
}

// Jobs start in order, while the bounds of those running stay under the
// budget; with none running, any job starts.
TEST(ToolAdmission, AdmitsInOrderWithinTheBudget)
{
    Admission admission(100);
    // Job 0 has not entered yet, so job 1 must wait even though nothing is running and it would
    // fit.
    EXPECT_FALSE(admission.wouldAdmit(1, 1));  // not its turn
    admission.enter(0, 80);
    EXPECT_FALSE(admission.wouldAdmit(1, 20));  // 80 + 20 is not under 100
    // 80 + 19 = 99 is strictly below the budget of 100, and job 1 is next in order.
    EXPECT_TRUE(admission.wouldAdmit(1, 19));
    EXPECT_FALSE(admission.wouldAdmit(2, 1));
    admission.enter(1, 19);
    EXPECT_EQ(admission.admittedBytes(), 99u);
    // Job 2 is next now, but 99 + 1 reaches the budget, which is already too much.
    EXPECT_FALSE(admission.wouldAdmit(2, 1));
    // leave takes the number of bytes the job entered with, not the job's number; the two must
    // match or the total would drift.
    admission.leave(80);
    admission.leave(19);
    EXPECT_TRUE(admission.wouldAdmit(2, 1000));  // alone, a job larger than the budget runs
    admission.enter(2, 1000);
    // A job that does not fit waits until the running one leaves.
    std::thread waiter([&] { admission.enter(3, 50); });
    // The waiter may reach enter before or after this call, and the result is the same. If it
    // already waits, leave must wake it, or the join below would hang.
    admission.leave(1000);
    waiter.join();
    EXPECT_EQ(admission.admittedBytes(), 50u);
    admission.leave(50);
}

TEST(ToolAdmission, BoundsComeFromTheHeader)
{
    const std::filesystem::path dir = std::filesystem::temp_directory_path();
    const auto write = [&](const char* name, const std::string& bytes) {
        const std::string path = (dir / name).string();
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return path;
    };
    // The length of 16 is given because the text holds zero bytes: 8 of signature, 4 of chunk
    // length and 4 of chunk type.
    const std::string ihdr = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    // 03 E8 is 1000 and 07 D0 is 2000, followed by depth 8 and colour type 2. The file ends there,
    // so the bound must come from these few bytes and count the image as not interlaced.
    const std::string rgb =
        write("wpgtool-bound-rgb.png", ihdr + std::string("\0\0\x03\xe8\0\0\x07\xd0\x08\x02", 10));
    const std::string pal =
        write("wpgtool-bound-pal.png", ihdr + std::string("\0\0\x03\xe8\0\0\x07\xd0\x08\x03", 10));
    // The same header with another depth and colour type, and interlaced or not.
    const auto ihdrOf = [&](char depth, char type, char interlace) {
        // The two zero bytes are the compression and filter methods. The four at the end stand
        // where the CRC belongs, so the bound must not depend on a valid one. They also put a
        // chunk appended afterwards at its proper place.
        return ihdr + std::string("\0\0\x03\xe8\0\0\x07\xd0", 8) + depth + type +
               std::string("\0\0", 2) + interlace + std::string(4, '\0');
    };
    const std::string gray1 = write("wpgtool-bound-gray1.png", ihdrOf(1, 0, 0));
    const std::string pal4 = write("wpgtool-bound-pal4.png", ihdrOf(4, 3, 0));
    const std::string palLaced = write("wpgtool-bound-pal-laced.png", ihdrOf(8, 3, 1));
    const std::string rgbaLaced = write("wpgtool-bound-rgba-laced.png", ihdrOf(8, 6, 1));
    // A tRNS chunk makes gray colour with alpha.
    const std::string grayTrns = write("wpgtool-bound-gray-trns.png",
                                       ihdrOf(8, 0, 0) + std::string("\0\0\0\x02tRNS\0\0", 10));
    const std::string ppm = write("wpgtool-bound.ppm", "P6\n# c\n1000 2000\n255\n");
    const std::string pgm = write("wpgtool-bound.pgm", "P5 1000 2000 255\n");
    const std::string pgm15 = write("wpgtool-bound15.pgm", "P5 1000 2000 15\n");
    const std::string pgm16 = write("wpgtool-bound16.pgm", "P5 1000 2000 65535\n");
    const std::string pbm = write("wpgtool-bound.pbm", "P4 1000 2000\n");
    const std::string junk = write("wpgtool-bound.txt", "hello");
    // 1000 * 2000, the size of each image in the table.
    constexpr uint64_t pixels = 2000000;
    // 48 MiB, expected on top of the pixels for colour, for gray with transparency and for 16-bit
    // gray.
    constexpr uint64_t tables = 48u << 20;
    // Pixels count by the bits they need: 1-bit gray takes 2000000 / 8 = 250000 bytes and a PGM
    // with maximum 15 half a byte a pixel. Interlacing raises the palette image from one byte a
    // pixel to two, and RGBA takes five a pixel beside the tables. The paths are references to the
    // strings above, which outlive the table.
    const struct {
        const std::string& path;
        uint64_t bound;
    } cases[] = {
        {rgb, pixels + tables},
        {pal, pixels},
        {gray1, pixels / 8},
        {pal4, pixels / 2},
        {palLaced, 2 * pixels},
        {rgbaLaced, 5 * pixels + tables},
        {grayTrns, pixels + tables},
        {ppm, pixels + tables},
        {pgm, pixels},
        {pgm15, pixels / 2},
        {pgm16, pixels + tables},
        {pbm, pixels / 8},
        {junk, 0},
    };
    for (const auto& c : cases) {
        // A limit of 0 means that there is none.
        EXPECT_EQ(encodeBound(c.path, 0), c.bound) << c.path;
        // An image at the pixel limit is bounded as without it; past it, it
        // is refused from its header and takes nothing.
        EXPECT_EQ(encodeBound(c.path, pixels), c.bound) << c.path;
        // With the limit one below the image's 2000000 pixels the bound must drop to zero.
        EXPECT_EQ(encodeBound(c.path, pixels - 1), 0u) << c.path;
    }
    // A file that cannot be read holds back no memory.
    EXPECT_EQ(encodeBound((dir / "wpgtool-bound-missing.png").string(), 0), 0u);
    for (const auto& c : cases) {
        std::remove(c.path.c_str());
    }
}

TEST(ToolMessages, OneFormForEveryMessage)
{
    // The line ends with its newline. Without a file name, the name and its colon are both left
    // out, so no empty field appears.
    EXPECT_EQ(messageLine("a.wpg", "holds no bitmap"), "wpgtool: a.wpg: holds no bitmap\n");
    EXPECT_EQ(messageLine("", "converted all 2 files"), "wpgtool: converted all 2 files\n");
}

}  // namespace
}  // namespace wpgtool
