// The reading device's image services over a camera that serves captures from memory: the
// captures come from our own directory writer, the camera counts its reads and deletions,
// and can fail reads or deliver short ones.
#include "camera/device/CameraDevicePixelRead.h"

#include "camera/device/ParameterNames.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/Task.h"
#include "tests/foundation/DebugTestSupport.h"
#include "tests/support/KeltraCapture.h"
#include "tests/support/TestLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace CameraDevice;

namespace {

using Bytes = std::vector<uint8_t>;

/// A camera holding captures in memory. It reads from the capture at the image's location,
/// deletes on action 9 when it can, and fails reads at or past `failFrom`.
class CMemoryCamera : public CCameraDevicePixelRead {
public:
    std::map<Location, Bytes> captures;
    int32_t blockSize = 4096;
    int32_t minDataBlockSize = 0;
    bool canDelete = true;
    uint32_t failFrom = ~0u;
    /// When set, every read at or past `shortFrom` delivers this many bytes fewer than asked.
    uint32_t shortBy = 0;
    uint32_t shortFrom = 0;

    std::atomic<int> reads{0};
    std::atomic<int> deletions{0};
    /// Reads that overlapped another read or a deletion (the reading base never allows it).
    std::atomic<int> overlaps{0};
    /// Reads made on a thread other than the one that built the camera.
    std::atomic<int> readsElsewhere{0};
    const std::thread::id owner = std::this_thread::get_id();

    /// Waits until `count` reads have begun; false after a generous time.
    bool WaitForReads(int count)
    {
        std::unique_lock<std::mutex> lock(mBegunLock);
        return mBegun.wait_for(lock, std::chrono::seconds(20), [&] { return reads >= count; });
    }

    ResultCode ReadParameter(const std::string& name, sCameraParameter& value) override
    {
        if (name == FullParameterName(kParamMaxBlockSize))
            value.SetInt(blockSize);
        else if (name == FullParameterName(kParamMinDataBlockSize))
            value.SetInt(minDataBlockSize);
        else
            return kDeviceValueMissing;
        return kVarOK;
    }

    ResultCode ReadData(Location location, uint32_t offset, uint8_t* buffer, uint32_t& length) override
    {
        const sInside inside(*this);
        if (std::this_thread::get_id() != owner)
            ++readsElsewhere;
        {
            std::lock_guard<std::mutex> lock(mBegunLock);
            ++reads;
        }
        mBegun.notify_all();
        const auto it = captures.find(location);
        if (it == captures.end())
            return kDeviceInvalidArgument;
        if (offset >= failFrom)
            return kDeviceNoAnswer;
        const Bytes& bytes = it->second;
        const size_t available = offset < bytes.size() ? bytes.size() - offset : 0;
        uint32_t n = uint32_t(std::min<size_t>(available, length));
        if (offset >= shortFrom)
            n = n > shortBy ? n - shortBy : 0;
        std::copy_n(bytes.begin() + offset, n, buffer);
        length = n;
        return kVarOK;
    }

    ResultCode CanDoAction(uint32_t action, void*) override
    {
        return action == kDeleteCaptureAction && canDelete ? kVarOK : kDeviceNotSupported;
    }

