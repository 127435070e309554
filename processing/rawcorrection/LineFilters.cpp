/*
 * Filters that smooth or repair raw lines: spike clamping, blending of dark noise spots, and
 * repairs of bad columns and their pixels. Pixels are mostly judged against neighbours two columns
 * away, so samples of the same column parity are compared. The spike and spot filters each have a
 * scalar function for one pixel and block loops from LineFiltersBlocks.inc, which is included once
 * per instruction set after a namespace has defined the same lane operations. Their entry points
 * copy the border pixels, run the blocks of the chosen set when allowed, and continue with the
 * scalar function from the index the blocks return. The column repairs are scalar only and change
 * single pixels in place.
 */
#include "processing/rawcorrection/LineFilters.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/PlatformUtilities.h"
#include "core/image/MsbBits.h"
#include "processing/rawcorrection/LineCorrectionSimd.h"
#include "processing/rawcorrection/QFCalibrationSections.h"
#include "processing/rawcorrection/RawCorrection.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace {

using Bits = MsbBits<uint32_t>;

bool Applies(const sQFBadColumn& record, int32_t line, bool upper)
{
    return upper ? line >= record.firstLine : line <= record.firstLine;
}

bool VectorFilters()
{
    return VectorCodeAllowed();
}

// Works in two stages. The pixel passes unchanged when it lies within half a range of its two
// neighbours in the line; only otherwise are the six samples of the other two lines read and the
// pixel clamped to the wider range of all eight. Reads i - 2 to i + 2 in all three lines, so the
// caller keeps i two pixels away from both ends.
void ClampSpikePixel(uint16_t* output, const uint16_t* line, const uint16_t* above, const uint16_t* below,
                     uint32_t* defectBits, int32_t i)
{
    // In place the left neighbour is already clamped.
    const int32_t a = line[i - 2], b = line[i + 2], c = line[i];
    // With neighbours 100 and 120, h is 10 and values from 90 to 130 pass.
    const int32_t lo2 = std::min(a, b), hi2 = std::max(a, b), h = (hi2 - lo2) >> 1;
    if (c >= lo2 - h && c <= hi2 + h) {
        output[i] = uint16_t(c);
        return;
    }
    const int32_t values[6] = {above[i - 2], above[i], above[i + 2], below[i - 2], below[i], below[i + 2]};
    int32_t lo = lo2, hi = hi2;
    for (int32_t v : values) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    // If the eight samples span 90 to 140, g is 25 and the limits are 65 and 165. The limits may
    // leave the 16-bit range, but one is written only when c lies beyond it, so the stored value
    // always fits.
    const int32_t g = (hi - lo) >> 1, low = lo - g, high = hi + g;
    if (c < low) {
        output[i] = uint16_t(low);
    } else if (c <= high) {
        output[i] = uint16_t(c);
    } else {
        // Only a pixel pulled down from above loses its defect mark, since it now holds a
        // plausible value; a pixel raised to the low limit keeps its mark.
        output[i] = uint16_t(high);
        if (defectBits != nullptr)
            Bits::Clear(defectBits, i);
    }
}

// The constants of one spot-filter call.
struct sSpotLimits {
    uint32_t k = 0;          // 256 s
    uint32_t darkLimit = 0;  // 128 s
    uint32_t sumLimit = 0;   // keeps (R / 3) * F within 32 bits
};

