// The passes the decision layer builds, and the driver running them over a rendered mosaic.

#include "processing/noise/NoiseInterface.h"

#include "core/image/GenImage.h"
#include "core/records/RawDescription.h"
#include "noise/NoiseTestFixture.h"
#include "platform/paths/Paths.h"
#include "processing/bayernr/BayerNoiseReduction.h"
#include "processing/hotpixels/HotPixelNr.h"
#include "support/DebugKeys.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>

namespace {

using lgtest::LogContains;
using lgtest::ScopedKey;
using lgtest::ScopedKeys;
using lgtest::sCapture;

// ---------------------------------------------------------------------------------------
// Which passes exist, with which values

TEST(NoiseSetupPasses, Type18QuinPasses)
{
    // Keys are in force for the life of these objects, so this one has to stand before MakeNoise,
    // where the passes and their values are settled.
    ScopedKey first("BayerNrP1", 1);  // the square-root type keeps its first pass
    sCapture c;
    c.type = 18;
    c.analog = 8;
    c.blackSd = 40;
    auto noise = lgtest::MakeNoise(c);
    ASSERT_NE(noise->GetFirstPass(), nullptr);
    ASSERT_NE(noise->GetSecondPass(), nullptr);
    // The first pass works with a seventh of the interface's noise level: a level of 14 would give
    // it 2, while the second pass would get the full 14.
    EXPECT_NEAR(noise->GetFirstPass()->fNoiseLevel * 7, noise->fNoiseLevel, 1e-9) << "only the first is divided";
    EXPECT_NEAR(noise->GetSecondPass()->fNoiseLevel, noise->fNoiseLevel, 1e-9);
    EXPECT_EQ(noise->GetFirstPass()->fKernelSizeX, 32) << "analog gain above 7";
    EXPECT_EQ(noise->GetSecondPass()->fKernelSizeX, 32);
    EXPECT_EQ(noise->GetSecondPass()->fMaxRefLevel, 8192);
    EXPECT_TRUE(noise->GetSecondPass()->fUseSqrt);
    EXPECT_FALSE(noise->GetFirstPass()->fUseSqrt);
    EXPECT_GE(noise->GetSecondPass()->fMinLumaThr, 126) << "Quin luma floor";
    // With both passes present, the interface reports the margin of the second one, so callers
    // size their source rectangle by that pass.
    EXPECT_EQ(noise->GetMarginX(), noise->GetSecondPass()->fMarginX);

    // A low-resolution run takes the reduced kernel.
    c.mode = CNoiseInterface::kModeLowRes | CNoiseInterface::kModeBayer;
    // Type, gain and black SD stay as above, so the smaller kernel of 16 against 32 comes from the
    // changed mode and integration time.
    c.integration = 1000;
    auto lowRes = lgtest::MakeNoise(c);
    ASSERT_NE(lowRes->GetFirstPass(), nullptr);
    EXPECT_EQ(lowRes->GetFirstPass()->fKernelSizeX, 16);
    ASSERT_NE(lowRes->GetSecondPass(), nullptr);
    EXPECT_EQ(lowRes->GetSecondPass()->fKernelSizeX, 16);
}

TEST(NoiseSetupPasses, GpuPassesAndTheirCpuForms)
{
    ScopedKey three("Use3PassHotNr", 1);
    sCapture c;
    c.type = 15;
    c.analog = 4;
    c.blackSd = 12;
    c.integration = 500;
    // One row holds the state of the fake GPU, the keys to set and whether GPU passes are
    // expected. The last two rows show the precedence: NoGPUNr alone turns the GPU passes off, but
    // an explicit GPUNr of 1 brings them back.
    struct sCase {
        const char* name;
        bool available;
        std::vector<std::pair<const char*, double>> keys;
        bool gpu;
    } cases[] = {
        {"usable", true, {}, true},
        {"not usable", false, {}, false},
        {"switched off", true, {{"NoGPUNr", 1}}, false},
        {"switched off, GPUNr 1", true, {{"NoGPUNr", 1}, {"GPUNr", 1}}, true},
    };
    for (const sCase& k : cases) {
        SCOPED_TRACE(k.name);
        ScopedKeys keys(k.keys);
        // The fake is in place before MakeNoise because the choice between GPU and CPU passes is
        // made there, and it goes out of scope with the iteration, so the build after the loop
        // meets no makers at all.
        lgtest::ScopedFakeGpu fake(true, k.available, 1, true, k.available, true);
        auto noise = lgtest::MakeNoise(c);
        EXPECT_EQ(noise->GetGpuBayerPass() != nullptr, k.gpu);
        EXPECT_EQ(noise->GetGpuHotPixPass() != nullptr, k.gpu);
        // GPU and CPU forms exclude each other at construction: a usable GPU Bayer pass leaves the
        // CPU first pass null, and the driver makes that one later if the GPU run fails.
        EXPECT_EQ(noise->GetFirstPass() != nullptr, !k.gpu);
        EXPECT_EQ(noise->GetHotPixPass(0) != nullptr, !k.gpu) << "a GPU hot-pixel pass replaces pass 1";
        EXPECT_NE(noise->GetHotPixPass(1), nullptr);
        EXPECT_NE(noise->GetHotPixPass(2), nullptr);
        if (k.gpu) {
            EXPECT_EQ(noise->GetMarginX(), noise->GetGpuBayerPass()->GetMarginX());
            EXPECT_TRUE(noise->GetGpuBayerPass()->fUseSqrt);
        }
        // Just the "switched off" row has exactly one key. The count tells this case, where no
        // maker may be called, from "not usable", where the pass is absent for another reason. A
        // new row with a single key would fall under this check too.
        if (k.keys.size() == 1) {
            EXPECT_EQ(fake.bayerMade, 0) << "GPU mode 0 asks no maker";
        }
    }
    // Without makers the CPU passes run, with one line for the process.
    auto noise = lgtest::MakeNoise(c);
    // The fake from the loop is gone by now, so both CPU forms have to be back although the
    // capture is the same.
    EXPECT_NE(noise->GetFirstPass(), nullptr);
    EXPECT_NE(noise->GetHotPixPass(0), nullptr);
    EXPECT_TRUE(LogContains("no GPU Bayer pass can be made here; the CPU passes run"));
}

TEST(NoiseSetupPasses, HotPixelPassValues)
{
    // Without this key the capture need not get all three hot-pixel passes, and the loop below
    // asks for indexes 0 to 2.
    ScopedKey three("Use3PassHotNr", 1);
    sCapture c;
    c.type = 12;
    c.black = 256;
    c.iso = 2;
    c.blackSd = 30;
    auto noise = lgtest::MakeNoise(c);
    ASSERT_TRUE(noise->fThreeHotPixPasses);
    for (int32_t i = 0; i < 3; ++i) {
        CHotPixelNr* pass = noise->GetHotPixPass(i);
        ASSERT_NE(pass, nullptr) << i;
        EXPECT_EQ(pass->fPass, i);
        // The black level of 256 goes to pass 0 alone. Giving it to passes 1 and 2 as well would
        // take it off a second time and shift their thresholds.
        EXPECT_EQ(pass->fBlackOfs, i == 0 ? 256 : 0) << "later passes see black-free data";
        EXPECT_TRUE(pass->fCapThresholds) << "three passes cap their thresholds";
        EXPECT_EQ(pass->fCapSdFact, 3);
        EXPECT_EQ(pass->fSensorGain, 2);
    }
    EXPECT_EQ(noise->GetHotPixPass(2)->fAbsMeanDiffFact, 2);
    // The same capture skips hot pixels with "noHotPixNr".
    ScopedKey off("noHotPixNr", 1);
    // The key acts on this new interface. The one built above keeps the passes it already has, so
    // changing a key later does not alter an existing object.
    auto none = lgtest::MakeNoise(c);
    EXPECT_EQ(none->GetHotPixPass(0), nullptr);
    EXPECT_EQ(none->GetHotPixPass(1), nullptr);
}

// The ISO bias of the second pass, read back from its luma threshold: each step of bias
// scales it by the fourth root of 2, so against the same pass at ISO bias 0 (key
// "NRP2IsoBias") the ratio gives the bias.
double SecondPassIsoBias(const sCapture& c, std::initializer_list<std::pair<std::string, double>> keys)
{
    // Both builds use the same capture and keys, so factors they share cancel in the ratio. A
    // threshold twice the reference gives 4 * log2(2) = 4 steps; a bias of -5 shows as a ratio of
    // about 0.42.
    double with = 0, without = 0;
    {
        ScopedKeys k(keys);
        auto noise = lgtest::MakeNoise(c);
        EXPECT_NE(noise->GetSecondPass(), nullptr);
        // The fatal ASSERT macros need a function returning void, so the check is made by hand.
        // The value -99 matches no expected bias in the table, which makes the caller's comparison
        // fail as well.
        if (noise->GetSecondPass() == nullptr)
            return -99;
        with = noise->GetSecondPass()->fLumaLinThr;
    }
    // The first set of keys ended with its block, so they are set again here next to the forced
    // bias of 0. Leaving them out would compare two different rule sets.
    ScopedKey zero("NRP2IsoBias", 0);
    ScopedKeys k(keys);
    without = lgtest::MakeNoise(c)->GetSecondPass()->fLumaLinThr;
    return 4 * std::log2(with / without);
}

TEST(NoiseSetupPasses, SecondPassIsoBiasOfTheSonySensors)
{
    // Expected values are steps added by the rule, not totals: at a quality bias of 10 the row
    // limited to 12 leaves room for 2. The key lists are bound to the table entries and live as
    // long as the table, so an entry should not be copied out of this test to be used later.
    struct sCase {
        const char* name;
        int32_t type, bias;
        double analog, blackSd;
        std::initializer_list<std::pair<std::string, double>> keys;
        double expected;
    } cases[] = {
        {"ag above 31", 15, 0, 40, 4, {}, 4},
        {"ag above 31, older rule", 15, 0, 40, 4, {{"NROldIsoBias", 1}}, 4},
        {"ag above 31, older rule at bias 6", 15, 6, 40, 4, {{"NROldIsoBias", 1}}, 2},
        {"ag 16 to 31", 15, 0, 20, 4, {}, 4},
        {"ag 8 to 15", 17, 0, 10, 4, {}, 5},
        {"ag 4 to 7, BSD 4", 15, 0, 5, 4, {}, 4},
        {"ag 4 to 7, BSD 10", 15, 0, 5, 10, {}, 2},
        {"ag 2 to 3, BSD 4", 15, 0, 2, 4, {}, 5},
        {"ag 1, BSD 4", 15, 0, 1, 4, {}, 4},
        {"ag 1, BSD 1: at most 6", 15, 0, 1, 1, {}, 6},
        {"limited to a total of 12", 15, 10, 10, 4, {}, 2},
        {"no quality bias: linear steps", 15, 0, 10, 4, {{"NRNoQualBias", 1}}, 1},
        {"switched off", 15, 0, 10, 4, {{"NoNRIsoBias", 1}}, 0},
        {"type 18 at ag 1", 18, 0, 1, 4, {}, -5},
    };
    for (const sCase& k : cases) {
        // A fresh capture per row keeps one row's type, bias or gain from leaking into the next.
        // The tolerance of 1e-9 is enough because the logarithm undoes an exact power of two.
        sCapture c;
        c.type = k.type;
        c.bias = k.bias;
        c.analog = k.analog;
        c.blackSd = k.blackSd;
        c.nonLinear = true;  // keeps the quiet captures' Bayer passes
        EXPECT_NEAR(SecondPassIsoBias(c, k.keys), k.expected, 1e-9) << k.name;
    }
}

// ---------------------------------------------------------------------------------------
// The driver over a rendered mosaic

constexpr int32_t kW = 256;
constexpr int32_t kH = 192;
// The same number goes into the rendered scene and into the capture, so what the driver subtracts
// is the pedestal the scene was built on.
constexpr int32_t kBlack = 256;

// Reads a dump written by the driver. The size is part of the file name, so asking with the wrong
// width or height finds no file. A missing or short file gives an empty vector, which callers test
// before indexing; samples are read as raw 16-bit values in the machine's byte order.
std::vector<uint16_t> ReadDump(const std::string& name, int32_t w, int32_t h)
{
    const std::string path = CGenImage::GetDumpFolder() + name + "W" + std::to_string(w) + "H" + std::to_string(h) +
                             ".raw";
    std::vector<uint16_t> data(size_t(w) * h);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(data.data()), std::streamsize(data.size() * 2));
    if (!in)
        data.clear();
    return data;
}

