// The three codec task threads, driven through their queues as their owners drive them:
// the capture decompressor fed a real capture block by block, the Jpeg Reader with a
// consumer reading behind the safe count, and the capture compressor stepped row block by
// row block.
#include "core/codecs/LosslessJpegWriter.h"
#include "core/codecs/TaskCaptureCompressor.h"
#include "core/codecs/TaskCaptureDecompressor.h"
#include "core/codecs/TaskJpegReader.h"
#include "core/foundation/Progress.h"
#include "core/foundation/TaskManagerMac.h"
#include "codecs/CodecTestImages.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

namespace {

// Ten seconds, so a thread that does not answer fails a check instead of hanging the test run.
constexpr uint32_t kTimeoutMs = 10000;

// Encodes the whole image in one call on the test's thread. The buffer has four bytes per sample,
// twice the raw size, and 1024 more for small images; it is cut to the returned length, so the
// vector's size is the stream's size.
std::vector<uint8_t> Encode(const std::vector<uint16_t>& image, uint16_t width, uint16_t height, int32_t sv,
                            uint8_t components)
{
    CLosslessJpegWriter writer(width, height, image.data(), sv, components);
    std::vector<uint8_t> stream(image.size() * 4 + 1024);
    stream.resize(writer.EncodeImage(stream.data(), static_cast<uint32_t>(stream.size())));
    return stream;
}

// Waits for the next reply, whatever its type. A timeout is recorded as a failure but does not end
// the test: the caller then gets a default message, and its own checks fail as well.
CThreadMessage Reply(CTask& task)
{
    CThreadMessage reply;
    EXPECT_TRUE(task.GetReplyQueue()->GetWithTimeout(reply, kTimeoutMs));
    return reply;
}

// Starts and ends a task's thread for the tests below. The tasks work through raw pointers to
// buffers, jobs, readers and writers that are locals of the test, so a test has to call Stop,
// which joins the thread, before these go out of scope.
class TaskTest : public testing::Test {
protected:
    template <class T> void Start(const std::shared_ptr<T>& task)
    {
        // The queues come first because the thread may use them as soon as it runs. A failed
        // ASSERT here leaves only Start; the test body goes on.
        task->SetQueues(manager.CreateMessageQueue(), manager.CreateMessageQueue());
        ASSERT_EQ(manager.CreateThread(task), 0);
    }
    // Quits, waits for the thread's end and joins it; nothing may follow the end.
    static void Stop(CTask& task, bool quit = true)
    {
        // quit is false where the thread ends without a further command: the Jpeg Reader after its
        // one decode, or a task whose quit the test has already posted.
        if (quit)
            task.PostCommand(CThreadMessage(CThreadMessage::kQuit));
        // This kQuit reply announces the thread's end, so work replies still in the queue must
        // have been read before Stop is called. The capture compressor also answers the quit
        // command itself, and its tests take that reply first.
        EXPECT_EQ(Reply(task).GetType(), CThreadMessage::kQuit);
        EXPECT_TRUE(task.StopThread());
        CThreadMessage extra;
        // Does not wait: once the thread is joined nothing can add a reply, so an empty queue
        // shows that no command was answered twice.
        EXPECT_FALSE(task.GetReplyQueue()->Get(extra, false)) << "type " << extra.GetType();
    }

