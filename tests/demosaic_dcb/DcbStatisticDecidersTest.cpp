// The colour-difference statistics deciders ("DcbDecide" 4, 5, 6) and the colour-ratio
// decider (10), each as the main pass runs it: the site member, then the green-site twin
// unless "DCBNoInterpolateAtGr" is set.

#include "processing/demosaic_dcb/DcbInterpolation.h"
#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"

#include "core/image/GenImage.h"
#include "demosaic_dcb/DcbTestSupport.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

using dcbtest::CScopedKeys;
using dcbtest::LoadMosaic;
using dcbtest::MakeDcb;
using dcbtest::sDcbArgs;

namespace {

using Member = void (CDcbInterpolation::*)(const float*, const float*);

struct sVariant {
    int decide;
    Member site;
    Member green;  // null when the variant has none
    const char* siteLog;
    const char* greenLog;
    int dumps;  // files written at dump level 4 with "DcbFixMap"
};

const std::vector<sVariant>& Variants()
{
    static const std::vector<sVariant> variants = {
        {4, &CDcbInterpolation::DecideDiffCovar, &CDcbInterpolation::DecideDiffCovarAtGr,
         "DecideDiffCovar() Alpha=1e-06 Beta=1 GammaG=0 DcbCol=63",
         "DecideDiffCovarAtGr: Alpha=1e-06 Beta=1 GammaG=0 DcbCol=63", 6},
        {5, &CDcbInterpolation::DecideDiffCovar5r12g4b, nullptr,
         "DecideDiffCovar5r12g4b: Alpha=1e-06 Beta=1 GammaGrad=0 DcbCol=63 ", nullptr, 4},
        {6, &CDcbInterpolation::DecideDiffCorrelation, &CDcbInterpolation::DecideDiffCorrelationAtGr,
         "DecideDiffCorrelation() Alpha=1e-06 Beta=1 DcbCol=63", "DecideDiffCorrelationAtGr() Alpha=1e-06 Beta=1 DcbCol=63",
         8},
        {10, &CDcbInterpolation::DecideRatioSqCov, &CDcbInterpolation::DecideRatioSqCovAtGr, nullptr, nullptr, 4},
    };
    return variants;
}

void RunVariant(CDcbInterpolation& d, const sVariant& v)
{
    (d.*v.site)(d.fImHor.get(), d.fImVer.get());
    if (v.green != nullptr && d.fInterpolateAtGr)
        (d.*v.green)(d.fImHor.get(), d.fImVer.get());
}

int64_t Px(const CDcbInterpolation& d, int r, int c) { return int64_t(r) * d.fDirWidth + c; }

uint16_t Dir(const CDcbInterpolation& d, int r, int c, int channel) { return d.fImageDir[Px(d, r, c) * 4 + channel]; }

std::vector<uint16_t> ImageCopy(const CDcbInterpolation& d)
{
    return {d.fImageDir.get(), d.fImageDir.get() + d.PixelCount() * 4};
}

// The sites a variant decides: red and blue sites two from every border, and with a green
// twin the green sites from column 3.
bool Visited(const CDcbInterpolation& d, const sVariant& v, int r, int c)
{
    if (r < 2 || r > d.fDirHeight - 3 || c < 2 || c > d.fDirWidth - 3)
        return false;
    if (CDcbInterpolation::ColorAt(r, c) != 1)
        return true;
    return v.green != nullptr && d.fInterpolateAtGr && c >= 3;
}

std::unique_ptr<CDcbInterpolation> NoisyDcb(int32_t width = 24, int32_t height = 24)
{
    sDcbArgs args;
    args.width = width;
    args.height = height;
    auto dcb = MakeDcb(args);
    LoadMosaic(*dcb, dcbtest::NoisyScene());
    dcbtest::BuildPlainCandidates(*dcb);
    return dcb;
}

bool LogLineEndsWith(const std::string& text)
{
    for (const std::string& line : gDebugManager->GetLogLines()) {
        if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0)
            return true;
    }
    return false;
}

size_t DumpFileCount()
{
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(CGenImage::GetDumpFolder()))
        n += entry.is_regular_file() ? 1 : 0;
    return n;
}

void ClearDumpFolder()
{
    for (const auto& entry : std::filesystem::directory_iterator(CGenImage::GetDumpFolder()))
        std::filesystem::remove(entry.path());
}

}  // namespace

// An image of fewer than 5 rows is left as it was; the log line is written all the same.
TEST(DcbStatisticDeciders, TooFewRowsLeaveTheImageAndStillLog)
{
    CScopedKeys keys{{"logDCB", 2}};
    for (int32_t height : {1, 4}) {
        for (const sVariant& v : Variants()) {
            gDebugManager->ClearLogLines();
            auto dcb = NoisyDcb(24, height);
            const std::vector<uint16_t> before = ImageCopy(*dcb);
            RunVariant(*dcb, v);
            EXPECT_EQ(ImageCopy(*dcb), before) << v.decide;
            if (v.siteLog != nullptr) {
                EXPECT_TRUE(LogLineEndsWith(v.siteLog)) << v.siteLog << "\n" << lgtest::LogText();
            }
            if (v.greenLog != nullptr) {
                EXPECT_TRUE(LogLineEndsWith(v.greenLog)) << v.greenLog;
            }
        }
    }
}

