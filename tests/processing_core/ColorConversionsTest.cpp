// The colour manager's 14-bit conversions: Lab, intensity/chroma and the luma-chroma forms
// against a double-precision evaluation of their formulas, their fixed points, the luminance
// forms and the line-art bit.
#include "processing/core/ColorManager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

/// The formulas in double precision; the tables and the XYZ sums in single precision where
/// the formulas say so.
struct sReference {
    // The division and the product stay in float and the result is widened afterwards, so the
    // double formulas start from a single-precision square.
    double Square(int v) const
    {
        const float q = float(v) / 16383.0f;
        return double(q * q);
    }
    // Truncates to a whole 14-bit step, so dark samples vanish: 127 gives 16129 / 16383, which
    // becomes 0, while 128 gives 16384 / 16383, which becomes 1.
    int U16Square(int v) const
    {
        const float q = float(v) / 16383.0f;
        return int(q * q * 16383.0f);
    }
    // Goes back from a linear value to a stored sample. Truncation makes the round trip lossy: 128
    // squares to 1, and 1 comes back as 127.
    static int Sqrt14(int v) { return std::min(int(std::sqrt(v / 16383.0) * 16383), 16383); }
    // The fraction is dropped before the range is applied, so the result is a whole number from 0
    // to 16383 and a negative channel ends at 0.
    static int Clamp(double v) { return int(std::clamp(std::trunc(v), 0.0, 16383.0)); }
    // The curve shared by the three Lab channels: a straight line near black and a cube root above
    // it.
    static double F(float t)
    {
        if (t < 0.008856f)
            return 7.787 * t + 0.13793103;
        // The cube root is taken of t cut down to a step of 1/16383, as a table lookup would do
        // it. The cap at 16389 takes effect just for sums slightly above 1.
        return std::pow(std::min(int(double(t) * 16383), 16389) / 16383.0, 0.33333334);
    }
    void Lab(const uint16_t* p, int out[3]) const
    {
        const float r = float(Square(p[0])), g = float(Square(p[1])), b = float(Square(p[2]));
        const float x = 0.4582f * r + 0.3489f * g + 0.1303f * b;
        const float y = 0.2502f * r + 0.6977f * g + 0.0521f * b;
        const float z = 0.0227f * r + 0.1163f * g + 0.6861f * b;
        // Near black the lightness is linear in y, elsewhere it follows the cube root. White has y
        // = 1, so l = 100, which scales to 16384 and is clamped to 16383.
        const double l = y < 0.008856f ? 903.3 * y : 116 * F(y) - 16;
        out[0] = Clamp(l * 163.84);
        // Neutral is stored as 128 * 64 = 8192, and one unit of a or b takes 64 steps, so about
        // 128 units fit on either side before the clamp.
        out[1] = Clamp(((F(x) - F(y)) * 500 + 128) * 64);
        out[2] = Clamp(((F(y) - F(z)) * 200 + 128) * 64);
    }
    static void Rgb(const uint16_t* p, int out[3])
    {
        // Lightness is divided by 16384 here, the inverse of the factor 163.84 in Lab, so the top
        // sample 16383 stands for slightly less than 100.
        const double l = p[0] * 100.0 / 16384;
        double fy = (l + 16) * 0.0086206896;
        const double y = l > 7.999625 ? std::pow(fy, 3) : l * 0.00110705197;
        // In the linear range fy is worked out again from y. As 0.00110705197 is the reciprocal of
        // 903.3, this gives nearly the same fy as before.
        if (y <= 0.008856)
            fy = (903.3 * y + 16) * 0.0086206896;
        // Undoes the curve of F: the cube where it exceeds the threshold, otherwise the straight
        // line solved for the linear value.
        auto lin = [](double f) { return f * f * f > 0.008856 ? f * f * f : (116 * f - 16) * 0.00110705197; };
        // Reverses the chroma encoding: subtract 8192, divide by 64, then multiply by 1/500 for a
        // and by 1/200 for b. The sign differs because a is x minus y and b is y minus z.
        const double x = lin(fy + (p[1] - 8192) / 64.0 * 0.002), z = lin(fy - (p[2] - 8192) / 64.0 * 0.005);
        // Random Lab input can lie outside the RGB range, so each channel is clamped before the
        // root, which must not see a negative number.
        out[0] = Sqrt14(Clamp((2.976 * x - 1.412 * y - 0.458 * z) * 16383));
        out[1] = Sqrt14(Clamp((-1.073 * x + 1.961 * y + 0.055 * z) * 16383));
        out[2] = Sqrt14(Clamp((0.084 * x - 0.286 * y + 1.464 * z) * 16383));
    }
    void IntensityChroma(const uint16_t* p, int out[3]) const
    {
        // The shares are taken from the squared samples, so a triplet with all samples below 128
        // has sum 0 even though it is not black.
        const double r = U16Square(p[0]), g = U16Square(p[1]), b = U16Square(p[2]), sum = r + g + b;
        out[0] = int(std::floor(sum / 3));
        // Red's part of the sum, scaled to 16383. A grey gives exactly a third, 5461, and the same
        // value stands in when the sum is 0 and the division has no result.
        out[1] = sum == 0 ? 5461 : std::min(16383, int(std::floor(r * 16383 / sum)));
        out[2] = sum == 0 ? 5461 : std::min(16383, int(std::floor(b * 16383 / sum)));
    }
    static void FromIntensityChroma(int i, int r, int b, int out[3])
    {
        const double c = 3.0 * i;
        // Green is not stored, so it takes what red and blue leave, including what their floors
        // drop. With i = 1000 and both shares 5461, c is 3000 and each channel gets 1000. Shares
        // adding up to more than 16383 make green negative, and the clamp turns it into 0.
        const double red = std::floor(r * c / 16383), blue = std::floor(b * c / 16383), green = c - red - blue;
        out[0] = Sqrt14(Clamp(red));
        out[1] = Sqrt14(Clamp(green));
        out[2] = Sqrt14(Clamp(blue));
    }
};

