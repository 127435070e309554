#pragma once
// CXMPPropertyList: a field preset, a chosen and ordered set of the XMP properties, with a
// flag that shows the fields under their section titles. Its keyed form stores the
// properties by their paths ("creator", "CreatorContactInfo/Iptc4xmpCore:CiAdrExtadr"), so a
// stored preset survives a change of the property numbers.

#include "core/metadata/XMPHandler.h"

#include <cstdint>
#include <memory>
#include <vector>

class CXMPPropertyList : public CXMPHandler {
public:
    /// Empty, section titles on, no name.
    CXMPPropertyList();
    /// The list of the source's keyed form (CopyFrom).
    explicit CXMPPropertyList(CStreamable* source);
    ~CXMPPropertyList() override;

    int16_t WriteKeys(CKeyCoder& coder) override;
    int16_t ReadKeys(CKeyCoder& coder) override;
    bool IsPropertySet(int32_t number) const override;
    /// Removes every entry with the number.
    void ClearProperty(int32_t number) override;
    void ClearAllProperties() override;
    bool HasProperties() const override;
    int32_t CountProperties() const override;

    /// Section titles on and an empty list; the name stays.
    void Reset();
    /// The source's keyed form read back into this list; without a source (or a key coder)
    /// the list is Reset.
    void CopyFrom(CStreamable* source);
    /// Removes the number, then appends it.
    void AddProperty(int32_t number);
    /// The entry at index, clamped to the list (index <= 0 the first); -1 on an empty list.
    int32_t GetPropertyAt(int32_t index) const;
    /// Keeps the entries that carry a sort number, once each, in sort-number order; returns
    /// the number of entries before.
    int32_t SortBySortNumber();

    const std::vector<int32_t>& GetProperties() const { return properties_; }
    bool GetUseSectionTitles() const { return useSectionTitles_; }
    void SetUseSectionTitles(bool use) { useSectionTitles_ = use; }

    /// The three factory presets of 32, 11 and 4 properties, named from the localized
    /// strings.
    static std::vector<std::unique_ptr<CXMPPropertyList>> BuildFactoryPresets();

private:
    std::vector<int32_t> properties_;
    bool useSectionTitles_ = true;
};
