// The dump wrappers, the text tables and the reader of raw dumps, checked against the bytes
// on disk and against files ImageMagick writes.
#include "core/image/GenImage.h"

#include "core/foundation/DebugManager.h"
#include "image/ImageTestSupport.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

namespace {

// Binary mode keeps line ends and sample bytes as they are on disk. A file that cannot be opened
// gives an empty string, so the size or text check after the call is what reports it.
std::string ReadText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The size is in bytes, so callers with 16-bit samples pass twice their count. The stream closes
// on return, which puts the data on disk before the reader under test opens the file.
void WriteBytes(const std::filesystem::path& path, const void* data, size_t size)
{
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(data), std::streamsize(size));
}

// Going through GetRow honours rows longer than their pixels. The cast is valid for 16-bit samples
// only, and channels are interleaved, so channel c of pixel x is sample x * channels + c.
uint16_t At16(const CGenImage& image, int32_t x, int32_t y, int32_t c = 0)
{
    return reinterpret_cast<const uint16_t*>(image.GetRow(y))[x * image.fChannels + c];
}

TEST(GenImageDump, DumpRawThenReadRawGivesTheSameSamples)
{
    std::filesystem::path folder = lgtest::FreshDumpFolder();
    const int32_t W = 1024, H = 768;
    std::vector<uint16_t> samples = lgtest::RandomSamples(size_t(W) * H, 7);
    // The image borrows the vector's memory, so samples has to stay alive and keep its size while
    // source is in use.
    CGenImage source(W, H, 1, 1, CGenImage::kWrap, samples.data());
    ASSERT_TRUE(source.DumpRaw("ccd"));
    // The dump appends the size and the extension to the given name, and the file is bare samples
    // without a header: 1024 * 768 * 2 = 1572864 bytes.
    EXPECT_EQ(std::filesystem::file_size(folder / "ccdW1024H768.raw"), uint64_t(W) * H * 2);

    // The reader is given the short name again and finds the file through this image's width and
    // height, so both must equal the dumped ones.
    CGenImage back(W, H, 1, 1, CGenImage::kZeroed, nullptr);
    ASSERT_TRUE(back.ReadRaw("ccd", 0, 0));
    EXPECT_EQ(std::memcmp(back.fBuffer.pV, samples.data(), samples.size() * 2), 0);

    // Into padded rows: the packed file fills each row's pixels and leaves the padding.
    std::vector<uint16_t> padded(size_t(W + 3) * H, 0xBEEF);
    // Rows are 1027 samples, or 2054 bytes, apart while the file's rows are 2048 bytes, so the
    // reader cannot fill the buffer in one piece.
    CGenImage wrapped(W, H, 1, 1, CGenImage::kWrap, padded.data(), (W + 3) * 2);
    ASSERT_TRUE(wrapped.ReadRaw("ccd", 0, 0));
    EXPECT_EQ(At16(wrapped, W - 1, H - 1), samples.back());
    EXPECT_EQ(At16(wrapped, 0, 1), samples[W]);
    // This is the first padding sample of row 0; a read that ignored the row distance would have
    // put the first sample of row 1 here.
    EXPECT_EQ(padded[W], 0xBEEF);
}

TEST(GenImageDump, ReadRawOffsetsAndWindows)
{
    std::filesystem::path folder = lgtest::FreshDumpFolder();
    // A 3 x 2 file behind a 16-byte header, read with the image's own size.
    std::vector<uint16_t> file(8 + 6);
    // Eight samples of 0xFFFF form the header, then 100 to 105 follow, so a wrong start shows up
    // in the first pixel.
    for (size_t i = 0; i < file.size(); ++i)
        file[i] = uint16_t(i < 8 ? 0xFFFF : 100 + i - 8);
    WriteBytes(folder / "headW3H2.raw", file.data(), file.size() * 2);
    CGenImage image(3, 2, 1, 1, CGenImage::kZeroed, nullptr);
    // Without a file size the offset counts bytes: 16 skips the eight header samples. Counted as
    // pixels it would lie beyond the 14 samples of the file.
    ASSERT_TRUE(image.ReadRaw("head", 16, 0));
    EXPECT_EQ(At16(image, 0, 0), 100);
    EXPECT_EQ(At16(image, 2, 1), 105);

    // A 6 x 4 file (sample = 10 * row + column) read from row 1, one pixel further on.
    std::vector<uint16_t> big(6 * 4);
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 6; ++x)
            big[size_t(y) * 6 + x] = uint16_t(10 * y + x);
    WriteBytes(folder / "bigW6H4.raw", big.data(), big.size() * 2);
    CGenImage window(3, 2, 1, 1, CGenImage::kZeroed, nullptr);
    // With the file's size given, the first 1 moves by one pixel and the second by one row of 6,
    // so reading starts at sample 1 * 6 + 1 = 7, whose value is 11. The 6 and 4 also select the
    // file bigW6H4.raw, as the image itself is 3 x 2.
    ASSERT_TRUE(window.ReadRaw("big", 1, 1, 6, 4));
    const uint16_t expect[2][3] = {{11, 12, 13}, {21, 22, 23}};
    for (int32_t y = 0; y < 2; ++y)
        for (int32_t x = 0; x < 3; ++x)
            EXPECT_EQ(At16(window, x, y), expect[y][x]) << x << "," << y;

    // An image wider than the file takes what the file's lines hold, rows clipped to the file.
    CGenImage wide(8, 6, 1, 1, CGenImage::kUninitialised, nullptr);
    // Filling with 0xFF first makes the samples that the read leaves alone recognisable.
    std::memset(wide.fBuffer.pV, 0xFF, size_t(wide.GetBufferSize()));
    ASSERT_TRUE(wide.ReadRaw("big", 0, 0, 6, 4));
    // Pixel (5, 3) is the file's last sample, 10 * 3 + 5. Column 6 and row 4 are the first ones
    // beyond the file, and the read still succeeds with them untouched.
    EXPECT_EQ(At16(wide, 5, 3), 35);
    EXPECT_EQ(At16(wide, 6, 3), 0xFFFF);
    EXPECT_EQ(At16(wide, 0, 4), 0xFFFF);
}