// The output holds just the destination rectangle, packed without gaps. A mosaic position (x, y)
// is therefore found at (y - dst.top) * width + (x - dst.left).
struct sRun {
    CXRect src{0, 0, kW, kH};
    CXRect dst;
    std::vector<uint16_t> out;
};

// Runs the whole scene and takes as destination what remains after the margins are cut from all
// four sides, the largest rectangle the source can serve. The scene is passed by reference and not
// const because a run may write into its source buffer.
sRun RunScene(CNoiseInterface& noise, lgtest::sBayerScene& scene, bool* result = nullptr)
{
    sRun r;
    const int32_t mx = noise.GetMarginX(), my = noise.GetMarginY();
    r.dst = CXRect(mx, my, kW - mx, kH - my);
    const int32_t w = r.dst.right - r.dst.left, h = r.dst.bottom - r.dst.top;
    // The fill is 48879, far above the levels expected from the filtered scene, so a sample the
    // run leaves unwritten shows up in the comparisons.
    r.out.assign(size_t(w) * h, 0xBEEF);
    const bool ok = noise.Run(scene.samples.data(), r.src, kW, r.out.data(), r.dst, w);
    if (result != nullptr)
        *result = ok;
    return r;
}

// The common capture of the driver tests. With no keys set it gives a CPU hot-pixel pass, a first
// Bayer pass and margins above 0; several tests rely on that and check it before they go on.
sCapture SceneCapture()
{
    sCapture c;
    c.type = 9;
    c.black = kBlack;
    c.blackSd = 20;
    c.integration = 200;
    return c;
}

