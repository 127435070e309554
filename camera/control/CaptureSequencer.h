#pragma once
// CCaptureSequencer: runs a capture sequence, a named list of steps that each shift the
// aperture and the exposure time from their values at the start (in camera value steps of
// 1/12 stop) and take one picture. The list runs once or repeats at an interval, after an
// optional pre-delay. Sequences are kept as "Capture Sequences" presets; the current one in
// the preferences under "CaptureSequence", which its owner reads and writes.
//
// Everything runs on the main thread: the owner's calls and the task manager's delayed
// actions, which fire on the main run loop. No lock is taken.

#include "core/foundation/ResultCode.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CKeyCoder;
class CPresetHandler;
class CTaskManager;

/// What the sequencer needs of its owner (the capture flow): its camera proxy and its task
/// manager.
class CCaptureSequencerOwner {
public:
    virtual ~CCaptureSequencerOwner();
    virtual bool IsReadyToCapture(bool quiet, int32_t captureType) = 0;
    virtual bool CanCaptureFromCamera() = 0;
    /// Packed F-number.
    virtual uint32_t GetAperture() = 0;
    virtual void SetAperture(uint32_t aperture) = 0;
    /// Packed exposure time in seconds.
    virtual uint32_t GetShutter() = 0;
    virtual void SetShutter(uint32_t shutter) = 0;
    virtual int32_t GetCaptureType() = 0;
    /// The task manager whose delayed actions time the sequence; null stops nothing but
    /// schedules nothing either (logged).
    virtual CTaskManager* GetTaskManager() = 0;
};

/// One step: aperture and exposure-time changes in camera codes, subtracted from the codes
/// of the values at the start.
struct sCaptureStep {
    int32_t DeltaAperture = 0;
    int32_t DeltaShutter = 0;
    bool operator==(const sCaptureStep&) const = default;
};

class CCaptureSequencer {
public:
    enum eState : uint32_t {
        kIdle = 0,
        kPreDelay = 1,
        kRunning = 2,
        kWaitingForRepeat = 3,
        kPaused = 4,
        kCancelled = 5,
        kFailed = 6,
        kFinished = 7,
    };
    using StateCallback = void (*)(void* context, uint64_t step, int32_t repeatsRemaining, uint32_t state);
    using TriggerCallback = ResultCode (*)(void* context);
    using StateFunction = std::function<void(uint64_t step, int32_t repeatsRemaining, uint32_t state)>;

    static constexpr const char* kPresetKind = "Capture Sequences";
    static constexpr uint32_t kRetryMs = 300;
    static constexpr uint32_t kTickMs = 1000;

    /// The owner is not owned. Creates the preset list; idle, no steps, no callbacks.
    explicit CCaptureSequencer(CCaptureSequencerOwner* owner, StateFunction stateFunction = nullptr);
    CCaptureSequencer(const CCaptureSequencer&) = delete;
    CCaptureSequencer& operator=(const CCaptureSequencer&) = delete;
    /// Cancels the delayed actions still pending.
    virtual ~CCaptureSequencer();

    void Encode(CKeyCoder& coder) const;
    /// A new coder from the stream factory holding the keyed form; null without a factory.
    std::unique_ptr<CKeyCoder> ToKeyCoder() const;
    void Decode(CKeyCoder& coder);
    void LoadPreset(int32_t index);
    ResultCode LoadPresetByName(const std::string& name);
    ResultCode SaveAs(const std::string& name);
    ResultCode SavePreset(int32_t index);

    void InsertStep(const sCaptureStep& step, int64_t index);
    void RemoveStep(int64_t index);
    void SetStep(int64_t index, const sCaptureStep& step);
    std::optional<sCaptureStep> GetStep(int64_t index) const;
    size_t StepCount() const { return steps_.size(); }
    void ClearSteps() { steps_.clear(); }

    ResultCode ToggleRun();
    ResultCode Stop();
    void OnCaptureDone(ResultCode result);
    std::string StatusText() const;
    std::string ShortStatus() const;
    bool IsReadyToCapture();
    bool CanCapture();

    void SetStateCallback(StateCallback callback, void* context)
    {
        stateCallback_ = callback;
        stateContext_ = context;
    }
    void SetTriggerCallback(TriggerCallback callback, void* context)
    {
        triggerCallback_ = callback;
        triggerContext_ = context;
    }

    const std::string& GetName() const { return name_; }
    void SetName(const std::string& name) { name_ = name; }
    uint32_t GetState() const { return state_; }
    uint64_t GetCurrentStep() const { return currentStep_; }
    int32_t GetRepeatsRemaining() const { return repeatsRemaining_; }
    uint32_t GetPreDelay() const { return preDelay_; }
    void SetPreDelay(uint32_t seconds) { preDelay_ = seconds; }
    uint32_t GetRepeatCount() const { return repeatCount_; }
    void SetRepeatCount(uint32_t count) { repeatCount_ = count < 1 ? 1 : count; }
    uint32_t GetRepeatInterval() const { return repeatInterval_; }
    void SetRepeatInterval(uint32_t seconds) { repeatInterval_ = seconds; }
    CPresetHandler* GetPresets() const { return presets_.get(); }
    /// The millisecond clock the waits are measured with; the monotonic clock by default.
    void SetClock(std::function<uint64_t()> clock) { clock_ = std::move(clock); }

private:
    enum eStartAction { kBeginRunAction, kRetryStartStep, kRetryTrigger, kRetryNextStep };

    void SequenceChanged();
    void Notify();
    void CancelActions();
    void ScheduleAt(uint64_t time);
    void BeginRun();
    ResultCode StartStep();
    ResultCode Trigger();
    ResultCode ContinueAfterCapture();
    ResultCode NextStep();
    ResultCode Finish(ResultCode result);
    /// Replaces the start action by one that runs `what` every 300 ms while it keeps
    /// returning `again`.
    void Retry(eStartAction what);
    bool CaptureTypeAsksCamera();
    uint32_t SecondsToNextStart() const;
    static void StartActionFired(void* data, bool* again);
    static void TickFired(void* data, bool* again);
    uint64_t Now() const;

    std::vector<sCaptureStep> steps_;
    std::string name_;
    uint64_t currentStep_ = 0;
    uint32_t state_ = kIdle;
    uint32_t pausedState_ = kIdle;
    bool capturePending_ = false;
    int32_t baseAperture_ = 0;
    int32_t baseShutter_ = 0;
    int32_t appliedApertureDelta_ = 0;
    int32_t appliedShutterDelta_ = 0;
    uint64_t repeatStart_ = 0;
    uint64_t nextStart_ = 0;
    uint32_t preDelay_ = 0;
    uint32_t repeatInterval_ = 0;
    uint32_t repeatCount_ = 1;
    int32_t repeatsRemaining_ = 0;
    int32_t startAction_ = 0;
    int32_t tickAction_ = 0;
    eStartAction startKind_ = kBeginRunAction;
    std::unique_ptr<CPresetHandler> presets_;
    CCaptureSequencerOwner* owner_ = nullptr;
    StateCallback stateCallback_ = nullptr;
    void* stateContext_ = nullptr;
    TriggerCallback triggerCallback_ = nullptr;
    void* triggerContext_ = nullptr;
    StateFunction stateFunction_;
    std::function<uint64_t()> clock_;
};
