/*
 * Passes each text request to one process-wide provider that can be swapped at run time, and falls
 * back to a logged empty text while none is installed.
 */
#include "core/foundation/LocalizedText.h"

#include "core/foundation/DebugManager.h"

#include <memory>
#include <mutex>

namespace {

std::mutex gProviderMutex;  // guards gProvider
std::shared_ptr<LocalizedTextProvider> gProvider;

std::string MissingText(const std::string& group, int index)
{
    DebugLog("Missing localizable string: %s#%d", group.c_str(), index);
    return std::string();
}

}  // namespace

void SetLocalizedTextProvider(LocalizedTextProvider provider)
{
    std::lock_guard lock(gProviderMutex);
    gProvider = provider ? std::make_shared<LocalizedTextProvider>(std::move(provider)) : nullptr;
}

std::string GetLocalizedText(const std::string& group, int index)
{
    // The copy keeps the provider alive if another thread replaces it mid-call, and calling it
    // outside the lock lets it use this seam itself.
    std::shared_ptr<LocalizedTextProvider> provider;
    {
        std::lock_guard lock(gProviderMutex);
        provider = gProvider;
    }
    return provider ? (*provider)(group, index) : MissingText(group, index);
}