TEST(NoiseDriver, RenderedMosaicWithHotPixels)
{
    // The first key makes the driver write its intermediate images, the second adds the min/max
    // step whose dump is read below. Both must be set before the interface is built and stay set
    // through the run.
    ScopedKeys keys({{"DumpNr", 1}, {"oldMinMaxNr", 1}});
    auto noise = lgtest::MakeNoise(SceneCapture());
    ASSERT_NE(noise->GetHotPixPass(0), nullptr);
    ASSERT_NE(noise->GetFirstPass(), nullptr);
    lgtest::sBayerScene scene(kW, kH, kBlack);
    // The run works on the scene's own buffer, so the noisy input has to be copied first for the
    // comparisons further down.
    const lgtest::sBayerScene original = scene;
    bool ok = false;
    sRun r = RunScene(*noise, scene, &ok);
    ASSERT_TRUE(ok) << lgtest::LogText();
    const int32_t w = r.dst.right - r.dst.left, h = r.dst.bottom - r.dst.top;
    // Takes mosaic coordinates and must not be asked for positions inside the margins, which the
    // output does not hold.
    auto out = [&](int32_t x, int32_t y) { return r.out[size_t(y - r.dst.top) * w + (x - r.dst.left)]; };

    // The dumps show the order: before holds the hot pixels, the min/max dump comes after
    // the first hot-pixel pass, and the last dump is the result.
    const std::vector<uint16_t> before = ReadDump("BeforeNr", kW, kH);
    const std::vector<uint16_t> minMax = ReadDump("OldMinMax", kW, kH);
    // The first two dumps have the size of the source, this one that of the destination, since the
    // margins are gone by then.
    const std::vector<uint16_t> after = ReadDump("AfterNr", w, h);
    ASSERT_FALSE(before.empty());
    ASSERT_FALSE(minMax.empty());
    ASSERT_EQ(after, r.out);
    EXPECT_EQ(before, original.samples);
    // Each listed position is followed through the steps: 60000 before the run, below 10000 once
    // the first hot-pixel pass and the min/max step are done, and near the true level at the end.
    for (const auto& [x, y] : original.hot) {
        EXPECT_EQ(before[size_t(y) * kW + x], 60000);
        EXPECT_LT(minMax[size_t(y) * kW + x], 10000) << x << "," << y;
        // Hot pixels gone, black subtracted: close to the flat level of its site.
        EXPECT_NEAR(out(x, y), scene.Truth(x, y), 300) << x << "," << y;
    }
    // The flat patch: black subtracted and quieter, per site.
    for (int32_t site = 0; site < 4; ++site) {
        // The low bit of the site picks the column and the high bit the row of the 2 x 2 quad, so
        // site 3 starts at (41, 65). Colours are measured apart because their levels differ, and a
        // mixed deviation would hide the noise.
        const int32_t x0 = 40 + (site & 1), y0 = 64 + (site >> 1);
        double m0, s0, m1, s1;
        lgtest::SiteStats(original.samples.data(), kW, x0, y0, 120, 92, m0, s0);
        // The base pointer is shifted back by the destination's origin, so the same x0 and y0 name
        // the same mosaic pixel as in the source call although the output is cropped and has its
        // own stride.
        lgtest::SiteStats(r.out.data() - (size_t(r.dst.top) * w + r.dst.left), w, x0, y0, 120, 92, m1, s1);
        // The tolerance follows the level: a site at 1200 above the black of 256 has a mean near
        // 1456, so the result may be off by about 29.
        EXPECT_NEAR(m1, m0 - kBlack, 0.02 * m0) << site;
        // Noise has to fall by more than a fifth; a driver that merely subtracted black would
        // leave the deviation where it was and fail here.
        EXPECT_LT(s1, 0.8 * s0) << site;
    }
    // The slanted edge keeps its two levels on either side of it.
    for (int32_t x : {195, 215})
        EXPECT_NEAR(out(x, 150), scene.Truth(x, 150), 0.15 * scene.Truth(x, 150)) << x;

    // The hot-pixel passes stay: a second run removes them again.
    lgtest::sBayerScene again(kW, kH, kBlack, 11);
    // The same interface is used on purpose: passes that were consumed or left in a used-up state
    // by the first run would let these hot pixels through.
    sRun r2 = RunScene(*noise, again);
    for (const auto& [x, y] : again.hot)
        EXPECT_LT(r2.out[size_t(y - r2.dst.top) * w + (x - r2.dst.left)], 10000);
}

