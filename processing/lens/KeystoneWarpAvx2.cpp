// The keystone warp's row loop built for processors with AVX2 (this file only is compiled
// with -mavx2); KeystoneWarp.cpp calls it when the processor has them.
#include "processing/lens/KeystoneWarpRows.h"

#pragma GCC diagnostic ignored "-Wpsabi"
#define KEYSTONE_ROWS KeystoneRowsAvx2
#include "processing/lens/KeystoneWarpRows.inc"
#undef KEYSTONE_ROWS

namespace KeystoneWarp {

void WarpRows16Avx2(const sWarpGeometry& g, const sPlane<const uint16_t>& src, const sPlane<uint16_t>& dst,
                    int64_t first, int64_t end)
{
    KeystoneRowsAvx2::WarpRowsT(g, src, dst, first, end);
}

void WarpRows8Avx2(const sWarpGeometry& g, const sPlane<const uint8_t>& src, const sPlane<uint8_t>& dst,
                   int64_t first, int64_t end)
{
    KeystoneRowsAvx2::WarpRowsT(g, src, dst, first, end);
}

}  // namespace KeystoneWarp
