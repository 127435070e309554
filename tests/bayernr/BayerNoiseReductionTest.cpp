/*
 * Checks the CPU Bayer noise reduction from its sizes and thresholds through to single output
 * samples. MakeObject builds the object from a few options, Flat or Noisy makes a mosaic, and
 * RunInPlace or RunOutOfPlace sends it through the first or the second pass. Init1P sets the
 * limits for Run, Init2P or Init2PSqrt those for Run2P, and fUseSqrt picks the mode of the second
 * pass, so these have to be settled before a run. Debug keys are process-wide state held by scoped
 * objects, and a key has to be alive when the object reads it. The log tests also share one file
 * in the logs folder, which other programs may be appending to.
 */
#include "processing/bayernr/BayerNoiseReduction.h"

#include "core/foundation/Progress.h"
#include "core/image/MosaicImage.h"
#include "core/image/PassLog.h"
#include "image/NoiseTestSupport.h"
#include "platform/paths/Paths.h"
#include "support/Files.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using lgtest::ScopedDebugKey;

// With these defaults the object gets a computed kernel of 16 and margins of 32, which several
// tests below count on without setting a size.
struct sObjectOptions {
    double noise = 100;
    int32_t bias = 0;
    bool simd = false;
    bool twoByOne = false;
    bool igp = true;
    bool largeKernelFix = false;
    double analogGain = 1;
    CTaskQueues* progress = nullptr;
};

// Passes the options on by position, so a change in the constructor's order has to be followed
// here. The fixed 10 is the integration time, which the log header test expects as 10.000000ms.
std::unique_ptr<CBayerNoiseReduction> MakeObject(const sObjectOptions& o = {})
{
    return std::make_unique<CBayerNoiseReduction>(0, o.bias, true, nullptr, o.largeKernelFix, o.noise, 10, 1,
                                                  o.analogGain, o.igp, o.twoByOne, o.progress, o.simd);
}

// A mosaic with the margins of a pass around its destination.
struct sMosaic {
    // Rows are stored without a gap, so the width is also the stride handed to the passes.
    int32_t width;
    int32_t height;
    std::vector<uint16_t> samples;
    // Row first, then column, with no bounds check. The casts to size_t come before the
    // multiplication.
    uint16_t& At(int32_t y, int32_t x) { return samples[size_t(y) * size_t(width) + size_t(x)]; }
    uint16_t At(int32_t y, int32_t x) const { return samples[size_t(y) * size_t(width) + size_t(x)]; }
};

sMosaic Flat(int32_t width, int32_t height, uint16_t value)
{
    return sMosaic{width, height, std::vector<uint16_t>(size_t(width) * size_t(height), value)};
}

// Gaussian noise around the mean, repeatable through the seed. Values are clamped before the cast,
// since a double outside the range of uint16_t has no defined conversion.
sMosaic Noisy(int32_t width, int32_t height, uint16_t mean, double sd, uint32_t seed)
{
    sMosaic m = Flat(width, height, mean);
    std::mt19937 rng(seed);
    std::normal_distribution<double> n(mean, sd);
    for (uint16_t& v : m.samples)
        v = uint16_t(std::clamp(n(rng), 0.0, 65535.0));
    return m;
}

// The pass in place over the whole mosaic.
int32_t RunInPlace(CBayerNoiseReduction& nr, sMosaic& m, bool second = false)
{
    // The same rectangle is source and destination, so samples within the margins have no full
    // window and are left as they were.
    const CXRect rect(0, 0, m.width, m.height);
    if (second)
        return nr.Run2P(m.samples.data(), rect, m.width, m.samples.data(), rect, m.width) ? 1 : 0;
    return nr.Run(m.samples.data(), rect, m.width, m.samples.data(), rect, m.width);
}

// The pass from the mosaic into a destination of the mosaic less the margins, filled first.
std::vector<uint16_t> RunOutOfPlace(CBayerNoiseReduction& nr, sMosaic& m, bool second = false, int32_t* ok = nullptr,
                                    uint16_t fill = 0xBEEF)
{
    // The destination is the source rectangle less the margins, in the same coordinates, but its
    // buffer is packed: output sample (y, x) belongs to mosaic sample (y + fMarginY, x +
    // fMarginX). The mosaic has to be larger than twice the margin, or the buffer size below goes
    // wrong.
    const CXRect src(0, 0, m.width, m.height);
    const CXRect dst(nr.fMarginX, nr.fMarginY, m.width - nr.fMarginX, m.height - nr.fMarginY);
    const int32_t w = dst.right - dst.left;
    // The fill value lets a caller tell samples the pass wrote from those it left alone.
    std::vector<uint16_t> out(size_t(w) * size_t(dst.bottom - dst.top), fill);
    const int32_t r = second ? (nr.Run2P(m.samples.data(), src, m.width, out.data(), dst, w) ? 1 : 0)
                             : nr.Run(m.samples.data(), src, m.width, out.data(), dst, w);
    if (ok != nullptr)
        *ok = r;
    return out;
}

// ---------------------------------------------------------------------------------------------
// The object: kernel sizes, margins, source rectangle, copies

TEST(BayerNoiseReductionObject, KernelSizesRoundedByMode)
{
    // The margin is the kernel plus 16, rounded down to a multiple of 16: 10 + 16 = 26 gives 16,
    // and 16 + 16 gives 32. fKernVecs8 is the kernel over 8 and fKernVecs16p1 the kernel over 16
    // plus one, both truncated, so kernel 6 has 0 and 1.
    struct sCase {
        int32_t forced;
        bool simd, twoByOne;
        int32_t kernel, vecs8, vecs16p1, margin;
    } cases[] = {
        {10, true, false, 16, 2, 2, 32},  {10, false, false, 10, 1, 1, 16}, {10, false, true, 16, 2, 2, 32},
        {11, false, false, 10, 1, 1, 16}, {40, true, false, 32, 4, 3, 48},  {6, false, false, 6, 0, 1, 16},
    };
    for (const sCase& c : cases) {
        // The key has to exist before MakeObject, as the constructor reads and rounds it: 11 drops
        // to the even 10 in scalar mode, while SIMD and two-by-one modes turn 10 into 16 and SIMD
        // cuts 40 to 32.
        ScopedDebugKey force("ForceNRKernelSize", c.forced);
        sObjectOptions o;
        o.simd = c.simd;
        o.twoByOne = c.twoByOne;
        auto nr = MakeObject(o);
        EXPECT_EQ(nr->fKernelSizeX, c.kernel) << c.forced << c.simd << c.twoByOne;
        EXPECT_EQ(nr->fKernelSizeY, c.kernel) << c.forced;
        EXPECT_EQ(nr->fKernVecs8, c.vecs8) << c.forced;
        EXPECT_EQ(nr->fKernVecs16p1, c.vecs16p1) << c.forced;
        EXPECT_EQ(nr->fMarginX, c.margin) << c.forced;
        EXPECT_EQ(nr->fMarginY, c.margin) << c.forced;
    }
}

