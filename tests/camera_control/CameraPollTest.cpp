// The camera's event poll over the scripted device: the connection state machine, the
// pending-event flags, captures handed on by the fetcher and reported by the capture manager,
// the history, the camera clock and the remote-3FR hand-off.
#include "camera/control/Camera.h"

#include "camera/control/CaptureData.h"
#include "camera/control/CaptureFetcher.h"
#include "camera/control/CaptureFetcher3fr.h"
#include "camera/control/CaptureManager.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/SystemUtilities.h"
#include "core/foundation/TaskManagerMac.h"
#include "CameraFixture.h"
#include "HeldFetcher.h"
#include "FetcherCaptures.h"
#include "processing/core/ColorManager.h"
#include "support/DebugKeys.h"
#include "support/ScriptedFetchDevice.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace CameraDevice;
using lgtest::CameraFixture;
using lgtest::CTestCamera;
using lgtest::LogContains;
using lgtest::ScopedKeys;

// Polls the camera step by step on a simulated clock and compares the event numbers that come
// back. Many tests first bring the camera to its idle state, then replace its capture fetcher with
// a held one, and in some cases its capture manager with a scripted one, so that captures and
// previews appear when the test says so. Events show priority as well as content, since a poll
// returns one number and what it leaves pending comes out of a later poll. The fixture takes these
// parts down in the order of their dependence: manager, fetcher, device, camera.
int CountLogLines(const std::string& text)
{
    int count = 0;
    for (const std::string& line : gDebugManager->GetLogLines())
        count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
}

using lgtest::CHeldFetcher;

/// A capture manager whose ready capture and instant preview the test decides.
class CScriptedManager : public CameraControl::CCaptureManager {
public:
    CScriptedManager(CCamera* camera, CameraControl::CCaptureFetcher* fetcher, CTaskManager& tasks)
        : CCaptureManager(camera, fetcher, 1, tasks, nullptr, nullptr)
    {
    }
    int32_t CaptureAvailable(bool fromCapture) override
    {
        static_cast<void>(fromCapture);
        // Counts the calls, which lets a test see whether the poll handed a fetched capture on.
        ++available;
        return 0;
    }
    bool CaptureReady(int32_t& id, int32_t& count) override
    {
        // Zero means nothing is ready. Any other count is reported at each call under id 7 and is
        // not used up, so polls go on seeing the capture until the test changes readyCount.
        if (readyCount == 0)
            return false;
        id = 7;
        count = readyCount;
        return true;
    }
    bool InstantPreviewAvailable(int32_t shotMode, int64_t lastShown) override
    {
        static_cast<void>(shotMode);
        // A negative previewId means the preview has no identity and previewReady alone decides.
        // With an id, the preview stops being available once the camera passes that id back as the
        // last one shown.
        if (previewId >= 0) {
            // A preview of its own: ready until the camera has shown it.
            fInstantPreviewId = previewId;
            return previewReady && lastShown != previewId;
        }
        return previewReady;
    }

    int32_t readyCount = 0;
    bool previewReady = false;
    int32_t previewId = -1;
    int available = 0;
};

class CameraPollTest : public CameraFixture {
protected:
    void SetUp() override
    {
        CameraFixture::SetUp();
        // A fixed, large answer keeps the free memory of the machine from deciding a test's
        // outcome.
        CCaptureData::SetMemoryQuery([] { return 1e12; });
        camera = std::make_unique<CTestCamera>();
        camera->clock = &now;
        device->AddInt("SensorType", 6);
        device->AddInt("Running", 1);
        device->AddInt("RoduduedCaptureEnabled", 1);
        // Some tests count lines in this log, so what earlier tests wrote must be gone.
        gDebugManager->ClearLogLines();
    }
    void TearDown() override
    {
        // The manager was built with a pointer to the fetcher, so it goes first. Both go before
        // the device is disconnected and the camera destroyed.
        camera->fCaptureManager.reset();
        camera->fCaptureFetcher.reset();
        // A test may have unplugged the device itself, or not have plugged it in at all.
        if (connected)
            Disconnect(*camera, *device);
        camera.reset();
        // The query is set for the whole class, so it would otherwise stay in force for later
        // tests.
        CCaptureData::SetMemoryQuery(nullptr);
    }

