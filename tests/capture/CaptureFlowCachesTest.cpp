#include "capture/CaptureFlow.h"

#include "camera/device/RawImageInterpreter.h"
#include "camera/device/RawVideoCodec.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/TaskManager.h"
#include "core/rawfile/RawVideoFile.h"
#include "core/rawimage/RawImageFileServices.h"
#include "core/records/RawDescription.h"

#include "CaptureFlowFixture.h"
#include "support/DebugKeys.h"
#include "support/TestLog.h"
#include "rawfile/RawVideoRecording.h"

#include <gtest/gtest.h>

#include <numeric>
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

/// The frame previews of the video layer: every value the sum of the frame's samples, so a
/// preview tells which frame it came from.
class CSummingFrames : public CVideoFrameService {
public:
    mutable int previews = 0;
    bool AddPreview(const uint16_t* frame, uint16_t* preview, const CXPoint& frameSize, const CXPoint& previewSize,
                    const CXRect&) const override
    {
        ++previews;
        const uint16_t sum = FrameSum(frame, size_t(frameSize.x) * size_t(frameSize.y));
        std::fill(preview, preview + size_t(previewSize.x) * size_t(previewSize.y) * 3, sum);
        return true;
    }
    double GetMaskedAreaBlackSd(const uint16_t*, const CXRect*, int32_t, const CXRect&, int32_t) const override
    {
        return -1;
    }
    static uint16_t FrameSum(const uint16_t* frame, size_t count)
    {
        return uint16_t(std::accumulate(frame, frame + count, 0u));
    }
};

struct VideoFixture : CaptureFixture {
    std::shared_ptr<CSummingFrames> frames = std::make_shared<CSummingFrames>();
    std::string path;
    void SetUp() override
    {
        CaptureFixture::SetUp();
        CameraDevice::RegisterRawImageInterpreter();
        CameraDevice::RegisterRawVideoCodec();
        SetVideoFrameService(frames);
        RawVideoTest::sRecording recording;
        recording.frames = 4;
        recording.blockNumbers = {0};
        path = folder / "clip.3FV";
        RawVideoTest::WriteBytes(path, RawVideoTest::Recording(recording));
    }
    void TearDown() override { SetVideoFrameService(nullptr); }
    /// The sum the preview of the frame carries, from the container's own decoding.
    uint16_t SumOfFrame(int32_t frame)
    {
        CRawVideoFile video(CFileSpec(path.c_str(), false));
        std::vector<uint16_t> samples(64 * 32);
        EXPECT_EQ(video.ReadFrame(samples.data(), frame), 0);
        return CSummingFrames::FrameSum(samples.data(), samples.size());
    }
    /// The cached preview under the key: its size and its first value (0 when absent).
    uint16_t Cached(const std::string& key, uint32_t& width, uint32_t& height)
    {
        std::shared_ptr<CImageCacheItem<unsigned short>> item = flow->GetRawPreviewCache()->GetItem(key);
        width = height = 0;
        if (item == nullptr)
            return 0;
        width = item->width;
        height = item->height;
        return item->buffer != nullptr ? item->buffer[0] : 0;
    }
};

