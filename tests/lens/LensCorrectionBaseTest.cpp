// The lens geometry of a capture: its edge cases, the round trip of the point moves in all
// three models, the inverse map against the iteration, and margins that hold every source
// position the resamplers read.
#include "processing/lens/LensCorrectionBase.h"

#include "core/image/BufferedImage.h"
#include "lens/LensGeometryFixture.h"
#include "processing/lens/ChromaticAberration.h"
#include "processing/lens/LensSimd.h"
#include "processing/lens/RGBLensFilter.h"
#include "support/DebugKeys.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

using namespace lenstest;

namespace {

// Sensor size and pitch come from the catalogue entry of kGeometrySensor, so the tests state
// positions as fractions of W and H, or as distances from the edges, rather than as fixed pixels.
// TearDown runs once a test; tests that build one correction after another in a loop therefore
// call ForgetLenses themselves at the end of each round.
class LensGeometry : public ::testing::Test {
protected:
    void TearDown() override { ForgetLenses(); }

    const int32_t W = GetSensorWidth(kGeometrySensor), H = GetSensorHeight(kGeometrySensor);
    const double pitch = GetSensorPixelPitchMeters(kGeometrySensor);
};

// A correction whose geometry comes from a single warp opcode with one plane of six coefficients.
// The default image size of 0 x 0 leaves it without image coordinates, so a caller that wants
// InvDistortPoint to take image points must pass a size.
std::unique_ptr<CLensCorrectionBase> Warp(int32_t width, int32_t height, const sRawDescription& d,
                                          std::vector<double> plane, int32_t imageWidth = 0, int32_t imageHeight = 0)
{
    return std::make_unique<CLensCorrectionBase>(5500, -1, -1, width, height, -1.0, 6e-6, imageWidth, imageHeight, 0,
                                                 3, &d, std::vector<sDngOpcode>{WarpOpcode({std::move(plane)})});
}

}  // namespace

