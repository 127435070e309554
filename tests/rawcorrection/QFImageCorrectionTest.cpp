/*
 * Runs whole images through the calibration engine and compares the output buffer with expected
 * pixels, with and without a worker thread. An Engine holds a block and the calibration built from
 * it, a Worker runs a task on its own thread, and Correct feeds an image in blocks, the first of
 * which opens the image. A call answers with the index of the last finished line, a negative
 * number while there is none, the image height once the image is complete, or an error code. The
 * later tests build a list of hot pixels from a black frame and check it against a plain
 * full-window scan.
 */
#include "processing/rawcorrection/QubrixQFCalibration.h"

#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/ThreadMessage.h"
#include "processing/rawcorrection/CorrectionStream.h"
#include "processing/rawcorrection/TaskRawCorrection.h"
#include "support/CalibrationBlockBuilder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using RawCorrection::CQubrixQFCalibration;
using Pixels = std::vector<uint16_t>;

constexpr int32_t kWidth = 64, kHeight = 40;
// The line stages that most of the worker tests switch on together. Run together they hold lines
// back, which the test of the delayed stages measures.
constexpr uint64_t kLineStages = kQFSpikeClamp | kQFNoiseSpots | kQFDiffusion | kQFBadColumns;

// A version-25 calibration of 64 x 40 pixels with a diffusion table and two bad columns: a
// kind-4 column (filled from its diagonals) and a kind-7 one (rebuilt by the column fixes).
std::vector<uint8_t> Block(uint16_t width = kWidth, uint16_t height = kHeight, bool badColumns = true)
{
    lgtest::CalibrationBlockBuilder b(25, width, height);
    b.Set8(41, 13);
    // Ten words a line. Every line gets the same negative values, so the table itself makes no
    // difference between lines and places that are not set stay zero.
    std::vector<uint16_t> table(size_t(height) * 10, 0);
    for (size_t y = 0; y < height; ++y) {
        table[y * 10 + 0] = uint16_t(-300);
        table[y * 10 + 1] = uint16_t(-250);
        table[y * 10 + 2] = uint16_t(-200);
        table[y * 10 + 3] = uint16_t(-350);
        table[y * 10 + 6] = uint16_t(-100);
        table[y * 10 + 7] = uint16_t(-120);
    }
    b.AddWords(96, table);
    // A count of 2, then four words a record, beginning with the column and its kind: column 10 of
    // kind 4 and column 30 of kind 7. Tests that expect flat or unchanged pixels leave the section
    // out.
    if (badColumns)
        b.AddWords(108, {2, 10, 4, 0, 0, 30, 7, 0, 0});
    return b.Bytes();
}

struct Engine {
    // Builds a calibration in which just the given corrections are on. The block is moved into the
    // member first, because the stream made in the body reads from it.
    explicit Engine(uint64_t switches, std::vector<uint8_t> block = Block()) : bytes(std::move(block))
    {
        // The stream is a local and ends with the constructor, while the bytes under it stay with
        // the Engine.
        CStreamDirectMemory stream(bytes.data(), bytes.size());
        calibration = std::make_unique<CQubrixQFCalibration>(stream, bytes.size(), 0, nullptr, 0);
        // The call takes the corrections to turn off, so the mask is inverted: 0 switches off all
        // of them.
        calibration->DisableCorrections(~switches);
        calibration->GetRawCorrection().SetNoiseLevel(30);
    }
    // Declared before the calibration, so it is destroyed after it and the bytes outlive the
    // object built from them.
    std::vector<uint8_t> bytes;
    std::unique_ptr<CQubrixQFCalibration> calibration;
};

// A worker thread as the camera starts it.
struct Worker {
    // Sets both queues before the thread starts, since the task's Run may use them at once. The
    // thread gets a plain pointer and does not share ownership of the task, which holds the thread
    // in turn.
    Worker()
    {
        task = RawCorrection::NewRawCorrectionTask();
        task->SetQueues(std::make_unique<CThreadMessageQueueMac>(), std::make_unique<CThreadMessageQueueMac>());
        CTask* raw = task.get();
        task->AttachThread(std::thread([raw] {
            raw->Run();
            raw->MarkThreadEnded();
        }));
    }
    // Stops the thread before the task member is released. The thread uses the task through a
    // plain pointer and would otherwise be left with a dangling one.
    ~Worker() { task->StopThread(); }
    // Makes this task the calibration's single worker. One Worker can serve several engines in
    // turn, as the loops over block sizes do.
    void Attach(CQubrixQFCalibration& calibration)
    {
        CTask* tasks[1] = {task.get()};
        calibration.SetWorkerTask(this, tasks, 1);
    }
    std::shared_ptr<CTask> task;
};

// A noisy field around 2000 with spikes, dark spots and saturated pixels.
Pixels Scene(int32_t width = kWidth, int32_t height = kHeight, uint32_t seed = 5)
{
    // The generator's raw output with a remainder is used instead of a library distribution, so a
    // seed gives the same picture with every standard library.
    std::mt19937 random(seed);
    Pixels p(size_t(width) * height);
    for (uint16_t& v : p) {
        // In a thousand pixels, about one each is 65535, 60000 and 40; the rest lie between 1800
        // and 2199. The second random number is drawn just for those ordinary pixels.
        const uint32_t r = random() % 1000;
        v = r == 0 ? 65535 : r == 1 ? 60000 : r == 2 ? 40 : uint16_t(1800 + random() % 400);
    }
    return p;
}

struct sRun {
    Pixels buffer;
    std::vector<int32_t> results;
};

