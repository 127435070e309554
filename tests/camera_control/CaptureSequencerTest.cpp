// The capture sequencer over a scripted camera proxy and a task manager whose delayed
// actions the test fires by hand: runs, repeats, pauses, failures, edits, texts and the
// keyed form as Python's plistlib reads it.
#include "camera/control/CaptureSequencer.h"

#include "camera/link/CameraValueCodes.h"
#include "core/foundation/KeyCoder.h"
#include "core/foundation/MessageFactory.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/TaskManagerMac.h"
#include "core/records/PresetHandler.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace {

// Puts the numerator in the upper 16 bits and the denominator in the lower 16, so Packed(1, 125)
// is 65536 + 125 = 65661. The denominator must stay below 65536, or its high bits would mix with
// the numerator.
constexpr uint32_t Packed(uint32_t numerator, uint32_t denominator)
{
    return numerator << 16 | denominator;
}

/// Delayed actions kept until the test fires them.
class CManualTaskManager : public CTaskManagerMac {
public:
    struct sAction {
        uint32_t delay;
        bool repeat;
        DelayedCallback callback;
        void* data;
    };
    int32_t AddDelayedAction(uint32_t delayMs, bool repeat, DelayedCallback callback, void* data) override
    {
        // Ids count up from 1 and are not reused, so 0 stays free as Find's "none", and a test can
        // tell an action that stayed pending from a new one with the same delay.
        actions[next] = {delayMs, repeat, callback, data};
        return next++;
    }
    // erase gives the number of entries removed, 0 or 1, so cancelling an unknown or already
    // finished id reports an error.
    ResultCode CancelDelayedAction(int32_t token) override { return actions.erase(token) ? kVarOK : kVarERROR; }

    /// The id of the pending action with this delay and repeat flag; 0 when none.
    int32_t Find(uint32_t delay, bool repeat) const
    {
        // The map is ordered by id, so of several matching actions the oldest is found.
        for (const auto& [id, action] : actions) {
            if (action.delay == delay && action.repeat == repeat)
                return id;
        }
        return 0;
    }
    /// Runs the action once; it stays pending only when it repeats and asks again.
    void Fire(int32_t id)
    {
        const auto it = actions.find(id);
        ASSERT_NE(it, actions.end()) << "no pending action " << id;
        // Copied because the callback may cancel this same action, which would leave the iterator
        // dangling.
        const sAction action = it->second;
        // Starts false, so a repeating action whose callback does not write the flag is dropped
        // after this run.
        bool again = false;
        action.callback(action.data, &again);
        if (actions.count(id) && (!action.repeat || !again))
            actions.erase(id);
    }

    std::map<int32_t, sAction> actions;
    int32_t next = 1;
};

// Plays the camera side from plain fields: a test sets what the getters answer, and the setters
// both store the value and append it to a history.
class CTestOwner : public CCaptureSequencerOwner {
public:
    bool IsReadyToCapture(bool, int32_t) override { return ready; }
    bool CanCaptureFromCamera() override { return canCapture; }
    uint32_t GetAperture() override { return aperture; }
    void SetAperture(uint32_t value) override
    {
        aperture = value;
        apertureSets.push_back(value);
    }
    uint32_t GetShutter() override { return shutter; }
    void SetShutter(uint32_t value) override
    {
        shutter = value;
        shutterSets.push_back(value);
    }
    int32_t GetCaptureType() override { return captureType; }
    CTaskManager* GetTaskManager() override { return &manager; }

    bool ready = true;
    bool canCapture = true;
    uint32_t aperture = Packed(8, 1);
    uint32_t shutter = Packed(1, 125);
    int32_t captureType = 0;
    std::vector<uint32_t> apertureSets;
    std::vector<uint32_t> shutterSets;
    // The sequencer gets a pointer to this member, so the owner has to outlive any sequencer built
    // on it.
    CManualTaskManager manager;
};

// Returns a value so that it can initialise a fixture member, which makes it run before the
// sequencer member is constructed.
bool InitFactories()
{
    InitStreamFactory();
    CreateMessageFactory();
    return true;
}

class SequencerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Time stands still unless a test adds to now, which counts milliseconds; firing an action
        // does not move it.
        sequencer.SetClock([this] { return now; });
        sequencer.SetTriggerCallback(&SequencerTest::Trigger, this);
        sequencer.SetStateCallback(&SequencerTest::State, this);
    }
    static ResultCode Trigger(void* context)
    {
        auto* self = static_cast<SequencerTest*>(context);
        // Counted before the result is returned, so busy and failing triggers count as well.
        ++self->triggers;
        return self->triggerResult;
    }
    static void State(void* context, uint64_t, int32_t, uint32_t state)
    {
        static_cast<SequencerTest*>(context)->states.push_back(state);
    }

    // The presets find their folders through the factory, so it comes first.
    const bool factories = InitFactories();
    uint64_t now = 100000;
    int triggers = 0;
    ResultCode triggerResult = kVarOK;
    std::vector<uint32_t> states;
    // Declared before the sequencer, hence built before it and destroyed after it.
    CTestOwner owner;
    CCaptureSequencer sequencer{&owner};
};

TEST_F(SequencerTest, RepeatCountZeroRunsOnce)
{
    std::unique_ptr<CKeyCoder> coder = gStreamFactory->NewKeyCoder(nullptr, 0);
    coder->SetString("Name", "Twice");
    coder->SetInt("RepeatCount", 0);
    std::unique_ptr<CKeyCoder> a = gStreamFactory->NewKeyCoder(nullptr, 0);
    a->SetInt("DeltaAperture", 0);
    a->SetInt("DeltaShutter", 0);
    std::unique_ptr<CKeyCoder> b = gStreamFactory->NewKeyCoder(nullptr, 0);
    b->SetInt("DeltaAperture", 0);
    b->SetInt("DeltaShutter", -12);
    // The array takes raw pointers; a and b keep the ownership and live until the test ends.
    coder->SetCoderArray("Steps", {a.get(), b.get()});
    sequencer.Decode(*coder);
    EXPECT_EQ(sequencer.GetRepeatCount(), 1u);
    ASSERT_EQ(sequencer.StepCount(), 2u);

    ASSERT_EQ(sequencer.ToggleRun(), kVarOK);
    EXPECT_EQ(sequencer.GetState(), CCaptureSequencer::kRunning) << "no pre-delay: at once";
    EXPECT_EQ(triggers, 1);
    // The test stands in for the camera's completion report; the next step is triggered within
    // this call, with no delayed action fired.
    sequencer.OnCaptureDone(kVarOK);
    EXPECT_EQ(triggers, 2);
    // Deltas are subtracted from the code: -12 gives code + 12, and 12 codes make one stop. The
    // expected value goes through the same code conversion because the result is the value of a
    // code, not an exact doubling of 1/125.
    EXPECT_EQ(owner.shutter, ShutterCodeToExposureTime(ExposureTimeToShutterCode(Packed(1, 125)) + 12))
        << "one stop longer";
    sequencer.OnCaptureDone(kVarOK);
    EXPECT_EQ(sequencer.GetState(), CCaptureSequencer::kFinished);
    EXPECT_EQ(owner.shutter, Packed(1, 125)) << "restored";
    EXPECT_TRUE(owner.manager.actions.empty());
    sequencer.OnCaptureDone(kVarOK);
    EXPECT_EQ(triggers, 2) << "nothing after the end";
    EXPECT_EQ(sequencer.StatusText(), "Sequence finished");
}

TEST_F(SequencerTest, PauseInThePreDelayAndResumeAfterIt)
{
    sequencer.InsertStep({0, 0}, -1);
    sequencer.SetPreDelay(5);
    ASSERT_EQ(sequencer.ToggleRun(), kVarOK);
    EXPECT_EQ(sequencer.GetState(), CCaptureSequencer::kPreDelay);
    // The pre-delay is set in seconds and scheduled in milliseconds: 5 becomes 5000. A separate
    // repeating action ticks each second beside it.
    EXPECT_NE(owner.manager.Find(5000, false), 0) << "the start action";
    const int32_t tick = owner.manager.Find(1000, true);
    ASSERT_NE(tick, 0);
    now += 1200;
    // 5000 - 1200 leaves 3800 ms, which the texts round up to 4 s.
    EXPECT_EQ(sequencer.StatusText(), "Sequence starts in 4s");
    EXPECT_EQ(sequencer.ShortStatus(), "4s");
    owner.manager.Fire(tick);
    EXPECT_TRUE(owner.manager.actions.count(tick)) << "ticks go on during the pre-delay";

    ASSERT_EQ(sequencer.ToggleRun(), kVarOK);
    EXPECT_EQ(sequencer.GetState(), CCaptureSequencer::kPaused);
    EXPECT_TRUE(owner.manager.actions.empty());
    EXPECT_EQ(sequencer.StatusText(), "Sequence paused");
    // The clock reaches 111200 while the start was due at 105000, so nothing of the delay is left
    // on resuming.
    now += 10000;
    ASSERT_EQ(sequencer.ToggleRun(), kVarOK);
    EXPECT_EQ(sequencer.GetState(), CCaptureSequencer::kRunning) << "past the pre-delay: the run starts at once";
    EXPECT_EQ(triggers, 1);
}

