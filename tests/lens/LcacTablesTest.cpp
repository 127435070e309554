/*
 * Checks how lens tables are read from property lists into flat arrays, where a parent record
 * names its children by first index and count. Helpers build nested values, Bytes serialises them
 * and ParseLcacTables either returns the whole set or nothing. Refused sets are also told apart by
 * the line they log, so the log is cleared before such checks. The last tests go through
 * LoadLcacTables with the shipped file, an oversized one and a missing one.
 */
#include "processing/lens/LcacTables.h"

#include "lens/LensTableInstall.h"
#include "support/TestLog.h"
#include "support/TestHome.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

using namespace lenstest;

namespace {

// Wraps one setup in an otherwise valid set, closing empty lens included, so that a refusal can
// only come from the setup itself.
Value OneSetup(Value setup) { return Tables({Lens(1, 80, 80, 80, {FocusStep(5, {setup})}), EmptyLens()}); }

// A valid colour temperature with just the closing aperture 255, for cases whose fault lies
// elsewhere in the setup.
Value PlainTemp() { return ColorTemp(5500, {Aperture(255, {1, 0, 0, 0, 0}, {1, 0, 0, 0, 0})}); }

std::filesystem::path TestFolder(const char* name)
{
    // Whatever an interrupted run left under this name is deleted first, so two tests must not
    // share a name.
    std::filesystem::path folder = std::filesystem::path(LG_TEST_HOME) / "tmp" / name;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

}  // namespace

TEST(LcacTables, FlattensTheNestedRecordsInOrder)
{
    std::optional<sLcacTables> t = ParseLcacTables(Bytes(SyntheticTables()));
    ASSERT_TRUE(t.has_value());
    // Five lenses and the closing empty one, which stays in the array as its last entry with kind
    // 0.
    ASSERT_EQ(t->lenses.size(), 6u);
    EXPECT_EQ(t->lenses.back().kind, 0);
    // The 28 mm tilt/shift lens: two focus steps of seven setups each, after the eight setups
    // of the lenses before it.
    const sLcacLens& tilt = t->lenses[3];
    ASSERT_EQ(tilt.focusStepCount, 2);
    const sLcacFocusStep& second = t->focusSteps[tilt.firstFocusStep + 1];
    EXPECT_EQ(second.step, 9);
    // Setups of all lenses share one array: five belong to the lenses before this one and seven to
    // its first focus step, so the second step starts at index 12.
    EXPECT_EQ(second.firstSetup, 5 + 7);
    EXPECT_EQ(second.setupCount, 7);
    EXPECT_EQ(t->setups[second.firstSetup].tiltPosition, -3);
    const sLcacSetup& prime = t->setups[0];
    EXPECT_EQ(prime.colorTempCount, 3);
    EXPECT_EQ(t->colorTemps[prime.firstColorTemp + 2].kelvin, 6500);
    // Two links are followed here: the prime's second colour temperature, then the third of its
    // apertures, which is the closing one.
    EXPECT_EQ(t->apertures[t->colorTemps[prime.firstColorTemp + 1].firstAperture + 2].code, 255);
    EXPECT_EQ(t->setups[2].converter, 0xF8) << "a -8 converter is kept as its byte";
    EXPECT_EQ(t->focalRows.size(), 15u);
}

TEST(LcacTables, BrokenSetsAreRefusedWhole)
{
    // Each row breaks one set and names a fragment of the line expected in the log, since a
    // refusal alone would not show which rule caught it. The value is built by a function, so only
    // when its row runs.
    const struct {
        const char* what;
        std::function<Value()> make;
        const char* logged;
    } cases[] = {
        {"no closing empty lens", [] { return Tables({Lens(1, 80, 80, 80, {})}); }, "empty record"},
        {"apertures without 255",
         [] {
             return OneSetup(SetupRecord(0, 0, 0, 0, {ColorTemp(5500, {Aperture(36, {1, 0, 0, 0, 0}, {1, 0, 0, 0, 0})})},
                                   {Illum(36, {10}, {1100})}));
         },
         "does not end with code 255"},
        {"apertures out of order",
         [] {
             // The list does end with 255, so only the order of 48 before 36 is at fault.
             return OneSetup(SetupRecord(0, 0, 0, 0,
                                   {ColorTemp(5500, {Aperture(48, {1, 0, 0, 0, 0}, {1, 0, 0, 0, 0}),
                                                     Aperture(36, {1, 0, 0, 0, 0}, {1, 0, 0, 0, 0}),
                                                     Aperture(255, {1, 0, 0, 0, 0}, {1, 0, 0, 0, 0})})},
                                   {Illum(36, {10}, {1100})}));
         },
         "does not ascend"},
        {"colour temperatures out of order",
         [] {
             return OneSetup(SetupRecord(0, 0, 0, 0, {ColorTemp(6500, {Aperture(255, {1, 0, 0, 0, 0}, {1, 0, 0, 0, 0})}),
                                                ColorTemp(5500, {Aperture(255, {1, 0, 0, 0, 0}, {1, 0, 0, 0, 0})})},
                                   {Illum(36, {10}, {1100})}));
         },
         "do not ascend"},
        {"46 knots",
         [] {
             // All 46 knots share radius 1 and so break the ascending order too. The expected text
             // makes sure that the count is what gets reported.
             std::vector<int> positions(46, 1), values(46, 1000);
             return OneSetup(SetupRecord(0, 0, 0, 0, {PlainTemp()}, {Illum(36, positions, values)}));
         },
         "more than 45"},
        {"a knot beyond 45 mm",
         [] { return OneSetup(SetupRecord(0, 0, 0, 0, {PlainTemp()}, {Illum(36, {10, 46}, {1100, 1200})})); },
         "ascending radius"},
        {"knots not ascending",
         [] { return OneSetup(SetupRecord(0, 0, 0, 0, {PlainTemp()}, {Illum(36, {20, 10}, {1100, 1200})})); },
         "ascending radius"},
        {"fewer values than positions",
         [] { return OneSetup(SetupRecord(0, 0, 0, 0, {PlainTemp()}, {Illum(36, {10, 20}, {1100})})); }, "values"},
        {"tilt position beyond its magnitude",
         [] { return OneSetup(SetupRecord(0, 0, 2, 3, {PlainTemp()}, {Illum(36, {10}, {1100})})); }, "TiltPosition"},
        {"four distortion coefficients",
         [] { return OneSetup(SetupRecord(0, 0, 0, 0, {PlainTemp()}, {Illum(36, {10}, {1100})}, {1, 2, 3, 4})); },
         "Distortion"},
        {"a setup without colour temperatures",
         [] { return OneSetup(SetupRecord(0, 0, 0, 0, {}, {Illum(36, {10}, {1100})})); }, "no colour temperatures"},
        {"focal rows not ascending",
         [] {
             // The same row is used twice below: equal focal lengths already count as not
             // ascending.
             Value row = Dict({{"Focal", Value::Real(5)},
                               {"Red", Reals({0, 0, 0, 0, 0})},
                               {"Blue", Reals({0, 0, 0, 0, 0})},
                               {"Distortion", Reals({0, 0, 0, 0, 0})}});
             return Tables({EmptyLens()}, {row, row});
         },
         "does not ascend"},
        {"92 lenses",
         [] { return Tables(std::vector<Value>(92, EmptyLens())); }, "more than 91"},
        {"a text where a number belongs", [] { return Dict({{"Lenses", Value::String("none")}}); }, "not an array"},
    };
    for (const auto& c : cases) {
        // Several cases expect the same text, so a line left by an earlier case could otherwise
        // satisfy a later one.
        gDebugManager->ClearLogLines();
        EXPECT_FALSE(ParseLcacTables(Bytes(c.make())).has_value()) << c.what;
        EXPECT_TRUE(lgtest::LogContains(c.logged)) << c.what;
    }
    // Plain text that is no property list must give an empty result as well.
    const uint8_t garbage[] = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'l', 'i', 's', 't'};
    EXPECT_FALSE(ParseLcacTables(garbage).has_value());
}

