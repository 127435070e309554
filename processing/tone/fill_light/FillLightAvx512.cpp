// The fill light's run loop with AVX-512 (F, BW, DQ and VL), sixteen pixels at a time (this file
// only is compiled for it). Every lane does the operations of FillLightRuns::Pixel in the same
// order and precision: luminance and bin in double, the interpolation and the samples in float.
// The bin's division by 65535 is a multiplication by the reciprocal with one exact correction,
// which gives the correctly rounded quotient, so the same double (see ExactBinQuotients). The
// pixels at or past the luminance limit take a gain of 1, which gives every sample back. One call
// takes a whole row, each pixel's lookups in its own run's table. The pixels after the last full
// block take the same formulas under masks, which read and write nothing past the row. A clamp
// that cannot act for the run's weights or tables (sRun::nonNegative, sRun::bounded) is left out
// of the loop built for them.
#include "processing/tone/fill_light/FillLightRuns.h"

#include "core/foundation/Avx512Intrinsics.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace FillLightRuns {

namespace {

using WordIndex = std::array<int16_t, 32>;
using LaneIndex = std::array<int32_t, 16>;

/// Word indices that put the three samples of each of the eight pixels of a half block into
/// words 0-2 of its 64-bit lane (word 3 is masked off), from 32 words whose word `first` is the
/// half's first sample.
constexpr WordIndex QwordPixels(int first)
{
    WordIndex index{};
    for (int q = 0; q < 8; ++q)
        for (int c = 0; c < 3; ++c)
            index[size_t(4 * q + c)] = int16_t(first + 3 * q + c);
    return index;
}

/// The 48 samples of a block, multiplied in their interleaved order, go back through one
/// _mm512_packus_epi32 (words 0-31: each 128-bit lane takes four dwords of a, then four of b)
/// and one of the last 16 with itself. So a holds samples 8i + j and b samples 8i + 4 + j in
/// dword 4i + j (the low word of each dword; the high words are masked off), from the block's
/// first 32 words.
constexpr WordIndex PackedSamples(int offset)
{
    WordIndex index{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            index[size_t(2 * (4 * i + j))] = int16_t(8 * i + offset + j);
    return index;
}

/// The pixel of each dword of the samples above (a, b) and of the last 16 samples (in order).
constexpr LaneIndex PixelOfSample(int first, int step, int offset)
{
    LaneIndex index{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            index[size_t(4 * i + j)] = (first + step * i + offset + j) / 3;
    return index;
}

constexpr WordIndex kBinPixels[2] = {QwordPixels(0), QwordPixels(8)};
constexpr WordIndex kPackedA = PackedSamples(0), kPackedB = PackedSamples(4);
constexpr LaneIndex kGainA = PixelOfSample(0, 8, 0), kGainB = PixelOfSample(0, 8, 4), kGainC = PixelOfSample(32, 4, 0);

inline __m512i Load(const WordIndex& index) { return _mm512_loadu_si512(index.data()); }
inline __m512i Load(const LaneIndex& index) { return _mm512_loadu_si512(index.data()); }

/// 2^52 and its bits as a double: a 16-bit integer in the low bits of the mantissa adds to it.
constexpr double kBias = 4503599627370496.0;
constexpr int64_t kBiasBits = int64_t(0x4330000000000000);

/// The reciprocal of 65535 scaled by 1024, and 65535 / 1024 (exact), for the bins' quotients.
constexpr double kReciprocal = 1024.0 / 65535;
constexpr double kDivisor = 65535.0 / 1024;

/// round(l x 1024 / 65535) for eight luminances in double, as the division gives it. q =
/// round(l x y) with y the rounded 1024 / 65535 (whose relative error is below 2^-64) is within
/// one unit in the last place of the quotient; the remainder l - q x 65535 / 1024 is then exact
/// (a fused multiply-add), and q + remainder x y rounded once is the correctly rounded quotient
/// (Markstein). ExactBinQuotients keeps l away from underflow and overflow.
inline __m512d BinQuotients(__m512d l)
{
    const __m512d y = _mm512_set1_pd(kReciprocal);
    const __m512d q = _mm512_mul_pd(l, y);
    const __m512d remainder = _mm512_fnmadd_pd(q, _mm512_set1_pd(kDivisor), l);
    return _mm512_fmadd_pd(remainder, y, q);
}

/// The bins' pass over a chunk: luminances, bins and fractions, eight pixels at a time.
struct sBinPass {
    __m512i pixels[2], biased, keepR, keepG, keepB;
    __m512d wR, wG, wB, biasR, biasG, biasB, limit, last;

    // Sample c sits in word c of its lane: the lane as a double is 2^52 + s x 2^(16 c), so its
    // weight is w x 2^(-16 c) and what the product takes off 2^52 x that (both exact: powers of
    // two, and ExactBinQuotients keeps the weights far from underflow).
    explicit sBinPass(const sRun& run)
        : pixels{Load(kBinPixels[0]), Load(kBinPixels[1])}, biased(_mm512_set1_epi64(kBiasBits)),
          keepR(_mm512_set1_epi64(int64_t(0xFFFF00000000FFFF))),
          keepG(_mm512_set1_epi64(int64_t(0xFFFF0000FFFF0000))),
          keepB(_mm512_set1_epi64(int64_t(0xFFFFFFFF00000000))), wR(_mm512_set1_pd(run.wR)),
          wG(_mm512_set1_pd(run.wG * 0x1p-16)), wB(_mm512_set1_pd(run.wB * 0x1p-32)),
          biasR(_mm512_set1_pd(kBias * run.wR)), biasG(_mm512_set1_pd(0x1p36 * run.wG)),
          biasB(_mm512_set1_pd(0x1p20 * run.wB)), limit(_mm512_set1_pd(65536)),
          last(_mm512_set1_pd(double(run.n - 1)))
    {
    }

    /// The luminances of the pixels of half `half` of a block (from the block's words 0-31 for
    /// the first half, 16-47 for the second), in double as the plain loop sums them. One
    /// permutation puts a pixel's three samples into words 0-2 of its 64-bit lane under the top
    /// word of 2^52 (three permutations, one a sample, ran some 1.5% slower); keeping one sample
    /// s (word c) and the top word makes the double 2^52 + s x 2^(16 c), and (2^52 + s x 2^(16 c))
    /// x w 2^(-16 c) - 2^52 x w 2^(-16 c) is s x w exactly, which the fused multiply-add rounds
    /// once, as the plain product is rounded. Only the sign of a zero product can differ (s = 0
    /// with a negative weight gives +0 here, -0 there); no bin, fraction or sample depends on a
    /// zero's sign.
    __m512d Luminances(int half, __m512i words) const
    {
        const __m512i lanes = _mm512_mask_permutexvar_epi16(biased, 0x77777777, pixels[half], words);
        const auto product = [&](__m512i keep, __m512d w, __m512d bias) {
            return _mm512_fmsub_pd(_mm512_castsi512_pd(_mm512_and_si512(lanes, keep)), w, bias);
        };
        return _mm512_add_pd(_mm512_add_pd(product(keepR, wR, biasR), product(keepG, wG, biasG)),
                             product(keepB, wB, biasB));
    }

    /// kHalves halves of blocks (a half: pixels 8 x half .. 8 x half + 7 of a block), l their
    /// luminances and bases 2^52 plus the byte offsets of their pixels' tables. Stores the bins'
    /// entries (the bits of 2^52 plus their byte offsets from the first table), the fractions,
    /// and which pixels are below the luminance limit, step by step over all the halves: each
    /// step's operations are independent, which keeps fewer of them waiting on the one before.
    /// h is clamped to 0 .. n - 1 (max returns its second operand for a NaN, so every lane's bin
    /// is in range; a pixel at or past the limit does not use it); with no weight below 0 no
    /// quotient is, and the clamp at 0 is left out. f = h - trunc(h) is exact, as the plain
    /// loop's h - k, and so are h - f = trunc(h) and the integer 16 trunc(h) + base (below 2^53)
    /// that the FMA makes.
    template <bool kClampLow, int kHalves>
    void Halves(const __m512d (&l)[kHalves], const __m512d (&bases)[kHalves], int64_t* entries, float* fractions,
                __mmask8* below) const
    {
        __m512d h[kHalves], f[kHalves];
        for (int j = 0; j < kHalves; ++j)
            _store_mask8(below + j, _mm512_cmp_pd_mask(l[j], limit, _CMP_LT_OQ));
        for (int j = 0; j < kHalves; ++j) {
            const __m512d q = BinQuotients(l[j]);
            h[j] = _mm512_min_pd(kClampLow ? _mm512_max_pd(q, _mm512_setzero_pd()) : q, last);
        }
        for (int j = 0; j < kHalves; ++j)
            f[j] = _mm512_reduce_pd(h[j], _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        for (int j = 0; j < kHalves; ++j) {
            const __m512d entry = _mm512_fmadd_pd(_mm512_sub_pd(h[j], f[j]), _mm512_set1_pd(16), bases[j]);
            _mm512_store_si512(entries + 8 * j, _mm512_castpd_si512(entry));
            _mm256_store_ps(fractions + 8 * j, _mm512_cvtpd_ps(f[j]));
        }
    }

    /// kBlocks full blocks from their first sample q and first base.
    template <bool kClampLow, int kBlocks>
    void Blocks(const uint16_t* q, const double* bases, int64_t* entries, float* fractions, __mmask8* below) const
    {
        __m512d l[2 * kBlocks], b[2 * kBlocks];
        for (int j = 0; j < 2 * kBlocks; ++j) {
            l[j] = Luminances(j % 2, _mm512_loadu_si512(q + 48 * (j / 2) + 16 * (j % 2)));
            b[j] = _mm512_loadu_pd(bases + 8 * j);
        }
        Halves<kClampLow>(l, b, entries, fractions, below);
    }
};

/// The gains' pass over the same chunk: the lookups, the gains and the new samples.
struct sGainPass {
    __m512i packedA, packedB, gainA, gainB, gainC, pack;
    __m512 one, fy, fy1, high;

    explicit sGainPass(const sRun& run)
        : packedA(Load(kPackedA)), packedB(Load(kPackedB)), gainA(Load(kGainA)), gainB(Load(kGainB)),
          gainC(Load(kGainC)), pack(_mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7)), one(_mm512_set1_ps(1)),
          fy(_mm512_set1_ps(run.fy)), fy1(_mm512_set1_ps(1 - run.fy)), high(_mm512_set1_ps(65535))
    {
    }

    /// The sixteen gains of a block (pixels at or past the limit: 1), from the bins' entries (the
    /// bits of 2^52 plus the byte offsets from table, which unsigned arithmetic takes off again).
    __m512 Gains(uintptr_t table, const float* weightX, __mmask16 pixels, bool full, const int64_t* entries,
                 const float* fractions, __mmask16 below) const
    {
        const uintptr_t origin = table - uint64_t(kBiasBits);
        const auto at = [&](int pixel) {
            return _mm256_loadu_ps(reinterpret_cast<const float*>(origin + uint64_t(entries[pixel])));
        };
        // Each pixel's 32 bytes at its bin (the four tables at k and at k1), pixels m and m + 4
        // of each half block in one register; transposed, each value of the sixteen pixels in
        // order. Gathering them instead (eight 64-bit gathers a block, of the pairs (a, b) and
        // (c, d) at k and at k1 of eight pixels, then one two-source permutation a value) ran some
        // 25% slower, and gathering one block in two, three or four some 5% slower: the gathers'
        // loads cost more than the shuffles they spare.
        static_assert(kEntry * sizeof(float) == 16, "an entry is 16 bytes");
        __m512 z[8];
        for (int m = 0; m < 8; ++m) {
            const int pixel = m / 4 * 8 + m % 4;
            z[m] = _mm512_insertf32x8(_mm512_castps256_ps512(at(pixel)), at(pixel + 4), 1);
        }
        // Within each 128-bit lane, 4 x 4 transposes: u[v] lanes 0 and 2 hold value v of pixels
        // 0-3 and 4-7 (lanes 1 and 3 value v + 4), w[v] the same of pixels 8-11 and 12-15.
        __m512 u[4], w[4];
        for (int half = 0; half < 2; ++half) {
            const __m512* q = z + 4 * half;
            __m512* out = half == 0 ? u : w;
            const __m512 t0 = _mm512_unpacklo_ps(q[0], q[1]), t1 = _mm512_unpackhi_ps(q[0], q[1]);
            const __m512 t2 = _mm512_unpacklo_ps(q[2], q[3]), t3 = _mm512_unpackhi_ps(q[2], q[3]);
            out[0] = _mm512_shuffle_ps(t0, t2, 0x44), out[1] = _mm512_shuffle_ps(t0, t2, 0xEE);
            out[2] = _mm512_shuffle_ps(t1, t3, 0x44), out[3] = _mm512_shuffle_ps(t1, t3, 0xEE);
        }
        const __m512 t = _mm512_load_ps(fractions), t1 = _mm512_sub_ps(one, t);
        // Lanes (of four floats) 0 and 2 of u, then of w: value v; lanes 1 and 3: v + 4 (two
        // lanes of each source, which neither shuffle overwrites).
        const auto value = [&](int v) {
            const __m512 k = _mm512_shuffle_f32x4(u[v], w[v], 0x88), k1 = _mm512_shuffle_f32x4(u[v], w[v], 0xDD);
            return _mm512_add_ps(_mm512_mul_ps(k, t1), _mm512_mul_ps(k1, t));
        };
        const __m512 fx = full ? _mm512_loadu_ps(weightX) : _mm512_maskz_loadu_ps(pixels, weightX);
        const __m512 fx1 = _mm512_sub_ps(one, fx);
        const __m512 top = _mm512_add_ps(_mm512_mul_ps(fx1, value(0)), _mm512_mul_ps(fx, value(1)));
        const __m512 bottom = _mm512_add_ps(_mm512_mul_ps(fx1, value(2)), _mm512_mul_ps(fx, value(3)));
        const __m512 gain = _mm512_add_ps(_mm512_mul_ps(fy1, top), _mm512_mul_ps(fy, bottom));
        return _mm512_mask_mov_ps(one, below, gain);
    }

    /// The new samples of a block's 48, in their interleaved order: sample x gain (exact for a
    /// gain of 1), at most 65535 (min returns its second operand for a NaN), truncated; a NaN,
    /// -inf or anything below 1 truncates to a value the unsigned saturation of the pack turns
    /// into 0, as max(v, 0.1) does in the plain loop. With gains within kGainBound every product
    /// is of a magnitude far below 2^31, the pack's saturation alone makes the clamp at 65535,
    /// and min is left out.
    template <bool kClampHigh>
    void Samples(__m512 gain, __m512i first32, __m256i last16, __m512i* out0, __m256i* out1) const
    {
        const __mmask32 lowWords = 0x55555555;
        const auto scaled = [&](__m512i samples, __m512i pixel) {
            const __m512 v = _mm512_mul_ps(_mm512_cvtepi32_ps(samples), _mm512_permutexvar_ps(pixel, gain));
            return _mm512_cvttps_epi32(kClampHigh ? _mm512_min_ps(high, v) : v);
        };
        const __m512i a = scaled(_mm512_maskz_permutexvar_epi16(lowWords, packedA, first32), gainA);
        const __m512i b = scaled(_mm512_maskz_permutexvar_epi16(lowWords, packedB, first32), gainB);
        const __m512i c = scaled(_mm512_cvtepu16_epi32(last16), gainC);
        *out0 = _mm512_packus_epi32(a, b);
        *out1 = _mm512_castsi512_si256(_mm512_permutexvar_epi64(pack, _mm512_packus_epi32(c, c)));
    }
};

inline __mmask32 First(size_t count) { return count >= 32 ? ~__mmask32(0) : __mmask32((1u << count) - 1); }

}  // namespace

namespace {

template <bool kClampLow, bool kClampHigh>
void Run(const sRun& run, uint16_t* p, size_t count)
{
    const sBinPass bins(run);
    const sGainPass gains(run);
    const uintptr_t table = reinterpret_cast<uintptr_t>(run.table);
    // Two passes over chunks of pixels, the bins first, then the lookups and the new samples:
    // each pass's chain of dependent steps is short enough for the processor to run many
    // blocks' steps side by side.
    // Chunks of 1024 pixels (12 KB of stack for the bins) run some 2% faster than of 256: fewer
    // turns between the passes.
    constexpr size_t kChunk = 1024, kAhead = 768;
    alignas(64) int64_t entries[kChunk];
    alignas(64) float fractions[kChunk];
    // Per block, which pixels are below the luminance limit: each half's eight bits are stored
    // alone, the sixteen are loaded into a mask register straight from memory.
    __mmask16 below[kChunk / 16];
    __mmask8* belowHalves = reinterpret_cast<__mmask8*>(below);
    size_t i = 0;
    while (i + 16 <= count) {
        const size_t blocks = std::min(kChunk, count - i) / 16;
        // Two blocks a step (some 2% faster than one), then the one left of an odd count.
        size_t j = 0;
        for (; j + 2 <= blocks; j += 2) {
            const uint16_t* q = p + 48 * j;
            // The image comes from memory or the last level cache: ask for the samples 768 ahead
            // (prefetches past the end of the image fault nothing). Asking 2304 or 4608 ahead, or
            // for the next chunk during the gains' pass, changed nothing measurable.
            for (size_t line = 0; line < 4; ++line)
                _mm_prefetch(reinterpret_cast<const char*>(q + kAhead + 32 * line), _MM_HINT_T0);
            bins.Blocks<kClampLow, 2>(q, run.tableBase + i + 16 * j, entries + 16 * j, fractions + 16 * j,
                                      belowHalves + 2 * j);
        }
        if (j < blocks)
            bins.Blocks<kClampLow, 1>(p + 48 * j, run.tableBase + i + 16 * j, entries + 16 * j, fractions + 16 * j,
                                      belowHalves + 2 * j);
        for (size_t j = 0; j < blocks; ++j) {
            uint16_t* q = p + 48 * j;
            const __m512 gain = gains.Gains(table, run.weightX + i + 16 * j, 0xFFFF, true, entries + 16 * j,
                                            fractions + 16 * j, _load_mask16(below + j));
            __m512i out0;
            __m256i out1;
            gains.Samples<kClampHigh>(gain, _mm512_loadu_si512(q),
                                      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32)), &out0, &out1);
            _mm512_storeu_si512(q, out0);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + 32), out1);
        }
        i += 16 * blocks;
        p += 48 * blocks;
    }
    if (i < count) {
        const size_t rest = count - i, samples = 3 * rest;
        const __mmask16 pixels = __mmask16((1u << rest) - 1);
        const __mmask32 m0 = First(samples), m16 = First(samples > 16 ? samples - 16 : 0);
        const __mmask16 m32 = __mmask16(First(samples > 32 ? samples - 32 : 0));
        const __mmask8 first = __mmask8(pixels), second = __mmask8(pixels >> 8);
        // The lanes past the count take the first table (and samples of 0, so bin 0): every
        // lookup of the block stays within the tables.
        const __m512d origin = _mm512_set1_pd(kBias);
        const __m512d l[2] = {bins.Luminances(0, _mm512_maskz_loadu_epi16(m0, p)),
                              bins.Luminances(1, _mm512_maskz_loadu_epi16(m16, p + 16))};
        const __m512d bases[2] = {_mm512_mask_loadu_pd(origin, first, run.tableBase + i),
                                  _mm512_mask_loadu_pd(origin, second, run.tableBase + i + 8)};
        bins.Halves<kClampLow>(l, bases, entries, fractions, belowHalves);
        const __m512 gain = gains.Gains(table, run.weightX + i, pixels, false, entries, fractions,
                                        _kand_mask16(_load_mask16(below), pixels));
        __m512i out0;
        __m256i out1;
        gains.Samples<kClampHigh>(gain, _mm512_maskz_loadu_epi16(m0, p), _mm256_maskz_loadu_epi16(m32, p + 32), &out0,
                                  &out1);
        _mm512_mask_storeu_epi16(p, m0, out0);
        _mm256_mask_storeu_epi16(p + 32, m32, out1);
    }
}

}  // namespace

