// The capture manager's deferred raw writes through its "3f Writer": a burst's two records,
// the file against an immediate write, the pending-write marker during the job, a failed
// write reported as failed with its data kept and written again; compression buffers sized
// in bytes and lent out; the slot and buffer counts; the multi-shot position grid; one
// slot taking a burst of fetched captures in order.
#include "camera/control/CaptureManager.h"
#include "core/rawfile/RawDataServices.h"
#include "processing/multishot/MultiShot.h"

#include "CameraFixture.h"
#include "CapturedFiles.h"
#include "FetcherCaptures.h"
#include "camera/control/CameraMemory.h"
#include "camera/control/CaptureFetcher.h"
#include "support/ScriptedFetchDevice.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/StreamFactory.h"
#include "core/rawfile/MakerNoteTags.h"
#include "core/rawfile/RawImageFileData.h"
#include "core/rawimage/RawImageFile.h"
#include "platform/paths/Paths.h"
#include "support/Files.h"
#include "core/foundation/TaskManagerMac.h"
#include "core/image/ImageBuffer.h"
#include "core/image/RawImageBuffer.h"
#include "processing/core/ImageData.h"
#include "rawfile/CaptureFixture.h"
#include "rawfile/TiffTestSupport.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>
#include <libraw/libraw.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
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
        lgtest::fetcher::sHeaderOptions options;
        options.width = width;
        options.height = height;
        return FetchOne(id, options);
    }
    /// Capture id with the header options; its samples are raw's bytes, else random ones.
    uint32_t FetchOne(uint32_t id, const lgtest::fetcher::sHeaderOptions& options,
                      const std::vector<uint16_t>* raw = nullptr)
    {
        using namespace lgtest::fetcher;
        std::vector<uint8_t> bytes;
        if (raw != nullptr) {
            bytes.resize(raw->size() * 2);
            std::memcpy(bytes.data(), raw->data(), bytes.size());
        } else {
            bytes = RawBytes(id, options.width * options.height);
        }
        device->AddCapture(id, HeaderBytes(id, options), bytes, 300);
        device->Announce(id, "3FR");
        const uint32_t fetched = fetcher->FetchCapture(id);
        fetcher->FetchDone();
        return fetched;
    }
    /// The correction word of the header the camera sends for capture id.
    static bool SentCorrectionWord(uint32_t id, uint64_t& word)
    {
        std::vector<uint8_t> bytes = lgtest::fetcher::HeaderBytes(id);
        CStreamDirectMemory stream(bytes.data(), bytes.size());
        CRawTiffHeader sent;
        if (!sent.ReadHeader(stream, false, false))
            return false;
        word = CRawImageFileData::GetRawCorrection(&sent);
        return true;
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
    // LibRaw reads the samples of uncompressed files only (a compressed capture uses the
    // maker's own predictor): the capture is saved uncompressed. Compressed captures have
    // their own test.
    lgtest::fetcher::sCalibrationTextFile text;
    text.Write("SAVEUNCOMPRESSED\n");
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
    // LibRaw reads the samples of uncompressed files only (a compressed capture uses the
    // maker's own predictor): the capture is saved uncompressed. Compressed captures have
    // their own test.
    lgtest::fetcher::sCalibrationTextFile text;
    text.Write("SAVEUNCOMPRESSED\n");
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

// What a capture hands on while its raw file is built: the camera learns the capture's
// imprint (state 2, or 0 without one), its raw buffer's preview pixels take the file's
// preview, and the file records the program's identity as its host revision (the back's
// Software text staying) and the raw buffer's channel gains as its AsShotNeutral, as
// exiftool reads it; gains that are not all positive leave the file without one.
TEST_F(CaptureManagerFetchTest, CaptureGivesTheCameraItsImprintAndTheFileItsIdentityAndGains)
{
    std::vector<int64_t> standard(17), lens(17);
    for (size_t i = 0; i < 17; ++i) {
        standard[i] = int64_t(1 + i);
        lens[i] = int64_t(0x40 + i);
    }
    const struct {
        const char* name;
        bool imprint;
        double gains[3];
        const char* neutral;  // exiftool's IFD0:AsShotNeutral, empty for none
    } cases[] = {{"imprint and gains", true, {2, 1, 1.6}, "0.5 1 0.625"}, {"neither", false, {0, 0, 0}, ""}};
    uint32_t id = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        lgtest::fetcher::sHeaderOptions options;
        options.width = kBuiltWidth;
        options.height = kBuiltHeight;
        if (c.imprint) {
            options.standardImprint = standard;
            options.lensImprint = lens;
        }
        ASSERT_EQ(FetchOne(id, options), id);
        camera.SetRawImageBuffer(std::make_unique<CRawImageBuffer>(int32_t(kBuiltWidth), int32_t(kBuiltHeight), nullptr));
        CRawImageBuffer& buffer = *camera.GetRawImageBuffer();
        sRawPreviewRequest request;
        request.factor = 4;
        request.rect[2] = int32_t(kBuiltHeight);
        request.rect[3] = int32_t(kBuiltWidth);
        buffer.SetPreviewParams(request);
        buffer.SetChannelGains(c.gains);

        CCaptureManager manager(&camera, fetcher.get(), 1, taskManager, &Clock, nullptr);
        manager.SetCalibration(&calibration, false);
        manager.CaptureAvailable(false);
        int32_t count = 0;
        ASSERT_EQ(AwaitReady(manager, count), int32_t(id)) << lgtest::LogText();
        lgtest::TempFolder folder;
        const std::string path = folder / "capture.3fr";
        CRawImageFile file(CFileSpec(path.c_str(), CFileSpec::kReadWrite), true);
        ASSERT_EQ(manager.Capture(0, file, &camera, nullptr, 0, nullptr, 0), 0) << lgtest::LogText();

        EXPECT_EQ(camera.GetImprintState(), c.imprint ? 2 : 0);
        std::vector<uint8_t> imprint(48, 0);
        if (c.imprint) {
            std::copy(standard.begin(), standard.end(), imprint.begin());
            std::copy(lens.begin(), lens.end(), imprint.begin() + 17);
        }
        EXPECT_EQ(std::vector<uint8_t>(camera.GetImprint(), camera.GetImprint() + 48), imprint);

        // The raw buffer's preview holds the file's preview, as far as it reaches.
        uint16_t* pixels = nullptr;
        int32_t width = 0, height = 0;
        buffer.GetPreview(&pixels, &width, &height);
        ASSERT_NE(pixels, nullptr);
        CXPoint size;
        ASSERT_TRUE(CRawImageFileData::GetPreviewSize(file.GetRawTiffHeader(), &size, true));
        const CRawTiffBuffer* strip = file.GetRawTiffHeader()->FindBuffer(kMainIfd, 273);
        ASSERT_NE(strip, nullptr);
        ASSERT_GE(size.x, width);
        ASSERT_GE(size.y, height);
        for (int32_t row : {0, height / 2, height - 1})
            EXPECT_EQ(std::memcmp(pixels + size_t(row) * size_t(width) * 3, strip->data + size_t(row) * size_t(size.x) * 6,
                                  size_t(width) * 6),
                      0)
                << "row " << row;

        CRawImageFile back(CFileSpec(path.c_str(), CFileSpec::kReadOnly), false);
        EXPECT_EQ(back.GetHostRevision(), camera.GetVersionString()) << lgtest::LogText();
        EXPECT_EQ(TiffTest::RunTool("exiftool -s3 -IFD0:Software '" + path + "'"), "Back firmware 2.1\n")
            << "the back's own text stays";
        EXPECT_EQ(TiffTest::RunTool("exiftool -s3 -IFD0:AsShotNeutral '" + path + "'"),
                  std::string(c.neutral) + (c.neutral[0] != 0 ? "\n" : ""));
        fetcher->DeleteCaptureDataForIDs(-1, id);
    }
}