TEST(NoiseDriver, LogAndTimingLines)
{
    ScopedKeys keys({{"LogNr", 4}, {"TimeNr", 2}, {"oldMinMaxNr", 1}});
    // The log outlives single tests, so lines from earlier runs are removed first; otherwise they
    // could satisfy the searches below.
    gDebugManager->ClearLogLines();
    auto noise = lgtest::MakeNoise(SceneCapture());
    lgtest::sBayerScene scene(kW, kH, kBlack);
    RunScene(*noise, scene);
    // Comes after the run, since the statistics it logs are those of the finished result.
    EXPECT_TRUE(noise->LogStatsAfterNr());
    // The numbers in these lines come from the capture: black 256 and black SD 20. The text is
    // matched exactly, spaces included, so a change of the log format has to be made here too.
    for (const char* line : {"Before NR:\nChannel   Mean   StdDev    Min   Max", "     Red ", "  Green2 ",
                             "Hot Pix Nr P1 took ", "OldMinMax took ", "Black Offset Subtracted 256; Ntrunc=",
                             "Sensor Temperature=20 blkSD=20"})
        EXPECT_TRUE(LogContains(line)) << line << "\n" << lgtest::LogText();
}

TEST(NoiseDriver, WithoutBayerPassInPlaceOnlyTheBlackGoes)
{
    // With both kinds of pass switched off, the margins are 0 and black subtraction is the one
    // change left, so the results can be predicted sample by sample.
    ScopedKeys keys({{"noBayerNr", 1}, {"noHotPixNr", 1}});
    auto noise = lgtest::MakeNoise(SceneCapture());
    ASSERT_EQ(noise->GetFirstPass(), nullptr);
    ASSERT_EQ(noise->GetMarginX(), 0);
    lgtest::sBayerScene scene(kW, kH, kBlack);
    // Worked out before the run, because source and destination are the same buffer and the input
    // is gone afterwards. The subtraction is done in int and stops at 0: 1456 becomes 1200, 200
    // becomes 0 and does not wrap round.
    std::vector<uint16_t> expected = scene.samples;
    for (uint16_t& v : expected)
        v = uint16_t(std::max(0, v - kBlack));
    const CXRect all(0, 0, kW, kH);
    ASSERT_TRUE(noise->Run(scene.samples.data(), all, kW, scene.samples.data(), all, kW));
    EXPECT_EQ(scene.samples, expected);
    {
        // The destination further down the same buffer than its place in the source: every
        // row is read before it is overwritten.
        lgtest::sBayerScene moved(kW, kH, kBlack);
        const lgtest::sBayerScene original = moved;
        const CXRect part(10, 10, 110, 60);
        // The part of 100 x 50 samples moves from (10, 10) to (20, 20) in one buffer. Going from
        // the top down, row 20 would be written at y = 0 and then read as source at y = 10; the
        // order of rows has to prevent that.
        ASSERT_TRUE(noise->Run(moved.samples.data(), all, kW, moved.samples.data() + 20 * kW + 20, part, kW));
        for (int32_t y = 0; y < 50; ++y)
            for (int32_t x = 0; x < 100; ++x)
                ASSERT_EQ(moved.samples[size_t(20 + y) * kW + 20 + x],
                          std::max(0, original.samples[size_t(10 + y) * kW + 10 + x] - kBlack))
                    << x << "," << y;
    }

    // A destination right of the stride's first column keeps its rectangle: nothing past it
    // is written.
    lgtest::sBayerScene part(kW, kH, 0);
    // This scene has no pedestal, but the interface still carries its black of 256 and subtracts
    // it, which is why the expected values below stop at 0.
    const std::vector<uint16_t> untouched = part.samples;
    std::vector<uint16_t> dst(size_t(kW) * kH, 7);
    const CXRect inner(100, 20, 200, 40);
    // The destination pointer names the rectangle's own first sample, row 20 and column 100, not
    // the start of the buffer. With a stride of 256 and a width of 100, a run that wrote full rows
    // would overwrite the sevens around it.
    ASSERT_TRUE(noise->Run(part.samples.data(), all, kW, dst.data() + 20 * kW + 100, inner, kW));
    for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < kW; ++x) {
            const bool in = x >= 100 && x < 200 && y >= 20 && y < 40;
            EXPECT_EQ(dst[size_t(y) * kW + x], in ? std::max(0, untouched[size_t(y) * kW + x] - kBlack) : 7)
                << x << "," << y;
            // Ends at the first mismatch, so a broken run reports one position and not up to 49152
            // of them.
            if (testing::Test::HasFailure())
                return;
        }
}

