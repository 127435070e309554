// The GPU keystone filter: its matrix B and output shape, its regions of interest, the
// kernel chosen by "ksViewInterpol" at each request, what it gives without an input or for a
// singular mapping, its cubic output against the CPU warp of the same keystone, and every
// kernel on pocl against its twin.
#include "processing/gpu/KeystoneFilter.h"

#include "processing/gpu/CIContext.h"
#include "processing/gpu/CIImagePrivate.h"
#include "processing/gpu/FilterFamily.h"
#include "processing/gpu/MetalDevice.h"

#include "core/image/BufferedImage.h"
#include "processing/lens/Keystone.h"

#include "GpuTestSupport.h"
#include "lens/KeystoneTestSupport.h"
#include "support/DebugKeys.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using namespace cimg;

namespace {

// Full strength at a field of view of 50 degrees.
sKeystoneParams Params(double vertical, double horizontal, double aspect = 0)
{
    return keystonetest::Params(vertical, horizontal, 0, 50, aspect, 100);
}

// The export's columns of a keystone's inverse: (m0, m3, m6), (m1, m4, m7), (m2, m5, m8).
void SetColumns(Filter& filter, const CMatrix3x3& inverse)
{
    for (int c = 0; c < 3; ++c) {
        const CVector3 v = inverse.GetColumn(c);
        filter.setValue("inputColumn" + std::to_string(c + 1), Vec4{float(v.x), float(v.y), float(v.z), 0});
    }
}

std::vector<float> Render(const Image& image, const Rect& r, bool gpu, bool* usedGpu = nullptr)
{
    std::vector<float> out(size_t(r.width * r.height * 4), -1.0f);
    Context context(gpu);
    EXPECT_TRUE(context.render(image, r, out.data(), size_t(r.width) * 16, ePixelFormat::kRGBAf, nullptr));
    if (usedGpu)
        *usedGpu = context.lastRenderUsedGpu();
    return out;
}

std::string KernelOf(const Image& image)
{
    return image.node() && image.node()->kernel ? image.node()->kernel->name() : "";
}

class GpuKeystone : public testing::Test {
protected:
    void SetUp() override
    {
        lgtest::UseCpuOpenCL();
        ASSERT_TRUE(MetalDevice::isSupported());
        RegisterGpuFilters();
    }
};

}  // namespace

TEST_F(GpuKeystone, RegisteredByName)
{
    std::shared_ptr<Filter> f = FilterRegistry::filterWithName("VNKeystone");
    ASSERT_NE(dynamic_cast<KeystoneFilter*>(f.get()), nullptr);
    EXPECT_EQ(FilterRegistry::displayName("VNKeystone"), "Varnelholm Keystone");
    EXPECT_EQ(FilterRegistry::categories("VNKeystone"), GpuFilterCategories());
    EXPECT_NE(KeystoneFilter::filterWithName("anything"), nullptr);
}

// With K the identity B is the identity and the shape the input's extent; a keystone's shape
// is its outer rectangle in the extent's pixels.
TEST_F(GpuKeystone, MatrixAndOutputShape)
{
    const Rect e{10, 20, 300, 200};
    CMatrix3x3 B;
    ASSERT_TRUE(KeystoneFilter::MatrixB(CMatrix3x3(), e, B));
    EXPECT_TRUE(keystonetest::Near(B, CMatrix3x3(), 1e-13));
    EXPECT_FALSE(KeystoneFilter::MatrixB(CMatrix3x3(), Rect(), B));

    std::vector<float> px(300 * 200 * 4, 0.5f);
    const Image input = Image::FromBitmap(px.data(), 300 * 16, 300, 200, ePixelFormat::kRGBAf, nullptr)
                            .imageByApplyingTransform(AffineTransform::Translation(10, 20));
    KeystoneFilter identity;
    identity.setValue("inputImage", input);
    SetColumns(identity, CMatrix3x3());
    const Rect shape = identity.outputImage().extent();
    EXPECT_NEAR(shape.x, 10, 1e-9);
    EXPECT_NEAR(shape.y, 20, 1e-9);
    EXPECT_NEAR(shape.width, 300, 1e-9);
    EXPECT_NEAR(shape.height, 200, 1e-9);

    const CKeystone k({300, 200}, 0, Params(-30, 20));
    KeystoneFilter keystone;
    keystone.setValue("inputImage", input);
    SetColumns(keystone, k.GetInverse());
    const Rect s = keystone.outputImage().extent();
    const tKeyRect o = k.GetOuterRect();
    EXPECT_NEAR(s.x, 160 + o.left * 150, 1e-3);
    EXPECT_NEAR(s.y, 120 + o.bottom * 150, 1e-3);
    EXPECT_NEAR(s.width, (o.right - o.left) * 150, 1e-3);
    EXPECT_NEAR(s.height, (o.top - o.bottom) * 150, 1e-3);
}