TEST(BayerNoiseReductionObject, ConstructionDefaults)
{
    int32_t maxValue = 0;
    CBayerNoiseReduction nr(0, 0, false, &maxValue, false, 10, 10, 1, 1, true, false, nullptr, false);
    // The constructor also writes the maximum value out through the pointer it is given.
    EXPECT_EQ(maxValue, 32767);
    EXPECT_EQ(nr.fMaxValue, 32767);
    EXPECT_EQ(nr.fFileName, "Unknown File");
    EXPECT_EQ(nr.fChannels, 1);
    EXPECT_EQ(nr.fKernelStep, 16);
    EXPECT_EQ(nr.fKernelSizeX, 16);  // low noise: the smallest computed kernel
    EXPECT_FALSE(nr.fUseSqrt);
    EXPECT_TRUE(nr.f4PixelLooping);
    EXPECT_EQ(nr.fMinLumaThr, 2);
    EXPECT_EQ(nr.fMinLumaGrThr, 2);
    EXPECT_EQ(nr.fMaxRefLevel, 128.0);
    EXPECT_FALSE(nr.fUseSumLuma);
    ScopedDebugKey sum("NrUseSumLuma");
    // The temporary object is built while the key is alive, which is when the flag is read.
    EXPECT_TRUE(MakeObject()->fUseSumLuma);
}

TEST(BayerNoiseReductionObject, SetKernelSizeDoesNotRound)
{
    auto nr = MakeObject();
    nr->SetKernelSize(32);
    EXPECT_EQ(nr->fMarginX, 48);
    EXPECT_EQ(nr->fMarginY, 48);
    EXPECT_EQ(nr->fKernVecs8, 4);
    EXPECT_EQ(nr->fKernVecs16p1, 3);
    // A size of 20 is kept as it is, and the margins are worked out anew: 20 + 16 = 36, rounded
    // down to 32.
    nr->SetKernelSize(20);
    EXPECT_EQ(nr->fKernelSizeX, 20);
    EXPECT_EQ(nr->fMarginX, 32);
    EXPECT_EQ(nr->fMarginY, 32);
}

TEST(BayerNoiseReductionObject, MarginKeys)
{
    {
        // A forced margin is taken as it stands, without rounding to 16, and for one axis only: Y
        // keeps its computed 32.
        ScopedDebugKey force("NrForceMarginSizeX", 7);
        auto nr = MakeObject();
        EXPECT_EQ(nr->fMarginX, 7);
        EXPECT_EQ(nr->fMarginY, 32);
    }
    {
        ScopedDebugKey extra("BayerNRExtraMargin", 3);
        EXPECT_EQ(CBayerNoiseReduction::GetExtraMargin(), 3);
        auto nr = MakeObject();
        EXPECT_EQ(nr->fMarginX, 16);  // (16 + 3) rounded down to 16
    }
    // The first key is out of scope again, so the default extra margin of 16 is back.
    EXPECT_EQ(CBayerNoiseReduction::GetExtraMargin(), 16);
}

// The margin of 48 is put around the destination, then left and top move out by one where they
// miss the phase, and right and bottom move out where a side would be odd.
TEST(BayerNoiseReductionObject, SourceRectStartsOnThePhaseWithEvenSides)
{
    auto nr = MakeObject();
    nr->SetKernelSize(32);
    // First row: top is 11 - 48 = -37, moved to -38 for phase 0; bottom is 31 + 48 = 79, which
    // would make 117 rows, so it becomes 80. Second row: phase 1 moves left from -38 to -39 and
    // right from 78 to 79, while top stays at -37. Negative edges are kept, as nothing is clipped
    // to an image.
    struct sCase {
        CXRect dst;
        int32_t refX, refY;
        CXRect expected;
    } cases[] = {
        {CXRect(10, 11, 30, 31), 0, 0, CXRect(-38, -38, 78, 80)},
        {CXRect(10, 11, 30, 31), 1, 1, CXRect(-39, -37, 79, 79)},
        {CXRect(0, 0, 100, 50), 0, 0, CXRect(-48, -48, 148, 98)},
    };
    for (const sCase& c : cases) {
        const CXRect r = nr->GetSourceRect(c.dst, c.refX, c.refY);
        EXPECT_EQ(r.left, c.expected.left);
        EXPECT_EQ(r.top, c.expected.top);
        EXPECT_EQ(r.right, c.expected.right);
        EXPECT_EQ(r.bottom, c.expected.bottom);
        EXPECT_EQ((r.right - r.left) % 2, 0);
        EXPECT_EQ((r.bottom - r.top) % 2, 0);
    }
}

TEST(BayerNoiseReductionObject, CopyTakesTheSecondPassBlockButNotTheReferenceCeiling)
{
    auto nr = MakeObject();
    nr->fUseSqrt = true;
    nr->Init1P(1.0);
    nr->Init2PSqrt(0);
    // Set after the Init calls and away from the defaults of 128 and 2, so that the checks can
    // tell a member taken over from one set afresh.
    nr->fMaxRefLevel = 256;
    nr->fMinLumaThr = 5;
    nr->fP2BlBlAtGreenAvgThr = 3.5;
    std::vector<uint16_t> buffer(64 * 64, 0);
    // One buffer serves as source and destination, and the new object is expected to own a copy of
    // the source.
    CBayerNoiseReduction copy(*nr, buffer.data(), 64, 64, 64, buffer.data(), 64, 64, 64);
    EXPECT_EQ(copy.fMaxRefLevel, 128.0);
    EXPECT_TRUE(copy.fUseSqrt);
    EXPECT_TRUE(copy.fIgp);
    EXPECT_EQ(copy.fMaxDiff4Thr, 32767);
    EXPECT_EQ(copy.fMinDiff14Thr, 2);
    EXPECT_EQ(copy.fMinLumaThr, 5);
    EXPECT_EQ(copy.fP2BlBlAtGreenAvgThr, 3.5);
    EXPECT_EQ(copy.fLumaRelThr, 0.0);  // thresholds are not taken over
    EXPECT_EQ(copy.fPatternThr, 0);
    // The channel limit is the exception among the thresholds: it is taken over, while the pattern
    // limit starts at 0.
    EXPECT_EQ(copy.fChannelThr, nr->fChannelThr);
    EXPECT_EQ(copy.fMarginX, nr->fMarginX);
    EXPECT_TRUE(copy.fOwnsSrcCopy);
    EXPECT_EQ(copy.fLogFile, nullptr);
}

// Level 2 is just below the level 3 at which the header test expects the file, so the two tests
// together fix where logging starts.
TEST(BayerNoiseReductionObject, NoLogFileWithoutTheLevel)
{
    const std::string path = Paths::LogsFolder() + "/BayerLog.txt";
    const auto sizeBefore = std::filesystem::exists(path) ? std::filesystem::file_size(path) : 0;
    {
        ScopedDebugKey level("LogNr", 2);
        auto nr = MakeObject();
        nr->Init1P(1.0);
        EXPECT_EQ(nr->fLogFile, nullptr);
    }
    const auto sizeAfter = std::filesystem::exists(path) ? std::filesystem::file_size(path) : 0;
    // Other test programs may append at the same time; this object wrote nothing of its own.
    EXPECT_GE(sizeAfter, sizeBefore);
    auto nr = MakeObject();
    EXPECT_EQ(nr->fLogFile, nullptr);
}

