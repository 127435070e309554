/*
 * Halves and doubles single-channel 16-bit images in horizontal and vertical passes. DownscaleI
 * picks a halving by the parity of width and height: even sides go through a 4-tap filter or a
 * pair average, odd sides through 1-2-1 smoothing and dropping every second sample. Doubling hands
 * finished rows to a sink, by default from a 3-tap filter, or from a complete bilinear image when
 * a debug key selects that. In the 4-tap and 3-tap paths CRowRing links the passes: the vertical
 * one pulls rows, and the horizontal one makes each when first asked.
 */
#include "processing/tone/clarity/HalfScaleI.h"

#include "core/foundation/DebugManager.h"
#include "processing/tone/clarity/Clarity.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

#if defined(__SSE2__)
// The halving and doubling sums in eight lanes, with the same integer results as the scalar
// loops: the 16-bit samples are moved to signed (x - 32768) for the signed 16 x 16-bit
// multiply-adds, and 32768 x (the sum of the weights) is added back before the shift. With
// weights below 32768 that sum is the exact unsigned 32-bit sum of the scalar loop.
inline __m128i Centered(__m128i v) { return _mm_xor_si128(v, _mm_set1_epi16(int16_t(-32768))); }
// Reads eight samples from any address, without an alignment requirement, and centres them for the
// signed multiply-adds.
inline __m128i Load(const uint16_t* p) { return Centered(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }
// Two weights as the pair (low, high) of every 32-bit lane.
inline __m128i Pair(uint32_t low, uint32_t high) { return _mm_set1_epi32(int32_t(low | (high << 16))); }
// Eight unsigned 32-bit results back to 16 bits, clamped at 65535.
inline __m128i PackClamped(__m128i lo, __m128i hi)
{
    // The pack instruction saturates to signed 16 bits, so the range is shifted down before it and
    // back up after it. A result of 70000 becomes 37232, saturates to 32767 and returns as 65535.
    const __m128i bias = _mm_set1_epi32(32768);
    return Centered(_mm_packs_epi32(_mm_sub_epi32(lo, bias), _mm_sub_epi32(hi, bias)));
}
inline void Store(uint16_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
#endif

// The cast checks nothing, so the image must be known to hold 16-bit samples; the public functions
// establish that with IsGrayImage16.
uint16_t* Row(CGenImage& image, int32_t y) { return reinterpret_cast<uint16_t*>(image.GetRow(y)); }
const uint16_t* Row(const CGenImage& image, int32_t y) { return reinterpret_cast<const uint16_t*>(image.GetRow(y)); }

std::unique_ptr<CGenImage> NewGray(int32_t width, int32_t height)
{
    // The samples start undefined, so whoever asks for such an image has to write all of them.
    return std::make_unique<CGenImage>(width, height, 1, 1, CGenImage::kUninitialised, nullptr);
}

std::unique_ptr<CGenImage> CopyOf(const CGenImage& source)
{
    return std::make_unique<CGenImage>(source, CGenImage::kCopy);
}

// Halving weights of the 4-tap Gaussian in 1/65536: a outer, b inner.
struct sHalfWeights {
    // Twice the sum of a and b is 65534, just under 65536, so a weighted sum cannot leave the
    // 16-bit range after the shift. The shift truncates: a flat area of 1000 comes out as 999.
    uint32_t a = 12801;
    uint32_t b = 19966;
};

sHalfWeights HalfWeights(const CClarity& clarity)
{
    sHalfWeights w;
    if (!gDebugManager->IsKeySet("clGaussian"))
        return w;
    const float sigma = clarity.fGaussian;
    // The output sample lies midway between the two inner taps, which puts the taps at distances
    // 0.5 and 1.5; their squares are the 0.25 and 2.25 below.
    const float twoSigma2 = 2.0f * sigma * sigma;
    const float a = std::exp(-2.25f / twoSigma2);
    const float b = std::exp(-0.25f / twoSigma2);
    // Truncation keeps a + b at 32767 or less, so each weight fits the signed 16-bit lanes and the
    // four weights stay below 65536. A sigma of 1 gives a = 8812 and b = 23955.
    w.a = uint32_t(65535.9f * a / (2.0f * (a + b)));
    w.b = uint32_t(65535.9f * b / (2.0f * (a + b)));
    return w;
}

// One 4-tap halving of p[0 .. np - 1] (np even: the source's n samples, the last one repeated
// when n is odd) into out[0 .. np/2 - 1]; the edges mirror with the edge sample repeated.
void HalveLine(const uint16_t* p, int32_t n, int32_t np, uint16_t* out, const sHalfWeights& w)
{
    const int32_t half = np / 2;
    // One or two samples are handled apart because the edge formulas below read p[2] and p[np -
    // 3], which a padded length of 2 does not have.
    if (n == 1) {
        out[0] = p[0];
        return;
    }
    if (n == 2) {
        out[0] = uint16_t((uint32_t(p[0]) + p[1]) >> 1);
        return;
    }
    const uint32_t a = w.a, b = w.b;
    // The window of output 0 would begin at p[-1]. Mirroring puts p[0] there, so p[0] carries the
    // outer weight as well as its own inner one.
    out[0] = uint16_t((a * p[2] + b * p[1] + (a + b) * p[0]) >> 16);
    int32_t x = 1;
#if defined(__SSE2__)
    // Output x takes the pairs (p[2x - 1], p[2x]) x (a, b) and (p[2x + 1], p[2x + 2]) x (b, a).
    const __m128i ab = Pair(a, b), ba = Pair(b, a), offset = _mm_set1_epi32(int32_t(32768u * 2u * (a + b)));
    // Stopping before half - 1 leaves the last output to the mirrored formula and keeps the
    // furthest read, p[2x + 16], inside the padded line.
    for (; x + 8 <= half - 1; x += 8) {
        const uint16_t* q = p + 2 * x;
        // Each multiply-add joins neighbouring samples, so one load at q - 1 yields the left
        // halves of outputs x to x + 3, and the load at q + 1 their right halves. The next four
        // outputs start eight samples further on.
        const __m128i lo = _mm_add_epi32(_mm_madd_epi16(Load(q - 1), ab), _mm_madd_epi16(Load(q + 1), ba));
        const __m128i hi = _mm_add_epi32(_mm_madd_epi16(Load(q + 7), ab), _mm_madd_epi16(Load(q + 9), ba));
        Store(out + x, PackClamped(_mm_srli_epi32(_mm_add_epi32(lo, offset), 16),
                                   _mm_srli_epi32(_mm_add_epi32(hi, offset), 16)));
    }
#endif
    // Finishes what is left of the inner outputs, or does all of them without SSE2. Output 1
    // weighs p[1] and p[4] by a, p[2] and p[3] by b.
    for (; x < half - 1; ++x)
        out[x] = uint16_t((a * (uint32_t(p[2 * x - 1]) + p[2 * x + 2]) + b * (uint32_t(p[2 * x]) + p[2 * x + 1])) >> 16);
    // The mirror of the first output: p[np - 1] stands in for the sample past the end.
    out[half - 1] = uint16_t((a * p[np - 3] + b * p[np - 2] + (a + b) * p[np - 1]) >> 16);
}

// Rows of a horizontal pass made on demand into a small ring, so that a vertical pass that
// walks down the image needs no whole intermediate image. The rows asked for together must lie
// within `slots` consecutive rows.
class CRowRing {
public:
    // make is called as make(row, destination) and has to fill width samples. It is kept for the
    // life of the ring, so anything it captures by reference must live as long.
    template <class MakeRow>
    CRowRing(int32_t width, int32_t slots, MakeRow make)
        : width_(width), rows_(static_cast<size_t>(width) * size_t(slots)), tags_(size_t(slots), -1), make_(make)
    {
    }
    // The row must not be negative, since -1 marks an empty slot. The returned pointer stays good
    // until a row that maps to the same slot is requested.
    const uint16_t* Get(int32_t row)
    {
        // Consecutive rows fall into different slots: with four slots, rows 3, 4, 5 and 6 use
        // slots 3, 0, 1 and 2. Rows further apart could overwrite each other while both are in
        // use.
        const size_t slot = size_t(row) % tags_.size();
        uint16_t* r = rows_.data() + slot * size_t(width_);
        if (tags_[slot] != row) {
            make_(row, r);
            tags_[slot] = row;
        }
        return r;
    }

private:
    int32_t width_;
    std::vector<uint16_t> rows_;
    std::vector<int32_t> tags_;
    std::function<void(int32_t, uint16_t*)> make_;
};

// The same halving down the columns: the hp rows the ring gives (n the source height) into out.
void HalveColumns(CRowRing& t, int32_t n, int32_t hp, CGenImage& out, const sHalfWeights& w)
{
    const int32_t width = out.fWidth, half = hp / 2;
    const uint32_t a = w.a, b = w.b;
    // From one output row to the next the window moves down by two rows, so two of its four rows
    // are still in the ring and two are made.
    for (int32_t y = 0; y < half; ++y) {
        uint16_t* o = Row(out, y);
        // As in HalveLine, heights of 1 and 2 have too few rows for the mirrored edge formula, so
        // they are copied or averaged.
        if (n == 1) {
            std::copy_n(t.Get(0), width, o);
            continue;
        }
        if (n == 2) {
            const uint16_t *r0 = t.Get(0), *r1 = t.Get(1);
            for (int32_t x = 0; x < width; ++x)
                o[x] = uint16_t((uint32_t(r0[x]) + r1[x]) >> 1);
            continue;
        }
        // A height of 3 or more means hp is at least 4 and half at least 2, so the first and the
        // last output row are different rows with full windows.
        if (y == 0 || y == half - 1) {
            // Mirror with the edge row repeated: the edge row carries both weights.
            const int32_t e = y == 0 ? 0 : hp - 1, i = y == 0 ? 1 : hp - 2, f = y == 0 ? 2 : hp - 3;
            const uint16_t *rf = t.Get(f), *ri = t.Get(i), *re = t.Get(e);
            for (int32_t x = 0; x < width; ++x)
                o[x] = uint16_t((a * rf[x] + b * ri[x] + (a + b) * re[x]) >> 16);
            continue;
        }
        // These four pointers are held together, which is why the ring needs at least four slots.
        const uint16_t *r0 = t.Get(2 * y - 1), *r1 = t.Get(2 * y), *r2 = t.Get(2 * y + 1), *r3 = t.Get(2 * y + 2);
        int32_t x = 0;
#if defined(__SSE2__)
        const __m128i ab = Pair(a, b), ba = Pair(b, a), offset = _mm_set1_epi32(int32_t(32768u * 2u * (a + b)));
        for (; x + 8 <= width; x += 8) {
            // Interleaving two rows puts vertically adjacent samples side by side, as the
            // multiply-add needs them. The low halves cover columns x to x + 3 and the high halves
            // x + 4 to x + 7, so packing restores the column order.
            const __m128i v0 = Load(r0 + x), v1 = Load(r1 + x), v2 = Load(r2 + x), v3 = Load(r3 + x);
            const __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(v0, v1), ab),
                                             _mm_madd_epi16(_mm_unpacklo_epi16(v2, v3), ba));
            const __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(v0, v1), ab),
                                             _mm_madd_epi16(_mm_unpackhi_epi16(v2, v3), ba));
            Store(o + x, PackClamped(_mm_srli_epi32(_mm_add_epi32(lo, offset), 16),
                                     _mm_srli_epi32(_mm_add_epi32(hi, offset), 16)));
        }
