// The green corrections at red and blue sites: the direction vote of each weight form, the mix
// of the vertical and horizontal means, the contrast form's second differences, and the
// refinement's ratios and overshoot limit.

#include "processing/demosaic_dcb/DcbInterpolation.h"

#include "demosaic_dcb/DcbTestSupport.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

using dcbtest::MakeDcb;
using dcbtest::Px;
using dcbtest::At;
using dcbtest::sDcbArgs;

namespace {

std::unique_ptr<CDcbInterpolation> Dcb(int32_t w, int32_t h)
{
    auto d = MakeDcb(w, h);
    d->fTrace = CDcbInterpolation::AllocateBuffer<uint8_t>(d->PixelCount(), 3, "test");
    return d;
}

void Fill(CDcbInterpolation& d, uint16_t value, uint16_t word)
{
    for (uint64_t p = 0; p < d.PixelCount(); ++p) {
        for (int q = 0; q < 3; ++q)
            d.fImageDir[p * 4 + q] = value;
        d.fImageDir[p * 4 + 3] = word;
    }
}

bool IsSite(int r, int c) { return CDcbInterpolation::ColorAt(r, c) != 1; }

// Greens that curve differently along rows and columns, so that the vertical mean of a site
// differs from the horizontal one.
uint16_t CurvedGreen(int r, int c) { return uint16_t(1000 + 50 * r * r + 3 * c * c); }

}  // namespace

// All codes vertical give t = K (the pure vertical mean) in forms 16 and 44 and 40 of 44 in
// form 40; all horizontal give the horizontal mean. Only sites two from the edges change.
TEST(DcbGreenCorrection, AllCodesEqualGiveADirectionsMean)
{
    struct sCase {
        int32_t weight;
        uint16_t word;
        double vertical;  // share of the vertical mean
        uint8_t t;
    } cases[] = {
        {0, 1, 1, 16}, {1, 1, 1, 44}, {2, 1, 40.0 / 44, 40}, {0, 0, 0, 0}, {1, 0, 0, 0}, {5, 0, 0, 0},
    };
    for (const sCase& k : cases) {
        auto d = Dcb(12, 11);
        Fill(*d, 0, k.word);
        for (int r = 0; r < 11; ++r)
            for (int c = 0; c < 12; ++c)
                At(*d, r, c, 1) = CurvedGreen(r, c);
        d->fCorrectionWeight = k.weight;
        d->DoCorrection(2, 1);
        for (int r = 0; r < 11; ++r) {
            for (int c = 0; c < 12; ++c) {
                const bool visited = IsSite(r, c) && r >= 2 && r <= 8 && c >= 2 && c <= 9;
                if (!visited) {
                    EXPECT_EQ(At(*d, r, c, 1), CurvedGreen(r, c)) << r << " " << c;
                    continue;
                }
                const double v = (CurvedGreen(r - 1, c) + CurvedGreen(r + 1, c)) / 2.0;
                const double h = (CurvedGreen(r, c - 1) + CurvedGreen(r, c + 1)) / 2.0;
                EXPECT_EQ(At(*d, r, c, 1), uint16_t(k.vertical * v + (1 - k.vertical) * h))
                    << k.weight << " " << r << " " << c;
                EXPECT_EQ(d->fTrace[Px(*d, r, c) * 3 + 1], k.t);
            }
        }
    }
}

// One vertical code at site (6, 6): the vote it gives each site around it tells the forms
// apart (the site itself, the diagonal sites, the sites two away).
TEST(DcbGreenCorrection, WeightFormsFromOneVerticalCode)
{
    struct sCase {
        int32_t weight;
        bool contrast;
        uint8_t self, diagonal, twoAway;
    } cases[] = {
        {0, false, 4, 0, 1},  {1, false, 16, 2, 1}, {2, false, 16, 0, 2}, {7, false, 16, 0, 2},
        {1, true, 16, 2, 1},  {2, true, 4, 0, 1},   {0, true, 4, 0, 1},
    };
    for (const sCase& k : cases) {
        auto d = Dcb(13, 13);
        Fill(*d, 1000, 0);
        At(*d, 6, 6, 3) = 1;
        d->fCorrectionWeight = k.weight;
        if (k.contrast)
            d->DoContrastCorrection(2);
        else
            d->DoCorrection(2, 2);
        auto t = [&](int r, int c) { return d->fTrace[Px(*d, r, c) * 3 + 2]; };
        EXPECT_EQ(t(6, 6), k.self) << k.weight << k.contrast;
        EXPECT_EQ(t(5, 5), k.diagonal) << k.weight << k.contrast;
        EXPECT_EQ(t(7, 7), k.diagonal) << k.weight << k.contrast;
        EXPECT_EQ(t(6, 4), k.twoAway) << k.weight << k.contrast;
        EXPECT_EQ(t(4, 6), k.twoAway) << k.weight << k.contrast;
        EXPECT_EQ(t(6, 10), 0) << k.weight << k.contrast;
    }
}

