// The SIMD paths of the Bayer noise reduction: every SSE4.1 kernel against the per-lane model,
// the worked examples of the kernels, the AVX-512 kernels and the paths through them against
// the SSE4.1 ones, the tile loops against the model block by block, and what the loops promise
// their callers (the source untouched, nothing written outside the destination, the same
// result on every thread count).

#include "processing/bayernr/BayerNoiseReduction.h"
#include "processing/bayernr/BayerNrSimd.h"

#include "BayerSimdModel.h"
#include "core/foundation/PlatformUtilities.h"
#include "core/foundation/Progress.h"
#include "image/ImageTestSupport.h"
#include "image/NoiseTestSupport.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using lgtest::ScopedDebugKey;
namespace S = BayerNrSimd;
namespace M = BayerSimdModel;

#define REQUIRE_SSE41()                                  \
    if (!S::HaveSse41())                                 \
    GTEST_SKIP() << "this processor has no SSE4.1"

// 16-byte aligned samples.
struct alignas(16) sBlock {
    uint16_t v[8];
};
class CAligned {
public:
    explicit CAligned(size_t n) : fBlocks((n + 7) / 8) {}
    uint16_t* Data() { return fBlocks.front().v; }

private:
    std::vector<sBlock> fBlocks;
};

enum class eData { kSpecials, kSmooth, kUniform };

// Samples of one kind: the five values that meet the lanes' limits (0, 1, 32767, 32768, 65535),
// a smooth noisy field where many candidates pass, or anything.
std::vector<uint16_t> MakeSamples(eData kind, size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint16_t> v(n);
    const uint16_t specials[] = {0, 1, 32767, 32768, 65535};
    std::normal_distribution<double> noise(0, 6);
    const int32_t base = int32_t(rng() % 30000) + 1000;
    for (size_t i = 0; i < n; ++i) {
        switch (kind) {
        case eData::kSpecials:
            v[i] = (rng() % 4 == 0) ? uint16_t(base + int32_t(rng() % 8)) : specials[rng() % 5];
            break;
        case eData::kSmooth:
            v[i] = uint16_t(std::clamp(base + int32_t(noise(rng)) + int32_t((i % 64) / 16), 0, 65535));
            break;
        case eData::kUniform:
            v[i] = uint16_t(rng());
            break;
        }
    }
    return v;
}

S::sP1Limits RandomLimits(std::mt19937& rng, eData kind)
{
    auto pick = [&](int32_t lo, int32_t hi) { return uint16_t(lo + int32_t(rng() % uint32_t(hi - lo + 1))); };
    S::sP1Limits l;
    if (kind == eData::kSmooth) {
        l.luma = pick(1, 20);
        l.channel = pick(2, 30);
        l.pattern = pick(1, 20);
        l.pattern2 = pick(1, 20);
    } else {
        // Includes limits that are negative as signed 16-bit numbers: no candidate passes.
        l.luma = pick(1, 40000);
        l.channel = pick(2, 40000);
        l.pattern = pick(1, 40000);
        l.pattern2 = pick(1, 40000);
    }
    return l;
}

struct sP1Kernel {
    const char* name;
    S::tP1Kernel kernel;
    bool fourSite, signShift, igp, edgeRules;
};
const sP1Kernel kP1Kernels[] = {
    {"1D_SS_Igp", S::SIMDKernel_1D_SS_Igp, false, true, true, true},
    {"1D_SS", S::SIMDKernel_1D_SS, false, true, false, true},
    {"1D_Igp", S::SIMDKernel_1D_Igp, false, false, true, true},
    {"1D", S::SIMDKernel_1D, false, false, false, true},
    {"2D4_SS_Igp", S::SIMDKernel_2D4_SS_Igp, true, true, true, true},
    {"2D4_SS", S::SIMDKernel_2D4_SS, true, true, false, true},
    {"2D4_Igp", S::SIMDKernel_2D4_Igp, true, false, true, true},
    {"2D4", S::SIMDKernel_2D4, true, false, false, true},
    {"Image_2D4_SS_Igp", S::SIMDImageKernel_2D4_SS_Igp, true, true, true, false},
    {"Image_2D4_SS", S::SIMDImageKernel_2D4_SS, true, true, false, false},
    {"Image_2D4_Igp", S::SIMDImageKernel_2D4_Igp, true, false, true, false},
    {"Image_2D4", S::SIMDImageKernel_2D4, true, false, false, false},
};

// A source for first-pass blocks: width 6K, the tile of a loop starting at column 2K (the tile
// kernels read it through SIMDFetchTile, the image kernels through the whole image in the group
// layout).
struct sP1Bench {
    int32_t k, width, height, x, y;
    std::vector<uint16_t> src;
    CAligned tile;
    CAligned image;
    uint16_t* centre = nullptr;

    sP1Bench(int32_t kern, std::vector<uint16_t> samples)
        : k(kern),
          width(6 * kern),
          height(2 * kern + 8),
          x(2 * kern),
          y(kern + 4),
          src(std::move(samples)),
          tile(size_t(4 * kern + 16) * size_t(2 * kern + 4)),
          image(size_t(6 * kern) * size_t(2 * kern + 8))
    {
        centre = S::SIMDFetchTile(src.data() + size_t(y) * width, width, width, x, k, k + 2, 4 * k + 16, 2 * k + 4, k,
                                  false, tile.Data());
        S::SIMDFetchTile(src.data(), width, width, k, k, 0, width, height, k, false, image.Data());
    }
    static size_t Samples(int32_t kern) { return size_t(6 * kern) * size_t(2 * kern + 8); }
    // The block of the kth 16 columns of the tile's output.
    M::tSample At(int32_t block) const
    {
        const int32_t c0 = x + 16 * block;
        return [this, c0](int32_t line, int32_t col) { return src[size_t(y + line) * width + size_t(c0 + col)]; };
    }
    void Run(const sP1Kernel& kc, int32_t block, const S::sP1Limits& lim, uint16_t out[2][16])
    {
        S::sP1Args a;
        a.kernX = a.kernY = k;
        uint16_t scratch[32];
        if (kc.edgeRules) {
            a.inPitch = 4 * k + 16;
            a.outPitch = 16;
            kc.kernel(a, centre + 16 * block, scratch, lim);
        } else {
            a.inPitch = width;
            a.outPitch = 16;
            kc.kernel(a, image.Data() + size_t(y) * width + size_t(x + 16 * block), scratch, lim);
        }
        std::memcpy(out[0], scratch, 32);
        std::memcpy(out[1], scratch + 16, 32);
    }
};

std::string Row(const uint16_t (&v)[2][16])
{
    std::string s;
    for (int32_t r = 0; r < 2; ++r) {
        for (int32_t c = 0; c < 16; ++c)
            s += std::to_string(v[r][c]) + " ";
        s += "| ";
    }
    return s;
}

TEST(BayerSimdFirstPassKernels, EveryKernelMatchesTheModel)
{
    REQUIRE_SSE41();
    int32_t compared = 0;
    for (int32_t k : {16, 32})
        for (eData kind : {eData::kSpecials, eData::kSmooth, eData::kUniform})
            for (uint32_t seed = 1; seed <= 3; ++seed) {
                sP1Bench bench(k, MakeSamples(kind, sP1Bench::Samples(k), seed * 7 + uint32_t(k)));
                std::mt19937 rng(seed);
                for (const sP1Kernel& kc : kP1Kernels) {
                    const S::sP1Limits lim = RandomLimits(rng, kind);
                    const M::sP1Form form{kc.fourSite, kc.signShift, kc.igp, kc.edgeRules, kc.edgeRules};
                    // The first and the last block of the tile: the last reads the group right of
                    // the tile's width.
                    for (int32_t block : {0, 2 * k / 16 - 1}) {
                        uint16_t got[2][16], want[2][16];
                        bench.Run(kc, block, lim, got);
                        M::FirstPass(form, k, k, lim, bench.At(block), want);
                        ASSERT_EQ(Row(got), Row(want)) << kc.name << " K " << k << " data " << int(kind) << " seed "
                                                       << seed << " block " << block;
                        ++compared;
                    }
                }
            }
    EXPECT_EQ(compared, 2 * 3 * 3 * 12 * 2);
}

// Each edge rule changes results somewhere: the model without it differs from the kernel.
TEST(BayerSimdFirstPassKernels, EdgeRulesAreTheKernelsOwn)
{
    REQUIRE_SSE41();
    struct sRule {
        const char* name;
        bool left, lookahead;
        const sP1Kernel& kernel;
    };
    const sRule rules[] = {{"left edge, one-line", false, true, kP1Kernels[3]},
                           {"left edge, four-site", false, true, kP1Kernels[7]},
                           {"look-ahead", true, false, kP1Kernels[7]}};
    for (const sRule& r : rules) {
        bool differs = false;
        for (uint32_t seed = 1; seed <= 40 && !differs; ++seed) {
            sP1Bench bench(16, MakeSamples(eData::kSmooth, sP1Bench::Samples(16), seed));
            S::sP1Limits lim;
            lim.luma = lim.pattern = lim.pattern2 = 6;
            lim.channel = 12;
            uint16_t got[2][16], without[2][16];
            bench.Run(r.kernel, 0, lim, got);
            M::FirstPass(M::sP1Form{r.kernel.fourSite, false, false, r.left, r.lookahead}, 16, 16, lim, bench.At(0),
                         without);
            differs = Row(got) != Row(without);
        }
        EXPECT_TRUE(differs) << r.name;
    }
}

// A tile of one value with some samples changed; (line, column) relative to the centre block.
struct sEdit {
    int32_t line, col;
    uint16_t value;
};

std::vector<uint16_t> FlatWith(int32_t k, uint16_t flat, std::initializer_list<sEdit> edits)
{
    std::vector<uint16_t> v(sP1Bench::Samples(k), flat);
    const int32_t width = 6 * k;
    for (const sEdit& e : edits)
        v[size_t(k + 4 + e.line) * width + size_t(2 * k + e.col)] = e.value;
    return v;
}

TEST(BayerSimdFirstPassKernels, WorkedExamples)
{
    REQUIRE_SSE41();
    S::sP1Limits eight;
    eight.luma = eight.channel = eight.pattern = eight.pattern2 = 8;
    // One site-00 sample of 1010 in a field of 1000, sign shift on, limits 8.
    {
        sP1Bench bench(16, FlatWith(16, 1000, {{0, 6, 1010}}));
        uint16_t oneLine[2][16], fourSite[2][16];
        bench.Run(kP1Kernels[1], 0, eight, oneLine);
        bench.Run(kP1Kernels[5], 0, eight, fourSite);
        for (int32_t c = 0; c < 16; ++c) {
            EXPECT_EQ(oneLine[0][c], c % 2 == 0 ? 1001 : 1000) << c;
            EXPECT_EQ(oneLine[1][c], 1000) << c;
            EXPECT_EQ(fourSite[0][c], 1000) << c;
            EXPECT_EQ(fourSite[1][c], 1000) << c;
        }
    }
    // Only two candidates pass at site 00 of lane 3 (column 6): their mean, ties to even. The
    // other site-00 samples of the line are far apart. Sign shift off.
    struct sTie {
        const char* name;
        uint16_t centre, other;
        S::sP1Limits lim;
        bool signShift;
        uint16_t want;
    };
    S::sP1Limits two;
    two.luma = two.channel = 2;
    two.pattern = two.pattern2 = 1;
    S::sP1Limits ones;
    ones.luma = ones.channel = ones.pattern = ones.pattern2 = 1;
    const sTie ties[] = {
        {"100 and 101", 100, 101, two, false, 100},
        {"101 and 102", 101, 102, two, false, 102},
        // Limits of 1 under halving: 101 and 100 are equal halved, 101 and 102 are not.
        {"halved 101, 100", 101, 100, ones, true, 100},
        {"halved 101, 102", 101, 102, ones, true, 101},
    };
    for (const sTie& t : ties) {
        std::vector<uint16_t> v = FlatWith(16, 100, {});
        const int32_t width = 6 * 16;
        for (int32_t col = -16; col <= 32; col += 2)
            v[size_t(16 + 4) * width + size_t(32 + col)] = uint16_t(300 + 40 * (col + 16));
        v[size_t(20) * width + 32 + 6] = t.centre;
        v[size_t(20) * width + 32 + 8] = t.other;
        sP1Bench bench(16, v);
        uint16_t out[2][16];
        bench.Run(t.signShift ? kP1Kernels[1] : kP1Kernels[3], 0, t.lim, out);
        EXPECT_EQ(out[0][6], t.want) << t.name;
    }
    // A green candidate (site 01 at column 9) alike in all but its four diagonal samples: taken
    // without igp, refused with it (the diagonal mean moves by 20, the luma limit is 10).
    {
        sP1Bench bench(16, FlatWith(16, 1000, {{0, 9, 1016}, {-1, 8, 1020}, {-1, 10, 1020}, {1, 8, 1020},
                                               {1, 10, 1020}}));
        S::sP1Limits lim;
        lim.luma = 10;
        lim.channel = lim.pattern = lim.pattern2 = 32;
        uint16_t plain[2][16], igp[2][16];
        bench.Run(kP1Kernels[3], 0, lim, plain);
        bench.Run(kP1Kernels[2], 0, lim, igp);
        EXPECT_EQ(plain[0][7], 1001);
        EXPECT_EQ(igp[0][7], 1000);
    }
}

