/*
 * Decides whether GPU processing may run, returning false at the first check that fails.
 */
#include "processing/gpu/UseMetalProcessing.h"

#include "platform/plist/UserDefaults.h"
#include "processing/gpu/MetalDevice.h"

bool UseMetalProcessing()
{
    std::shared_ptr<CUserDefaults> defaults = CUserDefaults::ForDomain(CUserDefaults::kApplicationDomain);
    if (!defaults)
        return false;
    std::optional<PropertyList::Value> allowed = defaults->CopyValue("gpuExport");
    // Absence is tested first, since dereferencing an empty optional is undefined.
    if (!allowed || !allowed->AsBoolean())
        return false;
    return MetalDevice::isSupported();
}
