/*
 * Keeps one step of an image's history: a full image setting plus the action that led to it and
 * the names that action involved. The setting part is stored, read and copied by the base class,
 * and the three history fields are added around it. AssignFrom passes data through an in-memory
 * key coder, so it depends on WriteKeys and ReadKeys using the same keys. GetDisplayName turns the
 * action, label and names into the text of the entry.
 */
#include "core/records/HistoryEntry.h"

#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/MessageFactory.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageDescription.h"

CHistoryEntry::CHistoryEntry(int32_t action, const std::string& exportName, const std::string& label,
                             std::unique_ptr<CImageCorrection> correction,
                             std::unique_ptr<CImageDescription> description)
    : CImageSetting(std::move(correction), std::move(description)), action_(action), exportName_(exportName)
{
    SetAutoName(label);
}

CHistoryEntry::CHistoryEntry(const CHistoryEntry& other)
    : CImageSetting(other), action_(other.action_), exportName_(other.exportName_), referenceName_(other.referenceName_)
{
}

CHistoryEntry::~CHistoryEntry() = default;

int16_t CHistoryEntry::WriteKeys(CKeyCoder& coder)
{
    WriteSettingKeys(coder);
    coder.SetInt("Action", action_);
    coder.SetString("ExportName", exportName_);
    coder.SetString("ReferenceSettingName", referenceName_);
    return 0;
}

int16_t CHistoryEntry::ReadKeys(CKeyCoder& coder)
{
    ReadSettingKeys(coder);
    action_ = coder.GetInt("Action");
    exportName_ = coder.GetString("ExportName");
    referenceName_ = coder.GetString("ReferenceSettingName");
    return 0;
}

// A source that is no history entry supplies only the setting keys, so the history fields are
// reset; otherwise this entry would keep the action and names of its former content.
void CHistoryEntry::AssignFrom(CStreamable* source)
{
    if (source == nullptr)
        return;
    CKeyCoderMac coder;
    source->WriteKeys(coder);
    if (dynamic_cast<CHistoryEntry*>(source) != nullptr) {
        ReadKeys(coder);
        return;
    }
    ReadSettingKeys(coder);
    action_ = 0;
    exportName_.clear();
    referenceName_.clear();
}

std::string CHistoryEntry::GetDisplayName(bool withDate, bool preferLabel)
{
    const std::string label = GetAutoName();
    // Action 0 has no message of its own: the label comes first, then the name, then the creation
    // date, and both parameters are ignored.
    if (action_ == 0) {
        if (!label.empty())
            return label;
        if (!GetName().empty())
            return GetName();
        return GetCreated().ToString(true, false, false);
    }
    if (preferLabel && !label.empty())
        return label;
    // Without a message factory the text starts empty, and the additions below still apply.
    std::string text = gMessageFactory != nullptr ? gMessageFactory->GetMessage(kActionGroup, action_) : std::string();
    if (action_ == kApplySetting || action_ == kApplySettingPart) {
        if (!GetReferenceSettingName().empty())
            text += " (" + GetReferenceSettingName() + ")";
    } else if (action_ == kExport) {
        text += " " + exportName_;
    }
    // Action 5 is left out of the range and gets no date. A label returned above has none either.
    const bool dated = action_ == 3 || action_ == 4 || (action_ >= 6 && action_ <= kLastAction);
    if (withDate && dated)
        text += " " + GetCreated().ToString(true, true, false);
    return text;
}