void RunAvx512(const sRun& run, uint16_t* p, size_t count)
{
    if (run.nonNegative)
        run.bounded ? Run<false, false>(run, p, count) : Run<false, true>(run, p, count);
    else
        run.bounded ? Run<true, false>(run, p, count) : Run<true, true>(run, p, count);
}

void LuminancesAvx512(const sRun& run, const uint16_t* p, size_t count, double* l)
{
    const sBinPass bins(run);
    for (size_t i = 0; i < count; i += 16, p += 48) {
        const size_t rest = std::min<size_t>(16, count - i), samples = 3 * rest;
        const __mmask32 m0 = First(samples), m16 = First(samples > 16 ? samples - 16 : 0);
        const __mmask8 first = __mmask8((1u << std::min<size_t>(8, rest)) - 1);
        const __mmask8 second = __mmask8((1u << (rest > 8 ? rest - 8 : 0)) - 1);
        _mm512_mask_storeu_pd(l + i, first, bins.Luminances(0, _mm512_maskz_loadu_epi16(m0, p)));
        _mm512_mask_storeu_pd(l + i + 8, second, bins.Luminances(1, _mm512_maskz_loadu_epi16(m16, p + 16)));
    }
}

void BinQuotientsAvx512(const double* l, double* q, size_t n)
{
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm512_storeu_pd(q + i, BinQuotients(_mm512_loadu_pd(l + i)));
    if (i < n) {
        const __mmask8 m = __mmask8((1u << (n - i)) - 1);
        _mm512_mask_storeu_pd(q + i, m, BinQuotients(_mm512_maskz_loadu_pd(m, l + i)));
    }
}

}  // namespace FillLightRuns