    void Plug()
    {
        Connect(*camera, *device);
        connected = true;
    }
    void Unplug()
    {
        Disconnect(*camera, *device);
        connected = false;
    }
    /// The next polls, the clock 300 ms on each time.
    std::vector<int> Polls(int count)
    {
        std::vector<int> events;
        for (int i = 0; i < count; ++i) {
            // The clock moves before the poll, so the first poll runs at now + 300. Tests that
            // place a time relative to a poll have to count this in.
            now += 300;
            events.push_back(camera->PollEvent());
        }
        return events;
    }
    /// Connects and brings the camera to the idle state: 0, 2 (the back stage run as the
    /// proxy does on 2), 19, 10, then 0 from here on.
    void BringToIdle()
    {
        Plug();
        // A failed ASSERT leaves only this helper; the calling test still goes on, so look at the
        // first failure reported.
        ASSERT_EQ(Polls(2), (std::vector<int>{0, 2}));
        // Until the back stage has run, polls keep answering 2. This call lets the next ones go on
        // to 19 and 10.
        camera->InitCamera(nullptr, nullptr);
        ASSERT_EQ(Polls(3), (std::vector<int>{19, 10, 0}));
    }
    /// A held fetcher given to the camera, with the task manager the fetcher needs.
    CHeldFetcher& AttachFetcher()
    {
        // The camera gets the task manager as well, the same one the fetcher is built with.
        camera->SetTaskManager(&tasks);
        auto fetcher = std::make_unique<CHeldFetcher>(camera.get(), &tasks);
        fetcher->DeviceChanged();
        // Holding the task leaves it to the test when a capture is read.
        fetcher->HoldTask();
        // Taken before the move. The reference is good as long as the camera keeps this fetcher,
        // so it must not be used after a mode change drops it.
        CHeldFetcher& held = *fetcher;
        camera->fCaptureFetcher = std::move(fetcher);
        return held;
    }
    void FetchCapture(CHeldFetcher& fetcher, uint32_t id)
    {
        using namespace lgtest::fetcher;
        // The capture has to exist on the device before it is announced, and be announced before
        // it can be fetched. FetchDone then completes the fetch, so a later poll finds the
        // capture.
        device->AddCapture(id, HeaderBytes(id), RawBytes(id), 300);
        device->Announce(id, "3FR");
        ASSERT_EQ(fetcher.FetchCapture(id), id);
        fetcher.FetchDone();
    }

    // The camera memory stays the empty base: no test here needs the raw buffer planes.
    CTaskManagerMac tasks;
    uint32_t now = 100000;
    std::unique_ptr<lgtest::CScriptedFetchDevice> device = std::make_unique<lgtest::CScriptedFetchDevice>();
    std::unique_ptr<CTestCamera> camera;
    bool connected = false;
};

// The connection state machine over whole sequences of polls.
struct sSequenceCase {
    const char* name;
    bool taskManager;  // with one, the poll builds its own fetcher
};

// Run once without and once with a task manager: the events must be the same, and only the
// presence of a fetcher may differ.
class PollSequenceTest : public CameraPollTest, public ::testing::WithParamInterface<sSequenceCase> {};

TEST_P(PollSequenceTest, ConnectionStatesGiveTheirEvents)
{
    if (GetParam().taskManager)
        camera->SetTaskManager(&tasks);

    EXPECT_EQ(Polls(3), (std::vector<int>{6, 0, 0})) << "no camera: 6 once, then nothing";

    Plug();
    EXPECT_EQ(Polls(3), (std::vector<int>{0, 2, 2})) << "the control stage ran; the back stage is due";
    // The mask looks at three bits: 0x01 and 0x80 are set after the control stage, while 0x02 is
    // still missing. InitCamera adds it, as the next check of the level shows.
    EXPECT_EQ(camera->fInitLevel & 0x83u, 0x81u);
    EXPECT_EQ(camera->HasCaptureFetcher(), GetParam().taskManager);
    camera->InitCamera(nullptr, nullptr);
    EXPECT_EQ(camera->fInitLevel & 0x03u, 0x03u);
    // The polls before Plug had already reported a loss. A camera that was connected from its
    // first poll goes from 2 straight to 19, as FirstConnectionGoesThroughTheStagesOnce shows.
    EXPECT_EQ(Polls(4), (std::vector<int>{2, 19, 10, 0})) << "after the loss one more 2 before 19";
    EXPECT_TRUE(camera->IsDeviceReadySeen());

    Unplug();
    EXPECT_EQ(Polls(2), (std::vector<int>{6, 0}));
    // Compared as a whole, not by a mask: after the loss exactly the disconnect events are
    // pending, and nothing from the old connection.
    EXPECT_EQ(camera->GetEventFlags(), CCamera::kDisconnectEvents);
    EXPECT_EQ(camera->fInitLevel, 0u) << "the next connection runs both stages again";
}

