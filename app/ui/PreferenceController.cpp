/*
 * Builds the preferences window and keeps its controls in step with three sources: the preferences
 * record, the application's user defaults, and the layout controller and mobile server handed in
 * later. A user's choice goes through a setter into its source; the Reload methods and
 * updateTriggerMenus carry values the other way, from the sources into the controls. _reloading is
 * set while controls are filled, so that handlers don't take the filling for a user's choice. The
 * constructor builds all four pages first, because the reloads use the widgets without testing
 * them for null.
 */
#include "app/ui/PreferenceController.h"

#include "app/MobileServerControl.h"
#include "app/ui/Appearance.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/MessageFactory.h"
#include "core/records/Preferences.h"
#include "platform/plist/UserDefaults.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolBar>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <iterator>

#include <unistd.h>

namespace {

// Kept inside a function, so the check is constructed on first use whatever the order in which
// other static objects start up.
std::function<bool()>& GpuCheck()
{
    static std::function<bool()> check;
    return check;
}

// Callers test the result for null: without a store, reads give none and writes are dropped.
std::shared_ptr<CUserDefaults> ApplicationDefaults()
{
    return CUserDefaults::ForDomain(CUserDefaults::kApplicationDomain);
}

// The user default when it is of that kind; none otherwise.
std::optional<PropertyList::Value> DefaultOfKind(const char* key, PropertyList::Kind kind)
{
    std::shared_ptr<CUserDefaults> defaults = ApplicationDefaults();
    std::optional<PropertyList::Value> value = defaults ? defaults->CopyValue(key) : std::nullopt;
    if (!value || value->GetKind() != kind)
        return std::nullopt;
    return value;
}

// An empty string that is stored counts as a value here; only a missing entry or one of another
// kind gives none.
std::optional<std::string> StringDefault(const char* key)
{
    std::optional<PropertyList::Value> value = DefaultOfKind(key, PropertyList::Kind::String);
    return value ? std::optional<std::string>(value->AsString()) : std::nullopt;
}

// Gives an empty text while there is no message factory, so it may be called at any time.
std::string Localized(const char* key)
{
    return gMessageFactory != nullptr ? gMessageFactory->GetMessage(key, -1) : std::string();
}

// The last component of a URL's path ("file:///usr/share/applications/gimp.desktop").
std::string LastPathComponent(const std::string& url)
{
    // The example gives "gimp.desktop". QUrl::path also decodes percent escapes, so "%20" comes
    // out as a blank; a path that ends in a slash gives an empty name.
    return QFileInfo(QUrl(QString::fromStdString(url)).path()).fileName().toStdString();
}

// A file that can open images here: a desktop entry, or a program the user may run.
bool IsApplication(const std::string& path)
{
    const QFileInfo info(QString::fromStdString(path));
    // isFile comes first because folders usually pass the X_OK test too. A desktop entry needs no
    // execute permission, so its suffix is enough.
    return info.isFile() && (info.suffix() == "desktop" || access(path.c_str(), X_OK) == 0);
}

// Trigger numbers in the order of the tabs' rows: launch, camera, card, capture, browse,
// adjustment, export.
constexpr int32_t kTriggerRows[PreferenceController::kTriggerCount] = {6, 0, 1, 2, 3, 4, 5};
// Indexed by row, not by trigger number: row 0, "At launch", belongs to trigger kTriggerRows[0] =
// 6, and row 1, "Camera connected", to trigger 0. Change both tables together.
const char* const kTriggerNames[PreferenceController::kTriggerCount] = {
    "At launch", "Camera connected", "Card inserted", "Capture", "Browse", "Adjust", "Export"};

// Paired by index with kEizoWhitePoints. The assertion below catches a difference in length but
// not one in order.
const char* const kEizoWhitePointNames[] = {"D50", "D55", "D65"};
static_assert(std::size(kEizoWhitePointNames) == std::size(PreferenceController::kEizoWhitePoints));

constexpr const char* kEizoHelp =
    "A self-calibrating EIZO monitor measures and calibrates itself with its built-in sensor, "
    "on the schedule set in the monitor. Choose the white point it calibrates to: D50 for "
    "print matching, D65 for screen work. The choice takes effect at the next calibration.";

std::optional<int64_t> IntegerDefault(const char* key)
{
    std::optional<PropertyList::Value> value = DefaultOfKind(key, PropertyList::Kind::Integer);
    return value ? std::optional<int64_t>(value->AsInteger()) : std::nullopt;
}

}  // namespace

