// The GPU interpolator on pocl: the known-truth scene through the dispatcher against the CPU
// path and against the truth, the output written in place and by copy, and the refusals that
// leave the CPU path to run (odd width, too-small rows) with the device given back.
#include "processing/demosaic_interp/MetalInterpolate.h"

#include "processing/demosaic_interp/GGDirInterpolator.h"
#include "processing/gpu/MetalDevice.h"

#include "demosaic_dcb/DcbScene.h"
#include "demosaic_interp/InterpTestSupport.h"
#include "gpu/GpuTestSupport.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int32_t kWidth = 512;
constexpr int32_t kHeight = 320;

const dcbscene::CScene& Scene()
{
    static const dcbscene::CScene scene(kWidth, kHeight);
    return scene;
}

class MetalInterpolateOnPocl : public testing::Test {
protected:
    void SetUp() override
    {
        lgtest::UseCpuOpenCL();
        if (!MetalDevice::isSupported())
            GTEST_SKIP() << "no OpenCL device";
    }
};

/// The dispatcher over the whole scene into a full-size image (border band 0).
std::vector<uint16_t> Whole(bool useGpu, int16_t colorFilter = 0, int32_t border = 16)
{
    std::vector<uint16_t> mosaic = Scene().Mosaic();
    std::vector<uint16_t> inner;
    interptest::sRun r;
    r.useGpu = useGpu;
    r.colorFilter = colorFilter;
    EXPECT_EQ(interptest::Run(mosaic, kWidth, kHeight, CXRect(border, border, kWidth - border, kHeight - border),
                              inner, r),
              kVarOK);
    std::vector<uint16_t> rgb(size_t(kWidth) * kHeight * 3, 0);
    const int32_t w = kWidth - 2 * border;
    for (int32_t y = border; y < kHeight - border; ++y)
        std::copy_n(inner.begin() + int64_t(y - border) * w * 3, w * 3, rgb.begin() + (int64_t(y) * kWidth + border) * 3);
    return rgb;
}

bool GpuReport(const std::vector<uint16_t>& mosaic, int32_t width, int32_t height, const CXRect& clip,
               sGGDirImage& dst)
{
    sGGDirImage src;
    src.data = const_cast<uint16_t*>(mosaic.data());
    src.width = width;
    src.height = height;
    src.samples = 1;
    src.rowBytes = width * 2;
    const int32_t multipliers[4] = {4096, 4096, 4096, 12};
    return CMetalInterpolate(0, 0).Interpolate(clip, multipliers, 0, 1.0, src, dst);
}

TEST_F(MetalInterpolateOnPocl, SceneAgainstCpuAndTruth)
{
    // Strengths without, with, and with the third group of colour-filter passes; the border
    // band of the largest margin (56) stays out of the measure.
    for (int16_t strength : {int16_t(0), int16_t(20), int16_t(50)}) {
        const int32_t border = GetInterpolationMargin(strength);
        gDebugManager->ClearLogLines();
        const std::vector<uint16_t> gpu = Whole(true, strength, border);
        EXPECT_FALSE(lgtest::LogContains("Metal interpolate failed")) << lgtest::LogText();
        const std::vector<uint16_t> cpu = Whole(false, strength, border);
        const dcbscene::sRect inner{border + 4, border + 4, kWidth - border - 4, kHeight - border - 4};
        const double againstCpu = dcbscene::Psnr(gpu, cpu, kWidth, inner);
        const double gpuTruth = dcbscene::Psnr(gpu, Scene().Rgb(), kWidth, inner);
        const double cpuTruth = dcbscene::Psnr(cpu, Scene().Rgb(), kWidth, inner);
        std::printf("strength %d: GPU against CPU %.2f dB; against the truth GPU %.2f dB, CPU %.2f dB\n",
                    int(strength), againstCpu, gpuTruth, cpuTruth);
        EXPECT_GE(againstCpu, 40.0) << strength;
        // Above 34 the GPU's third group smooths with set s - 30 (20 here, a 16-pixel period)
        // where the CPU's extra pass takes min(s, 40) - 26 (14, 10 pixels): the smoother
        // result is further from the truth by design, so only the first two are held to it.
        if (strength <= 34) {
            EXPECT_GE(gpuTruth, cpuTruth - 0.5) << strength;
        }
    }
}

TEST_F(MetalInterpolateOnPocl, ExtremeSamplesAndGainsSaturate)
{
    // Flat mosaics at the ends of the range, with gains that push them past it: the white
    // balance clamps to 1..65535 and no estimate or conversion wraps, so every pixel stays
    // within 0.1 % of the clamped balanced value (a wrap lands tens of thousands away), as the
    // CPU path's does.
    struct {
        uint16_t value;
        CVector3 gains;
    } cases[] = {{0, {1, 1, 1}}, {65535, {1, 1, 1}}, {40000, {4, 4, 4}}, {30000, {1, 8, 0.5}}, {1000, {1, 1, 1}}};
    for (const auto& c : cases) {
        const double gains[3] = {c.gains.x, c.gains.y, c.gains.z};
        std::vector<uint16_t> mosaic(size_t(128) * 64, c.value);
        for (bool useGpu : {true, false}) {
            std::vector<uint16_t> rgb;
            interptest::sRun r;
            r.gains = c.gains;
            r.useGpu = useGpu;
            gDebugManager->ClearLogLines();
            ASSERT_EQ(interptest::Run(mosaic, 128, 64, CXRect(16, 16, 112, 48), rgb, r), kVarOK);
            EXPECT_FALSE(lgtest::LogContains("Metal interpolate")) << lgtest::LogText();
            double worst = 0;
            for (size_t i = 0; i < rgb.size(); ++i) {
                const double want = std::clamp(double(c.value) * gains[i % 3], 1.0, 65535.0);
                worst = std::max(worst, std::abs(double(rgb[i]) - want));
            }
            EXPECT_LE(worst, 66) << c.value << (useGpu ? " GPU" : " CPU");
        }
    }
}

