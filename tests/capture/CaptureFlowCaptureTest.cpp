#include "capture/CaptureFlowMacNG.h"

#include "camera/catalogues/SensorCatalogue.h"
#include "core/foundation/AlertPresenter.h"
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/CalibrationFile.h"
#include "core/foundation/MessageFactory.h"
#include "core/image/ImageBuffer.h"
#include "core/image/RawImageBuffer.h"
#include "core/metacollection/MetaCollection.h"
#include "core/rawfile/WhiteBalanceService.h"
#include "core/records/AdjustmentLayer.h"
#include "core/records/ImageCorrectionObjects.h"
#include "core/records/ImageSetting.h"
#include "core/records/Neutralization.h"
#include "core/records/RawCaptureInfo.h"
#include "core/records/RawDescription.h"
#include "core/records/SourceInfo.h"
#include "processing/lens/LensCorrectionBase.h"
#include "camera/control/CameraServices.h"

#include "CaptureFlowFixture.h"
#include "support/RecordingAlerts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace {

using lgtest::CaptureFixture;
using lgtest::ExifTool;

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

using lgtest::CRecordingAlerts;

// The image status the camera reports with a saved capture shows its "ImageStatus" message;
// a failed capture shows its "CaptureError" message whatever status comes with it.
TEST_F(CaptureFixture, TheImageStatusOfASavedCaptureIsShown)
{
    CreateMessageFactory();
    auto alerts = std::make_shared<CRecordingAlerts>();
    gMessageFactory->SetPresenter(alerts);
    const std::string levels = gMessageFactory->GetMessage("ImageStatus", 1);
    const std::string pixels = gMessageFactory->GetMessage("ImageStatus", 0);
    ASSERT_FALSE(levels.empty());
    ASSERT_FALSE(pixels.empty());
    struct sRow {
        ResultCode result;
        int32_t status;
        std::vector<std::string> shown;
    };
    const sRow rows[] = {
        {kVarOK, 2, {}},
        {kVarOK, 8, {levels}},
        {kVarOK, 9, {pixels}},
        {ResultCode(-1), 8, {gMessageFactory->GetMessage("CaptureError", 0)}},
    };
    const std::string error = gMessageFactory->GetMessage("CaptureError", 0);
    for (const sRow& r : rows) {
        alerts->alerts.clear();
        proxy.result = r.result;
        proxy.report.imageStatus = r.status;
        bool shown = false;
        EXPECT_EQ(flow->Capture(CCaptureFlow::kSingleShot, &shown), int32_t(r.result)) << r.status;
        // The flow's own naming notice may come too; only the capture's messages count here.
        std::vector<std::string> messages;
        std::copy_if(alerts->alerts.begin(), alerts->alerts.end(), std::back_inserter(messages),
                     [&](const std::string& text) { return text == levels || text == pixels || text == error; });
        EXPECT_EQ(messages, r.shown) << int32_t(r.result) << " " << r.status;
    }
    gMessageFactory->SetPresenter(nullptr);
}

