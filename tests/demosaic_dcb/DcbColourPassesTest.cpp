// The colour passes over red and blue: the chroma rebuilt from the neighbours and written
// back under each filter, and the box low-pass of the chroma planes.

#include "processing/demosaic_dcb/DcbInterpolation.h"

#include "demosaic_dcb/DcbTestSupport.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using dcbtest::MakeDcb;
using dcbtest::Px;
using dcbtest::At;
using dcbtest::ImageCopy;

namespace {

// Every pixel the same colour; codes at random from 0 .. maxWord.
void FillColour(CDcbInterpolation& d, uint16_t red, uint16_t green, uint16_t blue, int maxWord, unsigned seed)
{
    std::mt19937 rng(seed);
    for (int r = 0; r < d.fDirHeight; ++r) {
        for (int c = 0; c < d.fDirWidth; ++c) {
            At(d, r, c, 0) = red;
            At(d, r, c, 1) = green;
            At(d, r, c, 2) = blue;
            At(d, r, c, 3) = uint16_t(rng() % unsigned(maxWord + 1));
        }
    }
}

void FillRandom(CDcbInterpolation& d, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> v(0, 65535);
    for (uint64_t p = 0; p < d.PixelCount(); ++p) {
        for (int q = 0; q < 3; ++q)
            d.fImageDir[p * 4 + q] = uint16_t(v(rng));
        d.fImageDir[p * 4 + 3] = uint16_t(v(rng) & 1);
    }
}

}  // namespace

// A grey image has no chroma: no filter, relative or not, with or without the low-pass,
// changes it.
TEST(DcbColourPasses, GreyImageUnchangedByDoColorFull)
{
    for (const int filter : {1, 2, 3, 4}) {
        for (const bool relative : {false, true}) {
            for (const int kernel : {1, 3}) {
                auto d = MakeDcb(20, 18);
                FillColour(*d, 7000, 7000, 7000, filter == 4 ? 2 : 1, unsigned(filter));
                d->fUseChromaFilt = filter;
                d->fChromaRelative = relative;
                d->fLpChrKenSize = kernel;
                d->fChromaFiltConstLum = true;
                const std::vector<uint16_t> before = ImageCopy(*d);
                EXPECT_TRUE(d->DoColorFull());
                EXPECT_EQ(ImageCopy(*d), before) << filter << relative << kernel;
            }
        }
    }
}

// With the saturation clamp and no neighbour range every estimate is pulled back to the
// pixel's own chroma: the general write-back changes nothing, whatever the image.
TEST(DcbColourPasses, ClampSatWithoutRangeKeepsEveryPixel)
{
    for (const bool relative : {false, true}) {
        auto d = MakeDcb(24, 20);
        FillRandom(*d, relative ? 5 : 6);
        d->fChromaMinMax = 0;
        d->fChromaFiltNoSat = true;
        d->fChromaRelative = relative;
        const std::vector<uint16_t> before = ImageCopy(*d);
        EXPECT_TRUE(d->DoColorFull());
        EXPECT_EQ(ImageCopy(*d), before) << relative;
    }
}

// The write-back never touches rows and columns 0 .. 2 and the last three; inside, a random
// image does change.
TEST(DcbColourPasses, DoColorFullLeavesTheBorder)
{
    dcbtest::CScopedKeys keys{{"logDCB", 2}};
    auto d = MakeDcb(22, 19);
    FillRandom(*d, 9);
    const std::vector<uint16_t> before = ImageCopy(*d);
    gDebugManager->ClearLogLines();
    EXPECT_TRUE(d->DoColorFull());
    bool innerChanged = false;
    for (int r = 0; r < 19; ++r) {
        for (int c = 0; c < 22; ++c) {
            const bool inner = r >= 3 && r <= 15 && c >= 3 && c <= 18;
            for (int q = 0; q < 4; ++q) {
                const bool same = At(*d, r, c, q) == before[Px(*d, r, c) * 4 + q];
                if (!inner) {
                    EXPECT_TRUE(same) << r << " " << c << " " << q;
                }
                innerChanged = innerChanged || !same;
            }
        }
    }
    EXPECT_TRUE(innerChanged);
    EXPECT_TRUE(lgtest::LogContains("DoColorFull() ChromaMinMax=2 ForceBayRB=0")) << lgtest::LogText();
}

