/*
 * Applies a custom white correction to 16-bit image samples as a stage of the filter pipeline. The
 * constructor builds the filter's own correction object from the one passed in and sets it up for
 * the sensor, shot and orientation. FilterResult then corrects the source buffer in place, by the
 * preview or the crop route, runs a seam pass for the tiled kind, and returns the source or a copy
 * in the caller's buffer. The registered stage constructor translates labelled stage arguments
 * into the parameters.
 */
#include "processing/color/SceneCalibrationFilter.h"

#include "core/foundation/DebugManager.h"
#include "core/image/BufferedImage.h"
#include "core/image/GenImage.h"
#include "core/records/RawDescription.h"
#include "processing/core/StageTable.h"
#include "processing/seams/CustomWhite.h"
#include "processing/seams/CustomWhiteFactory.h"
#include "processing/seams/CustomWhiteRU60.h"
#include "processing/seams/Seamless.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The key's value cut toward zero, when the key is set and its value is a usable number.
void OverrideOffset(const char* key, int32_t& offset)
{
    if (!IsDebugKeySet(key))
        return;
    const double value = GetDebugValue(key);
    // The bound keeps the conversion within int32_t: -12.7 gives -12, while NaN, infinity or 2e6
    // leaves the default offset standing.
    if (std::isfinite(value) && std::fabs(value) < 1e6)
        offset = int32_t(std::trunc(value));
}

}  // namespace

// A quarter turn exchanges the image axes, so the two offsets change places; an orientation that
// is no multiple of 90 in 0 to 270 gets no shift.
CXPoint CSceneCalibrationFilter::DefaultSeamlessOffsets(int32_t orientation)
{
    switch (orientation) {
    case 0:
    case 180:
        return {-44, -12};
    case 90:
    case 270:
        return {-12, -44};
    default:
        return {0, 0};
    }
}

CSceneCalibrationFilter::CSceneCalibrationFilter(const sParams& p, CTaskQueues* progress)
    : CImageFilter("SceneCalibration", 1.0, progress),
      fStrength(p.strength),
      fSensorType(p.sensorType),
      fShotCount(p.shotCount),
      fComponentCount(p.componentCount),
      fOrientation(p.orientation),
      fBlackLevel(p.blackLevel),
      fPreview(p.preview),
      fTopLeft(p.topLeft),
      fMixGreens(p.mixGreens)
{
    // The cast gives null for a null pointer as well as for another type. The filter then has no
    // correction object, and FilterResult logs that and passes the pixels on uncorrected.
    const auto* white = dynamic_cast<const CCustomWhite*>(p.customWhite);
    if (white == nullptr)
        return;
    // The tiled kind has to be rebuilt as its own type: FilterResult casts the object again to
    // decide whether the seam pass runs. The small data serves that pass, so the plain kind goes
    // without it.
    if (const auto* tiles = dynamic_cast<const CCustomWhiteRU60*>(white)) {
        fCustomWhite = std::make_unique<CCustomWhiteRU60>(*tiles);
        fSmallData = CCustomWhiteFactory::CpyCwSmlData(p.smallData);
    } else {
        fCustomWhite = std::make_unique<CCustomWhite>(*white, 0);
    }
    fCustomWhite->SetSensorInfo(fShotCount, fComponentCount, fOrientation, fBlackLevel,
                                fShotCount > 1 && fComponentCount > 3, fStrength, fSensorType);
    fCustomWhite->fVideo = p.videoGeometry;
    const bool turned = fOrientation == 90 || fOrientation == 270;
    // The sides follow the orientation: a raw size of 8000 x 6000 gives {0, 0, 8000, 6000} at 0
    // degrees and {0, 0, 6000, 8000} at 90.
    fCustomWhite->SetImageRect({0, 0, turned ? p.rawHeight : p.rawWidth, turned ? p.rawWidth : p.rawHeight}, 1);
}

CSceneCalibrationFilter::~CSceneCalibrationFilter() = default;

