/*
 * Ties triggers to window layouts through one dictionary in the application's user defaults.
 * Lookups turn a stored name into the handler's current id, and storing turns an id back into a
 * name. The dictionary is read afresh on each call, so no copy is held between calls.
 */
#include "app/LayoutTriggerController.h"

#include "app/LayoutHandler.h"
#include "core/foundation/DebugManager.h"
#include "platform/plist/UserDefaults.h"

#include <memory>
#include <optional>

namespace {

std::shared_ptr<CUserDefaults> Defaults()
{
    return CUserDefaults::ForDomain(CUserDefaults::kApplicationDomain);
}

bool IsTrigger(int32_t trigger)
{
    return trigger >= 0 && trigger < ILayoutTriggerController::kTriggerCount;
}

// The stored choices; empty when there are none or the default is not a dictionary.
PropertyList::Dictionary StoredTriggers()
{
    std::shared_ptr<CUserDefaults> defaults = Defaults();
    std::optional<PropertyList::Value> value =
        defaults ? defaults->CopyValue(CLayoutTriggerController::kLayoutTriggersKey) : std::nullopt;
    PropertyList::DictionaryPtr triggers = value ? value->DeepCopy().AsDictionary() : nullptr;
    return triggers ? *triggers : PropertyList::Dictionary();
}

}  // namespace

ILayoutTriggerController::~ILayoutTriggerController() = default;

std::vector<std::pair<std::string, int32_t>> CLayoutTriggerController::layoutMenu()
{
    std::vector<std::pair<std::string, int32_t>> menu;
    for (int32_t id : handler_.GetLayoutIds())
        menu.emplace_back(handler_.GetLayoutName(id), id);
    return menu;
}

int32_t CLayoutTriggerController::triggerID(int32_t trigger)
{
    if (!IsTrigger(trigger))
        return kNoLayout;
    const PropertyList::Dictionary triggers = StoredTriggers();
    const auto found = triggers.find(std::to_string(trigger));
    // The kind is tested before AsString, so an entry that is not text counts as no choice.
    if (found == triggers.end() || found->second.GetKind() != PropertyList::Kind::String)
        return kNoLayout;
    const int32_t id = handler_.GetLayoutId(found->second.AsString());
    // A name the handler no longer knows stays stored, so the choice takes effect again once a
    // layout of that name is back.
    return id >= 0 ? id : kNoLayout;
}

void CLayoutTriggerController::setTriggerID(int32_t layoutId, int32_t trigger)
{
    if (!IsTrigger(trigger)) {
        DebugLog("Error! CLayoutTriggerController::setTriggerID() no trigger %d", int(trigger));
        return;
    }
    std::shared_ptr<CUserDefaults> defaults = Defaults();
    if (!defaults)
        return;
    // SetValue replaces the whole dictionary, so the edit starts from a copy of the stored one to
    // keep the other triggers' choices.
    auto triggers = std::make_shared<PropertyList::Dictionary>(StoredTriggers());
    // A negative id never reaches the handler. It yields an empty name, which means clear:
    // setTriggerID(-1, 3) erases the entry "3".
    const std::string name = layoutId >= 0 ? handler_.GetLayoutName(layoutId) : std::string();
    if (name.empty())
        triggers->erase(std::to_string(trigger));
    else
        (*triggers)[std::to_string(trigger)] = PropertyList::Value::String(name);
    defaults->SetValue(kLayoutTriggersKey, PropertyList::Value::DictionaryValue(std::move(triggers)));
}
