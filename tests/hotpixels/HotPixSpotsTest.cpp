// Dark spots: the term counts, the measurement's statistics and walk on exact fixtures, the
// merge of near duplicates, both correction modes, the search square, and known truth: planted
// dips in a noisy mosaic found once each and corrected back to the clean scene.
#include "processing/hotpixels/HotPixelNr.h"
#include "hotpixels/HotPixFixture.h"
#include "support/TestLog.h"

#include "core/image/LeastSquares.h"

#include <gtest/gtest.h>

#include <fstream>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

using namespace lgtest;

namespace {

// Background level of colour class (x & 1) + (y & 1).
constexpr double kClassLevel[3] = {1000, 2000, 3000};

struct sMosaic {
    int32_t w, h;
    std::vector<uint16_t> px;

    sMosaic(int32_t width, int32_t height) : w(width), h(height), px(size_t(width) * height, 0)
    {
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                At(x, y) = uint16_t(kClassLevel[(x & 1) + (y & 1)]);
    }
    uint16_t& At(int32_t x, int32_t y) { return px[size_t(y) * w + x]; }
    std::unique_ptr<CMosaicImage> Wrap() { return std::make_unique<CMosaicImage>(w, h, 1, 1, 0, px.data(), -1, 0); }
};

// An object whose output image is the mosaic's buffer.
std::unique_ptr<CHotPixelNr> Attach(sMosaic& m)
{
    auto nr = MakeHotPixelNr(sPassParams{});
    EXPECT_TRUE(nr->AttachBuffer(m.w, m.h, m.px.data()));
    return nr;
}

TEST(SpotTerms, CountsAndDegrees)
{
    const struct {
        int32_t n, terms, unchecked;
    } counts[] = {{-1, 0, 0}, {0, 1, 1}, {1, 3, 3}, {2, 6, 6}, {6, 28, 28}, {8, 45, 45}, {-3, 0, 1}, {-4, 0, 3}};
    for (const auto& c : counts) {
        EXPECT_EQ(CHotPixelNr::PolyTermCount(c.n), c.terms) << c.n;
        EXPECT_EQ(CHotPixelNr::PolyTermCountUnchecked(c.n), c.unchecked) << c.n;
    }
    const struct {
        int32_t terms, degree;
    } degrees[] = {{0, -1}, {1, 0}, {2, 0}, {3, 1}, {6, 2}, {9, 2}, {10, 3}, {44, 7}, {45, 8}, {-5, -1}};
    for (const auto& d : degrees)
        EXPECT_EQ(CHotPixelNr::PolyDegreeForTerms(d.terms), d.degree) << d.terms;
}

TEST(MeasureSpot, BackgroundLeavesOutTheCentralRowsAndColumns)
{
    // Rows y - 2 .. y + 2 and columns x - 2 .. x + 2 of the whole window are bright; one pixel
    // of each class in a corner block carries an offset that shows its class's count
    // (256, 512, 256), and a pixel just outside the window counts for nothing.
    sMosaic m(64, 64);
    const int32_t x = 30, y = 30;
    for (int32_t d = -18; d <= 18; ++d)
        for (int32_t k = -2; k <= 2; ++k) {
            m.At(x + d, y + k) = 50000;
            m.At(x + k, y + d) = 50000;
        }
    m.At(x - 18, y - 18) += 2560;   // class 0
    m.At(x - 17, y - 18) += 5120;   // class 1
    m.At(x + 17, y + 17) += 2560;   // class 2
    m.At(x - 19, y - 10) = 60000;
    auto nr = Attach(m);
    auto image = m.Wrap();
    sSpotCandidate c;
    c.x = x;
    c.y = y;
    nr->MeasureSpot(*image, c);
    for (int k = 0; k < 3; ++k) {
        EXPECT_DOUBLE_EQ(c.farMean[k], kClassLevel[k] + 10) << k;
        EXPECT_GT(c.farSD[k], 0) << k;
    }
    EXPECT_NEAR(c.farSD[1], std::sqrt((511.0 * 100 + 5110.0 * 5110) / 512), 1e-6);
}

TEST(MeasureSpot, NearBlockGroupsByColour)
{
    // Offsets (-2, -2) +1300, (1, 0) +600 and (1, 1) +400 over the class levels.
    const struct {
        const char* name;
        int32_t x, y;
        double nearMean[3];
    } cases[] = {
        // Non-green centre of class 0: 9 of its own, 12 green, 4 diagonal.
        {"non-green centre 9/12/4", 30, 30, {1000 + 1300.0 / 9, 2000 + 600.0 / 12, 3000 + 400.0 / 4}},
        // Green centre: 13 green, 6 of the horizontal colour (class 0 on this row), 6 vertical.
        {"green centre 13/6/6", 31, 30, {1000 + 600.0 / 6, 2000 + 1700.0 / 13, 3000}},
    };
    for (const auto& c : cases) {
        sMosaic m(64, 64);
        m.At(c.x - 2, c.y - 2) += 1300;
        m.At(c.x + 1, c.y) += 600;
        m.At(c.x + 1, c.y + 1) += 400;
        auto nr = Attach(m);
        auto image = m.Wrap();
        sSpotCandidate cand;
        cand.x = c.x;
        cand.y = c.y;
        nr->MeasureSpot(*image, cand);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(cand.nearMean[k], c.nearMean[k], 1e-9) << c.name << " class " << k;
    }
}

// A spot of half the background within max(|dx|, |dy|) <= 2 of (x, y).
void PlantBlock(sMosaic& m, int32_t x, int32_t y)
{
    for (int32_t dy = -2; dy <= 2; ++dy)
        for (int32_t dx = -2; dx <= 2; ++dx)
            m.At(x + dx, y + dy) = uint16_t(m.At(x + dx, y + dy) / 2);
}

TEST(MeasureSpot, WalkEndsAfterTheRingPastTheFirstGainBelowOne)
{
    const struct {
        const char* name;
        int32_t brightRing;  // ring whose (ring, 0) class is made brighter than the background; 0 for none
        int32_t radius, degree;
        uint32_t terms, firstBelowOne;
    } cases[] = {
        {"no gain below one: all 45 classes", 0, 8, 6, 28, 0},
        {"first below one in ring 2", 2, 3, 6, 28, 3},
        {"first below one in ring 4", 4, 5, 8, 45, 10},
        {"first below one in ring 7", 7, 8, 6, 28, 28},
    };
    for (const auto& c : cases) {
        sMosaic m(64, 64);
        const int32_t x = 31, y = 30;  // a green centre
        PlantBlock(m, x, y);
        if (c.brightRing > 0) {
            const int32_t r = c.brightRing;
            for (auto [dx, dy] : {std::pair{r, 0}, std::pair{-r, 0}, std::pair{0, r}, std::pair{0, -r}})
                m.At(x + dx, y + dy) = uint16_t(kClassLevel[((x + dx) & 1) + ((y + dy) & 1)] * 3 / 2);
        }
        auto nr = Attach(m);
        auto image = m.Wrap();
        sSpotCandidate cand;
        cand.x = x;
        cand.y = y;
        std::fill(std::begin(cand.classGain), std::end(cand.classGain), 5.0);  // left from an earlier use
        nr->MeasureSpot(*image, cand);
        EXPECT_EQ(cand.radius, c.radius) << c.name;
        EXPECT_EQ(cand.polyDegree, c.degree) << c.name;
        EXPECT_EQ(cand.polyTerms, c.terms) << c.name;
        EXPECT_EQ(cand.firstBelowOne, c.firstBelowOne) << c.name;
        ASSERT_NE(cand.polyCoef, nullptr) << c.name;
        EXPECT_GE(cand.polyResidual, 0) << c.name;
        EXPECT_DOUBLE_EQ(cand.classGain[0], 2.0) << c.name;
        // The fitted surface gives the spot's gain of 2 at its centre and 1 well outside.
        EXPECT_NEAR(EvaluateSurfacePoly(cand.polyCoef.get(), cand.polyDegree, 0, 0), 2.0, 0.15) << c.name;
        // Classes past the walk's end are 1.0, so the class-gain correction leaves them alone.
        const int32_t end = c.radius * (c.radius + 1) / 2 + c.radius;
        for (int32_t k = end; k < 45; ++k)
            ASSERT_EQ(cand.classGain[k], 1.0) << c.name << " class " << k;
    }
}

TEST(MeasureSpot, ZeroPixelsAndCandidatesNearTheEdge)
{
    for (int32_t x : {30, 31}) {  // non-green and green centre
        sMosaic m(64, 64);
        PlantBlock(m, x, 30);
        m.At(x, 30) = 0;
        m.At(x + 4, 30 - 1) = 0;  // one pixel of a class whose mean stays positive
        auto nr = Attach(m);
        auto image = m.Wrap();
        sSpotCandidate cand;
        cand.x = x;
        cand.y = 30;
        nr->MeasureSpot(*image, cand);
        EXPECT_EQ(cand.classGain[0], 1.0) << x;
        ASSERT_NE(cand.polyCoef, nullptr) << "a zero pixel must not leave the spot without a surface, x " << x;
        for (uint32_t t = 0; t < cand.polyTerms; ++t)
            ASSERT_TRUE(std::isfinite(cand.polyCoef.get()[t])) << x;
    }
    sMosaic m(64, 64);
    auto nr = Attach(m);
    auto image = m.Wrap();
    for (auto [x, y] : {std::pair{17, 30}, std::pair{30, 46}, std::pair{46, 30}, std::pair{30, -1000}}) {
        sSpotCandidate cand;
        cand.x = x;
        cand.y = y;
        gDebugManager->ClearLogLines();
        nr->MeasureSpot(*image, cand);
        EXPECT_EQ(cand.polyCoef, nullptr);
        EXPECT_EQ(cand.radius, 0);
        EXPECT_TRUE(LogContains("MeasureSpot() candidate")) << x << "," << y;
    }
}

std::unique_ptr<sSpotCandidate> Candidate(int32_t x, int32_t y, double level, double grad, double gradY = 0)
{
    auto c = std::make_unique<sSpotCandidate>();
    c->x = x;
    c->y = y;
    for (int k = 0; k < 3; ++k) {
        c->nearMean[k] = level;
        c->gradX[k] = grad;
        c->gradY[k] = gradY;
    }
    return c;
}

TEST(MergeSpotCandidates, KeepsOneOfTwoCloseCandidates)
{
    // R at (100, 100) with brightness 4 x 100 and gradient 1; F as given.
    const struct {
        const char* name;
        int32_t fx, fy;
        double fLevel, fGrad;
        int32_t left;
        int32_t survivorX;  // of the one left, when one is
    } cases[] = {
        {"63 columns apart: the earlier one goes on a tie", 163, 100, 100, 1, 1, 163},
        {"64 columns apart: both stay", 164, 100, 100, 1, 2, 0},
        {"63 rows apart", 100, 163, 100, 1, 1, 100},
        {"64 rows apart: both stay", 100, 164, 100, 1, 2, 0},
        {"63 columns to the left", 37, 120, 100, 1, 1, 37},
        {"brightness 0.98: the brighter one goes", 130, 100, 98, 100, 1, 130},
        {"brightness 0.99: energies decide, the higher one goes", 130, 100, 99, 100, 1, 100},
        {"brightness 1.01: energies decide, the higher one goes", 130, 100, 101, 0.01, 1, 130},
        {"brightness 1.02: the brighter one goes", 130, 100, 102, 100, 1, 100},
        {"energies within 10: brightness decides", 130, 100, 99, 3, 1, 130},
    };
    for (const auto& c : cases) {
        SpotCandidateList list;
        list.push_back(Candidate(100, 100, 100, 1));
        list.push_back(Candidate(c.fx, c.fy, c.fLevel, c.fGrad));
        auto nr = MakeHotPixelNr(sPassParams{});
        EXPECT_EQ(nr->MergeSpotCandidates(list), c.left) << c.name;
        ASSERT_EQ(int32_t(list.size()), c.left) << c.name;
        if (c.left == 1) {
            EXPECT_EQ(list.front()->x, c.survivorX) << c.name;
        }
    }
    // Energy 10 (gradients 3 and 1) against 1, brightness 1.005: a ratio of exactly 10 goes to
    // the energy rule, and the one with the higher energy goes.
    SpotCandidateList list;
    list.push_back(Candidate(100, 100, 100, 3, 1));
    list.push_back(Candidate(130, 100, 100.5, 1));
    auto nr = MakeHotPixelNr(sPassParams{});
    EXPECT_EQ(nr->MergeSpotCandidates(list), 1);
    EXPECT_EQ(list.front()->x, 130);
}

TEST(MergeSpotCandidates, RestartsAfterASkippedCandidate)
{
    // In scan order: R (300, 100); S (100, 110), skipped as too far left; F (310, 120), which
    // replaces R; T (120, 170), which ends the pass. Having skipped S, the next pass starts at
    // the head, where S meets T and, being brighter, goes.
    SpotCandidateList list;
    list.push_back(Candidate(300, 100, 100, 1));
    list.push_back(Candidate(100, 110, 100, 1));
    list.push_back(Candidate(310, 120, 90, 1));
    list.push_back(Candidate(120, 170, 80, 1));
    auto nr = MakeHotPixelNr(sPassParams{});
    EXPECT_EQ(nr->MergeSpotCandidates(list), 2);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list.front()->x, 310);
    EXPECT_EQ(list.back()->x, 120);
    SpotCandidateList empty;
    EXPECT_EQ(nr->MergeSpotCandidates(empty), 0);
}

