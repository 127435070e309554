/*
 * Gives windows and controls a common dark look and keeps per-widget state in Qt dynamic
 * properties, so a plain QWidget can carry a tag, a window level or a tint without subclassing.
 * ApplyToWindow sets the style and palette on the window, then a style sheet on its content when
 * the user default asks for one. FullScreenManager holds one process-wide flag; changing it
 * touches no window, so callers run the Adapt methods afterwards to restack their windows.
 */
#include "app/ui/Appearance.h"

#include "core/foundation/DebugManager.h"
#include "platform/plist/UserDefaults.h"

#include <QFile>
#include <QPainter>
#include <QProgressBar>
#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QLineEdit>
#include <QStyleFactory>
#include <QApplication>
#include <QWidget>

// The resources live in this static library: they are registered on first use, since the
// linker keeps no object that nothing refers to.
static void RegisterUiResources()
{
    // Q_INIT_RESOURCE has to be used outside any namespace, so this function is global. The
    // static's initialiser runs once; later calls cost only the check.
    static const bool registered = [] {
        Q_INIT_RESOURCE(ui);
        return true;
    }();
    static_cast<void>(registered);
}

void EnsureUiResources()
{
    RegisterUiResources();
}

namespace {

// Reading a property that was never set gives an invalid QVariant, whose toInt() is 0; the getters
// below rely on that for their default.
constexpr const char* kTagProperty = "lgTag";
constexpr const char* kLevelProperty = "lgWindowLevel";
constexpr const char* kTintProperty = "lgControlTint";
constexpr int kClearTint = 7;

bool gFullScreen = false;

// Returns a reference into the caller's slot, so the slot has to outlive every use of the colour;
// the colour functions pass a function-local static.
const QColor& Cached(int r, int g, int b, std::optional<QColor>& slot)
{
    if (!slot)
        slot = QColor::fromRgb(r, g, b);
    return *slot;
}

// QProgressBar is not in this list; AdjustControlTint tests for it separately because it also ends
// the walk.
bool IsControl(const QWidget* view)
{
    return qobject_cast<const QAbstractButton*>(view) != nullptr ||
           qobject_cast<const QAbstractSlider*>(view) != nullptr ||
           qobject_cast<const QComboBox*>(view) != nullptr || qobject_cast<const QLineEdit*>(view) != nullptr ||
           qobject_cast<const QAbstractSpinBox*>(view) != nullptr;
}

}  // namespace

namespace InterfaceColors {

#define LG_COLOUR(name, r, g, b)               \
    const QColor& name()                       \
    {                                          \
        static std::optional<QColor> slot;     \
        return Cached(r, g, b, slot);          \
    }
LG_COLOUR(DarkBackground, 15, 15, 15)
LG_COLOUR(MediumBackground, 30, 30, 30)
LG_COLOUR(LightBackground, 45, 45, 45)
LG_COLOUR(VeryLightBackground, 205, 205, 205)
LG_COLOUR(GeneralText, 170, 170, 170)
LG_COLOUR(Active, 217, 94, 0)
#undef LG_COLOUR

std::optional<QColor> IndexedGrayScale(int index)
{
    switch (index) {
    case 0: return QColor(Qt::black);
    case 1: return DarkBackground();
    case 2: return LightBackground();
    case 3: return QColor::fromRgb(128, 128, 128);
    case 4: return GeneralText();
    case 5: return QColor(Qt::white);
    default: return std::nullopt;
    }
}

}  // namespace InterfaceColors

// Setting a role without a colour group writes it for the active, inactive and disabled states
// alike, so a disabled label shows this colour too.
void SetTextColor(QWidget* widget, const QColor& color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    widget->setPalette(palette);
}

int ViewTag(const QWidget* view)
{
    return view != nullptr ? view->property(kTagProperty).toInt() : 0;
}

void SetViewTag(QWidget* view, int tag)
{
    if (view != nullptr)
        view->setProperty(kTagProperty, tag);
}

QPalette AppearanceController::Appearance()
{
    using namespace InterfaceColors;
    QPalette p;
    p.setColor(QPalette::Window, MediumBackground());
    p.setColor(QPalette::WindowText, GeneralText());
    p.setColor(QPalette::Base, DarkBackground());
    p.setColor(QPalette::AlternateBase, LightBackground());
    p.setColor(QPalette::Text, GeneralText());
    p.setColor(QPalette::Button, LightBackground());
    p.setColor(QPalette::ButtonText, GeneralText());
    p.setColor(QPalette::Highlight, Active());
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::ToolTipBase, LightBackground());
    p.setColor(QPalette::ToolTipText, GeneralText());
    // These two come after the plain calls because setColor without a group also writes the
    // disabled group and would overwrite them.
    p.setColor(QPalette::Disabled, QPalette::Text, QColor::fromRgb(90, 90, 90));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor::fromRgb(90, 90, 90));
    return p;
}

