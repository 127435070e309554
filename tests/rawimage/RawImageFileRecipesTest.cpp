// The seam recipes of the raw file object over written captures: the stored forms, both
// repairs of recipes that older hosts wrote wrongly, the host version texts, and the flag
// that ends the 2.9.0 repair.

#include "RawImageFileFixture.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/StreamFactory.h"
#include "core/rawfile/StitchRecipe.h"
#include "core/rawimage/RawImageFile.h"
#include "core/rawimage/RawImageFileServices.h"
#include "core/records/RawCaptureInfo.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <vector>

using namespace RawImageTest;

namespace {

/// Rationals as they stand in the file: (numerator, denominator) pairs.
using tRationals = std::vector<uint32_t>;

// Writes small captures with chosen sensor type, host version text and recipe tags, then reads the
// recipes back through CRawImageFile or CStitchInterface. Write returns a path, so a test can open
// the same file again and see what was really stored; WithRecipes writes and opens in one step and
// adds no host version text. File names are fixed, so a later capture of the same name replaces
// the earlier one within a test.
class RawImageFileRecipes : public ::testing::Test {
protected:
    // Runs ahead of the test body, so the stream factory is set up before Write, WithRecipes or
    // Open goes to a file.
    void SetUp() override { InitStreamFactory(); }

    /// A capture with the given sensor, host version text and recipe tags (empty: none).
    std::string Write(const char* name, int32_t sensorType, const char* version, const tRationals& stitch,
                      const std::vector<double>& split)
    {
        auto h = MakeMetadataCapture(16, 12, false);
        h->SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, sensorType, kTypeLong);
        // A null version leaves tag 46279 out altogether, while an empty text would still store a
        // source info record with that text.
        if (version != nullptr) {
            CSourceInfo info;
            info.SetSourceType(CSourceInfo::kCameraRaw);
            info.SetHostRevision(version);
            std::vector<uint8_t> record = SourceInfoRecord(info);
            h->SetTagBytes(kMainIfd, 46279, record.data(), uint32_t(record.size()), true, kTypeByte);
        }
        // The size is in bytes: the list holds numerators and denominators as separate 4-byte
        // numbers, so 8 numbers give 32 bytes, which are 4 rationals. The list needs an even
        // count. Writing the pairs as bytes keeps the fractions exactly as the test spells them,
        // with no conversion from double.
        if (!stitch.empty())
            h->SetTagBytes(kMakerNoteIfd, kStitchStrategyMaker, stitch.data(), uint32_t(stitch.size() * 4), true,
                           kTypeRational);
        if (!split.empty())
            h->SetMultiDoubleTag(kMakerNoteIfd, kSplitStrategyMaker, split.data(), uint32_t(split.size()), 7);
        std::string path = folder_ / name;
        // A failed write is recorded but does not stop the test: the path is still returned, and
        // opening it will then cause further failures.
        EXPECT_TRUE(WriteHeaderFile(*h, path, true, 0));
        return path;
    }
    /// A capture with both recipe tags as doubles (empty: none), reopened from its file.
    std::unique_ptr<CRawImageFile> WithRecipes(int32_t sensorType, const std::vector<double>& stitch,
                                               const std::vector<double>& split)
    {
        auto h = MakeMetadataCapture(16, 12, false);
        h->SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, sensorType, kTypeLong);
        if (!stitch.empty())
            h->SetMultiDoubleTag(kMakerNoteIfd, kStitchStrategyMaker, stitch.data(), uint32_t(stitch.size()), 7);
        if (!split.empty())
            h->SetMultiDoubleTag(kMakerNoteIfd, kSplitStrategyMaker, split.data(), uint32_t(split.size()), 7);
        // The name is the same for every call, so the file of an earlier WithRecipes is
        // overwritten. Let go of the object from the last call before asking for another.
        std::string path = folder_ / "recipes.3fr";
        EXPECT_TRUE(WriteHeaderFile(*h, path, true, 0));
        return Open(path);
    }
    static std::unique_ptr<CRawImageFile> Open(const std::string& path, bool readOnly = true)
    {
        return std::make_unique<CRawImageFile>(
            CFileSpec(path.c_str(), readOnly ? CFileSpec::kReadOnly : CFileSpec::kReadWrite), false);
    }

    lgtest::TempFolder folder_;
};

