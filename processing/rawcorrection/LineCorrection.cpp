#include "processing/rawcorrection/LineCorrection.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/PlatformUtilities.h"
#include "processing/rawcorrection/LineCorrectionPrivate.h"
#include "processing/rawcorrection/LineCorrectionSimd.h"
#include "processing/rawcorrection/QFCalibrationHeader.h"

#include <atomic>
#include <cmath>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using namespace linecorrection;

namespace {

constexpr uint32_t kAllCcdSwitches = 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x40 | 0x80;

// The per-line form of the dark frame and gain array and the two channel gains.
struct sLineGains {
    bool byteForm = false;
    int32_t even = 0;  // gain of even destination positions
    int32_t odd = 0;
    int32_t shift = 0;
    int32_t offset = 0;  // fGainOffset of the byte form
};

sLineGains LineGains(int32_t line, uint32_t switches, const sQFCalibrationHeader& h)
{
    sLineGains g;
    g.shift = h.fGainShift & 31;
    g.byteForm = h.fGainOffset != 0;
    g.offset = h.fGainOffset;
    const int32_t p = line & 1;
    const bool channel = (switches & 0x100) != 0;
    if (g.byteForm) {
        g.even = channel ? int32_t((int64_t(h.fChannelGains[p]) * h.fGainScale) >> g.shift) : h.fGainScale;
        g.odd = channel ? int32_t((int64_t(h.fChannelGains[p + 1]) * h.fGainScale) >> g.shift) : h.fGainScale;
    } else {
        g.even = channel ? h.fChannelGains[p] : int32_t(1u << g.shift);
        g.odd = channel ? h.fChannelGains[p + 1] : int32_t(1u << g.shift);
    }
    return g;
}

using sChannel = sCcdChannel;

int32_t DarkValue(const void* dark, int64_t index, bool byteForm)
{
    if (byteForm) {
        const int32_t b = static_cast<const int8_t*>(dark)[index];
        return b < 0 ? -b * b : b * b;
    }
    return static_cast<const int16_t*>(dark)[index];
}

int64_t GainValue(const void* gains, int64_t index, const sLineGains& g, int32_t e)
{
    if (g.byteForm)
        return g.offset + int64_t(static_cast<const int8_t*>(gains)[index]) * e;
    return (int64_t(static_cast<const uint16_t*>(gains)[index]) * e) >> g.shift;
}

// The step-by-step correction of one pixel. position is the destination index (column
// offset, defect bit, gain parity), index the position in the dark and gain arrays.
uint16_t CorrectPixel(uint16_t raw, sChannel& c, uint32_t switches, int32_t darkScale, const int16_t* columnOffsets,
                      uint32_t* bits, const void* dark, const void* gains, const sLineGains& g, int32_t position,
                      int64_t index)
{
    if (raw > kCcdSaturated) {
        Mark(bits, position);
        c.previous = 65535;
        c.coefficient += c.step;
        return 65535;
    }
    int64_t v = raw;
    if (switches & 0x2)
        v = v > c.black ? v - c.black : 0;
    if ((switches & 0x4) && c.table != nullptr)
        v = c.table[v];
    int64_t w = v;
    if (switches & 0x8) {
        w = Clamp<int64_t>(v + (((c.coefficient >> 16) * c.previous) >> 16), 0, 65535);
        c.previous = v;
    }
    c.coefficient += c.step;
    if (switches & 0x10)
        w = w < c.secondBlack ? 0 : w - c.secondBlack;
    if (switches & 0x40)
        w = Clamp<int64_t>(w - columnOffsets[position], 0, 65535);
    if (switches & 0x20)
        w = Clamp<int64_t>(w - ((int64_t(darkScale) * DarkValue(dark, index, g.byteForm)) >> 16), 0, 65535);
    if (switches & 0x80) {
        const int64_t G = GainValue(gains, index, g, (position & 1) ? g.odd : g.even);
        w = Clamp<int64_t>((G * w) >> 15, 0, 65535);
    }
    return uint16_t(w);
}

// Every switch from 0x2 to 0x80 with byte arrays: one branch-free expression per pixel,
// without the intermediate limits of the step-by-step form. A saturated pixel is computed
// all the same and then replaced.
inline uint16_t CorrectPixelAll(uint16_t raw, sChannel& c, int32_t darkScale, int32_t columnOffset, uint32_t* bits,
                                int32_t dark, int32_t gainCode, int32_t e, int32_t gainOffset, int32_t position)
{
    const uint32_t saturated = raw > kCcdSaturated ? 1u : 0u;
    const int32_t index = raw > c.black ? raw - c.black : 0;
    const int32_t v = c.table[index];
    const int64_t d = int64_t(dark) * (dark < 0 ? -dark : dark);
    int64_t w = (((c.coefficient >> 16) * c.previous) >> 16) + v - c.secondBlack - columnOffset -
                ((int64_t(darkScale) * d) >> 16);
    w = w < 0 ? 0 : w;
    int64_t out = ((gainOffset + int64_t(gainCode) * e) * w) >> 15;
    out = out < 0 ? 0 : out > 65534 ? 65534 : out;
    c.previous = saturated ? 65535 : v;
    c.coefficient += c.step;
    bits[position >> 5] |= saturated << (31 - (position & 31));
    return saturated ? uint16_t(65535) : uint16_t(out);
}

#if defined(__SSE2__)

// The expression of CorrectPixelAll for eight pixel pairs at a time. Each readout channel
// is one vector of eight lanes: the left channel's pixels go to destination k .. k + 7, the
// right channel's to pixels - 1 - k down to pixels - 8 - k. The lanes hold 16-bit values:
// the kernel runs only where the trailing-charge factor, the dark scale and every gain fit
// (CcdVectorFits); a block whose sum before the gain reaches 65535 is left to the scalar
// code.
struct sCcdVector : sCcdLine {
    // The channel gains of the left and the right lanes. Blocks start at multiples of
    // eight pairs, so each channel's lanes keep the parity of their positions all along
    // the line.
    __m128i gainLanes[2];
};

// The even and the odd 16-bit lanes of a and b (a's first). Each lane is brought into a
// 32-bit lane as a signed value, which the signed pack returns unchanged: shifts and one
// pack instead of a chain of shuffles.
inline __m128i Evens(__m128i a, __m128i b)
{
    return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16), _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
}

