/*
 * Writes stitch recipes to a memory stream through the registered correction service, checks the
 * return value and byte count, then reads the same bytes back into a fresh recipe.
 * RegisterSeamServices has to run first because the service is fetched from shared state, which is
 * cleared again after the table. The last checks call CStitchInterface directly with null streams
 * and expect a refusal and a log line.
 */
#include "processing/seams/SeamServices.h"

#include "core/foundation/StreamDirectMemory.h"
#include "core/rawimage/RawImageFileServices.h"
#include "core/records/RecordServices.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The registered service is the stitch interface's stream form: the bytes a capture info
// record carries, and what they read back as.
TEST(SeamServices, CaptureInfoRecipesTakeTheInterfacesStreamForm)
{
    RegisterSeamServices();
    auto service = GetStitchCorrectionService();
    ASSERT_NE(service, nullptr);
    struct sCase {
        const char* name;
        int32_t ccdType;
        sStitchRecipe recipe;
        size_t bytes;
        // Independent of bytes: the order 3 row expects false and still 33 bytes in the stream.
        bool written;
        uint8_t readStrategy;
    };
    const sCase cases[] = {
        {"offsets", 9, {eChannelOffset, 255, {1, -2, 3, -4}}, 33, true, eChannelOffset},
        {"order 1", 11, {eGlobalNOrder, 1, {0.5, 0.25, 9, 9}}, 26, true, eGlobalNOrder},
        {"no seam on a quadrant sensor", 12, {eChannelOffset, 255, {1, 2, 3, 4}}, 1, true, eNoCorrection},
        {"order 3 is written as detect again", 13, {eYCorrection, 3, {1, 2, 3, 4}}, 33, false, FORCE_RE_DETECTION},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        CStreamDirectMemory out(nullptr, 256);
        out.SetSwap(true);
        EXPECT_EQ(service->SaveCorrection(out, c.ccdType, c.recipe), c.written);
        ASSERT_EQ(out.GetPosition(), c.bytes);
        std::vector<uint8_t> bytes(out.GetData(), out.GetData() + out.GetPosition());
        CStreamDirectMemory in(bytes.data(), bytes.size());
        // Has to match the writer's setting, or multi-byte values would come back reversed.
        in.SetSwap(true);
        sStitchRecipe back;
        service->ReadCorrection(16, c.ccdType, in, back, false);
        EXPECT_EQ(back.stitchStrategy, c.readStrategy);
        if (c.readStrategy == eGlobalNOrder) {
            EXPECT_EQ(back.polyOrder, 1);
            EXPECT_EQ(back.values[0], 0.5);
            EXPECT_EQ(back.values[1], 0.25);
            // Order 1 has two coefficients, so the 9 given as third value must not survive the
            // round trip.
            EXPECT_EQ(back.values[2], 0);
        }
        // Version 13 records hold no recipe: nothing is read.
        CStreamDirectMemory old(bytes.data(), bytes.size());
        // In the first three rows back still holds another strategy from the read above, so this
        // call itself has to reset it.
        EXPECT_TRUE(service->ReadCorrection(13, c.ccdType, old, back, false));
        EXPECT_EQ(old.GetPosition(), 0u);
        EXPECT_EQ(back.stitchStrategy, FORCE_RE_DETECTION);
    }
    SetStitchCorrectionService(nullptr);

    sStitchRecipe recipe;
    EXPECT_FALSE(CStitchInterface::SaveCorrection(nullptr, 9, recipe));
    EXPECT_TRUE(lgtest::LogContains("stream NULL in CStitchInterface::SaveCorrection"));
    EXPECT_FALSE(CStitchInterface::ReadCorrection(14, 9, nullptr, recipe, false));
    EXPECT_TRUE(lgtest::LogContains("stream NULL in CStitchInterface::ReadCorrection()"));
}

}  // namespace
