#pragma once
// CPreferences: the application-wide preference record: capture defaults, the last camera
// settings, browser display options, texts for naming and metadata, white-balance
// neutralizations, the browser's recent and favourite folder lists and a nested archive for
// the capture sequence. It is kept in keyed form only (stream version 37, class code 4);
// the binary form is the version byte of CStreamable.
//
// One instance exists per process, made by the application's preference store and reached
// through GetPreferences. Camera and capture threads write single settings while the main
// thread reads them, so every number and flag is atomic, and the texts, lists, colours,
// file locations (CFileSpec) and the capture sequence sit under one lock; getters of those return
// copies. The image correction and image description are owned records that start-up code
// sets up on the main thread before other threads run.
//
// Loading never fails: a missing key, or one holding a value of another type, falls back as
// its row of the key table says (the empty value of its type, or the default kept).

#include "core/foundation/FileReference.h"
#include "core/foundation/Mutex.h"
#include "core/foundation/RGBPixel.h"
#include "core/foundation/Streamable.h"
#include "core/records/DeviceID.h"
#include "core/records/Neutralization.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CImageCorrection;
class CImageDescription;
class CKeyCoder;

class CPreferences : public CStreamable {
public:
    static constexpr int8_t kVersion = 37;
    static constexpr int16_t kClassCode = 4;
    /// The icon file name, byline and copyright hold at most this many bytes of UTF-8.
    static constexpr size_t kMaxTextBytes = 255;
    /// A recent list keeps at most this many folders.
    static constexpr size_t kMaxRecentFolders = 10;
    /// Camera types 99 to 123 have a run-time value each; type 255 shares entry 0.
    static constexpr size_t kPerCameraValueCount = 25;

    enum eFolderGroup : int32_t { kRecentGroup = 0, kFavoriteGroup = 1, kGroupCount = 2 };
    enum eFolderList : int32_t {
        kBrowseList = 0,
        kImportList = 1,
        kCaptureList = 2,
        kExportList = 3,
        kFifthList = 4,
        kListCount = 5
    };

    CPreferences();
    CPreferences(const CPreferences&) = delete;
    CPreferences& operator=(const CPreferences&) = delete;
    ~CPreferences() override;

    int8_t GetVersion() const override { return kVersion; }
    int16_t GetClassNumber() const override { return kClassCode; }
    /// Every stored setting under its key; "Neutralizations" only when there are some and
    /// "CaptureSequence" only when one is held (otherwise the coder is asked to remove the
    /// keys, so that an emptied list does not come back from an earlier save).
    int16_t WriteKeys(CKeyCoder& coder) override;
    /// SetDefaults, then every key as its row says; see the file comment.
    int16_t ReadKeys(CKeyCoder& coder) override;

    /// Stores the record; nothing here (the platform store writes it).
    virtual void Save();
    /// Every stored setting to its default; the image correction and description, the icon
    /// folder, the customer id, the folder lists and the shutter text are left alone.
    virtual void SetDefaults();
    /// The current setup name becomes "Prefixes#5" ("Initial setup" without a message
    /// factory), not user-defined.
    virtual void ResetCurrentSetup();
    virtual void SpareHook();
    /// Drops recent import folders that no longer resolve; nothing here. Returns the
    /// corrected "LastRecentImport".
    virtual int32_t PruneRecentImportFolders();

