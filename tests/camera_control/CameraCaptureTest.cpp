// Capture and the shot sequence over the scripted device: the requests the camera receives
// for each capture type, the results and progress texts of Capture, the reservation of the
// device, the fetcher's callbacks around a multi-shot, and a capture saved as a raw file that
// exiftool and LibRaw read back. The reading of a shot is a stand-in that records its read
// modes and gives the raw file a header built by the raw writer's capture fixture.
#include "CameraFixture.h"
#include "camera/control/BurstTimer.h"

#include "camera/control/CameraProxyDirect.h"
#include "camera/control/CaptureFetcher.h"
#include "camera/device/CameraActions.h"
#include "core/foundation/MessageFactory.h"
#include "core/foundation/Progress.h"
#include "core/image/GenImage.h"
#include "core/image/RawImageBuffer.h"
#include "core/rawfile/MakerNoteTags.h"
#include "core/rawfile/RawDataServices.h"
#include "core/rawfile/RawImageFileData.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawimage/RawImageFile.h"
#include "multishot/MultiShotFixture.h"
#include "processing/multishot/MultiShot.h"
#include "rawfile/CaptureFixture.h"
#include "support/DebugKeys.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>
#include <libraw/libraw.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

using namespace lgtest;

namespace {

/// A pool that also hands out the multi-shot block, as large as the camera's pool makes it.
class CShotMemory : public CTestCameraMemory {
public:
    uint16_t* ShotBuffer(int shots) override
    {
        if (GetMode() != kMultiShotMode)
            return nullptr;
        shot_.resize((size_t(uint32_t(shots) % 256) * 9 + 3) * GetBlockSize());
        return shot_.data();
    }

private:
    std::vector<uint16_t> shot_;
};

/// A camera that, when asked for it, reports each frame of an automatic sequence ("Auto%d")
/// as it takes it, through the image callback that counts frames while the fetcher is away,
/// and its image as taken when the image state is refreshed.
class CFrameDevice : public CTestPixelReadDevice {
public:
    ResultCode Action(uint32_t action, void* argument) override
    {
        const ResultCode result = CTestPixelReadDevice::Action(action, argument);
        if (announceFrames && action == 6 && argument != nullptr)
            static_cast<CameraDevice::sCameraDeviceImage*>(argument)->state = 2;
        if (announceFrames && action == CameraDevice::kTakePictureAction && argument != nullptr) {
            const std::string& option = static_cast<CameraDevice::sTakePictureArgument*>(argument)->option;
            if (option.rfind("Auto", 0) == 0) {
                const int frames = std::atoi(option.c_str() + 4);
                for (int i = 0; i < frames; ++i) {
                    if (CameraDevice::ImageCallback callback = GetImageCallback(2))
                        callback(CameraDevice::sCameraDeviceImage{});
                }
            }
        }
        return result;
    }
    bool announceFrames = false;
};

/// A pool whose multi-shot block is its own, three samples per pixel of a block, as the
/// camera's pool gives it.
class CSeparateShotMemory : public CTestCameraMemory {
public:
    uint16_t* ShotBuffer(int shots) override
    {
        static_cast<void>(shots);
        if (GetMode() != kMultiShotMode || GetBlockSize() == 0)
            return nullptr;
        shotBlock.resize(size_t(GetBlockSize()) * 3);
        return shotBlock.data();
    }
    std::vector<uint16_t> shotBlock;
};

/// A merge that records the shots added to it.
class CRecordingMerge : public CameraControl::IShotMerge {
public:
    explicit CRecordingMerge(std::vector<int>* added) : added_(added) {}
    bool HasBuffers() const override { return buffers_; }
    void SetBuffers(uint16_t*, int32_t, int32_t) override { buffers_ = true; }
    void SetPositions(const std::vector<int16_t>&) override {}
    int32_t AddShot(CRawImageBuffer&, bool, int32_t) override
    {
        added_->push_back(int(added_->size()));
        return 0;
    }
    std::unique_ptr<CStream> TakeOutput() override { return nullptr; }
    bool GetShotLevels(int32_t levels[16][3]) const override
    {
        if (levels_ == nullptr)
            return false;
        std::copy(&(*levels_)[0][0], &(*levels_)[0][0] + 48, &levels[0][0]);
        return true;
    }
    /// The levels the merge reports (none when null).
    const int32_t (*levels_)[16][3] = nullptr;

private:
    std::vector<int>* added_;
    bool buffers_ = false;
};

class CShotCamera : public CTestCamera {
public:
    using CCamera::fCameraInitMark;
    using CCamera::fCaptureInfo;
    using CCamera::fCaptureImage;
    using CCamera::fRawImageBuffer;
    using CCamera::fBlackHotPixelList;
    using CCamera::fCameraMemory;

    uint32_t GetMilliseconds() override { return stepClock != 0 ? (ticks += stepClock) : CTestCamera::GetMilliseconds(); }
    uint32_t stepClock = 0;
    uint32_t ticks = 0;

    bool MetaDataFromQubrixQF(int, bool, bool, sShotHeader& header) override
    {
        ++headers;
        header.imageId = ++lastImageId;
        header.exposureTime = 125;
        header.secondWidth = secondArea.x;
        header.secondHeight = secondArea.y;
        return headerOk;
    }
    int ReadQubrixQFShot2(int readMode, bool, CProgress*, int) override
    {
        readModes.push_back(readMode);
        if (onRead)
            onRead(*this);
        if (readResult == 0 && withHeader) {
            CaptureTest::sCapture c;
            CRawImageFile* file = fCaptureInfo.GetRawFile();
            file->SetRawTiffHeader(CaptureTest::MakeCapture(c, CaptureTest::BayerImage(c.width, c.height, 11)));
            // The camera's captures name their crop; a group's merged data are placed by it.
            file->SetRawCrop(CXRect(0, 0, c.width, c.height));
        }
        return readResult;
    }

