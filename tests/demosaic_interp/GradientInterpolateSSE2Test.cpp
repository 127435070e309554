// The SSE4.1 kernels of the optimised gradient interpolator against the scalar kernels,
// kernel by kernel over the same random planes, and the vector interpolator on whole scenes.

#include "processing/demosaic_interp/GradientInterpolateSSE2.h"

#include "demosaic_dcb/DcbScene.h"
#include "demosaic_interp/InterpTestSupport.h"

#include "core/foundation/DebugManager.h"
#include "core/image/IIRFilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int32_t kW = 64;
constexpr int32_t kH = 48;
// The reciprocal estimate's relative error.
constexpr double kRcp = 1.5 / 4096;

/// Both kernel sets on the same random planes.
struct sPair {
    explicit sPair(uint32_t seed) : scalar(kW, kH, 20, 0), vector(kW, kH, 20, 0), mosaic(size_t(kW) * kH)
    {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int32_t> sample(0, 65535);
        // Mostly smooth samples with some edges and dark patches, so that every branch is
        // taken: ratios near and far from 1, chosen and refused directions.
        for (int32_t y = 0; y < kH; ++y)
            for (int32_t x = 0; x < kW; ++x) {
                const int32_t base = 2000 + 40 * x + ((y / 8 + x / 8) % 3 == 0 ? 20000 : 0);
                const int32_t noise = sample(rng) % 600;
                int32_t v = (x * 7 + y * 3) % 23 == 0 ? sample(rng) : base + noise;
                if (y > 36 && x < 12)
                    v = sample(rng) % 40;
                mosaic[size_t(y * kW + x)] = uint16_t(std::clamp(v, 0, 65535));
            }
        std::uniform_real_distribution<float> ratio(0.2f, 3.0f), unit(0.0f, 1.0f);
        std::uniform_int_distribution<int32_t> detail(-32768, 32767), bits(0, 255);
        const size_t n = size_t(kW) * kH;
        std::vector<float> planes[8];
        for (auto& p : planes)
            p.resize(n);
        std::vector<int16_t> filtered(n);
        for (size_t i = 0; i < n; ++i)
            filtered[i] = int16_t(i % 5 == 0 ? detail(rng) : detail(rng) / 64);
        for (size_t i = 0; i < n; ++i) {
            const float m = float(mosaic[i]);
            planes[0][i] = m;                                  // mosaic
            planes[1][i] = m * ratio(rng);                     // red
            planes[2][i] = m * (0.8f + 0.4f * unit(rng));      // green
            planes[3][i] = m * ratio(rng);                     // blue
            planes[4][i] = ratio(rng);                         // ratio H
            planes[5][i] = ratio(rng);                         // ratio V
            planes[6][i] = unit(rng) < 0.1f ? 1.0f : ratio(rng);  // site ratio
            planes[7][i] = m * (0.9f + 0.2f * unit(rng));      // filtered luminance
        }
        for (CGradientInterpolateOptimized* g : {static_cast<CGradientInterpolateOptimized*>(&scalar),
                                                 static_cast<CGradientInterpolateOptimized*>(&vector)}) {
            std::copy(planes[0].begin(), planes[0].end(), g->fMosaicF.get());
            std::copy(planes[1].begin(), planes[1].end(), g->fRedF.get());
            std::copy(planes[2].begin(), planes[2].end(), g->fGreenF.get());
            std::copy(planes[3].begin(), planes[3].end(), g->fBlueF.get());
            std::copy(planes[4].begin(), planes[4].end(), g->fRatioH.get());
            std::copy(planes[5].begin(), planes[5].end(), g->fRatioV.get());
            std::copy(planes[6].begin(), planes[6].end(), g->fRatioSite.get());
            std::copy(planes[7].begin(), planes[7].end(), g->fLumFiltF.get());
            // The planes no kernel here reads start with any contents: zero them, so that both
            // objects hold the same.
            std::fill_n(g->fEdgeWeightF.get(), n, 0.0f);
            std::fill_n(g->fSmoothLumF.get(), n, 0.0f);
            for (size_t i = 0; i < n; ++i) {
                g->fLumF[i] = planes[7][i] * 1.01f;
                g->fChromaRF[i] = (planes[1][i] - planes[2][i]) * 0.5f;
                g->fChromaBF[i] = (planes[3][i] - planes[2][i]) * 0.5f;
                g->fChromaRFiltF[i] = g->fChromaRF[i] * 0.9f;
                g->fChromaBFiltF[i] = g->fChromaBF[i] * 1.1f;
                g->fBayerFilt2[i] = filtered[i];
            }
        }
        // The same random direction words in both, counts matching their bits.
        for (size_t i = 0; i < n; ++i) {
            const uint32_t b = uint32_t(bits(rng));
            const uint16_t word = b == 0 ? 0x08FF : uint16_t(b | uint32_t(__builtin_popcount(b)) << 8);
            scalar.fDirections[i] = word;
            vector.fDirections[i] = word;
        }
    }
    CGradientInterpolateFloat scalar;
    CGradientInterpolateSSE2 vector;
    std::vector<uint16_t> mosaic;
};