    CTaskManagerMac manager;
};

// --- Capture decompressor -------------------------------------------------------------------

CThreadMessage JobCommand(sDecompressJob* job)
{
    // Only the job's address travels in the message. The task reads the job and sets its error
    // flag through that address, so the sender has to keep the job alive and unchanged until the
    // reply arrives.
    CThreadMessage command(CThreadMessage::kWork);
    command.object = reinterpret_cast<uint64_t>(job);
    return command;
}

TEST_F(TaskTest, CaptureDecompressorRepliesAsItsProtocolSays)
{
    auto task = std::make_shared<CTaskCaptureDecompressor>();
    EXPECT_EQ(task->GetName(), "Capture decompressor");
    Start(task);
    std::vector<uint16_t> leading = lgtest::RandomSamples(100, 1);
    std::vector<uint16_t> out(200, 0);
    const auto* bytes = reinterpret_cast<const uint8_t*>(leading.data());
    // 10 x 10 leading samples, so the first 200 bytes are copied rather than decoded.
    sDecompressHeader header{10, 10};
    uint16_t* end = out.data() + out.size();
    // The fields are header, write position, output end, input, input length, last-block flag and
    // error flag. A job without write position and input is a set-up; early and ignored carry real
    // data but come while no header is set.
    sDecompressJob early{&header, out.data(), end, bytes, 40, 0, 0};
    sDecompressJob setupNone{nullptr, nullptr, end, nullptr, 0, 0, 0};
    sDecompressJob ignored{&header, out.data(), end, bytes, 40, 0, 0};
    sDecompressJob setup{&header, nullptr, end, nullptr, 0, 0, 0};
    // 51 bytes hold 25 whole samples, so the reply counts 50 bytes. The next job therefore writes
    // at out + 25 while its input goes on at byte 51: the task has to keep the odd byte and join
    // it to the next one.
    sDecompressJob first{&header, out.data(), end, bytes, 51, 0, 0};
    sDecompressJob second{&header, out.data() + 25, end, bytes + 51, 149, 0, 0};
    struct sStep {
        const char* what;
        CThreadMessage command;
        bool replies;
        // object is the total of bytes written since the set-up, value the error flag. A block
        // without a set-up and a command without a job both answer 0 and 0, so neither shows up as
        // an error.
        uint64_t object, value;
    } steps[] = {
        {"block before any set-up", JobCommand(&early), true, 0, 0},
        {"another type", CThreadMessage(7), false, 0, 0},
        {"cancel is not a job", CThreadMessage(CThreadMessage::kCancel), false, 0, 0},
        {"set-up without header", JobCommand(&setupNone), true, 0, 0},
        {"block after it: ignored", JobCommand(&ignored), true, 0, 0},
        {"set-up", JobCommand(&setup), true, 0, 0},
        {"first block shorter than the leading block", JobCommand(&first), true, 50, 0},
        {"rest of the leading block", JobCommand(&second), true, 200, 0},
        {"a command without a job", JobCommand(nullptr), true, 0, 0},
    };
    // All commands are queued before a reply is read. Replies come in command order, so an answer
    // to one of the two silent commands would push every later reply one step out of place and
    // fail the checks.
    for (sStep& step : steps)
        task->PostCommand(step.command);
    for (const sStep& step : steps) {
        if (!step.replies)
            continue;
        SCOPED_TRACE(step.what);
        CThreadMessage reply = Reply(*task);
        EXPECT_EQ(reply.GetType(), CThreadMessage::kWork);
        EXPECT_EQ(reply.object, step.object);
        EXPECT_EQ(reply.GetValue(), step.value);
    }
    Stop(*task);
    // Read after the join, when the thread can no longer write. The jobs supplied the leading
    // block and nothing else, so the second half of out has to be untouched.
    EXPECT_TRUE(std::all_of(out.begin() + 100, out.end(), [](uint16_t v) { return v == 0; }));
    EXPECT_TRUE(std::equal(leading.begin(), leading.end(), out.begin()));
}

struct sCapture {
    std::vector<uint16_t> expected;  // leading samples, then the image
    std::vector<uint8_t> bytes;      // leading samples, then the stream
    // Every job of the capture points to this header, so the capture has to outlive the last
    // reply.
    sDecompressHeader header;
};

sCapture MakeCapture(sDecompressHeader header, uint16_t width, uint16_t height, int32_t sv, uint8_t nf, uint32_t seed)
{
    sCapture c;
    c.header = header;
    // Either factor may be zero: a header of 5 x 0 gives no leading samples, and the stream then
    // starts at byte 0.
    c.expected = lgtest::RandomSamples(static_cast<size_t>(header.leadingWidth) * header.leadingHeight, seed);
    c.bytes.resize(c.expected.size() * 2);
    if (!c.bytes.empty())
        std::memcpy(c.bytes.data(), c.expected.data(), c.bytes.size());
    std::vector<uint16_t> image = lgtest::SmoothSamples(width, height, nf, seed);
    std::vector<uint8_t> stream = Encode(image, width, height, sv, nf);
    // What a one-shot decode of the stream gives.
    std::vector<uint16_t> decoded = lgtest::DecodeWhole(stream);
    // Checks the test data itself, so that a later mismatch points to the decoding in blocks and
    // not to the encoder.
    EXPECT_TRUE(decoded == image);
    c.expected.insert(c.expected.end(), decoded.begin(), decoded.end());
    c.bytes.insert(c.bytes.end(), stream.begin(), stream.end());
    return c;
}

// Sends a capture as the capture data does: a set-up job, then block by block, each after
// the reply to the one before, advancing the write position by the growth of the count.
// Stops before the block numbered stopBefore. Returns the error flags of the block jobs.
std::vector<uint8_t> SendCapture(CTaskCaptureDecompressor& task, const sCapture& c, std::vector<uint16_t>& out,
                                 const std::vector<uint32_t>& sizes, uint64_t& written, size_t stopBefore = SIZE_MAX)
{
    // The end stays the same for all jobs, while the write position moves towards it.
    uint16_t* end = out.data() + out.size();
    // The set-up carries no data. Its reply must report 0, because the total starts again with
    // each capture even when the same task has just finished another one.
    sDecompressJob setup{&c.header, nullptr, end, nullptr, 0, 0, 0};
    task.PostCommand(JobCommand(&setup));
    CThreadMessage reply = Reply(task);
    EXPECT_EQ(reply.GetType(), CThreadMessage::kWork);
    EXPECT_EQ(reply.object, 0u);
    std::vector<uint8_t> errors;
    written = 0;
    size_t at = 0;
    // i numbers the blocks, and the last entry of sizes serves all further ones: with {100, 37,
    // 4096} the blocks start at bytes 0, 100, 137 and 4233.
    for (size_t i = 0; at < c.bytes.size() && i < stopBefore; ++i) {
        uint32_t n = std::min<uint32_t>(sizes[std::min(i, sizes.size() - 1)], static_cast<uint32_t>(c.bytes.size() - at));
        // The write position comes from the last replied total, so a job cannot be built before
        // the previous reply. The job is a local of this loop pass, which is a second reason to
        // wait for the answer before going on.
        sDecompressJob job{&c.header, out.data() + written / 2, end, c.bytes.data() + at, n, at + n == c.bytes.size(), 0};
        task.PostCommand(JobCommand(&job));
        reply = Reply(task);
        EXPECT_EQ(reply.GetType(), CThreadMessage::kWork);
        // The total may stay the same, since a small block need not complete a sample, but it must
        // not fall: the next write position would move back over finished samples.
        EXPECT_GE(reply.object, written);
        EXPECT_EQ(reply.GetValue(), job.error);
        errors.push_back(job.error);
        written = reply.object;
        at += n;
    }
    return errors;
}

TEST_F(TaskTest, CaptureDecompressorBlockByBlockEqualsOneShotDecode)
{
    struct sCase {
        sDecompressHeader header;
        uint16_t width, height;
        int32_t sv;
        uint8_t nf;
        // The first case has 16 x 8 samples, 256 bytes. Its blocks end at bytes 100 and 137, the
        // second in the middle of a sample, and the third block crosses into the stream.
        std::vector<uint32_t> sizes;
    } cases[] = {
        {{16, 8}, 256, 200, 8, 1, {100, 37, 4096}},
        {{0, 0}, 256, 200, 8, 1, {1}},   // no leading block; single bytes for a while
        {{5, 0}, 200, 150, 9, 1, {7000}},
        {{3, 7}, 128, 100, 12, 3, {333, 2048}},
        {{1, 1}, 100, 80, 10, 1, {30000}},  // the whole capture in one block
    };
    auto task = std::make_shared<CTaskCaptureDecompressor>();
    Start(task);
    // One task serves capture after capture.
    for (const sCase& k : cases) {
        SCOPED_TRACE(testing::Message() << "selection value " << k.sv << " leading " << k.header.leadingWidth << "x"
                                        << k.header.leadingHeight << " first block " << k.sizes[0]);
        // The seed is 264 for both of the first two cases, so they carry the same image once with
        // and once without a leading block.
        sCapture c = MakeCapture(k.header, k.width, k.height, k.sv, k.nf, static_cast<uint32_t>(k.sv + k.width));
        std::vector<uint32_t> sizes = k.sizes;
        // A lone 1 would repeat to the end and cost one message round trip per byte. The single
        // bytes cover the start of the stream, where they split markers and their segments, and
        // blocks of 4000 take the rest.
        if (sizes == std::vector<uint32_t>{1})
            sizes = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 4000};
        std::vector<uint16_t> out(c.expected.size(), 0);
        uint64_t written = 0;
        std::vector<uint8_t> errors = SendCapture(*task, c, out, sizes, written);
        EXPECT_EQ(std::count(errors.begin(), errors.end(), 1), 0);
        EXPECT_EQ(written, out.size() * 2);
        EXPECT_TRUE(out == c.expected);
    }
    Stop(*task);
}

