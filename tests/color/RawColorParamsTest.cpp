// The LUT cache and its entry points: keys, one read per key, neutral matrices, and the
// lifetime of the LUTs it hands out.
#include "processing/color/RawColorParams.h"

#include "color/ColorTestSupport.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

namespace {

using ColorTest::ScopedKeys;
using ColorTest::WriteLut;

// Sensor type 11, variant 4.
constexpr uint32_t kKey = 1035;

class RawColorParamsCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        CRawColorParams::Release();
        ColorTest::WriteNameList({{4, "LUTTableFour.xml"}, {1035, "LUTTableB.xml"}});
    }
    void TearDown() override
    {
        CRawColorParams::Release();
        for (const char* name : {"LUTTableFour.xml", "LUTTableB.xml", "LUTTableCL.xml"})
            std::filesystem::remove(ColorTest::ColormapPath(name));
    }
};

TEST_F(RawColorParamsCache, MakeColorLutKey)
{
    const struct {
        const char* name;
        int32_t type;
        int32_t variant;
        int32_t closedLoop;
        bool closedLoopKey;
        uint32_t expected;
    } cases[] = {
        {"type 6 counts as 4", 6, 0, 0, false, 4},  {"type 4", 4, 0, 0, false, 4},
        {"variant 1", 11, 1, 0, false, 11},         {"variant 2", 11, 2, 0, false, 11},
        {"variant 3", 11, 3, 0, false, 11},         {"variant 4", 11, 4, 0, false, 1035},
        {"variant low byte", 11, 0x1204, 0, false, 1035},
        {"closed loop without the key", 11, 4, 1, false, 0x20000},
        {"closed loop with the key", 11, 4, 1, true, 0x10000},
        {"ClosedLoop marks every key", 11, 4, 0, true, 0x1040B},
    };
    for (const auto& c : cases) {
        std::unique_ptr<ScopedKeys> keys;
        if (c.closedLoopKey)
            keys = std::make_unique<ScopedKeys>(std::vector<std::pair<std::string, double>>{{"ClosedLoop", 1}});
        EXPECT_EQ(MakeColorLutKey(c.type, c.variant, c.closedLoop), c.expected) << c.name;
    }
}

TEST_F(RawColorParamsCache, EachFileIsReadOncePerKey)
{
    WriteLut("LUTTableB.xml", "{\"tf\": 4800, \"tt\": 3100}");
    CRawColorParams* cache = CRawColorParams::Instance();
    EXPECT_EQ(cache, CRawColorParams::Instance());
    const std::shared_ptr<const CXMLLut> first = cache->GetLut(kKey);
    EXPECT_EQ(first->GetFlashTemperature(), 4800);
    // Removed after the first lookup, the file still answers through the cache, also for
    // keys that differ in bits 24 to 31 and for variants that share it.
    std::filesystem::remove(ColorTest::ColormapPath("LUTTableB.xml"));
    EXPECT_EQ(cache->GetLut(kKey | 0x5A000000), first);
    EXPECT_EQ(GetSensorColorLut(11, 4, 0), first);
    EXPECT_EQ(GetSensorCalibrationTemperature(11, 4, 1, 0), 3100);
    EXPECT_EQ(GetSensorCalibrationTemperature(11, 4, 0, 0), 4800);
    EXPECT_EQ(cache->GetCachedCount(), 1u);
    // Types 4 and 6 and variants 0 to 3 share one LUT.
    EXPECT_EQ(GetSensorColorLut(6, 2, 0), GetSensorColorLut(4, 0, 0));
    EXPECT_EQ(cache->GetCachedCount(), 2u);

    // A LUT held by a render outlives the cache.
    CRawColorParams::Release();
    EXPECT_EQ(first->GetFlashTemperature(), 4800);
    testing::internal::CaptureStderr();
    EXPECT_EQ(CRawColorParams::Instance()->GetLut(kKey)->GetFlashTemperature(), 5500);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Couldn't find"), std::string::npos);
}

TEST_F(RawColorParamsCache, ClosedLoopKeys)
{
    WriteLut("LUTTableCL.xml", "{\"tf\": 6100}");
    // Without "ClosedLoop" the closed-loop flag names a LUT no file provides: the defaults.
    testing::internal::CaptureStderr();
    EXPECT_EQ(GetSensorColorLut(11, 4, 1)->GetFlashTemperature(), 5500);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ScopedKeys keys({{"ClosedLoop", 1}});
    EXPECT_EQ(GetSensorColorLut(11, 4, 1)->GetFlashTemperature(), 6100);
    EXPECT_EQ(GetSensorColorLut(11, 4, 0)->GetFlashTemperature(), 6100);
    EXPECT_TRUE(GetSensorColorLut(11, 4, 0)->IsInterpolated());
}

