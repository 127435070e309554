// Batch changes of captures the flow wrote: parts applied as history entries, levelling,
// rating, XMP, names, undo and redo, and the tools in which the selection differs.
#include "capture/CaptureFlowMacNG.h"

#include "core/foundation/TaskManager.h"
#include "core/metacollection/MetaCollection.h"
#include "core/metadata/XMPData.h"
#include "core/rawimage/RawImageUndo.h"
#include "core/records/ExportNameHandler.h"
#include "core/records/HistoryEntry.h"
#include "core/records/ImageCorrectionObjects.h"
#include "core/records/ImageSetting.h"
#include "core/records/RawDescription.h"
#include "support/TestLog.h"

#include "CaptureFlowFixture.h"

#include <gtest/gtest.h>

namespace {

// Runs batch changes against real files: the fixture takes three captures through the flow, and
// the browser double hands the same file objects to the flow and to the tests. A test usually puts
// edits into the shared correction, calls ModifySelectedFiles with a mask of parts, then opens the
// file anew from disk to see what was stored. UndoModifications is given the undo list that the
// batch filled. The last tests use the flow's selection and current image instead of an explicit
// list of files.
constexpr uint32_t kUSMPart = 0x10, kLensPart = 0x100, kDustPart = 0x8000, kOrientationPart = 0x200000;

// A browser that holds one object per file, lists the files it was given and renames them.
class CBatchBrowser : public lgtest::CBrowser {
public:
    CBatchBrowser() { keepFiles = true; }
    std::vector<std::shared_ptr<CRawImageFile>> list;
    // Both stay at -1 until a test sets them, so no selected range exists by default;
    // GetFileAtIndex answers null for such an index.
    int32_t first = -1, last = -1;
    int renames = 0;
    // One entry per RenameFile call, in call order, including calls made to fail.
    std::vector<bool> firstFlags;
    bool failRenames = false;
    std::shared_ptr<CRawImageFile> GetFileAtIndex(int32_t index) override
    {
        // The sign is tested before the cast, since -1 as size_t would be a huge number. An index
        // past the end also gives null.
        return index >= 0 && size_t(index) < list.size() ? list[size_t(index)] : nullptr;
    }
    int32_t GetFirstSelectedIndex() override { return first; }
    int32_t GetLastSelectedIndex() override { return last; }
    int32_t RenameFile(const std::shared_ptr<CRawImageFile>& file, const std::string& name, bool firstRename) override
    {
        // Count and flag are recorded before the failure switch is looked at, so a test can also
        // see the renames that were refused.
        ++renames;
        firstFlags.push_back(firstRename);
        if (failRenames)
            return -1;
        // The old path is copied first because it is still needed as the map key to erase, after
        // the file object has taken its new spec.
        const std::string from = file->GetFileSpec().GetFullPath();
        const std::string to = std::filesystem::path(from).replace_filename(name + ".fff").string();
        // This overload throws when the disk refuses, so the spec and the map below change only
        // after the file has really moved.
        std::filesystem::rename(from, to);
        CFileSpec spec = file->GetFileSpec();
        spec.SetFullPath(to);
        file->SetFileSpec(spec);
        files[to] = file;
        files.erase(from);
        return 0;
    }
};

struct BatchTest : lgtest::CaptureFixture {
    CBatchBrowser batch;
    std::vector<std::shared_ptr<CRawImageFile>> files;

    void SetUp() override
    {
        CaptureFixture::SetUp();
        RegisterMetaCollection();
        MakeFlow(&batch);
        for (int i = 0; i < 3; ++i) {
            bool shown = false;
            ASSERT_EQ(flow->Capture(CCaptureFlow::kSingleShot, &shown), 0);
            // The flow's capture spec has to be read inside the loop, as each capture replaces it.
            // After the loop it belongs to files[2], which is therefore the flow's current file
            // when a test starts.
            files.push_back(batch.GetRawImageFile(flow->GetCaptureFileSpec(), true));
            ASSERT_NE(files.back(), nullptr);
        }
        batch.list = files;
    }
    // The pointer is borrowed from the file's current setting. With a temporary from Reopened, use
    // it within the same expression; to look at it longer, keep the reopened file in a variable.
    CImageCorrection* Current(const std::shared_ptr<CRawImageFile>& file)
    {
        return file->GetCurrentSetting()->GetCorrection();
    }
    // The file as it is on disk now.
    std::shared_ptr<CRawImageFile> Reopened(const std::shared_ptr<CRawImageFile>& file)
    {
        // A fresh object reads the file itself, so a change made only in the memory of the
        // browser's object can't pass for one that was written.
        return std::make_shared<CRawImageFile>(file->GetFileSpec(), false);
    }
};

}  // namespace

