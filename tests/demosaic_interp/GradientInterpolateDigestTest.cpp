// The scalar gradient interpolator's results held as digests: over a table of small mosaics
// (sizes that are and are not multiples of 8, dark and clipped patches, colour noise) and the
// settings the dispatcher passes (dark level, threshold scale, colour filter off, below and
// above 31, unrefined), the output planes of one object reused for a second, smaller tile,
// and the dispatcher's scalar path over a whole mosaic. Rewrites of the scalar code for speed
// must leave every digest as it is. The dispatcher keeps a thread's interpolator for its next
// call: a call after another gives what it gives on a new thread.

#include "processing/demosaic_interp/GradientInterpolate.h"
#include "processing/demosaic_interp/GradientInterpolatePrivate.h"

#include "InterpTestSupport.h"
#include "demosaic_dcb/DcbScene.h"
#include "support/DebugKeys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

namespace {

/// FNV-1a over 16-bit values.
struct sDigest {
    uint64_t h = 14695981039346656037ull;
    void Add(uint16_t v)
    {
        for (int k = 0; k < 2; ++k) {
            h ^= (v >> (8 * k)) & 0xFF;
            h *= 1099511628211ull;
        }
    }
};

/// The known-truth scene with colour noise, a dark patch (below the dark levels, with zeros)
/// and a clipped patch.
std::vector<uint16_t> TestMosaic(int32_t width, int32_t height, uint32_t seed)
{
    std::vector<uint16_t> m = dcbscene::CScene(width, height, false).Mosaic();
    uint32_t s = seed;
    auto next = [&] {
        s = s * 1664525u + 1013904223u;
        return s >> 8;
    };
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            uint16_t& v = m[size_t(y) * width + x];
            const int32_t noise = int32_t(next() % 2001) - 1000;
            v = uint16_t(std::clamp(int32_t(v) + noise, 0, 65535));
            if (x >= width / 4 && x < width / 4 + 20 && y >= height / 3 && y < height / 3 + 20)
                v = uint16_t(next() % 40);
            if (x >= width / 2 && x < width / 2 + 16 && y >= height / 2 && y < height / 2 + 18)
                v = (next() & 3) != 0 ? 65535 : uint16_t(60000 + next() % 5000);
        }
    return m;
}

/// The valid part of the output planes of one tile.
void AddOutputs(sDigest& d, CGradientInterpolate& g, int32_t w, int32_t h)
{
    const int32_t m = g.GetMargin();
    const int64_t W = g.fWidth;
    for (int32_t y = m; y < h - m; ++y)
        for (int32_t x = m; x < w - m; ++x) {
            const size_t i = size_t(y * W + x);
            d.Add(g.GetLuminance()[i]);
            d.Add(uint16_t(g.GetChromaRed()[i]));
            d.Add(uint16_t(g.GetChromaBlue()[i]));
        }
}

TEST(GradientInterpolateDigest, TilesOfOneObject)
{
    const struct {
        int32_t width, height, darkLevel;
        double thresholdScale;
        int32_t colorFilter;
        bool unrefined;
        uint64_t digest;
    } cases[] = {
        {64, 64, 20, 0, 0, false, 16575569759560482918ull},
        {100, 72, 20, 0, 0, false, 14146789389476384769ull},
        {130, 98, 0, 1.6, 0, false, 16976505607828696492ull},
        {120, 110, 20, 0, 20, false, 14895591283803593936ull},
        {150, 122, 40, 0.5, 20, false, 4942676742391425354ull},
        {160, 150, 20, 0, 35, false, 4839854953132700029ull},
        {110, 90, 20, 0, 0, true, 351175381029934391ull},
        {200, 136, 5, 4, 20, false, 12668260930881963438ull},
        // Wider than the gradient pass takes sites of a row at a time.
        {1100, 120, 20, 0, 20, false, 17933190474293414063ull},
    };
    for (const auto& c : cases) {
        CGradientInterpolate g(c.width, c.height, c.darkLevel, c.thresholdScale);
        ASSERT_TRUE(g.IsValid());
        g.fUnrefined = c.unrefined;
        if (c.colorFilter >= 2)
            g.SetColorFilter(c.colorFilter);
        const int64_t W = g.fWidth;
        sDigest d;
        // A full tile, then a smaller one through the same object (the dispatcher's edge tiles).
        const int32_t sizes[2][2] = {{c.width, c.height}, {c.width - 14, c.height - 10}};
        for (int t = 0; t < 2; ++t) {
            const int32_t w = sizes[t][0], h = sizes[t][1];
            const std::vector<uint16_t> m = TestMosaic(w, h, uint32_t(c.width * 31 + t));
            std::vector<uint16_t> tile(size_t(W) * size_t(g.fHeight), 0);
            for (int32_t y = 0; y < h; ++y)
                std::copy_n(m.begin() + int64_t(y) * w, w, tile.begin() + y * W);
            g.Interpolate(tile.data(), w, h);
            AddOutputs(d, g, w, h);
        }
        EXPECT_EQ(d.h, c.digest) << c.width << "x" << c.height << " cf " << c.colorFilter << " dark "
                                 << c.darkLevel << " scale " << c.thresholdScale;
    }
}

