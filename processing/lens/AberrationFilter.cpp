/*
 * Corrects one requested tile at a time: GetSourceRect tells the chain how much source a tile
 * needs, and FilterResult resamples that source through the lens correction made in the
 * constructor. Both derive the source rectangle with the same arithmetic, so they agree on where
 * the source's first pixel lies without storing it. fHasLensData is settled in the constructor and
 * guards the use of the lens correction here, which is null for two or more shots.
 */
#include "processing/lens/AberrationFilter.h"

#include "core/foundation/DebugManager.h"
#include "core/image/BufferedImage.h"
#include "core/records/RawDescription.h"
#include "processing/lens/LensCorrectionBase.h"

#include <cstdlib>
#include <cstring>
#include <exception>

namespace {

constexpr double kWeight = 0.8;
constexpr int32_t kExtraMargin = 6;

}  // namespace

CAberrationFilter::CAberrationFilter(int32_t colorTemperature, int32_t lensIndex, int32_t aperture,
                                     int32_t sensorWidth, int32_t sensorHeight, double distance,
                                     double pixelPitchMeters, int32_t imageWidth, int32_t imageHeight,
                                     CXPoint bayerOrigin, bool wholeBuffer,
                                     std::shared_ptr<const sRawDescription> description, CTaskQueues* progress)
    : CImageFilter("Aberration", kWeight, progress), fBayerOrigin(bayerOrigin), fWholeBuffer(wholeBuffer)
{
    fShotCount = description != nullptr ? description->shotCount : 1;
    if (fShotCount >= 2)
        return;
    fLensCorrection = std::make_unique<CLensCorrectionBase>(
        colorTemperature, lensIndex, aperture, sensorWidth, sensorHeight, distance, pixelPitchMeters, imageWidth,
        imageHeight, description != nullptr ? description->orientation : 0, 1, description.get(),
        std::vector<sDngOpcode>{});
    fHasLensData = fLensCorrection->HasLensData();
}

// Defined here because the header only forward-declares CLensCorrectionBase, and unique_ptr needs
// the complete type to delete it.
CAberrationFilter::~CAberrationFilter() = default;

CXRect CAberrationFilter::GrowSourceRect(const CXRect& rect, const CXRect& m, const CXPoint& origin)
{
    // With origin (0, 0), a rect from 100 to 200 both ways and margins -3, -2, 3, 2, the sides
    // become 91, 92, 209 and 208. Left then moves to 90, which makes the width 119, so right moves
    // to 210. Evening the sizes first would find 118 and leave it odd once left had moved.
    CXRect r(rect.left - std::abs(m.left) - kExtraMargin, rect.top - std::abs(m.top) - kExtraMargin,
             rect.right + std::abs(m.right) + kExtraMargin, rect.bottom + std::abs(m.bottom) + kExtraMargin);
    // The colour phase of the source's corner and even sizes, in this order.
    if (((origin.x + r.left) & 1) != 0)
        r.left -= 1;
    if (((origin.y + r.top) & 1) != 0)
        r.top -= 1;
    if ((r.right - r.left) % 2 != 0)
        r.right += 1;
    if ((r.bottom - r.top) % 2 != 0)
        r.bottom += 1;
    return r;
}

CXRect CAberrationFilter::GetSourceRect(const CXRect& rect)
{
    if (!fHasLensData)
        return rect;
    return GrowSourceRect(rect, fLensCorrection->GetMargins(rect, 1), fBayerOrigin);
}

std::shared_ptr<CBufferedImage> CAberrationFilter::FilterResult(CXRect rect, std::shared_ptr<CBufferedImage> source,
                                                                CBufferedImage* output)
{
    if (source == nullptr)
        return nullptr;
    try {
        // The source is copied into the call, not moved, because the handler below still needs it.
        return Correct(rect, source, output);
    } catch (const std::exception& e) {
        DebugLog("Error! CAberrationFilter::FilterResult() %s: %s passed through", e.what(),
                 rect.ToShortString().c_str());
        if (output == nullptr)
            return source;
        return CopySourceRegion(*source, fHasLensData ? GetSourceRect(rect) : rect, output, rect);
    }
}

std::shared_ptr<CBufferedImage> CAberrationFilter::Correct(const CXRect& rect, std::shared_ptr<CBufferedImage> source,
                                                           CBufferedImage* output)
{
    if (!fHasLensData) {
        if (output == nullptr)
            return source;
        // The last stage of a chain is handed its output: it gets the source's pixels.
        return CopySourceRegion(*source, rect, output, rect);
    }
    // The source rectangle is made again from the request: several threads may pull tiles
    // through one stage at once.
    const CXRect sourceRect = GetSourceRect(rect);
    // A given output gets a deleter that does nothing, since its caller keeps ownership. Lens data
    // implies fewer than two shots, so three samples are chosen only for a count of 0 or less.
    std::shared_ptr<CBufferedImage> target;
    if (output != nullptr)
        target = std::shared_ptr<CBufferedImage>(output, [](CBufferedImage*) {});
    else
        target = CBufferedImage::New(uint32_t(rect.GetWidth()), uint32_t(rect.GetHeight()), fShotCount == 1 ? 1 : 3);
    if (target == nullptr || target->fData == nullptr) {
        DebugLog("Error! CAberrationFilter::FilterResult() no image for %s", rect.ToShortString().c_str());
        return nullptr;
    }
    // On failure the uncorrected region goes into the same target, so a given output is still
    // filled. If the copy yields null, so does the call.
    if (fLensCorrection->ApplyAberrationCorrection(*source, sourceRect, *target, rect, fWholeBuffer) != kVarOK) {
        DebugLog("Warning! CAberrationFilter::FilterResult() %s not corrected; the source is passed on",
                 rect.ToShortString().c_str());
        return CopySourceRegion(*source, sourceRect, target.get(), rect) != nullptr ? target : nullptr;
    }
    return target;
}