// Must be called before a PreferenceController is constructed, since the constructor asks the
// check once and keeps the answer. Without a check the answer is no.
void PreferenceController::SetGpuCheck(std::function<bool()> check)
{
    GpuCheck() = std::move(check);
}

PreferenceController::PreferenceController(QWidget* parent) : QWidget(parent, Qt::Window)
{
    setWindowTitle("Preferences");
    _metalAvailable = GpuCheck() ? GpuCheck()() : false;
    // Read before the window takes its own appearance: the system's, as the window loads.
    _textColor = QApplication::palette().color(QPalette::Text);
    // The companion server lists folders with the standard library, which every system this
    // program runs on has: the mobile tab always works here.
    _enableMobile = true;
    _eizoStatus = "Never calibrated";
    _connectedEizoID = "No self-calibrating EIZO monitor connected";
    // SetLinkName only stores the name, so it can run before the label exists; ReloadControls at
    // the end of the constructor shows it.
    if (std::optional<std::string> url = StringDefault(kOpenWithApplicationKey))
        SetLinkName(*url);
    else
        _linkName = Localized("Label#23");
    // Returns the chosen file's path, or none when the dialog is cancelled, which Qt reports as an
    // empty path. selectLinkToApplication does the checking and storing.
    _chooser = [this](const std::string& start) -> std::optional<std::string> {
        const QString path = QFileDialog::getOpenFileName(
            this, QString::fromStdString(Localized("DialogMessage#11")), QString::fromStdString(start),
            "Applications (*.desktop);;Programs (*)");
        if (path.isEmpty())
            return std::nullopt;
        return path.toStdString();
    };

    auto* layout = new QVBoxLayout(this);
    _toolbar = new QToolBar(this);
    auto* group = new QActionGroup(this);
    layout->addWidget(_toolbar);
    _stack = new QStackedWidget(this);
    layout->addWidget(_stack);

    // The pages are made without a parent; adding them to _stack further down gives them one, and
    // with it their owner.
    _generalView = new QWidget;
    auto* general = new QFormLayout(_generalView);
    // The entry's index is what gets stored, not the time it shows: choosing "1 s" saves 2.
    // Reordering or inserting entries would change the meaning of records already saved.
    _flashDelay = new QComboBox;
    for (const char* text : {"None", "0.5 s", "1 s", "2 s", "3 s", "5 s"})
        _flashDelay->addItem(text);
    general->addRow("Flash delay", _flashDelay);
    // Stored by index as well: "1250 pixels" is saved as 2.
    _previewSize = new QComboBox;
    for (const char* text : {"750 pixels", "1000 pixels", "1250 pixels", "1500 pixels"})
        _previewSize->addItem(text);
    general->addRow("Preview size", _previewSize);
    _showCaptures = new QCheckBox("Show captures");
    _autoCrop = new QCheckBox("Crop to the image automatically");
    _gpu = new QCheckBox("Use the GPU for export");
    general->addRow(_showCaptures);
    general->addRow(_autoCrop);
    general->addRow(_gpu);
    _link = new QLabel;
    auto* choose = new QPushButton("Choose…");
    general->addRow("Open images with", _link);
    general->addRow(choose);

    _triggerView = new QWidget;
    auto* triggers = new QFormLayout(_triggerView);
    for (int row = 0; row < kTriggerCount; ++row) {
        auto* popup = new QComboBox;
        // Entry 0 and the separator at 1 are permanent; updateTriggerMenus replaces only what
        // follows from index 2. Choosing "No change" sends kNoLayout to the controller like any
        // other layout number.
        popup->addItem("No change", ILayoutTriggerController::kNoLayout);
        popup->insertSeparator(1);
        // The array is indexed by trigger number, so the first popup built lands in _triggers[6].
        _triggers[kTriggerRows[row]] = popup;
        triggers->addRow(kTriggerNames[row], popup);
        const int32_t trigger = kTriggerRows[row];
        connect(popup, &QComboBox::activated, this, [this, popup, trigger](int index) {
            if (_layoutController != nullptr && !_reloading)
                _layoutController->setTriggerID(popup->itemData(index).toInt(), trigger);
        });
    }

    _mobileView = new QWidget;
    auto* mobile = new QFormLayout(_mobileView);
    _status = new QLabel;
    mobile->addRow("Status", _status);
    _mobileView->setEnabled(_enableMobile);

    _eizoView = new QWidget;
    auto* eizo = new QFormLayout(_eizoView);
    _connectedEizoLabel = new QLabel;
    _eizoStatusLabel = new QLabel;
    _eizoScheduleLabel = new QLabel;
    auto* help = new QPushButton("?");
    help->setFixedWidth(28);
    auto* monitorRow = new QHBoxLayout;
    monitorRow->addWidget(_connectedEizoLabel, 1);
    monitorRow->addWidget(help);
    eizo->addRow("Monitor", monitorRow);
    eizo->addRow("Calibration", _eizoStatusLabel);
    eizo->addRow(_eizoScheduleLabel);
    auto* presets = new QHBoxLayout;
    for (size_t i = 0; i < std::size(kEizoWhitePoints); ++i) {
        auto* preset = new QPushButton(kEizoWhitePointNames[i]);
        preset->setCheckable(true);
        // The tag carries the white point itself: wbPresetClicked stores it and ReloadEizoControls
        // compares it with the stored number.
        SetViewTag(preset, kEizoWhitePoints[i]);
        presets->addWidget(preset);
        _eizoPresets.push_back(preset);
        connect(preset, &QPushButton::clicked, this, [this, preset] { wbPresetClicked(preset); });
    }
    eizo->addRow("White point", presets);
    connect(help, &QPushButton::clicked, this, [this, help] { showEizoHelp(help); });
    for (QLabel* label : {_status, _connectedEizoLabel, _eizoStatusLabel, _eizoScheduleLabel})
        SetTextColor(label, _textColor);

    // All four pages exist from the start, the Eizo page too; its toolbar tab is added only by
    // enableEizo. selectTabWithTag needs every page it can show to be in the stack.
    for (QWidget* view : {_generalView, _triggerView, _mobileView, _eizoView})
        _stack->addWidget(view);
    const char* const names[] = {"General", "Triggers", "Mobile"};
    for (int i = 0; i < 3; ++i) {
        QAction* tab = _toolbar->addAction(names[i]);
        tab->setCheckable(true);
        group->addAction(tab);
        _tabs.push_back(tab);
        connect(tab, &QAction::triggered, this, [this, i] { selectTabWithTag(i); });
    }

    // QComboBox::activated is emitted only for a user's choice, so the two menus need no guard.
    // QCheckBox::toggled is also emitted by setChecked, hence the _reloading test in the three
    // handlers below.
    connect(_flashDelay, &QComboBox::activated, this, [this](int i) { setFlashDelay(i); });
    connect(_previewSize, &QComboBox::activated, this, [this](int i) { setPreviewSize(i); });
    connect(_showCaptures, &QCheckBox::toggled, this, [this](bool on) {
        if (!_reloading)
            setShowCaptures(on);
    });
    connect(_autoCrop, &QCheckBox::toggled, this, [this](bool on) {
        if (!_reloading)
            setAutoCropZRM(on);
    });
    connect(_gpu, &QCheckBox::toggled, this, [this](bool on) {
        if (!_reloading)
            setExtendedGPUUsage(on);
    });
    connect(choose, &QPushButton::clicked, this, [this] { selectLinkToApplication(); });
    _gpu->setEnabled(_metalAvailable);

    if (std::shared_ptr<CUserDefaults> defaults = ApplicationDefaults()) {
        // Follows changes to the default made elsewhere while the window exists. The callback
        // captures this, so the destructor has to remove it.
        _openWithObserver = defaults->AddObserver(kOpenWithApplicationKey, [this](const std::string&) {
            if (std::optional<std::string> url = StringDefault(kOpenWithApplicationKey))
                SetLinkName(*url);
            ReloadControls();
        });
    }
    selectTabWithTag(0);
    ReloadControls();
    ReloadEizoControls();
    _status->setText(QString::fromStdString(_remoteStatus));
}

