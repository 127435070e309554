/*
 * Draws the panels' buttons, views and pop-ups from images and palette colours instead of the
 * native style. For icon buttons the pictures are prepared ahead: CompositeButtonImage builds a
 * normal and a pressed image at the button's current size, and paintEvent only picks one. The
 * pop-up and the disclosure are drawn afresh at each paint from their current state. Set-up
 * happens in Awake, which for ToolButton needs the final size and for DisclosureButton needs the
 * image to be set first.
 */
#include "app/ui/Buttons.h"

#include "app/ui/Appearance.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPaintEvent>

#include <array>
#include <map>
#include <cmath>

namespace {

// The control background of a button of size B: the light fill with the edge lines unless
// the tag is 1 or more.
QImage ButtonBackground(const QSize& size, int tag)
{
    QImage background(size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so it is cleared before anything is drawn on it.
    background.fill(Qt::transparent);
    QPainter painter(&background);
    DrawUIElementBackground(painter, QRectF(QPointF(0, 0), QSizeF(size)), QRectF(QPointF(0, 0), QSizeF(size)), tag);
    return background;
}

// Three-part images of each prefix, loaded once for the life of the process.
std::array<QImage, 3>& ImageSet(const QString& prefix)
{
    // Map nodes do not move when others are added, so a returned reference stays valid while
    // further prefixes are loaded. A set whose files are missing is kept as null images and not
    // tried again.
    static std::map<QString, std::array<QImage, 3>> sets;
    auto found = sets.find(prefix);
    if (found == sets.end())
        found = sets.emplace(prefix, CustomPopupButton::ImageSetWithPrefix(prefix)).first;
    return found->second;
}

// Left cap, stretched middle and right cap across the rectangle, at the caps' own widths.
void DrawThreePartImage(QPainter& painter, const QRectF& rect, const std::array<QImage, 3>& parts)
{
    const double h = rect.height();
    // A cap keeps its proportions at the rectangle's height: one of 10 by 20 pixels drawn 15 high
    // is 7.5 wide. A null image takes no width.
    auto widthAt = [&](const QImage& image) {
        return image.isNull() || image.height() == 0 ? 0.0 : image.width() * h / image.height();
    };
    const double left = widthAt(parts[0]), right = widthAt(parts[2]);
    // When the caps alone are wider than the rectangle the middle shrinks to nothing instead of
    // going negative.
    const double middle = std::max(0.0, rect.width() - left - right);
    if (!parts[0].isNull())
        painter.drawImage(QRectF(rect.left(), rect.top(), left, h), parts[0]);
    if (!parts[1].isNull())
        painter.drawImage(QRectF(rect.left() + left, rect.top(), middle, h), parts[1]);
    if (!parts[2].isNull())
        painter.drawImage(QRectF(rect.right() - right, rect.top(), right, h), parts[2]);
}

}  // namespace

// ---------------------------------------------------------------------------------------

CImageButton::CImageButton(QWidget* parent) : QAbstractButton(parent) {}

void CImageButton::SetImage(const QImage& image)
{
    _image = image;
    update();
}

void CImageButton::SetAlternateImage(const QImage& image)
{
    _alternateImage = image;
    update();
}

QSize CImageButton::sizeHint() const
{
    return _image.isNull() ? QSize(24, 24) : _image.size();
}

void CImageButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // Without an alternate image a pressed button keeps showing the normal one.
    const QImage& shown = isDown() && !_alternateImage.isNull() ? _alternateImage : _image;
    if (!shown.isNull())
        painter.drawImage(QPointF(0, 0), shown);
}

