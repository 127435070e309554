// The dust spot record: its setters, keyed form (read back by Python's plistlib), window
// geometry, cache key, the mapping of spot lists into a rendered frame, and the image
// correction holding real spots once the raw correction registered them.

#include "processing/rawcorrection/DustPoint.h"

#include "core/foundation/KeyCoderMac.h"
#include "core/records/ImageCorrection.h"
#include "processing/rawcorrection/RawCorrectionServices.h"
#include "records/PlistLines.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

CDustPoint SpotWithMap()
{
    CDustPoint spot(3, 10, 20, 1, 2);
    const float map[4] = {1, 2, 3, 4};
    spot.SetGainMap(map, 4);
    spot.SetGainMapPending(true);
    return spot;
}

// A changed position, radius or amount drops the map and the pending flag; the same value
// keeps both.
TEST(DustPoint, SettersDropTheMapOnlyForNewValues)
{
    struct sCase {
        const char* name;
        void (*change)(CDustPoint&);
        bool keeps;
    } const cases[] = {
        {"same position", [](CDustPoint& s) { s.SetPosition(10, 20); }, true},
        {"new x", [](CDustPoint& s) { s.SetPosition(10.5, 20); }, false},
        {"new y", [](CDustPoint& s) { s.SetPosition(10, 21); }, false},
        {"same radius", [](CDustPoint& s) { s.SetRadius(1); }, true},
        {"new radius", [](CDustPoint& s) { s.SetRadius(1.5); }, false},
        {"same amount", [](CDustPoint& s) { s.SetAmount(2); }, true},
        {"new amount", [](CDustPoint& s) { s.SetAmount(0); }, false},
        {"cleared", [](CDustPoint& s) { s.ClearGainMap(); }, false},
        {"replaced", [](CDustPoint& s) { const float v = 1; s.SetGainMap(&v, 1); }, true},
    };
    for (const auto& c : cases) {
        CDustPoint spot = SpotWithMap();
        c.change(spot);
        uint32_t count = 0;
        const bool replaced = std::string(c.name) == "replaced";
        EXPECT_EQ(spot.GetGainMap(count) != nullptr, c.keeps) << c.name;
        EXPECT_EQ(count, c.keeps ? (replaced ? 1u : 4u) : 0u) << c.name;
        // Replacing a map also ends its pending estimation.
        EXPECT_EQ(spot.IsGainMapPending(), c.keeps && !replaced) << c.name;
    }
}

TEST(DustPoint, CopiesAreDeepAndTheScaledCopyHasNoMap)
{
    CDustPoint spot = SpotWithMap();
    CDustPoint copy(spot);
    CDustPoint assigned;
    assigned = spot;
    spot.ClearGainMap();
    for (const CDustPoint* c : {&copy, &assigned}) {
        uint32_t count = 0;
        const float* map = c->GetGainMap(count);
        ASSERT_EQ(count, 4u);
        EXPECT_EQ(map[3], 4.0f);
        EXPECT_TRUE(c->IsGainMapPending());
        EXPECT_EQ(c->GetType(), 3);
    }
    const CDustPoint scaled(copy, 0.5);
    EXPECT_EQ(scaled.GetX(), 5);
    EXPECT_EQ(scaled.GetY(), 10);
    EXPECT_EQ(scaled.GetRadius(), 0.5);
    EXPECT_EQ(scaled.GetAmount(), 2);
    EXPECT_EQ(scaled.GetType(), 3);
    EXPECT_FALSE(scaled.HasGainMap());
    EXPECT_FALSE(scaled.IsGainMapPending());
}

// "GainMap" blocks give size / 4 floats from their first bytes; only a map of (2 ceil r)^2
// elements can be read as the spot's grid.
TEST(DustPoint, ReadsTheKeyedFormAndItsGainMap)
{
    const float values[4] = {1.5f, 2.5f, 3.5f, 4.5f};
    struct sCase {
        const char* name;
        size_t bytes;  // of values; 0 for no key
        double radius;
        uint32_t count;
        bool usable;
    } const cases[] = {
        {"no map", 0, 1, 0, false},
        {"ten bytes", 10, 1, 2, false},
        {"whole map", 16, 1, 4, true},
        {"map of another radius", 16, 1.5, 4, false},
        {"fraction below one half", 16, 0.3, 4, true},
    };
    for (const auto& c : cases) {
        CKeyCoderMac coder;
        coder.SetDouble("X", 4.25);
        coder.SetDouble("Y", -3);
        coder.SetDouble("Radius", c.radius);
        coder.SetDouble("Amount", 2);
        coder.SetInt("Type", 7);
        if (c.bytes > 0)
            coder.SetData("GainMap", values, c.bytes);
        CDustPoint spot = SpotWithMap();
        spot.ReadKeys(coder);
        EXPECT_EQ(spot.GetX(), 4.25) << c.name;
        EXPECT_EQ(spot.GetY(), -3) << c.name;
        EXPECT_EQ(spot.GetType(), 7) << c.name;
        EXPECT_FALSE(spot.IsGainMapPending()) << c.name;
        uint32_t count = 0;
        const float* map = spot.GetGainMap(count);
        EXPECT_EQ(count, c.count) << c.name;
        if (count > 0) {
            EXPECT_EQ(map[0], 1.5f) << c.name;
            EXPECT_EQ(map[count - 1], values[count - 1]) << c.name;
        }
        EXPECT_EQ(spot.HasUsableGainMap(), c.usable) << c.name;
    }
    // Absent keys read as 0.
    CKeyCoderMac empty;
    CDustPoint spot = SpotWithMap();
    spot.ReadKeys(empty);
    EXPECT_EQ(spot.GetRadius(), 0);
    EXPECT_FALSE(spot.HasGainMap());
}

