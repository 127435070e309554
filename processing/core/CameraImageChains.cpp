// The chain builders of the camera image: the raw stages of single-shot and multi-shot data
// and the RGB stages that turn a crop into the finished rendering. Every stage is made by
// class through the stage table; a class that is not registered is skipped.

#include "processing/core/CameraImage.h"

#include "camera/catalogues/SensorCatalogue.h"
#include "core/foundation/DebugManager.h"
#include "core/records/AdjustmentLayer.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageCorrectionObjects.h"
#include "core/records/RawDescription.h"
#include "processing/core/CameraImageServices.h"
#include "processing/core/ImageFilter.h"
#include "processing/core/ImageProcessor.h"
#include "processing/core/ProcessParams.h"
#include "processing/core/StageTable.h"

#include <algorithm>
#include <cmath>

namespace {

// This sensor type takes its own path in several places: with highlight recovery active
// AddRawFilters gives it no burn-out clip, its aberration stage needs a non-zero quinCaCorr, and
// AddRGBFilters adds a colour-fringe stage for it by default.
constexpr int32_t kSensorType18 = 18;
// Tested against dngRawCorrectionBits. When the bit is set, both raw builders leave out their main
// noise stage, unless the IgnoreDngNoiseBlurBit key is set.
constexpr uint64_t kDngNoiseBlurBit = 0x1000;

bool Key(const char* name) { return IsDebugKeySet(name); }

// Without a debug manager the fallback is returned, so the builders can ask for a key at any time.
int32_t KeyInt(const char* name, int32_t fallback)
{
    return gDebugManager != nullptr ? gDebugManager->GetInt(name, fallback) : fallback;
}

double KeyDouble(const char* name, double fallback)
{
    // Preset with the fallback because LookupValue delivers through its reference argument.
    // Without a manager, or when the lookup leaves the argument alone, the caller gets the
    // fallback.
    double value = fallback;
    if (gDebugManager != nullptr)
        gDebugManager->LookupValue(name, value);
    return value;
}

bool UsesParameter(const CImageCorrection* correction, int32_t parameter)
{
    // A null correction counts as using no parameter, so callers need no check of their own. The
    // numbers decide stages further down: 0 exposure, 1 selective colour, 3 sharpening, 4 moire, 5
    // and 6 white balance, 7 highlight recovery and clarity, 8 and 9 clarity.
    return correction != nullptr && correction->IsAdjustmentParameterUsed(parameter);
}

// Appends a stage made by class; the stage, or null when it was skipped.
CImageFilter* Append(CImageProcessor& processor, const char* className, const CStageArgs& args)
{
    std::shared_ptr<CImageFilter> stage = MakeStage(className, args);
    // The pointer has to be taken before the move, which empties the shared pointer. It owns
    // nothing, so it may be used only as long as the processor keeps the stage. For a class that
    // is not registered it is null.
    CImageFilter* raw = stage.get();
    processor.AddFilter(std::move(stage));
    return raw;
}

CStageArgs Common(const std::shared_ptr<sRawDescription>& description, sProcessParams* params,
                  CImageCorrection* correction, CTaskQueues* progress)
{
    // Sets just what the stages have in common. The file, the clip level, the gain pointers and
    // the related stage are left for the builder that needs them. Params, correction and progress
    // go in as plain pointers to the caller's objects, so those must outlive their use by the
    // stage.
    CStageArgs args;
    args.fDescription = description;
    args.fParams = params;
    args.fCorrection = correction;
    args.fProgress = progress;
    return args;
}

double BlackDeviation(const sRawDescription& d, int32_t shotMode)
{
    double deviation = d.blackStandardDeviation;
    // A stored deviation of 1.0 or more is taken as it is, for example 2.5. A smaller one, for
    // example 0.4, is replaced by what the noise service returns for the exposure, gain and sensor
    // type. Without a service the small value stays. The call also gets the address of deviation,
    // but its return value is assigned last and therefore wins.
    if (deviation < 1.0) {
        if (std::shared_ptr<const CBlackSdService> noise = GetBlackSdService())
            deviation = noise->GetBlackSd(d.exposureTimeMs, d.integrationTimeMs, d.analogGain, -274.0, &deviation, 1,
                                          d.ccdType, shotMode, 0);
    }
    return deviation;
}

bool HighlightRecoveryForced(const sProcessParams&, const CImageCorrection* correction)
{
    // Adjustment layers can ask for highlight recovery while the global amount is 0. That counts
    // only with ApplyEV on, and a null correction never forces it.
    return correction != nullptr && correction->ApplyEV && UsesParameter(correction, 7);
}

bool HighlightRecoveryActive(const sProcessParams& params, bool forced)
{
    if (params.fHighlightRecovery >= 1 || forced)
        return true;
    // An amount of 0 without forcing still counts as active, because recovery is the default. The
    // NoForcehrActive key is what turns it off, and it has no effect on an amount of 1 or more or
    // on a forced recovery.
    return !Key("NoForcehrActive");
}

// The colour temperature and tint that neutralise the gains; the colour management
// computes them once it is built, until then the neutral defaults hold.
void TemperatureFromGains(const CVector3&, int32_t, int32_t, double& temperature, double& tint)
{
    temperature = 5000;
    tint = 0;
}

// The user tint of an internal tint offset: times -3000, clamped to -150..150, rounded.
int32_t UserTint(double offset)
{
    // An offset of 0.01 gives -30. An offset of -0.1 would give 300 and is held at 150.
    return int32_t(std::lround(std::clamp(offset * -3000.0, -150.0, 150.0)));
}

bool GreenGreenWanted(const sProcessParams& params, bool lastAlternative)
{
    // The user setting and the two forcing keys are tested first, so NoGGbalance and debug value
    // 40 cannot switch the stage off once one of these asks for it. They act only on the default
    // case, which the caller passes as lastAlternative.
    if (params.fGreenGreen || Key("AdaptiveGreenBlur") || Key("ForceGGBalance"))
        return true;
    return gDebugValues[40].load() != 76 && !Key("NoGGbalance") && lastAlternative;
}

}  // namespace

