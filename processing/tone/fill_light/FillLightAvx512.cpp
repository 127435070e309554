// The fill light's run loop with AVX-512 (F and BW), sixteen pixels at a time (this file only
// is compiled for it). Every lane does the operations of FillLightRuns::Pixel in the same order
// and precision: luminance and bin in double, the interpolation and the samples in float. The
// bin's division by 65535 is a multiplication by the reciprocal with one exact correction,
// which gives the correctly rounded quotient, so the same double (see ExactBinQuotients). The
// pixels at or past the luminance limit keep their samples; the pixels after the last full
// block take the same formulas under masks, which read and write nothing past the run.
#include "processing/tone/fill_light/FillLightRuns.h"

// GCC 12's AVX-512 headers seed the pass-through operand of their unmasked forms with a
// self-initialised value, which its uninitialised-value warnings report inside the headers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <array>

namespace FillLightRuns {

namespace {

/// Word indices into two concatenated vectors holding the 48 samples of sixteen pixels: sample
/// c of pixel j into the low word of dword j (the high words are masked off).
constexpr std::array<std::array<int16_t, 32>, 3> kSplitIndex = [] {
    std::array<std::array<int16_t, 32>, 3> index{};
    for (int c = 0; c < 3; ++c)
        for (int j = 0; j < 16; ++j)
            index[size_t(c)][size_t(2 * j)] = int16_t(3 * j + c);
    return index;
}();

/// Word indices from two vectors of sixteen samples in the low words of their 32-bit lanes
/// (R and G) to R0..R15 G0..G15.
constexpr std::array<int16_t, 32> kPairIndex = [] {
    std::array<int16_t, 32> index{};
    for (int i = 0; i < 32; ++i)
        index[size_t(i)] = int16_t(i < 16 ? 2 * i : 32 + 2 * (i - 16));
    return index;
}();

/// Word indices from (R0..R15 G0..G15) and B (in the low words of its 32-bit lanes) to the
/// interleaved samples: words 0-31, then 32-47.
constexpr std::array<std::array<int16_t, 32>, 2> kJoinIndex = [] {
    std::array<std::array<int16_t, 32>, 2> index{};
    for (int part = 0; part < 2; ++part)
        for (int i = 0; i < 32; ++i) {
            const int sample = 32 * part + i, pixel = sample / 3, c = sample % 3;
            index[size_t(part)][size_t(i)] = int16_t(sample < 48 ? (c < 2 ? 16 * c + pixel : 32 + 2 * pixel) : 0);
        }
    return index;
}();

inline __m512i Index(const std::array<int16_t, 32>& index) { return _mm512_loadu_si512(index.data()); }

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

struct sConstants {
    __m512i split[3], pair, join[2], atK, atK1;
    __m512d wR, wG, wB, limit, last;
    __m512 one, fy, fy1, low, high;

    explicit sConstants(const sRun& run)
        : split{Index(kSplitIndex[0]), Index(kSplitIndex[1]), Index(kSplitIndex[2])},
          pair(Index(kPairIndex)), join{Index(kJoinIndex[0]), Index(kJoinIndex[1])},
          atK(_mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 8, 9, 10, 11, 24, 25, 26, 27)),
          atK1(_mm512_setr_epi32(4, 5, 6, 7, 20, 21, 22, 23, 12, 13, 14, 15, 28, 29, 30, 31)), wR(_mm512_set1_pd(run.wR)),
          wG(_mm512_set1_pd(run.wG)), wB(_mm512_set1_pd(run.wB)), limit(_mm512_set1_pd(65536)),
          last(_mm512_set1_pd(double(run.n - 1))), one(_mm512_set1_ps(1)), fy(_mm512_set1_ps(run.fy)),
          fy1(_mm512_set1_ps(1 - run.fy)), low(_mm512_set1_ps(0.1f)), high(_mm512_set1_ps(65535))
    {
    }
};

/// Eight pixels' bins: h clamped to 0..n - 1 (max returns its second operand for a NaN, so
/// every lane's bin is in range; a pixel at or past the limit does not use it), its integer
/// part and fraction, and which are below the luminance limit.
struct sBins8 {
    __m256i k;
    __m256 t;
    __mmask8 below;
};

inline sBins8 Bins8(const sConstants& c, __m256i r, __m256i g, __m256i b)
{
    const __m512d l = _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(_mm512_cvtepi32_pd(r), c.wR),
                                                  _mm512_mul_pd(_mm512_cvtepi32_pd(g), c.wG)),
                                    _mm512_mul_pd(_mm512_cvtepi32_pd(b), c.wB));
    const __mmask8 below = _mm512_cmp_pd_mask(l, c.limit, _CMP_LT_OQ);
    const __m512d h = _mm512_min_pd(_mm512_max_pd(BinQuotients(l), _mm512_setzero_pd()), c.last);
    const __m256i k = _mm512_cvttpd_epi32(h);
    return {k, _mm512_cvtpd_ps(_mm512_sub_pd(h, _mm512_cvtepi32_pd(k))), below};
}

