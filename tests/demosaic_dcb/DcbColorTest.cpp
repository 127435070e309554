// The colour reconstruction and the green blur of the main pass.

#include "processing/demosaic_dcb/DcbInterpolation.h"

#include "demosaic_dcb/DcbTestSupport.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

using dcbtest::At;
using dcbtest::ImageCopy;
using dcbtest::MakeDcb;
using dcbtest::Px;

namespace {

// Every pixel the same colour; direction codes in a pattern, so both directions are seen.
void FillFlat(CDcbInterpolation& d, uint16_t r, uint16_t g, uint16_t b)
{
    for (int y = 0; y < d.fDirHeight; ++y) {
        for (int x = 0; x < d.fDirWidth; ++x) {
            At(d, y, x, 0) = r;
            At(d, y, x, 1) = g;
            At(d, y, x, 2) = b;
            At(d, y, x, 3) = uint16_t(((x / 3) + y) & 1);
        }
    }
}

bool IsSite(int r, int c) { return CDcbInterpolation::ColorAt(r, c) != 1; }

}  // namespace

// A flat grey stays as it is in every variant: distances 0, ratios 1, differences 0.
TEST(DcbColor, FlatGreyKeptByEveryVariant)
{
    for (const int variant : {0, 1, 2, 3, 4, 5, 6, 7, 9}) {
        auto d = MakeDcb(12, 10);
        d->fMultColorAfter = variant;
        FillFlat(*d, 20000, 20000, 20000);
        const std::vector<uint16_t> before = ImageCopy(*d);
        d->DoColor();
        EXPECT_EQ(ImageCopy(*d), before) << variant;
    }
}

// A flat colour comes back from the default variant to within the truncation of its floating
// point: the moderated ratios (X + m) / (G + m) give X at green G only with the moderator
// taken out again; as G x ratio the blue of this patch would sit 24 levels low at red sites.
TEST(DcbColor, FlatColourKeptByTheDefault)
{
    auto d = MakeDcb(14, 12);
    ASSERT_EQ(d->fMultColorAfter, 7);
    FillFlat(*d, 30000, 5000, 20000);
    d->DoColor();
    const uint16_t truth[3] = {30000, 5000, 20000};
    for (int r = 1; r <= 10; ++r)
        for (int c = 1; c <= 12; ++c)
            for (int q = 0; q < 3; ++q)
                EXPECT_LE(std::abs(int(At(*d, r, c, q)) - int(truth[q])), 1) << r << " " << c << " " << q;
}

// With no neighbour taking part the opposite colour of each red and blue site is its green;
// the green sites still use their four neighbours.
TEST(DcbColor, NoConfidenceGivesGreen)
{
    auto d = MakeDcb(12, 10);
    d->fMultColConf = 0;
    FillFlat(*d, 9000, 4000, 7000);
    d->DoColor();
    for (int r = 1; r <= 8; ++r) {
        for (int c = 1; c <= 10; ++c) {
            if (IsSite(r, c)) {
                EXPECT_EQ(At(*d, r, c, 2 - CDcbInterpolation::ColorAt(r, c)), 4000) << r << " " << c;
            }
        }
    }
    // At a green site in a red row, red comes from red sites (own samples 9000) but blue from
    // the blue sites above and below, whose blue is 7000, and from the red sites beside it,
    // whose blue is now 4000: between the two.
    EXPECT_GT(At(*d, 4, 5, 2), 4000);
    EXPECT_LT(At(*d, 4, 5, 2), 7000);
}

// A green of 0 divides the green distances by 1: neighbours of green 0 too are at distance 0
// and give their colour (0 / 0 would weigh them out and give green instead).
TEST(DcbColor, ZeroGreenUsesOneAsDivisor)
{
    auto d = MakeDcb(12, 10);
    FillFlat(*d, 5000, 0, 3000);
    d->DoColor();
    EXPECT_LE(std::abs(At(*d, 4, 4, 2) - 3000), 1);  // blue at a red site
    EXPECT_LE(std::abs(At(*d, 5, 5, 0) - 5000), 1);  // red at a blue site
}

// The plain colour differences of the basic variant, with a negative numerator giving 0.
TEST(DcbColor, BasicVariantValues)
{
    auto d = MakeDcb(12, 8);
    d->fMultColorAfter = 0;
    FillFlat(*d, 0, 1000, 0);
    // Red site (4, 4): its diagonal neighbours are blue sites with blue 1200, 1300, 1400, 1500.
    At(*d, 3, 3, 2) = 1200;
    At(*d, 3, 5, 2) = 1300;
    At(*d, 5, 3, 2) = 1400;
    At(*d, 5, 5, 2) = 1500;
    // Red site (2, 8): all diagonal greens far above green and blue.
    for (const int dr : {-1, 1})
        for (const int dc : {-1, 1})
            At(*d, 2 + dr, 8 + dc, 1) = 9000;
    d->DoColor();
    EXPECT_EQ(At(*d, 4, 4, 2), (4 * 1000 + 5400 - 4000) / 4);
    EXPECT_EQ(At(*d, 2, 8, 2), 0);
}