// The weight image is always needed whole; the input's region is the destination mapped
// back, clipped to the extent, grown by 3; a destination that maps outside the input needs
// the empty rectangle grown by 3.
TEST_F(GpuKeystone, RegionsOfInterest)
{
    const Rect e{0, 0, 400, 300};
    CMatrix3x3 B;
    ASSERT_TRUE(KeystoneFilter::MatrixB(CMatrix3x3(), e, B));
    for (const Rect& d : {Rect{5, 5, 10, 10}, Rect{-1000, 50, 3, 3}, Rect{0, 0, 4000, 3000}})
        EXPECT_EQ(KeystoneFilter::RegionOf(1, d, B, e), (Rect{0, 0, 512, 2}));
    EXPECT_EQ(KeystoneFilter::RegionOf(0, {50, 60, 20, 10}, B, e), (Rect{47, 57, 26, 16}));
    EXPECT_EQ(KeystoneFilter::RegionOf(0, {390, 290, 40, 40}, B, e), (Rect{387, 287, 16, 16}));
    EXPECT_EQ(KeystoneFilter::RegionOf(0, {1000, 1000, 20, 20}, B, e), (Rect{-3, -3, 6, 6}));

    // Through a keystone: the region holds the source of every pixel of the destination.
    const CKeystone k({400, 300}, 0, Params(35, -25));
    ASSERT_TRUE(KeystoneFilter::MatrixB(k.GetInverse(), e, B));
    const Rect d{120, 80, 60, 50};
    const Rect region = KeystoneFilter::RegionOf(0, d, B, e);
    for (double y = d.y; y <= d.MaxY(); y += 5)
        for (double x = d.x; x <= d.MaxX(); x += 5) {
            double sx, sy;
            KeystoneFilter::ApplyMatrixWithPoint(x, y, B, sx, sy);
            EXPECT_GE(sx, region.x + 3 - 1e-9);
            EXPECT_LE(sx, region.MaxX() - 3 + 1e-9);
            EXPECT_GE(sy, region.y + 3 - 1e-9);
            EXPECT_LE(sy, region.MaxY() - 3 + 1e-9);
        }
    EXPECT_EQ(KeystoneFilter::Dot({1, 2, 3}, {4, -5, 6}), 12);
}

// "ksViewInterpol" is read at each request: the kernel follows it from one output to the next.
TEST_F(GpuKeystone, InterpolationKeyChoosesTheKernelAtEachRequest)
{
    std::vector<float> px(64 * 48 * 4, 0.25f);
    KeystoneFilter f;
    f.setValue("inputImage", Image::FromBitmap(px.data(), 64 * 16, 64, 48, ePixelFormat::kRGBAf, nullptr));
    SetColumns(f, CKeystone({64, 48}, 0, Params(20, 10)).GetInverse());
    EXPECT_EQ(KernelOf(f.outputImage()), "lgKeystoneCubic");
    const struct {
        double key;
        const char* kernel;
    } cases[] = {{1, "lgKeystoneBilinear"}, {2, "lgKeystoneCubic"}, {1.9, "lgKeystoneBilinear"},
                 {3, "lgKeystoneLanczos3"}, {0, "lgKeystoneLanczos3"}, {-7, "lgKeystoneLanczos3"}};
    for (const auto& c : cases) {
        lgtest::ScopedKeys key{{"ksViewInterpol", c.key}};
        EXPECT_EQ(KernelOf(f.outputImage()), c.kernel) << c.key;
    }
    EXPECT_EQ(KernelOf(f.outputImage()), "lgKeystoneCubic");
}

