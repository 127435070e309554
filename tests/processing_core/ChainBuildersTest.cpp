// The image processor and the chain builders over recording stages: which stages a chain
// gets, in which order, with which values.

#include "StageRecorder.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/Progress.h"
#include "core/image/BufferedImage.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageCorrectionObjects.h"
#include "core/records/RawDescription.h"
#include "processing/core/CameraImage.h"
#include "processing/core/CameraImageServices.h"
#include "processing/core/ProcessParams.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <functional>

using namespace stagetest;

namespace {

using Names_t = std::vector<std::string>;

// A stage that only carries a name and a weight, for tests that care about the chain and not the
// work. Given a counter, it adds one for each Prepare call, which is how the weight test sees that
// every stage was prepared.
class CNamedStage : public CImageFilter {
public:
    // The counter may be null, and then Prepare does nothing. When given, it is only borrowed and
    // must outlive the stage.
    CNamedStage(const std::string& name, double weight, int* prepared = nullptr)
        : CImageFilter(name, weight, nullptr), fPrepared(prepared)
    {
    }
    void Prepare(CFilterContext*) override
    {
        if (fPrepared != nullptr)
            ++*fPrepared;
    }
    int* fPrepared;
};

// A custom white with constant answers. The cases need it mainly to exist: setting it in the
// parameters is what brings a SceneCalibration stage into a chain.
class CTestCustomWhite : public CCustomWhiteValues {
public:
    int32_t GetDataVersion() override { return 200; }
    int32_t GetGridWidth() override { return 4; }
    int32_t GetGridHeight() override { return 4; }
    bool HasGainData() override { return true; }
    std::string GetName() override { return "white card"; }
};

// Adds nothing to its base. RgbStages passes one to the builder in every case, so whether an icc
// stage appears there depends on the correction and the preview flag alone.
class CTestColorManager : public CColorManager {};

// Debug keys set for one case and removed afterwards.
class CKeys {
public:
    explicit CKeys(std::vector<std::string> keys) : fKeys(std::move(keys))
    {
        for (const std::string& k : fKeys)
            gDebugManager->SetValue(k, false, 1);
    }
    // Doing this in the destructor removes the keys before the next case starts, and also when an
    // assertion leaves the test early. Keys are removed, not put back, so one that was set before
    // the case is gone after it.
    ~CKeys()
    {
        for (const std::string& k : fKeys)
            gDebugManager->RemoveKey(k, false);
    }

private:
    std::vector<std::string> fKeys;
};

// Every stage a builder asks for in these tests is made by a recorder, so the finished chain can
// be read back by name with Names and by argument with ArgsOf. The tests also call SetUp
// themselves between cases to get a new description.
class ChainBuilders : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The table is emptied first because SetUp runs more than once within a test; each run
        // then starts from the recorders alone.
        ClearStageConstructors();
        RegisterRecorders();
        description = std::make_shared<sRawDescription>();
        description->ccdType = 13;
        description->shotCount = 1;
        description->componentCount = 1;
        description->rawDimensions = CXPoint(400, 300);
        description->captureDimensions = CXPoint(400, 300);
        description->rawCrop = CXRect(0, 0, 400, 300);
    }
    // Leaves no recorders behind for tests outside this fixture, such as the one that needs an
    // empty table.
    void TearDown() override { ClearStageConstructors(); }

    // Each SetUp makes a new object here, so a case can change it freely. SetUp does not touch
    // params; a loop whose cases change it must reset it.
    std::shared_ptr<sRawDescription> description;
    sProcessParams params;
    CCameraImage image;
};

