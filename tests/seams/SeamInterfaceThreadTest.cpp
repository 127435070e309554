#include "processing/seams/SeamInterface.h"

#include "processing/seams/SeamServices.h"
#include "seams/StitchTestSupport.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Task threads reading crops of one raw file share its one interface: every run takes the
// interface's lock, and each buffer comes out as a run of its own would leave it.
TEST(SeamInterfaceThreads, EightThreadsThroughOneInterfaceCorrectAlike)
{
    RegisterSeamServices();
    constexpr int32_t kW = 8282, kH = 600, kSeam = 4141;
    const std::vector<uint16_t> scene =
        stitchtest::SceneBuffer(kW, kH, kSeam, 1000, [](int32_t c, double, int32_t) { return c == 3 ? 6.0 : 4.0; });
    sStitchSensorValues values;
    values.blackStandardDeviations = {20, 20, 20, 20};
    values.temperature = 25;
    values.blackLevel = stitchtest::kBlack;
    values.sensorType = 11;
    values.backModel = 7;

    std::vector<uint16_t> reference = scene;
    {
        CStitchInterface alone;
        alone.Apply(reference.data(), kW, kH, 0, values, nullptr);
    }
    ASSERT_NE(reference, scene);

    CStitchInterface shared;
    std::vector<std::vector<uint16_t>> buffers(8, scene);
    std::vector<int> results(8, -1);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < buffers.size(); ++t)
        threads.emplace_back([&, t] {
            bool detected = false;
            results[t] = shared.Apply(buffers[t].data(), kW, kH, 0, values, &detected) ? 1 : 0;
        });
    for (std::thread& thread : threads)
        thread.join();
    for (size_t t = 0; t < buffers.size(); ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(results[t], 1);
        EXPECT_EQ(buffers[t], reference);
    }
    SetStitchService(nullptr);
}

}  // namespace