TEST_F(LensGeometry, EdgeCases)
{
    struct sCase {
        const char* name;
        std::function<void()> check;
    };
    // The checks capture by reference and use the fixture's W, H and pitch, so the table must be
    // run inside this test body, as the loop below it does.
    const std::vector<sCase> cases = {
        {"orientations are taken modulo 360, -1 as 359",
         [&] {
             auto d = PlainDescription();
             // -1 + 360 is 359, 370 - 360 is 10 and -450 + 720 is 270. The remainder operator
             // alone would not do: in C++ -450 % 360 is -90, so negative remainders have to be
             // lifted into 0 to 359.
             for (auto [given, stored] : {std::pair{-1, 359}, {370, 10}, {-450, 270}, {90, 90}}) {
                 CLensCorrectionBase lens(5500, -1, -1, W, H, -1, pitch, W, H, given, 1, d.get(), {});
                 EXPECT_EQ(lens.GetOrientation(), stored) << given;
                 EXPECT_EQ(lens.GetSensorWidth(), W);
             }
         }},
        {"six and sixteen shots evaluate the model at half the point and double it",
         [&] {
             auto one = PlainDescription(1);
             auto single = Warp(W, H, *one, {1, 0.03, 0, 0, 0, 0});
             tPointD half;
             ASSERT_TRUE(single->DistortPoint(tPointD(1000, 750), half));
             // The point asked here is (2000, 1500), twice the (1000, 750) of the single shot.
             // Halved, it meets the model at the same place, and the doubled answer must be twice
             // the single-shot one in both coordinates.
             for (int32_t shots : {6, 16}) {
                 auto many = PlainDescription(shots);
                 auto lens = Warp(W, H, *many, {1, 0.03, 0, 0, 0, 0});
                 tPointD out;
                 ASSERT_TRUE(lens->DistortPoint(tPointD(2000, 1500), out));
                 EXPECT_DOUBLE_EQ(out.x, 2 * half.x) << shots;
                 EXPECT_DOUBLE_EQ(out.y, 2 * half.y) << shots;
             }
         }},
        {"the optical centre has no shift; 1000 pixels at 6 um are 6 mm",
         [&] {
             auto d = BuiltInDescription();
             CLensCorrectionBase lens(5500, -1, -1, W, H, -1, 6e-6, W, H, 0, 3, d.get(), {});
             ASSERT_TRUE(lens.HasLensData());
             // Starting at (9, 9) shows that the zeros are written by the call and not left over
             // from the construction of the point.
             tPointD shift(9, 9);
             EXPECT_TRUE(lens.GetDistortionShift(tPointD(W * 0.5, H * 0.5), shift));
             EXPECT_EQ(shift.x, 0);
             EXPECT_EQ(shift.y, 0);
             const auto model = lens.GetModel();
             ASSERT_EQ(model->kind, sLensGeometryModel::kPolynomial);
             // 1000 pixels of 6e-6 m are a radius of 6 mm, the argument here. The expected shift
             // is the offset of 1000 pixels times D / 6, divided by 1000 because D counts in
             // micrometres. With D = 12 that would be -1000 * 12 / 6 / 1000 = -2 pixels, which is
             // 12 um at 6 um a pixel. The point lies on the horizontal axis through the centre, so
             // y has no shift.
             const double D = CCorrectChromaticAberration::RadialDisplacement(model->polynomial.data(), 6.0);
             ASSERT_TRUE(lens.GetDistortionShift(tPointD(W * 0.5 + 1000, H * 0.5), shift));
             EXPECT_NEAR(shift.x, -1000 * D / 6 / 1000, 1e-9);
             EXPECT_EQ(shift.y, 0);
         }},
        {"a warp of kr0 = 1 alone moves nothing either way",
         [&] {
             auto d = PlainDescription();
             // The last two coefficients are not zero, and still the shift must be exactly 0 at a
             // corner, at the edge region and at the centre. The inverse gets a tolerance of 1e-9,
             // as it computes a position instead of a difference.
             auto lens = Warp(W, H, *d, {1, 0, 0, 0, 0.2, 0.3});
             for (tPointD p : {tPointD(0, 0), tPointD(123.5, 4000), tPointD(W * 0.5, H * 0.5)}) {
                 tPointD shift, q;
                 EXPECT_TRUE(lens->GetDistortionShift(p, shift));
                 EXPECT_EQ(shift.x, 0);
                 EXPECT_EQ(shift.y, 0);
                 EXPECT_TRUE(lens->InvDistortPoint(p, q, false));
                 EXPECT_NEAR(q.x, p.x, 1e-9);
                 EXPECT_NEAR(q.y, p.y, 1e-9);
             }
         }},
        {"the tilt/shift map answers false beyond the sensor edge",
         [&] {
             auto d = TiltShiftDescription();
             CLensCorrectionBase lens(5500, -1, -1, W, H, -1, pitch, W / 4, H / 4, 0, 2, d.get(), {});
             const auto model = lens.GetModel();
             ASSERT_EQ(model->kind, sLensGeometryModel::kTiltShift);
             ASSERT_FALSE(model->tiltMap.empty());
             tPointD shift, source;
             EXPECT_TRUE(lens.GetDistortionShift(tPointD(W * 0.9, H * 0.5), shift));
             // Distances beyond the edge are given in node spacings of the map, so the points stay
             // outside whatever spacing the model chose. The answer is false, but the shift must
             // still be finite: a caller that goes on with it gets a number.
             EXPECT_FALSE(lens.GetDistortionShift(tPointD(W + 3 * model->spacing, H * 0.5), shift));
             EXPECT_TRUE(std::isfinite(shift.x) && std::isfinite(shift.y));
             EXPECT_FALSE(lens.DistortPoint(tPointD(W * 0.5, -4 * model->spacing), source));
         }},
        {"image coordinates scale by the integer quotient",
         [&] {
             auto d = PlainDescription();
             // 8272 / 3000 is 2.757: the scale is 2.
             auto lens = Warp(8272, 6200, *d, {1, 0.05, 0, 0, 0, 0}, 3000, 2250);
             tPointD viaImage, viaSensor;
             EXPECT_TRUE(lens->InvDistortPoint(tPointD(2900, 2100), viaImage, true));
             // The image point (2900, 2100) times 2 is the sensor point (5800, 4200), and the
             // answer is divided by the same 2. With the real quotient 2.757 the lookup would land
             // near x = 7996 instead.
             EXPECT_TRUE(lens->InvDistortPoint(tPointD(5800, 4200), viaSensor, false));
             EXPECT_DOUBLE_EQ(viaImage.x, viaSensor.x / 2);
             EXPECT_DOUBLE_EQ(viaImage.y, viaSensor.y / 2);
             // An image of no size has no image coordinates.
             auto empty = Warp(8272, 6200, *d, {1, 0.05, 0, 0, 0, 0}, 0, 0);
             EXPECT_FALSE(empty->InvDistortPoint(tPointD(10, 10), viaImage, true));
         }},
        {"the value form turns an image of the other aspect",
         [&] {
             auto d = PlainDescription();
             // The sensor is wider than high and the image given is higher than wide, so the
             // constructor exchanges 3000 x 4000 for 4000 x 3000. The square sensor below has no
             // long side to match, and there the size stays as given.
             CLensCorrectionBase wide(5500, -1, -1, 8272, 6200, -1, pitch, 3000, 4000, 0, 1, d.get(), {});
             EXPECT_EQ(wide.GetImageWidth(), 4000);
             EXPECT_EQ(wide.GetImageHeight(), 3000);
             CLensCorrectionBase square(5500, -1, -1, 5000, 5000, -1, pitch, 3000, 4000, 0, 1, d.get(), {});
             EXPECT_EQ(square.GetImageWidth(), 3000);
         }},
        {"margins always differ by even sizes",
         [&] {
             for (eModel m : {eModel::kBuiltIn, eModel::kWarp, eModel::kTiltShift}) {
                 std::shared_ptr<sRawDescription> d;
                 auto lens = MakeCorrection(m, 3, d);
                 for (const CXRect& r : {CXRect(0, 0, 101, 77), CXRect(1200, 17, 1201, 18), CXRect(3, 4000, W, H)})
                     for (int32_t flags : {1, 2, 3}) {
                         // GetMargins returns offsets to add to the four edges. When right and
                         // left differ by an even number, the grown rectangle keeps the parity of
                         // the original width: 101 grown by -4 and 6 is 111, still odd. The
                         // rectangles cover odd sizes, a single pixel and one that ends at the
                         // sensor's corner.
                         const CXRect g = lens->GetMargins(r, flags);
                         EXPECT_EQ((g.right - g.left) % 2, 0) << ModelName(m) << " " << r.ToShortString();
                         EXPECT_EQ((g.bottom - g.top) % 2, 0) << ModelName(m) << " " << r.ToShortString();
                     }
             }
         }},
        {"a mosaic region without lens data is kVarERROR",
         [&] {
             auto d = PlainDescription();
             CLensCorrectionBase lens(5500, -1, -1, W, H, -1, pitch, W, H, 0, 1, d.get(), {});
             EXPECT_FALSE(lens.HasLensData());
             CBufferedImage source(32, 32, 1), destination(16, 16, 1);
             // Both rectangles match the sizes of their buffers, and the destination lies 8 pixels
             // inside the source, so the missing lens data is what the result speaks of. The cast
             // below pins the numeric value of the code as well as its name.
             const ResultCode result = lens.ApplyAberrationCorrection(source, CXRect(0, 0, 32, 32), destination,
                                                                      CXRect(8, 8, 24, 24), false);
             EXPECT_EQ(result, kVarERROR);
             EXPECT_EQ(uint32_t(result), 0x80C80001u);
         }},
        {"sizes of 0 and sensor types outside the catalogue have no lens data",
         [&] {
             auto lensed = BuiltInDescription();
             auto unknown = BuiltInDescription();
             unknown->ccdType = 5;
             struct {
                 int32_t w, h;
                 const sRawDescription* d;
             } bad[] = {{0, H, lensed.get()}, {W, 0, lensed.get()}, {W, H, unknown.get()}};
             // Each entry gets the warp opcodes and a description that gives lens data in other
             // cases, so only the size of 0 or the sensor type can be the reason for having none.
             // Without lens data the inverse answers false and the margins equal a default
             // rectangle.
             for (const auto& b : bad) {
                 CLensCorrectionBase lens(5500, -1, -1, b.w, b.h, -1, pitch, W, H, 0, 3, b.d, WarpOpcodes());
                 EXPECT_FALSE(lens.HasLensData());
                 EXPECT_FALSE(lens.HasAberrationEngine());
                 tPointD q;
                 EXPECT_FALSE(lens.InvDistortPoint(tPointD(10, 10), q, false));
                 EXPECT_EQ(lens.GetMargins(CXRect(0, 0, 10, 10), 3), CXRect());
             }
         }},
        {"an iteration that does not reach 0.01 pixel answers false with its last step",
         [&] {
             // One strong coefficient in the third set. The lens counts as having data, yet the
             // iteration does not settle for a point near the corner, where the displacement of a
             // radial polynomial is large.
             auto d = DescriptionWith({0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 2});
             CLensCorrectionBase lens(5500, -1, -1, W, H, -1, pitch, W, H, 0, 2, d.get(), {});
             ASSERT_TRUE(lens.HasLensData());
             tPointD q;
             EXPECT_FALSE(lens.InvDistortPoint(tPointD(50, 60), q, false));
             EXPECT_TRUE(std::isfinite(q.x) && std::isfinite(q.y));
         }},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // An ASSERT that fails inside a check returns from that lambda alone. The lenses are still
        // forgotten afterwards and the later cases still run; SCOPED_TRACE adds the case's name to
        // the failure.
        c.check();
        ForgetLenses();
    }
}

