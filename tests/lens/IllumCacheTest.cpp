/*
 * Checks the illumination gain curves that a lens data object returns, and the cache behind them.
 * Most tests install synthetic lens tables, find a lens and then request a curve of n samples at s
 * samples per millimetre. A counter of computations shows whether a request was computed or served
 * from the cache. The tables, the cache, its lock and the debug keys are shared beyond a single
 * data object, so the fixture clears cache and tables after each test, and tests remove the keys
 * they set.
 */
#include "processing/lens/IllumCache.h"

#include "core/foundation/DebugManager.h"
#include "lens/LensTableInstall.h"
#include "processing/lens/LcacLensData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace lenstest;

namespace {

class IllumCacheTest : public ::testing::Test {
protected:
    void SetUp() override { Install(SyntheticTables()); }
    void TearDown() override
    {
        FreeIllumCache();
        SetLcacTables(nullptr);
    }

    // The lens found, then one request of n samples at step s.
    std::vector<double> Request(CLcacLensData& data, const LensBytes& b, int32_t n = 4500, int32_t s = 100)
    {
        // The lookup comes before the request, which relies on the lens found. EXPECT is used
        // because ASSERT cannot return from a function that yields a value.
        double coefficients[15];
        EXPECT_TRUE(data.FindLens(b.state, b.id, 0, 5500, 15, coefficients));
        // No valid gain is negative, so a sample left unwritten stands out as -1.
        std::vector<double> curve(size_t(n), -1.0);
        data.GetIllumination(b.state, b.id, n, s, curve.data());
        return curve;
    }
};

LensBytes Prime(uint8_t aperture) { return Key(kCode80, kCode80, kCode80, 1, 5, aperture); }

}  // namespace

// The expected values follow a parabola that leaves the knee k with slope 1 and flattens at m when
// g reaches 2m - k. For g = 5, k = 2, m = 4 this ends at 6, giving 4 - (6 - 5)² / (4 * 2) = 3.875.
TEST(IllumGain, QuadraticKnee)
{
    const struct {
        double g, k, m, limited;
    } cases[] = {{5.0, 2, 4, 3.875}, {7.0, 2, 4, 4.0}, {6.0, 2, 4, 4.0}, {1.5, 2, 4, 1.5}, {2.0, 2, 4, 2.0}};
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(LimitIlluminationGain(c.g, c.k, c.m), c.limited) << c.g;
}

TEST_F(IllumCacheTest, EqualRequestsAreServedFromTheCache)
{
    CLcacLensData data;
    // Only differences of the counter are compared, so its starting value does not matter.
    const int64_t before = GetIllumCacheComputations();
    std::vector<double> first = Request(data, Prime(36));
    std::vector<double> second = Request(data, Prime(36));
    EXPECT_EQ(GetIllumCacheComputations() - before, 1) << "the second equal request computes nothing";
    EXPECT_EQ(first, second);
    EXPECT_DOUBLE_EQ(first[0], 1.0) << "no gain at the centre";
    EXPECT_GT(first[2000], first[1000]) << "the gain grows outwards";

    std::vector<double> otherAperture = Request(data, Prime(60));
    EXPECT_EQ(GetIllumCacheComputations() - before, 2) << "the aperture byte is part of the key";
    EXPECT_NE(otherAperture, first);
    // Halving the step with the same count doubles the reach from 45 to 90 mm, so the earlier
    // curve cannot be reused.
    Request(data, Prime(60), 4500, 50);
    EXPECT_EQ(GetIllumCacheComputations() - before, 3) << "so is the step";
}

TEST_F(IllumCacheTest, ContinuesTheCurvePastTheLastKnot)
{
    // Aperture 60: the last knot lies at 34 mm, so 35 filtered samples; 4500 at step 100
    // reach 45 mm, which the straight continuation (plus one thousandth) covers.
    CLcacLensData data;
    std::vector<double> curve = Request(data, Prime(60));
    bool noData = false;
    int32_t count = 0;
    const uint8_t* positions = nullptr;
    const uint16_t* values = nullptr;
    ASSERT_TRUE(data.GetIlluminationCurve(Prime(60).state, noData, count, positions, values));
    ASSERT_EQ(count, 35);
    // These must equal the weights the request itself used, or the samples below would not match.
    // They add up to 1.
    const double weights[4] = {0.7, 0.2, 0.06, 0.04};
    data.FilterIlluminationCurve(4, weights);
    const double* f = data.GetFilteredCurve();
    // Slope per millimetre over the last interval. At 40 mm the continuation is f[34] + 6 * d + 1,
    // in thousandths of gain.
    const double d = f[34] - f[33];
    for (int mm : {20, 34}) // the spline runs through the filtered samples
        EXPECT_NEAR(curve[size_t(mm * 100)], f[mm] * 0.001, 1e-12) << mm;
    // Past 2.0 the default knee softens the gain.
    for (int mm : {35, 40, 44})
        EXPECT_NEAR(curve[size_t(mm * 100)], LimitIlluminationGain((f[34] + (mm - 34) * d + 1) * 0.001, 2, 4), 1e-12)
            << mm;
}

