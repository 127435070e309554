// The raw-video frame decoder over frames packed here bit by bit, least significant first.
#include "camera/device/RawVideoCodec.h"

#include "core/rawfile/RawVideoFrameDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace {

/// Packs codes least significant bit first, as the camera writes them.
struct sBitWriter {
    std::vector<uint8_t> bytes;
    // Counts bits over the whole stream: bit >> 3 is the byte and bit & 7 the place in it. Codes
    // follow one another without padding, so a code may start inside one byte and end in the next.
    uint64_t bit = 0;
    // Put(5, 3) on an empty writer sets bits 0 and 2, so byte 0 becomes 5, and the next value
    // starts at bit 3. Bits of the value above n are dropped.
    void Put(uint32_t value, int n)
    {
        for (int k = 0; k < n; ++k, ++bit) {
            // A zero byte is appended when its first bit is due, so the OR below has to set ones
            // and can pass over zeros.
            if ((bit >> 3) >= bytes.size())
                bytes.push_back(0);
            bytes[bit >> 3] |= uint8_t((value >> k & 1) << (bit & 7));
        }
    }
};

/// A 16 × 16 frame, 6-bit codes, a crop of (2, 14, 2, 12): window columns 4..11, rows 5..11.
CRawVideoCodec Configured(std::vector<int16_t> table, int16_t c1 = 0)
{
    CRawVideoCodec codec;
    // Coefficients are 15-bit fractions, so 16384 of 32768 is one half. The middle one of three
    // weighs the sample two rows up; the seven zeros give samples of set 1 a prediction of 0,
    // leaving the bare residual.
    const int16_t zero3[3] = {0, c1, 0}, zero7[7] = {};
    codec.SetCoefficients(0, zero3);
    codec.SetCoefficients(1, zero7);
    // The other set of three values in use sits at index 3. CoefficientSetTwoChangesNothing below
    // shows that index 2 has no effect on decoding.
    codec.SetCoefficients(3, zero3);
    codec.SetResidualTable(table.data(), table.size());
    codec.SetBits(6, 12);
    // The window is narrower than the crop by two columns on each side and by three rows at the
    // top: columns 2 + 2 = 4 to 14 - 3 = 11, rows 2 + 3 = 5 to 12 - 1 = 11.
    codec.SetPredictionWindow(2, 14, 2, 12);
    codec.SetSize(16, 16);
    return codec;
}

std::vector<int16_t> Table()
{
    std::vector<int16_t> t(64);
    // Residuals run from -1000 for code 0 to 5300 for code 63, with 0 at code 10. Both ends lie
    // outside the 12-bit range, which gives the clamps something to do.
    for (int k = 0; k < 64; ++k)
        t[size_t(k)] = int16_t(k * 100 - 1000);
    return t;
}

bool InWindow(int x, int y) { return x >= 4 && x < 12 && y >= 5 && y < 12; }

}  // namespace

TEST(RawVideoCodec, FrameBytes)
{
    CRawVideoCodec codec = Configured(Table());
    codec.SetPredictionWindow(2, 14, 0, 10);  // columns 4..11, rows 3..9: 8 × 7
    // The 200 raw samples take 2400 bits and the 56 coded ones 336. These 2736 bits are 85.5 words
    // of 32 bits, rounded up to 86 words or 344 bytes.
    EXPECT_EQ(codec.FrameBytes(), 4u * ((12u * (256 - 56) + 6u * 56 + 31) / 32));
    codec.SetPredictionWindow(2, 14, 2, 15);  // columns 4..11, rows 5..14: 8 × 10
    // 12 × 176 + 6 × 80 = 2592 bits fill exactly 81 words, so this case has nothing to round up.
    EXPECT_EQ(codec.FrameBytes(), 324u);
    // The first crop is 4 columns wide and loses 2 on each side; the second is 3 rows high and
    // loses 3 at the top. All 256 samples are then raw: 3072 bits, 384 bytes.
    for (const auto& crop : {std::vector<int>{2, 6, 0, 16}, std::vector<int>{0, 16, 4, 7}}) {
        codec.SetPredictionWindow(crop[0], crop[1], crop[2], crop[3]);
        EXPECT_EQ(codec.FrameBytes(), 4u * ((12u * 256 + 31) / 32)) << "an empty window: raw values only";
    }
}

