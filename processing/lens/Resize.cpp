#include "processing/lens/Resize.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/PlatformUtilities.h"
#include "core/rawimage/RawImagePreviewServices.h"
#include "core/rawimage/ScannerTIFF.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// GCC 12's AVX-512 headers seed the pass-through operand of their unmasked forms with a
// self-initialised value, which its uninitialised-value warnings report inside the headers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

namespace {

// The first element of v on a 64-byte boundary; v holds 64 bytes more than it is used for.
template <typename T>
T* CacheLineStart(std::vector<T>& v)
{
    const uintptr_t at = reinterpret_cast<uintptr_t>(v.data());
    return v.data() + ((64 - at % 64) % 64) / sizeof(T);
}

// Rounded to nearest, ties down: one more only when the remainder passes the rest.
uint32_t RoundedQuotient(uint32_t s, uint32_t d)
{
    const uint32_t q = s / d, r = s % d;
    return d - r < r ? q + 1 : q;
}

// The plan of one axis: the source size the stages see (exact reductions drop the last
// remainder lines) and the size after the box stage.
void PlanAxis(uint32_t s, uint32_t d, uint32_t& source, uint32_t& intermediate)
{
    uint32_t q = s / d, r = s % d;
    source = s;
    if (r < q) {
        source = q * d;
        intermediate = d;
        return;
    }
    if (uint64_t(2) * d > s) {
        intermediate = s;
        return;
    }
    q = s / d;
    r = s % d;
    uint32_t c = (d - r) < (q + 1) / 2 ? q + 1 : q;
    // The factor whose box grid leaves the smallest remainder; the larger one on a tie.
    uint32_t best = c, chosen = c;
    for (; c > q / 2 && best > 0; --c) {
        const uint32_t m = s % c;
        const uint32_t distance = std::min(m, c - m);
        if (distance < best) {
            best = distance;
            chosen = c;
        }
    }
    intermediate = s / chosen + (chosen - s % chosen < s % chosen ? 1 : 0);
}

// The truncating quotient of a box sum by its sample count, by one multiplication: for a sum
// below 2^53 and a count below 2^32, (sum + 1/2) / count lies at least 1/(2 count) from the
// next integer, far more than the product's rounding error, so truncating it gives
// sum / count exactly (a 64-bit division per sample costs ten times as much).
struct sQuotient {
    explicit sQuotient(uint64_t count) : inverse(1.0 / double(count)) {}
    // Through a signed integer: the unsigned 64-bit conversion takes a branch per value.
    uint16_t operator()(uint64_t sum) const { return uint16_t((double(int64_t(sum)) + 0.5) * inverse); }
    double inverse;
};

uint16_t Clamp(double v, double ceiling)
{
    if (!(v > 0.0))
        return 0;
    return v >= ceiling ? uint16_t(ceiling) : uint16_t(v);
}

void KernelWeights(double t, bool bSpline, double* w)
{
    if (bSpline) {
        const double u = 1.0 - t;
        w[0] = u * u * u / 6.0;
        w[1] = t * t * t / 2.0 - t * t + 2.0 / 3.0;
        w[2] = u * u * u / 2.0 - u * u + 2.0 / 3.0;
        w[3] = t * t * t / 6.0;
        return;
    }
    const double u = 1.0 - t;
    w[0] = -(2.0 / 3.0) * t * u * u;
    w[1] = 1.0 - (7.0 / 3.0) * t * t + (4.0 / 3.0) * t * t * t;
    w[2] = (2.0 / 3.0) * t * u * u - t * t * (2.0 * t - 3.0);
    w[3] = (2.0 / 3.0) * t * t * (t - 1.0);
}


// The two spline passes with four doubles to a vector where the processor has AVX2. Each
// lane computes what the plain loops compute, in the same order (w0 p0 + w1 p1, then + w2 p2,
// then + w3 p3, without fused multiply-adds), so both give the same bits.
bool HasAvx2()
{
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}

#pragma GCC push_options
#pragma GCC target("avx2")

// Four samples as doubles, read as eight bytes.
inline __m256d Load4(const uint16_t* p)
{
    return _mm256_cvtepi32_pd(_mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// Clamped to [0, ceiling], truncated; the four results in the low eight bytes.
inline __m128i Pack4(__m256d v, __m256d ceiling)
{
    v = _mm256_min_pd(_mm256_max_pd(v, _mm256_setzero_pd()), ceiling);
    const __m128i i = _mm256_cvttpd_epi32(v);
    return _mm_packus_epi32(i, i);
}

inline __m256d Taps(const __m256d* w, __m256d p0, __m256d p1, __m256d p2, __m256d p3)
{
    __m256d v = _mm256_mul_pd(w[0], p0);
    v = _mm256_add_pd(v, _mm256_mul_pd(w[1], p1));
    v = _mm256_add_pd(v, _mm256_mul_pd(w[2], p2));
    return _mm256_add_pd(v, _mm256_mul_pd(w[3], p3));
}

// Output pixels [begin, end) of the horizontal pass whose four taps lie inside the line and
// are each followed by one more sample of it: a pixel's three channels are three lanes, and
// the fourth lane (the next pixel's red) is computed and thrown away. The source pixels the
// range reads are widened to doubles once, into scratch (four doubles a pixel), since each
// is read by about four outputs. Each store writes the fourth lane over the next output
// pixel, which the next step writes again; the last pixel of the range is written exactly.
// Widens the source pixels that output pixels [begin, end) read into scratch; returns the
// first of them.
uint32_t WidenLine(const uint16_t* p, const uint32_t* taps, uint32_t begin, uint32_t end, double* scratch)
{
    const uint32_t first = taps[begin] - 2, last = taps[end - 1] + 1;
    for (uint32_t j = first; j <= last; ++j)
        _mm256_storeu_pd(scratch + size_t(j - first) * 4, Load4(p + size_t(j) * 3));
    return first;
}

// Output pixels [from, end) of the range from the widened pixels (first is the first of them).
void HorizontalPixelsAvx2(uint16_t* out, const double* weights, const uint32_t* taps, uint32_t from, uint32_t end,
                          uint32_t first, double ceilingValue, const double* scratch)
{
    const __m256d ceiling = _mm256_set1_pd(ceilingValue);
    const auto value = [&](uint32_t i) {
        const double* wi = weights + size_t(i) * 4;
        const __m256d w[4] = {_mm256_set1_pd(wi[0]), _mm256_set1_pd(wi[1]), _mm256_set1_pd(wi[2]),
                              _mm256_set1_pd(wi[3])};
        const double* q = scratch + size_t(taps[i] - 2 - first) * 4;
        const __m256d v =
            Taps(w, _mm256_loadu_pd(q), _mm256_loadu_pd(q + 4), _mm256_loadu_pd(q + 8), _mm256_loadu_pd(q + 12));
        return _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_max_pd(v, _mm256_setzero_pd()), ceiling));
    };
    uint32_t i = from;
    // Two pixels a step share one narrowing to 16 bits (the shuffle port limits this loop).
    for (; i + 2 < end; i += 2) {
        const __m128i r = _mm_packus_epi32(value(i), value(i + 1));
        uint16_t* o = out + size_t(i) * 3;
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o), r);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 3), _mm_unpackhi_epi64(r, r));
    }
    for (; i < end; ++i) {
        const __m128i one = value(i);
        const __m128i r = _mm_packus_epi32(one, one);
        uint16_t* o = out + size_t(i) * 3;
        if (i + 1 < end) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(o), r);
        } else {
            alignas(16) uint16_t v[8];
            _mm_store_si128(reinterpret_cast<__m128i*>(v), r);
            o[0] = v[0];
            o[1] = v[1];
            o[2] = v[2];
        }
    }
}

// Output pixels [begin, end) of the horizontal pass whose four taps lie inside the line and
// are each followed by one more sample of it: a pixel's three channels are three lanes, and
// the fourth lane (the next pixel's red) is computed and thrown away. The source pixels the
// range reads are widened to doubles once, into scratch (four doubles a pixel), since each
// is read by about four outputs. Each store writes the fourth lane over the next output
// pixel, which the next step writes again; the last pixel of the range is written exactly.
void HorizontalAvx2(const uint16_t* p, uint16_t* out, const double* weights, const uint32_t* taps, uint32_t begin,
                    uint32_t end, double ceilingValue, double* scratch)
{
    const uint32_t first = WidenLine(p, taps, begin, end, scratch);
    HorizontalPixelsAvx2(out, weights, taps, begin, end, first, ceilingValue, scratch);
}

// The first count samples of the vertical pass, four at a time; returns how many it did.
size_t VerticalAvx2(const uint16_t* r0, const uint16_t* r1, const uint16_t* r2, const uint16_t* r3,
                    uint16_t* destination, size_t count, const double* weights, double ceilingValue)
{
    const __m256d ceiling = _mm256_set1_pd(ceilingValue);
    const __m256d w[4] = {_mm256_set1_pd(weights[0]), _mm256_set1_pd(weights[1]), _mm256_set1_pd(weights[2]),
                          _mm256_set1_pd(weights[3])};
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i a = Pack4(Taps(w, Load4(r0 + i), Load4(r1 + i), Load4(r2 + i), Load4(r3 + i)), ceiling);
        const __m128i b =
            Pack4(Taps(w, Load4(r0 + i + 4), Load4(r1 + i + 4), Load4(r2 + i + 4), Load4(r3 + i + 4)), ceiling);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), _mm_unpacklo_epi64(a, b));
    }
    for (; i + 4 <= count; i += 4) {
        const __m128i r = Pack4(Taps(w, Load4(r0 + i), Load4(r1 + i), Load4(r2 + i), Load4(r3 + i)), ceiling);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(destination + i), r);
    }
    return i;
}

