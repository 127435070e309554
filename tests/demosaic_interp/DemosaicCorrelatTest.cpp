// The correlation demosaic: construction, Run's refusals, cancel and dumps, the passes and
// their kernels on small hand-made neighbourhoods, the moire guidance, the output scaling,
// and random mosaics with random areas against every edge (run under ASan).

#include "processing/demosaic_interp/DemosaicCorrelat.h"

#include "core/foundation/Progress.h"
#include "core/image/GenImage.h"
#include "core/image/MosaicImage.h"
#include "support/DebugKeys.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

/// A Bayer buffer, an output buffer and the object over them.
struct sSetup {
    // Size of the Bayer buffer. P() also uses width as its row stride, so P() is right only when
    // the output is as wide as the Bayer buffer; tests with a narrower output index rgb by hand.
    int32_t width, height;
    std::vector<uint16_t> bayer;
    std::vector<uint16_t> rgb;
    // Order red, green, blue. Set them before Make, which hands them to the object.
    double gains[3] = {1, 1, 1};
    std::unique_ptr<CDemosaicCorrelat> cdm;

    // Makes only a uniform mosaic. cdm stays null until Make runs, so Work, Code and the kernels
    // need a Make first.
    sSetup(int32_t w, int32_t h, uint16_t fill = 1000) : width(w), height(h), bayer(size_t(w) * h, fill) {}

    /// The object for an output of outW x outH at Bayer site (left, top).
    CDemosaicCorrelat& Make(int32_t outW, int32_t outH, int32_t left = 0, int32_t top = 0, int32_t moire = 0,
                            CTaskQueues* progress = nullptr, int32_t white = 0xffff, double scale = 1.0)
    {
        // The passes read a zero element as one still to be filled, so each object starts on a
        // zeroed output. Pointers into rgb taken before this line may dangle afterwards.
        rgb.assign(size_t(outW) * outH * 3, 0);
        // The object is given the raw storage of bayer and rgb, so neither vector may be resized
        // while cdm is in use. Changing samples in place after Make is fine, and several tests do
        // it.
        cdm = std::make_unique<CDemosaicCorrelat>(width, height, bayer.data(), CXRect(0, 0, outW, outH), left, scale,
                                                  10, top, 0, moire, gains, rgb.data(), 0, white, nullptr, false,
                                                  progress);
        return *cdm;
    }
    // The Bayer phase is fixed at the buffer's origin: red at (even, even), blue at (odd, odd),
    // green elsewhere.
    uint16_t& B(int32_t x, int32_t y) { return bayer[size_t(y) * width + x]; }
    uint16_t* Site(int32_t x, int32_t y) { return &bayer[size_t(y) * width + x]; }
    /// Output pixel of Bayer site (x, y) with the output at (0, 0).
    uint16_t* P(int32_t x, int32_t y) { return &rgb[(size_t(y) * width + x) * 3]; }
    // Stands in for the working image of a full run when a test calls the passes or kernels one by
    // one. It holds two code bytes per Bayer site and belongs to cdm, so a new Make drops it.
    void Work() { cdm->fWork = std::make_unique<CGenImage>(width, height, 2, 0, CGenImage::kZeroed, nullptr); }
    uint8_t* Code(int32_t x, int32_t y) { return cdm->fWork->GetRow(y) + size_t(x) * 2; }
};

/// Progress that cancels at its n-th cancel query (never for 0).
class CCancelAt : public CTaskQueues {
public:
    // Queries are counted from 1, so 0 matches none of them and the run goes to its end.
    explicit CCancelAt(int n) : fAt(n) {}
    // True for exactly one query. A pass that ignored the answer would see false the next time and
    // go on, which the dump checks would then show.
    bool IsCancelled() override { return ++fCalls == fAt; }
    int fAt;
    int fCalls = 0;
};

// Checks the tuning values that depend on the moire level and on the black noise. The object is
// only constructed, never run.
TEST(DemosaicCorrelat, TuningFromLevelAndNoise)
{
    struct sCase {
        int32_t level;
        double blackSD;
        double t0, t43;
        int32_t grid;
    };
    // The t43 values equal a quarter of blackSD held to 5..16: 40 gives 10, 10 gives 2.5 and so 5,
    // 100 gives 25 and so 16. The first threshold falls from 0.08 at level 1 and below to 0.04 at
    // 2 and 0.03 at 3 and 8.
    const sCase cases[] = {
        {0, 10, 0.08, 5, 2}, {-1, 40, 0.08, 10, 2}, {1, 100, 0.08, 16, 2},
        {2, 20, 0.04, 5, 2}, {3, 0, 0.03, 5, 2},    {8, 64, 0.03, 16, 4},
    };
    for (const sCase& c : cases) {
        // Exact sizes: 8 x 8 Bayer samples and 4 x 4 output pixels of three elements.
        std::vector<uint16_t> bayer(64, 0), rgb(48, 0);
        const double gains[3] = {1, 1, 1};
        CDemosaicCorrelat cdm(8, 8, bayer.data(), CXRect(0, 0, 4, 4), 0, 1, c.blackSD, 0, 0, c.level, gains, rgb.data(),
                              0, 0xffff, nullptr, false, nullptr);
        EXPECT_DOUBLE_EQ(cdm.fTuning[0], c.t0) << c.level;
        EXPECT_DOUBLE_EQ(cdm.fTuning[41], c.blackSD);
        EXPECT_DOUBLE_EQ(cdm.fTuning[42], 20);
        EXPECT_DOUBLE_EQ(cdm.fTuning[43], c.t43) << c.blackSD;
        EXPECT_DOUBLE_EQ(cdm.fTuning[44], 0.2);
        EXPECT_EQ(cdm.fMoireGridSize, c.grid);
        // Levels of 0 and below switch the moire mask off; the tuning values are set all the same.
        EXPECT_EQ(cdm.fUseMoireMask, c.level > 0);
        EXPECT_DOUBLE_EQ(cdm.fMaxRidgeContrib, 2.0);
    }
}

// Checks the ridge limit read from a debug key, then the values derived from the gains and the
// white level.
TEST(DemosaicCorrelat, RidgeLimitAndGainsFromArguments)
{
    // 0 is included because a key that is present with the value 0 must be kept and not replaced
    // by the default of 2.0.
    for (const double v : {0.0, 1.5}) {
        // The key is in force only while this object lives, so the demosaic object has to be
        // constructed inside the same loop body.
        lgtest::ScopedKeys keys{{"MaxRidgeContrib", v}};
        sSetup s(8, 8);
        EXPECT_DOUBLE_EQ(s.Make(4, 4).fMaxRidgeContrib, v);
    }
    sSetup s(8, 8);
    s.gains[0] = 2.0;
    s.gains[2] = 1.5;
    // A white level of -1 stands for full scale: the object reports 65535 below.
    CDemosaicCorrelat& cdm = s.Make(4, 4, 0, 0, 0, nullptr, -1);
    EXPECT_DOUBLE_EQ(cdm.fMaxGain, 2.0);
    // Each gain is divided by the largest one, here 2.0: red 2.0 / 2.0 = 1, green 1.0 / 2.0 = 0.5,
    // blue 1.5 / 2.0 = 0.75.
    EXPECT_DOUBLE_EQ(cdm.fNormGains[0], 1.0);
    EXPECT_DOUBLE_EQ(cdm.fNormGains[1], 0.5);
    EXPECT_DOUBLE_EQ(cdm.fNormGains[2], 0.75);
    EXPECT_DOUBLE_EQ(cdm.fGainLevel[1], 131072);
    EXPECT_EQ(cdm.fWhiteLevel, 65535);
    EXPECT_EQ(cdm.fClipLevelA[1], 65535);
}