// Feeds the input in blocks of the given size, the last one shorter if need be, and keeps the
// answer of every call. The start flag is true for the first block alone. The buffer is as large
// as the input, dark columns included, and starts at zero so that pixels left unwritten show up.
sRun Correct(CQubrixQFCalibration& c, const Pixels& input, size_t block, int32_t lineWidth = 0, int32_t firstDark = 0)
{
    sRun run;
    run.buffer.assign(input.size(), 0);
    for (size_t at = 0; at < input.size(); at += block) {
        const size_t n = std::min(block, input.size() - at);
        run.results.push_back(c.CorrectImage(input.data() + at, n, lineWidth, firstDark, at == 0, run.buffer.data(),
                                             run.buffer.size(), true));
    }
    return run;
}

TEST(QFImageCorrection, WithoutSwitchesTheImageComesOutAsReceived)
{
    Engine e(0, Block(kWidth, kHeight, false));
    const Pixels input = Scene();
    Pixels buffer(input.size(), 0);
    CQubrixQFCalibration& c = *e.calibration;
    // Two and a half lines: lines 0 and 1 are done, the half line waits for its rest.
    const size_t first = size_t(kWidth) * 5 / 2;
    EXPECT_EQ(c.CorrectImage(input.data(), first, 0, 0, true, buffer.data(), buffer.size(), true), 1);
    EXPECT_EQ(c.CorrectImage(input.data() + first, input.size() - first, 0, 0, false, buffer.data(), buffer.size(),
                             true),
              kHeight);
    EXPECT_EQ(buffer, input);
    // Without the start flag the call does not open a new image, so the 100 pixels are ignored and
    // the buffer stays as it was.
    EXPECT_EQ(c.CorrectImage(input.data(), 100, 0, 0, false, buffer.data(), buffer.size(), true), kHeight)
        << "a complete image answers at once";
    EXPECT_EQ(buffer, input);
}

TEST(QFImageCorrection, DelayedStagesTrailTheNewestLine)
{
    Engine e(kLineStages);
    const Pixels input = Scene();
    const sRun run = Correct(*e.calibration, input, kWidth);
    ASSERT_EQ(run.results.size(), size_t(kHeight));
    for (int32_t k = 0; k + 1 < kHeight; ++k)
        EXPECT_EQ(run.results[size_t(k)], k - 27) << "after line " << k;
    EXPECT_EQ(run.results.back(), kHeight);
    // Guards against a run in which no stage did anything, which would satisfy the line counts as
    // well.
    EXPECT_NE(run.buffer, input);
    EXPECT_EQ(e.calibration->GetLineTrackers().defects.highest, kHeight - 1) << "the last call drains every stage";
}

TEST(QFImageCorrection, WorkerAndCallingThreadGiveTheSameBytesForAnyBlockSize)
{
    const Pixels input = Scene();
    Engine reference(kLineStages);
    const Pixels expected = Correct(*reference.calibration, input, input.size()).buffer;
    Worker worker;
    // Blocks of 1 and 7 pixels cut lines apart, 64 is exactly a line, 1000 ends 40 pixels into the
    // sixteenth line, and the last size is the whole image in one call.
    for (size_t block : {size_t(1), size_t(7), size_t(kWidth), size_t(1000), input.size()}) {
        Engine alone(kLineStages);
        EXPECT_EQ(Correct(*alone.calibration, input, block).buffer, expected) << "block " << block;
        // Blocks of one pixel make 2560 calls, yet the log may hold at most 3 x 40 = 120 entries:
        // its size has to follow the lines and not the calls.
        EXPECT_LE(alone.calibration->GetLineEventLog().size(), size_t(3 * kHeight))
            << "the line event log is bounded, even for a call a pixel";
        Engine shared(kLineStages);
        worker.Attach(*shared.calibration);
        const sRun run = Correct(*shared.calibration, input, block);
        EXPECT_EQ(run.buffer, expected) << "block " << block << " with the worker";
        EXPECT_EQ(run.results.back(), kHeight) << "block " << block;
        EXPECT_EQ(shared.calibration->GetLineTrackers().diffusion.highest, kHeight - 1)
            << "the worker's lines are merged after the hand-over";
    }
}

// The per-pixel road crops each incoming line of image and dark columns in the buffer
// itself, the corrected line overlapping its source in the first lines only; the worker
// takes the lines after it.
TEST(QFImageCorrection, PerPixelRoadGivesTheSameBytesWithTheWorkerForAnyBlockSize)
{
    constexpr int32_t lineWidth = kWidth + 8;
    // Image and dark columns together are 72 pixels a line. The seed differs from the default, so
    // this is another picture than in the tests around it.
    Pixels input = Scene(lineWidth, kHeight, 11);
    std::mt19937 random(3);
    // The dark columns are overwritten with 90 to 121. The part that follows y % 13 changes from
    // line to line, so taking the dark level of a neighbouring line would alter the result.
    for (int32_t y = 0; y < kHeight; ++y) {
        for (int32_t x = kWidth; x < lineWidth; ++x)
            input[size_t(y) * lineWidth + size_t(x)] = uint16_t(90 + y % 13 + random() % 20);
    }
    const uint64_t switches = kQFBlackLevel | kLineStages;
    Engine reference(switches);
    Pixels expected(input.size(), 0);
    ASSERT_EQ(reference.calibration->CorrectImage(input.data(), input.size(), lineWidth, kWidth, true,
                                                  expected.data(), expected.size(), true),
              kHeight);
    // The buffer has room for 72 pixels a line, but the corrected lines are packed at 64. What
    // lies behind the first 64 x 40 pixels is left over from the intake and is not compared.
    expected.resize(size_t(kWidth) * kHeight);
    Worker worker;
    for (size_t block : {size_t(1), size_t(7), size_t(lineWidth), size_t(1000), input.size()}) {
        for (bool withWorker : {false, true}) {
            SCOPED_TRACE(testing::Message() << "block " << block << (withWorker ? " with the worker" : ""));
            Engine e(switches);
            if (withWorker)
                worker.Attach(*e.calibration);
            // As large as the incoming image, since the incoming lines are cropped inside this
            // buffer.
            Pixels buffer(input.size(), 0);
            int32_t result = 0;
            for (size_t at = 0; at < input.size(); at += block)
                result = e.calibration->CorrectImage(input.data() + at, std::min(block, input.size() - at), lineWidth,
                                                     kWidth, at == 0, buffer.data(), buffer.size(), true);
            EXPECT_EQ(result, kHeight);
            EXPECT_EQ(Pixels(buffer.begin(), buffer.begin() + kWidth * kHeight), expected);
        }
    }
}

