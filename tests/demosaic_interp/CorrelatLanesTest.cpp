// The correlation kernels' vector lanes against their plain code: the green kernel's ratio
// sets and line measures of eight sites at once must be the plain measures of each site bit
// for bit, and so must the deciding colour kernel's ratio sets and the scores of its 14
// candidate lines, on inputs that reach the awkward values (all-zero areas whose measures are
// 0 / 0, groups at the `one` limit, values at the limits, ties, saturation, lone spikes,
// full-range noise); and the green pass and whole runs with the lanes must write what they
// write without them ("nosimd"), next to the Bayer buffer's edges too.

#include "processing/demosaic_interp/DemosaicCorrelat.h"

#include "core/foundation/PlatformUtilities.h"
#include "core/image/GenImage.h"
#include "processing/demosaic_interp/DemosaicCorrelatPrivate.h"
#include "support/DebugKeys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using correlat::sLaneMeasures;
using correlat::sMeasure;

enum class eScene {
    kNoise,
    kModerate,
    kZeros,
    kZerosWithSpots,
    kAtOne,
    kSaturated,
    kSaturatedCross,
    kSpike,
    kZonePlate,
    kFlat,
};

struct sScene {
    const char* name;
    eScene scene;
};

constexpr sScene kScenes[] = {
    {"full-range noise", eScene::kNoise},
    {"moderate noise", eScene::kModerate},
    {"all zeros", eScene::kZeros},
    {"zeros with spots", eScene::kZerosWithSpots},
    {"values around one", eScene::kAtOne},
    {"saturated", eScene::kSaturated},
    {"saturated greens", eScene::kSaturatedCross},
    {"lone spike", eScene::kSpike},
};

std::vector<uint16_t> Mosaic(eScene scene, int32_t w, int32_t h, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint16_t> m(size_t(w) * h);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const bool green = ((x ^ y) & 1) != 0;
            uint32_t v = 0;
            switch (scene) {
            case eScene::kNoise:
                v = rng() % 65536;
                break;
            case eScene::kModerate:
                v = (green ? 4000 : 2500) + rng() % 600;
                break;
            case eScene::kZeros:
                v = 0;
                break;
            case eScene::kZerosWithSpots:
                v = rng() % 11 == 0 ? 1000 + rng() % 30000 : 0;
                break;
            case eScene::kAtOne:
                v = rng() % 3;
                break;
            case eScene::kSaturated:
                v = 65535;
                break;
            case eScene::kSaturatedCross:
                v = green ? 65535 : 20000 + rng() % 100;
                break;
            case eScene::kSpike:
                v = x == w / 2 && y == h / 2 ? 65535 : 300;
                break;
            case eScene::kZonePlate: {
                // Rings that narrow toward the corners, through every direction.
                const double dx = x - w / 2.0, dy = y - h / 2.0;
                v = uint32_t(30000 + 29000 * std::cos(0.03 * (dx * dx + dy * dy))) / (green ? 1 : 2);
                break;
            }
            case eScene::kFlat:
                v = (green ? 5000 : 3000) + rng() % 3;
                break;
            }
            m[size_t(y) * w + x] = uint16_t(v);
        }
    return m;
}

// The first field of two measures whose bits differ, or "".
std::string Differs(const sMeasure& a, const sMeasure& b, int partners)
{
    auto same = [](double x, double y) { return std::memcmp(&x, &y, sizeof(double)) == 0; };
    const std::pair<const char*, bool> fields[] = {
        {"f", same(a.f, b.f)},
        {"estimate", same(a.estimate, b.estimate)},
        {"cv", same(a.cv, b.cv)},
        {"mean", same(a.mean, b.mean)},
        {"sd", same(a.sd, b.sd)},
        {"mismatch", same(a.mismatch, b.mismatch)},
        {"partnerCv", same(a.partnerCv, b.partnerCv)},
        {"bestPartner", a.bestPartner == b.bestPartner},
    };
    for (const auto& [name, ok] : fields)
        if (!ok)
            return name;
    for (int p = 0; p < partners; ++p) {
        if (!same(a.partnerMean[p], b.partnerMean[p]))
            return "partnerMean " + std::to_string(p);
        if (!same(a.partnerCvs[p], b.partnerCvs[p]))
            return "partnerCvs " + std::to_string(p);
    }
    return "";
}

bool Same(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

class CorrelatLanes : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!ProcessorHasAvx512())
            GTEST_SKIP() << "the lanes need AVX-512";
    }
};

// The kernel's tuning, and the same with the thresholds of the line costs' rules moved so
// that every rule fires often: spread families (colour penalties on every line), references
// and partners that always agree, rough lines.
std::vector<double> Tuning(int variant)
{
    uint16_t bayer[4] = {}, rgb[12] = {};
    const double gains[3] = {1, 1, 1};
    const CDemosaicCorrelat cdm(2, 2, bayer, CXRect(0, 0, 2, 2), 0, 1.0, 10, 0, 0, 0, gains, rgb, 0, 0xffff, nullptr,
                                false, nullptr);
    std::vector<double> t(cdm.fTuning, cdm.fTuning + CDemosaicCorrelat::kTuningCount);
    if (variant == 1) {
        t[21] = t[22] = 0;    // spread above any largest cv
        t[23] = 1e9;          // and any smallest factor
        t[24] = 0;
        t[25] = 0;
        t[12] = 0;            // every reference agrees
        t[13] = 1e9;
        t[10] = 1e9;          // and every partner
        t[2] = t[4] = 0.05;   // rough lines
        t[5] = 0.05;
    }
    return t;
}