#endif
        for (; x < width; ++x)
            o[x] = uint16_t((a * (uint32_t(r0[x]) + r3[x]) + b * (uint32_t(r1[x]) + r2[x])) >> 16);
    }
}

// Doubling weights in 1/32768: e at 1.5 output samples, c at 0.5, d at 2.5.
struct sDoubleWeights {
    // The three defaults add up to exactly 32768, so a flat area keeps its value through the shift
    // by 15.
    uint32_t e = 11030;
    uint32_t c = 17203;
    uint32_t d = 4535;
};

sDoubleWeights DoubleWeights()
{
    sDoubleWeights w;
    double sigmaValue = 0;
    if (!gDebugManager->LookupValue("clUpGauss", sigmaValue))
        return w;
    const float sigma = float(sigmaValue);
    // Source sample m is centred at output position 2m + 0.5. Output 2m is therefore 0.5 from
    // sample m, 1.5 from m - 1 and 2.5 from m + 1, and output 2m + 1 has the last two exchanged.
    const float twoSigma2 = 2.0f * sigma * sigma;
    const float e = std::exp(-2.25f / twoSigma2), c = std::exp(-0.25f / twoSigma2), d = std::exp(-6.25f / twoSigma2);
    const float sum = e + c + d;
    // Each weight is rounded by itself, so the sum can miss 32768 slightly. A sum of 32769 would
    // turn 65535 into 65536, which Shift15 holds at 65535.
    w.e = uint32_t(std::lround(32768.0f * e / sum));
    w.c = uint32_t(std::lround(32768.0f * c / sum));
    w.d = uint32_t(std::lround(32768.0f * d / sum));
    return w;
}