TEST_F(TaskTest, CaptureDecompressorFlagsTheFailingJobOnce)
{
    sCapture c = MakeCapture({4, 5}, 64, 30, 8, 1, 5);
    c.bytes[40 + 3] = 0x01;  // the frame header's marker: the decoder fails at once
    // Lines logged by an earlier test could otherwise satisfy the checks below.
    gDebugManager->ClearLogLines();
    auto task = std::make_shared<CTaskCaptureDecompressor>();
    Start(task);
    std::vector<uint16_t> out(c.expected.size(), 0);
    uint64_t written = 0;
    // The 4 x 5 leading samples take 40 bytes. The first block of 30 gives 15 samples; the second
    // adds the missing 10 bytes and then reaches the broken marker, so the error belongs to block
    // 1.
    std::vector<uint8_t> errors = SendCapture(*task, c, out, {30, 200}, written);
    Stop(*task);
    // Guards errors[1] and makes sure that at least one block followed the failing one; without it
    // the count of one flag would not show that later blocks stay unflagged.
    ASSERT_GE(errors.size(), 3u);
    EXPECT_EQ(std::count(errors.begin(), errors.end(), 1), 1);
    EXPECT_EQ(errors[1], 1);
    EXPECT_EQ(written, 40u);  // the leading block only
    EXPECT_TRUE(lgtest::LogContains("Decompress(0+200) i=30 o=15 l=f r=-5 len=40"));
    EXPECT_TRUE(lgtest::LogContains("Decompress(0+30) i=0 o=0 l=f len=30"));
}

