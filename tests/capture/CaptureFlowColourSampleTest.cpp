// The colour sample of the current image rendered through the real raw chain: a simulated
// camera's capture (a CFA frame whose raw IFD carries its default crop) demosaiced by the
// chain's stage, with the lens layer's sampler or a sampler that keeps what it is handed.

#include "capture/CaptureFlow.h"

#include "core/foundation/DebugManager.h"
#include "processing/demosaic_dcb/DemosaicFilter.h"
#include "support/TestLog.h"

#include "CaptureFlowFixture.h"
#include "SimulatedCapture.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int32_t kSide = 31;

// Sensor values (above the black level of 256) of the three colours of an RGGB site.
struct sSite {
    uint16_t red, green, blue;
};
using Scene = std::function<sSite(int32_t x, int32_t y)>;

// A CFA frame whose image pixel (x, y) (in the crop's coordinates) shows the scene's colour.
std::vector<uint16_t> Frame(const usbsim::SimCaptureInfo& info, const Scene& scene)
{
    std::vector<uint16_t> frame(size_t(info.width) * info.height);
    for (uint32_t y = 0; y < info.height; ++y)
        for (uint32_t x = 0; x < info.width; ++x) {
            const sSite s =
                scene(int32_t(x) - int32_t(usbsim::kDefaultCropLeft), int32_t(y) - int32_t(usbsim::kDefaultCropTop));
            const bool evenRow = (y & 1) == 0, evenColumn = (x & 1) == 0;
            frame[size_t(y) * info.width + x] =
                evenRow && evenColumn ? s.red : !evenRow && !evenColumn ? s.blue : s.green;
        }
    return frame;
}

// What a sampler was handed.
struct sHanded {
    int calls = 0;
    int32_t width = 0, height = 0, radius = 0;
    std::array<double, 4> hues{};
    std::vector<uint16_t> rgb;
    // The mean of the three channels of the patch's pixel.
    double Level(int32_t x, int32_t y) const
    {
        const size_t at = (size_t(y) * size_t(width) + size_t(x)) * 3;
        return (rgb[at] + rgb[at + 1] + rgb[at + 2]) / 3.0;
    }
};

struct ColourSampleTest : lgtest::CaptureFixture {
    usbsim::SimCaptureInfo info = lgtest::SmallSimulatedCapture();
    void SetUp() override
    {
        CaptureFixture::SetUp();
        RegisterDemosaicStages();
        browser.keepFiles = true;
    }
    void TearDown() override { CCaptureFlow::SetColourSampler(CCaptureFlow::LensColourSampler()); }

    // The capture of the scene, made the current image.
    void Show(const std::string& name, const Scene& scene)
    {
        const std::string path = folder / name;
        lgtest::WriteSimulatedCapture(path, info, Frame(info, scene));
        ASSERT_EQ(flow->ShowFile(CFileSpec(path.c_str(), false), -1, true, true), 0) << lgtest::LogText();
    }
    int32_t Width() const { return int32_t(info.width - usbsim::kDefaultCropShrinkX); }
    int32_t Height() const { return int32_t(info.height - usbsim::kDefaultCropShrinkY); }

    void KeepHanded(sHanded& handed)
    {
        CCaptureFlow::SetColourSampler([&handed](const uint16_t* rgb, int32_t width, int32_t height, int32_t radius,
                                                 const double hues[4], float values[6]) {
            ++handed.calls;
            handed.width = width;
            handed.height = height;
            handed.radius = radius;
            std::copy(hues, hues + 4, handed.hues.begin());
            handed.rgb.assign(rgb, rgb + size_t(width) * size_t(height) * 3);
            for (int i = 0; i < 6; ++i)
                values[i] = float(i);
            return true;
        });
    }
};

// Grey, with a bright 4 x 4 marker three pixels in from the image's top-left corner and
// another three pixels in from its bottom-right corner.
Scene Markers(int32_t width, int32_t height)
{
    return [=](int32_t x, int32_t y) {
        const bool topLeft = x >= 3 && x < 7 && y >= 3 && y < 7;
        const bool bottomRight = x >= width - 7 && x < width - 3 && y >= height - 7 && y < height - 3;
        return topLeft || bottomRight ? sSite{6000, 6000, 6000} : sSite{1200, 1200, 1200};
    };
}