// Appends the single-shot stages in the order of the numbered steps. It has effects beyond the
// processor: gains may be renormalised in place, and stages receive the address of clipLevel. Call
// it before AddRGBFilters on the same processor, since that method searches the chain for the
// demosaic or moire stage added here. A null description adds nothing and leaves gains and
// clipLevel as they were.
void CCameraImage::AddRawFilters(CImageProcessor& processor, const std::shared_ptr<sRawDescription>& description,
                                 sProcessParams& params, CImageCorrection* correction, CVector3& gains,
                                 int32_t& clipLevel, CXPoint previewSize, CTaskQueues* progress)
{
    if (description == nullptr)
        return;
    const sRawDescription& d = *description;
    // The orientation stage comes first in the chain, so the later stages see a turned mosaic.
    // This offset tells them where its colour phase then lies; passing them the unturned phase
    // would make them mix up the colours.
    const CXPoint offset = GetOrientationOffset(d.orientation);
    const double pixelPitch = GetSensorPixelPitchMeters(d.ccdType, params.IsVideoFrame() ? 1 : 0);
    const double blackDeviation = BlackDeviation(d, 1);
    const bool forced = HighlightRecoveryForced(params, correction);
    const bool active = HighlightRecoveryActive(params, forced);
    // Decides whether recovery runs on mosaic data. AddRGBFilters repeats the test as bayerDone,
    // and the two must agree: if they differ, recovery is added twice or not at all. Tool version
    // 1 without the HrBayer key leaves the work to the RGB chain.
    const bool bayerRecovery = active && (Key("HrBayer") || params.fExpToolVersion != 1);
    const bool cmos = IsCmosSensor(d.ccdType);
    const int32_t width = d.GetWidth();
    const int32_t height = d.GetHeight();

    // 1. Orientation.
    {
        CStageArgs args = Common(description, &params, correction, progress);
        args.Add("orientation", d.orientation).Add("width", width).Add("height", height);
        Append(processor, "COrientationFilter", args);
    }
    // 2. Burn-out clip.
    CImageFilter* burnOut = nullptr;
    // For sensor type 18 the clip and highlight recovery exclude each other. When that type does
    // get the clip, it goes without the mode and the two flags the other types receive.
    if (d.ccdType != kSensorType18 || !active) {
        CStageArgs args = Common(description, &params, correction, progress);
        args.Add("sensorType", d.ccdType).Add("clipLevel", clipLevel).Add("gains", gains);
        if (d.ccdType != kSensorType18)
            args.Add("mode", 1).Add("flag", false).Add("flag2", true);
        // Gives the stage access to the caller's variable itself. The arguments of later stages
        // read clipLevel when they are built, so a change made while this stage is being created
        // reaches them.
        args.fClipLevel = &clipLevel;
        burnOut = Append(processor, "CBurnOutTruncFilter", args);
    }
    // 3. Green-green balance.
    if (GreenGreenWanted(params, d.shotCount == 1 && params.fFrameIndex < 0)) {
        // One shot with a negative fFrameIndex makes this stage the default. With several shots,
        // or an index of 0 or more, it is added only when fGreenGreen or a forcing key asks for
        // it.
        CStageArgs args = Common(description, &params, correction, progress);
        args.Add("orientationOffset", offset).Add("cmos", cmos).Add("greenGreen", params.fGreenGreen);
        Append(processor, "CGreengreenFilter", args);
    }
    // 4. Noise.
    const bool noiseBlur = (d.dngRawCorrectionBits & kDngNoiseBlurBit) != 0 && !Key("IgnoreDngNoiseBlurBit");
    if (!noiseBlur && !Key("nonr")) {
        // The chain counts as linear only when custom white, shadow fill and clarity are all
        // absent and the gradation is linear. The noise stage gets the inverse as nonLinear.
        // Without a correction the gradation cannot be asked, so the chain then counts as
        // non-linear.
        const bool linear = params.fCustomWhite == nullptr && params.fShadowFill == 0 && params.fClarity == 0 &&
                            correction != nullptr && correction->IsLinearGradation();
        CStageArgs args = Common(description, &params, correction, progress);
        args.Add("isoGain", d.isoGain)
            .Add("analogGain", d.analogGain)
            .Add("sensitivityGain", d.sensitivityGain)
            .Add("sensorType", d.ccdType)
            .Add("shutterTime", d.exposureTimeMs)
            .Add("integrationTime", d.integrationTimeMs)
            .Add("sensorTemperature", d.sensorTemperature)
            .Add("exposureFactor", params.fExposureFactor)
            .Add("noiseFilterBias", params.fNoiseFilterBias)
            .Add("blackDeviation", blackDeviation)
            .Add("blackOffset", d.blackLevel)
            .Add("lowGain", params.IsLowGain())
            .Add("nonLinear", !linear)
            .Add("dngRawCorrectionBits", d.dngRawCorrectionBits)
            .Add("clipLevel", clipLevel)
            .Add("simd", !Key("nosimd"))
            .Add("backCode", d.backModel)
            .Add("hrActive", active)
            .Add("orientationOffset", offset)
            .Add("renderSerial", int64_t(params.fRenderSerial));
        Append(processor, "CNoiseFilter", args);
    }
    // 5. Late gain.
    double lateGain = 0;
    // The noLateGain key does more than leave lateGain at 0: the normalisation of the caller's
    // gains sits in this block too, so it is skipped as well and the stages below see the gains
    // unscaled.
    if (!Key("noLateGain")) {
        if (active)
            gains.NormalizeToMax();
        const double smallest = gains.Min();
        // Gains of 0.5, 1 and 0.8 give f = 1 / 0.5 = 2; with isoGain 1 and sensitivityGain 1.5
        // lateGain becomes 3. Gains of 1, 2 and 1.5 have no value below 1, so f is the largest, 2.
        // The limit of 0.001 keeps a zero or tiny gain from causing a division by zero or a huge
        // factor.
        const double f = smallest > 0.001 && smallest < 1 ? 1 / smallest : gains.Max();
        lateGain = std::max(1.0, d.isoGain * d.sensitivityGain * f);
        if (Key("Loggain"))
            DebugLog("hrScaleGain=%g", lateGain);
        // The override comes after the floor of 1.0, so a value from the key may lie below 1. The
        // computed value is the fallback, and the Loggain line above shows it as it was before the
        // override.
        if (Key("hrScaleGain"))
            lateGain = KeyDouble("hrScaleGain", lateGain);
    }
    // 6. Highlight recovery on Bayer data.
    CVector3 demosaicGains = gains;
    if (bayerRecovery) {
        // Within this block the flag is false in just one case: tool version 1, brought here by
        // the HrBayer key, without HrNoCurvegain.
        const bool curveGain = params.fExpToolVersion != 1 || Key("HrNoCurvegain");
        CStageArgs args = Common(description, &params, correction, progress);
        args.Add("isoGain", d.isoGain)
            .Add("sensitivityGain", d.sensitivityGain)
            .Add("exposureFactor", params.fExposureFactor)
            .Add("gains", gains)
            .Add("amount", params.fHighlightRecovery)
            .Add("bayer", true)
            .Add("flag", true)
            .Add("curveGain", curveGain)
            .Add("blackOffset", d.blackLevel)
            .Add("exposure", d.sensitivityGain * params.fExposureFactor * d.isoGain)
            .Add("clipLevel", clipLevel)
            .Add("forced", forced)
            .Add("burnOut", static_cast<const void*>(burnOut));
        args.fClipLevel = &clipLevel;
        // The burn-out stage is passed on so that recovery can work with it. It is null when step
        // 2 was left out or its class is not registered, so the recovery stage must cope with
        // null.
        args.fRelated = burnOut;
        Append(processor, "CHighLightRecoveryFilter", args);
        // The recovery stage has been given the gains, so the demosaic or moire stage gets neutral
        // ones; otherwise the white balance would go in twice. The caller's gains stay as they
        // are, because the calibration and RGB steps have their own use for them.
        demosaicGains = CVector3(1, 1, 1);
    }
    // 7. Scene calibration.
    if (params.fCustomWhite != nullptr && !Key("NoCustomWhite")) {
        // With fGreenGreen set the two greens are mixed unless CWnoMixG1G2 forbids it; without it
        // they stay apart unless CWforceMixG1G2 is set. The setting alone counts here, not whether
        // step 3 added its stage by default or through a key.
        const bool mix = params.fGreenGreen ? !Key("CWnoMixG1G2") : Key("CWforceMixG1G2");
        CStageArgs args = Common(description, &params, correction, progress);
        args.Add("customWhite", static_cast<const void*>(params.fCustomWhite.get()))
            .Add("smallData", static_cast<const void*>(d.pCwSmlData.get()))
            .Add("intensity", params.fCustomWhiteIntensity)
            .Add("sensorType", d.ccdType)
            .Add("shotMode", d.shotCount)
            .Add("planes", d.componentCount)
            .Add("orientation", d.orientation)
            .Add("blackOffset", d.blackLevel)
            .Add("rgbInput", false)
            .Add("videoFrame", params.IsVideoFrame())
            .Add("point", offset)
            .Add("width", width)
            .Add("height", height)
            .Add("mixGreens", mix);
        Append(processor, "CSceneCalibrationFilter", args);
    }
    // 8. Lateral chromatic aberration.
    if (correction != nullptr && correction->ApplyLensCorrection &&
        (d.ccdType != kSensorType18 || KeyInt("quinCaCorr", 0) != 0) && (params.fLensCorrection & 1) != 0) {
        // Bit 0 of fLensCorrection asks for this stage. A value of 6 has other bits set and skips
        // it, while the lens stage in AddRGBFilters runs for any non-zero value.
        double temperature = 5000, tint = 0;
        TemperatureFromGains(params.fGains, d.ccdType, d.irFilter, temperature, tint);
        CStageArgs args = Common(description, &params, correction, progress);
        args.Add("temperature", temperature)
            .Add("VLensType", params.fVLensType)
            .Add("LensAperture", params.fLensAperture)
            .Add("VLensDistance", params.fVLensDistance)
            .Add("width", width)
            .Add("height", height)
            .Add("previewWidth", previewSize.x)
            .Add("previewHeight", previewSize.y)
            .Add("orientationOffset", offset)
            .Add("lensByte", params.fLensByteFlag)
            .Add("pixelPitch", pixelPitch);
        // Made directly and not through Append, because the stage must be asked whether it has
        // anything to do before it joins the chain. An inactive one is dropped here.
        std::shared_ptr<CImageFilter> stage = MakeStage("CAberrationFilter", args);
        if (stage != nullptr && stage->IsActive())
            processor.AddFilter(std::move(stage));
    }
    // 9. Demosaic.
    const bool moire = correction != nullptr
                           ? (params.fMoireRemoval > 0 || UsesParameter(correction, 4)) &&
                                 correction->GetApplyNoiseFilter()
                           : params.fMoireRemoval > 0;
    const bool gpu = !Key("NoGpuGgDir");
    {
        CStageArgs args = Common(description, &params, correction, progress);
        // The moire stage replaces the demosaic stage, so exactly one of the two is requested.
        // Both get the gains, late gain and mosaic offset. With a correction present, moire
        // removal also needs its noise filter switch; without one the amount alone decides.
        // AddRGBFilters looks for either stage to learn that the data came through the raw chain.
        if (!moire) {
            args.Add("gains", demosaicGains)
                .Add("scale", 1.0)
                .Add("ColorNoiseRadius", params.fColorNoiseRadius)
                .Add("demosaic", params.fDemosaicValue)
                .Add("blackDeviation", blackDeviation)
                .Add("lateGain", lateGain)
                .Add("sensorType", d.ccdType)
                .Add("orientationOffset", offset)
                .Add("gpu", gpu);
            Append(processor, "CDemosaicFilter", args);
        } else {
            args.Add("gains", demosaicGains)
                .Add("scale", 1.0)
                .Add("blackDeviation", blackDeviation)
                .Add("lateGain", lateGain)
                .Add("ColorNoiseRadius", params.fColorNoiseRadius)
                .Add("MoireRemoval", params.fMoireRemoval)
                .Add("correction", static_cast<const void*>(correction))
                .Add("width", width)
                .Add("height", height)
                .Add("demosaic", params.fDemosaicValue)
                .Add("sensorType", d.ccdType)
                .Add("orientationOffset", offset)
                .Add("gpu", gpu);
            Append(processor, "CMoireFilter", args);
        }
    }
    // 10. RGB noise reduction, when the noise layer asks for it.
    double strength = 0;
    RgbNrDecision decision = GetRgbNrDecision();
    // The decision function is optional, and without one the stage is left out. It also fills
    // strength, which therefore has a meaning only after it has returned true.
    if (decision && decision(d.ccdType, d.sensitivityGain, params.fExposureFactor, d.analogGain, d.isoGain, strength)) {
        CStageArgs args = Common(description, &params, correction, progress);
        args.Add("NoiseFilterBias", params.fNoiseFilterBias)
            .Add("blackDeviation", blackDeviation)
            .Add("blackOffset", d.blackLevel)
            .Add("shotMode", 1)
            .Add("strength", strength)
            .Add("analogGain", d.analogGain)
            .Add("sensorType", d.ccdType)
            .Add("shutterTime", d.exposureTimeMs)
            .Add("integrationTime", d.integrationTimeMs)
            .Add("hrActive", active)
            .Add("backCode", d.backModel)
            .Add("clipLevel", clipLevel);
        Append(processor, "CRgbNrFilter", args);
    }
}

