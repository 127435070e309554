// Burn-out columns: refused sizes, a uniformly burned area, the raise threshold, runs that are
// repaired or not, the older detector's column decision with its log lines, and every small
// height (under AddressSanitizer, a read past the buffer fails the test).
#include "processing/tone/highlight/HighlightRecoverer.h"

#include "core/rawimage/TaskServerImageFileReader.h"
#include "core/records/RawDescription.h"
#include "processing/tone/highlight/HighlightFilters.h"

#include "HighlightSupport.h"
#include "support/DebugKeys.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <vector>

using hltest::Make;
using hltest::sSetup;
using lgtest::ScopedKey;

namespace {

/// A burned-out area (every sample at 65535) of w x h whose blue samples (odd rows, odd
/// columns) are lower, so that no burned-out blue or red lies between them.
struct sArea {
    int w, h;
    std::vector<uint16_t> s;
    sArea(int width, int height) : w(width), h(height), s(size_t(width) * size_t(height), 65535)
    {
        for (int y = 1; y < h; y += 2)
            for (int x = 1; x < w; x += 2)
                at(x, y) = 40000;
    }
    uint16_t& at(int x, int y) { return s[size_t(y) * size_t(w) + size_t(x)]; }
};

std::unique_ptr<CHighlightRecoverer> ColumnRecoverer()
{
    sSetup s;
    s.truncLevel = 0xffff;
    s.runBayer = false;
    s.applyGains = false;
    return Make(s);
}

}  // namespace

TEST(HighlightColumns, SizesTooSmallChangeNothing)
{
    const struct {
        int w, h;
        bool result;
    } cases[] = {{3, 10, false}, {10, 2, false}, {0, 10, false}, {10, -1, false}, {4, 3, true}};
    for (const auto& c : cases) {
        std::vector<uint16_t> buffer(size_t(std::max(c.w, 1)) * size_t(std::max(c.h, 1)), 60000);
        const auto before = buffer;
        auto hr = ColumnRecoverer();
        EXPECT_EQ(hr->CorrectBoColumns(buffer.data(), c.w, c.h), c.result) << c.w << " x " << c.h;
        EXPECT_EQ(buffer, before);
    }
    auto hr = ColumnRecoverer();
    EXPECT_FALSE(hr->CorrectBoColumns(nullptr, 10, 10));
}

TEST(HighlightColumns, UniformlyBurnedAreaStaysAsItIs)
{
    std::vector<uint16_t> buffer(24 * 20, 65535);
    auto hr = ColumnRecoverer();
    EXPECT_TRUE(hr->CorrectBoColumns(buffer.data(), 24, 20));
    EXPECT_EQ(buffer, std::vector<uint16_t>(24 * 20, 65535));
}

// The image file reader's "DetectBoColumns" step reaches the column repair through the
// detection the highlight stages register.
TEST(HighlightColumns, RegisteredDetectionRepairsTheRawRead)
{
    SetBlownColumnDetector(nullptr);
    RegisterHighlightStages();
    const tBlownColumnDetector detector = GetBlownColumnDetector();
    ASSERT_TRUE(detector);
    sArea a(16, 16);
    a.at(7, 8) = 56001;
    detector(sRawDescription(), a.s.data(), uint32_t(a.w), uint32_t(a.h));
    EXPECT_EQ(a.at(7, 8), 65535);
    SetBlownColumnDetector(nullptr);
}

TEST(HighlightColumns, GreenBetweenBurnedGreensIsRaisedAbove56000Only)
{
    for (const auto& [value, expected] : {std::pair<uint16_t, uint16_t>{56001, 65535}, {56000, 56000}}) {
        sArea a(16, 16);
        a.at(7, 8) = value;  // a green site (odd column, even row)
        auto hr = ColumnRecoverer();
        ASSERT_TRUE(hr->CorrectBoColumns(a.s.data(), a.w, a.h));
        EXPECT_EQ(a.at(7, 8), expected) << value;
    }
}