#pragma GCC pop_options

// The vertical pass with eight doubles to a vector where the processor has AVX-512, sixteen
// samples a step; each lane as in the plain loop (the file is built without fused
// multiply-adds), the results in range before the narrowing, so it only drops zero bits.
bool HasAvx512()
{
    static const bool available = __builtin_cpu_supports("avx512f");
    return available;
}

#pragma GCC push_options
#pragma GCC target("avx512f")

inline void Load16(const uint16_t* p, __m512d& low, __m512d& high)
{
    const __m512i v = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    low = _mm512_cvtepi32_pd(_mm512_castsi512_si256(v));
    high = _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(v, 1));
}

inline __m256i Limited8(__m512d v, __m512d ceiling)
{
    return _mm512_cvttpd_epi32(_mm512_min_pd(_mm512_max_pd(v, _mm512_setzero_pd()), ceiling));
}

// The horizontal pass as HorizontalAvx2, two output pixels to a vector of eight doubles and
// four a step: pairWeights holds for each pair from begin, tap by tap, the pair's two
// weights four times each. The pixels the steps leave (at least one, so the last is written
// exactly) go as in HorizontalAvx2.
void HorizontalAvx512(const uint16_t* p, uint16_t* out, const double* weights, const double* pairWeights,
                      const uint32_t* taps, uint32_t begin, uint32_t end, double ceilingValue, double* scratch)
{
    // The widening two pixels a step: samples 3j .. 3j + 7 as doubles, the fourth lane of
    // each pixel the next one's red. Pixel last reads up to sample 3 last + 3, so a step of
    // two stays inside the samples of the pixels up to last.
    const uint32_t first = taps[begin] - 2, last = taps[end - 1] + 1;
    const __m512i spread = _mm512_setr_epi64(0, 1, 2, 3, 3, 4, 5, 6);
    uint32_t j = first;
    for (; j + 2 <= last; j += 2) {
        const __m512d v = _mm512_cvtepi32_pd(
            _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + size_t(j) * 3))));
        _mm512_storeu_pd(scratch + size_t(j - first) * 4, _mm512_permutexvar_pd(spread, v));
    }
    for (; j <= last; ++j)
        _mm256_storeu_pd(scratch + size_t(j - first) * 4, Load4(p + size_t(j) * 3));
    const __m512d ceiling = _mm512_set1_pd(ceilingValue);
    const auto pair = [&](uint32_t i, const double* w) {
        const double* q0 = scratch + size_t(taps[i] - 2 - first) * 4;
        const double* q1 = scratch + size_t(taps[i + 1] - 2 - first) * 4;
        const auto tap = [&](int t) {
            return _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_loadu_pd(q0 + 4 * t)),
                                      _mm256_loadu_pd(q1 + 4 * t), 1);
        };
        __m512d v = _mm512_mul_pd(_mm512_loadu_pd(w), tap(0));
        v = _mm512_add_pd(v, _mm512_mul_pd(_mm512_loadu_pd(w + 8), tap(1)));
        v = _mm512_add_pd(v, _mm512_mul_pd(_mm512_loadu_pd(w + 16), tap(2)));
        v = _mm512_add_pd(v, _mm512_mul_pd(_mm512_loadu_pd(w + 24), tap(3)));
        return _mm512_cvttpd_epi32(_mm512_min_pd(_mm512_max_pd(v, _mm512_setzero_pd()), ceiling));
    };
    uint32_t i = begin;
    for (const double* w = pairWeights; i + 4 < end; i += 4, w += 64) {
        // Lane 0 of the narrowing holds pixels i and i + 2, lane 1 pixels i + 1 and i + 3.
        const __m256i r = _mm256_packus_epi32(pair(i, w), pair(i + 2, w + 32));
        const __m128i low = _mm256_castsi256_si128(r), high = _mm256_extracti128_si256(r, 1);
        uint16_t* o = out + size_t(i) * 3;
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o), low);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 3), high);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 6), _mm_unpackhi_epi64(low, low));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 9), _mm_unpackhi_epi64(high, high));
    }
    HorizontalPixelsAvx2(out, weights, taps, i, end, first, ceilingValue, scratch);
}

// The lanes of eight boxes' pair sums (box b's channels in lanes 6b .. 6b + 2 of three vectors)
// gathered by channel: reds 0 .. 5, greens 0 .. 5, blues 0 .. 3 from the first two vectors;
// reds 6 and 7, greens 6 and 7, blues 4 .. 7 from the last two; then reds and greens, and
// blues, from those.
alignas(64) constexpr int32_t kNearChannels[16] = {0, 6, 12, 18, 24, 30, 1, 7, 13, 19, 25, 31, 2, 8, 14, 20};
alignas(64) constexpr int32_t kFarChannels[16] = {20, 26, 21, 27, 10, 16, 22, 28, 0, 0, 0, 0, 0, 0, 0, 0};
alignas(64) constexpr int32_t kRedsGreens[16] = {0, 1, 2, 3, 4, 5, 16, 17, 6, 7, 8, 9, 10, 11, 18, 19};
alignas(64) constexpr int32_t kBlues[16] = {12, 13, 14, 15, 20, 21, 22, 23, 0, 0, 0, 0, 0, 0, 0, 0};

// Boxes [0, n) of two columns each, eight boxes a step as BoxesAvx2 divides them; returns
// how many it did. The sums of a line's columns added to those three columns on (two loads
// of sixteen, one three columns after the other) hold box b's channels in lanes 6b .. 6b + 2,
// which a permute gathers into output order, eight samples from each of three vectors. With
// a source line, that line is the box row's last and is added to the column sums on the way
// (integer sums, so the order of the additions does not count); the sums are not written.
// The reads reach three samples into box n, which the caller keeps out of n, as it keeps the
// last box of a line.
//
// A count of 2^shift (shift at least 0; -1 for other counts) divides by a shift: its inverse
// is exact, so (sum + 1/2) 2^-shift is exact too (the sums stay below 2^31), and it lies in
// the same interval [m 2^shift, (m + 1) 2^shift) as sum, so its truncation is sum >> shift.
//
// With kPlanes the quotients go to three planes of doubles (reds, greens, blues, stride
// apart, box b at b; 64-byte aligned) instead of out: two more permutes gather each step's
// channels, and the values are those out would hold.
template <bool kPlanes>
uint32_t BoxesOfTwoAvx512(const uint32_t* sums, const uint16_t* source, uint16_t* out, double* planes,
                          size_t stride, uint32_t n, double inverseValue, int shift)
{
    const __m512d half = _mm512_set1_pd(0.5), inverse = _mm512_set1_pd(inverseValue);
    const __m128i shiftCount = _mm_cvtsi32_si128(shift);
    // Output sample k of a step comes from lane 6 (k / 3) + k % 3 of the pair sums.
    const __m512i first = _mm512_setr_epi32(0, 1, 2, 6, 7, 8, 12, 13, 14, 18, 19, 20, 24, 25, 26, 30);
    const __m512i rest = _mm512_setr_epi32(15, 16, 20, 21, 22, 26, 27, 28, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m512i nearChannels = _mm512_load_si512(kNearChannels), farChannels = _mm512_load_si512(kFarChannels);
    const __m512i redsGreens = _mm512_load_si512(kRedsGreens), blues = _mm512_load_si512(kBlues);
    const auto quotient8 = [&](__m256i v) {
        return _mm512_cvttpd_epi32(_mm512_mul_pd(_mm512_add_pd(_mm512_cvtepi32_pd(v), half), inverse));
    };
    // The quotients of lanes [0, 16), or with eight of [0, 8) only (the rest left zero).
    const auto quotients = [&](__m512i v, bool eight) {
        if (shift >= 0)
            return _mm512_cvtepi32_epi16(_mm512_srl_epi32(v, shiftCount));
        const __m256i low = quotient8(_mm512_castsi512_si256(v));
        if (eight)
            return _mm512_cvtepi32_epi16(_mm512_zextsi256_si512(low));
        return _mm512_cvtepi32_epi16(
            _mm512_inserti64x4(_mm512_castsi256_si512(low), quotient8(_mm512_extracti64x4_epi64(v, 1)), 1));
    };
    // The source line is asked for ahead as AddColumnsAvx512 asks (48 samples a step).
    const uintptr_t ahead = reinterpret_cast<uintptr_t>(source) + 2048 * sizeof(uint16_t);
    uint32_t b = 0;
    for (; b + 8 <= n; b += 8) {
        const uint32_t* c = sums + size_t(b) * 6;
        const uint16_t* l = source + size_t(b) * 6;
        if (source != nullptr) {
            __builtin_prefetch(reinterpret_cast<const void*>(ahead + size_t(b) * 12), 0, 1);
            __builtin_prefetch(reinterpret_cast<const void*>(ahead + size_t(b) * 12 + 64), 0, 1);
        }
        const auto column = [&](size_t at) {
            const __m512i s = _mm512_loadu_si512(c + at);
            if (source == nullptr)
                return s;
            return _mm512_add_epi32(
                s, _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(l + at))));
        };
        const auto pairs = [&](size_t at) { return _mm512_add_epi32(column(at), column(at + 3)); };
        const __m512i s0 = pairs(0), s1 = pairs(16), s2 = pairs(32);
        if constexpr (kPlanes) {
            // Reds 0 .. 5, greens 0 .. 5 and blues 0 .. 3 from s0 and s1, the rest from s1 and
            // s2; then reds and greens into one vector, blues into another.
            const __m512i near = _mm512_permutex2var_epi32(s0, nearChannels, s1);
            const __m512i far = _mm512_permutex2var_epi32(s1, farChannels, s2);
            const __m512i rg = _mm512_permutex2var_epi32(near, redsGreens, far);
            const __m512i bl = _mm512_permutex2var_epi32(near, blues, far);
            const auto value = [&](__m256i v) {
                if (shift >= 0)
                    return _mm512_cvtepi32_pd(v);
                return _mm512_roundscale_pd(_mm512_mul_pd(_mm512_add_pd(_mm512_cvtepi32_pd(v), half), inverse),
                                            _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
            };
            const __m512i q = shift >= 0 ? _mm512_srl_epi32(rg, shiftCount) : rg;
            const __m512i r = shift >= 0 ? _mm512_srl_epi32(bl, shiftCount) : bl;
            _mm512_store_pd(planes + b, value(_mm512_castsi512_si256(q)));
            _mm512_store_pd(planes + stride + b, value(_mm512_extracti64x4_epi64(q, 1)));
            _mm512_store_pd(planes + 2 * stride + b, value(_mm512_castsi512_si256(r)));
            continue;
        }
        uint16_t* o = out + size_t(b) * 3;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o),
                            quotients(_mm512_permutex2var_epi32(s0, first, s1), false));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16),
                         _mm256_castsi256_si128(quotients(_mm512_permutex2var_epi32(s1, rest, s2), true)));
    }
    return b;
}