// Weights from a key may sum past 32768; such results clamp at 65535 instead of wrapping.
inline uint16_t Shift15(uint32_t v) { return uint16_t(std::min<uint32_t>(v >> 15, 65535u)); }

void DoubleLine(const uint16_t* q, int32_t n, uint16_t* out, const sDoubleWeights& w)
{
    // A single sample has no neighbour to blend with, so both outputs repeat it.
    if (n == 1) {
        out[0] = out[1] = q[0];
        return;
    }
    const uint32_t e = w.e, c = w.c, d = w.d;
    // The sample before q[0] is taken to be q[0] again: its weight, e for the even output and d
    // for the odd one, is added to c.
    out[0] = Shift15((c + e) * q[0] + d * q[1]);
    out[1] = Shift15((c + d) * q[0] + e * q[1]);
    int32_t m = 1;
#if defined(__SSE2__)
    // The multiply-add reads weights as signed 16-bit numbers, so one of 32768 would turn
    // negative. A very small sigma rounds c to 32768, and then the scalar loop does the whole
    // line.
    if (e < 32768 && c < 32768 && d < 32768) {
        // Even outputs weigh (q[m - 1], q[m], q[m + 1]) by (e, c, d), odd ones by (d, c, e).
        const __m128i ec = Pair(e, c), dc = Pair(d, c), d0 = Pair(d, 0), e0 = Pair(e, 0);
        const __m128i offset = _mm_set1_epi32(int32_t(32768u * (e + c + d))), zero = _mm_setzero_si128();
        // The bound leaves the last sample to the edge formula and keeps the load at q + m + 1
        // within the line.
        for (; m + 8 <= n - 1; m += 8) {
            const __m128i before = Load(q + m - 1), at = Load(q + m), after = Load(q + m + 1);
            const __m128i lo = _mm_unpacklo_epi16(before, at), hi = _mm_unpackhi_epi16(before, at);
            const __m128i nextLo = _mm_unpacklo_epi16(after, zero), nextHi = _mm_unpackhi_epi16(after, zero);
            // There are three taps but the multiply-add takes pairs, so the third sample is paired
            // with a zero that has weight 0. The offset therefore counts just the three real
            // weights.
            auto sum = [&](__m128i pair, __m128i next, __m128i wPair, __m128i wNext) {
                const __m128i s = _mm_add_epi32(_mm_madd_epi16(pair, wPair), _mm_madd_epi16(next, wNext));
                return _mm_srli_epi32(_mm_add_epi32(s, offset), 15);
            };
            const __m128i even = PackClamped(sum(lo, nextLo, ec, d0), sum(hi, nextHi, ec, d0));
            const __m128i odd = PackClamped(sum(lo, nextLo, dc, e0), sum(hi, nextHi, dc, e0));
            // Even and odd results are computed in separate vectors; interleaving puts the sixteen
            // outputs of samples m to m + 7 into their final order.
            Store(out + 2 * m, _mm_unpacklo_epi16(even, odd));
            Store(out + 2 * m + 8, _mm_unpackhi_epi16(even, odd));
        }
    }
#endif
    for (; m < n - 1; ++m) {
        out[2 * m] = Shift15(e * q[m - 1] + c * q[m] + d * q[m + 1]);
        out[2 * m + 1] = Shift15(d * q[m - 1] + c * q[m] + e * q[m + 1]);
    }
    // The far edge mirrors in the same way: the missing q[n] is q[n - 1], adding e to the odd
    // output and d to the even one.
    out[2 * n - 1] = Shift15((c + e) * q[n - 1] + d * q[n - 2]);
    out[2 * n - 2] = Shift15((c + d) * q[n - 1] + e * q[n - 2]);
}