/// A split recipe of 51 values: group 0 strategy 2 with a sub-block count of 1, the others 0.
std::vector<double> SplitWithCountedGroup()
{
    // The 51 values are 3 groups of 17: one strategy, then 4 sub-blocks of a count and 3
    // coefficients. Group g starts at 17 * g and its sub-block b at 17 * g + 1 + 4 * b, so v[1] to
    // v[4] are sub-block 0 of group 0.
    std::vector<double> v(51, 0);
    v[0] = 2;
    v[1] = 1;      // n of sub-block 0
    v[2] = 1.5;    // its coef0
    v[3] = -0.25;  // its coef1
    return v;
}

TEST(RawImageFileVersions, HostVersionTexts)
{
    // A version is major * 1000000 + minor * 1000 + patch, so 2.6.1 gives 2006001, and a missing
    // third number counts as 0. At least one dot is needed, a fourth number is refused, and a
    // number too large for the result gives -1 instead of wrapping round. The word after 5.3.1 is
    // ignored, but the word Linux makes the whole text no version.
    struct sCase {
        const char* text;
        int64_t version;
    } cases[] = {{"2.6.1", 2006001},  {"2.7.0", 2007000}, {"2.9", 2009000},     {"2.9.0.1", -1},
                 {"5.3.1 beta", 5003001}, {"12", -1},     {"99999999999999999999.1", -1}, {"", -1},
                 // This program's own texts: its 0.x is not the old 0.x to 2.6 with their repairs.
                 {"0.1.0 Linux", -1},     {"2.6.1 Linux", -1}};
    for (const sCase& c : cases)
        EXPECT_EQ(CRawImageFile::ParseHostVersion(c.text), c.version) << c.text;
}

TEST_F(RawImageFileRecipes, VersionRepairs)
{
    // Strategy 2 with one extra coefficient: [2, 1, 3, 2.5]; the old hosts' count 1/1 and
    // value 3/1 are small bare fractions.
    const tRationals oldForm = {2, 1, 1, 1, 3, 1, 5, 2};
    // The recipe that oldForm stands for when no repair steps in: 2/1 is the strategy, 1/1 the
    // order, and 3/1 and 5/2 are the order + 1 = 2 values.
    sStitchRecipe kept;
    kept.stitchStrategy = 2;
    kept.polyOrder = 1;
    kept.values[0] = 3;
    kept.values[1] = 2.5;
    struct sCase {
        const char* name;
        int32_t sensor;
        const char* version;
        tRationals stitch;
        uint8_t strategy;  // of the stitch recipe read
        bool usable;
        bool splitRead;    // GetSplitRecipe's result
        uint8_t splitStrategy0;
    } cases[] = {
        {"2.6.1 rationals ask for a new detection", 13, "2.6.1", oldForm, 25, true, true, 2},
        {"2.7.0 keeps its recipe", 13, "2.7.0", oldForm, 2, true, true, 2},
        {"2.9.0.1 is no version", 12, "2.9.0.1", oldForm, 2, true, true, 2},
        {"2.9 on sensor 12 has the split bug", 12, "2.9", oldForm, 25, true, false, 25},
        {"2.9.0 on sensor 16 has none", 16, "2.9.0", oldForm, 2, true, true, 2},
        {"strategy 1 needs five values", 13, "5.0.0", {1, 1, 1, 2, 2, 4, 3, 8}, 1, false, true, 2},
        {"no seam on sensor 6", 6, "2.6.1", oldForm, 0, true, true, 0},
        {"this program's own files keep their recipe", 13, "0.1.0 Linux", oldForm, 2, true, true, 2},
    };
    // The split tag is the same in all cases, so a difference in the split result comes from the
    // sensor, the version text or the stitch tag. The file object ends with its turn, before the
    // next one overwrites recipe.3fr.
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = Open(Write("recipe.3fr", c.sensor, c.version, c.stitch, SplitWithCountedGroup()));
        sStitchRecipe recipe;
        // The result and the strategy are checked apart because they do not follow each other. The
        // repaired 2.6.1 recipe is read with success although its strategy is 25, and the strategy
        // 1 recipe with four values instead of five fails although its strategy 1 is handed out.
        EXPECT_EQ(file->GetStitchRecipe(recipe), c.usable);
        EXPECT_EQ(recipe.stitchStrategy, c.strategy);
        if (c.strategy == 2) {
            EXPECT_EQ(recipe, kept);
        }
        sSplitRecipe split;
        // The two repairs are independent: 2.6.1 replaces the stitch recipe and leaves the split
        // recipe alone, while 2.9 on sensor 12 replaces both. Sensor 6 succeeds with strategy 0,
        // whatever the tag holds.
        EXPECT_EQ(file->GetSplitRecipe(&split, false), c.splitRead);
        EXPECT_EQ(split.strategy[0], c.splitStrategy0);
        if (c.splitStrategy0 == 2) {
            EXPECT_EQ(split.groups[0][0].order, 1);
            EXPECT_EQ(split.groups[0][0].coef[0], 1.5);
            EXPECT_EQ(split.groups[0][0].coef[1], -0.25);
            EXPECT_EQ(split.groups[0][0].coef[2], 0);
        }
    }
}

