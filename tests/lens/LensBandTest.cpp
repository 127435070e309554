// The row bands of the full-resolution RGB resampler and of the preview lens map: any number
// of bands gives what one thread gives.

#include "processing/lens/ChromaticAberration.h"

#include "lens/AberrationFixture.h"
#include "processing/lens/ChromaticAberrationPrivate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace lenstest;

namespace {

constexpr int32_t kSensor = 8;
constexpr double kPitch = 6e-6;
constexpr int32_t kW = 200, kH = 150;

class LensBandTest : public ::testing::Test {
protected:
    // One lens for both fixture tests, built afresh before each. Every set of coefficients has
    // non-zero terms.
    void SetUp() override { lens_ = LensWith({10, 0.2, 0, 0, 0}, {-8, 0, 0, 0, 0}, {-6, 0, 1, 0, 0}); }
    void TearDown() override
    {
        ::testing::internal::CaptureStderr();
        // FreeLensMapCache runs between the two capture calls, so whatever it writes to stderr
        // stays out of the test log. GetCapturedStderr must follow, as GoogleTest allows one
        // stderr capture at a time.
        FreeLensMapCache();
        ::testing::internal::GetCapturedStderr();
        ForgetLenses();
    }
    std::unique_ptr<CLensInfo> lens_;
};

}  // namespace

TEST_F(LensBandTest, RgbBandsEqualOneThread)
{
    CCorrectChromaticAberration ca(kSensor, lens_.get(), 3, 1, kW, kPitch, kH, {});
    auto chart = Chart(kW, kH, 3, 9);
    // The inner rectangle is 192 x 141 and starts at row 7, so a band that mixes up rows of the
    // destination with rows of the image shows.
    const CXRect all(0, 0, kW, kH), inner(3, 7, kW - 5, kH - 2);
    for (const CXRect& dest : {all, inner}) {
        CBufferedImage one(uint32_t(dest.GetWidth()), uint32_t(dest.GetHeight()), 3);
        ASSERT_TRUE(ca.CorrectRgbImage(*chart, all, one, dest, 1));
        // 400 asks for more bands than either rectangle has rows (150 and 141).
        for (int32_t threads : {2, 3, 8, 400}) {
            CBufferedImage banded(uint32_t(dest.GetWidth()), uint32_t(dest.GetHeight()), 3);
            ASSERT_TRUE(ca.CorrectRgbImage(*chart, all, banded, dest, threads));
            // Six bytes a pixel: three 16-bit samples. The rows are compared as one block.
            EXPECT_EQ(0, std::memcmp(banded.fData, one.fData, size_t(dest.GetWidth()) * dest.GetHeight() * 6))
                << threads << " bands of " << dest.ToShortString();
        }
    }
}

TEST_F(LensBandTest, LensMapBandsEqualOneThread)
{
    auto chart = Chart(kW, kH, 3, 13);
    std::vector<uint16_t> one(chart->fData, chart->fData + size_t(kW) * kH * 3), source = one;
    CCorrectChromaticAberration ca(kSensor, lens_.get(), 6, 1, kW, kPitch, kH, {});
    ca.CorrectWithLensMap(one.data(), kW, kH, kSensor, 6, 100, 1);
    for (int32_t threads : {2, 7, 8, 1000}) {
        // CorrectWithLensMap works in place, so each thread count starts again from the
        // uncorrected copy.
        std::vector<uint16_t> banded = source;
        ca.CorrectWithLensMap(banded.data(), kW, kH, kSensor, 6, 100, threads);
        EXPECT_EQ(banded, one) << threads << " bands";
    }
}

TEST(LensBandRunTest, BandsCoverTheRowsOnAtMostTheThreadsAsked)
{
    // The caller is one of the threads; every row is done once. Each piece waits a little,
    // so that every thread there is takes some.
    for (int32_t threads : {1, 2, 5}) {
        std::mutex lock;  // guards ids and done
        std::set<std::thread::id> ids;
        std::vector<int32_t> done(301, 0);
        lensdetail::RunBands(threads, 301, 2, "LensBandTest", [&](int32_t first, int32_t end) {
            // The wait comes before the lock; inside it the pieces would wait one after another.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            std::lock_guard<std::mutex> hold(lock);
            ids.insert(std::this_thread::get_id());
            for (int32_t row = first; row < end; ++row)
                ++done[size_t(row)];
        });
        // An upper bound only: the scheduler may leave a helper thread without a piece.
        EXPECT_LE(ids.size(), size_t(threads));
        EXPECT_EQ(ids.count(std::this_thread::get_id()), 1u) << threads << " threads";
        // A skipped row would count 0, a row shared by two bands 2.
        EXPECT_EQ(done, std::vector<int32_t>(301, 1)) << threads << " threads";
    }
}
