// The GPU Bayer noise reduction: its blocks, rectangle rules and threshold set-ups, and on
// pocl both kernels against the CPU object's passes, with strides, crops and failures.
#include "processing/bayernr/BayerNoiseReductionMetal.h"

#include "platform/plist/UserDefaults.h"
#include "processing/bayernr/BayerNoiseReduction.h"
#include "processing/gpu/MetalDevice.h"

#include "gpu/GpuExportFixture.h"
#include "support/DebugKeys.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the raw bytes of the block, so that a comparison covers its layout and size as well as
// its values, with no float tolerance.
Bytes BlockBytes(const sBnrGpuParams& p)
{
    Bytes b(sizeof(p));
    memcpy(b.data(), &p, sizeof(p));
    return b;
}

// The kernel size is set before Init1P because the thresholds depend on it once the large kernel
// fix is on: at kernel 32 luma is 222 instead of 240 and the channel limit 864 instead of 750.
TEST(BnrGpuSetup, FirstPassThresholdsScalingsAndBlocks)
{
    struct {
        bool largeKernelFix;
        int32_t kernel;
        int32_t luma, channel, pattern, pattern2;
    } cases[] = {
        {false, 16, 240, 750, 137, 194},
        {true, 32, 222, 864, 152, 220},
        {true, 16, 240, 750, 137, 194},  // the fix needs a kernel above 16
    };
    for (const auto& c : cases) {
        CBayerNoiseReductionMetal nr(4, 256, c.largeKernelFix, 1.0, 4.0, 50.0);
        EXPECT_EQ(nr.fScalingChannel, 1.25);
        EXPECT_EQ(nr.fScalingAverages, 1.25);
        nr.SetKernelSize(c.kernel);
        ASSERT_TRUE(nr.Init1P(1.0));
        EXPECT_EQ(nr.fLumaThr, c.luma) << c.kernel;
        EXPECT_EQ(nr.fChannelThr, c.channel);
        EXPECT_EQ(nr.fPatternThr, c.pattern);
        EXPECT_EQ(nr.fPatternThr2, c.pattern2);
    }
    CBayerNoiseReductionMetal nr(4, 256, false, 1.0, 4.0, 50.0);
    nr.Init1P(1.0);
    const Bytes first = BlockBytes(nr.GetParams());
    // Little-endian: 00 01 00 00 is the integer 256, the black level, and 00 00 70 43 is the float
    // 0x43700000, 240.0, the luma threshold of the kernel 16 rows.
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 8), (Bytes{0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x70, 0x43}));
    // The square-root mode: black, the relative threshold, -1.0 three times.
    nr.fUseSqrt = true;
    nr.fLumaRelThr = 4.0;
    // 00 00 80 40 is 4.0 and 00 00 80 BF is -1.0. Whole vectors are compared, so this also fixes
    // the block at 20 bytes; a field added to it fails here.
    EXPECT_EQ(BlockBytes(nr.GetParams()), (Bytes{0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x80, 0x40, 0x00, 0x00, 0x80,
                                                 0xBF, 0x00, 0x00, 0x80, 0xBF, 0x00, 0x00, 0x80, 0xBF}));
}

TEST(BnrGpuSetup, MimicKeyGivesTheCpuThresholdsAndTheSquareRootThreshold)
{
    lgtest::ScopedKeys keys{{"OclCcdMimicRef", 1}};
    CBayerNoiseReductionMetal gpu(4, 256, false, 1.0, 4.0, 50.0);
    gpu.Init1P(1.0);
    CBayerNoiseReduction cpu(256, 4, false, nullptr, false, 50.0, 0, 1.0, 4.0, true, false, nullptr, false);
    cpu.Init1P(1.0);
    EXPECT_EQ(gpu.fLumaThr, cpu.fLumaThr);
    EXPECT_EQ(gpu.fChannelThr, cpu.fChannelThr);
    EXPECT_EQ(gpu.fPatternThr, cpu.fPatternThr);
    EXPECT_EQ(gpu.fPatternThr2, cpu.fPatternThr2);
    // The relative threshold grows by 0.090625 per unit of noise, so 30 gives 2.71875. 50 would
    // give 4.53125 and is held at the cap of 4.0.
    for (auto [level, expected] : {std::pair{30.0, 2.71875}, std::pair{50.0, 4.0}}) {
        CBayerNoiseReductionMetal nr(0, 256, false, 1.0, 1.0, level);
        nr.Init2PSqrt(0);
        EXPECT_EQ(nr.fLumaRelThr, expected) << level;
    }
}

