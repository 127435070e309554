/*
 * Checks how a lens's diffusion value is looked up by focal length, accessory and focus step, and
 * how three coefficients are derived from that value. The fixture installs four synthetic records
 * in the shared lens tables before each of its tests and takes them away afterwards. LensData
 * encodes a lens as the 32 bytes that GetDiffusion reads, while LookUp is called with plain
 * numbers. The last test stands outside the fixture and clears the tables itself.
 */
#include "processing/lens/LensDiffusion.h"

#include "lens/LensTableInstall.h"

#include <gtest/gtest.h>

using namespace lenstest;

namespace {

// Values rise by one a focus step from the given base.
Value Record(int focalMin, int focalMax, int focal, int accessory, double base)
{
    std::vector<double> values;
    // One value for each focus step from 0 to 14, so base 106 ends at 120.
    for (int i = 0; i < 15; ++i)
        values.push_back(base + i);
    return Dict({{"FocalMin", I(focalMin)},
                 {"FocalMax", I(focalMax)},
                 {"Focal", I(focal)},
                 {"Accessory", I(accessory)},
                 {"Values", Reals(values)}});
}

class LensDiffusionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The records for 100 and 120 mm hold values far apart (0 to 14 against 1000 to 1014), so
        // a result shows which of them was chosen.
        Install(Tables({EmptyLens()}, {},
                       {Record(80, 80, 80, -1, 106),     // 120 at step 14: the default lens
                        Record(150, 150, 150, 26, 149),  // 154 at step 5, with a converter
                        Record(100, 100, 100, -1, 0), Record(120, 120, 120, -1, 1000)}));
    }
    void TearDown() override { SetLcacTables(nullptr); }
};

uint8_t Code(int mm) { return mm == 80 ? kCode80 : mm == 150 ? 97 : 0; }

std::array<uint8_t, 32> LensData(int mm, int8_t converter, uint8_t extension, uint8_t step)
{
    std::array<uint8_t, 32> bytes{};
    // The converter code is added to the focal codes and also stored alone in byte 19: 150 mm with
    // converter 18 gives 97 + 18 = 115 here and in bytes 17 and 18.
    bytes[13] = uint8_t(Code(mm) + converter);
    bytes[17] = bytes[18] = uint8_t(Code(mm) + converter);
    bytes[19] = uint8_t(converter);
    bytes[20] = extension;
    bytes[21] = step;
    return bytes;
}

}  // namespace

TEST_F(LensDiffusionTest, CoefficientsAreOrdered)
{
    double out[3] = {};
    double value = 0;
    ASSERT_TRUE(CLensDiffusion::GetDefaultDiffusion(out, &value));
    EXPECT_EQ(value, 120);
    EXPECT_NEAR(out[0], -0.00329, 1e-12);
    EXPECT_NEAR(out[1], -0.00119, 1e-12);
    EXPECT_NEAR(out[2], 0.00143, 1e-12);

    // 154 gives (0.00079, -0.00119, -0.00877) from the constants; ordering makes all three
    // the middle value. A converter (code 18) with a 26 mm extension takes the record of that
    // accessory, and its value gets no extension added.
    std::array<uint8_t, 32> bytes = LensData(150, 18, 26, 5);
    ASSERT_TRUE(CLensDiffusion::GetDiffusion(out, bytes.data(), &value));
    EXPECT_EQ(value, 154);
    for (double c : out)
        EXPECT_NEAR(c, -0.00119, 1e-12);
}

TEST_F(LensDiffusionTest, LookUps)
{
    // Each expected value is the record's base plus the step, as in 106 + 3 = 109 for the first
    // row. The last row adds no 13, because a converter is present.
    const struct {
        const char* what;
        int focal;
        int extension;
        bool converter;
        int step;
        double value;
    } cases[] = {
        {"extension without converter adds its length", 80, 26, false, 3, 109 + 26},
        {"nearest record, ties to the higher index", 110, 0, false, 0, 1000},
        {"nearest of a single record", 105, 0, false, 2, 2},
        {"step 20 is step 14", 80, 0, false, 20, 120},
        {"step -1 is step 0", 80, 0, false, -1, 106},
        {"a converter with an accessory no record has: nearest", 150, 13, true, 0, 149},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CLensDiffusion::LookUp(c.focal, c.focal, c.focal, c.extension, c.converter, c.step), c.value)
            << c.what;
}

TEST(LensDiffusionEmpty, NoValueWithoutRecords)
{
    SetLcacTables(nullptr);
    double out[3] = {};
    // Starts at 0 so that the -1 below proves the failing call writes its output.
    double value = 0;
    EXPECT_FALSE(CLensDiffusion::GetDefaultDiffusion(out, &value));
    EXPECT_EQ(value, -1);
    EXPECT_EQ(CLensDiffusion::FindRecord(80, 80, 80, -1), -1);
}