// ---------------------------------------------------------------------------------------------
// First-pass parameters

struct sThresholds {
    int32_t luma, channel, pattern, pattern2;
};

// Uses EXPECT, so that one wrong threshold does not hide the other three; the text names the table
// row in the message.
void ExpectThresholds(const CBayerNoiseReduction& nr, const sThresholds& t, const std::string& what)
{
    EXPECT_EQ(nr.fLumaThr, t.luma) << what;
    EXPECT_EQ(nr.fChannelThr, t.channel) << what;
    EXPECT_EQ(nr.fPatternThr, t.pattern) << what;
    EXPECT_EQ(nr.fPatternThr2, t.pattern2) << what;
}

// The limits scale with noise and are truncated: at noise 100 the second pattern limit is 110 x
// sqrt(2) = 155.56, stored as 155, and a factor of 0.5 gives 77. At noise 5000 luma and channel
// stop at 8192 while the pattern limit is still 50 x 110 = 5500. At noise 1 the pattern limit of
// 1.1 is raised to 2.
TEST(BayerFirstPassParameters, ValueTable)
{
    struct sCase {
        const char* name;
        double noise;
        int32_t bias;
        double scalings;  // both, on entry; 0 keeps the constructor's
        bool old, igp, fix;
        int32_t kernel;
        double gain;
        const char* key;
        sThresholds expected;
    } cases[] = {
        {"NL 100", 100, 0, 1, false, true, false, 16, 1, nullptr, {270, 300, 110, 155}},
        {"NL 100 old", 100, 0, 1, true, true, false, 16, 1, nullptr, {270, 300, 110, 155}},
        {"bias 4", 100, 4, 1.3333333333333335, false, true, false, 16, 1, nullptr, {428, 1600, 293, 414}},
        {"bias 4 igp factor", 100, 4, 1.3333333333333335, false, true, false, 16, 1, "UseigpNfBiasFactor",
         {403, 1600, 293, 414}},
        {"bias 4 old igp", 100, 4, 1.3333333333333335, true, true, false, 16, 1, nullptr, {403, 400, 164, 231}},
        {"fix gain 16", 100, 0, 1, false, true, true, 32, 16, nullptr, {192, 483, 160, 240}},
        {"fix gain 8", 100, 0, 1, false, true, true, 32, 8, nullptr, {231, 391, 135, 197}},
        {"fix kernel 16", 100, 0, 1, false, true, true, 16, 16, nullptr, {270, 300, 110, 155}},
        {"NL 1", 1, 0, 1, false, true, false, 16, 1, nullptr, {2, 3, 2, 2}},
        {"NL 5000", 5000, 0, 1, false, true, false, 16, 1, nullptr, {8192, 8192, 5500, 7778}},
        {"NRThrFact 0.5", 100, 0, 1, false, true, false, 16, 1, "NRThrFact", {135, 150, 55, 77}},
    };
    for (const sCase& c : cases) {
        // Owned by the loop body, so the key covers both the constructor and the Init call and is
        // gone before the next row.
        std::unique_ptr<ScopedDebugKey> key;
        if (c.key != nullptr)
            key = std::make_unique<ScopedDebugKey>(c.key, std::string(c.key) == "NRThrFact" ? 0.5 : 1);
        sObjectOptions o;
        o.noise = c.noise;
        o.bias = c.bias;
        o.igp = c.igp;
        o.largeKernelFix = c.fix;
        o.analogGain = c.gain;
        auto nr = MakeObject(o);
        nr->SetKernelSize(c.kernel);
        // The scalings have to be set between construction and Init1P, which multiplies them into
        // the limits: with 1.3333 and bias 4 the channel limit is 300 x 5.3333 = 1600.
        nr->fScalingChannel = nr->fScalingAverages = c.scalings;
        if (c.old)
            nr->Init1POldBiasScale();
        else
            nr->Init1P(1.0);
        ExpectThresholds(*nr, c.expected, c.name);
        EXPECT_EQ(nr->fStepX, 2) << c.name;
        EXPECT_EQ(nr->fPatternDiv, 3) << c.name;
        if (std::string(c.name) == "bias 4") {
            // Init1P writes the scaled value back into the field: 1.3333 on entry becomes four
            // times that with a bias of 4.
            EXPECT_DOUBLE_EQ(nr->fScalingChannel, 5.333333333333335);
        }
    }
}

// A bias of 40 drives the factors to their ceilings: the channel limit stops at 8192, the pattern
// scaling at 32 and the scaling of the averages at 4.
TEST(BayerFirstPassParameters, LargeBiasCapsTheFactors)
{
    sObjectOptions o;
    o.bias = 40;
    auto nr = MakeObject(o);
    nr->fScalingChannel = nr->fScalingAverages = 1;
    nr->Init1P(1.0);
    EXPECT_EQ(nr->fChannelThr, 8192);
    EXPECT_NEAR(nr->fPatternScaling, 32, 1e-9);
    EXPECT_NEAR(nr->fScalingAverages, 4.0, 1e-9);
    o.bias = -4;
    auto weak = MakeObject(o);
    weak->fScalingChannel = weak->fScalingAverages = 1;
    weak->Init1P(1.0);
    // The bounds 300, 110 and 270 are the limits of the same noise without bias, from the first
    // row of the value table; a negative bias has to give smaller ones.
    EXPECT_LT(weak->fChannelThr, 300);
    EXPECT_LT(weak->fPatternThr, 110);
    EXPECT_LT(weak->fLumaThr, 270);
}

TEST(BayerFirstPassParameters, BayerLogHeaderInTheLogsFolder)
{
    const std::string path = Paths::LogsFolder() + "/BayerLog.txt";
    {
        ScopedDebugKey level("LogNr", 3);
        sObjectOptions o;
        // An unusual noise level, so that the header can be told from others in the shared file.
        o.noise = 123.25;
        auto nr = MakeObject(o);
        nr->fScalingChannel = nr->fScalingAverages = 1;
        nr->Init1P(1.0);
        ASSERT_NE(nr->fLogFile, nullptr);
        EXPECT_EQ(nr->fLogFile->GetPath(), path);
    }
    // Read after the inner block has destroyed the object and with it the log file, so that
    // buffered text has reached the disk.
    const std::string text = lgtest::ReadFile(path);
    const std::string header =
        "Image FileName=Unknown File, IntegrationTime = 10.000000ms, Sensorgain=1.000000 IGP=ON SignShift=ON "
        "Build=Release\nNoiseLevel=  123.25, Scaling_channel=       1 Scaling_averages=       1\n";
    EXPECT_NE(text.find(header), std::string::npos) << text;
}

// ---------------------------------------------------------------------------------------------
// Second-pass parameters

