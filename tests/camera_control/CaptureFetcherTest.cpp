// The capture fetcher over a scripted reading device: announcements, queue and shadow, shot
// groups, the failure codes of a fetch, damaged shot codes, headers and blocks, error
// events, fast previews, delete policies, the memory check, a compressed capture through
// the real decompressor, and a burst with the fetch task, the device thread and the poll
// running side by side.
#include "camera/control/CaptureFetcher.h"

#include "CameraFixture.h"
#include "camera/control/CaptureManager.h"
#include "core/foundation/StreamFactory.h"
#include "core/records/Preferences.h"
#include "FetcherCaptures.h"
#include "codecs/CodecTestImages.h"
#include "core/codecs/LosslessJpegWriter.h"
#include "core/image/PreviewDecimator.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/TaskManagerMac.h"
#include "core/foundation/ThreadMessage.h"
#include "support/KeltraCapture.h"
#include "support/ScriptedFetchDevice.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

using CameraControl::CCaptureFetcher;
using lgtest::CScriptedFetchDevice;
using lgtest::LogContains;

using namespace lgtest::fetcher;

// A fetcher whose tasks are stopped in its own destructor, while the object is still whole. Once
// this destructor has ended, virtual calls from a running task would reach the base class alone.
class CTestFetcher : public CCaptureFetcher {
public:
    using CCaptureFetcher::CCaptureFetcher;
    ~CTestFetcher() override { StopTasks(); }
    /// Announcements only queue: the test fetches on its own thread.
    void HoldTask() { fBusy = true; }
};

// Connects a scripted device and a fetcher to a test camera. The fetch task is left free here: a
// test that wants to fetch on its own thread calls HoldTask before the first announcement, while
// the burst and video tests let the task run.
class CaptureFetcherTest : public lgtest::CameraFixture {
protected:
    void SetUp() override
    {
        CameraFixture::SetUp();
        // A fixed, very large answer keeps the tests independent of the memory of the machine they
        // run on.
        CCaptureData::SetMemoryQuery([] { return 1e12; });
        device->AddInt("SensorType", 6);
        camera.SetTaskManager(&taskManager);
        Connect(camera, *device);
        fetcher = std::make_unique<CTestFetcher>(&camera, &taskManager);
        fetcher->DeviceChanged();
        gDebugManager->ClearLogLines();
    }
    // The fetcher goes first because it uses the camera and the device. The queries, the
    // preferences and the debug keys are shared by the whole process, so what a test set is taken
    // back here or it would change the tests after it.
    void TearDown() override
    {
        fetcher.reset();
        // A test that has disconnected the device itself clears this flag, so the camera is not
        // disconnected twice.
        if (connected)
            Disconnect(camera, *device);
        CCaptureData::SetMemoryQuery(nullptr);
        CCaptureFetcher::SetFreePagesQuery(nullptr);
        SetPreferences(nullptr);
        for (const char* key : {"NoFastPreview6", "DumpMultiCaptures", "LogMulti"})
            gDebugManager->RemoveKey(key, false);
    }

    // Queues and fetches one whole capture on the test thread; the id fetched.
    uint32_t FetchOne(uint32_t id, const char* code = "3FR", sHeaderOptions options = {}, uint32_t block = 300)
    {
        // The capture is scripted before it is announced, since an announcement may start a fetch
        // at once if the task is not held. The result is 0 when the fetch failed, and FetchDone is
        // called in that case too.
        device->AddCapture(id, HeaderBytes(id, options), RawBytes(id), block);
        device->Announce(id, code);
        const uint32_t fetched = fetcher->FetchCapture(id);
        fetcher->FetchDone();
        return fetched;
    }
    // Reads a capture in pieces of up to 100 bytes until a read gives nothing more. Meant for
    // captures of about kRawBytes: the buffer holds twice that, so surplus bytes come out as a
    // longer vector and fail the comparison.
    std::vector<uint8_t> ReadAll(uint32_t id)
    {
        std::vector<uint8_t> out(kRawBytes * 2);
        size_t total = 0;
        bool end = false, error = false;
        for (int n; (n = fetcher->ReadCaptureData(id, out.data() + total, 100, end, error)) > 0;)
            total += size_t(n);
        EXPECT_FALSE(error);
        out.resize(total);
        return out;
    }

    CTaskManagerMac taskManager;
    std::unique_ptr<CScriptedFetchDevice> device = std::make_unique<CScriptedFetchDevice>();
    lgtest::CTestCamera camera;
    std::unique_ptr<CTestFetcher> fetcher;
    bool connected = true;
};

TEST_F(CaptureFetcherTest, AnImageAnnouncedTwiceIsQueuedOnce)
{
    // Held, so that nothing is taken from the queue while it is counted.
    fetcher->HoldTask();
    device->Announce(3, "3FR");
    device->Announce(3, "3FR");
    device->Announce(3, "prv", CameraDevice::kImageStorageCameraData);  // another kind: queued
    EXPECT_EQ(fetcher->GetPendingCount(), 2);
    EXPECT_TRUE(LogContains("Frame 3 not pushed 3F"));
    // The first image announced stays at the head of the queue; neither the repeat nor the other
    // kind moves it.
    EXPECT_EQ(fetcher->FirstPendingImage(), 3);
}

TEST_F(CaptureFetcherTest, ShotsOfAGroupKnowTheGroupsLastIdAndItsFirstShot)
{
    // The whole group is announced before the first fetch, so the queue holds ids 20 to 24 and
    // their order can be checked.
    fetcher->HoldTask();
    for (uint32_t i = 0; i < 5; ++i) {
        const uint32_t id = 20 + i;
        device->AddCapture(id, HeaderBytes(id), RawBytes(id), 500);
        // "M4/5" and its NUL fill the five bytes. The shot's index is written as a hex digit.
        char code[5];
        std::snprintf(code, sizeof code, "M%X/5", unsigned(i));
        device->Announce(id, code);
    }
    for (uint32_t i = 0; i < 5; ++i) {
        // Id 0 asks for no particular image.
        EXPECT_EQ(fetcher->FetchCapture(0), 20 + i) << "the oldest queued image is fetched";
        fetcher->FetchDone();
    }
    for (uint32_t i = 0; i < 5; ++i) {
        const uint32_t id = 20 + i;
        const auto state = fetcher->StateForID(id);
        ASSERT_TRUE(state.has_value()) << id;
        // The last id follows from any shot's own index: 22 is index 2 of 5, so two shots are
        // still to come and 22 + 2 = 24.
        EXPECT_EQ(state->lastOfGroup, 24u) << id;
        EXPECT_EQ(state->firstOfGroup, i == 0) << id;
        EXPECT_TRUE(state->headerComplete && state->fetched && !state->failed) << id;
        EXPECT_EQ(ReadAll(id), RawBytes(id)) << id;
    }
    // The search starts above the id given, so 21 yields 22 and not itself.
    EXPECT_EQ(fetcher->NextFetchedCapture(21), 22);
    EXPECT_EQ(fetcher->CaptureCount(false), 5u);
    EXPECT_EQ(device->readDataCalls, 0) << "a device without \"PreFetchHeaders\" has no header read ahead";
}

