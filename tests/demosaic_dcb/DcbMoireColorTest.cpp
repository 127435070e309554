// The moire-assisted pass against an analysis that reports fixed ratios inside a mask, the
// integer colour fill and the two debug-key queries.

#include "processing/demosaic_dcb/DcbInterpolation.h"
#include "processing/demosaic_dcb/DcbMoire.h"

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

// Moire in the cells of columns 3 .. 6, rows up to lastRow; the same ratios everywhere.
class CFixedMoire : public CDcbMoireAnalysis {
public:
    CFixedMoire(bool prepares, double k1, double k2, int32_t lastRow, int* alive)
        : fPrepares(prepares), fK1(k1), fK2(k2), fLastRow(lastRow), fAlive(alive)
    {
        ++*fAlive;
    }
    ~CFixedMoire() override { --*fAlive; }
    bool Prepare() override { return fPrepares; }
    bool PrepareRow(int32_t row) override { return row <= fLastRow; }
    int32_t GetChromaRatios(int32_t column, double& k1, double& k2) override
    {
        const bool masked = column >= 3 && column <= 6;
        k1 = masked ? fK1 : -1;
        k2 = masked ? fK2 : -1;
        return masked ? 40 : 0;
    }

private:
    bool fPrepares;
    double fK1, fK2;
    int32_t fLastRow;
    int* fAlive;
};

struct sMoireCase {
    bool prepares;
    double k1, k2;
    int32_t lastRow;
};

// Registers a factory of CFixedMoire for one test.
class CScopedMoire {
public:
    CScopedMoire(const sMoireCase& k, int* alive, sDcbMoireSetup* seen)
    {
        SetDcbMoireFactory([k, alive, seen](const sDcbMoireSetup& setup) -> std::unique_ptr<CDcbMoireAnalysis> {
            *seen = setup;
            return std::make_unique<CFixedMoire>(k.prepares, k.k1, k.k2, k.lastRow, alive);
        });
    }
    ~CScopedMoire() { SetDcbMoireFactory(nullptr); }
};

std::unique_ptr<CDcbInterpolation> Coloured(int32_t w, int32_t h)
{
    auto d = MakeDcb(w, h);
    for (uint64_t p = 0; p < d->PixelCount(); ++p) {
        d->fImageDir[p * 4] = 40000;
        d->fImageDir[p * 4 + 1] = 20000;
        d->fImageDir[p * 4 + 2] = 8000;
        d->fImageDir[p * 4 + 3] = uint16_t(p & 1);
    }
    return d;
}

}  // namespace

// Only the masked cells of the rows the analysis accepts change, as the ratios say: at a red
// site of 40000 with k1 2 and k2 4, G = 80000 clamped and B = 80000 / 4.
TEST(DcbMoireColor, MaskedCellsTakeTheRatios)
{
    int alive = 0;
    sDcbMoireSetup seen;
    CScopedMoire moire({true, 2, 4, 7}, &alive, &seen);
    auto d = Coloured(10, 10);
    const std::vector<uint16_t> before = ImageCopy(*d);
    EXPECT_TRUE(d->DoMoireColor());
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(d->fMoireAnalysis, nullptr);
    EXPECT_EQ(seen.width, 10);
    EXPECT_EQ(seen.height, 10);
    for (int r = 0; r < 10; ++r) {
        for (int c = 0; c < 10; ++c) {
            const bool masked = r >= 2 && r <= 7 && c >= 3 && c <= 6;
            uint16_t expected[3] = {40000, 20000, 8000};
            if (masked) {
                switch (CDcbInterpolation::ColorAt(r, c)) {
                case 0: expected[1] = 65535; expected[2] = 20000; break;
                case 1: expected[0] = 10000; expected[2] = 5000; break;
                default: expected[1] = 32000; expected[0] = 16000; break;
                }
            }
            for (int q = 0; q < 3; ++q)
                EXPECT_EQ(At(*d, r, c, q), expected[q]) << r << " " << c << " " << q;
            EXPECT_EQ(At(*d, r, c, 3), before[Px(*d, r, c) * 4 + 3]);
        }
    }
}

