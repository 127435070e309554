// The capture manager's deferred raw writes through its "3f Writer": a burst's two records,
// the file against an immediate write, the pending-write marker during the job, a failed
// write reported as failed with its data kept and written again; compression buffers sized
// in bytes and lent out; the slot and buffer counts; the multi-shot position grid; one
// slot taking a burst of fetched captures in order.
#include "camera/control/CaptureManager.h"

#include "CameraFixture.h"
#include "CapturedFiles.h"
#include "FetcherCaptures.h"
#include "camera/control/CaptureFetcher.h"
#include "support/ScriptedFetchDevice.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/StreamFactory.h"
#include "core/rawfile/MakerNoteTags.h"
#include "core/rawimage/RawImageFile.h"
#include "core/foundation/TaskManagerMac.h"
#include "rawfile/CaptureFixture.h"
#include "rawfile/TiffTestSupport.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>
#include <libraw/libraw.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace CaptureTest;
using lgtest::fetcher::FetchedSamples;
using lgtest::fetcher::ReadCaptureFile;
using lgtest::fetcher::sCaptureOnDisk;
using CameraControl::CCaptureManager;

std::atomic<uint32_t> gNow{5000};
uint32_t Clock()
{
    return gNow.fetch_add(1);
}

class CFlowSink : public CameraControl::ICaptureFlowWriteSink {
public:
    void RawFileWritten(const CFileSpec& file) override { written.push_back(file.GetFullPath()); }
    std::vector<std::string> written;
};

class CaptureManagerTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (gStreamFactory == nullptr)
            InitStreamFactory();
        gDebugManager->ClearLogLines();
    }

    /// Fills the record as a deferred capture does: the file without its raw data.
    void FillDeferred(sRawWriteJob& record, const std::string& path, uint32_t seed)
    {
        sCapture c;
        raw = BayerImage(c.width, c.height, seed);
        header = MakeCapture(c, raw);
        auto out = NewFile(path, true);
        ASSERT_TRUE(header->WriteAllButTo(*out, &record.last, false, false, 10240, false, false));
        record.last.file = CFileSpec(path.c_str(), CFileSpec::kWriteOnly);
        record.imageUniqueId = 0x8899AABBCCDDEEFFull;
        record.markerValue = int32_t(record.last.rawPosition);
    }

    std::string Immediate(uint32_t seed)
    {
        sCapture c;
        const std::string path = folder / ("immediate" + std::to_string(seed) + ".3fr");
        auto h = MakeCapture(c, BayerImage(c.width, c.height, seed));
        auto out = NewFile(path, true);
        EXPECT_TRUE(WriteCapture(*h, *out, false));
        return path;
    }

    CTaskManagerMac tasks;
    lgtest::TempFolder folder;
    std::vector<uint16_t> raw;
    std::unique_ptr<CRawTiffHeader> header;
};

TEST_F(CaptureManagerTest, CountsAndNothingToWait)
{
    CCaptureManager manager(nullptr, nullptr, 5, tasks, &Clock, nullptr);
    EXPECT_EQ(manager.GetSlotCount(), 5);
    EXPECT_EQ(manager.BufferCount(), 15) << "ten compression buffers and five slots";
    EXPECT_EQ(manager.MaxCaptureId(), -1);
    EXPECT_FALSE(manager.HasPendingCaptures());
    ResultCode result = kVarOK;
    CFileSpec file;
    EXPECT_TRUE(manager.WaitWrite(result, &file, nullptr, true));
    EXPECT_EQ(result, kVarFalse);
    EXPECT_EQ(manager.WriteCapture(&file, nullptr, nullptr, 0), kVarFalse) << "nothing filled: nothing posted";
}

