// The GPU switch on pocl: a device is present, so the user default alone decides.
#include "processing/gpu/UseMetalProcessing.h"

#include "platform/plist/UserDefaults.h"
#include "processing/gpu/MetalDevice.h"

#include "GpuTestSupport.h"

#include <gtest/gtest.h>

namespace {

TEST(UseMetalProcessing, FollowsTheGpuExportDefaultWhenADeviceIsPresent)
{
    lgtest::UseCpuOpenCL();
    ASSERT_TRUE(MetalDevice::isSupported());
    auto defaults = CUserDefaults::ForDomain(CUserDefaults::kApplicationDomain);
    ASSERT_TRUE(defaults);
    // Starts from a missing value, whatever an earlier run left in the domain.
    defaults->RemoveValue("gpuExport");
    EXPECT_FALSE(UseMetalProcessing()) << "absent means off";
    struct {
        PropertyList::Value value;
        bool expected;
    } cases[] = {
        {PropertyList::Value::Boolean(false), false},
        {PropertyList::Value::Boolean(true), true},
        {PropertyList::Value::Boolean(false), false},
    };
    // The value goes off, on and off again, so an answer remembered from an earlier call would
    // fail: each call has to follow the current default.
    for (const auto& c : cases) {
        defaults->SetValue("gpuExport", c.value);
        EXPECT_EQ(UseMetalProcessing(), c.expected);
    }
    // Removes the value so that later tests find the default absent.
    defaults->RemoveValue("gpuExport");
}

}  // namespace
