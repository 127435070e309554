#pragma once
// AgRCMessageAccumulator: cuts the host's byte stream into messages and queues them.
//
// The cutting (formMessagesWithData) takes bytes and yields messages with no I/O of its
// own, so tests and the fuzzer feed it directly; initWithSource adds the reading of a
// descriptor on a run loop.

#include "app/RoduduFrame.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

class CRunLoop;
class CRoduduPipeReader;

class AgRCMessageAccumulator {
public:
    /// Names of the notifications the accumulator posts to its observer.
    static constexpr const char* kMessageIsAvailable = "messageIsAvailable";
    static constexpr const char* kReadHandleIsFinished = "readHandleIsFinished";

    /// Called with a notification name, on the thread that fed the bytes.
    using Observer = std::function<void(const char* name)>;

    AgRCMessageAccumulator();
    AgRCMessageAccumulator(const AgRCMessageAccumulator&) = delete;
    AgRCMessageAccumulator& operator=(const AgRCMessageAccumulator&) = delete;
    ~AgRCMessageAccumulator();

    void SetObserver(Observer observer) { _observer = std::move(observer); }

    /// Starts reading fd (not owned) on the loop: each chunk goes to formMessagesWithData,
    /// the end of input posts "readHandleIsFinished" once. False when fd cannot be watched.
    bool initWithSource(int fd, CRunLoop& loop);

    /// Appends bytes and cuts out every complete message. A frame whose length is below
    /// the minimum or above the cap, or whose elements do not parse from exactly its length,
    /// is logged and dropped; the next frame is read from where the dropped one ends.
    void formMessagesWithData(std::span<const uint8_t> bytes);
    /// Queues one complete message and posts "messageIsAvailable".
    void addMessageToQueue(std::unique_ptr<CRCMessage> message);
    /// The oldest queued message, now the caller's; null when the queue is empty.
    std::unique_ptr<CRCMessage> getNextMessage();

    /// Bytes received and not yet consumed (a frame still arriving).
    size_t GetAccumulatedByteCount() const;

private:
    void dataWasRead(std::span<const uint8_t> bytes);
    void readHandleIsFinished();
    void Post(const char* name);

    std::deque<std::unique_ptr<CRCMessage>> _waitingMessages;  // guarded by _messageQueueLock
    std::timed_mutex _messageQueueLock;
    std::unique_ptr<CRoduduPipeReader> _sourceFileHandle;
    std::vector<uint8_t> _lengthBytes;  // the length field of the next frame, up to 4 bytes
    std::vector<uint8_t> _frameBody;    // the bytes of a frame that arrives in pieces
    std::unique_ptr<CRCMessage> _currentMessage;
    int _currentMessageStage = 0;    // 0: waiting for the length, 1: for the rest of the frame
    uint64_t _bytesToSkip = 0;       // rest of a refused frame, dropped as it arrives
    Observer _observer;
};
