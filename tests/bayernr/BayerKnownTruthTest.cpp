// The Bayer noise reduction against a known truth: a rendered grey chart (flat patches, a
// slanted edge and fine lines), mosaicked with Poisson and read noise, filtered as the noise
// layer runs it: the first pass in place on the mosaic, the second from it into a destination.

#include "processing/bayernr/BayerNoiseReduction.h"
#include "processing/bayernr/BayerNrSimd.h"
#include "image/NoiseTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr int32_t kSize = 416;
constexpr int32_t kMargin = 48;  // enough for both kernels (16 and 32)

struct sPatch {
    int32_t x0, y0, x1, y1;
    double level;
};
// Destination coordinates start at kMargin.
const sPatch kPatches[] = {
    {64, 64, 160, 160, 800}, {176, 64, 272, 160, 3000}, {288, 64, 352, 160, 9000}};
constexpr double kEdgeLow = 1500;
constexpr double kEdgeHigh = 5500;
// The slanted edge: x = 128 + (y - 288) / 8 for y in 200..376, columns 48..208.
double EdgeX(double y)
{
    return 128 + (y - 288) / 8;
}

double Truth(double x, double y)
{
    for (const sPatch& p : kPatches)
        if (x >= p.x0 && x < p.x1 && y >= p.y0 && y < p.y1)
            return p.level;
    if (y >= 200 && y < 376 && x >= 48 && x < 208)
        return x >= EdgeX(y) ? kEdgeHigh : kEdgeLow;
    if (y >= 200 && y < 376 && x >= 224 && x < 368)
        return int32_t(x - 224) % 12 < 3 ? 4000 : 2000;  // lines 3 wide, period 12
    return 2500;
}

// Area sampled: a pixel the edge crosses holds its covered share.
std::vector<double> RenderClean()
{
    std::vector<double> clean(size_t(kSize) * kSize);
    constexpr int kSub = 4;
    for (int32_t y = 0; y < kSize; ++y)
        for (int32_t x = 0; x < kSize; ++x) {
            double sum = 0;
            for (int sy = 0; sy < kSub; ++sy)
                for (int sx = 0; sx < kSub; ++sx)
                    sum += Truth(x + (sx + 0.5) / kSub, y + (sy + 0.5) / kSub);
            clean[size_t(y) * kSize + size_t(x)] = sum / (kSub * kSub);
        }
    return clean;
}

// Photon noise of gain `electronsPerUnit` and read noise, so that the noise at a level of
// 3000 is about half the noise level.
std::vector<uint16_t> AddNoise(const std::vector<double>& clean, double noiseLevel, uint32_t seed)
{
    std::mt19937 rng(seed);
    const double read = noiseLevel * 0.25;
    const double shotAt3000 = noiseLevel * 0.43;
    const double unitsPerElectron = shotAt3000 * shotAt3000 / 3000;
    std::normal_distribution<double> readNoise(0, read);
    std::vector<uint16_t> out(clean.size());
    for (size_t i = 0; i < clean.size(); ++i) {
        std::poisson_distribution<int64_t> photons(clean[i] / unitsPerElectron);
        const double v = double(photons(rng)) * unitsPerElectron + readNoise(rng);
        out[i] = uint16_t(std::clamp(std::lround(v), 0L, 65535L));
    }
    return out;
}

std::unique_ptr<CBayerNoiseReduction> MakePass(double noiseLevel, bool second, int32_t threads, bool simd = false,
                                               bool twoByOne = false)
{
    auto nr = std::make_unique<CBayerNoiseReduction>(0, 0, true, nullptr, false, noiseLevel, 100, 1, 1, true,
                                                     twoByOne, nullptr, simd);
    nr->Init1P(1.0);
    if (second) {
        nr->fUseSqrt = true;
        nr->Init2PSqrt(0);
    }
    nr->SetThreadCount(threads);
    return nr;
}

