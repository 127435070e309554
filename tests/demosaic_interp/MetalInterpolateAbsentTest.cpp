// With no OpenCL platform the GPU interpolator is unsupported: the dispatcher asked to use the
// GPU gives the CPU result bit for bit.
#include "processing/demosaic_interp/GGDirInterpolator.h"
#include "processing/gpu/MetalDevice.h"

#include "core/foundation/DebugManager.h"

#include "demosaic_dcb/DcbScene.h"
#include "demosaic_interp/InterpTestSupport.h"
#include "support/TestHome.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Before any OpenCL call: the loader looks for vendors in an empty folder only.
[[maybe_unused]] const bool kNoVendors = [] {
    const std::string folder = std::string(LG_TEST_HOME) + "/no-opencl-vendors-demosaic";
    std::filesystem::create_directories(folder);
    setenv("OCL_ICD_VENDORS", folder.c_str(), 1);
    return true;
}();

TEST(MetalInterpolateAbsent, DispatcherGivesTheCpuResult)
{
    // Even with the CPU device allowed, there is none to find.
    gDebugManager->SetValue("gpuAllowCpuDevice", false, 1);
    EXPECT_FALSE(MetalDevice::isSupported());
    const dcbscene::CScene scene(256, 128);
    for (int16_t colorFilter : {int16_t(0), int16_t(20)}) {
        std::vector<uint16_t> mosaic = scene.Mosaic();
        std::vector<uint16_t> gpu, cpu;
        interptest::sRun r;
        r.colorFilter = colorFilter;
        r.useGpu = true;
        ASSERT_EQ(interptest::Run(mosaic, 256, 128, CXRect(30, 30, 226, 98), gpu, r), kVarOK);
        r.useGpu = false;
        ASSERT_EQ(interptest::Run(mosaic, 256, 128, CXRect(30, 30, 226, 98), cpu, r), kVarOK);
        EXPECT_EQ(gpu, cpu) << colorFilter;
    }
}

}  // namespace
