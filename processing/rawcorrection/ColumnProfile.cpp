/*
 * Finds sensor columns that read brighter than their neighbours in a rectangle of 16-bit samples.
 * FindDefectColumns runs the chain: row medians give a level per column, a local median turns
 * levels into rises, the variance of the rises sets a threshold, and rises that fail it are
 * cleared in place. The functions share no state; results pass through the caller's arrays, so a
 * step relies on the one before it having succeeded.
 */
#include "processing/rawcorrection/ColumnProfile.h"

#include "core/foundation/Geometry.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

namespace {

uint16_t Median3(uint16_t a, uint16_t b, uint16_t c)
{
    // For 7, 2, 5 this is max(2, min(7, 5)) = 5.
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

uint16_t Median5(uint16_t a, uint16_t b, uint16_t c, uint16_t d, uint16_t e)
{
    uint16_t v[5] = {a, b, c, d, e};
    std::nth_element(v, v + 2, v + 5);
    return v[2];
}

// A rounded statistic stored as 16 bits: a value beyond the range stays at its end rather
// than wrapping around to a small one.
uint16_t Saturated16(double value)
{
    const double rounded = std::round(value);
    return rounded <= 0 ? 0 : rounded >= 65535 ? 65535 : uint16_t(rounded);
}

}  // namespace

bool CalcColumnProfile(const uint16_t* data, int32_t stride, const CXRect& rect, uint16_t* profile)
{
    const int32_t h = rect.bottom - rect.top;
    if (h < 15 || rect.left < 0 || rect.top < 0 || rect.right > stride || rect.left >= rect.right)
        return false;
    // Leftover rows are ignored: 50 rows give 16 triples and 3 blocks, and the blocks use 15
    // triples, rows 0 to 44. The check for 15 rows above keeps blocks from being 0 in the division
    // below.
    const int32_t triples = h / 3, blocks = h / 15;
    std::vector<uint16_t> medians(size_t(triples), 0);
    for (int32_t x = rect.left; x < rect.right; ++x) {
        const uint16_t* column = data + int64_t(rect.top) * stride + x;
        for (int32_t j = 0; j < triples; ++j) {
            const uint16_t* p = column + int64_t(3 * j) * stride;
            medians[size_t(j)] = Median3(p[0], p[stride], p[2 * int64_t(stride)]);
        }
        uint32_t sum = 0;
        for (int32_t k = 0; k < blocks; ++k) {
            const uint16_t* m = &medians[size_t(5 * k)];
            sum += Median5(m[0], m[1], m[2], m[3], m[4]);
        }
        profile[x - rect.left] = uint16_t(sum / uint32_t(blocks));
    }
    return true;
}

void HighPassProfile(const uint16_t* profile, int32_t n, uint16_t* rise)
{
    for (int32_t i = 0; i < n; ++i)
        rise[i] = 0;
    for (int32_t i = 2; i < n - 2; ++i) {
        const uint16_t med = Median5(profile[i - 2], profile[i - 1], profile[i], profile[i + 1], profile[i + 2]);
        // Testing first keeps the unsigned difference from wrapping; a column darker than its
        // surroundings stays at 0.
        if (profile[i] > med)
            rise[i] = uint16_t(profile[i] - med);
    }
}

bool ProfileMeanAndVariance(const uint16_t* values, int32_t step, int32_t n, uint16_t limit, uint16_t* mean,
                            uint16_t* variance)
{
    if (n < 3)
        return false;
    int64_t count = 0;
    double sum = 0, sumSq = 0;
    for (int32_t i = 1; i < n - 1; ++i) {
        const uint16_t v = values[int64_t(i) * step];
        const uint16_t med = Median3(values[int64_t(i - 1) * step], v, values[int64_t(i + 1) * step]);
        // An isolated spike is left out: 500 between two zeros has median 0 and differs by 500.
        // Two equal spikes side by side match their median and are counted.
        if (uint16_t(std::abs(int32_t(med) - int32_t(v))) < limit) {
            ++count;
            sum += v;
            sumSq += double(v) * v;
        }
    }
    if (count <= 1)
        return false;
    const double meanValue = sum / double(count);
    const double var = (sumSq - meanValue * meanValue * double(count)) / double(count - 1);
    *mean = Saturated16(meanValue);
    *variance = Saturated16(var);
    return true;
}

uint16_t KeepDefectColumnRises(uint16_t* rise, int32_t n, uint16_t threshold)
{
    uint16_t count = 0;
    for (int32_t i = 1; i < n; ++i) {
        if (rise[i] <= threshold) {
            rise[i] = 0;
            continue;
        }
        // Counted before neighbours are compared, so with threshold 8 the rises 20, 30 return 2
        // though just 30 stays. A cleared entry no longer competes: 30, 20, 10 becomes 30, 0, 10.
        ++count;
        if (rise[i - 1] != 0) {
            if (rise[i - 1] > rise[i])
                rise[i] = 0;
            else
                rise[i - 1] = 0;
        }
    }
    return count;
}

void FindDefectColumns(const uint16_t* data, int32_t stride, const CXRect& rect, uint16_t* profile, uint16_t* rise,
                       uint16_t* variance, uint16_t* threshold, uint16_t* count)
{
    const int32_t n = rect.right - rect.left;
    if (n <= 0)
        return;
    std::vector<uint16_t> ownProfile, ownRise;
    if (profile == nullptr) {
        ownProfile.resize(size_t(n));
        profile = ownProfile.data();
    }
    if (rise == nullptr) {
        ownRise.resize(size_t(n));
        rise = ownRise.data();
    }
    if (!CalcColumnProfile(data, stride, rect, profile))
        return;
    HighPassProfile(profile, n, rise);
    uint16_t mean = 0, var = 0;
    // By now profile and rise are filled; a failure here leaves variance, threshold and count as
    // the caller set them.
    if (!ProfileMeanAndVariance(rise, 1, n, 100, &mean, &var))
        return;
    // A variance of 2 gives 6, which the floor raises to 8; a variance of 10 gives 30.
    const uint16_t t = uint16_t(std::min<uint32_t>(3u * var, 65535u));
    const uint16_t limit = t > 8 ? t : 8;
    *variance = var;
    *threshold = limit;
    *count = KeepDefectColumnRises(rise, n, limit);
}

bool IsBigEndianHost()
{
    return std::endian::native == std::endian::big;
}