TEST(BatchEffort, ProgressShowsForLongBatches)
{
    // The predicate is asked by index whether a file of the batch has dust spots.
    auto none = [](size_t) { return false; };
    auto dusty = [](size_t i) { return i == 2; };
    EXPECT_GE(CCaptureFlow::BatchEffort(60, true, 0, 0, none), 1.0) << "60 files with XMP";
    EXPECT_LT(CCaptureFlow::BatchEffort(6, false, kUSMPart, 0, none), 1.0) << "6 plain files, no dust";
    EXPECT_LT(CCaptureFlow::BatchEffort(49, true, 0, 0, none), 1.0);
    EXPECT_GE(CCaptureFlow::BatchEffort(7, false, kUSMPart, 0, none), 1.0);
    // Six files with the same part stayed below 1.0 above; a single dusty file, index 2, is enough
    // to lift them over the limit.
    EXPECT_GE(CCaptureFlow::BatchEffort(6, false, kUSMPart, 0, dusty), 1.0) << "a file with dust spots";
    EXPECT_GE(CCaptureFlow::BatchEffort(2, false, kDustPart, 1, none), 1.0) << "a source with a dust spot";
    // An empty batch costs exactly nothing, even with five dust spots in the source.
    EXPECT_EQ(CCaptureFlow::BatchEffort(0, false, kUSMPart, 5, none), 0.0);
}

// Applied parts make a new history entry of each file; an undo takes it out again, a second
// one puts it back.
TEST_F(BatchTest, PartsAppliedAndUndoneTwice)
{
    // Two parts of the source are changed but only the sharpening mask is passed, so the
    // saturation shows whether the mask is respected.
    correction.USMAmount = 77;
    correction.Saturation = 33;
    // Read from the first file but used for the second too, which relies on fresh captures having
    // equally many settings.
    const int32_t before = files[0]->GetSettingCount();
    CRawImageUndoList undo;
    std::vector<CFileSpec> skipped;
    ASSERT_EQ(flow->ModifySelectedFiles({files[0], files[1]}, kUSMPart, 8, -1, nullptr, nullptr, nullptr, &undo,
                                        &skipped, 5),
              0);
    EXPECT_TRUE(skipped.empty());
    EXPECT_EQ(undo.GetCount(), 2u);
    for (int i = 0; i < 2; ++i) {
        std::shared_ptr<CRawImageFile> disk = Reopened(files[size_t(i)]);
        EXPECT_EQ(disk->GetSettingCount(), before + 1);
        EXPECT_EQ(Current(disk)->USMAmount, 77) << "the sharpening part";
        EXPECT_EQ(Current(disk)->Saturation, 0) << "not the colour part";
        // The history kind lives in the browser's object (the stored list keeps plain settings).
        auto* entry = dynamic_cast<CHistoryEntry*>(files[size_t(i)]->GetCurrentSetting().get());
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->GetAction(), 8);
    }
    EXPECT_EQ(Current(Reopened(files[2]))->USMAmount, 0) << "not in the batch";

    // The same list goes in each time: a call also turns the list round, so undo, redo and undo
    // again are three equal calls.
    ASSERT_EQ(flow->UndoModifications(undo, &skipped), 0);
    EXPECT_EQ(Reopened(files[0])->GetSettingCount(), before);
    EXPECT_EQ(Current(Reopened(files[0]))->USMAmount, 0);
    ASSERT_EQ(flow->UndoModifications(undo, &skipped), 0) << "again: the batch is made again";
    EXPECT_EQ(Reopened(files[1])->GetSettingCount(), before + 1);
    EXPECT_EQ(Current(Reopened(files[1]))->USMAmount, 77);
    ASSERT_EQ(flow->UndoModifications(undo, &skipped), 0);
    EXPECT_EQ(Current(Reopened(files[1]))->USMAmount, 0);
    EXPECT_TRUE(skipped.empty());
}

