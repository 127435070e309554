#pragma once
// A fixture for GPU stages run on pocl: the CPU device allowed as a GPU device and the
// "gpuExport" default on for the test's length; skipped where no OpenCL device exists.

#include "platform/plist/UserDefaults.h"
#include "processing/gpu/MetalDevice.h"

#include "gpu/GpuTestSupport.h"

#include <gtest/gtest.h>

#include <memory>

namespace lgtest {

template <class Base = testing::Test>
class GpuExportOnPocl : public Base {
protected:
    void SetUp() override
    {
        UseCpuOpenCL();
        if (!MetalDevice::isSupported())
            GTEST_SKIP() << "no OpenCL device";
        defaults_ = CUserDefaults::ForDomain(CUserDefaults::kApplicationDomain);
        defaults_->SetValue("gpuExport", PropertyList::Value::Boolean(true));
    }
    void TearDown() override
    {
        if (defaults_)
            defaults_->RemoveValue("gpuExport");
    }
    std::shared_ptr<CUserDefaults> defaults_;
};

}  // namespace lgtest