// The process-wide vector width for the run of one test, then back to the widest.
class CScopedVectorWidth {
public:
    explicit CScopedVectorWidth(int32_t widest) { S::LimitVectorWidth(widest); }
    ~CScopedVectorWidth() { S::LimitVectorWidth(512); }
    CScopedVectorWidth(const CScopedVectorWidth&) = delete;
    CScopedVectorWidth& operator=(const CScopedVectorWidth&) = delete;
};

#define REQUIRE_AVX512()                                 \
    if (!ProcessorHasAvx512())                           \
    GTEST_SKIP() << "this processor has no AVX-512"

// The samples of the wide-kernel tests: four blocks from column k + 16 of line k + 2, with the
// kernel's window around them and the 160 samples the wide kernels read past the fourth.
struct sWideSamples {
    int32_t width, height, x, y;
    std::vector<uint16_t> src;
    sWideSamples(int32_t k, eData kind, uint32_t seed)
        : width(2 * k + 16 + 64 + 160 + 16), height(2 * k + 4), x(k + 16), y(k + 2),
          src(MakeSamples(kind, size_t(width) * size_t(height), seed))
    {
    }
    size_t First() const { return size_t(y) * size_t(width) + size_t(x); }
    // The samples in the group layout, as the kernels read them.
    CAligned GroupLayout() const
    {
        CAligned image(src.size());
        S::SIMDFetchTile(src.data(), width, width, 0, 0, 0, width, height, 0, false, image.Data());
        return image;
    }
};

// The results of four narrow calls, narrow(b, block) for blocks b = 0..3, laid out as one wide
// call writes them (outPitch 64).
template <class Narrow>
void FourNarrowCalls(Narrow&& narrow, uint16_t (&out)[2][64])
{
    alignas(16) uint16_t block[32];
    for (int32_t b = 0; b < 4; ++b) {
        narrow(b, block);
        std::memcpy(out[0] + 16 * b, block, 32);
        std::memcpy(out[1] + 16 * b, block + 16, 32);
    }
}

// Line * 64 + column of the first result that differs, -1 when none does.
int32_t FirstDifference(const uint16_t (&a)[2][64], const uint16_t (&b)[2][64])
{
    for (int32_t i = 0; i < 128; ++i)
        if (a[i / 64][i % 64] != b[i / 64][i % 64])
            return i;
    return -1;
}

// The wide kernels against four calls of the SSE4.1 kernel of the same form, 128 results each,
// on a group-layout image holding all they read: samples at the lanes' extremes, smooth fields
// where many candidates pass, random ones; limits up to ones that are negative as signed 16-bit
// numbers. Kernel 64 takes three statistic vectors a window row where 16 and 32 take two.
TEST(BayerSimdFirstPassKernels, WideKernelsGiveFourNarrowCalls)
{
    REQUIRE_AVX512();
    struct sForm {
        const char* name;
        S::tP1Kernel wide, narrow;
        bool tileRules, signShift, igp;
    };
    const sForm forms[] = {
        {"2D4_SS_Igp", S::SIMDWideKernel_2D4_SS_Igp, S::SIMDKernel_2D4_SS_Igp, true, true, true},
        {"2D4_SS", S::SIMDWideKernel_2D4_SS, S::SIMDKernel_2D4_SS, true, true, false},
        {"2D4_Igp", S::SIMDWideKernel_2D4_Igp, S::SIMDKernel_2D4_Igp, true, false, true},
        {"2D4", S::SIMDWideKernel_2D4, S::SIMDKernel_2D4, true, false, false},
        {"Image_2D4_SS_Igp", S::SIMDWideImageKernel_2D4_SS_Igp, S::SIMDImageKernel_2D4_SS_Igp, false, true, true},
        {"Image_2D4_SS", S::SIMDWideImageKernel_2D4_SS, S::SIMDImageKernel_2D4_SS, false, true, false},
        {"Image_2D4_Igp", S::SIMDWideImageKernel_2D4_Igp, S::SIMDImageKernel_2D4_Igp, false, false, true},
        {"Image_2D4", S::SIMDWideImageKernel_2D4, S::SIMDImageKernel_2D4, false, false, false},
    };
    for (const sForm& f : forms)
        EXPECT_EQ(S::SelectWideKernel(f.tileRules, f.signShift, f.igp), f.wide) << f.name;
    int32_t compared = 0;
    for (int32_t k : {16, 32, 64})
        for (eData kind : {eData::kSpecials, eData::kSmooth, eData::kUniform})
            for (uint32_t seed = 1; seed <= 2; ++seed) {
                const sWideSamples w(k, kind, seed * 13 + 7);
                CAligned image = w.GroupLayout();
                const uint16_t* in = image.Data() + w.First();
                std::mt19937 rng(seed + uint32_t(k));
                for (const sForm& f : forms) {
                    const S::sP1Limits lim = RandomLimits(rng, kind);
                    S::sP1Args a;
                    a.kernX = a.kernY = k;
                    a.inPitch = w.width;
                    a.outPitch = 64;
                    alignas(64) uint16_t wide[2][64], narrow[2][64];
                    f.wide(a, in, wide[0], lim);
                    a.outPitch = 16;
                    FourNarrowCalls([&](int32_t b, uint16_t* block) { f.narrow(a, in + 16 * b, block, lim); }, narrow);
                    ASSERT_EQ(FirstDifference(wide, narrow), -1)
                        << f.name << " K " << k << " data " << int(kind) << " seed " << seed;
                    ++compared;
                }
            }
    EXPECT_EQ(compared, 3 * 3 * 2 * 8);
}

// ---------------------------------------------------------------------------------------------
// Second-pass kernels

struct sP2Kernel {
    const char* name;
    S::tP2Kernel kernel;
    M::sP2Form form;
};
const sP2Kernel kP2Kernels[] = {
    {"1D_SS", S::SIMDKernelP2_1D_SS, {false, true, false}}, {"2D_SS", S::SIMDKernelP2_2D_SS, {true, true, false}},
    {"1D", S::SIMDKernelP2_1D, {false, false, false}},      {"2D", S::SIMDKernelP2_2D, {true, false, false}},
    {"Lin", S::SIMDKernelP2_Lin, {true, true, true}},
};

S::sP2Params RandomP2Params(std::mt19937& rng, int32_t k)
{
    std::uniform_real_distribution<double> f(0.05, 4.0);
    auto pick = [&](int32_t lo, int32_t hi) { return lo + int32_t(rng() % uint32_t(hi - lo + 1)); };
    S::sP2Params p;
    p.kernX = p.kernY = k;
    p.lumaThr = f(rng);
    p.lumaGrThr = f(rng);
    // Floors sometimes above their ceilings.
    p.minLumaThr = pick(0, 12);
    p.maxLumaThr = pick(4, 40000);
    p.minLumaGrThr = pick(0, 12);
    p.maxLumaGrThr = pick(4, 40000);
    p.diff4Thr = f(rng);
    p.diff14Thr = f(rng);
    p.diff24Thr = f(rng);
    p.minDiff4Thr = pick(0, 20);
    p.maxDiff4Thr = pick(5, 32767);
    p.minDiff14Thr = pick(0, 20);
    p.maxDiff14Thr = pick(5, 32767);
    p.minDiff24Thr = pick(0, 20);
    p.maxDiff24Thr = pick(5, 32767);
    p.grGrAtRedAvgThr = f(rng);
    p.blBlAtRedAvgThr = f(rng);
    p.grGrAtBlueAvgThr = f(rng);
    p.rdRdAtBlueAvgThr = f(rng);
    p.grGrAtGrAvgThr = f(rng);
    p.rdRdAtGreenAvgThr = f(rng);
    p.blBlAtGreenAvgThr = f(rng);
    std::uniform_real_distribution<double> lin(0.001, 0.05);
    p.channelThr = lin(rng);
    p.grGrAtRedThr = lin(rng);
    p.rdRdAtGreenThr = lin(rng);
    if (rng() % 2 == 0) {
        p.lumaThr = lin(rng);
        p.lumaGrThr = lin(rng);
    }
    return p;
}

// A source for second-pass blocks at column 2K, row K + 4: the tile of its loop holds exactly
// the window (no column to spare), so the kernels take the two outer columns from the source.
struct sP2Bench {
    int32_t k, width, height, x, y;
    std::vector<uint16_t> src;

    sP2Bench(int32_t kern, std::vector<uint16_t> samples)
        : k(kern), width(4 * kern + 32), height(2 * kern + 8), x(2 * kern), y(kern + 4), src(std::move(samples))
    {
    }
    static size_t Samples(int32_t kern) { return size_t(4 * kern + 32) * size_t(2 * kern + 8); }
    M::tSample At() const
    {
        return [this](int32_t line, int32_t col) { return src[size_t(y + line) * width + size_t(x + col)]; };
    }
    void Run(const sP2Kernel& kc, S::sP2Params p, uint16_t out[2][16]) const
    {
        const bool oneLine = !kc.form.twoDim;
        const int32_t lines = oneLine ? 10 : 2 * k + 3;
        const int32_t above = oneLine ? 4 : k + 2;
        p.tilePitch = 2 * k + 16;
        p.srcStride = width;
        // Exactly the tile: a read outside it is a heap overflow.
        CAligned tile(size_t(p.tilePitch) * size_t(lines));
        const uint16_t* row = src.data() + size_t(y) * width;
        const uint16_t* t = S::SIMDFetchTile(row, width, width, x, k, above, p.tilePitch, lines, k, false, tile.Data());
        uint16_t scratch[32];
        kc.kernel(p, t, scratch, row + x);
        std::memcpy(out[0], scratch, 32);
        std::memcpy(out[1], scratch + 16, 32);
    }
};

TEST(BayerSimdSecondPassKernels, EveryKernelMatchesTheModel)
{
    REQUIRE_SSE41();
    int32_t compared = 0;
    for (int32_t k : {16, 32})
        for (eData kind : {eData::kSpecials, eData::kSmooth, eData::kUniform})
            for (uint32_t seed = 1; seed <= 4; ++seed) {
                const sP2Bench bench(k, MakeSamples(kind, sP2Bench::Samples(k), seed * 13 + uint32_t(k)));
                std::mt19937 rng(seed + 100 * uint32_t(kind));
                for (const sP2Kernel& kc : kP2Kernels) {
                    const S::sP2Params p = RandomP2Params(rng, k);
                    uint16_t got[2][16], want[2][16];
                    bench.Run(kc, p, got);
                    M::SecondPass(kc.form, p, bench.At(), want);
                    ASSERT_EQ(Row(got), Row(want)) << kc.name << " K " << k << " data " << int(kind) << " seed " << seed;
                    ++compared;
                }
            }
    EXPECT_EQ(compared, 2 * 3 * 4 * 5);
}

// The wide second-pass kernels against four calls of the SSE4.1 kernel of the same form, 128
// results each, on a group-layout image holding all they read (the narrow kernels take the
// columns beside their tiles from the source, clamped with clampSource as the image is). Factors
// also negative (limits below 1 pass nothing) and far too large (products above 32767), ceilings
// that bind, and every limit open, where only differences of 32767 and more fail.
TEST(BayerSimdSecondPassKernels, WideKernelsGiveFourNarrowCalls)
{
    REQUIRE_AVX512();
    struct sForm {
        const char* name;
        S::tP2WideKernel wide;
        S::tP2Kernel narrow;
    };
    const sForm forms[] = {{"2D_SS", S::SIMDWideKernelP2_2D_SS, S::SIMDKernelP2_2D_SS},
                           {"2D", S::SIMDWideKernelP2_2D, S::SIMDKernelP2_2D},
                           {"Lin", S::SIMDWideKernelP2_Lin, S::SIMDKernelP2_Lin}};
    for (const sForm& f : forms)
        EXPECT_EQ(S::WideKernelFor(f.narrow), f.wide) << f.name;
    EXPECT_EQ(S::WideKernelFor(S::SIMDKernelP2_1D_SS), nullptr);
    EXPECT_EQ(S::WideKernelFor(S::SIMDKernelP2_1D), nullptr);
    int32_t compared = 0;
    for (int32_t k : {16, 32, 64})
        for (eData kind : {eData::kSpecials, eData::kSmooth, eData::kUniform})
            for (uint32_t seed = 1; seed <= 2; ++seed) {
                const sWideSamples w(k, kind, seed * 5 + 3);
                std::mt19937 rng(seed * 31 + uint32_t(k));
                for (bool clamp : {false, true}) {
                    CAligned image(w.src.size());
                    S::SIMDFetchTile(w.src.data(), w.width, w.width, 0, 0, 0, w.width, w.height, 0, clamp,
                                     image.Data());
                    const uint16_t* in = image.Data() + w.First();
                    for (const sForm& f : forms)
                        for (int32_t variant = 0; variant < 5; ++variant) {
                            S::sP2Params p = RandomP2Params(rng, k);
                            p.tilePitch = p.srcStride = w.width;
                            p.clampSource = clamp;
                            switch (variant) {
                            case 0:
                                p.grGrAtRedAvgThr = p.rdRdAtGreenAvgThr = p.channelThr = -0.5;
                                break;
                            case 1:
                                p.diff4Thr = p.diff24Thr = p.grGrAtRedThr = 1e6;
                                break;
                            case 2:
                                // Ceilings that bind, sometimes below their floors.
                                p.lumaThr = p.lumaGrThr = 3.0;
                                p.maxLumaThr = p.maxLumaGrThr = int32_t(rng() % 6);
                                p.maxDiff4Thr = p.maxDiff14Thr = p.maxDiff24Thr = int32_t(rng() % 8);
                                break;
                            case 3:
                                // Every limit 32767: only differences of 32767 and more fail.
                                p.lumaThr = p.lumaGrThr = p.diff4Thr = p.diff14Thr = p.diff24Thr = 1e6;
                                p.grGrAtRedAvgThr = p.blBlAtRedAvgThr = p.grGrAtBlueAvgThr = p.rdRdAtBlueAvgThr = 1e6;
                                p.grGrAtGrAvgThr = p.rdRdAtGreenAvgThr = p.blBlAtGreenAvgThr = 1e6;
                                p.channelThr = p.grGrAtRedThr = p.rdRdAtGreenThr = 1e6;
                                p.maxLumaThr = p.maxLumaGrThr = p.maxDiff4Thr = p.maxDiff14Thr = p.maxDiff24Thr =
                                    32767;
                                break;
                            default:
                                break;
                            }
                            alignas(64) uint16_t wide[2][64], narrow[2][64];
                            f.wide(p, in, wide[0], 64);
                            FourNarrowCalls(
                                [&](int32_t b, uint16_t* block) {
                                    f.narrow(p, in + 16 * b, block, w.src.data() + w.First() + size_t(16 * b));
                                },
                                narrow);
                            ASSERT_EQ(FirstDifference(wide, narrow), -1) << f.name << " K " << k << " data "
                                                                         << int(kind) << " seed " << seed << " clamp "
                                                                         << clamp << " variant " << variant;
                            ++compared;
                        }
                }
            }
    EXPECT_EQ(compared, 3 * 3 * 2 * 2 * 3 * 5);
}

