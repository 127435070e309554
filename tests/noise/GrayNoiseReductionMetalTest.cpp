// The grey noise reduction on the GPU: its block and margins, and on pocl both kernels against
// the CPU pass with the block's thresholds, with strides, odd widths and the kernel cache;
// the decision layer builds the GPU pass only when it is allowed.
#include "processing/noise/GrayNoiseReductionMetal.h"

#include "processing/gpu/MetalDevice.h"
#include "processing/noise/NoiseFilter.h"
#include "processing/noise/NoiseInterface.h"

#include "gpu/GpuExportFixture.h"
#include "noise/NoiseTestFixture.h"
#include "support/DebugKeys.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using lgtest::ScopedKey;

// Copies the block byte for byte, so that a comparison covers field order, field width and total
// size as well as the values.
Bytes BlockBytes(const sGrayGpuParams& p)
{
    Bytes b(sizeof(p));
    std::memcpy(b.data(), &p, sizeof(p));
    return b;
}

TEST(GrayNrGpuSetup, BlocksMarginsAndKernelKeys)
{
    CGrayNrMetalCcd ccd(256, nullptr, 0, 20.0, 1.0, 1.0);
    // Named with its base class, the call skips the override of the Metal class, so this test
    // needs no device.
    ccd.CGrayNrGpuCcd::SetupParameters(0.0);
    EXPECT_EQ(ccd.fKernelSizeX, 8);
    EXPECT_EQ(ccd.fKernelSizeY, 8);
    // The margins differ by axis: Y is the kernel plus one (8 gives 9, and 6 gives 7 below), while
    // X is wider.
    EXPECT_EQ(ccd.fMarginX, 12);
    EXPECT_EQ(ccd.fMarginY, 9);
    EXPECT_TRUE(ccd.fSignShift);
    EXPECT_FALSE(ccd.fUseSimd);
    ccd.fChannelThr = 60;
    ccd.fPatternThr2 = 10;
    // 256, 60.0f, 10.0f little-endian.
    EXPECT_EQ(BlockBytes(ccd.GetParams()),
              (Bytes{0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x70, 0x42, 0x00, 0x00, 0x20, 0x41}));
    // The black level is signed: -3 is 0xFFFFFFFD in two's complement. The double factors narrow
    // to float32, 0.5 to 0x3F000000 and 4.0 to 0x40800000.
    CGrayNrMetalCmos cmos(-3, nullptr, 0, 20.0, 1.0, 1.0);
    cmos.fLumaSqrtFactor = 0.5;
    cmos.fPt2Factor = 4.0;
    EXPECT_EQ(BlockBytes(cmos.GetParams()),
              (Bytes{0xFD, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x80, 0x40}));
    {
        lgtest::ScopedKeys keys({{"KernSizeX", 10}, {"KernSizeY", 6}, {"oclGrayCh", 6}});
        CGrayNrGpuCmos keyed(0, nullptr, 0, 20.0, 1.0, 1.0);
        EXPECT_EQ(keyed.fKernelSizeX, 10);
        EXPECT_EQ(keyed.fKernelSizeY, 6);
        EXPECT_EQ(keyed.fMarginX, 16);
        EXPECT_EQ(keyed.fMarginY, 7);
    }
    // The noise level and bias leave the kernel at 8.
    CGrayNrGpuCcd noisy(0, nullptr, 8, 400.0, 8.0, 4.0);
    EXPECT_EQ(noisy.fKernelSizeX, 8);
}

// A grey scene: two flat levels and a ramp, with noise.
std::vector<uint16_t> Scene(int32_t width, int32_t height, int32_t stride, uint32_t seed)
{
    // The stride padding holds 0xDEAD, far above the scene's levels, so a kernel that strayed into
    // it would give a different result from the CPU pass.
    std::vector<uint16_t> s(size_t(stride) * size_t(height), 0xDEAD);
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0, 30);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            // For a width of 64 the left half stays at 3000 and the right half climbs from 3000 at
            // x = 32 to 4240 at x = 63.
            const double base = x < width / 2 ? 3000 : 3000 + 40 * (x - width / 2);
            // The clamp comes before the cast because converting a double outside the range of
            // uint16_t is undefined.
            s[size_t(y) * size_t(stride) + size_t(x)] = uint16_t(std::clamp(base + noise(rng), 0.0, 65535.0));
        }
    return s;
}

// Tests that need the pocl device share this fixture; its defaults_ member is what the decision
// test uses to switch the GPU off.
class GrayNrOnPocl : public lgtest::GpuExportOnPocl<> {};