// The source line added into (or, at the first line of a box row, written over) the column
// sums, 32 samples a step; the rest of the line as the plain loop.
void AddColumnsAvx512(uint32_t* sums, const uint16_t* source, size_t count, bool first)
{
    // The line is asked for a page (2048 samples) ahead, a cache line per step: the
    // processor's own prefetch stops at every page, and a line of a large image spans several.
    // Past the line's end (often the next line) the address is only prefetched, which never
    // faults, and is formed as a number, not as a pointer. The hint keeps the line in the
    // caches: a non-temporal one sends the source past the last level, which a caller that
    // reads it again (or has just written it) then fetches from memory.
    constexpr size_t kAhead = 2048;
    const uintptr_t base = reinterpret_cast<uintptr_t>(source);
    size_t i = 0;
    for (; i + 32 <= count; i += 32) {
        __builtin_prefetch(reinterpret_cast<const void*>(base + (i + kAhead) * sizeof(uint16_t)), 0, 1);
        __m512i a = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + i)));
        __m512i b = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + i + 16)));
        if (!first) {
            a = _mm512_add_epi32(a, _mm512_loadu_si512(sums + i));
            b = _mm512_add_epi32(b, _mm512_loadu_si512(sums + i + 16));
        }
        _mm512_storeu_si512(sums + i, a);
        _mm512_storeu_si512(sums + i + 16, b);
    }
    for (; i < count; ++i)
        sums[i] = first ? source[i] : sums[i] + source[i];
}

size_t VerticalAvx512(const uint16_t* r0, const uint16_t* r1, const uint16_t* r2, const uint16_t* r3,
                      uint16_t* destination, size_t count, const double* weights, double ceilingValue)
{
    const __m512d ceiling = _mm512_set1_pd(ceilingValue);
    const __m512d w0 = _mm512_set1_pd(weights[0]), w1 = _mm512_set1_pd(weights[1]), w2 = _mm512_set1_pd(weights[2]),
                  w3 = _mm512_set1_pd(weights[3]);
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        __m512d a0, b0, a1, b1, a2, b2, a3, b3;
        Load16(r0 + i, a0, b0);
        Load16(r1 + i, a1, b1);
        Load16(r2 + i, a2, b2);
        Load16(r3 + i, a3, b3);
        __m512d a = _mm512_mul_pd(w0, a0), b = _mm512_mul_pd(w0, b0);
        a = _mm512_add_pd(a, _mm512_mul_pd(w1, a1));
        b = _mm512_add_pd(b, _mm512_mul_pd(w1, b1));
        a = _mm512_add_pd(a, _mm512_mul_pd(w2, a2));
        b = _mm512_add_pd(b, _mm512_mul_pd(w2, b2));
        a = _mm512_add_pd(a, _mm512_mul_pd(w3, a3));
        b = _mm512_add_pd(b, _mm512_mul_pd(w3, b3));
        const __m512i both = _mm512_inserti64x4(_mm512_castsi256_si512(Limited8(a, ceiling)), Limited8(b, ceiling), 1);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + i), _mm512_cvtepi32_epi16(both));
    }
    return i;
}

#pragma GCC pop_options

// The spline passes one output pixel a lane, eight a group, over lines of doubles kept as
// three planes (reds, greens, blues): a pixel's weights then serve its three channels, and
// the taps of a group's eight pixels, which lie within sixteen source pixels of one plane,
// come from one pair of loads by a two-source permute each. These need AVX-512 F, BW and DQ
// (ProcessorHasAvx512); each lane computes as the plain loops do, so the bits are the same.
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl")

// Word k of eight pixels' 24 samples in plane order: reds (k < 8), greens, then blues.
alignas(64) constexpr uint16_t kToPlanes[32] = {0, 3, 6, 9,  12, 15, 18, 21, 1, 4, 7, 10, 13, 16, 19, 22,
                                                2, 5, 8, 11, 14, 17, 20, 23, 0, 0, 0,  0,  0,  0,  0,  0};
// Sample 3l + c of eight pixels from their planes' values packed to 16 bits: reds and blues
// 0 .. 3 in words 0 .. 7, reds and blues 4 .. 7 in words 8 .. 15, greens in words 16 .. 19
// and 24 .. 27 (what a 32-to-16-bit pack of reds and greens with blues leaves, lane by lane).
alignas(64) constexpr uint16_t kFromPlanes[32] = {0, 16, 4, 1, 17, 5, 2, 18, 6, 3, 19, 7, 8, 24, 12, 9,
                                                  25, 13, 10, 26, 14, 11, 27, 15, 0, 0, 0, 0, 0, 0, 0, 0};

// Word permutes that gather channel c of 32 pixels (96 words in three vectors) into pixel
// order: the first takes what the first two vectors hold (words 3j + c below 64), the second
// keeps those and takes the rest from the third.
struct sChannelWords {
    alignas(64) uint16_t first[3][32];
    alignas(64) uint16_t second[3][32];
};
constexpr sChannelWords ChannelWords()
{
    sChannelWords t{};
    for (uint16_t c = 0; c < 3; ++c)
        for (uint16_t j = 0; j < 32; ++j) {
            const uint16_t word = uint16_t(3 * j + c);
            t.first[c][j] = word < 64 ? word : 0;
            t.second[c][j] = word < 64 ? j : uint16_t(32 + word - 64);
        }
    return t;
}
constexpr sChannelWords kChannelWords = ChannelWords();

