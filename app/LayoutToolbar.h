#pragma once
// CLayoutToolbar: the contents and look of the toolbar that a window layout carries. A plain
// value record; only its keyed form is stored (the stream form is the version byte alone).

#include "core/foundation/Streamable.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

class CKeyCoder;

/// The toolbar item identifiers that "ToolbarItems" holds. The record stores whatever
/// strings it is given and checks none of them.
extern const std::array<const char*, 17> kToolbarItemIdentifiers;

class CLayoutToolbar : public CStreamable {
public:
    static constexpr const char* kItemsKey = "ToolbarItems";
    static constexpr const char* kIsVisibleKey = "ToolbarIsVisible";
    static constexpr const char* kDisplayModeKey = "ToolbarDisplayMode";
    static constexpr const char* kIconSizeModeKey = "ToolbarIconSizeMode";

    CLayoutToolbar() = default;
    CLayoutToolbar(const CLayoutToolbar&) = default;
    CLayoutToolbar& operator=(const CLayoutToolbar&) = default;
    ~CLayoutToolbar() override;

    /// Visible, both modes 1, no items.
    void Reset();
    /// The items replaced by the strings of "ToolbarItems" (none when it is missing).
    void ReadItems(CKeyCoder& coder);
    /// The base keys; the four toolbar keys only when there are items.
    int16_t WriteKeys(CKeyCoder& coder) override;
    /// Starts from Reset; a missing "ToolbarIsVisible" keeps true, missing modes read as 0.
    int16_t ReadKeys(CKeyCoder& coder) override;

    std::vector<std::string> items;
    bool isVisible = true;
    int32_t displayMode = 1;
    int32_t iconSizeMode = 1;
};
