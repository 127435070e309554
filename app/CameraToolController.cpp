/*
 * Turns a snapshot of the camera's state into menus, selection indices and flags for a control
 * panel, and carries the user's changes back to the camera. The free functions choose each menu's
 * contents from a CCameraTool. adaptUI builds such a model from the proxy, replaces the menus,
 * then selects the matching entries through the same setters the panel uses. The flag
 * _propagateChanges tells the two directions apart: while it is false a setter stores and reports
 * its value, but in general sends nothing on. Menus have to be rebuilt before indices are looked
 * up, because an index has meaning only within the current menu.
 */
#include "app/CameraToolController.h"

#include "camera/control/CameraProxy.h"
#include "core/foundation/LocalizedText.h"
#include "core/records/Preferences.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// The step code of the shutter and aperture menus: whole, half and third stops.
constexpr uint32_t kMenuSteps = 7;
// The three step sizes are a factor of five apart: 25, 125, 625.
constexpr int32_t kFocusSteps = 125;
constexpr int32_t kFocusStepsAlt = 625;
constexpr int32_t kFocusStepsCtrl = 25;

// A "Group#n" key through the localized texts; the key itself when it has no number.
std::string LocalizedKey(const std::string& key)
{
    // The search runs from the end, so a group name may itself contain '#'. "Label#26" splits into
    // "Label" and 26; atoi gives 0 when no digits follow the '#'.
    const size_t hash = key.rfind('#');
    if (hash == std::string::npos)
        return key;
    return GetLocalizedText(key.substr(0, hash), std::atoi(key.c_str() + hash + 1));
}

}  // namespace

// A fixed text from the camera overrides everything else and gives a menu of one entry. Otherwise
// the time is settable when the lens range allows it and either the exposure is always enabled, it
// is a program exposure, or the mode is 2. Mode 255 is passed on as "body mode not known", and in
// that case the helper does not cut the menu to the bare label merely because `enabled` is false.
std::unique_ptr<CExposureMenuHelper> MakeShutterMenu(const CCameraTool& tool)
{
    if (!tool.shutterText.empty())
        return std::make_unique<CExposureMenuHelper>(tool.shutterText);
    const bool enabled =
        tool.lensRange.shutterEnabled &&
        (tool.exposureAlwaysEnabled || tool.IsProgramExposure() || tool.exposureMode == 2);
    return std::make_unique<CExposureMenuHelper>(enabled, tool.lensRange, tool.exposureMode != 255, kMenuSteps);
}

std::unique_ptr<CApertureMenuHelper> MakeApertureMenu(const CCameraTool& tool)
{
    if (!tool.apertureText.empty())
        return std::make_unique<CApertureMenuHelper>(tool.apertureText);
    // Unlike the shutter, the aperture also needs a mounted lens, and its own mode is 1 instead of
    // 2. A running live video asks the helper for the extra leading choice, which moves the
    // indices of the entries after it by one.
    const bool enabled = tool.lensRange.mounted && tool.lensRange.apertureEnabled &&
                         (tool.exposureAlwaysEnabled || tool.IsProgramExposure() || tool.exposureMode == 1);
    return std::make_unique<CApertureMenuHelper>(enabled, tool.lensRange, tool.exposureMode != 255,
                                                 tool.liveVideoRunning, kMenuSteps);
}

std::unique_ptr<CISOMenuHelper> MakeISOMenu(const CCameraTool& tool, CCameraProxy& /*proxy*/)
{
    // The camera's own list comes first. Only without one are the limits used, rounded to whole
    // numbers (99.5 becomes 100), and with no device attached the range is 0 to 0.
    const std::vector<uint32_t>& list = tool.controlCapabilities.isoList;
    if (!list.empty())
        return std::make_unique<CISOMenuHelper>(std::vector<int32_t>(list.begin(), list.end()));
    if (tool.deviceAttached) {
        return std::make_unique<CISOMenuHelper>(static_cast<uint32_t>(std::lround(tool.isoMin)),
                                                static_cast<uint32_t>(std::lround(tool.isoMax)));
    }
    return std::make_unique<CISOMenuHelper>(0u, 0u);
}

