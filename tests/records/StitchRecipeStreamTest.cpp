// The built-in stream form of a seam recipe: bytes by strategy and sensor type, the values
// that read back, and the recipes that must be detected again.

#include "RecordTestSupport.h"

#include "core/foundation/StreamDirectMemory.h"
#include "core/rawfile/StitchRecipe.h"
#include "core/records/RawCaptureInfo.h"
#include "core/records/StitchRecipeStream.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace RecordTest;

TEST(StitchRecipeStream, BytesAndValuesByStrategy)
{
    // The byte counts add up as 1 for a single leading byte, 33 = 1 + 4 * 8 for that byte and four
    // 8-byte values, and 26 = 1 + 1 + 3 * 8 when an order and three values follow. A polynomial of
    // order 1 still takes 26 bytes, but its third value, 7, reads back as 0.
    const struct {
        const char* what;
        int32_t ccdType;
        sStitchRecipe recipe;
        size_t bytes;
        bool writeOk;
        sStitchRecipe readBack;
        // Separate from writeOk: an undetected recipe is written without error, yet its read gives
        // false.
        bool readOk;
    } cases[] = {
        {"sensor without a seam", 4, {1, 255, {1, 2, 3, 4}}, 1, true, {0, 0, {0, 0, 0, 0}}, true},
        {"no correction", 9, {0, 255, {1, 2, 3, 4}}, 1, true, {0, 0, {0, 0, 0, 0}}, true},
        {"channel offsets", 9, {1, 255, {1.5, -2.25, 3, -4}}, 33, true, {1, 0, {1.5, -2.25, 3, -4}}, true},
        {"polynomial of order 1", 11, {2, 1, {0.5, -0.125, 7, 9}}, 26, true, {2, 1, {0.5, -0.125, 0, 0}}, true},
        {"polynomial of order 2", 13, {3, 2, {1, 2, 3, 4}}, 26, true, {3, 2, {1, 2, 3, 0}}, true},
        {"polynomial order too high", 8, {2, 3, {1, 2, 3, 4}}, 33, false, {25, 0, {0, 0, 0, 0}}, false},
        {"unknown strategy", 8, {7, 0, {1, 2, 3, 4}}, 33, false, {25, 0, {0, 0, 0, 0}}, false},
        {"not detected", 9, sStitchRecipe(), 33, true, {25, 0, {0, 0, 0, 0}}, false},
    };
    for (bool bigEndian : {false, true}) {
        for (const auto& c : cases) {
            sStitchRecipe recipe = c.recipe;
            bool written = false;
            std::vector<uint8_t> bytes =
                Written([&](CStream& s) { written = WriteStitchRecipe(s, c.ccdType, recipe); }, bigEndian);
            EXPECT_EQ(written, c.writeOk) << c.what;
            EXPECT_EQ(bytes.size(), c.bytes) << c.what;
            auto s = Over(bytes, bigEndian);
            sStitchRecipe back;
            EXPECT_EQ(ReadStitchRecipe(16, c.ccdType, *s, back, false), c.readOk) << c.what;
            EXPECT_EQ(back, c.readBack) << c.what;
            // This holds for the failed reads too, so whatever follows the recipe in a stream is
            // still found at its place.
            EXPECT_EQ(s->GetPosition(), int64_t(c.bytes)) << c.what << ": the reader takes what the writer wrote";
        }
    }
}

TEST(StitchRecipeStream, OldRecordsAndSensorsWithoutSeam)
{
    // Before version 14 the record holds no recipe: nothing is read.
    std::vector<uint8_t> none = {2};
    auto empty = Over(none);
    // Filled with a valid strategy first, so that the check below proves the reader resets the
    // recipe even when it takes no byte.
    sStitchRecipe recipe{1, 1, {1, 1, 1, 1}};
    EXPECT_TRUE(ReadStitchRecipe(13, 9, *empty, recipe, true));
    EXPECT_EQ(recipe.stitchStrategy, sStitchRecipe::kNotDetected);
    EXPECT_EQ(empty->GetPosition(), 0);

    // Types 12, 14 and 16 are read as "no correction" whatever byte they hold.
    std::vector<uint8_t> one = {2};
    // The byte is 2 and the recipe still says not detected from the read above, so a strategy of 0
    // can come from neither of them.
    auto s = Over(one);
    EXPECT_TRUE(ReadStitchRecipe(16, 14, *s, recipe, false));
    EXPECT_EQ(recipe.stitchStrategy, 0);
    EXPECT_EQ(s->GetPosition(), 1);
}

}  // namespace
