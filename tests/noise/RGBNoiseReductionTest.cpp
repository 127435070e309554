// The RGB noise reduction: parameters and the DX adjustment, placement in and out of place,
// the scalar loop's window, the two-pass path's thresholds, the black offset, cancellation,
// refused buffers, both vector paths against scalar models of their rules, and a rendered
// scene through every path.

#include "processing/noise/RGBNoiseReduction.h"

#include "core/foundation/PlatformUtilities.h"
#include "core/foundation/Progress.h"
#include "noise/RgbNoiseTestSupport.h"
#include "processing/noise/NoiseInterface.h"
#include "support/DebugKeys.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using lgtest::MakeRgbPass;
using lgtest::Noisy;
using lgtest::ScopedKey;
using lgtest::ScopedKeys;
using lgtest::sRgbImage;
using lgtest::Uniform;

// Marks output samples that a pass has not written: outputs are prefilled with it, and a test
// finds out where a pass wrote or stopped by comparing with it. A filtered result that happened to
// equal 48879 would look unwritten.
constexpr uint16_t kFill = 0xBEEF;

// Out of place over the whole image into an output of (W - 2Kx) x (H - 2Ky) pixels, with
// `extra` samples of padding per output row; the padding must stay untouched.
sRgbImage RunOut(CRGBNoiseReduction& nr, const sRgbImage& in, int32_t* result = nullptr, int32_t extra = 0)
{
    // Run takes the source through a non-const pointer, so the pass gets a copy and the caller's
    // image stays as the reference for later comparisons.
    sRgbImage src = in;
    const int32_t kx = nr.fKernelSizeX;
    const int32_t ky = nr.fKernelSizeY;
    sRgbImage out(in.width - 2 * kx, in.height - 2 * ky, kFill, extra);
    const CXRect srcRect(0, 0, in.width, in.height);
    // Both rectangles share one coordinate system. The destination is inset by the kernel, so
    // output pixel (0, 0) is source pixel (Kx, Ky); tests that compare the two add or subtract the
    // kernel size. The kernel is read from the pass, so it must be set up before this call.
    const CXRect dstRect(kx, ky, in.width - kx, in.height - ky);
    const int32_t r = nr.Run(src.samples.data(), srcRect, src.stride, out.samples.data(), dstRect, out.stride);
    if (result != nullptr)
        *result = r;
    return out;
}

// Filters a copy of the image onto itself: source and destination are the same pointer, rectangle
// and stride. The result keeps the full size, so its coordinates are those of the input, unlike
// the result of RunOut.
sRgbImage RunIn(CRGBNoiseReduction& nr, const sRgbImage& in, int32_t* result = nullptr)
{
    sRgbImage im = in;
    const CXRect rect(0, 0, in.width, in.height);
    const int32_t r = nr.Run(im.samples.data(), rect, im.stride, im.samples.data(), rect, im.stride);
    if (result != nullptr)
        *result = r;
    return im;
}

bool HasVectorUnits()
{
    // The processor must have SSE4.1 and the program's own SIMD switch must be on. Tests that need
    // a vector path to really run ask this first, since their expected values are those of the
    // vector rules, not of the scalar loop.
    return __builtin_cpu_supports("sse4.1") && GetSimdEnabled();
}

// The SIMD loop's group widths this processor runs: 8 pixels (SSE4.1), and 32 (AVX-512)
// where it has that.
std::vector<int32_t> SimdGroupWidths()
{
    // Groups of 8 are listed without a check, so callers must have passed HasVectorUnits() before
    // they run these widths.
    std::vector<int32_t> widths{8};
    if (ProcessorHasAvx512())
        widths.push_back(32);
    return widths;
}

TEST(RgbNoiseReduction, ParametersStepsAndThresholds)
{
    // Bias 0: both scalings 1, luma = N a, channel = 4 N a, colour difference = N b.
    CRGBNoiseReduction nr(0, 0, true, nullptr, nullptr, 100.0, 10, 1, 1, false, true);
    // With N = 100, a = 1 and b = 3 this gives luma 100 x 1 = 100, channel 4 x 100 x 1 = 400 and
    // colour difference 100 x 3 = 300.
    nr.SetupParameters(1, 3);
    EXPECT_EQ(nr.fLumaThr, 100);
    EXPECT_EQ(nr.fChannelThr, 400);
    EXPECT_EQ(nr.fColorDiffThr, 300);
    // Tiny noise still gives thresholds of 1, so the centre passes its own test.
    CRGBNoiseReduction quiet(0, 0, true, nullptr, nullptr, 0.001, 10, 1, 1, false, true);
    // The products are 0.001, 0.004 and 0.003, which would be 0 as integers; the floor lifts them
    // to 1. The tests compare with a strict less-than, so a threshold of 0 would reject even a
    // pixel's difference of 0 from itself.
    quiet.SetupParameters(1, 3);
    EXPECT_EQ(quiet.fLumaThr, 1);
    EXPECT_EQ(quiet.fChannelThr, 1);
    EXPECT_EQ(quiet.fColorDiffThr, 1);

    struct sCase {
        const char* name;
        std::vector<std::pair<std::string, double>> keys;
        int32_t kernelX, kernelY, stepX, stepY;
    } cases[] = {
        {"kernel 8", {{"ForceNRKernelSize", 8}}, 8, 8, 1, 1},
        {"kernel 16", {{"ForceNRKernelSize", 16}}, 16, 16, 2, 2},
        {"kernel 24", {{"ForceNRKernelSize", 24}}, 24, 24, 3, 3},
        {"kernel 32", {{"ForceNRKernelSize", 32}}, 32, 32, 4, 4},
        {"kernel 20: step 2, the largest divisor from 20 / 8 down", {{"ForceNRKernelSize", 20}}, 20, 20, 2, 2},
        {"steps forced before the kernels", {{"ForceNRKernelSize", 32}, {"NRSKipX", 3}, {"NRKernY", 12}}, 32, 12,
         3, 4},
        {"steps below 1 become 1", {{"ForceNRKernelSize", 16}, {"NRSKipX", 0}, {"NRSKipY", -4}}, 16, 16, 1, 1},
    };
    for (const sCase& c : cases) {
        // The keys must be in force before SetupParameters runs, and they are withdrawn at the end
        // of the iteration so that the next case starts from its own keys alone. In the
        // forced-step case the Y step stays 4, from kernel 32 / 8, although the Y kernel is then
        // set to 12: the steps are not derived again from the final kernels.
        ScopedKeys keys(c.keys);
        CRGBNoiseReduction p(0, 0, true, nullptr, nullptr, 100.0, 10, 1, 1, false, true);
        p.SetupParameters(1, 3);
        // The margins are computed after the parameters because they follow the final kernel
        // sizes: kernel Y 12 beside kernel X 32 must give margins of 12 and 32.
        p.CalcMarginX();
        p.CalcMarginY();
        EXPECT_EQ(p.fKernelSizeX, c.kernelX) << c.name;
        EXPECT_EQ(p.fKernelSizeY, c.kernelY) << c.name;
        EXPECT_EQ(p.fStepX, c.stepX) << c.name;
        EXPECT_EQ(p.fStepY, c.stepY) << c.name;
        EXPECT_EQ(p.fMarginX, c.kernelX) << c.name;
        EXPECT_EQ(p.fMarginY, c.kernelY) << c.name;
    }
}