// A background raw read takes the settings mutex itself: the batch waits for it to end before
// it takes the mutex, and never waits while holding it.
TEST_F(BatchTest, BackgroundReadsEndBeforeTheSettingsMutexIsTaken)
{
    // Started directly before the batch, so that a reader task can still be pending when the batch
    // wants the settings.
    EXPECT_FALSE(flow->LaunchRawRead(files[0]->GetFileSpec(), false));
    correction.USMAmount = 9;
    ASSERT_EQ(flow->ModifySelectedFiles({files[0]}, kUSMPart, 8, -1, nullptr, nullptr, nullptr, nullptr, nullptr, 3),
              0);
    EXPECT_TRUE(flow->GetTaskManager()->GetClientTasks(CTaskManager::kImageFileReaderKind, true).empty());
    flow->ProcessTasks();
}

TEST_F(BatchTest, RatingAndXmpWithTheirUndo)
{
    const int32_t oldRating = files[0]->GetRating();
    CXMPData xmp;
    xmp.SetPropertyString(3, "A batch title");  // dc:title
    CRawImageUndoList undo;
    // No parts are asked for, so only the XMP and the rating of 2, the highest value that is still
    // applied, can make this batch succeed.
    ASSERT_EQ(flow->ModifySelectedFiles({files[0]}, 0, 8, -1, &xmp, nullptr, nullptr, &undo, nullptr, 2), 0);
    EXPECT_EQ(Reopened(files[0])->GetRating(), 2);
    EXPECT_EQ(lgtest::ExifTool("-XMP-dc:Title", files[0]->GetFileSpec().GetFullPath()), "A batch title");
    ASSERT_EQ(flow->UndoModifications(undo, nullptr), 0);
    EXPECT_EQ(Reopened(files[0])->GetRating(), oldRating);
    EXPECT_EQ(lgtest::ExifTool("-XMP-dc:Title", files[0]->GetFileSpec().GetFullPath()), "");
    // A rating above 2 leaves it; nothing else asked: nothing changes.
    CRawImageUndoList none;
    // A batch with nothing to do returns -1 and must leave no undo entry, or a later undo would
    // have an empty step.
    EXPECT_EQ(flow->ModifySelectedFiles({files[1]}, 0, 8, -1, nullptr, nullptr, nullptr, &none, nullptr, 3), -1);
    EXPECT_EQ(none.GetCount(), 0u);
    // An XMP preset of no such name changes nothing and says so.
    gDebugManager->ClearLogLines();
    EXPECT_EQ(flow->ModifySelectedFiles({files[1]}, 0, 8, -1, &xmp, "No such preset", nullptr, &none, nullptr, 3), -1);
    EXPECT_TRUE(lgtest::LogContains("no XMP preset \"No such preset\""));
}

// Dust spots go only to captures of the camera they were found with; the other parts still
// apply.
TEST_F(BatchTest, DustOfAnotherCameraIsLeftOut)
{
    // The sharpening is the control: it proves that the batch reached the file although its dust
    // was left out.
    correction.USMAmount = 40;
    correction.DustPoints.push_back(NewDustPoint());
    correction.DustSerialNumber = "ANOTHER CAMERA";
    ASSERT_EQ(flow->ModifySelectedFiles({files[0]}, kUSMPart | kDustPart, 8, -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, 3),
              0);
    EXPECT_EQ(Current(Reopened(files[0]))->USMAmount, 40);
    EXPECT_TRUE(Current(Reopened(files[0]))->DustPoints.empty());
    // Taking the serial number from the file's own description makes source and target match
    // whatever camera the fixture uses.
    correction.DustSerialNumber = GetCameraSerialNumber(files[1]->GetRawDescription().get());
    ASSERT_EQ(flow->ModifySelectedFiles({files[1]}, kUSMPart | kDustPart, 8, -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, 3),
              0);
    EXPECT_EQ(Current(Reopened(files[1]))->DustPoints.size(), 1u) << "the same camera";
}

