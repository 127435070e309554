// The menu helper template, the packed-ratio reading and the ratio comparison.
#include "app/MenuHelper.h"

#include "app/ApertureMenuHelper.h"
#include "app/ExposureModeMenuHelper.h"

#include "MenuTestSupport.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

[[maybe_unused]] testing::Environment* const kMessageStore =
    testing::AddGlobalTestEnvironment(new lgtest::MessageStoreEnvironment);

TEST(MenuHelper, NumericValueOfPackedRatiosAndOfTheTemplate)
{
    // CRationalMenuHelper itself is never made; any subclass shows its reading.
    const CApertureMenuHelper aperture("x");
    const CRationalMenuHelper& rational = aperture;
    const CISOMenuHelper iso(100, 100);
    struct sCase {
        uint32_t value;
        double rational;
    } const cases[] = {
        {MakeRatio(1, 0), -1e8},    // bulb: not a number
        {0, -1e8},                  // 0/0: no value
        {MakeRatio(3, 0), -1e8},    // time
        {MakeRatio(3, 1), 3.0},
        {MakeRatio(1, 125), 0.008},
        {MakeRatio(0, 7), 0.0},
        {MakeRatio(0xFFFF, 1), 65535.0},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_DOUBLE_EQ(rational.GetNumericValue(c.value), c.rational);
        // The ISO menu keeps the template's reading.
        EXPECT_EQ(iso.GetNumericValue(c.value), 0.0);
    }
}

TEST(MenuHelper, RatiosEqual)
{
    struct sCase {
        uint32_t listed, value;
        bool equal;
    } const cases[] = {
        {MakeRatio(1, 125), MakeRatio(2, 250), true},
        {MakeRatio(32768, 11703), MakeRatio(28, 10), true},  // 2.79997 against 2.8
        {MakeRatio(1, 0), MakeRatio(3, 0), true},            // cross products both 0
        {MakeRatio(1, 0), MakeRatio(1, 1), false},           // 1 against 0
        {MakeRatio(1, 1), MakeRatio(1, 0), false},
        {MakeRatio(10000, 10001), MakeRatio(1, 1), true},    // 0.99990 % off
        {MakeRatio(10000, 10002), MakeRatio(1, 1), false},   // 0.01999 % off
        {MakeRatio(5, 1), MakeRatio(0, 1), false},           // a value of 0 is never divided by
        {MakeRatio(0, 1), MakeRatio(0, 3), false},
        {MakeRatio(0xFFFF, 0xFFFE), MakeRatio(0xFFFE, 0), false},  // 0 against 0xFFFE × 0xFFFE
        {MakeRatio(0xFFFF, 0), MakeRatio(0xFFFE, 0), true},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.listed << " " << c.value);
        EXPECT_EQ(RatiosEqual(c.listed, c.value), c.equal);
    }
}

TEST(MenuHelper, ItemTextPastTheEndIsEmpty)
{
    const CFocusModeMenuHelper none(0x10);  // a set without modes 0 to 3: no choices
    ASSERT_TRUE(none.items.empty());
    const CISOMenuHelper two(100, 200);
    ASSERT_EQ(two.items.size(), 2u);
    struct sCase {
        const CMenuHelper<unsigned int>& helper;
        size_t index;
        const char* text;
    } const cases[] = {
        {none, 0, ""},
        {none, 1, ""},
        {none, std::numeric_limits<size_t>::max(), ""},
        {two, 0, "100"},
        {two, 1, "200"},
        {two, 2, ""},
        {two, std::numeric_limits<size_t>::max(), ""},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(c.helper.GetItemText(c.index), c.text);
    }
}

TEST(MenuHelper, MissingTextGivesAnEmptyChoiceAndALogLine)
{
    gDebugManager->ClearLogLines();
    // Mode 20 has no message: its choice stays, with the empty text.
    const CExposureModeMenuHelper modes(uint32_t{1} << 20 | 1);
    EXPECT_EQ(lgtest::ChoicesOf(modes),
              (lgtest::Choices<unsigned>{{lgtest::Text("CameraExposureMode#1"), 0}, {"", 20}}));
    EXPECT_TRUE(lgtest::LogContains("Missing localizable string: CameraExposureMode#21")) << lgtest::LogText();
}

}  // namespace