TEST_F(CaptureFetcherTest, ShotCodesThatAreNoIndexBelowACountFailTheCapture)
{
    fetcher->HoldTask();
    // An index equal to its count, a digit that is not hex, a missing slash, and a count of 0 that
    // no index can be below.
    const char* codes[] = {"M5/5", "MG/5", "M1-5", "M0/0"};
    uint32_t id = 40;
    for (const char* code : codes) {
        SCOPED_TRACE(code);
        device->AddCapture(id, HeaderBytes(id), RawBytes(id), 500);
        device->Announce(id, code);
        EXPECT_EQ(fetcher->FetchCapture(id), 0u);
        // The id expected is that of the current code, not of one that failed before it, and no
        // capture data is left behind for it.
        EXPECT_EQ(fetcher->NextFailedCapture(true), int64_t(id));
        EXPECT_EQ(fetcher->CaptureDataForID(id), nullptr);
        ++id;
    }
    EXPECT_TRUE(device->Reads().empty()) << "nothing was read for them";
}

// One way for a fetch to go wrong. The defaults describe a fetch that succeeds, so a case names
// what differs. The cases below fill the fields by position: a new field belongs at the end, or
// they shift.
struct sFailureCase {
    const char* name;
    const char* expected;  // the log text
    bool disconnect = false;
    bool refuseHold = false;
    bool announce = true;
    bool badHeader = false;
    ResultCode readResult = kVarOK;
    bool gap = false;
    uint32_t extraBytes = 0;
    uint32_t missingBytes = 0;
};

// GoogleTest finds this function by its name and argument and prints the case's name instead of
// the bytes of the struct.
void PrintTo(const sFailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class CaptureFetcherFailureTest : public CaptureFetcherTest, public testing::WithParamInterface<sFailureCase> {};

TEST_P(CaptureFetcherFailureTest, AFailedFetchGivesItsCodeAndKeepsNoHalfCapture)
{
    const sFailureCase& c = GetParam();
    fetcher->HoldTask();
    const uint32_t id = 7;
    std::vector<uint8_t> header = c.badHeader ? std::vector<uint8_t>(200, 0x41) : HeaderBytes(id);
    std::vector<uint8_t> raw = RawBytes(id);
    // Extra bytes are filled with 0x55 and missing ones cut from the end. The header is left as it
    // is, so the data no longer has the length the header announces.
    raw.resize(raw.size() + c.extraBytes - c.missingBytes, 0x55);
    CScriptedFetchDevice::sCapture capture;
    capture.bytes = Join(header, raw);
    capture.result = c.readResult;
    const uint32_t h = uint32_t(header.size());
    // With the gap the second block starts 100 bytes after the header's end, so raw bytes 0 to 99
    // never arrive.
    if (c.gap)
        capture.blocks = {{0, h}, {h + 100, 200}};
    else
        capture.blocks = {{0, h}, {h, uint32_t(raw.size())}};
    device->SetCapture(id, capture);
    device->refuseHold = c.refuseHold;
    if (c.announce)
        device->Announce(id, "3FR");
    // Disconnected after the announcement, so the image is already queued when the fetch finds no
    // device.
    if (c.disconnect) {
        Disconnect(camera, *device);
        connected = false;
    }
    EXPECT_EQ(fetcher->FetchCapture(id), 0u);
    EXPECT_TRUE(LogContains(c.expected)) << c.expected;
    // A failed fetch may leave no state at all, as when nothing was queued, but a state that is
    // left has to be marked as failed.
    const auto state = fetcher->StateForID(id);
    if (state.has_value()) {
        EXPECT_TRUE(state->failed);
    }
    // The exact list shows that the hold was released once. The cases left out fail before a hold
    // is taken: no device, a hold refused, or an empty queue.
    if (!c.disconnect && !c.refuseHold && c.announce) {
        EXPECT_EQ(device->Unlocks(), std::vector<int>{0}) << "the fetch hold is given back";
    }
}

// A bad header, a gap, data past the end and data too short share the code 0x80d6000a; the words
// "not found" tell the rejected header from the other three. The function at the end names each
// test after its case, so the names have to be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Codes, CaptureFetcherFailureTest,
    testing::Values(sFailureCase{"NoDevice", "FetchCapture(7) not found failed 0x80d60006", true},
                    sFailureCase{"Busy", "FetchCapture(7) not found failed 0x80d6000c", false, true},
                    sFailureCase{"NothingQueued", "FetchCapture(7) Nothing", false, false, false},
                    sFailureCase{"HeaderRejected", "not found failed 0x80d6000a", false, false, true, true},
                    sFailureCase{"ReadError", "FetchCapture(7) failed 0x80d60008", false, false, true, false,
                                 CameraDevice::kDeviceNoAnswer},
                    sFailureCase{"Gap", "FetchCapture(7) failed 0x80d6000a", false, false, true, false, kVarOK, true},
                    sFailureCase{"PastTheEnd", "FetchCapture(7) failed 0x80d6000a", false, false, true, false, kVarOK,
                                 false, 64},
                    sFailureCase{"Short", "FetchCapture(7) failed 0x80d6000a", false, false, true, false, kVarOK, false,
                                 0, 64}),
    [](const testing::TestParamInfo<sFailureCase>& info) { return std::string(info.param.name); });

