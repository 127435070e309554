#include "capture/CaptureFlowMacNG.h"

#include "camera_control/FakeCameraProxy.h"
#include "core/foundation/CalibrationFile.h"
#include "core/foundation/StreamFactory.h"
#include "core/rawimage/RawImageFile.h"
#include "core/rawimage/ThumbnailHandler.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageDescription.h"
#include "core/records/Neutralization.h"
#include "core/records/Preferences.h"
#include "processing/core/ImageData.h"
#include "rawfile/CaptureFixture.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A camera that writes each capture as a real 3FR through the raw capture writer, under the
// name the flow gives it.
class CWritingProxy : public lgtest::CBaseProxy {
public:
    ResultCode result = kVarOK;
    bool writeGarbage = false;
    std::vector<uint32_t> types;
    int deletes = 0;

    ResultCode Capture(uint32_t type, const CFileSpec& folder, const std::string& name, CProgress*, uint32_t,
                       int32_t& captureId) override
    {
        types.push_back(type);
        captureId = int32_t(types.size());
        if (result != kVarOK)
            return result;
        const std::string path = folder.GetFullPath() + "/" + name;
        if (writeGarbage) {
            std::ofstream(path) << "not a raw file";
            return kVarOK;
        }
        CaptureTest::sCapture c;
        c.width = 96;
        c.height = 64;
        c.gps = false;
        std::vector<uint16_t> raw = CaptureTest::BayerImage(c.width, c.height, 3);
        std::unique_ptr<CRawTiffHeader> header = CaptureTest::MakeCapture(c, raw);
        header->SetStringTag(kMainIfd, 306, "2025:11:12 13:14:15");
        auto out = CaptureTest::NewFile(path, true);
        return CaptureTest::WriteCapture(*header, *out, false) ? kVarOK : ResultCode(-23);
    }
    ResultCode Write3F(sRawWriteJob*, int32_t) override { return kVarTrue; }
    void DeleteRemoteExposures() override { ++deletes; }
    int32_t GetRealBodyType() override { return 4; }
    void GetActiveAreaSize(uint32_t& width, uint32_t& height) override
    {
        width = 96;
        height = 64;
    }
};

class CBrowser : public CThumbnailHandler {
public:
    CFileSpec announced;
    uint64_t space = 20000000;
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
    CFileSpec GetNewestAnnounced() override { return announced; }
    uint64_t GetCaptureFolderSpace() override { return space; }
};

class CWrittenDelegate : public CCaptureFlowDelegate {
public:
    std::vector<std::string> written;
    void rawFileWritten(const std::string& path) override { written.push_back(path); }
};