// InvDistortPoint undoes DistortPoint within the iteration's 0.01 pixel in every model, and
// the inverse map agrees with the iteration within 0.05 pixel everywhere on the sensor.
TEST_F(LensGeometry, InverseUndoesTheForwardMoveAndTheMapAgrees)
{
    for (eModel m : {eModel::kBuiltIn, eModel::kWarp, eModel::kTiltShift}) {
        SCOPED_TRACE(ModelName(m));
        std::shared_ptr<sRawDescription> d;
        auto lens = MakeCorrection(m, 2, d);
        // The fixed seed repeats the same points on every run, so a failure can be reproduced.
        std::mt19937 rng(7);
        // The round-trip points keep 5 % away from each edge. The forward move can push a point
        // outwards, and the tilt/shift map gives no answer beyond the sensor.
        std::uniform_real_distribution<double> x(0.05 * W, 0.95 * W), y(0.05 * H, 0.95 * H);
        double moved = 0;
        for (int32_t i = 0; i < 300; ++i) {
            const tPointD p(x(rng), y(rng));
            tPointD s, q;
            ASSERT_TRUE(lens->DistortPoint(p, s));
            moved = std::max(moved, std::hypot(s.x - p.x, s.y - p.y));
            // DistortPoint took p to s, so the inverse of s has to come back to p. No map exists
            // yet, which means this loop tests the iteration.
            ASSERT_TRUE(lens->InvDistortPoint(s, q, false));
            EXPECT_NEAR(q.x, p.x, 0.01);
            EXPECT_NEAR(q.y, p.y, 0.01);
        }
        EXPECT_GT(moved, 0.4);  // the lens moves points, so the round trip means something

        // Iterated answers first, then the same points through the map, corners and edges
        // included.
        std::vector<tPointD> points = {tPointD(0, 0), tPointD(W - 1, H - 1), tPointD(W, H * 0.5), tPointD(1, H)};
        std::uniform_real_distribution<double> anyX(0, W), anyY(0, H);
        for (int32_t i = 0; i < 2000; ++i)
            points.emplace_back(anyX(rng), anyY(rng));
        // These answers have to be collected before CreateInvDistortionMap. Once the map exists,
        // InvDistortPoint on this lens reads it, and the comparison below would set the map
        // against itself.
        std::vector<tPointD> iterated(points.size());
        std::vector<bool> converged(points.size());
        for (size_t i = 0; i < points.size(); ++i)
            converged[i] = lens->InvDistortPoint(points[i], iterated[i], false);
        EXPECT_FALSE(lens->HasInvDistortionMap());
        lens->CreateInvDistortionMap();
        ASSERT_TRUE(lens->HasInvDistortionMap());
        size_t compared = 0;
        for (size_t i = 0; i < points.size(); ++i) {
            tPointD q;
            // The map must answer true for every point on the sensor, also where the iteration
            // gave up. Only the comparison of positions is left out for those points.
            EXPECT_TRUE(lens->InvDistortPoint(points[i], q, false));
            if (!converged[i])
                continue;  // the tilt/shift map's outer ring has no iterated answer to agree with
            ++compared;
            EXPECT_NEAR(q.x, iterated[i].x, 0.05) << points[i].x << ", " << points[i].y;
            EXPECT_NEAR(q.y, iterated[i].y, 0.05) << points[i].x << ", " << points[i].y;
        }
        // Guards against the loop skipping nearly everything: of 2004 points, 2004 * 9 / 10 is
        // 1803 in whole numbers, so at least 1804 must have been compared.
        EXPECT_GT(compared, points.size() * 9 / 10);
        // A row of lookups gives the single lookups' bits, in sensor and image coordinates.
        for (bool image : {false, true})
            for (double row : {0.0, 917.0, double(H - 1)}) {
                // The row starts at x = -3, so its first three points lie left of the sensor. In
                // image coordinates the rows are divided by 5, and 917 becomes 183.4, a row
                // between whole pixels.
                const int32_t count = 700;
                std::vector<double> xs(count), ys(count);
                const auto now = lens->GetModel();
                EXPECT_TRUE(lens->InvDistortRow(*now, row / (image ? 5 : 1), -3, count, xs.data(), ys.data(), image));
                for (int32_t i = 0; i < count; ++i) {
                    tPointD q;
                    lens->InvDistortPoint(tPointD(-3 + i, row / (image ? 5 : 1)), q, image);
                    // Equality without a tolerance: callers can replace single lookups by row
                    // lookups without any change in the result.
                    ASSERT_EQ(xs[size_t(i)], q.x) << i;
                    ASSERT_EQ(ys[size_t(i)], q.y) << i;
                }
            }
        ForgetLenses();
    }
}

