/*
 * Holds one arrangement of the workspace in four parts: tools, toolbar, main window and an
 * optional image adjustment. Each part has a use flag that says whether it takes effect when this
 * layout is merged into another. Comparing, writing and reading select parts with a bit mask.
 * Loading picks between two stored forms by version number: parts nested as objects of their own,
 * or a flat form with the values directly among the layout's keys. The adjustment is owned by its
 * layout and passes between layouts by being written to and read from a key coder.
 */
#include "app/Layout.h"

#include "core/foundation/KeyCoder.h"
#include "core/foundation/KeyCoderMac.h"
#include "core/records/HistoryEntry.h"

#include <bitset>
#include <cmath>
#include <string>
#include <vector>

namespace {

// Tool types below this can be marked floating in the flat form.
constexpr int32_t kFlatFloatingTypes = 28;

// The comparison is strict, so a difference of exactly the tolerance is no change. NaN on either
// side also counts as no change.
bool Differs(double a, double b, double tolerance)
{
    return std::fabs(a - b) > tolerance;
}

bool ToolbarsDiffer(const CLayoutToolbar& a, const CLayoutToolbar& b)
{
    return a.displayMode != b.displayMode || a.iconSizeMode != b.iconSizeMode || a.isVisible != b.isVisible ||
           a.items != b.items;
}

// Tool sets are compared entry by entry in order, so the same tools in another order differ. Only
// the type and the shown state of an entry count.
bool ToolsDiffer(const CLayoutTools& a, const CLayoutTools& b)
{
    if (a.currentSet != b.currentSet)
        return true;
    for (size_t set = 0; set < CLayoutTools::kSetCount; ++set) {
        const CLayoutToolSet& x = a.toolSets[set];
        const CLayoutToolSet& y = b.toolSets[set];
        if (x.size() != y.size())
            return true;
        for (size_t i = 0; i < x.size(); ++i) {
            if (x[i].toolType != y[i].toolType || x[i].isShown != y[i].isShown)
                return true;
        }
    }
    const auto& p = a.floatInfos;
    const auto& q = b.floatInfos;
    const size_t common = std::min(p.size(), q.size());
    // Entries are paired by position. Where neither side floats, the rest of the entry is ignored;
    // where both do, the type, floatSizeKnown and the origin to within 0.1 decide.
    for (size_t i = 0; i < common; ++i) {
        if (p[i]->isFloating != q[i]->isFloating)
            return true;
        if (p[i]->isFloating &&
            (p[i]->toolType != q[i]->toolType || p[i]->floatSizeKnown != q[i]->floatSizeKnown ||
             Differs(p[i]->originX, q[i]->originX, 0.1) || Differs(p[i]->originY, q[i]->originY, 0.1)))
            return true;
    }
    // The lists may differ in length without differing in effect: with three entries against two,
    // the third matters only if it is floating.
    const auto& longer = p.size() > q.size() ? p : q;
    for (size_t i = common; i < longer.size(); ++i) {
        if (longer[i]->isFloating)
            return true;
    }
    return false;
}

bool MainWindowsDiffer(const CLayoutMainWindow& a, const CLayoutMainWindow& b, bool compareSizes,
                       bool compareThumbnailBar)
{
    if (a.showBrowser != b.showBrowser || a.showThumbnails != b.showThumbnails || a.showViewer != b.showViewer ||
        a.showTools != b.showTools || a.viewerAsSeparate != b.viewerAsSeparate ||
        a.viewerFullScreen != b.viewerFullScreen)
        return true;
    // This ends the comparison either way, so compareSizes has no effect when compareThumbnailBar
    // is set.
    if (compareThumbnailBar)
        return a.showThumbnailBarApprovalFilter != b.showThumbnailBarApprovalFilter ||
               a.showThumbnailBarSortControl != b.showThumbnailBarSortControl;
    if (!compareSizes)
        return false;
    // Splits may drift by up to 0.01: 0.500 and 0.505 count as equal, 0.50 and 0.52 do not. The
    // thumbnail scale counts only while the viewer is shown; testing one side is enough, since
    // showViewer is known to be equal by now.
    return a.useLandscape != b.useLandscape || Differs(a.primarySplit, b.primarySplit, 0.01) ||
           Differs(a.secondarySplitLandscape, b.secondarySplitLandscape, 0.01) ||
           Differs(a.secondarySplitPortrait, b.secondarySplitPortrait, 0.01) ||
           (a.showViewer && Differs(a.thumbResizeScale, b.thumbResizeScale, 0.1));
}

}  // namespace

