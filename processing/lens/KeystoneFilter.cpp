/*
 * Runs the keystone warp as a stage of the image pipeline. A request names pixels of the corrected
 * image, counted from its top-left corner; it is mapped back to the source pixels it needs, and
 * the warp then fills the result from a buffer holding exactly those. Both steps derive the source
 * rectangle with the same function, so buffer and geometry agree as long as they are given the
 * same request. The rest maps an outer rectangle through a keystone and registers the stage
 * constructor and the output size service, which other code reaches through the registry.
 */
#include "processing/lens/KeystoneFilter.h"

#include "core/foundation/DebugManager.h"
#include "core/image/BufferedImage.h"
#include "core/rawimage/RawImageFileServices.h"
#include "processing/core/StageTable.h"
#include "processing/lens/KeystonePrivate.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

using namespace KeystoneMath;

CKeystoneFilter::CKeystoneFilter(const CXPoint& size, CTaskQueues* progress, sKeystoneParams params)
    : CImageFilter("keystone", 1, progress),
      Keystone(std::make_unique<CKeystone>(tKeyPoint(size.x, size.y), 1, params)),
      ImageRect(0, 0, size.x, size.y)
{
}

CKeystoneFilter::~CKeystoneFilter() = default;

double CKeystoneFilter::GetScale() const
{
    // Pixels per normalised unit: 3000 for a 6000 x 4000 image.
    return std::max(ImageRect.GetWidth(), ImageRect.GetHeight()) / 2.0;
}

tKeyRect CKeystoneFilter::GetOuterRectYDown() const
{
    const tKeyRect o = Keystone->GetOuterRect();
    // The y-up top is the larger value, so negating both edges leaves the smaller y in top.
    return {o.left, -o.top, o.right, -o.bottom};
}

CXRect CKeystoneFilter::SourceRectOf(const CXRect& rect) const
{
    const tKeyRect o = Keystone->GetOuterRect();
    const double s = GetScale();
    // From pixels of the corrected image to normalised y down. At scale 3000 with an outer left of
    // -1.2 and top of 0.8, the request's pixel (0, 0) becomes (-1.2, -0.8).
    const tKeyRect normalised{Finite(rect.left / s + o.left), Finite(rect.top / s - o.top),
                              Finite(rect.right / s + o.left), Finite(rect.bottom / s - o.top)};
    const tKeyRect back = Keystone->InverseBounds(normalised);
    const double cx = ImageRect.GetWidth() / 2.0, cy = ImageRect.GetHeight() / 2.0;
    CXRect source(PixelEdge(back.left * s + cx), PixelEdge(back.top * s + cy), PixelEdge(back.right * s + cx),
                  PixelEdge(back.bottom * s + cy));
    source &= ImageRect;
    if (source.IsEmpty()) {
        // Nothing of the image is needed; one pixel at its nearest corner keeps the pull
        // going, and every output pixel comes out black.
        const int32_t x = std::clamp(source.left, ImageRect.left, std::max(ImageRect.left, ImageRect.right - 1));
        const int32_t y = std::clamp(source.top, ImageRect.top, std::max(ImageRect.top, ImageRect.bottom - 1));
        source = CXRect(x, y, x + 1, y + 1);
    }
    // Grown after the clipping, so the rectangle can reach beyond the image; the supplied buffer
    // has to cover this margin too.
    source.Inset(-Margin, -Margin);
    return source;
}

CXRect CKeystoneFilter::GetSourceRect(const CXRect& rect)
{
    const CXRect source = SourceRectOf(rect);
    // The lock covers only the stored copy; the caller gets its own value, whatever another thread
    // stores next.
    std::lock_guard<std::mutex> lock(LastSourceMutex);
    LastSourceRect = source;
    return source;
}

CXRect CKeystoneFilter::GetLastSourceRect() const
{
    std::lock_guard<std::mutex> lock(LastSourceMutex);
    return LastSourceRect;
}