/// Random 14-bit triplets, dark ones and greys included.
std::vector<uint16_t> Triplets(size_t count, uint32_t seed)
{
    // The generator's sequence is fixed by the standard, so a seed gives the same triplets on each
    // run and a reported sample index can be found again.
    std::mt19937 rng(seed);
    std::vector<uint16_t> v(3 * count);
    for (size_t i = 0; i < count; ++i) {
        // The index picks the sort of triplet: 0 is dark with samples below 600, 1 and 2 use the
        // full range, 3 is grey.
        const int kind = int(i % 4);
        for (int c = 0; c < 3; ++c) {
            const int full = int(rng() % 16384);
            v[3 * i + c] = uint16_t(kind == 0 ? full % 600 : full);
        }
        if (kind == 3)
            v[3 * i + 1] = v[3 * i + 2] = v[3 * i];
    }
    return v;
}

// One step of difference is accepted because single and double precision can fall on either side
// of a whole number before truncation. A failed ASSERT leaves this helper alone, so the caller
// goes on with its next conversion.
void ExpectWithinOne(const std::vector<uint16_t>& got, const std::vector<int>& want, const char* what,
                     const std::vector<uint16_t>& input)
{
    int worst = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        const int d = std::abs(int(got[i]) - want[i]);
        worst = std::max(worst, d);
        ASSERT_LE(d, 1) << what << " sample " << i << " of input " << input[i - i % 3] << " " << input[i - i % 3 + 1]
                        << " " << input[i - i % 3 + 2];
    }
    EXPECT_LE(worst, 1) << what;
}

}  // namespace