// A destination that starts at a negative coordinate moves the mask's left or top edge in by that
// amount: left -8 gives 8, top -3 gives 3. Positive starts give 0, right and bottom stay at the
// image size, and a rotation of 90 gives the whole image.
TEST(DemosaicCorrelat, MaskRectUnderTheImage)
{
    struct sCase {
        CXRect dest;
        int32_t rotation;
        CXRect expected;
    };
    const sCase cases[] = {
        {CXRect(-8, 0, 40, 30), 0, CXRect(8, 0, 100, 80)},
        {CXRect(-8, -3, 40, 30), 0, CXRect(8, 3, 100, 80)},
        {CXRect(5, 7, 40, 30), 0, CXRect(0, 0, 100, 80)},
        {CXRect(-8, -3, 40, 30), 90, CXRect(0, 0, 100, 80)},
    };
    for (const sCase& c : cases)
        EXPECT_TRUE(CDemosaicCorrelat::MaskRect(c.dest, 100, 80, c.rotation) == c.expected) << c.dest.left;
}

// Each case changes one argument of an otherwise valid call. Run must return false, log the
// matching message and leave both buffers as they were.
TEST(DemosaicCorrelat, RefusedRunsTouchNothing)
{
    struct sCase {
        const char* name;
        int32_t width, height;  // of the Bayer buffer as the object is told
        bool noBayer, noOutput, noGains;
        CXRect dest;
        int32_t left, top, rotation, highlight;
        bool levelTable;
        const char* message;
    };
    const char* bayerMsg = "CDemosaicCorrelat::Run() BayerImage invalid";
    const char* rgbMsg = "CDemosaicCorrelat::Run() RGBImage invalid";
    const char* argMsg = "not supported";
    // The offset limits are exclusive: left 32 on a buffer 32 wide is already outside. The empty
    // output has equal left and right edges, 4 and 4.
    const sCase cases[] = {
        {"no Bayer buffer", 32, 32, true, false, false, CXRect(0, 0, 16, 16), 0, 0, 0, 0, false, bayerMsg},
        {"Bayer width 0", 0, 32, false, false, false, CXRect(0, 0, 16, 16), 0, 0, 0, 0, false, bayerMsg},
        {"Bayer height 0", 32, 0, false, false, false, CXRect(0, 0, 16, 16), 0, 0, 0, 0, false, bayerMsg},
        {"no output buffer", 32, 32, false, true, false, CXRect(0, 0, 16, 16), 0, 0, 0, 0, false, rgbMsg},
        {"empty output", 32, 32, false, false, false, CXRect(4, 4, 4, 16), 0, 0, 0, 0, false, rgbMsg},
        {"left of the buffer", 32, 32, false, false, false, CXRect(0, 0, 16, 16), -1, 0, 0, 0, false, bayerMsg},
        {"above the buffer", 32, 32, false, false, false, CXRect(0, 0, 16, 16), 0, -2, 0, 0, false, bayerMsg},
        {"right of the buffer", 32, 32, false, false, false, CXRect(0, 0, 16, 16), 32, 0, 0, 0, false, bayerMsg},
        {"below the buffer", 32, 32, false, false, false, CXRect(0, 0, 16, 16), 0, 40, 0, 0, false, bayerMsg},
        {"rotation 90", 32, 32, false, false, false, CXRect(0, 0, 16, 16), 0, 0, 90, 0, false, argMsg},
        {"highlight argument", 32, 32, false, false, false, CXRect(0, 0, 16, 16), 0, 0, 0, 1, false, argMsg},
        {"level table", 32, 32, false, false, false, CXRect(0, 0, 16, 16), 0, 0, 0, 0, true, argMsg},
        {"no gains", 32, 32, false, false, true, CXRect(0, 0, 16, 16), 0, 0, 0, 0, false, argMsg},
    };
    for (const sCase& c : cases) {
        // The buffers keep their full size even when the object is told a width or height of 0.
        // The output starts at a non-zero pattern so that clearing it to 0 would also count as
        // touching it.
        std::vector<uint16_t> bayer(32 * 32, 1234), rgb(16 * 16 * 3, 0x5A5A);
        const std::vector<uint16_t> bayerBefore = bayer, rgbBefore = rgb;
        // Gains other than 1 make an early Neutralize visible: a red sample of 1234 would become
        // 2468.
        const double gains[3] = {2, 1, 2};
        const int32_t table[4] = {0, 1, 2, 3};
        // Without this, a message logged by an earlier case could satisfy the check of this one.
        gDebugManager->ClearLogLines();
        CDemosaicCorrelat cdm(c.width, c.height, c.noBayer ? nullptr : bayer.data(), c.dest, c.left, 1, 10, c.top,
                              c.rotation, 0, c.noGains ? nullptr : gains, c.noOutput ? nullptr : rgb.data(),
                              c.highlight, 0xffff, c.levelTable ? table : nullptr, false, nullptr);
        EXPECT_FALSE(cdm.Run()) << c.name;
        EXPECT_TRUE(lgtest::LogContains(c.message)) << c.name << "\n" << lgtest::LogText();
        EXPECT_EQ(bayer, bayerBefore) << c.name;
        EXPECT_EQ(rgb, rgbBefore) << c.name;
    }
}

// Neutralize multiplies each sample in place by the gain of its colour and holds the result to
// 65535.
TEST(DemosaicCorrelat, NeutralizeGainsEverySample)
{
    sSetup s(6, 5, 40000);
    s.gains[0] = 2.0;
    s.gains[2] = 1.5;
    s.B(1, 1) = 0;
    // The output is smaller than the 6 x 5 buffer on purpose: the gains must reach the samples
    // outside the output too, since the passes read neighbours there.
    CDemosaicCorrelat& cdm = s.Make(4, 4);
    ASSERT_TRUE(cdm.Neutralize());
    for (int32_t y = 0; y < 5; ++y)
        for (int32_t x = 0; x < 6; ++x) {
            const bool red = (y & 1) == 0 && (x & 1) == 0, blue = (y & 1) == 1 && (x & 1) == 1;
            // Red 40000 x 2.0 = 80000 is held to 65535, blue 40000 x 1.5 = 60000 fits, green keeps
            // 40000, and the blue sample set to 0 stays 0.
            const uint16_t expected = red ? 65535 : blue ? (x == 1 && y == 1 ? 0 : 60000) : 40000;
            EXPECT_EQ(s.B(x, y), expected) << x << "," << y;
        }
    // Gains of 1 keep every sample, from 0 to full scale.
    sSetup one(4, 4, 0);
    // The steps run from 0 to 14 x 4099 = 57386, and the last sample is full scale, so both ends
    // of the range are covered.
    for (int32_t k = 0; k < 16; ++k)
        one.B(k % 4, k / 4) = uint16_t(k == 15 ? 65535 : k * 4099);
    const std::vector<uint16_t> before = one.bayer;
    ASSERT_TRUE(one.Make(4, 4).Neutralize());
    EXPECT_EQ(one.bayer, before);
    // A gain that is not a number gives 0, not an undefined conversion.
    sSetup n(4, 2, 1000);
    // Only green gets the bad gain: the red site (0, 0) keeps 1000 while the green site (1, 0)
    // becomes 0.
    n.gains[1] = std::nan("");
    ASSERT_TRUE(n.Make(2, 2).Neutralize());
    EXPECT_EQ(n.B(0, 0), 1000);
    EXPECT_EQ(n.B(1, 0), 0);
}