TEST_F(RawImageFileRecipes, SplitBugEndsWithTheFlag)
{
    const std::string path = Write("bug.3fr", 12, "2.9.0", {}, SplitWithCountedGroup());
    {
        // The inner block ends the first file object before the path is opened again. The second
        // object can therefore know of the flag from the file alone, not from memory they share.
        auto file = Open(path);
        EXPECT_TRUE(file->Has290SplitBug());
        double values[51];
        // Goes in as the room in values and comes back as the number read, here 3: one strategy 25
        // per group in place of the 51 stored values. The read has to succeed, or the vector below
        // would be built from unset doubles.
        uint32_t count = 51;
        ASSERT_TRUE(file->ReadRecipeTag(kMakerNoteIfd, kSplitStrategyMaker, values, count));
        EXPECT_EQ(std::vector<double>(values, values + count), (std::vector<double>{25, 25, 25}));
        EXPECT_FALSE(file->IsSplitBugFixDone());
        // Open was called with its read-only default, and the setter must nevertheless bring the
        // flag into the file, as the second object shows.
        file->SetSplitBugFixDone(true);
    }
    // The flag is in the file: the next reader gets the stored recipe.
    auto file = Open(path);
    EXPECT_TRUE(file->IsSplitBugFixDone());
    EXPECT_FALSE(file->Has290SplitBug());
    sSplitRecipe split;
    EXPECT_TRUE(file->GetSplitRecipe(&split, false));
    EXPECT_EQ(split.strategy[0], 2);

    // The check only reads: a write-protected card still gets its answer.
    const std::string locked = Write("locked.3fr", 12, "2.9.0", {}, SplitWithCountedGroup());
    std::filesystem::permissions(locked, std::filesystem::perms::owner_read);
    auto ro = Open(locked);
    // Cleared so that the log check below sees just the lines of this one question.
    gDebugManager->ClearLogLines();
    EXPECT_TRUE(ro->Has290SplitBug());
    EXPECT_FALSE(lgtest::LogContains("fImageFileDirectory NULL"));
}

