/*
 * Exercises a capture flow end to end through fixtures: shots are taken into a temporary capture
 * folder, then settings are added, selected and removed, files are deleted, and lenses are looked
 * up. Nearly every test starts with a capture, because the calls under test work on the image that
 * capture leaves current. The flow, the browser it asks for files and the folder on disk share
 * state, so checks often compare two of them, such as the selected index with the entries stored
 * in the file. The fixtures extend a common one whose setup has to run before they touch the flow.
 */
#include "capture/CaptureFlow.h"

#include "camera/catalogues/CatalogueData.h"
#include "core/records/RawDescription.h"

#include "core/rawfile/RawImageFileController.h"
#include "core/records/HistoryEntry.h"
#include "core/records/ImageSetting.h"

#include "CaptureFlowFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using lgtest::CaptureFixture;

// One notification, with the path copied out as text so that it can be compared after the callback
// has returned.
struct sHeard {
    int32_t event;
    std::string path;
};

// The user pointer has to be the address of a vector of sHeard, as registered in SetUp, since the
// cast is unchecked.
void Listen(int32_t event, const CFileSpec& file, const CFileSpec*, void*, void* user)
{
    static_cast<std::vector<sHeard>*>(user)->push_back({event, file.GetFullPath()});
}

// A setting of the current correction with another colour temperature.
std::unique_ptr<CImageSetting> SettingAt(int32_t kelvin)
{
    auto correction = std::make_unique<CImageCorrection>();
    correction->ColorTemperature = kelvin;
    auto setting = std::make_unique<CImageSetting>(std::move(correction), std::make_unique<CImageDescription>());
    setting->SetName(std::to_string(kelvin) + " K");
    return setting;
}

// Puts a real controller between the flow and the files and records what it announces. Tests may
// clear the vector, but it has to stay at the same address because the controller holds a pointer
// to it.
struct SettingsFixture : CaptureFixture {
    CRawImageFileController controller{nullptr};
    std::vector<sHeard> heard;

    void SetUp() override
    {
        CaptureFixture::SetUp();
        controller.AddListener(Listen, &heard);
        flow->SetRawFileController(&controller);
    }
    // The flow listens to the controller: it goes first.
    void TearDown() override { flow.reset(); }

    // A shown capture with `extra` more settings stored (each selected): extra + 1 entries.
    void CaptureWithSettings(int extra)
    {
        bool shown = false;
        // A failed ASSERT here leaves only this helper, not the calling test, so later checks in
        // the test still run.
        ASSERT_EQ(flow->Capture(CCaptureFlow::kSingleShot, &shown), 0);
        ASSERT_TRUE(shown);
        for (int i = 0; i < extra; ++i) {
            // With extra = 3 this stores 3000, 4000 and 5000 K, so each added entry differs from
            // the one before it.
            std::unique_ptr<CImageSetting> s = SettingAt(3000 + 1000 * i);
            ASSERT_EQ(flow->AddSettingToFile(flow->GetCurrentFile(), *s, true, nullptr), 0);
        }
        // The capture itself supplies entry 0. With extra = 3 there are four entries, at indices 0
        // to 3, and the last one is selected.
        ASSERT_EQ(flow->GetCurrentSettingCount(), extra + 1);
    }
};

