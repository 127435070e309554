#include "app/ui/BatteryIndicatorView.h"

#include "app/ui/Appearance.h"

#include <QLinearGradient>
#include <QPainter>

#include <algorithm>

BatteryIndicatorView::BatteryIndicatorView(QWidget* parent) : QWidget(parent) {}

QColor BatteryIndicatorView::LightGray()
{
    return QColor(Qt::lightGray);
}

void BatteryIndicatorView::setLevel(int level)
{
    if (level == _level)
        return;
    _level = level;
    update();
    emit levelChanged(level);
}

void BatteryIndicatorView::paintEvent(QPaintEvent*)
{
    // The symbol's geometry is laid out with the origin at the bottom left, y up; Qt draws
    // with y down, so every rectangle is mirrored at the view's height.
    const int w = width(), h = height();
    const auto mirrored = [h](int x, int y, int rw, int rh) { return QRect(x, h - y - rh, rw, rh); };
    const QColor& text = InterfaceColors::GeneralText();
    QPainter painter(this);
    painter.fillRect(mirrored(w - 1, 3, 2, 3), text);
    const QRect body = mirrored(0, 0, w - 1, h);
    painter.setPen(QPen(text, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(body.adjusted(0, 0, -1, -1));
    const QRect inset = body.adjusted(2, 2, -2, -2);
    const int clamped = std::clamp(_level, 0, 100);
    QRect fill = inset;
    fill.setWidth(inset.width() * clamped / 100);
    if (clamped >= 1 && fill.width() > 0 && fill.height() > 0) {
        QLinearGradient gradient(fill.topLeft(), fill.bottomLeft());
        gradient.setColorAt(0, text);
        gradient.setColorAt(1, LightGray());
        painter.fillRect(fill, gradient);
    }
}
