// ProcessCrop over pass-through stages: the result code, the stage timer and the
// preview-generation dumps (read back by ImageMagick).

#include "StageRecorder.h"
#include "core/foundation/DebugManager.h"
#include "core/image/BufferedImage.h"
#include "core/image/GenImage.h"
#include "core/records/RawDescription.h"
#include "processing/core/CameraImage.h"
#include "processing/core/ProcessParams.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>

using namespace stagetest;

namespace {

// A source stage that writes x + 10 y + 1000 s into the output (or a new image).
class CFillSource : public CImageFilter {
public:
    // The two flags choose the behaviour: without delivery the filter returns null, and with an
    // image of its own it ignores the output it was offered.
    explicit CFillSource(bool deliver, bool ownImage = false)
        : CImageFilter("source", 0.8, nullptr), fDeliver(deliver), fOwnImage(ownImage)
    {
    }
    std::shared_ptr<CBufferedImage> Filter(CXRect rect, CBufferedImage* output, CBufferedImage*,
                                           CFilterContext*) override
    {
        // Counted before the delivery check, so a call that returns null counts too.
        ++fCalls;
        if (!fDeliver)
            return nullptr;
        std::shared_ptr<CBufferedImage> image;
        // The caller owns the output, which is a local in these tests, so the pointer gets a
        // deleter that does nothing. An ordinary one would delete an object that lives on the
        // stack.
        if (output != nullptr && !fOwnImage)
            image = std::shared_ptr<CBufferedImage>(output, [](CBufferedImage*) {});
        else
            image = CBufferedImage::New(uint32_t(rect.GetWidth()), uint32_t(rect.GetHeight()), 3);
        // Runs over the image's own size and counts from its corner, not from the rectangle's
        // position. For 8 x 6 the largest sample is 7 + 50 + 2000 = 2057, which fits 16 bits.
        for (uint32_t y = 0; y < image->fHeight; ++y)
            for (uint32_t x = 0; x < image->fWidth; ++x)
                for (uint32_t s = 0; s < 3; ++s)
                    image->GetPixelPtr(int32_t(x), int32_t(y))[s] = uint16_t(x + 10 * y + 1000 * s);
        return image;
    }
    bool fDeliver;
    bool fOwnImage;
    int fCalls = 0;
};

// Holds debug keys for one scope. The destructor takes them out of the global manager even when an
// ASSERT leaves the test early, so the next test starts without them.
class CKeys {
public:
    explicit CKeys(std::vector<std::string> keys) : fKeys(std::move(keys))
    {
        for (const std::string& k : fKeys)
            gDebugManager->SetValue(k, false, 1);
    }
    ~CKeys()
    {
        for (const std::string& k : fKeys)
            gDebugManager->RemoveKey(k, false);
    }

private:
    std::vector<std::string> fKeys;
};

// The description matches the 8 x 6 rectangle that Run() asks for, so the crop is the whole frame.
// The stage table is global and is cleared both before and after a test.
class ProcessCrop : public ::testing::Test {
protected:
    void SetUp() override
    {
        ClearStageConstructors();
        // Without a callback the recorders just pass the image on, so the samples of the source
        // arrive unchanged at the end.
        RegisterRecorders();
        description = std::make_shared<sRawDescription>();
        description->rawCrop = CXRect(0, 0, 8, 6);
        description->rawDimensions = CXPoint(8, 6);
        description->captureDimensions = CXPoint(8, 6);
    }
    void TearDown() override { ClearStageConstructors(); }
    // Searches the shared log from a mark the test took earlier, so older lines do not count. The
    // log must not be cleared in between, or the mark would lie past the new lines.
    std::vector<std::string> LogLinesWith(const std::string& text, size_t from)
    {
        std::vector<std::string> lines;
        std::vector<std::string> all = gDebugManager->GetLogLines();
        for (size_t i = from; i < all.size(); ++i)
            if (all[i].find(text) != std::string::npos)
                lines.push_back(all[i]);
        return lines;
    }
    // Uses the fixture's default parameters and passes no file. A null source leaves the chain to
    // its raw source, which then has nothing to read.
    ResultCode Run(std::shared_ptr<CImageFilter> source, CBufferedImage* output)
    {
        return image.ProcessCrop(CXRect(0, 0, 8, 6), nullptr, output, nullptr, description, params, nullptr, nullptr,
                                 false, nullptr, std::move(source));
    }

