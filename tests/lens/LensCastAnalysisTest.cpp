// The lens cast analysis: its reports for a neutral target, a target with fall-off and one
// with a colour cast, the sampling of the diagonals and quadrants, black and tiny images,
// and the RGB lens stage running it under "CastAnalysis".
#include "processing/lens/LensCastAnalysis.h"

#include "core/image/BufferedImage.h"
#include "core/image/GenImage.h"
#include "lens/LensGeometryFixture.h"
#include "processing/lens/RGBLensFilter.h"
#include "support/DebugKeys.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

namespace {

using Colour = std::function<void(int32_t x, int32_t y, uint16_t* p)>;

std::unique_ptr<CBufferedImage> Target(uint32_t w, uint32_t h, const Colour& colour)
{
    auto image = CBufferedImage::New(w, h, 3);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            colour(int32_t(x), int32_t(y), image->GetPixelPtr(int32_t(x), int32_t(y)));
    return image;
}

std::string Report(const char* name)
{
    std::ifstream in(CGenImage::GetDumpFolder() + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class LensCast : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : {"cast.txt", "cast-red-blue-norm.txt", "cast-red-blue-norm-avg.txt",
                                 "cast-light-falloff.txt", "cast-Report.txt", "colorFlatness.txt"})
            std::remove((CGenImage::GetDumpFolder() + name).c_str());
    }
};

}  // namespace

TEST_F(LensCast, NeutralTargetHasNoCastFullLightAndIsFlat)
{
    auto flat = Target(240, 180, [](int32_t, int32_t, uint16_t* p) { p[0] = p[1] = p[2] = 30000; });
    EXPECT_EQ(MeasureColorFlatness(*flat), (std::array<double, 3>{0, 0, 0}));
    AnalyzeLensCast(*flat);
    const std::string report = Report("cast-Report.txt");
    EXPECT_EQ(report.rfind("\t\tLeft\t\tRight\n\tBlue Cast\t[%]\t\t[%]\nTop\tg/r\t0.00\t\t0.00\n", 0), 0u) << report;
    EXPECT_NE(report.find("\tb/r\t0.00\t\t0.00\n\nBottom\tg/r\t0.00\t\t0.00\n"), std::string::npos);
    EXPECT_NE(report.find("Light Fall-off\tCorner/Center\t100.00\t\t100.00\nLight Fall-off\tCorner/Center\t100.00"
                          "\t\t100.00\n\n"),
              std::string::npos);
    EXPECT_NE(report.find("Average Light Fall-off\t\t[%]\n\tCorner/Center\t100.00\n"), std::string::npos);
    EXPECT_NE(report.find("Color Flatness\n\tr:\t0.0000\t[0.045]\n\tg:\t0.0000\t[0.02]\n\tb:\t0.0000\t[0.04]"),
              std::string::npos);
    EXPECT_EQ(report.find("\t!"), std::string::npos);
    EXPECT_NE(report.back(), '\n');
    // 55 samples a diagonal: quadrants of 28 rows below each header.
    EXPECT_EQ(Lines(Report("cast.txt")).size(), 29u);
    EXPECT_EQ(Lines(Report("cast-red-blue-norm.txt"))[1], "0\t1.0000\t1.0000\t1.0000\t1.0000\t1.0000\t1.0000\t1.0000\t"
                                                          "1.0000");
    EXPECT_EQ(Lines(Report("cast-red-blue-norm-avg.txt"))[28], "27\t1.0000\t1.0000");
    EXPECT_EQ(Lines(Report("cast-light-falloff.txt"))[0], "Smpl\tQ1\tQ2\tQ3\tQ4\tAverage");
    const std::vector<std::string> flatness = Lines(Report("colorFlatness.txt"));
    ASSERT_EQ(flatness.size(), 2u + 3u * 21u);
    EXPECT_EQ(flatness[1], "r:\t0.0000\tg:\t0.0000\tb:\t0.0000");
    EXPECT_EQ(flatness[2], "Color Flatness Red:");
}