// The even and the odd row of one vertical doubling step, both from the same three rows:
// even[x] = (we0 r0 + we1 r1 + we2 r2) >> 15, odd[x] likewise with wo, each clamped at 65535.
void DoubleRowPair(const uint16_t* r0, const uint16_t* r1, const uint16_t* r2, const uint32_t (&we)[3],
                   const uint32_t (&wo)[3], uint16_t* even, uint16_t* odd, int32_t width)
{
    int32_t x = 0;
#if defined(__SSE2__)
    // The weights come as triples in the order of the rows passed, so an edge step can pass one
    // row twice. All six must fit signed 16 bits for the vector path, otherwise the scalar loop
    // takes the full width.
    if (std::max({we[0], we[1], we[2], wo[0], wo[1], wo[2]}) < 32768) {
        const __m128i e01 = Pair(we[0], we[1]), e2 = Pair(we[2], 0), o01 = Pair(wo[0], wo[1]), o2 = Pair(wo[2], 0);
        const __m128i evenOffset = _mm_set1_epi32(int32_t(32768u * (we[0] + we[1] + we[2])));
        const __m128i oddOffset = _mm_set1_epi32(int32_t(32768u * (wo[0] + wo[1] + wo[2])));
        const __m128i zero = _mm_setzero_si128();
        auto sum = [](__m128i ab, __m128i c, __m128i w01, __m128i w2, __m128i offset) {
            const __m128i s = _mm_add_epi32(_mm_madd_epi16(ab, w01), _mm_madd_epi16(c, w2));
            return _mm_srli_epi32(_mm_add_epi32(s, offset), 15);
        };
        // The interleaved rows serve both sums; the even and the odd row differ in weights and
        // offset alone.
        for (; x + 8 <= width; x += 8) {
            const __m128i a = Load(r0 + x), b = Load(r1 + x), c = Load(r2 + x);
            const __m128i abLo = _mm_unpacklo_epi16(a, b), abHi = _mm_unpackhi_epi16(a, b);
            const __m128i cLo = _mm_unpacklo_epi16(c, zero), cHi = _mm_unpackhi_epi16(c, zero);
            Store(even + x,
                  PackClamped(sum(abLo, cLo, e01, e2, evenOffset), sum(abHi, cHi, e01, e2, evenOffset)));
            Store(odd + x, PackClamped(sum(abLo, cLo, o01, o2, oddOffset), sum(abHi, cHi, o01, o2, oddOffset)));
        }
    }
#endif
    for (; x < width; ++x) {
        even[x] = Shift15(we[0] * r0[x] + we[1] * r1[x] + we[2] * r2[x]);
        odd[x] = Shift15(wo[0] * r0[x] + wo[1] * r1[x] + wo[2] * r2[x]);
    }
}

bool IsDoubleOf(const CGenImage& source, const CGenImage& dst, const char* caller)
{
    if (!IsGrayImage16(source, caller) || !IsGrayImage16(dst, caller))
        return false;
    // Compared in 64 bits, so that doubling a large source size cannot overflow.
    if (int64_t(dst.fWidth) != 2 * int64_t(source.fWidth) || int64_t(dst.fHeight) != 2 * int64_t(source.fHeight)) {
        DebugLog("Error! %s destination %dx%d is not twice the source %dx%d", caller, dst.fWidth, dst.fHeight,
                 source.fWidth, source.fHeight);
        return false;
    }
    return true;
}

