/*
 * Maps a range of doubles onto an integer slider, and draws a menu item's label as a widget that
 * reacts to the mouse itself. Double clicks and wheel steps first work out a target value, then
 * hand it to UpdateValue, which writes it through the binding and moves the handle. Handle
 * positions are relative to the range, so the range has to be set before the value.
 */
#include "app/ui/Slider.h"

#include "app/ui/Appearance.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

VNSlider::VNSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent)
{
    // The integer positions stay the same whatever the value range; SetRange changes only the
    // scale. Over 0 to 1, one position is worth 0.00001.
    QSlider::setRange(0, kPositions);
    hideTickmarks = false;
}

// A maximum below the minimum is raised to it, leaving an empty range. The handle does not move,
// so the value read back changes: position 50000 reads 0.5 over 0 to 1, but 5 over 0 to 10.
void VNSlider::SetRange(double minimum, double maximum)
{
    _minimum = minimum;
    _maximum = std::max(minimum, maximum);
}

double VNSlider::DoubleValue() const
{
    return _minimum + (_maximum - _minimum) * double(value()) / kPositions;
}

void VNSlider::SetDoubleValue(double v)
{
    const double span = _maximum - _minimum;
    // Over 0 to 100, a value of 25 lands on position 25000. An empty range gives position 0
    // instead of a division by zero.
    const double position = span > 0 ? (std::clamp(v, _minimum, _maximum) - _minimum) / span * kPositions : 0.0;
    setValue(int(std::lround(position)));
}

void VNSlider::BindValue(std::function<void(double)> setter, std::shared_ptr<const CValueTransformer> transformer)
{
    _setter = std::move(setter);
    _transformer = std::move(transformer);
}

void VNSlider::Unbind()
{
    _setter = nullptr;
    _transformer.reset();
}

void VNSlider::UpdateValue(double x)
{
    if (!_setter)
        return;
    double stored = x;
    if (_transformer != nullptr) {
        // A one-way transformer ends the call before the handle moves, so the slider does not show
        // a value that was not stored.
        if (!_transformer->AllowsReverseTransformation())
            return;
        stored = DoubleOfValue(_transformer->ReverseTransform(PropertyList::Value::Real(x)));
    }
    // The setter gets the stored form, unclamped; the handle gets x as displayed, clamped to the
    // range.
    _setter(stored);
    // The bound value comes back to the slider, as the binding shows it.
    SetDoubleValue(x);
}

double VNSlider::DoubleClickDefault() const
{
    if (_minimum == 0.0 && _maximum == 156.0)
        return -1;  // the white-balance scale keeps its value
    double d = 0.0;
    // A range above zero resets only if its middle is exactly 1: 0.5 to 1.5 gives 1, while 1 to 4
    // has its middle at 2.5 and gives -1.
    if (_minimum > 0.0)
        d = _minimum + (_maximum - _minimum) * 0.5 == 1.0 ? 1.0 : -1.0;
    const int tag = ViewTag(this);
    // A tag of 1 or more overrides the results above, even -1, but not the early return.
    if (tag >= 1)
        d = tag;
    return d;
}

double VNSlider::WheelTarget(double deltaX, double deltaY, bool inverted) const
{
    // Horizontal movement wins, halved and reversed; the vertical delta counts only when there is
    // none.
    double delta = deltaX * -0.5;
    if (delta == 0.0)
        delta = deltaY;
    const double range = _maximum - _minimum;
    // One vertical notch moves a 0 to 100 slider by 10, and a 0 to 1 slider by 1 / 200 * 10 =
    // 0.05.
    const double step = range >= 50 && range <= 200 ? 10.0 : range / 200.0 * 10.0;
    if (inverted)
        delta = -delta;
    return std::clamp(DoubleValue() + step * delta, _minimum, _maximum);
}

