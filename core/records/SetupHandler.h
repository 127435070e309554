#pragma once
// CSetupHandler: the list of settings setups, named image settings (a CImageSetting with its
// correction and description) that the user applies to images: the factory setups in
// "Settings/Standard" of the resources and the user's in "Settings/User defined" of the
// support folder. A setup file holds the setting's keyed form under "ImageSetting" (and, in
// files prepared by hand, "SortKey" and "Default"); an export file (".adjp") holds only
// "ImageSetting".
//
// One id space names both setups (0 to 499) and the steps of the capture flow's current
// image's history (500 + step), so wherever a setting is chosen either can be. Without a
// capture flow there is no history and those ids fail.
//
// The handler keeps one setup-part list per tool part, made on first use. It takes no lock:
// it is built and changed on the main thread.

#include "core/records/SetupHandlerPart.h"
#include "core/records/SetupListHandler.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class CCaptureFlowValues;
class CHistoryEntry;
class CImageCorrection;
class CImageDescription;
class CImageSetting;

class CSetupHandler : public CSetupListHandler {
public:
    static constexpr const char* kImageSettingKey = "ImageSetting";
    static constexpr const char* kExportExtension = "adjp";
    /// The history header's text is "Locations#7".
    static constexpr int32_t kHistoryHeaderLocation = 7;

    /// The handler over the capture flow (may be null, not owned); its owner scans it. The
    /// folders are the program's unless given (the ones holding "Settings").
    explicit CSetupHandler(CCaptureFlowValues* flow);
    CSetupHandler(CCaptureFlowValues* flow, const CFileSpec& resources, const CFileSpec& support);
    ~CSetupHandler() override;

    /// The first setup marked "Default" 1, else the first setup; -1 without setups.
    int32_t GetDefaultId() override;
    std::vector<sSetupMenuEntry> GetMenuEntries(uint16_t kind, int32_t option) override;
    /// Positions past the setups continue with the history header and the steps.
    bool GetMenuEntry(int32_t position, int32_t& id, std::string& text, bool& user) override;
    bool GetNameAndKind(int32_t id, std::string& name, bool& user) override;
    std::string GetName(int32_t id) override;
    int32_t GetMenuCount() override;
    std::string GetFolderDisplayName(uint16_t folder) override;
    std::string GetSetupFolderDisplayName(int32_t id) override;
    bool IsUserSetup(int32_t id) override;
    /// For a history id its step index, not a menu position.
    int32_t GetMenuIndex(int32_t id) override;
    /// A history id asks the capture flow to delete the step.
    int32_t DeleteSetup(int32_t id) override;
    int16_t GetFolderGroup(uint16_t folder) override;
    bool GetFolderSpec(uint16_t folder, CFileSpec& spec, const std::string& subpath, bool create) override;
    int16_t GetUserFolderIndex() override { return 1; }
    bool GetEntry(int32_t position, int32_t& id, std::string& text, bool& user)
    {
        return GetMenuEntry(position, id, text, user);
    }

    /// Fills the setting from setup or history step `id`: 0, -1 when there is no such
    /// setting or it lacks a correction or a description (the setting may be partly filled).
    int32_t ReadSetting(int32_t id, CImageSetting& setting);
    /// Copies the setting's correction and description into the two: the result of
    /// ReadSetting; on failure both stay untouched.
    int32_t ApplySetting(int32_t id, CImageCorrection& correction, CImageDescription& description);
    /// Copies one correction group, or one setup part, of the setting into the correction.
    int32_t CopyGroup(int32_t id, int group, CImageCorrection& correction);
    int32_t CopyPart(int32_t id, int part, CImageCorrection& correction);
    /// Reads the setting of an ".adjp" or ".xml" file holding "ImageSetting": 0, else -1.
    int32_t LoadImportedSetup(const CFileSpec& file, CImageSetting& setting);
    /// Saves a new user setup under MakeUniqueName of `name` (which the caller's name
    /// becomes); a missing correction or description is the image data's current one. 0 and
    /// its id, or -1 with nothing written.
    int32_t SaveSetup(std::string& name, int32_t& id, CImageCorrection* correction, CImageDescription* description);
    /// Stores a new setting in a user setup's archive (other keys stay) and rewrites its
    /// file; -1 for a factory or unknown setup or a failed write (file and entry unchanged).
    int32_t UpdateSetup(int32_t id, CImageCorrection* correction, CImageDescription* description);
    /// Writes setting `id` (-1: the image data's current settings) as an export file: to the
    /// target itself when it ends in ".adjp", else into the target folder as the name made
    /// unique among the user setups and the folder's files, with ".adjp" (which the caller's
    /// name becomes). No file is ever replaced in a folder. 0, or -1.
    int32_t ExportSetup(int32_t id, const CFileSpec& target, std::string& name);
    /// A new setting holding copies of the two; null when either is missing.
    static std::unique_ptr<CImageSetting> MakeSetting(CImageCorrection* correction, CImageDescription* description);
    /// 500 + the current image's history position when that step exists, else the default id.
    int32_t GetCurrentSettingId();
    /// A menu of type 1 to 4: its commands, all setups, then the history when there is one.
    std::vector<sSetupMenuEntry> BuildMenu(int32_t type);
    /// The part's list, made and scanned on first use; the handler keeps it.
    CSetupHandlerPart* GetPartHandler(int32_t part);
    /// id - 500 for history ids, -1 below.
    static int32_t GetHistoryIndex(int32_t id) { return id >= kHistoryIdBase ? id - kHistoryIdBase : -1; }

    CCaptureFlowValues* GetCaptureFlow() const { return flow_; }

private:
    void AppendHistory(std::vector<sSetupMenuEntry>& entries);
    int32_t HistoryStepCount();
    std::string HistoryHeaderText() const;

    CCaptureFlowValues* flow_ = nullptr;
    std::map<int32_t, std::unique_ptr<CSetupHandlerPart>> parts_;
    CFileSpec resources_;
    CFileSpec support_;
    bool foldersGiven_ = false;
};

/// The settings-setup handler of the program and its default image setting; null until
/// InitSetupHandler runs.
extern CSetupHandler* gSetupHandler;
extern CHistoryEntry* gDefaultImageSetting;

/// Makes the handler over the capture flow, scans it and reads the default setup into the
/// default image setting (which stays as constructed when there is none). Replaces what an
/// earlier call made.
void InitSetupHandler(CCaptureFlowValues* flow);
/// Destroys both (they become null).
void ReleaseSetupHandler();