TEST_F(CaptureManagerTest, DeferredWritesOfABurstUseTheRecordsInTurn)
{
    CCaptureManager manager(nullptr, nullptr, 1, tasks, &Clock, nullptr);
    sRawWriteJob& first = manager.TakeWriteRecord();
    sRawWriteJob& second = manager.TakeWriteRecord();
    EXPECT_NE(&first, &second) << "record 0, then record 1";
    EXPECT_EQ(&manager.TakeWriteRecord(), &first) << "then record 0 again";
    const std::string path = folder / "deferred.3fr";
    FillDeferred(first, path, 3);

    CFileSpec file;
    const sRawWriteJob::sEntry entry{1, 2, 3, 0};
    EXPECT_EQ(manager.WriteCapture(&file, nullptr, &entry, 7), kVarFalse);
    EXPECT_EQ(first.imageUniqueId, 0u) << "posted";
    EXPECT_EQ(first.entryCount, 1);
    EXPECT_EQ(first.writeFlag, 7);
    int32_t position = 0;
    EXPECT_TRUE(CPendingRawWrite::Instance().Get(0x8899AABBCCDDEEFFull, position)) << "being written";
    EXPECT_EQ(uint32_t(position), first.markerValue);

    ResultCode result = kVarOK;
    ASSERT_TRUE(manager.WaitWrite(result, &file, nullptr, true));
    EXPECT_EQ(result, kVarTrue);
    EXPECT_EQ(file.GetFullPath(), path);
    EXPECT_FALSE(CPendingRawWrite::Instance().Get(0x8899AABBCCDDEEFFull, position)) << "marker reset";
    EXPECT_EQ(TiffTest::ReadAll(path), TiffTest::ReadAll(Immediate(3)));
    EXPECT_TRUE(manager.WaitWrite(result, &file, nullptr, false)) << "nothing out any more";
    EXPECT_EQ(result, kVarFalse);
}

TEST_F(CaptureManagerTest, FailedWriteIsReportedAndWrittenAgain)
{
    CCaptureManager manager(nullptr, nullptr, 1, tasks, &Clock, nullptr);
    CFlowSink flow;
    sRawWriteJob& record = manager.TakeWriteRecord();
    const std::string path = folder / "capture.3fr";
    FillDeferred(record, path, 4);
    record.last.file = CFileSpec("/dev/full", CFileSpec::kWriteOnly);  // the disk is full

    manager.WriteCapture(nullptr, &flow, nullptr, 0);
    ResultCode result = kVarOK;
    ASSERT_TRUE(manager.WaitWrite(result, nullptr, &flow, true));
    EXPECT_NE(result, kVarTrue);
    EXPECT_NE(result, kVarFalse);
    EXPECT_TRUE(IsResultError(result));
    EXPECT_TRUE(flow.written.empty()) << "a capture that is not on the disk is not announced";
    EXPECT_TRUE(record.HasFirstBlock()) << "its data is kept";
    int32_t position = 0;
    EXPECT_FALSE(CPendingRawWrite::Instance().Get(0x8899AABBCCDDEEFFull, position)) << "marker reset";
    EXPECT_TRUE(lgtest::LogContains("was not written"));

    // Room again: the same record goes out once more and the whole capture is written.
    record.last.file = CFileSpec(path.c_str(), CFileSpec::kWriteOnly);
    manager.WriteCapture(nullptr, &flow, nullptr, 0);
    ASSERT_TRUE(manager.WaitWrite(result, nullptr, &flow, true));
    EXPECT_EQ(result, kVarTrue);
    EXPECT_EQ(flow.written, std::vector<std::string>{path});
    EXPECT_EQ(TiffTest::ReadAll(path), TiffTest::ReadAll(Immediate(4)));
}

TEST_F(CaptureManagerTest, CompressionBuffersSizedInBytesAndLent)
{
    CCaptureManager manager(nullptr, nullptr, 1, tasks, &Clock, nullptr);
    CRemoteCapture& slot = manager.Slot(0);
    slot.SetTemporarySize(1000);
    uint32_t size = 0;
    uint8_t* a = manager.CompressionBuffer(slot, size);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(size, 2500u) << "1000 elements x 5 / 2 bytes";
    a[size - 1] = 1;
    uint8_t* b = manager.CompressionBuffer(slot, size);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b) << "the first is lent out";
    EXPECT_TRUE(manager.IsCompressionBuffer(b));
    EXPECT_EQ(manager.CompressionBuffer(slot, size), nullptr) << "two entries per slot";
    EXPECT_TRUE(lgtest::LogContains("CCaptureManager::CompressionBuffer NULL buffer"));

    manager.ReturnCompressionBuffer(a);
    slot.SetTemporarySize(2000);
    uint8_t* c = manager.CompressionBuffer(slot, size);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(size, 5000u) << "2500 bytes are too few for 2000 elements";
    c[size - 1] = 1;  // the sanitizer reports a buffer kept at its old size
}

