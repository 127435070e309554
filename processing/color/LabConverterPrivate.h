#pragma once
// The eight-pixel AVX2 loops of the Lab converter's opponent space (LabConverterAvx2.cpp).
// They round exactly as the four-pixel and one-pixel code of LabConverter.cpp: the same
// single-precision products and sums in the same order, without fused multiply-adds.

#include <cstddef>
#include <cstdint>

namespace LabConverterSimd {

/// Whether the processor runs the AVX2 loops.
bool HasAvx2();
/// Converts the leading multiple of eight pixels; returns how many it converted.
size_t RGB16ToOpponentAvx2(uint16_t* out, const uint16_t* in, size_t pixels, const float m[9]);
size_t OpponentToRGB16Avx2(uint16_t* out, const uint16_t* in, size_t pixels, const float inverse[9]);

}  // namespace LabConverterSimd