// The second pass from a first-pass result on the whole mosaic into a destination that is the
// mosaic less kMargin on every side (the pass reads its own margins around it).
std::vector<uint16_t> SecondPass(const std::vector<uint16_t>& firstPass, double noiseLevel, int32_t threads, bool simd,
                                 bool twoByOne = false)
{
    auto second = MakePass(noiseLevel, true, threads, simd, twoByOne);
    const int32_t m = second->fMarginX;
    const CXRect src(kMargin - m, kMargin - m, kSize - kMargin + m, kSize - kMargin + m);
    const int32_t w = kSize - 2 * kMargin;
    std::vector<uint16_t> out(size_t(w) * w, 0);
    const uint16_t* srcStart = firstPass.data() + size_t(kMargin - m) * kSize + size_t(kMargin - m);
    EXPECT_TRUE(second->Run2P(const_cast<uint16_t*>(srcStart), src, kSize, out.data(), CXRect(0, 0, w, w), w));
    return out;
}

// Both passes: the destination is the whole mosaic less kMargin on every side.
std::vector<uint16_t> Filter(std::vector<uint16_t> mosaic, double noiseLevel, int32_t threads, int32_t& kernel,
                             bool simd = false, bool twoByOne = false)
{
    auto first = MakePass(noiseLevel, false, threads, simd, twoByOne);
    kernel = first->fKernelSizeX;
    EXPECT_LE(first->fMarginX, kMargin);
    const CXRect all(0, 0, kSize, kSize);
    EXPECT_EQ(first->Run(mosaic.data(), all, kSize, mosaic.data(), all, kSize), 1);
    return SecondPass(mosaic, noiseLevel, threads, simd, twoByOne);
}

// Mean squared error against the clean mosaic over the patch interiors, in destination
// coordinates (dst) or mosaic coordinates.
double PatchMse(const std::vector<double>& clean, const uint16_t* samples, int32_t stride, int32_t offset)
{
    double sum = 0;
    int64_t n = 0;
    for (const sPatch& p : kPatches)
        for (int32_t y = p.y0 + 4; y < p.y1 - 4; ++y)
            for (int32_t x = p.x0 + 4; x < p.x1 - 4; ++x) {
                const double d = samples[size_t(y - offset) * stride + size_t(x - offset)] - clean[size_t(y) * kSize + size_t(x)];
                sum += d * d;
                ++n;
            }
    return sum / double(n);
}

// The 10-90 % rise of the slanted edge: the samples of rows 216..360 binned by their distance
// to the edge in quarter pixels, the mean profile scanned for its 10 % and 90 % crossings.
double EdgeRise(const std::vector<double>& samplesAt)
{
    constexpr int32_t kBins = 4 * 16;
    std::vector<double> sum(kBins, 0);
    std::vector<int32_t> count(kBins, 0);
    for (int32_t y = 216; y < 360; ++y)
        for (int32_t x = 64; x < 192; ++x) {
            const double d = x + 0.5 - EdgeX(y + 0.5);
            const int32_t bin = int32_t(std::floor((d + 8) * 4));
            if (bin < 0 || bin >= kBins)
                continue;
            sum[size_t(bin)] += samplesAt[size_t(y) * kSize + size_t(x)];
            ++count[size_t(bin)];
        }
    std::vector<double> profile(kBins);
    for (int32_t b = 0; b < kBins; ++b)
        profile[size_t(b)] = count[size_t(b)] > 0 ? sum[size_t(b)] / count[size_t(b)] : 0;
    const double low = kEdgeLow + 0.1 * (kEdgeHigh - kEdgeLow);
    const double high = kEdgeLow + 0.9 * (kEdgeHigh - kEdgeLow);
    auto crossing = [&](double level) {
        for (int32_t b = 1; b < kBins; ++b)
            if (profile[size_t(b - 1)] < level && profile[size_t(b)] >= level)
                return (b - 1 + (level - profile[size_t(b - 1)]) / (profile[size_t(b)] - profile[size_t(b - 1)])) / 4.0;
        return 0.0;
    };
    return crossing(high) - crossing(low);
}