// The counterpart of AddRawFilters for captures of several shots, and likewise to be called before
// AddRGBFilters. It may renormalise the caller's gains but only reads clipLevel. A null
// description adds nothing.
void CCameraImage::AddMultishotRawFilters(CImageProcessor& processor,
                                          const std::shared_ptr<sRawDescription>& description,
                                          const std::shared_ptr<CRawImageFile>& file, sProcessParams& params,
                                          CImageCorrection* correction, CVector3& gains, int32_t& clipLevel,
                                          CTaskQueues* progress)
{
    if (description == nullptr)
        return;
    const sRawDescription& d = *description;
    const int32_t width = d.GetWidth();
    const int32_t height = d.GetHeight();
    const bool active = HighlightRecoveryActive(params, HighlightRecoveryForced(params, correction));
    double gainScale = 1.0;
    // Active recovery needs gains scaled to their maximum, and the noise stage then sees a
    // gainScale of 1. Otherwise the gains stay as they came and the noise stage is told the whole
    // exposure product: 2 x 1.5 x 1 gives 3.
    if (active)
        gains.NormalizeToMax();
    else
        gainScale = d.sensitivityGain * params.fExposureFactor * d.isoGain;

    // 1. Merge to RGB.
    if (d.componentCount >= 4) {
        // Data with fewer than four components skips the merge. This is the one stage in these
        // builders that is handed the raw file, which is why the method takes it as a parameter.
        CStageArgs args = Common(description, &params, correction, progress);
        args.Add("exposureFactor", params.fExposureFactor)
            .Add("NoiseFilterBias", params.fNoiseFilterBias)
            .Add("point", CXPoint(0, 0));
        args.fFile = file;
        Append(processor, "CBmc2RgbFilter", args);
    }
    // 2. RGB noise reduction.
    const bool noiseBlur = (d.dngRawCorrectionBits & kDngNoiseBlurBit) != 0 && !Key("IgnoreDngNoiseBlurBit");
    if (!noiseBlur && !Key("nonr")) {
        // Same skip rule as in the single-shot chain, but the black deviation is looked up for the
        // actual number of shots, where AddRawFilters always passes 1.
        CStageArgs args = Common(description, &params, correction, progress);
        args.Add("NoiseFilterBias", params.fNoiseFilterBias)
            .Add("blackDeviation", BlackDeviation(d, d.shotCount))
            .Add("blackOffset", d.blackLevel)
            .Add("shotMode", d.shotCount)
            .Add("gainScale", gainScale)
            .Add("sensitivityGain", d.sensitivityGain)
            .Add("sensorType", d.ccdType)
            .Add("shutterTime", d.exposureTimeMs)
            .Add("integrationTime", d.integrationTimeMs)
            .Add("hrActive", active)
            .Add("backCode", d.backModel)
            .Add("clipLevel", clipLevel);
        Append(processor, "CRgbNrFilter", args);
    } else if (KeyInt("LogNR", 0) > 2) {
        // The printed bits tell the two reasons for the skip apart: if the noise-blur bit is not
        // among them, the nonr key caused it.
        DebugLog("AddMultishotRawFilters() No CRgbNrFilter,fDngRawCorrectionBits=%lx DngNoiseBlurBit=%lx",
                 (unsigned long)d.dngRawCorrectionBits, (unsigned long)kDngNoiseBlurBit);
    }
    // 3. Multi-shot processing.
    {
        CStageArgs args = Common(description, &params, correction, progress);
        args.Add("gains", gains)
            .Add("scale", 1.0)
            .Add("reapply", Key("MultiapplyRawColorCorrection"))
            .Add("microParams", static_cast<const void*>(nullptr));
        // Requested whatever the settings are, since AddRGBFilters searches for "MultiShotProcess"
        // to recognise a chain that began with raw data.
        Append(processor, "CMultiShotProcessFilter", args);
    }
    // 4. Scene calibration.
    if (params.fCustomWhite != nullptr) {
        // At this point the data has three planes and no mosaic. The stage therefore gets planes
        // 3, a zero phase point, no mixing of greens and a black offset of 0, unlike the mosaic
        // calibration in AddRawFilters.
        CStageArgs args = Common(description, &params, correction, progress);
        args.Add("customWhite", static_cast<const void*>(params.fCustomWhite.get()))
            .Add("smallData", static_cast<const void*>(d.pCwSmlData.get()))
            .Add("intensity", params.fCustomWhiteIntensity)
            .Add("sensorType", d.ccdType)
            .Add("shotMode", d.shotCount)
            .Add("planes", 3)
            .Add("orientation", d.orientation)
            .Add("blackOffset", 0)
            .Add("rgbInput", false)
            .Add("videoFrame", false)
            .Add("point", CXPoint(0, 0))
            .Add("width", width)
            .Add("height", height)
            .Add("mixGreens", false);
        Append(processor, "CSceneCalibrationFilter", args);
    }
}

