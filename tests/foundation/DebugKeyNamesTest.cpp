/*
 * Pins the debug key catalogue to a fixed number of names for each subsystem and in total, and
 * checks that lookup ignores case.
 */
#include "core/foundation/DebugKeyNames.h"

#include "core/foundation/DebugManager.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

TEST(DebugKeyNames, CatalogueHoldsEachSubsystemsNames)
{
    struct Case {
        int subsystem;
        size_t count;
    };
    // Groups must come in this order; 6, 7 and 11 have none. The counts add up to 1178, and the
    // 1084 below is lower because names shared between groups or differing only in case are
    // counted once.
    const Case cases[] = {{1, 15},  {2, 38},  {3, 18},  {4, 2},   {5, 8},   {8, 10},  {9, 36},  {10, 29},
                          {12, 1},  {13, 51}, {14, 30}, {15, 47}, {16, 151}, {17, 111}, {18, 8}, {19, 98},
                          {20, 63}, {21, 187}, {22, 28}, {23, 172}, {24, 31}, {25, 2}, {26, 21}, {27, 21}};
    // Must stop the test on failure, since the loop indexes cases by group.
    ASSERT_EQ(GetDebugKeyCatalogue().size(), std::size(cases));
    std::set<std::string> distinct;
    size_t i = 0;
    for (const sDebugKeyGroup& group : GetDebugKeyCatalogue()) {
        EXPECT_EQ(group.subsystem, cases[i].subsystem);
        EXPECT_EQ(group.names.size(), cases[i].count) << group.title;
        std::set<std::string> inGroup;
        for (const char* name : group.names) {
            EXPECT_TRUE(inGroup.insert(name).second) << name << " twice in " << group.title;
            distinct.insert(CDebugManager::LowerCaseName(name));
        }
        ++i;
    }
    // The store ignores case, so LogStitch and logStitch are one key.
    EXPECT_EQ(distinct.size(), 1084u);
}

TEST(DebugKeyNames, LookupIgnoresCase)
{
    EXPECT_TRUE(IsCataloguedDebugKey("autosave"));
    EXPECT_TRUE(IsCataloguedDebugKey("LOGNR"));
    EXPECT_TRUE(IsCataloguedDebugKey("65Vfix"));
    EXPECT_FALSE(IsCataloguedDebugKey("NotAKey"));
}
