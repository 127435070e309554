/*
 * Runs the CPU grey noise reduction for both sensors on small synthetic images and checks samples,
 * thresholds, margins, log lines, files, progress and cancelling. MakePass builds a pass and sets
 * it up, then RunOutOfPlace takes the destination from the margins of that pass, so a scene must
 * be larger than twice the margin on both axes. On flat input the expected sample is the source
 * less the black level. Debug keys and the log are shared state: keys are set by scoped objects,
 * and the log is cleared before a run whose lines are looked for. The last part renders a scene of
 * known truth and measures noise gain, edge width and line contrast against it.
 */
#include "processing/noise/GrayNoiseReduction.h"

#include "core/foundation/Progress.h"
#include "image/NoiseTestSupport.h"
#include "support/Files.h"
#include "support/TestLog.h"
#include "platform/paths/Paths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

namespace {

// Failure messages print these as numbers, 0 for CCD and 1 for CMOS.
enum eSensor { kCcd, kCmos };

// Returns a pass that is ready to run. The fixed 10, 1, 1 are the integration time and gains that
// the GrayLog test reads back from the log. The progress object stays with the caller and has to
// outlive the pass.
std::unique_ptr<CGrayNoiseReduction> MakePass(eSensor sensor, int32_t black, double noise, int32_t bias = 0,
                                              CTaskQueues* progress = nullptr, bool simd = false)
{
    std::unique_ptr<CGrayNoiseReduction> pass;
    if (sensor == kCcd)
        pass = std::make_unique<CGrayNoiseReductionCcd>(black, bias, true, nullptr, false, noise, 10, 1, 1, progress,
                                                        simd);
    else
        pass = std::make_unique<CGrayNoiseReductionCmos>(black, bias, true, nullptr, false, noise, 10, 1, 1, progress,
                                                         simd);
    // The thresholds that the tests read are worked out here and not by the constructor, so a
    // kernel size or flag changed afterwards does not pass through set-up again.
    pass->SetupParameters(0.0);
    return pass;
}

// A one-channel image with the margins of a pass around its destination.
struct sScene {
    int32_t width;
    int32_t height;
    std::vector<uint16_t> samples;
    // Rows are packed, so the width is also the stride. There is no range check.
    uint16_t& At(int32_t x, int32_t y) { return samples[size_t(y) * size_t(width) + size_t(x)]; }
};

// Runs the pass out of place over the whole scene; the destination is the scene less the
// margins, filled with `fill` before the run.
std::vector<uint16_t> RunOutOfPlace(CGrayNoiseReduction& pass, sScene& scene, int32_t* result = nullptr,
                                    uint16_t fill = 0xBEEF)
{
    const CXRect src(0, 0, scene.width, scene.height);
    // Right and bottom are exclusive: a 40x40 scene with margins of 17 leaves columns and rows 17
    // to 22, a 6x6 output.
    const CXRect dst(pass.fMarginX, pass.fMarginY, scene.width - pass.fMarginX, scene.height - pass.fMarginY);
    std::vector<uint16_t> out(size_t(dst.right - dst.left) * size_t(dst.bottom - dst.top), fill);
    const int32_t r = pass.Run(scene.samples.data(), src, scene.width, out.data(), dst, dst.right - dst.left);
    // The result is optional because some tests look only at the samples.
    if (result != nullptr)
        *result = r;
    return out;
}

sScene Flat(int32_t width, int32_t height, uint16_t value)
{
    return sScene{width, height, std::vector<uint16_t>(size_t(width) * size_t(height), value)};
}

TEST(GrayNoiseReduction, FlatImageGivesValueLessBlack)
{
    for (eSensor sensor : {kCcd, kCmos}) {
        auto pass = MakePass(sensor, 100, 20);
        // All differences are zero here, so any averaging returns the level itself: 1234 - 100 =
        // 1134.
        sScene scene = Flat(60, 50, 1234);
        int32_t ok = 0;
        std::vector<uint16_t> out = RunOutOfPlace(*pass, scene, &ok);
        EXPECT_EQ(ok, 1) << sensor;
        EXPECT_EQ(out, std::vector<uint16_t>(out.size(), 1134)) << sensor;
    }
}

TEST(GrayNoiseReduction, LoneOutlierKeepsItsValueLessBlack)
{
    for (eSensor sensor : {kCcd, kCmos}) {
        auto pass = MakePass(sensor, 100, 20);
        sScene scene = Flat(60, 60, 1000);
        // A single pixel 8000 above its surroundings finds no similar neighbour, so it must come
        // through unfiltered: 9000 - 100 = 8900.
        scene.At(30, 30) = 9000;
        std::vector<uint16_t> out = RunOutOfPlace(*pass, scene);
        const int32_t w = 60 - 2 * pass->fMarginX;
        // The output starts at the margin, so scene pixel (30, 30) is found at 30 less the margin
        // on each axis.
        EXPECT_EQ(out[size_t(30 - pass->fMarginY) * size_t(w) + size_t(30 - pass->fMarginX)], 8900) << sensor;
        // Its neighbours reject it: their pair sums hold it, so only far pixels match them,
        // and those are flat.
        EXPECT_EQ(out[size_t(10) * size_t(w) + size_t(3)], 900) << sensor;
    }
}

TEST(GrayNoiseReduction, ThresholdsStayInsideTheirLimits)
{
    // The range runs from no noise at all to 1e300, which no integer type could hold, so the
    // limits are pressed from both ends.
    for (double noise : {0.0, 0.1, 1.0, 30.0, 500.0, 1e6, 1e300}) {
        for (int32_t bias : {-10, -3, 0, 4, 9}) {
            CGrayNoiseReductionCcd pass(0, bias, true, nullptr, false, noise, 10, 1, 1, nullptr, false);
            // Fixing the kernel before set-up keeps the size the same for the whole range of noise
            // levels.
            pass.SetKernelSizeX(16);
            pass.SetKernelSizeY(16);
            pass.SetupParameters(0);
            EXPECT_GE(pass.fChannelThr, 2) << noise << " " << bias;
            EXPECT_LE(pass.fChannelThr, 8192) << noise << " " << bias;
            EXPECT_GE(pass.fPatternThr2, 2) << noise << " " << bias;
            EXPECT_LE(pass.fPatternThr2, 8192) << noise << " " << bias;
            // Luminance shares the upper limit of 8192 but may drop to 0, unlike the other two,
            // which stop at 2.
            EXPECT_LE(pass.fLumaThr, 8192) << noise << " " << bias;
            EXPECT_GE(pass.fLumaThr, 0) << noise << " " << bias;
        }
    }
    // N = 10, B = 0, kernel 16: pattern 5, channel 30, luminance 40.
    auto pass = MakePass(kCcd, 0, 10);
    EXPECT_EQ(pass->fKernelSizeX, 16);
    // The thresholds are members of the sensor classes, so a cast is needed; it is valid because
    // MakePass was asked for that sensor.
    auto* ccd = static_cast<CGrayNoiseReductionCcd*>(pass.get());
    EXPECT_EQ(ccd->fPatternThr2, 5);
    EXPECT_EQ(ccd->fChannelThr, 30);
    EXPECT_EQ(ccd->fLumaThr, 40);
    // CMOS, N = 10: refLevel 29, lum 1: 29 * 32 * 50 / 65536.
    auto cmos = MakePass(kCmos, 0, 10);
    // The expected factor is 46400 / 65536, about 0.708.
    EXPECT_NEAR(static_cast<CGrayNoiseReductionCmos*>(cmos.get())->fLumaSqrtFactor, 29.0 * 32 * 50 / 65536, 1e-12);
    // A noise level far above the cap uses maxrefLevel 128.
    auto capped = MakePass(kCmos, 0, 1000);
    // With the reference level held at 128 the factor is 204800 / 65536 = 3.125, however high the
    // noise level goes.
    EXPECT_NEAR(static_cast<CGrayNoiseReductionCmos*>(capped.get())->fLumaSqrtFactor, 128.0 * 32 * 50 / 65536, 1e-12);
}

TEST(GrayNoiseReduction, KernelSizesAndMargins)
{
    struct sCase {
        const char* name;
        double forced;
        bool simd;
        int32_t kernel;
    } cases[] = {
        {"odd becomes even", 11, false, 10},
        {"simd makes 8 sixteen", 8, true, 16},
        {"simd cuts to a multiple of 16", 40, true, 32},
    };
    for (const sCase& c : cases) {
        // The key must be set before the pass is built: the sizes and margins are checked straight
        // after construction, with no set-up call.
        lgtest::ScopedDebugKey force("ForceNRKernelSize", c.forced);
        CGrayNoiseReductionCcd pass(0, 0, true, nullptr, false, 10, 10, 1, 1, nullptr, c.simd);
        EXPECT_EQ(pass.fKernelSizeX, c.kernel) << c.name;
        EXPECT_EQ(pass.fKernelSizeY, c.kernel) << c.name;
        EXPECT_EQ(pass.fMarginX, c.kernel + 1) << c.name;
        const CXRect source = pass.GetSourceRect(CXRect(100, 200, 300, 400));
        // The source rectangle is the destination grown by kernel + 1 on each side; kernel 10
        // turns (100, 200, 300, 400) into (89, 189, 311, 411).
        EXPECT_EQ(source, CXRect(100 - c.kernel - 1, 200 - c.kernel - 1, 300 + c.kernel + 1, 400 + c.kernel + 1))
            << c.name;
    }
    CGrayNoiseReductionCcd oneDim(0, 0, true, nullptr, true, 10, 10, 1, 1, nullptr, false);
    // Setting the kernel size also renews the margin, here 8 + 1.
    oneDim.SetKernelSizeX(8);
    EXPECT_EQ(oneDim.fMarginX, 9);
    lgtest::ScopedDebugKey extra("GrayNRExtraMargin", 3);
    // The key takes the place of the usual one pixel, so the margin is 8 + 3 = 11 and not 12. It
    // is read when the size is set, which is why the key comes first.
    oneDim.SetKernelSizeY(8);
    EXPECT_EQ(oneDim.fMarginY, 11);
}

TEST(GrayNoiseReduction, MarginsBelowTheKernelAreRefused)
{
    for (const char* key : {"NrForceMarginSizeX", "NrForceMarginSizeY"}) {
        // One axis at a time gets a margin of 4, too small for kernel 16, so each axis has to be
        // checked by the pass itself.
        lgtest::ScopedDebugKey force(key, 4);
        auto pass = MakePass(kCcd, 0, 10);
        sScene scene = Flat(60, 60, 500);
        gDebugManager->ClearLogLines();
        int32_t ok = 1;
        std::vector<uint16_t> out = RunOutOfPlace(*pass, scene, &ok);
        EXPECT_EQ(ok, 0) << key;
        EXPECT_TRUE(lgtest::LogContains("leave no room for kernel 16 16")) << key;
        // A refused run must not have written anything, so the whole destination still holds its
        // fill.
        EXPECT_EQ(out, std::vector<uint16_t>(out.size(), 0xBEEF)) << key;
    }
}

TEST(GrayNoiseReduction, BadBuffersAreRefusedWithTheRunLine)
{
    struct sCase {
        eSensor sensor;
        // The two sensors word the line differently, with and without brackets after Run, so the
        // text is matched for each.
        const char* line;
    } cases[] = {{kCcd, "CGrayNoiseReductionCcd::Run(): Image Buffer allocation failure!"},
                 {kCmos, "CGrayNoiseReductionCmos::Run: Image Buffer allocation failure!"}};
    for (const sCase& c : cases) {
        auto pass = MakePass(c.sensor, 0, 10);
        std::vector<uint16_t> dst(64 * 64, 7);
        // Cleared for each sensor so that a line left by an earlier run cannot satisfy the check.
        gDebugManager->ClearLogLines();
        EXPECT_EQ(pass->Run(nullptr, CXRect(0, 0, 64, 64), 64, dst.data(), CXRect(0, 0, 30, 30), 30), 0);
        EXPECT_TRUE(lgtest::LogContains(c.line));
        std::vector<uint16_t> src(64 * 64, 5);
        // A source rectangle wider than its stride.
        EXPECT_EQ(pass->Run(src.data(), CXRect(0, 0, 65, 64), 64, dst.data(), CXRect(0, 0, 30, 30), 30), 0);
        // Checked after both refusals, the null source and the narrow stride, so neither may touch
        // the destination.
        EXPECT_EQ(dst, std::vector<uint16_t>(64 * 64, 7));
    }
}

TEST(GrayNoiseReduction, CmosWithoutWeightedLuminanceWritesSourceLessBlack)
{
    auto pass = MakePass(kCmos, 100, 20);
    // Switched off after set-up. The pass then does no averaging and the noisy samples come out as
    // they went in, less black.
    pass->fUseWeightedLum = false;
    sScene scene = Flat(50, 50, 0);
    std::mt19937 rng(5);
    for (uint16_t& s : scene.samples)
        s = uint16_t(rng() % 4000);
    int32_t ok = 0;
    std::vector<uint16_t> out = RunOutOfPlace(*pass, scene, &ok);
    EXPECT_EQ(ok, 1);
    const int32_t m = pass->fMarginX;
    const int32_t w = 50 - 2 * m;
    for (int32_t y = 0; y < 50 - 2 * m; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            // Samples below the black level of 100 stop at 0 instead of wrapping round: 40 gives 0
            // and 250 gives 150.
            const int32_t expected = std::max(0, int32_t(scene.At(x + m, y + m)) - 100);
            ASSERT_EQ(out[size_t(y * w + x)], expected) << x << "," << y;
        }
    }
}