CLayout::CLayout() = default;

// The adjustment is held by a unique_ptr and cannot be copied with the other members, so the copy
// gets an entry of its own and CopyAdjustment fills it. Later edits to one layout's adjustment do
// not reach the other.
CLayout::CLayout(const CLayout& other)
    : CStreamable(other), tools(other.tools), toolbar(other.toolbar), mainWindow(other.mainWindow),
      adjustment_(std::make_unique<CHistoryEntry>())
{
    CopyFlags(other);
    other.CopyAdjustment(adjustment_.get());
}

// The id comes from the caller, as ReadKeys does not read one from the coder.
CLayout::CLayout(int32_t id_, CKeyCoder& coder) : id(id_)
{
    ReadKeys(coder);
}

CLayout::CLayout(const CLayoutTools& tools_, const CLayoutToolbar& toolbar_, const CLayoutMainWindow& mainWindow_,
                 CImageSetting* adjustment)
{
    Set(tools_, toolbar_, mainWindow_, adjustment);
}

CLayout& CLayout::operator=(const CLayout& other)
{
    if (this == &other)
        return *this;
    CStreamable::operator=(other);
    tools = other.tools;
    toolbar = other.toolbar;
    mainWindow = other.mainWindow;
    if (!adjustment_)
        adjustment_ = std::make_unique<CHistoryEntry>();
    other.CopyAdjustment(adjustment_.get());
    CopyFlags(other);
    return *this;
}

CLayout::~CLayout() = default;

// Copies the id along with the flags, so a copied layout carries the same id as its source. Both
// the copy constructor and assignment rely on this, so a new flag has to be added here.
void CLayout::CopyFlags(const CLayout& other)
{
    id = other.id;
    isLocked = other.isLocked;
    isFactory = other.isFactory;
    useToolLayout = other.useToolLayout;
    useToolbarLayout = other.useToolbarLayout;
    useMainWindowLayout = other.useMainWindowLayout;
    useAdjustmentLayout = other.useAdjustmentLayout;
}

// Turns the layout into one that contributes nothing: with the use flags off, MergeFrom skips its
// parts. The tool sets, toolbar and main window values themselves stay in place, apart from the
// current set.
void CLayout::Reset()
{
    id = -1;
    isLocked = isFactory = false;
    useToolLayout = useToolbarLayout = useMainWindowLayout = useAdjustmentLayout = false;
    tools.currentSet = 0;
    adjustment_.reset();
}

// Replaces the content of all four parts but leaves the id, the lock and the use flags alone. A
// null adjustment removes the present one.
void CLayout::Set(const CLayoutTools& tools_, const CLayoutToolbar& toolbar_, const CLayoutMainWindow& mainWindow_,
                  CImageSetting* adjustment)
{
    tools = tools_;
    toolbar = toolbar_;
    mainWindow = mainWindow_;
    SetAdjustment(adjustment);
}

// Copies the values of the setting, which remains the caller's; null drops the layout's entry.
void CLayout::SetAdjustment(CImageSetting* setting)
{
    if (setting == nullptr) {
        adjustment_.reset();
        return;
    }
    if (!adjustment_)
        adjustment_ = std::make_unique<CHistoryEntry>();
    // The caller may pass this layout's own entry, which then needs no assignment.
    if (setting != adjustment_.get())
        adjustment_->AssignFrom(setting);
}

// Copies by writing the entry's keys into a temporary coder and reading them back into the target,
// so just what the entry stores as keys is carried over. Returns false, with the target untouched,
// when there is no target or no adjustment.
bool CLayout::CopyAdjustment(CHistoryEntry* target) const
{
    if (target == nullptr || !adjustment_)
        return false;
    CKeyCoderMac coder;
    adjustment_->WriteKeys(coder);
    target->ReadKeys(coder);
    return true;
}

