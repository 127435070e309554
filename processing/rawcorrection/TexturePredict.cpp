#include "processing/rawcorrection/TexturePredict.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>

namespace {

// Sample 2m is the line's pixel at first + 2m, sample 2m + 1 the mean of the pixels above and
// below first + 2m + 1.
template <size_t N>
std::array<int32_t, N> LineSignal(const uint16_t* pixel, int32_t stride, int32_t first)
{
    std::array<int32_t, N> s{};
    const ptrdiff_t w = stride;
    for (size_t m = 0; m < N / 2; ++m) {
        const ptrdiff_t x = first + 2 * ptrdiff_t(m);
        s[2 * m] = pixel[x];
        s[2 * m + 1] = (int32_t(pixel[x + 1 - w]) + int32_t(pixel[x + 1 + w])) >> 1;
    }
    return s;
}

constexpr std::array<int32_t, 25> kBand = {4, 0, 0,    0, -23, 0,    35, 0, 74, 0, -290, 0, 410,
                                           0, -290, 0, 74, 0,  35, 0, -23, 0, 0,  0, 4};
constexpr std::array<int32_t, 25> kSmooth = {-2,  -2,  0,   6,   12,  6,   -17, -43, -37, 29, 145, 259, 307,
                                             259, 145, 29,  -37, -43, -17, 6,   12,  6,   0,  -2,  -2};

// A recursive filter in Q12 (a0 = 4096).
struct sRecursiveFilter {
    int32_t order;
    std::array<int32_t, 5> b;
    std::array<int32_t, 5> a;  // a[0] unused
};

constexpr sRecursiveFilter kF1 = {4, {505, 0, -1010, 0, 505}, {0, -1290, 4498, -923, 2309}};
constexpr sRecursiveFilter kF2 = {4, {386, 0, -772, 0, 386}, {0, -1184, 3438, -508, 799}};
constexpr sRecursiveFilter kF3 = {2, {655, 1311, 655, 0, 0}, {0, -2437, 962, 0, 0}};
constexpr sRecursiveFilter kF4 = {2, {3748, -7495, 3748, 0, 0}, {0, -7466, 3429, 0, 0}};
constexpr sRecursiveFilter kF5 = {4, {1053, 0, -2106, 0, 1053}, {0, -1103, 689, -256, 718}};

constexpr int32_t kFiltered = 25;
using tFiltered = std::array<int32_t, kFiltered>;

// One pass over samples 0 ... 24, forward or backward. Sums are 32-bit integers: they are
// formed in 64 bits and wrapped, which is the 32-bit result without overflow.
tFiltered RunFilter(const sRecursiveFilter& f, const tFiltered& x, bool backward)
{
    tFiltered y{};
    for (int32_t i = 0; i < kFiltered; ++i) {
        const int32_t n = backward ? kFiltered - 1 - i : i;
        const int32_t dir = backward ? 1 : -1;  // where the history lies
        int64_t sum = int64_t(f.b[0]) * x[size_t(n)];
        for (int32_t k = 1; k <= std::min(i, f.order); ++k) {
            const size_t at = size_t(n + dir * k);
            sum += int64_t(f.b[size_t(k)]) * x[at] - int64_t(f.a[size_t(k)]) * y[at];
        }
        y[size_t(n)] = int32_t(uint32_t(uint64_t(sum))) >> 12;
    }
    return y;
}

// The square of v as an unsigned 32-bit value, shifted right by 10.
int64_t ScaledSquare(int32_t v)
{
    return int64_t((uint32_t(v) * uint32_t(v)) >> 10);
}

}  // namespace