// Every group start of a 40 x 30 mosaic of each scene: each lane against the plain parts at
// its site. The offset factor and pulls are the kernel's defaults and two others, the costs'
// tuning the kernel's and one where their rules fire often; and a negative groups' limit
// (lines of zero sums count as valid, so that scale factors become infinite or not numbers)
// and offset factors below and above (2^500, whose offsets square beyond any double) the
// range where the whole-number quotients skip their test.
TEST_F(CorrelatLanes, LanesAreThePlainMeasuresOfTheirSites)
{
    constexpr int32_t kW = 40, kH = 30;
    const double params[][5] = {{1, 0.8, 0.25, 0.5, 0},     {1, 0.3, 0.9, 0.1, 1},    {3, 1.0, 0.0, 1.0, 1},
                                {-1, 0.8, 0.25, 0.5, 0},    {1, 0x1p-120, 0.25, 0.5, 1}, {1, 0x1p500, 0.25, 0.5, 0}};
    uint32_t seed = 7;
    for (const sScene& sc : kScenes)
        for (const auto& prm : params) {
            const std::vector<uint16_t> m = Mosaic(sc.scene, kW, kH, ++seed);
            const double one = prm[0], factor = prm[1], down = prm[2], up = prm[3];
            const std::vector<double> tuning = Tuning(int(prm[4]));
            int compared = 0;
            for (int32_t y = 5; y < kH - 5; ++y)
                // Lane loads reach 20 columns right of the group's first site.
                for (int32_t x = 5; x + 20 < kW; ++x) {
                    const uint16_t* site = &m[size_t(y) * kW + x];
                    auto lanesA = std::make_unique<sLaneMeasures>();
                    auto lanesB = std::make_unique<sLaneMeasures>();
                    auto lanesC = std::make_unique<sLaneMeasures>();
                    correlat::sLaneRatioSets sets;
                    correlat::RatioSetLanes(site, kW, sets);
                    correlat::MeasureFamilyABLanes(site, kW, one, factor, down, up, tuning.data(), false,
                                                   *lanesA, *lanesB);
                    correlat::MeasureFamilyCLanes(site, kW, one, factor, tuning.data(), *lanesC);
                    for (int j = 0; j < sLaneMeasures::kLanes; ++j) {
                        const std::string at = std::string(sc.name) + " one " + std::to_string(one) + " site " +
                                               std::to_string(x + 2 * j) + "," + std::to_string(y);
                        if (x + 2 * j >= kW - 5)
                            continue;
                        const uint16_t* s = site + 2 * j;
                        double window[121];
                        correlat::LoadWindowLanes(s, kW, window);
                        for (int k = 0; k < 121; ++k)
                            ASSERT_EQ(window[k], double(s[(k / 11 - 5) * kW + k % 11 - 5])) << at << " sample " << k;
                        correlat::sRatioSet plainSets[12];
                        double contrast = 0;
                        correlat::RatioSets(s, kW, plainSets, contrast);
                        ASSERT_TRUE(Same(sets.contrast[j], contrast)) << at;
                        int bestSet = 0;
                        for (int i = 0; i < 12; ++i) {
                            ASSERT_TRUE(Same(sets.mean[i][j], plainSets[i].mean)) << at << " set " << i;
                            ASSERT_TRUE(Same(sets.sd[i][j], plainSets[i].sd)) << at << " set " << i;
                            ASSERT_TRUE(Same(sets.cv[i][j], plainSets[i].cv)) << at << " set " << i;
                            bestSet = plainSets[i].cv < plainSets[bestSet].cv ? i : bestSet;
                        }
                        ASSERT_EQ(sets.best[j], bestSet) << at << " best set";
                        for (const bool familyC : {false, true}) {
                            sMeasure plain[16], lane;
                            bool valid[16];
                            correlat::MeasureFamilyLines(s, kW, familyC, one, factor, plain, valid);
                            const sLaneMeasures& l = familyC ? *lanesC : *lanesA;
                            const int lines = familyC ? 16 : 14;
                            double cost[16];
                            correlat::FamilyCosts(s, kW, familyC, plain, tuning.data(), cost);
                            for (int i = 0; i < lines; ++i) {
                                l.Get(i, j, 2, lane);
                                ASSERT_EQ(Differs(lane, plain[i], 2), "")
                                    << at << (familyC ? " family C" : " family A") << " line " << i;
                                ASSERT_EQ(l.valid[i][j], valid[i]) << at << " line " << i;
                                ASSERT_TRUE(Same(l.cost[i][j], cost[i]))
                                    << at << (familyC ? " family C" : " family A") << " line " << i << " cost "
                                    << l.cost[i][j] << " plain " << cost[i];
                            }
                            ASSERT_EQ(l.allValid[j], std::all_of(valid, valid + lines, [](bool v) { return v; }))
                                << at;
                            // The two cheapest lines, and family A's first smoothest.
                            int cheapest = 0, next = 0, smoothest = 0;
                            correlat::TwoCheapest(cost, lines, cheapest, next);
                            ASSERT_EQ(l.cheapest[j], cheapest) << at << " cheapest line";
                            ASSERT_EQ(l.nextCheapest[j], next) << at << " next cheapest line";
                            for (int i = 1; i < lines && !familyC; ++i)
                                smoothest = plain[i].cv < plain[smoothest].cv ? i : smoothest;
                            if (!familyC) {
                                ASSERT_EQ(l.smoothest[j], smoothest) << at << " smoothest line";
                            }
                            // The family's largest cv and extreme f, as the kernel takes them.
                            double cvMax = 0, fMin = plain[0].f, fMax = plain[0].f;
                            int minLine = 0, maxLine = 0;
                            for (int i = 0; i < (familyC ? 16 : 14); ++i) {
                                cvMax = std::max(cvMax, plain[i].cv);
                                fMin = std::min(fMin, plain[i].f);
                                fMax = std::max(fMax, plain[i].f);
                                minLine = plain[i].f < plain[minLine].f ? i : minLine;
                                maxLine = plain[i].f > plain[maxLine].f ? i : maxLine;
                            }
                            ASSERT_TRUE(Same(l.cvMax[j], cvMax)) << at << " largest cv";
                            ASSERT_TRUE(Same(l.fMin[j], fMin)) << at << " smallest f";
                            ASSERT_TRUE(Same(l.fMax[j], fMax)) << at << " largest f";
                            ASSERT_EQ(l.fMinLine[j], minLine) << at << " line of the smallest f";
                            ASSERT_EQ(l.fMaxLine[j], maxLine) << at << " line of the largest f";
                            // Family A's lanes tell whether every family-C line is valid.
                            if (familyC) {
                                ASSERT_EQ(lanesA->validC[j], std::all_of(valid, valid + 16, [](bool v) { return v; }))
                                    << at;
                            }
                        }
                        sMeasure diag[2], lane;
                        double green[2];
                        bool valid[2];
                        correlat::MeasureDiagonals(s, kW, one, factor, down, up, diag, green, valid);
                        for (int d = 0; d < 2; ++d) {
                            lane = correlat::sMeasure{};
                            lanesB->Get(d, j, 4, lane);
                            ASSERT_EQ(Differs(lane, diag[d], 4), "") << at << " diagonal " << d;
                            ASSERT_TRUE(Same(lanesB->green[d][j], green[d])) << at << " diagonal " << d;
                            ASSERT_EQ(lanesB->valid[d][j], valid[d]) << at << " diagonal " << d;
                        }
                        ++compared;
                    }
                }
            EXPECT_GT(compared, 1000) << sc.name;
        }
}

// The fallback's ridge at eight sites in lanes against the plain ridge of each site: every
// group start of each scene, with a site of flat rings planted in it, the kernel's tuning, a
// ridge limit of 0 and a large one, and a floor (T[42], T[43]) that lets every site past it.
TEST_F(CorrelatLanes, RidgeLanesAreThePlainRidgesOfTheirSites)
{
    constexpr int32_t kW = 40, kH = 24;
    std::vector<sScene> scenes(std::begin(kScenes), std::end(kScenes));
    scenes.push_back({"zone plate", eScene::kZonePlate});
    scenes.push_back({"flat", eScene::kFlat});
    struct sSetting {
        double maxRidge, t42, t43;
    };
    const std::vector<double> tuning = Tuning(0);
    const sSetting settings[] = {{2.0, tuning[42], tuning[43]}, {0.0, tuning[42], tuning[43]}, {50.0, -1.0, -1.0}};
    // A site whose two rings are flat while the outer greens are not: the rings' correlation
    // counts as 1, and the ridge, a little above the site, decides.
    auto flatRings = [](std::vector<uint16_t>& m, int32_t x, int32_t y) {
        auto set = [&](int dy, int dx, uint16_t v) { m[size_t(y + dy) * kW + x + dx] = v; };
        for (int dy = -2; dy <= 2; ++dy)
            for (int dx = -2; dx <= 2; ++dx)
                set(dy, dx, (dy & 1) != 0 && (dx & 1) != 0 ? 700 : ((dy ^ dx) & 1) != 0 ? 1000 : 800);
        constexpr uint16_t kOuter[8] = {1189, 937, 937, 937, 1189, 937, 937, 937};
        for (int k = 0; k < 8; ++k)
            set(correlat::kOuterG[k].dy, correlat::kOuterG[k].dx, kOuter[k]);
        set(0, 0, 1002);
    };
    uint32_t seed = 600;
    int taken = 0, ratios = 0;
    for (const sScene& sc : scenes)
        for (const sSetting& set : settings) {
            std::vector<uint16_t> m = Mosaic(sc.scene, kW, kH, ++seed);
            flatRings(m, 20, 12);
            std::vector<double> T = tuning;
            T[42] = set.t42;
            T[43] = set.t43;
            // The loads reach two rows and 17 columns from the group's first site.
            for (int32_t y = 2; y < kH - 2; ++y)
                for (int32_t x = 2; x + 17 < kW; ++x) {
                    correlat::sLaneRidge lanes;
                    correlat::RidgeLanes(&m[size_t(y) * kW + x], kW, T.data(), set.maxRidge, lanes);
                    for (int j = 0; j < 8; ++j) {
                        const correlat::sRidge plain =
                            correlat::Ridge(&m[size_t(y) * kW + x + 2 * j], kW, T.data(), set.maxRidge);
                        const std::string at = std::string(sc.name) + " site " + std::to_string(x + 2 * j) + "," +
                                               std::to_string(y) + " limit " + std::to_string(set.maxRidge);
                        ASSERT_EQ(lanes.take[j], plain.take) << at;
                        ASSERT_TRUE(Same(lanes.estimate[j], plain.estimate))
                            << at << ": " << lanes.estimate[j] << " against " << plain.estimate;
                        taken += plain.take;
                        ratios += plain.take && plain.estimate != m[size_t(y) * kW + x + 2 * j];
                    }
                }
        }
    EXPECT_GT(taken, 500);
    EXPECT_GT(ratios, 200);
}