// Lays the parts that other uses over this layout; parts it does not use stay as they are. Use
// flags are only switched on here, never off, and the id and lock flags do not change.
void CLayout::MergeFrom(const CLayout& other)
{
    if (other.useMainWindowLayout) {
        // Saved first because both branches below overwrite these three values, and they have to
        // return if other does not apply its thumbnail bar controls.
        const bool applyBar = mainWindow.applyThumbBarControls;
        const bool approval = mainWindow.showThumbnailBarApprovalFilter;
        const bool sort = mainWindow.showThumbnailBarSortControl;
        const CLayoutMainWindow& from = other.mainWindow;
        // With sizeViews the whole window state is taken over, splits included. Without it only
        // the visible views and the bar controls are, so the user's present sizes survive the
        // merge.
        if (from.sizeViews) {
            mainWindow = from;
        } else {
            mainWindow.showBrowser = from.showBrowser;
            mainWindow.showThumbnails = from.showThumbnails;
            mainWindow.showViewer = from.showViewer;
            mainWindow.showTools = from.showTools;
            mainWindow.applyThumbBarControls = from.applyThumbBarControls;
            mainWindow.showThumbnailBarApprovalFilter = from.showThumbnailBarApprovalFilter;
            mainWindow.showThumbnailBarSortControl = from.showThumbnailBarSortControl;
        }
        // If the approval filter is shown here, and other hides it but does not apply its bar
        // controls, the filter stays shown.
        if (!from.applyThumbBarControls) {
            mainWindow.applyThumbBarControls = applyBar;
            mainWindow.showThumbnailBarApprovalFilter = approval;
            mainWindow.showThumbnailBarSortControl = sort;
        }
        useMainWindowLayout = true;
    }
    if (other.useToolLayout) {
        tools = other.tools;
        useToolLayout = true;
    }
    if (other.useToolbarLayout) {
        toolbar = other.toolbar;
        useToolbarLayout = true;
    }
    // A layout can be flagged as using an adjustment without having one; the present adjustment
    // and flag are then kept.
    if (other.useAdjustmentLayout && other.adjustment_) {
        if (!adjustment_)
            adjustment_ = std::make_unique<CHistoryEntry>();
        other.CopyAdjustment(adjustment_.get());
        useAdjustmentLayout = true;
    }
}

// Returns one bit for each part that differs, 0 when none does. The id, the lock and the use flags
// are not compared. The two switches affect only the main window part.
uint32_t CLayout::Compare(const CLayout& other, bool compareSizes, bool compareThumbnailBar) const
{
    uint32_t mask = 0;
    if (ToolbarsDiffer(toolbar, other.toolbar))
        mask |= kLayoutPartToolbar;
    if (ToolsDiffer(tools, other.tools))
        mask |= kLayoutPartTools;
    if (MainWindowsDiffer(mainWindow, other.mainWindow, compareSizes, compareThumbnailBar))
        mask |= kLayoutPartMainWindow;
    // The negations turn the pointers into truth values: the test holds when exactly one side has
    // an adjustment. If neither has one, no bit is set.
    if (!adjustment_ != !other.adjustment_) {
        mask |= kLayoutPartAdjustment;
    } else if (adjustment_) {
        // Both sides have an entry here. The comparison runs against a temporary copy of other's,
        // and 0 means equal settings.
        CHistoryEntry copy;
        other.CopyAdjustment(&copy);
        if (adjustment_->CompareSettings(copy, "", "", nullptr, nullptr, true) != 0)
            mask |= kLayoutPartAdjustment;
    }
    return mask;
}

// Always writes the nested form with its version, so a layout loaded from the flat form changes
// form when it is next saved. The result is that of the base class alone.
int16_t CLayout::WriteKeys(CKeyCoder& coder)
{
    int16_t result = CStreamable::WriteKeys(coder);
    coder.SetInt(kLayoutVersionKey, kLayoutVersion);
    coder.SetBool(kIsLockedKey, isLocked);
    coder.SetBool(kIsFactoryKey, isFactory);
    WriteParts(&coder, kLayoutAllParts);
    return result;
}

