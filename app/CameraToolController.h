#pragma once
// CameraToolController: the camera controls of the control panel without a toolkit. Its
// properties are what the panel binds to (selection indices, menu contents, enabled flags,
// the device description, the battery text); setters that change a camera setting store the
// value, pass it to the camera proxy and ask the mobile companion to resend the camera
// parameters, but only while changes propagate: never while adaptUI rebuilds the controls,
// and not at all while no device is attached. adaptUI rebuilds everything from a fresh
// camera tool model.
//
// Each property change is reported through the change callback with the property's name, so
// that a panel can refresh the bound control.

#include "app/ApertureMenuHelper.h"
#include "app/ExposureModeMenuHelper.h"
#include "camera/control/CameraRecords.h"
#include "camera/control/CameraTool.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CCameraProxy;
class CCaptureFlow;

/// The menus a camera tool model offers; each is a new object owned by the caller.
std::unique_ptr<CExposureMenuHelper> MakeShutterMenu(const CCameraTool& tool);
std::unique_ptr<CApertureMenuHelper> MakeApertureMenu(const CCameraTool& tool);
std::unique_ptr<CISOMenuHelper> MakeISOMenu(const CCameraTool& tool, CCameraProxy& proxy);
std::unique_ptr<CLightmeterMenuHelper> MakeLightmeterMenu(const CCameraTool& tool);
std::unique_ptr<CFocusModeMenuHelper> MakeFocusModeMenu(const CCameraTool& tool);
std::unique_ptr<CExposureModeMenuHelper> MakeExposureModeMenu(const CCameraTool& tool);

class CameraToolController {
public:
    /// Modifier keys of a focus click: Alt is the Option key, Ctrl the Command key.
    enum : uint32_t { kModifierAlt = 1, kModifierCtrl = 2 };
    /// The notification after which the controls are adapted again.
    static constexpr const char* kLVAutoExposureChanged = "LVAutoExposureChanged";

    using ChangeCallback = std::function<void(const std::string& property)>;

    CameraToolController();
    ~CameraToolController();
    CameraToolController(const CameraToolController&) = delete;
    CameraToolController& operator=(const CameraToolController&) = delete;

    /// The description before any camera ("Device#1", else "No device connected").
    void awakeFromNib();
    /// Runs adaptUI for the auto-exposure notification while a camera proxy is set.
    void observeNotification(const std::string& name);
    void updateStuff();
    void adaptUI();
    void updateApertureItem();
    void updateShutterItem();
    /// The focus buttons: segment 1 asks for autofocus, 0 and 2 step the focus nearer or
    /// farther (125 steps, 625 with Alt, 25 with Ctrl, Ctrl winning).
    void focusControlClick(int segment, uint32_t modifiers);

    void setCamera(CCameraProxy* camera) { _camera = camera; }
    void setCaptureFlow(CCaptureFlow* flow) { _captureFlow = flow; }
    void setChangeCallback(ChangeCallback callback) { changed_ = std::move(callback); }
    /// The delegate's syncMobileCameraParams; none when the delegate has none.
    void setSyncMobile(std::function<void()> sync) { syncMobile_ = std::move(sync); }
    void syncMobile();

    void setIsoIndex(int32_t index);
    void setApertureIndex(int32_t index);
    void setShutterIndex(int32_t index);
    void setCaptureTypeIndex(int32_t index);
    int32_t captureType() const;
    void setCaptureType(int32_t type);
    void setExposureModeIndex(int32_t index);
    void setLightmeterIndex(int32_t index);
    void setFocusModeIndex(int32_t index);
    double ev() const { return _ev; }
    /// A missing number (nullptr) counts as 0.
    void setEv(const double* stops);
    void setFocusValue(float value);
    void setMirrorUp(bool up);
    void setEnableCameraControl(bool enable);

    int32_t isoIndex() const { return _isoIndex; }
    int32_t apertureIndex() const { return _apertureIndex; }
    int32_t shutterIndex() const { return _shutterIndex; }
    int32_t captureTypeIndex() const { return _captureTypeIndex; }
    int32_t exposureModeIndex() const { return _exposureModeIndex; }
    int32_t lightmeterIndex() const { return _lightmeterIndex; }
    int32_t focusModeIndex() const { return _focusModeIndex; }
    float focusValue() const { return _focusValue; }
    bool mirrorUp() const { return _mirrorUp; }
    bool propagatesChanges() const { return _propagateChanges; }
    sCameraLensRange cameraLensRange() const { return _cameraLensRange; }
    double evIncrement() const { return evIncrement_; }

    /// The texts of a menu's items, in order.
    template <typename Menu>
    static std::vector<std::string> menuHelperItems(const Menu* menu)
    {
        std::vector<std::string> texts;
        if (menu != nullptr) {
            for (const auto& item : menu->items)
                texts.push_back(item.text);
        }
        return texts;
    }
    /// The first item with the value; else, with `nearest`, the item whose number is
    /// closest (the first of equals); -1 otherwise and for an empty menu.
    static int32_t findItem(const CMenuHelper<unsigned int>* menu, uint32_t value, bool nearest);

    // Bound properties with plain setters and getters.
    std::string deviceDescription;
    std::vector<std::string> captureTypeValues;
    std::vector<std::string> isoContent, apertureContent, shutterContent, lightmeterContent, focusModeContent,
        exposureModeContent;
    std::string batteryLevelText;
    int32_t batteryIndicatorLevel = 0;
    bool deviceAttached = false, enableMultiShot = false, enableMicroStep = false, enableApertureControl = false,
         enableExposureModeControl = false, enableAdvancedHControl = false, enableLiveVideo = false,
         enableEVControl = false, enableFocusModeControl = false, enableFocusControl = false,
         enableMirrorControl = false, enableISO = false, nonHControl = false, enableCameraControl = false,
         batterySupported = false, enableCapture = false, enableFirmwareUpdate = false;

    const CISOMenuHelper* isoMenu() const { return _isoMenuHelper.get(); }
    const CApertureMenuHelper* apertureMenu() const { return _apertureMenuHelper.get(); }
    const CExposureMenuHelper* shutterMenu() const { return _exposureMenuHelper.get(); }

private:
    void Changed(const char* property);
    bool Propagates() const { return _propagateChanges && _camera != nullptr; }
    static uint32_t ItemValue(const CMenuHelper<unsigned int>* menu, int32_t index);

    int32_t _isoIndex = 0, _apertureIndex = 0, _shutterIndex = 0, _captureTypeIndex = 0, _exposureModeIndex = 0,
            _lightmeterIndex = 0;
    float _ev = 0;
    std::vector<CCameraTool::sCaptureTypeEntry> _captureTypes;
    int32_t _focusModeIndex = 0;
    float _focusValue = 0;
    CCameraProxy* _camera = nullptr;
    CCaptureFlow* _captureFlow = nullptr;
    sCameraLensRange _cameraLensRange;
    bool _mirrorUp = false;
    std::unique_ptr<CExposureMenuHelper> _exposureMenuHelper;
    std::unique_ptr<CApertureMenuHelper> _apertureMenuHelper;
    std::unique_ptr<CISOMenuHelper> _isoMenuHelper;
    std::unique_ptr<CLightmeterMenuHelper> _lightmeterMenuHelper;
    std::unique_ptr<CFocusModeMenuHelper> _focusModeMenuHelper;
    std::unique_ptr<CExposureModeMenuHelper> _exposureModeMenuHelper;
    bool _propagateChanges = false;
    double evIncrement_ = 0;
    ChangeCallback changed_;
    std::function<void()> syncMobile_;
};
