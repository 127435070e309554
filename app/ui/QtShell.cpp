/*
 * Drives the program's own run loop from inside Qt's event loop and shows alerts as modal message
 * boxes. A readable poll descriptor or an expired timer leads to Pass, which runs one pass of the
 * loop and then either ends Qt's loop or sets the timer for the next due moment. The button alerts
 * share AlertWithButtons, while the one with a check box builds its own box.
 */
#include "app/ui/QtShell.h"

#include "app/ui/Appearance.h"
#include "core/foundation/DebugManager.h"
#include "platform/runloop/RunLoop.h"

#include <QApplication>
#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdlib>

bool QtShell::HasDisplay()
{
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        // A variable that is set but empty counts as missing; the value itself is not tried, so a
        // wrong display name still gives true.
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0')
            return true;
    }
    return false;
}

CQtRunLoopDriver::CQtRunLoopDriver(CRunLoop& loop, QObject* parent) : QObject(parent), _loop(loop)
{
    _timer = new QTimer(this);
    // Single shot, because the wait differs from pass to pass and Rearm sets it afresh.
    _timer->setSingleShot(true);
    connect(_timer, &QTimer::timeout, this, [this] { Pass(); });
    const int fd = loop.GetPollDescriptor();
    if (fd >= 0) {
        _notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(_notifier, &QSocketNotifier::activated, this, [this] { Pass(); });
    } else {
        DebugLog("Error! CQtRunLoopDriver: the main loop has no poll descriptor");
    }
    // Work queued before the toolkit's loop started runs in its first pass.
    QTimer::singleShot(0, this, [this] { Pass(); });
}

CQtRunLoopDriver::~CQtRunLoopDriver() = default;

void CQtRunLoopDriver::Pass()
{
    ++_passes;
    _loop.RunPass();
    if (_loop.TakeQuitRequest()) {
        // exit, not quit: quit would first close every window, and the control panel would
        // take that for the user closing it and store it as hidden for the next run.
        QCoreApplication::exit(0);
        return;
    }
    Rearm();
}

void CQtRunLoopDriver::Rearm()
{
    // A negative wait also stops a timer left running from an earlier pass. A wait of 0 fires as
    // soon as Qt has handled its pending events.
    const int wait = _loop.GetTimeToNextTimerMs();
    if (wait < 0)
        _timer->stop();
    else
        _timer->start(wait);
}

// ---------------------------------------------------------------------------------------

namespace {

QString Text(const std::string& s)
{
    return QString::fromStdString(s);
}

// Raised above full-screen windows a moment after it is shown.
void KeepAboveFullScreen(QMessageBox& box)
{
    // Must be queued before exec, which blocks; the box's nested event loop then fires it. With
    // the box as context, the call is dropped if the box is gone within 50 ms, so the captured
    // reference is not used after its end.
    QTimer::singleShot(50, &box, [&box] { FullScreenManager().AdaptWindowToFullScreenMode(&box); });
}

}  // namespace

void CQtAlertPresenter::Alert(const std::string& text)
{
    AlertWithButtons(text, "", "OK", "", "");
}

// Returns 1 for the first button, -1 for the third and 0 otherwise. An empty second or third label
// leaves that button out.
int CQtAlertPresenter::AlertWithButtons(const std::string& message, const std::string& informative,
                                        const std::string& first, const std::string& second,
                                        const std::string& third)
{
    QMessageBox box;
    AppearanceController::ApplyToWindow(&box, nullptr);
    box.setText(Text(message));
    box.setInformativeText(Text(informative));
    QPushButton* one = box.addButton(Text(first), QMessageBox::AcceptRole);
    QPushButton* two = second.empty() ? nullptr : box.addButton(Text(second), QMessageBox::RejectRole);
    QPushButton* three = third.empty() ? nullptr : box.addButton(Text(third), QMessageBox::DestructiveRole);
    box.setDefaultButton(one);
    KeepAboveFullScreen(box);
    box.exec();
    if (box.clickedButton() == one)
        return 1;
    // Without the null test, a box closed with no button clicked would match an absent third
    // button, null against null, and return -1.
    if (three != nullptr && box.clickedButton() == three)
        return -1;
    static_cast<void>(two);
    return 0;
}

bool CQtAlertPresenter::Confirm(const std::string& text)
{
    return AlertWithButtons(text, "", "OK", "Cancel", "") == 1;
}

void CQtAlertPresenter::Notify(const std::string& title, const std::string& subtitle, const std::string& text)
{
    DebugLog("Notification: %s - %s: %s", title.c_str(), subtitle.c_str(), text.c_str());
}

bool CQtAlertPresenter::AlertWithSuppression(const std::string& message, const std::string& informative)
{
    QMessageBox box;
    AppearanceController::ApplyToWindow(&box, nullptr);
    box.setText(Text(message));
    box.setInformativeText(Text(informative));
    box.addButton(QMessageBox::Ok);
    auto* suppress = new QCheckBox(QObject::tr("Do not show this message again"), &box);
    box.setCheckBox(suppress);
    KeepAboveFullScreen(box);
    box.exec();
    // The answer is the check box's state alone. The box owns the check box, so it has to be read
    // before the box goes out of scope.
    return suppress->isChecked();
}
