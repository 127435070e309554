#pragma once
// The battery symbol of the camera's charge: a nub at the right, a one-pixel frame and an
// inset body filled from the left to the level (0 to 100) with a gradient from the
// interface's text grey at the top to light grey at the bottom.

#include <QWidget>

class BatteryIndicatorView : public QWidget {
    Q_OBJECT
public:
    /// Starts at level 50.
    explicit BatteryIndicatorView(QWidget* parent = nullptr);

    int level() const { return _level; }
    /// Stores the level and redraws, only when it changes.
    void setLevel(int level);

    /// The light end of the fill's gradient.
    static QColor LightGray();

signals:
    void levelChanged(int level);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int _level = 50;
};