// No input (whose extent would be divided by) and a singular K give the empty image, logged.
TEST_F(GpuKeystone, NoInputOrSingularMappingGivesTheEmptyImage)
{
    KeystoneFilter none;
    SetColumns(none, CMatrix3x3());
    EXPECT_TRUE(none.outputImage().isEmpty());
    EXPECT_TRUE(lgtest::LogContains("KeystoneFilter::outputImage() no input image"));

    std::vector<float> px(16 * 16 * 4, 0.5f);
    const Image input = Image::FromBitmap(px.data(), 16 * 16, 16, 16, ePixelFormat::kRGBAf, nullptr);
    KeystoneFilter singular;
    singular.setValue("inputImage", input);
    SetColumns(singular, CMatrix3x3(1, 2, 0, 2, 4, 0, 0, 0, 1));
    EXPECT_TRUE(singular.outputImage().isEmpty());
    KeystoneFilter broken;
    broken.setValue("inputImage", input);
    SetColumns(broken, CMatrix3x3(std::nan(""), 0, 0, 0, 1, 0, 0, 0, 1));
    EXPECT_TRUE(broken.outputImage().isEmpty());
    EXPECT_TRUE(lgtest::LogContains("has no inverse"));
    // Unset columns are the identity's.
    KeystoneFilter plain;
    plain.setValue("inputImage", input);
    EXPECT_FALSE(plain.outputImage().isEmpty());
}

// A sub-pixel shift of a ramp: every kernel's value is the ramp at the shifted position
// (the cubic's own bias is below 0.1 pixel), so taps weighted the wrong way round, or rows
// counted from the wrong end, would miss it by 0.4 pixel and more.
TEST_F(GpuKeystone, TapsSitWhereTheMappingPoints)
{
    constexpr uint32_t W = 40, H = 30;
    std::vector<float> px(size_t(W) * H * 4);
    for (uint32_t row = 0; row < H; ++row)
        for (uint32_t k = 0; k < W; ++k) {
            const uint32_t up = H - 1 - row;  // the bitmap's first row is the top
            float* p = &px[(size_t(row) * W + k) * 4];
            p[0] = p[1] = p[2] = 0.2f + 0.001f * float(k) + 0.0007f * float(up);
            p[3] = 1;
        }
    KeystoneFilter f;
    f.setValue("inputImage", Image::FromBitmap(px.data(), size_t(W) * 16, W, H, ePixelFormat::kRGBAf, nullptr));
    // In normalised y-down units (2 / 40 per pixel): 0.3 pixels right, 0.45 pixels down.
    const double sx = 0.3, sy = 0.45;
    SetColumns(f, CMatrix3x3(1, 0, sx * 2 / W, 0, 1, sy * 2 / W, 0, 0, 1));
    const struct {
        double key;
        float tolerance;
    } cases[] = {{1, 1e-5f}, {2, 0.0001f}, {3, 0.00003f}};
    for (const auto& c : cases) {
        lgtest::ScopedKeys key{{"ksViewInterpol", c.key}};
        const Rect r{8, 8, 20, 14};
        const std::vector<float> out = Render(f.outputImage(), r, false);
        for (int row = 0; row < 14; ++row)
            for (int col = 0; col < 20; ++col) {
                const double x = r.x + col + 0.5 + sx, y = r.MaxY() - row - 0.5 - sy;  // source position, y up
                const double expected = 0.2 + 0.001 * (x - 0.5) + 0.0007 * (y - 0.5);
                ASSERT_NEAR(out[(size_t(row) * 20 + size_t(col)) * 4], expected, c.tolerance) << c.key;
            }
    }
}