// Boxes [0, n) (n a multiple of sixteen) of two columns, sixteen a step, for a line of a box
// row whose sums are kept per box and channel in pairSums (three planes of 32-bit sums,
// pairStride apart): the line's samples are gathered by channel, then the two pixels of each
// box summed by a multiply-add of adjacent words against ones, after their top bits are
// flipped, since the multiply-add takes words as signed: each line's sums come out 65536
// low. The first line of a box row writes its sums over pairSums, later ones add theirs; the
// last adds correction (65536 a line) and divides as BoxesOfTwoAvx512 does, writing the
// quotients into planes (three planes of doubles, stride apart) instead. The sums stay far
// within 32 bits while the row's lines number below 2^14.
void PairPlanesAvx512(const uint16_t* source, int32_t* pairSums, size_t pairStride, uint32_t n, bool first,
                      bool last, int32_t correction, double* planes, size_t stride, double inverseValue, int shift)
{
    const __m512d half = _mm512_set1_pd(0.5), inverse = _mm512_set1_pd(inverseValue);
    const __m128i shiftCount = _mm_cvtsi32_si128(shift);
    const __m512i flip = _mm512_set1_epi16(int16_t(0x8000)), ones = _mm512_set1_epi16(1);
    const __m512i lowBy = _mm512_set1_epi32(correction);
    __m512i gather[3], keep[3];
    for (int c = 0; c < 3; ++c) {
        gather[c] = _mm512_load_si512(kChannelWords.first[c]);
        keep[c] = _mm512_load_si512(kChannelWords.second[c]);
    }
    const auto value = [&](__m256i v) {
        if (shift >= 0)
            return _mm512_cvtepi32_pd(v);
        return _mm512_roundscale_pd(_mm512_mul_pd(_mm512_add_pd(_mm512_cvtepi32_pd(v), half), inverse),
                                    _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    };
    // The line is asked for a page ahead as AddColumnsAvx512 asks (96 samples a step).
    const uintptr_t ahead = reinterpret_cast<uintptr_t>(source) + 2048 * sizeof(uint16_t);
    for (uint32_t b = 0; b < n; b += 16) {
        const uint16_t* l = source + size_t(b) * 6;
        for (int k = 0; k < 3; ++k)
            __builtin_prefetch(reinterpret_cast<const void*>(ahead + size_t(b) * 12 + size_t(k) * 64), 0, 1);
        const __m512i a = _mm512_loadu_si512(l), m = _mm512_loadu_si512(l + 32), z = _mm512_loadu_si512(l + 64);
        for (size_t c = 0; c < 3; ++c) {
            const __m512i words =
                _mm512_permutex2var_epi16(_mm512_permutex2var_epi16(a, gather[c], m), keep[c], z);
            __m512i s = _mm512_madd_epi16(_mm512_xor_si512(words, flip), ones);
            int32_t* p = pairSums + c * pairStride + b;
            if (!first)
                s = _mm512_add_epi32(s, _mm512_load_si512(p));
            if (!last) {
                _mm512_store_si512(p, s);
                continue;
            }
            s = _mm512_add_epi32(s, lowBy);
            if (shift >= 0)
                s = _mm512_srl_epi32(s, shiftCount);
            double* o = planes + c * stride + b;
            _mm512_store_pd(o, value(_mm512_castsi512_si256(s)));
            _mm512_store_pd(o + 8, value(_mm512_extracti64x4_epi64(s, 1)));
        }
    }
}

// Pixels [0, count) of a line as doubles into three planes stride apart, eight a step (the
// last step's missing pixels as zeros, up to the next multiple of eight).
void WidenPlanesAvx512(const uint16_t* p, double* planes, size_t stride, uint32_t count)
{
    const __m512i order = _mm512_load_si512(kToPlanes);
    for (uint32_t i = 0; i < count; i += 8) {
        const uint32_t n = std::min<uint32_t>(8, count - i);
        const __mmask32 mask = (uint32_t(1) << (3 * n)) - 1;
        const __m512i v = _mm512_permutexvar_epi16(order, _mm512_maskz_loadu_epi16(mask, p + size_t(i) * 3));
        _mm512_store_pd(planes + i, _mm512_cvtepi32_pd(_mm256_cvtepu16_epi32(_mm512_castsi512_si128(v))));
        _mm512_store_pd(planes + stride + i,
                        _mm512_cvtepi32_pd(_mm256_cvtepu16_epi32(_mm512_extracti32x4_epi32(v, 1))));
        _mm512_store_pd(planes + 2 * stride + i,
                        _mm512_cvtepi32_pd(_mm256_cvtepu16_epi32(_mm512_extracti32x4_epi32(v, 2))));
    }
}

// The vertical pass's weights, the order of kFromPlanes and the ceiling as vectors.
struct sVerticalVectors {
    __m512d w[4];
    __m512i order, top;
};

inline sVerticalVectors VerticalVectors(const double* weights, double ceiling)
{
    return {{_mm512_set1_pd(weights[0]), _mm512_set1_pd(weights[1]), _mm512_set1_pd(weights[2]),
             _mm512_set1_pd(weights[3])},
            _mm512_load_si512(kFromPlanes),
            _mm512_set1_epi16(int16_t(uint16_t(ceiling)))};
}

// Pixels x .. x + 7 of the vertical pass over four lines of planes (stride apart), their
// samples interleaved; the newest line's three planes from newest when given. Truncated to
// 32 bits, packed to 16 with unsigned saturation (which takes negative values to 0), then
// limited to the ceiling: the plain clamp's value, since the sums stay far within 32 bits
// and the ceiling is an integer.
inline __m512i VerticalStep(const sVerticalVectors& k, const double* const* rows, size_t stride, ptrdiff_t x,
                            const __m512d* newest)
{
    __m256i plane[3];
    for (size_t c = 0; c < 3; ++c) {
        const ptrdiff_t at = ptrdiff_t(c * stride) + x;
        __m512d v = _mm512_mul_pd(k.w[0], _mm512_load_pd(rows[0] + at));
        v = _mm512_add_pd(v, _mm512_mul_pd(k.w[1], _mm512_load_pd(rows[1] + at)));
        v = _mm512_add_pd(v, _mm512_mul_pd(k.w[2], _mm512_load_pd(rows[2] + at)));
        v = _mm512_add_pd(v, _mm512_mul_pd(k.w[3], newest != nullptr ? newest[c] : _mm512_load_pd(rows[3] + at)));
        plane[c] = _mm512_cvttpd_epi32(v);
    }
    const __m512i rg = _mm512_inserti64x4(_mm512_castsi256_si512(plane[0]), plane[1], 1);
    const __m512i packed = _mm512_packus_epi32(rg, _mm512_castsi256_si512(plane[2]));
    return _mm512_min_epu16(_mm512_permutexvar_epi16(k.order, packed), k.top);
}

// The horizontal pass of the groups from a widened line (planes lineStride apart) into out
// (planes outStride apart, group g at 8g). Group g's pixels read taps from source pixel
// windows[g] on: lane l tap t at offsets[8g + l] + t, which is below sixteen; its weights are
// weights[32g + 8t + l]. Each result is clamped and truncated, the value the plain pass
// stores as 16 bits, and kept as a double. On the way, ahead's lines are asked for. With
// rows (the three older lines of the vertical window, at the pixel of out's group 0), each
// group's pixels of the vertical pass go into destination (at that pixel too) at once, from
// the group's results still in registers: the vertical pass then reads three lines, not
// four, and runs beside the horizontal one.
void HorizontalPlanesAvx512(const double* line, size_t lineStride, double* out, size_t outStride,
                            const uint32_t* windows, const int64_t* offsets, const double* weights, uint32_t groups,
                            double ceilingValue, sLinesAhead& ahead, const double* const* rows,
                            const sVerticalVectors* vertical, uint16_t* destination)
{
    const __m512d ceiling = _mm512_set1_pd(ceilingValue), zero = _mm512_setzero_pd();
    const __m512i one = _mm512_set1_epi64(1);
    for (uint32_t g = 0; g < groups; ++g) {
        const __m512i i0 = _mm512_load_si512(offsets + size_t(g) * 8);
        const __m512i i1 = _mm512_add_epi64(i0, one), i2 = _mm512_add_epi64(i1, one), i3 = _mm512_add_epi64(i2, one);
        const double* w = weights + size_t(g) * 32;
        const __m512d w0 = _mm512_load_pd(w), w1 = _mm512_load_pd(w + 8), w2 = _mm512_load_pd(w + 16),
                      w3 = _mm512_load_pd(w + 24);
        // Two cache lines of the caller's next lines a group: more at once stalls the loop
        // on the memory requests in flight.
        ahead.Touch();
        ahead.Touch();
        __m512d results[3];
        for (size_t c = 0; c < 3; ++c) {
            const double* q = line + c * lineStride + windows[g];
            const __m512d a = _mm512_loadu_pd(q), b = _mm512_loadu_pd(q + 8);
            __m512d v = _mm512_mul_pd(w0, _mm512_permutex2var_pd(a, i0, b));
            v = _mm512_add_pd(v, _mm512_mul_pd(w1, _mm512_permutex2var_pd(a, i1, b)));
            v = _mm512_add_pd(v, _mm512_mul_pd(w2, _mm512_permutex2var_pd(a, i2, b)));
            v = _mm512_add_pd(v, _mm512_mul_pd(w3, _mm512_permutex2var_pd(a, i3, b)));
            v = _mm512_min_pd(_mm512_max_pd(v, zero), ceiling);
            results[c] = _mm512_roundscale_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
            _mm512_store_pd(out + c * outStride + size_t(g) * 8, results[c]);
        }
        if (rows != nullptr)
            _mm512_mask_storeu_epi16(destination + size_t(g) * 24, 0xFFFFFF,
                                     VerticalStep(*vertical, rows, outStride, ptrdiff_t(g) * 8, results));
    }
}

// The vertical pass over four lines of planes (stride apart; each plane's pixel 0 lead
// doubles after a cache line start, the lead before it and the plane's end up to a multiple
// of eight pixels filler), eight pixels a step for the steps from pixel from (-lead plus a
// multiple of eight) up to pixel to: the steps' samples interleaved again, those of pixels
// outside [0, width) not stored.
void VerticalPlanesAvx512(const double* const* rows, size_t stride, uint16_t* destination, uint32_t width,
                          int64_t from, int64_t to, const sVerticalVectors& vertical)
{
    const auto part = [&](int64_t at) {
        alignas(64) uint16_t samples[32];
        _mm512_store_si512(samples, VerticalStep(vertical, rows, stride, at, nullptr));
        const int64_t first = std::max<int64_t>(at, 0), end = std::min<int64_t>(at + 8, width);
        std::memcpy(destination + first * 3, samples + (first - at) * 3, size_t(end - first) * 3 * sizeof(uint16_t));
    };
    to = std::min<int64_t>(to, width);
    for (int64_t x = from; x < to; x += 8) {
        if (x < 0 || x + 8 > int64_t(width))
            part(x);
        else
            _mm512_mask_storeu_epi16(destination + x * 3, 0xFFFFFF, VerticalStep(vertical, rows, stride, x, nullptr));
    }
}

#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2")

// The source line added into (or, at the first line of a box row, written over) the column
// sums; the plain loop, which the compiler widens to AVX2 here.
void AddColumnsAvx2(uint32_t* sums, const uint16_t* source, size_t count, bool first)
{
    // The line is asked for a page (2048 samples) ahead, a cache line per stretch of 32
    // samples: the processor's own prefetch stops at every page, and a line of a large image
    // spans several. Past the line's end (often the next line) the address is only
    // prefetched, which never faults, and is formed as a number, not as a pointer. The hint
    // keeps the line in the caches, as AddColumnsAvx512 says.
    constexpr size_t kStretch = 32, kAhead = 2048;
    const uintptr_t base = reinterpret_cast<uintptr_t>(source);
    for (size_t at = 0; at < count; at += kStretch) {
        __builtin_prefetch(reinterpret_cast<const void*>(base + (at + kAhead) * sizeof(uint16_t)), 0, 1);
        const size_t end = std::min(count, at + kStretch);
        if (first) {
            for (size_t i = at; i < end; ++i)
                sums[i] = source[i];
        } else {
            for (size_t i = at; i < end; ++i)
                sums[i] += source[i];
        }
    }
}

// Boxes [0, boxes) of fx column sums each, divided as sQuotient divides: (sum + 1/2) times
// the inverse of the count, truncated. A box's three channels are three lanes, the fourth
// (the next column's red) is thrown away; each store writes that lane over the next box,
// which the next step writes again. The caller keeps the last box of a line for itself and
// limits count x 65535 to 31 bits, so the lanes' 32-bit sums cannot wrap.
void BoxesAvx2(const uint32_t* sums, uint16_t* out, uint32_t boxes, uint32_t fx, double inverseValue)
{
    const __m256d half = _mm256_set1_pd(0.5), inverse = _mm256_set1_pd(inverseValue);
    for (uint32_t b = 0; b < boxes; ++b) {
        const uint32_t* column = sums + size_t(b) * fx * 3;
        __m128i sum = _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(column)),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(column + 3)));
        for (uint32_t j = 2; j < fx; ++j)
            sum = _mm_add_epi32(sum, _mm_loadu_si128(reinterpret_cast<const __m128i*>(column + size_t(j) * 3)));
        const __m256d v = _mm256_mul_pd(_mm256_add_pd(_mm256_cvtepi32_pd(sum), half), inverse);
        const __m128i i = _mm256_cvttpd_epi32(v);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + size_t(b) * 3), _mm_packus_epi32(i, i));
    }
}

