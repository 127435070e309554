#pragma once
// The averaging helpers and replacement estimators that every hot-pixel kernel shares, the
// single-capture ones and the multi-shot ones: trimmed means, zero-skipping robust
// statistics, the exact medians of nine and of five as compare-exchange networks, and the
// two replacement values of a Bayer position.
//
// A value of 0 carries no measurement: the robust statistics leave zeros out, the seeded
// trimmed mean leaves out every zero but its first entry. Standard deviations are the
// population form, 0 when rounding makes the variance negative.

#include "processing/hotpixels/MedianNetworks.h"

#include <cmath>
#include <cstdint>
#include <type_traits>

namespace HotPix {

/// Mean of a list whose first entry always counts (and seeds the smallest and largest
/// value, also when it is 0); later zeros are missing. With at most n - 3 missing, the
/// smallest and the largest value are dropped once each.
template <class T>
inline double SeededTrimmedMean(const T* v, int n)
{
    double sum = double(v[0]);
    T lo = v[0];
    T hi = v[0];
    int missing = 0;
    for (int i = 1; i < n; ++i) {
        if (v[i] == 0) {
            ++missing;
            continue;
        }
        sum += double(v[i]);
        if (v[i] < lo)
            lo = v[i];
        if (v[i] > hi)
            hi = v[i];
    }
    if (missing <= n - 3)
        return (sum - double(lo) - double(hi)) / double(n - 2 - missing);
    return sum / double(n - missing);
}

struct sRobustStats {
    double mean = 0;
    double sd = -1;
    double high = 0;
    double low = 0;
    int zeros = 0;
};

inline double PopulationSd(double sum, double sumSq, double count)
{
    const double mean = sum / count;
    const double variance = sumSq / count - mean * mean;
    return variance < 0 ? 0.0 : std::sqrt(variance);
}

/// Zeros left out and counted. With at least four non-zero entries one largest and one
/// smallest are dropped, high and low are the second largest and second smallest; with one
/// to three the statistics take them all. The smallest values are tracked down from
/// lowStart (65535 in the entry kernels' integer lists, 65536 elsewhere), so low never
/// exceeds it; when no entry lies below it, the first non-zero entry is the one dropped.
template <class T>
inline sRobustStats RobustStats(const T* v, int n, double lowStart = 65536.0)
{
    sRobustStats r;
    double sum = 0, sumSq = 0;
    double max1 = -1, max2 = -1, min1 = lowStart, min2 = lowStart;
    double firstNonZero = 0;
    bool minMoved = false;
    int zeros = 0;
    for (int i = 0; i < n; ++i) {
        const double x = double(v[i]);
        if (v[i] == 0) {
            ++zeros;
            continue;
        }
        if (i == zeros)
            firstNonZero = x;  // no non-zero entry before this one
        sum += x;
        sumSq += x * x;
        if (x > max1) {
            max2 = max1;
            max1 = x;
        } else if (x > max2) {
            max2 = x;
        }
        if (x < min1) {
            min2 = min1;
            min1 = x;
            minMoved = true;
        } else if (x < min2) {
            min2 = x;
        }
    }
    r.zeros = zeros;
    const int count = n - zeros;
    if (count == 0)
        return r;
    if (count >= 4) {
        const double droppedLow = minMoved ? min1 : firstNonZero;
        sum -= max1 + droppedLow;
        sumSq -= max1 * max1 + droppedLow * droppedLow;
        const double m = double(count - 2);
        r.mean = sum / m;
        r.sd = PopulationSd(sum, sumSq, m);
        r.high = max2;
        r.low = min2;
    } else {
        r.mean = sum / count;
        r.sd = PopulationSd(sum, sumSq, count);
        r.high = max1;
        r.low = min1;
    }
    return r;
}

/// PlainStats of values in 0..65535 (n at most 2048), summed in integers: every partial sum
/// and sum of squares is an integer below 2^53, which the double sums hold exactly too, so
/// the result is PlainStats's to the bit, without the chain of double additions.
template <class T>
inline sRobustStats SampleStats(const T* v, int n)
{
    sRobustStats r;
    int64_t sum = 0, sumSq = 0;
    int32_t hi = int32_t(v[0]), lo = int32_t(v[0]);
    for (int i = 0; i < n; ++i) {
        const int32_t x = int32_t(v[i]);
        sum += x;
        sumSq += int64_t(x) * x;
        hi = x > hi ? x : hi;
        lo = x < lo ? x : lo;
        r.zeros += x == 0;
    }
    r.mean = double(sum) / n;
    r.sd = PopulationSd(double(sum), double(sumSq), n);
    r.high = hi;
    r.low = lo;
    return r;
}

/// Mean, SD, largest and smallest of all n values, zeros included.
template <class T>
inline sRobustStats PlainStats(const T* v, int n)
{
    if constexpr (std::is_same_v<T, uint16_t>) {
        if (n <= 2048)
            return SampleStats(v, n);
    }
    sRobustStats r;
    double sum = 0, sumSq = 0;
    double hi = double(v[0]), lo = double(v[0]);
    for (int i = 0; i < n; ++i) {
        const double x = double(v[i]);
        sum += x;
        sumSq += x * x;
        hi = x > hi ? x : hi;
        lo = x < lo ? x : lo;
        r.zeros += v[i] == 0;
    }
    r.mean = sum / n;
    r.sd = PopulationSd(sum, sumSq, n);
    r.high = hi;
    r.low = lo;
    return r;
}

/// The values of at least 1 only: mean, SD and largest (low is their smallest); mean 0,
/// SD -1 and high 0 when none is left.
template <class T>
inline sRobustStats PositiveStats(const T* v, int n)
{
    sRobustStats r;
    double sum = 0, sumSq = 0, hi = 0, lo = 65536.0;
    int count = 0;
    for (int i = 0; i < n; ++i) {
        const double x = double(v[i]);
        if (x < 1) {
            r.zeros += 1;
            continue;
        }
        ++count;
        sum += x;
        sumSq += x * x;
        hi = x > hi ? x : hi;
        lo = x < lo ? x : lo;
    }
    if (count == 0)
        return r;
    r.mean = sum / count;
    r.sd = PopulationSd(sum, sumSq, count);
    r.high = hi;
    r.low = lo;
    return r;
}

/// The largest and smallest of n values dropped once each (zeros count as values); mean
/// and SD over n - 2; high the second largest; low the second smallest, or the smallest
/// when the largest, the second largest and the second smallest are equal.
template <class T>
inline sRobustStats TrimmedStats(const T* v, int n)
{
    sRobustStats r;
    double sum = 0, sumSq = 0;
    double max1 = -1, max2 = -1, min1 = 1e300, min2 = 1e300;
    for (int i = 0; i < n; ++i) {
        const double x = double(v[i]);
        sum += x;
        sumSq += x * x;
        r.zeros += v[i] == 0;
        if (x > max1) {
            max2 = max1;
            max1 = x;
        } else if (x > max2) {
            max2 = x;
        }
        if (x < min1) {
            min2 = min1;
            min1 = x;
        } else if (x < min2) {
            min2 = x;
        }
    }
    sum -= max1 + min1;
    sumSq -= max1 * max1 + min1 * min1;
    r.mean = sum / (n - 2);
    r.sd = PopulationSd(sum, sumSq, n - 2);
    r.high = max2;
    r.low = (max1 == max2 && max2 == min2) ? min1 : min2;
    return r;
}

/// The exact median of nine (19 exchanges).
inline uint16_t Median9(uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3, uint16_t p4, uint16_t p5, uint16_t p6,
                        uint16_t p7, uint16_t p8)
{
    uint16_t p[9] = {p0, p1, p2, p3, p4, p5, p6, p7, p8};
    return MedianNetwork9(p, sSortU16{});
}

inline uint16_t Median9(const uint16_t v[9])
{
    return Median9(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]);
}

