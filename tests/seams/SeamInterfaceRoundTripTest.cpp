// A split sensor's recipes from a detection, stored in the maker notes of a capture, written as
// a raw file and read back: the reopened file's interface corrects with them as the detecting
// run did, and detects again only when told to.

#include "tests/rawimage/RawImageFileFixture.h"

#include "camera/catalogues/SensorCatalogue.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/StreamFactory.h"
#include "core/rawimage/RawImageFile.h"
#include "processing/seams/SeamServices.h"
#include "support/DebugKeys.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace RawImageTest;

namespace {

constexpr int32_t kType = 12, kW = 128, kH = 256, kSeamX = 64, kSeamY = 128;

// Noise around 400 with a step of 6 left of the vertical seam above the horizontal one, -4 below
// it, and 5 across the horizontal seam.
std::vector<uint16_t> Capture()
{
    std::mt19937 random(11);
    std::normal_distribution<double> noise(0, 3);
    std::vector<uint16_t> buffer(size_t(kW) * kH);
    for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < kW; ++x) {
            double v = 400 + ((x + y) % 2 == 0 ? 30 : 0) + noise(random);
            if (x < kSeamX)
                v += y < kSeamY ? 6 : -4;
            if (y >= kSeamY)
                v += 5;
            buffer[size_t(y) * kW + size_t(x)] = uint16_t(std::lround(v));
        }
    return buffer;
}

sStitchSensorValues Values()
{
    sStitchSensorValues v;
    v.blackStandardDeviations = {15, 15, 15, 15};
    v.temperature = 25;
    v.rawGain = 1;
    v.blackLevel = 256;
    v.sensorType = kType;
    v.backModel = 7;
    return v;
}

class SeamInterfaceRoundTrip : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitStreamFactory();
        RegisterSeamServices();
    }
    void TearDown() override { SetStitchService(nullptr); }

    std::unique_ptr<CRawImageFile> Open(const std::string& path, bool readOnly)
    {
        return std::make_unique<CRawImageFile>(
            CFileSpec(path.c_str(), readOnly ? CFileSpec::kReadOnly : CFileSpec::kReadWrite), false);
    }

    // Detects on a capture, stores the recipes, writes and reopens the file and corrects the
    // capture again through the reopened file's interface: with its recipes, then detecting.
    void RoundTrip(const char* key, uint8_t strategy);

    lgtest::TempFolder folder_;
};

TEST_F(SeamInterfaceRoundTrip, StoredRecipesCorrectAsTheDetectingRunDid)
{
    struct sCase {
        const char* name;
        const char* key;  // a choice the detection is held to, or none
        uint8_t strategy;
    };
    const sCase cases[] = {
        {"channel offsets", nullptr, eChannelOffset},
        {"a value polynomial", "ForceValPoly", eGlobalNOrder},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        RoundTrip(c.key, c.strategy);
    }
}

void SeamInterfaceRoundTrip::RoundTrip(const char* key, uint8_t strategy)
{
    // The seams of the small capture where the sensor's would be.
    std::vector<std::pair<std::string, double>> set{{"SplitXofs", kSeamX - GetSensorSplitColumn(kType)},
                                                    {"SplitYofs", kSeamY - GetSensorSplitRow(kType)}};
    if (key != nullptr)
        set.emplace_back(key, 1);
    lgtest::ScopedKeys keys(set);
    const std::vector<uint16_t> original = Capture();

    // The capture path: a fresh detection corrects the buffer and hands both recipes out.
    std::vector<uint16_t> detectedRun = original;
    sStitchRecipe stitch;
    sSplitRecipe split;
    CStitchInterface detector;
    ASSERT_TRUE(detector.ConditionallyApply(detectedRun.data(), kW, kH, Values(), stitch, split));
    ASSERT_NE(detectedRun, original);
    for (const uint8_t s : split.strategy)
        ASSERT_EQ(s, strategy);

    // The recipes into the maker notes of a capture of the same sensor, written as a file.
    const std::string name = std::to_string(strategy);
    const std::string blank = folder_ / (name + "-blank.3fr"), stored = folder_ / (name + "-stored.3fr");
    {
        auto h = MakeMetadataCapture(16, 12, false);
        h->SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, kType, kTypeLong);
        ASSERT_TRUE(WriteHeaderFile(*h, blank, true, 0));
        auto file = Open(blank, false);
        ASSERT_TRUE(file->SetStitchRecipe(stitch));
        ASSERT_TRUE(file->SetSplitRecipe(split));
        ASSERT_NE(file->GetRawTiffHeader(), nullptr);
        ASSERT_TRUE(WriteHeaderFile(*file->GetRawTiffHeader(), stored, true, 0));
    }
    {
        SCOPED_TRACE("the stored recipes");
        auto file = Open(stored, true);
        sSplitRecipe read;
        ASSERT_TRUE(file->GetSplitRecipe(&read, false));
        // The file holds the coefficients as signed rationals: the same strategies and orders,
        // coefficients to a 65536th.
        for (int32_t g = 0; g < sSplitRecipe::kGroups; ++g) {
            EXPECT_EQ(read.strategy[g], split.strategy[g]) << g;
            for (int32_t b = 0; b < sSplitRecipe::kSubBlocks; ++b) {
                EXPECT_EQ(read.groups[g][b].order, split.groups[g][b].order) << g << " " << b;
                for (int32_t c = 0; c <= read.groups[g][b].order && c < 3; ++c)
                    EXPECT_NEAR(read.groups[g][b].coef[c], split.groups[g][b].coef[c], 1.0 / 65536) << g << " " << b;
            }
        }
        std::vector<uint16_t> buffer = original;
        bool detected = true;
        ASSERT_TRUE(file->GetStitchInterface().Apply(buffer.data(), kW, kH, 0, Values(), &detected));
        EXPECT_FALSE(detected);
        EXPECT_EQ(buffer, detectedRun);
    }
    {
        SCOPED_TRACE("detection forced over the stored recipes");
        lgtest::ScopedKeys force{{"ForceStitchDetection", 1}};
        auto file = Open(stored, true);
        std::vector<uint16_t> buffer = original;
        bool detected = false;
        ASSERT_TRUE(file->GetStitchInterface().Apply(buffer.data(), kW, kH, 0, Values(), &detected));
        EXPECT_TRUE(detected);
        EXPECT_EQ(buffer, detectedRun);
        EXPECT_EQ(file->GetStitchInterface().GetSplitRecipe(), split);
    }
}

}  // namespace
