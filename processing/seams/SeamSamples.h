#pragma once
// The sample arithmetic both seam corrections apply to a raw buffer: the halves of a step
// that the two sides of a seam receive, additive shares held to 0..65535, and corrections by
// lookup in a table of all 65536 sample values.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace seams {

/// What rounding adds to a positive value (or subtracts from a negative one) before the cut.
constexpr double kRoundHalf = 0.49999988;

/// A value moved kRoundHalf away from zero, not cut.
inline double Nudge(double value)
{
    return value > 0 ? value + kRoundHalf : value < 0 ? value - kRoundHalf : value;
}

/// A value moved kRoundHalf away from zero and cut toward zero.
inline double Round(double value)
{
    return std::trunc(Nudge(value));
}

/// A whole-number share held to the range a 16-bit sample can move, so no conversion
/// overflows.
inline int32_t ShareOf(double value)
{
    if (std::isnan(value))
        return 0;
    return int32_t(std::clamp(value, -65535.0, 65535.0));
}

/// A corrected value as a sample: kept when it is not a number, else held to 0..65535 and cut
/// toward zero.
inline uint16_t ToSample(double value, uint16_t original)
{
    if (std::isnan(value))
        return original;
    return uint16_t(std::clamp(value, 0.0, 65535.0));
}

inline uint16_t AddClamped(uint16_t v, int32_t offset)
{
    const int32_t u = int32_t(v) + offset;
    return uint16_t(u < 0 ? 0 : u > 65535 ? 65535 : u);
}

/// The two sides' shares of a step of value (far minus near): -value / 2 to the near side and
/// value / 2 to the far side, the share whose sign the dominant step has rounded and the
/// other cut, so that together they move the step by the rounded whole.
inline void HalfShares(double value, bool dominantPositive, int32_t& nearShare, int32_t& farShare)
{
    const double n = -value / 2, f = value / 2;
    nearShare = ShareOf(dominantPositive ? std::trunc(n) : Round(n));
    farShare = ShareOf(dominantPositive ? Round(f) : std::trunc(f));
}

/// The shares of a whole step D (far minus near) of a channel: its halves, the odd unit going
/// to the side the dominant step points away from.
inline void StepShares(int32_t D, bool dominantPositive, int32_t& nearShare, int32_t& farShare)
{
    nearShare = D / 2 + (dominantPositive ? 0 : D % 2);
    farShare = -(D / 2) - (dominantPositive ? D % 2 : 0);
}

/// Adds offsetEven to the samples of even columns and offsetOdd to those of odd columns, for
/// the columns from .. end - 1 of one row, each sum held to 0..65535.
inline void AddOffsets(uint16_t* row, int32_t from, int32_t end, int32_t offsetEven, int32_t offsetOdd)
{
    if (from >= end || (offsetEven == 0 && offsetOdd == 0))
        return;
    int32_t x = from;
#if defined(__SSE2__)
    // Saturating adds of the positive parts and subtractions of the negative parts: the clamp
    // comes with the instructions, eight samples at a time.
    const int16_t addEven = int16_t(uint16_t(std::max(offsetEven, 0)));
    const int16_t subEven = int16_t(uint16_t(std::max(-offsetEven, 0)));
    const int16_t addOdd = int16_t(uint16_t(std::max(offsetOdd, 0)));
    const int16_t subOdd = int16_t(uint16_t(std::max(-offsetOdd, 0)));
    const bool odd = (x & 1) != 0;
    const int16_t add0 = odd ? addOdd : addEven, add1 = odd ? addEven : addOdd;
    const int16_t sub0 = odd ? subOdd : subEven, sub1 = odd ? subEven : subOdd;
    const __m128i add = _mm_set_epi16(add1, add0, add1, add0, add1, add0, add1, add0);
    const __m128i sub = _mm_set_epi16(sub1, sub0, sub1, sub0, sub1, sub0, sub1, sub0);
    for (; x + 8 <= end; x += 8) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
        v = _mm_subs_epu16(_mm_adds_epu16(v, add), sub);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x), v);
    }
#endif
    for (; x < end; ++x)
        row[x] = AddClamped(row[x], (x & 1) != 0 ? offsetOdd : offsetEven);
}

/// A share per sample as the two unsigned parts saturating adds take: up = max(share, 0),
/// down = max(-share, 0), each at most 65535.
inline void SplitShares(const int32_t* shares, size_t n, uint16_t* up, uint16_t* down)
{
    for (size_t i = 0; i < n; ++i) {
        up[i] = uint16_t(std::clamp(shares[i], 0, 65535));
        down[i] = uint16_t(std::clamp(-shares[i], 0, 65535));
    }
}

/// row[i] + up[i] - down[i] held to 0..65535 for i < n (one of each pair 0): what AddClamped
/// gives for the share up[i] - down[i].
inline void AddSplitShares(uint16_t* row, const uint16_t* up, const uint16_t* down, size_t n)
{
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 8 <= n; i += 8) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        v = _mm_subs_epu16(_mm_adds_epu16(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(up + i))),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(down + i)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), v);
    }
#endif
    for (; i < n; ++i)
        row[i] = AddClamped(row[i], int32_t(up[i]) - int32_t(down[i]));
}

/// Every sample of the columns from .. end - 1 through the table.
inline void LookUp(uint16_t* row, int32_t from, int32_t end, const uint16_t* table)
{
    int32_t x = std::max(from, 0);
    // Eight independent lookups a step keep several loads in flight.
    for (; x + 8 <= end; x += 8) {
        const uint16_t a = table[row[x]], b = table[row[x + 1]], c = table[row[x + 2]], d = table[row[x + 3]];
        const uint16_t e = table[row[x + 4]], f = table[row[x + 5]], g = table[row[x + 6]], h = table[row[x + 7]];
        row[x] = a;
        row[x + 1] = b;
        row[x + 2] = c;
        row[x + 3] = d;
        row[x + 4] = e;
        row[x + 5] = f;
        row[x + 6] = g;
        row[x + 7] = h;
    }
    for (; x < end; ++x)
        row[x] = table[row[x]];
}

/// The columns from .. end - 1 through tableEven (even columns) and tableOdd (odd columns).
inline void LookUp(uint16_t* row, int32_t from, int32_t end, const uint16_t* tableEven, const uint16_t* tableOdd)
{
    if (tableEven == tableOdd) {
        LookUp(row, from, end, tableEven);
        return;
    }
    int32_t x = std::max(from, 0);
    if (x < end && (x & 1) != 0) {
        row[x] = tableOdd[row[x]];
        ++x;
    }
    // From an even column: even, odd, even, ... eight at a time.
    for (; x + 8 <= end; x += 8) {
        const uint16_t a = tableEven[row[x]], b = tableOdd[row[x + 1]], c = tableEven[row[x + 2]];
        const uint16_t d = tableOdd[row[x + 3]], e = tableEven[row[x + 4]], f = tableOdd[row[x + 5]];
        const uint16_t g = tableEven[row[x + 6]], h = tableOdd[row[x + 7]];
        row[x] = a;
        row[x + 1] = b;
        row[x + 2] = c;
        row[x + 3] = d;
        row[x + 4] = e;
        row[x + 5] = f;
        row[x + 6] = g;
        row[x + 7] = h;
    }
    for (; x < end; ++x)
        row[x] = ((x & 1) != 0 ? tableOdd : tableEven)[row[x]];
}

}  // namespace seams