// Appends the RGB stages behind whatever the processor already holds. The local gains and exposure
// stand for what has still to be applied: stages that apply part of it change them, and later
// stages get the remainder, so the order of the steps matters. It may also change params, namely
// the keystone offsets and fRotation2. A null description adds nothing.
void CCameraImage::AddRGBFilters(CImageProcessor& processor, const std::shared_ptr<sRawDescription>& description,
                                 sProcessParams& params, CImageCorrection* correction, int32_t clipLevel,
                                 CTaskQueues* progress, bool linearOnly, bool preview, CXPoint previewSize,
                                 CColorManager* colorManager, const std::shared_ptr<CRawImageFile>& file)
{
    (void)file;
    if (description == nullptr)
        return;
    const sRawDescription& d = *description;
    const int32_t width = d.GetWidth();
    const int32_t height = d.GetHeight();
    // True when the input is already RGB, because none of the three stages that end raw processing
    // is in the chain. It moves calibration, highlight recovery and defringing onto their RGB
    // variants, so the raw builder must have run before this point.
    const bool noRawStages = processor.FindFilter("demosaic") == nullptr && processor.FindFilter("Moire") == nullptr &&
                             processor.FindFilter("MultiShotProcess") == nullptr;
    const double pixelPitch = GetSensorPixelPitchMeters(d.ccdType, params.IsVideoFrame() ? 1 : 0);
    const bool forced = HighlightRecoveryForced(params, correction);
    const bool active = HighlightRecoveryActive(params, forced);
    const bool evOn = correction != nullptr && correction->ApplyEV;
    const bool localWhite = correction != nullptr && correction->ApplyAdjustmentLayers &&
                            (UsesParameter(correction, 5) || UsesParameter(correction, 6));
    // Mirrors bayerRecovery in AddRawFilters for a single shot. When it is true, recovery is
    // already in the chain and step 2 only renormalises the gains.
    const bool bayerDone = active && d.shotCount < 2 && !noRawStages && (Key("HrBayer") || params.fExpToolVersion != 1);
    // A working copy: the steps below rescale it several times, while params.fGains keeps the
    // original values for the stages that want those.
    CVector3 gains = params.fGains;
    gains.NormalizeToMin();
    double exposure = d.isoGain * d.sensitivityGain * params.fExposureFactor;
    const bool curveGain = Key("HrNoCurvegain") || params.fExpToolVersion != 1;
    const bool layers = correction != nullptr && correction->ApplyAdjustmentLayers;

    // 1. Scene calibration, prepared.
    std::shared_ptr<CImageFilter> scene;
    // Tool version 1 places calibration at the front of the RGB stages. Later versions add it here
    // only for input without raw stages and hold it back until the highlights are done. With raw
    // stages, later versions have it in the raw chain already.
    if (params.fCustomWhite != nullptr && !Key("NoCustomWhite") && (params.fExpToolVersion == 1 || noRawStages)) {
        CStageArgs args = Common(description, &params, correction, progress);
        args.Add("customWhite", static_cast<const void*>(params.fCustomWhite.get()))
            .Add("smallData", static_cast<const void*>(d.pCwSmlData.get()))
            .Add("intensity", params.fCustomWhiteIntensity)
            .Add("sensorType", d.ccdType)
            .Add("shotMode", d.shotCount)
            .Add("planes", 3)
            .Add("orientation", d.orientation)
            .Add("blackOffset", 0)
            .Add("rgbInput", noRawStages)
            .Add("videoFrame", params.IsVideoFrame())
            .Add("point", CXPoint(0, 0))
            .Add("width", width)
            .Add("height", height)
            .Add("mixGreens", false);
        scene = MakeStage("CSceneCalibrationFilter", args);
        // The move leaves scene empty, and that is what keeps step 3 from adding the same stage a
        // second time.
        if (params.fExpToolVersion == 1)
            processor.AddFilter(std::move(scene));
    }
    // 2. Highlights.
    bool whiteBalanceWanted = false;
    bool balanceFlag = true;
    if (!active) {
        // A chain built by AddRawFilters already has the clip when recovery is inactive, whatever
        // the sensor type. RGB input of sensor type 18 gets it here instead, with mode 3.
        if (noRawStages && d.ccdType == kSensorType18) {
            CStageArgs args = Common(description, &params, correction, progress);
            args.Add("sensorType", d.ccdType).Add("clipLevel", clipLevel).Add("gains", gains).Add("mode", 3);
            args.fClipLevel = &clipLevel;
            Append(processor, "CBurnOutTruncFilter", args);
        }
        whiteBalanceWanted = localWhite || preview;
        // The flag is false in one case only: at most one shot, RGB input and inactive recovery.
        balanceFlag = d.shotCount > 1 || !noRawStages;
    } else {
        if (bayerDone) {
            gains.NormalizeToMax();
        } else {
            CStageArgs args = Common(description, &params, correction, progress);
            args.Add("isoGain", d.isoGain)
                .Add("sensitivityGain", d.sensitivityGain)
                .Add("exposureFactor", params.fExposureFactor)
                .Add("gains", gains)
                .Add("amount", params.fHighlightRecovery)
                .Add("rgbInput", noRawStages)
                .Add("flag", false)
                .Add("curveGain", curveGain)
                .Add("blackOffset", 0)
                .Add("exposure", exposure)
                .Add("clipLevel", clipLevel)
                .Add("forced", forced)
                .Add("burnOut", static_cast<const void*>(nullptr));
            args.fClipLevel = &clipLevel;
            // The stage applies the exposure and the gains: it resets the one to 1 and
            // normalises the others, so the exposure stage below does not apply them again.
            args.fGain = &exposure;
            // Exposure and gains are locals of this method, so the stage may use these two
            // pointers only while it is being made and must not keep them for the run.
            args.fGains = &gains;
            Append(processor, "CHighLightRecoveryFilter", args);
        }
        whiteBalanceWanted = localWhite;
        balanceFlag = true;
        // Later tool versions set the remaining exposure anew and so replace whatever the recovery
        // stage left in it; version 1 keeps that value. With gains of 2, 1 and 1.5 after
        // normalising and a product of the other factors of 1.5, exposure becomes 3. The largest
        // of these gains is the ratio of largest to smallest, which is the difference between the
        // two ways of normalising.
        if (params.fExpToolVersion != 1) {
            gains.NormalizeToMin();
            exposure = d.isoGain * gains.Max() * params.fExposureFactor * d.sensitivityGain;
        }
    }
    // 3. Scene calibration, late.
    if (scene != nullptr)
        processor.AddFilter(std::move(scene));
    // 4. Highlight desaturation.
    const bool desat = Key("DesatHR") || (params.fExpToolVersion != 1 && !Key("NoDesatHR"));
    // Version 1 leaves this stage out unless DesatHR is set; later versions add it unless
    // NoDesatHR is set. With both keys set, DesatHR wins. The stage gets the original gains from
    // params, not the rescaled working copy.
    if (desat) {
        CStageArgs args = Common(description, &params, correction, progress);
        args.Add("amount", KeyInt("DesatHRAmount", 100))
            .Add("isoGain", d.isoGain)
            .Add("sensitivityGain", d.sensitivityGain)
            .Add("gains", params.fGains);
        Append(processor, "CDesatHighLightFilter", args);
    }
    // 5. False-colour defringe.
    if (correction != nullptr && correction->ApplyDefringe && (!noRawStages || preview)) {
        double scale = 1.0;
        // For a preview the scale is the larger of the two reduction factors: 8000 x 6000 shown in
        // 1000 x 800 gives max(8, 7.5) = 8. The size test avoids a division by zero. Outside a
        // preview the scale stays 1.
        if (preview && previewSize.x > 0 && previewSize.y > 0)
            scale = std::max(double(width) / previewSize.x, double(height) / previewSize.y);
        // The hue limits are stored in tenths, so a stored 35 reaches the stage as 3.5. The two
        // amounts are passed unscaled.
        AddFalseColorFringeFilter(processor, correction->PurpleDefringeAmount, correction->GreenDefringeAmount,
                                  params.fLensByteFlag, progress, correction->MinPurpleValue * 0.1,
                                  correction->MaxPurpleValue * 0.1, correction->MinGreenValue * 0.1,
                                  correction->MaxGreenValue * 0.1, scale);
    }
    // 6. Dust.
    if (!params.fDustPoints.empty()) {
        // The stage receives the address of the vector in params, so the points must stay in place
        // for as long as the stage uses them.
        CStageArgs args = Common(description, &params, correction, progress);
        args.Add("dustPoints", static_cast<const void*>(&params.fDustPoints))
            .Add("temperature", params.fColorTemperature)
            .Add("LensCorrection", params.fLensCorrection)
            .Add("VLensType", params.fVLensType)
            .Add("LensAperture", params.fLensAperture)
            .Add("VLensDistance", params.fVLensDistance)
            .Add("lensByte", params.fLensByteFlag)
            .Add("pixelPitch", pixelPitch);
        Append(processor, "CDustFilter", args);
    }
    // 7. Clarity.
    if (evOn && params.fExpToolVersion != 1 && !params.IsVideoFrame() &&
        (params.fShadowFill != 0 || params.fClarity != 0 || params.fHighlightRecovery != 0 ||
         UsesParameter(correction, 7) || UsesParameter(correction, 9) || UsesParameter(correction, 8))) {
        // Used by tool versions other than 1, and not for video frames; version 1 gets its shadow
        // fill and clarity from the fill-light stage in step 10. Layers that use parameter 7, 8 or
        // 9 bring the stage in even when all global amounts are 0.
        CStageArgs args = Common(description, &params, correction, progress);
        args.Add("gains", gains)
            .Add("exposureFactor", params.fExposureFactor)
            .Add("Clarity", params.fClarity)
            .Add("ClarityDetail", params.fClarityDetail)
            .Add("ShadowFill", params.fShadowFill)
            .Add("HighlightRecovery", params.fHighlightRecovery)
            .Add("lensByte", params.fLensByteFlag)
            .Add("width", width)
            .Add("height", height)
            .Add("pyramid", static_cast<const void*>(params.fPyramid.get()))
            .Add("layers", layers);
        // The stage's grey reference level is the tone layer's function of these values.
        args.Add("grayGainProduct", d.sensitivityGain * d.isoGain * gains.MaxToMinRatio())
            .Add("grayTemperature", correction != nullptr ? correction->ColorTemperature : 0)
            .Add("grayColorVariant", d.irFilter);
        Append(processor, "CClarityFilter", args);
    }
    // 8. Local white balance.
    bool whiteBalanceAdded = false;
    if (correction != nullptr && whiteBalanceWanted) {
        // With recovery active the gains may stand normalised to their minimum by now, since step
        // 2 does that for later tool versions. They are brought back to the maximum form before
        // the stage and the colour correction below read them.
        if (active)
            gains.NormalizeToMax();
        CStageArgs args = Common(description, &params, correction, progress);
        args.Add("sensorType", d.ccdType)
            .Add("colorVariant", d.irFilter)
            .Add("temperature", correction->ColorTemperature)
            .Add("tint", UserTint(correction->Tint))
            .Add("exposure", exposure)
            .Add("hrActive", active)
            .Add("balance", balanceFlag)
            .Add("gains", gains);
        std::shared_ptr<CImageFilter> stage = MakeStage("CWhiteBalanceFilter", args);
        if (stage != nullptr) {
            // The stage's own gain factor is folded into the exposure that step 9 applies. It must
            // be read before the move, after which the pointer is empty. If the class is not
            // registered, exposure stays unchanged.
            exposure *= stage->GetGainFactor();
            processor.AddFilter(std::move(stage));
            whiteBalanceAdded = true;
        }
    }
    // 9. Exposure.
    bool localEv = evOn;
    if (params.fExpToolVersion == 1 && Key("hRLocalEvDependent"))
        localEv = false;
    // The exact comparison works because an exposure with nothing left to apply is precisely 1,
    // for instance after the recovery stage has reset it. An added white-balance stage brings in
    // the exposure stage even then, as does a layer with its own exposure.
    if (exposure != 1.0 || whiteBalanceAdded || (localEv && UsesParameter(correction, 0))) {
        CStageArgs args = Common(description, &params, correction, progress);
        args.Add("exposure", exposure).Add("local", localEv);
        Append(processor, "CEVFilter", args);
    }
    // 10. Fill light.
    if (evOn && (params.fShadowFill != 0 || params.fClarity != 0) && params.fExpToolVersion == 1)
        AddClarifyFilter(processor, CVector3(1, 1, 1), params.fClarity, params.fShadowFill, params.fClarifyMap.get(),
                         preview);
    // 11. Colour fringe.
    const bool fringe = Key("colorFringeFilter") ||
                        (d.ccdType == kSensorType18 && KeyInt("quinCaCorr", 0) != 1 && !Key("NocolorFringeFilter"));
    // For sensor type 18 quinCaCorr chooses between two remedies: 0, the default, gives this stage
    // alone; 1 gives the aberration stage in the raw chain alone; other values allow both. The
    // colorFringeFilter key adds this stage for any sensor type.
    if (fringe) {
        CStageArgs args = Common(description, &params, correction, progress);
        args.Add("scale", 1.0);
        Append(processor, "CColorFringeFilter", args);
    }
    // 12. Lens colour cast.
    if (correction != nullptr && correction->ApplyLensCorrection && params.fLensCorrection != 0 &&
        (d.ccdType != kSensorType18 || !Key("ForceignoreQuinDac"))) {
        double temperature = 5000, tint = 0;
        TemperatureFromGains(gains, d.ccdType, d.irFilter, temperature, tint);
        // The bitmaps argument points into the description, so that object has to live as long as
        // the stage uses it.
        CStageArgs args = Common(description, &params, correction, progress);
        args.Add("LensCorrection", params.fLensCorrection)
            .Add("VignetteAmount", params.fVignetteAmount)
            .Add("temperature", temperature)
            .Add("VLensType", params.fVLensType)
            .Add("LensAperture", params.fLensAperture)
            .Add("VLensDistance", params.fVLensDistance)
            .Add("lensByte", params.fLensByteFlag)
            .Add("x", previewSize.x)
            .Add("y", previewSize.y)
            .Add("pixelPitch", pixelPitch)
            .Add("bitmaps", static_cast<const void*>(&d.embeddedBitmaps));
        Append(processor, "CRGBLensFilter", args);
    }
    // 13. Colour correction.
    if (!params.fNoColorCorrection && !Key("noCC")) {
        // The gains arrive in whichever normalisation the highlight and white-balance steps left
        // them, so moving this stage above those steps would change its input.
        CStageArgs args = Common(description, &params, correction, progress);
        args.Add("gains", gains)
            .Add("sensorType", d.ccdType)
            .Add("colorVariant", d.irFilter)
            .Add("FilmCurve", params.fFilmCurve)
            .Add("ColorModel", params.fColorModel)
            .Add("ColorWorkingSpace", params.fColorWorkingSpace)
            .Add("exposureFactor", params.fExposureFactor)
            .Add("layers", layers)
            .Add("closedLoop", static_cast<const void*>(params.fClosedLoopCalibration.get()));
        Append(processor, "CColorCorrectFilter", args);
    }
    // 14. The linear chain ends here.
    if (correction == nullptr || linearOnly)
        return;
    // 15. Gradation.
    {
        // Three groups of three: channel 2, for example, fills index 1 with its gradation, index 4
        // with its contrast curve and index 7 with its user curve. From here on correction is
        // known to be non-null.
        const uint16_t* tables[9];
        bool all = true;
        for (int channel = 1; channel <= 3; ++channel) {
            tables[channel - 1] = correction->GetGradationLUT(channel);
            tables[channel + 2] = correction->GetContrastCurveLUT(channel);
            tables[channel + 5] = correction->GetUserCurveLUT(channel);
        }
        for (const uint16_t* table : tables)
            all = all && table != nullptr;
        // The stage needs all nine tables. If a single one is missing, gradation is left out as a
        // whole.
        if (all) {
            std::shared_ptr<CCurveValues> curve7 = correction->GetGradation(7);
            CStageArgs args = Common(description, &params, correction, progress);
            // Index 0 becomes "table1" and index 8 becomes "table9", so the names follow the
            // grouping of the array.
            for (int i = 0; i < 9; ++i)
                args.Add("table" + std::to_string(i + 1), static_cast<const void*>(tables[i]));
            args.Add("points", curve7 != nullptr ? curve7->GetNumPoints() : int32_t(0)).Add("newCurves", params.fExpToolVersion > 2);
            Append(processor, "CGradationFilter", args);
        }
    }
    // 16. Sharpening.
    if (correction->ApplyUSM && (correction->USMAmount >= 1 || UsesParameter(correction, 3))) {
        // The radius is stored in tenths, so 25 becomes 2.5. A layer that uses parameter 3 brings
        // the stage in even when the global amount is below 1.
        CStageArgs args = Common(description, &params, correction, progress);
        args.Add("USMAmount", int32_t(correction->USMAmount))
            .Add("USMRadius", correction->USMRadius / 10.0)
            .Add("USMNoiseLimit", int32_t(correction->USMNoiseLimit))
            .Add("USMDarkLimit", int32_t(correction->USMDarkLimit))
            .Add("scale", 1.0);
        Append(processor, "CSharpnessFilter", args);
    }
    // 17. Selective colour.
    if (correction->ApplyCC && (!correction->SelectiveColors.empty() || correction->Saturation != 0 ||
                                correction->Vibrancy != 0 || UsesParameter(correction, 1))) {
        // The entries are passed by address, so the colour list inside correction must not be
        // moved or freed while the stage uses it.
        CStageArgs args = Common(description, &params, correction, progress);
        args.Add("entries", static_cast<const void*>(&correction->SelectiveColors))
            .Add("Saturation", int32_t(correction->Saturation))
            .Add("Vibrancy", correction->Vibrancy);
        Append(processor, "CSelectiveColorFilter", args);
    }
    // 18. Greyscale.
    if (correction->ApplyGrayScale) {
        CStageArgs args = Common(description, &params, correction, progress);
        args.Add("mix1", correction->GetGrayScaleMix(1))
            .Add("mix2", correction->GetGrayScaleMix(2))
            .Add("mix3", correction->GetGrayScaleMix(3));
        Append(processor, "CGrayscaleFilter", args);
    }
    // 19. Geometry.
    if (params.fOutputMode == 3) {
        // Mirroring goes in before keystone and rotation. The angle and offsets therefore apply to
        // the mirrored picture, and swapping the two stages would tilt it the other way.
        if (params.fMirror) {
            CStageArgs args = Common(description, &params, correction, progress);
            args.Add("width", width);
            Append(processor, "CMirrorFilter", args);
        }
        if ((correction->ApplyKeystone && params.fKeystone.IsActive()) || params.fRotation != 0.0) {
            // A rotated image whose keystone is switched off is only turned: the stage gets no
            // offsets and no aspect, as the export's parameters have none then.
            if (!correction->ApplyKeystone)
                params.fKeystone.VerticalOffset = params.fKeystone.HorizontalOffset = params.fKeystone.Aspect = 0;
            CStageArgs args = Common(description, &params, correction, progress);
            // The stage gets the address of params.fKeystone, not separate numbers. Offsets
            // cleared above are thus cleared in the caller's params as well and stay so after this
            // method returns.
            args.Add("keystone", static_cast<const void*>(&params.fKeystone)).Add("size", CXPoint(width, height));
            Append(processor, "CKeystoneFilter", args);
            // Records the angle handed to the stage. It is set only on this path, so without
            // keystone and rotation, or in another output mode, fRotation2 keeps its earlier
            // value.
            params.fRotation2 = params.fRotation;
        }
    }
    // 20. ICC conversion.
    if (!preview && correction->GetMode() <= 1 && colorManager != nullptr && colorManager->fConversionOff == 0 &&
        correction->Convert) {
        // A preview ends without this conversion, and so does an image with a mode above 1, with
        // Convert off or without a colour manager that has conversion enabled.
        CStageArgs args = Common(description, &params, correction, progress);
        args.Add("InputProfile", correction->InputProfile.GetFullPath())
            .Add("RGBProfile", correction->RGBProfile.GetFullPath())
            .Add("colorManager", static_cast<const void*>(colorManager));
        Append(processor, "CICCFilter", args);
    }
}