TEST_F(MetalInterpolateOnPocl, InPlaceAndCopiedOutputAgree)
{
    const std::vector<uint16_t> mosaic = Scene().Mosaic();
    const CXRect clip(16, 16, 16 + 333, 16 + 100);  // 999 samples a row: the last texel is padded
    sGGDirImage aligned;
    ASSERT_NE(GGDirAllocImage(aligned, 333, 100, 3).data, nullptr);
    ASSERT_EQ(aligned.rowBytes % 512, 0);
    ASSERT_TRUE(GpuReport(mosaic, kWidth, kHeight, clip, aligned));

    // A caller's block with rows of 2002 bytes: copied, row by row.
    std::vector<uint16_t> wrapped(size_t(1001) * 100, 0xABCD);
    sGGDirImage copy;
    copy.data = wrapped.data();
    copy.width = 333;
    copy.height = 100;
    copy.samples = 3;
    copy.rowBytes = 2002;
    ASSERT_TRUE(GpuReport(mosaic, kWidth, kHeight, clip, copy));
    for (int32_t y = 0; y < 100; ++y)
        ASSERT_EQ(std::memcmp(aligned.data + size_t(y) * aligned.rowBytes / 2, wrapped.data() + size_t(y) * 1001,
                              999 * 2),
                  0)
            << y;
    // Nothing lands past the texels of a row.
    EXPECT_EQ(wrapped[1000], 0xABCD);
    GGDirFreeImage(aligned);
}

TEST_F(MetalInterpolateOnPocl, RefusalsLeaveTheCpuPathAndGiveTheDeviceBack)
{
    MetalDevicePool& pool = MetalDevice::sharedPool();
    ASSERT_GT(pool.size(), 0u);
    const auto& device = pool.deviceAt(size_t(pool.preferredIndex()));

    // Width 1022: refused before any device is taken.
    {
        gDebugManager->ClearLogLines();
        std::vector<uint16_t> mosaic(size_t(1022) * 64, 1000), rgb(size_t(1022) * 64 * 3, 0);
        sGGDirImage dst;
        dst.data = rgb.data();
        dst.width = 1022;
        dst.height = 64;
        dst.samples = 3;
        dst.rowBytes = 1022 * 6;
        EXPECT_FALSE(GpuReport(mosaic, 1022, 64, CXRect(0, 0, 1022, 64), dst));
        EXPECT_TRUE(lgtest::LogContains("CMetalInterpolate: Bayer data has unsupported width: 1022"));
        EXPECT_EQ(rgb, std::vector<uint16_t>(rgb.size(), 0));
        // Through the dispatcher the CPU result comes back.
        std::vector<uint16_t> viaGpu, viaCpu;
        interptest::sRun r;
        r.useGpu = true;
        ASSERT_EQ(interptest::Run(mosaic, 1022, 64, CXRect(16, 16, 1006, 48), viaGpu, r), kVarOK);
        r.useGpu = false;
        ASSERT_EQ(interptest::Run(mosaic, 1022, 64, CXRect(16, 16, 1006, 48), viaCpu, r), kVarOK);
        EXPECT_EQ(viaGpu, viaCpu);
    }
    // Clip 1000 wide: 750 texels need 6000-byte rows; 5999 is an error, and the device goes back.
    {
        gDebugManager->ClearLogLines();
        std::vector<uint16_t> mosaic(size_t(1024) * 32, 1000);
        std::vector<uint8_t> bytes(size_t(5999) * 16, 0x5A);
        sGGDirImage dst;
        dst.data = reinterpret_cast<uint16_t*>(bytes.data());
        dst.width = 1000;
        dst.height = 16;
        dst.samples = 3;
        dst.rowBytes = 5999;
        EXPECT_FALSE(GpuReport(mosaic, 1024, 32, CXRect(0, 0, 1000, 16), dst));
        EXPECT_TRUE(lgtest::LogContains("Metal interpolate failed with: Output texture for Metal demosaic is too small"))
            << lgtest::LogText();
        EXPECT_EQ(bytes, std::vector<uint8_t>(bytes.size(), 0x5A));
        EXPECT_TRUE(device->available());
        // 6000 are enough.
        std::vector<uint16_t> rgb(size_t(3000) * 16, 0);
        dst.data = rgb.data();
        dst.rowBytes = 6000;
        EXPECT_TRUE(GpuReport(mosaic, 1024, 32, CXRect(0, 0, 1000, 16), dst));
        EXPECT_TRUE(device->available());
        // A flat grey mosaic stays grey inside the border.
        EXPECT_NEAR(rgb[size_t(8) * 3000 + 3 * 500 + 1], 1000, 2) << lgtest::LogText();
    }
}

}  // namespace
