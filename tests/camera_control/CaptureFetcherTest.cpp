// The capture fetcher over a scripted reading device: announcements, queue and shadow, shot
// groups, the failure codes of a fetch, damaged shot codes, headers and blocks, error
// events, fast previews, delete policies, the memory check, a compressed capture through
// the real decompressor, and a burst with the fetch task, the device thread and the poll
// running side by side.
#include "camera/control/CaptureFetcher.h"

#include "CameraFixture.h"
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
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

using CameraControl::CCaptureFetcher;
using lgtest::CScriptedFetchDevice;
using lgtest::LogContains;

using namespace lgtest::fetcher;

class CTestFetcher : public CCaptureFetcher {
public:
    using CCaptureFetcher::CCaptureFetcher;
    /// Announcements only queue: the test fetches on its own thread.
    void HoldTask() { fBusy = true; }
};

class CaptureFetcherTest : public lgtest::CameraFixture {
protected:
    void SetUp() override
    {
        CameraFixture::SetUp();
        CCaptureData::SetMemoryQuery([] { return 1e12; });
        device->AddInt("SensorType", 6);
        camera.SetTaskManager(&taskManager);
        Connect(camera, *device);
        fetcher = std::make_unique<CTestFetcher>(&camera, &taskManager);
        fetcher->DeviceChanged();
        gDebugManager->ClearLogLines();
    }
    void TearDown() override
    {
        fetcher.reset();
        if (connected)
            Disconnect(camera, *device);
        CCaptureData::SetMemoryQuery(nullptr);
        CCaptureFetcher::SetFreePagesQuery(nullptr);
        gDebugManager->RemoveKey("NoFastPreview6", false);
    }

    // Queues and fetches one whole capture on the test thread; the id fetched.
    uint32_t FetchOne(uint32_t id, const char* code = "3FR", sHeaderOptions options = {}, uint32_t block = 300)
    {
        device->AddCapture(id, HeaderBytes(id, options), RawBytes(id), block);
        device->Announce(id, code);
        const uint32_t fetched = fetcher->FetchCapture(id);
        fetcher->FetchDone();
        return fetched;
    }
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
    fetcher->HoldTask();
    device->Announce(3, "3FR");
    device->Announce(3, "3FR");
    device->Announce(3, "prv", CameraDevice::kImageStorageCameraData);  // another kind: queued
    EXPECT_EQ(fetcher->GetPendingCount(), 2);
    EXPECT_TRUE(LogContains("Frame 3 not pushed 3F"));
    EXPECT_EQ(fetcher->FirstPendingImage(), 3);
}

TEST_F(CaptureFetcherTest, ShotsOfAGroupKnowTheGroupsLastIdAndItsFirstShot)
{
    fetcher->HoldTask();
    for (uint32_t i = 0; i < 5; ++i) {
        const uint32_t id = 20 + i;
        device->AddCapture(id, HeaderBytes(id), RawBytes(id), 500);
        char code[5];
        std::snprintf(code, sizeof code, "M%X/5", unsigned(i));
        device->Announce(id, code);
    }
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(fetcher->FetchCapture(0), 20 + i) << "the oldest queued image is fetched";
        fetcher->FetchDone();
    }
    for (uint32_t i = 0; i < 5; ++i) {
        const uint32_t id = 20 + i;
        const auto state = fetcher->StateForID(id);
        ASSERT_TRUE(state.has_value()) << id;
        EXPECT_EQ(state->lastOfGroup, 24u) << id;
        EXPECT_EQ(state->firstOfGroup, i == 0) << id;
        EXPECT_TRUE(state->headerComplete && state->fetched && !state->failed) << id;
        EXPECT_EQ(ReadAll(id), RawBytes(id)) << id;
    }
    EXPECT_EQ(fetcher->NextFetchedCapture(21), 22);
    EXPECT_EQ(fetcher->CaptureCount(false), 5u);
}