// Blocks of rows and single columns of lookups give the single lookups' bits and answers, by
// iteration and through the map, in sensor and image coordinates, edges and points outside
// the sensor included.
TEST_F(LensGeometry, RowsAndColumnsOfLookupsMatchSingleLookups)
{
    // A block of lookups: the first point in sensor pixels, then points a row and rows. For image
    // coordinates only the start is divided; the counts stay as they are.
    struct sBlock {
        double x0, y0;
        int32_t count, rows;
    };
    // The first block starts left of and above the sensor, the second lies inside. The third runs
    // over the far corner: 60 columns from W - 40 end at W + 19, and 6 rows from H - 3 end at H +
    // 2.
    const sBlock blocks[] = {{-3, -2, 70, 5}, {W * 0.3 + 0.5, H * 0.6, 90, 4}, {W - 40.0, H - 3.0, 60, 6}};
    for (eModel m : {eModel::kBuiltIn, eModel::kWarp, eModel::kTiltShift}) {
        std::shared_ptr<sRawDescription> d;
        auto lens = MakeCorrection(m, 2, d);
        // The round without the map has to come first, as a map once created stays with the lens
        // for the rest of the loop.
        for (bool map : {false, true}) {
            if (map)
                lens->CreateInvDistortionMap();
            ASSERT_EQ(lens->HasInvDistortionMap(), map);
            const auto model = lens->GetModel();
            for (bool image : {false, true})
                for (const sBlock& b : blocks) {
                    SCOPED_TRACE(::testing::Message() << ModelName(m) << (map ? " map" : " iteration")
                                                      << (image ? " image " : " sensor ") << b.x0 << ", " << b.y0);
                    const double scale = image ? 5 : 1;
                    // floor keeps the outer block outside in image coordinates: -3 / 5 is -0.6 and
                    // becomes -1, where truncation would give 0. It also drops the half pixel of
                    // the second block, so all starts are whole.
                    const double x0 = std::floor(b.x0 / scale), y0 = std::floor(b.y0 / scale);
                    bool all = true;
                    int32_t next = 0;
                    // InvDistortRows hands over each finished row through the callback. The
                    // counter checks that rows arrive in order from 0, and the comparison after
                    // the call that none is missing. The return value must be true only when every
                    // single lookup of the block answers true.
                    const bool rows = lens->InvDistortRows(
                        *model, x0, b.count, y0, b.rows, image, [&](int32_t r, const double* xs, const double* ys) {
                            ASSERT_EQ(r, next++);
                            for (int32_t i = 0; i < b.count; ++i) {
                                tPointD q;
                                // The lookup stands left of && on purpose. The other way round,
                                // the first false answer would stop further calls, and q would no
                                // longer hold the position to compare with.
                                all = lens->InvDistortPoint(*model, tPointD(x0 + i, y0 + r), q, image) && all;
                                ASSERT_EQ(xs[i], q.x) << i << ", " << r;
                                ASSERT_EQ(ys[i], q.y) << i << ", " << r;
                            }
                        });
                    EXPECT_EQ(next, b.rows);
                    EXPECT_EQ(rows, all);
                    for (int32_t c : {0, b.count - 1}) {
                        std::vector<double> xs(size_t(b.count)), ys(size_t(b.count));
                        all = true;
                        // The column runs down b.count points from y0, more than the block has
                        // rows, at the block's first and last x. In sensor coordinates the third
                        // block's column goes from H - 3 to H + 56.
                        const bool column =
                            lens->InvDistortColumn(*model, x0 + c, y0, b.count, xs.data(), ys.data(), image);
                        for (int32_t i = 0; i < b.count; ++i) {
                            tPointD q;
                            all = lens->InvDistortPoint(*model, tPointD(x0 + c, y0 + i), q, image) && all;
                            ASSERT_EQ(xs[size_t(i)], q.x) << i;
                            ASSERT_EQ(ys[size_t(i)], q.y) << i;
                        }
                        EXPECT_EQ(column, all);
                    }
                }
        }
        ForgetLenses();
    }
}