TEST(ColorConversions, LabAndIntensityChromaFollowTheirFormulas)
{
    CColorManager cm;
    const sReference ref;
    constexpr size_t kCount = 100000;
    const auto rgb = Triplets(kCount, 7);
    // Serves as Lab input and also as intensity/chroma input, where unrestricted shares can add up
    // to more than 16383 and reach the clamp of green.
    const auto lab = Triplets(kCount, 11);
    std::vector<uint16_t> out(3 * kCount), yrb(3 * kCount), plane(kCount);
    std::vector<int> want(3 * kCount), wantY(kCount);
    // Pairs a member function with its reference. The lambdas capture nothing so that they convert
    // to plain function pointers, and they take the reference object because some formulas are
    // static and others are not.
    const struct {
        const char* name;
        const std::vector<uint16_t>& input;
        void (CColorManager::*convert)(const uint16_t*, uint16_t*, size_t);
        void (*reference)(const sReference&, const uint16_t*, int*);
    } cases[] = {
        {"RGBToLab", rgb, &CColorManager::RGBToLab, [](const sReference& r, const uint16_t* p, int* o) { r.Lab(p, o); }},
        {"LabToRGB", lab, &CColorManager::LabToRGB, [](const sReference&, const uint16_t* p, int* o) { sReference::Rgb(p, o); }},
        {"RGBToIntensityChroma", rgb, &CColorManager::RGBToIntensityChroma,
         [](const sReference& r, const uint16_t* p, int* o) { r.IntensityChroma(p, o); }},
        {"IntensityChromaToRGB", lab, &CColorManager::IntensityChromaToRGB,
         [](const sReference&, const uint16_t* p, int* o) { sReference::FromIntensityChroma(p[0], p[1], p[2], o); }},
    };
    for (const auto& c : cases) {
        (cm.*c.convert)(c.input.data(), out.data(), kCount);
        for (size_t i = 0; i < kCount; ++i)
            c.reference(ref, c.input.data() + 3 * i, want.data() + 3 * i);
        ExpectWithinOne(out, want, c.name, c.input);
    }
    // The luma-chroma forms: I in its plane, Y of the stored samples first, r and b as above.
    CColorManager::SplitLumaChroma(rgb.data(), yrb.data(), plane.data(), kCount);
    // Compared without tolerance, unlike the conversions above.
    for (size_t i = 0; i < kCount; ++i) {
        int irb[3];
        ref.IntensityChroma(rgb.data() + 3 * i, irb);
        const uint16_t* p = rgb.data() + 3 * i;
        ASSERT_EQ(plane[i], irb[0]) << i;
        // The weights add up to 1000 and act on the stored samples, not on their squares; the
        // integer division truncates.
        ASSERT_EQ(yrb[3 * i], (299 * p[0] + 587 * p[1] + 114 * p[2]) / 1000) << i;
        ASSERT_EQ(yrb[3 * i + 1], irb[1]) << i;
        ASSERT_EQ(yrb[3 * i + 2], irb[2]) << i;
    }
    std::vector<uint16_t> merged(3 * kCount), fromIrb(3 * kCount), irb(3 * kCount);
    // The merge has to equal the conversion of the interleaved I, r, b triplets bit for bit, so
    // intensity must come from the plane and not from the Y in the first slot of yrb.
    CColorManager::MergeLumaChroma(yrb.data(), plane.data(), merged.data(), kCount);
    cm.RGBToIntensityChroma(rgb.data(), irb.data(), kCount);
    cm.IntensityChromaToRGB(irb.data(), fromIrb.data(), kCount);
    EXPECT_EQ(merged, fromIrb);
}

TEST(ColorConversions, FixedPoints)
{
    CColorManager cm;
    // Four pixels: black, white, one whose samples are all below 128 and so square to 0, and one
    // whose red is the single non-zero square. That last one has a red share of 1 * 16383 / 1 =
    // 16383.
    const uint16_t rgb[] = {0, 0, 0, 16383, 16383, 16383, 127, 100, 5, 128, 0, 0};
    uint16_t lab[12], irb[12], yrb[12], plane[4];
    cm.RGBToLab(rgb, lab, 2);
    // White is not at 8192 in a and b, because the x and z rows add up to 0.9374 and 0.8251
    // instead of 1. For a: (0.9787 - 1) * 500 + 128 = 117.3, times 64 gives 7509.
    EXPECT_EQ(std::vector<uint16_t>(lab, lab + 6), (std::vector<uint16_t>{0, 8192, 8192, 16383, 7509, 8986}));
    cm.RGBToIntensityChroma(rgb, irb, 4);
    CColorManager::SplitLumaChroma(rgb, yrb, plane, 4);
    for (int i : {0, 2}) {
        EXPECT_EQ(irb[3 * i], 0) << i;
        EXPECT_EQ(irb[3 * i + 1], 5461) << i;
        EXPECT_EQ(irb[3 * i + 2], 5461) << i;
        EXPECT_EQ(plane[i], 0) << i;
        EXPECT_EQ(yrb[3 * i + 1], 5461) << i;
        EXPECT_EQ(yrb[3 * i + 2], 5461) << i;
    }
    // 128 is the first sample the square table does not take to 0.
    EXPECT_EQ(irb[10], 16383);

    uint16_t y = 0;
    const uint16_t thousand[3] = {1000, 1000, 1000};
    // Null weights are accepted. Equal samples keep their value under any weights that add up to
    // 1.
    CColorManager::WeightedLuminance(nullptr, thousand, &y, 1);
    EXPECT_EQ(y, 1000);
    CColorManager::WeightedLuminance(cm.GetLuminanceWeights(), thousand, &y, 1);
    EXPECT_EQ(y, 1000);
    const float red[3] = {1, 0, 0};
    CColorManager::WeightedLuminance(red, thousand, &y, 1);
    EXPECT_EQ(y, 1000);

    // Input has four samples per pixel and output three: c, m and y become 16383 minus the sample,
    // and the fourth (77 and 0) leaves no trace.
    const uint16_t cmyk[8] = {0, 16383, 100, 77, 16383, 0, 16283, 0};
    uint16_t inverted[6];
    cm.InvertCMY(cmyk, inverted, 2);
    EXPECT_EQ(std::vector<uint16_t>(inverted, inverted + 6), (std::vector<uint16_t>{16383, 0, 16283, 0, 16383, 100}));
}

