// The byte-packed encoder of DNG raw data: the exact bytes of small streams, the chunks the
// write callback receives, refused arguments and failing callbacks, per-thread state, and
// its DNG strips decoded by LibRaw, dcraw and our own reader.
#include "core/codecs/LosslessJpegEncoder.h"

#include "codecs/CodecTestImages.h"
#include "support/MiniDng.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>
#include <libraw/libraw.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct sCapture {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> chunks;
};

// Encodes through an encoder of its own, keeping every chunk's size.
ResultCode Encode(const std::vector<uint16_t>& samples, uint32_t width, uint32_t height, sCapture& out,
                  uint32_t components = 1)
{
    CLosslessJpegEncoder encoder;
    encoder.SetCallbacks(nullptr, [&](const uint8_t* b, uint32_t n) {
        out.bytes.insert(out.bytes.end(), b, b + n);
        out.chunks.push_back(n);
        return kVarOK;
    });
    return encoder.Encode(samples.empty() ? nullptr : samples.data(), width, height, components);
}

// SOI, SOF3 (length 11, P 16, Y, X, one component 0 with H = V = 1), DHT (length 36, table
// 0, the fixed counts and symbols) and SOS (length 8, component 0 on table 0, Ss 6, Se 0,
// Al 0), with no fill byte anywhere.
std::vector<uint8_t> Header(uint16_t width, uint16_t height)
{
    std::vector<uint8_t> h = {0xFF, 0xD8, 0xFF, 0xC3, 0x00, 0x0B, 0x10,
                              uint8_t(height >> 8), uint8_t(height), uint8_t(width >> 8), uint8_t(width),
                              0x01, 0x00, 0x11, 0x00,
                              0xFF, 0xC4, 0x00, 0x24, 0x00,
                              0, 2, 1, 4, 2, 3, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0,
                              6, 7, 5, 4, 8, 9, 10, 3, 11, 1, 2, 12, 0, 13, 14, 15, 16,
                              0xFF, 0xDA, 0x00, 0x08, 0x01, 0x00, 0x00, 0x06, 0x00, 0x00};
    return h;
}

struct sExactCase {
    const char* name;
    uint16_t width, height;
    std::vector<uint16_t> samples;
    std::vector<uint8_t> data;  // entropy-coded bytes and EOI
};

// Codes of the fixed table: symbol 0 1111110, 1 111100, 16 11111111110.
const sExactCase kExactCases[] = {
    // 0 (1111110), then 1 (111100) and the bit 1: 14 bits, 2 pad bits.
    {"TwoByOne", 2, 1, {32768, 32769}, {0xFD, 0xE7, 0xFF, 0xD9}},
    // -32768: 11111111110 and 0x7FFF, so 11111111 11001111 11111111 111 + 11111: every
    // 0xFF gets a 0x00.
    {"MinusHalfRangeAndStuffing", 1, 1, {0}, {0xFF, 0x00, 0xCF, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0xD9}},
    // Row 1 predicts column 0 by the sample above (d 2: 111101 10) and column 1 by
    // Rb + ((Ra - Rc) >> 1) = 32768 + ((32770 - 32768) >> 1) = 32769 (d 0), after row 0's
    // two zeros; 29 bits and 3 pad bits.
    {"SecondRowPredictor", 2, 2, {32768, 32768, 32770, 32769}, {0xFD, 0xFB, 0xDB, 0xF7, 0xFF, 0xD9}},
};

TEST(LosslessJpegEncoder, SmallStreamsByteForByte)
{
    for (const sExactCase& c : kExactCases) {
        SCOPED_TRACE(c.name);
        sCapture out;
        ASSERT_EQ(Encode(c.samples, c.width, c.height, out), kVarOK);
        std::vector<uint8_t> expected = Header(c.width, c.height);
        expected.insert(expected.end(), c.data.begin(), c.data.end());
        EXPECT_EQ(out.bytes, expected);
    }
}