uint16_t TexturePredict34(const uint16_t* pixel, int32_t stride)
{
    constexpr int32_t kN = 34;
    const std::array<int32_t, kN> s = LineSignal<kN>(pixel, stride, -16);
    int32_t sum = 0;
    for (int32_t v : s)
        sum += v;
    if (sum <= kN - 1)
        return *pixel;
    const int32_t mean = sum / kN;
    const auto [lo, hi] = std::minmax_element(s.begin(), s.end());
    std::array<int32_t, kN> e{};
    for (int32_t i = 0; i < kN; ++i)
        e[size_t(i)] = s[size_t(i)] - mean;

    std::array<int32_t, 9> a{}, b{};
    for (int32_t j = 0; j < 9; ++j) {
        int32_t sa = 0, sb = 0;
        for (int32_t k = 0; k < 25; ++k) {
            sa += kBand[size_t(k)] * e[size_t(j + k)];
            sb += kSmooth[size_t(k)] * e[size_t(j + k)];
        }
        a[size_t(j)] = sa >> 10;
        b[size_t(j)] = sb >> 10;
    }
    int64_t ta = 0, tb = 0, te = 0;
    for (int32_t j = 0; j < 9; ++j) {
        if (j == 4)
            continue;
        ta += std::abs(a[size_t(j)]);
        tb += std::abs(b[size_t(j)]);
        te += std::abs(e[size_t(12 + j)]);
    }
    if (te <= 3200 || tb >= ta)
        return *pixel;

    // How far the band signal falls short of the signal itself: near 1024 per position for a
    // texture that the band filter carries whole. The worst position is left out.
    uint32_t ratioSum = 0, ratioMax = 0;
    for (int32_t j = 0; j < 9; ++j) {
        const uint32_t r = uint32_t(std::abs(e[size_t(12 + j)])) * 1024u / uint32_t(std::abs(a[size_t(j)]) + 1);
        ratioSum += r;
        ratioMax = std::max(ratioMax, r);
    }
    const uint32_t ratio = ratioSum - ratioMax;
    if (ratio >= 24576)
        return *pixel;
    const int32_t result = mean + ((int32_t(ratio / 8) * a[4]) >> 10);
    return uint16_t(std::clamp(result, *lo, *hi));
}

uint16_t TexturePredict26(const uint16_t* pixel, int32_t stride)
{
    constexpr int32_t kN = 26;
    const std::array<int32_t, kN> s = LineSignal<kN>(pixel, stride, -12);
    int32_t sum = 0;
    for (int32_t v : s)
        sum += v;
    if (sum <= kN - 1)
        return *pixel;
    const int32_t mean = sum / kN;
    // The filters see samples 0 ... 24 only; the last one takes part in the mean alone.
    tFiltered x{};
    std::copy_n(s.begin(), kFiltered, x.begin());
    const auto [lo, hi] = std::minmax_element(x.begin(), x.end());

    const tFiltered band =
        RunFilter(kF2, RunFilter(kF1, RunFilter(kF2, RunFilter(kF1, x, false), false), true), true);
    const tFiltered low =
        RunFilter(kF4, RunFilter(kF3, RunFilter(kF4, RunFilter(kF3, x, false), false), true), true);

    constexpr std::array<int32_t, 15> kWindow = {-4, -4, 0, 21, 66, 128, 183, 205, 183, 128, 66, 21, 0, -4, -4};
    int64_t total = 0, bandEnergy = 0, lowEnergy = 0;
    for (int32_t n = 5; n < 20; ++n) {
        const int64_t w = kWindow[size_t(n - 5)];
        total += w * ScaledSquare(x[size_t(n)] - mean);
        bandEnergy += w * ScaledSquare(band[size_t(n)]);
        lowEnergy += w * ScaledSquare(low[size_t(n)]);
    }
    // The sums are signed 32-bit values.
    const auto wrap = [](int64_t v) { return int32_t(uint32_t(uint64_t(v))); };
    if (!(wrap(lowEnergy) < wrap(bandEnergy) && wrap(total) > 160000))
        return *pixel;
    const tFiltered band2 = RunFilter(kF5, RunFilter(kF5, x, false), true);
    return uint16_t(std::clamp(mean + band2[12], *lo, *hi));
}
