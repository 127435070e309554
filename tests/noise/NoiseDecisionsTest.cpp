// The rules of the noise decision layer, as tables over the sensor types and the edge
// values the rules turn on.

#include "processing/noise/NoiseInterface.h"

#include "noise/NoiseTestFixture.h"
#include "processing/bayernr/BayerNoiseReduction.h"
#include "processing/hotpixels/HotPixelNr.h"
#include "support/DebugKeys.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using lgtest::LogContains;
using lgtest::ScopedKey;
using lgtest::ScopedKeys;

// NaN compares unequal to every number, itself included, so a range check written as a plain
// comparison can let it through. The tests feed it in as an input and expect a finite default
// back.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One row per sensor type 0..20 (20 lies outside the known types).
struct sTypeRow {
    // The threshold itself still counts as short: type 12 at 130 ms is not long, at 130.5 ms it
    // is. Raw bit 33 changes the value for types 12, 14 and 16 only, from 130 to 499.
    double longOff, longOn;  // long-integration threshold without and with raw bit 33
    // Also serves as the expected result of GetSkip1stBayerPass at bias 0, so the two rules have
    // to agree for each type in the table.
    bool sqrt;
    bool dark;          // GetDarkInterpolation(t 100, G 1, B 10, T 20)
    bool multiShot;     // GetMSHotPixNr(t 100, G 1, T 10)
    double ridge;       // GetMaxRidgeContrib(bias 0)
    // With dg 2 and G 8 the results are told apart by value: 8 equals G, 2 equals dg and kS8 is
    // the square root of G. Equal inputs would hide which rule a type follows.
    double sensorGain;  // GetHotPixSensorGain(dg 2, G 8)
    double minBsd;      // GetMinimalBSdEstimate(t 0, ag 4, shots 1)
    // Where a logarithm appears it is ln 100, from the integration time of 100 passed in the call.
    // A change to that argument needs new expected values here.
    double maxNoise;    // GetMaximalNoiseLevEstimate(t 100, ag 2)
    bool bayer2;        // UseAdditionalBayerPass(bias 0)
    bool rgbNr;         // UseRgbNr(s 1, x 1, ag 8, iso 7)
};

// std::log and std::sqrt may run at start-up, and variables in one source file are initialised in
// the order they are defined. Both constants therefore have to stay above kTypes, whose rows are
// computed from them.
const double kLn100 = std::log(100.0);
const double kS8 = std::sqrt(8.0);

// The index is the sensor type and a row holds no type of its own, so inserting or moving a row
// silently shifts the expectations of those after it. The last row states what an unknown type
// gets: the 3999 threshold, no dark interpolation and no multi-shot hot pixel pass.
const sTypeRow kTypes[21] = {
    /* 0 */ {3999, 3999, false, true, true, 1, 8, 20, 160, false, false},
    /* 1 */ {3999, 3999, false, true, true, 1, 8, 20, 160, false, false},
    /* 2 */ {3999, 3999, false, true, true, 1, 8, 20, 160, false, false},
    /* 3 */ {3999, 3999, false, true, true, 1, 8, 20, 160, false, false},
    /* 4 */ {3999, 3999, false, true, true, 1, 8, 20, 160, false, false},
    /* 5 */ {3999, 3999, false, true, true, 1, 8, 20, 160, false, false},
    /* 6 */ {3999, 3999, false, true, true, 1, 8, 26, 160, false, false},
    /* 7 */ {3999, 3999, false, true, true, 1, 8, 20, 160, false, false},
    /* 8 */ {3999, 3999, false, true, true, 2, 8, 19, 160, false, false},
    /* 9 */ {3999, 3999, false, true, true, 2, 8, 19, 160, false, false},
    /* 10 */ {3999, 3999, false, true, true, 1, 8, 20, 160, false, false},
    /* 11 */ {3999, 3999, false, false, false, 2, 8, 20, 5 * kLn100 + 20, false, false},
    /* 12 */ {130, 499, false, true, true, 2, 8, 20, 160, false, false},
    /* 13 */ {3999, 3999, false, false, false, 2, 8, 20, 5 * kLn100 + 20, false, false},
    /* 14 */ {130, 499, false, true, true, 2, 8, 20, 160, false, false},
    /* 15 */ {3999, 3999, true, false, false, 2, 2, 6.4, 5 * kLn100 + 4, true, true},
    /* 16 */ {130, 499, false, true, true, 2, 8, 20, 160, false, false},
    /* 17 */ {3999, 3999, true, false, false, 2, 2, 6.4, 5 * kLn100 + 4, true, true},
    /* 18 */ {3999, 3999, true, false, false, 1, kS8, 20, 16 * kLn100 + 32, true, true},
    /* 19 */ {3999, 3999, true, false, false, 1, kS8, 28, 7 * kLn100 + 4, true, false},
    /* 20 */ {3999, 3999, false, false, false, 1, 8, 20, 7 * kLn100 + 1, false, false},
};

