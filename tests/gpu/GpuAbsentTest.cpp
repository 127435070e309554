// With no OpenCL platform at all the layer reports the GPU absent and renders on the CPU.
#include "processing/gpu/CIContext.h"
#include "processing/gpu/CIImage.h"
#include "processing/gpu/MetalDevice.h"
#include "processing/gpu/UseMetalProcessing.h"

#include "platform/plist/UserDefaults.h"

#include "support/TestLog.h"
#include "support/TestHome.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// Before any OpenCL call: the loader looks for vendors in an empty folder only.
[[maybe_unused]] const bool kNoVendors = [] {
    std::string folder = std::string(LG_TEST_HOME) + "/no-opencl-vendors";
    std::filesystem::create_directories(folder);
    // The last argument, 1, makes setenv replace a value that is already in the environment; with
    // 0 a vendor folder set on the machine would stay and could supply a platform. The initialiser
    // runs before main, so before both tests.
    setenv("OCL_ICD_VENDORS", folder.c_str(), 1);
    return true;
}();

TEST(GpuAbsent, NoPlatformMeansNoGpuAndTheCpuPathRuns)
{
    gDebugManager->SetValue("gpuAllowCpuDevice", false, 1);
    EXPECT_FALSE(MetalDevice::isSupported());
    EXPECT_FALSE(MetalDevice::sharedPool().availableInstance(false));
    EXPECT_TRUE(lgtest::LogContains("no OpenCL platform, GPU processing is off"));
    const float px[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    // The 16 is the bitmap's bytes per row, one pixel of four floats. The pixel then moves from x
    // = 0 to x = 3, which is why the render below asks for {3, 0, 1, 1}, and out[1] is its green
    // sample.
    cimg::Image image = cimg::Image::FromBitmap(px, 16, 1, 1, cimg::ePixelFormat::kRGBAf, nullptr)
                            .imageByApplyingTransform(cimg::AffineTransform::Translation(3, 0));
    float out[4] = {0, 0, 0, 0};
    cimg::Context context;
    ASSERT_TRUE(context.render(image, {3, 0, 1, 1}, out, 16, cimg::ePixelFormat::kRGBAf, nullptr));
    EXPECT_FALSE(context.lastRenderUsedGpu());
    EXPECT_EQ(out[1], 0.5f);
}

TEST(GpuAbsent, TheGpuSwitchStaysOffWithoutADeviceEvenWhenAllowed)
{
    auto defaults = CUserDefaults::ForDomain(CUserDefaults::kApplicationDomain);
    ASSERT_TRUE(defaults);
    defaults->SetValue("gpuExport", PropertyList::Value::Boolean(true));
    EXPECT_FALSE(UseMetalProcessing());
    // The key goes again because the defaults object belongs to the whole application domain, not
    // to this test.
    defaults->RemoveValue("gpuExport");
}

}  // namespace