TEST_F(CaptureFetcherTest, ShotCodesThatAreNoIndexBelowACountFailTheCapture)
{
    fetcher->HoldTask();
    const char* codes[] = {"M5/5", "MG/5", "M1-5", "M0/0"};
    uint32_t id = 40;
    for (const char* code : codes) {
        SCOPED_TRACE(code);
        device->AddCapture(id, HeaderBytes(id), RawBytes(id), 500);
        device->Announce(id, code);
        EXPECT_EQ(fetcher->FetchCapture(id), 0u);
        EXPECT_EQ(fetcher->NextFailedCapture(true), int64_t(id));
        EXPECT_EQ(fetcher->CaptureDataForID(id), nullptr);
        ++id;
    }
    EXPECT_TRUE(device->Reads().empty()) << "nothing was read for them";
}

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
};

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
    raw.resize(raw.size() + c.extraBytes, 0x55);
    CScriptedFetchDevice::sCapture capture;
    capture.bytes = Join(header, raw);
    capture.result = c.readResult;
    const uint32_t h = uint32_t(header.size());
    if (c.gap)
        capture.blocks = {{0, h}, {h + 100, 200}};
    else
        capture.blocks = {{0, h}, {h, uint32_t(raw.size())}};
    device->SetCapture(id, capture);
    device->refuseHold = c.refuseHold;
    if (c.announce)
        device->Announce(id, "3FR");
    if (c.disconnect) {
        Disconnect(camera, *device);
        connected = false;
    }
    EXPECT_EQ(fetcher->FetchCapture(id), 0u);
    EXPECT_TRUE(LogContains(c.expected)) << c.expected;
    const auto state = fetcher->StateForID(id);
    if (state.has_value()) {
        EXPECT_TRUE(state->failed);
    }
    if (!c.disconnect && !c.refuseHold && c.announce) {
        EXPECT_EQ(device->Unlocks(), std::vector<int>{0}) << "the fetch hold is given back";
    }
}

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
                                 false, 64}),
    [](const testing::TestParamInfo<sFailureCase>& info) { return std::string(info.param.name); });

TEST_F(CaptureFetcherTest, AFetchWithNothingQueuedLeavesAHeldCaptureWhole)
{
    fetcher->HoldTask();
    const uint32_t id = 7;
    device->AddCapture(id, HeaderBytes(id), RawBytes(id), 300);
    device->Announce(id, "3FR");
    ASSERT_EQ(fetcher->FetchCapture(id), id);

    // Asked again for the same id with an empty queue: nothing is read and nothing is lost.
    EXPECT_EQ(fetcher->FetchCapture(id), 0u);
    EXPECT_TRUE(LogContains("FetchCapture(7) Nothing"));
    const auto state = fetcher->StateForID(id);
    ASSERT_TRUE(state.has_value());
    EXPECT_FALSE(state->failed);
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
    device->SetCapture(id, capture);
    device->Announce(id, "3FR");
    EXPECT_EQ(fetcher->FetchCapture(id), id);
    EXPECT_EQ(ReadAll(id), raw);
}

TEST_F(CaptureFetcherTest, AnErrorEventMarksADeviceErrorOnlyWhileCapturesAreHeld)
{
    fetcher->HoldTask();
    EXPECT_FALSE(device->Announce(0, "ERR"));
    EXPECT_FALSE(fetcher->IsDeviceError());
    EXPECT_EQ(device->Unlocks(), std::vector<int>{-1}) << "the camera's capture hold is released";

    ASSERT_EQ(FetchOne(5), 5u);
    EXPECT_FALSE(device->Announce(0, "ERR"));
    EXPECT_TRUE(fetcher->IsDeviceError());
    EXPECT_EQ(fetcher->GetPendingCount(), 0);
    device->Announce(6, "3FR");
    EXPECT_FALSE(fetcher->IsDeviceError()) << "the next image clears it";
}

TEST_F(CaptureFetcherTest, AnUncompressedFastPreviewBecomesAnInstantPreviewUnlessSwitchedOff)
{
    const struct {
        bool switchedOff;
        int expectedKind;
    } cases[] = {{false, 19}, {true, 20}};
    uint32_t id = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.switchedOff);
        if (c.switchedOff)
            gDebugManager->SetValue("NoFastPreview6", false, 1);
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
            std::vector<uint16_t> samples(raw.size() / 2);
            std::memcpy(samples.data(), raw.data(), raw.size());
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
        EXPECT_EQ(fetcher->NextCaptureToReport(int64_t(id), false, false), int64_t(id));
        ++id;
    }
}