// Both observers capture this and must not outlive the window. The server is held by a plain
// pointer: it must still exist here, or have been replaced through setMobileServer before it was
// destroyed.
PreferenceController::~PreferenceController()
{
    if (_mobileServer != nullptr && _statusObserver != 0)
        _mobileServer->removeStatusObserver(_statusObserver);
    if (std::shared_ptr<CUserDefaults> defaults = ApplicationDefaults(); defaults && _openWithObserver != 0)
        defaults->RemoveObserver(_openWithObserver);
}

// The record is not owned: pass null before it is destroyed. With null, the four controls that
// depend on it are disabled.
void PreferenceController::setPreferences(CPreferences* preferences)
{
    _preferences = preferences;
    setPalette(AppearanceController::Appearance());
    ReloadControls();
}

void PreferenceController::setLayoutController(ILayoutTriggerController* controller)
{
    _layoutController = controller;
    updateTriggerMenus();
}

void PreferenceController::setMobileServer(IMobileServerControl* server)
{
    // The observer number belongs to the old server, so it is given back before the pointer
    // changes. Clearing it below keeps the destructor from using it on the new server.
    if (_mobileServer != nullptr && _statusObserver != 0)
        _mobileServer->removeStatusObserver(_statusObserver);
    _mobileServer = server;
    _statusObserver = 0;
    if (server == nullptr)
        return;
    // The current status is fetched by hand, so the label is right even before the observer is
    // called for the first time.
    _remoteStatus = server->connectionStatus();
    _statusObserver = server->addStatusObserver([this](const std::string& status) {
        _remoteStatus = status;
        _status->setText(QString::fromStdString(status));
    });
    _status->setText(QString::fromStdString(_remoteStatus));
}

