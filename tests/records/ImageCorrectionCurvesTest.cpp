// The curve tables of the image correction against a registered test curve set, the linear
// gradation test, the makers of the nested objects of later subsystems, and the accessors.

#include "core/records/ImageCorrection.h"

#include "AdjustmentLayerTestSupport.h"
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/records/AdjustmentLayer.h"
#include "core/records/ImageDescription.h"
#include "core/records/ImageSetting.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using Levels = std::function<int32_t(int32_t)>;

// The identity serves both as the default function of the test curves and as the expected result
// where a curve must have no effect.
int32_t Same(int32_t v)
{
    return v;
}

// A test curve: a function of the 14-bit level while active, the identity otherwise.
class TestCurve : public CCurveValues {
public:
    // The point count is just the number GetNumPoints reports; it has no bearing on the function
    // that maps the levels.
    explicit TestCurve(Levels levels = Same, int32_t points = 2) : levels_(std::move(levels)), points_(points) {}
    void Reset() override { levels_ = Same, points_ = 2; }
    void Update16() override { ++updates; }
    uint16_t Map16(uint16_t level) override
    {
        // The level is limited before the function is called, so the functions in these tests need
        // to handle 0 to 16383 and nothing else. An inactive curve returns the limited level too.
        level = std::min<uint16_t>(level, 16383);
        return active_ ? uint16_t(levels_(level)) : level;
    }
    void SetActive(bool active) override { active_ = active; }
    bool IsActive() const override { return active_; }
    int32_t GetNumPoints() const override { return points_; }
    void SetPoint(float x, float y) override { pointX = x, pointY = y; }
    int16_t GetClassNumber() const override { return 3; }

    // Counts the Update16 calls, which lets a test show that a calculation refreshed a curve
    // reached through an aggregate.
    int updates = 0;
    // The last point set, in the coordinates the caller used; -1 means none was set yet.
    float pointX = -1, pointY = -1;

private:
    Levels levels_;
    int32_t points_;
    bool active_ = true;
};

// Entries combined as the tone subsystem does: 0 chains, 1 adds at the base, 2 subtracts at
// the base within 0..16383.
class TestAggregate : public TestCurve {
public:
    explicit TestAggregate(std::vector<sCurveEntry> entries) : entries_(std::move(entries)) {}
    void Update16() override
    {
        // Updates are passed on whatever the entry's mode, since each of these curves may be
        // evaluated in Map16.
        for (auto& e : entries_)
            e.curve->Update16();
    }
    uint16_t Map16(uint16_t level) override
    {
        // A chained entry moves both values, so the entries after it are evaluated at its output.
        // Adding and subtracting entries change the result alone and so do not shift each other's
        // input. With +100 and then -500, level 1000 gives 600, and level 300 gives -100, which is
        // held at 0.
        int32_t base = std::min<int32_t>(level, 16383), result = base;
        for (auto& e : entries_) {
            if (e.mode == 0)
                result = base = e.curve->Map16(uint16_t(result));
            else if (e.mode == 1)
                result = uint16_t(result + e.curve->Map16(uint16_t(base)));
            else if (e.mode == 2)
                result = std::clamp(result - e.curve->Map16(uint16_t(base)), 0, 16383);
        }
        return uint16_t(result);
    }

private:
    std::vector<sCurveEntry> entries_;
};

// The levels curve of the test set leaves its inner curve's values as they are.
class TestLevels : public TestCurve {
public:
    // The inner curve is shared, not copied, so updates and switches made on it elsewhere take
    // effect here as well.
    explicit TestLevels(std::shared_ptr<CCurveValues> inner) : inner_(std::move(inner)) {}
    void Update16() override { inner_->Update16(); }
    uint16_t Map16(uint16_t level) override { return inner_->Map16(level); }

private:
    std::shared_ptr<CCurveValues> inner_;
};

// Supplies the curves an image correction asks for. The maker functions copy the functions held in
// the fields at the moment a curve is made, so a test has to set the fields before the curves are
// built; later changes do not reach existing curves.
class TestCurveSet : public CCurveMaker {
public:
    std::shared_ptr<CCurveValues> NewPointCurve() override { return std::make_shared<TestCurve>(); }
    std::shared_ptr<CCurveValues> NewGammaCurve(CImageCorrection&) override
    {
        return std::make_shared<TestCurve>(gamma);
    }
    std::shared_ptr<CCurveValues> NewContrastCurve(CImageCorrection&) override
    {
        return std::make_shared<TestCurve>(contrast);
    }
    std::shared_ptr<CCurveValues> NewGammaNegCurve(int, CImageCorrection&) override
    {
        return std::make_shared<TestCurve>(gammaNeg);
    }
    std::shared_ptr<CCurveValues> NewHighShadowCurve(int, CImageCorrection&,
                                                     std::shared_ptr<CCurveValues> inner) override
    {
        return std::make_shared<TestLevels>(inner);
    }
    std::shared_ptr<CCurveValues> NewAggregateCurve(const std::vector<sCurveEntry>& entries) override
    {
        return std::make_shared<TestAggregate>(entries);
    }

    Levels gamma = Same, contrast = Same, gammaNeg = Same;
};

// Registers a test curve set for the test's lifetime.
class CurveTables : public ::testing::Test {
protected:
    // The maker is registered before the test body runs, because a correction picks the kind of
    // its gradation curves when it is constructed. It is global, so TearDown removes it again for
    // the tests that expect no tone curves.
    void SetUp() override { SetCurveMaker(set_); }
    void TearDown() override { SetCurveMaker(nullptr); }