// The lanes where every family-C line or both of its partners are smoother than a limit, as
// FamilyCAboveLanes finds them without square roots, against the plain measures: a lane it
// names must have every line above the limit by the plain LineCv, and so every family-C cost
// above it; a lane clearly above (every deciding value at least 10^-11 of the limit away from
// it) must be named. Limits: 0, the kernel's, and the plain cv of lines of the site itself,
// where the moments lie right at the bound and the margin decides.
TEST_F(CorrelatLanes, FamilyCAboveLanesNamesOnlyLanesAboveTheLimit)
{
    constexpr int32_t kW = 40, kH = 30;
    const std::vector<double> tuning = Tuning(0);
    std::vector<sScene> scenes(std::begin(kScenes), std::end(kScenes));
    scenes.push_back({"zone plate", eScene::kZonePlate});
    scenes.push_back({"flat", eScene::kFlat});
    uint32_t seed = 40;
    int named = 0, open = 0, ties = 0;
    for (const sScene& sc : scenes) {
        const std::vector<uint16_t> m = Mosaic(sc.scene, kW, kH, ++seed);
        for (int32_t y = 5; y < kH - 5; ++y)
            for (int32_t x = 5; x + 20 < kW; ++x) {
                const uint16_t* site = &m[size_t(y) * kW + x];
                sMeasure plain[8][16];
                bool valid[16];
                for (int j = 0; j < 8; ++j)
                    correlat::MeasureFamilyLines(site + 2 * j, kW, true, 1, tuning[27], plain[j], valid);
                const sMeasure& tie = plain[(x + y) % 8][(x * 3 + y) % 16];
                const double limits[] = {0, tuning[15], tie.cv, tie.partnerCvs[0], tie.partnerCvs[1]};
                for (const double limit : limits) {
                    if (!(limit == 0 || limit >= 0x1p-500))
                        continue;
                    const uint8_t lanes = correlat::FamilyCAboveLanes(site, kW, 1, limit);
                    for (int j = 0; j < 8; ++j) {
                        const std::string at = std::string(sc.name) + " site " + std::to_string(x + 2 * j) + "," +
                                               std::to_string(y) + " limit " + std::to_string(limit);
                        bool above = true, near = false;
                        for (const sMeasure& l : plain[j]) {
                            above = above && (l.cv > limit || (l.partnerCvs[0] > limit && l.partnerCvs[1] > limit));
                            for (const double v : {l.cv, l.partnerCvs[0], l.partnerCvs[1]})
                                near = near || std::fabs(v - limit) <= 1e-11 * limit;
                        }
                        const bool bit = ((lanes >> j) & 1) != 0;
                        if (bit) {
                            ASSERT_TRUE(above) << at;
                            double cost[16];
                            correlat::FamilyCosts(site + 2 * j, kW, true, plain[j], tuning.data(), cost);
                            for (int i = 0; i < 16; ++i)
                                ASSERT_FALSE(cost[i] <= limit) << at << " line " << i;
                        } else if (!near) {
                            ASSERT_FALSE(above) << at;
                        }
                        named += bit;
                        open += !bit;
                        ties += near;
                    }
                }
            }
    }
    EXPECT_GT(named, 1000);
    EXPECT_GT(open, 1000);
    EXPECT_GT(ties, 100);
}

// The first field of families A and B of a group (a, b) whose bits differ from those of the
// same group measured afresh (freshA, freshB), with its lane and line, or "".
std::string FamiliesDiffer(const sLaneMeasures& a, const sLaneMeasures& b, const sLaneMeasures& freshA,
                           const sLaneMeasures& freshB)
{
    for (int j = 0; j < sLaneMeasures::kLanes; ++j) {
        const std::string lane = "lane " + std::to_string(j);
        for (int i = 0; i < 14; ++i) {
            const std::string line = lane + " line " + std::to_string(i);
            sMeasure f, c;
            freshA.Get(i, j, 2, f);
            a.Get(i, j, 2, c);
            const std::string field = Differs(c, f, 2);
            if (!field.empty())
                return line + ": " + field;
            if (a.valid[i][j] != freshA.valid[i][j])
                return line + ": valid";
            if (!Same(a.cost[i][j], freshA.cost[i][j]))
                return line + ": cost";
        }
        for (int d = 0; d < 2; ++d) {
            const std::string diagonal = lane + " diagonal " + std::to_string(d);
            sMeasure f{}, c{};
            freshB.Get(d, j, 4, f);
            b.Get(d, j, 4, c);
            const std::string field = Differs(c, f, 4);
            if (!field.empty())
                return diagonal + ": " + field;
            if (!Same(b.green[d][j], freshB.green[d][j]))
                return diagonal + ": green";
            if (b.valid[d][j] != freshB.valid[d][j])
                return diagonal + ": valid";
        }
        const std::pair<const char*, bool> fields[] = {
            {"cvMax", Same(a.cvMax[j], freshA.cvMax[j])},
            {"fMin", Same(a.fMin[j], freshA.fMin[j])},
            {"fMax", Same(a.fMax[j], freshA.fMax[j])},
            {"fMinLine", a.fMinLine[j] == freshA.fMinLine[j]},
            {"fMaxLine", a.fMaxLine[j] == freshA.fMaxLine[j]},
            {"cheapest", a.cheapest[j] == freshA.cheapest[j]},
            {"nextCheapest", a.nextCheapest[j] == freshA.nextCheapest[j]},
            {"smoothest", a.smoothest[j] == freshA.smoothest[j]},
            {"allValid", a.allValid[j] == freshA.allValid[j]},
            {"validC", a.validC[j] == freshA.validC[j]},
        };
        for (const auto& [name, ok] : fields)
            if (!ok)
                return lane + ": " + name;
    }
    return "";
}

struct sFamilySetting {
    double one, factor;
};
// The groups' limit and offset factor as the kernel's, a negative limit (zero sums count as
// valid, so that scale factors become infinite or not numbers) and an offset factor outside
// the range where the quotients skip their test.
constexpr sFamilySetting kFamilySettings[] = {{1, 0.8}, {-1, 0.8}, {1, 0x1p500}};

std::vector<sScene> FamilyScenes()
{
    std::vector<sScene> scenes(std::begin(kScenes), std::end(kScenes));
    scenes.push_back({"zone plate", eScene::kZonePlate});
    scenes.push_back({"flat", eScene::kFlat});
    return scenes;
}