// The passes dump in order and a cancel stops before the next dump; the progress steps of a
// whole run add up to the passes' counts.
TEST(DemosaicCorrelat, CancelStopsRunAndItsDumps)
{
    // The dumps are the evidence of how far a run got; this key has to be set before the object
    // runs.
    lgtest::ScopedKeys keys{{"DumpCDM", 1}};
    const std::string folder = CGenImage::GetDumpFolder();
    // The lambdas below join the folder and the file name directly, so the folder string must
    // carry its own trailing separator.
    ASSERT_FALSE(folder.empty());
    auto dumped = [&](const char* name, int32_t w, int32_t h) {
        return std::filesystem::exists(folder + name + "W" + std::to_string(w) + "H" + std::to_string(h) + ".raw");
    };
    // A dump left by an earlier case or an earlier test run would be taken for one of this case's,
    // so the files are removed before each case and once more at the end.
    auto clear = [&]() {
        std::filesystem::remove(folder + "NeutralizedW66H300.raw");
        std::filesystem::remove(folder + "NoGradientPassW66H300.raw");
        std::filesystem::remove(folder + "DemosaicCorrelatW66H300.raw");
    };
    struct sCase {
        int cancelAt;
        bool ok, neutralized, noGradient, final;
    };
    // Cancel queries: Neutralize at row 0, the flat-area pass at 256, the green pass at 64,
    // 128, 192 and 256, then the colour passes.
    const sCase cases[] = {{1, false, false, false, false},
                           {2, false, true, false, false},
                           {3, false, true, true, false},
                           {0, true, true, true, true}};
    // Cancel at query 1 stops inside Neutralize, so nothing is dumped; at query 2 the flat pass
    // stops and only the Neutralized dump exists; at query 3 the green pass stops after two dumps.
    for (const sCase& c : cases) {
        clear();
        // 300 rows are needed for the passes to reach their later cancel queries at rows 64 to
        // 256.
        sSetup s(66, 300);
        // Seeded inside the loop, so each case runs on the same mosaic and only the cancel point
        // differs.
        std::mt19937 rng(7);
        for (uint16_t& v : s.bayer)
            v = uint16_t(500 + rng() % 3000);
        CCancelAt progress(c.cancelAt);
        CDemosaicCorrelat& cdm = s.Make(66, 300, 0, 0, 0, &progress);
        EXPECT_EQ(cdm.Run(), c.ok) << c.cancelAt;
        EXPECT_EQ(dumped("Neutralized", 66, 300), c.neutralized) << c.cancelAt;
        EXPECT_EQ(dumped("NoGradientPass", 66, 300), c.noGradient) << c.cancelAt;
        EXPECT_EQ(dumped("DemosaicCorrelat", 66, 300), c.final) << c.cancelAt;
        // Run leaves no working image behind, whether it was cancelled or went through.
        EXPECT_EQ(cdm.fWork, nullptr);
        if (c.ok) {
            // 37 steps in all. The sum is checked for the complete run only, because a cancelled
            // one stops counting on the way.
            EXPECT_EQ(cdm.fProgressSteps, 1 + 2 + 4 * 4 + 2 + 4 * 4);
        }
    }
    clear();
}

// With four equal greens the contrast is 0 at each site, so the flat pass can complete the whole
// processed area on its own, and the later passes must not change it.
TEST(DemosaicCorrelat, UniformAreaIsCompletedByTheFlatPass)
{
    sSetup s(40, 40, 1000);
    CDemosaicCorrelat& cdm = s.Make(40, 40);
    ASSERT_TRUE(cdm.Run());
    for (int32_t y = 0; y < 40; ++y)
        for (int32_t x = 0; x < 40; ++x)
            for (int c = 0; c < 3; ++c) {
                // Six rows at the top and bottom and two columns at each side are never processed;
                // they keep the zeros that Make put there.
                const bool processed = y >= 6 && y < 34 && x >= 2 && x < 38;
                EXPECT_EQ(s.P(x, y)[c], processed ? 1000 : 0) << x << "," << y << "," << c;
            }
}

// A site whose four green neighbours differ too much is left open: its own colour is stored, but
// its other two elements stay 0 for the later passes.
TEST(DemosaicCorrelat, FlatPassLeavesTexturedSitesOpen)
{
    sSetup s(40, 40, 1000);
    // Red site (20, 20): its greens 1000, 1000, 1000 and 1100 (contrast about 0.098).
    s.B(20, 21) = 1100;
    // Red site (10, 20): all four greens 0, inside the processed area.
    s.B(9, 20) = s.B(11, 20) = s.B(10, 19) = s.B(10, 21) = 0;
    // Inside the top six processed rows every site is completed whatever its contrast: a
    // strong pattern at rows 6..11.
    for (int32_t y = 6; y < 12; ++y)
        for (int32_t x = 14; x < 30; ++x)
            s.B(x, y) = uint16_t(500 + ((x * 37 + y * 101) % 9) * 700);
    CDemosaicCorrelat& cdm = s.Make(40, 40);
    // Called on its own, before any working image exists; this pass does not need one.
    ASSERT_TRUE(cdm.NoGradientPass());
    // The site's own sample is written even though the site stays open.
    EXPECT_EQ(s.P(20, 20)[0], 1000);
    EXPECT_EQ(s.P(20, 20)[1], 0);
    EXPECT_EQ(s.P(20, 20)[2], 0);
    EXPECT_EQ(s.P(10, 20)[1], 0);
    EXPECT_EQ(s.P(10, 20)[2], 0);
    // Checked two columns inside the pattern. The pattern's values run from 500 to 6100, so a 0
    // here can only mean a site left open.
    for (int32_t y = 6; y < 12; ++y)
        for (int32_t x = 16; x < 28; ++x)
            for (int c = 0; c < 3; ++c)
                EXPECT_NE(s.P(x, y)[c], 0) << x << "," << y << "," << c;
    // Output rows outside the processed rows are not written.
    for (int32_t x = 0; x < 40; ++x)
        EXPECT_EQ(s.P(x, 5)[1], 0);
}

TEST(DemosaicCorrelat, FlatPassAtTheLeftEdgeLeavesTwoColumns)
{
    // Output at Bayer column 0: the first and last two pixels of each row are not written.
    sSetup s(30, 24, 1000);
    CDemosaicCorrelat& cdm = s.Make(30, 24);
    // 7 marks pixels the pass did not write. The zeros from Make would not tell an untouched pixel
    // from one cleared by the pass.
    std::fill(s.rgb.begin(), s.rgb.end(), uint16_t(7));
    ASSERT_TRUE(cdm.NoGradientPass());
    // Of the 24 rows, 6 to 17 are left after the six-row margins at top and bottom.
    for (int32_t y = 6; y < 18; ++y)
        for (int32_t x = 0; x < 30; ++x) {
            const bool written = x >= 2 && x < 28;
            EXPECT_EQ(s.P(x, y)[1], written ? 1000 : 7) << x << "," << y;
        }
}

/// Moire data of one cell size: every mask cell v, every chroma cell (red, blue), every grid
/// point q.
void SetMoire(CDemosaicCorrelat& cdm, int32_t width, int32_t height, uint8_t v, float red, float blue, float q)
{
    const int32_t g = cdm.fMoireGridSize;
    // Cells are rounded up so that a partial cell at the right or bottom edge still exists: 32
    // samples at size 2 give 16 cells, 33 would give 17.
    const int32_t cw = (width + g - 1) / g, ch = (height + g - 1) / g;
    cdm.fMoireMask = std::make_unique<CGenImage>(cw, ch, 1, 0, CGenImage::kZeroed, nullptr);
    std::fill_n(cdm.fMoireMask->fBuffer.pC, size_t(cw) * ch, v);
    cdm.fGridMap = std::make_unique<CBayerGridMap>();
    // In a helper, ASSERT returns from the helper only. The caller goes on, so a failed Init would
    // leave fMoireChroma unset while the mask is already there.
    ASSERT_EQ(cdm.fGridMap->Init(width, height, g, g, 0, 0, 2, 5), kVarOK);
    for (int32_t y = 0; y < cdm.fGridMap->fNbOfGridPoints_Y; ++y)
        for (int32_t x = 0; x < cdm.fGridMap->fNbOfGridPoints_X; ++x)
            cdm.fGridMap->At(x, y, 0) = cdm.fGridMap->At(x, y, 1) = q;
    // Two floats per cell, red ratio first and blue ratio second.
    cdm.fMoireChroma = std::make_unique<CGenImage>(cw, ch, 2, 5, CGenImage::kZeroed, nullptr);
    for (size_t k = 0; k < size_t(cw) * ch; ++k) {
        cdm.fMoireChroma->fBuffer.pF[2 * k] = red;
        cdm.fMoireChroma->fBuffer.pF[2 * k + 1] = blue;
    }
}

