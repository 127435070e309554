// The GPU lens filter: which passes run for a mode and its corrections, the optical centre,
// the region rules of the node map and the radial table, every kernel on pocl against its
// twin, the DNG pass against the CPU's aberration resampler, and the upside-down work with a
// centre given.
#include "processing/gpu/LensFilter.h"

#include "core/image/BufferedImage.h"
#include "processing/gpu/CIContext.h"
#include "processing/gpu/CIImagePrivate.h"
#include "processing/gpu/FilterFamily.h"
#include "processing/gpu/MetalDevice.h"

#include "GpuTestSupport.h"
#include "LensFilterData.h"
#include "lens/LensGeometryFixture.h"
#include "support/DebugKeys.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>

using namespace cimg;

namespace {

std::vector<float> RenderFloats(const Image& image, const Rect& r, bool gpu, bool* usedGpu = nullptr)
{
    std::vector<float> out(size_t(r.width * r.height * 4), -1.0f);
    Context context(gpu);
    EXPECT_TRUE(context.render(image, r, out.data(), size_t(r.width) * 16, ePixelFormat::kRGBAf, nullptr));
    if (usedGpu != nullptr)
        *usedGpu = context.lastRenderUsedGpu();
    return out;
}

/// Smooth colour waves with a gradient from top to bottom, so that a flip shows.
std::vector<float> Chart(uint32_t w, uint32_t h)
{
    std::vector<float> px(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (uint32_t c = 0; c < 4; ++c)
                px[(size_t(y) * w + x) * 4 + c] =
                    c == 3 ? 1.0f
                           : float(0.45 + 0.2 * std::sin((x + 4.0 * c) / 5.0) * std::cos((y * 0.9 + 3.0 * c) / 6.5) +
                                   0.25 * y / h);
    return px;
}

/// The names of the kernels of a recipe, depth first.
void KernelNames(const sNode& node, std::vector<std::string>& names)
{
    if (node.kind == sNode::kResample && node.input)
        KernelNames(*node.input, names);
    if (node.kind != sNode::kKernel)
        return;
    for (const Argument& arg : node.args)
        if (const Sampler* s = std::get_if<Sampler>(&arg))
            if (s->image().node())
                KernelNames(*s->image().node(), names);
    names.push_back(node.kernel->name());
}

std::vector<std::string> LensPasses(const Image& image)
{
    std::vector<std::string> all, lens;
    if (image.node())
        KernelNames(*image.node(), all);
    for (const std::string& n : all)
        if (n.rfind("lgLens", 0) == 0)
            lens.push_back(n);
    return lens;
}

/// The first kernel node of that name in a recipe.
const sNode* FindKernel(const sNode& node, const std::string& name)
{
    if (node.kind == sNode::kKernel && node.kernel->name() == name)
        return &node;
    if (node.kind == sNode::kResample && node.input)
        return FindKernel(*node.input, name);
    for (const Argument& arg : node.args)
        if (const Sampler* s = std::get_if<Sampler>(&arg))
            if (s->image().node())
                if (const sNode* found = FindKernel(*s->image().node(), name))
                    return found;
    return nullptr;
}

class LensFilterTest : public testing::Test {
protected:
    void SetUp() override
    {
        lgtest::UseCpuOpenCL();
        ASSERT_TRUE(MetalDevice::isSupported());
    }

    /// A filter of centre or map mode with data of the given tables.
    static void Configure(LensFilter& f, const Image& input, int flags, bool centreMode, double pixelWidth)
    {
        f.setValue("inputImage", input);
        f.setValue("inputCorrection", double(flags));
        f.setValue("inputPixelWidth", pixelWidth);
        f.setValue("inputMaxMoveCA", 4.0);
        if (centreMode) {
            const std::vector<float> table = lensgpu::RadialTable([](int k) {
                const float r = float(k) / 40;
                return Vec4{0.2f * r / 50, -1.5f * r * r / 2500, -0.3f * r / 50, -0.3f * r * r / 2500};
            });
            f.setValue("inputPixelSize", 40.0);
            f.setValue("inputData", lensgpu::DataImage(table, 64, 64));
            f.setValue("inputDataMap", table);
        } else {
            const int W = 6, H = 5;
            std::vector<float> map(size_t(W) * H * 4), ca(size_t(W) * H * 4);
            for (int r = 0; r < H; ++r)
                for (int c = 0; c < W; ++c) {
                    float* n = &map[(size_t(r) * W + size_t(c)) * 4];
                    n[0] = 0.8f * float(c - 2.5);
                    n[1] = -0.6f * float(r - 2);
                    n[2] = -0.02f * float((c - 2.5) * (c - 2.5) + (r - 2) * (r - 2));
                    float* a = &ca[(size_t(r) * W + size_t(c)) * 4];
                    a[0] = 0.3f * float(c - 2.5);
                    a[1] = 0.2f * float(r - 2);
                    a[2] = -0.3f * float(c - 2.5);
                    a[3] = -0.2f * float(r - 2);
                }
            f.setValue("inputPixelSize", 0.0);
            f.setValue("InputMapWidth", double(W));
            f.setValue("InputMapHeight", double(H));
            f.setValue("inputScaleFactor", input.extent().width / (W - 1));
            f.setValue("inputData", lensgpu::DataImage(map, W, H));
            f.setValue("inputCA", lensgpu::DataImage(ca, W, H));
            f.setValue("inputDataMap", map);
        }
    }
};

}  // namespace

// First in this program: the kernel list is loaded once per process, when it can be.
TEST_F(LensFilterTest, WithoutKernelsEveryPassGivesNoImage)
{
    const std::vector<float> px = Chart(32, 24);
    const Image input = Image::FromBitmap(px.data(), 32 * 16, 32, 24, ePixelFormat::kRGBAf, nullptr);
    {
        lgtest::TempFolder folder;
        Filter::setKernelFolder(folder.Path());
        for (bool centre : {false, true}) {
            LensFilter blind;
            Configure(blind, input, 7, centre, 32);
            EXPECT_TRUE(blind.outputImage().isEmpty()) << centre;
            EXPECT_TRUE(blind.kernelDNG(Sampler(input, eFilterMode::kNearest), {16, 12}, 1).isEmpty());
        }
        Filter::setKernelFolder("");
    }
    LensFilter seeing;
    Configure(seeing, input, 7, true, 32);
    EXPECT_FALSE(seeing.outputImage().isEmpty());
}

TEST_F(LensFilterTest, PassesByModeAndCorrections)
{
    RegisterGpuFilters();
    // An extent without pixels behind it: only the recipe is looked at.
    const Image input = Image::Constant({0.5f, 0.5f, 0.5f, 1}).imageByCroppingToRect({0, 0, 400, 300});
    struct sCase {
        const char* name;
        bool centre;
        int flags;
        double zoom;
        double maxMove;
        bool dng;
        bool linearKey;
        std::vector<std::string> passes;
    } cases[] = {
        // 4 x 0.4 = 1.6 < 2: the aberration is dropped, the distortion pass alone runs.
        {"map, flags 3 at zoom 0.4", false, 3, 0.4, 4, false, false, {"lgLensMapDistortion"}},
        {"map, flags 3 at zoom 0.4, a larger move", false, 3, 0.4, 6, false, false,
         {"lgLensMapAberrationVignetting", "lgLensMapDistortion"}},
        {"map, flags 3 at zoom 1", false, 3, 1, 4, false, false, {"lgLensMapAberrationVignetting", "lgLensMapDistortion"}},
        {"map, fall-off", false, 4, 1, 4, false, false, {"lgLensMapVignetting"}},
        {"map, distortion with PrevLensLinear", false, 2, 1, 4, false, true, {"lgLensMapDistortionLinear"}},
        {"centre, flags 5", true, 5, 1, 4, false, false, {"lgLensAberrationVignetting"}},
        {"centre, fall-off", true, 4, 1, 4, false, false, {"lgLensVignetting"}},
        {"centre, flags 6", true, 6, 1, 4, false, false, {"lgLensVignetting", "lgLensDistortionLanczos3"}},
        {"centre, DNG only", true, 7, 1, 4, true, false, {"lgLensDng"}},
        {"centre, DNG at zoom 0.3", true, 1, 0.3, 1, true, false, {}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto filter = std::dynamic_pointer_cast<LensFilter>(FilterRegistry::filterWithName("LensFilter"));
        ASSERT_NE(filter, nullptr);
        Configure(*filter, input, c.flags, c.centre, 400 / c.zoom);
        filter->setValue("inputMaxMoveCA", c.maxMove);
        filter->setValue("inputUseDNG", c.dng ? 1.0 : 0.0);
        std::unique_ptr<lgtest::ScopedKeys> keys;
        if (c.linearKey)
            keys = std::make_unique<lgtest::ScopedKeys>(std::initializer_list<std::pair<std::string, double>>{
                {"PrevLensLinear", 1}});
        const Image out = filter->outputImage();
        EXPECT_EQ(LensPasses(out), c.passes);
        if (c.passes.empty()) {
            EXPECT_TRUE(out.isSameAs(input));
        }
    }
    // No corrections: the input itself.
    LensFilter none;
    Configure(none, input, 0, true, 400);
    EXPECT_TRUE(none.outputImage().isSameAs(input));
    // An interpolation type outside 2 to 4 gives no image.
    EXPECT_TRUE(none.kernelDistortion(Sampler(input, eFilterMode::kNearest), {200, 150}, 5, 1).isEmpty());
    EXPECT_FALSE(none.kernelDistortion(Sampler(input, eFilterMode::kNearest), {200, 150}, 4, 1).isEmpty());
}

TEST_F(LensFilterTest, OpticalCentreAndZoom)
{
    struct sCase {
        Rect extent;
        bool given;
        Vec2 centre;
        double pixelWidth;
        Vec2 expected;
        float zoom;
    } cases[] = {
        {{0, 0, 4000, 3000}, false, {}, 8000, {2000.01f, 1500.01f}, 0.5f},
        {{0, 0, 4001, 3001}, false, {}, 4001, {2000.5f, 1500.5f}, 1.0f},
        {{10, 20, 30, 41}, false, {}, 41, {25.01f, 40.5f}, 1.0f},
        // A centre given is taken as it is, at zoom 1.
        {{0, 0, 4000, 3000}, true, {1900, 1600}, 8000, {1900, 1600}, 1.0f},
    };
    for (const auto& c : cases) {
        LensFilter f;
        Configure(f, Image::Constant({0.5f, 0.5f, 0.5f, 1}).imageByCroppingToRect(c.extent), 4, true, c.pixelWidth);
        if (c.given)
            f.setValue("inputCenter", c.centre);
        const Image out = f.outputImage();
        const sNode* pass = out.node() ? FindKernel(*out.node(), "lgLensVignetting") : nullptr;
        ASSERT_NE(pass, nullptr);
        const Vec2 C = std::get<Vec2>(pass->args[2]);
        EXPECT_FLOAT_EQ(C.x, c.expected.x) << c.extent.width;
        EXPECT_FLOAT_EQ(C.y, c.expected.y) << c.extent.width;
        EXPECT_FLOAT_EQ(std::get<float>(pass->args[4]), c.zoom);
        EXPECT_FLOAT_EQ(std::get<float>(pass->args[3]), 40.0f / c.zoom);
    }
}

TEST_F(LensFilterTest, NodeMapRegions)
{
    // 4 x 3 nodes 10 pixels apart; dx = column + row / 10 (right), dy = 2 - row (down).
    const int W = 4, H = 3;
    std::vector<float> map(size_t(W) * H * 4, 0.0f);
    for (int r = 0; r < H; ++r)
        for (int c = 0; c < W; ++c) {
            map[(size_t(r) * W + size_t(c)) * 4] = float(c) + float(r) / 10;
            map[(size_t(r) * W + size_t(c)) * 4 + 1] = float(2 - r);
        }
    // (5, 5)..(25, 15) at zoom 1: columns 0 to 3, rows rTop 3 - 2 - 1 = 0 and rBottom 3 - 0 - 1 = 2.
    // top = max -(dy) over columns 0..2 of row 0 = -2; bottom = min -(dy) of row 2 = 0;
    // left = min dx of column 0, rows 0..1 = 0; right = max dx of column 3, rows 0..1 = 3.1.
    const Rect r = LensFilter::wtxRegionOfDist(map, W, H, 0, 0, 1, 10, {5, 5, 20, 10});
    EXPECT_DOUBLE_EQ(r.x, 5);
    EXPECT_DOUBLE_EQ(r.y, 5);
    EXPECT_NEAR(r.width, 20 + 3.1, 1e-6);
    EXPECT_DOUBLE_EQ(r.height, 10 - 2);
    // At zoom 0.5 the nodes are 5 pixels apart and the displacements half as large.
    const Rect half = LensFilter::wtxRegionOfDist(map, W, H, 0, 0, 0.5, 10, {2.5, 2.5, 10, 5});
    EXPECT_NEAR(half.width, 10 + 1.55, 1e-6);
    EXPECT_DOUBLE_EQ(half.height, 5 - 1);
    // Beyond the last node column and row: less than one node of either, so nothing.
    EXPECT_TRUE(LensFilter::wtxRegionOfDist(map, W, H, 0, 0, 1, 10, {40, 25, 5, 5}).IsEmpty());
    EXPECT_TRUE(LensFilter::wtxRegionOfDist(map, W, H, 0, 0, 1, 10, {5, 5, 20, 10}).IsFinite());
    // A map too short for its size gives nothing rather than a read past it.
    EXPECT_TRUE(LensFilter::wtxRegionOfDist(std::vector<float>(8), W, H, 0, 0, 1, 10, {5, 5, 20, 10}).IsEmpty());
}

TEST_F(LensFilterTest, RadialSourceBounds)
{
    // Every displacement 2 pixels outwards, but 7 in the last entry; the factor 1.01 (DNG).
    const std::vector<float> table = lensgpu::RadialTable(
        [](int k) { return k == 4095 ? Vec4{1.02f, 1.03f, 1.04f, 0} : Vec4{1.0f, 2.0f, 1.0f, 0}; });
    const Vec2 C{100, 100};
    // A rectangle right of the centre: x reaches 2 further right (2 x 2 - 2 = 2), the edges
    // along x by their outward moves, 3 pixels more on every side.
    const Rect r = LensFilter::RadialSourceBounds(table, C, 1, 1, false, {150, 90, 20, 20});
    EXPECT_NEAR(r.MaxX(), 170 + 2 + 3, 1e-9);
    EXPECT_NEAR(r.x, 152 - 3, 1e-9);  // the left edge, too, reads 2 further out
    EXPECT_TRUE(r.IsFinite());
    // Far from the centre the table's last entry holds (the index is kept at 4095, not
    // wrapped into another row).
    const Rect far = LensFilter::RadialSourceBounds(table, C, 1, 1, true, {5000, 100, 10, 10});
    EXPECT_NEAR(far.MaxX(), 100 + 4910 * 1.04 + 3, 0.1);
    EXPECT_EQ(LensFilter::RadialEntry(table, 5000, 1), 1.03f);
    EXPECT_EQ(LensFilter::RadialEntry(table, -3, 1), 2.0f);
    // A corner at the centre has no direction: it stays, and nothing is infinite or NaN.
    const Rect at = LensFilter::RadialSourceBounds(table, C, 1, 1, false, {100, 100, 8, 8});
    EXPECT_TRUE(at.IsFinite());
    EXPECT_FALSE(at.IsEmpty());
}

TEST_F(LensFilterTest, EveryPassOnPoclEqualsItsTwin)
{
    const uint32_t w = 48, h = 36;
    const std::vector<float> px = Chart(w, h);
    const Image input = Image::FromBitmap(px.data(), size_t(w) * 16, w, h, ePixelFormat::kRGBAf, nullptr);
    // The node map of a tilted lens grid for the map passes.
    std::shared_ptr<sRawDescription> description;
    auto lens = lenstest::MakeCorrection(lenstest::eModel::kTiltShift, 7, description);
    const auto model = lens->GetModel();
    const CLensCorrection grid(lenstest::kGeometrySensor, model->lens.get(), 7, w, h, 0, 1);
    ASSERT_NE(grid.GetGrid(), nullptr);
    const std::vector<float> nodes = lensgpu::NodeMap(*grid.GetGrid(), 7, 6, 40, false);
    const std::vector<float> chromatic = lensgpu::NodeMap(*grid.GetGrid(), 7, 6, 40, true);
    struct sCase {
        const char* name;
        std::function<Image(LensFilter&)> make;
    } cases[] = {
        {"centre fall-off", [&](LensFilter& f) { Configure(f, input, 4, true, w); return f.outputImage(); }},
        {"centre aberration", [&](LensFilter& f) { Configure(f, input, 5, true, w); return f.outputImage(); }},
        {"centre distortion", [&](LensFilter& f) { Configure(f, input, 2, true, w); return f.outputImage(); }},
        {"centre cubic and Lanczos-4",
         [&](LensFilter& f) {
             Configure(f, input, 2, true, w);
             const Image cubic = f.kernelDistortion(Sampler(input, eFilterMode::kNearest), {20, 17}, 2, 1);
             return f.kernelDistortion(Sampler(cubic, eFilterMode::kNearest), {20, 17}, 4, 1);
         }},
        {"DNG",
         [&](LensFilter& f) {
             Configure(f, input, 7, true, w);
             f.setValue("inputUseDNG", 1.0);
             const std::vector<float> warp = lensgpu::RadialTable([](int k) {
                 const float t = float(k) / 4096;
                 return Vec4{1 + 0.03f * t * t, 1 + 0.02f * t * t, 1 + 0.01f * t * t, 0};
             });
             f.setValue("inputData", lensgpu::DataImage(warp, 64, 64));
             f.setValue("inputDataMap", warp);
             f.setValue("inputPixelSize", 4096 / 30.0);
             return f.outputImage();
         }},
        {"map passes of a lens grid",
         [&](LensFilter& f) {
             Configure(f, input, 7, false, w);
             f.setValue("InputMapWidth", 7.0);
             f.setValue("InputMapHeight", 6.0);
             f.setValue("inputScaleFactor", 8.0);
             f.setValue("inputData", lensgpu::DataImage(nodes, 7, 6));
             f.setValue("inputCA", lensgpu::DataImage(chromatic, 7, 6));
             f.setValue("inputDataMap", nodes);
             return f.outputImage();
         }},
        {"map fall-off and linear distortion",
         [&](LensFilter& f) {
             lgtest::ScopedKeys keys{{"PrevLensLinear", 1}};
             Configure(f, input, 6, false, w);
             return f.outputImage();
         }},
        {"centre given, upside down", [&](LensFilter& f) {
             Configure(f, input, 7, true, w);
             f.setValue("inputCenter", Vec2{22, 15});
             return f.outputImage();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LensFilter filter;
        const Image out = c.make(filter);
        ASSERT_FALSE(out.isEmpty());
        bool usedGpu = false;
        const std::vector<float> onGpu = RenderFloats(out, {0, 0, double(w), double(h)}, true, &usedGpu);
        EXPECT_TRUE(usedGpu);
        const std::vector<float> onCpu = RenderFloats(out, {0, 0, double(w), double(h)}, false);
        double changed = 0;
        for (size_t i = 0; i < onGpu.size(); ++i) {
            ASSERT_NEAR(onGpu[i], onCpu[i], 1e-5) << " at " << i;
            changed = std::max(changed, double(std::fabs(onCpu[i] - px[i])));
        }
        EXPECT_GT(changed, 0.01);  // the pass did something
    }
    lenstest::ForgetLenses();
}

// The DNG pass of a warp opcode against the CPU's aberration resampler of the same opcode.
TEST_F(LensFilterTest, DngPassAgreesWithTheCpuResampler)
{
    const uint32_t w = 192, h = 144;
    auto chart = lenstest::Chart(w, h, 3, 40);
    const std::vector<sDngOpcode> opcodes = {lenstest::WarpOpcode(
        {{1.0006, 0.012, 0.002, 0, 0, 0}, {1, 0.01, 0.002, 0, 0, 0}, {0.9994, 0.008, 0.002, 0, 0, 0}})};
    CCorrectChromaticAberration engine(lenstest::kGeometrySensor, nullptr, 3, 1, int32_t(w), 6e-6, int32_t(h), opcodes);
    ASSERT_TRUE(engine.IsWarpModel());
    CBufferedImage cpu(w, h, 3);
    const CXRect all(0, 0, int32_t(w), int32_t(h));
    ASSERT_TRUE(engine.CorrectRgbImage(*chart, all, cpu, all));

    float pixelSize = 0;
    const std::vector<float> table = lensgpu::WarpTable(engine, pixelSize);
    std::vector<float> px(size_t(w) * h * 4);
    for (size_t i = 0; i < size_t(w) * h; ++i) {
        for (size_t c = 0; c < 3; ++c)
            px[i * 4 + c] = chart->fData[i * 3 + c] / 65535.0f;
        px[i * 4 + 3] = 1;
    }
    LensFilter filter;
    filter.setValue("inputImage", Image::FromBitmap(px.data(), size_t(w) * 16, w, h, ePixelFormat::kRGBAf, nullptr));
    filter.setValue("inputCorrection", 3.0);
    filter.setValue("inputUseDNG", 1.0);
    filter.setValue("inputPixelWidth", double(w));
    filter.setValue("inputPixelSize", double(pixelSize));
    filter.setValue("inputData", lensgpu::DataImage(table, 64, 64));
    filter.setValue("inputDataMap", table);
    // The CPU's centre in y-down pixels, as a centre given: pixel centres sit at + 0.5.
    const CTemplatePoint<double> c = engine.GetCentre();
    filter.setValue("inputCenter", Vec2{float(c.x + 0.5), float(c.y + 0.5)});
    const Image out = filter.outputImage();
    ASSERT_EQ(LensPasses(out), std::vector<std::string>{"lgLensDng"});
    for (bool gpu : {true, false}) {
        const std::vector<float> rendered = RenderFloats(out, {0, 0, double(w), double(h)}, gpu);
        std::vector<uint16_t> rgb(size_t(w) * h * 3);
        for (size_t i = 0; i < size_t(w) * h; ++i)
            for (size_t k = 0; k < 3; ++k)
                rgb[i * 3 + k] = uint16_t(std::lround(std::clamp(rendered[i * 4 + k], 0.0f, 1.0f) * 65535));
        // The edges read black beyond the image on the GPU and the held edge on the CPU.
        const double psnr = lenstest::Psnr(rgb.data(), cpu.fData, int32_t(w), 3, CXRect(8, 8, int32_t(w) - 8, int32_t(h) - 8));
        EXPECT_GE(psnr, 40.0) << (gpu ? "pocl" : "twins");
        // And the correction is not nothing: the chart itself is farther away.
        EXPECT_LT(lenstest::Psnr(chart->fData, cpu.fData, int32_t(w), 3, CXRect(8, 8, int32_t(w) - 8, int32_t(h) - 8)),
                  psnr - 3);
    }
}

// With a centre given the image is corrected upside down and turned back: the result stands
// as the input does, whichever passes ran, and equals the correction about the same centre
// found from the extent.
TEST_F(LensFilterTest, CentreGivenGivesTheImageTheRightWayUp)
{
    const uint32_t w = 40, h = 30;
    const std::vector<float> px = Chart(w, h);
    const Image input = Image::FromBitmap(px.data(), size_t(w) * 16, w, h, ePixelFormat::kRGBAf, nullptr);
    for (int flags : {2, 6, 7}) {
        SCOPED_TRACE(flags);
        LensFilter given, found;
        Configure(given, input, flags, true, w);
        Configure(found, input, flags, true, w);
        // y-down (20, 15) is the extent's centre, which the other finds as (20.01, 15.01).
        given.setValue("inputCenter", Vec2{20, 15});
        const std::vector<float> a = RenderFloats(given.outputImage(), {0, 0, double(w), double(h)}, false);
        const std::vector<float> b = RenderFloats(found.outputImage(), {0, 0, double(w), double(h)}, false);
        double largest = 0, flipped = 0;
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                for (uint32_t k = 0; k < 3; ++k) {
                    const size_t i = (size_t(y) * w + x) * 4 + k, j = (size_t(h - 1 - y) * w + x) * 4 + k;
                    largest = std::max(largest, double(std::fabs(a[i] - b[i])));
                    flipped = std::max(flipped, double(std::fabs(a[i] - b[j])));
                }
        EXPECT_LT(largest, 0.01);
        EXPECT_GT(flipped, 0.1);
    }
}
