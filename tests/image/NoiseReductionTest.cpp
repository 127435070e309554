/*
 * Checks the shared base of the noise reduction passes through a minimal subclass: kernel size and
 * scalings worked out from bias and gains, black offset subtraction, buffer set-up, region copies
 * and dark pixel counts. Construction fixes the gains, limits and kernel size; SetBuffers must
 * then succeed before the members that work on pixels are used. Many tests also look for the line
 * a call logs, so they clear the shared log lines just before that call. Debug keys are held by
 * scoped objects, which limits each to the block that needs it. The last test covers the channel
 * statistics of interleaved images.
 */
#include "core/image/NoiseReduction.h"

#include "core/foundation/Geometry.h"
#include "core/image/GenImage.h"
#include "core/image/PassLog.h"
#include "image/ImageTestSupport.h"
#include "image/NoiseTestSupport.h"
#include "support/Files.h"
#include "support/TestLog.h"
#include "platform/paths/Paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <vector>

namespace {

// The smallest pass: it sets up the buffers and copies the source rectangle's inner part.
class CCopyPass : public CNoiseReduction {
public:
    // One or three channels select the matching last factor and kernel step: 1 and 16 for grey, 2
    // and 8 for RGB. The black offset is fixed at 100, which the subtraction and dark pixel tests
    // rely on.
    CCopyPass(int32_t channels, int32_t bias, bool signShift, int32_t* maxValue, double dg = 1, double ag = 1,
              bool simd = false)
        : CNoiseReduction(channels, 100, bias, signShift, maxValue, 10, 5, dg, ag, channels == 3 ? 2.0 : 1.0,
                          channels == 3 ? 8 : 16, nullptr, simd, nullptr)
    {
    }
    // Reduces the pass to its set-up: 1 when the buffers are accepted, 0 when they are refused.
    // The tests mostly call SetBuffers directly.
    int32_t Run(uint16_t* src, const CXRect& sr, int32_t ss, uint16_t* dst, const CXRect& dr, int32_t ds) override
    {
        return SetBuffers(src, sr, ss, dst, dr, ds) ? 1 : 0;
    }
    void CalcMarginX() override {}
    void CalcMarginY() override {}
};

TEST(NoiseReduction, KernelSizeFollowsBiasGainsAndStep)
{
    struct sCase {
        const char* name;
        int32_t bias;
        int32_t step;
        double dg, ag, noise;
        int32_t expected;
    } cases[] = {
        // t = 10 ln 2 / 10 = 0.69: k = 4, raised to 8, then to the step.
        {"neutral grey", 0, 16, 1, 1, 10, 16},
        {"neutral rgb", 0, 8, 1, 1, 10, 8},
        {"strongest forces 32", 10, 16, 1, 1, 10, 32},
        {"weakest is the step", -10, 16, 1, 1, 10, 16},
        {"weakest rgb", -10, 8, 1, 1, 10, 8},
        // 5 log2 8 + 4 + 0.69 = 19.69 -> 19; +25*4/10 = 10 -> 29; nearest multiple of 8 -> 32.
        {"gain and bias", 4, 8, 8, 1, 10, 32},
        // 5 log2 4 + 4 = 14 (+0); -> 16 with step 16, 16 with step 8.
        {"gain 4", 0, 8, 4, 0.0001, 0, 16},
        // 14 + trunc(6 * -3 / 4) = 14 - 4 = 10 -> 8 with step 8 (10 + 4 = 14 -> 8).
        {"negative bias divides by gain", -3, 8, 4, 0.0001, 0, 8},
        {"capped at 32", 9, 8, 64, 1, 10, 32},
        // Unusable gains count as 1: the same as the neutral case.
        {"zero gains", 0, 16, 0, -1, 10, 16},
        {"nan gain", 0, 8, std::numeric_limits<double>::quiet_NaN(), 1, 10, 8},
    };
    for (const sCase& c : cases)
        EXPECT_EQ(CNoiseReduction::CalcKernelSize(c.bias, c.step, c.dg, c.ag, c.noise), c.expected) << c.name;

    {
        lgtest::ScopedDebugKey force("ForceNRKernelSize", 12.7);
        // The forced size is cut from 12.7 to 12 and is not rounded to the step of 16.
        EXPECT_EQ(CNoiseReduction::CalcKernelSize(0, 16, 1, 1, 10), 12);
    }
    {
        lgtest::ScopedDebugKey force("ForceNRKernelSize", 1e30);
        // 1e30 is far outside the range of int32_t, where a plain conversion is undefined; the
        // value has to be limited before it becomes an integer.
        EXPECT_EQ(CNoiseReduction::CalcKernelSize(0, 16, 1, 1, 10), CNoiseReduction::kMaxKernelSize);
    }
    {
        // t = max(N / 5, t) = 20: 4 + 20 = 24 -> 32 with step 16.
        lgtest::ScopedDebugKey floor("KernelSizeNoiseOfsMin");
        EXPECT_EQ(CNoiseReduction::CalcKernelSize(0, 16, 1, 1, 100), 32);
    }
}

TEST(NoiseReduction, BiasScalingsAndMaximumValue)
{
    struct sCase {
        const char* name;
        int32_t channels;
        int32_t bias;
        double dg;
        double channel, averages;
    } cases[] = {
        {"neutral", 1, 0, 1, 1.0, 1.0},
        // B > 0, G = 1: e = 10; both factors 10: (10*5 + 100)/100 = 1.5.
        {"positive", 1, 5, 1, 1.5, 1.5},
        // G = 46: e = 1; channel factor 2, averages 1.66.
        {"positive high gain", 1, 5, 46, 1.1, 1.083},
        // B < 0, f = 1, G = 1: channel 2 -> (2*-5 + 100)/100 = 0.9; averages 6 -> 0.7.
        {"negative grey", 1, -5, 1, 0.9, 0.7},
        // f = 2: channel 4 -> 0.8; averages 12 -> 0.4.
        {"negative rgb", 3, -5, 1, 0.8, 0.4},
        // The floor of 0.1: f = 2, G = 1, B = -10: averages 12 -> -0.2 -> 0.1.
        {"floor", 3, -10, 1, 0.6, 0.1},
    };
    for (const sCase& c : cases) {
        int32_t maxValue = 0;
        CCopyPass pass(c.channels, c.bias, true, &maxValue, c.dg);
        // The factors in the table's comments multiply the bias as (factor * bias + 100) / 100.
        // For the high gain case, 2 * 5 gives 1.1 and 1.66 * 5 gives 1.083.
        EXPECT_NEAR(pass.fScalingChannel, c.channel, 1e-9) << c.name;
        EXPECT_NEAR(pass.fScalingAverages, c.averages, 1e-9) << c.name;
        EXPECT_EQ(pass.fMaxValue, 65535) << c.name;
        EXPECT_EQ(maxValue, 0) << c.name << ": sign shift leaves the output alone";
    }
    int32_t maxValue = 0;
    CCopyPass unsignedPass(1, 0, false, &maxValue, 4);
    EXPECT_EQ(unsignedPass.fMaxValue, 32767);
    EXPECT_EQ(maxValue, 32767);
    // The clip level is 65535 / 4 cut to an integer, so it follows the full 16-bit range although
    // the maximum value here is 32767.
    EXPECT_EQ(unsignedPass.fClipLevel, 16383);
    EXPECT_EQ(unsignedPass.fFileName, "Unknown File");
    EXPECT_DOUBLE_EQ(unsignedPass.fSensorGain, 4);
}

TEST(NoiseReduction, UnusableGainsCountAsOne)
{
    // Cleared before construction, because the constructor itself writes the line looked for
    // below. The zero digital gain and the infinite analog gain must both be replaced, or the clip
    // level could not be 65535.
    gDebugManager->ClearLogLines();
    CCopyPass pass(1, 0, true, nullptr, 0, std::numeric_limits<double>::infinity());
    EXPECT_EQ(pass.fDigitalGain, 1);
    EXPECT_EQ(pass.fAnalogGain, 1);
    EXPECT_EQ(pass.fClipLevel, 65535);
    EXPECT_EQ(pass.fKernelSizeX, 16);
    EXPECT_TRUE(lgtest::LogContains("unusable gains taken as 1"));
}

TEST(NoiseReduction, SubtractOffsetClipsAndCounts)
{
    std::vector<uint16_t> samples{50, 100, 65535};
    // Source and destination are the same array. Only 50 falls below zero and is counted; 100
    // becomes 0 exactly and is not a truncation.
    EXPECT_EQ(CNoiseReduction::SubtractOffset(samples.data(), 3, 100, samples.data(), nullptr), 1);
    EXPECT_EQ(samples, (std::vector<uint16_t>{0, 0, 65435}));

    // A negative offset (from the debug key) clips at the top.
    std::vector<uint16_t> src{65500, 10};
    std::vector<uint16_t> dst(2, 7);
    // 65500 + 100 is limited to 65535, but the return value counts only samples cut at zero, so it
    // is 0.
    EXPECT_EQ(CNoiseReduction::SubtractOffset(src.data(), 2, -100, dst.data(), nullptr), 0);
    EXPECT_EQ(dst, (std::vector<uint16_t>{65535, 110}));

    struct sRefusal {
        const char* name;
        const uint16_t* src;
        int32_t count;
        int32_t offset;
        uint16_t* dst;
        const char* line;
    } refusals[] = {
        {"no samples", src.data(), 0, 100, dst.data(), "Nothing to do nelem=0"},
        {"negative count", src.data(), -4, 100, dst.data(), "Nothing to do nelem=-4"},
        {"no source", nullptr, 2, 100, dst.data(), "Nothing to do srcData NULL"},
        {"no destination", src.data(), 2, 100, nullptr, "Nothing to do dstData NULL"},
        {"no offset", src.data(), 2, 0, dst.data(), "Nothing to do subtractOffset=0"},
    };
    for (const sRefusal& r : refusals) {
        gDebugManager->ClearLogLines();
        // The table holds pointers into dst taken before the loop, so this must stay at two
        // elements; a longer list could move the storage and leave them dangling.
        dst = {7, 7};
        // A refusal returns -1, which keeps it apart from 0, a run that truncated nothing.
        EXPECT_EQ(CNoiseReduction::SubtractOffset(r.src, r.count, r.offset, r.dst, nullptr), -1) << r.name;
        EXPECT_TRUE(lgtest::LogContains(std::string("CNoiseReduction::SubtractOffset() ") + r.line)) << r.name;
        EXPECT_EQ(dst, (std::vector<uint16_t>{7, 7})) << r.name;
    }
}

TEST(NoiseReduction, SubtractOffsetOfLongRunsMatchesThePerSampleRule)
{
    // Longer than the 8 x 32767 samples after which the vector lane counts are emptied, with
    // a tail, at offsets of both signs.
    std::vector<uint16_t> src = lgtest::RandomSamples(300005, 9, 0, 65535);
    // Both ends of the range are planted, so the extremes occur whatever the generator draws.
    src[0] = 0;
    src[1] = 65535;
    // The offsets sit around the edges of the range: at 65535 a full-scale sample becomes 0
    // uncounted, at 65536 every sample is truncated. The largest ones break code that narrows the
    // offset to 16 bits.
    for (int32_t offset : {1, 100, 30000, 65535, 65536, -1, -40000, -65535, -70000, 2147483647, -2147483647}) {
        std::vector<uint16_t> dst(src.size());
        int32_t expectedCount = 0;
        std::vector<uint16_t> expected(src.size());
        for (size_t i = 0; i < src.size(); ++i) {
            // Widened to 64 bits because 65535 + 2147483647 does not fit in int32_t.
            const int64_t v = int64_t(src[i]) - offset;
            expectedCount += v < 0 ? 1 : 0;
            expected[i] = uint16_t(std::clamp<int64_t>(v, 0, 65535));
        }
        EXPECT_EQ(CNoiseReduction::SubtractOffset(src.data(), int32_t(src.size()), offset, dst.data(), nullptr),
                  expectedCount)
            << offset;
        EXPECT_EQ(dst, expected) << offset;
    }
}

TEST(NoiseReduction, SubtractOffsetWritesItsLineToThePassLog)
{
    std::shared_ptr<CPassLog> log = CPassLog::Open("SubtractOffsetTest.txt");
    ASSERT_NE(log, nullptr);
    std::vector<uint16_t> samples{50, 100, 65535};
    CNoiseReduction::SubtractOffset(samples.data(), 3, 100, samples.data(), log.get());
    // The file is read while the log object is still alive, so the line must have reached it by
    // the time the call returns. The comparison is exact, including the space before the line end.
    EXPECT_EQ(lgtest::ReadFile(Paths::LogsFolder() + "/SubtractOffsetTest.txt"),
              "SubtractOffset=100, truncated 1 samples \n");
}

TEST(NoiseReduction, MemberSubtractOffsetKeepsTheStrideGap)
{
    CCopyPass pass(1, 0, true, nullptr);
    std::vector<uint16_t> src(4 * 3, 500);
    std::vector<uint16_t> dst(4 * 3, 150);
    ASSERT_TRUE(pass.SetBuffers(src.data(), CXRect(0, 0, 3, 3), 4, dst.data(), CXRect(0, 0, 3, 3), 4));
    // The member works on the destination: 150 - 100 gives 50, whereas the source's 500 would have
    // given 400. The fourth column lies outside the rectangle and must keep 150.
    EXPECT_EQ(pass.SubtractOffset(), 0);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(dst[size_t(y * 4 + x)], x < 3 ? 50 : 150) << x << "," << y;
    }
}