/// The largest relative difference |a - b| / max(|a|, |b|, floor) over the given plane rows
/// and columns.
double LargestDifference(const float* a, const float* b, int32_t y0, int32_t y1, int32_t x0, int32_t x1, float floor,
                         std::string& where)
{
    double worst = 0;
    for (int32_t y = y0; y <= y1; ++y)
        for (int32_t x = x0; x <= x1; ++x) {
            const size_t i = size_t(y * kW + x);
            const double scale = std::max({std::fabs(double(a[i])), std::fabs(double(b[i])), double(floor)});
            const double d = std::fabs(double(a[i]) - double(b[i])) / scale;
            if (!(d <= worst)) {
                worst = d;
                where = std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(a[i]) + " vs " +
                        std::to_string(b[i]);
            }
        }
    return worst;
}

using K = CGradientInterpolateOptimized;
using PlaneOf = float* (*)(K&);

struct sKernelCase {
    const char* name;
    std::function<void(K&, const uint16_t*)> run;
    int32_t y0, y1, x0, x1;
    std::vector<std::pair<const char*, PlaneOf>> planes;
    /// Largest relative difference allowed (0: the same bits); planes compare relative to
    /// max(|a|, |b|, floor).
    double tolerance;
    float floor;
    bool words;
};

TEST(GradientInterpolateSSE2, KernelsAgainstTheScalarKernels)
{
    if (!CGradientInterpolateSSE2::HasVectorKernels())
        GTEST_SKIP() << "no SSE4.1";
    const PlaneOf ratioH = [](K& g) { return g.fRatioH.get(); };
    const PlaneOf ratioV = [](K& g) { return g.fRatioV.get(); };
    const PlaneOf site = [](K& g) { return g.fRatioSite.get(); };
    const PlaneOf red = [](K& g) { return g.fRedF.get(); };
    const PlaneOf green = [](K& g) { return g.fGreenF.get(); };
    const PlaneOf blue = [](K& g) { return g.fBlueF.get(); };
    const PlaneOf lum = [](K& g) { return g.fLumF.get(); };
    const PlaneOf cr = [](K& g) { return g.fChromaRF.get(); };
    const PlaneOf cb = [](K& g) { return g.fChromaBF.get(); };
    const PlaneOf edge = [](K& g) { return g.fEdgeWeightF.get(); };
    const sKernelCase cases[] = {
        {"ComputeGreenRatios",
         [](K& g, const uint16_t*) {
             std::vector<float> rr(kW / 2, 0.7f), rb(kW / 2, 1.3f);
             for (int32_t i = 2; i < kH - 2; i += 2)
                 g.ComputeGreenRatios(i, kW, rr.data(), rb.data());
         },
         2, kH - 3, 0, kW / 2 - 1, {{"ratioH", ratioH}, {"ratioV", ratioV}}, kRcp, 1e-3f, false},
        {"SiteRatios",
         [](K& g, const uint16_t*) {
             for (int32_t r = 3; r <= kH - 5; r += 2) {
                 g.BlueSiteRatios(r, kW);
                 g.RedSiteRatios(r + 1, kW);
             }
         },
         3, kH - 4, 0, kW / 2 - 1, {{"site", site}}, 0, 1, false},
        {"GreenRows",
         [](K& g, const uint16_t* m) {
             for (int32_t i = 4; i < kH - 4; i += 2) {
                 g.GreenRedRow(i, m, kW);
                 g.GreenBlueRow(i + 1, m, kW);
             }
         },
         4, kH - 5, 0, kW - 1, {{"green", green}}, 0, 1, true},
        {"OppositeRows",
         [](K& g, const uint16_t*) {
             for (int32_t i = 6; i < kH - 6; i += 2) {
                 g.BlueAtRedRow(i, kW);
                 g.RedAtBlueRow(i + 1, kW);
             }
         },
         6, kH - 7, 0, kW - 1, {{"red", red}, {"blue", blue}}, 0, 1, false},
        {"FinishRows",
         [](K& g, const uint16_t*) {
             for (int32_t i = 8; i < kH - 8; i += 2) {
                 g.FinishRedRow(i, kW);
                 g.FinishBlueRow(i + 1, kW);
             }
         },
         8, kH - 9, 8, kW - 9, {{"red", red}, {"blue", blue}, {"lum", lum}, {"cr", cr}, {"cb", cb}}, kRcp, 1, false},
        {"RefineChroma",
         [](K& g, const uint16_t*) {
             for (int32_t y = 10; y <= kH - 11; ++y)
                 g.RefineChroma(y, 8, kW - 8);
         },
         // The estimate k enters twice (in y and in the mixed value), and its error reaches t
         // through |Y - y| of two near values: twice its bound, against the planes' scale (the
         // weight's 16384 and differences of that order), not against small values.
         10, kH - 11, 8, kW - 2, {{"cr", cr}, {"cb", cb}, {"edge", edge}}, 2 * kRcp, 16384, false},
    };
    for (uint32_t seed : {1u, 2u, 3u}) {
        for (const auto& c : cases) {
            sPair p(seed);
            c.run(p.scalar, p.mosaic.data());
            c.run(p.vector, p.mosaic.data());
            for (const auto& [name, plane] : c.planes) {
                std::string where;
                const double d = LargestDifference(plane(p.scalar), plane(p.vector), c.y0, c.y1, c.x0, c.x1, c.floor,
                                                   where);
                if (seed == 1)
                    std::printf("%s %s: largest difference %.3g x 2^-12 (%s)\n", c.name, name, d * 4096,
                                where.c_str());
                EXPECT_LE(d, c.tolerance) << c.name << " " << name << " seed " << seed << " at " << where;
            }
            if (c.words) {
                int32_t differ = 0, total = 0;
                uint32_t seen = 0;
                for (int32_t y = c.y0; y <= c.y1; ++y)
                    for (int32_t x = c.x0; x <= c.x1; ++x) {
                        const size_t i = size_t(y * kW + x);
                        differ += p.scalar.fDirections[i] != p.vector.fDirections[i];
                        seen |= 1u << ((p.scalar.fDirections[i] >> 8) & 0x0F);
                        ++total;
                    }
                EXPECT_EQ(differ, 0) << c.name << " seed " << seed << " of " << total;
                // Counts 1 (the single-direction case), 8 and some between were all met.
                EXPECT_NE(seen & 0x002, 0u) << seed;
                EXPECT_NE(seen & 0x100, 0u) << seed;
                EXPECT_NE(seen & 0x0F8, 0u) << seed;
            }
        }
    }
}

