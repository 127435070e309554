// Instant previews of captures through the camera: the white balance and the last-preview
// ids a picture header sets, the preview the raw buffer hands to the preview callback (its
// size, turn, pixels and kind), the fetcher's previews shown one by one or all at once, and
// the preview the raw buffer builds while a capture is saved.
#include "CameraFixture.h"
#include "FetcherCaptures.h"

#include "camera/control/CameraProxyHelper.h"
#include "camera/control/CaptureFetcher.h"
#include "camera/control/CaptureManager.h"
#include "camera/control/PreviewHolder.h"
#include "core/foundation/TaskManagerMac.h"
#include "core/image/RawImageBuffer.h"
#include "support/DebugKeys.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// One invocation of the preview callback as it arrived. The -1 defaults are values no real preview
// here carries, so a field that was never filled stands out.
struct sCall {
    int32_t width = -1, height = -1, kind = -1, imageId = -1;
    std::vector<uint16_t> pixels;
};
// Record has no test object to write to, so its calls collect here for the whole file. SetUp
// empties the list, and a test that counts calls per case clears it again before each one.
std::vector<sCall> gCalls;

void Record(int32_t w, int32_t h, int32_t, int32_t, uint16_t* pixels, uintptr_t, const sCameraPreviewHeader* header,
            int32_t kind)
{
    // A null header is recorded as imageId -1 instead of being dereferenced.
    sCall call{w, h, kind, header != nullptr ? header->imageID : -1, {}};
    // The samples are copied, so later comparisons do not depend on the buffer staying alive after
    // the callback returns. The length is three 16-bit samples per pixel: a 4 x 2 preview gives
    // 24.
    if (pixels != nullptr)
        call.pixels.assign(pixels, pixels + size_t(w) * size_t(h) * 3);
    gCalls.push_back(call);
}

// The using-declarations make these CCamera members public here, so tests can preset the ids and
// the preview mode and read the gains back.
class CPreviewCamera : public lgtest::CTestCamera {
public:
    using CCamera::fCaptureRequest;
    using CCamera::fChannelGains;
    using CCamera::fLastFullPreviewId;
    using CCamera::fLastPreviewId;
};

class CHeldFetcher : public CameraControl::CCaptureFetcher {
public:
    using CCaptureFetcher::CCaptureFetcher;
    // Tasks are stopped here, before the base destructor begins taking apart the state they may be
    // using.
    ~CHeldFetcher() override { StopTasks(); }
};

class CameraPreviewTest : public lgtest::CameraFixture {
protected:
    void SetUp() override
    {
        CameraFixture::SetUp();
        // The maker is installed before the camera and its raw buffer are created, so camera
        // memory requested from then on is the test class.
        SetCameraMemoryMaker([] { return std::make_unique<lgtest::CTestCameraMemory>(); });
        camera = std::make_unique<CPreviewCamera>();
        // The camera reads time through this pointer, so a test moves the clock by changing `now`.
        camera->clock = &now;
        bool created = false;
        ASSERT_TRUE(camera->AllocateRawBuffer(64, 48, created));
        sRawPreviewRequest request;
        request.callback = Record;
        // The vertical extent comes before the horizontal one: 48 then 64 for a buffer allocated
        // as 64 wide and 48 high.
        request.rect[2] = 48;
        request.rect[3] = 64;
        camera->GetRawImageBuffer()->SetPreviewParams(request);
        gCalls.clear();
        gDebugManager->ClearLogLines();
    }
    void TearDown() override
    {
        // The manager and the fetcher go before the tasks they run on.
        camera->fCaptureManager.reset();
        camera->fCaptureFetcher.reset();
        // The camera lets go of the fixture's task manager before it is destroyed itself.
        camera->SetTaskManager(nullptr);
        camera.reset();
        // The maker is a setting outside the fixture, so it is cleared to keep it from reaching
        // later tests.
        SetCameraMemoryMaker(nullptr);
    }