// The dispatcher with the vector code switched off: tiling, gains, the scalar interpolator
// and the conversion (unit and other factors).
TEST(GradientInterpolateDigest, DispatcherScalarPath)
{
    lgtest::ScopedKeys plain{{"nosimd", 1}};
    const struct {
        int32_t width, height;
        int16_t colorFilter;
        double scale;
        uint64_t digest;
    } cases[] = {
        {120, 96, 0, 1, 3022476128331808184ull},
        {166, 130, 20, 1, 9229281116749464337ull},
        {140, 110, 0, 0.7, 1062760384481962314ull},
        {1000, 100, 20, 1, 12744049511743148801ull},
    };
    for (const auto& c : cases) {
        std::vector<uint16_t> mosaic = TestMosaic(c.width, c.height, uint32_t(c.height));
        const int32_t m = GetInterpolationMargin(c.colorFilter);
        const CXRect out(m, m, c.width - m, c.height - m);
        std::vector<uint16_t> rgb;
        interptest::sRun r;
        r.gains = {1.9, 1, 1.4};
        r.colorFilter = c.colorFilter;
        r.darkLevel = 16;
        r.scale = c.scale;
        ASSERT_EQ(interptest::Run(mosaic, c.width, c.height, out, rgb, r), kVarOK);
        sDigest d;
        for (uint16_t v : rgb)
            d.Add(v);
        EXPECT_EQ(d.h, c.digest) << c.width << "x" << c.height << " cf " << c.colorFilter;
    }
}

}  // namespace