void Bilinear2x(const CGenImage& u, CGenImage& dst)
{
    const int32_t w = u.fWidth, h = u.fHeight, ow = 2 * w, oh = 2 * h;
    // Each 2 x 2 block of source samples fills the four output samples between their centres.
    // These lie a quarter or three quarters of the way across, hence the products 9, 3, 3 and 1
    // over 16. A block of zeros with 160 at the lower right gives 10, 30, 30 and 90.
    for (int32_t y = 0; y + 1 < h; ++y) {
        const uint16_t *s0 = Row(u, y), *s1 = Row(u, y + 1);
        uint16_t *o1 = Row(dst, 2 * y + 1), *o2 = Row(dst, 2 * y + 2);
        for (int32_t x = 0; x + 1 < w; ++x) {
            const uint32_t a = s0[x], b = s0[x + 1], d = s1[x], e = s1[x + 1];
            o1[2 * x + 1] = uint16_t((9 * a + 3 * b + 3 * d + e) >> 4);
            o1[2 * x + 2] = uint16_t((3 * a + 9 * b + d + 3 * e) >> 4);
            o2[2 * x + 1] = uint16_t((3 * a + b + 9 * d + 3 * e) >> 4);
            o2[2 * x + 2] = uint16_t((a + 3 * b + 3 * d + 9 * e) >> 4);
        }
    }
    // The blocks do not reach the outermost output rows, which interpolate along the source edge
    // row alone. Samples 100 and 200 give 125 and 175. With a single source row, both output rows
    // come from it.
    if (w >= 2) {
        const int32_t rows[2][2] = {{0, 0}, {h - 1, oh - 1}};
        for (const auto& r : rows) {
            const uint16_t* s = Row(u, r[0]);
            uint16_t* o = Row(dst, r[1]);
            for (int32_t x = 0; x + 1 < w; ++x) {
                o[2 * x + 1] = uint16_t((3u * s[x] + s[x + 1]) >> 2);
                o[2 * x + 2] = uint16_t((uint32_t(s[x]) + 3u * s[x + 1]) >> 2);
            }
        }
    }
    // The outermost columns, likewise interpolated down the source edge columns.
    if (h >= 2) {
        const int32_t columns[2][2] = {{0, 0}, {w - 1, ow - 1}};
        for (const auto& c : columns) {
            for (int32_t y = 0; y + 1 < h; ++y) {
                const uint32_t a = Row(u, y)[c[0]], b = Row(u, y + 1)[c[0]];
                Row(dst, 2 * y + 1)[c[1]] = uint16_t((3 * a + b) >> 2);
                Row(dst, 2 * y + 2)[c[1]] = uint16_t((a + 3 * b) >> 2);
            }
        }
    }
    // The four corners have no neighbour further out on either axis and take the corner samples;
    // with them every output sample is written.
    Row(dst, 0)[0] = Row(u, 0)[0];
    Row(dst, 0)[ow - 1] = Row(u, 0)[w - 1];
    Row(dst, oh - 1)[0] = Row(u, h - 1)[0];
    Row(dst, oh - 1)[ow - 1] = Row(u, h - 1)[w - 1];
}

}  // namespace

bool IsGrayImage16(const CGenImage& image, const char* caller)
{
    // The gate in front of the row casts: type 1 is what the code here reads as 16-bit samples. A
    // failure is logged under the caller's name.
    if (image.IsValid() && image.fChannels == 1 && image.fType == 1)
        return true;
    DebugLog("Error! %s needs a single-channel 16-bit image (%dx%d, %d channels, type %d)", caller, image.fWidth,
             image.fHeight, image.fChannels, image.fType);
    return false;
}

std::unique_ptr<CGenImage> DownscaleI(const CClarity& clarity, const CGenImage& source)
{
    if (!IsGrayImage16(source, "DownscaleI()"))
        return nullptr;
    const bool oddW = source.fWidth % 2 != 0, oddH = source.fHeight % 2 != 0;
    // An even side of 6 becomes 3 samples lying between source pairs, an odd side of 5 becomes 3
    // lying on the source samples 0, 2 and 4. That is why parity selects the filter.
    if (!oddW && !oddH)
        return DownscaleGaussI(clarity, source);
    if (oddW && oddH)
        return DownscaleOddI(source);
    return oddW ? DownscaleOddWidthI(source) : DownscaleOddHeightI(source);
}