#pragma GCC pop_options

}  // namespace

// ---- CResizeIntegralDown --------------------------------------------------------------------

CResizeIntegralDown::CResizeIntegralDown(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t destinationWidth,
                                         uint32_t destinationHeight)
{
    Init(sourceWidth, sourceHeight, destinationWidth, destinationHeight);
}

void CResizeIntegralDown::Init(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t destinationWidth,
                               uint32_t destinationHeight, bool)
{
    fSourceWidth = sourceWidth;
    fSourceHeight = sourceHeight;
    fDestinationWidth = destinationWidth;
    fDestinationHeight = destinationHeight;
    fFactorX = fFactorY = 1;
    fFullBoxes = destinationWidth;
    fPartialWeight = 1.0;
    if (destinationWidth > 0 && destinationWidth < sourceWidth) {
        fFactorX = uint16_t(std::min<uint32_t>(RoundedQuotient(sourceWidth, destinationWidth), 65535));
        fFullBoxes = sourceWidth / fFactorX;
        if (fFullBoxes < destinationWidth) {
            const uint32_t rest = sourceWidth - fFullBoxes * fFactorX;
            fPartialWeight = rest > 0 ? double(fFactorX) / rest : 0.0;
        } else {
            fFullBoxes = destinationWidth;
        }
    }
    if (destinationHeight > 0 && destinationHeight < sourceHeight)
        fFactorY = uint16_t(std::min<uint32_t>(RoundedQuotient(sourceHeight, destinationHeight), 65535));
    const size_t columns = size_t(fFullBoxes) * fFactorX * 3;
    if (fColumns.size() < columns + 64 / sizeof(uint32_t))
        fColumns.resize(columns + 64 / sizeof(uint32_t));
    fSums = CacheLineStart(fColumns);
    std::fill_n(fSums, columns, 0);
    fPartial[0] = fPartial[1] = fPartial[2] = 0;
    fLinesIn = fLinesOut = 0;
    fVector = HasAvx2() && VectorCodeAllowed();
    fPlanes = nullptr;
    fPlaneStride = 0;
    fPlanePairs = 0;
}

void CResizeIntegralDown::SetPlaneOutput(double* planes, size_t stride)
{
    fPlanes = planes;
    fPlaneStride = stride;
    // Boxes two columns wide in sixteens (all but the last box of a line) keep their sums per
    // box, while a box row's sums stay within 32 bits.
    fPlanePairs = 0;
    if (planes != nullptr && fVector && ProcessorHasAvx512() && fFactorX == 2 && fFullBoxes > 1 &&
        uint64_t(fFactorX) * fFactorY * 65535 < (uint64_t(1) << 31) && fFactorY < (1u << 14)) {
        fPlanePairs = (fFullBoxes - 1) / 16 * 16;
        fPairStride = fPlanePairs;
        if (fPairSums.size() < fPairStride * 3 + 16)
            fPairSums.resize(fPairStride * 3 + 16);
        fPairSumStart = CacheLineStart(fPairSums);
    }
}

void CResizeIntegralDown::ProcessLine(const uint16_t* source, uint16_t* destination, bool& consumed,
                                      bool& produced)
{
    consumed = true;
    produced = false;
    if (fLinesOut >= fDestinationHeight)
        return;
    ++fLinesIn;
    const uint32_t k = fLinesIn % fFactorY;
    const uint32_t fx = fFactorX;
    const size_t columns = size_t(fFullBoxes) * fx * 3;
    uint32_t* sums = fSums;
    const bool firstLine = fFactorY == 1 || k == 1;
    if (firstLine)
        fPartial[0] = fPartial[1] = fPartial[2] = 0;
    const bool vector = fVector;
    const bool lastLine = k == 0 || fLinesIn == fSourceHeight;
    const uint64_t count = k != 0 ? uint64_t(fx) * k : uint64_t(fx) * fFactorY;
    // All but the last box by vectors, while a box's 32-bit lane sums cannot wrap.
    const bool vectorBoxes = vector && fx > 1 && fFullBoxes > 1 && count * 65535 < (uint64_t(1) << 31);
    // Boxes two columns wide eight at a time with AVX-512; a box row's last line (after its
    // first) goes straight into their quotients, and only the columns after them into the sums.
    const uint32_t pairBoxes = vectorBoxes && fx == 2 && HasAvx512() ? (fFullBoxes - 1) / 8 * 8 : 0;
    // With SetPlaneOutput's sums per box, its boxes take every line, and only the columns
    // after them go into the column sums.
    const uint32_t planePairs = fPlanePairs;
    const bool fused = planePairs == 0 && lastLine && !firstLine && pairBoxes > 0;
    const int shift = (count & (count - 1)) == 0 ? __builtin_ctzll(count) : -1;
    uint16_t* out = destination;
    double* planes = fPlanes;
    if (planePairs > 0)
        PairPlanesAvx512(source, fPairSumStart, fPairStride, planePairs, firstLine, lastLine,
                         int32_t(65536 * (count / 2)), planes, fPlaneStride, sQuotient(count).inverse, shift);
    if (fused && planes != nullptr)
        BoxesOfTwoAvx512<true>(sums, source, nullptr, planes, fPlaneStride, pairBoxes, sQuotient(count).inverse,
                               shift);
    else if (fused)
        BoxesOfTwoAvx512<false>(sums, source, out, nullptr, 0, pairBoxes, sQuotient(count).inverse, shift);
    const size_t added = fused ? size_t(pairBoxes) * 6 : size_t(planePairs) * 6;
    if (vector && HasAvx512())
        AddColumnsAvx512(sums + added, source + added, columns - added, firstLine);
    else if (vector)
        AddColumnsAvx2(sums, source, columns, firstLine);
    else if (firstLine) {
        for (size_t i = 0; i < columns; ++i)
            sums[i] = source[i];
    } else {
        for (size_t i = 0; i < columns; ++i)
            sums[i] += source[i];
    }
    if (fFullBoxes < fDestinationWidth) {
        uint64_t part[3] = {0, 0, 0};
        for (uint32_t x = fFullBoxes * fx; x < fSourceWidth; ++x)
            for (int c = 0; c < 3; ++c)
                part[c] += source[size_t(x) * 3 + c];
        for (int c = 0; c < 3; ++c)
            fPartial[c] += uint64_t(double(part[c]) * fPartialWeight + 0.5);
    }
    if (!lastLine)
        return;
    const sQuotient divide(count);
    // The boxes already in the planes (a multiple of eight).
    uint32_t inPlanes = 0;
    if (fx == 1) {
        for (size_t i = 0; i < columns; ++i)
            out[i] = divide(sums[i]);
    } else {
        uint32_t box = 0;
        if (vectorBoxes) {
            box = fFullBoxes - 1;
            uint32_t wide = fused ? pairBoxes : planePairs;
            if (!fused && pairBoxes > wide && planes != nullptr)
                wide += BoxesOfTwoAvx512<true>(sums + size_t(wide) * 6, nullptr, nullptr, planes + wide, fPlaneStride,
                                               box - wide, divide.inverse, shift);
            else if (!fused && pairBoxes > 0 && planes == nullptr)
                wide = BoxesOfTwoAvx512<false>(sums, nullptr, out, nullptr, 0, box, divide.inverse, shift);
            inPlanes = planes != nullptr ? wide : 0;
            BoxesAvx2(sums + size_t(wide) * 6, out + size_t(wide) * 3, box - wide, fx, divide.inverse);
            out += size_t(box) * 3;
            sums += size_t(box) * fx * 3;
        }
        for (; box < fFullBoxes; ++box, out += 3) {
            uint64_t r = 0, g = 0, b = 0;
            for (uint32_t j = 0; j < fx; ++j, sums += 3) {
                r += sums[0];
                g += sums[1];
                b += sums[2];
            }
            out[0] = divide(r);
            out[1] = divide(g);
            out[2] = divide(b);
        }
    }
    if (fFullBoxes < fDestinationWidth)
        for (int c = 0; c < 3; ++c)
            out[c] = divide(fPartial[c]);
    if (planes != nullptr)
        WidenPlanesAvx512(destination + size_t(inPlanes) * 3, planes + inPlanes, fPlaneStride,
                          fDestinationWidth - inPlanes);
    produced = true;
    ++fLinesOut;
}

