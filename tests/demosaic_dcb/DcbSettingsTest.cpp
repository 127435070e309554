/*
 * Checks how a CDcbInterpolation turns its construction arguments and the debug keys into settings
 * fields, work buffers and a refusal of unusable crop sizes. The tests share one path: fill an
 * sDcbArgs, put keys in place with CScopedKeys where a case needs them, build with MakeDcb, then
 * compare public fields with tables of expected values. Keys have to exist before MakeDcb runs and
 * belong to their scope, so the position of a CScopedKeys decides which expectations it affects.
 * The sensor lookups and the colour layout are static and are also checked without an object.
 */
#include "processing/demosaic_dcb/DcbInterpolation.h"

#include "demosaic_dcb/DcbTestSupport.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cmath>

using dcbtest::CScopedKeys;
using dcbtest::MakeDcb;
using dcbtest::sDcbArgs;

TEST(DcbSettings, ModeZeroDefaultsWithoutKeys)
{
    // No sensor-tuning key is set, so different sensor types must all end in the same defaults.
    for (int sensor : {0, 4, 6, 17}) {
        sDcbArgs args;
        args.sensorType = sensor;
        args.colorNoiseIndex = 2;
        auto dcb = MakeDcb(args);
        EXPECT_EQ(dcb->fDecide, 8);
        EXPECT_EQ(dcb->fCol, 63);
        EXPECT_EQ(dcb->fIterations, 2);
        EXPECT_EQ(dcb->fEnhance, 1);
        EXPECT_EQ(dcb->fNyquist, 3);
        EXPECT_EQ(dcb->fSelectFixMap, 1);
        EXPECT_DOUBLE_EQ(dcb->fAlpha, 0.000001);
        EXPECT_DOUBLE_EQ(dcb->fBlurLim, 2.2);
        EXPECT_DOUBLE_EQ(dcb->fMatchDesat, 128);
        EXPECT_DOUBLE_EQ(dcb->fMatchDesat2, 256);
        // Base size 3 plus two for each step of the colour noise index: index 2 gives 7.
        EXPECT_EQ(dcb->fLpChrKenSize, 3 + 2 * 2);
        const int votes[4] = {6, 10, 2, 4};
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(dcb->fHVVoteLimit[i], votes[i]);
        EXPECT_TRUE(dcb->fInterpolateAtGr);
        EXPECT_TRUE(dcb->fChromaRelative);
        EXPECT_FALSE(dcb->fUseCov);
        EXPECT_DOUBLE_EQ(dcb->fHVColFiltMaxCorrStatic, 0.08);
        EXPECT_DOUBLE_EQ(dcb->fNoiseScale, 20);
    }
}

TEST(DcbSettings, NoiseLevelSetsBlackDeviationAndModerator)
{
    // The deviation is the noise truncated and held to 16 .. 65535, so 40.9 gives 40 and 3.7 gives
    // 16; NAN and negative noise also end at 16. The moderator is that deviation capped at 50, so
    // noise 80 gives 80 and 50.
    struct {
        double noise;
        int blackSD;
        int moderator;
    } const cases[] = {
        {3.7, 16, 16}, {40.9, 40, 40}, {80, 80, 50}, {NAN, 16, 16}, {-5, 16, 16}, {1e12, 65535, 50},
    };
    for (const auto& c : cases) {
        sDcbArgs args;
        args.noise = c.noise;
        auto dcb = MakeDcb(args);
        EXPECT_EQ(dcb->fBlackSD, c.blackSD) << c.noise;
        EXPECT_EQ(dcb->fMaxMultColor4moderator, c.moderator) << c.noise;
    }
    // The key lowers the moderator but never lifts it above the deviation; without a relative
    // chroma the static correction limit follows the deviation.
    CScopedKeys keys({{"DcbMaxMultColor4moderator", 100}, {"DCBNoChromaRelative", 1}});
    sDcbArgs args;
    args.noise = 80;
    auto dcb = MakeDcb(args);
    // The keyed 100 takes the place of the usual cap of 50, after which the deviation of 80 is the
    // smaller.
    EXPECT_EQ(dcb->fMaxMultColor4moderator, 80);
    // Twice the deviation of 80, where the relative chroma default is 0.08.
    EXPECT_DOUBLE_EQ(dcb->fHVColFiltMaxCorrStatic, 160);
}

