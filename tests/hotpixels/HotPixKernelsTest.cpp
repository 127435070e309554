// The per-site kernels on 9 x 9 neighbourhoods: the rules of the red/blue and the green
// kernels of both sets, the replacement and fill steps, the limits and the zero kernel.
#include "processing/hotpixels/HotPixKernelsPrivate.h"
#include "processing/hotpixels/HotPixStats.h"
#include "processing/hotpixels/HotPixelNr.h"
#include "hotpixels/HotPixFixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

using namespace lgtest;

namespace {

// Builds small patches with known contents, runs kernels and helpers on them, and compares the
// output with values worked out by hand or by a second route. A patch carries a work image that
// the kernels read and an output image they write, so edits go into work first and Sync then
// copies them over before a call. The table-driven and random tests go through CallKernel, which
// takes the thresholds from the object itself; later tests call the replacement, fill, limit and
// statistics steps directly. The list of kernels spans both sets and both centre kinds, and IsTwin
// and IsGreen choose the matching object and colour layout.
const eKernel kAllKernels[] = {eKernel::kRBTwin,     eKernel::kRB, eKernel::kGTwin,
                               eKernel::kGTwinWide, eKernel::kG,  eKernel::kGWide};

// One scenario, run through all six entry kernels. It holds one expected value per set, not per
// kernel, so the red/blue and green kernels of a set have to agree on it.
struct sKernelCase {
    const char* name;
    // Edits only the work image. The flag tells Fill which colour layout to use, and the caller
    // has to Sync afterwards.
    std::function<void(sPatch&, bool green)> setup;
    bool darkInterpolation;
    // Expected centre for the twin-cluster and the standard set; -1 means unchanged.
    int32_t twinExpected;
    // Signed and wider than a pixel, so that -1 cannot collide with a real 16-bit result.
    int32_t standardExpected;
};

// Each case starts from the same level in all three colour classes, so the patches look alike for
// red/blue and green centres, and a difference in outcome comes from the kernel.
const sKernelCase kCases[] = {
    {"hot centre in a flat area becomes the median",
     [](sPatch& p, bool g) {
         p.Fill(g, 1000, 1000, 1000);
         // The eight same-colour neighbours stay at 1000, so the median of the nine is 1000
         // whatever the centre holds.
         p.At(0, 0) = 8000;
     },
     false, 1000, 1000},
    {"dark centre stays without dark interpolation",
     [](sPatch& p, bool g) {
         p.Fill(g, 1000, 1000, 1000);
         p.At(0, 0) = 10;
     },
     false, -1, -1},
    {"dark centre is raised with dark interpolation",
     [](sPatch& p, bool g) {
         p.Fill(g, 1000, 1000, 1000);
         p.At(0, 0) = 10;
     },
     true, 1000, 1000},
    // A dark centre close to its left neighbour stops at the standard set's first gate.
    {"left-difference gate",
     [](sPatch& p, bool g) {
         p.Fill(g, 1000, 1000, 1000);
         p.At(0, 0) = 10;
         // The centre differs from this same-colour neighbour by only 90. The twin set still
         // writes the median: 10, 100 and seven times 1000 have 1000 in fifth place.
         p.At(0, -2) = 100;
     },
     true, 1000, -1},
    // Not bright (below the brightness floor 819) and within the ring band of one neighbour.
    {"ring-difference gate",
     [](sPatch& p, bool g) {
         p.Fill(g, 1000, 1000, 1000);
         p.At(0, 0) = 700;
         p.At(0, -2) = 1900;
     },
     true, 1000, -1},
    {"thin bright row through the centre stays",
     [](sPatch& p, bool g) {
         p.Fill(g, 1000, 1000, 1000);
         // The line covers the centre and two of its eight same-colour neighbours, so the median
         // of the nine is 1000. Replacing by the median would cut a gap into the line; the case
         // passes only if the kernel recognises the structure.
         for (int dx = -4; dx <= 4; ++dx)
             p.At(0, dx) = 3000;
     },
     true, -1, -1},
    {"thin bright column through the centre stays",
     [](sPatch& p, bool g) {
         p.Fill(g, 1000, 1000, 1000);
         for (int dy = -4; dy <= 4; ++dy)
             p.At(dy, 0) = 3000;
     },
     true, -1, -1},
    {"bright edge through the centre stays",
     [](sPatch& p, bool g) {
         p.Fill(g, 1000, 1000, 1000);
         // Here five of the eight same-colour neighbours are at 4000 as well, in both layouts.
         // With the centre that makes six of nine, so the median already equals the centre.
         for (int dy = -4; dy <= 4; ++dy)
             for (int dx = 0; dx <= 4; ++dx)
                 p.At(dy, dx) = 4000;
     },
     true, -1, -1},
};

TEST(HotPixKernels, RulesOfEveryEntryKernel)
{
    for (const sKernelCase& c : kCases) {
        for (eKernel k : kAllKernels) {
            for (int32_t phase : {1, 2}) {
                // The red/blue entry kernels take no phase, so a second round would repeat the
                // first.
                if (!IsGreen(k) && phase == 2)
                    continue;
                SCOPED_TRACE(std::string(c.name) + " / " + KernelName(k) + " phase " + std::to_string(phase));
                sPassParams params;
                // The object must belong to the same set as the kernel, because CallKernel takes
                // its thresholds from this object.
                params.twin = IsTwin(k);
                params.darkInterpolation = c.darkInterpolation;
                auto nr = MakePatchObject(params);
                sPatch patch;
                c.setup(patch, IsGreen(k));
                // Fill synced before the setup made its later edits. Without this second copy the
                // output centre would still hold 1000, and an "unchanged" case would compare
                // against the wrong value.
                patch.Sync();
                const uint16_t before = patch.At(0, 0);
                CallKernel(*nr, k, patch, phase);
                const int32_t expected = IsTwin(k) ? c.twinExpected : c.standardExpected;
                EXPECT_EQ(patch.Out(0, 0), expected < 0 ? before : expected);
                // Only the centre (and zero neighbours, of which there are none) may change.
                int changed = 0;
                // Index 40 is the centre, 4 * 9 + 4.
                for (int i = 0; i < sPatch::kSide * sPatch::kSide; ++i)
                    changed += i != 40 && patch.out[i] != patch.work[i];
                EXPECT_EQ(changed, 0);
            }
        }
    }
}

// Random neighbourhoods without zeros: a centre equal to its median is never written, none
// is raised without dark interpolation, and the twin-cluster kernels do not look at the
// difference thresholds.
TEST(HotPixKernels, PropertiesOverRandomNeighbourhoods)
{
    // The fixed seed makes the engine produce the same sequence on each run, so a reported trial
    // number can be reproduced.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> level(200, 6000);
    std::uniform_int_distribution<int> noise(-400, 400);
    int medianCentres = 0;
    for (int trial = 0; trial < 600; ++trial) {
        for (eKernel k : kAllKernels) {
            sPatch patch;
            patch.Fill(IsGreen(k), uint16_t(level(rng)), uint16_t(level(rng)), uint16_t(level(rng)));
            // A level of 200 with noise of -400 would go negative and wrap in 16 bits. Clamping at
            // 1 prevents that and keeps zeros out, which would bring the fill steps into play.
            for (uint16_t& v : patch.work)
                v = uint16_t(std::max(1, v + noise(rng)));
            // Multiplies the centre by 1 to 5, so some trials hold a clear outlier: trial 6
            // doubles it. Odd trials overwrite the centre again below, so the scaling lasts only
            // in even ones.
            if (trial % 3 == 0)
                patch.At(0, 0) = uint16_t(std::min(65535, patch.At(0, 0) * (1 + trial % 5)));
            const bool makeMedian = trial % 2 == 1;
            if (makeMedian) {
                // The centre becomes the median of its nine (same-colour ring for red/blue, M9 for green).
                uint16_t v[9];
                if (IsGreen(k)) {
                    // The nearest greens around a green site lie on the diagonals as well as two
                    // steps away along the row and column.
                    const int o[8][2] = {{-2, 0}, {-1, -1}, {-1, 1}, {0, -2}, {0, 2}, {1, -1}, {1, 1}, {2, 0}};
                    for (int i = 0; i < 8; ++i)
                        v[i] = patch.At(o[i][0], o[i][1]);
                } else {
                    const int o[8][2] = {{-2, -2}, {-2, 0}, {-2, 2}, {0, -2}, {0, 2}, {2, -2}, {2, 0}, {2, 2}};
                    for (int i = 0; i < 8; ++i)
                        v[i] = patch.At(o[i][0], o[i][1]);
                }
                std::sort(v, v + 8);
                // Inserting a copy of the fourth of eight sorted values makes it the fifth of
                // nine, which is the median. For example 1 to 8 with a centre of 4 gives 1 2 3 4
                // [4] 5 6 7 8.
                patch.At(0, 0) = v[3];
                ++medianCentres;
            }
            for (bool dark : {false, true}) {
                sPassParams params;
                params.twin = IsTwin(k);
                params.darkInterpolation = dark;
                auto nr = MakePatchObject(params);
                // The previous setting of dark may have written to the output, so each call starts
                // from a fresh copy.
                patch.Sync();
                const uint16_t c = patch.At(0, 0);
                CallKernel(*nr, k, patch, 1 + trial % 2);
                if (makeMedian) {
                    EXPECT_EQ(patch.Out(0, 0), c) << KernelName(k) << " trial " << trial;
                }
                if (!dark) {
                    // Without dark interpolation a replacement may only lower the centre.
                    EXPECT_LE(patch.Out(0, 0), c) << KernelName(k) << " trial " << trial;
                }
                if (IsTwin(k) && !IsGreen(k)) {
                    sPatch other = patch;
                    other.Sync();
                    // The first three thresholds are replaced by arbitrary ones while the
                    // brightness floor stays the real one. An equal result shows that the kernel
                    // does not depend on them. The copy leaves the first result in patch for the
                    // comparison.
                    nr->HotPixTestRBTwin(other.Centre(), 1, 1, -1, nr->ComputeThresholds().brightFloor,
                                         other.OutCentre());
                    EXPECT_EQ(other.Out(0, 0), patch.Out(0, 0));
                }
                if (IsTwin(k) && IsGreen(k)) {
                    sPatch other = patch;
                    other.Sync();
                    nr->HotPixTestGTwinWide(other.Centre(), 60000, 60000, -60000,
                                            nr->ComputeThresholds().brightFloor, other.OutCentre(), 1 + trial % 2);
                    // The reference comes from a second run of the wide kernel with the object's
                    // own thresholds. The result in patch will not do, because k may be the other
                    // green twin kernel.
                    sPatch again = patch;
                    again.Sync();
                    CallKernel(*nr, eKernel::kGTwinWide, again, 1 + trial % 2);
                    EXPECT_EQ(other.Out(0, 0), again.Out(0, 0));
                }
            }
        }
    }
    // Guards against the median check passing merely because no trial reached it.
    EXPECT_GT(medianCentres, 0);
}

// Checks the two replacement modes on one patch, along with the rule that a direct green neighbour
// is filled only when it is zero in the work image and still zero in the output.
TEST(HotPixKernels, ReplaceRBWritesMedianOrTrimmedMeanAndFillsZeroGreens)
{
    sPatch patch;
    patch.Fill(false, 1000, 800, 600);
    const int ring[8][2] = {{-2, -2}, {-2, 0}, {-2, 2}, {0, -2}, {0, 2}, {2, -2}, {2, 0}, {2, 2}};
    const uint16_t values[8] = {900, 950, 1000, 1050, 1100, 1150, 1200, 3000};
    for (int i = 0; i < 8; ++i)
        patch.At(ring[i][0], ring[i][1]) = values[i];
    patch.At(0, 0) = 9000;
    patch.At(0, -1) = 0;
    patch.At(0, 1) = 0;
    patch.At(1, 0) = 0;
    auto nr = MakePatchObject({});
    struct {
        bool median;
        uint16_t centre;
    } const cases[] = {
        {true, 1100},   // median of the nine: 900 950 1000 1050 [1100] 1150 1200 3000 9000
        {false, 1075},  // ring without 900 and 3000: (950 + ... + 1200) / 6
    };
    for (const auto& c : cases) {
        // Restores the zeros and the hot centre in the output, so the second case does not see the
        // first one's fills.
        patch.Sync();
        patch.Out(1, 0) = 777;  // filled by an earlier kernel of the same scan
        nr->HotPixReplaceRB(patch.Centre(), patch.OutCentre(), c.median);
        EXPECT_EQ(patch.Out(0, 0), c.centre);
        EXPECT_EQ(patch.Out(0, -1), HotPix::GreenFillValue(&patch.At(0, -1), sPatch::kSide));
        EXPECT_EQ(patch.Out(0, 1), HotPix::GreenFillValue(&patch.At(0, 1), sPatch::kSide));
        // Matching the helper alone would also hold if both were 0, that is, if nothing had been
        // filled.
        EXPECT_GT(patch.Out(0, -1), 0);
        EXPECT_EQ(patch.Out(1, 0), 777);
        EXPECT_EQ(patch.Out(-1, 0), 800);  // non-zero in the work image: never touched
    }
}

TEST(HotPixKernels, ReplaceGFillsCentreAndZeroNeighboursOnce)
{
    sPatch patch;
    // Own colour, row neighbours and column neighbours get different levels, so a fill taken from
    // the wrong colour would show: the row neighbour has to come back as 500, not 700 or 1000.
    patch.Fill(true, 1000, 500, 700);
    patch.At(0, 0) = 9000;
    patch.At(0, -1) = 0;
    patch.At(-1, 0) = 0;
    patch.Sync();
    // Stands for a fill made earlier. The work pixel is zero but the output no longer is, so the
    // value must survive.
    patch.Out(-1, 0) = 321;
    auto nr = MakePatchObject({});
    nr->HotPixReplaceG(patch.Centre(), patch.OutCentre(), false);
    EXPECT_EQ(patch.Out(0, 0), 1000);
    EXPECT_EQ(patch.Out(0, -1), 500);
    EXPECT_EQ(patch.Out(-1, 0), 321);
}

// A bright green next to a dead neighbour takes the fill value, and the dead neighbour its
// ring estimate, through the detail test.
TEST(HotPixKernels, BrightGreenBesideDeadNeighbourIsReplacedWithFills)
{
    for (eKernel k : {eKernel::kGTwin, eKernel::kGTwinWide, eKernel::kG, eKernel::kGWide}) {
        SCOPED_TRACE(KernelName(k));
        sPatch patch;
        patch.Fill(true, 1000, 900, 1100);
        patch.At(0, 0) = 9000;
        patch.At(0, 1) = 0;
        patch.Sync();
        // Dark interpolation stays off here, yet the dead neighbour is still expected to be
        // filled.
        sPassParams params;
        params.twin = IsTwin(k);
        auto nr = MakePatchObject(params);
        CallKernel(*nr, k, patch, 1);
        EXPECT_EQ(patch.Out(0, 0), 1000);
        EXPECT_EQ(patch.Out(0, 1), 900);
    }
}

TEST(HotPixKernels, ZeroPixelStaysOrIsFilled)
{
    struct sZeroCase {
        const char* name;
        bool greenSite;
        std::function<void(sPatch&)> setup;
        bool filled;
    } const cases[] = {
        {"row neighbours below the zero-fill threshold", false,
         [](sPatch& p) {
             p.At(0, -2) = 50;
             p.At(0, 2) = 60;
         },
         false},
        {"all eight direct neighbours zero", false,
         [](sPatch& p) {
             for (int dy = -1; dy <= 1; ++dy)
                 for (int dx = -1; dx <= 1; ++dx)
                     p.At(dy, dx) = 0;
         },
         false},
        {"red/blue zero in a flat area", false, [](sPatch&) {}, true},
        {"green zero in a flat area", true, [](sPatch&) {}, true},
        {"green zero with all eight direct neighbours zero", true,
         [](sPatch& p) {
             for (int dy = -1; dy <= 1; ++dy)
                 for (int dx = -1; dx <= 1; ++dx)
                     p.At(dy, dx) = 0;
         },
         false},
    };
    for (const sZeroCase& c : cases) {
        SCOPED_TRACE(c.name);
        sPatch patch;
        patch.Fill(c.greenSite, 1000, 1000, 1000);
        // Zeroed before the setup runs, and synced only after it, so both images agree when the
        // kernel starts.
        patch.At(0, 0) = 0;
        c.setup(patch);
        patch.Sync();
        sPassParams params;
        params.darkInterpolation = true;
        auto nr = MakePatchObject(params);
        // The pointer stays on the patch centre in either case. Only the column passed along
        // changes: in row 4, column 4 stands for a red/blue site and column 5 for a green one.
        const int32_t x = c.greenSite ? 5 : 4;
        nr->HotPixZeroPixel(patch.Centre(), x, 4, nr->ComputeThresholds().zeroFill, patch.OutCentre());
        EXPECT_EQ(patch.Out(0, 0), c.filled ? 1000 : 0);
    }
}

TEST(HotPixKernels, CappedBrightLimitGKeepsOnlyTheRidgeTerms)
{
    sPatch patch;
    patch.Fill(true, 1000, 1000, 1000);
    patch.At(-2, -1) = 20000;  // two bright H samples in the wide lists (one would be trimmed)
    patch.At(2, 1) = 20000;
    patch.At(0, 0) = 5000;
    sPassParams params;
    params.twin = true;
    params.capSdFact = 3.0;
    // Built while capThresholds is still false. The flag is set between the two calls, so their
    // order is what makes the objects differ.
    auto open = MakePatchObject(params);
    params.capThresholds = true;
    auto capped = MakePatchObject(params);
    const double uncappedT = open->BrightLimitG(patch.Centre(), 0.0, 1000.0, 10.0, 1);
    const double cappedT = capped->BrightLimitG(patch.Centre(), 0.0, 1000.0, 10.0, 1);
    // Shows that the two bright samples do raise the limit when nothing caps it; otherwise the
    // capped result would prove little.
    EXPECT_GT(uncappedT, 3000.0);
    // Top and level are held at 1000 + 3 * 10; the row pair 0.6 * (1000 + 1000) remains.
    EXPECT_DOUBLE_EQ(cappedT, 1200.0);
}

TEST(HotPixKernels, GreenPhasesDifferOnlyInTheirDefaultRatios)
{
    sPatch patch;
    // The H and V levels differ, 1000 against 500, so that exchanging the two default ratios can
    // show in the result.
    patch.Fill(true, 1000, 1000, 500);
    patch.At(0, 0) = 5000;
    auto nr = MakePatchObject({});
    // Flat neighbourhoods use the local ratios alone: both phases agree.
    EXPECT_DOUBLE_EQ(nr->BrightLimitG(patch.Centre(), 0.0, 1000, 0, 1), nr->BrightLimitG(patch.Centre(), 0.0, 1000, 0, 2));
    EXPECT_DOUBLE_EQ(nr->RidgeLimitG(patch.Centre(), 0.0, 1), nr->RidgeLimitG(patch.Centre(), 0.0, 2));
    // Busy ones the defaults: (2.0, 1.2) for phase 1, (1.2, 2.0) for phase 2.
    EXPECT_NE(nr->BrightLimitG(patch.Centre(), 1.0, 1000, 0, 1), nr->BrightLimitG(patch.Centre(), 1.0, 1000, 0, 2));
    // The second argument is 1.0 here instead of 0.0, which moves the limits from the local ratios
    // to the per-phase defaults.
    EXPECT_NE(nr->RidgeLimitG(patch.Centre(), 1.0, 1), nr->RidgeLimitG(patch.Centre(), 1.0, 2));
}

TEST(HotPixKernels, GreenRatioRingOfSmallRings)
{
    // The expected value is green over ring where that ratio is usable: 20000 / 2 = 10000 and 500
    // / 1000 = 0.5. A ring of ones or greens of zero give the neutral 1.0 instead of 1000 or 0.
    struct {
        const char* name;
        uint16_t ring;
        uint16_t green;
        double expected;
    } const cases[] = {
        {"every ring value at most 1", 1, 1000, 1.0},
        {"ratios outside the band, mean positive", 2, 20000, 10000.0},
        {"ratios of zero greens", 1000, 0, 1.0},
        {"ratios inside the band", 1000, 500, 0.5},
    };
    auto nr = MakePatchObject({});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sPatch patch;
        patch.Fill(false, c.ring, c.green, 1000);
        EXPECT_DOUBLE_EQ(nr->GreenRatioRing(patch.Centre()), c.expected);
    }
}

