// The map passes over the direction codes: the proposal from the greens, the flip, the spread
// test along each direction's line (with the green-site vote), the re-evaluation against
// fresh colour statistics and against the decider's statistic images, counts and logs.

#include "processing/demosaic_dcb/DcbInterpolation.h"

#include "demosaic_dcb/DcbTestSupport.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

using dcbtest::MakeDcb;
using dcbtest::Px;
using dcbtest::At;

namespace {

std::unique_ptr<CDcbInterpolation> Dcb(int32_t w, int32_t h) { return MakeDcb(w, h); }

void SetPixel(CDcbInterpolation& d, int r, int c, uint16_t red, uint16_t green, uint16_t blue)
{
    At(d, r, c, 0) = red;
    At(d, r, c, 1) = green;
    At(d, r, c, 2) = blue;
}

void SetCandidate(float* cand, const CDcbInterpolation& d, int r, int c, float red, float green, float blue)
{
    float* v = cand + Px(d, r, c) * 3;
    v[0] = red;
    v[1] = green;
    v[2] = blue;
}

// Every pixel grey at 1000, every code `word`; both candidates grey too.
void Grey(CDcbInterpolation& d, uint16_t word = 0)
{
    for (int r = 0; r < d.fDirHeight; ++r) {
        for (int c = 0; c < d.fDirWidth; ++c) {
            SetPixel(d, r, c, 1000, 1000, 1000);
            At(d, r, c, 3) = word;
            SetCandidate(d.fImHor.get(), d, r, c, 1000, 1000, 1000);
            SetCandidate(d.fImVer.get(), d, r, c, 1000, 1000, 1000);
        }
    }
}

std::vector<uint16_t> Words(const CDcbInterpolation& d)
{
    std::vector<uint16_t> w;
    for (uint64_t p = 0; p < d.PixelCount(); ++p)
        w.push_back(d.fImageDir[p * 4 + 3]);
    return w;
}

void RandomWords(CDcbInterpolation& d, unsigned seed)
{
    std::mt19937 rng(seed);
    for (uint64_t p = 0; p < d.PixelCount(); ++p)
        d.fImageDir[p * 4 + 3] = uint16_t(rng() & 1);
}

void RandomImage(CDcbInterpolation& d, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> v(0, 65535);
    for (uint64_t p = 0; p < d.PixelCount(); ++p) {
        for (int q = 0; q < 3; ++q)
            d.fImageDir[p * 4 + q] = uint16_t(v(rng));
        d.fImageDir[p * 4 + 3] = uint16_t(v(rng) & 1);
        for (int q = 0; q < 3; ++q) {
            d.fImHor[p * 3 + q] = float(v(rng));
            d.fImVer[p * 3 + q] = float(v(rng));
        }
    }
}

bool Inner(const CDcbInterpolation& d, int r, int c)
{
    return r >= 1 && r <= d.fDirHeight - 2 && c >= 1 && c <= d.fDirWidth - 2;
}

// A grey image whose greens left and right of (r, c) are darker: the pixel proposes vertical
// against its horizontal code.
std::unique_ptr<CDcbInterpolation> VerticalProposal(int32_t w, int32_t h, int r, int c)
{
    auto d = Dcb(w, h);
    Grey(*d);
    At(*d, r, c - 1, 1) = 500;
    At(*d, r, c + 1, 1) = 500;
    return d;
}

void MakeStatisticPlanes(CDcbInterpolation& d)
{
    d.fImCorrHor = CDcbInterpolation::AllocateBuffer<float>(d.PixelCount(), 3, "test");
    d.fImCorrVer = CDcbInterpolation::AllocateBuffer<float>(d.PixelCount(), 3, "test");
    d.fImNotDirInd = CDcbInterpolation::AllocateBuffer<float>(d.PixelCount(), 3, "test");
    d.fImGradRatio = CDcbInterpolation::AllocateBuffer<float>(d.PixelCount(), 3, "test");
}

}  // namespace