// The RGB lens stage's rectangle and point transforms give, through the map and by iteration,
// with vectors and without, what single lookups give: each edge's extreme truncated position,
// and for every output pixel the mask value nearest its corrected position (clamped into the
// mask). Rectangles reach past the sensor's edges and are sized off the vector width.
TEST_F(LensGeometry, ReverseTransformsMatchSingleLookups)
{
    // Converting a double outside the range of int32_t is undefined in C++, so such values are
    // caught first. The limits are one wider than the type on the negative side because truncation
    // moves towards zero: -2147483648.5 still becomes INT_MIN. A position without a number fails
    // both comparisons and gives INT_MIN too, the value x86 conversions return.
    auto truncated = [](double v) { return v > -2147483649.0 && v < 2147483648.0 ? int32_t(v) : INT_MIN; };
    // In sensor pixels; image coordinates take a fifth.
    const CXRect rects[] = {{-13, -9, 57, 31},
                            {int32_t(W * 0.4), int32_t(H * 0.3), int32_t(W * 0.4) + 131, int32_t(H * 0.3) + 9},
                            {W - 37, H - 21, W + 12, H + 5},
                            {100, 100, 101, 117},
                            {200, 300, 223, 301}};
    for (eModel m : {eModel::kBuiltIn, eModel::kWarp, eModel::kTiltShift}) {
        std::shared_ptr<sRawDescription> d;
        const std::shared_ptr<CLensCorrectionBase> lens = MakeCorrection(m, 2, d);
        // As the map cannot be taken back, the rounds by iteration come first.
        for (bool map : {false, true}) {
            if (map)
                lens->CreateInvDistortionMap();
            for (bool image : {false, true})
                for (bool vectors : {true, false}) {
                    // The pointer keeps the key set for the rest of the round, so the transforms
                    // are both made and called under it. In rounds with vectors it stays empty.
                    std::unique_ptr<lgtest::ScopedKeys> off;
                    if (!vectors)
                        off = std::make_unique<lgtest::ScopedKeys>(
                            std::vector<std::pair<std::string, double>>{{"nosimd", 1}});
                    const auto rect = CRGBLensFilter::MakeRectTransform(lens, image);
                    const auto point = CRGBLensFilter::MakePointTransform(lens, image);
                    for (const CXRect& s : rects) {
                        const int32_t k = image ? 5 : 1;
                        // In image coordinates the origin and the size are divided apart, and a
                        // size never drops below 1. The first rectangle, 70 x 40 at (-13, -9),
                        // becomes 14 x 8 at (-2, -1), so its right and bottom are 12 and 7; the
                        // one of width 1 keeps its single column.
                        const CXRect b(s.left / k, s.top / k, s.left / k + std::max(1, s.GetWidth() / k),
                                       s.top / k + std::max(1, s.GetHeight() / k));
                        SCOPED_TRACE(::testing::Message()
                                     << ModelName(m) << (map ? " map" : " iteration") << (image ? " image " : " sensor ")
                                     << (vectors ? "vectors " : "scalar ") << b.ToShortString());
                        // The expected rectangle comes from the four edges alone: the least y
                        // along the top row, the greatest along the last row, and likewise x at
                        // the sides. Right and bottom are exclusive, hence the + 1 before
                        // truncating: a greatest y of 10.7 gives a bottom of 11, and row 10 is
                        // still inside.
                        int32_t top = INT_MAX, bottom = INT_MIN, left = INT_MAX, right = INT_MIN;
                        tPointD q;
                        for (int32_t x = b.left; x < b.right; ++x) {
                            lens->InvDistortPoint(tPointD(x, b.top), q, image);
                            top = std::min(top, truncated(q.y));
                            lens->InvDistortPoint(tPointD(x, b.bottom - 1), q, image);
                            bottom = std::max(bottom, truncated(q.y + 1));
                        }
                        for (int32_t y = b.top; y < b.bottom; ++y) {
                            lens->InvDistortPoint(tPointD(b.left, y), q, image);
                            left = std::min(left, truncated(q.x));
                            lens->InvDistortPoint(tPointD(b.right - 1, y), q, image);
                            right = std::max(right, truncated(q.x + 1));
                        }
                        const CXRect mapped = rect(b);
                        ASSERT_EQ(mapped, CXRect(left, top, right, bottom));
                        // The mask of the mapped rectangle, and a smaller one most points clamp into.
                        for (const CXRect& a : {mapped, CXRect(b.left + 1, b.top, b.right, b.bottom)}) {
                            // The second mask starts one column further right than the output, so
                            // it is empty for an output one pixel wide.
                            if (a.IsEmpty())
                                continue;
                            std::vector<float> mask(size_t(a.GetWidth()) * size_t(a.GetHeight()));
                            // Each mask value is its own index, so a wrong output value tells
                            // which entry was read. Floats hold whole numbers exactly up to 2^24.
                            for (size_t i = 0; i < mask.size(); ++i)
                                mask[i] = float(i);
                            const std::vector<float> out = point(mask, 0, 0, a, b);
                            ASSERT_EQ(out.size(), size_t(b.GetWidth()) * size_t(b.GetHeight()));
                            for (int32_t y = b.top; y < b.bottom; ++y)
                                for (int32_t x = b.left; x < b.right; ++x) {
                                    lens->InvDistortPoint(tPointD(x, y), q, image);
                                    // Adding a half and truncating picks the nearest column, and
                                    // the clamp keeps it inside the mask. With a mask from 10 to
                                    // 20, x = 14.6 gives 15.1 and column 5 of the mask, while x =
                                    // 30 is held at 19, column 9. Positions that are not finite
                                    // take the left edge before the cast, which could not convert
                                    // them.
                                    const double gx = std::isfinite(q.x) ? std::clamp(q.x + 0.5, double(a.left),
                                                                                      double(a.right - 1))
                                                                         : a.left;
                                    const double gy = std::isfinite(q.y) ? std::clamp(q.y + 0.5, double(a.top),
                                                                                      double(a.bottom - 1))
                                                                         : a.top;
                                    const size_t at = size_t(int64_t(gy) - a.top) * size_t(a.GetWidth()) +
                                                      size_t(int64_t(gx) - a.left);
                                    ASSERT_EQ(out[size_t(y - b.top) * size_t(b.GetWidth()) + size_t(x - b.left)],
                                              mask[at])
                                        << x << ", " << y << " in " << a.ToShortString();
                                }
                        }
                    }
                }
        }
        ForgetLenses();
    }
}