std::unique_ptr<CLightmeterMenuHelper> MakeLightmeterMenu(const CCameraTool& tool)
{
    return std::make_unique<CLightmeterMenuHelper>(static_cast<uint32_t>(tool.lightmeterModes));
}

std::unique_ptr<CFocusModeMenuHelper> MakeFocusModeMenu(const CCameraTool& tool)
{
    return std::make_unique<CFocusModeMenuHelper>(static_cast<uint32_t>(tool.focusModes));
}

std::unique_ptr<CExposureModeMenuHelper> MakeExposureModeMenu(const CCameraTool& tool)
{
    return std::make_unique<CExposureModeMenuHelper>(static_cast<uint32_t>(tool.exposureModes));
}

CameraToolController::CameraToolController() : _cameraLensRange(CCameraTool::DefaultLensRange()) {}

CameraToolController::~CameraToolController() = default;

void CameraToolController::Changed(const char* property)
{
    // Calling an empty std::function throws, so a controller without a callback has to skip the
    // report.
    if (changed_)
        changed_(property);
}

void CameraToolController::awakeFromNib()
{
    deviceDescription = GetLocalizedText("Device", 1);
    if (deviceDescription.empty())
        deviceDescription = "No device connected";
    Changed("deviceDescription");
}

void CameraToolController::observeNotification(const std::string& name)
{
    if (name == kLVAutoExposureChanged)
        updateStuff();
}

void CameraToolController::updateStuff()
{
    if (_camera != nullptr)
        adaptUI();
}

void CameraToolController::syncMobile()
{
    if (syncMobile_)
        syncMobile_();
}

// An index outside the menu, including the -1 that findItem returns, reads as value 0, so callers
// need no range check of their own.
uint32_t CameraToolController::ItemValue(const CMenuHelper<unsigned int>* menu, int32_t index)
{
    if (menu == nullptr || index < 0 || static_cast<size_t>(index) >= menu->items.size())
        return 0;
    return menu->items[static_cast<size_t>(index)].value;
}

int32_t CameraToolController::findItem(const CMenuHelper<unsigned int>* menu, uint32_t value, bool nearest)
{
    if (menu == nullptr || menu->items.empty())
        return -1;
    // An exact match is tried over the whole menu first, so an entry equal in its packed form wins
    // over an earlier one that is only numerically close.
    for (size_t i = 0; i < menu->items.size(); ++i) {
        if (menu->items[i].value == value)
            return static_cast<int32_t>(i);
    }
    if (!nearest)
        return -1;
    // Packed ratios do not sort by size as plain integers, so distances are taken between their
    // numeric values. With entries 4.0, 5.6 and 8.0 and a key of 6.3 the distances are 2.3, 0.7
    // and 1.7, which selects index 1.
    const double key = menu->GetNumericValue(value);
    int32_t best = 0;
    double bestDistance = std::fabs(menu->GetNumericValue(menu->items[0].value) - key);
    for (size_t i = 1; i < menu->items.size(); ++i) {
        const double distance = std::fabs(menu->GetNumericValue(menu->items[i].value) - key);
        // The strict comparison keeps the earlier entry when two are equally far away.
        if (distance < bestDistance) {
            bestDistance = distance;
            best = static_cast<int32_t>(i);
        }
    }
    return best;
}

// The pattern of the index setters: an unchanged index does nothing, a new one is stored and
// reported, and only then does Propagates decide whether it goes further. Storing first lets
// adaptUI move the selection without writing preferences or commanding the camera.
void CameraToolController::setIsoIndex(int32_t index)
{
    if (index == _isoIndex)
        return;
    _isoIndex = index;
    Changed("isoIndex");
    if (!Propagates())
        return;
    const uint32_t value = ItemValue(_isoMenuHelper.get(), index);
    if (auto preferences = GetPreferences())
        preferences->SetCaptureISO(static_cast<int32_t>(value));
    // The special menu entry has no real speed, so the camera receives -1 for it. The preference
    // keeps the menu value itself.
    _camera->SetIso(value == CISOMenuHelper::kSpecialSpeed ? -1.0 : static_cast<double>(value));
    syncMobile();
}