// The patch handed to the sampler is the 31 x 31 rectangle of the image (inside its raw crop)
// around the clamped point: the top-left marker sits 3 pixels into the patch at (0, 0), the
// bottom-right one 3 pixels short of the patch's far corner at (1, 1), and the middle of the
// image shows neither. The sampler's six values come back as they are.
TEST_F(ColourSampleTest, ThePatchAroundTheClampedPoint)
{
    Show("markers.3fr", Markers(Width(), Height()));
    sHanded handed;
    KeepHanded(handed);
    const struct {
        const char* name;
        double x, y;
        int32_t markerFrom;  // -1: no marker in the patch
    } cases[] = {
        {"(0, 0): the patch centred at (15, 15)", 0, 0, 3},
        {"(1, 1): the patch centred at (w - 16, h - 16)", 1, 1, kSide - 7},
        {"the middle", 0.5, 0.5, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        handed = sHanded();
        const std::array<float, 6> values = flow->SampleColour(c.x, c.y);
        ASSERT_EQ(handed.calls, 1) << lgtest::LogText();
        EXPECT_EQ(values, (std::array<float, 6>{0, 1, 2, 3, 4, 5}));
        EXPECT_EQ(handed.width, kSide);
        EXPECT_EQ(handed.height, kSide);
        EXPECT_EQ(handed.radius, 15);
        EXPECT_EQ(handed.hues, (std::array<double, 4>{210, 390, 30, 210}));
        for (int32_t y = 0; y < kSide; ++y)
            for (int32_t x = 0; x < kSide; ++x) {
                const bool marker = c.markerFrom >= 0 && x >= c.markerFrom && x < c.markerFrom + 4 &&
                                    y >= c.markerFrom && y < c.markerFrom + 4;
                const double level = handed.Level(x, y);
                if (marker)
                    EXPECT_GT(level, 4000) << x << "," << y;
                else
                    EXPECT_LT(level, 2000) << x << "," << y;
            }
    }
}

// The hue of an RGB colour in degrees (0 red, 120 green, 240 blue).
double Hue(double r, double g, double b)
{
    const double high = std::max({r, g, b}), low = std::min({r, g, b}), d = high - low;
    double h = high == r ? 60 * (g - b) / d : high == g ? 120 + 60 * (b - r) / d : 240 + 60 * (r - g) / d;
    return h < 0 ? h + 360 : h;
}

// The lens layer's sampler, registered from the start, over rendered captures: a thin purple
// or green fringe beside a bright edge through the patch's centre is suggested with its hue
// (purple fields 0-2, green fields 3-5); a grey capture gives nothing.
TEST_F(ColourSampleTest, TheLensSamplerSuggestsTheFringe)
{
    constexpr sSite kWarm{9000, 8600, 8000}, kDark{1500, 1500, 1500};
    constexpr sSite kPurple{5000, 1600, 6600}, kGreen{1600, 6400, 1900};
    const int32_t centre = Width() / 2;
    const auto fringe = [centre](sSite colour) {
        return [=](int32_t x, int32_t) { return x < centre - 1 ? kWarm : x <= centre + 1 ? colour : kDark; };
    };
    const struct {
        const char* name;
        Scene scene;
        int suggested;  // -1 none, 0 purple, 1 green
        double hue;
    } cases[] = {
        {"grey", [](int32_t, int32_t) { return sSite{3000, 3000, 3000}; }, -1, 0},
        {"purple fringe", fringe(kPurple), 0, Hue(kPurple.red, kPurple.green, kPurple.blue)},
        {"green fringe", fringe(kGreen), 1, Hue(kGreen.red, kGreen.green, kGreen.blue)},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Show("fringe" + std::to_string(++n) + ".3fr", c.scene);
        const std::array<float, 6> values = flow->SampleColour(0.5, 0.5);
        for (int which = 0; which < 2; ++which) {
            const float* v = values.data() + 3 * which;
            if (which != c.suggested) {
                EXPECT_EQ(v[0], -1) << which;
                EXPECT_EQ(v[1], -1) << which;
                EXPECT_EQ(v[2], -1) << which;
                continue;
            }
            EXPECT_GE(v[0], 10) << "amount";
            EXPECT_LE(v[0], 55) << "amount";
            // The suggested span holds the fringe's hue (the purple span may pass 360; the
            // green one reaches the warm side's hue, which lies in the green search range).
            const double hue = c.hue < v[1] ? c.hue + 360 : c.hue;
            EXPECT_LE(v[1], hue + 1);
            EXPECT_GE(v[2], hue - 1);
        }
    }
}

}  // namespace