// Filters one pixel of l[4]. The sample is first clamped to its eight neighbours at distance two,
// then replaced by or mixed with a local estimate if the surroundings are dark enough. Each early
// return yields the clamped value d. Columns i - 4 to i + 4 are read, hence the four copied pixels
// at each end of the line.
uint16_t SpotPixel(const uint16_t* const l[9], int32_t i, const sSpotLimits& limits)
{
    const int32_t n[8] = {l[2][i - 2], l[2][i + 2], l[4][i - 2], l[4][i + 2], l[6][i - 2], l[6][i + 2], l[2][i], l[6][i]};
    int32_t lo = n[0], hi = n[0];
    uint32_t f = 0;
    for (int32_t v : n) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        f += uint32_t(v);
    }
    // low can be negative and high can pass 65535, so the limits stay signed 32-bit; d still ends
    // within 0 .. 65535.
    const int32_t g = (hi - lo) >> 1, low = lo - g, high = hi + g;
    const int32_t d = std::min(std::max(int32_t(l[4][i]), low), high);
    f += uint32_t(d);
    // The first test only saves work: d >= 128 s makes 4 * d at least 512 s = 2k, so the test on r
    // below would return d as well. The second keeps the later product from overflowing.
    if (uint32_t(d) >= limits.darkLimit || f > limits.sumLimit)
        return uint16_t(d);
    const uint16_t* l3 = l[3];
    const uint16_t* l4 = l[4];
    const uint16_t* l5 = l[5];
    const uint32_t k = limits.k;
    // The nine weights add up to 16, so r is 16 times a centre-weighted mean, and r >= 2k means a
    // mean of at least 32 s.
    const uint32_t r = uint32_t(l3[i - 1] + 2 * l3[i] + l3[i + 1] + 2 * l4[i - 1] + 4 * d + 2 * l4[i + 1] + l5[i - 1] +
                                2 * l5[i] + l5[i + 1]);
    if (r >= 2 * k)
        return uint16_t(d);
    uint32_t o = uint32_t(l[0][i]) + l[8][i];
    for (int32_t x = i - 2; x <= i + 2; ++x)
        o += uint32_t(l[1][x]) + l[7][x];
    for (int32_t x = i - 3; x <= i + 3; ++x)
        o += uint32_t(l[2][x]) + l3[x] + l5[x] + l[6][x];
    for (int32_t x = i - 4; x <= i + 4; ++x)
        if (x != i)
            o += l4[x];
    // f <= sumLimit keeps (r / 3) * f within 32 bits.
    const uint32_t spot = o >= 1001 ? ((r / 3) * f) / o : f / 9;
    // Both bounds are exclusive, so where all eight neighbours are equal no estimate can pass and
    // d is kept. The comparison is signed because low may be negative.
    if (!(int32_t(spot) > low && int32_t(spot) < high))
        return uint16_t(d);
    // Up to r = k the estimate is used alone; from there to 2k it fades linearly into d. With s =
    // 4, k is 1024, and r = 1536 gives weights 32 and 32 out of 64, an even mix. The products need
    // 64 bits at high strengths.
    uint64_t value = spot;
    if (r > k)
        value = (uint64_t(d) * ((r - k) / 16) + uint64_t(spot) * ((2 * k - r) / 16)) / (k / 16);
    // The mean of a bright neighbourhood can lie above the sample range; a filtered pixel
    // stays a valid one.
    return uint16_t(std::min<uint64_t>(value, 65534));
}

#if defined(__SSE2__)