std::vector<double> AsMosaic(const std::vector<uint16_t>& dst)
{
    const int32_t w = kSize - 2 * kMargin;
    std::vector<double> m(size_t(kSize) * kSize, 0);
    for (int32_t y = 0; y < w; ++y)
        for (int32_t x = 0; x < w; ++x)
            m[size_t(y + kMargin) * kSize + size_t(x + kMargin)] = dst[size_t(y) * w + size_t(x)];
    return m;
}

TEST(BayerKnownTruth, FlatPatchesGainAndEdgesKeepTheirRise)
{
    const std::vector<double> clean = RenderClean();
    const double cleanRise = EdgeRise(clean);
    ASSERT_GT(cleanRise, 0.5);
    for (double noiseLevel : {100.0, 400.0}) {
        const std::vector<uint16_t> noisy = AddNoise(clean, noiseLevel, uint32_t(noiseLevel));
        int32_t kernel = 0;
        const std::vector<uint16_t> filtered = Filter(noisy, noiseLevel, 4, kernel);
        EXPECT_EQ(kernel, noiseLevel < 200 ? 16 : 32);
        const double before = PatchMse(clean, noisy.data(), kSize, 0);
        const double after = PatchMse(clean, filtered.data(), kSize - 2 * kMargin, kMargin);
        const double gainDb = 10 * std::log10(before / after);
        EXPECT_GE(gainDb, 6.0) << noiseLevel;
        const double rise = EdgeRise(AsMosaic(filtered));
        EXPECT_LT(rise, cleanRise * 1.2) << noiseLevel << " clean " << cleanRise;
        RecordProperty("psnrGainDb" + std::to_string(int(noiseLevel)), std::to_string(gainDb));
        std::printf("NL %g: kernel %d, flat-patch PSNR gain %.2f dB, edge rise %.3f px (clean %.3f)\n", noiseLevel,
                    kernel, gainDb, rise, cleanRise);
    }
}

TEST(BayerKnownTruth, FineLinesKeepTheirContrast)
{
    const std::vector<double> clean = RenderClean();
    const std::vector<uint16_t> noisy = AddNoise(clean, 100, 5);
    int32_t kernel = 0;
    const std::vector<double> filtered = AsMosaic(Filter(noisy, 100, 4, kernel));
    // Mean of the line columns against the gaps between them, rows 216..360.
    double lines = 0, gaps = 0;
    int64_t nl = 0, ng = 0;
    for (int32_t y = 216; y < 360; ++y)
        for (int32_t x = 236; x < 356; ++x) {
            const int32_t phase = (x - 224) % 12;
            if (phase < 3) {
                lines += filtered[size_t(y) * kSize + size_t(x)];
                ++nl;
            } else if (phase >= 5 && phase < 11) {
                gaps += filtered[size_t(y) * kSize + size_t(x)];
                ++ng;
            }
        }
    const double contrast = lines / double(nl) - gaps / double(ng);
    EXPECT_GT(contrast, 0.8 * 2000) << contrast;
}

TEST(BayerKnownTruth, BandsEqualOneThread)
{
    const std::vector<uint16_t> noisy = AddNoise(RenderClean(), 100, 77);
    int32_t kernel = 0;
    const std::vector<uint16_t> one = Filter(noisy, 100, 1, kernel);
    EXPECT_EQ(Filter(noisy, 100, 8, kernel), one);
}