TEST_F(RawImageFileRecipes, StoredForms)
{
    // Built straight from a header, with no file behind it, so what a setter stores can be looked
    // at in the header at once.
    CRawImageFile file(MakeMetadataCapture(16, 12, false), "memory", 0, 0);
    // Reads the tag past GetStitchRecipe and GetSplitRecipe, so the raw form is compared and not
    // what those make of it. The 64 places are enough for the longest form, the 51 values of a
    // split recipe.
    auto stored = [&](uint32_t tag) {
        double v[64];
        uint32_t n = 64;
        EXPECT_TRUE(file.GetRawTiffHeader()->GetMultiDoubleTag(kMakerNoteIfd, tag, v, &n));
        return std::vector<double>(v, v + n);
    };
    // Strategies 0 and 1 store the strategy and all four values and drop the order. Strategy 3
    // stores strategy, order and order + 1 values, so order 2 gives 2 + 3 = 5 numbers. Strategies
    // 25 and 9 store themselves alone, log a line and still count as success.
    struct sStitchCase {
        const char* name;
        sStitchRecipe recipe;
        std::vector<double> form;
        const char* log;
    } stitchCases[] = {
        {"none", {0, 255, {0, 0, 0, 0}}, {0, 0, 0, 0, 0}, nullptr},
        {"four coefficients", {1, 255, {0.5, -1.25, 2, 3}}, {1, 0.5, -1.25, 2, 3}, nullptr},
        {"two extra", {3, 2, {1, 2, 3, 0}}, {3, 2, 1, 2, 3}, nullptr},
        {"detect again", {25, 255, {1, 2, 3, 4}}, {25}, "stitchStrategy=FORCE_RE_DETECTION!"},
        {"unknown", {9, 0, {1, 2, 3, 4}}, {9}, "stitchStrategy=9!"},
    };
    for (const sStitchCase& c : stitchCases) {
        SCOPED_TRACE(c.name);
        gDebugManager->ClearLogLines();
        ASSERT_TRUE(file.SetStitchRecipe(c.recipe));
        EXPECT_EQ(stored(kStitchStrategyMaker), c.form);
        if (c.log != nullptr) {
            EXPECT_TRUE(lgtest::LogContains(c.log));
        }
    }
    // A recipe read back as it was stored (the in-memory capture has no capture info).
    ASSERT_TRUE(file.SetStitchRecipe(stitchCases[2].recipe));
    sStitchRecipe back;
    ASSERT_TRUE(file.GetStitchRecipe(back));
    EXPECT_EQ(back, stitchCases[2].recipe);

    sSplitRecipe split;
    split.strategy[0] = 0;
    split.strategy[1] = 3;
    // Sub-block 2 differs from its three neighbours in order and coefficients, so a wrong offset
    // or a swapped sub-block shows up in the stored form.
    split.groups[1][2] = {2, {0.5, -0.5, 4}};
    for (int b : {0, 1, 3})
        split.groups[1][b] = {0, {7, 0, 0}};
    split.strategy[2] = 25;
    ASSERT_TRUE(file.SetSplitRecipe(split));
    std::vector<double> form = stored(kSplitStrategyMaker);
    ASSERT_EQ(form.size(), 51u);
    // Group 1 takes places 17 to 33. After its strategy 3 come sub-blocks 0 and 1, then sub-block
    // 2 at 17 + 1 + 4 * 2 = 26, then sub-block 3 at 30.
    EXPECT_EQ(std::vector<double>(form.begin() + 17, form.begin() + 34),
              (std::vector<double>{3, 0, 7, 0, 0, 0, 7, 0, 0, 2, 0.5, -0.5, 4, 0, 7, 0, 0}));
    // The sub-blocks of group 2 were not filled in, and an unfilled order is stored as -1. Reading
    // turns it back into kUnused, which is checked below.
    EXPECT_EQ(std::vector<double>(form.begin() + 34, form.begin() + 39), (std::vector<double>{25, -1, 0, 0, 0}));
    sSplitRecipe read;
    // One group asking for a detection makes the whole result false, yet the other groups are
    // still filled in. A caller that needs a single group has to look at its strategy.
    EXPECT_FALSE(file.GetSplitRecipe(&read, false)) << "group 2 asks for a new detection";
    EXPECT_EQ(read.strategy[1], 3);
    EXPECT_EQ(read.groups[1][2], split.groups[1][2]);
    EXPECT_EQ(read.strategy[2], 25);
    EXPECT_EQ(read.groups[2][0].order, sSplitRecipe::kUnused);

    // A sub-block count above 2 makes the group a new detection.
    form[18] = 3;
    file.GetRawTiffHeader()->SetMultiDoubleTag(kMakerNoteIfd, kSplitStrategyMaker, form.data(), 51, 7);
    EXPECT_FALSE(file.GetSplitRecipe(&read, false));
    EXPECT_EQ(read.strategy[1], 25);

    // The path does not exist, so there is no header to read or write. Setters and getter must
    // answer false, the getter even when it is given no place for the recipe.
    CRawImageFile headless(CFileSpec("/nonexistent/x.3fr", CFileSpec::kReadOnly), true);
    EXPECT_FALSE(headless.SetStitchRecipe(stitchCases[0].recipe));
    EXPECT_FALSE(headless.SetSplitRecipe(split));
    EXPECT_FALSE(headless.GetSplitRecipe(&read, false));
    EXPECT_FALSE(headless.GetSplitRecipe(nullptr, false));
}

