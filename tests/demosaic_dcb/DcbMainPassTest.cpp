// The main pass and the noise-reducing pre-pass as Run drives them: the border fill, the
// counts and switches of the stage sequence (seen through the stages' log lines), the
// decision-only exit, the trace and its dumps, and the pre-pass levels.

#include "processing/demosaic_dcb/DcbInterpolation.h"

#include "core/image/GenImage.h"
#include "demosaic_dcb/DcbScene.h"
#include "demosaic_dcb/DcbTestSupport.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

using dcbtest::At;
using dcbtest::MakeDcb;

namespace {

int CountLogLines(const std::string& text)
{
    int n = 0;
    for (const std::string& line : gDebugManager->GetLogLines())
        n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

// Runs a width x height crop of the scene through one object; the output RGB, or empty when
// Run fails. trace, when given, receives the object's trace bytes.
std::vector<uint16_t> RunScene(int32_t width, int32_t height, int32_t fbdd = 0, std::vector<uint8_t>* trace = nullptr)
{
    const dcbscene::CScene scene(width, height);
    std::vector<uint16_t> bayer = scene.Mosaic();
    std::vector<uint16_t> out(size_t(width) * height * 3);
    CDcbInterpolation dcb(width, height, bayer.data(), CXRect(0, 0, width, height), 0, 1.0, 20.0, 0, 0, 0, 1.0, 1.0,
                          1.0, fbdd, 0, 0, out.data(), false);
    if (!dcb.Run())
        return {};
    if (trace != nullptr && dcb.fTrace != nullptr)
        trace->assign(dcb.fTrace.get(), dcb.fTrace.get() + dcb.PixelCount() * 3);
    return out;
}

}  // namespace

// The band of the given width takes, in each colour that is not the pixel's own, the integer
// mean of that colour's samples in the 3 x 3 window cut at the edges; inside the band, the own
// channel and the direction code nothing changes, nor a colour the window lacks.
TEST(DcbMainPass, FillBorderMeans)
{
    auto d = MakeDcb(8, 8);
    for (int r = 0; r < 8; ++r) {
        for (int c = 0; c < 8; ++c) {
            for (int q = 0; q < 3; ++q)
                At(*d, r, c, q) = q == CDcbInterpolation::ColorAt(r, c) ? uint16_t(100 * r + c) : 9;
            At(*d, r, c, 3) = 7;
        }
    }
    d->FillBorder(2);
    struct sCase {
        int r, c;
        uint16_t rgb[3];
    };
    static constexpr sCase kCases[] = {
        {0, 0, {0, 50, 101}},       // red corner: greens (0, 1) and (1, 0), blue (1, 1)
        {3, 0, {300, 300, 301}},    // green at the left edge: reds (2, 0), (4, 0), blue (3, 1)
        {3, 6, {306, 306, 306}},    // green in the right band: reds (2, 6), (4, 6), blues (3, 5), (3, 7)
        {7, 7, {606, 656, 707}},    // blue corner: red (6, 6), greens (6, 7), (7, 6)
        {1, 4, {104, 104, 104}},    // blue-row green in the top band (row 1 < 2)
        {3, 3, {9, 9, 303}},        // inside: untouched
        {4, 5, {9, 405, 9}},        // inside: untouched
    };
    for (const sCase& k : kCases) {
        for (int q = 0; q < 3; ++q)
            EXPECT_EQ(At(*d, k.r, k.c, q), k.rgb[q]) << k.r << " " << k.c << " " << q;
        EXPECT_EQ(At(*d, k.r, k.c, 3), 7);
    }
    // A single row: the red site at the left end has no blue in its window.
    auto row = MakeDcb(6, 1);
    for (int c = 0; c < 6; ++c) {
        At(*row, 0, c, 0) = At(*row, 0, c, 1) = At(*row, 0, c, 2) = 9;
        At(*row, 0, c, CDcbInterpolation::ColorAt(0, c)) = uint16_t(1000 + c);
    }
    row->FillBorder(6);
    EXPECT_EQ(At(*row, 0, 0, 1), 1001);
    EXPECT_EQ(At(*row, 0, 0, 2), 9);
    EXPECT_EQ(At(*row, 0, 3, 0), (1002 + 1004) / 2);
}

// The counts and switches of the stage sequence, read from the stages' own log lines.
TEST(DcbMainPass, StageCountsAndSwitches)
{
    struct sCase {
        const char* name;
        std::vector<std::pair<std::string, double>> keys;
        const char* line;
        int count;
    };
    const std::vector<sCase> cases = {
        {"iterations 0", {{"DCBiter", 0}}, "DoMapTest(0)", 0},
        {"iterations 1", {{"DCBiter", 1}}, "DoMapTest(0)", 1},
        {"iterations 2", {{"DCBiter", 2}}, "DoMapTest(0)", 1},
        {"iterations 3", {{"DCBiter", 3}}, "DoMapTest(0)", 2},
        {"iterations 4", {{"DCBiter", 4}}, "DoMapTest(0)", 2},
        {"map steps 1 to 5 once", {}, "DoMapTest(5)", 1},
        {"enhance 0: the refinement before the colour pass only", {{"DCBenh", 0}}, "::DoRefined", 1},
        {"enhance 2", {{"DCBenh", 2}}, "::DoRefined", 3},
        {"enhance 0, no refinement before the colour pass", {{"DCBenh", 0}, {"DCBNoRefBefColor", 1}}, "::DoRefined", 0},
        {"select 4: no map step", {{"DcbSelectFixMap", 4}}, "DoMap", 0},
        {"select 4: the corrections still run", {{"DcbSelectFixMap", 4}, {"logDCB", 10}}, "DoCorrection curMin", 5},
        {"select 0", {{"DcbSelectFixMap", 0}}, "DoMapOrg(", 6},
        {"decider 9 resets the map method", {{"DcbDecide", 9}}, "resetting SelectFixMap (1) to 0", 1},
        {"decider 0 resets the map method", {{"DcbDecide", 0}}, "resetting SelectFixMap (1) to 0", 1},
        {"decider 0 then maps by DoMapOrg", {{"DcbDecide", 0}}, "DoMapOrg(", 6},
        {"decider 8 keeps it", {{"DcbDecide", 8}}, "resetting SelectFixMap", 0},
        {"decider 9 without green-site decisions keeps it", {{"DcbDecide", 9}, {"DCBNoInterpolateAtGr", 1}},
         "resetting SelectFixMap", 0},
        {"decider 5 keeps a keyed colour variant", {{"DcbDecide", 5}, {"DcbMultColorAfter", 4}},
         "resetting MultColorAfter", 0},
        {"decision only", {{"DcbDecideOnly", 1}}, "DoMapTest(", 0},
        {"decision only: one colour pass", {{"DcbDecideOnly", 1}}, "DoColor:", 1},
        {"two colour passes", {}, "DoColor:", 2},
        {"stop after the fifth correction", {{"DcbStopatDo5Correction", 1}}, "DoMapTest(5)", 0},
        {"stop after the fifth correction: map step 4 ran", {{"DcbStopatDo5Correction", 1}}, "DoMapTest(4)", 1},
        {"stop after the fifth correction: one colour pass", {{"DcbStopatDo5Correction", 1}}, "DoColor:", 1},
    };
    for (const sCase& c : cases) {
        std::vector<std::pair<std::string, double>> keys = c.keys;
        bool leveled = false;
        for (const auto& [k, v] : keys)
            leveled = leveled || k == "logDCB";
        if (!leveled)
            keys.emplace_back("logDCB", 4);
        dcbtest::CScopedKeys scoped(keys);
        gDebugManager->ClearLogLines();
        ASSERT_FALSE(RunScene(24, 20).empty()) << c.name;
        EXPECT_EQ(CountLogLines(c.line), c.count) << c.name << "\n" << lgtest::LogText();
    }
}

// "DcbDecideOnly": the image has seen the border fill, the candidates, the decision (and its
// green-site twin) and one colour pass, nothing else.
TEST(DcbMainPass, DecisionOnly)
{
    dcbtest::CScopedKeys keys({{"DcbDecideOnly", 1}});
    const std::vector<uint16_t> out = RunScene(24, 20);
    ASSERT_FALSE(out.empty());
    const dcbscene::CScene scene(24, 20);
    auto d = MakeDcb(24, 20);
    std::vector<uint16_t> bayer = scene.Mosaic();
    for (int r = 0; r < 20; ++r)
        for (int c = 0; c < 24; ++c)
            At(*d, r, c, CDcbInterpolation::ColorAt(r, c)) = bayer[size_t(r) * 24 + c];
    d->FillBorder(6);
    d->BuildCandidateHor(d->fImHor.get());
    d->BuildCandidateVer(d->fImVer.get());
    d->DecideGradCDiff(d->fImHor.get(), d->fImVer.get());
    d->DecideGradCDiffAtGr(d->fImHor.get(), d->fImVer.get());
    d->DoColor();
    int wrong = 0;
    for (uint64_t p = 0; p < d->PixelCount(); ++p)
        for (int q = 0; q < 3; ++q)
            wrong += out[p * 3 + q] != d->fImageDir[p * 4 + q] ? 1 : 0;
    EXPECT_EQ(wrong, 0);
}

// The direction trace: with "DcbtraceDir" its bytes hold directions (0, 255) and correction
// weights; with "DcbTraceCorrect" alone only weights (at most 16). Either way "DoIter",
// "MapFirst" and "MapSecond" are dumped; without a trace key there is no trace.
TEST(DcbMainPass, DirectionTrace)
{
    struct sCase {
        const char* key;
        int32_t width;  // a size of its own, so that the dump files are this case's
        bool directions;
    };
    static constexpr sCase kCases[] = {{"DcbtraceDir", 26, true}, {"DcbTraceCorrect", 30, false}};
    for (const sCase& c : kCases) {
        for (const char* dump : {"DoIter", "MapFirst", "MapSecond"})
            std::filesystem::remove(CGenImage::GetDumpFolder() + dump + "W" + std::to_string(c.width) + "H22.raw");
        dcbtest::CScopedKeys keys({{c.key, 1}});
        std::vector<uint8_t> trace;
        ASSERT_FALSE(RunScene(c.width, 22, 0, &trace).empty());
        ASSERT_FALSE(trace.empty()) << c.key;
        int directions = 0;
        int above16 = 0;
        for (const uint8_t b : trace) {
            directions += b == 255 ? 1 : 0;
            above16 += b > 16 ? 1 : 0;
        }
        if (c.directions) {
            EXPECT_GT(directions, 0);
        } else {
            EXPECT_EQ(above16, 0);
        }
        for (const char* dump : {"DoIter", "MapFirst", "MapSecond"}) {
            const std::string file = CGenImage::GetDumpFolder() + dump + "W" + std::to_string(c.width) + "H22.raw";
            EXPECT_TRUE(std::filesystem::exists(file)) << file;
        }
    }
    std::vector<uint8_t> none;
    ASSERT_FALSE(RunScene(24, 20, 0, &none).empty());
    EXPECT_TRUE(none.empty());
}

// Level 0 never enters the pre-pass; level 1 is its basic form, any higher level the full
// one, with no grading beyond that (2 and 5 alike).
TEST(DcbMainPass, NoiseReductionLevels)
{
    dcbtest::CScopedKeys keys({{"logDCB", 3}});
    struct sCase {
        int32_t level;
        int basic, full;
    };
    std::vector<std::vector<uint16_t>> results;
    for (const sCase c : {sCase{0, 0, 0}, sCase{1, 1, 0}, sCase{2, 0, 1}, sCase{5, 0, 1}}) {
        gDebugManager->ClearLogLines();
        results.push_back(RunScene(40, 36, c.level));
        ASSERT_FALSE(results.back().empty());
        EXPECT_EQ(CountLogLines("FBDD noise reduction..."), c.basic) << c.level;
        EXPECT_EQ(CountLogLines("FBDD full noise reduction..."), c.full) << c.level;
    }
    EXPECT_NE(results[0], results[1]);
    EXPECT_NE(results[1], results[2]);
    EXPECT_EQ(results[2], results[3]);
}

// The dumps of the pass and of the entry by dump level, each case at a size of its own so that
// the files are its own.
TEST(DcbMainPass, DumpsByLevel)
{
    struct sCase {
        int32_t width;
        std::vector<std::pair<std::string, double>> keys;
        std::vector<const char*> present;
        std::vector<const char*> absent;
    };
    const std::vector<sCase> cases = {
        {32, {{"dumpDCB", 1}}, {"dcbimage"}, {"inputdcb", "Decide8HV", "dcbhor", "DoRef"}},
        {36,
         {{"dumpDCB", 4}},
         {"dcbimage", "Decide8HV", "dcbhor", "DcbVer", "Nyquist3i0", "DAColor", "DoPp", "DoCorrection2",
          "Do3Correction", "Do4Correction", "Do5Correction", "DoPreRef", "dcbGradBH", "dcbGradBV", "dcbGradDL",
          "dcbGradDR", "dcbGradBHBlur", "dcbGradDRBlur", "DoAColor", "DoRef", "DoColorFull0"},
         {"inputdcb", "dcbGradHC", "Nyquist3i2"}},
        {40, {{"dumpDCB", 9}, {"DCBiter", 4}}, {"inputdcb", "Nyquist3i0", "Nyquist3i2"}, {"Nyquist3i4"}},
        {44,
         {{"dumpDCB", 10}, {"DcbGammaGrad", 1}, {"DcbOrderGradient", 2}, {"DcbLPGradient", 3}},
         {"dcbGradH", "dcbGradV", "dcbGradHC", "dcbGradVC", "dcbGrad2HC", "dcbGrad2VC", "dcbGradHLP3", "dcbGradVLP3",
          "dcbDivGrad"},
         {}},
        {48, {{"dumpDCB", 4}, {"DCBPp", 1}}, {"DoPpInterpolOnly"}, {"DoPp"}},
    };
    for (const sCase& c : cases) {
        auto file = [&](const char* name) {
            return CGenImage::GetDumpFolder() + name + "W" + std::to_string(c.width) + "H26.raw";
        };
        // The test home outlives a run: files of an earlier one must not count.
        for (const char* name : c.present)
            std::filesystem::remove(file(name));
        dcbtest::CScopedKeys keys(c.keys);
        ASSERT_FALSE(RunScene(c.width, 26).empty());
        for (const char* name : c.present)
            EXPECT_TRUE(std::filesystem::exists(file(name))) << file(name);
        for (const char* name : c.absent)
            EXPECT_FALSE(std::filesystem::exists(file(name))) << file(name);
    }
}
