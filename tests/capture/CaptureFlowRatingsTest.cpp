// Ratings of the current and compare image (read back from the file by exiftool), the
// automatic rating by the preview's measures, the colour-temperature operations and the
// colour sample of the current image.

#include "capture/CaptureFlow.h"

#include "core/foundation/StreamDirectMemory.h"
#include "core/rawfile/RawImageFileController.h"
#include "core/records/ImageSetting.h"
#include "core/records/Neutralization.h"
#include "core/records/RawDescription.h"
#include "core/records/SourceInfo.h"
#include "support/LockedFiles.h"
#include "support/TestLog.h"

#include "CaptureFlowFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using lgtest::CaptureFixture;

// The rating of the source information as exiftool reads it from the file: the private tag
// 0xb4c7 of IFD 0, its bytes parsed as a source information; -1 when exiftool finds none.
int32_t ExiftoolSourceRating(const std::string& path)
{
    lgtest::CommandResult record = lgtest::RunCommand("exiftool -b -u -IFD0:Exif_0xb4c7 '" + path + "'");
    std::vector<uint8_t> bytes;
    std::istringstream numbers(record.output);
    for (int value = 0; numbers >> value;)
        bytes.push_back(uint8_t(value));
    if (bytes.size() < 100)
        return -1;
    CSourceInfo read;
    CStreamDirectMemory stream(bytes.data(), bytes.size());
    stream.SetSwap(true);
    return read.ReadWithLength(stream) ? read.GetRating() : -1;
}

using lgtest::CLockedFactory;
using lgtest::sFactorySwap;

// Image data whose preview measures the test sets.
class CMeasuredImageData : public CImageDataMacNG {
public:
    void SetMeasures(float level, uint16_t value)
    {
        fLevel = level;
        fAuxValue = value;
    }
};

void Listen(int32_t event, const CFileSpec& file, const CFileSpec*, void*, void* user)
{
    static_cast<std::vector<std::pair<int32_t, std::string>>*>(user)->push_back({event, file.GetFullPath()});
}

struct RatingsFixture : CaptureFixture {
    CRawImageFileController controller{nullptr};
    std::vector<std::pair<int32_t, std::string>> heard;
    CMeasuredImageData* measured = nullptr;

    void SetUp() override
    {
        CaptureFixture::SetUp();
        // The base's flow holds the image data it was made on: it goes before its data does.
        flow.reset();
        auto data = std::make_unique<CMeasuredImageData>();
        measured = data.get();
        imageData = std::move(data);
        imageData->SetCurrentCorrection(&correction);
        imageData->SetCurrentDescription(&description);
        MakeFlow(&browser);
        controller.AddListener(Listen, &heard);
        flow->SetRawFileController(&controller);
        browser.keepFiles = true;
    }
    // The flow listens to the controller: it goes first.
    void TearDown() override { flow.reset(); }

    // A copy of the capture under the name, opened from the browser as the current image.
    std::string Capture(const std::string& name = "current.fff")
    {
        const CFileSpec spec = CopyOfCapture(name);
        EXPECT_EQ(flow->ShowFile(spec, -1, true, true), 0);
        return spec.GetFullPath();
    }

    int32_t StoredRating(const std::string& path)
    {
        CRawImageFile file(CFileSpec(path.c_str(), false), false);
        return file.GetRating();
    }
};

// Both images take the rating into their file (exiftool reads it back) unless the file may
// not be changed; the listeners hear of the file in every case.
TEST_F(RatingsFixture, RatingsReachTheFileUnlessItIsLocked)
{
    struct sCase {
        const char* name;
        bool compare;
        bool locked;
    } cases[] = {
        {"current", false, false},
        {"current, locked", false, true},
        {"compare", true, false},
        {"compare, locked: its change block holds as well", true, true},
    };
    const std::string first = Capture("compare.fff");
    const std::string second = Capture();
    ASSERT_EQ(flow->SetCompareImage(CFileSpec(first.c_str(), false), true), kVarOK);
    int32_t rating = 1;
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& path = c.compare ? first : second;
        const int32_t before = StoredRating(path);
        ++rating;
        heard.clear();
        bool stored = false;
        {
            CLockedFactory locked;
            std::unique_ptr<sFactorySwap> swap = c.locked ? std::make_unique<sFactorySwap>(&locked) : nullptr;
            stored = c.compare ? flow->RateCompare(rating) : flow->RateCurrent(rating);
        }
        EXPECT_EQ(stored, !c.locked);
        const int32_t expected = c.locked ? before : rating;
        EXPECT_EQ(StoredRating(path), expected);
        EXPECT_EQ(ExiftoolSourceRating(path), expected);
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard[0].first, CRawImageFileController::kFileSettingChanged);
        EXPECT_EQ(heard[0].second, path);
    }
}

TEST_F(RatingsFixture, NoImageNoRating)
{
    EXPECT_FALSE(flow->RateCurrent(2));
    EXPECT_FALSE(flow->RateCompare(2));
    EXPECT_TRUE(heard.empty());
}