// Takes plain values in place of params and correction, so the arguments carry no description,
// params or correction. The stage has to manage with the named values and the progress object.
void CCameraImage::AddFalseColorFringeFilter(CImageProcessor& processor, double purple, double green, bool lensByte,
                                             CTaskQueues* progress, double minPurple, double maxPurple,
                                             double minGreen, double maxGreen, double scale)
{
    CStageArgs args;
    args.fProgress = progress;
    args.Add("purple", purple)
        .Add("green", green)
        .Add("lensByte", lensByte)
        .Add("minPurple", minPurple)
        .Add("maxPurple", maxPurple)
        .Add("minGreen", minGreen)
        .Add("maxGreen", maxGreen)
        .Add("scale", scale);
    Append(processor, "CFalseColorFringeFilter", args);
}

// The fill-light stage of tool version 1. It gets neither a progress object nor params, and
// clarifyMap is borrowed from the caller and may be null.
void CCameraImage::AddClarifyFilter(CImageProcessor& processor, const CVector3& vector, int32_t clarity,
                                    int32_t shadowFill, const void* clarifyMap, bool preview)
{
    CStageArgs args;
    args.Add("vector", vector)
        .Add("Clarity", clarity)
        .Add("ShadowFill", shadowFill)
        .Add("clarifyMap", clarifyMap)
        .Add("preview", preview);
    Append(processor, "CClarifyFilter", args);
}