// A false red at a green site of a flat colour is rebuilt from its neighbours' chroma: the
// plain difference gives the neighbours' red back; the relative one scales the neighbours'
// chroma by the pixel's own R + G + B.
TEST(DcbColourPasses, FalseColourAtAGreenSiteIsRebuilt)
{
    struct sCase {
        bool relative;
        uint16_t expected;
    } cases[] = {{false, 3000}, {true, 4000}};
    for (const sCase& k : cases) {
        auto d = MakeDcb(20, 20);
        FillColour(*d, 3000, 2000, 1000, 1, 4);
        d->fChromaRelative = k.relative;
        d->fLpChrKenSize = 1;
        At(*d, 8, 9, 0) = 9000;  // a green site
        EXPECT_TRUE(d->DoColorFull());
        EXPECT_EQ(At(*d, 8, 9, 0), k.expected) << k.relative;
        EXPECT_EQ(At(*d, 8, 9, 1), 2000);
        EXPECT_EQ(At(*d, 8, 9, 2), 1000);
        EXPECT_EQ(At(*d, 8, 11, 0), 3000);
    }
}

// Size 2 is a 3 x 3 mean, size 1 a copy; the third channel passes through; the border the
// window does not reach stays 0.
TEST(DcbColourPasses, LowpassABWindows)
{
    dcbtest::CScopedKeys keys{{"logDCB", 3}};
    auto d = MakeDcb(9, 7);
    std::vector<float> in(size_t(d->PixelCount()) * 3);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = float((i * 37) % 101) - 50;
    auto v = [&](int r, int c, int q) { return double(in[(size_t(r) * 9 + size_t(c)) * 3 + size_t(q)]); };
    gDebugManager->ClearLogLines();
    DcbBuffer<float> mean = d->LowpassAB(in.data(), 2, 2);
    ASSERT_NE(mean, nullptr);
    for (int r = 0; r < 7; ++r) {
        for (int c = 0; c < 9; ++c) {
            const float* o = mean.get() + (r * 9 + c) * 3;
            if (r < 1 || r > 5 || c < 1 || c > 7) {
                EXPECT_EQ(o[0], 0);
                EXPECT_EQ(o[2], 0);
                continue;
            }
            for (int q = 0; q < 2; ++q) {
                double s = 0;
                for (int dr = -1; dr <= 1; ++dr)
                    for (int dc = -1; dc <= 1; ++dc)
                        s += v(r + dr, c + dc, q);
                EXPECT_FLOAT_EQ(o[q], float(s / 9)) << r << " " << c;
            }
            EXPECT_EQ(o[2], float(v(r, c, 2)));
        }
    }
    EXPECT_TRUE(lgtest::LogContains("LowpassAB(2 2): lumGradWeightAlpha=0 Mean(lumGradWeightAlpha)=0"))
        << lgtest::LogText();
    DcbBuffer<float> copy = d->LowpassAB(in.data(), 1, 1);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::vector<float>(copy.get(), copy.get() + in.size()), in);
}

// With the luminance weighting, a flat third channel weighs nothing: the chroma stays.
TEST(DcbColourPasses, LowpassABLuminanceWeight)
{
    auto d = MakeDcb(9, 9);
    d->fLumGradWeightAlpha = 1;
    std::vector<float> in(size_t(d->PixelCount()) * 3);
    for (size_t p = 0; p < size_t(d->PixelCount()); ++p) {
        in[p * 3] = float(p % 7);
        in[p * 3 + 1] = float(p % 5);
        in[p * 3 + 2] = 1000;
    }
    DcbBuffer<float> flat = d->LowpassAB(in.data(), 3, 3);
    ASSERT_NE(flat, nullptr);
    const size_t centre = (4 * 9 + 4) * 3;
    EXPECT_EQ(flat[centre], in[centre]);
    // A bright centre of 65535 above its neighbours weighs fully: the 3 x 3 mean.
    in[centre + 2] = 65535 / 8.0f + 1000;
    DcbBuffer<float> peak = d->LowpassAB(in.data(), 3, 3);
    double s = 0;
    for (int dr = -1; dr <= 1; ++dr)
        for (int dc = -1; dc <= 1; ++dc)
            s += in[((4 + dr) * 9 + 4 + dc) * 3];
    EXPECT_FLOAT_EQ(peak[centre], float(s / 9));
}

namespace {

// A thin line of brighter colour on a flat coloured ground, every code along the line's
// direction: sides R = B = 11000, G = 10000; the line R = B = lineLevel.
std::unique_ptr<CDcbInterpolation> ColourLine(bool vertical, int line, uint16_t lineLevel)
{
    auto d = MakeDcb(16, 14);
    FillColour(*d, 11000, 10000, 11000, 0, 1);
    for (int r = 0; r < 14; ++r) {
        for (int c = 0; c < 16; ++c) {
            At(*d, r, c, 3) = vertical ? 1 : 0;
            if ((vertical ? c : r) == line) {
                At(*d, r, c, 0) = lineLevel;
                At(*d, r, c, 2) = lineLevel;
            }
        }
    }
    return d;
}

// The corrected value of a line pixel of level x: the side chroma 1000 / 32000 rebuilt with
// the pixel's own n = 2x + 10000, then scaled back to that n.
uint16_t CorrectedLine(double x, bool constLum)
{
    const double n = 2 * x + 10000;
    const double red = 10000 + n / 32;
    const double q = constLum ? (n + 1) / (2 * red + 10000 + 1) : 1;
    return uint16_t(red * q);
}

}  // namespace