TEST(NoiseDriver, DestinationsInTheSourceAndOnTheOtherPhaseGiveTheSameSamples)
{
    const lgtest::sBayerScene scene(kW, kH, kBlack);
    auto reference = lgtest::MakeNoise(SceneCapture());
    lgtest::sBayerScene copy = scene;
    const sRun r = RunScene(*reference, copy);
    // One margin is used for both axes in the pointers and rectangles below, which is right just
    // as long as the X and Y margins are equal.
    const int32_t m = reference->GetMarginX();
    const int32_t rw = r.dst.right - r.dst.left;
    auto expected = [&](int32_t x, int32_t y) { return r.out[size_t(y - r.dst.top) * rw + (x - r.dst.left)]; };
    {
        // In place: the destination lies inside the source buffer.
        auto noise = lgtest::MakeNoise(SceneCapture());
        lgtest::sBayerScene buffer = scene;
        // The pointer lies at (m, m) of the source and the stride is the source's, so results land
        // on their own mosaic positions and can be read with At(). A driver that wrote rows before
        // their neighbours had been filtered would differ from the reference.
        uint16_t* dst = buffer.samples.data() + size_t(m) * kW + m;
        ASSERT_TRUE(noise->Run(buffer.samples.data(), CXRect(0, 0, kW, kH), kW, dst, r.dst, kW));
        for (int32_t y = r.dst.top; y < r.dst.bottom; ++y)
            for (int32_t x = r.dst.left; x < r.dst.right; ++x)
                ASSERT_EQ(buffer.At(x, y), expected(x, y)) << x << "," << y;
    }
    {
        // A destination one sample right of and below the quad: filtered on the source's phase.
        auto noise = lgtest::MakeNoise(SceneCapture());
        lgtest::sBayerScene buffer = scene;
        // Both corners move inwards by one, which keeps the rectangle within the reference's area.
        // Its first sample falls on another colour of the quad; taking the phase from the
        // destination would filter with colours exchanged and change the values.
        const CXRect odd(m + 1, m + 1, kW - m - 1, kH - m - 1);
        const int32_t w = odd.right - odd.left;
        std::vector<uint16_t> out(size_t(w) * (odd.bottom - odd.top));
        ASSERT_TRUE(noise->Run(buffer.samples.data(), CXRect(0, 0, kW, kH), kW, out.data(), odd, w));
        for (int32_t y = odd.top; y < odd.bottom; ++y)
            for (int32_t x = odd.left; x < odd.right; ++x)
                ASSERT_EQ(out[size_t(y - odd.top) * w + (x - odd.left)], expected(x, y)) << x << "," << y;
    }
}