inline __m128i Odds(__m128i a, __m128i b)
{
    return _mm_packs_epi32(_mm_srai_epi32(a, 16), _mm_srai_epi32(b, 16));
}

inline __m128i Reverse(__m128i v)
{
    v = _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 1, 2, 3));
    v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
    return _mm_shufflehi_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
}

// Sixteen interleaved signed bytes as 16-bit lanes: the even bytes and the odd bytes.
inline void SplitBytes(__m128i bytes, __m128i& even, __m128i& odd)
{
    even = _mm_srai_epi16(_mm_slli_epi16(bytes, 8), 8);
    odd = _mm_srai_epi16(bytes, 8);
}

// Table values of eight lanes. SSE2 has no gather: the indices go out through one store
// and come back as scalar loads, which spares the extract of each lane, and each value
// looked up goes into its lane with one insert, four to each of two registers so that
// the inserts do not form one long chain.
[[gnu::always_inline]] inline __m128i Gather(const uint16_t* table, __m128i index)
{
    alignas(16) uint16_t at[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(at), index);
    __m128i a = _mm_cvtsi32_si128(table[at[0]]);
    __m128i b = _mm_cvtsi32_si128(table[at[4]]);
    a = _mm_insert_epi16(a, table[at[1]], 1);
    b = _mm_insert_epi16(b, table[at[5]], 1);
    a = _mm_insert_epi16(a, table[at[2]], 2);
    b = _mm_insert_epi16(b, table[at[6]], 2);
    a = _mm_insert_epi16(a, table[at[3]], 3);
    b = _mm_insert_epi16(b, table[at[7]], 3);
    return _mm_unpacklo_epi64(a, b);
}

// max(x, 0) and max(-x, 0) of signed lanes, as unsigned lanes.
inline __m128i Positive(__m128i x)
{
    return _mm_andnot_si128(_mm_srai_epi16(x, 15), x);
}

inline __m128i Negative(__m128i x)
{
    return _mm_and_si128(_mm_srai_epi16(x, 15), _mm_sub_epi16(_mm_setzero_si128(), x));
}

