// The render side of the capture flow: its task servers, the bands of the moire mask, the
// fill of its render records and the pyramid reports that come from other threads.

#include "capture/CaptureFlow.h"
#include "capture/TaskContextSaveFrom3f.h"

#include "core/foundation/ImageCache.h"
#include "core/rawfile/RawImageFileController.h"
#include "core/rawfile/WhiteBalanceService.h"
#include "core/records/Neutralization.h"
#include "core/records/SetupHandler.h"
#include "platform/plist/UserDefaults.h"
#include "core/foundation/Progress.h"
#include "core/foundation/TaskManager.h"
#include "platform/runloop/RunLoop.h"
#include "processing/core/MoireMaskServices.h"
#include "processing/lens/LensCorrectionBase.h"
#include "processing/core/TaskServerProcessBuffer.h"
#include "processing/core/TaskServerProcessCrop.h"
#include "processing/noise/NoiseFilter.h"
#include "processing/noise/TaskServerProcessMoireMask.h"
#include "foundation/TaskTestSupport.h"
#include "support/DebugKeys.h"
#include "support/TestLog.h"

#include "CaptureFlowFixture.h"
#include "records/SetupTestSupport.h"
#include "noise/MoireScene.h"
#include "processing_core/CropFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <iterator>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using lgtest::CaptureFixture;
using lgtest::CTileCache;
using lgtest::TileCacheFixture;

// A capture shown as the current image, held by the browser.
CFileSpec CaptureCurrent(CaptureFixture& f)
{
    f.browser.keepFiles = true;
    bool shown = false;
    // The checks here are EXPECT and not ASSERT because a fatal assertion returns without a value,
    // which a function that returns a CFileSpec cannot do. A failed capture therefore shows up in
    // the caller as an empty path.
    EXPECT_EQ(f.flow->Capture(CCaptureFlow::kSingleShot, &shown), 0);
    EXPECT_FALSE(f.flow->GetCurrentFile().GetFullPath().empty());
    return f.flow->GetCurrentFile();
}

// Clears the moire slots that RegisterNoiseServices fills.
struct CMoireSlots {
    // Clearing in a destructor also covers a test that leaves early through a failed ASSERT. The
    // slots are set through free functions and outlive the test, so a factory left behind would be
    // picked up by the flows of later tests.
    ~CMoireSlots()
    {
        SetMoireMaskServerFactory(nullptr);
        SetMoireMaskContextFactory(nullptr);
        SetMoireBandTaskFactory(nullptr);
    }
};

// Counts the closes of a map request's progress.
struct CProgressSeen : CProgress {
    // The count goes up after the base has stopped, so a poll that sees a stop knows that the
    // base's own closing is complete.
    void Stop() override
    {
        CProgress::Stop();
        ++stops;
    }
    // Atomic, because the test polls the count while the request may be closed from a server's
    // thread.
    std::atomic<int> stops{0};
};

TEST(MoireBands, RowsAndOverlap)
{
    using B = sMoireBand;
    struct sCase {
        const char* name;
        int32_t top, bottom, threads, components, overlap, fix;
        // Each band holds the rows it works on, then the rows it delivers. 2500 rows in 3 bands
        // are 833 each, rounded up to the even 834, or to 836 with 4 components. The first band
        // works on 834 + 32 = 866 rows, and the last ends at the bottom without an overlap. With a
        // fix of 5 the step is 833 + 5 = 838, so the second band starts at 100 + 838 = 938.
        std::vector<B> expected;
    } cases[] = {
        {"2500 rows on 8 threads: 3 bands of 834", 0, 2500, 8, 1, 32, 0,
         {{0, 866, 0, 834}, {834, 1700, 834, 1668}, {1668, 2500, 1668, 2500}}},
        {"with 4 components: 836", 0, 2500, 8, 4, 32, 0,
         {{0, 868, 0, 836}, {836, 1704, 836, 1672}, {1672, 2500, 1672, 2500}}},
        {"999 rows: one band whatever the threads", 0, 999, 8, 1, 32, 0, {{0, 999, 0, 999}}},
        {"2500 rows on 2 threads", 0, 2500, 2, 1, 32, 0, {{0, 1282, 0, 1250}, {1250, 2500, 1250, 2500}}},
        {"a height fix adds its rows, no rounding", 100, 2600, 8, 1, 32, 5,
         {{100, 970, 100, 938}, {938, 1808, 938, 1776}, {1776, 2600, 1776, 2600}}},
        {"an overlap of 0", 0, 2000, 8, 1, 0, 0, {{0, 666, 0, 666}, {666, 1332, 666, 1332}, {1332, 2000, 1332, 2000}}},
        {"no rows", 10, 10, 8, 1, 32, 0, {}},
    };
    // The band counts in these cases fit rows / 1000 + 1, limited by the threads: 2500 gives 3,
    // 2000 gives 3, 999 gives 1, and 2 threads cut 2500 rows down to 2 bands. An empty range gives
    // no band at all, not one of height 0.
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CCaptureFlow::MoireBands(c.top, c.bottom, c.threads, c.components, c.overlap, c.fix), c.expected);
    }
}

TEST_F(CaptureFixture, TaskServersFollowSmp)
{
    for (int32_t smp : {1, 3}) {
        SCOPED_TRACE(smp);
        // The key has to be in place before MakeFlow, because the flow creates its servers while
        // it is made. The scope ends with each round, so the second value does not meet the first.
        lgtest::ScopedKey key("Smp", smp);
        gDebugManager->ClearLogLines();
        MakeFlow(&browser);
        CTaskManager* tasks = flow->GetTaskManager();
        EXPECT_EQ(tasks->GetServersOfKind(CTaskManager::kImageFileReaderKind).size(), 1u);
        EXPECT_EQ(tasks->GetServersOfKind(CTaskServerProcessCrop::kKind).size(), size_t(smp));
        EXPECT_EQ(tasks->GetServersOfKind(CTaskServerProcessBuffer::kKind).size(), size_t(smp));
        // No moire server factory is registered in this test, so the flow goes on without that
        // server and says so in the log.
        EXPECT_TRUE(lgtest::LogContains("no moire-mask server"));
        EXPECT_EQ(tasks->GetServersOfKind(9).size(), 1u) << "one import server";
    }
}

TEST_F(CaptureFixture, TheRegisteredMoireServerIsStarted)
{
    class CServer : public CTaskServer {
    public:
        // 77 is the test's own kind, so the server counted below can only be this one.
        CServer() : CTaskServer(77, "Moire test") {}
        void RunTask() override { SendDone(kVarOK); }
    };
    SetMoireMaskServerFactory([] { return std::make_shared<CServer>(); });
    MakeFlow(&browser);
    // The flow has already called the factory inside MakeFlow. Emptying the slot at once keeps the
    // local class out of the flows of later tests.
    SetMoireMaskServerFactory(nullptr);
    EXPECT_EQ(flow->GetTaskManager()->GetServersOfKind(77).size(), 1u);
}

TEST_F(CaptureFixture, ParamsOfAFileTheBrowserDoesNotHold)
{
    gDebugManager->ClearLogLines();
    sProcessParams params;
    // A marker value: it differs from what a filled record is expected to hold, so finding it
    // again after the call shows that the early exit comes before the first write.
    params.fFilmCurve = 9;
    const CFileSpec missing((folder / "gone.3fr").c_str(), false);
    flow->UpdateProcessParams(nullptr, &params, &correction, missing, nullptr, false);
    EXPECT_TRUE(lgtest::LogContains("UpdateProcessParams - raw not found: " + missing.GetFullPath()));
    EXPECT_EQ(params.fFilmCurve, 9) << "nothing filled";
}

