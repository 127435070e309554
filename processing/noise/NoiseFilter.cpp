/*
 * Puts the noise driver into the image filter chain and registers the noise services. For each
 * request CNoiseFilter widens the rectangle by the driver's margins, pulls that area from its
 * source filter, runs one CNoiseInterface over it and hands back the requested part. The interface
 * is made in the constructor and serves every Filter call, so state it changes in one run carries
 * over to the next. The service classes below hold no state and only map their arguments onto
 * static CNoiseInterface functions. RegisterNoiseServices connects all of this to the stage table
 * and service hooks.
 */
#include "processing/noise/NoiseFilter.h"

#include "core/foundation/DebugManager.h"
#include "core/image/BufferedImage.h"
#include "core/rawimage/RawImageFileDngServices.h"
#include "core/records/RawDescription.h"
#include "processing/bayernr/BayerNoiseReductionMetal.h"
#include "processing/core/StageTable.h"
#include "processing/hotpixels/HotPixelMetal.h"
#include "processing/noise/GrayNoiseReductionMetal.h"
#include "processing/noise/MoireFilter.h"
#include "processing/noise/NoiseInterface.h"
#include "processing/noise/NoiseInterfacePrivate.h"
#include "processing/noise/RgbNrFilter.h"
#include "processing/noise/TaskServerProcessMoireMask.h"

#include <cmath>

CNoiseFilter::CNoiseFilter(int32_t sensorType, int32_t noiseFilterBias, int32_t blackLevel, bool oneDim,
                           bool nonLinearGain, double isoGain, double analogGain, double sensitivityGain,
                           double exposureMs, double integrationMs, double sensorTemperature, double extraGain,
                           double blackSd, uint64_t rawCorrectionBits, int32_t* maxValueOut, bool simdAvailable,
                           int32_t backType, int32_t highlightRecovery, CXPoint origin, int32_t gpuHotPixOption,
                           CTaskQueues* progress)
    : CImageFilter("Noise", 6, progress),
      fIsoGain(isoGain),
      fAnalogGain(analogGain),
      fNoiseFilterBias(noiseFilterBias),
      fIntegrationTime(integrationMs),
      fExposureTime(exposureMs),
      fGpuHotPixOption(gpuHotPixOption),
      fBlackSd(blackSd),
      fSensorType(sensorType),
      fOrigin(origin)
{
    // The forced gain must be in place before the interface is built, since the constructor call
    // below passes fIsoGain on.
    if (IsDebugKeySet("ForceNrIsoGain"))
        fIsoGain = GetDebugValue("ForceNrIsoGain");
    // A sensitivity gain below 0.1, such as 0 for a missing value, becomes 1 so that it has no
    // effect as a factor; 0.1 itself is kept.
    const double sensitivity = sensitivityGain < 0.1 ? 1.0 : sensitivityGain;
    fNoise = std::make_unique<CNoiseInterface>(sensorType, noiseFilterBias, blackLevel, oneDim, nonLinearGain,
                                               fIsoGain, analogGain, sensitivity, exposureMs, integrationMs,
                                               sensorTemperature, extraGain, blackSd, rawCorrectionBits, backType,
                                               highlightRecovery, maxValueOut, CNoiseInterface::kModeBayer,
                                               gpuHotPixOption, progress, simdAvailable);
}

CNoiseFilter::~CNoiseFilter() = default;