// Without the corrections that crop or filter at intake, the intake reads its lines from
// the caller's blocks. Each block is overwritten as soon as its call returns, so a line
// read from it later would show; the bytes are those of the copied source.
TEST(QFImageCorrection, SplitSourceGivesTheBytesOfTheCopiedSource)
{
    const Pixels input = Scene();
    // Spike clamp, noise spots and black level stay off, so that nothing crops or filters at
    // intake.
    const uint64_t switches = kQFDiffusion | kQFBadColumns;
    Engine reference(switches);
    Pixels expected(input.size(), 0);
    // The last argument is false for this reference and true in the other calls of these tests.
    // The reference is also a single call without a worker.
    ASSERT_EQ(reference.calibration->CorrectImage(input.data(), input.size(), 0, 0, true, expected.data(),
                                                  expected.size(), false),
              kHeight);
    // If the two switches changed nothing, equal results below would prove little.
    ASSERT_NE(expected, input);
    Worker worker;
    // A block of 69 pixels moves the cut five pixels further along the line each time, so lines
    // are put together from two blocks at changing places.
    for (size_t block : {size_t(1), size_t(7), size_t(kWidth), size_t(kWidth + 5), size_t(1000), input.size()}) {
        for (bool withWorker : {false, true}) {
            SCOPED_TRACE(testing::Message() << "block " << block << (withWorker ? " with the worker" : ""));
            Engine split(switches);
            if (withWorker)
                worker.Attach(*split.calibration);
            Pixels out(input.size(), 0), scratch;
            int32_t result = 0;
            for (size_t at = 0; at < input.size(); at += block) {
                const size_t n = std::min(block, input.size() - at);
                // The block is handed over from a scratch copy, which can be spoilt after the call
                // while the input stays whole for the next one.
                scratch.assign(input.begin() + int64_t(at), input.begin() + int64_t(at + n));
                result = split.calibration->CorrectImage(scratch.data(), n, 0, 0, at == 0, out.data(), out.size(),
                                                         true);
                std::fill(scratch.begin(), scratch.end(), uint16_t(0xABCD));
            }
            EXPECT_EQ(result, kHeight);
            EXPECT_EQ(out, expected);
        }
    }
}

// The full raw correction scales each line once by the sensitivity gain (2.0 here), in the
// pass that ends the line, whichever thread runs the others.
TEST(QFImageCorrection, FullRawCorrectionScalesEveryLineOnce)
{
    // Flat input and no bad columns: the spike clamp finds nothing to change, which leaves the
    // gain as the one visible effect.
    std::vector<uint8_t> block = Block(kWidth, kHeight, false);
    // The two bytes are the low and the high half of 0x4000.
    block[188] = 0x00;
    block[189] = 0x40;  // 16384 = 2.0 with 13 fraction bits
    const Pixels input(size_t(kWidth) * kHeight, 1000);
    Worker worker;
    for (bool withWorker : {false, true}) {
        Engine e(kQFSpikeClamp, block);
        e.calibration->SetFullRawCorrection(true);
        if (withWorker)
            worker.Attach(*e.calibration);
        // 1000 becomes 2000. A line scaled twice would hold 4000, and one left out would still
        // hold 1000.
        EXPECT_EQ(Correct(*e.calibration, input, 1000).buffer, Pixels(input.size(), 2000))
            << (withWorker ? "with" : "without") << " the worker";
    }
}

TEST(QFImageCorrection, WorkerThreadCarriesTheTaskName)
{
    Worker worker;
    // Once an image has gone through the worker, its thread has named itself.
    Engine e(kLineStages);
    worker.Attach(*e.calibration);
    ASSERT_EQ(Correct(*e.calibration, Scene(), 4096).results.back(), kHeight);
    bool found = false;
    // Linux lists the threads of the process in this directory, and a thread's comm file holds its
    // name. That name is limited to 15 characters, and this one has 14. The worker lives until the
    // end of the test, so its entry is still there.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        found = found || name == "Raw Correction";
    }
    EXPECT_TRUE(found);
}

TEST(QFImageCorrection, SilentWorkerEndsTheImageWithAnError)
{
    // A task with queues but no thread never answers.
    auto silent = std::make_shared<CTask>();
    silent->SetQueues(std::make_unique<CThreadMessageQueueMac>(), std::make_unique<CThreadMessageQueueMac>());
    Engine e(kLineStages);
    CTask* tasks[1] = {silent.get()};
    e.calibration->SetWorkerTask(silent.get(), tasks, 1);
    // Milliseconds. A short limit keeps the test quick, as the wait is bound to run out.
    e.calibration->SetWorkerTimeout(20);
    const Pixels input = Scene();
    Pixels buffer(input.size(), 0);
    EXPECT_EQ(e.calibration->CorrectImage(input.data(), input.size(), 0, 0, true, buffer.data(), buffer.size(), true),
              CQubrixQFCalibration::kImageError);
    EXPECT_TRUE(lgtest::LogContains("the Raw Correction worker did not answer within 20 ms"));
    // The error stays with the image: a later block without the start flag gets the same answer.
    EXPECT_EQ(e.calibration->CorrectImage(input.data(), 10, 0, 0, false, buffer.data(), buffer.size(), true),
              CQubrixQFCalibration::kImageError);
}