TEST(BayerSecondPassParameters, LinearTable)
{
    // With level 128 the luma limit is 29 x 128 / 65536 at noise 40 and is capped at 32 x 128 /
    // 65536 = 0.0625 at noise 100. The other limits are multiples of it: 1.25 for green, 4.6875
    // for the channel and 2.8125 for the second pattern limit. Without igp the channel limit
    // doubles, and the 1.25 moves from green to the pattern limits.
    struct sCase {
        const char* name;
        double noise;
        bool igp;
        double luma, green, channel, pattern, greenGreen, pattern2;
    } cases[] = {
        {"NL 40 igp", 40, true, 0.056640625, 0.07080078125, 0.2655029296875, 0.056640625, 0.056640625,
         0.1593017578125},
        {"NL 40", 40, false, 0.056640625, 0.056640625, 0.531005859375, 0.07080078125, 1.0, 0.1593017578125},
        {"NL 100 capped", 100, true, 0.0625, 0.078125, 0.29296875, 0.0625, 0.0625, 0.17578125},
    };
    for (const sCase& c : cases) {
        sObjectOptions o;
        o.noise = c.noise;
        o.igp = c.igp;
        auto nr = MakeObject(o);
        nr->fMaxRefLevel = 256;  // not consulted by the linear mode
        nr->Init2P(0);
        EXPECT_DOUBLE_EQ(nr->fLumaLinThr, c.luma) << c.name;
        EXPECT_DOUBLE_EQ(nr->fLumaGrLinThr, c.green) << c.name;
        EXPECT_DOUBLE_EQ(nr->fChannelRelThr, c.channel) << c.name;
        for (double v : {nr->fGrGrAtRedRelThr, nr->fBlBlAtRedRelThr, nr->fGrGrAtBlueRelThr, nr->fRdRdAtBlueRelThr})
            EXPECT_DOUBLE_EQ(v, c.pattern) << c.name;
        EXPECT_DOUBLE_EQ(nr->fGrGrAtGrRelThr, c.greenGreen) << c.name;
        EXPECT_DOUBLE_EQ(nr->fRdRdAtGreenRelThr, c.pattern2) << c.name;
        EXPECT_DOUBLE_EQ(nr->fBlBlAtGreenRelThr, c.pattern2) << c.name;
        EXPECT_EQ(nr->fMaxRefLevel, 256) << c.name;
    }
}

TEST(BayerSecondPassParameters, SquareRootTable)
{
    struct sCase {
        // The relative limit is 64 times the linear one, 0.056640625 x 64 = 3.625. Unlike the
        // linear mode, this one follows fMaxRefLevel: doubling it to 256 doubles both limits.
        double noise, maxRef, luma, rel;
    } cases[] = {{40, 128, 0.056640625, 3.625}, {100, 128, 0.0625, 4.0}, {100, 256, 0.125, 8.0}};
    for (const sCase& c : cases) {
        sObjectOptions o;
        o.noise = c.noise;
        auto nr = MakeObject(o);
        nr->fMaxRefLevel = c.maxRef;
        nr->Init2PSqrt(0);
        EXPECT_DOUBLE_EQ(nr->fLumaLinThr, c.luma) << c.noise << " " << c.maxRef;
        EXPECT_DOUBLE_EQ(nr->fLumaRelThr, c.rel) << c.noise << " " << c.maxRef;
        EXPECT_DOUBLE_EQ(nr->fGrGrAtRedRelThr, 0.5);
        EXPECT_DOUBLE_EQ(nr->fRdRdAtGreenRelThr, 1.0);
        EXPECT_DOUBLE_EQ(nr->fDiff4Thr, 3.0);
        EXPECT_EQ(nr->fMaxDiff24Thr, 32767);
        EXPECT_EQ(nr->fMinDiff14Thr, 2);
        EXPECT_EQ(nr->fMinLumaThr, 2);
        EXPECT_EQ(nr->fChannelRelThr, 9999.0);
    }
}

// The gain is 2 to the power of a quarter of the bias sum. Linear mode truncates 3.7 to 3, giving
// 2^(5/4) = 2.378; square-root mode keeps the fraction, giving 2^(5.7/4) = 2.685.
TEST(BayerSecondPassParameters, IsoBiasTruncatedInLinearModeOnly)
{
    sObjectOptions o;
    o.noise = 100;
    o.bias = 2;
    auto linear = MakeObject(o);
    linear->Init2P(3.7);
    // finalBias 5: L = 2.3784142300054416 at level 128; the channel limit reaches its cap.
    EXPECT_DOUBLE_EQ(linear->fLumaLinThr, 32 * 2.3784142300054416 * 128 / 65536);
    EXPECT_EQ(linear->fChannelRelThr, 1.0);
    auto root = MakeObject(o);
    root->Init2PSqrt(3.7);
    EXPECT_NEAR(root->fLumaLinThr, 32 * 2.6851450055605266 * 128 / 65536, 1e-12);

    auto negative = MakeObject(o);
    // Truncation goes towards zero: -1.5 becomes -1, and 2 - 1 = 1, where rounding down would give
    // 0.
    negative->Init2P(-1.5);  // finalBias 1
    EXPECT_DOUBLE_EQ(negative->fLumaLinThr, 32 * 1.189207115002721 * 128 / 65536);
    auto negativeRoot = MakeObject(o);
    negativeRoot->Init2PSqrt(-1.5);  // finalBias 0.5
    EXPECT_NEAR(negativeRoot->fLumaLinThr, 32 * std::pow(1.189207115002721, 0.5) * 128 / 65536, 1e-12);
}

TEST(BayerSecondPassParameters, KeysOverride)
{
    {
        // One key, two treatments: linear mode limits 2.7 to 1.0, while square-root mode ends with
        // 2.0.
        ScopedDebugKey channel("NRChannelRelThr", 2.7);
        auto linear = MakeObject();
        linear->Init2P(0);
        EXPECT_EQ(linear->fChannelRelThr, 1.0);
        auto root = MakeObject();
        root->Init2PSqrt(0);
        EXPECT_EQ(root->fChannelRelThr, 2.0);
    }
    {
        // Both modes take the level from the key, but linear mode uses it for the calculation
        // alone and leaves fMaxRefLevel at 128, while square-root mode stores it.
        ScopedDebugKey ref("NRmaxrefLevel", 64);
        auto linear = MakeObject();
        linear->Init2P(0);
        EXPECT_DOUBLE_EQ(linear->fLumaLinThr, 32.0 * 64 / 65536);
        EXPECT_EQ(linear->fMaxRefLevel, 128.0);
        auto root = MakeObject();
        root->Init2PSqrt(0);
        EXPECT_EQ(root->fMaxRefLevel, 64.0);
    }
    {
        // The luma floor from the key does not carry over to the green floor, which stays at 2,
        // and the Diff14 limit keeps its fraction.
        ScopedDebugKey floor("NrMinLumaThr", 7);
        ScopedDebugKey diff("NRDiff14Thr", 1.5);
        auto root = MakeObject();
        root->Init2PSqrt(0);
        EXPECT_EQ(root->fMinLumaThr, 7);
        EXPECT_EQ(root->fMinLumaGrThr, 2);
        EXPECT_EQ(root->fDiff14Thr, 1.5);
    }
}

// ---------------------------------------------------------------------------------------------
// First pass