// The proposal at the centre of a cross of greens, through the pass that takes it as it is.
TEST(DcbDirectionMaps, ProposalFromTheFourNeighbourGreens)
{
    struct sCase {
        uint16_t g, left, right, up, down;
        uint16_t expected;
    } cases[] = {
        {100, 50, 50, 100, 100, 1},  // darker left and right: the line runs vertically
        {100, 100, 100, 50, 50, 0},
        {100, 90, 10, 60, 60, 1},   // brighter than its neighbours: the smaller minimum wins
        {10, 50, 50, 20, 20, 1},    // darker than its neighbours: the smaller maximum wins
        {10, 20, 20, 50, 50, 0},
        {50, 60, 40, 50, 50, 1},  // neighbours summing to exactly 4 g take the maximum rule
        {50, 50, 50, 50, 50, 0},  // equal greens: horizontal
    };
    for (const sCase& k : cases) {
        auto d = Dcb(5, 5);
        Grey(*d, 1 - k.expected);
        for (int r = 0; r < 5; ++r)
            for (int c = 0; c < 5; ++c)
                At(*d, r, c, 1) = k.g;
        At(*d, 2, 1, 1) = k.left;
        At(*d, 2, 3, 1) = k.right;
        At(*d, 1, 2, 1) = k.up;
        At(*d, 3, 2, 1) = k.down;
        d->DoMapOrg(0);
        EXPECT_EQ(At(*d, 2, 2, 3), k.expected) << k.g << " " << k.left << " " << k.right << " " << k.up << " " << k.down;
    }
}

// Equal greens propose horizontal everywhere: every pass that writes its proposals clears the
// inner codes and leaves the outer ring; the count is logged at level 4.
TEST(DcbDirectionMaps, EqualGreensClearEveryInnerCode)
{
    struct sPass {
        const char* name;
        std::function<void(CDcbInterpolation&)> run;
        const char* log;
    } passes[] = {
        {"DoMapOrg", [](CDcbInterpolation& d) { d.DoMapOrg(3); }, "DoMapOrg(3) direction disagree="},
        {"DoMapTest", [](CDcbInterpolation& d) { d.DoMapTest(1, false, 0, false, false); },
         "DoMapTest(1) direction disagree="},
        {"DoMap", [](CDcbInterpolation& d) { d.DoMap(2, false, 62); }, "DoMap(2) direction disagree="},
    };
    for (const sPass& pass : passes) {
        dcbtest::CScopedKeys keys{{"logDCB", 4}};
        auto d = Dcb(12, 10);
        Grey(*d);
        RandomWords(*d, 7);
        const std::vector<uint16_t> before = Words(*d);
        int flips = 0;
        for (int r = 1; r <= 8; ++r)
            for (int c = 1; c <= 10; ++c)
                flips += before[Px(*d, r, c)];
        gDebugManager->ClearLogLines();
        pass.run(*d);
        for (int r = 0; r < 10; ++r)
            for (int c = 0; c < 12; ++c)
                EXPECT_EQ(At(*d, r, c, 3), Inner(*d, r, c) ? 0 : before[Px(*d, r, c)]) << pass.name << r << c;
        const std::string count = std::string(pass.log) + std::to_string(flips) + " (";
        EXPECT_TRUE(lgtest::LogContains(count)) << count << "\n" << lgtest::LogText();
    }
}

// bc flips every inner code when neither the statistics nor the spread test can keep one.
TEST(DcbDirectionMaps, FlipWithoutTestsFlipsEveryInnerCode)
{
    dcbtest::CScopedKeys keys{{"logDCB", 4}};
    auto d = Dcb(9, 8);
    RandomImage(*d, 3);
    const std::vector<uint16_t> before = Words(*d);
    gDebugManager->ClearLogLines();
    d->DoMapTest(0, false, 0, true, false);
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 9; ++c)
            EXPECT_EQ(At(*d, r, c, 3), Inner(*d, r, c) ? 1 - before[Px(*d, r, c)] : before[Px(*d, r, c)]);
    EXPECT_TRUE(lgtest::LogContains("DoMapTest(0) direction disagree=42 (58.3333 pct) with inital direction keep=0 "
                                    "fix=42"))
        << lgtest::LogText();
}

