// The GPU hot-pixel stage: its parameter block and rectangle rules, and on pocl the kernel
// against the CPU group step, with strides, odd widths and crops, and its failures.
#include "processing/hotpixels/HotPixelMetal.h"

#include "platform/plist/UserDefaults.h"
#include "processing/gpu/MetalDevice.h"
#include "processing/hotpixels/HotPixGroup.h"

#include "gpu/GpuExportFixture.h"
#include "support/DebugKeys.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(HotPixGpuSetup, ParameterBlocksByteForByte)
{
    const auto twin = CHotPixelMetal(true).GetParamBlock();
    EXPECT_EQ(Bytes(twin.begin(), twin.end()),
              (Bytes{0xCD, 0xCC, 0x0C, 0x40, 0x9A, 0x99, 0x99, 0x3F, 0x00, 0x80, 0xFF, 0x43, 0x01, 0x00, 0x00, 0x00}));
    const auto standard = CHotPixelMetal(false).GetParamBlock();
    EXPECT_EQ(Bytes(standard.begin(), standard.end()),
              (Bytes{0x00, 0x00, 0xA0, 0x40, 0x00, 0x00, 0x00, 0x40, 0x00, 0x80, 0xFF, 0x43, 0x00, 0x00, 0x00, 0x00}));
    // The keys replace each default.
    lgtest::ScopedKeys keys{{"OclHotPixSdFact", 3.0}, {"OclHotPixTrivialDiffThr", 100.0}, {"OclHotPixelextraPolFact", 1.5}};
    const HotPix::sGroupParams p = CHotPixelMetal(true).GetGroupParams();
    EXPECT_EQ(p.sdFact, 3.0f);
    EXPECT_EQ(p.trivialDiffThr, 100.0f);
    EXPECT_EQ(p.extraPolFact, 1.5f);
    EXPECT_TRUE(p.twin);
}

TEST(HotPixGpuSetup, RightPaddingAndSourceRects)
{
    lgtest::ScopedKeys keys{{"LogHotPix", 9.7}};
    CHotPixelMetal hp(false);
    struct {
        CXRect in;
        int32_t right;
        const char* line;  // logged line, or null for none
    } cases[] = {
        {{0, 0, 13, 10}, 16, "CHotPixGpu::AddRightPadding(0 0 16 10) -> 3"},
        {{2, 1, 17, 5}, 18, "CHotPixGpu::AddRightPadding(2 1 18 5) -> 1"},
        {{0, 0, 16, 10}, 16, nullptr},
        {{-4, 0, 4, 3}, 4, nullptr},
    };
    for (const auto& c : cases) {
        gDebugManager->ClearLogLines();
        CXRect r = c.in;
        const CXRect copy = hp.AddRightPadding(r);
        EXPECT_EQ(r.right, c.right);
        EXPECT_EQ(copy, r);
        if (c.line)
            EXPECT_TRUE(lgtest::LogContains(c.line)) << c.line;
        else
            EXPECT_FALSE(lgtest::LogContains("AddRightPadding"));
    }
    // One column and four rows of margin, the origin's Bayer phase, whole texels, even sizes.
    EXPECT_EQ(hp.GetSourceRect({10, 10, 30, 20}, 0, 0), CXRect(8, 6, 32, 24));
    EXPECT_EQ(hp.GetSourceRect({10, 10, 30, 20}, 1, 1), CXRect(9, 5, 33, 25));
    EXPECT_EQ(hp.GetSourceRect({0, 0, 13, 7}, 0, 0), CXRect(-2, -4, 14, 12));
}

// A noisy mosaic around 2000 with hot pixels (single and twin pairs) and a few dark ones.
std::vector<uint16_t> Scene(uint32_t w, uint32_t h, uint32_t seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0, 40);
    std::vector<uint16_t> v(size_t{w} * h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const double gain = ((x ^ y) & 1) ? 1.0 : 0.6;
            v[size_t{y} * w + x] = uint16_t(std::clamp((1500 + 10.0 * x) * gain + noise(random), 0.0, 65535.0));
        }
    for (int i = 0; i < int(w * h / 40); ++i) {
        const size_t at = random() % v.size();
        v[at] = uint16_t(i % 5 == 0 ? 50 : 20000 + random() % 40000);
        if (i % 3 == 0 && at + 1 < v.size())
            v[at + 1] = v[at];
    }
    return v;
}

class HotPixelOnPocl : public lgtest::GpuExportOnPocl<testing::TestWithParam<bool>> {};