TEST(GenImageDump, ReadRawFailures)
{
    std::filesystem::path folder = lgtest::FreshDumpFolder();
    // Five samples where a 3 x 2 image needs six; the log line checked below reports both numbers.
    std::vector<uint16_t> short3(5);
    WriteBytes(folder / "shortW3H2.raw", short3.data(), short3.size() * 2);
    // The reader opens the dump's own ".raw" name, never the text table's.
    WriteBytes(folder / "textW3H2.csv", lgtest::Ramp(6).data(), 12);

    CGenImage image(3, 2, 1, 1, CGenImage::kZeroed, nullptr);
    EXPECT_FALSE(image.ReadRaw("short", 0, 0));
    EXPECT_TRUE(lgtest::LogContains("CGenImage::ReadRaw() read=5 short: 6 pixels to read"));
    EXPECT_FALSE(image.ReadRaw("text", 0, 0));
    EXPECT_FALSE(image.ReadRaw("missing", 0, 0));
    EXPECT_TRUE(lgtest::LogContains("CGenImage::openDumpFile() f is NULL"));
    // A window past the end of the file.
    EXPECT_FALSE(image.ReadRaw("short", 0, 3, 3, 4));

    // A width of 0 leaves the image without a buffer, and that is what gets reported.
    CGenImage empty(0, 2, 1, 1, CGenImage::kZeroed, nullptr);
    EXPECT_FALSE(empty.ReadRaw("short", 0, 0));
    EXPECT_TRUE(lgtest::LogContains("CGenImage::ReadRaw() fBuffer.pC NULL"));
}