    int headers = 0;
    int lastImageId = 100;
    CXPoint secondArea{0, 0};  // what each header reports
    bool headerOk = true;
    bool withHeader = true;
    int readResult = 0;
    std::vector<int> readModes;
    std::function<void(CShotCamera&)> onRead;
};

class CRecordingProgress : public CProgress {
public:
    void SetMessage(const std::string& text) override { messages.push_back(text); }
    void Start(uint32_t maximum, const std::string& text) override
    {
        maxima.push_back(maximum);
        startTexts.push_back(text);
        CProgress::Start(maximum, text);
    }
    void UpdateValue(int32_t value) override
    {
        values.push_back(value);
        CProgress::UpdateValue(value);
    }
    std::vector<uint32_t> maxima;
    std::vector<std::string> startTexts;
    std::vector<int32_t> values;
    bool IsCancelled() override { return cancelAfterReads >= 0 && reads != nullptr && int(reads->size()) > cancelAfterReads; }
    std::vector<std::string> messages;
    int cancelAfterReads = -1;
    const std::vector<int>* reads = nullptr;
};

std::string Text(const char* key)
{
    const std::string k(key);
    const size_t hash = k.find('#');
    return gMessageFactory->GetMessage(k.substr(0, hash), std::stoi(k.substr(hash + 1)));
}

class CameraCaptureTest : public CameraFixture {
protected:
    void SetUp() override
    {
        CameraFixture::SetUp();
        CreateMessageFactory();
        merged.clear();
        SetCameraMemoryMaker([this]() -> std::unique_ptr<CCameraMemory> {
            if (!separateShotMemory)
                return std::make_unique<CShotMemory>();
            auto memory = std::make_unique<CSeparateShotMemory>();
            shotMemory = memory.get();
            return memory;
        });
        CameraControl::SetShotMergeMaker(
            [this](int32_t, int32_t) { return std::make_unique<CRecordingMerge>(&merged); });
        camera = std::make_unique<CShotCamera>();
        device = std::make_unique<CFrameDevice>();
        device->AddInt("SensorType", 6);
        device->AddInt("SensorWidth", 64);
        device->AddInt("SensorHeight", 48);
        device->AddInt("ExposureTime", 500);
        device->AddInt("CurrentImages", 1);
        Connect(*camera, *device);
        camera->fStatus = 19;
        camera->fInitLevel = 0x10;
        camera->fCameraInitMark = true;
        camera->fCameraType = 200;
        camera->fCalibration = std::make_unique<sCameraCalibration>();
        bool created = false;
        ASSERT_TRUE(camera->AllocateRawBuffer(64, 48, created));
        folder = std::filesystem::path(GetSupportFolderSpec().GetFullPath()) /
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::create_directories(folder);
        progress.reads = &camera->readModes;
        progress.messages.clear();
        progress.maxima.clear();
        progress.startTexts.clear();
        progress.values.clear();
    }
    void TearDown() override
    {
        if (camera && device)
            Disconnect(*camera, *device);
        camera.reset();
        CameraControl::SetShotMergeMaker(nullptr);
        SetCameraMemoryMaker(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }

    /// The shot texts the device received with action 1.
    std::vector<std::string> Requests()
    {
        std::vector<std::string> texts;
        for (const auto& action : device->Actions()) {
            if (action.action == CameraDevice::kTakePictureAction)
                texts.push_back(action.option);
        }
        return texts;
    }
    int Count(uint32_t action)
    {
        int n = 0;
        for (const auto& a : device->Actions())
            n += a.action == action ? 1 : 0;
        return n;
    }
    CFileSpec Target(const std::string& name) { return CFileSpec((folder / name).c_str(), CFileSpec::kReadWrite); }
    /// Every read gives the raw buffer the scene as shot from a position of the layout: the
    /// pre-shots and the black frame from the first, the shots (read modes 3 and 4) each from
    /// its own. The shots' planes are kept in order in shotPlanes.
    void ShootScene(const lgtest::multishot::sScene& scene, const CMultiShot& layout, int32_t scale)
    {
        shotPlanes.clear();
        camera->onRead = [this, &scene, &layout, scale](CShotCamera& cam) {
            const int mode = cam.readModes.back();
            const bool shot = mode == 3 || mode == 4;
            CRawImageBuffer& raw = *cam.fRawImageBuffer;
            raw.SetBorders(0, 0, 0, 0);
            const lgtest::multishot::sShot s = lgtest::multishot::ShotOf(
                scene, raw.GetWidth(), raw.GetHeight(), layout.fPixelPos[shot ? shotPlanes.size() : 0], scale);
            std::copy(s.plane.begin(), s.plane.end(), raw.GetRawPlane());
            if (shot)
                shotPlanes.push_back(s.plane);
        };
    }

    std::vector<std::vector<uint16_t>> shotPlanes;
    std::vector<int> merged;
    bool separateShotMemory = false;
    CSeparateShotMemory* shotMemory = nullptr;
    std::unique_ptr<CShotCamera> camera;
    std::unique_ptr<CTestPixelReadDevice> device;
    std::filesystem::path folder;
    CRecordingProgress progress;
};

TEST(CaptureTables, NamesShotsModesAndSequences)
{
    const struct {
        int type;
        const char* name;
        int shots;
        int mode;
        bool single;
    } types[] = {{0, "Single", 1, 1, true}, {1, "Multi", 4, 2, false}, {2, "Micro", 16, 3, false},
                 {3, "3", 1, 0, true},      {4, "4", 1, 0, true},      {5, "5", 1, 0, true},
                 {6, "6", 1, 0, true},      {7, "6shot", 6, 3, false}, {9, "9", 1, 0, true}};
    for (const auto& t : types) {
        SCOPED_TRACE(t.type);
        EXPECT_EQ(CCamera::CaptureTypeName(t.type), t.name);
        EXPECT_EQ(CCamera::CaptureShotCount(t.type), t.shots);
        EXPECT_EQ(CCamera::CaptureProgressMode(t.type), t.mode);
        EXPECT_EQ(CCamera::IsSingleExposureType(t.type), t.single);
    }
    const struct {
        int type;
        bool trigger, noPreshot, noFastMicro, black;
        std::string sequence;
    } sequences[] = {
        {0, true, false, false, false, "1"},
        {0, true, false, false, true, "1B"},
        {0, false, false, false, false, "R"},
        {1, true, false, false, false, "PBARRRE"},
        {1, true, true, false, false, "BARRRE"},
        {1, true, false, true, false, "PBMMMME"},
        {1, true, true, true, false, "BMMMME"},
        {2, true, false, false, false, "PBA" + std::string(15, 'R') + "E"},
        {2, true, false, true, false, "PPPPPB" + std::string(16, 'M') + "E"},
        {7, true, false, false, false, "PBARRRRRE"},
        {7, true, false, true, false, "PBMMMMMME"},
    };
    for (const auto& s : sequences)
        EXPECT_EQ(CCamera::ShotSequence(s.type, s.trigger, s.noPreshot, s.noFastMicro, s.black), s.sequence)
            << s.type;
}

TEST_F(CameraCaptureTest, TriggerShotBuildsEachRequest)
{
    const struct {
        int kind;
        int16_t black, index, shots;
        int interval;
        int result;
        const char* text;  // null: nothing sent
    } cases[] = {
        {1, 0, 0, 1, -1, 0, ""},          {6, 0, 3, 6, -1, 0, "Pos3/6"},     {2, 0, 0, 4, 250, 0, "Auto4 Time250"},
        {1, 0, 0, 16, 0, 0, "Auto16 Time0"}, {0, 1024, 0, 1, -1, 0, "Black1024"}, {5, 0, 0, 4, -1, 0, nullptr},
        {3, 0, 0, 4, -1, -2, nullptr},    {4, 0, 0, 4, -1, -2, nullptr},     {7, 0, 0, 4, -1, -2, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const size_t before = Requests().size();
        EXPECT_EQ(camera->TriggerShot(c.kind, c.black, c.index, c.shots, c.interval), c.result);
        const std::vector<std::string> after = Requests();
        if (c.text == nullptr) {
            EXPECT_EQ(after.size(), before);
        } else {
            ASSERT_EQ(after.size(), before + 1);
            EXPECT_EQ(after.back(), c.text);
        }
    }
    device->actionResult = CameraDevice::kDeviceFailed;
    EXPECT_EQ(camera->TriggerShot(1, 0, 0, 1, -1), -2);
}

TEST_F(CameraCaptureTest, SingleCaptureIsSavedAsARawFileThatOutsideReadersOpen)
{
    bool dontDraw = true;
    const std::string path = (folder / "single.3fr").string();
    EXPECT_EQ(camera->Capture(0, Target("single.3fr"), &dontDraw, &progress, 3, false), 0);
    EXPECT_FALSE(dontDraw);
    EXPECT_EQ(Requests(), std::vector<std::string>{""});
    EXPECT_EQ(camera->readModes, std::vector<int>{0});
    EXPECT_EQ(camera->fCaptureInfo.GetStatus(), 2);
    EXPECT_FALSE(camera->IsDeviceReserved());
    ASSERT_FALSE(progress.messages.empty());
    EXPECT_EQ(progress.messages.back(), Text("CameraProgress#20"));
    EXPECT_NE(progress.messages.back(), "CameraProgress#20");  // an English text, not the key
    EXPECT_EQ(camera->GetRawImageBuffer()->GetImageID(), 101u);
    EXPECT_EQ(progress.maxima, std::vector<uint32_t>{1500});
    EXPECT_EQ(progress.startTexts, std::vector<std::string>{Text("CameraProgress#14")});

    ASSERT_TRUE(std::filesystem::exists(path));
    const CommandResult exif = RunCommand("exiftool -s -Make -Model '" + path + "'");
    EXPECT_NE(exif.output.find("Varnelholm"), std::string::npos) << exif.output;
    LibRaw raw;
    ASSERT_EQ(raw.open_file(path.c_str()), LIBRAW_SUCCESS);
    ASSERT_EQ(raw.unpack(), LIBRAW_SUCCESS);
    EXPECT_EQ(raw.imgdata.sizes.raw_width, 64);
    const std::vector<uint16_t> truth = CaptureTest::BayerImage(64, 48, 11);
    EXPECT_EQ(raw.imgdata.rawdata.raw_image[5 * 64 + 7], truth[5 * 64 + 7]);
}

TEST_F(CameraCaptureTest, TheTimingTableRecordsTheCaptureAsDone)
{
    uint32_t ticks = 1000;
    camera->SetBurstTimer(std::make_unique<CBurstTimer>([&ticks] { return ticks; }));
    camera->GetBurstTimer()->Mark(101, CBurstTimer::kDetected);
    ticks = 3500;
    EXPECT_EQ(camera->Capture(0, Target("timed.3fr"), nullptr, &progress, 0, false), 0);
    ASSERT_EQ(camera->GetRawImageBuffer()->GetImageID(), 101u);
    gDebugManager->ClearLogLines();
    camera->GetBurstTimer()->Print(true);
    char row[128];
    std::snprintf(row, sizeof row, "   %8u %8.3f   %8.3f %8.3f     %8.3f     %8.3f     %8.3f    %8.3f", 101u, 0.0, 0.0,
                  0.0, 0.0, 0.0, 0.0, 2.5);
    EXPECT_TRUE(lgtest::LogContains(row)) << "CaptureDone 2.5 s after the capture was detected";
    EXPECT_EQ(camera->GetBurstTimer()->MarkCount(), 0u) << "a printed capture that is done leaves the table";
}

TEST_F(CameraCaptureTest, ResultsAndMessagesOfFailedSteps)
{
    const struct {
        const char* name;
        std::function<void(CShotCamera&, CTestPixelReadDevice&)> arrange;
        int result;
        const char* key;
        bool fileExpected;
    } cases[] = {
        {"header does not read", [](CShotCamera& c, CTestPixelReadDevice&) { c.headerOk = false; }, -1,
         "CaptureError#0", false},
        {"read gives -3", [](CShotCamera& c, CTestPixelReadDevice&) { c.readResult = -3; }, -3, "CameraProgress#32",
         false},
        {"read gives -24", [](CShotCamera& c, CTestPixelReadDevice&) { c.readResult = -24; }, -24,
         "CaptureError#14", false},
        {"no header to write", [](CShotCamera& c, CTestPixelReadDevice&) { c.withHeader = false; }, -23,
         "CaptureError#13", false},
        {"trigger refused", [](CShotCamera&, CTestPixelReadDevice& d) { d.actionResult = CameraDevice::kDeviceFailed; },
         -2, "CameraProgress#21", false},
        {"back not initialised", [](CShotCamera& c, CTestPixelReadDevice&) { c.fCameraInitMark = false; }, -14,
         nullptr, false},
        {"no raw buffer", [](CShotCamera& c, CTestPixelReadDevice&) { c.fRawImageBuffer.reset(); }, -10, nullptr,
         false},
        {"type not possible", [](CShotCamera& c, CTestPixelReadDevice&) { c.fInitLevel = 0; }, -4,
         "CameraProgress#22", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.arrange(*camera, *device);
        progress.messages.clear();
        const std::string name = "fail" + std::to_string(n++) + ".3fr";
        bool dontDraw = false;
        EXPECT_EQ(camera->Capture(0, Target(name), &dontDraw, &progress, 0, false), c.result);
        EXPECT_FALSE(camera->IsDeviceReserved());
        if (c.key != nullptr) {
            ASSERT_FALSE(progress.messages.empty());
            EXPECT_EQ(progress.messages.back(), Text(c.key));
        } else {
            EXPECT_TRUE(progress.messages.empty());
        }
        EXPECT_EQ(std::filesystem::exists(folder / name), c.fileExpected);
    }
}

TEST_F(CameraCaptureTest, ASecondCaptureWhileOneRunsIsRefused)
{
    int inner = 99;
    CRecordingProgress innerProgress;
    camera->onRead = [&](CShotCamera& c) {
        if (inner == 99)
            inner = c.Capture(0, Target("inner.3fr"), nullptr, &innerProgress, 0, false);
        EXPECT_TRUE(c.IsDeviceReserved());  // the refused call left the flag to the first
    };
    EXPECT_EQ(camera->Capture(0, Target("outer.3fr"), nullptr, &progress, 0, false), 0);
    EXPECT_EQ(inner, -1);
    ASSERT_FALSE(innerProgress.messages.empty());
    EXPECT_EQ(innerProgress.messages.back(), Text("CaptureError#0"));
    EXPECT_FALSE(camera->IsDeviceReserved());
    EXPECT_TRUE(std::filesystem::exists(folder / "outer.3fr"));
    EXPECT_FALSE(std::filesystem::exists(folder / "inner.3fr"));
}

TEST_F(CameraCaptureTest, CancelDuringTheSequenceGivesMinusTwo)
{
    progress.cancelAfterReads = 0;
    EXPECT_EQ(camera->Capture(0, Target("cancel.3fr"), nullptr, &progress, 0, false), -2);
    ASSERT_FALSE(progress.messages.empty());
    EXPECT_EQ(progress.messages.back(), Text("CameraProgress#21"));
    EXPECT_FALSE(std::filesystem::exists(folder / "cancel.3fr"));
    EXPECT_FALSE(camera->IsDeviceReserved());
}

TEST_F(CameraCaptureTest, MultiShotSequencesAsTheCameraReceivesThem)
{
    const struct {
        int type;
        std::vector<std::pair<const char*, int>> keys;
        std::vector<std::string> requests;
        std::vector<int> readModes;
        int merged;
    } cases[] = {
        {7, {{"NoFastMicro", 1}},
         {"Pos0/6", "Black1024", "Pos0/6", "Pos1/6", "Pos2/6", "Pos3/6", "Pos12/6", "Pos13/6"},
         {1, 2, 4, 4, 4, 4, 4, 3}, 6},
        {1, {{"NoFastMicro", 1}, {"NoPreshot", 1}}, {"Black1024", "Pos0/4", "Pos1/4", "Pos2/4", "Pos3/4"}, {2, 4, 4, 4, 3}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        TearDown();
        SetUp();
        ScopedKeys keys(c.keys);
        EXPECT_EQ(camera->Capture(c.type, Target("multi.3fr"), nullptr, &progress, 0, false), 0);
        EXPECT_EQ(Requests(), c.requests);
        EXPECT_EQ(camera->readModes, c.readModes);
        EXPECT_EQ(int(merged.size()), c.merged);
        // The progress runs over the lead time of the type and 500 more.
        const uint32_t lead = c.type == 1 ? 4000 : 1000;
        EXPECT_EQ(progress.maxima, std::vector<uint32_t>{lead + 500});
        ASSERT_FALSE(progress.values.empty());
        EXPECT_EQ(progress.values.front(), 0);
        EXPECT_EQ(progress.values.back(), int32_t(lead + 500));
        EXPECT_GE(Count(8), 1);  // the sequence was ended on the camera
    }
}

// Four shots through the multi-shot merge the program registers: the capture's multi-shot
// block holds the merged scene, the raw buffer the shots' mean levels.
TEST_F(CameraCaptureTest, FourShotsThroughTheRegisteredMerge)
{
    TearDown();
    separateShotMemory = true;
    SetUp();
    RegisterMultiShotServices();
    ScopedKeys keys{{"NoFastMicro", 1}, {"NoPreshot", 1}};
    constexpr int32_t w = 64, h = 48;
    const lgtest::multishot::sScene scene = lgtest::multishot::MirroredBlockScene(w, h);
    const CMultiShot layout(1, false, false);
    // The black frame first, then the four shots at the default positions.
    int reads = 0;
    camera->onRead = [&](CShotCamera& c) {
        const int shot = reads++ - 1;
        CRawImageBuffer& raw = *c.fRawImageBuffer;
        raw.SetBorders(0, 0, 0, 0);
        const lgtest::multishot::sShot s =
            lgtest::multishot::ShotOf(scene, w, h, layout.fPixelPos[std::max(shot, 0)], 1);
        std::copy(s.plane.begin(), s.plane.end(), raw.GetRawPlane());
    };
    ASSERT_EQ(camera->Capture(1, Target("merged.3fr"), nullptr, &progress, 0, false), 0) << LogText();
    EXPECT_EQ(reads, 5);
    ASSERT_NE(shotMemory, nullptr);
    const std::vector<uint16_t>& rgb = shotMemory->shotBlock;
    ASSERT_GE(rgb.size(), size_t(w) * h * 3);
    int32_t worst = 0;
    for (int32_t r = 1; r < h - 1; ++r)
        for (int32_t c = 1; c < w - 1; ++c)
            for (int32_t ch = 0; ch < 3; ++ch)
                worst = std::max(worst, std::abs(int32_t(rgb[(size_t(r) * w + c) * 3 + size_t(ch)]) - scene.At(r, c, ch)));
    EXPECT_EQ(worst, 0) << "every merged sample is the scene's";
    for (int32_t shot = 0; shot < 4; ++shot)
        EXPECT_GT(camera->fRawImageBuffer->GetShotLevel(shot, 1), 0) << shot;
    CameraControl::SetMultiShotMaker(nullptr);
    SetBayerExtractor(nullptr);
}

// A group capture taken by the camera's own shot sequence through the registered merge and
// saved by the direct write: the file holds the merged image set (one channel per shot, each
// the samples of its shot), its shot count and level list, as our reader reads it back and
// tiffinfo and exiftool accept it. Before the write stored the first shot's plane alone.
TEST_F(CameraCaptureTest, AGroupCaptureIsWrittenWithItsMergedImage)
{
    const struct {
        int type;
        int32_t shots;
        int32_t scale;
        std::vector<std::pair<const char*, int>> keys;
    } cases[] = {
        {1, 4, 1, {{"NoFastMicro", 1}, {"NoPreshot", 1}}},
        {2, 16, 2, {{"NoFastMicro", 1}}},
    };
    constexpr int32_t w = 64, h = 48;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shots);
        TearDown();
        separateShotMemory = true;
        SetUp();
        RegisterMultiShotServices();
        ScopedKeys keys(c.keys);
        // The mirrored block scene at a tenth of its levels: every sample below 1024.
        lgtest::multishot::sScene scene = lgtest::multishot::MirroredBlockScene(w * c.scale, h * c.scale);
        for (uint16_t& v : scene.rgb)
            v = uint16_t(v / 10);
        const CMultiShot layout(c.type, false, false);
        // The camera reports the positions it takes the shots at: the merge's own.
        CameraDevice::sCameraParameter reported;
        std::vector<int16_t> positions;
        for (int32_t i = 0; i < 16; ++i) {
            const sShotPosition& p = layout.fPixelPos[i < c.shots ? i : 0];
            for (int32_t v : {p.x, p.y}) {
                reported.AddInt(v);
                positions.push_back(int16_t(v));
            }
        }
        device->AddParameter("LogicalMultiPositions", true, false);
        device->SetValue("LogicalMultiPositions", reported);
        ShootScene(scene, layout, c.scale);
        const std::vector<std::vector<uint16_t>>& planes = shotPlanes;
        const std::string path = (folder / "group.3fr").string();
        ASSERT_EQ(camera->Capture(c.type, Target("group.3fr"), nullptr, &progress, 0, false), 0) << LogText();
        ASSERT_EQ(int32_t(planes.size()), c.shots);

        CRawImageFile back(CFileSpec(path.c_str(), CFileSpec::kReadOnly), false);
        ASSERT_TRUE(back.IsValid()) << LogText();
        EXPECT_EQ(back.GetShotCount(), c.shots);
        uint64_t count = 0;
        back.ReadRawData(nullptr, count, false, false, nullptr);
        ASSERT_EQ(count, uint64_t(w) * h * uint64_t(c.shots));
        std::vector<uint16_t> samples(count);
        ASSERT_EQ(back.ReadRawData(samples.data(), count, false, false, nullptr), count);
        // Our reader brings the samples of the ten-bit sensor (type 18) to 16 bits; the scene
        // stays below 1024.
        const int shift = back.GetCCDType() == 18 ? 6 : 0;
        size_t wrong = 0;
        for (size_t i = 0; i < size_t(w) * h; ++i)
            for (int32_t k = 0; k < c.shots; ++k)
                wrong += samples[i * size_t(c.shots) + size_t(k)] != uint16_t(planes[size_t(k)][i] << shift) ? 1 : 0;
        EXPECT_EQ(wrong, 0u) << "every channel holds its shot's samples";
        // The level list of the merge: 64 offsets, 64 gain numerators, 64 denominators.
        int32_t levels[192] = {};
        uint32_t n = 192;
        ASSERT_TRUE(back.GetRawTiffHeader()->GetMultiIntegerTag(kMakerNoteIfd, kMultiHsMaker, levels, &n));
        EXPECT_EQ(n, 192u);
        EXPECT_EQ(levels[64], 1) << "the first shot is the reference";
        EXPECT_EQ(CRawImageFileData::GetMultiShotPosList(back.GetRawTiffHeader()), positions);
        const CommandResult info = RunCommand("tiffinfo -D '" + path + "' 2>&1");
        EXPECT_EQ(info.status, 0) << info.output.substr(0, 2000);
        const CommandResult exif = RunCommand("exiftool -s -s -s -Make '" + path + "'");
        EXPECT_NE(exif.output.find("Varnelholm"), std::string::npos) << exif.output;
        CameraControl::SetMultiShotMaker(nullptr);
        SetBayerExtractor(nullptr);
    }
}

// A complete group leaves the size of its merged image in the capture's raw file, as the
// registered merge reports it: the shot's size for four shots, twice it each way for
// sixteen. A merge that reports none, or a group that did not complete, leaves none.
TEST_F(CameraCaptureTest, TheRawFileKeepsTheMergedImagesOutputSize)
{
    const struct {
        const char* what;
        int type;
        int32_t shots;
        int32_t scale;
        bool registeredMerge;
        bool lastShotFails;
        CXPoint expected;
    } cases[] = {
        {"four shots", 1, 4, 1, true, false, {64, 48}},
        {"sixteen shots", 2, 16, 2, true, false, {128, 96}},
        {"a merge that reports none", 1, 4, 1, false, false, {0, 0}},
        {"the last shot fails", 1, 4, 1, true, true, {0, 0}},
    };
    constexpr int32_t w = 64, h = 48;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        separateShotMemory = true;
        SetUp();
        if (c.registeredMerge)
            RegisterMultiShotServices();
        ScopedKeys keys{{"NoFastMicro", 1}, {"NoPreshot", 1}};
        const lgtest::multishot::sScene scene = lgtest::multishot::MirroredBlockScene(w * c.scale, h * c.scale);
        const CMultiShot layout(c.type, false, false);
        ShootScene(scene, layout, c.scale);
        if (c.lastShotFails) {
            const auto shoot = camera->onRead;
            camera->onRead = [this, shoot, &c](CShotCamera& cam) {
                shoot(cam);
                if (int32_t(shotPlanes.size()) == c.shots)
                    cam.readResult = -3;
            };
        }
        // The sequence as Capture runs it, over a raw file the test keeps.
        camera->fCameraMemory->SetMode(CCameraMemory::kMultiShotMode, 0);
        camera->fRawImageBuffer->PrepareCapture(c.shots, nullptr, 0.0);
        ASSERT_TRUE(camera->CheckMemoryPlanes(c.shots));
        CRawImageFile file(Target("output.3fr"), true);
        camera->fCaptureInfo.Reset(&file);
        camera->fCaptureInfo.SetRawBuffer(camera->fRawImageBuffer.get());
        EXPECT_EQ(camera->MakeQubrixQFShot(c.type, true, &progress), c.lastShotFails ? -3 : 0) << LogText();
        const CXPoint size = file.GetMultiShotOutputSize();
        EXPECT_EQ(size.x, c.expected.x);
        EXPECT_EQ(size.y, c.expected.y);
        camera->fCaptureInfo.Reset(nullptr);
        CameraControl::SetMultiShotMaker(nullptr);
        SetBayerExtractor(nullptr);
    }
}

// A merge that leaves no image set: the direct write stores the capture memory's first plane
// as the group's RGB data, of the crop for four shots and of twice its size for six.
TEST_F(CameraCaptureTest, WithoutAnImageSetTheGroupIsWrittenFromTheFirstPlane)
{
    const struct {
        int type;
        int32_t shots;
        int32_t components;
    } cases[] = {{1, 4, 3}, {7, 6, 12}};
    constexpr int32_t w = 64, h = 48;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shots);
        TearDown();
        separateShotMemory = true;
        SetUp();
        ScopedKeys keys{{"NoFastMicro", 1}, {"NoPreshot", 1}};
        const size_t count = size_t(w) * h * size_t(c.components);
        // The merged samples as the last read leaves them, below 1024.
        camera->onRead = [&](CShotCamera& cam) {
            if (cam.readModes.back() != 3)
                return;
            ASSERT_GE(shotMemory->shotBlock.size(), count);
            for (size_t i = 0; i < count; ++i)
                shotMemory->shotBlock[i] = uint16_t((i * 7) % 1000);
        };
        const std::string path = (folder / "plane.3fr").string();
        ASSERT_EQ(camera->Capture(c.type, Target("plane.3fr"), nullptr, &progress, 0, false), 0) << LogText();
        CRawImageFile back(CFileSpec(path.c_str(), CFileSpec::kReadOnly), false);
        ASSERT_TRUE(back.IsValid()) << LogText();
        EXPECT_EQ(back.GetShotCount(), c.shots);
        uint64_t n = 0;
        back.ReadRawData(nullptr, n, false, false, nullptr);
        ASSERT_EQ(n, uint64_t(count));
        std::vector<uint16_t> samples(count);
        ASSERT_EQ(back.ReadRawData(samples.data(), n, false, false, nullptr), uint64_t(count));
        const int shift = back.GetCCDType() == 18 ? 6 : 0;
        size_t wrong = 0;
        for (size_t i = 0; i < count; ++i)
            wrong += samples[i] != uint16_t(((i * 7) % 1000) << shift) ? 1 : 0;
        EXPECT_EQ(wrong, 0u);
        const CommandResult info = RunCommand("tiffinfo -D '" + path + "' 2>&1");
        EXPECT_EQ(info.status, 0) << info.output.substr(0, 2000);
    }
}