// Flat and evenly changing chroma sits between its sides everywhere: nothing changes.
TEST(DcbColourPasses, HVColorFilterLeavesGreyAndRamps)
{
    for (const bool ramp : {false, true}) {
        auto d = MakeDcb(18, 16);
        FillRandom(*d, 3);
        for (int r = 0; r < 16; ++r) {
            for (int c = 0; c < 18; ++c) {
                At(*d, r, c, 1) = 20000;
                At(*d, r, c, 0) = uint16_t(ramp ? 20000 + 100 * c : 20000);
                At(*d, r, c, 2) = uint16_t(ramp ? 20000 + 80 * r : 20000);
            }
        }
        const std::vector<uint16_t> before = ImageCopy(*d);
        EXPECT_TRUE(d->DoHVColorFilter());
        EXPECT_EQ(ImageCopy(*d), before) << ramp;
    }
}

// A one-pixel line whose chroma stands out from both sides is pulled to the sides' chroma,
// along rows 3 .. height - 4 (vertical line) or columns 2 .. width - 3 (horizontal line).
TEST(DcbColourPasses, HVColorFilterCorrectsAThinLine)
{
    for (const bool vertical : {true, false}) {
        for (const bool constLum : {true, false}) {
            dcbtest::CScopedKeys keys{{"logDCB", 2}};
            auto d = ColourLine(vertical, 7, 12000);
            d->fChromaFiltConstLumHV = constLum;
            const std::vector<uint16_t> before = ImageCopy(*d);
            gDebugManager->ClearLogLines();
            EXPECT_TRUE(d->DoHVColorFilter());
            int corrected = 0;
            for (int r = 0; r < 14; ++r) {
                for (int c = 0; c < 16; ++c) {
                    const bool onLine = vertical ? c == 7 && r >= 3 && r <= 10 : r == 7 && c >= 2 && c <= 13;
                    const uint16_t red = At(*d, r, c, 0);
                    if (!onLine) {
                        EXPECT_EQ(red, before[Px(*d, r, c) * 4]) << vertical << " " << r << " " << c;
                        continue;
                    }
                    ++corrected;
                    EXPECT_EQ(red, CorrectedLine(12000, constLum)) << vertical << " " << r << " " << c;
                    EXPECT_EQ(At(*d, r, c, 2), red);
                }
            }
            const std::string log = "DoHVColorFilter() Fail:NewColor=0 colorPlay=0 pinkGreen=0 / Corrected=" +
                                    std::to_string(corrected) + "; MaxCorrStatic=0.08 SdFact=1.1";
            EXPECT_TRUE(lgtest::LogContains(log)) << log << "\n" << lgtest::LogText();
        }
    }
}

// A line pixel too far from its sides to be corrected itself is filled in when the pixels
// above and below it are corrected.
TEST(DcbColourPasses, HVColorFilterFillsAGapInAVerticalLine)
{
    auto d = ColourLine(true, 7, 12000);
    At(*d, 6, 7, 0) = 15000;
    At(*d, 6, 7, 2) = 15000;
    EXPECT_TRUE(d->DoHVColorFilter());
    EXPECT_EQ(At(*d, 5, 7, 0), CorrectedLine(12000, true));
    EXPECT_EQ(At(*d, 7, 7, 0), CorrectedLine(12000, true));
    EXPECT_EQ(At(*d, 6, 7, 0), CorrectedLine(15000, true));

    // Without its neighbours corrected the same pixel stays.
    auto alone = ColourLine(true, 7, 11000);
    At(*alone, 6, 7, 0) = 15000;
    At(*alone, 6, 7, 2) = 15000;
    EXPECT_TRUE(alone->DoHVColorFilter());
    EXPECT_EQ(At(*alone, 6, 7, 0), 15000);
}

// "DcbOldHV" turns relative chroma off for the rest of the object's run.
TEST(DcbColourPasses, OldHVKeyClearsRelativeChroma)
{
    dcbtest::CScopedKeys keys{{"DcbOldHV", 1}};
    auto d = MakeDcb(12, 12);
    FillColour(*d, 5000, 5000, 5000, 1, 2);
    EXPECT_TRUE(d->fChromaRelative);
    EXPECT_TRUE(d->DoHVColorFilter());
    EXPECT_FALSE(d->fChromaRelative);
}