std::unique_ptr<CGenImage> DownscaleGaussI(const CClarity& clarity, const CGenImage& source)
{
    if (!IsGrayImage16(source, "DownscaleGaussI()"))
        return nullptr;
    const sHalfWeights w = HalfWeights(clarity);
    const int32_t width = source.fWidth, height = source.fHeight;
    // Odd sides are rounded up to even ones. DownscaleI does not send odd sides here, but a direct
    // call may.
    const int32_t wp = width + width % 2, hp = height + height % 2;
    std::unique_ptr<CGenImage> padded;
    // p refers to the source itself or to the padded copy. The ring's function reads through p, so
    // the copy has to outlive the ring.
    const CGenImage* p = &source;
    if (wp != width || hp != height) {
        padded = std::make_unique<CGenImage>(0, wp, 0, hp, source, nullptr, 1);
        if (!padded->IsValid()) {
            DebugLog("Error! DownscaleGaussI() cannot pad %dx%d to %dx%d", width, height, wp, hp);
            return nullptr;
        }
        p = padded.get();
    }
    // HalveLine gets both the true and the padded width, so that a source of width 1 or 2 still
    // takes its short path. Four slots match the four-row window of HalveColumns.
    CRowRing t(wp / 2, 4, [&](int32_t y, uint16_t* row) { HalveLine(Row(*p, y), width, wp, row, w); });
    std::unique_ptr<CGenImage> out = NewGray(wp / 2, hp / 2);
    HalveColumns(t, height, hp, *out, w);
    return out;
}

std::unique_ptr<CGenImage> DownscaleOddI(const CGenImage& source)
{
    if (!IsGrayImage16(source, "DownscaleOddI()"))
        return nullptr;
    // The smoothing works in place, so it runs on a copy and the source stays unchanged.
    std::unique_ptr<CGenImage> copy = CopyOf(source);
    SmoothColumns121(*copy);
    SmoothRows121(*copy);
    const int32_t ow = (source.fWidth + 1) / 2, oh = (source.fHeight + 1) / 2;
    std::unique_ptr<CGenImage> out = NewGray(ow, oh);
    // Keeping the even rows and columns retains the first and the last one, since the highest
    // index of an odd side is even.
    for (int32_t i = 0; i < oh; ++i) {
        const uint16_t* s = Row(*copy, 2 * i);
        uint16_t* o = Row(*out, i);
        for (int32_t j = 0; j < ow; ++j)
            o[j] = s[2 * j];
    }
    return out;
}

std::unique_ptr<CGenImage> DownscaleOddWidthI(const CGenImage& source)
{
    if (!IsGrayImage16(source, "DownscaleOddWidthI()"))
        return nullptr;
    // The row and column loops depend on this parity: an even height gives full row pairs, and an
    // odd width has its last column at an even index.
    if (source.fWidth % 2 == 0 || source.fHeight % 2 != 0) {
        DebugLog("Error! DownscaleOddWidthI() needs an odd width and an even height, not %dx%d", source.fWidth,
                 source.fHeight);
        return nullptr;
    }
    std::unique_ptr<CGenImage> copy = CopyOf(source);
    SmoothRows121(*copy);
    // Down the columns the plain pair average below is the filter; the key adds a 1-2-1 smoothing
    // in front of it.
    if (gDebugManager->IsKeySet("DSGaussian"))
        SmoothColumns121(*copy);
    const int32_t ow = (source.fWidth + 1) / 2, oh = source.fHeight / 2;
    std::unique_ptr<CGenImage> out = NewGray(ow, oh);
    for (int32_t i = 0; i < oh; ++i) {
        // The two axes differ: vertically, rows 2i and 2i + 1 are averaged, while horizontally
        // every second smoothed sample is taken as it is.
        const uint16_t *s0 = Row(*copy, 2 * i), *s1 = Row(*copy, 2 * i + 1);
        uint16_t* o = Row(*out, i);
        for (int32_t j = 0; j < ow; ++j)
            o[j] = uint16_t((uint32_t(s0[2 * j]) + s1[2 * j]) >> 1);
    }
    return out;
}

std::unique_ptr<CGenImage> DownscaleOddHeightI(const CGenImage& source)
{
    if (!IsGrayImage16(source, "DownscaleOddHeightI()"))
        return nullptr;
    // The transposed precondition: full sample pairs across, and a last row at an even index.
    if (source.fWidth % 2 != 0 || source.fHeight % 2 == 0) {
        DebugLog("Error! DownscaleOddHeightI() needs an even width and an odd height, not %dx%d", source.fWidth,
                 source.fHeight);
        return nullptr;
    }
    std::unique_ptr<CGenImage> copy = CopyOf(source);
    // The optional smoothing belongs to the axis that is averaged in pairs, here along the rows;
    // the columns are smoothed in any case because rows are dropped.
    if (gDebugManager->IsKeySet("DSGaussian"))
        SmoothRows121(*copy);
    SmoothColumns121(*copy);
    const int32_t ow = source.fWidth / 2, oh = (source.fHeight + 1) / 2;
    std::unique_ptr<CGenImage> out = NewGray(ow, oh);
    for (int32_t i = 0; i < oh; ++i) {
        // Dropping the odd rows takes care of the height, and averaging neighbours within a row
        // takes care of the width.
        const uint16_t* s = Row(*copy, 2 * i);
        uint16_t* o = Row(*out, i);
        for (int32_t j = 0; j < ow; ++j)
            o[j] = uint16_t((uint32_t(s[2 * j]) + s[2 * j + 1]) >> 1);
    }
    return out;
}

