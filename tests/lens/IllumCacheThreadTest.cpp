// Many threads asking for the fall-off curves of two lenses in turn, each through a lens info
// of its own: every thread gets the curve a single thread gets.
#include "core/records/LensInfo.h"
#include "core/records/RawDescription.h"
#include "lens/LensTableInstall.h"
#include "processing/lens/IllumCache.h"
#include "processing/lens/LensServices.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace lenstest;

namespace {

// The state bytes go in from offset 1 of the exposure block and the id bytes from 18; byte 0 is
// not written here.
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
    // The two keys differ in the last argument alone, 36 against 60.
    auto a = Description(Key(kCode80, kCode80, kCode80, 1, 5, 36));
    auto b = Description(Key(kCode80, kCode80, kCode80, 1, 5, 60));
    std::vector<double> expectedA(4500), expectedB(4500);
    ASSERT_TRUE(CLensInfo(a.get(), 5500, -1, -1, {}, -1).GetIllumination(4500, 100, expectedA.data()));
    ASSERT_TRUE(CLensInfo(b.get(), 5500, -1, -1, {}, -1).GetIllumination(4500, 100, expectedB.data()));
    // Were the two curves equal, a thread handed the other lens's curve would pass unnoticed.
    ASSERT_NE(expectedA, expectedB);

    constexpr int kThreads = 8, kRounds = 20;
    // One slot per thread, so the workers write to separate elements and need no lock.
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            CLensInfo infoA(a.get(), 5500, -1, -1, {}, -1), infoB(b.get(), 5500, -1, -1, {}, -1);
            std::vector<double> curve(4500);
            for (int round = 0; round < kRounds; ++round) {
                // Adding t makes neighbouring threads ask for different lenses in the same round:
                // in round 0 thread 0 takes a and thread 1 takes b.
                const bool useA = (round + t) % 2 == 0;
                (useA ? infoA : infoB).GetIllumination(4500, 100, curve.data());
                if (curve != (useA ? expectedA : expectedB))
                    ++mismatches[size_t(t)];
            }
        });
    }
    // The joins come before the counts are read and before the cleanup below, so no worker is
    // still running when the tables are withdrawn.
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(mismatches[size_t(t)], 0) << "thread " << t;
    FreeIllumCache();
    SetLcacTables(nullptr);
    SetLensTablesMaker(nullptr);
}