TEST_F(IllumCacheTest, FlatWithoutFallOffData)
{
    CLcacLensData data;
    LensBytes extension = Prime(36);
    extension.id.bytes[4] = 13;  // the setup without fall-off data
    std::vector<double> curve = Request(data, extension, 100, 10);
    EXPECT_TRUE(std::all_of(curve.begin(), curve.end(), [](double g) { return g == 1.0; }));

    // No lens was looked up on this object, and the request must still fill the whole buffer with
    // 1.
    CLcacLensData notFound;
    std::vector<double> flat(50, -1.0);
    notFound.GetIllumination(extension.state, extension.id, 50, 10, flat.data());
    EXPECT_TRUE(std::all_of(flat.begin(), flat.end(), [](double g) { return g == 1.0; }));
}

TEST_F(IllumCacheTest, GainLimitKeys)
{
    // Knots up to a gain of 4: with the knee at 3 and a maximum below it, the maximum becomes
    // 3.00001 and nothing passes it.
    Install(Tables({Lens(1, 80, 80, 80,
                         {FocusStep(5, {SetupRecord(0, 0, 0, 0, {Tagged(1)}, {Illum(36, {10, 20}, {2500, 4000})})})}),
                    EmptyLens()}));
    CLcacLensData data;
    // Knee and maximum both lie above the largest gain of 4, so this curve comes out unlimited and
    // serves as the reference.
    gDebugManager->SetValue("LCMaxGainLo", false, 10);
    gDebugManager->SetValue("LCMaxGainHi", false, 20);
    const std::vector<double> unlimited = Request(data, Prime(36), 2000, 100);
    // Only the keys differ from the request before, so a curve cached under the old limits must
    // not come back unchanged.
    gDebugManager->SetValue("LCMaxGainLo", false, 3);
    gDebugManager->SetValue("LCMaxGainHi", false, 2.5);
    const std::vector<double> curve = Request(data, Prime(36), 2000, 100);
    gDebugManager->RemoveKey("LCMaxGainLo", false);
    gDebugManager->RemoveKey("LCMaxGainHi", false);
    // Makes sure the limit has something to act on; otherwise the else branch below might never
    // run.
    ASSERT_GT(*std::max_element(unlimited.begin(), unlimited.end()), 3.5);
    for (size_t i = 0; i < curve.size(); ++i) {
        if (unlimited[i] <= 3.0)
            ASSERT_EQ(curve[i], unlimited[i]) << "below the knee the gain stays, sample " << i;
        else
            ASSERT_LE(curve[i], 3.00001 + 1e-12) << i;
    }
    // The knee is only 0.00001 wide here, so gains from about 3.00002 upwards sit at the maximum
    // itself.
    EXPECT_NEAR(*std::max_element(curve.begin(), curve.end()), 3.00001, 1e-9);
}

TEST_F(IllumCacheTest, ASmoothingKeyTurnsCachingOffForTheRun)
{
    CLcacLensData data;
    gDebugManager->SetValue("LCFilter0", false, 0.7);
    const int64_t before = GetIllumCacheComputations();
    Request(data, Prime(36));
    // The key is gone before the next two equal requests. Were caching to resume, the second would
    // be a hit and the total 2 instead of 3.
    gDebugManager->RemoveKey("LCFilter0", false);
    Request(data, Prime(36));
    Request(data, Prime(36));
    EXPECT_EQ(GetIllumCacheComputations() - before, 3) << "once set, every request computes";
}

TEST_F(IllumCacheTest, AHandedOverLockIsUsedAndTheFirstStays)
{
    class CCountingMutex : public CXMutex {
    public:
        // The count lives in the test, because ownership of the mutex passes to the cache.
        explicit CCountingMutex(int& locks) : locks_(locks) {}
        bool Lock(bool) override
        {
            ++locks_;
            return inner_.Lock(true);
        }
        int Unlock() override { return inner_.Unlock(); }

    private:
        int& locks_;
        CMutexMac inner_;
    };
    int first = 0, second = 0;
    SetIllumCacheMutex(std::make_unique<CCountingMutex>(first));
    // Handed over before any request, yet it must not replace the first: the single request locks
    // that one once and this one never.
    SetIllumCacheMutex(std::make_unique<CCountingMutex>(second));
    CLcacLensData data;
    Request(data, Prime(36));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
}