TEST_F(CaptureFetcherTest, AFetchWithNothingQueuedLeavesAHeldCaptureWhole)
{
    fetcher->HoldTask();
    const uint32_t id = 7;
    device->AddCapture(id, HeaderBytes(id), RawBytes(id), 300);
    device->Announce(id, "3FR");
    // This fetch empties the queue but keeps the capture, which is the state the second call has
    // to leave alone.
    ASSERT_EQ(fetcher->FetchCapture(id), id);

    // Asked again for the same id with an empty queue: nothing is read and nothing is lost.
    EXPECT_EQ(fetcher->FetchCapture(id), 0u);
    EXPECT_TRUE(LogContains("FetchCapture(7) Nothing"));
    const auto state = fetcher->StateForID(id);
    ASSERT_TRUE(state.has_value());
    EXPECT_FALSE(state->failed);
    // The data is still complete and readable, so the second call neither reset nor replaced the
    // capture.
    EXPECT_TRUE(fetcher->CaptureDataForID(id)->IsAllDataReady());
    EXPECT_EQ(ReadAll(id), RawBytes(id));
}

TEST_F(CaptureFetcherTest, ABlockSentAgainIsTakenOnlyFromItsUnconsumedPart)
{
    fetcher->HoldTask();
    const uint32_t id = 9;
    const std::vector<uint8_t> header = HeaderBytes(id);
    const std::vector<uint8_t> raw = RawBytes(id);
    const uint32_t h = uint32_t(header.size());
    CScriptedFetchDevice::sCapture capture;
    capture.bytes = Join(header, raw);
    // The camera resends from the start, then overlaps the bytes already taken.
    capture.blocks = {{0, h}, {h, 100}, {0, h + 50}, {h + 50, 300}, {h + 300, kRawBytes - 300}};
    // Counted from the start of the raw data: after the second block bytes 0 to 99 are taken. The
    // third ends at 50 and brings nothing new, the fourth covers 50 to 349 and gives 100 to 349,
    // the last starts at 300 and gives what follows 349. A block added whole would repeat bytes,
    // one dropped whole would leave a hole.
    device->SetCapture(id, capture);
    device->Announce(id, "3FR");
    EXPECT_EQ(fetcher->FetchCapture(id), id);
    EXPECT_EQ(ReadAll(id), raw);
}

TEST_F(CaptureFetcherTest, AnErrorEventMarksADeviceErrorOnlyWhileCapturesAreHeld)
{
    fetcher->HoldTask();
    // Nothing is held yet, so the event is refused and marks no error, but the hold is still
    // released.
    EXPECT_FALSE(device->Announce(0, "ERR"));
    EXPECT_FALSE(fetcher->IsDeviceError());
    EXPECT_EQ(device->Unlocks(), std::vector<int>{-1}) << "the camera's capture hold is released";

    // Now a capture is held, and the same event counts as a device error. It queues nothing, as
    // the pending count shows.
    ASSERT_EQ(FetchOne(5), 5u);
    EXPECT_FALSE(device->Announce(0, "ERR"));
    EXPECT_TRUE(fetcher->IsDeviceError());
    EXPECT_EQ(fetcher->GetPendingCount(), 0);
    device->Announce(6, "3FR");
    EXPECT_FALSE(fetcher->IsDeviceError()) << "the next image clears it";
}

TEST_F(CaptureFetcherTest, AnUncompressedFastPreviewBecomesAnInstantPreviewUnlessSwitchedOff)
{
    // The header announces kind 20. The fetcher turns it into 19 when it builds the preview from
    // the raw blocks, and leaves 20 when the key switches that off.
    const struct {
        bool switchedOff;
        int expectedKind;
    } cases[] = {{false, 19}, {true, 20}};
    uint32_t id = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.switchedOff);
        if (c.switchedOff)
            gDebugManager->SetValue("NoFastPreview6", false, 1);
        // Called again for each case because FetchOne ends with FetchDone.
        fetcher->HoldTask();
        sHeaderOptions options;
        options.kind = 20;
        ASSERT_EQ(FetchOne(id, "3FR", options), id);
        CCaptureData* data = fetcher->CaptureDataForID(id);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->GetHeader()->picture.shotMode, c.expectedKind);
        EXPECT_TRUE(data->GetHeader()->hasPreview) << "the preview buffer is kept";
        EXPECT_TRUE(fetcher->StateForID(id)->previewReady);
        if (!c.switchedOff) {
            // Built from blocks of 300 bytes, lines cut between them: the same preview as the
            // whole image decimated at once (24 x 16 by 4 for a 12-pixel-wide preview).
            const std::vector<uint8_t> raw = RawBytes(id);
            // The raw bytes are read as 16-bit samples in the machine's own byte order. A line is
            // 24 x 2 = 48 bytes, so a block of 300 holds six lines and a quarter.
            std::vector<uint16_t> samples(raw.size() / 2);
            std::memcpy(samples.data(), raw.data(), raw.size());
            // 24 / 4 = 6 by 16 / 4 = 4 pixels with three channels each, all in the one plane
            // vector.
            std::vector<uint16_t> expected(6 * 4 * 3, 0);
            CPreviewDecimator whole;
            ASSERT_TRUE(whole.Setup(kWidth, kHeight, 0, 0, 6, 4, 4, expected.data(), 0,
                                    data->GetHeader()->picture.blackLevel, false));
            whole.AddLines(samples.data(), kHeight);
            EXPECT_EQ(data->GetHeader()->previewPlanes[0], expected);
            EXPECT_EQ(data->GetHeader()->picture.previewWidth, 6);
            EXPECT_EQ(data->GetHeader()->picture.previewHeight, 4);
            EXPECT_EQ(fetcher->InstantPreviewPicture(id), data->GetHeader());
        }
        // Asked from the id itself, unlike NextFetchedCapture, which looks above the id it is
        // given.
        EXPECT_EQ(fetcher->NextCaptureToReport(int64_t(id), false, false), int64_t(id));
        ++id;
    }
}

// The preview the raw blocks of a fast-preview capture give, decimated at once.
std::vector<uint16_t> WholePreview(const std::vector<uint8_t>& raw, uint32_t width, uint32_t height, uint32_t factor,
                                   int16_t black, const double gains[3])
{
    // Copied rather than cast, so the samples are properly aligned. The width and height of the
    // preview are rounded down by the integer division; samples beyond the last whole cell add no
    // pixel.
    std::vector<uint16_t> samples(raw.size() / 2);
    std::memcpy(samples.data(), raw.data(), raw.size());
    std::vector<uint16_t> preview(size_t(width / factor) * (height / factor) * 3, 0);
    CPreviewDecimator whole;
    EXPECT_TRUE(whole.Setup(int32_t(width), int32_t(height), 0, 0, int32_t(width / factor), int32_t(height / factor),
                            int32_t(factor), preview.data(), 0, black, false));
    // The gains are given after Setup and before the first lines, as they apply to the samples
    // while these are added up.
    whole.SetBlackOffsets(gains[0], gains[1], gains[2]);
    whole.AddLines(samples.data(), int32_t(height));
    return preview;
}