// ---- CResizeSpline --------------------------------------------------------------------------

CResizeSpline::CResizeSpline(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t destinationWidth,
                             uint32_t destinationHeight, bool fullRange)
{
    Init(sourceWidth, sourceHeight, destinationWidth, destinationHeight, fullRange);
}

void CResizeSpline::BuildTable(uint32_t s, uint32_t d, uint16_t* steps, double* weights, uint32_t* taps)
{
    const bool bSpline = gDebugValues[10].load() == 1;
    uint32_t previous = 0;
    for (uint32_t i = 0; i < d; ++i) {
        // The source position of output centre i + 0.5, plus 0.5.
        const double x = (double(s) * (i + 1) - double(s) / 2) / d + 0.5;
        const uint32_t k = uint32_t(x);
        steps[i] = uint16_t(k - previous);
        taps[i] = k;
        previous = k;
        KernelWeights(x - k, bSpline, weights + size_t(i) * 4);
    }
    steps[d] = 0;
    ++fTableBuilds;
}

void CResizeSpline::Init(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t destinationWidth,
                         uint32_t destinationHeight, bool fullRange)
{
    fCeiling = fullRange ? 65535.0 : 16383.0;
    fSourceWidth = sourceWidth;
    fSourceHeight = sourceHeight;
    fDestinationWidth = destinationWidth;
    fDestinationHeight = destinationHeight;
    fLinesIn = fLinesOut = 0;
    fRingIndex = 0;
    if (sourceWidth != fTableSourceWidth || destinationWidth != fTableDestinationWidth) {
        fTableSourceWidth = sourceWidth;
        fTableDestinationWidth = destinationWidth;
        if (destinationWidth > fHorizontalCapacity || fHorizontalSteps.empty()) {
            fHorizontalCapacity = std::max(destinationWidth, fHorizontalCapacity);
            fHorizontalSteps.resize(size_t(fHorizontalCapacity) + 1);
            fHorizontalTaps.resize(size_t(fHorizontalCapacity) + 1);
            fHorizontalWeights.resize(size_t(fHorizontalCapacity) * 4);
            fRing.resize(size_t(fHorizontalCapacity) * 3 * 4);
        }
        BuildTable(sourceWidth, destinationWidth, fHorizontalSteps.data(), fHorizontalWeights.data(),
                   fHorizontalTaps.data());
    }
    if (sourceHeight != fTableSourceHeight || destinationHeight != fTableDestinationHeight) {
        fTableSourceHeight = sourceHeight;
        fTableDestinationHeight = destinationHeight;
        if (destinationHeight > fVerticalCapacity || fVerticalSteps.empty()) {
            fVerticalCapacity = std::max(destinationHeight, fVerticalCapacity);
            fVerticalSteps.resize(size_t(fVerticalCapacity) + 1);
            fVerticalTaps.resize(size_t(fVerticalCapacity) + 1);
            fVerticalWeights.resize(size_t(fVerticalCapacity) * 4);
        }
        BuildTable(sourceHeight, destinationHeight, fVerticalSteps.data(), fVerticalWeights.data(),
                   fVerticalTaps.data());
    }
    fVerticalStepCursor = 0;
    fVerticalWeightCursor = 0;
    fState = -1;
    fVector = HasAvx2() && VectorCodeAllowed();
    // Taps only grow along the line, so the columns the vector pass may take are one run.
    const uint32_t* taps = fHorizontalTaps.data();
    fWideBegin = 0;
    while (fWideBegin < destinationWidth && taps[fWideBegin] < 2)
        ++fWideBegin;
    fWideEnd = fWideBegin;
    while (fWideEnd < destinationWidth && uint64_t(taps[fWideEnd]) + 2 < sourceWidth)
        ++fWideEnd;
    // The groups of the pixel-a-lane passes, from the same weights and taps.
    fPixelLanes = false;
    fPlanesFilledAhead = false;
    fAhead = sLinesAhead();
    fLaneGroups = 0;
    if (fVector && ProcessorHasAvx512() && fWideEnd - fWideBegin >= 8) {
        const uint32_t groups = (fWideEnd - fWideBegin) / 8;
        bool fits = true;
        for (uint32_t g = 0; g < groups && fits; ++g)
            fits = taps[fWideBegin + g * 8 + 7] - taps[fWideBegin + g * 8] <= 12;
        if (fits) {
            fPixelLanes = true;
            fLaneGroups = groups;
            fLaneWindows.resize(groups);
            fLaneOffsets.resize(size_t(groups) * 8 + 8);
            fLaneWeights.resize(size_t(groups) * 32 + 8);
            int64_t* offsets = CacheLineStart(fLaneOffsets);
            double* weights = CacheLineStart(fLaneWeights);
            fLaneOffsetStart = offsets;
            fLaneWeightStart = weights;
            for (uint32_t g = 0; g < groups; ++g) {
                const uint32_t first = fWideBegin + g * 8;
                fLaneWindows[g] = taps[first] - 2;
                for (uint32_t l = 0; l < 8; ++l) {
                    offsets[size_t(g) * 8 + l] = int64_t(taps[first + l] - taps[first]);
                    for (uint32_t t = 0; t < 4; ++t)
                        weights[size_t(g) * 32 + t * 8 + l] = fHorizontalWeights[size_t(first + l) * 4 + t];
                }
            }
            // The widened line: a window's two loads reach sixteen pixels past its start,
            // at most 13 past the line, and the widening fills up to a multiple of eight.
            fPlaneLineStride = (size_t(sourceWidth) + 16 + 7) / 8 * 8;
            if (fPlaneLine.size() < fPlaneLineStride * 3 + 8)
                fPlaneLine.resize(fPlaneLineStride * 3 + 8);
            fPlaneLineStart = CacheLineStart(fPlaneLine);
            std::fill(fPlaneLine.begin(), fPlaneLine.end(), 0.0);
            // The ring: pixel fWideBegin (the first group's) on a cache line start, the
            // filler before pixel 0 and after the last zeros, which the vertical pass's
            // steps of eight read and drop.
            fPlaneLead = (8 - fWideBegin % 8) % 8;
            fPlaneStride = (size_t(fPlaneLead) + destinationWidth + 7) / 8 * 8;
            if (fPlaneRing.size() < fPlaneStride * 12 + 8)
                fPlaneRing.resize(fPlaneStride * 12 + 8);
            fPlaneRingStart = CacheLineStart(fPlaneRing);
            std::fill(fPlaneRing.begin(), fPlaneRing.end(), 0.0);
        }
    }
    // Otherwise the widened source pixels of that run; only ever grows, like the other buffers.
    if (fVector && !fPixelLanes && fWideBegin < fWideEnd) {
        const size_t pixels = size_t(taps[fWideEnd - 1]) + 1 - (taps[fWideBegin] - 2) + 1;
        if (fWideLine.size() < pixels * 4)
            fWideLine.resize(pixels * 4);
    }
    // The pairs' weights of the AVX-512 pass, from the weights the plain pass reads.
    fPairWeights.clear();
    if (fVector && !fPixelLanes && HasAvx512() && fWideEnd - fWideBegin > 4) {
        const uint32_t pairs = (fWideEnd - fWideBegin) / 2;
        fPairWeights.resize(size_t(pairs) * 32);
        for (uint32_t pair = 0; pair < pairs; ++pair)
            for (uint32_t half = 0; half < 2; ++half) {
                const double* w = fHorizontalWeights.data() + size_t(fWideBegin + 2 * pair + half) * 4;
                for (uint32_t t = 0; t < 4; ++t)
                    std::fill_n(fPairWeights.data() + size_t(pair) * 32 + t * 8 + half * 4, 4, w[t]);
            }
    }
}