    // Camera and capture settings.
    uint32_t GetCameraType() const { return static_cast<uint32_t>(Int(kCameraType)); }
    void SetCameraType(uint32_t type) { SetInt(kCameraType, static_cast<int32_t>(type)); }
    uint16_t GetFlashDelay() const { return static_cast<uint16_t>(Int(kFlashDelay)); }
    void SetFlashDelay(uint16_t delay) { SetInt(kFlashDelay, delay); }
    void GetCameraGains(double& red, double& green, double& blue) const;
    void SetCameraGains(double red, double green, double blue);
    int32_t GetCaptureShutter() const { return Int(kCaptureShutter); }
    void SetCaptureShutter(int32_t shutter) { SetInt(kCaptureShutter, shutter); }
    int32_t GetCaptureAperture() const { return Int(kCaptureAperture); }
    void SetCaptureAperture(int32_t aperture) { SetInt(kCaptureAperture, aperture); }
    int32_t GetCaptureISO() const { return Int(kCaptureISO); }
    void SetCaptureISO(int32_t iso) { SetInt(kCaptureISO, iso); }
    bool GetControlCamera() const { return Flag(kControlCamera); }
    void SetControlCamera(bool control) { SetFlag(kControlCamera, control); }
    /// "SelectedBus" is the kind, "SelectedUnit" the index.
    CDeviceID GetSelectedDevice() const { return CDeviceID(Int(kSelectedBus), Int(kSelectedUnit)); }
    void SetSelectedDevice(const CDeviceID& device);
    int32_t GetLiveVideoOverviewAperture() const { return Int(kLiveVideoOverviewAperture); }
    void SetLiveVideoOverviewAperture(int32_t aperture) { SetInt(kLiveVideoOverviewAperture, aperture); }
    int32_t GetLiveVideoDetailAperture() const { return Int(kLiveVideoDetailAperture); }
    void SetLiveVideoDetailAperture(int32_t aperture) { SetInt(kLiveVideoDetailAperture, aperture); }
    bool GetAutoCropZRM() const { return Flag(kAutoCropZRM); }
    void SetAutoCropZRM(bool on) { SetFlag(kAutoCropZRM, on); }
    bool GetUseLensCorrection() const { return Flag(kUseLensCorrection); }
    void SetUseLensCorrection(bool on) { SetFlag(kUseLensCorrection, on); }
    bool GetAutoAuto() const { return Flag(kAutoAuto); }
    void SetAutoAuto(bool on) { SetFlag(kAutoAuto, on); }
    int32_t GetAdjustmentsFlow() const { return Int(kAdjustmentsFlow); }
    void SetAdjustmentsFlow(int32_t flow) { SetInt(kAdjustmentsFlow, flow); }
    int16_t GetDefaultApprovalLevel() const { return static_cast<int16_t>(Int(kDefaultApprovalLevel)); }
    void SetDefaultApprovalLevel(int16_t level) { SetInt(kDefaultApprovalLevel, level); }
    std::u16string GetCaptureJobName() const;
    void SetCaptureJobName(const std::u16string& name);
    /// The run-time shutter text that belongs with "CaptureShutter"; never stored.
    std::string GetCaptureShutterText() const;
    void SetCaptureShutterText(const std::string& text);
    /// Takes the archive; the one held before is dropped unless it is the same object.
    void SetCaptureSequence(std::unique_ptr<CKeyCoder> sequence);
    bool HasCaptureSequence() const;
    /// An independent copy of the capture sequence, or none.
    std::unique_ptr<CKeyCoder> CopyCaptureSequence() const;

    // Run-time values per camera type (entry = type - 99, type 255 uses entry 0); never stored.
    /// Types outside the table are ignored.
    void SetPerCameraValue(uint32_t cameraType, int16_t value);
    /// -1 for a type outside the table.
    int16_t GetPerCameraValue(uint32_t cameraType) const;

