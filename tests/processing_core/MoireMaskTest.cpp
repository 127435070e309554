// The moire-mask chain: which stages run for each mode, and its result codes.

#include "CropFixture.h"
#include "StageRecorder.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/Progress.h"
#include "core/records/ImageCorrection.h"
#include "processing/core/ProcessParams.h"

#include <gtest/gtest.h>

using namespace stagetest;

namespace {

class CCancelled : public CProgress {
public:
    bool IsCancelled() override { return true; }
};

class MoireMask : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitStreamFactory();
        ClearStageConstructors();
        RegisterRecorders([this](CRecordingStage& stage, CBufferedImage&, const CXRect&, CFilterContext*) {
            ran.push_back(stage.GetName());
            return true;
        });
        file = croptest::Open(croptest::WriteCapture(folder, "mask.3fr", rawCrop));
        file->SetRawDescription(croptest::Description(rawCrop));
    }
    void TearDown() override { ClearStageConstructors(); }

    const CXRect rawCrop{0, 0, croptest::kWidth, croptest::kHeight};
    lgtest::TempFolder folder;
    std::shared_ptr<CRawImageFile> file;
    croptest::sImage image;
    std::vector<std::string> ran;
};

TEST_F(MoireMask, StagesByMode)
{
    struct sCase {
        const char* name;
        int32_t mode;
        std::vector<std::string> keys;
        std::vector<std::string> expected;
    } cases[] = {
        {"mode 0 balances greens and corrects the lens", 0, {}, {"Greengreen", "Noise", "Aberration", "Moire"}},
        {"mode 1: noise only", 1, {}, {"Noise", "Moire"}},
        {"mode 2 never adds noise", 2, {}, {"Moire"}},
        {"nonr", 0, {"nonr"}, {"Greengreen", "Aberration", "Moire"}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& k : c.keys)
            gDebugManager->SetValue(k, false, 1);
        ran.clear();
        sProcessParams params;
        params.fLensCorrection = 1;
        CImageCorrection correction;
        std::vector<int16_t> mask(16);
        CXRect rect;
        EXPECT_EQ(image.image.GenerateMoireMask(rect, nullptr, c.mode, file, params, &correction, &mask, 3, 10,
                                                nullptr, 0),
                  kVarOK);
        EXPECT_EQ(rect, CXRect(0, 0, croptest::kWidth, croptest::kHeight));
        EXPECT_EQ(ran, c.expected);
        for (const std::string& k : c.keys)
            gDebugManager->RemoveKey(k, false);
    }
}

TEST_F(MoireMask, ResultCodes)
{
    sProcessParams params;
    std::vector<int16_t> mask(16);
    CXRect rect(0, 0, 10, 10);
    // Delivered.
    EXPECT_EQ(image.image.GenerateMoireMask(rect, nullptr, 2, file, params, nullptr, &mask, 3, 10, nullptr, 0), kVarOK);
    // Cancelled.
    CCancelled cancelled;
    CTaskQueues queues(&cancelled);
    EXPECT_EQ(image.image.GenerateMoireMask(rect, nullptr, 2, file, params, nullptr, &mask, 3, 10, &queues, 0),
              kVarCancel);
    // Nothing delivered: the rectangle lies outside the raw data.
    CXRect outside(100, 100, 120, 120);
    EXPECT_EQ(image.image.GenerateMoireMask(outside, nullptr, 2, file, params, nullptr, &mask, 3, 10, nullptr, 0),
              kVarERROR);
    // No file.
    EXPECT_EQ(image.image.GenerateMoireMask(rect, nullptr, 2, nullptr, params, nullptr, &mask, 3, 10, nullptr, 0),
              kVarERROR);
}

}  // namespace