void CResizeSpline::HorizontalPass(const uint16_t* p, uint16_t* destination)
{
    uint16_t* out = Slot(fRingIndex);
    const uint32_t last = fSourceWidth - 1;
    const double ceiling = fCeiling;
    // Output pixel i's three samples into o.
    const auto plain = [&](uint32_t i, uint16_t* o) {
        const double* w = fHorizontalWeights.data() + size_t(i) * 4;
        const uint32_t k = fHorizontalTaps[i];
        if (k >= 2 && k + 1 <= last) {
            // Inside the line: no tap needs replacing.
            const uint16_t* q = p + size_t(k - 2) * 3;
            for (int c = 0; c < 3; ++c)
                o[c] = Clamp(w[0] * q[c] + w[1] * q[3 + c] + w[2] * q[6 + c] + w[3] * q[9 + c], ceiling);
        } else {
            // At the edges a tap outside the line takes the nearest edge pixel.
            size_t tap[4];
            for (int j = 0; j < 4; ++j) {
                const int64_t at = int64_t(k) - 2 + j;
                tap[j] = size_t(std::clamp<int64_t>(at, 0, last)) * 3;
            }
            for (int c = 0; c < 3; ++c)
                o[c] = Clamp(w[0] * p[tap[0] + c] + w[1] * p[tap[1] + c] + w[2] * p[tap[2] + c] +
                                 w[3] * p[tap[3] + c],
                             ceiling);
        }
    };
    if (fPixelLanes) {
        // The groups into the ring of planes; the pixels before and after them as the plain
        // loop computes them, from the widened line (whose values are the line's), their
        // samples stored as doubles. With a destination, the groups' pixels of the vertical
        // pass on the way, the others after the edges.
        double* d = PlaneSlot(fRingIndex);
        const double* line = fPlaneLineStart;
        const size_t stride = fPlaneLineStride;
        if (!fPlanesFilledAhead)
            WidenPlanesAvx512(p, fPlaneLineStart, stride, fSourceWidth);
        const size_t row = destination != nullptr ? fVerticalWeightCursor : 0;
        const sVerticalVectors vertical = VerticalVectors(fVerticalWeights.data() + row * 4, ceiling);
        // The window's three older lines: the slots after this one.
        const double* older[4] = {PlaneSlot(fRingIndex + 1) + fWideBegin, PlaneSlot(fRingIndex + 2) + fWideBegin,
                                  PlaneSlot(fRingIndex + 3) + fWideBegin, nullptr};
        HorizontalPlanesAvx512(line, stride, d + fWideBegin, fPlaneStride, fLaneWindows.data(), fLaneOffsetStart,
                               fLaneWeightStart, fLaneGroups, ceiling, fAhead, destination != nullptr ? older : nullptr,
                               &vertical, destination != nullptr ? destination + size_t(fWideBegin) * 3 : nullptr);
        const auto edge = [&](uint32_t i) {
            const double* w = fHorizontalWeights.data() + size_t(i) * 4;
            size_t tap[4];
            for (int j = 0; j < 4; ++j)
                tap[j] = size_t(std::clamp<int64_t>(int64_t(fHorizontalTaps[i]) - 2 + j, 0, last));
            for (size_t c = 0; c < 3; ++c) {
                const double* q = line + c * stride;
                d[c * fPlaneStride + i] =
                    Clamp(w[0] * q[tap[0]] + w[1] * q[tap[1]] + w[2] * q[tap[2]] + w[3] * q[tap[3]], ceiling);
            }
        };
        for (uint32_t i = 0; i < fWideBegin; ++i)
            edge(i);
        for (uint32_t i = fWideBegin + fLaneGroups * 8; i < fDestinationWidth; ++i)
            edge(i);
        ++fRingIndex;
        if (destination != nullptr) {
            const double* rows[4] = {PlaneSlot(fRingIndex), PlaneSlot(fRingIndex + 1), PlaneSlot(fRingIndex + 2),
                                     PlaneSlot(fRingIndex + 3)};
            VerticalPlanesAvx512(rows, fPlaneStride, destination, fDestinationWidth, -int64_t(fPlaneLead), fWideBegin,
                                 vertical);
            VerticalPlanesAvx512(rows, fPlaneStride, destination, fDestinationWidth, fWideBegin + fLaneGroups * 8,
                                 fDestinationWidth, vertical);
            ++fVerticalWeightCursor;
            ++fLinesOut;
        }
        return;
    }
    uint32_t i = 0;
    while (i < fDestinationWidth) {
        if (fVector && i == fWideBegin && fWideBegin < fWideEnd) {
            if (!fPairWeights.empty())
                HorizontalAvx512(p, out, fHorizontalWeights.data(), fPairWeights.data(), fHorizontalTaps.data(),
                                 fWideBegin, fWideEnd, ceiling, fWideLine.data());
            else
                HorizontalAvx2(p, out, fHorizontalWeights.data(), fHorizontalTaps.data(), fWideBegin, fWideEnd,
                               ceiling, fWideLine.data());
            i = fWideEnd;
            continue;
        }
        plain(i, out + size_t(i) * 3);
        ++i;
    }
    ++fRingIndex;
}

double* CResizeSpline::GetPlaneLine(size_t& stride)
{
    stride = fPixelLanes ? fPlaneLineStride : 0;
    return fPixelLanes ? fPlaneLineStart : nullptr;
}

void CResizeSpline::SetPlanesFilledAhead(bool ahead)
{
    fPlanesFilledAhead = ahead && fPixelLanes;
}

void CResizeSpline::RepeatLastSlot()
{
    std::memmove(Slot(fRingIndex), Slot(fRingIndex - 1), size_t(fDestinationWidth) * 3 * sizeof(uint16_t));
    if (fPixelLanes)
        std::memmove(PlaneSlot(fRingIndex) - fPlaneLead, PlaneSlot(fRingIndex - 1) - fPlaneLead,
                     fPlaneStride * 3 * sizeof(double));
    ++fRingIndex;
}

void CResizeSpline::VerticalPass(uint16_t* destination)
{
    const double* w = fVerticalWeights.data() + fVerticalWeightCursor * 4;
    const double w0 = w[0], w1 = w[1], w2 = w[2], w3 = w[3];
    const size_t count = size_t(fDestinationWidth) * 3;
    if (fPixelLanes) {
        const double* rows[4] = {PlaneSlot(fRingIndex), PlaneSlot(fRingIndex + 1), PlaneSlot(fRingIndex + 2),
                                 PlaneSlot(fRingIndex + 3)};
        VerticalPlanesAvx512(rows, fPlaneStride, destination, fDestinationWidth, -int64_t(fPlaneLead),
                             fDestinationWidth, VerticalVectors(w, fCeiling));
    } else {
        const uint16_t* r0 = Slot(fRingIndex);
        const uint16_t* r1 = Slot(fRingIndex + 1);
        const uint16_t* r2 = Slot(fRingIndex + 2);
        const uint16_t* r3 = Slot(fRingIndex + 3);
        size_t done = 0;
        if (fVector) {
            if (HasAvx512())
                done = VerticalAvx512(r0, r1, r2, r3, destination, count, w, fCeiling);
            done += VerticalAvx2(r0 + done, r1 + done, r2 + done, r3 + done, destination + done, count - done, w,
                                 fCeiling);
        }
        for (size_t i = done; i < count; ++i)
            destination[i] = Clamp(w0 * r0[i] + w1 * r1[i] + w2 * r2[i] + w3 * r3[i], fCeiling);
    }
    ++fVerticalWeightCursor;
    ++fLinesOut;
}

void CResizeSpline::ProcessLine(const uint16_t* source, uint16_t* destination, bool& consumed, bool& produced)
{
    consumed = false;
    produced = false;
    if (fLinesOut >= fDestinationHeight)
        return;
    if (fState == -1) {
        HorizontalPass(source);
        const uint16_t first = fVerticalSteps[fVerticalStepCursor++];
        // The top edge: output 0 reaches up to two lines above line 0.
        if (first == 0) {
            RepeatLastSlot();
            RepeatLastSlot();
        } else if (first == 1) {
            RepeatLastSlot();
        }
        ++fLinesIn;
        fState = int16_t(first + 1);
        consumed = true;
        return;
    }
    if (fState >= 2) {
        HorizontalPass(source);
        --fState;
        ++fLinesIn;
        consumed = fLinesIn < fSourceHeight;
        return;
    }
    if (fState == 1) {
        if (fLinesIn < fSourceHeight && fPixelLanes) {
            HorizontalPass(source, destination);  // both passes at once
        } else {
            if (fLinesIn < fSourceHeight)
                HorizontalPass(source);
            else
                RepeatLastSlot();  // the bottom edge
            VerticalPass(destination);
        }
        fState = int16_t(fVerticalSteps[fVerticalStepCursor++]);
        ++fLinesIn;
        produced = true;
        consumed = fLinesIn < fSourceHeight;
        return;
    }
    // State 0: enlarging, the same window gives the next line too.
    VerticalPass(destination);
    fState = int16_t(fVerticalSteps[fVerticalStepCursor++]);
    produced = true;
}

// ---- CResize --------------------------------------------------------------------------------

CResize::CResize(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t destinationWidth, uint32_t destinationHeight,
                 bool fullRange)
{
    Init(sourceWidth, sourceHeight, destinationWidth, destinationHeight, fullRange);
}

CResize::~CResize()
{
    fIntermediateLine.clear();
    fSpline.reset();
    fIntegral.reset();
}