TEST(RawVideoCodec, DecodesPredictedAndRawSamplesWithClamps)
{
    CRawVideoCodec codec = Configured(Table(), 16384);  // classes 0 and 2: half the sample two rows up
    sBitWriter w;
    std::vector<uint16_t> expected(256);
    // The expected frame grows in the order of the codes, because a prediction reads a sample
    // already rebuilt, after its clamp. Rows 3 and 4 lie above the window, so its first
    // predictions rest on raw samples.
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            uint16_t& e = expected[size_t(y * 16 + x)];
            if (InWindow(x, y)) {
                const int k = (x * 7 + y * 3) % 64;
                w.Put(uint32_t(k), 6);
                // Samples with both coordinates even or both odd use the half weight, rounded to
                // nearest: 3 above gives (3 × 16384 + 16384) >> 15 = 2. The mixed ones belong to
                // set 1 and get 0.
                const int prediction = (x & 1) + (y & 1) != 1 ? (expected[size_t((y - 2) * 16 + x)] * 16384 + 16384) >> 15 : 0;
                e = uint16_t(std::clamp(prediction + k * 100 - 1000, 0, 4095));
            } else {
                e = uint16_t((x * 251 + y * 97) % 4096);
                w.Put(e, 12);
            }
        }
    }
    // The writer stops after 2736 bits, which is 342 bytes, while the decoder asks for whole
    // 32-bit words. Two zero bytes bring the input to 344; without them it would be refused as too
    // short.
    w.bytes.resize(codec.FrameBytes());
    // The fill value lies above 4095, so a sample left unwritten can't match the expected one.
    std::vector<uint16_t> out(256, 0xEEEE);
    ASSERT_TRUE(codec.DecodeFrame(out.data(), w.bytes.data(), w.bytes.size(), 16, 16, false, nullptr));
    EXPECT_EQ(out, expected);
    // The frame reaches both clamps inside the window.
    int low = 0, high = 0;
    // Column 7, row 6 has code 3, residual -700 and no prediction, and ends at 0. Column 4, row 6
    // has code 46 and 1392 two rows up: 696 + 3600 = 4296, cut to 4095.
    for (int i = 0; i < 256; ++i)
        if (InWindow(i % 16, i / 16)) {
            low += out[size_t(i)] == 0;
            high += out[size_t(i)] == 4095;
        }
    EXPECT_GT(low, 0);
    EXPECT_GT(high, 0);
}

TEST(RawVideoCodec, RefusesWhatItCannotDecode)
{
    // 324 bytes is the exact frame size for the window set in the loop with 6-bit codes, as
    // FrameBytes works out above, so the first case misses it by a single byte.
    std::vector<uint8_t> input(324, 0);
    std::vector<uint16_t> out(256, 7);
    struct sCase {
        const char* name;
        std::vector<int16_t> table;
        int bits;
        size_t inputBytes;
    };
    // The two cases with unusual bit counts bring a table of matching length, 1 entry for 0 bits
    // and 65536 for 16, so the table size isn't what sets them apart.
    const sCase cases[] = {
        {"input one byte short", Table(), 6, 323},
        {"table of 63 entries", std::vector<int16_t>(63), 6, 324},
        {"no code bits", std::vector<int16_t>(1), 0, 324},
        {"16 code bits", std::vector<int16_t>(65536), 16, 324},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        CRawVideoCodec codec = Configured(c.table);
        codec.SetBits(c.bits, 2 * c.bits);
        codec.SetPredictionWindow(2, 14, 2, 15);
        // Scaling is switched on, so the check below also covers it: had it run on the untouched
        // buffer, each 7 would have become 112.
        EXPECT_FALSE(codec.DecodeFrame(out.data(), input.data(), c.inputBytes, 16, 16, true, nullptr));
        EXPECT_EQ(out, std::vector<uint16_t>(256, 7)) << "nothing written";
    }
}

