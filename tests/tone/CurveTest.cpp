// The tone curves: their 14-bit tables over the image correction's values, the point curve's
// editing and stored forms (bytes and keys, bad input resetting the curve), the text dump and
// the image correction holding real curves once they are registered.
#include "processing/tone/Curve.h"

#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/StreamFactory.h"
#include "core/records/ImageCorrection.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<uint16_t> Table16(CCurveValues& curve)
{
    curve.Update16();
    std::vector<uint16_t> table(16384);
    for (int i = 0; i < 16384; ++i)
        table[size_t(i)] = curve.Map16(uint16_t(i));
    return table;
}

std::shared_ptr<CPointCurve> Points(std::initializer_list<std::pair<int, int>> points)
{
    auto curve = std::make_shared<CPointCurve>();
    curve->RemovePoint(1);
    curve->RemovePoint(0);
    for (const auto& [x, y] : points)
        curve->AddPoint(uint8_t(x), uint8_t(y));
    return curve;
}

uint16_t Power(int i, double p)
{
    return uint16_t(std::trunc(16383.0 * std::pow(i / 16383.0, p)));
}

// The text a dump writes into a memory file.
std::string Dump(CCurve& curve, uint32_t step, uint32_t level, int32_t type)
{
    char* text = nullptr;
    size_t size = 0;
    FILE* file = open_memstream(&text, &size);
    curve.DumpCurve(file, step, level, 1, type, nullptr);
    std::fclose(file);
    std::string result(text, size);
    std::free(text);
    return result;
}

}  // namespace

// Every curve kind's table on the edge cases that tell the kinds apart; each case builds its
// curve over a correction of its own and gives the expected entry of every level.
TEST(ToneCurves, TablesOfTheCurveKinds)
{
    const auto identity = [](int i) { return uint16_t(i); };
    struct sCase {
        const char* name;
        std::function<std::shared_ptr<CCurveValues>(CImageCorrection&)> make;
        std::function<uint16_t(int)> expected;
    };
    const sCase cases[] = {
        {"a fresh point curve is the identity up to 16383",
         [](CImageCorrection&) { return std::make_shared<CPointCurve>(); }, identity},
        {"points on the diagonal stay linear at 14 bits",
         [](CImageCorrection&) { return Points({{0, 0}, {64, 64}, {128, 128}, {200, 200}, {255, 255}}); },
         identity},
        {"two points make a line, 255 reaching 16383",
         [](CImageCorrection&) { return Points({{0, 64}, {255, 255}}); },
         [](int i) { return uint16_t(4096 + i * (16383 - 4096) / 16383); }},
        {"Gamma 2.0 is the identity",
         [](CImageCorrection& c) {
             c.Gamma = 2.0f;
             return std::make_shared<CGammaCurve>(&c);
         },
         identity},
        {"Gamma 1.0 is the fifth power",
         [](CImageCorrection& c) {
             c.Gamma = 1.0f;
             return std::make_shared<CGammaCurve>(&c);
         },
         [](int i) { return Power(i, 5.0); }},
        {"Gamma 0.5 holds the base at 0.01 instead of dividing by a negative",
         [](CImageCorrection& c) {
             c.Gamma = 0.5f;
             return std::make_shared<CGammaCurve>(&c);
         },
         [](int i) { return Power(i, 100.0); }},
        {"a Gamma that is no number gives the identity",
         [](CImageCorrection& c) {
             c.Gamma = std::numeric_limits<float>::quiet_NaN();
             return std::make_shared<CGammaCurve>(&c);
         },
         identity},
        {"the power form without contrast or brightness is the identity",
         [](CImageCorrection& c) {
             c.ExpToolVersion = 3;
             return std::make_shared<CContrastCurve>(&c);
         },
         identity},
        {"the quadratic form with brightness 50 doubles the shadows",
         [](CImageCorrection& c) {
             c.ExpToolVersion = 2;
             c.Brightness = 50;
             return std::make_shared<CContrastCurve>(&c);
         },
         [](int i) { return uint16_t(std::min(i < 8192 ? 2 * i : i + 8192, 16383)); }},
        {"without ApplyHistogram the levels curve is its inner curve, 16383 staying 16383",
         [](CImageCorrection& c) {
             c.ApplyHistogram = false;
             c.Gamma = 1.0f;
             return std::make_shared<CHighShadowCurve>(1, &c, std::make_shared<CGammaCurve>(&c));
         },
         [](int i) { return i == 16383 ? uint16_t(16383) : Power(i, 5.0); }},
        {"a highlight at the shadow is taken one level above it",
         [](CImageCorrection& c) {
             c.Shadow[1] = c.Highlight[1] = 8000;
             c.DotColor[0][1] = 0;
             c.DotColor[1][1] = 255;
             return std::make_shared<CHighShadowCurve>(1, &c, std::make_shared<CPointCurve>());
         },
         [](int i) { return i < 8001 ? uint16_t(0) : uint16_t(16383); }},
        {"an addition and a subtraction of the same curve cancel",
         [](CImageCorrection& c) {
             c.Gamma = 1.0f;
             auto a = std::make_shared<CGammaCurve>(&c);
             auto b = Points({{0, 0}, {128, 220}, {255, 255}});
             return std::make_shared<CAggregateCurve>(std::vector<sCurveEntry>{{a, 0}, {b, 1}, {b, 2}});
         },
         [](int i) { return Power(i, 5.0); }},
        {"an addition returns at most 16383",
         [](CImageCorrection&) {
             auto a = std::make_shared<CPointCurve>();
             return std::make_shared<CAggregateCurve>(std::vector<sCurveEntry>{{a, 0}, {a, 1}, {a, 7}});
         },
         [](int i) { return uint16_t(std::min(2 * i, 16383)); }},
        {"a threshold curve of Mode 3 is white above Threshold x 64",
         [](CImageCorrection& c) {
             c.Mode = 3;
             c.Threshold = 100;
             return std::make_shared<CThresholdCurve>(&c);
         },
         [](int i) { return i > 6400 ? uint16_t(16383) : uint16_t(0); }},
    };
    for (const auto& c : cases) {
        CImageCorrection correction;
        auto curve = c.make(correction);
        const std::vector<uint16_t> table = Table16(*curve);
        int wrong = 0;
        for (int i = 0; i < 16384 && wrong < 3; ++i)
            if (table[size_t(i)] != c.expected(i))
                ++wrong, ADD_FAILURE() << c.name << ": level " << i << " gives " << table[size_t(i)] << ", not "
                                       << c.expected(i);
    }
}

