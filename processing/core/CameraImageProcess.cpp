// Running a chain: ProcessCrop renders a rectangle of a raw file through a fresh chain;
// GenerateMoireMask runs the short chain that ends in the moire filter, which fills a mask.

#include "processing/core/CameraImage.h"

#include "camera/catalogues/SensorCatalogue.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/Progress.h"
#include "core/foundation/SystemUtilities.h"
#include "core/image/BufferedImage.h"
#include "core/rawimage/RawImageFile.h"
#include "core/records/AdjustmentLayer.h"
#include "core/records/ImageCorrection.h"
#include "core/records/RawDescription.h"
#include "processing/core/ImageFilter.h"
#include "processing/core/ImageProcessor.h"
#include "processing/core/ProcessParams.h"
#include "processing/core/RawImageProviderFilter.h"
#include "processing/core/StageTable.h"

#include <algorithm>
#include <cmath>

#include <chrono>

namespace {

// Milliseconds on the steady clock, so a change of the wall clock can't disturb a measured span.
// The cast to 32 bits wraps after about 49.7 days, but the difference of two values stays right
// across one wrap because unsigned subtraction is modular.
uint32_t NowMs()
{
    using namespace std::chrono;
    return uint32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Logs each stage and dumps its result beside the other debug dumps.
void PreviewGenerationDump(const std::string& stage, const CBufferedImage* result, const CXRect& source,
                           const CXRect& destination)
{
    // One key governs both the logged name and the dump name, so the two stay in step.
    const bool withPlace = IsDebugKeySet("debpreviewgeninfo");
    std::string name = stage;
    if (withPlace) {
        char place[80];
        // A destination at left 10, top 20 and 300 by 200 in size appends "X10Y20W300H200". Four
        // 32-bit integers and four letters need at most 48 characters, so 80 bytes hold the
        // longest case.
        std::snprintf(place, sizeof(place), "X%dY%dW%dH%d", destination.left, destination.top,
                      destination.GetWidth(), destination.GetHeight());
        name += place;
    }
    DebugLog("Full Filter: %s \nSource: %s\nDest: %s\nDimensions: %d, %d\n", name.c_str(),
             source.ToString().c_str(), destination.ToString().c_str(), destination.GetWidth(),
             destination.GetHeight());
    // A stage without a result is still logged; just the dump is left out.
    if (result != nullptr)
        result->DumpRaw(StageDumpName(stage, destination, withPlace));
}

}  // namespace

// Needs a description but not a file: with a null file the preview size keeps its default. A
// caller may pass its own source filter to replace the raw file reader. The params can be changed
// for the caller too, see the gain override below.
ResultCode CCameraImage::ProcessCrop(const CXRect& rect, CCaptureFlowServices* captureFlow, CBufferedImage* output,
                                     const std::shared_ptr<CRawImageFile>& file,
                                     const std::shared_ptr<sRawDescription>& description, sProcessParams& params,
                                     CImageCorrection* correction, CTaskQueues* progress, bool linearOnly,
                                     CColorManager* colorManager, std::shared_ptr<CImageFilter> source)
{
    if (description == nullptr) {
        DebugLog("Error! CCameraImage::ProcessCrop() no raw description");
        return kVarERROR;
    }
    const sRawDescription& d = *description;
    CImageProcessor processor;
    // The frame comes from the params here, whereas GenerateMoireMask asks the file for its frame
    // index.
    if (source == nullptr)
        source = std::make_shared<CRawImageProviderFilter>(file, description, this, captureFlow, params.fFrameIndex,
                                                           progress);
    // The source goes in first because the stages added after it work on what it delivers.
    processor.AddFilter(std::move(source));
    // Levels red and blue to the middle gain, so (2.0, 1.0, 1.5) becomes (1.0, 1.0, 1.0). This
    // writes to the caller's params and must come before the copy into gains, or the stages given
    // that copy would still get the old values.
    if (IsDebugKeySet("NoColorNeut")) {
        params.fGains.x = params.fGains.y;
        params.fGains.z = params.fGains.y;
    }
    CVector3 gains = params.fGains;
    int32_t clipLevel = 0xFFFF;
    const CXPoint offset = GetOrientationOffset(d.orientation);
    CXPoint previewSize;
    if (file != nullptr)
        file->GetPreviewSizeInto(previewSize, 0, description.get());

    // A shot count of 0 is handled like a single shot; 2 or more takes the multishot path, which
    // gets the file instead of the preview size.
    if (d.shotCount < 2)
        AddRawFilters(processor, description, params, correction, gains, clipLevel, previewSize, progress);
    else
        AddMultishotRawFilters(processor, description, file, params, correction, gains, clipLevel, progress);
    AddRGBFilters(processor, description, params, correction, clipLevel, progress, linearOnly, false, previewSize,
                  colorManager, file);

    // Stays null unless the correction exists and has its layers switched on, so the context must
    // be ready for a null list.
    std::shared_ptr<const CAdjustmentLayerList> layers;
    if (correction != nullptr && correction->ApplyAdjustmentLayers)
        layers = correction->AdjustmentLayers;
    CFilterContext context(d.GetWidth(), d.GetHeight(), d.GetWidth(), d.GetHeight(), offset, layers, 0xFFFF);
    // The context has one callback, so timing wins when both debug keys are set.
    if (IsDebugKeySet("exporttiming")) {
        const uint32_t start = NowMs();
        // The start time is captured by value and never reset, so the figures are cumulative: logs
        // of 40 and 100 mean that 60 ms passed between the two calls.
        context.fCallback = [start](const std::string& stage, const CBufferedImage*, const CXRect&, const CXRect&) {
            DebugLog("Filter %s time: %d", stage.c_str(), int32_t(NowMs() - start));
        };
    } else if (IsDebugKeySet("debpreviewgen")) {
        context.fCallback = PreviewGenerationDump;
    }
    std::shared_ptr<CBufferedImage> result = processor.Process(rect, output, &context);
    return result != nullptr ? kVarOK : kVarERROR;
}

namespace {

bool MoireKey(const char* name) { return IsDebugKeySet(name); }

}  // namespace

// Builds its stages by hand instead of through AddRawFilters. The mask pointer travels to the
// moire stage as an argument and the rendered image is used just to tell success from failure.
// Mode 0 allows the full set of stages; other modes drop white balance, the gain rule and
// aberration, and mode 2 drops noise as well.
ResultCode CCameraImage::GenerateMoireMask(CXRect& rect, CCaptureFlowServices* captureFlow, int32_t mode,
                                           const std::shared_ptr<CRawImageFile>& file, sProcessParams& params,
                                           CImageCorrection* correction, std::vector<int16_t>* mask,
                                           int32_t sensitivity, int32_t cellSize, CTaskQueues* progress,
                                           int32_t extra)
{
    std::shared_ptr<sRawDescription> description;
    if (file != nullptr) {
        // The description is created on demand: if the file has none yet, it is asked to make one
        // and then read again.
        description = file->GetRawDescription();
        if (description == nullptr && file->CreateRawDescription())
            description = file->GetRawDescription();
    }
    // Also covers a null file, since the description then stays null. The unguarded uses of file
    // further down depend on this return.
    if (description == nullptr) {
        DebugLog("Error! CCameraImage::GenerateMoireMask() no raw description");
        return kVarERROR;
    }
    const sRawDescription& d = *description;
    // An empty rectangle, with both width and height zero, means the whole image, and the caller
    // sees the replaced value. One with only a single zero side is left as it is.
    if (rect.right == rect.left && rect.bottom == rect.top)
        rect = CXRect(0, 0, d.GetWidth(), d.GetHeight());

    const CXPoint offset = GetOrientationOffset(d.orientation);
    const double pixelPitch = GetSensorPixelPitchMeters(d.ccdType, params.IsVideoFrame() ? 1 : 0);
    const bool cmos = IsCmosSensor(d.ccdType);
    double blackDeviation = d.blackStandardDeviation;
    // A recorded deviation below 1.0 is replaced by the service's figure. The return value is
    // assigned after the call, so it overrides anything written through the pointer. With no
    // service the recorded value stays.
    if (blackDeviation < 1.0) {
        if (std::shared_ptr<const CBlackSdService> noise = GetBlackSdService())
            blackDeviation = noise->GetBlackSd(d.exposureTimeMs, d.integrationTimeMs, d.analogGain, -274.0,
                                               &blackDeviation, 1, d.ccdType, d.shotCount, 0);
    }
    // Gives each stage a fresh argument set with the shared inputs. Params and correction go in as
    // plain pointers, so both must stay alive while a stage may use them. Progress is a parameter
    // because the aberration stage is given none.
    auto common = [&](CTaskQueues* stageProgress) {
        CStageArgs args;
        args.fDescription = description;
        args.fParams = &params;
        args.fCorrection = correction;
        args.fFile = file;
        args.fProgress = stageProgress;
        return args;
    };

    // Green balance.
    std::shared_ptr<CImageFilter> green;
    // The params flag and the first two keys each force this stage in any mode, even against
    // NoGGbalance. Without them it needs mode 0, no NoGGbalance key and a debug value 40 other
    // than 76.
    if (params.fGreenGreen || MoireKey("AdaptiveGreenBlur") || MoireKey("ForceGGBalance") ||
        (gDebugValues[40].load() != 76 && !MoireKey("NoGGbalance") && mode == 0)) {
        CStageArgs args = common(progress);
        args.Add("orientationOffset", offset).Add("cmos", cmos).Add("greenGreen", params.fGreenGreen);
        green = MakeStage("CGreengreenFilter", args);
    }
    auto source = std::make_shared<CRawImageProviderFilter>(file, description, this, captureFlow,
                                                            file->GetFrameIndex(), progress);
    // A local copy: the gain rule and the reset to ones below change what the moire stage gets,
    // not the caller's params.
    CVector3 gains = params.fGains;
    const bool forced = correction != nullptr && correction->ApplyEV && correction->IsAdjustmentParameterUsed(7);
    // True whenever the NoForcehrActive key is absent. With the key set, it takes a recovery value
    // of at least 1 or the forced case.
    const bool active = params.fHighlightRecovery >= 1 || forced || !MoireKey("NoForcehrActive");

    // Local white balance.
    std::shared_ptr<CImageFilter> whiteBalance;
    if (mode == 0 && correction != nullptr &&
        (correction->IsAdjustmentParameterUsed(5) || correction->IsAdjustmentParameterUsed(6))) {
        CStageArgs args = common(progress);
        // Tint is scaled by -3000, limited to 150 either way and rounded: 0.02 gives -60, while
        // 0.1 gives -300 and is held at -150.
        args.Add("sensorType", d.ccdType)
            .Add("colorVariant", d.irFilter)
            .Add("backCode", d.backModel)
            .Add("temperature", correction->ColorTemperature)
            .Add("tint", int32_t(std::lround(std::clamp(correction->Tint * -3000.0, -150.0, 150.0))))
            .Add("hrActive", active);
        whiteBalance = MakeStage("CWhiteBalanceFilter", args);
    }
    // Noise.
    std::shared_ptr<CImageFilter> noise;
    const bool blurBit = (d.dngRawCorrectionBits & 0x1000) != 0;
    // Bit 0x1000 in the description turns noise filtering off unless the debug key overrides it;
    // mode 2 goes without it regardless.
    if (mode != 2 && (!blurBit || MoireKey("IgnoreDngNoiseBlurBit"))) {
        if (MoireKey("LogMoire"))
            DebugLog("CCameraImage::GenerateMoireMask() fDngRawCorrectionBits=%lx",
                     (unsigned long)d.dngRawCorrectionBits);
        // Exactly one shot is required, so multishot files get no noise stage here.
        if (d.shotCount == 1 && !MoireKey("nonr")) {
            // A missing correction counts as not linear, so the stage is then told nonLinear.
            const bool linear = params.fCustomWhite == nullptr && params.fShadowFill == 0 && params.fClarity == 0 &&
                                correction != nullptr && correction->IsLinearGradation();
            CStageArgs args = common(progress);
            args.Add("isoGain", d.isoGain)
                .Add("analogGain", d.analogGain)
                .Add("sensitivityGain", d.sensitivityGain)
                .Add("sensorType", d.ccdType)
                .Add("shutterTime", d.exposureTimeMs)
                .Add("integrationTime", d.integrationTimeMs)
                .Add("sensorTemperature", file->GetSensorTemperature())
                .Add("exposureFactor", params.fExposureFactor)
                .Add("noiseFilterBias", 0.0)
                .Add("blackDeviation", blackDeviation)
                .Add("blackOffset", d.blackLevel)
                .Add("lowGain", params.IsLowGain() || mode != 0)
                .Add("nonLinear", !linear)
                .Add("dngRawCorrectionBits", d.dngRawCorrectionBits)
                .Add("clipLevel", int32_t(0xFFFF))
                .Add("simd", !MoireKey("nosimd"))
                .Add("backCode", file->GetBackModel())
                .Add("hrActive", forced)
                .Add("orientationOffset", offset)
                .Add("renderSerial", int64_t(params.fRenderSerial));
            noise = MakeStage("CNoiseFilter", args);
        }
    }
    // With highlight recovery the gains follow the recovery stage's gain rule, which the
    // tone layer registers; without it they stay as they are (logged).
    if (mode == 0 && active) {
        if (const HighlightGainRule rule = GetHighlightGainRule())
            rule(d.isoGain, d.sensitivityGain, params.fExposureFactor, gains, params.fHighlightRecovery);
        else
            DebugLog("Warning! CCameraImage::GenerateMoireMask() no highlight gain rule, the gains stay");
    }
    // With a white balance stage in the chain, the moire stage gets neutral gains, whatever the
    // rule produced.
    if (whiteBalance != nullptr)
        gains = CVector3(1, 1, 1);
    std::shared_ptr<CImageFilter> orientation;
    if (d.orientation != 0) {
        CStageArgs args = common(progress);
        args.Add("orientation", d.orientation).Add("width", d.GetWidth()).Add("height", d.GetHeight());
        orientation = MakeStage("COrientationFilter", args);
    }
    std::shared_ptr<CImageFilter> aberration;
    // Tests just the lowest bit of the lens correction value: 3 passes, 2 does not.
    if (mode == 0 && correction != nullptr && correction->ApplyLensCorrection && (params.fLensCorrection & 1) != 0) {
        CStageArgs args = common(nullptr);
        args.Add("temperature", 5000.0)
            .Add("VLensType", params.fVLensType)
            .Add("LensAperture", params.fLensAperture)
            .Add("VLensDistance", params.fVLensDistance)
            .Add("width", d.GetWidth())
            .Add("height", d.GetHeight())
            .Add("previewWidth", int32_t(0))
            .Add("previewHeight", int32_t(0))
            .Add("orientationOffset", offset)
            .Add("lensByte", params.fLensByteFlag)
            .Add("pixelPitch", pixelPitch);
        aberration = MakeStage("CAberrationFilter", args);
    }
    std::shared_ptr<CImageFilter> moire;
    {
        CStageArgs args = common(progress);
        // Built after the gain steps because it takes their final result. The mask goes in as an
        // untyped pointer, so its vector must outlive the Process call.
        args.Add("gains", gains)
            .Add("scale", 1.0)
            .Add("blackDeviation", blackDeviation)
            .Add("ColorNoiseRadius", params.fColorNoiseRadius)
            .Add("width", d.GetWidth())
            .Add("height", d.GetHeight())
            .Add("demosaic", params.fDemosaicValue)
            .Add("sensorType", d.ccdType)
            .Add("orientationOffset", offset)
            .Add("moireMap", static_cast<const void*>(mask))
            .Add("sensitivity", sensitivity)
            .Add("cellSize", cellSize)
            .Add("gpu", !MoireKey("NoGpuGgDir"))
            .Add("extra", extra);
        moire = MakeStage("CMoireFilter", args);
    }

    CImageProcessor processor;
    // The order of these calls sets the order of the stages, not the order they were built in:
    // white balance is built before noise but added after it. Stages that were not needed arrive
    // as empty pointers, so this relies on AddFilter accepting them.
    processor.AddFilter(source);
    processor.AddFilter(std::move(orientation));
    processor.AddFilter(std::move(green));
    processor.AddFilter(std::move(noise));
    // The null test must come first, as IsActive is called on the stage itself.
    if (aberration != nullptr && aberration->IsActive())
        processor.AddFilter(std::move(aberration));
    processor.AddFilter(std::move(whiteBalance));
    processor.AddFilter(std::move(moire));

    std::shared_ptr<const CAdjustmentLayerList> layers;
    if (correction != nullptr && correction->ApplyAdjustmentLayers)
        layers = correction->AdjustmentLayers;
    CFilterContext context(d.GetWidth(), d.GetHeight(), d.GetWidth(), d.GetHeight(), offset, layers, 0xFFFF);
    std::shared_ptr<CBufferedImage> result = processor.Process(rect, nullptr, &context);
    // Checked before the result, so a cancelled run reports kVarCancel whether or not an image
    // came back. The mask should then not be taken as complete.
    if (progress != nullptr && progress->IsCancelled())
        return kVarCancel;
    return result != nullptr ? kVarOK : kVarERROR;
}