// A merged image set the file cannot describe (three channels for four shots) is not written
// in part: the save fails and nothing lies under the target name.
TEST_F(CameraCaptureTest, AGroupWhoseMergedImageDoesNotFitIsNotWritten)
{
    class CMismatchedMerge : public CRecordingMerge {
    public:
        using CRecordingMerge::CRecordingMerge;
        bool TakeResults(std::vector<uint32_t>&, std::vector<int16_t>&, std::unique_ptr<CGenImage>& image,
                         bool& imageFlag) override
        {
            image = std::make_unique<CGenImage>(64, 48, 3, 1, CGenImage::kZeroed, nullptr);
            imageFlag = false;
            return true;
        }
    };
    CameraControl::SetShotMergeMaker([this](int32_t, int32_t) { return std::make_unique<CMismatchedMerge>(&merged); });
    ScopedKeys keys{{"NoFastMicro", 1}, {"NoPreshot", 1}};
    EXPECT_EQ(camera->Capture(1, Target("bad.3fr"), nullptr, &progress, 0, false), -23);
    ASSERT_FALSE(progress.messages.empty());
    EXPECT_EQ(progress.messages.back(), Text("CaptureError#13"));
    EXPECT_EQ(camera->fCaptureInfo.GetStatus(), 2);
    EXPECT_TRUE(LogContains("no data format for 3 channels of 4 shots")) << LogText();
    EXPECT_FALSE(std::filesystem::exists(folder / "bad.3fr"));
    EXPECT_FALSE(camera->IsDeviceReserved());
}