TEST_F(TaskTest, CaptureDecompressorQuitInTheMiddleOfACapture)
{
    sCapture c = MakeCapture({8, 8}, 128, 100, 8, 1, 9);
    auto task = std::make_shared<CTaskCaptureDecompressor>();
    Start(task);
    std::vector<uint16_t> out(c.expected.size(), 0);
    uint64_t written = 0;
    // Four blocks of 500 bytes, so the job built by hand below goes on at byte 2000.
    std::vector<uint8_t> errors = SendCapture(*task, c, out, {500}, written, 4);
    EXPECT_EQ(errors, std::vector<uint8_t>(4, 0));
    // One more block in flight when the quit arrives: it is answered, then the thread ends.
    sDecompressJob job{&c.header, out.data() + written / 2, out.data() + out.size(), c.bytes.data() + 2000, 500, 0, 0};
    // The quit is posted without waiting for the block's reply. The queue keeps the order, so the
    // work reply has to come before the one for the thread's end.
    task->PostCommand(JobCommand(&job));
    task->PostCommand(CThreadMessage(CThreadMessage::kQuit));
    CThreadMessage reply = Reply(*task);
    EXPECT_EQ(reply.GetType(), CThreadMessage::kWork);
    EXPECT_GE(reply.object, written);
    written = reply.object;
    Stop(*task, false);
    // Only the samples covered by the last total are compared; the rest of the capture was never
    // sent.
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(written / 2), c.expected.begin()));
}