// The suffix is the number of stages already in the chain whose names begin with the new name, and
// zero gives no suffix. With Noise, x and Noise_1 present, two names begin with Noise, so the next
// one becomes Noise_2. An empty name is a prefix of everything, so after a and b it becomes _2.
TEST(ImageProcessor, NamesRepeatedStagesByTheCountOfPrefixedNames)
{
    struct sCase {
        const char* name;
        Names_t chain;
        const char* added;
        const char* expected;
    } cases[] = {
        {"first stage keeps its name", {}, "Noise", "Noise"},
        {"second Noise", {"Noise"}, "Noise", "Noise_1"},
        {"third Noise counts Noise_1 too", {"Noise", "x", "Noise_1"}, "Noise", "Noise_2"},
        {"a longer earlier name counts", {"MoireX"}, "Moire", "Moire_1"},
        {"a shorter earlier name does not", {"Moir"}, "Moire", "Moire"},
        {"an empty name counts every stage", {"a", "b"}, "", "_2"},
    };
    // The starting chain goes through AddFilter too, so its own names follow the same rule. They
    // are chosen to survive it: Noise_1 added after Noise stays as it is, since no earlier name
    // begins with Noise_1.
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        CImageProcessor processor;
        for (const std::string& n : c.chain)
            processor.AddFilter(std::make_shared<CNamedStage>(n, 1));
        auto added = std::make_shared<CNamedStage>(c.added, 1);
        processor.AddFilter(added);
        EXPECT_EQ(added->GetName(), c.expected);
        EXPECT_EQ(processor.GetLastFilter(), added);
        EXPECT_EQ(Stages(processor).size(), c.chain.size() + 1);
    }
}

// Lookup compares whole names although naming counts prefixes. A stage added as Moire after MoireX
// can therefore be found only as Moire_1, and asking for Moire gives null instead of the nearest
// match.
TEST(ImageProcessor, FindsOnlyExactNames)
{
    CImageProcessor processor;
    EXPECT_EQ(processor.FindFilter("Moire"), nullptr);
    processor.AddFilter(std::make_shared<CNamedStage>("MoireX", 1));
    processor.AddFilter(std::make_shared<CNamedStage>("Moire", 1));  // becomes Moire_1
    EXPECT_EQ(processor.FindFilter("Moire"), nullptr);
    ASSERT_NE(processor.FindFilter("Moire_1"), nullptr);
    EXPECT_EQ(processor.FindFilter("MoireX")->GetName(), "MoireX");
}

TEST(ImageProcessor, WeightsAndEmptyChains)
{
    CImageProcessor empty;
    int calls = 0;
    CFilterContext context(10, 10, 10, 10, CXPoint(0, 0), nullptr, 0xFFFF);
    // A chain without stages gives no image, and the context's progress scale stays at zero.
    EXPECT_EQ(empty.Process(CXRect(0, 0, 4, 4), nullptr, &context), nullptr);
    EXPECT_EQ(context.fProgressScale, 0.0);

    CImageProcessor processor;
    // The sum is 0.8 + 0.1 + 2 + 2 = 4.9, so weights below 1 count as they are, neither rounded
    // nor raised.
    const double weights[] = {0.8, 0.1, 2, 2};
    for (double w : weights)
        processor.AddFilter(std::make_shared<CNamedStage>("s", w, &calls));
    // Without a context: the plain sum, nothing written.
    EXPECT_DOUBLE_EQ(processor.GetTotalWeight(nullptr), 4.9);
    // One Prepare per stage, even though no context was given. The second call prepares the same
    // four stages again, which makes eight.
    EXPECT_EQ(calls, 4);
    CFilterContext scaled(10, 10, 10, 10, CXPoint(0, 0), nullptr, 0xFFFF);
    EXPECT_DOUBLE_EQ(processor.GetTotalWeight(&scaled), 4.9);
    // With a context the same total is also stored in it as the progress scale.
    EXPECT_DOUBLE_EQ(scaled.fProgressScale, 4.9);
    EXPECT_EQ(calls, 8);
}