TEST(HotPixStats, Helpers)
{
    // A zero first entry counts: it is the smallest value and enters the divisor.
    const int zeroFirst[6] = {0, 10, 20, 30, 40, 50};
    // The smallest value, 0, and the largest, 50, are dropped, leaving 100 / 4 = 25.
    EXPECT_DOUBLE_EQ(HotPix::SeededTrimmedMean(zeroFirst, 6), (10 + 20 + 30 + 40) / 4.0);
    const int laterZeros[6] = {10, 0, 0, 0, 0, 30};
    // 20 is the mean of 10 and 30 alone: zeros after the first entry add nothing to the divisor.
    EXPECT_DOUBLE_EQ(HotPix::SeededTrimmedMean(laterZeros, 6), 20.0);

    const uint16_t zeros[8] = {};
    const HotPix::sRobustStats z = HotPix::RobustStats(zeros, 8);
    EXPECT_EQ(z.mean, 0);
    // A standard deviation cannot be negative, so -1 marks a sample without usable values.
    EXPECT_EQ(z.sd, -1);
    EXPECT_EQ(z.high, 0);
    EXPECT_EQ(z.low, 0);
    EXPECT_EQ(z.zeros, 8);
    const uint16_t some[8] = {0, 5, 5, 3, 9, 0, 1, 7};
    const HotPix::sRobustStats r = HotPix::RobustStats(some, 8);
    // The zeros are left out, then the smallest and largest of the rest, 1 and 9. High and low are
    // the extremes of what remains, 7 and 3, not of the whole sample.
    EXPECT_DOUBLE_EQ(r.mean, (5 + 5 + 3 + 7) / 4.0);
    EXPECT_EQ(r.high, 7);
    EXPECT_EQ(r.low, 3);

    // Green fill: a mean of 10.5 rounds down, 32/3 up.
    struct {
        // The outliers 1 and 20 must not pull on the result. The middle six of the sorted values
        // sum to 63 in the first row and 64 in the second, which gives the 10.5 and 32/3 named
        // above.
        uint16_t values[12];
        uint16_t expected;
    } const fills[] = {
        {{10, 10, 10, 10, 10, 11, 11, 11, 11, 11, 1, 20}, 10},
        {{10, 10, 10, 10, 11, 11, 11, 11, 12, 12, 1, 20}, 11},
    };
    const int offsets[12][2] = {{-2, -2}, {-2, 0}, {-2, 2}, {-1, -1}, {-1, 1}, {0, -2},
                                {0, 2},   {1, -1}, {1, 1},  {2, -2},  {2, 0},  {2, 2}};
    for (const auto& f : fills) {
        sPatch patch;
        for (int i = 0; i < 12; ++i)
            patch.At(offsets[i][0], offsets[i][1]) = f.values[i];
        EXPECT_EQ(HotPix::GreenFillValue(patch.Centre(), sPatch::kSide), f.expected);
    }

    // The medians are exact over every order.
    std::vector<uint16_t> v = {5, 1, 9, 3, 7, 3, 8, 2, 6};
    // next_permutation stops at the last order in sequence, so only a sorted start visits them
    // all: 9! / 2 = 181440 here, as 3 occurs twice.
    std::sort(v.begin(), v.end());
    do {
        ASSERT_EQ(HotPix::Median9(v.data()), 5);
    } while (std::next_permutation(v.begin(), v.end()));
    std::vector<uint16_t> five = {4, 4, 1, 9, 2};
    std::sort(five.begin(), five.end());
    do {
        ASSERT_EQ(HotPix::Median5(five[0], five[1], five[2], five[3], five[4]), 4);
    } while (std::next_permutation(five.begin(), five.end()));
}