TEST(RawVideoCodec, ScalingAndGains)
{
    CRawVideoCodec codec = Configured(Table());
    std::vector<uint16_t> s = {0, 4095, 2048};
    codec.ScaleTo16(s.data(), s.size());
    // The factor for 12-bit samples is (2^32 - 32768) / 4095 = 1048824, and the product is cut,
    // not rounded: 2048 gives 32775.75 and so 32775, while 4095 still reaches 65535.
    EXPECT_EQ(s, (std::vector<uint16_t>{0, 65535, uint16_t(2048u * 1048824u >> 16)}));

    // Crop (2, 14, 2, 12): columns 2..13, rows 2..11 carry the gains.
    std::vector<uint16_t> frame(256, 2048);
    // Equal gains keep the result independent of which of the three applies to which sample.
    const double gains[3] = {2.0, 2.0, 2.0};
    codec.ApplyGains(frame.data(), gains);
    // Two opposite corners of the crop, both outside the smaller prediction window, show that the
    // gains follow the crop. Doubling 2048 gives 4096, which scales to more than 16 bits hold and
    // is capped at 65535.
    EXPECT_EQ(frame[size_t(2 * 16 + 2)], 65535);
    EXPECT_EQ(frame[size_t(11 * 16 + 13)], 65535);
    // Just outside the crop, one row above and one column to the right, samples are still scaled
    // to 16 bits but not doubled. The result is one more than the 32775 that ScaleTo16 cuts to.
    EXPECT_EQ(frame[size_t(1 * 16 + 5)], 32776);
    EXPECT_EQ(frame[size_t(5 * 16 + 14)], 32776);
}

TEST(RawVideoCodec, CoefficientSetTwoChangesNothing)
{
    sBitWriter w;
    // Values are kept below 64 so that they fit both widths; the window decides whether a sample
    // takes 6 or 12 bits.
    for (int i = 0; i < 256; ++i)
        w.Put(uint32_t(i * 13 % 64), InWindow(i % 16, i / 16) ? 6 : 12);
    std::vector<uint16_t> a(256), b(256);
    CRawVideoCodec first = Configured(Table(), 9000), second = Configured(Table(), 9000);
    const int16_t other[3] = {1000, 2000, 3000};
    // The two codecs differ in this call alone, and sets 0 and 3 carry a nonzero weight, so
    // predictions do take part in the comparison.
    second.SetCoefficients(2, other);
    w.bytes.resize(first.FrameBytes());
    ASSERT_TRUE(first.DecodeFrame(a.data(), w.bytes.data(), w.bytes.size(), 16, 16, false, nullptr));
    ASSERT_TRUE(second.DecodeFrame(b.data(), w.bytes.data(), w.bytes.size(), 16, 16, false, nullptr));
    EXPECT_EQ(a, b);
}

namespace {

/// A codec over a random configuration: size, crop (partly outside the frame at times),
/// coefficients and table over the whole 16-bit range, 6-bit codes of 12-bit samples.
CRawVideoCodec RandomCodec(std::mt19937& random, int& width, int& height)
{
    auto uniform = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    width = uniform(1, 90);
    height = uniform(1, 40);
    CRawVideoCodec codec;
    int16_t c0[3], c1[7], c2[3];
    // One configuration in four takes its coefficients from the two ends of the 16-bit range
    // alone, where sums of products grow largest and a vector path is likeliest to overflow or
    // saturate differently.
    const bool extreme = uniform(0, 3) == 0;
    auto coefficient = [&] { return int16_t(extreme ? (uniform(0, 1) ? 32767 : -32768) : uniform(-32768, 32767)); };
    for (int16_t& c : c0)
        c = coefficient();
    for (int16_t& c : c1)
        c = coefficient();
    for (int16_t& c : c2)
        c = coefficient();
    codec.SetCoefficients(0, c0);
    codec.SetCoefficients(1, c1);
    codec.SetCoefficients(3, c2);
    std::vector<int16_t> table(64);
    // About one entry in five may be anywhere in the 16-bit range; the rest stay within 600 of
    // zero, so that many samples end between the clamps.
    for (int16_t& t : table)
        t = int16_t(uniform(0, 4) == 0 ? uniform(-32768, 32767) : uniform(-600, 600));
    codec.SetResidualTable(table.data(), table.size());
    codec.SetBits(6, 12);
    const int left = uniform(-3, width), top = uniform(-4, height);
    // The right and bottom edges start at left and top, so the crop may be empty but isn't
    // reversed. It may also pass the frame on each side.
    codec.SetPredictionWindow(left, uniform(left, width + 3), top, uniform(top, height + 2));
    codec.SetSize(width, height);
    return codec;
}

}  // namespace

