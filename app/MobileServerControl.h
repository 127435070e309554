#pragma once
// What the desktop shell uses of the mobile companion server: the switch for remote
// connections, the password, the port, and the connection status text with its observer.
// The server registers its implementation with the tether service; until it does, the null
// control below stands in and logs what it was asked.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class IMobileServerControl {
public:
    /// User defaults the server reads.
    static constexpr const char* kAllowRemoteKey = "AllowRemote";
    static constexpr const char* kMobilePortKey = "MobilePort";
    static constexpr const char* kPasswordKey = "mpw";

    using StatusObserver = std::function<void(const std::string& status)>;

    IMobileServerControl() = default;
    IMobileServerControl(const IMobileServerControl&) = delete;
    IMobileServerControl& operator=(const IMobileServerControl&) = delete;
    virtual ~IMobileServerControl();

    /// Opens or closes the listener to companions.
    virtual void allowRemoteConnections(bool allow) = 0;
    /// The password companions log in with; the server decides how it is kept.
    virtual void setMobilePassword(const std::string& password) = 0;
    /// The connection status for the preferences window ("" when there is nothing to say).
    virtual std::string connectionStatus() const = 0;
    /// Called on the main thread whenever the status changes; returns a token for removal.
    virtual uint64_t addStatusObserver(StatusObserver observer) = 0;
    virtual void removeStatusObserver(uint64_t token) = 0;
};

/// No mobile server: every call is logged (never the password) and does nothing.
std::unique_ptr<IMobileServerControl> NewNullMobileServerControl();
