#include "core/rawfile/WhiteBalanceService.h"

#include "core/foundation/Mutex.h"

namespace {

struct sRegistry {
    std::unique_ptr<CXMutex> mutex = CMutexMac::Create();  // guards service
    std::shared_ptr<const CWhiteBalanceService> service;
};

sRegistry& Registry()
{
    static sRegistry registry;
    return registry;
}

}  // namespace

void SetWhiteBalanceService(std::shared_ptr<const CWhiteBalanceService> service)
{
    sRegistry& registry = Registry();
    CMutexProtector lock(registry.mutex.get());
    registry.service = std::move(service);
}

std::shared_ptr<const CWhiteBalanceService> GetWhiteBalanceService()
{
    sRegistry& registry = Registry();
    CMutexProtector lock(registry.mutex.get());
    return registry.service;
}
