// The fringe removal's AVX-512 loops (FalseColorFringeSimd.h): the hue-edge mask, the
// RGB scalings' row steps, the weight doubling, the mask cleaning and the distance
// transform's offers between rows.
//
// The hue-edge mask.
// The diffusion is a sweep in which every pixel takes the new values of its left and upper
// neighbours and the old values of its right and lower ones, so the pixels of a row depend
// on each other one after the other. Pixels along an anti-diagonal do not: the picture is
// cut into strips of 32 rows, and within a strip row i is shifted right by i pixels
// ("skewed"), so that position s holds pixel s - i of row i in lane i. A step over position
// s then finds every lane's left neighbour in the previous step's result, its upper one in
// that result one lane down (lane 0 from the strip above, already done), its right one in
// the next position and its lower one there one lane up (lane 31 from the strip below, not
// yet done): the order of reads of the per-pixel sweep, 32 pixels at a time. The samples
// are the per-pixel code's integers throughout, the hues the same double operations (the
// file is compiled without fused multiply-adds), so the mask is the same bit for bit.

#include "processing/lens/FalseColorFringeSimd.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/MemoryBuffers.h"
#include "core/foundation/PlatformUtilities.h"

#include "core/foundation/Avx512Intrinsics.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

constexpr int32_t kLanes = 32;
// The hue of a pixel without hue, far enough from 0..359 that no difference with it lies
// in the range a hue step takes.
constexpr int16_t kNoHue16 = -1000;

// The flux of differences 0..255 as bytes (the loops take the flux of -d as minus that of d),
// or false when the flux is not of that kind.
bool FluxBytes(const FringeSimd::sHueEdgeJob& job, int8_t* bytes)
{
    for (int32_t d = 0; d < 256; ++d) {
        const int32_t at = d < job.fluxReach ? d : job.fluxReach;
        const int32_t f = job.flux[at];
        if (f < 0 || f > 63 || job.flux[-at] != -f)
            return false;
        bytes[d] = int8_t(f);
    }
    return job.flux[job.fluxReach] == 0;
}

}  // namespace

#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512bw,avx512dq,avx512vl,avx512vbmi")

namespace {

// The skewed strips: per strip `positions` steps of three 32-lane vectors (R, G, B).
struct sStrips {
    uint16_t* data;
    int32_t count;
    int32_t positions;  // width + kLanes - 1, rounded up to whole blocks of kLanes

    uint16_t* At(int32_t strip, int32_t s, int32_t c) const
    {
        return data + ((size_t(strip) * size_t(positions) + size_t(s)) * 3 + size_t(c)) * kLanes;
    }
};

// 32 x 32 samples transposed: each round swaps one bit of the row index with the same bit
// of the column index.
struct sTranspose {
    sTranspose()
    {
        alignas(64) int16_t low[kLanes], high[kLanes];
        for (int32_t round = 0; round < 5; ++round) {
            const int32_t b = 16 >> round;
            for (int32_t j = 0; j < kLanes; ++j) {
                low[j] = int16_t((j & b) != 0 ? kLanes + j - b : j);
                high[j] = int16_t((j & b) != 0 ? kLanes + j : j + b);
            }
            toLow[round] = _mm512_load_si512(low);
            toHigh[round] = _mm512_load_si512(high);
        }
    }
    void operator()(__m512i* r) const
    {
        for (int32_t round = 0; round < 5; ++round) {
            const int32_t b = 16 >> round;
            for (int32_t i = 0; i < kLanes; ++i) {
                if ((i & b) != 0)
                    continue;
                const __m512i a = r[i], c = r[i + b];
                r[i] = _mm512_permutex2var_epi16(a, toLow[round], c);
                r[i + b] = _mm512_permutex2var_epi16(a, toHigh[round], c);
            }
        }
    }
    __m512i toLow[5], toHigh[5];
};

// The samples of 32 RGB pixels from three vectors, one vector per channel.
struct sDeinterleave {
    sDeinterleave()
    {
        alignas(64) int16_t first[3][kLanes], second[3][kLanes];
        for (int32_t c = 0; c < 3; ++c)
            for (int32_t j = 0; j < kLanes; ++j) {
                const int32_t at = 3 * j + c;  // sample of the 96
                first[c][j] = int16_t(at < 2 * kLanes ? at : 0);
                second[c][j] = int16_t(at < 2 * kLanes ? j : kLanes + at - 2 * kLanes);
            }
        for (int32_t c = 0; c < 3; ++c) {
            fromTwo[c] = _mm512_load_si512(first[c]);
            fromThird[c] = _mm512_load_si512(second[c]);
        }
    }
    __m512i operator()(const __m512i* v, int32_t c) const
    {
        return _mm512_permutex2var_epi16(_mm512_permutex2var_epi16(v[0], fromTwo[c], v[1]), fromThird[c], v[2]);
    }
    __m512i fromTwo[3], fromThird[3];
};

inline __mmask32 Prefix(int32_t n) { return n <= 0 ? 0 : n >= kLanes ? 0xFFFFFFFFu : (1u << n) - 1; }

// The first n of 32 words to or from memory: masked moves cost far more than plain ones, so
// they are kept for the ends.
inline void StoreWords(uint16_t* p, int32_t n, __m512i v)
{
    if (n >= kLanes)
        _mm512_storeu_si512(p, v);
    else
        _mm512_mask_storeu_epi16(p, Prefix(n), v);
}
inline __m512i LoadWords(const int16_t* p, int32_t n)
{
    return n >= kLanes ? _mm512_loadu_si512(p) : _mm512_maskz_loadu_epi16(Prefix(n), p);
}

// The picture's rows into strip k. Its rows are first split into channel rows with kLanes
// zero samples before and 2 kLanes after (`planar`, 3 x 32 of them), from which each block
// of 32 positions is one transpose.
void SkewStrip(const FringeSimd::sHueEdgeJob& job, const sStrips& strips, uint16_t* planar, int32_t k,
               const sTranspose& transpose, const sDeinterleave& split)
{
    const int32_t w = job.width, length = w + 3 * kLanes;
    for (int32_t i = 0; i < kLanes; ++i) {
        uint16_t* out[3];
        for (int32_t c = 0; c < 3; ++c)
            out[c] = planar + size_t(c * kLanes + i) * size_t(length) + kLanes;
        const int32_t y = k * kLanes + i;
        if (y >= job.height) {
            for (int32_t c = 0; c < 3; ++c)
                for (int32_t x = 0; x < w; x += kLanes)
                    StoreWords(out[c] + x, w - x, _mm512_setzero_si512());
            continue;
        }
        const uint16_t* row = job.rgb + int64_t(y) * job.stride;
        for (int32_t x = 0; x < w; x += kLanes) {
            const int32_t samples = 3 * (w - x);
            __m512i v[3];
            for (int32_t part = 0; part < 3; ++part)
                v[part] = samples >= 3 * kLanes ? _mm512_loadu_si512(row + 3 * x + part * kLanes)
                          : samples > part * kLanes
                              ? _mm512_maskz_loadu_epi16(Prefix(samples - part * kLanes), row + 3 * x + part * kLanes)
                              : _mm512_setzero_si512();
            for (int32_t c = 0; c < 3; ++c)
                StoreWords(out[c] + x, w - x, split(v, c));
        }
    }
    __m512i block[kLanes];
    for (int32_t c = 0; c < 3; ++c)
        for (int32_t s0 = 0; s0 < strips.positions; s0 += kLanes) {
            // Row i at columns s0 - i .. s0 - i + 31.
            for (int32_t i = 0; i < kLanes; ++i)
                block[i] = _mm512_loadu_si512(planar + size_t(c * kLanes + i) * size_t(length) + kLanes + s0 - i);
            transpose(block);
            for (int32_t j = 0; j < kLanes; ++j)
                _mm512_storeu_si512(strips.At(k, s0 + j, c), block[j]);
        }
}

struct sFluxTable {
    __m512i t[4];  // the flux of 0..63, 64..127, 128..191, 192..255
};

// The flux of each byte's difference.
inline __m512i Lookup(const sFluxTable& f, __m512i d)
{
    const __m512i low = _mm512_permutex2var_epi8(f.t[0], d, f.t[1]);
    const __m512i high = _mm512_permutex2var_epi8(f.t[2], d, f.t[3]);
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(d), low, high);
}

