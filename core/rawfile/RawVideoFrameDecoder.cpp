/*
 * Keeps one maker for the whole process in a slot and calls it for each request, so every caller
 * owns its decoder or gets null.
 */
#include "core/rawfile/RawVideoFrameDecoder.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/ServiceSlot.h"

namespace CameraDevice {

namespace {

CServiceSlot<tRawVideoFrameDecoderMaker>& Slot()
{
    // Built on first use, so registration during another file's static initialisation still works.
    static CServiceSlot<tRawVideoFrameDecoderMaker> slot;
    return slot;
}

}  // namespace

void SetRawVideoFrameDecoderMaker(tRawVideoFrameDecoderMaker maker)
{
    Slot().Set(std::move(maker));
}

std::unique_ptr<IRawVideoFrameDecoder> NewRawVideoFrameDecoder()
{
    tRawVideoFrameDecoderMaker maker = Slot().Get();
    if (!maker) {
        DebugLog("Error! NewRawVideoFrameDecoder() no raw-video frame decoder of the camera device layer is registered");
        return nullptr;
    }
    return maker();
}

}  // namespace CameraDevice
