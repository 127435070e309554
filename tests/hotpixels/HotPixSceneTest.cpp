// Known truth: a rendered scene (gradient, slanted edge, zone plate, one-pixel lines)
// mosaicked with Poisson noise, with hot pixels, twin pairs and dead pixels planted in its
// smooth parts, run through the noise layer's three passes.
#include "processing/hotpixels/HotPixelNr.h"
#include "hotpixels/HotPixFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using namespace lgtest;

namespace {

constexpr int32_t kSide = 512;
constexpr int32_t kBlack = 256;
constexpr int32_t kLineX = 400, kLineY = 450;

// Scene brightness of the green sites at (x, y).
double Scene(double x, double y)
{
    if (y < 256 && x < 256)
        return 600 + 20 * x;
    if (y < 256) {
        const double edge = 384 + (y - 128) * std::tan(5 * M_PI / 180);
        return x < edge ? 1500 : 6000;
    }
    if (x < 256) {
        const double r2 = (x - 128) * (x - 128) + (y - 384) * (y - 384);
        return 3000 + 2000 * std::cos(M_PI * r2 / 1024);
    }
    const int ix = int(x), iy = int(y);
    const double base = 2500 + 5 * (x - 256);
    return ix == kLineX || iy == kLineY ? 2 * base : base;
}

double ColourGain(int x, int y)
{
    const int site = (y & 1) * 2 + (x & 1);
    return site == 0 ? 0.5 : (site == 3 ? 0.7 : 1.0);
}

// The truth of a pixel: the scene over its area (4 x 4 samples, so the edge is smooth).
double Truth(int x, int y)
{
    double sum = 0;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            const double sx = x + (i + 0.5) / 4, sy = y + (j + 0.5) / 4;
            // The lines are exactly one pixel wide: sampled at the pixel centre.
            if (int(sx) == kLineX || int(sy) == kLineY)
                return Scene(x, y) * ColourGain(x, y);
            sum += Scene(sx, sy);
        }
    return sum / 16 * ColourGain(x, y);
}

bool IsLine(int x, int y)
{
    return x >= 256 && y >= 256 && (x == kLineX || y == kLineY);
}

// Smooth parts: the gradient and the lined quadrant away from its lines.
bool IsSmooth(int x, int y)
{
    if (x >= 16 && x < 240 && y >= 16 && y < 240)
        return true;
    return x >= 272 && x < 496 && y >= 272 && y < 496 && std::abs(x - kLineX) > 8 && std::abs(y - kLineY) > 8;
}

enum class ePlant { kNone, kHot, kTwin, kZero };

struct sScene {
    std::vector<double> truth;
    std::vector<uint16_t> raw;  // with the black offset
    std::vector<ePlant> plant;
};

sScene MakeScene(bool withTwins, bool noise)
{
    sScene s;
    const size_t n = size_t(kSide) * kSide;
    s.truth.resize(n);
    s.raw.resize(n);
    s.plant.assign(n, ePlant::kNone);
    std::mt19937 rng(2024);
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            const double t = Truth(x, y);
            s.truth[size_t(y) * kSide + x] = t;
            const int v = noise ? std::poisson_distribution<int>(t)(rng) : int(t);
            s.raw[size_t(y) * kSide + x] = uint16_t(std::min(65535, v + kBlack));
        }
    if (!noise)
        return s;
    std::uniform_int_distribution<int> extra(4000, 20000);
    int k = 0;
    for (int gy = 16; gy < kSide - 16; gy += 12)
        for (int gx = 16; gx < kSide - 16; gx += 12, ++k) {
            const int x = gx + (k & 1), y = gy + ((k >> 1) & 1);  // all four sites in turn
            if (!IsSmooth(x, y) || !IsSmooth(x + 1, y))
                continue;
            const size_t i = size_t(y) * kSide + x;
            const int kind = (k / 4) % 3;
            if (kind == 2) {
                s.raw[i] = 0;
                s.plant[i] = ePlant::kZero;
            } else if (kind == 1 && withTwins) {
                for (size_t j : {i, i + 1}) {
                    s.raw[j] = uint16_t(std::min(65535, int(s.raw[j]) + extra(rng)));
                    s.plant[j] = ePlant::kTwin;
                }
            } else {
                s.raw[i] = uint16_t(std::min(65535, int(s.raw[i]) + extra(rng)));
                s.plant[i] = ePlant::kHot;
            }
        }
    return s;
}

// The noise layer's passes: pass 0 on data with the black offset, then (after the layer's
// other stages, here only the black subtraction) passes 1 and 2, the third pass on.
std::vector<uint16_t> RunThreePasses(const std::vector<uint16_t>& raw, bool twin)
{
    std::vector<uint16_t> buffer = raw;
    const CXRect rect(0, 0, kSide, kSide);
    for (int32_t pass = 0; pass < 3; ++pass) {
        if (pass == 1) {
            for (uint16_t& v : buffer)
                v = uint16_t(std::max(0, int(v) - kBlack));
        }
        sPassParams p;
        p.twin = twin;
        p.blackOfs = pass == 0 ? kBlack : 0;
        p.darkInterpolation = true;
        p.pass = pass;
        p.capThresholds = true;
        p.blackSd = 12;
        p.exposureWeight = 0.35;
        p.sdFactUpper = 3.0;
        p.gain = 1.0;
        p.absMeanDiffFact = 2.0;
        p.capSdFact = 3.0;
        auto nr = MakeHotPixelNr(p);
        EXPECT_TRUE(nr->Run(buffer.data(), rect, kSide, buffer.data(), rect, kSide));
    }
    return buffer;
}