// From 4000 pixels wide the preview size of the preferences sets the decimation: the longer
// side over the whole factor nearest the target, the width aimed at (2W - 2) / (2f - 1).
// Narrower images, or no preferences, keep the header's preview width (12 pixels here, which
// leaves a 4000-pixel-wide image of 40 lines no preview at all).
TEST_F(CaptureFetcherTest, WideImagesTakeTheBlockPreviewSizeFromThePreferences)
{
    // For 4000 pixels and target 750, factor 5 gives 800 and 6 gives 666, so 5 is nearer. For 8000
    // pixels, 11 gives 727 and 10 gives 800, so 11 wins; with target 1500, 5 gives 1600 and 6
    // gives 1333. The last case shows that a setting has no say below 4000 pixels: factor 4 comes
    // from the header's preview width.
    const struct {
        const char* name;
        uint32_t width, height;
        std::optional<int32_t> setting;  // none: no preferences
        uint32_t factor;                 // 0: no preview
    } cases[] = {
        {"no preferences", 4000, 40, std::nullopt, 0},
        {"setting 0: target 750, factor 5", 4000, 40, 0, 5},
        {"setting 3: target 1500, factor 3 raised to the least, 4", 4000, 40, 3, 4},
        {"8000 wide, setting 0: 11 nearer 750 than 10", 8000, 24, 0, 11},
        {"8000 wide, setting 3: target 1500, factor 5", 8000, 24, 3, 5},
        {"narrower than 4000", 24, 16, 3, 4},
    };
    uint32_t id = 50;
    // No calibration is set in this test, so the expected preview uses gains of 1.0.
    const double unity[3] = {1.0, 1.0, 1.0};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.setting) {
            // A new object for each setting, so that nothing is carried over from the case before.
            auto preferences = std::make_shared<CPreferences>();
            preferences->SetNewPreviewSize25(*c.setting);
            SetPreferences(preferences);
        } else {
            SetPreferences(nullptr);
        }
        fetcher->HoldTask();
        sHeaderOptions options;
        options.kind = 20;
        options.width = c.width;
        options.height = c.height;
        const std::vector<uint8_t> raw = RawBytes(id, c.width * c.height);
        // A line is 8000 or 16000 bytes, longer than a block of 4096, so the preview has to be put
        // together from lines that are spread over several blocks.
        device->AddCapture(id, HeaderBytes(id, options), raw, 4096);
        device->Announce(id, "3FR");
        ASSERT_EQ(fetcher->FetchCapture(id), id);
        const sCaptureHeader& header = *fetcher->CaptureDataForID(id)->GetHeader();
        EXPECT_EQ(header.picture.shotMode, 19);
        // Ready even in the case without a preview: the flag says that the preview step is
        // finished, and hasPreview says whether there is one.
        EXPECT_TRUE(fetcher->StateForID(id)->previewReady);
        if (c.factor == 0) {
            EXPECT_FALSE(header.hasPreview);
        } else {
            ASSERT_TRUE(header.hasPreview);
            // Rounded down, so 8000 / 11 gives 727 and 24 / 11 gives 2 lines.
            EXPECT_EQ(header.picture.previewWidth, c.width / c.factor);
            EXPECT_EQ(header.picture.previewHeight, c.height / c.factor);
            EXPECT_EQ(header.previewPlanes[0],
                      WholePreview(raw, c.width, c.height, c.factor, header.picture.blackLevel, unity));
        }
        ++id;
    }
}

// A calibration whose colour record can be switched on.
class CColorRecordCalibration : public CameraControl::CQubrixQFCalibration {
public:
    // This calibration has no header; the colour record below is all it can offer.
    const uint8_t* GetHeaderConst() const override { return nullptr; }
    bool GetColorRecordGains(uint16_t gains[3], uint32_t& bits) const override
    {
        // Without a record the two outputs are left untouched, so a caller may not use them after
        // false.
        if (!record)
            return false;
        std::copy(values, values + 3, gains);
        bits = recordBits;
        return true;
    }
    bool record = false;
    uint16_t values[3] = {};
    uint32_t recordBits = 0;
};

// The block preview's channels are scaled by the gains of the calibration's colour record, in
// units of 2^bits for 11 to 15 bits, else of 1/32768. Without a record the gains are 1.0 and
// the record is looked for again at the next image.
TEST_F(CaptureFetcherTest, TheBlockPreviewTakesTheGainsOfTheCalibrationsColourRecord)
{
    auto holder = std::make_unique<sCameraCalibration>();
    auto record = std::make_unique<CColorRecordCalibration>();
    // The reference is taken before the pointer is moved on. Moving a unique_ptr leaves the object
    // where it is, so the test can go on changing the record while the camera owns it, until the
    // calibration is reset at the end.
    CColorRecordCalibration& calibration = *record;
    holder->calibration = std::move(record);
    camera.fCalibration = std::move(holder);
    // 2048 in units of 2^12 is 0.5 and 3072 in units of 2^11 is 1.5. 16 bits lies outside 11 to
    // 15, so 49152 is divided by 32768 and gives 1.5, not by 65536.
    const struct {
        const char* name;
        bool record;
        uint16_t values[3];
        uint32_t bits;
        double gains[3];
    } cases[] = {
        {"no colour record", false, {}, 0, {1.0, 1.0, 1.0}},
        {"12 bits", true, {4096, 2048, 8192}, 12, {1.0, 0.5, 2.0}},
        {"11 bits", true, {2048, 3072, 1024}, 11, {1.0, 1.5, 0.5}},
        {"16 bits: 1/32768", true, {32768, 16384, 49152}, 16, {1.0, 0.5, 1.5}},
    };
    uint32_t id = 60;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The record is complete before DeviceChanged, so the gains loaded for the new device are
        // those of this case.
        calibration.record = c.record;
        std::copy(c.values, c.values + 3, calibration.values);
        calibration.recordBits = c.bits;
        fetcher->DeviceChanged();  // a new device: its gains are loaded again
        fetcher->HoldTask();
        sHeaderOptions options;
        options.kind = 20;
        ASSERT_EQ(FetchOne(id, "3FR", options), id);
        const sCaptureHeader& header = *fetcher->CaptureDataForID(id)->GetHeader();
        // The factor is 4 for the 24-pixel-wide image, so the cases differ in their gains alone.
        EXPECT_EQ(header.previewPlanes[0],
                  WholePreview(RawBytes(id), kWidth, kHeight, 4, header.picture.blackLevel, c.gains));
        ++id;
    }
    camera.fCalibration.reset();
}