// MoirePull returns a ratio F and a weight W for one site. F comes from the grid points or, if
// those are out of range, from the chroma cell.
TEST(DemosaicCorrelat, MoireGuidanceOfASite)
{
    struct sCase {
        const char* name;
        bool mask;
        uint8_t v;
        float q;
        int32_t x, y;  // the grid's cells are centred one sample in: (even, even) sees 4 corners
        int32_t channel;
        double F, W;
    };
    // With mask 30, W is the share of corners seen: four give 1.0, two 0.5, one 0.25. Mask 23
    // already gives the same as 30, 20 gives 0.125 over four corners, and 19 gives no weight
    // though F is still set. A mask of 0 gives neither. A grid value of 20 is not used: F is then
    // the cell's own 0.8 for red or 1.25 for blue.
    const sCase cases[] = {
        {"no mask", false, 30, 0.5f, 10, 10, 0, 0, 0},
        {"mask 0", true, 0, 0.5f, 10, 10, 0, 0, 0},
        {"20, four corners", true, 20, 0.5f, 10, 10, 0, 0.5, 0.125},
        {"30, two corners", true, 30, 0.5f, 10, 11, 1, 0.5, 0.5},
        {"30, one corner", true, 30, 0.5f, 11, 11, 0, 0.5, 0.25},
        {"23, one corner", true, 23, 0.5f, 11, 11, 0, 0.5, 0.25},
        {"19: no weight", true, 19, 0.5f, 10, 10, 0, 0.5, 0},
        {"Q 20: the cell ratio", true, 30, 20.0f, 10, 10, 0, 0.8, 1.0},
        {"Q 20: the cell ratio, blue", true, 30, 20.0f, 10, 10, 1, 1.25, 1.0},
    };
    for (const sCase& c : cases) {
        sSetup s(32, 32);
        // Level 1 alone creates no moire data here; without SetMoire the mask pointer stays null,
        // which is the first case.
        CDemosaicCorrelat& cdm = s.Make(32, 32, 0, 0, 1);
        if (c.mask)
            SetMoire(cdm, 32, 32, c.v, 0.8f, 1.25f, c.q);
        // MoirePull takes only a column, so the row has to be selected first.
        cdm.SelectMoireRow(c.y);
        // Starting at -1 shows that both results are written even when there is no guidance.
        double F = -1, W = -1;
        cdm.MoirePull(c.x, c.channel, F, W);
        // The ratios are stored as floats, so 0.8 comes back only to float precision; the weights
        // are exact in double.
        EXPECT_NEAR(F, c.F, 1e-6) << c.name;
        EXPECT_NEAR(W, c.W, 1e-12) << c.name;
    }
}

// Uses an output 20 wide that starts at Bayer column 100, so that a mix-up of output and Bayer
// columns or strides would show.
TEST(DemosaicCorrelat, GreenPassVisitsTheOpenSitesInsideItsMargins)
{
    sSetup s(140, 30);
    std::mt19937 rng(3);
    for (uint16_t& v : s.bayer)
        v = uint16_t(1000 + rng() % 2000);
    CDemosaicCorrelat& cdm = s.Make(20, 30, 100, 0);
    s.Work();
    // A red site whose green the flat pass set keeps it.
    uint16_t* kept = &s.rgb[(size_t(10) * 20 + (108 - 100)) * 3];
    // Any non-zero green marks the site as completed, so the pass has to skip it.
    kept[1] = 777;
    ASSERT_TRUE(cdm.GreenPass());
    // Row 10 is a red row and row 11 a blue one. Columns 106 to 112 are visited: six output
    // columns are left out at the left and seven at the right. Column 108 is missing from the
    // first list because it was already filled.
    for (const int32_t y : {10, 11}) {
        std::vector<int32_t> visited;
        for (int32_t x = 100; x < 120; ++x)
            if (s.rgb[(size_t(y) * 20 + (x - 100)) * 3 + 1] != 0 && !(y == 10 && x == 108))
                visited.push_back(x);
        const std::vector<int32_t> expected =
            y == 10 ? std::vector<int32_t>{106, 110, 112} : std::vector<int32_t>{107, 109, 111};
        EXPECT_EQ(visited, expected) << y;
    }
    EXPECT_EQ(kept[1], 777);
}

/// A neighbourhood around red site (8, 8) of a 17 x 17 mosaic for the green kernel.
struct sKernel : sSetup {
    // 17 x 17 leaves eight samples on each side of the centre site.
    sKernel(uint16_t fill = 1000) : sSetup(17, 17, fill) {}
    // r is the moire ratio and m the moire weight. The kernel returns the green and writes two
    // codes for the later passes.
    uint16_t Green(double r, double m, uint8_t& c1, uint8_t& c2, uint16_t* opposite = nullptr)
    {
        // Keeps an object that the case has already made with its own white level.
        if (cdm == nullptr)
            Make(17, 17);
        return cdm->InterpolateGreen(Site(8, 8), opposite, &c1, &c2, r, m);
    }
};

// Follows the kernel through each of its ways out, by the value it returns and the codes it
// leaves.
TEST(CorrelatGreenKernel, ExitsByCase)
{
    struct sCase {
        const char* name;
        int shape;  // 0 uniform, 1 clipped cross, 2 vertical edge
        double r, m;
        uint16_t expected;
        uint8_t code;
    };
    // A moire estimate is the site times the ratio: 30000 x 0.5 = 15000. At weight 0.5 it replaces
    // the interpolated green entirely; a blend with 30000 would give 22500. Weight 0.95 with ratio
    // 0 gives 0, while the lower weights need a ratio above 0 to take effect. Code 34 marks strong
    // moire, 32 a flat or clipped site, 0 the first line direction.
    const sCase cases[] = {
        {"clipped greens", 1, 0, 0, 60000, 32},
        {"strong moire", 0, 0.5, 0.95, 15000, 34},
        {"strong moire without chroma", 0, 0, 0.95, 0, 34},
        {"uniform: the cross mean", 0, 0, 0, 30000, 32},
        {"uniform, moire 0.5: the moire estimate", 0, 0.5, 0.5, 15000, 32},
        {"vertical edge: the constant ratio", 2, 0, 0, 24000, 0},
        {"vertical edge, moire 0.5: the moire estimate", 2, 0.5, 0.5, 15000, 0},
    };
    for (const sCase& c : cases) {
        sKernel k(30000);
        if (c.shape == 1) {
            // The white level is lowered to 60000 so that the four greens set next count as
            // clipped; their mean of 60000 is then returned for a site of only 30000.
            k.Make(17, 17, 0, 0, 0, nullptr, 60000);
            k.B(8, 7) = k.B(7, 8) = k.B(9, 8) = k.B(8, 9) = 60000;
        }
        if (c.shape == 2) {
            // Column 8: red 30000, green 0.8 x that; the columns to the left 20 % darker, to
            // the right 20 % brighter.
            for (int32_t y = 0; y < 17; ++y)
                for (int32_t x = 0; x < 17; ++x) {
                    // Gives 19200 left of column 8 and 28800 right of it. Column 8 itself
                    // alternates between 30000 at the red sites and 24000 at the greens, so its
                    // ratio is constant at 0.8 and the expected green is 24000.
                    const double column = x < 8 ? 0.8 : x > 8 ? 1.2 : 1.0;
                    const bool site = (x & 1) == 0 && (y & 1) == 0;
                    k.B(x, y) = uint16_t(30000 * column * (x == 8 && site ? 1.0 : x == 8 ? 0.8 : 0.8));
                }
        }
        // 99 is not among the expected codes, so a code the kernel did not write would show.
        uint8_t c1 = 99, c2 = 99;
        EXPECT_EQ(k.Green(c.r, c.m, c1, c2), c.expected) << c.name;
        EXPECT_EQ(c1, c.code) << c.name;
        EXPECT_EQ(c2, c.code) << c.name;
    }
}