TEST_F(CaptureFixture, HiresParamsOfTheCurrentImage)
{
    const CFileSpec file = CaptureCurrent(*this);
    correction.KeyAmount = 30;
    flow->UpdateHiresParams(false, nullptr, false);
    const sProcessParams& p = flow->GetCurrentParams();
    EXPECT_EQ(p.fFileSpec.GetFullPath(), file.GetFullPath());
    EXPECT_EQ(p.fKeystone.Amount, 30);
    EXPECT_EQ(p.fProcessCategory, 1);
    EXPECT_TRUE(p.fNoColorCorrection);
    EXPECT_FALSE(p.fChainFlag);

    // Cleared so that the line looked for can only come from the next call and not from the
    // capture or the update before it.
    gDebugManager->ClearLogLines();
    flow->UpdateHiresParams(false, nullptr, true);
    EXPECT_TRUE(lgtest::LogContains("UpdateHiresParams bIsCapture=1"));
}

TEST_F(CaptureFixture, MoireMaskNeedsACurrentFile)
{
    auto mask = std::make_shared<std::vector<int16_t>>();
    // Without a current image the request is turned down as an invalid parameter, a different
    // result from the kVarERROR of a launch that fails later.
    EXPECT_EQ(flow->GenerateMoireMask(0, mask, 3, 4, nullptr), kVarInvalidParam);
}

TEST_F(CaptureFixture, MoireMaskTaskLaunchRefusedWithoutItsContext)
{
    CaptureCurrent(*this);
    auto mask = std::make_shared<std::vector<int16_t>>();
    EXPECT_EQ(flow->GenerateMoireMask(0, mask, 3, 4, nullptr), kVarERROR) << lgtest::LogText();
    // The mask is sized before the launch is tried, so the caller gets 24 x 16 = 384 cells even
    // though the call returned an error. A filled-looking mask is thus no proof that a task is
    // running.
    EXPECT_EQ(mask->size(), size_t(96 / 4) * size_t(64 / 4)) << "the mask takes one cell per 4 x 4 pixels";
}

// The whole way of a map request: the flow's "MoireMask" task reaches the registered server,
// which runs the banded generation over the capture through the mask-only stage, and the
// requester's progress opens and closes around it. (The fixture's captures carry no raw crop,
// so their raw read fails: the request must still end.)
TEST_F(CaptureFixture, MoireMapRequestRunsOnTheRegisteredServer)
{
    // Declared before the registration, so that the slots are emptied on every way out of the
    // test.
    const CMoireSlots slots;
    // Registration has to come before MakeFlow: the flow asks for the moire server while it is
    // made, and a later registration would leave this flow without one.
    RegisterNoiseServices();
    MakeFlow(&browser);
    ASSERT_EQ(flow->GetTaskManager()->GetServersOfKind(CTaskServerProcessMoireMask::kKind).size(), 1u);
    CaptureCurrent(*this);
    CProgressSeen progress;
    auto map = std::make_shared<std::vector<int16_t>>();
    gDebugManager->ClearLogLines();
    ASSERT_EQ(flow->GenerateMoireMask(0, map, 3, 4, &progress), kVarOK) << lgtest::LogText();
    EXPECT_EQ(map->size(), size_t(96 / 4) * size_t(64 / 4));
    // The request runs asynchronously. Its end is taken from the progress being closed, and the
    // manager is handed to the poll so that its tasks can move on while the test waits.
    ASSERT_TRUE(tasktest::PollUntil(*flow->GetTaskManager(), [&] { return progress.stops.load() >= 1; }))
        << lgtest::LogText();
    std::vector<std::shared_ptr<CTask>> requests =
        flow->GetTaskManager()->GetClientTasks(CTaskServerProcessMoireMask::kKind, false);
    // Only the end of each task is asked for, not its success, because the raw read fails for
    // these captures. A task stuck below kFinished would mean that the failure path never reports
    // back.
    for (const std::shared_ptr<CTask>& task : requests)
        EXPECT_GE(task->GetState(), uint32_t(CTask::kFinished));
    EXPECT_FALSE(lgtest::LogContains("needs a 16-bit moire map")) << "the stage is handed the flow's int16 map";
    EXPECT_FALSE(lgtest::LogContains("no usable raw file"));
}

// A tall capture of the moire scene's fine stripes over flat patches and an edge (columns
// 320 .. 447, its 384 rows repeated down 1024 rows from scene row 340), with its raw crop, made
// the current image:
// the map request through the flow's server runs in two bands, the second as a band task, whose
// border (row 512) crosses the stripes. The stripes' false colour is marked on both sides of it,
// the patches and the edge stay unmarked.
TEST_F(CaptureFixture, MoireMapOfATallCaptureInBandsMarksTheStripesAndNotThePatches)
{
    using namespace moirescene;
    const CMoireSlots slots;
    // Two servers allow a second band: 1024 rows are split at 1024 / 2 = 512. As with the other
    // tests of this key, it must be set before the flow is made.
    const lgtest::ScopedKey smp("Smp", 2);
    // The even shift keeps the Bayer phase and puts row 512 on scene row 84, inside the stripes.
    constexpr int32_t kLeft = 320, kWidth = 128, kHeight = 1024, kShift = 340, kStep = 4;
    const std::unique_ptr<CMosaicImage> mosaic = RenderMosaic();
    std::vector<uint16_t> samples(size_t(kWidth) * kHeight);
    // Row y of the capture is scene row (y + 340) % 384. Rows 0 to 43 show the scene's last 44
    // rows, row 44 starts copy 1, row 428 copy 2 and row 812 copy 3, which ends at scene row 211
    // and so still holds its stripes.
    for (int32_t y = 0; y < kHeight; ++y)
        std::copy_n(reinterpret_cast<const uint16_t*>(mosaic->GetRow((y + kShift) % kH)) + kLeft, kWidth,
                    samples.begin() + ptrdiff_t(y) * kWidth);
    const std::string path =
        croptest::WriteCapture(folder, "stripes.3fr", CXRect(0, 0, kWidth, kHeight), kWidth, kHeight, samples);
    ASSERT_FALSE(path.empty());
    RegisterNoiseServices();
    std::atomic<int> bandTasks{0};
    // Read after RegisterNoiseServices has filled the slot. Taken earlier it would be empty, and
    // the counting wrapper below would have nothing to forward to.
    const MoireBandTaskFactory real = GetMoireBandTaskFactory();
    // The wrapper only counts and passes the work on, so the bands are still computed by the real
    // task. It captures locals by reference, which holds because the slots are emptied when the
    // test ends.
    SetMoireBandTaskFactory([&](MoireBandWork work, CProgress* p, int32_t band) {
        ++bandTasks;
        return real(std::move(work), p, band);
    });
    browser.keepFiles = true;
    MakeFlow(&browser);
    const CFileSpec spec(path.c_str(), false);
    // The description with the raw crop is put on the browser's file object before the load, since
    // the flow takes the image's description when it makes the file current.
    browser.GetRawImageFile(spec, false)->SetRawDescription(croptest::Description(CXRect(0, 0, kWidth, kHeight)));
    ASSERT_TRUE(flow->LoadCurrentImage(spec, nullptr, -1, false, true, true)) << lgtest::LogText();
    CProgressSeen progress;
    auto map = std::make_shared<std::vector<int16_t>>();
    gDebugManager->ClearLogLines();
    ASSERT_EQ(flow->GenerateMoireMask(0, map, 3, kStep, &progress), kVarOK) << lgtest::LogText();
    // One cell per 4 x 4 pixels: 32 x 256 = 8192 values. The loops below index the map by these
    // sizes, so a wrong size has to stop the test here.
    ASSERT_EQ(map->size(), size_t(kWidth / kStep) * size_t(kHeight / kStep));
    ASSERT_TRUE(tasktest::PollUntil(*flow->GetTaskManager(), [&] { return progress.stops.load() >= 1; }))
        << lgtest::LogText();
    // Unlike in the test before, this capture has a raw crop that can be read, so the tasks must
    // succeed and not merely end.
    for (const std::shared_ptr<CTask>& task :
         flow->GetTaskManager()->GetClientTasks(CTaskServerProcessMoireMask::kKind, false))
        EXPECT_EQ(task->GetResult(), kVarOK) << lgtest::LogText();
    // Two bands make one band task, because the first band does not go through the factory. A
    // count of 0 would mean that the map was made in one piece, and the checks at the border would
    // then prove nothing.
    EXPECT_EQ(bandTasks.load(), 1);

    // Per copy of the scene (copy 0 holds its last rows only, copies 1-3 their stripes): the
    // stripes, split at the band border in copy 2, and the quiet areas.
    constexpr int kCopies = 4;
    int stripes[kCopies] = {}, stripesMarked[kCopies] = {}, aboveBorder = 0, belowBorder = 0;
    int quiet = 0, quietMarked = 0;
    for (int32_t my = 0; my < kHeight / kStep; ++my)
        for (int32_t mx = 0; mx < kWidth / kStep; ++mx) {
            // The centre of the cell in scene columns and capture rows. Cell (0, 0) lies at x =
            // 320 + 2 = 322 and row 2, so a cell is judged by its middle and not by a corner that
            // may touch another area.
            const double x = kLeft + mx * kStep + kStep / 2.0, rowY = my * kStep + kStep / 2.0;
            // Maps the capture row back to its copy of the scene and the row in it. Row 514 gives
            // (514 + 340) / 384 = copy 2, and 514 + 340 - 768 = scene row 86, which is within the
            // stripes.
            const int copy = (int(rowY) + kShift) / kH;
            const double y = rowY + kShift - copy * kH;
            const bool marked = (*map)[size_t(my) * size_t(kWidth / kStep) + size_t(mx)] != 0;
            if (InRect(x, y, 345, 40, 440, 130)) {
                ++stripes[copy];
                // The flag adds 0 or 1. Marks in copy 2 are also counted by side, because the band
                // border at row 512 cuts through the stripes of that copy alone.
                stripesMarked[copy] += marked;
                if (marked && copy == 2)
                    ++(rowY < 512 ? aboveBorder : belowBorder);
            }
            // The first two patches and the edge, 8 samples inside their borders.
            if (InRect(x, y, 338, 238, 362, 352) || InRect(x, y, 393, 238, 417, 352) ||
                InRect(x, y, 338, 173, 440, 207)) {
                ++quiet;
                quietMarked += marked;
            }
        }
    // Checks the arithmetic above and not the filter: copy 0 starts at scene row 340, below the
    // stripes, so a hit there would mean that the row mapping is wrong.
    EXPECT_EQ(stripes[0], 0);
    for (int copy = 1; copy < kCopies; ++copy)
        EXPECT_GT(stripesMarked[copy], stripes[copy] / 2)
            << "copy " << copy << ": " << stripesMarked[copy] << " of " << stripes[copy] << " stripe values marked";
    // Each side is checked separately, since the total of copy 2 could pass half with one band
    // alone marking its rows and the other delivering nothing.
    EXPECT_GT(aboveBorder, 0) << "the first band's rows of the split stripes";
    EXPECT_GT(belowBorder, 0) << "the second band's rows of the split stripes";
    EXPECT_EQ(quietMarked, 0) << "of " << quiet << " patch and edge values";
}

