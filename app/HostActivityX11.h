#pragma once
// The host's activity on an X11 desktop, read from the window manager's EWMH properties: the
// host is active when the root window's _NET_ACTIVE_WINDOW carries the host's _NET_WM_PID;
// it is activated with a _NET_ACTIVE_WINDOW client message for its window in
// _NET_CLIENT_LIST.

#include "app/HostActivity.h"

#include <memory>
#include <string>

/// On the display named (DISPLAY when empty); null on a Wayland session, without a display
/// or when it does not open.
std::unique_ptr<CHostActivity> NewX11HostActivity(const std::string& displayName = {});