// The fluxes of n - v where n is above v and of v - n where below (the other is the flux of
// 0, which is 0), as bytes: in each 128-bit lane the first eight are the eight pixels' rises,
// the last eight their falls (the order of the pack). The pack takes the differences as
// signed words: those from 255 to 32767 are held at 255, those from 32768 on read as
// negative and give 0, and the flux of both is 0, as is theirs.
inline __m512i FluxOf(const sFluxTable& f, __m512i n, __m512i v)
{
    return Lookup(f, _mm512_packus_epi16(_mm512_subs_epu16(n, v), _mm512_subs_epu16(v, n)));
}

// v + (sum of the four fluxes) / 4, truncated toward zero and limited to 0..65535. Each flux
// is at most 63, so the sums of each sign stay within their byte; the quarter of their
// difference is taken on the side of the larger (the other side's is 0).
inline __m512i Diffuse(const sFluxTable& f, __m512i v, __m512i left, __m512i right, __m512i up, __m512i down)
{
    const __m512i sums = _mm512_add_epi8(_mm512_add_epi8(FluxOf(f, right, v), FluxOf(f, left, v)),
                                         _mm512_add_epi8(FluxOf(f, up, v), FluxOf(f, down, v)));
    const __m512i raise = _mm512_unpacklo_epi8(sums, _mm512_setzero_si512());
    const __m512i fall = _mm512_unpackhi_epi8(sums, _mm512_setzero_si512());
    return _mm512_subs_epu16(_mm512_adds_epu16(v, _mm512_srli_epi16(_mm512_subs_epu16(raise, fall), 2)),
                             _mm512_srli_epi16(_mm512_subs_epu16(fall, raise), 2));
}