// Moire weight between 0.1 and 0.9 with a moire estimate clears the opposite colour for the
// later passes.
TEST(CorrelatGreenKernel, MoireEstimateClearsTheOppositeColour)
{
    sKernel k(30000);
    // Any non-zero value would be kept by the opposite-colour pass; the kernel has to bring it
    // back to 0 to have it computed again.
    uint16_t opposite = 1234;
    uint8_t c1 = 99, c2 = 99;
    EXPECT_EQ(k.Green(0.5, 0.5, c1, c2, &opposite), 15000);
    EXPECT_EQ(opposite, 0);
}

/// A red site (10, 10) of a 21 x 21 mosaic and output, the output row offsets set for it.
struct sColour : sSetup {
    sColour() : sSetup(21, 21, 30000)
    {
        Make(21, 21);
        for (int32_t y = 0; y < 21; ++y)
            for (int32_t x = 0; x < 21; ++x)
                P(x, y)[1] = 30000;
        // The kernel reaches neighbouring output rows through these offsets, so they must be set
        // for the row of the site before it is called.
        cdm->SetOutputRowOffsets(10);
    }
    // Returns blue, the opposite colour of the red site. F is the moire ratio of green to colour
    // and W its weight.
    uint16_t Opposite(uint8_t code, double F = 0, double W = 0)
    {
        const uint8_t work[2] = {code, 0};
        return cdm->InterpolateOppositeColour(Site(10, 10), P(10, 10), work, F, W);
    }
};

TEST(CorrelatOppositeColour, EstimatesByCode)
{
    // rB and rC of code 0 with sides of greens G and colours d (left) and e (right).
    auto ratio = [](double colour, double green) { return 5 * 2 * colour / (2 * 5 * green + 0.5); };
    struct sCase {
        const char* name;
        uint8_t code;
        double F, W;
        uint16_t left, right;  // the blue samples of the left and right columns
        int32_t diagGreen;     // the output green at the blue sites (0: 30000)
        uint16_t diagColour;   // the four blue samples when set
        double expected;
    };
    // rB is 300000 / 300000.5, just under 1, and rC is 306000 / 300000.5, about 1.02.
    const double rB = ratio(30000, 30000), rC = ratio(30600, 30000);
    // The pull towards neutral grows with the distance of the two ratios: (1.02 - 1) x 1.5 = 0.03,
    // at most 1. The tiny addend keeps the division defined when rB is 0.
    const double t = std::fmin((rC / (1.1920928955078125e-7 + rB) - 1) * 1.5, 1);
    // The mean of both ratios gives about 30299.9; 97 % of it plus 3 % of the green 30000 is about
    // 30290.95, stored as 30290.
    const double pulled = (0.5 * rC + 0.5 * rB) * 30000 * (1 - t) + 30000 * t;
    // With moire the colour is green divided by F: 30000 / 2 = 15000, and F 0 gives 0 instead of a
    // division. Diagonal code 14 ignores a weight of 0.5, and so does the ratio code when the
    // colour is under its floor, where green itself is returned. The overflow case is 30000 x
    // 35000 / 15000 = 70000, held to 65535.
    const sCase cases[] = {
        {"equal ratios: no pull", 0, 0, 0, 30000, 30000, 0, 0, rB * 30000},
        {"neutral pull 0.03", 0, 0, 0, 30000, 30600, 0, 0, pulled},
        {"moire 0.5, F 2: line code", 0, 2, 0.5, 30000, 30600, 0, 0, 15000},
        {"moire 0.5, F 2: flat code", 32, 2, 0.5, 30000, 30000, 0, 0, 15000},
        {"moire 0.5, F 2: moire code", 34, 2, 0.5, 30000, 30000, 0, 0, 15000},
        {"moire 0.5, F 2: diagonal code", 14, 2, 0.5, 30000, 30000, 0, 0, 30000},
        {"moire 0.5, F 2: ratio code under the floor", 33, 2, 0.5, 30000, 30000, 0, 4, 30000},
        {"moire 0.95, moire code, F 0", 34, 0, 0.95, 30000, 30000, 0, 0, 0},
        {"moire code without moire: diagonal mean", 34, 0, 0, 30000, 30000, 0, 2000, 2000},
        {"ratio code 70000: 65535", 33, 0, 0, 30000, 30000, 15000, 35000, 65535},
        {"ratio code under the floor: G", 33, 0, 0, 30000, 30000, 0, 4, 30000},
    };
    for (const sCase& c : cases) {
        sColour s;
        // The order matters: the side columns are set first, then diagColour, when given, replaces
        // all four diagonal blues.
        for (const int32_t dy : {-1, 1}) {
            s.B(9, 10 + dy) = c.left;
            s.B(11, 10 + dy) = c.right;
        }
        if (c.diagColour != 0)
            for (const int32_t dy : {-1, 1})
                for (const int32_t dx : {-1, 1})
                    s.B(10 + dx, 10 + dy) = c.diagColour;
        if (c.diagGreen != 0)
            for (const int32_t dy : {-1, 1})
                for (const int32_t dx : {-1, 1})
                    s.P(10 + dx, 10 + dy)[1] = uint16_t(c.diagGreen);
        // The kernel cuts the fraction off, so the expectation is converted the same way and not
        // rounded.
        EXPECT_EQ(s.Opposite(c.code, c.F, c.W), uint16_t(std::fmin(c.expected, 65535))) << c.name;
    }
}

TEST(CorrelatOppositeColour, PerfectSideTakesItsRatio)
{
    // Code 0: the left column follows the centre column exactly (sB = 0), the right does not:
    // all the weight goes to the left ratio.
    sColour s;
    // Centre and left columns both carry 20000 + 700 x y, while the right column halves that and
    // adds a step repeating every three rows, so only the left side matches the centre.
    for (int32_t y = 0; y < 21; ++y) {
        const uint16_t g = uint16_t(20000 + 700 * y);
        s.P(10, y)[1] = g;
        s.B(10, y) = g;
        s.B(9, y) = g;
        s.P(9, y)[1] = g;
        s.B(11, y) = uint16_t(g / 2 + 3000 * (y % 3));
        s.P(11, y)[1] = s.B(11, y);
    }
    // Written after the loop, which has already put greens of the ramp into these two blue sites.
    s.B(9, 9) = 12000;
    s.B(9, 11) = 14000;
    // Blue on the right low enough that neither ratio lies near 1 (no neutral pull).
    s.B(11, 9) = s.B(11, 11) = 5000;
    const double G = s.P(10, 10)[1];
    // Side B of code 0 is m(-2,-1), g(-1,-1), m(0,-1), g(1,-1), m(2,-1).
    const double sumB = s.B(9, 8) + s.P(9, 9)[1] + s.B(9, 10) + s.P(9, 11)[1] + s.B(9, 12);
    // Mean of two blues over mean of five greens: 5 x 26000 / (2 x 135000 + 0.5) = 0.48148. Times
    // the site's green of 27000 this is 12999.98, stored as 12999.
    const double expected = 5 * (12000.0 + 14000.0) / (2 * sumB + 0.5) * G;
    EXPECT_EQ(s.Opposite(0), uint16_t(expected));
}

