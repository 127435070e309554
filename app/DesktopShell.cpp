#include "app/DesktopShell.h"

#include "LumigradeVersion.h"
#include "app/CameraToolController.h"
#include "app/HostActivityX11.h"
#include "app/LayoutHandler.h"
#include "app/LayoutTriggerController.h"
#include "app/RoduduService.h"
#include "app/ui/ControlPanel.h"
#include "app/ui/PreferenceController.h"
#include "core/records/Preferences.h"
#include "core/foundation/DebugManager.h"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace {

// The status item's image: a small aperture ring.
QIcon StatusImage()
{
    QPixmap pixmap(22, 22);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::white, 2));
    painter.drawEllipse(QRectF(3, 3, 16, 16));
    painter.drawEllipse(QRectF(8, 8, 6, 6));
    return QIcon(pixmap);
}

}  // namespace

CDesktopShell::CDesktopShell() : panel_(std::make_unique<VNControlPanel>()) {}

CDesktopShell::~CDesktopShell() = default;

void CDesktopShell::Closing()
{
    preferences_.reset();
    triggers_.reset();
    layouts_.reset();
    tray_.reset();
    menu_.reset();
}

void CDesktopShell::Attach(VNRoduduService& service)
{
    VNControlPanel::sBindings bindings;
    bindings.colorTemperature = [&service] { return service.colorTemperature(); };
    bindings.tint = [&service] { return service.tint(); };
    bindings.wbIndex = [&service] { return service.wbIndex(); };
    bindings.setColorTemperature = [&service](int32_t kelvin) { service.setColorTemperature(kelvin); };
    bindings.setTint = [&service](int32_t tint) { service.setTint(tint); };
    bindings.setWbIndex = [&service](int32_t index) { service.setWbIndex(index); };
    bindings.disclose = [&service](bool shown) { service.discloseMobileOptions(shown); };
    bindings.closed = [&service] { service.windowWillClose(); };
    bindings.textColor = [&service] { return service.textColor(); };
    panel_->Bind(bindings);
    // Without X11 (a Wayland session) the host's activity is unknown: nothing hides.
    service.setControlPanel(panel_.get(), NewX11HostActivity());
}

void CDesktopShell::Started(VNRoduduService& service)
{
    // The service has made the message store: the panel's menu takes its texts.
    panel_->LocalizeTexts();
    panel_->BindCameraController(service.cameraController());
    // The camera's menus change as cameras come and go and as the camera reports values.
    if (CameraToolController* controller = service.cameraController())
        controller->setChangeCallback([this](const std::string&) {
            // Later on the loop: a change may come from inside a menu's own signal.
            QMetaObject::invokeMethod(panel_.get(), [this] { panel_->Refresh(); }, Qt::QueuedConnection);
        });
    panel_->BindMobileServer(&service.mobileServer());
    panel_->Refresh();
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        DebugLog("CDesktopShell: no system tray; the control panel stands without its status item");
        return;
    }
    menu_ = std::make_unique<QMenu>();
    QAction* panelItem = menu_->addAction("Control Panel");
    panelItem->setCheckable(true);
    QObject::connect(menu_.get(), &QMenu::aboutToShow,
                     [this, panelItem, &service] { panelItem->setChecked(service.controlPanelShown()); });
    QObject::connect(panelItem, &QAction::triggered,
                     [&service](bool checked) { service.setControlPanelShown(checked); });
    QObject::connect(menu_->addAction("Preferences…"), &QAction::triggered, [this, &service] {
        if (!preferences_) {
            layouts_ = std::make_unique<CLayoutHandler>();
            triggers_ = std::make_unique<CLayoutTriggerController>(*layouts_);
            preferences_ = std::make_unique<PreferenceController>();
            preferences_->setMobileServer(&service.mobileServer());
        }
        // The record the camera core reads; the window writes it in memory, the service's
        // shutdown stores it.
        preferences_->setPreferences(GetPreferences().get());
        // The layout files as they are now: the triggers keep layouts by name, so a list
        // read again finds them whatever their new ids.
        layouts_->LoadAll();
        preferences_->setLayoutController(triggers_.get());
        preferences_->openPrefWindow();
    });
    QObject::connect(menu_->addAction("About Lumigrade"), &QAction::triggered, [&service] {
        QMessageBox::about(nullptr, "Lumigrade", QString::fromStdString("Lumigrade " + service.versionNumber()));
    });
    tray_ = std::make_unique<QSystemTrayIcon>(StatusImage());
    tray_->setContextMenu(menu_.get());
    tray_->setToolTip(QString("Lumigrade ") + LUMIGRADE_VERSION);
    tray_->show();
}
