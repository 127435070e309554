#pragma once
// The input of the lens correction fuzz target, shared with its seed writer:
//   byte 0 flags, 1 shot count, 2 width - 1 (& 63), 3 height - 1 (& 63), 4 band count (& 7),
//   5 lens-map kernel, 6-37 the capture's 32 bytes of lens data, 38.. a DNG opcode list.
// The fuzz lens tables take the 15 coefficients from lens bytes 0-14 (signed, k_n scaled by
// 10^-n) and the fall-off from bytes 16-31, so the lens bytes steer the model.

#include <cstddef>
#include <cstdint>

namespace lensfuzz {

constexpr size_t kHeaderSize = 6;
constexpr size_t kLensBytes = 32;
constexpr size_t kOpcodeOffset = kHeaderSize + kLensBytes;

}  // namespace lensfuzz