// Runs the rules with one fixed set of inputs for all types, so differences between rows come from
// the type alone. The edges within a rule are covered by the later tests.
TEST(NoiseDecisions, RulesPerSensorType)
{
    // The upper bound is inclusive and matches the 21 rows. Going to 20 is also what produces the
    // "unknown ccd type 20" messages checked after the loop.
    for (int32_t type = 0; type <= 20; ++type) {
        const sTypeRow& r = kTypes[type];
        SCOPED_TRACE("sensor type " + std::to_string(type));
        EXPECT_EQ(CNoiseInterface::GetLongIntegrationThreshold(type, false), r.longOff);
        EXPECT_EQ(CNoiseInterface::GetLongIntegrationThreshold(type, true), r.longOn);
        EXPECT_EQ(CNoiseInterface::UseSqrtNr(type), r.sqrt);
        EXPECT_EQ(CNoiseInterface::GetSkip1stBayerPass(0, type, 5), r.sqrt) << "the square-root types skip it";
        EXPECT_EQ(CNoiseInterface::GetDarkInterpolation(type, 100, 1, 10, 20), r.dark);
        EXPECT_EQ(CNoiseInterface::GetMSHotPixNr(100, 1, 10, type), r.multiShot);
        EXPECT_EQ(CNoiseInterface::GetMaxRidgeContrib(type, 0, 100, 1, 10, 20), r.ridge);
        // The expectation for types 18 and 19 is a computed square root, so the comparison allows
        // a few units in the last place. Sums with logarithms further down get a fixed tolerance
        // of 1e-9 instead.
        EXPECT_DOUBLE_EQ(CNoiseInterface::GetHotPixSensorGain(2, 8, type), r.sensorGain);
        EXPECT_DOUBLE_EQ(CNoiseInterface::GetMinimalBSdEstimate(0, 4, type, 1), r.minBsd);
        EXPECT_NEAR(CNoiseInterface::GetMaximalNoiseLevEstimate(100, 2, type), r.maxNoise, 1e-9);
        EXPECT_EQ(CNoiseInterface::UseAdditionalBayerPass(0, type), r.bayer2);
        // Reset for each type, so a value left by the previous one cannot satisfy the check below.
        // The gain is expected even where UseRgbNr returns false: type 9 is refused, yet 7 must
        // have been stored.
        double gain = 0;
        EXPECT_EQ(CNoiseInterface::UseRgbNr(type, &gain, 1, 1, 8, 7), r.rgbNr);
        EXPECT_EQ(gain, type == 18 ? 8 : 7) << "type 18 takes the analog gain, the others the ISO gain";
    }
    // The messages are looked up once the loop is over, because type 20 is its last step. These
    // four functions still return a usable value for an unknown type and report it in the log.
    EXPECT_TRUE(LogContains("CNoiseInterface::GetDarkInterpolation() unknown ccd type 20"));
    EXPECT_TRUE(LogContains("CNoiseInterface::GetMSHotPixNr() unknown ccd type 20"));
    EXPECT_TRUE(LogContains("CNoiseInterface::GetMinimalBSdEstimate() unknown ccd type 20"));
    EXPECT_TRUE(LogContains("CNoiseInterface::GetMaximalNoiseLevEstimate() unknown ccd type 20"));
    EXPECT_TRUE(LogContains("CNoiseInterface::GetDarkInterpolation() UndefinedCCDType"));
}

TEST(NoiseDecisions, IntegrationTimesAndTheirThresholds)
{
    // A usable time is kept: 250 stays 250, and 1e7 is still accepted while 2e7 is not. Otherwise
    // the result is e + 125 if e is usable, so e 20 gives 145 and e 30 gives 155. If both fail, as
    // with 0 and 0 or two NaNs, the result is 1000. The pair 0.5 and 0.005 shows that small
    // positive numbers can be rejected too.
    struct sCase {
        double t, e, expected;
    } cases[] = {
        {0, 20, 145},           {0, 0, 1000},        {0.5, 0.005, 1000},   {250, 20, 250},
        {2e7, 30, 155},         {2e7, 2e6, 1000},    {2e7, 0.001, 1000},   {kNaN, 20, 145},
        {kNaN, kNaN, 1000},     {1e7, 5, 1e7},
    };
    for (const sCase& c : cases)
        EXPECT_EQ(CNoiseInterface::GetReliableIntegrationTime(c.t, c.e), c.expected) << c.t << " " << c.e;

    // The rows sit on both sides of the thresholds. With bit 33 the limit of type 12 moves from
    // 130 to 499, so 499 is short and 500 is long, and 131 ms is long for type 16 without the bit
    // but short for type 14 with it. Type 9 keeps 3999 either way.
    struct sLong {
        int32_t type;
        bool bit33;
        double t;
        bool expected;
    } longCases[] = {
        {12, false, 130, false}, {12, false, 130.5, true}, {12, true, 499, false}, {12, true, 500, true},
        {16, false, 131, true},  {14, true, 131, false},   {9, false, 3999, false}, {9, true, 4000, true},
    };
    for (const sLong& c : longCases)
        EXPECT_EQ(CNoiseInterface::IsLongIntegration(c.type, c.bit33, c.t), c.expected) << c.type << " " << c.t;
}

