// The "Process Crop" server on its worker thread: its thread name, the result codes, cancels
// of waiting and running renders, mirroring and the shift to 16 bits; and crops of one image
// rendered on many threads at once, whose reads meet at the image's mutex.

#include "CropFixture.h"
#include "StageRecorder.h"
#include "core/foundation/Progress.h"
#include "core/foundation/TaskContexts.h"
#include "core/image/BufferedImage.h"
#include "core/records/ImageCorrection.h"
#include "foundation/TaskTestSupport.h"
#include "processing/core/CameraImageServices.h"
#include "processing/core/ProcessParams.h"
#include "processing/core/TaskServerProcessCrop.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <set>
#include <thread>

using namespace stagetest;
using namespace tasktest;

namespace {

// Writes value(x, y, s) into the output, or into an image of its own when it is pulled by a
// later stage (which gives it no output); optionally waits on a gate first.
class CFillSource : public CImageFilter {
public:
    // A special value other than 0 replaces the very first sample of the image; 0 leaves the
    // pattern as it is.
    CFillSource(bool deliver, uint16_t special = 0) : CImageFilter("source", 0.8, nullptr), fDeliver(deliver), fSpecial(special) {}
    // Distinct for each sample of the 6 x 4 crops: row 0 runs from 0 to 17, row 1 from 100 to 117,
    // and the last sample is 5 * 3 + 2 + 300 = 317. A misplaced pixel, row or channel therefore
    // changes the result.
    static uint16_t Value(uint32_t x, uint32_t y, uint32_t s) { return uint16_t(x * 3 + s + 100 * y); }
    // Replaces the whole pull step instead of FilterResult, so no earlier stage is asked for
    // anything. A null return is how it plays a chain that delivers nothing.
    std::shared_ptr<CBufferedImage> Filter(CXRect rect, CBufferedImage* output, CBufferedImage*,
                                           CFilterContext*) override
    {
        if (fGate != nullptr)
            fGate->Wait(kTimeoutMs);
        if (!fDeliver)
            return nullptr;
        std::shared_ptr<CBufferedImage> own;
        // Without an output from the caller, the image is allocated here in the size of the
        // requested rectangle.
        if (output == nullptr) {
            own = CBufferedImage::New(uint32_t(rect.GetWidth()), uint32_t(rect.GetHeight()), 3);
            output = own.get();
        }
        // Coordinates count from the corner of the output, not of the rectangle, so the pattern is
        // the same wherever the crop lies.
        for (uint32_t y = 0; y < output->fHeight; ++y)
            for (uint32_t x = 0; x < output->fWidth; ++x)
                for (uint32_t s = 0; s < 3; ++s)
                    output->GetPixelPtr(int32_t(x), int32_t(y))[s] = Value(x, y, s);
        if (fSpecial != 0)
            output->fData[0] = fSpecial;
        if (own != nullptr)
            return own;
        // The caller owns this output, so the returned pointer gets a deleter that does nothing;
        // the default one would delete an image that is not this stage's.
        return std::shared_ptr<CBufferedImage>(output, [](CBufferedImage*) {});
    }
    bool fDeliver;
    uint16_t fSpecial;
    // Null means no waiting. A test sets it before submitting the source.
    std::shared_ptr<CGate> fGate;
};

// What the completion callback delivered. Tests poll called before they read the rest, and the
// buffer is a copy that outlives the callback.
struct sResult {
    bool called = false;
    ResultCode code = 1;
    std::vector<uint16_t> buffer;
    std::string text;
};

// Linux lists each thread of the process as a directory under /proc/self/task, with the thread's
// name in its comm file. The result is empty if the listing cannot be opened, and equal names
// collapse into one entry.
std::set<std::string> ThreadNames()
{
    std::set<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return names;
    while (dirent* entry = readdir(dir)) {
        // Skips the "." and ".." entries, which are not threads.
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        // A thread may end between the listing and this read. The name then stays empty and is
        // inserted as such, which does not disturb a search for a real name.
        std::getline(comm, name);
        names.insert(name);
    }
    closedir(dir);
    return names;
}

// Drives the server through the task manager with a source stage supplied by the test, so most
// cases need no raw file. Submit wires the completion callback to an sResult that the test polls.
class ProcessCropServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitStreamFactory();
        // Constructors are registered globally. With none left over from another test, the
        // source's values arrive unaltered apart from the server's own mirroring and shift, which
        // the pixel comparisons depend on.
        ClearStageConstructors();
        server = std::make_shared<CTaskServerProcessCrop>(&image, nullptr);
        ASSERT_NE(manager.AddTask(server), 0);
        description = croptest::Description(CXRect(0, 0, 6, 4));
    }
    // CancelDuringARenderStopsTheChain registers a hook that refers to its locals, so the
    // registration must not outlast the test.
    void TearDown() override { ClearStageConstructors(); }

    // Queues one crop and returns its task id. The callback keeps a reference to result, so the
    // caller must keep that object alive until called is set. A null source leaves the server to
    // open the file at path.
    int32_t Submit(sProcessParams params, std::shared_ptr<CImageFilter> source, sResult& result,
                   std::shared_ptr<CImageCorrection> correction = nullptr, bool linearOnly = false,
                   std::shared_ptr<sRawDescription> rawDescription = nullptr, const std::string& path = "")
    {
        // The parameters are copied into a shared constant object, so the caller may change or
        // drop its own afterwards.
        auto context = std::make_unique<CTaskContextProcessCrop>(
            CFileSpec(path.c_str(), CFileSpec::kReadOnly), rawDescription, std::make_shared<const sProcessParams>(params),
            std::move(correction), 0, "tile 7", nullptr,
            [&result](const CFileSpec&, const CXRect&, std::vector<uint16_t>& buffer, ResultCode code,
                      const sProcessParams*, int32_t, const std::string& text) {
                result.called = true;
                result.code = code;
                result.buffer = buffer;
                result.text = text;
            },
            std::move(source));
        // Has to be set before the next statement, which gives the context away to the manager.
        context->fLinearOnly = linearOnly;
        return manager.AddServerTask(std::move(context), "crop", 1, false);
    }
    // Defaults to the 6 x 4 crop that the description from SetUp covers.
    sProcessParams Params(int w = 6, int h = 4)
    {
        sProcessParams p;
        p.fCrop = CXRect(0, 0, w, h);
        return p;
    }

    CRunLoop loop;
    // Holds the address of loop, which therefore has to be declared above it and is destroyed
    // after it.
    CTaskManagerMac manager{&loop};
    CCameraImage image;
    std::shared_ptr<CTaskServerProcessCrop> server;
    std::shared_ptr<sRawDescription> description;
};