// The raw plane as an exposure of a scene: a pattern of the scene number, scaled by gain.
void FillScene(CRawImageBuffer& buffer, int scene, int gain)
{
    uint16_t* plane = buffer.GetRawPlane();
    for (int32_t y = 0; y < buffer.GetHeight(); ++y)
        for (int32_t x = 0; x < buffer.GetWidth(); ++x)
            plane[size_t(y) * size_t(buffer.GetWidth()) + size_t(x)] =
                uint16_t(gain * (1000 + (x * 7 + y * 13 + scene * 101) % 400));
}

TEST(ImagesMatch, ScaledExposuresOfOneSceneWithinTheTolerance)
{
    // 20 x 10 pixels at 1000; b alternates +-d around a scaled copy, so that the relative
    // differences have a root mean square of d / 1000.
    const int32_t w = 20, h = 10;
    const auto make = [&](double scale, double d) {
        std::vector<uint16_t> b(size_t(w * h));
        for (size_t i = 0; i < b.size(); ++i)
            b[i] = uint16_t(std::lround(scale * (1000 + ((i & 1) != 0 ? d : -d))));
        return b;
    };
    const std::vector<uint16_t> a(size_t(w * h), 1000), dark(size_t(w * h), 90);
    const struct {
        const char* what;
        const std::vector<uint16_t>* first;
        std::vector<uint16_t> second;
        int32_t lastRow, lastColumn;
        bool strict, loose;
    } cases[] = {
        {"identical", &a, make(1, 0), h - 1, w - 1, true, true},
        {"twice as bright", &a, make(2, 0), h - 1, w - 1, true, true},
        {"2.5 % apart", &a, make(1, 25), h - 1, w - 1, false, true},
        {"4 % apart", &a, make(1, 40), h - 1, w - 1, false, false},
        {"99 pixels in the window", &a, make(1, 0), 8, 10, false, false},  // 9 x 11
        {"too dark to compare", &dark, make(1, 0), h - 1, w - 1, false, false},
        {"the window leaves the row", &a, make(1, 0), h - 1, w, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CCamera::ImagesMatch(c.first->data(), c.second.data(), w, 0, 0, c.lastRow, c.lastColumn, true), c.strict);
        EXPECT_EQ(CCamera::ImagesMatch(c.first->data(), c.second.data(), w, 0, 0, c.lastRow, c.lastColumn, false), c.loose);
    }
}