TEST(CaptureManagerPositions, TranslateMultiPositions)
{
    struct {
        const char* name;
        std::vector<int32_t> pairs;
        int32_t result;
        std::vector<int32_t> expected;
    } const cases[] = {
        {"four shots", {100, 100, 300, 100, 100, 300, 300, 300}, 0, {0, 0, 2, 0, 0, 2, 2, 2}},
        {"four with one at the centre", {100, 100, 300, 100, 200, 200, 300, 300}, -1, {}},
        {"six shots", {0, 0, 40, 0, 60, 0, 100, 100, 0, 100, 40, 100}, 0, {0, 0, 1, 0, 2, 0, 3, 3, 0, 3, 1, 3}},
        {"no range in x", {5, 0, 5, 10, 5, 20, 5, 30}, -1, {}},
        {"odd count", {0, 0, 1, 1, 2, 2, 3, 3, 4, 4}, -1, {}},
        {"two shots", {0, 0, 10, 10}, -1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int32_t> pairs = c.pairs;
        EXPECT_EQ(CCaptureManager::TranslateMultiPositions(int32_t(pairs.size() / 2), pairs.data()), c.result);
        EXPECT_EQ(pairs, c.result == 0 ? c.expected : c.pairs) << "unchanged on failure";
    }
    gDebugManager->ClearLogLines();
    std::vector<int32_t> centre = {100, 100, 300, 100, 200, 200, 300, 300};
    CCaptureManager::TranslateMultiPositions(4, centre.data());
    EXPECT_TRUE(lgtest::LogContains("CCaptureManager::TranslateMultiPositions(4 100,100 300,100 200,200 300,300) -1"));
}

TEST_F(CaptureManagerTest, ACaptureThatCannotBeBuiltFailsItsSlot)
{
    CCaptureManager manager(nullptr, nullptr, 2, tasks, &Clock, nullptr);
    CRemoteCapture& slot = manager.Slot(1);
    ASSERT_TRUE(slot.Start(42, 10));
    EXPECT_EQ(manager.MaxCaptureId(), 42);
    EXPECT_TRUE(manager.HasPendingCaptures(&manager.Slot(0)));
    EXPECT_FALSE(manager.HasPendingCaptures(&slot));
    while (!slot.IsDone(20))
        std::this_thread::yield();  // IsDone never waits: the poll asks again
    EXPECT_EQ(slot.GetStatus(), -1);
    slot.Release(30);
    EXPECT_EQ(manager.MaxCaptureId(), -1);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Scheduling over the capture fetcher and the scripted device.

namespace {

class CHeldFetcher : public CameraControl::CCaptureFetcher {
public:
    using CCaptureFetcher::CCaptureFetcher;
    ~CHeldFetcher() override { StopTasks(); }
    /// Announcements only queue: the test fetches on its own thread.
    void HoldTask() { fBusy = true; }
};

class CaptureManagerFetchTest : public lgtest::CameraFixture {
protected:
    void SetUp() override
    {
        CameraFixture::SetUp();
        CCaptureData::SetMemoryQuery([] { return 1e12; });
        device->AddInt("SensorType", 6);
        camera.SetTaskManager(&taskManager);
        Connect(camera, *device);
        fetcher = std::make_unique<CHeldFetcher>(&camera, &taskManager);
        fetcher->DeviceChanged();
        fetcher->HoldTask();
        gDebugManager->ClearLogLines();
    }
    void TearDown() override
    {
        fetcher.reset();
        Disconnect(camera, *device);
        CCaptureData::SetMemoryQuery(nullptr);
    }
    /// A capture large enough for the preview of its raw file.
    static constexpr uint32_t kBuiltWidth = 1200, kBuiltHeight = 800;
    uint32_t FetchOne(uint32_t id, uint32_t width = kBuiltWidth, uint32_t height = kBuiltHeight)
    {
        using namespace lgtest::fetcher;
        sHeaderOptions options;
        options.width = width;
        options.height = height;
        device->AddCapture(id, HeaderBytes(id, options), RawBytes(id, width * height), 300);
        device->Announce(id, "3FR");
        const uint32_t fetched = fetcher->FetchCapture(id);
        fetcher->FetchDone();
        return fetched;
    }
    int32_t AwaitReady(CCaptureManager& manager, int32_t& count)
    {
        int32_t id = -1;
        while (!manager.CaptureReady(id, count))
            std::this_thread::yield();  // the poll asks again until the slot has answered
        return id;
    }

    CTaskManagerMac taskManager;
    std::unique_ptr<lgtest::CScriptedFetchDevice> device = std::make_unique<lgtest::CScriptedFetchDevice>();
    lgtest::CTestCamera camera;
    std::unique_ptr<CHeldFetcher> fetcher;
    sCameraCalibration calibration;
};

TEST_F(CaptureManagerFetchTest, OneSlotTakesABurstOfThreeInOrder)
{
    for (uint32_t id = 1; id <= 3; ++id)
        ASSERT_EQ(FetchOne(id), id);
    CCaptureManager manager(&camera, fetcher.get(), 1, taskManager, &Clock, nullptr);
    EXPECT_EQ(manager.CaptureAvailable(false), 0);
    EXPECT_EQ(manager.MaxCaptureId(), -1) << "no calibration: nothing is scheduled";
    manager.SetCalibration(&calibration, false);

    std::vector<int32_t> order;
    uint32_t lastWait = 0;
    for (int round = 0; round < 3; ++round) {
        manager.CaptureAvailable(round > 0);
        int32_t count = 0;
        const int32_t id = AwaitReady(manager, count);
        order.push_back(id);
        EXPECT_EQ(count, 1);
        const int32_t index = manager.First();
        ASSERT_EQ(index, 0);
        int32_t status = 0;
        EXPECT_TRUE(manager.CheckCapture(index, status)) << lgtest::LogText();
        EXPECT_EQ(status, 0);
        manager.ReleaseCapture(index);
        fetcher->DeleteCaptureDataForIDs(-1, id);  // the poll reports the capture taken
        if (round > 0) {
            EXPECT_GT(manager.GetSlotWaitTotal(), lastWait) << "the next capture waited for the slot";
            lastWait = manager.GetSlotWaitTotal();
        }
    }
    EXPECT_EQ(order, (std::vector<int32_t>{1, 2, 3}));
    manager.CaptureAvailable(true);
    EXPECT_EQ(manager.MaxCaptureId(), -1) << "all three taken";
    for (uint32_t id = 1; id <= 3; ++id)
        EXPECT_EQ(fetcher->CaptureDataForID(id), nullptr) << "a capture's data goes with its slot";
}

// A fetched capture processed by a slot: its header, written as a file, holds the capture's
// own samples at the position the header gives (LibRaw, tiffdump), with the camera's
// transfer tags gone and the capture marked as a host capture.
TEST_F(CaptureManagerFetchTest, FetchedCaptureBecomesARawHeaderThatWritesItsSamples)
{
    ASSERT_EQ(FetchOne(7), 7u);
    lgtest::TempFolder folder;
    CCaptureManager manager(&camera, fetcher.get(), 1, taskManager, &Clock, nullptr);
    manager.SetCalibration(&calibration, false);
    manager.CaptureAvailable(false);
    int32_t count = 0;
    ASSERT_EQ(AwaitReady(manager, count), 7);
    const int32_t index = manager.First();
    int32_t status = -5;
    ASSERT_TRUE(manager.CheckCapture(index, status)) << lgtest::LogText();
    CRemoteCapture& slot = manager.Slot(index);
    ASSERT_NE(slot.GetHeader(), nullptr);
    ASSERT_NE(slot.GetCameraData(), nullptr);
    EXPECT_EQ(slot.GetNeededSourceSize(), CRemoteCapture::SourceBufferSize(kBuiltWidth, kBuiltHeight));
    EXPECT_EQ(slot.GetTemporarySize(), kBuiltWidth * kBuiltHeight);

    const std::string path = folder / "capture.3fr";
    {
        auto out = NewFile(path, false);
        ASSERT_TRUE(WriteCapture(*slot.GetHeader(), *out, false));
    }
    sReadBack back = ReadCapture(path);
    ASSERT_TRUE(back.rawRead) << lgtest::LogText();
    const std::vector<uint8_t> bytes = lgtest::fetcher::RawBytes(7, kBuiltWidth * kBuiltHeight);
    std::vector<uint16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), bytes.size());
    EXPECT_EQ(back.raw, samples);
    int32_t source = 0;
    EXPECT_TRUE(back.header->GetIntegerTag(kMakerNoteIfd, kCaptureSourceMaker, source));
    EXPECT_EQ(source, 2);
    for (uint32_t tag : {25u, 28u, 29u, 30u, 67u})
        EXPECT_EQ(back.header->GetTag(kMakerNoteIfd, tag), nullptr) << "maker-note tag " << tag;

    LibRaw libraw;
    ASSERT_EQ(libraw.open_file(path.c_str()), LIBRAW_SUCCESS);
    ASSERT_EQ(libraw.unpack(), LIBRAW_SUCCESS);
    EXPECT_EQ(std::vector<uint16_t>(libraw.imgdata.rawdata.raw_image, libraw.imgdata.rawdata.raw_image + samples.size()),
              samples);
    const std::string dump = TiffTest::RunTool("tiffdump '" + path + "'");
    // The first directory is the raw file's own 16-bit preview, not the camera's 8-bit one.
    EXPECT_NE(dump.find("BitsPerSample (258) SHORT (3) 3<16 16 16>"), std::string::npos) << dump;
    EXPECT_NE(dump.find("SubIFD (330)"), std::string::npos) << dump;
    manager.ReleaseCapture(index);
    fetcher->DeleteCaptureDataForIDs(-1, 7);
    EXPECT_EQ(fetcher->CaptureDataForID(7), nullptr);
}

// Captures taken by the poll: the file on disk holds exactly the fetched samples, written at
// once for the last capture of a burst and, while another one follows, as a header first
// whose raw data the writer task adds. The preview buffer gets the pixels only when they
// fit its capacity.
TEST_F(CaptureManagerFetchTest, CapturesTakenBecome3FRFilesHoldingTheFetchedSamples)
{
    const uint32_t pixels = kBuiltWidth * kBuiltHeight;
    ASSERT_EQ(FetchOne(1), 1u);
    ASSERT_EQ(FetchOne(2), 2u);
    lgtest::TempFolder folder;
    CCaptureManager manager(&camera, fetcher.get(), 1, taskManager, &Clock, nullptr);
    manager.SetCalibration(&calibration, false);

    struct sCase {
        uint32_t id;
        uint64_t previewCapacity;
        bool deferred;  // capture 2 is still on its way when capture 1 is taken
    };
    const sCase cases[] = {{1, pixels - 1, true}, {2, pixels, false}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.id);
        manager.CaptureAvailable(c.id > 1);
        int32_t count = 0;
        ASSERT_EQ(AwaitReady(manager, count), int32_t(c.id)) << lgtest::LogText();
        const std::string path = folder / ("capture" + std::to_string(c.id) + ".3fr");
        CRawImageFile file(CFileSpec(path.c_str(), CFileSpec::kReadWrite), true);
        std::vector<uint16_t> preview(pixels + 1, 0xBEEF);
        CCaptureManager::sCaptureTiming timing;
        // The slot is read before the capture only: once it is taken the manager may prepare
        // the slot again for the capture that follows.
        CRawTiffHeader* const built = manager.Slot(0).GetHeader();
        ASSERT_NE(built, nullptr) << "a ready slot holds its capture's header";
        ASSERT_EQ(manager.Capture(0, file, &camera, preview.data(), c.previewCapacity, &timing, 0), 0)
            << lgtest::LogText();
        EXPECT_EQ(file.GetRawTiffHeader(), built) << "the header went to the raw file";
        EXPECT_LE(timing.prepareDone, timing.captureDone);
        if (c.previewCapacity >= pixels)
            EXPECT_NE(preview[0], 0xBEEF) << "the preview got the capture's pixels";
        else
            EXPECT_EQ(preview, std::vector<uint16_t>(pixels + 1, 0xBEEF)) << "nothing written past the capacity";
        EXPECT_EQ(preview[pixels], 0xBEEF);

        ResultCode result = kVarOK;
        CFileSpec written;
        if (c.deferred) {
            // Written but its raw data: the writer task adds it once the capture is posted.
            EXPECT_NE(ReadCaptureFile(path, pixels).samples, FetchedSamples(c.id, pixels))
                << "the raw data is not in the file before the writer ran";
            manager.WriteCapture(&written, nullptr, nullptr, 0);
            ASSERT_TRUE(manager.WaitWrite(result, &written, nullptr, true));
            EXPECT_EQ(result, kVarTrue) << lgtest::LogText();
            EXPECT_EQ(written.GetFullPath(), path);
        } else {
            ASSERT_TRUE(manager.WaitWrite(result, &written, nullptr, true));
            EXPECT_EQ(result, kVarFalse) << "written at once: nothing for the writer";
        }
        const sCaptureOnDisk disk = ReadCaptureFile(path, pixels);
        EXPECT_EQ(disk.samples, FetchedSamples(c.id, pixels)) << lgtest::LogText();
        ASSERT_GT(disk.uniqueId.find_last_not_of('\n'), 0u) << "exiftool reads no ImageUniqueID";
        EXPECT_EQ(disk.uniqueId.substr(0, disk.uniqueId.find_last_not_of('\n') + 1).back(), char('0' + c.id))
            << "exiftool reads the ImageUniqueID, ending in the capture id: " << disk.uniqueId;
        fetcher->DeleteCaptureDataForIDs(-1, c.id);  // the poll reports the capture taken
    }
    EXPECT_EQ(manager.MaxCaptureId(), -1) << "both slots' captures released";
}

