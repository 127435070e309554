#include "capture/CaptureFlow.h"

#include "core/foundation/TaskManager.h"

#include "CaptureFlowFixture.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using lgtest::CaptureFixture;

TEST_F(CaptureFixture, ReadRawRunsOnceAndFillsTheImageCache)
{
    bool shown = false;
    ASSERT_EQ(flow->Capture(CCaptureFlow::kSingleShot, &shown), 0);
    const CFileSpec file = flow->GetCurrentFile();
    EXPECT_FALSE(flow->LaunchRawRead(CFileSpec(), false)) << "an empty path starts nothing";

    EXPECT_FALSE(flow->LaunchRawRead(file, false)) << "not cached yet: the read starts";
    EXPECT_TRUE(flow->IsRawReadPending(file));
    EXPECT_FALSE(flow->LaunchRawRead(file, false)) << "a second call while it is pending";
    CTaskManager* tasks = flow->GetTaskManager();
    EXPECT_EQ(tasks->GetClientTasks(CTaskManager::kImageFileReaderKind, false).size(), 1u)
        << "no second task for the same file";

    // The reply reaches the flow through the task polls of the main thread.
    tasks->WaitForClientTasksOfKind(CTaskManager::kImageFileReaderKind);
    flow->ProcessTasks();
    EXPECT_FALSE(flow->IsRawReadPending(file));
    auto item = flow->GetImageCache()->GetItem(file.GetFrameKey(-1));
    ASSERT_NE(item, nullptr) << "the raw samples are cached under the plain path";
    EXPECT_EQ(item->width, 96u);
    EXPECT_EQ(item->height, 64u);
    EXPECT_TRUE(flow->LaunchRawRead(file, false)) << "cached: nothing to read";
}

TEST_F(CaptureFixture, RawPreviewsAreKeptUnderTheirFrameKeys)
{
    bool shown = false;
    ASSERT_EQ(flow->Capture(CCaptureFlow::kSingleShot, &shown), 0);
    const CFileSpec file = flow->GetCurrentFile();
    uint32_t w = 0, h = 0;
    int32_t value = 0;
    // The shown capture's preview went into the cache under the plain path.
    ASSERT_TRUE(flow->GetFromRawPreviewCache(file, w, h, nullptr, 0, &value, false));
    EXPECT_GT(w, 0u);
    EXPECT_EQ(value, 1);

    // A frame of a raw video has a key of its own.
    flow->SetFrameIndex(2, false);
    EXPECT_FALSE(flow->GetFromRawPreviewCache(file, w, h, nullptr, 0, &value, false));
    EXPECT_EQ(w, 0u);
    std::vector<uint16_t> pixels(4 * 3 * 3, 700);
    flow->PutRawPreview(file, 4, 3, pixels.data(), 5, false);
    EXPECT_TRUE(flow->GetRawPreviewCache()->HasItem(file.GetFullPath() + "Frame:2"));
    std::vector<uint16_t> out(pixels.size(), 0);
    ASSERT_TRUE(flow->GetFromRawPreviewCache(file, w, h, out.data(), out.size() * 2, &value, false));
    EXPECT_EQ(out, pixels);
    EXPECT_EQ(value, 5);
    flow->SetFrameIndex(-1, false);

    // A file only the browser holds: its stored preview is read into the cache.
    browser.keepFiles = true;
    const std::string other = folder / "captures/Other.3FR";
    std::filesystem::copy_file(file.GetFullPath(), other);
    const CFileSpec otherSpec(other.c_str(), false);
    EXPECT_FALSE(flow->GetRawPreviewCache()->HasItem(other));
    EXPECT_TRUE(flow->FillRawPreviewCache(otherSpec, false));
    EXPECT_TRUE(flow->GetRawPreviewCache()->HasItem(other));
    browser.keepFiles = false;
    EXPECT_FALSE(flow->FillRawPreviewCache(CFileSpec((folder / "captures/none.3FR").c_str(), false), false));
}

TEST_F(CaptureFixture, AWrittenRawFileFromTheCaptureManagerIsAnnounced)
{
    const CFileSpec file((folder / "captures/Deferred.3FR").c_str(), false);
    flow->GetWriteSink()->RawFileWritten(file);
    EXPECT_EQ(delegate->written, (std::vector<std::string>{file.GetFullPath()}));
}

}  // namespace
