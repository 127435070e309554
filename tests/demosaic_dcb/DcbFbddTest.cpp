// The noise-reducing pre-pass steps: the green estimate and its row limits, the colour
// differences, the own-colour limit, the luminance / chroma conversions and the chroma
// smoothing.

#include "processing/demosaic_dcb/DcbInterpolation.h"

#include "demosaic_dcb/DcbTestSupport.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using dcbtest::MakeDcb;
using dcbtest::Px;
using dcbtest::At;
using dcbtest::ImageCopy;

namespace {

void FillRandom(CDcbInterpolation& d, unsigned seed, int lo = 0, int hi = 65535)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> v(lo, hi);
    for (uint64_t p = 0; p < d.PixelCount() * 4; ++p)
        d.fImageDir[p] = uint16_t(v(rng));
}

bool IsSite(int r, int c) { return CDcbInterpolation::ColorAt(r, c) != 1; }

}  // namespace

// Only red and blue sites of rows 5 .. height - 6 and columns 5 .. width - 6 get a new
// green; below 11 rows nothing changes.
TEST(DcbFbdd, GreenRowAndColumnLimits)
{
    for (const int height : {10, 17}) {
        auto d = MakeDcb(16, height);
        FillRandom(*d, 4);
        const std::vector<uint16_t> before = ImageCopy(*d);
        d->FbddGreen();
        for (int r = 0; r < height; ++r) {
            for (int c = 0; c < 16; ++c) {
                const bool visited = height >= 11 && IsSite(r, c) && r >= 5 && r <= height - 6 && c >= 5 && c <= 10;
                for (int q = 0; q < 4; ++q) {
                    if (q == 1 && visited)
                        continue;
                    EXPECT_EQ(At(*d, r, c, q), before[Px(*d, r, c) * 4 + q]) << height << " " << r << " " << c;
                }
            }
        }
    }
}

// Along an even ramp the one-sided estimates up and down miss by an eighth of a step on
// either side and weigh alike: with a step of 8 the green is the site's own level exactly.
TEST(DcbFbdd, GreenOnARampIsTheSiteLevel)
{
    auto d = MakeDcb(16, 16);
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c)
            for (int q = 0; q < 3; ++q)
                At(*d, r, c, q) = uint16_t(IsSite(r, c) && q == 1 ? 0 : 1000 + 8 * r);
    d->FbddGreen();
    for (int r = 5; r <= 10; ++r)
        for (int c = 5 + (r & 1); c <= 10; c += 2)
            EXPECT_EQ(At(*d, r, c, 1), 1000 + 8 * r) << r << " " << c;
}

// A flat colour is rebuilt from its colour differences, whatever the channels that are not
// the samples held; rows and columns 0 .. 2 and the last three keep them. (Next to that
// border a green site also weighs the unfilled differences of the sites beside it.)
TEST(DcbFbdd, ColorFullRebuildsAFlatColour)
{
    auto d = MakeDcb(15, 14);
    FillRandom(*d, 8);
    const uint16_t level[3] = {3000, 2000, 1000};
    for (int r = 0; r < 14; ++r) {
        for (int c = 0; c < 15; ++c) {
            At(*d, r, c, 1) = 2000;
            const int own = CDcbInterpolation::ColorAt(r, c);
            if (own != 1)
                At(*d, r, c, own) = level[own];
        }
    }
    const std::vector<uint16_t> before = ImageCopy(*d);
    d->FbddColorFull();
    for (int r = 0; r < 14; ++r) {
        for (int c = 0; c < 15; ++c) {
            const bool inner = r >= 4 && r <= 9 && c >= 4 && c <= 10;
            const bool outer = r < 3 || r > 10 || c < 3 || c > 11;
            for (const int q : {0, 2}) {
                if (inner) {
                    EXPECT_EQ(At(*d, r, c, q), level[q]) << r << " " << c << " " << q;
                } else if (outer) {
                    EXPECT_EQ(At(*d, r, c, q), before[Px(*d, r, c) * 4 + q]) << r << " " << c << " " << q;
                }
            }
        }
    }
}