TEST(DustPoint, WritesSixKeysThatPlistlibReads)
{
    CDustPoint spot = SpotWithMap();
    spot.SetPosition(100.5, 50.25);
    const float map[16] = {};
    spot.SetGainMap(map, 16);
    CKeyCoderMac coder;
    spot.WriteKeys(coder);
    lgtest::TempFolder folder;
    EXPECT_EQ(RecordTest::PlistLibLines(coder, folder),
              "Amount=float:2.0\nRadius=float:1.0\nType=int:3\nX=float:100.5\nY=float:50.25\n"
              "streamableVersion=int:1\n");
    CDustPoint back;
    back.ReadKeys(coder);
    EXPECT_EQ(back.GetX(), 100.5);
    EXPECT_FALSE(back.HasGainMap());
}

TEST(DustPoint, WindowGeometry)
{
    const CDustPoint spot(0, 100.7, 50.2, 2.5, 1);
    EXPECT_EQ(spot.GetWindowSize(), 26);
    EXPECT_EQ(spot.GetWindowRect(), CXRect(87, 37, 113, 63));
    EXPECT_EQ(spot.GetSpotRect(), CXRect(98, 47, 103, 52));
    EXPECT_EQ(spot.GetGainMapSide(), 6);
    // The window is (87, 37)-(113, 63), right and bottom exclusive.
    struct sCase {
        double x, y, radius;
        bool overlaps;
    } const cases[] = {
        {112, 50, 2, true},   // (110, 48)-(114, 52)
        {113, 50, 2, true},   // (111, 48)-(115, 52)
        {115, 50, 2, false},  // starts at the window's right edge
        {100, 30, 8, true},   // (92, 22)-(108, 38)
        {100, 30, 7.9, false}, // ends at row 37, the window's top
        {50, 50, 30, false},  // (20, 20)-(80, 80)
    };
    for (const auto& c : cases) {
        const CDustPoint other(0, c.x, c.y, c.radius, 1);
        EXPECT_EQ(spot.OverlapsWindow(other), c.overlaps) << c.x << "," << c.y << " r " << c.radius;
    }
}

// Values a settings file may hold that no window can be made for.
TEST(DustPoint, UnusableValuesGiveNoWindow)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct sCase {
        double x, y, radius, amount;
    } const cases[] = {
        {nan, 1, 2, 1}, {1, inf, 2, 1}, {1, 1, nan, 1}, {1, 1, 2, nan}, {1e300, 1, 2, 1},
        {1, 1, 1e12, 1}, {1, 1, 501, 1}, {1, 1, -2, 1}, {1, 1, 2, -inf},
    };
    for (const auto& c : cases) {
        const CDustPoint spot(0, c.x, c.y, c.radius, c.amount);
        EXPECT_FALSE(spot.IsUsable());
        EXPECT_EQ(spot.GetWindowSize(), 0);
        EXPECT_TRUE(spot.GetWindowRect().IsEmpty());
        EXPECT_EQ(spot.GetGainMapSide(), 0);
    }
    // A "GainMap" block beyond the map of the largest usable spot is not copied.
    const size_t side = size_t(2 * CDustPoint::kMaxRadius) + 1;
    const std::vector<float> huge(side * side, 1.0f);
    CKeyCoderMac coder;
    coder.SetDouble("Radius", 3);
    coder.SetData("GainMap", huge.data(), huge.size() * sizeof(float));
    CDustPoint spot;
    spot.ReadKeys(coder);
    EXPECT_FALSE(spot.HasGainMap());
    EXPECT_EQ(spot.GetRadius(), 3);
}

