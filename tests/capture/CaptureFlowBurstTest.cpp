// Captures of a burst taken by the flow through the direct camera proxy and a camera that
// fetches them from a scripted device: the first is written but for its preview strip and
// raw data, which the camera's writer task adds after the flow completed the file; the host
// hears of each file once, and each file holds its own fetched samples (LibRaw), the settings
// the flow wrote (our reader and exiftool) and its preview (libtiff).
#include "capture/CaptureFlowMacNG.h"

#include "camera/control/CameraProxyDirect.h"
#include "camera/control/CaptureData.h"
#include "camera/control/CaptureFetcher.h"
#include "core/foundation/MessageFactory.h"
#include "core/foundation/TaskManagerMac.h"
#include "core/rawimage/RawImageFile.h"

#include "CaptureFlowFixture.h"
#include "camera_control/CameraFixture.h"
#include "camera_control/CapturedFiles.h"
#include "camera_control/FetcherCaptures.h"
#include "camera_control/HeldFetcher.h"
#include "support/ScriptedFetchDevice.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace lgtest::fetcher;

class CRemoteCamera : public lgtest::CTestCamera {
public:
    using CCamera::f3fWriterBusy;
    using CCamera::f3fWriterTask;
    using CCamera::fCameraInitMark;
};

/// A machine of two processors: the camera then writes burst captures through its writer.
class CTwoCores : public CTaskManagerMac {
public:
    uint16_t GetCoreCount() override { return 2; }
};

struct BurstFixture : lgtest::CaptureFixture {
    static constexpr uint32_t kW = 600, kH = 400;
    CTwoCores taskManager;
    std::unique_ptr<lgtest::CScriptedFetchDevice> device = std::make_unique<lgtest::CScriptedFetchDevice>();
    CRemoteCamera* camera = nullptr;
    lgtest::CHeldFetcher* fetcher = nullptr;
    std::unique_ptr<CCameraProxyDirect> direct;

    void SetUp() override
    {
        lgtest::CaptureFixture::SetUp();
        CreateMessageFactory();
        SetCalibrationUpdateFolder(GetSupportFolderSpec().GetFullPath() + "/no-medium");
        CCaptureData::SetMemoryQuery([] { return 1e12; });
        SetCameraMemoryMaker([] { return std::make_unique<lgtest::CTestCameraMemory>(); });
        auto owned = std::make_unique<CRemoteCamera>();
        camera = owned.get();
        device->AddInt("SensorType", 6);
        device->AddInt("SensorWidth", int32_t(kW));
        device->AddInt("SensorHeight", int32_t(kH));
        camera->SetTaskManager(&taskManager);
        camera->GetDeviceHolder()->AddDevice(device.get(), 1, this);
        fetcher = lgtest::MakeRemoteWithHeldFetcher(*camera, &taskManager);
        bool created = false;
        ASSERT_TRUE(camera->AllocateRawBuffer(int32_t(kW), int32_t(kH), created));
        direct = std::make_unique<CCameraProxyDirect>(std::move(owned), nullptr, nullptr, 0);
        direct->cameraReady = true;
        flow = std::make_unique<CCaptureFlowMacNG>(delegate, delegate, delegate, delegate, nullptr, imageData.get(),
                                                   nullptr, direct.get(), &browser, nullptr, nullptr, nullptr,
                                                   nullptr);
        flow->SetPreferences(&preferences);
        gDebugManager->ClearLogLines();
    }
    void TearDown() override
    {
        flow.reset();
        camera->fCaptureFetcher.reset();
        camera->GetDeviceHolder()->RemoveDevice(device.get());
        direct.reset();
        CCaptureData::SetMemoryQuery(nullptr);
        SetCameraMemoryMaker(nullptr);
    }
    /// Queues capture id on the device; fetched at once unless it is to wait (a burst).
    void Offer(uint32_t id, bool fetch)
    {
        sHeaderOptions options;
        options.width = kW;
        options.height = kH;
        device->AddCapture(id, HeaderBytes(id, options), RawBytes(id, kW * kH), 300);
        device->Announce(id, "3FR");
        if (fetch) {
            ASSERT_EQ(fetcher->FetchCapture(id), id);
            fetcher->FetchDone();
        }
    }
};

/// The bytes of tag 50457 (the settings archive) of the first directory as exiftool reads
/// them ("-b" lists the bytes of a tag this long as decimal numbers).
std::string SettingsBytesByExifTool(const std::string& path)
{
    std::istringstream numbers(
        TiffTest::RunTool("exiftool -m -u -U -b -IFD0:Exif_0xc519 '" + path + "'"));
    std::string bytes;
    for (int value = 0; numbers >> value;)
        bytes.push_back(char(value));
    return bytes;
}

