#pragma once
// The intrinsics header for the files whose 512-bit paths GCC builds under a target pragma.
// GCC 12's AVX-512 headers seed the pass-through operand of their unmasked forms with a
// self-initialised value, which its uninitialised-value warnings report inside the headers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