// The SIMD paths filter like the scalar passes: flat-patch gains within 1 dB of theirs, edges
// as sharp. (The kernels are a fixed-point approximation, not a copy.)
TEST(BayerKnownTruth, SimdPathsGainLikeTheScalarPasses)
{
    if (!BayerNrSimd::HaveSse41())
        GTEST_SKIP() << "this processor has no SSE4.1";
    const std::vector<double> clean = RenderClean();
    const double cleanRise = EdgeRise(clean);
    for (double noiseLevel : {100.0, 400.0}) {
        const std::vector<uint16_t> noisy = AddNoise(clean, noiseLevel, uint32_t(noiseLevel) + 1);
        const double before = PatchMse(clean, noisy.data(), kSize, 0);
        int32_t kernel = 0;
        const std::vector<uint16_t> scalar = Filter(noisy, noiseLevel, 4, kernel, false);
        const double scalarGain = 10 * std::log10(before / PatchMse(clean, scalar.data(), kSize - 2 * kMargin, kMargin));
        struct sPath {
            const char* name;
            bool twoByOne;
            double nearAt32;  // dB from the scalar gain allowed at kernel 32
            const char* key = nullptr;
        };
        // The pair-accumulating pass ("NrTwoPass") at kernel 32: 24.4 dB against 29.8 (its window
        // is point-symmetric and the greens always take the diagonal test; it matches its
        // per-lane model bit for bit).
        for (const sPath& path : {sPath{"simple", false, 4.0}, sPath{"tiles", false, 4.0, "NrForceTileLoop"},
                                  sPath{"2x1-dim", true, 4.0}, sPath{"pairs", false, 6.0, "NrTwoPass"}}) {
            std::unique_ptr<lgtest::ScopedDebugKey> key;
            if (path.key != nullptr)
                key = std::make_unique<lgtest::ScopedDebugKey>(path.key);
            const std::vector<uint16_t> simd = Filter(noisy, noiseLevel, 4, kernel, true, path.twoByOne);
            const double gain = 10 * std::log10(before / PatchMse(clean, simd.data(), kSize - 2 * kMargin, kMargin));
            // At kernel 32 the SIMD passes gain less than the scalar ones (measured at NL 400:
            // simple and tiles 26.4, 2x1-dim 28.5 against 29.8 dB). The four-site first pass
            // accounts for it, by its luma test: see FourSiteLumaTestAccountsForTheGap. At
            // kernel 16 they are within 1 dB.
            EXPECT_NEAR(gain, scalarGain, kernel == 16 ? 1.0 : path.nearAt32) << path.name << " NL " << noiseLevel;
            EXPECT_GE(gain, 6.0) << path.name << " NL " << noiseLevel;
            const double rise = EdgeRise(AsMosaic(simd));
            EXPECT_LT(rise, cleanRise * 1.2) << path.name << " NL " << noiseLevel;
            std::printf("NL %g %s: PSNR gain %.2f dB (scalar %.2f), edge rise %.3f px\n", noiseLevel, path.name, gain,
                        scalarGain, rise);
            int32_t k = 0;
            EXPECT_EQ(Filter(noisy, noiseLevel, 1, k, true, path.twoByOne), simd) << path.name;
        }
    }
}