// The images are made at the button's present size, so the button must be laid out before this
// runs. The alternate image doubles as the mark that composition is done: afterwards Image() is
// the composed picture, and composing from it again would lay a second background under it.
void CompositeButtonImage(CImageButton& button)
{
    if (!button.AlternateImage().isNull())
        return;
    const QImage icon = button.Image();
    const QSize bounds = button.size();
    if (bounds.isEmpty())
        return;
    // A 16-pixel icon on a 40-pixel button starts at 12. An icon larger than the button gets a
    // negative offset and is cut evenly on both sides.
    const double dx = (bounds.width() - icon.width()) * 0.5;
    const double dy = (bounds.height() - icon.height()) * 0.5;
    const QImage background = ButtonBackground(bounds, ViewTag(&button));

    QImage normal = background.copy();
    {
        QPainter painter(&normal);
        painter.drawImage(QPointF(dx, dy), icon);
    }
    // The icon's shape in the active colour: the colour kept where the icon covers.
    QImage shape(icon.size().isEmpty() ? QSize(1, 1) : icon.size(), QImage::Format_ARGB32_Premultiplied);
    shape.fill(InterfaceColors::Active());
    if (!icon.isNull()) {
        QPainter painter(&shape);
        // DestinationIn keeps the filled colour in proportion to the icon's alpha, so soft edges
        // stay soft and the icon's own colours drop out.
        painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        painter.drawImage(QPointF(0, 0), icon);
    }
    QImage pressed = background.copy();
    if (!icon.isNull()) {
        QPainter painter(&pressed);
        painter.drawImage(QPointF(dx, dy), shape);
    }
    button.SetImage(normal);
    button.SetAlternateImage(pressed);
}

void ToolButton::Awake()
{
    if (_didWake)
        return;
    _didWake = true;
    // The bare icon is saved first, because composing replaces Image() with the finished picture.
    originalImage = Image();
    CompositeButtonImage(*this);
    standardImage = Image();
    standardAlternateImage = AlternateImage();
}

void ToolButton::UpdateFromImage(const QImage& image)
{
    SetImage(image);
    // The old alternate image has to go first, or CompositeButtonImage would return without
    // composing the new icon.
    SetAlternateImage(QImage());
    originalImage = image;
    CompositeButtonImage(*this);
    standardImage = Image();
    standardAlternateImage = AlternateImage();
}

// ---------------------------------------------------------------------------------------

BackgroundView::BackgroundView(QWidget* parent) : QWidget(parent)
{
    // Qt no longer clears the view before painting, so the fill in paintEvent is what covers the
    // old pixels.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void BackgroundView::Awake()
{
    if (!_bgColor)
        SetBgColor(InterfaceColors::DarkBackground());
}

void BackgroundView::SetBgColor(const std::optional<QColor>& color)
{
    _bgColor = color;
    update();
}

void BackgroundView::SetFrameColor(const std::optional<QColor>& color)
{
    _frameColor = color;
    update();
}

void BackgroundView::SetText(const QString& text)
{
    _text = text;
    update();
}

QRectF BackgroundView::TextRect() const
{
    const QRectF bounds = rect();
    const QRectF measured = QFontMetricsF(font()).boundingRect(bounds, Qt::TextDontClip, _text);
    // A text of 40 by 12 in a view of 100 by 20 lands at x 30 and y 3, that is 10 - 6 - 1.
    return QRectF(bounds.center().x() - measured.width() * 0.5, bounds.center().y() - measured.height() * 0.5 - 1,
                  measured.width(), measured.height());
}

void BackgroundView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    if (_bgColor)
        painter.fillRect(rect(), *_bgColor);
    if (_frameColor) {
        painter.setPen(QPen(*_frameColor, 0));
        // An outlined rectangle reaches one pixel past its width and height, so it is shrunk by
        // one to keep the right and bottom edges visible.
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }
    if (!_text.isEmpty()) {
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(TextRect(), Qt::TextDontClip, _text);
    }
}

// ---------------------------------------------------------------------------------------

CustomPopupButton::CustomPopupButton(QWidget* parent) : QComboBox(parent) {}

std::array<QImage, 3> CustomPopupButton::ImageSetWithPrefix(const QString& prefix)
{
    EnsureUiResources();
    return {QImage(":/ui/" + prefix + "_popup_left.png"), QImage(":/ui/" + prefix + "_popup_mid.png"),
            QImage(":/ui/" + prefix + "_popup_right.png")};
}

QString CustomPopupButton::ImageSetPrefix() const
{
    // The size is a plain int, so other values can occur; they give an empty prefix and paintEvent
    // then draws no body. The type "inv" matters only at mini size.
    switch (controlSize) {
    case kRegular: return "r";
    case kSmall: return "s";
    case kMini: return customType == "inv" ? "mi" : "m";
    default: return QString();
    }
}

