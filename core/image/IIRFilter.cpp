#include "core/image/IIRFilter.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/PlatformUtilities.h"

#include "core/foundation/Avx512Intrinsics.h"

#include <emmintrin.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <type_traits>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------------------
// Tables

// One Butterworth section for the period with damping term d, as (b0, b1, b2, 0, 1, a1, a2, 0).
void Section(float* out, double period, double d)
{
    const double k = std::tan(std::numbers::pi / period);
    const double denominator = 1 + d * k + k * k;
    const double b0 = k * k / denominator;
    out[0] = float(b0);
    out[1] = float(2 * b0);
    out[2] = float(b0);
    out[3] = 0;
    out[4] = 1;
    out[5] = float(2 * (k * k - 1) / denominator);
    out[6] = float((1 - d * k + k * k) / denominator);
    out[7] = 0;
}

void Identity(float* out)
{
    std::fill(out, out + 8, 0.0f);
    out[0] = 1;
    out[4] = 1;
}

std::array<tIIR2Coefficients, kIIRTableSize> BuildIIR2()
{
    std::array<tIIR2Coefficients, kIIRTableSize> table{};
    Identity(table[0].data());
    for (int32_t n = 1; n < kIIRTableSize; ++n)
        Section(table[size_t(n)].data(), GetIIRCutoffPeriod(n), std::sqrt(2.0));
    return table;
}

std::array<tIIR4Coefficients, kIIRTableSize> BuildIIR4()
{
    std::array<tIIR4Coefficients, kIIRTableSize> table{};
    Identity(table[0].data());
    Identity(table[0].data() + 8);
    for (int32_t n = 1; n < kIIRTableSize; ++n) {
        Section(table[size_t(n)].data(), GetIIRCutoffPeriod(n), 2 * std::cos(3 * std::numbers::pi / 8));
        Section(table[size_t(n)].data() + 8, GetIIRCutoffPeriod(n), 2 * std::cos(std::numbers::pi / 8));
    }
    return table;
}

int32_t TableIndex(int32_t index, const char* caller)
{
    if (index >= 0 && index < kIIRTableSize)
        return index;
    DebugTrace("Warning! %s index %d outside 0..%d", caller, index, kIIRTableSize - 1);
    return std::clamp(index, 0, kIIRTableSize - 1);
}

int32_t Fixed(float value, int32_t shift)
{
    const double scaled = std::ldexp(double(value), std::clamp(shift, 0, 30));
    return int32_t(std::clamp(std::trunc(scaled), double(std::numeric_limits<int32_t>::min()),
                              double(std::numeric_limits<int32_t>::max())));
}

// ---------------------------------------------------------------------------------------------
// Fixed-point sections

using sFixedState = sIIRFixedState;

// How a sample type stores a result: signed samples saturate and the recursion goes on with
// the stored value; unsigned samples clamp the stored value while the recursion keeps the
// exact one.
template <class T>
struct sStorePolicy;

template <>
struct sStorePolicy<int16_t> {
    static constexpr bool kRecurseStored = true;
    static int16_t Store(int64_t y) { return int16_t(std::clamp<int64_t>(y, -32768, 32767)); }
};

template <>
struct sStorePolicy<uint16_t> {
    static constexpr bool kRecurseStored = false;
    static uint16_t Store(int64_t y) { return uint16_t(std::clamp<int64_t>(y, 0, 65535)); }
};

template <class T>
inline T FixedStep(sFixedState& s, int32_t x, const int32_t* c, int32_t shift)
{
    // 64-bit sums: a large shift or an overshooting recursion cannot overflow.
    const int64_t acc = int64_t(c[0]) * x + int64_t(c[1]) * s.x1 + int64_t(c[2]) * s.x2 - int64_t(c[5]) * s.y1 -
                        int64_t(c[6]) * s.y2;
    const int64_t y = acc >> shift;
    const T stored = sStorePolicy<T>::Store(y);
    s.x2 = s.x1;
    s.x1 = x;
    s.y2 = s.y1;
    s.y1 = sStorePolicy<T>::kRecurseStored ? int64_t(stored) : y;
    return stored;
}

template <class T>
void FixedRowForward(const T* in, T* out, int32_t width, const int32_t* c, int32_t shift)
{
    sFixedState s;
    for (int32_t x = 0; x < width; ++x)
        out[x] = FixedStep<T>(s, in[x], c, shift);
}

template <class T>
void FixedRowBackward(T* row, int32_t width, const int32_t* c, int32_t shift)
{
    sFixedState s;
    for (int32_t x = width - 1; x >= 0; --x)
        row[x] = FixedStep<T>(s, row[x], c, shift);
}

// Two independent rows in one loop: each recursion is a chain of dependent multiplies, and a
// second chain beside it fills the wait. Each row gets the same steps as alone.
template <class T>
void FixedRowForwardPair(const T* inA, T* outA, const T* inB, T* outB, int32_t width, const int32_t* c,
                         int32_t shift)
{
    sFixedState a, b;
    for (int32_t x = 0; x < width; ++x) {
        const T va = inA[x], vb = inB[x];
        outA[x] = FixedStep<T>(a, va, c, shift);
        outB[x] = FixedStep<T>(b, vb, c, shift);
    }
}

template <class T>
void FixedRowBackwardPair(T* rowA, T* rowB, int32_t width, const int32_t* c, int32_t shift)
{
    sFixedState a, b;
    for (int32_t x = width - 1; x >= 0; --x) {
        const T va = rowA[x], vb = rowB[x];
        rowA[x] = FixedStep<T>(a, va, c, shift);
        rowB[x] = FixedStep<T>(b, vb, c, shift);
    }
}

template <class T>
void FixedColumnsStep(T* row, int32_t width, std::vector<sFixedState>& state, const int32_t* c, int32_t shift)
{
    for (int32_t x = 0; x < width; ++x)
        row[x] = FixedStep<T>(state[size_t(x)], row[x], c, shift);
}

// Two column sections one after the other on each sample of a row, in one pass over it.
template <class T>
void FixedColumnsStepPair(T* row, int32_t width, std::vector<sFixedState>& state1, const int32_t* c1,
                          std::vector<sFixedState>& state2, const int32_t* c2, int32_t shift)
{
    for (int32_t x = 0; x < width; ++x) {
        const T v = FixedStep<T>(state1[size_t(x)], row[x], c1, shift);
        row[x] = FixedStep<T>(state2[size_t(x)], v, c2, shift);
    }
}

// Column sections of 16-bit signed samples in 32-bit sums. Their recursion goes on with the
// stored, saturated value, so every input and state lies in -32768..32767, and each partial
// sum of a step is at most the coefficients' absolute sum times 32768: below 2^31, the 32-bit
// sums are the 64-bit ones (Fits32). The states are kept in 16 bits, and with coefficients
// that fit 16 bits too (Signed16) every product is a 16-by-16-bit multiply into 32 bits, which
// the base instruction set does eight at a time. One state array per term, so the loop over a
// row vectorises.
struct sColumnState16 {
    std::vector<int16_t> x1, x2, y1, y2;
    explicit sColumnState16(int32_t width)
        : x1(size_t(width), 0), x2(size_t(width), 0), y1(size_t(width), 0), y2(size_t(width), 0)
    {
    }
};

// The unsigned filter's column states: its recursion keeps the unclamped value.
struct sColumnState32 {
    std::vector<int32_t> x1, x2, y1, y2;
    explicit sColumnState32(int32_t width)
        : x1(size_t(width), 0), x2(size_t(width), 0), y1(size_t(width), 0), y2(size_t(width), 0)
    {
    }
};

bool Fits32(const int32_t* c)
{
    const int64_t sum = std::abs(int64_t(c[0])) + std::abs(int64_t(c[1])) + std::abs(int64_t(c[2])) +
                        std::abs(int64_t(c[5])) + std::abs(int64_t(c[6]));
    return sum * 32768 < (int64_t(1) << 31);
}

bool Signed16(const int32_t* c)
{
    return Fits32(c) &&
           std::max({std::abs(c[0]), std::abs(c[1]), std::abs(c[2]), std::abs(c[5]), std::abs(c[6])}) <= 32767;
}

struct sCoefficients16 {
    int16_t b0, b1, b2, a1, a2;
    explicit sCoefficients16(const int32_t* c)
        : b0(int16_t(c[0])), b1(int16_t(c[1])), b2(int16_t(c[2])), a1(int16_t(c[5])), a2(int16_t(c[6]))
    {
    }
};

inline int16_t Step16(int16_t in, int16_t x1, int16_t x2, int16_t y1, int16_t y2, const sCoefficients16& k,
                      int32_t shift)
{
    const int32_t acc = int32_t(k.b0) * in + int32_t(k.b1) * x1 + int32_t(k.b2) * x2 - int32_t(k.a1) * y1 -
                        int32_t(k.a2) * y2;
    return int16_t(std::clamp(acc >> shift, -32768, 32767));
}

void ColumnsStep16(int16_t* __restrict row, int32_t width, int16_t* __restrict x1, int16_t* __restrict x2,
                   int16_t* __restrict y1, int16_t* __restrict y2, const int32_t* c, int32_t shift)
{
    const sCoefficients16 k(c);
    for (int32_t x = 0; x < width; ++x) {
        const int16_t in = row[x];
        const int16_t out = Step16(in, x1[x], x2[x], y1[x], y2[x], k, shift);
        x2[x] = x1[x];
        x1[x] = in;
        y2[x] = y1[x];
        y1[x] = out;
        row[x] = out;
    }
}

void ColumnsStep16(int16_t* row, int32_t width, sColumnState16& s, const int32_t* c, int32_t shift)
{
    ColumnsStep16(row, width, s.x1.data(), s.x2.data(), s.y1.data(), s.y2.data(), c, shift);
}