int32_t Changed(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b)
{
    int32_t n = 0;
    for (size_t i = 0; i < a.size(); ++i)
        n += a[i] != b[i];
    return n;
}

TEST(CorrectSpots, PolynomialAndClassGainModes)
{
    const struct {
        const char* name;
        std::vector<std::pair<const char*, double>> keys;
        bool surface;
        int32_t changed;  // of the 45 / 289 samples reached, less those that keep their value
        uint16_t zeroSource;  // the output at (21, 20), whose source is 0 (the output holds 7)
    } cases[] = {
        {"surface of radius 3 writes 45 samples", {}, true, 45 - 1, 0},
        {"no surface: nothing", {}, false, 0, 7},
        {"markSpot without a surface: nothing", {{"markSpot", 1}}, false, 0, 7},
        {"class gains of 1.0 change nothing", {{"NoPolySpot", 1}}, true, 0, 7},
        {"markSpot with NoPolySpot doubles 289 samples", {{"NoPolySpot", 1}, {"markSpot", 1}}, false, 289 - 3, 7},
    };
    for (const auto& c : cases) {
        sMosaic source(40, 40);
        for (int32_t y = 0; y < 40; ++y)
            for (int32_t x = 0; x < 40; ++x)
                source.At(x, y) = uint16_t(100 + x + 40 * y);
        source.At(21, 20) = 0;      // p = 0: the source value in polynomial mode, not written in class-gain mode
        source.At(20, 22) = 40000;  // p >= 65535: likewise
        source.At(20, 28) = 40000;  // reached by class-gain mode only
        sMosaic out(40, 40);
        out.px = source.px;
        out.At(21, 20) = 7;
        const std::vector<uint16_t> before = out.px;
        auto nr = Attach(out);
        auto src = source.Wrap();
        SpotCandidateList list;
        auto cand = std::make_unique<sSpotCandidate>();
        cand->x = 20;
        cand->y = 20;
        cand->radius = 3;
        if (c.surface) {
            cand->polyDegree = 0;
            cand->polyCoef.reset(static_cast<double*>(std::malloc(sizeof(double))));
            cand->polyCoef.get()[0] = 2.0;
        }
        list.push_back(std::move(cand));
        list.push_back(std::make_unique<sSpotCandidate>());  // (0, 0): too close to the edge, skipped
        list.back()->polyDegree = -1;
        for (const auto& [key, value] : c.keys)
            gDebugManager->SetValue(key, false, value);
        EXPECT_EQ(nr->CorrectSpots(list, *src), 2) << c.name;
        for (const auto& [key, value] : c.keys)
            gDebugManager->RemoveKey(key, false);
        EXPECT_TRUE(list.empty());
        EXPECT_EQ(Changed(before, out.px), c.changed) << c.name;
        for (size_t i = 0; i < out.px.size(); ++i) {
            if (out.px[i] != before[i] && source.px[i] != 0 && source.px[i] != 40000) {
                ASSERT_EQ(out.px[i], 2 * source.px[i]) << c.name << " at " << i;
            }
        }
        EXPECT_EQ(out.At(20, 22), 40000) << c.name;
        EXPECT_EQ(out.At(20, 28), 40000) << c.name;
        EXPECT_EQ(out.At(21, 20), c.zeroSource) << c.name;
    }
}