TEST(DcbSettings, ModeRules)
{
    // The desaturation threshold starts at 128 and is divided by 3 per mode, with a lower limit of
    // 5: mode 2 gives 128 / 9, about 14.2, while mode 3 would give about 4.7 and is raised to 5.
    // The kernel column leaves out the colour noise share.
    struct {
        int mode;
        int decide;
        int selectFixMap;
        double matchDesat;
        int kernel;
        int col;
    } const cases[] = {
        {1, 4, 0, 128.0 / 3, 3, 63},       {2, 5, 0, 128.0 / 9, 5, 63}, {3, 5, 0, 5, 9, 18},
        {4, 5, 0, 5, 17, 45},              {5, 0, 0, 5, 33, 18},        {6, 8, 1, 5, 3 + 256, 63},
    };
    for (const auto& c : cases) {
        sDcbArgs args;
        args.mode = c.mode;
        args.colorNoiseIndex = 1;
        auto dcb = MakeDcb(args);
        EXPECT_EQ(dcb->fDecide, c.decide) << c.mode;
        EXPECT_EQ(dcb->fSelectFixMap, c.selectFixMap) << c.mode;
        EXPECT_NEAR(dcb->fMatchDesat, c.matchDesat, 1e-9) << c.mode;
        EXPECT_NEAR(dcb->fMatchDesat2, 2 * c.matchDesat, 1e-9) << c.mode;
        // Colour noise index 1 adds 2 to the table's kernel, so mode 3 ends at 9 + 2 = 11.
        EXPECT_EQ(dcb->fLpChrKenSize, c.kernel + 2) << c.mode;
        EXPECT_EQ(dcb->fCol, c.col) << c.mode;
        // From here on mode 1 is the exception: it alone changes the Nyquist, beta and gradient
        // settings, and the other modes in the table keep the defaults.
        EXPECT_EQ(dcb->fNyquist, c.mode == 1 ? 0 : 3) << c.mode;
        EXPECT_DOUBLE_EQ(dcb->fBeta, c.mode == 1 ? 0.001 : 1.0) << c.mode;
        EXPECT_DOUBLE_EQ(dcb->fGammaGrad, c.mode == 1 ? 1.0 : 0.0) << c.mode;
        EXPECT_EQ(dcb->fOrderGradient, c.mode == 1 ? 2 : 1) << c.mode;
        EXPECT_EQ(dcb->fLPGradient, c.mode == 1 ? 3 : 0) << c.mode;
    }
}

TEST(DcbSettings, KeyedDecideKeepsModeDependentValues)
{
    // 3.9 is truncated to 3. A keyed decider also keeps the mode from changing the settings that
    // go with it: mode 1 would otherwise set fNyquist to 0 and fOrderGradient to 2, and here they
    // stay 3 and 1.
    CScopedKeys keys({{"DcbDecide", 3.9}, {"DcbBeta", 0.5}});
    for (int mode = 0; mode <= 5; ++mode) {
        sDcbArgs args;
        args.mode = mode;
        auto dcb = MakeDcb(args);
        EXPECT_EQ(dcb->fDecide, 3) << mode;
        EXPECT_EQ(dcb->fSelectFixMap, 1) << mode;
        EXPECT_EQ(dcb->fNyquist, 3) << mode;
        EXPECT_DOUBLE_EQ(dcb->fBeta, 0.5) << mode;
        EXPECT_DOUBLE_EQ(dcb->fGammaGrad, 0) << mode;
        EXPECT_EQ(dcb->fOrderGradient, 1) << mode;
        EXPECT_EQ(dcb->fLPGradient, 0) << mode;
    }
}