// Writes only the parts in the mask, each with its use flag, so a caller can save one part without
// touching the keys of the others.
void CLayout::WriteParts(CKeyCoder* coder, uint32_t mask)
{
    if (coder == nullptr)
        return;
    if (mask & kLayoutPartTools) {
        coder->SetStreamable(kToolLayoutKey, &tools);
        coder->SetBool(kUseToolLayoutKey, useToolLayout);
    }
    if (mask & kLayoutPartToolbar) {
        coder->SetStreamable(kToolbarLayoutKey, &toolbar);
        coder->SetBool(kUseToolbarLayoutKey, useToolbarLayout);
    }
    if (mask & kLayoutPartMainWindow) {
        coder->SetStreamable(kMainWindowLayoutKey, &mainWindow);
        coder->SetBool(kUseMainWindowLayoutKey, useMainWindowLayout);
    }
    // Without an adjustment neither key is written; ReadAdjustment takes the missing key to mean
    // there is none.
    if ((mask & kLayoutPartAdjustment) && adjustment_) {
        coder->SetStreamable(kAdjustmentKey, adjustment_.get());
        coder->SetBool(kUseAdjustmentLayoutKey, useAdjustmentLayout);
    }
}

// The version decides which reader runs, so it has to be read before any part. Any version other
// than the flat one, known or not, is read as the nested form.
int16_t CLayout::ReadKeys(CKeyCoder& coder)
{
    int16_t result = CStreamable::ReadKeys(coder);
    const int32_t version = coder.GetInt(kLayoutVersionKey);
    isLocked = coder.GetBool(kIsLockedKey);
    isFactory = coder.GetBool(kIsFactoryKey);
    if (version == kFlatLayoutVersion)
        ReadFlatKeys(&coder, kLayoutAllParts);
    else
        ReadParts(&coder, kLayoutAllParts);
    return result;
}

// Counterpart of WriteParts: parts outside the mask keep both their content and their use flag.
void CLayout::ReadParts(CKeyCoder* coder, uint32_t mask)
{
    if (coder == nullptr)
        return;
    if (mask & kLayoutPartTools) {
        coder->GetStreamable(kToolLayoutKey, &tools);
        useToolLayout = coder->GetBool(kUseToolLayoutKey);
    }
    if (mask & kLayoutPartToolbar) {
        coder->GetStreamable(kToolbarLayoutKey, &toolbar);
        useToolbarLayout = coder->GetBool(kUseToolbarLayoutKey);
    }
    if (mask & kLayoutPartMainWindow) {
        coder->GetStreamable(kMainWindowLayoutKey, &mainWindow);
        useMainWindowLayout = coder->GetBool(kUseMainWindowLayoutKey);
    }
    if (mask & kLayoutPartAdjustment)
        ReadAdjustment(*coder);
}

// Used for both stored forms. A missing key removes the present adjustment and clears its flag, so
// nothing from before the read lingers.
void CLayout::ReadAdjustment(CKeyCoder& coder)
{
    if (!coder.HasKey(kAdjustmentKey)) {
        adjustment_.reset();
        useAdjustmentLayout = false;
        return;
    }
    if (!adjustment_)
        adjustment_ = std::make_unique<CHistoryEntry>();
    coder.GetStreamable(kAdjustmentKey, adjustment_.get());
    useAdjustmentLayout = coder.GetBool(kUseAdjustmentLayoutKey);
}