// Each frame of a raw video shown gets its own decoded preview in the raw preview cache, under
// the frame's key; a frame cached once is not decoded again, and the file's description
// follows the frame it shows.
TEST_F(VideoFixture, EachFrameShownHasItsOwnPreview)
{
    ASSERT_NE(SumOfFrame(1), SumOfFrame(3)) << "the recording's frames differ";
    const CFileSpec spec(path.c_str(), false);
    auto file = std::make_shared<CRawImageFile>(spec, false);
    ASSERT_EQ(file->GetKind(), CRawImageFile::kKindRawVideo);
    const struct {
        int32_t frame;
        const char* key;
        int32_t shown;       // the frame the file selects
        int32_t recorded;    // the flow's frame index afterwards
    } cases[] = {
        {3, "Frame:3", 3, 3},
        {1, "Frame:1", 1, 1},
        {-1, "", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        flow->CacheVideoFramePreview(c.frame, c.frame == 3 ? file : nullptr);
        EXPECT_EQ(file->GetFrameIndex(), c.shown);
        EXPECT_EQ(flow->GetCurrentParams().fFrameIndex, c.recorded);
        uint32_t w = 0, h = 0;
        EXPECT_EQ(Cached(path + c.key, w, h), SumOfFrame(c.shown));
        // A quarter of the test writer's 56 x 24 crop.
        EXPECT_EQ(w, 14u);
        EXPECT_EQ(h, 6u);
        ASSERT_NE(file->GetRawDescription(), nullptr);
        EXPECT_EQ(file->GetBufferedFrame(), c.shown);
    }
    EXPECT_EQ(flow->GetRawPreviewCache()->GetItem(path + "Frame:0"), nullptr)
        << "frame -1 is kept under the plain path";
    const int decoded = frames->previews;
    flow->CacheVideoFramePreview(3, nullptr);
    EXPECT_EQ(frames->previews, decoded + 1) << "frame 3 is decoded again for its description";
    EXPECT_EQ(file->GetBufferedFrame(), 3);
    flow->CacheVideoFramePreview(3, nullptr);
    EXPECT_EQ(frames->previews, decoded + 1) << "staying on a cached frame decodes nothing";

    // The compare image keeps its own frame and file.
    flow->CacheCompareVideoFramePreview(2, file);
    EXPECT_EQ(flow->GetCurrentParams().fFrameIndex, 3);
    uint32_t w = 0, h = 0;
    EXPECT_EQ(Cached(path + "Frame:2", w, h), SumOfFrame(2));

    // Under the debug key nothing is cached; the frame is only recorded.
    lgtest::ScopedKey noCache("VideoNoadd2Cache", 1);
    flow->CacheVideoFramePreview(0, nullptr);
    EXPECT_EQ(flow->GetRawPreviewCache()->GetItem(path + "Frame:0"), nullptr);
    EXPECT_EQ(flow->GetCurrentParams().fFrameIndex, 0);
}

// Showing a raw video as the current image shows the frame its record names (frame 0 when that
// lies beyond the video), with that frame's preview; the flow tells how many frames the
// current and the compare image have.
TEST_F(VideoFixture, ARawVideoIsShownAtItsFrame)
{
    const CFileSpec spec(path.c_str(), false);
    EXPECT_EQ(flow->GetFrameCount(false), 0) << "no current image";
    const struct {
        int32_t asked, shown;
    } cases[] = {{2, 2}, {9, 0}, {-1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        flow->ClearCurrentImage();
        flow->GetRawPreviewCache()->RemoveAllExcept({});
        flow->SetFrameIndex(c.asked, false);
        bool supported = false;
        ASSERT_TRUE(flow->LoadCurrentImage(spec, &supported, -1, true, true, true)) << lgtest::LogText();
        EXPECT_EQ(flow->GetCurrentParams().fFrameIndex, c.shown);
        uint32_t w = 0, h = 0;
        EXPECT_EQ(Cached(spec.GetFrameKey(c.shown), w, h), SumOfFrame(c.shown));
        EXPECT_TRUE(flow->GetPreviewValid());
        EXPECT_EQ(flow->GetPreviewWidth(), int32_t(w));
        EXPECT_EQ(flow->GetPreviewHeight(), int32_t(h));
    }
    EXPECT_EQ(flow->GetFrameCount(false), 0) << "a file the browser does not hold";
    browser.keepFiles = true;
    EXPECT_EQ(flow->GetFrameCount(false), 4);
    EXPECT_EQ(flow->GetFrameCount(true), 0) << "no compare image";
    ASSERT_EQ(flow->SetCompareImage(spec, true), kVarOK);
    EXPECT_EQ(flow->GetFrameCount(true), 4);
}

TEST_F(CaptureFixture, AWrittenRawFileFromTheCaptureManagerIsAnnounced)
{
    const CFileSpec file((folder / "captures/Deferred.3FR").c_str(), false);
    flow->GetWriteSink()->RawFileWritten(file);
    EXPECT_EQ(delegate->written, (std::vector<std::string>{file.GetFullPath()}));
}

}  // namespace