inline int32_t Limit(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// The lanes whose column s - lane lies in first..last.
inline uint32_t Columns(int32_t s, int32_t first, int32_t last)
{
    const int32_t lo = s - last < 0 ? 0 : s - last;
    const int32_t hi = s - first > kLanes - 1 ? kLanes - 1 : s - first;
    if (hi < lo)
        return 0;
    return (0xFFFFFFFFu >> (kLanes - 1 - hi)) & (0xFFFFFFFFu << lo);
}

// The lanes whose row lies in first..last.
inline uint32_t Rows(int32_t strip, int32_t first, int32_t last)
{
    uint32_t rows = 0;
    for (int32_t i = 0; i < kLanes; ++i) {
        const int32_t y = strip * kLanes + i;
        if (y >= first && y <= last)
            rows |= 1u << i;
    }
    return rows;
}

struct sNeighbours {
    sNeighbours()
    {
        alignas(64) int16_t upIndex[kLanes], downIndex[kLanes];
        for (int32_t i = 0; i < kLanes; ++i) {
            upIndex[i] = int16_t(i == 0 ? 2 * kLanes - 1 : i - 1);
            downIndex[i] = int16_t(i == kLanes - 1 ? kLanes : i + 1);
        }
        toUp = _mm512_load_si512(upIndex);
        toDown = _mm512_load_si512(downIndex);
    }
    __m512i toUp;    // lane i from lane i - 1, lane 0 from lane 31 of the second vector
    __m512i toDown;  // lane i from lane i + 1, lane 31 from lane 0 of the second vector
};

// A diffusion pass walking over strip k, one position a step: the strip above must have had
// this pass where the step reads it (lane 31 at s + 31), the strip below not (lane 0 at
// s - 31).
class CStripWalk {
public:
    CStripWalk(const FringeSimd::sHueEdgeJob& job, const sStrips& strips, int32_t k)
        : fRows(Rows(k, 1, job.height - 2)), fWidth(job.width), fLast(strips.positions - 1), fStrip(strips.At(k, 0, 0)),
          fOver(k > 0 ? strips.At(k - 1, 0, 0) : nullptr), fUnder(k + 1 < strips.count ? strips.At(k + 1, 0, 0) : nullptr)
    {
        for (int32_t c = 0; c < 3; ++c) {
            fDone[c] = _mm512_loadu_si512(fStrip + c * kLanes);
            fNext[c] = _mm512_loadu_si512(fStrip + kStep + c * kLanes);
        }
    }
    // Positions 1 .. positions - 2 are walked.
    int32_t Last() const { return fLast; }
    bool Idle() const { return fRows == 0; }

    void Step(const sFluxTable& f, const sNeighbours& n, int32_t s)
    {
        uint16_t* const at = fStrip + int64_t(s) * kStep;
        const __mmask32 lanes = fRows & Columns(s, 1, fWidth - 2);
        if (lanes == 0) {
            for (int32_t c = 0; c < 3; ++c) {
                fDone[c] = fNext[c];
                fNext[c] = _mm512_loadu_si512(at + kStep + c * kLanes);
            }
            return;
        }
        // Lane 0's upper neighbour is lane 31 of the strip above at s + 31, lane 31's lower
        // one lane 0 of the strip below at s - 31 (read only where those lanes are live).
        const uint16_t* const above = fOver != nullptr ? fOver + int64_t(Limit(s + kLanes - 1, 0, fLast)) * kStep : nullptr;
        const uint16_t* const below = fUnder != nullptr ? fUnder + int64_t(Limit(s - kLanes + 1, 0, fLast)) * kStep : nullptr;
        for (int32_t c = 0; c < 3; ++c) {
            const __m512i v = fNext[c];
            const __m512i right = _mm512_loadu_si512(at + kStep + c * kLanes);
            fNext[c] = right;
            const __m512i up = _mm512_permutex2var_epi16(
                fDone[c], n.toUp, above != nullptr ? _mm512_loadu_si512(above + c * kLanes) : _mm512_setzero_si512());
            const __m512i down = _mm512_permutex2var_epi16(
                right, n.toDown, below != nullptr ? _mm512_loadu_si512(below + c * kLanes) : _mm512_setzero_si512());
            const __m512i result = _mm512_mask_mov_epi16(v, lanes, Diffuse(f, v, fDone[c], right, up, down));
            _mm512_storeu_si512(at + c * kLanes, result);
            fDone[c] = result;
        }
    }

private:
    static constexpr int32_t kStep = 3 * kLanes;  // samples from one position to the next
    uint32_t fRows;  // the lanes of rows that change (border rows keep their values)
    int32_t fWidth;
    int32_t fLast;
    uint16_t* fStrip;
    const uint16_t* fOver;
    const uint16_t* fUnder;
    __m512i fDone[3];  // the last position walked (new values)
    __m512i fNext[3];  // the position to walk next (old values)
};

// One diffusion pass over strips k and k + 1 together, the second kLanes positions behind
// the first: where it reads strip k (lane 31 at s + 31) that strip has been walked, and
// where strip k reads it (lane 0 at s - 31) it has not. The two walks depend on each other
// only there, so their steps overlap in the processor.
void DiffusePair(const FringeSimd::sHueEdgeJob& job, const sStrips& strips, const sFluxTable& f,
                 const sNeighbours& n, int32_t k)
{
    CStripWalk first(job, strips, k);
    if (k + 1 >= strips.count) {
        for (int32_t s = 1; s < first.Last() && !first.Idle(); ++s)
            first.Step(f, n, s);
        return;
    }
    CStripWalk second(job, strips, k + 1);
    const int32_t last = first.Last();
    for (int32_t s = 1; s < last + kLanes; ++s) {
        if (s < last && !first.Idle())
            first.Step(f, n, s);
        if (s - kLanes >= 1 && !second.Idle())
            second.Step(f, n, s - kLanes);
    }
}

// Sixteen hues as the per-pixel code computes them (its integer part), kNoHue16 for pixels
// without, from samples as doublewords. The per-pixel hue is off + q with q = num * 60 / c
// (num and c integers, |q| <= 60, 0 < c <= 65535) and is never negative, so its integer part
// is off + floor(q): q is an integer or at least 1 / c from one, farther than the roundings
// of the quotient and the sum. A float quotient of the exact num * 60 and c lies within
// 60 * 2^-24 of q, still nearer than 1 / c, so its floor is floor(q). The chroma test
// c / hi < 0.05 of the doubles is 20 c < hi of the integers: c / hi lies at 1/20 or at
// least 1 / (20 hi) from it, again farther than a rounding.
inline __m512i Hues(__m512i r, __m512i g, __m512i b)
{
    const __m512i hi = _mm512_max_epi32(_mm512_max_epi32(r, g), b), lo = _mm512_min_epi32(_mm512_min_epi32(r, g), b);
    const __m512i c = _mm512_sub_epi32(hi, lo);
    const __mmask16 none = _mm512_cmpeq_epi32_mask(hi, _mm512_setzero_si512()) |
                           _mm512_cmplt_epi32_mask(_mm512_mullo_epi32(c, _mm512_set1_epi32(20)), hi);
    const __mmask16 red = _mm512_cmpeq_epi32_mask(r, hi);
    const __mmask16 green = __mmask16(~red & _mm512_cmpeq_epi32_mask(g, hi));
    const __mmask16 wraps = red & _mm512_cmplt_epi32_mask(g, b);
    __m512i num = _mm512_sub_epi32(r, g);
    num = _mm512_mask_sub_epi32(num, green, b, r);
    num = _mm512_mask_sub_epi32(num, red, g, b);
    __m512i offset = _mm512_set1_epi32(240);
    offset = _mm512_mask_mov_epi32(offset, green, _mm512_set1_epi32(120));
    offset = _mm512_mask_mov_epi32(offset, red, _mm512_setzero_si512());
    offset = _mm512_mask_mov_epi32(offset, wraps, _mm512_set1_epi32(360));
    const __m512 q = _mm512_div_ps(_mm512_cvtepi32_ps(_mm512_mullo_epi32(num, _mm512_set1_epi32(60))),
                                   _mm512_cvtepi32_ps(c));
    const __m512i hue = _mm512_add_epi32(offset, _mm512_cvt_roundps_epi32(q, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC));
    return _mm512_mask_mov_epi32(hue, none, _mm512_set1_epi32(kNoHue16));
}

// The rows of the hue ring: row y of the picture at y mod kRingRows.
constexpr int32_t kRingRows = 2 * kLanes;

inline int16_t* RingRow(int16_t* ring, int32_t width, int32_t y) { return ring + int64_t(y % kRingRows) * width; }

// The hues of strip k's pixels into the ring: the hues of a block of 32 positions,
// transposed, are row i's from column s0 - i on.
void HueStrip(const FringeSimd::sHueEdgeJob& job, const sStrips& strips, int16_t* ring, int32_t k,
              const sTranspose& transpose, __m512i lanes)
{
    __m512i block[kLanes];
    const int32_t rows = job.height - k * kLanes < kLanes ? job.height - k * kLanes : kLanes;
    for (int32_t s0 = 0; s0 < strips.positions; s0 += kLanes) {
        for (int32_t j = 0; j < kLanes; ++j) {
            __m256i part[2];
            for (int32_t p = 0; p < 2; ++p) {
                __m512i rgb[3];
                for (int32_t c = 0; c < 3; ++c)
                    rgb[c] = _mm512_cvtepu16_epi32(
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(strips.At(k, s0 + j, c) + 16 * p)));
                part[p] = _mm512_cvtepi32_epi16(Hues(rgb[0], rgb[1], rgb[2]));
            }
            block[j] = _mm512_inserti64x4(_mm512_castsi256_si512(part[0]), part[1], 1);
        }
        transpose(block);
        for (int32_t i = 0; i < rows; ++i) {
            // Columns s0 - i .. s0 - i + 31 of row i, those inside the picture (the first
            // block's row i starts i columns before the picture: those lanes are dropped).
            const int32_t skip = s0 < i ? i - s0 : 0, x = s0 - i + skip;
            const __m512i v =
                skip == 0 ? block[i] : _mm512_permutexvar_epi16(_mm512_add_epi16(lanes, _mm512_set1_epi16(int16_t(skip))), block[i]);
            StoreWords(reinterpret_cast<uint16_t*>(RingRow(ring, job.width, k * kLanes + i)) + x,
                       job.width - x < kLanes - skip ? job.width - x : kLanes - skip, v);
        }
    }
}

