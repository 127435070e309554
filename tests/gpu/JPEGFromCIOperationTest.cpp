// The JPEG operation: what it writes (checked by djpeg, exiftool and cjpeg) and how it
// delivers on the main loop.
#include "processing/gpu/JPEGFromCIOperation.h"

#include "core/foundation/StreamFactory.h"
#include "processing/gpu/CIColorSpace.h"
#include "processing/gpu/CIContext.h"

#include "GpuTestSupport.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <fstream>

using namespace cimg;

namespace {

// Builds a premultiplied test picture: red rises with x, green with y, blue is their exclusive or,
// and each is scaled by alpha. At w = 64, alpha = 255 and x = 32, red is 32 * 255 / 64 = 127; with
// alpha 0 all four bytes are zero.
Image Picture(uint32_t w, uint32_t h, uint8_t alpha = 255)
{
    std::vector<uint8_t> px(size_t{w} * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &px[(size_t{y} * w + x) * 4];
            p[0] = uint8_t(x * 255 / w * alpha / 255);
            p[1] = uint8_t(y * 255 / h * alpha / 255);
            p[2] = uint8_t((x ^ y) * alpha / 255);
            p[3] = alpha;
        }
    return Image::FromBitmap(px.data(), size_t{w} * 4, w, h, ePixelFormat::kRGBA8, &ColorSpace::SRGB());
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    // The stream is a temporary, so the file is flushed and closed when this statement ends,
    // before an outside tool opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> ReadFile(const std::string& path)
{
    // A file that can't be opened yields an empty vector, so callers check for emptiness.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The bodies of every DQT segment, in order.
std::vector<std::vector<uint8_t>> QuantTables(const std::vector<uint8_t>& jpeg)
{
    std::vector<std::vector<uint8_t>> tables;
    // Skips the two-byte start-of-image marker, which carries no length.
    size_t i = 2;
    while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
        uint8_t marker = jpeg[i + 1];
        // The length is big-endian and counts its own two bytes but not the marker: 00 43 is 67,
        // which leaves 65 bytes of body.
        size_t length = size_t(jpeg[i + 2]) << 8 | jpeg[i + 3];
        // After the start-of-scan marker comes entropy-coded data that can't be walked by segment
        // lengths. A length that runs past the end also stops the walk, which keeps the copy below
        // in bounds.
        if (marker == 0xDA || i + 2 + length > jpeg.size())
            break;
        if (marker == 0xDB)
            tables.emplace_back(jpeg.begin() + std::ptrdiff_t(i + 4), jpeg.begin() + std::ptrdiff_t(i + 2 + length));
        i += 2 + length;
    }
    return tables;
}

TEST(JPEGFromCIOperation, OutsideToolsReadItAndItsTablesAreCjpegQuality55)
{
    lgtest::UseCpuOpenCL();
    lgtest::TempFolder folder;
    Image image = Picture(64, 48);
    std::vector<uint8_t> jpeg = JPEGFromCIOperation::Encode(image, sJPEGOptions{0.55, ColorSpace::SRGB().iccData()});
    ASSERT_FALSE(jpeg.empty());
    WriteFile(folder / "out.jpg", jpeg);
    // Nine bytes are exactly the header expected below, "P6", "64 48" and their line ends, so no
    // pixel data enters the comparison.
    auto djpeg = lgtest::RunCommand("djpeg -ppm " + (folder / "out.jpg") + " | head -c 9");
    EXPECT_EQ(djpeg.status, 0);
    EXPECT_EQ(djpeg.output, "P6\n64 48\n");
    auto exif = lgtest::RunCommand("exiftool -s -s -s -ICC_Profile:ProfileDescription " + (folder / "out.jpg"));
    EXPECT_NE(exif.output.find("sRGB"), std::string::npos) << exif.output;

    // The same pixels through cjpeg at quality 55.
    std::vector<uint8_t> ppm;
    std::string header = "P6\n64 48\n255\n";
    ppm.insert(ppm.end(), header.begin(), header.end());
    std::vector<uint8_t> rgba(64 * 48 * 4);
    Context(false).render(image, {0, 0, 64, 48}, rgba.data(), 256, ePixelFormat::kRGBA8, &ColorSpace::SRGB());
    // PPM holds three bytes per pixel, so the alpha of each group of four is dropped.
    for (size_t i = 0; i < rgba.size(); i += 4)
        ppm.insert(ppm.end(), rgba.begin() + std::ptrdiff_t(i), rgba.begin() + std::ptrdiff_t(i + 3));
    WriteFile(folder / "in.ppm", ppm);
    ASSERT_EQ(lgtest::RunCommand("cjpeg -quality 55 -outfile " + (folder / "ref.jpg") + " " + (folder / "in.ppm")).status, 0);
    auto ours = QuantTables(jpeg);
    auto reference = QuantTables(ReadFile(folder / "ref.jpg"));
    // Without this, two files with no tables found would compare as equal.
    ASSERT_FALSE(reference.empty());
    EXPECT_EQ(ours, reference);
}

TEST(JPEGFromCIOperation, TransparentPartsLieOverBlackAndEmptyImagesGiveNothing)
{
    lgtest::UseCpuOpenCL();
    std::vector<uint8_t> jpeg = JPEGFromCIOperation::Encode(Picture(16, 16, 0), sJPEGOptions{});
    ASSERT_FALSE(jpeg.empty());
    sDecodedImage decoded = CStreamFactoryMac().DecompressJpeg(jpeg.data(), jpeg.size());
    ASSERT_EQ(decoded.width, 16u);
    // Up to 2 is let through because JPEG is lossy; the loop covers each colour byte of the 16 by
    // 16 picture.
    for (size_t i = 0; i < 16 * 16 * 3; ++i)
        ASSERT_LE(decoded.rgb[i], 2) << i;
    EXPECT_TRUE(JPEGFromCIOperation::Encode(Image(), sJPEGOptions{}).empty());
}

TEST(JPEGFromCIOperation, StripesComeInOrderAndAFailedRenderGivesNothing)
{
    lgtest::UseCpuOpenCL();
    // 37 rows over several stripes: white on top, black below, the seam at row 20.
    constexpr uint32_t kW = 40, kH = 37;
    std::vector<uint8_t> px(size_t{kW} * kH * 4, 255);
    // Only the colours are cleared; alpha stays 255, so the lower part is opaque black.
    for (size_t y = 20; y < kH; ++y)
        for (size_t x = 0; x < kW; ++x)
            for (size_t c = 0; c < 3; ++c)
                px[(y * kW + x) * 4 + c] = 0;
    Image image = Image::FromBitmap(px.data(), kW * 4, kW, kH, ePixelFormat::kRGBA8, &ColorSpace::SRGB());
    std::vector<uint8_t> jpeg = JPEGFromCIOperation::Encode(image, sJPEGOptions{0.9, ColorSpace::SRGB().iccData()});
    sDecodedImage decoded = CStreamFactoryMac().DecompressJpeg(jpeg.data(), jpeg.size());
    ASSERT_EQ(decoded.width, kW);
    ASSERT_EQ(decoded.height, kH);
    // Column 20 is sampled at rows away from the seam, and the wide limits leave room for ringing
    // around it. Stripes written in the wrong order would put dark rows here. Row 36 below is the
    // last one, so a lost final stripe shows too.
    for (size_t y : {size_t{0}, size_t{8}, size_t{17}})
        EXPECT_GT(decoded.rgb[(y * kW + 20) * 3], 230) << y;
    for (size_t y : {size_t{23}, size_t{30}, size_t{36}})
        EXPECT_LT(decoded.rgb[(y * kW + 20) * 3], 25) << y;

    // A kernel that neither builds nor has a CPU twin: nothing, and Encode returns.
    auto broken = Kernel::make("lgTestBroken", "__kernel void lgTestBroken(LG_KERNEL_ARGS) { nope; }", KernelTwin());
    // Making the kernel succeeds even though its source can't build; the failure comes only when
    // the image is rendered.
    ASSERT_TRUE(broken);
    Image failing = broken->apply({0, 0, 64, 80}, RoiCallback(), {});
    EXPECT_TRUE(JPEGFromCIOperation::Encode(failing, sJPEGOptions{}).empty());
}

// Records deliveries for the tests. The two flags latch: a single delivery off the loop thread or
// without data leaves them false for good.
class Receiver : public JPEGReceiver {
public:
    void jpegReady(const JPEGData& jpeg, const Image&, const JPEGInfo& info) override
    {
        onLoop = onLoop && loop->IsLoopThread();
        withData = withData && jpeg && !jpeg->empty();
        // A value of another type is recorded as -1, which no test expects; a missing "n" makes
        // at() throw.
        const double* n = std::get_if<double>(&info.at("n"));
        order.push_back(n ? int(*n) : -1);
    }
    // Must be set before the first delivery, which dereferences it; the fixture's SetUp does so.
    CRunLoop* loop = nullptr;
    bool onLoop = true;
    bool withData = true;
    std::vector<int> order;
};

class JPEGDelivery : public testing::Test {
protected:
    void SetUp() override
    {
        lgtest::UseCpuOpenCL();
        receiver_ = std::make_shared<Receiver>();
        receiver_->loop = &loop_;
    }
    std::shared_ptr<JPEGFromCIOperation> Make(int n)
    {
        // The operation gets a plain pointer to the fixture's loop, so the loop has to outlive it.
        // The number n comes back through the info and identifies the delivery.
        return std::make_shared<JPEGFromCIOperation>(Picture(32, 24), receiver_, JPEGInfo{{"n", double(n)}}, &loop_);
    }
    CRunLoop loop_;
    std::shared_ptr<Receiver> receiver_;
};

TEST_F(JPEGDelivery, DeliversOnTheLoopInFinishOrder)
{
    // With one operation at a time, finish order is the order of adding, which makes the sequence
    // below predictable.
    COperationQueue queue("lg-jpeg-test", 1);
    for (int n = 0; n < 3; ++n) {
        auto op = Make(n);
        EXPECT_EQ(op->name(), "JPEGFromCI");
        queue.addOperation(op);
    }
    ASSERT_TRUE(loop_.RunUntil([&] { return receiver_->order.size() == 3; }, 20000));
    EXPECT_EQ(receiver_->order, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(receiver_->onLoop);
    EXPECT_TRUE(receiver_->withData);
}

TEST_F(JPEGDelivery, CancelledBeforeItFinishesDeliversNothing)
{
    auto lock = std::make_shared<std::mutex>();
    lock->lock();  // holds the operation before it renders
    COperationQueue queue("lg-jpeg-test", 1);
    auto op = Make(0);
    op->setLock(lock);
    queue.addOperation(op);
    auto queued = Make(1);
    queue.addOperation(queued);
    // Cancelled while it still waits behind the first operation, so this covers the case of an
    // operation that hasn't started.
    queued->cancel();
    // Gives the first operation time to reach the lock. The expected result is the same if it
    // hasn't got there yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The cancel has to come before the unlock; otherwise the operation could render and post its
    // delivery first.
    op->cancel();
    lock->unlock();
    op->waitUntilFinished();
    queued->waitUntilFinished();
    // The condition is never true, so the loop runs for its full time and a wrongly posted
    // delivery would arrive before the check.
    loop_.RunUntil([] { return false; }, 100);
    EXPECT_TRUE(receiver_->order.empty());
}

TEST_F(JPEGDelivery, ConsumerGoneByDeliveryIsSkipped)
{
    COperationQueue queue("lg-jpeg-test", 1);
    auto op = Make(0);
    queue.addOperation(op);
    op->waitUntilFinished();
    std::weak_ptr<Receiver> watch = receiver_;
    receiver_.reset();
    // The operation is still in scope here, so this also shows that neither it nor its pending
    // delivery owns the consumer.
    EXPECT_TRUE(watch.expired());
    loop_.RunUntil([] { return false; }, 100);  // the posted delivery runs and finds no consumer
}

// The image's twin counts how many renders are inside it at once; its OpenCL text does not
// build, so every render runs on the twin, wherever the pool's devices are.
std::mutex gCounting;
// One slot per operation number, holding how many of its pixels are in the making; gCounting
// guards all three counters.
int gInsideByOperation[6] = {};
int gInside = 0;
int gMostInside = 0;

TEST_F(JPEGDelivery, SharedLockNeverLetsTwoRenderAtOnce)
{
    // Each operation renders its own number; a render may use several threads, so what is
    // counted is how many operations have a pixel in the making at once.
    auto kernel = Kernel::make("lgTestCount", "__kernel void lgTestCount(LG_KERNEL_ARGS, float n) { lgNoSuchFunction(); }\n",
                               [](const KernelEnv& env) {
                                   auto n = size_t(env.floatArg(0));
                                   {
                                       std::lock_guard<std::mutex> count(gCounting);
                                       // Only an operation's first pixel raises gInside. Two
                                       // threads of operation 2 take its slot to 2 but gInside to
                                       // 1; a pixel of operation 3 at that moment would make
                                       // gInside 2.
                                       if (gInsideByOperation[n]++ == 0)
                                           gMostInside = std::max(gMostInside, ++gInside);
                                   }
                                   // Runs with the mutex released, so that pixels of other threads
                                   // can get inside and overlaps can be seen.
                                   std::this_thread::yield();
                                   std::lock_guard<std::mutex> count(gCounting);
                                   if (--gInsideByOperation[n] == 0)
                                       --gInside;
                                   return Vec4{0.5f, 0.5f, 0.5f, 1.0f};
                               });
    ASSERT_TRUE(kernel);
    auto lock = std::make_shared<std::mutex>();
    {
        // Four operations may run at once, so only the shared lock can hold the count at one; a
        // queue of one would pass without it.
        COperationQueue queue("lg-jpeg-test", 4);
        for (int n = 0; n < 6; ++n) {
            Image counted = kernel->apply({0, 0, 64, 64}, RoiCallback(), {float(n)});
            auto op = std::make_shared<JPEGFromCIOperation>(counted, receiver_, JPEGInfo{{"n", double(n)}}, &loop_);
            op->setLock(lock);
            queue.addOperation(op);
        }
        queue.waitUntilAllOperationsAreFinished();
    }
    // Read without the mutex, since all operations have finished. Exactly 1 also shows that the
    // twin ran, as 0 would mean no pixel was counted.
    EXPECT_EQ(gMostInside, 1);
    ASSERT_TRUE(loop_.RunUntil([&] { return receiver_->order.size() == 6; }, 20000));
}

}  // namespace