std::shared_ptr<CBufferedImage> CKeystoneFilter::FilterResult(CXRect rect, std::shared_ptr<CBufferedImage> source,
                                                              CBufferedImage* output)
{
    const int64_t width = int64_t(rect.right) - rect.left, height = int64_t(rect.bottom) - rect.top;
    if (width <= 0 || height <= 0 || width > UINT32_MAX || height > UINT32_MAX) {
        DebugLog("Error! CKeystoneFilter::FilterResult() no image for the rectangle %s", rect.ToString().c_str());
        return nullptr;
    }
    if (source == nullptr || source->fData == nullptr || source->fSamplesPerPixel != 3) {
        DebugLog("Error! CKeystoneFilter::FilterResult() the source is no RGB image");
        return nullptr;
    }
    std::shared_ptr<CBufferedImage> result;
    // A fitting output is written in place, and the empty deleter leaves it with its owner, so it
    // has to outlive the returned pointer. Otherwise the image is a new one and output stays
    // untouched.
    if (output != nullptr && output->fData != nullptr && output->fWidth == uint32_t(width) &&
        output->fHeight == uint32_t(height) && output->fSamplesPerPixel == 3)
        result = std::shared_ptr<CBufferedImage>(output, [](CBufferedImage*) {});
    else
        result = CBufferedImage::New(uint32_t(width), uint32_t(height), 3);
    if (result == nullptr || result->fData == nullptr) {
        DebugLog("Error! CKeystoneFilter::FilterResult() no %lld x %lld image", static_cast<long long>(width),
                 static_cast<long long>(height));
        return nullptr;
    }
    // The source rectangle of this very request: the stored one may be another pull's.
    const CXRect srcRect = SourceRectOf(rect);
    const tKeyRect o = Keystone->GetOuterRect();
    const double s = GetScale();
    CXRect moved = rect;
    // Apply counts pixels from the corner of the uncorrected image. With 6000 x 4000, an outer
    // left of -1.2 and top of 0.8, the offset is 3000 - 3600 = -600 and 2000 - 2400 = -400.
    moved.Offset(PixelEdge(ImageRect.GetWidth() / 2.0 + o.left * s), PixelEdge(ImageRect.GetHeight() / 2.0 - o.top * s));
    Keystone->Apply(*source, srcRect, *result, moved);
    return result;
}

NSRect KeystoneUtil::TransformedOuterRect(const NSRect& outer, const NSRect& reference, const CKeystone* keystone,
                                          double rotation, bool mirror)
{
    const double x = outer.origin.x, y = outer.origin.y, w = outer.size.width, h = outer.size.height;
    NSPoint corners[4] = {{x, y}, {x, y + h}, {x + w, y + h}, {x + w, y}};
    const double scale = std::max(reference.size.width, reference.size.height) / 2.0;
    if (keystone != nullptr && scale > 0) {
        const double cx = reference.origin.x + reference.size.width / 2.0;
        const double cy = reference.origin.y + reference.size.height / 2.0;
        for (NSPoint& p : corners) {
            // MapForward works y down while these rectangles are y up, hence the negation before
            // and after.
            const tKeyPoint q = keystone->MapForward({(p.x - cx) / scale, -(p.y - cy) / scale});
            p = {Finite(q.x) * scale + cx, -Finite(q.y) * scale + cy};
        }
    }
    // Mirror and rotation act about the centre of this box, in that order; swapped, the turn would
    // come out reversed. In a box from 10 with width 100, x = 20 mirrors to 2 * 10 + 100 - 20 =
    // 100.
    const NSRect b = BoundingRectOfPoints(corners, 4);
    const double bx = b.origin.x + b.size.width / 2.0, by = b.origin.y + b.size.height / 2.0;
    for (NSPoint& p : corners) {
        if (mirror)
            p.x = 2 * b.origin.x + b.size.width - p.x;
        if (rotation != 0)
            p = RotateNSPointAround(p.x, p.y, bx, by, rotation);
    }
    return BoundingRectOfPoints(corners, 4);
}

namespace {

// The output size of a raw file under its rotation and keystone: the size of the outer
// rectangle of a mode-1 keystone.
class CKeystoneOutputSize : public CKeystoneService {
public:
    void OutputSize(const CXPoint& size, const sKeystoneParams& params, double& width, double& height) const override
    {
        const CXRect r = CKeystone(tKeyPoint(size.x, size.y), 1, params).GetOuterPixelRect();
        // Widened before subtracting so the difference cannot overflow; the absolute value is
        // needed as top may be the larger edge.
        width = double(std::llabs(int64_t(r.right) - r.left));
        height = double(std::llabs(int64_t(r.top) - r.bottom));
    }
};

}  // namespace

void RegisterKeystoneServices()
{
    RegisterStageConstructor("CKeystoneFilter", [](const CStageArgs& args) -> std::shared_ptr<CImageFilter> {
        const sStageArg* keystone = args.Find("keystone");
        const sStageArg* size = args.Find("size");
        // A missing argument or one of another type ends as null. The pointer itself is untyped
        // and has to point to sKeystoneParams, which are copied into the filter's constructor.
        const void* const* params = keystone != nullptr ? std::get_if<const void*>(&keystone->value) : nullptr;
        const CXPoint* point = size != nullptr ? std::get_if<CXPoint>(&size->value) : nullptr;
        if (params == nullptr || *params == nullptr || point == nullptr) {
            DebugLog("Error! CKeystoneFilter needs its keystone parameters and the image size");
            return nullptr;
        }
        return std::make_shared<CKeystoneFilter>(*point, args.fProgress, *static_cast<const sKeystoneParams*>(*params));
    });
    SetKeystoneService(std::make_shared<CKeystoneOutputSize>());
}