// The worker may keep lines across calls: what a call reports finished is final already, an
// image left half-way or ended by an error gives its lines back before the caller may let go
// of the buffer, and the next image comes out as if alone.
TEST(QFImageCorrection, WorkerHoldsLinesAcrossCallsOnlyBelowTheFinishedLine)
{
    const Pixels input = Scene();
    Engine reference(kLineStages);
    const Pixels expected = Correct(*reference.calibration, input, input.size()).buffer;
    Worker worker;
    for (size_t block : {size_t(1), size_t(kWidth / 2), size_t(3 * kWidth), size_t(1000)}) {
        SCOPED_TRACE(testing::Message() << "block " << block);
        Engine e(kLineStages);
        worker.Attach(*e.calibration);
        Pixels buffer(input.size(), 0);
        // Lies below the -27 that a first line may answer, so the first comparison passes.
        int32_t last = -1000;
        for (size_t at = 0; at < input.size(); at += block) {
            const size_t n = std::min(block, input.size() - at);
            const int32_t r = e.calibration->CorrectImage(input.data() + at, n, 0, 0, at == 0, buffer.data(),
                                                          buffer.size(), true);
            // The answer may stand still while a line is incomplete but must not go back, because
            // a caller may already have used the lines reported as done.
            ASSERT_GE(r, last) << "at " << at;
            last = r;
            // Lines up to the one reported are done while the worker may go on below them.
            const size_t done = size_t(std::clamp(r + 1, 0, kHeight)) * kWidth;
            ASSERT_TRUE(std::equal(buffer.begin(), buffer.begin() + long(done), expected.begin())) << "at " << at;
        }
        EXPECT_EQ(last, kHeight);
        EXPECT_EQ(buffer, expected);
    }
}

TEST(QFImageCorrection, ImagesLeftHalfWayGiveTheWorkersLinesBack)
{
    const Pixels input = Scene();
    Engine reference(kLineStages);
    const Pixels expected = Correct(*reference.calibration, input, input.size()).buffer;
    Worker worker;
    // Blocks of three lines up to half of the image: seven calls hand in 21 of the 40 lines. With
    // the 27 lines of delay none is finished by then.
    const size_t half = input.size() / 2, block = 3 * kWidth;
    {
        SCOPED_TRACE("a restart half-way");
        Engine e(kLineStages);
        worker.Attach(*e.calibration);
        // On the heap, so that it can be freed before the test ends and a late write would be seen
        // as one to freed memory.
        auto abandoned = std::make_unique<Pixels>(input.size(), 0);
        for (size_t at = 0; at < half; at += block)
            e.calibration->CorrectImage(input.data() + at, block, 0, 0, at == 0, abandoned->data(), abandoned->size(),
                                        true);
        // The restart writes to a second buffer. The first stays allocated until this call has
        // returned, by which time the worker must be done with it.
        Pixels buffer(input.size(), 0);
        EXPECT_EQ(e.calibration->CorrectImage(input.data(), input.size(), 0, 0, true, buffer.data(), buffer.size(),
                                              true),
                  kHeight);
        // Freed only now: a worker still writing to it would show under the sanitizers.
        abandoned.reset();
        EXPECT_EQ(buffer, expected);
        EXPECT_EQ(Correct(*e.calibration, input, block).buffer, expected) << "the image after it, in blocks";
    }
    {
        SCOPED_TRACE("an error half-way");
        Engine e(kLineStages);
        worker.Attach(*e.calibration);
        auto buffer = std::make_unique<Pixels>(input.size(), 0);
        for (size_t at = 0; at < half; at += block)
            e.calibration->CorrectImage(input.data() + at, block, 0, 0, at == 0, buffer->data(), buffer->size(), true);
        // 21 lines are in, so a further whole image without the start flag is more than the image
        // can hold and ends it with an error.
        EXPECT_EQ(e.calibration->CorrectImage(input.data(), input.size(), 0, 0, false, buffer->data(), buffer->size(),
                                              true),
                  CQubrixQFCalibration::kImageError);
        // Freed directly after the error: the failing call itself must have taken the worker's
        // lines back.
        buffer.reset();
        EXPECT_EQ(Correct(*e.calibration, input, block).buffer, expected);
    }
    {
        SCOPED_TRACE("the engine gone half-way");
        Pixels buffer(input.size(), 0);
        auto e = std::make_unique<Engine>(kLineStages);
        worker.Attach(*e->calibration);
        for (size_t at = 0; at < half; at += block)
            e->calibration->CorrectImage(input.data() + at, block, 0, 0, at == 0, buffer.data(), buffer.size(), true);
        // The buffer is declared before the engine and outlives it. Destroying the calibration
        // with lines still at the worker has to take them back first.
        e.reset();
        // The worker is free for the next engine.
        Engine next(kLineStages);
        worker.Attach(*next.calibration);
        EXPECT_EQ(Correct(*next.calibration, input, block).buffer, expected);
    }
}

