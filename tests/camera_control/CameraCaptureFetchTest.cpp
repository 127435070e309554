// A capture the camera took by itself, from the fetched capture to a saved raw file: the
// remote camera without a capture manager reads the fetcher's capture (header and samples of
// the scripted device), corrects and saves it through SaveCapture and Write3F, and the file
// holds the fetched samples (LibRaw) and the capture's ImageUniqueID (exiftool). A capture
// that stops delivering leaves no file and the camera ready for the next one.
#include "CameraFixture.h"
#include "HeldFetcher.h"
#include "CapturedFiles.h"
#include "FetcherCaptures.h"

#include "camera/control/CaptureData.h"
#include "camera/control/CaptureFetcher.h"
#include "camera/control/CaptureManager.h"
#include "core/foundation/MessageFactory.h"
#include "core/foundation/Progress.h"
#include "core/foundation/TaskManagerMac.h"
#include "core/image/GenImage.h"
#include "core/image/RawImageBuffer.h"
#include "core/rawimage/RawImageFile.h"
#include "platform/paths/Paths.h"
#include "rawfile/CaptureFixture.h"
#include "support/DebugKeys.h"
#include "support/ScriptedFetchDevice.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <string>

namespace {

using namespace lgtest::fetcher;

using lgtest::CHeldFetcher;

class CRemoteCamera : public lgtest::CTestCamera {
public:
    using CCamera::fCameraInitMark;
    using CCamera::fCaptureInfo;
    using CCamera::f3fWriterTask;
    using CCamera::fCaptureManager;
    using CCamera::sShotHeader;
    using CCamera::MetaDataFromQubrixQF;
    using CCamera::ReadQubrixQFShot2;
    /// When set, each reading of the clock is this many ms after the previous one.
    uint32_t GetMilliseconds() override { return stepClock != 0 ? (ticks += stepClock) : CTestCamera::GetMilliseconds(); }
    uint32_t stepClock = 0;
    uint32_t ticks = 0;
};

class CMessages : public CProgress {
public:
    void SetMessage(const std::string& text) override { messages.push_back(text); }
    std::vector<std::string> messages;
};

/// A machine of a set number of processors.
class CCountedTasks : public CTaskManagerMac {
public:
    uint16_t GetCoreCount() override { return cores; }
    uint16_t cores = 2;
};

class CaptureFromFetcherTest : public lgtest::CameraFixture {
protected:
    static constexpr uint32_t kW = 1200, kH = 800;