TEST(RawVideoCodec, VectorPathEqualsThePerSampleRule)
{
    // The fixed seed repeats the generator's numbers, but the standard leaves the mapping of
    // uniform_int_distribution open, so a failing round is sure to return only with the same
    // standard library.
    std::mt19937 random(20261215);
    for (int round = 0; round < 400; ++round) {
        int width = 0, height = 0;
        CRawVideoCodec codec = RandomCodec(random, width, height);
        std::vector<uint8_t> frame(codec.FrameBytes());
        // Random bytes always form a decodable frame here, since each 6-bit code has an entry in
        // the table of 64.
        for (uint8_t& b : frame)
            b = uint8_t(random());
        const double gains[3] = {0.5 + (random() % 100) / 40.0, 1.0, 2.0};
        const int mode = round % 3;  // decode only, scaled to 16 bits, with gains
        // Different fill values make a sample that both decoders skip show up as a difference.
        std::vector<uint16_t> vector(size_t(width) * size_t(height), 1), sample(vector.size(), 2);
        ASSERT_TRUE(codec.DecodeFrame(vector.data(), frame.data(), frame.size(), width, height, mode > 0,
                                      mode == 2 ? gains : nullptr));
        ASSERT_TRUE(codec.DecodeFramePerSample(sample.data(), frame.data(), frame.size(), width, height, mode > 0,
                                               mode == 2 ? gains : nullptr));
        ASSERT_EQ(vector, sample) << "round " << round << ", " << width << " x " << height;
    }
}

TEST(RawVideoCodec, VectorScalingEqualsTheRuleForEverySample)
{
    std::vector<uint16_t> all(65536);
    for (size_t v = 0; v < all.size(); ++v)
        all[v] = uint16_t(v);
    for (int n = 1; n <= 15; ++n) {
        CRawVideoCodec codec = Configured(Table());
        codec.SetBits(n, 2 * n);
        std::vector<uint16_t> scaled = all;
        codec.ScaleTo16(scaled.data(), scaled.size());
        // For n = 6 this is 1048824. The product wraps at 32 bits, and the vector code must wrap
        // alike: 4096, just above the 12-bit range, leaves 1015808 and so gives 15.
        const uint32_t m = uint32_t((uint64_t(1) << 32) - 32768) / uint32_t((uint64_t(1) << (2 * n)) - 1);
        for (size_t v = 0; v < all.size(); ++v)
            ASSERT_EQ(scaled[v], uint16_t(uint32_t(uint32_t(v) * m) >> 16)) << "n " << n << " v " << v;
    }
    CRawVideoCodec codec = Configured(Table());
    // Signed input with values on both sides of each limit of the 12-bit range 0 to 4095, and the
    // two ends of int16_t.
    std::vector<int16_t> signedSamples = {-5, 0, 4095, 4096, 32767, -32768};
    codec.ClampSamples(signedSamples.data(), signedSamples.size());
    EXPECT_EQ(signedSamples, (std::vector<int16_t>{0, 0, 4095, 4095, 4095, 0}));
}