TEST(RgbNoiseReduction, DxAdjustment)
{
    struct sCase {
        const char* name;
        bool multiply;
        int32_t kernel, bias, luma, channel;
        int32_t kernelAfter, lumaAfter, channelAfter;
    } cases[] = {
        {"24 at bias 3: kernel 16, luma x 0.6, channel capped at 4 luma", false, 24, 3, 100, 400, 16, 60, 240},
        {"32 at bias 12 with the channel tripled", true, 32, 12, 100, 400, 32, 100, 1200},
        {"32 at bias 9 becomes 24", true, 32, 9, 100, 400, 24, 100, 1200},
        {"8 at bias 0: luma capped at N / 2", false, 8, 0, 100, 400, 8, 50, 200},
        {"8 at bias 1 keeps its luma", false, 8, 1, 100, 500, 8, 100, 400},
        {"16: luma x 0.6 only", false, 16, 0, 100, 100, 16, 60, 100},
        {"other size: raised to 8, luma max(4, N / 2)", false, 4, 0, 100, 400, 8, 50, 200},
        {"other size with multiply: a luma of 3 becomes 4", true, 4, 0, 3, 10, 8, 4, 30},
    };
    for (const sCase& c : cases) {
        CRGBNoiseReduction nr(0, c.bias, true, nullptr, nullptr, 100.0, 10, 1, 1, false, true);
        // The fields are set by hand to give the adjustment a known start without SetupParameters.
        // The N of 100 given to the constructor supplies the N / 2 = 50 of the luma cap. In the
        // first case luma becomes 100 x 0.6 = 60 and the channel min(400, 4 x 60) = 240; with
        // multiply the channel is tripled instead and may pass 4 x luma, as 1200 beside 100 shows.
        nr.fKernelSizeX = nr.fKernelSizeY = c.kernel;
        nr.fLumaThr = c.luma;
        nr.fChannelThr = c.channel;
        nr.SetupDXParameters(c.multiply);
        EXPECT_EQ(nr.fKernelSizeX, c.kernelAfter) << c.name;
        EXPECT_EQ(nr.fKernelSizeY, c.kernelAfter) << c.name;
        EXPECT_EQ(nr.fLumaThr, c.lumaAfter) << c.name;
        EXPECT_EQ(nr.fChannelThr, c.channelAfter) << c.name;
    }
}

TEST(RgbNoiseReduction, DxParameterQuery)
{
    // Noise 100, bias 0: kernel 8 (step 8 of the base at unit gains), luma 100 capped at 50,
    // channel 400 capped at 4 x 50; the keys scale the two thresholds.
    int32_t k = 0, luma = 0, channel = 0;
    // Stays in force for both queries, so that the second differs from the first by the two factor
    // keys alone.
    ScopedKey kernel("ForceNRKernelSize", 8);
    CNoiseInterface::GetRgbNrDXParameters(100, true, 0, false, k, luma, channel);
    EXPECT_EQ(k, 8);
    EXPECT_EQ(luma, 50);
    EXPECT_EQ(channel, 200);
    ScopedKeys keys({{"lumafactorDX", 2}, {"centerfactorDX", 0.5}});
    CNoiseInterface::GetRgbNrDXParameters(100, true, 0, false, k, luma, channel);
    // The factors act after the caps: 50 x 2 = 100 and 200 x 0.5 = 100. Applied before them, a
    // luma of 200 would be cut back to 50 and the channel would stay at 200.
    EXPECT_EQ(luma, 100);
    EXPECT_EQ(channel, 100);
}

TEST(RgbNoiseReduction, UniformImagesUnchangedInEveryPath)
{
    // In a flat image the neighbours equal the centre, so a correct mean returns the same colour
    // whatever the window or the number of pixels counted. A change therefore points to the sums,
    // the division or the colour conversion, not to the thresholds. The colour matters for the
    // interleaved path, which does not return some other colours exactly.
    const sRgbImage flat = Uniform(96, 80, 1000, 2000, 3000);
    struct sCase {
        const char* name;
        bool simd;
        bool simdLoop;
        const char* key;
        int32_t widestGroup;
    } cases[] = {
        {"scalar loop", false, true, nullptr, 32},
        {"two-pass path", false, true, "RGBNrFPGALoop", 32},
        {"SIMD loop", true, true, nullptr, 32},
        {"SIMD loop in groups of 8", true, true, nullptr, 8},
        {"vector interleaved path (exact for this colour)", true, false, nullptr, 32},
    };
    for (const sCase& c : cases) {
        // Holds the optional key for the whole iteration. A key created inside the if as a plain
        // local would be withdrawn before the pass runs.
        std::unique_ptr<ScopedKey> key;
        if (c.key != nullptr)
            key = std::make_unique<ScopedKey>(c.key, 1);
        for (int32_t kernel : {8, 16}) {
            auto nr = MakeRgbPass(kernel, 100, 400, c.simd, c.simdLoop);
            // Caps the width of the SIMD loop's groups: 32 lets it use the wide groups where the
            // processor has them, 8 holds it to the narrow ones.
            nr->fWidestGroup = c.widestGroup;
            int32_t r = 0;
            const sRgbImage out = RunOut(*nr, flat, &r);
            EXPECT_EQ(r, 1) << c.name;
            EXPECT_EQ(out.samples, Uniform(out.width, out.height, 1000, 2000, 3000).samples)
                << c.name << " kernel " << kernel;
            EXPECT_EQ(RunIn(*nr, flat).samples, flat.samples) << c.name << " in place, kernel " << kernel;
        }
    }
}

