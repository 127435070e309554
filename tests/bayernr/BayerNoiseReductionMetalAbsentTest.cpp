// With no OpenCL platform the GPU Bayer noise reduction is unavailable and its Run fails
// without writing, so the noise layer builds its CPU object.
#include "processing/bayernr/BayerNoiseReductionMetal.h"

#include "platform/plist/UserDefaults.h"
#include "support/TestHome.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace {

// Before any OpenCL call: the loader looks for vendors in an empty folder only.
[[maybe_unused]] const bool kNoVendors = [] {
    std::string folder = std::string(LG_TEST_HOME) + "/no-opencl-vendors-bayernr";
    std::filesystem::create_directories(folder);
    setenv("OCL_ICD_VENDORS", folder.c_str(), 1);
    return true;
}();

TEST(BnrGpuAbsent, UnavailableAndRunFailsWithoutWriting)
{
    auto defaults = CUserDefaults::ForDomain(CUserDefaults::kApplicationDomain);
    ASSERT_TRUE(defaults);
    defaults->SetValue("gpuExport", PropertyList::Value::Boolean(true));
    CBayerNoiseReductionMetal nr(0, 256, false, 1.0, 1.0, 20.0);
    EXPECT_FALSE(nr.IsAvailable());
    nr.Init1P(1.0);
    std::vector<uint16_t> in(64 * 64, 1000), dst(64 * 64, 7);
    EXPECT_EQ(nr.Run(in.data(), {0, 0, 64, 64}, 64, dst.data(), {0, 0, 64, 64}, 64), 0);
    EXPECT_EQ(dst, std::vector<uint16_t>(dst.size(), 7));
    defaults->RemoveValue("gpuExport");
}

}  // namespace