// A capture whose file cannot be written is reported failed and leaves nothing on disk nor
// anything pending for the writer.
TEST_F(CaptureManagerFetchTest, CaptureThatCannotBeWrittenIsReportedFailed)
{
    ASSERT_EQ(FetchOne(3), 3u);
    lgtest::TempFolder folder;
    CCaptureManager manager(&camera, fetcher.get(), 1, taskManager, &Clock, nullptr);
    manager.SetCalibration(&calibration, false);
    manager.CaptureAvailable(false);
    int32_t count = 0;
    ASSERT_EQ(AwaitReady(manager, count), 3);
    const std::string path = folder / "missing/capture.3fr";
    CRawImageFile file(CFileSpec(path.c_str(), CFileSpec::kReadWrite), true);
    EXPECT_EQ(manager.Capture(0, file, &camera, nullptr, 0, nullptr, 0), -1);
    EXPECT_TRUE(lgtest::LogContains("CCaptureManager::CaptureSingle id 3")) << lgtest::LogText();
    EXPECT_TRUE(lgtest::LogContains("CCaptureManager::Capture() failed"));
    EXPECT_FALSE(CFileSpec(path.c_str(), CFileSpec::kReadOnly).Exists());
    EXPECT_FALSE(CFileSpec((folder / "missing").c_str(), CFileSpec::kReadOnly).Exists());
    ResultCode result = kVarOK;
    EXPECT_EQ(manager.WriteCapture(nullptr, nullptr, nullptr, 0), kVarFalse);
    EXPECT_TRUE(manager.WaitWrite(result, nullptr, nullptr, true));
    EXPECT_EQ(result, kVarFalse) << "nothing was handed to the writer";
    EXPECT_EQ(manager.MaxCaptureId(), -1) << "the slot is free again";
}