// Square-root limits that open every test but the one looked at.
S::sP2Params OpenSqrtParams(int32_t t)
{
    S::sP2Params p;
    p.kernX = p.kernY = 16;
    p.lumaThr = p.lumaGrThr = 1.0;
    p.minLumaThr = p.maxLumaThr = p.minLumaGrThr = p.maxLumaGrThr = t;
    p.diff4Thr = p.diff14Thr = p.diff24Thr = 1;
    p.minDiff4Thr = p.maxDiff4Thr = p.minDiff14Thr = p.maxDiff14Thr = p.minDiff24Thr = p.maxDiff24Thr = 32767;
    p.grGrAtRedAvgThr = p.blBlAtRedAvgThr = p.grGrAtBlueAvgThr = p.rdRdAtBlueAvgThr = 1000;
    p.grGrAtGrAvgThr = p.rdRdAtGreenAvgThr = p.blBlAtGreenAvgThr = 1000;
    return p;
}

TEST(BayerSimdSecondPassKernels, WorkedExamples)
{
    REQUIRE_SSE41();
    const sP2Kernel& oneLine = kP2Kernels[2];  // full scale
    auto tile = [](std::initializer_list<sEdit> edits) {
        std::vector<uint16_t> v(sP2Bench::Samples(16), 1000);
        for (const sEdit& e : edits)
            v[size_t(20 + e.line) * (4 * 16 + 32) + size_t(32 + e.col)] = e.value;
        return v;
    };
    // Site 00 of lane 3 (column 6); the candidate at column 8 is 1016 and its vertical pair is
    // raised by v, moving its 4-neighbour mean by v / 2. T = 8; the 4-neighbour limit
    // sc(8, 0.5) = 4 | 2 = 6: a move of 5 passes, 6 does not.
    struct sCase {
        const char* name;
        uint16_t v;
        uint16_t want;
    };
    for (const sCase& c : {sCase{"mean moved by 5", 10, 1001}, sCase{"mean moved by 6", 12, 1000}}) {
        S::sP2Params p = OpenSqrtParams(8);
        p.grGrAtRedAvgThr = 0.5;
        const sP2Bench bench(16, tile({{0, 8, 1016}, {-1, 8, uint16_t(1000 + c.v)}, {1, 8, uint16_t(1000 + c.v)}}));
        uint16_t out[2][16];
        bench.Run(oneLine, p, out);
        EXPECT_EQ(out[0][6], c.want) << c.name;
    }
    // A floor above the ceiling gives the ceiling: with 50 over 5 the luma threshold is 5, so a
    // candidate whose luma is 4 away passes and one 5 away does not.
    for (const sCase& c : {sCase{"luma 4 away", 1016, 1001}, sCase{"luma 5 away", 1020, 1000}}) {
        S::sP2Params p = OpenSqrtParams(5);
        p.minLumaThr = 50;
        const sP2Bench bench(16, tile({{0, 8, c.v}}));
        uint16_t out[2][16];
        bench.Run(oneLine, p, out);
        EXPECT_EQ(out[0][6], c.want) << c.name;
    }
    // Limits of 0 refuse every candidate, the centre too: every sample keeps its value.
    {
        S::sP2Params p = OpenSqrtParams(0);
        const sP2Bench bench(16, MakeSamples(eData::kSmooth, sP2Bench::Samples(16), 5));
        for (const sP2Kernel& kc : kP2Kernels) {
            if (kc.form.linear)
                continue;
            uint16_t out[2][16];
            bench.Run(kc, p, out);
            for (int32_t r = 0; r < 2; ++r)
                for (int32_t col = 0; col < 16; ++col)
                    ASSERT_EQ(out[r][col], bench.src[size_t(bench.y + r) * bench.width + size_t(bench.x + col)])
                        << kc.name;
        }
    }
}

TEST(BayerSimdSecondPassKernels, DispatchTable)
{
    struct sEntry {
        bool sqrt, igp, sumLuma, signShift, twoByOne;
        S::tP2Kernel want;
    };
    const sEntry table[] = {
        {true, true, true, true, true, S::SIMDKernelP2_1D_SS},     {true, true, true, true, false, S::SIMDKernelP2_2D_SS},
        {true, true, true, false, true, S::SIMDKernelP2_1D},       {true, true, true, false, false, S::SIMDKernelP2_2D},
        {true, true, false, true, true, S::SIMDKernelP2_1D_SS},    {true, true, false, true, false, S::SIMDKernelP2_2D_SS},
        {true, true, false, false, true, S::SIMDKernelP2_1D},      {true, true, false, false, false, S::SIMDKernelP2_2D},
        {true, false, true, true, true, S::SIMDKernelP2_2D_SS},    {true, false, true, false, true, S::SIMDKernelP2_2D},
        {true, false, false, true, false, S::SIMDKernelP2_2D_SS},  {true, false, false, false, true, S::SIMDKernelP2_2D},
        {false, true, true, true, true, S::SIMDKernelP2_Lin},      {false, false, false, false, false, S::SIMDKernelP2_Lin},
    };
    for (const sEntry& e : table)
        EXPECT_EQ(S::DispatchKernelsP2(e.sqrt, e.igp, e.sumLuma, e.signShift, e.twoByOne), e.want)
            << e.sqrt << e.igp << e.sumLuma << e.signShift << e.twoByOne;
}

// ---------------------------------------------------------------------------------------------
// Tile loops and their callers

struct sPass {
    bool signShift = true;
    bool igp = true;
    bool twoByOne = false;
    bool second = false;
    bool sqrt = true;
    int32_t kernel = 16;
    int32_t threads = 1;
    bool simd = true;
    CTaskQueues* progress = nullptr;
};

std::unique_ptr<CBayerNoiseReduction> MakePass(const sPass& o)
{
    int32_t trunc = 0;
    auto nr = std::make_unique<CBayerNoiseReduction>(0, 0, o.signShift, &trunc, false, 120, 10, 1, 1, o.igp,
                                                     o.twoByOne, o.progress, o.simd);
    nr->SetKernelSize(o.kernel);
    nr->Init1P(1.0);
    if (o.second) {
        nr->fUseSqrt = o.sqrt;
        if (o.sqrt)
            nr->Init2PSqrt(0);
        else
            nr->Init2P(0);
    }
    nr->SetThreadCount(o.threads);
    return nr;
}

// A smooth mosaic with noise, an edge, and a few samples above 32767.
std::vector<uint16_t> Scene(int32_t width, int32_t height, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0, 25);
    std::vector<uint16_t> v(size_t(width) * size_t(height));
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const double level = (x + y / 3 < width / 2 ? 1800 : 5200) + ((x & 1) != (y & 1) ? 400 : 0);
            double s = level + noise(rng);
            if (rng() % 97 == 0)
                s = 40000;
            v[size_t(y) * width + size_t(x)] = uint16_t(std::clamp(s, 0.0, 65535.0));
        }
    return v;
}

// A run from a source into a destination of the source less the margins, with canaries around
// every destination line and past the end.
struct sRun {
    std::vector<uint16_t> out;  // dst lines only, canaries removed
    bool canariesHold = true;
    bool sourceKept = true;
    int32_t result = 0;
};

// The first-pass limits as the tile loops make them: luma 1.2 / 3 of the threshold, each times
// the factor (0.6 in the one-line loop), halved with the sign shift when all are above 3.
S::sP1Limits TileLimits(const CBayerNoiseReduction& nr, double factor)
{
    int32_t v[4] = {int32_t(nr.fLumaThr * 1.2 * factor / 3), int32_t(nr.fChannelThr * factor),
                    int32_t(nr.fPatternThr * factor), int32_t(nr.fPatternThr2 * factor)};
    if (nr.fSignShift && std::all_of(v, v + 4, [](int32_t t) { return t > 3; }))
        for (int32_t& t : v)
            t /= 2;
    S::sP1Limits lim;
    lim.luma = uint16_t(std::max(v[0], 1));
    lim.channel = uint16_t(std::max(v[1], 2));
    lim.pattern = uint16_t(std::max(v[2], 1));
    lim.pattern2 = uint16_t(std::max(v[3], 1));
    return lim;
}

constexpr uint16_t kCanary = 0xC0DE;
constexpr uint16_t kUnwritten = 0xBEEF;

sRun RunPass(CBayerNoiseReduction& nr, const sPass& o, const std::vector<uint16_t>& source, int32_t width,
             int32_t height)
{
    std::vector<uint16_t> src = source;
    const CXRect srcRect(0, 0, width, height);
    const int32_t mx = nr.fMarginX, my = nr.fMarginY;
    const int32_t w = width - 2 * mx, h = height - 2 * my;
    const int32_t stride = w + 8;  // room on the right of every line
    const int32_t lead = 8;
    std::vector<uint16_t> dst(size_t(lead) + size_t(stride) * size_t(h) + 16, kCanary);
    for (int32_t y = 0; y < h; ++y)
        std::fill_n(dst.begin() + lead + int64_t(y) * stride, w, kUnwritten);
    const CXRect dstRect(0, 0, w, h);
    sRun r;
    r.result = o.second ? (nr.Run2P(src.data(), srcRect, width, dst.data() + lead, dstRect, stride) ? 1 : 0)
                        : nr.Run(src.data(), srcRect, width, dst.data() + lead, dstRect, stride);
    r.sourceKept = src == source;
    for (int32_t i = 0; i < lead; ++i)
        r.canariesHold &= dst[size_t(i)] == kCanary;
    for (size_t i = size_t(lead) + size_t(stride) * size_t(h); i < dst.size(); ++i)
        r.canariesHold &= dst[i] == kCanary;
    for (int32_t y = 0; y < h; ++y) {
        const uint16_t* line = dst.data() + lead + int64_t(y) * stride;
        r.out.insert(r.out.end(), line, line + w);
        for (int32_t x = w; x < stride; ++x)
            r.canariesHold &= line[x] == kCanary;
    }
    return r;
}

