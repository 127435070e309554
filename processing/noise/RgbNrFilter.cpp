/*
 * Turns capture settings into noise-reduction parameters, then filters one rectangle at a time.
 * The constructor fixes biases, noise level, kernel and margins in that order, because each step
 * feeds the next; debug keys override the biases chosen for the sensor. For a request, Filter
 * calls GetSourceRect first, which leaves the extra margin in fExtraMargin, then pulls the larger
 * source rectangle, runs the reduction and cuts the surplus off. Without a reduction object the
 * source image is handed on unchanged. MakeRgbNrFilter maps labelled stage arguments onto the
 * constructor and is reached through the stage table.
 */
#include "processing/noise/RgbNrFilter.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/PlatformUtilities.h"
#include "core/image/BufferedImage.h"
#include "processing/core/StageTable.h"
#include "processing/noise/NoiseInterface.h"
#include "processing/noise/RGBNoiseReduction.h"

#include <algorithm>
#include <cmath>

namespace {

// The result matters beyond a label: six shots give 7, which the constructor tests to raise the
// bias by 4. An unlisted count is traced and falls back to 0, the single-shot value.
int32_t CaptureKind(int32_t shots)
{
    switch (shots) {
    case 1:
        return 0;
    case 4:
        return 1;
    case 6:
        return 7;
    case 16:
        return 2;
    default:
        DebugTrace("unknown Capture using %d shots", shots);
        return 0;
    }
}

// An unset key and a key set to 0 give the same result.
int32_t KeyInt(const char* key)
{
    return IsDebugKeySet(key) ? CNoiseReduction::ClampToInt(GetDebugValue(key)) : 0;
}

// The step of a sensor-specific kernel: from k / 8 down to a divisor of the kernel.
int32_t KernelStep(int32_t k, int32_t kernel)
{
    int32_t step = std::max(1, k / 8);
    // Counting down ends at 1 at the latest, so the step always divides the kernel. With k = 35
    // and kernel = 34 it starts at 4, rejects 4 and 3, and stops at 2.
    while (step > 1 && kernel % step != 0)
        --step;
    return step;
}

}  // namespace