// A pyramid service whose builder reports from its own thread, as the real one does.
class CThreadedPyramids : public CPyramidService {
public:
    std::vector<std::thread> threads;
    std::shared_ptr<int> pyramid = std::make_shared<int>(5);
    ~CThreadedPyramids() override
    {
        // A std::thread that is destroyed while joinable ends the program, so the workers are
        // joined here even when the test did not get to its own join.
        for (std::thread& t : threads)
            t.join();
    }
    void UpdatePyramidInstance(sProcessParams*, const std::shared_ptr<sRawDescription>&, CImageCorrection*, bool,
                               ReadyCallback ready, NoticeCallback notice) override
    {
        // Without a ready callback there is nobody to report to, so no thread is started and the
        // request leaves no trace in the count of reports.
        if (!ready)
            return;
        // The callbacks are copied into the thread because the parameters end with this call.
        // `this` is captured as a plain pointer, which is why the service must join its threads
        // before it goes.
        threads.emplace_back([this, ready, notice] {
            // Every request makes two reports, the notice first and then the finished pyramid. The
            // test's total of 6 calls rests on this: 3 rounds of 2.
            notice("key");
            ready("key", pyramid);
        });
    }
};

TEST_F(CaptureFixture, PyramidReportsFromAWorkerReachTheMainThread)
{
    CRunLoop loop;
    // The loop has to be the main one before a worker reports, because the flow hands the reports
    // over to whatever loop is set as main.
    CRunLoop::SetMain(&loop);
    auto pyramids = std::make_shared<CThreadedPyramids>();
    SetPyramidService(pyramids);
    CaptureCurrent(*this);
    const std::thread::id main = std::this_thread::get_id();
    // A plain vector without a lock: the callback is expected on the test's own thread, inside
    // RunUntil. The flag below tells when that does not hold.
    std::vector<bool> calls;
    bool offMain = false;
    flow->SetDoneCallback([&](bool compare) {
        calls.push_back(compare);
        offMain = offMain || std::this_thread::get_id() != main;
    });
    // Rounds of requests while the main loop runs: every report lands on the main thread.
    for (int round = 0; round < 3; ++round)
        flow->UpdateHiresParams(false, nullptr, false);
    // RunUntil serves the loop on this thread, so the posted reports are handled here and not in
    // the calls above. The limit keeps a lost report from hanging the test run.
    EXPECT_TRUE(loop.RunUntil([&] { return calls.size() == 6; }, 60000));
    EXPECT_FALSE(offMain);
    EXPECT_EQ(calls, std::vector<bool>(6, false)) << "the current image, never the compare";
    EXPECT_EQ(flow->GetCurrentParams().fPyramid, pyramids->pyramid);
    // The teardown has an order: no new requests first, then the workers are joined, and only then
    // is the main loop taken away, since a worker could still be posting to it.
    SetPyramidService(nullptr);
    for (std::thread& t : pyramids->threads)
        t.join();
    // Joining a thread twice throws, and the service's destructor joins whatever is left in the
    // list. The list is therefore emptied after the join above.
    pyramids->threads.clear();
    CRunLoop::SetMain(nullptr);
}

}  // namespace

namespace {

TEST(RawCacheBytes, CappedBelowNineGiB)
{
    struct sCase {
        uint32_t width, height, components;
        double memory;
        uint64_t expected;
    } cases[] = {
        {20000, 15000, 3, 8.0, 1782579200ull},
        {20000, 15000, 3, 9.0, 5400000000ull},
        {100, 50, 1, 8.0, 30000ull},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.memory);
        EXPECT_EQ(CCaptureFlow::RawCacheBytes(c.width, c.height, c.components, c.memory), c.expected);
    }
}

// The delivery through the reader's sink, as its finish step on the main thread makes it.
void Deliver(CCaptureFlow& flow, const CFileSpec& spec, uint32_t width, uint32_t height, uint32_t components)
{
    // The item claims width x height x components samples but only the first is ever there:
    // nothing below reads the samples.
    std::unique_ptr<uint16_t[]> buffer(new uint16_t[1]{7});
    // The largest delivery here claims 900 million samples, which would take 1.8 GB if they were
    // really allocated. Size and content are separate arguments, so the claim alone is enough to
    // drive the cache limit.
    flow.GetRawDataSink()->RawDataRead(spec, buffer, width, height, components, kVarOK, true);
}

TEST_F(CaptureFixture, RawDeliveriesCacheOnlyWantedFiles)
{
    const CFileSpec current = CaptureCurrent(*this);
    const CFileSpec other((folder / "other.3fr").c_str(), false);
    Deliver(*flow, other, 10, 10, 1);
    EXPECT_FALSE(flow->GetImageCache()->HasItem(other.GetFrameKey(-1))) << "neither current, compare nor pending";

    // The probe replaces the machine's real memory, so the limit checked below does not depend on
    // where the test runs. It is the first case of RawCacheBytes again.
    flow->SetMemoryProbe([] { return 8.0; });
    Deliver(*flow, current, 20000, 15000, 3);
    EXPECT_TRUE(flow->GetImageCache()->HasItem(current.GetFrameKey(-1)));
    EXPECT_EQ(flow->GetImageCache()->GetMaxSize(), 1782579200ull);
    EXPECT_FALSE(flow->IsPendingFile(current));
    // The item claims far more samples than its buffer holds. It is taken out at once, before
    // anything could read the data by its stated size.
    flow->GetImageCache()->RemoveItem(current.GetFrameKey(-1));
}

}  // namespace