void PreferenceController::openPrefWindow()
{
    FullScreenManager::AdaptWindowToScreenMode(this, 0);
    show();
    // The window may already be open behind others, where show alone would not bring it forward.
    raise();
    activateWindow();
}

// None means there is no record, which a plain 0 could not tell from the first menu entry, "None".
std::optional<int32_t> PreferenceController::flashDelay() const
{
    return _preferences ? std::optional<int32_t>(_preferences->GetFlashDelay()) : std::nullopt;
}

void PreferenceController::setFlashDelay(std::optional<int32_t> delay)
{
    // The cast keeps the low 16 bits, so the delay must lie between 0 and 65535; the menu passes
    // indices from 0 to 5.
    if (_preferences != nullptr && delay)
        _preferences->SetFlashDelay(static_cast<uint16_t>(*delay));
}

std::optional<int32_t> PreferenceController::adjustmentsFlow() const
{
    return _preferences ? std::optional<int32_t>(_preferences->GetAdjustmentsFlow()) : std::nullopt;
}

void PreferenceController::setAdjustmentsFlow(std::optional<int32_t> flow)
{
    if (_preferences != nullptr && flow)
        _preferences->SetAdjustmentsFlow(*flow);
}

std::optional<int32_t> PreferenceController::initialApprovalLevelItem() const
{
    return _preferences ? std::optional<int32_t>(_preferences->GetDefaultApprovalLevel()) : std::nullopt;
}

