#pragma once
// VNControlPanel: the small tool window of the tether service. It stays above other windows
// and never takes the focus from the host; it holds the camera's exposure controls, the
// white-balance menu with colour temperature and tint, and the mobile companion's options,
// which a disclosure folds in and out.
//
// The panel holds no state of its own: it reads and writes through the bindings the service
// gives it, and the service tells it to refresh after a change.

#include "app/HostActivity.h"

#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class CameraToolController;
class CValueTransformer;
class DisclosureButton;
class IMobileServerControl;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QSpinBox;
class VNSlider;

class VNControlPanel : public QWidget, public CControlPanelWindow {
    Q_OBJECT
public:
    static constexpr int kWidth = 240;
    /// The height with the mobile options shown.
    static constexpr int kFullHeight = 266;
    static constexpr int kMobileOptionsHeight = 100;
    /// The menu's entries: the six presets, a separator, and the entry for other values.
    static constexpr int kCustomEntry = 7;
    /// The texts of the menu's entries: "WhiteBalancePreset#0" to "#5" and "#7".
    static constexpr const char* kPresetNameGroup = "WhiteBalancePreset";

    struct sBindings {
        std::function<int32_t()> colorTemperature, tint, wbIndex;
        std::function<void(int32_t)> setColorTemperature, setTint, setWbIndex;
        /// The disclosure was hit (the new state).
        std::function<void(bool)> disclose;
        /// The panel's close button.
        std::function<void()> closed;
        /// The colour of the panel's texts, as 0xRRGGBB.
        std::function<uint32_t()> textColor;
    };

    explicit VNControlPanel(QWidget* parent = nullptr);
    ~VNControlPanel() override;

    void Bind(sBindings bindings);
    /// The ISO, aperture and exposure-time menus of the camera tool; null unbinds them.
    void BindCameraController(CameraToolController* controller);
    /// The mobile options: "AllowRemote" and "MobilePort" in the user defaults, the password
    /// through the server (never stored by the panel).
    void BindMobileServer(IMobileServerControl* server);
    /// Reads every bound value into the controls.
    void Refresh();
    /// The white-balance menu's texts from the localized strings; without the message store
    /// (before the service has made it) the entries keep the texts they have.
    void LocalizeTexts();

    // CControlPanelWindow.
    bool IsVisible() const override { return isVisible(); }
    void OrderFront() override;
    void OrderOut() override;
    /// Full height when shown, otherwise less the options' height plus 8; the top edge stays.
    void SetMobileOptionsShown(bool shown) override;

    QComboBox* whiteBalanceMenu() const { return _wbMenu; }
    VNSlider* temperatureSlider() const { return _temperatureSlider; }
    VNSlider* tintSlider() const { return _tintSlider; }
    QWidget* mobileOptionsView() const { return _mobileOptionsView; }
    DisclosureButton* mobileDisclosure() const { return _mobileDisclosure; }
    QCheckBox* allowRemoteBox() const { return _allowRemote; }
    QLineEdit* passwordField() const { return _password; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    sBindings _bindings;
    std::shared_ptr<const CValueTransformer> _temperatureTransformer;
    CameraToolController* _camera = nullptr;
    IMobileServerControl* _mobileServer = nullptr;
    bool _refreshing = false;
    QComboBox* _isoMenu = nullptr;
    QComboBox* _apertureMenu = nullptr;
    QComboBox* _shutterMenu = nullptr;
    QComboBox* _wbMenu = nullptr;
    VNSlider* _temperatureSlider = nullptr;
    VNSlider* _tintSlider = nullptr;
    QLabel* _temperatureLabel = nullptr;
    // Every text of the panel, which take the bound text colour.
    std::vector<QWidget*> _texts;
    DisclosureButton* _mobileDisclosure = nullptr;
    QWidget* _mobileOptionsView = nullptr;
    QCheckBox* _allowRemote = nullptr;
    QSpinBox* _port = nullptr;
    QLineEdit* _password = nullptr;
};
