/*
 * Drives CPreviewDecimator, which reduces a Bayer mosaic to a small RGB preview, one output pixel
 * for each factor x factor block. A typical test sets a debug key if the case needs one, calls
 * Setup with the geometry and the output buffer, sets gains, passes the mosaic to AddLines in one
 * or more chunks and then inspects the pixels. Expected values are worked out by hand, or the
 * scalar and vector layouts are compared with each other. Guard samples around the output reveal
 * writes outside it. Debug keys and the SIMD switch are shared state, so the tests put them back.
 */
#include "core/image/PreviewDecimator.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/PlatformUtilities.h"
#include "image/ImageTestSupport.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// Fills the pixel area as well as the guards, so a pixel that was never written can be recognised
// too.
constexpr uint16_t kCanary = 0xA5A5;
constexpr size_t kGuard = 64;

// An output of m x n pixels with guard samples on both sides.
struct sOutput {
    sOutput(int32_t m, int32_t n) : samples(size_t(m) * n * 3 + 2 * kGuard, kCanary), pixels(size_t(m) * n) {}
    uint16_t* Data() { return samples.data() + kGuard; }
    // Here m is the output width in pixels and must be the one the object was built with, since
    // the row stride depends on it.
    const uint16_t* Pixel(int32_t x, int32_t y, int32_t m) const { return samples.data() + kGuard + (size_t(y) * m + x) * 3; }
    bool GuardsIntact() const
    {
        // One index checks both ends: i counts from the front, size - 1 - i from the back.
        for (size_t i = 0; i < kGuard; ++i)
            if (samples[i] != kCanary || samples[samples.size() - 1 - i] != kCanary)
                return false;
        return true;
    }
    std::vector<uint16_t> samples;
    size_t pixels;
};

// Sets a debug key for the life of the object.
struct sKey {
    // The tests create the key before calling Setup and keep it through their checks; removing it
    // at the end keeps it from changing the cases that follow.
    explicit sKey(const char* n) : name(n) { gDebugManager->SetValue(name, false, 1); }
    ~sKey() { gDebugManager->RemoveKey(name, false); }
    std::string name;
};

// A mosaic of w x h with red sites (even column, even line) r, green g and blue b.
std::vector<uint16_t> Flat(int32_t w, int32_t h, uint16_t r, uint16_t g, uint16_t b)
{
    std::vector<uint16_t> v(size_t(w) * h);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            v[size_t(y) * w + x] = (x & 1) == 0 && (y & 1) == 0 ? r : (x & 1) == 1 && (y & 1) == 1 ? b : g;
    return v;
}

// Feeds the lines in chunks of the given sizes (cycled); 0 in the list means all at once.
void Feed(CPreviewDecimator& d, const std::vector<uint16_t>& lines, int32_t width, const std::vector<int32_t>& chunks)
{
    const int32_t h = int32_t(lines.size() / size_t(width));
    int32_t y = 0;
    // Chunks {3, 5} over 8 lines give calls of 3 and 5 lines; {9, 0} over 64 lines gives 9 and
    // then the remaining 55. Cutting n to h - y prevents a read past the last line.
    for (size_t i = 0; y < h; ++i) {
        int32_t n = chunks.empty() || chunks[i % chunks.size()] == 0 ? h : chunks[i % chunks.size()];
        n = std::min(n, h - y);
        d.AddLines(lines.data() + size_t(y) * width, n);
        y += n;
    }
}