// A 4 x 4 kernel over a flat mosaic of 1000 with the thresholds of the worked example.
std::unique_ptr<CBayerNoiseReduction> SmallKernelPass()
{
    // The key ends with this function, but the kernel size and margins read from it stay in the
    // returned object.
    ScopedDebugKey force("ForceNRKernelSize", 4);
    auto nr = MakeObject();
    nr->Init1P(1.0);
    // These have to follow Init1P, which would otherwise overwrite them with the limits computed
    // for noise 100.
    nr->fLumaThr = 100;
    nr->fChannelThr = 50;
    nr->fPatternThr = nr->fPatternThr2 = 50;
    return nr;
}

// The centre quad of a 40 x 40 mosaic with an odd site-00 sample, out of place.
std::vector<uint16_t> CentreQuadWith(int32_t dy, int32_t dx, uint16_t value, uint16_t centre = 1000)
{
    auto nr = SmallKernelPass();
    EXPECT_EQ(nr->fMarginX, 16);
    // With margins of 16 the output is 8 x 8, and mosaic sample (20, 20) lands at output (4, 4),
    // index 4 * w + 4.
    sMosaic m = Flat(40, 40, 1000);
    m.At(20, 20) = centre;
    // A zero offset stands for no neighbour change: the value is then ignored, and only the centre
    // differs from the rest.
    if (dy != 0 || dx != 0)
        m.At(20 + dy, 20 + dx) = value;
    const std::vector<uint16_t> out = RunOutOfPlace(*nr, m);
    const int32_t w = 40 - 32;
    return {out[size_t(4 * w + 4)], out[size_t(4 * w + 5)], out[size_t(5 * w + 4)], out[size_t(5 * w + 5)]};
}

// A 4 x 4 kernel gives site 00 nine candidates, at offsets -4, -2 and 0 on both axes. A neighbour
// of 1020 inside the window gives (8 x 1000 + 1020) / 9 = 1002; at +2 or +4 it is outside and
// changes nothing. A difference of 60 is above the limit of 50, so a neighbour of 1060 is left
// out, and a centre of 1060 finds no partner and keeps its value.
TEST(BayerFirstPass, WindowReachesFurtherUpAndLeft)
{
    const std::vector<uint16_t> others{1000, 1000, 1000};
    struct sCase {
        int32_t dy, dx;
        uint16_t value, centre, expected;
    } cases[] = {
        {-2, 0, 1020, 1000, 1002}, {0, -4, 1020, 1000, 1002}, {2, 0, 1020, 1000, 1000},
        {0, 4, 1020, 1000, 1000},  {-2, 0, 1060, 1000, 1000}, {0, 0, 0, 1060, 1060},
    };
    for (const sCase& c : cases) {
        const std::vector<uint16_t> q = CentreQuadWith(c.dy, c.dx, c.value, c.centre);
        EXPECT_EQ(q[0], c.expected) << c.dy << "," << c.dx << " " << c.value;
        EXPECT_EQ(std::vector<uint16_t>(q.begin() + 1, q.end()), others) << c.dy << "," << c.dx;
    }
}

TEST(BayerFirstPass, TwoAcceptedSamplesTruncate)
{
    auto nr = SmallKernelPass();
    // Every site-00 sample far off except the centre (10) and one above it (11).
    sMosaic m = Flat(40, 40, 10);
    for (int32_t y = 0; y < 40; y += 2)
        for (int32_t x = 0; x < 40; x += 2)
            m.At(y, x) = 5000;
    m.At(20, 20) = 10;
    m.At(18, 20) = 11;
    const std::vector<uint16_t> out = RunOutOfPlace(*nr, m);
    // Only the centre and the sample two rows above it are close enough: (10 + 11) / 2 = 10.5 is
    // stored as 10, so the division truncates instead of rounding.
    EXPECT_EQ(out[size_t(4 * 8 + 4)], 10);
}

TEST(BayerFirstPass, IdentityCases)
{
    const sMosaic noisy = Noisy(64, 64, 2000, 60, 7);
    {
        // Kernel 2: the window is empty and every quad is copied.
        ScopedDebugKey force("ForceNRKernelSize", 2);
        auto nr = MakeObject();
        nr->Init1P(1.0);
        // Makes sure the key took effect; with a larger kernel the comparison below would fail for
        // another reason.
        ASSERT_EQ(nr->fKernelSizeY, 2);
        sMosaic m = noisy;
        const std::vector<uint16_t> out = RunOutOfPlace(*nr, m);
        for (int32_t y = 0; y < 64 - 32; ++y)
            for (int32_t x = 0; x < 64 - 32; ++x)
                ASSERT_EQ(out[size_t(y * 32 + x)], m.At(y + 16, x + 16)) << y << "," << x;
    }
    {
        // All thresholds 0: no test passes.
        ScopedDebugKey factor("NRThrFact", 0);
        auto nr = MakeObject();
        nr->Init1P(1.0);
        ASSERT_EQ(nr->fLumaThr, 0);
        sMosaic m = noisy;
        // In place, with every sample compared: a quad for which no candidate is accepted has to
        // keep its own values, not become 0.
        RunInPlace(*nr, m);
        EXPECT_EQ(m.samples, noisy.samples);
    }
    {
        // A flat mosaic stays flat.
        auto nr = MakeObject();
        nr->Init1P(1.0);
        // A 96 x 96 mosaic leaves 32 x 32 samples inside the margins, so sums and divisions do
        // take place and have to give back 3333 exactly.
        sMosaic m = Flat(96, 96, 3333);
        EXPECT_EQ(RunInPlace(*nr, m), 1);
        EXPECT_EQ(m.samples, Flat(96, 96, 3333).samples);
    }
}

TEST(BayerFirstPass, InPlaceKeepsTheMarginsAndOutOfPlaceMapsRows)
{
    sObjectOptions o;
    o.noise = 60;
    auto nr = MakeObject(o);
    nr->Init1P(1.0);
    ASSERT_EQ(nr->fMarginX, 32);
    const sMosaic noisy = Noisy(100, 90, 1500, 50, 11);
    sMosaic inPlace = noisy;
    ASSERT_EQ(RunInPlace(*nr, inPlace), 1);
    int32_t changed = 0;
    for (int32_t y = 0; y < 90; ++y) {
        for (int32_t x = 0; x < 100; ++x) {
            // The margins are 32 samples on every side. Here the old value has to survive, while
            // inside them changes are just counted.
            const bool margin = y < 32 || x < 32 || y >= 90 - 32 || x >= 100 - 32;
            if (margin) {
                ASSERT_EQ(inPlace.At(y, x), noisy.At(y, x)) << y << "," << x;
            } else {
                changed += inPlace.At(y, x) != noisy.At(y, x) ? 1 : 0;
            }
        }
    }
    // The inner area is 26 rows by 36 columns, 936 samples, of which more than half have to
    // change; a pass that did nothing would fail here.
    EXPECT_GT(changed, 26 * 36 / 2);

    auto other = MakeObject(o);
    other->Init1P(1.0);
    sMosaic source = noisy;
    const std::vector<uint16_t> out = RunOutOfPlace(*other, source);
    // An out-of-place run has to leave its source as it was.
    EXPECT_EQ(source.samples, noisy.samples);
    for (int32_t y = 0; y < 90 - 64; ++y)
        for (int32_t x = 0; x < 100 - 64; ++x)
            ASSERT_EQ(out[size_t(y * 36 + x)], inPlace.At(y + 32, x + 32)) << y << "," << x;
}