    ResultCode Action(uint32_t action, void* argument) override
    {
        const sInside inside(*this);
        if (action == kDeleteCaptureAction && canDelete) {
            const auto* image = static_cast<const sCameraDeviceImage*>(argument);
            if (image->kind == kImageMemoryCameraData)
                ++deletions;
        }
        return kVarOK;
    }

private:
    // Counts a call that begins while another is inside.
    struct sInside {
        explicit sInside(CMemoryCamera& camera) : camera(camera)
        {
            if (camera.mInside.fetch_add(1) != 0)
                ++camera.overlaps;
        }
        ~sInside() { camera.mInside.fetch_sub(1); }
        CMemoryCamera& camera;
    };
    std::atomic<int> mInside{0};
    std::mutex mBegunLock;  // guards the wait on `reads`
    std::condition_variable mBegun;
};

/// A complete capture of `bytes` in memory slot `index`.
sCameraDeviceImage Serve(CMemoryCamera& camera, const Bytes& bytes, uint32_t index = 7)
{
    camera.captures[MakeLocation(kImageMemoryCameraData, index)] = bytes;
    sCameraDeviceImage image;
    image.kind = kImageMemoryCameraData;
    image.index = index;
    image.size = uint32_t(bytes.size());
    image.state = 3;
    return image;
}

/// What the consumer was handed, in order.
struct sPiece {
    uint32_t offset = 0;
    Bytes bytes;
    bool last = false;
};

struct sCollector {
    std::vector<sPiece> pieces;
    ImageDataSink Sink()
    {
        return [this](const uint8_t* data, uint32_t offset, uint32_t length, bool last) {
            pieces.push_back({offset, Bytes(data, data + length), last});
            return 0;
        };
    }
    /// The stream put together from the header and the pieces after it.
    Bytes Stream() const
    {
        Bytes out;
        for (const sPiece& p : pieces) {
            if (out.size() < p.offset + p.bytes.size())
                out.resize(p.offset + p.bytes.size());
            std::copy(p.bytes.begin(), p.bytes.end(), out.begin() + p.offset);
        }
        return out;
    }
};

/// A capture from our writer whose full-resolution strip starts `header` bytes or more in:
/// a long description text lies between the directories and the pixels.
Bytes CaptureWithHeader(uint32_t padding, uint32_t width = 24, uint32_t height = 16)
{
    lgtest::sKeltraCapture c = lgtest::TypicalCapture();
    c.fullWidth = width;
    c.fullHeight = height;
    if (padding > 0)
        c.ifd0.push_back(lgtest::Text(270, std::string(padding, 'd')));
    return lgtest::WriteKeltraCapture(c);
}

/// The header size of a capture: where its full-resolution pixels start.
uint32_t HeaderSize(const Bytes& bytes)
{
    CRawImageInterpreter interpreter;
    interpreter.AddBlock(0, bytes.size(), bytes.data());
    std::vector<sCameraDeviceImageFormat> list;
    EXPECT_TRUE(interpreter.InterpretImageFormats(list, false));
    return list.empty() ? 0 : uint32_t(list[0].offset);
}

int CountLogLines(const std::string& text)
{
    int n = 0;
    for (const std::string& line : gDebugManager->GetLogLines())
        n += line.find(text) != std::string::npos;
    return n;
}

class PixelReadTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (const char* key : {"ReadImageDataRetry", "ReadImageDataWithoutThread", "Dump3FRHeader", "IgnoreCaptures"})
            gDebugManager->RemoveKey(key, false);
    }
};

}  // namespace

TEST_F(PixelReadTest, CaptureShorterThanOneBlock)
{
    CMemoryCamera camera;
    camera.blockSize = 8192;
    const Bytes bytes = CaptureWithHeader(0);
    ASSERT_LT(bytes.size(), 8192u);
    const sCameraDeviceImage image = Serve(camera, bytes);
    const uint32_t h = HeaderSize(bytes);
    sCollector sink;
    ASSERT_EQ(camera.ReadImageData(sink.Sink(), {}, image), kVarOK);
    EXPECT_EQ(camera.reads, 1);
    ASSERT_EQ(sink.pieces.size(), 2u);
    EXPECT_EQ(sink.pieces[0].offset, 0u);
    EXPECT_EQ(sink.pieces[0].bytes, Bytes(bytes.begin(), bytes.begin() + h));
    EXPECT_FALSE(sink.pieces[0].last);
    EXPECT_EQ(sink.pieces[1].offset, h);
    EXPECT_EQ(sink.pieces[1].bytes, Bytes(bytes.begin() + h, bytes.end()));
    EXPECT_TRUE(sink.pieces[1].last);
    EXPECT_EQ(camera.deletions, 1);
}