// The selection has to follow its entry when the list shrinks: removing index 0 while 2 is
// selected gives 1, removing 3 leaves 2, and removing 2 itself gives -1, meaning none is selected.
TEST_F(SettingsFixture, RemovingAnEntryMovesTheSelectedIndex)
{
    struct Case {
        const char* name;
        int32_t selected;
        int32_t removed;
        int32_t after;
    };
    const Case cases[] = {
        {"the selected entry", 2, 2, -1},
        {"an earlier entry", 2, 0, 1},
        {"a later entry", 2, 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case restores four entries, so one removal cannot shift the
        // indices of the next case.
        CaptureWithSettings(3);
        flow->SetCurrentSettingIndex(c.selected);
        EXPECT_EQ(flow->RemoveSetting(c.removed), kVarOK);
        EXPECT_EQ(flow->GetCurrentSettingIndex(), c.after);
        EXPECT_EQ(flow->GetCurrentSettingCount(), 3) << "the list in the file lost the entry";
    }
    // An index past the end changes nothing.
    flow->SetCurrentSettingIndex(1);
    // The last case left three entries, so valid indices are 0 to 2 and the selection at 1 must
    // survive the refused call.
    EXPECT_EQ(flow->RemoveSetting(7), kVarERROR);
    EXPECT_EQ(flow->GetCurrentSettingIndex(), 1);
    EXPECT_EQ(flow->GetCurrentSettingCount(), 3);
    // Index 0 was valid until now, so the refusal that follows comes from the missing image and
    // not from the range.
    flow->ClearCurrentImage();
    EXPECT_EQ(flow->RemoveSetting(0), kVarERROR) << "no current image";
}

// Separates two effects of adding a setting: which entry is selected, and whether the current
// setting changed enough to need a new preview.
TEST_F(SettingsFixture, AnEqualDatedSettingIsSelectedWithoutRenderingAgain)
{
    browser.keepFiles = true;
    CaptureWithSettings(1);
    std::shared_ptr<CRawImageFile> file = flow->GetCurrentRawImageFile(1, nullptr);
    ASSERT_NE(file, nullptr);
    std::shared_ptr<CImageSetting> current = file->GetCurrentSetting();
    ASSERT_NE(current, nullptr);
    ASSERT_NE(current->GetCreated().GetYear(), 0) << "stored settings are dated";

    // A full copy keeps the correction and the date, which makes it equal to the current setting
    // while still being stored as a further entry.
    CImageSetting same(*current);
    ASSERT_EQ(flow->AddSettingToFile(flow->GetCurrentFile(), same, true, nullptr), 0);
    EXPECT_FALSE(flow->GetLastSettingChanged()) << "equal to the dated current setting: no new preview";
    EXPECT_EQ(flow->GetCurrentSettingIndex(), 2) << "but the new entry is selected";
    // Starts at -1 so that an index the call never wrote would not pass for the expected 2.
    int32_t index = -1;
    flow->GetCurrentRawImageFile(1, &index);
    EXPECT_EQ(index, 2);

    std::unique_ptr<CImageSetting> other = SettingAt(7500);
    // This becomes entry 3, but the false argument keeps the flow's selection at 2. The working
    // correction still changes to 7500 K, so the selected index alone does not tell which values
    // are in use.
    ASSERT_EQ(flow->AddSettingToFile(flow->GetCurrentFile(), *other, false, nullptr), 0);
    EXPECT_TRUE(flow->GetLastSettingChanged());
    EXPECT_EQ(flow->GetCurrentSettingIndex(), 2) << "not selected in the flow";
    ASSERT_NE(flow->GetCurrentSetting(), nullptr);
    EXPECT_EQ(flow->GetCurrentSetting()->GetCorrection()->ColorTemperature, 7500)
        << "the working copy follows the file's current setting";
    // The entries stored through the flow are history steps of the browser's file object;
    // there is no fifth entry.
    ASSERT_TRUE(flow->HasHistoryEntry(3));
    EXPECT_EQ(flow->GetHistoryEntryText(3, false, false), flow->CopyHistoryEntry(3)->GetDisplayName(false, false));
    EXPECT_FALSE(flow->HasHistoryEntry(4));
    EXPECT_EQ(flow->GetHistoryEntryText(4, false, false), "");
}

// Listeners are told about an attempt whether or not it succeeds, so an event must not be read as
// proof that the file changed.
TEST_F(SettingsFixture, TheControllerHearsOfEveryAttempt)
{
    CaptureWithSettings(0);
    // Drops whatever the setup and the capture announced, so the sizes below count only the calls
    // made here.
    heard.clear();
    std::unique_ptr<CImageSetting> s = SettingAt(4000);
    const CFileSpec missing((folder / "captures/missing.3FR").c_str(), false);
    // No such file exists, so the call returns -1, yet one event with that path is still expected.
    EXPECT_EQ(flow->AddSettingToFile(missing, *s, true, nullptr), -1);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].event, 1);
    EXPECT_EQ(heard[0].path, missing.GetFullPath());

    EXPECT_EQ(flow->AddSettingToFile(flow->GetCurrentFile(), *s, true, nullptr), 0);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1].path, flow->GetCurrentFile().GetFullPath());
    // Removal is announced with the same event number as adding, so a listener cannot tell the two
    // apart by it.
    EXPECT_EQ(flow->RemoveSetting(0), kVarOK);
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard[2].event, 1);
}

