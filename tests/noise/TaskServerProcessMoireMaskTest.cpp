// The "Process MoireMask" server: one done reply for every request whatever its file, the
// requester's progress (opened, forwarded without falling back, closed), cancels of waiting
// and running requests, and the name of its thread.

#include "core/foundation/Progress.h"
#include "core/foundation/TaskManagerMac.h"
#include "foundation/TaskTestSupport.h"
#include "platform/runloop/RunLoop.h"
#include "processing/core/CameraImageServices.h"
#include "processing/noise/NoiseFilter.h"
#include "processing/noise/TaskServerProcessMoireMask.h"
#include "support/TestLog.h"
#include "processing_core/CropFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

using namespace tasktest;

namespace {

// Records what a requester would see. Start and Stop still reach CProgress and are counted on top,
// so a test can tell one opening and one closing from none or two. The fields have no lock, so
// tests read them once the request has ended.
class CRecordingProgress : public CProgress {
public:
    void Start(uint32_t maximum, const std::string& text) override
    {
        CProgress::Start(maximum, text);
        ++starts;
        startText = text;
    }
    void Stop() override
    {
        CProgress::Stop();
        ++stops;
    }
    // Keeps the values in order and does not pass them on, so a repeat or a drop stays visible in
    // the list.
    void UpdateValue(int32_t value) override { values.push_back(value); }
    bool IsCancelled() override { return cancelled; }
    // Clears the recordings between table rows but leaves `cancelled` as it is, since that is a
    // setting of the test and not a recording.
    void Reset()
    {
        starts = stops = 0;
        startText.clear();
        values.clear();
    }
    int starts = 0;
    int stops = 0;
    std::string startText;
    std::vector<int32_t> values;
    bool cancelled = false;
};

// The flow side: records what the banded generation was asked, then does what the test says
// on the server's worker thread.
class CFlow : public CCaptureFlowServices {
public:
    CCameraImage* GetCameraImage() override { return nullptr; }
    bool ReadCachedRawCrop(const CFileSpec&, const CXRect&, uint16_t*, uint64_t, int32_t) override { return false; }
    void CropProcessed(const CFileSpec&, const CXRect&, std::vector<uint16_t>&, ResultCode, const sProcessParams*,
                       int32_t, const std::string&) override
    {
    }
    void DustRemoved(const CFileSpec&, const CDustPointValues&, int32_t) override {}
    ResultCode GenerateMoireMaskBands(const CXRect& rect, int32_t mode, const std::shared_ptr<CRawImageFile>&,
                                      const sProcessParams&, CImageCorrection*,
                                      const std::shared_ptr<std::vector<int16_t>>& map, int32_t sensitivity,
                                      int32_t decimation, CProgress*) override
    {
        // Counted before the work runs, so a generation that fails or is cancelled counts as well.
        ++calls;
        seenRect = rect;
        seenMode = mode;
        seenSensitivity = sensitivity;
        seenDecimation = decimation;
        // The map is dereferenced unchecked, so a request that gets this far must carry a mask.
        seenMapSize = map->size();
        return work ? work() : kVarOK;
    }
    // Set it before submitting, because the worker reads it without a lock. Whatever it captures
    // by reference has to live until the request has ended. When left empty, the generation
    // succeeds.
    std::function<ResultCode()> work;
    // Atomic because the worker raises it while the test thread may look. The plain fields below
    // are read only after the task is seen finished.
    std::atomic<int> calls{0};
    CXRect seenRect;
    int32_t seenMode = 0;
    int32_t seenSensitivity = 0;
    int32_t seenDecimation = 0;
    size_t seenMapSize = 0;
};

class MoireMaskServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitStreamFactory();
        server = std::make_shared<CTaskServerProcessMoireMask>();
        ASSERT_NE(manager.AddTask(server), 0);
        realFile = croptest::WriteCapture(folder, "moire.3fr", CXRect(0, 0, croptest::kWidth, croptest::kHeight));
        ASSERT_FALSE(realFile.empty());
    }
    // Mode 3, sensitivity 5 and decimation 2 all differ, so arguments swapped on the way to the
    // flow would show. The mask holds 20 x 15 = 300 values, one per 2 x 2 pixels of the 40 x 30
    // crop, and keeps that size for other subsamplings.
    sMoireMaskRequest Request(std::shared_ptr<CRawImageFile> file, int32_t subsampling = 2)
    {
        sMoireMaskRequest r;
        r.fFile = std::move(file);
        r.fParams.fCrop = CXRect(0, 0, croptest::kWidth, croptest::kHeight);
        r.fFlow = &flow;
        r.fMode = 3;
        r.fMask = std::make_shared<std::vector<int16_t>>(size_t(20 * 15), 0);
        r.fSensitivity = 5;
        r.fDecimation = subsampling;
        r.fProgress = &progress;
        return r;
    }
    // Wraps the request in its context and turns the returned id into the task itself. The shared
    // pointer keeps state and result readable for as long as the test holds it.
    std::shared_ptr<CTask> Submit(const sMoireMaskRequest& request)
    {
        const int32_t id =
            manager.AddServerTask(std::make_unique<CTaskContextProcessMoireMask>(request), "MoireMask", 0, false);
        return manager.GetTask(id);
    }

    // Members are destroyed in reverse order, and the manager holds the loop's address, so the
    // loop comes first. The flow and the progress go before the manager, so a test must wait for
    // its requests to end before it returns.
    CRunLoop loop;
    CTaskManagerMac manager{&loop};
    lgtest::TempFolder folder;
    std::string realFile;
    CFlow flow;
    CRecordingProgress progress;
    // Kept beside the manager's own reference so that the work can call SendProgress and
    // CheckCancel on the server running it.
    std::shared_ptr<CTaskServerProcessMoireMask> server;
};