// --- Jpeg Reader ------------------------------------------------------------------------

TEST_F(TaskTest, JpegReaderConsumerReadsBehindTheSafeCount)
{
    struct sCase {
        uint16_t width, height;
        int32_t sv;
        uint8_t nf;
    } cases[] = {{512, 700, 8, 1}, {300, 400, 6, 1}, {128, 300, 12, 3}};
    for (const sCase& k : cases) {
        SCOPED_TRACE(testing::Message() << "selection value " << k.sv);
        std::vector<uint16_t> image = lgtest::SmoothSamples(k.width, k.height, k.nf, 11);
        std::vector<uint8_t> stream = Encode(image, k.width, k.height, k.sv, k.nf);
        std::vector<uint16_t> expected = lgtest::DecodeWhole(stream);
        ASSERT_TRUE(expected == image);
        // Input, output end and the task's pointers are all set before Start, because the decode
        // begins with the thread and needs no command. The reader is shared with that thread until
        // Stop has joined it.
        CLosslessJpegReader reader;
        reader.SetInputBuffer(stream.data(), static_cast<uint32_t>(stream.size()));
        std::vector<uint16_t> out(image.size(), 0);
        reader.SetOutputEnd(out.data() + out.size());
        auto task = std::make_shared<CTaskJpegReader>(&reader, out.data());
        EXPECT_EQ(task->GetName(), "Jpeg Reader");
        Start(task);
        // The consumer checks every sample as soon as the safe count lets it.
        int32_t checked = 0;
        bool mismatch = false;
        CThreadMessage reply;
        bool done = false;
        while (!done) {
            // The reply is polled before the safe count is read. In the pass that receives it, the
            // loop below therefore still checks the samples that became final since the pass
            // before; the other order could leave the last ones unchecked.
            done = task->GetReplyQueue()->GetWithTimeout(reply, 1);
            int32_t safe = reader.GetSafeSampleCount();
            EXPECT_GE(safe, checked);
            // Samples below the safe count are final, so they can be read while the decoder writes
            // behind them. Mismatches are gathered in one flag to avoid a failure message per
            // sample.
            for (; checked < safe; ++checked)
                mismatch |= out[static_cast<size_t>(checked)] != expected[static_cast<size_t>(checked)];
        }
        EXPECT_EQ(reply.GetType(), CThreadMessage::kWork);
        EXPECT_FALSE(mismatch);
        EXPECT_EQ(checked, static_cast<int32_t>(image.size()));
        EXPECT_EQ(task->GetDecodeResult(), static_cast<int32_t>(image.size()));
        EXPECT_TRUE(task->Succeeded());
        Stop(*task, false);
        EXPECT_TRUE(out == expected);
    }
}

// Cancels at its third check, wherever the decoder is by then.
class CCancelAfter : public CProgress {
public:
    explicit CCancelAfter(int checks) : left_(checks) {}
    // Starting from 3 the count goes 2, 1, 0, so the third call is the first to answer true. Later
    // calls go below zero and stay true, so the cancellation is not taken back.
    bool IsCancelled() override { return --left_ <= 0; }

private:
    // Set on the test's thread and counted down by whoever runs the decode, here the task's
    // thread.
    std::atomic<int> left_;
};