TEST(RawVideoCodec, ReferenceModelRoundTrip)
{
    // A smooth mosaic in mid-range: away from the top rows and the side columns, whose
    // neighbours outside the frame count as 0, the coding error stays small; both decoders
    // agree, and coding the decoded frame again gives the same codes.
    const int width = 64, height = 48;
    std::vector<uint16_t> frame(size_t(width) * size_t(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            frame[size_t(y * width + x)] =
                uint16_t(1500 + 400 * std::sin(x * 0.11) + 300 * std::cos(y * 0.07) + ((x & 1) + (y & 1)) * 150);
    const CRawVideoCodec codec;
    std::vector<uint32_t> words;
    // 64 × 48 samples at 6 bits each are 18432 bits, or 576 words: 12 for each row.
    ASSERT_EQ(codec.EncodeFrameReference(words, frame.data(), width, height), size_t(height * 12));
    std::vector<uint16_t> decoded(frame.size()), tables(frame.size());
    ASSERT_TRUE(codec.DecodeFrameReference(decoded.data(), words, width, height));
    ASSERT_TRUE(codec.DecodeFrameReferenceTables(tables.data(), words, width, height));
    int largest = 0, differing = 0;
    for (size_t i = 0; i < frame.size(); ++i) {
        const int x = int(i) % width, y = int(i) / width;
        if (y >= 3 && x >= 2 && x < width - 2)
            largest = std::max(largest, std::abs(int(decoded[i]) - int(frame[i])));
        // Counted over the whole frame, borders included; a difference of 1 is allowed as
        // rounding.
        differing += std::abs(int(tables[i]) - int(decoded[i])) > 1;
    }
    EXPECT_LE(largest, 60) << "largest error inside";
    EXPECT_EQ(differing, 0) << "the table decoder differs from the plain one only by rounding";
    std::vector<uint32_t> again;
    codec.EncodeFrameReference(again, decoded.data(), width, height);
    EXPECT_EQ(again, words);

    // This comes last because it shortens the words that the round trip above compares.
    words.pop_back();
    EXPECT_FALSE(codec.DecodeFrameReference(decoded.data(), words, width, height)) << "one word short";
    EXPECT_FALSE(codec.DecodeFrameReferenceTables(decoded.data(), words, width, height));
}

TEST(RawVideoCodec, RawFileLayerDecodesThroughTheRegisteredMaker)
{
    using namespace CameraDevice;
    // The maker is shared by the whole process, so it's cleared first, in case something
    // registered one earlier, and again at the end for later tests.
    SetRawVideoFrameDecoderMaker({});
    EXPECT_EQ(NewRawVideoFrameDecoder(), nullptr) << "none before registration";
    RegisterRawVideoCodec();
    std::unique_ptr<IRawVideoFrameDecoder> decoder = NewRawVideoFrameDecoder();
    ASSERT_NE(decoder, nullptr);
    // The same configuration as Configured(), in the raw file layer's words.
    const uint16_t c0[3] = {0, 16384, 0}, c1[7] = {}, ignored[3] = {1, 2, 3};
    EXPECT_TRUE(decoder->SetCodeTable(0, c0, 3));
    EXPECT_TRUE(decoder->SetCodeTable(1, c1, 7));
    // Table 2 is accepted although it doesn't affect the samples; the comparison with a codec that
    // lacks it confirms this.
    EXPECT_TRUE(decoder->SetCodeTable(2, ignored, 3));
    EXPECT_TRUE(decoder->SetCodeTable(3, c0, 3));
    EXPECT_FALSE(decoder->SetCodeTable(1, c1, 3)) << "table 1 takes 7 values";
    const std::vector<int16_t> table = Table();
    // The curve travels as unsigned values: -1000 becomes 64536, and the same 16 bits must be read
    // as signed again for the frames to match.
    std::vector<uint16_t> curve(table.begin(), table.end());
    decoder->SetCurve(curve.data(), curve.size());
    decoder->SetCodeBits(6, 12);
    decoder->SetInnerWindow(2, 14, 2, 12);
    decoder->SetFrameSize(16, 16);
    CRawVideoCodec codec = Configured(Table(), 16384);
    ASSERT_EQ(decoder->FrameBytes(), codec.FrameBytes());
    std::vector<uint8_t> frame(codec.FrameBytes());
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = uint8_t(i * 73 + 5);
    std::vector<uint16_t> viaSlot(256), direct(256);
    ASSERT_TRUE(decoder->Decode(viaSlot.data(), frame.data(), frame.size(), 16, 16, true, nullptr));
    ASSERT_TRUE(codec.DecodeFrame(direct.data(), frame.data(), frame.size(), 16, 16, true, nullptr));
    EXPECT_EQ(viaSlot, direct);
    SetRawVideoFrameDecoderMaker({});
}