// +weight in the lanes where a and b are both hues at least step apart around the circle.
inline __m512i Vote(__m512i sum, __m512i a, __m512i b, __m512i weight, __m512i step, __m512i farthest)
{
    const __m512i d = _mm512_abs_epi16(_mm512_sub_epi16(a, b));
    const __mmask32 apart = _mm512_cmpge_epi16_mask(d, step) & _mm512_cmple_epi16_mask(d, farthest);
    return _mm512_mask_add_epi16(sum, apart, sum, weight);
}

// The neighbour pairs of the vote and their weights: nw-ne, sw-se, nw-sw, ne-se, n-w, n-e,
// s-w, s-e (1 each) and n-s, w-e, nw-se, ne-sw (2 each), as indices into nw, n, ne, w, e, sw,
// s, se.
constexpr int32_t kVotePairs[12][3] = {{0, 2, 1}, {5, 7, 1}, {0, 5, 1}, {2, 7, 1}, {1, 3, 1}, {1, 4, 1},
                                       {6, 3, 1}, {6, 4, 1}, {1, 6, 2}, {3, 4, 2}, {0, 7, 2}, {2, 5, 2}};

// The vote of the twelve neighbour pairs (weights 1 and 2, 16 in all) for row y from the
// hues of rows y - 1 .. y + 1: a pixel is marked when the pairs that differ weigh more than
// those that do not.
void VoteRow(const FringeSimd::sHueEdgeJob& job, const int16_t* up, const int16_t* mid, const int16_t* down, int32_t y)
{
    const int32_t w = job.width;
    const __m512i one = _mm512_set1_epi16(1), two = _mm512_set1_epi16(2);
    const __m512i step = _mm512_set1_epi16(int16_t(job.minHueStep)), farthest = _mm512_set1_epi16(int16_t(360 - job.minHueStep));
    const __m512i half = _mm512_set1_epi16(8);
    uint8_t* out = job.mask + int64_t(y) * job.maskStride;
    for (int32_t x = 1; x + 1 < w; x += kLanes) {
        const int32_t n = w - 1 - x < kLanes ? w - 1 - x : kLanes;
        const __mmask32 live = Prefix(n);
        // The eight neighbours (nw, n, ne, w, e, sw, s, se) and the pairs that vote.
        const __m512i around[8] = {LoadWords(up + x - 1, n),   LoadWords(up + x, n),       LoadWords(up + x + 1, n),
                                   LoadWords(mid + x - 1, n),  LoadWords(mid + x + 1, n),  LoadWords(down + x - 1, n),
                                   LoadWords(down + x, n),     LoadWords(down + x + 1, n)};
        __m512i sum = _mm512_setzero_si512();
        for (const auto& pair : kVotePairs)
            sum = Vote(sum, around[pair[0]], around[pair[1]], pair[2] == 1 ? one : two, step, farthest);
        const __mmask32 marked = _mm512_cmpgt_epi16_mask(sum, half) & live;
        if (n == kLanes)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_maskz_set1_epi8(marked, 1));
        else
            _mm256_mask_storeu_epi8(out + x, live, _mm256_maskz_set1_epi8(marked, 1));
    }
}