    // The table a curve of these raw values gives: each entry rises at most 64 above the last.
    static std::vector<uint16_t> Limited(const Levels& raw)
    {
        std::vector<uint16_t> table(16384);
        for (int32_t i = 0; i < 16384; ++i) {
            // The limit refers to the entry already limited, not to the raw curve, so a jump turns
            // into a ramp. Entry 0 has no predecessor and is taken as it is, and falling values
            // pass unchanged because just the upper side is bounded.
            int32_t v = raw(i);
            if (i > 0)
                v = std::min(v, table[size_t(i) - 1] + 64);
            table[size_t(i)] = uint16_t(v);
        }
        return table;
    }
    static std::vector<uint16_t> Copy(const uint16_t* table)
    {
        // A missing table becomes an empty vector, which compares unequal to any expected table
        // instead of being read through a null pointer.
        return table ? std::vector<uint16_t>(table, table + 16384) : std::vector<uint16_t>{};
    }

    std::shared_ptr<TestCurveSet> set_ = std::make_shared<TestCurveSet>();
};

Levels Step(int32_t at)
{
    return [at](int32_t v) { return v < at ? 0 : 16383; };
}

int32_t Inverted(int32_t v)
{
    return 16383 - v;
}

TEST_F(CurveTables, TablesFollowTheCurvesAndTheirSwitches)
{
    // The three functions are the raw curves expected for the tested channel, before the limit of
    // 64 per entry that Limited applies. Channels count from 1.
    struct Case {
        const char* name;
        std::function<void(CImageCorrection&, TestCurveSet&)> edit;
        int channel;
        Levels gradation, contrast, user;
    };
    const Case cases[] = {
        {"identity curves", [](CImageCorrection&, TestCurveSet&) {}, 1, Same, Same, Same},
        {"master jump from 0 to 16383 rises by 64 per entry",
         [](CImageCorrection& k, TestCurveSet&) { k.SetGradation(0, std::make_shared<TestCurve>(Step(1000))); }, 2,
         Step(1000), Same, Same},
        {"a jump at the first entry is not limited",
         [](CImageCorrection& k, TestCurveSet&) { k.SetGradation(7, std::make_shared<TestCurve>(Step(0))); }, 3, Same,
         Same, Step(0)},
        {"falling curve from the top end is not limited",
         [](CImageCorrection& k, TestCurveSet&) { k.SetGradation(7, std::make_shared<TestCurve>(Inverted)); }, 1, Same,
         Same, Inverted},
        {"channel curves add and subtract at the base",
         [](CImageCorrection& k, TestCurveSet&) {
             // Gradation 1 adds to channel 1 and gradation 4 subtracts from it, both at the level
             // the master gives. Level 1000 becomes 600, and levels below 400 end at 0.
             k.SetGradation(1, std::make_shared<TestCurve>([](int32_t) { return 100; }));
             k.SetGradation(4, std::make_shared<TestCurve>([](int32_t) { return 500; }));
         },
         1, [](int32_t v) { return std::max(v + 100 - 500, 0); }, Same, Same},
        {"another channel's curves do not count",
         [](CImageCorrection& k, TestCurveSet&) {
             // Gradation 1 belongs to channel 1, so the table of channel 2 must stay the identity.
             k.SetGradation(1, std::make_shared<TestCurve>([](int32_t) { return 100; }));
         },
         2, Same, Same, Same},
        {"curves switched off",
         [](CImageCorrection& k, TestCurveSet&) {
             // Curves 0 and 7 would change the gradation and the user table, so both tables being
             // the identity shows that the one switch covers both.
             k.SetGradation(0, std::make_shared<TestCurve>(Step(1000)));
             k.SetGradation(7, std::make_shared<TestCurve>(Inverted));
             k.ApplyCurves = false;
         },
         1, Same, Same, Same},
        {"sliders on",
         [](CImageCorrection&, TestCurveSet& s) { s.contrast = [](int32_t v) { return std::min(2 * v, 16383); }; }, 1,
         Same, [](int32_t v) { return std::min(2 * v, 16383); }, Same},
        {"sliders off",
         [](CImageCorrection& k, TestCurveSet& s) {
             s.contrast = [](int32_t v) { return std::min(2 * v, 16383); };
             k.ApplySliders = false;
         },
         1, Same, Same, Same},
        {"histogram gamma on", [](CImageCorrection&, TestCurveSet& s) { s.gamma = [](int32_t v) { return v / 2; }; },
         1, [](int32_t v) { return v / 2; }, Same, Same},
        {"histogram gamma off",
         [](CImageCorrection& k, TestCurveSet& s) {
             s.gamma = [](int32_t v) { return v / 2; };
             k.ApplyHistogram = false;
         },
         1, Same, Same, Same},
        {"gamma-negative curve switched off is enabled again",
         [](CImageCorrection& k, TestCurveSet& s) {
             // The function has to be in the set before BuildCurves, which copies it into the
             // curve. The curve of channel 1, at index 0, is then switched off by hand, and the
             // calculation must still produce the inverted table.
             s.gammaNeg = Inverted;
             ASSERT_TRUE(k.BuildCurves());
             k.GammaNegCurves[0]->SetActive(false);
         },
         1, Inverted, Same, Same},
    };
    for (const auto& c : cases) {
        *set_ = TestCurveSet{};
        CImageCorrection k;
        // The edit runs between construction and calculation: it replaces gradations that must
        // already exist, and it changes the set before the remaining curves are made from it.
        c.edit(k, *set_);
        ASSERT_TRUE(k.CalculateCurveLUTs()) << c.name;
        EXPECT_EQ(Copy(k.GetGradationLUT(c.channel)), Limited(c.gradation)) << c.name;
        EXPECT_EQ(Copy(k.GetContrastCurveLUT(c.channel)), Limited(c.contrast)) << c.name;
        EXPECT_EQ(Copy(k.GetUserCurveLUT(c.channel)), Limited(c.user)) << c.name;
        // Whatever the switches say, the gradation curves must be active after the calculation.
        // Leaving one off would alter what its next user gets from it.
        for (const auto& curve : k.Gradations)
            EXPECT_TRUE(curve->IsActive()) << c.name;
    }
}