INSTANTIATE_TEST_SUITE_P(Poll, PollSequenceTest,
                         ::testing::Values(sSequenceCase{"WithoutFetcher", false}, sSequenceCase{"WithFetcher", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CameraPollTest, FirstConnectionGoesThroughTheStagesOnce)
{
    Plug();
    EXPECT_EQ(Polls(2), (std::vector<int>{0, 2}));
    camera->InitCamera(nullptr, nullptr);
    EXPECT_EQ(Polls(4), (std::vector<int>{19, 10, 0, 0}));
    // One letter for each of the six polls: 0 gives '-', 2 gives 'D', 19 gives 'B' and 10 gives
    // 'R', so 0, 2, 19, 10, 0, 0 reads -DBR--.
    EXPECT_STREQ(camera->GetPollHistory(), "-DBR--");
    EXPECT_NE(camera->fInitDebug.find(" InitCtrl("), std::string::npos);
    EXPECT_NE(camera->fInitDebug.find(" InitBack("), std::string::npos);
}

/// Image data with a capture flow that lends its task manager.
class CFlowImageData : public CImageData {
public:
    explicit CFlowImageData(CTaskManager* tasks) : tasks_(tasks) {}
    bool HasCaptureFlow() override { return true; }
    CTaskManager* GetTaskManager() override { return tasks_; }
    // Writes red, green, blue and an opaque fourth byte, and returns the position after them, so
    // the caller needs four bytes of room for each pixel.
    uint8_t* PutPixel32(uint8_t* out, uint8_t r, uint8_t g, uint8_t b) override
    {
        out[0] = r;
        out[1] = g;
        out[2] = b;
        out[3] = 255;
        return out + 4;
    }
    void PlatformHook() override {}

private:
    CTaskManager* tasks_;
};

TEST_F(CameraPollTest, PollTakesTheFlowsTaskManagerAndBuildsTheFetcher)
{
    // Declared before the camera that points to it, so it outlives that camera. The fixture's own
    // camera plays no part here.
    CFlowImageData flow(&tasks);
    CTestCamera flowCamera(&flow);
    flowCamera.clock = &now;
    EXPECT_FALSE(flowCamera.HasCaptureFetcher());
    // No device is connected, hence 6. The fetcher is made all the same, since it depends on the
    // task manager and not on a connection.
    EXPECT_EQ(flowCamera.PollEvent(), 6);
    EXPECT_TRUE(flowCamera.HasCaptureFetcher()) << "the fetcher is made once a task manager is known";
    {
        // The key is read during the poll and switches the mode; the fetcher of the wrong kind is
        // then replaced within that same poll.
        lgtest::ScopedKeys keys{{"RawCaptureMode", 1}};
        flowCamera.PollEvent();
        EXPECT_EQ(flowCamera.GetRemote3FRMode(), 1);
        EXPECT_NE(dynamic_cast<CameraControl::CCaptureFetcher3fr*>(flowCamera.fCaptureFetcher.get()), nullptr)
            << "remote 3FR mode has the 3FR fetcher";
    }
    flowCamera.SetRawCaptureMode(0);
    flowCamera.PollEvent();
    // The type is what counts here: there is a fetcher again after the change of mode, but not the
    // 3FR one.
    EXPECT_EQ(dynamic_cast<CameraControl::CCaptureFetcher3fr*>(flowCamera.fCaptureFetcher.get()), nullptr);
    EXPECT_TRUE(flowCamera.HasCaptureFetcher());
}

TEST_F(CameraPollTest, RunningThatDoesNotReadCountsAsGone)
{
    // Only the value is removed, so reading the parameter fails. That must look the same as no
    // camera: 6 once, then 0, and neither stage is started.
    device->values.erase(FullParameterName("Running"));
    Plug();
    EXPECT_EQ(Polls(3), (std::vector<int>{6, 0, 0}));
    EXPECT_EQ(camera->fInitLevel, 0u) << "a camera that does not run is not initialised";
}

// Each pending-event flag of an idle camera gives its event once.
struct sFlagCase {
    const char* name;
    std::function<void(CTestCamera&, lgtest::CScriptedFetchDevice&)> raise;
    int event;
};

class PollFlagTest : public CameraPollTest, public ::testing::WithParamInterface<sFlagCase> {};

// The second poll is part of the check: 0 there shows that reporting the event also cleared the
// flag.
TEST_P(PollFlagTest, FlagBecomesItsEventOnce)
{
    BringToIdle();
    GetParam().raise(*camera, *device);
    EXPECT_EQ(Polls(2), (std::vector<int>{GetParam().event, 0}));
    EXPECT_EQ(camera->GetEventFlags() & 0x0001F000u, 0u) << "the flag was taken";
}

sCameraParameter IntValue(int32_t value)
{
    return MakeIntParameter(value);
}

// The memory card parameter gives 12 for the value 0 and 13 for 1. The stopped live video is
// raised by its flag directly, the others by a change on the device. The last case raises two
// changes before the poll, and they must merge into a single 10.
INSTANTIATE_TEST_SUITE_P(
    Poll, PollFlagTest,
    ::testing::Values(
        sFlagCase{"CardRemoved",
                  [](CTestCamera&, lgtest::CScriptedFetchDevice& d) { d.EmitChanged("MemoryCard", IntValue(0)); }, 12},
        sFlagCase{"CardInserted",
                  [](CTestCamera&, lgtest::CScriptedFetchDevice& d) { d.EmitChanged("MemoryCard", IntValue(1)); }, 13},
        sFlagCase{"Battery", [](CTestCamera&, lgtest::CScriptedFetchDevice& d) { d.EmitChanged("Battery", IntValue(80)); },
                  22},
        sFlagCase{"LiveVideoStopped", [](CTestCamera& c, lgtest::CScriptedFetchDevice&) {
                      c.SetEventFlags(CCamera::kLiveVideoStopped);
                  }, 24},
        sFlagCase{"ExposureModeAndAutoIso",
                  [](CTestCamera&, lgtest::CScriptedFetchDevice& d) {
                      d.EmitChanged("ExposureMode", IntValue(2));
                      d.EmitChanged("AutoIso", IntValue(1));
                  },
                  10}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CameraPollTest, HistoryKeepsTheLastFifteenLetters)
{
    Polls(1);
    EXPECT_STREQ(camera->GetPollHistory(), "o");
    // One letter from the first poll and fourteen from these fill the history to its limit of
    // fifteen.
    Polls(14);
    EXPECT_STREQ(camera->GetPollHistory(), "o--------------");
    Polls(1);
    EXPECT_STREQ(camera->GetPollHistory(), "---------------") << "the 16th poll dropped the oldest";
}

TEST_F(CameraPollTest, WhiteBalanceIsSentOnTheIdlePollUntilTheCameraTakesIt)
{
    device->AddParameter("WhiteBalance", true, true);
    BringToIdle();
    camera->SetCameraWhiteBalance(5200, 3);
    // Leaves a settings change pending, so the next poll has an event to report and is not an idle
    // one.
    device->EmitChanged("Aperture", sCameraParameter());
    EXPECT_EQ(Polls(1), (std::vector<int>{10})) << "a settings change: the balance waits";
    EXPECT_EQ(std::count(device->Writes().begin(), device->Writes().end(), FullParameterName("WhiteBalance")), 0);
    Polls(1);
    const sCameraParameter sent = device->values[FullParameterName("WhiteBalance")];
    // The two numbers go out in one parameter, in the order of the call's arguments.
    EXPECT_EQ(sent.values, (std::vector<uint64_t>{5200, 3}));
    // Two further idle polls give a value that is still marked as unsent the chance to go out
    // again.
    Polls(2);
    const std::vector<std::string> writes = device->Writes();
    EXPECT_EQ(std::count(writes.begin(), writes.end(), FullParameterName("WhiteBalance")), 1) << "sent once";
}

// Captures reported by the capture manager, by their shot count and the pending settings.
struct sReadyCase {
    const char* name;
    int32_t shots;
    bool settingsPending;
    std::vector<int> events;
};

class PollReadyTest : public CameraPollTest, public ::testing::WithParamInterface<sReadyCase> {};

// The poll has to turn the shot count into an event number and to choose between the capture and
// settings that are pending at the same moment.
TEST_P(PollReadyTest, ReadyCaptureGivesItsEvent)
{
    BringToIdle();
    CHeldFetcher& fetcher = AttachFetcher();
    auto manager = std::make_unique<CScriptedManager>(camera.get(), &fetcher, tasks);
    CScriptedManager& scripted = *manager;
    camera->fCaptureManager = std::move(manager);
    // The scripted capture stays ready, so the number of expected events alone decides how often
    // it is reported.
    scripted.readyCount = GetParam().shots;
    if (GetParam().settingsPending)
        camera->SetEventFlags(CCamera::kParametersChanged | CCamera::kAutoIsoChanged);
    EXPECT_EQ(Polls(static_cast<int>(GetParam().events.size())), GetParam().events);
}

// One shot gives 1, and 4, 6 and 16 shots give 25, 26 and 27. With settings pending, the six-shot
// capture lets the 10 out first and follows on the next poll, while a single capture is reported
// ahead of them.
INSTANTIATE_TEST_SUITE_P(Poll, PollReadyTest,
                         ::testing::Values(sReadyCase{"Single", 1, false, {1, 1}},
                                           sReadyCase{"FourShot", 4, false, {25}},
                                           sReadyCase{"SixShot", 6, false, {26}},
                                           sReadyCase{"SixteenShot", 16, false, {27}},
                                           sReadyCase{"SixShotAfterTheSettings", 6, true, {10, 26}},
                                           sReadyCase{"SingleNeverWaitsForTheSettings", 1, true, {1}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two captures are waiting: number 1 in the fetcher and a six-shot one in the manager. With the
// key set neither may come through.
TEST_F(CameraPollTest, IgnoreCFReportsNoCapture)
{
    BringToIdle();
    CHeldFetcher& fetcher = AttachFetcher();
    FetchCapture(fetcher, 1);
    auto manager = std::make_unique<CScriptedManager>(camera.get(), &fetcher, tasks);
    CScriptedManager& scripted = *manager;
    camera->fCaptureManager = std::move(manager);
    scripted.readyCount = 6;
    ScopedKeys keys{{"ignoreCF", 1}};
    EXPECT_EQ(Polls(2), (std::vector<int>{0, 0})) << "26 becomes 19, which the idle camera reports as 0";
    EXPECT_EQ(scripted.available, 0) << "the fetched capture was not handed to the manager";
}

// An instant preview that arrives with a ready capture, against the minimum preview time.
struct sPreviewCase {
    const char* name;
    double minimumTime;  // 0: key not set
    uint32_t shownAgo;   // ms since the last preview was shown
    int event;
};

class PollPreviewTest : public CameraPollTest, public ::testing::WithParamInterface<sPreviewCase> {};

// A preview and a finished capture are ready at the same poll. The preview wins with 17 unless the
// last one was shown too short a time ago; then the capture is reported as 1.
TEST_P(PollPreviewTest, PreviewOrCapture)
{
    BringToIdle();
    CHeldFetcher& fetcher = AttachFetcher();
    FetchCapture(fetcher, 1);
    auto manager = std::make_unique<CScriptedManager>(camera.get(), &fetcher, tasks);
    CScriptedManager& scripted = *manager;
    camera->fCaptureManager = std::move(manager);
    scripted.readyCount = 1;
    scripted.previewReady = true;
    // Held by pointer because the key is set in only some cases, yet has to last until the poll
    // below.
    std::unique_ptr<ScopedKeys> keys;
    if (GetParam().minimumTime > 0)
        keys = std::make_unique<ScopedKeys>(std::initializer_list<std::pair<std::string, double>>{
            {"MinimumPreviewTime", GetParam().minimumTime}});
    // The poll itself adds 300 ms, so this puts the last preview shownAgo before it. After the
    // five polls to idle the clock is at 101500 and the poll runs at 101800; with 200 the preview
    // was shown at 101600.
    camera->fLastPreviewTime = now + 300 - GetParam().shownAgo;
    EXPECT_EQ(Polls(1), (std::vector<int>{GetParam().event}));
    // The fetched capture is handed over in each case, also when the preview is held back.
    EXPECT_EQ(scripted.available, 1) << "the fetched capture went to the manager";
}

// With a minimum of 500, a preview shown 200 ms ago blocks the next one and 600 ms ago does not.
// Without the key, 200 ms is no obstacle.
INSTANTIATE_TEST_SUITE_P(Poll, PollPreviewTest,
                         ::testing::Values(sPreviewCase{"NoMinimum", 0, 200, 17},
                                           sPreviewCase{"ShownTooRecently", 500, 200, 1},
                                           sPreviewCase{"ShownLongAgo", 500, 600, 17}),
                         [](const auto& info) { return std::string(info.param.name); });

// The instant preview of a fetched capture is shown by the poll that reports it (17): the
// next poll reports the capture, not the same preview again.
TEST_F(CameraPollTest, AShownInstantPreviewLetsTheNextPollReportTheCapture)
{
    BringToIdle();
    CHeldFetcher& fetcher = AttachFetcher();
    FetchCapture(fetcher, 1);
    auto manager = std::make_unique<CScriptedManager>(camera.get(), &fetcher, tasks);
    CScriptedManager& scripted = *manager;
    camera->fCaptureManager = std::move(manager);
    scripted.readyCount = 1;
    scripted.previewReady = true;
    // With an id the scripted preview is ready only until the camera has noted it as shown, so the
    // second poll can reach the capture only if the first one stored the id.
    scripted.previewId = 1;
    // Any value but 1 would do; the preview must count as not yet shown.
    camera->fLastPreviewId = -1;
    EXPECT_EQ(Polls(2), (std::vector<int>{17, 1}));
    EXPECT_EQ(camera->fLastPreviewId, 1) << "the preview shown is the capture's";
}

TEST_F(CameraPollTest, ReportedCaptureSurvivesUntilTaken)
{
    BringToIdle();
    CHeldFetcher& fetcher = AttachFetcher();
    FetchCapture(fetcher, 1);
    EXPECT_EQ(Polls(2), (std::vector<int>{1, 1})) << "not taken: reported again";
    EXPECT_NE(fetcher.CaptureDataForID(1), nullptr) << "the capture's data stays for the flow";
    // Two polls lie 300 ms apart, too short a wait for a message.
    EXPECT_EQ(CountLogLines("is not taken"), 0);
    // Ten more seconds make the wait long enough to be logged. Two polls follow, and the line must
    // appear once, not once for each poll.
    now += 10000;
    EXPECT_EQ(Polls(2), (std::vector<int>{1, 1}));
    EXPECT_EQ(CountLogLines("capture 1 reported"), 1) << "a long wait is logged once";
    // Reporting does not use up the capture. Only its removal from the fetcher ends the events, so
    // a flow that forgets this would see event 1 again and again.
    fetcher.DeleteCaptureData(1);  // the capture flow took it
    EXPECT_EQ(Polls(1), (std::vector<int>{0}));
}

TEST_F(CameraPollTest, FailedCaptureIsReportedAndInvalidated)
{
    BringToIdle();
    CHeldFetcher& fetcher = AttachFetcher();
    using namespace lgtest::fetcher;
    device->AddCapture(2, HeaderBytes(2), RawBytes(2), 300);
    device->Announce(2, "M5/3");  // a shot index beyond its count: the read fails at once
    // The returned id is not checked, as this read is meant to fail.
    fetcher.FetchCapture(2);
    fetcher.FetchDone();
    // Removed only after the failed fetch, so the failure is already recorded when the camera
    // stops running.
    device->values.erase(FullParameterName("Running"));
    EXPECT_EQ(Polls(1), (std::vector<int>{21})) << "a stopped camera still reports its failed capture";
    // The poll only reports the failure; this call is what takes it off the fetcher's list.
    camera->InvalidateFailedCapture();
    EXPECT_EQ(fetcher.NextFailedCapture(false), -1) << "reported once";
}

TEST_F(CameraPollTest, CameraClockIsSetWhenItDiffers)
{
    struct sCase {
        const char* name;
        bool listed;
        const char* value;
        bool written;
    };
    // A readable date that is off is overwritten, a text that is no date leaves the clock alone,
    // and a camera without the parameter gets no write.
    const sCase cases[] = {
        {"Behind", true, "2001:01:01 00:00:00", true},
        {"NotADate", true, "yesterday", false},
        {"NoClock", false, "", false},
    };
    Plug();
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The device is shared by all cases, so access and value of the case before are both
        // removed.
        device->access.erase(FullParameterName("DateTime"));
        device->values.erase(FullParameterName("DateTime"));
        if (c.listed) {
            device->AddParameter("DateTime", true, true);
            sCameraParameter value;
            value.SetString(c.value);
            device->SetValue("DateTime", value);
        }
        // Called after the device's parameters have changed and before the sync, which is to see
        // the new state.
        camera->DeviceCapabilities();
        // The list of writes grows from case to case, so only the difference counts.
        const size_t writesBefore = device->Writes().size();
        camera->SyncCameraClock(0);
        const std::vector<std::string> writes = device->Writes();
        EXPECT_EQ(writes.size() - writesBefore, c.written ? 1u : 0u);
        if (c.written) {
            CDateTime local;
            GetCurrentDateTime(local);
            const CDateTime set = camera->GetCameraDateTime();
            // The year is enough to tell the written time from 2001, while finer parts could
            // differ by the time that passes between the write and the reading.
            EXPECT_EQ(set.GetYear(), local.GetYear()) << "the camera now has the local time";
        }
    }
}

TEST_F(CameraPollTest, RemoteFileHandOff)
{
    // A null target is fine here, because the missing mode is noticed before the file is needed.
    EXPECT_EQ(camera->TakeRemote3FRFile(nullptr), kNot3frMode) << "no mode, no fetcher";
    BringToIdle();
    // The mode is set before the held fetcher goes in, since a change of mode drops the fetcher
    // the camera has.
    ASSERT_TRUE(camera->SetRemote3FRMode(1, nullptr, nullptr));
    // The held fetcher stands in for the 3FR fetcher: the hand-off is the same.
    CHeldFetcher& held = AttachFetcher();
    CFileSpec file;
    EXPECT_EQ(camera->TakeRemote3FRFile(&file), kNoCapturePending) << "after an idle poll";
    FetchCapture(held, 1);
    EXPECT_EQ(Polls(1), (std::vector<int>{1}));
    // Without a callback the result is k3frCaptureDone. With a callback and a 3FR fetcher that
    // wrote a file it is k3frCaptureDoneFileUsed, as the test with the callback shows.
    EXPECT_EQ(camera->TakeRemote3FRFile(&file), k3frCaptureDone);
    EXPECT_EQ(held.CaptureDataForID(1), nullptr) << "handed over and gone from the fetcher";
    // Each capture is handed over once; the second request finds nothing pending.
    EXPECT_EQ(camera->TakeRemote3FRFile(&file), kNoCapturePending);
    camera->SetRawCaptureMode(0);
    EXPECT_FALSE(camera->HasCaptureFetcher()) << "a mode change drops the fetcher";
    EXPECT_EQ(camera->TakeRemote3FRFile(&file), kNot3frMode);
}

}  // namespace

namespace {

class CHeld3frFetcher : public CameraControl::CCaptureFetcher3fr {
public:
    using CCaptureFetcher3fr::CCaptureFetcher3fr;
    // Marks the fetcher as occupied, so it starts no task by itself and the test calls
    // FetchCapture directly.
    void HoldTask() { fBusy = true; }
};

TEST_F(CameraPollTest, RemoteFileIsHandedToTheCallbackWithItsPath)
{
    // Serves twice: the fetcher writes its file there, and its address is the context that the
    // callback must get back unchanged.
    lgtest::TempFolder folder;
    BringToIdle();
    int calls = 0;
    void* seenContext = nullptr;
    ASSERT_TRUE(camera->SetRemote3FRMode(
        1,
        [&](void* context) {
            ++calls;
            seenContext = context;
        },
        &folder));
    camera->SetTaskManager(&tasks);
    auto fetcher = std::make_unique<CHeld3frFetcher>(camera.get(), &tasks, 0, false, nullptr, nullptr);
    // The destination is set before a capture is read, because the path of the file follows from
    // it.
    fetcher->SetDestination(CFileSpec(folder.Path().c_str(), false));
    fetcher->DeviceChanged();
    fetcher->HoldTask();
    CHeld3frFetcher& held = *fetcher;
    camera->fCaptureFetcher = std::move(fetcher);

    using namespace lgtest::fetcher;
    device->AddCapture(3, HeaderBytes(3), RawBytes(3), 100);
    device->Announce(3, "3FR");
    ASSERT_EQ(held.FetchCapture(3), 3u);
    EXPECT_EQ(Polls(1), (std::vector<int>{1}));
    CFileSpec file;
    // One call does all the work: it runs the callback, fills in the path and removes the capture
    // from the fetcher.
    EXPECT_EQ(camera->TakeRemote3FRFile(&file), k3frCaptureDoneFileUsed);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seenContext, &folder);
    // A search that may only match at position 0, which makes it a test for the path's beginning.
    EXPECT_EQ(file.GetFullPath().rfind(folder.Path(), 0), 0u) << file.GetFullPath();
    EXPECT_EQ(held.CaptureDataForID(3), nullptr);
    // The fetcher has given up its data by now, but the file on disk must stay for the receiver.
    EXPECT_TRUE(std::filesystem::exists(file.GetFullPath())) << "the file the fetcher wrote";
}

}  // namespace

namespace {

/// Live video that runs until stopped.
class CRunningVideo : public CVideoCameraInterface {
public:
    bool IsRunning() override { return running; }
    bool IsBusy() override { return false; }
    // Stop only clears the flag, so a video the camera has stopped reports itself as not running
    // from then on. The other answers are fixed or empty.
    void Stop() override { running = false; }
    void SetCalibration(sCameraCalibration*) override {}
    void SetAperture(uint32_t) override {}
    double GetIso() override { return 100; }
    void SetIso(int, double) override {}
    void ReinitFrameGeometry(CRawImageBuffer*) override {}
    int32_t GetSensorType() override { return 6; }
    int32_t GetProtocol() override { return 0; }

    bool running = true;
};

TEST_F(CameraPollTest, LiveVideoPollsReportSettingsStopAndNoDevice)
{
    BringToIdle();
    camera->fLiveVideo = std::make_unique<CRunningVideo>();
    struct sCase {
        const char* name;
        uint32_t flags;
        int event;
    };
    // The rows build on each other and must stay in this order. The third raises a stop and a
    // settings change together; the stop goes first as 24, and the change left over is the 10 of
    // the fourth row, which raises nothing itself.
    const sCase cases[] = {
        {"Nothing", 0, 0},
        {"Settings", CCamera::kParametersChanged | CCamera::kAutoIsoChanged, 10},
        {"Stopped", CCamera::kLiveVideoStopped | CCamera::kParametersChanged, 24},
        {"SettingsAfterStop", 0, 10},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Adds flags to those pending and clears none, so the 0 of the last row leaves the waiting
        // settings change in place.
        camera->SetEventFlags(c.flags);
        EXPECT_EQ(Polls(1), (std::vector<int>{c.event}));
    }
    EXPECT_EQ(camera->GetEventFlags() & 0x1A000u, 0u) << "all taken";
    Unplug();
    camera->fLiveVideo = std::make_unique<CRunningVideo>();  // the disconnect stopped the other
    // Running live video changes the meaning of a missing device: 16 instead of the 6 that an
    // ordinary poll gives.
    EXPECT_EQ(Polls(1), (std::vector<int>{16})) << "live video without a device";
}

}  // namespace

namespace {

TEST_F(CameraPollTest, PollBuildsTheCaptureManagerByMaxcaptures)
{
    BringToIdle();
    AttachFetcher();
    // The poll builds a manager only when there is a fetcher and a usable calibration, so both are
    // supplied first.
    camera->fCalibration = std::make_unique<sCameraCalibration>();
    camera->fInitLevel |= 0x10;
    // Gives -1 when the camera has no manager of this type, which keeps that state apart from a
    // real slot count.
    auto slots = [&]() -> int32_t {
        auto* manager = dynamic_cast<CameraControl::CCaptureManager*>(camera->fCaptureManager.get());
        return manager ? manager->GetSlotCount() : -1;
    };
    Polls(1);
    EXPECT_EQ(slots(), 3) << "three slots without the key";
    EXPECT_TRUE(camera->UsesCaptureManager());
    {
        // The key is looked at again on each poll, so a manager that already exists is dropped
        // when the value falls below 1, and one with another slot count is built when the value
        // changes.
        lgtest::ScopedKeys keys{{"maxcaptures", 0}};
        Polls(1);
        EXPECT_EQ(slots(), -1) << "below 1: no capture manager";
        EXPECT_FALSE(camera->UsesCaptureManager());
    }
    {
        lgtest::ScopedKeys keys{{"maxcaptures", 2}};
        Polls(1);
        EXPECT_EQ(slots(), 2);
    }
    {
        lgtest::ScopedKeys keys{{"maxcaptures", 5}};
        Polls(1);
        EXPECT_EQ(slots(), 5);
        auto* manager = dynamic_cast<CameraControl::CCaptureManager*>(camera->fCaptureManager.get());
        ASSERT_NE(manager, nullptr);
        // Ten compression buffers and five slots make 15.
        EXPECT_EQ(manager->BufferCount(), 15) << "camera memory for ten compression buffers and five slots";
    }
    Polls(1);
    EXPECT_EQ(slots(), 3) << "the key removed: rebuilt with three";
    // The manager points to the camera's own calibration block and holds no copy, so the two must
    // be replaced together.
    EXPECT_EQ(camera->fCaptureManager->calibration, camera->fCalibration.get()) << "the camera's calibration";
    // A camera without a calibration block: no manager could schedule its captures, which
    // are read from the fetcher instead.
    camera->fCalibration = std::make_unique<sCameraCalibration>(sCameraCalibration::kNoCalibration);
    Polls(1);
    // Although the key would allow three slots, the missing calibration decides, and the next poll
    // removes the manager.
    EXPECT_EQ(slots(), -1);
    EXPECT_FALSE(camera->UsesCaptureManager());
}

}  // namespace