// A noisy mosaic with a smooth per-colour scene, and dips that darken it around given centres:
// 1 - depth * exp(-r^2 / (2 sigma^2)) with sigma = radius / 2.
struct sScene {
    int32_t w, h;
    std::vector<double> clean;
    std::vector<uint16_t> noisy;

    sScene(int32_t width, int32_t height, uint32_t seed) : w(width), h(height)
    {
        clean.resize(size_t(w) * h);
        noisy.resize(clean.size());
        std::mt19937 rng(seed);
        std::normal_distribution<double> unit(0.0, 1.0);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                const double gain = kClassLevel[(x & 1) + (y & 1)] / 2000.0;
                const double level = gain * (3000 + 1.0 * x + 0.8 * y);
                clean[size_t(y) * w + x] = level;
                noisy[size_t(y) * w + x] = uint16_t(std::lround(level * (1 + 0.006 * unit(rng))));
            }
    }
    double Dip(double r, int32_t radius) const
    {
        const double sigma = radius / 2.0;
        return 1 - 0.2 * std::exp(-r * r / (2 * sigma * sigma));
    }
    void Plant(int32_t cx, int32_t cy, int32_t radius)
    {
        for (int32_t y = cy - 12; y <= cy + 12; ++y)
            for (int32_t x = cx - 12; x <= cx + 12; ++x) {
                uint16_t& v = noisy[size_t(y) * w + x];
                v = uint16_t(std::lround(v * Dip(std::hypot(x - cx, y - cy), radius)));
            }
    }
};