// A capture whose preview the camera hides (more of a burst wait behind it) is saved and
// announced but does not become the current image, nor brings its lens geometry.
TEST_F(CaptureFixture, APreviewTheCameraHidesIsNotShown)
{
    EXPECT_EQ(flow->GetLensCorrectionMap(), nullptr);
    bool shown = false;
    ASSERT_EQ(flow->Capture(CCaptureFlow::kSingleShot, &shown), 0);
    const std::string first = flow->GetCurrentFile().GetFullPath();
    const std::shared_ptr<CLensCorrectionBase> firstLens = flow->GetLensCorrectionMap();
    EXPECT_NE(firstLens, nullptr) << "the capture shown has its lens correction";
    proxy.report.dontShowPreview = true;
    ASSERT_EQ(flow->Capture(CCaptureFlow::kSingleShot, &shown), 0);
    EXPECT_FALSE(shown);
    const std::string hidden = flow->GetCaptureFileSpec().GetFullPath();
    EXPECT_NE(hidden, first);
    EXPECT_EQ(flow->GetCurrentFile().GetFullPath(), first) << "the shown image stays";
    EXPECT_EQ(flow->GetLensCorrectionMap(), firstLens) << "and so does its lens correction";
    EXPECT_EQ(delegate->written, (std::vector<std::string>{first, hidden})) << "both reach the host, once each";
    CRawImageFile file(CFileSpec(hidden.c_str(), false), false);
    EXPECT_TRUE(file.IsValid());
    EXPECT_EQ(file.GetSettingCount(), 1);

    proxy.report.dontShowPreview = false;
    ASSERT_EQ(flow->Capture(CCaptureFlow::kSingleShot, &shown), 0);
    EXPECT_TRUE(shown);
    EXPECT_EQ(flow->GetCurrentFile().GetFullPath(), flow->GetCaptureFileSpec().GetFullPath());
    ASSERT_NE(flow->GetLensCorrectionMap(), nullptr);
    EXPECT_NE(flow->GetLensCorrectionMap(), firstLens);
    // A manual lens tunes the correction of the capture now shown.
    const std::shared_ptr<const sLensGeometryModel> model = flow->GetLensCorrectionMap()->GetModel();
    EXPECT_TRUE(flow->TuneLensCorrection(3, 8, 2.0));
    EXPECT_NE(flow->GetLensCorrectionMap()->GetModel(), model);
}

// A capture whose raw data the camera's writer finishes is announced once, whether the
// writer reports the file while the flow waits for it or while the next capture is taken;
// shown or not. (A file the camera checks at once: ACaptureIsCompletedAnnouncedAndShown.)
TEST_F(CaptureFixture, AFileTheWriterFinishesIsAnnouncedOnce)
{
    using Proxy = lgtest::CWritingProxy;
    const struct {
        const char* name;
        Proxy::eWriterReport report;
    } cases[] = {
        {"reported while written", Proxy::kReportedInWrite},
        {"reported with the next capture", Proxy::kReportedInNextCapture},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delegate->written.clear();
        proxy.writerReport = c.report;
        proxy.writeSink = flow->GetWriteSink();
        std::vector<std::string> captured;
        for (const bool hidden : {false, true}) {
            proxy.report.dontShowPreview = hidden;
            bool shown = false;
            ASSERT_EQ(flow->Capture(CCaptureFlow::kSingleShot, &shown), 0);
            EXPECT_EQ(shown, !hidden);
            captured.push_back(flow->GetCaptureFileSpec().GetFullPath());
        }
        proxy.FinishWrite();
        EXPECT_EQ(delegate->written, captured);
    }
}

// The camera image of a proxy with no camera behind it: its raw buffer shows previews of
// the size set, in the orientation set.
class CPreviewImage : public ICameraImage {
public:
    CRawImageBuffer buffer{0, 0, nullptr};
    bool HasTaskManager() const override { return false; }
    void SetTaskManager(CTaskManager*) override {}
    bool HasCalibrationData() const override { return false; }
    void SetCalibrationData(std::vector<uint8_t>) override {}
    void ClearCalibrationData() override {}
    int32_t Setup(int32_t, int32_t, int32_t, int32_t) override { return 0; }
    bool HasRawBuffer() const override { return true; }
    void ShowPreview(const sShowPreviewData&) override {}
    CRawImageBuffer* GetRawImageBuffer() override { return &buffer; }
    /// A preview of width x height pixels as shown (before the orientation turns it).
    void SetPreviewSize(int32_t width, int32_t height, double orientation)
    {
        buffer.SetSize(width * 2, height * 2);
        sRawPreviewRequest request;
        request.factor = 2;
        request.rect[2] = height * 2;
        request.rect[3] = width * 2;
        buffer.SetPreviewParams(request);
        buffer.SetOrientation(orientation);
    }
    std::vector<uint16_t> Preview()
    {
        uint16_t* pixels = nullptr;
        int32_t w = 0, h = 0;
        buffer.GetPreview(&pixels, &w, &h);
        return pixels != nullptr ? std::vector<uint16_t>(pixels, pixels + size_t(w) * size_t(h) * 3)
                                 : std::vector<uint16_t>();
    }
};

