// The capture buffer fed as the capture fetcher feeds it: a compressed capture through the
// real decompressor task in blocks of random sizes, uncompressed overruns, the growth of
// compressed data without a decompressor, the temporary file, the pool and the buffer lent
// in place; and the "Capture fetcher" task against a test fetcher.
#include "camera/control/CaptureData.h"
#include "camera/control/CameraServices.h"
#include "camera/control/TaskCaptureFetcher.h"
#include "core/codecs/LosslessJpegWriter.h"
#include "core/codecs/TaskCaptureDecompressor.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/TaskManagerMac.h"
#include "codecs/CodecTestImages.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

// Bounds the wait for each reply of the fetcher task, so a task that hangs fails the test instead
// of blocking the run.
constexpr uint32_t kTimeoutMs = 10000;

// The second size describes a leading area whose samples come before the picture's in the data; 0
// x 0 leaves it out. Samples take two bytes, so 1000 x 3 with no leading area gives a raw size of
// 6000 bytes.
std::shared_ptr<sCaptureHeader> Header(uint16_t width, uint16_t height, uint16_t secondWidth, uint16_t secondHeight,
                                       bool compressed)
{
    auto header = std::make_shared<sCaptureHeader>();
    header->picture.width = width;
    header->picture.height = height;
    header->decompress.leadingWidth = secondWidth;
    header->decompress.leadingHeight = secondHeight;
    header->compressed = compressed;
    return header;
}

