/*
 * Copies the mask, then lowers pixels of the copy around each dark interior pixel of the input.
 * Because seeds are never read from the copy, scan order cannot change the result.
 */
#include "processing/demosaic_dcb/MaskGrowing.h"

#include "core/foundation/DebugManager.h"
#include "core/image/GenImage.h"

std::unique_ptr<CGenImage> GrowMaskStep(const CGenImage& source, uint8_t upper, uint8_t threshold)
{
    if (source.fType != 0 || source.fChannels != 1 || source.fBuffer.pV == nullptr || source.fWidth < 0 ||
        source.fHeight < 0) {
        DebugTrace("Error! GrowMaskStep() needs an 8-bit single-channel image (type %d, %d channels)",
                   int(source.fType), int(source.fChannels));
        return nullptr;
    }
    auto result = std::make_unique<CGenImage>(source, CGenImage::kCopy);
    const int32_t width = source.fWidth;
    const int32_t height = source.fHeight;
    // With no interior pixel there is nothing to grow, so the plain copy is returned.
    if (width < 3 || height < 3)
        return result;
    if (result->fBuffer.pV == nullptr)
        return nullptr;  // the copy logged why it has no buffer
    // Border pixels are not seeds, which keeps the 3x3 writes inside the image, yet a seed beside
    // them can lower them.
    for (int32_t y = 1; y < height - 1; ++y) {
        const uint8_t* src = source.GetRow(y);
        for (int32_t x = 1; x < width - 1; ++x) {
            if (src[x] > threshold)
                continue;
            for (int32_t j = -1; j <= 1; ++j) {
                uint8_t* dst = result->GetRow(y + j);
                for (int32_t i = -1; i <= 1; ++i) {
                    uint8_t& v = dst[x + i];
                    // With threshold 10 and upper 50, a neighbour of 40 becomes 10, while 5 and 60
                    // stay.
                    if (v > threshold && v <= upper)
                        v = threshold;
                }
            }
        }
    }
    return result;
}