TEST(HotPixScene, PlantedDefectsAreRemovedAndDetailStays)
{
    for (bool twin : {false, true}) {
        SCOPED_TRACE(twin ? "twin-cluster set" : "standard set");
        const sScene s = MakeScene(twin, true);
        const std::vector<uint16_t> out = RunThreePasses(s.raw, twin);
        int planted = 0, missed = 0, clean = 0, changedClean = 0, lineChanged = 0;
        for (int y = 6; y < kSide - 6; ++y)
            for (int x = 6; x < kSide - 6; ++x) {
                const size_t i = size_t(y) * kSide + x;
                const double truth = s.truth[i];
                const int before = std::max(0, int(s.raw[i]) - kBlack);
                if (s.plant[i] != ePlant::kNone) {
                    ++planted;
                    if (std::fabs(out[i] - truth) > 3 * std::sqrt(truth) + 1) {
                        ++missed;
                        ADD_FAILURE() << "planted " << int(s.plant[i]) << " at " << x << "," << y << " truth " << truth
                                      << " now " << out[i];
                    }
                    continue;
                }
                ++clean;
                if (out[i] != before) {
                    ++changedClean;
                    if (IsLine(x, y))
                        ++lineChanged;
                }
            }
        EXPECT_GT(planted, 400);
        EXPECT_EQ(missed, 0);
        EXPECT_EQ(lineChanged, 0);
        EXPECT_LT(changedClean, clean / 10000) << changedClean << " of " << clean;
    }
}

TEST(HotPixScene, FlatMosaicIsUnchanged)
{
    for (bool twin : {false, true}) {
        std::vector<uint16_t> flat(size_t(kSide) * 64);
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < kSide; ++x)
                flat[size_t(y) * kSide + x] = uint16_t(kBlack + 3000 * ColourGain(x, y));
        std::vector<uint16_t> buffer = flat;
        const CXRect rect(0, 0, kSide, 64);
        sPassParams p;
        p.twin = twin;
        p.blackOfs = kBlack;
        p.darkInterpolation = true;
        auto nr = MakeHotPixelNr(p);
        ASSERT_TRUE(nr->Run(buffer.data(), rect, kSide, buffer.data(), rect, kSide));
        EXPECT_EQ(buffer, flat);
        nr = MakeHotPixelNr(p);
        ASSERT_TRUE(nr->Run(buffer.data(), rect, kSide, buffer.data(), rect, kSide, CHotPixelNr::kGreenRing8));
        EXPECT_EQ(buffer, flat);
    }
}

}  // namespace

namespace {

// The row look-ahead only passes over sites the kernels leave alone, and the band of
// original rows holds what a whole copy holds: the same bits as the plain scan over a copy,
// for both sets, both rings and odd sizes.
TEST(HotPixScene, LookAheadChangesNothing)
{
    sScene s = MakeScene(true, true);
    // The lower half: values spread so widely that many sites lie at the edges of the band.
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> spread(0, 1400);
    for (size_t i = s.raw.size() / 2; i < s.raw.size(); ++i)
        s.raw[i] = uint16_t(i % 997 == 0 ? 0 : 400 + spread(rng));
    for (bool twin : {false, true}) {
        for (CHotPixelNr::eGreenRing ring : {CHotPixelNr::kGreenRing12, CHotPixelNr::kGreenRing8}) {
            for (const auto& [w, h] : {std::pair{kSide, kSide}, std::pair{kSide - 3, kSide - 1}, std::pair{77, 81}}) {
                std::vector<uint16_t> plain(size_t(w) * h), screened;
                for (int y = 0; y < h; ++y)
                    std::copy_n(s.raw.begin() + ptrdiff_t(y + (kSide - h)) * kSide, w, plain.begin() + ptrdiff_t(y) * w);
                screened = plain;
                const CXRect rect(0, 0, w, h);
                sPassParams p;
                p.twin = twin;
                p.blackOfs = kBlack;
                p.darkInterpolation = true;
                auto a = MakeHotPixelNr(p);
                a->fUseLookAhead = false;
                ASSERT_TRUE(a->Run(plain.data(), rect, w, plain.data(), rect, w, ring));
                auto b = MakeHotPixelNr(p);
                ASSERT_TRUE(b->Run(screened.data(), rect, w, screened.data(), rect, w, ring));
                EXPECT_EQ(plain, screened) << "twin " << twin << " ring " << ring << " width " << w;
                EXPECT_EQ(a->fCurX, b->fCurX);
                EXPECT_EQ(a->fCurY, b->fCurY);
            }
        }
    }
}

}  // namespace