namespace {

// The raw file controller's events as the flow hears them: a rename moves the current image
// and its cache entries and tiles to the new name (identical names change nothing), a removal
// clears the image and drops its entries and tiles, a change gives the image its file's raw
// description again. Other files' entries and tiles stay.
TEST_F(TileCacheFixture, ControllerEventsMoveAndDropTheCacheEntries)
{
    CRawImageFileController controller(nullptr);
    flow->SetRawFileController(&controller);
    const CFileSpec current = CaptureCurrent(*this);
    const CFileSpec renamed((folder / "renamed.3fr").c_str(), false);
    const std::string other = "/elsewhere/x.3fr";
    // 4 x 3 pixels with 3 components, 36 samples of 100. One buffer serves both the cache entries
    // and the tiles, so the values can be recognised after the move.
    const std::vector<uint16_t> pixels(4 * 3 * 3, 100);
    flow->PutRawPreview(current, 4, 3, pixels.data(), 0, false);
    flow->GetImageCache()->AddCopy(current.GetFrameKey(-1), 4, 3, pixels.data(), 3, 0);
    flow->GetImageCache()->AddCopy(other, 4, 3, pixels.data(), 3, 0);
    const CXRect first(0, 0, 4, 3), second(4, 0, 8, 3);
    for (const std::string& fileKey : {current.GetFrameKey(-1), other})
        for (const CXRect& rect : {first, second})
            Cache()->PutTile(CTileCache::Key(fileKey, rect), pixels.data(), 4, 3);
    // Everything the caches hold of a file: (raw preview, raw data, tile count).
    auto held = [&](const CFileSpec& spec) {
        const std::string key = spec.GetFrameKey(-1);
        // A tile belongs to the file when its key starts with the file's key and an underscore;
        // rfind from position 0 is a test for the start. The underscore keeps a key from matching
        // another one that merely begins with the same text.
        const auto tileCount = std::count_if(tiles.begin(), tiles.end(), [&](const auto& entry) {
            return entry.first.rfind(key + "_", 0) == 0;
        });
        return std::make_tuple(flow->GetRawPreviewCache()->HasItem(key), flow->GetImageCache()->HasItem(key),
                               tileCount);
    };
    auto otherStays = [&] {
        EXPECT_TRUE(flow->GetImageCache()->HasItem(other));
        EXPECT_EQ(tiles.count(CTileCache::Key(other, first)) + tiles.count(CTileCache::Key(other, second)), 2u);
    };

    // The old description is held on purpose. While this pointer lives its address cannot be given
    // to a new object, so unequal pointers below really mean a new description.
    const std::shared_ptr<sRawDescription> before = flow->GetRawDescription(false);
    ASSERT_NE(before, nullptr);
    controller.NotifyListeners(CRawImageFileController::kFileChanged, current, nullptr, nullptr);
    EXPECT_NE(flow->GetRawDescription(false), before) << "the file's description, read again";

    // A rename to the same name is the trap for moving entries: storing under the new key and then
    // dropping the old one would delete what was just stored. Everything must still be there.
    controller.NotifyListeners(CRawImageFileController::kFileMoved, current, &current, nullptr);
    EXPECT_EQ(flow->GetCurrentFile(), current);
    EXPECT_EQ(held(current), std::make_tuple(true, true, 2));

    // The entries are moved, not copied: the old key ends up with nothing while the new one has
    // both images and both tiles. The removal further down uses the new name and so depends on
    // this step.
    controller.NotifyListeners(CRawImageFileController::kFileMoved, current, &renamed, nullptr);
    EXPECT_EQ(flow->GetCurrentFile(), renamed);
    EXPECT_EQ(held(current), std::make_tuple(false, false, 0));
    EXPECT_EQ(held(renamed), std::make_tuple(true, true, 2));
    auto moved = flow->GetRawPreviewCache()->GetItem(renamed.GetFrameKey(-1));
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->width, 4u);
    EXPECT_EQ(moved->buffer[0], 100);
    // The count is asserted before the next line because operator[] would add an empty tile for a
    // missing key, and that would also upset the tile total at the end.
    ASSERT_EQ(tiles.count(CTileCache::Key(renamed.GetFrameKey(-1), second)), 1u) << "the tile keeps its rectangle";
    EXPECT_EQ(tiles[CTileCache::Key(renamed.GetFrameKey(-1), second)].pixels, pixels);
    otherStays();

    controller.NotifyListeners(CRawImageFileController::kFileRemoved, renamed, nullptr, nullptr);
    EXPECT_FALSE(flow->HasCurrentImage());
    EXPECT_EQ(held(renamed), std::make_tuple(false, false, 0));
    otherStays();

    // Events naming no file touch nobody's tiles.
    const CFileSpec none;
    controller.NotifyListeners(CRawImageFileController::kFileMoved, none, &renamed, nullptr);
    controller.NotifyListeners(CRawImageFileController::kFileRemoved, none, nullptr, nullptr);
    // The two tiles left are those of the other file. An empty name used as a prefix could match
    // far more keys than meant, which is what the two events above try out.
    EXPECT_EQ(tiles.size(), 2u);
    // The controller is a local of the test and is destroyed before the fixture's flow, so the
    // flow has to let go of it first.
    flow->SetRawFileController(nullptr);
}

TEST_F(CaptureFixture, ProcessFileListNeverReplacesInDone)
{
    const std::string source = folder / "batch";
    std::filesystem::create_directories(source + "/Done");
    // The text written names each file's origin, so the checks below can tell a moved file from
    // one that was already in Done, even when both have the same name.
    auto write = [](const std::string& path, const std::string& text) { std::ofstream(path) << text; };
    write(source + "/a.3fr", "new a");
    write(source + "/Done/a.3fr", "old a");
    write(source + "/b.3fr", "new b");
    write(source + "/Done/b.3fr", "old b");
    write(source + "/Done/b 1.3fr", "old b 1");
    write(source + "/c.3fr", "new c");
    auto read = [](const std::string& path) {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    std::vector<CFileSpec> files;
    for (const char* name : {"a.3fr", "b.3fr", "c.3fr", "missing.3fr"})
        files.emplace_back((source + "/" + name).c_str(), false);
    // The result counts the files that were moved. The missing one is left out of the count and
    // does not stop the rest.
    EXPECT_EQ(flow->ProcessFileList(files), 3);
    struct sCase {
        const char* name;
        const char* text;
    } cases[] = {
        {"Done/a.3fr", "old a"}, {"Done/a 1.3fr", "new a"}, {"Done/b.3fr", "old b"},
        {"Done/b 1.3fr", "old b 1"}, {"Done/b 2.3fr", "new b"}, {"Done/c.3fr", "new c"},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read(source + "/" + c.name), c.text);
    }
    // The sources are gone, so the files were moved and not copied. The two numbered names are
    // looked for as well, because a file renamed for Done must not turn up in the source folder.
    for (const char* name : {"a.3fr", "b.3fr", "c.3fr", "a 1.3fr", "b 2.3fr"})
        EXPECT_FALSE(std::filesystem::exists(source + "/" + name)) << name;
}