TEST(GradientInterpolateSSE2, WideKernelsGiveTheSameBits)
{
    if (!CGradientInterpolateSSE2::HasAvx2Kernels())
        GTEST_SKIP() << "no AVX2";
    // Each AVX2 kernel over whole steps, over steps and an SSE4.1 rest, and narrower than a
    // step (all SSE4.1), without and (where the processor has it) with its AVX-512 form first
    // (a 512-bit step, AVX2 and SSE4.1 rests); every float plane and the direction words
    // compared to the bit.
    const struct {
        const char* name;
        std::function<void(CGradientInterpolateSSE2&, const uint16_t*, int32_t)> run;
        int32_t widths[3];
    } cases[] = {
        {"green rows",
         [](CGradientInterpolateSSE2& g, const uint16_t* m, int32_t width) {
             for (int32_t i = 4; i < kH - 4; i += 2) {
                 g.GreenRedRow(i, m, width);
                 g.GreenBlueRow(i + 1, m, width);
             }
         },
         {kW, kW - 8, 8}},
        {"opposite rows",
         [](CGradientInterpolateSSE2& g, const uint16_t*, int32_t width) {
             for (int32_t i = 6; i < kH - 6; i += 2) {
                 g.BlueAtRedRow(i, width);
                 g.RedAtBlueRow(i + 1, width);
             }
         },
         {kW, kW - 8, 8}},
        {"finishing rows",
         [](CGradientInterpolateSSE2& g, const uint16_t*, int32_t width) {
             for (int32_t i = 8; i < kH - 8; i += 2) {
                 g.FinishRedRow(i, width);
                 g.FinishBlueRow(i + 1, width);
             }
         },
         {kW, kW - 8, 24}},
        {"green ratios",
         [](CGradientInterpolateSSE2& g, const uint16_t*, int32_t width) {
             // Fallback ratios of their own per column pair, so that a lane taking the wrong
             // one shows.
             std::vector<float> rowR(size_t(kW / 2)), rowB(size_t(kW / 2));
             for (int32_t k = 0; k < kW / 2; ++k) {
                 rowR[size_t(k)] = 0.5f + 0.01f * float(k);
                 rowB[size_t(k)] = 1.5f - 0.01f * float(k);
             }
             for (int32_t i = 2; i < kH - 4; i += 2)
                 g.ComputeGreenRatios(i, width, rowR.data(), rowB.data());
         },
         {kW, kW - 8, 8}},
        {"refinement",
         [](CGradientInterpolateSSE2& g, const uint16_t*, int32_t count) {
             for (int32_t y = 10; y <= kH - 11; ++y)
                 g.RefineChroma(y, 8, count);
         },
         {kW - 8, kW - 12, 4}},
    };
    using FloatPlaneOf = float* (*)(CGradientInterpolateOptimized&);
    const FloatPlaneOf planes[] = {
        [](CGradientInterpolateOptimized& g) { return g.fGreenF.get(); },
        [](CGradientInterpolateOptimized& g) { return g.fRedF.get(); },
        [](CGradientInterpolateOptimized& g) { return g.fBlueF.get(); },
        [](CGradientInterpolateOptimized& g) { return g.fLumF.get(); },
        [](CGradientInterpolateOptimized& g) { return g.fChromaRF.get(); },
        [](CGradientInterpolateOptimized& g) { return g.fChromaBF.get(); },
        [](CGradientInterpolateOptimized& g) { return g.fEdgeWeightF.get(); },
        [](CGradientInterpolateOptimized& g) { return g.fRatioH.get(); },
        [](CGradientInterpolateOptimized& g) { return g.fRatioV.get(); },
    };
    std::vector<bool> forms512 = {false};
    if (CGradientInterpolateSSE2::Kernels512Usable())
        forms512.push_back(true);
    for (bool with512 : forms512)
        for (const auto& c : cases)
            for (int32_t width : c.widths)
                for (uint32_t seed : {1u, 2u, 3u}) {
                    sPair wide(seed), narrow(seed);
                    wide.vector.fWideKernels = true;
                    wide.vector.fKernels512 = with512;
                    narrow.vector.fWideKernels = false;
                    c.run(wide.vector, wide.mosaic.data(), width);
                    c.run(narrow.vector, narrow.mosaic.data(), width);
                    const size_t n = size_t(kW) * kH;
                    int32_t floats = 0, words = 0;
                    for (FloatPlaneOf plane : planes)
                        floats += std::memcmp(plane(wide.vector), plane(narrow.vector), n * sizeof(float)) != 0;
                    for (size_t k = 0; k < n; ++k)
                        words += wide.vector.fDirections[k] != narrow.vector.fDirections[k];
                    EXPECT_EQ(floats, 0) << c.name << " width " << width << " seed " << seed << " 512 " << with512;
                    EXPECT_EQ(words, 0) << c.name << " width " << width << " seed " << seed << " 512 " << with512;
                }
    // Scenes through the forms: the outputs agree to the bit, with and without the colour
    // filter. A crop of a larger scene (its first rows, columns x0 on: a slanted edge) holds
    // what the small scene and the random planes do not: the green rows' single-direction
    // choice at the limits of its comparisons, and the edge weights' lone diagonal pairs of
    // both kinds.
    const struct {
        int32_t sceneW, sceneH, x0, w, h;
        int16_t cf;
    } scenes[] = {{256, 192, 0, 256, 192, 0}, {256, 192, 0, 256, 192, 20}, {768, 576, 528, 96, 576, 0},
                  {768, 576, 528, 96, 576, 20}};
    for (bool with512 : forms512)
        for (const auto& sc : scenes) {
            const int32_t w = sc.w, h = sc.h;
            const int16_t cf = sc.cf;
            const std::vector<uint16_t> whole = dcbscene::CScene(sc.sceneW, sc.sceneH).Mosaic();
            std::vector<uint16_t> mosaic(size_t(w) * size_t(h));
            for (int32_t y = 0; y < h; ++y)
                std::copy_n(whole.begin() + ptrdiff_t(y) * sc.sceneW + sc.x0, w, mosaic.begin() + ptrdiff_t(y) * w);
            CGradientInterpolateSSE2 wide(w, h, 20, 0), narrow(w, h, 20, 0);
            wide.fWideKernels = true;
            wide.fKernels512 = with512;
            narrow.fWideKernels = false;
            for (CGradientInterpolateSSE2* g : {&wide, &narrow}) {
                ASSERT_TRUE(g->IsValid());
                // The float planes start with any contents, which reach the margin's outputs:
                // both objects start from the same.
                const size_t planeSize = size_t(g->fWidth) * size_t(g->fHeight);
                for (CGradientInterpolateOptimized::FloatPlane* plane :
                     {&g->fMosaicF, &g->fRedF, &g->fGreenF, &g->fBlueF, &g->fLumF, &g->fLumFiltF, &g->fChromaRF,
                      &g->fChromaBF, &g->fChromaRFiltF, &g->fChromaBFiltF, &g->fRatioH, &g->fRatioV, &g->fRatioSite,
                      &g->fEdgeWeightF, &g->fSmoothLumF})
                    std::fill_n(plane->get(), planeSize, 0.0f);
                if (cf >= 2)
                    g->SetColorFilter(cf);
                g->Interpolate(mosaic.data(), w, h);
            }
            const size_t n = size_t(wide.GetRowLength()) * h;
            const std::string what = std::to_string(sc.sceneW) + " crop " + std::to_string(w) + " colour filter " +
                                     std::to_string(cf) + " 512 " + std::to_string(with512);
            EXPECT_EQ(std::memcmp(wide.GetLuminance(), narrow.GetLuminance(), n * 2), 0) << what;
            EXPECT_EQ(std::memcmp(wide.GetChromaRed(), narrow.GetChromaRed(), n * 2), 0) << what;
            EXPECT_EQ(std::memcmp(wide.GetChromaBlue(), narrow.GetChromaBlue(), n * 2), 0) << what;
            // And the float planes to the bit inside the margin (the edge weights carry the
            // attenuation's result before any rounding).
            const int32_t m = wide.GetMargin();
            int32_t differ = 0;
            const CGradientInterpolateOptimized::FloatPlane* widePlanes[] = {&wide.fLumF, &wide.fChromaRF,
                                                                             &wide.fChromaBF, &wide.fEdgeWeightF};
            const CGradientInterpolateOptimized::FloatPlane* narrowPlanes[] = {&narrow.fLumF, &narrow.fChromaRF,
                                                                               &narrow.fChromaBF, &narrow.fEdgeWeightF};
            for (size_t p = 0; p < std::size(widePlanes); ++p)
                for (int32_t y = m; y < h - m; ++y)
                    differ += std::memcmp(widePlanes[p]->get() + size_t(y) * w + m,
                                          narrowPlanes[p]->get() + size_t(y) * w + m,
                                          size_t(w - 2 * m) * sizeof(float)) != 0;
            EXPECT_EQ(differ, 0) << what;
        }
}

}  // namespace