// Entries 0 to 4 lead to rows above and 5 to 8 to rows below. Each is held to the output, so a
// kernel near an edge reads the edge row again and never leaves the buffer.
TEST(CorrelatOppositeColour, OutputRowOffsetsStayInsideTheOutput)
{
    sSetup s(20, 20);
    CDemosaicCorrelat& cdm = s.Make(20, 20);
    // 20 pixels of three elements; the offsets count elements, not pixels or bytes.
    const ptrdiff_t row = 60;
    // Row 17 of 20 has two rows below it, so each downward entry stops at row 19.
    cdm.SetOutputRowOffsets(17);
    EXPECT_EQ(cdm.fOutRowStep, row);
    for (int k = 5; k < 9; ++k)
        EXPECT_EQ(cdm.fOutRowOfs[k], 2 * row) << k;
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(cdm.fOutRowOfs[k], -(k + 1) * row) << k;
    // Row 2 has two rows above it: the first entry goes up one row and the others all stop at row
    // 0.
    cdm.SetOutputRowOffsets(2);
    EXPECT_EQ(cdm.fOutRowOfs[0], -row);
    for (int k = 1; k < 5; ++k)
        EXPECT_EQ(cdm.fOutRowOfs[k], -2 * row) << k;
    // On the last row the step is 0 and so are all nine offsets, the upward ones included.
    cdm.SetOutputRowOffsets(19);
    EXPECT_EQ(cdm.fOutRowStep, 0);
    for (int k = 0; k < 9; ++k)
        EXPECT_EQ(cdm.fOutRowOfs[k], 0) << k;
    cdm.SetOutputRowOffsets(8);
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(cdm.fOutRowOfs[k], -(k + 1) * row);
}

// The opposite-colour pass needs the greens and the codes that GreenPass leaves in the working
// image, so the passes run in this order.
TEST(CorrelatOppositeColour, FilledElementsAreKept)
{
    sSetup s(40, 40);
    std::mt19937 rng(11);
    for (uint16_t& v : s.bayer)
        v = uint16_t(1000 + rng() % 2000);
    CDemosaicCorrelat& cdm = s.Make(40, 40);
    s.Work();
    ASSERT_TRUE(cdm.GreenPass());
    // Set after GreenPass and before the pass under test, at the blue element of a red site.
    s.P(20, 20)[2] = 4321;
    ASSERT_TRUE(cdm.OppositeColourPass());
    EXPECT_EQ(s.P(20, 20)[2], 4321);
    EXPECT_NE(s.P(22, 20)[2], 0);
    EXPECT_NE(s.P(21, 21)[0], 0);
    EXPECT_EQ(s.P(21, 20)[0], 0);  // a green site: not this pass's
}

/// A green site (10, 11) on a blue row of a 21 x 21 mosaic: every green 500.
struct sGreenSite : sSetup {
    sGreenSite() : sSetup(21, 21, 500)
    {
        Make(21, 21);
        for (int32_t y = 0; y < 21; ++y)
            for (int32_t x = 0; x < 21; ++x)
                P(x, y)[1] = 500;
        // The site lies on row 11, so the offsets are set for that row.
        cdm->SetOutputRowOffsets(11);
    }
    // Calls the kernel that reuses the codes, the mix and the line of greens found for the site's
    // other colour instead of searching again.
    uint16_t FollowBlue(uint8_t code0, uint8_t code1, double mix)
    {
        const uint8_t codes[2] = {code0, code1};
        // Five greens of 500, so each line estimate below divides by 2 x 2500 + 0.5.
        const double line[5] = {500, 500, 500, 500, 500};
        return cdm->InterpolateBlueAtGreenInBlueRow(Site(10, 11), &codes[0], &codes[1], line, P(10, 11), mix, 0, 0);
    }
};

// Two codes are blended by mix, the weight of the second one. Flat and ratio codes are checked as
// the first code and, for the flat one, also as the second.
TEST(CorrelatGreenSite, FollowingKernelByCode)
{
    const double r1 = 5 * 2200.0 / (2 * 2500 + 0.5);
    // e0 is about 999.9 from two blues of 1000, and e1 about 1999.8 from 1000 and 3000. Mix 0.3
    // gives 0.3 x 1999.8 + 0.7 x 999.9 = 1299.87, stored as 1299.
    const double e0 = 5 * 2000.0 / (2 * 2500 + 0.5) * 500, e1 = 5 * 4000.0 / (2 * 2500 + 0.5) * 500;
    struct sCase {
        const char* name;
        uint8_t code0, code1;
        double mix;
        uint16_t left, right, left3;  // blue at (0,-1), (0,+1), (0,-3)
        double expected;
    };
    // A flat second code decides even at mix 0: the result is the colour mean of 1200 and not the
    // first code's estimate. The ratio code gives 500 x 1200 / 500 = 1200, but at a colour mean of
    // 20 it falls back to the green of 500.
    const sCase cases[] = {
        {"row code 1: 2.1998 x G", 1, 1, 1.0, 1000, 1200, 500, r1 * 500},
        {"mix 0.3 of two codes", 1, 3, 0.3, 1000, 1000, 3000, 0.3 * e1 + 0.7 * e0},
        {"mix 0 of two codes: the first", 1, 3, 0.0, 1000, 1000, 3000, e0},
        {"mix 1 of two codes: the second", 1, 3, 1.0, 1000, 1000, 3000, e1},
        {"mix 0 with a flat second code: still the colour mean", 1, 32, 0.0, 1000, 1400, 500, 1200},
        {"ratio code at a colour mean of 20: G", 33, 0, 1.0, 20, 20, 500, 500},
        {"ratio code: G x C / greens", 33, 0, 1.0, 1000, 1400, 500, 1200},
        {"flat code: the colour mean", 32, 5, 1.0, 1000, 1400, 500, 1200},
    };
    EXPECT_NEAR(r1, 2.1998, 5e-5);
    for (const sCase& c : cases) {
        sGreenSite s;
        s.B(9, 11) = c.left;
        s.B(11, 11) = c.right;
        s.B(7, 11) = c.left3;
        EXPECT_EQ(s.FollowBlue(c.code0, c.code1, c.mix), uint16_t(c.expected)) << c.name;
    }
}