// Flash matrix identity with neutral (2, 4, 8); tungsten matrix all ones (singular); default
// matrix 2 x identity. Stored values are 2 x (value - 1).
TEST_F(RawColorParamsCache, NeutralMatrices)
{
    WriteLut("LUTTableB.xml",
             "{\"vf\": [2.0, 6.0, 14.0], \"vt\": [0.0, 0.0, 0.0], \"mf\": [0,-2,-2,-2,0,-2,-2,-2,0], "
             "\"mt\": [0,0,0,0,0,0,0,0,0], \"mfd\": [2,-2,-2,-2,2,-2,-2,-2,2]}");
    const CMatrix3x3 identity;
    const struct {
        const char* name;
        int32_t illuminant;
        bool ccnc;
        CMatrix3x3 expected;
    } cases[] = {
        {"flash", 0, false, CMatrix3x3(0.5, 0, 0, 0, 0.25, 0, 0, 0, 0.125)},
        {"default matrix with the flash neutral", 2, false, CMatrix3x3(0.25, 0, 0, 0, 0.125, 0, 0, 0, 0.0625)},
        {"singular tungsten", 1, false, identity},
        {"type 3", 3, false, identity},
        {"CCNC", 0, true, identity},
    };
    for (const auto& c : cases) {
        std::unique_ptr<ScopedKeys> keys;
        if (c.ccnc)
            keys = std::make_unique<ScopedKeys>(std::vector<std::pair<std::string, double>>{{"CCNC", 1}});
        EXPECT_EQ(GetNeutralColorMatrix(11, 4, c.illuminant, 0), c.expected) << c.name;
        CMatrix3x3 out(9, 9, 9, 9, 9, 9, 9, 9, 9);
        GetNeutralColorMatrix(out, 11, 4, c.illuminant, 0);
        EXPECT_EQ(out, c.expected) << c.name;
    }
    EXPECT_TRUE(lgtest::LogContains("GetNeutralMatrix() singular matrix"));
    CVector3 neutral;
    GetSensorNeutralVector(neutral, 11, 4, 0);
    EXPECT_EQ(neutral.z, 8);

    // A LUT with the built-in defaults gives the identity for every type.
    testing::internal::CaptureStderr();
    for (int32_t type : {0, 1, 2, 3})
        EXPECT_EQ(GetNeutralColorMatrix(7, 0, type, 0), identity) << type;
    testing::internal::GetCapturedStderr();
}

TEST_F(RawColorParamsCache, SensorMatrix)
{
    WriteLut("LUTTableB.xml",
             "{\"tf\": 5000, \"tt\": 3000, \"mf\": [4,4,4,4,4,4,4,4,4], \"mt\": [0,0,0,0,0,0,0,0,0], "
             "\"mfd\": [10,0,0,0,10,0,0,0,10]}");
    // Kelvin 0 is the default matrix as stored, not a point on the temperature line.
    EXPECT_EQ(GetSensorColorMatrix(0, 11, 4, 0), CMatrix3x3(6, 1, 1, 1, 6, 1, 1, 1, 6));
    EXPECT_EQ(GetSensorColorMatrix(4000, 11, 4, 0).GetElement(0), 2);
    CMatrix3x3 out;
    GetSensorColorMatrix(out, 5000, 11, 4, 0);
    EXPECT_EQ(out.GetElement(4), 3);
}

// A mutex that counts its locks.
class CountingMutex : public CXMutex {
public:
    explicit CountingMutex(std::atomic<int>& locks) : locks_(locks) {}
    bool Lock(bool wait) override
    {
        ++locks_;
        return inner_->Lock(wait);
    }
    int Unlock() override { return inner_->Unlock(); }

private:
    std::atomic<int>& locks_;
    std::unique_ptr<CXMutex> inner_ = CMutexMac::Create();
};

TEST_F(RawColorParamsCache, InstalledMutexGuardsLookups)
{
    WriteLut("LUTTableB.xml", "{\"tf\": 4800}");
    CRawColorParams* cache = CRawColorParams::Instance();
    EXPECT_EQ(cache->GetLut(kKey)->GetFlashTemperature(), 4800);
    std::atomic<int> locks{0};
    cache->SetMutex(std::make_unique<CountingMutex>(locks));
    cache->SetMutex(nullptr);
    EXPECT_EQ(cache->GetLut(kKey)->GetFlashTemperature(), 4800);
    EXPECT_EQ(locks.load(), 1);
    std::atomic<int> second{0};
    cache->SetMutex(std::make_unique<CountingMutex>(second));
    EXPECT_EQ(locks.load(), 2);  // the switch happens under the mutex in use
    cache->GetLut(kKey);
    EXPECT_EQ(second.load(), 1);
}

}  // namespace