// The stream's own buffer goes when an image is dropped half-way: only after the worker
// has given its lines back.
TEST(QFImageCorrection, StreamDroppedHalfWayWithTheWorker)
{
    const Pixels input = Scene();
    Engine reference(kLineStages);
    const Pixels expected = Correct(*reference.calibration, input, input.size()).buffer;
    Worker worker;
    Engine e(kLineStages);
    worker.Attach(*e.calibration);
    const size_t block = 3 * kWidth;
    Pixels out(input.size(), 0);
    {
        // The stream's Correct takes no start flag: the stream itself keeps track of where an
        // image begins.
        RawCorrection::CCorrectionStream stream(*e.calibration, "test", false);
        for (size_t at = 0; at < input.size() / 2; at += block)
            stream.Correct(input.data() + at, block, out.data(), out.size(), true);
        // Drops the image after 21 lines. The next Correct must therefore begin a new one, or the
        // whole image that follows would not fit.
        stream.EndImage();
        int32_t lines = 0;
        for (size_t at = 0; at < input.size(); at += block)
            lines = stream.Correct(input.data() + at, std::min(block, input.size() - at), out.data(), out.size(), true);
        EXPECT_EQ(lines, kHeight);
        EXPECT_EQ(out, expected);
        // And once more dropped half-way, the stream itself going with the image.
        for (size_t at = 0; at < input.size() / 2; at += block)
            stream.Correct(input.data() + at, block, out.data(), out.size(), true);
    }
    // The calibration outlives the stream and must still correct an image properly when called
    // directly.
    EXPECT_EQ(Correct(*e.calibration, input, block).buffer, expected);
}

TEST(QFImageCorrection, SilentWorkerEndsAnImageInBlocksWithAnError)
{
    auto silent = std::make_shared<CTask>();
    silent->SetQueues(std::make_unique<CThreadMessageQueueMac>(), std::make_unique<CThreadMessageQueueMac>());
    Engine e(kLineStages);
    CTask* tasks[1] = {silent.get()};
    e.calibration->SetWorkerTask(silent.get(), tasks, 1);
    e.calibration->SetWorkerTimeout(20);
    // Eight blocks of five lines.
    const sRun run = Correct(*e.calibration, Scene(), 5 * kWidth);
    // Blocks go on while the lines wait; the image cannot end without the worker.
    EXPECT_EQ(run.results.back(), CQubrixQFCalibration::kImageError);
    // The error code is negative as well, so a single test covers it together with the answers of
    // a waiting image.
    EXPECT_TRUE(std::none_of(run.results.begin(), run.results.end(), [](int32_t r) { return r >= 0; }))
        << "no line is reported done";
    EXPECT_TRUE(lgtest::LogContains("the Raw Correction worker did not answer within 20 ms"));
    // Takes the worker away from the calibration again while both still exist.
    e.calibration->SetWorkerTask(nullptr, nullptr, 0);
}

TEST(QFImageCorrection, BlocksBeyondTheBufferAreRefused)
{
    Engine e(0);
    const Pixels input = Scene();
    // The destination is followed by a guard that must stay untouched.
    Pixels buffer(input.size() + 16, 0xAAAA);
    CQubrixQFCalibration& c = *e.calibration;
    // Ten pixels would fit easily. The size is judged against the whole image when it is opened,
    // not against the block.
    EXPECT_EQ(c.CorrectImage(input.data(), 10, 0, 0, true, buffer.data(), input.size() - 1, true),
              CQubrixQFCalibration::kImageError)
        << "a buffer smaller than the raw image";
    Pixels more = input;
    // Eight pixels more than the image has. The call names the size without the guard, so an
    // overrun would land in the 16 guard values and change them.
    more.resize(input.size() + 8, 7);
    EXPECT_EQ(c.CorrectImage(more.data(), more.size(), 0, 0, true, buffer.data(), input.size(), true),
              CQubrixQFCalibration::kImageError);
    EXPECT_TRUE(std::all_of(buffer.begin() + long(input.size()), buffer.end(), [](uint16_t v) { return v == 0xAAAA; }));
    EXPECT_TRUE(lgtest::LogContains("pass the buffer of"));
}

// The per-pixel road: with the black level switch each incoming line of 72 pixels carries
// eight dark columns after the image, whose median level is taken off every pixel.
TEST(QFImageCorrection, IncomingLinesLoseTheirDarkLevel)
{
    Engine e(kQFBlackLevel);
    constexpr int32_t lineWidth = kWidth + 8;
    Pixels input(size_t(lineWidth) * kHeight, 1100);
    // Seven of the eight dark columns hold 100 and one holds 5000. The median is 100, where the
    // mean would be 712.5, so one bad dark pixel does not shift the line. The image pixels go from
    // 1100 to 1000.
    for (int32_t y = 0; y < kHeight; ++y) {
        for (int32_t x = kWidth; x < lineWidth; ++x)
            input[size_t(y) * lineWidth + size_t(x)] = uint16_t(x == kWidth + 3 ? 5000 : 100);
    }
    // A saturated pixel must stay at 65535 and not become 65435, as the expected picture states.
    input[5] = 65535;
    Pixels buffer(input.size(), 0);
    EXPECT_EQ(e.calibration->CorrectImage(input.data(), input.size(), lineWidth, kWidth, true, buffer.data(),
                                          buffer.size(), true),
              kHeight);
    Pixels expected(size_t(kWidth) * kHeight, 1000);
    expected[5] = 65535;
    EXPECT_EQ(Pixels(buffer.begin(), buffer.begin() + kWidth * kHeight), expected);

    struct Geometry {
        int32_t lineWidth;
        int32_t firstDark;
    };
    // A line narrower than the image, a first dark column behind the end of the line, and a
    // negative one.
    for (const Geometry& g : {Geometry{kWidth - 1, kWidth - 1}, Geometry{lineWidth, lineWidth + 1},
                              Geometry{lineWidth, -1}}) {
        EXPECT_EQ(e.calibration->CorrectImage(input.data(), input.size(), g.lineWidth, g.firstDark, true,
                                              buffer.data(), buffer.size(), true),
                  CQubrixQFCalibration::kImageError)
            << "line width " << g.lineWidth << " first dark column " << g.firstDark;
    }
}

