/*
 * Runs a list of capture steps as a timed, repeatable sequence, each step shifting aperture and
 * shutter from the values read at the start. ToggleRun starts, pauses and resumes it; ScheduleAt
 * waits out a delay and BeginRun opens a pass. StartStep then sets the exposure and Trigger
 * requests the capture, whose end must be reported through OnCaptureDone to reach NextStep. Finish
 * restores the exposure and ends the sequence or schedules the next pass. Delayed actions of the
 * task manager do the waiting, and state_ decides what a late action or answer may still do.
 */
#include "camera/control/CaptureSequencer.h"

#include "camera/link/CameraValueCodes.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/KeyCoder.h"
#include "core/foundation/MessageFactory.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/TaskManager.h"
#include "core/foundation/TimeLine.h"
#include "core/records/PresetHandler.h"

#include <algorithm>

namespace {

// Encode and Decode share these keys, so renaming one makes presets saved earlier load without
// that value.
constexpr const char* kNameKey = "Name";
constexpr const char* kPreDelayKey = "PreDelay";
constexpr const char* kRepeatCountKey = "RepeatCount";
constexpr const char* kRepeatIntervalKey = "RepeatInterval";
constexpr const char* kStepsKey = "Steps";
constexpr const char* kDeltaApertureKey = "DeltaAperture";
constexpr const char* kDeltaShutterKey = "DeltaShutter";
// Defined with the keys of the sequence; the sequencer itself does not use it.
[[maybe_unused]] constexpr const char* kDelayKey = "Delay";

std::string Message(const char* key)
{
    return gMessageFactory ? gMessageFactory->GetMessage(key, -1) : std::string();
}

}  // namespace

CCaptureSequencerOwner::~CCaptureSequencerOwner() = default;

CCaptureSequencer::CCaptureSequencer(CCaptureSequencerOwner* owner, StateFunction stateFunction)
    : presets_(std::make_unique<CPresetHandler>(kPresetKind)), owner_(owner), stateFunction_(std::move(stateFunction))
{
}

CCaptureSequencer::~CCaptureSequencer()
{
    // The delayed actions carry this object as their data pointer, so none may outlive it.
    CancelActions();
}

// Milliseconds, from clock_ when one is set. Start times and delays are computed from this one
// source, so they stay comparable.
uint64_t CCaptureSequencer::Now() const
{
    return clock_ ? clock_() : GetAbsoluteMilliseconds();
}

void CCaptureSequencer::Encode(CKeyCoder& coder) const
{
    coder.SetString(kNameKey, name_);
    coder.SetInt(kPreDelayKey, static_cast<int32_t>(preDelay_));
    coder.SetInt(kRepeatCountKey, static_cast<int32_t>(repeatCount_));
    coder.SetInt(kRepeatIntervalKey, static_cast<int32_t>(repeatInterval_));
    if (!gStreamFactory)
        return;
    // The coder array takes plain pointers; owned keeps the step coders alive until SetCoderArray
    // has returned.
    std::vector<std::unique_ptr<CKeyCoder>> owned;
    std::vector<CKeyCoder*> coders;
    for (const sCaptureStep& step : steps_) {
        std::unique_ptr<CKeyCoder> item = gStreamFactory->NewKeyCoder(nullptr, 0);
        if (!item)
            continue;
        item->SetInt(kDeltaApertureKey, step.DeltaAperture);
        item->SetInt(kDeltaShutterKey, step.DeltaShutter);
        coders.push_back(item.get());
        owned.push_back(std::move(item));
    }
    coder.SetCoderArray(kStepsKey, coders);
}

std::unique_ptr<CKeyCoder> CCaptureSequencer::ToKeyCoder() const
{
    if (!gStreamFactory)
        return nullptr;
    std::unique_ptr<CKeyCoder> coder = gStreamFactory->NewKeyCoder(nullptr, 0);
    if (coder)
        Encode(*coder);
    return coder;
}

// Replaces the whole sequence. Negative times become 0 and a repeat count below 1 becomes 1, so
// ToggleRun, which subtracts one for the first pass, never starts with a negative remainder.
void CCaptureSequencer::Decode(CKeyCoder& coder)
{
    name_ = coder.GetString(kNameKey);
    preDelay_ = static_cast<uint32_t>(std::max(0, coder.GetInt(kPreDelayKey)));
    const int32_t count = coder.GetInt(kRepeatCountKey);
    repeatCount_ = count < 1 ? 1 : static_cast<uint32_t>(count);
    repeatInterval_ = static_cast<uint32_t>(std::max(0, coder.GetInt(kRepeatIntervalKey)));
    steps_.clear();
    for (const std::unique_ptr<CKeyCoder>& item : coder.GetCoderArray(kStepsKey)) {
        if (item)
            steps_.push_back({item->GetInt(kDeltaApertureKey), item->GetInt(kDeltaShutterKey)});
    }
    SequenceChanged();
}