TEST_F(ProcessCropServer, NamesItsThread)
{
    // The worker takes its name when it starts running, at a time the test does not control, so
    // the name is polled for.
    EXPECT_TRUE(PollUntil(manager, [] { return ThreadNames().count("Process Crop") == 1; }));
    EXPECT_EQ(server->GetKind(), 8u);
}

// Each failing row takes away one thing the render needs. The callback must still come, with the
// matching code, no samples and the text given at submission.
TEST_F(ProcessCropServer, ResultCodes)
{
    // With source false, the server gets no stage and must open the path, which does not exist;
    // the rows that bring their own source do not depend on it. The last two crops have no area:
    // {3, 3, 3, 9} is 0 wide, and {5, 5, 1, 1} ends before it starts.
    struct sCase {
        const char* name;
        bool source;
        bool deliver;
        bool rawDescription;
        CXRect crop;
        ResultCode expected;
        size_t samples;
    } cases[] = {
        {"rendered", true, true, true, {0, 0, 6, 4}, kVarOK, 6 * 4 * 3},
        {"raw file cannot be opened", false, true, true, {0, 0, 6, 4}, kVarInvalidRaw, 0},
        {"raw description missing", true, true, false, {0, 0, 6, 4}, kVarInvalidBSd, 0},
        {"the chain delivered nothing", true, false, true, {0, 0, 6, 4}, kVarInvalidBSd, 0},
        {"an empty crop", true, true, true, {3, 3, 3, 9}, kVarERROR, 0},
        {"an inverted crop", true, true, true, {5, 5, 1, 1}, kVarERROR, 0},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        sResult result;
        sProcessParams params = Params();
        params.fCrop = c.crop;
        Submit(params, c.source ? std::make_shared<CFillSource>(c.deliver) : nullptr, result, nullptr, false,
               c.rawDescription ? description : nullptr, "/nonexistent/missing.3fr");
        // Waiting here also keeps result alive until the callback has written to it; it goes out
        // of scope at the end of the round.
        ASSERT_TRUE(PollUntil(manager, [&] { return result.called; }));
        EXPECT_EQ(result.code, c.expected);
        EXPECT_EQ(result.buffer.size(), c.samples);
        EXPECT_EQ(result.text, "tile 7");
    }
}