inline __m256i Low(__m512i v) { return _mm512_castsi512_si256(v); }
inline __m256i High(__m512i v) { return _mm512_extracti64x4_epi64(v, 1); }
inline __m512i Join(__m256i lo, __m256i hi) { return _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1); }
inline __m512 Join(__m256 lo, __m256 hi)
{
    return _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(lo)), _mm256_castps_pd(hi), 1));
}

/// The samples of sixteen pixels from p, those in the masks m0 (samples 0-31) and m1 (32-47);
/// the others read as 0. s[c] holds sample c of each pixel in its 32-bit lane.
template <bool kFull>
inline void Samples(const sConstants& c, const uint16_t* p, __mmask32 m0, __mmask32 m1, __m512i* s)
{
    const __m512i v0 = kFull ? _mm512_loadu_si512(p) : _mm512_maskz_loadu_epi16(m0, p);
    const __m512i v1 = kFull ? _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)))
                             : _mm512_maskz_loadu_epi16(m1, p + 32);
    const __mmask32 lowWords = 0x55555555;
    for (int ch = 0; ch < 3; ++ch)
        s[ch] = _mm512_maskz_permutex2var_epi16(lowWords, v0, c.split[ch], v1);
}

/// The chunk's first pass over sixteen pixels: their bins (as byte offsets into the table),
/// fractions and which of them (within pixels) are below the luminance limit.
template <bool kFull>
inline void BinBlock(const sConstants& c, const uint16_t* p, __mmask16 pixels, __mmask32 m0, __mmask32 m1,
                     int32_t* bins, float* fractions, __mmask16* below)
{
    __m512i s[3];
    Samples<kFull>(c, p, m0, m1, s);
    const sBins8 first = Bins8(c, Low(s[0]), Low(s[1]), Low(s[2]));
    const sBins8 second = Bins8(c, High(s[0]), High(s[1]), High(s[2]));
    *below = __mmask16(first.below | (unsigned(second.below) << 8)) & pixels;
    _mm512_store_si512(bins, _mm512_slli_epi32(Join(first.k, second.k), 4));
    _mm512_store_ps(fractions, Join(first.t, second.t));
}