// The SIMD tile loops against the model, block by block: every block the tiles cover is the
// model's result for it (the source clamped to 32767 without the sign shift), every other
// destination sample the scalar pass's.
TEST(BayerSimdTileLoop, BlocksAreTheModelsAndTheRestIsScalar)
{
    REQUIRE_SSE41();
    struct sCase {
        const char* name;
        sPass pass;
        bool simple = false;  // the whole-image pass instead of the tiles
    };
    sPass ssIgp;
    sPass plain;
    plain.signShift = false;
    plain.igp = false;
    sPass p2;
    p2.second = true;
    sPass p2Full;
    p2Full.second = true;
    p2Full.signShift = false;
    sPass p2Lin;
    p2Lin.second = true;
    p2Lin.sqrt = false;
    sPass wide = ssIgp;
    wide.kernel = 32;
    sPass wide2 = p2;
    wide2.kernel = 32;
    const sCase cases[] = {{"first, sign shift, igp", ssIgp},
                           {"simple, sign shift, igp", ssIgp, true},
                           {"simple, clamped, no igp", plain, true},
                           {"simple, kernel 32", wide, true},
                           {"first, kernel 32", wide},
                           {"second, kernel 32", wide2},
                           {"first, clamped, no igp", plain},
                           {"second, square root, halved", p2},
                           {"second, square root, full scale", p2Full},
                           {"second, linear", p2Lin}};
    const int32_t width = 176, height = 136;
    const std::vector<uint16_t> source = Scene(width, height, 3);
    for (const sCase& c : cases) {
        std::unique_ptr<ScopedDebugKey> tiles;
        if (!c.simple)
            tiles = std::make_unique<ScopedDebugKey>("NrForceTileLoop");
        auto simd = MakePass(c.pass);
        sPass scalarPass = c.pass;
        scalarPass.simd = false;
        auto scalar = MakePass(scalarPass);
        const sRun got = RunPass(*simd, c.pass, source, width, height);
        std::vector<uint16_t> want = RunPass(*scalar, scalarPass, source, width, height).out;
        ASSERT_TRUE(got.canariesHold && got.sourceKept) << c.name;
        const int32_t k = c.pass.kernel, mx = simd->fMarginX, my = simd->fMarginY;
        const int32_t w = width - 2 * mx, h = height - 2 * my;
        auto clamped = [&](int32_t y, int32_t x) {
            const uint16_t v = source[size_t(y) * width + size_t(x)];
            return c.pass.signShift ? v : std::min<uint16_t>(v, 32767);
        };
        // The tiles' reach: whole tiles of 2K output columns (first pass) or 16 (second pass)
        // while the tile fits, row pairs while the tile's lines do.
        // The simple pass: every group from the margin to the right margin, the row pairs up
        // to the one above the bottom margin.
        const int32_t skip = c.simple ? 16 : c.pass.second ? 16 : 2 * k;
        const int32_t xMaxTile = c.simple ? (width - mx) & ~1 : std::min(width - skip, width - mx);
        const int32_t rowEnd = c.simple        ? (height - my - 1) & ~1
                               : c.pass.second ? std::min((height - 1 - my) & ~1, height - (2 * k + 3) / 2)
                                               : std::min(height - (k + 2), (height - 1 - my) & ~1);
        int32_t blocks = 0;
        for (int32_t y = my; y < rowEnd && y - my < h; y += 2)
            for (int32_t tx = mx; tx < xMaxTile; tx += skip)
                for (int32_t x = tx; x < tx + skip; x += 16) {
                    const M::tSample at = [&](int32_t line, int32_t col) { return clamped(y + line, x + col); };
                    uint16_t model[2][16];
                    if (c.pass.second) {
                        S::sP2Params p;
                        p.kernX = p.kernY = k;
                        p.lumaThr = c.pass.sqrt ? 0.4082482904638631 * simd->fLumaRelThr : simd->fLumaLinThr;
                        p.lumaGrThr = c.pass.sqrt ? 0.4082482904638631 * simd->fLumaGrRelThr : simd->fLumaGrLinThr;
                        p.minLumaThr = simd->fMinLumaThr;
                        p.maxLumaThr = simd->fMaxLumaThr;
                        p.minLumaGrThr = simd->fMinLumaGrThr;
                        p.maxLumaGrThr = simd->fMaxLumaGrThr;
                        p.diff4Thr = 2 * simd->fDiff4Thr;
                        p.diff14Thr = 2 * simd->fDiff14Thr;
                        p.diff24Thr = 2 * simd->fDiff24Thr;
                        p.minDiff4Thr = simd->fMinDiff4Thr;
                        p.maxDiff4Thr = simd->fMaxDiff4Thr;
                        p.minDiff14Thr = simd->fMinDiff14Thr;
                        p.maxDiff14Thr = simd->fMaxDiff14Thr;
                        p.minDiff24Thr = simd->fMinDiff24Thr;
                        p.maxDiff24Thr = simd->fMaxDiff24Thr;
                        p.grGrAtRedAvgThr = 4 * simd->fGrGrAtRedRelThr;
                        p.blBlAtRedAvgThr = 4 * simd->fBlBlAtRedRelThr;
                        p.grGrAtBlueAvgThr = 4 * simd->fGrGrAtBlueRelThr;
                        p.rdRdAtBlueAvgThr = 4 * simd->fRdRdAtBlueRelThr;
                        p.grGrAtGrAvgThr = 4 * simd->fGrGrAtGrRelThr;
                        p.rdRdAtGreenAvgThr = 4 * simd->fRdRdAtGreenRelThr;
                        p.blBlAtGreenAvgThr = 4 * simd->fBlBlAtGreenRelThr;
                        p.channelThr = simd->fChannelRelThr;
                        p.grGrAtRedThr = simd->fGrGrAtRedRelThr;
                        p.rdRdAtGreenThr = simd->fRdRdAtGreenRelThr;
                        const M::sP2Form form{true, c.pass.signShift || !c.pass.sqrt, !c.pass.sqrt};
                        M::SecondPass(form, p, at, model);
                    } else {
                        M::FirstPass(M::sP1Form{true, c.pass.signShift, c.pass.igp, !c.simple, !c.simple}, k, k,
                                     TileLimits(*simd, 1.0), at, model);
                    }
                    for (int32_t r = 0; r < 2; ++r)
                        for (int32_t col = 0; col < 16; ++col)
                            if (y + r - my < h && x + col - mx < w)
                                want[size_t(y + r - my) * w + size_t(x + col - mx)] = model[r][col];
                    ++blocks;
                }
        EXPECT_GT(blocks, 20) << c.name;
        ASSERT_EQ(got.out, want) << c.name;
    }
}

// After every path: the caller's source as before, nothing written outside the destination,
// every destination sample written, and the same on four threads as on one. Kernel 32 leaves
// destination columns right of the last tile (136 wide = 2 x 64 + 8).
TEST(BayerSimdTileLoop, EveryPathKeepsTheSourceAndWritesTheWholeDestination)
{
    REQUIRE_SSE41();
    struct sCase {
        const char* name;
        bool second, signShift, twoByOne, sqrt;
        int32_t kernel;
        bool forceTiles = false;
    };
    const sCase cases[] = {
        {"simple K32", false, false, false, true, 32},      {"simple K16", false, true, false, true, 16},
        {"first tiles K32", false, false, false, true, 32, true},
        {"first tiles K16", false, true, false, true, 16, true},
        {"first 2x1", false, false, true, true, 16},        {"first 2x1 K32", false, true, true, true, 32},
        {"second 2-dim K32", true, false, false, true, 32}, {"second 2x1", true, true, true, true, 16},
        {"second 2x1 linear", true, false, true, false, 16},
    };
    for (const sCase& c : cases) {
        std::unique_ptr<ScopedDebugKey> tiles;
        if (c.forceTiles)
            tiles = std::make_unique<ScopedDebugKey>("NrForceTileLoop");
        sPass o;
        o.second = c.second;
        o.signShift = c.signShift;
        o.twoByOne = c.twoByOne;
        o.sqrt = c.sqrt;
        o.kernel = c.kernel;
        const int32_t m = c.kernel + 16;
        const int32_t width = 136 + 2 * m, height = 64 + 2 * m + 2;
        const std::vector<uint16_t> source = Scene(width, height, 11);
        auto one = MakePass(o);
        ASSERT_EQ(one->fMarginX, m) << c.name;
        gDebugManager->ClearLogLines();
        const sRun a = RunPass(*one, o, source, width, height);
        EXPECT_FALSE(lgtest::LogContains("no SIMD pass")) << c.name;
        o.threads = 4;
        auto four = MakePass(o);
        const sRun b = RunPass(*four, o, source, width, height);
        EXPECT_EQ(a.result, 1) << c.name;
        EXPECT_TRUE(a.sourceKept) << c.name;
        EXPECT_TRUE(a.canariesHold) << c.name;
        EXPECT_EQ(std::count(a.out.begin(), a.out.end(), kUnwritten), 0) << c.name;
        EXPECT_EQ(a.out, b.out) << c.name;
        // Filtered: not the source's samples.
        size_t same = 0;
        for (int32_t y = 0; y < 64; ++y)
            for (int32_t x = 0; x < 136; ++x)
                same += a.out[size_t(y) * 136 + size_t(x)] == source[size_t(y + m) * width + size_t(x + m)];
        EXPECT_LT(same, a.out.size() / 4) << c.name;
    }
}

TEST(BayerSimdTileLoop, TileWidthKeysAndRefusals)
{
    REQUIRE_SSE41();
    const int32_t width = 240, height = 112;
    const std::vector<uint16_t> source = Scene(width, height, 5);
    sPass o;
    ScopedDebugKey tiles("NrForceTileLoop");
    ScopedDebugKey time("TimeNr", 2);
    gDebugManager->ClearLogLines();
    const std::vector<uint16_t> byDefault = RunPass(*MakePass(o), o, source, width, height).out;
    EXPECT_TRUE(lgtest::LogContains("W=64 Skip=32 nbOfkernelsInTile=2 Lines/tile=2"));
    struct sWidth {
        int32_t key;
        const char* line;  // what the timing line reports, or the refusal
    };
    const sWidth widths[] = {{48, "W=48 Skip=16 nbOfkernelsInTile=1"},
                             {80, "W=80 Skip=48 nbOfkernelsInTile=3"},
                             {50, "W=48 Skip=16 nbOfkernelsInTile=1"},  // rounded down to 16
                             {40, "kernTileDiff=0"},  // 32 after rounding: no room around the kernels
                             {16, "kernTileDiff=-16"}};
    sPass scalar = o;
    scalar.simd = false;
    const std::vector<uint16_t> scalarOut = RunPass(*MakePass(scalar), scalar, source, width, height).out;
    ASSERT_NE(scalarOut, byDefault);
    for (const sWidth& wk : widths) {
        ScopedDebugKey key("BayerNrSimdTileWidth", wk.key);
        gDebugManager->ClearLogLines();
        const std::vector<uint16_t> out = RunPass(*MakePass(o), o, source, width, height).out;
        EXPECT_TRUE(lgtest::LogContains(wk.line)) << wk.key;
        // Every output comes from one kernel call at the same place whatever the width; a
        // refused width takes the scalar pass.
        const bool refused = std::string(wk.line).find("kernTileDiff") != std::string::npos;
        EXPECT_EQ(out, refused ? scalarOut : byDefault) << wk.key;
        EXPECT_EQ(lgtest::LogContains("no SIMD pass for this geometry"), refused) << wk.key;
    }
}

class CCancelAt : public CTaskQueues {
public:
    explicit CCancelAt(int32_t n) : fN(n) { SetTotal(1000); }
    bool IsCancelled() override { return ++fAsked >= fN; }

private:
    int32_t fN;
    int32_t fAsked = 0;
};

// A cancelled 2x1-dim pass leaves the object with the destination its caller gave.
TEST(BayerSimdTileLoop, CancelledTwoByOneRestoresTheDestination)
{
    REQUIRE_SSE41();
    for (bool second : {false, true}) {
        CCancelAt cancel(1);
        sPass o;
        o.twoByOne = true;
        o.second = second;
        o.progress = &cancel;
        auto nr = MakePass(o);
        const int32_t width = 160, height = 160;
        const std::vector<uint16_t> source = Scene(width, height, 2);
        std::vector<uint16_t> src = source;
        const int32_t w = width - 2 * nr->fMarginX, h = height - 2 * nr->fMarginY;
        std::vector<uint16_t> dst(size_t(w) * size_t(h), kUnwritten);
        const CXRect s(0, 0, width, height), d(0, 0, w, h);
        if (second)
            EXPECT_TRUE(nr->Run2P(src.data(), s, width, dst.data(), d, w));
        else
            EXPECT_EQ(nr->Run(src.data(), s, width, dst.data(), d, w), 1);
        EXPECT_EQ(nr->fDstData, dst.data()) << second;
        EXPECT_EQ(nr->fDstWidth, w) << second;
        EXPECT_EQ(nr->fDstHeight, h) << second;
        EXPECT_EQ(nr->fDstStride, w) << second;
        EXPECT_FALSE(nr->fOwnsSrcCopy) << second;
        EXPECT_EQ(nr->fDstImage, nullptr) << second;
        EXPECT_EQ(src, source) << second;
    }
}

// The mean of a raw 16-bit dump as ImageMagick reads it, or -1 when it cannot.
double MagickMean(const std::filesystem::path& file, int32_t width, int32_t height)
{
    const std::string cmd = "convert -size " + std::to_string(width) + "x" + std::to_string(height) +
                            " -depth 16 -endian LSB gray:'" + file.string() + "' -format '%[fx:mean*65535]' info: 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return -1;
    double mean = -1;
    if (std::fscanf(p, "%lf", &mean) != 1)
        mean = -1;
    pclose(p);
    return mean;
}

double Mean(const std::vector<uint16_t>& v)
{
    return std::accumulate(v.begin(), v.end(), 0.0) / double(v.size());
}