// A builder that finds no constructor for a stage leaves the stage out and goes on. The log names
// the missing class once, not once per chain.
TEST(StageTable, UnregisteredStagesAreSkippedWithOneLogLine)
{
    // The recorders are deliberately not registered afterwards, so no stage can be made.
    ClearStageConstructors();
    auto description = std::make_shared<sRawDescription>();
    description->rawCrop = CXRect(0, 0, 10, 10);
    sProcessParams params;
    CCameraImage image;
    CImageProcessor processor;
    CVector3 gains(1, 1, 1);
    int32_t clip = 0xFFFF;
    image.AddRawFilters(processor, description, params, nullptr, gains, clip, CXPoint(0, 0), nullptr);
    // No last stage means that everything the builder asked for was skipped, not just the noise
    // stage.
    EXPECT_EQ(processor.GetLastFilter(), nullptr);
    int lines = 0;
    for (const std::string& line : gDebugManager->GetLogLines())
        lines += line.find("no constructor for CNoiseFilter") != std::string::npos;
    EXPECT_EQ(lines, 1);
    // A second chain from the same input misses the same constructors. The whole log is counted
    // again and must still hold the single line from the first run.
    CImageProcessor again;
    image.AddRawFilters(again, description, params, nullptr, gains, clip, CXPoint(0, 0), nullptr);
    lines = 0;
    for (const std::string& line : gDebugManager->GetLogLines())
        lines += line.find("no constructor for CNoiseFilter") != std::string::npos;
    EXPECT_EQ(lines, 1);
}