// The log texts at level 2 (the blank that ends the 21-sample decider's text included) and
// none at level 1.
TEST(DcbStatisticDeciders, LogTexts)
{
    for (int level : {1, 2}) {
        CScopedKeys keys{{"logDCB", level}};
        for (const sVariant& v : Variants()) {
            gDebugManager->ClearLogLines();
            auto dcb = NoisyDcb();
            RunVariant(*dcb, v);
            for (const char* text : {v.siteLog, v.greenLog}) {
                if (text != nullptr) {
                    EXPECT_EQ(LogLineEndsWith(text), level == 2) << text;
                }
            }
            if (v.siteLog == nullptr) {
                EXPECT_FALSE(lgtest::LogContains("Decide")) << lgtest::LogText();
            }
        }
    }
}

// Rows 0, 1, h - 2, h - 1, the matching columns and the green sites of column 2 keep their
// channels and codes; every decided site takes code 0 or 1 and keeps its own sample.
TEST(DcbStatisticDeciders, OnlyInteriorSitesAreWritten)
{
    for (bool noGreen : {false, true}) {
        for (const sVariant& v : Variants()) {
            auto dcb = NoisyDcb(23, 21);
            dcb->fInterpolateAtGr = !noGreen;
            for (uint64_t p = 0; p < dcb->PixelCount(); ++p) {
                for (int q = 0; q < 4; ++q) {
                    if (q == 3 || q != CDcbInterpolation::ColorAt(int(p / 23), int(p % 23)))
                        dcb->fImageDir[p * 4 + q] = 7;
                }
            }
            const std::vector<uint16_t> before = ImageCopy(*dcb);
            RunVariant(*dcb, v);
            int decided = 0;
            for (int r = 0; r < 21; ++r) {
                for (int c = 0; c < 23; ++c) {
                    const int64_t p = Px(*dcb, r, c);
                    const int own = CDcbInterpolation::ColorAt(r, c);
                    ASSERT_EQ(dcb->fImageDir[p * 4 + own], before[p * 4 + own]);
                    if (!Visited(*dcb, v, r, c)) {
                        for (int q = 0; q < 4; ++q)
                            ASSERT_EQ(dcb->fImageDir[p * 4 + q], before[p * 4 + q]) << v.decide << " " << r << "," << c;
                        continue;
                    }
                    ++decided;
                    ASSERT_LE(Dir(*dcb, r, c, 3), 1) << v.decide << " " << r << "," << c;
                }
            }
            EXPECT_GT(decided, 100);
        }
    }
}

// Equal scores choose the vertical candidate: a flat image, and stripes that would be decided
// horizontally once "DcbCol" 0 leaves nothing but constants in the scores.
TEST(DcbStatisticDeciders, TiesGoVertical)
{
    struct {
        const char* name;
        dcbtest::Scene scene;
        int col;
        uint16_t code;
    } const cases[] = {
        {"flat", dcbtest::FlatGrey(), 63, 1},
        {"horizontal stripes", dcbtest::HorizontalBars(), 63, 0},
        {"stripes without statistics", dcbtest::HorizontalBars(), 0, 1},
    };
    for (const auto& c : cases) {
        for (const sVariant& v : Variants()) {
            auto dcb = MakeDcb();
            dcb->fCol = c.col;
            LoadMosaic(*dcb, c.scene);
            dcbtest::BuildPlainCandidates(*dcb);
            RunVariant(*dcb, v);
            for (const auto& [r, col] : {std::pair{10, 10}, std::pair{11, 11}, std::pair{12, 13}}) {
                if (Visited(*dcb, v, r, col)) {
                    EXPECT_EQ(Dir(*dcb, r, col, 3), c.code) << c.name << " " << v.decide << " at " << r << "," << col;
                }
            }
        }
    }
}

// Whatever wins, the value written is the candidate's clamped and truncated toward zero, and
// a value that is not a number is written as 0.
TEST(DcbStatisticDeciders, WrittenValuesAreClamped)
{
    struct {
        float value;
        uint16_t stored;
    } const cases[] = {{1234.9f, 1234}, {70000.0f, 65535}, {-5.0f, 0}, {NAN, 0}, {65535.0f, 65535}};
    for (const auto& c : cases) {
        for (const sVariant& v : Variants()) {
            auto dcb = NoisyDcb();
            // A red site (its green and blue are written) and a green site of a red row (red and
            // blue), in both candidates.
            for (float* cand : {dcb->fImHor.get(), dcb->fImVer.get()}) {
                cand[Px(*dcb, 10, 10) * 3 + 1] = cand[Px(*dcb, 10, 10) * 3 + 2] = c.value;
                cand[Px(*dcb, 10, 11) * 3 + 0] = cand[Px(*dcb, 10, 11) * 3 + 2] = c.value;
            }
            RunVariant(*dcb, v);
            EXPECT_EQ(Dir(*dcb, 10, 10, 1), c.stored) << v.decide << " " << c.value;
            EXPECT_EQ(Dir(*dcb, 10, 10, 2), c.stored) << v.decide << " " << c.value;
            if (v.green != nullptr) {
                EXPECT_EQ(Dir(*dcb, 10, 11, 0), c.stored) << v.decide << " " << c.value;
                EXPECT_EQ(Dir(*dcb, 10, 11, 2), c.stored) << v.decide << " " << c.value;
            }
        }
    }
}