TEST(PreviewDecimator, FactorFiltersAndLayout)
{
    // Factors 0 and 1 are raised to 2. The filters are present at factor 4 but not at 3. Turning
    // off the max filter takes the min filter with it, while the min filter can go alone; in both
    // cases the vector layout is given up as well.
    struct sCase {
        int32_t factor, expectFactor;
        const char* key;
        bool maxFilter, minFilter, vector;
    } cases[] = {
        {0, 2, nullptr, false, false, false},  {1, 2, nullptr, false, false, false},
        {3, 3, nullptr, false, false, false},  {4, 4, nullptr, true, true, true},
        {8, 8, "nosimd", true, true, false},   {8, 8, "NoMinPreviewFilter", true, false, false},
        {8, 8, "Nomaxpreviewfilter", false, false, false},
    };
    std::vector<uint16_t> out(300);
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "factor " << c.factor << " key " << (c.key ? c.key : "none"));
        std::unique_ptr<sKey> key = c.key != nullptr ? std::make_unique<sKey>(c.key) : nullptr;
        CPreviewDecimator d;
        ASSERT_TRUE(d.Setup(40, 40, 0, 0, 10, 10, c.factor, out.data(), 0, 0, false));
        EXPECT_EQ(d.GetFactor(), c.expectFactor);
        EXPECT_EQ(d.HasMaxFilter(), c.maxFilter);
        EXPECT_EQ(d.HasMinFilter(), c.minFilter);
        EXPECT_EQ(d.UsesVectorLayout(), c.vector);
    }
    // The switch has the same effect on the layout as the nosimd key, and is turned on again for
    // later tests.
    SetSimdEnabled(false);
    CPreviewDecimator off;
    ASSERT_TRUE(off.Setup(40, 40, 0, 0, 10, 10, 8, out.data(), 0, 0, false));
    EXPECT_FALSE(off.UsesVectorLayout());
    SetSimdEnabled(true);
}

TEST(PreviewDecimator, DropsTheExactExtremesInBothLayouts)
{
    // Factor 4, black 0, unit gains: the red samples of block (0, 0) are a, a, a and b.
    struct sCase {
        // Dropping one minimum and one maximum from 100, 100, 100, 5000 leaves two samples of 100
        // and a mean of 100; the plain mean would be 1325.
        uint16_t a, b, expect;
    } cases[] = {{100, 5000, 100}, {101, 5001, 101}, {7, 65535, 7}, {65534, 65535, 65534}};
    // A block needs four lines, so chunks of 1 or 3 leave it unfinished between calls. With {3, 5}
    // the second call completes the first block row and supplies the whole second one.
    for (const sCase& c : cases)
        for (bool scalar : {false, true})
            for (const std::vector<int32_t>& chunks : {std::vector<int32_t>{0}, {1}, {3, 5}}) {
                SCOPED_TRACE(testing::Message() << c.a << "/" << c.b << (scalar ? " scalar" : " vector")
                                                << " chunk " << chunks[0]);
                std::unique_ptr<sKey> key = scalar ? std::make_unique<sKey>("nosimd") : nullptr;
                std::vector<uint16_t> lines = Flat(8, 8, c.a, c.a, c.a);
                // The red sites of block (0, 0) are (0, 0), (2, 0), (0, 2) and (2, 2); this
                // replaces the last of them.
                lines[2 * 8 + 2] = c.b;
                sOutput out(2, 2);
                CPreviewDecimator d;
                ASSERT_TRUE(d.Setup(8, 8, 0, 0, 2, 2, 4, out.Data(), 0, 0, false));
                EXPECT_EQ(d.UsesVectorLayout(), !scalar);
                Feed(d, lines, 8, chunks);
                EXPECT_EQ(out.Pixel(0, 0, 2)[0], c.expect);
                EXPECT_EQ(out.Pixel(1, 1, 2)[0], c.a);
                EXPECT_EQ(out.Pixel(0, 0, 2)[1], c.a);
                EXPECT_EQ(d.GetRowsDone(), 2);
            }
}

TEST(PreviewDecimator, BlackGainAndOverflow)
{
    struct sCase {
        int32_t black;
        double gain;
        uint16_t sample, expect;
    } cases[] = {
        {200, 1, 100, 0},        // black above the samples
        {200, 1, 1200, 1000},    // black subtracted
        {0, 4, 20000, 65535},    // product past 16 + shift bits
        {0, 1, 65535, 65535},
    };
    // The limits must hold without wrapping: 100 - 200 stops at 0, and 4 * 20000 = 80000 stops at
    // 65535 instead of becoming 14464.
    for (const sCase& c : cases) {
        sOutput out(2, 2);
        CPreviewDecimator d;
        ASSERT_TRUE(d.Setup(8, 8, 0, 0, 2, 2, 4, out.Data(), 0, c.black, false));
        d.SetBlackOffsets(c.gain, c.gain, c.gain);
        // With equal samples the min and max filters can't affect the mean, so only black level
        // and gain decide the result.
        std::vector<uint16_t> lines(64, c.sample);
        d.AddLines(lines.data(), 8);
        for (int32_t s = 0; s < 3; ++s)
            EXPECT_EQ(out.Pixel(1, 0, 2)[s], c.expect) << c.black << " " << c.gain << " " << c.sample;
    }
}