TEST_F(PixelReadTest, SinkGetsTheServedStreamHeaderFirst)
{
    // Header in the first block or ending in the third; blocks of 4096 and 5000 bytes; with
    // and without read-ahead.
    struct sCase {
        const char* name;
        uint32_t padding;
        int32_t block;
        bool readAhead;
    };
    const sCase cases[] = {
        {"header in block one", 0, 4096, true},
        {"header in block three", 6000, 4096, true},
        {"header in block three, no read-ahead", 6000, 4096, false},
        {"odd block size", 7000, 5000, true},
        {"odd block size, no read-ahead", 0, 5000, false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.readAhead)
            gDebugManager->RemoveKey("ReadImageDataWithoutThread", false);
        else
            gDebugManager->SetValue("ReadImageDataWithoutThread", false, 1);
        CMemoryCamera camera;
        camera.blockSize = c.block;
        const Bytes bytes = CaptureWithHeader(c.padding, 300, 100);
        const uint32_t h = HeaderSize(bytes);
        if (c.padding > 0) {
            ASSERT_GT(h, 2u * uint32_t(c.block));
            ASSERT_LE(h, 3u * uint32_t(c.block));
        }
        const sCameraDeviceImage image = Serve(camera, bytes);
        sCollector sink;
        ASSERT_EQ(camera.ReadImageData(sink.Sink(), {}, image), kVarOK);
        EXPECT_EQ(camera.reads, int((bytes.size() + c.block - 1) / c.block)) << "each block read once";
        ASSERT_GE(sink.pieces.size(), 2u);
        EXPECT_EQ(sink.pieces[0].offset, 0u);
        EXPECT_EQ(sink.pieces[0].bytes.size(), h) << "the whole header comes first";
        uint32_t next = h;
        for (size_t i = 1; i < sink.pieces.size(); ++i) {
            EXPECT_EQ(sink.pieces[i].offset, next) << "pieces follow in stream order";
            next += uint32_t(sink.pieces[i].bytes.size());
            EXPECT_EQ(sink.pieces[i].last, i + 1 == sink.pieces.size());
        }
        EXPECT_EQ(sink.Stream(), bytes);
        EXPECT_EQ(camera.deletions, 1);
    }
}

