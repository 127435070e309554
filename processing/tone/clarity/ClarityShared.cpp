/*
 * Works out the raw green level that renders as a fixed output grey, and owns the one shared slot
 * of the pyramid cache together with its mutex. The level is found by walking the rendering
 * backwards: the inverse gradation, working RGB to XYZ, then XYZ through the inverse of the camera
 * matrix. That calculation touches neither the slot nor the mutex.
 */
#include "processing/tone/clarity/ClarityShared.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Matrix3x3.h"
#include "core/foundation/Vector.h"
#include "processing/color/ColorCalculator.h"
#include "processing/color/RawColorParams.h"
#include "processing/tone/Gradation.h"

#include <cmath>
#include <limits>

namespace {

// The output grey that the reference level renders as, in the default gradation.
constexpr uint16_t kOutputGray = 30374;
// The working colour space, whose Y row sums to 1: a neutral grey d has the luminance d.
constexpr int32_t kWorkingSpace = 2;

}  // namespace

uint32_t GetRawGrayReferenceLevel(int32_t kelvin, int32_t sensorType, int32_t variant, double gain)
{
    const double d = GradationInverse(kOutputGray, GetDefaultGradationTable());
    const CVector3 v = CColorCalculator::GetRGBToXYZMatrix(kWorkingSpace) * CVector3(d, d, d);
    const CMatrix3x3 m = GetSensorColorMatrix(kelvin, sensorType, variant, 0);
    bool invertible = false;
    const CMatrix3x3 inverse = m.SafeInverse(invertible);
    if (!invertible)
        DebugLog("Warning! GetRawGrayReferenceLevel() colour matrix of sensor %d variant %d at %d K is singular; "
                 "identity used",
                 sensorType, variant, kelvin);
    const CVector3 r = inverse * v;
    const double level = r.y / gain * 65535.0;
    // The negated comparison also rejects NaN. Levels between 0 and 1 are refused because
    // truncation would make them 0 anyway.
    if (!std::isfinite(level) || !(level >= 1.0)) {
        DebugLog("Error! GetRawGrayReferenceLevel() level %g (green %g, gain %g) is no grey level", level, r.y, gain);
        return 0;
    }
    constexpr double kMax = double(std::numeric_limits<uint32_t>::max());
    // The upper limit is tested before the cast, since converting a larger double to uint32_t is
    // undefined.
    return level >= kMax ? std::numeric_limits<uint32_t>::max() : uint32_t(level);
}

std::shared_ptr<_LaplacianCache>& LaplacianCacheEntry()
{
    // Returned by reference, so that an assignment by the caller replaces the shared entry itself.
    static std::shared_ptr<_LaplacianCache> entry;
    return entry;
}

CXMutex* LaplacianCacheMutex()
{
    static const std::unique_ptr<CXMutex> mutex = CMutexMac::Create();
    return mutex.get();
}
