// The two-channel CCD correction with every switch, sixteen pixel pairs at a
// time in AVX2: lane for lane the operations of the SSE2 blocks in
// LineCorrection.cpp (which say why each one gives the scalar expression's
// bits), at twice the width. Only the moves across the two 128-bit halves
// differ: the even/odd split, the reversal of the right channel and the shift
// of the previous values by one lane. This file alone is compiled for AVX2;
// callers reach it only after the processor has said it runs AVX2. Everything
// here but the entry point has internal linkage, so no vector code can stand in
// for a function of another file.

#include "processing/rawcorrection/LineCorrection.h"
#include "processing/rawcorrection/LineCorrectionSimd.h"

#include <immintrin.h>

using namespace linecorrection;

namespace {

__m256i Load(const void* p)
{
    return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}

void Store(void* p, __m256i v)
{
    _mm256_storeu_si256(static_cast<__m256i*>(p), v);
}

__m256i Set16(int32_t v)
{
    return _mm256_set1_epi16(int16_t(v));
}

// The even and the odd 16-bit lanes of a and b (a's first). The pack works in
// each half, so its 64-bit quarters come out as a's first four, b's first four,
// a's last four, b's last four.
__m256i Evens(__m256i a, __m256i b)
{
    const __m256i p = _mm256_packs_epi32(_mm256_srai_epi32(_mm256_slli_epi32(a, 16), 16),
                                         _mm256_srai_epi32(_mm256_slli_epi32(b, 16), 16));
    return _mm256_permute4x64_epi64(p, _MM_SHUFFLE(3, 1, 2, 0));
}

__m256i Odds(__m256i a, __m256i b)
{
    const __m256i p = _mm256_packs_epi32(_mm256_srai_epi32(a, 16), _mm256_srai_epi32(b, 16));
    return _mm256_permute4x64_epi64(p, _MM_SHUFFLE(3, 1, 2, 0));
}

__m256i Reverse(__m256i v)
{
    const __m256i words = _mm256_setr_epi8(14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1, 14, 15, 12, 13, 10, 11,
                                           8, 9, 6, 7, 4, 5, 2, 3, 0, 1);
    return _mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, words), _MM_SHUFFLE(1, 0, 3, 2));
}

// Thirty-two interleaved signed bytes as 16-bit lanes: the even bytes and the
// odd bytes.
void SplitBytes(__m256i bytes, __m256i& even, __m256i& odd)
{
    even = _mm256_srai_epi16(_mm256_slli_epi16(bytes, 8), 8);
    odd = _mm256_srai_epi16(bytes, 8);
}

// Table values of sixteen lanes: the indices go out through one store and come
// back as scalar loads, each value into its lane with one insert, four
// registers of four so that the inserts form short chains.
[[gnu::always_inline]] inline __m256i Gather(const uint16_t* table, __m256i index)
{
    alignas(32) uint16_t at[16];
    _mm256_store_si256(reinterpret_cast<__m256i*>(at), index);
    // Without this the compiler takes each index out of the register with an extract,
    // two operations (one on the shuffle port that the inserts need) where a load is one.
    asm("" : "+m"(at));
    __m128i a = _mm_cvtsi32_si128(table[at[0]]);
    __m128i b = _mm_cvtsi32_si128(table[at[4]]);
    __m128i c = _mm_cvtsi32_si128(table[at[8]]);
    __m128i d = _mm_cvtsi32_si128(table[at[12]]);
    a = _mm_insert_epi16(a, table[at[1]], 1);
    b = _mm_insert_epi16(b, table[at[5]], 1);
    c = _mm_insert_epi16(c, table[at[9]], 1);
    d = _mm_insert_epi16(d, table[at[13]], 1);
    a = _mm_insert_epi16(a, table[at[2]], 2);
    b = _mm_insert_epi16(b, table[at[6]], 2);
    c = _mm_insert_epi16(c, table[at[10]], 2);
    d = _mm_insert_epi16(d, table[at[14]], 2);
    a = _mm_insert_epi16(a, table[at[3]], 3);
    b = _mm_insert_epi16(b, table[at[7]], 3);
    c = _mm_insert_epi16(c, table[at[11]], 3);
    d = _mm_insert_epi16(d, table[at[15]], 3);
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi64(a, b)), _mm_unpacklo_epi64(c, d), 1);
}