// Taking a second picture replaces the current image, and edits to the first one would be lost
// unless the flow stores them first. The preference decides whether it does.
TEST_F(SettingsFixture, ChangedAdjustmentsAreKeptBeforeTheViewMovesOn)
{
    struct Case {
        int32_t adjustmentsFlow;
        int32_t kelvin;  // the current correction changed to this after the first capture
        int32_t settings;  // the first capture's entries afterwards
    };
    const Case cases[] = {
        {CCaptureFlow::kAdjustmentsAlways, 6100, 2},
        {CCaptureFlow::kAdjustmentsNever, 6100, 1},
        {CCaptureFlow::kAdjustmentsAlways, 0, 1},  // nothing changed: nothing to keep
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.adjustmentsFlow);
        preferences.SetAdjustmentsFlow(c.adjustmentsFlow);
        // The correction is shared by all rounds, so 6100 from an earlier row would otherwise make
        // the unchanged case look edited.
        correction.ColorTemperature = 0;
        CaptureWithSettings(0);
        // Held as a copy, because the next capture makes another file current.
        const CFileSpec first = flow->GetCurrentFile();
        if (c.kelvin != 0)
            correction.ColorTemperature = c.kelvin;
        bool shown = false;
        ASSERT_EQ(flow->Capture(CCaptureFlow::kSingleShot, &shown), 0);
        EXPECT_TRUE(shown);
        // Opens the first capture again from its path, so the count comes from what was written to
        // disk and not from an object the flow still holds.
        CRawImageFile file(first, false);
        ASSERT_TRUE(file.IsValid());
        EXPECT_EQ(file.GetSettingCount(), c.settings);
        // Entry 0 comes from the capture, so the kept adjustment is entry 1 and must hold 6100.
        if (c.settings == 2) {
            EXPECT_EQ(file.GetSetting(1)->GetCorrection()->ColorTemperature, c.kelvin);
        }
    }
}

// A browser whose main list is the files it was given; its trash is a folder beside the
// captures.
class CListingBrowser : public lgtest::CBrowser {
public:
    std::vector<CFileSpec> list;
    std::filesystem::path trash;
    std::vector<std::string> trashed;
    int fullRefreshes = 0;
    std::shared_ptr<CRawImageFile> GetRawImageFile(const CFileSpec& spec, bool flag) override
    {
        // A file that is not listed yields null even when it exists on disk, which lets a test
        // tell listed captures from stray ones.
        return std::find(list.begin(), list.end(), spec) != list.end() ? CBrowser::GetRawImageFile(spec, flag)
                                                                       : nullptr;
    }
    std::shared_ptr<CRawImageFile> GetFileAtIndex(int32_t index) override
    {
        // The negative check has to come before the cast, since -1 as a size_t would be a huge
        // index. Each call builds a new file object.
        return index >= 0 && size_t(index) < list.size() ? std::make_shared<CRawImageFile>(list[size_t(index)], false)
                                                         : nullptr;
    }
    bool TrashFile(const CFileSpec& file) override
    {
        // The error code overload turns a failed move into a false result instead of an exception.
        // Renaming a link moves the link itself, not its target.
        std::error_code ec;
        std::filesystem::path from = file.GetFullPath();
        std::filesystem::rename(from, trash / from.filename(), ec);
        if (!ec)
            trashed.push_back(from.filename().string());
        return !ec;
    }
    // Changes only the list, while TrashFile changes only the disk. A full deletion needs both,
    // and the tests check each side.
    void RemoveFile(const CFileSpec& file) override { std::erase(list, file); }
    void RefreshFull() override { ++fullRefreshes; }
};