void CCaptureSequencer::LoadPreset(int32_t index)
{
    if (CKeyCoder* coder = presets_->GetPresetArchive(index))
        Decode(*coder);
}

// An unknown name or a preset without an archive gives kVarERROR and leaves the current sequence
// as it was.
ResultCode CCaptureSequencer::LoadPresetByName(const std::string& name)
{
    CPresetItem* preset = presets_->FindPreset(name);
    CKeyCoder* coder = preset ? preset->GetArchive() : nullptr;
    if (!coder)
        return kVarERROR;
    Decode(*coder);
    return kVarOK;
}

ResultCode CCaptureSequencer::SaveAs(const std::string& name)
{
    // Set before encoding, so that the stored archive carries the new name too.
    name_ = name;
    std::unique_ptr<CKeyCoder> coder = ToKeyCoder();
    if (!coder)
        return kVarERROR;
    return presets_->AddPreset(name, std::move(coder)) == CPresetHandler::kNoPreset ? kVarERROR : kVarOK;
}

ResultCode CCaptureSequencer::SavePreset(int32_t index)
{
    // Factory presets come first and cannot be overwritten: with 3 factory presets among 5, only
    // indices 3 and 4 pass. The comparison is signed, so a negative index is refused as well.
    if (index < static_cast<int64_t>(presets_->GetFactoryCount()) ||
        index >= static_cast<int64_t>(presets_->GetPresetCount()))
        return kVarInvalidParam;
    std::unique_ptr<CKeyCoder> coder = ToKeyCoder();
    if (!coder)
        return kVarERROR;
    return presets_->UpdatePreset(index, std::move(coder));
}

void CCaptureSequencer::InsertStep(const sCaptureStep& step, int64_t index)
{
    // -1 appends; an index equal to the step count is valid too and also lands at the end.
    if (index == -1)
        steps_.push_back(step);
    else if (index >= 0 && index <= static_cast<int64_t>(steps_.size()))
        steps_.insert(steps_.begin() + index, step);
    SequenceChanged();
}

void CCaptureSequencer::RemoveStep(int64_t index)
{
    if (index < 0 || index >= static_cast<int64_t>(steps_.size()))
        return;
    steps_.erase(steps_.begin() + index);
    SequenceChanged();
}

void CCaptureSequencer::SetStep(int64_t index, const sCaptureStep& step)
{
    if (index < 0 || index >= static_cast<int64_t>(steps_.size()))
        return;
    steps_[static_cast<size_t>(index)] = step;
    SequenceChanged();
}

std::optional<sCaptureStep> CCaptureSequencer::GetStep(int64_t index) const
{
    if (index < 0 || index >= static_cast<int64_t>(steps_.size()))
        return std::nullopt;
    return steps_[static_cast<size_t>(index)];
}

// An edit after a sequence has ended returns it to idle, which clears the old outcome from the
// status. During a run the edit stays in force and is only logged, so the step bounds are checked
// again in StartStep and NextStep.
void CCaptureSequencer::SequenceChanged()
{
    if (state_ == kCancelled || state_ == kFailed || state_ == kFinished) {
        state_ = kIdle;
        Notify();
    } else if (state_ != kIdle) {
        DebugLog("Sequence changed during execution");
    }
}

void CCaptureSequencer::Notify()
{
    // The function object takes precedence; the plain callback is called only when no function was
    // given.
    if (stateFunction_)
        stateFunction_(currentStep_, repeatsRemaining_, state_);
    else if (stateCallback_)
        stateCallback_(stateContext_, currentStep_, repeatsRemaining_, state_);
}

bool CCaptureSequencer::IsReadyToCapture()
{
    return owner_ && owner_->IsReadyToCapture(false, owner_->GetCaptureType());
}

bool CCaptureSequencer::CanCapture()
{
    return owner_ && owner_->CanCaptureFromCamera();
}

// For types 1, 2 and 7 the answer is false, and StartStep and ContinueAfterCapture then go through
// a delayed retry instead of acting at once.
bool CCaptureSequencer::CaptureTypeAsksCamera()
{
    const int32_t type = owner_ ? owner_->GetCaptureType() : 0;
    return type != 1 && type != 2 && type != 7;
}