TEST(DcbGreenCorrection, ContrastFormAddsTheSecondDifference)
{
    for (const uint16_t word : {0, 1}) {
        auto d = Dcb(13, 13);
        Fill(*d, 0, word);
        for (int r = 0; r < 13; ++r) {
            for (int c = 0; c < 13; ++c) {
                At(*d, r, c, 1) = CurvedGreen(r, c);
                const int own = CDcbInterpolation::ColorAt(r, c);
                if (own != 1)
                    At(*d, r, c, own) = uint16_t(2000 + 40 * r * r + 7 * c * c);
            }
        }
        const std::vector<uint16_t> before(d->fImageDir.get(), d->fImageDir.get() + d->PixelCount() * 4);
        auto b = [&](int r, int c, int q) { return double(before[Px(*d, r, c) * 4 + q]); };
        d->DoContrastCorrection(0);
        for (int r = 0; r < 13; ++r) {
            for (int c = 0; c < 13; ++c) {
                const bool visited = IsSite(r, c) && r >= 4 && r <= 8 && c >= 4 && c <= 8;
                if (!visited) {
                    EXPECT_EQ(At(*d, r, c, 1), b(r, c, 1));
                    continue;
                }
                const int x = CDcbInterpolation::ColorAt(r, c);
                const double expected =
                    word == 1 ? (b(r - 1, c, 1) + b(r + 1, c, 1)) / 2 + b(r, c, x) - (b(r - 2, c, x) + b(r + 2, c, x)) / 2
                              : (b(r, c - 1, 1) + b(r, c + 1, 1)) / 2 + b(r, c, x) - (b(r, c - 2, x) + b(r, c + 2, x)) / 2;
                EXPECT_EQ(At(*d, r, c, 1), uint16_t(expected)) << word << " " << r << " " << c;
            }
        }
    }
}

// Too small for a pass: nothing changes.
TEST(DcbGreenCorrection, SmallImagesAreLeftAlone)
{
    auto d = Dcb(8, 8);
    Fill(*d, 500, 1);
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c)
            At(*d, r, c, 1) = CurvedGreen(r, c);
    const std::vector<uint16_t> before(d->fImageDir.get(), d->fImageDir.get() + d->PixelCount() * 4);
    d->DoContrastCorrection(0);
    EXPECT_TRUE(d->DoRefined(0));
    d->DoCorrection(4, 0);
    EXPECT_EQ(std::vector<uint16_t>(d->fImageDir.get(), d->fImageDir.get() + d->PixelCount() * 4), before);

    auto refused = MakeDcb(sDcbArgs{0, 8});
    EXPECT_FALSE(refused->DoRefined(2));
}

// The refinement around red site (6, 6), every code vertical: the vertical ratios give the
// new green 1307 (own value 2000, greens 1000 above and below except where set). Outside its
// neighbours above and below it survives only where red and blue both peak at the site.
TEST(DcbGreenCorrection, RefinementOvershootRule)
{
    struct sCase {
        const char* what;
        uint16_t upGreen, downGreen;
        uint16_t upRed, downRed, upBlue, downBlue, siteBlue;
        bool oldRule;
        uint16_t expected;
    } cases[] = {
        {"red and blue peak", 1200, 800, 1000, 1000, 1000, 1000, 1500, false, 1307},
        {"red and blue peak, old rule", 1200, 800, 1000, 1000, 1000, 1000, 1500, true, 1200},
        {"all three channels rise", 1200, 800, 3000, 1000, 3000, 500, 1000, false, 1000},
        {"mixed steps", 1200, 800, 3000, 1000, 1000, 1000, 1000, false, 1200},
        {"only red peaks", 1000, 1000, 1000, 1000, 1000, 1000, 1000, false, 1000},
    };
    for (const sCase& k : cases) {
        auto d = Dcb(13, 13);
        Fill(*d, 1000, 1);
        d->fUseOldRefinement = k.oldRule;
        At(*d, 6, 6, 0) = 2000;
        At(*d, 6, 6, 2) = k.siteBlue;
        At(*d, 5, 6, 1) = k.upGreen;
        At(*d, 7, 6, 1) = k.downGreen;
        At(*d, 5, 6, 0) = k.upRed;
        At(*d, 7, 6, 0) = k.downRed;
        At(*d, 5, 6, 2) = k.upBlue;
        At(*d, 7, 6, 2) = k.downBlue;
        EXPECT_TRUE(d->DoRefined(2));
        EXPECT_EQ(At(*d, 6, 6, 1), k.expected) << k.what;
        EXPECT_EQ(d->fTrace[Px(*d, 6, 6) * 3 + 2], 16) << k.what;
    }
}

// A site whose own value is 0 or 1 takes it as its green; a grey image keeps its greens, and
// the log counts every pixel but the unchanged sites.
TEST(DcbGreenCorrection, RefinementSmallValuesAndLog)
{
    dcbtest::CScopedKeys keys{{"logDCB", 2}};
    auto d = Dcb(16, 16);
    Fill(*d, 1000, 0);
    At(*d, 6, 6, 0) = 0;
    At(*d, 7, 7, 2) = 1;
    gDebugManager->ClearLogLines();
    EXPECT_TRUE(d->DoRefined(2));
    EXPECT_EQ(At(*d, 6, 6, 1), 0);
    EXPECT_EQ(At(*d, 7, 7, 1), 1);
    // Sites at rows and columns 4..11: 32, of which the two small ones and the sites whose
    // ratios read them change.
    int unchanged = 0;
    for (int r = 4; r <= 11; ++r)
        for (int c = 4 + (r & 1); c <= 11; c += 2)
            unchanged += At(*d, r, c, 1) == 1000 ? 1 : 0;
    EXPECT_LT(unchanged, 32);
    char text[128];
    std::snprintf(text, sizeof text, "CDcbInterpolation::DoRefined %g %% greens UseOldRefinement=0",
                  100.0 * (256 - unchanged) / 256);
    EXPECT_TRUE(lgtest::LogContains(text)) << text << "\n" << lgtest::LogText();

    auto grey = Dcb(16, 16);
    Fill(*grey, 1000, 1);
    gDebugManager->ClearLogLines();
    EXPECT_TRUE(grey->DoRefined(2));
    for (uint64_t p = 0; p < grey->PixelCount(); ++p)
        EXPECT_EQ(grey->fImageDir[p * 4 + 1], 1000);
    EXPECT_TRUE(lgtest::LogContains("CDcbInterpolation::DoRefined 87.5 % greens UseOldRefinement=0"))
        << lgtest::LogText();
}
