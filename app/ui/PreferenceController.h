#pragma once
// PreferenceController: the preferences window: a toolbar of tabs (general, layout
// triggers, mobile, and the monitor calibration tab when asked for), the values its controls
// bind to and the actions of its buttons. Most values live in the preference record the
// owner hands over; "gpuExport" and "openWithApplication" live in the user defaults, the
// layout triggers with the layout controller, the mobile status with the mobile server.
// Values reach the record in memory only; storing it is the owner's business.

#include "app/LayoutTriggerController.h"

#include <QColor>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CPreferences;
class IMobileServerControl;
class QAction;
class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QPushButton;
class QStackedWidget;
class QToolBar;

class PreferenceController : public QWidget {
    Q_OBJECT
public:
    static constexpr int kTriggerCount = ILayoutTriggerController::kTriggerCount;
    static constexpr const char* kGpuExportKey = "gpuExport";
    static constexpr const char* kOpenWithApplicationKey = "openWithApplication";
    static constexpr const char* kEizoWhiteBalanceKey = "eizoWhiteBalance";
    /// The monitor's white points offered on the monitor tab, in kelvin: each button's tag,
    /// stored under "eizoWhiteBalance" when clicked.
    static constexpr int kEizoWhitePoints[] = {5000, 5500, 6500};
    /// The trigger numbers of the seven bound trigger properties, launch first.
    static constexpr int32_t kLaunchTrigger = 6;

    /// The GPU layer's check whether a usable device exists; none registered means none.
    static void SetGpuCheck(std::function<bool()> check);
    /// Chooses the application images open with, starting in a folder: a path, or none
    /// when the user cancelled. The default is a file dialog for ".desktop" files and
    /// programs.
    using ApplicationChooser = std::function<std::optional<std::string>(const std::string& startFolder)>;

    explicit PreferenceController(QWidget* parent = nullptr);
    ~PreferenceController() override;

    void setPreferences(CPreferences* preferences);
    void setLayoutController(ILayoutTriggerController* controller);
    void setMobileServer(IMobileServerControl* server);
    void setApplicationChooser(ApplicationChooser chooser) { _chooser = std::move(chooser); }
    void openPrefWindow();

    std::optional<int32_t> flashDelay() const;
    void setFlashDelay(std::optional<int32_t> delay);
    std::optional<int32_t> adjustmentsFlow() const;
    void setAdjustmentsFlow(std::optional<int32_t> flow);
    std::optional<int32_t> initialApprovalLevelItem() const;
    void setInitialApprovalLevelItem(std::optional<int32_t> level);
    int32_t previewSize() const;
    void setPreviewSize(int32_t size);
    bool showCaptures() const;
    /// Any non-zero value stores true.
    void setShowCaptures(int32_t value);
    bool autoCropZRM() const;
    void setAutoCropZRM(int32_t value);
    /// False whenever no GPU is available; the setter writes "gpuExport" in every case.
    bool extendedGPUUsage() const;
    void setExtendedGPUUsage(bool use);
    bool metalAvailable() const { return _metalAvailable; }
    const std::string& linkName() const { return _linkName; }
    const std::string& remoteStatus() const { return _remoteStatus; }
    /// Whether the mobile tab's controls work: where the companion server can list folders,
    /// which is everywhere this program runs.
    bool enableMobile() const { return _enableMobile; }
    /// The system's text colour when the window was made; the window's texts take it.
    const QColor& textColor() const { return _textColor; }

    // The monitor tab's status, set by whoever watches the monitor.
    const std::string& eizoStatus() const { return _eizoStatus; }
    void setEizoStatus(const std::string& status);
    const std::string& connectedEizoID() const { return _connectedEizoID; }
    void setConnectedEizoID(const std::string& id);
    const std::string& eizoScheduleMessage() const { return _eizoScheduleMessage; }
    void setEizoScheduleMessage(const std::string& message);
    bool eizoConnected() const { return _eizoConnected; }
    void setEizoConnected(bool connected) { _eizoConnected = connected; }
    /// While a calibration runs the white point cannot be changed.
    bool eizoCalibrationActive() const { return _eizoCalibrationActive; }
    void setEizoCalibrationActive(bool active);

    /// The pop-up of trigger 0 to 6 (camera, card, capture, browse, adjustment, export,
    /// launch); null for another number.
    QComboBox* triggerPopUp(int32_t trigger) const;
    void updateTriggerMenus();
    /// 0 general, 1 triggers, 2 mobile, 3 monitor; any other number shows the general view
    /// and selects no toolbar item.
    void selectTabWithTag(int tab);
    QWidget* currentView() const;
    QWidget* generalView() const { return _generalView; }
    QAction* selectedToolbarItem() const;
    int toolbarItemCount() const;
    /// Adds the monitor tab once, at index 3.
    void enableEizo();
    void selectLinkToApplication();

    /// Shows the monitor tab's help in a popover beside the sender (made on first use).
    void showEizoHelp(QWidget* sender);
    QFrame* eizoPopover() const { return _eizoPopover; }
    QWidget* eizoHelpView() const { return _eizoHelpView; }
    /// Stores the sender's tag under "eizoWhiteBalance".
    void wbPresetClicked(QWidget* sender);
    /// The white-point button with that tag; null for another.
    QPushButton* eizoPresetButton(int tag) const;
    QLabel* eizoStatusLabel() const { return _eizoStatusLabel; }
    QLabel* connectedEizoLabel() const { return _connectedEizoLabel; }
    QLabel* eizoScheduleLabel() const { return _eizoScheduleLabel; }
    QWidget* mobileView() const { return _mobileView; }

private:
    void ReloadControls();
    void ReloadEizoControls();
    void SetLinkName(const std::string& url);

    CPreferences* _preferences = nullptr;
    ILayoutTriggerController* _layoutController = nullptr;
    IMobileServerControl* _mobileServer = nullptr;
    uint64_t _statusObserver = 0;
    uint64_t _openWithObserver = 0;
    ApplicationChooser _chooser;
    bool _metalAvailable = false;
    bool _reloading = false;
    bool _enableMobile = false;
    bool _eizoConnected = false;
    bool _eizoCalibrationActive = false;
    QColor _textColor;
    std::string _linkName;
    std::string _remoteStatus;
    std::string _eizoStatus;
    std::string _connectedEizoID;
    std::string _eizoScheduleMessage;
    QToolBar* _toolbar = nullptr;
    std::vector<QAction*> _tabs;
    QStackedWidget* _stack = nullptr;
    QWidget* _generalView = nullptr;
    QWidget* _triggerView = nullptr;
    QWidget* _mobileView = nullptr;
    QWidget* _eizoView = nullptr;
    QComboBox* _flashDelay = nullptr;
    QComboBox* _previewSize = nullptr;
    QCheckBox* _showCaptures = nullptr;
    QCheckBox* _autoCrop = nullptr;
    QCheckBox* _gpu = nullptr;
    QLabel* _link = nullptr;
    QLabel* _status = nullptr;
    QComboBox* _triggers[kTriggerCount] = {};
    QLabel* _connectedEizoLabel = nullptr;
    QLabel* _eizoStatusLabel = nullptr;
    QLabel* _eizoScheduleLabel = nullptr;
    std::vector<QPushButton*> _eizoPresets;
    QFrame* _eizoPopover = nullptr;
    QWidget* _eizoHelpView = nullptr;
};
