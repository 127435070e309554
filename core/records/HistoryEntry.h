#pragma once
// CHistoryEntry: one step of a raw file's editing history: an image setting that also
// records the action that made it (0 for a plain saved setting), the name of an exported
// file and the name of the setting the action used.
//
// The binary form is the image setting's alone: an entry read from it has no action. The
// keyed form adds "Action", "ExportName" and "ReferenceSettingName" after the setting's keys.
// The display text of action n is message n of the group "HistoryActions".

#include "core/records/ImageSetting.h"

#include <cstdint>
#include <memory>
#include <string>

class CHistoryEntry : public CImageSetting {
public:
    static constexpr const char* kActionGroup = "HistoryActions";
    /// Actions whose text is followed by the name of the setting they used.
    static constexpr int32_t kApplySetting = 1, kApplySettingPart = 2;
    /// The action whose text is followed by the exported file's name.
    static constexpr int32_t kExport = 5;
    static constexpr int32_t kLastAction = 13;

    CHistoryEntry() = default;
    /// A setting of the correction and description (either may be null) named ";;" + label.
    CHistoryEntry(int32_t action, const std::string& exportName, const std::string& label,
                  std::unique_ptr<CImageCorrection> correction, std::unique_ptr<CImageDescription> description);
    /// The setting's copy (correction pending) and the three history fields.
    CHistoryEntry(const CHistoryEntry& other);
    ~CHistoryEntry() override;

    int16_t WriteKeys(CKeyCoder& coder) override;
    int16_t ReadKeys(CKeyCoder& coder) override;
    /// With action 0: the label, else the name, else the creation date with seconds and
    /// zone. Otherwise the label when preferLabel asks for it, else the action's text with
    /// the reference name (actions 1, 2) or the export name (action 5), and, with withDate,
    /// the creation date to the minute for actions 3, 4 and 6 to 13.
    std::string GetDisplayName(bool withDate, bool preferLabel) override;
    bool HasHistoryAction() const override { return action_ != 0; }
    /// From another entry every key; from any other record only the setting's keys, with
    /// the history fields cleared.
    void AssignFrom(CStreamable* source) override;

    int32_t GetAction() const { return action_; }
    void SetAction(int32_t action) { action_ = action; }
    const std::string& GetExportName() const { return exportName_; }
    void SetExportName(const std::string& name) { exportName_ = name; }
    const std::string& GetReferenceSettingName() const { return referenceName_; }
    void SetReferenceSettingName(const std::string& name) { referenceName_ = name; }

private:
    int32_t action_ = 0;
    std::string exportName_;
    std::string referenceName_;
};