QColor CustomPopupButton::TitleColor() const
{
    return isEnabled() ? InterfaceColors::GeneralText() : QColor(Qt::gray);
}

void CustomPopupButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setOpacity(DrawingAlpha());
    const QRectF frame = rect();
    const QString prefix = ImageSetPrefix();
    if (!prefix.isEmpty()) {
        // Regular and small bodies are inset and moved up one pixel: a frame of 100 by 24 gives 94
        // by 20 at (3, 1). Mini fills the frame.
        const QRectF area = controlSize == kMini ? frame : frame.adjusted(3, 2, -3, -2).translated(0, -1);
        DrawThreePartImage(painter, area, ImageSet(prefix));
    }
    const bool regular = controlSize == kRegular;
    const QIcon icon = currentIndex() >= 0 ? itemIcon(currentIndex()) : QIcon();
    if (!icon.isNull()) {
        const QList<QSize> sizes = icon.availableSizes();
        // The first listed size serves only for the proportions: 32 by 16 becomes 26 by 13 at
        // regular size.
        const QSize natural = sizes.isEmpty() ? QSize(16, 16) : sizes.first();
        const double h = regular ? 13 : 8;
        const double w = natural.height() > 0 ? natural.width() * h / natural.height() : h;
        icon.paint(&painter, QRectF(frame.x() + 11, frame.y() + (regular ? 7 : 2), w, h).toRect());
        // An item with an icon shows no title.
        return;
    }
    QFont font = this->font();
    font.setPointSizeF(regular ? 13 : controlSize == kSmall ? 11 : 9);
    painter.setFont(font);
    painter.setPen(TitleColor());
    const auto& arrowSet = regular ? ImageSet("r") : ImageSet("m");
    // Room kept free for the arrow at the right: a regular cap 21 pixels wide reserves (21 - 1) *
    // 1.25 = 25. Small buttons measure the "m" set here although their body uses "s".
    const double arrow = (arrowSet[2].width() - (regular ? 1 : 0)) * 1.25;
    const double d = controlSize == kRegular || controlSize == kSmall ? 3 : 1;
    const QRectF text(frame.x() + 11, frame.y() + d, frame.width() - 11 - arrow, frame.height() - 2 * d);
    const QString title = QFontMetricsF(font).elidedText(currentText(), Qt::ElideRight, text.width());
    painter.drawText(text, (alignRight ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter, title);
}

// ---------------------------------------------------------------------------------------

void DisclosureCell::DrawInterior(QPainter& painter, const QRectF& frame, bool highlighted) const
{
    painter.save();
    // Highlighting wins over the state. The turns are about the origin, so each is paired with a
    // shift that brings the image back into the cell: closed, the tip of a downward triangle at
    // (6.5, 10) in a 13-pixel frame moves to (10, 6.5) and points right.
    if (highlighted) {
        painter.translate(-2, 8);
        painter.rotate(-45);
    } else if (!state) {
        painter.translate(0, frame.height());
        painter.rotate(-90);
    }
    painter.drawImage(frame.topLeft(), _image);
    painter.restore();
}

DisclosureButton::DisclosureButton(QWidget* parent)
    : QAbstractButton(parent), _cell(std::make_unique<DisclosureCell>(QImage()))
{
    connect(this, &QAbstractButton::clicked, this, [this] {
        // The state flips before the action runs, so the action reads the new one. It must not
        // call Awake, which would destroy the cell whose function is still running.
        _cell->state = !_cell->state;
        if (_cell->action)
            _cell->action();
        update();
    });
}

// Only the button's copy changes; the cell goes on drawing its own image until Awake rebuilds it.
void DisclosureButton::SetImage(const QImage& image)
{
    _image = image;
    update();
}

void DisclosureButton::Awake()
{
    auto cell = std::make_unique<DisclosureCell>(_image);
    cell->action = _cell->action;
    cell->target = _cell->target;
    cell->state = _cell->state;
    // The old cell is destroyed here, so a reference taken from Cell() earlier must be fetched
    // again.
    _cell = std::move(cell);
    update();
}

QSize DisclosureButton::sizeHint() const
{
    return _image.isNull() ? QSize(13, 13) : _image.size();
}

void DisclosureButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    _cell->DrawInterior(painter, rect(), isDown());
}