TEST(DcbSettings, SwitchesAndKeyedValues)
{
    CScopedKeys keys({{"DCBNoInterpolateAtGr", 0},
                      {"DcbUseCov", 0},
                      {"dcbnousecolornoiseindex", 1},
                      {"DcbMapCol3", -7.8},
                      {"DcbMatchDesat", 2},
                      {"DcbHVSumVMin", 2}});
    sDcbArgs args;
    args.colorNoiseIndex = 4;
    args.mode = 2;
    args.gainScale = 4;
    auto dcb = MakeDcb(args);
    EXPECT_FALSE(dcb->fInterpolateAtGr);  // presence decides, whatever the value
    // Also a presence switch: the key's value is 0 and the option is still turned on.
    EXPECT_TRUE(dcb->fUseCov);
    EXPECT_EQ(dcb->fColorNoiseIndex, 0);
    // Mode 2's kernel of 5 with nothing added, since the key has dropped the index; index 4 would
    // have made it 13.
    EXPECT_EQ(dcb->fLpChrKenSize, 5);
    // Truncated toward zero; rounding down would give -8.
    EXPECT_EQ(dcb->fMapCol[3], -7);
    EXPECT_DOUBLE_EQ(dcb->fMatchDesat, 2);  // keyed: neither scaled by the mode nor raised to the limit
    // The second threshold stays twice the first even when the first is keyed.
    EXPECT_DOUBLE_EQ(dcb->fMatchDesat2, 4);
    EXPECT_EQ(dcb->fHVVoteLimit[0], 4);
    EXPECT_DOUBLE_EQ(dcb->fNoiseScale, 40);
    EXPECT_DOUBLE_EQ(dcb->fGains[0], 4);
}

TEST(DcbSettings, SensorDependentAlphaAndBlurLimit)
{
    // The alpha and blurLim columns hold only while "DcbOptSensor" is present; without it every
    // row gives 0.000001 and 2.2.
    struct {
        int mode;
        int sensor;
        double alpha;
        double blurLim;
    } const cases[] = {
        {1, 3, 0.000001, 1.8}, {1, 6, 0.000004, 1.8}, {1, 9, 0.00004, 1.8},  {0, 6, 0.0000001, 2.2},
        {2, 4, 0.000001, 1.4 * 1.4}, {3, 0, 0.000001, 0}, {3, 13, 0.000001, 0}, {4, 15, 0.000001, 0},
        {4, 16, 0.000001, 0.5}, {2, 17, 0.000001, 0},  {7, 12, 0.000001, 2.2},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(CDcbInterpolation::GetSensorAlpha(c.mode, c.sensor), 0.000001);
        EXPECT_DOUBLE_EQ(CDcbInterpolation::GetSensorBlurLim(c.mode, c.sensor), 2.2);
    }
    {
        // The value 0 still turns sensor tuning on. The lookups read the keys at each call, so the
        // same static calls now give the table's values.
        CScopedKeys keys({{"DcbOptSensor", 0}});
        for (const auto& c : cases) {
            EXPECT_NEAR(CDcbInterpolation::GetSensorAlpha(c.mode, c.sensor), c.alpha, 1e-15) << c.mode << " " << c.sensor;
            EXPECT_NEAR(CDcbInterpolation::GetSensorBlurLim(c.mode, c.sensor), c.blurLim, 1e-12)
                << c.mode << " " << c.sensor;
        }
        // The tuned values must also reach the fields of a constructed object, not just the static
        // lookups.
        sDcbArgs args;
        args.mode = 1;
        args.sensorType = 6;
        auto dcb = MakeDcb(args);
        EXPECT_NEAR(dcb->fAlpha, 0.000004, 1e-15);
        EXPECT_NEAR(dcb->fBlurLim, 1.8, 1e-12);
    }
    // Explicit keys win over sensor tuning: mode 1 with sensor 6 would otherwise give alpha
    // 0.000004.
    CScopedKeys keys({{"DcbOptSensor", 0}, {"DcbAlpha", 0.25}, {"DcbBlurLim", 3}});
    EXPECT_DOUBLE_EQ(CDcbInterpolation::GetSensorAlpha(1, 6), 0.25);
    EXPECT_DOUBLE_EQ(CDcbInterpolation::GetSensorBlurLim(1, 0), 3);
}

namespace {

// Every byte of the buffer; a buffer smaller than the crop would be read past its end.
bool AllBytes(const void* buffer, uint64_t bytes, uint8_t value)
{
    // Viewing the buffer as bytes lets one check serve the float candidates and the 16-bit work
    // image.
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    for (uint64_t i = 0; i < bytes; ++i) {
        if (p[i] != value)
            return false;
    }
    return true;
}

}  // namespace