// Red 1000 and green 2000 everywhere, blue varying: the flat pair (green, red) co-varies
// with 1, the pairs with blue with 0. The correlation decider then divides 1 by 0 (infinite)
// and 0 by 0 (not a number): the vertical candidate is taken.
TEST(DcbStatisticDeciders, FlatPairCovariances)
{
    struct {
        int decide;
        float redSite[3];  // the horizontal co-statistic image at a red site, entries 0..2
    } const cases[] = {
        {4, {4, 0, 0}},
        {5, {4, 0, 0}},
        {6, {INFINITY, NAN, NAN}},  // (red, green), (red, blue), (green, blue)
        {10, {4, 0, 0}},            // (red, green), (red, blue), (green, blue)
    };
    for (const auto& c : cases) {
        const sVariant& v = *std::find_if(Variants().begin(), Variants().end(),
                                          [&](const sVariant& x) { return x.decide == c.decide; });
        auto dcb = MakeDcb();
        dcb->fFixMap = 1;
        std::mt19937 rng(5);
        std::uniform_int_distribution<int> blue(100, 9000);
        for (uint64_t p = 0; p < dcb->PixelCount(); ++p) {
            const uint16_t b = uint16_t(blue(rng));
            const uint16_t rgb[3] = {1000, 2000, b};
            for (int q = 0; q < 3; ++q) {
                dcb->fImageDir[p * 4 + q] = rgb[q];
                dcb->fImHor[p * 3 + q] = dcb->fImVer[p * 3 + q] = rgb[q];
            }
        }
        RunVariant(*dcb, v);
        const float* co = dcb->fImCorrHor.get() + Px(*dcb, 10, 10) * 3;
        ASSERT_NE(dcb->fImCorrHor, nullptr);
        for (int k = 0; k < 3; ++k) {
            if (std::isnan(c.redSite[k])) {
                EXPECT_TRUE(std::isnan(co[k])) << c.decide << " entry " << k << " " << co[k];
            } else {
                EXPECT_EQ(co[k], c.redSite[k]) << c.decide << " entry " << k;
            }
        }
        if (c.decide == 6) {
            EXPECT_EQ(Dir(*dcb, 10, 10, 3), 1);
        }
    }
}

// With "DcbFixMap" at dump level 4: six dumps for decider 4, eight for 6 (four by each
// member, two of them under the same names), four for 5 and 10, none for 4 without its green
// twin; none at all without "DcbFixMap".
TEST(DcbStatisticDeciders, DumpCounts)
{
    struct {
        int decide;
        int fixMap;
        bool noGreen;
        size_t files;
    } const cases[] = {{4, 1, false, 6}, {6, 1, false, 8}, {5, 1, false, 4}, {10, 1, false, 4},
                       {4, 1, true, 0},  {4, 0, false, 0}, {6, 0, false, 0}, {10, 0, false, 0}};
    for (const auto& c : cases) {
        const sVariant& v = *std::find_if(Variants().begin(), Variants().end(),
                                          [&](const sVariant& x) { return x.decide == c.decide; });
        ClearDumpFolder();
        CScopedKeys keys{{"dumpDCB", 4}, {"DcbFixMap", c.fixMap}};
        auto dcb = NoisyDcb();
        dcb->fInterpolateAtGr = !c.noGreen;
        (dcb.get()->*v.site)(dcb->fImHor.get(), dcb->fImVer.get());
        size_t files = DumpFileCount();
        ClearDumpFolder();
        if (v.green != nullptr && dcb->fInterpolateAtGr)
            (dcb.get()->*v.green)(dcb->fImHor.get(), dcb->fImVer.get());
        files += DumpFileCount();
        EXPECT_EQ(files, c.files) << c.decide << " fix " << c.fixMap << " noGreen " << c.noGreen;
        EXPECT_EQ(dcb->fImNotDirInd != nullptr, c.fixMap != 0) << c.decide;
        // The mean images live only from the covariance decider to its green twin.
        EXPECT_EQ(dcb->fImDiffMeanHor != nullptr, c.decide == 4 && c.fixMap != 0 && c.noGreen) << c.decide;
    }
    ClearDumpFolder();
}