#include "processing/lens/FringeRows.inc"

// Lane j of a block of whole RGB pixels: its pixel and channel.
inline int32_t PixelOf(int32_t j) { return j / 3; }
inline int32_t ChannelOf(int32_t j) { return j % 3; }

inline __m512i Load32(const int32_t* v) { return _mm512_loadu_si512(v); }

// The 32 words as two vectors of 16 doublewords (low, high).
inline void Widen(__m512i words, __m512i& low, __m512i& high)
{
    low = _mm512_cvtepu16_epi32(_mm512_castsi512_si256(words));
    high = _mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(words, 1));
}

inline __m512i Narrow(__m512i low, __m512i high)
{
    return _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvtepi32_epi16(low)), _mm512_cvtepi32_epi16(high), 1);
}

// The halving of an RGB row, 9 output pixels (27 samples) a step: their four taps lie in the
// 60 samples from input pixel 2 x0 - 1 on.
int32_t HalveRgbRowIn(const uint16_t* in, uint16_t* out, int32_t inCount, int32_t x, uint32_t nearW, uint32_t farW)
{
    constexpr int32_t kPixels = 9;
    alignas(64) int16_t taps[4][kLanes];
    for (int32_t k = 0; k < 4; ++k)
        for (int32_t j = 0; j < kLanes; ++j)
            taps[k][j] = int16_t(j < 3 * kPixels ? 6 * PixelOf(j) + 3 * k + ChannelOf(j) : 0);
    const __m512i farLeft = _mm512_load_si512(taps[0]), nearLeft = _mm512_load_si512(taps[1]),
                  nearRight = _mm512_load_si512(taps[2]), farRight = _mm512_load_si512(taps[3]);
    const __m512i nw = _mm512_set1_epi32(int32_t(nearW)), fw = _mm512_set1_epi32(int32_t(farW));
    const int32_t outCount = inCount / 2;
    // Interior pixels only, and the 64 samples read must lie inside the row.
    for (; x >= 1 && x + kPixels <= outCount - 1 && 6 * x - 3 + 2 * kLanes <= 3 * inCount; x += kPixels) {
        const uint16_t* window = in + 6 * x - 3;
        const __m512i a = _mm512_loadu_si512(window), b = _mm512_loadu_si512(window + kLanes);
        __m512i fl[2], nl[2], nr[2], fr[2];
        Widen(_mm512_permutex2var_epi16(a, farLeft, b), fl[0], fl[1]);
        Widen(_mm512_permutex2var_epi16(a, nearLeft, b), nl[0], nl[1]);
        Widen(_mm512_permutex2var_epi16(a, nearRight, b), nr[0], nr[1]);
        Widen(_mm512_permutex2var_epi16(a, farRight, b), fr[0], fr[1]);
        __m512i half[2];
        for (int32_t h = 0; h < 2; ++h)
            half[h] = _mm512_srli_epi32(_mm512_add_epi32(_mm512_mullo_epi32(nw, _mm512_add_epi32(nl[h], nr[h])),
                                                         _mm512_mullo_epi32(fw, _mm512_add_epi32(fl[h], fr[h]))),
                                        16);
        // All 32 lanes: the 5 past the step are the next pixels', written after it.
        _mm512_storeu_si512(out + 3 * x, Narrow(half[0], half[1]));
    }
    return x;
}

