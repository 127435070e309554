/*
 * Turns a stage's fraction into an integer step and delivers it to a task server or a user
 * interface display. SetFraction does the mapping in the base class and hands the result to the
 * virtual UpdateValue. Start resets the range and sub-range, so SetSubRange has to follow it.
 * Cancel checks travel the other way and also pass a cancel to children or pump display events, so
 * a long operation needs to keep making them. The step counter feeds its done and total into
 * SetFraction.
 */
#include "core/foundation/Progress.h"

#include "core/foundation/TaskServer.h"
#include "core/foundation/TimeLine.h"

#include <algorithm>
#include <cmath>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

bool IsMainThread()
{
    // On Linux the thread id of a process's first thread equals the process id.
    return static_cast<pid_t>(syscall(SYS_gettid)) == getpid();
}

}  // namespace

CProgress::~CProgress() = default;

void CProgress::UpdateValue(int32_t) {}

void CProgress::Start(uint32_t maximum, const std::string&)
{
    rangeStart_ = 0;
    rangeEnd_ = maximum;
    subRangeStart_ = 0.0;
    subRangeEnd_ = 1.0;
    started_ = true;
    lastValue_ = 0.0;
}

void CProgress::Stop()
{
    started_ = false;
    cancelMessage_.clear();
}

bool CProgress::IsCancelled()
{
    return false;
}

void CProgress::SetMessage(const std::string&) {}

void CProgress::SetText(const std::string&) {}

void CProgress::SetCancelEnabled(bool enabled)
{
    cancelEnabled_ = enabled;
}

void CProgress::SetCaptureProgress(uint32_t, uint32_t, uint32_t) {}

void CProgress::SetSubRange(double start, double end)
{
    subRangeStart_ = start;
    subRangeEnd_ = std::min(end, 1.0);
}

void CProgress::SetFraction(double fraction)
{
    uint32_t span = rangeEnd_ - rangeStart_;
    // With range 0..1000 and sub-range 0.5..1.0, a fraction of 0.25 gives (0.5 * 0.25 + 0.5) *
    // 1000 = 625. The half added next makes the truncation round to the nearest integer.
    double value = ((subRangeEnd_ - subRangeStart_) * fraction + subRangeStart_) * span + rangeStart_;
    value = value >= 0 ? value + 0.5 : value - 0.5;
    // Clamped before the cast: a fraction far outside 0..1 must not overflow it.
    int32_t rounded = static_cast<int32_t>(std::clamp(std::trunc(value), -2147483648.0, 2147483647.0));
    lastValue_ = rounded;
    UpdateValue(rounded);
}

CProgressBackground::CProgressBackground(CTaskServer* server) : server_(server) {}

CProgressBackground::~CProgressBackground() = default;

void CProgressBackground::UpdateValue(int32_t value)
{
    if (server_ == nullptr)
        return;
    uint32_t span = GetRangeEnd() - GetRangeStart();
    // An empty range (Start with 0) has no fraction to report.
    server_->SendProgress(span == 0 ? 0.0f : static_cast<float>(value) / static_cast<float>(span));
}

void CProgressBackground::Start(uint32_t maximum, const std::string& text)
{
    CProgress::Start(maximum, text);
    cancelled_ = false;
}

bool CProgressBackground::IsCancelled()
{
    if (server_ == nullptr)
        return cancelled_;
    bool answer = server_->CheckCancel();
    // A false answer after an earlier cancel also enters this loop, but SetCancelled can only turn
    // the flag on, so the children stay cancelled.
    if (answer != cancelled_)
        for (auto& child : children_)
            child->SetCancelled(answer);
    cancelled_ = cancelled_ || answer;
    return cancelled_;
}

void CProgressBackground::SetMessage(const std::string& text)
{
    if (server_ != nullptr)
        server_->SendStatusText(text);
}

CProgressBackground* CProgressBackground::CreateChild()
{
    // Held by pointer, so the address handed out stays valid while the vector grows, until
    // DeleteChildren or the end of the parent.
    children_.push_back(std::make_unique<CProgressBackground>(nullptr));
    return children_.back().get();
}

void CProgressBackground::DeleteChildren()
{
    children_.clear();
}

void CProgressBackground::SetCancelled(bool cancelled)
{
    cancelled_ = cancelled_ || cancelled;
}

CProgressDelegate::~CProgressDelegate() = default;

// clock_ is declared before lastPump_ and so is initialised first; swapping the two members would
// call a clock that is not yet set.
CProgressMacNG::CProgressMacNG(std::shared_ptr<CProgressDelegate> delegate, Clock clock)
    : delegate_(std::move(delegate)), clock_(clock != nullptr ? clock : GetTickMilliseconds), lastPump_(clock_())
{
}

