/*
 * Keeps one maker in a function-local static slot, built on first use, so registration does not
 * depend on the initialisation order of other files. Creation calls its own local maker, so
 * replacing the slot meanwhile leaves that call alone.
 */
#include "core/rawfile/RawImageInterpreter.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/ServiceSlot.h"

namespace CameraDevice {

namespace {

CServiceSlot<tRawImageInterpreterMaker>& Slot()
{
    static CServiceSlot<tRawImageInterpreterMaker> slot;
    return slot;
}

}  // namespace

void SetRawImageInterpreterMaker(tRawImageInterpreterMaker maker)
{
    Slot().Set(std::move(maker));
}

std::unique_ptr<IRawImageInterpreter> NewRawImageInterpreter(tRawImageReadCallback reader)
{
    tRawImageInterpreterMaker maker = Slot().Get();
    if (!maker) {
        DebugLog("Error! NewRawImageInterpreter() no stream interpreter of the camera device layer is registered");
        return nullptr;
    }
    return maker(std::move(reader));
}

}  // namespace CameraDevice
