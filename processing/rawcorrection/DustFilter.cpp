/*
 * Removes dust spots from three-sample 16-bit images, either by applying gain maps that the spots
 * already carry or by running the removal on a larger source area. In the second mode
 * GetSourceRect transforms the spots for the requested rectangle, widens that rectangle and stores
 * both results. FilterResult then relies on them, so it has to follow a GetSourceRect call for the
 * same rectangle. Both modes work in the source buffer itself and copy to an output buffer
 * afterwards. The last part connects the stage and the gain map estimation to the rest of the
 * program through registered functions.
 */
#include "processing/rawcorrection/DustFilter.h"

#include "core/foundation/DebugManager.h"
#include "core/image/BufferedImage.h"
#include "core/records/RawDescription.h"
#include "processing/core/StageTable.h"
#include "processing/core/TaskServerProcessBuffer.h"
#include "processing/rawcorrection/DustGain.h"
#include "processing/rawcorrection/DustRemoval.h"

#include <algorithm>
#include <cstring>
#include <variant>

namespace {

// The margin of the source rectangle beyond the spots' own reach.
constexpr int32_t kSourceMargin = 10;

// Copies rows of rect's width from source (starting at its pixel (x, y)) into destination.
void CopyRows(const CBufferedImage& source, int32_t x, int32_t y, CBufferedImage& destination, const CXRect& rect)
{
    // Three samples per pixel: a rectangle 100 pixels wide copies 300 samples, or 600 bytes, per
    // row. Row padding is not touched, so the two images may have different strides.
    const size_t samples = size_t(rect.GetWidth()) * 3;
    for (int32_t i = 0; i < rect.GetHeight(); ++i) {
        const uint16_t* from = source.GetPixelPtr(x, y + i);
        uint16_t* to = destination.GetPixelPtr(0, i);
        // A row missing on either side is skipped, which leaves the destination row as it was.
        if (from != nullptr && to != nullptr)
            std::memcpy(to, from, samples * sizeof(uint16_t));
    }
}

// The deleter does nothing, so the caller keeps ownership and has to keep the image alive as long
// as the returned pointer is in use.
std::shared_ptr<CBufferedImage> Unowned(CBufferedImage* image)
{
    return std::shared_ptr<CBufferedImage>(image, [](CBufferedImage*) {});
}

bool HasShape(const CBufferedImage& image, const CXRect& rect)
{
    // The unsigned image sizes are widened to 64 bits, so a rectangle with a negative width or
    // height can't match by wrapping around.
    return image.fData != nullptr && image.fSamplesPerPixel == 3 && int64_t(image.fWidth) == rect.GetWidth() &&
           int64_t(image.fHeight) == rect.GetHeight();
}

}  // namespace

CDustFilter::CDustFilter(tDustPoints spots, int32_t temperature, bool lensCorrection, int32_t lensType,
                         int32_t aperture, double distance, double pixelPitch, bool useGainMaps,
                         std::shared_ptr<sRawDescription> description, CTaskQueues* progress)
    : CImageFilter("dust", 1.0, progress), fUseGainMaps(useGainMaps)
{
    // The full size is set even when there are no spots, because GetSourceRect falls back on it
    // without a context.
    if (description != nullptr) {
        fFullWidth = description->GetWidth();
        fFullHeight = description->GetHeight();
    }
    // Without spots the colour matrix, orientation, sensor type and lens correction are not set
    // up; FilterResult passes the image through before it would need them.
    if (spots.empty())
        return;
    if (description != nullptr) {
        fColorMatrix = GetDustColorMatrix(5000, description->ccdType, description->irFilter, 0);
        fOrientation = description->orientation;
        fSensorType = description->ccdType;
    }
    fSpots = std::move(spots);
    if (lensCorrection) {
        sDustLensParams params;
        params.first = temperature;
        params.second = lensType;
        params.third = aperture;
        params.fullWidth = fFullWidth;
        params.fullHeight = fFullHeight;
        params.firstReal = distance;
        params.secondReal = pixelPitch;
        params.orientation = fOrientation;
        params.description = description.get();
        fLensCorrection = NewDustLensCorrection(params);
    }
}

CDustFilter::~CDustFilter() = default;