TEST(StitchInterfaceRecipes, StoredValuesWithinTheirLimits)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct sCase {
        const char* name;
        sStitchRecipe recipe;
        bool usable;
    };
    // The limit of 128 is inclusive and holds for both signs. Polynomials are judged by their
    // values at 0 and 1024: with c1 = 0.1 the far end is 102.4, with 0.2 it is 204.8. Comparisons
    // with NaN are false, so a test for "too large" alone would let NaN through. Values that the
    // strategy or the order does not use have no influence.
    const sCase cases[] = {
        {"no seam", {eNoCorrection, 255, {nan, 0, 0, 0}}, true},
        {"offsets of 128", {eChannelOffset, 255, {128, -128, 0, 5}}, true},
        {"an offset of 128.5", {eChannelOffset, 255, {0, 128.5, 0, 0}}, false},
        {"a NaN offset", {eChannelOffset, 255, {0, 0, nan, 0}}, false},
        {"p(1024) = 102.4", {eGlobalNOrder, 2, {0, 0.1, 0, 0}}, true},
        {"p(1024) = 204.8", {eGlobalNOrder, 2, {0, 0.2, 0, 0}}, false},
        {"p(0) = 128.5", {eYCorrection, 0, {128.5, 0, 0, 0}}, false},
        {"order 3", {eYCorrection, 3, {0, 0, 0, 0}}, false},
        {"coefficients that cancel to NaN", {eGlobalNOrder, 2, {0, inf, -inf, 0}}, false},
        {"a NaN above the order is unused", {eGlobalNOrder, 0, {5, nan, 0, 0}}, true},
        {"detect again", {FORCE_RE_DETECTION, 255, {0, 0, 0, 0}}, false},
        {"unknown model", {7, 0, {0, 0, 0, 0}}, false},
    };
    for (const sCase& c : cases)
        EXPECT_EQ(CStitchInterface::IsStitchRecipeUsable(c.recipe), c.usable) << c.name;

    // The split correction allows 512 where the stitch correction allows 128.
    sSplitRecipe split;
    // With c1 = 500 / 1024 the polynomial runs from 0 to 500, inside the 512 of a split seam and
    // far outside the 128 of the stitch recipe checked next.
    for (sRecipePoly& p : split.groups[0])
        p = {1, {0, 500.0 / 1024, 0}};
    EXPECT_TRUE(CStitchInterface::IsSplitSeamUsable(split, 0));
    EXPECT_FALSE(CStitchInterface::IsStitchRecipeUsable({eGlobalNOrder, 1, {0, 500.0 / 1024, 0, 0}}));
    // One polynomial of the four reaching 513 is enough to refuse the seam, though the other three
    // still end at 500.
    split.groups[0][3].coef[1] = 513.0 / 1024;
    EXPECT_FALSE(CStitchInterface::IsSplitSeamUsable(split, 0));
    split.groups[0][3] = {0, {nan, 0, 0}};
    EXPECT_FALSE(CStitchInterface::IsSplitSeamUsable(split, 0));
    // Slots never filled are no polynomial.
    EXPECT_FALSE(CStitchInterface::IsSplitSeamUsable(split, 1));
    // A recipe has seams 0 to 2, so 3 is past the end and must be refused without reading the
    // arrays there.
    EXPECT_FALSE(CStitchInterface::IsSplitSeamUsable(split, 3));
}

TEST_F(RawImageFileRecipes, ReadStoredCorrectionFromWrittenCaptures)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct sCase {
        const char* name;
        int32_t sensor;
        std::vector<double> tag;
        bool noAutoDetect;
        bool result;
        uint8_t strategy;
    };
    // A recipe outside the limits is not clipped: the answer is false and the strategy becomes
    // FORCE_RE_DETECTION. With automatic detection off, the answer to the same strategy 25 turns
    // into true, so the result alone does not say that a correction exists. On sensor 6 the offset
    // of 500 is not even judged.
    const sCase cases[] = {
        {"offsets of 128", 13, {1, 128, -128, 1, 2}, false, true, eChannelOffset},
        {"an offset of 128.5", 13, {1, 128.5, 0, 0, 0}, false, false, FORCE_RE_DETECTION},
        {"a NaN offset", 9, {1, 0, nan, 0, 0}, false, false, FORCE_RE_DETECTION},
        {"value polynomial within the limit", 9, {2, 2, 0, 0.1, 0}, false, true, eGlobalNOrder},
        {"value polynomial past the limit", 9, {2, 2, 0, 0.2, 0}, false, false, FORCE_RE_DETECTION},
        {"order above 2", 9, {3, 3, 0, 0, 0, 0}, false, false, FORCE_RE_DETECTION},
        {"unknown model", 9, {7, 0, 0, 0, 0}, false, false, FORCE_RE_DETECTION},
        {"stored detect again", 9, {25}, false, false, FORCE_RE_DETECTION},
        {"stored detect again, no auto detection", 9, {25}, true, true, FORCE_RE_DETECTION},
        {"no seam on sensor 6", 6, {1, 500, 0, 0, 0}, false, true, eNoCorrection},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.noAutoDetect)
            gDebugManager->SetValue("NoAutoStitchDetect", false, 1);
        auto file = WithRecipes(c.sensor, c.tag, {});
        CStitchInterface stitch;
        EXPECT_EQ(stitch.ReadStoredCorrection(file.get(), c.sensor, true), c.result);
        EXPECT_EQ(stitch.GetStitchRecipe().stitchStrategy, c.strategy);
        // The setting lives in the global debug manager, so it is removed after every case. Left
        // behind, it would turn the expected false of later cases and tests into true.
        gDebugManager->RemoveKey("NoAutoStitchDetect", false);
    }
    CStitchInterface stitch;
    EXPECT_FALSE(stitch.ReadStoredCorrection(nullptr, 9, false));
    EXPECT_EQ(stitch.GetStitchRecipe().stitchStrategy, FORCE_RE_DETECTION);
    // The same object still holds FORCE_RE_DETECTION from the call before, so this also shows that
    // a sensor without a seam overwrites the old recipe, even with no file.
    EXPECT_TRUE(stitch.ReadStoredCorrection(nullptr, 6, false));
    EXPECT_EQ(stitch.GetStitchRecipe().stitchStrategy, eNoCorrection);
}