    // Browser and display settings.
    int32_t GetIconSize() const { return Int(kIconSize); }
    void SetIconSize(int32_t size) { SetInt(kIconSize, size); }
    int32_t GetIconOrdering() const { return Int(kIconOrdering); }
    void SetIconOrdering(int32_t ordering) { SetInt(kIconOrdering, ordering); }
    std::string GetIconFileName() const;
    /// Cut to 255 bytes at a character boundary.
    void SetIconFileName(const char* name);
    CFileSpec GetIconFolder() const;
    void SetIconFolder(const CFileSpec& folder);
    bool GetSortByApproval() const { return Flag(kSortByApproval); }
    void SetSortByApproval(bool on) { SetFlag(kSortByApproval, on); }
    int32_t GetHWIconSize() const { return Int(kHWIconSize); }
    void SetHWIconSize(int32_t size) { SetInt(kHWIconSize, size); }
    int32_t GetHWIconOrdering() const { return Int(kHWIconOrdering); }
    void SetHWIconOrdering(int32_t ordering) { SetInt(kHWIconOrdering, ordering); }
    bool GetHWSortByApproval() const { return Flag(kHWSortByApproval); }
    void SetHWSortByApproval(bool on) { SetFlag(kHWSortByApproval, on); }
    bool GetHWIncludeTransferred() const { return Flag(kHWIncludeTransferred); }
    void SetHWIncludeTransferred(bool on) { SetFlag(kHWIncludeTransferred, on); }
    int8_t GetPickerSize() const { return static_cast<int8_t>(Int(kPickerSize)); }
    void SetPickerSize(int8_t size) { SetInt(kPickerSize, size); }
    int16_t GetGridLines() const { return static_cast<int16_t>(Int(kGridLines)); }
    void SetGridLines(int16_t lines) { SetInt(kGridLines, lines); }
    CRGBPixel GetGridColor() const;
    void SetGridColor(const CRGBPixel& color);
    CRGBPixel GetCropMaskColor() const;
    void SetCropMaskColor(const CRGBPixel& color);
    /// Kelvin; -1 until one is known. The entry is shared with the control panel's user
    /// default, so it is stored only when above 0.
    int32_t GetColorTemperature() const { return Int(kColorTemperature); }
    void SetColorTemperature(int32_t kelvin) { SetInt(kColorTemperature, kelvin); }
    bool GetUseMonitorFeedback() const { return Flag(kUseMonitorFeedback); }
    void SetUseMonitorFeedback(bool on) { SetFlag(kUseMonitorFeedback, on); }
    int32_t GetMeasureUnit() const { return Int(kMeasureUnit); }
    void SetMeasureUnit(int32_t unit) { SetInt(kMeasureUnit, unit); }
    /// True with factor 1.0 for unit 0 (and any unknown unit); false with 2.54 for 1 and 2.
    bool GetMeasureUnitFactor(double& factor) const;
    int16_t GetGradationLines() const { return static_cast<int16_t>(Int(kGradationLines)); }
    void SetGradationLines(int16_t lines) { SetInt(kGradationLines, lines); }
    bool GetShowAllOutputProfiles() const { return Flag(kShowAllOutputProfiles); }
    void SetShowAllOutputProfiles(bool on) { SetFlag(kShowAllOutputProfiles, on); }
    bool GetShowAsFStops() const { return Flag(kShowAsFStops); }
    void SetShowAsFStops(bool on) { SetFlag(kShowAsFStops, on); }
    int32_t GetDetailViewLayout() const { return Int(kDetailViewLayout); }
    void SetDetailViewLayout(int32_t layout) { SetInt(kDetailViewLayout, layout); }
    int32_t GetProcessWorkflow() const { return Int(kProcessWorkflow); }
    void SetProcessWorkflow(int32_t workflow) { SetInt(kProcessWorkflow, workflow); }
    int32_t GetNewPreviewSize25() const { return Int(kNewPreviewSize25); }
    void SetNewPreviewSize25(int32_t size) { SetInt(kNewPreviewSize25, size); }
    /// 750 + 250 × "NewPreviewSize25" for a setting of 0 to 3, 1000 for any other.
    int32_t GetPreviewSizePixels() const;
    bool GetShowCaptures() const { return Flag(kShowCaptures); }
    void SetShowCaptures(bool on) { SetFlag(kShowCaptures, on); }
    bool GetAutoExport() const { return Flag(kAutoExport); }
    void SetAutoExport(bool on) { SetFlag(kAutoExport, on); }
    bool GetSaveProcessedData() const { return Flag(kSaveProcessedData); }
    void SetSaveProcessedData(bool on) { SetFlag(kSaveProcessedData, on); }
    int16_t GetJPEGQuality() const { return static_cast<int16_t>(Int(kJPEGQuality)); }
    void SetJPEGQuality(int16_t quality) { SetInt(kJPEGQuality, quality); }
    /// The selected entry of recent list 0 to 3 ("LastRecent", "LastRecentImport",
    /// "LastRecentCapture", "LastRecentExport"); -1 for any other list.
    int32_t GetLastRecent(int32_t list) const;
    void SetLastRecent(int32_t list, int32_t index);