CRgbNrFilter::CRgbNrFilter(int32_t noiseFilterBias, int32_t blackLevel, int32_t shotCount, int32_t sensorType,
                           int32_t highlightRecovery, double blackSd, double gain, double analogGain,
                           double exposureMs, double integrationMs, int32_t backType, int32_t* maxValueOut,
                           CTaskQueues* progress)
    : CImageFilter("RgbNr", 1, progress),
      fAnalogGain(analogGain),
      fSensorType(sensorType),
      fExposureTime(exposureMs),
      fIntegrationTime(integrationMs),
      fCaptureKind(CaptureKind(shotCount)),
      fBlackSd(blackSd),
      fBlackLevel(blackLevel)
{
    fLogLevel = KeyInt("LogNR");
    // Either key turns the vector path off, and the single-shot sensor cases below do so
    // regardless of the keys.
    bool simd = GetSimdEnabled() && !IsDebugKeySet("noSimd") && !IsDebugKeySet("noSimdRgbNr");
    double a = 1;
    double b = 3;
    double g = gain;
    const bool single = shotCount == 1;
    if (single && (sensorType == 15 || sensorType == 17)) {
        b = backType == 66 ? 0.5 : 2.0;
        simd = false;
    } else if (single && sensorType == 18) {
        // The bias falls with the root of the analog gain: a gain of 4 gives 0.2 / 2 = 0.1. A gain
        // of zero or less counts as 1, which keeps the root and the division valid. Setting g to 1
        // also replaces the caller's gain in the noise level, the sign shift and the reduction
        // itself.
        b = 0.2;
        a = 0.2 / std::sqrt(analogGain > 0 ? analogGain : 1.0);
        g = 1;
        simd = false;
    }
    // These overrides come after the sensor cases, so a key that is set wins over them.
    // "rgbNrBias" replaces the floating-point factor a, "RgbFilterBias" the integer bias.
    int32_t bias = noiseFilterBias;
    if (IsDebugKeySet("rgbNrBias"))
        a = GetDebugValue("rgbNrBias");
    if (IsDebugKeySet("RgbFilterBias"))
        bias = CNoiseReduction::ClampToInt(GetDebugValue("RgbFilterBias"));
    if (IsDebugKeySet("rgbColorDiffBias"))
        b = GetDebugValue("rgbColorDiffBias");
    fWhichNr = KeyInt("WhichNr");
    fNrBias = a;
    fColorDiffBias = b;
    // A deviation below 1 is replaced by one computed from sensor, exposure and gain. This must
    // precede GetNoiseLevel, which takes fBlackSd as input.
    if (fBlackSd < 1) {
        const double stored = fBlackSd;
        fBlackSd = CNoiseInterface::GetBlackSd(&stored, 1, sensorType, 1, true, exposureMs, integrationMs,
                                               analogGain, -274);
        if (fLogLevel > 2)
            DebugTrace("fixing BlackStandardDeviation=%g in CRgbNrFilter()", fBlackSd);
    }
    const double noise = CNoiseInterface::GetNoiseLevel(fBlackSd, g, analogGain, exposureMs, integrationMs,
                                                        shotCount, backType, sensorType, false, fLogLevel);
    const bool signShift = CNoiseInterface::GetSignShift(g, g, highlightRecovery, 3);
    const bool planar = IsDebugKeySet("UsePlanarLoop");
    // Values 1 and 2 leave fRgbNr null, so the methods that use it test for that first.
    if (fWhichNr != 1 && fWhichNr != 2) {
        fRgbNr = std::make_unique<CRGBNoiseReduction>(blackLevel, bias + (fCaptureKind == 7 ? 4 : 0), signShift,
                                                      maxValueOut, progress, noise, exposureMs, g, analogGain,
                                                      simd, !planar);
        fRgbNr->SetupParameters(a, b);
        if (single) {
            if (sensorType == 15 || sensorType == 17)
                SetupSonyParameters(g);
            else if (sensorType == 18)
                SetupQuinParameters();
            if (fLogLevel > 1)
                DebugTrace("Single Shot RGB Nr");
        }
        // The margins are calculated last, once the general parameters and any sensor-specific
        // kernel are in place; GetSourceRect reads them for each request.
        fRgbNr->CalcMarginX();
        fRgbNr->CalcMarginY();
    }
}

CRgbNrFilter::~CRgbNrFilter() = default;

// Requires a non-null fRgbNr, which both callers check. A false diffColor leaves the flag as it
// was rather than clearing it.
void CRgbNrFilter::SetKernel(int32_t kernel, int32_t step, bool diffColor)
{
    fRgbNr->fStepX = fRgbNr->fStepY = step;
    fRgbNr->fKernelSizeX = fRgbNr->fKernelSizeY = fRgbNr->fMarginX = fRgbNr->fMarginY = kernel;
    if (diffColor)
        fRgbNr->fUseRGBDiffColor = true;
}

bool CRgbNrFilter::SetupSonyParameters(double gain)
{
    if (fRgbNr == nullptr)
        return false;
    const double root = std::sqrt(fAnalogGain > 0 ? fAnalogGain : 1.0);
    // The scale is 4 per unit of root plus gain. Analog gain 1 with gain 1 gives 8.49, raised to
    // 16; 16 with 16 gives 80.49, cut to 64. The lower bound also keeps k / 8 at 2 or more.
    const int32_t k = std::clamp(CNoiseReduction::ClampToInt((root + gain) * 64 * 0.0625 + 0.49), 16, 64);
    const int32_t kernel = k & ~1;
    const int32_t step = KernelStep(k, kernel);
    if (fLogLevel > 2)
        DebugTrace("SetupSonyParameters() calculated kernSize=%d skip=%d", kernel, step);
    SetKernel(kernel, step, true);
    return true;
}