/// The exact third of five values (seven exchanges).
inline uint16_t Median5(uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3, uint16_t p4)
{
    uint16_t p[5] = {p0, p1, p2, p3, p4};
    return MedianNetwork5(p, sSortU16{});
}

/// The centre of a red or blue position and its eight same-colour neighbours two pixels
/// away, in the order of the inner ring: (-2,-2) (-2,0) (-2,+2) (0,-2) (0,+2) (+2,-2) (+2,0)
/// (+2,+2). stride is the samples between rows, step those between neighbouring pixels of a
/// row (1 in a plain mosaic, the shot count in a multi-shot image).
inline void InnerRing(const uint16_t* p, int64_t stride, uint16_t ring[8], int64_t step = 1)
{
    const int64_t s = stride, e = step;
    ring[0] = p[-2 * s - 2 * e];
    ring[1] = p[-2 * s];
    ring[2] = p[-2 * s + 2 * e];
    ring[3] = p[-2 * e];
    ring[4] = p[2 * e];
    ring[5] = p[2 * s - 2 * e];
    ring[6] = p[2 * s];
    ring[7] = p[2 * s + 2 * e];
}

/// The median of the centre and its inner ring, or the seeded trimmed mean of the ring
/// (truncated): the replacement value of a red or blue position.
inline uint16_t RingEstimate(const uint16_t* p, int64_t stride, bool useMedian, int64_t step = 1)
{
    uint16_t ring[8];
    InnerRing(p, stride, ring, step);
    if (useMedian)
        return Median9(p[0], ring[0], ring[1], ring[2], ring[3], ring[4], ring[5], ring[6], ring[7]);
    return uint16_t(SeededTrimmedMean(ring, 8));
}

/// The replacement value of a green position: the seeded trimmed mean of its twelve
/// nearest greens, rounded to nearest with an exact half rounding down.
inline uint16_t GreenFillValue(const uint16_t* p, int64_t stride, int64_t step = 1)
{
    const int64_t s = stride, e = step;
    const uint16_t v[12] = {p[-2 * s - 2 * e], p[-2 * s],     p[-2 * s + 2 * e], p[-s - e],     p[-s + e],
                            p[-2 * e],         p[2 * e],      p[s - e],          p[s + e],      p[2 * s - 2 * e],
                            p[2 * s],          p[2 * s + 2 * e]};
    return uint16_t(SeededTrimmedMean(v, 12) + 0.49999988079071045);
}

}  // namespace HotPix