TEST(NoiseDriver, RawDumpReadBeforeTheRunFillsTheSourceAndNoMore)
{
    // A dump of 128 x 64 in the dump folder; the source is 64 x 32 at a stride of 64.
    std::vector<uint16_t> file(size_t(128) * 64);
    // The 8192 values all fit in 16 bits and differ from each other, so a wrong offset or stride
    // cannot pass by chance.
    for (size_t i = 0; i < file.size(); ++i)
        file[i] = uint16_t(i);
    {
        // The size in the name has to agree with the ReadRawSrcW and ReadRawSrcH keys below. The
        // stream is closed at the end of this block, so the data is on file before the run reads
        // it.
        std::ofstream out(CGenImage::GetDumpFolder() + "ReadRawW128H64.raw", std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size() * 2));
    }
    // The offsets choose where in the dump the source starts: its sample (0, 0) is value 4 * 128 +
    // 10 = 522. Bayer and hot-pixel passes are off so that the dump's values reach the destination
    // unfiltered.
    ScopedKeys keys({{"ReadRawBefNr", 1}, {"NoSmp", 1}, {"ReadRawOfsX", 10}, {"ReadRawOfsY", 4},
                     {"ReadRawSrcW", 128}, {"ReadRawSrcH", 64}, {"noBayerNr", 1}, {"noHotPixNr", 1}});
    sCapture c = SceneCapture();
    // With no black to subtract, the destination can be compared directly with the values in the
    // file.
    c.black = 0;
    auto noise = lgtest::MakeNoise(c);
    // The buffer holds one guard row past the source, which the dump must not reach.
    std::vector<uint16_t> src(size_t(64) * 33, 7);
    std::vector<uint16_t> dst(size_t(64) * 32, 1);
    const CXRect rect(0, 0, 64, 32);
    ASSERT_TRUE(noise->Run(src.data(), rect, 64, dst.data(), rect, 64));
    // Rows step by 128 in the file and by 64 in the destination. The last sample, (63, 31), is
    // value 35 * 128 + 73 = 4553.
    for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 64; ++x)
            ASSERT_EQ(dst[size_t(y) * 64 + x], file[size_t(y + 4) * 128 + x + 10]) << x << "," << y;
    for (int32_t x = 0; x < 64; ++x)
        ASSERT_EQ(src[size_t(32) * 64 + x], 7);
}

TEST(NoiseDriver, ImpossibleRectanglesAreRefusedWithNothingWritten)
{
    auto noise = lgtest::MakeNoise(SceneCapture());
    const int32_t m = noise->GetMarginX();
    // The case with too little source around the destination means something only if the passes
    // need a margin.
    ASSERT_GT(m, 0);
    std::vector<uint16_t> src(size_t(kW) * kH, 1000);
    std::vector<uint16_t> dst(size_t(kW) * kH, 7);
    // Each row breaks one rule: 258 columns in a stride of 256, 100 columns in a stride of 50, a
    // right edge 40 left of the left edge, a left border 2 samples short of the margin, and an
    // area of nothing. An empty rectangle is refused too, not taken as success with no work.
    struct sCase {
        const char* name;
        CXRect s, d;
        int32_t srcStride, dstStride;
    } cases[] = {
        {"source wider than its stride", {0, 0, kW + 2, kH}, {m, m, 64, 64}, kW, kW},
        {"destination wider than its stride", {0, 0, kW, kH}, {m, m, m + 100, 64}, kW, 50},
        {"negative size", {0, 0, kW, kH}, {100, 100, 60, 120}, kW, kW},
        {"source without the margins", {0, 0, kW, kH}, {m - 2, m, 100, 100}, kW, kW},
        {"empty", {0, 0, 0, 0}, {0, 0, 0, 0}, kW, kW},
    };
    for (const sCase& c : cases)
        EXPECT_FALSE(noise->Run(src.data(), c.s, c.srcStride, dst.data(), c.d, c.dstStride)) << c.name;
    EXPECT_FALSE(noise->RunLowRes(src.data(), CXRect(0, 0, kW, kH), kW, dst.data(), CXRect(10, 10, 5, 20), kW));
    // The destination is compared once after all the refused calls, so a single sample written by
    // one of them is enough to fail.
    EXPECT_EQ(dst, std::vector<uint16_t>(size_t(kW) * kH, 7));
    EXPECT_TRUE(LogContains("does not cover destination"));
    EXPECT_FALSE(noise->Run(nullptr, CXRect(0, 0, 8, 8), 8, dst.data(), CXRect(0, 0, 8, 8), 8));
}

