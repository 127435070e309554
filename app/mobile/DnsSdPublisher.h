#pragma once
// CDnsSdPublisher: announces one service over DNS-SD (multicast DNS) through the Avahi
// daemon, with the daemon's callbacks delivered on the main loop. Without a daemon there is
// no publisher: Create logs one line and gives null, and the caller runs unannounced.

#include "platform/runloop/RunLoop.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class CDnsSdPublisher {
public:
    /// The publication failed (a name conflict, or the daemon refused it), with a description.
    using FailureCall = std::function<void(const std::string& description)>;

    /// Publishes name/type on port in the default domain; null when no daemon answers.
    static std::unique_ptr<CDnsSdPublisher> Create(CRunLoop& loop, const std::string& name, const std::string& type,
                                                   uint16_t port, FailureCall onFailure);
    virtual ~CDnsSdPublisher();

protected:
    CDnsSdPublisher() = default;
};