namespace {

// The Gaussian doubling of source, its first `rows` output rows (2W samples each) handed to
// the sink one by one, from a two-row scratch; the row pass runs once per input row into a
// ring of three.
void Gauss2xRows(const CGenImage& source, int32_t rows, const DoubledRowSink& sink)
{
    const sDoubleWeights w = DoubleWeights();
    const int32_t width = source.fWidth, height = source.fHeight, ow = 2 * width;
    // Three slots suffice because a step reads at most the rows m - 1, m and m + 1, and the next
    // step needs just one new row.
    CRowRing t(ow, 3, [&](int32_t y, uint16_t* row) { DoubleLine(Row(source, y), width, row, w); });
    // Both output rows are overwritten in the next step, so a sink has to use or copy a row before
    // it returns.
    std::vector<uint16_t> scratch(static_cast<size_t>(ow) * 2);
    uint16_t *even = scratch.data(), *odd = scratch.data() + ow;
    const uint32_t e = w.e, c = w.c, d = w.d;
    // Stops once enough rows are out, so source rows that no requested output needs are not
    // doubled horizontally. With rows = 5 the steps 0, 1 and 2 run.
    for (int32_t m = 0; m < height && 2 * m < rows; ++m) {
        if (height == 1) {
            std::copy_n(t.Get(0), ow, even);
            std::copy_n(t.Get(0), ow, odd);
        } else if (m == 0) {
            // Above the top row lies its mirror image, so the first row is passed twice: once with
            // the weight c, once with the weight of the missing row.
            const uint16_t *first = t.Get(0), *second = t.Get(1);
            DoubleRowPair(first, first, second, {c, e, d}, {c, d, e}, even, odd, ow);
        } else if (m == height - 1) {
            // At the bottom the last row stands in for the one below it. The weights are listed in
            // the order own row, mirrored row, row before.
            const uint16_t *before = t.Get(height - 2), *last = t.Get(height - 1);
            DoubleRowPair(last, last, before, {c, d, e}, {c, e, d}, even, odd, ow);
        } else {
            const uint16_t *r0 = t.Get(m - 1), *r1 = t.Get(m), *r2 = t.Get(m + 1);
            DoubleRowPair(r0, r1, r2, {e, c, d}, {d, c, e}, even, odd, ow);
        }
        sink(2 * m, even);
        // With an odd number of rows the last step delivers just its even row.
        if (2 * m + 1 < rows)
            sink(2 * m + 1, odd);
    }
}

}  // namespace

void UpscaleGauss2x(const CGenImage& source, CGenImage& dst)
{
    // On a mismatch the destination is left untouched.
    if (!IsDoubleOf(source, dst, "UpscaleGauss2x()"))
        return;
    Gauss2xRows(source, dst.fHeight, [&](int32_t y, const uint16_t* row) { std::copy_n(row, dst.fWidth, Row(dst, y)); });
}

void UpscaleEE(const CGenImage& source, CGenImage& dst)
{
    if (!IsDoubleOf(source, dst, "UpscaleEE()"))
        return;
    UpscaleEERows(source, dst.fHeight, [&](int32_t y, const uint16_t* row) { std::copy_n(row, dst.fWidth, Row(dst, y)); });
}

bool UpscaleEERows(const CGenImage& source, int32_t rows, const DoubledRowSink& sink)
{
    if (!IsGrayImage16(source, "UpscaleEE()"))
        return false;
    // Limits the request to the rows that exist; a negative number becomes 0, which is no error
    // and delivers nothing.
    rows = std::clamp(rows, 0, 2 * source.fHeight);
    double method = 0;
    // Without the key, or with 0, rows stream straight from the Gaussian doubling and no image of
    // the doubled size is allocated.
    if (!gDebugManager->LookupValue("UpscaleMethod", method) || method == 0) {
        Gauss2xRows(source, rows, sink);
        return true;
    }
    std::unique_ptr<CGenImage> u = CopyOf(source);
    if (u->fBuffer.pV == nullptr) {
        DebugTrace("UpscaleEE() input buffer NULL - out of memory ?");
        return false;
    }
    // Method 1 smooths by 1-2-1 and method 2 by 0.15/0.7/0.15 before the bilinear step; another
    // nonzero value goes to the bilinear step unsmoothed.
    if (method == 1) {
        SmoothRows121(*u);
        SmoothColumns121(*u);
    } else if (method == 2) {
        SmoothRows15(*u);
        SmoothColumns15(*u);
    }
    // Bilinear2x fills the edges after the interior, so no row is final until it returns. The
    // doubled image is therefore held in full, even when few rows are wanted.
    std::unique_ptr<CGenImage> dst = NewGray(2 * source.fWidth, 2 * source.fHeight);
    if (!dst->IsValid()) {
        DebugLog("Error! UpscaleEE() cannot hold the doubled %dx%d", source.fWidth, source.fHeight);
        return false;
    }
    Bilinear2x(*u, *dst);
    for (int32_t y = 0; y < rows; ++y)
        sink(y, Row(*dst, y));
    return true;
}