TEST(PreviewDecimator, SetGainSplitsThePowerOfTwo)
{
    // The power is the largest power of two not above the gain, capped at 128, and bits is its
    // exponent: 15.9 gives 8 and 3, while 1000 gives 128 and 7, not 512 and 9. From gain 16 on,
    // the fixed-point shift is 10 instead of 12.
    struct sCase {
        double gain;
        int32_t power, shift, bits;
    } cases[] = {{1, 1, 12, 0}, {3.9, 2, 12, 1}, {15.9, 8, 12, 3}, {16, 16, 10, 4}, {1000, 128, 10, 7}};
    std::vector<uint16_t> out(12);
    for (const sCase& c : cases)
        for (bool remap : {false, true}) {
            CPreviewDecimator d;
            ASSERT_TRUE(d.Setup(8, 8, 0, 0, 2, 2, 4, out.data(), 0, 0, remap));
            const int32_t before = d.GetGain(0, 1);
            d.SetGain(c.gain);
            EXPECT_EQ(d.GetPowerOfTwo(), c.power) << c.gain;
            EXPECT_EQ(d.GetShift(), c.shift) << c.gain;
            EXPECT_EQ(d.GetRemapBits(), c.bits) << c.gain;
            // Two fraction bits fewer mean a gain a quarter as large, with + 2 for rounding.
            // Without remapping the power is multiplied into the gain; with remapping it stays
            // out.
            const int32_t unit = c.shift == 10 ? (before + 2) / 4 : before;
            EXPECT_EQ(d.GetGain(0, 1), remap ? unit : unit * c.power) << c.gain;
        }
}

TEST(PreviewDecimator, RotationsPlaceEveryPixelInsideTheOutput)
{
    // 3 x 2 blocks of factor 2, each block's samples all equal to its number.
    const int32_t M = 3, N = 2, f = 2;
    std::vector<uint16_t> lines(size_t(M * f) * N * f);
    // Integer division finds the block: the upper row gets 100, 200 and 300, the lower one 400,
    // 500 and 600. Equal samples make the result independent of colour.
    for (int32_t y = 0; y < N * f; ++y)
        for (int32_t x = 0; x < M * f; ++x)
            lines[size_t(y) * M * f + x] = uint16_t(100 * (1 + (y / f) * M + x / f));
    struct sCase {
        int32_t rotation;
    } cases[] = {{0}, {90}, {180}, {270}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.rotation);
        // Rotated by 90 or 270 the output is N x M pixels: sizes (N, M).
        const bool quarter = c.rotation == 90 || c.rotation == 270;
        const int32_t ow = quarter ? N : M, oh = quarter ? M : N;
        sOutput out(ow, oh);
        CPreviewDecimator d;
        ASSERT_TRUE(d.Setup(M * f, N * f, 0, 0, ow, oh, f, out.Data(), c.rotation, 0, false));
        d.AddLines(lines.data(), N * f);
        EXPECT_TRUE(out.GuardsIntact());
        for (int32_t r = 0; r < N; ++r)
            for (int32_t col = 0; col < M; ++col) {
                // Works out where a block must land. The top-left block goes to x = 2 - 1 - 0 = 1,
                // y = 0 at 90 degrees, the top right, and to x = 0, y = 3 - 1 - 0 = 2 at 270, the
                // bottom left.
                int32_t x = col, y = r;
                if (c.rotation == 90)
                    x = ow - 1 - r, y = col;
                else if (c.rotation == 180)
                    x = ow - 1 - col, y = oh - 1 - r;
                else if (c.rotation == 270)
                    x = r, y = oh - 1 - col;
                EXPECT_EQ(out.Pixel(x, y, ow)[0], 100 * (1 + r * M + col)) << col << "," << r;
            }
    }
    // Rotation 180: pixel (0, 0) goes into the last pixel of the buffer.
    sOutput out(M, N);
    CPreviewDecimator d;
    ASSERT_TRUE(d.Setup(M * f, N * f, 0, 0, M, N, f, out.Data(), 180, 0, false));
    d.AddLines(lines.data(), N * f);
    EXPECT_EQ(out.Pixel(M - 1, N - 1, M)[1], 100);
    CPreviewDecimator bad;
    // Setup must refuse an angle that is no quarter turn, a null output, a negative origin and an
    // input too small for a single block, as 3 / 4 = 0.
    EXPECT_FALSE(bad.Setup(M * f, N * f, 0, 0, M, N, f, out.Data(), 45, 0, false));
    EXPECT_FALSE(bad.Setup(M * f, N * f, 0, 0, M, N, f, nullptr, 0, 0, false));
    EXPECT_FALSE(bad.Setup(M * f, N * f, -1, 0, M, N, f, out.Data(), 0, 0, false));
    EXPECT_FALSE(bad.Setup(3, 3, 0, 0, 0, 0, 4, out.Data(), 0, 0, false));
}