TEST_F(CameraCaptureTest, PreShotsEndOnceTwoInARowMatch)
{
    // Sixteen shots without fast micro-steps: up to five pre-shots, each read in mode 1.
    ScopedKeys keys{{"NoFastMicro", 1}};
    const struct {
        const char* what;
        std::vector<std::pair<int, int>> preShots;  // scene and gain of the 1st, 2nd, ... pre-shot
        int taken;
    } cases[] = {
        {"the scene never settles", {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}}, 5},
        {"it settles at the third", {{0, 1}, {1, 1}, {1, 1}, {2, 1}, {3, 1}}, 3},
        {"brighter but the same scene", {{5, 1}, {5, 2}, {6, 1}, {7, 1}, {8, 1}}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        camera->onRead = [&c](CShotCamera& cam) {
            if (cam.readModes.back() != 1)
                return;
            const size_t n = size_t(std::count(cam.readModes.begin(), cam.readModes.end(), 1)) - 1;
            ASSERT_LT(n, c.preShots.size());
            FillScene(*cam.fRawImageBuffer, c.preShots[n].first, c.preShots[n].second);
        };
        EXPECT_EQ(camera->Capture(2, Target("sixteen.3fr"), nullptr, &progress, 0, false), 0);
        std::vector<std::string> expected(size_t(c.taken), "Pos0/16");
        expected.push_back("Black1024");
        for (int shot = 0; shot < 16; ++shot)
            expected.push_back("Pos" + std::to_string(shot) + "/16");
        EXPECT_EQ(Requests(), expected);
        EXPECT_EQ(std::count(camera->readModes.begin(), camera->readModes.end(), 1), c.taken);
        EXPECT_EQ(int(merged.size()), 16);
    }
}