// Sends all rows through one server in turn, so a refused or failed request must also leave the
// server able to take the next one. The first four rows are turned down before the flow is asked,
// and the last three pass the generation's own result through.
TEST_F(MoireMaskServer, EveryRequestGetsItsDoneReply)
{
    enum eFile { kNone, kMissing, kReal };
    struct sCase {
        const char* name;
        eFile file;
        int32_t subsampling;
        ResultCode generation;
        ResultCode expected;
        bool generated;
    } cases[] = {
        {"no raw file", kNone, 2, kVarOK, kVarERROR, false},
        {"a raw file that is not there", kMissing, 2, kVarOK, kVarERROR, false},
        {"subsampling 0", kReal, 0, kVarOK, kVarInvalidParam, false},
        {"subsampling -1", kReal, -1, kVarOK, kVarInvalidParam, false},
        {"a real capture", kReal, 2, kVarOK, kVarOK, true},
        {"a failing generation fails the request", kReal, 2, kVarERROR, kVarERROR, true},
        {"a cancelled generation", kReal, 2, kVarCancel, kVarCancel, true},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The flow and the progress are shared by all rows, so both start from zero before the
        // next request is submitted.
        flow.calls = 0;
        progress.Reset();
        flow.work = [&c] { return c.generation; };
        std::shared_ptr<CRawImageFile> file;
        if (c.file == kMissing)
            file = croptest::Open(folder / "gone.3fr");
        else if (c.file == kReal)
            file = croptest::Open(realFile);
        std::shared_ptr<CTask> task = Submit(Request(file, c.subsampling));
        ASSERT_NE(task, nullptr);
        // Waits for any end state: kFailed lies at or above kFinished, so a failing request ends
        // the polling too instead of running into the timeout.
        ASSERT_TRUE(PollUntil(manager, [&] { return task->GetState() >= CTask::kFinished; }));
        EXPECT_EQ(task->GetResult(), c.expected);
        // A cancelled generation also ends as kFailed; only the result, kVarCancel, tells it from
        // an error.
        EXPECT_EQ(task->GetState(), c.expected == kVarOK ? uint32_t(CTask::kFinished) : uint32_t(CTask::kFailed));
        EXPECT_EQ(flow.calls.load(), c.generated ? 1 : 0);
        // This holds for refused requests too: the progress opens before the file and the
        // subsampling are turned down, so it has to be closed on those paths as well.
        EXPECT_EQ(progress.starts, 1);
        EXPECT_EQ(progress.startText, "ProcessMoireMask");
        EXPECT_EQ(progress.stops, 1) << "the requester's progress closes";
        // The seen fields are not reset between rows, so they say something about this request
        // only when it reached the flow.
        if (c.generated) {
            EXPECT_EQ(flow.seenRect, CXRect(0, 0, croptest::kWidth, croptest::kHeight));
            EXPECT_EQ(flow.seenMode, 3);
            EXPECT_EQ(flow.seenSensitivity, 5);
            EXPECT_EQ(flow.seenDecimation, 2);
            EXPECT_EQ(flow.seenMapSize, size_t(300));
        }
    }
}