TEST(RgbNoiseReduction, ScalarPlacementAndWindow)
{
    // A lone bright pixel on black keeps its value (no neighbour matches) and lands at
    // (x - Kx, y - Ky); a twin within the thresholds is averaged in, except from the column
    // dx = Kx and the row dy = Ky, which the window leaves out.
    const int32_t k = 8;
    struct sCase {
        const char* name;
        int32_t dx, dy;
        bool counted;
    } cases[] = {
        {"no twin", 0, 0, false},
        {"twin at dx = -K", -k, 0, true},
        {"twin at dx = K - 1", k - 1, 0, true},
        {"twin at dx = K", k, 0, false},
        {"twin at dy = -K", 0, -k, true},
        {"twin at dy = K", 0, k, false},
    };
    for (const sCase& c : cases) {
        // The pixel at (20, 18) and its twins stay inside the 48 x 40 image at offsets of up to 8,
        // so the image border plays no part in whether a twin is counted.
        sRgbImage im(48, 40);
        const int32_t x = 20, y = 18;
        im.Set(x, y, 30000, 30000, 30000);
        if (c.dx != 0 || c.dy != 0)
            im.Set(x + c.dx, y + c.dy, 30030, 30030, 30030);
        auto nr = MakeRgbPass(k, 100, 400, false);
        // Five padding samples a row make the output stride differ from 3 x width, so a pass that
        // stepped rows by the width would put the pixel in the wrong place and write into the
        // padding.
        const sRgbImage out = RunOut(*nr, im, nullptr, 5);
        EXPECT_EQ(out.width, 48 - 2 * k);
        // Source (20, 18) lands at output (12, 10). With the twin counted the two weigh the same:
        // (30000 + 30030) / 2 = 30015. The black pixels around fail the thresholds and add
        // nothing.
        EXPECT_EQ(out.At(x - k, y - k)[0], c.counted ? 30015 : 30000) << c.name;
        // The rest of the output is black, the row padding untouched.
        EXPECT_EQ(out.At(0, 0)[1], 0) << c.name;
        for (int32_t row = 0; row < out.height; ++row)
            for (int32_t i = 3 * out.width; i < out.stride; ++i)
                ASSERT_EQ(out.samples[size_t(row) * out.stride + i], kFill) << c.name;
    }
}

TEST(RgbNoiseReduction, InPlaceKeepsTheFrame)
{
    const sRgbImage in = Noisy(64, 56, 40, 7);
    auto nr = MakeRgbPass(8, 200, 400, false);
    const sRgbImage out = RunIn(*nr, in);
    int32_t changed = 0;
    for (int32_t y = 0; y < in.height; ++y)
        for (int32_t x = 0; x < in.width; ++x) {
            // The kernel is 8, so a frame 8 pixels wide has no full window and must keep its
            // samples bit for bit.
            const bool frame = x < 8 || y < 8 || x >= in.width - 8 || y >= in.height - 8;
            const bool same = std::equal(in.At(x, y), in.At(x, y) + 3, out.At(x, y));
            if (frame) {
                ASSERT_TRUE(same) << x << "," << y;
            }
            changed += same ? 0 : 1;
        }
    // The filtered core is 48 x 40 = 1920 pixels; more than 960 must differ from the input.
    // Without this, a pass that merely copied its source would satisfy the frame check.
    EXPECT_GT(changed, 40 * 48 / 2);
    // In place reads only unfiltered neighbours: the same as out of place.
    const sRgbImage ref = RunOut(*nr, in);
    // Column 8 of the in-place result is column 0 of the other, and likewise for rows. If the
    // in-place run read rows it had already filtered, the two results would drift apart from the
    // second core row on.
    for (int32_t y = 8; y < in.height - 8; ++y)
        ASSERT_TRUE(std::equal(out.At(8, y), out.At(in.width - 8, y), ref.At(0, y - 8))) << "row " << y;
}

TEST(RgbNoiseReduction, TwoPassVerticalThresholds)
{
    // Kernel 16, step 2: vertical thresholds 100 and 400 become 45 and 181. Rows are uniform
    // (the horizontal pass keeps them) and pairs of rows alternate by a difference that the
    // vertical window sees at dy = 2 mod 4.
    ScopedKey key("RGBNrFPGALoop", 1);
    struct sCase {
        const char* name;
        int32_t dr, dg;
        bool averaged;
    } cases[] = {
        {"luma difference 44", 22, 22, true},
        {"luma difference 45", 23, 22, false},
        {"channel difference 180", 180, -180, true},
        {"channel difference 181", 181, -181, false},
    };
    for (const sCase& c : cases) {
        sRgbImage im(64, 64);
        // Rows 0 and 1 of each four are plain, rows 2 and 3 carry the difference. From row 32,
        // steps of 2 meet the other kind at dy = 2, -2, 6 and so on, and its own kind at dy = 0,
        // 4, -4. The blue channel is the same throughout, so luma differences come from red and
        // green: 22 + 22 = 44 passes a threshold of 45, 23 + 22 = 45 does not. In the channel
        // cases +180 and -180 cancel in the luma, which leaves the decision to the channel test.
        for (int32_t y = 0; y < 64; ++y) {
            const bool odd = (y / 2) % 2 != 0;
            for (int32_t x = 0; x < 64; ++x)
                im.Set(x, y, uint16_t(10000 + (odd ? c.dr : 0)), uint16_t(10000 + (odd ? c.dg : 0)), 10000);
        }
        auto nr = MakeRgbPass(16, 100, 400, false);
        nr->fStepX = nr->fStepY = 2;
        const sRgbImage out = RunOut(*nr, im);
        const uint16_t centre = im.At(32, 32)[0];
        // Output (16, 16) is source (32, 32). Red differs between the row kinds in each case, so
        // red alone shows whether the other rows entered the mean: if they did, it moves off
        // 10000.
        EXPECT_EQ(out.At(16, 16)[0] != centre, c.averaged) << c.name << ": " << out.At(16, 16)[0];
    }
}