// Freeing memory: with more than the target free nothing goes and nothing is logged; short of
// it (no machine has 1e30 bytes) every step runs: other files' raw data and previews, the
// raw file controller's 8-bit previews, the other files' tiles and, unless kept, all tiles.
TEST_F(TileCacheFixture, CollectMemoryKeepsTheCurrentImage)
{
    CRawImageFileController controller(nullptr);
    flow->SetRawFileController(&controller);
    const CFileSpec current = CaptureCurrent(*this);
    const CFileSpec compare((folder / "compare.3fr").c_str(), false);
    // The compare file exists in name only. Its key is enough for its cache entries to be spared,
    // whether or not the browser holds the file.
    EXPECT_EQ(flow->SetCompareImage(compare, true), kVarOK);
    const std::string currentKey = current.GetFrameKey(-1), compareKey = compare.GetFrameKey(-1);
    const std::string other = "/elsewhere/x.3fr";
    const std::vector<uint16_t> pixels(12, 1);
    const std::vector<uint8_t> bytes(12, 1);
    const CXRect rect(0, 0, 2, 2);
    // Run before every case, because the case before may have emptied the caches. It puts one
    // entry for each of the three files into each cache, so the counts of 3 are the starting
    // point.
    auto fill = [&] {
        for (const std::string& key : {currentKey, compareKey, other}) {
            flow->GetImageCache()->AddCopy(key, 2, 2, pixels.data(), 3, 0);
            flow->GetRawPreviewCache()->AddCopy(key, 2, 2, pixels.data(), 3, 0);
            controller.GetPreviewCache().AddCopy(key, 2, 2, bytes.data(), 3, 0);
            Cache()->PutTile(CTileCache::Key(key, rect), pixels.data(), 2, 2);
        }
    };
    struct sCase {
        const char* name;
        bool keepTiles;
        double target;
        bool result;
        size_t raw, previews, bytePreviews, tileCount;
    } cases[] = {
        {"enough free memory", false, 0.0, true, 3, 3, 3, 3},
        {"short, tiles kept", true, 1e30, false, 2, 2, 0, 2},
        {"short, tiles not kept", false, 1e30, false, 2, 2, 0, 0},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        fill();
        gDebugManager->ClearLogLines();
        // The result says whether the target was reached, not whether something was freed. With a
        // target of 1e30 it stays false although entries were dropped in each of the steps.
        EXPECT_EQ(flow->CollectMemory(c.keepTiles, c.target), c.result);
        // The expected result also tells whether something is logged: true only occurs in the case
        // that stops before the first step.
        EXPECT_EQ(lgtest::LogContains("CCaptureFlow::CollectMemory ("), !c.result) << lgtest::LogText();
        EXPECT_EQ(lgtest::LogContains("memory freed. Before:"), !c.result);
        EXPECT_EQ(flow->GetImageCache()->GetCount(), c.raw);
        EXPECT_EQ(flow->GetRawPreviewCache()->GetCount(), c.previews);
        EXPECT_EQ(controller.GetPreviewCache().GetCount(), c.bytePreviews);
        EXPECT_EQ(tiles.size(), c.tileCount);
        // The counts of 2 alone do not say which entries survived, so the keys of the current and
        // the compare image are looked up by name.
        for (const std::string& key : {currentKey, compareKey}) {
            EXPECT_TRUE(flow->GetImageCache()->HasItem(key)) << key;
            EXPECT_TRUE(flow->GetRawPreviewCache()->HasItem(key)) << key;
            if (c.tileCount != 0) {
                EXPECT_EQ(tiles.count(CTileCache::Key(key, rect)), 1u) << key;
            }
        }
    }
    flow->SetRawFileController(nullptr);
}

// The gains of a file's raw description: those of its as-shot neutral (50728: 0.5, 1, 0.8 give
// 2, 1, 1.25); a missing or unreadable file gives none and leaves the gains alone. The current
// capture's gains come from its file, read afresh, and only while it is a camera capture.
TEST_F(CaptureFixture, RawDescriptionGains)
{
    // The hook has to be set before the capture is made, since it edits the header of the file
    // that the capture writes. The gains are the reciprocals of the neutral: 1 / 0.5 = 2, 1 / 1 =
    // 1 and 1 / 0.8 = 1.25.
    proxy.editHeader = [](CRawTiffHeader& header) {
        const double neutral[3] = {0.5, 1, 0.8};
        header.SetMultiDoubleTag(kMainIfd, 50728, neutral, 3, 5);
    };
    const CFileSpec current = CaptureCurrent(*this);
    const std::string garbage = folder / "garbage.3fr";
    std::ofstream(garbage) << "not a raw file";
    struct sCase {
        const char* name;
        std::string path;
        bool found;
    } cases[] = {
        {"no file", "", false},
        {"not a raw file", garbage, false},
        {"the capture", current.GetFullPath(), true},
    };
    // No gain is negative, so -1 in all three places shows that a failed call did not write even a
    // part of its result.
    const std::vector<double> untouched = {-1, -1, -1};
    const std::vector<double> expected = {2, 1, 1.25};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty path stands for no file object at all, so the first case hands a null pointer
        // to the function and expects a plain false.
        std::shared_ptr<CRawImageFile> file =
            c.path.empty() ? nullptr : std::make_shared<CRawImageFile>(CFileSpec(c.path.c_str(), false), false);
        std::vector<double> gains = untouched;
        EXPECT_EQ(CCaptureFlow::GetRawDescriptionGains(file.get(), gains.data()), c.found);
        if (c.found) {
            for (size_t i = 0; i < 3; ++i)
                EXPECT_NEAR(gains[i], expected[i], 1e-4) << i;
        } else {
            EXPECT_EQ(gains, untouched);
        }
    }

    std::vector<double> gains = untouched;
    ASSERT_TRUE(flow->GetCurrentCaptureGains(gains.data()));
    for (size_t i = 0; i < 3; ++i)
        EXPECT_NEAR(gains[i], expected[i], 1e-4) << i;
    // The file is still on disk and readable. The gains are refused because there is no current
    // image any more, not because the read fails.
    flow->ClearCurrentImage();
    gains = untouched;
    EXPECT_FALSE(flow->GetCurrentCaptureGains(gains.data()));
    EXPECT_EQ(gains, untouched);
}

TEST(RenderMemory, Estimate)
{
    CImageCorrection plain;
    plain.ApplyLensCorrection = false;
    // Left at its defaults, which have the lens correction switched on. The other two switch it
    // off so that their cases do not include its share.
    CImageCorrection lens;
    CImageCorrection moire;
    moire.ApplyLensCorrection = false;
    moire.MoireRemoval = 1;
    struct sCase {
        const char* name;
        bool description;
        CTemplateRect<double> crop;
        double rotation;
        const CImageCorrection* correction;
        bool wide;
        uint64_t expected;
    } cases[] = {
        {"no description", false, {0, 0, 1, 1}, 0, nullptr, false, 0},
        {"100 x 100 without a file", true, {0, 0, 1, 1}, 0, nullptr, false, 80000},
        {"wide", true, {0, 0, 1, 1}, 0, nullptr, true, 140000},
        {"a quarter crop", true, {0, 0, 0.5, 0.5}, 0, &plain, false, 20000},
        {"lens correction adds 6 per pixel", true, {0, 0, 1, 1}, 0, &lens, false, 140000},
        {"moire removal adds 6 per pixel", true, {0, 0, 1, 1}, 0, &moire, false, 140000},
        {"a rotation of 0.01 is none", true, {0, 0, 1, 1}, 0.01, nullptr, false, 80000},
        {"90 degrees: the wide rate", true, {0, 0, 1, 1}, 90, nullptr, false, 140000},
        {"45 degrees: the turned box 142 x 142", true, {0, 0, 1, 1}, 45, nullptr, false, 142ull * 142 * 14},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        CImageDescription description;
        description.RelativeCrop = c.crop;
        description.Rotation = c.rotation;
        // Without a file the image counts as 100 x 100. A pixel takes 8 bytes, or 14 at the wide
        // rate: 80000 and 140000. The quarter crop is 50 x 50 x 8 = 20000. Turned by 45 degrees,
        // the box is 100 x 1.4142 = 141.42, rounded up to 142, so 142 x 142 x 14 = 282296.
        EXPECT_EQ(CCaptureFlow::EstimateRenderMemory(nullptr, c.description ? &description : nullptr, c.correction,
                                                     c.wide),
                  c.expected);
    }
}

}  // namespace