TEST(NoiseDecisions, CorrectedBlackSd)
{
    // In the first row 1500 is rejected and replaced by sqrt(2000) + 18, about 62.7. A reading of
    // 400 at the same time is kept, and 5 is raised to the low bound of 18. For type 12, ln 200 +
    // 10 is about 15.3, which beats the measured 12. Type 18 adds to a high reading instead of
    // replacing it: sqrt(6002) + 1500 is about 1577.5.
    struct sCase {
        const char* name;
        int32_t type;
        bool bit33;
        double B, t, dg, ag, expected;
    } cases[] = {
        {"type 9 too high above 2000 ms", 9, false, 1500, 3000, 1, 1, std::sqrt(2000.0) + 18},
        {"type 9 below 1000 kept", 9, false, 400, 3000, 1, 1, 400},
        {"type 9 below the low bound", 9, false, 5, 100, 1, 1, 18},
        {"type 12 low bound 10", 12, false, 4, 100, 1, 1, 10},
        {"type 12 adds ln 2t", 12, false, 12, 100, 1, 1, std::max(12.0, std::log(200.0) + 10)},
        {"type 15 ignores the low bound", 15, false, 2, 100, 1, 1, 2},
        {"type 18 high BSD keeps its own", 18, false, 1500, 3000, 1, 1, std::sqrt(2.0 * 3001) + 1500},
    };
    for (const sCase& c : cases)
        EXPECT_NEAR(CNoiseInterface::GetCorrectedBlackStandardDeviation(c.type, c.bit33, c.B, c.t, c.dg, c.ag),
                    c.expected, 1e-9)
            << c.name;
    // Created after the table has run, so the rows above use the built-in low bounds. The key
    // replaces the bound of 18 for type 9 and is scaled by the analog gain: 7 x 3 = 21, which
    // lifts the reading of 5.
    ScopedKey low("blackLow", 7);
    EXPECT_EQ(CNoiseInterface::GetCorrectedBlackStandardDeviation(9, false, 5, 100, 1, 3), 21) << "blackLow x ag";
}

TEST(NoiseDecisions, BlackSdEstimateAndItsCaps)
{
    // data() of an empty vector may be null, so the row without values passes the address of this
    // number together with a count of 0. The result then has to come from the count, not from the
    // pointer.
    const double zero = 0;
    // Type 9 is estimated as 19 + t / 320, which is 19.3125 at 100 ms. The estimate replaces a
    // missing or zero reading, and also a mean above the cap for that time. The cap grows with
    // time: 200 is refused at 3999 ms, where it is 128, but kept at 5000 ms, where it is 256. 600
    // is refused at 10000 ms in favour of 50.25, while 1000 passes at 20000 ms under the cap of
    // 1024.
    struct sCase {
        const char* name;
        std::vector<double> values;
        int32_t type;
        double t, ag, expected;
    } cases[] = {
        {"one value of 0: the estimate", {0}, 9, 100, 1, 19 + 100 / 320.0},
        {"type 18 multiplies it by 64", {0}, 18, 100, 1, 64 * (10 + 100 / 1000.0)},
        {"no values", {}, 9, 100, 1, 19 + 100 / 320.0},
        {"plausible mean", {90, 110}, 9, 100, 1, 100},
        {"above 128 at 3999 ms", {200}, 9, 3999, 1, 19 + 3999 / 320.0},
        {"256 from 4000 ms", {200}, 9, 5000, 1, 200},
        {"512 up to 16000 ms", {600}, 9, 10000, 1, 19 + 10000 / 320.0},
        {"1024 above", {1000}, 9, 20000, 1, 1000},
    };
    for (const sCase& c : cases)
        EXPECT_DOUBLE_EQ(CNoiseInterface::GetBlackSd(c.values.empty() ? &zero : c.values.data(),
                                                     int32_t(c.values.size()), c.type, 1, true, 10, c.t, c.ag, -274),
                         c.expected)
            << c.name;
    // Both messages come from rows of the table: the first from type 18 with a reading of 0, the
    // second from the 200 refused at 3999 ms. A faked value therefore leaves a trace in the log.
    EXPECT_TRUE(LogContains("Warning! BSD=0 Sensor=18"));
    EXPECT_TRUE(LogContains("blackSDmax=128 - faking BSD to"));
}