// Margins come out as the kernel size plus one vector: 16 + 4 = 20 and 32 + 4 = 36, or 16 + 2 = 18
// with vectors of two samples.
TEST(BnrGpuSetup, MarginsPaddingSourceRectsAndImageSize)
{
    lgtest::ScopedKeys keys{{"LogNr", 9}};
    CBayerNoiseReductionMetal nr(0, 256, false, 1.0, 1.0, 10.0);
    nr.SetKernelSize(16);
    EXPECT_EQ(nr.GetMarginX(), 20);
    nr.SetKernelSize(32);
    EXPECT_EQ(nr.GetMarginY(), 36);
    {
        // The key wins over the argument of 32 and loses its fraction, 8.9 giving 8. It has to be
        // set while SetKernelSize runs.
        lgtest::ScopedKeys forced{{"KernSize", 8.9}};
        nr.SetKernelSize(32);
        EXPECT_EQ(nr.fKernSize, 8u);
        EXPECT_EQ(nr.GetMarginX(), 12);
    }
    nr.SetKernelSize(16);
    gDebugManager->ClearLogLines();
    CXRect r(0, 0, 101, 10);
    // A width of 101 goes up to the next multiple of four, 104, and the log line reports the 3
    // columns added. A width that fits already, as below, logs nothing.
    EXPECT_EQ(nr.AddRightPadding(r), CXRect(0, 0, 104, 10));
    EXPECT_TRUE(lgtest::LogContains("CBnrGpu::AddRightPadding(0 0 104 10) -> 3"));
    gDebugManager->ClearLogLines();
    CXRect whole(0, 0, 100, 10);
    nr.AddRightPadding(whole);
    EXPECT_EQ(whole.right, 100);
    EXPECT_FALSE(lgtest::LogContains("AddRightPadding"));
    EXPECT_EQ(nr.GetSourceRect({40, 40, 80, 60}, {0, 0, 0, 0}), CXRect(20, 20, 100, 80));
    // The left edge 40 - 20 = 20 moves out to 19 to meet the odd phase. The right edge 81 + 20 =
    // 101 would make 82 columns, so it goes to 103 for 84, a multiple of four. The height stays at
    // 61, without padding.
    EXPECT_EQ(nr.GetSourceRect({40, 40, 81, 60}, {1, 1, 0, 0}), CXRect(19, 19, 103, 80));
    // The width counts vectors and the height rows: a margin of 20 samples is 5 vectors, so 50 - 2
    // x 5 = 40, and 100 - 2 x 20 = 60. With two-sample vectors the margin of 18 is 9 vectors,
    // hence 32 further down.
    nr.SetImageSize(50, 100);
    EXPECT_EQ(nr.fInnerWidth, 40);
    EXPECT_EQ(nr.fInnerHeight, 60);
    // Vectors of two samples: the margins and the padding follow them.
    lgtest::ScopedKeys twoChannels{{"ocl2Ch", 1}};
    CBayerNoiseReductionMetal narrow(0, 256, false, 1.0, 1.0, 10.0);
    narrow.SetKernelSize(16);
    EXPECT_EQ(narrow.GetMarginX(), 18);
    CXRect odd(0, 0, 101, 10);
    EXPECT_EQ(narrow.AddRightPadding(odd).right, 102);
    narrow.SetImageSize(50, 100);
    EXPECT_EQ(narrow.fInnerWidth, 32);
}

// Builds a repeatable mosaic from the seed: sites where x + y is odd have full gain and the others
// 0.6, with a step from 800 to 3000 at half width and a ramp of 8 per row, so the passes meet
// edges as well as noise.
std::vector<uint16_t> NoisyMosaic(uint32_t w, uint32_t h, uint32_t seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0, 30);
    std::vector<uint16_t> v(size_t{w} * h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const double gain = ((x ^ y) & 1) ? 1.0 : 0.6;
            const double edge = x < w / 2 ? 800 : 3000;
            // The clamp comes before the cast, because converting a double outside the range of
            // uint16_t is undefined.
            v[size_t{y} * w + x] = uint16_t(std::clamp((edge + 8.0 * y) * gain + noise(random), 0.0, 65535.0));
        }
    return v;
}

class BnrOnPocl : public lgtest::GpuExportOnPocl<testing::TestWithParam<bool>> {};

constexpr int32_t kKernel = 8;