void CProgressMacNG::UpdateValue(int32_t value)
{
    if (value == lastValueSent_ || !delegate_)
        return;
    delegate_->setProgressValue(maximum_ > 0 ? static_cast<double>(value) / maximum_ : 0.0);
    lastValueSent_ = value;
}

void CProgressMacNG::Start(uint32_t maximum, const std::string& text)
{
    CProgress::Start(maximum, text);
    maximum_ = static_cast<int32_t>(maximum);
    // -1 differs from 0, so the UpdateValue(0) below reaches the display even when the last run
    // ended at 0.
    lastValueSent_ = -1;
    if (!delegate_)
        return;
    indeterminate_ = maximum == 0;
    delegate_->setProgressIndeterminate(maximum == 0);
    delegate_->setProgressCancelled(false);
    UpdateValue(0);
    SetText(text);
    if (!GetCancelMessage().empty())
        delegate_->setCancelMessage(GetCancelMessage());
}

void CProgressMacNG::Stop()
{
    if (delegate_) {
        delegate_->setProgressValue(-1.0);
        indeterminate_ = false;
        SetCaptureProgress(0, 0, 0);
    }
    CProgress::Stop();
}

bool CProgressMacNG::IsCancelled()
{
    // Read before pumping, so a click taken in by the pump below can only show in the answer of a
    // later call.
    bool cancelled = delegate_ && IsCancelEnabled() && delegate_->progressCancelled();
    PumpEvents(false);
    return cancelled;
}

void CProgressMacNG::SetMessage(const std::string& text)
{
    if (delegate_)
        delegate_->setProgressMessage(text);
    PumpEvents(true);
}

void CProgressMacNG::SetText(const std::string& text)
{
    if (delegate_)
        delegate_->setProgressText(text);
    PumpEvents(true);
}

void CProgressMacNG::SetCancelEnabled(bool enabled)
{
    CProgress::SetCancelEnabled(enabled);
    if (delegate_)
        delegate_->setProgressEnableCancel(enabled);
}

void CProgressMacNG::SetCaptureProgress(uint32_t step, uint32_t value, uint32_t remainingSeconds)
{
    if (delegate_)
        delegate_->setCaptureProgress(step, value, remainingSeconds);
}

void CProgressMacNG::PumpEvents(bool forced)
{
    uint32_t now = clock_();
    // Unsigned subtraction stays right when the millisecond counter wraps: from 4294967200 to 250
    // is 346, which is past the limit of 300.
    if (!forced && now - lastPump_ <= 300)
        return;
    lastPump_ = now;
    if (!IsMainThread() || !GetEventsPumped() || !delegate_)
        return;
    delegate_->pumpCancelEvents();
}

CTaskQueues::~CTaskQueues() = default;

bool CTaskQueues::IsCancelled()
{
    return progress_ != nullptr && progress_->IsCancelled();
}

void CTaskQueues::ReportProgress(uint32_t packed)
{
    if (progress_ == nullptr)
        return;
    uint32_t done = packed & 0xFFFF;
    uint32_t total = packed >> 16;
    progress_->SetFraction(total != 0 ? static_cast<double>(done) / total : 0.0);
    // The answer is dropped; the call is made for its side effects, such as pumping display events
    // or passing a cancel to children.
    progress_->IsCancelled();
}

uint32_t CTaskQueues::GetPackedProgress()
{
    return lastReported_;
}

void CTaskQueues::SetTotal(uint16_t total)
{
    total_ = total;
    span_ = total;
    base_ = 0;
}

void CTaskQueues::SetProgressRange(uint16_t from, uint16_t to)
{
    base_ = from;
    span_ = static_cast<uint16_t>(to - from);
    Report(std::min<uint32_t>(from, total_));
}

void CTaskQueues::AdvanceProgress(uint16_t n)
{
    // Counts from the base, not from the last report: with base 10 and total 50, calls with 5 and
    // then 7 report 15 and 17.
    Report(std::min<uint32_t>(uint32_t(base_) + n, total_));
}

void CTaskQueues::ReadProgress(uint16_t& done, uint16_t& total)
{
    lastRead_ = GetPackedProgress();
    done = static_cast<uint16_t>(lastRead_ & 0xFFFF);
    total = static_cast<uint16_t>(lastRead_ >> 16);
}

void CTaskQueues::Report(uint32_t done)
{
    // Total sits in the high half and done in the low half: 3 of 10 is 655363. Both callers cap
    // done at the total, so it fits in 16 bits.
    uint32_t packed = uint32_t(total_) * 65536u + done;
    if (packed == lastReported_)
        return;
    lastReported_ = packed;
    ReportProgress(packed);
}