TEST(NoiseDecisions, SignShiftAndRgbNoise)
{
    // Gains of 3 and 3 give no shift by themselves, so those rows show which other input turns it
    // on. The "forced off" row uses gains of 2 instead, which would otherwise shift, so that its
    // key has something to override. With both force keys set, ForceSignShift has the last word.
    struct sCase {
        const char* name;
        std::vector<std::pair<const char*, double>> keys;
        double g, dg;
        int32_t hr, channels;
        bool expected;
    } cases[] = {
        {"low gain", {}, 2, 3, 0, 1, true},
        {"high gains", {}, 3, 3, 0, 1, false},
        {"highlight recovery", {}, 3, 3, 1, 1, true},
        {"RGB data", {}, 3, 3, 0, 3, true},
        {"RGB data refused", {{"ForceNoSignShiftRGB", 1}}, 3, 3, 0, 3, false},
        {"forced off", {{"ForceNoSignShift", 1}}, 2, 2, 0, 1, false},
        {"forced on wins", {{"ForceSignShift", 1}, {"ForceNoSignShift", 1}}, 3, 3, 0, 1, true},
    };
    for (const sCase& c : cases) {
        // Lives for one pass of the loop, so the keys of one row do not reach the next.
        ScopedKeys keys(c.keys);
        EXPECT_EQ(CNoiseInterface::GetSignShift(c.g, c.dg, c.hr, c.channels), c.expected) << c.name;
    }
    // The gain pointer is optional, and null is accepted when the caller wants only the decision.
    EXPECT_FALSE(CNoiseInterface::UseRgbNr(15, nullptr, 1, 1, 1, 6)) << "gain 6 is not above 6";
    {
        // An ISO gain of 7 is just above the limit, so the key is what turns the answer to false.
        // The block ends its life before the opposite key is set below.
        ScopedKey no("NoRgbNr", 1);
        EXPECT_FALSE(CNoiseInterface::UseRgbNr(15, nullptr, 1, 1, 1, 7));
    }
    // Type 9 is refused in the type table and the gain of 1 is below the limit, so only the key
    // can make this true.
    ScopedKey force("ForceRgbNr", 1);
    EXPECT_TRUE(CNoiseInterface::UseRgbNr(9, nullptr, 1, 1, 1, 1));
}

TEST(NoiseDecisions, HotPixelEdges)
{
    // A quiet type-15 capture skips hot pixels at bias 0, not at bias 1.
    EXPECT_TRUE(CNoiseInterface::GetSkipHotPixNr(0, 15, 30, 1, 1, 2));
    EXPECT_FALSE(CNoiseInterface::GetSkipHotPixNr(1, 15, 30, 1, 1, 2));
    // Types 11 and 13 get a third pass only with "65Vfix".
    for (int32_t type : {11, 13}) {
        // Runs before the key exists. On the second pass, for type 13, it also relies on the key
        // from type 11 having been undone at the end of the loop body.
        EXPECT_FALSE(CNoiseInterface::Use3PassHotPixNr(10, type, 20000, 20, 1000));
        ScopedKey fix("65Vfix", 1);
        EXPECT_TRUE(CNoiseInterface::Use3PassHotPixNr(10, type, 20000, 20, 1000));
    }
    // The SD factor never drops below 2, however long the integration.
    for (int32_t type = 0; type <= 20; ++type)
        for (double t : {1.0, 4000.0, 1e5, 1e7})
            for (bool three : {false, true})
                EXPECT_GE(CNoiseInterface::GetSDFact(type, false, t, three), 2) << type << " " << t;
    // The starting point of the factor for type 9. It falls with longer times and has reached its
    // floor of 2 at four times the 3999 threshold, as HotPixelRules checks.
    EXPECT_EQ(CNoiseInterface::GetSDFact(9, false, 0, false), 4);
    // Bias 9 and more: a second pass and twin detection for every type, but no second pass
    // in a low-resolution run or against a force key.
    lgtest::sCapture full;
    // Built before the mode is changed, because the same capture is then reused for the
    // low-resolution object. Moving this below the assignment would give two low-resolution
    // objects.
    auto fullRes = lgtest::MakeNoise(full);
    full.mode = CNoiseInterface::kModeLowRes | CNoiseInterface::kModeBayer;
    auto lowRes = lgtest::MakeNoise(full);
    // The values besides the bias are mild, so the bias of 9 alone brings the second pass. At bias
    // -9 twin detection stays off even with a time of 1e5 and both gain and black SD at 100, so a
    // strong negative bias outweighs the image values.
    for (int32_t type = 0; type <= 20; ++type) {
        EXPECT_TRUE(fullRes->UseAdditionalHotPixPass(9, type, 10, 1, 1, 1)) << type;
        EXPECT_FALSE(lowRes->UseAdditionalHotPixPass(9, type, 10, 1, 1, 1)) << type;
        EXPECT_TRUE(CNoiseInterface::GetDetectTwinClusters(type, 10, false, 1, 1, 20, 9)) << type;
        EXPECT_FALSE(CNoiseInterface::GetDetectTwinClusters(type, 1e5, false, 100, 100, 20, -9)) << type;
    }
    // fullRes was built before these keys were set and still obeys them, so the keys are read when
    // the rule is called and not stored at construction. Both calls returned true for type 9 in
    // the loop above.
    ScopedKeys keys({{"No2PassHotNr", 1}, {"forceNoDetectTwin", 1}});
    EXPECT_FALSE(fullRes->UseAdditionalHotPixPass(9, 9, 10, 1, 1, 1));
    EXPECT_FALSE(CNoiseInterface::GetDetectTwinClusters(9, 10, false, 1, 1, 20, 9));
}