TEST(QFImageCorrection, CentreLevelsNeedAHundredSquarePixels)
{
    struct Case {
        uint16_t size;
        uint16_t level;
    };
    // The two sizes lie on either side of a hundred. The small image gives 0 for the levels, while
    // the flat larger one gives its own value at all four positions.
    for (const Case& c : {Case{64, 0}, Case{128, 1500}}) {
        Engine e(0, Block(c.size, c.size));
        e.calibration->EnableImageCopy(true);
        Pixels input(size_t(c.size) * c.size, 1500);
        Pixels buffer(input.size(), 0);
        EXPECT_EQ(e.calibration->CorrectImage(input.data(), input.size(), 0, 0, true, buffer.data(), buffer.size(),
                                              true),
                  c.size);
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(e.calibration->GetCentreLevels()[k], c.level) << "size " << c.size << " position " << k;
        EXPECT_EQ(Pixels(e.calibration->GetImageCopy(), e.calibration->GetImageCopy() + input.size()), input);
    }
}

}  // namespace

namespace {

// The factors are multiples of 289, the pixel count of the 17 x 17 window: 10115 = 35 x 289 and
// 2312 = 8 x 289. They can thus be compared with window sums without a division. The cases lie
// close to 4000 and 64000 ms, with one in between.
TEST(QFBlackValues, ExposureFactor)
{
    struct Case {
        uint32_t exposureMs;
        int32_t factor;
    };
    for (const Case& c : {Case{1000, 10115}, Case{4000, 10115}, Case{4001, 10115}, Case{63999, 2312},
                          Case{64000, 2312}, Case{10000, 22 * 289}}) {
        EXPECT_EQ(BlackValueExposureFactor(c.exposureMs), c.factor) << c.exposureMs << " ms";
    }
}

// Black frames of 120 x 40 pixels at 100 with pixels 200 above it, noise level 10.
class QFBlackValueList : public ::testing::Test {
protected:
    static constexpr int32_t kFrameWidth = 120, kFrameHeight = 40;

    QFBlackValueList() : engine(0, Block(kFrameWidth, kFrameHeight, false)) {}

    // Replaces the noise level of 30 set by the Engine and then scans. At 1000 ms the limit is 10
    // x 10115 / 10 = 10115. A pixel of 300 among 100s gives 289 x 300 - 29100 = 57600 and passes
    // clearly.
    void Build(const std::vector<std::pair<int32_t, int32_t>>& hot, uint32_t exposureMs = 1000)
    {
        Pixels frame(size_t(kFrameWidth) * kFrameHeight, 100);
        for (const auto& [x, y] : hot)
            frame[size_t(y) * kFrameWidth + size_t(x)] = 300;
        engine.calibration->GetRawCorrection().SetNoiseLevel(10);
        engine.calibration->BuildBlackValueList(frame.data(), exposureMs);
    }

    static std::vector<std::pair<int32_t, int32_t>> FiveOnLine20()
    {
        // The columns are 17 apart and a window reaches 8 to each side, so no window holds two of
        // the pixels and all five get the same excess.
        return {{10, 20}, {27, 20}, {44, 20}, {61, 20}, {78, 20}};
    }