ResultCode CCaptureSequencer::ToggleRun()
{
    switch (state_) {
    case kIdle:
    case kCancelled:
    case kFailed:
    case kFinished:
        if (!IsReadyToCapture() || steps_.empty())
            return kVarERROR;
        // Counts the passes after the current one: a repeat count of 3 starts with 2 remaining.
        repeatsRemaining_ = static_cast<int32_t>(repeatCount_) - 1;
        currentStep_ = 0;
        // The deltas of all steps are applied to these values, and Finish sets them again.
        baseAperture_ = static_cast<int32_t>(owner_->GetAperture());
        baseShutter_ = static_cast<int32_t>(owner_->GetShutter());
        // A start time of 0 is already past, so without a pre-delay ScheduleAt begins the run at
        // once.
        nextStart_ = 0;
        if (preDelay_ != 0) {
            state_ = kPreDelay;
            nextStart_ = static_cast<uint64_t>(preDelay_) * 1000 + Now();
        }
        ScheduleAt(nextStart_);
        return kVarOK;
    case kPaused:
        // The start time was kept during the pause: a wait that ran out meanwhile begins its pass
        // immediately, otherwise only the rest is waited for.
        state_ = pausedState_;
        if (state_ == kPreDelay || state_ == kWaitingForRepeat) {
            ScheduleAt(nextStart_);
        } else if (state_ == kRunning) {
            // The capture requested before the pause is still out; OnCaptureDone will carry the
            // sequence on, and advancing here as well would skip a step.
            if (capturePending_)
                return kVarOK;
            return ContinueAfterCapture();
        } else {
            DebugLog("Unexpected state %ld", static_cast<long>(state_));
        }
        return kVarOK;
    case kPreDelay:
    case kRunning:
    case kWaitingForRepeat:
        // Only the delayed actions are cancelled. A capture already requested goes on, and its end
        // is noted through capturePending_ while NextStep refuses to advance in the paused state.
        CancelActions();
        pausedState_ = state_;
        state_ = kPaused;
        Notify();
        return kVarOK;
    default:
        return kVarOK;
    }
}

void CCaptureSequencer::CancelActions()
{
    CTaskManager* manager = owner_ ? owner_->GetTaskManager() : nullptr;
    if (manager) {
        if (startAction_ != 0)
            manager->CancelDelayedAction(startAction_);
        if (tickAction_ != 0)
            manager->CancelDelayedAction(tickAction_);
    }
    startAction_ = 0;
    tickAction_ = 0;
}

// Begins the run once time (ms on the Now clock) is reached, directly when it has passed.
// Otherwise one action fires at the start time while a repeating tick lets listeners refresh their
// countdown; earlier actions are cancelled first, so two starts never compete.
void CCaptureSequencer::ScheduleAt(uint64_t time)
{
    CancelActions();
    const uint64_t now = Now();
    if (now >= time) {
        BeginRun();
        return;
    }
    CTaskManager* manager = owner_ ? owner_->GetTaskManager() : nullptr;
    if (!manager) {
        DebugLog("Error! CCaptureSequencer::ScheduleAt() no task manager");
        return;
    }
    tickAction_ = manager->AddDelayedAction(kTickMs, true, &CCaptureSequencer::TickFired, this);
    startKind_ = kBeginRunAction;
    startAction_ = manager->AddDelayedAction(static_cast<uint32_t>(time - now), false,
                                             &CCaptureSequencer::StartActionFired, this);
}

void CCaptureSequencer::TickFired(void* data, bool* again)
{
    // After the wait ends, the tick still notifies once, sees the changed state and ends itself.
    auto* self = static_cast<CCaptureSequencer*>(data);
    self->Notify();
    *again = self->state_ == kPreDelay || self->state_ == kWaitingForRepeat;
    if (!*again)
        self->tickAction_ = 0;
}

void CCaptureSequencer::StartActionFired(void* data, bool* again)
{
    auto* self = static_cast<CCaptureSequencer*>(data);
    *again = false;
    // Remembered because the call below may cancel this action or put another in its place.
    const int32_t firing = self->startAction_;
    switch (self->startKind_) {
    case kBeginRunAction:
        // Cleared first because this action fires once: a Retry inside BeginRun must not cancel
        // the action that is still executing.
        self->startAction_ = 0;
        self->BeginRun();
        return;
    case kRetryStartStep:
        *again = self->StartStep() == kErrorCameraNotReady;
        break;
    case kRetryTrigger:
        *again = self->Trigger() == kBusyCaptureInProgress;
        break;
    case kRetryNextStep:
        *again = self->NextStep() == kErrorCameraNotReady;
        break;
    }
    // A step may have replaced this action by a new one: then this one ends and the new one
    // is kept.
    if (self->startAction_ != firing)
        *again = false;
    else if (!*again)
        self->startAction_ = 0;
}

