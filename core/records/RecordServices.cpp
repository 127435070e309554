/*
 * Holds the process-wide registrations of the stitch-correction and camera-preferences services,
 * each in its own slot behind a setter and a getter.
 */
#include "core/records/RecordServices.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/ServiceSlot.h"

namespace {

// The slot is a function-local static, built on first use, so a service can be registered even
// during static initialisation of another source file. PreferencesSlot works the same way.
CServiceSlot<std::shared_ptr<CStitchCorrectionService>>& StitchSlot()
{
    static CServiceSlot<std::shared_ptr<CStitchCorrectionService>> slot;
    return slot;
}

CServiceSlot<std::shared_ptr<const CCameraPreferencesService>>& PreferencesSlot()
{
    static CServiceSlot<std::shared_ptr<const CCameraPreferencesService>> slot;
    return slot;
}

}  // namespace

void SetStitchCorrectionService(std::shared_ptr<CStitchCorrectionService> service)
{
    StitchSlot().Set(std::move(service));
}

std::shared_ptr<CStitchCorrectionService> GetStitchCorrectionService()
{
    return StitchSlot().Get();
}

void SetCameraPreferencesService(std::shared_ptr<const CCameraPreferencesService> service)
{
    PreferencesSlot().Set(std::move(service));
}

std::shared_ptr<const CCameraPreferencesService> GetCameraPreferencesService()
{
    return PreferencesSlot().Get();
}