namespace {

TEST_F(CaptureFixture, CompareImage)
{
    const CFileSpec file = CaptureCurrent(*this);
    EXPECT_EQ(flow->SetCompareImage(file, true), kVarOK);
    EXPECT_EQ(flow->GetCompareFile().GetFullPath(), file.GetFullPath());
    EXPECT_GT(flow->GetCompareWidth(), 0);
    EXPECT_GT(flow->GetCompareHeight(), 0);
    EXPECT_TRUE(flow->IsRawReadPending(file)) << "its raw data is read in the background";
    EXPECT_TRUE(flow->GetRawPreviewCache()->HasItem(file.GetFrameKey(-1))) << "its preview is cached";

    // Setting the same file again does no work and answers kVarERROR, so a caller cannot take that
    // value as a sign that the compare image was lost.
    EXPECT_EQ(flow->SetCompareImage(file, true), kVarERROR) << "the same compare spec again";

    const CFileSpec unknown((folder / "unknown.3fr").c_str(), false);
    EXPECT_EQ(flow->SetCompareImage(unknown, true), kVarOK) << "a name the browser does not hold";
    // The size is reset although the call succeeded. Otherwise the width of the earlier compare
    // image would stay behind for a file that could not be read.
    EXPECT_EQ(flow->GetCompareWidth(), 0);
    EXPECT_EQ(flow->SetCompareImage(CFileSpec(), true), kVarERROR) << "an empty name clears it";
    EXPECT_TRUE(flow->GetCompareFile().GetFullPath().empty());
    // The compare image started a raw read in the background. It is waited for and its finish is
    // handled here, so that no task is still running when the fixture takes the flow down.
    flow->GetTaskManager()->WaitForClientTasksOfKind(CTaskManager::kImageFileReaderKind);
    flow->ProcessTasks();
}

}  // namespace

namespace {

// A raw file that is not in the preview cache, shown as the current or the compare image, has
// its stored 16-bit preview read from disk into the cache (the current image at its own size).
TEST_F(CaptureFixture, AnUncachedFileReadsItsStoredPreview)
{
    browser.keepFiles = true;
    for (bool compare : {false, true}) {
        SCOPED_TRACE(compare ? "compare" : "current");
        const CFileSpec copy = CopyOfCapture(compare ? "compare.3fr" : "current.3fr");
        // The precondition of the test: with an entry already in the cache the file would not be
        // read, and the comparison below would say nothing about the stored preview. Different
        // names keep the two rounds apart.
        ASSERT_FALSE(flow->GetRawPreviewCache()->HasItem(copy.GetFrameKey(-1)));
        // A second reader on the same file gives the expected size and samples without going
        // through the flow.
        CRawImageFile reader(copy, false);
        int32_t width = 0, height = 0;
        ASSERT_TRUE(reader.GetStoredPreviewSize(width, height));
        gDebugManager->ClearLogLines();
        if (compare) {
            ASSERT_EQ(flow->SetCompareImage(copy, true), kVarOK);
        } else {
            ASSERT_EQ(flow->ShowFile(copy, -1, true, true), 0);
            EXPECT_TRUE(flow->GetPreviewValid()) << lgtest::LogText();
            EXPECT_EQ(flow->GetPreviewWidth(), width);
            EXPECT_EQ(flow->GetPreviewHeight(), height);
        }
        std::vector<uint16_t> stored(size_t(width) * height * 3);
        bool fullRange = false;
        ASSERT_EQ(reader.ReadPreviewImage(true, stored.data(), width, height, fullRange, false, false), 0);
        auto cached = flow->GetRawPreviewCache()->GetItem(copy.GetFrameKey(-1));
        ASSERT_NE(cached, nullptr) << lgtest::LogText();
        // Two bytes per sample. The size is asserted first because the comparison below runs over
        // the length of the stored preview and would read past a smaller cached buffer.
        ASSERT_EQ(cached->GetByteSize(), stored.size() * 2);
        EXPECT_TRUE(std::equal(stored.begin(), stored.end(), cached->buffer.get()))
            << "the cache holds what the file stores";
    }
    flow->GetTaskManager()->WaitForClientTasksOfKind(CTaskManager::kImageFileReaderKind);
    flow->ProcessTasks();
}

TEST_F(CaptureFixture, LoadingTheCurrentImage)
{
    const CFileSpec file = CaptureCurrent(*this);
    // Make the capture's setting the one the flow shows, then ask for it again.
    bool supported = true;
    // Cleared first because the capture has already made this file current, and loading the same
    // file again is skipped, as the second load further down shows.
    flow->ClearCurrentImage();
    ASSERT_TRUE(flow->LoadCurrentImage(file, &supported, -1, true, true, true));
    EXPECT_TRUE(supported);
    EXPECT_EQ(flow->GetCurrentFile().GetFullPath(), file.GetFullPath());
    EXPECT_TRUE(flow->GetPreviewValid());
    EXPECT_GT(flow->GetPreviewWidth(), 0);
    EXPECT_LE(flow->GetPreviewWidth(), CCaptureFlow::kCurrentPreviewLimit);
    auto preview = flow->GetRawPreviewCache()->GetItem(file.GetFrameKey(-1));
    ASSERT_NE(preview, nullptr);
    EXPECT_EQ(int32_t(preview->width), flow->GetPreviewWidth()) << "the preview keeps its own size";
    EXPECT_EQ(int32_t(preview->height), flow->GetPreviewHeight());

    // Set to true beforehand so that the false below is known to be written by the skipped load
    // and not left over.
    supported = true;
    EXPECT_FALSE(flow->LoadCurrentImage(file, &supported, -1, true, true, true))
        << "the same index again loads nothing";
    EXPECT_FALSE(supported);

    // An empty name is a request to clear, and it counts as done: the call returns true although
    // no image is current afterwards.
    EXPECT_TRUE(flow->LoadCurrentImage(CFileSpec(), &supported, -1, true, true, true));
    EXPECT_FALSE(flow->HasCurrentImage());
    // The angle of view goes back to its value for no image, so nothing is worked out with the
    // lens of the image before.
    EXPECT_EQ(flow->GetAngleOfView(), 55.0);
}

// Clearing the current image forgets its raw description: nothing of it (lens, sensor) is
// taken for the next image.
TEST_F(CaptureFixture, ClearingTheCurrentImageForgetsItsDescription)
{
    const CFileSpec file = CaptureCurrent(*this);
    flow->ClearCurrentImage();
    bool supported = false;
    ASSERT_TRUE(flow->LoadCurrentImage(file, &supported, -1, true, true, true));
    ASSERT_NE(flow->GetRawDescription(false), nullptr);
    flow->ClearCurrentImage();
    EXPECT_FALSE(flow->HasCurrentImage());
    // The description is checked as well as the image flag, because lens and sensor are looked up
    // through it and a leftover would answer for an image that is gone.
    EXPECT_EQ(flow->GetRawDescription(false), nullptr);
    int32_t lens = 0, aperture = 0;
    EXPECT_FALSE(flow->IsLensKnown(lens, aperture));
}

// Applying a file's setting builds the current image's lens correction from the file; loading
// the same setting again keeps it, and a manual lens swaps its model.
TEST_F(CaptureFixture, TheLensCorrectionFollowsTheAppliedSetting)
{
    // Tuning changes an existing lens correction and does not create one, so before the first load
    // it is refused.
    EXPECT_FALSE(flow->TuneLensCorrection(3, 8, 2.0)) << "no lens correction yet";
    const CFileSpec file = CaptureCurrent(*this);
    flow->ClearCurrentImage();
    bool supported = false;
    ASSERT_TRUE(flow->LoadCurrentImage(file, &supported, -1, true, true, true));
    const std::shared_ptr<CLensCorrectionBase> map = flow->GetLensCorrectionMap();
    ASSERT_NE(map, nullptr);
    EXPECT_FALSE(flow->LoadCurrentImage(file, &supported, -1, true, true, true));
    // The same object, not an equal one. Building it again on each repeated load would throw away
    // a lens model that was tuned by hand.
    EXPECT_EQ(flow->GetLensCorrectionMap(), map);
    // The old model is kept alive by this pointer, so its address cannot be reused and the
    // comparison after the tuning is a valid one.
    const std::shared_ptr<const sLensGeometryModel> model = map->GetModel();
    EXPECT_TRUE(flow->TuneLensCorrection(3, 8, 2.0));
    EXPECT_NE(map->GetModel(), model);
}

// An image of the platform opened from disk (the browser does not hold it) becomes the current
// image with the platform's preview: its whole size, its colours (8-bit samples shifted up by 6)
// in the raw preview cache, a preview factor of 1. A file no reader takes clears the image.
TEST_F(CaptureFixture, LoadingAPlatformImageFromDisk)
{
    const std::string ppm = folder / "photo.ppm";
    {
        std::ofstream out(ppm, std::ios::binary);
        out << "P6\n64 48\n255\n";
        // The left half is (200, 90, 40) and the right half (40, 90, 200). Red and blue trade
        // places between the halves, so a swapped channel order or a mirrored image fails the
        // checks below.
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 64; ++x) {
                const uint8_t rgb[3] = {uint8_t(x < 32 ? 200 : 40), 90, uint8_t(x < 32 ? 40 : 200)};
                out.write(reinterpret_cast<const char*>(rgb), 3);
            }
    }
    const std::string jpeg = folder / "photo.jpg";
    ASSERT_EQ(lgtest::RunCommand("cjpeg -quality 95 '" + ppm + "' > '" + jpeg + "'").status, 0);
    const std::string garbage = folder / "garbage.jpg";
    std::ofstream(garbage) << "not an image";