// Follows one jump through the table. Entry 1000 is the first to rise, so entry 1254 is at 255 *
// 64 = 16320. The next step would reach 16384, above the curve's 16383, so from there on the
// curve's own value holds.
TEST_F(CurveTables, JumpRisesBy64UntilItCatchesUp)
{
    CImageCorrection k;
    k.SetGradation(0, std::make_shared<TestCurve>(Step(1000)));
    ASSERT_TRUE(k.CalculateCurveLUTs());
    const uint16_t* table = k.GetGradationLUT(1);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table[999], 0);
    EXPECT_EQ(table[1000], 64);
    EXPECT_EQ(table[1254], 255 * 64);
    EXPECT_EQ(table[1255], 16383);  // caught up with the curve
    EXPECT_EQ(table[16383], 16383);
}

TEST_F(CurveTables, TablesAreReusedAndOnlyGradationTablesCopied)
{
    CImageCorrection k;
    // Before the first calculation there is no table, and the accessor answers null.
    EXPECT_EQ(k.GetGradationLUT(1), nullptr);
    ASSERT_TRUE(k.CalculateCurveLUTs());
    const uint16_t* first = k.GetGradationLUT(2);
    auto master = std::make_shared<TestCurve>(Step(500));
    k.SetGradation(0, master);
    // The curves were built from the first gradation; a rebuild takes the new one.
    ASSERT_TRUE(k.BuildCurves());
    ASSERT_TRUE(k.CalculateCurveLUTs());
    // The recalculation writes into the same memory, so a pointer taken earlier stays valid and
    // now shows the new values.
    EXPECT_EQ(k.GetGradationLUT(2), first);
    EXPECT_EQ(Copy(first), Limited(Step(500)));
    EXPECT_GT(master->updates, 0);

    // The copy receives the values of the gradation tables. The contrast and user tables and the
    // built curves are not taken over, so it has to calculate before those can be used.
    CImageCorrection copy(k);
    for (int c = 1; c <= 3; ++c) {
        EXPECT_EQ(Copy(copy.GetGradationLUT(c)), Copy(k.GetGradationLUT(c))) << c;
        EXPECT_EQ(copy.GetContrastCurveLUT(c), nullptr) << c;
        EXPECT_EQ(copy.GetUserCurveLUT(c), nullptr) << c;
        EXPECT_EQ(copy.GetGradationAggregate(c), nullptr) << c;
    }
    EXPECT_EQ(copy.GetChannelBaseCurve(0), nullptr);
    // Tables and aggregates exist for channels 1 to 3. The base curve accessor below accepts 0 as
    // well, where it gives the contrast curve, and maps channel 3 to index 2 of the gamma-negative
    // curves.
    for (int channel : {0, 4, -1}) {
        EXPECT_EQ(k.GetGradationLUT(channel), nullptr) << channel;
        EXPECT_EQ(k.GetUserAggregate(channel), nullptr) << channel;
    }
    EXPECT_EQ(k.GetChannelBaseCurve(0), k.ContrastCurve);
    EXPECT_EQ(k.GetChannelBaseCurve(3), k.GammaNegCurves[2]);
    EXPECT_NE(k.GetContrastAggregate(1), nullptr);
}

TEST(CurveTablesWithoutToneCurves, NothingIsBuiltAndTheFailureLogged)
{
    // Has to come before the correction is constructed, so that its gradations are kept forms,
    // which hold their data but cannot be evaluated.
    SetCurveMaker(nullptr);
    CImageCorrection kept;
    EXPECT_TRUE(kept.Gradations[0]->IsKept());
    EXPECT_FALSE(kept.CalculateCurveLUTs());
    EXPECT_TRUE(lgtest::LogContains("CalculateCurveLUTs - a gradation curve is not a tone curve"));
    // Building fails for a different reason than calculating and logs its own message: here the
    // maker is missing, while above the gradations were of the wrong kind.
    EXPECT_FALSE(kept.BuildCurves());
    EXPECT_TRUE(lgtest::LogContains("BuildCurves - no tone curves registered"));
    for (int c = 1; c <= 3; ++c)
        EXPECT_EQ(kept.GetGradationLUT(c), nullptr);
    EXPECT_EQ(kept.ContrastCurve, nullptr);

    // Tone curves registered after the record was made: its kept curves still cannot be
    // evaluated.
    SetCurveMaker(std::make_shared<TestCurveSet>());
    EXPECT_FALSE(kept.CalculateCurveLUTs());
    EXPECT_EQ(kept.GetUserCurveLUT(1), nullptr);
    // A correction constructed after the registration gets real tone curves and calculates, which
    // shows that the time of construction decides.
    CImageCorrection made;
    EXPECT_FALSE(made.Gradations[0]->IsKept());
    EXPECT_TRUE(made.CalculateCurveLUTs());
    // This test does not use the fixture, so it has to remove the global maker itself.
    SetCurveMaker(nullptr);
}

// A kept curve with the given number of points.
std::shared_ptr<CKeptCurve> PointCurve(int points)
{
    CKeyCoderMac coder;
    // The list passed on below holds plain pointers, so this vector keeps the point coders alive
    // until SetCoderArray has taken them.
    std::vector<std::unique_ptr<CKeyCoderMac>> owned;
    std::vector<CKeyCoder*> list;
    for (int i = 0; i < points; ++i) {
        owned.push_back(std::make_unique<CKeyCoderMac>());
        // The points lie on a straight line, (0, 0), (60, 50), (120, 100). In the linear test it
        // is their number that matters, not their position.
        owned.back()->SetInt("X", i * 60);
        owned.back()->SetInt("Y", i * 50);
        list.push_back(owned.back().get());
    }
    coder.SetCoderArray("Points", list);
    auto curve = std::make_shared<CKeptCurve>();
    curve->ReadKeys(coder);
    return curve;
}

