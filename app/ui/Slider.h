#pragma once
// The tool panels' value slider and the view of a marked menu item (the camera tool's
// shutter and aperture menus).

#include "app/ValueTransformers.h"

#include <QSlider>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

class QAction;

/// A slider of double values that writes through its "value" binding (reverse-transformed
/// when the binding has a transformer), resets to a default on a double click, steps with the
/// wheel and can signal the start and end of a drag.
class VNSlider : public QSlider {
    Q_OBJECT
public:
    explicit VNSlider(QWidget* parent = nullptr);

    bool ignoreScrollWheel = false;
    bool signalTracking = false;
    bool hideTickmarks = false;

    void SetRange(double minimum, double maximum);
    double Minimum() const { return _minimum; }
    double Maximum() const { return _maximum; }
    double DoubleValue() const;
    void SetDoubleValue(double value);

    /// The "value" binding: where a new value goes, and the transformer on the way.
    void BindValue(std::function<void(double)> setter, std::shared_ptr<const CValueTransformer> transformer);
    void Unbind();
    /// Writes x through the binding; nothing without one, or when its transformer does not
    /// reverse.
    void UpdateValue(double x);
    /// The double-click default: -1 when the click does nothing.
    double DoubleClickDefault() const;
    /// The value a wheel event of these deltas (in notches) moves the slider to.
    double WheelTarget(double deltaX, double deltaY, bool inverted) const;

signals:
    void SliderTrackingStart(VNSlider* slider);
    void SliderTrackingStop(VNSlider* slider);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    static constexpr int kPositions = 100000;
    double _minimum = 0.0;
    double _maximum = 1.0;
    std::function<void(double)> _setter;
    std::shared_ptr<const CValueTransformer> _transformer;
    bool _tracking = false;
};

/// A menu item's label with an optional mark, highlighted in the application's colours.
class MarkedMenuItemView : public QWidget {
public:
    explicit MarkedMenuItemView(QWidget* parent = nullptr);
    QString label;
    bool marked = false;
    /// The menu item the view stands for; its action runs on a click.
    QAction* item = nullptr;
    bool Highlighted() const { return _highlighted; }
    void SetHighlighted(bool highlighted);
    QRectF TextRect() const;
    QFont LabelFont() const;
    QColor LabelColor() const;
    QSize sizeHint() const override { return QSize(60, 14); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    bool _highlighted = false;
};