    Engine engine;
};

TEST_F(QFBlackValueList, FiveHotPixelsMakeAList)
{
    Build(FiveOnLine20());
    const std::vector<int16_t>& list = engine.calibration->GetBlackValues();
    ASSERT_GE(list.size(), size_t(31));
    // Lines 0 .. 19 hold count 0, then line 20's record.
    EXPECT_TRUE(std::all_of(list.begin(), list.begin() + 20, [](int16_t v) { return v == 0; }));
    // A record is the count followed by pairs of column and excess. The window mean is (28900 +
    // 200 + 144) / 289 = 101 in whole numbers, which leaves 300 - 101 = 199.
    EXPECT_EQ(std::vector<int16_t>(list.begin() + 20, list.begin() + 31),
              (std::vector<int16_t>{5, 10, 199, 27, 199, 44, 199, 61, 199, 78, 199}));
    EXPECT_TRUE(std::all_of(list.begin() + 31, list.end(), [](int16_t v) { return v == 0; }));
    const int16_t* index = engine.calibration->GetBlackValueIndex();
    ASSERT_NE(index, nullptr);
    ASSERT_GE(engine.calibration->GetBlackValueIndexCount(), 26u);
    // The index has the same shape without the excess values: one count a line, then the columns.
    EXPECT_EQ(std::vector<int16_t>(index + 20, index + 26), (std::vector<int16_t>{5, 10, 27, 44, 61, 78}));
}

TEST_F(QFBlackValueList, FewOrBorderPixelsMakeNoList)
{
    const std::vector<std::vector<std::pair<int32_t, int32_t>>> cases = {
        {},
        {{40, 20}},
        {{10, 20}, {27, 20}, {44, 20}, {61, 20}},
        // Five pixels in the borders: the first and last 8 lines and columns.
        {{40, 3}, {60, 35}, {5, 20}, {114, 22}, {70, 7}},
    };
    for (const auto& hot : cases) {
        // A good list is built before each case, so an empty one afterwards shows that a new scan
        // also removes the old list.
        Build(FiveOnLine20());
        ASSERT_FALSE(engine.calibration->GetBlackValues().empty());
        Build(hot);
        EXPECT_TRUE(engine.calibration->GetBlackValues().empty()) << hot.size() << " pixels";
        EXPECT_EQ(engine.calibration->GetBlackValueIndex(), nullptr);
    }
    // Border pixels beside five inner ones stay out of the list.
    std::vector<std::pair<int32_t, int32_t>> mixed = FiveOnLine20();
    mixed.insert(mixed.end(), {{3, 20}, {40, 36}});
    Build(mixed);
    const std::vector<int16_t>& list = engine.calibration->GetBlackValues();
    ASSERT_GE(list.size(), size_t(40));
    EXPECT_EQ(list[20], 5);
    EXPECT_TRUE(std::all_of(list.begin() + 31, list.end(), [](int16_t v) { return v == 0; }));
}

// Sets a debug value for the length of a scope. The destructor removes it even if a failed
// assertion leaves the test early, so later tests do not run with it.
struct DebugKey {
    explicit DebugKey(const char* name) : name(name) { gDebugManager->SetValue(name, false, 1); }
    ~DebugKey() { gDebugManager->RemoveKey(name, false); }
    std::string name;
};

// The list is taken off the captures that follow, once, at intake.
TEST_F(QFBlackValueList, CapturesLoseTheExcessAtIntake)
{
    Build(FiveOnLine20());
    CQubrixQFCalibration& c = *engine.calibration;
    const Pixels input(size_t(kFrameWidth) * kFrameHeight, 2000);
    Worker worker;
    for (bool withWorker : {false, true}) {
        if (withWorker)
            worker.Attach(c);
        Pixels expected = input;
        // 2000 - 199 = 1801. Taking the list off twice would give 1602. The engine has all
        // switches off, so the list does not depend on them.
        for (const auto& [x, y] : FiveOnLine20())
            expected[size_t(y) * kFrameWidth + size_t(x)] = 1801;
        const sRun run = Correct(c, input, 1000);
        EXPECT_EQ(run.buffer, expected) << (withWorker ? "with" : "without") << " the worker";
        // From here to the end of this pass the listed pixels are marked instead of corrected. The
        // key goes with the scope, so the pass with the worker starts without it.
        DebugKey mark("markBlackValues");
        for (const auto& [x, y] : FiveOnLine20())
            expected[size_t(y) * kFrameWidth + size_t(x)] = 65535;
        EXPECT_EQ(Correct(c, input, 1000).buffer, expected) << (withWorker ? "with" : "without") << " the worker";
    }
    {
        DebugKey off("noBlackValues");
        EXPECT_EQ(Correct(c, input, 1000).buffer, input);
    }
    // Applied straight to a line they mark 65534.
    DebugKey mark("markBlackValues");
    Pixels buffer = input;
    // No pixels but the start flag: this opens an image without handing in a line, so that
    // CorrectLine can be called by itself below. The answer is negative because no line is done.
    ASSERT_LT(c.CorrectImage(input.data(), 0, 0, 0, true, buffer.data(), buffer.size(), true), 0);
    int32_t line = 20;
    c.CorrectLine(buffer.data(), kQFPixelOffsets, 0, line);
    EXPECT_EQ(buffer[20 * kFrameWidth + 10], 65534);
    // The neighbour is not in the list and must keep its value.
    EXPECT_EQ(buffer[20 * kFrameWidth + 11], 2000);
}

}  // namespace