std::vector<uint16_t> StoredPreview(const std::string& path, int32_t& width, int32_t& height)
{
    CRawImageFile file(CFileSpec(path.c_str(), false), false);
    width = height = INT32_MAX;
    bool full = false;
    if (file.ReadPreviewImage(true, nullptr, width, height, full, false, false) != 0)
        return {};
    std::vector<uint16_t> pixels(size_t(width) * size_t(height) * 3);
    if (file.ReadPreviewImage(true, pixels.data(), width, height, full, false, false) != 0)
        return {};
    return pixels;
}

TEST_F(CaptureFixture, ACaptureWithoutACameraShowsItsStoredPreviewInTheCameraImage)
{
    // The size of the preview a capture stores.
    int32_t width = 0, height = 0;
    bool shown = false;
    ASSERT_EQ(flow->Capture(CCaptureFlow::kSingleShot, &shown), 0);
    ASSERT_FALSE(StoredPreview(flow->GetCaptureFileSpec().GetFullPath(), width, height).empty());

    auto image = std::make_unique<CPreviewImage>();
    CPreviewImage* camera = image.get();
    proxy.cameraImage = std::move(image);
    imageData->CreatePreviewBuffer();
    MakeFlow(&browser);
    // Turned by 90 degrees the preview would not fit: the file's orientation (0) comes first.
    camera->SetPreviewSize(width, height, 90);
    ASSERT_EQ(flow->Capture(CCaptureFlow::kSingleShot, &shown), 0);
    const std::vector<uint16_t> stored = StoredPreview(flow->GetCaptureFileSpec().GetFullPath(), width, height);
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(camera->buffer.GetOrientation(), 0);
    EXPECT_EQ(camera->Preview(), stored);
    const CImageBuffer* held = imageData->GetPreviewImageBuffer();
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->GetWidth(), width);
    EXPECT_EQ(held->GetHeight(), height);
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), held->GetBuffer()));

    // A camera image of another size keeps its preview.
    camera->SetPreviewSize(width + 1, height, 0);
    ASSERT_EQ(flow->Capture(CCaptureFlow::kSingleShot, &shown), 0);
    const std::vector<uint16_t> other = camera->Preview();
    EXPECT_TRUE(std::all_of(other.begin(), other.end(), [](uint16_t v) { return v == 0; }));
    proxy.cameraImage.reset();
}