TEST(NoiseReduction, InPlaceCopiesTheRectangleAtTheCallersStride)
{
    // Stride 128, rectangle 100 wide: the private copy must hold row y of the caller at y * 100.
    const int32_t stride = 128;
    std::vector<uint16_t> buffer(size_t(stride) * 20);
    // All 2560 values differ, so a row copied from the wrong place cannot match by chance.
    for (size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = uint16_t(i);
    for (bool simd : {false, true}) {
        CCopyPass pass(1, 0, true, nullptr, 1, 1, simd);
        ASSERT_TRUE(pass.SetBuffers(buffer.data(), CXRect(0, 0, 100, 20), stride, buffer.data(),
                                    CXRect(0, 0, 100, 20), stride));
        ASSERT_TRUE(pass.fOwnsSrcCopy);
        EXPECT_NE(pass.fSrcData, buffer.data());
        // The private copy is packed: sample 100 is the start of row 1 and must equal the caller's
        // sample 128. Code that kept using the caller's stride on the copy would read the wrong
        // rows.
        EXPECT_EQ(pass.fSrcStride, 100);
        for (int32_t y = 0; y < 20; ++y) {
            for (int32_t x = 0; x < 100; ++x)
                ASSERT_EQ(pass.fSrcData[y * 100 + x], buffer[size_t(y * stride + x)]) << x << "," << y;
        }
        // Only the source is replaced. Results still go to the caller's buffer at the caller's
        // stride.
        EXPECT_EQ(pass.fDstData, buffer.data());
        EXPECT_EQ(pass.fDstStride, stride);
    }
    // Three channels with SIMD and a kernel of 7 or more: the copy starts at the caller's phase.
    CCopyPass rgb(3, 0, true, nullptr, 1, 1, true);
    rgb.fKernelSizeX = 8;
    std::vector<uint16_t> pixels(size_t(3) * 10 * 4 + 3, 9);
    // Starting 3 samples in moves the address by 6 bytes; if the vector begins on a multiple of
    // 16, the copy must begin at remainder 6 as well.
    uint16_t* odd = pixels.data() + 3;
    ASSERT_TRUE(rgb.SetBuffers(odd, CXRect(0, 0, 10, 4), 30, odd, CXRect(0, 0, 10, 4), 30));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(rgb.fSrcData_da) % 16, reinterpret_cast<uintptr_t>(odd) % 16);
    // Sample 119 is the last of 3 * 10 * 4, so the shifted start must not cost the copy its end.
    EXPECT_EQ(rgb.fSrcData_da[3 * 10 * 4 - 1], 9);
}