TEST(SpotDetect, FindsPlantedSpotsOnceAndRestoresTheScene)
{
    sScene scene(560, 400, 21);
    struct sSpot {
        int32_t x, y, radius;
    };
    std::vector<sSpot> spots;
    for (int32_t j = 0; j < 3; ++j)
        for (int32_t i = 0; i < 5; ++i)
            spots.push_back({80 + 100 * i + (j & 1), 80 + 110 * j + (i & 1), 3 + int32_t(spots.size()) % 6});
    for (const sSpot& s : spots)
        scene.Plant(s.x, s.y, s.radius);
    const std::vector<uint16_t> planted = scene.noisy;
    sMosaic m(scene.w, scene.h);
    m.px = scene.noisy;
    auto nr = Attach(m);
    EXPECT_EQ(nr->SpotDetect(), int32_t(spots.size()));
    for (const sSpot& s : spots) {
        double sumBefore = 0, sumAfter = 0;
        int32_t n = 0;
        for (int32_t y = s.y - s.radius; y <= s.y + s.radius; ++y)
            for (int32_t x = s.x - s.radius; x <= s.x + s.radius; ++x) {
                if (std::hypot(x - s.x, y - s.y) >= s.radius)
                    continue;
                const double truth = scene.clean[size_t(y) * scene.w + x];
                const double before = planted[size_t(y) * scene.w + x] / truth - 1;
                const double after = m.At(x, y) / truth - 1;
                sumBefore += before * before;
                sumAfter += after * after;
                ++n;
            }
        const double rmsBefore = std::sqrt(sumBefore / n), rmsAfter = std::sqrt(sumAfter / n);
        EXPECT_GT(rmsBefore, 0.05) << "spot at " << s.x << "," << s.y;
        EXPECT_LT(rmsAfter, 0.02) << "spot at " << s.x << "," << s.y << " radius " << s.radius;
    }
    // Away from the spots nothing moved.
    int32_t movedElsewhere = 0;
    for (int32_t y = 0; y < scene.h; ++y)
        for (int32_t x = 0; x < scene.w; ++x) {
            bool near = false;
            for (const sSpot& s : spots)
                near = near || (std::abs(x - s.x) <= 11 && std::abs(y - s.y) <= 11);
            movedElsewhere += !near && m.At(x, y) != planted[size_t(y) * scene.w + x];
        }
    EXPECT_EQ(movedElsewhere, 0);
}

