/*
 * Builds the floating tool panel and keeps its controls in step with values held elsewhere: the
 * callbacks in _bindings, the camera controller and the user defaults. User input goes out through
 * the connections made in the constructor, and Refresh reads the values back into the controls.
 * Because setting a control can send the same signals as the user does, _refreshing marks that
 * time and the handlers that store values check it. The constructor does not load any values; the
 * first Bind call does.
 */
#include "app/ui/ControlPanel.h"

#include "app/CameraToolController.h"
#include "app/MobileServerControl.h"
#include "app/ValueTransformers.h"
#include "app/ui/Appearance.h"
#include "app/ui/Buttons.h"
#include "app/ui/Slider.h"
#include "core/foundation/MessageFactory.h"
#include "platform/plist/UserDefaults.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QSpinBox>

#include <algorithm>

namespace {

constexpr int kMargin = 8;
constexpr int kRow = 24;
// The tint scale of the white balance.
constexpr double kTintRange = 100.0;
// The rows from the top: three camera menus, the white-balance menu, temperature, tint,
// the disclosure; the mobile options fill the rest of the full height.
constexpr int kWhiteBalanceTop = kMargin + 3 * kRow;
// With a margin of 8 and rows of 24, the white-balance menu starts at 80 and the disclosure at
// 152.
constexpr int kDisclosureTop = kWhiteBalanceTop + 3 * kRow;

// The white-balance menu: six presets, a separator at 6, the entry for other values.
constexpr int kPresetCount = 6;

// The temperature slider's scale, as the bindings name it; the service registers it at
// start, and a panel made without the service has the same transformer of its own.
std::shared_ptr<const CValueTransformer> TemperatureTransformer()
{
    static const std::shared_ptr<const CValueTransformer> own = std::make_shared<ColorTempTransformer>();
    // The name is looked up at each call and the own transformer is only the fallback; a panel
    // keeps whichever it got when it was constructed.
    std::shared_ptr<const CValueTransformer> named = ValueTransformerForName("LinearColorTemp");
    return named ? named : own;
}

std::shared_ptr<CUserDefaults> Defaults()
{
    return CUserDefaults::ForDomain(CUserDefaults::kApplicationDomain);
}

QComboBox* MenuRow(QWidget* parent, const QString& label, int top, std::vector<QWidget*>& texts)
{
    auto* text = new QLabel(label, parent);
    // Labels collected here get their colour from Refresh; a label left out keeps the palette's.
    texts.push_back(text);
    text->setGeometry(kMargin, top, 70, kRow - 4);
    auto* menu = new QComboBox(parent);
    menu->setFocusPolicy(Qt::NoFocus);
    menu->setGeometry(kMargin + 72, top, VNControlPanel::kWidth - 2 * kMargin - 72, kRow - 4);
    return menu;
}

void Fill(QComboBox* menu, const std::vector<std::string>& texts, int32_t index)
{
    // Clearing and adding entries moves the current index, and the blocker keeps those passing
    // values from listeners.
    const QSignalBlocker block(menu);
    menu->clear();
    for (const std::string& text : texts)
        menu->addItem(QString::fromStdString(text));
    // An index outside the list selects nothing: with three entries, 3 becomes -1 and the menu
    // shows blank.
    menu->setCurrentIndex(index >= 0 && index < menu->count() ? index : -1);
}

// The disclosure's triangle, pointing down when open.
QImage DisclosureImage()
{
    QImage image(13, 13, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(InterfaceColors::GeneralText());
    painter.setPen(Qt::NoPen);
    // Drawn pointing down because the cell shows the open state unturned; closed, it is rotated to
    // point right.
    const QPointF points[] = {{2, 4}, {11, 4}, {6.5, 10}};
    painter.drawPolygon(points, 3);
    return image;
}

}  // namespace

VNControlPanel::VNControlPanel(QWidget* parent) : QWidget(parent, Qt::Tool | Qt::WindowStaysOnTopHint)
{
    // A tool window of the host: above other windows, never the focus.
    setWindowFlag(Qt::WindowDoesNotAcceptFocus);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    setWindowTitle("Lumigrade");
    setAutoFillBackground(true);
    setPalette(AppearanceController::Appearance());
    // The panel starts at full height with the options visible; SetMobileOptionsShown changes the
    // fixed size later.
    setFixedSize(kWidth, kFullHeight);
    _temperatureTransformer = TemperatureTransformer();

    _isoMenu = MenuRow(this, "ISO", kMargin, _texts);
    _apertureMenu = MenuRow(this, "Aperture", kMargin + kRow, _texts);
    _shutterMenu = MenuRow(this, "Exposure", kMargin + 2 * kRow, _texts);
    _wbMenu = MenuRow(this, "White", kWhiteBalanceTop, _texts);
    // The entries start blank and LocalizeTexts names them. The separator takes index 6, so the
    // entry after it is 7.
    for (int i = 0; i < kPresetCount; ++i)
        _wbMenu->addItem(QString());
    _wbMenu->insertSeparator(kPresetCount);
    _wbMenu->addItem(QString());

    _temperatureLabel = new QLabel(this);
    _temperatureLabel->setGeometry(kMargin, kWhiteBalanceTop + kRow, 70, kRow - 4);
    _temperatureSlider = new VNSlider(this);
    // This slider runs on the transformer's scale, not in kelvin; Refresh converts before setting
    // it.
    _temperatureSlider->SetRange(0, 156);
    _temperatureSlider->setGeometry(kMargin + 72, kWhiteBalanceTop + kRow, kWidth - 2 * kMargin - 72, kRow - 4);
    auto* tintLabel = new QLabel("Tint", this);
    tintLabel->setGeometry(kMargin, kWhiteBalanceTop + 2 * kRow, 70, kRow - 4);
    _tintSlider = new VNSlider(this);
    _tintSlider->SetRange(-kTintRange, kTintRange);
    _tintSlider->setGeometry(kMargin + 72, kWhiteBalanceTop + 2 * kRow, kWidth - 2 * kMargin - 72, kRow - 4);
    for (VNSlider* slider : {_temperatureSlider, _tintSlider})
        slider->setFocusPolicy(Qt::NoFocus);

    _mobileDisclosure = new DisclosureButton(this);
    // The image must be set before Awake, which hands it to the cell that does the drawing.
    _mobileDisclosure->SetImage(DisclosureImage());
    _mobileDisclosure->Awake();
    _mobileDisclosure->setGeometry(kMargin, kDisclosureTop + 4, 13, 13);
    auto* mobileLabel = new QLabel("Mobile", this);
    mobileLabel->setGeometry(kMargin + 18, kDisclosureTop, 100, kRow - 4);
    _texts.insert(_texts.end(), {_temperatureLabel, tintLabel, mobileLabel});

    _mobileOptionsView = new QWidget(this);
    // The options sit at the bottom of the full height, so shortening the window cuts away just
    // their area.
    _mobileOptionsView->setGeometry(0, kFullHeight - kMobileOptionsHeight, kWidth, kMobileOptionsHeight);
    _allowRemote = new QCheckBox("Allow remote connections", _mobileOptionsView);
    _allowRemote->setGeometry(kMargin, 4, kWidth - 2 * kMargin, kRow - 4);
    auto* portLabel = new QLabel("Port", _mobileOptionsView);
    portLabel->setGeometry(kMargin, 4 + kRow, 70, kRow - 4);
    _port = new QSpinBox(_mobileOptionsView);
    // The range is set before valueChanged is connected: it lifts the value from 0 to 1024, which
    // would otherwise be written to the user defaults as the port.
    _port->setRange(1024, 65535);
    _port->setGeometry(kMargin + 72, 4 + kRow, 90, kRow - 4);
    auto* passwordLabel = new QLabel("Password", _mobileOptionsView);
    passwordLabel->setGeometry(kMargin, 4 + 2 * kRow, 70, kRow - 4);
    _password = new QLineEdit(_mobileOptionsView);
    _password->setEchoMode(QLineEdit::Password);
    _password->setGeometry(kMargin + 72, 4 + 2 * kRow, kWidth - 2 * kMargin - 72, kRow - 4);
    _texts.insert(_texts.end(), {_allowRemote, portLabel, passwordLabel});
    LocalizeTexts();

    _temperatureSlider->BindValue(
        [this](double kelvin) {
            // The fraction is dropped here, whereas the tint below is rounded: -0.6 becomes -1.
            // The Refresh that follows shows the value the setter actually kept, which may differ
            // from the one sent.
            if (!_refreshing && _bindings.setColorTemperature)
                _bindings.setColorTemperature(int32_t(kelvin));
            Refresh();
        },
        _temperatureTransformer);
    _tintSlider->BindValue(
        [this](double tint) {
            if (!_refreshing && _bindings.setTint)
                _bindings.setTint(int32_t(std::lround(tint)));
            Refresh();
        },
        nullptr);
    // sliderMoved arrives during a drag, so the bound value follows the handle before it is
    // released.
    for (VNSlider* slider : {_temperatureSlider, _tintSlider})
        connect(slider, &QSlider::sliderMoved, this, [slider] { slider->UpdateValue(slider->DoubleValue()); });
    // activated is sent for a user's choice and not for setCurrentIndex, so this handler needs no
    // _refreshing check. The index it passes on counts the separator.
    connect(_wbMenu, &QComboBox::activated, this, [this](int index) {
        if (_bindings.setWbIndex)
            _bindings.setWbIndex(index);
        Refresh();
    });
    _mobileDisclosure->Cell().action = [this] {
        if (_bindings.disclose)
            _bindings.disclose(_mobileDisclosure->Cell().state);
    };
    connect(_allowRemote, &QCheckBox::toggled, this, [this](bool allow) {
        // Refresh also triggers toggled through setChecked. Without this check, showing the
        // unchecked fallback would store it as if the user had chosen it; the port handler below
        // has the same reason.
        if (!_refreshing)
            if (std::shared_ptr<CUserDefaults> defaults = Defaults())
                defaults->SetValue(IMobileServerControl::kAllowRemoteKey, PropertyList::Value::Boolean(allow));
    });
    connect(_port, &QSpinBox::valueChanged, this, [this](int port) {
        if (!_refreshing)
            if (std::shared_ptr<CUserDefaults> defaults = Defaults())
                defaults->SetValue(IMobileServerControl::kMobilePortKey, PropertyList::Value::Integer(port));
    });
    connect(_password, &QLineEdit::editingFinished, this, [this] {
        // editingFinished also comes when the field merely loses focus, so an empty text is
        // ignored and leaves the current password alone. The field is emptied in either case, so
        // text typed while no server is bound is dropped.
        if (_mobileServer != nullptr && !_password->text().isEmpty())
            _mobileServer->setMobilePassword(_password->text().toStdString());
        _password->clear();
    });
    connect(_isoMenu, &QComboBox::activated, this, [this](int i) {
        if (_camera != nullptr)
            _camera->setIsoIndex(i);
    });
    connect(_apertureMenu, &QComboBox::activated, this, [this](int i) {
        if (_camera != nullptr)
            _camera->setApertureIndex(i);
    });
    connect(_shutterMenu, &QComboBox::activated, this, [this](int i) {
        if (_camera != nullptr)
            _camera->setShutterIndex(i);
    });
}

VNControlPanel::~VNControlPanel() = default;

// Replaces the whole set of callbacks. Those left empty are skipped, and Refresh leaves their
// controls as they are.
void VNControlPanel::Bind(sBindings bindings)
{
    _bindings = std::move(bindings);
    Refresh();
}

// Binding null leaves the entries in the three camera menus but disables them.
void VNControlPanel::BindCameraController(CameraToolController* controller)
{
    _camera = controller;
    Refresh();
}

void VNControlPanel::BindMobileServer(IMobileServerControl* server)
{
    _mobileServer = server;
    Refresh();
}

void VNControlPanel::LocalizeTexts()
{
    // The texts are replaced in place, so the selection and the separator's position survive a
    // change of language.
    for (int entry = 0; entry <= kCustomEntry; ++entry) {
        if (entry == kPresetCount)
            continue;  // the separator
        std::string text = _wbMenu->itemText(entry).toStdString();
        LocalizeIndexedText(kPresetNameGroup, entry, text);
        _wbMenu->setItemText(entry, QString::fromStdString(text));
    }
}

// Setting controls below can call handlers that end in Refresh again; the flag turns such nested
// calls into no-ops and tells the storing handlers not to write.
void VNControlPanel::Refresh()
{
    if (_refreshing)
        return;
    _refreshing = true;
    if (_bindings.textColor) {
        // This form of fromRgb ignores the alpha byte, so 0x00FF0000 still gives an opaque red.
        const QColor color = QColor::fromRgb(QRgb(_bindings.textColor()));
        for (QWidget* text : _texts)
            SetTextColor(text, color);
    }
    if (_camera != nullptr) {
        // The lists are refilled each time together with the index, so a changed set of values
        // cannot be paired with an old selection.
        Fill(_isoMenu, _camera->isoContent, _camera->isoIndex());
        Fill(_apertureMenu, _camera->apertureContent, _camera->apertureIndex());
        Fill(_shutterMenu, _camera->shutterContent, _camera->shutterIndex());
    }
    for (QComboBox* menu : {_isoMenu, _apertureMenu, _shutterMenu})
        menu->setEnabled(_camera != nullptr && _camera->deviceAttached);
    if (_bindings.wbIndex) {
        const QSignalBlocker block(_wbMenu);
        // Values outside the menu are pulled to its ends, so -1 shows entry 0.
        _wbMenu->setCurrentIndex(std::clamp(_bindings.wbIndex(), 0, kCustomEntry));
    }
    if (_bindings.colorTemperature) {
        const int32_t kelvin = _bindings.colorTemperature();
        const QSignalBlocker block(_temperatureSlider);
        // The transformed value is taken as a whole number, so the handle may stand slightly off;
        // the label shows the kelvin value itself.
        _temperatureSlider->SetDoubleValue(double(IntegerOfValue(
            _temperatureTransformer->Transform(PropertyList::Value::Integer(kelvin)))));
        _temperatureLabel->setText(QString::number(kelvin) + " K");
    }
    if (_bindings.tint) {
        const QSignalBlocker block(_tintSlider);
        _tintSlider->SetDoubleValue(_bindings.tint());
    }
    if (std::shared_ptr<CUserDefaults> defaults = Defaults()) {
        std::optional<PropertyList::Value> allow = defaults->CopyValue(IMobileServerControl::kAllowRemoteKey);
        _allowRemote->setChecked(allow && IntegerOfValue(*allow) != 0);
        std::optional<PropertyList::Value> port = defaults->CopyValue(IMobileServerControl::kMobilePortKey);
        // The spin box limits what it shows to 1024 to 65535: a stored 80 appears as 1024, and the
        // handler's check leaves the stored 80 untouched.
        _port->setValue(port ? int(IntegerOfValue(*port)) : 50001);
    }
    // Any path added above must still reach this line, or every later Refresh would return at once
    // and the handlers would stop storing changes.
    _refreshing = false;
}

void VNControlPanel::OrderFront()
{
    show();
    raise();
}

void VNControlPanel::OrderOut()
{
    // Hiding sends no close event, so the closed callback does not run here.
    hide();
}

void VNControlPanel::SetMobileOptionsShown(bool shown)
{
    // Closed, the panel loses the options' height but keeps 8 pixels: a full height of 300 with
    // options of 100 would give 208.
    const int height = shown ? kFullHeight : kFullHeight - _mobileOptionsView->height() + 8;
    const QRect frame = geometry();
    // The top edge stays where it is; the bottom moves by the difference of the heights.
    if (!shown)
        _mobileOptionsView->hide();
    // The fixed size has to change first, since setGeometry is held to the minimum and maximum it
    // sets. The options are hidden before shrinking and shown after growing, so they are not
    // displayed in a window too short for them.
    setFixedSize(frame.width(), height);
    setGeometry(frame.x(), frame.y(), frame.width(), height);
    if (shown)
        _mobileOptionsView->show();
    // The state is set directly, without running the cell's action, so the triangle follows calls
    // from elsewhere and the disclose callback is not triggered again.
    _mobileDisclosure->Cell().state = shown;
    _mobileDisclosure->update();
}

void VNControlPanel::closeEvent(QCloseEvent* event)
{
    // The callback runs while the panel is still visible; accepting the event afterwards lets Qt
    // hide it.
    if (_bindings.closed)
        _bindings.closed();
    event->accept();
}