TEST(NoiseDecisions, PreviewHotPixelPasses)
{
    // The factor does not fall steadily with the number of passes: -1 stands for no pass, one pass
    // uses 4 and two use 2. Three is outside the expected range, yields 3 and is reported in the
    // log.
    struct sCase {
        int32_t passes;
        double expected;
    } factors[] = {{0, -1}, {1, 4}, {2, 2}, {3, 3}};
    for (const sCase& c : factors)
        EXPECT_EQ(CNoiseInterface::GetPreviewHotSdFact(c.passes), c.expected) << c.passes;
    EXPECT_TRUE(LogContains("CNoiseInterface::GetPreviewHotSdFact() previewHotPix=3"));
    // At the same 100 ms and bias 0, type 12 gets two passes here while type 9 gets one two lines
    // below. The call with bias 10 repeats that type 9 call with nothing else changed, so the
    // second pass there is due to the bias.
    EXPECT_EQ(CNoiseInterface::GetPreviewHotPix(100, 1, 1, 10, 0, 12), 2);
    EXPECT_EQ(CNoiseInterface::GetPreviewHotPix(100, 1, 1, 60, 0, 11), 2);
    EXPECT_EQ(CNoiseInterface::GetPreviewHotPix(100, 1, 1, 10, 0, 9), 1);
    EXPECT_EQ(CNoiseInterface::GetPreviewHotPix(100, 1, 1, 10, 10, 9), 2) << "bias above 9";
    EXPECT_EQ(CNoiseInterface::GetPreviewHotPix(200, 1, 1, 10, 0, 18), 2) << "t above 140";
}

TEST(NoiseDecisions, NumbersThatAreNotNumbersGiveTheDefaults)
{
    // Every number set here is unusable as a measurement: NaN, a negative gain or a zero
    // sensitivity. The constructor's results are checked, so this covers the defaults as they work
    // together and not one rule at a time.
    lgtest::sCapture c;
    c.iso = kNaN;
    c.analog = -3;
    c.sensitivity = 0;
    c.integration = kNaN;
    c.exposure = kNaN;
    c.blackSd = kNaN;
    c.temperature = kNaN;
    // The list mixes types from different rule groups with 20 and -4, which lie outside the known
    // range. The capture is reused and only its type changes.
    for (int32_t type : {0, 9, 12, 15, 18, 19, 20, -4}) {
        c.type = type;
        auto noise = lgtest::MakeNoise(c);
        EXPECT_EQ(noise->fDigitalGain, 1) << type;
        EXPECT_EQ(noise->fTotalGain, 1) << type;
        // The same 1000 that GetReliableIntegrationTime gives when both the time and the exposure
        // are NaN.
        EXPECT_EQ(noise->fIntegrationTime, 1000) << type;
        // Only finiteness is asked for, since the corrected value and the noise level depend on
        // the type. A NaN that slipped past one rule would spread through the arithmetic into
        // these fields.
        EXPECT_TRUE(std::isfinite(noise->fCorrectedBlackSd)) << type;
        EXPECT_TRUE(std::isfinite(noise->fNoiseLevel)) << type;
        // A capture may have no hot pixel pass, so a null result is allowed and only skips the two
        // checks. The pointer is not deleted here.
        if (CHotPixelNr* hot = noise->GetHotPixPass(0)) {
            EXPECT_TRUE(std::isfinite(hot->fSdFactUpper)) << type;
            EXPECT_TRUE(std::isfinite(hot->fSensorGain)) << type;
        }
    }
}

TEST(NoiseDecisions, DcbLevelAndOtherOfferedRules)
{
    // The first two calls differ only in their first argument: 0 gives level 1 and -5 lowers it to
    // 0.
    EXPECT_EQ(CNoiseInterface::GetDcbNrLevel(0, 6, 120, 1, 0, 0), 1);
    EXPECT_EQ(CNoiseInterface::GetDcbNrLevel(-5, 6, 120, 1, 0, 0), 0);
    EXPECT_EQ(CNoiseInterface::GetDcbNrLevel(9, 9, 0, 0, 0, 100), 1) << "clamped to 1";
    EXPECT_EQ(CNoiseInterface::GetDcbNrLevel(0, 12, 20, 0, 0, 9000), 1);
    // 50 is the first value of the newer generation and 49 still gives 0, so the pair pins the
    // boundary.
    EXPECT_EQ(CNoiseInterface::GetBackGeneration(50), 2);
    EXPECT_EQ(CNoiseInterface::GetBackGeneration(49), 0);
    EXPECT_EQ(CNoiseInterface::GetLongIntegrationFactor(8000, 9, false, true), 1.5);
    // For type 12 the factor drops from 1.5 at 100 ms to 1.2 at 200 ms; its long-integration
    // threshold of 130 lies between the two times.
    EXPECT_EQ(CNoiseInterface::GetLongIntegrationFactor(100, 12, false, false), 1.5);
    EXPECT_EQ(CNoiseInterface::GetLongIntegrationFactor(200, 12, false, false), 1.2);
}