TEST_F(CaptureFetcherTest, DeletingForIdsRemovesProcessedFetchedCapturesBelowTheLimit)
{
    fetcher->HoldTask();
    for (uint32_t id = 8; id <= 11; ++id)
        ASSERT_EQ(FetchOne(id), id);
    fetcher->DeleteCaptureDataForIDs(8, -1);
    fetcher->DeleteCaptureDataForIDs(9, -1);
    EXPECT_NE(fetcher->CaptureDataForID(8), nullptr) << "processed but neither reported nor below a limit";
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
    const struct {
        uint32_t held;
        std::optional<uint64_t> pages;
        bool canFetch;
    } cases[] = {{8, 10, true}, {9, 59999, false}, {9, 60000, true}, {9, std::nullopt, true}};
    uint32_t next = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.held);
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
    std::vector<uint8_t> stream(samples.size() * 4 + 1024);
    stream.resize(writer.EncodeImage(stream.data(), uint32_t(stream.size())));
    sHeaderOptions options;
    options.compressed = true;
    device->AddCapture(id, HeaderBytes(id, options), stream, 97);
    device->Announce(id, "3FR");
    ASSERT_EQ(fetcher->FetchCapture(id), id);
    ASSERT_TRUE(fetcher->CaptureDataForID(id)->GetHeader()->compressed);
    std::vector<uint8_t> expected(samples.size() * 2);
    std::memcpy(expected.data(), samples.data(), expected.size());
    EXPECT_EQ(ReadAll(id), expected);
    EXPECT_TRUE(fetcher->IsDecompressed(id));
}

std::vector<uint8_t> LiveFrame(uint32_t size)
{
    std::vector<uint8_t> frame(size);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = uint8_t(i * 7 + i / 251);
    std::memcpy(frame.data(), "LIVE", 4);
    std::memcpy(frame.data() + 12, &size, 4);
    return frame;
}

class CaptureFetcherVideoTest : public CaptureFetcherTest {
protected:
    static constexpr CameraDevice::Location kVideo =
        CameraDevice::MakeLocation(CameraDevice::kVideoMemoryCameraData, 0);

    void SetUp() override
    {
        CaptureFetcherTest::SetUp();
        device->AddInt("MaxBlockSizeLiveView", 0x200000);
        camera.clock = &now;
        device->clock = &now;
    }
    // Waits for the fetch task to finish the frame.
    bool AwaitFrame()
    {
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
            std::lock_guard<std::mutex> lock(device->mutex());
            device->videoResults.assign(100, CameraDevice::kDeviceNotAvailable);
        }
        device->data[kVideo] = LiveFrame(3000000);
        std::vector<uint8_t> buffer(4000000, 0);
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
    const struct {
        const char* name;
        uint32_t capacity;
        std::vector<ResultCode> results;
    } cases[] = {{"failed second block", 4000000, {kVarOK, CameraDevice::kDeviceNoAnswer}},
                 {"frame beyond the buffer", 2500000, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(device->mutex());
            device->videoResults = c.results;
            device->videoReads.clear();
        }
        device->data[kVideo] = LiveFrame(3000000);
        std::vector<uint8_t> buffer(c.capacity, 0);
        ASSERT_TRUE(fetcher->StartVideoRead(buffer.data(), c.capacity, true, 1));
        ASSERT_TRUE(AwaitFrame());
        EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 4), "LIVX");
        EXPECT_FALSE(fetcher->IsReadingVideo()) << "the target is cleared";
        for (const auto& [offset, length] : Reads())
            EXPECT_LE(uint64_t(offset) + length, c.capacity) << "never past the buffer";
    }
}

// The device thread announces a burst while the fetch task fetches and the poll deletes what
// it has seen: every capture arrives whole and goes.
TEST_F(CaptureFetcherTest, ABurstIsFetchedAndDeletedWhileItIsAnnounced)
{
    constexpr uint32_t kFirst = 1, kCount = 12;
    for (uint32_t id = kFirst; id < kFirst + kCount; ++id)
        device->AddCapture(id, HeaderBytes(id), RawBytes(id), 700);
    std::thread camera([this] {
        for (uint32_t id = kFirst; id < kFirst + kCount; ++id)
            device->Announce(id, "3FR");
    });
    std::vector<bool> seen(kFirst + kCount, false);
    uint32_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (done < kCount && std::chrono::steady_clock::now() < deadline) {
        fetcher->IsBusy();
        fetcher->FetchIfStopped();
        for (int64_t id = fetcher->NextFetchedCapture(0); id >= 0; id = fetcher->NextFetchedCapture(id)) {
            const auto state = fetcher->StateForID(uint32_t(id));
            if (!state || !state->fetched || seen[size_t(id)])
                continue;
            EXPECT_EQ(ReadAll(uint32_t(id)), RawBytes(uint32_t(id))) << id;
            seen[size_t(id)] = true;
            ++done;
            fetcher->DeleteCaptureDataForIDs(id, -1);
            fetcher->DeleteCaptureDataForIDs(-1, id + 1);
        }
        std::this_thread::yield();
    }
    camera.join();
    EXPECT_EQ(done, kCount);
    EXPECT_EQ(fetcher->CaptureCount(true), 0u);
}

}  // namespace