TEST(RgbNoiseReduction, NoFilteringAndBlackOffset)
{
    // "NoRgbNr": the overlap of the two rectangles is copied, then the black offset of 256 is
    // subtracted with a floor at 0.
    ScopedKey key("NoRgbNr", 1);
    sRgbImage in = Noisy(40, 30, 200, 3, 0, 100);
    auto nr = MakeRgbPass(8, 100, 400, false, true, true, 256);
    sRgbImage out(24, 14, kFill);
    // The rectangles do not start at 0, while the data pointers address their top left corners.
    // The destination begins 8 pixels inside the source on both axes, so output (x, y) is source
    // (x + 8, y + 8); using 108 and 58 as buffer indices would run past the 40 x 30 image.
    const CXRect src(100, 50, 140, 80);
    const CXRect dst(108, 58, 132, 72);
    ASSERT_EQ(nr->Run(in.samples.data(), src, in.stride, out.samples.data(), dst, out.stride), 1);
    for (int32_t y = 0; y < 14; ++y)
        for (int32_t x = 0; x < 24; ++x)
            for (int32_t c = 0; c < 3; ++c)
                ASSERT_EQ(out.At(x, y)[c], std::max(0, in.At(x + 8, y + 8)[c] - 256)) << x << "," << y;
    // In place nothing changes but the offset.
    const sRgbImage same = RunIn(*nr, in);
    // The subtraction covers the whole destination, including the frame that filtering leaves
    // alone. For example, a sample of 300 becomes 44 and one of 200 becomes 0 instead of wrapping
    // round to a large unsigned value.
    for (size_t i = 0; i < in.samples.size(); ++i)
        ASSERT_EQ(same.samples[i], std::max(0, in.samples[i] - 256));
}

// A progress object that reports cancellation after a given number of checks. With 1, the first
// check takes the counter to 0 and answers no, the second takes it to -1 and answers yes, as do
// those after it. It tells a pass how often it asks, not how many rows it has done, so a change in
// the check interval moves the row at which the run stops.
class CCancelAt : public CTaskQueues {
public:
    explicit CCancelAt(int32_t calls) : fCalls(calls) { SetTotal(1000); }
    bool IsCancelled() override { return --fCalls < 0; }
    int32_t fCalls;
};

TEST(RgbNoiseReduction, CancelledAtRow64)
{
    // Checks come after rows 32 and 64: the second says cancel. Rows up to 64 are written,
    // the rest keep their content, and the run still counts as done.
    const sRgbImage in = Noisy(48, 120, 50, 5);
    // The scalar and the vector loop must stop at the same row, so both go through the same
    // expectations; without vector units the second would not test the vector loop.
    for (bool simd : {false, true}) {
        if (simd && !HasVectorUnits())
            continue;
        CCancelAt progress(1);
        auto nr = MakeRgbPass(8, 200, 800, simd, true, true, 0, &progress);
        int32_t r = 0;
        const sRgbImage out = RunOut(*nr, in, &r);
        EXPECT_EQ(r, 1);
        // Source row 64 is output row 56, the last one written. The loop below starts at output
        // row 57, source row 65, and expects the fill down to the end.
        EXPECT_NE(out.At(4, 64 - 8)[0], kFill) << "simd " << simd;
        for (int32_t y = 65 - 8; y < out.height; ++y)
            ASSERT_EQ(out.At(5, y)[1], kFill) << "simd " << simd << " row " << y;
    }
}

TEST(RgbNoiseReduction, RefusedBuffersWriteNothing)
{
    sRgbImage in = Noisy(40, 40, 30, 9);
    // A black offset of 256 is set so that the subtraction is covered too: had it run on a refused
    // destination, the fill of 48879 would read 48623.
    auto nr = MakeRgbPass(8, 100, 400, false, true, true, 256);
    sRgbImage out(24, 24, kFill);
    const CXRect src(0, 0, 40, 40);
    const CXRect dst(8, 8, 32, 32);
    struct sCase {
        const char* name;
        uint16_t* srcData;
        CXRect srcRect;
        int32_t srcStride;
        uint16_t* dstData;
        CXRect dstRect;
        // Strides count samples, three to a pixel. The source needs 40 x 3 = 120 and gets 117; the
        // destination needs 24 x 3 = 72 and gets 69. The negative sizes come from rectangles whose
        // right or bottom edge lies before the left or top one.
        int32_t dstStride;
    } cases[] = {
        {"null source", nullptr, src, in.stride, out.samples.data(), dst, out.stride},
        {"null destination", in.samples.data(), src, in.stride, nullptr, dst, out.stride},
        {"source wider than its stride", in.samples.data(), src, in.stride - 3, out.samples.data(), dst, out.stride},
        {"destination wider than its stride", in.samples.data(), src, in.stride, out.samples.data(), dst, 3 * 23},
        {"negative source size", in.samples.data(), CXRect(40, 0, 0, 40), in.stride, out.samples.data(), dst,
         out.stride},
        {"negative destination size", in.samples.data(), src, in.stride, out.samples.data(), CXRect(8, 32, 32, 8),
         out.stride},
    };
    for (const sCase& c : cases) {
        EXPECT_EQ(nr->Run(c.srcData, c.srcRect, c.srcStride, c.dstData, c.dstRect, c.dstStride), 0) << c.name;
        for (uint16_t v : out.samples)
            ASSERT_EQ(v, kFill) << c.name;
    }
}

TEST(RgbNoiseReduction, OutputSmallerThanTheCoreIsNotOverrun)
{
    // A destination rectangle smaller than the filtered core: every path stops at its edge.
    const sRgbImage in = Noisy(64, 64, 40, 11);
    struct sCase {
        bool simd;
        int32_t widestGroup;
    } cases[] = {{false, 32}, {true, 8}, {true, 32}};
    for (const sCase& c : cases) {
        auto nr = MakeRgbPass(8, 200, 800, c.simd);
        nr->fWidestGroup = c.widestGroup;
        sRgbImage src = in;
        // The destination holds 20 x 10 pixels, 600 samples, followed by 64 guard samples. Neither
        // group width divides 20: whole groups of 8 would run 4 pixels (12 samples) past the last
        // row and one of 32 would run 12 pixels (36 samples) past it. A full extra row of 60
        // samples also falls within the guard.
        std::vector<uint16_t> out(size_t(20) * 10 * 3 + 64, kFill);
        ASSERT_EQ(nr->Run(src.samples.data(), CXRect(0, 0, 64, 64), src.stride, out.data(), CXRect(8, 8, 28, 18),
                          60),
                  1);
        for (size_t i = size_t(20) * 10 * 3; i < out.size(); ++i)
            ASSERT_EQ(out[i], kFill) << "simd " << c.simd << " groups of " << c.widestGroup;
        // The first pixel and the last one (row 9, column 19, samples 597 to 599) must be written,
        // so a pass cannot meet the guard check by stopping early.
        EXPECT_NE(out[0], kFill);
        EXPECT_NE(out[size_t(9) * 60 + 57], kFill);
    }
}