    /// A fetched capture's header of a 16-bit RGB preview (kind 17) of 4 x 2 pixels whose
    /// samples count up from `first`.
    static std::shared_ptr<sCaptureHeader> Header(int32_t id, uint8_t kind, uint16_t first = 100)
    {
        auto header = std::make_shared<sCaptureHeader>();
        header->picture.imageIdLow = id;
        header->picture.shotMode = kind;
        header->picture.previewWidth = 4;
        header->picture.previewHeight = 2;
        header->previewPlanes[0].resize(4 * 2 * 3);
        // With the default `first` the samples run from 100 to 123. Since no two are equal, a
        // moved or turned pixel shows up in a comparison.
        for (size_t i = 0; i < header->previewPlanes[0].size(); ++i)
            header->previewPlanes[0][i] = uint16_t(first + i);
        return header;
    }

    /// A fetcher given to the camera holding the headers of captures 1..count.
    CHeldFetcher& AttachFetcher(uint32_t count)
    {
        camera->SetTaskManager(&tasks);
        auto owned = std::make_unique<CHeldFetcher>(camera.get(), &tasks);
        // The reference is taken before ownership moves to the camera. It stays valid until
        // TearDown resets fCaptureFetcher.
        CHeldFetcher& fetcher = *owned;
        camera->fCaptureFetcher = std::move(owned);
        for (uint32_t id = 1; id <= count; ++id) {
            const std::vector<uint8_t> bytes = lgtest::fetcher::HeaderBytes(id);
            // EXPECT is used because ASSERT cannot return from a function that has a return value.
            EXPECT_EQ(fetcher.SetCaptureHeader(id, bytes.data(), uint32_t(bytes.size()), false, 0, 0), kVarOK);
        }
        return fetcher;
    }

    // Members are destroyed in reverse order, so `tasks` and `now` are declared before the camera
    // that points to them.
    CTaskManagerMac tasks;
    uint32_t now = 5000;
    std::unique_ptr<CPreviewCamera> camera;
};