TEST_F(SequencerTest, FailedCaptureEndsInStateSixWithValuesRestored)
{
    // A step holds the aperture delta, then the shutter delta; position -1 appends.
    sequencer.InsertStep({12, 0}, -1);
    sequencer.InsertStep({24, 24}, -1);
    ASSERT_EQ(sequencer.ToggleRun(), kVarOK);
    EXPECT_EQ(owner.aperture, ApertureCodeToFNumber(FNumberToApertureCode(Packed(8, 1)) - 12));
    EXPECT_NE(owner.aperture, Packed(8, 1));
    // The first capture fails, so the second step's deltas are not applied and both values return
    // to those from before the run.
    sequencer.OnCaptureDone(kVarERROR);
    EXPECT_EQ(sequencer.GetState(), CCaptureSequencer::kFailed);
    EXPECT_EQ(owner.aperture, Packed(8, 1));
    EXPECT_EQ(owner.shutter, Packed(1, 125));
    EXPECT_EQ(sequencer.GetCurrentStep(), 2u);
    EXPECT_EQ(sequencer.StatusText(), "Sequence stopped by an error");

    // A trigger that fails ends the run the same way.
    triggerResult = kVarERROR;
    // Starts afresh from the failed state. The call itself still returns kVarOK; the trigger's
    // failure shows in the state alone.
    ASSERT_EQ(sequencer.ToggleRun(), kVarOK);
    EXPECT_EQ(sequencer.GetState(), CCaptureSequencer::kFailed);

    // Stop cancels.
    triggerResult = kVarOK;
    sequencer.ToggleRun();
    EXPECT_EQ(sequencer.Stop(), kVarOK);
    EXPECT_EQ(sequencer.GetState(), CCaptureSequencer::kCancelled);
}

TEST_F(SequencerTest, BusyCameraAndBusyTriggerAreRetried)
{
    sequencer.InsertStep({0, 0}, -1);
    // The run still starts, but instead of calling the trigger it schedules a 300 ms repeating
    // retry.
    owner.canCapture = false;
    ASSERT_EQ(sequencer.ToggleRun(), kVarOK);
    EXPECT_EQ(triggers, 0);
    const int32_t retry = owner.manager.Find(300, true);
    ASSERT_NE(retry, 0);
    triggerResult = kBusyCaptureInProgress;
    // canCapture is still false here, yet both fired retries reach the trigger, which is why the
    // count ends at 2.
    owner.manager.Fire(retry);
    EXPECT_TRUE(owner.manager.actions.count(retry)) << "busy: again";
    triggerResult = kVarOK;
    owner.manager.Fire(retry);
    // A successful trigger does not ask for another round, so the retry is gone.
    EXPECT_FALSE(owner.manager.actions.count(retry));
    EXPECT_EQ(triggers, 2);

    // Not ready at the start: "busy" and retried every 300 ms.
    sequencer.Stop();
    // Put back to true so that the refusal below can come from ready alone.
    owner.canCapture = true;
    owner.ready = false;
    EXPECT_EQ(sequencer.ToggleRun(), kVarERROR) << "a proxy that is not ready cannot start";
}

TEST_F(SequencerTest, RepeatsWaitForTheIntervalFromTheRepeatStart)
{
    sequencer.InsertStep({0, 0}, -1);
    sequencer.SetRepeatCount(3);
    sequencer.SetRepeatInterval(60);
    ASSERT_EQ(sequencer.ToggleRun(), kVarOK);
    EXPECT_EQ(sequencer.StatusText(), "Running sequence, repeat 1 of 3");
    EXPECT_EQ(sequencer.ShortStatus(), "1/3");
    now += 10000;
    sequencer.OnCaptureDone(kVarOK);
    EXPECT_EQ(sequencer.GetState(), CCaptureSequencer::kWaitingForRepeat);
    // The interval counts from the start of the repeat, not its end: 60000 - 10000 spent capturing
    // leaves 50000 ms.
    EXPECT_NE(owner.manager.Find(50000, false), 0) << "60 s from the repeat's start";
    // While waiting, the short text already names the coming repeat.
    EXPECT_EQ(sequencer.ShortStatus(), "2/3 50s");
    EXPECT_EQ(sequencer.StatusText(), "Next repeat in 50s");
    // The clock is not moved, so the action itself starts the repeat, without a second check of
    // the time.
    owner.manager.Fire(owner.manager.Find(50000, false));
    EXPECT_EQ(sequencer.GetState(), CCaptureSequencer::kRunning);
    EXPECT_EQ(triggers, 2);
}

