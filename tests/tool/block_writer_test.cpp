// The writing thread behind large outputs: bytes arrive whole and in order
// however they are cut into blocks, what was handed over is written even when
// the caller gives up, and a failed write fails the caller with the reason.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "image_io.h"
#include "std_streams.h"
#include "temp_path.h"

namespace wpgtool
{
namespace
{

using Bytes = std::vector<uint8_t>;

class BlockWriterTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        path_ = processTempPath(std::string("block_writer_") +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override
    {
        std::remove(path_.c_str());
    }
    Bytes contents() const
    {
        std::ifstream in(path_, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    std::string path_;
};

// Pieces of every size from 1 to the block's, some filled in place and some
// copied, so blocks end part-filled, exactly full and after a handover.
TEST_F(BlockWriterTest, WritesEveryByteInOrder)
{
    for (const size_t block : {size_t{1}, size_t{7}, size_t{64}, BlockWriter::BLOCK_BYTES}) {
        std::FILE* file = std::fopen(path_.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        Bytes expected;
        {
            BlockWriter writer(file, block);
            ASSERT_TRUE(writer.start());
            uint8_t value = 0;
            for (size_t i = 0; i < 3000; ++i) {
                const size_t n = 1 + i % block;
                Bytes piece(n);
                for (uint8_t& b : piece) {
                    b = value++;
                }
                expected.insert(expected.end(), piece.begin(), piece.end());
                if (i % 2 == 0) {
                    ASSERT_TRUE(writer.write(piece.data(), n));
                } else {
                    uint8_t* to = writer.room(n);
                    ASSERT_NE(to, nullptr);
                    std::copy(piece.begin(), piece.end(), to);
                    writer.advance(n);
                }
            }
            EXPECT_TRUE(writer.finish()) << writer.error();
        }
        std::fclose(file);
        EXPECT_EQ(contents(), expected) << "blocks of " << block;
    }
}

TEST_F(BlockWriterTest, WritesWhatWasHandedOverWhenTheCallerStops)
{
    std::FILE* file = std::fopen(path_.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    const Bytes bytes(1000, 0x5A);
    {
        BlockWriter writer(file, 64);
        ASSERT_TRUE(writer.start());
        ASSERT_TRUE(writer.write(bytes.data(), bytes.size()));
    }
    std::fclose(file);
    EXPECT_EQ(contents(), bytes);
}

TEST_F(BlockWriterTest, AFailedWriteFailsTheCallerWithItsReason)
{
    {
        std::ofstream(path_) << "x";
    }
    // A stream open only for reading fails every write.
    std::FILE* file = std::fopen(path_.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    BlockWriter writer(file, 64);
    ASSERT_TRUE(writer.start());
    const Bytes bytes(64, 1);
    // The failure shows at a later handover or at the end, never as success.
    bool ok = true;
    for (int i = 0; i < 100 && ok; ++i) {
        ok = writer.write(bytes.data(), bytes.size());
    }
    ok = ok && writer.finish();
    EXPECT_FALSE(ok);
    EXPECT_EQ(writer.error().rfind("write failed: ", 0), 0u) << writer.error();
    EXPECT_EQ(writer.room(1), nullptr);
    EXPECT_FALSE(writer.finish());
    std::fclose(file);
}

// A netpbm output large enough to be written on the thread: the same bytes as
// the netpbm layout gives, for the path that expands colours into the blocks
// and the one that copies gray rows as they come.
TEST_F(BlockWriterTest, LargeNetpbmOutputsGoThroughTheThreadUnchanged)
{
    constexpr uint32_t WIDTH = 1203;   // not a multiple of 4: the expansion's tail
    constexpr uint32_t HEIGHT = 3600;  // 4.3 MB of PGM: past the size that takes the thread
    std::vector<Rgb> gray;
    std::vector<Rgb> colour;
    for (int i = 0; i < 256; ++i) {
        const auto v = static_cast<uint8_t>(i);
        gray.push_back(Rgb{v, v, v});
        colour.push_back(
            Rgb{v, static_cast<uint8_t>(255 - i), static_cast<uint8_t>((i * 7) & 0xFF)});
    }
    for (const auto& [kind, palette] :
         {std::pair{OutputFormat::Pgm, gray}, std::pair{OutputFormat::Ppm, colour}}) {
        const size_t step = kind == OutputFormat::Pgm ? 1 : 3;
        const std::string head = std::string(kind == OutputFormat::Pgm ? "P5" : "P6") + "\n" +
                                 std::to_string(WIDTH) + " " + std::to_string(HEIGHT) + "\n255\n";
        Bytes expected(head.begin(), head.end());
        std::FILE* file = std::fopen(path_.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        {
            const std::unique_ptr<RowWriter> writer = makePnmWriter(kind, file);
            ASSERT_TRUE(writer->begin(WIDTH, HEIGHT, 8, palette));
            Bytes row(WIDTH);
            for (uint32_t y = 0; y < HEIGHT; ++y) {
                for (uint32_t x = 0; x < WIDTH; ++x) {
                    row[x] = static_cast<uint8_t>(x * 3 + y);
                    const Rgb& c = palette[row[x]];
                    const uint8_t rgb[3] = {c.r, c.g, c.b};
                    expected.insert(expected.end(), rgb, rgb + step);
                }
                ASSERT_TRUE(writer->row(row.data())) << writer->error();
            }
            ASSERT_TRUE(writer->finish()) << writer->error();
        }
        std::fclose(file);
        EXPECT_EQ(contents(), expected) << head;
    }
}

}  // namespace
}  // namespace wpgtool
