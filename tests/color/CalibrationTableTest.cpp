// Reduced calibration tables expanded to 65536 entries: the accepted and refused lengths, the
// points of a 4096-entry table, and the three points of a 2-entry one.
#include "processing/color/CalibrationTable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

std::vector<uint16_t> Ramp(size_t n, uint32_t scale, uint32_t offset)
{
    std::vector<uint16_t> table(n);
    for (size_t i = 0; i < n; ++i)
        table[i] = uint16_t((i * scale + offset) % 65536);
    return table;
}

// The linear interpolation as entry j sees it: between x0 and x1 (in 1/65536), y0 and y1.
uint16_t Between(double j, double x0, double y0, double x1, double y1)
{
    const double y = (y1 - y0) * ((j - x0) / (x1 - x0)) + y0;
    return y >= 65535 ? uint16_t(65535) : uint16_t(y);
}

}  // namespace

TEST(ExpandTable, RefusedLengthsStayUnchanged)
{
    for (size_t n : {size_t(0), size_t(1), size_t(3), size_t(1000), size_t(65535), size_t(65536), size_t(70000)}) {
        const std::vector<uint16_t> table = Ramp(n, 7, 100);
        std::vector<uint16_t> expanded = table;
        ExpandTable(expanded);
        EXPECT_EQ(expanded, table) << n;
    }
}

TEST(ExpandTable, A4096EntryTableSitsAtSteps16AndRisesToWhite)
{
    // A falling table shows that the entries are not sorted or smoothed.
    std::vector<uint16_t> table(4096);
    for (size_t i = 0; i < table.size(); ++i)
        table[i] = uint16_t(i % 2 == 0 ? 16 * i : 60000 - 8 * i);
    std::vector<uint16_t> expanded = table;
    ExpandTable(expanded);
    ASSERT_EQ(expanded.size(), 65536u);
    for (size_t i = 0; i < table.size(); ++i)
        EXPECT_EQ(expanded[16 * i], table[i]) << i;
    for (size_t j = 0; j + 16 < 65536; ++j) {
        const size_t i = j / 16;
        EXPECT_EQ(expanded[j], Between(double(j), 16.0 * i, table[i], 16.0 * (i + 1), table[i + 1])) << j;
    }
    // The last 16 entries run from the last point towards (1, 1).
    for (size_t j = 65520; j < 65536; ++j)
        EXPECT_EQ(expanded[j], Between(double(j), 65520, table[4095], 65536, 65536)) << j;
    EXPECT_GT(expanded[65535], expanded[65520]);
}

TEST(ExpandTable, TwoEntriesGiveThreePoints)
{
    std::vector<uint16_t> table = {1000, 20000};
    ExpandTable(table);
    ASSERT_EQ(table.size(), 65536u);
    EXPECT_EQ(table[0], 1000);
    EXPECT_EQ(table[32768], 20000);
    EXPECT_EQ(table[16384], Between(16384, 0, 1000, 32768, 20000));
    EXPECT_EQ(table[49152], Between(49152, 32768, 20000, 65536, 65536));
    EXPECT_EQ(table[65535], Between(65535, 32768, 20000, 65536, 65536));
    for (size_t j = 1; j < 65536; ++j)
        EXPECT_GE(table[j], table[j - 1]) << j;
}