TEST(PreviewDecimator, BadInputNeverWritesOutsideTheOutput)
{
    struct sCase {
        int32_t inW, inH, originX, originY, m, n, factor, rotation, black;
        std::vector<int32_t> chunks;
    } cases[] = {
        {37, 29, 0, 0, 0, 0, 4, 0, 0, {0}},          // widths no multiple of the factor
        {37, 29, 3, 5, 0, 0, 4, 90, 0, {1, 2, 7}},   // odd origin
        {40, 40, 0, 0, 3, 2, 4, 270, 0, {0}},        // output smaller than the blocks
        {40, 40, 0, 0, 30, 30, 4, 180, 0, {5}},      // output larger than the blocks
        {40, 40, 0, 0, 4, 4, 0, 0, 0, {3}},          // factor 0
        {40, 40, 0, 0, 4, 4, 1, 90, 0, {0}},         // factor 1
        {40, 40, 36, 0, 5, 5, 8, 0, 0, {0}},         // origin past the last block
        {9, 9, 0, 0, 2, 2, 4, 0, 60000, {4}},        // black above every sample
        {16, 64, 0, 0, 4, 4, 4, 0, 0, {9, 0}},       // more lines than the preview needs
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.inW << "x" << c.inH << " origin " << c.originX << "," << c.originY
                                        << " out " << c.m << "x" << c.n << " factor " << c.factor);
        const int32_t f = std::max(c.factor, 2);
        // A zero m or n leaves the size to Setup; the buffer then gets input size / factor, such
        // as 37 / 4 = 9 by 29 / 4 = 7 pixels. The factor is raised to 2 first, as Setup does.
        const int32_t m = c.m > 0 ? c.m : c.inW / f, n = c.n > 0 ? c.n : c.inH / f;
        sOutput out(m, n);
        CPreviewDecimator d;
        ASSERT_TRUE(d.Setup(c.inW, c.inH, c.originX, c.originY, c.m, c.n, c.factor, out.Data(), c.rotation, c.black,
                            false));
        std::vector<uint16_t> lines = lgtest::RandomSamples(size_t(c.inW) * c.inH, 7);
        Feed(d, lines, c.inW, c.chunks);
        EXPECT_TRUE(out.GuardsIntact());
    }
}