TEST(GenImageDump, ReadRawTakesWhatImageMagickWrites)
{
    std::filesystem::path folder = lgtest::FreshDumpFolder();
    lgtest::TempFolder tmp;
    const std::string pgm = tmp / "ramp.pgm";
    {
        // The inner block closes the stream, so the whole picture is on disk before convert opens
        // it.
        std::ofstream out(pgm);
        out << "P2\n4 3\n65535\n";
        // The largest value is 11 * 5000 + 7 = 55007, which fits 16 bits. A swapped byte order
        // would turn the first sample, 7, into 1792.
        for (int32_t i = 0; i < 12; ++i)
            out << i * 5000 + 7 << "\n";
    }
    const std::string raw = (folder / "magickW4H3.raw").string();
    // The gray format has no header, and 16 bits with the low byte first is how a little-endian
    // machine holds uint16_t, so the file can be read straight into the image.
    lgtest::CommandResult r = lgtest::RunCommand("convert " + pgm + " -depth 16 -endian LSB gray:" + raw + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;
    CGenImage image(4, 3, 1, 1, CGenImage::kZeroed, nullptr);
    ASSERT_TRUE(image.ReadRaw("magick", 0, 0));
    for (int32_t i = 0; i < 12; ++i)
        EXPECT_EQ(At16(image, i % 4, i / 4), i * 5000 + 7) << i;
}

TEST(GenImageDump, FloatAndByteWrappers)
{
    std::filesystem::path folder = lgtest::FreshDumpFolder();
    // Scaled by 65535 the values become 32767.5, 98302.5, -16383.75 and 0. The fraction is cut
    // off, not rounded, and results outside 0..65535 are clipped; with absolute set, the negative
    // one loses its sign first and gives 16383.
    const float values[] = {0.5f, 1.5f, -0.25f, 0.0f};
    struct sCase {
        bool absolute;
        uint16_t expect[4];
    } cases[] = {
        {false, {32767, 65535, 0, 0}},
        {true, {32767, 65535, 16383, 0}},
    };
    for (const sCase& c : cases) {
        // Starting at -1 makes the check below prove that the call stored a time.
        clock_t ticks = -1;
        // The 1 is the channel count and -1 means that no channel is dropped. Both passes write
        // the same file, so the size check also shows that the second one replaces the first.
        ASSERT_TRUE(CGenImage::DumpRawFloatBuffer(2, 2, values, "float", 1, -1, 65535.0f, c.absolute, &ticks));
        EXPECT_GE(ticks, 0);
        const std::string bytes = ReadText(folder / "floatW2H2.raw");
        ASSERT_EQ(bytes.size(), 8u);
        EXPECT_EQ(std::memcmp(bytes.data(), c.expect, 8), 0) << c.absolute;
    }
    // Two channels with channel 0 dropped.
    ASSERT_TRUE(CGenImage::DumpRawFloatBuffer(2, 1, values, "pair", 2, 0, 1000.0f, false));
    const std::string pair = ReadText(folder / "pairW2H1.raw");
    // The two pixels are (0.5, 1.5) and (-0.25, 0). Without channel 0 they leave 1.5 * 1000 = 1500
    // and 0.
    const uint16_t pairExpect[2] = {1500, 0};
    ASSERT_EQ(pair.size(), 4u);
    EXPECT_EQ(std::memcmp(pair.data(), pairExpect, 4), 0);

    const uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_TRUE(CGenImage::DumpRawByteBuffer(3, 2, bytes, "bytes"));
    // Bytes are written unscaled, one per sample. The data holds no zero byte because the expected
    // string is built from a literal and would end there.
    EXPECT_EQ(ReadText(folder / "bytesW3H2.raw"), std::string("\1\2\3\4\5\6"));
    EXPECT_FALSE(CGenImage::DumpRawFloatBuffer(0, 2, values, "none", 1, -1, 1.0f, false));
}

TEST(GenImageDump, TextTables)
{
    std::filesystem::path folder = lgtest::FreshDumpFolder();
    uint16_t one[2] = {42, 7};
    CGenImage plane(2, 1, 1, 1, CGenImage::kWrap, one);
    for (bool comma : {false, true}) {
        if (comma)
            gDebugManager->SetValue("dumpCommaSeparated", false, 1);
        ASSERT_TRUE(plane.DumpAsTxt("sep"));
        // The setting lives in a global manager, so it is removed as soon as the table is written;
        // otherwise the tables below, which expect semicolons, would come out with commas.
        gDebugManager->RemoveKey("dumpCommaSeparated", false);
        // Values are padded to six digits and each one is followed by its separator and a space,
        // the last of a row included.
        EXPECT_EQ(ReadText(folder / "sepW2H1.csv"), comma ? "000042, 000007, \n" : "000042; 000007; \n");
    }

    // Every channel keeps its own table.
    uint16_t rgb[2 * 2 * 3];
    for (int32_t i = 0; i < 12; ++i)
        rgb[i] = uint16_t(i);
    CGenImage colour(2, 2, 3, 1, CGenImage::kWrap, rgb);
    ASSERT_TRUE(colour.DumpAsTxt("rgb"));
    // With several channels the channel number goes into the name before the size. The samples are
    // interleaved, so channel 0 of the values 0..11 is 0, 3, 6, 9.
    EXPECT_EQ(ReadText(folder / "rgb_c0W2H2.csv"), "000000; 000003; \n000006; 000009; \n");
    EXPECT_EQ(ReadText(folder / "rgb_c2W2H2.csv"), "000002; 000005; \n000008; 000011; \n");

    // Columns 1..2 of a double image, only values below the threshold.
    double d[2 * 4] = {0.1, 0.25, 3.0, 0.5, 9.0, 0.75, 0.125, 2.0};
    CGenImage doubles(4, 2, 1, 6, CGenImage::kWrap, d);
    // The arguments are the first column and the number of columns. Each line begins with its row
    // number, and a value at or above the threshold leaves no gap: row 0 has 0.25 and 3.0 in these
    // columns and prints just 0.25.
    ASSERT_TRUE(doubles.DumpCsvColumns("cols", 1, 2, 1.0));
    EXPECT_EQ(ReadText(folder / "colsW2H2.csv"), "00000, 00000.25\n00001, 00000.75, 0000.125\n");
    int16_t s[3] = {-5, 12, 300};
    CGenImage signedPlane(3, 1, 1, 2, CGenImage::kWrap, s);
    // A threshold of 0.0 drops nothing here: 12 and 300 lie above it and still appear.
    ASSERT_TRUE(signedPlane.DumpCsvColumns("s16", 0, 3, 0.0));
    EXPECT_EQ(ReadText(folder / "s16W3H1.csv"), "00000, -0005, 00012, 00300\n");
    // Two columns from column 2 would end at 4, past the width of 3.
    EXPECT_FALSE(signedPlane.DumpCsvColumns("s16", 2, 2, 0.0));
}

}  // namespace