void VNSlider::mousePressEvent(QMouseEvent* event)
{
    if (!isEnabled())
        return;
    if (signalTracking) {
        _tracking = true;
        emit SliderTrackingStart(this);
    }
    QSlider::mousePressEvent(event);
}

void VNSlider::mouseReleaseEvent(QMouseEvent* event)
{
    if (!isEnabled())
        return;
    // The flag pairs each stop with a start: a release whose press was not signalled sends
    // nothing.
    if (signalTracking && _tracking) {
        _tracking = false;
        emit SliderTrackingStop(this);
    }
    QSlider::mouseReleaseEvent(event);
}

void VNSlider::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (!isEnabled())
        return;
    const double d = DoubleClickDefault();
    if (d >= 0)
        UpdateValue(d);
    // Not passed on to the base class, which would treat the double click as another press.
    event->accept();
}

void VNSlider::wheelEvent(QWheelEvent* event)
{
    if (ignoreScrollWheel) {
        QSlider::wheelEvent(event);
        return;
    }
    event->accept();
    const QPoint notches = event->angleDelta();
    // Qt reports 120 units for one wheel notch; finer devices send fractions, so 30 units count as
    // 0.25.
    UpdateValue(WheelTarget(notches.x() / 120.0, notches.y() / 120.0, event->inverted()));
}

// ---------------------------------------------------------------------------------------

MarkedMenuItemView::MarkedMenuItemView(QWidget* parent) : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);  // width sizable
    setMouseTracking(true);
}

void MarkedMenuItemView::SetHighlighted(bool highlighted)
{
    _highlighted = highlighted;
    update();
}

QRectF MarkedMenuItemView::TextRect() const
{
    QRectF r = QRectF(rect()).adjusted(21, 0, 0, 0);
    if (height() >= 15)
        r.translate(0, -1);
    return r;
}

QFont MarkedMenuItemView::LabelFont() const
{
    QFont font = QApplication::font();
    // Shares its 15-pixel limit with TextRect; the 14-pixel size hint falls on the small, bold
    // side.
    if (height() >= 15) {
        font.setPointSizeF(13);
        font.setBold(false);
    } else {
        font.setPointSizeF(9);
        font.setBold(true);
    }
    return font;
}

QColor MarkedMenuItemView::LabelColor() const
{
    return _highlighted ? QColor(Qt::white) : InterfaceColors::GeneralText();
}

void MarkedMenuItemView::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    if (marked || _highlighted)
        painter.fillRect(event->rect(),
                         _highlighted ? InterfaceColors::LightBackground() : InterfaceColors::DarkBackground());
    if (marked) {
        painter.setPen(QPen(Qt::gray, 0));
        // Widened by 4 pixels on both sides, so the vertical edges are clipped away and only the
        // top and bottom lines show.
        painter.drawRect(QRectF(rect()).adjusted(-4, 0, 4, 0).adjusted(0, 0, -1, -1));
    }
    painter.setFont(LabelFont());
    painter.setPen(LabelColor());
    painter.drawText(TextRect(), Qt::AlignLeft | Qt::AlignVCenter, label);
}

void MarkedMenuItemView::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
    // Only the nearest enclosing menu is closed, and that happens before the action runs.
    for (QWidget* w = parentWidget(); w != nullptr; w = w->parentWidget())
        if (auto* menu = qobject_cast<QMenu*>(w)) {
            menu->close();
            break;
        }
    if (item != nullptr)
        item->trigger();
}

void MarkedMenuItemView::wheelEvent(QWheelEvent* event)
{
    if (parentWidget() != nullptr)
        QApplication::sendEvent(parentWidget(), event);
}

void MarkedMenuItemView::enterEvent(QEnterEvent*)
{
    SetHighlighted(true);
}

void MarkedMenuItemView::leaveEvent(QEvent*)
{
    // Set directly, as SetHighlighted would request a repaint at once.
    _highlighted = false;
    // Redrawn a moment later, so the highlight clears while the menu still tracks.
    QTimer::singleShot(50, this, [this] { update(); });
}
