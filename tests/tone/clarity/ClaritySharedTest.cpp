// The grey reference level of clarity and the clarity cache's entry and mutex.
#include "processing/tone/clarity/ClarityShared.h"

#include "processing/color/RawColorParams.h"
#include "processing/tone/Gradation.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(ClarityGrayReference, DefaultGradationThroughTheIdentityMatrix)
{
    // Sensors without a LUT file keep the identity matrix.
    testing::internal::CaptureStderr();
    ASSERT_EQ(GetSensorColorMatrix(5000, 7, 0, 0), CMatrix3x3());
    const double d = GradationInverse(30374, GetDefaultGradationTable());
    ASSERT_GT(d, 0.05);
    ASSERT_LT(d, 0.5);
    const uint32_t level = GetRawGrayReferenceLevel(5000, 7, 0, 1.0);
    EXPECT_EQ(level, uint32_t(d * 65535));
    // Doubling the gain halves the level, up to the truncation.
    const uint32_t half = GetRawGrayReferenceLevel(5000, 7, 0, 2.0);
    EXPECT_NEAR(double(half), level / 2.0, 1.0);
    EXPECT_EQ(GetRawGrayReferenceLevel(5000, 7, 0, 0.25), uint32_t(d / 0.25 * 65535));

    // A gain that gives no level (0, negative, NaN, infinite) is 0, never a wrapped number.
    for (double gain : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
        EXPECT_EQ(GetRawGrayReferenceLevel(5000, 7, 0, gain), 0u) << gain;
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(lgtest::LogContains("GetRawGrayReferenceLevel() level"));
}

TEST(ClarityCache, OneEntryUnderOneMutex)
{
    CXMutex* mutex = LaplacianCacheMutex();
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(LaplacianCacheMutex(), mutex);
    CMutexProtector lock(mutex);
    std::shared_ptr<_LaplacianCache>& entry = LaplacianCacheEntry();
    EXPECT_EQ(entry, nullptr);
    auto made = std::make_shared<_LaplacianCache>();
    made->fFingerprint = std::make_unique<CGenImage>(4, 4, 1, 5, CGenImage::kZeroed, nullptr);
    entry = made;
    EXPECT_EQ(LaplacianCacheEntry().get(), made.get());
    // A holder keeps a replaced entry alive.
    entry.reset();
    EXPECT_TRUE(made->fFingerprint->IsValid());
    EXPECT_EQ(LaplacianCacheEntry(), nullptr);
}

}  // namespace