bool CRgbNrFilter::SetupQuinParameters()
{
    if (fRgbNr == nullptr)
        return false;
    const double root = std::sqrt(fAnalogGain > 0 ? fAnalogGain : 1.0);
    // Kernels stay within what an image side can hold.
    const int32_t k = std::clamp(CNoiseReduction::ClampToInt(root * 64 / 5.656854249492381 + 0.49), 16,
                                 CNoiseReduction::kMaxKernelSize);
    // Clearing the lowest bit makes the kernel even, so KernelStep, starting at 2 or more, never
    // drops below 2. Analog gain 1 gives about 11.8, hence k = 16, kernel 16 and step 2.
    const int32_t kernel = k & ~1;
    const int32_t step = KernelStep(k, kernel);
    if (fLogLevel > 3)
        DebugTrace("SetupQuinParameters() calculated kernSize=%d skip=%d", kernel, step);
    SetKernel(kernel, step, false);
    return true;
}

CXRect CRgbNrFilter::GetSourceRect(const CXRect& rect)
{
    // Other values from 3 up do have a reduction object but get no margins here, so Filter then
    // works in place on the source image.
    if (fWhichNr >= 1 || fRgbNr == nullptr)
        return rect;
    const int64_t w = int64_t(rect.right) - rect.left;
    const int64_t h = int64_t(rect.bottom) - rect.top;
    // A width of 100 leaves 4 over and gets a margin of 4, so margin plus width is 104, a multiple
    // of 8. The inner "+ 8) % 8" keeps the remainder non-negative for an inverted rectangle, which
    // Filter rejects only later.
    fExtraMargin.x = w % 8 == 0 ? 0 : int32_t(8 - (w % 8 + 8) % 8);
    fExtraMargin.y = h % 8 == 0 ? 0 : int32_t(8 - (h % 8 + 8) % 8);
    const int32_t mx = IsDebugKeySet("ignoreRgbNRMarginX") ? 0 : fRgbNr->fMarginX;
    const int32_t my = IsDebugKeySet("ignoreRgbNRMarginY") ? 0 : fRgbNr->fMarginY;
    if (IsDebugKeySet("NoExtraRgbNRMargin"))
        fExtraMargin = CXPoint(0, 0);
    CXRect q = rect;
    // Negative insets grow the rectangle, by the full amount on both sides: width 100 with kernel
    // margin 16 and extra margin 4 becomes 140.
    q.Inset(-(mx + fExtraMargin.x), -(my + fExtraMargin.y));
    return q;
}