// The statistic images hold values at the decided sites only; after the 21-sample decider
// (no green twin) the green sites are zero as well.
TEST(DcbStatisticDeciders, StatisticPlanesZeroOffTheDecidedSites)
{
    for (const sVariant& v : Variants()) {
        auto dcb = NoisyDcb(22, 20);
        dcb->fFixMap = 1;
        (dcb.get()->*v.site)(dcb->fImHor.get(), dcb->fImVer.get());
        // The mean images of the covariance decider before its green twin releases them.
        std::vector<const float*> planes = {dcb->fImNotDirInd.get(), dcb->fImGradRatio.get(), dcb->fImCorrHor.get(),
                                            dcb->fImCorrVer.get()};
        if (v.decide == 4) {
            ASSERT_NE(dcb->fImDiffMeanHor, nullptr);
            planes.push_back(dcb->fImDiffMeanHor.get());
        } else {
            EXPECT_EQ(dcb->fImDiffMeanHor, nullptr);
        }
        if (v.green != nullptr)
            (dcb.get()->*v.green)(dcb->fImHor.get(), dcb->fImVer.get());
        for (int r = 0; r < 20; ++r) {
            for (int c = 0; c < 22; ++c) {
                const bool visited = Visited(*dcb, v, r, c);
                for (size_t i = 0; i < 4; ++i) {
                    ASSERT_NE(planes[i], nullptr);
                    const float* x = planes[i] + Px(*dcb, r, c) * 3;
                    const bool zero = x[0] == 0 && x[1] == 0 && x[2] == 0;
                    ASSERT_EQ(zero, !visited) << v.decide << " plane " << i << " at " << r << "," << c;
                }
            }
        }
    }
}

// The colour-ratio decider without its spread terms ("DcbAlphaSqCov" 0) takes the candidate
// whose colours agree: where the vertical one moves green against red and blue, the
// horizontal one wins; with the spread terms the vertical one's ratios spread less here.
TEST(DcbStatisticDeciders, RatioDeciderWithoutSpreadsPrefersAgreement)
{
    auto dcb = MakeDcb();
    dcb->fFixMap = 1;
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> step(-3000, 3000);
    for (uint64_t p = 0; p < dcb->PixelCount(); ++p) {
        const int t = step(rng);
        for (int q = 0; q < 3; ++q) {
            dcb->fImageDir[p * 4 + q] = 20000;
            dcb->fImHor[p * 3 + q] = float(20000 + t);
            dcb->fImVer[p * 3 + q] = float(q == 1 ? 20000 + t : 20000 - t);
        }
    }
    dcb->fAlphaSqCov = 0;
    dcb->DecideRatioSqCov(dcb->fImHor.get(), dcb->fImVer.get());
    dcb->DecideRatioSqCovAtGr(dcb->fImHor.get(), dcb->fImVer.get());
    for (const auto& [r, c] : {std::pair{10, 10}, std::pair{11, 11}, std::pair{10, 11}, std::pair{11, 12}}) {
        EXPECT_EQ(Dir(*dcb, r, c, 3), 0) << r << "," << c;
        // (site colour, green) and (green, other colour) co-vary negatively in the vertical one.
        const float* ver = dcb->fImCorrVer.get() + Px(*dcb, r, c) * 3;
        EXPECT_LT(ver[0], 0);
        EXPECT_LT(ver[2], 0);
        EXPECT_GT(dcb->fImCorrHor[Px(*dcb, r, c) * 3], 0);
    }
}

// The vertical direction's lines are columns: changing the vertical candidate in the column to
// the right of a site leaves that direction's centre-line ratio statistics as they were and
// changes its covariances.
TEST(DcbStatisticDeciders, RatioDeciderRightColumnIsAnOuterLine)
{
    std::vector<float> centre[2];
    std::vector<float> cov[2];
    for (int changed = 0; changed < 2; ++changed) {
        auto dcb = NoisyDcb();
        dcb->fFixMap = 1;
        if (changed == 1) {
            for (int r = 8; r <= 12; ++r) {
                for (int q = 0; q < 3; ++q)
                    dcb->fImVer[Px(*dcb, r, 11) * 3 + q] += 3000;
            }
        }
        dcb->DecideRatioSqCov(dcb->fImHor.get(), dcb->fImVer.get());
        const int64_t p = Px(*dcb, 10, 10) * 3;
        centre[changed].assign(dcb->fImGradRatio.get() + p, dcb->fImGradRatio.get() + p + 3);
        cov[changed].assign(dcb->fImCorrVer.get() + p, dcb->fImCorrVer.get() + p + 3);
    }
    EXPECT_EQ(centre[0], centre[1]);
    EXPECT_NE(cov[0], cov[1]);
}

namespace {

// Row-major copy of a square image of n values a pixel, transposed.
template <class T>
void Transpose(const T* in, T* out, int32_t side, int n)
{
    for (int32_t r = 0; r < side; ++r) {
        for (int32_t c = 0; c < side; ++c) {
            for (int q = 0; q < n; ++q)
                out[(int64_t(c) * side + r) * n + q] = in[(int64_t(r) * side + c) * n + q];
        }
    }
}

}  // namespace