// ---------------------------------------------------------------------------------------------
// The vector paths

// Expected output of a vector path in place at (x, y): 8-pixel frame kept, bands by the band
// rule, groups by the path's rule.
void ExpectedVector(const sRgbImage& in, int32_t k, int32_t lumaThr, int32_t channelThr, bool signShift,
                    bool simdLoop, bool inPlace, sRgbImage& out)
{
    const int32_t w = in.width, h = in.height;
    // With the sign shift the samples are halved to fit signed 16-bit lanes, and the thresholds
    // with them: 300 and 240 become 150 and 120. The group models take these lane values, while
    // the band model takes the thresholds as given.
    const int32_t tl = lgtest::LaneThreshold(lumaThr, signShift);
    const int32_t tc = lgtest::LaneThreshold(channelThr, signShift);
    // The groups cover the core up to the last multiple of 8 in the width. For width 100 and
    // kernel 8 this is 8 x 12 - 8 = 88, so the columns from 88 up to the core's end at 92 are left
    // to the band rule.
    const int32_t groupEnd = 8 * (w / 8) - k;
    int32_t lastGroup = k;  // the first column after the groups
    while (lastGroup < groupEnd)
        lastGroup += 8;
    // Out of place, coordinates shift by the kernel and pixels beyond the output are dropped. This
    // matters on the right, where the band branch also takes x from w - k to w - 9, which have no
    // place in the smaller output.
    auto store = [&](int32_t x, int32_t y, const uint16_t* v) {
        const int32_t ox = inPlace ? x : x - k, oy = inPlace ? y : y - k;
        if (ox >= 0 && oy >= 0 && ox < out.width && oy < out.height)
            std::copy(v, v + 3, out.At(ox, oy));
    };
    uint16_t v[3];
    for (int32_t y = 8; y < h - 8; ++y)
        for (int32_t x = 8; x < w - 8; ++x) {
            const bool core = y >= k && y < h - k;
            const bool group = core && x >= k && x < lastGroup;
            if (group) {
                if (simdLoop)
                    lgtest::ModelSimd(in, x, y, k, tl, tc, v);
                else
                    lgtest::ModelInterleaved(in, x, y, k, tl, tc, signShift, v);
            } else if (inPlace || (core && x >= lastGroup)) {
                // In place, the band rule fills the ring between the 8-pixel frame and the core
                // when the kernel exceeds 8, besides the columns after the groups. Out of place,
                // it serves those columns alone.
                lgtest::ModelBand(in, x, y, lumaThr, channelThr, v);
            } else {
                // Out of place, pixels above, below and left of the core have no output. Leaving
                // here also keeps the values in v from the previous pixel from being stored.
                continue;
            }
            store(x, y, v);
        }
}

TEST(RgbNoiseReductionVector, RegionsOfWidth100InPlace)
{
    if (!HasVectorUnits())
        GTEST_SKIP() << "no SSE4.1";
    // Kernel 8: groups x = 8..87, band rule 88..91, columns 92..99 and rows within 8 of the
    // top and bottom kept.
    const sRgbImage in = Noisy(100, 48, 60, 21);
    auto nr = MakeRgbPass(8, 300, 240, true);
    const sRgbImage out = RunIn(*nr, in);
    // Starts as the input, so that whatever the model leaves out, the frame above all, is expected
    // unchanged.
    sRgbImage expected = in;
    ExpectedVector(in, 8, 300, 240, true, true, true, expected);
    int32_t bandDiffers = 0;
    for (int32_t y = 0; y < 48; ++y)
        for (int32_t x = 0; x < 100; ++x) {
            ASSERT_TRUE(std::equal(out.At(x, y), out.At(x, y) + 3, expected.At(x, y))) << x << "," << y;
            if (x >= 88 && x < 92 && y >= 8 && y < 40) {
                uint16_t simd[3];
                // The group rule applied to band pixels, with the lane thresholds 300 / 2 and 240
                // / 2. The two rules may agree on single pixels, so the differences are counted
                // and at least one is required.
                lgtest::ModelSimd(in, x, y, 8, 150, 120, simd);
                bandDiffers += std::equal(simd, simd + 3, out.At(x, y)) ? 0 : 1;
            }
            if (x >= 92 || y < 8 || y >= 40) {
                ASSERT_TRUE(std::equal(out.At(x, y), out.At(x, y) + 3, in.At(x, y))) << x << "," << y;
            }
        }
    // The band columns really follow the band rule, not the group rule.
    EXPECT_GT(bandDiffers, 0);
}