// The sequence's progress runs from 0 to the capture's lead, two values a letter (its header,
// then its read). Pre-shots skipped once the scene settled leave their shares to the letters
// that remain: the sequence still ends near the lead, in even steps.
TEST_F(CameraCaptureTest, SkippedPreShotsLeaveTheirProgressToTheLettersThatRemain)
{
    ScopedKeys keys{{"NoFastMicro", 1}};  // sixteen shots: "PPPPPB", sixteen M, "E"
    const struct {
        const char* what;
        bool settles;  // the second pre-shot matches the first
        size_t letters;
    } cases[] = {
        {"the scene never settles", false, 22},
        {"it settles at the second pre-shot", true, 2 + 17},
    };
    constexpr int32_t lead = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        int preShot = 0;
        camera->onRead = [&](CShotCamera& cam) {
            if (cam.readModes.back() == 1)
                FillScene(*cam.fRawImageBuffer, c.settles ? 0 : preShot, 1), ++preShot;
        };
        ASSERT_EQ(camera->Capture(2, Target("sixteen.3fr"), nullptr, &progress, 0, false), 0);
        const std::vector<int32_t>& v = progress.values;
        // 0 from Capture, the sequence's values, then the lead and the end from Capture.
        const auto atLead = std::find(v.begin() + 1, v.end(), lead);
        ASSERT_NE(atLead, v.end());
        const std::vector<int32_t> sequence(v.begin() + 1, atLead);
        ASSERT_EQ(sequence.size(), 2 * c.letters);
        EXPECT_TRUE(std::is_sorted(sequence.begin(), sequence.end()));
        EXPECT_GT(sequence.front(), 0);
        EXPECT_GE(sequence.back(), lead - lead / 20) << "the sequence ends near the lead";
        EXPECT_LT(sequence.back(), lead);
        // After the pre-shots every letter moves the progress on by the same share.
        std::vector<int32_t> steps;
        for (size_t k = 2 * (c.settles ? 2 : 5) + 2; k < sequence.size(); k += 2)
            steps.push_back(sequence[k] - sequence[k - 2]);
        ASSERT_FALSE(steps.empty());
        const auto [low, high] = std::minmax_element(steps.begin(), steps.end());
        EXPECT_LE(*high - *low, 1);
    }
}

TEST_F(CameraCaptureTest, TheFirstShotClearsThePreShotsOrKeepsItsMiddleThird)
{
    // Four shots: the A step clears the shot buffer the pre-shot filled; without pre-shots it
    // keeps the middle third of its own rows at the buffer's start instead.
    for (const bool noPreshot : {false, true}) {
        SCOPED_TRACE(noPreshot);
        TearDown();
        SetUp();
        std::vector<std::pair<const char*, int>> keyList;
        if (noPreshot)
            keyList.emplace_back("NoPreshot", 1);
        ScopedKeys keys(keyList);
        static_cast<CFrameDevice&>(*device).announceFrames = true;
        camera->fCaptureFetcher = std::make_unique<CCaptureFetcher>();  // detached while the frames come
        std::vector<uint16_t> afterFirstShot, middleThird;
        int reads = 0;
        camera->onRead = [&](CShotCamera& cam) {
            CRawImageBuffer& buffer = *cam.fRawImageBuffer;
            const size_t width = size_t(buffer.GetWidth()), height = size_t(buffer.GetHeight());
            const size_t image = width * height;
            ++reads;
            FillScene(buffer, reads, 1);
            // The A step's read (after the pre-shot, if any, and the black frame), then the next.
            if (reads == (noPreshot ? 2 : 3))
                middleThird.assign(buffer.GetRawPlane() + width * (height / 3),
                                   buffer.GetRawPlane() + width * (height / 3) + image / 3);
            if (reads == (noPreshot ? 3 : 4)) {
                const uint16_t* shot = cam.GetFirstMemoryPlane();
                ASSERT_NE(shot, nullptr);
                afterFirstShot.assign(shot, shot + 3 * image);
            }
        };
        EXPECT_EQ(camera->Capture(1, Target("four.3fr"), nullptr, &progress, 0, false), 0);
        const size_t image = size_t(camera->fRawImageBuffer->GetWidth()) * size_t(camera->fRawImageBuffer->GetHeight());
        ASSERT_EQ(afterFirstShot.size(), 3 * image);
        if (noPreshot) {
            ASSERT_EQ(middleThird.size(), image / 3);
            EXPECT_TRUE(std::equal(middleThird.begin(), middleThird.end(), afterFirstShot.begin()));
        } else {
            EXPECT_EQ(std::count(afterFirstShot.begin(), afterFirstShot.end(), uint16_t(0)), std::ptrdiff_t(3 * image));
        }
    }
}

