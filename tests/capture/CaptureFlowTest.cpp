/*
 * Drives a CCaptureFlow through its public calls with test doubles in place of the camera, the
 * thumbnail browser and the platform window. A test fills the proxy's event list or the shared
 * preferences, calls the flow, then reads what the doubles recorded or what the flow now returns.
 * The fixture owns the doubles and the preferences, and the flow works on pointers to them, so a
 * setting changed after the flow is built still takes effect at its next call. Recordings pile up
 * until a test clears them, which matters wherever a whole call list is compared.
 */
#include "capture/CaptureFlow.h"

#include "camera_control/FakeCameraProxy.h"
#include "core/foundation/Task.h"
#include "core/foundation/TaskManagerMac.h"
#include "core/rawimage/ThumbnailHandler.h"
#include "core/records/ImageCorrection.h"
#include "core/records/Neutralization.h"
#include "core/records/Preferences.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// A proxy that plays a list of events and records what the flow asks of it.
class CEventProxy : public lgtest::CBaseProxy {
public:
    std::vector<int> events;
    // Index of the event the next poll hands out. It is never rewound, so a test that appends to
    // the list continues where the last poll stopped.
    size_t next = 0;
    uint32_t sensorWidth = 0, sensorHeight = 0;
    std::vector<std::string> calls;
    int32_t lastFactor = 0, lastMode = 0;
    double lastGains[3] = {0, 0, 0};

    // One event is used up per call; once the list is exhausted each further poll reads 0.
    int PollCamera() override { return next < events.size() ? events[next++] : 0; }
    void GetActiveAreaSize(uint32_t& width, uint32_t& height) override
    {
        width = sensorWidth;
        height = sensorHeight;
    }
    // Only the factor and the mode are kept. The callback is dropped, so this proxy never delivers
    // a preview image to the flow.
    void SetPreviewTarget(RawPreviewCallback, uintptr_t, int32_t factor, int32_t mode) override
    {
        calls.push_back("SetPreviewTarget");
        lastFactor = factor;
        lastMode = mode;
    }
    // The base class call must stay: the device-ready test reads the transferred preferences back
    // from initPreferences, and recording the call alone would not fill them.
    void LoadInitPreferences(CPreferences* preferences) override
    {
        calls.push_back("LoadInitPreferences");
        CCameraProxy::LoadInitPreferences(preferences);
    }
    void SetBodyType(int32_t type) override
    {
        calls.push_back("SetBodyType " + std::to_string(type));
    }
    void ShowPreview() override { calls.push_back("ShowPreview"); }
    void InvalidateFailedCapture() override { calls.push_back("InvalidateFailedCapture"); }
    void SetPreviewGains(double r, double g, double b) override
    {
        calls.push_back("SetPreviewGains");
        lastGains[0] = r, lastGains[1] = g, lastGains[2] = b;
    }
};

// A browser that has no files: lookups return null or false, so the flow gets no image data
// through it. What it does keep are the periodic ticks, the preview counts asked for and the lists
// given for export.
class CCountingBrowser : public CThumbnailHandler {
public:
    int ticks = 0;
    std::vector<int32_t> loads;
    std::vector<std::vector<CFileSpec>> exports;