// Red site (4, 4), code horizontal; darker greens left and right propose vertical. With the
// spread test the proposal is written only when the vertical line's colour differences run
// more smoothly than the horizontal line's, each line's centre from its own candidate.
TEST(DcbDirectionMaps, SpreadTestWritesOnlyTheSmootherDirection)
{
    struct sCase {
        const char* what;
        float verBlue;  // the vertical candidate's blue at the site
        uint16_t expected;
    } cases[] = {
        {"vertical line flat", 1000, 1},
        {"vertical line rough", 3000, 0},
    };
    for (const sCase& k : cases) {
        auto d = VerticalProposal(9, 9, 4, 4);
        SetCandidate(d->fImVer.get(), *d, 4, 4, 1000, 1000, k.verBlue);
        d->DoMapTest(0, false, 0, false, true);
        EXPECT_EQ(At(*d, 4, 4, 3), k.expected) << k.what;
    }
    // The defaults run the spread test on every pass.
    auto d = Dcb(9, 9);
    EXPECT_EQ(d->fMapTestSd, 63);
    EXPECT_EQ(d->fSelectFixMap, 1);
    const int32_t mapCol[6] = {0, 62, 62, 56, 56, 56};
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(d->fMapCol[k], mapCol[k]);
}

// At a green site the spread test mixes in how the 3 x 3 codes vote: with the whole weight on
// the vote, a neighbourhood all horizontal keeps the horizontal code although the vertical
// line alone is smoother.
TEST(DcbDirectionMaps, GreenSiteSpreadWeighsTheNeighbourhoodVote)
{
    for (const double alpha : {0.0, 1.0}) {
        auto d = VerticalProposal(11, 9, 4, 5);
        d->fMapGradientAlpha = alpha;
        d->DoMapTest(0, false, 0, false, true);
        EXPECT_EQ(At(*d, 4, 5, 3), alpha == 0 ? 1 : 0) << alpha;
    }
}

// The fresh statistics of the re-evaluation: around red site (4, 4) the vertical diamond,
// centred on the mean of the pixels above and below, carries more of their colour difference
// (up and down red by x) than the horizontal one; with only the mean-spread term of G - R
// deciding, x = 2000 rejects the vertical proposal and x = 0 accepts it.
TEST(DcbDirectionMaps, FixReevaluationWeighsFreshDiamonds)
{
    struct sCase {
        uint16_t x;
        uint16_t expected;
    } cases[] = {{0, 1}, {2000, 0}};
    for (const sCase& k : cases) {
        for (const bool mapTest : {false, true}) {
            auto d = VerticalProposal(9, 9, 4, 4);
            MakeStatisticPlanes(*d);
            d->fAlpha = 1;
            d->fBeta = 0;
            At(*d, 3, 4, 0) = uint16_t(1000 + k.x);
            At(*d, 5, 4, 0) = uint16_t(1000 + k.x);
            // A horizontal candidate with even colour differences: the spread test that
            // follows a rejection keeps the code as well.
            SetCandidate(d->fImHor.get(), *d, 4, 4, 1000, 500, 1000);
            if (mapTest)
                d->DoMapTest(0, true, 16, false, true);
            else
                d->DoMap(0, true, 16);
            EXPECT_EQ(At(*d, 4, 4, 3), k.expected) << k.x << (mapTest ? " DoMapTest" : " DoMap");
        }
    }
}

// Without the statistic images the fix flag changes nothing; without the spread test the
// candidate is written even where the statistics reject it, and the rejection is counted.
TEST(DcbDirectionMaps, FixWithoutPlanesOrSpreadTest)
{
    auto a = Dcb(14, 12);
    auto b = Dcb(14, 12);
    RandomImage(*a, 11);
    RandomImage(*b, 11);
    a->DoMapTest(2, true, 62, false, true);
    b->DoMapTest(2, false, 62, false, true);
    EXPECT_EQ(Words(*a), Words(*b));

    dcbtest::CScopedKeys keys{{"logDCB", 4}};
    auto c = Dcb(14, 12);
    auto e = Dcb(14, 12);
    RandomImage(*c, 12);
    RandomImage(*e, 12);
    MakeStatisticPlanes(*c);
    gDebugManager->ClearLogLines();
    c->DoMapTest(4, true, 56, false, false);
    e->DoMapOrg(4);
    EXPECT_EQ(Words(*c), Words(*e));
    bool found = false;
    for (const std::string& line : gDebugManager->GetLogLines()) {
        const size_t at = line.find("DoMapTest");
        if (at == std::string::npos)
            continue;
        int pass = -1, disagree = -1, kept = -1, written = -1, mapCol = -1;
        double pct = 0, alpha = 0, beta = 0;
        if (std::sscanf(line.c_str() + at,
                        "DoMapTest(%d) direction disagree=%d (%lg pct) with inital direction keep=%d fix=%d "
                        "Alpha=%lg Beta=%lg mapCol=%d",
                        &pass, &disagree, &pct, &kept, &written, &alpha, &beta, &mapCol) == 8) {
            found = true;
            EXPECT_EQ(pass, 4);
            EXPECT_EQ(written, disagree);
            EXPECT_GT(kept, 0);
            EXPECT_EQ(mapCol, 56);
        }
    }
    EXPECT_TRUE(found) << lgtest::LogText();
}