TEST(NoiseDriver, GpuPassesThatFailGiveTheCpuResult)
{
    ScopedKey gpuHot("GpuHotPixNr", 1);
    lgtest::sBayerScene scene(kW, kH, kBlack);
    const sCapture c = SceneCapture();
    // The fake GPU Bayer pass asks for smaller margins than the CPU passes: the source is the
    // whole scene and the destination leaves room for either.
    constexpr int32_t m = 48;
    const CXRect dst(m, m, kW - m, kH - m);
    const int32_t w = kW - 2 * m;
    auto run = [&](CNoiseInterface& noise) {
        // Each run gets its own copy of the scene, since the passes may change the source;
        // otherwise the second result would start from data already filtered.
        lgtest::sBayerScene copy = scene;
        std::vector<uint16_t> out(size_t(w) * (kH - 2 * m));
        EXPECT_TRUE(noise.Run(copy.samples.data(), CXRect(0, 0, kW, kH), kW, out.data(), dst, w));
        return out;
    };
    std::vector<uint16_t> cpu;
    {
        auto noise = lgtest::MakeNoise(c);
        // Makes sure the shared margin of 48 is enough for the CPU passes, which take over inside
        // the run after the driver has planned with the GPU pass.
        ASSERT_LE(noise->GetMarginX(), m);
        cpu = run(*noise);
    }
    // This fake lets both GPU passes be made but makes their runs fail, so the fallback happens
    // during the run and not at construction.
    lgtest::ScopedFakeGpu fake(true, true, 0, true, true, false);
    auto noise = lgtest::MakeNoise(c);
    ASSERT_NE(noise->GetGpuBayerPass(), nullptr);
    ASSERT_NE(noise->GetGpuHotPixPass(), nullptr);
    ASSERT_EQ(noise->GetFirstPass(), nullptr);
    // The result has to equal the CPU result sample for sample, so a failed GPU attempt may leave
    // no trace in the source or the destination. The missing CPU passes are made within this call.
    EXPECT_EQ(run(*noise), cpu);
    // Each GPU pass is tried once before the driver turns to the CPU.
    EXPECT_EQ(fake.bayerRuns, 1);
    EXPECT_EQ(fake.hotRuns, 1);
    EXPECT_NE(noise->GetFirstPass(), nullptr) << "the CPU passes stay for the next run";
    EXPECT_EQ(run(*noise), cpu);
}

TEST(NoiseDriver, GpuHotPixelPassThatRanStandsForTheLaterPasses)
{
    // The Bayer pass is switched off so that margins are 0 and hot-pixel handling is all that
    // could change a sample.
    ScopedKeys keys({{"Use3PassHotNr", 1}, {"GpuHotPixNr", 1}, {"noBayerNr", 1}});
    sCapture c = SceneCapture();
    // Capture and scene both have a black of 0, so an untouched image comes out equal to its
    // source.
    c.black = 0;
    lgtest::ScopedFakeGpu fake(false, false, 0, true, true, true);
    auto noise = lgtest::MakeNoise(c);
    ASSERT_NE(noise->GetGpuHotPixPass(), nullptr);
    ASSERT_NE(noise->GetHotPixPass(1), nullptr);
    ASSERT_NE(noise->GetHotPixPass(2), nullptr);
    lgtest::sBayerScene scene(kW, kH, 0);
    const std::vector<uint16_t> original = scene.samples;
    std::vector<uint16_t> out(size_t(kW) * kH);
    const CXRect all(0, 0, kW, kH);
    ASSERT_TRUE(noise->Run(scene.samples.data(), all, kW, out.data(), all, kW));
    // The scene's hot pixels are still in the output. Had CPU pass 2 or 3 run after the GPU pass,
    // they would be gone and the images would differ.
    EXPECT_EQ(out, original) << "the fake GPU pass wrote nothing and the CPU passes 2 and 3 did not run";
    EXPECT_EQ(fake.hotRuns, 1);
}

TEST(NoiseDriver, LowResolutionGreyRunAndCopy)
{
    sCapture c = SceneCapture();
    c.mode = CNoiseInterface::kModeLowRes | CNoiseInterface::kModeGray;
    auto noise = lgtest::MakeNoise(c);
    ASSERT_NE(noise->GetGrayPass(), nullptr);
    EXPECT_EQ(noise->GetGrayNrGpu(), nullptr);
    EXPECT_EQ(noise->GetFirstPass(), nullptr);
    EXPECT_LE(noise->GetGrayPass()->fKernelSizeX, 8) << "reduced low-resolution kernel";
    const int32_t m = noise->GetMarginX();
    // On a flat field a smoothing filter has nothing to change, so any deviation from 3000 - 256 =
    // 2744 points to the border handling or the black subtraction.
    std::vector<uint16_t> flat(size_t(kW) * kH, 3000);
    const CXRect dst(m, m, kW - m, kH - m);
    std::vector<uint16_t> out(size_t(kW - 2 * m) * (kH - 2 * m), 1);
    ASSERT_TRUE(noise->RunLowRes(flat.data(), CXRect(0, 0, kW, kH), kW, out.data(), dst, kW - 2 * m));
    for (uint16_t v : out)
        ASSERT_EQ(v, 3000 - kBlack);
}