void SmoothRows121(CGenImage& image)
{
    const int32_t width = image.fWidth;
    // Narrow images are left as they are, without a log entry. The callers go on to halve or
    // double them unsmoothed.
    if (width <= 10 || !IsGrayImage16(image, "SmoothRows121()"))
        return;
    // Holds the row as it was, since r[k - 1] is already smoothed when r[k] is computed. A lone
    // 100 among zeros becomes 25, 50, 25.
    std::vector<uint16_t> s(static_cast<size_t>(width));
    for (int32_t y = 0; y < image.fHeight; ++y) {
        uint16_t* r = Row(image, y);
        std::copy_n(r, width, s.data());
        // The end samples have one neighbour and weigh it equally with themselves.
        r[0] = uint16_t((uint32_t(s[0]) + s[1]) >> 1);
        for (int32_t k = 1; k < width - 1; ++k)
            r[k] = uint16_t((uint32_t(s[size_t(k) - 1]) + 2u * s[size_t(k)] + s[size_t(k) + 1]) >> 2);
        r[width - 1] = uint16_t((uint32_t(s[size_t(width) - 2]) + s[size_t(width) - 1]) >> 1);
    }
}

void SmoothColumns121(CGenImage& image)
{
    const int32_t width = image.fWidth, height = image.fHeight;
    if (height <= 10 || !IsGrayImage16(image, "SmoothColumns121()"))
        return;
    // Smoothing goes down the image in place, so the original of the row above must be kept. The
    // row below is still unsmoothed and is read from the image.
    std::vector<uint16_t> prev(static_cast<size_t>(width)), cur(static_cast<size_t>(width));
    uint16_t* r = Row(image, 0);
    std::copy_n(r, width, prev.data());
    const uint16_t* next = Row(image, 1);
    for (int32_t x = 0; x < width; ++x)
        r[x] = uint16_t((uint32_t(prev[size_t(x)]) + next[x]) >> 1);
    for (int32_t y = 1; y < height - 1; ++y) {
        r = Row(image, y);
        next = Row(image, y + 1);
        std::copy_n(r, width, cur.data());
        for (int32_t x = 0; x < width; ++x)
            r[x] = uint16_t((uint32_t(prev[size_t(x)]) + 2u * cur[size_t(x)] + next[x]) >> 2);
        // The original of this row becomes the row above for the next one; swapping exchanges the
        // buffers without copying samples.
        prev.swap(cur);
    }
    // The last row has not been changed yet, so it can be read and written in one step.
    r = Row(image, height - 1);
    for (int32_t x = 0; x < width; ++x)
        r[x] = uint16_t((uint32_t(prev[size_t(x)]) + r[x]) >> 1);
}

namespace {

// The 0.15/0.7/0.15 pass over n samples `stride` apart, in single precision, truncated.
void Smooth15Line(uint16_t* p, int32_t n, int32_t stride, std::vector<float>& s)
{
    // The originals are copied out first because the output overwrites them. s needs room for n
    // values, and n must be at least 2 for the neighbours at both ends.
    for (int32_t k = 0; k < n; ++k)
        s[size_t(k)] = float(p[int64_t(k) * stride]);
    // The missing neighbour is taken to be the edge sample itself, which raises its weight from
    // 0.7 to 0.85.
    p[0] = uint16_t(int32_t(0.15f * s[1] + 0.85f * s[0]));
    for (int32_t k = 1; k < n - 1; ++k)
        p[int64_t(k) * stride] =
            uint16_t(int32_t(0.15f * s[size_t(k) + 1] + (0.15f * s[size_t(k) - 1] + 0.7f * s[size_t(k)])));
    p[int64_t(n - 1) * stride] = uint16_t(int32_t(0.85f * s[size_t(n) - 1] + 0.15f * s[size_t(n) - 2]));
}

}  // namespace

void SmoothRows15(CGenImage& image)
{
    // A single column has no horizontal neighbour, so it stays unchanged.
    if (!IsGrayImage16(image, "SmoothRows15()") || image.fWidth < 2)
        return;
    std::vector<float> s(static_cast<size_t>(image.fWidth));
    for (int32_t y = 0; y < image.fHeight; ++y)
        Smooth15Line(Row(image, y), image.fWidth, 1, s);
}

void SmoothColumns15(CGenImage& image)
{
    if (!IsGrayImage16(image, "SmoothColumns15()") || image.fHeight < 2)
        return;
    std::vector<float> s(static_cast<size_t>(image.fHeight));
    // The distance between vertical neighbours, counted in 16-bit samples. It comes from the line
    // length in bytes, not from the width, because rows may be padded.
    const int32_t stride = image.fLineBytes / 2;
    // One scratch column is reused for all columns, as each call fills it anew.
    for (int32_t x = 0; x < image.fWidth; ++x)
        Smooth15Line(Row(image, 0) + x, image.fHeight, stride, s);
}