TEST(GrayNoiseReduction, InPlaceAtAWiderStrideMatchesOutOfPlace)
{
    const int32_t width = 100;
    const int32_t height = 70;
    // Columns 100 to 127 of each row lie outside the image and must survive the run.
    const int32_t stride = 128;
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0, 15);
    sScene scene{width, height, std::vector<uint16_t>(size_t(width) * height)};
    for (int32_t y = 0; y < height; ++y) {
        // A step at column 50, a slope down the rows and noise make neighbouring results differ,
        // so a sample written to the wrong place would show.
        for (int32_t x = 0; x < width; ++x)
            scene.At(x, y) = uint16_t(std::lround((x < 50 ? 1000 : 3000) + 10 * y + noise(rng)));
    }
    for (eSensor sensor : {kCcd, kCmos}) {
        auto outPass = MakePass(sensor, 50, 15);
        std::vector<uint16_t> reference = RunOutOfPlace(*outPass, scene);

        std::vector<uint16_t> buffer(size_t(stride) * height, 0x5A5A);
        for (int32_t y = 0; y < height; ++y)
            std::copy_n(&scene.At(0, y), width, buffer.begin() + y * stride);
        // The run overwrites its own input, so the margins and padding have to be compared with a
        // copy.
        const std::vector<uint16_t> before = buffer;
        auto inPass = MakePass(sensor, 50, 15);
        const CXRect rect(0, 0, width, height);
        // Source and destination are the same buffer and rectangle. Equality with the reference
        // shows that rows already filtered are not taken as input for later ones.
        ASSERT_EQ(inPass->Run(buffer.data(), rect, stride, buffer.data(), rect, stride), 1);
        const int32_t m = inPass->fMarginX;
        const int32_t w = width - 2 * m;
        for (int32_t y = 0; y < height; ++y) {
            for (int32_t x = 0; x < stride; ++x) {
                // Given equal rectangles, the pass filters only what lies inside the margins and
                // leaves the frame as it was.
                const bool inner = x >= m && x < width - m && y >= m && y < height - m;
                // The reference begins at the margin and is packed to the inner width, so the
                // buffer position is shifted by the margin before it is looked up.
                const uint16_t expected = inner ? reference[size_t((y - m) * w + (x - m))] : before[size_t(y * stride + x)];
                ASSERT_EQ(buffer[size_t(y * stride + x)], expected) << sensor << " " << x << "," << y;
            }
        }
    }
}

