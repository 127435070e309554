// The device layer on pocl: textures, copy-back of crops, specialised kernels and build
// failures.
#include "processing/gpu/MetalDevice.h"

#include "GpuTestSupport.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

namespace {

// Each test works on a lease that SetUp takes from the shared pool and that lasts until the
// fixture is destroyed. A failed assertion in SetUp keeps the test body from running, so the
// bodies use lease_ without checking it again.
class MetalDeviceOnPocl : public testing::Test {
protected:
    void SetUp() override
    {
        // This has to precede the support check and the pool, which both depend on a usable
        // device.
        lgtest::UseCpuOpenCL();
        ASSERT_TRUE(MetalDevice::isSupported());
        lease_ = MetalDevice::sharedPool().availableInstance(false);
        ASSERT_TRUE(lease_);
    }
    MetalDeviceLease lease_;
};

TEST_F(MetalDeviceOnPocl, Rgba16RoundTripAndCropCopyBack)
{
    constexpr uint32_t kTexels = 184, kRows = 4, kSamples = kTexels * 4;
    std::vector<uint16_t> data(kSamples * kRows);
    // 7919 is odd, so the products stay distinct modulo 65536 over all 2944 samples, and a sample
    // taken from a wrong row or column cannot match by chance.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint16_t(i * 7919);
    // The row pitch is in bytes here and in readTexture(): 736 samples of 2 bytes make 1472.
    auto texture = lease_->textureWithBytes(eMetalPixelFormat::kRGBA16Uint, kTexels, kRows, kMetalUsageRead,
                                            data.data(), kSamples * 2);
    ASSERT_TRUE(texture);
    std::vector<uint16_t> back(data.size());
    ASSERT_TRUE(lease_->readTexture(*texture, back.data(), kSamples * 2));
    EXPECT_EQ(back, data);

    // 730 samples: read through a temporary 732 wide, packed into rows of 730.
    const double narrow[4] = {4, 1, 730, 3};
    // A crop is x, y, width and height in samples, so this one takes samples 4 to 733 of rows 1 to
    // 3. The extra element behind the packed rows is a guard: it must still hold 0xABCD after the
    // copy, although the temporary is wider than the rows.
    std::vector<uint16_t> out(730 * 3 + 1, 0xABCD);
    ASSERT_TRUE(lease_->copyFromOutTexture(*texture, out.data(), narrow));
    for (uint32_t row = 0; row < 3; ++row)
        for (uint32_t i = 0; i < 730; ++i)
            ASSERT_EQ(out[row * 730 + i], data[(row + 1) * kSamples + 4 + i]) << row << "," << i;
    EXPECT_EQ(out.back(), 0xABCD);

    // 728 samples: straight into the destination.
    const double exact[4] = {0, 0, 728, 2};
    // 728 samples from x = 0 are exactly 182 texels, so no row has a partial texel to cut off.
    std::vector<uint16_t> direct(728 * 2);
    ASSERT_TRUE(lease_->copyFromOutTexture(*texture, direct.data(), exact));
    for (uint32_t row = 0; row < 2; ++row)
        for (uint32_t i = 0; i < 728; ++i)
            ASSERT_EQ(direct[row * 728 + i], data[row * kSamples + i]);

    // A crop past the texture is refused before anything is read.
    const double past[4] = {12, 0, 730, 4};
    // Samples 12 to 741 run past the row's 736, while the four rows fit, so the width alone is the
    // reason for the refusal.
    EXPECT_FALSE(lease_->copyFromOutTexture(*texture, out.data(), past));
}

TEST_F(MetalDeviceOnPocl, TextureSizesOutsideTheLimitsAreRefused)
{
    EXPECT_FALSE(lease_->textureWithFormat(eMetalPixelFormat::kR16Uint, 0, 4, kMetalUsageRead));
    // One row of 65536 texels takes only 128 KiB, so this is refused for its width and not for
    // lack of memory.
    EXPECT_FALSE(lease_->textureWithFormat(eMetalPixelFormat::kR16Uint, 65536, 1, kMetalUsageRead));
    EXPECT_TRUE(lgtest::LogContains("refused size 65536 x 1"));
}

TEST_F(MetalDeviceOnPocl, SpecialisedKernelBuildsOncePerConstantAndCoversTheGrid)
{
    // The constants given with a kernel name reach the source as macros: {3} makes LG_FC0 equal to
    // 3, and every channel comes out tripled.
    MetalDevice::registerLibrarySource("lgTestScaleSource", R"CL(
__kernel void lgTestScale(__read_only image2d_t src, __write_only image2d_t dst, uint w, uint h)
{
    int x = get_global_id(0), y = get_global_id(1);
    if (x >= (int)w || y >= (int)h)
        return;
    uint4 v = read_imageui(src, (int2)(x, y));
    write_imageui(dst, (int2)(x, y), v * (uint)LG_FC0);
}
)CL");
    // Two groups of equal size span an even number of columns, so some work items lie beyond
    // column 16. The kernel's early return keeps them from reading or writing outside the images.
    constexpr uint32_t kW = 17, kH = 2;  // two thread groups across
    std::vector<uint16_t> data(kW * kH * 4);
    // The samples run from 1 to 136, so the tripled values end at 408 without wrapping, and no
    // expected value is zero.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint16_t(i + 1);
    auto src = lease_->textureWithBytes(eMetalPixelFormat::kRGBA16Uint, kW, kH, kMetalUsageRead, data.data(), kW * 8);
    auto dst = lease_->textureWithFormat(eMetalPixelFormat::kRGBA16Uint, kW, kH, kMetalUsageWrite);
    ASSERT_TRUE(src && dst);
    // The instance comes from a shared pool and may have built kernels before, so the test
    // compares against this starting count instead of a fixed number.
    uint32_t builds = lease_->buildCount();
    for (int run = 0; run < 2; ++run) {
        auto encoder = lease_->makeComputeEncoder("lgTestScale", {3});
        ASSERT_TRUE(encoder);
        // The indices follow the parameter order of lgTestScale: source, destination, width,
        // height.
        ASSERT_TRUE(encoder->setTexture(0, *src) && encoder->setTexture(1, *dst) && encoder->setValue(2, kW) &&
                    encoder->setValue(3, kH));
        ASSERT_TRUE(lease_->dispatchAndSync(*encoder, kW, kH, true));
    }
    EXPECT_EQ(lease_->buildCount(), builds + 1);
    // Asking for the kernel directly with the same constants must find the one the encoders used,
    // so the count stays where it was.
    EXPECT_TRUE(lease_->kernelWithName("lgTestScale", {3}));
    EXPECT_EQ(lease_->buildCount(), builds + 1);
    std::vector<uint16_t> back(data.size());
    ASSERT_TRUE(lease_->readTexture(*dst, back.data(), kW * 8));
    for (size_t i = 0; i < data.size(); ++i)
        ASSERT_EQ(back[i], data[i] * 3) << i;
}

TEST_F(MetalDeviceOnPocl, BuildErrorsAreLoggedWithTheBuildLogAndGiveNoEncoder)
{
    MetalDevice::registerLibrarySource("lgTestBrokenSource", "__kernel void lgTestBroken(int x) { not C at all; }\n");
    // The caller sees a failed build as a null encoder; the source's name, the build options and
    // the compiler's own text go to the log.
    EXPECT_EQ(lease_->makeComputeEncoder("lgTestBroken"), nullptr);
    EXPECT_TRUE(lgtest::LogContains("lgTestBrokenSource (-cl-std=CL1.2) did not build"));
    EXPECT_TRUE(lgtest::LogContains("error"));
    // An unknown name also gives null but has its own message, even while the broken source is
    // still registered.
    EXPECT_EQ(lease_->makeComputeEncoder("lgNoSuchKernel"), nullptr);
    EXPECT_TRUE(lgtest::LogContains("no kernel lgNoSuchKernel in the library"));
}

TEST_F(MetalDeviceOnPocl, CpuDevicesNeedTheDebugKey)
{
    cl_device_id id = lease_->device();
    // The lease was taken while the key was set and stays usable; removing the key affects the new
    // instance requested next.
    gDebugManager->RemoveKey("gpuAllowCpuDevice", false);
    EXPECT_EQ(MetalDevice::initWithDevice(id), nullptr);
    EXPECT_TRUE(lgtest::LogContains("is a CPU device: not used"));
    // gDebugManager is global, so setting the key again both lets the second attempt succeed and
    // leaves it in place for whatever runs later in the process.
    gDebugManager->SetValue("gpuAllowCpuDevice", false, 1);
    EXPECT_NE(MetalDevice::initWithDevice(id), nullptr);
}

TEST_F(MetalDeviceOnPocl, CachedTexturesAreFoundAgainButImageZeroIsNeverLookedUp)
{
    std::vector<uint16_t> a(8, 1), b(8, 2);
    auto first = lease_->cacheTextureWithBytes(eMetalPixelFormat::kRGBA16Uint, 2, 1, kMetalUsageRead, a.data(), 16, 77,
                                               0x101, 5);
    // The bytes differ from the first call, yet the first texture comes back: a hit is decided by
    // image, item and centre value, not by content. A caller with new pixels therefore needs new
    // ids.
    auto hit = lease_->cacheTextureWithBytes(eMetalPixelFormat::kRGBA16Uint, 2, 1, kMetalUsageRead, b.data(), 16, 77,
                                             0x101, 5);
    EXPECT_EQ(first, hit);
    // A centre value of -1 matches the stored 5.
    EXPECT_TRUE(lease_->isCached(77, 0x101, -1));
    auto zero1 = lease_->cacheTextureWithBytes(eMetalPixelFormat::kRGBA16Uint, 2, 1, kMetalUsageRead, a.data(), 16, 0,
                                               0x102, 0);
    auto zero2 = lease_->cacheTextureWithBytes(eMetalPixelFormat::kRGBA16Uint, 2, 1, kMetalUsageRead, a.data(), 16, 0,
                                               0x102, 0);
    EXPECT_NE(zero1, zero2);
    // One entry belongs to image 77 and one to image zero. Image zero is stored too, but its
    // second texture replaced the first, as both carry item 0x102.
    EXPECT_EQ(lease_->cache()->count(), 2u);
}

}  // namespace