// The quality of the two preview measures and what the automatic rating makes of it: a
// capture outside [0.75, 0.9] is rated 1, and the flag is used up either way.
TEST_F(RatingsFixture, AutomaticRatingByThePreviewMeasures)
{
    struct sCase {
        const char* name;
        float level;
        uint16_t value;
        double quality;
        bool rated;
    } cases[] = {
        {"a full value: 0.9, kept", 0, 255, 0.9, false},
        {"215 gives 84 percent, kept", 0, 215, 0.756, false},
        {"214 gives 83 percent, rated", 0, 214, 0.747, true},
        {"nothing measured, rated", 0, 0, 0, true},
        {"a tiny level is not above 0.9: the value decides", 1e-20f, 255, 0.9, false},
        {"a level of 1: 20.8, rated", 1, 255, 20.8, true},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(CCaptureFlow::PreviewQuality(c.level, c.value), c.quality, 0.001);
    }
    int n = 0;
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Capture("auto" + std::to_string(++n) + ".fff");
        ASSERT_EQ(StoredRating(path), 0);
        measured->SetMeasures(c.level, c.value);
        flow->AutomaticRating();
        EXPECT_EQ(StoredRating(path), 0) << "without the flag nothing is rated";
        flow->SetAutoRating(true);
        flow->AutomaticRating();
        EXPECT_FALSE(flow->GetAutoRating());
        EXPECT_EQ(StoredRating(path), c.rated ? CCaptureFlow::kAutoRating : 0);
    }
}

// A correction without temperature takes the one of the image's gains, which give those
// gains back; one that has a temperature keeps it.
TEST_F(RatingsFixture, TemperatureFromTheGainsAndBack)
{
    const std::string path = Capture();
    CRawImageFile file(CFileSpec(path.c_str(), false), false);
    std::shared_ptr<sRawDescription> raw = file.GetRawDescription();
    ASSERT_NE(raw, nullptr);
    ASSERT_TRUE(raw->ccdType != 0 || raw->irFilter != 0) << "the capture names its sensor";
    double gains[3] = {};
    file.GetWhiteBalanceGains(gains);

    correction.ColorTemperature = 4321;
    correction.Tint = 0.001;
    EXPECT_FALSE(flow->TemperatureFromGains(false));
    EXPECT_EQ(correction.ColorTemperature, 4321);
    EXPECT_EQ(correction.Tint, 0.001);

    correction.ColorTemperature = 0;
    ASSERT_TRUE(flow->TemperatureFromGains(false));
    EXPECT_GT(correction.ColorTemperature, 1667);
    EXPECT_LT(correction.ColorTemperature, 50000);
    double back[3] = {};
    CCaptureFlow::GainsFromTemperature(*raw, correction, back);
    // The temperature is snapped to the slider's steps: the ratios come back within a few
    // percent.
    EXPECT_NEAR(back[0] / back[1], gains[0] / gains[1], 0.03 * gains[0] / gains[1]);
    EXPECT_NEAR(back[2] / back[1], gains[2] / gains[1], 0.03 * gains[2] / gains[1]);

    sRawDescription unknown;
    unknown.ccdType = 0;
    unknown.irFilter = 0;
    CCaptureFlow::GainsFromTemperature(unknown, correction, back);
    EXPECT_EQ(back[0], 1.0);
    EXPECT_EQ(back[1], 1.0);
    EXPECT_EQ(back[2], 1.0);
}

TEST_F(RatingsFixture, StoredTemperatureFillsOnlyAnEmptyCorrection)
{
    Capture();
    std::shared_ptr<CImageSetting> setting = flow->GetCurrentSetting();
    ASSERT_NE(setting, nullptr);
    CImageCorrection* c = setting->GetCorrection();
    c->ColorTemperature = 0;
    flow->ApplyStoredTemperature();
    EXPECT_EQ(c->ColorTemperature, 0) << "nothing stored";

    flow->SetStoredTemperature(6100, 20);
    c->ColorTemperature = 5200;
    c->Tint = 0;
    flow->ApplyStoredTemperature();
    EXPECT_EQ(c->ColorTemperature, 5200);
    EXPECT_EQ(c->Tint, 0);

    c->ColorTemperature = 0;
    flow->ApplyStoredTemperature();
    EXPECT_EQ(c->ColorTemperature, 6100);
    EXPECT_DOUBLE_EQ(c->Tint, TintToUvOffset(20));
}

// Every failure gives six values of -1 and never calls the sampler with a patch that was not
// rendered: no current image, a patch the chain cannot render (the test capture has no raw
// crop), no sampler registered.
TEST_F(RatingsFixture, ColourSampleFailsWithMinusOnes)
{
    const std::array<float, 6> none = {-1, -1, -1, -1, -1, -1};
    int calls = 0;
    CCaptureFlow::SetColourSampler([&calls](const uint16_t*, int32_t, int32_t, int32_t, const double*, float values[6]) {
        ++calls;
        for (int i = 0; i < 6; ++i)
            values[i] = 1;
        return true;
    });
    EXPECT_EQ(flow->SampleColour(0.5, 0.5), none) << "no current image";

    Capture();
    gDebugManager->ClearLogLines();
    EXPECT_EQ(flow->SampleColour(0, 0), none);
    EXPECT_TRUE(lgtest::LogContains("did not render")) << "the failed patch is logged";
    EXPECT_EQ(calls, 0);

    CCaptureFlow::SetColourSampler(nullptr);
    gDebugManager->ClearLogLines();
    EXPECT_EQ(flow->SampleColour(0.5, 0.5), none);
    EXPECT_TRUE(lgtest::LogContains("no colour sampler"));
}

}  // namespace