    std::shared_ptr<CRawImageFile> GetRawImageFile(const CFileSpec&, bool) override { return nullptr; }
    bool FileTimeInfo(const CFileSpec&, CDateTime&, CDateTime&) override { return false; }
    bool IsFileInTransfer(const CFileSpec&) override { return false; }
    bool IsBeingWritten(const CFileSpec&) override { return false; }
    std::shared_ptr<CRawImageFile> CreateRawImageFile(const CFileSpec&, bool) override { return nullptr; }
    void ClearFoundMarks() override {}
    void FolderScanFinished(CTaskContextImageFileReader&) override {}
    void InvalidatePlatformCache(const CFileSpec&, int32_t) override {}
    void UpdateThumbnail(const CFileSpec&, bool, bool, int32_t) override {}
    ResultCode LoadPlatformPreview(const CFileSpec&) override { return kVarERROR; }
    CCaptureFlowRawData* GetCaptureFlow() override { return nullptr; }
    // The result starts at 101, unlike the 6 that a poll without a proxy must return, so a poll
    // that passed the tick's result on would fail the test.
    int32_t PeriodicTick() override { return 100 + ++ticks; }
    void ReadVisiblePreviews(int32_t count) override { loads.push_back(count); }
    void AutoExportNewFiles(const std::vector<CFileSpec>& files, const std::vector<CFileSpec>&) override
    {
        // One entry per call, holding the first list only; the second argument is not recorded.
        exports.push_back(files);
    }
};

// The flow with its platform slots answered by the test.
class CTestFlow : public CCaptureFlow {
public:
    using CCaptureFlow::CCaptureFlow;
    // Counts requests to show, not to hide: Show(false) adds nothing.
    int shows = 0;
    int refreshes = 0;

    CDateTime GetCurrentDateTime() override { return {}; }
    void Show(bool on) override { shows += on ? 1 : 0; }
    int16_t OpenWithApplication(const std::vector<CFileSpec>&) override { return 0; }
    int16_t RevealFiles(const std::vector<CFileSpec>&) override { return 0; }
    int32_t RefreshLoad(int32_t, int32_t) override { return 0; }
    int16_t ConvertToJPEG(const CFileSpec&, const CFileSpec&, int32_t, bool) override { return -1; }
    std::string GetXMPPreset(bool) override { return {}; }
    std::string ImportAdjustment() override { return {}; }
    uint32_t PreviewRowBytes() override { return 0; }
    std::string GetVersionString() override { return "test"; }
    void PreviewNewWindowName(const std::string&) override {}
    void Refresh() override { ++refreshes; }

    // A flow starts without a task manager here, which lets one test check the behaviour both
    // before and after this call.
    void UseTaskManager() { fTaskManager = std::make_unique<CTaskManagerMac>(); }
    void SetCurrent(const char* path) { fCurrentFile = CFileSpec(path, false); }
    void SetImage(int32_t w, int32_t h) { fImageWidth = w, fImageHeight = h; }
    void SetDecimation(int32_t f) { fPreviewDecimation = f; }
};

// The members are declared in the fixture so that they outlive the flows, which the tests hold as
// locals and which keep pointers to them.
struct FlowFixture : ::testing::Test {
    CPreferences preferences;
    CEventProxy proxy;
    CCountingBrowser browser;

    std::unique_ptr<CTestFlow> MakeFlow(CCameraProxy* withProxy)
    {
        auto flow = std::make_unique<CTestFlow>(nullptr, nullptr, withProxy, &browser, nullptr, nullptr, nullptr,
                                                nullptr);
        // The preferences arrive after construction, so whatever the constructor works out cannot
        // have used them. Tests that depend on the preview factor must have it computed again, by
        // InitPreviewDecimation or by polling event 2.
        flow->SetPreferences(&preferences);
        return flow;
    }
};

// Fifty polls pass without a tick and the 51st brings the first. Another 51 bring the second, at
// poll 102, which shows that the count starts over after a tick.
TEST_F(FlowFixture, PollWithoutAProxyCountsAndReportsDeviceGone)
{
    auto flow = MakeFlow(nullptr);
    for (int i = 1; i <= 50; ++i)
        ASSERT_EQ(flow->Poll(), 6);
    EXPECT_EQ(browser.ticks, 0);
    EXPECT_EQ(flow->Poll(), 6) << "the 51st poll";
    EXPECT_EQ(browser.ticks, 1) << "the thumbnail handler ticks on every 51st poll";
    for (int i = 0; i < 51; ++i)
        flow->Poll();
    EXPECT_EQ(browser.ticks, 2);
}