TEST(SpotDetect, SmallUniformAndUnreadableInputs)
{
    {
        sMosaic small(36, 60);
        small.At(18, 30) = 10;
        const std::vector<uint16_t> before = small.px;
        EXPECT_EQ(Attach(small)->SpotDetect(), 0);
        EXPECT_EQ(small.px, before);
    }
    {
        sMosaic uniform(80, 80);
        std::fill(uniform.px.begin(), uniform.px.end(), uint16_t(1500));
        EXPECT_EQ(Attach(uniform)->SpotDetect(), 0);
    }
    {
        // Without a spot file of the image's size the image stays as it is and the call says so.
        sScene scene(120, 100, 3);
        scene.Plant(60, 50, 4);
        sMosaic m(scene.w, scene.h);
        m.px = scene.noisy;
        std::filesystem::remove(CGenImage::GetDumpFolder() + "SpotFileW120H100.raw");
        ScopedKeys keys({{"ReadSpotFile", 1}});
        EXPECT_EQ(Attach(m)->SpotDetect(), -1);
        EXPECT_EQ(m.px, scene.noisy);
    }
    auto bare = MakeHotPixelNr(sPassParams{});
    EXPECT_EQ(bare->SpotDetect(), -1);
    EXPECT_EQ(bare->SpotSearch(50, 50, 10, nullptr), -1);
    EXPECT_FALSE(bare->AttachBuffer(10, 10, nullptr));
    EXPECT_EQ(bare->GetImage(), nullptr);
}