// A red site of 40000 among reds of 3000 keeps only the largest red of its four direct
// neighbours; fewer than 5 rows are left alone.
TEST(DcbFbdd, CorrectionLimitsTheOwnColour)
{
    auto d = MakeDcb(10, 10);
    for (uint64_t p = 0; p < d->PixelCount(); ++p)
        for (int q = 0; q < 3; ++q)
            d->fImageDir[p * 4 + q] = 3000;
    At(*d, 4, 4, 0) = 40000;
    At(*d, 4, 5, 0) = 3500;
    d->FbddCorrection();
    EXPECT_EQ(At(*d, 4, 4, 0), 3500);
    EXPECT_EQ(At(*d, 4, 5, 0), 3500);  // a green site: its own colour is green

    auto small = MakeDcb(10, 4);
    FillRandom(*small, 2);
    const std::vector<uint16_t> before = ImageCopy(*small);
    small->FbddCorrection();
    EXPECT_EQ(ImageCopy(*small), before);
}

// Grey goes to C = H = 0 and back exactly; any colour comes back within one level (the
// conversion truncates), and the chroma smoothing leaves grey alone.
TEST(DcbFbdd, LuminanceChromaRoundTrip)
{
    auto d = MakeDcb(12, 12);
    FillRandom(*d, 6);
    for (uint64_t p = 0; p < d->PixelCount() / 2; ++p)
        d->fImageDir[p * 4 + 1] = d->fImageDir[p * 4 + 2] = d->fImageDir[p * 4];
    const std::vector<uint16_t> before = ImageCopy(*d);
    std::vector<double> plane(size_t(d->PixelCount()) * 3);
    d->RgbToLch(plane.data());
    for (uint64_t p = 0; p < d->PixelCount() / 2; ++p) {
        EXPECT_EQ(plane[p * 3 + 1], 0);
        EXPECT_EQ(plane[p * 3 + 2], 0);
    }
    d->LchToRgb(plane.data());
    for (uint64_t p = 0; p < d->PixelCount(); ++p) {
        for (int q = 0; q < 3; ++q) {
            if (p < d->PixelCount() / 2) {
                EXPECT_EQ(d->fImageDir[p * 4 + q], before[p * 4 + q]);
            } else {
                EXPECT_NEAR(d->fImageDir[p * 4 + q], before[p * 4 + q], 1);
            }
        }
        EXPECT_EQ(d->fImageDir[p * 4 + 3], before[p * 4 + 3]);
    }
}

// A chroma spike among flat chroma takes the middle two of its four values two places away,
// L shifted by the change; a pixel whose middle values are its own is left (ratio 1).
TEST(DcbFbdd, ChromaCorrectionSmoothsSpikes)
{
    auto d = MakeDcb(10, 10);
    std::vector<double> plane(size_t(d->PixelCount()) * 3);
    for (size_t p = 0; p < size_t(d->PixelCount()); ++p) {
        plane[p * 3] = 30000;
        plane[p * 3 + 1] = 100;
        plane[p * 3 + 2] = 50;
    }
    const size_t spike = (5 * 10 + 5) * 3;
    plane[spike + 1] = 900;
    plane[spike + 2] = 700;
    std::vector<double> expected = plane;
    expected[spike] = 30000 - (900 + 700 - 100 - 50);
    expected[spike + 1] = 100;
    expected[spike + 2] = 50;
    d->FbddChromaCorrection(plane.data());
    EXPECT_EQ(plane, expected);

    // Grey: C x H is 0 everywhere; nothing changes.
    std::vector<double> grey(size_t(d->PixelCount()) * 3, 0);
    for (size_t p = 0; p < size_t(d->PixelCount()); ++p)
        grey[p * 3] = 3000;
    const std::vector<double> greyBefore = grey;
    d->FbddChromaCorrection(grey.data());
    EXPECT_EQ(grey, greyBefore);
}