TEST(BayerFirstPass, OddDestinationIsNotOverrun)
{
    auto nr = MakeObject();
    nr->Init1P(1.0);
    sMosaic m = Noisy(100, 100, 1500, 40, 3);
    // A destination of 35 x 33 samples inside a larger buffer: nothing beyond it is written.
    std::vector<uint16_t> out(size_t(40) * 40, 0xBEEF);
    const CXRect src(0, 0, 100, 100);
    // The pass works on quads of two by two, so with 35 columns and 33 rows the last quads stick
    // out of the destination on the right and at the bottom.
    const CXRect dst(0, 0, 35, 33);
    ASSERT_EQ(nr->Run(m.samples.data(), src, 100, out.data(), dst, 40), 1);
    for (int32_t y = 0; y < 40; ++y)
        for (int32_t x = 0; x < 40; ++x) {
            const bool outside = y >= 33 || x >= 35;
            // An equality of two conditions checks both directions: samples outside keep the
            // filler, samples inside are overwritten. It works because noise around 1500 does not
            // come near 0xBEEF, 48879.
            ASSERT_EQ(out[size_t(y * 40 + x)] == 0xBEEF, outside) << y << "," << x;
        }
}

TEST(BayerFirstPass, LogsAndStatistics)
{
    const std::string path = Paths::LogsFolder() + "/BayerLog.txt";
    {
        ScopedDebugKey level("LogNr", 3);
        sObjectOptions o;
        o.noise = 77.5;
        auto nr = MakeObject(o);
        nr->Init1P(1.0);
        sMosaic m = Noisy(80, 80, 1200, 30, 5);
        std::vector<uint16_t> out = RunOutOfPlace(*nr, m);
        // The scalar loop makes no destination image, so there are no statistics.
        EXPECT_TRUE(nr->LogStatsAfterNr());
        // Wraps the 16 x 16 output as the destination image by hand, so that the statistics have
        // something to measure. The log object does not need it to return true, as the call before
        // shows.
        nr->fDstImage = std::make_unique<CMosaicImage>(16, 16, 1, 1, CGenImage::kWrap, out.data(), -1, 0);
        EXPECT_TRUE(nr->LogStatsAfterNr());
        EXPECT_GT(nr->fStatsBefore[0].sd, nr->fStatsAfter[0].sd);
        // The 16 x 16 output holds 256 samples, a quarter of them for each of the four sites.
        EXPECT_EQ(nr->fStatsAfter[0].count, 64u);
    }
    const std::string text = lgtest::ReadFile(path);
    // The text stops before the time, which differs from run to run.
    EXPECT_NE(text.find("Scalar BayerNoiseReduction of 16x16 pixels KernSize=16x16 took "), std::string::npos);
    EXPECT_NE(text.find("After NR:\n channel     mean   stdDev  minimae  maximae stdDevDiff\n"), std::string::npos);
    EXPECT_NE(text.find("     Red "), std::string::npos);
    EXPECT_NE(text.find("  Green2 "), std::string::npos);

    ScopedDebugKey level("LogNr", 4);
    gDebugManager->ClearLogLines();
    auto nr = MakeObject();
    nr->Init1P(1.0);
    sMosaic m = Flat(80, 80, 1200);
    std::vector<uint16_t> out = RunOutOfPlace(*nr, m);
    // Without its file the object's table is expected in the debug log, where it has no columns
    // for minimum and maximum.
    nr->fLogFile.reset();
    nr->fDstImage = std::make_unique<CMosaicImage>(16, 16, 1, 1, CGenImage::kWrap, out.data(), -1, 0);
    nr->LogStatsAfterNr();
    EXPECT_TRUE(lgtest::LogContains("After NR:\n channel     mean   stdDev stdDevDiff"));
    // A flat mosaic of 1200 has no deviation before or after the pass, so both the deviation and
    // its difference are 0.
    EXPECT_TRUE(lgtest::LogContains("   Blue     1200        0        0"));
}

TEST(BayerFirstPass, RefusedInput)
{
    gDebugManager->ClearLogLines();
    auto nr = MakeObject();
    nr->Init1P(1.0);
    std::vector<uint16_t> out(64, 0xBEEF);
    // Both passes check for a missing source before they write, and each reports it under its own
    // name.
    EXPECT_EQ(nr->Run(nullptr, CXRect(0, 0, 80, 80), 80, out.data(), CXRect(0, 0, 8, 8), 8), 0);
    EXPECT_TRUE(lgtest::LogContains("BayerNoiseReduction::Run(): Image Buffer allocation failure!"));
    sMosaic m = Flat(80, 80, 100);
    // A rectangle wider than its stride, and a negative size.
    EXPECT_EQ(nr->Run(m.samples.data(), CXRect(0, 0, 81, 80), 80, out.data(), CXRect(0, 0, 8, 8), 8), 0);
    // The right edge lies left of the left edge, so width and height come to -8; this has to end
    // in a refusal and not in a huge unsigned size.
    EXPECT_EQ(nr->Run(m.samples.data(), CXRect(0, 0, 80, 80), 80, out.data(), CXRect(8, 8, 0, 0), 8), 0);
    EXPECT_FALSE(nr->Run2P(nullptr, CXRect(0, 0, 80, 80), 80, out.data(), CXRect(0, 0, 8, 8), 8));
    EXPECT_TRUE(lgtest::LogContains("NoiseReduction::Run2P(): Image Buffer allocation failure!"));
    EXPECT_EQ(out, std::vector<uint16_t>(64, 0xBEEF));
}

// For kernel 16 the first pass needs 17 columns and 15 rows of margin, the second 18 of both, as
// its window reaches equally far each way. The rows come in pairs, the smallest margin accepted
// and the one just below it. The axis that is not forced keeps its 32.
TEST(BayerFirstPass, ForcedMarginsBelowTheWindowAreRefused)
{
    struct sCase {
        const char* key;
        double value;
        bool second;
        bool accepted;
    } cases[] = {
        {"NrForceMarginSizeX", 17, false, true},  {"NrForceMarginSizeX", 16, false, false},
        {"NrForceMarginSizeY", 15, false, true},  {"NrForceMarginSizeY", 14, false, false},
        {"NrForceMarginSizeX", 18, true, true},   {"NrForceMarginSizeX", 17, true, false},
        {"NrForceMarginSizeY", 18, true, true},   {"NrForceMarginSizeY", 17, true, false},
    };
    for (const sCase& c : cases) {
        ScopedDebugKey key(c.key, c.value);
        auto nr = MakeObject();
        nr->Init1P(1.0);
        // Both passes get their limits, so that a refusal can come from the margin alone.
        nr->Init2PSqrt(0);
        ASSERT_EQ(nr->fKernelSizeX, 16);
        sMosaic m = Noisy(70, 70, 900, 20, 1);
        // Starts at a value neither pass returns, so that a result that was not filled in cannot
        // pass for a refusal.
        int32_t ok = -1;
        const std::vector<uint16_t> out = RunOutOfPlace(*nr, m, c.second, &ok);
        EXPECT_EQ(ok != 0, c.accepted) << c.key << " " << c.value << " " << c.second;
        if (!c.accepted) {
            EXPECT_EQ(out, std::vector<uint16_t>(out.size(), 0xBEEF)) << c.key;
        }
    }
}