TEST(NoiseDecisions, NoiseLevel)
{
    // With B 100 and ag 1 the older formula gives 3 ln 100 + 30, about 43.8, and the newer one 4
    // ln 71 + 30, about 47.1. Type 16 scales the first to about 61.3. For type 11 the same 43.8
    // exceeds its maximum of 5 ln 100 + 20, about 43.0, and is cut to that. A reading below 30 x
    // ag is returned unchanged, which is why B 20 gives 20.
    struct sCase {
        const char* name;
        double B, dg, ag;
        int32_t shots, back, type;
        bool preview;
        double expected;
    } cases[] = {
        {"below 30 x ag: the BSD", 20, 1, 1, 1, 10, 9, false, 20},
        {"older backs: 3 ln B + 30 ag", 100, 1, 1, 1, 10, 9, false, 3 * std::log(100.0) + 30},
        {"newer backs: 4 ln(B - 30 ag + 1) + 30 ag", 100, 1, 1, 1, 60, 9, false, 4 * std::log(71.0) + 30},
        {"type 16 times 1.4", 100, 1, 1, 1, 10, 16, false, 1.4 * (3 * std::log(100.0) + 30)},
        {"six shots times 1.5", 200, 1, 1, 6, 10, 9, false, 1.5 * (3 * std::log(200.0) + 30)},
        {"truncated to the estimate", 100, 1, 1, 1, 10, 11, false, 5 * std::log(100.0) + 20},
        {"square-root types keep the BSD", 40, 1, 1, 1, 10, 15, false, 40},
        {"type 18 preview: a third", 30, 1, 1, 1, 10, 18, true, 10},
    };
    for (const sCase& c : cases)
        EXPECT_NEAR(CNoiseInterface::GetNoiseLevel(c.B, c.dg, c.ag, 100, 100, c.shots, c.back, c.type, c.preview, 1),
                    c.expected, 1e-9)
            << c.name;
    // Left by the type 11 row, whose level is cut to the maximum.
    EXPECT_TRUE(LogContains("GetNoiseLevel truncating noiselevel ("));
}

TEST(NoiseDecisions, OmitBayerPass)
{
    // One capture is changed step by step, and each object is built right after the mode it needs
    // is set. The order of these lines decides what full, lowBayer and lowOnly stand for.
    lgtest::sCapture c;
    auto full = lgtest::MakeNoise(c);
    c.mode = CNoiseInterface::kModeLowRes | CNoiseInterface::kModeBayer;
    auto lowBayer = lgtest::MakeNoise(c);
    c.mode = CNoiseInterface::kModeLowRes;
    auto lowOnly = lgtest::MakeNoise(c);
    // The first type 15 row is the quiet case that may omit the pass; the next three change one
    // input each and lose it. BSD 3 is still quiet and 3.1 is not. For type 18 the product
    // decides: 1000 x 1 stays below 2000, 1000 x 3 does not. Without the Bayer flag the pass is
    // omitted even at high gains and a BSD of 300. The noise pointers are borrowed from the three
    // objects above, which outlive the table.
    struct sCase {
        const char* name;
        const CNoiseInterface* noise;
        int32_t bias, type;
        bool nonLinear;
        double t, dg, ag, bsd;
        bool expected;
    } cases[] = {
        {"quiet type 15", full.get(), 0, 15, false, 500, 1, 1, 3, true},
        {"type 15 with non-linear gain", full.get(), 0, 15, true, 500, 1, 1, 3, false},
        {"type 15 at BSD 3.1", full.get(), 0, 15, false, 500, 1, 1, 3.1, false},
        {"type 15 at bias 1", full.get(), 1, 15, false, 500, 1, 1, 3, false},
        {"type 9 at full resolution", full.get(), 0, 9, false, 500, 1, 1, 3, false},
        {"low resolution without the Bayer flag", lowOnly.get(), 0, 9, false, 5000, 8, 8, 300, true},
        {"type 9 short at low resolution", lowBayer.get(), 0, 9, false, 1000, 1, 1, 20, true},
        {"type 9 long at low resolution", lowBayer.get(), 0, 9, false, 3000, 1, 1, 20, false},
        {"type 12 short at low resolution", lowBayer.get(), 0, 12, false, 1000, 1, 1, 20, true},
        {"type 18 t x ag below 2000", lowBayer.get(), 0, 18, false, 1000, 1, 1, 20, true},
        {"type 18 t x ag above 2000", lowBayer.get(), 0, 18, false, 1000, 1, 3, 20, false},
        {"type 15 low resolution", lowBayer.get(), 0, 15, false, 1000, 1, 10, 20, true},
        {"type 15 low resolution, ag 40", lowBayer.get(), 0, 15, false, 100, 1, 40, 20, false},
    };
    for (const sCase& k : cases)
        EXPECT_EQ(k.noise->GetOmitBayerPass(k.bias, k.type, k.nonLinear, k.t, k.dg, k.ag, k.bsd), k.expected) << k.name;
    // Repeats the first row, which was true, so the change to false comes from the key.
    ScopedKey force("ForceNr", 1);
    EXPECT_FALSE(full->GetOmitBayerPass(0, 15, false, 500, 1, 1, 3));
}

