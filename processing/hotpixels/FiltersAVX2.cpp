// The filters' inner loops sixteen lanes at a time: the 3 x 3 and 5 x 5 window medians (AVX2
// compares unsigned 16-bit lanes directly) and the min/max vector rule (its SSE2 form's signed
// compares of halved values, with the bounds taken as the unsigned minimum and maximum of the
// full values, halved). This file alone is compiled for AVX2; callers
// reach it only after the processor has said it has AVX2. Everything here but the entry points
// has internal linkage, so no AVX2 code can stand in for a function of another file.

#include "processing/hotpixels/FiltersAVX2.h"

#include "processing/hotpixels/MedianNetworks.h"

#include <immintrin.h>

namespace {

struct sSortAvx2 {
    void operator()(__m256i& a, __m256i& b) const
    {
        const __m256i lo = _mm256_min_epu16(a, b);
        b = _mm256_max_epu16(a, b);
        a = lo;
    }
};

template <int side>
int32_t Rows(const uint16_t* const* rows, int32_t x0, int32_t end, uint16_t* dst)
{
    constexpr int32_t a = side / 2;
    int32_t x = x0;
    for (; x + 16 <= end; x += 16) {
        __m256i p[side * side];
        for (int r = 0; r < side; ++r)
            for (int c = 0; c < side; ++c)
                p[r * side + c] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[r] + x - a + c));
        __m256i m;
        if constexpr (side == 3)
            m = HotPix::MedianNetwork9(p, sSortAvx2{});
        else
            m = HotPix::MedianNetwork25(p, sSortAvx2{});
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x), m);
    }
    return x;
}

}  // namespace

namespace HotPix {

int32_t WindowMedianRowAVX2(const uint16_t* const* rows, int32_t side, int32_t x0, int32_t end, uint16_t* dst)
{
    return side == 3 ? Rows<3>(rows, x0, end, dst) : Rows<5>(rows, x0, end, dst);
}

namespace {

__m256i Load(const uint16_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

void Store(uint16_t* p, __m256i v)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

}  // namespace

void MinMaxVectorRowAVX2(const uint16_t* up, const uint16_t* cur, const uint16_t* down, int32_t begin, int32_t end,
                         int32_t limit, uint16_t* dst)
{
    const __m256i halfLimit = _mm256_set1_epi16(int16_t(limit >> 1));
    auto block = [&](int32_t j) {
        const __m256i v[8] = {Load(up + j - 2),   Load(up + j),       Load(up + j + 2), Load(cur + j - 2),
                              Load(cur + j + 2), Load(down + j - 2), Load(down + j),   Load(down + j + 2)};
        // The halved minimum and maximum are those of the full values, halved.
        __m256i mn = v[0];
        __m256i mx = v[0];
        __m256i sum = _mm256_srli_epi16(v[0], 3);
        for (int i = 1; i < 8; ++i) {
            mn = _mm256_min_epu16(mn, v[i]);
            mx = _mm256_max_epu16(mx, v[i]);
            sum = _mm256_add_epi16(sum, _mm256_srli_epi16(v[i], 3));
        }
        mn = _mm256_srli_epi16(mn, 1);
        mx = _mm256_srli_epi16(mx, 1);
        const __m256i eligible = _mm256_cmpgt_epi16(halfLimit, _mm256_srli_epi16(sum, 1));
        const __m256i full = Load(dst + j);
        const __m256i c = _mm256_srli_epi16(full, 1);
        const __m256i below = _mm256_and_si256(eligible, _mm256_cmpgt_epi16(mn, c));
        const __m256i above = _mm256_and_si256(eligible, _mm256_cmpgt_epi16(c, mx));
        __m256i result = _mm256_or_si256(_mm256_and_si256(below, _mm256_slli_epi16(mn, 1)),
                                         _mm256_and_si256(above, _mm256_slli_epi16(mx, 1)));
        result = _mm256_or_si256(result, _mm256_andnot_si256(_mm256_or_si256(below, above), full));
        Store(dst + j, result);
    };
    int32_t j = begin;
    for (; j + 16 <= end; j += 16)
        block(j);
    // The last values again as one block ending at `end`: a value the rule has clamped stays
    // as it is when its rule runs a second time, and neighbours come from the copies.
    if (j < end)
        block(end - 16);
}

}  // namespace HotPix
