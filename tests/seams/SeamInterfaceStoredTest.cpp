// The stitch interface of a raw file with recipes stored in its maker notes.

#include "tests/rawimage/RawImageFileFixture.h"

#include "camera/catalogues/SensorCatalogue.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/StreamFactory.h"
#include "core/rawimage/RawImageFile.h"
#include "processing/seams/SeamServices.h"
#include "support/DebugKeys.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace RawImageTest;

namespace {

// SetUp registers the stream factory and the seam services before a file is opened, and TearDown
// clears the stitch service so that it does not stay set after the test.
class SeamInterfaceStored : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitStreamFactory();
        RegisterSeamServices();
    }
    void TearDown() override { SetStitchService(nullptr); }

    /// A sensor-13 capture whose maker notes hold the stitch recipe, reopened from its file.
    std::unique_ptr<CRawImageFile> WithStitchRecipe(const std::vector<double>& stitch)
    {
        // The size of the capture does not matter here: the tests hand buffers of their own to
        // Apply and take only the interface from this file.
        auto h = MakeMetadataCapture(16, 12, false);
        h->SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, kType, kTypeLong);
        // The list starts with the strategy, followed by one value for each of the four channels.
        h->SetMultiDoubleTag(kMakerNoteIfd, kStitchStrategyMaker, stitch.data(), uint32_t(stitch.size()), 7);
        const std::string path = folder_ / "stored.3fr";
        // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
        // returns void.
        EXPECT_TRUE(WriteHeaderFile(*h, path, true, 0));
        return std::make_unique<CRawImageFile>(CFileSpec(path.c_str(), CFileSpec::kReadOnly), false);
    }
    static sStitchSensorValues Values()
    {
        sStitchSensorValues v;
        v.blackStandardDeviations = {20, 20, 20, 20};
        v.temperature = 25;
        v.blackLevel = 300;
        v.sensorType = kType;
        v.backModel = 7;
        return v;
    }

    static constexpr int32_t kType = 13;
    lgtest::TempFolder folder_;
};

TEST_F(SeamInterfaceStored, StoredOffsetsAreAppliedWithoutDetection)
{
    // Strategy 1 is eChannelOffset. The offsets 4, -2, -2 and 6 are full differences between the
    // halves, so each half receives one half of them with opposite signs.
    auto file = WithStitchRecipe({1, 4, -2, -2, 6});
    const int32_t seam = GetSensorSplitColumn(kType);
    ASSERT_GT(seam, 0);
    // Twice the seam column makes both halves equally wide and puts the last columns of a row in
    // the right half.
    const int32_t w = 2 * seam, h = 8;
    const std::vector<uint16_t> original(size_t(w) * h, 1000);
    {
        SCOPED_TRACE("the stored recipe");
        std::vector<uint16_t> buffer = original;
        // The flag starts at the opposite of the expected result, so the check shows that Apply
        // wrote it.
        bool detected = true;
        ASSERT_TRUE(file->GetStitchInterface().Apply(buffer.data(), w, h, 0, Values(), &detected));
        EXPECT_FALSE(detected);
        // Left +2 / right -2 in channel 0, +3 / -3 in channel 3 (odd row, odd column).
        EXPECT_EQ(buffer[0], 1002);
        // The width is even, so column w - 2 is even as well and still belongs to channel 0.
        EXPECT_EQ(buffer[size_t(w) - 2], 998);
        EXPECT_EQ(buffer[size_t(w) + 1], 1003);
        EXPECT_EQ(buffer[size_t(w) * 2 - 1], 997);
        EXPECT_EQ(file->GetStitchInterface().GetStitchRecipe().stitchStrategy, eChannelOffset);
    }
    {
        SCOPED_TRACE("no correction wanted");
        lgtest::ScopedKey key("NostitchCorrection", 1);
        std::vector<uint16_t> buffer = original;
        EXPECT_FALSE(file->GetStitchInterface().Apply(buffer.data(), w, h, 0, Values(), nullptr));
        EXPECT_EQ(buffer, original);
    }
    {
        // The buffer is too short for the seam windows: the forced detection cannot run, and
        // the stored recipe is not applied in its place.
        SCOPED_TRACE("detection forced");
        lgtest::ScopedKey key("ForceStitchDetection", 1);
        std::vector<uint16_t> buffer(size_t(64) * h, 1000);
        bool detected = true;
        EXPECT_FALSE(file->GetStitchInterface().Apply(buffer.data(), 64, h, 0, Values(), &detected));
        EXPECT_FALSE(detected);
        EXPECT_EQ(buffer, std::vector<uint16_t>(size_t(64) * h, 1000));
        // The interface keeps its state between these blocks: where the first one read
        // eChannelOffset, it now holds the request to detect again.
        EXPECT_EQ(file->GetStitchInterface().GetStitchRecipe().stitchStrategy, FORCE_RE_DETECTION);
    }
}

}  // namespace