// The capture's preview is copied out at the display size, the raw buffer's preview size
// (without a raw buffer the file's preview's own): into the raw buffer's preview and into the
// image the camera shows, each holding the file's preview as far as it reaches, the rest
// cleared.
TEST_F(CaptureManagerFetchTest, ThePreviewGoesToTheRawBufferAndTheShownImageAtTheDisplaySize)
{
    const struct {
        const char* name;
        int32_t factor;  // of the raw buffer's preview; 0: no raw buffer
    } cases[] = {{"a smaller raw buffer preview", 4}, {"a larger raw buffer preview", 2}, {"no raw buffer", 0}};
    uint32_t id = 70;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(FetchOne(++id), id);
        CImageDataMacNG imageData;
        imageData.CreatePreviewBuffer();
        CImageBuffer& image = *imageData.GetPreviewImageBuffer();
        std::fill_n(image.GetBuffer(), size_t(image.GetCapacity()) * 3, uint16_t(0xABCD));
        lgtest::CTestCamera shown(&imageData);
        uint16_t* rawPreview = nullptr;
        int32_t rawWidth = 0, rawHeight = 0;
        if (c.factor != 0) {
            shown.SetRawImageBuffer(std::make_unique<CRawImageBuffer>(int32_t(kBuiltWidth), int32_t(kBuiltHeight), nullptr));
            sRawPreviewRequest request;
            request.factor = c.factor;
            request.rect[2] = int32_t(kBuiltHeight);
            request.rect[3] = int32_t(kBuiltWidth);
            shown.GetRawImageBuffer()->SetPreviewParams(request);
        }

        CCaptureManager manager(&camera, fetcher.get(), 1, taskManager, &Clock, nullptr);
        manager.SetCalibration(&calibration, false);
        manager.CaptureAvailable(false);
        int32_t count = 0;
        ASSERT_EQ(AwaitReady(manager, count), int32_t(id)) << lgtest::LogText();
        lgtest::TempFolder folder;
        CRawImageFile file(CFileSpec((folder / "capture.3fr").c_str(), CFileSpec::kReadWrite), true);
        ASSERT_EQ(manager.Capture(0, file, &shown, nullptr, 0, nullptr, 0), 0) << lgtest::LogText();
        // The raw buffer's preview as it stands now (turned to the capture's orientation).
        if (c.factor != 0) {
            shown.GetRawImageBuffer()->GetPreview(&rawPreview, &rawWidth, &rawHeight);
            ASSERT_NE(rawPreview, nullptr);
        }

        CXPoint own;
        ASSERT_TRUE(CRawImageFileData::GetPreviewSize(file.GetRawTiffHeader(), &own, true));
        const CRawTiffBuffer* strip = file.GetRawTiffHeader()->FindBuffer(kMainIfd, 273);
        ASSERT_NE(strip, nullptr);
        const int32_t width = c.factor != 0 ? rawWidth : own.x, height = c.factor != 0 ? rawHeight : own.y;
        ASSERT_EQ(image.GetWidth(), width);
        ASSERT_EQ(image.GetHeight(), height);
        if (c.factor != 0) {
            ASSERT_NE(width, own.x) << "the case shows a display size of its own";
        }
        // Each copy, pixel by pixel: the file's preview inside it, black beyond.
        auto expected = [&](int32_t x, int32_t y, int32_t channel) -> uint16_t {
            if (x >= own.x || y >= own.y)
                return 0;
            uint16_t v = 0;
            std::memcpy(&v, strip->data + (size_t(y) * size_t(own.x) + size_t(x)) * 6 + size_t(channel) * 2, 2);
            return v;
        };
        size_t wrongImage = 0, wrongRaw = 0;
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x)
                for (int32_t k = 0; k < 3; ++k) {
                    const size_t at = (size_t(y) * size_t(width) + size_t(x)) * 3 + size_t(k);
                    wrongImage += image.GetBuffer()[at] != expected(x, y, k) ? 1 : 0;
                    if (rawPreview != nullptr && x < own.x && y < own.y)
                        wrongRaw += rawPreview[at] != expected(x, y, k) ? 1 : 0;
                }
        EXPECT_EQ(wrongImage, 0u) << "the shown image's samples";
        EXPECT_EQ(wrongRaw, 0u) << "the raw buffer's samples";
        fetcher->DeleteCaptureDataForIDs(-1, id);
    }
}

// Single captures are compressed on their slot's compressor task into compression buffers
// of the pool and written as they stand. Of a burst of two, the first is written deferred and
// its buffer stays lent until the writer has written its stream; the last is written at once
// and gives its buffer back then. A stream that outgrows its buffer (random samples) is
// written from the run's own copy and the buffer goes back when the run ends. Our reader
// decodes each file's raw data to the samples sent (LibRaw has no decoder for the maker's
// predictor), the raw directory says lossless JPEG, and tiffinfo reads each file.
TEST_F(CaptureManagerFetchTest, SingleCapturesAreCompressedInLentBuffersAndWrittenAsTheyStand)
{
    const uint32_t pixels = kBuiltWidth * kBuiltHeight;
    auto smooth = [&](uint32_t seed) {
        std::vector<uint16_t> raw(pixels);
        for (uint32_t y = 0; y < kBuiltHeight; ++y)
            for (uint32_t x = 0; x < kBuiltWidth; ++x)
                raw[size_t(y) * kBuiltWidth + x] = uint16_t(1000 + seed + (x / 8 + y / 8) % 64 + ((x ^ y) & 1) * 200);
        return raw;
    };
    lgtest::fetcher::sHeaderOptions options;
    options.width = kBuiltWidth;
    options.height = kBuiltHeight;
    const std::vector<uint16_t> first = smooth(1), second = smooth(2);
    ASSERT_EQ(FetchOne(51, options, &first), 51u);
    ASSERT_EQ(FetchOne(52, options, &second), 52u);
    lgtest::TempFolder folder;
    CCaptureManager manager(&camera, fetcher.get(), 2, taskManager, &Clock, nullptr);
    manager.SetCalibration(&calibration, false);
    manager.CaptureAvailable(false);
    for (int32_t i = 0; i < 2; ++i)
        while (!manager.Slot(i).IsDone(0))
            std::this_thread::yield();
    EXPECT_EQ(manager.CompressionBuffersInUse(), 2) << "each run's stream lies in its buffer";
    auto check = [&](const std::string& path, const std::vector<uint16_t>& samples) {
        const sReadBack back = ReadCapture(path);
        ASSERT_TRUE(back.rawRead) << lgtest::LogText();
        EXPECT_EQ(back.raw, samples);
        int32_t compression = 0;
        EXPECT_TRUE(back.header->GetIntegerTag(kRawIfd, TiffTags::kCompression, compression));
        EXPECT_EQ(compression, 7);
        const lgtest::CommandResult info = lgtest::RunCommand("tiffinfo '" + path + "' 2>&1");
        EXPECT_EQ(info.status, 0) << info.output;
    };

    int32_t count = 0;
    ASSERT_EQ(AwaitReady(manager, count), 51);
    const std::string deferred = folder / "c51.3fr";
    CRawImageFile file51(CFileSpec(deferred.c_str(), CFileSpec::kReadWrite), true);
    ASSERT_EQ(manager.Capture(0, file51, &camera, nullptr, 0, nullptr, 0), 0) << lgtest::LogText();
    EXPECT_EQ(manager.CompressionBuffersInUse(), 2) << "the deferred stream keeps its buffer";
    EXPECT_NE(ReadCapture(deferred).raw, first) << "its raw data comes with the writer";
    ResultCode result = kVarOK;
    CFileSpec written;
    manager.WriteCapture(&written, nullptr, nullptr, 0);
    ASSERT_TRUE(manager.WaitWrite(result, &written, nullptr, true));
    EXPECT_EQ(result, kVarTrue) << lgtest::LogText();
    EXPECT_EQ(manager.CompressionBuffersInUse(), 1) << "written: its buffer is back";
    check(deferred, first);
    fetcher->DeleteCaptureDataForIDs(-1, 51);

    ASSERT_EQ(AwaitReady(manager, count), 52);
    const std::string immediate = folder / "c52.3fr";
    CRawImageFile file52(CFileSpec(immediate.c_str(), CFileSpec::kReadWrite), true);
    ASSERT_EQ(manager.Capture(0, file52, &camera, nullptr, 0, nullptr, 0), 0) << lgtest::LogText();
    EXPECT_EQ(manager.CompressionBuffersInUse(), 0) << "written at once: its buffer is back";
    EXPECT_EQ(file52.GetRawTiffHeader()->FindBuffer(kRawIfd, TiffTags::kStripOffsets), nullptr)
        << "the file's header keeps no block in the pool's memory";
    check(immediate, second);
    fetcher->DeleteCaptureDataForIDs(-1, 52);

    ASSERT_EQ(FetchOne(53), 53u);  // random samples: more than its buffer holds
    manager.CaptureAvailable(false);
    ASSERT_EQ(AwaitReady(manager, count), 53);
    EXPECT_EQ(manager.CompressionBuffersInUse(), 0) << "the stream went to the run's own copy";
    const std::string outgrown = folder / "c53.3fr";
    CRawImageFile file53(CFileSpec(outgrown.c_str(), CFileSpec::kReadWrite), true);
    ASSERT_EQ(manager.Capture(0, file53, &camera, nullptr, 0, nullptr, 0), 0) << lgtest::LogText();
    check(outgrown, FetchedSamples(53, pixels));
    fetcher->DeleteCaptureDataForIDs(-1, 53);
}