TEST_F(PixelReadTest, ReadAheadOnTheWorkerOrTakenBackByTheConsumer)
{
    // A capture of five whole blocks and a short sixth. A slow consumer holds every piece
    // until the next block's read has begun, so the read-ahead thread reads it; a quick one
    // mostly finds the read not yet begun and makes it itself. Either way the stream, the
    // errors and the deletion are the same, and no two device calls overlap. Every block is
    // offered to the read-ahead here, however quick the consumer.
    constexpr uint32_t kBlock = 8192;
    const Bytes bytes = [] {
        Bytes b = CaptureWithHeader(0, 300, 50);
        EXPECT_LT(b.size(), 5 * kBlock);
        b.resize(5 * kBlock + 100, 0x5A);
        return b;
    }();
    ASSERT_LT(HeaderSize(bytes), kBlock);
    struct sCase {
        const char* name;
        bool slowConsumer;
        uint32_t failFrom;
        uint32_t shortFrom;
        ResultCode expected;
        int reads;
    };
    const sCase cases[] = {
        {"whole, slow consumer", true, ~0u, ~0u, kVarOK, 6},
        {"whole, quick consumer", false, ~0u, ~0u, kVarOK, 6},
        {"the middle block fails, slow consumer", true, 2 * kBlock, ~0u, kDeviceNoAnswer, 3},
        {"the middle block fails, quick consumer", false, 2 * kBlock, ~0u, kDeviceNoAnswer, 3},
        {"the short last block comes shorter still, slow consumer", true, ~0u, 5 * kBlock, kDeviceFailed, 6},
        {"the short last block comes shorter still, quick consumer", false, ~0u, 5 * kBlock, kDeviceFailed, 6},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        CMemoryCamera camera;
        camera.blockSize = int32_t(kBlock);
        // A failing camera keeps its captures, so one pass shows the failure.
        camera.canDelete = c.expected == kVarOK;
        camera.failFrom = c.failFrom;
        camera.shortFrom = c.shortFrom;
        camera.shortBy = c.shortFrom != ~0u ? 1 : 0;
        camera.SetReadAheadWorth(std::chrono::microseconds(0));
        const sCameraDeviceImage image = Serve(camera, bytes);
        std::vector<sPiece> pieces;
        bool readBegan = true;
        const ImageDataSink sink = [&](const uint8_t* data, uint32_t offset, uint32_t length, bool last) {
            pieces.push_back({offset, Bytes(data, data + length), last});
            const uint32_t end = offset + length;
            if (c.slowConsumer && end < bytes.size())
                readBegan = camera.WaitForReads(int((end + kBlock - 1) / kBlock) + 1) && readBegan;
            return 0;
        };
        EXPECT_EQ(camera.ReadImageData(sink, {}, image), c.expected);
        EXPECT_TRUE(readBegan) << "the next block was read ahead while the consumer held a piece";
        EXPECT_EQ(camera.reads, c.reads);
        EXPECT_EQ(camera.overlaps, 0);
        if (c.slowConsumer) {
            EXPECT_GT(camera.readsElsewhere, 0);
        }
        EXPECT_EQ(camera.deletions, c.expected == kVarOK ? 1 : 0);
        // The pieces follow each other from the header on; a failed read delivers nothing
        // of its block and nothing is marked last.
        uint32_t next = 0;
        for (const sPiece& p : pieces) {
            EXPECT_EQ(p.offset, next);
            ASSERT_LE(p.offset + p.bytes.size(), bytes.size());
            EXPECT_TRUE(std::equal(p.bytes.begin(), p.bytes.end(), bytes.begin() + p.offset));
            next = p.offset + uint32_t(p.bytes.size());
        }
        if (c.expected == kVarOK) {
            EXPECT_EQ(next, bytes.size());
            ASSERT_FALSE(pieces.empty());
            EXPECT_TRUE(pieces.back().last);
        } else {
            EXPECT_EQ(next, std::min(c.failFrom, c.shortFrom));
            for (const sPiece& p : pieces)
                EXPECT_FALSE(p.last);
        }
    }
}

