#pragma once
// RoduduTask: the application delegate. It owns the tether service, reads the host's
// requests from the input descriptor through the message accumulator, calls the service
// for each one by name, and writes every frame to the output descriptor, which carries
// nothing but frames.

#include <cstdint>
#include <memory>

class AgLuaTE;
class AgRCMessageAccumulator;
class CRunLoop;
class CTetherService;
struct CRCMessage;

class RoduduTask {
public:
    /// Takes the service (created first, before any request is read) and starts reading
    /// inputFd on loop. Neither descriptor is owned.
    RoduduTask(CRunLoop& loop, std::unique_ptr<CTetherService> service, int inputFd, int outputFd);
    RoduduTask(const RoduduTask&) = delete;
    RoduduTask& operator=(const RoduduTask&) = delete;
    ~RoduduTask();

    /// False when the input could not be watched.
    bool IsValid() const { return _valid; }

    /// Makes this the instance SendRoduduMessage sends through.
    void applicationDidFinishLaunching();
    /// The program is ending: cancels remaining downloads and shuts the service down, if it
    /// is still there.
    void willShutdown();

    /// Writes one frame (a missing parameter element goes out as nil). False when it could
    /// not be written whole; a host that closed its end ends the program.
    bool sendMessage(const AgLuaTE& name, int32_t messageId, const AgLuaTE* data);

    void notificationFromAccumulator(const char* name);
    /// Takes and dispatches every queued request, in arrival order.
    void dispatchMessages();
    void dispatchMessage(const CRCMessage& message);

private:
    void Terminate();

    CRunLoop& _runLoop;
    std::unique_ptr<CTetherService> _roduduService;
    int _outputFileHandle;
    int _inputFileHandle;
    std::unique_ptr<AgRCMessageAccumulator> _messageAccumulator;
    std::shared_ptr<int> _alive;  // scheduled dispatches run only while this lives
    bool _valid = false;
    bool _outputBroken = false;
    bool _terminating = false;
};

/// Sends one message to the host through the launched delegate; replies are named "ok" and
/// carry their request's id, notifications id 0. data stays the caller's. Before launching
/// has finished nothing is sent (false).
bool SendRoduduMessage(int32_t messageId, const char* name, const AgLuaTE* data);