// This kernel chooses the direction at a green site. Besides the red it returns the codes, the mix
// and the line that the kernel for the other colour then follows.
TEST(CorrelatGreenSite, DecidingKernelByCase)
{
    struct sCase {
        const char* name;
        int shape;  // 0 uniform, 1 constant ratio down the column, 2 the same with a 0.005 CV
        uint16_t green;
        double F, W;
        uint16_t expected;  // 0: not checked
        uint8_t code0, code1;
    };
    // An expected second code of 99 means the kernel did not write it. Moire gives 1000 / 2 = 500,
    // and a uniform area gets the ratio code 33 at green 1000 but the flat code 32 at green 15.
    const sCase cases[] = {
        {"strong moire", 0, 1000, 2, 0.95, 500, 34, 34},
        {"strong moire without chroma", 0, 1000, 0, 0.95, 0, 34, 34},
        {"uniform: ratio code", 0, 1000, 0, 0, 1000, 33, 99},
        {"uniform, green 15: flat code", 0, 15, 0, 0, 15, 32, 99},
        {"constant ratio down the column", 1, 1000, 0, 0, 2000, 0, 0},
    };
    for (const sCase& c : cases) {
        sSetup s(21, 21, c.green);
        CDemosaicCorrelat& cdm = s.Make(21, 21);
        for (int32_t y = 0; y < 21; ++y)
            for (int32_t x = 0; x < 21; ++x) {
                s.P(x, y)[1] = c.green;
                s.P(x, y)[0] = c.green;
            }
        if (c.shape == 1) {
            // Green site (11, 10) on a red row: its column's greens 1000, the reds at the blue
            // sites of the column 2000 (ratio 0.5, CV 0); left flank 800, right flank 1300.
            for (int32_t y = 0; y < 21; ++y) {
                // Odd rows of column 11 are blue sites, so their red comes from the output. Greens
                // of 1000 over reds of 2000 give the ratio 0.5, and the site's red is 1000 / 0.5 =
                // 2000.
                if ((y & 1) == 1)
                    s.P(11, y)[0] = 2000;
                else
                    s.B(11, y) = 1000;
                if ((y & 1) == 1) {
                    // Unequal flanks give the columns beside the site different greens, so the
                    // area is not flat.
                    s.B(10, y) = 800;
                    s.B(12, y) = 1300;
                }
            }
        }
        cdm.SetOutputRowOffsets(10);
        s.Work();
        uint8_t* codes = s.Code(11, 10);
        codes[1] = 99;
        double mix = 1.0, line[5] = {};
        const uint16_t red =
            cdm.InterpolateRedAtGreenInRedRow(s.Site(11, 10), &codes[0], &codes[1], mix, line, c.F, c.W, s.P(11, 10));
        EXPECT_EQ(red, c.expected) << c.name;
        EXPECT_EQ(codes[0], c.code0) << c.name;
        EXPECT_EQ(codes[1], c.code1) << c.name;
        if (c.shape == 1) {
            // Both codes are the same here, so the mix keeps its starting value, and the line
            // holds the greens of the site's own column.
            EXPECT_DOUBLE_EQ(mix, 1.0);
            EXPECT_DOUBLE_EQ(line[0], 1000);
        }
    }
}

// A winning ratio set whose CV is 0.005 fails the constant-ratio test: the candidate scoring
// decides (two different codes, or a flat one).
TEST(CorrelatGreenSite, RatioSetAboveTheLimitIsScored)
{
    // 0 is the control: the same noise with an exactly constant ratio, which has to be accepted.
    for (const double delta : {0.0, 0.00612}) {
        sSetup s(21, 21);
        // Reseeded for each delta, so the two runs differ only in the reds of column 11.
        std::mt19937 rng(5);
        for (uint16_t& v : s.bayer)
            v = uint16_t(800 + rng() % 1500);
        CDemosaicCorrelat& cdm = s.Make(21, 21);
        for (uint16_t& v : s.rgb)
            v = uint16_t(800 + rng() % 1500);
        const double reds[4] = {2000, 2000 * (1 + delta), 2000 * (1 - delta), 2000};
        int k = 0;
        // Rows 7, 9, 11 and 13 are the blue sites nearest to the green site in its column. For the
        // second delta the reds round to 2000, 2012, 1988 and 2000.
        for (int32_t y = 7; y <= 13; y += 2)
            s.P(11, y)[0] = uint16_t(std::lround(reds[k++]));
        for (int32_t y = 0; y < 21; y += 2)
            s.B(11, y) = 1000;
        for (int32_t y = 1; y < 21; y += 2) {
            s.B(10, y) = 800;
            s.B(12, y) = 1300;
        }
        cdm.SetOutputRowOffsets(10);
        s.Work();
        uint8_t* codes = s.Code(11, 10);
        double mix = 1.0, line[5] = {};
        cdm.InterpolateRedAtGreenInRedRow(s.Site(11, 10), &codes[0], &codes[1], mix, line, 0, 0, s.P(11, 10));
        // Accepting the constant ratio leaves codes 0 and 0 and an untouched mix; any other
        // combination means the scoring took over.
        const bool ratioAccepted = codes[0] == 0 && codes[1] == 0 && mix == 1.0;
        EXPECT_EQ(ratioAccepted, delta == 0) << delta;
    }
}

// The green-site pass fills only elements that are 0: a green site completed earlier keeps
// its values and its work codes; its neighbours are filled.
TEST(CorrelatGreenSite, CompletedSitesAreKept)
{
    sSetup s(40, 40);
    std::mt19937 rng(13);
    for (uint16_t& v : s.bayer)
        v = uint16_t(1000 + rng() % 2000);
    CDemosaicCorrelat& cdm = s.Make(40, 40);
    s.Work();
    ASSERT_TRUE(cdm.GreenPass());
    ASSERT_TRUE(cdm.OppositeColourPass());
    // The earlier passes leave green sites at 0, so non-zero values put here look like a site the
    // flat pass completed.
    s.P(21, 20)[0] = 1111;
    s.P(21, 20)[2] = 2222;
    // Codes 7 and 9 are markers: a pass that ran its deciding kernel on this site would overwrite
    // them.
    s.Code(21, 20)[0] = 7;
    s.Code(21, 20)[1] = 9;
    ASSERT_TRUE(cdm.GreenSiteColourPass());
    EXPECT_EQ(s.P(21, 20)[0], 1111);
    EXPECT_EQ(s.P(21, 20)[2], 2222);
    EXPECT_EQ(s.Code(21, 20)[0], 7);
    EXPECT_EQ(s.Code(21, 20)[1], 9);
    // Green sites on the same red row, each side of the kept one; the check at (20, 21) covers a
    // blue row, where the two colours swap roles.
    for (const int32_t x : {19, 23}) {
        EXPECT_NE(s.P(x, 20)[0], 0) << x;
        EXPECT_NE(s.P(x, 20)[2], 0) << x;
    }
    EXPECT_NE(s.P(20, 21)[0], 0);
    EXPECT_NE(s.P(20, 21)[2], 0);
}

// Scaling cuts fractions off and holds the result to 65535: 3 x 0.5 = 1.5 gives 1, and 40000 x 2 =
// 80000 gives 65535. A scale of 1 must return each value unchanged.
TEST(DemosaicCorrelat, FinishOutputScales)
{
    struct sCase {
        double scale;
        uint16_t in, out;
    };
    const sCase cases[] = {{1.0, 40000, 40000}, {1.0, 3, 3},        {1.0, 65535, 65535}, {1.0, 0, 0},
                           {2.0, 40000, 65535}, {2.0, 1000, 2000}, {0.5, 3, 1}};
    for (const sCase& c : cases) {
        sSetup s(8, 8);
        CDemosaicCorrelat& cdm = s.Make(3, 2, 0, 0, 0, nullptr, 0xffff, c.scale);
        std::fill(s.rgb.begin(), s.rgb.end(), c.in);
        cdm.FinishOutput();
        for (const uint16_t v : s.rgb)
            EXPECT_EQ(v, c.out) << c.scale << " " << c.in;
    }
    // A zero-size output is left alone.
    sSetup s(8, 8);
    // The output vector is empty here, so its data pointer may be null and must not be read or
    // written.
    s.Make(0, 0).FinishOutput();
}

/// A moire source that hands out a mask of one value and a chroma of one ratio.
struct sFakeMoire {
    // Static because the factory is a plain function and carries no state of its own; the fixture
    // resets these values before each test.
    static inline uint8_t value = 30;
    static inline float ratio = 0.5f;
    static inline bool failChroma = false;
    static inline CXRect lastArea;
    static inline int calls = 0;
};