// The window kernels take eight texels of a row per thread, sixteen same-site samples at a
// time when all eight are inner and sample by sample when not. The CPU pass runs with its
// margins forced to the first inner texel (the reach of the window, kernel + 3, rounded up to
// a texel), so that it covers the kernel's inner columns: groups of eight texels wholly
// inner, partly inner at both ends and last groups of three texels and of one (the measures
// pre-pass takes four texels a thread: a last group of three is read by inner windows); a
// frame with no inner texel at all; kernel sizes 8, 16 and 32 and an odd one (candidates of
// the other colour).
TEST_P(BnrOnPocl, KernelEqualsTheCpuPassOnInnerTexels)
{
    struct sCase {
        int32_t kernel, w, h;
    };
    // The 40 x 40 frame with kernel 16 has margins of 20 on both sides and so no inner sample; its
    // whole output has to equal the input.
    const sCase cases[] = {{8, 128, 40}, {8, 108, 30}, {8, 131, 36}, {16, 160, 60}, {16, 40, 40},
                           {32, 224, 80}, {9, 96, 34}};
    const bool sqrtPass = GetParam();
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "kernel " << c.kernel << ", " << c.w << " x " << c.h);
        const std::vector<uint16_t> in = NoisyMosaic(c.w, c.h, (sqrtPass ? 3 : 4) + c.w);
        CBayerNoiseReductionMetal gpu(2, 256, false, 1.0, 2.0, 40.0);
        gpu.Init1P(1.0);
        gpu.fUseSqrt = sqrtPass;
        if (sqrtPass)
            gpu.Init2PSqrt(0);
        gpu.SetKernelSize(c.kernel);
        ASSERT_TRUE(gpu.IsAvailable());
        std::vector<uint16_t> out(in.size(), 0);
        ASSERT_EQ(gpu.Run(in.data(), {0, 0, c.w, c.h}, c.w, out.data(), {0, 0, c.w, c.h}, c.w), 1);

        // Kernel 8 reaches 11 samples, rounded up to a margin of 12; kernel 16 reaches 19, giving
        // 20; the odd kernel 9 reaches 12, which is a multiple of four already.
        const int32_t reach = c.kernel + 3, margin = (reach + 3) / 4 * 4;
        lgtest::ScopedKeys margins{{"NrForceMarginSizeX", margin}, {"NrForceMarginSizeY", margin}};
        CBayerNoiseReduction cpu(256, 2, false, nullptr, false, 40.0, 0, 1.0, 2.0, true, false, nullptr, false);
        cpu.SetKernelSize(c.kernel);
        ASSERT_EQ(cpu.fMarginX, margin);
        const int32_t innerW = c.w - 2 * margin, innerH = c.h - 2 * margin;
        // The floor of 1 keeps an empty or negative inner size from turning into a huge size_t.
        std::vector<uint16_t> ref(size_t(std::max(innerW, 1)) * std::max(innerH, 1), 0);
        std::vector<uint16_t> src = in;
        const bool cpuRuns = innerW > 0 && innerH > 0;
        const CXRect inner(margin, margin, c.w - margin, c.h - margin);
        if (cpuRuns && sqrtPass) {
            cpu.Init2PSqrt(0);
            cpu.fUseSqrt = true;
            // The GPU block carries the relative threshold in single precision.
            cpu.fLumaRelThr = cpu.fLumaGrRelThr = double(float(gpu.fLumaRelThr));
            ASSERT_TRUE(cpu.Run2P(src.data(), {0, 0, c.w, c.h}, c.w, ref.data(), inner, innerW));
        } else if (cpuRuns) {
            // The thresholds are taken from the GPU object because the two set-ups need not agree
            // without the mimic key; this test compares the passes, not the set-ups.
            cpu.fLumaThr = gpu.fLumaThr;
            cpu.fChannelThr = gpu.fChannelThr;
            cpu.fPatternThr = gpu.fPatternThr;
            cpu.fPatternThr2 = gpu.fPatternThr2;
            ASSERT_EQ(cpu.Run(src.data(), {0, 0, c.w, c.h}, c.w, ref.data(), inner, innerW), 1);
        }
        // The CPU pass fills whole quads from the margin up to the last even column and row.
        const int32_t colEnd = (c.w - margin) & ~1, rowEnd = (c.h - margin) & ~1;
        const int32_t padded = (c.w + 3) / 4 * 4;
        int compared = 0, changed = 0;
        for (int32_t y = 0; y < c.h; ++y)
            for (int32_t x = 0; x < c.w; ++x) {
                const size_t at = size_t(y) * c.w + size_t(x);
                const int32_t texelX = x / 4 * 4;
                // The right edge is tested against the padded width: 131 columns become 132, so
                // the texel at 116 is inner, as 116 + 3 + 11 = 130. Its column 119 lies past the
                // last even CPU column and is checked by neither branch.
                const bool kernelInner = texelX >= reach && texelX + 3 + reach < padded && y >= reach &&
                                         y + reach < c.h;
                if (cpuRuns && x >= margin && x < colEnd && y >= margin && y < rowEnd) {
                    ASSERT_TRUE(kernelInner) << x << "," << y;
                    ASSERT_EQ(out[at], ref[size_t(y - margin) * innerW + size_t(x - margin)]) << x << "," << y;
                    ++compared;
                    changed += out[at] != in[at];
                } else if (!kernelInner) {
                    ASSERT_EQ(out[at], in[at]) << "border " << x << "," << y;
                }
            }
        if (cpuRuns) {
            // Guards against an empty comparison; the next check guards against a pass that merely
            // copies its input.
            EXPECT_EQ(compared, (colEnd - margin) * (rowEnd - margin));
            EXPECT_GT(changed, compared / 2);
        }
    }
}