// Stands in for a user who cancels during a run: the first n - 1 questions are answered with no,
// the n-th and later ones with yes.
class CCancelAfter : public CTaskQueues {
public:
    explicit CCancelAfter(int32_t n) : n_(n) { SetTotal(1000); }
    // Asking has a side effect, the count, so a test must not call this itself before it reads
    // asked_.
    bool IsCancelled() override { return ++asked_ >= n_; }
    int32_t asked_ = 0;

private:
    int32_t n_;
};

TEST(BayerFirstPass, CancelStopsAtTheNextCheckAndBaseMoves)
{
    for (bool second : {false, true}) {
        // Margins 32: the first check comes after the row pair at 32, the second at 64.
        CCancelAfter progress(2);
        sObjectOptions o;
        // The object keeps a plain pointer, so the progress object is declared first and outlives
        // it.
        o.progress = &progress;
        o.noise = 60;
        auto nr = MakeObject(o);
        nr->Init1P(1.0);
        nr->Init2P(0);
        ASSERT_EQ(nr->fMarginY, 32);
        sMosaic m = Noisy(96, 200, 1500, 30, 9);
        int32_t ok = 0;
        const std::vector<uint16_t> out = RunOutOfPlace(*nr, m, second, &ok, 0xBEEF);
        // A cancelled run still returns success; a caller has to ask the progress object to learn
        // that the output is incomplete.
        EXPECT_EQ(ok, 1) << second;
        EXPECT_EQ(progress.asked_, 2) << second;
        const int32_t w = 96 - 64;
        for (int32_t y = 0; y < 200 - 64; ++y) {
            const bool written = out[size_t(y * w + 5)] != 0xBEEF;
            // Row pairs starting at 32 up to 64 are written, mosaic rows 32 to 65 or output rows 0
            // to 33. Later rows keep the filler; column 5 stands for its whole row.
            ASSERT_EQ(written, y + 32 <= 65) << y << " " << second;
        }
        uint16_t done = 0, total = 0;
        progress.ReadProgress(done, total);
        EXPECT_EQ(done, 1) << second;  // 32 / 32 before the cancel
    }
}

// The result must not depend on how the rows are split among threads. With margins of 32 there are
// 69 rows to share out, an odd number that divides evenly by neither 8 nor a row pair. In place
// this also means that a band must not read rows its neighbour has already filtered.
TEST(BayerFirstPass, BandsEqualOneThread)
{
    const sMosaic noisy = Noisy(150, 133, 3000, 80, 21);
    for (bool second : {false, true}) {
        for (bool inPlace : {false, true}) {
            std::vector<uint16_t> reference;
            // One thread has to come first, since its output is the reference for the other
            // counts.
            for (int32_t threads : {1, 3, 8}) {
                auto nr = MakeObject();
                nr->Init1P(1.0);
                nr->fUseSqrt = true;
                nr->Init2PSqrt(0);
                nr->SetThreadCount(threads);
                sMosaic m = noisy;
                std::vector<uint16_t> out;
                if (inPlace) {
                    RunInPlace(*nr, m, second);
                    out = m.samples;
                } else {
                    out = RunOutOfPlace(*nr, m, second);
                }
                if (threads == 1)
                    reference = out;
                else
                    EXPECT_EQ(out, reference) << threads << " " << second << " " << inPlace;
            }
        }
    }
}

TEST(BayerFirstPass, SimdObjectsWithKernelsBelow8RunTheScalarLoop)
{
    gDebugManager->ClearLogLines();
    const sMosaic noisy = Noisy(96, 96, 2500, 60, 17);
    std::vector<uint16_t> results[2];
    for (int32_t simd = 0; simd < 2; ++simd) {
        sObjectOptions o;
        o.simd = simd == 1;
        auto nr = MakeObject(o);
        nr->Init1P(1.0);
        // Set after construction, because SetKernelSize does not round, while a SIMD constructor
        // turns small sizes into a multiple of 16. Kernel 6 has fKernVecs8 = 0, not one full
        // vector of eight.
        nr->SetKernelSize(6);
        ASSERT_EQ(nr->fKernelSizeX, 6);
        sMosaic m = noisy;
        results[simd] = RunOutOfPlace(*nr, m);
    }
    EXPECT_EQ(results[0], results[1]);
}

// ---------------------------------------------------------------------------------------------
// Second pass

std::unique_ptr<CBayerNoiseReduction> SecondPass(bool sqrtMode, bool igp, double noise = 40, int32_t kernel = 0)
{
    // Held by pointer because the key is wanted only for a forced kernel. It lives to the end of
    // the function and so covers construction and both Init calls; with kernel 0 the computed size
    // is used.
    std::unique_ptr<ScopedDebugKey> force;
    if (kernel > 0)
        force = std::make_unique<ScopedDebugKey>("ForceNRKernelSize", kernel);
    sObjectOptions o;
    o.noise = noise;
    o.igp = igp;
    auto nr = MakeObject(o);
    nr->Init1P(1.0);
    // The flag and the limits have to match: Run2P follows fUseSqrt, so it is set together with
    // the Init call of the same mode.
    nr->fUseSqrt = sqrtMode;
    if (sqrtMode)
        nr->Init2PSqrt(0);
    else
        nr->Init2P(0);
    return nr;
}

TEST(BayerSecondPass, FlatStaysFlatAndALoneCentreIsKept)
{
    for (bool sqrtMode : {true, false}) {
        for (bool igp : {true, false}) {
            auto nr = SecondPass(sqrtMode, igp, 40, 4);
            sMosaic flat = Flat(48, 48, 1000);
            int32_t ok = 0;
            const std::vector<uint16_t> out = RunOutOfPlace(*nr, flat, true, &ok);
            EXPECT_EQ(ok, 1);
            EXPECT_EQ(out, std::vector<uint16_t>(out.size(), 1000)) << sqrtMode << igp;

            auto lone = SecondPass(sqrtMode, igp, 40, 4);
            sMosaic m = Flat(48, 48, 1000);
            // A lift from 1000 to 5000 is beyond the limits of both modes, so the centre finds no
            // like sample and has to keep its value. Mosaic (24, 24) less the margin of 16 is
            // output (8, 8).
            m.At(24, 24) = 5000;
            const std::vector<uint16_t> kept = RunOutOfPlace(*lone, m, true);
            EXPECT_EQ(kept[size_t(8 * 16 + 8)], 5000) << sqrtMode << igp;
        }
    }
}

// Site 00 of the centre quad of a flat 1000 mosaic, kernel 2 (nine candidates).
uint16_t CentreRedAfter(CBayerNoiseReduction& nr, const std::function<void(sMosaic&)>& change)
{
    // Kernels 2 and 4 both have margins of 16, so the output is 16 x 16 and the centre (24, 24) is
    // at index 8 * 16 + 8. A larger kernel would need another index.
    sMosaic m = Flat(48, 48, 1000);
    change(m);
    const std::vector<uint16_t> out = RunOutOfPlace(nr, m, true);
    return out[size_t(8 * 16 + 8)];
}