void ColumnsStepPair16(int16_t* __restrict row, int32_t width, int16_t* __restrict a1, int16_t* __restrict a2,
                       int16_t* __restrict a3, int16_t* __restrict a4, const int32_t* c1, int16_t* __restrict b1,
                       int16_t* __restrict b2, int16_t* __restrict b3, int16_t* __restrict b4, const int32_t* c2,
                       int32_t shift)
{
    const sCoefficients16 k1(c1), k2(c2);
    for (int32_t x = 0; x < width; ++x) {
        const int16_t in = row[x];
        const int16_t v = Step16(in, a1[x], a2[x], a3[x], a4[x], k1, shift);
        a2[x] = a1[x];
        a1[x] = in;
        a4[x] = a3[x];
        a3[x] = v;
        const int16_t out = Step16(v, b1[x], b2[x], b3[x], b4[x], k2, shift);
        b2[x] = b1[x];
        b1[x] = v;
        b4[x] = b3[x];
        b3[x] = out;
        row[x] = out;
    }
}

// Two column sections one after the other on each sample of a row.
void ColumnsStepPair16(int16_t* row, int32_t width, sColumnState16& s1, const int32_t* c1, sColumnState16& s2,
                       const int32_t* c2, int32_t shift)
{
    ColumnsStepPair16(row, width, s1.x1.data(), s1.x2.data(), s1.y1.data(), s1.y2.data(), c1, s2.x1.data(),
                      s2.x2.data(), s2.y1.data(), s2.y2.data(), c2, shift);
}

// Rows of 16-bit samples kRowLanes at a time. A block of rows is copied into a buffer column
// by column (sample x of row r at x * kRowLanes + r), so that one step of the recursion along
// the rows is the same step on independent rows side by side: a loop over the lanes the
// compiler keeps in vector registers, where one row alone is a chain of dependent scalar
// multiplies. Every row gets the steps it gets alone. Used only where the 32-bit sums are the
// 64-bit ones (Signed16, UnsignedFits32). Signed samples keep their lanes, states and
// coefficients in 16 bits (the recursion goes on with the saturated stored value), so each
// product is a 16-by-16-bit multiply into 32 bits that the base instruction set does eight at
// a time; unsigned ones, whose recursion keeps the unclamped value, in 32 bits.
constexpr int32_t kRowLanes = 16;

template <class T>
using tLane = std::conditional_t<std::is_same_v<T, int16_t>, int16_t, int32_t>;

template <class T>
inline int32_t Store32(int32_t y)
{
    if constexpr (std::is_same_v<T, int16_t>)
        return std::clamp(y, -32768, 32767);
    else
        return std::clamp(y, 0, 65535);
}

// The lane states of one section.
template <class T>
struct sLaneState {
    tLane<T> x1[kRowLanes] = {}, x2[kRowLanes] = {}, y1[kRowLanes] = {}, y2[kRowLanes] = {};
};

// Whether a section's input terms are b0 (1, 2, 1), as the bilinear transform designs them
// (the fixed-point table keeps that where 2 b0 truncates to twice b0's truncation): then
// b0 (x + 2 x1 + x2) is the same sum in one multiply instead of three, with no partial sum
// larger than before. Taken by the unsigned filter, whose 32-bit multiplies are the dearest.
bool BinomialInputs(const int32_t* c)
{
    return c[2] == c[0] && int64_t(c[1]) == 2 * int64_t(c[0]);
}

template <class T, bool Binomial>
inline tLane<T> LaneStep(sLaneState<T>& s, int32_t r, tLane<T> in, const tLane<T>* k, int32_t shift)
{
    using L = tLane<T>;
    int32_t input;
    if constexpr (Binomial)
        input = int32_t(k[0]) * (int32_t(in) + 2 * int32_t(s.x1[r]) + int32_t(s.x2[r]));
    else
        input = int32_t(k[0]) * in + int32_t(k[1]) * s.x1[r] + int32_t(k[2]) * s.x2[r];
    const int32_t y = (input - int32_t(k[3]) * s.y1[r] - int32_t(k[4]) * s.y2[r]) >> shift;
    const L stored = L(Store32<T>(y));
    s.x2[r] = s.x1[r];
    s.x1[r] = in;
    s.y2[r] = s.y1[r];
    s.y1[r] = sStorePolicy<T>::kRecurseStored ? stored : L(y);
    return stored;
}

// One section over the block, forward (x rising) or backward, from a zero state. (Two
// sections in one sweep were slower: their sixteen lane states no longer stay in registers.)
template <class T, bool Binomial>
void LaneSectionOf(tLane<T>* __restrict buffer, int32_t width, const int32_t* c, int32_t shift, bool backward)
{
    using L = tLane<T>;
    const L k[5] = {L(c[0]), L(c[1]), L(c[2]), L(c[5]), L(c[6])};
    sLaneState<T> s;
    const int64_t step = backward ? -kRowLanes : kRowLanes;
    L* v = buffer + (backward ? int64_t(width - 1) * kRowLanes : 0);
    for (int32_t i = 0; i < width; ++i, v += step)
        for (int32_t r = 0; r < kRowLanes; ++r)
            v[r] = LaneStep<T, Binomial>(s, r, v[r], k, shift);
}

template <class T>
void LaneSection(tLane<T>* buffer, int32_t width, const int32_t* c, int32_t shift, bool backward)
{
    if constexpr (!std::is_same_v<T, int16_t>) {
        if (BinomialInputs(c)) {
            LaneSectionOf<T, true>(buffer, width, c, shift, backward);
            return;
        }
    }
    LaneSectionOf<T, false>(buffer, width, c, shift, backward);
}

// kRowLanes rows from src to dst (both stride apart; they may be the same): forward through
// the sections in order, then backward through them in the other order.
template <class T>
void RowsInLanes(const T* src, T* dst, int32_t width, int32_t stride, const int32_t* const* sections,
                 int32_t count, int32_t shift, tLane<T>* __restrict buffer)
{
    for (int32_t r = 0; r < kRowLanes; ++r) {
        const T* in = src + int64_t(r) * stride;
        for (int32_t x = 0; x < width; ++x)
            buffer[int64_t(x) * kRowLanes + r] = in[x];
    }
    for (int32_t k = 0; k < count; ++k)
        LaneSection<T>(buffer, width, sections[k], shift, false);
    for (int32_t k = count; k-- > 0;)
        LaneSection<T>(buffer, width, sections[k], shift, true);
    for (int32_t r = 0; r < kRowLanes; ++r) {
        T* out = dst + int64_t(r) * stride;
        for (int32_t x = 0; x < width; ++x)
            out[x] = T(buffer[int64_t(x) * kRowLanes + r]);
    }
}

// The rows of the image in blocks of kRowLanes; returns the first row left to the caller.
template <class T>
int32_t RowBlocksInLanes(const T* src, T* dst, int32_t width, int32_t height, int32_t stride,
                         const int32_t* const* sections, int32_t count, int32_t shift)
{
    if (height < kRowLanes)
        return 0;
    std::vector<tLane<T>> buffer(size_t(width) * kRowLanes);
    int32_t y = 0;
    for (; y + kRowLanes <= height; y += kRowLanes)
        RowsInLanes<T>(src + int64_t(y) * stride, dst + int64_t(y) * stride, width, stride, sections, count, shift,
                       buffer.data());
    return y;
}

// Whether the unclamped recursion of the unsigned filter keeps every 32-bit partial sum of a
// step exact. Each step stores y = (B x - A y') / 2^shift - e with the truncation e in [0, 1),
// so y is the all-pole part 1 / (1 + a1 z^-1 + a2 z^-2) (a = c / 2^shift) applied to an input
// of magnitude at most U = (|b0| + |b1| + |b2|) 65535 / 2^shift + 1, and |y| is at most U
// times the absolute sum G of that part's impulse response; the column pass up goes on from
// the state the pass down left, one longer input of the same bound. G is summed until the
// response has died away (a response that does not is refused), and the bound is doubled
// against the rounding of the sum.
bool UnsignedFits32(const int32_t* c, int32_t shift)
{
    const double scale = std::ldexp(1.0, -shift);
    const double a1 = c[5] * scale, a2 = c[6] * scale;
    double h2 = 0, h1 = 1, g = 1;
    bool decayed = false;
    for (int32_t n = 1; n < 100000 && !decayed; ++n) {
        const double h = -a1 * h1 - a2 * h2;
        g += std::abs(h);
        h2 = h1;
        h1 = h;
        decayed = std::abs(h1) + std::abs(h2) < 1e-12;
    }
    if (!decayed)
        return false;
    const double bsum = std::abs(double(c[0])) + std::abs(double(c[1])) + std::abs(double(c[2]));
    const double ybound = 2 * g * (bsum * 65535 * scale + 1) + 2;
    const double asum = std::abs(double(c[5])) + std::abs(double(c[6]));
    return bsum * 65535 + asum * ybound < double(int64_t(1) << 31);
}

template <class T>
bool Sections32(const int32_t* c, int32_t shift)
{
    if constexpr (std::is_same_v<T, int16_t>)
        return Signed16(c);
    else
        return UnsignedFits32(c, shift);
}

// Column sections of unsigned samples in 32 bits: the stored value clamps, the recursion
// keeps the exact one.
template <bool Binomial>
void ColumnsStepUnsigned32Of(uint16_t* __restrict row, int32_t width, int32_t* __restrict x1, int32_t* __restrict x2,
                             int32_t* __restrict y1, int32_t* __restrict y2, const int32_t* c, int32_t shift)
{
    const int32_t b0 = c[0], b1 = c[1], b2 = c[2], a1 = c[5], a2 = c[6];
    for (int32_t x = 0; x < width; ++x) {
        const int32_t in = row[x];
        const int32_t input = Binomial ? b0 * (in + 2 * x1[x] + x2[x]) : b0 * in + b1 * x1[x] + b2 * x2[x];
        const int32_t y = (input - a1 * y1[x] - a2 * y2[x]) >> shift;
        x2[x] = x1[x];
        x1[x] = in;
        y2[x] = y1[x];
        y1[x] = y;
        row[x] = uint16_t(std::clamp(y, 0, 65535));
    }
}