TEST(NoiseDriver, MinMaxOnlyTakesAnEvenHeight)
{
    auto noise = lgtest::MakeNoise(SceneCapture());
    // The height of 33 is cut to 32, the last full pair of rows. The bright sample in row 32
    // therefore stays, while the one in row 10 is inside the filtered part.
    std::vector<uint16_t> data(size_t(32) * 33, 500);
    data[size_t(32) * 32 + 5] = 9000;  // the odd last row is not filtered
    data[size_t(32) * 10 + 10] = 9000;
    EXPECT_TRUE(noise->RunMinMaxOnly(32, 33, data.data()));
    EXPECT_EQ(data[size_t(32) * 32 + 5], 9000);
    EXPECT_LT(data[size_t(32) * 10 + 10], 9000);
    EXPECT_FALSE(noise->RunMinMaxOnly(32, 8, nullptr));
}

// ---------------------------------------------------------------------------------------
// Multi-shot and single-image hot-pixel entries

// side x side pixels of `shots` samples, flat, with one bright sample at a green pixel.
struct sMultiShot {
    int32_t shots, side;
    std::vector<uint16_t> samples;
    // Samples of one pixel lie next to each other, one per shot. The bright one is the second
    // sample of pixel (12, 11): with six shots and a side of 24 its index is (11 * 24 + 12) * 6 +
    // 1 = 1657.
    sMultiShot(int32_t n, int32_t s) : shots(n), side(s), samples(size_t(n) * s * s, 1000)
    {
        samples[(size_t(11) * s + 12) * n + 1] = 60000;
    }
    uint16_t Hot() const { return samples[(size_t(11) * side + 12) * shots + 1]; }
};

// The rectangle goes in twice, as second and as last argument. The other values are fixed, so the
// tests vary just the number of shots, the type and the area.
bool RunMultiShot(sMultiShot& m, int32_t type, const CXRect& rect)
{
    return CNoiseInterface::MultiShotHotPixelNr(m.samples.data(), rect, type, 0, nullptr, 0, 200, 200, 1, 1, 1, 1,
                                                20, 20, m.shots, 0, 0, rect);
}

TEST(NoiseMultiShot, RectanglesOfSixShotsNameTwiceTheSensorPixels)
{
    constexpr int32_t kSide = 24;
    {
        // Six shots: the rectangle covers twice the sensor's pixels and is halved; read as
        // it stands it would reach past the buffer.
        sMultiShot m(6, kSide);
        // The 48 x 48 rectangle stands for 24 x 24 pixels. Six shots of 48 x 48 would need 13824
        // samples where the buffer has 3456.
        ASSERT_TRUE(RunMultiShot(m, 9, CXRect(0, 0, 2 * kSide, 2 * kSide)));
        EXPECT_LT(m.Hot(), 10000);
    }
    {
        sMultiShot m(4, kSide);
        ASSERT_TRUE(RunMultiShot(m, 9, CXRect(0, 0, kSide, kSide)));
        EXPECT_LT(m.Hot(), 10000);
    }
    {
        ScopedKey off("noHotPixNr", 1);
        sMultiShot m(6, kSide);
        const std::vector<uint16_t> before = m.samples;
        // Having nothing to do counts as success: with the passes switched off the call returns
        // true and leaves the samples alone, unlike the null buffer at the end, which returns
        // false.
        EXPECT_TRUE(RunMultiShot(m, 9, CXRect(0, 0, 2 * kSide, 2 * kSide)));
        EXPECT_EQ(m.samples, before);
    }
    {
        // The rule says no for a type it does not know.
        ScopedKey log("LogHotNr", 1);
        sMultiShot m(4, kSide);
        const std::vector<uint16_t> before = m.samples;
        EXPECT_TRUE(RunMultiShot(m, 18, CXRect(0, 0, kSide, kSide)));
        EXPECT_EQ(m.samples, before);
        EXPECT_TRUE(LogContains("No hotPixelNr CCD=18 integrationTimeMs=200 totalGain=1"));
    }
    sMultiShot m(4, kSide);
    EXPECT_FALSE(CNoiseInterface::MultiShotHotPixelNr(nullptr, CXRect(0, 0, kSide, kSide), 9, 0, nullptr, 0, 200,
                                                      200, 1, 1, 1, 1, 20, 20, 4, 0, 0, CXRect(0, 0, kSide, kSide)));
}

TEST(NoiseMultiShot, SingleImageForADescription)
{
    sRawDescription d;
    d.ccdType = 9;
    d.integrationTimeMs = 200;
    d.exposureTimeMs = 200;
    d.blackStandardDeviation = 20;
    d.sensorTemperature = 20;
    lgtest::sBayerScene scene(64, 64, 0);
    // Set by hand at a known place, so the check does not depend on where the rendered scene puts
    // its own hot pixels.
    scene.At(20, 20) = 60000;
    ASSERT_TRUE(CNoiseInterface::HotPixelNrForDescription(d, scene.samples.data(), CXRect(0, 0, 64, 64), 64));
    EXPECT_LT(scene.At(20, 20), 10000);
    // The rectangle is 80 wide on a stride of 64, so its rows would run into each other; the call
    // has to refuse it.
    EXPECT_FALSE(CNoiseInterface::HotPixelNrForDescription(d, scene.samples.data(), CXRect(0, 0, 80, 64), 64));
}

}  // namespace