namespace {

// Rows of 13 samples at stride 17: the last texel repeats each row's last sample, and a crop
// at an x that is no multiple of 4 comes back sample-exact at the destination's stride.
TEST_F(MetalDeviceOnPocl, SampleTexturesHonourStridesAndOddWidths)
{
    constexpr uint32_t kW = 13, kH = 3, kStride = 17;
    // The filler lies in the four samples between rows. The real samples end at 212, so a filler
    // value in the result would reveal a wrong stride.
    std::vector<uint16_t> rows(kStride * kH, 0xEEEE);
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x)
            rows[y * kStride + x] = uint16_t(100 * y + x);
    auto texture = lease_->textureWithSamples(rows.data(), kW, kH, kStride, kMetalUsageRead);
    ASSERT_TRUE(texture);
    EXPECT_EQ(texture->width(), 4u);
    std::vector<uint16_t> back(16 * kH);
    // The pitch here is in bytes, whereas textureWithSamples() takes its stride in samples.
    ASSERT_TRUE(lease_->readTexture(*texture, back.data(), 16 * 2));
    // Columns 13 to 15 only fill up the fourth texel and repeat column 12; in row 1 they all read
    // 112.
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < 16; ++x)
            ASSERT_EQ(back[y * 16 + x], uint16_t(100 * y + std::min(x, kW - 1))) << x << "," << y;
    // The crop starts at the last sample of texel 0 and ends at the last sample of texel 2. Its
    // first output row is 103 to 111, followed by two elements of the 11-wide stride that the copy
    // must not touch.
    const double crop[4] = {3, 1, 9, 2};
    std::vector<uint16_t> out(11 * 2, 0xABCD);
    ASSERT_TRUE(lease_->copyFromOutTexture(*texture, out.data(), crop, 11));
    for (uint32_t y = 0; y < 2; ++y) {
        for (uint32_t x = 0; x < 9; ++x)
            ASSERT_EQ(out[y * 11 + x], uint16_t(100 * (y + 1) + 3 + x));
        EXPECT_EQ(out[y * 11 + 9], 0xABCD);
    }
    // A stride of 12 is shorter than the 13 samples of a row, so rows would overlap; no texture is
    // made.
    EXPECT_FALSE(lease_->textureWithSamples(rows.data(), kW, kH, kW - 1, kMetalUsageRead));
}