TEST(CurveTablesLinearGradation, ByGammaLevelsContrastAndPoints)
{
    struct Case {
        const char* name;
        std::function<void(CImageCorrection&)> edit;
        bool linear;
    };
    // The pairs sit on either side of each limit. Gamma passes at 2.1 and fails at 2.2, and
    // contrast must be below 10, negative values included. Highlight minus shadow of channel 0
    // must exceed 12000: 12001 - 0 passes and 12001 - 1 does not. The difference is signed, so 100
    // - 16000 fails. Gradations 0 to 3 must have exactly two points; 4 and 7 do not count.
    const Case cases[] = {
        {"defaults", [](CImageCorrection&) {}, true},
        {"gamma 2.1", [](CImageCorrection& k) { k.Gamma = 2.1f; }, true},
        {"gamma 2.2", [](CImageCorrection& k) { k.Gamma = 2.2f; }, false},
        {"highlight 12000", [](CImageCorrection& k) { k.Highlight[0] = 12000; }, false},
        {"highlight 12001", [](CImageCorrection& k) { k.Highlight[0] = 12001; }, true},
        {"shadow 1 under highlight 12001", [](CImageCorrection& k) { k.Highlight[0] = 12001, k.Shadow[0] = 1; }, false},
        {"shadow above highlight", [](CImageCorrection& k) { k.Highlight[0] = 100, k.Shadow[0] = 16000; }, false},
        {"other channel's levels", [](CImageCorrection& k) { k.Highlight[1] = 0; }, true},
        {"contrast 9", [](CImageCorrection& k) { k.Contrast = 9; }, true},
        {"contrast 10", [](CImageCorrection& k) { k.Contrast = 10; }, false},
        {"contrast negative", [](CImageCorrection& k) { k.Contrast = -50; }, true},
        {"three points in curve 3", [](CImageCorrection& k) { k.SetGradation(3, PointCurve(3)); }, false},
        {"one point in the master", [](CImageCorrection& k) { k.SetGradation(0, PointCurve(1)); }, false},
        {"three points in curve 4", [](CImageCorrection& k) { k.SetGradation(4, PointCurve(3)); }, true},
        {"three points in the user curve", [](CImageCorrection& k) { k.SetGradation(7, PointCurve(3)); }, true},
    };
    for (const auto& c : cases) {
        CImageCorrection k;
        c.edit(k);
        EXPECT_EQ(k.IsLinearGradation(), c.linear) << c.name;
    }
}

// ---- makers of the nested objects ---------------------------------------------------------

class TestCustomWhite : public CCustomWhiteValues {
public:
    int16_t ReadKeys(CKeyCoder& coder) override
    {
        name = coder.GetString("Name");
        return 0;
    }
    int16_t WriteKeys(CKeyCoder& coder) override
    {
        coder.SetString("Name", name);
        // A mark that exists just in the output of this class, so a test can tell that writing
        // went through the made object.
        coder.SetBool("Made", true);
        return 0;
    }
    // With this version, the 4 by 4 grid and gain data present, the correction reports the custom
    // white as usable. The kept form built from the same archive does not pass that check.
    int32_t GetDataVersion() override { return 2; }
    int32_t GetGridWidth() override { return 4; }
    int32_t GetGridHeight() override { return 4; }
    bool HasGainData() override { return true; }
    std::string GetName() override { return name; }
    std::string name;
};

// Overrides the reading of keys and nothing else, so it also serves as the kind of calibration
// that leaves the sharing questions to the base class.
class TestCalibration : public CCLCalibrationValues {
public:
    int16_t ReadKeys(CKeyCoder& coder) override
    {
        matrix = coder.GetInt("Matrix");
        return 0;
    }
    int32_t matrix = 0;
};

class TestDustPoint : public CDustPointValues {
public:
    int16_t ReadKeys(CKeyCoder& coder) override
    {
        x = coder.GetDouble("X"), y = coder.GetDouble("Y");
        return 0;
    }
    double GetX() override { return x; }
    double GetY() override { return y; }
    // Records the call instead of dropping data, so the test can see that clearing was passed on
    // to the spot.
    void ClearGainMap() override { cleared = true; }
    double x = 0, y = 0;
    bool cleared = false;
};

// An archive with a custom white, a calibration and two dust spots.
std::unique_ptr<CKeyCoderMac> NestedArchive()
{
    auto coder = std::make_unique<CKeyCoderMac>();
    CKeyCoderMac white, calibration, spot1, spot2;
    white.SetString("Name", "Flat");
    white.SetData("GainMap", "abcd", 4);
    calibration.SetInt("Matrix", 7);
    spot1.SetDouble("X", 10), spot1.SetDouble("Y", 20), spot1.SetData("GainMap", "abcd", 4);
    // At X 5000 this spot lies outside the 4000 pixel wide image used below, while the first spot
    // lies inside.
    spot2.SetDouble("X", 5000), spot2.SetDouble("Y", 20), spot2.SetData("GainMap", "abcd", 4);
    coder->SetCoder("CustomWhite", &white);
    coder->SetCoder("ClosedLoopCalib", &calibration);
    coder->SetInt("DustPointCount", 2);
    coder->SetCoderArray("DustPoints", {&spot1, &spot2});
    return coder;
}