// Returns four distances in the fields of a rectangle, not an area: how far the spots reach past
// each edge of rect. Each side keeps the largest reach of any spot.
CXRect GetDustMargins(const tDustPoints& spots, const CXRect& rect)
{
    CXRect margins;
    for (const CDustPoint& spot : spots) {
        // The reach is 1.2 times the radius. A spot of radius 50 lying 20 pixels inside the left
        // edge gives 60 - 20 = 40 pixels of left margin; one lying 70 pixels inside gives a
        // negative value and adds nothing.
        const double a = spot.GetRadius() * double(1.2f);
        const int32_t left = int32_t(a - (spot.GetX() - rect.left));
        const int32_t right = int32_t(a - (rect.right - spot.GetX()));
        const int32_t top = int32_t(a - (spot.GetY() - rect.top));
        const int32_t bottom = int32_t(a - (rect.bottom - spot.GetY()));
        if (left > 0)
            margins.left = std::max(margins.left, left);
        if (right > 0)
            margins.right = std::max(margins.right, right);
        if (top > 0)
            margins.top = std::max(margins.top, top);
        if (bottom > 0)
            margins.bottom = std::max(margins.bottom, bottom);
    }
    return margins;
}

CXRect CDustFilter::GetSourceRect(const CXRect& rect)
{
    CXRect result = rect;
    // With gain maps the source is exactly rect, as each pixel is corrected without its
    // surroundings being requested.
    if (!fUseGainMaps) {
        const CFilterContext* context = GetContext();
        const int32_t width = context != nullptr ? context->fWidth : fFullWidth;
        const int32_t height = context != nullptr ? context->fHeight : fFullHeight;
        // Always from the stage's own list, so that asking twice gives the same answer.
        fWorkingSpots =
            TransformDustPoints(fLensCorrection.get(), fSpots, rect, fOrientation, fSensorType, width, height);
        if (!fWorkingSpots.empty()) {
            const CXRect m = GetDustMargins(fWorkingSpots, rect);
            // With rect.left at 100 and a left margin of 40, the source starts at 100 - 10 - 40 =
            // 50. The result is not clipped to the image here.
            result = CXRect(rect.left - kSourceMargin - m.left, rect.top - kSourceMargin - m.top,
                            rect.right + m.right + kSourceMargin, rect.bottom + m.bottom + kSourceMargin);
        }
    }
    // FilterResult needs this to check the source's shape and to find rect inside it.
    fSourceRect = result;
    return result;
}

std::shared_ptr<CBufferedImage> CDustFilter::FilterResult(CXRect rect, std::shared_ptr<CBufferedImage> source,
                                                          CBufferedImage* output)
{
    if (source == nullptr)
        return nullptr;
    const tDustPoints& spots = fUseGainMaps ? fSpots : fWorkingSpots;
    const CXRect& sourceRect = fUseGainMaps ? rect : fSourceRect;
    // An output of the wrong shape is dropped rather than partly filled, so callers have to use
    // the returned image and not assume that output was written.
    if (output != nullptr && !HasShape(*output, rect)) {
        DebugLog("CDustFilter::FilterResult() output %ux%u does not hold %s; the stage's own result is returned",
                 output->fWidth, output->fHeight, rect.ToShortString().c_str());
        output = nullptr;
    }
    if (spots.empty() || !HasShape(*source, sourceRect)) {
        if (!spots.empty())
            DebugLog("Error! CDustFilter::FilterResult() source %ux%u of %u samples does not hold %s; dust left",
                     source->fWidth, source->fHeight, source->fSamplesPerPixel, sourceRect.ToShortString().c_str());
        // The uncorrected source is copied only if it covers rect exactly; otherwise it is
        // returned itself, even when an output was given.
        if (output == nullptr || !HasShape(*source, rect))
            return source;
        CopyRows(*source, 0, 0, *output, rect);
        return Unowned(output);
    }

    if (fUseGainMaps) {
        const CFilterContext* context = GetContext();
        sDustBufferFrame frame;
        frame.width = rect.GetWidth();
        frame.height = rect.GetHeight();
        frame.left = rect.left;
        frame.top = rect.top;
        frame.fullWidth = fFullWidth;
        frame.fullHeight = fFullHeight;
        frame.orientation = fOrientation;
        frame.sensorType = fSensorType;
        frame.imageWidth = context != nullptr ? context->fWidth : fFullWidth;
        frame.imageHeight = context != nullptr ? context->fHeight : fFullHeight;
        // The stride is counted in samples here, but in bytes for CDust below.
        frame.samplesPerRow = source->fSamplesPerRow;
        ApplyDustGainMaps(spots, source->fData, frame);
        if (output == nullptr)
            return source;
        CopyRows(*source, 0, 0, *output, rect);
        return Unowned(output);
    }

    // The whole enlarged source is corrected in place, and only the part inside rect is copied out
    // afterwards.
    CDust dust(sourceRect, source->fData, fColorMatrix, 3, int32_t(source->fSamplesPerRow * sizeof(uint16_t)));
    dust.SetThreadCount(fThreads);
    dust.RemoveDust(spots);
    std::shared_ptr<CBufferedImage> result;
    if (output != nullptr) {
        result = Unowned(output);
    } else {
        result = CBufferedImage::New(uint32_t(rect.GetWidth()), uint32_t(rect.GetHeight()), 3);
        if (result == nullptr)
            return nullptr;
    }
    // The offset of rect within the source: with rect.left at 100 and sourceRect.left at 50,
    // copying starts at column 50.
    CopyRows(*source, rect.left - sourceRect.left, rect.top - sourceRect.top, *result, rect);
    return result;
}

