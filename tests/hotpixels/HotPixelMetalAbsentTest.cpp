// With no OpenCL platform the GPU hot-pixel stage is unavailable and its Run fails without
// writing, so the caller runs its CPU passes.
#include "processing/hotpixels/HotPixelMetal.h"

#include "platform/plist/UserDefaults.h"
#include "support/TestHome.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace {

// Before any OpenCL call: the loader looks for vendors in an empty folder only.
[[maybe_unused]] const bool kNoVendors = [] {
    std::string folder = std::string(LG_TEST_HOME) + "/no-opencl-vendors-hotpixels";
    std::filesystem::create_directories(folder);
    setenv("OCL_ICD_VENDORS", folder.c_str(), 1);
    return true;
}();

TEST(HotPixelMetalAbsent, UnavailableAndRunFailsWithoutWriting)
{
    auto defaults = CUserDefaults::ForDomain(CUserDefaults::kApplicationDomain);
    ASSERT_TRUE(defaults);
    defaults->SetValue("gpuExport", PropertyList::Value::Boolean(true));
    CHotPixelMetal hp(true);
    EXPECT_FALSE(hp.IsAvailable());
    std::vector<uint16_t> in(32 * 16, 1000), dst(32 * 16, 7);
    EXPECT_FALSE(hp.Run(in.data(), {0, 0, 32, 16}, 32, dst.data(), {0, 0, 32, 16}, 32));
    EXPECT_EQ(dst, std::vector<uint16_t>(dst.size(), 7));
    defaults->RemoveValue("gpuExport");
}

}  // namespace