TEST_F(SequencerTest, EditsResetAFinishedSequenceAndOnlyLogWhileRunning)
{
    sequencer.InsertStep({0, 0}, -1);
    sequencer.InsertStep({1, 1}, -1);
    sequencer.InsertStep({5, 5}, 9);
    EXPECT_EQ(sequencer.StepCount(), 2u) << "outside the list: ignored";
    // Position 0 inserts in front, giving {2, 2}, {0, 0}, {1, 1}; index 3 is then one past the end
    // and yields an empty optional.
    sequencer.InsertStep({2, 2}, 0);
    EXPECT_EQ(sequencer.GetStep(0), (sCaptureStep{2, 2}));
    EXPECT_FALSE(sequencer.GetStep(3).has_value());

    ASSERT_EQ(sequencer.ToggleRun(), kVarOK);
    sequencer.SetStep(1, {3, 3});
    EXPECT_TRUE(lgtest::LogContains("Sequence changed during execution"));
    EXPECT_EQ(sequencer.GetState(), CCaptureSequencer::kRunning);
    sequencer.Stop();
    // Drops the states of the run and the stop, so the comparison below sees just what RemoveStep
    // reports: a single change to idle.
    states.clear();
    sequencer.RemoveStep(0);
    EXPECT_EQ(sequencer.GetState(), CCaptureSequencer::kIdle);
    EXPECT_EQ(states, std::vector<uint32_t>{CCaptureSequencer::kIdle}) << "notified";
    sequencer.ClearSteps();
    EXPECT_EQ(sequencer.ToggleRun(), kVarERROR) << "no steps";
}

TEST_F(SequencerTest, KeyedFormAsPlistlibReadsIt)
{
    sequencer.SetPreDelay(3);
    sequencer.SetRepeatCount(2);
    sequencer.SetRepeatInterval(90);
    sequencer.InsertStep({12, -6}, -1);
    sequencer.InsertStep({0, 24}, -1);
    // The slash cannot stand in a file name, so the file gets a dash while the Name key keeps the
    // slash.
    ASSERT_EQ(sequencer.SaveAs("Bracket/Wide"), kVarOK);
    const std::string file = sequencer.GetPresets()->GetFolderSpec(false).GetFullPath() + "/Bracket-Wide.xml";
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    // An independent plist reader checks the key names, the integer values and the order of the
    // steps; it needs python3 on the path.
    const lgtest::CommandResult read = lgtest::RunCommand(
        "python3 -c \"import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb')); "
        "print(d['Name'], d['PreDelay'], d['RepeatCount'], d['RepeatInterval'], "
        "[(s['DeltaAperture'], s['DeltaShutter']) for s in d['Steps']])\" '" +
        file + "'");
    EXPECT_EQ(read.output, "Bracket/Wide 3 2 90 [(12, -6), (0, 24)]\n");

    CCaptureSequencer other(&owner);
    // Looked up by the file's name, with the dash; GetName then gives the stored one, with the
    // slash.
    EXPECT_EQ(other.LoadPresetByName("Bracket-Wide"), kVarOK);
    EXPECT_EQ(other.GetName(), "Bracket/Wide");
    EXPECT_EQ(other.GetStep(1), (sCaptureStep{0, 24}));
    EXPECT_EQ(other.LoadPresetByName("Missing"), kVarERROR);
    // Valid indexes run from 0 to the count - 1, so -1 and the count are the nearest invalid
    // values on either side.
    EXPECT_EQ(other.SavePreset(-1), kVarInvalidParam);
    EXPECT_EQ(other.SavePreset(static_cast<int32_t>(other.GetPresets()->GetPresetCount())), kVarInvalidParam);
    other.InsertStep({1, 1}, -1);
    const int32_t index = static_cast<int32_t>(other.GetPresets()->GetPresetCount()) - 1;
    // Overwrites the last preset with the two loaded steps plus the new one; the third sequencer
    // reads all 3 back.
    EXPECT_EQ(other.SavePreset(index), kVarOK);
    CCaptureSequencer third(&owner);
    third.LoadPreset(index);
    EXPECT_EQ(third.StepCount(), 3u);
}

}  // namespace
