// The capture decompressor's work on a capture that arrives block by block: the leading
// uncompressed block, the stream in chunks, errors and captures one after the other.
#include "core/codecs/CaptureDecompressor.h"
#include "core/codecs/LosslessJpegWriter.h"
#include "codecs/CodecTestImages.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// One test capture seen from both sides: leading and image are the samples a correct run must
// give, bytes is what goes in. The stream starts at byte leading.size() * 2, so at byte 200 for
// 100 leading samples.
struct sCapture {
    std::vector<uint16_t> leading;
    std::vector<uint16_t> image;
    std::vector<uint8_t> bytes;  // leading samples, then the stream
};

sCapture MakeCapture(uint32_t leadingSamples, uint32_t seed)
{
    sCapture c;
    c.leading = lgtest::RandomSamples(leadingSamples, seed);
    c.image = lgtest::SmoothSamples(64, 30, 1, seed);
    CLosslessJpegWriter writer(64, 30, c.image.data(), 8, 1);
    // Room for four bytes per sample, twice the raw 16-bit size. The vector is then cut to the
    // length EncodeImage returns, so the end of bytes is also the end of the stream.
    std::vector<uint8_t> stream(64 * 30 * 4);
    stream.resize(writer.EncodeImage(stream.data(), static_cast<uint32_t>(stream.size())));
    c.bytes.resize(leadingSamples * 2);
    if (!c.bytes.empty())
        std::memcpy(c.bytes.data(), c.leading.data(), c.bytes.size());
    c.bytes.insert(c.bytes.end(), stream.begin(), stream.end());
    return c;
}

// Feeds the capture in blocks of the given sizes (the last repeats); returns the error
// flags of the blocks.
std::vector<bool> Feed(CCaptureDecompressor& d, const sCapture& c, std::vector<uint16_t>& out,
                       std::vector<uint32_t> sizes, uint32_t* lastResult = nullptr)
{
    std::vector<bool> errors;
    size_t at = 0, i = 0;
    uint16_t* position = out.data();
    uint32_t written = 0;
    while (at < c.bytes.size()) {
        uint32_t n = std::min<uint32_t>(sizes[std::min(i, sizes.size() - 1)], static_cast<uint32_t>(c.bytes.size() - at));
        bool error = false;
        // The result is the byte total since BeginCapture, not the size of this block's output, so
        // the previous total has to be kept. If it goes from 50 to 200, position moves by (200 -
        // 50) / 2 = 75 samples.
        uint32_t r = d.Decompress(position, c.bytes.data() + at, n, at + n == c.bytes.size(), out.data() + out.size(), error);
        // The capture data advances its write position by the growth of the byte count.
        position += (r - written) / 2;
        written = r;
        errors.push_back(error);
        at += n;
        ++i;
    }
    if (lastResult != nullptr)
        *lastResult = written;
    return errors;
}

std::vector<uint16_t> Expected(const sCapture& c)
{
    std::vector<uint16_t> v = c.leading;
    v.insert(v.end(), c.image.begin(), c.image.end());
    return v;
}

TEST(CaptureDecompressor, LeadingBlockThenStream)
{
    for (uint32_t leading : {0u, 100u}) {
        // With 100 leading samples the stream starts at byte 200. Sizes 80 and 500 cross that
        // border inside the second block, 1000 crosses it inside the first, and 50 + 150 ends a
        // block exactly on it before the 33-byte blocks begin.
        for (std::vector<uint32_t> sizes : {std::vector<uint32_t>{80, 500}, std::vector<uint32_t>{1000},
                                            std::vector<uint32_t>{50, 150, 33}}) {
            SCOPED_TRACE(testing::Message() << "leading " << leading << " first block " << sizes[0]);
            sCapture c = MakeCapture(leading, 3);
            std::vector<uint16_t> out(leading + c.image.size(), 0);
            CCaptureDecompressor d;
            d.BeginCapture(leading);
            uint32_t result = 0;
            std::vector<bool> errors = Feed(d, c, out, sizes, &result);
            EXPECT_EQ(std::count(errors.begin(), errors.end(), true), 0);
            EXPECT_EQ(result, out.size() * 2);
            EXPECT_TRUE(out == Expected(c));
        }
    }
}

