/*
 * Checks how the displacement grid is chosen, built, turned and reused, without touching pixels.
 * The first tests call the spacing, tilt-shift model and rotation functions directly with small
 * hand-made inputs. The fixture tests go the whole way: TiltShiftLens packs lens bytes into a raw
 * description, Make constructs a correction for a reduced output size, and the finished grid is
 * read through GetGrid. Lens tables, caches and debug keys are shared between tests, so the
 * fixture installs and clears the first two, while tests that set a key remove it themselves.
 */
#include "processing/lens/LensCorrection.h"

#include "camera/catalogues/SensorCatalogue.h"
#include "core/foundation/DebugManager.h"
#include "core/records/LensInfo.h"
#include "core/records/RawDescription.h"
#include "lens/LensTableInstall.h"
#include "processing/lens/IllumCache.h"
#include "processing/lens/LensServices.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace lenstest;

namespace {

// Used both for the raw description and for the correction, so lens info and grid refer to the
// same sensor.
constexpr int32_t kSensor = 8;

// Tilt and shift are given in hundredths, so 300 means 3.00 and the default shift 1.50.
std::unique_ptr<CLensInfo> TiltShiftLens(uint8_t kind, int tiltHundredths, int shiftHundredths = 150)
{
    LensBytes b = Key(kCode45, kCode45, kCode45, kind, 0, 255);
    // Must come before the copies below, because it changes the id bytes that are copied into the
    // block.
    SetTiltShift(b.id, shiftHundredths, tiltHundredths, 200);
    sRawDescription d;
    d.exposureInfoKind = 2;
    std::copy(std::begin(b.state.bytes), std::end(b.state.bytes), d.exposureInfoBlock + 1);
    std::copy(std::begin(b.id.bytes), std::end(b.id.bytes), d.exposureInfoBlock + 18);
    d.ccdType = kSensor;
    return std::make_unique<CLensInfo>(&d, 5500, -1, -1, std::vector<sLensCorrectionEntry>{}, -1);
}

class LensCorrectionTest : public ::testing::Test {
protected:
    // Services and tables have to be in place before a test constructs a correction. If the width
    // check fails, GoogleTest skips the test body.
    void SetUp() override
    {
        RegisterLensServices();
        Install(GridTables());
        width_ = GetSensorWidth(kSensor);
        height_ = GetSensorHeight(kSensor);
        ASSERT_GT(width_, 0);
    }
    void TearDown() override
    {
        // Grids built from these tables must not outlive them, or a later test could be served a
        // grid from the cache instead of building its own.
        FreeLensCorrectionCache();
        FreeIllumCache();
        SetLcacTables(nullptr);
        SetLensTablesMaker(nullptr);
    }
    // A construction for an output 1/g of the sensor.
    std::unique_ptr<CLensCorrection> Make(const CLensInfo* lens, int32_t g, int32_t orientation = 0)
    {
        return std::make_unique<CLensCorrection>(kSensor, lens, 7, width_ / g, height_ / g, orientation, 1);
    }

    int32_t width_ = 0, height_ = 0;
};

// Compares the floats exactly. That suits quarter turns, which merely move, swap and negate
// values, and a zero that turns into -0 still compares equal. Image sizes and bounds are not
// compared.
bool SameNodes(const sLensGrid& a, const sLensGrid& b)
{
    if (a.columns != b.columns || a.rows != b.rows || a.nodes.size() != b.nodes.size())
        return false;
    for (size_t i = 0; i < a.nodes.size(); ++i) {
        const sLensGridNode &x = a.nodes[i], &y = b.nodes[i];
        if (x.redDx != y.redDx || x.redDy != y.redDy || x.distortionDx != y.distortionDx ||
            x.distortionDy != y.distortionDy || x.blueDx != y.blueDx || x.blueDy != y.blueDy ||
            x.gainMinus1 != y.gainMinus1)
            return false;
    }
    return true;
}

}  // namespace