TEST(ColorConversions, LuminanceOfLongRowsAndTheLineArtBit)
{
    CColorManager cm;
    // More than 65535 pixels in one call: every one is written.
    constexpr size_t kLong = 70000;
    // The output starts at 1, so a pixel that the call skips cannot pass for a computed one.
    std::vector<uint16_t> rgb(3 * kLong, 20000), y(kLong, 1);
    cm.ComputeLuminance(rgb.data(), y.data(), kLong);
    for (size_t i = 0; i < kLong; ++i)
        ASSERT_EQ(y[i], uint16_t(0.2125 * 20000 + 0.7154 * 20000 + 0.0721 * 20000)) << i;

    // Find 14-bit greys whose shifted luminance is 32768 and 32767; threshold 127 sets the
    // bit of the first only.
    std::vector<uint16_t> at[2];
    // Shifted greys fall on multiples of 4, so red and blue are moved by up to 3 steps to reach
    // the values between. At g = 8192, lowering blue by 3 takes 12 * 0.0721 = 0.87 off 32768,
    // which truncates to 32767.
    for (int g = 8150; g < 8250 && (at[0].empty() || at[1].empty()); ++g) {
        for (int dr = -3; dr <= 3; ++dr) {
            for (int db = -3; db <= 3; ++db) {
                const uint16_t p[3] = {uint16_t(4 * (g + dr)), uint16_t(4 * g), uint16_t(4 * (g + db))};
                uint16_t l;
                cm.ComputeLuminance(p, &l, 1);
                for (int k = 0; k < 2; ++k)
                    if (l == 32768 - k && at[k].empty())
                        at[k] = {uint16_t(g + dr), uint16_t(g), uint16_t(g + db)};
            }
        }
    }
    ASSERT_FALSE(at[0].empty());
    ASSERT_FALSE(at[1].empty());
    // Nine pixels: the bright one first and last, the dark one between; bits MSB first.
    std::vector<uint16_t> pixels;
    for (int i = 0; i < 9; ++i) {
        // The two luminances lie on either side of a high-byte step: 32768 has 128 there and 32767
        // has 127.
        const auto& p = at[(i == 0 || i == 8) ? 0 : 1];
        pixels.insert(pixels.end(), p.begin(), p.end());
    }
    // Both bytes start with bits that must change or must survive: in the first, pixel 0 has to be
    // set and the seven others cleared; in the second, the low seven belong to no pixel.
    uint8_t mask[2] = {0x7f, 0xff};
    CColorManager::MakeLineArtMask(pixels.data(), mask, 9, 127);
    EXPECT_EQ(mask[0], 0x80);
    EXPECT_EQ(mask[1] & 0x80, 0x80);
    EXPECT_EQ(mask[1] & 0x7f, 0x7f) << "bits beyond the count stay";
    EXPECT_EQ(pixels[0], uint16_t(4 * at[0][0])) << "samples are shifted to 16 bits in place";
}
