/*
 * Finds the host's process through /proc or as the parent process, and shows or hides the control
 * panel to follow it. Each poll looks the host up afresh, asks the activity object whether it is
 * active, and goes through setControlPanelShown for changes. Two flags carry the state between
 * calls: one marks a hide under way from code, the other a panel hidden by the poll, which the
 * poll may bring back.
 */
#include "app/HostActivity.h"

#include "core/foundation/DebugManager.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

constexpr int kFirstVersion = 4, kLastVersion = 14;

std::string FirstLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The running processes whose short name or executable's name is `name`.
int CountProcessesNamed(const std::string& name, const std::string& procFolder, pid_t& found)
{
    int count = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(procFolder, ec)) {
        const std::string pidText = entry.path().filename().string();
        // Processes are the entries of /proc whose names are all digits; the rest are skipped.
        if (pidText.empty() || pidText.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // The kernel cuts comm to 15 characters, so a longer name can match only through the exe
        // link below.
        bool matches = FirstLine(entry.path().string() + "/comm") == name;
        if (!matches) {
            // A link that cannot be read gives an empty name, which matches nothing as callers
            // refuse an empty `name`.
            std::error_code linkError;
            matches = std::filesystem::read_symlink(entry.path() / "exe", linkError).filename().string() == name;
        }
        if (matches) {
            ++count;
            // Holds the last match, so it identifies the process only when the count is 1.
            found = static_cast<pid_t>(std::strtol(pidText.c_str(), nullptr, 10));
        }
    }
    return count;
}

bool ProcessRuns(pid_t pid)
{
    // Signal 0 only tests for existence, and EPERM means the process exists under another user.
    // Pid 1 is refused because an orphaned helper may be handed to init.
    return pid > 1 && (kill(pid, 0) == 0 || errno == EPERM);
}

}  // namespace

CHostActivity::~CHostActivity() = default;
CControlPanelWindow::~CControlPanelWindow() = default;

bool IsProcessRunning(const std::string& name, const std::string& procFolder)
{
    pid_t pid = 0;
    return !name.empty() && CountProcessesNamed(name, procFolder, pid) > 0;
}

std::optional<pid_t> FindHostProcess(const std::vector<std::string>& patterns, const std::string& procFolder)
{
    if (patterns.empty()) {
        const pid_t parent = getppid();
        return ProcessRuns(parent) ? std::optional<pid_t>(parent) : std::nullopt;
    }
    // Versions form the outer loop, so with patterns "A%d" and "B%d" the order is A4, B4, A5, B5.
    for (int version = kFirstVersion; version <= kLastVersion; ++version) {
        for (const std::string& pattern : patterns) {
            std::string name = pattern;
            if (size_t mark = name.find("%d"); mark != std::string::npos)
                name.replace(mark, 2, std::to_string(version));
            pid_t pid = 0;
            if (!name.empty() && CountProcessesNamed(name, procFolder, pid) == 1)
                return pid;
        }
    }
    return std::nullopt;
}

CControlPanelController::CControlPanelController(CControlPanelWindow* panel, std::unique_ptr<CHostActivity> activity,
                                                 std::vector<std::string> hostPatterns)
    : panel_(panel), activity_(std::move(activity)), hostPatterns_(std::move(hostPatterns))
{
}

CControlPanelController::~CControlPanelController() = default;

std::optional<pid_t> CControlPanelController::Host() const
{
    return FindHostProcess(hostPatterns_);
}

bool CControlPanelController::controlPanelShown() const
{
    return panel_ != nullptr && panel_->IsVisible();
}

void CControlPanelController::setControlPanelShown(bool shown)
{
    if (panel_ == nullptr || shown == panel_->IsVisible())
        return;
    if (shown) {
        if (std::optional<pid_t> host = Host(); host && activity_) {
            // An unknown activity is not equal to false, so only a host known to be inactive is
            // activated. A failure is traced and the panel still shows.
            if (activity_->IsActive(*host) == false && !activity_->Activate(*host))
                DebugTrace("CControlPanelController: the host %d could not be activated", int(*host));
        }
        panel_->OrderFront();
        return;
    }
    // Hiding the window may report back through windowWillClose; the flag keeps that call from
    // starting a second hide.
    closingPanel_ = true;
    panel_->OrderOut();
    closingPanel_ = false;
}

void CControlPanelController::windowWillClose()
{
    if (!closingPanel_)
        setControlPanelShown(false);
}

void CControlPanelController::PollHostActivity()
{
    // A hidden panel is followed only if the poll hid it, so one the user closed stays closed.
    if (!activity_ || !(controlPanelShown() || didAutoHidePanel_))
        return;
    const std::optional<pid_t> host = Host();
    if (!host)
        return;
    const std::optional<bool> active = activity_->IsActive(*host);
    if (!active)
        return;
    if (!*active) {
        setControlPanelShown(false);
        didAutoHidePanel_ = true;
        // Each inactive poll restarts the count, so the host must stay active without a break
        // before the panel returns.
        autoShowCount_ = 0;
    } else if (didAutoHidePanel_) {
        // With kAutoShowPolls at 2, two active polls raise the count to 1 and 2, and the third
        // shows the panel.
        if (autoShowCount_ < kAutoShowPolls) {
            ++autoShowCount_;
        } else {
            didAutoHidePanel_ = false;
            setControlPanelShown(true);
            autoShowCount_ = 0;
        }
    }
}
