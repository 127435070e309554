// The camera preview correction over recording stages: which stages its chain gets by
// category and colour manager, what the parameter filler receives, the stage reports and
// dumps (read back by ImageMagick), and the processing parameters' defaults.

#include "CropFixture.h"
#include "StageRecorder.h"
#include "core/foundation/DebugManager.h"
#include "core/image/BufferedImage.h"
#include "core/image/GenImage.h"
#include "core/records/ImageCorrection.h"
#include "core/records/RawDescription.h"
#include "processing/core/CameraPreviewCorrection.h"
#include "processing/core/ColorManager.h"
#include "processing/core/ProcessParams.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

using namespace stagetest;

namespace {

// The sides differ so that a swapped width and height shows up. The dump names, the report texts
// and the expected samples below spell out 7 and 5 or values made from them, so all of these
// change together.
constexpr int kW = 7;
constexpr int kH = 5;

// Switches debug keys on for the life of the object. The debug manager is global, so a key left
// behind would change what later tests log and dump.
class CKeys {
public:
    explicit CKeys(std::vector<std::string> keys) : fKeys(std::move(keys))
    {
        for (const std::string& k : fKeys)
            gDebugManager->SetValue(k, false, 1);
    }
    // Runs on the early return of a failed ASSERT too, so the keys do not outlive the block they
    // were set in.
    ~CKeys()
    {
        for (const std::string& k : fKeys)
            gDebugManager->RemoveKey(k, false);
    }

private:
    std::vector<std::string> fKeys;
};

// Adds nothing to its base. The tests pass the address of one for "a manager is present" and null
// for "none", which is what decides the sRGB conversion in the default category.
class CTestManager : public CColorManager {};

// Samples encode their own place: x in the units, y in the tens, the channel in the thousands.
// With x below 10 no two samples are equal, so a shifted or swapped pixel is caught. The largest
// is 6 + 40 + 2000 = 2046, well inside 16 bits.
std::shared_ptr<CBufferedImage> Preview()
{
    std::shared_ptr<CBufferedImage> image = CBufferedImage::New(kW, kH, 3);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            for (int s = 0; s < 3; ++s)
                image->GetPixelPtr(x, y)[s] = uint16_t(x + 10 * y + 1000 * s);
    return image;
}

// Derives the names from one: "sRGB Profile" gives the file name "sRGB Profile.icc" and the path
// "/profiles/sRGB Profile.icc". Nothing is written there; the entry is just a record for the
// published lists.
sProfileInfo Profile(const std::string& name)
{
    sProfileInfo info;
    info.fDescription = name;
    info.fFileName = name + ".icc";
    info.fFullPath = "/profiles/" + name + ".icc";
    info.fFile.SetFullPath(info.fFullPath);
    return info;
}

// SetUp installs process-wide hooks: stage constructors, the parameter filler and the profile
// lists. The recorder and filler lambdas hold the fixture's address, so TearDown has to take them
// out before the fixture is destroyed.
class PreviewCorrection : public ::testing::Test {
protected:
    void SetUp() override
    {
        ClearStageConstructors();
        // Names are appended as the stages run, so the vector holds the run order as well as the
        // set of stages.
        RegisterRecorders([this](CRecordingStage& stage, CBufferedImage&, const CXRect&, CFilterContext*) {
            stages.push_back(stage.GetName());
            // The argument text is kept for the colour stage alone; the tests search it for
            // profile names and shifts.
            if (stage.GetName() == "icc")
                iccArgs = stage.fArgs.ToString();
            return true;
        });
        // Raw size, capture size and crop agree, so the crop covers the whole frame. The
        // sensitivity gain is left at its default here; one test raises it to make a further stage
        // due.
        description = std::make_shared<sRawDescription>();
        description->ccdType = 13;
        description->shotCount = 1;
        description->componentCount = 1;
        description->rawDimensions = CXPoint(400, 300);
        description->captureDimensions = CXPoint(400, 300);
        description->rawCrop = CXRect(0, 0, 400, 300);
        // This filler notes what it was handed and returns success without writing to the
        // parameters, so the chain runs without any filled-in values.
        SetFillProcessParams([this](sProcessParams& p, const std::shared_ptr<sRawDescription>& d,
                                    const std::shared_ptr<CRawImageFile>&, CImageCorrection* c, CImageDescription*,
                                    const void* extra, const std::string& setting) {
            ++fills;
            filledCategory = p.fProcessCategory;
            // Compares addresses, not contents: a copy of the description or of the correction
            // would make this false.
            sawDescription = d == description && c == &correction && extra == nullptr;
            settingName = setting;
            return true;
        });
        // Supplies both ends of the conversion: the working profile as an input profile and sRGB
        // as an RGB profile.
        auto lists = std::make_shared<sProfileLists>();
        lists->fLists[kProfileKindInput].push_back(Profile(kWorkingProfileName));
        lists->fLists[kProfileKindRGB].push_back(Profile("sRGB Profile"));
        PublishProfileLists(lists);
    }
    void TearDown() override
    {
        ClearStageConstructors();
        SetFillProcessParams(nullptr);
        PublishProfileLists(nullptr);
    }
    // Clears the stage list and the colour arguments first, so after a call they describe that
    // call alone. What the filler noted is not cleared and holds the values of its latest run.
    // There is no file, so the description comes from the fixture.
    std::shared_ptr<CBufferedImage> Correct(CColorManager* manager, eProcessCategory category)
    {
        stages.clear();
        iccArgs.clear();
        return CameraPreviewCorrection::CorrectPreview(Preview(), nullptr, description, &correction, nullptr,
                                                       manager, category);
    }

