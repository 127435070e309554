// With no OpenCL platform the grey GPU pass is refused at set-up, so the decision layer builds
// the CPU pass, and a GPU pass made anyway gives the CPU pass's result.
#include "processing/noise/GrayNoiseReductionMetal.h"

#include "platform/plist/UserDefaults.h"
#include "processing/noise/NoiseInterface.h"

#include "noise/NoiseTestFixture.h"
#include "support/TestHome.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <vector>

namespace {

// Before any OpenCL call: the loader looks for vendors in an empty folder only.
[[maybe_unused]] const bool kNoVendors = [] {
    std::string folder = std::string(LG_TEST_HOME) + "/no-opencl-vendors-graynr";
    std::filesystem::create_directories(folder);
    setenv("OCL_ICD_VENDORS", folder.c_str(), 1);
    return true;
}();

TEST(GrayNrGpuAbsent, CpuPassWithTheSameThresholds)
{
    auto defaults = CUserDefaults::ForDomain(CUserDefaults::kApplicationDomain);
    ASSERT_TRUE(defaults);
    defaults->SetValue("gpuExport", PropertyList::Value::Boolean(true));
    RegisterNoiseGpuPasses();
    lgtest::sCapture c;
    c.mode = CNoiseInterface::kModeGray | CNoiseInterface::kModeLowRes;
    auto noise = lgtest::MakeNoise(c);
    EXPECT_EQ(dynamic_cast<CGrayNrMetalCcd*>(noise->GetGrayPass()), nullptr);
    EXPECT_NE(dynamic_cast<CGrayNoiseReductionCcd*>(noise->GetGrayPass()), nullptr);

    CGrayNrMetalCcd gpu(100, nullptr, 0, 30.0, 1.0, 1.0);
    EXPECT_FALSE(gpu.SetupParameters(0.0));
    gpu.CGrayNrGpuCcd::SetupParameters(0.0);
    CGrayNrGpuCcd cpu(100, nullptr, 0, 30.0, 1.0, 1.0);
    cpu.SetupParameters(0.0);
    const int32_t w = 48, h = 36;
    std::vector<uint16_t> src(size_t(w) * h);
    std::mt19937 rng(5);
    for (uint16_t& v : src)
        v = uint16_t(2000 + rng() % 80);
    std::vector<uint16_t> a(size_t(w - 24) * (h - 18), 1), b(a.size(), 2);
    const CXRect srcRect(0, 0, w, h), dstRect(12, 9, w - 12, h - 9);
    EXPECT_EQ(gpu.Run(src.data(), srcRect, w, a.data(), dstRect, w - 24), 1);
    EXPECT_EQ(cpu.Run(src.data(), srcRect, w, b.data(), dstRect, w - 24), 1);
    EXPECT_EQ(a, b);

    // Through the driver: a GPU pass whose kernel cannot run gives the CPU pass's result.
    sNoiseGpuMakers makers;
    makers.gray = [](bool, int32_t black, int32_t* maxValueOut, int32_t bias, double noiseLevel, double dg,
                     double ag) -> std::unique_ptr<CNoiseReduction> {
        auto pass = std::make_unique<CGrayNrMetalCcd>(black, maxValueOut, bias, noiseLevel, dg, ag);
        pass->CGrayNrGpuCcd::SetupParameters(0.0);
        return pass;
    };
    SetNoiseGpuMakers(makers);
    auto driven = lgtest::MakeNoise(c);
    ASSERT_NE(dynamic_cast<CGrayNrMetalCcd*>(driven->GetGrayPass()), nullptr);
    CGrayNrGpuCcd same(driven->fBlackLevel, nullptr, driven->fNoiseFilterBias, driven->fNoiseLevel,
                       driven->fDigitalGain, driven->fAnalogGain);
    same.SetupParameters(0.0);
    std::vector<uint16_t> d(a.size(), 3), e(a.size(), 4);
    EXPECT_TRUE(driven->RunLowRes(src.data(), srcRect, w, d.data(), dstRect, w - 24));
    EXPECT_EQ(same.Run(src.data(), srcRect, w, e.data(), dstRect, w - 24), 1);
    EXPECT_EQ(d, e);
    SetNoiseGpuMakers({});
    defaults->RemoveValue("gpuExport");
}

}  // namespace