inline __m128i GainLanes(const int32_t e[2], int32_t firstPosition, int32_t direction)
{
    const int16_t a = int16_t(e[firstPosition & 1]), b = int16_t(e[(firstPosition + direction) & 1]);
    return _mm_setr_epi16(a, b, a, b, a, b, a, b);
}

// One channel's eight lanes; false (nothing written, state untouched) when the block
// needs the scalar code.
inline bool CcdChannel(__m128i raw, __m128i dark, __m128i code, __m128i columns, __m128i e, sChannel& c,
                       const sCcdVector& p, __m128i& out, __m128i& saturated)
{
    const __m128i ones = _mm_set1_epi16(-1);
    saturated = _mm_cmpgt_epi16(_mm_xor_si128(raw, _mm_set1_epi16(int16_t(0x8000))),
                                _mm_set1_epi16(int16_t(kCcdSaturated ^ 0x8000)));
    const __m128i v = Gather(c.table, _mm_subs_epu16(raw, _mm_set1_epi16(int16_t(c.black))));
    const __m128i kept = _mm_or_si128(v, saturated);  // the previous value of the next lane
    const __m128i previous = _mm_insert_epi16(_mm_slli_si128(kept, 2), int(c.previous), 0);
    // The trailing-charge factor of each lane: the coefficient before that pixel, >> 16.
    const __m128i c0 = _mm_add_epi32(_mm_set1_epi32(int32_t(c.coefficient)), _mm_setr_epi32(0, c.step, 2 * c.step, 3 * c.step));
    const __m128i c1 = _mm_add_epi32(c0, _mm_set1_epi32(4 * c.step));
    const __m128i factor = _mm_packs_epi32(_mm_srai_epi32(c0, 16), _mm_srai_epi32(c1, 16));
    const __m128i trailing = _mm_add_epi16(_mm_mulhi_epi16(factor, previous),
                                           _mm_and_si128(factor, _mm_srai_epi16(previous, 15)));
    const __m128i squared = _mm_mullo_epi16(dark, _mm_sub_epi16(_mm_xor_si128(dark, _mm_srai_epi16(dark, 15)),
                                                               _mm_srai_epi16(dark, 15)));
    const __m128i darkTerm = _mm_mulhi_epi16(_mm_set1_epi16(int16_t(p.darkScale)), squared);
    // The three signed terms in one lane; a sum at either end of the lane may have been cut
    // off there and goes to the scalar code.
    const __m128i terms = _mm_subs_epi16(_mm_subs_epi16(trailing, columns), darkTerm);
    const __m128i plus = _mm_adds_epu16(v, Positive(terms));
    const __m128i minus = _mm_adds_epu16(_mm_set1_epi16(int16_t(c.secondBlack)), Negative(terms));
    // A sum that reaches the top of the lanes may hold more than they show.
    const __m128i cut = _mm_or_si128(_mm_cmpeq_epi16(plus, ones),
                                     _mm_or_si128(_mm_cmpeq_epi16(terms, _mm_set1_epi16(32767)),
                                                  _mm_cmpeq_epi16(terms, _mm_set1_epi16(-32768))));
    if (_mm_movemask_epi8(_mm_andnot_si128(saturated, cut)) != 0)
        return false;
    const __m128i w = _mm_subs_epu16(plus, minus);
    const __m128i gain = _mm_add_epi16(_mm_set1_epi16(int16_t(p.gainOffset)), _mm_mullo_epi16(code, e));
    const __m128i lo = _mm_mullo_epi16(gain, w), hi = _mm_mulhi_epu16(gain, w);
    __m128i q = _mm_or_si128(_mm_adds_epu16(hi, hi), _mm_srli_epi16(lo, 15));
    q = _mm_add_epi16(q, _mm_cmpeq_epi16(q, ones));  // at most 65534
    out = _mm_or_si128(q, saturated);
    c.previous = uint16_t(_mm_extract_epi16(kept, 7));
    c.coefficient += 8 * int64_t(c.step);
    return true;
}