// Cancels when asked for the n-th time.
class CCancelAfter : public CTaskQueues {
public:
    explicit CCancelAfter(int32_t n) : n_(n) {}
    // Counts each question and says yes from the n-th one on, so the answer does not go back to no
    // once the run has been cancelled.
    bool IsCancelled() override { return ++asked_ >= n_; }
    int32_t asked_ = 0;

private:
    int32_t n_;
};

TEST(GrayNoiseReduction, CancelAtRow64LeavesLaterRowsUntouched)
{
    for (eSensor sensor : {kCcd, kCmos}) {
        // Rows 32 and 64 ask; the second answer cancels.
        CCancelAfter cancel(2);
        cancel.SetTotal(1000);
        auto pass = MakePass(sensor, 0, 10, 0, &cancel);
        sScene scene = Flat(60, 140, 800);
        int32_t ok = 1;
        std::vector<uint16_t> out = RunOutOfPlace(*pass, scene, &ok);
        EXPECT_EQ(ok, 0) << sensor;
        // Rows 17 to 122 are filtered, so a run that carried on would have asked again at row 96;
        // a count of 2 shows that it stopped.
        EXPECT_EQ(cancel.asked_, 2) << sensor;
        const int32_t m = pass->fMarginY;
        const int32_t w = 60 - 2 * pass->fMarginX;
        for (int32_t y = 0; y < 140 - 2 * m; ++y) {
            // Row 64 itself is finished before the question is asked, so it holds 800 and the fill
            // starts at row 65.
            const uint16_t expected = y + m <= 64 ? 800 : 0xBEEF;
            for (int32_t x = 0; x < w; ++x)
                ASSERT_EQ(out[size_t(y * w + x)], expected) << sensor << " row " << y + m;
        }
    }
}