// With camera memory, a slot's first capture fills up to two empty compression-buffer
// entries with further blocks of the pool (each the block's bytes), and a capture's stream
// lies in one of them; such a block is lent as it is, never reallocated, and goes back to
// the pool's keeping when the manager is reset, while a buffer of the manager's own stays.
TEST_F(CaptureManagerFetchTest, CompressionBuffersComeFromCameraMemory)
{
    const uint32_t pixels = kBuiltWidth * kBuiltHeight;
    std::vector<uint16_t> samples(pixels);
    for (uint32_t i = 0; i < pixels; ++i)
        samples[i] = uint16_t(1500 + (i % kBuiltWidth) / 16 + ((i / kBuiltWidth) & 1) * 100);
    lgtest::fetcher::sHeaderOptions options;
    options.width = kBuiltWidth;
    options.height = kBuiltHeight;
    ASSERT_EQ(FetchOne(91, options, &samples), 91u);
    ASSERT_EQ(FetchOne(92, options, &samples), 92u);

    CameraControl::CCameraMemory memory;
    const uint32_t block = kBuiltWidth * (kBuiltHeight + 100) + 50000;  // as the camera sizes it
    memory.SetBlockSize(block);
    CCaptureManager manager(&camera, fetcher.get(), 1, taskManager, &Clock, &memory);
    memory.SetMode(CCameraMemory::kSlotsMode, uint32_t(manager.BufferCount()));
    manager.SetCalibration(&calibration, false);
    auto* first = reinterpret_cast<uint8_t*>(memory.SlotBuffer(0));
    auto* second = reinterpret_cast<uint8_t*>(memory.SlotBuffer(1));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);

    lgtest::TempFolder folder;
    manager.CaptureAvailable(false);
    // The first capture is written but for its stream, which stays in its block while the
    // writer has it; the second, run meanwhile, takes the other block.
    for (uint32_t id : {91u, 92u}) {
        SCOPED_TRACE(id);
        int32_t count = 0;
        ASSERT_EQ(AwaitReady(manager, count), int32_t(id));
        EXPECT_TRUE(manager.IsCompressionBuffer(first));
        EXPECT_TRUE(manager.IsCompressionBuffer(second));
        ASSERT_NE(manager.Slot(0).GetCameraData(), nullptr) << lgtest::LogText();
        EXPECT_EQ(manager.Slot(0).GetCameraData()->GetLentCompressionBuffer(), id == 91 ? first : second)
            << "the stream lies in a block of the pool";
        const std::string path = folder / ("c" + std::to_string(id) + ".3fr");
        CRawImageFile file(CFileSpec(path.c_str(), CFileSpec::kReadWrite), true);
        ASSERT_EQ(manager.Capture(0, file, &camera, nullptr, 0, nullptr, 0), 0) << lgtest::LogText();
        if (id == 91) {
            // The slot goes on with the second capture on its own thread; its run takes the
            // other block while the first one's stream still lies in its own. Only once it has
            // is the first one written, else a slow start would find the first block back.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (manager.CompressionBuffersInUse() < 2 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_EQ(manager.CompressionBuffersInUse(), 2) << "both blocks lent" << lgtest::LogText();
        }
        CFileSpec written;
        manager.WriteCapture(&written, nullptr, nullptr, 0);
        ResultCode result = kVarOK;
        ASSERT_TRUE(manager.WaitWrite(result, &written, nullptr, true));
        EXPECT_EQ(manager.CompressionBuffersInUse(), id == 91 ? 1 : 0) << "written: its block is back";
        const sReadBack back = ReadCapture(path);
        ASSERT_TRUE(back.rawRead) << lgtest::LogText();
        EXPECT_EQ(back.raw, samples);
        int32_t compression = 0;
        EXPECT_TRUE(back.header->GetIntegerTag(kRawIfd, TiffTags::kCompression, compression));
        EXPECT_EQ(compression, 7);
        fetcher->DeleteCaptureDataForIDs(-1, id);
    }

    manager.Reset(true);
    EXPECT_FALSE(manager.IsCompressionBuffer(first)) << "the pool's blocks are the pool's again";
    EXPECT_FALSE(manager.IsCompressionBuffer(second));
    uint32_t size = 0;
    uint8_t* own = manager.CompressionBuffer(manager.Slot(0), size);
    ASSERT_NE(own, nullptr);
    EXPECT_FALSE(memory.Owns(own));
    EXPECT_EQ(size, pixels * 5 / 2);
    manager.ReturnCompressionBuffer(own);
    manager.Reset(true);
    EXPECT_TRUE(manager.IsCompressionBuffer(own)) << "the manager's own buffer stays its own";
}

// The calibration of the tests that notes what the capture asks of it.
class CGainsCalibration : public CameraControl::CQubrixQFCalibration {
public:
    const uint8_t* GetHeaderConst() const override { return nullptr; }
    void SetColorGains(const uint8_t* whiteBalance) override { records.push_back(whiteBalance); }
    std::vector<const uint8_t*> records;
};