TEST_F(MoireMaskServer, ForwardedProgressNeverFalls)
{
    flow.work = [this] {
        for (float f : {0.2f, 0.6f, 0.3f, 0.7f})
            server->SendProgress(f);
        return kVarOK;
    };
    std::shared_ptr<CTask> task = Submit(Request(croptest::Open(realFile)));
    ASSERT_TRUE(PollUntil(manager, [&] { return task->GetState() >= CTask::kFinished; }));
    EXPECT_EQ(task->GetResult(), kVarOK);
    EXPECT_EQ(progress.values, (std::vector<int32_t>{200, 600, 600, 700}));
}

TEST_F(MoireMaskServer, CancelFromTheRequesterStopsTheRunningRequest)
{
    std::atomic<bool> sawCancel{false};
    // The work reports kVarCancel only if CheckCancel turned true, so the task's result shows that
    // the requester's flag travelled through the server to the running generation. Without it the
    // wait runs out and the result is kVarOK.
    flow.work = [this, &sawCancel] {
        server->SendProgress(0.1f);
        sawCancel = WaitUntil([this] { return server->CheckCancel(); });
        return sawCancel ? kVarCancel : kVarOK;
    };
    // Set before submitting, so the worker never reads the flag while the test writes it.
    progress.cancelled = true;
    std::shared_ptr<CTask> task = Submit(Request(croptest::Open(realFile)));
    ASSERT_TRUE(PollUntil(manager, [&] { return task->GetState() >= CTask::kFinished; }));
    EXPECT_TRUE(sawCancel.load());
    EXPECT_EQ(task->GetResult(), kVarCancel);
    EXPECT_EQ(progress.stops, 1);
}

TEST_F(MoireMaskServer, WaitingRequestRemovedEndsCancelledWithItsProgressClosed)
{
    // Holds the first request inside the generation so the second has to queue. The work owns a
    // share of the gate, and its wait is bounded, so a failed assertion cannot block the worker
    // forever.
    auto gate = std::make_shared<CGate>();
    flow.work = [gate] {
        gate->Wait(kTimeoutMs);
        return kVarOK;
    };
    // A progress of its own, so that the stop counted below can only come from the waiting
    // request.
    CRecordingProgress second;
    std::shared_ptr<CTask> running = Submit(Request(croptest::Open(realFile)));
    sMoireMaskRequest waitingRequest = Request(croptest::Open(realFile));
    waitingRequest.fProgress = &second;
    std::shared_ptr<CTask> waiting = Submit(waitingRequest);
    // Until the first request is active both could be waiting, and the check on the second would
    // prove nothing.
    ASSERT_TRUE(PollUntil(manager, [&] { return running->GetState() == CTask::kActive; }));
    ASSERT_EQ(waiting->GetState(), CTask::kWaiting);
    // Result and progress are checked without polling: the cancel has to complete within this
    // call.
    waiting->CancelWaiting();
    EXPECT_EQ(waiting->GetResult(), kVarCancel);
    EXPECT_EQ(second.stops, 1);
    // Opened only after the cancel, since a free server could otherwise have picked up the second
    // request.
    gate->Open();
    ASSERT_TRUE(PollUntil(manager, [&] { return running->GetState() >= CTask::kFinished; }));
    EXPECT_EQ(running->GetResult(), kVarOK);
    EXPECT_EQ(flow.calls.load(), 1) << "the removed request never ran";
}

TEST_F(MoireMaskServer, ItsThreadCarriesItsName)
{
    // Each thread of the process has a directory here with its name in `comm`. Linux keeps 15
    // characters of a thread name, so the one to look for is "Process MoireMa". A thread that ends
    // during the scan reads as an empty name and does not match.
    auto named = [] {
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(entry.path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (name == std::string("Process MoireMask").substr(0, 15))
                return true;
        }
        return false;
    };
    EXPECT_TRUE(WaitUntil(named));
}

