#pragma once
// The drawn controls of the application's panels: buttons whose normal and pressed images
// are composed from an icon, the tool button, a plain coloured background view, the pop-up
// button drawn from three-part images and the triangle disclosure.

#include <QAbstractButton>
#include <QColor>
#include <QComboBox>
#include <QImage>
#include <QString>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>
#include <optional>

/// A button drawn from its image, and from its alternate image while pressed.
class CImageButton : public QAbstractButton {
public:
    explicit CImageButton(QWidget* parent = nullptr);
    const QImage& Image() const { return _image; }
    const QImage& AlternateImage() const { return _alternateImage; }
    void SetImage(const QImage& image);
    void SetAlternateImage(const QImage& image);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage _image;
    QImage _alternateImage;
};

/// Composes the button's normal image (its icon centred on the control background) and its
/// pressed image (the icon's shape in the active colour on the same background). Nothing
/// when the button already has an alternate image, so it composes once.
void CompositeButtonImage(CImageButton& button);

class ToolButton : public CImageButton {
public:
    using CImageButton::CImageButton;
    /// The set-up after the button is placed: composes once, however often it is called.
    void Awake();
    /// A new icon: composed again from it.
    void UpdateFromImage(const QImage& image);
    bool AllowsVibrancy() const { return true; }

    QImage standardImage, standardAlternateImage, hudImage, hudAlternateImage, originalImage;

private:
    bool _didWake = false;
};

/// A view filled with its colour, optionally framed, with an optional centred text.
class BackgroundView : public QWidget {
public:
    explicit BackgroundView(QWidget* parent = nullptr);
    /// The set-up after the view is placed: the dark background unless a colour was given.
    void Awake();
    const std::optional<QColor>& BgColor() const { return _bgColor; }
    /// Redraws the view.
    void SetBgColor(const std::optional<QColor>& color);
    void SetFrameColor(const std::optional<QColor>& color);
    void SetText(const QString& text);
    /// Where the text is drawn: its measured size centred on the view, one point up.
    QRectF TextRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<QColor> _bgColor;
    std::optional<QColor> _frameColor;
    QString _text;
};

/// A pop-up button drawn from the three-part images "<prefix>_popup_left/mid/right" of the
/// program's resources, with the selected item's icon or title.
class CustomPopupButton : public QComboBox {
public:
    enum eControlSize { kRegular = 0, kSmall = 1, kMini = 2 };
    explicit CustomPopupButton(QWidget* parent = nullptr);
    QString customType;
    int controlSize = kRegular;
    bool alignRight = false;
    /// The image set the current size and type draw ("r", "s", "m", "mi"), or empty.
    QString ImageSetPrefix() const;
    /// 1.0 enabled, 0.5 disabled.
    double DrawingAlpha() const { return isEnabled() ? 1.0 : 0.5; }
    QColor TitleColor() const;
    /// The three images of a set, looked up by name.
    static std::array<QImage, 3> ImageSetWithPrefix(const QString& prefix);

protected:
    void paintEvent(QPaintEvent* event) override;
};

/// A disclosure's drawing and its target: the image turned by the state.
class DisclosureCell {
public:
    explicit DisclosureCell(QImage image) : _image(std::move(image)) {}
    std::function<void()> action;
    QObject* target = nullptr;
    bool state = false;
    const QImage& Image() const { return _image; }
    /// Closed (state off): turned by -90 degrees; half-way while highlighted; open as it is.
    void DrawInterior(QPainter& painter, const QRectF& frame, bool highlighted) const;

private:
    QImage _image;
};

class DisclosureButton : public QAbstractButton {
public:
    explicit DisclosureButton(QWidget* parent = nullptr);
    /// Replaces the cell by one made on the button's image, keeping action, target and state.
    void Awake();
    void SetImage(const QImage& image);
    DisclosureCell& Cell() { return *_cell; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::unique_ptr<DisclosureCell> _cell;
    QImage _image;
};