// The source is changed even when an output buffer is given, since the copy comes after the
// correction. A failed or skipped correction is logged without ending the call; null comes back
// for a source without data or an output that does not fit.
std::shared_ptr<CBufferedImage> CSceneCalibrationFilter::FilterResult(CXRect rect,
                                                                      std::shared_ptr<CBufferedImage> source,
                                                                      CBufferedImage* output)
{
    if (source == nullptr || source->fData == nullptr)
        return nullptr;
    if (gDebugManager != nullptr && gDebugManager->GetDouble("logCW", 0) > 8)
        DebugLog("CSceneCalibrationFilter topLeftColor=%d", 2 * fTopLeft.y + fTopLeft.x);
    uint16_t* pixels = source->GetPixelPtr(0, 0);
    const int32_t samplesPerRow = int32_t(source->fSamplesPerRow);
    if (fCustomWhite == nullptr) {
        DebugLog("CSceneCalibrationFilter fCustomWhite NULL");
    } else if (fPreview) {
        fCustomWhite->PreviewCorrection(pixels, int32_t(source->fWidth), int32_t(source->fHeight), fSensorType,
                                        fOrientation, fStrength);
    } else {
        fCustomWhite->CorrectCrop(pixels, rect, samplesPerRow, fMixGreens);
    }
    auto* tiles = dynamic_cast<CCustomWhiteRU60*>(fCustomWhite.get());
    // The seam pass works on samples CorrectCrop has already treated, so it has to follow it.
    if (tiles != nullptr && !fPreview) {
        if (fSmallData == nullptr) {
            DebugLog("CSceneCalibrationFilter::FilterResult() : fCwSmlData NULL");
        } else if (!IsDebugKeySet("CWNoSeamless")) {
            // Starting from the defaults on each call lets a changed or removed debug key take
            // effect with the next image.
            CXPoint offsets = DefaultSeamlessOffsets(fOrientation);
            // A debug value cut toward zero replaces each offset.
            OverrideOffset("SeamLessOfsCorrX", offsets.x);
            OverrideOffset("SeamLessOfsCorrY", offsets.y);
            tiles->fSeamLessOfsCorrX = offsets.x;
            tiles->fSeamLessOfsCorrY = offsets.y;
            if (!DoCWSeamless(*tiles, pixels, rect, samplesPerRow, fSmallData.get()))
                DebugLog("DoCWSeamless() : returned false");
        }
    }
    if (output != nullptr) {
        if (output->fData == nullptr || output->fWidth < source->fWidth || output->fHeight < source->fHeight ||
            output->fSamplesPerPixel != source->fSamplesPerPixel) {
            DebugLog("Error! CSceneCalibrationFilter::FilterResult() the output cannot hold %u x %u samples",
                     source->fWidth, source->fHeight);
            return nullptr;
        }
        const size_t rowSamples = size_t(source->fWidth) * source->fSamplesPerPixel;
        // Row by row, because the output may be wider than the source; samples beyond the source's
        // width keep their old content. 4000 pixels of 3 samples make 24000 bytes a row.
        for (uint32_t y = 0; y < source->fHeight; ++y)
            std::memcpy(output->GetPixelPtr(0, int32_t(y)), source->GetPixelPtr(0, int32_t(y)),
                        rowSamples * sizeof(uint16_t));
        source.reset();
        // The empty deleter leaves ownership with the caller, whose buffer must outlive the
        // returned pointer.
        return std::shared_ptr<CBufferedImage>(output, [](CBufferedImage*) {});
    }
    if (gDebugManager != nullptr && gDebugManager->GetDouble("DumpCW", 0) > 8)
        CGenImage::DumpRawBuffer(int32_t(source->fWidth), int32_t(source->fHeight), source->fData, "AfterCWFilter",
                                 int32_t(source->fSamplesPerPixel));
    return source;
}

void RegisterSceneCalibrationStage()
{
    RegisterStageConstructor("CSceneCalibrationFilter", [](const CStageArgs& args) -> std::shared_ptr<CImageFilter> {
        // Null for a missing label and also for an argument that holds another type.
        auto pointer = [&](const char* label) -> const void* {
            const sStageArg* arg = args.Find(label);
            const void* const* value = arg ? std::get_if<const void*>(&arg->value) : nullptr;
            return value ? *value : nullptr;
        };
        auto integer = [&](const char* label, double fallback) { return int32_t(args.GetNumber(label, fallback)); };
        CSceneCalibrationFilter::sParams p;
        // A void pointer carries no type, so whoever fills the arguments must store exactly a
        // CCustomWhiteValues pointer; the constructor's dynamic_cast relies on it.
        p.customWhite = static_cast<const CCustomWhiteValues*>(pointer("customWhite"));
        p.smallData = static_cast<const sCwSmlData*>(pointer("smallData"));
        p.strength = integer("intensity", 100);
        p.sensorType = integer("sensorType", 0);
        p.shotCount = integer("shotMode", 1);
        p.componentCount = integer("planes", 1);
        p.orientation = integer("orientation", 0);
        p.blackLevel = integer("blackOffset", 0);
        p.preview = args.GetNumber("rgbInput", 0) != 0;
        p.videoGeometry = args.GetNumber("videoFrame", 0) != 0;
        // Without a point argument of the right type topLeft keeps the value sParams gives it.
        if (const sStageArg* point = args.Find("point"))
            if (const CXPoint* value = std::get_if<CXPoint>(&point->value))
                p.topLeft = *value;
        p.rawWidth = integer("width", 0);
        p.rawHeight = integer("height", 0);
        p.mixGreens = args.GetNumber("mixGreens", 0) != 0;
        return std::make_shared<CSceneCalibrationFilter>(p, args.fProgress);
    });
}