    std::shared_ptr<sRawDescription> description;
    CImageCorrection correction;
    std::vector<std::string> stages;
    std::string iccArgs;
    int fills = 0;
    // Starts at -1, so a 0 read in a test shows that the filler really ran.
    int32_t filledCategory = -1;
    bool sawDescription = false;
    std::string settingName;
};

bool Has(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The rows vary the manager and the category over one description and correction. A missing
// manager and the calibration category must each be enough to leave the conversion out.
TEST_F(PreviewCorrection, StagesByCategoryAndColourManager)
{
    CTestManager manager;
    struct sCase {
        const char* name;
        CColorManager* manager;
        eProcessCategory category;
        bool icc;
    } cases[] = {
        {"RGB stages and the conversion to sRGB", &manager, kProcessCategoryDefault, true},
        {"no colour manager: the working space stays", nullptr, kProcessCategoryDefault, false},
        {"colour calibration never converts", &manager, kProcessCategoryColorCalibrate, false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<CBufferedImage> out = Correct(c.manager, c.category);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->fWidth, unsigned(kW));
        EXPECT_EQ(out->fHeight, unsigned(kH));
        // The last sample of the last pixel, 2046 as written by Preview(), must come through
        // unchanged even in the row that has the colour stage, because the recorder does no colour
        // arithmetic.
        EXPECT_EQ(out->GetPixelPtr(6, 4)[2], uint16_t(6 + 40 + 2000)) << "recording stages pass the preview";
        EXPECT_EQ(Has(stages, "icc"), c.icc);
        // Compares two booleans, so it works both ways: the calibration row must run no stage, and
        // the other two rows must run at least one.
        EXPECT_EQ(stages.empty(), c.category == kProcessCategoryColorCalibrate) << "no calibration stage is due";
        EXPECT_TRUE(sawDescription);
        // Holds whichever category the row asked for, so a filler cannot learn the requested
        // category from the record it is given.
        EXPECT_EQ(filledCategory, 0) << "the filler sees fresh parameters";
        EXPECT_EQ(settingName, "Current");
        if (c.icc) {
            // The closing quote is part of the search text, so the input profile must end exactly
            // with the constant, while the RGB profile below is looked for by its file name with
            // the extension.
            EXPECT_NE(iccArgs.find("InputProfile=\"" + std::string(kWorkingProfileName) + "\""), std::string::npos)
                << iccArgs;
            EXPECT_NE(iccArgs.find("RGBProfile=\"sRGB Profile.icc\""), std::string::npos) << iccArgs;
            // The two shifts are equal and opposite, 2 before and -2 after, so together they
            // cancel.
            EXPECT_NE(iccArgs.find("preShift=2"), std::string::npos) << iccArgs;
            EXPECT_NE(iccArgs.find("postShift=-2"), std::string::npos) << iccArgs;
        }
    }
    // A sensitivity gain makes the calibration chain expose; the RGB chain has no such stage.
    description->sensitivityGain = 2.0;
    Correct(&manager, kProcessCategoryColorCalibrate);
    // Compares the whole list: with a gain of 2.0 the calibration category runs this one stage and
    // still no colour stage.
    EXPECT_EQ(stages, std::vector<std::string>{"ev"});
}

// The steps build on each other: the emptied stage entry and the removed filler stay that way to
// the end. The steps must therefore keep their order, and the log is cleared before most of them
// so that a message belongs to the latest call.
TEST_F(PreviewCorrection, MissingPiecesGiveNoPreview)
{
    CTestManager manager;
    // A world whose source cannot be found leaves the conversion out (logged).
    correction.ApplyCM = true;
    // Matches neither of the two published profiles, so the source of the colour world cannot be
    // found.
    correction.InputProfile.SetFullPath("Nowhere RGB");
    gDebugManager->ClearLogLines();
    // A missing profile costs the conversion, not the preview: the call still delivers an image.
    ASSERT_NE(Correct(&manager, kProcessCategoryDefault), nullptr);
    EXPECT_FALSE(Has(stages, "icc"));
    EXPECT_TRUE(lgtest::LogContains("no colour world from Nowhere RGB")) << lgtest::LogText();
    // Takes the unknown profile out of play, so the next result depends on the stage table alone.
    // The path itself stays set in the correction.
    correction.ApplyCM = false;

    // Without the colour stage in the stage table: logged, the working space stays.
    RegisterStageConstructor("CICCFilter", nullptr);
    gDebugManager->ClearLogLines();
    ASSERT_NE(Correct(&manager, kProcessCategoryDefault), nullptr);
    EXPECT_TRUE(lgtest::LogContains("no colour stage; the preview stays in the working space"));

    // Without the capture flow's filler or a raw description nothing is corrected.
    SetFillProcessParams(nullptr);
    gDebugManager->ClearLogLines();
    EXPECT_EQ(Correct(&manager, kProcessCategoryDefault), nullptr);
    EXPECT_TRUE(lgtest::LogContains("no parameter filler of the capture flow"));
    // The filler is still missing at this point, yet the message names the description, so its
    // absence is reported even when both are gone.
    description = nullptr;
    EXPECT_EQ(Correct(&manager, kProcessCategoryDefault), nullptr);
    EXPECT_TRUE(lgtest::LogContains("CorrectPreview() no raw description"));
}

// The preview code may take the raw description from the file. The test catches what reaches the
// filler and compares it with the file's own.
TEST_F(PreviewCorrection, TheFileGivesTheDescriptionWhenTheCallerHasNone)
{
    InitStreamFactory();
    lgtest::TempFolder folder;
    const std::string path = croptest::WriteCapture(folder, "preview.3fr", CXRect(2, 2, 38, 28));
    ASSERT_FALSE(path.empty());
    std::shared_ptr<CRawImageFile> file = croptest::Open(path);
    std::shared_ptr<sRawDescription> seen;
    // The lambda writes to a local by reference. It is replaced further down, or cleared by
    // TearDown after an early return, so it is not called once the local is gone.
    SetFillProcessParams([&seen](sProcessParams&, const std::shared_ptr<sRawDescription>& d,
                                 const std::shared_ptr<CRawImageFile>&, CImageCorrection*, CImageDescription*,
                                 const void*, const std::string&) {
        seen = d;
        return true;
    });
    std::shared_ptr<sRawDescription> none;
    ASSERT_NE(CameraPreviewCorrection::CorrectPreview(Preview(), file, none, &correction, nullptr, nullptr,
                                                      kProcessCategoryDefault),
              nullptr)
        << lgtest::LogText();
    ASSERT_NE(seen, nullptr);
    // Pointer equality: the filler gets the file's own description object, not a copy of it.
    EXPECT_EQ(seen, file->GetRawDescription());
    EXPECT_EQ(none, nullptr) << "the caller's pointer stays empty";

    // A filler that fails gives no preview.
    SetFillProcessParams([](sProcessParams&, const std::shared_ptr<sRawDescription>&,
                            const std::shared_ptr<CRawImageFile>&, CImageCorrection*, CImageDescription*, const void*,
                            const std::string&) { return false; });
    // The caller's description is present again here, so the failing filler is the reason for the
    // null result.
    EXPECT_EQ(Correct(nullptr, kProcessCategoryDefault), nullptr);
}

// The dump, converted by ImageMagick into a plain PPM; its samples.
std::vector<int> ReadDump(const std::string& path)
{
    // The raw dump has no header, so size, depth and byte order must be given on the command line.
    // With no compression the PPM comes out as plain decimal text, which a stream can read.
    lgtest::CommandResult r = lgtest::RunCommand("convert -size " + std::to_string(kW) + "x" + std::to_string(kH) +
                                                 " -depth 16 -endian LSB rgb:'" + path + "' -compress none ppm:-");
    std::vector<int> values;
    if (r.status != 0)
        return values;
    std::istringstream in(r.output);
    std::string magic;
    int w = 0, h = 0, max = 0;
    in >> magic >> w >> h >> max;
    // P3 is the text form of PPM. A maximum of 65535 shows that the 16-bit samples were not scaled
    // down, so they can be compared exactly.
    if (magic != "P3" || w != kW || h != kH || max != 65535)
        return values;
    int v;
    while (in >> v)
        values.push_back(v);
    return values;
}

// The keys choose the dump name: the first alone gives the rectangle's edges, both together put
// position and size in front. No manager is passed, so the chain has no colour conversion.
TEST_F(PreviewCorrection, StageReportsAndDumps)
{
    const std::string folder = CGenImage::GetDumpFolder();
    const std::string plain = folder + "rgbproviderL0T0R7B5.raw";
    const std::string placed = folder + "rgbproviderX0Y0W7H5L0T0R7B5.raw";
    struct sCase {
        std::vector<std::string> keys;
        std::string dump;
    } cases[] = {{{"debpreviewgen"}, plain}, {{"debpreviewgen", "debpreviewgeninfo"}, placed}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.dump);
        // Both names are removed before each row, so a file from an earlier row or run cannot pass
        // for a new dump.
        std::filesystem::remove(plain);
        std::filesystem::remove(placed);
        gDebugManager->ClearLogLines();
        {
            // The inner block ends the keys before the checks. The log lines and the dump outlast
            // them.
            CKeys keys(c.keys);
            ASSERT_NE(Correct(nullptr, kProcessCategoryDefault), nullptr);
        }
        EXPECT_TRUE(lgtest::LogContains("Filter: rgbprovider "));
        EXPECT_TRUE(lgtest::LogContains("Source: Left: 0 Top: 0 Right: 7 Bottom: 5\nDest: Left: 0 Top: 0 Right: 7 "
                                        "Bottom: 5:\nDimensions: 7, 5"))
            << lgtest::LogText();
        ASSERT_TRUE(std::filesystem::exists(c.dump));
        // The row's own dump was just shown to exist, so this says that the other name was not
        // written as well.
        EXPECT_EQ(std::filesystem::exists(plain) && std::filesystem::exists(placed), false);
        const std::vector<int> values = ReadDump(c.dump);
        ASSERT_EQ(values.size(), size_t(kW * kH * 3));
        EXPECT_EQ(values[0], 0);
        // The index is (4 * 7 + 6) * 3 + 2 = 104, the last of the 105 samples, so size, row order
        // and channel order are all tested by one value.
        EXPECT_EQ(values[size_t((4 * kW + 6) * 3 + 2)], 6 + 40 + 2000);
        // Every stage of the chain reported.
        size_t reported = 0;
        // The comparison adds 1 for a line that has the text and 0 otherwise.
        for (const std::string& line : gDebugManager->GetLogLines())
            reported += line.find("Filter: ") != std::string::npos;
        // The recorders list themselves in the stage vector but the provider does not, hence the
        // one extra report.
        EXPECT_EQ(reported, stages.size() + 1) << "the recorders and the provider";
    }
    std::filesystem::remove(plain);
    std::filesystem::remove(placed);

    // Without the key nothing is logged or dumped.
    gDebugManager->ClearLogLines();
    ASSERT_NE(Correct(nullptr, kProcessCategoryDefault), nullptr);
    EXPECT_FALSE(lgtest::LogContains("Filter: rgbprovider"));
    // Tells something because the dumps were removed just above.
    EXPECT_FALSE(std::filesystem::exists(plain));
}

// The recording filler above leaves its record untouched, so these are the values its chains start
// from. Gains of 1.0 leave a sample as it is when multiplied.
TEST(ProcessParams, Defaults)
{
    const sProcessParams p;
    EXPECT_EQ(p.fFrameIndex, -1);
    EXPECT_EQ(p.fExpToolVersion, 2);
    EXPECT_EQ(p.fKeystone.FieldOfView, 55.0);
    EXPECT_EQ(p.fKeystone.Amount, 80.0);
    EXPECT_FALSE(p.fKeystone.Mirror);
    EXPECT_EQ(p.fGains.x, 1.0);
    EXPECT_EQ(p.fGains.z, 1.0);
    EXPECT_EQ(p.fProcessCategory, 0);
    EXPECT_EQ(p.fCustomWhiteIntensity, 100);
    EXPECT_FALSE(p.fPreviewCorrection);
    EXPECT_EQ(p.fCustomWhite, nullptr);
    EXPECT_TRUE(p.fDustPoints.empty());
}

}  // namespace