TEST_F(CameraPreviewTest, WhiteBalanceComesFromTheChannelGainsTheHeaderOrUnity)
{
    // The gains are accepted or refused as a set: in the last case a single 0.01 makes all three
    // channel gains give way to the header's 0.5, 1.0, 3.0. With both sources unusable, as with 0
    // and 150, the result is 1.0 throughout and a log line.
    const struct {
        const char* name;
        double channel[3];
        double header[3];
        double expected[3];
        bool loggedUnity;
    } cases[] = {
        {"channel gains unusable, header usable", {0, 0, 0}, {2.0, 1.0, 1.5}, {2.0, 1.0, 1.5}, false},
        {"header out of range", {0, 0, 0}, {150.0, 1.0, 1.0}, {1.0, 1.0, 1.0}, true},
        {"channel gains win", {1.2, 1.0, 0.8}, {2.0, 1.0, 1.5}, {1.2, 1.0, 0.8}, false},
        {"a channel gain at the bound", {0.01, 1.0, 1.0}, {0.5, 1.0, 3.0}, {0.5, 1.0, 3.0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the line logged by the out-of-range case would still be found in the cases
        // after it.
        gDebugManager->ClearLogLines();
        // Set anew in each case, because header gains adopted by an earlier case would otherwise
        // win in the next.
        camera->SetChannelGains(c.channel[0], c.channel[1], c.channel[2]);
        auto header = Header(7, 17);
        std::copy(c.header, c.header + 3, header->picture.whiteBalanceGains);
        sPreviewHolder holder;
        camera->ShowPreview(header, 1, &header->previewPlanes[0], nullptr, &holder, false, 5);
        for (int ch = 0; ch < 3; ++ch) {
            EXPECT_DOUBLE_EQ(holder.whiteBalance[ch], c.expected[ch]);
            // Header gains taken over become the camera's channel gains.
            if (!c.loggedUnity) {
                EXPECT_DOUBLE_EQ(camera->fChannelGains[ch], c.expected[ch]);
            }
        }
        EXPECT_EQ(lgtest::LogContains("CCamera::ShowPreviewStep1 - cameraRGBGain"), c.loggedUnity);
        EXPECT_TRUE(gCalls.empty()) << "a caller's holder is rendered by the caller";
        EXPECT_EQ(holder.header, header);
    }
}

TEST_F(CameraPreviewTest, PreviewKindsEighteenAndTwentyLeaveTheFullPreviewId)
{
    const struct {
        uint8_t kind;
        int32_t lastFull;
    } cases[] = {{17, 12}, {3, 12}, {18, -1}, {20, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.kind));
        // Both ids start at -1, so a full id still at -1 afterwards means this preview did not
        // touch it.
        camera->fLastPreviewId = camera->fLastFullPreviewId = -1;
        auto header = Header(12, c.kind);
        camera->ShowPreview(header, 1, &header->previewPlanes[0], nullptr, nullptr, false, 5);
        EXPECT_EQ(camera->GetLastPreviewId(), 12);
        EXPECT_EQ(camera->GetLastFullPreviewId(), c.lastFull);
    }
}

TEST_F(CameraPreviewTest, TheRawBufferHandsThePreviewToTheCallback)
{
    // The callback's kind follows from mode and moreFollow: mode 1 gives 1 for the last preview
    // and 2 when more follow, while mode 0 gives 3. A quarter turn swaps the size, 4 x 2 becoming
    // 2 x 4.
    const struct {
        const char* name;
        int mode;
        bool moreFollow;
        int16_t rotation;
        int32_t kind;
        int32_t width, height;
    } cases[] = {
        {"fetched, last", 1, false, 0, 1, 4, 2},
        {"fetched, more follow", 1, true, 0, 2, 4, 2},
        {"host header preview", 0, false, 0, 3, 4, 2},
        {"turned a quarter", 1, false, 90, 1, 2, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gCalls.clear();
        // Zeroing the stored time and advancing the clock make a fresh stamp distinguishable from
        // none and from the previous case's.
        camera->fLastPreviewTime = 0;
        now += 100;
        auto header = Header(21, 17);
        header->picture.rotation = c.rotation;
        sPreviewHolder holder;
        // Step 1 fills the holder and step 2 renders from it, so the order is fixed and both get
        // the same moreFollow.
        camera->ShowPreviewStep1(5, header, c.mode, &header->previewPlanes[0], nullptr, c.moreFollow, holder);
        camera->ShowPreviewStep2(holder, c.moreFollow);
        ASSERT_EQ(gCalls.size(), 1u);
        EXPECT_EQ(gCalls[0].width, c.width);
        EXPECT_EQ(gCalls[0].height, c.height);
        EXPECT_EQ(gCalls[0].kind, c.kind);
        EXPECT_EQ(gCalls[0].imageId, 21);
        ASSERT_EQ(gCalls[0].pixels.size(), 24u);
        if (c.rotation == 0)
            EXPECT_EQ(gCalls[0].pixels, header->previewPlanes[0]);
        else  // display row 0 runs up the first source column: source pixel 4 first
            EXPECT_EQ(gCalls[0].pixels[0], header->previewPlanes[0][4 * 3]);
        EXPECT_EQ(holder.header, nullptr) << "the render releases the header";
        // The time is stamped when the last preview of a run is rendered. While more follow it
        // stays at 0.
        EXPECT_EQ(camera->fLastPreviewTime, c.moreFollow ? 0u : now);
    }
}

TEST_F(CameraPreviewTest, ThePreviewGainsAreTheDisplayedPreviewsCameraGains)
{
    // -1 marks the outputs as untouched, since GetPreviewGains leaves them alone when it has
    // nothing to report.
    double gains[3] = {-1, -1, -1};
    auto header = Header(3, 17);
    header->picture.whiteBalanceGains[0] = 1.9;
    header->picture.whiteBalanceGains[1] = 1.0;
    header->picture.whiteBalanceGains[2] = 1.4;
    camera->ShowPreview(header, 1, &header->previewPlanes[0], nullptr, nullptr, false, 5);
    camera->GetPreviewGains(gains[0], gains[1], gains[2]);
    EXPECT_EQ(gains[0], -1) << "no displayed-preview holder: left as they were";
    // Passing true creates the helper that holds the displayed preview. The preview shown before
    // this point is not picked up afterwards, so the header has to be shown again below.
    ASSERT_NE(camera->GetProxyHelper(true), nullptr);
    camera->GetPreviewGains(gains[0], gains[1], gains[2]);
    EXPECT_EQ(gains[0], -1) << "nothing shown since the holder was made";
    camera->ShowPreview(header, 1, &header->previewPlanes[0], nullptr, nullptr, false, 5);
    // The helper keeps the very header that was shown, not a copy.
    EXPECT_EQ(camera->GetProxyHelper(false)->GetPreview()->capture, header);
    camera->GetPreviewGains(gains[0], gains[1], gains[2]);
    EXPECT_DOUBLE_EQ(gains[0], 1.9);
    EXPECT_DOUBLE_EQ(gains[1], 1.0);
    EXPECT_DOUBLE_EQ(gains[2], 1.4);
}

TEST_F(CameraPreviewTest, FetchedPreviewsAreShownAfterTheLastOne)
{
    CHeldFetcher& fetcher = AttachFetcher(3);
    // In the note, ReqId is the id asked for, (n) a capture shown, Bn the capture at which the
    // loop stopped, and prv the closing counts. Last shown 1 asks for 2, then shows 2 and 3. With
    // firstOnly it shows 2 and stops at 3. Mode 1 ignores the last shown id 2, starts from -1 and
    // shows 1, so the last id moves back to 1.
    const struct {
        const char* name;
        int32_t previewMode;
        bool firstOnly;
        int32_t lastShown;
        const char* note;
        int32_t lastAfter;
    } cases[] = {
        {"all after none shown", 0, false, -1, " ReqId=-1 (1) (2) (3) prv 3/3", 3},
        {"after the first", 0, false, 1, " ReqId=2 (2) (3) prv 2/2", 3},
        {"nothing newer", 0, false, 3, " prv 0/0", 3},
        {"first only", 0, true, 1, " ReqId=2 (2) B3 prv 1/1", 2},
        {"one per call in mode 1", 1, false, 2, " ReqId=-1 (1) B2 prv 1/1", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gCalls.clear();
        camera->fCaptureRequest.previewMode = c.previewMode;
        // Preset in each case, because the call itself moves the last id. Captures shown in an
        // earlier case are shown again when this id allows it.
        camera->fLastPreviewId = c.lastShown;
        char note[200] = {};
        camera->ShowFetchedPreviews(note, sizeof note, c.firstOnly);
        EXPECT_STREQ(note, c.note);
        EXPECT_EQ(camera->GetLastPreviewId(), c.lastAfter);
        // One preview rendered for each capture seen.
        EXPECT_EQ(gCalls.size(), size_t(std::count(c.note, c.note + std::strlen(c.note), '(')));
    }
    // The optional is checked first, as reading an empty one on the next line would be undefined.
    ASSERT_TRUE(fetcher.StateForID(3).has_value());
    EXPECT_TRUE(fetcher.StateForID(3)->previewShown);

    // A note too small for what is noted is cut, never overrun.
    camera->fLastPreviewId = -1;
    // The last case above left mode 1, which would stop after one capture and shorten the note.
    camera->fCaptureRequest.previewMode = 0;
    // The array is larger than the 8 bytes announced to the call: 7 characters and the terminator
    // fit, and the zeroed bytes behind them reveal a write past the limit.
    char small[12];
    std::memset(small, 0, sizeof small);
    camera->ShowFetchedPreviews(small, 8, false);
    EXPECT_EQ(std::strlen(small), 7u);
    EXPECT_EQ(small[11], 0);
}

TEST_F(CameraPreviewTest, TheCaptureManagersCurrentCaptureFillsTheCallersHolder)
{
    CHeldFetcher& fetcher = AttachFetcher(3);
    auto owned = std::make_unique<CameraControl::CCaptureManager>(
        camera.get(), &fetcher, 1, tasks, [] { return uint32_t(1); }, nullptr);
    CameraControl::CCaptureManager& manager = *owned;
    // The camera owns the manager, which holds a plain pointer to the fetcher. This is why
    // TearDown releases the manager first.
    camera->fCaptureManager = std::move(owned);
    sPreviewHolder holder;
    camera->ShowCapturePreview(&holder);
    EXPECT_EQ(holder.header, nullptr) << "no current capture yet";

    // Last shown -1 selects capture 1 and last shown 2 selects capture 3. With the key set,
    // capture 1 reports that more follow because 2 and 3 are ready. Capture 3 has none behind it,
    // so moreFollow is false even with the key.
    const struct {
        const char* name;
        int64_t lastShown;
        bool dummyKey;
        int32_t id;
        bool moreFollow;
    } cases[] = {
        {"first", -1, false, 1, false},
        {"later ones ready, shown as dummies", -1, true, 1, true},
        {"the last one", 2, true, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The optional sets the key just for the cases that ask for it and restores it when the
        // iteration ends.
        std::optional<lgtest::ScopedKeys> keys;
        if (c.dummyKey)
            keys.emplace(std::initializer_list<std::pair<std::string, double>>{{"ShowDummyPreviews", 1}});
        // This call makes a capture current, so it has to come before ShowCapturePreview, which
        // otherwise leaves the holder empty.
        ASSERT_TRUE(manager.InstantPreviewAvailable(0, c.lastShown));
        gCalls.clear();
        camera->ShowCapturePreview(&holder);
        ASSERT_NE(holder.header, nullptr);
        EXPECT_EQ(CCamera::PictureImageId(holder.header->picture), c.id);
        EXPECT_EQ(holder.moreFollow, c.moreFollow);
        EXPECT_EQ(holder.mode, 1);
        EXPECT_TRUE(gCalls.empty()) << "the caller renders its holder";
        EXPECT_TRUE(fetcher.StateForID(uint32_t(c.id))->previewShown);
        // Rendering also releases the holder's header, so the non-null check in the next case
        // proves that the holder was filled again.
        camera->ShowPreviewStep2(holder, holder.moreFollow);
        EXPECT_EQ(gCalls.size(), 1u);
    }
}

TEST_F(CameraPreviewTest, SavingACaptureBuildsTheRawBuffersPreview)
{
    CRawImageBuffer* buffer = camera->GetRawImageBuffer();
    uint16_t* plane = static_cast<uint16_t*>(buffer->GetPlane(0, nullptr));
    ASSERT_NE(plane, nullptr);
    // An even, non-zero plane guarantees that a preview built from it has a first sample above
    // zero.
    std::fill(plane, plane + 64 * 48, uint16_t(800));
    // The preview must be built whether or not one was already shown for the capture.
    for (bool shown : {false, true}) {
        SCOPED_TRACE(shown ? "preview shown already" : "not shown yet");
        sRawPreviewRequest request;
        request.callback = Record;
        request.rect[2] = 48;
        request.rect[3] = 64;
        // Setting the parameters again makes the buffer stop reporting the preview built in the
        // first pass, which the check before the save relies on.
        buffer->SetPreviewParams(request);
        CCaptureInfo info;
        info.SetRawBuffer(buffer);
        uint16_t* pixels = nullptr;
        int32_t w = 0, h = 0;
        EXPECT_FALSE(buffer->GetPreview(&pixels, &w, &h)) << "no rows built before the save";
        // The save fails for want of a file, yet the preview is expected afterwards, so building
        // it does not depend on the write succeeding.
        EXPECT_EQ(camera->SaveCapture(info, nullptr, shown), -23) << "no raw file to write";
        ASSERT_TRUE(buffer->GetPreview(&pixels, &w, &h));
        // A quarter of the raw size in each direction: 64 x 48 gives 16 x 12.
        EXPECT_EQ(w, 16);
        EXPECT_EQ(h, 12);
        ASSERT_NE(pixels, nullptr);
        EXPECT_GT(pixels[0], 0);
    }
}

}  // namespace