TEST_F(GrayNrOnPocl, KernelsEqualTheCpuPass)
{
    struct sCase {
        const char* name;
        bool cmos;
        int32_t dstWidth, dstHeight, srcPad, dstPad;
    } cases[] = {
        {"CCD", false, 40, 24, 0, 0},
        {"CMOS", true, 40, 24, 0, 0},
        {"CCD, padded strides", false, 40, 20, 6, 3},
        {"CMOS, width 13", true, 13, 17, 1, 0},
        {"CCD, width 13", false, 13, 9, 0, 5},
    };
    for (const sCase& c : cases) {
        std::unique_ptr<CGrayNoiseReduction> gpu, cpu;
        if (c.cmos) {
            auto g = std::make_unique<CGrayNrMetalCmos>(200, nullptr, 0, 60.0, 1.0, 2.0);
            // Set-up must be asserted: a GPU pass whose kernel cannot run still returns the CPU
            // result, so equal output alone would not prove that the kernel ran.
            ASSERT_TRUE(g->SetupParameters(0.0));
            auto k = std::make_unique<CGrayNrGpuCmos>(200, nullptr, 0, 60.0, 1.0, 2.0);
            k->SetupParameters(0.0);
            // The CPU pass on the block's values: float32 factors.
            k->fLumaSqrtFactor = double(float(g->fLumaSqrtFactor));
            k->fPt2Factor = double(float(g->fPt2Factor));
            k->fUseWeightedLum = true;
            gpu = std::move(g);
            cpu = std::move(k);
        } else {
            auto g = std::make_unique<CGrayNrMetalCcd>(200, nullptr, 0, 60.0, 1.0, 2.0);
            ASSERT_TRUE(g->SetupParameters(0.0));
            auto k = std::make_unique<CGrayNrGpuCcd>(200, nullptr, 0, 60.0, 1.0, 2.0);
            k->SetupParameters(0.0);
            // The CCD kernel is held to the CPU pass without weighted luminance, the CMOS kernel
            // to the one with it.
            k->fUseWeightedLum = false;
            gpu = std::move(g);
            cpu = std::move(k);
        }
        const int32_t mx = gpu->fMarginX, my = gpu->fMarginY;
        // The source is the destination grown by a margin on each side: 40x24 with margins 12 and
        // 9 needs 64x42, and width 13 needs 37.
        const int32_t w = c.dstWidth + 2 * mx, h = c.dstHeight + 2 * my;
        const int32_t srcStride = w + c.srcPad, dstStride = c.dstWidth + c.dstPad;
        std::vector<uint16_t> src = Scene(w, h, srcStride, uint32_t(w * 31 + h));
        // The rectangles start at (100, 50) while the buffers start at their first sample, so a
        // pass has to work from the difference between the rectangles and not from their absolute
        // corners.
        const CXRect srcRect(100, 50, 100 + w, 50 + h);
        const CXRect dstRect(100 + mx, 50 + my, 100 + mx + c.dstWidth, 50 + my + c.dstHeight);
        // Both outputs start with the same fill, so the comparison also covers the padding after
        // each row: a write past the row width on one side would show.
        std::vector<uint16_t> a(size_t(dstStride) * size_t(c.dstHeight), 7), b = a;
        ASSERT_EQ(gpu->Run(src.data(), srcRect, srcStride, a.data(), dstRect, dstStride), 1) << c.name;
        ASSERT_EQ(cpu->Run(src.data(), srcRect, srcStride, b.data(), dstRect, dstStride), 1) << c.name;
        EXPECT_EQ(a, b) << c.name;
        int32_t changed = 0;
        // Counts the pixels that differ from the source less the black level of 200. Without it,
        // two passes that merely copied would also compare equal; a 40x24 case needs more than 240
        // changed pixels.
        for (int32_t y = 0; y < c.dstHeight; ++y)
            for (int32_t x = 0; x < c.dstWidth; ++x)
                changed += a[size_t(y) * dstStride + x] != src[size_t(y + my) * srcStride + x + mx] - 200 ? 1 : 0;
        EXPECT_GT(changed, c.dstWidth * c.dstHeight / 4) << c.name << ": the filter did something";
    }
}