// A negative k1 zeroes what is computed from it; a zero ratio gives 65535 (an infinite
// quotient) or 0 (zero by zero), never an undefined conversion.
TEST(DcbMoireColor, NegativeAndZeroRatios)
{
    int alive = 0;
    sDcbMoireSetup seen;
    {
        CScopedMoire moire({true, -2, 4, 9}, &alive, &seen);
        auto d = Coloured(10, 10);
        EXPECT_TRUE(d->DoMoireColor());
        EXPECT_EQ(At(*d, 4, 4, 1), 0);  // red site
        EXPECT_EQ(At(*d, 4, 4, 2), 0);
        EXPECT_EQ(At(*d, 4, 3, 0), 0);  // green site: G / k1
        EXPECT_EQ(At(*d, 4, 3, 2), 5000);
    }
    {
        CScopedMoire moire({true, 0, 0, 9}, &alive, &seen);
        auto d = Coloured(10, 10);
        At(*d, 5, 5, 2) = 0;
        EXPECT_TRUE(d->DoMoireColor());
        EXPECT_EQ(At(*d, 4, 3, 0), 65535);  // 20000 / 0
        EXPECT_EQ(At(*d, 4, 4, 1), 0);      // 40000 x 0
        EXPECT_EQ(At(*d, 4, 4, 2), 0);      // 0 / 0
        EXPECT_EQ(At(*d, 5, 5, 0), 0);
    }
    EXPECT_EQ(alive, 0);
}

// No factory, or an analysis that cannot be prepared: false, the image untouched, logged;
// fewer than 4 rows: prepared, nothing changes, true.
TEST(DcbMoireColor, FailuresAndSmallImages)
{
    auto d = Coloured(10, 10);
    const std::vector<uint16_t> before = ImageCopy(*d);
    gDebugManager->ClearLogLines();
    EXPECT_FALSE(d->DoMoireColor());
    EXPECT_EQ(ImageCopy(*d), before);
    EXPECT_TRUE(lgtest::LogContains("DoMoireColor(): no moire analysis"));

    int alive = 0;
    sDcbMoireSetup seen;
    {
        CScopedMoire moire({false, 2, 4, 9}, &alive, &seen);
        EXPECT_FALSE(d->DoMoireColor());
        EXPECT_EQ(ImageCopy(*d), before);
        EXPECT_EQ(alive, 0);
        EXPECT_EQ(d->fMoireAnalysis, nullptr);
    }
    {
        CScopedMoire moire({true, 2, 4, 9}, &alive, &seen);
        auto small = Coloured(10, 3);
        const std::vector<uint16_t> smallBefore = ImageCopy(*small);
        EXPECT_TRUE(small->DoMoireColor());
        EXPECT_EQ(ImageCopy(*small), smallBefore);
    }
}

// A flat colour stays flat; an even ramp of colour differences is filled exactly.
TEST(DcbMoireColor, SimpleColorFillsFromGreen)
{
    auto d = MakeDcb(12, 10);
    for (int r = 0; r < 10; ++r) {
        for (int c = 0; c < 12; ++c) {
            At(*d, r, c, 1) = uint16_t(10000 + 100 * c);
            At(*d, r, c, 0) = uint16_t(12000 + 100 * c + 40 * r);
            At(*d, r, c, 2) = uint16_t(9000 + 100 * c);
        }
    }
    const std::vector<uint16_t> before = ImageCopy(*d);
    // Scramble what the fill must rebuild: the colours a pixel does not sample.
    for (int r = 1; r <= 8; ++r) {
        for (int c = 1; c <= 10; ++c) {
            const int own = CDcbInterpolation::ColorAt(r, c);
            for (const int q : {0, 2})
                if (q != own)
                    At(*d, r, c, q) = 1;
        }
    }
    d->DoSimpleColor();
    EXPECT_EQ(ImageCopy(*d), before);
}

TEST(DcbMoireColor, SharpnessAndUseKeys)
{
    struct sCase {
        int16_t amount;
        int16_t expected;
    } cases[] = {{-5, -3}, {9, 6}, {10, 6}, {0, 0}};
    for (const sCase& k : cases) {
        int16_t amount = k.amount, radius = 2, dark = 1;
        uint8_t noise = 3;
        EXPECT_FALSE(CDcbInterpolation::AdjustSharpnessForDcb(amount, radius, noise, dark));
        EXPECT_EQ(amount, k.amount);
        dcbtest::CScopedKeys keys{{"DCBAdjustSharpness", 1}, {"LogDCB", 3}};
        gDebugManager->ClearLogLines();
        EXPECT_TRUE(CDcbInterpolation::AdjustSharpnessForDcb(amount, radius, noise, dark));
        EXPECT_EQ(amount, k.expected);
        const std::string log = "unsharp Amount=" + std::to_string(k.expected) + " Radius=2 NoiseLimit=3 DarkLimit=1";
        EXPECT_TRUE(lgtest::LogContains(log)) << lgtest::LogText();
    }
    EXPECT_FALSE(CDcbInterpolation::UseDcbRequested());
    dcbtest::CScopedKeys keys{{"UseDCB", 0}};
    EXPECT_TRUE(CDcbInterpolation::UseDcbRequested());
}