TEST(LosslessJpegEncoder, ChunksOfAtMost4098BytesDecodeToTheSamples)
{
    // Random samples reach every category, -32768 included, and many 0xFF bytes.
    const uint32_t width = 301, height = 97;
    std::vector<uint16_t> samples = lgtest::RandomSamples(size_t{width} * height, 3);
    sCapture out;
    ASSERT_EQ(Encode(samples, width, height, out), kVarOK);
    ASSERT_GT(out.chunks.size(), 3u);
    for (size_t i = 0; i + 1 < out.chunks.size(); ++i)
        EXPECT_EQ(out.chunks[i], CLosslessJpegEncoder::kChunkSize) << "chunk " << i;
    EXPECT_LE(out.chunks.back(), CLosslessJpegEncoder::kChunkSize);
    EXPECT_GT(out.chunks.back(), 0u);
    ASSERT_GE(out.bytes.size(), 2u);
    EXPECT_EQ(out.bytes[out.bytes.size() - 2], 0xFF);
    EXPECT_EQ(out.bytes.back(), 0xD9);
    uint32_t error = 0;
    EXPECT_EQ(lgtest::DecodeWhole(out.bytes, nullptr, &error), samples);
    EXPECT_EQ(error, 0u);
}

TEST(LosslessJpegEncoder, RefusesWhatItCannotCodeBeforeWritingAnything)
{
    struct sCase {
        const char* name;
        uint32_t width, height, components;
        bool samples;
    };
    const sCase cases[] = {
        {"Width70000", 70000, 2, 1, true},
        {"Height65536", 2, 65536, 1, true},
        {"TwoComponents", 4, 2, 2, true},
        {"NoComponent", 4, 2, 0, true},
        {"ZeroWidth", 0, 2, 1, true},
        {"NoSamples", 4, 2, 1, false},
    };
    std::vector<uint16_t> samples(16, 1000);
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        sCapture out;
        EXPECT_EQ(Encode(c.samples ? samples : std::vector<uint16_t>{}, c.width, c.height, out, c.components),
                  kVarInvalidParam);
        EXPECT_TRUE(out.bytes.empty());
    }
    // The widest and tallest images the header can describe are coded.
    std::vector<uint16_t> row(65535, 4000);
    sCapture wide, tall;
    EXPECT_EQ(Encode(row, 65535, 1, wide), kVarOK);
    EXPECT_EQ(Encode(row, 1, 65535, tall), kVarOK);
    EXPECT_EQ(lgtest::DecodeWhole(wide.bytes), row);
    EXPECT_EQ(lgtest::DecodeWhole(tall.bytes), row);
}

TEST(LosslessJpegEncoder, WriteFailuresStopTheEncodeAndAreReturned)
{
    std::vector<uint16_t> samples = lgtest::RandomSamples(200 * 100, 9);
    // Without a write callback the stream would go nowhere.
    CLosslessJpegEncoder none;
    EXPECT_EQ(none.Encode(samples.data(), 200, 100, 1), kVarNOTSET);

    const ResultCode kDiskFull = MakeResultError(204, 3);
    struct sCase {
        const char* name;
        ResultCode failure;
        ResultCode returned;
    };
    const sCase cases[] = {{"ErrorCode", kDiskFull, kDiskFull}, {"StatusCode", kVarFalse, kVarERROR}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        int calls = 0;
        CLosslessJpegEncoder encoder;
        encoder.SetCallbacks(nullptr, [&](const uint8_t*, uint32_t) { return ++calls == 3 ? c.failure : kVarOK; });
        EXPECT_EQ(encoder.Encode(samples.data(), 200, 100, 1), c.returned);
        EXPECT_EQ(calls, 3) << "nothing is written after the failure";
    }
}