TEST_F(RawImageFileRecipes, ReadStoredSplitFromWrittenCaptures)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Seam 0 with four value polynomials (strategy 5) of the given c1, seams 1 and 2 none.
    auto split = [](double c1) {
        std::vector<double> v(51, 0);
        v[0] = eChanPoly;
        for (int p = 0; p < 4; ++p) {
            v[size_t(1 + 4 * p)] = 1;
            v[size_t(3 + 4 * p)] = c1;
        }
        return v;
    };
    struct sCase {
        const char* name;
        std::vector<double> tag;
        bool noAutoDetect;
        bool result;
        uint8_t strategy0;
    };
    // The limit here is 512, so 500 passes and 520 does not. A missing tag is treated like a
    // refused one, and with automatic detection off it answers true while the strategy remains
    // FORCE_RE_DETECTION.
    const sCase cases[] = {
        {"p(1024) = 500", split(500.0 / 1024), false, true, eChanPoly},
        {"p(1024) = 520", split(520.0 / 1024), false, false, FORCE_RE_DETECTION},
        {"a NaN coefficient", split(nan), false, false, FORCE_RE_DETECTION},
        {"no split tag", {}, false, false, FORCE_RE_DETECTION},
        {"no split tag, no auto detection", {}, true, true, FORCE_RE_DETECTION},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.noAutoDetect)
            gDebugManager->SetValue("NoAutoStitchDetect", false, 1);
        auto file = WithRecipes(12, {}, c.tag);
        CStitchInterface stitch;
        EXPECT_EQ(stitch.ReadStoredSplit(file.get(), 12, true), c.result);
        EXPECT_EQ(stitch.GetSplitRecipe().strategy[0], c.strategy0);
        gDebugManager->RemoveKey("NoAutoStitchDetect", false);
    }
    CStitchInterface stitch;
    EXPECT_FALSE(stitch.ReadStoredSplit(nullptr, 12, false));
    // Polynomials of zero are within the limit, so it is the sensor that leads to the refusal.
    // ReadStoredCorrection answers true for sensor 6; the split reader answers false.
    auto file = WithRecipes(6, {}, split(0));
    EXPECT_FALSE(stitch.ReadStoredSplit(file.get(), 6, false));
}

TEST_F(RawImageFileRecipes, PrepareCorrectionForSavingFillsTheCaptureInfo)
{
    EXPECT_FALSE(CStitchInterface::PrepareCorrectionforSaving(nullptr, nullptr));
    EXPECT_TRUE(lgtest::LogContains("CStitchInterface::PrepareCorrectionforSaving() RawImageFile=NULL"));
    auto file = WithRecipes(9, {}, {});
    ASSERT_NE(file->GetRawCaptureInfo(), nullptr);
    const sStitchRecipe recipe{eChannelOffset, 255, {1, 2, 3, 4}};
    EXPECT_TRUE(CStitchInterface::PrepareCorrectionforSaving(file.get(), &recipe));
    EXPECT_EQ(file->GetRawCaptureInfo()->GetStitchRecipe(), recipe);
    // A null recipe gives false but is not without effect: the recipe set just before is replaced
    // by a default one, which is where the warning about strategy 25 comes from.
    EXPECT_FALSE(CStitchInterface::PrepareCorrectionforSaving(file.get(), nullptr));
    EXPECT_EQ(file->GetRawCaptureInfo()->GetStitchRecipe(), sStitchRecipe());
    EXPECT_TRUE(lgtest::LogContains("Warning! stitchStrategy 25 in SetOldStitchRecipe()"));
}

}  // namespace
