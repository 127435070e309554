/*
 * Gives callers a server control they can call without a null check when no server runs. The
 * switch and password calls only leave a trace line.
 */
#include "app/MobileServerControl.h"

#include "core/foundation/DebugManager.h"

namespace {

class CNullMobileServerControl : public IMobileServerControl {
public:
    void allowRemoteConnections(bool allow) override
    {
        DebugTrace("Mobile server: no server runs to %s remote connections", allow ? "allow" : "refuse");
    }
    void setMobilePassword(const std::string&) override
    {
        DebugTrace("Mobile server: no server runs to take a new password");
    }
    std::string connectionStatus() const override { return {}; }
    // The observer is dropped and never called, so token 0 stands for nothing to remove.
    uint64_t addStatusObserver(StatusObserver) override { return 0; }
    void removeStatusObserver(uint64_t) override {}
};

}  // namespace

IMobileServerControl::~IMobileServerControl() = default;

std::unique_ptr<IMobileServerControl> NewNullMobileServerControl()
{
    return std::make_unique<CNullMobileServerControl>();
}