void PreferenceController::setInitialApprovalLevelItem(std::optional<int32_t> level)
{
    // The level is narrowed to 16 signed bits: callers must stay within -32768 to 32767.
    if (_preferences != nullptr && level)
        _preferences->SetDefaultApprovalLevel(static_cast<int16_t>(*level));
}

int32_t PreferenceController::previewSize() const
{
    // Unlike flashDelay, this cannot report a missing record: it gives 0, which the menu shows as
    // "750 pixels".
    return _preferences ? _preferences->GetNewPreviewSize25() : 0;
}

void PreferenceController::setPreviewSize(int32_t size)
{
    if (_preferences != nullptr)
        _preferences->SetNewPreviewSize25(size);
}

bool PreferenceController::showCaptures() const
{
    // Without a record the box shows as ticked, though ReloadControls disables it.
    return _preferences ? _preferences->GetShowCaptures() : true;
}

void PreferenceController::setShowCaptures(int32_t value)
{
    if (_preferences != nullptr)
        _preferences->SetShowCaptures(value != 0);
}

bool PreferenceController::autoCropZRM() const
{
    return _preferences ? _preferences->GetAutoCropZRM() : true;
}

void PreferenceController::setAutoCropZRM(int32_t value)
{
    if (_preferences != nullptr)
        _preferences->SetAutoCropZRM(value != 0);
}

bool PreferenceController::extendedGPUUsage() const
{
    // A stored true is ignored where the GPU check failed, but it stays in the defaults and is not
    // overwritten by reading it here.
    if (!_metalAvailable)
        return false;
    std::optional<PropertyList::Value> value = DefaultOfKind(kGpuExportKey, PropertyList::Kind::Boolean);
    return value && value->AsBoolean();
}

void PreferenceController::setExtendedGPUUsage(bool use)
{
    // Written to the user defaults rather than the record, so this setting also works while no
    // preferences are set.
    if (std::shared_ptr<CUserDefaults> defaults = ApplicationDefaults())
        defaults->SetValue(kGpuExportKey, PropertyList::Value::Boolean(use));
}

QComboBox* PreferenceController::triggerPopUp(int32_t trigger) const
{
    // Takes a trigger number, not a row: triggerPopUp(6) is the "At launch" menu in the first row.
    // Numbers outside the range give null.
    return trigger >= 0 && trigger < kTriggerCount ? _triggers[trigger] : nullptr;
}

void PreferenceController::updateTriggerMenus()
{
    if (_layoutController == nullptr)
        return;
    const std::vector<std::pair<std::string, int32_t>> layouts = _layoutController->layoutMenu();
    _reloading = true;
    for (int32_t trigger = 0; trigger < kTriggerCount; ++trigger) {
        QComboBox* popup = _triggers[trigger];
        // Removing index 2 repeatedly moves the later entries up until only "No change" and the
        // separator remain.
        while (popup->count() > 2)
            popup->removeItem(2);
        for (const auto& [name, id] : layouts)
            popup->addItem(QString::fromStdString(name), id);
        const int found = popup->findData(_layoutController->triggerID(trigger));
        // Layouts start at 2, so with three layouts the valid results are 2 to 4. A trigger whose
        // layout is no longer in the menu gives -1 and shows "No change"; the number held by the
        // controller is left as it is.
        popup->setCurrentIndex(found >= 2 ? found : 0);
    }
    _reloading = false;
}