TEST(CaptureDecompressor, ShortFirstBlockIsCopiedWhole)
{
    sCapture c = MakeCapture(100, 4);
    std::vector<uint16_t> out(100 + c.image.size());
    CCaptureDecompressor d;
    d.BeginCapture(100);
    // Starts as true, so the check below also shows that a good block clears the flag.
    bool error = true;
    // 51 of the 200 leading bytes hold 25 whole samples, which gives a count of 50.
    EXPECT_EQ(d.Decompress(out.data(), c.bytes.data(), 51, false, out.data() + out.size(), error), 50u);
    EXPECT_FALSE(error);
    // The odd byte is half of a leading sample, so the stream reader must not have received it.
    EXPECT_EQ(d.GetReader().GetCarryLength(), 0u);
}

TEST(CaptureDecompressor, CorruptStreamFlagsOneBlockAndLogsTwoLines)
{
    sCapture c = MakeCapture(10, 5);
    // Break the frame header's marker: the decoder fails on the first compressed bytes.
    c.bytes[20 + 3] = 0x01;
    std::vector<uint16_t> out(10 + c.image.size());
    gDebugManager->ClearLogLines();
    CCaptureDecompressor d;
    d.BeginCapture(10);
    // The first 12 bytes end inside the 20 leading bytes. The second block brings the other 8 and
    // then 192 bytes of the stream, so it is the one that fails.
    std::vector<bool> errors = Feed(d, c, out, {12, 200});
    EXPECT_EQ(std::count(errors.begin(), errors.end(), true), 1);
    EXPECT_TRUE(errors[1]);
    EXPECT_TRUE(lgtest::LogContains("Decompress(0+200) i=12 o=6 l=f r=-5 len=20"));
    EXPECT_TRUE(lgtest::LogContains("Decompress(0+12) i=0 o=0 l=f len=12"));
}

TEST(CaptureDecompressor, TwoCapturesInARow)
{
    CCaptureDecompressor d;
    for (uint32_t seed : {6u, 7u}) {
        sCapture c = MakeCapture(40, seed);
        std::vector<uint16_t> out(40 + c.image.size());
        // Feed counts from zero for each capture, so BeginCapture has to drop the total of the one
        // before.
        d.BeginCapture(40);
        Feed(d, c, out, {300});
        EXPECT_TRUE(out == Expected(c));
    }
}

TEST(CaptureDecompressor, LeadingBlockNeverPassesTheOutputEnd)
{
    sCapture c = MakeCapture(100, 8);
    std::vector<uint16_t> out(80, 0);
    // Only 80 of the 100 leading samples fit. The 16 samples behind them hold a fixed pattern that
    // any write past the end would change; out lends nothing but its size.
    std::vector<uint16_t> guarded(out.size() + 16, 0x5A5A);
    CCaptureDecompressor d;
    d.BeginCapture(100);
    bool error = false;
    uint32_t r = d.Decompress(guarded.data(), c.bytes.data(), 300, false, guarded.data() + out.size(), error);
    EXPECT_TRUE(error);
    EXPECT_EQ(r, 160u);
    EXPECT_TRUE(std::all_of(guarded.begin() + 80, guarded.end(), [](uint16_t v) { return v == 0x5A5A; }));
    // Later blocks of the capture are not decoded and not flagged again.
    r = d.Decompress(guarded.data() + 80, c.bytes.data() + 300, 100, false, guarded.data() + out.size(), error);
    // error was still true from the first call, so Decompress itself has reset it.
    EXPECT_FALSE(error);
    EXPECT_EQ(r, 160u);
}

}  // namespace