// A Bézier point curve of three points is the quadratic over its control polygon: it starts
// near the first point, rises, ends at 16383 and stays below its middle control point.
TEST(ToneCurves, BezierCurveThroughThreePoints)
{
    auto curve = Points({{0, 0}, {128, 192}, {255, 255}});
    const std::vector<uint16_t> table = Table16(*curve);
    // The first filled span starts from the last sample still at x 0, already above y 0.
    EXPECT_LE(table[0], 2);
    EXPECT_EQ(table[16383], 16383);
    for (int i = 1; i < 16384; ++i)
        ASSERT_GE(table[size_t(i)], table[size_t(i - 1)]) << i;
    // The quadratic Bézier at t = 1/2 is at x = 64 (0 + 2 x 128 + 255) / 4 = 8176,
    // y = 64 (0 + 2 x 192 + 255) / 4 = 10224.
    EXPECT_NEAR(table[8176], 10224, 8);
    EXPECT_GT(table[8192], 8192);
    EXPECT_LT(table[8192], 192 * 64);
}

TEST(ToneCurves, PointEditing)
{
    CPointCurve curve;
    EXPECT_EQ(curve.AddPoint(128, 100), 1);
    EXPECT_EQ(curve.AddPoint(128, 10), -1) << "a point whose X is already there";
    for (int x = 1; curve.GetNumPoints() < 10; x += 10)
        ASSERT_GE(curve.AddPoint(uint8_t(x), uint8_t(x)), 0);
    EXPECT_EQ(curve.AddPoint(250, 250), -1) << "an eleventh point";
    EXPECT_EQ(curve.GetNumPoints(), 10);
    for (int i = 1; i < 10; ++i)
        EXPECT_LT(curve.GetPoint(int16_t(i - 1)).X, curve.GetPoint(int16_t(i)).X);
    const CCurvePoint outside = curve.GetPoint(10);
    EXPECT_EQ(outside.X, 0);
    EXPECT_EQ(outside.DY, 1.0);
    curve.RemovePoint(-1);
    curve.RemovePoint(10);
    EXPECT_EQ(curve.GetNumPoints(), 10);
    EXPECT_EQ(curve.FindPoint(128), 8);
    curve.RemovePoint(8);
    EXPECT_EQ(curve.FindPoint(128), -1);
    EXPECT_EQ(curve.GetNumPoints(), 9);
    // Moving a point rebuilds the 8-bit table at once.
    CPointCurve line;
    line.MovePoint(1, 255, 127);
    EXPECT_EQ(line.Map8(254), 126);
}

