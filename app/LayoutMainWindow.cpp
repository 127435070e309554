/*
 * Holds the arrangement of the main window as plain values and carries them to and from a keyed
 * archive. The constructor hands its arguments to Set, so both fill the fields in the same way.
 * WriteKeys and ReadKeys use the same key constants, so a value written by one is found by the
 * other whatever the order of the calls.
 */
#include "app/LayoutMainWindow.h"

#include "core/foundation/KeyCoder.h"

CLayoutMainWindow::CLayoutMainWindow(bool showBrowser, bool showThumbnails, bool showViewer, bool showTools,
                                     bool sizeViews, double primarySplit, double secondarySplitLandscape,
                                     double secondarySplitPortrait, double thumbResizeScale, bool useLandscape,
                                     bool viewerAsSeparate, bool viewerFullScreen, bool applyThumbBarControls,
                                     bool showThumbnailBarApprovalFilter, bool showThumbnailBarSortControl)
{
    Set(showBrowser, showThumbnails, showViewer, showTools, sizeViews, primarySplit, secondarySplitLandscape,
        secondarySplitPortrait, thumbResizeScale, useLandscape, viewerAsSeparate, viewerFullScreen,
        applyThumbBarControls, showThumbnailBarApprovalFilter, showThumbnailBarSortControl);
}

CLayoutMainWindow::~CLayoutMainWindow() = default;

// Replaces all fifteen values at once. Four doubles stand side by side between runs of bools, so
// swapped arguments still compile; keep the order here, in the constructor and in calls such as
// the one in AddBuiltInLayouts the same.
void CLayoutMainWindow::Set(bool showBrowser_, bool showThumbnails_, bool showViewer_, bool showTools_,
                            bool sizeViews_, double primarySplit_, double secondarySplitLandscape_,
                            double secondarySplitPortrait_, double thumbResizeScale_, bool useLandscape_,
                            bool viewerAsSeparate_, bool viewerFullScreen_, bool applyThumbBarControls_,
                            bool showApprovalFilter_, bool showSortControl_)
{
    showBrowser = showBrowser_;
    showThumbnails = showThumbnails_;
    showViewer = showViewer_;
    showTools = showTools_;
    sizeViews = sizeViews_;
    primarySplit = primarySplit_;
    secondarySplitLandscape = secondarySplitLandscape_;
    secondarySplitPortrait = secondarySplitPortrait_;
    thumbResizeScale = thumbResizeScale_;
    useLandscape = useLandscape_;
    viewerAsSeparate = viewerAsSeparate_;
    viewerFullScreen = viewerFullScreen_;
    applyThumbBarControls = applyThumbBarControls_;
    showThumbnailBarApprovalFilter = showApprovalFilter_;
    showThumbnailBarSortControl = showSortControl_;
}

int16_t CLayoutMainWindow::WriteKeys(CKeyCoder& coder)
{
    // The base class writes its part first, and its result is the one returned; the setters below
    // do not affect it.
    int16_t result = CStreamable::WriteKeys(coder);
    coder.SetBool(kShowBrowserKey, showBrowser);
    coder.SetBool(kShowThumbnailsKey, showThumbnails);
    coder.SetBool(kShowViewerKey, showViewer);
    coder.SetBool(kShowToolsKey, showTools);
    coder.SetDouble(kPrimarySplitKey, primarySplit);
    coder.SetDouble(kSecondarySplitLandscapeKey, secondarySplitLandscape);
    coder.SetDouble(kSecondarySplitPortraitKey, secondarySplitPortrait);
    coder.SetDouble(kThumbResizeScaleKey, thumbResizeScale);
    coder.SetBool(kSizeViewsKey, sizeViews);
    coder.SetBool(kUseLandscapeKey, useLandscape);
    coder.SetBool(kViewerAsSeparateKey, viewerAsSeparate);
    coder.SetBool(kViewerFullScreenKey, viewerFullScreen);
    coder.SetBool(kApplyThumbBarControlsKey, applyThumbBarControls);
    coder.SetBool(kShowApprovalFilterKey, showThumbnailBarApprovalFilter);
    coder.SetBool(kShowSortControlKey, showThumbnailBarSortControl);
    return result;
}

int16_t CLayoutMainWindow::ReadKeys(CKeyCoder& coder)
{
    int16_t result = CStreamable::ReadKeys(coder);
    // These values are read without a HasKey test, so what the object held before is overwritten
    // even when the archive lacks the key.
    showBrowser = coder.GetBool(kShowBrowserKey);
    showThumbnails = coder.GetBool(kShowThumbnailsKey);
    showViewer = coder.GetBool(kShowViewerKey);
    showTools = coder.GetBool(kShowToolsKey);
    primarySplit = coder.GetDouble(kPrimarySplitKey);
    secondarySplitLandscape = coder.GetDouble(kSecondarySplitLandscapeKey);
    secondarySplitPortrait = coder.GetDouble(kSecondarySplitPortraitKey);
    // A missing scale keeps the value the object already has, so reading into a used object can
    // carry over its earlier scale.
    if (coder.HasKey(kThumbResizeScaleKey))
        thumbResizeScale = coder.GetDouble(kThumbResizeScaleKey);
    sizeViews = coder.GetBool(kSizeViewsKey);
    useLandscape = coder.GetBool(kUseLandscapeKey);
    viewerAsSeparate = coder.GetBool(kViewerAsSeparateKey);
    viewerFullScreen = coder.GetBool(kViewerFullScreenKey);
    // Files from before the thumbnail bar had options show all of it.
    auto flagOrTrue = [&coder](const char* key) { return !coder.HasKey(key) || coder.GetBool(key); };
    // A missing key gives true, while a stored value wins: an archive without the key shows the
    // control, and one that holds false hides it. A plain GetBool could not tell these two cases
    // apart.
    applyThumbBarControls = flagOrTrue(kApplyThumbBarControlsKey);
    showThumbnailBarApprovalFilter = flagOrTrue(kShowApprovalFilterKey);
    showThumbnailBarSortControl = flagOrTrue(kShowSortControlKey);
    return result;
}