std::shared_ptr<CBufferedImage> CRgbNrFilter::Filter(CXRect rect, CBufferedImage* output, CBufferedImage* reserved,
                                                     CFilterContext* context)
{
    if (fSource == nullptr || IsCancelled())
        return nullptr;
    const CXRect q = GetSourceRect(rect);
    // The caller's output is not passed down, since the source rectangle is usually larger; the
    // result is delivered into it at the end.
    std::shared_ptr<CBufferedImage> source = fSource->Filter(q, nullptr, reserved, context);
    if (source == nullptr || source->fData == nullptr || IsCancelled())
        return nullptr;
    // Sizes are taken in 64 bits so that extreme coordinates cannot overflow the subtraction.
    const int64_t qw = int64_t(q.right) - q.left;
    const int64_t qh = int64_t(q.bottom) - q.top;
    if (source->fSamplesPerPixel != 3 || int64_t(source->fWidth) < qw || int64_t(source->fHeight) < qh ||
        rect.right <= rect.left || rect.bottom <= rect.top) {
        DebugLog("Error! CRgbNrFilter::Filter() source %ux%u with %u samples per pixel for (%d,%d,%d,%d)",
                 source->fWidth, source->fHeight, source->fSamplesPerPixel, q.left, q.top, q.right, q.bottom);
        return nullptr;
    }
    std::shared_ptr<CBufferedImage> out = source;
    if (fRgbNr != nullptr) {
        const CXPoint e = fExtraMargin;
        CXRect area = rect;
        // Equal rectangles mean no margins, and the source image serves as both input and output.
        // Otherwise the target holds the request plus the extra margin only: for the 140-wide
        // source above it is 108 wide, and the kernel margin exists just in the input.
        if (!(q == rect)) {
            area.Inset(-e.x, -e.y);
            out = CBufferedImage::New(uint32_t(area.right - area.left), uint32_t(area.bottom - area.top), 3);
            if (out == nullptr || out->fData == nullptr)
                return nullptr;
        }
        const bool ok = fRgbNr->Run(source->fData, q, int32_t(source->fSamplesPerRow), out->fData, area,
                                    int32_t(out->fSamplesPerRow)) != 0;
        // Cancellation is tested before the result, so a cancelled run is not logged as a failure.
        if (IsCancelled())
            return nullptr;
        if (!ok) {
            DebugLog("Error! CRgbNrFilter::Filter() RGB noise reduction of (%d,%d,%d,%d) failed", rect.left,
                     rect.top, rect.right, rect.bottom);
            return nullptr;
        }
        // With a zero extra margin the new image already has the requested size and needs no crop.
        if (out != source && (e.x != 0 || e.y != 0)) {
            if (fLogLevel > 8)
                DebugTrace("CRgbNrFilter added %d,%d extramargin", e.x, e.y);
            const uint32_t w = uint32_t(rect.right - rect.left);
            const uint32_t h = uint32_t(rect.bottom - rect.top);
            std::shared_ptr<CBufferedImage> crop = CBufferedImage::New(w, h, 3);
            if (crop == nullptr || crop->fData == nullptr)
                return nullptr;
            for (uint32_t i = 0; i < h; ++i) {
                // The request starts e.y rows and e.x columns into the filtered image. The minimum
                // keeps reads inside it by repeating the last row or column if it were smaller
                // than expected.
                const uint32_t sy = std::min(uint32_t(e.y) + i, out->fHeight - 1);
                for (uint32_t k = 0; k < w; ++k) {
                    const uint32_t sx = std::min(uint32_t(e.x) + k, out->fWidth - 1);
                    const uint16_t* from = out->GetPixelPtr(int32_t(sx), int32_t(sy));
                    uint16_t* to = crop->GetPixelPtr(int32_t(k), int32_t(i));
                    to[0] = from[0];
                    to[1] = from[1];
                    to[2] = from[2];
                }
            }
            out = std::move(crop);
        }
    }
    // The callback sees the cropped image before it is delivered into the caller's output.
    if (context != nullptr && context->fCallback)
        context->fCallback(fName, out.get(), q, rect);
    if (output != nullptr && out.get() != output)
        return DeliverInto(std::move(out), *output);
    return out;
}

namespace {

std::shared_ptr<CImageFilter> MakeRgbNrFilter(const CStageArgs& a)
{
    auto integer = [&](const char* label, double fallback = 0) {
        return CNoiseReduction::ClampToInt(a.GetNumber(label, fallback));
    };
    // The single-shot chain passes the RGB noise gain and the analog gain; the multi-shot
    // chain its gain scale and, in the analog gain's place, the sensitivity gain.
    const double gain = a.Find("strength") != nullptr ? a.GetNumber("strength", 1) : a.GetNumber("gainScale", 1);
    // Both labels fall back to 1, which leaves the root of the gain neutral.
    const double analog =
        a.Find("analogGain") != nullptr ? a.GetNumber("analogGain", 1) : a.GetNumber("sensitivityGain", 1);
    // A missing "shotMode" counts as one shot and so enables the sensor-specific settings. Many
    // neighbouring parameters share a type, so a swapped pair would still compile.
    return std::make_shared<CRgbNrFilter>(integer("NoiseFilterBias"), integer("blackOffset"), integer("shotMode", 1),
                                          integer("sensorType"), integer("hrActive"), a.GetNumber("blackDeviation"),
                                          gain, analog, a.GetNumber("shutterTime"), a.GetNumber("integrationTime"),
                                          integer("backCode"), a.fClipLevel, a.fProgress);
}

}  // namespace

void RegisterRgbNrStage()
{
    // The table key is the class name, whereas the filter passes "RgbNr" to its base class.
    RegisterStageConstructor("CRgbNrFilter", MakeRgbNrFilter);
}