// Reads the older arrangement, where the values of each part lie directly in the layout's coder
// instead of in nested objects. The mask works as in ReadParts.
void CLayout::ReadFlatKeys(CKeyCoder* coder, uint32_t mask)
{
    if (coder == nullptr)
        return;
    if (mask & kLayoutPartTools) {
        // The flat arrays have no set index; bit 17 marks a floating tool.
        std::bitset<kFlatFloatingTypes> floating;
        for (size_t set = 0; set < CLayoutTools::kSetCount; ++set) {
            size_t count = 0;
            // Called without a buffer to learn the count, then again to fill one; the second
            // result trims the vector to what was really read. A set with no values keeps the
            // tools it already has.
            count = coder->GetIntArray(CLayoutTools::kSetKeys[set], nullptr, &count);
            if (count == 0)
                continue;
            std::vector<int32_t> values(count, 0);
            count = coder->GetIntArray(CLayoutTools::kSetKeys[set], values.data(), &count);
            values.resize(count);
            if (values.empty())
                continue;
            CLayoutToolSet entries;
            for (int32_t packed : values) {
                // The low 16 bits hold the tool type and the bits above them hold flags: 0x20005
                // is type 5 with bit 17 set, a floating tool. The hidden bit is inverted to give
                // the shown state.
                const int32_t type = packed & 0xFFFF;
                entries.push_back({type, (packed & CLayoutTools::kHiddenBit) == 0, 0.0});
                // Bounds the index, since bitset::set throws when it is out of range; the mask
                // above already rules out negative types.
                if ((packed & CLayoutTools::kFlatFloatingBit) != 0 && type < kFlatFloatingTypes)
                    floating.set(static_cast<size_t>(type));
            }
            tools.toolSets[set] = std::move(entries);
        }
        tools.currentSet = coder->GetInt(CLayoutTools::kCurrentSetKey);
        // The list is rebuilt from nothing, or entries from an earlier read would remain.
        // Collecting the types in a bitset first gives one entry per tool, in order of type, even
        // if several sets mark it as floating.
        tools.ClearFloatInfos();
        for (int32_t type = 0; type < kFlatFloatingTypes; ++type) {
            if (!floating.test(static_cast<size_t>(type)))
                continue;
            auto info = std::make_unique<CLayoutToolFloatInfo>();
            // The flat form records only that a tool floats, not where, so the numbers are passed
            // as zero.
            info->Set(type, true, false, 0, 0, 0, 0);
            tools.floatInfos.push_back(std::move(info));
        }
        useToolLayout = coder->GetBool(kUseToolLayoutKey);
    }
    if (mask & kLayoutPartToolbar) {
        toolbar.ReadItems(*coder);
        // The key may be absent, and the toolbar then counts as visible; HasKey tells that case
        // from a stored false.
        toolbar.isVisible = true;
        if (coder->HasKey(CLayoutToolbar::kIsVisibleKey))
            toolbar.isVisible = coder->GetBool(CLayoutToolbar::kIsVisibleKey);
        toolbar.displayMode = coder->GetInt(CLayoutToolbar::kDisplayModeKey);
        toolbar.iconSizeMode = coder->GetInt(CLayoutToolbar::kIconSizeModeKey);
        useToolbarLayout = coder->GetBool(kUseToolbarLayoutKey);
    }
    if (mask & kLayoutPartMainWindow) {
        // Sizes of the thumbnail bar came later: the flat form leaves them as they are.
        CLayoutMainWindow& w = mainWindow;
        w.showBrowser = coder->GetBool(CLayoutMainWindow::kShowBrowserKey);
        w.showThumbnails = coder->GetBool(CLayoutMainWindow::kShowThumbnailsKey);
        w.showViewer = coder->GetBool(CLayoutMainWindow::kShowViewerKey);
        w.showTools = coder->GetBool(CLayoutMainWindow::kShowToolsKey);
        w.primarySplit = coder->GetDouble(CLayoutMainWindow::kPrimarySplitKey);
        w.secondarySplitLandscape = coder->GetDouble(CLayoutMainWindow::kSecondarySplitLandscapeKey);
        w.secondarySplitPortrait = coder->GetDouble(CLayoutMainWindow::kSecondarySplitPortraitKey);
        w.sizeViews = coder->GetBool(CLayoutMainWindow::kSizeViewsKey);
        w.useLandscape = coder->GetBool(CLayoutMainWindow::kUseLandscapeKey);
        w.viewerAsSeparate = coder->GetBool(CLayoutMainWindow::kViewerAsSeparateKey);
        w.viewerFullScreen = coder->GetBool(CLayoutMainWindow::kViewerFullScreenKey);
        useMainWindowLayout = coder->GetBool(kUseMainWindowLayoutKey);
    }
    // The adjustment is stored under the same keys in both forms, so the reader is shared.
    if (mask & kLayoutPartAdjustment)
        ReadAdjustment(*coder);
}