// The line's constant lanes. The trailing-charge coefficients of a block's
// lanes 0..3 and 8..11 and of its lanes 4..7 and 12..15 are kept apart in
// 32-bit lanes, so that one pack per half brings the factors into pixel order.
struct sLanes {
    __m256i gain[2];      // channel gains of the left and the right lanes
    __m256i stepsLow[2];  // step x (0, 1, 2, 3, 8, 9, 10, 11) per channel
    __m256i stepsHigh[2];
    __m256i darkScale;
    __m256i gainOffset;
};

__m256i GainLanes(const int32_t e[2], int32_t firstPosition, int32_t direction)
{
    const uint32_t a = uint16_t(e[firstPosition & 1]), b = uint16_t(e[(firstPosition + direction) & 1]);
    return _mm256_set1_epi32(int32_t(a | (b << 16)));
}

// One channel's sixteen lanes, and the channel moved on past them. The lanes where the
// block needs the scalar code come back in cut (those of saturated pixels excluded): the
// caller then throws the outputs and the new state away.
[[gnu::always_inline]] inline __m256i CcdChannel(__m256i raw, __m256i dark, __m256i code, __m256i columns, int side,
                                                 sCcdChannel& c, const sLanes& lanes, __m256i& out,
                                                 __m256i& saturated)
{
    const __m256i ones = _mm256_set1_epi16(-1);
    saturated = _mm256_cmpgt_epi16(_mm256_xor_si256(raw, Set16(0x8000)), Set16(kCcdSaturated ^ 0x8000));
    const __m256i v = Gather(c.table, _mm256_subs_epu16(raw, Set16(c.black)));
    const __m256i kept = _mm256_or_si256(v, saturated);  // the previous value of the next lane
    // kept one lane up, the channel's previous value in lane 0: the lower half moves up
    // behind a half whose last lane holds that value.
    const __m128i seed = _mm_insert_epi16(_mm_setzero_si128(), int(c.previous), 7);
    const __m256i below = _mm256_permute2x128_si256(kept, _mm256_castsi128_si256(seed), 0x02);
    const __m256i previous = _mm256_alignr_epi8(kept, below, 14);
    // The trailing-charge factor of each lane: the coefficient before that pixel, >> 16.
    const __m256i base = _mm256_set1_epi32(int32_t(c.coefficient));
    const __m256i factor = _mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(base, lanes.stepsLow[side]), 16),
                                              _mm256_srai_epi32(_mm256_add_epi32(base, lanes.stepsHigh[side]), 16));
    const __m256i trailing = _mm256_add_epi16(_mm256_mulhi_epi16(factor, previous),
                                              _mm256_and_si256(factor, _mm256_srai_epi16(previous, 15)));
    const __m256i darkSign = _mm256_srai_epi16(dark, 15);
    const __m256i squared = _mm256_mullo_epi16(dark, _mm256_sub_epi16(_mm256_xor_si256(dark, darkSign), darkSign));
    const __m256i darkTerm = _mm256_mulhi_epi16(lanes.darkScale, squared);
    const __m256i terms = _mm256_subs_epi16(_mm256_subs_epi16(trailing, columns), darkTerm);
    // max(terms, 0) to the value, max(-terms, 0) to the second black, as unsigned lanes.
    const __m256i sign = _mm256_srai_epi16(terms, 15);
    const __m256i plus = _mm256_adds_epu16(v, _mm256_andnot_si256(sign, terms));
    const __m256i minus = _mm256_adds_epu16(
        Set16(c.secondBlack), _mm256_and_si256(sign, _mm256_sub_epi16(_mm256_setzero_si256(), terms)));
    // A sum that reaches the top of the lanes may hold more than they show, and so may terms
    // at either end of theirs: 32767 and -32768 are the lanes where terms ^ sign is 32767.
    const __m256i cut = _mm256_andnot_si256(
        saturated, _mm256_or_si256(_mm256_cmpeq_epi16(plus, ones),
                                   _mm256_cmpeq_epi16(_mm256_xor_si256(terms, sign), Set16(32767))));
    const __m256i w = _mm256_subs_epu16(plus, minus);
    const __m256i gain = _mm256_add_epi16(lanes.gainOffset, _mm256_mullo_epi16(code, lanes.gain[side]));
    const __m256i lo = _mm256_mullo_epi16(gain, w), hi = _mm256_mulhi_epu16(gain, w);
    __m256i q = _mm256_or_si256(_mm256_adds_epu16(hi, hi), _mm256_srli_epi16(lo, 15));
    q = _mm256_add_epi16(q, _mm256_cmpeq_epi16(q, ones));  // at most 65534
    out = _mm256_or_si256(q, saturated);
    c.previous = uint16_t(_mm256_extract_epi16(kept, 15));
    c.coefficient += 16 * int64_t(c.step);
    return cut;
}