// Each case changes one thing against the default chain, by a debug key, a description field, a
// parameter or the gains, and compares the complete list of names, so an extra, missing or moved
// stage fails. The last case shows that frame index 0 already counts as a video frame.
TEST_F(ChainBuilders, SingleShotStages)
{
    struct sCase {
        const char* name;
        std::vector<std::string> keys;
        // Receives the objects the builder is about to get. Null leaves them all at the loop's
        // starting values.
        std::function<void(sRawDescription&, sProcessParams&, CImageCorrection&, CVector3&)> setup;
        // When false the builder gets a null correction, whatever setup did to the object.
        bool withCorrection;
        Names_t expected;
        std::function<void(const CImageProcessor&)> check;
    } cases[] = {
        {"default single shot", {}, nullptr, false,
         {"Orientation", "BurnOutTrunc", "Greengreen", "Noise", "HighLIghtRecovery", "demosaic"},
         [](const CImageProcessor& p) {
             // ArgsOf gives null for a stage that is not in the chain. The assertion leaves only
             // this lambda, so the remaining cases still run.
             const CStageArgs* hr = ArgsOf(p, "HighLIghtRecovery");
             ASSERT_NE(hr, nullptr);
             EXPECT_EQ(hr->Find("burnOut")->ToString(), "burnOut=object");
             // Gains went to the recovery; the demosaic gets neutral ones.
             EXPECT_EQ(ArgsOf(p, "demosaic")->Find("gains")->ToString(), "gains=(1,1,1)");
             EXPECT_EQ(ArgsOf(p, "BurnOutTrunc")->fValues.size(), 6u);
         }},
        {"sensor 18 with active recovery has no burn-out clip", {},
         [](sRawDescription& d, sProcessParams&, CImageCorrection&, CVector3&) { d.ccdType = 18; }, false,
         {"Orientation", "Greengreen", "Noise", "HighLIghtRecovery", "demosaic"},
         [](const CImageProcessor& p) {
             // For this sensor the clip stage and the recovery's burn-out object go away together;
             // the default case has both.
             EXPECT_EQ(ArgsOf(p, "HighLIghtRecovery")->Find("burnOut")->ToString(), "burnOut=none");
             EXPECT_EQ(ArgsOf(p, "Noise")->GetNumber("sensorType"), 18);
         }},
        {"DNG noise-blur bit skips the noise stage", {},
         [](sRawDescription& d, sProcessParams&, CImageCorrection&, CVector3&) { d.dngRawCorrectionBits = 0x1000; },
         false, {"Orientation", "BurnOutTrunc", "Greengreen", "HighLIghtRecovery", "demosaic"}, nullptr},
        {"IgnoreDngNoiseBlurBit keeps it", {"IgnoreDngNoiseBlurBit"},
         [](sRawDescription& d, sProcessParams&, CImageCorrection&, CVector3&) { d.dngRawCorrectionBits = 0x1000; },
         false, {"Orientation", "BurnOutTrunc", "Greengreen", "Noise", "HighLIghtRecovery", "demosaic"}, nullptr},
        {"nonr", {"nonr"}, nullptr, false,
         {"Orientation", "BurnOutTrunc", "Greengreen", "HighLIghtRecovery", "demosaic"}, nullptr},
        {"noLateGain hands 0 to the demosaic", {"noLateGain"}, nullptr, false,
         {"Orientation", "BurnOutTrunc", "Greengreen", "Noise", "HighLIghtRecovery", "demosaic"},
         [](const CImageProcessor& p) { EXPECT_EQ(ArgsOf(p, "demosaic")->GetNumber("lateGain", -1), 0); }},
        {"late gain from a smallest gain below 1 after normalising to the largest", {},
         [](sRawDescription& d, sProcessParams&, CImageCorrection&, CVector3& g) {
             // Dividing by the largest gain, 2, turns the gains into (1, 0.5, 0.75). The smallest
             // is then 0.5, and an ISO gain of 1.5 divided by 0.5 gives the expected late gain of
             // 3.
             d.isoGain = 1.5;
             g = CVector3(2, 1, 1.5);
         },
         false, {"Orientation", "BurnOutTrunc", "Greengreen", "Noise", "HighLIghtRecovery", "demosaic"},
         [](const CImageProcessor& p) { EXPECT_DOUBLE_EQ(ArgsOf(p, "demosaic")->GetNumber("lateGain"), 3.0); }},
        {"a smallest gain of exactly 1 takes the largest", {"NoForcehrActive"},
         [](sRawDescription& d, sProcessParams&, CImageCorrection&, CVector3& g) {
             // NoForcehrActive removes the recovery stage, so the gains are not normalised and
             // reach the demosaic as (1, 2, 1.5). The smallest is exactly 1, so the largest is
             // used instead: 1.5 times 2 is again 3.
             d.isoGain = 1.5;
             g = CVector3(1, 2, 1.5);
         },
         false, {"Orientation", "BurnOutTrunc", "Greengreen", "Noise", "demosaic"},
         [](const CImageProcessor& p) {
             EXPECT_DOUBLE_EQ(ArgsOf(p, "demosaic")->GetNumber("lateGain"), 3.0);
             EXPECT_EQ(ArgsOf(p, "demosaic")->Find("gains")->ToString(), "gains=(1,2,1.5)");
         }},
        {"moire removal with the noise filter on", {},
         [](sRawDescription&, sProcessParams& pp, CImageCorrection&, CVector3&) { pp.fMoireRemoval = 10; }, true,
         {"Orientation", "BurnOutTrunc", "Greengreen", "Noise", "HighLIghtRecovery", "Moire"}, nullptr},
        {"moire removal with the noise filter off demosaics plainly", {},
         [](sRawDescription&, sProcessParams& pp, CImageCorrection& c, CVector3&) {
             // With a correction present the amount is not enough: with both of these flags off
             // the chain ends in the plain demosaic. The Noise stage stays in either way.
             pp.fMoireRemoval = 10;
             c.ApplyCNFilter = false;
             c.ApplyNoiseFilterBias = false;
         },
         true, {"Orientation", "BurnOutTrunc", "Greengreen", "Noise", "HighLIghtRecovery", "demosaic"}, nullptr},
        {"without a correction the moire amount alone decides", {},
         [](sRawDescription&, sProcessParams& pp, CImageCorrection&, CVector3&) { pp.fMoireRemoval = 1; }, false,
         {"Orientation", "BurnOutTrunc", "Greengreen", "Noise", "HighLIghtRecovery", "Moire"}, nullptr},
        {"no green balance for video frames", {},
         [](sRawDescription&, sProcessParams& pp, CImageCorrection&, CVector3&) { pp.fFrameIndex = 0; }, false,
         {"Orientation", "BurnOutTrunc", "Noise", "HighLIghtRecovery", "demosaic"}, nullptr},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Must live until the builder has run, since the keys are gone once it is destroyed.
        CKeys keys(c.keys);
        // Undoes what the previous case wrote into the description, such as sensor type 18 or the
        // DNG bits.
        SetUp();
        CImageCorrection correction;
        // Gains and clip are variables because the builder takes them by reference; the multi-shot
        // test checks gains that were written back.
        CVector3 gains(1, 1, 1);
        if (c.setup)
            c.setup(*description, params, correction, gains);
        CImageProcessor processor;
        int32_t clip = 0xFFFF;
        image.AddRawFilters(processor, description, params, c.withCorrection ? &correction : nullptr, gains, clip,
                            CXPoint(100, 75), nullptr);
        EXPECT_EQ(Names(processor), c.expected);
        if (c.check)
            c.check(processor);
        // SetUp leaves params alone, so it is reset here. Otherwise the moire amount of one case
        // would put a Moire stage into the next.
        params = sProcessParams();
    }
}