// Returns the source area needed for rect: grown by the margins, then aligned, then padded, then
// made even in size. With origin x 0, margin 8, no GPU pass and a rect from 11 to 21, the growth
// gives 3 to 29, the left edge moves to 2, and the width of 27 becomes 28, ending at 30.
CXRect CNoiseFilter::GetSourceRect(const CXRect& rect)
{
    CXRect r = rect;
    if (fNoise != nullptr)
        r.Inset(-fNoise->GetMarginX(), -fNoise->GetMarginY());
    // The parity is taken with the origin added, so the area starts on an even column of the
    // origin's coordinates, and a few lines on an even row. Edges only move outwards here, so the
    // margins stay covered.
    if (((int64_t(fOrigin.x) + r.left) & 1) != 0)
        r.left -= 1;
    if (((int64_t(fOrigin.y) + r.top) & 1) != 0)
        r.top -= 1;
    if (fNoise != nullptr) {
        // Only one padding is applied, and the Bayer pass takes precedence over the hot-pixel
        // pass.
        if (CBnrGpu* gpu = fNoise->GetGpuBayerPass())
            gpu->AddRightPadding(r);
        else if (CHotPixGpu* hot = fNoise->GetGpuHotPixPass())
            hot->AddRightPadding(r);
    }
    // Comes after the padding, which may have changed the width.
    if (((int64_t(r.right) - r.left) & 1) != 0)
        r.right += 1;
    if (((int64_t(r.bottom) - r.top) & 1) != 0)
        r.bottom += 1;
    return r;
}

// Returns nullptr on cancellation, on a missing or unsuitable source and on failed noise
// reduction. Cancellation is checked again after each long step, so a result nobody waits for is
// not passed on.
std::shared_ptr<CBufferedImage> CNoiseFilter::Filter(CXRect rect, CBufferedImage* output, CBufferedImage* reserved,
                                                     CFilterContext* context)
{
    if (fSource == nullptr || IsCancelled())
        return nullptr;
    const CXRect q = GetSourceRect(rect);
    std::shared_ptr<CBufferedImage> source = fSource->Filter(q, nullptr, reserved, context);
    if (source == nullptr || source->fData == nullptr || IsCancelled())
        return nullptr;
    const int64_t width = int64_t(rect.right) - rect.left;
    const int64_t height = int64_t(rect.bottom) - rect.top;
    // The driver gets only pointers, rectangles and strides and cannot tell how large the image
    // really is. A source smaller than the requested area has to be stopped here, or the run would
    // read past its end.
    if (source->fSamplesPerPixel != 1 || int64_t(source->fWidth) < int64_t(q.right) - q.left ||
        int64_t(source->fHeight) < int64_t(q.bottom) - q.top || width <= 0 || height <= 0) {
        DebugLog("Error! CNoiseFilter::Filter() source %ux%u with %u samples per pixel for (%d,%d,%d,%d)",
                 source->fWidth, source->fHeight, source->fSamplesPerPixel, q.left, q.top, q.right, q.bottom);
        return nullptr;
    }
    // Equal rectangles work in place: the result lies in the top-left of the source image.
    std::shared_ptr<CBufferedImage> out = source;
    // The rectangles are equal only when no margin, alignment or padding changed the request. The
    // driver then gets the same buffer as source and destination.
    if (!(q == rect)) {
        out = CBufferedImage::New(uint32_t(width), uint32_t(height), 1);
        if (out == nullptr || out->fData == nullptr)
            return nullptr;
    }
    bool ok = true;
    if (fNoise != nullptr) {
        ok = fNoise->Run(source->fData, q, int32_t(source->fSamplesPerRow), out->fData, rect,
                         int32_t(out->fSamplesPerRow));
        fNoise->LogStatsAfterNr();
    }
    // Checked before ok, so a run that was cancelled does not log a failure.
    if (IsCancelled())
        return nullptr;
    if (!ok) {
        DebugLog("Error! CNoiseFilter::Filter() noise reduction of (%d,%d,%d,%d) failed", rect.left, rect.top,
                 rect.right, rect.bottom);
        return nullptr;
    }
    // The callback sees the finished image before it is delivered into the caller's output.
    if (context != nullptr && context->fCallback)
        context->fCallback(fName, out.get(), q, rect);
    if (output != nullptr && out.get() != output)
        return DeliverInto(std::move(out), *output);
    return out;
}