// A spot file written by numpy (16-bit samples in host order, row after row) replaces the
// image before the scan: its planted spot is found in an image that had none; a short file
// leaves the image untouched.
TEST(SpotDetect, ASpotFileReplacesTheImageFirst)
{
    sScene scene(200, 160, 5);
    scene.Plant(100, 80, 5);
    const std::string path = CGenImage::GetDumpFolder() + "SpotFileW200H160.raw";
    {
        std::ofstream out(path + ".txt");
        for (uint16_t v : scene.noisy)
            out << v << "\n";
    }
    // The system interpreter carries python3-numpy.
    const std::string write = "/usr/bin/python3 -c \"import numpy as n, sys; n.loadtxt(sys.argv[1], dtype=n.uint16)"
                              ".astype(n.uint16).tofile(sys.argv[2])\" '" + path + ".txt' '" + path + "'";
    ASSERT_EQ(std::system(write.c_str()), 0);
    ASSERT_EQ(std::filesystem::file_size(path), 200u * 160 * 2);
    std::vector<uint16_t> flat(scene.clean.size());
    std::transform(scene.clean.begin(), scene.clean.end(), flat.begin(),
                   [](double v) { return uint16_t(std::lround(v)); });
    sMosaic m(scene.w, scene.h);
    m.px = flat;  // no spot at all
    ScopedKeys keys({{"ReadSpotFile", 1}});
    EXPECT_EQ(Attach(m)->SpotDetect(), 1);
    EXPECT_NE(m.px, flat) << "the image is the corrected spot file now";
    EXPECT_EQ(m.At(40, 40), scene.noisy[size_t(40) * 200 + 40]) << "away from the spot: the file's samples";

    std::filesystem::resize_file(path, 200u * 160 * 2 - 2);
    m.px = flat;
    EXPECT_EQ(Attach(m)->SpotDetect(), -1);
    EXPECT_EQ(m.px, flat) << "a short file replaces nothing";
    std::filesystem::remove(path);
}