TEST(NoiseReduction, SetBuffersRefusesBadInput)
{
    std::vector<uint16_t> src(64 * 64, 1);
    std::vector<uint16_t> dst(64 * 64, 2);
    struct sCase {
        const char* name;
        uint16_t* src;
        CXRect srcRect;
        int32_t srcStride;
        uint16_t* dst;
        CXRect dstRect;
        int32_t dstStride;
    } cases[] = {
        {"null source", nullptr, CXRect(0, 0, 8, 8), 64, dst.data(), CXRect(0, 0, 8, 8), 64},
        {"null destination", src.data(), CXRect(0, 0, 8, 8), 64, nullptr, CXRect(0, 0, 8, 8), 64},
        {"negative width", src.data(), CXRect(8, 0, 0, 8), 64, dst.data(), CXRect(0, 0, 8, 8), 64},
        {"negative height", src.data(), CXRect(0, 0, 8, 8), 64, dst.data(), CXRect(0, 8, 8, 0), 64},
        {"source past stride", src.data(), CXRect(0, 0, 65, 8), 64, dst.data(), CXRect(0, 0, 8, 8), 64},
        {"destination past stride", src.data(), CXRect(0, 0, 8, 8), 64, dst.data(), CXRect(0, 0, 9, 8), 8},
    };
    // Each case gets a new pass, so a null source pointer after the refusal shows that nothing was
    // stored. Without buffers, TestDarkPixels has to report failure instead of reading.
    for (const sCase& c : cases) {
        gDebugManager->ClearLogLines();
        CCopyPass pass(1, 0, true, nullptr);
        EXPECT_FALSE(pass.SetBuffers(c.src, c.srcRect, c.srcStride, c.dst, c.dstRect, c.dstStride)) << c.name;
        EXPECT_TRUE(lgtest::LogContains("Error! CNoiseReduction::SetBuffers()")) << c.name;
        EXPECT_EQ(pass.fSrcData, nullptr) << c.name;
        EXPECT_FALSE(pass.TestDarkPixels()) << c.name;
    }
    // No refused call may have written to the destination, including those where only the source
    // was wrong.
    EXPECT_EQ(dst, std::vector<uint16_t>(64 * 64, 2));
}