// An unreadable resource is logged and then gives the same result as not asking for the sheet.
std::optional<QString> AppearanceController::CustomAppearance(bool active)
{
    if (!active)
        return std::nullopt;
    EnsureUiResources();
    QFile file(":/ui/GraphiteDarkAquaAppearance.qss");
    if (!file.open(QIODevice::ReadOnly)) {
        DebugLog("Error! AppearanceController::customAppearance() GraphiteDarkAquaAppearance not found");
        return std::nullopt;
    }
    return QString::fromUtf8(file.readAll());
}

std::optional<QString> AppearanceController::CustomAppearance()
{
    bool active = false;
    // A missing domain or a missing value counts as off.
    if (auto defaults = CUserDefaults::ForDomain(CUserDefaults::kApplicationDomain)) {
        auto value = defaults->CopyValue("customAppearanceIsActive");
        active = value && value->AsBoolean();
    }
    return CustomAppearance(active);
}

void AppearanceController::ApplyToWindow(QWidget* window, QWidget* content)
{
    if (window != nullptr) {
        // One style for every window, owned by the application.
        static QStyle* const fusion = [] {
            QStyle* style = QStyleFactory::create("Fusion");
            // A widget does not take ownership of the style set on it, so the application becomes
            // its parent; the application object must therefore exist before the first call.
            if (style != nullptr)
                style->setParent(QCoreApplication::instance());
            return style;
        }();
        if (fusion != nullptr)
            window->setStyle(fusion);
        window->setPalette(Appearance());
    }
    if (content != nullptr) {
        // Without a custom sheet an empty string is set, which removes one applied earlier, so
        // calling again after the default is switched off returns the content to the window's
        // look.
        const std::optional<QString> custom = CustomAppearance();
        content->setStyleSheet(custom ? *custom : QString());
    }
}

bool FullScreenManager::FullScreenMode()
{
    return gFullScreen;
}

void FullScreenManager::SetFullScreenMode()
{
    gFullScreen = true;
}

void FullScreenManager::SetNormalScreenMode()
{
    gFullScreen = false;
}

// The exact number is only remembered. Stacking knows two states, so 1000 and 1001 both stay on
// top, while 0 or less does not.
void FullScreenManager::SetLevel(QWidget* window, int level)
{
    if (window == nullptr)
        return;
    window->setProperty(kLevelProperty, level);
    const bool onTop = level > 0;
    // The flag is touched only on a real change, since setting it hides the window; visibility is
    // read beforehand because it is lost afterwards.
    if (window->windowFlags().testFlag(Qt::WindowStaysOnTopHint) != onTop) {
        const bool shown = window->isVisible();
        window->setWindowFlag(Qt::WindowStaysOnTopHint, onTop);
        if (shown)
            window->show();  // changing the flags hides a window
    }
}

int FullScreenManager::WindowLevel(const QWidget* window)
{
    return window != nullptr ? window->property(kLevelProperty).toInt() : 0;
}

void FullScreenManager::MakeShieldWindow(QWidget* window)
{
    SetLevel(window, kShieldingLevel);
}

// Full-screen mode gives level 1001; calling this again after the return to normal mode brings the
// window back to normalLevel.
void FullScreenManager::AdaptWindowToScreenMode(QWidget* window, int normalLevel)
{
    SetLevel(window, FullScreenMode() ? kShieldingLevel + 1 : normalLevel);
}

void FullScreenManager::AdaptWindowToFullScreenMode(QWidget* window)
{
    if (FullScreenMode())
        SetLevel(window, kShieldingLevel + 1);
}

void AdjustControlTint(QWidget* view)
{
    if (view == nullptr)
        return;
    if (qobject_cast<QProgressBar*>(view) != nullptr) {
        view->setProperty(kTintProperty, kClearTint);
        return;
    }
    if (IsControl(view))
        view->setProperty(kTintProperty, kClearTint);
    // Controls are descended into as well, so the line edit inside a spin box is marked too;
    // layouts and other non-widget children fail the cast and are skipped.
    for (QObject* child : view->children())
        if (auto* widget = qobject_cast<QWidget*>(child))
            AdjustControlTint(widget);
}

int ControlTint(const QWidget* view)
{
    return view != nullptr ? view->property(kTintProperty).toInt() : 0;
}

void DrawUIElementBackground(QPainter& painter, const QRectF& rect, const QRectF& bounds, int tag)
{
    painter.fillRect(rect, InterfaceColors::LightBackground());
    if (tag > 0)
        return;
    painter.save();
    // A pen of width 0 is always one pixel wide, and the half-pixel offsets centre it on the
    // outermost columns: bounds from 0 to 40 give lines at 0.5 and 39.5. The lines follow bounds,
    // not rect, so filling only a part does not move them.
    painter.setPen(QPen(InterfaceColors::DarkBackground(), 0));
    painter.drawLine(QPointF(bounds.left() + 0.5, bounds.top()), QPointF(bounds.left() + 0.5, bounds.bottom()));
    painter.drawLine(QPointF(bounds.right() - 0.5, bounds.top()), QPointF(bounds.right() - 0.5, bounds.bottom()));
    painter.restore();
}
