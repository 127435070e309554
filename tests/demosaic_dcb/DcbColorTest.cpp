// The colour reconstruction and the green blur of the main pass.

#include "processing/demosaic_dcb/DcbInterpolation.h"
#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"

#include "demosaic_dcb/DcbTestSupport.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <limits>
#include <random>
#include <string>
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

// The colour pass's vector rows against the plain code: the work image and the logged count
// of both, over a table of crop sizes (rows of one site up to several vectors, every length of
// the masked last vector, rows of both colours), of images (random, flat, almost flat, the
// ends of the range, near white and saturated, near black, ramps, greens of 0 beside colours,
// greens a step apart) and of settings (every neighbour count, weights whose sums stay below 1,
// no moderator, distances of infinity and not a number, moderators and compare factors either
// side of the ranges where quotients share one inverse, variants that keep the plain code).
namespace colorrows {

using dcbtest::RandomCode;
using dcbtest::sRowImage;

const std::vector<sRowImage>& Images()
{
    static const std::vector<sRowImage> images = [] {
        std::vector<sRowImage> kinds = dcbtest::CommonRowImages();
        const sRowImage own[] = {
            {"saturated",
             [](std::mt19937& rng, int32_t, int32_t, int q) {
                 return q == 3 ? RandomCode(rng) : uint16_t(rng() % 5 == 0 ? 65534 : 65535);
             }},
            // Greens of 0 (the divisor 1) beside green pixels of 0 .. 2 and any colour: ratios
            // of colour over the moderator alone, weights of exactly 1 and just below.
            {"zero greens",
             [](std::mt19937& rng, int32_t, int32_t, int q) {
                 if (q == 3)
                     return RandomCode(rng);
                 return q == 1 ? uint16_t(rng() % 4 == 0 ? rng() % 3 : 0) : uint16_t(rng() % 3 == 0 ? 0 : rng());
             }},
            // Equal greens but a few a step off and colours far apart: weights a rounding step
            // below the matching one, blends whose estimates truncate either side of a whole value.
            {"green steps",
             [](std::mt19937& rng, int32_t r, int32_t c, int q) {
                 if (q == 3)
                     return RandomCode(rng);
                 if (q == 1)
                     return uint16_t(rng() % 4 == 0 ? 7001 : 7000);
                 return uint16_t(((r * 7 + c * 13 + q * 5) % 9) * 7000 + 1);
             }},
        };
        kinds.insert(kinds.end(), std::begin(own), std::end(own));
        return kinds;
    }();
    return images;
}

struct sSettings {
    const char* name;
    int variant, confidence;
    int32_t moderator;
    double compare, matchDesat;
};

constexpr sSettings kSettings[] = {
    {"default", 7, 4, 16, 0.5, 128},
    {"no neighbour", 7, 0, 16, 0.5, 128},
    {"one neighbour", 7, 1, 16, 0.5, 128},
    {"five neighbours", 7, 5, 16, 0.5, 128},
    {"every neighbour", 7, 8, 16, 0.5, 128},
    {"light weights", 7, 4, 50, 0.5, 0.3},
    {"no moderator", 7, 6, 0, 3, 1.5},
    // Distances of infinity, or not a number between equal greens: every weight 0.
    {"infinite distances", 7, 4, 16, std::numeric_limits<double>::infinity(), 128},
    // Moderators that leave the ratios' divisors outside the whole numbers 1 .. 2^26: zero and
    // negative divisors, and the first too large.
    {"negative moderator", 7, 4, -3, 0.5, 128},
    {"largest whole moderator", 7, 4, 1 << 25, 0.5, 128},
    {"moderator past the whole range", 7, 4, (1 << 25) + 1, 0.5, 128},
    // Distances below and above the range of the shared-inverse quotient (tiny, huge, negative
    // zeros between equal greens) and not a number.
    {"tiny distances", 7, 8, 16, 0x1p-1070, 128},
    {"least compare of the short quotient", 7, 4, 16, 0x1p-960, 128},
    {"greatest compare of the short quotient", 7, 4, 16, 0x1p984, 128},
    {"compare past the short quotient", 7, 4, 16, 0x1p985, 128},
    {"huge distances", 7, 4, 16, 0x1p1001, 128},
    {"negative compare", 7, 4, 16, -0.5, 128},
    {"distances not a number", 7, 4, 16, std::numeric_limits<double>::quiet_NaN(), 128},
    {"basic variant", 0, 4, 16, 0.5, 128},
    {"ratio variant", 5, 4, 16, 0.5, 128},
};

struct sOutcome {
    std::vector<uint16_t> image;
    std::string log;
};

sOutcome RunColor(int width, bool noSimd, int32_t w, int32_t h, const sRowImage& image, const sSettings& set,
                  unsigned seed)
{
    Dcb::LimitCandidateVectorWidth(width);
    std::vector<std::pair<std::string, double>> keys;
    if (noSimd)
        keys.push_back({"nosimd", 1});
    dcbtest::CScopedKeys scoped(keys);
    auto d = MakeDcb(w, h);
    std::mt19937 rng(seed);
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c)
            for (int q = 0; q < 4; ++q)
                At(*d, r, c, q) = image.value(rng, r, c, q);
    d->fMultColorAfter = set.variant;
    d->fMultColConf = set.confidence;
    d->fMaxMultColor4moderator = set.moderator;
    d->fCompareDiffFactor = set.compare;
    d->fMatchDesat = set.matchDesat;
    d->fLogLevel = 2;
    gDebugManager->ClearLogLines();
    d->DoColor();
    sOutcome out{ImageCopy(*d), lgtest::LogText()};
    Dcb::LimitCandidateVectorWidth(512);
    return out;
}