// All events go through a single flow, so the order of the rows matters. Event 19 raises the
// not-ready flag and is repeated before each of 3, 6, 16 and 23, because clearing can be seen only
// on a flag that is set. Event 22 is the one that comes back as a different number, 10.
TEST_F(FlowFixture, PollActsOnEachEvent)
{
    preferences.SetCameraType(107);
    struct Case {
        int event;
        int returned;
        int reportNotReady;  // -1: left as it was
        const char* call;    // what the proxy was asked; "" for nothing
    };
    const Case cases[] = {
        {0, 0, -1, ""},
        {1, 1, -1, ""},
        {19, 19, 1, ""},
        {3, 3, 0, ""},
        {19, 19, 1, ""},
        {6, 6, 0, ""},
        {19, 19, 1, ""},
        {16, 16, 0, ""},
        {19, 19, 1, ""},
        {23, 23, 0, ""},
        {22, 10, -1, ""},
        {7, 7, -1, "SetBodyType 107"},
        {21, 21, -1, "InvalidateFailedCapture"},
        {17, 17, -1, "ShowPreview"},
        {2, 2, -1, "LoadInitPreferences"},
        {25, 25, -1, ""},
    };
    auto flow = MakeFlow(&proxy);
    for (const Case& c : cases)
        proxy.events.push_back(c.event);
    // The expected flag starts from the flow's own initial value and changes only at rows with 0
    // or 1, so rows with -1 check that the event left it alone.
    bool report = flow->GetReportNotReady();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        proxy.calls.clear();
        EXPECT_EQ(flow->Poll(), c.returned);
        if (c.reportNotReady >= 0)
            report = c.reportNotReady == 1;
        EXPECT_EQ(flow->GetReportNotReady(), report);
        if (c.call[0] == '\0') {
            // The streamed text is evaluated only when the check fails, that is when the list has
            // an entry, so front() is not called on an empty vector.
            EXPECT_TRUE(proxy.calls.empty()) << proxy.calls.front();
        } else {
            ASSERT_FALSE(proxy.calls.empty());
            // The expected call need only be among those recorded, since one event can cause
            // several: event 2 may also set the preview target.
            EXPECT_NE(std::find(proxy.calls.begin(), proxy.calls.end(), c.call), proxy.calls.end());
        }
    }
}

TEST_F(FlowFixture, DeviceReadyRecomputesThePreviewFactorAndInstantPreviewSendsGains)
{
    auto flow = MakeFlow(&proxy);
    preferences.SetNewPreviewSize25(1);
    proxy.sensorWidth = 6000;
    proxy.sensorHeight = 4000;
    proxy.events = {2, 17};
    // Drops what building the flow may have recorded, so that the comparison below covers the
    // calls of one poll alone.
    proxy.calls.clear();
    ASSERT_EQ(flow->Poll(), 2);
    EXPECT_EQ(proxy.calls, (std::vector<std::string>{"LoadInitPreferences", "SetPreviewTarget"}));
    // Size setting 1 aims at 1000 pixels on the long side, and 6000 / 6 = 1000.
    EXPECT_EQ(proxy.lastFactor, 6);
    EXPECT_EQ(proxy.lastMode, 1);
    EXPECT_EQ(proxy.initPreferences.newPreviewSize25, 1) << "the preferences reached the proxy";
    proxy.calls.clear();
    // Without image data there is no correction to take a white balance from.
    ASSERT_EQ(flow->Poll(), 17);
    EXPECT_EQ(proxy.calls, (std::vector<std::string>{"ShowPreview"}));
}

