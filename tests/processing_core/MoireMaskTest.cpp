// The moire-mask chain: which stages run for each mode, and its result codes.

#include "CropFixture.h"
#include "StageRecorder.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/Progress.h"
#include "core/records/ImageCorrection.h"
#include "processing/core/ProcessParams.h"
#include "processing/core/StageTable.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

using namespace stagetest;

namespace {

// Reports cancellation on every poll, so a run given this progress object is cancelled from its
// first check and needs no timing or second thread.
class CCancelled : public CProgress {
public:
    bool IsCancelled() override { return true; }
};

// Each test gets a freshly written capture and recording stages in place of real ones, so the
// tests check which stages the chain picks and what it passes them, not pixel results.
class MoireMask : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitStreamFactory();
        ClearStageConstructors();
        // The callback captures this and appends to ran in execution order, so the vector
        // comparisons below check order as well as presence.
        RegisterRecorders([this](CRecordingStage& stage, CBufferedImage&, const CXRect&, CFilterContext*) {
            ran.push_back(stage.GetName());
            return true;
        });
        file = croptest::Open(croptest::WriteCapture(folder, "mask.3fr", rawCrop));
        file->SetRawDescription(croptest::Description(rawCrop));
    }
    // The registered callbacks hold a pointer to this fixture, so they must be dropped before it
    // is destroyed.
    void TearDown() override { ClearStageConstructors(); }

    const CXRect rawCrop{0, 0, croptest::kWidth, croptest::kHeight};
    // Declared before file because members are destroyed in reverse order: the fixture lets go of
    // the open capture before the folder holding it goes away.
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
        // SetUp runs once for the whole table, so names from the previous case would otherwise
        // still be in the list.
        ran.clear();
        sProcessParams params;
        params.fLensCorrection = 1;
        CImageCorrection correction;
        std::vector<int16_t> mask(16);
        CXRect rect;
        // A non-fatal check, so a failing case still reaches the key removal at the end of the
        // loop body.
        EXPECT_EQ(image.image.GenerateMoireMask(rect, nullptr, c.mode, file, params, &correction, &mask, 3, 10,
                                                nullptr, 0),
                  kVarOK);
        // The default-constructed rectangle is also an output: it comes back as the full raw crop.
        EXPECT_EQ(rect, CXRect(0, 0, croptest::kWidth, croptest::kHeight));
        EXPECT_EQ(ran, c.expected);
        // Debug keys live in a global manager; a leftover "nonr" would suppress Noise in later
        // cases and tests.
        for (const std::string& k : c.keys)
            gDebugManager->RemoveKey(k, false);
    }
}

TEST_F(MoireMask, HighlightGainRuleSetsTheGainsOfModeZero)
{
    CVector3 moireGains;
    RegisterRecorders([&](CRecordingStage& stage, CBufferedImage&, const CXRect&, CFilterContext*) {
        // Only the Moire stage is asked for "gains", since the result of Find is dereferenced
        // without a check.
        if (stage.GetName() == "Moire")
            moireGains = std::get<CVector3>(stage.fArgs.Find("gains")->value);
        return true;
    });
    // Declared outside the loop because the rule writes here during the cases and the values are
    // compared after the last one.
    double seen[4] = {};
    const struct {
        const char* name;
        int32_t mode;
        bool rule;
        CVector3 expected;
    } cases[] = {
        {"mode 0: the rule's gains", 0, true, CVector3(1, 0.5, 0.25)},
        {"mode 1 keeps the gains", 1, true, CVector3(4, 2, 1)},
        {"no rule registered: kept", 0, false, CVector3(4, 2, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the rule left by the previous case, so the third case really runs without one.
        SetHighlightGainRule(nullptr);
        if (c.rule)
            SetHighlightGainRule([&](double iso, double sensitivity, double exposure, CVector3& gains, double amount) {
                seen[0] = iso, seen[1] = sensitivity, seen[2] = exposure, seen[3] = amount;
                // Dividing by the largest gain turns (4, 2, 1) into (1, 0.5, 0.25). The returned
                // 2.0 does not show up in the gains expected at the stage.
                gains.NormalizeToMax();
                return 2.0;
            });
        sProcessParams params;
        params.fGains = CVector3(4, 2, 1);
        params.fExposureFactor = 1.5;
        params.fHighlightRecovery = 30;
        CImageCorrection correction;
        std::vector<int16_t> mask(16);
        CXRect rect;
        // Fatal on failure, because moireGains could then still hold the previous case's value.
        ASSERT_EQ(image.image.GenerateMoireMask(rect, nullptr, c.mode, file, params, &correction, &mask, 3, 10,
                                                nullptr, 0),
                  kVarOK);
        EXPECT_EQ(moireGains, c.expected);
    }
    const sRawDescription& d = *file->GetRawDescription();
    EXPECT_EQ(seen[0], d.isoGain);
    EXPECT_EQ(seen[1], d.sensitivityGain);
    EXPECT_EQ(seen[2], 1.5);
    EXPECT_EQ(seen[3], 30);
    EXPECT_TRUE(lgtest::LogContains("no highlight gain rule"));
    // The rule captures locals of this test by reference, so it must not stay registered after
    // they go out of scope.
    SetHighlightGainRule(nullptr);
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
    // The queues carry the progress object into the call; the other calls pass null there. Apart
    // from this argument the call matches the delivered one, so the code differs only because of
    // cancellation.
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
