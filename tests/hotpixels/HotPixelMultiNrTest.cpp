// The multi-shot hot-pixel object: the levels and defaults its set-up derives, the keys that
// replace them, and images that cannot be held.
#include "processing/hotpixels/HotPixelMultiNr.h"
#include "hotpixels/HotPixMultiFixture.h"
#include "support/DebugKeys.h"
#include "support/TestLog.h"

#include "core/foundation/DebugManager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace lgtest;

namespace {

// Checks what CHotPixelMultiNr derives while it is built: steps through interleaved shots, levels
// scaled by the sensor gain, defaults that depend on the mode, and debug keys that replace them.
// No filter run takes place; a test builds an object, mostly through MakeMultiNr, and reads its
// fields. Keys must be set before the construction they are meant to affect, so a ScopedKeys
// stands ahead of it. The object's image points into the samples of the sMultiImage, which is
// therefore declared first and outlives the object.
TEST(HotPixelMultiNr, GeometryAndLevelsOfTheSetUp)
{
    struct sCase {
        int32_t shots, width;
        double gain;
        int32_t blackOfs;
        double blackSd;
        int32_t blackClip, hotLevel;
        double blackSdSeen;
    };
    // Both levels fall with the gain and the black offset is added afterwards: gain 2 turns 8191
    // into 4095 and 23405 into 11702, then 100 goes on top. At gain 10 the hot level would be
    // 2340, so its floor takes over, while the black clip of 819 has no such floor. A black SD of
    // 12 is raised to 20, but 35 is kept.
    const sCase cases[] = {
        {4, 24, 1.0, 0, 12.0, 8191, 23405, 20.0},
        {6, 30, 2.0, 100, 35.0, 100 + 4095, 100 + 11702, 35.0},
        {4, 24, 10.0, 0, 20.0, 819, 4096, 20.0},  // the hot level never drops below 4096
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.shots);
        sMultiImage image(c.shots, c.width, 20);
        sMultiParams p;
        p.shots = c.shots, p.width = c.width, p.height = 20, p.gain = c.gain, p.blackOfs = c.blackOfs,
        p.blackSd = c.blackSd;
        auto nr = MakeMultiNr(image.samples.data(), p);
        const int32_t W = c.shots * c.width;
        EXPECT_EQ(nr->fRowStride, W);
        EXPECT_EQ(nr->fHeight, 20);
        // Shots are interleaved sample by sample, so the next pixel of the same shot is c.shots
        // samples away. With 4 shots of width 24, fStep2 is 8 and fRowStep2 is 192.
        EXPECT_EQ(nr->fStep1, c.shots);
        EXPECT_EQ(nr->fStep2, 2 * c.shots);
        EXPECT_EQ(nr->fStep3, 3 * c.shots);
        EXPECT_EQ(nr->fStep4, 4 * c.shots);
        EXPECT_EQ(nr->fRowStep2, 2 * W);
        EXPECT_EQ(nr->fRowStep3, 3 * W);
        EXPECT_EQ(nr->fRowStep4, 4 * W);
        EXPECT_EQ(nr->fBlackClip, c.blackClip);
        EXPECT_EQ(nr->fHotLevel, c.hotLevel);
        EXPECT_DOUBLE_EQ(nr->fBlackSd, c.blackSdSeen);
        EXPECT_DOUBLE_EQ(nr->fSdFactLower, 3.0 - 0.35);
        EXPECT_EQ(nr->GetImage()->fBuffer.pUS, image.samples.data());
        EXPECT_EQ(nr->GetImage()->fWidth, c.width);
        EXPECT_EQ(nr->GetImage()->fChannels, c.shots);
        EXPECT_EQ(nr->fHist->GetCount(), 0);
    }
}

TEST(HotPixelMultiNr, ModeDependentDefaultsAndTheirKeys)
{
    struct sCase {
        const char* name;
        bool twin, horizontalFirst;
        std::vector<std::pair<std::string, double>> keys;
        double maxSdRg, redSdFactor;
        int32_t twinCount;
    };
    // horizontalFirst matters in twin mode alone: fMaxSdRg is 2.2 with it and 3.5 without, but 7.0
    // in both standard cases. The last case shows that a key beats the mode's default while
    // fTwinCount stays with the mode.
    const sCase cases[] = {
        {"standard", false, false, {}, 7.0, 4.0, 3},
        {"standard, horizontal first", false, true, {}, 7.0, 4.0, 3},
        {"twin, horizontal first", true, true, {}, 2.2, 3.0, 1},
        {"twin", true, false, {}, 3.5, 3.0, 1},
        {"twin with the keys", true, false, {{"MultiMaxSDRG", 5.5}, {"MultiRedSDFactor", 1.5}}, 5.5, 1.5, 1},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedKeys keys(c.keys);
        sMultiImage image(4, 24, 24);
        sMultiParams p;
        p.twin = c.twin, p.horizontalFirst = c.horizontalFirst;
        auto nr = MakeMultiNr(image.samples.data(), p);
        EXPECT_DOUBLE_EQ(nr->fMaxSdRg, c.maxSdRg);
        EXPECT_DOUBLE_EQ(nr->fRedSdFactor, c.redSdFactor);
        EXPECT_EQ(nr->fTwinCount, c.twinCount);
    }
}