// The plane count decides whether Bmc2Rgb comes first: 4 and 16 planes are merged, 3 are not. The
// nonr key drops RgbNr but leaves MultiShotProcess.
TEST_F(ChainBuilders, MultiShotStages)
{
    struct sCase {
        const char* name;
        std::vector<std::string> keys;
        int32_t planes;
        bool customWhite;
        Names_t expected;
    } cases[] = {
        {"four planes are merged first", {}, 4, false, {"Bmc2Rgb", "RgbNr", "MultiShotProcess"}},
        {"three planes are not merged", {}, 3, false, {"RgbNr", "MultiShotProcess"}},
        {"nonr skips the RGB noise", {"nonr"}, 16, false, {"Bmc2Rgb", "MultiShotProcess"}},
        {"a custom white ends the chain", {}, 4, true, {"Bmc2Rgb", "RgbNr", "MultiShotProcess", "SceneCalibration"}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        CKeys keys(c.keys);
        // SetUp is not repeated here, because each case writes every field that varies. That
        // includes setting the custom white back to null.
        description->shotCount = 4;
        description->componentCount = c.planes;
        params.fCustomWhite = c.customWhite ? std::make_shared<CTestCustomWhite>() : nullptr;
        CImageProcessor processor;
        // The largest gain is 4, so normalising gives (0.25, 0.5, 1). The builder writes the
        // result back into this variable and hands the same values to MultiShotProcess.
        CVector3 gains(1, 2, 4);
        int32_t clip = 0xFFFF;
        image.AddMultishotRawFilters(processor, description, nullptr, params, nullptr, gains, clip, nullptr);
        EXPECT_EQ(Names(processor), c.expected);
        // Active recovery: gains normalised to the largest, gain scale 1.
        EXPECT_EQ(gains.z, 1.0);
        EXPECT_EQ(ArgsOf(processor, "MultiShotProcess")->Find("gains")->ToString(), "gains=(0.25,0.5,1)");
    }
}

// The keystone parameters the chain's keystone stage was made with; the defaults when it has
// none (a failed check).
sKeystoneParams KeystoneOf(const CImageProcessor& p)
{
    // The recorder keeps the parameters as an untyped pointer, so three things can fail in turn:
    // no such stage, no such argument, or an argument of another kind, for which get_if gives
    // null. The cast relies on the argument pointing to sKeystoneParams, which must still exist
    // when the check runs.
    const CStageArgs* args = ArgsOf(p, "keystone");
    const sStageArg* arg = args != nullptr ? args->Find("keystone") : nullptr;
    const void* const* params = arg != nullptr ? std::get_if<const void*>(&arg->value) : nullptr;
    // An EXPECT, because ASSERT cannot be used in a function that returns a value. The return
    // below therefore has to cope with null itself.
    EXPECT_TRUE(params != nullptr && *params != nullptr);
    return params != nullptr && *params != nullptr ? *static_cast<const sKeystoneParams*>(*params) : sKeystoneParams();
}

// Covers which stages follow the raw ones and what removes them again. Names go through
// AddFilter's numbering here too: the colour fringe stage is added as a second whitebalance and so
// shows up as whitebalance_1.
TEST_F(ChainBuilders, RgbStages)
{
    CTestColorManager manager;
    struct sCase {
        const char* name;
        std::vector<std::string> keys;
        // Puts a demosaic stage into the chain before the builder runs, as if the raw stages had
        // been added. The builder then adds no highlight recovery of its own.
        bool rawStages;
        bool withCorrection;
        // Ends the chain after the colour correction, even when sharpening, grayscale and mirror
        // are all asked for.
        bool linearOnly;
        bool preview;
        std::function<void(sRawDescription&, sProcessParams&, CImageCorrection&)> setup;
        Names_t expected;
        std::function<void(const CImageProcessor&)> check;
    } cases[] = {
        {"preview chain without a correction", {}, false, false, false, false, nullptr,
         {"HighLIghtRecovery", "DesatHighLight", "colorCorrect"}, nullptr},
        {"raw stages recovered the highlights already", {}, true, false, false, false, nullptr,
         {"demosaic", "DesatHighLight", "colorCorrect"}, nullptr},
        {"the whole chain of a correction", {}, true, true, false, false,
         [](sRawDescription&, sProcessParams& pp, CImageCorrection& c) {
             // Each setting brings one stage at the end: the amount gives sharpness, the flag
             // gives grayscale, and the mirror flag gives mirror, the last only together with
             // output mode 3.
             c.USMAmount = 50;
             c.ApplyGrayScale = true;
             pp.fMirror = true;
             pp.fOutputMode = 3;
         },
         {"demosaic", "DesatHighLight", "colorCorrect", "sharpness", "grayscale", "mirror"}, nullptr},
        {"linear only ends after the colour correction", {}, true, true, true, false,
         [](sRawDescription&, sProcessParams& pp, CImageCorrection& c) {
             // The same settings as in the case before, so only linearOnly can account for the
             // three missing stages.
             c.USMAmount = 50;
             c.ApplyGrayScale = true;
             pp.fMirror = true;
             pp.fOutputMode = 3;
         },
         {"demosaic", "DesatHighLight", "colorCorrect"}, nullptr},
        {"mirror left to the server outside output mode 3", {}, true, true, false, false,
         [](sRawDescription&, sProcessParams& pp, CImageCorrection&) { pp.fMirror = true; },
         {"demosaic", "DesatHighLight", "colorCorrect"}, nullptr},
        {"ev at exactly 1.0 gives no stage", {}, true, true, false, false, nullptr,
         {"demosaic", "DesatHighLight", "colorCorrect"}, nullptr},
        {"ev of 2", {}, true, true, false, false,
         [](sRawDescription&, sProcessParams& pp, CImageCorrection&) { pp.fExposureFactor = 2; },
         {"demosaic", "DesatHighLight", "ev", "colorCorrect"},
         [](const CImageProcessor& p) { EXPECT_DOUBLE_EQ(ArgsOf(p, "ev")->GetNumber("exposure"), 2.0); }},
        {"colour fringe after white balance is whitebalance_1", {"NoForcehrActive", "colorFringeFilter"}, false, true,
         false, true, nullptr, {"DesatHighLight", "whitebalance", "ev", "whitebalance_1", "colorCorrect"}, nullptr},
        {"icc with a colour manager", {}, true, true, false, false,
         [](sRawDescription&, sProcessParams&, CImageCorrection& c) { c.Convert = true; },
         {"demosaic", "DesatHighLight", "colorCorrect", "icc"}, nullptr},
        {"never icc in a preview", {}, true, true, false, true,
         [](sRawDescription&, sProcessParams&, CImageCorrection& c) { c.Convert = true; },
         {"demosaic", "DesatHighLight", "colorCorrect"}, nullptr},
        {"icc left out for mode 2", {}, true, true, false, false,
         [](sRawDescription&, sProcessParams&, CImageCorrection& c) {
             // Convert alone gives an icc stage in the earlier case, so its absence here comes
             // from the mode.
             c.Convert = true;
             c.SetMode(2);
         },
         {"demosaic", "DesatHighLight", "colorCorrect"}, nullptr},
        {"scene calibration before the highlights for ExpToolVersion 1", {}, false, false, false, false,
         [](sRawDescription&, sProcessParams& pp, CImageCorrection&) {
             // With version 1 the calibration runs first and is told that its input is RGB, and
             // the chain has no DesatHighLight stage.
             pp.fCustomWhite = std::make_shared<CTestCustomWhite>();
             pp.fExpToolVersion = 1;
         },
         {"SceneCalibration", "HighLIghtRecovery", "colorCorrect"},
         [](const CImageProcessor& p) { EXPECT_EQ(ArgsOf(p, "SceneCalibration")->GetNumber("rgbInput"), 1); }},
        {"scene calibration after the highlights for ExpToolVersion 2", {}, false, false, false, false,
         [](sRawDescription&, sProcessParams& pp, CImageCorrection&) {
             // The version is not set, so this case also fixes which order a newly made
             // sProcessParams gets.
             pp.fCustomWhite = std::make_shared<CTestCustomWhite>();
         },
         {"HighLIghtRecovery", "SceneCalibration", "DesatHighLight", "colorCorrect"}, nullptr},
        {"sensor 18 preview without recovery clips and defringes", {"NoForcehrActive"}, false, false, false, false,
         [](sRawDescription& d, sProcessParams&, CImageCorrection&) { d.ccdType = 18; },
         {"BurnOutTrunc", "DesatHighLight", "whitebalance", "colorCorrect"},
         [](const CImageProcessor& p) { EXPECT_EQ(ArgsOf(p, "BurnOutTrunc")->GetNumber("mode"), 3); }},
        {"noCC", {"noCC"}, true, false, false, false, nullptr, {"demosaic", "DesatHighLight"}, nullptr},
        {"an active keystone", {}, true, true, false, false,
         [](sRawDescription&, sProcessParams& pp, CImageCorrection&) {
             pp.fOutputMode = 3;
             pp.fKeystone.VerticalOffset = 30;
             pp.fKeystone.Aspect = 10;
         },
         {"demosaic", "DesatHighLight", "colorCorrect", "keystone"},
         [](const CImageProcessor& p) {
             const sKeystoneParams k = KeystoneOf(p);
             EXPECT_EQ(k.VerticalOffset, 30);
             EXPECT_EQ(k.Aspect, 10);
         }},
        {"keystone switched off: a rotated image is only turned", {}, true, true, false, false,
         [](sRawDescription&, sProcessParams& pp, CImageCorrection& c) {
             // The offsets and the aspect start out non-zero, so the zeros checked below show that
             // the builder dropped them. Only the rotation of 5 gets through to the stage.
             c.ApplyKeystone = false;
             pp.fOutputMode = 3;
             pp.fRotation = pp.fKeystone.Rotation = 5;
             pp.fKeystone.VerticalOffset = 30;
             pp.fKeystone.HorizontalOffset = -20;
             pp.fKeystone.Aspect = 10;
         },
         {"demosaic", "DesatHighLight", "colorCorrect", "keystone"},
         [](const CImageProcessor& p) {
             const sKeystoneParams k = KeystoneOf(p);
             EXPECT_EQ(k.VerticalOffset, 0);
             EXPECT_EQ(k.HorizontalOffset, 0);
             EXPECT_EQ(k.Aspect, 0);
             EXPECT_EQ(k.Rotation, 5);
         }},
        {"keystone switched off and no rotation: no stage", {}, true, true, false, false,
         [](sRawDescription&, sProcessParams& pp, CImageCorrection& c) {
             // The offset is ignored again and the rotation was never set, so nothing is left for
             // the stage to do and it is not added.
             c.ApplyKeystone = false;
             pp.fOutputMode = 3;
             pp.fKeystone.VerticalOffset = 30;
         },
         {"demosaic", "DesatHighLight", "colorCorrect"}, nullptr},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        CKeys keys(c.keys);
        SetUp();
        // Reset before setup runs, since SetUp covers the description and not the parameters.
        params = sProcessParams();
        CImageCorrection correction;
        // Emptied so that no selective colour in a new correction can influence the expected
        // names.
        correction.SelectiveColors.clear();
        if (c.setup)
            c.setup(*description, params, correction);
        CImageProcessor processor;
        if (c.rawStages)
            processor.AddFilter(std::make_shared<CNamedStage>("demosaic", 2));
        image.AddRGBFilters(processor, description, params, c.withCorrection ? &correction : nullptr, 0xFFFF, nullptr,
                            c.linearOnly, c.preview, CXPoint(100, 75), &manager, nullptr);
        EXPECT_EQ(Names(processor), c.expected);
        if (c.check)
            c.check(processor);
    }
}

// Three independent choices, always in the same order. A sensitivity gain other than 1 gives ev, a
// custom white gives SceneCalibration, and RGBLens needs a correction plus either a lens
// correction value or sensor 18.
TEST_F(ChainBuilders, ColorCalibrateStages)
{
    struct sCase {
        const char* name;
        double sensitivityGain;
        bool customWhite;
        bool correction;
        int32_t lensCorrection;
        int32_t sensorType;
        Names_t expected;
    } cases[] = {
        {"nothing to do", 1.0, false, true, 0, 13, {}},
        {"sensitivity gain", 1.5, false, false, 7, 13, {"ev"}},
        {"custom white and lens", 1.0, true, true, 7, 13, {"SceneCalibration", "RGBLens"}},
        {"sensor 18 always gets its lens cast", 1.0, false, true, 0, 18, {"RGBLens"}},
        {"no lens stage without a correction", 1.0, false, false, 7, 18, {}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Every field that varies is written for each case, so the description can be reused
        // without another SetUp.
        description->sensitivityGain = c.sensitivityGain;
        description->ccdType = c.sensorType;
        params = sProcessParams();
        params.fLensCorrection = c.lensCorrection;
        params.fCustomWhite = c.customWhite ? std::make_shared<CTestCustomWhite>() : nullptr;
        CImageCorrection correction;
        CImageProcessor processor;
        // The last two numbers are a position, and the check below expects them in the calibration
        // stage as the point (12,34).
        image.AddRGBFilterColorCalibrate(&processor, description, &params, c.correction ? &correction : nullptr, 12,
                                         34);
        EXPECT_EQ(Names(processor), c.expected);
        // Only the custom white case has this stage; the others skip the block.
        if (const CStageArgs* scene = ArgsOf(processor, "SceneCalibration")) {
            EXPECT_EQ(scene->Find("point")->ToString(), "point=(12,34)");
            // This builder is given no progress object, so the stage must not have one.
            EXPECT_EQ(scene->fProgress, nullptr);
        }
    }
    // A null processor must be answered with a log line and a return, not a crash.
    image.AddRGBFilterColorCalibrate(nullptr, description, &params, nullptr, 0, 0);
    EXPECT_TRUE(lgtest::LogContains("CCameraImage::AddRGBFilterColorCalibrate: si, imageProcessor or params == NULL"));
}

// Runs both builders on one chain with the same queues and compares the pointer each stage holds.
TEST_F(ChainBuilders, EveryStageGetsTheRunsProgressObject)
{
    // Declared before the processor and so destroyed after it, because the stages keep a pointer
    // to this object.
    CTaskQueues queues;
    CImageProcessor processor;
    CVector3 gains(1, 1, 1);
    int32_t clip = 0xFFFF;
    image.AddRawFilters(processor, description, params, nullptr, gains, clip, CXPoint(0, 0), &queues);
    CImageCorrection correction;
    image.AddRGBFilters(processor, description, params, &correction, clip, &queues, false, false, CXPoint(0, 0),
                        nullptr, nullptr);
    // The default raw chain has six stages, so more than six means the RGB stages are there as
    // well. Without this check the loop would also pass on an empty chain.
    ASSERT_GT(Stages(processor).size(), 6u);
    for (CImageFilter* stage : Stages(processor))
        EXPECT_EQ(stage->GetProgress(), &queues) << stage->GetName();
}

}  // namespace