namespace {

// The list as the scan defines it, with every window summed in full where the scan slides
// its sums: the same thresholds (the default factors, the divider given), growth and
// retried lines.
std::vector<int16_t> ReferenceBlackValues(const Pixels& frame, int32_t W, int32_t H, int32_t noise,
                                          uint32_t exposureMs, double divider)
{
    const int32_t u = std::clamp(noise, 3, 1024);
    // The factor already contains 289, so the limit applies to 289 times the pixel less the window
    // sum. Noise 10 at 1000 ms with divider 10 gives 10115.
    const int64_t T = int64_t(double(u) * BlackValueExposureFactor(exposureMs) / divider);
    const double D = 1.5, E = 1.5;
    const int64_t k = exposureMs > 4000 ? 3 : 2;
    // One count for every line plus room for pairs: at 120 x 40 and up to 4000 ms this is 40 + 2 x
    // 9 = 58 values.
    std::vector<int16_t> list(size_t(int64_t(H) + k * (int64_t(W) * H / 500)), 0);
    // The first eight lines are not scanned. Their counts are the zeros the list was filled with.
    size_t used = 8;
    auto grow = [&](int32_t y) {
        const int64_t ratio = (int64_t(used) + y) / y;
        if (ratio >= ((W / 10) | 1))
            return false;
        list.resize(std::max(list.size() + size_t(H), size_t(int64_t(H) * (ratio + 2))), 0);
        return true;
    };
    for (int32_t y = 8; y <= H - 9;) {
        if (list.size() - used < 2 && !grow(y))
            return {};
        const size_t countAt = used;
        list[used++] = 0;
        bool unfinished = false;
        for (int32_t x = 8; x <= W - 9; ++x) {
            // The sum of squares can reach 289 x 65535 x 65535, about 1.2 x 10^12, which does not
            // fit 32 bits.
            int64_t A = 0, B = 0;
            for (int32_t j = y - 8; j <= y + 8; ++j) {
                for (int32_t i = x - 8; i <= x + 8; ++i) {
                    const int64_t v = frame[size_t(j) * size_t(W) + size_t(i)];
                    A += v;
                    B += v * v;
                }
            }
            const int64_t P = frame[size_t(y) * size_t(W) + size_t(x)];
            // The pixel must stand off from its window by more than the limit and also exceed 1.5
            // times the mean. The second condition rules out dark pixels, which the absolute value
            // would let through.
            bool hot = std::llabs(289 * P - A) > T && double(289 * P) > E * double(A);
            if (hot) {
                const double m = double(A) / 289;
                // The excess over the mean must be more than 1.5 standard deviations of the
                // window. Rounding can push the variance of a flat window slightly below zero,
                // hence the floor before the root.
                hot = double(P) - m > D * std::sqrt(std::max(double(B) / 289 - m * m, 0.0));
            }
            // A pair needs two free places. Without them the line is marked unfinished, and it is
            // scanned anew after growing.
            if (hot && list.size() - used >= 2) {
                list[used++] = int16_t(x);
                // Adding 144, half of 289, rounds the mean to the nearest whole number. The excess
                // is limited to what 16 bits hold.
                list[used++] = int16_t(std::clamp<int64_t>(P - (A + 144) / 289, -32768, 32767));
                ++list[countAt];
            } else if (hot) {
                unfinished = true;
            }
        }
        if (!unfinished) {
            ++y;
        } else {
            // Goes back to the place of the line's count and keeps y, so the next pass writes the
            // record again from its beginning with more room.
            used = countAt;
            if (!grow(y))
                return {};
        }
    }
    // H - 16 lines are scanned, so n pixels use 8 + (H - 16) + 2n places. That exceeds H from n =
    // 5 on: four pixels or fewer make no list, whatever the height.
    if (used <= size_t(H))
        return {};
    // At least eight zeros follow the last record and serve as the counts of the last eight lines,
    // which are not scanned.
    list.resize(std::max(list.size(), used + 8), 0);
    std::fill(list.begin() + int64_t(used), list.end(), int16_t(0));
    return list;
}

// Random black frames of widths around the window's and the scan's block sizes, with noise,
// hot pixels of every strength (some pass one test only), clusters, saturated and dead
// pixels: the list is the reference's, including frames whose lists grow or stop, and with
// a threshold below 0 that passes every pixel to the exact tests.
TEST(QFBlackValues, ListEqualsTheFullWindowReferenceOnRandomFrames)
{
    struct sCase {
        int32_t width, height;
        int32_t hotPerMille;
        int32_t noise;
        uint32_t exposureMs;
        double divider;
    };
    // At 17 x 17 a single pixel has a full window, so no list can come of it.
    const sCase cases[] = {
        {17, 17, 30, 10, 1000, 10},   {18, 20, 30, 3, 1000, 10},     {24, 17, 80, 10, 20000, 10},
        {31, 30, 20, 10, 1000, 10},   {32, 33, 20, 40, 1000, 10},    {33, 18, 150, 3, 64000, 10},
        {40, 41, 10, 10, 1000, 10},   {47, 25, 60, 10, 4001, 10},    {48, 40, 5, 10, 1000, 10},
        {49, 19, 40, 10, 1000, 10},   {64, 30, 300, 3, 1000, 10},    {100, 60, 15, 10, 1000, 10},
        {121, 45, 50, 20, 1000, 10},  {57, 28, 30, 10, 1000, -10},   {36, 22, 0, 10, 1000, -10},
        // Thresholds above the second test's: the first decides near its limit.
        {71, 40, 2, 60, 1000, 10},    {96, 50, 0, 100, 1000, 10},    {130, 33, 5, 80, 1000, 10},
    };
    uint32_t seed = 1;
    int32_t lists = 0;
    for (const sCase& c : cases) {
        for (int repeat = 0; repeat < 2; ++repeat, ++seed) {
            SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height << ", " << c.hotPerMille
                                              << " per mille hot, noise " << c.noise << ", " << c.exposureMs
                                              << " ms, divider " << c.divider << ", seed " << seed);
            std::mt19937 random(seed);
            // Pixels whose excess lies within a few steps of the first test's limit.
            const int64_t limit = int64_t(double(std::clamp(c.noise, 3, 1024)) *
                                          BlackValueExposureFactor(c.exposureMs) / c.divider) /
                                  288;
            Pixels frame(size_t(c.width) * size_t(c.height));
            for (uint16_t& v : frame) {
                // Decides what the pixel becomes: hot by 20 to 2019, within 4 of the limit for 990
                // to 996, saturated for 998 and dead for 999. Otherwise it keeps its base of 100
                // to 108.
                const uint32_t r = random() % 1000;
                v = uint16_t(100 + random() % 9);
                if (int32_t(r) < c.hotPerMille)
                    v = uint16_t(v + 20 + random() % 2000);
                else if (r >= 990 && r < 997 && limit > 0)
                    v = uint16_t(std::min<int64_t>(v + limit + int64_t(random() % 9) - 4, 65535));
                else if (r == 998)
                    v = 65535;
                else if (r == 999)
                    v = 0;
            }
            // A cluster: its pixels raise each other's window.
            const size_t at = size_t(c.height / 2) * size_t(c.width) + size_t(c.width / 2);
            for (size_t d : {size_t(0), size_t(1), size_t(c.width)})
                frame[at + d] = 900;

            const std::vector<int16_t> expected =
                ReferenceBlackValues(frame, c.width, c.height, c.noise, c.exposureMs, c.divider);
            lists += expected.empty() ? 0 : 1;
            // With the processor's vector lanes and without them.
            for (bool lanes : {true, false}) {
                // Holds the key for one run, or nothing for the run with vector lanes.
                std::unique_ptr<DebugKey> scalar = lanes ? nullptr : std::make_unique<DebugKey>("nosimd");
                Engine e(0, Block(uint16_t(c.width), uint16_t(c.height), false));
                e.calibration->GetRawCorrection().SetNoiseLevel(uint16_t(c.noise));
                // The key is set just around the scan when the divider differs from 10, so the
                // other frames run with the engine's own default.
                if (c.divider != 10)
                    gDebugManager->SetValue("MultiNoiseLeveldivider", false, c.divider);
                e.calibration->BuildBlackValueList(frame.data(), c.exposureMs);
                if (c.divider != 10)
                    gDebugManager->RemoveKey("MultiNoiseLeveldivider", false);
                EXPECT_EQ(e.calibration->GetBlackValues(), expected) << (lanes ? "vector lanes" : "nosimd");
            }
        }
    }
    // Most frames make a list; some grow theirs or stop.
    EXPECT_GE(lists, 12);
}

}  // namespace