namespace {

class CNoiseBlackSd : public CBlackSdService {
public:
    double GetBlackSd(double exposureMs, double integrationMs, double analogGain, double sensorTemperature,
                      const double* deviations, int32_t count, int32_t sensorType, int32_t shotCount,
                      int32_t flags) const override
    {
        return CNoiseInterface::GetBlackSd(deviations, count, sensorType, shotCount, flags != 0, exposureMs,
                                           integrationMs, analogGain, sensorTemperature);
    }
};

class CNoiseMultiShotHotPixels : public CMultiShotHotPixelService {
public:
    bool MultiShotHotPixelNr(uint16_t* raw, const sMultiShotHotPixelRequest& r) const override
    {
        // The export knows the capture's integration time only, and scales the data by its
        // factor: that factor is the gain the rules see.
        const uint16_t* list = r.blackHotPixels.empty() ? nullptr : r.blackHotPixels.data();
        // The exposure time fills both time arguments, and dataScale takes the place of the ISO
        // gain with an extra gain of 1. The component count serves as the number of shots, so six
        // components make the driver halve both rectangles.
        return CNoiseInterface::MultiShotHotPixelNr(raw, r.rect, r.sensorType, r.rawCorrection, list,
                                                    int32_t(r.blackHotPixels.size()), r.exposureMs, r.exposureMs,
                                                    r.dataScale, r.sensitivityGain, 1.0, r.analogGain,
                                                    r.blackStandardDeviation, r.sensorTemperature, r.components, 0,
                                                    r.blackLevel, r.rawCrop);
    }
};

// Builds the filter from named stage arguments. An argument that is absent or holds another type
// leaves its default in place instead of failing.
std::shared_ptr<CImageFilter> MakeNoiseFilter(const CStageArgs& a)
{
    const sStageArg* origin = a.Find("orientationOffset");
    CXPoint o;
    if (origin != nullptr)
        if (const CXPoint* p = std::get_if<CXPoint>(&origin->value))
            o = *p;
    // Read as a 64-bit integer straight from the variant; the cast keeps the bit pattern,
    // including bit 33, which the driver's hot-pixel entries test.
    const sStageArg* bits = a.Find("dngRawCorrectionBits");
    uint64_t raw = 0;
    if (bits != nullptr)
        if (const int64_t* v = std::get_if<int64_t>(&bits->value))
            raw = uint64_t(*v);
    // Clamps first, because converting a double outside the int range directly is undefined in
    // C++.
    auto integer = [&](const char* label) { return CNoiseReduction::ClampToInt(a.GetNumber(label, 0)); };
    // Gains default to 1, which is neutral in a product. The arguments are positional and many
    // neighbours share a type, so two swapped ones would still compile; keep the order in step
    // with the constructor.
    return std::make_shared<CNoiseFilter>(
        integer("sensorType"), integer("noiseFilterBias"), integer("blackOffset"), a.GetNumber("lowGain") != 0,
        a.GetNumber("nonLinear") != 0, a.GetNumber("isoGain", 1), a.GetNumber("analogGain", 1),
        a.GetNumber("sensitivityGain", 1), a.GetNumber("shutterTime"), a.GetNumber("integrationTime"),
        a.GetNumber("sensorTemperature", -274), a.GetNumber("exposureFactor", 1), a.GetNumber("blackDeviation"), raw,
        a.fClipLevel, a.GetNumber("simd", 1) != 0, integer("backCode"), integer("hrActive"), o,
        integer("gpuHotPixOption"), a.fProgress);
}

}  // namespace

void RegisterNoiseServices()
{
    RegisterStageConstructor("CNoiseFilter", MakeNoiseFilter);
    RegisterRgbNrStage();
    RegisterMoireStage();
    RegisterMoireMaskTasks();
    RegisterNoiseGpuPasses();
    // The hook hands strength over by reference while UseRgbNr takes a pointer to it, so the
    // lambda adapts the call and the caller's variable receives the result.
    SetRgbNrDecision([](int32_t sensorType, double sensitivityGain, double exposureFactor, double analogGain,
                        double isoGain, double& strength) {
        return CNoiseInterface::UseRgbNr(sensorType, &strength, sensitivityGain, exposureFactor, analogGain, isoGain);
    });
    SetBlackSdService(std::make_shared<CNoiseBlackSd>());
    SetMultiShotHotPixelService(std::make_shared<CNoiseMultiShotHotPixels>());
}