    const CFileSpec photo(jpeg.c_str(), false);
    bool supported = false;
    ASSERT_TRUE(flow->LoadCurrentImage(photo, &supported, -1, true, true, true)) << lgtest::LogText();
    EXPECT_TRUE(supported);
    EXPECT_EQ(flow->GetCurrentFile().GetFullPath(), jpeg);
    // A file without a source record counts as a capture, as a platform raw file would.
    EXPECT_EQ(flow->GetSourceKind(), CCaptureFlow::kSourceCamera);
    EXPECT_TRUE(flow->GetPreviewValid());
    EXPECT_EQ(flow->GetPreviewWidth(), 64);
    EXPECT_EQ(flow->GetPreviewHeight(), 48);
    EXPECT_EQ(flow->GetPreviewDecimation(), 1);
    auto preview = flow->GetRawPreviewCache()->GetItem(photo.GetFrameKey(-1));
    ASSERT_NE(preview, nullptr);
    ASSERT_EQ(preview->width, 64u);
    ASSERT_EQ(preview->height, 48u);
    // Row 24, column 8 here and column 56 for the other side: the middle of each half, well away
    // from the edge at column 32, where JPEG compression mixes the colours.
    const uint16_t* left = preview->buffer.get() + (24 * 64 + 8) * 3;
    const uint16_t* right = preview->buffer.get() + (24 * 64 + 56) * 3;
    // 200 shifted up by 6 is 12800. The tolerance of 8 << 6 = 512 allows for 8 steps of the 8-bit
    // value lost to compression and colour conversion.
    EXPECT_NEAR(left[0], 200 << 6, 8 << 6);
    EXPECT_NEAR(left[2], 40 << 6, 8 << 6);
    EXPECT_NEAR(right[0], 40 << 6, 8 << 6);
    EXPECT_NEAR(right[2], 200 << 6, 8 << 6);

    // The return value is true because the current image did change: it was cleared. That the file
    // could not be opened is told by the supported flag alone.
    EXPECT_TRUE(flow->LoadCurrentImage(CFileSpec(garbage.c_str(), false), &supported, -1, true, true, true));
    EXPECT_FALSE(supported);
    EXPECT_FALSE(flow->HasCurrentImage());
    EXPECT_EQ(flow->GetAngleOfView(), 55.0);
}

// A white balance that answers every gain with one temperature and tint offset.
class CFixedWhiteBalance : public CWhiteBalanceService {
public:
    bool GetWhiteBalancePreset(int32_t, double&, int32_t&) const override { return false; }
    // The leading :: is needed. The member hides the free function of the same name, and without
    // it the call would go to itself without end.
    double TintToUvOffset(int32_t tint) const override { return ::TintToUvOffset(tint); }
    bool CalculateGainsFromTemperature(uint32_t, int32_t, double, double, double[3]) const override { return false; }
    bool CalculateTemperatureFromGains(int32_t, int32_t, const double[3], double& kelvin, double& tintOffset,
                                       bool) const override
    {
        // Values that no real calculation for the capture is likely to hit, so finding them in the
        // correction shows that they came through this service.
        kelvin = 5678;
        tintOffset = 0.002;
        return true;
    }
};

// Loading takes the file's IPTC when it differs from the flow's (written into the file and read
// back by exiftool first), and a correction without temperature gets the image's; one with a
// temperature keeps it.
TEST_F(CaptureFixture, LoadingTakesTheFilesIptcAndFillsTheTemperature)
{
    const CFileSpec file = CaptureCurrent(*this);
    // Dataset 120 is the caption of the IPTC standard, which exiftool calls Caption-Abstract.
    // Reading it with another program first makes sure that the text is really in the file and not
    // just in the flow.
    flow->GetIPTC().SetText(120, "Caption in the file");
    flow->WriteIPTCToFile(file);
    ASSERT_EQ(lgtest::ExifTool("-IPTC:Caption-Abstract", file.GetFullPath()), "Caption in the file");
    SetWhiteBalanceService(std::make_shared<CFixedWhiteBalance>());
    for (int32_t before : {0, 4100}) {
        SCOPED_TRACE(before);
        // The flow's own text is emptied so that it differs from the file's. Still holding the
        // caption, it would pass the check below without a load taking place.
        flow->GetIPTC().Clear();
        flow->ClearCurrentImage();
        correction.ColorTemperature = before;
        correction.Tint = 0;
        bool supported = false;
        ASSERT_TRUE(flow->LoadCurrentImage(file, &supported, -1, false, true, true));
        EXPECT_EQ(flow->GetIPTC().GetText(120, 0), "Caption in the file");
        EXPECT_EQ(correction.ColorTemperature, before == 0 ? 5678 : before);
        // The offset is turned into a whole tint step and back before it is stored, so the
        // expected value goes the same way and is not simply 0.002. With a temperature of 4100 the
        // tint stays at 0, since both values are filled together or not at all.
        EXPECT_DOUBLE_EQ(correction.Tint, before == 0 ? TintToUvOffset(UvOffsetToTint(0.002)) : 0.0);
    }
    SetWhiteBalanceService(nullptr);
}

}  // namespace

namespace {

TEST(SpotRotation, TurnsAndTurnsBack)
{
    struct sCase {
        int32_t angle;
        CXPoint turned;
    } cases[] = {
        {0, {10, 20}}, {360, {10, 20}}, {270, {20, 50}}, {180, {90, 40}}, {90, {80, 10}}, {-90, {20, 50}},
    };
    // Width and height are those of the turned image. At 90 degrees the point (10, 20) becomes
    // (100 - 20, 10) = (80, 10), at 270 degrees (20, 60 - 10) = (20, 50), and at 180 degrees (100
    // - 10, 60 - 20) = (90, 40). Angles of 360 and -90 are taken as 0 and 270.
    const int32_t w = 100;
    const int32_t h = 60;
    const CXPoint p(10, 20);
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.angle);
        const CXPoint turned = CCaptureFlow::RotatePoint(c.angle, w, h, p);
        EXPECT_EQ(turned.x, c.turned.x);
        EXPECT_EQ(turned.y, c.turned.y);
        // The way back gets the same angle and the same size as the way there. The caller does not
        // negate the angle or swap the sides.
        const CXPoint back = CCaptureFlow::RotatePointBack(c.angle, w, h, turned);
        EXPECT_EQ(back.x, p.x);
        EXPECT_EQ(back.y, p.y);
    }
}