// The band's generation over a real capture: the chain's mask-only stage takes the caller's
// 16-bit map.
TEST_F(MoireMaskServer, TheMaskChainTakesTheSixteenBitMap)
{
    RegisterNoiseServices();
    std::shared_ptr<CRawImageFile> file = croptest::Open(realFile);
    file->SetRawDescription(croptest::Description(CXRect(0, 0, croptest::kWidth, croptest::kHeight)));
    croptest::sImage image;
    sProcessParams params;
    std::vector<int16_t> map(size_t(20 * 15), 0);
    CXRect rect(0, 0, croptest::kWidth, croptest::kHeight);
    // Emptied first, so the search below sees only lines logged by this call.
    gDebugManager->ClearLogLines();
    EXPECT_EQ(image.image.GenerateMoireMask(rect, nullptr, 2, file, params, nullptr, &map, 3, 2, nullptr, 0), kVarOK)
        << lgtest::LogText();
    // A crop this small leaves the map untouched, so the return code and the absence of this
    // message are the evidence that the map was accepted.
    EXPECT_FALSE(lgtest::LogContains("needs a 16-bit moire map")) << lgtest::LogText();
    EXPECT_EQ(map, std::vector<int16_t>(300, 0)) << "a 40 x 30 crop is below the stage's margins: nothing written";
}

TEST(MoireMaskTasks, RegisteredInTheFlowSlots)
{
    // Emptied first, so whatever is found afterwards was put there by RegisterMoireMaskTasks.
    SetMoireMaskServerFactory(nullptr);
    SetMoireMaskContextFactory(nullptr);
    SetMoireBandTaskFactory(nullptr);
    RegisterMoireMaskTasks();
    std::shared_ptr<CTaskServer> server = GetMoireMaskServerFactory()();
    ASSERT_NE(dynamic_cast<CTaskServerProcessMoireMask*>(server.get()), nullptr);
    EXPECT_EQ(server->GetKind(), 12u);
    sMoireMaskRequest request;
    request.fDecimation = 4;
    std::unique_ptr<CTaskContext> context = GetMoireMaskContextFactory()(request);
    auto* moire = dynamic_cast<CTaskContextProcessMoireMask*>(context.get());
    ASSERT_NE(moire, nullptr);
    EXPECT_EQ(moire->fKind, 12);
    // The request's fDecimation arrives in the context as fSubsampling.
    EXPECT_EQ(moire->fSubsampling, 4);
    // The task is only created, never run, so its work and the null progress play no part here.
    std::shared_ptr<CTask> band = GetMoireBandTaskFactory()([](CTaskQueues*) { return kVarOK; }, nullptr, 2);
    auto* bandTask = dynamic_cast<CTaskProcessMoireMask*>(band.get());
    ASSERT_NE(bandTask, nullptr);
    EXPECT_EQ(bandTask->GetName(), "Processing Moire Mask");
    EXPECT_EQ(bandTask->GetBand(), 2);
    // The slots outlive this test, so they are left empty for the next one.
    SetMoireMaskServerFactory(nullptr);
    SetMoireMaskContextFactory(nullptr);
    SetMoireBandTaskFactory(nullptr);
}

}  // namespace

// ---- the band tasks of one map request ----

// Records every band task the registered factory makes.
class BandTaskRecorder {
public:
    // Takes the registered factory out and puts a recording wrapper in its place. The real one
    // must be fetched first, or the wrapper would end up calling itself. The wrapper holds `this`,
    // so the recorder has to outlive every use of the slot.
    BandTaskRecorder()
    {
        RegisterMoireMaskTasks();
        MoireBandTaskFactory real = GetMoireBandTaskFactory();
        SetMoireBandTaskFactory([this, real](MoireBandWork work, CProgress* progress, int32_t band) {
            std::shared_ptr<CTask> task = real(std::move(work), progress, band);
            std::lock_guard lock(mutex);
            tasks.push_back(task);
            return task;
        });
    }
    // Leaves the slot empty instead of restoring the real factory, so a later test that wants band
    // tasks has to register them again.
    ~BandTaskRecorder() { SetMoireBandTaskFactory(nullptr); }
    std::mutex mutex;
    std::vector<std::shared_ptr<CTask>> tasks;
};