inline void MarkLanes(uint32_t* bits, __m128i saturated, int32_t first, int32_t direction)
{
    uint32_t m = uint32_t(_mm_movemask_epi8(_mm_packs_epi16(saturated, _mm_setzero_si128()))) & 0xFF;
    while (m != 0) {
        const int32_t j = __builtin_ctz(m);
        m &= m - 1;
        const int32_t position = first + direction * j;
        bits[position >> 5] |= 1u << (31 - (position & 31));
    }
}

// Pairs k .. k + 7; false when the scalar code has to do them.
bool CcdBlock(const sCcdVector& p, int32_t k, sChannel& left, sChannel& right)
{
    // The line and its arrays stream through memory: fetch them ahead.
    _mm_prefetch(reinterpret_cast<const char*>(p.source + 2 * k + 256), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(p.dark + 2 * k + 256), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(p.gains + 2 * k + 256), _MM_HINT_T0);
    const __m128i s0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.source + 2 * k));
    const __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.source + 2 * k + 8));
    __m128i darkLeft, darkRight, codeLeft, codeRight;
    SplitBytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p.dark + 2 * k)), darkLeft, darkRight);
    SplitBytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p.gains + 2 * k)), codeLeft, codeRight);
    const int32_t r = p.pixels - 1 - k;
    const __m128i columnsLeft = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.columnOffsets + k));
    const __m128i columnsRight = Reverse(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p.columnOffsets + r - 7)));
    sChannel l = left, rr = right;
    __m128i outLeft, outRight, satLeft, satRight;
    if (!CcdChannel(Evens(s0, s1), darkLeft, codeLeft, columnsLeft, p.gainLanes[0], l, p, outLeft, satLeft) ||
        !CcdChannel(Odds(s0, s1), darkRight, codeRight, columnsRight, p.gainLanes[1], rr, p, outRight, satRight))
        return false;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p.destination + k), outLeft);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p.destination + r - 7), Reverse(outRight));
    MarkLanes(p.bits, satLeft, k, 1);
    MarkLanes(p.bits, satRight, r, -1);
    left = l;
    right = rr;
    return true;
}

// The lanes hold the kernel's values: trailing-charge factors of 16 bits over the whole
// line, a dark scale of 16 bits, and gains (offset + code x e) inside 0 .. 65535.
bool CcdVectorFits(const sChannel& left, const sChannel& right, int32_t pairs, const sCcdVector& p)
{
    for (const sChannel* c : {&left, &right}) {
        const int64_t end = c->coefficient + int64_t(c->step) * (pairs + 8);
        for (int64_t v : {c->coefficient, end})
            if (v < -(int64_t(1) << 31) || v >= (int64_t(1) << 31) - 65536 * 8)
                return false;
    }
    if (p.darkScale < -32768 || p.darkScale > 32767)
        return false;
    for (int32_t e : p.e) {
        if (e < 0 || e > 65535)
            return false;
        if (p.gainOffset - 128 * int64_t(e) < 0 || p.gainOffset + 127 * int64_t(e) > 65535)
            return false;
    }
    return VectorCodeAllowed();
}

#endif

std::atomic<eVectorSet> gVectorLimit{eVectorSet::kAvx2};

sChannel Channel(uint16_t black, uint16_t secondBlack, const uint16_t* table, int16_t smearStart, int16_t smearStep)
{
    sChannel c{};
    c.black = black;
    c.secondBlack = secondBlack;
    c.table = table;
    c.coefficient = int64_t(smearStart) * 65536;
    c.step = smearStep;
    return c;
}

}  // namespace

eVectorSet linecorrection::VectorSet()
{
#if defined(__x86_64__) || defined(__i386__)
    static const eVectorSet processor = __builtin_cpu_supports("avx2")     ? eVectorSet::kAvx2
                                        : __builtin_cpu_supports("sse4.1") ? eVectorSet::kSse41
                                        : __builtin_cpu_supports("sse2")   ? eVectorSet::kSse2
                                                                           : eVectorSet::kNone;
#else
    static const eVectorSet processor = eVectorSet::kNone;
#endif
    return std::min(processor, gVectorLimit.load(std::memory_order_relaxed));
}

void linecorrection::LimitVectorSet(eVectorSet widest)
{
    gVectorLimit.store(widest, std::memory_order_relaxed);
}

