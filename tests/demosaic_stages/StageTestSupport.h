#pragma once
// Helpers of the stage tests: a source stage serving crops of a whole mosaic of the
// known-truth scene, and tiles of an image pulled through a chain.

#include "core/image/BufferedImage.h"
#include "processing/core/ImageFilter.h"
#include "processing/core/ImageProcessor.h"

#include "demosaic_dcb/DcbScene.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace stagetest {

/// Serves crops of a whole mosaic; outside it the nearest edge pixels repeat.
class CMosaicSource : public CImageFilter {
public:
    CMosaicSource(const std::vector<uint16_t>& samples, int32_t width, int32_t height)
        : CImageFilter("source", 1, nullptr), fImage(uint32_t(width), uint32_t(height), 1)
    {
        std::memcpy(fImage.fData, samples.data(), samples.size() * 2);
    }
    std::shared_ptr<CBufferedImage> Filter(CXRect rect, CBufferedImage*, CBufferedImage*, CFilterContext*) override
    {
        ++fCalls;
        {
            std::lock_guard<std::mutex> lock(fLastMutex);
            fLast = rect;
        }
        return std::shared_ptr<CBufferedImage>(fImage.CopyRect(rect, false));
    }
    CBufferedImage fImage;
    std::atomic<int32_t> fCalls{0};
    std::mutex fLastMutex;  // guards fLast: tiles may be pulled on several threads
    CXRect fLast;
};

/// Packs the rows of an RGB result into rgb (width w) at rect.
inline void Place(const CBufferedImage& out, const CXRect& rect, std::vector<uint16_t>& rgb, int32_t w)
{
    for (int32_t y = rect.top; y < rect.bottom; ++y)
        std::memcpy(&rgb[(size_t(y) * w + rect.left) * 3], out.fData + size_t(y - rect.top) * out.fSamplesPerRow,
                    size_t(rect.right - rect.left) * 6);
}

}  // namespace stagetest
