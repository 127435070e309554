// Clarity maps of the current and compare image: where their RGB comes from (the raw preview
// cache, the file's preview, the caller's buffer), what is kept, and the highlight recovery
// and white balance applied before the map is built.

#include "capture/CaptureFlow.h"

#include "processing/tone/fill_light/FillLight.h"
#include "support/DebugKeys.h"
#include "support/TestLog.h"

#include "CaptureFlowFixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using lgtest::CaptureFixture;

// A width x height RGB ramp with a clipped red corner.
std::vector<uint16_t> Ramp(int32_t width, int32_t height)
{
    std::vector<uint16_t> rgb(size_t(width) * size_t(height) * 3);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            uint16_t* p = &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3];
            p[0] = x < 4 && y < 4 ? 0xFFFF : uint16_t(300 * (x + y));
            p[1] = uint16_t(200 * (x + 1));
            p[2] = uint16_t(150 * (y + 1));
        }
    }
    return rgb;
}

struct ClarityFixture : CaptureFixture {
    CCaptureFlow::sClarityMapKey key;

    void SetUp() override
    {
        CaptureFixture::SetUp();
        key.fGains[0] = 2.0;
        key.fGains[1] = 1.0;
        key.fGains[2] = 1.5;
        key.fShadowFill = 30;
        key.fClarity = 20;
    }

    // A copy of the capture under the name, opened as the current image (from the disk: the
    // browser holds no files unless told to).
    CFileSpec Current(const std::string& name)
    {
        const CFileSpec spec = CopyOfCapture(name);
        EXPECT_EQ(flow->ShowFile(spec, -1, true, true), 0);
        return spec;
    }
};

// The cache's preview comes first, then the caller's buffer (the browser holds no file to fill
// the cache from); with neither the map is empty and the failure logged.
TEST_F(ClarityFixture, TheMapsRgbAndWhereItIsKept)
{
    struct sCase {
        const char* name;
        bool cached;
        bool browserHolds;
        bool buffer;
        int32_t expectedWidth; // 0: no map
    } cases[] = {
        {"the cached preview first", true, true, true, 40},
        {"then the caller's buffer", false, false, true, 20},
        {"nothing: an empty map", false, false, false, 0},
    };
    const std::vector<uint16_t> cachedRgb = Ramp(40, 30);
    const std::vector<uint16_t> given = Ramp(20, 10);
    int n = 0;
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        const CFileSpec spec = Current("clarity" + std::to_string(++n) + ".fff");
        browser.keepFiles = c.browserHolds;
        // Loading the file caches its stored preview: a case without one drops it.
        if (c.cached)
            flow->PutRawPreview(spec, 40, 30, cachedRgb.data(), 0, false);
        else
            flow->GetRawPreviewCache()->RemoveItem(spec.GetFrameKey(-1));
        gDebugManager->ClearLogLines();
        std::shared_ptr<CClarifyMap> map =
            flow->ClarityMapFor(false, key, nullptr, c.buffer ? given.data() : nullptr, 20, 10);
        browser.keepFiles = false;
        if (c.expectedWidth == 0) {
            EXPECT_EQ(map, nullptr);
            EXPECT_TRUE(lgtest::LogContains("Failed to get ClarifyMap from FileSpec: " + spec.GetFullPath()))
                << lgtest::LogText();
            continue;
        }
        ASSERT_NE(map, nullptr) << lgtest::LogText();
        EXPECT_EQ(map->fWidth, c.expectedWidth);
        EXPECT_EQ(flow->GetClarifyMap(false), map);
        EXPECT_EQ(flow->GetClarifyMap(true), nullptr);
    }
}

TEST_F(ClarityFixture, TheCompareImageKeepsItsOwnMap)
{
    const CFileSpec spec = Current("compare.fff");
    browser.keepFiles = true;
    ASSERT_EQ(flow->SetCompareImage(spec, true), kVarOK);
    const std::vector<uint16_t> rgb = Ramp(24, 16);
    flow->PutRawPreview(spec, 24, 16, rgb.data(), 0, true);
    std::shared_ptr<CClarifyMap> map = flow->ClarityMapFor(true, key, nullptr, nullptr, 0, 0);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->fWidth, 24);
    EXPECT_EQ(flow->GetClarifyMap(true), map);
}

// By default the buffer is recovered and balanced first, and the map is built for gains of 1;
// with "NoForcehrActive", no recovery asked and no layers, the buffer stays and the map takes
// the key's gains, as a map built directly from it.
TEST_F(ClarityFixture, RecoveryAndBalanceComeFirst)
{
    const std::vector<uint16_t> original = Ramp(32, 24);
    {
        std::vector<uint16_t> rgb = original;
        std::shared_ptr<CClarifyMap> map = CCaptureFlow::BuildClarifyMap(key, rgb.data(), 32, 24, nullptr);
        ASSERT_NE(map, nullptr);
        EXPECT_NE(rgb, original) << "the buffer was balanced";
        EXPECT_EQ(map->fGains.x, 1.0);
        EXPECT_EQ(map->fGains.z, 1.0);
    }
    lgtest::ScopedKey skip("NoForcehrActive", 1);
    std::vector<uint16_t> rgb = original;
    std::shared_ptr<CClarifyMap> map = CCaptureFlow::BuildClarifyMap(key, rgb.data(), 32, 24, nullptr);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(rgb, original);
    std::vector<uint16_t> again = original;
    std::shared_ptr<CClarifyMap> direct =
        CreateClarifyMap(again.data(), 32, 24, CVector3(2.0, 1.0, 1.5), 30.0, 20.0);
    ASSERT_NE(direct, nullptr);
    ASSERT_EQ(map->TableSize(), direct->TableSize());
    EXPECT_TRUE(std::equal(map->fpClarifyMap.get(), map->fpClarifyMap.get() + map->TableSize(),
                           direct->fpClarifyMap.get()));
}

}  // namespace