// The doubling of an RGB row, 5 input pixels (30 output samples) a step: their samples and
// neighbours lie in the 21 samples from input pixel x0 - 1 on.
int32_t DoubleRgbRowIn(const uint16_t* in, uint16_t* out, int32_t inCount, int32_t x, uint32_t w0, uint32_t w1,
                       uint32_t w2)
{
    constexpr int32_t kPixels = 5;
    alignas(64) int16_t at[3][kLanes];
    alignas(64) int32_t leftW[kLanes], rightW[kLanes];
    for (int32_t q = 0; q < kLanes; ++q) {
        const int32_t pixel = PixelOf(q), input = pixel / 2, second = pixel % 2;
        const int32_t m = q < 6 * kPixels ? 3 * (input + 1) + ChannelOf(q) : 0;
        at[0][q] = int16_t(m);
        at[1][q] = int16_t(q < 6 * kPixels ? m - 3 : 0);
        at[2][q] = int16_t(q < 6 * kPixels ? m + 3 : 0);
        leftW[q] = int32_t(second == 0 ? w1 : w2);
        rightW[q] = int32_t(second == 0 ? w2 : w1);
    }
    const __m512i mid = _mm512_load_si512(at[0]), left = _mm512_load_si512(at[1]), right = _mm512_load_si512(at[2]);
    const __m512i lw[2] = {Load32(leftW), Load32(leftW + 16)}, rw[2] = {Load32(rightW), Load32(rightW + 16)};
    const __m512i mw = _mm512_set1_epi32(int32_t(w0));
    for (; x >= 1 && x + kPixels <= inCount - 1 && 3 * x - 3 + kLanes <= 3 * inCount; x += kPixels) {
        const __m512i window = _mm512_loadu_si512(in + 3 * x - 3);
        __m512i m[2], l[2], r[2];
        Widen(_mm512_permutexvar_epi16(mid, window), m[0], m[1]);
        Widen(_mm512_permutexvar_epi16(left, window), l[0], l[1]);
        Widen(_mm512_permutexvar_epi16(right, window), r[0], r[1]);
        __m512i half[2];
        for (int32_t h = 0; h < 2; ++h)
            half[h] = _mm512_srli_epi32(
                _mm512_add_epi32(_mm512_add_epi32(_mm512_mullo_epi32(mw, m[h]), _mm512_mullo_epi32(lw[h], l[h])),
                                 _mm512_mullo_epi32(rw[h], r[h])),
                15);
        // All 32 lanes: the 2 past the step are the next pixel's, written after it.
        _mm512_storeu_si512(out + 6 * x, Narrow(half[0], half[1]));
    }
    return x;
}

// The mask cleaning of the interior rows, two rows and 64 pixels a step from column 0: each
// column's marks in the three rows around each of the two are summed once (the two middle
// rows serve both), and a pixel's sum is its column's and those of its neighbours (shifted in
// across the steps), its own mark included: a marked pixel with 3 or 4 marked neighbours has
// a sum of 4 or 5. The border columns are 0.
class CCleanRows {
public:
    explicit CCleanRows(int32_t width) : fWidth(width)
    {
        alignas(64) int8_t fromLeft[64], fromRight[64];
        for (int32_t j = 0; j < 64; ++j) {
            fromLeft[j] = int8_t(j == 0 ? 63 : 64 + j - 1);
            fromRight[j] = int8_t(j < 63 ? j + 1 : 64);
        }
        fToLeft = _mm512_load_si512(fromLeft);
        fToRight = _mm512_load_si512(fromRight);
    }

    // Rows y and y + 1 of out (the second when second) from rows y - 1 .. y + 2 of the mask.
    void operator()(const uint8_t* const rows[4], uint8_t* outA, uint8_t* outB, bool second) const
    {
        __m512i ownA, ownB, sumA, sumB;
        Columns(rows, 0, second, ownA, ownB, sumA, sumB);
        __m512i beforeA = _mm512_setzero_si512(), beforeB = _mm512_setzero_si512();
        for (int32_t x0 = 0; x0 < fWidth; x0 += 64) {
            __m512i nextOwnA = _mm512_setzero_si512(), nextOwnB = _mm512_setzero_si512();
            __m512i nextA = _mm512_setzero_si512(), nextB = _mm512_setzero_si512();
            if (x0 + 64 < fWidth)
                Columns(rows, x0 + 64, second, nextOwnA, nextOwnB, nextA, nextB);
            const __mmask64 inner = Lanes(fWidth - 1 - x0) & ~__mmask64(x0 == 0 ? 1 : 0);
            Store(outA, x0, Keep(beforeA, sumA, nextA, ownA, inner));
            if (second)
                Store(outB, x0, Keep(beforeB, sumB, nextB, ownB, inner));
            beforeA = sumA;
            beforeB = sumB;
            sumA = nextA;
            sumB = nextB;
            ownA = nextOwnA;
            ownB = nextOwnB;
        }
    }

private:
    static __mmask64 Lanes(int32_t n) { return n <= 0 ? 0 : n >= 64 ? ~__mmask64(0) : (__mmask64(1) << n) - 1; }