// Only the lens tool, with no current image whose lens is known: the file keeps its own lens.
TEST_F(BatchTest, TheLensToolKeepsAFilesIdentifiedLens)
{
    // All three lens values differ from those of the source set below (5 against 9, 3 against 1,
    // 2.5 against 7), so each check tells kept from overwritten.
    CImageCorrection* own = Current(files[0]);
    own->VLensType = 5;
    own->LensAperture = 3;
    own->VLensDistance = 2.5;
    ASSERT_GT(files[0]->Write(), 0u) << "the batch reads the file's settings again";
    // The capture's exposure record says the lens was identified (flag bit 0 of byte 23).
    ASSERT_NE(files[0]->GetSourceInfo(), nullptr);
    std::shared_ptr<sRawDescription> description = files[0]->GetRawDescription();
    ASSERT_NE(description, nullptr);
    description->hasExposureRecord = true;
    // Set with an OR to keep the other bits of the byte. It comes after the write, so it exists
    // only in the file object handed to the batch.
    description->exposureRecord[23] |= 1;
    // The last capture is still the current image, and its lens could otherwise play a part in the
    // choice.
    flow->ClearCurrentImage();
    correction.VLensType = 9;
    correction.LensAperture = 1;
    correction.VLensDistance = 7;
    correction.VignetteAmount = 61;
    ASSERT_EQ(flow->ModifySelectedFiles({files[0]}, kLensPart, 8, -1, nullptr, nullptr, nullptr, nullptr, nullptr, 3),
              0);
    std::shared_ptr<CRawImageFile> disk = Reopened(files[0]);
    CImageCorrection* applied = Current(disk);
    // The vignette comes from the source, which shows that the lens part was applied and only the
    // lens's identity and its settings were kept.
    EXPECT_EQ(applied->VignetteAmount, 61) << "the lens part";
    EXPECT_EQ(applied->VLensType, 5);
    EXPECT_EQ(applied->LensAperture, 3);
    EXPECT_EQ(applied->VLensDistance, 2.5);
}

// Level mode: without a horizon reading the rotation snaps to the nearest quarter turn.
TEST_F(BatchTest, LevellingWithoutAHorizonSnapsToQuarterTurns)
{
    // A tie goes up, so 45 gives 90 while 44 gives 0. Results lie within one positive turn: -100
    // is nearest to -90, which is stored as 270.
    const struct {
        double rotation, expected;
    } cases[] = {{100, 90}, {44, 0}, {45, 90}, {-100, 270}, {190, 180}, {0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rotation);
        files[0]->GetCurrentSetting()->GetDescription()->Rotation = c.rotation;
        ASSERT_GT(files[0]->Write(), 0u);
        ASSERT_EQ(flow->ModifySelectedFiles({files[0]}, kOrientationPart, 19, -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, 3),
                  0);
        // Any whole number of turns counts as no reading, hence the remainder and not a plain
        // comparison with zero.
        EXPECT_EQ(std::fmod(files[0]->GetCameraHorizon(), 360.0), 0.0) << "no horizon reading";
        EXPECT_DOUBLE_EQ(Reopened(files[0])->GetCurrentSetting()->GetDescription()->Rotation, c.expected);
    }
}

TEST_F(BatchTest, FilesThatCannotBeChangedAreSkippedOrLeftAlone)
{
    // A file of the partner back's kind is neither changed nor listed.
    auto partner = std::make_shared<CRawImageFile>(CFileSpec((folder / "absent.fff").c_str(), false), true,
                                                   CRawImageFile::kKindPartnerBack);
    // A file that cannot be written is listed as skipped.
    std::filesystem::permissions(files[1]->GetFileSpec().GetFullPath(), std::filesystem::perms::owner_read);
    correction.USMAmount = 12;
    std::vector<CFileSpec> skipped;
    gDebugManager->ClearLogLines();
    // The unusable entries come first, so the batch has to pass over the null and the partner file
    // to reach the read-only one.
    const int16_t result = flow->ModifySelectedFiles({nullptr, partner, files[1]}, kUSMPart, 8, -1, nullptr, nullptr,
                                                     nullptr, nullptr, &skipped, 3);
    // Restored before the checks, because a failing ASSERT leaves the test at once and would leave
    // the file read-only.
    std::filesystem::permissions(files[1]->GetFileSpec().GetFullPath(), std::filesystem::perms::owner_all);
    EXPECT_TRUE(lgtest::LogContains("Null ptr handed to ModifySelectedFiles"));
    // Root may write despite the permission bits, so the skip can only be expected of an ordinary
    // user.
    if (geteuid() != 0) {
        EXPECT_EQ(result, -1);
        // Exactly one entry: neither the null nor the partner file may be listed. The ASSERT also
        // guards the index below.
        ASSERT_EQ(skipped.size(), 1u);
        EXPECT_EQ(skipped[0], files[1]->GetFileSpec());
    }
    EXPECT_EQ(flow->ModifySelectedFiles({}, kUSMPart, 8, -1, nullptr, nullptr, nullptr, nullptr, nullptr, 3), -1);
}