TEST(NoiseDecisions, HotPixelRules)
{
    lgtest::sCapture c;
    auto noise = lgtest::MakeNoise(c);
    using N = CNoiseInterface;
    // The second-pass rule depends on the mode of the object, as HotPixelEdges shows with its
    // low-resolution run, so it is called on an instance. The other rules need only their
    // arguments and are called through the class.
    const N& n = *noise;
    // The rules run while the table is being built, so a failure reports just the row's name. Many
    // rows come in pairs around a product limit. For type 11, 4000 x 3841 is enough for a second
    // pass and 4000 x 3839 is not, so the limit lies near 15.36 million. For type 12, 1001 x 2
    // passes and 999 x 2 fails, around 2000; for type 16 the same happens around 200. The types 18
    // and 19 rows use 3002 and 1002, just over their limits.
    struct sCase {
        const char* name;
        bool value;
        bool expected;
    } cases[] = {
        // UseOldMinMaxNr (bias, type, stored t, dg, B, ag)
        {"old min/max: bias 10", N::UseOldMinMaxNr(10, 0, 1, 1, 1), true},
        {"old min/max 6", N::UseOldMinMaxNr(6, 6, 4000, 8, 81), true},
        {"old min/max 6 at 3999 ms", N::UseOldMinMaxNr(6, 6, 3999, 8, 81), false},
        {"old min/max 8 by its product rule", N::UseOldMinMaxNr(1, 8, 15000, 1.5, 70), true},
        {"old min/max 8 at bias 0", N::UseOldMinMaxNr(0, 8, 15000, 1.5, 70), false},
        {"old min/max 9 low gain", N::UseOldMinMaxNr(6, 9, 4000, 1, 63), true},
        {"old min/max 9 low gain, B 62", N::UseOldMinMaxNr(6, 9, 4000, 1, 62), false},
        {"old min/max 11", N::UseOldMinMaxNr(1, 11, 16000, 1, 353), true},
        {"old min/max 18 above 140 ms", N::UseOldMinMaxNr(-10, 18, 141, 1, 1), true},
        {"old min/max 19 above ag 8", N::UseOldMinMaxNr(-10, 19, 140, 1, 1, 9), true},
        {"old min/max 18 at bias -11", N::UseOldMinMaxNr(-11, 18, 141, 1, 1), false},
        {"old min/max 12", N::UseOldMinMaxNr(5, 12, 1e6, 100, 1000), false},
        // Use3PassHotPixNr (bias, type, stored t, dg, B)
        {"three passes 12 at bias 10", N::Use3PassHotPixNr(10, 12, 5001, 2, 1), true},
        {"three passes 12 at bias 0", N::Use3PassHotPixNr(0, 12, 5001, 2, 1), false},
        {"three passes 14 high gain", N::Use3PassHotPixNr(0, 14, 2200, 16, 1), true},
        {"three passes 16", N::Use3PassHotPixNr(0, 16, 100, 9, 3), true},
        {"three passes 16 at bias -1", N::Use3PassHotPixNr(-1, 16, 100, 9, 3), false},
        {"three passes never for 15", N::Use3PassHotPixNr(10, 15, 1e6, 100, 1000), false},
        {"three passes never for 9", N::Use3PassHotPixNr(10, 9, 1e6, 100, 1000), false},
        // UseAdditionalHotPixPass (bias, type, stored t, dg, ag, B)
        {"second pass 6", n.UseAdditionalHotPixPass(1, 6, 4000, 8, 1, 101), true},
        {"second pass 11", n.UseAdditionalHotPixPass(0, 11, 4000, 1, 1, 3841), true},
        {"second pass 11 below t x B", n.UseAdditionalHotPixPass(0, 11, 4000, 1, 1, 3839), false},
        {"second pass 12 by t x dg", n.UseAdditionalHotPixPass(0, 12, 1001, 2, 1, 1), true},
        {"second pass 12 below t x dg", n.UseAdditionalHotPixPass(0, 12, 999, 2, 1, 1), false},
        {"second pass 16 by t x dg", n.UseAdditionalHotPixPass(0, 16, 101, 2, 1, 1), true},
        {"second pass 16 below t x dg", n.UseAdditionalHotPixPass(0, 16, 99, 2, 1, 1), false},
        {"second pass 15 by gain", n.UseAdditionalHotPixPass(0, 15, 10, 1, 31, 1), true},
        {"second pass 15 long at ag 6", n.UseAdditionalHotPixPass(0, 15, 5000, 1, 6, 1), true},
        {"second pass 15 at ag 5", n.UseAdditionalHotPixPass(0, 15, 5000, 1, 5, 1), false},
        {"second pass 18 above 3000", n.UseAdditionalHotPixPass(0, 18, 1501, 1, 2, 1), true},
        {"second pass 19 above 1000", n.UseAdditionalHotPixPass(0, 19, 501, 1, 2, 1), true},
        {"second pass 15 with those values", n.UseAdditionalHotPixPass(0, 15, 501, 1, 2, 1), false},
        {"second pass 9", n.UseAdditionalHotPixPass(0, 9, 1e6, 100, 100, 1000), false},
        // GetNoCrossColorEstimation (type, t, G, bit33, B)
        {"no cross colour 8 at 3000", N::GetNoCrossColorEstimation(8, 3000, 1, false, 1), true},
        {"no cross colour 8 at 2999", N::GetNoCrossColorEstimation(8, 2999, 1, false, 1), false},
        {"no cross colour 11 at 2000", N::GetNoCrossColorEstimation(11, 2000, 1, false, 1), true},
        {"no cross colour 12 high noise", N::GetNoCrossColorEstimation(12, 500, 1, false, 401), true},
        {"no cross colour 12 low noise", N::GetNoCrossColorEstimation(12, 500, 1, false, 10), false},
        {"no cross colour 12 bit 33", N::GetNoCrossColorEstimation(12, 3000, 1, true, 10), false},
        {"no cross colour 12 bit 33 above 10000", N::GetNoCrossColorEstimation(12, 10001, 1, true, 10), true},
        {"no cross colour 15 long", N::GetNoCrossColorEstimation(15, 4000, 1, false, 1), true},
        {"no cross colour 15 by gain", N::GetNoCrossColorEstimation(15, 1000, 4.001, false, 1), true},
        {"no cross colour 18 at 500", N::GetNoCrossColorEstimation(18, 500, 1, false, 1), true},
        {"no cross colour 10 high gain", N::GetNoCrossColorEstimation(10, 100, 16, false, 1), true},
        {"no cross colour 20 quiet", N::GetNoCrossColorEstimation(20, 100, 1, false, 1), false},
        // GetDetectTwinClusters (type, t, bit33, G, B, T, bias)
        {"twins 8 long and bright", N::GetDetectTwinClusters(8, 4000, false, 5, 1, 20, 0), true},
        {"twins 8 long, low gain", N::GetDetectTwinClusters(8, 4000, false, 1, 1, 20, 0), false},
        {"twins 11 warm and noisy", N::GetDetectTwinClusters(11, 100, false, 1, 100, 31, 0), true},
        {"twins 15 warm", N::GetDetectTwinClusters(15, 1000, false, 1, 1, 21, 0), true},
        {"twins 16 without bit 33", N::GetDetectTwinClusters(16, 500, false, 1, 1, 20, 0), true},
        {"twins 16 with bit 33", N::GetDetectTwinClusters(16, 500, true, 1, 1, 20, 0), false},
        {"twins 18 above 250 ms", N::GetDetectTwinClusters(18, 251, false, 1, 1, 20, 0), true},
    };
    for (const sCase& k : cases)
        EXPECT_EQ(k.value, k.expected) << k.name;

    // The low noise weight includes its limit: G x B of 400 gives 0.35 and 401 gives 1.0. A long
    // time overrides this, since 300 at 8000 ms also gives 1.0. The SD factor of type 12 at its
    // threshold of 130 is 3 - 1 = 2, exactly the floor.
    struct sValue {
        const char* name;
        double value, expected;
    } values[] = {
        {"noise weight at G x B = 400", N::GetHotPixNoiseWeight(1, 400, 100, false, 9), 0.35},
        {"noise weight above 400", N::GetHotPixNoiseWeight(1, 401, 100, false, 9), 1.0},
        {"noise weight high gain, short", N::GetHotPixNoiseWeight(16, 10, 100, false, 9), 0.35},
        {"noise weight long", N::GetHotPixNoiseWeight(1, 300, 8000, false, 9), 1.0},
        {"mean difference three passes", N::GetHotPixAbsMeanDiffFactor(4, true), 2},
        {"mean difference dg 4", N::GetHotPixAbsMeanDiffFactor(4, false), 3},
        {"mean difference dg 16", N::GetHotPixAbsMeanDiffFactor(16, false), 2},
        {"SD factor 12 long", N::GetSDFact(12, false, 130, false), std::max(2.0, 3 - 1.0)},
        {"SD factor 11 three passes", N::GetSDFact(11, false, 0, true), 3},
        {"SD factor 9 at 4 x L", N::GetSDFact(9, false, 4 * 3999, false), 2},
        {"ridge 11 at bias 3", N::GetMaxRidgeContrib(11, 3, 1, 1, 1, 20), 1},
        {"ridge 0 at bias -3", N::GetMaxRidgeContrib(0, -3, 1, 1, 1, 20), 2},
    };
    for (const sValue& v : values)
        EXPECT_DOUBLE_EQ(v.value, v.expected) << v.name;
    // Set after both tables have been evaluated, so those results come from the rules alone. The
    // numbers are chosen apart from the normal ones: the first two calls below would give 2
    // without their keys.
    ScopedKeys keys({{"HotPixAbsMeanDiffFactor", 7}, {"HotNRSensorGain", 3}, {"MaxRidgeContrib", 5}});
    EXPECT_EQ(N::GetHotPixAbsMeanDiffFactor(4, true), 7);
    EXPECT_EQ(N::GetHotPixSensorGain(2, 8, 15), 3);
    EXPECT_EQ(N::GetMaxRidgeContrib(9, 0, 1, 1, 1, 20), 5);
}

TEST(NoiseDecisions, GpuHotPixelChoice)
{
    // The GPU default is narrower than the square-root group: types 18 and 19 belong to that group
    // but are not chosen here.
    for (int32_t type = 0; type <= 20; ++type)
        EXPECT_EQ(CNoiseInterface::UseGpuHotPixNr(type), type == 15 || type == 17) << type;
    {
        // Type 15 is chosen by default, so the key is what refuses it. The block removes the key
        // again before the enabling one is set for type 9, which is not chosen by default.
        ScopedKey off("NoGpuHotPixNr", 1);
        EXPECT_FALSE(CNoiseInterface::UseGpuHotPixNr(15));
    }
    ScopedKey on("GpuHotPixNr", 1);
    EXPECT_TRUE(CNoiseInterface::UseGpuHotPixNr(9));
}

}  // namespace