TEST(NoiseReduction, RegionConstructorTakesTheParentsValues)
{
    CCopyPass parent(1, 0, true, nullptr, 2, 1);
    std::vector<uint16_t> src(32 * 32, 3);
    std::vector<uint16_t> dst(32 * 32, 4);
    // The parent needs its buffers before any tile is built, since a tile takes its pointers,
    // height and stride from them.
    ASSERT_TRUE(parent.SetBuffers(src.data(), CXRect(0, 0, 32, 32), 32, dst.data(), CXRect(0, 0, 32, 32), 32));
    class CTile : public CNoiseReduction {
    public:
        CTile(const CNoiseReduction& p, uint16_t* s, int32_t w, uint16_t* d)
            : CNoiseReduction(p, s, w, 0, 0, d, 0, 0, 0)
        {
        }
        int32_t Run(uint16_t*, const CXRect&, int32_t, uint16_t*, const CXRect&, int32_t) override { return 0; }
        void CalcMarginX() override {}
        void CalcMarginY() override {}
    };
    // Null pointers and zeros mean that the parent's value is taken: the height becomes 32 and the
    // stride 32, while the given width of 16 replaces the parent's.
    CTile tile(parent, nullptr, 16, nullptr);
    EXPECT_EQ(tile.fSrcData, src.data());
    EXPECT_EQ(tile.fDstData, dst.data());
    EXPECT_EQ(tile.fSrcWidth, 16);
    EXPECT_EQ(tile.fSrcHeight, 32);
    EXPECT_EQ(tile.fSrcStride, 32);
    EXPECT_DOUBLE_EQ(tile.fSensorGain, 2);
    EXPECT_EQ(tile.fKernelSizeX, parent.fKernelSizeX);
    EXPECT_FALSE(tile.fOwnsSrcCopy);
    // Source and destination the same: a private source of the tile's size.
    CTile inPlace(parent, dst.data(), 16, dst.data());
    EXPECT_TRUE(inPlace.fOwnsSrcCopy);
    EXPECT_NE(inPlace.fSrcData, dst.data());
}

