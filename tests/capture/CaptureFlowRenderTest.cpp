// The render side of the capture flow: its task servers, the bands of the moire mask, the
// fill of its render records and the pyramid reports that come from other threads.

#include "capture/CaptureFlow.h"

#include "core/foundation/TaskManager.h"
#include "platform/runloop/RunLoop.h"
#include "processing/core/MoireMaskServices.h"
#include "processing/core/TaskServerProcessBuffer.h"
#include "processing/core/TaskServerProcessCrop.h"
#include "support/DebugKeys.h"
#include "support/TestLog.h"

#include "CaptureFlowFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using lgtest::CaptureFixture;

// A capture shown as the current image, held by the browser.
CFileSpec CaptureCurrent(CaptureFixture& f)
{
    f.browser.keepFiles = true;
    bool shown = false;
    EXPECT_EQ(f.flow->Capture(CCaptureFlow::kSingleShot, &shown), 0);
    EXPECT_FALSE(f.flow->GetCurrentFile().GetFullPath().empty());
    return f.flow->GetCurrentFile();
}

TEST(MoireBands, RowsAndOverlap)
{
    using B = sMoireBand;
    struct sCase {
        const char* name;
        int32_t top, bottom, threads, components, overlap, fix;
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
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CCaptureFlow::MoireBands(c.top, c.bottom, c.threads, c.components, c.overlap, c.fix), c.expected);
    }
}

TEST_F(CaptureFixture, TaskServersFollowSmp)
{
    for (int32_t smp : {1, 3}) {
        SCOPED_TRACE(smp);
        lgtest::ScopedKey key("Smp", smp);
        gDebugManager->ClearLogLines();
        MakeFlow(&browser);
        CTaskManager* tasks = flow->GetTaskManager();
        EXPECT_EQ(tasks->GetServersOfKind(CTaskManager::kImageFileReaderKind).size(), 1u);
        EXPECT_EQ(tasks->GetServersOfKind(CTaskServerProcessCrop::kKind).size(), size_t(smp));
        EXPECT_EQ(tasks->GetServersOfKind(CTaskServerProcessBuffer::kKind).size(), size_t(smp));
        EXPECT_TRUE(lgtest::LogContains("no moire-mask server"));
        EXPECT_TRUE(lgtest::LogContains("no import server"));
    }
}

TEST_F(CaptureFixture, TheRegisteredMoireServerIsStarted)
{
    class CServer : public CTaskServer {
    public:
        CServer() : CTaskServer(77, "Moire test") {}
        void RunTask() override { SendDone(kVarOK); }
    };
    SetMoireMaskServerFactory([] { return std::make_shared<CServer>(); });
    MakeFlow(&browser);
    SetMoireMaskServerFactory(nullptr);
    EXPECT_EQ(flow->GetTaskManager()->GetServersOfKind(77).size(), 1u);
}

TEST_F(CaptureFixture, ParamsOfAFileTheBrowserDoesNotHold)
{
    gDebugManager->ClearLogLines();
    sProcessParams params;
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

    gDebugManager->ClearLogLines();
    flow->UpdateHiresParams(false, nullptr, true);
    EXPECT_TRUE(lgtest::LogContains("UpdateHiresParams bIsCapture=1"));
}

TEST_F(CaptureFixture, MoireMaskNeedsACurrentFile)
{
    auto mask = std::make_shared<std::vector<uint8_t>>();
    EXPECT_EQ(flow->GenerateMoireMask(0, mask, 3, 4, nullptr), kVarInvalidParam);
}

TEST_F(CaptureFixture, MoireMaskTaskLaunchRefusedWithoutItsContext)
{
    CaptureCurrent(*this);
    auto mask = std::make_shared<std::vector<uint8_t>>();
    EXPECT_EQ(flow->GenerateMoireMask(0, mask, 3, 4, nullptr), kVarERROR) << lgtest::LogText();
    EXPECT_EQ(mask->size(), size_t(96 / 4) * size_t(64 / 4)) << "the mask takes one cell per 4 x 4 pixels";
}

// A pyramid service whose builder reports from its own thread, as the real one does.
class CThreadedPyramids : public CPyramidService {
public:
    std::vector<std::thread> threads;
    std::shared_ptr<int> pyramid = std::make_shared<int>(5);
    ~CThreadedPyramids() override
    {
        for (std::thread& t : threads)
            t.join();
    }
    void UpdatePyramidInstance(sProcessParams*, const std::shared_ptr<sRawDescription>&, CImageCorrection*, bool,
                               ReadyCallback ready, NoticeCallback notice) override
    {
        if (!ready)
            return;
        threads.emplace_back([this, ready, notice] {
            notice("key");
            ready("key", pyramid);
        });
    }
};

TEST_F(CaptureFixture, PyramidReportsFromAWorkerReachTheMainThread)
{
    CRunLoop loop;
    CRunLoop::SetMain(&loop);
    auto pyramids = std::make_shared<CThreadedPyramids>();
    SetPyramidService(pyramids);
    CaptureCurrent(*this);
    const std::thread::id main = std::this_thread::get_id();
    std::vector<bool> calls;
    bool offMain = false;
    flow->SetDoneCallback([&](bool compare) {
        calls.push_back(compare);
        offMain = offMain || std::this_thread::get_id() != main;
    });
    // Rounds of requests while the main loop runs: every report lands on the main thread.
    for (int round = 0; round < 3; ++round)
        flow->UpdateHiresParams(false, nullptr, false);
    EXPECT_TRUE(loop.RunUntil([&] { return calls.size() == 6; }, 60000));
    EXPECT_FALSE(offMain);
    EXPECT_EQ(calls, std::vector<bool>(6, false)) << "the current image, never the compare";
    EXPECT_EQ(flow->GetCurrentParams().fPyramid, pyramids->pyramid);
    SetPyramidService(nullptr);
    for (std::thread& t : pyramids->threads)
        t.join();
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
    flow.GetRawDataSink()->RawDataRead(spec, buffer, width, height, components, kVarOK, true);
}

TEST_F(CaptureFixture, RawDeliveriesCacheOnlyWantedFiles)
{
    const CFileSpec current = CaptureCurrent(*this);
    const CFileSpec other((folder / "other.3fr").c_str(), false);
    Deliver(*flow, other, 10, 10, 1);
    EXPECT_FALSE(flow->GetImageCache()->HasItem(other.GetFrameKey(-1))) << "neither current, compare nor pending";

    flow->SetMemoryProbe([] { return 8.0; });
    Deliver(*flow, current, 20000, 15000, 3);
    EXPECT_TRUE(flow->GetImageCache()->HasItem(current.GetFrameKey(-1)));
    EXPECT_EQ(flow->GetImageCache()->GetMaxSize(), 1782579200ull);
    EXPECT_FALSE(flow->IsPendingFile(current));
    flow->GetImageCache()->RemoveItem(current.GetFrameKey(-1));
}

}  // namespace