// The point transform's vector rows against the scalar lookup they stand for, on cells no
// lens makes: positions without a number, infinite or past the floats' range (which take
// the left or top edge), sums that land on the clamp edges, edges near 2^22 and beyond it
// (where the rows leave float lanes) and divisors of image coordinates; eight points a
// cell, cells that change inside a vector, a cell a point and cells far apart.
TEST(LensNearestRow, VectorRowsMatchTheScalarLookup)
{
    if (LensSimd::VectorWidth(512) < 512)
        GTEST_SKIP() << "no AVX-512 on this processor";
    struct sCase {
        const char* name;
        int32_t perCell;  // points a cell; 0: every point its own cell, nine cells apart
        // The row divides the positions of the tables by this to reach source pixels.
        double divisor;
        int64_t x0, y0, width, height;
    };
    // The last column is x0 + width - 1. Width 50 from 4194304 - 50 ends at 4194303, just under
    // 2^22; width 51 ends on 2^22 itself, and that one column separates the two cases. The case
    // near 2^24 ends at 16777230, where neighbouring floats are 2 apart and odd columns cannot be
    // held.
    const sCase cases[] = {
        {"eight points a cell", 16, 1, 0, 0, 50, 40},
        {"cells change inside vectors", 5, 1, -7, -3, 61, 23},
        {"cells change at every lane of a vector", 9, 1, 0, 0, 70, 20},
        {"a cell a point", 1, 1, 12, -40, 31, 90},
        {"cells far apart", 0, 1, 3, 5, 200, 7},
        {"edges just inside 2^22", 6, 1, 4194304 - 50, -4194304 + 1, 50, 30},
        {"edges past 2^22: double lanes", 6, 1, 4194304 - 50, 0, 51, 30},
        {"edges near 2^24, where float sums round", 6, 1, 16777216 - 30, 16777216 - 20, 45, 30},
        {"image coordinates", 5, 5, -2, 3, 40, 30},
    };
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    std::mt19937 random(19);
    for (const sCase& c : cases)
        for (const auto& [specials, bounded] : {std::pair{false, true}, {false, false}, {true, false}}) {
            // Special cells are never combined with the bounded flag. The flag is the caller's
            // word that positions are ordinary numbers, so the row may leave out its test for the
            // others.
            SCOPED_TRACE(::testing::Message() << c.name << (specials ? ", special cells" : "")
                                              << (bounded ? ", bounded" : ""));
            const int32_t count = 203;  // three points left to the caller
            std::vector<int32_t> cellOf(count);
            std::vector<double> fxOf(count);
            std::uniform_real_distribution<double> unit(0, 1);
            for (int32_t n = 0; n < count; ++n) {
                // With 5 points a cell, points 0 to 4 share cell 0 at fractions 0, 0.2, 0.4, 0.6
                // and 0.8. With perCell 0, point 202 lands in cell 1818, so the tables are mostly
                // cells that no point reads.
                cellOf[size_t(n)] = c.perCell > 0 ? n / c.perCell : 9 * n;
                fxOf[size_t(n)] = c.perCell > 0 ? double(n % c.perCell) / c.perCell : unit(random);
            }
            const int32_t cells = cellOf.back() + 1;
            // The tables with the point transform's padding of eight entries.
            std::vector<double> leftX(size_t(cells) + 8), spanX(leftX.size()), leftY(leftX.size()),
                spanY(leftX.size());
            const double left = double(c.x0), right = double(c.x0 + c.width - 1);
            const double top = double(c.y0), bottom = double(c.y0 + c.height - 1);
            // Start positions reach 30 % of the size past each edge, so some points are clamped
            // and others are not. Spans may be negative, which makes positions run backwards
            // within a cell.
            std::uniform_real_distribution<double> aroundX(left - 0.3 * c.width, right + 0.3 * c.width),
                aroundY(top - 0.3 * c.height, bottom + 0.3 * c.height), alongX(-3, 20), alongY(-2, 2);
            for (int32_t k = 0; k < cells; ++k) {
                const size_t i = size_t(k);
                leftX[i] = aroundX(random) * c.divisor;
                spanX[i] = alongX(random) * c.divisor;
                leftY[i] = aroundY(random) * c.divisor;
                spanY[i] = alongY(random) * c.divisor;
                // Points that round onto the edges and half a pixel either side of them, and
                // the floats just below n + 1/2, whose sum with 1/2 is n + 1 less a bit (for
                // n = 0 a tie between floats).
                const double belowHalf = double(std::nextafter(0.5f, 0.0f));
                // The largest float below 3.5 is 3.5 - 2^-22; with 1/2 added it is 4 - 2^-22,
                // still a float, and truncates to 3. belowHalf is 1/2 - 2^-25, and its sum 1 -
                // 2^-25 lies half way between two floats. Rounded to even it becomes 1 and picks
                // pixel 1, where the sum in doubles truncates to 0.
                const double belowThree = double(std::nextafter(3.5f, 0.0f));
                const double edgesX[] = {left - 0.5,        right - 0.5, right + 0.5, left - 0.5000001,
                                         right + 0.4999999, belowHalf,   -belowHalf,  belowThree};
                const double edgesY[] = {top - 0.5, bottom + 0.5, belowHalf, belowThree, -belowHalf};
                // Every third cell is placed on an edge position, with spans of 0 so that all its
                // points stay there. Cells 0, 3 and 6 take entries 0, 1 and 2 of both lists. The
                // lists have 8 and 5 entries, which share no factor, so the pairs repeat only
                // after 40 such cells.
                if (k % 3 == 0) {
                    leftX[i] = edgesX[size_t(k / 3) % std::size(edgesX)] * c.divisor;
                    leftY[i] = edgesY[size_t(k / 3) % std::size(edgesY)] * c.divisor;
                    spanX[i] = spanY[i] = 0;
                }
                // Odd cells get one special value in one of the four tables, in turn: cell 1 case
                // 0, cell 3 case 1, and so on. The other coordinate stays as it was, so each must
                // fall back to its own edge independently.
                if (specials && k % 2 == 1) {
                    switch ((k / 2) % 6) {
                        case 0: leftX[i] = nan; break;
                        // For the first point of a cell the fraction is 0, and 0 times infinity is
                        // not a number; later points of the same cell become infinite. One value
                        // covers both kinds.
                        case 1: spanX[i] = inf; break;
                        case 2: leftY[i] = -inf; break;
                        case 3: leftX[i] = 1e39; break;  // finite, but not as a float
                        case 4: spanY[i] = -1e39; break;
                        default: leftY[i] = 1e300; break;
                    }
                }
            }
            std::vector<float> source(size_t(c.width * c.height));
            for (size_t i = 0; i < source.size(); ++i)
                source[i] = float(i);
            // No source entry is -1, so a point the row did not write can be told from one it did.
            std::vector<float> out(size_t(count), -1.0f);
            // The members are filled by position, and neighbours share their types: the tables are
            // all pointers to double, the edges all doubles. A swapped pair would compile, so the
            // order here has to follow the struct's.
            const LensSimd::sNearestRow row{cellOf.data(), fxOf.data(), leftX.data(), spanX.data(), leftY.data(),
                                            spanY.data(),  c.divisor,   c.divisor,    left,         right,
                                            top,           bottom,      c.x0,         c.y0,         c.width,
                                            source.data(), out.data(),  count,        bounded};
            const int32_t done = LensSimd::NearestRow(512, row);
            // The row handles whole groups of eight and returns how many points it did: 203 / 8 *
            // 8 is 200. The last three must still hold -1, as the loop below checks.
            ASSERT_EQ(done, count / 8 * 8);
            for (int32_t n = 0; n < count; ++n) {
                const size_t k = size_t(cellOf[size_t(n)]);
                const double fx = fxOf[size_t(n)];
                // The interpolated position is rounded to a float before the division, and the
                // vector rows must agree with that. Near 2^24 floats are 1 or 2 apart, so a
                // position kept in doubles could choose another pixel.
                const double qx = double(float(leftX[k] + fx * spanX[k])) / c.divisor;
                const double qy = double(float(leftY[k] + fx * spanY[k])) / c.divisor;
                const double gx = std::isfinite(qx) ? std::clamp(qx + 0.5, left, right) : left;
                const double gy = std::isfinite(qy) ? std::clamp(qy + 0.5, top, bottom) : top;
                const float expected = source[size_t((int64_t(gy) - c.y0) * c.width + (int64_t(gx) - c.x0))];
                ASSERT_EQ(out[size_t(n)], n < done ? expected : -1.0f) << n << ": " << qx << ", " << qy;
            }
        }
}

