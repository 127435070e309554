/*
 * Passes messages between threads by value: Post appends a copy under the mutex, and the reading
 * calls copy a message out before dropping the queued one. The type decides whether a text counts,
 * and copying, GetText, SetText and AdoptText apply the same test. Readers set the type to kNone
 * before they look, so a failed call leaves that mark.
 */
#include "core/foundation/ThreadMessage.h"

#include <chrono>

CThreadMessage::CThreadMessage(CTask* task) : object(reinterpret_cast<uint64_t>(task)), type_(kWork) {}

CThreadMessage::CThreadMessage(uint32_t type, const CXRect& rect) : type_(type), rect_(rect) {}

CThreadMessage::CThreadMessage(const CThreadMessage& other)
    : object(other.object), type_(other.type_), rect_(other.rect_), value_(other.value_)
{
    if (other.text_ && other.CarriesText())
        text_ = std::make_unique<std::string>(*other.text_);
}

// Without the self check, text_.reset() would destroy the very text about to be copied.
CThreadMessage& CThreadMessage::operator=(const CThreadMessage& other)
{
    if (this == &other)
        return *this;
    type_ = other.type_;
    rect_ = other.rect_;
    object = other.object;
    value_ = other.value_;
    text_.reset();
    if (other.text_ && other.CarriesText())
        text_ = std::make_unique<std::string>(*other.text_);
    return *this;
}

CThreadMessage::~CThreadMessage() = default;

// A text left behind by SetType is hidden while the type is neither 1 nor 6, and shows again if
// such a type returns.
const char* CThreadMessage::GetText() const
{
    return text_ && CarriesText() ? text_->c_str() : nullptr;
}

void CThreadMessage::SetText(const char* text)
{
    text_.reset();
    if (text != nullptr && CarriesText())
        text_ = std::make_unique<std::string>(text);
}

uint32_t CThreadMessage::AdoptText(std::unique_ptr<std::string> text)
{
    text_.reset();
    if (CarriesText())
        text_ = std::move(text);
    return type_;
}

void CThreadMessage::SetValue(uint64_t value)
{
    text_.reset();
    value_ = value;
}

CThreadMessageQueue::~CThreadMessageQueue() = default;

bool CThreadMessageQueueMac::Get(CThreadMessage& message, bool wait)
{
    message.SetType(CThreadMessage::kNone);
    std::unique_lock lock(mutex_);
    if (wait)
        posted_.wait(lock, [this] { return !messages_.empty(); });
    else if (messages_.empty())
        return false;
    message = messages_.front();
    messages_.pop_front();
    return true;
}

ResultCode CThreadMessageQueueMac::Post(const CThreadMessage& message)
{
    {
        std::lock_guard lock(mutex_);
        messages_.push_back(message);
    }
    // The lock is released first, so the woken reader need not wait for this thread to let go of
    // the mutex.
    posted_.notify_one();
    return 0;
}

bool CThreadMessageQueueMac::GetWithTimeout(CThreadMessage& message, uint32_t milliseconds)
{
    message.SetType(CThreadMessage::kNone);
    std::unique_lock lock(mutex_);
    // The predicate absorbs spurious wakeups and is tested again at the deadline, so a message
    // that arrived by then is still taken.
    if (!posted_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return !messages_.empty(); }))
        return false;
    message = messages_.front();
    messages_.pop_front();
    return true;
}

bool CThreadMessageQueueMac::TakeFirstOfType(CThreadMessage& message, uint32_t type)
{
    message.SetType(CThreadMessage::kNone);
    std::lock_guard lock(mutex_);
    for (auto it = messages_.begin(); it != messages_.end(); ++it) {
        if (it->GetType() == type) {
            message = *it;
            // erase invalidates the iterator, so the loop has to end here.
            messages_.erase(it);
            return true;
        }
    }
    return false;
}