void CorrectCcdLine(int32_t line, uint16_t* destination, const uint16_t* source, int32_t pixels, uint16_t black,
                    uint32_t switches, int32_t darkScale, uint16_t secondBlack, const int16_t* columnOffsets,
                    uint32_t* defectBits, const void* darkFrame, const void* gainArray, const uint16_t* table,
                    const sQFCalibrationHeader& header)
{
    if (pixels <= 0)
        return;
    ClearBits(defectBits, {0, pixels});
    const sLineGains g = LineGains(line, switches, header);
    sChannel c = Channel(black, secondBlack, table, header.fSmearStart, header.fSmearStep);
    for (int32_t i = 0; i < pixels; ++i)
        destination[i] =
            CorrectPixel(source[i], c, switches, darkScale, columnOffsets, defectBits, darkFrame, gainArray, g, i, i);
}

void CorrectCcdLineDual(int32_t line, uint16_t* destination, const uint16_t* source, int32_t pixels,
                        const uint16_t black[2], uint32_t switches, int32_t darkScale, const uint16_t secondBlack[2],
                        const int16_t* columnOffsets, uint32_t* defectBits, const void* darkFrame,
                        const void* gainArray, const uint16_t* const tables[2], const sQFCalibrationHeader& header)
{
    if (pixels <= 0)
        return;
    ClearBits(defectBits, {0, pixels});
    const sLineGains g = LineGains(line, switches, header);
    const bool haveTables = tables != nullptr && tables[0] != nullptr && tables[1] != nullptr;
    if (!haveTables)
        switches &= ~0x4u;
    sChannel left = Channel(black[0], secondBlack[0], haveTables ? tables[0] : nullptr, header.fSmearStart,
                            header.fSmearStep);
    sChannel right = Channel(black[1], secondBlack[1], haveTables ? tables[1] : nullptr, header.fSmearStartRight,
                             header.fSmearStepRight);
    const int32_t pairs = pixels / 2;
    if ((switches & kAllCcdSwitches) == kAllCcdSwitches && g.byteForm && pixels >= 2) {
        const auto* dark = static_cast<const int8_t*>(darkFrame);
        const auto* gains = static_cast<const int8_t*>(gainArray);
        // Marks go to a scratch line when the caller keeps none.
        std::vector<uint32_t> scratch;
        uint32_t* bits = defectBits;
        if (bits == nullptr) {
            scratch.assign(size_t(pixels + 31) / 32, 0);
            bits = scratch.data();
        }
        const int32_t e[2] = {g.even, g.odd};
        int32_t k = 0;
#if defined(__SSE2__)
        const sCcdVector vector{{source, dark, gains, columnOffsets, destination, bits, pixels, darkScale,
                                 {g.even, g.odd}, g.offset},
                                {GainLanes(e, 0, 1), GainLanes(e, pixels - 1, -1)}};
        if (pairs >= 8 && CcdVectorFits(left, right, pairs, vector)) {
            // Blocks of sixteen pairs in AVX2 where the processor has it; a block they leave
            // goes to the blocks of eight, and its blocks of eight that need it to the scalar
            // expression.
            const bool wide = VectorSet() >= eVectorSet::kAvx2;
            for (; k + 8 <= pairs; k += 8) {
                if (wide && k % 16 == 0) {
                    k = CcdBlocksAvx2(vector, k, pairs, left, right);
                    if (k + 8 > pairs)
                        break;
                }
                if (CcdBlock(vector, k, left, right))
                    continue;
                for (int32_t j = k; j < k + 8; ++j) {
                    const int32_t r = pixels - 1 - j;
                    destination[j] = CorrectPixelAll(source[2 * j], left, darkScale, columnOffsets[j], bits,
                                                     dark[2 * j], gains[2 * j], e[j & 1], g.offset, j);
                    destination[r] = CorrectPixelAll(source[2 * j + 1], right, darkScale, columnOffsets[r], bits,
                                                     dark[2 * j + 1], gains[2 * j + 1], e[r & 1], g.offset, r);
                }
            }
        }
#endif
        for (; k < pairs; ++k) {
            const int32_t r = pixels - 1 - k;
            destination[k] = CorrectPixelAll(source[2 * k], left, darkScale, columnOffsets[k], bits, dark[2 * k],
                                             gains[2 * k], e[k & 1], g.offset, k);
            destination[r] = CorrectPixelAll(source[2 * k + 1], right, darkScale, columnOffsets[r], bits,
                                             dark[2 * k + 1], gains[2 * k + 1], e[r & 1], g.offset, r);
        }
        if (pixels & 1)
            destination[pairs] = CorrectPixelAll(source[2 * pairs], left, darkScale, columnOffsets[pairs], bits,
                                                 dark[2 * pairs], gains[2 * pairs], e[pairs & 1], g.offset, pairs);
        return;
    }
    for (int32_t k = 0; k < pairs; ++k) {
        destination[k] = CorrectPixel(source[2 * k], left, switches, darkScale, columnOffsets, defectBits, darkFrame,
                                      gainArray, g, k, 2 * int64_t(k));
        const int32_t r = pixels - 1 - k;
        destination[r] = CorrectPixel(source[2 * k + 1], right, switches, darkScale, columnOffsets, defectBits,
                                      darkFrame, gainArray, g, r, 2 * int64_t(k) + 1);
    }
    // An odd line ends with the left channel's middle pixel.
    if (pixels & 1)
        destination[pairs] = CorrectPixel(source[2 * pairs], left, switches, darkScale, columnOffsets, defectBits,
                                          darkFrame, gainArray, g, pairs, 2 * int64_t(pairs));
}