// In these cases the spacing is the per-output count doubled or halved: 8 becomes 16, 40 becomes
// 20, and 70 goes through 35 to 17 by whole-number halving. An output width of 0 must give a count
// of 1 rather than a division by zero.
TEST(LensGridSpacing, FromSensorAndOutputSizes)
{
    const struct {
        int32_t outputWidth, spacing, perOutput;
    } cases[] = {{8000, 16, 1}, {1000, 16, 8}, {200, 20, 40}, {114, 17, 70}, {307, 26, 26},
                 {16000, 16, 1},  // larger than the sensor: one sensor pixel per output pixel
                 {0, 16, 1}};
    for (const auto& c : cases) {
        // The height follows as three quarters of the width, the same shape as the 8000 x 6000
        // sensor, so both directions give the same ratio.
        const sGridSpacing s = ComputeGridSpacing(8000, 6000, c.outputWidth, c.outputWidth * 3 / 4);
        EXPECT_EQ(s.spacing, c.spacing) << c.outputWidth;
        EXPECT_EQ(s.pixelsPerOutput, c.perOutput) << c.outputWidth;
    }
}

TEST(TiltShiftModel, RotationLimitAndTheUntiltedBlock)
{
    sTiltShiftModel model;
    // The rotation of 2.0 exceeds a quarter turn and must be cut to 1.570796.
    SetTiltShiftModel(model, 0.05, 1, 2.0, 48, 36);
    EXPECT_EQ(model.rotation, 1.570796);

    // Untilted: every point takes the block of position 0 (index 10), radially from the
    // centre, whatever the other blocks hold.
    for (auto& block : model.blocks)
        block.fill(5);
    // Three groups of five coefficients, for red, blue and distortion. With just the first of each
    // group set, the displacement is that coefficient times the distance from the centre, over
    // 1000.
    model.blocks[10] = {1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 3, 0, 0, 0, 0};
    SetTiltShiftModel(model, 0, 0, 0.3, 48, 36);
    const struct {
        double x, y;
    } points[] = {{10, 5}, {40, 30}, {24, 2}, {24, 18 + 1e-12}};
    for (const auto& p : points) {
        const sTiltShiftSample s = EvaluateTiltShiftModel(model, p.x, p.y, false);
        // The centre of a 48 x 36 frame is (24, 18). Point (10, 5) gives 14 and 13, so red x is
        // 0.014, blue x 0.028 and distortion y 0.039.
        const double fx = 24 - p.x, fy = 18 - p.y;
        EXPECT_NEAR(s.redDx, fx / 1000, 1e-6) << p.x << ", " << p.y;
        EXPECT_NEAR(s.redDy, fy / 1000, 1e-6);
        EXPECT_NEAR(s.blueDx, 2 * fx / 1000, 1e-6);
        EXPECT_NEAR(s.distortionDy, 3 * fy / 1000, 1e-6);
    }
    // The optical centre itself: no direction, no displacement (and nothing undefined).
    const sTiltShiftSample centre = EvaluateTiltShiftModel(model, 24, 18, false);
    EXPECT_EQ(centre.redDx, 0);
    EXPECT_EQ(centre.distortionDy, 0);
    EXPECT_FALSE(std::isnan(centre.gainMinus1));
}

