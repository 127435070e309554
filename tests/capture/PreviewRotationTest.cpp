// Mirroring, turning and cropping 8-bit RGB previews.
#include "capture/PreviewRotation.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/PixelOrientation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace {

// A w x h preview whose every pixel tells its position: (x, y, x + y).
std::vector<uint8_t> Positions(int32_t w, int32_t h)
{
    std::vector<uint8_t> pixels(size_t(w) * size_t(h) * 3);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            uint8_t* p = &pixels[(size_t(y) * w + x) * 3];
            p[0] = uint8_t(x);
            p[1] = uint8_t(y);
            p[2] = uint8_t(x + y);
        }
    return pixels;
}

std::vector<uint8_t> Oriented(std::vector<uint8_t> pixels, int32_t w, int32_t h, unsigned short code)
{
    std::vector<uint8_t> out(pixels.size());
    OrientRGB8(w, h, pixels.data(), out.data(), code);
    return out;
}

class DebugRotation {
public:
    explicit DebugRotation(double stages) { gDebugManager->SetValue("debugRotation", false, stages); }
    ~DebugRotation() { gDebugManager->RemoveKey("debugRotation", false); }
};

struct PreviewRotation : ::testing::Test {
    void SetUp() override
    {
        if (gDebugManager == nullptr)
            LaunchDebugManager(nullptr);
    }
};

}  // namespace

TEST_F(PreviewRotation, MirrorReversesEveryRow)
{
    std::vector<uint8_t> pixels = Positions(5, 3);
    MirrorRGB(pixels.data(), 5, 3);
    EXPECT_EQ(pixels, Oriented(Positions(5, 3), 5, 3, 2));
    std::vector<uint8_t> column = Positions(1, 4);
    MirrorRGB(column.data(), 1, 4);
    EXPECT_EQ(column, Positions(1, 4));
}

TEST_F(PreviewRotation, CropKeepsTheRowsAndColumnsBetweenItsEdges)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        CTemplateRect<double> rect;
        int32_t x0, y0, width, height;
    } cases[] = {
        {"the whole image", {0, 0, 1, 1}, 0, 0, 20, 10},
        {"more than the whole", {-0.5, -0.5, 1.5, 1.5}, 0, 0, 20, 10},
        {"the right half", {0.5, 0, 1, 1}, 10, 0, 10, 10},
        // Both ends are included: the left half reaches column 10.
        {"the left half", {0, 0, 0.5, 1}, 0, 0, 11, 10},
        {"a middle window", {0.25, 0.3, 0.75, 0.7}, 5, 3, 11, 5},
        {"edges past the image", {-1, 0.5, 2, 0.9}, 0, 5, 20, 5},
        {"an inverted rectangle", {0.6, 0.6, 0.2, 0.2}, 12, 6, 1, 1},
        {"edges that are no numbers", {nan, nan, 0.5, nan}, 0, 0, 11, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> pixels = Positions(20, 10);
        int32_t w = 0, h = 0;
        CropRGB(pixels.data(), 20, 10, c.rect, w, h);
        ASSERT_EQ(w, c.width);
        ASSERT_EQ(h, c.height);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                const uint8_t* p = &pixels[(size_t(y) * w + x) * 3];
                ASSERT_EQ(p[0], c.x0 + x);
                ASSERT_EQ(p[1], c.y0 + y);
            }
    }
}

TEST_F(PreviewRotation, WholeQuarterTurnsAreExactCopies)
{
    const struct {
        double angle;
        unsigned short code;
    } cases[] = {{0, 1}, {0.00001, 1}, {90, 8}, {-270, 8}, {180, 3}, {-180, 3}, {270, 6}, {-90, 6}, {360, 1}, {450, 8}};
    const std::vector<uint8_t> source = Positions(7, 4);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.angle);
        int32_t w = 0, h = 0;
        std::vector<uint8_t> turned = RotateRGB(source.data(), 7, 4, w, h, c.angle);
        const bool swapped = c.code >= 5;
        EXPECT_EQ(w, swapped ? 4 : 7);
        EXPECT_EQ(h, swapped ? 7 : 4);
        EXPECT_EQ(turned, Oriented(source, 7, 4, c.code));
    }
}