TEST(PreviewDecimator, OriginSetsTheBayerPhase)
{
    // Red at even input columns and lines: with an odd origin the first kept sample is blue,
    // and the colours come out the same (factor 5 loses up to one to the fixed-point gains).
    for (int32_t factor : {4, 5}) {
        std::vector<uint16_t> lines = Flat(41, 41, 1000, 2000, 3000);
        sOutput out(3, 3);
        CPreviewDecimator d;
        ASSERT_TRUE(d.Setup(41, 41, 1, 1, 3, 3, factor, out.Data(), 0, 0, false));
        d.AddLines(lines.data(), 41);
        for (int32_t y = 0; y < 3; ++y)
            for (int32_t x = 0; x < 3; ++x) {
                // The tolerance covers gains rounded down: seven kept samples of 1000 give 7000 *
                // 585 / 4096 = 999.8, just under 1000.
                EXPECT_NEAR(out.Pixel(x, y, 3)[0], 1000, 1) << factor;
                EXPECT_NEAR(out.Pixel(x, y, 3)[1], 2000, 1) << factor;
                EXPECT_NEAR(out.Pixel(x, y, 3)[2], 3000, 1) << factor;
            }
    }
    // Factor 5 from (0, 0): block phase 0 holds 9 red samples (7 after the filters), phase 1
    // 6 (4 after them).
    std::vector<uint16_t> buffer(300);
    CPreviewDecimator d;
    ASSERT_TRUE(d.Setup(50, 50, 0, 0, 10, 10, 5, buffer.data(), 0, 0, false));
    // With a shift of 12, 1.0 is 4096: 4096 / 7 = 585.1 and 4096 / 4 = 1024. The phase 1 block
    // covers columns 5 to 9, where only 6 and 8 are red, on three red lines.
    EXPECT_EQ(d.GetGain(0, 0), 585);
    EXPECT_EQ(d.GetGain(1, 0), 1024);
    // The second form starts inside a four-sample border.
    CPreviewDecimator inside;
    ASSERT_TRUE(inside.Setup(50, 50, 1, 10, 10, 5, buffer.data(), 0, 0, false));
    // Four samples are an even offset, so the Bayer phase and the gain match those of origin (0,
    // 0).
    EXPECT_EQ(inside.GetGain(0, 0), 585);
}

TEST(PreviewDecimator, ScalarAndVectorLayoutsGiveEqualPreviews)
{
    // The fixed seed makes the 60 rounds repeatable with the same standard library, so a failing
    // round can be run again.
    std::mt19937 rng(20261215);
    for (int32_t round = 0; round < 60; ++round) {
        // Factors start at 4 because smaller ones don't use the vector layout, which would leave
        // nothing to compare.
        std::uniform_int_distribution<int32_t> factorD(4, 12), sizeD(20, 150), originD(0, 9), blackD(0, 3000);
        const int32_t factor = factorD(rng);
        // Adding the factor guarantees at least one whole block: after the largest origin, 9, at
        // least factor + 11 samples remain.
        const int32_t inW = sizeD(rng) + factor, inH = sizeD(rng) + factor;
        const int32_t originX = originD(rng), originY = originD(rng);
        const int32_t black = round % 3 == 0 ? 0 : blackD(rng);
        const int32_t rotation = 90 * (round % 4);
        const bool remap = round % 5 == 1;
        const double gain = std::uniform_real_distribution<double>(0.5, 40)(rng);
        // Mostly smooth data with hot and dead samples, so the extremes matter.
        std::vector<uint16_t> lines = lgtest::RandomSamples(size_t(inW) * inH, uint32_t(round), 1000, 1400);
        // Steps of 1 to 23 change about one sample in twelve; roughly a third of those become 0 to
        // 3, the others 65532 to 65535.
        for (size_t i = 0; i < lines.size(); i += 1 + rng() % 23)
            lines[i] = uint16_t(rng() % 3 == 0 ? rng() % 4 : 65535 - rng() % 4);
        std::vector<int32_t> chunks;
        // Only the first chunk can be 0, which feeds the image in one call. The others run from 1
        // to 3 * factor lines, so one call may complete several block rows.
        for (int32_t i = 0; i < 8; ++i)
            chunks.push_back(int32_t(rng() % (3 * factor)) + (i == 0 ? 0 : 1));
        SCOPED_TRACE(testing::Message() << "round " << round << " factor " << factor << " " << inW << "x" << inH);
        const int32_t avail = std::max(0, (inW - originX) / factor);
        const int32_t m = std::max(1, avail), n = std::max(1, std::max(0, (inH - originY) / factor));
        std::vector<uint16_t> previews[2];
        for (int32_t layout = 0; layout < 2; ++layout) {
            std::unique_ptr<sKey> key = layout == 1 ? std::make_unique<sKey>("nosimd") : nullptr;
            sOutput out(m, n);
            CPreviewDecimator d;
            ASSERT_TRUE(d.Setup(inW, inH, originX, originY, m, n, factor, out.Data(), rotation, black, remap));
            // Makes sure the two runs really differ in layout; otherwise equal previews would
            // prove nothing.
            ASSERT_EQ(d.UsesVectorLayout(), layout == 0);
            d.SetGain(gain);
            Feed(d, lines, inW, chunks);
            EXPECT_TRUE(out.GuardsIntact());
            previews[layout] = out.samples;
        }
        ASSERT_EQ(previews[0], previews[1]);
    }
}

