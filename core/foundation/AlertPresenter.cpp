/*
 * Holds the one installed presenter behind a mutex and supplies the headless one, which turns each
 * alert, question or notification into a single line for the log and a descriptor. Its entry
 * points only compose that line and leave the output to Show.
 */
#include "core/foundation/AlertPresenter.h"

#include "core/foundation/FileStreamPrivate.h"

#include "core/foundation/DebugManager.h"

#include <mutex>

#include <unistd.h>

namespace {

std::mutex gPresenterMutex;  // guards gPresenter
std::shared_ptr<CAlertPresenter> gPresenter;

}  // namespace

CAlertPresenter::~CAlertPresenter() = default;

CHeadlessAlertPresenter::CHeadlessAlertPresenter(int fd) : fd_(fd) {}

void CHeadlessAlertPresenter::Show(const std::string& kind, const std::string& text)
{
    DebugLog("%s: %s", kind.c_str(), text.c_str());
    std::string line = kind + ": " + text + "\n";
    // When nothing can take the text, the log line above keeps it.
    FileStreamPrivate::WriteFully(fd_, line.data(), line.size());
}

void CHeadlessAlertPresenter::Alert(const std::string& text)
{
    Show("Alert", text);
}

bool CAlertPresenter::AlertWithSuppression(const std::string& message, const std::string& informative)
{
    // Empty second and third titles leave one button.
    AlertWithButtons(message, informative, "OK", "", "");
    return false;
}

int CHeadlessAlertPresenter::AlertWithButtons(const std::string& message, const std::string& informative,
                                              const std::string& first, const std::string& second,
                                              const std::string& third)
{
    // With the message "Disk full", the informative text "0 MB left" and the buttons "Retry", ""
    // and "Cancel", the line reads "Disk full (0 MB left) [Retry | Cancel] -> Retry".
    std::string text = message;
    if (!informative.empty())
        text += " (" + informative + ")";
    text += " [" + first;
    for (const std::string* title : {&second, &third})
        if (!title->empty())
            text += " | " + *title;
    text += "] -> " + first;
    Show("Alert", text);
    return 1;
}

bool CHeadlessAlertPresenter::Confirm(const std::string& text)
{
    Show("Question", text + " -> OK");
    return true;
}

void CHeadlessAlertPresenter::Notify(const std::string& title, const std::string& subtitle, const std::string& text)
{
    std::string line = title;
    if (!subtitle.empty())
        line += " - " + subtitle;
    if (!text.empty())
        line += ": " + text;
    Show("Notification", line);
}

void SetAlertPresenter(std::shared_ptr<CAlertPresenter> presenter)
{
    std::lock_guard lock(gPresenterMutex);
    // If this drops the last reference to the old presenter, its destructor runs under the mutex
    // and must not call either of these two functions.
    gPresenter = std::move(presenter);
}

std::shared_ptr<CAlertPresenter> GetAlertPresenter()
{
    std::lock_guard lock(gPresenterMutex);
    if (!gPresenter)
        gPresenter = std::make_shared<CHeadlessAlertPresenter>();
    // The returned copy keeps the presenter alive for the caller even if another thread replaces
    // it meanwhile.
    return gPresenter;
}
