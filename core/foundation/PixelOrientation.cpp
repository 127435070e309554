#include "core/foundation/PixelOrientation.h"

void OrientRGB8(int width, int height, unsigned char* src, unsigned char* dst, unsigned short orientation)
{
    OrientInterleavedRGB<unsigned char>(width, height, src, dst, orientation);
}
