// The undo records of file changes: a state made for a real raw file and for files that fail
// their contents check, and a list that owns its states.

#include "core/rawimage/RawImageUndo.h"

#include "RawImageFileFixture.h"
#include "core/foundation/StreamFactory.h"
#include "core/metadata/XMPData.h"
#include "core/rawimage/RawImageFile.h"
#include "core/records/ImageSetting.h"
#include "support/Files.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <memory>

using namespace RawImageTest;

namespace {

// InitStreamFactory runs before each test body because the bodies open files through
// CRawImageFile, and each test gets a fixture object with its own folder_.
class RawImageUndoTest : public ::testing::Test {
protected:
    void SetUp() override { InitStreamFactory(); }
    lgtest::TempFolder folder_;
};

// These are the values of a state that holds no change. Indexes and the rating use -1, which
// leaves 0 free as a real value: the list test stores a rating of 0.
void ExpectDefaults(const CRawImageUndoState& s)
{
    EXPECT_EQ(s.FileSpec.GetFullPath(), "");
    EXPECT_EQ(s.SelectedIndex, -1);
    EXPECT_EQ(s.AddedIndex, -1);
    EXPECT_EQ(s.RemovedIndex, -1);
    EXPECT_EQ(s.Setting, nullptr);
    EXPECT_EQ(s.XMPData, nullptr);
    EXPECT_EQ(s.OldName, "");
    EXPECT_EQ(s.Rating, -1);
}

TEST_F(RawImageUndoTest, StateOfARawFileNamesItAndItsCurrentSetting)
{
    const std::string path = folder_ / "a.3fr";
    ASSERT_TRUE(WriteMetadataFile(path, true));
    CRawImageFile file(CFileSpec(path.c_str(), CFileSpec::kReadOnly), false);
    CRawImageUndoState state(&file);
    EXPECT_EQ(state.FileSpec.GetFullPath(), path);
    // The expected index is asked of the file itself, so the test doesn't depend on which setting
    // the file writer makes current. Building a state only notes the selection; the added index
    // and the rating stay at -1.
    EXPECT_EQ(state.SelectedIndex, file.GetCurrentSettingIndex());
    EXPECT_EQ(state.AddedIndex, -1);
    EXPECT_EQ(state.Rating, -1);
}

TEST_F(RawImageUndoTest, StatesWithoutAUsableFileKeepTheDefaults)
{
    CRawImageUndoState none;
    ExpectDefaults(none);
    CRawImageUndoState nullFile(nullptr);
    ExpectDefaults(nullFile);
    const std::string path = folder_ / "not-raw.3fr";
    // The file exists and has a raw extension, so a check for a null pointer or a missing file
    // would not catch it. The state has to look at whether the file was read successfully.
    lgtest::WriteFile(path, "not a raw file at all");
    CRawImageFile file(CFileSpec(path.c_str(), CFileSpec::kReadOnly), false);
    CRawImageUndoState failed(&file);
    ExpectDefaults(failed);
}

TEST_F(RawImageUndoTest, ListOwnsItsStatesInOrder)
{
    CRawImageUndoList list;
    EXPECT_EQ(list.GetItem(0), nullptr);
    for (int i = 0; i < 3; ++i) {
        auto state = std::make_unique<CRawImageUndoState>();
        // The rating doubles as the position, which lets the loop below prove that the order of
        // Add is kept.
        state->Rating = i;
        state->Setting = std::make_shared<CImageSetting>();
        state->XMPData = std::make_unique<CXMPData>();
        list.Add(std::move(state));
    }
    // A null state is dropped instead of taking a slot, so the count stays at 3 and GetItem(3) is
    // past the end.
    list.Add(nullptr);
    ASSERT_EQ(list.GetCount(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_NE(list.GetItem(i), nullptr);
        EXPECT_EQ(list.GetItem(i)->Rating, static_cast<int32_t>(i));
    }
    EXPECT_EQ(list.GetItem(3), nullptr);  // an index equal to the count
}

}  // namespace