TEST(NoiseReduction, TestDarkPixelsCountsLowAndZeroSamples)
{
    std::shared_ptr<CPassLog> log = CPassLog::Open("DarkPixelsTest.txt");
    lgtest::ScopedDebugKey level("LogNr", 1);
    CCopyPass pass(1, 0, true, nullptr);  // black offset 100
    pass.fLogFile = log;
    std::vector<uint16_t> src{0, 0, 99, 100, 7777, 0, 1, 2, 3, 4, 5, 6};
    std::vector<uint16_t> dst(src.size());
    // 3 x 3 rectangle at stride 4: the fourth column lies outside it.
    ASSERT_TRUE(pass.SetBuffers(src.data(), CXRect(0, 0, 3, 3), 4, dst.data(), CXRect(0, 0, 3, 3), 4));
    // Cleared after SetBuffers, so the line found below can only come from the count itself.
    gDebugManager->ClearLogLines();
    EXPECT_TRUE(pass.TestDarkPixels());
    // Inside the rectangle lie 0, 0, 99, then 7777, 0, 1, then 3, 4, 5. Eight of them are below
    // the offset of 100, and the three zeros are counted among those eight as well.
    EXPECT_TRUE(lgtest::LogContains("TestDarkPixels(): nlow=8 nZero=3"));
    EXPECT_EQ(lgtest::ReadFile(Paths::LogsFolder() + "/DarkPixelsTest.txt"), "nlow=8 nZero=3\n");
}