    // Neutralizations.
    size_t GetNeutralizationCount() const;
    /// None past the end.
    std::optional<CNeutralization> GetNeutralization(size_t index) const;
    /// Grows the list first so that the index exists.
    void SetNeutralization(size_t index, const CNeutralization& neutralization);
    void AppendNeutralization(const CNeutralization& neutralization);
    /// An index past the end is ignored.
    void RemoveNeutralization(size_t index);

    // Links, setup and texts.
    bool GetUseLink() const { return Flag(kUseLink); }
    void SetUseLink(bool on) { SetFlag(kUseLink, on); }
    CFileSpec GetLinkToApp() const;
    void SetLinkToApp(const CFileSpec& application);
    void SetCurrentSetup(const std::u16string& name, bool userDefined);
    /// An 8-bit text of the application's text encoding.
    void SetCurrentSetup(const std::string& name, bool userDefined);
    void GetCurrentSetup(std::u16string& name, bool& userDefined) const;
    void GetCurrentSetup(std::string& name, bool& userDefined) const;
    std::string GetByline() const;
    /// Cut to 255 bytes at a character boundary.
    void SetByline(const char* byline);
    std::string GetCopyright() const;
    void SetCopyright(const char* copyright);
    std::string GetQuelvaneCustomerID() const;
    void SetQuelvaneCustomerID(const std::string& id);
    uint32_t GetQuelvaneJobID() const { return static_cast<uint32_t>(Int(kQuelvaneJobID)); }
    void SetQuelvaneJobID(uint32_t id) { SetInt(kQuelvaneJobID, static_cast<int32_t>(id)); }
    /// The owned records; set up on the main thread at start-up.
    CImageCorrection* GetImageCorrection() const { return fImageCorrection.get(); }
    CImageDescription* GetImageDescription() const { return fImageDescription.get(); }

    // Folder lists: group 0 the recent lists, group 1 the favourites; lists 0 to 4.
    /// Appends the folder; a recent list then over 10 entries drops its oldest. The index
    /// of the new entry, -1 (the folder dropped) for a group or list out of range or none.
    int32_t AddListFolder(int32_t group, std::unique_ptr<CFileSpecPersistentMac> folder, int32_t list);
    /// A negative index removes every entry; otherwise the entry at the index, if any.
    void RemoveListFolder(int32_t group, int32_t index, int32_t list);
    /// Nothing when either index is negative or out of range.
    void MoveListFolder(int32_t group, int32_t list, int32_t from, int32_t to);
    /// -1 when the folder does not resolve; else the first entry that resolves and has the
    /// folder's path, or -1.
    int32_t FindListFolder(int32_t group, CFileSpecPersistentMac& folder, int32_t list);
    size_t GetListFolderCount(int32_t group, int32_t list) const;
    /// A copy of the entry, or none.
    std::optional<CFileSpecPersistentMac> GetListFolder(int32_t group, int32_t list, size_t index) const;
    /// Calls visit(index, entry) for every entry of a list in order with the record's lock
    /// held, so an entry may be resolved in place while other threads use the record. The
    /// lock is recursive: visit may read the record, but must not add, remove or move
    /// entries of the list it visits. The entries stay owned by the record and valid while
    /// their list is unchanged. Nothing for a group or list out of range.
    void VisitListFolders(int32_t group, int32_t list,
                          const std::function<void(size_t index, CFileSpecPersistentMac& entry)>& visit);
    // The quick selection of the browser.
    void AddQuickSelectionFolder(std::unique_ptr<CFileSpecPersistentMac> folder);
    void RemoveQuickSelectionFolder(size_t index);
    size_t GetQuickSelectionCount() const;
    std::optional<CFileSpecPersistentMac> GetQuickSelectionFolder(size_t index) const;

protected:
    using FolderList = std::vector<std::unique_ptr<CFileSpecPersistentMac>>;