void CameraToolController::setApertureIndex(int32_t index)
{
    if (index == _apertureIndex)
        return;
    _apertureIndex = index;
    Changed("apertureIndex");
    if (!Propagates())
        return;
    const uint32_t value = ItemValue(_apertureMenuHelper.get(), index);
    if (auto preferences = GetPreferences())
        preferences->SetCaptureAperture(static_cast<int32_t>(value));
    _camera->SetAperture(value);
    syncMobile();
}

void CameraToolController::setShutterIndex(int32_t index)
{
    if (index == _shutterIndex)
        return;
    _shutterIndex = index;
    Changed("shutterIndex");
    if (!Propagates())
        return;
    const uint32_t value = ItemValue(_exposureMenuHelper.get(), index);
    if (auto preferences = GetPreferences()) {
        preferences->SetCaptureShutter(static_cast<int32_t>(value));
        // The stored text is emptied together with the new value, so that no text from an earlier
        // setting stays beside it.
        preferences->SetCaptureShutterText(std::string());
    }
    _camera->SetShutter(value);
    syncMobile();
}

void CameraToolController::setCaptureTypeIndex(int32_t index)
{
    if (index == _captureTypeIndex)
        return;
    _captureTypeIndex = index;
    // This needs only a camera, not Propagates, so the proxy's copy follows the selection even
    // while the other setters hold back. Neither preferences nor the companion are involved.
    if (_camera != nullptr)
        _camera->captureTypeIndex = index;
    Changed("captureTypeIndex");
}

int32_t CameraToolController::captureType() const
{
    if (_captureTypeIndex < 0 || static_cast<size_t>(_captureTypeIndex) >= _captureTypes.size())
        return 0;
    return _captureTypes[static_cast<size_t>(_captureTypeIndex)].type;
}

void CameraToolController::setCaptureType(int32_t type)
{
    // The search runs backwards, so the last entry wins if a type occurs twice. An unknown type
    // leaves the selection as it is.
    for (size_t i = _captureTypes.size(); i-- > 0;) {
        if (_captureTypes[i].type == type) {
            setCaptureTypeIndex(static_cast<int32_t>(i));
            return;
        }
    }
}

void CameraToolController::setExposureModeIndex(int32_t index)
{
    if (index == _exposureModeIndex)
        return;
    _exposureModeIndex = index;
    Changed("exposureModeIndex");
    if (Propagates())
        _camera->SetExposureMode(static_cast<int32_t>(ItemValue(_exposureModeMenuHelper.get(), index)));
}

void CameraToolController::setLightmeterIndex(int32_t index)
{
    if (index == _lightmeterIndex)
        return;
    _lightmeterIndex = index;
    Changed("lightmeterIndex");
    if (Propagates())
        _camera->SetLightmeterMode(static_cast<int32_t>(ItemValue(_lightmeterMenuHelper.get(), index)));
}

void CameraToolController::setFocusModeIndex(int32_t index)
{
    if (index == _focusModeIndex)
        return;
    _focusModeIndex = index;
    Changed("focusModeIndex");
    // The index itself is sent as the mode, without a lookup in the menu. adaptUI relies on the
    // same equality when it passes model.focusMode as the index.
    if (Propagates())
        _camera->SetFocusMode(index);
}

void CameraToolController::setEv(const double* stops)
{
    // The value is narrowed to float before the comparison. Compared as a double, a value such as
    // 0.1 would differ from its stored float and be reported as a change every time.
    const float value = stops != nullptr ? static_cast<float>(*stops) : 0.0f;
    if (value == _ev)
        return;
    _ev = value;
    Changed("ev");
    if (Propagates())
        _camera->SetEvAdjust(value);
}