TEST(DcbSettings, WorkBuffersCoverTheCropAndStartFilled)
{
    // The fill value is truncated and only its low byte is used: 256 gives 0, and 300.7 becomes
    // 300, then 300 - 256 = 44.
    struct {
        double fill;  // < 0: no "FillDcb" key
        uint8_t byte;
    } const cases[] = {{-1, 0}, {255, 0xFF}, {256, 0}, {300.7, 44}};
    for (const auto& c : cases) {
        // Held by pointer so that the first case runs with no key at all, while in the others the
        // key lives until the end of the iteration.
        std::unique_ptr<CScopedKeys> keys;
        if (c.fill >= 0)
            keys = std::make_unique<CScopedKeys>(std::vector<std::pair<std::string, double>>{{"FillDcb", c.fill}});
        sDcbArgs args;
        args.width = 37;
        args.height = 11;
        auto dcb = MakeDcb(args);
        // Stops here on failure, because the checks below read through the buffers.
        ASSERT_TRUE(dcb->CheckBuffers());
        EXPECT_EQ(dcb->fDirWidth, 37);
        EXPECT_EQ(dcb->fDirHeight, 11);
        EXPECT_EQ(dcb->fDirChannels, 4);
        // 407 pixels: a candidate image takes three floats (12 bytes) for each, the work image
        // four 16-bit values (8 bytes).
        const uint64_t pixels = 37 * 11;
        EXPECT_TRUE(AllBytes(dcb->fImHor.get(), pixels * 12, c.byte)) << c.fill;
        EXPECT_TRUE(AllBytes(dcb->fImVer.get(), pixels * 12, c.byte)) << c.fill;
        EXPECT_TRUE(AllBytes(dcb->fImRB.get(), pixels * 12, c.byte)) << c.fill;
        EXPECT_TRUE(AllBytes(dcb->fImageDir.get(), pixels * 8, c.byte)) << c.fill;
        // Planes that these settings don't ask for must stay unallocated.
        for (const void* p : {static_cast<const void*>(dcb->fImGradC.get()), static_cast<const void*>(dcb->fTrace.get()),
                              static_cast<const void*>(dcb->fImGradRatio.get()),
                              static_cast<const void*>(dcb->fImDiffMeanHor.get())})
            EXPECT_EQ(p, nullptr);
        EXPECT_EQ(dcb->fMoireAnalysis, nullptr);
    }
}

TEST(DcbSettings, CropSizesOutsideTheImageModelAreRefused)
{
    // The limit holds for each side by itself: 65535 is accepted and 65536 is not, however small
    // the other side. Zero and negative sides are refused too.
    struct {
        int32_t width;
        int32_t height;
        bool accepted;
    } const cases[] = {{65536, 8, false}, {8, 65536, false}, {0, 8, false}, {8, -3, false}, {65535, 1, true}};
    for (const auto& c : cases) {
        // Without this, a "refused" line from an earlier case could satisfy the log check of a
        // later one.
        gDebugManager->ClearLogLines();
        sDcbArgs args;
        args.width = c.width;
        args.height = c.height;
        auto dcb = MakeDcb(args);
        EXPECT_EQ(dcb->CheckBuffers(), c.accepted) << c.width << " x " << c.height;
        EXPECT_EQ(dcb->fImageDir != nullptr, c.accepted);
        EXPECT_EQ(dcb->fImHor != nullptr, c.accepted);
        if (!c.accepted) {
            // A refused crop reports zero dimensions; the stage calls below pass null pointers and
            // rely on there being no rows or columns to visit.
            EXPECT_EQ(dcb->fDirWidth, 0);
            EXPECT_EQ(dcb->fDirHeight, 0);
            EXPECT_TRUE(lgtest::LogContains("refused"));
            // The stages find nothing to sweep.
            dcb->DecideHV(nullptr, nullptr);
            dcb->CopyBayerSamples(nullptr);
        }
    }
}

TEST(DcbSettings, ColourLayoutIsRggb)
{
    // Arguments are row, then column, and only their parity counts: both even is red (0), both odd
    // blue (2), mixed green (1). So (7, 9) is blue and (6, 3) green.
    EXPECT_EQ(CDcbInterpolation::ColorAt(0, 0), 0);
    EXPECT_EQ(CDcbInterpolation::ColorAt(0, 1), 1);
    EXPECT_EQ(CDcbInterpolation::ColorAt(1, 0), 1);
    EXPECT_EQ(CDcbInterpolation::ColorAt(1, 1), 2);
    EXPECT_EQ(CDcbInterpolation::ColorAt(7, 9), 2);
    EXPECT_EQ(CDcbInterpolation::ColorAt(6, 3), 1);
}
