/*
 * Holds the one process-wide service pointer in a slot built on first use, so registration also
 * works from another file's static initialisation.
 */
#include "core/rawfile/WhiteBalanceService.h"

#include "core/foundation/ServiceSlot.h"

namespace {

CServiceSlot<std::shared_ptr<const CWhiteBalanceService>>& Slot()
{
    static CServiceSlot<std::shared_ptr<const CWhiteBalanceService>> slot;
    return slot;
}

}  // namespace

void SetWhiteBalanceService(std::shared_ptr<const CWhiteBalanceService> service)
{
    Slot().Set(std::move(service));
}

std::shared_ptr<const CWhiteBalanceService> GetWhiteBalanceService()
{
    return Slot().Get();
}
