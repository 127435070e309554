#include "core/records/RecordServices.h"

#include "core/foundation/Mutex.h"

namespace {

struct sRegistry {
    std::unique_ptr<CXMutex> mutex = CMutexMac::Create();  // guards both services
    std::shared_ptr<CStitchCorrectionService> stitch;
    std::shared_ptr<const CCameraPreferencesService> preferences;
};

sRegistry& Registry()
{
    static sRegistry registry;
    return registry;
}

}  // namespace

void SetStitchCorrectionService(std::shared_ptr<CStitchCorrectionService> service)
{
    sRegistry& registry = Registry();
    CMutexProtector lock(registry.mutex.get());
    registry.stitch = std::move(service);
}

std::shared_ptr<CStitchCorrectionService> GetStitchCorrectionService()
{
    sRegistry& registry = Registry();
    CMutexProtector lock(registry.mutex.get());
    return registry.stitch;
}

void SetCameraPreferencesService(std::shared_ptr<const CCameraPreferencesService> service)
{
    sRegistry& registry = Registry();
    CMutexProtector lock(registry.mutex.get());
    registry.preferences = std::move(service);
}

std::shared_ptr<const CCameraPreferencesService> GetCameraPreferencesService()
{
    sRegistry& registry = Registry();
    CMutexProtector lock(registry.mutex.get());
    return registry.preferences;
}