// 135 degrees: a half turn, then -45 degrees as three shears of a copy padded by four pixels,
// cut to the bounding box of the rotated image.
TEST_F(PreviewRotation, ObliqueAnglesTurnThenShear)
{
    const std::vector<uint8_t> source = Positions(40, 30);
    int32_t w = 0, h = 0;
    {
        DebugRotation only(1);
        EXPECT_EQ(RotateRGB(source.data(), 40, 30, w, h, 135), Oriented(source, 40, 30, 3));
        EXPECT_EQ(w, 40);
        EXPECT_EQ(h, 30);
    }
    {
        DebugRotation padded(2);
        std::vector<uint8_t> out = RotateRGB(source.data(), 40, 30, w, h, 135);
        ASSERT_EQ(w, 48);
        ASSERT_EQ(h, 38);
        const std::vector<uint8_t> half = Oriented(source, 40, 30, 3);
        // The border mirrors the image: row -1 is row 0, column -2 is column 1.
        EXPECT_EQ(out[(size_t(4) * 48 + 4) * 3], half[0]);
        EXPECT_EQ(out[(size_t(3) * 48 + 4) * 3], half[0]);
        EXPECT_EQ(out[(size_t(4) * 48 + 2) * 3], half[3]);
    }
    std::vector<uint8_t> out = RotateRGB(source.data(), 40, 30, w, h, 135);
    // The bounding box of 40 x 30 turned by 135 degrees: (40 + 30) / sqrt(2) both ways.
    const double side = 70 / std::numbers::sqrt2;
    EXPECT_LE(std::abs(w - side), 1.5);
    EXPECT_LE(std::abs(h - side), 1.5);
    ASSERT_EQ(out.size(), size_t(w) * size_t(h) * 3);
}

// A bright spot off the centre lands where a turn about the centre by the angle puts it,
// counter-clockwise as shown for a positive angle, to within the resampling's spread.
TEST_F(PreviewRotation, ASpotMovesWithTheTurn)
{
    constexpr int32_t kSize = 61;
    for (double angle : {20.0, -30.0, 60.0, 135.0, 200.0, 315.0}) {
        SCOPED_TRACE(angle);
        std::vector<uint8_t> pixels(size_t(kSize) * kSize * 3, 0);
        const int32_t sx = 45, sy = 30;  // 15 pixels right of the centre
        for (int32_t dy = -1; dy <= 1; ++dy)
            for (int32_t dx = -1; dx <= 1; ++dx)
                for (int c = 0; c < 3; ++c)
                    pixels[(size_t(sy + dy) * kSize + sx + dx) * 3 + c] = 255;
        int32_t w = 0, h = 0;
        std::vector<uint8_t> out = RotateRGB(pixels.data(), kSize, kSize, w, h, angle);
        ASSERT_FALSE(out.empty());
        double sum = 0, mx = 0, my = 0;
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                const double v = out[(size_t(y) * w + x) * 3];
                sum += v;
                mx += v * x;
                my += v * y;
            }
        ASSERT_GT(sum, 0);
        mx /= sum;
        my /= sum;
        const double a = angle * std::numbers::pi / 180;
        // Counter-clockwise on screen with y down: (15, 0) goes to (15 cos a, -15 sin a).
        const double ex = (w - 1) / 2.0 + 15 * std::cos(a);
        const double ey = (h - 1) / 2.0 - 15 * std::sin(a);
        EXPECT_NEAR(mx, ex, 2.0);
        EXPECT_NEAR(my, ey, 2.0);
    }
}

TEST_F(PreviewRotation, NothingToTurnGivesNothing)
{
    int32_t w = 9, h = 9;
    EXPECT_TRUE(RotateRGB(nullptr, 4, 4, w, h, 30).empty());
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    const std::vector<uint8_t> source = Positions(4, 4);
    EXPECT_TRUE(RotateRGB(source.data(), 0, 4, w, h, 30).empty());
    EXPECT_TRUE(RotateRGB(source.data(), 4, 4, w, h, std::numeric_limits<double>::quiet_NaN()).empty());
    // A single pixel survives any turn.
    const std::vector<uint8_t> one = Positions(1, 1);
    EXPECT_FALSE(RotateRGB(one.data(), 1, 1, w, h, 33).empty());
}