// Rebuilds the flow on the listing browser after the base setup, once the trash folder exists, so
// that files can be moved there.
struct DeleteFixture : CaptureFixture {
    CListingBrowser listing;
    void SetUp() override
    {
        CaptureFixture::SetUp();
        listing.keepFiles = true;
        listing.trash = folder / "trash";
        std::filesystem::create_directories(listing.trash);
        MakeFlow(&listing);
    }
    CFileSpec Take()
    {
        // EXPECT is used because ASSERT returns without a value and so cannot appear in a function
        // that returns a file.
        bool shown = false;
        EXPECT_EQ(flow->Capture(CCaptureFlow::kSingleShot, &shown), 0);
        // Captures are listed in the order taken, so the oldest is at index 0.
        listing.list.push_back(flow->GetCaptureFileSpec());
        return flow->GetCaptureFileSpec();
    }
};

// Deletion needs both a place in the browser's list and a real location inside the capture folder.
// Each path below breaks one of these conditions.
TEST_F(DeleteFixture, OnlyListedFilesOfTheCaptureFolderAreDeleted)
{
    const CFileSpec older = Take();
    const CFileSpec newer = Take();
    ASSERT_EQ(flow->GetCurrentFile(), newer);
    // Names from outside: a file beside the folder, a way out of it, a link inside it that
    // points outside, and a capture the browser does not list.
    const std::filesystem::path outside = folder / "outside.fff";
    // A copy of a real capture, so a refusal cannot be put down to unreadable content.
    std::filesystem::copy_file(older.GetFullPath(), outside);
    const std::filesystem::path link = std::filesystem::path(folder / "captures/link.fff");
    std::filesystem::create_symlink(outside, link);
    const std::filesystem::path unlisted = std::filesystem::path(folder / "captures/unlisted.fff");
    std::filesystem::copy_file(older.GetFullPath(), unlisted);
    // Starts with the capture folder's path but resolves to outside.fff beside it, so comparing
    // prefixes alone would accept it.
    const std::string escape = folder / "captures/../outside.fff";
    for (const std::string& path : {outside.string(), escape, link.string(), unlisted.string()}) {
        SCOPED_TRACE(path);
        const CFileSpec spec(path.c_str(), false);
        listing.list.push_back(spec);  // listed, or not: the name alone decides nothing
        if (path == unlisted.string())
            listing.list.pop_back();
        EXPECT_FALSE(flow->DeleteFile(spec));
        // Follows links, so for the link this also shows that its target is still there.
        EXPECT_TRUE(std::filesystem::exists(path));
        EXPECT_EQ(flow->GetCurrentFile(), newer) << "a refused name leaves the current image";
        std::erase(listing.list, spec);
    }
    EXPECT_TRUE(listing.trashed.empty());

    EXPECT_TRUE(flow->DeleteFile(newer)) << "it was the current image";
    EXPECT_FALSE(flow->HasCurrentImage());
    // The result tells whether the current image was the one deleted, so false does not mean
    // refused here: the file is trashed all the same, as the count of 2 shows. Callers have to
    // look at the file or the list to tell the two apart.
    EXPECT_FALSE(flow->DeleteFile(older)) << "not the current image";
    EXPECT_EQ(listing.trashed.size(), 2u);
    EXPECT_TRUE(listing.list.empty());
}

// Each round deletes the first listed file until the list is empty, so a file that cannot go has
// to end the loop or it would never finish.
TEST_F(DeleteFixture, DeletingTheListStopsAtAFileThatStays)
{
    Take();
    Take();
    ASSERT_TRUE(flow->DeleteAllListedFiles());
    EXPECT_EQ(listing.trashed.size(), 2u);
    EXPECT_EQ(listing.fullRefreshes, 1);

    // A first file that cannot be deleted ends the rounds (a link out of the folder).
    const std::filesystem::path outside = folder / "outside.fff";
    std::ofstream(outside) << "x";
    const std::filesystem::path link = std::filesystem::path(folder / "captures/link.fff");
    std::filesystem::create_symlink(outside, link);
    // Take also appends to the list, but the assignment then replaces it, leaving exactly the link
    // first and the new capture second.
    listing.list = {CFileSpec(link.c_str(), false), Take()};
    EXPECT_FALSE(flow->DeleteAllListedFiles());
    // The link blocks at the front, so the capture behind it is not reached and both stay listed.
    EXPECT_EQ(listing.list.size(), 2u);
    // One refresh from the successful run and one from this run, so the browser is refreshed even
    // when deletion stops early.
    EXPECT_EQ(listing.fullRefreshes, 2);
    EXPECT_TRUE(std::filesystem::exists(outside));
}