TEST_F(PixelReadTest, ReadAheadOnlyForAConsumerSlowerThanTheHandOver)
{
    // A consumer quicker than the threshold gets every block after the first read on its own
    // thread (handing a read over and back would cost more than it saves); one that works
    // longer than the threshold over each piece gets the next block read meanwhile (it holds
    // each piece until that read has begun, and then works on a while).
    constexpr uint32_t kBlock = 8192;
    Bytes bytes = CaptureWithHeader(0, 300, 50);
    bytes.resize(8 * kBlock, 0x33);
    struct sCase {
        const char* name;
        std::chrono::microseconds worth;
        std::chrono::microseconds work;  // the consumer's time over each piece
        bool readAhead;
    };
    const sCase cases[] = {
        {"quick consumer", std::chrono::seconds(10), std::chrono::microseconds(0), false},
        {"consumer working longer than the threshold", std::chrono::microseconds(100),
         std::chrono::microseconds(300), true},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        CMemoryCamera camera;
        camera.blockSize = int32_t(kBlock);
        camera.SetReadAheadWorth(c.worth);
        const sCameraDeviceImage image = Serve(camera, bytes);
        Bytes stream;
        bool readBegan = true;
        const ImageDataSink sink = [&](const uint8_t* data, uint32_t offset, uint32_t length, bool) {
            stream.insert(stream.end(), data, data + length);
            const uint32_t end = offset + length;
            if (c.readAhead && end < bytes.size())
                readBegan = camera.WaitForReads(int((end + kBlock - 1) / kBlock) + 1) && readBegan;
            // Stands for the consumer's own work on the piece (decoding, writing).
            const auto until = std::chrono::steady_clock::now() + c.work;
            while (std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            return 0;
        };
        ASSERT_EQ(camera.ReadImageData(sink, {}, image), kVarOK);
        EXPECT_EQ(stream, bytes);
        EXPECT_EQ(camera.reads, 8);
        EXPECT_EQ(camera.overlaps, 0);
        EXPECT_EQ(camera.deletions, 1);
        if (c.readAhead) {
            EXPECT_TRUE(readBegan);
            EXPECT_EQ(camera.readsElsewhere, 7) << "every block after the first read ahead";
        } else {
            // Only the second block, offered before the consumer had shown its pace.
            EXPECT_LE(camera.readsElsewhere, 1);
            // The next capture starts at the pace the last one ended with: all on one thread.
            const int before = camera.readsElsewhere;
            stream.clear();
            ASSERT_EQ(camera.ReadImageData(sink, {}, Serve(camera, bytes, 8)), kVarOK);
            EXPECT_EQ(stream, bytes);
            EXPECT_EQ(camera.readsElsewhere, before);
        }
    }
}

TEST_F(PixelReadTest, TheNextCaptureGetsNoneOfTheLastOnesBytes)
{
    // The block buffer is kept from one capture to the next: a shorter capture, another
    // block size and a read without read-ahead after it each get their own bytes only.
    const Bytes large = CaptureWithHeader(0, 300, 100);
    const Bytes small = CaptureWithHeader(0, 120, 30);
    struct sCase {
        const char* name;
        const Bytes* bytes;
        int32_t block;
        bool readAhead;
    };
    const sCase cases[] = {
        {"large", &large, 8192, true},
        {"small, same block size", &small, 8192, true},
        {"large, smaller blocks", &large, 5000, true},
        {"small, without read-ahead", &small, 5000, false},
        {"large, read-ahead again", &large, 5000, true},
    };
    CMemoryCamera camera;
    uint32_t index = 1;
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.readAhead)
            gDebugManager->RemoveKey("ReadImageDataWithoutThread", false);
        else
            gDebugManager->SetValue("ReadImageDataWithoutThread", false, 1);
        camera.blockSize = c.block;
        sCollector sink;
        ASSERT_EQ(camera.ReadImageData(sink.Sink(), {}, Serve(camera, *c.bytes, index++)), kVarOK);
        EXPECT_EQ(sink.Stream(), *c.bytes);
        uint32_t delivered = 0;
        for (const sPiece& p : sink.pieces)
            delivered += uint32_t(p.bytes.size());
        EXPECT_EQ(delivered, c.bytes->size());
    }
    EXPECT_EQ(camera.overlaps, 0);
}

TEST_F(PixelReadTest, FailedReadsRetryOnlyWhereTheCameraDeletes)
{
    gDebugManager->SetValue("ReadImageDataRetry", false, 2);
    for (const bool canDelete : {true, false}) {
        SCOPED_TRACE(canDelete ? "deleting camera" : "camera that keeps captures");
        CMemoryCamera camera;
        camera.canDelete = canDelete;
        camera.failFrom = 8192;
        const Bytes bytes = CaptureWithHeader(0, 300, 100);
        const sCameraDeviceImage image = Serve(camera, bytes);
        const int before = CountLogLines("ReTry");
        sCollector sink;
        EXPECT_EQ(camera.ReadImageData(sink.Sink(), {}, image), kDeviceNoAnswer);
        const int passes = canDelete ? 3 : 1;
        EXPECT_EQ(camera.reads, 3 * passes) << "blocks at 0, 4096 and the failing one, per pass";
        EXPECT_EQ(CountLogLines("ReTry") - before, passes - 1);
        EXPECT_EQ(camera.deletions, 0) << "a capture that could not be read stays on the camera";
    }
}