// Repeats the given operation every kRetryMs until StartActionFired ends it. startKind_ is shared
// by all start actions, so the previous one is cancelled before the kind changes.
void CCaptureSequencer::Retry(eStartAction what)
{
    CTaskManager* manager = owner_ ? owner_->GetTaskManager() : nullptr;
    if (manager && startAction_ != 0)
        manager->CancelDelayedAction(startAction_);
    startAction_ = 0;
    if (!manager) {
        DebugLog("Error! CCaptureSequencer::Retry() no task manager");
        return;
    }
    startKind_ = what;
    startAction_ = manager->AddDelayedAction(kRetryMs, true, &CCaptureSequencer::StartActionFired, this);
}

void CCaptureSequencer::BeginRun()
{
    if (state_ == kPaused)
        return;
    state_ = kRunning;
    currentStep_ = 0;
    // Taken before the first step, so the repeat interval runs from start to start of the passes.
    repeatStart_ = Now();
    // The owner holds the base exposure at this point, so a first step with zero deltas sends no
    // setting.
    appliedApertureDelta_ = 0;
    appliedShutterDelta_ = 0;
    if (StartStep() == kErrorCameraNotReady)
        Retry(kRetryStartStep);
}

// Returns kErrorCameraNotReady before touching anything, so the caller can simply try again.
// kBusyCaptureInProgress means the exposure is set and a retry of the trigger alone is scheduled.
ResultCode CCaptureSequencer::StartStep()
{
    // Reached when the steps were removed during a delay; the sequence then fails.
    if (currentStep_ >= steps_.size()) {
        DebugLog("CCaptureSequencer::StartStep");
        return Finish(kVarERROR);
    }
    if (!IsReadyToCapture()) {
        DebugLog("CCaptureSequencer::StartStep busy");
        return kErrorCameraNotReady;
    }
    Notify();
    const sCaptureStep& step = steps_[currentStep_];
    if (step.DeltaAperture != appliedApertureDelta_) {
        // Deltas count from the base and do not add up over the steps: with base code 40, steps of
        // 3 and 5 give codes 37 and 35. An unchanged delta is not sent again.
        const int32_t code = FNumberToApertureCode(static_cast<uint32_t>(baseAperture_)) - step.DeltaAperture;
        owner_->SetAperture(ApertureCodeToFNumber(code));
        appliedApertureDelta_ = step.DeltaAperture;
    }
    if (step.DeltaShutter != appliedShutterDelta_) {
        const int32_t code = ExposureTimeToShutterCode(static_cast<uint32_t>(baseShutter_)) - step.DeltaShutter;
        owner_->SetShutter(ShutterCodeToExposureTime(code));
        appliedShutterDelta_ = step.DeltaShutter;
    }
    if (CaptureTypeAsksCamera() && owner_->CanCaptureFromCamera()) {
        const ResultCode result = Trigger();
        if (result != kBusyCaptureInProgress)
            return result;
    }
    Retry(kRetryTrigger);
    return kBusyCaptureInProgress;
}

// A busy answer leaves the sequence running for another try; any other error, or a missing
// callback, ends it as failed.
ResultCode CCaptureSequencer::Trigger()
{
    const ResultCode result = triggerCallback_ ? triggerCallback_(triggerContext_) : kVarERROR;
    if (!IsResultError(result))
        capturePending_ = true;
    if (IsResultError(result) && result != kBusyCaptureInProgress)
        Finish(kVarERROR);
    return result;
}

void CCaptureSequencer::OnCaptureDone(ResultCode result)
{
    capturePending_ = false;
    // A capture may finish after the sequence was stopped; its result no longer matters.
    if (state_ == kIdle || state_ == kCancelled || state_ == kFailed || state_ == kFinished)
        return;
    if (IsResultError(result))
        Finish(result);
    else
        ContinueAfterCapture();
}

ResultCode CCaptureSequencer::ContinueAfterCapture()
{
    if (CaptureTypeAsksCamera() && owner_->CanCaptureFromCamera()) {
        const ResultCode result = NextStep();
        if (result != kErrorCameraNotReady)
            return result;
    }
    Retry(kRetryNextStep);
    return kVarOK;
}