TEST_F(CaptureFixture, ALensIsKnownOnlyFromTheCurrentImagesLensCodes)
{
    // 7 marks untouched outputs: an unknown lens must leave the caller's values as they were.
    int32_t lens = 7, aperture = 7;
    EXPECT_FALSE(flow->IsLensKnown(lens, aperture)) << "no current image";
    bool shown = false;
    ASSERT_EQ(flow->Capture(CCaptureFlow::kSingleShot, &shown), 0);
    ASSERT_TRUE(flow->HasCurrentImage());
    EXPECT_FALSE(flow->IsLensKnown(lens, aperture)) << "the test camera records no lens codes";
    EXPECT_EQ(lens, 7);
}

// By camera family: 64 names its lens by maker-note value 74 (an index of the manual lens
// table), 65 and 68 report it unless their exposure record says none is attached.
TEST(CaptureFlowLens, ALensWithoutCodesIsKnownByCameraFamily)
{
    sCatalogueData catalogue;
    // Index 5 is the one entry added to the table, so for family 64 the value 5 is known and 6 is
    // not.
    catalogue.manualLenses[5] = sLensTableEntry{};
    enum eRecord { kNoRecord, kNamesALens, kNamesNoLens };
    struct sRow {
        int32_t family;
        int32_t value74;
        eRecord record;
        bool known;
        int32_t lens;
    };
    // A 7 in the last column means the output was left alone. Family 65 with value 5 gives -1, not
    // 5, because a lens it reports carries no table index. Families 66 and 67 stay unknown even
    // with a valid index or a record that names a lens.
    const sRow rows[] = {
        {64, 5, kNoRecord, true, 5},       {64, 6, kNoRecord, false, 7},    {64, 255, kNoRecord, false, 7},
        {64, 33, kNoRecord, false, 7},     {64, -1, kNoRecord, false, 7},   {65, 5, kNoRecord, true, -1},
        {65, 255, kNamesALens, true, -1},  {65, 255, kNamesNoLens, false, 7}, {68, 255, kNamesALens, true, -1},
        {68, 255, kNamesNoLens, false, 7}, {66, 5, kNoRecord, false, 7},    {67, 5, kNamesALens, false, 7},
    };
    for (const sRow& r : rows) {
        sRawDescription description;
        description.backModel = r.family;
        if (r.record != kNoRecord) {
            // For kNamesNoLens the record is present but the two bytes set below keep their
            // defaults, which is what separates it from having no record at all.
            description.hasExposureRecord = true;
            if (r.record == kNamesALens) {
                description.exposureRecord[13] = 80;  // a focal-length code
                description.exposureRecord[22] = 3;   // a lens kind
            }
        }
        int32_t lens = 7, aperture = 7;
        // This overload takes all its input as arguments, so the table runs without a flow, a
        // capture or a camera.
        EXPECT_EQ(CCaptureFlow::IsLensKnown(description, r.value74, catalogue, lens, aperture), r.known)
            << r.family << " " << r.value74 << " " << r.record;
        EXPECT_EQ(lens, r.lens) << r.family << " " << r.value74 << " " << r.record;
        // The aperture is -1 for every known row, including family 64, where the lens itself is 5.
        EXPECT_EQ(aperture, r.known ? -1 : 7) << r.family << " " << r.value74 << " " << r.record;
    }
}

TEST_F(CaptureFixture, ALensOfAFamilyThatReportsItIsKnownFromTheCapture)
{
    // Installed before the capture so that the header of the captured file already carries 65,
    // which the flow then takes as the back model.
    proxy.editHeader = [](CRawTiffHeader& header) { header.SetIntegerTag(kMakerNoteIfd, 18, 65, TiffTags::kTypeLong); };
    bool shown = false;
    ASSERT_EQ(flow->Capture(CCaptureFlow::kSingleShot, &shown), 0);
    int32_t lens = 7, aperture = 7;
    EXPECT_TRUE(flow->IsLensKnown(lens, aperture)) << "back model 65 without an exposure record";
    // The same result as the table row for family 65 without a record, now reached through the
    // current image.
    EXPECT_EQ(lens, -1);
    EXPECT_EQ(aperture, -1);
}

}  // namespace