TEST_F(PixelReadTest, RefusedBeforeAnyRead)
{
    struct sCase {
        const char* name;
        int32_t kind;
        int32_t state;
        int32_t block;
        ResultCode expected;
    };
    const sCase cases[] = {
        {"incomplete image", kImageMemoryCameraData, 2, 4096, kDeviceInvalidArgument},
        {"card image", kImageStorageCameraData, 3, 4096, kDeviceInvalidArgument},
        {"block size 4095", kImageMemoryCameraData, 3, 4095, kDeviceFailed},
        {"block size 0", kImageMemoryCameraData, 3, 0, kDeviceFailed},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        CMemoryCamera camera;
        camera.blockSize = c.block;
        sCameraDeviceImage image = Serve(camera, CaptureWithHeader(0));
        image.kind = c.kind;
        image.state = c.state;
        sCollector sink;
        EXPECT_EQ(camera.ReadImageData(sink.Sink(), {}, image), c.expected);
        EXPECT_EQ(camera.reads, 0);
        EXPECT_TRUE(sink.pieces.empty());
        EXPECT_EQ(camera.deletions, 0);
    }
    EXPECT_TRUE(lgtest::LogContains("ReadImageData() blockSize was 4095"));
}

TEST_F(PixelReadTest, DamagedCapturesAreUnusable)
{
    // A capture cut inside its header, a stream the interpreter cannot list, a camera that
    // delivers short blocks: an error, never a capture reported whole.
    const Bytes whole = CaptureWithHeader(9000, 300, 100);
    const uint32_t h = HeaderSize(whole);
    struct sCase {
        const char* name;
        Bytes bytes;
        uint32_t shortBy;
        ResultCode expected;
        const char* log;
    };
    const sCase cases[] = {
        {"cut inside the header", Bytes(whole.begin(), whole.begin() + h - 100), 0, kDeviceImageUnusable,
         "beyond capture"},
        {"not a capture", Bytes(6000, 0x55), 0, kDeviceImageUnusable,
         "InterpretImageFormats 0  0x55 0x55 0x55 0x55 0x55 0x55 0x55 0x55 0x55 0x55 0x55 0x55 0x55 0x55 0x55 0x55"},
        {"short blocks", whole, 1, kDeviceFailed, "read 4095 of 4096 bytes at 0"},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        CMemoryCamera camera;
        camera.shortBy = c.shortBy;
        const sCameraDeviceImage image = Serve(camera, c.bytes);
        sCollector sink;
        EXPECT_EQ(camera.ReadImageData(sink.Sink(), {}, image), c.expected);
        EXPECT_TRUE(sink.pieces.empty());
        EXPECT_TRUE(lgtest::LogContains(c.log));
        EXPECT_EQ(camera.deletions, 0);
    }
}

