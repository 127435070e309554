#pragma once
// What the DCB object's AVX-512 row files share: the intrinsics header and the masks of a row's
// first lanes, with which the last vector of a row loads and stores nothing past its end.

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

}  // namespace Dcb