// The default curve's bytes, read back; stored points that cannot be a curve reset it to its
// default two points, and the reset is logged.
TEST(ToneCurves, BinaryFormAndBadStoredPoints)
{
    CPointCurve curve;
    CStreamDirectMemory out(nullptr, 64);
    out.SetSwap(true);
    curve.Write(out);
    const std::vector<uint8_t> expected = {0x01, 0x00, 0x02, 0x00, 0x00, 0x3F, 0x80, 0x00, 0x00,
                                           0xFF, 0xFF, 0x3F, 0x80, 0x00, 0x00, 0xFF, 0xFF};
    ASSERT_EQ(out.GetPosition(), expected.size());
    EXPECT_EQ(std::vector<uint8_t>(out.GetData(), out.GetData() + expected.size()), expected);

    struct sBad {
        const char* name;
        int16_t count;
        std::vector<std::pair<uint8_t, uint8_t>> points;
        bool readOk;
        const char* logged;
    };
    const sBad bad[] = {
        {"eleven points", 11, {}, false, "point count 11"},
        {"a negative count", -1, {}, false, "point count -1"},
        {"falling points", 3, {{0, 0}, {200, 100}, {100, 200}}, true, "does not follow"},
        {"a point twice", 3, {{0, 0}, {100, 100}, {100, 100}}, true, "does not follow"},
    };
    for (const auto& b : bad) {
        CStreamDirectMemory in(nullptr, 128);
        in.SetSwap(true);
        in.WriteUChar(1);
        in.WriteShort(b.count);
        for (const auto& [x, y] : b.points) {
            in.WriteUChar(x);
            in.WriteUChar(y);
            in.WriteFloat(1.0f);
        }
        in.WriteShort(7);
        in.SetPosition(0);
        auto held = Points({{10, 20}, {30, 40}, {50, 60}});
        CPointCurve& read = *held;
        gDebugManager->ClearLogLines();
        EXPECT_EQ(read.Read(in), b.readOk) << b.name;
        EXPECT_EQ(read.GetNumPoints(), 2) << b.name;
        EXPECT_EQ(read.GetPoint(1).X, 255) << b.name;
        EXPECT_EQ(read.GetMarker(), -1) << b.name;
        EXPECT_TRUE(lgtest::LogContains(b.logged)) << b.name << "\n" << lgtest::LogText();
        EXPECT_EQ(Table16(read)[8000], 8000) << b.name;
    }

    // A good curve survives the trip with its marker and its table.
    auto good = Points({{0, 10}, {128, 200}, {255, 240}});
    good->SetMarker(5);
    CStreamDirectMemory trip(nullptr, 64);
    good->Write(trip);
    trip.SetPosition(0);
    CPointCurve back;
    ASSERT_TRUE(back.Read(trip));
    EXPECT_EQ(back.GetNumPoints(), 3);
    EXPECT_EQ(back.GetMarker(), 5);
    EXPECT_EQ(Table16(back), Table16(*good));
}

// The keyed form fills at most ten points and treats points off the 8-bit scale, or out of
// order, as a damaged curve.
TEST(ToneCurves, KeyedForm)
{
    auto keys = [](std::vector<std::pair<int, int>> points) {
        auto coder = std::make_unique<CKeyCoderMac>();
        std::vector<std::unique_ptr<CKeyCoderMac>> owned;
        std::vector<CKeyCoder*> coders;
        for (const auto& [x, y] : points) {
            owned.push_back(std::make_unique<CKeyCoderMac>());
            owned.back()->SetInt("X", x);
            owned.back()->SetInt("Y", y);
            owned.back()->SetInt("DY", 1);
            coders.push_back(owned.back().get());
        }
        coder->SetCoderArray("Points", coders);
        return coder;
    };
    std::vector<std::pair<int, int>> twelve;
    for (int i = 0; i < 12; ++i)
        twelve.push_back({i * 20, i * 10});
    const struct {
        const char* name;
        std::vector<std::pair<int, int>> points;
        int16_t count;
    } cases[] = {
        {"twelve points fill ten", twelve, 10},
        {"three points", {{0, 0}, {100, 150}, {255, 255}}, 3},
        {"an X of 300 resets", {{0, 0}, {300, 100}}, 2},
        {"falling points reset", {{0, 0}, {200, 100}, {100, 50}}, 2},
    };
    for (const auto& c : cases) {
        auto coder = keys(c.points);
        CPointCurve curve;
        curve.ReadKeys(*coder);
        EXPECT_EQ(curve.GetNumPoints(), c.count) << c.name;
        CKeyCoderMac written;
        curve.WriteKeys(written);
        EXPECT_FALSE(written.HasKey("streamableVersion")) << c.name;
        EXPECT_EQ(written.GetCoderArray("Points").size(), size_t(c.count)) << c.name;
    }
}