// A turn has to move the nodes, turn the vectors they hold, swap the sizes and carry the bounds
// along. Turns that add up to a full circle must restore the grid exactly.
TEST(LensGridRotation, TurnsNodesAndDisplacementsAndBackAgain)
{
    sLensGrid grid;
    grid.columns = 3;
    grid.rows = 2;
    grid.width = 48;
    grid.height = 32;
    for (int i = 0; i < 6; ++i)
        grid.nodes.push_back({float(i), float(-i), float(10 + i), float(-1 - i), float(2 * i), 0.5f, float(i) / 10});
    grid.At(2, 0).distortionDx = 3;
    grid.At(2, 0).distortionDy = -1;
    grid.distortionBounds = CXRect(-1, -6, 15, -1);
    // Copied after the edits above, since it is the reference for both round trips.
    const sLensGrid original = grid;

    // A vector (x, y) becomes (-y, x), and node (column, row) moves to (rows - 1 - row, column).
    // Bounds (-1, -6, 15, -1) thus become (1, -1, 6, 15).
    RotateLensGrid(grid, 90);
    EXPECT_EQ(grid.columns, 2);
    EXPECT_EQ(grid.rows, 3);
    EXPECT_EQ(grid.width, 32);
    // The top-right node comes to the bottom right; its (3, -1) turns into (1, 3).
    EXPECT_EQ(grid.At(1, 2).distortionDx, 1);
    EXPECT_EQ(grid.At(1, 2).distortionDy, 3);
    EXPECT_EQ(grid.At(1, 2).gainMinus1, original.At(2, 0).gainMinus1);
    // The turned bounds still bound the turned displacements.
    for (const sLensGridNode& n : grid.nodes) {
        EXPECT_GE(n.distortionDx, grid.distortionBounds.left);
        EXPECT_LE(n.distortionDx, grid.distortionBounds.right);
        EXPECT_GE(n.distortionDy, grid.distortionBounds.top);
        EXPECT_LE(n.distortionDy, grid.distortionBounds.bottom);
    }

    RotateLensGrid(grid, 270);
    EXPECT_TRUE(SameNodes(grid, original));
    EXPECT_EQ(grid.width, 48);
    EXPECT_EQ(grid.distortionBounds, original.distortionBounds);
    RotateLensGrid(grid, 180);
    RotateLensGrid(grid, 180);
    EXPECT_TRUE(SameNodes(grid, original));
}

TEST_F(LensCorrectionTest, GridOfATiltedLens)
{
    auto lens = TiltShiftLens(100, 300);
    ASSERT_TRUE(lens->HasTiltShift());
    auto correction = Make(lens.get(), 8);
    const sLensGrid* grid = correction->GetGrid();
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->spacing, 16);
    // Eight sensor pixels per output pixel over a spacing of 16 gives 0.5.
    EXPECT_DOUBLE_EQ(correction->GetScale(), 0.5);
    // The grid is expected in landscape form, whichever of the sensor's sizes is larger.
    const int32_t large = std::max(width_, height_), small = std::min(width_, height_);
    // One node more than there are cells, plus a border node on each side. A length of 1000 needs
    // 63 cells and so 66 nodes.
    EXPECT_EQ(grid->columns, int32_t(std::ceil(large / 16.0)) + 3);
    EXPECT_EQ(grid->rows, int32_t(std::ceil(small / 16.0)) + 3);
    // The fall-off grows outwards; the distortion of the outer ring points inwards.
    EXPECT_GT(grid->At(0, 0).gainMinus1, grid->At(grid->columns / 2, grid->rows / 2).gainMinus1);
    for (int32_t c = 0; c < grid->columns; ++c) {
        // Rows count downwards, so a positive y in the top row and a negative one in the bottom
        // row both point into the image.
        EXPECT_GE(grid->At(c, 0).distortionDy, 0.0001f);
        EXPECT_LE(grid->At(c, grid->rows - 1).distortionDy, -0.0001f);
    }
    EXPECT_GT(correction->GetChromaticMargin(), 6);
    // The edges' extremes lie within the bounds of all nodes.
    const CXRect edges = correction->GetEdgeBounds(CXRect(0, 0, large, small));
    const CXRect& all = grid->distortionBounds;
    EXPECT_GE(edges.left, all.left);
    EXPECT_GE(edges.top, all.top);
    EXPECT_LE(edges.right, all.right);
    EXPECT_LE(edges.bottom, all.bottom);
    EXPECT_EQ(Make(nullptr, 8)->GetGrid(), nullptr) << "no lens info, no grid";
}

TEST_F(LensCorrectionTest, TheCacheServesEqualInputs)
{
    auto lens = TiltShiftLens(100, 300);
    // The counter runs on across tests, so just the difference from this value means something.
    const int64_t before = GetLensGridBuilds();
    auto first = Make(lens.get(), 8);
    auto second = Make(lens.get(), 8);
    EXPECT_EQ(GetLensGridBuilds() - before, 1);
    EXPECT_TRUE(SameNodes(*first->GetGrid(), *second->GetGrid()));
    auto other = Make(lens.get(), 40);
    EXPECT_EQ(GetLensGridBuilds() - before, 2) << "another spacing";

    // The grid for 40 is already cached at this point, so the two calls below raise the count from
    // 2 to 4 only if the key bypasses the cache.
    gDebugManager->SetValue("LCNoHTSCache", false, 1);
    Make(lens.get(), 40);
    Make(lens.get(), 40);
    gDebugManager->RemoveKey("LCNoHTSCache", false);
    EXPECT_EQ(GetLensGridBuilds() - before, 4) << "the key turns reuse off";
}