TEST_P(BnrOnPocl, StridesCropsAndFailures)
{
    constexpr int32_t kW = 41, kH = 40;
    const std::vector<uint16_t> in = NoisyMosaic(kW, kH, 9);
    CBayerNoiseReductionMetal nr(2, 256, false, 1.0, 2.0, 40.0);
    nr.Init1P(1.0);
    nr.fUseSqrt = GetParam();
    if (GetParam())
        nr.Init2PSqrt(0);
    nr.SetKernelSize(kKernel);
    std::vector<uint16_t> packed(in.size(), 0);
    // The packed run of the whole frame is the reference for the cropped run. A width of 41 is no
    // multiple of four, so the right padding takes part as well.
    ASSERT_EQ(nr.Run(in.data(), {0, 0, kW, kH}, kW, packed.data(), {0, 0, kW, kH}, kW), 1);
    const int32_t srcStride = kW + 5, dstStride = 27;
    // The five gap samples at the end of a row hold 0xFFFF, so a run that took the gap for image
    // would show in the result.
    std::vector<uint16_t> strided(size_t(srcStride) * kH, 0xFFFF);
    for (int32_t y = 0; y < kH; ++y)
        std::copy_n(in.begin() + y * kW, kW, strided.begin() + y * srcStride);
    std::vector<uint16_t> out(size_t(dstStride) * 12, 0xABCD);
    ASSERT_EQ(nr.Run(strided.data(), {10, 20, 10 + kW, 20 + kH}, srcStride, out.data(), {23, 33, 44, 45}, dstStride),
              1);
    // Rectangles share one coordinate system: the destination starts at (23, 33) and the source at
    // (10, 20), so output sample (0, 0) is frame sample (13, 13). Column 21, just past the crop,
    // has to keep its filler.
    for (int32_t y = 0; y < 12; ++y) {
        for (int32_t x = 0; x < 21; ++x)
            ASSERT_EQ(out[size_t(y) * dstStride + x], packed[size_t(y + 13) * kW + 13 + x]) << x << "," << y;
        EXPECT_EQ(out[size_t(y) * dstStride + 21], 0xABCD);
    }
    std::vector<uint16_t> dst(out.size(), 7);
    // A stride one sample shorter than the row is refused, and so is a destination of zero width.
    // Both return 0 and leave dst as it was.
    EXPECT_EQ(nr.Run(in.data(), {0, 0, kW, kH}, kW - 1, dst.data(), {0, 0, 4, 4}, dstStride), 0);
    EXPECT_EQ(nr.Run(in.data(), {0, 0, kW, kH}, kW, dst.data(), {0, 0, 0, 4}, dstStride), 0);
    EXPECT_EQ(dst, std::vector<uint16_t>(dst.size(), 7));
}

INSTANTIATE_TEST_SUITE_P(Passes, BnrOnPocl, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "SquareRoot" : "First"; });

// The pool's benchmark reaches the denoise entry through its slot.
TEST(BnrGpuBenchmark, TheSlotRunsTheDenoiseEntry)
{
    lgtest::UseCpuOpenCL();
    if (!MetalDevice::isSupported())
        GTEST_SKIP() << "no OpenCL device";
    // The slot is filled by this registration, so it has to come before the slot is read.
    RegisterBayerNrGpu();
    ASSERT_TRUE(MetalDevice::denoiseSlot().Get());
    MetalDeviceLease lease = MetalDevice::sharedPool().availableInstance(false);
    ASSERT_TRUE(lease);
    std::vector<uint16_t> input(64 * 48, 4000);
    std::vector<uint16_t> output(32 * 16, 0);
    // The crop is origin and size, not two corners: 32 x 16 samples from (16, 16), which leaves 16
    // samples on every side of the 64 x 48 input.
    const double crop[4] = {16, 16, 32, 16};
    sBnrGpuParams params{256, 0.5f, -1.0f, 0.5f, 0.5f};
    uint8_t block[20];
    memcpy(block, &params, 20);
    // Success is 0 here, unlike Run of the object, which returns 1.
    EXPECT_EQ(MetalDevice::denoiseSlot().Get()(*lease, input.data(), output.data(), 64, 48, crop, block, 8), 0);
    EXPECT_EQ(output, std::vector<uint16_t>(output.size(), 4000));
}

}  // namespace