namespace {

const std::vector<std::shared_ptr<CDustPointValues>>* SpotArgument(const CStageArgs& args)
{
    const sStageArg* arg = args.Find("dustPoints");
    if (arg == nullptr)
        return nullptr;
    const void* const* pointer = std::get_if<const void*>(&arg->value);
    // The argument carries an untyped pointer, so whoever fills "dustPoints" must pass the address
    // of exactly this vector type; the cast can't check it.
    return pointer != nullptr ? static_cast<const std::vector<std::shared_ptr<CDustPointValues>>*>(*pointer)
                              : nullptr;
}

std::shared_ptr<CImageFilter> MakeDustFilter(const CStageArgs& args)
{
    tDustPoints spots;
    if (const auto* values = SpotArgument(args)) {
        for (const auto& value : *values)
            if (value != nullptr)
                spots.push_back(ToDustPoint(*value));
    }
    return std::make_shared<CDustFilter>(
        std::move(spots), int32_t(args.GetNumber("temperature")), args.GetNumber("LensCorrection") != 0,
        int32_t(args.GetNumber("VLensType")), int32_t(args.GetNumber("LensAperture")), args.GetNumber("VLensDistance"),
        args.GetNumber("pixelPitch"), args.GetNumber("lensByte") != 0, args.fDescription, args.fProgress);
}

// The process-buffer task server's estimation: one window per spot, each of the spot's window
// size, and the maps copied back into the spots.
ResultCode EstimateDustWindows(std::vector<uint16_t*>& buffers, int32_t width, int32_t height,
                               std::vector<std::shared_ptr<CDustPointValues>>& points, int32_t channels)
{
    // There may be more spots than buffers; the surplus ones are left alone.
    if (buffers.empty() || points.size() < buffers.size()) {
        DebugLog("Error! EstimateDustWindows() %zu buffers for %zu spots", buffers.size(), points.size());
        return kVarERROR;
    }
    tDustPoints spots;
    for (size_t i = 0; i < buffers.size(); ++i) {
        if (points[i] == nullptr) {
            DebugLog("Error! EstimateDustWindows() spot %zu is missing", i);
            return kVarERROR;
        }
        spots.push_back(ToDustPoint(*points[i]));
        const int32_t side = spots.back().GetWindowSize();
        // Windows are square, and one width and height serve all buffers, so every spot used must
        // need the same window size.
        if (side <= 0 || side != width || side != height) {
            DebugLog("Error! EstimateDustWindows() spot %zu needs a window of %d pixels, the buffer is %dx%d", i, side,
                     width, height);
            return kVarERROR;
        }
    }
    // The maps go into the local copies first, so a failure up to here leaves the caller's points
    // unchanged.
    const ResultCode result = ComputeDustGainMaps(buffers, spots, channels);
    if (result != kVarOK)
        return result;
    for (size_t i = 0; i < spots.size(); ++i) {
        // A point that can hold a map is updated in place, visible to everyone sharing it. Any
        // other is replaced in the vector by a new CDustPoint, while other holders keep the old
        // object.
        if (auto* own = dynamic_cast<CDustPoint*>(points[i].get())) {
            uint32_t count = 0;
            const float* map = spots[i].GetGainMap(count);
            own->SetGainMap(map, count);
        } else {
            points[i] = std::make_shared<CDustPoint>(spots[i]);
        }
    }
    return kVarOK;
}

}  // namespace

void RegisterDustServices()
{
    // The functions registered here are local to their translation unit, so other code reaches
    // them through these pointers.
    SetDustPointMaker([] { return std::make_unique<CDustPoint>(); });
    RegisterStageConstructor("CDustFilter", &MakeDustFilter);
    SetDustRemovalService(&EstimateDustWindows);
}