TEST(RgbNoiseReductionVector, BothPathsMatchTheirModels)
{
    if (!HasVectorUnits())
        GTEST_SKIP() << "no SSE4.1";
    struct sCase {
        const char* name;
        int32_t width, height, extra;
        bool signShift;
        int32_t luma, channel;
    } cases[] = {
        {"aligned width", 0, 0, 0, true, 300, 240},
        {"odd width", 3, 5, 0, true, 300, 240},
        {"padded rows (unaligned output)", 1, 0, 5, true, 300, 240},
        {"sign shift off", 0, 2, 0, false, 150, 120},
        {"luma threshold 3 raised to 2", 0, 0, 0, true, 3, 240},
    };
    for (int32_t k : {8, 16, 24, 32}) {
        for (const sCase& c : cases) {
            // The width leaves three groups of 8 beside the margins. An extra width of 3 adds
            // three columns for the band rule: at kernel 8 the width is 43, groups cover 8 to 31
            // and the band 32 to 34.
            const int32_t w = 2 * k + 24 + c.width;
            const int32_t h = 2 * k + 18 + c.height;
            const sRgbImage in = Noisy(w, h, 60, uint32_t(k * 7 + c.width), c.extra, c.signShift ? 20000 : 9000);
            struct sPath {
                bool simdLoop;
                int32_t widestGroup;
            };
            // The interleaved path runs once; the SIMD loop runs at each group width the processor
            // has, and all of them are held to the same model.
            std::vector<sPath> paths{{false, 8}};
            for (int32_t widest : SimdGroupWidths())
                paths.push_back({true, widest});
            for (const sPath& path : paths) {
                const bool simdLoop = path.simdLoop;
                auto nr = MakeRgbPass(k, c.luma, c.channel, true, simdLoop, c.signShift);
                nr->fWidestGroup = path.widestGroup;
                // The models get a copy without row padding, with the same pixels at the same
                // coordinates, so their expected values cannot depend on the stride that the real
                // pass has to deal with.
                sRgbImage packed(w, h);
                for (int32_t y = 0; y < h; ++y)
                    std::copy(in.At(0, y), in.At(0, y) + 3 * w, packed.At(0, y));
                for (bool inPlace : {false, true}) {
                    // The starting content stands for what the pass must leave alone: the input
                    // itself in place, the fill out of place.
                    sRgbImage expected = inPlace ? in : sRgbImage(w - 2 * k, h - 2 * k, kFill, c.extra);
                    ExpectedVector(packed, k, c.luma, c.channel, c.signShift, simdLoop, inPlace, expected);
                    int32_t r = 0;
                    const sRgbImage out = inPlace ? RunIn(*nr, in, &r) : RunOut(*nr, in, &r, c.extra);
                    ASSERT_EQ(r, 1);
                    for (int32_t y = 0; y < out.height; ++y)
                        for (int32_t x = 0; x < out.width; ++x)
                            ASSERT_TRUE(std::equal(out.At(x, y), out.At(x, y) + 3, expected.At(x, y)))
                                << c.name << " kernel " << k
                                << (simdLoop ? " SIMD loop, groups of " + std::to_string(path.widestGroup)
                                             : std::string(" interleaved"))
                                << (inPlace ? " in place " : " out of place ") << x << "," << y << ": "
                                << out.At(x, y)[0] << "/" << expected.At(x, y)[0];
                }
            }
        }
    }
}

TEST(RgbNoiseReductionVector, HalvedChannelsAgainstTheUnhalvedThreshold)
{
    if (!HasVectorUnits())
        GTEST_SKIP() << "no SSE4.1";
    // Sign shift off, luma 1000, channel 100: the SIMD loop counts a neighbour 150 apart in R
    // (575 - 500 = 75 < 100), the scalar loop does not.
    sRgbImage im = Uniform(48, 48, 1000, 2000, 3000);
    // The neighbour differs in red alone. Luma 1000 is wide enough to admit it, so the channel
    // threshold decides the outcome in both loops.
    im.Set(25, 24, 1150, 2000, 3000);
    auto simd = MakeRgbPass(8, 1000, 100, true, true, false);
    auto scalar = MakeRgbPass(8, 1000, 100, false, true, false);
    // The SIMD loop counts its whole window: 271 pixels of 1000 and one of 1150, a mean of about
    // 1000.55. The scalar loop leaves out the neighbour, 150 being no less than 100, and returns
    // exactly 1000.
    EXPECT_EQ(RunOut(*simd, im).At(24 - 8, 24 - 8)[0], lgtest::ModelRound(271 * 1000 + 1150, 272));
    EXPECT_EQ(RunOut(*scalar, im).At(24 - 8, 24 - 8)[0], 1000);
}

// An image whose samples are drawn from the extremes of the 16-bit range and their
// neighbours, half of them at random; with large thresholds most of the window matches, so
// the sums and the tests reach their limits.
sRgbImage Extremes(int32_t w, int32_t h, uint32_t seed, int32_t extraSamples)
{
    // The values sit at both ends of the range and around 32767 / 32768, where a 16-bit value read
    // as signed turns negative; sums, shifts and compares in lanes go wrong there first.
    static const uint16_t kEdges[] = {0, 1, 2, 32766, 32767, 32768, 32769, 65533, 65534, 65535};
    sRgbImage im(w, h, 0, extraSamples);
    // The fixed seed makes a run repeatable, though standard libraries may draw different values
    // from the same distributions. That does no harm here: the image is built once and two runs
    // over it are compared with each other.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> any(0, 65535);
    std::uniform_int_distribution<size_t> edge(0, std::size(kEdges) - 1);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int32_t c = 0; c < 3; ++c)
                im.At(x, y)[c] = rng() % 2 ? kEdges[edge(rng)] : uint16_t(any(rng));
    return im;
}