TEST_F(LensCast, FallOffAndCastAreMeasuredAgainstTheCentre)
{
    // Green and blue fall to half of the centre towards the corners (red stays); the corner
    // windows lie where the fall-off has settled.
    auto falling = Target(200, 200, [](int32_t x, int32_t y, uint16_t* p) {
        const double r = std::hypot(x - 100.0, y - 100.0);
        const double g = r < 20 ? 1 : r > 120 ? 0.5 : 1 - 0.5 * (r - 20) / 100;
        p[0] = 40000;
        p[1] = uint16_t(40000 * g);
        p[2] = uint16_t(40000 * g);
    });
    AnalyzeLensCast(*falling);
    const std::string report = Report("cast-Report.txt");
    EXPECT_NE(report.find("Light Fall-off\tCorner/Center\t50.00\t\t50.00\nLight Fall-off\tCorner/Center\t50.00\t\t"
                          "50.00\n\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("\tCorner/Center\t50.00\n"), std::string::npos);
    // Red against green doubles: g/r is -50 % at each corner, b/g stays.
    EXPECT_NE(report.find("Top\tg/r\t-50.00\t\t-50.00\n\tb/g\t0.00\t\t0.00\n\tb/r\t-50.00\t\t-50.00\n\n"),
              std::string::npos);
    // The colour is uneven over the tiles: red's flatness is far above its limit.
    const std::array<double, 3> f = MeasureColorFlatness(*falling);
    EXPECT_GT(f[0], 0.045);
    EXPECT_NE(report.find("\tr:\t"), std::string::npos);
    EXPECT_NE(report.find("[0.045]\t!"), std::string::npos);
}

TEST_F(LensCast, SamplesRunFromTheCentreToTheCorners)
{
    // Red names the window's column and blue its row, green is flat: the rows of "cast.txt"
    // tell which windows were sampled.
    auto place = Target(300, 200, [](int32_t x, int32_t y, uint16_t* p) {
        p[0] = uint16_t(1000 + 10 * x);
        p[1] = 20000;
        p[2] = uint16_t(1000 + 10 * y);
    });
    struct {
        int32_t points;
        size_t rows;
        int32_t q1Column, q2Column;  // the first sample's window centres
    } cases[] = {
        // dx = 295 / 6: samples at x = 2, 51, 100, 149, ...; the quadrants start at sample 3.
        {7, 4, 149, 149},
        // dx = 295 / 7: Q1 and Q4 start at sample 4 (x 170), Q2 and Q3 at sample 3 (x 128).
        {8, 4, 170, 128},
        // Below 6: 55 samples.
        {5, 28, 149, 149},
    };
    for (const auto& c : cases) {
        lgtest::ScopedKeys keys{{"castPoints", double(c.points)}};
        AnalyzeLensCast(*place);
        const std::vector<std::string> rows = Lines(Report("cast.txt"));
        ASSERT_EQ(rows.size(), c.rows + 1) << c.points;
        int32_t index = -1;
        double r1 = 0, r2 = 0;
        ASSERT_EQ(std::sscanf(rows[1].c_str(), "%d\t%lf\t%lf", &index, &r1, &r2), 3);
        EXPECT_EQ(index, 0);
        EXPECT_DOUBLE_EQ(r1, 1000 + 10 * c.q1Column) << c.points;
        EXPECT_DOUBLE_EQ(r2, 1000 + 10 * c.q2Column) << c.points;
    }
}

TEST_F(LensCast, BlackAndTinyImages)
{
    // A black target: every ratio to a black sample is 0, never infinite or not a number.
    auto black = Target(100, 80, [](int32_t, int32_t, uint16_t* p) { p[0] = p[1] = p[2] = 0; });
    AnalyzeLensCast(*black);
    for (const char* name : {"cast.txt", "cast-red-blue-norm.txt", "cast-light-falloff.txt", "cast-Report.txt",
                             "colorFlatness.txt"}) {
        const std::string text = Report(name);
        EXPECT_FALSE(text.empty()) << name;
        EXPECT_EQ(text.find("nan"), std::string::npos) << name;
        EXPECT_EQ(text.find("inf"), std::string::npos) << name;
    }
    EXPECT_NE(Report("cast-Report.txt").find("Light Fall-off\tCorner/Center\t0.00\t\t0.00\n"), std::string::npos);
    // Too small to sample or tile: nothing written, logged.
    SetUp();
    auto tiny = Target(4, 30, [](int32_t, int32_t, uint16_t* p) { p[0] = p[1] = p[2] = 500; });
    AnalyzeLensCast(*tiny);
    EXPECT_TRUE(Report("cast-Report.txt").empty());
    EXPECT_TRUE(lgtest::LogContains("AnalyzeLensCast() cannot sample an image of 4 x 30 x 3"));
    EXPECT_EQ(MeasureColorFlatness(*Target(19, 40, [](int32_t, int32_t, uint16_t* p) { p[0] = p[1] = p[2] = 9; })),
              (std::array<double, 3>{0, 0, 0}));
}

TEST_F(LensCast, RgbLensStageAnalysesItsWholeImageUnderTheKey)
{
    auto d = lenstest::BuiltInDescription();
    CRGBLensFilter filter(4, 100, 5500, -1, -1, -1, 6e-6, true, 160, 120, d, {}, nullptr);
    CFilterContext context(160, 120, 160, 120, CXPoint(), nullptr, 65535);
    filter.Prepare(&context);
    ASSERT_TRUE(filter.IsValid());
    const CXRect whole(0, 0, 160, 120);
    auto image = [&] {
        return std::shared_ptr<CBufferedImage>(
            Target(162, 122, [](int32_t, int32_t, uint16_t* p) { p[0] = p[1] = p[2] = 20000; }));
    };
    ASSERT_NE(filter.FilterResult(whole, image(), nullptr), nullptr);
    EXPECT_TRUE(Report("cast-Report.txt").empty());
    lgtest::ScopedKeys keys{{"CastAnalysis", 1}};
    ASSERT_NE(filter.FilterResult(whole, image(), nullptr), nullptr);
    EXPECT_FALSE(Report("cast-Report.txt").empty());
    EXPECT_FALSE(Report("colorFlatness.txt").empty());
    EXPECT_TRUE(lgtest::LogContains("Focus Segment = 5"));
    lenstest::ForgetLenses();
}