// Checks what the server does to the crop after the chain: mirroring, left out in output mode 3,
// and a shift by two bits, made when there is a correction and the render is not linear-only. In
// each row the last two flags are the expectation and the ones before them the input.
TEST_F(ProcessCropServer, MirrorAndShiftOfTheFinishedCrop)
{
    auto correction = std::make_shared<CImageCorrection>();
    struct sCase {
        const char* name;
        bool mirror;
        int32_t outputMode;
        bool correction;
        bool linearOnly;
        bool mirrored;
        bool shifted;
    } cases[] = {
        {"plain", false, 0, false, false, false, false},
        {"mirrored by the server outside output mode 3", true, 0, false, false, true, false},
        {"output mode 3 mirrors in the chain, not again", true, 3, false, false, false, false},
        {"a correction shifts to 16 bits", false, 0, true, false, false, true},
        {"linear-only stays unshifted", false, 0, true, true, false, false},
        {"mirrored and shifted", true, 1, true, false, true, true},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        sResult result;
        sProcessParams params = Params();
        params.fMirror = c.mirror;
        params.fOutputMode = c.outputMode;
        Submit(params, std::make_shared<CFillSource>(true), result, c.correction ? correction : nullptr, c.linearOnly,
               description);
        ASSERT_TRUE(PollUntil(manager, [&] { return result.called; }));
        ASSERT_EQ(result.code, kVarOK);
        ASSERT_EQ(result.buffer.size(), 6u * 4u * 3u);
        for (uint32_t y = 0; y < 4; ++y)
            for (uint32_t x = 0; x < 6; ++x)
                for (uint32_t s = 0; s < 3; ++s) {
                    // Mirroring swaps columns but keeps the channel order: the first pixel takes
                    // column 5, so its samples are 15, 16, 17 and not 17, 16, 15.
                    uint16_t expected = CFillSource::Value(c.mirrored ? 5 - x : x, y, s);
                    // Two bits take 14-bit samples to 16; the largest value of the pattern, 317,
                    // becomes 1268.
                    if (c.shifted)
                        expected = uint16_t(expected << 2);
                    ASSERT_EQ(result.buffer[(y * 6 + x) * 3 + s], expected) << x << "," << y << "," << s;
                }
    }
    // Samples above 14 bits saturate instead of wrapping.
    sResult result;
    // 0x5000 shifted by two is 0x14000, which does not fit 16 bits. Plain truncation would give
    // 0x4000, a dark sample where the brightest belongs.
    Submit(Params(), std::make_shared<CFillSource>(true, 0x5000), result, correction, false, description);
    ASSERT_TRUE(PollUntil(manager, [&] { return result.called; }));
    EXPECT_EQ(result.buffer[0], 0xFFFF);
    // The neighbour goes from 1 to 4, so saturation applies to single samples and not to the whole
    // pixel.
    EXPECT_EQ(result.buffer[1], uint16_t(CFillSource::Value(0, 0, 1) << 2));
}

// The first crop blocks in its source, which keeps the second one queued when it is cancelled.
TEST_F(ProcessCropServer, CancelOfAWaitingCropReportsCancelWithoutBuffer)
{
    auto gate = std::make_shared<CGate>();
    auto blocking = std::make_shared<CFillSource>(true);
    blocking->fGate = gate;
    sResult first, second;
    Submit(Params(), blocking, first, nullptr, false, description);
    const int32_t waiting = Submit(Params(), std::make_shared<CFillSource>(true), second, nullptr, false, description);
    manager.PollTasks();
    std::shared_ptr<CTask> task = manager.GetTask(waiting);
    ASSERT_NE(task, nullptr);
    ASSERT_EQ(task->GetState(), CTask::kWaiting);
    task->CancelWaiting();
    // Nothing is polled since the cancel, so the callback must have run inside CancelWaiting, on
    // this thread.
    EXPECT_TRUE(second.called);
    EXPECT_EQ(second.code, kVarCancel);
    EXPECT_TRUE(second.buffer.empty());
    gate->Open();
    // The first crop still refers to the local first, so the test has to see it through before
    // returning.
    ASSERT_TRUE(PollUntil(manager, [&] { return first.called; }));
    EXPECT_EQ(first.code, kVarOK);
}