TEST_F(TaskTest, JpegReaderReportsAFailedDecode)
{
    std::vector<uint16_t> image = lgtest::SmoothSamples(256, 400, 1, 12);
    std::vector<uint8_t> good = Encode(image, 256, 400, 8, 1);
    std::vector<uint8_t> corrupt = good;
    corrupt[3] = 0x01;  // the frame header's marker
    CCancelAfter cancel(3);
    struct sCase {
        const char* what;
        const std::vector<uint8_t>* stream;
        CProgress* progress;
        // false hands the task a null reader. The local reader is then never run, which is why its
        // error is expected to be 0.
        bool withReader;
        // A bad marker gives the negated error code, converted to a signed value first because
        // negating an unsigned one would wrap. Cancelling gives -1 and keeps its reason in the
        // error field. Without a reader the result is 0, which must not count as success either.
        int32_t result;
        uint32_t error;
    } cases[] = {
        {"corrupt header", &corrupt, nullptr, true, -static_cast<int32_t>(kJpegErrBadMarker), kJpegErrBadMarker},
        {"cancelled in the middle", &good, &cancel, true, -1, kJpegErrCancelled},
        {"no reader", &good, nullptr, false, 0, 0},
    };
    for (const sCase& k : cases) {
        SCOPED_TRACE(k.what);
        CLosslessJpegReader reader;
        reader.SetInputBuffer(k.stream->data(), static_cast<uint32_t>(k.stream->size()));
        reader.SetProgress(k.progress);
        std::vector<uint16_t> out(image.size(), 0);
        reader.SetOutputEnd(out.data() + out.size());
        auto task = std::make_shared<CTaskJpegReader>(k.withReader ? &reader : nullptr, out.data());
        Start(task);
        // A failed decode sends the same kWork reply as a good one, so the outcome has to be asked
        // from the task.
        EXPECT_EQ(Reply(*task).GetType(), CThreadMessage::kWork);
        EXPECT_EQ(task->GetDecodeResult(), k.result);
        EXPECT_FALSE(task->Succeeded());
        EXPECT_EQ(reader.GetError(), k.error);
        // A partial count shows that the cancellation struck during the decode. The image has to
        // be large enough for the third check to come before its end, here 256 * 400 = 102400
        // samples.
        if (k.progress != nullptr) {
            EXPECT_GT(reader.GetDecodedCount(), 0);
            EXPECT_LT(reader.GetDecodedCount(), static_cast<int32_t>(image.size()));
        }
        Stop(*task, false);
    }
}

// --- Capture compressor -----------------------------------------------------------------

CThreadMessage RowsCommand(CLosslessJpegWriter* writer, uint32_t rows)
{
    // rows is the total available from the top of the image, not the number of new ones: after 10,
    // a command with 16 asks for six more.
    CThreadMessage command(CThreadMessage::kWork);
    command.object = reinterpret_cast<uint64_t>(writer);
    command.SetValue(rows);
    return command;
}