// Nodes are bounded when every one is a number below 2^98, in vectors (the last sixteen
// partly filled) and without.
TEST(LensNearestRow, NodesBoundedBelowTwoToThe98)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // The limit itself is excluded: the largest float below 2^98 still counts as bounded, 2^98
    // does not.
    const float below = std::nextafter(0x1p98f, 0.0f);
    struct sCase {
        float value;
        bool bounded;
    };
    // 2^98 is about 3.17e29, so 1e30 is a finite value that already fails. Both signs are tried,
    // as the limit holds for the magnitude.
    const sCase cases[] = {{0, true},      {-below, true}, {below, true}, {0x1p98f, false}, {-0x1p98f, false},
                           {1e30f, false}, {nan, false},   {inf, false},  {-inf, false}};
    // Width 0 selects the loop without vectors. A processor that lacks the wide vectors skips that
    // round only, and the scalar one is still tested.
    for (int width : {512, 0}) {
        if (LensSimd::VectorWidth(width) != width)
            continue;
        for (const sCase& c : cases)
            for (size_t count : {size_t(1), size_t(16), size_t(37)})
                for (size_t at : {size_t(0), count - 1}) {
                    // One value among harmless ones, at the first or the last place. 37 nodes are
                    // two groups of sixteen and a rest of five, so the last place lies in the
                    // partly filled group.
                    std::vector<float> nodes(count, 12.5f);
                    nodes[at] = c.value;
                    EXPECT_EQ(LensSimd::NodesBounded(width, nodes.data(), count), c.bounded)
                        << c.value << " at " << at << " of " << count << ", width " << width;
                }
    }
}

// A row's cells in vectors are the scalar loop's bits: rows of the whole sensor and past
// its edges (the cells held at the first and last), the top and bottom node rows and rows
// between nodes, for each model's map, in sensor and image coordinates.
TEST_F(LensGeometry, CellRowsInVectorsMatchTheScalarLoop)
{
    if (LensSimd::VectorWidth(512) < 512)
        GTEST_SKIP() << "no AVX-512 on this processor";
    for (eModel m : {eModel::kBuiltIn, eModel::kWarp, eModel::kTiltShift}) {
        std::shared_ptr<sRawDescription> d;
        const std::shared_ptr<CLensCorrectionBase> lens = MakeCorrection(m, 2, d);
        lens->CreateInvDistortionMap();
        const auto model = lens->GetModel();
        // The point transform leaves out the test for points without a number.
        EXPECT_TRUE(model->inverseBounded) << ModelName(m);
        for (bool image : {false, true})
            for (const auto& [x0, count] : {std::pair{-37, W + 80}, {W / 3 + 7, 45}, {W - 9, 3}}) {
                const int32_t k = image ? 5 : 1;
                CLensCorrectionBase::sInverseColumns columns;
                // The part of the lookup that depends on x is worked out once for the whole span.
                // Each row below then reuses it with its own y, so it must be made with the same
                // model and the same kind of coordinates.
                ASSERT_TRUE(lens->InvDistortColumns(*model, double(x0 / k), std::max(1, count / k), image, columns));
                for (double y : {-20.0, 0.0, 13.5, H * 0.5 + 0.25, H - 1.0, H + 30.0}) {
                    SCOPED_TRACE(::testing::Message() << ModelName(m) << (image ? " image " : " sensor ") << x0
                                                      << " + " << count << ", row " << y);
                    auto cellsAt = [&](int vectorWidth) {
                        // Beyond the cells' entries: they stay as they were.
                        std::vector<double> table(4 * (size_t(columns.cells) + 1), -7.0);
                        // One block holds the four output tables in sequence, each with a spare
                        // entry after the cells. A vector row that writes past the last cell where
                        // the scalar loop does not changes a -7, and the comparison finds it.
                        double* t = table.data();
                        const size_t n = size_t(columns.cells) + 1;
                        lens->InvDistortCellRow(*model, columns, y / k, t, t + n, t + 2 * n, t + 3 * n, vectorWidth);
                        return table;
                    };
                    const std::vector<double> scalar = cellsAt(0), vectors = cellsAt(512);
                    ASSERT_EQ(scalar.size(), vectors.size());
                    // Comparing bytes is stricter than comparing values: 0 and -0 count as
                    // different, and two equal patterns without a number count as the same.
                    for (size_t i = 0; i < scalar.size(); ++i)
                        ASSERT_EQ(std::memcmp(&scalar[i], &vectors[i], sizeof(double)), 0)
                            << i << ": " << scalar[i] << " and " << vectors[i];
                }
            }
        ForgetLenses();
    }
}

