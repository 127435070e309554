/*
 * Turns chunks of bytes, cut at arbitrary places, into queued messages. The pipe reader's callback
 * feeds the cutter, which keeps its position between calls in the stage, the two partial buffers
 * and the skip count. Each parsed message goes into the queue and the observer is told, after
 * which the consumer fetches it with getNextMessage. Only the queue is guarded by the lock; the
 * cutting state is not, so bytes must be fed from one thread at a time.
 */
#include "app/RoduduMessageAccumulator.h"

#include "app/RoduduPipe.h"
#include "core/foundation/DebugManager.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace {

constexpr auto kQueueLockTimeout = std::chrono::seconds(10);
// 1 MiB (1048576 bytes): the largest gathering buffer kept for reuse between frames.
constexpr size_t kKeptFrameBufferBytes = 1u << 20;

}  // namespace

AgRCMessageAccumulator::AgRCMessageAccumulator() : _currentMessage(std::make_unique<CRCMessage>()) {}

AgRCMessageAccumulator::~AgRCMessageAccumulator() = default;

bool AgRCMessageAccumulator::initWithSource(int fd, CRunLoop& loop)
{
    // Both callbacks hold a plain pointer to this object, which owns the reader.
    _sourceFileHandle = std::make_unique<CRoduduPipeReader>(
        loop, fd, [this](std::span<const uint8_t> bytes) { dataWasRead(bytes); }, [this] { readHandleIsFinished(); });
    return _sourceFileHandle->IsValid();
}

void AgRCMessageAccumulator::dataWasRead(std::span<const uint8_t> bytes)
{
    formMessagesWithData(bytes);
}

void AgRCMessageAccumulator::readHandleIsFinished()
{
    // The byte count alone would miss two cases: input that ends right after a complete length
    // field, where only the stage shows it, and input that ends inside a refused frame, where only
    // the skip count does.
    if (GetAccumulatedByteCount() != 0 || _currentMessageStage != 0 || _bytesToSkip != 0)
        DebugLog("Warning! AgRCMessageAccumulator::dataWasRead() input ended inside a frame; %zu bytes dropped",
                 GetAccumulatedByteCount());
    Post(kReadHandleIsFinished);
}

size_t AgRCMessageAccumulator::GetAccumulatedByteCount() const
{
    // At most one of the two holds bytes, since the length bytes are cleared before any body byte
    // is gathered. A decoded length field and skipped bytes are not counted.
    return _lengthBytes.size() + _frameBody.size();
}

void AgRCMessageAccumulator::formMessagesWithData(std::span<const uint8_t> bytes)
{
    // The rest of a refused frame is dropped as it arrives and never buffered.
    uint64_t skipped = std::min<uint64_t>(_bytesToSkip, bytes.size());
    _bytesToSkip -= skipped;
    bytes = bytes.subspan(static_cast<size_t>(skipped));

    while (!bytes.empty()) {
        if (_currentMessageStage == 0) {
            // The length field may itself be split: with 3 of its bytes kept from the last chunk,
            // only 1 is taken now.
            size_t take = std::min(size_t{4} - _lengthBytes.size(), bytes.size());
            _lengthBytes.insert(_lengthBytes.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(take));
            bytes = bytes.subspan(take);
            if (_lengthBytes.size() < 4)
                break;
            uint32_t length = ReadRoduduUInt32(_lengthBytes.data());
            _lengthBytes.clear();
            if (length < kRoduduMinFrameLength || length > kRoduduMaxFrameLength) {
                DebugLog("Error! AgRCMessageAccumulator::formMessagesWithData() frame length %u refused "
                         "(%u to %u); its bytes are skipped",
                         length, kRoduduMinFrameLength, kRoduduMaxFrameLength);
                // A refused length of 500 with 200 bytes at hand drops those 200 and leaves 300 to
                // skip in later calls. The stage stays 0, so the byte after the frame starts a new
                // length field.
                size_t here = static_cast<size_t>(std::min<uint64_t>(length, bytes.size()));
                bytes = bytes.subspan(here);
                _bytesToSkip = length - here;
                continue;
            }
            _currentMessage->messageLength = static_cast<int32_t>(length);
            _currentMessageStage = 1;
            continue;
        }
        // Stage 1: the frame is parsed only when all of its bytes are there. A frame that
        // lies whole in the bytes given is parsed where it lies; one that arrives in pieces
        // is gathered into a buffer of its declared size (bounded by the cap), so that its
        // bytes are copied once and the buffer never grows.
        const size_t length = static_cast<uint32_t>(_currentMessage->messageLength);
        std::span<const uint8_t> body;
        // Parsing in place is allowed only while nothing has been gathered; otherwise the start of
        // the frame is already in the buffer.
        if (_frameBody.empty() && bytes.size() >= length) {
            body = bytes.first(length);
            bytes = bytes.subspan(length);
        } else {
            if (_frameBody.empty())
                _frameBody.reserve(length);
            // Never takes more than the frame lacks: with 20 of 28 bytes gathered and 50 at hand,
            // 8 are taken and 42 remain for the next frame.
            size_t take = std::min(length - _frameBody.size(), bytes.size());
            _frameBody.insert(_frameBody.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(take));
            bytes = bytes.subspan(take);
            if (_frameBody.size() < length)
                break;
            // The body is only a view of the buffer, so the buffer must stay untouched until
            // parsing is done; it is cleared at the end of the round.
            body = _frameBody;
        }
        std::string error;
        // A fresh record takes over before parsing, so a frame that fails leaves none of its
        // partial content to the next one.
        std::unique_ptr<CRCMessage> message = std::exchange(_currentMessage, std::make_unique<CRCMessage>());
        _currentMessageStage = 0;
        if (ParseRoduduFrameBody(body, *message, error))
            addMessageToQueue(std::move(message));
        else
            DebugLog("Error! AgRCMessageAccumulator::formMessagesWithData() frame id %d of %u bytes dropped: %s",
                     message->messageId, static_cast<uint32_t>(length), error.c_str());
        // A large frame's buffer is given back rather than kept for the next small one.
        if (_frameBody.capacity() > kKeptFrameBufferBytes)
            std::vector<uint8_t>().swap(_frameBody);
        else
            _frameBody.clear();
    }
}

void AgRCMessageAccumulator::addMessageToQueue(std::unique_ptr<CRCMessage> message)
{
    std::unique_lock lock(_messageQueueLock, kQueueLockTimeout);
    if (!lock.owns_lock()) {
        DebugLog("AgRemoteCommunicationMac: addMessageToQueue: Message is being lost because we timed out waiting for "
                 "the queue lock!");
        return;
    }
    _waitingMessages.push_back(std::move(message));
    // Released before posting, because the observer may call getNextMessage on this same thread
    // and the mutex is not recursive.
    lock.unlock();
    Post(kMessageIsAvailable);
}

std::unique_ptr<CRCMessage> AgRCMessageAccumulator::getNextMessage()
{
    std::unique_lock lock(_messageQueueLock, kQueueLockTimeout);
    // Null also covers a lock that was not obtained in ten seconds, so it does not prove that the
    // queue is empty.
    if (!lock.owns_lock() || _waitingMessages.empty())
        return nullptr;
    std::unique_ptr<CRCMessage> message = std::move(_waitingMessages.front());
    _waitingMessages.pop_front();
    return message;
}

void AgRCMessageAccumulator::Post(const char* name)
{
    // Without an observer the notification is lost, but a queued message stays available to
    // getNextMessage.
    if (_observer)
        _observer(name);
}