// On a square integer-valued image, transposing the image and exchanging the candidates
// exchanges every decision and the values written, ties aside (both vertical) and the green
// sites that one orientation leaves out (column 2). The gradient term takes part through the
// gradient map of each orientation. The colour-ratio decider's green sites swap their row
// colour and so the ratio (k + 1) / (o + 1) for its inverse: only its red and blue sites are
// compared.
TEST(DcbStatisticDeciders, TransposingExchangesTheDecisions)
{
    constexpr int32_t kSide = 26;
    for (const sVariant& v : Variants()) {
        sDcbArgs args;
        args.width = args.height = kSide;
        auto a = MakeDcb(args);
        auto b = MakeDcb(args);
        LoadMosaic(*a, [](int r, int c, int plane) {
            const uint32_t h = uint32_t(r * 92821 + c * 68917 + plane * 1237) * 2654435761u;
            return std::round(9000 + 5000 * std::sin(c / 2.3 + r / 4.1) + 3000 * std::cos(r / 1.7) + double(h % 900));
        });
        dcbtest::BuildPlainCandidates(*a);
        Transpose(a->fImageDir.get(), b->fImageDir.get(), kSide, 4);
        Transpose(a->fImHor.get(), b->fImVer.get(), kSide, 3);
        Transpose(a->fImVer.get(), b->fImHor.get(), kSide, 3);
        for (auto* d : {a.get(), b.get()}) {
            d->fGammaGrad = 0.5;
            d->fImGradC = d->DoGradientMap();
            ASSERT_NE(d->fImGradC, nullptr);
        }
        RunVariant(*a, v);
        RunVariant(*b, v);
        int exchanged[2] = {0, 0};
        for (int r = 2; r < kSide - 2; ++r) {
            for (int c = 2; c < kSide - 2; ++c) {
                const bool green = CDcbInterpolation::ColorAt(r, c) == 1;
                if (green && (v.green == nullptr || r == 2 || c == 2 || v.decide == 10))
                    continue;
                const uint16_t da = Dir(*a, r, c, 3);
                const uint16_t db = Dir(*b, c, r, 3);
                ASSERT_FALSE(da == 0 && db == 0) << v.decide << " at " << r << "," << c;
                if (da == db)
                    continue;
                ++exchanged[da];
                for (int q = 0; q < 3; ++q)
                    ASSERT_EQ(Dir(*a, r, c, q), Dir(*b, c, r, q)) << v.decide << " at " << r << "," << c;
            }
        }
        // Both directions occur, so the comparison means something.
        EXPECT_GT(exchanged[0], 20) << v.decide;
        EXPECT_GT(exchanged[1], 20) << v.decide;
    }
}

// The deciders take their window sums from rows kept for both directions, strip by strip;
// site by site, from the rows in scalar code and from the rows in vector code (where the
// processor has it) they give the same decisions, values and statistic images, wide images
// (several strips, a partial last one) and narrow ones alike, with the majority step and the
// square-rooted means on and off. Candidates outside the integer sample range (-1 makes a
// ratio's denominator 0, so that infinities and values that are not numbers flow through;
// 1e30 leaves the row sums inexact) still give the vector code the scalar rows' bits.
TEST(DcbStatisticDeciders, RowSumsMatchSiteBySite)
{
    struct {
        int32_t w, h;
        bool wild;
    } const sizes[] = {{23, 21, false}, {600, 9, false}, {7, 30, false}, {258, 6, false}, {531, 12, false},
                       {40, 11, true}};
    struct {
        bool countCorr, meanSqrt;
        int32_t col;
    } const settings[] = {{false, false, 63}, {true, true, 45}, {true, false, 18}};
    // Site by site, rows in scalar code, rows in vector code.
    struct {
        bool rows;
        int width;
    } const paths[] = {{false, 0}, {true, 0}, {true, 512}};
    for (const auto& size : sizes) {
        for (const auto& setting : settings) {
            for (const sVariant& v : Variants()) {
                std::vector<uint16_t> images[3];
                std::vector<float> planes[3];
                for (int path = 0; path < 3; ++path) {
                    Dcb::UseDeciderRows(paths[path].rows);
                    Dcb::LimitCandidateVectorWidth(paths[path].width);
                    auto dcb = NoisyDcb(size.w, size.h);
                    if (size.wild) {
                        constexpr float kWild[] = {-1, 1e30f, 0, -1e30f, 70000};
                        for (float* cand : {dcb->fImHor.get(), dcb->fImVer.get()}) {
                            for (uint64_t i = 0; i < dcb->PixelCount() * 3; i += 7)
                                cand[i] = kWild[(i / 7) % 5];
                        }
                    }
                    dcb->fFixMap = 1;
                    dcb->fGammaGrad = 0.25;
                    dcb->fCountCorr = setting.countCorr;
                    dcb->fCDiffMeanSqrt = setting.meanSqrt;
                    dcb->fCol = setting.col;
                    dcb->fImGradC = dcb->DoGradientMap();
                    (dcb.get()->*v.site)(dcb->fImHor.get(), dcb->fImVer.get());
                    if (v.green != nullptr)
                        (dcb.get()->*v.green)(dcb->fImHor.get(), dcb->fImVer.get());
                    images[path] = ImageCopy(*dcb);
                    for (const float* plane : {dcb->fImNotDirInd.get(), dcb->fImGradRatio.get(),
                                               dcb->fImCorrHor.get(), dcb->fImCorrVer.get()}) {
                        ASSERT_NE(plane, nullptr);
                        planes[path].insert(planes[path].end(), plane, plane + dcb->PixelCount() * 3);
                    }
                }
                Dcb::UseDeciderRows(true);
                Dcb::LimitCandidateVectorWidth(512);
                for (int path = size.wild ? 2 : 1; path < 3; ++path) {
                    const int reference = size.wild ? 1 : 0;
                    const std::string where = std::to_string(v.decide) + " " + std::to_string(size.w) + "x" +
                                              std::to_string(size.h) + " col " + std::to_string(setting.col) +
                                              " path " + std::to_string(path);
                    EXPECT_EQ(images[reference], images[path]) << where;
                    ASSERT_EQ(planes[reference].size(), planes[path].size());
                    EXPECT_EQ(0, std::memcmp(planes[reference].data(), planes[path].data(),
                                        planes[path].size() * sizeof(float)))
                        << where;
                }
            }
        }
    }
}

