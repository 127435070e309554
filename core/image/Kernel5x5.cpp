#include "core/image/Kernel5x5.h"

#include <cstddef>

uint32_t ApplyKernel5x5(const uint16_t* centre, int32_t columnStep, int32_t rowStep, const int32_t weights[25],
                        uint32_t shift)
{
    // Unsigned arithmetic wraps exactly as the 32-bit signed sum would, without overflow.
    uint32_t sum = 0;
    for (int32_t dy = -2; dy <= 2; ++dy) {
        for (int32_t dx = -2; dx <= 2; ++dx) {
            const ptrdiff_t at = ptrdiff_t(dx) * columnStep + ptrdiff_t(dy) * rowStep;
            sum += uint32_t(weights[5 * (dy + 2) + (dx + 2)]) * uint32_t(centre[at]);
        }
    }
    return shift >= 32 ? 0 : sum >> shift;
}