// The log line at level 2 counts the sites whose weights stayed below 1; an image of fewer
// than 3 rows is left as it was and still logs.
TEST(DcbColor, LogLineAndTooSmallImage)
{
    struct sCase {
        int32_t height;
        int conf;
        const char* logged;
    };
    static constexpr sCase kCases[] = {
        {10, 4, "DoColor: MultColorAfter=7 MultColConf=4 matchDesatCount=0 0"},
        {10, 0, "DoColor: MultColorAfter=7 MultColConf=0 matchDesatCount=40 0"},
        {2, 4, "DoColor: MultColorAfter=7 MultColConf=4 matchDesatCount=0 0"},
    };
    for (const sCase& c : kCases) {
        auto d = MakeDcb(12, c.height);
        d->fLogLevel = 2;
        d->fMultColConf = c.conf;
        FillFlat(*d, 9000, 4000, 7000);
        if (c.height < 3)
            At(*d, 0, 0, 2) = 1;  // would change if swept
        const std::vector<uint16_t> before = ImageCopy(*d);
        gDebugManager->ClearLogLines();
        d->DoColor();
        if (c.height < 3) {
            EXPECT_EQ(ImageCopy(*d), before);
        }
        EXPECT_TRUE(lgtest::LogContains(c.logged)) << c.logged << "\n" << lgtest::LogText();
    }
}

// The green blur on greens that differ by site class: green sites of blue rows 1000, of red
// rows 3000, red sites 5000, blue sites 7000. Each pass takes the diagonal mean of the greens
// the passes before left, blended by the gradient relative to the limit; blue sites keep
// theirs, and so does every green the passes do not reach.
TEST(DcbGreenBlur, BlendByGradient)
{
    struct sCase {
        const char* name;
        float diagonal;  // the diagonal map's value everywhere (both floats)
        float bayer;     // the Bayer map's, or -1 for none
        bool noDiagonal;
        uint16_t blueRowGreen, redRowGreen, redSite;
    };
    // A limit of 2 makes half of it exact in single precision.
    static constexpr sCase kCases[] = {
        {"flat", 0, 0, false, 3000, 3000, 7000},
        {"half the limit", 1.0f, -1, false, 2000, 2500, 6000},
        {"negative half the limit", -1.0f, 0, false, 2000, 2500, 6000},
        {"at the limit", 2.0f, 0, false, 1000, 3000, 5000},
        {"Bayer map at the limit", 0, -2.0f, false, 1000, 3000, 5000},
        {"no diagonal map", 0, 0, true, 1000, 3000, 5000},
    };
    for (const sCase& c : kCases) {
        auto d = MakeDcb(12, 10);
        ASSERT_EQ(d->fBlurLim, 2.2);
        d->fBlurLim = 2;
        for (int r = 0; r < 10; ++r) {
            for (int col = 0; col < 12; ++col) {
                const int own = CDcbInterpolation::ColorAt(r, col);
                At(*d, r, col, 1) = own == 0 ? 5000 : own == 2 ? 7000 : (r & 1) ? 1000 : 3000;
                At(*d, r, col, 0) = 11;
                At(*d, r, col, 2) = 22;
            }
        }
        const std::vector<uint16_t> before = ImageCopy(*d);
        std::vector<float> diagonal(d->PixelCount() * 2, c.diagonal);
        std::vector<float> bayer(d->PixelCount() * 2, c.bayer);
        d->DoGreenBlur(c.noDiagonal ? nullptr : diagonal.data(), c.bayer == -1 ? nullptr : bayer.data());
        // Near the edge of the swept area a pass also reads greens no pass reaches; the rows
        // and columns 3 .. 6 and 3 .. 8 see only blended ones.
        for (int r = 0; r < 10; ++r) {
            for (int col = 0; col < 12; ++col) {
                const int own = CDcbInterpolation::ColorAt(r, col);
                const bool swept = r >= 1 && r <= 8 && col >= 1 && col <= 10;
                const bool inner = r >= 3 && r <= 6 && col >= 3 && col <= 8;
                const uint16_t was = before[Px(*d, r, col) * 4 + 1];
                if (!swept || own == 2) {
                    EXPECT_EQ(At(*d, r, col, 1), was) << c.name << " " << r << " " << col;
                } else if (inner) {
                    EXPECT_EQ(At(*d, r, col, 1), own == 0 ? c.redSite : (r & 1) ? c.blueRowGreen : c.redRowGreen)
                        << c.name << " " << r << " " << col;
                }
                EXPECT_EQ(At(*d, r, col, 0), 11);
                EXPECT_EQ(At(*d, r, col, 2), 22);
            }
        }
    }
}

// Blue sites blend too while fImGradC exists: with greens 5000 at red sites and 7000 at blue
// ones, but 9000 at the blue site (5, 5), the red sites around it take 7500 and so, in the
// last pass, does that blue site. Fewer than 3 rows are left as they were.
TEST(DcbGreenBlur, BlueSitesAndSmallImages)
{
    for (const bool gradients : {false, true}) {
        auto d = MakeDcb(12, 10);
        for (int r = 0; r < 10; ++r)
            for (int col = 0; col < 12; ++col)
                At(*d, r, col, 1) = CDcbInterpolation::ColorAt(r, col) == 0 ? 5000 : 7000;
        At(*d, 5, 5, 1) = 9000;
        if (gradients)
            d->fImGradC = CDcbInterpolation::AllocateBuffer<float>(d->PixelCount(), 2, "test");
        std::vector<float> zero(d->PixelCount() * 2, 0.0f);
        d->DoGreenBlur(zero.data(), nullptr);
        EXPECT_EQ(At(*d, 4, 4, 1), 7500);
        EXPECT_EQ(At(*d, 5, 5, 1), gradients ? 7500 : 9000);
        EXPECT_EQ(At(*d, 3, 3, 1), gradients ? 7125 : 7000);  // one of its red sites took 7500
    }
    auto small = MakeDcb(12, 2);
    small->fImageDir[5] = 77;
    std::vector<float> zero(small->PixelCount() * 2, 0.0f);
    small->DoGreenBlur(zero.data(), nullptr);
    EXPECT_EQ(small->fImageDir[5], 77);
}