TEST_F(PixelReadTest, HeaderDumpGoesToTheLogsFolder)
{
    gDebugManager->SetValue("Dump3FRHeader", false, 1);
    const Bytes bytes = CaptureWithHeader(9000, 300, 100);
    const uint32_t h = HeaderSize(bytes);
    const std::filesystem::path logs = lgtest::FreshSupportFolder() / "Logs";
    for (const char* name : {"dumpHeader-7-1.3fr", "dumpHeader-7-2.3fr"}) {
        CMemoryCamera camera;
        sCollector sink;
        ASSERT_EQ(camera.ReadImageData(sink.Sink(), {}, Serve(camera, bytes)), kVarOK);
        std::ifstream in(logs / name, std::ios::binary);
        ASSERT_TRUE(in) << name;
        const Bytes dumped{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_EQ(dumped, Bytes(bytes.begin(), bytes.begin() + h)) << "a second dump does not replace the first";
    }
    EXPECT_FALSE(std::filesystem::exists("dumpHeader.3fr"));
    EXPECT_FALSE(std::filesystem::exists("/W/dumpHeader.3fr"));
}

TEST_F(PixelReadTest, PreviewNearestInSize)
{
    // Wanted 1000 × 750 beside previews of 2000 × 1500 and 500 × 375: both four times off, the
    // first listed wins; 2000 × 1500 is read at half size.
    lgtest::sKeltraCapture c = lgtest::TypicalCapture();
    c.preview16 = false;
    c.previewWidth = 2000, c.previewHeight = 1500;
    c.previewCompression = 7;
    c.secondWidth = 500, c.secondHeight = 375;
    const Bytes bytes = lgtest::WriteKeltraCapture(c);
    CRawImageInterpreter listing;
    listing.AddBlock(0, bytes.size(), bytes.data());
    std::vector<sCameraDeviceImageFormat> list;
    ASSERT_TRUE(listing.InterpretImageFormats(list, true));
    const sCameraDeviceImageFormat* first = nullptr;
    for (const sCameraDeviceImageFormat& f : list)
        if (f.bits == 8 && first == nullptr)
            first = &f;
    ASSERT_NE(first, nullptr);

    CMemoryCamera camera;
    const sCameraDeviceImage image = Serve(camera, bytes);
    sCameraDeviceImageFormat format;
    format.bits = 8;
    format.width = 1000, format.height = 750;
    format.compressed = true;
    uint32_t asked = 0;
    Bytes preview;
    ASSERT_EQ(camera.ReadPreview(image, nullptr, 0, format,
                                 [&](uint32_t size) {
                                     asked = size;
                                     preview.assign(size, 0);
                                     return preview.data();
                                 }),
              kVarOK);
    EXPECT_EQ(format.width, first->width);
    EXPECT_EQ(format.offset, first->offset);
    EXPECT_EQ(format.scale, first->width == 2000 ? 2 : 1);
    EXPECT_TRUE(format.compressed) << "the caller's choice stays";
    EXPECT_EQ(asked, uint32_t(format.size));
    EXPECT_EQ(preview, Bytes(bytes.begin() + format.offset, bytes.begin() + format.offset + format.size));

    // No preview of the wanted depth.
    format = {};
    format.bits = 12;
    format.width = 1000, format.height = 750;
    EXPECT_EQ(camera.ReadPreview(image, nullptr, 0, format, {}), kDeviceImageUnusable);
}

TEST_F(PixelReadTest, PreviewBufferHoldsWhatTheReadWrites)
{
    // An uncompressed 400 × 300 preview chosen for 200 × 150 is read at scale 2, yet the read
    // writes all its bytes: the allocation is the format's size, and a given buffer must hold it.
    lgtest::sKeltraCapture c = lgtest::TypicalCapture();
    c.preview16 = false;
    c.previewWidth = 400, c.previewHeight = 300;
    const Bytes bytes = lgtest::WriteKeltraCapture(c);
    CMemoryCamera camera;
    const sCameraDeviceImage image = Serve(camera, bytes);
    sCameraDeviceImageFormat format;
    format.bits = 8;
    format.width = 200, format.height = 150;
    Bytes preview;
    ASSERT_EQ(camera.ReadPreview(image, nullptr, 0, format,
                                 [&](uint32_t size) {
                                     preview.assign(size, 0);
                                     return preview.data();
                                 }),
              kVarOK);
    EXPECT_EQ(format.scale, 2);
    EXPECT_EQ(preview.size(), 400u * 300u * 3u);
    EXPECT_EQ(preview[3 * (5 * 400 + 7) + 1], lgtest::detail::PreviewSample(7, 5, 1));

    Bytes small(400 * 300 * 3 - 1);
    sCameraDeviceImageFormat again;
    again.bits = 8;
    again.width = 200, again.height = 150;
    EXPECT_EQ(camera.ReadPreview(image, small.data(), small.size(), again, {}), kDeviceFailed);
}

TEST_F(PixelReadTest, PixelsMetadataAndDeletion)
{
    const Bytes bytes = CaptureWithHeader(0);
    const uint32_t h = HeaderSize(bytes);
    CMemoryCamera camera;
    camera.blockSize = 8192;
    const sCameraDeviceImage image = Serve(camera, bytes);

    // A caller buffer smaller than the image gets only its size.
    Bytes pixels(100, 0xEE);
    sCameraDeviceImageFormat format;
    format.size = 90;
    ASSERT_EQ(camera.ReadPixels(pixels.data(), format, image), kVarOK);
    EXPECT_EQ(format.size, 90);
    EXPECT_EQ(format.width, 24);
    EXPECT_EQ(Bytes(pixels.begin(), pixels.begin() + 90), Bytes(bytes.begin() + h, bytes.begin() + h + 90));
    EXPECT_EQ(pixels[90], 0xEE);

    std::unique_ptr<CRawImageInterpreter> interpreter;
    sCameraDeviceImageFormat untouched;
    untouched.width = 77;
    EXPECT_EQ(camera.ReadPixelsInterpret(interpreter, Serve(camera, Bytes(500, 1), 8), untouched),
              kDeviceImageUnusable);
    EXPECT_EQ(untouched.width, 77);

    tParameterMap map;
    ASSERT_EQ(camera.ReadMeta(image, map), kVarOK);
    EXPECT_EQ(map["Exif:ExposureTime"].values, std::vector<uint64_t>{uint64_t(1) << 16 | 125});
    EXPECT_EQ(camera.ReadMeta(Serve(camera, Bytes(500, 1), 8), map), kDeviceImageUnusable);

    uint32_t length = 8;
    uint8_t head[8] = {};
    ASSERT_EQ(camera.ReadImageBlock(head, length, image), kVarOK);
    EXPECT_EQ(Bytes(head, head + 8), Bytes(bytes.begin(), bytes.begin() + 8));

    sCameraDeviceImage incomplete = image;
    incomplete.state = 1;
    EXPECT_EQ(camera.DeleteImageData(incomplete), kDeviceInvalidArgument);
    EXPECT_EQ(camera.deletions, 0);
    const int readsBefore = camera.reads;
    EXPECT_EQ(camera.DeleteImageData(image), kVarOK);
    EXPECT_EQ(camera.deletions, 1);
    EXPECT_EQ(camera.reads, readsBefore) << "no drain unless asked";
    gDebugManager->SetValue("IgnoreCaptures", false, 2);
    EXPECT_EQ(camera.DeleteImageData(image), kVarOK);
    EXPECT_EQ(camera.reads, readsBefore + 1) << "drained in one block";
    EXPECT_EQ(camera.deletions, 2);
}

namespace {

/// A reader task that answers every command with a reply of the same type.
class CEchoTask : public CTask {
public:
    explicit CEchoTask(std::atomic<int>& commands) : commands_(commands)
    {
        SetQueues(std::make_unique<CThreadMessageQueueMac>(), std::make_unique<CThreadMessageQueueMac>());
        thread_ = std::thread([this] {
            CThreadMessage message;
            while (GetCommand(message, true)) {
                ++commands_;
                PostReply(CThreadMessage(message.GetType()));
                if (message.GetType() == CThreadMessage::kQuit)
                    break;
            }
        });
    }
    ~CEchoTask() override { thread_.join(); }

private:
    std::atomic<int>& commands_;
    std::thread thread_;
};

}  // namespace

TEST_F(PixelReadTest, ReaderTaskSignalAndShutdown)
{
    std::atomic<int> commands{0};
    {
        CMemoryCamera camera;
        EXPECT_TRUE(camera.SignalReader()) << "without a task nothing is posted";
        camera.SetReaderTask(std::make_unique<CEchoTask>(commands));
        EXPECT_TRUE(camera.SignalReader());
        EXPECT_TRUE(camera.SignalReader()) << "waits for the first reply, then posts again";
    }
    EXPECT_EQ(commands, 3) << "two work items and the quit of the destructor";
}