/// The raw bytes of the first strip of the first directory and of its second SubIFD (the
/// preview sub-IFD), as libtiff reads them.
struct sPreviewStrips {
    std::vector<uint8_t> main, sub;
};
sPreviewStrips PreviewStripsByLibTiff(const std::string& path)
{
    sPreviewStrips strips;
    std::unique_ptr<TIFF, void (*)(TIFF*)> tiff(TIFFOpen(path.c_str(), "r"), TIFFClose);
    if (!tiff)
        return strips;
    auto readStrip = [&](std::vector<uint8_t>& to) {
        const tmsize_t size = TIFFRawStripSize(tiff.get(), 0);
        if (size <= 0)
            return;
        to.resize(size_t(size));
        if (TIFFReadRawStrip(tiff.get(), 0, to.data(), size) != size)
            to.clear();
    };
    readStrip(strips.main);
    uint16_t count = 0;
    uint64_t* offsets = nullptr;
    if (TIFFGetField(tiff.get(), TIFFTAG_SUBIFD, &count, &offsets) == 1 && count >= 2) {
        const uint64_t preview = offsets[1];
        if (TIFFSetSubDirectory(tiff.get(), preview) == 1)
            readStrip(strips.sub);
    }
    return strips;
}

// The host hears of each file once. The flow adds its settings, metadata and source record to
// the first file while its preview strip and raw data are still with the writer: nothing it
// adds may lie where they go, and the raw data the writer adds last may cut nothing off.
TEST_F(BurstFixture, EachFileOfABurstIsAnnouncedOnceAndHoldsItsSettingsPreviewAndSamples)
{
    Offer(21, true);
    Offer(22, false);  // announced, not yet fetched: the first capture goes to the writer
    bool shown = false;
    ASSERT_EQ(flow->Capture(CCaptureFlow::kSingleShot, &shown), 0) << lgtest::LogText();
    const std::string first = flow->GetCaptureFileSpec().GetFullPath();
    EXPECT_NE(camera->f3fWriterTask, nullptr) << "the raw data went to the writer";
    ASSERT_EQ(fetcher->FetchCapture(22), 22u);
    fetcher->FetchDone();
    ASSERT_EQ(flow->Capture(CCaptureFlow::kSingleShot, &shown), 0) << lgtest::LogText();
    const std::string second = flow->GetCaptureFileSpec().GetFullPath();
    ASSERT_NE(first, second);
    EXPECT_EQ(delegate->written, (std::vector<std::string>{first, second}));
    EXPECT_FALSE(camera->f3fWriterBusy) << "the second capture, written at once, gave the writer nothing";

    const std::vector<std::pair<std::string, uint32_t>> files = {{first, 21}, {second, 22}};
    for (const auto& [path, id] : files) {
        SCOPED_TRACE(path);
        gDebugManager->ClearLogLines();
        CRawImageFile back(CFileSpec(path.c_str(), CFileSpec::kReadOnly), false);
        ASSERT_TRUE(back.IsValid());
        EXPECT_EQ(back.ReadSettings(), kVarOK);
        EXPECT_EQ(back.GetSettingCount(), 1);
        EXPECT_FALSE(lgtest::LogContains("refused")) << lgtest::LogText();
        const std::string archive = SettingsBytesByExifTool(path);
        EXPECT_EQ(archive.rfind("<?xml", 0), 0u) << "exiftool: " << archive.substr(0, 40);
        EXPECT_NE(archive.find("</plist>"), std::string::npos);

        // The camera's preview is in the main directory and, written by the writer for the
        // first file, in the preview sub-IFD: both hold it whole.
        const sPreviewStrips strips = PreviewStripsByLibTiff(path);
        ASSERT_FALSE(strips.main.empty());
        EXPECT_TRUE(strips.sub == strips.main) << "the preview sub-IFD holds another preview";
        EXPECT_NE(std::count(strips.main.begin(), strips.main.end(), uint8_t(0)), ptrdiff_t(strips.main.size()));

        uint64_t count = uint64_t(kW) * kH;
        std::vector<uint16_t> samples(count);
        ASSERT_EQ(back.ReadRawData(samples.data(), count, false, false, nullptr), uint64_t(kW) * kH)
            << lgtest::LogText();
        EXPECT_TRUE(samples == FetchedSamples(id, kW * kH)) << "our reader";
        EXPECT_EQ(ReadCaptureFile(path, kW * kH).samples, FetchedSamples(id, kW * kH)) << "LibRaw";
    }
}

}  // namespace