// The dump's header, parameter line and samples, by level and type; a curve without a
// parameter line writes its header whatever it is asked. DumpCurveToFile writes into the
// dump folder.
TEST(ToneCurves, DumpHeaders)
{
    CImageCorrection correction;
    correction.Gamma = 2.0f;
    CGammaCurve gamma(&correction);
    gamma.Update16();
    EXPECT_EQ(Dump(gamma, 4096, 1, 0), "\n\nEj cross\tLevel 1, No 1\nParameters:\tGamma 1.00e+00\n0\t4096\t8192\t12288\t\n");
    EXPECT_EQ(Dump(gamma, 8192, 2, 2), "");
    EXPECT_EQ(Dump(gamma, 8192, 2, 0), "\n\nEj cross\tLevel 2, No 1\nParameters:\tGamma 1.00e+00\n");
    CThresholdCurve threshold(&correction);
    EXPECT_EQ(Dump(threshold, 4096, 3, 2), "\n\nEj cross\tLevel 3, No 1\n");
    CContrastCurve contrast(&correction);
    correction.Contrast = -5;
    EXPECT_NE(Dump(contrast, 8192, 1, 1).find("Parameters:\tc -5\tb 0\n"), std::string::npos);
    auto point = Points({{0, 0}, {100, 120}, {255, 255}});
    EXPECT_NE(Dump(*point, 16384, 1, 0).find("Parameters:\tNumOfPoints (X,Y): 3\t(0 , 0)\t(100 , 120)\t(255 , 255)\t\n"),
              std::string::npos);
    // The levels curve of type 1 describes its three sections, the inner curve in between.
    CHighShadowCurve levels(1, &correction, std::make_shared<CGammaCurve>(&correction));
    levels.Update16();
    const std::string sections = Dump(levels, 8192, 1, 1);
    EXPECT_NE(sections.find("Ej cross\tLevel 2, No 1\nParameters:\tX-scale"), std::string::npos) << sections;
    EXPECT_NE(sections.find("Ej cross\tLevel 2, No 2\nParameters:\tGamma"), std::string::npos) << sections;
    EXPECT_NE(sections.find("Ej cross\tLevel 2, No 3\nParameters:\tY-scale"), std::string::npos) << sections;

    const std::string name = "ToneCurves.DumpHeaders.txt";
    const std::string path = CStreamFactory::GetDumpFilePath(name, 0);
    ASSERT_FALSE(path.empty());
    std::remove(path.c_str());
    ASSERT_TRUE(DumpCurveToFile(gamma, name, 4096, 1, 0, nullptr));
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_EQ(text.str(), Dump(gamma, 4096, 1, 0));
    std::remove(path.c_str());
}

// A correction read while no curves were registered holds kept curves; after the tone
// curves register, the same keys make real curves that write back the same keys and build
// the correction's tables.
TEST(ToneCurves, KeptCorrectionBecomesCurves)
{
    SetCurveMaker(nullptr);
    CKeyCoderMac stored;
    {
        CImageCorrection before;
        CKeyCoderMac points;
        auto curve = Points({{0, 0}, {96, 140}, {255, 255}});
        curve->WriteKeys(points);
        before.Gradations[7]->ReadKeys(points);
        ASSERT_TRUE(before.Gradations[7]->IsKept());
        EXPECT_FALSE(before.CalculateCurveLUTs());
        before.WriteKeys(stored);
    }
    RegisterToneCurves();
    CImageCorrection after;
    after.ReadKeys(stored);
    for (const auto& gradation : after.Gradations)
        ASSERT_NE(dynamic_cast<CPointCurve*>(gradation.get()), nullptr);
    EXPECT_EQ(after.Gradations[7]->GetNumPoints(), 3);
    CKeyCoderMac written;
    after.WriteKeys(written);
    std::vector<std::string> differences;
    EXPECT_EQ(stored.Compare(written, {}, "kept", "curves", &differences, ""), 0)
        << (differences.empty() ? "" : differences.front());
    ASSERT_TRUE(after.CalculateCurveLUTs());
    const uint16_t* user = after.GetUserCurveLUT(1);
    ASSERT_NE(user, nullptr);
    EXPECT_GT(user[96 * 64], 96 * 64) << "the user curve lifts the middle tones";
    EXPECT_EQ(after.GetGradationLUT(2)[16383], 16383);
}
