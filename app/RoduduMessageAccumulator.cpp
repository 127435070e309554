#include "app/RoduduMessageAccumulator.h"

#include "app/RoduduPipe.h"
#include "core/foundation/DebugManager.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace {

constexpr auto kQueueLockTimeout = std::chrono::seconds(10);

}  // namespace

AgRCMessageAccumulator::AgRCMessageAccumulator() : _currentMessage(std::make_unique<CRCMessage>()) {}

AgRCMessageAccumulator::~AgRCMessageAccumulator() = default;

bool AgRCMessageAccumulator::initWithSource(int fd, CRunLoop& loop)
{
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
    if (!_accumulatedData.empty() || _currentMessageStage != 0 || _bytesToSkip != 0)
        DebugLog("Warning! AgRCMessageAccumulator::dataWasRead() input ended inside a frame; %zu bytes dropped",
                 _accumulatedData.size());
    Post(kReadHandleIsFinished);
}

void AgRCMessageAccumulator::formMessagesWithData(std::span<const uint8_t> bytes)
{
    // The rest of a refused frame is dropped as it arrives and never buffered.
    uint64_t skipped = std::min<uint64_t>(_bytesToSkip, bytes.size());
    _bytesToSkip -= skipped;
    bytes = bytes.subspan(static_cast<size_t>(skipped));
    if (bytes.empty())
        return;
    _accumulatedData.insert(_accumulatedData.end(), bytes.begin(), bytes.end());

    const uint64_t available = _accumulatedData.size();
    uint64_t position = 0;
    while (position < available) {
        if (_currentMessageStage == 0) {
            if (available - position < 4)
                break;
            uint32_t length = ReadRoduduUInt32(_accumulatedData.data() + position);
            position += 4;
            if (length < kRoduduMinFrameLength || length > kRoduduMaxFrameLength) {
                DebugLog("Error! AgRCMessageAccumulator::formMessagesWithData() frame length %u refused "
                         "(%u to %u); its bytes are skipped",
                         length, kRoduduMinFrameLength, kRoduduMaxFrameLength);
                uint64_t here = std::min<uint64_t>(length, available - position);
                position += here;
                _bytesToSkip = length - here;
                continue;
            }
            _currentMessage->messageLength = static_cast<int32_t>(length);
            _currentMessageStage = 1;
            continue;
        }
        // Stage 1: the frame is read only when all of its bytes are there.
        uint64_t length = static_cast<uint32_t>(_currentMessage->messageLength);
        if (available - position < length)
            break;
        std::span<const uint8_t> body(_accumulatedData.data() + position, static_cast<size_t>(length));
        position += length;
        std::string error;
        std::unique_ptr<CRCMessage> message = std::exchange(_currentMessage, std::make_unique<CRCMessage>());
        _currentMessageStage = 0;
        if (ParseRoduduFrameBody(body, *message, error))
            addMessageToQueue(std::move(message));
        else
            DebugLog("Error! AgRCMessageAccumulator::formMessagesWithData() frame id %d of %u bytes dropped: %s",
                     message->messageId, static_cast<uint32_t>(length), error.c_str());
    }
    if (position >= available)
        _accumulatedData.clear();
    else if (position > 0)
        _accumulatedData.erase(_accumulatedData.begin(), _accumulatedData.begin() + static_cast<ptrdiff_t>(position));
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
    lock.unlock();
    Post(kMessageIsAvailable);
}

std::unique_ptr<CRCMessage> AgRCMessageAccumulator::getNextMessage()
{
    std::unique_lock lock(_messageQueueLock, kQueueLockTimeout);
    if (!lock.owns_lock() || _waitingMessages.empty())
        return nullptr;
    std::unique_ptr<CRCMessage> message = std::move(_waitingMessages.front());
    _waitingMessages.pop_front();
    return message;
}

void AgRCMessageAccumulator::Post(const char* name)
{
    if (_observer)
        _observer(name);
}
