#pragma once
// The desktop toolkit under the program: whether a display is there, the main run loop
// driven from inside the toolkit's event loop, and alerts shown as message boxes.

#include "core/foundation/AlertPresenter.h"

#include <QObject>

#include <functional>
#include <memory>

class CRunLoop;
class QSocketNotifier;
class QTimer;

namespace QtShell {
/// A display to show windows on: DISPLAY or WAYLAND_DISPLAY set, or QT_QPA_PLATFORM given.
bool HasDisplay();
}  // namespace QtShell

/// Runs the program's main loop inside the toolkit's: a passes runs whenever the loop's poll
/// descriptor turns readable or its next timer is due, and the toolkit's loop ends when the
/// main loop is asked to quit. One loop, no polling by time.
class CQtRunLoopDriver : public QObject {
public:
    explicit CQtRunLoopDriver(CRunLoop& loop, QObject* parent = nullptr);
    ~CQtRunLoopDriver() override;
    /// Passes run so far (for tests).
    uint64_t Passes() const { return _passes; }

private:
    void Pass();
    void Rearm();

    CRunLoop& _loop;
    QSocketNotifier* _notifier = nullptr;
    QTimer* _timer = nullptr;
    uint64_t _passes = 0;
};

/// Alerts and questions as modal message boxes; notifications in the log, as the desktop
/// offers none to us. Main thread only.
class CQtAlertPresenter : public CAlertPresenter {
public:
    void Alert(const std::string& text) override;
    int AlertWithButtons(const std::string& message, const std::string& informative, const std::string& first,
                         const std::string& second, const std::string& third) override;
    bool Confirm(const std::string& text) override;
    void Notify(const std::string& title, const std::string& subtitle, const std::string& text) override;
    bool AlertWithSuppression(const std::string& message, const std::string& informative) override;
};