void MarkLanes(uint32_t* bits, __m256i saturated, int32_t first, int32_t direction)
{
    // Two mask bits per lane.
    uint32_t m = uint32_t(_mm256_movemask_epi8(saturated));
    while (m != 0) {
        const int32_t j = __builtin_ctz(m) >> 1;
        m &= ~(3u << (2 * j));
        const int32_t position = first + direction * j;
        bits[position >> 5] |= 1u << (31 - (position & 31));
    }
}

// Pairs k .. k + 15; false when the scalar code has to do them.
bool CcdBlock(const sCcdLine& p, const sLanes& lanes, int32_t k, sCcdChannel& left, sCcdChannel& right)
{
    _mm_prefetch(reinterpret_cast<const char*>(p.source + 2 * k + 256), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(p.source + 2 * k + 288), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(p.dark + 2 * k + 256), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(p.gains + 2 * k + 256), _MM_HINT_T0);
    const __m256i s0 = Load(p.source + 2 * k);
    const __m256i s1 = Load(p.source + 2 * k + 16);
    __m256i darkLeft, darkRight, codeLeft, codeRight;
    SplitBytes(Load(p.dark + 2 * k), darkLeft, darkRight);
    SplitBytes(Load(p.gains + 2 * k), codeLeft, codeRight);
    const int32_t r = p.pixels - 1 - k;
    const __m256i columnsLeft = Load(p.columnOffsets + k);
    const __m256i columnsRight = Reverse(Load(p.columnOffsets + r - 15));
    sCcdChannel l = left, rr = right;
    __m256i outLeft, outRight, satLeft, satRight;
    const __m256i cut = _mm256_or_si256(
        CcdChannel(Evens(s0, s1), darkLeft, codeLeft, columnsLeft, 0, l, lanes, outLeft, satLeft),
        CcdChannel(Odds(s0, s1), darkRight, codeRight, columnsRight, 1, rr, lanes, outRight, satRight));
    if (!_mm256_testz_si256(cut, cut))
        return false;
    Store(p.destination + k, outLeft);
    Store(p.destination + r - 15, Reverse(outRight));
    if (!_mm256_testz_si256(satLeft, satLeft))
        MarkLanes(p.bits, satLeft, k, 1);
    if (!_mm256_testz_si256(satRight, satRight))
        MarkLanes(p.bits, satRight, r, -1);
    left = l;
    right = rr;
    return true;
}

}  // namespace

int32_t linecorrection::CcdBlocksAvx2(const sCcdLine& line, int32_t k, int32_t pairs, sCcdChannel& left,
                                      sCcdChannel& right)
{
    sLanes lanes;
    lanes.gain[0] = GainLanes(line.e, 0, 1);
    lanes.gain[1] = GainLanes(line.e, line.pixels - 1, -1);
    const sCcdChannel* channels[2] = {&left, &right};
    for (int side = 0; side < 2; ++side) {
        const int32_t s = channels[side]->step;
        lanes.stepsLow[side] = _mm256_setr_epi32(0, s, 2 * s, 3 * s, 8 * s, 9 * s, 10 * s, 11 * s);
        lanes.stepsHigh[side] = _mm256_add_epi32(lanes.stepsLow[side], _mm256_set1_epi32(4 * s));
    }
    lanes.darkScale = Set16(line.darkScale);
    lanes.gainOffset = Set16(line.gainOffset);
    for (; k + 16 <= pairs; k += 16)
        if (!CcdBlock(line, lanes, k, left, right))
            break;
    return k;
}