// For random rectangles, every position the region resamplers read for a pixel of the
// rectangle lies inside the rectangle grown by GetMargins.
TEST_F(LensGeometry, MarginsHoldEverySourcePosition)
{
    struct sCase {
        eModel model;
        int32_t flags;
    } cases[] = {{eModel::kBuiltIn, 1}, {eModel::kBuiltIn, 2}, {eModel::kBuiltIn, 3}, {eModel::kWarp, 2},
                 {eModel::kWarp, 3},    {eModel::kTiltShift, 2}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(std::string(ModelName(c.model)) + " flags " + std::to_string(c.flags));
        std::shared_ptr<sRawDescription> d;
        auto lens = MakeCorrection(c.model, c.flags, d);
        // The engine the lens correction drives, made alike, tells where it reads.
        const auto model = lens->GetModel();
        CCorrectChromaticAberration engine(kGeometrySensor, model->lens.get(), c.flags, 1, W, pitch, H,
                                           c.model == eModel::kWarp ? WarpOpcodes() : std::vector<sDngOpcode>{});
        // The tables are built for the flags under test before any source position is asked for.
        if (engine.IsWarpModel())
            engine.BuildWarpTables(c.flags);
        std::vector<int32_t> planes = c.flags == 1 ? std::vector<int32_t>{0, 2} : std::vector<int32_t>{0, 1, 2};
        std::mt19937 rng(11);
        std::uniform_int_distribution<int32_t> x(0, W - 1), y(0, H - 1), size(1, 700);
        double reach = 0;
        for (int32_t n = 0; n < 60; ++n) {
            const int32_t left = x(rng), top = y(rng);
            // The sides are 1 to 700 pixels and end at the sensor's edge at the latest. As left
            // and top are at most W - 1 and H - 1, no rectangle is empty.
            const CXRect r(left, top, std::min(W, left + size(rng)), std::min(H, top + size(rng)));
            const CXRect m = lens->GetMargins(r, c.flags);
            // Margins are signed offsets, so growing means adding them to all four edges. Margins
            // of (-4, -4, 4, 4) would turn 100 to 200 into 96 to 204.
            const CXRect grown(r.left + m.left, r.top + m.top, r.right + m.right, r.bottom + m.bottom);
            // Checks where one output pixel is read from. Under tilt/shift a single position from
            // DistortPoint stands for the pixel; in the other models the engine gives one for each
            // plane, and every one of them must lie inside.
            auto check = [&](int32_t px, int32_t py) {
                std::vector<tPointD> sources;
                if (c.model == eModel::kTiltShift) {
                    tPointD s;
                    lens->DistortPoint(tPointD(px, py), s);
                    sources.push_back(s);
                } else {
                    for (int32_t plane : planes)
                        sources.push_back(engine.SourcePoint(plane, px, py));
                }
                for (const tPointD& s : sources) {
                    reach = std::max({reach, std::fabs(s.x - px), std::fabs(s.y - py)});
                    // Left and top belong to the grown rectangle, right and bottom do not, so a
                    // position equal to grown.right already fails.
                    ASSERT_TRUE(s.x >= grown.left && s.x < grown.right && s.y >= grown.top && s.y < grown.bottom)
                        << "pixel " << px << ", " << py << " reads " << s.x << ", " << s.y << " outside "
                        << grown.ToShortString() << " of " << r.ToShortString();
                }
            };
            // Only the pixels on the rectangle's border are tried: at most 2800 for a 700 x 700
            // rectangle instead of 490000.
            for (int32_t px = r.left; px < r.right; ++px) {
                check(px, r.top);
                check(px, r.bottom - 1);
            }
            for (int32_t py = r.top; py < r.bottom; ++py) {
                check(r.left, py);
                check(r.right - 1, py);
            }
        }
        EXPECT_GT(reach, 0.5);  // positions move, so holding them means something
        ForgetLenses();
    }
}

// SetVLens gives a new model; a reader keeps the one it took, and the new one builds its own
// inverse map.
TEST_F(LensGeometry, SetVLensSwapsTheModelWhole)
{
    auto d = BuiltInDescription();
    CLensCorrectionBase lens(5500, -1, -1, W, H, -1, pitch, W / 4, H / 4, 0, 3, d.get(), {});
    lens.CreateInvDistortionMap();
    // The shared pointer keeps this model alive after SetVLens has put another in its place, so a
    // reader in the middle of its work is not disturbed.
    const std::shared_ptr<const sLensGeometryModel> before = lens.GetModel();
    ASSERT_TRUE(before->inverseValid);
    lens.SetVLens(-1, -1, -1);
    const std::shared_ptr<const sLensGeometryModel> after = lens.GetModel();
    // The polynomial stays equal below, yet the object is another one: the model is replaced and
    // not changed in place. The old one keeps its valid inverse map, and the new one starts
    // without.
    EXPECT_NE(before.get(), after.get());
    EXPECT_TRUE(before->inverseValid);
    EXPECT_FALSE(lens.HasInvDistortionMap());
    EXPECT_EQ(after->polynomial, before->polynomial);
    tPointD a, b;
    // Passing the model explicitly reads the old map, while the next call uses the lens's current
    // model, which has no map yet and iterates. The two therefore agree within the 0.05 pixel
    // allowed to the map and not bit for bit.
    EXPECT_TRUE(lens.InvDistortPoint(*before, tPointD(100, 200), a, false));
    EXPECT_TRUE(lens.InvDistortPoint(tPointD(100, 200), b, false));
    EXPECT_NEAR(a.x, b.x, 0.05);
    lens.CreateInvDistortionMap();
    EXPECT_TRUE(lens.HasInvDistortionMap());
    EXPECT_EQ(lens.GetFocusSegment(), 5u);
}
