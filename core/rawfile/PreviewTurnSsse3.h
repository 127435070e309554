#pragma once
// The gather of a quarter turn of 3-byte pixels with SSSE3 byte shuffles: four rows of four
// pixels are read at a time and become four pixels of four destination runs. Call the
// gather only where Ssse3Available() says the processor runs it.

#include <cstddef>
#include <cstdint>

namespace PreviewTurn {

/// True when the processor runs SSSE3 (and the gather was built with it).
bool Ssse3Available();

/// Gathers count pixels down each of four adjacent source columns: runs[q] gets, pixel after
/// pixel, the column j0 + q of the rows from, from + step, ... (from points at column j0 of
/// the first row). Each row is read 16 bytes at a time from column j0, so the caller keeps
/// j0 + 6 within the row's pixels; each run needs 4 bytes of room after its count * 3.
void GatherFour(uint8_t* const runs[4], const uint8_t* from, ptrdiff_t step, int64_t count);

}  // namespace PreviewTurn