// Rows of whole texels at a stride above the width: read-only textures read them in place,
// the others copy them; both give the rows without the bytes between them.
TEST_F(MetalDeviceOnPocl, WholeTexelRowsAtAWiderStride)
{
    constexpr uint32_t kW = 8, kH = 3, kStride = 12;
    // A read-only texture may keep reading this memory, so the buffer is declared outside the loop
    // and outlives every texture made from it.
    std::vector<uint16_t> rows(kStride * kH, 0xEEEE);
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x)
            rows[y * kStride + x] = uint16_t(100 * y + x);
    for (unsigned usage : {unsigned(kMetalUsageRead), unsigned(kMetalUsageReadWrite)}) {
        auto texture = lease_->textureWithSamples(rows.data(), kW, kH, kStride, usage);
        ASSERT_TRUE(texture) << usage;
        EXPECT_EQ(texture->width(), 2u);
        std::vector<uint16_t> back(kW * kH);
        ASSERT_TRUE(lease_->readTexture(*texture, back.data(), kW * 2));
        for (uint32_t y = 0; y < kH; ++y)
            for (uint32_t x = 0; x < kW; ++x)
                ASSERT_EQ(back[y * kW + x], uint16_t(100 * y + x)) << usage << ": " << x << "," << y;
        // This is the second texel of rows 1 and 2, so the first output row is 104 to 107.
        const double crop[4] = {4, 1, 4, 2};
        std::vector<uint16_t> out(4 * 2);
        ASSERT_TRUE(lease_->copyFromOutTexture(*texture, out.data(), crop, 4));
        for (uint32_t y = 0; y < 2; ++y)
            for (uint32_t x = 0; x < 4; ++x)
                ASSERT_EQ(out[y * 4 + x], uint16_t(100 * (y + 1) + 4 + x)) << usage;
    }
}