// The order counts: a reader of the answer takes the values by their position.
CameraDevice::sCameraParameter ParameterInts(std::initializer_list<int32_t> values)
{
    CameraDevice::sCameraParameter p;
    for (int32_t v : values)
        p.AddInt(v);
    return p;
}

// What the capture progress shows, call by call.
struct sProgressLog : CameraControl::ICaptureProgressSink {
    // The defaulted comparison lets EXPECT_EQ check the whole list of calls at once, including
    // their number and order.
    struct sShown {
        int32_t kind;
        int32_t count;
        uint32_t seconds;
        bool operator==(const sShown&) const = default;
    };
    void ShowCaptureProgress(int32_t kind, int32_t count, uint32_t seconds) override
    {
        shown.push_back({kind, count, seconds});
    }
    std::vector<sShown> shown;
};

// The first block of every capture shows the captures received whole plus those the camera
// still holds beyond the newest of them; the camera's third value replaces the 2-second
// estimate. A camera that does not answer adds nothing.
TEST_F(CaptureFetcherTest, TheFirstBlockOfACaptureShowsTheCapturesStillToCome)
{
    sProgressLog progress;
    fetcher->SetProgress(&progress);
    // The key holds the newest id received so far: 0 before the first capture, 70 before the
    // second. No answer is scripted for 71.
    device->values["Device:CurrentImages,0,2000"] = ParameterInts({3});
    device->values["Device:CurrentImages,70,2000"] = ParameterInts({2, 0, 6500});
    fetcher->HoldTask();
    ASSERT_EQ(FetchOne(70), 70u);
    ASSERT_EQ(FetchOne(71), 71u);
    ASSERT_EQ(FetchOne(72), 72u) << "asked with id 71: no answer";
    // First nothing is received and 3 are to come. Then 1 is received and 2 are to come, and the
    // camera's 6500 ms show as 7 seconds. Last, 2 are received, and without an answer the estimate
    // of 2 seconds stands.
    EXPECT_EQ(progress.shown, (std::vector<sProgressLog::sShown>{{1, 3, 2}, {1, 1 + 2, 7}, {1, 2, 2}}));
    // The log is a local object and the fetcher lives on until TearDown, so the pointer is taken
    // back before the log goes.
    fetcher->SetProgress(nullptr);
}

// With "DumpMultiCaptures" every shot of a group is copied to "DumpMulti<index>.3FR" as it
// arrives, header first, also a shot whose header was read ahead while the shot before it
// streamed (its own dump, the other one left whole). A single capture leaves no dump.
TEST_F(CaptureFetcherTest, ShotsOfAGroupAreDumpedWithTheirHeaders)
{
    gDebugManager->SetValue("DumpMultiCaptures", false, 1);
    gDebugManager->SetValue("LogMulti", false, 1);
    device->AddInt("PreFetchHeaders", 1);
    // An empty name gives the dump folder itself, the place where the files are looked for below.
    const std::string folder = CStreamFactory::GetDumpFilePath("", 0);
    ASSERT_FALSE(folder.empty());
    fetcher->HoldTask();
    const std::vector<uint8_t> header1 = HeaderBytes(81), header2 = HeaderBytes(82);
    device->AddCapture(81, header1, RawBytes(81), 250);
    // The second shot's header is read ahead; its read then brings the data alone.
    device->data[CameraDevice::MakeLocation(CameraDevice::kImageMemoryCameraData, 82)] = header2;
    CScriptedFetchDevice::sCapture second;
    second.bytes = RawBytes(82);
    second.blocks = {{0, 300}, {300, kRawBytes - 300}};
    device->SetCapture(82, second);
    // Both shots are announced before the first fetch, so the second waits in the queue while the
    // first streams and its header can be read ahead.
    device->Announce(81, "M0/2");
    device->Announce(82, "M1/2");
    ASSERT_EQ(fetcher->FetchCapture(0), 81u);
    fetcher->FetchDone();
    // Checked before shot 82 is fetched, so the complete header can only come from the reading
    // ahead.
    ASSERT_TRUE(fetcher->StateForID(82).has_value() && fetcher->StateForID(82)->headerComplete)
        << "the second header was read ahead";
    ASSERT_EQ(fetcher->FetchCapture(0), 82u);
    fetcher->FetchDone();
    EXPECT_EQ(ReadAll(82), RawBytes(82));

    // A file that is missing reads as empty, so the comparison fails with a message and nothing is
    // thrown.
    auto fileBytes = [&](const char* name) {
        std::ifstream in(folder + "/" + name, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(fileBytes("DumpMulti0.3FR"), Join(header1, RawBytes(81)));
    EXPECT_EQ(fileBytes("DumpMulti1.3FR"), Join(header2, RawBytes(82)));
    EXPECT_TRUE(LogContains("AddHeader() Multi [81 0 2"));

    // Both dumps are removed first; otherwise the file left by shot 81 would be taken for one of
    // the single capture.
    std::filesystem::remove_all(folder);
    ASSERT_EQ(FetchOne(83), 83u);
    EXPECT_FALSE(std::filesystem::exists(folder + "/DumpMulti0.3FR"));

    // A dump folder that cannot be made costs the dump only.
    const std::string dumps = std::filesystem::path(folder).parent_path().string();  // without the "/"
    ASSERT_FALSE(std::filesystem::exists(dumps));
    // A plain file now bears the folder's name, so the folder cannot be created. The capture still
    // has to arrive whole, and the file has to be left as it is.
    std::ofstream(dumps) << "in the way";
    ASSERT_EQ(FetchOne(84, "M0/2"), 84u);
    EXPECT_EQ(ReadAll(84), RawBytes(84));
    EXPECT_FALSE(fetcher->StateForID(84)->failed);
    EXPECT_TRUE(std::filesystem::is_regular_file(dumps));
    // Removed again, so that later dumps can make their folder.
    std::filesystem::remove(dumps);
}

TEST_F(CaptureFetcherTest, DeletingForIdsRemovesProcessedFetchedCapturesBelowTheLimit)
{
    fetcher->HoldTask();
    for (uint32_t id = 8; id <= 11; ++id)
        ASSERT_EQ(FetchOne(id), id);
    // The first argument marks one capture as processed, the second reports captures up to a
    // limit; -1 leaves either part out.
    fetcher->DeleteCaptureDataForIDs(8, -1);
    fetcher->DeleteCaptureDataForIDs(9, -1);
    EXPECT_NE(fetcher->CaptureDataForID(8), nullptr) << "processed but neither reported nor below a limit";
    // With limit 10 the captures 8 and 9 are processed and below the limit, so they go. 10 is
    // marked as reported but was never processed, and 11 lies above the limit, so both stay.
    // Neither condition alone removes a capture.
    fetcher->DeleteCaptureDataForIDs(-1, 10);
    EXPECT_EQ(fetcher->CaptureDataForID(8), nullptr);
    EXPECT_EQ(fetcher->CaptureDataForID(9), nullptr);
    ASSERT_NE(fetcher->CaptureDataForID(10), nullptr) << "not processed";
    EXPECT_TRUE(fetcher->StateForID(10)->reported);
    EXPECT_NE(fetcher->CaptureDataForID(11), nullptr);
    EXPECT_FALSE(fetcher->StateForID(11)->reported);
}

TEST_F(CaptureFetcherTest, MoreThanEightHeldCapturesNeedFreePages)
{
    fetcher->HoldTask();
    // Eight held captures pass even with 10 free pages, as the pages do not count yet. With nine
    // the limit is 60000 pages: 59999 is refused and 60000 allowed. A query that has no answer
    // does not stop fetching.
    const struct {
        uint32_t held;
        std::optional<uint64_t> pages;
        bool canFetch;
    } cases[] = {{8, 10, true}, {9, 59999, false}, {9, 60000, true}, {9, std::nullopt, true}};
    uint32_t next = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.held);
        // Captures stay held from case to case and this loop just adds what is lacking, so the
        // held counts in the table must not go down.
        for (; fetcher->CaptureCount(true) < c.held; ++next)
            ASSERT_EQ(FetchOne(next, "3FR", {}, 4096), next);
        CCaptureFetcher::SetFreePagesQuery([&c] { return c.pages; });
        EXPECT_EQ(fetcher->CanFetch(), c.canFetch);
    }
}

