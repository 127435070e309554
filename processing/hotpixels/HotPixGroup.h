#pragma once
// The hot-pixel step of the GPU path, four pixels of one row at a time (one texel there):
// each pixel is compared with the statistics of its colour in the 9 x 12 window around its
// group and with straight-line extrapolations from its neighbours, and one that lies above
// both, or below the lower statistical bound, becomes the median of five pixels of its
// colour.
//
// Window sums are exact 64-bit integers that move with the group (per-column sums rolled
// down the rows, then slid across them); means and variances are taken from them in double.
// Groups are independent, so rows can be split into bands on several threads; the scalar
// and the SSE2 path, on any number of threads, give the same bits.

#include <cstdint>

namespace HotPix {

/// The three parameters of the step (single precision, as the debug keys give them).
struct sGroupParams {
    float sdFact = 5.0f;
    float extraPolFact = 2.0f;
    float trivialDiffThr = 655.0f;
    bool twin = false;
};

/// The defaults of the twin-cluster (2.2, 1.2, 655) or standard (5.0, 2.0, 655) variant.
sGroupParams DefaultGroupParams(bool twin);

enum class eGroupPath : int32_t { kScalar = 0, kSse2 = 1 };

/// Replaced pixels: A pixels of even rows, greens of even rows, greens of odd rows, A
/// pixels of odd rows.
struct sGroupCounts {
    int64_t n[4] = {0, 0, 0, 0};
};

/// Computes rows rowBegin..rowEnd-1 and the groups at columns colBegin, colBegin + 4, ...
/// below colEnd (both multiples of 4) from work (workStride pixels per row) into out
/// (outStride pixels per row); every pixel of a group is written, unreplaced ones with their
/// own value. The caller keeps rows rowBegin - 4 .. rowEnd + 3 and columns colBegin - 4 ..
/// colEnd + 3 inside work. threads < 1 counts as 1.
sGroupCounts HotPixGroupRows(const uint16_t* work, int32_t workStride, int32_t rowBegin, int32_t rowEnd,
                             int32_t colBegin, int32_t colEnd, const sGroupParams& params, uint16_t* out,
                             int32_t outStride, int32_t threads = 1, eGroupPath path = eGroupPath::kSse2);

}  // namespace HotPix