// The integer sums of the sample statistics against the double sums of the plain form, to the
// bit, on random samples with ties, zeros and full scale, from one value to the largest count.
TEST(HotPixStats, SampleStatsEqualThePlainFormToTheBit)
{
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> kind(0, 9), any(0, 65535), near(1000, 1003);
    // At 2048 samples of 65535 the sum of squares is about 8.8e12, far beyond 32 bits but still
    // exact in a double.
    for (int n : {1, 2, 4, 12, 16, 24, 32, 48, 2048}) {
        for (int round = 0; round < 200; ++round) {
            std::vector<int32_t> samples(static_cast<size_t>(n));
            std::vector<double> reference(static_cast<size_t>(n));
            for (int i = 0; i < n; ++i) {
                const int k = kind(rng);
                // Of ten kinds one gives zero, one full scale, three a value from 1000 to 1003 so
                // that ties are common, and five anything in range.
                samples[size_t(i)] = k == 0 ? 0 : k == 1 ? 65535 : k < 5 ? near(rng) : any(rng);
                reference[size_t(i)] = samples[size_t(i)];
            }
            // The first round of each length uses full scale throughout, which gives the largest
            // sums that length can produce.
            if (round == 0) {
                std::fill(samples.begin(), samples.end(), 65535);
                std::fill(reference.begin(), reference.end(), 65535);
            }
            const HotPix::sRobustStats fast = HotPix::SampleStats(samples.data(), n);
            const HotPix::sRobustStats plain = HotPix::PlainStats(reference.data(), n);
            // Compares exactly, without a tolerance, since the two forms have to agree to the last
            // bit.
            ASSERT_EQ(fast.mean, plain.mean) << n;
            ASSERT_EQ(fast.sd, plain.sd) << n;
            ASSERT_EQ(fast.high, plain.high);
            ASSERT_EQ(fast.low, plain.low);
            ASSERT_EQ(fast.zeros, plain.zeros);
        }
    }
}

// The word-wise zero search against a plain one: a zero at every place of every length,
// among values that trip a careless bit trick (1, 0x8000, 0x8001, 0xFFFF).
TEST(HotPixStats, ZeroSampleSearch)
{
    const uint16_t fills[] = {1, 0x8000, 0x8001, 0xFFFF, 0x7FFF};
    for (uint16_t fill : fills)
        for (int n = 0; n <= 13; ++n) {
            // One element longer than the searched length, so that the slot past the end exists
            // even for n = 0 and can be set to zero below.
            std::vector<uint16_t> v(static_cast<size_t>(n) + 1, fill);
            EXPECT_FALSE(HotPix::HasZeroSample(v.data(), n)) << n;
            for (int at = 0; at < n; ++at) {
                v[size_t(at)] = 0;
                EXPECT_TRUE(HotPix::HasZeroSample(v.data(), n)) << n << " " << at;
                // Puts the fill back, so each step tests a single zero and the search cannot
                // succeed on an earlier one.
                v[size_t(at)] = fill;
            }
            v[size_t(n)] = 0;  // one past the end is not looked at
            EXPECT_FALSE(HotPix::HasZeroSample(v.data(), n)) << n;
        }
}

}  // namespace