// The factor is the whole number, at least 1, that brings the sensor's long side nearest to the
// target: 750, 1000 or 1250 for size settings 0, 1 and 2. In the tie, 2400 / 2 = 1200 and 2400 / 3
// = 800 both miss 1000 by 200, and 3 is taken.
TEST_F(FlowFixture, PreviewFactorNearestTheTarget)
{
    struct Case {
        int32_t size25;
        uint32_t width, height;
        int32_t factor;
    };
    const Case cases[] = {
        {1, 6000, 4500, 6},   // 1000 exactly
        {1, 5500, 4000, 6},   // 1100 is 100 above, 916 is 84 below: the nearer wins
        {1, 4000, 5250, 5},   // the long side is the height: 1050 against 875
        {1, 800, 600, 1},     // smaller than the target: 800 is nearer than 400
        {1, 1400, 900, 2},    // 400 above against 300 below
        {0, 6000, 4000, 8},   // target 750: 750 exactly
        {2, 8000, 6000, 6},   // target 1250: 1333 (83 above) against 1142 (108 below)
        {1, 2400, 1600, 3},   // a tie, 200 above and 200 below: the larger factor
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        preferences.SetNewPreviewSize25(c.size25);
        proxy.sensorWidth = c.width;
        proxy.sensorHeight = c.height;
        auto flow = MakeFlow(&proxy);
        // The constructor ran before the flow had these preferences.
        flow->InitPreviewDecimation();
        EXPECT_EQ(flow->GetPreviewDecimation(), c.factor);
        EXPECT_EQ(proxy.lastFactor, c.factor);
        // Both sides are cut by integer division: 5500 x 4000 with factor 6 gives 916 x 666.
        EXPECT_EQ(flow->GetPreviewWidth(), int32_t(c.width) / c.factor);
        EXPECT_EQ(flow->GetPreviewHeight(), int32_t(c.height) / c.factor);
    }
}

// The sources are tried in a fixed order: a preview size that was set wins, then the sensor size
// divided by the factor, then the image size. Each step below adds a source of higher rank while
// the lower ones stay set, so the changed result proves the order.
TEST_F(FlowFixture, PreviewSizeFallsBackToTheImageSize)
{
    auto flow = MakeFlow(nullptr);
    flow->SetImage(8000, 6000);
    // No loaded preview and no sensor: 8000 / (8000 / 800 + 1) = 727, 6000 / 11 = 545.
    EXPECT_EQ(flow->GetPreviewWidth(), 727);
    EXPECT_EQ(flow->GetPreviewHeight(), 545);
    flow->SetSensorSize(4000, 3000);
    flow->SetDecimation(4);
    // 4000 / 4 = 1000; the 8000 wide image no longer counts.
    EXPECT_EQ(flow->GetPreviewWidth(), 1000);
    flow->SetPreviewSize(640, 480);
    EXPECT_EQ(flow->GetPreviewWidth(), 640);
    EXPECT_EQ(flow->GetPreviewHeight(), 480);
    flow->SetImage(0, 0);
    flow->SetSensorSize(0, 0);
    flow->SetPreviewSize(0, 0);
    EXPECT_EQ(flow->GetPreviewWidth(), 0) << "nothing known: 0, no division by zero";
}

// The tables list zero-based positions, while CaptureErrorIndex returns one more, because 0 is
// kept for results that have no entry: -1 gives 1 and -14 gives 12. The second list checks gaps in
// the numbering, such as -7 and -10, and values just past its ends.
TEST(CaptureFlowErrors, CaptureErrorAndImageStatusIndexes)
{
    const std::pair<int32_t, int32_t> errors[] = {
        {-1, 0}, {-2, 10}, {-3, 1},  {-4, 2},   {-5, 3},   {-6, 4},   {-8, 5},  {-9, 6},
        {-14, 11}, {-16, 7}, {-17, 8}, {-23, 13}, {-24, 14}, {2, 9},
    };
    for (auto [result, index] : errors)
        EXPECT_EQ(CCaptureFlow::CaptureErrorIndex(result), index + 1) << result;
    for (int32_t none : {0, 1, -7, -10, -15, -25, 3})
        EXPECT_EQ(CCaptureFlow::CaptureErrorIndex(none), 0) << none;

    // Each row holds the status, then the expected index, then the expected level. Statuses
    // without an entry give 0 for both.
    const int32_t status[][3] = {{8, 2, 2}, {9, 1, 1}, {13, 3, 3}, {14, 4, 4}, {10, 0, 0}, {12, 0, 0}, {0, 0, 0}};
    for (const auto& s : status) {
        EXPECT_EQ(CCaptureFlow::ImageStatusIndex(s[0]), s[1]) << s[0];
        EXPECT_EQ(CCaptureFlow::ImageStatusLevel(s[0]), s[2]) << s[0];
    }
}

