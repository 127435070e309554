#pragma once
// CThreadMessage: the unit that crosses threads, and the FIFO queues that carry it.
//
// Types: 1 cancel, 2 quit (or thread ended), 4 work item (or done with a ResultCode in
// `object`), 5 progress x 10000 in `object`, 6 status with an owned text. Only types 1 and 6
// own a text; for every other type the value word is a plain number.

#include "core/foundation/Geometry.h"
#include "core/foundation/ResultCode.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

class CTask;

class CThreadMessage {
public:
    enum : uint32_t { kNone = 0, kCancel = 1, kQuit = 2, kWork = 4, kProgress = 5, kStatus = 6 };

    CThreadMessage() = default;
    explicit CThreadMessage(uint32_t type) : type_(type) {}
    /// A work item for the task.
    explicit CThreadMessage(CTask* task);
    CThreadMessage(uint32_t type, const CXRect& rect);
    CThreadMessage(const CThreadMessage& other);
    CThreadMessage& operator=(const CThreadMessage& other);
    virtual ~CThreadMessage();

    uint32_t GetType() const { return type_; }
    /// Changes the type only; a text stays as it is.
    void SetType(uint32_t type) { type_ = type; }
    /// The owned text, or null.
    const char* GetText() const;
    /// Stores a copy of the text when the type carries texts (1, 6); drops it otherwise.
    void SetText(const char* text);
    /// Takes ownership of a heap text, under the same rule as SetText.
    /// Returns the type. Call it after setting the type.
    uint32_t AdoptText(std::unique_ptr<std::string> text);
    /// Stores a plain number in the value word (any owned text is freed).
    void SetValue(uint64_t value);
    uint64_t GetValue() const { return value_; }
    void SetRect(const CXRect& rect) { rect_ = rect; }
    const CXRect& GetRect() const { return rect_; }

    /// A CTask pointer for a work item, or a plain 64-bit number (result code, progress).
    uint64_t object = 0;

private:
    bool CarriesText() const { return type_ == kCancel || type_ == kStatus; }

    uint32_t type_ = kNone;
    CXRect rect_;
    uint64_t value_ = 0;
    std::unique_ptr<std::string> text_;
};

/// A FIFO of thread messages. Messages leave in the order they were posted.
class CThreadMessageQueue {
public:
    CThreadMessageQueue() = default;
    CThreadMessageQueue(const CThreadMessageQueue&) = delete;
    CThreadMessageQueue& operator=(const CThreadMessageQueue&) = delete;
    virtual ~CThreadMessageQueue();
    /// Sets the message's type to 0, then fills it with the front message. With wait, blocks
    /// while the queue is empty; without, returns false at once when it is empty.
    virtual bool Get(CThreadMessage& message, bool wait) = 0;
    /// Appends a copy of the message and wakes one waiting reader. Always 0.
    virtual ResultCode Post(const CThreadMessage& message) = 0;
    /// Like Get with wait, but gives up after the given milliseconds; false (type 0) then.
    virtual bool GetWithTimeout(CThreadMessage& message, uint32_t milliseconds) = 0;
    /// Takes the first message of the given type, wherever it stands, and leaves every
    /// other message where it was. False (type 0) when there is none; never waits.
    virtual bool TakeFirstOfType(CThreadMessage& message, uint32_t type) = 0;
};

class CThreadMessageQueueMac : public CThreadMessageQueue {
public:
    bool Get(CThreadMessage& message, bool wait) override;
    ResultCode Post(const CThreadMessage& message) override;
    bool GetWithTimeout(CThreadMessage& message, uint32_t milliseconds) override;
    bool TakeFirstOfType(CThreadMessage& message, uint32_t type) override;

private:
    std::mutex mutex_;  // guards messages_
    std::condition_variable posted_;
    std::deque<CThreadMessage> messages_;
};
