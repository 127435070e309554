/*
 * Keeps one process-wide slot per service interface, so the DNG export can call subsystems built
 * above it without depending on them. Each setter moves its pointer into the slot chosen by the
 * interface type, and each getter reads that same slot through one shared lookup that reports a
 * missing service.
 */
#include "core/rawimage/RawImageFileDngServices.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/ServiceSlot.h"

namespace {

template <typename T>
CServiceSlot<std::shared_ptr<const T>>& Slot()
{
    // Constructed on first use, so a setter called during another file's static initialisation
    // still finds a live slot.
    static CServiceSlot<std::shared_ptr<const T>> registry;
    return registry;
}

template <typename T>
std::shared_ptr<const T> Registered(const char* getter, const char* what)
{
    // The returned pointer shares ownership, so the service outlives a later replacement while a
    // caller holds it.
    std::shared_ptr<const T> service = Slot<T>().Get();
    if (service == nullptr)
        DebugLog("Error! %s() no %s is registered", getter, what);
    return service;
}

}  // namespace

void SetColorTableService(std::shared_ptr<const CColorTableService> service)
{
    Slot<CColorTableService>().Set(std::move(service));
}

std::shared_ptr<const CColorTableService> GetColorTableService()
{
    return Registered<CColorTableService>("GetColorTableService", "colour table service");
}

void SetRawLensCorrectionService(std::shared_ptr<const CRawLensCorrectionService> service)
{
    Slot<CRawLensCorrectionService>().Set(std::move(service));
}

std::shared_ptr<const CRawLensCorrectionService> GetRawLensCorrectionService()
{
    return Registered<CRawLensCorrectionService>("GetRawLensCorrectionService", "raw lens correction");
}

void SetMultiShotMergeService(std::shared_ptr<const CMultiShotMergeService> service)
{
    Slot<CMultiShotMergeService>().Set(std::move(service));
}

std::shared_ptr<const CMultiShotMergeService> GetMultiShotMergeService()
{
    return Registered<CMultiShotMergeService>("GetMultiShotMergeService", "multi-shot merge");
}

void SetMultiShotHotPixelService(std::shared_ptr<const CMultiShotHotPixelService> service)
{
    Slot<CMultiShotHotPixelService>().Set(std::move(service));
}

std::shared_ptr<const CMultiShotHotPixelService> GetMultiShotHotPixelService()
{
    // Callers must test for null even though this service is optional, and each failed lookup logs
    // again.
    return Registered<CMultiShotHotPixelService>("GetMultiShotHotPixelService", "multi-shot hot-pixel reduction");
}