    // The marks (0 or 1) of columns x0 .. x0 + 63 of a row.
    __m512i Load(const uint8_t* row, int32_t x0) const
    {
        return _mm512_min_epu8(x0 + 64 <= fWidth ? _mm512_loadu_si512(row + x0)
                                                 : _mm512_maskz_loadu_epi8(Lanes(fWidth - x0), row + x0),
                               _mm512_set1_epi8(1));
    }

    // The middle rows' marks and the column sums of the two rows' three.
    void Columns(const uint8_t* const rows[4], int32_t x0, bool second, __m512i& ownA, __m512i& ownB, __m512i& sumA,
                 __m512i& sumB) const
    {
        ownA = Load(rows[1], x0);
        ownB = Load(rows[2], x0);
        const __m512i middle = _mm512_add_epi8(ownA, ownB);
        sumA = _mm512_add_epi8(Load(rows[0], x0), middle);
        sumB = second ? _mm512_add_epi8(middle, Load(rows[3], x0)) : _mm512_setzero_si512();
    }

    __m512i Keep(__m512i before, __m512i sum, __m512i next, __m512i own, __mmask64 inner) const
    {
        const __m512i all = _mm512_add_epi8(_mm512_add_epi8(_mm512_permutex2var_epi8(before, fToLeft, sum), sum),
                                            _mm512_permutex2var_epi8(sum, fToRight, next));
        const __mmask64 crowded =
            _mm512_cmple_epu8_mask(_mm512_sub_epi8(all, _mm512_set1_epi8(4)), _mm512_set1_epi8(1));
        return _mm512_maskz_mov_epi8(_mm512_test_epi8_mask(own, own) & inner & ~crowded, _mm512_set1_epi8(1));
    }

    void Store(uint8_t* out, int32_t x0, __m512i v) const
    {
        if (x0 + 64 <= fWidth)
            _mm512_storeu_si512(out + x0, v);
        else
            _mm512_mask_storeu_epi8(out + x0, Lanes(fWidth - x0), v);
    }

    int32_t fWidth;
    __m512i fToLeft;   // lane j from lane j - 1, lane 0 from lane 63 of the step before
    __m512i fToRight;  // lane j from lane j + 1, lane 63 from lane 0 of the step after
};

void CleanMaskIn(const uint8_t* mask, int64_t maskStride, uint8_t* clean, int64_t cleanStride, int32_t width,
                 int32_t height)
{
    const CCleanRows rows(width);
    for (int32_t y = 1; y + 1 < height; y += 2) {
        const bool second = y + 2 < height;
        const uint8_t* const around[4] = {mask + int64_t(y - 1) * maskStride, mask + int64_t(y) * maskStride,
                                          mask + int64_t(y + 1) * maskStride,
                                          second ? mask + int64_t(y + 2) * maskStride : nullptr};
        rows(around, clean + int64_t(y) * cleanStride, clean + int64_t(y + 1) * cleanStride, second);
    }
}

// The strips are made just ahead of the first pass, so that a strip is still in the cache
// when the pass reaches it, the passes walk two strips at a time, and the hues of a strip are
// taken right after its last pass,
// into a ring of rows from which each row is voted as soon as the row below it is there.
// Offsets of 16 pixels as words (dx in the low byte): their squared lengths are the sums of
// the byte pairs' squares.
inline __m512i SquaredLengths(__m256i offsets)
{
    const __m512i words = _mm512_cvtepu8_epi16(offsets);
    return _mm512_madd_epi16(words, words);
}

int32_t OfferRowIn(uint8_t* row, const uint8_t* before, int32_t width, int32_t* lengths)
{
    // dy one longer, held at 254; dx as it is.
    const __m256i longer = _mm256_set1_epi16(0x0100), held = _mm256_set1_epi8(int8_t(254));
    int32_t x = 0;
    for (; x + 16 <= width; x += 16) {
        __m256i own = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 2 * x));
        __m512i length = SquaredLengths(own);
        if (before != nullptr) {
            const __m256i offer = _mm256_min_epu8(
                _mm256_adds_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(before + 2 * x)), longer), held);
            const __m512i offered = SquaredLengths(offer);
            const __mmask16 take = _mm512_cmple_epi32_mask(offered, length);
            own = _mm256_mask_blend_epi16(take, own, offer);
            length = _mm512_mask_blend_epi32(take, length, offered);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + 2 * x), own);
        }
        _mm512_storeu_si512(lengths + x, length);
    }
    return x;
}

void HueEdgeMaskIn(const FringeSimd::sHueEdgeJob& job, const int8_t* fluxBytes, const sStrips& strips, int16_t* ring,
                   uint16_t* planar)
{
    sFluxTable f;
    for (int32_t i = 0; i < 4; ++i)
        f.t[i] = _mm512_loadu_si512(fluxBytes + 64 * i);
    const sTranspose transpose;
    const sDeinterleave split;
    const sNeighbours neighbours;
    alignas(64) int16_t index[kLanes];
    for (int32_t j = 0; j < kLanes; ++j)
        index[j] = int16_t(j);
    const __m512i lanes = _mm512_load_si512(index);
    const int32_t rounds = job.passes > 0 ? job.passes : 1;
    for (int32_t round = 0; round < rounds; ++round)
        for (int32_t k = 0; k < strips.count; k += 2) {
            // Strips k, k + 1 and the one below them are made before the first pass reads them.
            for (int32_t j = k == 0 ? 0 : k + 1; round == 0 && j <= k + 2 && j < strips.count; ++j)
                SkewStrip(job, strips, planar, j, transpose, split);
            if (job.passes > 0)
                DiffusePair(job, strips, f, neighbours, k);
            if (round + 1 == rounds)
                for (int32_t j = k; j < k + 2 && j < strips.count; ++j) {
                    HueStrip(job, strips, ring, j, transpose, lanes);
                    const int32_t first = j * kLanes - 1 > 1 ? j * kLanes - 1 : 1;
                    const int32_t end = (j + 1) * kLanes < job.height ? (j + 1) * kLanes : job.height;
                    for (int32_t y = first; y + 1 < end; ++y)
                        VoteRow(job, RingRow(ring, job.width, y - 1), RingRow(ring, job.width, y),
                                RingRow(ring, job.width, y + 1), y);
                }
        }
}

}  // namespace