void ColumnsStepUnsigned32(uint16_t* row, int32_t width, int32_t* x1, int32_t* x2, int32_t* y1, int32_t* y2,
                           const int32_t* c, int32_t shift)
{
    if (BinomialInputs(c))
        ColumnsStepUnsigned32Of<true>(row, width, x1, x2, y1, y2, c, shift);
    else
        ColumnsStepUnsigned32Of<false>(row, width, x1, x2, y1, y2, c, shift);
}

bool FixedArgumentsUsable(const char* caller, const void* src, const void* dst, int32_t width, int32_t height,
                          int32_t stride, int32_t shift)
{
    if (src != nullptr && dst != nullptr && width > 0 && height > 0 && stride >= width && shift >= 0 && shift <= 30)
        return true;
    DebugTrace("Error! %s source %p destination %p size %dx%d stride %d shift %d", caller, src,
               static_cast<const void*>(dst), width, height, stride, shift);
    return false;
}

// ---------------------------------------------------------------------------------------------
// Signed fixed-point sections, AVX2: sixteen 16-bit lanes a vector. A multiply-add of 16-bit
// pairs gives b0 x + b1 x1, b2 x2 - a2 y2 and -a1 y1 in 32 bits: no pair reaches 2^31, as no
// coefficient is -32768 (Signed16), and the whole sum is exact in 32 bits (Fits32), so the
// wrapping adds give the scalar sum whatever their order. The arithmetic shift and the
// saturating pack to 16 bits are the scalar shift and clamp, so every lane gets the scalar
// step's bits. Run only where the processor has AVX2 and vector code is allowed.

bool WideFixedPaths()
{
    return ProcessorHasAvx2() && VectorCodeAllowed();
}

#pragma GCC push_options
#pragma GCC target("avx2")

constexpr int32_t kWideLanes = 16;

// The 256-bit step.
namespace lanes16 {
using tVector = __m256i;
inline tVector Set1(int32_t v) { return _mm256_set1_epi32(v); }
inline tVector Zero() { return _mm256_setzero_si256(); }
inline tVector UnpackLo(tVector a, tVector b) { return _mm256_unpacklo_epi16(a, b); }
inline tVector UnpackHi(tVector a, tVector b) { return _mm256_unpackhi_epi16(a, b); }
inline tVector Madd(tVector a, tVector b) { return _mm256_madd_epi16(a, b); }
inline tVector Add(tVector a, tVector b) { return _mm256_add_epi32(a, b); }
inline tVector Sra(tVector a, __m128i shift) { return _mm256_sra_epi32(a, shift); }
inline tVector Packs(tVector a, tVector b) { return _mm256_packs_epi32(a, b); }
inline tVector UnpackLo32(tVector a, tVector b) { return _mm256_unpacklo_epi32(a, b); }
inline tVector UnpackHi32(tVector a, tVector b) { return _mm256_unpackhi_epi32(a, b); }
inline tVector UnpackLo64(tVector a, tVector b) { return _mm256_unpacklo_epi64(a, b); }
inline tVector UnpackHi64(tVector a, tVector b) { return _mm256_unpackhi_epi64(a, b); }
#include "core/image/IIRFilterWideStep.inc"
#include "core/image/IIRFilterLaneTransposes.inc"
}  // namespace lanes16