TEST_F(GrayNrOnPocl, OneBuildPerFamilyAndKernel)
{
    MetalDeviceLease lease = MetalDevice::sharedPool().availableInstance(false);
    ASSERT_TRUE(lease);
    std::vector<uint16_t> src = Scene(48, 30, 48, 3), dst(24 * 12, 0);
    // x, y, width and height. With margins 12 and 9 around it, the 24x12 crop uses up the 48x30
    // source exactly.
    const double crop[4] = {12, 9, 24, 12};
    const sGrayGpuParams p{0, 60.0f, 10.0f};
    ASSERT_TRUE(denoiseGray(*lease, src.data(), 48, dst.data(), 24, 48, 30, crop, false, p, 8, 8));
    // Read after the first run and compared only with itself, because the device comes from a
    // shared pool and its count may include builds of earlier tests.
    const uint32_t builds = lease->buildCount();
    ASSERT_TRUE(denoiseGray(*lease, src.data(), 48, dst.data(), 24, 48, 30, crop, false, p, 8, 8));
    EXPECT_EQ(lease->buildCount(), builds);
    // The kernel size is part of the lookup, so another size would be a separate kernel.
    EXPECT_NE(lease->kernelWithName("denoiseGrayCCD", {8, 8}), nullptr);
    // A crop outside the source: false, the destination untouched.
    std::vector<uint16_t> untouched(24 * 12, 5);
    // Columns 30 to 54 pass the source width of 48.
    const double outside[4] = {30, 9, 24, 12};
    EXPECT_FALSE(denoiseGray(*lease, src.data(), 48, untouched.data(), 24, 48, 30, outside, false, p, 8, 8));
    EXPECT_EQ(untouched, std::vector<uint16_t>(24 * 12, 5));
}

TEST_F(GrayNrOnPocl, DecisionLayerBuildsTheGpuPassWhenAllowed)
{
    // The registered makers are global and outlive this test, hence the reset at its end.
    RegisterNoiseGpuPasses();
    lgtest::sCapture c;
    c.mode = CNoiseInterface::kModeGray | CNoiseInterface::kModeLowRes;
    // Type 9 leads to the CCD pass and type 15 to the CMOS pass.
    for (int32_t type : {9, 15}) {
        c.type = type;
        auto noise = lgtest::MakeNoise(c);
        CNoiseReduction* pass = noise->GetGrayPass();
        ASSERT_NE(pass, nullptr);
        if (type == 15)
            EXPECT_NE(dynamic_cast<CGrayNrMetalCmos*>(pass), nullptr);
        else
            EXPECT_NE(dynamic_cast<CGrayNrMetalCcd*>(pass), nullptr);
        EXPECT_EQ(noise->GetMarginX(), 12);
        // Through the driver: the GPU result equals the CPU pass with the block's values.
        const int32_t w = 64, h = 40;
        std::vector<uint16_t> src = Scene(w, h, w, 11), gpuOut(size_t(w - 24) * (h - 18), 1);
        // The destination is inset by the margins of kernel 8, 12 columns and 9 rows, which leaves
        // 40x22 of the 64x40 source.
        const CXRect srcRect(0, 0, w, h), dstRect(12, 9, w - 12, h - 9);
        ASSERT_TRUE(noise->RunLowRes(src.data(), srcRect, w, gpuOut.data(), dstRect, w - 24));
        std::unique_ptr<CGrayNoiseReduction> cpu;
        if (type == 15) {
            // The reference is built from the values the decision layer worked out for this
            // capture, so the comparison also covers how they are handed to the GPU pass.
            auto k = std::make_unique<CGrayNrGpuCmos>(noise->fBlackLevel, nullptr, noise->fNoiseFilterBias,
                                                      noise->fNoiseLevel, noise->fDigitalGain, noise->fAnalogGain);
            k->SetupParameters(0.0);
            // The block carries this factor as float32, so the CPU side is rounded the same way;
            // the full double could tip a pixel.
            k->fLumaSqrtFactor = double(float(k->fLumaSqrtFactor));
            cpu = std::move(k);
        } else {
            auto k = std::make_unique<CGrayNrGpuCcd>(noise->fBlackLevel, nullptr, noise->fNoiseFilterBias,
                                                     noise->fNoiseLevel, noise->fDigitalGain, noise->fAnalogGain);
            k->SetupParameters(0.0);
            k->fUseWeightedLum = false;
            cpu = std::move(k);
        }
        std::vector<uint16_t> cpuOut(gpuOut.size(), 2);
        ASSERT_EQ(cpu->Run(src.data(), srcRect, w, cpuOut.data(), dstRect, w - 24), 1);
        EXPECT_EQ(gpuOut, cpuOut) << "type " << type;
    }
    {
        // "gpuExport" off: the CPU pass of the same capture.
        defaults_->SetValue("gpuExport", PropertyList::Value::Boolean(false));
        c.type = 9;
        // A new object is made after the key has changed, so that its pass is chosen under the new
        // setting.
        auto noise = lgtest::MakeNoise(c);
        EXPECT_EQ(dynamic_cast<CGrayNrMetalCcd*>(noise->GetGrayPass()), nullptr);
        EXPECT_NE(dynamic_cast<CGrayNoiseReductionCcd*>(noise->GetGrayPass()), nullptr);
    }
    SetNoiseGpuMakers({});
}

}  // namespace