void PreferenceController::selectTabWithTag(int tab)
{
    // Cleared by hand because the Eizo tab is in _tabs but not in the exclusive action group,
    // which therefore would not uncheck it.
    for (QAction* action : _tabs)
        action->setChecked(false);
    if (tab >= 0 && size_t(tab) < _tabs.size())
        _tabs[size_t(tab)]->setChecked(true);
    QWidget* views[] = {_generalView, _triggerView, _mobileView, _eizoView};
    // A tag without a page falls back to the general page with no tab checked. Tag 3 shows the
    // Eizo page even before enableEizo, again with no tab checked.
    QWidget* view = tab >= 0 && tab < 4 ? views[tab] : _generalView;
    // The window's top edge stays where it is while the content takes the view's size.
    const QRect frame = geometry();
    _stack->setCurrentWidget(view);
    adjustSize();
    setGeometry(frame.x(), frame.y(), width(), height());
    // The constructor also comes through here; the visibility test keeps it from raising a window
    // that hasn't been opened.
    if (isVisible() && !isActiveWindow()) {
        raise();
        activateWindow();
    }
}

QWidget* PreferenceController::currentView() const
{
    return _stack->currentWidget();
}

QAction* PreferenceController::selectedToolbarItem() const
{
    for (QAction* action : _tabs) {
        if (action->isChecked())
            return action;
    }
    return nullptr;
}

int PreferenceController::toolbarItemCount() const
{
    return int(_tabs.size());
}

void PreferenceController::enableEizo()
{
    // The three fixed tabs mean this has not run yet; afterwards there are four, so further calls
    // do nothing. The new tab's position, 3, has to match both its tag and the Eizo page's place
    // in selectTabWithTag.
    if (_tabs.size() != 3)
        return;
    QAction* tab = _toolbar->addAction("Eizo");
    tab->setObjectName("Eizo");
    tab->setCheckable(true);
    _tabs.push_back(tab);
    connect(tab, &QAction::triggered, this, [this] { selectTabWithTag(3); });
}

void PreferenceController::selectLinkToApplication()
{
    std::string start = "/usr/share/applications/";
    if (std::optional<std::string> url = StringDefault(kOpenWithApplicationKey))
        start = QFileInfo(QUrl(QString::fromStdString(*url)).path()).path().toStdString();
    std::optional<std::string> chosen = _chooser ? _chooser(start) : std::nullopt;
    if (!chosen)
        return;
    // A refused file leaves the stored application and the label unchanged.
    if (!IsApplication(*chosen)) {
        DebugLog("PreferenceController: %s is neither a desktop entry nor a program", chosen->c_str());
        return;
    }
    const std::string url = QUrl::fromLocalFile(QString::fromStdString(*chosen)).toString().toStdString();
    if (std::shared_ptr<CUserDefaults> defaults = ApplicationDefaults())
        defaults->SetValue(kOpenWithApplicationKey, PropertyList::Value::String(url));
    // Also done here, not just by the observer, so the label follows the choice even when there is
    // no defaults store.
    SetLinkName(url);
    ReloadControls();
}

void PreferenceController::setEizoStatus(const std::string& status)
{
    _eizoStatus = status;
    ReloadEizoControls();
}

void PreferenceController::setConnectedEizoID(const std::string& id)
{
    _connectedEizoID = id;
    ReloadEizoControls();
}

void PreferenceController::setEizoScheduleMessage(const std::string& message)
{
    _eizoScheduleMessage = message;
    ReloadEizoControls();
}

void PreferenceController::setEizoCalibrationActive(bool active)
{
    _eizoCalibrationActive = active;
    ReloadEizoControls();
}