void CameraToolController::setFocusValue(float value)
{
    if (value == _focusValue)
        return;
    // Twenty steps per unit of the slider, in single precision and cut toward zero.
    const float delta = (value - _focusValue) * 20.0f;
    // The steps are relative to the previous position, so the new value may be stored only after
    // the difference is taken. Moving from 0.5 to 0.25 gives -5 steps.
    if (Propagates())
        _camera->AdjustFocus(static_cast<int32_t>(delta));
    _focusValue = value;
    Changed("focusValue");
}

void CameraToolController::setMirrorUp(bool up)
{
    if (up == _mirrorUp)
        return;
    _mirrorUp = up;
    Changed("mirrorUp");
    if (Propagates())
        _camera->SetMirrorPosition(up ? 1 : 0);
}

void CameraToolController::setEnableCameraControl(bool enable)
{
    if (enable == enableCameraControl)
        return;
    enableCameraControl = enable;
    Changed("enableCameraControl");
    // When changes propagate, the camera is told first and adaptUI then rebuilds the controls from
    // a new snapshot, since the switch can alter what the model offers.
    if (!Propagates())
        return;
    if (auto preferences = GetPreferences())
        preferences->SetControlCamera(enable);
    _camera->CameraControlChanged();
    adaptUI();
}

void CameraToolController::focusControlClick(int segment, uint32_t modifiers)
{
    if (_camera == nullptr)
        return;
    // The middle segment is handled before the capability check, so its request goes out even when
    // the camera reports no focus control. These clicks do not depend on _propagateChanges.
    if (segment == 1) {
        _camera->AdjustFocus(0);
        return;
    }
    if (segment != 0 && segment != 2)
        return;
    const sControlCapabilities& caps = _camera->controlCapabilities;
    if (!caps.valid || !caps.canControlFocus)
        return;
    int32_t steps = kFocusSteps;
    if ((modifiers & kModifierCtrl) != 0)
        steps = kFocusStepsCtrl;
    else if ((modifiers & kModifierAlt) != 0)
        steps = kFocusStepsAlt;
    // Segment 0 counts positive and segment 2 negative: segment 2 with Ctrl sends -25.
    _camera->AdjustFocus(segment == 0 ? steps : -steps);
}

void CameraToolController::updateApertureItem()
{
    // The flag is saved and restored instead of being set to true, because adaptUI calls this
    // while propagation is off and must find it still off afterwards.
    const bool propagate = _propagateChanges;
    _propagateChanges = false;
    int32_t index = 0;
    if (!_cameraLensRange.timingGuiNotNeeded && _camera != nullptr)
        index = findItem(_apertureMenuHelper.get(), _camera->GetAperture(), true);
    setApertureIndex(index);
    _propagateChanges = propagate;
}

void CameraToolController::updateShutterItem()
{
    const bool propagate = _propagateChanges;
    _propagateChanges = false;
    int32_t index = 0;
    if (!_cameraLensRange.timingGuiNotNeeded) {
        // The time is looked up from the preferences, whereas the aperture comes from the camera.
        // Without preferences the lookup uses 0.
        auto preferences = GetPreferences();
        const uint32_t shutter = preferences ? static_cast<uint32_t>(preferences->GetCaptureShutter()) : 0;
        // An empty menu gives -1, which is raised to 0 here.
        index = std::max(0, findItem(_exposureMenuHelper.get(), shutter, true));
    }
    setShutterIndex(index);
    _propagateChanges = propagate;
}