// A group measured after the group 16 columns left, which hands it lines 1 and 11 and the
// partners left of its first site (family A's lines with partners one column left and right,
// family B's diagonals), against the same group measured afresh: every field of families A
// and B, sample for sample, in every setting of kFamilySettings.
TEST_F(CorrelatLanes, GroupAfterTheGroupLeftIsTheFreshGroup)
{
    constexpr int32_t kW = 64, kH = 16;
    const std::vector<double> tuning[2] = {Tuning(0), Tuning(1)};
    uint32_t seed = 70;
    for (const sScene& sc : FamilyScenes())
        for (const sFamilySetting& st : kFamilySettings)
            for (int t = 0; t < 2; ++t) {
                const std::vector<uint16_t> m = Mosaic(sc.scene, kW, kH, ++seed);
                for (int32_t y = 5; y < kH - 5; ++y)
                    for (int32_t x = 5 + 16; x + 20 < kW; ++x) {
                        const uint16_t* site = &m[size_t(y) * kW + x];
                        auto fresh = std::make_unique<sLaneMeasures>(), chained = std::make_unique<sLaneMeasures>();
                        auto freshB = std::make_unique<sLaneMeasures>(), chainedB = std::make_unique<sLaneMeasures>();
                        const double* T = tuning[t].data();
                        correlat::MeasureFamilyABLanes(site, kW, st.one, st.factor, 0.25, 0.5, T, false, *fresh,
                                                       *freshB);
                        correlat::MeasureFamilyABLanes(site - 16, kW, st.one, st.factor, 0.25, 0.5, T, false,
                                                       *chained, *chainedB);
                        correlat::MeasureFamilyABLanes(site, kW, st.one, st.factor, 0.25, 0.5, T, true, *chained,
                                                       *chainedB);
                        const std::string at = std::string(sc.name) + " site " + std::to_string(x) + "," +
                                               std::to_string(y) + " one " + std::to_string(st.one) + " factor " +
                                               std::to_string(st.factor) + " tuning " + std::to_string(t);
                        ASSERT_EQ(FamiliesDiffer(*chained, *chainedB, *fresh, *freshB), "") << at;
                    }
            }
}

// A group measured with the record of the group two rows up, which hands it lines 0 and 10
// and the partners one row above lines 3, 4 and 12 and the diagonals, against the same group
// measured afresh: every field of families A and B, on its own and after the group 16 columns
// left, whose lines 0 and 10 came from its own record (so that their right partners are handed
// on, and taken where this group measures its lines). Records of other groups (two rows up one
// site right, four rows up) and records kept where the quotients keep their range tests must
// not be taken.
TEST_F(CorrelatLanes, GroupBelowTheGroupTwoRowsUpIsTheFreshGroup)
{
    constexpr int32_t kW = 64, kH = 17;  // rows 9 .. 11: both colours
    const std::vector<double> tuning[2] = {Tuning(0), Tuning(1)};
    uint32_t seed = 90;
    int taken = 0;
    for (const sScene& sc : FamilyScenes())
        for (const sFamilySetting& st : kFamilySettings)
            for (int t = 0; t < 2; ++t) {
                const std::vector<uint16_t> m = Mosaic(sc.scene, kW, kH, ++seed);
                const double* T = tuning[t].data();
                for (int32_t y = 9; y < kH - 5; ++y)
                    for (int32_t x = 5 + 16; x + 22 < kW; ++x) {  // + 2: a record one site right
                        const uint16_t* site = &m[size_t(y) * kW + x];
                        auto fresh = std::make_unique<sLaneMeasures>(), freshB = std::make_unique<sLaneMeasures>();
                        correlat::MeasureFamilyABLanes(site, kW, st.one, st.factor, 0.25, 0.5, T, false, *fresh,
                                                       *freshB);
                        const std::string at = std::string(sc.name) + " site " + std::to_string(x) + "," +
                                               std::to_string(y) + " one " + std::to_string(st.one) + " factor " +
                                               std::to_string(st.factor) + " tuning " + std::to_string(t);
                        // Where the record was kept: two rows up (the one to take), two rows
                        // up one site right, four rows up.
                        const ptrdiff_t keptAt[] = {-2 * kW, -2 * kW + 2, -4 * kW};
                        for (const ptrdiff_t from : keptAt)
                            for (const bool afterLeft : {false, true}) {
                                auto a = std::make_unique<sLaneMeasures>(), b = std::make_unique<sLaneMeasures>();
                                correlat::sLaneLinesBelow rows[2];  // this group's, the group left's
                                correlat::MeasureFamilyABLanes(site + from, kW, st.one, st.factor, 0.25, 0.5, T,
                                                               false, *a, *b, &rows[0]);
                                if (afterLeft) {
                                    // The group left takes its lines from two rows up.
                                    correlat::MeasureFamilyABLanes(site - 2 * kW - 16, kW, st.one, st.factor, 0.25,
                                                                   0.5, T, false, *a, *b, &rows[1]);
                                    correlat::MeasureFamilyABLanes(site - 16, kW, st.one, st.factor, 0.25, 0.5, T,
                                                                   false, *a, *b, &rows[1]);
                                }
                                const bool kept = rows[0].first != nullptr;
                                EXPECT_EQ(kept, st.one >= 0 && st.factor < 0x1p100) << at;
                                taken += kept && from == -2 * kW;
                                correlat::MeasureFamilyABLanes(site, kW, st.one, st.factor, 0.25, 0.5, T, afterLeft,
                                                               *a, *b, &rows[0]);
                                ASSERT_EQ(FamiliesDiffer(*a, *b, *fresh, *freshB), "")
                                    << at << " record from " << from << (afterLeft ? " after the group left" : "");
                                ASSERT_EQ(rows[0].first, kept ? site : nullptr) << at;
                            }
                    }
            }
    EXPECT_GT(taken, 1000);
}

// The candidate lines and constant-ratio sets of eight green sites gathered and scored in
// lanes, against each site's lines and sets gathered tap by tap and measured by the plain
// code: every group start of each scene, measured afresh, after the group 16 columns left
// and with the record of the group two rows up (kCandidateRoutes), rows of both colours, groups whose last lines reach the buffers' last column and row,
// and output pixels whose red and blue differ from their green, so that a lane reading the
// wrong element or the wrong pixel shows.
struct sCandidateRoute {
    bool afterLeft;
    int32_t recordDx, recordDy;  // where the record given was kept; 0, 0: none given
};
constexpr sCandidateRoute kCandidateRoutes[] = {
    {false, 0, 0}, {true, 0, 0}, {false, 0, -2}, {true, 0, -2}, {false, 2, -2}, {false, 0, -4},
};