    void SetUp() override
    {
        CameraFixture::SetUp();
        CreateMessageFactory();
        CCaptureData::SetMemoryQuery([] { return 1e12; });
        SetCameraMemoryMaker([] { return std::make_unique<lgtest::CTestCameraMemory>(); });
        camera = std::make_unique<CRemoteCamera>();
        device->AddInt("SensorType", 6);
        device->AddInt("SensorWidth", int32_t(kW));
        device->AddInt("SensorHeight", int32_t(kH));
        camera->SetTaskManager(&taskManager);
        Connect(*camera, *device);
        fetcher = lgtest::MakeRemoteWithHeldFetcher(*camera, &taskManager);
        bool created = false;
        ASSERT_TRUE(camera->AllocateRawBuffer(int32_t(kW), int32_t(kH), created));
        folder = std::filesystem::path(GetSupportFolderSpec().GetFullPath()) /
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::create_directories(folder);
        gDebugManager->ClearLogLines();
    }
    void TearDown() override
    {
        camera->fCaptureFetcher.reset();
        Disconnect(*camera, *device);
        camera.reset();
        CCaptureData::SetMemoryQuery(nullptr);
        SetCameraMemoryMaker(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    uint32_t FetchOne(uint32_t id, std::vector<uint8_t> data)
    {
        sHeaderOptions options;
        options.width = kW;
        options.height = kH;
        device->AddCapture(id, HeaderBytes(id, options), data, 300);
        device->Announce(id, "3FR");
        const uint32_t fetched = fetcher->FetchCapture(id);
        fetcher->FetchDone();
        return fetched;
    }
    CFileSpec Target(const std::string& name) { return CFileSpec((folder / name).c_str(), CFileSpec::kReadWrite); }
    /// Gives the camera a capture manager of one slot over `calibration`; the camera owns it.
    CameraControl::CCaptureManager* InstallManager(sCameraCalibration& calibration)
    {
        auto manager = std::make_unique<CameraControl::CCaptureManager>(camera.get(), fetcher, 1, taskManager,
                                                                        &ManagerClock, nullptr);
        manager->SetCalibration(&calibration, false);
        CameraControl::CCaptureManager* raw = manager.get();
        camera->fCaptureManager = std::move(manager);
        return raw;
    }
    static uint32_t ManagerClock()
    {
        static std::atomic<uint32_t> ticks{1000};
        return ticks.fetch_add(1);
    }

    CCountedTasks taskManager;
    std::unique_ptr<lgtest::CScriptedFetchDevice> device = std::make_unique<lgtest::CScriptedFetchDevice>();
    std::unique_ptr<CRemoteCamera> camera;
    CHeldFetcher* fetcher = nullptr;
    std::filesystem::path folder;
    CMessages progress;
};

TEST_F(CaptureFromFetcherTest, AFetchedCaptureIsSavedAsTheTargetFile)
{
    ASSERT_EQ(FetchOne(7, RawBytes(7, kW * kH)), 7u);
    bool dontDraw = true;
    const std::string path = (folder / "remote.3fr").string();
    ASSERT_EQ(camera->Capture(0, Target("remote.3fr"), &dontDraw, &progress, 0, false), 0) << lgtest::LogText();
    EXPECT_FALSE(dontDraw);
    EXPECT_EQ(camera->fCaptureInfo.GetStatus(), 2);
    EXPECT_EQ(camera->GetRawImageBuffer()->GetImageID(), 7u);
    EXPECT_TRUE(progress.messages.empty()) << "no saved text for a remote camera";
    const sCaptureOnDisk disk = ReadCaptureFile(path, kW * kH);
    EXPECT_EQ(disk.samples, FetchedSamples(7, kW * kH)) << lgtest::LogText();
    ASSERT_FALSE(disk.uniqueId.empty());
    EXPECT_EQ(disk.uniqueId.substr(0, disk.uniqueId.find_last_not_of('\n') + 1).back(), '7') << disk.uniqueId;
    const lgtest::CommandResult tiff = lgtest::RunCommand("tiffinfo -D '" + path + "' 2>&1");
    EXPECT_EQ(tiff.status, 0) << tiff.output;
    EXPECT_EQ(fetcher->CaptureDataForID(7), nullptr) << "the capture left the fetcher";
    for (const auto& action : device->Actions())
        EXPECT_NE(action.action, CameraDevice::kTakePictureAction) << "a remote capture is never triggered";
}

TEST_F(CaptureFromFetcherTest, ACaptureTheFetcherKeptInATemporaryFileIsReadOutAndSavedTheSame)
{
    // Without memory to spare the fetcher keeps the data in a file: there is no buffer to take
    // over, and the camera reads the bytes out block by block instead.
    CCaptureData::SetMemoryQuery([] { return 1000.0; });
    ASSERT_EQ(FetchOne(11, RawBytes(11, kW * kH)), 11u);
    ASSERT_NE(fetcher->CaptureDataForID(11), nullptr);
    ASSERT_TRUE(fetcher->CaptureDataForID(11)->UsesStream());
    CCaptureData::SetMemoryQuery([] { return 1e12; });
    const std::string path = (folder / "from-file.3fr").string();
    ASSERT_EQ(camera->Capture(0, Target("from-file.3fr"), nullptr, &progress, 0, false), 0) << lgtest::LogText();
    const sCaptureOnDisk disk = ReadCaptureFile(path, kW * kH);
    EXPECT_EQ(disk.samples, FetchedSamples(11, kW * kH)) << lgtest::LogText();
    EXPECT_EQ(fetcher->CaptureDataForID(11), nullptr);
}

TEST_F(CaptureFromFetcherTest, HeaderDumpsGoToTheLogsFolderUnderNewNames)
{
    const std::filesystem::path logs = Paths::LogsFolder();
    std::error_code ec;
    for (const char* name : {"rawheader", "rawheader 2", "dbd4096.tif", "dbd4096 2.tif"})
        std::filesystem::remove(logs / name, ec);
    lgtest::ScopedKeys keys({{"dumprawheader", 1}, {"DUMPBACKDATA", 1}});
    std::vector<std::vector<uint8_t>> sent;  // each capture's header as the fetcher holds it
    for (uint32_t id : {21u, 22u}) {
        ASSERT_EQ(FetchOne(id, RawBytes(id, kW * kH)), id);
        ASSERT_NE(fetcher->CaptureDataForID(id), nullptr);
        sent.push_back(fetcher->CaptureDataForID(id)->GetHeader()->data);
        ASSERT_EQ(camera->Capture(0, Target("dumped.3fr"), nullptr, &progress, 0, false), 0) << lgtest::LogText();
    }
    const auto read = [](const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    };
    // Each capture's header whole, and its first 4096 bytes; the second capture's beside the
    // first's, not over them.
    const std::vector<uint8_t>&first = sent[0], &second = sent[1];
    ASSERT_GT(first.size(), 4096u);
    EXPECT_EQ(read(logs / "rawheader"), first);
    EXPECT_EQ(read(logs / "rawheader 2"), second);
    EXPECT_EQ(read(logs / "dbd4096.tif"), std::vector<uint8_t>(first.begin(), first.begin() + 4096));
    EXPECT_EQ(read(logs / "dbd4096 2.tif"), std::vector<uint8_t>(second.begin(), second.begin() + 4096));
    EXPECT_FALSE(std::filesystem::exists("rawheader"));
    EXPECT_FALSE(std::filesystem::exists("dbd4096.tif"));
}

TEST_F(CaptureFromFetcherTest, AnExposureHeldForItsBlackFrameIsTheOneSaved)
{
    // "1B": the exposure is read and held (keep 0), then its black frame is read with keep 1.
    // The file must hold the exposure; two shots read on their own (keep -1) leave the later.
    for (const int keep : {1, -1}) {
        SCOPED_TRACE(keep);
        const uint32_t exposure = keep > 0 ? 31 : 33, black = exposure + 1;
        ASSERT_EQ(FetchOne(exposure, RawBytes(exposure, kW * kH)), exposure);
        ASSERT_EQ(FetchOne(black, RawBytes(black, kW * kH)), black);
        const std::string name = "held" + std::to_string(exposure) + ".3fr";
        auto rawFile = std::make_unique<CRawImageFile>(Target(name), true);
        camera->fCaptureInfo.Reset(rawFile.get());
        CRemoteCamera::sShotHeader header;
        ASSERT_TRUE(camera->MetaDataFromQubrixQF(0, false, false, header));
        ASSERT_EQ(camera->ReadQubrixQFShot2(0, false, nullptr, keep > 0 ? 0 : -1), 0) << lgtest::LogText();
        ASSERT_TRUE(camera->MetaDataFromQubrixQF(0, true, false, header));
        EXPECT_EQ(header.imageId, int32_t(black));
        ASSERT_EQ(camera->ReadQubrixQFShot2(2, false, nullptr, keep), 0) << lgtest::LogText();
        EXPECT_EQ(fetcher->CaptureDataForID(exposure), nullptr);
        EXPECT_EQ(fetcher->CaptureDataForID(black), nullptr) << "the black frame left the fetcher too";
        ASSERT_EQ(camera->SaveCapture(camera->fCaptureInfo, nullptr, false), 0) << lgtest::LogText();
        camera->fCaptureInfo.Reset(nullptr);
        const sCaptureOnDisk disk = ReadCaptureFile((folder / name).string(), kW * kH);
        EXPECT_EQ(disk.samples, FetchedSamples(keep > 0 ? exposure : black, kW * kH));
    }
}

// A shot reports as its second area the block its header places before the image (the
// top-black block), none when the header names none; the fetcher takes the block with the
// image.
TEST_F(CaptureFromFetcherTest, AShotReportsTheSecondAreaItsHeaderNames)
{
    const struct {
        const char* what;
        std::vector<int64_t> topBlackSize;  // height, width
        int32_t width, height;
    } cases[] = {
        {"a top-black block of 8 lines", {8, int64_t(kW)}, int32_t(kW), 8},
        {"none", {}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        sHeaderOptions options;
        options.width = kW;
        options.height = kH;
        options.topBlackSize = c.topBlackSize;
        // The data hold the block, then the image.
        const uint32_t lead = c.topBlackSize.empty() ? 0 : uint32_t(c.topBlackSize[0] * c.topBlackSize[1]);
        device->AddCapture(9, HeaderBytes(9, options), RawBytes(9, kW * kH + lead), 300);
        device->Announce(9, "3FR");
        ASSERT_EQ(fetcher->FetchCapture(9), 9u) << lgtest::LogText();
        fetcher->FetchDone();
        auto rawFile = std::make_unique<CRawImageFile>(Target("second.3fr"), true);
        camera->fCaptureInfo.Reset(rawFile.get());
        CRemoteCamera::sShotHeader header;
        ASSERT_TRUE(camera->MetaDataFromQubrixQF(0, false, false, header)) << lgtest::LogText();
        EXPECT_EQ(header.secondWidth, c.width);
        EXPECT_EQ(header.secondHeight, c.height);
        camera->fCaptureInfo.Reset(nullptr);
    }
}

TEST_F(CaptureFromFetcherTest, NothingFetchedOrAHeaderThatDoesNotParseLeavesNoFile)
{
    camera->stepClock = 5000;  // the waits for an image that never comes end at once
    EXPECT_EQ(camera->Capture(0, Target("none.3fr"), nullptr, &progress, 0, false), -1);
    EXPECT_FALSE(std::filesystem::exists(folder / "none.3fr"));
    EXPECT_FALSE(camera->IsDeviceReserved());

    sHeaderOptions options;
    std::vector<uint8_t> garbage(600, 0x5A);
    device->AddCapture(8, garbage, RawBytes(8, 64), 300);
    device->Announce(8, "3FR");
    fetcher->FetchCapture(8);
    fetcher->FetchDone();
    EXPECT_NE(camera->Capture(0, Target("garbage.3fr"), nullptr, &progress, 0, false), 0);
    EXPECT_FALSE(std::filesystem::exists(folder / "garbage.3fr"));

    // The camera takes the next capture as if nothing had happened.
    camera->stepClock = 0;
    ASSERT_EQ(FetchOne(9, RawBytes(9, kW * kH)), 9u);
    EXPECT_EQ(camera->Capture(0, Target("next.3fr"), nullptr, &progress, 0, false), 0) << lgtest::LogText();
    EXPECT_TRUE(std::filesystem::exists(folder / "next.3fr"));
}

// Two captures of a burst: on a machine of two processors the first is written but for its
// raw data, which the writer task adds once the flow hands the file back; the second waits
// for that answer and is written at once. On one processor both are written at once. Either
// way both files hold their own fetched samples.
TEST_F(CaptureFromFetcherTest, ABurstOfTwoGoesThroughTheWriterTaskOnTwoProcessors)
{
    for (const uint16_t cores : {uint16_t(2), uint16_t(1)}) {
        SCOPED_TRACE(cores);
        TearDown();
        SetUp();
        taskManager.cores = cores;
        const uint32_t first = cores == 2 ? 21 : 31, second = first + 1;
        ASSERT_EQ(FetchOne(first, RawBytes(first, kW * kH)), first);
        sHeaderOptions options;
        options.width = kW;
        options.height = kH;
        device->AddCapture(second, HeaderBytes(second, options), RawBytes(second, kW * kH), 300);
        device->Announce(second, "3FR");  // announced, not yet fetched: a burst

        const std::string a = (folder / "a.3fr").string(), b = (folder / "b.3fr").string();
        bool dontDraw = false;
        ASSERT_EQ(camera->Capture(0, Target("a.3fr"), &dontDraw, &progress, 0, false), 0) << lgtest::LogText();
        if (cores == 2)
            EXPECT_NE(ReadCaptureFile(a, kW * kH).samples, FetchedSamples(first, kW * kH))
                << "the raw data waits for the writer";
        else
            EXPECT_EQ(ReadCaptureFile(a, kW * kH).samples, FetchedSamples(first, kW * kH));
        EXPECT_EQ(camera->WriteCaptureFile(Target("a.3fr"), kVarOK), kVarFalse);

        ASSERT_EQ(fetcher->FetchCapture(second), second);
        fetcher->FetchDone();
        ASSERT_EQ(camera->Capture(0, Target("b.3fr"), nullptr, &progress, 0, false), 0) << lgtest::LogText();
        EXPECT_EQ(ReadCaptureFile(a, kW * kH).samples, FetchedSamples(first, kW * kH)) << lgtest::LogText();
        EXPECT_EQ(ReadCaptureFile(b, kW * kH).samples, FetchedSamples(second, kW * kH)) << lgtest::LogText();
        EXPECT_EQ(camera->f3fWriterTask != nullptr, cores == 2) << "the writer task only on more than one processor";
    }
}

// A group capture during a burst on two processors is written at once with its merged image
// set, never handed to the writer task, which would write it after the set is gone.
TEST_F(CaptureFromFetcherTest, AGroupCaptureInABurstIsWrittenAtOnceWithItsMergedImage)
{
    sHeaderOptions options;
    options.width = kW;
    options.height = kH;
    device->AddCapture(41, HeaderBytes(41, options), RawBytes(41, kW * kH), 300);
    device->Announce(41, "3FR");  // announced, not yet fetched: a burst
    ASSERT_GT(fetcher->GetPendingCount(), 0u);

    constexpr int32_t w = 64, h = 48;
    const std::string path = (folder / "group.3fr").string();
    CRawImageFile file(CFileSpec(path.c_str(), CFileSpec::kReadWrite), true);
    CaptureTest::sCapture c;
    file.SetRawTiffHeader(CaptureTest::MakeCapture(c, CaptureTest::BayerImage(w, h, 3)));
    ASSERT_TRUE(file.SetRawCrop(CXRect(0, 0, w, h)));
    ASSERT_TRUE(file.SetMultiShot(4, nullptr));
    auto image = std::make_unique<CGenImage>(w, h, 4, 1, CGenImage::kUninitialised, nullptr);
    for (size_t i = 0; i < size_t(w) * h * 4; ++i)
        image->fBuffer.pUS[i] = uint16_t(i % 1000);
    camera->SetShotImage(std::move(image), false);

    ASSERT_TRUE(camera->Write3F(&file)) << lgtest::LogText();
    EXPECT_EQ(camera->f3fWriterTask, nullptr) << "no writer task for a group capture";
    CRawImageFile back(CFileSpec(path.c_str(), CFileSpec::kReadOnly), false);
    ASSERT_TRUE(back.IsValid()) << lgtest::LogText();
    EXPECT_EQ(back.GetShotCount(), 4);
    uint64_t count = uint64_t(w) * h * 4;
    std::vector<uint16_t> samples(count);
    ASSERT_EQ(back.ReadRawData(samples.data(), count, false, false, nullptr), uint64_t(w) * h * 4);
    const int shift = back.GetCCDType() == 18 ? 6 : 0;
    size_t wrong = 0;
    for (size_t i = 0; i < samples.size(); ++i)
        wrong += samples[i] != uint16_t((i % 1000) << shift) ? 1 : 0;
    EXPECT_EQ(wrong, 0u);
}

// The writer cannot finish the first capture of a burst (its file went away before the raw
// data was added): the next capture reports the failed write (-23, "CaptureError#13")
// instead of "saved", and the camera takes captures again afterwards.
TEST_F(CaptureFromFetcherTest, AWriteTheWriterTaskCannotFinishIsReported)
{
    ASSERT_EQ(FetchOne(41, RawBytes(41, kW * kH)), 41u);
    sHeaderOptions options;
    options.width = kW;
    options.height = kH;
    device->AddCapture(42, HeaderBytes(42, options), RawBytes(42, kW * kH), 300);
    device->Announce(42, "3FR");
    ASSERT_EQ(camera->Capture(0, Target("a.3fr"), nullptr, &progress, 0, false), 0) << lgtest::LogText();
    ASSERT_TRUE(camera->f3fWriterTask != nullptr);
    std::filesystem::remove(folder / "a.3fr");
    camera->WriteCaptureFile(Target("a.3fr"), kVarOK);
    ASSERT_EQ(fetcher->FetchCapture(42), 42u);
    fetcher->FetchDone();
    progress.messages.clear();
    EXPECT_EQ(camera->Capture(0, Target("b.3fr"), nullptr, &progress, 0, false), -23);
    ASSERT_FALSE(progress.messages.empty());
    EXPECT_EQ(progress.messages.back(), gMessageFactory->GetMessage("CaptureError", 13));
    EXPECT_FALSE(camera->IsDeviceReserved());
    ASSERT_EQ(FetchOne(43, RawBytes(43, kW * kH)), 43u);
    EXPECT_EQ(camera->Capture(0, Target("c.3fr"), nullptr, &progress, 0, false), 0) << lgtest::LogText();
}

// With a capture manager the camera hands the capture to it: the manager's slot builds and
// writes the file, and the camera marks the capture saved without writing it again.
TEST_F(CaptureFromFetcherTest, WithACaptureManagerTheManagerSavesTheCapture)
{
    // LibRaw reads the samples of uncompressed files only (a compressed capture uses the
    // maker's own predictor): the capture is saved uncompressed.
    sCalibrationTextFile text;
    text.Write("SAVEUNCOMPRESSED\n");
    sCameraCalibration calibration;
    CameraControl::CCaptureManager* raw = InstallManager(calibration);
    ASSERT_EQ(FetchOne(51, RawBytes(51, kW * kH)), 51u);
    raw->CaptureAvailable(false);
    int32_t id = -1, count = 0;
    while (!raw->CaptureReady(id, count))
        std::this_thread::yield();  // the slot answers from its own task
    ASSERT_EQ(id, 51);
    ASSERT_EQ(camera->Capture(0, Target("managed.3fr"), nullptr, &progress, 0, false), 0) << lgtest::LogText();
    EXPECT_EQ(camera->fCaptureInfo.GetStatus(), 2);
    const sCaptureOnDisk disk = ReadCaptureFile((folder / "managed.3fr").string(), kW * kH);
    EXPECT_EQ(disk.samples, FetchedSamples(51, kW * kH)) << lgtest::LogText();
    camera->fCaptureManager.reset();
}

// In a burst the manager writes a capture but for its raw data, which its writer adds once the
// flow hands the completed file back (WriteCaptureFile); the next hand-back takes the writer's
// answer.
TEST_F(CaptureFromFetcherTest, WithACaptureManagerABurstCaptureGetsItsRawDataFromTheWriter)
{
    sCalibrationTextFile text;
    text.Write("SAVEUNCOMPRESSED\n");
    sCameraCalibration calibration;
    CameraControl::CCaptureManager* raw = InstallManager(calibration);
    auto takeReady = [&](uint32_t expected, const std::string& name) {
        raw->CaptureAvailable(false);
        int32_t id = -1, count = 0;
        while (!raw->CaptureReady(id, count))
            std::this_thread::yield();
        ASSERT_EQ(id, int32_t(expected));
        ASSERT_EQ(camera->Capture(0, Target(name), nullptr, &progress, 0, false), 0) << lgtest::LogText();
    };
    ASSERT_EQ(FetchOne(51, RawBytes(51, kW * kH)), 51u);
    ASSERT_EQ(FetchOne(52, RawBytes(52, kW * kH)), 52u);  // pending: 51 leaves its raw data to the writer
    const std::string first = (folder / "first.3fr").string(), second = (folder / "second.3fr").string();
    takeReady(51, "first.3fr");
    EXPECT_TRUE(ReadCaptureFile(first, kW * kH).samples.empty()) << "the raw data are still with the writer";
    camera->WriteCaptureFile(Target("first.3fr"), kVarOK);
    takeReady(52, "second.3fr");
    EXPECT_EQ(camera->WriteCaptureFile(Target("second.3fr"), kVarOK), kVarTrue) << "the first is written";
    EXPECT_EQ(ReadCaptureFile(first, kW * kH).samples, FetchedSamples(51, kW * kH)) << lgtest::LogText();
    EXPECT_EQ(ReadCaptureFile(second, kW * kH).samples, FetchedSamples(52, kW * kH)) << lgtest::LogText();
    camera->fCaptureManager.reset();
}

}  // namespace