TEST_F(CaptureFetcherTest, ACompressedCaptureIsDecodedByTheDecompressorAsItArrives)
{
    fetcher->HoldTask();
    const uint32_t id = 12;
    std::vector<uint16_t> samples = lgtest::SmoothSamples(kWidth, kHeight, 1, 3);
    CLosslessJpegWriter writer(kWidth, kHeight, samples.data(), 8, 1);
    // Room for four bytes a sample and 1024 more, twice the size of the samples themselves.
    // EncodeImage returns the length it used, and the vector is cut to that, so no filler is sent
    // after the stream.
    std::vector<uint8_t> stream(samples.size() * 4 + 1024);
    stream.resize(writer.EncodeImage(stream.data(), uint32_t(stream.size())));
    sHeaderOptions options;
    options.compressed = true;
    // Blocks of 97 bytes cut the stream at places that have nothing to do with its structure, so
    // the decompressor has to carry on across block ends.
    device->AddCapture(id, HeaderBytes(id, options), stream, 97);
    device->Announce(id, "3FR");
    ASSERT_EQ(fetcher->FetchCapture(id), id);
    ASSERT_TRUE(fetcher->CaptureDataForID(id)->GetHeader()->compressed);
    // What is read back are the decoded samples, two bytes each in the machine's own order, not
    // the compressed bytes that were sent.
    std::vector<uint8_t> expected(samples.size() * 2);
    std::memcpy(expected.data(), samples.data(), expected.size());
    EXPECT_EQ(ReadAll(id), expected);
    EXPECT_TRUE(fetcher->IsDecompressed(id));
}

// A frame whose header gives its size: "LIVE" at 0 and the length as four bytes at 12, so the size
// has to be at least 16. The i / 251 term shifts the pattern as it goes on, so it does not repeat
// every 256 bytes and a block stored at the wrong place is noticed.
std::vector<uint8_t> LiveFrame(uint32_t size)
{
    std::vector<uint8_t> frame(size);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = uint8_t(i * 7 + i / 251);
    std::memcpy(frame.data(), "LIVE", 4);
    std::memcpy(frame.data() + 12, &size, 4);
    return frame;
}

// Here the fetcher's own task reads the frames, so the tests wait for it and take the device's
// mutex for the lists it shares with them. Time is the counter below, which makes the retry window
// exact however fast the machine is.
class CaptureFetcherVideoTest : public CaptureFetcherTest {
protected:
    static constexpr CameraDevice::Location kVideo =
        CameraDevice::MakeLocation(CameraDevice::kVideoMemoryCameraData, 0);

    void SetUp() override
    {
        CaptureFetcherTest::SetUp();
        // 0x200000 = 2097152 bytes is the largest block these tests read unless they set another.
        device->AddInt("MaxBlockSizeLiveView", 0x200000);
        camera.clock = &now;
        device->clock = &now;
    }
    // Waits for the fetch task to finish the frame.
    bool AwaitFrame()
    {
        // The limit turns a task that never finishes into a failed test instead of one that hangs.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (fetcher->IsBusy()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::yield();
        }
        return true;
    }
    std::vector<std::pair<uint32_t, uint32_t>> Reads()
    {
        // Returns a copy made under the lock, as the fetch task may add a read while the test
        // looks at the list.
        std::lock_guard<std::mutex> lock(device->mutex());
        return device->videoReads;
    }

    uint32_t now = 1000;  // the camera's clock, moved on only by busy reads
};

TEST_F(CaptureFetcherVideoTest, AFrameIsReadInBlocksUpToTheSizeItsHeaderGives)
{
    const std::vector<uint8_t> frame = LiveFrame(3000000);
    device->data[kVideo] = frame;
    std::vector<uint8_t> buffer(4000000, 0);
    ASSERT_TRUE(fetcher->StartVideoRead(buffer.data(), uint32_t(buffer.size()), true, 1));
    ASSERT_TRUE(AwaitFrame());
    // The first read asks for a full block because the size is not known yet. Its header gives
    // 3000000, so the second asks for 3000000 - 2097152 = 902848 bytes and no more.
    EXPECT_EQ(Reads(), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 2097152}, {2097152, 902848}}));
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), buffer.begin()));
    EXPECT_EQ(buffer[3000000], 0) << "nothing beyond the frame";
    EXPECT_FALSE(fetcher->IsReadingVideo());
}