TEST(ColorSample, PatchStaysInside)
{
    struct sCase {
        const char* name;
        int32_t w, h;
        double rx, ry;
        CXRect expected;
    } cases[] = {
        {"(0, 0): centred at (15, 15)", 200, 100, 0, 0, {0, 0, 31, 31}},
        {"(1, 1): centred at (w - 16, h - 16)", 200, 100, 1, 1, {169, 69, 200, 100}},
        {"the middle", 200, 100, 0.5, 0.5, {85, 35, 116, 66}},
        {"an image of 20 x 10 centres the patch", 20, 10, 1, 0, {-5, -10, 26, 21}},
        {"31 pixels: the one centre", 31, 31, 0.9, 0.1, {0, 0, 31, 31}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The patch is 31 x 31, from 15 before the centre to 16 past it, as right and bottom are
        // exclusive. The middle of 200 x 100 is (100, 50), giving 85 to 116 and 35 to 66. An image
        // smaller than the patch is centred whatever the position asked for, so 20 x 10 gives -5
        // to 26: the rectangle then reaches outside the image.
        const CXRect r = CCaptureFlow::ColorSampleRect(c.w, c.h, c.rx, c.ry);
        EXPECT_EQ(r.left, c.expected.left);
        EXPECT_EQ(r.top, c.expected.top);
        EXPECT_EQ(r.right, c.expected.right);
        EXPECT_EQ(r.bottom, c.expected.bottom);
    }
}

// Imports take the setup the "ImportAdjustment" default names, a factory setup before a user
// one of the same name, else (or without the preset) the list's default.
TEST_F(CaptureFixture, TheSetupOfImports)
{
    SetupTest::SetupFolders folders;
    SetupTest::SetupFolders::WriteSetup(folders.Factory() + "/Studio.xml");
    SetupTest::SetupFolders::WriteSetup(folders.User() + "/Studio.xml");
    SetupTest::SetupFolders::WriteSetup(folders.User() + "/Mine.xml");
    SetupTest::SetupFolders::WriteSetup(folders.Factory() + "/Start.xml", nullptr, "", 1);
    CSetupHandler handler(nullptr, folders.Resources(), folders.Support());
    handler.Scan(false);
    // The flag of FindByName picks the user setup when true. If both names led to one id, the case
    // for the factory setup coming first could not fail.
    ASSERT_NE(handler.FindByName("Studio", false), handler.FindByName("Studio", true));
    // The flow looks up setups through the global handler. The test's handler is a local, so the
    // old pointer is kept and put back before the local is destroyed.
    CSetupHandler* const kept = gSetupHandler;
    gSetupHandler = &handler;
    const struct {
        const char* name;
        const char* preset;  // null: none stored
        bool usePreset;
        int32_t expected;
    } cases[] = {
        {"a factory setup first", "Studio", true, handler.FindByName("Studio", false)},
        {"then a user setup", "Mine", true, handler.FindByName("Mine", true)},
        {"a name of no setup", "Nothing", true, handler.GetDefaultId()},
        {"no preset stored", nullptr, true, handler.GetDefaultId()},
        {"the preset not asked for", "Studio", false, handler.GetDefaultId()},
    };
    auto defaults = CUserDefaults::ForDomain(CUserDefaults::kApplicationDomain);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.preset != nullptr)
            defaults->SetValue(CCaptureFlowMacNG::kImportAdjustmentKey, PropertyList::Value::String(c.preset));
        else
            defaults->RemoveValue(CCaptureFlowMacNG::kImportAdjustmentKey);
        // Guards the table itself: a setup that was not found while the cases were built would
        // otherwise be compared with the same failure value and pass.
        EXPECT_GE(c.expected, 0);
        EXPECT_EQ(flow->ImportSetupId(c.usePreset), c.expected);
    }
    // User defaults are stored outside the flow and would stay for later tests, so the key is
    // removed whatever the last case left in it.
    defaults->RemoveValue(CCaptureFlowMacNG::kImportAdjustmentKey);
    gSetupHandler = kept;
    // Confirms that the default used by the last three cases is the setup written as such, not
    // just whichever setup was scanned first.
    EXPECT_EQ(handler.FindByName("Start", false), handler.GetDefaultId());
}

// The name is compared as a whole and without its extension, so any extension or none is refused.
// One more character, such as a trailing "s" or " 2", or a different case makes it another name
// that is allowed.
TEST(DefaultSetup, NameIsProtectedCaseSensitively)
{
    struct sCase {
        const char* path;
        bool allowed;
    } cases[] = {
        {"/setups/Qubrix Default.set", false},
        {"/setups/Qubrix Default.abc", false},
        {"/setups/Qubrix Default", false},
        {"/setups/qubrix default.set", true},
        {"/setups/Qubrix Default 2.set", true},
        {"/setups/Qubrix Defaults", true},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(CCaptureFlow::AllowsSetupName(CFileSpec(c.path, false)), c.allowed);
    }
}

TEST_F(CaptureFixture, SwappingTheImages)
{
    const CFileSpec first = CaptureCurrent(*this);
    const CFileSpec second = CaptureCurrent(*this);
    // Two captures must have given two files. With one name for both, a swap that did nothing
    // would pass the checks below.
    ASSERT_NE(first.GetFullPath(), second.GetFullPath());
    ASSERT_EQ(flow->SetCompareImage(first, true), kVarOK);
    EXPECT_TRUE(flow->SwapImages(true, true));
    EXPECT_EQ(flow->GetCurrentFile().GetFullPath(), first.GetFullPath());
    EXPECT_EQ(flow->GetCompareFile().GetFullPath(), second.GetFullPath());
    flow->GetTaskManager()->WaitForClientTasksOfKind(CTaskManager::kImageFileReaderKind);
    flow->ProcessTasks();
}

}  // namespace

namespace {

std::vector<std::string> FolderNames(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    // The order in which a directory is listed is not specified, so the names are sorted to make
    // comparison and indexing repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

// The source file does not exist, which does no harm here: the launch opens only the output side,
// and the test's server never runs the save itself.
std::unique_ptr<CTaskContextSaveFrom3f> SaveItem(const std::string& destination)
{
    return std::make_unique<CTaskContextSaveFrom3f>(CFileSpec("/nowhere/a.3fr", false),
                                                    CFileSpec(destination.c_str(), false), nullptr, nullptr, false,
                                                    false, false, false, false, nullptr, 0, 0);
}

TEST_F(CaptureFixture, SaveLaunchNeverOpensTheDestination)
{
    const std::string out = folder / "out";
    std::filesystem::create_directories(out);
    const std::string destination = out + "/a.tif";
    std::ofstream(destination) << "the old output";
    auto read = [&] {
        std::ifstream in(destination);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };

    // Without a save server the item is dropped and leaves nothing behind.
    for (const std::shared_ptr<CTask>& server : flow->GetTaskManager()->GetServersOfKind(CTaskContextSaveFrom3f::kContextKind))
        ASSERT_EQ(flow->GetTaskManager()->RemoveTask(server->GetId()), 0);
    // 7 is a marker: the refused launch must set the id to 0, so that a caller cannot go on
    // waiting for a task that was never queued.
    int32_t id = 7;
    EXPECT_EQ(flow->LaunchSave(SaveItem(destination), &id), -1);
    EXPECT_EQ(id, 0);
    // Only the old output is left, so a temporary file opened for the dropped item has been
    // removed again.
    EXPECT_EQ(FolderNames(out), std::vector<std::string>{"a.tif"});
    EXPECT_EQ(read(), "the old output");

    class CServer : public CTaskServer {
    public:
        CServer() : CTaskServer(CTaskContextSaveFrom3f::kContextKind, "Save test") {}
        // The server reports success without touching the item's stream, so the old text found
        // below says something about the launch and nothing about a finished save.
        void RunTask() override { SendDone(kVarOK); }
    };
    // A save server exists from here on, so the refusal in the last step is down to the missing
    // folder and not to a missing server.
    ASSERT_NE(flow->GetTaskManager()->AddTask(std::make_shared<CServer>()), 0);
    EXPECT_EQ(flow->LaunchSave(SaveItem(destination), &id), 0);
    EXPECT_GT(id, 0);
    EXPECT_EQ(read(), "the old output") << "the destination is not truncated at queue time";
    // A dot sorts before a letter, so the temporary file comes first and the destination second.
    // It lies in the destination's own folder, where it can later take the final name without
    // being copied across volumes.
    const std::vector<std::string> names = FolderNames(out);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].rfind(".a.tif.", 0), 0u) << names[0] << ": the stream's file is beside the destination";

    // A folder that cannot take the temporary file refuses the launch.
    EXPECT_EQ(flow->LaunchSave(SaveItem(folder / "missing/b.tif"), &id), -1);
    flow->GetTaskManager()->IsTaskFinished(id, true);
}

}  // namespace