// Each path leaves its dumps: the destination ("BayerNr", "Bayer2P", the crop "Nr2Pass1d")
// reads back with the destination's mean, the stages of the 2x1-dim pass with their shapes.
TEST(BayerSimdTileLoop, PathDumpsReadBackWithImageMagick)
{
    REQUIRE_SSE41();
    if (std::system("convert -version > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "no ImageMagick";
    ScopedDebugKey dump("DumpNr", 2);
    const int32_t width = 160, height = 128;
    const std::vector<uint16_t> source = Scene(width, height, 21);
    struct sCase {
        const char* name;
        bool second, twoByOne;
        const char* dstDump;  // dumped with the destination's samples
        std::vector<std::string> stages;
    };
    const sCase cases[] = {
        {"first, simple", false, false, "BayerNr", {"SimdDeinterleave"}},
        {"second, tiles", true, false, "Bayer2P", {}},
        {"first, 2x1-dim", false, true, "Nr2Pass1d", {"Afer1st1dnr", "transposed", "2nd1dpass"}},
        {"second, 2x1-dim", true, true, "Nr2Pass1d", {"transposed", "2nd1dpass"}},
    };
    for (const sCase& c : cases) {
        const std::filesystem::path folder = lgtest::FreshDumpFolder();
        sPass o;
        o.second = c.second;
        o.twoByOne = c.twoByOne;
        auto nr = MakePass(o);
        ASSERT_EQ(nr->fDumpLevel, 2);
        const int32_t w = width - 2 * nr->fMarginX, h = height - 2 * nr->fMarginY;
        std::vector<uint16_t> src = source;
        std::vector<uint16_t> dst(size_t(w) * size_t(h), 0);
        const CXRect s(0, 0, width, height), d(0, 0, w, h);
        if (c.second)
            ASSERT_TRUE(nr->Run2P(src.data(), s, width, dst.data(), d, w)) << c.name;
        else
            ASSERT_EQ(nr->Run(src.data(), s, width, dst.data(), d, w), 1) << c.name;
        const std::filesystem::path file =
            folder / (std::string(c.dstDump) + "W" + std::to_string(w) + "H" + std::to_string(h) + ".raw");
        ASSERT_TRUE(std::filesystem::exists(file)) << c.name << " " << file;
        EXPECT_NEAR(MagickMean(file, w, h), Mean(dst), 0.5) << c.name;
        for (const std::string& stage : c.stages) {
            const bool across = stage == "transposed" || stage == "2nd1dpass";
            const int32_t sw = across ? height : width, sh = across ? width : height;
            const std::filesystem::path f =
                folder / (stage + "W" + std::to_string(sw) + "H" + std::to_string(sh) + ".raw");
            ASSERT_TRUE(std::filesystem::exists(f)) << c.name << " " << f;
            EXPECT_GT(MagickMean(f, sw, sh), 1000) << c.name << " " << stage;
        }
    }
}

// Run's choice: the simple pass for strides that are multiples of 8 and an aligned
// destination; the tile loop for other strides, in 2x1-dim mode and under "NrForceTileLoop".
TEST(BayerSimdTileLoop, RunChoosesThePathByStridesAndKeys)
{
    REQUIRE_SSE41();
    struct sCase {
        const char* name;
        int32_t stride;
        bool twoByOne;
        const char* key;  // or null
        const char* line;
    };
    const sCase cases[] = {
        {"stride 104", 104, false, nullptr, "Simple SIMD Total:"},
        {"two-pass key", 104, false, "NrTwoPass", nullptr},
        {"forced tiles", 104, false, "NrForceTileLoop", "SIMDTileLoop Tile:"},
        {"stride 100", 100, false, nullptr, "SIMDTileLoop Tile:"},
        {"2x1-dim", 104, true, nullptr, "SIMD Bayer NR 2x1-dim"},
    };
    ScopedDebugKey time("TimeNr", 2);
    const int32_t width = 96, height = 96;
    for (const sCase& c : cases) {
        std::unique_ptr<ScopedDebugKey> key;
        if (c.key != nullptr)
            key = std::make_unique<ScopedDebugKey>(c.key);
        sPass o;
        o.twoByOne = c.twoByOne;
        auto nr = MakePass(o);
        std::vector<uint16_t> src(size_t(c.stride) * height, 0);
        const std::vector<uint16_t> scene = Scene(width, height, 8);
        for (int32_t y = 0; y < height; ++y)
            std::copy_n(scene.begin() + int64_t(y) * width, width, src.begin() + int64_t(y) * c.stride);
        const int32_t w = width - 2 * nr->fMarginX, h = height - 2 * nr->fMarginY;
        CAligned dst(size_t(c.stride) * size_t(h));
        gDebugManager->ClearLogLines();
        ASSERT_EQ(nr->Run(src.data(), CXRect(0, 0, width, height), c.stride, dst.Data(), CXRect(0, 0, w, h), c.stride),
                  1)
            << c.name;
        if (c.line != nullptr) {
            EXPECT_TRUE(lgtest::LogContains(c.line)) << c.name;
        } else {
            // The pair-accumulating pass writes no timing line of its own.
            EXPECT_FALSE(lgtest::LogContains("Simple SIMD Total:")) << c.name;
            EXPECT_FALSE(lgtest::LogContains("SIMDTileLoop Tile:")) << c.name;
        }
        EXPECT_FALSE(lgtest::LogContains("no SIMD pass")) << c.name;
    }
}

// The passes through the wide kernels give the SSE4.1 kernels' bits, in place and into a
// destination, on one thread and on three: images whose rows end in a partial wide call and
// (1200 wide) span two strips of the band buffers, both forms of the first pass, the second
// pass's three two-dimensional kernels.
TEST(BayerSimdTileLoop, WidePathsGiveTheSse41Bits)
{
    REQUIRE_AVX512();
    struct sCase {
        const char* name;
        sPass pass;
        const char* key;  // "NrForceTileLoop", "NrTwoPass" or none
        int32_t width, height;
    };
    const char* tiles = "NrForceTileLoop";
    const char* pairs = "NrTwoPass";
    sPass ss;
    sPass clamped;
    clamped.signShift = false;
    clamped.igp = false;
    sPass k32 = ss;
    k32.kernel = 32;
    k32.threads = 3;
    sPass k64 = clamped;
    k64.kernel = 64;
    sPass second = ss;
    second.second = true;
    sPass secondFull = clamped;
    secondFull.second = true;
    secondFull.kernel = 32;
    secondFull.threads = 3;
    sPass secondLinear = second;
    secondLinear.sqrt = false;
    secondLinear.kernel = 64;
    const sCase cases[] = {
        {"simple K16", ss, nullptr, 1200, 72},          {"tiles K16", ss, tiles, 1200, 72},
        {"simple K16 clamped", clamped, nullptr, 280, 80}, {"tiles K16 clamped", clamped, tiles, 328, 80},
        {"simple K32 3 threads", k32, nullptr, 424, 160}, {"tiles K32 3 threads", k32, tiles, 424, 160},
        {"simple K64 clamped", k64, nullptr, 520, 180},   {"tiles K64 clamped", k64, tiles, 520, 180},
        {"second, square root, halved, K16", second, nullptr, 1200, 72},
        {"second, square root, full scale, K32, 3 threads", secondFull, nullptr, 424, 160},
        {"second, linear, K64", secondLinear, nullptr, 520, 184},
        // Rows whose wide calls end at different distances from the last narrow one.
        {"pairs K16", ss, pairs, 1200, 72},               {"pairs K16 clamped", clamped, pairs, 352, 80},
        {"pairs K32", k32, pairs, 496, 160},             {"pairs K64 clamped", k64, pairs, 608, 180},
    };
    for (const sCase& c : cases)
        for (bool inPlace : {false, true}) {
            std::unique_ptr<ScopedDebugKey> key;
            if (c.key != nullptr)
                key = std::make_unique<ScopedDebugKey>(c.key);
            const std::vector<uint16_t> source = Scene(c.width, c.height, uint32_t(c.width));
            std::vector<uint16_t> out[2];
            bool canaries[2] = {};
            for (int32_t narrow = 0; narrow < 2; ++narrow) {
                CScopedVectorWidth width(narrow ? 128 : 512);
                auto nr = MakePass(c.pass);
                gDebugManager->ClearLogLines();
                if (inPlace) {
                    out[narrow] = source;
                    const CXRect r(0, 0, c.width, c.height);
                    uint16_t* image = out[narrow].data();
                    const int32_t result = c.pass.second ? int32_t(nr->Run2P(image, r, c.width, image, r, c.width))
                                                         : nr->Run(image, r, c.width, image, r, c.width);
                    ASSERT_EQ(result, 1) << c.name;
                    canaries[narrow] = true;
                } else {
                    const sRun run = RunPass(*nr, c.pass, source, c.width, c.height);
                    ASSERT_EQ(run.result, 1) << c.name;
                    EXPECT_TRUE(run.sourceKept) << c.name;
                    out[narrow] = run.out;
                    canaries[narrow] = run.canariesHold;
                }
                EXPECT_FALSE(lgtest::LogContains("no SIMD pass")) << c.name;
            }
            EXPECT_TRUE(canaries[0] && canaries[1]) << c.name;
            ASSERT_EQ(out[0], out[1]) << c.name << (inPlace ? " in place" : " into a destination");
        }
}

// In place the passes leave the margins as they were, and the row pair above the bottom margin,
// which the whole-image pass and the tiles leave out, gets the scalar result (the pair pass
// reaches it itself); four threads give the same.
TEST(BayerSimdTileLoop, InPlaceFillsTheLastRowPairWithTheScalarResult)
{
    REQUIRE_SSE41();
    const int32_t width = 128, height = 128;
    const std::vector<uint16_t> source = Scene(width, height, 31);
    enum ePath { kSimple, kTiles, kPairs };
    for (ePath path : {kSimple, kTiles, kPairs})
        for (bool second : {false, true}) {
            if (path == kPairs && second)
                continue;
            const bool tiles = path == kTiles;
            std::unique_ptr<ScopedDebugKey> key;
            if (path != kSimple)
                key = std::make_unique<ScopedDebugKey>(tiles ? "NrForceTileLoop" : "NrTwoPass");
            sPass o;
            o.second = second;
            auto simd = MakePass(o);
            o.threads = 4;
            auto bands = MakePass(o);
            o.threads = 1;
            o.simd = false;
            auto scalar = MakePass(o);
            std::vector<uint16_t> a = source, b = source, c = source;
            const CXRect r(0, 0, width, height);
            if (second) {
                ASSERT_TRUE(simd->Run2P(a.data(), r, width, a.data(), r, width));
                ASSERT_TRUE(scalar->Run2P(b.data(), r, width, b.data(), r, width));
                ASSERT_TRUE(bands->Run2P(c.data(), r, width, c.data(), r, width));
            } else {
                ASSERT_EQ(simd->Run(a.data(), r, width, a.data(), r, width), 1);
                ASSERT_EQ(scalar->Run(b.data(), r, width, b.data(), r, width), 1);
                ASSERT_EQ(bands->Run(c.data(), r, width, c.data(), r, width), 1);
                // The private copy is back in natural order: it still holds the source.
                ASSERT_TRUE(std::equal(source.begin(), source.end(), bands->fSrcData));
            }
            EXPECT_EQ(a, c);
            const int32_t m = simd->fMarginY;
            const std::string what =
                std::string(tiles ? "tiles" : path == kPairs ? "pairs" : "simple") + (second ? " second" : " first");
            for (int32_t y = 0; y < height; ++y)
                for (int32_t x = 0; x < width; ++x) {
                    const size_t i = size_t(y) * width + size_t(x);
                    const bool margin = y < m || y >= height - m || x < m || x >= width - m;
                    if (margin) {
                        ASSERT_EQ(a[i], source[i]) << what << " " << y << " " << x;
                    } else if (y >= height - m - 2 && path != kPairs) {
                        ASSERT_EQ(a[i], b[i]) << what << " " << y << " " << x;
                    }
                }
        }
}

// The worked geometry: 1000 x 800, margins 32, kernel 16, a separate 936 x 736 destination. The
// tiles are 64 wide with Skip 32; the last row pair (destination rows 734 and 735), which the
// tiles leave out, is written too, and nothing past the destination.
TEST(BayerSimdTileLoop, WorkedGeometryWritesTheWholeDestination)
{
    REQUIRE_SSE41();
    ScopedDebugKey tiles("NrForceTileLoop");
    ScopedDebugKey time("TimeNr", 2);
    sPass o;
    o.threads = 4;
    auto nr = MakePass(o);
    ASSERT_EQ(nr->fMarginX, 32);
    const std::vector<uint16_t> source = Scene(1000, 800, 4);
    gDebugManager->ClearLogLines();
    const sRun r = RunPass(*nr, o, source, 1000, 800);
    EXPECT_TRUE(lgtest::LogContains("W=64 Skip=32 nbOfkernelsInTile=2 Lines/tile=2"));
    ASSERT_EQ(r.out.size(), size_t(936) * 736);
    EXPECT_TRUE(r.canariesHold);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), kUnwritten), 0);
    for (int32_t y : {733, 734, 735})
        EXPECT_EQ(std::count(r.out.begin() + int64_t(y) * 936, r.out.begin() + int64_t(y + 1) * 936, kUnwritten), 0)
            << y;
}