TEST(BayerSecondPass, SquareRootLimitsOnFlat1000)
{
    // L = 3000: T = trunc(sqrt(3000) x 3.625) = 198, the difference limits 3 x 198 = 594.
    struct sCase {
        const char* name;
        int32_t lift;
        bool diagonals;  // lift the four diagonal neighbours of the candidate instead
        uint16_t expected;
    } cases[] = {
        {"luma 198", 198, false, (9000 + 198) / 9},
        {"luma 199", 199, false, 1000},
    };
    for (const sCase& c : cases) {
        // Opens the limit for the diagonal neighbours at red, so that it cannot refuse the
        // candidate before the limit under test does.
        ScopedDebugKey wide("NRBlBlAtRedRelThr", 10);
        auto nr = SecondPass(true, true, 40, 2);
        ASSERT_DOUBLE_EQ(nr->fLumaRelThr, 3.625);
        // The candidate two rows above the centre sample (24, 24).
        const uint16_t v = CentreRedAfter(*nr, [&](sMosaic& m) {
            if (c.diagonals)
                for (int32_t dy : {-1, 1})
                    for (int32_t dx : {-1, 1})
                        m.At(22 + dy, 24 + dx) = uint16_t(1000 + c.lift);
            else
                m.At(22, 24) = uint16_t(1000 + c.lift);
        });
        EXPECT_EQ(v, c.expected) << c.name;
    }
    // The Diff4 limit: a candidate four rows above the centre whose diagonal neighbours are
    // lifted by 148 (|N4 - D4| moves by 592) is taken, by 149 (596) not. Its own sample of
    // 1040 keeps its luma within T either way.
    for (int32_t lift : {148, 149}) {
        ScopedDebugKey wide("NRBlBlAtRedRelThr", 10);
        // Kernel 4 is needed here, as a candidate four rows away is outside the window of kernel
        // 2. It gives 25 candidates at even offsets from -4 to 4.
        auto nr = SecondPass(true, true, 40, 4);
        const uint16_t v = CentreRedAfter(*nr, [&](sMosaic& m) {
            for (int32_t dy : {-1, 1})
                for (int32_t dx : {-1, 1})
                    m.At(20 + dy, 24 + dx) = uint16_t(1000 + lift);
            m.At(20, 24) = 1040;
        });
        // Taken: (24 x 1000 + 1040) / 25 = 1001; refused: 1000.
        EXPECT_EQ(v, lift == 148 ? 1001 : 1000) << lift;
    }
}

TEST(BayerSecondPass, StrictLumaTestAtSite10InLinearMode)
{
    // Green limits below 1 truncate to 0: site 01 still takes candidates of equal luma, the
    // strict test of site 10 takes none, not even its centre.
    ScopedDebugKey green("NRLumaGrLinThr", 0.0001);
    // A candidate two rows off the centre, 100 up, its horizontal neighbours 100 down: same
    // luma. Two of the other candidates see the lowered neighbours in their own means and drop
    // out, so site 01 averages seven: (6 x 1000 + 1100) / 7.
    {
        auto nr = SecondPass(false, false, 40, 2);
        sMosaic m = Flat(48, 48, 1000);
        m.At(22, 25) = 1100;
        m.At(22, 24) = m.At(22, 26) = 900;
        const std::vector<uint16_t> out = RunOutOfPlace(*nr, m, true);
        // Output (8, 9) is mosaic (24, 25), a site 01 sample: 7100 / 7 = 1014. The candidate's own
        // value may differ by 100, because the test looks at luma and that is unchanged.
        EXPECT_EQ(out[size_t(8 * 16 + 9)], (6 * 1000 + 1100) / 7);
    }
    {
        // The same candidate of site 10 is not taken.
        auto nr = SecondPass(false, false, 40, 2);
        sMosaic m = Flat(48, 48, 1000);
        m.At(27, 24) = 1100;
        m.At(27, 23) = m.At(27, 25) = 900;
        const std::vector<uint16_t> out = RunOutOfPlace(*nr, m, true);
        // Output (9, 8) is mosaic (25, 24), the site 10 sample, whose candidate sits two rows
        // below it at (27, 24). Accepting it would lift the result above 1000.
        EXPECT_EQ(out[size_t(9 * 16 + 8)], 1000);
        EXPECT_EQ(out[size_t(8 * 16 + 9)], 1000);
    }
}

// Runs the same noise with the flag off and on: equal results in linear mode, different ones in
// square-root mode. The second half proves that the first is not passing merely because the flag
// has no effect anywhere.
TEST(BayerSecondPass, SumLumaIsInertInLinearMode)
{
    const sMosaic noisy = Noisy(96, 96, 1200, 150, 33);
    std::vector<uint16_t> results[2];
    for (int32_t i = 0; i < 2; ++i) {
        std::unique_ptr<ScopedDebugKey> sum;
        if (i == 1)
            sum = std::make_unique<ScopedDebugKey>("NrUseSumLuma");
        auto nr = SecondPass(false, true, 40);
        EXPECT_EQ(nr->fUseSumLuma, i == 1);
        sMosaic m = noisy;
        results[i] = RunOutOfPlace(*nr, m, true);
    }
    EXPECT_EQ(results[0], results[1]);
    // In square-root mode it changes the result.
    std::vector<uint16_t> root[2];
    for (int32_t i = 0; i < 2; ++i) {
        auto nr = SecondPass(true, true, 40);
        // Set on the finished object instead of through the key, so the limits are the same for
        // both runs and the difference comes from the pass itself.
        nr->fUseSumLuma = i == 1;
        sMosaic m = noisy;
        root[i] = RunOutOfPlace(*nr, m, true);
    }
    EXPECT_NE(root[0], root[1]);
}

TEST(BayerSecondPass, SquareRootZeroThresholdsKeepAGradient)
{
    ScopedDebugKey rel("NRLumaRelThr", 0);
    ScopedDebugKey green("NRLumaGrRelThr", 0);
    // The three floors have to be 0 as well, since a limit of 0 would otherwise be raised to its
    // floor and let close samples in.
    ScopedDebugKey d4("NrMinDiff4Thr", 0);
    ScopedDebugKey d14("NrMinDiff14Thr", 0);
    ScopedDebugKey d24("NrMinDiff24Thr", 0);
    auto nr = SecondPass(true, true, 40, 4);
    sMosaic m = Flat(48, 48, 0);
    for (int32_t y = 0; y < 48; ++y)
        for (int32_t x = 0; x < 48; ++x)
            m.At(y, x) = uint16_t(1000 + 3 * x + 5 * y);
    const sMosaic before = m;
    const std::vector<uint16_t> out = RunOutOfPlace(*nr, m, true);
    for (int32_t y = 0; y < 16; ++y)
        for (int32_t x = 0; x < 16; ++x)
            ASSERT_EQ(out[size_t(y * 16 + x)], before.samples[size_t((y + 16) * 48 + x + 16)]) << y << "," << x;
}

}  // namespace