// Builds a reduced chain for RGB input: exposure, scene calibration and lens cast, with none of
// the tone or colour steps of AddRGBFilters. x and y give the calibration stage its point and the
// lens stage its x and y. Without a processor, params or description it logs and adds nothing. The
// stages get no progress object.
void CCameraImage::AddRGBFilterColorCalibrate(CImageProcessor* processor,
                                              const std::shared_ptr<sRawDescription>& description,
                                              sProcessParams* params, CImageCorrection* correction, int32_t x,
                                              int32_t y)
{
    if (processor == nullptr || params == nullptr || description == nullptr) {
        DebugLog("CCameraImage::AddRGBFilterColorCalibrate: si, imageProcessor or params == NULL");
        return;
    }
    const sRawDescription& d = *description;
    // Only the sensitivity gain is applied here, without isoGain, the exposure factor or any local
    // adjustment. At exactly 1 the stage would change nothing and is left out.
    if (d.sensitivityGain != 1.0) {
        CStageArgs args = Common(description, params, correction, nullptr);
        args.Add("exposure", d.sensitivityGain).Add("local", false);
        Append(*processor, "CEVFilter", args);
    }
    if (params->fCustomWhite != nullptr) {
        CStageArgs args = Common(description, params, correction, nullptr);
        args.Add("customWhite", static_cast<const void*>(params->fCustomWhite.get()))
            .Add("smallData", static_cast<const void*>(d.pCwSmlData.get()))
            .Add("intensity", params->fCustomWhiteIntensity)
            .Add("sensorType", d.ccdType)
            .Add("shotMode", d.shotCount)
            .Add("planes", 3)
            .Add("orientation", d.orientation)
            .Add("blackOffset", 0)
            .Add("rgbInput", true)
            .Add("videoFrame", false)
            .Add("point", CXPoint(x, y))
            .Add("width", d.GetWidth())
            .Add("height", d.GetHeight())
            .Add("mixGreens", false);
        Append(*processor, "CSceneCalibrationFilter", args);
    }
    // Sensor type 18 gets the lens stage even with lens correction switched off, unlike in
    // AddRGBFilters, but a correction object is needed in either case.
    if (correction != nullptr &&
        ((correction->ApplyLensCorrection && params->fLensCorrection != 0) || d.ccdType == kSensorType18)) {
        double temperature = 5000, tint = 0;
        TemperatureFromGains(params->fGains, d.ccdType, d.irFilter, temperature, tint);
        CStageArgs args = Common(description, params, correction, nullptr);
        args.Add("LensCorrection", params->fLensCorrection)
            .Add("VignetteAmount", params->fVignetteAmount)
            .Add("temperature", temperature)
            .Add("VLensType", params->fVLensType)
            .Add("LensAperture", params->fLensAperture)
            .Add("VLensDistance", params->fVLensDistance)
            .Add("lensByte", params->fLensByteFlag)
            .Add("x", x)
            .Add("y", y)
            .Add("pixelPitch", GetSensorPixelPitchMeters(d.ccdType, 0));
        Append(*processor, "CRGBLensFilter", args);
    }
}