void CResize::Init(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t destinationWidth,
                   uint32_t destinationHeight, bool fullRange)
{
    fSourceWidth = sourceWidth;
    fSourceHeight = sourceHeight;
    fDestinationWidth = destinationWidth;
    fDestinationHeight = destinationHeight;
    fLinesIn = fLinesOut = 0;
    fPending = fIntegralActive = fSplineActive = false;
    fLastSource = 0;
    fSourceStep = 0;
    fInactive = sourceWidth == 0 || sourceHeight == 0 || destinationWidth == 0 || destinationHeight == 0;
    if (fInactive) {
        DebugLog("CResize::Init() %u x %u to %u x %u: no image; the resizer stays inactive", sourceWidth,
                 sourceHeight, destinationWidth, destinationHeight);
        return;
    }
    uint32_t width = 0, height = 0;
    PlanAxis(sourceWidth, destinationWidth, width, fIntermediateWidth);
    PlanAxis(sourceHeight, destinationHeight, height, fIntermediateHeight);
    fIntegralActive = fIntermediateWidth < width || fIntermediateHeight < height;
    if (fIntegralActive) {
        if (fIntegral == nullptr)
            fIntegral = std::make_unique<CResizeIntegralDown>(width, height, fIntermediateWidth, fIntermediateHeight);
        else
            fIntegral->Init(width, height, fIntermediateWidth, fIntermediateHeight, fullRange);
    }
    fSplineActive = fIntermediateWidth != destinationWidth || fIntermediateHeight != destinationHeight;
    if (fSplineActive) {
        if (fSpline == nullptr)
            fSpline = std::make_unique<CResizeSpline>(fIntermediateWidth, fIntermediateHeight, destinationWidth,
                                                      destinationHeight, fullRange);
        else
            fSpline->Init(fIntermediateWidth, fIntermediateHeight, destinationWidth, destinationHeight, fullRange);
    }
    if (fIntegralActive && fSplineActive && fIntermediateLine.size() < size_t(fIntermediateWidth) * 3)
        fIntermediateLine.resize(size_t(fIntermediateWidth) * 3);
    // With both stages and the spline's pixel-a-lane passes, the box stage writes its lines
    // straight into the spline's widened line.
    if (fIntegralActive && fSplineActive) {
        size_t stride = 0;
        double* planes = fSpline->GetPlaneLine(stride);
        fIntegral->SetPlaneOutput(planes, stride);
        fSpline->SetPlanesFilledAhead(planes != nullptr);
    }
}

void CResize::ProcessLine(const uint16_t* source, uint16_t* destination, bool& consumed, bool& produced)
{
    consumed = false;
    produced = false;
    if (fInactive) {
        consumed = true;
    } else if (!fIntegralActive && !fSplineActive) {
        std::memcpy(destination, source, size_t(fSourceWidth) * 3 * sizeof(uint16_t));
        consumed = produced = true;
    } else if (!fSplineActive) {
        fIntegral->ProcessLine(source, destination, consumed, produced);
    } else if (!fIntegralActive) {
        fSpline->ProcessLine(source, destination, consumed, produced);
    } else {
        bool boxed = false;
        if (!fPending)
            fIntegral->ProcessLine(source, fIntermediateLine.data(), consumed, boxed);
        if (!fPending && consumed) {
            const uintptr_t at = reinterpret_cast<uintptr_t>(source);
            fSourceStep = fLastSource != 0 ? intptr_t(at - fLastSource) : 0;
            fLastSource = at;
        }
        // A box row done: while the spline stage works on it, the next box row's lines are
        // asked for, taken to follow this one at the step between the last two lines (as
        // rows of one image do), so the box stage finds them in the caches instead of waiting
        // for memory. A wrong guess only costs bandwidth.
        if (boxed) {
            sLinesAhead ahead;
            ahead.line = fLastSource + uintptr_t(fSourceStep);
            ahead.step = fSourceStep;
            ahead.bytes = size_t(fSourceWidth) * 3 * sizeof(uint16_t);
            ahead.lines = fIntegral->GetFactorY();
            fSpline->SetLinesAhead(ahead);
        }
        if (boxed || fPending) {
            fSpline->ProcessLine(fIntermediateLine.data(), destination, consumed, produced);
            fPending = !consumed;
        }
    }
    if (consumed)
        ++fLinesIn;
    if (produced)
        ++fLinesOut;
}

// ---- CIntegralDownsizer ---------------------------------------------------------------------

CIntegralDownsizer::CIntegralDownsizer(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t destinationWidth,
                                       uint32_t destinationHeight)
{
    Init(sourceWidth, sourceHeight, destinationWidth, destinationHeight);
}

void CIntegralDownsizer::Init(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t destinationWidth,
                              uint32_t destinationHeight)
{
    fSourceWidth = sourceWidth;
    fSourceHeight = sourceHeight;
    fDestinationWidth = destinationWidth;
    fDestinationHeight = destinationHeight;
    fFactor = 0;
    fLastBoxWidth = 0;
    fLineCount = 0;
    if (destinationWidth == 0) {
        DebugLog("CIntegralDownsizer::Init() destination width 0; nothing will be done");
        return;
    }
    const uint32_t q = sourceWidth / destinationWidth;
    if (uint64_t(sourceWidth) + q + 1 > uint64_t(q + 1) * destinationWidth) {
        fFactor = uint16_t(std::min<uint32_t>(q + 1, 65535));
        fLastBoxWidth = sourceWidth - (destinationWidth - 1) * (q + 1);
    } else {
        fFactor = uint16_t(std::min<uint32_t>(q, 65535));
        fLastBoxWidth = q;
    }
    fSums.assign(size_t(destinationWidth) * 3, 0);
}

uint16_t CIntegralDownsizer::ProcessLine(const uint16_t* source, uint16_t* destination)
{
    if (fFactor == 0)
        return 0;
    ++fLineCount;
    const uint32_t f = fFactor;
    const uint32_t k = fLineCount % f;
    const bool replace = f == 1 || k == 1;
    for (uint32_t i = 0; i < fDestinationWidth; ++i) {
        uint64_t sum[3] = {0, 0, 0};
        const uint32_t end = std::min<uint32_t>((i + 1) * f, fSourceWidth);
        for (uint32_t x = i * f; x < end; ++x)
            for (int c = 0; c < 3; ++c)
                sum[c] += source[size_t(x) * 3 + c];
        for (int c = 0; c < 3; ++c)
            fSums[size_t(i) * 3 + c] = replace ? sum[c] : fSums[size_t(i) * 3 + c] + sum[c];
    }
    if (k != 0)
        return 1;
    // 32-bit divisors: f · f wraps 16 bits from f = 256 on.
    const uint32_t full = f * f;
    const uint32_t last = fLastBoxWidth * f;
    for (uint32_t i = 0; i < fDestinationWidth; ++i) {
        const uint32_t divisor = i + 1 == fDestinationWidth ? last : full;
        for (int c = 0; c < 3; ++c)
            destination[size_t(i) * 3 + c] = uint16_t(fSums[size_t(i) * 3 + c] / std::max<uint32_t>(divisor, 1));
    }
    return 3;
}

// ---- the seams ------------------------------------------------------------------------------

namespace {

class CScanLineResize : public CScanResize {
public:
    CScanLineResize(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t width, uint32_t height)
        : resize_(sourceWidth, sourceHeight, width, height, false)
    {
    }
    void Init(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t width, uint32_t height) override
    {
        resize_.Init(sourceWidth, sourceHeight, width, height, false);
    }
    void ProcessLine(const uint16_t* source, uint16_t* destination, bool& consumed, bool& ready) override
    {
        resize_.ProcessLine(source, destination, consumed, ready);
    }

private:
    CResize resize_;
};

// The preview writer hands each source line once: the line is offered until the resizer
// takes it, and every line it gives goes to the next row of the target.
class CPreviewResize : public CPreviewLineResizer {
public:
    CPreviewResize(uint32_t width, uint32_t height, uint32_t targetWidth, uint32_t targetHeight, uint16_t* target)
        : resize_(width, height, targetWidth, targetHeight, false),
          target_(target),
          targetWidth_(targetWidth),
          targetHeight_(targetHeight)
    {
    }
    bool ProcessLine(const uint16_t* line) override
    {
        if (resize_.IsInactive())
            return false;
        // Each pass either takes the line or gives a row, or (at most a few times, while the
        // vertical window fills at the bottom) neither; the bound only guards the loop.
        for (int guard = 0; guard < 16 && rows_ < targetHeight_; ++guard) {
            bool consumed = false, produced = false;
            resize_.ProcessLine(line, target_ + size_t(rows_) * targetWidth_ * 3, consumed, produced);
            if (produced)
                ++rows_, guard = 0;
            if (consumed)
                return true;
        }
        return true;
    }

private:
    CResize resize_;
    uint16_t* target_;
    uint32_t targetWidth_, targetHeight_;
    uint32_t rows_ = 0;
};

class CPreviewResizer : public CPreviewResizeService {
public:
    std::unique_ptr<CPreviewLineResizer> NewResizer(int32_t width, int32_t height, int32_t targetWidth,
                                                    int32_t targetHeight, uint16_t* destination) const override
    {
        if (width <= 0 || height <= 0 || targetWidth <= 0 || targetHeight <= 0 || destination == nullptr) {
            DebugLog("CPreviewResizer::NewResizer() %d x %d to %d x %d: no resizer", int(width), int(height),
                     int(targetWidth), int(targetHeight));
            return nullptr;
        }
        return std::make_unique<CPreviewResize>(uint32_t(width), uint32_t(height), uint32_t(targetWidth),
                                                uint32_t(targetHeight), destination);
    }
};

}  // namespace

void RegisterResizeServices()
{
    SetScanResizeMaker([](uint32_t sourceWidth, uint32_t sourceHeight, uint32_t width, uint32_t height) {
        return std::unique_ptr<CScanResize>(std::make_unique<CScanLineResize>(sourceWidth, sourceHeight, width, height));
    });
    SetPreviewResizeService(std::make_shared<CPreviewResizer>());
}
