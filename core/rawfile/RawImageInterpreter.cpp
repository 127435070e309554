#include "core/rawfile/RawImageInterpreter.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Mutex.h"

namespace CameraDevice {

namespace {

struct sRegistry {
    std::unique_ptr<CXMutex> mutex{CMutexMac::Create()};  // guards maker
    tRawImageInterpreterMaker maker;
};

sRegistry& Registry()
{
    static sRegistry registry;
    return registry;
}

}  // namespace

void SetRawImageInterpreterMaker(tRawImageInterpreterMaker maker)
{
    sRegistry& registry = Registry();
    CMutexProtector lock(registry.mutex.get());
    registry.maker = std::move(maker);
}

std::unique_ptr<IRawImageInterpreter> NewRawImageInterpreter(tRawImageReadCallback reader)
{
    tRawImageInterpreterMaker maker;
    {
        sRegistry& registry = Registry();
        CMutexProtector lock(registry.mutex.get());
        maker = registry.maker;
    }
    if (!maker) {
        DebugLog("Error! NewRawImageInterpreter() no stream interpreter of the camera device layer is registered");
        return nullptr;
    }
    return maker(std::move(reader));
}

}  // namespace CameraDevice
