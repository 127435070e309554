#pragma once
// ClientConnection: one accepted companion socket on the main loop. It cuts the incoming
// bytes into commands (a 4-byte little-endian length, then a binary property list whose
// root is a dictionary) and hands each to its delegate, queues outgoing commands and writes
// them without blocking, pings after a quiet interval and closes in an orderly way.
//
// A frame whose length is outside 1 to the connection's limit puts the stream out of step:
// the connection is closed. A queue that would grow past Mobile::kMaxQueuedBytes closes it
// too, so a peer that stops reading cannot make the server hold memory without bound.
//
// Everything runs on the loop's thread. A delegate call may close the connection (the close
// waits until the chunk being dispatched is done) or destroy it (reading stops at once).

#include "platform/plist/PropertyList.h"
#include "platform/runloop/RunLoop.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <sys/types.h>

class ClientConnection {
public:
    class Delegate {
    public:
        virtual ~Delegate() = default;
        /// One complete command, in arrival order.
        virtual void commandReceived(const PropertyList::Dictionary& command) = 0;
        /// 0.1 s after the connection closed itself.
        virtual void closeConnection(ClientConnection& connection) = 0;
    };

    static constexpr uint32_t kDefaultPingIntervalMs = 60000;
    static constexpr uint32_t kDelayedCloseMs = 100;

    /// Takes the accepted descriptor (closed with the connection) and watches it on the loop.
    ClientConnection(CRunLoop& loop, int fd, Delegate* delegate);
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;
    ~ClientConnection();

    /// 0 when queued (and as much written as the socket takes) or dropped because the
    /// connection is closed or closing; Mobile::kResultTooLarge for a body over
    /// Mobile::kMaxSentBody; EINVAL for a dictionary that cannot be serialised; otherwise the
    /// error number of a failed write or ENOBUFS for a full queue (the connection then
    /// closes).
    int32_t sendCommand(const PropertyList::Dictionary& command);
    /// Writes until the queue is empty or the socket would block; 0 or an error number.
    int32_t sendPending();
    /// The socket takes bytes again.
    void gotSpace();
    /// One chunk as read from the socket; an empty chunk means the peer closed.
    void dataReceived(std::span<const uint8_t> chunk);
    /// Sends {"Command" = 15}.
    void sendPing();
    /// Body bytes of all queued commands (the oldest counted whole).
    uint64_t pendingBytes() const;
    /// Stops at once: timer, watch, socket. Queued bytes are dropped.
    void close();
    /// Closes safely from anywhere, then tells the delegate 0.1 s later.
    void delayedClose();

    bool isOpen() const { return _fd >= 0; }
    bool isClosing() const { return _pleaseCloseWhenReady; }
    /// The largest body accepted from the peer (1 to Mobile::kMaxReceivedBody).
    void setMaxReceivedBody(uint32_t bytes);
    uint32_t maxReceivedBody() const { return _maxReceivedBody; }
    void setPingIntervalMs(uint32_t ms) { _pingIntervalMs = ms == 0 ? kDefaultPingIntervalMs : ms; }
    /// How bytes go to the socket: send() with MSG_NOSIGNAL unless replaced (tests shape
    /// the socket's answers with it: short writes, would-block).
    using WriteCall = std::function<ssize_t(int fd, const uint8_t* bytes, size_t length)>;
    void setWriteCall(WriteCall write) { _write = std::move(write); }

private:
    void onReadable();
    void armPing();
    void watchFor(bool writable);

    CRunLoop& _loop;
    Delegate* _delegate;
    int _fd = -1;
    CRunLoop::Token _watch = 0;
    bool _watchingWrites = false;
    // The frame being read.
    uint8_t _lengthBytes[4] = {};
    uint32_t _lengthHave = 0;
    uint32_t _inCommandLength = 0;
    std::vector<uint8_t> _inCommandBuffer;
    uint64_t _inRead = 0;
    // Serialised bodies waiting to be written, oldest first, and their total size.
    std::deque<PropertyList::Data> _outBuffer;
    uint64_t _queuedBytes = 0;
    int32_t _pendingOffset = -4;
    CRunLoop::Token _pingTimer = 0;
    uint32_t _pingIntervalMs = kDefaultPingIntervalMs;
    uint32_t _maxReceivedBody = 0x3FFFFF;
    bool _cmdHandlingNow = false;
    bool _pleaseCloseWhenReady = false;
    // Dies with the connection: calls queued on the loop check it first.
    WriteCall _write;
    std::shared_ptr<int> _alive = std::make_shared<int>(0);
};