void MarkSaturatedLine(const uint16_t* line, uint32_t* defectBits, int32_t count, int32_t start)
{
    const sRange r = RangeOf(count, start);
    ClearBits(defectBits, r);
    for (int32_t x = r.first; x < r.end; ++x)
        if (line[x] > kLineSaturated)
            Mark(defectBits, x);
}

void CopyLineMarkSaturated(uint16_t* destination, const uint16_t* source, uint32_t* defectBits, int32_t count,
                           int32_t start)
{
    const sRange r = RangeOf(count, start);
    ClearBits(defectBits, r);
    for (int32_t x = r.first; x < r.end; ++x) {
        destination[x] = source[x];
        if (source[x] > kLineSaturated)
            Mark(defectBits, x);
    }
}

void CorrectDeferredCharge(uint16_t* line, const sDeferredChargeRange ranges[2],
                           const sDeferredChargeCoefficient coefficients[2], int32_t power, int32_t pixels)
{
    const int32_t half = pixels / 2;
    for (int h = 0; h < 2; ++h) {
        const int32_t r = ranges[h].range, e = ranges[h].exponent;
        if (r <= 0 || e <= 0)
            continue;
        const double p = e / 4096.0;
        const double k = (coefficients[h].coefficient / 4096.0) / std::ldexp(1.0, power);
        const double twoR = 2.0 * r;
        const double a = twoR * k / std::pow(twoR, p);
        double previous = 0;
        for (int32_t n = 0; n < half; ++n) {
            const int32_t x = h == 0 ? n : pixels - 1 - n;
            double v = double(line[x]) - 512;
            if (previous > 0 && previous < twoR)
                v -= std::trunc(a * std::pow(previous, p) - k * previous);
            line[x] = uint16_t(Clamp(v + 512, 0.0, 65535.0));
            previous = v;
        }
    }
}

void ApplyDefectBits(uint16_t* line, const uint32_t* defectBits, int32_t count)
{
    for (int32_t base = 0; base < count; base += 32) {
        const uint32_t word = defectBits[base / 32];
        const int32_t end = std::min(count, base + 32);
        if (word == 0xFFFFFFFFu) {
            for (int32_t x = base; x < end; ++x)
                line[x] = 65535;
        } else if (word == 0) {
            for (int32_t x = base; x < end; ++x)
                if (line[x] == 65535)
                    line[x] = 65534;
        } else {
            for (int32_t x = base; x < end; ++x) {
                if (word & Bits::Bit(x))
                    line[x] = 65535;
                else if (line[x] == 65535)
                    line[x] = 65534;
            }
        }
    }
}

void ScaleLine(uint16_t* line, int32_t count, double factor)
{
    for (int32_t x = 0; x < count; ++x) {
        const double v = std::floor(double(line[x]) * factor);
        line[x] = !(v > 0) ? 0 : v >= 65534 ? 65534 : uint16_t(v);
    }
}