// The extra line filters of a capture (bits 0x800 and 0x1000 of its correction word): with
// "FULLRAWCORRECTION" in the calibration text the capture's run is asked to apply them;
// without, they are marked done for the run, the raw file does not claim them and the camera
// is told they are left to the application. Either way the calibration sets its colour gains
// for the capture.
TEST_F(CaptureManagerFetchTest, ExtraLineFiltersAreTheRunsOnlyWithFullRawCorrection)
{
    constexpr uint64_t kFilters = 0x1800;
    lgtest::fetcher::sCalibrationTextFile text;
    ASSERT_FALSE(text.path.empty());
    const struct {
        const char* calibrationText;  // null: no calibration text file
        bool full;
    } cases[] = {{nullptr, false}, {"SAVEUNCOMPRESSED\n", false}, {"FULLRAWCORRECTION\n", true}};
    uint32_t id = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.calibrationText != nullptr ? c.calibrationText : "no calibration text");
        text.Write(c.calibrationText);
        ++id;
        ASSERT_EQ(FetchOne(id), id);
        uint64_t sentWord = 0;
        ASSERT_TRUE(SentCorrectionWord(id, sentWord));
        ASSERT_EQ(sentWord & kFilters, 0u) << "the camera sends them as not done";
        auto engine = std::make_unique<CGainsCalibration>();
        CGainsCalibration& gains = *engine;
        sCameraCalibration holder;
        holder.calibration = std::move(engine);
        CCaptureManager manager(&camera, fetcher.get(), 1, taskManager, &Clock, nullptr);
        manager.SetCalibration(&holder, false);
        manager.CaptureAvailable(false);
        int32_t count = 0;
        ASSERT_EQ(AwaitReady(manager, count), int32_t(id));
        CRemoteCapture& slot = manager.Slot(0);
        EXPECT_EQ(gains.records, std::vector<const uint8_t*>{nullptr}) << "the calibration's own gains, once";
        EXPECT_EQ(slot.GetCorrectionFlags(), c.full ? 0u : kFilters);
        ASSERT_NE(slot.GetSourceHeader(), nullptr);
        EXPECT_EQ(CRawImageFileData::GetRawCorrection(slot.GetSourceHeader()) & kFilters, c.full ? 0u : kFilters);
        ASSERT_NE(slot.GetCameraData(), nullptr);
        EXPECT_EQ(slot.GetCameraData()->IsFullRawCorrection(), c.full);
        EXPECT_EQ(slot.GetCameraData()->GetRawCorrectionBits() & kFilters, c.full ? kFilters : 0u)
            << "the run took the capture's word: it applies the filters only with the full correction";
        EXPECT_EQ(slot.GetStatus(), 0) << lgtest::LogText();

        lgtest::TempFolder folder;
        CRawImageFile file(CFileSpec((folder / "capture.3fr").c_str(), CFileSpec::kReadWrite), true);
        camera.SetRawCorrectionPending(0x4000);
        manager.Capture(0, file, &camera, nullptr, 0, nullptr, 0);
        EXPECT_EQ(CRawImageFileData::GetRawCorrection(file.GetRawTiffHeader()) & kFilters, 0u)
            << "the raw file does not claim filters that were not applied";
        EXPECT_EQ(camera.GetRawCorrectionPending(), c.full ? 0u : kFilters) << "the camera knows what is left";
        ResultCode result = kVarOK;
        CFileSpec written;
        manager.WaitWrite(result, &written, nullptr, true);
        fetcher->DeleteCaptureDataForIDs(-1, id);
        manager.SetCalibration(nullptr, false);
    }
}

// A calibration engine's switches as a capture configures them: it runs what it has data
// for less what the word marks done; a refusing one keeps the switches it had.
class CSwitchesCalibration : public CameraControl::CQubrixQFCalibration {
public:
    CSwitchesCalibration(uint64_t has, bool refuses) : has(has), switches(has), refuses(refuses) {}
    const uint8_t* GetHeaderConst() const override { return nullptr; }
    void ConfigureCorrection(uint64_t flags) override
    {
        words.push_back(flags);
        if (!refuses)
            switches = has & ~flags;
    }
    void DropCorrections(uint64_t bits) override { switches &= ~bits; }
    uint64_t GetCorrectionWord() const override { return switches; }
    std::vector<uint64_t> words;
    uint64_t has, switches;
    bool refuses;
};

// The engine a capture is corrected with is configured with the capture's word, so the
// extra line filters (0x800, 0x1000) run exactly once: in the engine with
// "FULLRAWCORRECTION" (the file then claims them and nothing is left to the application),
// else never there (the camera is told they are left). An engine that refuses its new
// switches still runs nothing the word marks done.
TEST_F(CaptureManagerFetchTest, TheEngineIsConfiguredWithTheCapturesWord)
{
    constexpr uint64_t kFilters = 0x1800, kOthers = 0x6000;
    lgtest::fetcher::sCalibrationTextFile text;
    ASSERT_FALSE(text.path.empty());
    const struct {
        const char* name;
        bool full;
        bool refuses;
        uint64_t engineFilters;  // the filters the engine runs afterwards, and the file claims
    } cases[] = {
        {"left to the application", false, false, 0},
        {"left to the application, the engine refusing", false, true, 0},
        {"full correction", true, false, kFilters},
        {"full correction, the engine refusing", true, true, kFilters},
    };
    uint32_t id = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        text.Write(c.full ? "FULLRAWCORRECTION\n" : nullptr);
        ++id;
        ASSERT_EQ(FetchOne(id), id);
        uint64_t sentWord = 0;
        ASSERT_TRUE(SentCorrectionWord(id, sentWord));
        ASSERT_EQ(sentWord & kFilters, 0u);
        // Switches on before the capture: the filters and what the camera left undone.
        auto owned = std::make_unique<CSwitchesCalibration>(kFilters | (kOthers & ~sentWord), c.refuses);
        CSwitchesCalibration& engine = *owned;
        sCameraCalibration holder;
        holder.calibration = std::move(owned);
        CCaptureManager manager(&camera, fetcher.get(), 1, taskManager, &Clock, nullptr);
        manager.SetCalibration(&holder, false);
        manager.CaptureAvailable(false);
        int32_t count = 0;
        ASSERT_EQ(AwaitReady(manager, count), int32_t(id));
        EXPECT_EQ(manager.Slot(0).GetStatus(), 0) << lgtest::LogText();
        ASSERT_EQ(engine.words.size(), 1u);
        const uint64_t word = engine.words[0];
        EXPECT_EQ(word & ~kFilters, sentWord) << "the camera's word";
        EXPECT_EQ(word & kFilters, c.full ? 0u : kFilters) << "the filters marked done unless corrected fully";
        EXPECT_EQ(engine.switches & word & ~uint64_t(1), 0u) << "nothing the word marks done runs in the engine";
        EXPECT_EQ(engine.switches & kFilters, c.engineFilters);
        EXPECT_EQ(engine.switches & kOthers, kOthers & ~sentWord) << "what the camera left undone runs";
        EXPECT_EQ(lgtest::LogContains("marks done; they are switched off"), c.refuses && !c.full);

        lgtest::TempFolder folder;
        CRawImageFile file(CFileSpec((folder / "capture.3fr").c_str(), CFileSpec::kReadWrite), true);
        ASSERT_EQ(manager.Capture(0, file, &camera, nullptr, 0, nullptr, 0), 0) << lgtest::LogText();
        EXPECT_EQ(CRawImageFileData::GetRawCorrection(file.GetRawTiffHeader()) & kFilters, c.engineFilters)
            << "the file claims the filters that ran";
        EXPECT_EQ(camera.GetRawCorrectionPending(), c.full ? 0u : kFilters);
        ResultCode result = kVarOK;
        CFileSpec written;
        manager.WaitWrite(result, &written, nullptr, true);
        fetcher->DeleteCaptureDataForIDs(-1, id);
        manager.SetCalibration(nullptr, false);
        gDebugManager->ClearLogLines();
    }
}