std::string ExifTool(const std::string& args, const std::string& path)
{
    std::string out = lgtest::RunCommand("exiftool -s3 " + args + " '" + path + "'").output;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

struct CaptureFixture : ::testing::Test {
    lgtest::TempFolder folder;
    CPreferences preferences;
    CWritingProxy proxy;
    CBrowser browser;
    CImageCorrection correction;
    CImageDescription description;
    std::unique_ptr<CImageDataMacNG> imageData;
    std::shared_ptr<CWrittenDelegate> delegate = std::make_shared<CWrittenDelegate>();
    std::unique_ptr<CCaptureFlowMacNG> flow;

    void SetUp() override
    {
        InitStreamFactory();
        std::filesystem::create_directories(folder / "captures");
        preferences.AddListFolder(CPreferences::kRecentGroup,
                                  std::make_unique<CFileSpecPersistentMac>(
                                      CFileSpec((folder / "captures").c_str(), false)),
                                  CPreferences::kCaptureList);
        preferences.SetLastRecent(CPreferences::kCaptureList, 0);
        preferences.SetShowCaptures(true);
        preferences.SetDefaultApprovalLevel(3);
        imageData = std::make_unique<CImageDataMacNG>();
        imageData->SetCurrentCorrection(&correction);
        imageData->SetCurrentDescription(&description);
        MakeFlow(&browser);
    }

    void MakeFlow(CThumbnailHandler* handler)
    {
        flow = std::make_unique<CCaptureFlowMacNG>(delegate, delegate, delegate, delegate, nullptr, imageData.get(),
                                                   nullptr, &proxy, handler, nullptr, nullptr, nullptr, nullptr);
        flow->SetPreferences(&preferences);
    }

    std::vector<std::string> CaptureFiles()
    {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(folder / "captures"))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(CaptureFixture, ACaptureIsCompletedAnnouncedAndShown)
{
    sGPSFix fix;
    fix.valid = true;
    DegreesToDMS(fix.latitude, 'a', 48.5);
    DegreesToDMS(fix.longitude, 'o', -11.25);
    fix.altitude = 512;
    flow->SetFixedGPS(fix);
    // The calibration text's capture defaults (2000 K is the lowest used, tint 100 the highest).
    const std::string calibration = CalibrationFilePath(nullptr, true);
    std::filesystem::create_directories(std::filesystem::path(calibration).parent_path());
    std::ofstream(calibration) << "TEMP 2000\nTINT 100\n";

    bool shown = false;
    ASSERT_EQ(flow->Capture(CCaptureFlow::kSingleShot, &shown), 0);
    EXPECT_TRUE(shown);
    ASSERT_EQ(CaptureFiles().size(), 1u);
    const std::string path = flow->GetCaptureFileSpec().GetFullPath();
    EXPECT_EQ(std::filesystem::path(path).extension(), ".fff") << "the flow named the file itself";
    EXPECT_EQ(delegate->written, (std::vector<std::string>{path})) << "announced once, with its path";
    EXPECT_EQ(flow->GetCurrentFile().GetFullPath(), path);
    EXPECT_TRUE(flow->GetCurrentIsCapture());
    EXPECT_TRUE(flow->IsCameraCapture());
    EXPECT_EQ(proxy.types, (std::vector<uint32_t>{0}));
    EXPECT_EQ(correction.ColorTemperature, 2000);
    EXPECT_EQ(UvOffsetToTint(correction.Tint), 100);

    // What an outside reader sees in the written file.
    EXPECT_EQ(ExifTool("-XMP-photoshop:DateCreated", path).substr(0, 19), "2025:11:12 13:14:15");
    EXPECT_EQ(ExifTool("-n -GPSLatitude", path), "48.5");
    EXPECT_EQ(ExifTool("-n -GPSLongitude", path), "-11.25");
    EXPECT_EQ(ExifTool("-GPSLongitudeRef", path), "West");
    EXPECT_EQ(ExifTool("-n -GPSAltitude", path), "512");

    CRawImageFile file(CFileSpec(path.c_str(), false), false);
    ASSERT_TRUE(file.IsValid());
    EXPECT_EQ(file.GetSettingCount(), 1);
    EXPECT_EQ(file.GetRating(), 0) << "\"DefaultApprovalLevel\" 3 is stored as 0";
    int32_t w = 0, h = 0;
    ASSERT_TRUE(file.GetStoredPreviewSize(w, h));
    EXPECT_GT(w, 0);
    EXPECT_LE(w, 2000);
    EXPECT_LE(h, 2000);
    EXPECT_EQ(flow->GetPreviewWidth(), w);
}

TEST_F(CaptureFixture, TypesPreviewOnlyCapturesAndTheCropBetweenSizes)
{
    bool shown = false;
    ASSERT_EQ(flow->Capture(CCaptureFlow::kSingleShotPreview, &shown), 0);
    EXPECT_EQ(proxy.types.back(), 0u) << "type 3 is captured as a single shot";
    EXPECT_EQ(flow->GetCaptureType(), CCaptureFlow::kSingleShotPreview);

    struct Step {
        int32_t type;
        bool cropKept;
    };
    // From 3 (normal) to 16-shot drops the crop, 16 to 16 keeps it, 16 to single drops it,
    // single to four-shot keeps it.
    const Step steps[] = {{CCaptureFlow::kSixteenShot, false},
                          {CCaptureFlow::kSixteenShot, true},
                          {CCaptureFlow::kSingleShot, false},
                          {CCaptureFlow::kFourShot, true}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.type);
        description.SetCrop(0.1, 0.2, 0.7, 0.8);
        ASSERT_EQ(flow->Capture(s.type, &shown), 0);
        EXPECT_EQ(description.GetCropRight() != 0, s.cropKept);
    }
    EXPECT_EQ(CaptureFiles().size(), 5u);
}

TEST_F(CaptureFixture, FailuresKeepWhatTheyDidNotMake)
{
    bool shown = true;
    // A failed camera capture removes the file this attempt named.
    proxy.result = -1;
    EXPECT_EQ(flow->Capture(CCaptureFlow::kSingleShot, &shown), -1);
    EXPECT_TRUE(CaptureFiles().empty());
    EXPECT_TRUE(delegate->written.empty());

    // An announced capture the camera delivered earlier stays when the next try fails.
    const std::string earlier = folder / "captures/Earlier.3FR";
    std::ofstream(earlier) << "earlier capture";
    browser.announced = CFileSpec(earlier.c_str(), false);
    EXPECT_EQ(flow->Capture(CCaptureFlow::kSingleShot, &shown), -1);
    EXPECT_TRUE(std::filesystem::exists(earlier));
    browser.announced = CFileSpec();

    // A file the camera wrote that is not a raw file is kept for the user (and reported -1).
    proxy.result = kVarOK;
    proxy.writeGarbage = true;
    EXPECT_EQ(flow->Capture(CCaptureFlow::kSingleShot, &shown), -1);
    EXPECT_EQ(CaptureFiles().size(), 2u);
    EXPECT_TRUE(delegate->written.empty());

    // Not ready: -4 becomes -16 unless the camera reported being ready.
    proxy.writeGarbage = false;
    proxy.result = -4;
    EXPECT_EQ(flow->Capture(CCaptureFlow::kSingleShot, &shown), -16);
    flow->HandleCameraEvent(19);
    EXPECT_EQ(flow->Capture(CCaptureFlow::kSingleShot, &shown), -4);
    EXPECT_EQ(CaptureFiles().size(), 2u);
}

TEST_F(CaptureFixture, TooLittleSpaceTakesNothingFromTheCamera)
{
    browser.space = 50;
    bool shown = true;
    EXPECT_EQ(flow->Capture(CCaptureFlow::kSingleShot, &shown), -9);
    EXPECT_TRUE(proxy.types.empty()) << "the capture stays on the camera for a later try";
    EXPECT_EQ(proxy.deletes, 0) << "the camera's exposures are kept";
    EXPECT_TRUE(CaptureFiles().empty()) << "the file named for it goes again";
    browser.space = 20000000;
    EXPECT_EQ(flow->Capture(CCaptureFlow::kSingleShot, &shown), 0);
}

}  // namespace