// Both ends of each range are accepted: 2000 to 50000 for the temperature and -100 to 100 for the
// tint. The cases sit on the limits and one step outside them, where the value must not be taken
// over.
TEST(CaptureFlowDefaults, TemperatureAndTintFromTheCalibrationTextWithinTheirRanges)
{
    lgtest::TempFolder folder;
    struct Case {
        const char* text;
        int32_t temperature;
        int32_t tint;  // user scale
    };
    const Case cases[] = {
        {"TEMP 1999\nTINT 101\n", 0, 0},
        {"TEMP 2000\nTINT 100\n", 2000, 100},
        {"TEMP 50000\nTINT -100\n", 50000, -100},
        {"TEMP 50001\nTINT -101\n", 0, 0},
        {"TEMPERATURE 6000\nTINTED 5\n", 0, 0},  // other names are not these keys
        {"", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string path = folder / "Calibration.txt";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is read below. Opening it also empties the file left by the previous
        // case.
        std::ofstream(path) << c.text << "END\n";
        CImageCorrection correction;
        // Zero marks "nothing read": no case writes a 0, so defaults set by the constructor cannot
        // pass for values from the text.
        correction.ColorTemperature = 0;
        correction.Tint = 0;
        CCaptureFlow::ReadCaptureDefaults(correction, path.c_str());
        EXPECT_EQ(correction.ColorTemperature, c.temperature);
        // The tint is stored on another scale and is converted back to the user's scale for the
        // comparison.
        EXPECT_EQ(UvOffsetToTint(correction.Tint), c.tint);
    }
}

// Three flows share the preferences but keep their own switch time, where 0 means that no switch
// was recorded. A recent switch holds back new captures; without a camera, or with the time
// frozen, the switch leaves no trace.
TEST_F(FlowFixture, NewCapturesShowUnlessAnImageWasJustSwitchedTo)
{
    preferences.SetShowCaptures(false);
    auto flow = MakeFlow(&proxy);
    EXPECT_FALSE(flow->ShouldShowNewCapture());
    preferences.SetShowCaptures(true);
    EXPECT_TRUE(flow->ShouldShowNewCapture()) << "no switch recorded";
    flow->NoteImageSwitch();
    EXPECT_NE(flow->GetLastSwitchTime(), 0u);
    EXPECT_FALSE(flow->ShouldShowNewCapture()) << "an image was switched to just now";

    auto noCamera = MakeFlow(nullptr);
    noCamera->NoteImageSwitch();
    EXPECT_EQ(noCamera->GetLastSwitchTime(), 0u) << "switches count only with a camera attached";
    EXPECT_TRUE(noCamera->ShouldShowNewCapture());

    auto frozen = MakeFlow(&proxy);
    frozen->SetFreezeSwitchTime(true);
    frozen->NoteImageSwitch();
    EXPECT_EQ(frozen->GetLastSwitchTime(), 0u);
}

// The first announcement, made while the setting is off, is not made up for later: after the
// second there is one export with one file.
TEST_F(FlowFixture, AutoExportHandsTheNewFilesToTheBrowser)
{
    auto flow = MakeFlow(nullptr);
    preferences.SetAutoExport(false);
    flow->AnnounceRawFile(CFileSpec("/c/one.3FR", false));
    EXPECT_TRUE(browser.exports.empty());
    preferences.SetAutoExport(true);
    flow->AnnounceRawFile(CFileSpec("/c/one.3FR", false));
    ASSERT_EQ(browser.exports.size(), 1u);
    ASSERT_EQ(browser.exports[0].size(), 1u);
    EXPECT_EQ(browser.exports[0][0].GetFullPath(), "/c/one.3FR");
}

// The callback is a plain function that cannot capture, so the test passes its answer through this
// global and sets it before each use.
int32_t gShown = 0;
int32_t AskShown(int32_t what, int32_t value, void*)
{
    // Says "shown" only to question 4 with value 0; every other question gets 0.
    return what == 4 && value == 0 ? gShown : 0;
}

// IsCurrentFile needs both a matching path and a view that says it shows the image, so each
// condition is made to fail alone. Permanence depends on the path and not on the view.
TEST_F(FlowFixture, CurrentFileQuestions)
{
    CTestFlow flow(nullptr, nullptr, nullptr, &browser, nullptr, nullptr, AskShown, nullptr);
    EXPECT_FALSE(flow.HasCurrentImage());
    EXPECT_FALSE(flow.CurrentFileIsPermanent()) << "no current file";
    flow.SetCurrent("/shots/a.3FR");
    const CFileSpec a("/shots/a.3FR", false);
    gShown = 0;
    EXPECT_FALSE(flow.IsCurrentFile(a)) << "the view does not show it";
    gShown = 1;
    EXPECT_TRUE(flow.IsCurrentFile(a));
    EXPECT_FALSE(flow.IsCurrentFile(CFileSpec("/shots/b.3FR", false)));
    EXPECT_TRUE(flow.CurrentFileIsPermanent());
    flow.SetCurrent(CFileSpec::kTempPath);
    EXPECT_FALSE(flow.CurrentFileIsPermanent()) << "the temporary file";
    // Sets a size first so that the last check means something: with image and sensor sizes at 0,
    // a width of 10 would show that ClearCurrentImage had kept the old preview size.
    flow.SetPreviewSize(10, 10);
    flow.ClearCurrentImage();
    EXPECT_FALSE(flow.HasCurrentImage());
    EXPECT_EQ(flow.GetSourceKind(), CCaptureFlow::kSourceOther);
    flow.SetImage(0, 0);
    EXPECT_EQ(flow.GetPreviewWidth(), 0);
}

// A context of a kind no server is registered for.
struct CTestContext : CTaskContext {
    explicit CTestContext(int32_t kind) : CTaskContext(kind) {}
};

// The first launch and ProcessTasks run without a manager and must do nothing but return. After
// that, only the launch of kind 4 raises the show count.
TEST_F(FlowFixture, LaunchTaskAndProcessTasks)
{
    auto flow = MakeFlow(nullptr);
    EXPECT_EQ(flow->LaunchTask(std::make_unique<CTestContext>(3), "Read raw", 0), 0) << "no task manager";
    flow->ProcessTasks();
    EXPECT_TRUE(browser.loads.empty()) << "nothing without a task manager";

    flow->UseTaskManager();
    // No server of these kinds: the manager drops the context (id 0); kinds 5 and 7 never
    // show the task list, any other kind does.
    flow->LaunchTask(std::make_unique<CTestContext>(5), ":Read raw", 0);
    flow->LaunchTask(std::make_unique<CTestContext>(7), "Import", 0);
    EXPECT_EQ(flow->shows, 0);
    flow->LaunchTask(std::make_unique<CTestContext>(4), ":Save", 0);
    EXPECT_EQ(flow->shows, 1);

    // The contexts launched above were dropped, so the manager has nothing running and the flow
    // uses the idle time to ask for previews.
    flow->ProcessTasks();
    EXPECT_EQ(browser.loads, (std::vector<int32_t>{4})) << "idle: four more thumbnails";
}

}  // namespace