// The covariance and correlation deciders in vector code form each window sum from rows of
// colours in registers; they give the scalar rows' decisions, values and statistic images bit
// for bit. Widths 5 .. 40 give rows of every length of the last vector of sites and of the
// last sixteen columns filled, 262 .. 277 the same in a second strip. The image kinds: noisy
// integers; candidates with fractions over a wide range of magnitudes and both signs, whose
// sums change with the order of the additions; a flat image; only 0 and 65535; ramps; and
// the same candidate in both directions, so that every site is a tie; and fractions whose
// vertical candidate mirrors the horizontal one about the middle row or the middle column (of
// a mosaic symmetric about it; the varying size is then the other one), so that the two
// directions of a site sum nearly the same values in other orders and their scores differ by
// roundings only: there an addition out of order changes decisions. The ratio decider's
// vector rows, which share the spread terms of a window's outer lines between neighbouring
// sites (along a row) and between rows two apart (strip by strip), are held to the same bits
// on the same images, with the outer lines weighed (col 63) and not (45). With "nosimd" the
// vector rows stay off and the plain rows' bits come out. Without statistic images the vector
// rows decide from estimated scores where the majority step is off; on the mirrored images
// the two directions' scores, nearly equal, are estimated from other values, and the
// decisions must still be the plain rows'.
TEST(DcbStatisticDeciders, VectorColourRowsGiveTheRowBits)
{
    if (Dcb::CandidateVectorWidth() < 512)
        GTEST_SKIP() << "no AVX-512 on this processor (or vector code is off)";
    enum eKind { kNoisy, kFractions, kFlat, kExtremes, kRamps, kTies, kMirror, kMirrorColumns, kKinds };
    std::vector<int32_t> widths;
    for (int32_t w = 5; w <= 40; ++w)
        widths.push_back(w);
    for (int32_t w = 262; w <= 277; ++w)
        widths.push_back(w);
    const auto make = [](int kind, int32_t w, int32_t h) {
        sDcbArgs args;
        args.width = w;
        args.height = h;
        auto dcb = MakeDcb(args);
        dcbtest::Scene scene = dcbtest::NoisyScene();
        if (kind == kMirror)
            scene = [h](int r, int c, int plane) { return dcbtest::NoisyScene()(std::min(r, h - 1 - r), c, plane); };
        else if (kind == kMirrorColumns)
            scene = [w](int r, int c, int plane) { return dcbtest::NoisyScene()(r, std::min(c, w - 1 - c), plane); };
        else if (kind == kFlat)
            scene = dcbtest::FlatGrey();
        else if (kind == kExtremes)
            scene = [](int r, int c, int plane) { return ((r * 3 + c * 5 + plane) % 4) < 2 ? 0.0 : 65535.0; };
        else if (kind == kRamps)
            scene = [](int r, int c, int plane) { return double((r * 97 + c * 131 + plane * 900) % 65536); };
        LoadMosaic(*dcb, scene);
        dcbtest::BuildPlainCandidates(*dcb);
        const uint64_t n = dcb->PixelCount() * 3;
        if (kind == kFractions || kind == kMirror || kind == kMirrorColumns) {
            std::mt19937 random(uint32_t(w * 131 + h));
            std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
            std::uniform_int_distribution<int> exponent(-12, 17);
            for (float* cand : {dcb->fImHor.get(), dcb->fImVer.get()}) {
                for (uint64_t i = 0; i < n; ++i)
                    cand[i] = std::ldexp(mantissa(random), exponent(random));
            }
        }
        if (kind == kTies)
            std::copy(dcb->fImHor.get(), dcb->fImHor.get() + n, dcb->fImVer.get());
        if (kind == kMirror) {
            const int64_t row = int64_t(w) * 3;
            for (int32_t r = 0; r < h; ++r)
                std::copy_n(dcb->fImHor.get() + (h - 1 - r) * row, row, dcb->fImVer.get() + r * row);
        }
        if (kind == kMirrorColumns) {
            for (int32_t r = 0; r < h; ++r) {
                for (int32_t c = 0; c < w; ++c) {
                    std::copy_n(dcb->fImHor.get() + (int64_t(r) * w + (w - 1 - c)) * 3, 3,
                                dcb->fImVer.get() + (int64_t(r) * w + c) * 3);
                }
            }
        }
        return dcb;
    };
    for (int kind = 0; kind < kKinds; ++kind) {
        for (int32_t size : widths) {
            const int32_t w = kind == kMirrorColumns ? 9 : size;
            const int32_t h = kind == kMirror ? 9 : kind == kMirrorColumns ? size : 7 + size % 4;
            for (const sVariant& v : Variants()) {
                // The plain rows, the vector rows, the vector rows turned off by "nosimd", and the
                // vector rows without statistic images (decisions from estimated scores where
                // the majority step is off).
                std::vector<uint16_t> images[4];
                std::vector<float> planes[3];
                for (int path = 0; path < 4; ++path) {
                    Dcb::LimitCandidateVectorWidth(path == 0 ? 0 : 512);
                    std::vector<std::pair<std::string, double>> keyList;
                    if (path == 2)
                        keyList.emplace_back("nosimd", 1);
                    CScopedKeys keys(keyList);
                    auto dcb = make(kind, w, h);
                    dcb->fFixMap = path == 3 ? 0 : 1;
                    dcb->fGammaGrad = 0.25;
                    dcb->fCountCorr = (w + kind) % 2 == 0;
                    dcb->fCDiffMeanSqrt = (w + kind) % 3 == 0;
                    dcb->fCol = w % 2 == 0 ? 63 : 45;
                    dcb->fAlphaSqCov = (w + kind) % 4 == 1 ? 0 : 7;  // the colour-ratio decider's spread off
                    dcb->fImGradC = dcb->DoGradientMap();
                    RunVariant(*dcb, v);
                    images[path] = ImageCopy(*dcb);
                    for (const float* plane : {dcb->fImNotDirInd.get(), dcb->fImGradRatio.get(),
                                               dcb->fImCorrHor.get(), dcb->fImCorrVer.get()}) {
                        if (path == 3)
                            break;
                        ASSERT_NE(plane, nullptr);
                        planes[path].insert(planes[path].end(), plane, plane + dcb->PixelCount() * 3);
                    }
                }
                Dcb::LimitCandidateVectorWidth(512);
                for (int path = 1; path < 4; ++path) {
                    const std::string where = std::to_string(v.decide) + " kind " + std::to_string(kind) + " " +
                                              std::to_string(w) + "x" + std::to_string(h) + " path " +
                                              std::to_string(path);
                    ASSERT_EQ(images[0], images[path]) << where;
                    if (path == 3)
                        continue;
                    ASSERT_EQ(planes[0].size(), planes[path].size());
                    ASSERT_EQ(0, std::memcmp(planes[0].data(), planes[path].data(), planes[path].size() * sizeof(float)))
                        << where;
                }
            }
        }
    }
}

