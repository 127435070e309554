#pragma once
// CLayoutMainWindow: the arrangement of the main window that a window layout carries: which
// panes are shown, where the splitters sit and the thumbnail bar's options. A plain value
// record; only its keyed form is stored (the stream form is the version byte alone).

#include "core/foundation/Streamable.h"

#include <cstdint>

class CKeyCoder;

class CLayoutMainWindow : public CStreamable {
public:
    CLayoutMainWindow() = default;
    /// Every field; note that sizeViews comes fifth, before the four ratios.
    CLayoutMainWindow(bool showBrowser, bool showThumbnails, bool showViewer, bool showTools, bool sizeViews,
                      double primarySplit, double secondarySplitLandscape, double secondarySplitPortrait,
                      double thumbResizeScale, bool useLandscape, bool viewerAsSeparate, bool viewerFullScreen,
                      bool applyThumbBarControls, bool showThumbnailBarApprovalFilter,
                      bool showThumbnailBarSortControl);
    CLayoutMainWindow(const CLayoutMainWindow&) = default;
    CLayoutMainWindow& operator=(const CLayoutMainWindow&) = default;
    ~CLayoutMainWindow() override;

    /// The constructor's arguments, in its order, assigned to this record.
    void Set(bool showBrowser, bool showThumbnails, bool showViewer, bool showTools, bool sizeViews,
             double primarySplit, double secondarySplitLandscape, double secondarySplitPortrait,
             double thumbResizeScale, bool useLandscape, bool viewerAsSeparate, bool viewerFullScreen,
             bool applyThumbBarControls, bool showThumbnailBarApprovalFilter, bool showThumbnailBarSortControl);

    /// The base keys, then the fifteen keys below.
    int16_t WriteKeys(CKeyCoder& coder) override;
    /// Missing flags read as false and missing ratios as 0, except: a missing
    /// "MainWindowThumbResizeScale" keeps the field, and the three thumbnail-bar flags read
    /// as true when missing.
    int16_t ReadKeys(CKeyCoder& coder) override;

    static constexpr const char* kShowBrowserKey = "MainWindowShowBrowser";
    static constexpr const char* kShowThumbnailsKey = "MainWindowShowThumbnails";
    static constexpr const char* kShowViewerKey = "MainWindowShowViewer";
    static constexpr const char* kShowToolsKey = "MainWindowShowTools";
    static constexpr const char* kPrimarySplitKey = "MainWindowPrimarySplit";
    static constexpr const char* kSecondarySplitLandscapeKey = "MainWindowSeconarySplitLandscape";
    static constexpr const char* kSecondarySplitPortraitKey = "MainWindowSeconarySplitPortrait";
    static constexpr const char* kThumbResizeScaleKey = "MainWindowThumbResizeScale";
    static constexpr const char* kSizeViewsKey = "MainWindowSizeViews";
    static constexpr const char* kUseLandscapeKey = "MainWindowUseLandscape";
    static constexpr const char* kViewerAsSeparateKey = "MainWindowViewerAsSeparate";
    static constexpr const char* kViewerFullScreenKey = "MainWindowViewerFullScreen";
    static constexpr const char* kApplyThumbBarControlsKey = "MainWindowApplyThumbBarControls";
    static constexpr const char* kShowApprovalFilterKey = "MainWindowShowThumbnailBarApprovalFilter";
    static constexpr const char* kShowSortControlKey = "MainWindowShowThumbnailBarSortControl";

    bool showBrowser = true;
    bool showThumbnails = true;
    bool showViewer = true;
    bool showTools = true;
    double primarySplit = 0.2;
    double secondarySplitLandscape = 0.7;
    double secondarySplitPortrait = 0.7;
    double thumbResizeScale = 1.0;
    bool sizeViews = true;
    bool useLandscape = true;
    bool viewerAsSeparate = false;
    bool viewerFullScreen = false;
    bool applyThumbBarControls = true;
    bool showThumbnailBarApprovalFilter = true;
    bool showThumbnailBarSortControl = true;
};