TEST_F(CorrelatLanes, CandidateLanesAreThePlainScoresOfTheirSites)
{
    // Wide enough for groups 16 columns right of a group.
    constexpr int32_t kW = 56, kH = 30;
    // The sets reach five rows and columns from their site.
    constexpr int32_t kReach = 5;
    std::vector<eScene> scenes;
    for (const sScene& sc : kScenes)
        scenes.push_back(sc.scene);
    scenes.push_back(eScene::kZonePlate);
    uint32_t seed = 300;
    int taken = 0;
    for (const eScene scene : scenes) {
        const std::vector<uint16_t> bayer = Mosaic(scene, kW, kH, ++seed);
        const std::vector<uint16_t> greens = Mosaic(scene, kW, kH, ++seed);
        std::vector<uint16_t> out(size_t(kW) * kH * 3);
        std::mt19937 rng(seed);
        for (size_t k = 0; k < out.size(); ++k)
            out[k] = k % 3 == 1 ? greens[k / 3] : uint16_t(rng());
        ptrdiff_t outRow[11];
        for (int dr = -5; dr <= 5; ++dr)
            outRow[5 + dr] = ptrdiff_t(dr) * kW * 3;
        auto tap = [&](const correlat::sTap& t, int32_t x, int32_t y) {
            return t.kind == correlat::kM ? double(bayer[size_t(y + t.dr) * kW + x + t.dc])
                                          : double(out[(size_t(y + t.dr) * kW + x + t.dc) * 3 + 1]);
        };
        auto group = std::make_unique<correlat::sCandidateLanes>();
        // Offset factors inside and beyond (2^500) the range where the whole-number quotients
        // skip their test.
        for (const double factor : {0.8, 0.0, 1.7, 0x1p500})
            for (int32_t y = kReach; y < kH - kReach; ++y)
                for (int32_t x = kReach; x + 14 + kReach < kW; ++x)
                    // Each group measured afresh, after the group 16 columns left, which hands
                    // it lines 1 and 11, and with the record of the group two rows up, which
                    // hands it lines 0 and 10 (the group left taking its own from two rows up
                    // too); records of other groups (two rows up one site right, four rows up)
                    // must not be taken.
                    for (const sCandidateRoute& route : kCandidateRoutes) {
                        const bool afterLeft = route.afterLeft;
                        const int32_t recordX = x + route.recordDx, recordY = y + route.recordDy;
                        if ((afterLeft && x - 16 < kReach) || recordY < kReach || recordX + 14 + kReach >= kW)
                            continue;
                        // Records with the kernel's offset factor and one out of range.
                        if (route.recordDy != 0 && factor != 0.8 && factor != 0x1p500)
                            continue;
                        const bool redRow = (y & 1) == 0;
                        auto at = [&](int32_t ax, int32_t ay) { return size_t(ay) * kW + ax; };
                        correlat::sCandidatesBelow rows[2];  // this group's, the group left's
                        correlat::sCandidatesBelow* record = route.recordDy != 0 ? &rows[0] : nullptr;
                        if (record != nullptr)
                            correlat::CandidateLanes(&bayer[at(recordX, recordY)], kW, &out[at(recordX, recordY) * 3],
                                                     outRow, factor, false, *group, record);
                        if (afterLeft) {
                            correlat::sCandidatesBelow* left = record != nullptr ? &rows[1] : nullptr;
                            if (left != nullptr)
                                correlat::CandidateLanes(&bayer[at(x - 16, y - 2)], kW, &out[at(x - 16, y - 2) * 3],
                                                         outRow, factor, false, *group, left);
                            correlat::CandidateLanes(&bayer[at(x - 16, y)], kW, &out[at(x - 16, y) * 3], outRow,
                                                     factor, false, *group, left);
                        }
                        correlat::CandidateLanes(&bayer[at(x, y)], kW, &out[at(x, y) * 3], outRow, factor, afterLeft,
                                                 *group, record);
                        if (record != nullptr) {
                            ASSERT_EQ(record->first, factor < 0x1p100 ? &bayer[at(x, y)] : nullptr);
                            taken += route.recordDy == -2 && route.recordDx == 0 && factor < 0x1p100;
                        }
                        correlat::ColourRatioLanes(&bayer[size_t(y) * kW + x], kW, &out[(size_t(y) * kW + x) * 3],
                                                   outRow, redRow, *group);
                        for (int j = 0; j < correlat::sCandidateLanes::kLanes; ++j) {
                            const int32_t sx = x + 2 * j;
                            double cand[14][5], s0[14][5], s1[14][5];
                            for (int i = 0; i < 14; ++i)
                                for (int k = 0; k < 5; ++k) {
                                    cand[i][k] = tap(correlat::kCandidates[i].t[k], sx, y);
                                    s0[i][k] = tap(correlat::kSides[i].s0.t[k], sx, y);
                                    s1[i][k] = tap(correlat::kSides[i].s1.t[k], sx, y);
                                }
                            int side[14];
                            double score[14], sideCv[14], lineCv[14];
                            correlat::ScoreCandidates(cand, s0, s1, factor, side, score, sideCv, lineCv);
                            const std::string at = "scene " + std::to_string(int(scene)) + " site " +
                                                   std::to_string(sx) + "," + std::to_string(y) + " factor " +
                                                   std::to_string(factor) + (afterLeft ? " after the group left" : "") +
                                                   " record from " + std::to_string(route.recordDx) + "," +
                                                   std::to_string(route.recordDy);
                            // The constant-ratio sets: greens along the site's column and row over
                            // red from the Bayer buffer in the row on a red row and in the column on
                            // a blue row, else from the output pixels.
                            double g[6][3], c[6][4];
                            for (int d = 0; d < 6; ++d) {
                                for (int k = 0; k < 3; ++k)
                                    g[d][k] = bayer[size_t(y + correlat::kRatioC[d][k].dy) * kW + sx +
                                                    correlat::kRatioC[d][k].dx];
                                for (int k = 0; k < 4; ++k) {
                                    const correlat::sOfs o = correlat::kRatioG[d][k];
                                    const size_t i = size_t(y + o.dy) * kW + sx + o.dx;
                                    c[d][k] = (o.dy == 0) == redRow ? bayer[i] : out[i * 3];
                                }
                            }
                            correlat::sMeanSd sets[12];
                            double setCv[12];
                            correlat::RatioSetsOfDirections(g, c, sets, setCv);
                            int bestSet = 0;
                            for (int i = 0; i < 12; ++i) {
                                ASSERT_TRUE(Same(group->setMean[i][j], sets[i].mean)) << at << " set " << i;
                                ASSERT_TRUE(Same(group->setSd[i][j], sets[i].sd)) << at << " set " << i;
                                ASSERT_TRUE(Same(group->setCv[i][j], setCv[i])) << at << " set " << i;
                                bestSet = setCv[i] < setCv[bestSet] ? i : bestSet;
                            }
                            ASSERT_EQ(group->bestSet[j], bestSet) << at << " best set";
                            for (int i = 0; i < 14; ++i) {
                                for (int k = 0; k < 5; ++k)
                                    ASSERT_EQ(group->cand[i][k][j], cand[i][k])
                                        << at << " line " << i << " sample " << k;
                                ASSERT_TRUE(Same(group->score[i][j], score[i])) << at << " line " << i;
                                ASSERT_TRUE(Same(group->sideCv[i][j], sideCv[i])) << at << " line " << i;
                                ASSERT_TRUE(Same(group->lineCv[i][j], lineCv[i])) << at << " line " << i;
                            }
                        }
                    }
    }
    EXPECT_GT(taken, 1000);
}