// The SSE2 forms of the lane operations: unsigned minimum and maximum through saturating
// differences, the tree of eight through the signed domain.
namespace sse2 {

using V = __m128i;
constexpr int kLanes = 8;

inline V Load(const uint16_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline void Store(uint16_t* p, V v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

inline V Set16(int16_t v)
{
    return _mm_set1_epi16(v);
}

inline V SubsU16(V a, V b)
{
    return _mm_subs_epu16(a, b);
}

inline V AddsU16(V a, V b)
{
    return _mm_adds_epu16(a, b);
}

inline V Sub16(V a, V b)
{
    return _mm_sub_epi16(a, b);
}

// A logical shift, so lanes of 32768 and above are halved as unsigned values.
inline V Half(V a)
{
    return _mm_srli_epi16(a, 1);
}

inline V Or(V a, V b)
{
    return _mm_or_si128(a, b);
}

inline V Eq16(V a, V b)
{
    return _mm_cmpeq_epi16(a, b);
}

inline bool AllSet(V m)
{
    return _mm_movemask_epi8(m) == 0xFFFF;
}

// One bit per lane, lane 0 in bit 0. The lanes must be all ones or all zeros, as comparisons leave
// them; the signed pack then keeps each as a byte of the same kind.
inline uint32_t LaneBits(V m)
{
    return uint32_t(_mm_movemask_epi8(_mm_packs_epi16(m, m))) & 0xFF;
}

// Compares the first six lanes (12 bytes) and ignores the last two.
inline bool FrontChanged(V a, V b)
{
    return (_mm_movemask_epi8(_mm_cmpeq_epi16(a, b)) & 0x0FFF) != 0x0FFF;
}

inline V ShiftUp2(V a)
{
    return _mm_slli_si128(a, 4);
}

// For a block b that follows block a, gives the samples two pixels to the left of each lane of b:
// lanes 6 and 7 of a, then lanes 0 to 5 of b.
inline V LeftPair(V a, V b)
{
    return _mm_or_si128(_mm_srli_si128(a, 12), _mm_slli_si128(b, 4));
}

inline V KeepFirstTwo(V a)
{
    return _mm_and_si128(a, _mm_setr_epi16(-1, -1, 0, 0, 0, 0, 0, 0));
}

// a minus its excess over b: 5 and 3 give 5 - 2 = 3, while 3 and 5 give 3 - 0 = 3.
inline V MinU16(V a, V b)
{
    return _mm_subs_epu16(a, _mm_subs_epu16(a, b));
}

// b plus the excess of a over it; the sum is at most a or b, so it cannot saturate wrongly.
inline V MaxU16(V a, V b)
{
    return _mm_adds_epu16(b, _mm_subs_epu16(a, b));
}

// Lanes where a >= b (unsigned): b - a saturates to 0.
inline V AtLeastU16(V a, V b)
{
    return _mm_cmpeq_epi16(_mm_subs_epu16(b, a), _mm_setzero_si128());
}

// Minimum and maximum of eight lanes, through the signed domain.
[[gnu::always_inline]] inline void MinMax8(const V v[8], V& lo, V& hi)
{
    // SSE2 compares 16-bit lanes for minimum and maximum only as signed. Flipping the top bit maps
    // 0 .. 65535 onto -32768 .. 32767 in the same order, and flipping it again restores the
    // values.
    const V flip = _mm_set1_epi16(int16_t(0x8000));
    V s[8];
    for (int k = 0; k < 8; ++k)
        s[k] = _mm_xor_si128(v[k], flip);
    lo = _mm_xor_si128(_mm_min_epi16(_mm_min_epi16(_mm_min_epi16(s[0], s[1]), _mm_min_epi16(s[2], s[3])),
                                     _mm_min_epi16(_mm_min_epi16(s[4], s[5]), _mm_min_epi16(s[6], s[7]))),
                       flip);
    hi = _mm_xor_si128(_mm_max_epi16(_mm_max_epi16(_mm_max_epi16(s[0], s[1]), _mm_max_epi16(s[2], s[3])),
                                     _mm_max_epi16(_mm_max_epi16(s[4], s[5]), _mm_max_epi16(s[6], s[7]))),
                       flip);
}

// The same for seven lanes.
[[gnu::always_inline]] inline void MinMax7(const V v[7], V& lo, V& hi)
{
    const V flip = _mm_set1_epi16(int16_t(0x8000));
    V s[7];
    for (int k = 0; k < 7; ++k)
        s[k] = _mm_xor_si128(v[k], flip);
    lo = _mm_xor_si128(_mm_min_epi16(_mm_min_epi16(_mm_min_epi16(s[0], s[1]), _mm_min_epi16(s[2], s[3])),
                                     _mm_min_epi16(_mm_min_epi16(s[4], s[5]), s[6])),
                       flip);
    hi = _mm_xor_si128(_mm_max_epi16(_mm_max_epi16(_mm_max_epi16(s[0], s[1]), _mm_max_epi16(s[2], s[3])),
                                     _mm_max_epi16(_mm_max_epi16(s[4], s[5]), s[6])),
                       flip);
}

#define LG_BLOCK_TARGET
#include "processing/rawcorrection/LineFiltersBlocks.inc"
#undef LG_BLOCK_TARGET

}  // namespace sse2

// The SSE4.1 forms: unsigned minimum and maximum in one instruction each; the other lane
// operations are SSE2's.
namespace sse41 {

// The attribute permits SSE4.1 instructions in these functions alone, while the rest of the file
// keeps its own target. They may run only after VectorSet has reported the set.
#define LG_BLOCK_TARGET __attribute__((target("sse4.1")))

using namespace sse2;

// The operations declared in this namespace hide those of the same name that the using directive
// brings in, so the included blocks pick these and take the remaining ones from sse2.
[[gnu::always_inline]] LG_BLOCK_TARGET inline V MinU16(V a, V b)
{
    return _mm_min_epu16(a, b);
}

[[gnu::always_inline]] LG_BLOCK_TARGET inline V MaxU16(V a, V b)
{
    return _mm_max_epu16(a, b);
}

// The larger of a and b equals a exactly where a >= b.
[[gnu::always_inline]] LG_BLOCK_TARGET inline V AtLeastU16(V a, V b)
{
    return _mm_cmpeq_epi16(_mm_max_epu16(a, b), a);
}

[[gnu::always_inline]] LG_BLOCK_TARGET inline void MinMax8(const V v[8], V& lo, V& hi)
{
    lo = _mm_min_epu16(_mm_min_epu16(_mm_min_epu16(v[0], v[1]), _mm_min_epu16(v[2], v[3])),
                       _mm_min_epu16(_mm_min_epu16(v[4], v[5]), _mm_min_epu16(v[6], v[7])));
    hi = _mm_max_epu16(_mm_max_epu16(_mm_max_epu16(v[0], v[1]), _mm_max_epu16(v[2], v[3])),
                       _mm_max_epu16(_mm_max_epu16(v[4], v[5]), _mm_max_epu16(v[6], v[7])));
}

[[gnu::always_inline]] LG_BLOCK_TARGET inline void MinMax7(const V v[7], V& lo, V& hi)
{
    lo = _mm_min_epu16(_mm_min_epu16(_mm_min_epu16(v[0], v[1]), _mm_min_epu16(v[2], v[3])),
                       _mm_min_epu16(_mm_min_epu16(v[4], v[5]), v[6]));
    hi = _mm_max_epu16(_mm_max_epu16(_mm_max_epu16(v[0], v[1]), _mm_max_epu16(v[2], v[3])),
                       _mm_max_epu16(_mm_max_epu16(v[4], v[5]), v[6]));
}

#include "processing/rawcorrection/LineFiltersBlocks.inc"
#undef LG_BLOCK_TARGET

}  // namespace sse41

// The AVX2 forms: sixteen lanes. Only the moves of lanes across the two 128-bit halves and
// the masks differ from the forms above.
namespace avx2 {

#define LG_BLOCK_TARGET __attribute__((target("avx2")))

using V = __m256i;
constexpr int kLanes = 16;

// Joins forced inlining with the target, so that each small operation is merged into the AVX2
// block that calls it.
#define LG_AVX2_OPERATION [[gnu::always_inline]] LG_BLOCK_TARGET inline

LG_AVX2_OPERATION V Load(const uint16_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

LG_AVX2_OPERATION void Store(uint16_t* p, V v)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

LG_AVX2_OPERATION V Set16(int16_t v)
{
    return _mm256_set1_epi16(v);
}

LG_AVX2_OPERATION V SubsU16(V a, V b)
{
    return _mm256_subs_epu16(a, b);
}

LG_AVX2_OPERATION V AddsU16(V a, V b)
{
    return _mm256_adds_epu16(a, b);
}

LG_AVX2_OPERATION V Sub16(V a, V b)
{
    return _mm256_sub_epi16(a, b);
}

LG_AVX2_OPERATION V Half(V a)
{
    return _mm256_srli_epi16(a, 1);
}

LG_AVX2_OPERATION V Or(V a, V b)
{
    return _mm256_or_si256(a, b);
}

LG_AVX2_OPERATION V Eq16(V a, V b)
{
    return _mm256_cmpeq_epi16(a, b);
}

LG_AVX2_OPERATION bool AllSet(V m)
{
    return uint32_t(_mm256_movemask_epi8(m)) == 0xFFFFFFFFu;
}

// The pack works in each half: its bytes 0..7 and 16..23 hold the lanes.
LG_AVX2_OPERATION uint32_t LaneBits(V m)
{
    const uint32_t b = uint32_t(_mm256_movemask_epi8(_mm256_packs_epi16(m, _mm256_setzero_si256())));
    // Moves the upper half's bits 16 .. 23 down to 8 .. 15, so lane 8 becomes bit 8.
    return (b & 0xFF) | ((b >> 8) & 0xFF00);
}

// Compares the first fourteen lanes (28 bytes) and ignores the last two, as the eight-lane form
// does with its own last two.
LG_AVX2_OPERATION bool FrontChanged(V a, V b)
{
    return (uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi16(a, b))) & 0x0FFFFFFFu) != 0x0FFFFFFFu;
}

// Each half takes the four bytes below it: from zeros, or from the lower half.
LG_AVX2_OPERATION V ShiftUp2(V a)
{
    return _mm256_alignr_epi8(a, _mm256_permute2x128_si256(a, a, 0x08), 12);
}

// The permute puts the upper half of a below the lower half of b, so each half of b finds the four
// bytes that precede it: lanes 14 and 15 of a come first, then lanes 0 to 13 of b.
LG_AVX2_OPERATION V LeftPair(V a, V b)
{
    return _mm256_alignr_epi8(b, _mm256_permute2x128_si256(a, b, 0x21), 12);
}

LG_AVX2_OPERATION V KeepFirstTwo(V a)
{
    return _mm256_and_si256(a, _mm256_setr_epi16(-1, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
}

LG_AVX2_OPERATION V MinU16(V a, V b)
{
    return _mm256_min_epu16(a, b);
}

LG_AVX2_OPERATION V MaxU16(V a, V b)
{
    return _mm256_max_epu16(a, b);
}

LG_AVX2_OPERATION V AtLeastU16(V a, V b)
{
    return _mm256_cmpeq_epi16(_mm256_max_epu16(a, b), a);
}

LG_AVX2_OPERATION void MinMax8(const V v[8], V& lo, V& hi)
{
    lo = _mm256_min_epu16(_mm256_min_epu16(_mm256_min_epu16(v[0], v[1]), _mm256_min_epu16(v[2], v[3])),
                          _mm256_min_epu16(_mm256_min_epu16(v[4], v[5]), _mm256_min_epu16(v[6], v[7])));
    hi = _mm256_max_epu16(_mm256_max_epu16(_mm256_max_epu16(v[0], v[1]), _mm256_max_epu16(v[2], v[3])),
                          _mm256_max_epu16(_mm256_max_epu16(v[4], v[5]), _mm256_max_epu16(v[6], v[7])));
}

LG_AVX2_OPERATION void MinMax7(const V v[7], V& lo, V& hi)
{
    lo = _mm256_min_epu16(_mm256_min_epu16(_mm256_min_epu16(v[0], v[1]), _mm256_min_epu16(v[2], v[3])),
                          _mm256_min_epu16(_mm256_min_epu16(v[4], v[5]), v[6]));
    hi = _mm256_max_epu16(_mm256_max_epu16(_mm256_max_epu16(v[0], v[1]), _mm256_max_epu16(v[2], v[3])),
                          _mm256_max_epu16(_mm256_max_epu16(v[4], v[5]), v[6]));
}

#undef LG_AVX2_OPERATION

#include "processing/rawcorrection/LineFiltersBlocks.inc"
#undef LG_BLOCK_TARGET

}  // namespace avx2


#endif

}  // namespace

// output may be the same buffer as line. above and below supply the comparison samples, and
// defectBits may be null in the scalar path.
void ClampSpikes(uint16_t* output, const uint16_t* line, const uint16_t* above, const uint16_t* below,
                 uint32_t* defectBits, int32_t count)
{
    if (count <= 0)
        return;
    // Below five pixels none has neighbours two away on both sides, so the line is only copied,
    // and not at all when it is filtered in place.
    if (count < 5) {
        if (output != line)
            std::memmove(output, line, size_t(count) * sizeof(uint16_t));
        return;
    }
    output[0] = line[0];
    output[1] = line[1];
    int32_t i = 2;
#if defined(__SSE2__)
    if (VectorFilters())
        switch (linecorrection::VectorSet()) {
        case linecorrection::eVectorSet::kAvx2:
            i = avx2::SpikeBlocks(output, line, above, below, defectBits, count);
            break;
        case linecorrection::eVectorSet::kSse41:
            i = sse41::SpikeBlocks(output, line, above, below, defectBits, count);
            break;
        // Also taken for kNone: this code is compiled only where SSE2 belongs to the build's own
        // target.
        default:
            i = sse2::SpikeBlocks(output, line, above, below, defectBits, count);
            break;
        }
#endif
    for (; i < count - 2; ++i)
        ClampSpikePixel(output, line, above, below, defectBits, i);
    output[count - 2] = line[count - 2];
    output[count - 1] = line[count - 1];
}

// Takes the lines two above and two below, which share the line's row parity; both must be
// readable. The offset is widened before it is applied, so a large stride cannot overflow 32 bits.
void ClampLineSpikes(uint16_t* output, const uint16_t* line, int32_t stride, uint32_t* defectBits, int32_t count)
{
    ClampSpikes(output, line, line - 2 * int64_t(stride), line + 2 * int64_t(stride), defectBits, count);
}

// Filters lines[4] into output. The buffers must not overlap: later pixels read up to four samples
// to their left, which have to be unfiltered, and strength 0 uses memcpy.
void FilterNoiseSpotsLines(uint16_t* output, const uint16_t* const lines[9], int32_t count, uint16_t strength)
{
    if (count <= 0)
        return;
    const uint16_t* l4 = lines[4];
    // Returning here also keeps the division for sumLimit below from dividing by zero.
    if (strength == 0) {
        std::memcpy(output, l4, size_t(count) * sizeof(uint16_t));
        return;
    }
    for (int32_t i = 0; i < std::min(count, 4); ++i)
        output[i] = l4[i];
    // Starting no lower than 4 avoids a negative index and a second copy on short lines: with
    // count 6 the first loop copies 0 .. 3 and this one 4 and 5.
    for (int32_t i = std::max(count - 4, 4); i < count; ++i)
        output[i] = l4[i];
    const uint32_t s = strength;
    sSpotLimits limits;
    limits.k = 256 * s;
    limits.darkLimit = 128 * s;
    // r stays below 512 s where the product is formed, so this bounds f for the largest r / 3. At
    // strength 42 the limit is above nine samples of 65535 and never bites; from 43 on (585304
    // against 589815) it can.
    limits.sumLimit = 0xFFFFFFFFu / ((512 * s) / 3);
    int32_t i = 4;
#if defined(__SSE2__)
    // 2k = 512 s has to fit 16 bits: strength 127 gives 65024 and may use the blocks, 128 gives
    // 65536 and runs scalar.
    if (2 * limits.k <= 65535 && VectorFilters())
        switch (linecorrection::VectorSet()) {
        case linecorrection::eVectorSet::kAvx2:
            i = avx2::SpotBlocks(output, lines, count, limits);
            break;
        case linecorrection::eVectorSet::kSse41:
            i = sse41::SpotBlocks(output, lines, count, limits);
            break;
        default:
            i = sse2::SpotBlocks(output, lines, count, limits);
            break;
        }
#endif
    for (; i < count - 4; ++i)
        output[i] = SpotPixel(lines, i, limits);
}

// centre is the line to filter; four lines on each side of it must be readable.
void FilterNoiseSpots(uint16_t* output, const uint16_t* centre, int32_t stride, int32_t count, uint16_t strength)
{
    const uint16_t* lines[9];
    for (int32_t k = 0; k < 9; ++k)
        lines[k] = centre + int64_t(k - 4) * stride;
    FilterNoiseSpotsLines(output, lines, count, strength);
}

void FillPixelFromDiagonals(uint16_t* target, const uint16_t* above, const uint16_t* below, int32_t threshold,
                            int32_t column)
{
    const int32_t c = column;
    const int32_t v[4] = {above[c - 2], above[c + 2], below[c - 2], below[c + 2]};
    const int32_t sum = v[0] + v[1] + v[2] + v[3];
    const int32_t lo = std::min({v[0], v[1], v[2], v[3]}), hi = std::max({v[0], v[1], v[2], v[3]});
    // Dropping the largest and the smallest leaves the mean of the middle two, so one outlier has
    // no effect: 100, 104, 110 and 900 give (104 + 110) / 2 = 107.
    const uint16_t estimate = uint16_t((sum - hi - lo) >> 1);
    // Only a pixel already close to the estimate is replaced. One that differs by threshold or
    // more keeps its value, and a threshold of 0 changes nothing.
    if (std::abs(int32_t(target[c]) - int32_t(estimate)) < threshold)
        target[c] = estimate;
}

void FillBadColumnPixels(uint16_t* target, const uint16_t* above, const uint16_t* below, const sQFBadColumn* records,
                         int32_t recordCount, int32_t threshold, int32_t width, int32_t line, bool upper)
{
    for (int32_t k = 0; k < recordCount; ++k) {
        const sQFBadColumn& r = records[k];
        // The upper bound keeps column + 2 inside the line: at width 100 the last column is 97,
        // which reads pixel 99.
        if ((r.kind == 4 || r.kind == 6) && r.column >= 3 && int32_t(r.column) <= width - 3 && Applies(r, line, upper))
            FillPixelFromDiagonals(target, above, below, threshold, r.column);
    }
}

// Measures the column against its neighbours over twelve rows starting at line, which must all be
// readable, and corrects only the pixel in the first row. Even and odd rows are kept apart, giving
// six column samples and twelve neighbour samples for each parity.
void CRawCorrection::CorrectColumnOffset(int32_t x, int32_t y, uint16_t* line, int32_t stride,
                                         const sQFBadColumn& record, bool upper)
{
    if (x < 2 || x > stride - 3 || !Applies(record, y, upper))
        return;
    double sumC[2] = {0, 0}, sqC[2] = {0, 0}, sumN[2] = {0, 0}, sqN[2] = {0, 0};
    for (int32_t k = 0; k < 12; ++k) {
        const uint16_t* row = line + int64_t(k) * stride;
        const int p = k & 1;
        const double c = row[x], l = row[x - 2], r = row[x + 2];
        sumC[p] += c;
        sqC[p] += c * c;
        sumN[p] += l + r;
        sqN[p] += l * l + r * r;
    }
    double meanC[2], offset[2];
    for (int p = 0; p < 2; ++p) {
        meanC[p] = sumC[p] / 6;
        const double meanN = sumN[p] / 12;
        // Sample deviation from the running sums. Rounding can make the difference slightly
        // negative on flat data, and the maximum with 0 keeps the root defined.
        const double sdC = std::sqrt(std::max(0.0, (sqC[p] - sumC[p] * sumC[p] / 6) / 5));
        const double sdN = std::sqrt(std::max(0.0, (sqN[p] - sumN[p] * sumN[p] / 12) / 11));
        offset[p] = meanC[p] - meanN;
        // Too much spread in the column or its neighbours means the offset cannot be told from
        // image content, and the pixel stays as it is.
        if (sdC > 0.1 * meanC[p] + 50 || sdN > 0.1 * meanN + 50)
            return;
    }
    const double d0 = offset[0], d1 = offset[1];
    // Accepts only a column whose two row parities are drawn towards each other by similar amounts
    // without changing order. Column means 1100 and 1080 beside neighbours at 1200 and 1000 give
    // offsets -100 and 80: the signs are opposite and 40 < 100 < 120, so the pixel is raised by
    // 100.
    if (!((meanC[0] - meanC[1]) * d0 < 0 && d0 * d1 < 0 && 0.5 * std::abs(d1) < std::abs(d0) &&
          std::abs(d0) < 1.5 * std::abs(d1)))
        return;
    // Row 0 has even parity, so its own offset d0 applies, limited to 250 either way. The result
    // stops at 65534, which leaves 65535 free as the defect mark.
    const double v = double(line[x]) - std::clamp(d0, -250.0, 250.0);
    line[x] = uint16_t(std::trunc(std::clamp(v, 0.0, 65534.0)));
}

// Sets the pixel to the mean of its surroundings when its column shows a small but distinct
// offset. Rows and columns up to radius away must be readable. Radius 1 never changes anything,
// because no neighbour then has an even column distance.
void FixColumnPixelLevel(uint16_t* pixel, int32_t stride, int32_t radius)
{
    if (radius <= 0)
        return;
    double count[4] = {0, 0, 0, 0}, sum[4] = {0, 0, 0, 0}, sq[4] = {0, 0, 0, 0};
    for (int32_t dy = -radius; dy <= radius; ++dy) {
        const uint16_t* row = pixel + int64_t(dy) * stride;
        for (int32_t dx = -radius; dx <= radius; ++dx) {
            if (dx == 0)
                continue;
            // Sorts neighbours by the parity of their row and column distance; phase 0 matches the
            // pixel in both. The masks also work for negative distances.
            const int phase = ((dy & 1) << 1) | (dx & 1);
            const double v = row[dx];
            count[phase] += 1;
            sum[phase] += v;
            sq[phase] += v * v;
        }
    }
    double columnSum = 0;
    int32_t columnCount = 0;
    for (int32_t i = -radius; i <= 0; ++i) {
        // The column's level comes from the pixel and the same-parity rows before it, rows -4, -2
        // and 0 at radius 4. Row 0 is always included, so the divisor is never zero.
        if (i % 2 == 0) {
            columnSum += pixel[int64_t(i) * stride];
            ++columnCount;
        }
    }
    const double h = columnSum / columnCount;
    double sd0 = 0;
    for (int phase = 3; phase >= 0; --phase) {
        const double n = count[phase];
        // All four phases need at least two samples and a small spread, so an edge or texture in
        // any of them leaves the pixel unchanged.
        if (n <= 1)
            return;
        const double sd = std::sqrt(std::max(0.0, (sq[phase] - sum[phase] * sum[phase] / n) / (n - 1)));
        if (sd > 0.1 * (sum[phase] / n) + 50)
            return;
        if (phase == 0)
            sd0 = sd;
    }
    const double g = sum[0] / count[0];
    // With g = 1000 and sd0 = 40, a column mean between 900 and 990 or between 1010 and 1100 sets
    // the pixel to 1000. Smaller and larger differences leave it alone, as does sd0 = 0, which
    // empties both bands.
    if ((h > g - 2.5 * sd0 && h < g - 0.25 * sd0) || (h > g + 0.25 * sd0 && h < g + 2.5 * sd0))
        *pixel = uint16_t(g);
}