// The kernel rolls its window sums down bands of rows; the sizes put band starts on the first
// and last inner rows, a band of border rows only, and a single inner row or texel column.
TEST_P(HotPixelOnPocl, KernelEqualsTheCpuStepOnInnerTexelsAndKeepsTheBorder)
{
    struct sCase {
        uint32_t w, h;
    };
    const sCase cases[] = {{96, 48}, {96, 9}, {64, 37}, {12, 69}, {40, 100}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
        const std::vector<uint16_t> in = Scene(c.w, c.h, (GetParam() ? 7 : 8) + c.h);
        CHotPixelMetal hp(GetParam());
        ASSERT_TRUE(hp.IsAvailable());
        std::vector<uint16_t> gpu(in.size(), 0);
        ASSERT_TRUE(hp.Run(in.data(), {0, 0, int(c.w), int(c.h)}, c.w, gpu.data(), {0, 0, int(c.w), int(c.h)}, c.w));
        std::vector<uint16_t> cpu = in;
        const HotPix::sGroupCounts counts =
            HotPix::HotPixGroupRows(in.data(), c.w, 4, c.h - 4, 4, c.w - 4, hp.GetGroupParams(), cpu.data(), c.w);
        if (c.w * c.h >= 2000) {
            EXPECT_GT(counts.n[0] + counts.n[1] + counts.n[2] + counts.n[3], 10);
        }
        for (uint32_t y = 0; y < c.h; ++y)
            for (uint32_t x = 0; x < c.w; ++x)
                ASSERT_EQ(gpu[y * c.w + x], cpu[y * c.w + x]) << x << "," << y;
        // The group step leaves the border as it was, and so does the kernel.
        EXPECT_EQ(gpu[0], in[0]);
    }
}

TEST_P(HotPixelOnPocl, StridesOddWidthsAndCropsGiveThePackedResult)
{
    for (uint32_t w : {40u, 13u}) {
        constexpr uint32_t kH = 24;
        const std::vector<uint16_t> in = Scene(w, kH, w);
        CHotPixelMetal hp(GetParam());
        std::vector<uint16_t> packed(in.size(), 0);
        ASSERT_TRUE(hp.Run(in.data(), {0, 0, int(w), int(kH)}, w, packed.data(), {0, 0, int(w), int(kH)}, w));
        // The same samples at a wider stride, the crop (5, 6) back at another stride.
        const uint32_t srcStride = w + 7, dstStride = 29;
        std::vector<uint16_t> strided(size_t{srcStride} * kH, 0xFFFF);
        for (uint32_t y = 0; y < kH; ++y)
            std::copy_n(in.begin() + y * w, w, strided.begin() + y * srcStride);
        const int cropW = std::min<int>(21, int(w) - 5);
        std::vector<uint16_t> out(size_t{dstStride} * 10, 0xABCD);
        ASSERT_TRUE(hp.Run(strided.data(), {100, 200, 100 + int(w), 200 + int(kH)}, srcStride, out.data(),
                           {105, 206, 105 + cropW, 216}, dstStride));
        for (uint32_t y = 0; y < 10; ++y) {
            for (int x = 0; x < cropW; ++x)
                ASSERT_EQ(out[y * dstStride + x], packed[(y + 6) * w + 5 + x]) << w << ": " << x << "," << y;
            for (uint32_t x = cropW; x < dstStride; ++x)
                ASSERT_EQ(out[y * dstStride + x], 0xABCD);
        }
    }
}

TEST_P(HotPixelOnPocl, FailuresReturnFalseAndLeaveTheDestination)
{
    CHotPixelMetal hp(GetParam());
    std::vector<uint16_t> in(64 * 16, 1000), dst(64 * 16, 7);
    struct {
        CXRect src;
        int32_t srcStride;
        CXRect dst;
        int32_t dstStride;
    } bad[] = {
        {{0, 0, 64, 16}, 60, {0, 0, 64, 16}, 64},   // rectangle past its stride
        {{0, 0, 64, 16}, 64, {0, 0, 64, 16}, 32},
        {{0, 0, 0, 16}, 64, {0, 0, 0, 16}, 64},     // empty
        {{0, 0, -8, 16}, 64, {0, 0, 8, 16}, 64},    // negative
        {{0, 0, 32, 16}, 64, {8, 0, 40, 16}, 64},   // destination outside the source
    };
    for (const auto& c : bad) {
        EXPECT_FALSE(hp.Run(in.data(), c.src, c.srcStride, dst.data(), c.dst, c.dstStride));
        EXPECT_EQ(dst, std::vector<uint16_t>(dst.size(), 7));
    }
    // A source too tall for a texture: the allocation fails, nothing is written.
    constexpr uint32_t kTall = 70000;
    std::vector<uint16_t> tall(8 * kTall, 1000), tallDst(8 * kTall, 7);
    gDebugManager->ClearLogLines();
    EXPECT_FALSE(hp.Run(tall.data(), {0, 0, 8, int(kTall)}, 8, tallDst.data(), {0, 0, 8, int(kTall)}, 8));
    EXPECT_EQ(tallDst, std::vector<uint16_t>(tallDst.size(), 7));
    EXPECT_TRUE(lgtest::LogContains("refused size"));
}

INSTANTIATE_TEST_SUITE_P(Variants, HotPixelOnPocl, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Twin" : "Standard"; });

}  // namespace