TEST(ImageCorrectionMakers, RegisteredMakersBuildTheObjectsKeptFormsOtherwise)
{
    // Makers must be registered before the keys are read, since reading is what creates the nested
    // objects.
    SetCustomWhiteMaker([] { return std::make_unique<TestCustomWhite>(); });
    SetCLCalibrationMaker([] { return std::make_unique<TestCalibration>(); });
    SetDustPointMaker([] { return std::make_unique<TestDustPoint>(); });
    {
        auto archive = NestedArchive();
        CImageCorrection k;
        k.ReadKeys(*archive);
        auto* white = dynamic_cast<TestCustomWhite*>(k.GetCustomWhite());
        ASSERT_NE(white, nullptr);
        EXPECT_EQ(white->name, "Flat");
        EXPECT_TRUE(k.IsCustomWhiteUsable());
        auto* calibration = dynamic_cast<TestCalibration*>(k.ClosedLoopCalib.get());
        ASSERT_NE(calibration, nullptr);
        EXPECT_EQ(calibration->matrix, 7);
        ASSERT_EQ(k.DustPoints.size(), 2u);
        auto* spot = dynamic_cast<TestDustPoint*>(k.DustPoints[0].get());
        ASSERT_NE(spot, nullptr);
        EXPECT_EQ(spot->x, 10);
        // Two effects are checked at once: the spot outside the image is removed, and the last
        // argument clears the samples of the one that stays. The pointer taken above remains
        // usable because it belongs to the spot that is kept.
        k.AdaptToImage(4000, 3000, 0, "", true);
        ASSERT_EQ(k.DustPoints.size(), 1u);
        EXPECT_TRUE(spot->cleared);
        CKeyCoderMac written;
        k.WriteKeys(written);
        EXPECT_TRUE(written.GetCoder("CustomWhite")->GetBool("Made"));
    }
    // The makers are global. Removing them here both restores the state for other tests and sets
    // up the second half, which needs the kept forms.
    SetCustomWhiteMaker(nullptr);
    SetCLCalibrationMaker(nullptr);
    SetDustPointMaker(nullptr);

    // Without makers the kept forms hold the dictionaries; clearing samples drops the
    // spot's gain map and nothing else.
    auto archive = NestedArchive();
    CImageCorrection k;
    k.ReadKeys(*archive);
    auto* white = dynamic_cast<CKeptCustomWhite*>(k.GetCustomWhite());
    ASSERT_NE(white, nullptr);
    EXPECT_EQ(white->GetName(), "Flat");
    EXPECT_FALSE(k.IsCustomWhiteUsable());
    EXPECT_NE(dynamic_cast<CKeptCLCalibration*>(k.ClosedLoopCalib.get()), nullptr);
    auto* spot = dynamic_cast<CKeptDustPoint*>(k.DustPoints[0].get());
    ASSERT_NE(spot, nullptr);
    // Without the clear argument the gain map has to stay; the same call with it then removes the
    // map. The coordinate is checked afterwards to show that the other keys survive.
    k.AdaptToImage(4000, 3000, 0, "", false);
    EXPECT_TRUE(spot->Keys().HasKey("GainMap"));
    k.AdaptToImage(4000, 3000, 0, "", true);
    EXPECT_FALSE(spot->Keys().HasKey("GainMap"));
    EXPECT_EQ(spot->GetX(), 10);
}

// Layers belong to one image size. Adapting to the same size, even with an angle of 90, keeps
// them, while another size drops the layers and takes over the new dimensions.
TEST(ImageCorrectionMakers, AdaptToImageSizesTheAdjustmentLayers)
{
    CImageCorrection k;
    k.AdjustmentLayers->SetSize(4000, 3000);
    k.AdjustmentLayers->AddLayer(LayerTest::Layer(kAdjustmentEV, 1.0));
    k.AdaptToImage(4000, 3000, 90, "");
    EXPECT_EQ(k.AdjustmentLayers->GetLayerCount(), 1u);
    EXPECT_TRUE(k.IsAdjustmentParameterUsed(kAdjustmentEV));
    EXPECT_FALSE(k.IsAdjustmentParameterUsed(kAdjustmentClarity));
    // The switch makes a parameter count as unused without removing the layer, so switching it
    // back on restores the answer until the size changes.
    k.ApplyAdjustmentLayers = false;
    EXPECT_FALSE(k.IsAdjustmentParameterUsed(kAdjustmentEV));
    k.ApplyAdjustmentLayers = true;
    k.AdaptToImage(6000, 4000, 0, "");
    EXPECT_EQ(k.AdjustmentLayers->GetLayerCount(), 0u);
    EXPECT_EQ(k.AdjustmentLayers->GetWidth(), 6000u);
    EXPECT_FALSE(k.IsAdjustmentParameterUsed(kAdjustmentEV));
    // A correction may have no layer object at all. The query must then answer false, and adapting
    // must do without it.
    k.AdjustmentLayers.reset();
    EXPECT_FALSE(k.IsAdjustmentParameterUsed(kAdjustmentEV));
    k.AdaptToImage(10, 10, 0, "");
}

// ---- accessors ----------------------------------------------------------------------------