// A calibration that records the black frames it analyses, the resets of its capture values
// and the clears of its black-frame data, and finds two hot pixels in every black frame
// (none once it was cleared).
class CRecordingCalibration : public CameraControl::CQubrixQFCalibration {
public:
    const uint8_t* GetHeaderConst() const override { return nullptr; }
    bool AnalyseExtraFrame(const uint16_t* frame, int32_t width, int32_t height, int32_t exposureMs) override
    {
        frames.push_back({frame, width, height, exposureMs});
        events.push_back("frame");
        hasBlack = true;
        return true;
    }
    std::vector<int16_t> GetHotPixelItems() const override
    {
        return hasBlack ? std::vector<int16_t>{3, -5} : std::vector<int16_t>{};
    }
    void ClearMultiShotBlack() override
    {
        events.push_back("clear");
        hasBlack = false;
    }
    void ResetCaptureValues() override { ++resets; }
    struct sFrame {
        const uint16_t* frame;
        int32_t width, height, exposureMs;
    };
    std::vector<sFrame> frames;
    std::vector<std::string> events;
    bool hasBlack = false;
    int resets = 0;
};

TEST_F(CameraCaptureTest, TheBlackFrameGivesTheCalibrationItsHotPixels)
{
    const struct {
        const char* what;
        std::vector<std::pair<const char*, int>> keys;
        std::vector<int16_t> hotPixels;
        int resets;
    } cases[] = {
        {"corrected on the camera", {}, {3, -5}, 0},
        {"corrected here", {{"RawCorrectInLumigrade", 1}}, {3, -5}, 6},
        {"the old merge", {{"useoldMulti", 1}}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        std::vector<std::pair<const char*, int>> keys = c.keys;
        keys.emplace_back("NoFastMicro", 1);
        ScopedKeys scoped(keys);
        auto owned = std::make_unique<CRecordingCalibration>();
        CRecordingCalibration* calibration = owned.get();
        camera->fCalibration->calibration = std::move(owned);
        // Four shots without fast micro-steps: "PBMMMME", the black frame after the pre-shot.
        EXPECT_EQ(camera->Capture(1, Target("black.3fr"), nullptr, &progress, 0, false), 0);
        ASSERT_EQ(calibration->frames.size(), 1u);
        EXPECT_EQ(calibration->frames[0].frame, camera->fRawImageBuffer->GetRawPlane());
        EXPECT_EQ(calibration->frames[0].width, 64);
        EXPECT_EQ(calibration->frames[0].height, 48);
        EXPECT_EQ(calibration->frames[0].exposureMs, 125);  // recorded from the pre-shot's header
        EXPECT_EQ(camera->fBlackHotPixelList, c.hotPixels);
        EXPECT_EQ(calibration->resets, c.resets);  // one per step read
    }
}

// Every sequence ends with the calibration forgetting its black-frame data, a failed one too:
// no later capture is corrected with a black frame of another. The hot pixels the file gets
// were taken from the calibration before.
TEST_F(CameraCaptureTest, TheBlackFrameIsForgottenAtTheEndOfEverySequence)
{
    const struct {
        const char* what;
        int type;
        std::function<void(CShotCamera&, CTestPixelReadDevice&)> arrange;
        int result;
        std::vector<std::string> events;
        std::vector<int16_t> hotPixels;
    } cases[] = {
        {"a complete four-shot", 1, [](CShotCamera&, CTestPixelReadDevice&) {}, 0, {"frame", "clear"}, {3, -5}},
        {"the first shot after the black frame fails", 1,
         [](CShotCamera& c, CTestPixelReadDevice&) {
             c.onRead = [](CShotCamera& cam) {
                 if (cam.readModes.size() == 3)
                     cam.readResult = -3;
             };
         },
         -3, {"frame", "clear"}, {3, -5}},
        {"a single capture", 0, [](CShotCamera&, CTestPixelReadDevice&) {}, 0, {"clear"}, {}},
        {"the camera refuses the shot", 0,
         [](CShotCamera&, CTestPixelReadDevice& d) { d.actionResult = CameraDevice::kDeviceFailed; }, -2, {"clear"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        ScopedKeys keys{{"NoFastMicro", 1}};
        auto owned = std::make_unique<CRecordingCalibration>();
        CRecordingCalibration* calibration = owned.get();
        camera->fCalibration->calibration = std::move(owned);
        c.arrange(*camera, *device);
        EXPECT_EQ(camera->Capture(c.type, Target("forget.3fr"), nullptr, &progress, 0, false), c.result);
        EXPECT_EQ(calibration->events, c.events);
        EXPECT_FALSE(calibration->hasBlack);
        EXPECT_EQ(camera->fBlackHotPixelList, c.hotPixels);
    }
}

// The calibration's sensor-size fields: the camera's sensor size before the first step, then
// the second area each shot's header reports.
TEST_F(CameraCaptureTest, TheCalibrationHoldsTheSensorSizeThenTheShotsSecondArea)
{
    const struct {
        const char* what;
        bool headerOk;
        CXPoint secondArea;
        CXPoint expected;
    } cases[] = {
        {"no header read", false, {64, 2}, {64, 48}},
        {"shots with a second area", true, {64, 2}, {64, 2}},
        {"shots without one", true, {0, 0}, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        ScopedKeys keys{{"NoFastMicro", 1}};
        camera->fCalibration->calibration = std::make_unique<CRecordingCalibration>();
        camera->headerOk = c.headerOk;
        camera->secondArea = c.secondArea;
        EXPECT_EQ(camera->Capture(1, Target("sizes.3fr"), nullptr, &progress, 0, false), c.headerOk ? 0 : -1);
        const CXPoint size = camera->fCalibration->calibration->GetSensorSize();
        EXPECT_EQ(size.x, c.expected.x);
        EXPECT_EQ(size.y, c.expected.y);
    }
}

TEST_F(CameraCaptureTest, MultiShotWithoutAMergeFailsClearly)
{
    CameraControl::SetShotMergeMaker(nullptr);
    EXPECT_EQ(camera->Capture(1, Target("nomerge.3fr"), nullptr, &progress, 0, false), -1);
    EXPECT_TRUE(Requests().empty());
    EXPECT_EQ(progress.messages.back(), Text("CaptureError#0"));
}

TEST_F(CameraCaptureTest, TheMergesLevelsAreTheOnesTheCaptureIsJudgedBy)
{
    // Four shots: the merge measures shot 2 brighter in green; the raw buffer's own levels
    // (all alike) give way to the merge's, and the capture is kept with the level finding.
    ScopedKeys keys{{"NoFastMicro", 1}, {"NoPreshot", 1}};
    static int32_t levels[16][3];
    for (auto& shot : levels)
        for (int32_t& level : shot)
            level = 1000;
    levels[2][1] = 4000;
    CameraControl::SetShotMergeMaker([this](int32_t, int32_t) {
        auto merge = std::make_unique<CRecordingMerge>(&merged);
        merge->levels_ = &levels;
        return merge;
    });
    camera->onRead = [](CShotCamera& c) {
        for (int shot = 0; shot < 4; ++shot)
            for (int ch = 0; ch < 3; ++ch)
                c.fRawImageBuffer->SetShotLevel(shot, ch, 1000);
    };
    EXPECT_EQ(camera->Capture(1, Target("merged-levels.3fr"), nullptr, &progress, 0, false), 0);
    EXPECT_EQ(camera->fRawImageBuffer->GetShotLevel(2, 1), 4000);
    EXPECT_EQ(camera->fCaptureInfo.GetStatus(), 8);
    EXPECT_EQ(progress.messages.back(), Text("CameraProgress#33"));
}

TEST_F(CameraCaptureTest, LevelAndBadPixelFindingsKeepTheCapture)
{
    ScopedKeys keys{{"NoFastMicro", 1}, {"NoPreshot", 1}};
    // Shot 2 of four differs in level from shot 0 (the tolerance is the buffer's default).
    camera->onRead = [](CShotCamera& c) {
        for (int ch = 0; ch < 3; ++ch)
            c.fRawImageBuffer->SetShotLevel(2, ch, ch == 1 ? 4000 : 1000);
        for (int shot : {0, 1, 3})
            for (int ch = 0; ch < 3; ++ch)
                c.fRawImageBuffer->SetShotLevel(shot, ch, 1000);
    };
    EXPECT_EQ(camera->Capture(1, Target("levels.3fr"), nullptr, &progress, 0, false), 0);
    EXPECT_EQ(camera->fCaptureInfo.GetStatus(), 8);
    EXPECT_EQ(progress.messages.back(), Text("CameraProgress#33"));
}

TEST_F(CameraCaptureTest, RemoteCaptureWhoseImageNeverBecomesReadyEnds)
{
    camera->fStatus = 1;  // remote, no fetcher: the device's image is read once it is ready
    camera->stepClock = 400;  // every reading of the clock is 400 ms later
    camera->fCaptureImage.state = 1;  // the scripted device's action 6 leaves it so
    EXPECT_EQ(camera->MakeQubrixQFShot(0, false, &progress), -1);
    EXPECT_GE(Count(6), 2);
    EXPECT_TRUE(Requests().empty());  // a remote capture is read, never triggered
    EXPECT_EQ(camera->headers, 0);
}

}  // namespace

namespace {

TEST_F(CameraCaptureTest, DetachingTheFetcherCountsFramesAndGivesTheCallbacksBack)
{
    camera->fCaptureFetcher = std::make_unique<CCaptureFetcher>();
    int seen[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i)
        device->SetImageCallback([&seen, i](CameraDevice::sCameraDeviceImage) { return ++seen[i] > 0; }, i);
    camera->SetCaptureFetcher(nullptr);
    EXPECT_EQ(camera->GetBoundFetcher(), nullptr);
    CameraDevice::sCameraDeviceImage image;
    for (int i = 0; i < 3; ++i)
        device->GetImageCallback(i)(image);
    device->GetImageCallback(2)(image);
    EXPECT_EQ(camera->GetDetectedFrames(), 2);  // only the frame counter counts
    EXPECT_EQ(seen[0] + seen[1] + seen[2], 0);

    camera->SetCaptureFetcher(camera->fCaptureFetcher.get());
    EXPECT_EQ(camera->GetBoundFetcher(), camera->fCaptureFetcher.get());
    for (int i = 0; i < 3; ++i)
        device->GetImageCallback(i)(image);
    EXPECT_EQ(seen[0], 1);
    EXPECT_EQ(seen[1], 1);
    EXPECT_EQ(seen[2], 1);
    EXPECT_EQ(camera->GetDetectedFrames(), 0);
}

TEST_F(CameraCaptureTest, TheDirectProxyCapturesIntoItsFolder)
{
    CShotCamera* shot = camera.get();
    CCameraProxyDirect proxy(std::move(camera), nullptr, nullptr, 0);
    proxy.cameraReady = true;
    const CFileSpec target(folder.c_str(), CFileSpec::kReadWrite);
    int32_t id = 0;
    sCaptureReport report;
    report.dontShowPreview = true;
    EXPECT_EQ(proxy.Capture(0, target, "proxy.3fr", &progress, 0, id, report), kVarOK);
    EXPECT_EQ(id, 101);
    EXPECT_TRUE(std::filesystem::exists(folder / "proxy.3fr"));
    EXPECT_EQ(report.imageStatus, 2) << "a capture saved without a warning";
    EXPECT_FALSE(report.dontShowPreview) << "no further capture waits";

    shot->headerOk = false;
    id = 0;
    EXPECT_EQ(int32_t(proxy.Capture(0, target, "failed.3fr", &progress, 0, id, report)), -1);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(report.imageStatus, 0) << "a failed capture reports no status";
    EXPECT_FALSE(std::filesystem::exists(folder / "failed.3fr"));
    EXPECT_EQ(proxy.Write3F(nullptr, 0), kVarFalse);
    Disconnect(*shot, *device);
}

TEST_F(CameraCaptureTest, TheDirectProxyReportsALevelFindingAsTheImageStatus)
{
    ScopedKeys keys{{"NoFastMicro", 1}, {"NoPreshot", 1}};
    camera->onRead = [](CShotCamera& c) {
        for (int ch = 0; ch < 3; ++ch)
            c.fRawImageBuffer->SetShotLevel(2, ch, ch == 1 ? 4000 : 1000);
        for (int shot : {0, 1, 3})
            for (int ch = 0; ch < 3; ++ch)
                c.fRawImageBuffer->SetShotLevel(shot, ch, 1000);
    };
    CShotCamera* shot = camera.get();
    CCameraProxyDirect proxy(std::move(camera), nullptr, nullptr, 0);
    proxy.cameraReady = true;
    int32_t id = 0;
    sCaptureReport report;
    EXPECT_EQ(proxy.Capture(1, CFileSpec(folder.c_str(), CFileSpec::kReadWrite), "levels.3fr", &progress, 0, id,
                            report),
              kVarOK)
        << "a capture kept with its finding";
    EXPECT_EQ(report.imageStatus, 8);
    Disconnect(*shot, *device);
}

}  // namespace

namespace {

TEST(CaptureStatusText, FirmwareWords)
{
    const struct {
        uint32_t word;
        const char* text;
    } cases[] = {
        {0x04020161u, "Firmware=4.2.1a"},
        {0x80020161u, "Firmware=2147615073"},  // the high byte's low seven bits are 0
        {0x04020100u, "Firmware=67240192"},    // the low byte is no letter
        {0u, "Firmware=0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CCamera::FormatFirmwareWord(c.word), c.text) << std::hex << c.word;
}

TEST_F(CameraCaptureTest, StatusTextOfASuccessReadsTheImageIdOnlyFromTheWholeRecord)
{
    device->AddParameter("FirmwareVersion", true, false);
    CameraDevice::sCameraParameter version;
    version.SetString("3.10.2");
    device->SetValue("FirmwareVersion", version);
    device->AddParameter("SensorUnitEeprom", true, false);
    Disconnect(*camera, *device);  // the camera learns the readable parameters when it binds
    Connect(*camera, *device);
    for (const size_t length : {size_t(144), size_t(100)}) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> eeprom(length, 0);
        if (length == 144) {
            const uint32_t id = 4711;
            std::memcpy(eeprom.data() + 140, &id, sizeof id);
        }
        device->SetValue("SensorUnitEeprom", CameraDevice::MakeBytesParameter(eeprom.data(), eeprom.size()));
        gDebugManager->ClearLogLines();
        camera->AppendInitDebug("token");
        camera->LogCaptureStatus("Capture", 0, "1 Single");
        const std::string log = LogText();
        EXPECT_NE(log.find("CCamera::Capture()"), std::string::npos) << log;
        EXPECT_NE(log.find("captureStatus=0"), std::string::npos) << log;
        EXPECT_NE(log.find("  Info 1 Single"), std::string::npos) << log;
        EXPECT_NE(log.find("Firmware=3.10.2"), std::string::npos) << log;
        EXPECT_EQ(log.find("imageID=") != std::string::npos, length == 144) << log;
        if (length == 144) {
            EXPECT_NE(log.find("imageID=4711"), std::string::npos) << log;
        }
        EXPECT_TRUE(camera->GetInitDebug().empty());
    }
}

}  // namespace