// The four-site first pass as its kernels define it, on the whole mosaic (not tiles): the
// sample, its two or three neighbour means (rounding averages of pairs: the four diagonals and
// the four sides for red and blue, the row pair, the column pair and the diagonals for green)
// and a weighted luma (red and blue: avg(avg(s, diagonals), sides); green: avg(s, avg(row,
// column))); a candidate of the same site at even offsets dy in [-K, K - 2], dx in [-K, K]
// passes when every |q - p| is under its limit (the green diagonals with the luma limit only
// with igp), values and limits halved under the sign shift; the result is the rounded mean of
// the passing candidates, the centre when none passes. With lumaAsSums the luma test is taken
// the scalar pass's way instead: s + mean + mean against the luma threshold. Rows and columns
// of the core (inside the margins, whole row pairs) are written, the rest keeps the mosaic.
std::vector<uint16_t> FourSiteReference(const CBayerNoiseReduction& nr, const std::vector<uint16_t>& mosaic,
                                        bool lumaAsSums)
{
    const int32_t k = nr.fKernelSizeX;
    const bool halve = nr.fSignShift;
    const double div = nr.fPatternDiv != 0 ? nr.fPatternDiv : 3;
    int32_t lim[4] = {CNoiseReduction::ClampToInt(nr.fLumaThr * 1.2 / div), nr.fChannelThr, nr.fPatternThr,
                      nr.fPatternThr2};
    int32_t lumaSumLim = nr.fLumaThr;
    if (halve && lim[0] > 3 && lim[1] > 3 && lim[2] > 3 && lim[3] > 3) {
        for (int32_t& l : lim)
            l /= 2;
        lumaSumLim /= 2;
    }
    const int32_t floors[4] = {1, 2, 1, 1};
    for (int32_t i = 0; i < 4; ++i)
        lim[i] = std::clamp(lim[i], floors[i], 32767);
    // The statistics of every sample, halved under the sign shift.
    struct sStats {
        int32_t s, luma, lumaSum, m0, m1, m2;
    };
    auto avg = [](int32_t a, int32_t b) { return (a + b + 1) >> 1; };
    std::vector<sStats> stats(mosaic.size(), sStats{});
    for (int32_t y = 1; y + 1 < kSize; ++y)
        for (int32_t x = 1; x + 1 < kSize; ++x) {
            auto at = [&](int32_t dy, int32_t dx) { return int32_t(mosaic[size_t(y + dy) * kSize + size_t(x + dx)]); };
            const int32_t centre = at(0, 0);
            const int32_t diag = avg(avg(at(-1, -1), at(1, -1)), avg(at(-1, 1), at(1, 1)));
            sStats& st = stats[size_t(y) * kSize + size_t(x)];
            st.s = centre;
            if (((x ^ y) & 1) == 0) {  // red or blue
                st.m0 = diag;
                st.m1 = avg(avg(at(0, -1), at(0, 1)), avg(at(-1, 0), at(1, 0)));
                st.luma = avg(avg(centre, st.m0), st.m1);
            } else {
                st.m0 = avg(at(0, -1), at(0, 1));
                st.m1 = avg(at(-1, 0), at(1, 0));
                st.m2 = diag;
                st.luma = avg(centre, avg(st.m0, st.m1));
            }
            st.lumaSum = centre + st.m0 + st.m1;
            if (halve)
                for (int32_t* v : {&st.s, &st.luma, &st.lumaSum, &st.m0, &st.m1, &st.m2})
                    *v >>= 1;
        }
    std::vector<uint16_t> out = mosaic;
    const int32_t rowEnd = (kSize - nr.fMarginY - 1) & ~1, colEnd = (kSize - nr.fMarginX) & ~1;
    EXPECT_GT(nr.fMarginX, k);
    EXPECT_GT(nr.fMarginY, k);
    for (int32_t y = nr.fMarginY; y < rowEnd; ++y)
        for (int32_t x = nr.fMarginX; x < colEnd; ++x) {
            const sStats& p = stats[size_t(y) * kSize + size_t(x)];
            const bool green = ((x ^ y) & 1) != 0;
            const int32_t pattern = green ? lim[3] : lim[2];
            int64_t sum = 0;
            int32_t count = 0;
            for (int32_t dy = -k; dy <= k - 2; dy += 2) {
                const sStats* row = &stats[size_t(y + dy) * kSize + size_t(x)];
                for (int32_t dx = -k; dx <= k; dx += 2) {
                    const sStats& q = row[dx];
                    const bool luma = lumaAsSums ? std::abs(q.lumaSum - p.lumaSum) < lumaSumLim
                                                 : std::abs(q.luma - p.luma) < lim[0];
                    if (luma && std::abs(q.s - p.s) < lim[1] && std::abs(q.m0 - p.m0) < pattern &&
                        std::abs(q.m1 - p.m1) < pattern && (!green || !nr.fIgp || std::abs(q.m2 - p.m2) < lim[0])) {
                        sum += mosaic[size_t(y + dy) * kSize + size_t(x + dx)];
                        ++count;
                    }
                }
            }
            out[size_t(y) * kSize + size_t(x)] =
                count > 0 ? uint16_t(std::lrintf(float(sum) / float(count))) : mosaic[size_t(y) * kSize + size_t(x)];
        }
    return out;
}