// Copies the samples in the machine's own byte order, the form in which the tests compare them
// with the capture's bytes.
std::vector<uint8_t> Bytes(const std::vector<uint16_t>& samples)
{
    std::vector<uint8_t> bytes(samples.size() * 2);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

// Reads on until a block comes back with 0 or a negative count, so a read error shows up as a
// result that is too short. The last chunk may be partly filled, hence the copy of n bytes.
// Reading uses up the data: TakeBuffer and ReleaseBuffer refuse after it.
std::vector<uint8_t> ReadAll(CCaptureData& data, uint32_t step)
{
    std::vector<uint8_t> out;
    std::vector<uint8_t> chunk(step);
    for (int n; (n = data.ReadImageBlock(chunk.data(), step)) > 0;)
        out.insert(out.end(), chunk.begin(), chunk.begin() + n);
    return out;
}

class CaptureDataTest : public testing::Test {
protected:
    // Memory is plenty unless a test says otherwise: the machine's own figure must not
    // decide between buffer and file.
    void SetUp() override { CCaptureData::SetMemoryQuery([] { return 1e12; }); }
    // The query belongs to the class, not to one capture, so it would otherwise stay in force for
    // later tests in the same process.
    void TearDown() override { CCaptureData::SetMemoryQuery(nullptr); }

    // The queues are set before the thread starts, since the thread takes its commands from them.
    // Each caller has to end the task with kQuit and StopThread. The thread check is an EXPECT
    // because an ASSERT cannot be used in a function that returns a value.
    std::shared_ptr<CTaskCaptureDecompressor> StartDecompressor()
    {
        auto task = std::make_shared<CTaskCaptureDecompressor>();
        task->SetQueues(manager.CreateMessageQueue(), manager.CreateMessageQueue());
        EXPECT_EQ(manager.CreateThread(task), 0);
        return task;
    }

    // A member of the fixture, so it outlives the tasks and captures that are local to a test.
    CTaskManagerMac manager;
};

// The capture is a plain leading area followed by a lossless JPEG stream. It goes in piece by
// piece and must come out as the leading samples followed by the decoded picture, first through
// the lent buffer and then, after a restart, through block reads.
TEST_F(CaptureDataTest, CompressedCaptureInRandomBlocksDecodesToItsPixels)
{
    const uint16_t width = 320, height = 240, secondWidth = 40, secondHeight = 6;
    std::vector<uint16_t> second = lgtest::RandomSamples(size_t(secondWidth) * secondHeight, 7);
    std::vector<uint16_t> image = lgtest::SmoothSamples(width, height, 1, 11);
    CLosslessJpegWriter writer(width, height, image.data(), 8, 1);
    // Four bytes per sample and 1024 more leave the encoder ample room; the length it returns then
    // trims the vector to the real stream.
    std::vector<uint8_t> stream(image.size() * 4 + 1024);
    stream.resize(writer.EncodeImage(stream.data(), uint32_t(stream.size())));
    std::vector<uint8_t> capture = Bytes(second);
    capture.insert(capture.end(), stream.begin(), stream.end());
    std::vector<uint16_t> expected = second;
    expected.insert(expected.end(), image.begin(), image.end());

    auto task = StartDecompressor();
    CCaptureData data;
    data.SetHeader(Header(width, height, secondWidth, secondHeight, true));
    // Attached before the first block, so that the whole stream passes through the decompressor.
    data.SetDecompressed(task);
    // The fixed seed repeats the same block sizes on each run with the same standard library, so a
    // failing split can be reproduced.
    std::mt19937 rng(5);
    std::uniform_int_distribution<uint32_t> size(1, 65536);
    // The fetcher reuses one block buffer: the capture data must not rely on it.
    std::vector<uint8_t> block;
    for (size_t at = 0; at < capture.size();) {
        // The draw is cut to what is left. As the position moves on before the write, the end flag
        // below is true for the final block alone.
        uint32_t n = std::min<uint32_t>(size(rng), uint32_t(capture.size() - at));
        block.assign(capture.begin() + at, capture.begin() + at + n);
        at += n;
        ASSERT_EQ(data.WriteImageBlock(block.data(), n, at == capture.size(), nullptr), 0);
        // The decompressor works on its own thread and may lag behind. Had the capture kept a
        // pointer to the block instead of its bytes, these values would end up in the decoded
        // picture.
        std::fill(block.begin(), block.end(), 0xEE);
    }
    // An empty block adds no bytes and must be accepted even after the last one. It is sent before
    // the result is examined, here and after the restart.
    EXPECT_EQ(data.WriteImageBlock(nullptr, 0, false, nullptr), 0);
    EXPECT_TRUE(data.IsAllDataReady());
    EXPECT_FALSE(data.HasDecompressError());
    // The size counts decoded bytes, not those sent: 40 x 6 and 320 x 240 samples make 77,040, or
    // 154,080 bytes.
    EXPECT_EQ(data.GetDataSize(), expected.size() * 2);
    EXPECT_EQ(data.RemainingBytes(), 0);

    uint32_t taken = 0;
    const uint8_t* buffer = data.TakeBuffer(&taken);
    ASSERT_NE(buffer, nullptr);
    ASSERT_EQ(taken, expected.size() * 2);
    EXPECT_EQ(std::memcmp(buffer, expected.data(), taken), 0);

    // Restart keeps the buffer and starts the decompressor over: the capture decodes again.
    data.Restart();
    EXPECT_FALSE(data.IsAllDataReady());
    // This time the whole capture arrives as one block, so the result must not depend on how the
    // stream was split.
    ASSERT_EQ(data.WriteImageBlock(capture.data(), uint32_t(capture.size()), true, nullptr), 0);
    ASSERT_EQ(data.WriteImageBlock(nullptr, 0, false, nullptr), 0);
    EXPECT_EQ(ReadAll(data, 4096), Bytes(expected));
    task->PostCommand(CThreadMessage(CThreadMessage::kQuit));
    EXPECT_TRUE(task->StopThread());
}

TEST_F(CaptureDataTest, UncompressedBlocksBeyondTheRawSize)
{
    // 1000 x 3 samples: 6000 bytes in a buffer of 8192.
    struct sCase {
        const char* what;
        std::vector<uint32_t> blocks;
        // Bytes kept, which may exceed the raw size but not the buffer.
        uint32_t stored;
        // True once the stored bytes reach the raw size; the writes below leave the end flag
        // false, so the count alone decides.
        bool ready;
        // Expected as soon as the blocks pass the raw size, even where the extra bytes still fit
        // and are kept.
        bool tooMuchLogged;
    } cases[] = {
        {"exactly the raw size", {4000, 2000}, 6000, true, false},
        {"short of it", {4000, 1000}, 5000, false, false},
        {"beyond the raw size, inside the buffer: stored whole", {4000, 3000}, 7000, true, true},
        {"beyond the buffer: cut at its end", {4000, 9000}, 8192, true, true},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The log is shared, so a line left by an earlier capture would fail the cases that expect
        // none.
        gDebugManager->ClearLogLines();
        CCaptureData data;
        data.SetHeader(Header(1000, 3, 0, 0, false));
        // More than the longest case sends, which is 4000 + 9000 = 13,000 bytes. As 7 is odd, 256
        // neighbouring bytes all differ, and a shift by anything but a multiple of 256 shows.
        std::vector<uint8_t> source(20000);
        for (size_t i = 0; i < source.size(); ++i)
            source[i] = uint8_t(i * 7 + 1);
        size_t at = 0;
        for (uint32_t n : c.blocks) {
            // A write that runs past the buffer still returns 0. In the last case 4192 of the 9000
            // bytes fit behind the first 4000, and the other 4808 are dropped.
            ASSERT_EQ(data.WriteImageBlock(source.data() + at, n, false, nullptr), 0);
            at += n;
        }
        EXPECT_EQ(data.GetRawSize(), 6000u);
        // The raw size of 6000 rounded up to the next multiple of 4096.
        EXPECT_EQ(data.GetRawBufferSize(), 8192u);
        EXPECT_EQ(data.GetDataSize(), c.stored);
        EXPECT_EQ(data.IsAllDataReady(), c.ready);
        EXPECT_EQ(lgtest::LogContains("too much data"), c.tooMuchLogged);
        std::vector<uint8_t> read = ReadAll(data, 1500);
        ASSERT_EQ(read.size(), c.stored);
        EXPECT_TRUE(std::equal(read.begin(), read.end(), source.begin()));
    }
}

TEST_F(CaptureDataTest, CompressedDataWithoutDecompressorGrowOnlyUpToTheRawSizeAndAStep)
{
    // 5000 x 2000 samples: 20,000,000 bytes, a first buffer of 77 % raised to a page.
    CCaptureData data;
    data.SetHeader(Header(5000, 2000, 0, 0, true));
    std::vector<uint8_t> block(1 << 20, 0x5A);
    ASSERT_EQ(data.WriteImageBlock(block.data(), uint32_t(block.size()), false, nullptr), 0);
    // Without a decompressor the final length of compressed data is not known yet, so the raw size
    // stays 0 until SetRawSize below.
    EXPECT_EQ(data.GetRawSize(), 0u);
    EXPECT_EQ(data.GetRawBufferSize(), 15400960u);  // 15,400,000 to the next 4096
    // Here the remaining bytes are the free space in the present buffer, 14,352,384, not what the
    // camera has still to send.
    EXPECT_EQ(data.RemainingBytes(), 15400960 - (1 << 20));
    uint32_t written = 1 << 20;
    int result = 0;
    // Blocks of 1,048,576 bytes: 14 fit the first buffer, the 15th makes it grow by 20,000,000,
    // and 33 fit in all, 34,603,008 bytes. The 34th would need 35,651,584, and another such step
    // would pass 40,000,000, so it is refused.
    while ((result = data.WriteImageBlock(block.data(), uint32_t(block.size()), false, nullptr)) == 0)
        written += 1 << 20;
    EXPECT_EQ(result, -1);
    // One step of growth: 35,400,960 bytes, never past 40,000,000.
    EXPECT_EQ(data.GetRawBufferSize(), 35400960u);
    // The refused block leaves no part of itself behind.
    EXPECT_EQ(data.GetDataSize(), written);
    EXPECT_LE(written, 35400960u);
    EXPECT_TRUE(lgtest::LogContains("block refused"));
    // Naming the received length as the raw size is what makes the capture complete.
    data.SetRawSize(written);
    EXPECT_TRUE(data.IsAllDataReady());
}

TEST_F(CaptureDataTest, HeadersThatCannotBeSized)
{
    {
        // With no header there is nothing to size a buffer by, and both calls throw. A header that
        // is present but too large is reported by the result -1 instead.
        CCaptureData data;
        uint8_t byte = 1;
        EXPECT_THROW(data.WriteImageBlock(&byte, 1, false, nullptr), std::runtime_error);
        EXPECT_THROW(data.RemainingBytes(), std::runtime_error);
    }
    // Both areas at their 16-bit maximum would need 17 GB: more than any sensor; an area
    // that wrapped in 32 bits must not yield a small buffer either.
    const uint64_t largest = CCaptureData::MaxAreaPixels();
    // The limit has to lie below what two 16-bit sides can express, or the header below would not
    // exceed it.
    ASSERT_GT(largest, 0u);
    ASSERT_LT(largest, 65535ull * 65535ull);
    CCaptureData data;
    data.SetHeader(Header(65535, 65535, 65535, 65535, false));
    uint8_t byte = 1;
    EXPECT_EQ(data.WriteImageBlock(&byte, 1, false, nullptr), -1);
    EXPECT_EQ(data.GetRawBufferSize(), 0u);
    EXPECT_TRUE(lgtest::LogContains("exceed the largest sensor"));
}

TEST_F(CaptureDataTest, WithoutMemoryTheDataGoToATemporaryFile)
{
    // Less than the 10,000 bytes of the 100 x 50 capture, which sends its data to the file.
    CCaptureData::SetMemoryQuery([] { return 1000.0; });
    std::vector<uint8_t> source(10000);
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = uint8_t(i ^ (i >> 8));
    {
        CCaptureData data;
        data.SetHeader(Header(100, 50, 0, 0, false));
        ASSERT_EQ(data.WriteImageBlock(source.data(), 3000, false, nullptr), 0);
        ASSERT_EQ(data.WriteImageBlock(source.data() + 3000, 7000, true, nullptr), 0);
        EXPECT_TRUE(data.UsesStream());
        EXPECT_TRUE(data.IsAllDataReady());
        // Starts at 1 so that the check proves TakeBuffer wrote the 0 itself; a capture held in a
        // file has no buffer to lend.
        uint32_t size = 1;
        EXPECT_EQ(data.TakeBuffer(&size), nullptr);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(ReadAll(data, 999), source);
    }
    // A decompressor cannot write into a file: it is dropped and the block refused.
    CCaptureData data;
    data.SetHeader(Header(100, 50, 0, 0, true));
    auto task = StartDecompressor();
    data.SetDecompressed(task);
    EXPECT_EQ(data.WriteImageBlock(source.data(), 100, false, nullptr), -1);
    EXPECT_TRUE(lgtest::LogContains("CCaptureData::WriteImageBlock RawStream and Compressor"));
    // The capture has dropped the task, but its thread still runs and this test has to end it.
    task->PostCommand(CThreadMessage(CThreadMessage::kQuit));
    EXPECT_TRUE(task->StopThread());
}

// A large plain capture, whose bytes all arrive before any is read, takes the memory the
// last one left and holds exactly its own bytes; a compressed one, which may leave bytes
// unwritten, always gets fresh memory that reads as zeros.
TEST_F(CaptureDataTest, ALargePlainCaptureTakesTheMemoryTheLastOneLeftAndACompressedOneDoesNot)
{
    // The spare memory is shared by the whole process; dropping it first keeps what earlier tests
    // left out of the comparison.
    CLargeBuffer::ReleaseSpare();
    constexpr uint16_t kW = 2048, kH = 1600;  // 6.5 MB: mapped buffers
    const std::vector<uint8_t> a = Bytes(lgtest::RandomSamples(size_t(kW) * kH, 1));
    // Different samples from the first capture's, so that leftovers in the reused memory would be
    // noticed.
    const std::vector<uint8_t> b = Bytes(lgtest::RandomSamples(size_t(kW) * kH, 2));
    const uint8_t* first = nullptr;
    {
        // The inner scope matters: the memory becomes the spare when this capture is destroyed,
        // before the next one asks for its own.
        CCaptureData data;
        data.SetHeader(Header(kW, kH, 0, 0, false));
        ASSERT_EQ(data.WriteImageBlock(a.data(), uint32_t(a.size()), true, nullptr), 0);
        first = data.GetBuffer();
        EXPECT_EQ(ReadAll(data, 1 << 20), a);
    }
    {
        CCaptureData data;
        data.SetHeader(Header(kW, kH, 0, 0, false));
        ASSERT_EQ(data.WriteImageBlock(b.data(), uint32_t(b.size()), true, nullptr), 0);
        EXPECT_EQ(data.GetBuffer(), first);
        EXPECT_EQ(ReadAll(data, 1 << 20), b);
    }
    {
        CCaptureData data;
        data.SetHeader(Header(kW, kH, 0, 0, true));
        ASSERT_EQ(data.WriteImageBlock(b.data(), 1000, false, nullptr), 0);
        EXPECT_NE(data.GetBuffer(), first);
        const uint8_t* held = data.GetBuffer();
        // Only 1000 bytes were written. Had the old memory been reused, the previous capture's
        // samples would stand behind them.
        EXPECT_TRUE(std::all_of(held + 1000, held + data.GetRawBufferSize(), [](uint8_t v) { return v == 0; }));
    }
    CLargeBuffer::ReleaseSpare();
}

// One buffer travels from a first capture into the pool, on to a smaller capture and back, until a
// larger capture cannot use it.
TEST_F(CaptureDataTest, BufferLentInPlaceAndRecycledThroughThePool)
{
    std::vector<uint8_t> source(8000, 0x33);
    sCaptureBufferPool pool;
    uint8_t* first = nullptr;
    {
        CCaptureData data;
        data.SetHeader(Header(100, 40, 0, 0, false));
        ASSERT_EQ(data.WriteImageBlock(source.data(), 8000, true, &pool), 0);
        EXPECT_TRUE(pool.exhausted);  // an empty pool
        uint32_t size = 0;
        first = data.TakeBuffer(&size);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(size, 8000u);
        // Lending the buffer left it with the capture, which can therefore still pass it on.
        // Giving it also clears the exhausted mark.
        EXPECT_TRUE(data.GiveBufferToPool(&pool));
        EXPECT_FALSE(pool.exhausted);
    }
    {
        // A capture that fits takes the spare buffer; TakeBuffer after a read gives null.
        CCaptureData data;
        data.SetHeader(Header(50, 40, 0, 0, false));
        ASSERT_EQ(data.WriteImageBlock(source.data(), 4000, true, &pool), 0);
        EXPECT_EQ(data.GetBuffer(), first);
        // The spare keeps its own size: 4000 bytes alone would have needed 4096.
        EXPECT_EQ(data.GetRawBufferSize(), 8192u);
        uint8_t two[2];
        EXPECT_EQ(data.ReadImageBlock(two, 2), 2);
        uint32_t size = 1;
        EXPECT_EQ(data.TakeBuffer(&size), nullptr);
        EXPECT_EQ(size, 0u);
        EXPECT_TRUE(data.GiveBufferToPool(&pool));
        CCaptureData other;
        other.SetHeader(Header(50, 40, 0, 0, false));
        // Written without a pool, so this capture has a buffer of its own to offer while the spare
        // is already back in place.
        ASSERT_EQ(other.WriteImageBlock(source.data(), 10, false, nullptr), 0);
        EXPECT_FALSE(other.GiveBufferToPool(&pool));  // the pool is full
    }
    // A capture larger than the spare frees it and marks the pool exhausted.
    CCaptureData data;
    // 200 x 40 samples need 16,000 bytes, more than the spare's 8192.
    data.SetHeader(Header(200, 40, 0, 0, false));
    ASSERT_EQ(data.WriteImageBlock(source.data(), 10, false, &pool), 0);
    EXPECT_TRUE(pool.exhausted);
    EXPECT_TRUE(pool.buffer.IsEmpty());
}

TEST_F(CaptureDataTest, TheBufferIsHandedOverWholeOnlyWhenEveryByteIsInAndUnread)
{
    // 100 x 40 samples: 8000 bytes.
    std::vector<uint8_t> source(8000);
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = uint8_t(i * 13 + (i >> 8));
    struct sCase {
        const char* what;
        uint32_t written;
        bool readTwo, lend, lowMemory;
        // Whether ReleaseBuffer is expected to give the buffer away; each of the flags before it
        // is enough to prevent that, as is a missing byte.
        bool handed;
    };
    const sCase cases[] = {
        {"whole and unread", 8000, false, false, false, true},
        {"data still to come", 6000, false, false, false, false},
        {"partly read", 8000, true, false, false, false},
        {"lent in place", 8000, false, true, false, false},
        {"in a temporary file", 8000, false, false, true, false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Has to be set before the first block, when the capture chooses between memory and file.
        if (c.lowMemory)
            CCaptureData::SetMemoryQuery([] { return 1000.0; });
        CCaptureData data;
        data.SetHeader(Header(100, 40, 0, 0, false));
        ASSERT_EQ(data.WriteImageBlock(source.data(), c.written, c.written == source.size(), nullptr), 0);
        uint8_t two[2];
        if (c.readTwo) {
            ASSERT_EQ(data.ReadImageBlock(two, 2), 2);
        }
        uint32_t lentSize = 0;
        // Once a pointer has been lent, ownership must stay with the capture, or the borrower
        // would depend on the new owner's lifetime.
        const uint8_t* lent = c.lend ? data.TakeBuffer(&lentSize) : nullptr;
        const uint8_t* before = data.GetBuffer();
        uint32_t size = 1;
        CLargeBuffer handed = data.ReleaseBuffer(&size);
        // Put back before the two outcomes part, so that the low figure does not reach the next
        // case.
        CCaptureData::SetMemoryQuery([] { return 1e12; });
        if (!c.handed) {
            EXPECT_TRUE(handed.IsEmpty());
            EXPECT_EQ(size, 0u);
            EXPECT_EQ(data.GetBuffer(), before);  // the buffer stays, a lent one where it was
            if (c.lend) {
                EXPECT_EQ(data.GetBuffer(), lent);
            }
            continue;
        }
        ASSERT_FALSE(handed.IsEmpty());
        EXPECT_EQ(handed.Data(), before);  // the buffer itself, not a copy
        ASSERT_EQ(size, 8000u);
        EXPECT_EQ(std::memcmp(handed.Data(), source.data(), size), 0);
        EXPECT_EQ(data.GetBuffer(), nullptr);
        EXPECT_EQ(data.GetRawBufferSize(), 0u);
        // Giving the buffer away does not undo completeness: the capture stays ready, yet reads
        // yield 0 bytes and a second release is empty.
        EXPECT_TRUE(data.IsAllDataReady());
        EXPECT_EQ(data.ReadImageBlock(two, 2), 0);  // no bytes claimed from a buffer it gave away
        EXPECT_TRUE(data.ReleaseBuffer(&size).IsEmpty());
    }
}

TEST_F(CaptureDataTest, ALentBufferDoesNotMoveWhenCompressedDataOutgrowIt)
{
    // 100 x 100 samples, compressed without a decompressor: 15,400 bytes to 16,384.
    CCaptureData data;
    data.SetHeader(Header(100, 100, 0, 0, true));
    std::vector<uint8_t> block(16384, 1);
    ASSERT_EQ(data.WriteImageBlock(block.data(), 16000, false, nullptr), 0);
    uint32_t size = 0;
    uint8_t* lent = data.TakeBuffer(&size);
    ASSERT_NE(lent, nullptr);
    // 16,000 + 1000 bytes exceed the 16,384 of the buffer. Unlent, it could grow, but growing may
    // move it and leave the lent pointer dangling, so the block is refused and the size stays as
    // it was.
    EXPECT_EQ(data.WriteImageBlock(block.data(), 1000, false, nullptr), -1);
    EXPECT_EQ(data.GetBuffer(), lent);
    EXPECT_EQ(data.GetDataSize(), 16000u);
}

// --- The "Capture fetcher" task ---------------------------------------------------------

// A fetcher with captures 3..7 queued; records what the task does with them.
class CTestFetcher : public CCaptureFetcher {
public:
    // -1 marks an empty queue; the wider signed type keeps it apart from every 32-bit id.
    int64_t LowestQueuedId() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        return queued.empty() ? -1 : int64_t(queued.front());
    }
    uint32_t HighestKnownId() override { return 7; }
    bool MayFetchNow() override { return true; }
    // Runs on the task's thread. Removing the id moves LowestQueuedId on from 3 to 4 and so forth;
    // otherwise the same capture would be offered again.
    uint32_t FetchCapture(uint32_t id) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        fetched.push_back(id);
        std::erase(queued, id);
        return id;
    }
    // Takes the id off the queue just as a fetch does, but records it as dropped, so the test can
    // tell the two paths apart.
    uint32_t UnFetchCapture(uint32_t id) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        dropped.push_back(id);
        std::erase(queued, id);
        return id;
    }
    void AdvancePreview() override { ++previews; }

    std::mutex mutex;  // guards the lists: the task's thread writes them
    // Has to stay in ascending order, because LowestQueuedId takes the front element for the
    // lowest.
    std::vector<uint32_t> queued{3, 4, 5, 6, 7};
    std::vector<uint32_t> fetched, dropped;
    // Raised without the lock; the test reads it after the task's thread has been stopped.
    int previews = 0;
};

