/*
 * Exchanges property-list dictionaries with one socket peer as frames of a 4-byte little-endian
 * length and a binary body, driven by the run loop. Readable events lead through onReadable to
 * dataReceived, which joins chunks into frames and hands the dictionaries to the delegate. In the
 * other direction sendCommand queues bodies and sendPending writes them until the socket is full,
 * then resumes through gotSpace. Fatal errors and end of stream go to delayedClose, which tells
 * the delegate later from a timer. Callbacks hold a weak copy of _alive, so they can tell when the
 * object is gone.
 */
#include "app/mobile/ClientConnection.h"

#include "app/mobile/MobileProtocol.h"
#include "core/foundation/DebugManager.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr size_t kReadChunk = 64 * 1024;

}  // namespace

ClientConnection::ClientConnection(CRunLoop& loop, int fd, Delegate* delegate)
    : _loop(loop), _delegate(delegate), _fd(fd)
{
    // A negative descriptor leaves the object inert: nothing is watched and sendCommand returns 0.
    if (_fd < 0)
        return;
    // sendPending writes until it gets EAGAIN; on a blocking socket it would stall the whole loop
    // instead.
    const int flags = fcntl(_fd, F_GETFL, 0);
    if (flags >= 0)
        static_cast<void>(fcntl(_fd, F_SETFL, flags | O_NONBLOCK));
    // Writes use MSG_NOSIGNAL; a peer gone away also must not end the program through any
    // other write path.
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
    watchFor(false);
}

ClientConnection::~ClientConnection()
{
    close();
}

void ClientConnection::watchFor(bool writable)
{
    if (_fd < 0)
        return;
    if (_watch != 0 && _watchingWrites == writable)
        return;
    if (_watch != 0)
        _loop.RemoveWatch(_watch);
    _watchingWrites = writable;
    std::weak_ptr<int> alive = _alive;
    _watch = _loop.AddWatch(_fd, CRunLoop::kReadable | (writable ? CRunLoop::kWritable : 0u),
                            [this, alive](int, unsigned events) {
                                if (alive.expired())
                                    return;
                                if ((events & CRunLoop::kWritable) != 0)
                                    gotSpace();
                                // A failed write in gotSpace closes the socket, so the read must
                                // not go on with descriptor -1.
                                if (alive.expired() || _fd < 0)
                                    return;
                                // Hang-up and error events also go to recv, which reports them as
                                // 0 bytes or an errno.
                                if ((events & (CRunLoop::kReadable | CRunLoop::kHangUp | CRunLoop::kError)) != 0)
                                    onReadable();
                            });
}

void ClientConnection::setMaxReceivedBody(uint32_t bytes)
{
    // A limit of 0 becomes 1, and the protocol's own maximum cannot be exceeded.
    _maxReceivedBody = std::clamp<uint32_t>(bytes, 1, Mobile::kMaxReceivedBody);
}

void ClientConnection::onReadable()
{
    uint8_t buffer[kReadChunk];
    const ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return;
        DebugLog("ClientConnection::onReadable() read failed: %s", std::strerror(errno));
        delayedClose();
        return;
    }
    dataReceived(std::span<const uint8_t>(buffer, size_t(n)));
}

void ClientConnection::dataReceived(std::span<const uint8_t> chunk)
{
    // recv gives 0 bytes at end of stream, so an empty chunk means the peer has finished sending.
    if (chunk.empty()) {
        delayedClose();
        return;
    }
    if (_fd < 0)
        return;
    if (_cmdHandlingNow)
        DebugLog("Data received while handling cmd");
    _cmdHandlingNow = true;
    std::weak_ptr<int> alive = _alive;
    size_t at = 0;
    while (at < chunk.size() && _fd >= 0 && !_pleaseCloseWhenReady) {
        if (_inCommandLength == 0) {
            // The prefix itself may be split between chunks; _lengthHave carries the count over to
            // the next call.
            while (_lengthHave < 4 && at < chunk.size())
                _lengthBytes[_lengthHave++] = chunk[at++];
            if (_lengthHave < 4)
                break;
            _lengthHave = 0;
            const uint32_t length = uint32_t(_lengthBytes[0]) | uint32_t(_lengthBytes[1]) << 8 |
                                    uint32_t(_lengthBytes[2]) << 16 | uint32_t(_lengthBytes[3]) << 24;
            _inCommandBuffer.clear();
            _inCommandBuffer.shrink_to_fit();
            _inRead = 0;
            if (length < 1 || length > _maxReceivedBody) {
                // The stream is out of step: whatever follows cannot be told apart from a
                // frame, so the connection ends here.
                DebugLog("Invalid command size: %i", static_cast<int32_t>(length));
                // Cleared first, because delayedClose would otherwise just set its flag and leave
                // the socket open.
                _cmdHandlingNow = false;
                delayedClose();
                return;
            }
            _inCommandLength = length;
            _inCommandBuffer.resize(length);
        }
        // With 120 of 300 body bytes held and 500 left in the chunk, this takes 180; the other 320
        // start the next frame.
        const uint64_t take = std::min<uint64_t>(chunk.size() - at, _inCommandLength - _inRead);
        std::memcpy(_inCommandBuffer.data() + _inRead, chunk.data() + at, size_t(take));
        at += size_t(take);
        _inRead += take;
        if (_inRead == _inCommandLength) {
            // Zero makes the next byte begin a new length. A body that does not parse to a
            // dictionary is dropped and the connection carries on.
            _inCommandLength = 0;
            std::optional<PropertyList::Value> parsed = PropertyList::Parse(_inCommandBuffer);
            PropertyList::DictionaryPtr dictionary = parsed ? parsed->AsDictionary() : nullptr;
            if (dictionary && _delegate != nullptr) {
                _delegate->commandReceived(*dictionary);
                if (alive.expired())
                    return;  // the delegate destroyed this connection
            }
        }
    }
    _cmdHandlingNow = false;
    if (_pleaseCloseWhenReady)
        delayedClose();
}