// Two gates pin the moment of the cancel: started reports that a stage is running, and release
// holds it there until the cancel has been issued.
TEST_F(ProcessCropServer, CancelDuringARenderStopsTheChain)
{
    auto started = std::make_shared<CGate>();
    auto release = std::make_shared<CGate>();
    // Raised by the hook during the render and read by the test, hence atomic.
    std::atomic<int> laterStages{0};
    // The hook captures the gates and the counter by reference, so it may run only while this test
    // body is active.
    RegisterRecorders([&](CRecordingStage& stage, CBufferedImage&, const CXRect&, CFilterContext*) {
        if (stage.fClass == "COrientationFilter") {
            started->Open();
            release->Wait(kTimeoutMs);
        } else {
            ++laterStages;
        }
        return true;
    });
    sResult result;
    const int32_t id = Submit(Params(), std::make_shared<CFillSource>(true), result, nullptr, false, description);
    manager.PollTasks();
    // Without this wait the cancel could reach the crop while it is still queued, which is the
    // case of the test above.
    ASSERT_TRUE(started->Wait(kTimeoutMs));
    EXPECT_EQ(manager.CancelTask(id, false), 0);
    release->Open();
    ASSERT_TRUE(PollUntil(manager, [&] { return result.called; }));
    EXPECT_EQ(result.code, kVarCancel);
    EXPECT_TRUE(result.buffer.empty());
    // The held stage itself returned true, so it is the cancel, not a failed stage, that kept the
    // later ones from running.
    EXPECT_EQ(laterStages.load(), 0);
}

// A raw cache that misses every time and records how many reads overlap.
class COverlapProbe : public CCaptureFlowServices {
public:
    CCameraImage* GetCameraImage() override { return nullptr; }
    bool ReadCachedRawCrop(const CFileSpec&, const CXRect&, uint16_t*, uint64_t, int32_t) override
    {
        // The increment yields the new count, so each thread sees how many reads are in progress
        // including its own.
        const int now = ++inFlight;
        int seen = maxInFlight.load();
        // Raises the maximum without a lock. A failed exchange reloads seen with the current
        // maximum, so the loop tries again only while this thread's count is still larger.
        while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
        }
        // Gives other threads a chance to enter while this read still counts as in flight, which
        // makes a missing lock more likely to show.
        std::this_thread::yield();
        ++reads;
        --inFlight;
        return false;
    }
    void CropProcessed(const CFileSpec&, const CXRect&, std::vector<uint16_t>&, ResultCode, const sProcessParams*,
                       int32_t, const std::string&) override
    {
    }
    void DustRemoved(const CFileSpec&, const CDustPointValues&, int32_t) override {}
    // Atomic because the probe is shared by all tile threads and must not add a lock of its own,
    // which would hide an overlap.
    std::atomic<int> inFlight{0}, maxInFlight{0}, reads{0};
};

// Calls ProcessCrop directly, without server or manager, from eight threads that share one image,
// file, description and probe.
TEST(ProcessCropThreads, TilesOfOneImageOnManyThreadsReadOneAtATime)
{
    InitStreamFactory();
    ClearStageConstructors();
    lgtest::TempFolder folder;
    const CXRect rawCrop(0, 0, croptest::kWidth, croptest::kHeight);
    auto file = croptest::Open(croptest::WriteCapture(folder, "tiles.3fr", rawCrop));
    auto description = croptest::Description(rawCrop);
    croptest::sImage image;
    COverlapProbe probe;
    constexpr int kTiles = 8;
    // Each thread writes only its own element and the vector is not resized meanwhile, so the
    // results need no lock.
    std::vector<ResultCode> results(kTiles, 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kTiles; ++i)
        threads.emplace_back([&, i] {
            sProcessParams params;
            // Neighbouring strips 5 columns wide: tile 2 covers columns 10 to 14.
            const CXRect tile(i * 5, 0, i * 5 + 5, croptest::kHeight);
            results[size_t(i)] = image.image.ProcessCrop(tile, &probe, nullptr, file, description, params, nullptr,
                                                         nullptr, false, nullptr, nullptr);
        });
    // After the joins, the results and counters are complete and can be read without further
    // synchronisation.
    for (std::thread& t : threads)
        t.join();
    for (int i = 0; i < kTiles; ++i)
        EXPECT_EQ(results[size_t(i)], kVarOK) << i;
    EXPECT_EQ(probe.reads.load(), kTiles);
    // Exactly 1: reads did take place, and no two were inside the probe together. The image's own
    // locking has to ensure that, since the probe has none.
    EXPECT_EQ(probe.maxInFlight.load(), 1);
}

}  // namespace
