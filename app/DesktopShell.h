#pragma once
// CDesktopShell: the tether service's desktop parts with a display: the control panel bound
// to the service, the host's activity on X11, and the status item, a tray icon carrying the
// status menu (show or hide the panel, the preferences window, about). Without a system tray the status item is
// left out (logged) and the panel stands alone. The preferences window's layout triggers
// choose among the window layouts of the support and resources folders.

#include <memory>

class CLayoutHandler;
class CLayoutTriggerController;
class QMenu;
class PreferenceController;
class QSystemTrayIcon;
class VNControlPanel;
class VNRoduduService;

class CDesktopShell {
public:
    /// Needs the application object of the toolkit.
    CDesktopShell();
    CDesktopShell(const CDesktopShell&) = delete;
    CDesktopShell& operator=(const CDesktopShell&) = delete;
    ~CDesktopShell();

    /// Before the service's init: the panel and the host's activity go to the service.
    void Attach(VNRoduduService& service);
    /// After init: the camera controls, the mobile options and the status item.
    void Started(VNRoduduService& service);

    /// Before the service goes: the status item and the preferences window, which reach the
    /// service, are closed. The panel stays until the shell goes.
    void Closing();

    VNControlPanel& Panel() { return *panel_; }

private:
    std::unique_ptr<VNControlPanel> panel_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    // The window goes before the triggers it asks and the layouts they name.
    std::unique_ptr<CLayoutHandler> layouts_;
    std::unique_ptr<CLayoutTriggerController> triggers_;
    std::unique_ptr<PreferenceController> preferences_;
};