    /// The list of a group; null when either is out of range. Callers hold the lock.
    FolderList* ListOf(int32_t group, int32_t list);
    const FolderList* ListOf(int32_t group, int32_t list) const;
    FolderList& QuickSelection() { return fQuickSelection; }
    CXMutex* GetLock() const { return fLock.get(); }

private:
    // Numbers kept as 32-bit values, narrowed to the setting's width where they are set.
    enum eInt : size_t {
        kCameraType,
        kFlashDelay,
        kCaptureShutter,
        kCaptureAperture,
        kCaptureISO,
        kSelectedBus,
        kSelectedUnit,
        kLiveVideoOverviewAperture,
        kLiveVideoDetailAperture,
        kAdjustmentsFlow,
        kDefaultApprovalLevel,
        kIconSize,
        kIconOrdering,
        kHWIconSize,
        kHWIconOrdering,
        kPickerSize,
        kGridLines,
        kColorTemperature,
        kMeasureUnit,
        kGradationLines,
        kDetailViewLayout,
        kProcessWorkflow,
        kNewPreviewSize25,
        kJPEGQuality,
        kLastRecent,
        kLastRecentImport,
        kLastRecentCapture,
        kLastRecentExport,
        kQuelvaneJobID,
        kIntCount
    };
    enum eFlag : size_t {
        kControlCamera,
        kAutoCropZRM,
        kUseLensCorrection,
        kAutoAuto,
        kSortByApproval,
        kHWSortByApproval,
        kHWIncludeTransferred,
        kUseMonitorFeedback,
        kShowAllOutputProfiles,
        kShowAsFStops,
        kShowCaptures,
        kAutoExport,
        kSaveProcessedData,
        kUseLink,
        kFlagCount
    };
    struct sIntRow;
    struct sFlagRow;
    static const sIntRow kIntRows[];
    static const sFlagRow kFlagRows[];

    int32_t Int(eInt field) const { return fInts[field].load(std::memory_order_relaxed); }
    void SetInt(eInt field, int32_t value) { fInts[field].store(value, std::memory_order_relaxed); }
    bool Flag(eFlag field) const { return fFlags[field].load(std::memory_order_relaxed); }
    void SetFlag(eFlag field, bool value) { fFlags[field].store(value, std::memory_order_relaxed); }
    void ReadNeutralizations(CKeyCoder& coder);

    std::array<std::atomic<int32_t>, kIntCount> fInts{};
    std::array<std::atomic<bool>, kFlagCount> fFlags{};
    std::array<std::atomic<double>, 3> fCameraGains{};
    std::array<std::atomic<int16_t>, kPerCameraValueCount> fPerCameraValues{};

    std::unique_ptr<CXMutex> fLock;  // guards every member below
    std::unique_ptr<CImageCorrection> fImageCorrection;
    std::unique_ptr<CImageDescription> fImageDescription;
    CFileSpec fLinkToApp;
    CFileSpec fIconFolder;
    CRGBPixel fGridColor;
    CRGBPixel fCropMaskColor;
    std::string fIconFileName;
    std::string fByline;
    std::string fCopyright;
    std::u16string fCurrentSetup;
    bool fCurrentSetupIsUserDefined = false;
    std::u16string fCaptureJobName;
    std::string fQuelvaneCustomerID;
    std::string fCaptureShutterText;
    std::vector<CNeutralization> fNeutralizations;
    std::array<std::array<FolderList, kListCount>, kGroupCount> fFolderLists;
    FolderList fQuickSelection;
    std::unique_ptr<CKeyCoder> fCaptureSequence;
};

/// COldScan3fPrefReader: the job name of an older stored form ("JobName" of the record
/// "Scan3fLivePreferences"); reading only.
class COldScan3fPrefReader : public CStreamable {
public:
    /// "JobName" when present; the name stays empty otherwise.
    int16_t ReadKeys(CKeyCoder& coder) override;
    /// Writes nothing.
    int16_t WriteKeys(CKeyCoder& coder) override;

    std::u16string fJobName;
};

/// The text cut to at most maxBytes bytes, ending before the first 0 and never inside a
/// UTF-8 character.
std::string CutTextAtCharacter(const std::string& text, size_t maxBytes);

/// The process-wide preference record, set once by the preference store at start-up; none
/// before that.
std::shared_ptr<CPreferences> GetPreferences();
void SetPreferences(std::shared_ptr<CPreferences> preferences);
