// Eight threads asking the cache for one sensor's LUT at once.
#include "processing/color/RawColorParams.h"

#include "color/ColorTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

namespace {

// Checks that threads racing for one sensor's LUT end up with one shared object: the cache is
// emptied, eight threads look the LUT up while one of them also swaps the mutex, and the pointers
// are compared after the joins.
TEST(RawColorParamsThreads, EightThreadsGetOneLut)
{
    ColorTest::WriteNameList({{1035, "LUTTableB.xml"}});
    ColorTest::WriteLut("LUTTableB.xml", "{\"tf\": 4700}");
    CRawColorParams::Release();
    // Sized before the threads start and not resized later, so the threads can write separate
    // elements without a lock.
    std::vector<std::shared_ptr<const CXMLLut>> seen(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < seen.size(); ++t)
        threads.emplace_back([&seen, t] {
            seen[t] = GetSensorColorLut(11, 4, 0);
            // One more thread installs the capture flow's mutex meanwhile.
            if (t == 3)
                CRawColorParams::Instance()->SetMutex(CMutexMac::Create());
        });
    for (std::thread& t : threads)
        t.join();
    for (const auto& lut : seen) {
        EXPECT_EQ(lut, seen[0]);
        EXPECT_EQ(lut->GetFlashTemperature(), 4700);
    }
    EXPECT_EQ(CRawColorParams::Instance()->GetCachedCount(), 1u);
    CRawColorParams::Release();
    std::filesystem::remove(ColorTest::ColormapPath("LUTTableB.xml"));
}

}  // namespace