// Without statistic images the deciders' vector rows decide a site from estimated scores
// (square roots and quotients estimated) wherever the two directions' scores lie further apart
// than the estimates' bounds, and take the scalar steps elsewhere; on rows of whole numbers
// the covariance deciders' window sums are formed in another order. The
// decisions and written colours must be the plain rows' on every kind of image: the sample
// scene the benchmarks use (smooth with noise); integer levels without structure; near ties,
// where the vertical candidate is the horizontal one with one colour of every few pixels one
// level up or down (whole numbers) or a 2^-12 of a level (fractions, so the rows' sums keep
// their order) or the next float, which leaves many scores within the estimates' error of
// each other (without the bounds' margin decisions differ); exact ties; fractions over many
// magnitudes; a square image whose vertical candidate is the horizontal one mirrored about the
// anti-diagonal, where the sites on it score a few roundings apart (without the colour-ratio
// decider's margin decisions differ); a flat image (flat pairs, whose correlation is not a
// number); and candidates outside the sample range, infinite and not numbers. The settings
// weigh the spread more, root the means, add the gradient term, select other entries and
// leave out the spread or the agreement; for the colour-ratio decider they leave out the
// spread (alpha 0), weigh the outer lines not at all or negatively, move beta below 0 and take
// the majority step (the last two settings the scalar steps alone).
TEST(DcbStatisticDeciders, EstimatedScoresGiveThePlainDecisions)
{
    if (Dcb::CandidateVectorWidth() < 512)
        GTEST_SKIP() << "no AVX-512 on this processor (or vector code is off)";
    enum eKind {
        kSmooth, kNoisy, kNearTies, kNearTieFractions, kNearTieSteps, kTies, kFractions, kFlat, kWild, kAntiTransposed,
        kKinds
    };
    const auto make = [](int kind, int32_t w, int32_t h) {
        sDcbArgs args;
        args.width = w;
        args.height = h;
        auto dcb = MakeDcb(args);
        std::mt19937 random(uint32_t(kind * 7919 + w * 131 + h));
        std::normal_distribution<double> noise(0, 40);
        dcbtest::Scene scene = [&](int r, int c, int plane) {
            const double level = 9000 + 6000 * std::sin(c / 7.0) * std::cos(r / 5.0) + 1500 * plane;
            return std::clamp(level + noise(random), 0.0, 65535.0);
        };
        if (kind == kFlat)
            scene = dcbtest::FlatGrey();
        else if (kind == kNoisy)
            scene = dcbtest::NoisyScene();
        else if (kind == kAntiTransposed)
            scene = [w](int r, int c, int plane) {
                return r + c > w - 1 ? dcbtest::NoisyScene()(w - 1 - c, w - 1 - r, plane)
                                     : dcbtest::NoisyScene()(r, c, plane);
            };
        LoadMosaic(*dcb, scene);
        dcbtest::BuildPlainCandidates(*dcb);
        const uint64_t n = dcb->PixelCount() * 3;
        float* hor = dcb->fImHor.get();
        float* ver = dcb->fImVer.get();
        if (kind == kNearTies || kind == kNearTieFractions || kind == kNearTieSteps || kind == kTies) {
            std::copy(hor, hor + n, ver);
            const float step = kind == kNearTies ? 1.0f : 0x1p-12f;
            for (uint64_t i = 0; kind != kTies && i < n; ++i) {
                if (random() % 5 != 0)
                    continue;
                const bool up = random() % 2 == 0;
                if (kind == kNearTieSteps)
                    ver[i] = std::nextafter(ver[i], up ? INFINITY : -INFINITY);
                else
                    ver[i] += up ? step : -step;
            }
        } else if (kind == kFractions) {
            std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
            std::uniform_int_distribution<int> exponent(-12, 17);
            for (float* cand : {hor, ver}) {
                for (uint64_t i = 0; i < n; ++i)
                    cand[i] = std::ldexp(mantissa(random), exponent(random));
            }
        } else if (kind == kAntiTransposed) {
            // Square, odd size: the mosaic and the Bayer pattern are symmetric about the
            // anti-diagonal, and the vertical candidate is the horizontal one mirrored about it,
            // so a site on the anti-diagonal sees the same values in both windows, each line in
            // the other order. Fractions over many magnitudes make the sums' roundings depend
            // on that order: the two scores differ by a few roundings.
            std::uniform_real_distribution<float> mantissa(0.5f, 1.0f);
            std::uniform_int_distribution<int> exponent(-12, 17);
            for (uint64_t i = 0; i < n; ++i)
                hor[i] = std::ldexp(mantissa(random), exponent(random));
            for (int32_t r = 0; r < h; ++r) {
                for (int32_t c = 0; c < w; ++c)
                    std::copy_n(hor + (int64_t(w - 1 - c) * w + (w - 1 - r)) * 3, 3, ver + (int64_t(r) * w + c) * 3);
            }
        } else if (kind == kWild) {
            constexpr float kWild[] = {-1, 1e30f, 70000, -1e30f, INFINITY, NAN, 0x1p21f};
            for (float* cand : {hor, ver}) {
                for (uint64_t i = 0; i < n; i += 11)
                    cand[i] = kWild[(i / 11) % 7];
            }
        }
        return dcb;
    };
    struct {
        int32_t col;
        bool meanSqrt;
        double gammaGrad;  // 0: no gradient map
        double alpha;
    } const settings[] = {{63, false, 0, 1e-6},   {63, true, 0.25, 1e-6}, {63, false, 0, 1e-3},
                          {45, false, 0.25, 1e-5}, {18, false, 0, 1e-6},   {7, false, 0, 1e-6},
                          {56, true, 0, 1e-4}};
    struct {
        int32_t col;
        double alpha, beta, gamma;
        bool majority;
    } const ratioSettings[] = {{63, 7, 1, 0.3, false},  {63, 0, 1, 0.3, false}, {45, 1e-3, 1, 0.3, false},
                               {24, 7, -0.5, 0, false}, {7, 7, 1, 0.3, false},  {63, 7, 1, -0.2, false},
                               {63, 7, 1, 0.3, true}};
    struct {
        int32_t w, h;
    } const sizes[] = {{41, 23}, {300, 12}};
    for (int kind = 0; kind < kKinds; ++kind) {
        for (const auto& size : sizes) {
            const int32_t w = kind == kAntiTransposed ? std::min(size.w, 61) | 1 : size.w;
            const int32_t h = kind == kAntiTransposed ? w : size.h;
            for (size_t setting = 0; setting < std::size(settings); ++setting) {
                for (const sVariant& v : Variants()) {
                    std::vector<uint16_t> images[2];
                    for (int path = 0; path < 2; ++path) {
                        Dcb::LimitCandidateVectorWidth(path == 0 ? 0 : 512);
                        auto dcb = make(kind, w, h);
                        const auto& s = settings[setting];
                        const auto& ratio = ratioSettings[setting];
                        dcb->fCol = v.decide == 10 ? ratio.col : s.col;
                        dcb->fCDiffMeanSqrt = s.meanSqrt;
                        dcb->fAlpha = s.alpha;
                        dcb->fGammaGrad = s.gammaGrad;
                        if (s.gammaGrad > 0)
                            dcb->fImGradC = dcb->DoGradientMap();
                        dcb->fAlphaSqCov = ratio.alpha;
                        dcb->fBetaSqCov = ratio.beta;
                        dcb->fGammaSqCov = ratio.gamma;
                        dcb->fCountCorr = v.decide == 10 && ratio.majority;
                        RunVariant(*dcb, v);
                        images[path] = ImageCopy(*dcb);
                    }
                    Dcb::LimitCandidateVectorWidth(512);
                    ASSERT_EQ(images[0], images[1])
                        << v.decide << " kind " << kind << " " << w << "x" << h << " setting " << setting;
                }
            }
        }
    }
}
