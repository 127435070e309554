#pragma once
// Fixed median-selection networks of compare-exchange steps for 3, 5, 7, 9 and 25 values.
// Each reorders its array in part and returns the exact value of rank n / 2. They are
// templates over the value type so that one network serves single 16-bit values and vector
// registers of eight lanes alike: Sort(a, b) must leave the smaller value in a and the larger
// in b, lane by lane.

#include <cstdint>

namespace HotPix {

template <class T, class SortOp>
inline T MedianNetwork3(T* p, SortOp sort)
{
    sort(p[0], p[1]);
    sort(p[1], p[2]);
    sort(p[0], p[1]);
    return p[1];
}

/// Seven exchanges.
template <class T, class SortOp>
inline T MedianNetwork5(T* p, SortOp sort)
{
    sort(p[0], p[1]);
    sort(p[3], p[4]);
    sort(p[0], p[3]);
    sort(p[1], p[4]);
    sort(p[1], p[2]);
    sort(p[2], p[3]);
    sort(p[1], p[2]);
    return p[2];
}

/// Thirteen exchanges.
template <class T, class SortOp>
inline T MedianNetwork7(T* p, SortOp sort)
{
    sort(p[0], p[5]);
    sort(p[0], p[3]);
    sort(p[1], p[6]);
    sort(p[2], p[4]);
    sort(p[0], p[1]);
    sort(p[3], p[5]);
    sort(p[2], p[6]);
    sort(p[2], p[3]);
    sort(p[3], p[6]);
    sort(p[4], p[5]);
    sort(p[1], p[4]);
    sort(p[1], p[3]);
    sort(p[3], p[4]);
    return p[3];
}

/// Three triples sorted, then the median of the largest minimum, the median of the medians
/// and the smallest maximum (19 exchanges).
template <class T, class SortOp>
inline T MedianNetwork9(T* p, SortOp sort)
{
    sort(p[1], p[2]);
    sort(p[4], p[5]);
    sort(p[7], p[8]);
    sort(p[0], p[1]);
    sort(p[3], p[4]);
    sort(p[6], p[7]);
    sort(p[1], p[2]);
    sort(p[4], p[5]);
    sort(p[7], p[8]);
    sort(p[0], p[3]);
    sort(p[5], p[8]);
    sort(p[4], p[7]);
    sort(p[3], p[6]);
    sort(p[1], p[4]);
    sort(p[2], p[5]);
    sort(p[4], p[7]);
    sort(p[4], p[2]);
    sort(p[6], p[4]);
    sort(p[4], p[2]);
    return p[4];
}

/// 99 exchanges: eight sorted triples and a pair, merged down to the thirteenth value.
template <class T, class SortOp>
inline T MedianNetwork25(T* p, SortOp sort)
{
    static constexpr uint8_t kSteps[99][2] = {
        {0, 1},   {3, 4},   {2, 4},   {2, 3},   {6, 7},   {5, 7},   {5, 6},   {9, 10},  {8, 10},  {8, 9},
        {12, 13}, {11, 13}, {11, 12}, {15, 16}, {14, 16}, {14, 15}, {18, 19}, {17, 19}, {17, 18}, {21, 22},
        {20, 22}, {20, 21}, {23, 24}, {2, 5},   {3, 6},   {0, 6},   {0, 3},   {4, 7},   {1, 7},   {1, 4},
        {11, 14}, {8, 14},  {8, 11},  {12, 15}, {9, 15},  {9, 12},  {13, 16}, {10, 16}, {10, 13}, {20, 23},
        {17, 23}, {17, 20}, {21, 24}, {18, 24}, {18, 21}, {19, 22}, {8, 17},  {9, 18},  {0, 18},  {0, 9},
        {10, 19}, {1, 19},  {1, 10},  {11, 20}, {2, 20},  {2, 11},  {12, 21}, {3, 21},  {3, 12},  {13, 22},
        {4, 22},  {4, 13},  {14, 23}, {5, 23},  {5, 14},  {15, 24}, {6, 24},  {6, 15},  {7, 16},  {7, 19},
        {13, 21}, {15, 23}, {7, 13},  {7, 15},  {1, 9},   {3, 11},  {5, 17},  {11, 17}, {9, 17},  {4, 10},
        {6, 12},  {7, 14},  {4, 6},   {4, 7},   {12, 14}, {10, 14}, {6, 7},   {10, 12}, {6, 10},  {6, 17},
        {12, 17}, {7, 17},  {7, 10},  {12, 18}, {7, 12},  {10, 18}, {12, 20}, {10, 20}, {10, 12}};
    for (const auto& s : kSteps)
        sort(p[s[0]], p[s[1]]);
    return p[12];
}

/// Sorts five values (nine exchanges).
template <class T, class SortOp>
inline void SortNetwork5(T* p, SortOp sort)
{
    sort(p[0], p[1]);
    sort(p[3], p[4]);
    sort(p[2], p[4]);
    sort(p[2], p[3]);
    sort(p[0], p[3]);
    sort(p[0], p[2]);
    sort(p[1], p[4]);
    sort(p[1], p[3]);
    sort(p[1], p[2]);
}

/// The median (rank 12) of a 5 x 5 window given as its five columns, each already sorted
/// (column[c][0] smallest): a window's columns are sorted once for all the windows that share
/// them. Then the rows of ranks (the i-th smallest of every column) sorted across the columns
/// leave the columns sorted, and the value in rank row i at place j has (i + 1)(j + 1) values
/// at or below it and (5 - i)(5 - j) at or above it: the six with 15 or more above lie at or
/// below the median, the six with 15 or more below at or above it, and the median is the
/// middle one (rank 6) of the thirteen others. The steps below are those rank-row sorts and a
/// Batcher odd-even merge sort of the thirteen and three values above every sample, with every
/// exchange left out that the median does not need once the columns are sorted (found by
/// leaving out one exchange after another while every window of zeros and ones with sorted
/// columns kept its median): 60 exchanges, 96 minima and maxima once the compiler has dropped
/// the halves that feed nothing, where the whole rank-row sorts and merge compiled to 158.
/// Being a network of exchanges on sorted columns, it selects the median of every window if it
/// does so for every window of zeros and ones (checked for all 2^25 in the tests).
template <class T, class SortOp>
inline T MedianOfSortedColumns25(const T (&column)[5][5], SortOp sort)
{
    static constexpr uint8_t kSteps[60][2] = {
        {0, 1}, {3, 4}, {2, 3}, {0, 3}, {1, 4}, {1, 3}, {5, 6}, {8, 9}, {7, 9}, {7, 8}, {5, 8}, {6, 9}, {6, 7},
        {10, 11}, {13, 14}, {12, 14}, {12, 13}, {10, 12}, {11, 14}, {15, 16}, {18, 19}, {17, 18}, {15, 18},
        {15, 17}, {16, 19}, {16, 18}, {16, 17}, {23, 24}, {22, 24}, {20, 23}, {20, 22}, {21, 23}, {21, 22},
        {3, 4}, {7, 8}, {9, 11}, {12, 13}, {17, 20}, {3, 7}, {4, 8}, {9, 12}, {11, 13}, {4, 7}, {11, 12},
        {4, 11}, {7, 9}, {8, 11}, {17, 21}, {8, 9}, {11, 12}, {16, 17}, {20, 21}, {4, 16}, {8, 20}, {9, 15},
        {11, 16}, {12, 17}, {8, 11}, {12, 15}, {11, 12}};
    T p[25];
    for (int i = 0; i < 5; ++i)
        for (int c = 0; c < 5; ++c)
            p[5 * i + c] = column[c][i];
#pragma GCC unroll 64
    for (const auto& s : kSteps)
        sort(p[s[0]], p[s[1]]);
    return p[12];
}

/// Compare-exchange of two scalar values.
template <class T>
struct sSortScalar {
    void operator()(T& a, T& b) const
    {
        const T lo = a < b ? a : b;
        const T hi = a < b ? b : a;
        a = lo;
        b = hi;
    }
};

/// Compare-exchange of two 16-bit values.
using sSortU16 = sSortScalar<uint16_t>;

/// The median of n scalar values, reordering them: rank n / 2 for odd n, the lower middle
/// (rank n / 2 - 1) for even n. The fixed networks serve 3, 5, 7, 9 and 25 values, Wirth's
/// selection every other count; 0 for no values.
template <class T>
inline T SelectMedianOf(T* values, int32_t n)
{
    if (n <= 0 || values == nullptr)
        return T(0);
    const sSortScalar<T> sort;
    switch (n) {
    case 1: return values[0];
    case 3: return MedianNetwork3(values, sort);
    case 5: return MedianNetwork5(values, sort);
    case 7: return MedianNetwork7(values, sort);
    case 9: return MedianNetwork9(values, sort);
    case 25: return MedianNetwork25(values, sort);
    default: break;
    }
    const int32_t k = (n & 1) != 0 ? n / 2 : n / 2 - 1;
    int32_t l = 0;
    int32_t m = n - 1;
    while (l < m) {
        const T p = values[k];
        int32_t i = l;
        int32_t j = m;
        do {
            while (values[i] < p)
                ++i;
            while (p < values[j])
                --j;
            if (i <= j) {
                const T swap = values[i];
                values[i] = values[j];
                values[j] = swap;
                ++i;
                --j;
            }
        } while (i <= j);
        if (j < k)
            l = i;
        if (k < i)
            m = j;
    }
    return values[k];
}

}  // namespace HotPix