// DoMapCovar needs the decider's statistic images; with them, a disagreeing proposal wins
// when the fresh diamond scores at least what the images hold for the other direction.
TEST(DcbDirectionMaps, CovarianceMapAgainstStoredStatistics)
{
    {
        dcbtest::CScopedKeys keys{{"logDCB", 4}};
        auto d = Dcb(9, 9);
        RandomImage(*d, 5);
        const std::vector<uint16_t> before = Words(*d);
        gDebugManager->ClearLogLines();
        EXPECT_FALSE(d->DoMapCovar(1, true, 62));
        EXPECT_EQ(Words(*d), before);
        EXPECT_TRUE(lgtest::LogContains("DoMapCovar(): imgHDiff NULL"));
    }
    // The stored spread s stands for s^2 / 16: 4000 for a mean-spread product of 10^6.
    struct sCase {
        float storedSpread;
        uint16_t expected;
    } cases[] = {{0, 0}, {4000, 1}};
    for (const sCase& k : cases) {
        auto d = VerticalProposal(9, 9, 4, 4);
        MakeStatisticPlanes(*d);
        d->fAlpha = 1;
        d->fBeta = 0;
        d->fImNotDirInd[Px(*d, 4, 4) * 3] = k.storedSpread;
        d->fImGradRatio[Px(*d, 4, 4) * 3] = k.storedSpread;
        EXPECT_TRUE(d->DoMapCovar(0, true, 16));
        EXPECT_EQ(At(*d, 4, 4, 3), k.expected) << k.storedSpread;
        // Without the fix flag the proposal is written at once.
        At(*d, 4, 4, 3) = 0;
        EXPECT_TRUE(d->DoMapCovar(0, false, 16));
        EXPECT_EQ(At(*d, 4, 4, 3), 1);
    }
}

// With fDecide 3 DoMap writes a disagreeing proposal only along the smoother line.
TEST(DcbDirectionMaps, DoMapSpreadTestUnderDecide3)
{
    for (const int decide : {3, 8}) {
        auto d = VerticalProposal(9, 9, 4, 4);
        d->fDecide = decide;
        SetCandidate(d->fImVer.get(), *d, 4, 4, 1000, 1000, 3000);
        d->DoMap(0, false, 0);
        EXPECT_EQ(At(*d, 4, 4, 3), decide == 3 ? 0 : 1) << decide;
    }
}

TEST(DcbDirectionMaps, LogsAtLevelsTwoAndThree)
{
    dcbtest::CScopedKeys keys{{"logDCB", 2}};
    auto d = Dcb(9, 9);
    Grey(*d);
    MakeStatisticPlanes(*d);
    gDebugManager->ClearLogLines();
    d->DoMapOrg(0);
    d->DoMapTest(1, true, 62, false, true);
    d->DoMapCovar(2, true, 56);
    d->DoMap(3, false, 56);
    EXPECT_FALSE(lgtest::LogContains("DoMapOrg"));
    EXPECT_TRUE(lgtest::LogContains("DoMapTest(1) Alpha=1e-06 Beta=1 mapCol=62")) << lgtest::LogText();
    EXPECT_TRUE(lgtest::LogContains("DoMapCovar(2) Alpha=1e-06 Beta=1 MapCol")) << lgtest::LogText();
    EXPECT_TRUE(lgtest::LogContains("DoMap(3) Alpha=1e-06 Beta=1 mapCol=56")) << lgtest::LogText();
    EXPECT_FALSE(lgtest::LogContains("disagree"));
}