// The parameter says whether the IgnoreCaptures key is set, in which case captures are dropped
// instead of fetched.
class CaptureFetcherTaskTest : public testing::TestWithParam<bool> {
protected:
    // The debug manager is global, so a key left behind would make later tests drop their captures
    // too.
    void TearDown() override { gDebugManager->RemoveKey("IgnoreCaptures", false); }
    CTaskManagerMac manager;
};

TEST_P(CaptureFetcherTaskTest, FetchesOrDropsEveryQueuedCapture)
{
    const bool ignore = GetParam();
    // Set before the task exists, so the key is in place whenever the task looks at it.
    if (ignore)
        gDebugManager->SetValue("IgnoreCaptures", false, 1);
    // The task gets a plain pointer to this object, which therefore has to outlive its thread;
    // StopThread below ends that first.
    CTestFetcher fetcher;
    auto task = std::make_shared<CTaskCaptureFetcher>(&fetcher);
    EXPECT_EQ(task->GetName(), "Capture fetcher");
    task->SetQueues(manager.CreateMessageQueue(), manager.CreateMessageQueue());
    ASSERT_EQ(manager.CreateThread(task), 0);

    CThreadMessage ping(CThreadMessage::kWork);
    ping.SetValue(CTaskCaptureFetcher::kPing);
    task->PostCommand(ping);
    CThreadMessage fetch(CThreadMessage::kWork);
    fetch.SetValue(CTaskCaptureFetcher::kFetchCaptures);
    // 3 is the first queued id, and this single command must deal with all five captures.
    fetch.object = 3;
    task->PostCommand(fetch);
    // One reply is due for the ping and one for the fetch. Both are awaited before kQuit is
    // posted, so that the quit cannot overtake the check.
    for (int i = 0; i < 2; ++i) {
        CThreadMessage reply;
        ASSERT_TRUE(task->GetReplyQueue()->GetWithTimeout(reply, kTimeoutMs));
        EXPECT_EQ(reply.GetType(), CThreadMessage::kWork);
    }
    task->PostCommand(CThreadMessage(CThreadMessage::kQuit));
    EXPECT_TRUE(task->StopThread());

    const std::vector<uint32_t> all{3, 4, 5, 6, 7};
    std::lock_guard<std::mutex> lock(fetcher.mutex);
    EXPECT_TRUE(fetcher.queued.empty());
    EXPECT_EQ(fetcher.fetched, ignore ? std::vector<uint32_t>{} : all);
    EXPECT_EQ(fetcher.dropped, ignore ? all : std::vector<uint32_t>{});
    // The preview advances once for each fetched capture and not at all for dropped ones.
    EXPECT_EQ(fetcher.previews, ignore ? 0 : 5);
    // Holds in both runs: a dropped capture moves the last id on just as a fetched one does.
    EXPECT_EQ(task->GetLastFetchedId(), 7u);
}

INSTANTIATE_TEST_SUITE_P(IgnoreCaptures, CaptureFetcherTaskTest, testing::Bool());

}  // namespace