void PreferenceController::showEizoHelp(QWidget* sender)
{
    if (sender == nullptr)
        return;
    // Built at the first request and kept for later ones; as a child of this window it is deleted
    // with it.
    if (_eizoPopover == nullptr) {
        // Transient: a popup closes itself at the next click elsewhere.
        _eizoPopover = new QFrame(this, Qt::Popup);
        _eizoPopover->setFrameShape(QFrame::StyledPanel);
        auto* frame = new QVBoxLayout(_eizoPopover);
        frame->setContentsMargins(0, 0, 0, 0);
        _eizoHelpView = new QWidget(_eizoPopover);
        auto* view = new QVBoxLayout(_eizoHelpView);
        auto* text = new QLabel(kEizoHelp, _eizoHelpView);
        text->setWordWrap(true);
        text->setFixedWidth(280);
        SetTextColor(text, _textColor);
        view->addWidget(text);
        frame->addWidget(_eizoHelpView);
        AppearanceController::ApplyToWindow(_eizoPopover, _eizoHelpView);
    }
    _eizoPopover->adjustSize();
    _eizoPopover->show();
    // At the sender's left edge: the popover ends where the sender begins, centred on it.
    // Placed once shown, when its frame has its size.
    const QPoint senderLeft = sender->mapToGlobal(QPoint(0, sender->height() / 2));
    const QSize size = _eizoPopover->frameGeometry().size();
    // For a button whose left edge is at x 600 and middle at y 400, a popover of 300 x 120 goes to
    // (300, 340).
    _eizoPopover->move(senderLeft.x() - size.width(), senderLeft.y() - size.height() / 2);
}

void PreferenceController::wbPresetClicked(QWidget* sender)
{
    if (sender == nullptr)
        return;
    if (std::shared_ptr<CUserDefaults> defaults = ApplicationDefaults())
        defaults->SetValue(kEizoWhiteBalanceKey, PropertyList::Value::Integer(ViewTag(sender)));
    // A click has already toggled the checkable button. Reloading sets all of them from the stored
    // number, so clicking the active preset again leaves it checked and the others are cleared.
    ReloadEizoControls();
}

QPushButton* PreferenceController::eizoPresetButton(int tag) const
{
    for (QPushButton* preset : _eizoPresets) {
        if (ViewTag(preset) == tag)
            return preset;
    }
    return nullptr;
}

void PreferenceController::ReloadEizoControls()
{
    _connectedEizoLabel->setText(QString::fromStdString(_connectedEizoID));
    _eizoStatusLabel->setText(QString::fromStdString(_eizoStatus));
    _eizoScheduleLabel->setText(QString::fromStdString(_eizoScheduleMessage));
    _eizoScheduleLabel->setVisible(!_eizoScheduleMessage.empty());
    const std::optional<int64_t> stored = IntegerDefault(kEizoWhiteBalanceKey);
    for (QPushButton* preset : _eizoPresets) {
        // With nothing stored, or a number that matches no tag, no preset is checked. The buttons
        // are locked while a calibration is active.
        preset->setChecked(stored && *stored == ViewTag(preset));
        preset->setEnabled(!_eizoCalibrationActive);
    }
}

void PreferenceController::SetLinkName(const std::string& url)
{
    _linkName = LastPathComponent(url);
}

// Fills the controls from the record, the defaults and the stored link name. The flag must
// surround every setChecked call, or the toggled handlers would write the values just read back to
// their source.
void PreferenceController::ReloadControls()
{
    _reloading = true;
    const bool record = _preferences != nullptr;
    for (QWidget* control : std::initializer_list<QWidget*>{_flashDelay, _previewSize, _showCaptures, _autoCrop})
        control->setEnabled(record);
    // -1 shows an empty menu when there is no record. Out-of-range values are clamped for display
    // only: a stored 9 shows the last entry, index 5, and the record keeps 9 until the user
    // chooses.
    _flashDelay->setCurrentIndex(flashDelay() ? std::clamp(*flashDelay(), 0, _flashDelay->count() - 1) : -1);
    _previewSize->setCurrentIndex(std::clamp(previewSize(), 0, _previewSize->count() - 1));
    _showCaptures->setChecked(showCaptures());
    _autoCrop->setChecked(autoCropZRM());
    _gpu->setChecked(extendedGPUUsage());
    _link->setText(QString::fromStdString(_linkName));
    _reloading = false;
}