TEST(HotPixelMultiNr, DebugValuesReplaceDefaultsOnlyWhenSet)
{
    sMultiImage image(4, 24, 24);
    {
        auto nr = MakeMultiNr(image.samples.data(), {});
        EXPECT_DOUBLE_EQ(nr->fCosmicSdFact, 2.3);
        EXPECT_DOUBLE_EQ(nr->fCosmicRelDiffThr, 2.0);
        EXPECT_EQ(nr->fBlackHotAbsLevelThr, 128);
        EXPECT_DOUBLE_EQ(nr->fSdCombinedBlackFact, 2.0);
        EXPECT_TRUE(nr->fMultiMean);
        EXPECT_FALSE(nr->fBlackHotPixOnly || nr->fFixMean || nr->fUseMultiMean2 || nr->fDump);
        EXPECT_DOUBLE_EQ(nr->fMultiSdFactHi, 0.9);
        EXPECT_DOUBLE_EQ(nr->fIgnoreColorRatioThr, 0.15);
    }
    // The flag keys act by being present, not by their value: a 0 still turns fMultiMean off and
    // the other flags on. Integer settings drop the fraction, so 200.9 becomes 200 and 2.9 becomes
    // 2.
    ScopedKeys keys({{"HotMultiNrCosmicSdFact", 3.1}, {"HotMultiBlackHotAbsLevelThr", 200.9},
                     {"HotNrNoMultiMean", 0}, {"HotNrBlackHotPixOnly", 0}, {"HotMultiNrFixMean", 0},
                     {"HotMultiUseMultiMean2", 0}, {"LogHotNr", 2.9}, {"TimeHotPix", 1}, {"SDFactAll", 2.5}});
    auto nr = MakeMultiNr(image.samples.data(), {});
    EXPECT_DOUBLE_EQ(nr->fCosmicSdFact, 3.1);
    EXPECT_EQ(nr->fBlackHotAbsLevelThr, 200);
    EXPECT_FALSE(nr->fMultiMean);
    EXPECT_TRUE(nr->fBlackHotPixOnly && nr->fFixMean && nr->fUseMultiMean2);
    EXPECT_EQ(nr->fLogLevel, 2);
    EXPECT_EQ(nr->fTimeLevel, 1);
    EXPECT_DOUBLE_EQ(nr->fSdFactAll, 2.5);
}

TEST(HotPixelMultiNr, DumpMultiIsAskedOnlyWithoutDumpHotNr)
{
    sMultiImage image(4, 24, 24);
    double value = 0;
    uint32_t uses = 0;
    {
        ScopedKeys keys({{"DumpHotNr", 1}, {"DumpMulti", 1}});
        auto nr = MakeMultiNr(image.samples.data(), {});
        EXPECT_TRUE(nr->fDump);
        // The use count tells whether the constructor looked the key up. It stays 0 here because
        // DumpHotNr already switched dumping on.
        gDebugManager->GetKeyInfo("DumpMulti", false, value, uses);
        EXPECT_EQ(uses, 0u);
    }
    ScopedKeys keys({{"DumpMulti", 1}});
    auto nr = MakeMultiNr(image.samples.data(), {});
    EXPECT_TRUE(nr->fDump);
    gDebugManager->GetKeyInfo("DumpMulti", false, value, uses);
    EXPECT_EQ(uses, 1u);
}

TEST(HotPixelMultiNr, BadGainsCountAsOneAndLevelsStayInInt32)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (double gain : {0.0, -2.0, inf, nan}) {
        SCOPED_TRACE(gain);
        sMultiImage image(4, 24, 24);
        sMultiParams p;
        p.gain = gain;
        auto nr = MakeMultiNr(image.samples.data(), p);
        EXPECT_DOUBLE_EQ(nr->fSensorGain, 1.0);
        EXPECT_EQ(nr->fBlackClip, 8191);
        EXPECT_TRUE(LogContains("CHotPixelMultiNr::CHotPixelMultiNr() sensor gain"));
    }
    sMultiImage image(4, 24, 24);
    sMultiParams p;
    // This gain is positive and finite, so it is not replaced by 1, but 8191 / 1e-300 is far
    // outside int32_t. The levels must saturate, and adding the offset of 1000 must not wrap them
    // round.
    p.gain = 1e-300;
    p.blackOfs = 1000;
    auto nr = MakeMultiNr(image.samples.data(), p);
    EXPECT_EQ(nr->fBlackClip, INT32_MAX);
    EXPECT_EQ(nr->fHotLevel, INT32_MAX);
}

TEST(HotPixelMultiNr, SizesThatHoldNoImageGiveNoBuffer)
{
    sMultiImage image(4, 24, 24);
    struct sCase {
        int32_t shots, width, top, bottom;
    };
    // One case for each way to have no image: zero shots, a negative width, and a bottom above the
    // top, which gives a height of -8.
    for (const sCase& c : {sCase{0, 24, 0, 24}, sCase{4, -3, 0, 24}, sCase{4, 24, 10, 2}}) {
        SCOPED_TRACE(c.shots * 1000 + c.width);
        auto nr = std::make_unique<CHotPixelMultiNr>(image.samples.data(), c.shots, CXRect(0, c.top, c.width, c.bottom),
                                                     CXRect(), c.width, 20.0, 2.0, 0.35, 3.0, 1.0, 5.0, 10.0, false,
                                                     false, 0, 0, true, 0, false, nullptr, 0, 0, 0);
        EXPECT_EQ(nr->GetImage()->fBuffer.pUS, nullptr);
    }
}

}  // namespace
