// The save work item: its defaults, its three parallel source lists, replaced sources, and
// the destination stream it owns.

#include "capture/TaskContextSaveFrom3f.h"

#include "core/foundation/Stream.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// A stream that reports when it is deleted.
class CCountingStream : public CStream {
public:
    explicit CCountingStream(int& deletions) : deletions_(deletions) {}
    // The count goes up in the destructor, so a test can tell when the stream is destroyed, and a
    // second deletion would show as one too many.
    ~CCountingStream() override { ++deletions_; }
    void ReadBytes(void*, size_t) override {}
    int32_t WriteBytes(const void*, size_t) override { return 0; }
    void SetPosition(uint64_t) override {}
    uint64_t GetPosition() override { return 0; }
    void Flush() override {}
    uint64_t GetSize() override { return 0; }
    void SetSize(uint64_t) override {}

private:
    // Refers to the test's own counter, which must be declared before the item that holds the
    // stream so that it is still alive when the destructor writes to it.
    int& deletions_;
};

// Builds an item with one source and a null setting; the closing 5 and 9 are read back below as
// fHistoryKind and fBatchKey.
std::unique_ptr<CTaskContextSaveFrom3f> Item(std::unique_ptr<CStream> stream = nullptr)
{
    return std::make_unique<CTaskContextSaveFrom3f>(CFileSpec("/raw/a.3fr", true), CFileSpec("/out/a.tif", false),
                                                    std::move(stream), std::shared_ptr<CImageSetting>(), true, false,
                                                    false, true, false, nullptr, 5, 9);
}

TEST(TaskContextSaveFrom3f, FreshItemDefaults)
{
    auto item = Item();
    EXPECT_EQ(item->fKind, 4);
    EXPECT_EQ(item->fQuality, -1);
    EXPECT_TRUE(item->fTemporarySources.empty());
    // Index 0 is a valid source here although the temporary list is empty, so the lookup has to
    // cope with an index that has no entry.
    EXPECT_FALSE(item->IsTemporarySource(0));
    EXPECT_FALSE(item->fCompletion);
    EXPECT_TRUE(item->fOpenStream);
    EXPECT_FALSE(item->fKeepStream);
    EXPECT_FALSE(item->fPlatformImage);
    EXPECT_EQ(item->fStream, nullptr);
    EXPECT_EQ(item->fPreviewBuffer, nullptr);
    EXPECT_EQ(item->fOutputPreset.fPPI, 300);
    EXPECT_EQ(item->fHistoryKind, 5);
    EXPECT_EQ(item->fBatchKey, 9);
    EXPECT_TRUE(item->fExportCrop);
    EXPECT_TRUE(item->fRecordHistory);
    EXPECT_EQ(item->GetFileSpec().GetFullPath(), "/out/a.tif");
    EXPECT_EQ(item->GetSourceCount(), 1);
}

TEST(TaskContextSaveFrom3f, SourcesReplacedWithinRangeOnly)
{
    auto item = Item();
    item->AddSource(CFileSpec("/raw/b.3fr", true), std::shared_ptr<CImageSetting>());
    ASSERT_EQ(item->GetSourceCount(), 2);
    // The null setting still takes an entry, which keeps the three lists aligned by index.
    EXPECT_EQ(item->fSettings.size(), 2u);
    EXPECT_EQ(item->fGivenSources.size(), 2u);

    // With two sources the valid indices are 0 and 1, so this tries far past the end, just past
    // the end, and below zero.
    for (int32_t index : {5, 2, -1})
        item->ReplaceSource(index, CFileSpec("/tmp/copy.3fr", false), true);
    EXPECT_TRUE(item->fTemporarySources.empty());
    EXPECT_EQ(item->GetSource(0).GetFullPath(), "/raw/a.3fr");
    EXPECT_EQ(item->GetSource(1).GetFullPath(), "/raw/b.3fr");
    EXPECT_TRUE(item->GetSource(5).GetFullPath().empty());

    item->ReplaceSource(1, CFileSpec("/tmp/copy.3fr", false), true);
    EXPECT_EQ(item->GetSource(1).GetFullPath(), "/tmp/copy.3fr");
    // The given list keeps the original path after GetSource has moved on to the copy.
    EXPECT_EQ(item->fGivenSources[1].GetFullPath(), "/raw/b.3fr");
    EXPECT_TRUE(item->IsTemporarySource(1));
    EXPECT_FALSE(item->IsTemporarySource(0));
}

TEST(TaskContextSaveFrom3f, StreamIsClosedOnce)
{
    int deletions = 0;
    auto item = Item(std::make_unique<CCountingStream>(deletions));
    // The stream is destroyed here and the pointer left null, so the reset below finds nothing to
    // delete and the count stays at 1.
    item->ReleaseStream();
    EXPECT_EQ(deletions, 1);
    EXPECT_EQ(item->fStream, nullptr);
    item.reset();
    EXPECT_EQ(deletions, 1);

    // Still held: the work item closes it when it goes.
    Item(std::make_unique<CCountingStream>(deletions)).reset();
    // The counter carries on from 1, so 2 means exactly one more deletion.
    EXPECT_EQ(deletions, 2);
}

TEST(TaskContextSaveFrom3f, ClearSettingsDropsSettingsAndPreview)
{
    auto item = Item();
    // A fresh item's preview is already null, so without this buffer the null check below would
    // prove nothing.
    item->fPreviewBuffer = std::make_unique<uint16_t[]>(12);
    item->ClearSettings();
    EXPECT_TRUE(item->fSettings.empty());
    EXPECT_EQ(item->fPreviewBuffer, nullptr);
    // The source outlives its setting, so after ClearSettings a valid source index no longer has
    // an entry in fSettings.
    EXPECT_EQ(item->GetSourceCount(), 1);
}

}  // namespace