TEST(ImageCorrectionAccessors, IndexedFieldsWithinTheirRanges)
{
    CImageCorrection k;
    // Both indices count from 1 to 6, so (1, 1) is stored in [0][0] and (6, 6) in [5][5]. Index 0
    // or 7 is ignored on writing, and a read with index 0 gives 0.
    k.SetColorCorr(1, 1, 11), k.SetColorCorr(6, 6, 66), k.SetColorCorr(0, 1, 5), k.SetColorCorr(7, 7, 5);
    EXPECT_EQ(k.ColorCorr[0][0], 11);
    EXPECT_EQ(k.ColorCorr[5][5], 66);
    EXPECT_EQ(k.GetColorCorr(6, 6), 66);
    EXPECT_EQ(k.GetColorCorr(0, 3), 0);
    // The two indices differ: the first counts from 0 and the second from 1, so (1, 7) is stored
    // in [1][6]. The other two calls each have an index out of range and must store nothing.
    k.SetDotColor(1, 7, 9), k.SetDotColor(2, 1, 9), k.SetDotColor(0, 0, 9);
    EXPECT_EQ(k.DotColor[1][6], 9);
    EXPECT_EQ(k.GetDotColor(1, 7), 9);
    EXPECT_EQ(k.DotColor[0][0], 0);
    k.SetEndPoint(1, 2), k.SetEndPoint(2, 5);
    EXPECT_EQ(k.GetEndPoint(1), 2);
    EXPECT_EQ(k.GetEndPoint(2), 0);
    // The channels are 1 to 3, stored from index 0. One inside the range that was not set reads
    // 100, but one outside reads 0.
    k.SetUSMColFactor(1, 70), k.SetUSMColFactor(0, 5), k.SetUSMColFactor(4, 5);
    EXPECT_EQ(k.USMColFactor[0], 70);
    EXPECT_EQ(k.GetUSMColFactor(3), 100);
    EXPECT_EQ(k.GetUSMColFactor(0), 0);
    // The 8-bit forms scale by 64 to the 14-bit levels, so 255 becomes 16320 and 1 becomes 64.
    // Here the index counts from 0, and index 4 is out of range.
    k.SetHighlight8(2, 255), k.SetShadow8(3, 1), k.SetHighlight(4, 1);
    EXPECT_EQ(k.Highlight[2], 255 * 64);
    EXPECT_EQ(k.GetShadow(3), 64);
    EXPECT_EQ(k.GetHighlight8(0), 255);
    EXPECT_EQ(k.GetShadow8(4), 0);
    // Indices run from 0 to 3. Outside them writing is ignored, and reading gives 100 where most
    // getters in this test give 0.
    k.SetGrayScaleMix(3, 9.5), k.SetGrayScaleMix(4, 1);
    EXPECT_EQ(k.GetGrayScaleMix(3), 9.5);
    EXPECT_EQ(k.GetGrayScaleMix(7), 100);
    double mix[4];
    CImageCorrection::GetDefaultGrayScaleMix(mix);
    EXPECT_EQ(std::vector<double>(mix, mix + 4), (std::vector<double>{100, 21, 72, 7}));
    EXPECT_EQ(k.GetGradation(8), nullptr);
    // Setting null does not leave an empty place: a curve with two points stands there afterwards,
    // so callers can go on using the slot.
    k.SetGradation(2, nullptr);
    ASSERT_NE(k.GetGradation(2), nullptr);
    EXPECT_EQ(k.GetGradation(2)->GetNumPoints(), 2);
}

TEST(ImageCorrectionAccessors, SliderCurvesCustomWhiteAndCalibration)
{
    CImageCorrection k;
    auto slider = std::make_shared<TestCurve>();
    k.GradationSliderCurves[1] = slider;
    // The slider moves its curve's point along the falling diagonal from (128, 127): a value of 10
    // gives x = 128 - 10 = 118 and y = 127 + 10 = 137. A reset to 0 brings the point back to (128,
    // 127).
    k.SetGradationSlider(1, 10);
    EXPECT_EQ(k.GradationSliders[1], 10);
    EXPECT_EQ(slider->pointX, 118);
    EXPECT_EQ(slider->pointY, 137);
    k.SetGradationSlider(3, 7);  // only the first three have curves
    EXPECT_EQ(k.GradationSliders[3], 0);
    // Written to the array directly, because the setter refuses indices above 2. The getter still
    // reads all six entries, and index 6 gives 0.
    k.GradationSliders[5] = 4;
    EXPECT_EQ(k.GetGradationSlider(5), 4);
    EXPECT_EQ(k.GetGradationSlider(6), 0);
    EXPECT_EQ(k.GetGradationSliderCurve(1), slider);
    EXPECT_EQ(k.GetGradationSliderCurve(3), nullptr);
    k.ResetColorCorrections();
    EXPECT_EQ(k.GradationSliders[1], 0);
    EXPECT_EQ(slider->pointX, 128);
    EXPECT_EQ(slider->pointY, 127);
    EXPECT_EQ(k.GradationSliders[5], 4);  // only the first three belong to the colour tool

    auto white = std::make_unique<TestCustomWhite>();
    // Taken before the move, since the unique_ptr is empty afterwards.
    auto* raw = white.get();
    // The setter hands the former custom white back to the caller. It is not null here, so a new
    // correction already holds one.
    auto previous = k.SetCustomWhite(std::move(white));
    EXPECT_NE(previous, nullptr);
    EXPECT_EQ(k.GetCustomWhite(), raw);
    k.SetClosedLoopCalib(std::make_unique<TestCalibration>());
    EXPECT_NE(k.ClosedLoopCalib, nullptr);
    k.ClearClosedLoopCalib();
    EXPECT_EQ(k.ClosedLoopCalib, nullptr);
}

TEST(ImageCorrectionAccessors, KeystoneParameters)
{
    CImageCorrection k;
    // A null target is ignored.
    k.GetKeystoneParams(nullptr);
    k.KeyVerticalOffset = 12, k.KeyHorizontalOffset = -3, k.KeyAspect = 5, k.KeyAmount = 60;
    // Rotation, field of view and mirror do not come from the correction. They are set beforehand
    // to show that the call leaves them alone while keystone is switched on.
    sKeystoneParams on;
    on.Rotation = 1.5, on.FieldOfView = 40, on.Mirror = true;
    k.GetKeystoneParams(&on);
    EXPECT_EQ(on.VerticalOffset, 12);
    EXPECT_EQ(on.HorizontalOffset, -3);
    EXPECT_EQ(on.Aspect, 5);
    EXPECT_EQ(on.Amount, 60);
    EXPECT_EQ(on.Rotation, 1.5);
    EXPECT_EQ(on.FieldOfView, 40);
    EXPECT_TRUE(on.Mirror);
    EXPECT_TRUE(on.IsActive());

    k.ApplyKeystone = false;
    // Starting from the filled values makes each reset visible. With the switch off, every field
    // goes back to its default, including those the correction does not supply: field of view 55,
    // amount 80 and no mirror.
    sKeystoneParams off = on;
    k.GetKeystoneParams(&off);
    EXPECT_EQ(off.VerticalOffset, 0);
    EXPECT_EQ(off.HorizontalOffset, 0);
    EXPECT_EQ(off.Rotation, 0);
    EXPECT_EQ(off.FieldOfView, 55.0);
    EXPECT_EQ(off.Aspect, 0);
    EXPECT_EQ(off.Amount, 80);
    EXPECT_FALSE(off.Mirror);
    EXPECT_FALSE(off.IsActive());
}

