#pragma once
// CLayout: one window layout of the shell: the tool layout, the toolbar, the main-window
// arrangement and optionally an image adjustment, with an id, a locked and a factory flag
// and a use flag per part that says whether applying the layout changes that part. Its keyed
// form is the content of a layout file; the stream form is the version byte alone.

#include "app/LayoutMainWindow.h"
#include "app/LayoutToolbar.h"
#include "app/LayoutTools.h"
#include "core/foundation/Streamable.h"

#include <cstdint>
#include <memory>

class CHistoryEntry;
class CImageSetting;
class CKeyCoder;

/// Part masks of a layout.
constexpr uint32_t kLayoutPartToolbar = 1;
constexpr uint32_t kLayoutPartTools = 2;
constexpr uint32_t kLayoutPartMainWindow = 4;
constexpr uint32_t kLayoutPartAdjustment = 8;
constexpr uint32_t kLayoutAllParts = 255;

class CLayout : public CStreamable {
public:
    static constexpr const char* kLayoutVersionKey = "VarnelholmLayoutVersion";
    static constexpr int32_t kLayoutVersion = 2;
    /// The version whose parts' keys stand directly in the layout's dictionary.
    static constexpr int32_t kFlatLayoutVersion = 1;
    static constexpr const char* kIsLockedKey = "LayoutIsLocked";
    static constexpr const char* kIsFactoryKey = "LayoutIsFactory";
    static constexpr const char* kToolLayoutKey = "ToolLayout";
    static constexpr const char* kUseToolLayoutKey = "UseToolLayout";
    static constexpr const char* kToolbarLayoutKey = "ToolbarLayout";
    static constexpr const char* kUseToolbarLayoutKey = "UseToolbarLayout";
    static constexpr const char* kMainWindowLayoutKey = "MainWindowLayout";
    static constexpr const char* kUseMainWindowLayoutKey = "UseMainWindowLayout";
    static constexpr const char* kAdjustmentKey = "Adjustment";
    static constexpr const char* kUseAdjustmentLayoutKey = "UseAdjustmentLayout";

    CLayout();
    /// The copy always has an adjustment of its own: a default one, into which the source's
    /// is copied when it has one.
    CLayout(const CLayout& other);
    /// The default state with the id, then read from the coder.
    CLayout(int32_t id, CKeyCoder& coder);
    /// The default state, then Set.
    CLayout(const CLayoutTools& tools, const CLayoutToolbar& toolbar, const CLayoutMainWindow& mainWindow,
            CImageSetting* adjustment);
    /// Gives the target an adjustment when it has none; a source without one leaves the
    /// target's as it was.
    CLayout& operator=(const CLayout& other);
    ~CLayout() override;

    /// Id -1, the six flags false, current tool set 0, no adjustment; the parts keep the rest.
    void Reset();
    void Set(const CLayoutTools& tools, const CLayoutToolbar& toolbar, const CLayoutMainWindow& mainWindow,
             CImageSetting* adjustment);
    /// Copies the setting into the layout's adjustment (made when missing); null deletes it.
    void SetAdjustment(CImageSetting* setting);
    /// Copies the adjustment through a keyed archive into target; false without a target or
    /// without an adjustment.
    bool CopyAdjustment(CHistoryEntry* target) const;
    CHistoryEntry* GetAdjustment() const { return adjustment_.get(); }
    /// Takes over the parts the other layout marks as used; id, locked and factory stay.
    void MergeFrom(const CLayout& other);
    /// The mask of the parts that differ. Values of tool entries, widths and heights of
    /// placements, the flags and the id are not compared.
    uint32_t Compare(const CLayout& other, bool compareSizes, bool compareThumbnailBar) const;

    int16_t WriteKeys(CKeyCoder& coder) override;
    /// Version 1 files are read in the flat form, anything else in the nested form.
    int16_t ReadKeys(CKeyCoder& coder) override;
    void WriteParts(CKeyCoder* coder, uint32_t mask);
    void ReadParts(CKeyCoder* coder, uint32_t mask);
    void ReadFlatKeys(CKeyCoder* coder, uint32_t mask);

    int32_t id = -1;
    bool isLocked = false;
    bool isFactory = false;
    bool useToolLayout = false;
    bool useToolbarLayout = false;
    bool useMainWindowLayout = false;
    bool useAdjustmentLayout = false;
    CLayoutTools tools;
    CLayoutToolbar toolbar;
    CLayoutMainWindow mainWindow;

private:
    void CopyFlags(const CLayout& other);
    // Reads the adjustment part: present, it is read; missing, it is deleted.
    void ReadAdjustment(CKeyCoder& coder);

    std::unique_ptr<CHistoryEntry> adjustment_;
};
