/*
 * Moves a toolbar's item strings, visibility and two modes between memory and a key coder. An
 * empty item list means there is no toolbar to store, so writing stops after the base keys.
 * Reading starts from the defaults that Reset sets.
 */
#include "app/LayoutToolbar.h"

#include "core/foundation/KeyCoder.h"

const std::array<const char*, 17> kToolbarItemIdentifiers = {
    "Separator", "Space",  "FlexibleSpace", "Print",  "Layout",    "Preferences", "Save",       "Trash",    "Capture",
    "Export",    "Import", "Modify",        "Search", "SetupMenu", "Show",        "LayoutMenu", "SlideShow"};

CLayoutToolbar::~CLayoutToolbar() = default;

void CLayoutToolbar::Reset()
{
    isVisible = true;
    displayMode = 1;
    iconSizeMode = 1;
    items.clear();
}

int16_t CLayoutToolbar::WriteKeys(CKeyCoder& coder)
{
    int16_t result = CStreamable::WriteKeys(coder);
    if (items.empty())
        return result;
    coder.SetStringArray(kItemsKey, items.data(), items.size());
    coder.SetBool(kIsVisibleKey, isVisible);
    coder.SetInt(kDisplayModeKey, displayMode);
    coder.SetInt(kIconSizeModeKey, iconSizeMode);
    return result;
}

void CLayoutToolbar::ReadItems(CKeyCoder& coder)
{
    items.clear();
    size_t count = 0;
    // The null buffer asks only for the number of strings. The second call fills the resized
    // vector, and its own return value trims whatever was not delivered.
    count = coder.GetStringArray(kItemsKey, nullptr, &count);
    if (count > 0) {
        items.resize(count);
        items.resize(coder.GetStringArray(kItemsKey, items.data(), &count));
    }
}

int16_t CLayoutToolbar::ReadKeys(CKeyCoder& coder)
{
    int16_t result = CStreamable::ReadKeys(coder);
    Reset();
    ReadItems(coder);
    if (coder.HasKey(kIsVisibleKey))
        isVisible = coder.GetBool(kIsVisibleKey);
    displayMode = coder.GetInt(kDisplayModeKey);
    iconSizeMode = coder.GetInt(kIconSizeModeKey);
    return result;
}