// The parameters of a correction and a description: angle keys of an archive without offsets
// become offsets, the switch is not consulted, a missing record keeps its defaults.
TEST(ImageCorrectionAccessors, KeystoneParametersFromCorrectionAndDescription)
{
    constexpr double kDegree = 3.14159265358979323846 / 180;
    CKeyCoderMac coder;
    coder.SetBool("ApplyKeystone", false);
    coder.SetDouble("KeyVertical", 30);
    coder.SetDouble("KeyHorizontal", 20);
    coder.SetDouble("KeyAspect", -25);
    coder.SetInt("KeyAmount", 70);
    CImageCorrection k;
    k.ReadGroupKeys(17, coder);
    // An offset is 100 times the tangent of the angle, and the horizontal one changes sign: 30
    // degrees give about 57.7, and 20 degrees give about -36.4.
    EXPECT_NEAR(k.KeyVerticalOffset, 100 * std::tan(30 * kDegree), 1e-12);
    EXPECT_NEAR(k.KeyHorizontalOffset, -100 * std::tan(20 * kDegree), 1e-12);
    EXPECT_NEAR(KeystoneOffsetFromAngle(45), 100, 1e-12);
    EXPECT_NEAR(KeystoneOffsetFromAngle(-10), -100 * std::tan(10 * kDegree), 1e-12);

    CImageDescription d;
    d.Rotation = -2.5;
    d.SetMirror(true);
    // The constructor takes offsets, aspect and amount from the correction, rotation and mirror
    // from the description, and the field of view from its argument. The offsets arrive although
    // ApplyKeystone is false, unlike with GetKeystoneParams.
    const sKeystoneParams p(&k, &d, 38);
    EXPECT_EQ(p.VerticalOffset, k.KeyVerticalOffset);
    EXPECT_EQ(p.HorizontalOffset, k.KeyHorizontalOffset);
    EXPECT_EQ(p.Rotation, -2.5);
    EXPECT_EQ(p.FieldOfView, 38);
    EXPECT_EQ(p.Aspect, -25);
    EXPECT_EQ(p.Amount, 70);
    EXPECT_TRUE(p.Mirror);
    EXPECT_TRUE(p.IsActive());
    EXPECT_TRUE(p.HasFieldOfView());

    // Either record may be null. A field of view of 0 counts as not given.
    const sKeystoneParams none(nullptr, nullptr, 0);
    EXPECT_EQ(none.VerticalOffset, 0);
    EXPECT_EQ(none.Rotation, 0);
    EXPECT_EQ(none.Amount, 80);
    EXPECT_FALSE(none.Mirror);
    EXPECT_FALSE(none.IsActive());
    EXPECT_FALSE(none.HasFieldOfView());
}

// Active asks whether an offset or the aspect is set at all; rotation and mirror have no part in
// it. Neutral asks whether the image stays as it is, so an offset at amount 0 or below the limit
// is both active and neutral, and a half turn is neither.
TEST(ImageCorrectionAccessors, KeystoneParametersActiveAndNeutral)
{
    // Comparisons with NaN are false, so a test written the wrong way round would take it for
    // neutral. It has to count as active and not neutral.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        std::function<void(sKeystoneParams&)> set;
        bool active, neutral;
    } cases[] = {
        {"defaults", [](sKeystoneParams&) {}, false, true},
        {"vertical offset", [](sKeystoneParams& p) { p.VerticalOffset = 5; }, true, false},
        {"horizontal offset at amount 0", [](sKeystoneParams& p) { p.HorizontalOffset = -5, p.Amount = 0; }, true, true},
        {"offset below the limit", [](sKeystoneParams& p) { p.VerticalOffset = 0.00001; }, true, true},
        {"aspect", [](sKeystoneParams& p) { p.Aspect = -0.01; }, true, false},
        {"NaN offset", [nan](sKeystoneParams& p) { p.VerticalOffset = nan; }, true, false},
        {"NaN aspect", [nan](sKeystoneParams& p) { p.Aspect = nan; }, true, false},
        {"rotation", [](sKeystoneParams& p) { p.Rotation = 1; }, false, false},
        {"a whole turn", [](sKeystoneParams& p) { p.Rotation = 360; }, false, true},
        {"a half turn", [](sKeystoneParams& p) { p.Rotation = 180; }, false, false},
        {"mirror", [](sKeystoneParams& p) { p.Mirror = true; }, false, false},
        {"amount alone", [](sKeystoneParams& p) { p.Amount = 10; }, false, true},
        {"no field of view", [](sKeystoneParams& p) { p.FieldOfView = -1; }, false, true},
    };
    for (const auto& c : cases) {
        sKeystoneParams p;
        c.set(p);
        EXPECT_EQ(p.IsActive(), c.active) << c.name;
        EXPECT_EQ(p.IsNeutral(), c.neutral) << c.name;
    }
}

}  // namespace