// The candidate lanes' division from fused multiply-adds against the division, bit for bit:
// every pair of a table of awkward dividends and divisors (zeros of both signs, the range's
// limits and beyond, numbers that are not, infinities, subnormals, divisors whose significand
// is all ones or one short of it, powers of two), then random significands over narrow and
// wide exponents, and the kernel's own kind of operands (deviations over means of samples).
TEST_F(CorrelatLanes, FmaDivisionIsTheDivision)
{
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    const double awkward[] = {0.0,          -0.0,         1.0,          -3.0,          65535.0,      0.9,
                              0x1p-500,     0x1p500,      0x1p-501,     0x1p501,       0x1.8p-510,   0x1.8p510,
                              0x1.fffffffffffffp0, 0x1.ffffffffffffep0, 0x1.fffffffffffffp-3, -0x1.fffffffffffffp7,
                              0x1p-1074,    0x1p-1030,    inf,          -inf,          nan,          1e-300,
                              0.2,          7.0,          0x1.0000000000001p0, 3.0 / 7.0};
    auto check = [](const double* a, const double* b, const std::string& at) {
        double q[8];
        correlat::DivideLanes(a, b, q);
        for (int j = 0; j < 8; ++j) {
            const double want = a[j] / b[j];
            ASSERT_TRUE(Same(q[j], want) || (std::isnan(q[j]) && std::isnan(want)))
                << at << " lane " << j << ": " << a[j] << " / " << b[j] << " gives " << q[j] << ", not " << want;
        }
    };
    for (const double a : awkward)
        for (size_t k = 0; k < std::size(awkward); k += 8) {
            double as[8], bs[8];
            for (int j = 0; j < 8; ++j) {
                as[j] = a;
                bs[j] = awkward[(k + j) % std::size(awkward)];
            }
            check(as, bs, "awkward");
        }
    std::mt19937_64 rng(5);
    for (int round = 0; round < 60000; ++round) {
        double a[8], b[8];
        for (int j = 0; j < 8; ++j) {
            const int kind = int(rng() % 4);
            const uint64_t exponent = kind == 3 ? rng() % 2047 : 1023 - 30 + rng() % 60;
            uint64_t bits = (rng() & 0x800FFFFFFFFFFFFFULL) | (exponent << 52);
            if (kind == 1)
                bits |= 0x000FFFFFFFFFFF00ULL;  // near an all-ones significand
            if (kind == 2)
                bits &= ~0x000FFFFFFFFFFF00ULL;  // near a power of two
            std::memcpy(&b[j], &bits, sizeof(double));
            a[j] = rng() % 2 == 0 ? std::sqrt(double(rng() % 100000) / 25.0) : double(int64_t(rng() >> 12)) * 0x1p-30;
        }
        check(a, b, "round " + std::to_string(round));
        // Deviations over means of 16-bit samples.
        for (int j = 0; j < 8; ++j) {
            a[j] = std::sqrt(double(rng() % 4000000000ULL) / 25.0);
            b[j] = double(rng() % 327676) / 5.0 + 1.0;
        }
        check(a, b, "samples round " + std::to_string(round));
    }
}

// The deciding kernel's totals and two best lines in lanes against the plain choice, lane by
// lane: random scores, totals tied across all lines or between the first two, scores that
// are not numbers (lines of zeros), a roughest line 0 or 1 that the votes halve below the
// rough limit, smoothness at the limit, and votes for both lines at once.
TEST_F(CorrelatLanes, CandidateChoiceIsThePlainChoice)
{
    enum eKind { kRandom, kAllTied, kFirstTwoTied, kNotNumbers, kHalvedRoughest, kAtLimit, kKinds };
    const std::vector<double> T = Tuning(0);
    std::mt19937 rng(23);
    constexpr int kLanes = correlat::sCandidateLanes::kLanes;
    auto group = std::make_unique<correlat::sCandidateLanes>();
    int tiedFirstTwo = 0, halved = 0;
    for (int round = 0; round < 600; ++round) {
        double sideCv[kLanes][14], score[kLanes][14], lineCv[kLanes][14];
        uint8_t votes0 = 0, votes1 = 0;
        for (int j = 0; j < kLanes; ++j) {
            const int kind = int(rng() % kKinds);
            const int rough = int(rng() % 2);
            for (int i = 0; i < 14; ++i) {
                auto value = [&]() { return double(rng() % 1000) / 997.0; };
                sideCv[j][i] = value();
                score[j][i] = value();
                lineCv[j][i] = value() * T[3];
                if (kind == kAllTied || (kind == kFirstTwoTied && i < 2)) {
                    sideCv[j][i] = 0.25;
                    score[j][i] = 0.125;
                    lineCv[j][i] = 0.5 * T[3];
                }
                if (kind == kNotNumbers && rng() % 3 == 0)
                    score[j][i] = std::nan("");
                if (kind == kHalvedRoughest)
                    lineCv[j][i] = i == rough ? 1.5 * T[3] : 0.25 * T[3];
                if (kind == kAtLimit && rng() % 2 == 0)
                    lineCv[j][i] = T[2];
                group->sideCv[i][j] = sideCv[j][i];
                group->score[i][j] = score[j][i];
                group->lineCv[i][j] = lineCv[j][i];
            }
            const int votes = kind == kHalvedRoughest ? 1 + rough : int(rng() % 4);
            votes0 |= uint8_t((votes & 1) << j);
            votes1 |= uint8_t(((votes >> 1) & 1) << j);
            tiedFirstTwo += kind == kFirstTwoTied;
            halved += kind == kHalvedRoughest;
        }
        correlat::ChooseCandidateLanes(votes0, votes1, T.data(), *group);
        for (int j = 0; j < kLanes; ++j) {
            double total[14];
            int best = -1, second = -1;
            correlat::ChooseCandidates(sideCv[j], score[j], lineCv[j], ((votes0 >> j) & 1) != 0,
                                       ((votes1 >> j) & 1) != 0, T.data(), total, best, second);
            const std::string at = "round " + std::to_string(round) + " lane " + std::to_string(j);
            for (int i = 0; i < 14; ++i)
                ASSERT_TRUE(Same(group->total[i][j], total[i])) << at << " line " << i;
            ASSERT_EQ(group->best[j], best) << at;
            ASSERT_EQ(group->second[j], second) << at;
        }
    }
    EXPECT_GT(tiedFirstTwo, 100);
    EXPECT_GT(halved, 100);
}

// The deciding colour kernel's candidate scores: random lines, all-zero lines (scores 0 / 0),
// sides equal to each other (tied scores) or to the line (score 0), zero sides beside
// non-zero lines, and full-scale values; every fourth round random lines only, whose sides'
// order is clear in every lane, so that the lanes take only the better side's score.
TEST_F(CorrelatLanes, CandidateScoresAreThePlainScores)
{
    enum eKind { kRandom, kZeros, kTiedSides, kSideIsLine, kZeroSide, kFullScale, kKinds };
    std::mt19937 rng(11);
    for (int round = 0; round < 400; ++round) {
        double cand[14][5], s0[14][5], s1[14][5];
        alignas(64) double lanes[3][5][16] = {};
        for (int j = 0; j < 14; ++j) {
            const int kind = round % 4 == 0 ? int(kRandom) : int(rng() % kKinds);
            for (int k = 0; k < 5; ++k) {
                auto value = [&]() { return kind == kFullScale ? 65535.0 - rng() % 3 : double(rng() % 5000) * 0.37; };
                cand[j][k] = kind == kZeros ? 0 : value();
                s0[j][k] = kind == kZeros || kind == kZeroSide ? 0 : kind == kSideIsLine ? cand[j][k] : value();
                s1[j][k] = kind == kTiedSides ? s0[j][k] : kind == kZeros ? 0 : value();
                lanes[0][k][j] = cand[j][k];
                lanes[1][k][j] = s0[j][k];
                lanes[2][k][j] = s1[j][k];
            }
        }
        for (const double factor : {0.8, 0.0, 1.7}) {
            int side[2][14];
            double score[2][14], sideCv[2][14], lineCv[2][14];
            correlat::ScoreCandidates(cand, s0, s1, factor, side[0], score[0], sideCv[0], lineCv[0]);
            correlat::ScoreCandidateLanes(lanes[0], lanes[1], lanes[2], factor, side[1], score[1], sideCv[1],
                                          lineCv[1]);
            for (int j = 0; j < 14; ++j) {
                ASSERT_EQ(side[1][j], side[0][j]) << "round " << round << " line " << j;
                ASSERT_TRUE(Same(score[1][j], score[0][j])) << "round " << round << " line " << j;
                ASSERT_TRUE(Same(sideCv[1][j], sideCv[0][j])) << "round " << round << " line " << j;
                ASSERT_TRUE(Same(lineCv[1][j], lineCv[0][j])) << "round " << round << " line " << j;
            }
        }
    }
}