void CameraToolController::adaptUI()
{
    if (_camera == nullptr)
        return;
    // From here to the last line the setters only mirror the camera's state. With propagation on,
    // each changed selection would be sent back to the camera it was just read from.
    _propagateChanges = false;
    const CCameraTool model(*_camera);
    _cameraLensRange = model.lensRange;
    deviceAttached = model.deviceAttached;
    enableMultiShot = model.enableMultiShot;
    deviceDescription = model.deviceDescription;
    if (model.usb2Warning)
        deviceDescription += "\n\u26A0\uFE0F USB-2";
    Changed("deviceDescription");
    nonHControl = model.nonHControl;
    // The field is assigned directly, not through setEnableCameraControl, so no separate report is
    // made for it.
    enableCameraControl = model.enableCameraControl;

    // _captureTypes and captureTypeValues are filled in the same order, so one index serves both:
    // the panel selects a text and captureType reads the type at that position.
    _captureTypes = model.captureTypes;
    captureTypeValues.clear();
    for (const auto& entry : _captureTypes)
        captureTypeValues.push_back(LocalizedKey(entry.key));
    Changed("captureTypeValues");

    _exposureMenuHelper = MakeShutterMenu(model);
    _apertureMenuHelper = MakeApertureMenu(model);
    _isoMenuHelper = MakeISOMenu(model, *_camera);
    _lightmeterMenuHelper = MakeLightmeterMenu(model);
    _focusModeMenuHelper = MakeFocusModeMenu(model);
    _exposureModeMenuHelper = MakeExposureModeMenu(model);
    // The content lists copy the item texts in menu order, so a position in the panel is also a
    // position in the helper.
    shutterContent = menuHelperItems(_exposureMenuHelper.get());
    apertureContent = menuHelperItems(_apertureMenuHelper.get());
    isoContent = menuHelperItems(_isoMenuHelper.get());
    lightmeterContent = menuHelperItems(_lightmeterMenuHelper.get());
    focusModeContent = menuHelperItems(_focusModeMenuHelper.get());
    exposureModeContent = menuHelperItems(_exposureModeMenuHelper.get());
    // The new contents are reported before any index moves, so a panel that refreshes on each
    // report already has the entries the index refers to.
    Changed("menus");
    // A single entry is a bare label or fixed text and leaves nothing to choose, so the selection
    // is looked up only from two entries on.
    const bool shutterChoices = shutterContent.size() > 1;
    const bool apertureChoices = apertureContent.size() > 1;

    enableLiveVideo = model.enableLiveVideo;
    enableEVControl = model.enableEVControl;
    enableFocusControl = model.enableFocusControl;
    enableFocusModeControl = model.enableFocusModeControl;
    enableAdvancedHControl = model.enableAdvancedHControl;
    enableExposureModeControl = model.enableExposureModeControl;
    enableISO = model.enableISO;
    enableMirrorControl = model.enableMirrorControl;
    enableFirmwareUpdate = model.enableFirmwareUpdate;

    evIncrement_ = model.evStep;
    const double ev = model.evAdjust;
    setEv(&ev);
    if (apertureChoices)
        updateApertureItem();
    if (shutterChoices)
        updateShutterItem();
    enableCapture = model.enableCapture;

    batteryIndicatorLevel = model.batteryLevel;
    // Sixteen bytes hold even the longest 32-bit number, "-2147483648%", with its terminator (13
    // bytes).
    char text[16];
    std::snprintf(text, sizeof text, "%d%%", model.batteryLevel);
    batteryLevelText = text;
    batterySupported = model.batterySupported;
    Changed("flags");

    // ISO needs an exact match: a speed missing from the menu gives -1, meaning no selection, and
    // is not moved to a neighbour. Without a valid lens range the first entry is selected.
    setIsoIndex(model.lensRangeValid ? findItem(_isoMenuHelper.get(), static_cast<uint32_t>(model.iso), false) : 0);
    const int32_t exposureIndex = findItem(_exposureModeMenuHelper.get(), static_cast<uint32_t>(model.exposureMode), false);
    // A mode missing from the menu keeps the previous selection; the light meter below does the
    // same.
    if (exposureIndex >= 0)
        setExposureModeIndex(exposureIndex);
    const int32_t meterIndex = findItem(_lightmeterMenuHelper.get(), static_cast<uint32_t>(model.lightmeterMode), false);
    if (meterIndex >= 0)
        setLightmeterIndex(meterIndex);
    setFocusModeIndex(model.focusMode);
    setMirrorUp(model.mirrorPosition == 1);
    // The slider returns to 0 after each rebuild, so the next movement is measured from there. No
    // steps are sent, because propagation is still off.
    setFocusValue(0);
    // This has to stay last, after all setters have run. It follows the attached state, so without
    // a device later changes are still stored and reported but not sent.
    _propagateChanges = deviceAttached;
}