// A stored curve's slopes are untrusted floats: their "DY" keys hold them within 32 bits,
// 0 for what is no number.
TEST(KeptCurveSlopes, StoredSlopesBecomeKeysWithinThirtyTwoBits)
{
    const float slopes[] = {2.75f, -3.5f, 1e30f, -1e30f, std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity()};
    // Fractions are cut toward zero, 2.75 to 2 and -3.5 to -3. Values beyond 32 bits stop at the
    // nearest limit, while NaN and infinity both become 0.
    const int32_t keys[] = {2, -3, INT32_MAX, INT32_MIN, 0, 0};
    const int count = int(std::size(slopes));
    CStreamDirectMemory stream(nullptr, 256);
    // The byte order is set before the first write and stays for reading, so the numbers come back
    // as they were written.
    stream.SetSwap(true);
    stream.WriteUChar(1);
    stream.WriteShort(int16_t(count));
    for (int i = 0; i < count; ++i) {
        // Each point is two coordinate bytes and a float slope. With six points the largest
        // coordinate is 5 * 40 = 200, which still fits one byte.
        stream.WriteUChar(unsigned(i * 40));
        stream.WriteUChar(unsigned(i * 30));
        stream.WriteFloat(slopes[i]);
    }
    stream.WriteShort(-1);
    // Reading starts where writing did, so the position has to go back to the first byte.
    stream.SetPosition(0);
    CKeptCurve curve;
    ASSERT_TRUE(curve.Read(stream));
    std::vector<std::unique_ptr<CKeyCoder>> points = curve.Keys().GetCoderArray("Points");
    ASSERT_EQ(points.size(), size_t(count));
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(points[i]->GetInt("X"), i * 40) << i;
        EXPECT_EQ(points[i]->GetInt("DY"), keys[i]) << slopes[i];
    }
}

// What settings ask of a shared calibration: the kept forms answer from their dictionaries,
// write only their identity while marked as references, and copy deeply; a kind that does
// not answer gives empty values and logs. A setting's pending archive tells which keys it
// holds without being decoded.
TEST(ImageCorrectionMakers, CalibrationsAnswerForSharing)
{
    auto archive = NestedArchive();
    CKeyCoderMac calibrationKeys, whiteKeys;
    calibrationKeys.SetString("UniqueName", "cal-1");
    calibrationKeys.SetString("DateTime", "2024");
    calibrationKeys.SetInt("Matrix", 7);
    whiteKeys.SetString("GUID", "white-1");
    whiteKeys.SetString("Name", "Flat");
    whiteKeys.SetData("RggbData", "abcdefgh", 8);
    CKeptCLCalibration calibration;
    calibration.ReadKeys(calibrationKeys);
    CKeptCustomWhite white;
    white.ReadKeys(whiteKeys);
    EXPECT_EQ(calibration.GetUniqueName(), "cal-1");
    EXPECT_TRUE(calibration.HasDate());
    EXPECT_EQ(white.GetGUID(), "white-1");

    // The copies are made before the originals are edited below. A copy that shared its dictionary
    // would show Matrix 8 and would have lost its gain data.
    std::unique_ptr<CCLCalibrationValues> calibrationCopy = calibration.Clone();
    std::unique_ptr<CCustomWhiteValues> whiteCopy = white.Clone();
    ASSERT_NE(calibrationCopy, nullptr);
    ASSERT_NE(whiteCopy, nullptr);
    calibration.Keys().SetInt("Matrix", 8);
    white.Keys().RemoveKey("RggbData");
    CKeyCoderMac full;
    calibrationCopy->WriteKeys(full);
    EXPECT_EQ(full.GetInt("Matrix"), 7);
    EXPECT_TRUE(whiteCopy->HasGainData());

    calibration.SetReferenceOnly(true);
    white.SetReferenceOnly(true);
    CKeyCoderMac calibrationReference, whiteReference;
    calibration.WriteKeys(calibrationReference);
    white.WriteKeys(whiteReference);
    EXPECT_EQ(calibrationReference.GetKeys(), std::vector<std::string>{"UniqueName"});
    EXPECT_EQ(whiteReference.GetKeys(), std::vector<std::string>{"GUID"});
    // Writing as a reference must not discard anything: once the mark is removed, the full
    // dictionary is written again, with the edited Matrix 8.
    calibration.SetReferenceOnly(false);
    CKeyCoderMac again;
    calibration.WriteKeys(again);
    EXPECT_EQ(again.GetInt("Matrix"), 8);

    TestCalibration silent;
    EXPECT_EQ(silent.GetUniqueName(), "");
    EXPECT_FALSE(silent.HasDate());
    EXPECT_EQ(silent.Clone(), nullptr);
    EXPECT_TRUE(lgtest::LogContains("CCLCalibrationValues::Clone() this kind of calibration cannot be copied"));
    EXPECT_EQ(TestCustomWhite().Clone(), nullptr);
    EXPECT_TRUE(lgtest::LogContains("CCustomWhiteValues::Clone() this kind of custom white cannot be copied"));

    CKeyCoderMac withCalibration, without;
    withCalibration.SetCoder("ImageCorrection", archive.get());
    // The calibration's dictionary stands in as the correction archive simply because it has
    // neither of the keys asked for.
    without.SetCoder("ImageCorrection", &calibrationKeys);
    CImageSetting holding, plain;
    holding.ReadKeys(withCalibration);
    plain.ReadKeys(without);
    EXPECT_FALSE(holding.PendingCorrectionLacks({"ClosedLoopCalib"}));
    EXPECT_TRUE(plain.PendingCorrectionLacks({"ClosedLoopCalib", "CustomWhite"}));
    EXPECT_TRUE(plain.HasPendingCorrection());
    // Asking for the correction decodes the pending archive. After that the query answers false
    // even for a key that was absent, so false does not prove that the key is there.
    plain.GetCorrection();
    EXPECT_FALSE(plain.PendingCorrectionLacks({"ClosedLoopCalib"}));
}
