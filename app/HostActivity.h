#pragma once
// The host application's activity, which decides whether the control panel shows: the panel
// hides while the host is in the background and comes back a little after the host does.
//
// The host is found by its process: by default the helper's parent (the host starts the
// helper); with identifier patterns set, the one running process whose name is a pattern
// with a version number from 4 to 14. Whether its window is the active one is asked of the
// desktop (CHostActivity); where the desktop cannot tell (Wayland, no display), the activity
// is unknown and nothing is hidden.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

class CHostActivity {
public:
    CHostActivity() = default;
    CHostActivity(const CHostActivity&) = delete;
    CHostActivity& operator=(const CHostActivity&) = delete;
    virtual ~CHostActivity();

    /// Whether a window of the process is the desktop's active window; none when the
    /// desktop cannot tell.
    virtual std::optional<bool> IsActive(pid_t host) = 0;
    /// Asks the desktop to activate a window of the process; false when it has none or the
    /// request cannot be sent.
    virtual bool Activate(pid_t host) = 0;
};

/// The desktop's activity on X11 (DISPLAY set, not a Wayland session); null elsewhere or
/// when the display does not open. Made by the desktop layer, which links the X library.
using HostActivityFactory = std::unique_ptr<CHostActivity> (*)();

/// The host's process: with no patterns, the parent process (none once the helper was left
/// to init); otherwise, for each version from 4 to 14 and each pattern in turn, the pattern
/// with its "%d" replaced by the version (the text is never used as a format), and the
/// first such name that names exactly one running process (its /proc comm or executable
/// name) gives it. `procFolder` is "/proc" outside tests.
std::optional<pid_t> FindHostProcess(const std::vector<std::string>& patterns, const std::string& procFolder = "/proc");

/// Whether a running process has the name (its /proc comm or executable name).
bool IsProcessRunning(const std::string& name, const std::string& procFolder = "/proc");

/// What the service needs of a control panel's window.
class CControlPanelWindow {
public:
    CControlPanelWindow() = default;
    CControlPanelWindow(const CControlPanelWindow&) = delete;
    CControlPanelWindow& operator=(const CControlPanelWindow&) = delete;
    virtual ~CControlPanelWindow();
    virtual bool IsVisible() const = 0;
    /// Shows the panel above other windows without taking the focus.
    virtual void OrderFront() = 0;
    virtual void OrderOut() = 0;
    /// Folds the mobile options out or in, keeping the panel's top edge.
    virtual void SetMobileOptionsShown(bool shown) = 0;
};

/// Showing and hiding the control panel, by the user, by code and by the poll that follows
/// the host's activity.
class CControlPanelController {
public:
    /// Polls counted after the host became active again before the panel comes back.
    static constexpr int32_t kAutoShowPolls = 2;

    /// The host patterns as FindHostProcess takes them (empty: the parent process).
    CControlPanelController(CControlPanelWindow* panel, std::unique_ptr<CHostActivity> activity,
                            std::vector<std::string> hostPatterns = {});
    CControlPanelController(const CControlPanelController&) = delete;
    CControlPanelController& operator=(const CControlPanelController&) = delete;
    ~CControlPanelController();

    /// False without a panel.
    bool controlPanelShown() const;
    /// Showing activates an inactive host first, then orders the panel front; hiding orders
    /// it out. Showing a shown panel or hiding a hidden one does nothing.
    void setControlPanelShown(bool shown);
    /// The panel's own close button: hides through setControlPanelShown unless the panel is
    /// being hidden from code already.
    void windowWillClose();
    /// One poll: an inactive host hides a shown panel; the panel comes back on the third poll
    /// after the host is active again. A panel the user hid, an unknown activity or no
    /// running host change nothing.
    void PollHostActivity();
    bool DidAutoHidePanel() const { return didAutoHidePanel_; }

private:
    std::optional<pid_t> Host() const;

    CControlPanelWindow* panel_;
    std::unique_ptr<CHostActivity> activity_;
    std::vector<std::string> hostPatterns_;
    bool closingPanel_ = false;
    bool didAutoHidePanel_ = false;
    int32_t autoShowCount_ = 0;
};