// Without a ready slot there is nothing to capture.
TEST_F(CaptureManagerFetchTest, CaptureWithoutAReadySlotFails)
{
    lgtest::TempFolder folder;
    CCaptureManager manager(&camera, fetcher.get(), 1, taskManager, &Clock, nullptr);
    CRawImageFile file(CFileSpec((folder / "none.3fr").c_str(), CFileSpec::kReadWrite), true);
    EXPECT_EQ(manager.Capture(0, file, &camera, nullptr, 0, nullptr, 0), -1);
    EXPECT_TRUE(lgtest::LogContains("CCaptureManager::Capture Invalid Index -1")) << lgtest::LogText();
}

// Which fetched capture the poll may show next: kinds are the captures' shot modes (19 an
// instant preview whose preview came with its header), in id order from 1.
struct sInstantPreviewCase {
    const char* name;
    std::vector<uint32_t> kinds;
    int64_t lastShown;
    int32_t expected;  // -1: none available
};
class InstantPreviewTest : public CaptureManagerFetchTest,
                           public ::testing::WithParamInterface<sInstantPreviewCase> {};

TEST_P(InstantPreviewTest, FindsTheNextShowableCapture)
{
    const sInstantPreviewCase& c = GetParam();
    for (uint32_t i = 0; i < c.kinds.size(); ++i) {
        lgtest::fetcher::sHeaderOptions options;
        options.kind = c.kinds[i];
        device->AddCapture(i + 1, lgtest::fetcher::HeaderBytes(i + 1, options), lgtest::fetcher::RawBytes(i + 1), 300);
        device->Announce(i + 1, "3FR");
        ASSERT_EQ(fetcher->FetchCapture(i + 1), i + 1);
        fetcher->FetchDone();
    }
    CCaptureManager manager(&camera, fetcher.get(), 1, taskManager, &Clock, nullptr);
    EXPECT_EQ(manager.InstantPreviewAvailable(0, c.lastShown), c.expected > 0);
    EXPECT_EQ(manager.GetInstantPreviewId(), c.expected);
    EXPECT_TRUE(lgtest::LogContains("InstantPreviewAvailable(0 ")) << lgtest::LogText();
    if (c.expected > 1) {
        const auto older = fetcher->StateForID(uint32_t(c.expected - 1));
        ASSERT_TRUE(older.has_value());
        EXPECT_TRUE(older->reported) << "older captures are marked reported";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstantPreviewTest,
    ::testing::Values(sInstantPreviewCase{"NothingFetched", {}, -1, -1}, sInstantPreviewCase{"FirstCapture", {3}, -1, 1},
                      sInstantPreviewCase{"AfterTheOneShown", {3, 3}, 1, 2},
                      sInstantPreviewCase{"NothingAfterTheLastShown", {3, 3}, 2, -1},
                      sInstantPreviewCase{"InstantPreviewWithItsPreview", {19}, -1, 1},
                      sInstantPreviewCase{"InstantPreviewBeforeALaterCapture", {19, 3}, -1, 1},
                      sInstantPreviewCase{"CaptureAfterTheShownPreview", {19, 3}, 1, 2}),
    [](const ::testing::TestParamInfo<sInstantPreviewCase>& info) { return std::string(info.param.name); });

// A capture that cannot be built (here: no calibration, neither the camera's nor one in the
// capture) fails its slot (status -1, logged); the poll then reports it failed instead of
// building a file.
TEST_F(CaptureManagerFetchTest, CaptureWithoutCalibrationFailsItsSlot)
{
    device->AddCapture(1, lgtest::fetcher::HeaderBytes(1), lgtest::fetcher::RawBytes(1), 300);
    device->Announce(1, "3FR");
    ASSERT_EQ(fetcher->FetchCapture(1), 1u);
    fetcher->FetchDone();
    CCaptureManager manager(&camera, fetcher.get(), 1, taskManager, &Clock, nullptr);
    manager.SetCalibrationInCapture(true);
    manager.CaptureAvailable(false);
    int32_t count = 0;
    ASSERT_EQ(AwaitReady(manager, count), 1);
    int32_t status = 0;
    EXPECT_FALSE(manager.CheckCapture(manager.First(), status));
    EXPECT_EQ(status, -1);
    EXPECT_TRUE(lgtest::LogContains("CCaptureManager::MetaData(1) no calibration")) << lgtest::LogText();
    EXPECT_TRUE(lgtest::LogContains("CCaptureManager::RunCapture Metadata failed"));
    EXPECT_EQ(manager.Slot(0).GetHeader(), nullptr);
    manager.ReleaseCapture(manager.First());
    EXPECT_EQ(fetcher->CaptureDataForID(1), nullptr) << "a failed capture's data goes with its slot";
}

// What the progress display is shown, as the capture progress sink sees it.
struct sShownProgress : CameraControl::ICaptureProgressSink {
    void ShowCaptureProgress(int32_t k, int32_t c, uint32_t s) override
    {
        kind = k;
        count = c;
        seconds = s;
    }
    int32_t kind = -1;
    int32_t count = -1;
    uint32_t seconds = 0;
};

CameraDevice::sCameraParameter Ints(std::initializer_list<int32_t> values)
{
    CameraDevice::sCameraParameter p;
    for (int32_t v : values)
        p.AddInt(v);
    return p;
}

// The pending count adds the busy slots, the captures received whole beyond the newest of
// them (also without busy slots when forced) and the device's images; the device is asked
// with the newest id and the estimate, and its third value becomes the new estimate.
TEST_F(CaptureManagerFetchTest, PendingCapturesAddSlotsReceivedAndCamera)
{
    for (uint32_t id = 1; id <= 3; ++id)
        ASSERT_EQ(FetchOne(id), id);
    CCaptureManager manager(&camera, fetcher.get(), 1, taskManager, &Clock, nullptr);
    device->values["Device:CurrentImages"] = Ints({9});
    device->values["Device:CurrentImages,0,2000"] = Ints({2});
    device->values["Device:CurrentImages,3,1500"] = Ints({4, 0, 6500});

    uint32_t estimate = 2000;
    EXPECT_EQ(manager.CountPendingCaptures(nullptr, false, estimate), 0) << "nothing busy, not forced";
    EXPECT_EQ(manager.CountPendingCaptures(nullptr, true, estimate), 3) << "forced: the three received";
    EXPECT_EQ(manager.CountPendingCaptures(device.get(), false, estimate), 2) << "asked with id 0 and 2000 ms";
    EXPECT_EQ(estimate, 2000u) << "no third value: the estimate stays";

    manager.SetCalibration(&calibration, false);
    manager.CaptureAvailable(false);
    ASSERT_EQ(manager.MaxCaptureId(), 1);
    estimate = 1500;
    EXPECT_EQ(manager.CountPendingCaptures(device.get(), false, estimate), 1 + 2 + 4)
        << "slot of id 1, ids 2 and 3 received, four on the camera (asked with id 3)";
    EXPECT_EQ(estimate, 6500u);
    int32_t count = 0;
    AwaitReady(manager, count);
    manager.ReleaseCapture(manager.First());
}

// The kind and count shown follow the kind shown last: a multi-shot sequence keeps its count
// within its shots and never below the count shown; nothing pending shows kind 0. The
// seconds are the estimate rounded up.
TEST_F(CaptureManagerFetchTest, ProgressKindFollowsTheLastKindShown)
{
    struct sCase {
        int32_t lastKind, lastCount, onCamera;
        int32_t kind, count;
    };
    const sCase cases[] = {
        {0, 0, 3, 1, 3}, {1, 5, 2, 1, 2}, {2, 1, 9, 2, 4}, {2, 3, 2, 2, 3},
        {3, 0, 9, 3, 6}, {3, 5, 4, 3, 5}, {1, 2, 0, 0, 0}, {2, 4, 0, 0, 0},
    };
    CCaptureManager manager(&camera, fetcher.get(), 1, taskManager, &Clock, nullptr);
    for (const sCase& k : cases) {
        SCOPED_TRACE(testing::Message() << "last " << k.lastKind << "/" << k.lastCount << ", " << k.onCamera
                                        << " on the camera");
        device->values["Device:CurrentImages"] = Ints({k.onCamera});
        manager.SetProgressStep(k.lastKind, k.lastCount);
        sShownProgress shown;
        manager.UpdateCaptureProgress(&shown, false);
        EXPECT_EQ(shown.kind, k.kind);
        EXPECT_EQ(shown.count, k.count);
        EXPECT_EQ(shown.seconds, 2u) << "2000 ms";
        EXPECT_EQ(manager.progressStep, k.kind);
        EXPECT_EQ(manager.progressCount, k.count);
    }
    device->values["Device:CurrentImages"] = Ints({1, 0, 2001});
    manager.SetProgressStep(0, 0);
    sShownProgress shown;
    manager.UpdateCaptureProgress(&shown, false);
    EXPECT_EQ(shown.seconds, 3u) << "2001 ms rounded up";
}

}  // namespace