// The deciding colour kernel's constant-ratio sets: greens and colour samples on both sides
// of their limits (0.1 and 0.5), equal ratios (deviation 0) and tiny means.
TEST_F(CorrelatLanes, ColourRatioSetsAreThePlainSets)
{
    std::mt19937 rng(23);
    const double specials[] = {0, 0.1, 0.5, 0.50000000000000011, 1, 1e-4, 65535};
    for (int round = 0; round < 2000; ++round) {
        double g[6][3], c[6][4];
        alignas(64) double greens[3][16] = {}, colours[3][16] = {};
        const bool flat = round % 5 == 0;
        for (int d = 0; d < 6; ++d) {
            for (int k = 0; k < 3; ++k)
                g[d][k] = flat ? 2000 : rng() % 4 == 0 ? specials[rng() % 7] : double(rng() % 60000) * 0.25;
            for (int k = 0; k < 4; ++k)
                c[d][k] = flat ? 1000 : rng() % 4 == 0 ? specials[rng() % 7] : double(rng() % 60000) * 0.25;
            for (int h = 0; h < 2; ++h)
                for (int k = 0; k < 3; ++k) {
                    greens[k][2 * d + h] = g[d][k];
                    colours[k][2 * d + h] = c[d][k + h];
                }
        }
        correlat::sMeanSd sets[2][12];
        double setCv[2][12];
        correlat::RatioSetsOfDirections(g, c, sets[0], setCv[0]);
        correlat::RatioSetLanes(greens, colours, sets[1], setCv[1]);
        for (int j = 0; j < 12; ++j) {
            ASSERT_TRUE(Same(sets[1][j].mean, sets[0][j].mean)) << "round " << round << " set " << j;
            ASSERT_TRUE(Same(sets[1][j].sd, sets[0][j].sd)) << "round " << round << " set " << j;
            ASSERT_TRUE(Same(setCv[1][j], setCv[0][j])) << "round " << round << " set " << j;
        }
    }
}

// The flat-area pass with the lanes and without, on gentle slopes with noise around its limit
// (so that each test passes at some sites and fails at others), some with noisier blue (flat
// red sites whose diagonals are not), on the lanes test's scenes and on areas inside the
// buffer and against its edges: the same output.
TEST_F(CorrelatLanes, FlatPassMatchesThePlainPass)
{
    struct sCase {
        const char* name;
        int32_t noise;                  // 0: the scene; else the noise's span on a level of 3000
        int32_t blueNoise;              // more noise on blue
        eScene scene;
        int32_t w, h, left, top, outW, outH;
    };
    const sCase cases[] = {
        {"gentle, little noise", 60, 0, eScene::kNoise, 90, 40, 0, 0, 90, 40},
        {"gentle, noise at the limit", 250, 0, eScene::kNoise, 77, 37, 0, 0, 77, 37},
        {"gentle, much noise", 600, 0, eScene::kNoise, 64, 36, 0, 0, 64, 36},
        {"gentle, blue noisier", 60, 500, eScene::kNoise, 90, 40, 0, 0, 90, 40},
        {"gentle, inner area", 250, 0, eScene::kNoise, 100, 50, 9, 7, 70, 30},
        {"gentle, area past the edges", 250, 0, eScene::kNoise, 80, 44, 13, 11, 90, 60},
        {"saturated", 0, 0, eScene::kSaturated, 70, 30, 0, 0, 70, 30},
        {"all zeros", 0, 0, eScene::kZeros, 70, 30, 0, 0, 70, 30},
        {"zeros with spots", 0, 0, eScene::kZerosWithSpots, 70, 30, 0, 0, 70, 30},
        {"values around one", 0, 0, eScene::kAtOne, 70, 30, 0, 0, 70, 30},
        {"full-range noise", 0, 0, eScene::kNoise, 70, 30, 0, 0, 70, 30},
    };
    uint32_t seed = 90;
    for (const sCase& c : cases) {
        std::vector<uint16_t> mosaic = Mosaic(c.scene, c.w, c.h, ++seed);
        if (c.noise > 0) {
            std::mt19937 rng(seed);
            for (int32_t y = 0; y < c.h; ++y)
                for (int32_t x = 0; x < c.w; ++x) {
                    const bool blue = (x & 1) != 0 && (y & 1) != 0;
                    const double share = ((x ^ y) & 1) != 0 ? 1.0 : (y & 1) == 0 ? 0.6 : 0.45;
                    const int32_t extra = blue && c.blueNoise > 0 ? int32_t(rng() % c.blueNoise) : 0;
                    mosaic[size_t(y) * c.w + x] =
                        uint16_t((3000 + 8 * x + 5 * y + int32_t(rng() % c.noise) + extra) * share);
                }
        }
        std::vector<uint16_t> rgb[2];
        for (const bool vector : {true, false}) {
            std::unique_ptr<lgtest::ScopedKeys> keys;
            if (!vector)
                keys = std::make_unique<lgtest::ScopedKeys>(std::initializer_list<std::pair<std::string, double>>{
                    {"nosimd", 1}});
            std::vector<uint16_t> bayer = mosaic;
            rgb[vector].assign(size_t(c.outW) * c.outH * 3, 0);
            const double gains[3] = {1, 1, 1};
            CDemosaicCorrelat cdm(c.w, c.h, bayer.data(), CXRect(0, 0, c.outW, c.outH), c.left, 1.0, 10, c.top, 0, 0,
                                  gains, rgb[vector].data(), 0, 0xffff, nullptr, false, nullptr);
            ASSERT_TRUE(cdm.Neutralize() && cdm.NoGradientPass()) << c.name;
        }
        EXPECT_EQ(rgb[1], rgb[0]) << c.name;
        if (c.noise == 250) {
            // Near the limit some sites are completed and some are left open.
            size_t open = 0, done = 0;
            for (size_t k = 0; k < rgb[1].size(); k += 3)
                (rgb[1][k] != 0 && rgb[1][k + 1] != 0 && rgb[1][k + 2] != 0 ? done : open) += 1;
            EXPECT_GT(done, rgb[1].size() / 30) << c.name;
            EXPECT_GT(open, rgb[1].size() / 30) << c.name;
        }
    }
}

struct sRunCase {
    const char* name;
    eScene scene;
    int32_t w, h;                   // Bayer buffer
    int32_t left, top, outW, outH;  // output area
};