TEST_F(CaptureFetcherVideoTest, ABusyDeviceIsRetriedForTheWindowOfItsLinkRevision)
{
    const struct {
        std::optional<int32_t> revision;
        uint32_t window;
    } cases[] = {{0x213, 350}, {0x105, 150}, {std::nullopt, 150}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window);
        if (c.revision)
            device->AddInt("LinkRevision", *c.revision);
        else
            device->values.erase("Device:LinkRevision");
        {
            // 100 busy answers are more than any case uses: the longest lasts 360 ms, which is 36
            // reads 10 ms apart. The list is replaced in each case, so no answers are left over
            // from the one before.
            std::lock_guard<std::mutex> lock(device->mutex());
            device->videoResults.assign(100, CameraDevice::kDeviceNotAvailable);
        }
        device->data[kVideo] = LiveFrame(3000000);
        std::vector<uint8_t> buffer(4000000, 0);
        // The clock runs on from case to case, so the time is measured from here.
        const uint32_t start = now;
        ASSERT_TRUE(fetcher->StartVideoRead(buffer.data(), uint32_t(buffer.size()), true, 1));
        ASSERT_TRUE(AwaitFrame());
        // The first read, then retries 10 ms apart until the window has passed.
        EXPECT_EQ(now - start, 10 + c.window);
        EXPECT_TRUE(LogContains("ReadVideoBlockFromHardware 0 retry"));
        EXPECT_FALSE(fetcher->IsReadingVideo());
    }
}

TEST_F(CaptureFetcherVideoTest, AFailedBlockOrAnOversizedFrameIsMarkedInvalid)
{
    // In the first case the second read fails after a good first one. In the second the header
    // gives 3000000 bytes for a buffer of 2500000, which is known once the first block of 2097152
    // is in.
    const struct {
        const char* name;
        uint32_t capacity;
        std::vector<ResultCode> results;
    } cases[] = {{"failed second block", 4000000, {kVarOK, CameraDevice::kDeviceNoAnswer}},
                 {"frame beyond the buffer", 2500000, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The answers and the list of reads belong to this case alone; the lock is needed
            // because the task works on both.
            std::lock_guard<std::mutex> lock(device->mutex());
            device->videoResults = c.results;
            device->videoReads.clear();
        }
        device->data[kVideo] = LiveFrame(3000000);
        std::vector<uint8_t> buffer(c.capacity, 0);
        ASSERT_TRUE(fetcher->StartVideoRead(buffer.data(), c.capacity, true, 1));
        ASSERT_TRUE(AwaitFrame());
        // The fourth letter is changed in the buffer, so whoever receives it can tell that the
        // frame is not usable.
        EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 4), "LIVX");
        EXPECT_FALSE(fetcher->IsReadingVideo()) << "the target is cleared";
        // The block handed over before the failure may still be with the video task, so the task
        // is awaited before the hand-off is checked.
        fetcher->AwaitTask();
        EXPECT_FALSE(fetcher->IsHandOffOutstanding()) << "the block handed before the failure came back";
        // The sum is made in 64 bits so that it cannot wrap and pass by mistake.
        for (const auto& [offset, length] : Reads())
            EXPECT_LE(uint64_t(offset) + length, c.capacity) << "never past the buffer";
    }
}

// What the video task was handed, checked against the frame when it came.
struct sHandedBlocks {
    struct sBlock {
        void* videoObject;
        uint32_t offset;
        uint32_t length;
        bool bytesRead;  // the block held the frame's bytes when it was handed
        bool operator==(const sBlock&) const = default;
    };
    // The callback adds blocks from the video task while the test reads them on its own thread.
    std::mutex mutex;
    std::vector<sBlock> blocks;
};

// Every block but the one that ends the frame goes to the video task with the video object
// as soon as it is read; the frame's bytes are in the buffer when the task gets them.
TEST_F(CaptureFetcherVideoTest, EachBlockButTheLastIsHandedToTheVideoTaskAsItIsRead)
{
    device->AddInt("MaxBlockSizeLiveView", 1000000);
    const std::vector<uint8_t> frame = LiveFrame(3000000);
    device->data[kVideo] = frame;
    std::vector<uint8_t> buffer(4000000, 0);
    sHandedBlocks handed;
    int videoObject = 0;
    // The bytes are compared inside the callback, since a look after the frame is finished could
    // not show whether they were there at the time. The callback uses locals of the test by
    // reference, so the frame has to be awaited before the test ends.
    auto callback = [&](const CTaskVideo::sBlock& block) {
        const uint32_t offset = uint32_t(block.data - buffer.data());
        const bool same = std::equal(block.data, block.data + block.length, frame.begin() + offset);
        std::lock_guard<std::mutex> lock(handed.mutex);
        handed.blocks.push_back({block.videoObject, offset, block.length, same});
    };
    ASSERT_TRUE(fetcher->StartVideoRead(buffer.data(), uint32_t(buffer.size()), true, 1, callback, &videoObject));
    ASSERT_TRUE(AwaitFrame());
    EXPECT_EQ(Reads(), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 1000000}, {1000000, 1000000},
                                                                    {2000000, 1000000}}));
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), buffer.begin()));
    std::lock_guard<std::mutex> lock(handed.mutex);
    // Three blocks of 1000000 make the frame. Those at 0 and 1000000 are handed over; the one at
    // 2000000 ends the frame and stays with the fetcher.
    EXPECT_EQ(handed.blocks, (std::vector<sHandedBlocks::sBlock>{{&videoObject, 0, 1000000, true},
                                                                  {&videoObject, 1000000, 1000000, true}}));
    EXPECT_FALSE(fetcher->IsHandOffOutstanding()) << "the frame waited for its last block's reply";
}