ResultCode CCaptureSequencer::NextStep()
{
    if (state_ != kRunning)
        return kVarOK;
    // Tested before the step index moves, so repeated attempts do not skip steps.
    if (!IsReadyToCapture()) {
        DebugLog("CCaptureSequencer::NextStep busy");
        return kErrorCameraNotReady;
    }
    ++currentStep_;
    if (currentStep_ >= steps_.size()) {
        Finish(kVarOK);
        return kVarOK;
    }
    // The index has moved on, so only StartStep may be retried. kVarOK keeps the callers from
    // repeating NextStep, which would advance twice.
    if (StartStep() == kErrorCameraNotReady)
        Retry(kRetryStartStep);
    return kVarOK;
}

// Ends a pass, or the whole sequence on an error. With a repeat count of 3, the remainder goes 2,
// 1, 0 and the third pass ends in kFinished.
ResultCode CCaptureSequencer::Finish(ResultCode result)
{
    CancelActions();
    if (owner_) {
        owner_->SetAperture(static_cast<uint32_t>(baseAperture_));
        owner_->SetShutter(static_cast<uint32_t>(baseShutter_));
    }
    appliedApertureDelta_ = 0;
    appliedShutterDelta_ = 0;
    if (IsResultError(result)) {
        currentStep_ = steps_.size();
        repeatsRemaining_ = 0;
        state_ = result == kVarCancel ? kCancelled : kFailed;
    } else if (repeatsRemaining_ <= 0) {
        state_ = kFinished;
    } else {
        state_ = kWaitingForRepeat;
        --repeatsRemaining_;
    }
    Notify();
    // Tested after Notify, so a listener that stops or pauses the sequence in its callback
    // prevents the next pass from being scheduled.
    if (state_ == kWaitingForRepeat) {
        // With an interval of 10 s, a pass of 4 s is followed by a wait of 6 s; one of 12 s is
        // followed by the next pass at once.
        nextStart_ = repeatStart_ + static_cast<uint64_t>(repeatInterval_) * 1000;
        ScheduleAt(nextStart_);
    }
    return result;
}

ResultCode CCaptureSequencer::Stop()
{
    Finish(kVarCancel);
    return kVarOK;
}

uint32_t CCaptureSequencer::SecondsToNextStart() const
{
    // Signed, so a start time already past gives a negative rest instead of a huge one. Rounded to
    // the nearest second but at least 1: 2600 ms gives 3, 300 ms gives 1.
    const int64_t left = static_cast<int64_t>(nextStart_) - static_cast<int64_t>(Now());
    const int64_t seconds = (left + 500) / 1000;
    return seconds < 1 ? 1 : static_cast<uint32_t>(seconds);
}

std::string CCaptureSequencer::StatusText() const
{
    switch (state_) {
    case kIdle: return {};
    case kPreDelay: return Message("Seq#4") + std::to_string(SecondsToNextStart()) + "s";
    case kRunning:
        if (repeatCount_ < 2)
            return Message("Seq#0");
        if (!gMessageFactory)
            return {};
        return gMessageFactory->GetScriptMessage(
            46, std::vector<std::string>{std::to_string(static_cast<int64_t>(repeatCount_) - repeatsRemaining_),
                                         std::to_string(repeatCount_)});
    case kWaitingForRepeat: return Message("Seq#5") + std::to_string(SecondsToNextStart()) + "s";
    case kPaused: return Message("Seq#2");
    case kCancelled: return Message("Seq#1");
    case kFailed: return Message("Seq#6");
    case kFinished: return Message("Seq#3");
    default:
        DebugLog("CCaptureSequencer::StatusText unexpected state %ld", static_cast<long>(state_));
        return {};
    }
}

std::string CCaptureSequencer::ShortStatus() const
{
    std::string counter;
    // The number of the pass: 3 repeats with 2 remaining read 1/3. While waiting, Finish has
    // already lowered the remainder, so the pass about to start is shown.
    if (repeatCount_ > 1)
        counter = std::to_string(static_cast<int64_t>(repeatCount_) - repeatsRemaining_) + "/" +
                  std::to_string(repeatCount_);
    switch (state_) {
    case kRunning: return counter;
    case kPaused: return Message("Seq#2");
    case kPreDelay:
    case kWaitingForRepeat: {
        std::string text = std::to_string(SecondsToNextStart()) + "s";
        return repeatCount_ >= 2 ? counter + " " + text : text;
    }
    default: return {};
    }
}