TEST_F(BatchTest, NamesFromTheHandlerWithTheirUndo)
{
    // A token list of one literal element names every file "Renamed".
    CExportNameHandler names;
    names.fTokens = {"Renamed"};
    CRawImageUndoList undo;
    const std::string original = files[0]->GetFileSpec().GetFullPath();
    ASSERT_EQ(flow->ModifySelectedFiles({files[0]}, 0, 8, -1, nullptr, nullptr, &names, &undo, nullptr, 3), 0);
    // The browser adds the extension and gives the file object its new spec, so the object held by
    // the test follows the rename.
    EXPECT_EQ(files[0]->GetFileSpec().GetFullPath(), (folder / "captures/Renamed.fff"));
    EXPECT_TRUE(std::filesystem::exists(folder / "captures/Renamed.fff"));
    ASSERT_EQ(flow->UndoModifications(undo, nullptr), 0);
    EXPECT_EQ(files[0]->GetFileSpec().GetFullPath(), original);
    // A failed rename: later renames of the batch are asked with the first flag clear.
    batch.failRenames = true;
    // The successful renames above have left their flags here; only those of the failing batch are
    // to be compared.
    batch.firstFlags.clear();
    EXPECT_EQ(flow->ModifySelectedFiles({files[1], files[2]}, 0, 8, -1, nullptr, nullptr, &names, nullptr, nullptr, 3),
              -1);
    // Two entries also show that the batch goes on to the second file after the first rename
    // failed.
    EXPECT_EQ(batch.firstFlags, (std::vector<bool>{true, false}));
}

TEST_F(BatchTest, ToolDifferencesOfTheSelection)
{
    batch.first = 0;
    batch.last = 2;
    for (auto& file : files)
        file->SetSelected(true);
    // Tool bits are a numbering of their own and must not be mixed with the part masks at the top.
    constexpr uint32_t kColourTool = 1u << 0, kSharpeningTool = 1u << 6;
    EXPECT_EQ(flow->GetToolDifferences(kColourTool | kSharpeningTool), 0u);
    // Changed in memory only; the comparison sees it without a write.
    Current(files[1])->USMAmount = 25;
    EXPECT_EQ(flow->GetToolDifferences(kColourTool | kSharpeningTool), kSharpeningTool);
    // The file still lies inside the range 0 to 2, so its own selected flag must be what excludes
    // it.
    files[1]->SetSelected(false);
    EXPECT_EQ(flow->GetToolDifferences(kColourTool | kSharpeningTool), 0u) << "only selected files count";
    // The selected files still agree with each other; the colour tool is reported because they now
    // differ from the flow's correction.
    correction.Saturation = 20;
    EXPECT_EQ(flow->GetToolDifferences(kColourTool | kSharpeningTool), kColourTool);
}

TEST_F(BatchTest, StoringAndAppendingTheCurrentSetting)
{
    const CFileSpec current = flow->GetCurrentFile();
    ASSERT_EQ(current, files[2]->GetFileSpec());
    const int32_t count = files[2]->GetSettingCount();
    correction.USMAmount = 64;
    // Storing overwrites the current entry, so the count stays; appending below keeps the 64 and
    // adds the 65 as a new current entry.
    ASSERT_EQ(flow->StoreCurrentSettingInCurrentFile(), 0);
    EXPECT_EQ(Reopened(files[2])->GetSettingCount(), count) << "replaced, not added";
    EXPECT_EQ(Current(Reopened(files[2]))->USMAmount, 64);
    correction.USMAmount = 65;
    ASSERT_EQ(flow->AppendCurrentSettingToCurrentFile(), 0);
    EXPECT_EQ(Reopened(files[2])->GetSettingCount(), count + 1);
    EXPECT_EQ(Current(Reopened(files[2]))->USMAmount, 65);
    // Without a current image there is no file to store into, and the call has to fail.
    flow->ClearCurrentImage();
    EXPECT_EQ(flow->StoreCurrentSettingInCurrentFile(), -1);
}