TEST_F(TaskTest, CaptureCompressorRepliesAsItsProtocolSays)
{
    std::vector<uint16_t> image = lgtest::SmoothSamples(64, 40, 1, 13);
    CLosslessJpegWriter writer(64, 40, image.data(), 8, 1);
    std::vector<uint8_t> buffer(64 * 40 * 4);
    writer.BeginEncode(buffer.data(), static_cast<uint32_t>(buffer.size()), false);
    auto task = std::make_shared<CTaskCaptureCompressor>();
    EXPECT_EQ(task->GetName(), "Capture Compressor");
    Start(task);
    struct sStep {
        const char* what;
        CThreadMessage command;
        bool replies;
        // The reply holds the rows done and the image height, which lets an owner see completion
        // by comparing the two. A request at or below the rows done changes nothing, and one for
        // 99 rows stops at 40.
        uint64_t rowsDone, height;
    } steps[] = {
        {"ten rows", RowsCommand(&writer, 10), true, 10, 40},
        {"fewer rows than done", RowsCommand(&writer, 5), true, 10, 40},
        {"as many as done", RowsCommand(&writer, 10), true, 10, 40},
        {"another type", CThreadMessage(7), false, 0, 0},
        {"cancel is not a job", CThreadMessage(CThreadMessage::kCancel), false, 0, 0},
        {"no writer", RowsCommand(nullptr, 20), true, 0, 0},
        {"every row", RowsCommand(&writer, 40), true, 40, 40},
        {"more than the image", RowsCommand(&writer, 99), true, 40, 40},
    };
    uint32_t position = 0;
    for (const sStep& step : steps) {
        SCOPED_TRACE(step.what);
        // The commands go one at a time, because the write position is compared between steps and
        // may be read only while the task is idle. An answer to a silent command would be taken
        // for the next step's reply.
        task->PostCommand(step.command);
        if (!step.replies)
            continue;
        CThreadMessage reply = Reply(*task);
        EXPECT_EQ(reply.GetType(), CThreadMessage::kWork);
        EXPECT_EQ(reply.object, step.rowsDone);
        EXPECT_EQ(reply.GetValue(), step.height);
        // Applies to the second and third steps, which ask for no new row; the first has no
        // earlier position to compare with.
        if (step.rowsDone == 10 && std::strcmp(step.what, "ten rows") != 0) {
            EXPECT_EQ(writer.GetWritePosition(), position);  // the stream did not change
        }
        position = writer.GetWritePosition();
    }
    task->PostCommand(CThreadMessage(CThreadMessage::kQuit));
    EXPECT_EQ(Reply(*task).GetType(), CThreadMessage::kQuit);  // the task's own answer
    Stop(*task, false);                                         // then the thread's end
    std::vector<uint8_t> stream(buffer.begin(), buffer.begin() + writer.GetWritePosition());
    EXPECT_TRUE(lgtest::DecodeWhole(stream) == image);
}

// The stream an owner gets after stepping the task through the rows, as its owner reads it.
std::vector<uint8_t> StreamOf(CLosslessJpegWriter& writer, const std::vector<uint8_t>& buffer)
{
    // Without overflow the stream is the front of the owner's buffer. With overflow it is in two
    // parts, the saved buffer followed by the overflow buffer, and each is cut to its used length
    // because the storage may be longer.
    if (!writer.HasOverflow())
        return {buffer.begin(), buffer.begin() + writer.GetWritePosition()};
    std::vector<uint8_t> stream(writer.GetSavedBuffer(), writer.GetSavedBuffer() + writer.GetSavedLength());
    std::vector<uint8_t> overflow = writer.TakeOverflowBuffer();
    stream.insert(stream.end(), overflow.begin(), overflow.begin() + writer.GetOverflowLength());
    return stream;
}