// Waits until `count` bands are inside their work at the same time.
class CRendezvous {
public:
    explicit CRendezvous(int count) : count_(count) {}
    // Returns true once `count_` callers have arrived, and false if they do not within the
    // timeout. Bands run one after another would leave the first waiting alone until it fails. The
    // arrival count never goes down, so an object serves for one meeting only.
    bool Arrive()
    {
        std::unique_lock lock(mutex_);
        ++arrived_;
        cv_.notify_all();
        return cv_.wait_for(lock, std::chrono::milliseconds(kTimeoutMs), [this] { return arrived_ >= count_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int arrived_ = 0;
    const int count_;
};

// A tall crop of 4000 rows in 4 bands of 1000, one map value per 4 x 4 pixels: the request on
// the one "Process MoireMask" server runs band 0 on its own thread and bands 1-3 as band tasks
// at the same time (each waits for the others), and every band's rows land in the one map.
TEST_F(MoireMaskServer, BandsOfOneRequestRunTogetherAsTasksAndFillOneMap)
{
    BandTaskRecorder recorder;
    constexpr int kBands = 4, kRows = 4000, kColumns = 40, kSubsampling = 4;
    constexpr size_t kMapWidth = kColumns / kSubsampling;
    auto map = std::make_shared<std::vector<int16_t>>(kMapWidth * (kRows / kSubsampling), 0);
    auto together = std::make_shared<CRendezvous>(kBands);
    std::thread::id serverThread;
    // Sized up front, and each band writes only its own element, so the threads need no lock.
    std::vector<std::thread::id> bandThreads(kBands);
    std::vector<MoireBandWork> works;
    for (int band = 0; band < kBands; ++band) {
        works.push_back([=, &bandThreads](CTaskQueues* queues) {
            bandThreads[size_t(band)] = std::this_thread::get_id();
            if (queues == nullptr || !together->Arrive())
                return kVarERROR;
            // Multiplying before dividing makes each band end where the next begins. Band 1 covers
            // map rows 1 * 4000 / 4 / 4 = 250 up to 500, which is 2500 values at 10 per row. The
            // ranges do not overlap, so the bands can fill the shared map without a lock.
            const size_t first = size_t(band * kRows / kBands / kSubsampling);
            const size_t end = size_t((band + 1) * kRows / kBands / kSubsampling);
            std::fill(map->begin() + std::ptrdiff_t(first * kMapWidth), map->begin() + std::ptrdiff_t(end * kMapWidth),
                      int16_t(band + 1));
            return kVarOK;
        });
    }
    flow.work = [&] {
        serverThread = std::this_thread::get_id();
        return RunMoireBands(&manager, works, &progress, kTimeoutMs);
    };
    std::shared_ptr<CTask> request = Submit(Request(croptest::Open(realFile)));
    ASSERT_TRUE(PollUntil(manager, [&] { return request->GetState() >= CTask::kFinished; }));
    EXPECT_EQ(request->GetResult(), kVarOK) << lgtest::LogText();

    // One task fewer than bands, because band 0 does not go through the factory.
    ASSERT_EQ(recorder.tasks.size(), size_t(kBands - 1));
    for (size_t i = 0; i < recorder.tasks.size(); ++i) {
        auto* task = dynamic_cast<CTaskProcessMoireMask*>(recorder.tasks[i].get());
        ASSERT_NE(task, nullptr);
        EXPECT_EQ(task->GetName(), "Processing Moire Mask");
        EXPECT_EQ(task->GetBand(), int32_t(i + 1));
        EXPECT_EQ(task->GetResult(), kVarOK);
        // The meeting already shows that the bands' threads differ from each other, as all four
        // are blocked in it at once. This adds that none of the tasks borrowed the server's
        // thread.
        EXPECT_NE(bandThreads[i + 1], serverThread) << "band " << i + 1 << " has a thread of its own";
    }
    EXPECT_EQ(bandThreads[0], serverThread) << "band 0 runs on the server's thread";
    // Works the band out again from the row: 249 * 4 * 4 / 4000 + 1 = 1, while row 250 gives 2 and
    // row 999 gives 4. Only the first column is compared; the count below finds gaps in the
    // others.
    for (size_t row = 0; row < size_t(kRows / kSubsampling); ++row)
        ASSERT_EQ((*map)[row * kMapWidth], int16_t(row * kSubsampling * kBands / kRows + 1)) << "map row " << row;
    EXPECT_EQ(std::count(map->begin(), map->end(), int16_t(0)), 0);
}

// A cancel comes first, then the failure of the lowest band, whatever the other bands return. With
// {OK, OK, BAD, ERR} band 2 decides and the answer is BAD. The rows without tasks expect the same
// rule when the factory slot is empty.
TEST(MoireBandTasks, ResultsCombineAndACancelReachesEveryBand)
{
    constexpr ResultCode OK = kVarOK, ERR = kVarERROR, BAD = kVarInvalidParam;
    struct sCase {
        const char* name;
        bool tasks;
        bool cancelled;
        std::vector<ResultCode> bands;
        ResultCode expected;
    } cases[] = {
        {"every band succeeds", true, false, {OK, OK, OK}, OK},
        {"the first failing band in band order", true, false, {OK, OK, BAD, ERR}, BAD},
        {"band 0 failing comes first", true, false, {ERR, BAD, OK}, ERR},
        {"a failing task band fails the request", true, false, {OK, ERR}, ERR},
        {"a cancel wins over failures", true, true, {OK, ERR, OK}, kVarCancel},
        {"one band", true, false, {BAD}, BAD},
        {"without band tasks: local threads, same answer", false, false, {OK, OK, BAD}, BAD},
        {"without band tasks, cancelled", false, true, {OK, OK}, kVarCancel},
    };
    CRunLoop loop;
    CTaskManagerMac manager{&loop};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one row and empties the slot when it goes, which is what the rows without band
        // tasks rely on.
        std::unique_ptr<BandTaskRecorder> recorder = c.tasks ? std::make_unique<BandTaskRecorder>() : nullptr;
        CRecordingProgress progress;
        progress.cancelled = c.cancelled;
        // Atomics cannot be moved, so the vector gets its full size here and must not grow.
        std::vector<std::atomic<int>> runs(c.bands.size());
        std::vector<std::atomic<bool>> sawCancel(c.bands.size());
        std::vector<MoireBandWork> works;
        for (size_t band = 0; band < c.bands.size(); ++band) {
            works.push_back([&, band](CTaskQueues* queues) {
                ++runs[band];
                sawCancel[band] = queues != nullptr && queues->IsCancelled();
                return c.bands[band];
            });
        }
        EXPECT_EQ(RunMoireBands(&manager, works, &progress, kTimeoutMs), c.expected);
        for (size_t band = 0; band < c.bands.size(); ++band) {
            // Holds after a failure or a cancel too: no band is skipped. A cancel only shows in
            // the queues handed to the work, and stopping early is up to the work itself.
            EXPECT_EQ(runs[band].load(), 1) << "band " << band;
            EXPECT_EQ(sawCancel[band].load(), c.cancelled) << "band " << band;
        }
        if (recorder != nullptr) {
            EXPECT_EQ(recorder->tasks.size(), c.bands.size() - 1);
        }
    }
}

// A band task that does not end within the limit fails the request instead of holding it;
// the task lives on by itself until its work returns.
TEST(MoireBandTasks, ABandThatDoesNotEndInTimeFailsTheRequest)
{
    BandTaskRecorder recorder;
    CRunLoop loop;
    CTaskManagerMac manager{&loop};
    // Band 1 outlives the call below, so it shares ownership of the gate and the flag instead of
    // borrowing them from the test.
    auto gate = std::make_shared<CGate>();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::vector<MoireBandWork> works = {
        [](CTaskQueues*) { return kVarOK; },
        [gate, ended](CTaskQueues*) {
            gate->Wait(kTimeoutMs);
            *ended = true;
            return kVarOK;
        },
    };
    gDebugManager->ClearLogLines();
    // The gate opens only after this returns, so band 1 cannot meet the 50 ms limit. The null
    // progress also shows that a caller need not supply one.
    EXPECT_EQ(RunMoireBands(&manager, works, nullptr, 50), kVarERROR);
    EXPECT_TRUE(lgtest::LogContains("band 1 did not end")) << lgtest::LogText();
    gate->Open();
    // Lets the band get past its gate before this test's manager and recorder are destroyed.
    EXPECT_TRUE(WaitUntil([&] { return ended->load(); }));
}