inline __m256i Load256(const int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void Store256(int16_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

/// The 16 x 16 block of v[0..15] (sixteen 16-bit samples each) transposed in place.
inline void Transpose16(__m256i v[16])
{
    __m256i t[16];
    lanes16::LaneTransposes(v, t);
    // t[k] holds column k of rows 0..7 in its low half and column k + 8 in its high half;
    // t[k + 8] the same of rows 8..15.
    for (int k = 0; k < 8; ++k) {
        v[k] = _mm256_permute2x128_si256(t[k], t[k + 8], 0x20);
        v[k + 8] = _mm256_permute2x128_si256(t[k], t[k + 8], 0x31);
    }
}

// Sixteen rows stride apart into lanes: buffer + pitch x holds sample x of every row (the
// 512-bit rows put two such blocks side by side, pitch 32).
void WideLanesIn(const int16_t* src, int64_t stride, int32_t width, int16_t* buffer, int64_t pitch = kWideLanes)
{
    int32_t x = 0;
    for (; x + kWideLanes <= width; x += kWideLanes) {
        __m256i v[16];
        for (int r = 0; r < 16; ++r)
            v[r] = Load256(src + r * stride + x);
        Transpose16(v);
        for (int k = 0; k < 16; ++k)
            Store256(buffer + int64_t(x + k) * pitch, v[k]);
    }
    for (; x < width; ++x)
        for (int r = 0; r < 16; ++r)
            buffer[int64_t(x) * pitch + r] = src[r * stride + x];
}

void WideLanesOut(const int16_t* buffer, int32_t width, int16_t* dst, int64_t stride, int64_t pitch = kWideLanes)
{
    int32_t x = 0;
    for (; x + kWideLanes <= width; x += kWideLanes) {
        __m256i v[16];
        for (int k = 0; k < 16; ++k)
            v[k] = Load256(buffer + int64_t(x + k) * pitch);
        Transpose16(v);
        for (int r = 0; r < 16; ++r)
            Store256(dst + r * stride + x, v[r]);
    }
    for (; x < width; ++x)
        for (int r = 0; r < 16; ++r)
            dst[r * stride + x] = buffer[int64_t(x) * pitch + r];
}

#pragma GCC pop_options

// The signed strips in AVX-512, where the processor has it and vector code is allowed ("IIR512"
// 0 keeps the 256-bit strips): the 256-bit step's operations at twice the width (one source,
// IIRFilterWideStep.inc), which give each 16-bit lane the same sums and saturation, so the bits
// of the 256-bit strips, which are the plain steps' bits.
bool Wide512FixedPaths()
{
    if (!ProcessorHasAvx512() || !WideFixedPaths())
        return false;
    int32_t on = 1;
    if (gDebugManager != nullptr)
        gDebugManager->LookupInt("IIR512", on);
    return on != 0;
}

#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512bw,avx512vl")

constexpr int32_t kLanes512 = 32;

// The 512-bit step: the same include at twice the width.
namespace lanes32 {
using tVector = __m512i;
inline tVector Set1(int32_t v) { return _mm512_set1_epi32(v); }
inline tVector Zero() { return _mm512_setzero_si512(); }
inline tVector UnpackLo(tVector a, tVector b) { return _mm512_unpacklo_epi16(a, b); }
inline tVector UnpackHi(tVector a, tVector b) { return _mm512_unpackhi_epi16(a, b); }
inline tVector Madd(tVector a, tVector b) { return _mm512_madd_epi16(a, b); }
inline tVector Add(tVector a, tVector b) { return _mm512_add_epi32(a, b); }
inline tVector Sra(tVector a, __m128i shift) { return _mm512_sra_epi32(a, shift); }
inline tVector Packs(tVector a, tVector b) { return _mm512_packs_epi32(a, b); }
inline tVector UnpackLo32(tVector a, tVector b) { return _mm512_unpacklo_epi32(a, b); }
inline tVector UnpackHi32(tVector a, tVector b) { return _mm512_unpackhi_epi32(a, b); }
inline tVector UnpackLo64(tVector a, tVector b) { return _mm512_unpacklo_epi64(a, b); }
inline tVector UnpackHi64(tVector a, tVector b) { return _mm512_unpackhi_epi64(a, b); }
#include "core/image/IIRFilterWideStep.inc"
#include "core/image/IIRFilterLaneTransposes.inc"
}  // namespace lanes32

/// Two 16 x 16 blocks transposed at once, one in each 256-bit half of v[0..15]: Transpose16's
/// in-lane steps, then its last step as a permutation of 64-bit words from two sources within
/// each half.
inline void Transpose16Pair(__m512i v[16])
{
    __m512i t[16];
    lanes32::LaneTransposes(v, t);
    // In each half, t[k] holds column k of rows 0..7 in its low 128-bit lane and column k + 8 in
    // its high one, t[k + 8] the same of rows 8..15. Words 0-7 are the first source's, 8-15 the
    // second's.
    const __m512i lowLanes = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0);
    const __m512i highLanes = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
    for (int k = 0; k < 8; ++k) {
        v[k] = _mm512_permutex2var_epi64(t[k], lowLanes, t[k + 8]);
        v[k + 8] = _mm512_permutex2var_epi64(t[k], highLanes, t[k + 8]);
    }
}

// One group of 32 rows (rows stride apart from src) through the sections forward and then
// backward in lanes, every lane a row, into dst, with the transposes into and out of the lanes
// fused with the passes: sixteen columns at a time are transposed into registers (the upper 16
// rows in the high half of each vector) and stepped forward, and are stepped backward and
// transposed back into their rows; buffer (32 samples a column) holds the forward results in
// between. The last width % 16 columns go through buffer by WideLanesIn and WideLanesOut.
// Every lane gets the steps of separate passes section by section, in their order: each
// section's state starts at zero where its pass starts, and a column goes through the sections
// in order forward (section n + 1 at column x reads section n's results at x, x - 1 and x - 2,
// all made before it) and in the reverse order backward, as WideColumnStrip512 steps a row.
void WideRowGroup512(const int16_t* src, int16_t* dst, int32_t width, int64_t stride, const int32_t* const* sections,
                     int32_t count, int32_t shift, int16_t* buffer)
{
    lanes32::sPairs k[2];
    lanes32::sState s[2];
    auto restart = [&] {
        for (int32_t n = 0; n < count; ++n)
            s[n] = lanes32::ZeroState();
    };
    for (int32_t n = 0; n < count; ++n)
        k[n] = lanes32::Pairs(sections[n], shift);
    auto forward = [&](__m512i v) {
        for (int32_t n = 0; n < count; ++n)
            v = lanes32::Step(s[n], v, k[n]);
        return v;
    };
    auto backward = [&](__m512i v) {
        for (int32_t n = count; n-- > 0;)
            v = lanes32::Step(s[n], v, k[n]);
        return v;
    };
    auto lane = [&](int32_t x) { return buffer + int64_t(x) * kLanes512; };
    const int32_t whole = width / kWideLanes * kWideLanes;
    restart();
    for (int32_t x = 0; x < whole; x += kWideLanes) {
        __m512i v[16];
        for (int r = 0; r < 16; ++r)
            v[r] = _mm512_inserti64x4(_mm512_castsi256_si512(Load256(src + r * stride + x)),
                                      Load256(src + (r + kWideLanes) * stride + x), 1);
        Transpose16Pair(v);
        for (int i = 0; i < 16; ++i)
            _mm512_storeu_si512(lane(x + i), forward(v[i]));
    }
    if (whole < width) {
        for (int h = 0; h < 2; ++h)
            WideLanesIn(src + h * kWideLanes * stride + whole, stride, width - whole, lane(whole) + h * kWideLanes,
                        kLanes512);
        for (int32_t x = whole; x < width; ++x)
            _mm512_storeu_si512(lane(x), forward(_mm512_loadu_si512(lane(x))));
        restart();
        for (int32_t x = width; x-- > whole;)
            _mm512_storeu_si512(lane(x), backward(_mm512_loadu_si512(lane(x))));
        for (int h = 0; h < 2; ++h)
            WideLanesOut(lane(whole) + h * kWideLanes, width - whole, dst + h * kWideLanes * stride + whole, stride,
                         kLanes512);
    } else {
        restart();
    }
    for (int32_t x = whole; (x -= kWideLanes) >= 0;) {
        __m512i v[16];
        for (int i = 16; i-- > 0;)
            v[i] = backward(_mm512_loadu_si512(lane(x + i)));
        Transpose16Pair(v);
        for (int r = 0; r < 16; ++r) {
            Store256(dst + r * stride + x, _mm512_castsi512_si256(v[r]));
            Store256(dst + (r + kWideLanes) * stride + x, _mm512_extracti64x4_epi64(v[r], 1));
        }
    }
}

// The rows 32 at a time (WideRowGroup512); returns the rows done, a multiple of 32; the rest is
// left to the 256-bit blocks.
int32_t WideRowGroups512(const int16_t* src, int16_t* dst, int32_t width, int32_t height, int32_t stride,
                         const int32_t* const* sections, int32_t count, int32_t shift)
{
    if (height < kLanes512)
        return 0;
    std::vector<int16_t> buffer(size_t(width) * kLanes512);
    int32_t y = 0;
    for (; y + kLanes512 <= height; y += kLanes512)
        WideRowGroup512(src + int64_t(y) * stride, dst + int64_t(y) * stride, width, stride, sections, count, shift,
                        buffer.data());
    return y;
}

// Columns [0, 32 K) from dst down and up as WideColumnStrip16, the last vector's lanes limited
// to last (a column past the strip is neither read nor written; its lane computes on zeros
// apart from the others).
template <int K>
void WideColumnStrip512(int16_t* dst, int64_t stride, int32_t height, const int32_t* const* sections, int32_t count,
                        int32_t shift, __mmask32 last)
{
    lanes32::sPairs k[2];
    lanes32::sState s[2][K];
    for (int32_t n = 0; n < count; ++n) {
        k[n] = lanes32::Pairs(sections[n], shift);
        for (auto& state : s[n])
            state = lanes32::ZeroState();
    }
    __mmask32 lanes[K];
    for (int j = 0; j < K; ++j)
        lanes[j] = j == K - 1 ? last : ~__mmask32(0);
    for (int32_t y = 0; y < height; ++y) {
        int16_t* row = dst + y * stride;
        for (int j = 0; j < K; ++j) {
            __m512i v = _mm512_maskz_loadu_epi16(lanes[j], row + j * kLanes512);
            for (int32_t n = 0; n < count; ++n)
                v = lanes32::Step(s[n][j], v, k[n]);
            _mm512_mask_storeu_epi16(row + j * kLanes512, lanes[j], v);
        }
    }
    for (int32_t y = height - 1; y >= 0; --y) {
        int16_t* row = dst + y * stride;
        for (int j = 0; j < K; ++j) {
            __m512i v = _mm512_maskz_loadu_epi16(lanes[j], row + j * kLanes512);
            for (int32_t n = count; n-- > 0;)
                v = lanes32::Step(s[n][j], v, k[n]);
            _mm512_mask_storeu_epi16(row + j * kLanes512, lanes[j], v);
        }
    }
}

// Every column in strips of 64, the last strip (1 to 63 columns) masked; returns the width.
int32_t WideColumns512(int16_t* dst, int32_t width, int32_t height, int32_t stride, const int32_t* const* sections,
                       int32_t count, int32_t shift)
{
    auto mask = [](int32_t n) { return n >= kLanes512 ? ~__mmask32(0) : __mmask32((uint32_t(1) << n) - 1); };
    int32_t x = 0;
    for (; x + 2 * kLanes512 <= width; x += 2 * kLanes512)
        WideColumnStrip512<2>(dst + x, stride, height, sections, count, shift, ~__mmask32(0));
    const int32_t rest = width - x;
    if (rest > kLanes512)
        WideColumnStrip512<2>(dst + x, stride, height, sections, count, shift, mask(rest - kLanes512));
    else if (rest > 0)
        WideColumnStrip512<1>(dst + x, stride, height, sections, count, shift, mask(rest));
    return width;
}

#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2")

// One section over Blocks blocks of lanes (blockSize samples apart), forward or backward,
// from a zero state. Each step of one block's recursion waits for the last; the blocks'
// steps side by side fill the wait.
template <int Blocks>
void WideLaneSection16(int16_t* buffer, int64_t blockSize, int32_t width, const int32_t* c, int32_t shift,
                       bool backward)
{
    const lanes16::sPairs k = lanes16::Pairs(c, shift);
    lanes16::sState s[Blocks];
    for (auto& state : s)
        state = lanes16::ZeroState();
    const int64_t step = backward ? -kWideLanes : kWideLanes;
    int16_t* v = buffer + (backward ? int64_t(width - 1) * kWideLanes : 0);
    for (int32_t i = 0; i < width; ++i, v += step)
        for (int b = 0; b < Blocks; ++b)
            Store256(v + b * blockSize, lanes16::Step(s[b], Load256(v + b * blockSize), k));
}

// The rows of the image 32 (then 16) at a time, as RowBlocksInLanes, and the last rows (fewer
// than 16) in a block filled up with zero rows, whose results are dropped (each row is its own
// lane); returns the height.
int32_t WideRowBlocks16(const int16_t* src, int16_t* dst, int32_t width, int32_t height, int32_t stride,
                        const int32_t* const* sections, int32_t count, int32_t shift)
{
    const int64_t blockSize = int64_t(width) * kWideLanes;
    std::vector<int16_t> buffer(size_t(blockSize) * 2);
    int32_t y = Wide512FixedPaths() ? WideRowGroups512(src, dst, width, height, stride, sections, count, shift) : 0;
    while (y + kWideLanes <= height) {
        const int blocks = y + 2 * kWideLanes <= height ? 2 : 1;
        for (int b = 0; b < blocks; ++b)
            WideLanesIn(src + int64_t(y + b * kWideLanes) * stride, stride, width, buffer.data() + b * blockSize);
        auto section = [&](int32_t k, bool backward) {
            if (blocks == 2)
                WideLaneSection16<2>(buffer.data(), blockSize, width, sections[k], shift, backward);
            else
                WideLaneSection16<1>(buffer.data(), blockSize, width, sections[k], shift, backward);
        };
        for (int32_t k = 0; k < count; ++k)
            section(k, false);
        for (int32_t k = count; k-- > 0;)
            section(k, true);
        for (int b = 0; b < blocks; ++b)
            WideLanesOut(buffer.data() + b * blockSize, width, dst + int64_t(y + b * kWideLanes) * stride, stride);
        y += blocks * kWideLanes;
    }
    if (y < height) {
        const int32_t rows = height - y;
        std::vector<int16_t> block(size_t(blockSize), 0);
        for (int32_t r = 0; r < rows; ++r)
            std::copy_n(src + int64_t(y + r) * stride, width, block.begin() + int64_t(r) * width);
        WideLanesIn(block.data(), width, width, buffer.data());
        for (int32_t k = 0; k < count; ++k)
            WideLaneSection16<1>(buffer.data(), blockSize, width, sections[k], shift, false);
        for (int32_t k = count; k-- > 0;)
            WideLaneSection16<1>(buffer.data(), blockSize, width, sections[k], shift, true);
        WideLanesOut(buffer.data(), width, block.data(), width);
        for (int32_t r = 0; r < rows; ++r)
            std::copy_n(block.begin() + int64_t(r) * width, width, dst + int64_t(y + r) * stride);
    }
    return height;
}

// Columns [0, 16 K) from dst down the height through the sections in order, then up through
// them in the other order from the state the way down left, the states in registers.
template <int K>
void WideColumnStrip16(int16_t* dst, int64_t stride, int32_t height, const int32_t* const* sections, int32_t count,
                       int32_t shift)
{
    lanes16::sPairs k[2];
    lanes16::sState s[2][K];
    for (int32_t n = 0; n < count; ++n) {
        k[n] = lanes16::Pairs(sections[n], shift);
        for (auto& state : s[n])
            state = lanes16::ZeroState();
    }
    for (int32_t y = 0; y < height; ++y) {
        int16_t* row = dst + y * stride;
        for (int j = 0; j < K; ++j) {
            __m256i v = Load256(row + j * kWideLanes);
            for (int32_t n = 0; n < count; ++n)
                v = lanes16::Step(s[n][j], v, k[n]);
            Store256(row + j * kWideLanes, v);
        }
    }
    for (int32_t y = height - 1; y >= 0; --y) {
        int16_t* row = dst + y * stride;
        for (int j = 0; j < K; ++j) {
            __m256i v = Load256(row + j * kWideLanes);
            for (int32_t n = count; n-- > 0;)
                v = lanes16::Step(s[n][j], v, k[n]);
            Store256(row + j * kWideLanes, v);
        }
    }
}

// The column passes over strips of 32 or 16 columns; returns the first column left to the
// caller. (One section keeps two vectors' states in registers, two sections one vector's.)
int32_t WideColumns16(int16_t* dst, int32_t width, int32_t height, int32_t stride, const int32_t* const* sections,
                      int32_t count, int32_t shift)
{
    if (Wide512FixedPaths())
        return WideColumns512(dst, width, height, stride, sections, count, shift);
    int32_t x = 0;
    if (count == 1)
        for (; x + 2 * kWideLanes <= width; x += 2 * kWideLanes)
            WideColumnStrip16<2>(dst + x, stride, height, sections, count, shift);
    for (; x + kWideLanes <= width; x += kWideLanes)
        WideColumnStrip16<1>(dst + x, stride, height, sections, count, shift);
    return x;
}

#pragma GCC pop_options

// Second order: rows forward and backward, then columns down and up (the upward pass goes on
// from the state the downward pass left).
template <class T>
bool Fixed2Order(const T* src, T* dst, int32_t width, int32_t height, int32_t stride, int32_t shift,
                 const int32_t* c, std::vector<sFixedState>& state)
{
    const bool in32 = Sections32<T>(c, shift);
    const bool wide = std::is_same_v<T, int16_t> && in32 && WideFixedPaths();
    int32_t y = 0;
    if constexpr (std::is_same_v<T, int16_t>)
        if (wide)
            y = WideRowBlocks16(src, dst, width, height, stride, &c, 1, shift);
    if (in32 && !wide)
        y = RowBlocksInLanes<T>(src, dst, width, height, stride, &c, 1, shift);
    for (; y + 1 < height; y += 2) {
        T* outA = dst + int64_t(y) * stride;
        T* outB = outA + stride;
        const T* inA = src + int64_t(y) * stride;
        FixedRowForwardPair<T>(inA, outA, inA + stride, outB, width, c, shift);
        FixedRowBackwardPair<T>(outA, outB, width, c, shift);
    }
    for (; y < height; ++y) {
        T* out = dst + int64_t(y) * stride;
        FixedRowForward<T>(src + int64_t(y) * stride, out, width, c, shift);
        FixedRowBackward<T>(out, width, c, shift);
    }
    if (in32) {
        // The wide strips leave the last columns (fewer than 16) to the plain steps.
        int32_t first = 0;
        if constexpr (std::is_same_v<T, int16_t>)
            if (wide)
                first = WideColumns16(dst, width, height, stride, &c, 1, shift);
        if (first == width)
            return true;
        const int32_t columns = width - first;
        std::conditional_t<std::is_same_v<T, int16_t>, sColumnState16, sColumnState32> s(columns);
        auto column = [&](int32_t y) {
            T* row = dst + int64_t(y) * stride + first;
            if constexpr (std::is_same_v<T, int16_t>)
                ColumnsStep16(row, columns, s, c, shift);
            else
                ColumnsStepUnsigned32(row, columns, s.x1.data(), s.x2.data(), s.y1.data(), s.y2.data(), c, shift);
        };
        for (int32_t y = 0; y < height; ++y)
            column(y);
        for (int32_t y = height - 1; y >= 0; --y)
            column(y);
        return true;
    }
    std::fill(state.begin(), state.end(), sFixedState{});
    for (int32_t y = 0; y < height; ++y)
        FixedColumnsStep<T>(dst + int64_t(y) * stride, width, state, c, shift);
    for (int32_t y = height - 1; y >= 0; --y)
        FixedColumnsStep<T>(dst + int64_t(y) * stride, width, state, c, shift);
    return true;
}

template <class T>
bool Fixed4Order(const T* src, T* dst, int32_t width, int32_t height, int32_t stride, int32_t shift,
                 const int32_t* c, std::vector<sFixedState>& state1, std::vector<sFixedState>& state2)
{
    const int32_t* first = c;
    const int32_t* second = c + 8;
    const bool in32 = Sections32<T>(first, shift) && Sections32<T>(second, shift);
    const int32_t* const sections[2] = {first, second};
    const bool wide = std::is_same_v<T, int16_t> && in32 && WideFixedPaths();
    int32_t y = 0;
    if constexpr (std::is_same_v<T, int16_t>)
        if (wide)
            y = WideRowBlocks16(src, dst, width, height, stride, sections, 2, shift);
    if (in32 && !wide)
        y = RowBlocksInLanes<T>(src, dst, width, height, stride, sections, 2, shift);
    for (; y + 1 < height; y += 2) {
        T* outA = dst + int64_t(y) * stride;
        T* outB = outA + stride;
        const T* inA = src + int64_t(y) * stride;
        FixedRowForwardPair<T>(inA, outA, inA + stride, outB, width, first, shift);
        FixedRowForwardPair<T>(outA, outA, outB, outB, width, second, shift);
        FixedRowBackwardPair<T>(outA, outB, width, second, shift);
        FixedRowBackwardPair<T>(outA, outB, width, first, shift);
    }
    for (; y < height; ++y) {
        T* out = dst + int64_t(y) * stride;
        FixedRowForward<T>(src + int64_t(y) * stride, out, width, first, shift);
        FixedRowForward<T>(out, out, width, second, shift);
        FixedRowBackward<T>(out, width, second, shift);
        FixedRowBackward<T>(out, width, first, shift);
    }
    if constexpr (std::is_same_v<T, int16_t>) {
        if (in32) {
            const int32_t x0 = wide ? WideColumns16(dst, width, height, stride, sections, 2, shift) : 0;
            if (x0 == width)
                return true;
            const int32_t columns = width - x0;
            sColumnState16 s1(columns), s2(columns);
            for (int32_t y = 0; y < height; ++y)
                ColumnsStepPair16(dst + int64_t(y) * stride + x0, columns, s1, first, s2, second, shift);
            for (int32_t y = height - 1; y >= 0; --y)
                ColumnsStepPair16(dst + int64_t(y) * stride + x0, columns, s2, second, s1, first, shift);
            return true;
        }
    }
    std::fill(state1.begin(), state1.end(), sFixedState{});
    std::fill(state2.begin(), state2.end(), sFixedState{});
    for (int32_t y = 0; y < height; ++y)
        FixedColumnsStepPair<T>(dst + int64_t(y) * stride, width, state1, first, state2, second, shift);
    for (int32_t y = height - 1; y >= 0; --y)
        FixedColumnsStepPair<T>(dst + int64_t(y) * stride, width, state2, second, state1, first, shift);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Float sections, scalar

struct sFloatState {
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
};

// The one expression both the scalar and the vector paths evaluate, in the same order, so
// that they agree to the last bit.
inline float FloatStep(sFloatState& s, float x, const float* c)
{
    const float y = c[0] * x + c[1] * s.x1 + c[2] * s.x2 - c[5] * s.y1 - c[6] * s.y2;
    s.x2 = s.x1;
    s.x1 = x;
    s.y2 = s.y1;
    s.y1 = y;
    return y;
}

inline float ClampScalar(float x, float high, float low)
{
    return std::min(std::max(x, low), high);
}

void FloatRowForward(const float* in, float* out, int32_t width, const float* c, bool clamp, float high, float low)
{
    sFloatState s;
    for (int32_t x = 0; x < width; ++x)
        out[x] = FloatStep(s, clamp ? ClampScalar(in[x], high, low) : in[x], c);
}

void FloatRowBackward(float* row, int32_t width, const float* c)
{
    sFloatState s;
    for (int32_t x = width - 1; x >= 0; --x)
        row[x] = FloatStep(s, row[x], c);
}

// Columns from firstColumn to width - 1 of one row, each with its own state (four floats per
// column in the state array).
void FloatColumnsStep(float* row, int32_t firstColumn, int32_t width, float* state, const float* c)
{
    for (int32_t x = firstColumn; x < width; ++x) {
        float* st = state + size_t(x) * 4;
        sFloatState s{st[0], st[1], st[2], st[3]};
        row[x] = FloatStep(s, row[x], c);
        st[0] = s.x1;
        st[1] = s.x2;
        st[2] = s.y1;
        st[3] = s.y2;
    }
}

// ---------------------------------------------------------------------------------------------
// Float sections, SSE2

struct sVectorCoefficients {
    __m128 b0, b1, b2, a1, a2;
    explicit sVectorCoefficients(const float* c)
        : b0(_mm_set1_ps(c[0])), b1(_mm_set1_ps(c[1])), b2(_mm_set1_ps(c[2])), a1(_mm_set1_ps(c[5])),
          a2(_mm_set1_ps(c[6]))
    {
    }
};

struct sVectorState {
    __m128 x1 = _mm_setzero_ps(), x2 = _mm_setzero_ps(), y1 = _mm_setzero_ps(), y2 = _mm_setzero_ps();
};

inline __m128 VectorStep(sVectorState& s, __m128 x, const sVectorCoefficients& k)
{
    __m128 y = _mm_add_ps(_mm_mul_ps(k.b0, x), _mm_mul_ps(k.b1, s.x1));
    y = _mm_add_ps(y, _mm_mul_ps(k.b2, s.x2));
    y = _mm_sub_ps(y, _mm_mul_ps(k.a1, s.y1));
    y = _mm_sub_ps(y, _mm_mul_ps(k.a2, s.y2));
    s.x2 = s.x1;
    s.x1 = x;
    s.y2 = s.y1;
    s.y1 = y;
    return y;
}

struct sClampBounds {
    __m128 high, low;
    sClampBounds(float h, float l) : high(_mm_set1_ps(h)), low(_mm_set1_ps(l)) {}
    __m128 operator()(__m128 x) const { return _mm_max_ps(_mm_min_ps(x, high), low); }
};

// ---------------------------------------------------------------------------------------------
// Float sections, AVX2: the SSE2 paths' expression lane for lane at twice the width (eight rows
// of a row pass, eight columns of a column step), so the bits are the same. Only built for
// AVX2 here, without fused multiply-adds (the target has none), and run only where the
// processor has AVX2 and vector code is allowed.

bool WideFloatPaths()
{
    return ProcessorHasAvx2() && VectorCodeAllowed();
}

#pragma GCC push_options
#pragma GCC target("avx2")

struct sWideCoefficients {
    __m256 b0, b1, b2, a1, a2;
    explicit sWideCoefficients(const float* c)
        : b0(_mm256_set1_ps(c[0])), b1(_mm256_set1_ps(c[1])), b2(_mm256_set1_ps(c[2])), a1(_mm256_set1_ps(c[5])),
          a2(_mm256_set1_ps(c[6]))
    {
    }
};

// Without member initialisers: the compiler would make its constructor outside the AVX2 target.
struct sWideState {
    __m256 x1, x2, y1, y2;
};

inline __m256 WideStep(sWideState& s, __m256 x, const sWideCoefficients& k)
{
    __m256 y = _mm256_add_ps(_mm256_mul_ps(k.b0, x), _mm256_mul_ps(k.b1, s.x1));
    y = _mm256_add_ps(y, _mm256_mul_ps(k.b2, s.x2));
    y = _mm256_sub_ps(y, _mm256_mul_ps(k.a1, s.y1));
    y = _mm256_sub_ps(y, _mm256_mul_ps(k.a2, s.y2));
    s.x2 = s.x1;
    s.x1 = x;
    s.y2 = s.y1;
    s.y1 = y;
    return y;
}

/// Rows r[0..7] of an 8 x 8 block into its columns.
inline void Transpose8(__m256 r[8])
{
    __m256 t[8], u[8];
    for (int j = 0; j < 8; j += 2) {
        t[j] = _mm256_unpacklo_ps(r[j], r[j + 1]);
        t[j + 1] = _mm256_unpackhi_ps(r[j], r[j + 1]);
    }
    for (int j = 0; j < 8; j += 4) {
        u[j] = _mm256_shuffle_ps(t[j], t[j + 2], _MM_SHUFFLE(1, 0, 1, 0));
        u[j + 1] = _mm256_shuffle_ps(t[j], t[j + 2], _MM_SHUFFLE(3, 2, 3, 2));
        u[j + 2] = _mm256_shuffle_ps(t[j + 1], t[j + 3], _MM_SHUFFLE(1, 0, 1, 0));
        u[j + 3] = _mm256_shuffle_ps(t[j + 1], t[j + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
    for (int j = 0; j < 4; ++j) {
        r[j] = _mm256_permute2f128_ps(u[j], u[j + 4], 0x20);
        r[j + 4] = _mm256_permute2f128_ps(u[j], u[j + 4], 0x31);
    }
}

// One pass of one section over 8 G rows in lanes (buffer + 8 G x + 8 g holds sample x of rows
// 8 g .. 8 g + 7), each lane stepping as in VectorRowPass, its input clamped.
template <int G>
void WideLanePass(float* buffer, int32_t width, const float* c, bool forward, float high, float low)
{
    constexpr int32_t kLanes = 8 * G;
    const sWideCoefficients k(c);
    const __m256 hi = _mm256_set1_ps(high), lo = _mm256_set1_ps(low);
    const __m256 zero = _mm256_setzero_ps();
    sWideState s[G];
    for (auto& state : s)
        state = {zero, zero, zero, zero};
    float* v = buffer + (forward ? 0 : int64_t(width - 1) * kLanes);
    const int64_t step = forward ? kLanes : -kLanes;
    for (int32_t i = 0; i < width; ++i, v += step)
        for (int g = 0; g < G; ++g)
            _mm256_storeu_ps(v + 8 * g,
                             WideStep(s[g], _mm256_max_ps(_mm256_min_ps(_mm256_loadu_ps(v + 8 * g), hi), lo), k));
}

// The row passes of VectorRows over 8 G rows from in and out: the rows go into lanes once,
// through every pass there and back, instead of being transposed in and out by each pass.
template <int G>
void WideRows(const float* const* in, float* const* out, int32_t width, const float* c, int32_t sections,
              float high, float low, float* buffer)
{
    constexpr int32_t kLanes = 8 * G;
    const int32_t blocks = width / 8 * 8;
    for (int32_t x = 0; x < blocks; x += 8)
        for (int g = 0; g < G; ++g) {
            __m256 r[8];
            for (int j = 0; j < 8; ++j)
                r[j] = _mm256_loadu_ps(in[8 * g + j] + x);
            Transpose8(r);
            for (int j = 0; j < 8; ++j)
                _mm256_storeu_ps(buffer + int64_t(x + j) * kLanes + 8 * g, r[j]);
        }
    for (int32_t x = blocks; x < width; ++x)
        for (int32_t lane = 0; lane < kLanes; ++lane)
            buffer[int64_t(x) * kLanes + lane] = in[lane][x];
    if (sections == 1) {
        WideLanePass<G>(buffer, width, c, true, high, low);
        WideLanePass<G>(buffer, width, c, false, high, low);
    } else {
        WideLanePass<G>(buffer, width, c, true, high, low);
        WideLanePass<G>(buffer, width, c + 8, true, high, low);
        WideLanePass<G>(buffer, width, c + 8, false, high, low);
        WideLanePass<G>(buffer, width, c, false, high, low);
    }
    for (int32_t x = 0; x < blocks; x += 8)
        for (int g = 0; g < G; ++g) {
            __m256 r[8];
            for (int j = 0; j < 8; ++j)
                r[j] = _mm256_loadu_ps(buffer + int64_t(x + j) * kLanes + 8 * g);
            Transpose8(r);
            for (int j = 0; j < 8; ++j)
                _mm256_storeu_ps(out[8 * g + j] + x, r[j]);
        }
    for (int32_t x = blocks; x < width; ++x)
        for (int32_t lane = 0; lane < kLanes; ++lane)
            out[lane][x] = buffer[int64_t(x) * kLanes + lane];
}

// Columns [0, 8 K) of the rows from dst down the height through the sections in order, then
// up through them in the other order from the state the way down left, the states in
// registers: the column steps of VectorColumnsStep, row after row, for these columns.
template <int K>
void WideFloatColumnStrip(float* dst, int64_t stride, int32_t height, const float* c, int32_t sections)
{
    const __m256 zero = _mm256_setzero_ps();
    const sWideCoefficients k[2] = {sWideCoefficients(c), sWideCoefficients(c + 8 * (sections - 1))};
    sWideState s[2][K];
    for (auto& group : s)
        for (auto& state : group)
            state = {zero, zero, zero, zero};
    for (int32_t y = 0; y < height; ++y) {
        float* row = dst + y * stride;
        for (int j = 0; j < K; ++j) {
            __m256 v = _mm256_loadu_ps(row + 8 * j);
            for (int32_t n = 0; n < sections; ++n)
                v = WideStep(s[n][j], v, k[n]);
            _mm256_storeu_ps(row + 8 * j, v);
        }
    }
    for (int32_t y = height - 1; y >= 0; --y) {
        float* row = dst + y * stride;
        for (int j = 0; j < K; ++j) {
            __m256 v = _mm256_loadu_ps(row + 8 * j);
            for (int32_t n = sections; n-- > 0;)
                v = WideStep(s[n][j], v, k[n]);
            _mm256_storeu_ps(row + 8 * j, v);
        }
    }
}

#pragma GCC pop_options

// Float column strips in AVX-512: the AVX2 strips' steps lane for lane at twice the width, run
// only where the processor has AVX-512 and vector code is allowed. The unit is built without
// fused multiply-adds, so the products and sums round as at the narrower widths.

bool Float512Paths()
{
    return ProcessorHasAvx512() && VectorCodeAllowed();
}

#pragma GCC push_options
#pragma GCC target("avx2,avx512f")

struct sCoefficients512 {
    __m512 b0, b1, b2, a1, a2;
};

struct sState512 {
    __m512 x1, x2, y1, y2;
};

inline sCoefficients512 Coefficients512(const float* c)
{
    return {_mm512_set1_ps(c[0]), _mm512_set1_ps(c[1]), _mm512_set1_ps(c[2]), _mm512_set1_ps(c[5]),
            _mm512_set1_ps(c[6])};
}

inline __m512 Step512(sState512& s, __m512 x, const sCoefficients512& k)
{
    __m512 y = _mm512_add_ps(_mm512_mul_ps(k.b0, x), _mm512_mul_ps(k.b1, s.x1));
    y = _mm512_add_ps(y, _mm512_mul_ps(k.b2, s.x2));
    y = _mm512_sub_ps(y, _mm512_mul_ps(k.a1, s.y1));
    y = _mm512_sub_ps(y, _mm512_mul_ps(k.a2, s.y2));
    s.x2 = s.x1;
    s.x1 = x;
    s.y2 = s.y1;
    s.y1 = y;
    return y;
}

// WideFloatColumnStrip's passes over columns [0, 16 K).
template <int K>
void FloatColumnStrip512(float* dst, int64_t stride, int32_t height, const float* c, int32_t sections)
{
    const __m512 zero = _mm512_setzero_ps();
    const sCoefficients512 k[2] = {Coefficients512(c), Coefficients512(c + 8 * (sections - 1))};
    sState512 s[2][K];
    for (auto& group : s)
        for (auto& state : group)
            state = {zero, zero, zero, zero};
    for (int32_t y = 0; y < height; ++y) {
        float* row = dst + y * stride;
        for (int j = 0; j < K; ++j) {
            __m512 v = _mm512_loadu_ps(row + 16 * j);
            for (int32_t n = 0; n < sections; ++n)
                v = Step512(s[n][j], v, k[n]);
            _mm512_storeu_ps(row + 16 * j, v);
        }
    }
    for (int32_t y = height - 1; y >= 0; --y) {
        float* row = dst + y * stride;
        for (int j = 0; j < K; ++j) {
            __m512 v = _mm512_loadu_ps(row + 16 * j);
            for (int32_t n = sections; n-- > 0;)
                v = Step512(s[n][j], v, k[n]);
            _mm512_storeu_ps(row + 16 * j, v);
        }
    }
}

#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2")

// The column passes of whole strips of 32 (with AVX-512), 16 or 8 columns; returns the first
// column left to the row-by-row steps. (Two vectors a row keep two recursions going side by
// side, with one section or two: each step waits for the one before it.)
int32_t WideFloatColumns(float* dst, int32_t width, int32_t height, int64_t stride, const float* c, int32_t sections)
{
    int32_t x = 0;
    if (Float512Paths())
        for (; x + 32 <= width; x += 32)
            FloatColumnStrip512<2>(dst + x, stride, height, c, sections);
    for (; x + 16 <= width; x += 16)
        WideFloatColumnStrip<2>(dst + x, stride, height, c, sections);
    for (; x + 8 <= width; x += 8)
        WideFloatColumnStrip<1>(dst + x, stride, height, c, sections);
    return x;
}

// The column step of the groups of eight columns: each group keeps its four state vectors of
// eight at state + 4 x (the floats the columns' other forms keep there). Returns the columns
// done.
int32_t WideColumnsStep(float* row, int32_t width, float* state, const float* c)
{
    const sWideCoefficients k(c);
    const int32_t blocks = width / 8 * 8;
    for (int32_t x = 0; x < blocks; x += 8) {
        float* st = state + size_t(x) * 4;
        sWideState s{_mm256_loadu_ps(st), _mm256_loadu_ps(st + 8), _mm256_loadu_ps(st + 16),
                     _mm256_loadu_ps(st + 24)};
        _mm256_storeu_ps(row + x, WideStep(s, _mm256_loadu_ps(row + x), k));
        _mm256_storeu_ps(st, s.x1);
        _mm256_storeu_ps(st + 8, s.x2);
        _mm256_storeu_ps(st + 16, s.y1);
        _mm256_storeu_ps(st + 24, s.y2);
    }
    return blocks;
}

#pragma GCC pop_options

// One pass of one section along four rows at once, one row per lane: blocks of four columns
// are transposed so that each vector holds one column of the four rows.
void VectorRowPass(const float* const in[4], float* const out[4], int32_t width, const float* c, bool forward,
                   const sClampBounds& clamp)
{
    const sVectorCoefficients k(c);
    sVectorState s;
    const int32_t blocks = width / 4 * 4;
    auto single = [&](int32_t x) {
        __m128 v = _mm_set_ps(in[3][x], in[2][x], in[1][x], in[0][x]);
        v = VectorStep(s, clamp(v), k);
        alignas(16) float lanes[4];
        _mm_store_ps(lanes, v);
        for (int lane = 0; lane < 4; ++lane)
            out[lane][x] = lanes[lane];
    };
    auto block = [&](int32_t x) {
        __m128 r0 = _mm_loadu_ps(in[0] + x);
        __m128 r1 = _mm_loadu_ps(in[1] + x);
        __m128 r2 = _mm_loadu_ps(in[2] + x);
        __m128 r3 = _mm_loadu_ps(in[3] + x);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        if (forward) {
            r0 = VectorStep(s, clamp(r0), k);
            r1 = VectorStep(s, clamp(r1), k);
            r2 = VectorStep(s, clamp(r2), k);
            r3 = VectorStep(s, clamp(r3), k);
        } else {
            r3 = VectorStep(s, clamp(r3), k);
            r2 = VectorStep(s, clamp(r2), k);
            r1 = VectorStep(s, clamp(r1), k);
            r0 = VectorStep(s, clamp(r0), k);
        }
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        _mm_storeu_ps(out[0] + x, r0);
        _mm_storeu_ps(out[1] + x, r1);
        _mm_storeu_ps(out[2] + x, r2);
        _mm_storeu_ps(out[3] + x, r3);
    };
    if (forward) {
        for (int32_t x = 0; x < blocks; x += 4)
            block(x);
        for (int32_t x = blocks; x < width; ++x)
            single(x);
    } else {
        for (int32_t x = width - 1; x >= blocks; --x)
            single(x);
        for (int32_t x = blocks - 4; x >= 0; x -= 4)
            block(x);
    }
}

// The row passes of `sections` sections (1 or 2) over every row, four rows per group; the
// rows of a last, short group are filled up with scratch rows whose results are dropped.
void VectorRows(const float* src, float* dst, int32_t width, int32_t height, int32_t stride, const float* c,
                int32_t sections, float high, float low)
{
    const sClampBounds clamp(high, low);
    std::vector<float> scratchIn;
    std::vector<float> scratchOut;
    // Groups of eight rows in AVX2 where it runs, the rest by four (each row is its own lane,
    // so the grouping does not change a bit).
    int32_t y = 0;
    std::vector<float> lanes16;
    if (WideFloatPaths() && height >= 8)
        lanes16.resize(size_t(width) * 16);
    if (WideFloatPaths())
        while (y + 8 <= height) {
            const float* in[16];
            float* out[16];
            const int32_t lanes = y + 16 <= height ? 16 : 8;
            for (int32_t lane = 0; lane < lanes; ++lane) {
                in[lane] = src + int64_t(y + lane) * stride;
                out[lane] = dst + int64_t(y + lane) * stride;
            }
            if (lanes == 16)
                WideRows<2>(in, out, width, c, sections, high, low, lanes16.data());
            else
                WideRows<1>(in, out, width, c, sections, high, low, lanes16.data());
            y += lanes;
        }
    for (; y < height; y += 4) {
        const float* in[4];
        float* out[4];
        for (int32_t lane = 0; lane < 4; ++lane) {
            if (y + lane < height) {
                in[lane] = src + int64_t(y + lane) * stride;
                out[lane] = dst + int64_t(y + lane) * stride;
            } else {
                if (scratchIn.empty()) {
                    scratchIn.assign(size_t(width), 0.0f);
                    scratchOut.assign(size_t(width) * 4, 0.0f);
                }
                in[lane] = scratchIn.data();
                out[lane] = scratchOut.data() + size_t(lane) * size_t(width);
            }
        }
        const float* outAsIn[4] = {out[0], out[1], out[2], out[3]};
        if (sections == 1) {
            VectorRowPass(in, out, width, c, true, clamp);
            VectorRowPass(outAsIn, out, width, c, false, clamp);
        } else {
            VectorRowPass(in, out, width, c, true, clamp);
            VectorRowPass(outAsIn, out, width, c + 8, true, clamp);
            VectorRowPass(outAsIn, out, width, c + 8, false, clamp);
            VectorRowPass(outAsIn, out, width, c, false, clamp);
        }
    }
}

// One row of the column passes: eight columns per vector in AVX2 (wide), then four per
// vector, the last one to three columns by the scalar recursion. The state holds four vectors per group of four columns, then four
// floats per remaining column.
void VectorColumnsStep(float* row, int32_t width, float* state, const float* c, bool wide)
{
    const sVectorCoefficients k(c);
    const int32_t blocks = width / 4 * 4;
    for (int32_t x = wide ? WideColumnsStep(row, width, state, c) : 0; x < blocks; x += 4) {
        float* st = state + size_t(x) * 4;
        sVectorState s{_mm_loadu_ps(st), _mm_loadu_ps(st + 4), _mm_loadu_ps(st + 8), _mm_loadu_ps(st + 12)};
        _mm_storeu_ps(row + x, VectorStep(s, _mm_loadu_ps(row + x), k));
        _mm_storeu_ps(st, s.x1);
        _mm_storeu_ps(st + 4, s.x2);
        _mm_storeu_ps(st + 8, s.y1);
        _mm_storeu_ps(st + 12, s.y2);
    }
    FloatColumnsStep(row, blocks, width, state, c);
}

bool CheckFloat(const char* caller, const float* src, const float* dst, int32_t width, int32_t height,
                const float* coefficients, int32_t stride, int32_t rows)
{
    if (src != nullptr && dst != nullptr && coefficients != nullptr && width > 0 && height > 0 && width <= stride &&
        height <= rows)
        return true;
    DebugTrace("Error! %s source %p destination %p coefficients %p size %dx%d, filter made for %d x %d", caller,
               static_cast<const void*>(src), static_cast<const void*>(dst), static_cast<const void*>(coefficients),
               width, height, stride, rows);
    return false;
}

}  // namespace

const std::array<tIIR2Coefficients, kIIRTableSize> kIIR2OrderTable = BuildIIR2();
const std::array<tIIR4Coefficients, kIIRTableSize> kIIR4OrderTable = BuildIIR4();

double GetIIRCutoffPeriod(int32_t index)
{
    static constexpr double kShortPeriods[] = {2.1, 2.3, 2.5, 2.75, 3, 3.5, 4, 4.5, 5};
    if (index <= 0 || index >= kIIRTableSize)
        return 0;
    return index <= 9 ? kShortPeriods[index - 1] : double(index - 4);
}

tIIR2Fixed GetIIRCoefficientsFixed(int32_t index, int32_t shift)
{
    const tIIR2Coefficients& entry = kIIR2OrderTable[size_t(TableIndex(index, "GetIIRCoefficientsFixed()"))];
    tIIR2Fixed out{};
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = Fixed(entry[i], shift);
    return out;
}

tIIR4Fixed GetIIR4CoefficientsFixed(int32_t index, int32_t shift)
{
    const tIIR4Coefficients& entry = kIIR4OrderTable[size_t(TableIndex(index, "GetIIR4CoefficientsFixed()"))];
    tIIR4Fixed out{};
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = Fixed(entry[i], shift);
    return out;
}

tIIR2Coefficients GetIIRCoefficients(int32_t index)
{
    return kIIR2OrderTable[size_t(TableIndex(index, "GetIIRCoefficients()"))];
}

tIIR4Coefficients CopyIIRCoefficientSet(int32_t index)
{
    return kIIR4OrderTable[size_t(TableIndex(index, "CopyIIRCoefficientSet()"))];
}

// ---------------------------------------------------------------------------------------------
// Fixed-point classes

C2DIIRFilter2Order_Short::C2DIIRFilter2Order_Short(int32_t width, int32_t height, int32_t shift, int32_t stride)
    : fShift(shift), fWidth(width), fHeight(height), fStride(stride != 0 ? stride : width),
      fColumnState(size_t(std::max(width, 0)))
{
}

C2DIIRFilter2Order_Short::~C2DIIRFilter2Order_Short() = default;

bool C2DIIRFilter2Order_Short::Filter(const int16_t* src, int16_t* dst, tIIR2Fixed coefficients)
{
    if (!FixedArgumentsUsable("C2DIIRFilter2Order_Short::Filter()", src, dst, fWidth, fHeight, fStride, fShift))
        return false;
    return Fixed2Order<int16_t>(src, dst, fWidth, fHeight, fStride, fShift, coefficients.data(), fColumnState);
}

C2DIIRFilter2Order_UShort::C2DIIRFilter2Order_UShort(int32_t width, int32_t height, int32_t shift, int32_t stride)
    : fShift(shift), fWidth(width), fHeight(height), fStride(stride != 0 ? stride : width),
      fColumnState(size_t(std::max(width, 0)))
{
}

C2DIIRFilter2Order_UShort::~C2DIIRFilter2Order_UShort() = default;

bool C2DIIRFilter2Order_UShort::Filter(const uint16_t* src, uint16_t* dst, tIIR2Fixed coefficients)
{
    if (!FixedArgumentsUsable("C2DIIRFilter2Order_UShort::Filter()", src, dst, fWidth, fHeight, fStride, fShift))
        return false;
    return Fixed2Order<uint16_t>(src, dst, fWidth, fHeight, fStride, fShift, coefficients.data(), fColumnState);
}

C2DIIRFilter4Order_Short::C2DIIRFilter4Order_Short(int32_t width, int32_t height, int32_t shift, int32_t stride)
    : fShift(shift), fWidth(width), fHeight(height), fStride(stride != 0 ? stride : width),
      fColumnState(size_t(std::max(width, 0))), fColumnState2(size_t(std::max(width, 0)))
{
}

C2DIIRFilter4Order_Short::~C2DIIRFilter4Order_Short() = default;

bool C2DIIRFilter4Order_Short::Filter(const int16_t* src, int16_t* dst, tIIR4Fixed coefficients)
{
    if (!FixedArgumentsUsable("C2DIIRFilter4Order_Short::Filter()", src, dst, fWidth, fHeight, fStride, fShift))
        return false;
    return Fixed4Order<int16_t>(src, dst, fWidth, fHeight, fStride, fShift, coefficients.data(), fColumnState,
                                fColumnState2);
}

// ---------------------------------------------------------------------------------------------
// Float classes

C2DIIRFilter2Order_Float::C2DIIRFilter2Order_Float(int32_t stride, int32_t rows)
    : fStride(stride), fRows(rows), fColumnState(size_t(std::max(stride, 0)) * 4)
{
}

C2DIIRFilter2Order_Float::~C2DIIRFilter2Order_Float() = default;

bool C2DIIRFilter2Order_Float::CheckArguments(const char* caller, const float* src, const float* dst, int32_t width,
                                              int32_t height, const float* coefficients) const
{
    return CheckFloat(caller, src, dst, width, height, coefficients, fStride, fRows);
}

bool C2DIIRFilter2Order_Float::Filter(const float* src, float* dst, int32_t width, int32_t height,
                                      const float* c, float high, float low)
{
    if (!CheckArguments("C2DIIRFilter2Order_Float::Filter()", src, dst, width, height, c))
        return false;
    for (int32_t y = 0; y < height; ++y) {
        float* out = dst + int64_t(y) * fStride;
        FloatRowForward(src + int64_t(y) * fStride, out, width, c, true, high, low);
        FloatRowBackward(out, width, c);
    }
    std::fill(fColumnState.begin(), fColumnState.end(), 0.0f);
    for (int32_t y = 0; y < height; ++y)
        FloatColumnsStep(dst + int64_t(y) * fStride, 0, width, fColumnState.data(), c);
    for (int32_t y = height - 1; y >= 0; --y)
        FloatColumnsStep(dst + int64_t(y) * fStride, 0, width, fColumnState.data(), c);
    return true;
}

C2DIIRFilter4Order_Float::C2DIIRFilter4Order_Float(int32_t stride, int32_t rows)
    : fStride(stride), fRows(rows), fColumnState(size_t(std::max(stride, 0)) * 4),
      fColumnState2(size_t(std::max(stride, 0)) * 4)
{
}

C2DIIRFilter4Order_Float::~C2DIIRFilter4Order_Float() = default;

bool C2DIIRFilter4Order_Float::CheckArguments(const char* caller, const float* src, const float* dst, int32_t width,
                                              int32_t height, const float* coefficients) const
{
    return CheckFloat(caller, src, dst, width, height, coefficients, fStride, fRows);
}

bool C2DIIRFilter4Order_Float::Filter(const float* src, float* dst, int32_t width, int32_t height,
                                      const float* c, float high, float low)
{
    if (!CheckArguments("C2DIIRFilter4Order_Float::Filter()", src, dst, width, height, c))
        return false;
    const float* first = c;
    const float* second = c + 8;
    for (int32_t y = 0; y < height; ++y) {
        float* out = dst + int64_t(y) * fStride;
        FloatRowForward(src + int64_t(y) * fStride, out, width, first, true, high, low);
        FloatRowForward(out, out, width, second, true, high, low);
        FloatRowBackward(out, width, second);
        FloatRowBackward(out, width, first);
    }
    std::fill(fColumnState.begin(), fColumnState.end(), 0.0f);
    std::fill(fColumnState2.begin(), fColumnState2.end(), 0.0f);
    for (int32_t y = 0; y < height; ++y) {
        float* row = dst + int64_t(y) * fStride;
        FloatColumnsStep(row, 0, width, fColumnState.data(), first);
        FloatColumnsStep(row, 0, width, fColumnState2.data(), second);
    }
    for (int32_t y = height - 1; y >= 0; --y) {
        float* row = dst + int64_t(y) * fStride;
        FloatColumnsStep(row, 0, width, fColumnState2.data(), second);
        FloatColumnsStep(row, 0, width, fColumnState.data(), first);
    }
    return true;
}

bool C2DIIRFilter2Order_FloatSSE2::Filter(const float* src, float* dst, int32_t width, int32_t height,
                                          const float* c, float high, float low)
{
    if (!CheckArguments("C2DIIRFilter2Order_FloatSSE2::Filter()", src, dst, width, height, c))
        return false;
    VectorRows(src, dst, width, height, fStride, c, 1, high, low);
    std::fill(fColumnState.begin(), fColumnState.end(), 0.0f);
    const bool wide = WideFloatPaths();
    // Whole strips first where AVX2 runs; the columns left go row by row (the state keeps
    // four floats per column wherever a column's group starts).
    const int32_t x0 = wide ? WideFloatColumns(dst, width, height, fStride, c, 1) : 0;
    if (x0 == width)
        return true;
    float* state = fColumnState.data() + size_t(x0) * 4;
    for (int32_t y = 0; y < height; ++y)
        VectorColumnsStep(dst + int64_t(y) * fStride + x0, width - x0, state, c, wide);
    for (int32_t y = height - 1; y >= 0; --y)
        VectorColumnsStep(dst + int64_t(y) * fStride + x0, width - x0, state, c, wide);
    return true;
}

bool C2DIIRFilter4Order_FloatSSE2::Filter(const float* src, float* dst, int32_t width, int32_t height,
                                          const float* c, float high, float low)
{
    if (!CheckArguments("C2DIIRFilter4Order_FloatSSE2::Filter()", src, dst, width, height, c))
        return false;
    VectorRows(src, dst, width, height, fStride, c, 2, high, low);
    std::fill(fColumnState.begin(), fColumnState.end(), 0.0f);
    std::fill(fColumnState2.begin(), fColumnState2.end(), 0.0f);
    const float* first = c;
    const float* second = c + 8;
    const bool wide = WideFloatPaths();
    const int32_t x0 = wide ? WideFloatColumns(dst, width, height, fStride, c, 2) : 0;
    if (x0 == width)
        return true;
    float* state1 = fColumnState.data() + size_t(x0) * 4;
    float* state2 = fColumnState2.data() + size_t(x0) * 4;
    for (int32_t y = 0; y < height; ++y) {
        float* row = dst + int64_t(y) * fStride + x0;
        VectorColumnsStep(row, width - x0, state1, first, wide);
        VectorColumnsStep(row, width - x0, state2, second, wide);
    }
    for (int32_t y = height - 1; y >= 0; --y) {
        float* row = dst + int64_t(y) * fStride + x0;
        VectorColumnsStep(row, width - x0, state2, second, wide);
        VectorColumnsStep(row, width - x0, state1, first, wide);
    }
    return true;
}