// The slots share the camera's calibration engine, whose switches and image in progress are
// one: two captures never correct with it at the same time.
class CExclusiveCalibration : public CameraControl::CQubrixQFCalibration {
public:
    const uint8_t* GetHeaderConst() const override { return nullptr; }
    void ConfigureCorrection(uint64_t flags) override
    {
        static_cast<void>(flags);
        Enter();
    }
    int32_t CorrectImage(const uint16_t* pixels, uint64_t count, bool first, uint16_t* destination,
                         uint64_t destinationCount) override
    {
        static_cast<void>(pixels);
        static_cast<void>(count);
        static_cast<void>(first);
        static_cast<void>(destination);
        static_cast<void>(destinationCount);
        Enter();
        return -1;  // no buffer correction: the pixels go on as they are
    }
    std::atomic<int32_t> most{0}, calls{0};

private:
    // Stays a while inside, so that a second user at the same time is seen.
    void Enter()
    {
        const int32_t now = ++inside;
        for (int32_t seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        ++calls;
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        --inside;
    }
    std::atomic<int32_t> inside{0};
};

TEST_F(CaptureManagerFetchTest, SlotsTakeTheSharedEngineInTurn)
{
    for (uint32_t id = 61; id <= 63; ++id)
        ASSERT_EQ(FetchOne(id), id);
    auto owned = std::make_unique<CExclusiveCalibration>();
    CExclusiveCalibration& engine = *owned;
    sCameraCalibration holder;
    holder.calibration = std::move(owned);
    CCaptureManager manager(&camera, fetcher.get(), 3, taskManager, &Clock, nullptr);
    manager.SetCalibration(&holder, false);
    manager.CaptureAvailable(false);
    EXPECT_EQ(manager.MaxCaptureId(), 63) << "three slots at work";
    for (uint32_t id = 61; id <= 63; ++id) {
        int32_t count = 0;
        ASSERT_EQ(AwaitReady(manager, count), int32_t(id));
        const int32_t index = manager.First();
        ASSERT_GE(index, 0);
        EXPECT_EQ(manager.Slot(index).GetStatus(), 0) << lgtest::LogText();
        manager.ReleaseCapture(index);
        fetcher->DeleteCaptureDataForIDs(-1, int32_t(id));
    }
    EXPECT_GE(engine.calls.load(), 6) << "configured and used by each capture";
    EXPECT_EQ(engine.most.load(), 1) << "one capture at a time";
    manager.SetCalibration(nullptr, false);
}

// With "FULLRAWCORRECTION" but no calibration engine to correct with, the capture's run does
// not fail: it takes the data as the camera sent it, applies nothing, says so, and the file
// claims no filters.
TEST_F(CaptureManagerFetchTest, FullRawCorrectionWithoutACalibrationEngineTakesTheDataAsItIs)
{
    constexpr uint64_t kFilters = 0x1800;
    lgtest::fetcher::sCalibrationTextFile text;
    ASSERT_FALSE(text.path.empty());
    text.Write("FULLRAWCORRECTION\n");
    const uint32_t pixels = kBuiltWidth * kBuiltHeight;
    ASSERT_EQ(FetchOne(31), 31u);
    CCaptureManager manager(&camera, fetcher.get(), 1, taskManager, &Clock, nullptr);
    manager.SetCalibration(&calibration, false);  // no engine
    manager.CaptureAvailable(false);
    int32_t count = 0;
    ASSERT_EQ(AwaitReady(manager, count), 31);
    CRemoteCapture& slot = manager.Slot(0);
    EXPECT_EQ(slot.GetStatus(), 0) << lgtest::LogText();
    ASSERT_NE(slot.GetCameraData(), nullptr);
    EXPECT_EQ(slot.GetCameraData()->GetRawCorrectionBits(), 0u) << "nothing asked of a run that cannot correct";
    EXPECT_TRUE(lgtest::LogContains("no calibration engine")) << lgtest::LogText();
    lgtest::TempFolder folder;
    const std::string path = folder / "capture.3fr";
    CRawImageFile file(CFileSpec(path.c_str(), CFileSpec::kReadWrite), true);
    ASSERT_EQ(manager.Capture(0, file, &camera, nullptr, 0, nullptr, 0), 0) << lgtest::LogText();
    EXPECT_EQ(CRawImageFileData::GetRawCorrection(file.GetRawTiffHeader()) & kFilters, 0u);
    const sReadBack back = ReadCapture(path);
    ASSERT_TRUE(back.rawRead) << lgtest::LogText();
    EXPECT_EQ(back.raw, FetchedSamples(31, pixels)) << "the samples as sent";
    fetcher->DeleteCaptureDataForIDs(-1, 31);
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

// ---------------------------------------------------------------------------------------
// Group captures: the ids of a multi-shot group fetched one by one, reported when all are
// there, merged shot by shot.

namespace {

// The merge of the tests: what it was given, shot by shot.
struct sMergeLog {
    int32_t type = 0, workers = 0;
    std::vector<int8_t> xs, ys;
    std::vector<std::vector<uint16_t>> shots;  // the first samples of each shot
    std::vector<uint16_t*> planesAfter;        // the raw buffer's plane after each add
    bool refuse = false;
};

class CRecordingMultiShot : public CameraControl::CMultiShot {
public:
    explicit CRecordingMultiShot(sMergeLog& log) : log_(log) {}
    void SetPixelPositions(const int8_t* xs, const int8_t* ys, int32_t count) override
    {
        log_.xs.assign(xs, xs + count);
        log_.ys.assign(ys, ys + count);
    }
    void AdjustPositionList(int8_t* xs, int8_t* ys, int32_t count) override
    {
        std::reverse(xs, xs + count);
        std::reverse(ys, ys + count);
    }
    bool AddShot(const CameraControl::sMultiShotRecord& shot, CProgress*, int32_t mode) override
    {
        EXPECT_EQ(mode, 2);
        const uint16_t* plane = shot.buffer->GetRawPlane();
        log_.shots.emplace_back(plane, plane + 16);
        return !log_.refuse;
    }
    bool TakeResults(std::vector<uint32_t>& list, std::vector<int16_t>& offsets, std::unique_ptr<CGenImage>&,
                     bool& flag) override
    {
        list.assign(1, uint32_t(log_.shots.size()));
        offsets.clear();
        flag = false;
        return true;
    }
    /// Shot s's channel c at 1000 + 10 s + c, once all four shots of a group are in.
    bool GetShotSummary(CameraControl::sMultiShotSummary& summary) const override
    {
        if (log_.shots.size() < 4)
            return false;
        for (int32_t s = 0; s < 16; ++s)
            for (int32_t c = 0; c < 3; ++c)
                summary.levels[s][c] = 1000 + 10 * s + c;
        summary.badPixels = 77;
        summary.badPixelDivisor = 500;
        return true;
    }

private:
    sMergeLog& log_;
};

class CaptureManagerGroupTest : public CaptureManagerFetchTest {
protected:
    /// Shots large enough for the preview of a raw file, small enough for many of them.
    static constexpr uint32_t kGroupWidth = 480, kGroupHeight = 320;
    void SetUp() override
    {
        CaptureManagerFetchTest::SetUp();
        RegisterMerge();
    }
    void RegisterMerge()
    {
        CameraControl::SetMultiShotMaker([this](int32_t type, int32_t workers, CTaskManager*) {
            merge.type = type;
            merge.workers = workers;
            return std::make_unique<CRecordingMultiShot>(merge);
        });
    }
    void TearDown() override
    {
        CameraControl::SetMultiShotMaker(nullptr);
        CaptureManagerFetchTest::TearDown();
    }
    /// Ids first .. first + d as one group, as the camera's fetch leaves them, but those in
    /// `missing`; of the id `partial` only the header and half the data.
    void FetchGroup(uint32_t first, uint32_t d, std::vector<uint32_t> missing = {}, uint32_t partial = 0)
    {
        using namespace lgtest::fetcher;
        sHeaderOptions options;
        options.width = kGroupWidth;
        options.height = kGroupHeight;
        for (uint32_t i = 0; i <= d; ++i) {
            const uint32_t id = first + i;
            if (std::find(missing.begin(), missing.end(), id) != missing.end())
                continue;
            options.multiShot.clear();
            if (i < positions.size())
                options.multiShot = {int64_t(d), -1, positions[i].first, positions[i].second};
            const std::vector<uint8_t> header = HeaderBytes(id, options);
            std::vector<uint8_t> raw = RawBytes(id, kGroupWidth * kGroupHeight);
            if (sampleBits < 16) {
                // Samples of a sensor's depth, where the noise of the full 16 bits would not
                // compress.
                for (size_t b = 0; b + 1 < raw.size(); b += 2) {
                    uint16_t v;
                    std::memcpy(&v, &raw[b], 2);
                    v = uint16_t(v >> (16 - sampleBits));
                    std::memcpy(&raw[b], &v, 2);
                }
            }
            ASSERT_EQ(fetcher->SetCaptureHeader(id, header.data(), uint32_t(header.size()), false, i, d + 1), kVarOK);
            const uint32_t bytes = id == partial ? uint32_t(raw.size() / 2) : uint32_t(raw.size());
            ASSERT_EQ(fetcher->FetchCaptureData(id, raw.data(), 0, bytes, id != partial), kVarOK);
        }
        fetcher->FetchDone();
    }
    /// The significant bits of the fetched samples.
    int32_t sampleBits = 16;
    /// The rest of the data of a partly fetched id.
    void FetchRest(uint32_t id)
    {
        const std::vector<uint8_t> raw = lgtest::fetcher::RawBytes(id, kGroupWidth * kGroupHeight);
        const uint32_t half = uint32_t(raw.size() / 2);
        ASSERT_EQ(fetcher->FetchCaptureData(id, raw.data() + half, half, uint32_t(raw.size()) - half, true), kVarOK);
    }
    /// A new fetcher for the next case, holding nothing.
    void NewFetcher()
    {
        fetcher = std::make_unique<CHeldFetcher>(&camera, &taskManager);
        fetcher->DeviceChanged();
        fetcher->HoldTask();
    }
    void AwaitSlotsDone(CCaptureManager& manager)
    {
        for (int32_t i = 0; i < manager.GetSlotCount(); ++i) {
            while (!manager.Slot(i).IsIdle() && !manager.Slot(i).IsDone(Clock()))
                std::this_thread::yield();
        }
    }
    /// The camera's raw buffer (scale times the shots' size) with a preview of a quarter of
    /// its size.
    CRawImageBuffer& GiveRawBuffer(int32_t scale = 1)
    {
        const int32_t width = int32_t(kGroupWidth) * scale, height = int32_t(kGroupHeight) * scale;
        camera.SetRawImageBuffer(std::make_unique<CRawImageBuffer>(width, height, nullptr));
        CRawImageBuffer& buffer = *camera.GetRawImageBuffer();
        sRawPreviewRequest request;
        request.factor = 4;
        request.rect[2] = height;
        request.rect[3] = width;
        buffer.SetPreviewParams(request);
        return buffer;
    }
    /// A new fetcher holding group 1 .. 1 + d and a manager of three slots that reports it
    /// ready; the merge's log and the log emptied. Null (a test failure) when it is not.
    std::unique_ptr<CCaptureManager> ReadyGroup(uint32_t d, int32_t bufferScale)
    {
        NewFetcher();
        FetchGroup(1, d);
        GiveRawBuffer(bufferScale);
        merge = sMergeLog();
        auto manager = std::make_unique<CCaptureManager>(&camera, fetcher.get(), 3, taskManager, &Clock, nullptr);
        manager->SetCalibration(&calibration, false);
        manager->CaptureAvailable(false);
        int32_t count = 0;
        const int32_t id = AwaitReady(*manager, count);
        EXPECT_EQ(id, 1) << lgtest::LogText();
        gDebugManager->ClearLogLines();
        return id == 1 ? std::move(manager) : nullptr;
    }
    static bool AllIdle(CCaptureManager& manager)
    {
        for (int32_t i = 0; i < manager.GetSlotCount(); ++i) {
            if (!manager.Slot(i).IsIdle())
                return false;
        }
        return true;
    }

    sMergeLog merge;
    /// The sensor position each shot's header gives, in id order; none for the rest.
    std::vector<std::pair<int64_t, int64_t>> positions;
};

// A group spanning d ids beyond its first is reported when all of them are there, as
// d + 1 shots, or d for 4, 6 and 16 (their last id is the extra frame); the camera may then
// take its next capture.
TEST_F(CaptureManagerGroupTest, GroupsAreReportedWithTheirShotCountOnceWhole)
{
    const struct {
        uint32_t d;
        int32_t shots;
    } cases[] = {{3, 4}, {4, 4}, {5, 6}, {6, 6}, {16, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "d = " << c.d);
        NewFetcher();
        FetchGroup(1, c.d);
        CCaptureManager manager(&camera, fetcher.get(), 3, taskManager, &Clock, nullptr);
        manager.SetCalibration(&calibration, false);
        const size_t unlocks = device->Unlocks().size();
        manager.CaptureAvailable(false);
        int32_t count = 0;
        EXPECT_EQ(AwaitReady(manager, count), 1) << lgtest::LogText();
        EXPECT_EQ(count, c.shots);
        EXPECT_EQ(manager.MaxCaptureId(), 3) << "three slots hold the group's first three ids";
        ASSERT_GT(device->Unlocks().size(), unlocks);
        EXPECT_EQ(device->Unlocks().back(), -1) << "the capture hold released";
        AwaitSlotsDone(manager);
        manager.ReleaseCapture(manager.First());
        EXPECT_TRUE(AllIdle(manager)) << "the group's slots go together";
    }
}

// A group with an id missing below one that came is logged once and dropped whole: its
// later slots are released, its first fails and is taken as a failed capture. A slot of the
// group still reading when the group is dropped is released once it is done, never
// reported as a capture of its own.
TEST_F(CaptureManagerGroupTest, AGapDropsTheGroupOnce)
{
    FetchGroup(1, 4, {3}, 4);
    CCaptureManager manager(&camera, fetcher.get(), 3, taskManager, &Clock, nullptr);
    manager.SetCalibration(&calibration, false);
    manager.CaptureAvailable(false);
    EXPECT_EQ(manager.MaxCaptureId(), 4) << "ids 1, 2 and 4 in the slots";
    for (int32_t i = 0; i < 2; ++i) {
        while (!manager.Slot(i).IsDone(Clock()))
            std::this_thread::yield();
    }
    int32_t id = 0, count = 0;
    EXPECT_FALSE(manager.CaptureReady(id, count)) << "id 3 is missing";
    EXPECT_FALSE(manager.Slot(2).IsDone(Clock())) << "id 4 still waits for its data";
    EXPECT_EQ(device->Unlocks(), std::vector<int>{-1}) << "the capture hold released";
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(manager.CaptureReady(id, count)) << "the failed first shot is reported at once";
        EXPECT_EQ(id, 1);
        EXPECT_EQ(count, 1);
    }
    const std::string log = lgtest::LogText();
    size_t lines = 0;
    for (size_t at = log.find("CCaptureManager::CaptureReady() Missing captures [1 5]"); at != std::string::npos;
         at = log.find("CCaptureManager::CaptureReady() Missing captures [1 5]", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_TRUE(manager.Slot(1).IsIdle()) << "id 2's slot was released";

    lgtest::TempFolder folder;
    CRawImageFile file(CFileSpec((folder / "gap.3fr").c_str(), CFileSpec::kReadWrite), true);
    EXPECT_EQ(manager.Capture(1, file, &camera, nullptr, 0, nullptr, 0), -1);
    EXPECT_TRUE(manager.Slot(0).IsIdle());
    FetchRest(4);
    AwaitSlotsDone(manager);
    EXPECT_FALSE(manager.CaptureReady(id, count)) << "id 4 belongs to the dropped group";
    EXPECT_TRUE(AllIdle(manager));
    manager.CaptureAvailable(true);
    EXPECT_EQ(manager.MaxCaptureId(), -1) << "no id of the dropped group is taken again";
    EXPECT_TRUE(merge.shots.empty());
}

// An error the device reported while captures were held fails the group's check once; the
// check clears it.
TEST_F(CaptureManagerGroupTest, ADeviceErrorFailsTheCheckOnce)
{
    FetchGroup(1, 1);
    CCaptureManager manager(&camera, fetcher.get(), 3, taskManager, &Clock, nullptr);
    manager.SetCalibration(&calibration, false);
    manager.CaptureAvailable(false);
    AwaitSlotsDone(manager);
    EXPECT_FALSE(device->Announce(0, "ERR"));
    EXPECT_EQ(manager.IsCapturesFetched(2, 1), -1);
    EXPECT_TRUE(lgtest::LogContains("IsCapturesFetched(1 2) dev error")) << lgtest::LogText();
    EXPECT_FALSE(fetcher->IsDeviceError()) << "cleared";
    EXPECT_EQ(manager.IsCapturesFetched(1, 2), 1) << "both shots are in done slots";
}

// A four-shot group merged: its four shots go to the merge in id order, each through the
// camera's raw buffer, whose own plane comes back; the extra frame is not merged; the
// slots of the later shots are started while the group is merged; the raw file gets the
// shot count.
TEST_F(CaptureManagerGroupTest, FourShotGroupIsMergedInIdOrder)
{
    positions = {{100, 100}, {300, 100}, {100, 300}, {300, 300}, {200, 200}};
    FetchGroup(1, 4);
    CRawImageBuffer& buffer = GiveRawBuffer();
    CCaptureManager manager(&camera, fetcher.get(), 2, taskManager, &Clock, nullptr);
    manager.SetCalibration(&calibration, false);
    manager.CaptureAvailable(false);
    int32_t count = 0;
    ASSERT_EQ(AwaitReady(manager, count), 1) << lgtest::LogText();
    EXPECT_EQ(count, 4);
    lgtest::TempFolder folder;
    CRawImageFile file(CFileSpec((folder / "four.3fr").c_str(), CFileSpec::kReadWrite), true);
    ASSERT_EQ(manager.Capture(1, file, &camera, nullptr, 0, nullptr, 0), 0) << lgtest::LogText();

    EXPECT_EQ(merge.type, 1);
    EXPECT_GE(merge.workers, 1);
    EXPECT_EQ(merge.xs, (std::vector<int8_t>{3, 3, 1, 1, 3, 3, 1, 1, 2, 2, 0, 0, 2, 2, 0, 0}));
    EXPECT_EQ(merge.ys, (std::vector<int8_t>{0, 2, 0, 2, 1, 3, 1, 3, 0, 2, 0, 2, 1, 3, 1, 3}));
    ASSERT_EQ(merge.shots.size(), 4u) << "four shots; the fifth id is the extra frame";
    const uint32_t pixels = kGroupWidth * kGroupHeight;
    for (uint32_t shot = 0; shot < 4; ++shot) {
        const std::vector<uint16_t> fetched = FetchedSamples(shot + 1, pixels);
        EXPECT_EQ(merge.shots[shot], std::vector<uint16_t>(fetched.begin(), fetched.begin() + 16)) << "shot " << shot;
    }
    EXPECT_EQ(buffer.GetRawPlane(), nullptr) << "the raw buffer's own plane is back";
    // The raw buffer held no preview of the group: it has the header's 16-bit preview.
    uint16_t* previewPixels = nullptr;
    int32_t previewWidth = 0, previewHeight = 0;
    buffer.GetPreview(&previewPixels, &previewWidth, &previewHeight);
    const CRawTiffBuffer* strip = file.GetRawTiffHeader()->FindBuffer(kPreviewIfd, 273);
    ASSERT_NE(previewPixels, nullptr);
    ASSERT_NE(strip, nullptr);
    const size_t previewBytes = size_t(previewWidth) * size_t(previewHeight) * 6;
    ASSERT_GE(strip->GetWriteSize(), previewBytes);
    EXPECT_EQ(std::memcmp(previewPixels, strip->data, previewBytes), 0);
    EXPECT_EQ(camera.GetShotList(), std::vector<uint32_t>{4}) << "the camera took the merge's results";
    // The merge's summary is in the raw buffer's multi-shot record.
    for (int32_t shot = 0; shot < 16; ++shot)
        for (int32_t c = 0; c < 3; ++c)
            EXPECT_EQ(buffer.GetShotLevel(shot, c), 1000 + 10 * shot + c) << shot << " " << c;
    EXPECT_EQ(buffer.GetBadMultiShotPixels(), 77u);
    EXPECT_EQ(buffer.GetBadPixelDivisor(), 500u);
    EXPECT_EQ(file.GetShotCount(), 4);
    int32_t table[12] = {};
    uint32_t tableCount = 12;
    ASSERT_TRUE(CRawImageFileData::GetMultiShot(file.GetRawTiffHeader(), table, &tableCount));
    EXPECT_EQ(std::vector<int32_t>(table, table + tableCount), (std::vector<int32_t>{4, -1, 0, 0, 2, 0, 0, 2, 2, 2}))
        << "the four positions in the grid";
    // The capture's values are the camera's now.
    EXPECT_EQ(buffer.GetImageID(), 1u);
    EXPECT_EQ(buffer.GetOrientation(), 90) << "orientation 6";
    EXPECT_EQ(camera.GetShutterValue(), (1u << 16) | 125u) << "1/125 s";
    EXPECT_EQ(camera.GetApertureValue(), (56u << 16) | 10u) << "f/5.6";
    EXPECT_EQ(camera.GetFocalLengthValue(), (80u << 16) | 1u) << "80 mm";
    EXPECT_TRUE(AllIdle(manager));
    manager.CaptureAvailable(true);
    EXPECT_EQ(manager.MaxCaptureId(), -1) << "no id of the group is taken again";
}

// The group through the multi-shot merge the program registers: the camera takes its level
// list (64 offsets, 64 gain numerators and 64 denominators) and its bad-column list. The
// manager builds the raw file but writes none (the merged shots are the camera's now); the
// camera's write puts it on disk as a 3FR of four shots whose positions lie in the grid, as
// our reader, tiffinfo and exiftool read it back.
TEST_F(CaptureManagerGroupTest, FourShotGroupThroughTheRegisteredMerge)
{
    RegisterMultiShotServices();
    positions = {{100, 100}, {300, 100}, {100, 300}, {300, 300}, {200, 200}};
    sampleBits = 12;
    FetchGroup(1, 4);
    CRawImageBuffer& buffer = GiveRawBuffer();
    CCaptureManager manager(&camera, fetcher.get(), 2, taskManager, &Clock, nullptr);
    manager.SetCalibration(&calibration, false);
    manager.CaptureAvailable(false);
    int32_t count = 0;
    ASSERT_EQ(AwaitReady(manager, count), 1) << lgtest::LogText();
    lgtest::TempFolder folder;
    const std::string path = folder / "four.3fr";
    CRawImageFile file(CFileSpec(path.c_str(), CFileSpec::kReadWrite), true);
    ASSERT_EQ(manager.Capture(1, file, &camera, nullptr, 0, nullptr, 0), 0) << lgtest::LogText();
    // The shots' mean levels went into the raw buffer's record.
    for (int32_t shot = 0; shot < 4; ++shot)
        EXPECT_GT(buffer.GetShotLevel(shot, 1), 0) << shot;
    EXPECT_EQ(buffer.GetShotLevel(4, 1), 0) << "four shots";
    EXPECT_EQ(buffer.GetBadPixelDivisor(), 1000u) << "the merge's bad-pixel threshold factor";
    const std::vector<int16_t>& offsets = camera.GetShotOffsets();
    ASSERT_EQ(offsets.size(), 192u);
    // The first shot is the reference: offset 0 and gain 1 on every channel.
    for (int32_t c = 0; c < 4; ++c) {
        EXPECT_EQ(offsets[size_t(c)], 0);
        EXPECT_EQ(offsets[size_t(64 + c)], 1);
        EXPECT_EQ(offsets[size_t(128 + c)], 1);
    }
    // The later shots were levelled against it: positive gain pairs.
    for (int32_t i = 4; i < 16; ++i) {
        EXPECT_GT(offsets[size_t(64 + i)], 0) << i;
        EXPECT_GT(offsets[size_t(128 + i)], 0) << i;
    }
    EXPECT_TRUE(camera.GetShotList().empty()) << "no calibration defects";
    EXPECT_EQ(camera.GetMultiShotPositions(),
              (std::vector<int16_t>{3, 0, 3, 2, 1, 0, 1, 2, 3, 1, 3, 3, 1, 1, 1, 3,
                                    2, 0, 2, 2, 0, 0, 0, 2, 2, 1, 2, 3, 0, 1, 0, 3}))
        << "the positions the group was taken with stay beside the level list";
    EXPECT_EQ(file.GetShotCount(), 4);
    EXPECT_TRUE(AllIdle(manager));

    EXPECT_FALSE(std::filesystem::exists(path)) << "the group's file is the camera's to write";
    ResultCode result = kVarOK;
    CFileSpec written;
    ASSERT_TRUE(manager.WaitWrite(result, &written, nullptr, true));
    EXPECT_EQ(result, kVarFalse) << "nothing for the manager's writer";
    ASSERT_TRUE(camera.Write3F(&file)) << lgtest::LogText();
    CRawImageFile back(CFileSpec(path.c_str(), CFileSpec::kReadOnly), false);
    ASSERT_TRUE(back.IsValid()) << lgtest::LogText();
    EXPECT_EQ(back.GetShotCount(), 4);
    int32_t table[12] = {};
    uint32_t tableCount = 12;
    ASSERT_NE(back.GetRawTiffHeader(), nullptr);
    ASSERT_TRUE(CRawImageFileData::GetMultiShot(back.GetRawTiffHeader(), table, &tableCount));
    EXPECT_EQ(std::vector<int32_t>(table, table + tableCount), (std::vector<int32_t>{4, -1, 0, 0, 2, 0, 0, 2, 2, 2}));
    // The merged image set went in, one channel per shot, with the level list and the
    // positions beside it.
    uint64_t samples = 0;
    back.ReadRawData(nullptr, samples, false, false, nullptr);
    EXPECT_EQ(samples, uint64_t(kGroupWidth) * kGroupHeight * 4);
    EXPECT_EQ(CRawImageFileData::GetDataFormat(back.GetRawTiffHeader(), kRawIfd), kDataFormatFourShotLossless);
    int32_t levels[192] = {};
    uint32_t levelCount = 192;
    ASSERT_TRUE(back.GetRawTiffHeader()->GetMultiIntegerTag(kMakerNoteIfd, kMultiHsMaker, levels, &levelCount));
    EXPECT_EQ(std::vector<int32_t>(levels, levels + levelCount), std::vector<int32_t>(offsets.begin(), offsets.end()));
    EXPECT_EQ(CRawImageFileData::GetMultiShotPosList(back.GetRawTiffHeader()), camera.GetMultiShotPositions());
    int status = 0;
    const std::string info = TiffTest::RunTool("tiffinfo '" + path + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << info.substr(0, 2000);
    const std::string id = TiffTest::RunTool("exiftool -s3 -ImageUniqueID '" + path + "'");
    EXPECT_EQ(id.substr(0, id.find('\n')).back(), '1') << "the group's first id: " << id;
    CameraControl::SetShotMergeMaker(nullptr);
    SetBayerExtractor(nullptr);
}

// The shots' positions go to the raw file in the grid, or as the shots gave them when they
// do not fall into it (logged); a six-shot group lets the merge order the default lists.
TEST_F(CaptureManagerGroupTest, GroupPositionsGoToTheRawFile)
{
    using tPositions = std::vector<std::pair<int64_t, int64_t>>;
    const struct {
        const char* name;
        uint32_t d;
        int32_t type;
        tPositions positions;
        std::vector<int32_t> table;
        const char* log;
    } cases[] = {
        {"four with one at the centre", 4, 1, {{100, 100}, {300, 100}, {200, 200}, {300, 300}},
         {4, -1, 100, 100, 300, 100, 200, 200, 300, 300}, "TranslateMultiPositions(4 100,100 300,100 200,200 300,300) -1"},
        {"six", 6, 7, {{0, 0}, {40, 0}, {60, 0}, {100, 100}, {0, 100}, {40, 100}},
         {6, -1, 0, 0, 1, 0, 2, 0, 3, 3, 0, 3, 1, 3}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        positions = c.positions;
        std::unique_ptr<CCaptureManager> owned = ReadyGroup(c.d, 1);
        ASSERT_NE(owned, nullptr);
        CCaptureManager& manager = *owned;
        lgtest::TempFolder folder;
        CRawImageFile file(CFileSpec((folder / "group.3fr").c_str(), CFileSpec::kReadWrite), true);
        ASSERT_EQ(manager.Capture(c.type, file, &camera, nullptr, 0, nullptr, 0), 0) << lgtest::LogText();
        EXPECT_EQ(merge.shots.size(), size_t(c.d)) << "the last id is the extra frame";
        int32_t table[16] = {};
        uint32_t tableCount = 16;
        ASSERT_TRUE(CRawImageFileData::GetMultiShot(file.GetRawTiffHeader(), table, &tableCount));
        EXPECT_EQ(std::vector<int32_t>(table, table + tableCount), c.table);
        if (c.log != nullptr) {
            EXPECT_TRUE(lgtest::LogContains(c.log)) << lgtest::LogText();
        }
        if (c.type == 7) {
            EXPECT_EQ(merge.xs, (std::vector<int8_t>{0, 0, 2, 2, 0, 0, 2, 2, 1, 1, 3, 3, 1, 1, 3, 3}))
                << "the merge's order of the default list";
        }
        EXPECT_TRUE(AllIdle(manager));
    }
}

// Groups that cannot be merged fail and are dropped: a type that is not the group's, 16
// shots (never merged here), a merge that refuses a shot, no merge at all.
TEST_F(CaptureManagerGroupTest, GroupsThatCannotBeMergedAreDropped)
{
    const struct {
        const char* name;
        uint32_t d;
        int32_t type;
        bool maker, refuse;
        int32_t bufferScale;
        int32_t result;
        const char* log;
    } cases[] = {
        {"16 shots are type 2", 16, 2, true, false, 1, -4, "CaptureMulti -4"},
        {"a 4-shot group taken as 6", 4, 7, true, false, 1, -4, "CaptureMulti -4"},
        {"the merge refuses", 4, 1, true, true, 1, -1, "CCaptureManager::AddShot -1"},
        {"no merge", 4, 1, false, false, 1, -1, "no multi-shot merge"},
        {"a preview the header's strip does not hold", 4, 1, true, false, 4, -1, "CaptureMulti no validPreview"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.maker)
            CameraControl::SetMultiShotMaker(nullptr);
        std::unique_ptr<CCaptureManager> owned = ReadyGroup(c.d, c.bufferScale);
        ASSERT_NE(owned, nullptr);
        CCaptureManager& manager = *owned;
        merge.refuse = c.refuse;
        lgtest::TempFolder folder;
        CRawImageFile file(CFileSpec((folder / "group.3fr").c_str(), CFileSpec::kReadWrite), true);
        const size_t unlocks = device->Unlocks().size();
        EXPECT_EQ(manager.Capture(c.type, file, &camera, nullptr, 0, nullptr, 0), c.result);
        EXPECT_TRUE(lgtest::LogContains(c.log)) << lgtest::LogText();
        EXPECT_GT(device->Unlocks().size(), unlocks) << "dropped: the capture hold released";
        // Slots of the group still at work when it was dropped are released once they
        // answer, never reported.
        AwaitSlotsDone(manager);
        int32_t id = 0, count = 0;
        EXPECT_FALSE(manager.CaptureReady(id, count));
        EXPECT_EQ(manager.First(), -1);
        EXPECT_TRUE(AllIdle(manager));
        manager.CaptureAvailable(true);
        EXPECT_EQ(manager.MaxCaptureId(), -1) << "no id of the dropped group is taken again";
        RegisterMerge();
    }
}

// A later shot that never arrives: the merge waits within its limit, sleeping between
// looks, then gives the group up (logged, dropped) instead of holding the poll thread.
TEST_F(CaptureManagerGroupTest, ALaterShotThatNeverComesEndsTheWait)
{
    FetchGroup(1, 4, {3, 4, 5});
    GiveRawBuffer();
    CCaptureManager manager(&camera, fetcher.get(), 2, taskManager, &Clock, nullptr);
    manager.SetCalibration(&calibration, false);
    manager.SetMultiShotWaitLimit(200);
    manager.CaptureAvailable(false);
    AwaitSlotsDone(manager);
    ASSERT_EQ(manager.First(), 0);
    lgtest::TempFolder folder;
    CRawImageFile file(CFileSpec((folder / "late.3fr").c_str(), CFileSpec::kReadWrite), true);
    EXPECT_EQ(manager.Capture(1, file, &camera, nullptr, 0, nullptr, 0), -1);
    EXPECT_TRUE(lgtest::LogContains("CaptureMulti id 3 of 1..5 not ready after 200 ms")) << lgtest::LogText();
    EXPECT_EQ(merge.shots.size(), 2u) << "shots 0 and 1 were merged";
    EXPECT_TRUE(AllIdle(manager));
}

}  // namespace
