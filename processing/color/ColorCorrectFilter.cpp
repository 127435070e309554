/*
 * Runs two pixel stages, colour correction and grey conversion, and registers the constructors
 * that build them, along with the selective colour stage, from named stage arguments. Both filters
 * first clip the requested rectangle with OverlapOfRect, then walk rows and columns from 0. The
 * correcting filter builds a fresh correction object for each rectangle, feeds it the shared
 * calibration and exposure factor, and applies it row by row over pixels already in the target.
 * The grey filter needs no setup and writes into the caller's image or one it allocates. A stage
 * that gets unsuitable samples logs the fact and hands the source back.
 */
#include "processing/color/ColorCorrectFilter.h"

#include "core/foundation/DebugManager.h"
#include "core/image/BufferedImage.h"
#include "processing/color/CLCalibration.h"
#include "processing/color/ColorTempConversion.h"
#include "processing/color/RawColorCorrection.h"
#include "processing/color/SelectiveColorFilter.h"
#include "processing/core/StageTable.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <variant>

namespace {

// Index under which the exposure adjustment is looked up, both when asking whether layers touch
// the rectangle and when fetching their values; the two calls must agree.
constexpr int32_t kExposureParameter = 0;
// Largest 14-bit value, 2^14 - 1, used as the ceiling for grey samples although they are stored in
// 16 bits.
constexpr int32_t kMax14 = 16383;

}  // namespace

// Only the size of rect counts here: the result starts at 0,0 whatever rect.left and rect.top are.
// A 100x50 request on an 80x60 source with no destination gives 0,0,80,50 and a warning. An
// inverted rectangle counts as empty, so callers' loops run zero times.
CXRect OverlapOfRect(const char* caller, const CXRect& rect, const CBufferedImage& source,
                     const CBufferedImage* destination)
{
    // The subtraction is done in 64 bits because the difference of two extreme int32 edges does
    // not fit in 32.
    const int64_t wantW = std::max<int64_t>(0, int64_t(rect.right) - rect.left);
    const int64_t wantH = std::max<int64_t>(0, int64_t(rect.bottom) - rect.top);
    int64_t w = std::min<int64_t>(wantW, source.fWidth), h = std::min<int64_t>(wantH, source.fHeight);
    if (destination != nullptr) {
        w = std::min<int64_t>(w, destination->fWidth);
        h = std::min<int64_t>(h, destination->fHeight);
    }
    // Comparing with the wanted size, not with the images, keeps the log quiet for rectangles
    // smaller than the images.
    if (w != wantW || h != wantH)
        DebugLog("Warning! %s rectangle %lldx%lld reaches past the image (%ux%u): %lldx%lld done", caller,
                 static_cast<long long>(wantW), static_cast<long long>(wantH), source.fWidth, source.fHeight,
                 static_cast<long long>(w), static_cast<long long>(h));
    return CXRect(0, 0, int32_t(w), int32_t(h));
}

// ---- Colour correction --------------------------------------------------------------------------

CColorCorrectFilter::CColorCorrectFilter(const CVector3& gains, int32_t sensorType, int32_t variant, int32_t gradation,
                                         int32_t mode, double exposureFactor, int32_t outputSpace, bool localExposure,
                                         const CCLCalibration* calibration, CTaskQueues* progress)
    : CImageFilter("colorCorrect", 2, progress), fGains(gains), fSensorType(sensorType), fVariant(variant),
      fGradation(gradation), fMode(mode),
      fCalibration(calibration != nullptr ? std::make_unique<CCLCalibration>(*calibration) : nullptr),
      fOutputSpace(outputSpace), fExposureFactor(exposureFactor), fLocalExposure(localExposure)
{
}

// Defined here, where CCLCalibration is a complete type; the header only forward-declares it, and
// unique_ptr cannot delete an incomplete type.
CColorCorrectFilter::~CColorCorrectFilter() = default;

void CColorCorrectFilter::DoubleSamples(uint16_t* destination, const uint16_t* source, size_t count)
{
    // Saturates: a wrapped sample would turn the brightest parts of the debug image dark.
    for (size_t i = 0; i < count; ++i)
        destination[i] = uint16_t(std::min<uint32_t>(uint32_t(source[i]) * 2, 65535));
}