int32_t ClientConnection::sendCommand(const PropertyList::Dictionary& command)
{
    // The command is dropped here, yet the caller sees the same 0 as for one that was queued.
    if (_pleaseCloseWhenReady || _fd < 0)
        return 0;
    std::optional<PropertyList::Data> body =
        PropertyList::WriteBinary(PropertyList::Value::DictionaryValue(std::make_shared<PropertyList::Dictionary>(command)));
    if (!body) {
        DebugLog("Error! ClientConnection::sendCommand() the command cannot be serialised");
        return EINVAL;
    }
    if (body->size() > Mobile::kMaxSentBody)
        return Mobile::kResultTooLarge;
    if (_queuedBytes + body->size() > Mobile::kMaxQueuedBytes) {
        DebugLog("Error! ClientConnection::sendCommand() %llu bytes queued and the peer takes none: closing",
                 static_cast<unsigned long long>(_queuedBytes));
        delayedClose();
        return ENOBUFS;
    }
    _queuedBytes += body->size();
    _outBuffer.push_back(std::move(*body));
    return sendPending();
}

// _pendingOffset is the position in the front frame: -4 to -1 lie in the prefix, 0 and up in the
// body. For a 300-byte body the prefix is 44, 1, 0, 0; after 2 bytes sent the offset is -2, so the
// next write starts at prefix + 2 with 2 bytes. A return of 0 can mean that data is still queued.
int32_t ClientConnection::sendPending()
{
    while (!_outBuffer.empty() && !_pleaseCloseWhenReady && _fd >= 0) {
        const PropertyList::Data& body = _outBuffer.front();
        const uint32_t length = static_cast<uint32_t>(body.size());
        const uint8_t prefix[4] = {uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16), uint8_t(length >> 24)};
        const uint8_t* from = _pendingOffset < 0 ? prefix + 4 + _pendingOffset : body.data() + _pendingOffset;
        const size_t count = _pendingOffset < 0 ? size_t(-_pendingOffset) : size_t(length - uint32_t(_pendingOffset));
        const ssize_t n = _write ? _write(_fd, from, count) : ::send(_fd, from, count, MSG_NOSIGNAL);
        if (n > 0) {
            _pendingOffset += int32_t(n);
            if (_pendingOffset >= 0 && uint32_t(_pendingOffset) == length) {
                _queuedBytes -= body.size();
                _outBuffer.pop_front();
                _pendingOffset = -4;
                // A completed frame restarts the ping delay, and a ping is itself such a frame, so
                // pings repeat while the connection is otherwise idle.
                armPing();
            }
            continue;
        }
        if (n == 0 || errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            watchFor(true);
            return 0;
        }
        // Saved before logging, which may change errno.
        const int error = errno;
        DebugLog("ClientConnection::sendPending() write failed: %s", std::strerror(error));
        delayedClose();
        return error;
    }
    if (_outBuffer.empty())
        watchFor(false);
    return 0;
}

void ClientConnection::gotSpace()
{
    sendPending();
}

void ClientConnection::armPing()
{
    if (_pingTimer != 0)
        _loop.CancelTimer(_pingTimer);
    std::weak_ptr<int> alive = _alive;
    _pingTimer = _loop.AddTimer(_pingIntervalMs, false, [this, alive] {
        if (alive.expired())
            return;
        _pingTimer = 0;
        sendPing();
    });
}

void ClientConnection::sendPing()
{
    _pingTimer = 0;
    sendCommand(Mobile::Command(Mobile::kCmdPing));
}

uint64_t ClientConnection::pendingBytes() const
{
    return _queuedBytes;
}

// Can be called repeatedly. It drops unsent frames and does not notify the delegate; delayedClose
// does that.
void ClientConnection::close()
{
    if (_pingTimer != 0) {
        _loop.CancelTimer(_pingTimer);
        _pingTimer = 0;
    }
    if (_watch != 0) {
        _loop.RemoveWatch(_watch);
        _watch = 0;
    }
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
    _outBuffer.clear();
    _queuedBytes = 0;
    _pendingOffset = -4;
}

void ClientConnection::delayedClose()
{
    // While dataReceived is handing out commands the close is put off; its loop sees the flag,
    // stops, and calls here again.
    if (_cmdHandlingNow) {
        _pleaseCloseWhenReady = true;
        return;
    }
    // An already closed socket gives no second notice.
    if (_fd < 0)
        return;
    _pleaseCloseWhenReady = false;
    close();
    if (_delegate == nullptr)
        return;
    // The notice waits for the loop so that the delegate may destroy this object without callers
    // still on the stack touching it. This timer's id is not kept, so close() cannot cancel it;
    // the expired token stops it instead.
    std::weak_ptr<int> alive = _alive;
    _loop.AddTimer(kDelayedCloseMs, false, [this, alive] {
        if (!alive.expired() && _delegate != nullptr)
            _delegate->closeConnection(*this);
    });
}