namespace {

// The refinement's quotients from a reciprocal against the integer division, at the quotient
// bounds it is used to (magnitudes below 2^17, divisors below 2^16): exact multiples, one
// either side of them, and every numerator around zero for the divisors of the means.
TEST(GradientInterpolateQuotient, MatchesIntegerDivision)
{
    using gradientrefine::TruncatedQuotient;
    auto expect = [](int64_t n, int64_t d) {
        ASSERT_EQ(TruncatedQuotient(double(n), 1.0 / double(d)), int32_t(n / d)) << n << " / " << d;
    };
    const int64_t divisors[] = {1, 2, 3, 5, 6, 7, 8, 255, 4097, 32767, 32768, 65521, 65534, 65535};
    const int64_t quotients[] = {0, 1, 2, 3, 1000, 16383, 16384, 32767, 32768, 65535, 131071};
    for (int64_t d : divisors)
        for (int64_t q : quotients)
            for (int64_t e : {int64_t(-1), int64_t(0), int64_t(1), d - 1})
                for (int64_t sign : {int64_t(1), int64_t(-1)}) {
                    const int64_t n = sign * (q * d + e);
                    if (std::abs(n / d) < 131072)
                        expect(n, d);
                }
    for (int64_t d = 1; d <= 8; ++d)
        for (int64_t n = -(int64_t(1) << 18); n <= (int64_t(1) << 18); n += 1 + (std::abs(n) >> 12))
            expect(n, d);
    // Every mean of up to eight chosen estimates below the cap, as the gradient pass takes it.
    for (int64_t d = 1; d <= 8; ++d)
        for (int64_t n = 0; n <= 65535 * d; ++n)
            if (TruncatedQuotient(double(n), 1.0 / double(d)) != int32_t(n / d))
                FAIL() << n << " / " << d;
}

// The refinement's means over up to eight directions in floats, every numerator whose quotient
// lies within the bound.
TEST(GradientInterpolateQuotient, CountQuotientsInFloats)
{
    for (int32_t d = 1; d <= 8; ++d) {
        const float r = 1.0f / float(d);
        for (int32_t n = -32768 * d; n <= 32768 * d; ++n)
            if (gradientrefine::TruncatedCountQuotient(n, r) != n / d)
                FAIL() << n << " / " << d;
    }
}

// The refinement's sixths of three absolute differences of 16-bit samples, every one of them.
TEST(GradientInterpolateQuotient, SixthOfEveryDistance)
{
    for (int32_t n = 0; n <= 3 * 65535; ++n)
        ASSERT_EQ(gradientrefine::SixthOf(n), n / 6) << n;
}

// The colour filter's edge test without a branch per neighbour against the test as first
// written, on a plane of 40 x 9 sites whose middle row is tested: every direction word's
// neighbour bits with counts 0, 1, 2, 3, 7, 8 and 15, the two diagonal-pair words, chroma and
// luminance steps at full scale of either sign (the largest numerators, the divisions by
// counts of 2 and more nearest an integer) and smoothed luminance around the 5% threshold.
TEST(GradientInterpolateEdges, RowMatchesPlainTest)
{
    const int32_t W = 40, H = 9, row = 4;
    const int64_t offsets[8] = {-W, 1, W, -1, 1 - W, 1 + W, W - 1, -1 - W};
    auto plain = [&](const uint16_t* directions, const int16_t* chromaR, const int16_t* chromaB, const uint16_t* lum,
                     const uint16_t* smooth, uint16_t* mask, int64_t i) {
        const uint16_t v = directions[i];
        int32_t sR = 0, sB = 0, sL = 0;
        for (int d = 0; d < 8; ++d)
            if ((v & (1u << d)) != 0) {
                const int64_t n = i + offsets[d];
                sR += chromaR[i] - chromaR[n];
                sB += chromaB[i] - chromaB[n];
                sL += int32_t(lum[i]) - int32_t(lum[n]);
            }
        int32_t e = (v == 0x0250 || v == 0x02A0) ? std::abs(sR + sB) : 0;
        const int32_t count = (v >> 8) & 0x0F;
        if (count != 0)
            e = (e + std::abs(sL)) / count;
        if (e - int32_t(float(smooth[i]) * 0.05f) <= 0)
            mask[i] = 0;
    };
    std::vector<uint16_t> words;
    for (uint32_t bits = 0; bits < 256; bits += 1 + (bits % 7))
        for (uint32_t count : {0u, 1u, 2u, 3u, 7u, 8u, 15u})
            words.push_back(uint16_t(bits | (count << 8)));
    words.push_back(0x0250);
    words.push_back(0x02A0);
    words.push_back(0x02FF);
    words.push_back(0x08FF);
    std::mt19937 random(3);
    const size_t n = size_t(W) * H;
    for (int trial = 0; trial < 60; ++trial) {
        std::vector<uint16_t> directions(n), lum(n), smooth(n), mask(n);
        std::vector<int16_t> chromaR(n), chromaB(n);
        for (size_t i = 0; i < n; ++i) {
            const int32_t kind = trial % 4;
            // Full scale of either sign at the centres and their opposite at the neighbours.
            const bool centre = int32_t(i) / W == row;
            chromaR[i] = kind == 0 ? int16_t(centre ? 32767 : -32768) : int16_t(int32_t(random() % 65536) - 32768);
            chromaB[i] = kind == 1 ? int16_t(centre ? -32768 : 32767) : int16_t(int32_t(random() % 65536) - 32768);
            lum[i] = kind == 2 ? uint16_t(centre ? 65535 : 0) : uint16_t(random() % 65536);
            smooth[i] = kind == 3 ? uint16_t(random() % 64) : uint16_t(random() % 65536);
            mask[i] = uint16_t(1 + random() % 65535);
            directions[i] = words[(size_t(trial) * 37 + i) % words.size()];
        }
        std::vector<uint16_t> want = mask;
        for (int32_t x = 1; x < W - 1; ++x)
            plain(directions.data(), chromaR.data(), chromaB.data(), lum.data(), smooth.data(), want.data(),
                  int64_t(row) * W + x);
        const int64_t at = int64_t(row) * W + 1;
        gradientrefine::ClearFlatEdgesRow(directions.data() + at, chromaR.data() + at, chromaB.data() + at,
                                          lum.data() + at, smooth.data() + at, mask.data() + at, offsets, W - 2);
        for (size_t i = 0; i < n; ++i)
            ASSERT_EQ(mask[i], want[i]) << "trial " << trial << " site " << i << " word " << directions[i];
    }
}

// The colour filter's blend without a test per sample against the blend as first written
// (which skips a mask of 0 and bounds the weight in floats), over every combination of masks
// at and next to their ends and chroma at the extremes, zero and either sign, plus rows where
// the ratio of chroma sizes lands on and beside the weight's bounds 0.5 and 1.
TEST(GradientInterpolateBlend, RowMatchesPlainBlend)
{
    auto plain = [](int32_t F, int32_t G, int32_t H, int16_t& r, int16_t& b) {
        if (F <= 0)
            return;
        const int32_t J = r, K = b;
        const float q = std::clamp(float(std::abs(J) + std::abs(K)) / float(std::abs(G) + std::abs(H) + 1) - 0.5f,
                                   0.0f, 0.5f);
        const int32_t Mw = int32_t(q * 8192);
        const int32_t P = ((4096 - F) * J + F * G) >> 12;
        const int32_t Q = ((4096 - F) * K + F * H) >> 12;
        r = int16_t((J * (4096 - Mw) + Mw * P) >> 12);
        b = int16_t((K * (4096 - Mw) + Mw * Q) >> 12);
    };
    std::vector<uint16_t> mask;
    std::vector<int16_t> fr, fb, cr, cb;
    auto add = [&](int32_t F, int32_t G, int32_t H, int32_t J, int32_t K) {
        mask.push_back(uint16_t(F));
        fr.push_back(int16_t(G));
        fb.push_back(int16_t(H));
        cr.push_back(int16_t(J));
        cb.push_back(int16_t(K));
    };
    const int32_t masks[] = {0, 1, 2048, 4095, 4096};
    const int32_t values[] = {-32768, -32767, -4097, -1, 0, 1, 2, 300, 32766, 32767};
    for (int32_t F : masks)
        for (int32_t G : values)
            for (int32_t H : values)
                for (int32_t J : values)
                    for (int32_t K : {-32768, -1, 0, 7, 32767})
                        add(F, G, H, J, K);
    // |J| + |K| = (|G| + |H| + 1) t for t at and beside 0.5 and 1.
    for (int32_t F : masks)
        for (int32_t d : {1, 2, 3, 255, 4096, 30001, 65535})
            for (int32_t n : {d / 2 - 1, d / 2, d / 2 + 1, d - 1, d, d + 1})
                if (n >= 0 && n <= 65535 && d >= 1) {
                    const int32_t G = std::min(d - 1, 32767), H = d - 1 - G;
                    const int32_t J = std::min(n, 32767), K = -(n - J);
                    if (H <= 32767 && K >= -32768)
                        add(F, -G, H, J, K);
                }
    std::vector<int16_t> wantR = cr, wantB = cb;
    for (size_t i = 0; i < mask.size(); ++i)
        plain(mask[i], fr[i], fb[i], wantR[i], wantB[i]);
    // Row by row of odd lengths, so that the loop's tail is taken too.
    for (size_t at = 0; at < mask.size();) {
        const int32_t n = int32_t(std::min<size_t>(37, mask.size() - at));
        gradientrefine::BlendChromaRow(mask.data() + at, fr.data() + at, fb.data() + at, cr.data() + at,
                                       cb.data() + at, n);
        at += size_t(n);
    }
    for (size_t i = 0; i < mask.size(); ++i) {
        ASSERT_EQ(cr[i], wantR[i]) << "mask " << mask[i] << " filtered " << fr[i] << "," << fb[i] << " case " << i;
        ASSERT_EQ(cb[i], wantB[i]) << "mask " << mask[i] << " filtered " << fr[i] << "," << fb[i] << " case " << i;
    }
}

// The prefilter's ratio rows against GreenRatio site by site, as the gradient pass strings
// them together: the quotients of each pair of greens along the axis shared by the sites on
// both sides of it. Rows of every kind the ratio branches on: dark greens at and beside each
// dark level, no colour (s of 0), flat and gently sloped rows whose r falls on both sides of
// 0.05, steps at full scale, and noise; of odd lengths, so that the loop's tail runs too.
TEST(GradientInterpolateRatios, RowsMatchGreenRatio)
{
    std::mt19937 random(11);
    auto uniform = [&](int32_t lo, int32_t hi) { return lo + int32_t(random() % uint32_t(hi - lo + 1)); };
    // r exactly 0.05 (the flat form's own bound): l and m of 0, o = d / (2 g + d + 1) with
    // 2 g + 1 = 19 d, which rounds as 0.05 does.
    const int32_t exact[] = {1, 3, 101, 1723};
    for (int trial = 0; trial < 400 + 4; ++trial) {
        const int32_t count = 1 + trial % 45;
        const int32_t kind = trial % 8;
        // Greens g[0 .. count + 1] and the colour samples c[0 .. count] between them.
        std::vector<int32_t> g(size_t(count) + 2), c(size_t(count) + 1);
        const int32_t base = uniform(0, 65535), colourBase = uniform(0, 65535);
        for (size_t k = 0; k < g.size(); ++k) {
            switch (kind) {
            case 0:  // noise at full scale
                g[k] = uniform(0, 65535);
                break;
            case 1:  // greens at and around the dark levels
                g[k] = uniform(0, 110);
                break;
            case 2:  // flat
                g[k] = base;
                break;
            case 3:  // steps at full scale
                g[k] = (k / 2) % 2 == 0 ? 0 : 65535;
                break;
            default:  // gentle slopes: r near 0.05
                g[k] = std::clamp(1000 + 40 * int32_t(k) + uniform(-35, 35) * (kind - 3), 0, 65535);
                break;
            }
        }
        for (size_t k = 0; k < c.size(); ++k)
            c[k] = kind == 2 && trial % 16 == 2  ? 0
                   : kind == 2                  ? colourBase
                   : kind == 3                  ? (k % 2 == 0 ? 65535 : 0)
                   : kind >= 4                  ? std::clamp(900 + 30 * int32_t(k) + uniform(-30, 30) * (kind - 3), 0, 65535)
                                                : uniform(0, 65535);
        if (trial >= 400) {
            const int32_t d = exact[trial - 400], green = (19 * d - 1) / 2;
            std::fill(g.begin(), g.end(), green);
            std::fill(c.begin(), c.end(), 3000);
            g[2] = green + d;
        }
        std::vector<float> gf(g.begin(), g.end()), cf(c.begin(), c.end());
        std::vector<float> spread(size_t(count) + 1), share(size_t(count) + 1), out(static_cast<size_t>(count));
        const int32_t dark = kind == 1 ? uniform(1, 100) : int32_t(1 + trial % 100);
        gradientratios::PairQuotientsRow(gf.data(), gf.data() + 1, cf.data(), count + 1, spread.data(), share.data());
        gradientratios::GreenRatiosRow(gf.data() + 1, gf.data(), gf.data() + 2, cf.data(), cf.data() + 1,
                                       spread.data(), share.data(), spread.data() + 1, share.data() + 1, count,
                                       float(dark), out.data());
        for (int32_t k = 0; k < count; ++k) {
            const float want = CGradientInterpolate::GreenRatio(g[size_t(k) + 1], g[size_t(k)], g[size_t(k) + 2],
                                                                c[size_t(k)], c[size_t(k) + 1], dark);
            ASSERT_EQ(std::bit_cast<uint32_t>(out[size_t(k)]), std::bit_cast<uint32_t>(want))
                << "trial " << trial << " site " << k << " of " << count << ": " << out[size_t(k)] << " for " << want;
        }
    }
}

/// The dispatcher's scalar path over a mosaic on a thread of its own (whose kept interpolator
/// is new).
std::vector<uint16_t> OnNewThread(std::vector<uint16_t>& mosaic, int32_t w, int32_t h, const CXRect& out,
                                  const interptest::sRun& r)
{
    std::vector<uint16_t> rgb;
    std::thread([&] { EXPECT_EQ(interptest::Run(mosaic, w, h, out, rgb, r), kVarOK); }).join();
    return rgb;
}

// A call after another on the same thread gives what it gives as the thread's first call,
// whether the earlier call's planes serve it again (same tile size, with other content,
// another colour filter or unrefined) or not (other dark level, threshold scale or size).
// Both paths: the scalar one and the vector one, whose planes come from the blocks a thread
// keeps, most of them handed out uncleared.
TEST(GradientInterpolateDigest, CallAfterAnotherActsAsFirst)
{
    for (const int nosimd : {1, 0}) {
        SCOPED_TRACE(nosimd ? "scalar" : "vector");
        lgtest::ScopedKeys plain{{"nosimd", double(nosimd)}};
        struct sCall {
            int32_t width, height;
            int16_t colorFilter;
            int32_t darkLevel;
            double thresholdScale;
            uint32_t seed;
        };
        const struct {
            const char* name;
            sCall before, after;
        } cases[] = {
            {"same settings, other content", {180, 150, 20, 16, 0, 1}, {180, 150, 20, 16, 0, 2}},
            {"colour filter off after on", {180, 150, 35, 16, 0, 3}, {180, 150, 0, 16, 0, 4}},
            {"colour filter on after off", {180, 150, 0, 16, 0, 5}, {180, 150, 20, 16, 0, 6}},
            {"refined after unrefined", {180, 150, -1, 16, 0, 7}, {180, 150, 20, 16, 0, 8}},
            {"other dark level", {180, 150, 20, 40, 0, 9}, {180, 150, 20, 16, 0, 10}},
            {"other threshold scale", {180, 150, 20, 16, 1.6, 11}, {180, 150, 20, 16, 0, 12}},
            {"smaller source", {200, 170, 20, 16, 0, 13}, {180, 150, 20, 16, 0, 14}},
        };
        auto settings = [](const sCall& c) {
            interptest::sRun r;
            r.gains = {1.9, 1, 1.4};
            r.colorFilter = c.colorFilter;
            r.darkLevel = c.darkLevel;
            r.thresholdScale = c.thresholdScale;
            return r;
        };
        auto outRect = [](const sCall& c) {
            const int32_t m = GetInterpolationMargin(c.colorFilter);
            return CXRect(m, m, c.width - m, c.height - m);
        };
        for (const auto& c : cases) {
            std::vector<uint16_t> first = TestMosaic(c.before.width, c.before.height, c.before.seed);
            std::vector<uint16_t> second = TestMosaic(c.after.width, c.after.height, c.after.seed);
            const std::vector<uint16_t> expected =
                OnNewThread(second, c.after.width, c.after.height, outRect(c.after), settings(c.after));
            std::vector<uint16_t> rgb;
            std::thread([&] {
                std::vector<uint16_t> unused;
                EXPECT_EQ(interptest::Run(first, c.before.width, c.before.height, outRect(c.before), unused,
                                          settings(c.before)),
                          kVarOK);
                EXPECT_EQ(interptest::Run(second, c.after.width, c.after.height, outRect(c.after), rgb,
                                          settings(c.after)),
                          kVarOK);
            }).join();
            EXPECT_TRUE(rgb == expected) << c.name;
        }
    }
}

}  // namespace