TEST(PreviewDecimator, ShiftPreviewBitsUndoesTheRemapping)
{
    std::vector<uint16_t> out(12);
    for (int32_t power = 1; power <= 128; power *= 2) {
        CPreviewDecimator d;
        ASSERT_TRUE(d.Setup(8, 8, 0, 0, 2, 2, 4, out.data(), 0, 0, true));
        d.SetGain(power);
        ASSERT_EQ(d.GetPowerOfTwo(), power);
        const int32_t b = d.GetRemapBits();
        std::vector<uint16_t> samples(65536);
        for (uint32_t s = 0; s < 65536; ++s)
            samples[s] = d.RemapSample(s);
        ShiftPreviewBits(samples.data(), power, samples.size());
        for (uint32_t s = 0; s < 65536; ++s) {
            // Values that still fit 16 bits after the shift must return exactly; larger ones may
            // lose their low b bits. For power 8, b is 3: 8191 is the last exact value, since 8191
            // * 8 = 65528, and 10000 is checked only as 10000 >> 3 = 1250.
            if ((s << b) < 65536)
                ASSERT_EQ(samples[s], s) << "power " << power;
            else
                ASSERT_EQ(samples[s] >> b, s >> b) << "power " << power << " sample " << s;
        }
    }
}

TEST(PreviewDecimator, ResampleRgbAreaAveragesCoveredFractions)
{
    // 3 x 2 source into 2 x 1: each output column covers 1.5 source columns.
    const uint16_t rgb[3 * 2 * 3] = {300, 0, 9, 600, 0, 9, 900, 0, 9, 300, 0, 9, 600, 0, 9, 900, 65535, 9};
    sOutput out(2, 1);
    CPreviewDecimator d;
    // Setup supplies just the 2 x 1 grid and the output buffer here; no lines are added, and the
    // resampling writes the pixels itself.
    ASSERT_TRUE(d.Setup(6, 2, 0, 0, 2, 1, 2, out.Data(), 0, 0, false));
    ResampleRGBArea(d, rgb, 3, 2);
    EXPECT_TRUE(out.GuardsIntact());
    EXPECT_EQ(out.Pixel(0, 0, 2)[0], 400);                        // (300 + 0.5 * 600) / 1.5
    EXPECT_EQ(out.Pixel(1, 0, 2)[0], 800);                        // (0.5 * 600 + 900) / 1.5
    // The 65535 sample is in one of two source rows, so it has weight 1 out of 1.5 * 2 = 3, which
    // gives 21845.
    EXPECT_EQ(out.Pixel(1, 0, 2)[1], uint16_t(65535 / 3.0));
    EXPECT_EQ(out.Pixel(0, 0, 2)[2], 9);
    // A source smaller than the grid changes nothing.
    sOutput untouched(2, 1);
    CPreviewDecimator e;
    ASSERT_TRUE(e.Setup(6, 2, 0, 0, 2, 1, 2, untouched.Data(), 0, 0, false));
    ResampleRGBArea(e, rgb, 1, 1);
    // The canary from the constructor is still in place, which shows the pixel was not written.
    EXPECT_EQ(untouched.Pixel(0, 0, 2)[0], kCanary);
}

}  // namespace
