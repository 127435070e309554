#pragma once
// One look for the application's windows and controls: the dark appearance and the optional
// custom one, the full-screen state with window levels, the shared interface colours, the
// control-tint walk and the standard control background.
//
// Main thread only, like the widgets they serve.

#include <QColor>
#include <QPalette>
#include <QRectF>
#include <QString>

#include <optional>

class QPainter;
class QWidget;

namespace InterfaceColors {
// sRGB greys and the active colour, made once and kept for the life of the process.
const QColor& DarkBackground();      // 15
const QColor& MediumBackground();    // 30
const QColor& LightBackground();     // 45
const QColor& VeryLightBackground(); // 205
const QColor& GeneralText();         // 170
const QColor& Active();              // 217, 94, 0
/// 0 black, 1 dark background, 2 light background, 3 grey 128, 4 general text, 5 white;
/// none for any other index.
std::optional<QColor> IndexedGrayScale(int index);
}  // namespace InterfaceColors

/// Registers the images and style sheets of the program's resources (once).
void EnsureUiResources();

/// Gives the widget's texts the colour (its palette's window text).
void SetTextColor(QWidget* widget, const QColor& color);

/// The tag a view carries (0 unless set), which steers some of the drawing.
int ViewTag(const QWidget* view);
void SetViewTag(QWidget* view, int tag);

class AppearanceController {
public:
    /// Every system this program runs on has the dark appearance.
    static bool IsCustomAppearanceNeeded() { return true; }
    /// The dark appearance windows take: a dark palette over the Fusion style.
    static QPalette Appearance();
    /// The custom appearance "GraphiteDarkAquaAppearance" (a style sheet of the program's
    /// resources) when asked for; none otherwise.
    static std::optional<QString> CustomAppearance(bool active);
    /// The custom appearance when the user default "customAppearanceIsActive" is on.
    static std::optional<QString> CustomAppearance();
    /// A window takes the appearance, its content the custom one when there is one (else it
    /// follows the window).
    static void ApplyToWindow(QWidget* window, QWidget* content);
};

/// The application's full-screen state. Window levels stand for the stacking the desktop
/// gives: 0 is a normal window, the shielding level keeps a window above full-screen ones
/// (shown as staying on top).
class FullScreenManager {
public:
    static constexpr int kShieldingLevel = 1000;
    static bool FullScreenMode();
    static void SetFullScreenMode();
    static void SetNormalScreenMode();
    static void MakeShieldWindow(QWidget* window);
    /// One above the shielding level in full-screen mode, the normal level otherwise.
    static void AdaptWindowToScreenMode(QWidget* window, int normalLevel);
    /// In full-screen mode one above the shielding level; otherwise the window is left.
    void AdaptWindowToFullScreenMode(QWidget* window);
    static int WindowLevel(const QWidget* window);

private:
    static void SetLevel(QWidget* window, int level);
};

/// Gives every control of the tree the clear tint (7); a progress bar takes it and ends the
/// walk below it.
void AdjustControlTint(QWidget* view);
/// The tint a control carries (0 unless the walk gave it one).
int ControlTint(const QWidget* view);

/// The standard control background: the rectangle filled with the light background and,
/// unless the tag is above 0, the two vertical edge lines of bounds in the dark background.
void DrawUIElementBackground(QPainter& painter, const QRectF& rect, const QRectF& bounds, int tag);