TEST(LosslessJpegEncoder, EncodesOnTwoThreadsDoNotMix)
{
    // Each thread registers its own callback and codes its own image, many times over, so
    // that the two encodes overlap.
    const uint32_t width = 256, height = 128;
    std::vector<uint16_t> images[2] = {lgtest::RandomSamples(size_t{width} * height, 1),
                                       lgtest::SmoothSamples(width, height, 1, 2)};
    std::vector<uint8_t> alone[2];
    for (int i = 0; i < 2; ++i) {
        sCapture out;
        ASSERT_EQ(Encode(images[i], width, height, out), kVarOK);
        alone[i] = out.bytes;
    }
    ASSERT_NE(alone[0], alone[1]);
    int mismatches[2] = {0, 0};
    auto run = [&](int i) {
        for (int round = 0; round < 20; ++round) {
            std::vector<uint8_t> bytes;
            SetJpegCallbacks(nullptr, [&](const uint8_t* b, uint32_t n) {
                bytes.insert(bytes.end(), b, b + n);
                return kVarOK;
            });
            if (EncodeLosslessJpeg(images[i].data(), width, height, 1) != kVarOK || bytes != alone[i])
                ++mismatches[i];
        }
    };
    std::thread a(run, 0), b(run, 1);
    a.join();
    b.join();
    EXPECT_EQ(mismatches[0], 0);
    EXPECT_EQ(mismatches[1], 0);
}

// A CFA image W × H as the DNG export codes it: 2W samples per coded row, H / 2 rows.
struct sDngStrip {
    uint32_t width = 64, height = 48;
    std::vector<uint16_t> samples;
    std::vector<uint8_t> strip;
    std::vector<uint8_t> dng;
};

sDngStrip MakeDngStrip()
{
    sDngStrip d;
    d.samples = lgtest::SmoothSamples(d.width, d.height, 1, 11);
    d.samples[0] = 0;  // its difference from 32768 is -32768, coded as category 16
    sCapture out;
    EXPECT_EQ(Encode(d.samples, 2 * d.width, d.height / 2, out), kVarOK);
    d.strip = out.bytes;
    d.dng = lgtest::WriteMiniStripDng(d.width, d.height, d.strip, {1, 0, 0, 0});
    return d;
}

TEST(LosslessJpegEncoderOutsideReaders, LibRawDecodesTheDngStrip)
{
    sDngStrip d = MakeDngStrip();
    LibRaw raw;
    ASSERT_EQ(raw.open_buffer(d.dng.data(), d.dng.size()), LIBRAW_SUCCESS);
    ASSERT_EQ(raw.unpack(), LIBRAW_SUCCESS);
    ASSERT_EQ(raw.imgdata.sizes.raw_width, d.width);
    ASSERT_EQ(raw.imgdata.sizes.raw_height, d.height);
    ASSERT_NE(raw.imgdata.rawdata.raw_image, nullptr);
    std::vector<uint16_t> decoded(raw.imgdata.rawdata.raw_image, raw.imgdata.rawdata.raw_image + d.samples.size());
    EXPECT_EQ(decoded, d.samples);
    // Our reader takes the same strip as 2W × H/2.
    EXPECT_EQ(lgtest::DecodeWhole(d.strip), d.samples);
}

TEST(LosslessJpegEncoderOutsideReaders, DcrawDecodesTheDngStrip)
{
    if (lgtest::RunCommand("command -v dcraw").output.empty())
        GTEST_SKIP() << "dcraw is not installed";
    sDngStrip d = MakeDngStrip();
    lgtest::TempFolder folder;
    std::string path = folder / "strip.dng";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(d.dng.data()), std::streamsize(d.dng.size()));
    std::string pgm = folder / "strip.pgm";
    ASSERT_EQ(lgtest::RunCommand("dcraw -D -4 -c '" + path + "' > '" + pgm + "'").status, 0);
    std::ifstream in(pgm, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string head = "P5\n64 48\n65535\n";
    ASSERT_GE(bytes.size(), head.size() + 2 * d.samples.size());
    ASSERT_EQ(std::string(bytes.begin(), bytes.begin() + std::ptrdiff_t(head.size())), head);
    std::vector<uint16_t> decoded(d.samples.size());
    for (size_t i = 0; i < decoded.size(); ++i)
        decoded[i] = uint16_t(bytes[head.size() + 2 * i] << 8 | bytes[head.size() + 2 * i + 1]);
    EXPECT_EQ(decoded, d.samples);
}

}  // namespace
