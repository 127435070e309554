/*
 * Checks the arguments of the 16-bit orientation copy and hands it, like the row shear, to
 * templates instantiated for uint16_t.
 */
#include "core/image/OrientShear.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/PixelOrientation.h"

bool CopyOriented(int32_t width, int32_t height, const uint16_t* src, uint16_t* dst, int32_t orientation)
{
    // The orientation is not tested here; it goes on to the template as given.
    if (src == nullptr || dst == nullptr || width <= 0 || height <= 0) {
        DebugTrace("Error! CopyOriented() source %p destination %p size %dx%d", static_cast<const void*>(src),
                   static_cast<void*>(dst), width, height);
        return false;
    }
    OrientInterleavedRGB<uint16_t>(width, height, src, dst, orientation);
    return true;
}

std::vector<uint16_t> ShearRows(const uint16_t* src, int32_t width, int32_t height, int32_t& newWidth,
                                int32_t maxValue, double shear)
{
    return ShearInterleavedRGB<uint16_t>(src, width, height, newWidth, maxValue, shear);
}