// Fetches the layers' values in EV and turns them into linear factors in the same buffer. With
// factor 1.5, a pixel at +1 EV gets 2 x 1.5 = 3, and one at 0 EV gets 1.5.
std::vector<float> CColorCorrectFilter::MakeExposureMap(const CFilterContext* context, const CXRect& rect,
                                                        double factor)
{
    // The cheap question comes first, so rectangles no layer touches never pay for the transforms.
    if (!IsLocalAdjustmentUsed(context, kExposureParameter, rect))
        return {};
    std::vector<float> map = ApplyReverseTransforms(context, kExposureParameter, 1, rect);
    // The caller indexes the map by row and stride, so a map of another size would be read out of
    // step or past its end; it is dropped instead.
    const size_t expected = size_t(std::max(0, rect.right - rect.left)) * size_t(std::max(0, rect.bottom - rect.top));
    if (map.size() != expected) {
        if (!map.empty())
            DebugLog("Error! CColorCorrectFilter::MakeExposureMap() %zu values for %zu pixels: no local exposure",
                     map.size(), expected);
        return {};
    }
    for (float& v : map) {
        // A huge or NaN EV would give an infinite or NaN factor; such a pixel falls back to the
        // global factor, as if no layer covered it.
        const float f = std::exp2(v) * float(factor);
        v = std::isfinite(f) ? f : float(factor);
    }
    return map;
}

std::shared_ptr<CBufferedImage> CColorCorrectFilter::FilterResult(CXRect rect, std::shared_ptr<CBufferedImage> source,
                                                                  CBufferedImage* output)
{
    if (source == nullptr || source->fData == nullptr)
        return nullptr;
    // Without an output the source is its own target, and the comparisons of the two pointers
    // below choose between in-place work and a copy.
    CBufferedImage* target = output != nullptr ? output : source.get();
    // The correction's rows are packed RGB triplets.
    if (source->fSamplesPerPixel != 3 || target->fSamplesPerPixel != 3 || target->fData == nullptr) {
        DebugLog("Error! CColorCorrectFilter::FilterResult() %u and %u samples per pixel: RGB needed, image kept",
                 source->fSamplesPerPixel, target->fSamplesPerPixel);
        return source;
    }
    const CXRect area = OverlapOfRect("CColorCorrectFilter::FilterResult()", rect, *source, target);
    const int32_t width = area.right, height = area.bottom;
    // The caller keeps ownership of output: the empty deleter lets it travel as a shared_ptr
    // without being freed when the last reference goes.
    std::shared_ptr<CBufferedImage> result =
        target == source.get() ? source : std::shared_ptr<CBufferedImage>(target, [](CBufferedImage*) {});

    // The debug form replaces the whole correction and returns early. It also works in place,
    // since each sample is read and written at the same index.
    if (IsDebugKeySet("CCFDummy")) {
        for (int32_t y = 0; y < height; ++y)
            DoubleSamples(target->GetPixelPtr(0, y), source->GetPixelPtr(0, y), size_t(width) * 3);
        return result;
    }
    // Copying before correcting means that every early exit below, a missing correction or a
    // cancel, leaves source pixels in the target and not whatever the output held before.
    if (target != source.get())
        for (int32_t y = 0; y < height; ++y)
            CRawColorCorrection::CopyPixels(target->GetPixelPtr(0, y), source->GetPixelPtr(0, y), width);

    // The map is made over the rectangle the chain asked for; rows of its width.
    std::vector<float> map;
    if (fLocalExposure)
        map = MakeExposureMap(fContext, rect, fExposureFactor);
    // Stride of the requested rectangle, not of the clipped area: if 100 columns were asked for
    // and 80 exist, row 2 of the map still starts at value 200.
    const size_t mapStride = size_t(std::max(0, rect.right - rect.left));

    int32_t temperature = 5000;
    double tint = 0;
    // Fills temperature and tint from the gains; only the temperature is used further on, to build
    // the correction.
    CalculateTemperatureFromGains(fSensorType, fVariant, fGains, temperature, tint, false);
    std::unique_ptr<CRawColorCorrection> correction = CreateRawColorCorrection(
        fSensorType, fVariant, fGradation, fMode, fCalibration.get(), fOutputSpace, double(temperature));
    if (correction == nullptr) {
        // exchange returns the previous value, so when several threads fail at the same moment
        // exactly one of them sees false and logs.
        if (!fReportedNoCorrection.exchange(true))
            DebugLog("Error! CColorCorrectFilter::FilterResult() no colour correction for sensor %d variant %d: "
                     "the pixels stay uncorrected",
                     fSensorType, fVariant);
        return result;
    }
    correction->SetCalibration(fCalibration.get());
    correction->SetLinearizationGain(fExposureFactor);
    for (int32_t y = 0; y < height; ++y) {
        // Checked once per row, so a row is either fully corrected or untouched.
        if (IsCancelled())
            break;
        uint16_t* row = target->GetPixelPtr(0, y);
        // Input and output are the same row, which already holds the source pixels. A null map
        // pointer stands for no per-pixel factors, leaving the gain set above to act alone.
        correction->Apply(row, row, width, map.empty() ? nullptr : map.data() + size_t(y) * mapStride);
    }
    return result;
}