// Why the SIMD passes gain less than the scalar ones at kernel 32 (NL 400). The SIMD first pass
// is its kernels' definition exactly (the whole-mosaic reference gives its core bit for bit),
// so the gap is the definition's. What makes it is the luma test: the weighted luma against
// trunc(1.2 x threshold / 3) lets more candidates across the low-contrast steps (the 3000
// patch on its 2500 surround is about 2.5 noise deviations) than the scalar pass's sum of three
// against the threshold; with only that test taken the scalar way, both SIMD-style passes gain
// within 1 dB of the scalar ones (measured: 26.4 dB as defined, 29.9 with the sums, scalar
// 29.8). At kernel 16 (NL 100) the steps are about 10 deviations and no gap opens.
TEST(BayerKnownTruth, FourSiteLumaTestAccountsForTheGap)
{
    if (!BayerNrSimd::HaveSse41())
        GTEST_SKIP() << "this processor has no SSE4.1";
    constexpr double kNoiseLevel = 400;
    const std::vector<double> clean = RenderClean();
    const std::vector<uint16_t> noisy = AddNoise(clean, kNoiseLevel, uint32_t(kNoiseLevel) + 1);
    const double before = PatchMse(clean, noisy.data(), kSize, 0);
    auto gainOf = [&](const std::vector<uint16_t>& dst) {
        return 10 * std::log10(before / PatchMse(clean, dst.data(), kSize - 2 * kMargin, kMargin));
    };
    int32_t kernel = 0;
    const double scalarGain = gainOf(Filter(noisy, kNoiseLevel, 4, kernel, false));
    ASSERT_EQ(kernel, 32);

    auto first = MakePass(kNoiseLevel, false, 4, true);
    std::vector<uint16_t> simd = noisy;
    const CXRect all(0, 0, kSize, kSize);
    ASSERT_EQ(first->Run(simd.data(), all, kSize, simd.data(), all, kSize), 1);
    const std::vector<uint16_t> defined = FourSiteReference(*first, noisy, false);
    const int32_t rowEnd = (kSize - first->fMarginY - 1) & ~1, colEnd = (kSize - first->fMarginX) & ~1;
    int64_t differ = 0, core = 0;
    for (int32_t y = first->fMarginY; y < rowEnd; ++y)
        for (int32_t x = first->fMarginX; x < colEnd; ++x, ++core)
            differ += defined[size_t(y) * kSize + size_t(x)] != simd[size_t(y) * kSize + size_t(x)];
    EXPECT_EQ(differ, 0) << "of " << core;

    // Outside the core both keep what the library's pass wrote there.
    std::vector<uint16_t> sums = FourSiteReference(*first, noisy, true);
    for (int32_t y = 0; y < kSize; ++y)
        for (int32_t x = 0; x < kSize; ++x)
            if (y < first->fMarginY || y >= rowEnd || x < first->fMarginX || x >= colEnd)
                sums[size_t(y) * kSize + size_t(x)] = simd[size_t(y) * kSize + size_t(x)];
    const double simdGain = gainOf(SecondPass(simd, kNoiseLevel, 4, true));
    const double sumsGain = gainOf(SecondPass(sums, kNoiseLevel, 4, true));
    EXPECT_LT(simdGain, scalarGain - 1.0);
    EXPECT_NEAR(sumsGain, scalarGain, 1.0);
    std::printf("NL %g K %d: PSNR gain scalar %.2f dB, SIMD %.2f, SIMD with the luma test as sums %.2f\n",
                kNoiseLevel, kernel, scalarGain, simdGain, sumsGain);
}

}  // namespace