TEST(DustPoint, BuildDustKey)
{
    EXPECT_EQ(BuildDustKey({}), "");
    EXPECT_EQ(BuildDustKey({CDustPoint(0, 1, 2, 3, 1)}), "_1.0000002.0000003.0000001.000000_");
    EXPECT_EQ(BuildDustKey({CDustPoint(0, 1, 2, 3, 1), CDustPoint(0, 0.5, 0, 1, 2)}),
              "_1.0000002.0000003.0000001.000000__0.5000000.0000001.0000002.000000_");
    // A piece is cut at 99 characters.
    const std::string key = BuildDustKey({CDustPoint(0, 1e95, 0, 0, 0)});
    EXPECT_EQ(key.size(), 99u);
    EXPECT_EQ(key.substr(0, 2), "_1");
}

class CShiftingLens : public CDustLensCorrection {
public:
    explicit CShiftingLens(bool data) : data_(data) {}
    bool HasLensData() const override { return data_; }
    void CorrectPoint(const CTemplatePoint<double>& in, CTemplatePoint<double>& out, bool preScale) override
    {
        EXPECT_FALSE(preScale);
        out.x = in.x + 5;
        out.y = in.y - 5;
    }

private:
    bool data_;
};

// Spots of a 1000 x 600 image into the frame of a render, kept when they lie within
// Radius + 1 of the rectangle (100, 100)-(300, 200).
TEST(DustPoint, TransformDustPoints)
{
    const tDustPoints spots = {CDustPoint(1, 150, 150, 4, 1), CDustPoint(2, 96, 150, 4, 1),
                               CDustPoint(3, 94, 150, 4, 1), CDustPoint(4, 250, 204, 4, 1),
                               CDustPoint(5, 250, 205, 4, 1),
                               CDustPoint(6, std::numeric_limits<double>::quiet_NaN(), 150, 4, 1)};
    const CXRect rect(100, 100, 300, 200);
    struct sCase {
        const char* name;
        int32_t orientation, sensorType;
        CDustLensCorrection* lens;
        std::vector<int32_t> types;
        double firstX, firstY;
    };
    CShiftingLens withData(true), without(false);
    const sCase cases[] = {
        // Orientation 90 on a sensor mounted at 90: no turn.
        {"sensor rotation", 90, 4, nullptr, {1, 2, 4}, 150, 150},
        {"no rotation", 0, 0, nullptr, {1, 2, 4}, 150, 150},
        {"lens without data", 0, 0, &without, {1, 2, 4}, 150, 150},
        {"lens with data", 0, 0, &withData, {1, 2, 3, 4, 5}, 155, 145},
        // A half turn: (x, y) becomes (1000 - x, 600 - y); only the first spot's image stays near.
        {"half turn", 180, 0, nullptr, {}, 0, 0},
    };
    for (const auto& c : cases) {
        const tDustPoints out = TransformDustPoints(c.lens, spots, rect, c.orientation, c.sensorType, 1000, 600);
        std::vector<int32_t> types;
        for (const CDustPoint& s : out)
            types.push_back(s.GetType());
        EXPECT_EQ(types, c.types) << c.name;
        if (!out.empty()) {
            EXPECT_EQ(out[0].GetX(), c.firstX) << c.name;
            EXPECT_EQ(out[0].GetY(), c.firstY) << c.name;
            EXPECT_EQ(out[0].GetRadius(), 4) << c.name;
        }
    }
    // A turned spot lands where the rotation puts it.
    const tDustPoints turned =
        TransformDustPoints(nullptr, {CDustPoint(0, 800, 450, 4, 1)}, rect, 180, 0, 1000, 600);
    ASSERT_EQ(turned.size(), 1u);
    EXPECT_EQ(turned[0].GetX(), 200);
    EXPECT_EQ(turned[0].GetY(), 150);
}

// Once the raw correction is registered, image corrections read their spots as CDustPoint.
TEST(DustPoint, ImageCorrectionsHoldRealSpots)
{
    RegisterRawCorrectionServices();
    CKeyCoderMac spotKeys;
    CDustPoint(2, 30, 40, 5, 1).WriteKeys(spotKeys);
    CImageCorrection written;
    written.DustPoints.push_back(NewDustPoint());
    written.DustPoints.back()->ReadKeys(spotKeys);
    CKeyCoderMac coder;
    written.WriteKeys(coder);

    CImageCorrection read;
    read.ReadKeys(coder);
    ASSERT_EQ(read.DustPoints.size(), 1u);
    const auto* spot = dynamic_cast<const CDustPoint*>(read.DustPoints[0].get());
    ASSERT_NE(spot, nullptr);
    EXPECT_EQ(spot->GetX(), 30);
    EXPECT_EQ(spot->GetRadius(), 5);
    EXPECT_EQ(spot->GetType(), 2);
}

}  // namespace