// The cubic kernel's output agrees with the CPU warp of the same keystone (mode 0) on a
// smooth 16-bit scene, PSNR of at least 40 dB where both have the source's neighbours.
TEST_F(GpuKeystone, CubicAgreesWithTheCpuWarp)
{
    constexpr uint32_t W = 160, H = 120;
    auto image = CBufferedImage::New(W, H, 3);
    std::vector<uint16_t> rgba(size_t(W) * H * 4);
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x)
            for (uint32_t c = 0; c < 4; ++c) {
                const double v = c == 3 ? 65535 : 30000 + 15000 * std::sin(x * 0.05 + c) * std::cos(y * 0.04 - c);
                rgba[(size_t(y) * W + x) * 4 + c] = uint16_t(std::lround(v));
                if (c < 3)
                    image->GetPixelPtr(int32_t(x), int32_t(y))[c] = uint16_t(std::lround(v));
            }
    const CKeystone k({double(W), double(H)}, 0, Params(-25, 15, 10));
    const CXRect dst = k.GetOutputPixelRect({0, 0, 1, 1});
    auto cpu = CBufferedImage::New(uint32_t(dst.GetWidth()), uint32_t(dst.GetHeight()), 3);
    k.Apply(*image, CXRect(0, 0, W, H), *cpu, dst);

    KeystoneFilter f;
    f.setValue("inputImage", Image::FromBitmap(rgba.data(), size_t(W) * 8, W, H, ePixelFormat::kRGBA16, nullptr));
    SetColumns(f, k.GetInverse());
    // The same pixels: the CPU's destination rows counted from the top of the full height.
    const Rect r{double(dst.left), double(int32_t(H) - dst.bottom), double(dst.GetWidth()), double(dst.GetHeight())};
    std::vector<uint16_t> gpu(size_t(r.width * r.height) * 4);
    Context context(false);
    ASSERT_TRUE(context.render(f.outputImage(), r, gpu.data(), size_t(r.width) * 8, ePixelFormat::kRGBA16, nullptr));
    double sum = 0;
    size_t count = 0;
    for (int32_t i = 0; i < dst.GetHeight(); ++i)
        for (int32_t j = 0; j < dst.GetWidth(); ++j) {
            const tKeyPoint s = keystonetest::SourceOf(k, dst.left + j, dst.top + i);
            const double sx = s.x, sy = s.y;
            if (sx < 4 || sy < 4 || sx > W - 5 || sy > H - 5)
                continue;
            for (int c = 0; c < 3; ++c)
                sum += std::pow(double(cpu->GetPixelPtr(j, i)[c]) - gpu[(size_t(i) * size_t(r.width) + size_t(j)) * 4 + size_t(c)], 2);
            count += 3;
        }
    ASSERT_GT(count, size_t(W * H));
    EXPECT_GE(10 * std::log10(65535.0 * 65535.0 / (sum / double(count))), 40);
}

// Every kernel on pocl gives what its twin gives (1e-5), through a keystone whose region
// reaches past the input.
TEST_F(GpuKeystone, PoclEqualsTheTwins)
{
    constexpr uint32_t W = 48, H = 36;
    std::mt19937 random(9);
    std::uniform_real_distribution<float> unit(0, 1);
    std::vector<float> px(size_t(W) * H * 4);
    for (size_t i = 0; i < px.size(); ++i)
        px[i] = i % 4 == 3 ? 1.0f : unit(random);
    KeystoneFilter f;
    f.setValue("inputImage", Image::FromBitmap(px.data(), size_t(W) * 16, W, H, ePixelFormat::kRGBAf, nullptr));
    SetColumns(f, CKeystone({double(W), double(H)}, 0, Params(30, -20, 15)).GetInverse());
    for (double key : {1.0, 2.0, 3.0}) {
        lgtest::ScopedKeys k{{"ksViewInterpol", key}};
        const Image out = f.outputImage();
        const Rect r = out.extent().Integral();
        bool usedGpu = false;
        const std::vector<float> gpu = Render(out, r, true, &usedGpu);
        const std::vector<float> twins = Render(out, r, false);
        EXPECT_TRUE(usedGpu) << key;
        float worst = 0;
        for (size_t i = 0; i < gpu.size(); ++i)
            worst = std::max(worst, std::fabs(gpu[i] - twins[i]));
        EXPECT_LE(worst, 1e-5f) << key;
    }
}