// Frames without a header size end with a short read. While the video task finishes such a
// frame's last handed block, the start of the next frame is read ahead (three quarters of a
// block, in 2048-byte units); the next frame begins with those bytes and reads the rest of
// its first block only. Once the staged bytes are forgotten the next frame is read whole.
TEST_F(CaptureFetcherVideoTest, TheNextFramesStartIsReadAheadWhileTheLastBlockIsWithTheTask)
{
    // Three quarters of 1000000 is 750000, or 366 whole units of 2048 with a rest, and 366 x 2048
    // = 749568.
    constexpr uint32_t kBlock = 1000000, kAhead = 749568;
    device->AddInt("MaxBlockSizeLiveView", int32_t(kBlock));
    // The first frame takes reads at 0, 1000000 and 2000000. The last one finds 500000 bytes for
    // the 1000000 asked, and that short read ends the frame. The patterns differ, so bytes of one
    // frame cannot pass for the other's.
    std::vector<uint8_t> first(2500000), second(1200000);
    for (size_t i = 0; i < first.size(); ++i)
        first[i] = uint8_t(i * 13 + 1);
    for (size_t i = 0; i < second.size(); ++i)
        second[i] = uint8_t(i * 29 + 7);
    device->data[kVideo] = first;
    device->data[CameraDevice::MakeLocation(CameraDevice::kVideoMemoryCameraData, 1)] = second;
    for (const bool forget : {false, true}) {
        SCOPED_TRACE(forget ? "staged bytes forgotten" : "staged bytes used");
        {
            std::lock_guard<std::mutex> lock(device->mutex());
            device->videoReads.clear();
        }
        // The task holds the first frame's second block until the read-ahead has been made,
        // so that the fetcher finds it still busy.
        const std::pair<uint32_t, uint32_t> readAhead{0, kAhead};
        std::vector<uint8_t> buffer(4000000, 0);
        auto callback = [&](const CTaskVideo::sBlock& block) {
            // Only the second block is held back; the others return at once, or the read-ahead
            // would never be reached.
            if (block.data != buffer.data() + kBlock)
                return;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (std::chrono::steady_clock::now() < deadline) {
                const std::vector<std::pair<uint32_t, uint32_t>> reads = Reads();
                // The fourth read is the read-ahead, after the three of the frame itself. The
                // deadline lets the task go on if it does not come, and the count below then
                // fails.
                if (reads.size() >= 4)
                    return;
                std::this_thread::yield();
            }
        };
        ASSERT_TRUE(fetcher->StartVideoRead(buffer.data(), uint32_t(buffer.size()), true, 1, callback));
        ASSERT_TRUE(AwaitFrame());
        EXPECT_TRUE(std::equal(first.begin(), first.end(), buffer.begin()));
        const std::vector<std::pair<uint32_t, uint32_t>> firstReads = Reads();
        ASSERT_EQ(firstReads.size(), 4u);
        EXPECT_EQ(firstReads[2], (std::pair<uint32_t, uint32_t>{2000000, kBlock})) << "the short read";
        EXPECT_EQ(firstReads[3], readAhead);
        {
            std::lock_guard<std::mutex> lock(device->mutex());
            device->videoReads.clear();
        }
        // Called between the frames, when the staged bytes are there and the next read has not
        // begun.
        if (forget)
            fetcher->ResetVideoStaging();
        // Emptied, so that what is found after the second frame was put there by it, including the
        // staged bytes that are not read again.
        std::fill(buffer.begin(), buffer.end(), 0);
        ASSERT_TRUE(fetcher->StartVideoRead(buffer.data(), uint32_t(buffer.size()), false, 1, {}));
        ASSERT_TRUE(AwaitFrame());
        EXPECT_TRUE(std::equal(second.begin(), second.end(), buffer.begin()));
        // With the staged bytes the first read starts at 749568 and asks for 1000000 - 749568 =
        // 250432 bytes; without them it is a full block from 0.
        const std::pair<uint32_t, uint32_t> firstBlock = forget ? std::pair<uint32_t, uint32_t>{0, kBlock}
                                                                : std::pair<uint32_t, uint32_t>{kAhead, kBlock - kAhead};
        ASSERT_FALSE(Reads().empty());
        EXPECT_EQ(Reads()[0], firstBlock);
    }
}

// The device thread announces a burst while the fetch task fetches (reading headers ahead)
// and the poll deletes what it has seen: every capture arrives whole and goes.
TEST_F(CaptureFetcherTest, ABurstIsFetchedAndDeletedWhileItIsAnnounced)
{
    constexpr uint32_t kFirst = 1, kCount = 12;
    // Headers of captures announced meanwhile are read ahead while a capture streams.
    device->AddInt("PreFetchHeaders", 1);
    device->serveHeaders = true;
    // Every capture is scripted before the camera thread starts, so that thread does nothing but
    // announce.
    for (uint32_t id = kFirst; id < kFirst + kCount; ++id)
        device->AddCapture(id, HeaderBytes(id), RawBytes(id), 700);
    std::thread camera([this] {
        for (uint32_t id = kFirst; id < kFirst + kCount; ++id)
            device->Announce(id, "3FR");
    });
    // Indexed by id, so it needs kFirst + kCount = 13 places; place 0 is unused because the search
    // below starts above 0.
    std::vector<bool> seen(kFirst + kCount, false);
    uint32_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Inside this loop the checks are EXPECT and not ASSERT: leaving the test early would destroy
    // a thread that has not been joined, and that ends the program.
    while (done < kCount && std::chrono::steady_clock::now() < deadline) {
        fetcher->IsBusy();
        fetcher->FetchIfStopped();
        for (int64_t id = fetcher->NextFetchedCapture(0); id >= 0; id = fetcher->NextFetchedCapture(id)) {
            const auto state = fetcher->StateForID(uint32_t(id));
            // The state is asked for after the id was found, so it may be gone or not yet fetched;
            // such a capture is left for a later round. One already seen is not counted twice.
            if (!state || !state->fetched || seen[size_t(id)])
                continue;
            EXPECT_EQ(ReadAll(uint32_t(id)), RawBytes(uint32_t(id))) << id;
            seen[size_t(id)] = true;
            ++done;
            // A capture goes when it is both processed and below the report limit, so both calls
            // are needed. The search then goes on from the id's value, which still works when the
            // capture itself has been deleted.
            fetcher->DeleteCaptureDataForIDs(id, -1);
            fetcher->DeleteCaptureDataForIDs(-1, id + 1);
        }
        std::this_thread::yield();
    }
    // Joined before the final counts, so no announcement can come in between them.
    camera.join();
    EXPECT_EQ(done, kCount);
    EXPECT_EQ(fetcher->CaptureCount(true), 0u);
}

}  // namespace