namespace {

// The scene through the dispatcher over the whole mosaic.
std::vector<uint16_t> Dispatched(std::vector<uint16_t>& mosaic, int32_t w, int32_t h, int16_t colorFilter,
                                 const CXRect& out)
{
    std::vector<uint16_t> rgb;
    interptest::sRun r;
    r.colorFilter = colorFilter;
    EXPECT_EQ(interptest::Run(mosaic, w, h, out, rgb, r), kVarOK);
    return rgb;
}

TEST(GradientInterpolateSSE2, SceneAgainstTheScalarInterpolator)
{
    if (!CGradientInterpolateSSE2::HasVectorKernels())
        GTEST_SKIP() << "no SSE4.1";
    // The vector class is what the dispatcher runs by default; "nosimd" gives the scalar one.
    const int32_t w = 512, h = 320;
    const dcbscene::CScene scene(w, h);
    const dcbscene::sRect inner = {60, 60, w - 60, h - 60};
    std::vector<uint16_t> mosaic = scene.Mosaic();
    for (int16_t cf : {int16_t(0), int16_t(20), int16_t(50)}) {
        const std::vector<uint16_t> vector = Dispatched(mosaic, w, h, cf, CXRect(0, 0, w, h));
        std::vector<uint16_t> scalar;
        {
            gDebugManager->SetValue("nosimd", false, 1);
            scalar = Dispatched(mosaic, w, h, cf, CXRect(0, 0, w, h));
            gDebugManager->RemoveKey("nosimd", false);
        }
        const double a = dcbscene::Psnr(scalar, scene.Rgb(), w, inner);
        const double b = dcbscene::Psnr(vector, scene.Rgb(), w, inner);
        std::printf("colour filter %d: scalar %.2f dB, vector %.2f dB\n", int(cf), a, b);
        EXPECT_GE(b, a - 0.3) << cf;
        EXPECT_NE(scalar, vector) << cf;
    }
}

}  // namespace

