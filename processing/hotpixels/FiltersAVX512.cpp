// The 5 x 5 window median of a row 32 lanes at a time (AVX-512 BW compares unsigned 16-bit
// lanes directly), for processors that have it: each column of five is sorted once for the
// five windows that share it, and every window takes its median from its sorted columns by
// MedianOfSortedColumns25, the same exact value the full network gives. Everything here but
// the entry point has internal linkage, so no AVX-512 code can stand in for a function of
// another file.

#include "processing/hotpixels/FiltersAVX512.h"

#include "core/foundation/Avx512Intrinsics.h"

#include <algorithm>

#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512bw,avx512dq,avx512vl")

// The networks' templates are made here for 512-bit values: included under the target.
#include "processing/hotpixels/MedianNetworks.h"

namespace {

struct sSortAvx512 {
    void operator()(__m512i& a, __m512i& b) const
    {
        const __m512i lo = _mm512_min_epu16(a, b);
        b = _mm512_max_epu16(a, b);
        a = lo;
    }
};

inline __m512i Load(const uint16_t* p) { return _mm512_loadu_si512(p); }

}  // namespace

namespace HotPix {

int32_t WindowMedian5RowAVX512(const uint16_t* const* rows, int32_t x0, int32_t end, uint16_t* dst, uint16_t* ranks,
                               int32_t stride)
{
    if (end - x0 < 32)
        return x0;
    // The sorted columns x0 - 2 .. end + 1, the last 32 of them again when the count is no
    // multiple of 32 (the same columns, sorted the same).
    const int32_t first = x0 - 2, last = end + 2;
    for (int32_t x = first; x < last; x += 32) {
        const int32_t at = std::min(x, last - 32);
        __m512i v[5];
        for (int r = 0; r < 5; ++r)
            v[r] = Load(rows[r] + at);
        SortNetwork5(v, sSortAvx512{});
        for (int r = 0; r < 5; ++r)
            _mm512_storeu_si512(ranks + size_t(r) * size_t(stride) + at, v[r]);
    }
    for (int32_t x = x0; x < end; x += 32) {
        const int32_t at = std::min(x, end - 32);
        __m512i column[5][5];
        for (int c = 0; c < 5; ++c)
            for (int i = 0; i < 5; ++i)
                column[c][i] = Load(ranks + size_t(i) * size_t(stride) + at - 2 + c);
        _mm512_storeu_si512(dst + at, MedianOfSortedColumns25(column, sSortAvx512{}));
    }
    return end;
}

}  // namespace HotPix

#pragma GCC pop_options
