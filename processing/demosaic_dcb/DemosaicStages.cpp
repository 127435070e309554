// The stage table's constructors of the raw chain's Bayer stages: the chain builders' argument
// lists mapped onto the stages' own (ColorNoiseRadius is the colour-filter strength, the
// demosaic value the quality, the black deviation the noise level, the orientation offset the
// Bayer phase).

#include "processing/core/StageTable.h"
#include "processing/demosaic_dcb/DemosaicFilter.h"
#include "processing/demosaic_dcb/GreengreenFilter.h"

#include <cmath>
#include <limits>
#include <variant>

namespace {

template <class T>
T ArgOr(const CStageArgs& a, const char* label, T fallback)
{
    if (const sStageArg* arg = a.Find(label))
        if (const T* v = std::get_if<T>(&arg->value))
            return *v;
    return fallback;
}

int32_t IntArg(const CStageArgs& a, const char* label, int32_t fallback = 0)
{
    const double v = a.GetNumber(label, fallback);
    if (!(v > double(std::numeric_limits<int32_t>::min()) && v < double(std::numeric_limits<int32_t>::max())))
        return fallback;
    return int32_t(std::trunc(v));
}

std::shared_ptr<CImageFilter> MakeDemosaicFilter(const CStageArgs& a)
{
    return std::make_shared<CDemosaicFilter>(ArgOr(a, "gains", CVector3(1, 1, 1)), IntArg(a, "ColorNoiseRadius"),
                                             IntArg(a, "sensorType"), ArgOr(a, "orientationOffset", CXPoint()),
                                             a.GetNumber("gpu", 0) != 0, a.GetNumber("scale", 1.0),
                                             a.GetNumber("demosaic", 0), a.GetNumber("blackDeviation", 0),
                                             a.GetNumber("lateGain", 0), a.fProgress);
}

std::shared_ptr<CImageFilter> MakeGreengreenFilter(const CStageArgs& a)
{
    return std::make_shared<CGreengreenFilter>(ArgOr(a, "orientationOffset", CXPoint()), a.GetNumber("cmos", 0) != 0,
                                               a.GetNumber("greenGreen", 0) != 0, a.fProgress);
}

}  // namespace

void RegisterDemosaicStages()
{
    RegisterStageConstructor("CDemosaicFilter", MakeDemosaicFilter);
    RegisterStageConstructor("CGreengreenFilter", MakeGreengreenFilter);
}