TEST(DcbColorRows, VectorRowsGiveThePlainBits)
{
    if (Dcb::CandidateVectorWidth() < 512)
        GTEST_SKIP() << "no AVX-512 on this processor (or vector code is off)";
    // Widths 3 .. 38 give rows of 0 .. 18 sites of both colours in both sweeps (every tail of
    // the last vector of eight, one to three vectors), heights of an odd and even number of
    // rows; the others rows of many vectors and crops of a single row of sites.
    std::vector<std::pair<int32_t, int32_t>> sizes;
    for (int32_t w = 3; w <= 38; ++w)
        sizes.push_back({w, 5 + w % 4});
    for (const auto& size : {std::pair<int32_t, int32_t>{40, 3}, {41, 4}, {133, 9}, {262, 6}})
        sizes.push_back(size);
    int desaturated = 0;
    for (const auto& [w, h] : sizes) {
        for (const sRowImage& image : Images()) {
            for (const sSettings& set : kSettings) {
                const unsigned seed = unsigned(w * 131 + h);
                const sOutcome plain = RunColor(0, false, w, h, image, set, seed);
                const sOutcome vector = RunColor(512, false, w, h, image, set, seed);
                const std::string where =
                    std::string(image.name) + " " + set.name + " " + std::to_string(w) + "x" + std::to_string(h);
                EXPECT_TRUE(plain.image == vector.image) << where;
                EXPECT_EQ(plain.log, vector.log) << where;
                desaturated += plain.log.find("matchDesatCount=0 ") == std::string::npos ? 1 : 0;
            }
        }
    }
    // Sites whose weights sum below 1 are counted in many cases, so that the counts compared
    // are not all 0.
    EXPECT_GT(desaturated, 100);
}

// "nosimd" turns the rows off: the plain bits and counts where the processor has them.
TEST(DcbColorRows, NoSimdKeyRunsThePlainCode)
{
    const sRowImage& image = Images()[0];
    for (const sSettings& set : {kSettings[0], kSettings[5]}) {
        const sOutcome plain = RunColor(0, false, 37, 9, image, set, 5);
        const sOutcome noSimd = RunColor(512, true, 37, 9, image, set, 5);
        EXPECT_TRUE(plain.image == noSimd.image) << set.name;
        EXPECT_EQ(plain.log, noSimd.log) << set.name;
    }
}

// The default blend changes the colours of these images at all, so that equal images above
// are not two untouched copies: most sites and green sites get new colours.
TEST(DcbColorRows, BlendRewritesTheColours)
{
    for (const sRowImage& image : Images()) {
        const std::string name = image.name;
        if (name != "random" && name != "ramps" && name != "zero greens" && name != "green steps")
            continue;
        auto d = MakeDcb(40, 12);
        std::mt19937 rng(3);
        for (int32_t r = 0; r < 12; ++r)
            for (int32_t c = 0; c < 40; ++c)
                for (int q = 0; q < 4; ++q)
                    At(*d, r, c, q) = image.value(rng, r, c, q);
        const std::vector<uint16_t> before = ImageCopy(*d);
        d->DoColor();
        const std::vector<uint16_t> after = ImageCopy(*d);
        int changed = 0;
        for (size_t i = 0; i < after.size(); ++i)
            changed += after[i] != before[i] ? 1 : 0;
        EXPECT_GT(changed, 100) << image.name;
    }
}

}  // namespace colorrows