// The second pass's kernel members: the factor keys over the thresholds, the tile pitch 2K + 16.
TEST(BayerSimdTileLoop, SecondPassMembersFromTheFactorKeys)
{
    REQUIRE_SSE41();
    struct sCase {
        const char* name;
        double lumFact;  // "NRsqrtSimdLumfact", or 0 for none
        double lumFactGr;
        int32_t kernel;
    };
    const sCase cases[] = {{"defaults", 0, 0, 16}, {"luma key only", 0.5, 0, 16}, {"both keys", 0.5, 0.25, 32}};
    for (const sCase& c : cases) {
        std::unique_ptr<ScopedDebugKey> lum, lumGr;
        if (c.lumFact > 0)
            lum = std::make_unique<ScopedDebugKey>("NRsqrtSimdLumfact", c.lumFact);
        if (c.lumFactGr > 0)
            lumGr = std::make_unique<ScopedDebugKey>("NRsqrtSimdLumfactGr", c.lumFactGr);
        sPass o;
        o.second = true;
        o.kernel = c.kernel;
        auto nr = MakePass(o);
        const int32_t size = 2 * nr->fMarginX + 64;
        RunPass(*nr, o, Scene(size, size, 1), size, size);
        const double lf = c.lumFact > 0 ? c.lumFact : 0.4082482904638631;
        const double lfGr = c.lumFactGr > 0 ? c.lumFactGr : lf;
        EXPECT_DOUBLE_EQ(nr->fP2LumaThr, lf * nr->fLumaRelThr) << c.name;
        EXPECT_DOUBLE_EQ(nr->fP2LumaGrThr, lfGr * nr->fLumaGrRelThr) << c.name;
        EXPECT_DOUBLE_EQ(nr->fP2Diff14Thr, 2.0 * nr->fDiff14Thr) << c.name;
        EXPECT_DOUBLE_EQ(nr->fP2RdRdAtBlueAvgThr, 4.0 * nr->fRdRdAtBlueRelThr) << c.name;
        EXPECT_EQ(nr->fP2TilePitch, 2 * c.kernel + 16) << c.name;
        EXPECT_EQ(nr->fP2TileWidth, 16) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// The pair-accumulating first pass

// Accumulators of a whole image in natural order, for the model.
struct sSums {
    int32_t width = 0;
    std::vector<uint32_t> sum, count;
    sSums(int32_t w, int32_t h) : width(w), sum(size_t(w) * size_t(h)), count(sum.size()) {}
    void Add(int32_t y, int32_t x, uint16_t v)
    {
        sum[size_t(y) * width + size_t(x)] += v;
        ++count[size_t(y) * width + size_t(x)];
    }
};

// One kernel call on zeroed accumulators: every accumulator of the image (the call's own
// group, its row pair to the right, the row pairs below, and all that it must not touch) holds
// exactly what the model adds.
TEST(BayerSimdPairPass, KernelMatchesTheModel)
{
    REQUIRE_SSE41();
    int32_t calls = 0;
    uint64_t passing = 0;
    for (bool ss : {true, false})
        for (int32_t k : {16, 32})
            for (eData kind : {eData::kSpecials, eData::kSmooth, eData::kUniform})
                for (uint32_t seed = 1; seed <= 3; ++seed) {
                    const int32_t width = 2 * k + 80, height = k + 8;
                    const int32_t x0 = k + 32, y0 = 2;
                    const std::vector<uint16_t> natural = MakeSamples(kind, size_t(width) * height, seed * 31 + k);
                    std::mt19937 rng(seed + (ss ? 100 : 200) + uint32_t(k));
                    const S::sP1Limits lim = RandomLimits(rng, kind);
                    CAligned work(natural.size() + 16);
                    std::copy(natural.begin(), natural.end(), work.Data());
                    S::SimdDeinterleave(work.Data(), width, height, width, false);
                    const int32_t accPitch = width * 3 / 8;
                    std::vector<S::sPairVec> acc(size_t(accPitch) * height);
                    S::sP1Args a;
                    a.inPitch = width;
                    a.kernX = a.kernY = k;
                    (ss ? S::SIMD2PassKernel_SS : S::SIMD2PassKernel)(a, work.Data() + y0 * width + x0,
                                                                    acc.data() + y0 * accPitch + x0 * 3 / 8,
                                                                    accPitch, lim);
                    sSums want(width, height);
                    M::PairPass(
                        ss, k, k, lim,
                        [&](int32_t l, int32_t c) { return natural[size_t(y0 + l) * width + size_t(x0 + c)]; },
                        [&](int32_t l, int32_t c, uint16_t v) { want.Add(y0 + l, x0 + c, v); });
                    uint64_t pairs = 0;
                    for (int32_t y = 0; y < height; ++y)
                        for (int32_t x = 0; x < width; ++x) {
                            const S::sPairVec* line = acc.data() + y * accPitch;
                            ASSERT_EQ(S::PairSum(line, x), want.sum[size_t(y) * width + size_t(x)])
                                << "ss " << ss << " k " << k << " kind " << int(kind) << " at " << y << "," << x;
                            ASSERT_EQ(S::PairCount(line, x), want.count[size_t(y) * width + size_t(x)])
                                << "ss " << ss << " k " << k << " kind " << int(kind) << " at " << y << "," << x;
                            pairs += want.count[size_t(y) * width + size_t(x)];
                        }
                    passing += pairs - 32;  // less the block's own samples
                    ++calls;
                }
    EXPECT_EQ(calls, 36);
    EXPECT_GT(passing, 36u * 64) << "too few pairs passed to show the pair rules";
}

// The wide pair kernels against four calls of the SSE4.1 kernel of the same form, on
// accumulators that already hold arbitrary values: every accumulator vector of the image equal
// (the four calls' windows overlap, so each sum gathers from several of them). Samples at the
// lanes' extremes, smooth fields, random ones; limits up to ones negative as signed 16-bit.
TEST(BayerSimdPairPass, WideKernelGivesFourNarrowCalls)
{
    REQUIRE_AVX512();
    int32_t compared = 0;
    for (int32_t k : {16, 32, 64})
        for (eData kind : {eData::kSpecials, eData::kSmooth, eData::kUniform})
            for (uint32_t seed = 1; seed <= 2; ++seed) {
                const sWideSamples w(k, kind, seed * 17 + 3);
                CAligned image = w.GroupLayout();
                const uint16_t* in = image.Data() + w.First();
                const int32_t accPitch = w.width * 3 / 8;
                std::mt19937 rng(seed * 7 + uint32_t(k));
                std::vector<S::sPairVec> start(size_t(accPitch) * size_t(w.height));
                for (S::sPairVec& v : start)
                    for (uint32_t& x : v.w)
                        x = rng();
                for (bool ss : {true, false}) {
                    const S::sP1Limits lim = RandomLimits(rng, kind);
                    S::sP1Args a;
                    a.kernX = a.kernY = k;
                    a.inPitch = w.width;
                    std::vector<S::sPairVec> wide = start, narrow = start;
                    const int64_t at = int64_t(w.y) * accPitch + w.x * 3 / 8;
                    (ss ? S::SIMDWide2PassKernel_SS : S::SIMDWide2PassKernel)(a, in, wide.data() + at, accPitch, lim);
                    for (int32_t b = 0; b < 4; ++b)
                        (ss ? S::SIMD2PassKernel_SS : S::SIMD2PassKernel)(a, in + 16 * b, narrow.data() + at + 6 * b,
                                                                        accPitch, lim);
                    size_t first = 0;
                    while (first < wide.size() && std::memcmp(&wide[first], &narrow[first], sizeof(S::sPairVec)) == 0)
                        ++first;
                    ASSERT_EQ(first, wide.size()) << "ss " << ss << " K " << k << " data " << int(kind) << " seed "
                                                  << seed << ": line " << first / size_t(accPitch) << " vector "
                                                  << first % size_t(accPitch);
                    ++compared;
                }
            }
    EXPECT_EQ(compared, 3 * 3 * 2 * 2);
}

// All limits open on a flat field. Kernel 16: a quad inside the region counts itself, 14 in its
// row, 112 above and 112 below, plus its same-group right neighbours twice (239 + 7 - q); every
// quad of the first group of the first row pair 127 (its forward side, and the q quads left of
// lane q in its group give it their B side in place of its missing second counts). Kernel 32
// by the same rule: 991 + 7 - q and 1 + 15 + 7 + 15 x 32 = 503.
TEST(BayerSimdPairPass, PairCountsOfAnOpenWindow)
{
    REQUIRE_SSE41();
    struct sKernel {
        int32_t k, middle, first;
    };
    for (const sKernel& kc : {sKernel{16, 239, 127}, sKernel{32, 991, 503}}) {
        const int32_t k = kc.k, mx = k + 16, my = k + 2;
        const int32_t width = 2 * mx + 6 * k, height = 2 * my + 4 * k;
        CAligned work(size_t(width) * height + 16);
        std::fill_n(work.Data(), size_t(width) * height + 16, uint16_t(1000));
        const int32_t accPitch = width * 3 / 8;
        std::vector<S::sPairVec> acc(size_t(accPitch) * height);
        S::sP1Args a;
        a.inPitch = width;
        a.kernX = a.kernY = k;
        const S::sP1Limits open{32767, 32767, 32767, 32767};
        for (int32_t y = my; y < ((height - my) & ~1); y += 2) {
            int32_t col = mx;
            S::SIMD2PassRow(true, a, (width - mx) & ~1, work.Data() + y * width, &col, acc.data() + y * accPitch,
                            accPitch, open);
            EXPECT_EQ(col, width - mx);
        }
        struct sCase {
            const char* name;
            int32_t y, x;
            bool middle;
        };
        const sCase cases[] = {{"middle", my + 2 * k, mx + 2 * k, true}, {"first row pair, first group", my, mx, false}};
        for (const sCase& c : cases)
            for (int32_t site = 0; site < 4; ++site)
                for (int32_t q = 0; q < 8; ++q) {
                    const S::sPairVec* line = acc.data() + (c.y + (site >> 1)) * accPitch;
                    const int32_t x = c.x + 2 * q + (site & 1);
                    const uint16_t n = S::PairCount(line, x);
                    EXPECT_EQ(n, c.middle ? kc.middle + (7 - q) : kc.first)
                        << "K " << k << " " << c.name << " site " << site << " lane " << q;
                    EXPECT_EQ(S::PairSum(line, x), 1000u * n) << "K " << k << " " << c.name << " site " << site;
                }
    }
}

// The whole pass through Run ("NrTwoPass") against the model: every processed quad the model's
// quotient of its accumulated sums, every other destination sample the scalar pass's; the
// caller's source and the samples around the destination as they were.
TEST(BayerSimdPairPass, RunMatchesTheModelAndKeepsTheSource)
{
    REQUIRE_SSE41();
    ScopedDebugKey twoPass("NrTwoPass");
    struct sCase {
        const char* name;
        bool signShift;
        int32_t kernel;
    };
    const sCase cases[] = {{"sign shift K16", true, 16}, {"clamped K16", false, 16}, {"sign shift K32", true, 32}};
    const int32_t width = 208, height = 168;
    // Samples above 32767 in every lane position, so the clamp and the halving both show.
    std::vector<uint16_t> source = Scene(width, height, 21);
    for (int32_t y = 40; y < 120; y += 7)
        for (int32_t x = 40 + y % 16; x < 170; x += 17)
            source[size_t(y) * width + size_t(x)] = uint16_t(32768 + (x * 977 + y) % 32768);
    const std::hash<std::string_view> hash;
    auto hashOf = [&](const std::vector<uint16_t>& v) {
        return hash(std::string_view(reinterpret_cast<const char*>(v.data()), v.size() * 2));
    };
    const size_t sourceHash = hashOf(source);
    for (const sCase& c : cases) {
        sPass o;
        o.signShift = c.signShift;
        o.kernel = c.kernel;
        auto nr = MakePass(o);
        sPass scalarPass = o;
        scalarPass.simd = false;
        auto scalar = MakePass(scalarPass);
        gDebugManager->ClearLogLines();
        const sRun got = RunPass(*nr, o, source, width, height);
        EXPECT_FALSE(lgtest::LogContains("no SIMD pass")) << c.name;
        EXPECT_FALSE(lgtest::LogContains("Simple SIMD")) << c.name;
        EXPECT_EQ(hashOf(source), sourceHash);
        ASSERT_TRUE(got.sourceKept && got.canariesHold) << c.name;
        ASSERT_EQ(got.result, 1) << c.name;
        std::vector<uint16_t> want = RunPass(*scalar, scalarPass, source, width, height).out;

        const int32_t mx = nr->fMarginX, my = nr->fMarginY, k = c.kernel;
        const int32_t w = width - 2 * mx, h = height - 2 * my;
        auto at = [&](int32_t y, int32_t x) {
            const uint16_t v = source[size_t(y) * width + size_t(x)];
            return c.signShift ? v : std::min<uint16_t>(v, 32767);
        };
        int32_t v[4] = {int32_t(nr->fLumaThr * 1.2 / 3), nr->fChannelThr, nr->fPatternThr, nr->fPatternThr2};
        if (c.signShift && std::all_of(v, v + 4, [](int32_t t) { return t > 3; }))
            for (int32_t& t : v)
                t /= 2;
        const S::sP1Limits lim{uint16_t(std::max(v[0], 1)), uint16_t(std::max(v[1], 2)), uint16_t(std::max(v[2], 1)),
                               uint16_t(std::max(v[3], 1))};
        sSums sums(width, height);
        const int32_t rowEnd = (height - my) & ~1, colEnd = (width - mx) & ~1;
        for (int32_t y = my; y < rowEnd; y += 2)
            for (int32_t x = mx; x < colEnd; x += 16)
                M::PairPass(
                    c.signShift, k, k, lim, [&](int32_t l, int32_t col) { return at(y + l, x + col); },
                    [&](int32_t l, int32_t col, uint16_t s) { sums.Add(y + l, x + col, s); });
        int32_t written = 0;
        for (int32_t y = my; y < rowEnd && y - my < h; ++y)
            for (int32_t x = mx; x < colEnd && x - mx < w; ++x) {
                const size_t i = size_t(y) * width + size_t(x);
                want[size_t(y - my) * w + size_t(x - mx)] =
                    sums.count[i] == 0 ? at(y, x) : uint16_t(std::lrintf(float(sums.sum[i]) / float(sums.count[i])));
                ++written;
            }
        EXPECT_GT(written, w * h / 2) << c.name;
        ASSERT_EQ(got.out, want) << c.name;
    }
}

// A cancellation at any check of the accumulating sweep (every 32 rows: after none, one, two ..
// blocks of means are known; the tall image crosses the in-place pass's bands of source lines):
// no destination sample is written, the canaries and the source hold; in place the caller's
// image keeps every sample, those above 32767 too when they are clamped for the kernels.
TEST(BayerSimdPairPass, CancelWritesNothing)
{
    REQUIRE_SSE41();
    ScopedDebugKey twoPass("NrTwoPass");
    struct sCase {
        const char* name;
        bool signShift;
        int32_t kernel, height;
        std::vector<int32_t> checks;
    };
    const sCase cases[] = {{"sign shift K16", true, 16, 136, {1, 2, 3}},
                           {"clamped K16, tall", false, 16, 328, {2, 4, 5, 7, 8}},
                           {"sign shift K32, tall", true, 32, 328, {1, 3, 6, 7}}};
    const int32_t width = 176;
    for (const sCase& c : cases) {
        const std::vector<uint16_t> source = Scene(width, c.height, 5);
        for (int32_t check : c.checks) {
            const std::string what = std::string(c.name) + " at check " + std::to_string(check);
            CCancelAt cancel(check);
            sPass o;
            o.signShift = c.signShift;
            o.kernel = c.kernel;
            o.progress = &cancel;
            const sRun got = RunPass(*MakePass(o), o, source, width, c.height);
            EXPECT_EQ(got.result, 1) << what;
            EXPECT_TRUE(got.sourceKept && got.canariesHold) << what;
            EXPECT_EQ(std::count(got.out.begin(), got.out.end(), kUnwritten), std::ptrdiff_t(got.out.size())) << what;

            CCancelAt inPlaceCancel(check);
            o.progress = &inPlaceCancel;
            auto nr = MakePass(o);
            std::vector<uint16_t> image = source;
            const CXRect r(0, 0, width, c.height);
            EXPECT_EQ(nr->Run(image.data(), r, width, image.data(), r, width), 1) << what;
            EXPECT_EQ(image, source) << what;
            EXPECT_TRUE(std::equal(source.begin(), source.end(), nr->fSrcData)) << what;
        }
    }
}

// In place the pair pass gives the separate destination's result at the source's positions and
// keeps the margins; the private copy still holds the caller's samples afterwards (those above
// 32767 too, which the kernels see clamped), so the scalar fill beside the means reads what it
// reads from a separate source. Tall enough for several bands of source lines.
TEST(BayerSimdPairPass, InPlaceIsTheSeparateDestinationsResult)
{
    REQUIRE_SSE41();
    ScopedDebugKey twoPass("NrTwoPass");
    struct sCase {
        const char* name;
        bool signShift;
        int32_t kernel, width, height, threads;
    };
    const sCase cases[] = {{"clamped K16", false, 16, 208, 300, 1},
                           {"clamped K32, 3 threads", false, 32, 224, 362, 3},
                           {"sign shift K16", true, 16, 176, 290, 1},
                           {"clamped K16, 2 threads", false, 16, 192, 200, 2}};
    for (const sCase& c : cases) {
        // Bright samples everywhere, most of all along the bottom and right where the scalar
        // fill reads.
        std::vector<uint16_t> source = Scene(c.width, c.height, 61);
        for (int32_t y = 0; y < c.height; ++y)
            for (int32_t x = 0; x < c.width; ++x)
                if ((x * 7 + y * 3) % 11 == 0 || ((y > c.height - 60 || x > c.width - 60) && (x + y) % 3 == 0))
                    source[size_t(y) * c.width + size_t(x)] = uint16_t(33000 + (x * 131 + y * 17) % 30000);
        sPass o;
        o.signShift = c.signShift;
        o.kernel = c.kernel;
        o.threads = c.threads;
        auto separate = MakePass(o);
        gDebugManager->ClearLogLines();
        const sRun want = RunPass(*separate, o, source, c.width, c.height);
        ASSERT_EQ(want.result, 1) << c.name;
        auto nr = MakePass(o);
        std::vector<uint16_t> image = source;
        const CXRect r(0, 0, c.width, c.height);
        ASSERT_EQ(nr->Run(image.data(), r, c.width, image.data(), r, c.width), 1) << c.name;
        EXPECT_FALSE(lgtest::LogContains("no SIMD pass")) << c.name;
        EXPECT_FALSE(lgtest::LogContains("in place with width")) << c.name;
        EXPECT_TRUE(std::equal(source.begin(), source.end(), nr->fSrcData)) << c.name;
        const int32_t mx = nr->fMarginX, my = nr->fMarginY;
        const int32_t w = c.width - 2 * mx, h = c.height - 2 * my;
        for (int32_t y = 0; y < c.height; ++y)
            for (int32_t x = 0; x < c.width; ++x) {
                const size_t i = size_t(y) * c.width + size_t(x);
                const bool inside = y >= my && y < my + h && x >= mx && x < mx + w;
                const uint16_t expected = inside ? want.out[size_t(y - my) * w + size_t(x - mx)] : source[i];
                ASSERT_EQ(image[i], expected) << c.name << " " << y << " " << x;
            }
    }
}

// ---------------------------------------------------------------------------------------------
// Tiles that serve many rows ("loopy")

// The one-line loop in place, as the second stage of a 2x1-dim pass runs it. With "loopy" one
// tile of 2K + 7 lines serves 2K + 2 rows: every row pair it covers is the model's one-line
// result, the rows it does not reach keep their samples, and where both forms reach they agree.
TEST(BayerSimdTileLoop, LoopyOneLineTilesServeManyRowsPerFill)
{
    REQUIRE_SSE41();
    struct sCase {
        const char* name;
        bool signShift, igp;
        int32_t kernel;
        int32_t threads;
    };
    const sCase cases[] = {{"sign shift, igp, K16", true, true, 16, 1},
                           {"clamped, K16, 3 threads", false, false, 16, 3},
                           {"sign shift, K32", true, false, 32, 2}};
    const int32_t width = 208, height = 230;
    const std::vector<uint16_t> source = Scene(width, height, 17);
    for (const sCase& c : cases) {
        sPass o;
        o.twoByOne = true;
        o.signShift = c.signShift;
        o.igp = c.igp;
        o.kernel = c.kernel;
        o.threads = c.threads;
        auto base = MakePass(o);
        struct sLine {
            S::sP1Limits lim;
            int32_t marginX = 0;
        };
        auto run = [&](bool loopy, std::vector<uint16_t>& buf) {
            std::unique_ptr<ScopedDebugKey> key;
            if (loopy)
                key = std::make_unique<ScopedDebugKey>("loopy");
            CBayerNoiseReduction line(*base, buf.data(), width, width, height, buf.data(), width, width, height);
            line.Init1POldBiasScale();
            line.SetThreadCount(c.threads);
            EXPECT_TRUE(line.fOwnsSrcCopy) << c.name;
            EXPECT_TRUE(line.SIMDTileLoop_1D()) << c.name;
            return sLine{TileLimits(line, 0.6), line.fMarginX};
        };
        std::vector<uint16_t> loopy = source, plain = source;
        const sLine got = run(true, loopy);
        run(false, plain);
        const S::sP1Limits lim = got.lim;
        const int32_t k = c.kernel, mx = got.marginX;
        // Loopy rows: fills at K, K + (2K + 2), .. below (height - (2K + 7) + 4) rounded to even.
        std::vector<bool> loopyRow(size_t(height), false), plainRow(size_t(height), false);
        for (int32_t y = k; y < ((height - (2 * k + 7) + 4) & ~1); y += 2 * k + 2)
            for (int32_t r = y; r < y + 2 * k + 2 && r < height; ++r)
                loopyRow[size_t(r)] = true;
        for (int32_t y = k; y < ((height - 6) & ~1); y += 2)
            plainRow[size_t(y)] = plainRow[size_t(y + 1)] = true;
        const int32_t xMaxTile = std::min(width - 16, width - mx);
        auto clamped = [&](int32_t y, int32_t x) {
            const uint16_t v = source[size_t(y) * width + size_t(x)];
            return c.signShift ? v : std::min<uint16_t>(v, 32767);
        };
        int32_t blocks = 0;
        for (int32_t y = 0; y < height; y += 2)
            for (int32_t x = 0; x < width; x += 16) {
                const bool tile = x >= mx && x < xMaxTile;
                uint16_t model[2][16];
                if (tile && loopyRow[size_t(y)]) {
                    const M::tSample at = [&](int32_t l, int32_t col) { return clamped(y + l, x + col); };
                    M::FirstPass(M::sP1Form{false, c.signShift, c.igp, true, false}, k, k, lim, at, model);
                    ++blocks;
                }
                for (int32_t r = 0; r < 2; ++r)
                    for (int32_t col = 0; col < 16 && x + col < width; ++col) {
                        const size_t i = size_t(y + r) * width + size_t(x + col);
                        const uint16_t want = tile && loopyRow[size_t(y)] ? model[r][col] : source[i];
                        ASSERT_EQ(loopy[i], want) << c.name << " " << y + r << " " << x + col;
                        if (loopyRow[size_t(y)] && plainRow[size_t(y)]) {
                            ASSERT_EQ(loopy[i], plain[i]) << c.name << " " << y + r << " " << x + col;
                        }
                    }
            }
        EXPECT_GT(blocks, 100) << c.name;
    }
}

// A 2x1-dim Run with "loopy": both stages take the loopy tiles. The whole destination is written
// and nothing beside it, the source is kept, bands equal one thread, the timing line reports the
// rows per fill, and away from the bottom and right edges (where the two forms reach different
// rows) the result is the one without the key.
TEST(BayerSimdTileLoop, LoopyTwoByOneRun)
{
    REQUIRE_SSE41();
    for (int32_t kernel : {16, 32}) {
        sPass o;
        o.twoByOne = true;
        o.kernel = kernel;
        const int32_t m = kernel + 16;
        const int32_t width = 136 + 2 * m, height = 64 + 2 * m + 2;
        const std::vector<uint16_t> source = Scene(width, height, 23);
        const sRun plain = RunPass(*MakePass(o), o, source, width, height);
        ScopedDebugKey loopy("loopy");
        ScopedDebugKey time("TimeNr", 2);
        gDebugManager->ClearLogLines();
        const sRun one = RunPass(*MakePass(o), o, source, width, height);
        EXPECT_TRUE(lgtest::LogContains("Lines/tile=" + std::to_string(2 * kernel + 2))) << kernel;
        o.threads = 4;
        const sRun four = RunPass(*MakePass(o), o, source, width, height);
        EXPECT_EQ(one.result, 1) << kernel;
        EXPECT_TRUE(one.sourceKept && one.canariesHold) << kernel;
        EXPECT_EQ(std::count(one.out.begin(), one.out.end(), kUnwritten), 0) << kernel;
        EXPECT_EQ(one.out, four.out) << kernel;
        EXPECT_NE(one.out, plain.out) << kernel;
        // The first row each form leaves out, along the lines of a stage of the given height:
        // loopy fills of 2K + 2 rows from K below (height - 2K - 3) rounded to even, or row
        // pairs up to the last whose ten-line tile fits (the first stage also stops K rows
        // above the bottom).
        auto reached = [&](int32_t lines, bool first) {
            int32_t loopyEnd = kernel;
            for (int32_t y = kernel; y < ((lines - 2 * kernel - 3) & ~1); y += 2 * kernel + 2)
                loopyEnd = y + 2 * kernel + 2;
            const int32_t plainEnd = first ? std::min(lines - 5, (lines - 1 - kernel) & ~1) : (lines - 6) & ~1;
            return std::min(loopyEnd, plainEnd);
        };
        // The second stage's window reaches K + 2 samples along the original columns.
        const int32_t sameRows = reached(height, true) - (kernel + 4) - m;
        const int32_t sameCols = reached(width, false) - m;
        ASSERT_GT(sameRows, 8) << kernel;
        ASSERT_GT(sameCols, 64) << kernel;
        for (int32_t y = 0; y < sameRows; ++y)
            for (int32_t x = 0; x < sameCols; ++x)
                ASSERT_EQ(one.out[size_t(y) * 136 + size_t(x)], plain.out[size_t(y) * 136 + size_t(x)])
                    << kernel << " " << y << " " << x;
    }
}

// ---------------------------------------------------------------------------------------------
// The scalar border fill ("NrScalarFill")

// In place, the fill gives the bands around the tiles the scalar result (the first pass with a
// 32 x 28 window, the second with its own), leaves the rest of the margins as they were, and
// the tiles then overwrite what lies inside the margins: that area is the same as without the
// key. The reference is the scalar pass of an object whose margins are 18, run in place. With a
// separate destination everything the fill writes is overwritten. A cancel at the fill's first
// check leaves the tiles out.
TEST(BayerSimdTileLoop, ScalarBorderFillBands)
{
    REQUIRE_SSE41();
    struct sCase {
        const char* name;
        bool second, sqrt;
    };
    const sCase cases[] = {{"first", false, true}, {"second, square root", true, true}, {"second, linear", true, false}};
    const int32_t width = 128, height = 128;
    const std::vector<uint16_t> source = Scene(width, height, 41);
    const CXRect r(0, 0, width, height);
    ScopedDebugKey tiles("NrForceTileLoop");
    for (const sCase& c : cases) {
        sPass o;
        o.second = c.second;
        o.sqrt = c.sqrt;
        auto inPlace = [&](CBayerNoiseReduction& nr, std::vector<uint16_t>& buf) {
            if (c.second)
                return nr.Run2P(buf.data(), r, width, buf.data(), r, width) ? 1 : 0;
            return nr.Run(buf.data(), r, width, buf.data(), r, width);
        };
        std::vector<uint16_t> plain = source, reference = source;
        ASSERT_EQ(inPlace(*MakePass(o), plain), 1) << c.name;
        {
            ScopedDebugKey mx("NrForceMarginSizeX", 18);
            ScopedDebugKey my("NrForceMarginSizeY", 18);
            sPass s = o;
            s.simd = false;
            auto scalar = MakePass(s);
            ASSERT_EQ(scalar->fMarginX, 18);
            ASSERT_EQ(inPlace(*scalar, reference), 1) << c.name;
        }
        auto fill = std::make_unique<ScopedDebugKey>("NrScalarFill");
        std::vector<uint16_t> filled = source;
        auto nr = MakePass(o);
        ASSERT_TRUE(nr->fScalarFill);
        ASSERT_EQ(inPlace(*nr, filled), 1) << c.name;
        const int32_t m = nr->fMarginX;  // 32 at kernel 16
        const int32_t rowEndA = (height - 1 - m) & ~1;
        const int32_t rightEdge = (width - 17) & ~1, bottomEdge = (height - 17) & ~1;
        // The bands of the quad at (y, x).
        auto inBand = [&](int32_t y, int32_t x) {
            if (!c.second) {
                const int32_t k = 16, centre = k + 2;
                const int32_t xMaxTile = std::min(width - 2 * k, width - m);
                const bool top = y >= 18 && y < centre && x >= 16 && x < rightEdge;
                const bool side = y >= 18 && y < rowEndA && ((x >= 16 && x < k) || (x >= xMaxTile && x < rightEdge));
                return top || side || (y >= rowEndA && y < bottomEdge && x >= 16 && x < rightEdge);
            }
            const int32_t xMaxTile = std::min(width - 16, width - m);
            const bool side = y >= 18 && y < rowEndA &&
                              ((x >= 16 && x < m) || (!c.sqrt && x >= xMaxTile && x < rightEdge));
            return side || (y >= rowEndA && y < bottomEdge && x >= 16 && x < rightEdge);
        };
        int32_t banded = 0;
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x) {
                const size_t i = size_t(y) * width + size_t(x);
                const bool inner = y >= m && y < ((height - m) & ~1) && x >= m && x < ((width - m) & ~1);
                if (inner) {
                    ASSERT_EQ(filled[i], plain[i]) << c.name << " " << y << " " << x;
                } else if (inBand(y & ~1, x & ~1)) {
                    if (x >= 18) {
                        ASSERT_EQ(filled[i], reference[i]) << c.name << " " << y << " " << x;
                        ++banded;
                    }
                } else {
                    ASSERT_EQ(filled[i], source[i]) << c.name << " " << y << " " << x;
                }
            }
        EXPECT_GT(banded, 1000) << c.name;
        EXPECT_NE(filled, plain) << c.name;

        // Cancelled at row 32 of the side band: rows from 34 on keep their samples.
        CCancelAt cancel(1);
        sPass cancelled = o;
        cancelled.progress = &cancel;
        std::vector<uint16_t> stopped = source;
        ASSERT_EQ(inPlace(*MakePass(cancelled), stopped), 1) << c.name;
        EXPECT_TRUE(std::equal(stopped.begin() + 34 * width, stopped.end(), source.begin() + 34 * width)) << c.name;
        EXPECT_NE(stopped, source) << c.name;

        // A separate destination: the same as without the key.
        const sRun withFill = RunPass(*MakePass(o), o, source, width, height);
        fill.reset();
        const sRun without = RunPass(*MakePass(o), o, source, width, height);
        EXPECT_TRUE(withFill.canariesHold && withFill.sourceKept) << c.name;
        EXPECT_EQ(withFill.out, without.out) << c.name;
    }
}

// The fill in 2x1-dim mode: with a separate destination the crop of the two one-line stages
// overwrites it (the same result as without the key, nothing written beside the destination);
// in place its bands enter the first stage's image, the same on four threads as on one.
TEST(BayerSimdTileLoop, ScalarBorderFillInTwoByOne)
{
    REQUIRE_SSE41();
    const int32_t width = 160, height = 144;
    const std::vector<uint16_t> source = Scene(width, height, 43);
    const CXRect r(0, 0, width, height);
    for (bool second : {false, true}) {
        sPass o;
        o.twoByOne = true;
        o.second = second;
        auto inPlace = [&](sPass p) {
            std::vector<uint16_t> buf = source;
            auto nr = MakePass(p);
            const bool ok = second ? nr->Run2P(buf.data(), r, width, buf.data(), r, width)
                                   : nr->Run(buf.data(), r, width, buf.data(), r, width) == 1;
            EXPECT_TRUE(ok) << second;
            return buf;
        };
        const sRun without = RunPass(*MakePass(o), o, source, width, height);
        const std::vector<uint16_t> plainInPlace = inPlace(o);
        ScopedDebugKey fill("NrScalarFill");
        const sRun with = RunPass(*MakePass(o), o, source, width, height);
        EXPECT_TRUE(with.canariesHold && with.sourceKept) << second;
        EXPECT_EQ(with.out, without.out) << second;
        const std::vector<uint16_t> one = inPlace(o);
        o.threads = 4;
        EXPECT_EQ(inPlace(o), one) << second;
        EXPECT_NE(one, plainInPlace) << second;
    }
}

// ---------------------------------------------------------------------------------------------
// The second stage of a 2x1-dim pass in strips

// Checks that a progress object counts, cancelling at the nth (never with 0).
class CCountChecks : public CTaskQueues {
public:
    explicit CCountChecks(int32_t cancelAt = 0) : fAt(cancelAt) { SetTotal(1000); }
    bool IsCancelled() override { return ++fAsked == fAt || (fAt > 0 && fAsked > fAt); }
    int32_t Asked() const { return fAsked; }

private:
    int32_t fAt;
    int32_t fAsked = 0;
};

std::vector<uint16_t> ReadDump(const std::filesystem::path& file, size_t samples)
{
    std::vector<uint16_t> v(samples);
    FILE* f = std::fopen(file.string().c_str(), "rb");
    if (f == nullptr)
        return {};
    const size_t got = std::fread(v.data(), 2, samples, f);
    std::fclose(f);
    return got == samples ? v : std::vector<uint16_t>{};
}

// The second stage as one whole-image pass: the one-line loop of a copy of the object over the
// whole transposed first-stage result t (tw x th), transposed back (th x tw).
std::vector<uint16_t> WholeImageSecondStage(const CBayerNoiseReduction& nr, bool second, std::vector<uint16_t> t,
                                            int32_t tw, int32_t th, CTaskQueues* progress)
{
    std::vector<uint16_t> copy(t.size());
    CBayerNoiseReduction line(nr, copy.data(), tw, tw, th, t.data(), tw, tw, th);
    line.fOwnsSrcCopy = true;
    line.fProgress = progress;
    if (progress != nullptr)
        line.SetThreadCount(1);  // where a cancel stops does not depend on the other threads
    line.Init1POldBiasScale();
    EXPECT_TRUE(second ? line.SIMDTileLoopP2_1D() : line.SIMDTileLoop_1D());
    std::vector<uint16_t> back(t.size());
    for (int32_t y = 0; y < th; ++y)
        for (int32_t x = 0; x < tw; ++x)
            back[size_t(x) * th + size_t(y)] = t[size_t(y) * tw + size_t(x)];
    return back;
}

// The column stage of both 2x1-dim passes runs over strips of columns transposed into a strip
// buffer and back. Against the stage over the whole transposed image (the first stage's result
// from the "transposed" dump): the same destination for strips of odd numbers of fills and the
// smallest ones (where a strip's windows reach into both neighbours), sizes that are no
// multiple of 16, kernels 16 to 64, the loopy fills, one and several threads, in place and into
// a destination; a run without the dumps gives the same. A cancel inside the column stage (on
// one thread) leaves what the whole-image stage cancelled at the same check leaves.
TEST(BayerSimdTileLoop, TwoByOneColumnStripsGiveTheWholeImageStage)
{
    REQUIRE_SSE41();
    struct sCase {
        const char* name;
        bool second, signShift, igp, sqrt;
        int32_t kernel, width, height, threads, stripFills;
        bool inPlace = false, loopy = false;
        std::vector<int32_t> cancels = {};  // checks of the column stage to cancel at (one thread)
    };
    const sCase cases[] = {
        {"first K16", false, true, true, true, 16, 250, 186, 1, 13, false, false, {1, 2, 5}},
        {"first K16 in place, 3 threads", false, true, true, true, 16, 234, 202, 3, 17, true},
        {"first K32 clamped, smallest strips", false, false, false, true, 32, 282, 234, 2, 1},
        {"first K64 in place", false, true, true, true, 64, 410, 346, 4, 29, true},
        {"first K16 loopy", false, true, false, true, 16, 266, 218, 2, 1, false, true},
        {"second K16 one-line", true, true, true, true, 16, 250, 186, 1, 13, false, false, {1, 3}},
        {"second K32 two-dim in place", true, false, false, true, 32, 282, 250, 3, 7, true, false, {2}},
        {"second K16 linear", true, true, true, false, 16, 218, 202, 1, 5},
        {"second K64 clamped", true, false, true, true, 64, 410, 346, 2, 11},
    };
    for (const sCase& c : cases) {
        std::unique_ptr<ScopedDebugKey> loopy;
        if (c.loopy)
            loopy = std::make_unique<ScopedDebugKey>("loopy");
        ScopedDebugKey strips("BayerNrStripFills", c.stripFills);
        sPass o;
        o.second = c.second;
        o.signShift = c.signShift;
        o.igp = c.igp;
        o.sqrt = c.sqrt;
        o.kernel = c.kernel;
        o.twoByOne = true;
        o.threads = c.threads;
        const std::vector<uint16_t> source = Scene(c.width, c.height, 71);
        const CXRect r(0, 0, c.width, c.height);
        // The destination of a run: the crop of a separate one, or the caller's whole image.
        auto run = [&](CBayerNoiseReduction& nr) {
            if (!c.inPlace)
                return RunPass(nr, o, source, c.width, c.height).out;
            std::vector<uint16_t> image = source;
            const bool ok = c.second ? nr.Run2P(image.data(), r, c.width, image.data(), r, c.width)
                                     : nr.Run(image.data(), r, c.width, image.data(), r, c.width) == 1;
            EXPECT_TRUE(ok) << c.name;
            EXPECT_TRUE(std::equal(source.begin(), source.end(), nr.fSrcData)) << c.name;
            return image;
        };
        // The same from the whole-image column stage over the transposed first stage.
        const int32_t tw = c.height, th = c.width;
        auto reference = [&](const CBayerNoiseReduction& nr, const std::vector<uint16_t>& t, CTaskQueues* progress) {
            const std::vector<uint16_t> full = WholeImageSecondStage(nr, c.second, t, tw, th, progress);
            if (c.inPlace)
                return full;
            const int32_t mx = nr.fMarginX, my = nr.fMarginY, w = c.width - 2 * mx, h = c.height - 2 * my;
            std::vector<uint16_t> crop(size_t(w) * size_t(h));
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < w; ++x)
                    crop[size_t(y) * w + size_t(x)] = full[size_t(y + my) * th + size_t(x + mx)];
            return crop;
        };
        std::vector<uint16_t> t, dumped;
        std::unique_ptr<CBayerNoiseReduction> traced;
        {
            const std::filesystem::path folder = lgtest::FreshDumpFolder();
            ScopedDebugKey dump("DumpNr", 2);
            traced = MakePass(o);
            gDebugManager->ClearLogLines();
            dumped = run(*traced);
            EXPECT_FALSE(lgtest::LogContains("no SIMD pass")) << c.name;
            t = ReadDump(folder / ("transposedW" + std::to_string(tw) + "H" + std::to_string(th) + ".raw"),
                         size_t(tw) * size_t(th));
            ASSERT_FALSE(t.empty()) << c.name;
        }
        // Several strips: each at least the lines the windows reach above.
        const int32_t above = (c.second && !(c.igp && c.sqrt) ? c.kernel + 2 : 4) + c.kernel + 4;
        const int32_t step = c.loopy ? 2 * c.kernel + 2 : 2;
        ASSERT_GT(th - c.kernel, 2 * std::max(c.stripFills * step, above)) << c.name;
        const std::vector<uint16_t> want = reference(*traced, t, nullptr);
        EXPECT_EQ(dumped, want) << c.name;
        auto plain = MakePass(o);
        const std::vector<uint16_t> got = run(*plain);
        ASSERT_EQ(got, want) << c.name;
        // Unfiltered: the first stage's own samples.
        EXPECT_NE(got, reference(*traced, std::vector<uint16_t>(t.size(), 0), nullptr)) << c.name;
        if (c.cancels.empty())
            continue;
        // The first stage's checks: those of a whole run less the column stage's.
        o.threads = 1;
        CCountChecks all;
        o.progress = &all;
        run(*MakePass(o));
        CCountChecks column;
        reference(*traced, t, &column);
        const int32_t firstStage = all.Asked() - column.Asked();
        ASSERT_GT(column.Asked(), c.cancels.back()) << c.name;
        for (int32_t k : c.cancels) {
            CCountChecks atRun(firstStage + k), atReference(k);
            o.progress = &atRun;
            auto nr = MakePass(o);
            EXPECT_EQ(run(*nr), reference(*traced, t, &atReference)) << c.name << " cancel " << k;
        }
    }
}

}  // namespace