/// The second pass over the same sixteen pixels: the lookups and the new samples of those
/// below the limit, stored within the masks.
template <bool kFull>
inline void GainBlock(const sRun& run, const sConstants& c, uint16_t* p, const float* weightX, __mmask16 pixels,
                      __mmask32 m0, __mmask32 m1, const int32_t* bins, const float* fractions, __mmask16 below)
{
    // Each pixel's 32 bytes at its bin (the four tables at k and at k1; bins holds the byte
    // offsets), pixels m and m + 8 in one register; transposed, each value of the sixteen
    // pixels in order.
    const char* table = reinterpret_cast<const char*>(run.table);
    static_assert(kEntry * sizeof(float) == 16, "an entry is 16 bytes");
    __m512 z[8];
    for (int m = 0; m < 8; ++m) {
        const __m256 a = _mm256_loadu_ps(reinterpret_cast<const float*>(table + bins[m]));
        const __m256 b = _mm256_loadu_ps(reinterpret_cast<const float*>(table + bins[m + 8]));
        z[m] = Join(a, b);
    }
    // Within each 128-bit lane, 4 x 4 transposes: u[v] lanes 0 and 2 hold value v of pixels 0-3
    // and 8-11 (lanes 1 and 3 value v + 4), w[v] the same of pixels 4-7 and 12-15.
    __m512 u[4], w[4];
    for (int half = 0; half < 2; ++half) {
        const __m512* q = z + 4 * half;
        __m512* out = half == 0 ? u : w;
        const __m512 t0 = _mm512_unpacklo_ps(q[0], q[1]), t1 = _mm512_unpackhi_ps(q[0], q[1]);
        const __m512 t2 = _mm512_unpacklo_ps(q[2], q[3]), t3 = _mm512_unpackhi_ps(q[2], q[3]);
        out[0] = _mm512_shuffle_ps(t0, t2, 0x44), out[1] = _mm512_shuffle_ps(t0, t2, 0xEE);
        out[2] = _mm512_shuffle_ps(t1, t3, 0x44), out[3] = _mm512_shuffle_ps(t1, t3, 0xEE);
    }
    const __m512 t = _mm512_load_ps(fractions), t1 = _mm512_sub_ps(c.one, t);
    // Lanes (of four floats) 0 of u, 0 of w, 2 of u, 2 of w: value v; lanes 1, 1, 3, 3: v + 4.
    const auto at = [&](int v) {
        const __m512 k = _mm512_permutex2var_ps(u[v], c.atK, w[v]), k1 = _mm512_permutex2var_ps(u[v], c.atK1, w[v]);
        return _mm512_add_ps(_mm512_mul_ps(k, t1), _mm512_mul_ps(k1, t));
    };
    const __m512 fx = kFull ? _mm512_loadu_ps(weightX) : _mm512_maskz_loadu_ps(pixels, weightX);
    const __m512 fx1 = _mm512_sub_ps(c.one, fx);
    const __m512 top = _mm512_add_ps(_mm512_mul_ps(fx1, at(0)), _mm512_mul_ps(fx, at(1)));
    const __m512 bottom = _mm512_add_ps(_mm512_mul_ps(fx1, at(2)), _mm512_mul_ps(fx, at(3)));
    const __m512 gain = _mm512_add_ps(_mm512_mul_ps(c.fy1, top), _mm512_mul_ps(c.fy, bottom));
    __m512i s[3];
    Samples<kFull>(c, p, m0, m1, s);
    // Each at most 65535: the low words of the 32-bit lanes are the new samples.
    __m512i result[3];
    for (int ch = 0; ch < 3; ++ch) {
        const __m512 v = _mm512_mul_ps(_mm512_cvtepi32_ps(s[ch]), gain);
        const __m512i sample = _mm512_cvttps_epi32(_mm512_min_ps(_mm512_max_ps(v, c.low), c.high));
        result[ch] = _mm512_mask_mov_epi32(s[ch], below, sample);
    }
    const __m512i rg = _mm512_permutex2var_epi16(result[0], c.pair, result[1]);
    const __m512i out0 = _mm512_permutex2var_epi16(rg, c.join[0], result[2]);
    const __m512i out1 = _mm512_permutex2var_epi16(rg, c.join[1], result[2]);
    if constexpr (kFull) {
        _mm512_storeu_si512(p, out0);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 32), _mm512_castsi512_si256(out1));
    } else {
        _mm512_mask_storeu_epi16(p, m0, out0);
        _mm512_mask_storeu_epi16(p + 32, m1, out1);
    }
}

inline __mmask32 First(size_t count) { return count >= 32 ? ~__mmask32(0) : __mmask32((1u << count) - 1); }

}  // namespace

void RunAvx512(const sRun& run, uint16_t* p, size_t count)
{
    const sConstants c(run);
    // Two passes over chunks of pixels, the bins first, then the lookups and the new samples:
    // each pass's chain of dependent steps is short enough for the processor to run many
    // blocks' steps side by side.
    constexpr size_t kChunk = 256;
    alignas(64) int32_t bins[kChunk];
    alignas(64) float fractions[kChunk];
    __mmask16 below[kChunk / 16];
    const __mmask32 all = ~__mmask32(0);
    size_t i = 0;
    while (i + 16 <= count) {
        const size_t blocks = std::min(kChunk, count - i) / 16;
        for (size_t j = 0; j < blocks; ++j)
            BinBlock<true>(c, p + 48 * j, 0xFFFF, all, all, bins + 16 * j, fractions + 16 * j, &below[j]);
        for (size_t j = 0; j < blocks; ++j)
            GainBlock<true>(run, c, p + 48 * j, run.weightX + i + 16 * j, 0xFFFF, all, all, bins + 16 * j,
                            fractions + 16 * j, below[j]);
        i += 16 * blocks;
        p += 48 * blocks;
    }
    if (i < count) {
        const size_t rest = count - i, samples = 3 * rest;
        const __mmask16 pixels = __mmask16((1u << rest) - 1);
        const __mmask32 m0 = First(samples), m1 = First(samples > 32 ? samples - 32 : 0);
        BinBlock<false>(c, p, pixels, m0, m1, bins, fractions, &below[0]);
        GainBlock<false>(run, c, p, run.weightX + i, pixels, m0, m1, bins, fractions, below[0]);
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
