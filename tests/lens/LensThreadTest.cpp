// Many threads asking for the fall-off curves and the correction grids of two lenses in turn,
// each through lens infos of its own: every thread gets what a single thread gets.
#include "core/records/LensInfo.h"
#include "core/records/RawDescription.h"
#include "lens/LensTableInstall.h"
#include "processing/lens/IllumCache.h"
#include "processing/lens/LensCorrection.h"
#include "processing/lens/LensServices.h"
#include "camera/catalogues/SensorCatalogue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace lenstest;

namespace {

// Builds a capture description that carries only the lens bytes: the state block is copied from
// offset 1 of the exposure info block and the identity block from offset 18. The caller owns it
// and must keep it alive while a lens info made from its raw pointer is in use.
std::unique_ptr<sRawDescription> Description(const LensBytes& lens)
{
    auto d = std::make_unique<sRawDescription>();
    d->exposureInfoKind = 2;
    std::copy(std::begin(lens.state.bytes), std::end(lens.state.bytes), d->exposureInfoBlock + 1);
    std::copy(std::begin(lens.id.bytes), std::end(lens.id.bytes), d->exposureInfoBlock + 18);
    return d;
}

}  // namespace

TEST(IllumCacheThreads, AlternatingLensesGiveTheSingleThreadCurves)
{
    RegisterLensServices();
    Install(SyntheticTables());
    // Both keys select the 80 mm prime at focus step 5 and differ only in the aperture code, 36 or
    // 60, for which the synthetic set holds separate fall-off values (1100, 1300, 1600 against
    // 1200, 1500, 1900).
    auto a = Description(Key(kCode80, kCode80, kCode80, 1, 5, 36));
    auto b = Description(Key(kCode80, kCode80, kCode80, 1, 5, 60));
    std::vector<double> expectedA(4500), expectedB(4500);
    ASSERT_TRUE(CLensInfo(a.get(), 5500, -1, -1, {}, -1).GetIllumination(4500, 100, expectedA.data()));
    ASSERT_TRUE(CLensInfo(b.get(), 5500, -1, -1, {}, -1).GetIllumination(4500, 100, expectedB.data()));
    // With equal curves, a thread handed the other lens's result would go unnoticed.
    ASSERT_NE(expectedA, expectedB);

    constexpr int kThreads = 8, kRounds = 20;
    // One slot per thread, so the counters need no lock; they are read only after the joins.
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            CLensInfo infoA(a.get(), 5500, -1, -1, {}, -1), infoB(b.get(), 5500, -1, -1, {}, -1);
            std::vector<double> curve(4500);
            for (int round = 0; round < kRounds; ++round) {
                // The parity of round + t makes neighbouring threads start on different lenses: in
                // round 0 thread 0 asks for A and thread 1 for B, then they swap.
                const bool useA = (round + t) % 2 == 0;
                (useA ? infoA : infoB).GetIllumination(4500, 100, curve.data());
                if (curve != (useA ? expectedA : expectedB))
                    ++mismatches[size_t(t)];
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(mismatches[size_t(t)], 0) << "thread " << t;
    // The tables and the maker are process-wide, so they are reset for the tests that follow, once
    // no thread is running.
    FreeIllumCache();
    SetLcacTables(nullptr);
    SetLensTablesMaker(nullptr);
}

TEST(LensGridThreads, AlternatingLensesGiveTheSingleThreadGrids)
{
    RegisterLensServices();
    Install(GridTables());
    auto tilted = [](uint8_t kind) {
        LensBytes b = Key(kCode45, kCode45, kCode45, kind, 0, 255);
        // 1.50 mm of shift, 3.00 degrees of tilt and 10 degrees of rotation (200 / 20); the grid
        // tables hold tilt positions -3 to 3.
        SetTiltShift(b.id, 150, 300, 200);
        return Description(b);
    };
    auto a = tilted(100), b = tilted(101);
    constexpr int32_t kSensor = 8;
    const int32_t w = GetSensorWidth(kSensor) / 26, h = GetSensorHeight(kSensor) / 26;
    // Builds a new lens info and correction on each call and returns the nodes by value, so they
    // outlive both objects.
    auto grid = [&](const sRawDescription* d) {
        CLensInfo info(d, 5500, -1, -1, {}, -1);
        CLensCorrection correction(kSensor, &info, 7, w, h, 0, 1);
        return correction.GetGrid()->nodes;
    };
    const std::vector<sLensGridNode> expectedA = grid(a.get()), expectedB = grid(b.get());
    // The sizes are compared first because this form of std::equal would read past the end of a
    // shorter y.
    auto same = [](const std::vector<sLensGridNode>& x, const std::vector<sLensGridNode>& y) {
        return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), [](const auto& p, const auto& q) {
                   return p.redDx == q.redDx && p.redDy == q.redDy && p.distortionDx == q.distortionDx &&
                          p.distortionDy == q.distortionDy && p.blueDx == q.blueDx && p.gainMinus1 == q.gainMinus1;
               });
    };
    ASSERT_FALSE(same(expectedA, expectedB));

    constexpr int kThreads = 8, kRounds = 4;
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                const bool useA = (round + t) % 2 == 0;
                if (!same(grid(useA ? a.get() : b.get()), useA ? expectedA : expectedB))
                    ++mismatches[size_t(t)];
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(mismatches[size_t(t)], 0) << "thread " << t;
    FreeLensCorrectionCache();
    FreeIllumCache();
    SetLcacTables(nullptr);
    SetLensTablesMaker(nullptr);
}