TEST(RgbNoiseReductionVector, WideGroupsMatchTheGroupsOfEight)
{
    if (!HasVectorUnits() || !ProcessorHasAvx512())
        GTEST_SKIP() << "no AVX-512";
    // Widths 2K + 16 + 8j + r give 2 + j groups of 8 a row: calls of 4 groups and the last
    // call's 1, 2 or 3; widths off the multiples of 8 add the band rule's tail.
    struct sCase {
        const char* name;
        int32_t extraGroups, extraColumns, extraSamples;
        bool signShift;
        int32_t luma, channel;
        bool extremes;
    } cases[] = {
        {"2 groups, the least width", 0, 0, 0, true, 300, 240, false},
        {"3 groups, odd width", 1, 5, 0, true, 300, 240, false},
        {"4 groups, padded rows", 2, 0, 7, true, 300, 240, false},
        {"5 groups, odd width and padded rows", 3, 3, 1, true, 300, 240, false},
        {"9 groups, extreme samples", 7, 6, 0, true, 65535, 65535, true},
        {"extreme samples, thresholds of 32767 lanes", 3, 0, 0, false, 32767, 32767, true},
        {"extreme samples, the least thresholds", 2, 1, 0, false, 2, 2, true},
        {"extreme samples, middle thresholds", 5, 7, 3, true, 30000, 20000, true},
    };
    for (int32_t k : {8, 16, 24, 32}) {
        for (const sCase& c : cases) {
            // Case \"5 groups\" at kernel 8 has width 16 + 16 + 24 + 3 = 59: groups cover columns
            // 8 to 47, one call of four groups and one of a single group, and columns 48 to 50
            // follow the band rule.
            const int32_t w = 2 * k + 16 + 8 * c.extraGroups + c.extraColumns;
            const int32_t h = 2 * k + 17;
            const uint32_t seed = uint32_t(k * 31 + c.extraGroups);
            const sRgbImage in = c.extremes ? Extremes(w, h, seed, c.extraSamples)
                                            : Noisy(w, h, 60, seed, c.extraSamples, c.signShift ? 20000 : 9000);
            for (bool inPlace : {false, true}) {
                sRgbImage result[2];
                for (int32_t i = 0; i < 2; ++i) {
                    auto nr = MakeRgbPass(k, c.luma, c.channel, true, true, c.signShift);
                    // Run 0 is held to groups of 8 and serves as the reference; run 1 may use the
                    // wide groups. Both start from the same input and a fresh pass.
                    nr->fWidestGroup = i == 0 ? 8 : 32;
                    int32_t r = 0;
                    result[i] = inPlace ? RunIn(*nr, in, &r) : RunOut(*nr, in, &r, c.extraSamples);
                    ASSERT_EQ(r, 1) << c.name;
                }
                // Whole buffers: the row padding untouched alike.
                const std::vector<uint16_t>& eight = result[0].samples;
                const std::vector<uint16_t>& wide = result[1].samples;
                // This form of std::mismatch takes no end for the second range, so the sizes must
                // be known to be equal before it walks them.
                ASSERT_EQ(wide.size(), eight.size());
                const auto at = std::mismatch(eight.begin(), eight.end(), wide.begin());
                const ptrdiff_t i = at.first - eight.begin();
                // The message is evaluated only when the check fails, so the iterators are
                // dereferenced only where a real difference exists, not at the end of the buffers.
                // The index is split by the stride into a row and a sample within it.
                EXPECT_TRUE(at.first == eight.end())
                    << c.name << " kernel " << k << (inPlace ? " in place" : " out of place") << ": row "
                    << i / result[0].stride << " sample " << i % result[0].stride << " " << *at.second << " against "
                    << *at.first;
            }
        }
    }
}

TEST(RgbNoiseReductionVector, InterleavedColourRoundTrip)
{
    if (!HasVectorUnits())
        GTEST_SKIP() << "no SSE4.1";
    struct sCase {
        uint16_t in[3], out[3];
    } cases[] = {{{4, 0, 0}, {8, 4, 0}}, {{1000, 2000, 3000}, {1000, 2000, 3000}}};
    for (const sCase& c : cases) {
        // The image is flat, so averaging changes nothing and the output shows the path's
        // conversion of the colour there and back. It is not exact for small values: (4, 0, 0)
        // returns as (8, 4, 0), while (1000, 2000, 3000) survives, which is why the test of
        // uniform images can use it.
        auto nr = MakeRgbPass(8, 100, 400, true, false, true);
        const sRgbImage out = RunOut(*nr, Uniform(48, 48, c.in[0], c.in[1], c.in[2]));
        EXPECT_TRUE(std::equal(c.out, c.out + 3, out.At(10, 10))) << c.in[0] << " -> " << out.At(10, 10)[0] << ","
                                                                   << out.At(10, 10)[1] << "," << out.At(10, 10)[2];
    }
}