// ---- Grey ---------------------------------------------------------------------------------------

CGrayscaleFilter::CGrayscaleFilter(CTaskQueues* progress, double red, double green, double blue)
    : CImageFilter("grayscale", 0.1, progress), fRed(red), fGreen(green), fBlue(blue)
{
}

// The destructor has nothing of its own to release; the weights are plain numbers.
CGrayscaleFilter::~CGrayscaleFilter() = default;

// Rounds after dividing by 100, so the weights act as percentages. With weights 30, 59 and 11, the
// pixel 1000, 2000, 500 gives 153500 / 100 = 1535. Weights that add up to more than 100 can push
// bright pixels into the ceiling.
uint16_t CGrayscaleFilter::Grey(uint16_t r, uint16_t g, uint16_t b) const
{
    const double v = std::round((r * fRed + g * fGreen + b * fBlue) / 100);
    // Written as a negated test so that NaN also ends up at 0, along with negative sums from
    // negative weights; converting either to uint16_t directly would be undefined or meaningless.
    if (!(v > 0))
        return 0;
    return uint16_t(std::min<double>(v, kMax14));
}

// Unlike the colour correction, this accepts more than three samples per pixel and steps through
// source and result with their own sample counts, so the two may differ.
std::shared_ptr<CBufferedImage> CGrayscaleFilter::FilterResult(CXRect rect, std::shared_ptr<CBufferedImage> source,
                                                               CBufferedImage* output)
{
    if (source == nullptr || source->fData == nullptr)
        return nullptr;
    if (source->fSamplesPerPixel < 3) {
        DebugLog("Error! CGrayscaleFilter::FilterResult() %u samples per pixel: RGB needed, image kept",
                 source->fSamplesPerPixel);
        return source;
    }
    const uint32_t rw = uint32_t(std::max(0, rect.right - rect.left)), rh = uint32_t(std::max(0, rect.bottom - rect.top));
    std::shared_ptr<CBufferedImage> result;
    // An output of another size or with fewer than three samples is left alone and a new image is
    // returned, so callers must use the returned image and not assume output was filled.
    if (output != nullptr && output->fData != nullptr && output->fWidth == rw && output->fHeight == rh &&
        output->fSamplesPerPixel >= 3)
        result = std::shared_ptr<CBufferedImage>(output, [](CBufferedImage*) {});
    else
        result = CBufferedImage::New(rw, rh, 3);
    if (result == nullptr || result->fData == nullptr)
        return nullptr;
    const CXRect area = OverlapOfRect("CGrayscaleFilter::FilterResult()", rect, *source, result.get());
    // Where the source does not cover the rectangle, the loop below leaves pixels unwritten;
    // clearing first makes them black instead of leftover memory.
    if (area.right != int32_t(rw) || area.bottom != int32_t(rh))
        for (uint32_t y = 0; y < rh; ++y)
            std::memset(result->GetPixelPtr(0, int32_t(y)), 0, size_t(rw) * result->fSamplesPerPixel * sizeof(uint16_t));
    for (int32_t y = 0; y < area.bottom; ++y) {
        const uint16_t* in = source->GetPixelPtr(0, y);
        uint16_t* out = result->GetPixelPtr(0, y);
        // The grey value is computed from all three inputs before any of the outputs is stored.
        // Samples after the third are not written here.
        for (int32_t x = 0; x < area.right; ++x, in += source->fSamplesPerPixel, out += result->fSamplesPerPixel)
            out[0] = out[1] = out[2] = Grey(in[0], in[1], in[2]);
    }
    return result;
}