TEST(LcacTables, ShippedFileHoldsOnlyTheClosingRecords)
{
    // A set without any real lens is still valid as long as the closing record is there, so
    // loading succeeds and the arrays stay empty.
    std::optional<sLcacTables> t = LoadLcacTables(LcacTablesPath());
    ASSERT_TRUE(t.has_value());
    ASSERT_EQ(t->lenses.size(), 1u);
    EXPECT_EQ(t->lenses[0].focusStepCount, 0);
    EXPECT_TRUE(t->setups.empty());
    EXPECT_TRUE(t->focalRows.empty());
    EXPECT_TRUE(t->diffusion.empty());
}

TEST(LcacTables, FilesAreReadBounded)
{
    const std::filesystem::path folder = TestFolder("LcacTablesFilesAreReadBounded");
    {
        // Writes nine blocks of 1 MiB, enough to pass the size limit. The inner scope closes the
        // stream, so the whole file is on disk before it is loaded.
        std::ofstream big(folder / "big.plist", std::ios::binary);
        std::string block(1 << 20, ' ');
        for (int i = 0; i < 9; ++i)
            big << block;
    }
    gDebugManager->ClearLogLines();
    EXPECT_FALSE(LoadLcacTables((folder / "big.plist").string()).has_value());
    EXPECT_TRUE(lgtest::LogContains("is larger than"));
    // The log is not cleared again here, which works because the two failures log different texts.
    EXPECT_FALSE(LoadLcacTables((folder / "missing.plist").string()).has_value());
    EXPECT_TRUE(lgtest::LogContains("cannot open"));
    std::filesystem::remove_all(folder);
}
