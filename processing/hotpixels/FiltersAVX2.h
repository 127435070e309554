#pragma once
// The AVX2 forms of the filters' inner loops, sixteen 16-bit lanes at a time, with the same
// results as their SSE2 and scalar forms. Call them only when HasAvx2Filters() is true.

#include <cstdint>

namespace HotPix {

/// True when the processor runs AVX2 code.
bool HasAvx2Filters();

/// Results x0, x0 + 16, ... of a 3 x 3 or 5 x 5 (side) window median row while sixteen fit
/// before end; rows[r] is source row y - side / 2 + r. Returns the first column not written.
int32_t WindowMedianRowAVX2(const uint16_t* const* rows, int32_t side, int32_t x0, int32_t end, uint16_t* dst);

/// The min/max vector rule over values begin .. end - 1 (at least sixteen) of a row; up, cur and
/// down are unfiltered full-value copies of the rows two above, of and two below it, and dst the
/// row itself.
void MinMaxVectorRowAVX2(const uint16_t* up, const uint16_t* cur, const uint16_t* down, int32_t begin, int32_t end,
                         int32_t limit, uint16_t* dst);

}  // namespace HotPix