TEST(SpotDetect, DumpsBeforeAndAfterWithOneNumber)
{
    ScopedKeys keys({{"DumpHotNr", 1}});
    sMosaic m(30, 41);  // too small to scan: the dumps are written all the same
    auto nr = Attach(m);
    gHotPixDumpCount = 5;
    EXPECT_EQ(nr->SpotDetect(), 0);
    EXPECT_EQ(gHotPixDumpCount.load(), 6);
    const std::string folder = CGenImage::GetDumpFolder();
    EXPECT_TRUE(std::filesystem::exists(folder + "BefSpotNr5W30H41.raw"));
    EXPECT_TRUE(std::filesystem::exists(folder + "spotDump5W30H41.raw"));
    EXPECT_EQ(std::filesystem::file_size(folder + "spotDump5W30H41.raw"), 30u * 41 * 2);
}

TEST(SpotSearch, TestsTheSquareMovedUpAndLeft)
{
    // x = 1000, y = 800, halfSize 100: centres in columns 882..1081 and rows 682..881.
    const struct {
        const char* name;
        int32_t x, y;
        int32_t found;
    } cases[] = {
        {"first column and row", 882, 682, 1}, {"last column and row", 1081, 881, 1},
        {"left of the square", 877, 780, 0},   {"right of the square", 1086, 780, 0},
        {"above the square", 980, 677, 0},     {"below the square", 980, 886, 0},
    };
    for (const auto& c : cases) {
        sScene scene(1120, 920, 17);
        scene.Plant(c.x, c.y, 4);
        sMosaic out(scene.w, scene.h);
        out.px = scene.noisy;
        sMosaic source(scene.w, scene.h);
        source.px = scene.noisy;
        auto nr = Attach(out);
        auto src = source.Wrap();
        EXPECT_EQ(nr->SpotSearch(1000, 800, 100, src.get()), c.found) << c.name;
        EXPECT_EQ(out.px != scene.noisy, c.found == 1) << c.name;
        EXPECT_EQ(source.px, scene.noisy) << "the source is only read";
    }
}

TEST(SpotSearch, RefusesSourcesThatDoNotCoverTheImage)
{
    sScene scene(200, 160, 5);
    scene.Plant(100, 80, 4);
    sMosaic out(scene.w, scene.h);
    out.px = scene.noisy;
    auto nr = Attach(out);
    sMosaic narrow(scene.w - 1, scene.h);
    sMosaic wide(scene.w + 2, scene.h);  // rows longer than the output's
    sMosaic shortSource(scene.w, scene.h - 1);
    for (sMosaic* m : {&narrow, &wide, &shortSource}) {
        auto src = m->Wrap();
        EXPECT_EQ(nr->SpotSearch(100, 80, 50, src.get()), -1);
    }
    EXPECT_EQ(out.px, scene.noisy);
    sMosaic same(scene.w, scene.h);
    same.px = scene.noisy;
    auto src = same.Wrap();
    EXPECT_EQ(nr->SpotSearch(10, 80, 26, src.get()), 0) << "x + halfSize <= 36 scans nothing";
    EXPECT_EQ(nr->SpotSearch(100, 80, 60, src.get()), 1);
}

}  // namespace