TEST(GrayNoiseReduction, ProgressAdvancesByRowsOver32AboveTheBase)
{
    CTaskQueues progress;
    progress.SetTotal(100);
    // The pass must add its own count to this base, not replace it.
    progress.SetProgressBase(10);
    auto pass = MakePass(kCcd, 0, 10, 0, &progress);
    sScene scene = Flat(40, 150, 800);
    int32_t ok = 0;
    RunOutOfPlace(*pass, scene, &ok);
    ASSERT_EQ(ok, 1);
    uint16_t done = 0;
    uint16_t total = 0;
    progress.ReadProgress(done, total);
    // The last row asked is 128 (rows 17 to 132): 10 + 4.
    EXPECT_EQ(done, 14);
    EXPECT_EQ(total, 100);
}

TEST(GrayNoiseReduction, GrayLogInTheLogsFolderFromLevel9)
{
    const std::string path = Paths::LogsFolder() + "/GrayLog.txt";
    std::error_code ec;
    // A log left by an earlier run would make the first check fail. The error code form does not
    // throw if removal fails.
    std::filesystem::remove(path, ec);
    {
        // One below the level that writes the log.
        lgtest::ScopedDebugKey level("LogNr", 8);
        auto pass = MakePass(kCcd, 0, 10);
        sScene scene = Flat(40, 40, 800);
        RunOutOfPlace(*pass, scene);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    {
        lgtest::ScopedDebugKey level("LogNr", 9);
        lgtest::ScopedDebugKey dark("TestDarkPixels");
        // Both sensors write to the same file, and lines of both are looked for afterwards, so the
        // second pass must add to the log and not start it again.
        for (eSensor sensor : {kCcd, kCmos}) {
            auto pass = MakePass(sensor, 0, 10);
            sScene scene = Flat(40, 40, 800);
            RunOutOfPlace(*pass, scene);
        }
    }
    // Read only after the block, when both passes have been destroyed. The expected lines that end
    // in "took " stop short of the time, which changes from run to run.
    const std::string text = lgtest::ReadFile(path);
    for (const char* line :
         {"Image FileName=Unknown File, IntegrationTime = 10.000000ms, Sensorgain=1.000000  SignShift=ON Build=Release\n",
          "NoiseLevel=      10, Scaling_channel=       1 Scaling_averages=       1\n",
          "After Gray NR: Mean=       0 SD=       0 Min=       0 Max=       0\n", "nlow=0 nZero=0\n",
          "Scalar CGrayNoiseReductionCcd of 6x6 pixels KernSize=16x16 took ",
          "Scalar CGrayNoiseReductionCmos of 6 x 6 pixels took "})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST(GrayNoiseReduction, TimingAndDumpLines)
{
    lgtest::ScopedDebugKey time("TimeNr", 2);
    lgtest::ScopedDebugKey dump("DumpNr", 3);
    gDebugManager->ClearLogLines();
    for (eSensor sensor : {kCcd, kCmos}) {
        auto pass = MakePass(sensor, 0, 10);
        // Kernel 16 has margins of 17, so 40x40 leaves the 6x6 pixels named in the log lines and
        // in the dump file names.
        sScene scene = Flat(40, 40, 800);
        RunOutOfPlace(*pass, scene);
    }
    EXPECT_TRUE(lgtest::LogContains("CGrayNoiseReductionCcd::Run() of 6x6 pixels KernSize=16 16 took "));
    EXPECT_TRUE(lgtest::LogContains("CGrayNoiseReductionCcd::ScalarLoop(6x6 pixels) took "));
    EXPECT_TRUE(lgtest::LogContains("CGrayNoiseReductionCmos::Run of 6 x 6 pixels KernSize=16 took "));
    const std::string folder = Paths::ApplicationSupportFolder() + "/TWDumpDir/";
    // The CCD and CMOS names differ in the case of their first letter, which matters on a
    // case-sensitive file system.
    EXPECT_TRUE(std::filesystem::exists(folder + "grayNrCcdW6H6.raw"));
    EXPECT_TRUE(std::filesystem::exists(folder + "GrayNrCmosW6H6.raw"));
}

// ---------------------------------------------------------------------------------------------
// A rendered grey scene with photon noise: flat patches, a gradient, fine lines and a slanted
// edge, each in a block of its own.

constexpr int32_t kBlock = 96;
// The two levels of the slanted edge. EdgeRise derives its 10 % and 90 % levels from them: 1900
// and 5100.
constexpr double kEdgeLow = 1500;
constexpr double kEdgeHigh = 5500;

// The slanted edge of the lower right block: x = 48 + (y - 48) / 8 inside the block, area
// sampled so that a pixel the edge crosses holds its covered share.
double EdgeTruth(double x, double y)
{
    double covered = 0;
    constexpr int kSub = 8;
    for (int sy = 0; sy < kSub; ++sy) {
        for (int sx = 0; sx < kSub; ++sx) {
            const double px = x + (sx + 0.5) / kSub;
            const double py = y + (sy + 0.5) / kSub;
            // Each pixel is tested at 8x8 points. At (48, 48) four of the 64 lie left of the edge,
            // so 60 / 64 is covered and the value is 1500 + 4000 * 0.9375 = 5250.
            covered += px >= 48 + (py - 48) / 8 ? 1 : 0;
        }
    }
    covered /= kSub * kSub;
    return kEdgeLow + (kEdgeHigh - kEdgeLow) * covered;
}

// The noiseless value of a scene pixel, for coordinates from 0 to 191. Upper left is flat at 2000
// and upper right at 6000; lower left holds a ramp from 1000 to 4800 above lines two pixels wide;
// lower right holds the edge.
double SceneTruth(int32_t x, int32_t y)
{
    const int32_t bx = x / kBlock;
    const int32_t by = y / kBlock;
    const int32_t lx = x % kBlock;
    const int32_t ly = y % kBlock;
    if (by == 0 && bx == 0)
        return 2000;
    if (by == 0)
        return 6000;
    if (bx == 0)
        return ly < kBlock / 2 ? 1000 + 40.0 * lx : (lx / 2) % 2 == 0 ? 3000 : 4200;
    return EdgeTruth(lx, ly);
}

// The distance over which the edge rises from 10 % to 90 %, from the profile of every row of
// the edge block binned by the signed distance of each pixel centre to the edge.
double EdgeRise(const std::function<double(int32_t, int32_t)>& image)
{
    constexpr double kBin = 0.25;
    // 48 bins of a quarter pixel cover 6 pixels on either side of the edge, with distance 0 at the
    // start of bin 24.
    constexpr int32_t kBins = 48;
    std::vector<double> sum(kBins, 0), count(kBins, 0);
    // The edge moves by an eighth of a pixel per row, so these 48 rows put 12 samples into each
    // bin. None stays empty, which the division by the count relies on.
    for (int32_t ly = 24; ly < 72; ++ly) {
        for (int32_t lx = 30; lx < 80; ++lx) {
            // The distance is taken along the row. Pixel (48, 48) is 48.5 - 48.0625 = 0.4375 right
            // of the edge and falls into bin 25.
            const double d = (lx + 0.5) - (48 + (ly + 0.5 - 48) / 8);
            const int32_t bin = int32_t(std::floor(d / kBin)) + kBins / 2;
            if (bin < 0 || bin >= kBins)
                continue;
            sum[size_t(bin)] += image(kBlock + lx, kBlock + ly);
            count[size_t(bin)] += 1;
        }
    }
    // Finds the first pair of neighbouring bins that rises through the level and interpolates
    // between them. Since a < level <= c, the divisor is above zero. Positions count from bin 0,
    // an offset that cancels when two crossings are subtracted; with no crossing the result is 0.
    auto crossing = [&](double level) {
        for (int32_t b = 0; b + 1 < kBins; ++b) {
            const double a = sum[size_t(b)] / count[size_t(b)];
            const double c = sum[size_t(b + 1)] / count[size_t(b + 1)];
            if (a < level && c >= level)
                return (b + (level - a) / (c - a)) * kBin;
        }
        return 0.0;
    };
    const double span = kEdgeHigh - kEdgeLow;
    return crossing(kEdgeLow + 0.9 * span) - crossing(kEdgeLow + 0.1 * span);
}

// Peak signal-to-noise ratio of one block against the truth, in dB for a peak of 65535. A 20 pixel
// border is left out to keep clear of the neighbouring blocks, leaving 56x56 samples. An error of
// 44.7, the photon noise at 2000, gives about 63.3 dB. An image equal to the truth would divide by
// zero.
double PatchPsnr(const std::function<double(int32_t, int32_t)>& image, int32_t x0, int32_t y0)
{
    double squares = 0;
    int32_t n = 0;
    for (int32_t y = y0 + 20; y < y0 + kBlock - 20; ++y) {
        for (int32_t x = x0 + 20; x < x0 + kBlock - 20; ++x) {
            const double e = image(x, y) - SceneTruth(x, y);
            squares += e * e;
            ++n;
        }
    }
    return 10 * std::log10(65535.0 * 65535.0 / (squares / n));
}

TEST(GrayNoiseReduction, KnownTruthSceneGainsOnFlatPatchesAndKeepsTheEdge)
{
    constexpr int32_t kSize = 2 * kBlock;
    // The noise level handed to the pass: about 2.6 times the photon noise of the brightest
    // patch (sqrt(6000) = 77).
    auto pass = MakePass(kCcd, 0, 200);
    const int32_t m = pass->fMarginX;
    // The scene sits inside a frame of the margins so that the pass covers all of it.
    sScene scene{kSize + 2 * m, kSize + 2 * m, std::vector<uint16_t>(size_t(kSize + 2 * m) * (kSize + 2 * m))};
    // A fixed seed gives the same scene on each run with the same library.
    std::mt19937 rng(2024);
    for (int32_t y = 0; y < scene.height; ++y) {
        for (int32_t x = 0; x < scene.width; ++x) {
            // Positions in the frame take the truth of the nearest scene pixel but draw noise of
            // their own.
            const int32_t sx = std::clamp(x - m, 0, kSize - 1);
            const int32_t sy = std::clamp(y - m, 0, kSize - 1);
            // The variance of a Poisson count equals its mean, so the noise grows with brightness:
            // about 45 at 2000 and 77 at 6000.
            std::poisson_distribution<int32_t> photons(SceneTruth(sx, sy));
            scene.At(x, y) = uint16_t(std::min(photons(rng), 65535));
        }
    }
    std::vector<uint16_t> out = RunOutOfPlace(*pass, scene);
    // The noisy scene includes the frame and needs the margin added, while the output already
    // starts at the scene's first pixel. With a black level of 0, both can be compared with the
    // truth directly.
    auto noisy = [&](int32_t x, int32_t y) { return double(scene.At(x + m, y + m)); };
    auto filtered = [&](int32_t x, int32_t y) { return double(out[size_t(y) * kSize + size_t(x)]); };
    auto truth = [&](int32_t x, int32_t y) { return SceneTruth(x, y); };

    for (auto [x0, y0] : {std::pair{0, 0}, std::pair{kBlock, 0}}) {
        const double gain = PatchPsnr(filtered, x0, y0) - PatchPsnr(noisy, x0, y0);
        // 6 dB means that the root mean square error is about halved.
        EXPECT_GE(gain, 6.0) << "patch at " << x0;
    }
    const double truthRise = EdgeRise(truth);
    const double filteredRise = EdgeRise(filtered);
    // Guards the ratio below: a truth profile whose crossings were not found would give no usable
    // width.
    EXPECT_GT(truthRise, 0.5);
    EXPECT_LT(filteredRise, 1.2 * truthRise) << "truth " << truthRise;

    // The fine lines (two pixels wide, 1200 apart) keep most of their contrast.
    double bright = 0, dark = 0, nBright = 0, nDark = 0;
    // Rows 148 to 187 lie in the lower half of the lower left block, kept four pixels away from
    // the ramp and from the scene's border.
    for (int32_t y = kBlock + kBlock / 2 + 4; y < 2 * kBlock - 4; ++y) {
        for (int32_t x = 4; x < kBlock - 4; ++x) {
            // 4000 separates the two line levels, 3000 and 4200. The truth does the sorting, so
            // noise cannot move a pixel into the other group.
            if (SceneTruth(x, y) > 4000) {
                bright += filtered(x, y);
                ++nBright;
            } else {
                dark += filtered(x, y);
                ++nDark;
            }
        }
    }
    // At least 960 of the 1200 between the lines must remain; averaging across them would pull the
    // two means together.
    EXPECT_GT(bright / nBright - dark / nDark, 0.8 * 1200);
}

}  // namespace