TEST(NoiseReduction, ChannelStatsPerInterleavedChannel)
{
    // Two rows of two RGB pixels at a stride of 8 samples; the padding must not count.
    std::vector<uint16_t> samples{1, 10, 100, 3, 30, 300, 999, 999, 5, 50, 500, 7, 70, 700, 999, 999};
    // The stride passed here is in bytes: 8 samples of 2 bytes, of which the last two per row are
    // the 999 padding.
    CGenImage image(2, 2, 3, 1, CGenImage::kWrap, samples.data(), 16);
    sChannelStats stats[3];
    ASSERT_TRUE(CGenImage::GetChannelStats(image, stats));
    for (int c = 0; c < 3; ++c) {
        // The channels hold 1, 3, 5 and 7 times 1, 10 and 100, so one set of expectations serves
        // all three: mean 4 and deviation sqrt(5), times the scale.
        const double scale = std::pow(10.0, c);
        EXPECT_EQ(stats[c].count, 4u);
        EXPECT_DOUBLE_EQ(stats[c].mean, 4 * scale);
        EXPECT_NEAR(stats[c].sd, std::sqrt(5.0) * scale, 1e-9);
        EXPECT_DOUBLE_EQ(stats[c].min, 1 * scale);
        EXPECT_DOUBLE_EQ(stats[c].max, 7 * scale);
    }
    CGenImage empty(0, 0, 1, 1, CGenImage::kWrap, samples.data());
    // An image without pixels and a missing result array are both refused with false.
    EXPECT_FALSE(CGenImage::GetChannelStats(empty, stats));
    EXPECT_FALSE(CGenImage::GetChannelStats(image, nullptr));
    EXPECT_TRUE(CNoiseReduction::IsMultipleOf8(64));
    EXPECT_FALSE(CNoiseReduction::IsMultipleOf8(63));
}

}  // namespace