TEST_F(LensCorrectionTest, NoScaleKeepsTheRingInwards)
{
    auto lens = TiltShiftLens(101, 300);
    // The key must be set before construction, which is when the grid is built, and is removed
    // right after so that later tests don't see it.
    gDebugManager->SetValue("LCNoScale", false, 1);
    auto correction = Make(lens.get(), 26);
    gDebugManager->RemoveKey("LCNoScale", false);
    const sLensGrid& g = *correction->GetGrid();
    EXPECT_TRUE(g.noScale);
    for (int32_t r = 0; r < g.rows; ++r) {
        // The rule covers the two outermost nodes on each side, not just the last one. Corner
        // nodes must meet it in both directions.
        for (int32_t i = 0; i < 2; ++i) {
            EXPECT_GE(g.At(i, r).distortionDx, 0.0001f) << "left ring, row " << r;
            EXPECT_LE(g.At(g.columns - 1 - i, r).distortionDx, -0.0001f) << "right ring, row " << r;
        }
    }
    for (int32_t c = 0; c < g.columns; ++c) {
        for (int32_t i = 0; i < 2; ++i) {
            EXPECT_GE(g.At(c, i).distortionDy, 0.0001f);
            EXPECT_LE(g.At(c, g.rows - 1 - i).distortionDy, -0.0001f);
        }
    }
}

TEST_F(LensCorrectionTest, UntiltedLensDisplacesRadially)
{
    auto lens = TiltShiftLens(102, 0, 300);
    ASSERT_TRUE(lens->HasTiltShift());
    auto correction = Make(lens.get(), 26);
    const sLensGrid& g = *correction->GetGrid();
    // The model measures in its own length units with y upwards. Dividing by the pitch gives
    // pixels, and subtracting from the height turns y downwards to match the rows.
    const double centreX = g.model.centreX / g.pitch, centreY = g.height - g.model.centreY / g.pitch;
    const CXRect rect = g.NodeRect();
    int32_t checked = 0;
    for (int32_t ri = 0; ri < g.rows; ++ri) {
        for (int32_t ci = 0; ci < g.columns; ++ci) {
            const sLensGridNode& n = g.At(ci, ri);
            // Node indices start at the rectangle's corner, which lies outside the image because
            // of the border, so it is added before scaling by the spacing.
            const double vx = centreX - (rect.left + ci) * g.spacing, vy = centreY - (rect.top + ri) * g.spacing;
            const double length = std::hypot(vx, vy), d = std::hypot(n.redDx, n.redDy);
            // Next to the centre the direction is too poorly defined to compare.
            if (length < 1)
                continue;
            // The cross product is the product of both lengths and the sine of the angle between
            // them, so this allows a sine of about 0.001. The added 1e-6 covers displacements near
            // zero. Inward and outward vectors both pass.
            EXPECT_LE(std::fabs(n.redDx * vy - n.redDy * vx), 1e-3 * d * length + 1e-6) << ci << ", " << ri;
            ++checked;
        }
    }
    // Guards against a pass in which nearly all nodes were skipped.
    EXPECT_GT(checked, 100);
}

TEST_F(LensCorrectionTest, OrientationTurnsTheGrid)
{
    auto lens = TiltShiftLens(100, 300);
    // A copy is needed, because the correction that owns the grid is destroyed at the end of this
    // statement.
    sLensGrid upright = *Make(lens.get(), 26)->GetGrid();
    auto turned = Make(lens.get(), 26, 90);
    // Turning the upright grid by hand must give the same nodes as asking for the orientation at
    // construction.
    RotateLensGrid(upright, 90);
    EXPECT_TRUE(SameNodes(upright, *turned->GetGrid()));
}