// A texture the host may not touch cannot be copied back: false, the buffer as it was.
TEST_F(MetalDeviceOnPocl, CopyBackOfAGpuOnlyTextureLeavesTheBuffer)
{
    auto texture = lease_->gpuOnlyTextureWithFormat(eMetalPixelFormat::kRGBA16Uint, 4, 2, kMetalUsageReadWrite);
    ASSERT_TRUE(texture);
    std::vector<uint16_t> out(16 * 2, 0x1234);
    // The crop is exactly the whole texture, 4 texels by 2 rows, so the bounds are met and the
    // failure comes from mapping.
    const double crop[4] = {0, 0, 16, 2};
    EXPECT_FALSE(lease_->copyFromOutTexture(*texture, out.data(), crop, 16));
    EXPECT_TRUE(lgtest::LogContains("copyFromOutTexture() map"));
    EXPECT_EQ(out, std::vector<uint16_t>(out.size(), 0x1234));
}

TEST_F(MetalDeviceOnPocl, SampleKernelFailuresLeaveTheDestination)
{
    std::vector<uint16_t> in(16 * 8, 5), dst(16 * 8, 7);
    const uint8_t block[16] = {};
    sMetalSampleJob job;
    job.kernel = "noSuchKernelInTheLibrary";
    job.block = block;
    job.blockSize = sizeof(block);
    job.src = in.data();
    job.srcStride = 16;
    job.width = 16;
    job.height = 8;
    job.dst = dst.data();
    job.dstStride = 16;
    job.crop[2] = 16;
    job.crop[3] = 8;
    EXPECT_FALSE(lease_->runSampleKernel(job));
    EXPECT_TRUE(lgtest::LogContains("no kernel noSuchKernelInTheLibrary in the library"));
    // The source stride is now one sample shorter than the width of 16.
    job.srcStride = 15;
    EXPECT_FALSE(lease_->runSampleKernel(job));
    // The input holds 5 and the destination 7, so even a plain copy of the input would show here.
    EXPECT_EQ(dst, std::vector<uint16_t>(dst.size(), 7));
}