TEST(RgbNoiseReductionVector, UnsupportedParametersTakeTheScalarLoop)
{
    // Kernel 12 forced, kernel Y unlike X, an image under 2K + 16, a threshold beyond 16-bit
    // lanes: both vector paths decline and Run gives the scalar loop's result.
    struct sCase {
        const char* name;
        std::vector<std::pair<std::string, double>> keys;
        int32_t size;
        int32_t luma;
    } cases[] = {
        {"NRKernX 12", {{"NRKernX", 12}, {"NRKernY", 12}}, 64, 200},
        {"kernel Y 16 beside X 8", {{"NRKernY", 16}}, 64, 200},
        {"image of 2K + 15", {}, 31, 200},
        {"luma threshold 70000", {}, 64, 70000},
    };
    for (const sCase& c : cases) {
        ScopedKeys keys(c.keys);
        ScopedKey kernel("ForceNRKernelSize", 8);
        const sRgbImage in = Noisy(c.size, c.size, 60, 4);
        // Builds the pass step by step because the order counts: SetupParameters reads the keys
        // and sets the thresholds, the luma of the case then replaces the computed one, and the
        // margins come last, from the final kernels.
        auto make = [&](bool simd, bool loop) {
            auto nr = std::make_unique<CRGBNoiseReduction>(0, 0, true, nullptr, nullptr, 100.0, 10, 1, 1, simd, loop);
            nr->SetupParameters(1, 3);
            nr->fLumaThr = c.luma;
            nr->CalcMarginX();
            nr->CalcMarginY();
            return nr;
        };
        // The reference comes from the scalar loop under the same keys. RunOut sizes its output
        // from the kernels of the pass, so with kernel 12 both images are 64 - 24 = 40 pixels
        // wide.
        const sRgbImage scalar = RunOut(*make(false, true), in);
        for (bool loop : {true, false}) {
            // Emptied before each run, so that a message found below was logged by this run and
            // not by an earlier one.
            gDebugManager->ClearLogLines();
            int32_t r = 0;
            EXPECT_EQ(RunOut(*make(true, loop), in, &r).samples, scalar.samples) << c.name;
            EXPECT_EQ(r, 1) << c.name;
            // Two keys mark the kernel 12 case. There the SIMD loop is expected to give up through
            // an exception that is logged, and Run must still succeed with the scalar result.
            if (loop && c.keys.size() == 2) {
                EXPECT_TRUE(lgtest::LogContains("CRGBNoiseReduction::SIMDLoop() threw an exception")) << c.name;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Known truth

struct sScene {
    // The same scene without and with noise, pixel for pixel, so that errors can be measured
    // against the exact values.
    sRgbImage truth;
    sRgbImage noisy;
};

// Two flat colours split by a slanted edge with a 4-pixel ramp, and colour noise of sigma 250.
sScene RenderScene(int32_t w, int32_t h)
{
    sScene s{sRgbImage(w, h), sRgbImage(w, h)};
    const double a[3] = {9000, 14000, 12000};
    const double b[3] = {22000, 17000, 30000};
    std::mt19937 rng(77);
    std::normal_distribution<double> noise(0, 250);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            // The edge passes through the centre and moves 0.2 columns a row. The blend t runs
            // from 0 to 1 between 2 pixels left and 2 pixels right of it and is 0.5 on it.
            // FlatPsnr and the rise measurement use the same slope and must change with it.
            const double edge = w / 2.0 + (y - h / 2.0) * 0.2;
            const double t = std::clamp((x - edge) / 4.0 + 0.5, 0.0, 1.0);
            for (int32_t c = 0; c < 3; ++c) {
                const double v = a[c] + (b[c] - a[c]) * t;
                s.truth.At(x, y)[c] = uint16_t(std::lround(v));
                // lround returns long and std::clamp needs its three arguments of one type, hence
                // the long limits.
                s.noisy.At(x, y)[c] = uint16_t(std::clamp(std::lround(v + noise(rng)), 0L, 65535L));
            }
        }
    return s;
}

// Peak signal to noise ratio in dB over the flat parts, with 65535 as the peak. The offset is the
// scene position of the image's pixel (0, 0): 0 for the full scene, the kernel size for an output
// without margins.
double FlatPsnr(const sRgbImage& im, const sRgbImage& truth, int32_t k, int32_t offset)
{
    double se = 0;
    int64_t n = 0;
    for (int32_t y = 0; y < im.height; ++y)
        for (int32_t x = 0; x < im.width; ++x) {
            const int32_t tx = x + offset, ty = y + offset;
            const double edge = truth.width / 2.0 + (ty - truth.height / 2.0) * 0.2;
            // Leaves out pixels whose window could touch the ramp. At kernel 8 the window reaches
            // 8 columns, the edge shifts 8 x 0.2 = 1.6 over its rows and half the ramp is 2: 11.6
            // in total, within the 12 skipped.
            if (std::abs(tx - edge) < k + 4)
                continue;
            for (int32_t c = 0; c < 3; ++c) {
                const double d = double(im.At(x, y)[c]) - truth.At(tx, ty)[c];
                se += d * d;
                ++n;
            }
        }
    return 10 * std::log10(65535.0 * 65535.0 / (se / double(n)));
}

// Mean 10-90 % rise of the green channel across the edge, in pixels, from interpolated
// crossings along each row within 8 pixels of the edge (x0 + slope * y), so that a lone
// residual outlier of a flat patch is not taken for the edge.
double RiseWidth(const sRgbImage& im, double x0)
{
    // Green goes from 14000 to 17000 across the edge, so the levels are 14300 and 16700. They
    // repeat the green values of the rendered colours and must follow them.
    const double lo = 14000 + 0.1 * 3000, hi = 14000 + 0.9 * 3000;
    double total = 0;
    for (int32_t y = 0; y < im.height; ++y) {
        const int32_t centre = int32_t(std::lround(x0 + 0.2 * y));
        auto crossing = [&](double level) {
            for (int32_t x = std::max(1, centre - 8); x < std::min(im.width, centre + 8); ++x) {
                const double g0 = im.At(x - 1, y)[1], g1 = im.At(x, y)[1];
                // The first upward crossing from the left counts, placed by linear interpolation:
                // with 14000 at x - 1 and 14750 at x, level 14300 lies at x - 1 + 0.4. The search
                // starts at column 1 or later because it reads the pixel before.
                if (g0 < level && g1 >= level)
                    return x - 1 + (level - g0) / (g1 - g0);
            }
            // A level that is not crossed within the search range counts as position 0, and the
            // row still enters the mean.
            return 0.0;
        };
        total += crossing(hi) - crossing(lo);
    }
    return total / im.height;
}

TEST(RgbNoiseReduction, RenderedSceneInEveryPath)
{
    const sScene scene = RenderScene(160, 96);
    struct sCase {
        const char* name;
        bool simd, simdLoop;
        const char* key;
        int32_t widestGroup;
    } cases[] = {
        {"scalar loop", false, true, nullptr, 32},
        {"two-pass path", false, true, "RGBNrFPGALoop", 32},
        {"SIMD loop", true, true, nullptr, 32},
        {"SIMD loop in groups of 8", true, true, nullptr, 8},
        {"vector interleaved path", true, false, nullptr, 32},
    };
    for (const sCase& c : cases) {
        if (c.simd && !HasVectorUnits())
            continue;
        std::unique_ptr<ScopedKey> key;
        if (c.key != nullptr)
            key = std::make_unique<ScopedKey>(c.key, 1);
        // The colours differ by 13000, 3000 and 18000 across the edge, well beyond the channel
        // threshold of 1200, so the two sides do not mix. The difference of two noisy samples has
        // an SD of 250 x 1.41, about 354, so most neighbours on the same side pass the channel
        // test.
        auto nr = MakeRgbPass(8, 900, 1200, c.simd, c.simdLoop);
        nr->fWidestGroup = c.widestGroup;
        const sRgbImage out = RunOut(*nr, scene.noisy);
        // The truth is cut to the output's area so that both rise widths are taken over the same
        // rows with the same edge position.
        sRgbImage truthCore(out.width, out.height);
        for (int32_t y = 0; y < out.height; ++y)
            std::copy(scene.truth.At(8, y + 8), scene.truth.At(8 + out.width, y + 8), truthCore.At(0, y));
        const double before = FlatPsnr(scene.noisy, scene.truth, 8, 0);
        const double after = FlatPsnr(out, scene.truth, 8, 8);
        // A gain of 6 dB means a mean squared error about four times smaller, which is half the
        // noise SD. Noise of 250 puts the input near 48 dB.
        EXPECT_GE(after - before, 6.0) << c.name << ": " << before << " dB -> " << after << " dB";
        // The output's row y is the scene's row y + 8, its column x the scene's x + 8.
        const double x0 = 80 + (8 - 48) * 0.2 - 8;
        const double rise = RiseWidth(out, x0);
        const double truthRise = RiseWidth(truthCore, x0);
        // A linear ramp of 4 pixels rises from 10 to 90 % over 0.8 x 4 = 3.2 pixels. This checks
        // the measurement itself before the filtered edge, which may be at most a fifth wider, is
        // compared with it.
        EXPECT_GT(truthRise, 3.0);
        EXPECT_LT(rise, 1.2 * truthRise) << c.name << ": rise " << rise << " against " << truthRise;
    }
}

}  // namespace