TEST_F(CaptureFixture, TheCamerasNewestFixWinsOverTheFixedPosition)
{
    sGPSFix fixed, older, newer;
    fixed.valid = older.valid = newer.valid = true;
    DegreesToDMS(fixed.latitude, 'a', 10);
    DegreesToDMS(older.latitude, 'a', 20);
    DegreesToDMS(newer.latitude, 'a', -30.5);
    flow->SetFixedGPS(fixed);
    proxy.useStack = true;
    proxy.stack.Push(&older);
    proxy.stack.Push(&newer);
    bool shown = false;
    ASSERT_EQ(flow->Capture(CCaptureFlow::kSingleShot, &shown), 0);
    EXPECT_EQ(ExifTool("-n -GPSLatitude", flow->GetCaptureFileSpec().GetFullPath()), "-30.5");
    // No fix left: the fixed position again.
    ASSERT_EQ(flow->Capture(CCaptureFlow::kSingleShot, &shown), 0);
    EXPECT_EQ(ExifTool("-n -GPSLatitude", flow->GetCaptureFileSpec().GetFullPath()), "10");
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

// The capture's image: the raw crop of all its 96 x 64 pixels.
void SetRawCrop(CRawTiffHeader& header)
{
    const int32_t origin[2] = {0, 0}, size[2] = {96, 64};
    header.SetMultiIntegerTag(kRawIfd, 50719, origin, 2, TiffTags::kTypeLong);  // DefaultCropOrigin
    header.SetMultiIntegerTag(kRawIfd, 50720, size, 2, TiffTags::kTypeLong);    // DefaultCropSize
}

// The automatic crop: a lens that asks for it (its exposure record, from the maker-note
// imprint) on a sensor whose diagonal exceeds 61.4 mm, with the preference on and no crop
// yet, gives the current description and the file's first setting a 4 % margin.
TEST_F(CaptureFixture, TheAutomaticCropComesWithTheLensOnALargeSensor)
{
    int32_t large = -1, small = -1;
    for (int32_t type = 0; type < 20; ++type) {
        const double mm = GetSensorDiagonal(type).first;
        if (mm > 61.4 && large < 0)
            large = type;
        if (mm > 0 && mm <= 61.4 && small < 0)
            small = type;
    }
    ASSERT_GE(large, 0);
    ASSERT_GE(small, 0);
    proxy.editHeader = [](CRawTiffHeader& header) {
        SetRawCrop(header);
        // The header points at the bytes until it is written.
        static const uint8_t standard[17] = {};
        static const uint8_t lens[17] = {0, 0x40};  // exposure record byte 16: the lens asks for it
        header.SetTagBytes(kMakerNoteIfd, 23, standard, sizeof standard, false, TiffTags::kTypeUndefined);
        header.SetTagBytes(kMakerNoteIfd, 24, lens, sizeof lens, false, TiffTags::kTypeUndefined);
    };
    struct sRow {
        int32_t sensor;
        bool preference;
        bool cropped;
    };
    const sRow rows[] = {{large, true, true}, {small, true, false}, {large, false, false}};
    for (const sRow& r : rows) {
        description.RelativeCrop = {0, 0, 1, 1};
        proxy.deviceInfo.sensorType = r.sensor;
        preferences.SetAutoCropZRM(r.preference);
        bool shown = false;
        ASSERT_EQ(flow->Capture(CCaptureFlow::kSingleShot, &shown), 0);
        const CTemplateRect<double> expected = r.cropped ? CTemplateRect<double>(0.04, 0.04, 0.96, 0.96)
                                                         : CTemplateRect<double>(0, 0, 1, 1);
        EXPECT_NEAR(description.RelativeCrop.left, expected.left, 1e-9) << r.sensor << " " << r.preference;
        EXPECT_NEAR(description.RelativeCrop.bottom, expected.bottom, 1e-9) << r.sensor << " " << r.preference;
        CRawImageFile file(flow->GetCaptureFileSpec(), false);
        ASSERT_TRUE(IsLensAutoCropFlagSet(file.GetRawDescription().get())) << "the file names the lens's wish";
        std::shared_ptr<CImageSetting> first = file.GetSetting(0);
        ASSERT_TRUE(first && first->GetDescription() != nullptr);
        EXPECT_NEAR(first->GetDescription()->RelativeCrop.right, expected.right, 1e-9) << r.sensor;
    }
    // A crop the user set stays.
    description.RelativeCrop = {0.1, 0.1, 0.5, 0.5};
    proxy.deviceInfo.sensorType = large;
    preferences.SetAutoCropZRM(true);
    bool shown = false;
    ASSERT_EQ(flow->Capture(CCaptureFlow::kSingleShot, &shown), 0);
    EXPECT_DOUBLE_EQ(description.RelativeCrop.right, 0.5);
}

// A capture of another size than the current layers keeps them, sized to the capture, in the
// current correction and in the file's first setting; dust spots outside the capture go.
TEST_F(CaptureFixture, TheLayersTakeTheCapturesSizeAndStay)
{
    proxy.editHeader = SetRawCrop;
    correction.AdjustmentLayers->SetSize(48, 32);
    auto layer = std::make_unique<CAdjustmentLayer>();
    CAdjustmentLayerEllipse ellipse;
    ellipse.Center = {0.5, 0.5};
    ellipse.RadiusX = ellipse.RadiusY = 0.25;
    layer->GetEllipses().push_back(ellipse);
    layer->SetAmount(kAdjustmentEV, 1);
    correction.AdjustmentLayers->AddLayer(std::move(layer));
    for (double at : {10.0, 5000.0}) {
        CKeyCoderMac coder;
        coder.SetDouble("X", at);
        coder.SetDouble("Y", at);
        std::unique_ptr<CDustPointValues> spot = NewDustPoint();
        spot->ReadKeys(coder);
        correction.DustPoints.push_back(std::move(spot));
    }

    bool shown = false;
    ASSERT_EQ(flow->Capture(CCaptureFlow::kSingleShot, &shown), 0);
    ASSERT_TRUE(shown);
    CRawImageFile file(flow->GetCaptureFileSpec(), false);
    int32_t width = 0, height = 0;
    ASSERT_TRUE(file.GetImageSize(width, height));
    ASSERT_NE(uint32_t(width), 48u);
    EXPECT_EQ(correction.AdjustmentLayers->GetLayerCount(), 1u);
    EXPECT_EQ(correction.AdjustmentLayers->GetWidth(), uint32_t(width));
    EXPECT_EQ(correction.AdjustmentLayers->GetHeight(), uint32_t(height));
    ASSERT_EQ(correction.DustPoints.size(), 1u) << "the spot outside the capture goes";
    EXPECT_DOUBLE_EQ(correction.DustPoints[0]->GetX(), 10.0);

    std::shared_ptr<CImageSetting> first = file.GetSetting(0);
    ASSERT_TRUE(first && first->GetCorrection() != nullptr);
    CImageCorrection* stored = first->GetCorrection();
    ASSERT_TRUE(stored->AdjustmentLayers);
    EXPECT_EQ(stored->AdjustmentLayers->GetLayerCount(), 1u) << "the file keeps the layer";
    EXPECT_EQ(stored->AdjustmentLayers->GetWidth(), uint32_t(width));
    EXPECT_EQ(stored->DustPoints.size(), 1u);
}

// The lens a capture's codes name becomes the correction's unless the user chose one; the
// camera's aperture replaces the correction's when it reports one. A capture not shown
// changes only its own file.
TEST(CaptureFlowLens, TheCapturesLensReachesTheCorrections)
{
    struct sRow {
        int32_t found, cameraAperture, chosenLens, chosenAperture;
        bool shown;
        int32_t lens, aperture;
    };
    const sRow rows[] = {
        {5, 36, -1, 0, true, 5, 36},   {5, -1, -1, 24, true, 5, 24},   {5, 36, 9, 24, true, 9, 36},
        {-1, 36, -1, 24, true, -1, 24}, {5, 36, -1, 24, false, 5, 36},
    };
    for (const sRow& r : rows) {
        CImageCorrection current, stored;
        current.VLensType = r.chosenLens;
        current.LensAperture = r.chosenAperture;
        stored.VLensType = 3;
        stored.LensAperture = 12;
        CCaptureFlow::ApplyCaptureLens(r.found, r.cameraAperture, current, &stored, r.shown);
        EXPECT_EQ(current.VLensType, r.shown ? r.lens : r.chosenLens) << r.found << " " << r.chosenLens;
        EXPECT_EQ(current.LensAperture, r.shown ? r.aperture : r.chosenAperture) << r.found << " " << r.cameraAperture;
        EXPECT_EQ(stored.VLensType, r.found >= 0 ? r.lens : 3) << r.found;
        EXPECT_EQ(stored.LensAperture, r.found >= 0 ? r.aperture : 12) << r.found;
    }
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

// A white-balance service whose gains spell out the sensor type and variant it was asked for.
class CSpellingWhiteBalance : public CWhiteBalanceService {
public:
    mutable std::vector<std::pair<int32_t, int32_t>> asked;

    bool GetWhiteBalancePreset(int32_t, double&, int32_t&) const override { return false; }
    double TintToUvOffset(int32_t tint) const override { return tint * -1.0 / 3000; }
    bool CalculateGainsFromTemperature(uint32_t sensorType, int32_t variant, double kelvin, double,
                                       double gains[3]) const override
    {
        asked.emplace_back(int32_t(sensorType), variant);
        gains[0] = sensorType, gains[1] = variant, gains[2] = kelvin / 1000;
        return true;
    }
    bool CalculateTemperatureFromGains(int32_t sensorType, int32_t variant, const double gains[3], double& kelvin,
                                       double& tintOffset, bool) const override
    {
        asked.emplace_back(sensorType, variant);
        kelvin = gains[2] * 1000;
        tintOffset = 0;
        return true;
    }
};

TEST_F(CaptureFixture, WhiteBalanceIsThatOfTheCamerasSensorAndColourSetup)
{
    auto service = std::make_shared<CSpellingWhiteBalance>();
    SetWhiteBalanceService(service);
    proxy.deviceInfo.sensorType = 21;
    proxy.deviceInfo.irType = 7;
    const std::string calibration = CalibrationFilePath(nullptr, true);
    std::filesystem::create_directories(std::filesystem::path(calibration).parent_path());
    std::ofstream(calibration) << "TEMP 4000\n";

    bool shown = false;
    ASSERT_EQ(flow->Capture(CCaptureFlow::kSingleShot, &shown), 0);
    const std::pair<int32_t, int32_t> camera(21, 7);
    ASSERT_FALSE(service->asked.empty());
    EXPECT_EQ(service->asked.front(), camera) << "the gains sent to the camera";
    double gains[3] = {0, 0, 0};
    preferences.GetCameraGains(gains[0], gains[1], gains[2]);
    EXPECT_EQ(gains[0], 21);
    EXPECT_EQ(gains[1], 7);
    EXPECT_EQ(gains[2], 4);

    // The current image's temperature is read back through the same sensor and setup.
    service->asked.clear();
    int32_t temperature = 0, tint = 1;
    ASSERT_TRUE(flow->GetColorTemperature(temperature, tint));
    EXPECT_EQ(service->asked, (std::vector<std::pair<int32_t, int32_t>>{camera}));
    EXPECT_EQ(temperature, 4000);

    // A change of the current correction's temperature is sent for the same setup.
    service->asked.clear();
    correction.ColorTemperature = 6000;
    flow->ApplyCurrentWhiteBalance();
    EXPECT_EQ(service->asked, (std::vector<std::pair<int32_t, int32_t>>{camera}));
    SetWhiteBalanceService(nullptr);
    std::filesystem::remove(calibration);
}

TEST_F(CaptureFixture, TheCamerasOwnWhiteBalanceBecomesTheCorrections)
{
    auto service = std::make_shared<CSpellingWhiteBalance>();
    SetWhiteBalanceService(service);
    correction.ColorTemperature = 5000;
    // The camera applies its own balance and records it in the preview hand-over record.
    sShowPreviewData record;
    record.factors[0] = 1.5, record.factors[1] = 1.0, record.factors[2] = 3.2;
    proxy.previewData = &record;
    proxy.SetUseCameraGains(true);
    bool shown = false;
    ASSERT_EQ(flow->Capture(CCaptureFlow::kSingleShot, &shown), 0);
    EXPECT_EQ(correction.ColorTemperature, 3200);
    ASSERT_TRUE(shown);
    int32_t temperature = 0, tint = 0;
    ASSERT_TRUE(flow->GetColorTemperature(temperature, tint));
    EXPECT_EQ(temperature, 3200) << "the current gains are the camera's";

    // Without the camera's balance the correction keeps its own.
    proxy.SetUseCameraGains(false);
    correction.ColorTemperature = 5000;
    ASSERT_EQ(flow->Capture(CCaptureFlow::kSingleShot, &shown), 0);
    EXPECT_EQ(correction.ColorTemperature, 5000);
    proxy.previewData = nullptr;
    SetWhiteBalanceService(nullptr);
}

// What the camera side reports while it builds a capture, as the camera object hands it to
// the image data.
sCaptureDescription Reported(uint16_t shots)
{
    sCaptureDescription d;
    d.shutterNumerator = 1;
    d.shutterDenominator = 125;
    d.fNumberTimes10 = 80;
    d.bodyType = 4;
    d.serialNumber = 4242;
    d.sensorType = 9;
    d.shotCount = shots;
    return d;
}

TEST_F(CaptureFixture, TheCamerasReportSetsTheCountsOfItsCaptureType)
{
    struct Case {
        int type;
        uint16_t shots;
        int32_t wantShots, wantComponents;
    };
    // Type 5 is the type of the camera's shot count; a single shot leaves the shot count.
    const Case cases[] = {{5, 1, 1, 1},  {5, 4, 4, 4},  {5, 6, 6, 6},  {5, 16, 16, 16},
                          {0, 4, 4, 1},  {1, 1, 4, 4},  {2, 1, 16, 16}, {7, 1, 6, 6},
                          {3, 4, 4, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << ", shots " << c.shots);
        imageData->UpdateCaptureSourceInfo(Reported(c.shots), c.type);
        std::shared_ptr<CRawCaptureInfo> info = flow->GetCaptureInfo();
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->GetBufferInfo().GetShotCount(), c.wantShots);
        EXPECT_EQ(info->GetBufferInfo().GetComponentCount(), c.wantComponents);
        ASSERT_NE(flow->GetCaptureSourceInfo(), nullptr);
        EXPECT_EQ(flow->GetCaptureSourceInfo()->GetSourceType(), CSourceInfo::kCameraRaw);
        EXPECT_EQ(flow->GetCaptureSourceInfo()->GetHostRevision(), flow->GetVersionString());
        std::shared_ptr<sRawDescription> raw = flow->GetCaptureRawDescription();
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(raw->shutterRational, (1u << 16) | 125u);
        EXPECT_EQ(raw->ccdType, 9);
    }
    // A flow made later takes the reports; the earlier one, gone, leaves it so.
    std::unique_ptr<CCaptureFlowMacNG> earlier = std::move(flow);
    MakeFlow(&browser);
    earlier.reset();
    imageData->UpdateCaptureSourceInfo(Reported(16), 5);
    ASSERT_NE(flow->GetCaptureInfo(), nullptr);
    EXPECT_EQ(flow->GetCaptureInfo()->GetBufferInfo().GetShotCount(), 16);

    // No report: no source record; the capture info stays for the raw description.
    flow->UpdateCaptureSourceInfo(nullptr, 0);
    EXPECT_EQ(flow->GetCaptureSourceInfo(), nullptr);
    EXPECT_NE(flow->GetCaptureInfo(), nullptr);
}

TEST_F(CaptureFixture, ACaptureCarriesTheSourceTheCameraReported)
{
    imageData->UpdateCaptureSourceInfo(Reported(1), 5);
    bool shown = false;
    ASSERT_EQ(flow->Capture(CCaptureFlow::kSingleShot, &shown), 0);
    ASSERT_TRUE(shown);
    EXPECT_EQ(flow->GetCaptureSourceInfo(), nullptr) << "the report belongs to the capture it described";
    EXPECT_EQ(flow->GetCaptureRawDescription(), nullptr);

    const std::string path = flow->GetCaptureFileSpec().GetFullPath();
    CRawImageFile file(CFileSpec(path.c_str(), false), false);
    ASSERT_TRUE(file.IsValid());
    CSourceInfo* source = file.GetSourceInfo();
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->GetSourceType(), CSourceInfo::kCameraRaw);
    EXPECT_EQ(source->GetHostRevision(), flow->GetVersionString());
    std::shared_ptr<CRawCaptureInfo> info = file.GetRawCaptureInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->GetBufferInfo().GetWidth(), 96) << "the raw data keep the geometry they were written with";
    EXPECT_EQ(ExifTool("-n -ImageWidth", path), "96");
    // exiftool lists the source record's bytes (tag 46279) as numbers: the version is among them.
    std::string versionBytes;
    for (unsigned char c : flow->GetVersionString())
        versionBytes += (versionBytes.empty() ? "" : " ") + std::to_string(int(c));
    EXPECT_NE(ExifTool("-u -b -Exif_0xb4c7", path).find(versionBytes), std::string::npos);
}

}  // namespace