// ---- Stage table --------------------------------------------------------------------------------

namespace {

// Gives null both when the label is absent and when its value is of another kind. The pointer
// carries no type, so the caller must cast it to exactly the type that was stored.
const void* ObjectArg(const CStageArgs& args, const char* label)
{
    const sStageArg* arg = args.Find(label);
    const void* const* value = arg != nullptr ? std::get_if<const void*>(&arg->value) : nullptr;
    return value != nullptr ? *value : nullptr;
}

// Neutral gains of 1 stand in when the argument is missing or is no vector.
CVector3 GainsArg(const CStageArgs& args)
{
    const sStageArg* arg = args.Find("gains");
    const CVector3* value = arg != nullptr ? std::get_if<CVector3>(&arg->value) : nullptr;
    return value != nullptr ? *value : CVector3(1, 1, 1);
}

// Missing arguments fall back to the defaults given here, and any nonzero "layers" switches local
// exposure on.
std::shared_ptr<CImageFilter> MakeColorCorrectFilter(const CStageArgs& args)
{
    // The chain hands the process parameters' calibration record on as it holds it; only a
    // full closed-loop calibration drives the correction.
    const auto* values = static_cast<const CCLCalibrationValues*>(ObjectArg(args, "closedLoop"));
    // The void pointer must first become the base type it was stored as; only then can
    // dynamic_cast check for the full calibration. It yields null for a plain record and for a
    // null pointer, and the warning separates the two.
    const auto* calibration = dynamic_cast<const CCLCalibration*>(values);
    if (values != nullptr && calibration == nullptr)
        DebugLog("Warning! MakeColorCorrectFilter() the closed-loop record is no calibration: none used");
    return std::make_shared<CColorCorrectFilter>(
        GainsArg(args), int32_t(args.GetNumber("sensorType", 0)), int32_t(args.GetNumber("colorVariant", 0)),
        int32_t(args.GetNumber("FilmCurve", 2)), int32_t(args.GetNumber("ColorModel", 0)),
        args.GetNumber("exposureFactor", 1.0), int32_t(args.GetNumber("ColorWorkingSpace", 0)),
        args.GetNumber("layers", 0) != 0, calibration, args.fProgress);
}

}  // namespace

// Must run before the stage table is asked for any of these names.
void RegisterColorRenderStages()
{
    RegisterStageConstructor("CColorCorrectFilter", MakeColorCorrectFilter);
    RegisterStageConstructor("CGrayscaleFilter", [](const CStageArgs& args) -> std::shared_ptr<CImageFilter> {
        return std::make_shared<CGrayscaleFilter>(args.fProgress, args.GetNumber("mix1", 100),
                                                  args.GetNumber("mix2", 100), args.GetNumber("mix3", 100));
    });
    // The entries list is optional; without it the filter gets an empty list and works from the
    // two numbers alone.
    RegisterStageConstructor("CSelectiveColorFilter", [](const CStageArgs& args) -> std::shared_ptr<CImageFilter> {
        const auto* entries = static_cast<const std::vector<sHueRange>*>(ObjectArg(args, "entries"));
        return std::make_shared<CSelectiveColorFilter>(entries != nullptr ? *entries : std::vector<sHueRange>(),
                                                       int32_t(args.GetNumber("Saturation", 0)),
                                                       int32_t(args.GetNumber("Vibrancy", 0)), args.fProgress);
    });
}
