#pragma once
// What the DCB object's AVX-512 row files share: the intrinsics header, the masks of a row's
// first lanes, with which the last vector of a row loads and stores nothing past its end, and
// the direction weight's vote.

#include "core/foundation/Avx512Intrinsics.h"

#include <cstdint>

namespace Dcb {

/// The first n of eight lanes: none for n of 0 or less, all for 8 or more.
inline __mmask8 FirstLanes8(int64_t n)
{
    return n >= 8 ? __mmask8(0xFF) : n <= 0 ? __mmask8(0) : __mmask8((1u << n) - 1);
}

/// The first n of sixteen lanes: none for n of 0 or less, all for 16 or more.
inline __mmask16 FirstLanes16(int64_t n)
{
    return n >= 16 ? __mmask16(0xFFFF) : n <= 0 ? __mmask16(0) : __mmask16((1u << n) - 1);
}

/// The direction weight's vote at eight pixels from their direction codes (one a 64-bit lane):
/// c the pixels' own, direct and twoAway the sums over the four pixels one and two steps up,
/// down, left and right, diagonal the sum over the four diagonal neighbours (read by form 1
/// only). Form 0: 4 c + 2 direct + twoAway; form 1: 16 c + 4 direct + 2 diagonal + twoAway;
/// any other: 16 c + 4 direct + 2 twoAway. Sums of codes, exact.
template <int kForm>
__attribute__((target("avx2,avx512f,avx512bw,avx512dq"))) inline __m512i DirectionVote(__m512i c, __m512i direct,
                                                                                        __m512i twoAway,
                                                                                        __m512i diagonal)
{
    if constexpr (kForm == 0)
        return _mm512_add_epi64(_mm512_add_epi64(_mm512_slli_epi64(c, 2), _mm512_slli_epi64(direct, 1)), twoAway);
    else if constexpr (kForm == 1)
        return _mm512_add_epi64(_mm512_add_epi64(_mm512_slli_epi64(c, 4), _mm512_slli_epi64(direct, 2)),
                                _mm512_add_epi64(_mm512_slli_epi64(diagonal, 1), twoAway));
    else
        return _mm512_add_epi64(_mm512_add_epi64(_mm512_slli_epi64(c, 4), _mm512_slli_epi64(direct, 2)),
                                _mm512_slli_epi64(twoAway, 1));
}

}  // namespace Dcb
