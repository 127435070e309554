#pragma once
// The AVX-512 form of the 5 x 5 window median row, 32 16-bit lanes at a time, with the same
// results as the AVX2, SSE2 and scalar forms. Call it only when ProcessorHasAvx512() is true.

#include <cstdint>

namespace HotPix {

/// Results x0 .. end - 1 of a 5 x 5 window median row when at least 32 columns are asked for
/// (the last 32 taken again, the same values, when their count is no multiple of 32), else
/// none; rows[r] is source row y - 2 + r, whose columns x0 - 2 .. end + 1 must exist. ranks
/// holds five rows of stride samples for the sorted columns (columns x0 - 2 .. end + 1 of each
/// are written). Returns the first column not written.
int32_t WindowMedian5RowAVX512(const uint16_t* const* rows, int32_t x0, int32_t end, uint16_t* dst, uint16_t* ranks,
                               int32_t stride);

}  // namespace HotPix