// The pre-pass fills the scratch before the kernel reads it: each output texel takes the
// scratch entry of the mirrored texel, written by another thread group. A scratch the device
// cannot allocate, or one of no bytes, fails the job with the destination untouched.
TEST_F(MetalDeviceOnPocl, SampleKernelPrePassFillsTheScratchTheKernelReads)
{
    // Arguments are bound by position, and the two kernels differ: the pre-pass takes the scratch
    // before the width and height, the main kernel takes it last. Both index it by row times
    // texels per row, so output texel (0, 0) reads entry 399, which the pre-pass wrote for texel
    // (19, 19).
    MetalDevice::registerLibrarySource("lgTestScratchSource", R"CL(
__kernel void lgTestScratchFill(int bias, __read_only image2d_t src, __global uint* scratch, int width, int height)
{
    const int gx = get_global_id(0), y = get_global_id(1), texels = (width + 3) / 4;
    if (gx >= texels || y >= height)
        return;
    const uint4 t = read_imageui(src, (int2)(gx, y));
    scratch[y * texels + gx] = t.x + t.y + t.z + t.w + (uint)bias;
}
__kernel void lgTestScratchRead(int bias, __read_only image2d_t src, __write_only image2d_t dst, int width,
                                int height, __global const uint* scratch)
{
    const int gx = get_global_id(0), y = get_global_id(1), texels = (width + 3) / 4;
    if (gx >= texels || y >= height)
        return;
    const uint v = scratch[(height - 1 - y) * texels + (texels - 1 - gx)];
    write_imageui(dst, (int2)(gx, y), (uint4)(v & 0xFFFF, v >> 16, (uint)y, (uint)gx));
}
)CL");
    constexpr uint32_t kW = 80, kH = 20, kTexels = kW / 4;  // two thread groups each way
    std::vector<uint16_t> in(kW * kH), dst(kW * kH, 7);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = uint16_t(i * 37 % 4096);
    // The bias lifts every sum above 16 bits, so the result needs both halves. Input texel (0, 0)
    // holds 0, 37, 74 and 111; with the bias that is 100222, stored as 34686 and 1.
    const int32_t bias = 100000;
    sMetalSampleJob job;
    job.kernel = "lgTestScratchRead";
    job.prePass = "lgTestScratchFill";
    // One 32-bit entry for each of the 20 x 20 texels, 1600 bytes.
    job.scratchBytes = kTexels * kH * 4;
    job.block = &bias;
    job.blockSize = sizeof(bias);
    job.src = in.data();
    job.srcStride = kW;
    job.width = kW;
    job.height = kH;
    job.dst = dst.data();
    job.dstStride = kW;
    job.crop[2] = kW;
    job.crop[3] = kH;
    ASSERT_TRUE(lease_->runSampleKernel(job));
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t gx = 0; gx < kTexels; ++gx) {
            const uint16_t* from = &in[(kH - 1 - y) * kW + (kTexels - 1 - gx) * 4];
            const uint32_t v = uint32_t(from[0] + from[1] + from[2] + from[3] + bias);
            const uint16_t* got = &dst[y * kW + gx * 4];
            ASSERT_EQ(got[0], uint16_t(v)) << gx << "," << y;
            ASSERT_EQ(got[1], uint16_t(v >> 16)) << gx << "," << y;
            ASSERT_EQ(got[2], y);
            ASSERT_EQ(got[3], gx);
        }
    // dst now holds the results of the successful run, so the failing runs get a fresh buffer of
    // sevens.
    std::vector<uint16_t> untouched(dst.size(), 7);
    // Everything else in the job is as in the run that succeeded, so the scratch size alone makes
    // these fail. The log message carries the size, which ties it to its own pass of the loop.
    for (size_t bytes : {size_t{1} << 60, size_t{0}}) {
        job.scratchBytes = bytes;
        job.dst = untouched.data();
        EXPECT_FALSE(lease_->runSampleKernel(job)) << bytes;
        EXPECT_TRUE(lgtest::LogContains("scratchBufferWithLength() " + std::to_string(bytes) + " bytes")) << bytes;
        EXPECT_EQ(untouched, std::vector<uint16_t>(untouched.size(), 7));
    }
}

}  // namespace