    std::shared_ptr<sRawDescription> description;
    sProcessParams params;
    CCameraImage image;
};

// The result code must tell a delivered image from a missing one, and the image must end up in the
// caller's output whichever image the source rendered into.
TEST_F(ProcessCrop, ResultFollowsWhetherTheChainDelivered)
{
    CBufferedImage output(8, 6, 3);
    auto delivering = std::make_shared<CFillSource>(true);
    EXPECT_EQ(Run(delivering, &output), kVarOK);
    EXPECT_EQ(delivering->fCalls, 1);
    // Pixel (7, 5), channel 2 is the last sample of the image, so a run that stopped early would
    // fail here.
    EXPECT_EQ(output.GetPixelPtr(7, 5)[2], 7 + 50 + 2000);
    // A source that renders into an image of its own: the chain's result still reaches the
    // output.
    CBufferedImage fresh(8, 6, 3);
    // Zeroes all 144 samples first, so the expected 2057 can only come from the run itself.
    std::fill(fresh.fData, fresh.fData + 8 * 6 * 3, uint16_t(0));
    EXPECT_EQ(Run(std::make_shared<CFillSource>(true, true), &fresh), kVarOK);
    EXPECT_EQ(fresh.GetPixelPtr(7, 5)[2], 7 + 50 + 2000);
    auto empty = std::make_shared<CFillSource>(false);
    EXPECT_EQ(Run(empty, &output), kVarERROR);
    // No file and no source: the raw source has nothing to read.
    EXPECT_EQ(Run(nullptr, &output), kVarERROR);
    // Calls the method directly because Run() passes the fixture's description. A source that can
    // deliver does not make up for a missing description.
    EXPECT_EQ(image.ProcessCrop(CXRect(0, 0, 8, 6), nullptr, &output, nullptr, nullptr, params, nullptr, nullptr,
                                false, nullptr, delivering),
              kVarERROR);
}

// Expects one line per stage in chain order. The source is not in the list, and the exact count
// would show a line for it.
TEST_F(ProcessCrop, StageTimerLogsEveryStageWithGrowingTimes)
{
    CKeys keys({"exporttiming"});
    const size_t from = gDebugManager->GetLogLines().size();
    CBufferedImage output(8, 6, 3);
    ASSERT_EQ(Run(std::make_shared<CFillSource>(true), &output), kVarOK);
    const std::vector<std::string> lines = LogLinesWith("Filter ", from);
    const std::vector<std::string> stages = {"Orientation", "BurnOutTrunc", "Greengreen", "Noise",
                                             "HighLIghtRecovery", "demosaic", "DesatHighLight", "colorCorrect"};
    // Must stop the test on a mismatch, since the loop uses one index for both vectors.
    ASSERT_EQ(lines.size(), stages.size());
    // Starts below zero so that a first reading of 0 passes.
    int previous = -1;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string marker = "Filter " + stages[i] + " time: ";
        const size_t at = lines[i].find(marker);
        ASSERT_NE(at, std::string::npos) << lines[i];
        // stoi stops at the first character that is not a digit, so text after the number does no
        // harm.
        const int ms = std::stoi(lines[i].substr(at + marker.size()));
        // Equal readings are accepted, because pass-through stages can finish within the same
        // tick.
        EXPECT_GE(ms, previous);
        previous = ms;
    }
}

// The dump of a stage, converted by ImageMagick into a plain PPM; its sample values.
std::vector<int> ReadDump(const std::string& path, int width, int height)
{
    lgtest::CommandResult r = lgtest::RunCommand("convert -size " + std::to_string(width) + "x" +
                                                 std::to_string(height) + " -depth 16 -endian LSB rgb:" + path +
                                                 " -compress none ppm:-");
    std::vector<int> values;
    if (r.status != 0)
        return values;
    std::istringstream in(r.output);
    std::string magic;
    int w = 0, h = 0, max = 0;
    in >> magic >> w >> h >> max;
    // Another size or maximum would mean that the samples were read with the wrong layout or
    // scaled, so none are returned.
    if (magic != "P3" || w != width || h != height || max != 65535)
        return values;
    int v;
    while (in >> v)
        values.push_back(v);
    return values;
}

TEST_F(ProcessCrop, PreviewGenerationDumpsEachStage)
{
    // Drops the recorders of SetUp, leaving the single stage registered next.
    ClearStageConstructors();
    // One stage of a name no other test dumps.
    RegisterStageConstructor("COrientationFilter", [](const CStageArgs& args) {
        return std::make_shared<CRecordingStage>(sStageClass{"COrientationFilter", "DumpProbe", 0.1}, args);
    });
    // The name is built from the stage name and the edges of the rectangle: left 0, top 0, right
    // 8, bottom 6.
    const std::string dump = CGenImage::GetDumpFolder() + "DumpProbeL0T0R8B6.raw";
    std::filesystem::remove(dump);
    {
        // The block ends this key before the second half sets its own pair.
        CKeys keys({"debpreviewgen"});
        const size_t from = gDebugManager->GetLogLines().size();
        CBufferedImage output(8, 6, 3);
        ASSERT_EQ(Run(std::make_shared<CFillSource>(true), &output), kVarOK);
        EXPECT_EQ(LogLinesWith("Full Filter: DumpProbe", from).size(), 1u);
        EXPECT_EQ(LogLinesWith("Left: 0 Top: 0 Right: 8 Bottom: 6", from).size(), 1u);
    }
    ASSERT_TRUE(std::filesystem::exists(dump));
    const std::vector<int> values = ReadDump(dump, 8, 6);
    ASSERT_EQ(values.size(), 8u * 6u * 3u);
    // The samples lie row by row with channels together. Pixel (7, 5), channel 2 is at (5 * 8 + 7)
    // * 3 + 2 = 143, the last of 144.
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 8; ++x)
            for (int s = 0; s < 3; ++s)
                ASSERT_EQ(values[size_t((y * 8 + x) * 3 + s)], x + 10 * y + 1000 * s) << x << "," << y << "," << s;
    // Needed for the check at the end, which takes a missing file as proof that the second run
    // dumped nothing.
    std::filesystem::remove(dump);

    // With both keys only the timer speaks.
    CKeys both({"debpreviewgen", "exporttiming"});
    const size_t from = gDebugManager->GetLogLines().size();
    CBufferedImage output(8, 6, 3);
    ASSERT_EQ(Run(std::make_shared<CFillSource>(true), &output), kVarOK);
    EXPECT_TRUE(LogLinesWith("Full Filter", from).empty());
    EXPECT_EQ(LogLinesWith("Filter DumpProbe time: ", from).size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(dump));
}

}  // namespace
