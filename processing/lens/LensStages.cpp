#include "processing/lens/LensStages.h"

#include "core/records/RawDescription.h"
#include "processing/core/StageTable.h"
#include "processing/lens/AberrationFilter.h"
#include "processing/lens/LensCorrectionBase.h"
#include "processing/lens/RGBLensFilter.h"
#include "processing/rawcorrection/DustPoint.h"

#include <algorithm>
#include <cmath>

namespace {

/// A number of the arguments as an int32, held inside the range (NaN gives the fallback).
int32_t Integer(const CStageArgs& args, const char* label, int32_t fallback)
{
    const double v = args.GetNumber(label, fallback);
    if (std::isnan(v))
        return fallback;
    return int32_t(std::clamp(std::round(v), -2147483648.0, 2147483647.0));
}

CXPoint Point(const CStageArgs& args, const char* label)
{
    if (const sStageArg* arg = args.Find(label))
        if (const CXPoint* p = std::get_if<CXPoint>(&arg->value))
            return *p;
    return CXPoint();
}

/// The dust removal's view of a lens correction: spots move to their corrected positions.
class CDustLens : public CDustLensCorrection {
public:
    explicit CDustLens(std::unique_ptr<CLensCorrectionBase> lens) : lens_(std::move(lens)) {}
    bool HasLensData() const override { return lens_->HasLensData(); }
    void CorrectPoint(const CTemplatePoint<double>& in, CTemplatePoint<double>& out, bool preScale) override
    {
        lens_->InvDistortPoint(in, out, preScale);
    }

private:
    std::unique_ptr<CLensCorrectionBase> lens_;
};

}  // namespace

void RegisterLensCorrectionStages()
{
    // The chain builders' arguments by meaning: the sensor is the description's size, the
    // working image the preview, the orientation offset the Bayer origin and the lens byte
    // flag the whole-buffer mode.
    RegisterStageConstructor("CAberrationFilter", [](const CStageArgs& a) -> std::shared_ptr<CImageFilter> {
        return std::make_shared<CAberrationFilter>(
            Integer(a, "temperature", 5000), Integer(a, "VLensType", -1), Integer(a, "LensAperture", -1),
            Integer(a, "width", 0), Integer(a, "height", 0), a.GetNumber("VLensDistance", -1),
            a.GetNumber("pixelPitch", 0), Integer(a, "previewWidth", 0), Integer(a, "previewHeight", 0),
            Point(a, "orientationOffset"), a.GetNumber("lensByte", 0) != 0, a.fDescription, a.fProgress);
    });
    RegisterStageConstructor("CRGBLensFilter", [](const CStageArgs& a) -> std::shared_ptr<CImageFilter> {
        std::vector<sDngOpcode> opcodes;
        if (const sStageArg* arg = a.Find("bitmaps"))
            if (const void* const* p = std::get_if<const void*>(&arg->value); p != nullptr && *p != nullptr)
                opcodes = *static_cast<const std::vector<sDngOpcode>*>(*p);
        return std::make_shared<CRGBLensFilter>(
            Integer(a, "LensCorrection", 7), Integer(a, "VignetteAmount", 100), Integer(a, "temperature", 5000),
            Integer(a, "VLensType", -1), Integer(a, "LensAperture", -1), a.GetNumber("VLensDistance", -1),
            a.GetNumber("pixelPitch", 0), a.GetNumber("lensByte", 0) != 0, Integer(a, "x", 0), Integer(a, "y", 0),
            a.fDescription, std::move(opcodes), a.fProgress);
    });
    // The dust filter's arguments: temperature, lens type, aperture, the full size twice,
    // distance, pitch, the orientation, the aberration flag and no opcodes.
    SetDustLensCorrectionMaker([](const sDustLensParams& p) -> std::unique_ptr<CDustLensCorrection> {
        return std::make_unique<CDustLens>(std::make_unique<CLensCorrectionBase>(
            p.first, p.second, p.third, p.fullWidth, p.fullHeight, p.firstReal, p.secondReal, p.fullWidth,
            p.fullHeight, p.orientation, 1, p.description, std::vector<sDngOpcode>{}));
    });
}