TEST_F(TaskTest, CaptureCompressorProducesTheBytesOfADirectEncode)
{
    struct sCase {
        uint16_t width, height;
        int32_t sv;
        uint8_t nf;
        // Rows added per command. 7 does not divide 120, so the totals run 7, 14 and so on to 119
        // and then 120, a last step of one row; step 1 sends a command for each of the 80 rows.
        uint32_t step;
        uint32_t capacity;  // 0: room for the whole stream
    } cases[] = {
        {256, 120, 8, 1, 7, 0},  {200, 90, 9, 1, 16, 0},     {128, 60, 12, 3, 5, 0},
        {160, 80, 10, 1, 1, 0},  {256, 120, 8, 1, 10, 20000},  // the overflow buffer opens
    };
    auto task = std::make_shared<CTaskCaptureCompressor>();
    Start(task);
    for (const sCase& k : cases) {
        SCOPED_TRACE(testing::Message() << "selection value " << k.sv << " step " << k.step << " capacity "
                                        << k.capacity);
        std::vector<uint16_t> image = lgtest::SmoothSamples(k.width, k.height, k.nf, 14);
        uint32_t capacity = k.capacity != 0 ? k.capacity : static_cast<uint32_t>(image.size() * 4);
        bool overflow = k.capacity != 0;

        // The reference: the same image, capacity and overflow setting, but all rows in one call
        // on the test's thread. The bytes must not depend on how the rows were divided.
        CLosslessJpegWriter direct(k.width, k.height, image.data(), k.sv, k.nf);
        std::vector<uint8_t> directBuffer(capacity);
        direct.BeginEncode(directBuffer.data(), capacity, overflow);
        direct.EncodeAvailable(k.height);
        ASSERT_EQ(direct.GetRowsDone(), k.height);
        std::vector<uint8_t> expected = StreamOf(direct, directBuffer);

        CLosslessJpegWriter writer(k.width, k.height, image.data(), k.sv, k.nf);
        std::vector<uint8_t> buffer(capacity);
        writer.BeginEncode(buffer.data(), capacity, overflow);
        uint64_t rowsDone = 0;
        // The loop has no end condition of its own. The clamp makes rows land exactly on the
        // height, and the break follows the reply to that last command; without the clamp a step
        // of 7 would jump from 119 to 126.
        for (uint32_t rows = k.step;; rows += k.step) {
            rows = std::min<uint32_t>(rows, k.height);
            task->PostCommand(RowsCommand(&writer, rows));
            CThreadMessage reply = Reply(*task);
            ASSERT_EQ(reply.GetType(), CThreadMessage::kWork);
            EXPECT_EQ(reply.GetValue(), k.height);
            rowsDone = reply.object;
            if (rows == k.height)
                break;
        }
        EXPECT_EQ(rowsDone, k.height);
        EXPECT_EQ(writer.HasOverflow(), overflow);
        std::vector<uint8_t> stream = StreamOf(writer, buffer);
        EXPECT_TRUE(stream == expected);
        // Equal bytes alone would also pass if both encodes were wrong in the same way, so the
        // stream is decoded too.
        EXPECT_TRUE(lgtest::DecodeWhole(stream) == image);
    }
    task->PostCommand(CThreadMessage(CThreadMessage::kQuit));
    EXPECT_EQ(Reply(*task).GetType(), CThreadMessage::kQuit);
    Stop(*task, false);
}

TEST_F(TaskTest, CaptureCompressorShowsAStreamThatDidNotComplete)
{
    // Random samples hardly compress: 6000 of them take 12000 bytes raw, against a buffer of 3000.
    std::vector<uint16_t> image = lgtest::RandomSamples(100 * 60, 15);
    CLosslessJpegWriter writer(100, 60, image.data(), 8, 1);
    std::vector<uint8_t> buffer(3000);  // far too small, and no overflow
    writer.BeginEncode(buffer.data(), static_cast<uint32_t>(buffer.size()), false);
    auto task = std::make_shared<CTaskCaptureCompressor>();
    Start(task);
    // The last command and the quit arrive together: the command is applied in full and
    // answered first.
    task->PostCommand(RowsCommand(&writer, 30));
    task->PostCommand(RowsCommand(&writer, 60));
    task->PostCommand(CThreadMessage(CThreadMessage::kQuit));
    CThreadMessage first = Reply(*task);
    CThreadMessage last = Reply(*task);
    EXPECT_EQ(first.GetType(), CThreadMessage::kWork);
    EXPECT_EQ(last.GetType(), CThreadMessage::kWork);
    // No error comes with the reply. Rows done staying below the height of 60 is how the owner
    // learns that the stream is incomplete.
    EXPECT_LT(last.object, 60u);
    EXPECT_EQ(last.object, writer.GetRowsDone());
    EXPECT_EQ(last.GetValue(), 60u);
    EXPECT_EQ(Reply(*task).GetType(), CThreadMessage::kQuit);
    Stop(*task, false);
    EXPECT_LE(writer.GetWritePosition(), buffer.size());
}

}  // namespace