namespace {

// The colour filter smooths the edge weights with subnormal floats counted as zero; the
// weights and outputs must be those of the exact arithmetic. Fixtures: the test scene, and a
// bright flat field beside a strip of dark noise, whose zero weights over long
// stretches take the smoothing's tails through the subnormals (checked: the exact smoothing
// of its attenuated weights gives some); colour filters 20 and 40 (the second smoothing), the wide and narrow
// kernels and the float reference.
TEST(GradientInterpolateSSE2, EdgeWeightsSmoothedWithSubnormalsFlushedGiveTheSameBits)
{
    if (!CGradientInterpolateSSE2::HasVectorKernels())
        GTEST_SKIP() << "no SSE4.1";
    const int32_t w = 512, h = 896;
    std::vector<uint16_t> lines(size_t(w) * h, 3000);
    std::mt19937 random(3);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            if (x < 32 && y < 32)
                lines[size_t(y) * w + size_t(x)] = uint16_t(100 + random() % 600);
    const std::vector<uint16_t> fixtures[2] = {dcbscene::CScene(w, h).Mosaic(), lines};
    using Make = std::function<std::unique_ptr<CGradientInterpolateOptimized>()>;
    const std::pair<const char*, Make> classes[] = {
        {"wide", [&] {
             auto g = std::make_unique<CGradientInterpolateSSE2>(w, h, 20, 0);
             g->fWideKernels = CGradientInterpolateSSE2::HasAvx2Kernels();
             return g;
         }},
        {"narrow", [&] {
             auto g = std::make_unique<CGradientInterpolateSSE2>(w, h, 20, 0);
             g->fWideKernels = false;
             return g;
         }},
        {"float", [&] { return std::make_unique<CGradientInterpolateFloat>(w, h, 20, 0); }}};

    // The field's attenuated weights, smoothed exactly, reach the subnormals.
    {
        CGradientInterpolateSSE2 g(w, h, 20, 0);
        g.Interpolate(lines.data(), w, h);
        g.SetColorFilter(20);
        g.AttenuateEdgeWeights(w, h);
        std::vector<float> edge(g.fEdgeWeightF.get(), g.fEdgeWeightF.get() + size_t(w) * h);
        const int64_t window = 12 * w + 8;
        C2DIIRFilter2Order_FloatSSE2 smooth(w, h);
        ASSERT_TRUE(smooth.Filter(edge.data() + window, edge.data() + window, w - 16, h - 24,
                                  GetIIRCoefficients(14).data(), 1000.0f, 0.0f));
        EXPECT_GT(std::count_if(edge.begin(), edge.end(),
                                [](float v) { return std::fpclassify(v) == FP_SUBNORMAL; }),
                  0);
    }
    for (size_t f = 0; f < std::size(fixtures); ++f)
        for (const auto& [name, make] : classes)
            for (int16_t cf : {int16_t(20), int16_t(40)}) {
                std::unique_ptr<CGradientInterpolateOptimized> g[2] = {make(), make()};
                for (int k = 0; k < 2; ++k) {
                    ASSERT_TRUE(g[k]->IsValid());
                    g[k]->fFlushTinyEdgeWeights = k == 0;
                    g[k]->SetColorFilter(cf);
                    g[k]->Interpolate(fixtures[f].data(), w, h);
                }
                // Inside the margin (the float planes start with any contents, and the output
                // rows of the margin carry some of them).
                const int32_t m = g[0]->GetMargin();
                const int64_t W = g[0]->GetRowLength();
                auto differ = [&](auto plane) {
                    int32_t rows = 0;
                    for (int32_t y = m; y < h - m; ++y)
                        rows += std::memcmp(plane(*g[0]) + y * W + m, plane(*g[1]) + y * W + m,
                                            size_t(w - 2 * m) * sizeof(*plane(*g[0]))) != 0;
                    return rows;
                };
                EXPECT_EQ(differ([](CGradientInterpolateOptimized& o) { return o.GetLuminance(); }), 0)
                    << name << " luminance, colour filter " << cf << " fixture " << f;
                EXPECT_EQ(differ([](CGradientInterpolateOptimized& o) { return o.GetChromaRed(); }), 0)
                    << name << " red, colour filter " << cf << " fixture " << f;
                EXPECT_EQ(differ([](CGradientInterpolateOptimized& o) { return o.GetChromaBlue(); }), 0)
                    << name << " blue, colour filter " << cf << " fixture " << f;
                auto weights = [](CGradientInterpolateOptimized& o) -> const float* { return o.fEdgeWeightF.get(); };
                EXPECT_EQ(differ(weights), 0) << name << " edge weights, colour filter " << cf << " fixture " << f;
            }
}

}  // namespace