#pragma GCC pop_options

namespace FringeSimd {

bool Available()
{
    static const bool available = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                  __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
                                  __builtin_cpu_supports("avx512vbmi");
    return available;
}

bool Enabled() { return Available() && VectorCodeAllowed(); }

void HalveRows(const uint16_t* farA, const uint16_t* nearA, const uint16_t* nearB, const uint16_t* farB, uint16_t* out,
               size_t count, uint32_t nearW, uint32_t farW)
{
    HalveRowsLoop(farA, nearA, nearB, farB, out, count, nearW, farW);
}

void DoubleRows(const uint16_t* up, const uint16_t* mid, const uint16_t* down, uint16_t* outA, uint16_t* outB,
                size_t count, uint32_t w0, uint32_t w1, uint32_t w2)
{
    DoubleRowsLoop(up, mid, down, outA, outB, count, w0, w1, w2);
}

void MaxRows(const uint16_t* a, const uint16_t* b, uint16_t* out, size_t count) { MaxRowsLoop(a, b, out, count); }

void SpreadMax(const uint16_t* pairMax, uint16_t* out, size_t count) { SpreadMaxLoop(pairMax, out, count); }

void CleanMask(const uint8_t* mask, int64_t maskStride, uint8_t* clean, int64_t cleanStride, int32_t width,
               int32_t height)
{
    CleanMaskIn(mask, maskStride, clean, cleanStride, width, height);
}

int32_t HalveRgbRow(const uint16_t* in, uint16_t* out, int32_t inCount, int32_t x, uint32_t nearW, uint32_t farW)
{
    return HalveRgbRowIn(in, out, inCount, x, nearW, farW);
}

int32_t DoubleRgbRow(const uint16_t* in, uint16_t* out, int32_t inCount, int32_t x, uint32_t w0, uint32_t w1,
                     uint32_t w2)
{
    return DoubleRgbRowIn(in, out, inCount, x, w0, w1, w2);
}

void SobelAcross(const uint16_t* up, const uint16_t* down, int16_t* out, int32_t first, int32_t end)
{
    SobelAcrossLoop(up, down, out, first, end);
}

void SobelAlong(const uint16_t* up, const uint16_t* mid, const uint16_t* down, int16_t* out, int32_t first, int32_t end)
{
    SobelAlongLoop(up, mid, down, out, first, end);
}

int32_t OfferRow(uint8_t* row, const uint8_t* before, int32_t width, int32_t* lengths)
{
    return OfferRowIn(row, before, width, lengths);
}

bool HueEdgeMask(const sHueEdgeJob& job, sHueEdgeScratch& scratch)
{
    int8_t fluxBytes[256];
    if (job.width < 3 || job.height < 3 || job.minHueStep < 1 || job.minHueStep > 180 || !FluxBytes(job, fluxBytes))
        return false;
    const int32_t count = (job.height + kLanes - 1) / kLanes;
    const int32_t positions = (job.width + 2 * kLanes - 2) / kLanes * kLanes;
    const int32_t length = job.width + 3 * kLanes;
    // The strips are written whole (from the channel rows) before they are read, the ring's
    // rows before they are voted, so blocks kept from an earlier call serve as they are.
    const auto reserve = [](CLargeBuffer& block, size_t bytes) { return block.Size() >= bytes || block.Allocate(bytes, false); };
    if (!reserve(scratch.strips, size_t(count) * size_t(positions) * 3 * kLanes * sizeof(uint16_t)) ||
        !reserve(scratch.ring, size_t(job.width) * size_t(kRingRows) * sizeof(int16_t)) ||
        !reserve(scratch.planar, size_t(3 * kLanes) * size_t(length) * sizeof(uint16_t)))
        return false;
    // The channel rows' margins are zeros, as in a fresh block: the strips' corners outside
    // the picture take them (they feed only lanes that are not written), and a block kept
    // from a picture of another width holds samples there.
    uint16_t* const planar = reinterpret_cast<uint16_t*>(scratch.planar.Data());
    for (int32_t row = 0; row < 3 * kLanes; ++row) {
        uint16_t* const r = planar + size_t(row) * size_t(length);
        std::memset(r, 0, kLanes * sizeof(uint16_t));
        std::memset(r + kLanes + job.width, 0, 2 * kLanes * sizeof(uint16_t));
    }
    const sStrips strips = {reinterpret_cast<uint16_t*>(scratch.strips.Data()), count, positions};
    HueEdgeMaskIn(job, fluxBytes, strips, reinterpret_cast<int16_t*>(scratch.ring.Data()), planar);
    return true;
}

}  // namespace FringeSimd