// The whole run and the green pass's work codes of a case with the lanes and without, the
// tuning entries of changes set on both objects.
void ExpectRunsMatch(const sRunCase& c, uint32_t seed, const std::vector<std::pair<int, double>>& changes = {})
{
    const std::vector<uint16_t> mosaic = Mosaic(c.scene, c.w, c.h, seed);
    std::vector<uint16_t> rgb[2], green[2];
    std::vector<uint8_t> work[2];
    for (const bool vector : {true, false}) {
        std::unique_ptr<lgtest::ScopedKeys> keys;
        if (!vector)
            keys = std::make_unique<lgtest::ScopedKeys>(std::initializer_list<std::pair<std::string, double>>{
                {"nosimd", 1}});
        const double gains[3] = {1.3, 1, 1.7};
        // The whole run.
        std::vector<uint16_t> bayer = mosaic;
        rgb[vector].assign(size_t(c.outW) * c.outH * 3, 0);
        CDemosaicCorrelat run(c.w, c.h, bayer.data(), CXRect(0, 0, c.outW, c.outH), c.left, 1.0, 10, c.top, 0, 0,
                              gains, rgb[vector].data(), 0, 0xffff, nullptr, false, nullptr);
        for (const auto& [entry, value] : changes)
            run.fTuning[entry] = value;
        ASSERT_TRUE(run.Run()) << c.name;
        // The passes up to the green pass, for its work codes.
        bayer = mosaic;
        green[vector].assign(size_t(c.outW) * c.outH * 3, 0);
        CDemosaicCorrelat passes(c.w, c.h, bayer.data(), CXRect(0, 0, c.outW, c.outH), c.left, 1.0, 10, c.top, 0, 0,
                                 gains, green[vector].data(), 0, 0xffff, nullptr, false, nullptr);
        for (const auto& [entry, value] : changes)
            passes.fTuning[entry] = value;
        passes.fWork = std::make_unique<CGenImage>(c.w, c.h, 2, 0, CGenImage::kZeroed, nullptr);
        ASSERT_TRUE(passes.Neutralize() && passes.NoGradientPass() && passes.GreenPass()) << c.name;
        work[vector].clear();
        for (int32_t y = 0; y < c.h; ++y) {
            const uint8_t* row = passes.fWork->GetRow(y);
            work[vector].insert(work[vector].end(), row, row + size_t(c.w) * 2);
        }
    }
    EXPECT_EQ(rgb[1], rgb[0]) << c.name;
    EXPECT_EQ(green[1], green[0]) << c.name;
    EXPECT_EQ(work[1], work[0]) << c.name;
}

// The whole run and the green pass's work codes, with the lanes and without: areas inside
// the buffer and against each of its edges, where groups stop short of the buffer's end.
TEST_F(CorrelatLanes, RunsMatchThePlainRuns)
{
    const sRunCase cases[] = {
        {"noise", eScene::kNoise, 64, 48, 0, 0, 64, 48},
        {"moderate, odd size", eScene::kModerate, 57, 41, 0, 0, 57, 41},
        {"moderate, inner area", eScene::kModerate, 80, 60, 9, 7, 50, 40},
        {"moderate, area past the right and bottom edges", eScene::kModerate, 60, 50, 13, 11, 70, 70},
        {"zeros with spots", eScene::kZerosWithSpots, 50, 44, 0, 0, 50, 44},
        {"all zeros", eScene::kZeros, 40, 40, 0, 0, 40, 40},
        {"values around one", eScene::kAtOne, 45, 39, 0, 0, 45, 39},
        {"saturated greens", eScene::kSaturatedCross, 48, 40, 0, 0, 48, 40},
        {"lone spike", eScene::kSpike, 41, 37, 0, 0, 41, 37},
        {"narrow buffer", eScene::kNoise, 23, 40, 0, 0, 23, 40},
        {"zone plate", eScene::kZonePlate, 70, 52, 0, 0, 70, 52},
        {"zone plate, odd column phase", eScene::kZonePlate, 71, 50, 1, 0, 64, 50},
        {"zone plate, odd row phase", eScene::kZonePlate, 66, 53, 0, 1, 66, 48},
        {"zone plate, area past the left and top edges", eScene::kZonePlate, 62, 48, 0, 0, 70, 56},
        {"flat", eScene::kFlat, 60, 42, 0, 0, 60, 42},
        {"saturated", eScene::kSaturated, 52, 40, 3, 2, 44, 34},
    };
    uint32_t seed = 50;
    for (const sRunCase& c : cases)
        ExpectRunsMatch(c, ++seed);
}

// The same where the green kernel's early exits for families A and B never fire (limits T[7]
// and T[6] or T[14] moved), so that its final choice takes those families after family C
// was left out or measured: the lanes must leave family C out only where that choice cannot
// take a line.
TEST_F(CorrelatLanes, RunsWithTheFinalChoiceOpenMatchThePlainRuns)
{
    const sRunCase cases[] = {
        {"moderate", eScene::kModerate, 64, 48, 0, 0, 64, 48},
        {"zone plate", eScene::kZonePlate, 70, 52, 0, 0, 70, 52},
        {"noise", eScene::kNoise, 48, 40, 0, 0, 48, 40},
        {"values around one", eScene::kAtOne, 48, 40, 0, 0, 48, 40},
        {"zeros with spots", eScene::kZerosWithSpots, 48, 40, 0, 0, 48, 40},
    };
    const std::vector<std::pair<int, double>> tunings[] = {
        {{7, 0.0}, {6, 5.0}},
        {{7, 0.0}, {14, 5.0}},
        {{7, 0.0}, {6, 5.0}, {14, 5.0}, {15, 0.0}},
    };
    uint32_t seed = 80;
    for (const auto& tuning : tunings)
        for (const sRunCase& c : cases)
            ExpectRunsMatch(c, ++seed, tuning);
}

}  // namespace

// The colour kernels' side scores of a centre line against its two side lines, taken side by
// side in one vector, and their paired quotients: the plain scores and quotients bit for bit,
// on lines of 4 and 5 values, with zero lines (0 / 0), a side equal to the line, sides that
// differ only in one value, full-scale values and lone spikes whose scores are held to 1.
TEST(CorrelatSidePairs, PairsAreThePlainScoresAndQuotients)
{
    enum eKind { kRandom, kZeroLines, kZeroSide, kSideIsLine, kOneValueApart, kFullScale, kFarApart, kSpikes, kKinds };
    std::mt19937 rng(23);
    for (int round = 0; round < 3000; ++round) {
        const int kind = round < kKinds ? round : int(rng() % kKinds);
        double a[5], b[5], c[5];
        auto value = [&]() { return kind == kFullScale ? 65535.0 - rng() % 3 : double(rng() % 6000); };
        for (int k = 0; k < 5; ++k) {
            a[k] = kind == kZeroLines ? 0 : value();
            b[k] = kind == kZeroLines || kind == kZeroSide ? 0 : kind == kSideIsLine ? a[k] : value();
            c[k] = kind == kZeroLines ? 0 : kind == kFarApart ? 65535 - b[k] : value();
        }
        if (kind == kOneValueApart) {
            std::copy_n(b, 5, c);
            c[round % 5] += 1;
        }
        if (kind == kSpikes)  // lone spikes in different places: scores above 1, held to 1
            for (int k = 0; k < 5; ++k) {
                a[k] = k == round % 4 ? 60000 : rng() % 3;
                b[k] = k == 4 - round % 4 ? 60000 : rng() % 3;
                c[k] = k == (round + 1) % 4 ? 60000 : rng() % 3;
            }
        for (const double factor : {0.8, 0.0, 1.7}) {
            double pair[2][2];
            correlat::SideScorePair<5>(a, b, c, factor, pair[0][0], pair[0][1]);
            correlat::SideScorePair<4>(a, b, c, factor, pair[1][0], pair[1][1]);
            ASSERT_TRUE(Same(pair[0][0], correlat::SideScore(a, b, 5, factor))) << "round " << round;
            ASSERT_TRUE(Same(pair[0][1], correlat::SideScore(a, c, 5, factor))) << "round " << round;
            ASSERT_TRUE(Same(pair[1][0], correlat::SideScore(a, b, 4, factor))) << "round " << round;
            ASSERT_TRUE(Same(pair[1][1], correlat::SideScore(a, c, 4, factor))) << "round " << round;
        }
        const double x = a[0] * 5, y = b[1] * 3 + 0.5, u = c[2] * 2, v = kind == kZeroLines ? 0.0 : a[3] + 0.5;
        double q[2];
        correlat::DividePair(x, y, u, v, q[0], q[1]);
        ASSERT_TRUE(Same(q[0], x / y)) << "round " << round;
        ASSERT_TRUE(Same(q[1], u / v)) << "round " << round;
    }
}