// Replaces the real moire analysis, so that the runs below depend only on a known mask value and
// ratio.
class CFakeMoireSource : public CCorrelatMoireSource {
public:
    CFakeMoireSource(int32_t w, int32_t h, int32_t g) : fW(w), fH(h), fG(g) {}
    std::unique_ptr<CGenImage> CreateMoireMask() override
    {
        // Rounded up to cover a partial last cell, as in SetMoire.
        const int32_t cw = (fW + fG - 1) / fG, ch = (fH + fG - 1) / fG;
        auto mask = std::make_unique<CGenImage>(cw, ch, 1, 0, CGenImage::kZeroed, nullptr);
        std::fill_n(mask->fBuffer.pC, size_t(cw) * ch, sFakeMoire::value);
        return mask;
    }
    std::unique_ptr<CGenImage> CreateMoireChroma(CGenImage& mask, CBayerGridMap& grid) override
    {
        // A null result plays the part of a failed chroma computation.
        if (sFakeMoire::failChroma)
            return nullptr;
        // The grid belongs to the caller and is already allocated; the source only fills in its
        // values.
        for (float& v : grid.fData)
            v = sFakeMoire::ratio;
        auto chroma = std::make_unique<CGenImage>(mask.fWidth, mask.fHeight, 2, 5, CGenImage::kZeroed, nullptr);
        std::fill_n(chroma->fBuffer.pF, size_t(mask.fWidth) * mask.fHeight * 2, sFakeMoire::ratio);
        return chroma;
    }
    int32_t fW, fH, fG;
};

std::unique_ptr<CCorrelatMoireSource> FakeFactory(CMosaicImage& bayer, int32_t level, const CXRect& area, bool,
                                                  CTaskQueues*, double, double)
{
    ++sFakeMoire::calls;
    sFakeMoire::lastArea = area;
    // The cell size follows the one the object uses in the tuning test: 2 at levels up to 3 and 4
    // at level 8.
    return std::make_unique<CFakeMoireSource>(bayer.fWidth, bayer.fHeight, level < 5 ? 2 : 4);
}

// Puts the fake factory in place for each test that needs moire data.
class CorrelatMoireRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetCorrelatMoireFactory(&FakeFactory);
        sFakeMoire::value = 30;
        sFakeMoire::ratio = 0.5f;
        sFakeMoire::failChroma = false;
        sFakeMoire::calls = 0;
    }
    // The factory is global, so it is taken out again; otherwise later tests in the same process
    // would get the fake.
    void TearDown() override { SetCorrelatMoireFactory(nullptr); }
};

TEST_F(CorrelatMoireRun, FullMoireTakesTheChromaRatio)
{
    sSetup s(48, 48);
    std::mt19937 rng(9);
    for (uint16_t& v : s.bayer)
        v = uint16_t(1000 + rng() % 4000);
    // Run works in place on the Bayer buffer, so the original samples are copied before it starts.
    const std::vector<uint16_t> mosaic = s.bayer;
    s.rgb.assign(size_t(48) * 48 * 3, 0);
    // The destination starts at -8, so the moire area must start 8 columns in; the output itself
    // is 48 wide, the same as the Bayer buffer.
    CDemosaicCorrelat cdm(48, 48, s.bayer.data(), CXRect(-8, 0, 40, 48), 0, 1.0, 10, 0, 0, 1, s.gains, s.rgb.data(),
                          0, 0xffff, nullptr, false, nullptr);
    // Must be set between construction and Run, since the constructor chooses the threshold.
    cdm.fTuning[0] = 0;
    ASSERT_TRUE(cdm.Run());
    EXPECT_EQ(sFakeMoire::calls, 1);
    EXPECT_TRUE(sFakeMoire::lastArea == CXRect(8, 0, 48, 48));
    ASSERT_NE(cdm.fMoireMask, nullptr);
    // Green at red and blue sites is the site times 0.5 (the flat pass, held off by a
    // threshold of 0, completes only its border zones).
    int checked = 0;
    for (int32_t y = 14; y < 34; ++y)
        for (int32_t x = 14; x < 34; ++x)
            if (((x ^ y) & 1) == 0) {
                ++checked;
                // The green kernel returns the site times the ratio for strong moire and for
                // middle weights alike, so sites that see fewer corners pass too. The gains are 1,
                // so the copied sample is the one the kernel saw.
                EXPECT_EQ(s.rgb[(size_t(y) * 48 + x) * 3 + 1], uint16_t(mosaic[size_t(y) * 48 + x] * 0.5))
                    << x << "," << y;
            }
    // Guards against a loop that compares nothing.
    EXPECT_GT(checked, 0);
}

// A missing chroma is not an error: Run drops the mask as well and finishes without moire
// guidance.
TEST_F(CorrelatMoireRun, MissingChromaRunsWithoutMoire)
{
    sFakeMoire::failChroma = true;
    sSetup s(32, 32);
    CDemosaicCorrelat& cdm = s.Make(32, 32, 0, 0, 2);
    EXPECT_TRUE(cdm.Run());
    EXPECT_EQ(sFakeMoire::calls, 1);
    EXPECT_EQ(cdm.fMoireMask, nullptr);
    EXPECT_EQ(cdm.fMoireChroma, nullptr);
    // Moire level 0 makes no moire data at all.
    sSetup t(32, 32);
    EXPECT_TRUE(t.Make(32, 32).Run());
    // Still 1 from the first run: level 0 never asks the factory.
    EXPECT_EQ(sFakeMoire::calls, 1);
}

// Random mosaics, random output areas against every edge of the Bayer buffer, with and
// without moire data: the buffers are exact, so ASan reports any read or write outside them.
TEST_F(CorrelatMoireRun, RandomAreasStayInsideTheBuffers)
{
    // The fixed seed makes a failing iteration repeatable by its number.
    std::mt19937 rng(2024);
    for (int iteration = 0; iteration < 60; ++iteration) {
        // Sizes start at 1, so buffers smaller than the margins of the passes are covered as well.
        const int32_t w = 1 + int32_t(rng() % 70), h = 1 + int32_t(rng() % 70);
        std::vector<uint16_t> bayer(size_t(w) * h);
        // A quarter of the samples span the full range, 0 and 65535 included, to reach the clipped
        // and zero-divisor branches; the others look like ordinary texture.
        for (uint16_t& v : bayer)
            v = uint16_t(rng() % 4 == 0 ? rng() % 65536 : 500 + rng() % 3000);
        // Always inside the buffer, because Run refuses an offset at or past its edge.
        const int32_t left = int32_t(rng() % uint32_t(w)), top = int32_t(rng() % uint32_t(h));
        // Areas that end at, before or beyond the right and bottom edges.
        const int32_t ow = std::max(1, int32_t(rng() % 3 == 0 ? w - left : 1 + rng() % 80));
        const int32_t oh = std::max(1, int32_t(rng() % 3 == 0 ? h - top : 1 + rng() % 80));
        std::vector<uint16_t> rgb(size_t(ow) * oh * 3, 0);
        const double gains[3] = {1.0 + (rng() % 100) / 50.0, 1.0, 1.0 + (rng() % 100) / 50.0};
        // Levels -1 to 5: with and without moire, and with both cell sizes of the fake source.
        const int32_t level = int32_t(rng() % 7) - 1;
        // 0 to 39 covers cells without any weight as well as cells with full weight.
        sFakeMoire::value = uint8_t(rng() % 40);
        sFakeMoire::ratio = float((rng() % 300) / 100.0);
        CDemosaicCorrelat cdm(w, h, bayer.data(), CXRect(0, 0, ow, oh), left, 1.0 + (rng() % 3) * 0.5, 10, top, 0,
                              level, gains, rgb.data(), 0, 0xffff, nullptr, false, nullptr);
        // Only success is checked here, since random input has no simple expected output; the
        // memory checks come from the sanitizer.
        EXPECT_TRUE(cdm.Run()) << iteration;
    }
}

}  // namespace