TEST(HighlightColumns, RunsOfSixOrMoreClosedInsideTheScanAreRepaired)
{
    // A column of raised greens from row 4 with the blue samples below them brighter than
    // their neighbours two columns aside: a closed run of six or more pulls those blues to
    // the mean of the neighbours; five, or a run still open at the end, leaves them.
    const struct {
        const char* name;
        int length;
        bool closed;
        bool repaired;
    } cases[] = {
        {"five", 5, true, false},
        {"six", 6, true, true},
        {"seven", 7, true, true},
        {"open at the end", 13, false, false},
    };
    for (const auto& c : cases) {
        sArea a(16, 32);
        for (int t = 0; t < c.length; ++t) {
            a.at(7, 4 + 2 * t) = 56001;
            a.at(7, 5 + 2 * t) = 60000;
        }
        if (c.closed)
            a.at(7, 4 + 2 * c.length) = 50000;
        auto hr = ColumnRecoverer();
        ASSERT_TRUE(hr->CorrectBoColumns(a.s.data(), a.w, a.h)) << c.name;
        for (int t = 0; t < c.length; ++t) {
            EXPECT_EQ(a.at(7, 4 + 2 * t), 65535) << c.name << " green " << t;
            EXPECT_EQ(a.at(7, 5 + 2 * t), c.repaired ? 40000 : 60000) << c.name << " blue " << t;
        }
    }
}

TEST(HighlightColumns, OlderDetectorDecidesColumnsOnMoreThanEightSites)
{
    const ScopedKey old("OldBoCol", 1);
    const struct {
        const char* name;
        std::vector<int> columns;  // columns whose greens stop short of the level
        int rows;                  // from row 2, every second
        std::vector<int> reported;
    } cases[] = {
        {"eight sites", {7}, 8, {}},
        {"nine sites", {7}, 9, {7}},
        // Both neighbours of the even column counted well: it is taken in between.
        {"a pair around an even column", {5, 7}, 13, {5, 6, 7}},
    };
    for (const auto& c : cases) {
        gDebugManager->ClearLogLines();
        sArea a(20, 32);
        for (int column : c.columns)
            for (int t = 0; t < c.rows; ++t)
                a.at(column, 2 + 2 * t) = 61000;
        auto hr = ColumnRecoverer();
        EXPECT_TRUE(hr->CorrectBoColumns(a.s.data(), a.w, a.h)) << c.name;
        for (int column : c.columns)
            EXPECT_EQ(a.at(column, 2), c.reported.empty() ? 61000 : 65535) << c.name;
        for (int column : c.reported) {
            char line[32];
            std::snprintf(line, sizeof line, "%5d %5d %5d", column, hr->fBoColCount[0].value[size_t(column)],
                          hr->fBoColCount[1].value[size_t(column)]);
            EXPECT_TRUE(lgtest::LogContains(line)) << c.name << " " << line << "\n" << lgtest::LogText();
        }
        char total[32];
        std::snprintf(total, sizeof total, "totBoCols = %d", int(c.reported.size()));
        EXPECT_TRUE(lgtest::LogContains(total)) << c.name;
        EXPECT_EQ(lgtest::LogContains("Bad Pix Col Count:"), !c.reported.empty()) << c.name;
    }
}

TEST(HighlightColumns, EverySmallHeightStaysInsideTheBuffer)
{
    // Raised greens all the way down, so that runs and repairs reach the last rows.
    for (const bool old : {false, true}) {
        const ScopedKey key(old ? "OldBoCol" : "HrNoSuchKey", 1);
        for (int h = 3; h <= 12; ++h) {
            for (int w = 5; w <= 11; w += 3) {
                sArea a(w, h);
                for (int y = 0; y < h; ++y)
                    for (int x = (y & 1) ? 0 : 1; x < w; x += 2)
                        a.at(x, y) = (x + y) % 3 == 0 ? 56001 : 61000;
                auto hr = ColumnRecoverer();
                EXPECT_TRUE(hr->CorrectBoColumns(a.s.data(), w, h)) << w << " x " << h;
            }
        }
    }
}
