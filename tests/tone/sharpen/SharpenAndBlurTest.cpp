// The line sharpener: its edge cases as one table, the radius-to-sigma mapping, the
// luminance blur against two OpenCV passes of the same kernel, the chroma round trip, known
// truths on rendered images (a slanted edge, a flat noisy patch, colour noise), the settings
// taken from an image correction and the image data, and refused or clamped input.
#include "processing/tone/sharpen/SharpenAndBlur.h"

#include "core/foundation/DebugManager.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageDescription.h"
#include "processing/core/ColorManager.h"
#include "processing/core/ImageData.h"
#include "support/TestLog.h"
#include "SharpenSupport.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace {

using Image = std::vector<uint16_t>;  // interleaved RGB rows

/// The sharpened image; every row written.
Image Sharpen(CSharpenAndBlur& s, const Image& in, int width, int height, std::vector<int>* writtenOnCall = nullptr)
{
    Image out(in.size());
    EXPECT_EQ(sharpentest::SharpenRows(s, in.data(), out.data(), width, height, writtenOnCall), height);
    return out;
}

/// width x height RGB pixels uniform in lo .. lo + span - 1.
Image Random(int width, int height, uint32_t seed, uint32_t lo, uint32_t span)
{
    std::mt19937 rng(seed);
    Image image(size_t(width) * height * 3);
    for (uint16_t& v : image)
        v = uint16_t(lo + rng() % span);
    return image;
}

Image Flat(int width, int height, uint16_t r, uint16_t g, uint16_t b)
{
    Image image(size_t(width) * height * 3);
    for (size_t i = 0; i < image.size(); i += 3) {
        image[i] = r;
        image[i + 1] = g;
        image[i + 2] = b;
    }
    return image;
}

/// A grey edge between two levels along a line tilted by 5 degrees, its profile a Gaussian
/// blur of sigma 1.5 pixels (an error function), sampled at the pixel centres.
Image SlantedEdge(int width, int height, double low, double high)
{
    Image image(size_t(width) * height * 3);
    const double slope = std::tan(5.0 * M_PI / 180);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const double d = (x + 0.5 - width / 2.0) - (y + 0.5 - height / 2.0) * slope;
            const double v = low + (high - low) * 0.5 * (1 + std::erf(d / (1.5 * std::sqrt(2.0))));
            for (int c = 0; c < 3; ++c)
                image[(size_t(y) * width + x) * 3 + c] = uint16_t(std::lround(v));
        }
    return image;
}

/// The mean 10-90 % width of the edge across the middle rows, measured on the green channel
/// between the two plateaus.
double EdgeWidth(const Image& image, int width, int height, double low, double high)
{
    double total = 0;
    int rows = 0;
    for (int y = height / 4; y < 3 * height / 4; ++y) {
        auto crossing = [&](double level) {
            for (int x = 1; x < width; ++x) {
                const double a = image[(size_t(y) * width + x - 1) * 3 + 1], b = image[(size_t(y) * width + x) * 3 + 1];
                if (a < level && b >= level)
                    return x - 1 + (level - a) / (b - a);
            }
            return -1.0;
        };
        const double x10 = crossing(low + 0.1 * (high - low)), x90 = crossing(low + 0.9 * (high - low));
        if (x10 < 0 || x90 < 0)
            continue;
        total += x90 - x10;
        ++rows;
    }
    return rows > 0 ? total / rows : -1;
}

/// Exposes what the vertical pass leaves for each output row: the blurred luminance, and in
/// chroma mode every channel.
class CProbe : public CSharpenAndBlur {
public:
    using CSharpenAndBlur::CSharpenAndBlur;
    void VerticalPass() override
    {
        CSharpenAndBlur::VerticalPass();
        for (int32_t x = 0; x < Width; ++x)
            blurred.push_back(OutRow[size_t(x * Channels)]);
        all.insert(all.end(), OutRow.begin(), OutRow.begin() + Width * Channels);
    }
    std::vector<uint16_t> blurred;
    std::vector<uint16_t> all;
};

/// The two passes written out in integers: per channel the separable blur of the converted
/// rows (edges repeated), each pass's sum divided by its kernel's sum, truncating.
std::vector<uint16_t> IntegerBlur(const CSharpenAndBlur& s, const Image& in, int w, int h)
{
    const int ch = s.GetChannels(), taps = s.GetTaps(), hw = s.GetHalfWidth();
    const size_t n = size_t(w) * h;
    std::vector<uint16_t> converted(n * size_t(ch)), plane(n);
    if (ch == 3) {
        CColorManager::SplitLumaChroma(in.data(), converted.data(), plane.data(), n);
    } else {
        for (size_t i = 0; i < n; ++i) {
            const uint16_t* p = &in[i * 3];
            converted[i] = uint16_t((299 * p[0] + 587 * p[1] + 114 * p[2]) / 1000);
        }
    }
    for (size_t i = 0; i < n; ++i)
        converted[i * size_t(ch)] = std::min<uint16_t>(converted[i * size_t(ch)], 16383);
    std::vector<uint16_t> across(converted.size()), out(converted.size());
    auto kernelOf = [&](int c) { return c == 0 ? s.GetLumaKernel() : s.GetChromaKernel(); };
    auto sumOf = [&](int c) { return c == 0 ? s.GetLumaSum() : s.GetChromaSum(); };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < ch; ++c) {
                uint64_t sum = 0;
                for (int k = 0; k < taps; ++k) {
                    const int xx = std::clamp(x + k - hw, 0, w - 1);
                    sum += uint64_t(converted[(size_t(y) * w + xx) * ch + c]) * kernelOf(c)[size_t(k)];
                }
                across[(size_t(y) * w + x) * ch + c] = uint16_t(sum / sumOf(c));
            }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < ch; ++c) {
                uint64_t sum = 0;
                for (int k = 0; k < taps; ++k) {
                    const int yy = std::clamp(y + k - hw, 0, h - 1);
                    sum += uint64_t(across[(size_t(yy) * w + x) * ch + c]) * kernelOf(c)[size_t(k)];
                }
                out[(size_t(y) * w + x) * ch + c] = uint16_t(sum / sumOf(c));
            }
    return out;
}

}  // namespace

TEST(SharpenAndBlur, RadiusToSigmaByScale)
{
    // r = 1: the radius at full scale, C = 1.9 at a quarter, then E = 1.7 per halving.
    const struct {
        double scale, sigma;
    } cases[] = {{1, 1.0}, {0.5, 1.45}, {0.25, 1.9}, {0.125, 3.6}};
    for (const auto& c : cases) {
        EXPECT_NEAR(CSharpenAndBlur::SharpenRadiusToSigma(1.0, c.scale), c.sigma, 1e-12) << c.scale;
        EXPECT_NEAR(CSharpenAndBlur::ScaledSharpenSigma(1.0, c.scale), c.sigma * c.scale, 1e-12) << c.scale;
    }
    // From 2.5 on the other line: C = 0.2 r + 2.1.
    EXPECT_NEAR(CSharpenAndBlur::SharpenRadiusToSigma(3.0, 0.25), 2.7, 1e-12);
}

TEST(SharpenAndBlur, EdgeCases)
{
    const int w = 16, h = 12;
    const struct {
        const char* name;
        std::function<void()> check;
    } cases[] = {
        {"amount and chroma 0 copy rows unchanged, at once",
         [&] {
             CSharpenAndBlur s(w, 0, 0, 10, 1.0, 1.0);
             const Image in = Random(w, 1, 1, 0, 16384);
             Image out(in.size(), 0);
             EXPECT_TRUE(s.ProcessLine(in, out));
             EXPECT_EQ(out, in);
         }},
        {"the first output comes on call HalfWidth + 1",
         [&] {
             for (double radius : {0.5, 1.0, 2.0, 3.0}) {
                 CSharpenAndBlur s(w, 100, 0, 10, radius, 1.0);
                 std::vector<int> calls;
                 Sharpen(s, Flat(w, h, 4000, 5000, 6000), w, h, &calls);
                 ASSERT_FALSE(calls.empty());
                 EXPECT_EQ(calls.front(), s.GetHalfWidth() + 1) << radius;
                 EXPECT_EQ(s.GetTaps(), 2 * s.GetHalfWidth() + 1);
             }
         }},
        {"a tiny sigma still gives three taps",
         [&] {
             CSharpenAndBlur s(w, 100, 0, 0, 0.1);
             EXPECT_EQ(s.GetTaps(), 3);
             EXPECT_EQ(std::vector<uint32_t>(s.GetLumaKernel().begin(), s.GetLumaKernel().end()),
                       (std::vector<uint32_t>{0, 10000, 0}));
             EXPECT_EQ(s.GetLumaSum(), 10000u);
         }},
        {"level 0 gets -100, about 0 at the dark limit, about the amount at 16383",
         [&] {
             CSharpenAndBlur s(w, 150, 0, 10, 1.0, 1.0);
             EXPECT_EQ(s.GetDarkLimit(), 640);
             EXPECT_EQ(s.GetAmountTable()[0], -100);
             EXPECT_NEAR(s.GetAmountTable()[640], 0, 2);
             EXPECT_NEAR(s.GetAmountTable()[16383], 150, 2);
         }},
        {"dark limit 0 starts at the upper branch",
         [&] {
             CSharpenAndBlur s(w, 100, 0, 0, 1.0, 1.0);
             EXPECT_EQ(s.GetAmountTable()[0], CSharpenAndBlur::AmountForLevel(0, 100, 0));
             EXPECT_NE(s.GetAmountTable()[0], -100);
             EXPECT_NEAR(s.GetAmountTable()[16383], 100, 2);
         }},
        {"details below NoiseLimit - w are not sharpened, full weight from NoiseLimit",
         [&] {
             CSharpenAndBlur s(w, 100, 20, 10, 1.0, 1.0);  // N = 1280, w = N / 4 = 320
             const auto& t = s.GetNoiseTable();
             EXPECT_EQ(t[959], 0);
             EXPECT_EQ(t[960], 0);
             EXPECT_EQ(t[1120], 127);
             EXPECT_EQ(t[1279], 254);
             EXPECT_EQ(t[1280], 255);
             CSharpenAndBlur small(w, 100, 4, 10, 1.0, 1.0);  // N = 256 < 512: w = 128
             EXPECT_EQ(small.GetNoiseTable()[127], 0);
             EXPECT_EQ(small.GetNoiseTable()[192], 127);
             EXPECT_EQ(small.GetNoiseTable()[256], 255);
         }},
        {"a noise ramp scaled by debug value 41",
         [&] {
             gDebugValues[41] = 20;
             CSharpenAndBlur s(w, 100, 20, 10, 1.0, 1.0);  // w = 320 x 20 / 10 = 640
             gDebugValues[41] = 0;
             EXPECT_EQ(s.GetNoiseTable()[639], 0);
             EXPECT_EQ(s.GetNoiseTable()[960], 127);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.check();
    }
}

TEST(SharpenAndBlur, LuminanceBlurAgreesWithOpenCv)
{
    const int w = 37, h = 23;
    const Image in = Random(w, h, 7, 0, 16384);
    for (double sigma : {0.6, 1.0, 1.7, 3.0}) {
        CProbe s(w, 100, 0, 0, sigma);
        Sharpen(s, in, w, h);
        ASSERT_EQ(s.blurred.size(), size_t(w) * h);
        // The same kernel, two separable passes in doubles, truncated after each, edges
        // repeated.
        cv::Mat y(h, w, CV_64F), kernel(1, s.GetTaps(), CV_64F), one(1, 1, CV_64F, cv::Scalar(1.0));
        for (int i = 0; i < h; ++i)
            for (int j = 0; j < w; ++j) {
                const uint16_t* p = &in[(size_t(i) * w + j) * 3];
                y.at<double>(i, j) = (299 * p[0] + 587 * p[1] + 114 * p[2]) / 1000;
            }
        for (int k = 0; k < s.GetTaps(); ++k)
            kernel.at<double>(0, k) = double(s.GetLumaKernel()[size_t(k)]) / s.GetLumaSum();
        cv::Mat across, down;
        cv::sepFilter2D(y, across, CV_64F, kernel, one, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
        cv::Mat truncated = across.clone();
        truncated.forEach<double>([](double& v, const int*) { v = std::floor(v + 1e-9); });
        cv::sepFilter2D(truncated, down, CV_64F, one, kernel.t(), cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
        int worst = 0;
        for (int i = 0; i < h; ++i)
            for (int j = 0; j < w; ++j)
                worst = std::max(worst, std::abs(int(s.blurred[size_t(i) * w + j]) -
                                                 int(std::floor(down.at<double>(i, j) + 1e-9))));
        EXPECT_LE(worst, 1) << "sigma " << sigma << ", " << s.GetTaps() << " taps";
        EXPECT_EQ(s.blurred, IntegerBlur(s, in, w, h)) << "the integers themselves, sigma " << sigma;
    }
}

TEST(SharpenAndBlur, PassesGiveTheIntegersOfTheirSums)
{
    // Bright rows (the largest sums), both modes, every kernel length; the chroma mode with
    // kernels scaled to a common sum.
    const int w = 29, h = 14;
    std::mt19937 rng(12);
    Image in(size_t(w) * h * 3);
    for (uint16_t& v : in)
        v = uint16_t(rng() % 2 ? 16383 - rng() % 64 : rng() % 16384);
    const struct {
        const char* name;
        std::function<std::unique_ptr<CProbe>()> make;
    } cases[] = {
        {"luminance, 3 taps", [&] { return std::make_unique<CProbe>(w, 100, 0, 0, 0.4); }},
        {"luminance, 9 taps", [&] { return std::make_unique<CProbe>(w, 100, 0, 0, 40.0); }},
        {"chroma, 5 and 9 taps", [&] { return std::make_unique<CProbe>(w, 40, 12); }},
        {"chroma, 3 taps", [&] { return std::make_unique<CProbe>(w, 3, 2); }},
        {"chroma sigma below the luminance's", [&] { return std::make_unique<CProbe>(w, 6, 25); }},
    };
    for (const auto& c : cases) {
        auto s = c.make();
        Sharpen(*s, in, w, h);
        EXPECT_EQ(s->all, IntegerBlur(*s, in, w, h)) << c.name << ", " << s->GetTaps() << " taps";
    }
}

TEST(SharpenAndBlur, UnblurredChromaIsTheConversionsRoundTrip)
{
    // A chroma sigma too small for any neighbour's weight: the chromaticities pass unblurred,
    // so the rows come back as the colour conversions' own round trip, which returns the
    // input within the precision of their gamma-2 tables.
    const int w = 24, h = 9;
    const Image in = Random(w, h, 3, 2000, 14384);
    CSharpenAndBlur s(w, 1, 1);  // chroma and luminance sigma 0.1
    ASSERT_EQ(s.GetChannels(), 3);
    const Image out = Sharpen(s, in, w, h);
    Image yrb(in.size()), plane(size_t(w) * h), back(in.size());
    CColorManager::SplitLumaChroma(in.data(), yrb.data(), plane.data(), size_t(w) * h);
    CColorManager::MergeLumaChroma(yrb.data(), plane.data(), back.data(), size_t(w) * h);
    EXPECT_EQ(out, back);
    int worst = 0;
    for (size_t i = 0; i < in.size(); ++i)
        worst = std::max(worst, std::abs(int(out[i]) - int(in[i])));
    EXPECT_LE(worst, 8);
}

TEST(SharpenAndBlur, SlantedEdgeNarrowsAsTheAmountRises)
{
    const int w = 64, h = 48;
    const double low = 3000, high = 11000;
    const Image edge = SlantedEdge(w, h, low, high);
    double previous = EdgeWidth(edge, w, h, low, high);
    ASSERT_GT(previous, 3.0);
    for (int amount : {50, 100, 200, 400}) {
        CSharpenAndBlur s(w, amount, 0, 10, 1.5, 1.0);
        const double width = EdgeWidth(Sharpen(s, edge, w, h), w, h, low, high);
        EXPECT_LT(width, previous - 0.05) << amount;
        previous = width;
    }
}

TEST(SharpenAndBlur, NoiseBelowTheNoiseLimitIsLeftAlone)
{
    const int w = 40, h = 30;
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> noise(-40, 40);
    Image in(size_t(w) * h * 3);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = uint16_t(7000 + noise(rng));
    CSharpenAndBlur quiet(w, 300, 20, 10, 1.0, 1.0);  // details below 960 are not sharpened
    EXPECT_EQ(Sharpen(quiet, in, w, h), in);
    CSharpenAndBlur loud(w, 300, 0, 10, 1.0, 1.0);
    EXPECT_NE(Sharpen(loud, in, w, h), in);
}

TEST(SharpenAndBlur, BlurOnlyLowersChromaNoiseAndKeepsIntensity)
{
    const int w = 48, h = 40;
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0, 400);
    Image in(size_t(w) * h * 3);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = uint16_t(std::clamp(9000 + noise(rng), 0.0, 16383.0));
    CSharpenAndBlur s(w, 20, 10);
    const Image out = Sharpen(s, in, w, h);
    const size_t n = size_t(w) * h;
    Image irbIn(in.size()), irbOut(in.size());
    CColorManager cm;
    cm.RGBToIntensityChroma(in.data(), irbIn.data(), n);
    cm.RGBToIntensityChroma(out.data(), irbOut.data(), n);
    auto variance = [&](const Image& irb, int c) {
        double sum = 0, sq = 0;
        for (size_t i = 0; i < n; ++i) {
            sum += irb[i * 3 + size_t(c)];
            sq += double(irb[i * 3 + size_t(c)]) * irb[i * 3 + size_t(c)];
        }
        return sq / n - (sum / n) * (sum / n);
    };
    for (int c : {1, 2})
        EXPECT_LT(variance(irbOut, c), 0.5 * variance(irbIn, c)) << c;
    // Each pixel keeps its intensity through the blur: within 1 of the input's own round
    // trip through the conversions, whose gamma-2 tables truncate twice (square, then square
    // root) and so lose a level or two of every pixel's intensity by themselves.
    Image yrb(in.size()), plane(n), back(in.size()), irbBack(in.size());
    CColorManager::SplitLumaChroma(in.data(), yrb.data(), plane.data(), n);
    CColorManager::MergeLumaChroma(yrb.data(), plane.data(), back.data(), n);
    cm.RGBToIntensityChroma(back.data(), irbBack.data(), n);
    int worst = 0, worstToInput = 0;
    for (size_t i = 0; i < n; ++i) {
        worst = std::max(worst, std::abs(int(irbOut[i * 3]) - int(irbBack[i * 3])));
        worstToInput = std::max(worstToInput, std::abs(int(irbOut[i * 3]) - int(irbIn[i * 3])));
    }
    EXPECT_LE(worst, 1);
    EXPECT_LE(worstToInput, 2);
}

TEST(SharpenAndBlur, SettingsFromTheCorrection)
{
    CImageCorrection correction;
    correction.ApplyUSM = true;
    correction.SetUSMAmount(120);
    correction.SetUSMDarkLimit(5);
    correction.SetUSMNoiseLimit(3);
    correction.SetUSMRadius(20);
    correction.ColorNoiseRadius = 15;
    {
        CSharpenAndBlur s(100, &correction, nullptr, 0.5);
        EXPECT_EQ(s.GetSharpenAmount(), 120);
        EXPECT_EQ(s.GetDarkLimit(), 320);
        EXPECT_EQ(s.GetNoiseLimit(), 192);
        EXPECT_DOUBLE_EQ(s.GetScale(), 0.5);
        EXPECT_DOUBLE_EQ(s.GetLumaSigma(), CSharpenAndBlur::SharpenRadiusToSigma(2.0, 0.5) * 0.5);
        EXPECT_EQ(s.GetChromaSigma(), 0) << "at half scale no colour blur";
    }
    {
        // Colour blur only when debug value 36 is 0 (it starts at 1) and scale > 0.8.
        CSharpenAndBlur s(100, &correction, nullptr, 1.0);
        EXPECT_EQ(s.GetChromaSigma(), 0);
        gDebugValues[36] = 0;
        s.Configure(100, &correction, nullptr, 1.0);
        gDebugValues[36] = 1;
        EXPECT_DOUBLE_EQ(s.GetChromaSigma(), 1.5);
        EXPECT_EQ(s.GetChannels(), 3);
    }
    {
        correction.ApplyUSM = false;
        CSharpenAndBlur s(100, &correction, nullptr, 0.1);
        EXPECT_EQ(s.GetSharpenAmount(), 0);
        EXPECT_EQ(s.GetDarkLimit(), 640);
        EXPECT_EQ(s.GetNoiseLimit(), 0);
        EXPECT_DOUBLE_EQ(s.GetLumaSigma(), 0.5) << "a reduced render's sigma is at least 0.5";
        correction.ApplyUSM = true;
    }
    {
        // The image data's output sharpening: amount 200, sigma 0.65 at 300 ppi, times the
        // scale.
        CImageDescription description;
        description.SetZoom(100);
        description.SetResolution(300);
        CImageDataMacNG data;
        data.SetCurrentDescription(&description);
        data.SetOutputSharpeningMode(1);
        CSharpenAndBlur s(100, &correction, &data, 0.5);
        EXPECT_EQ(s.GetSharpenAmount(), 200);
        EXPECT_DOUBLE_EQ(s.GetLumaSigma(), 0.65 * 0.5);
    }
}

TEST(SharpenAndBlur, PositionRecordGrowsTheAmountTowardsTheCorners)
{
    // One output row at y0 + y = 0; f = 0, so the amount at pixel x is S + ((x0 + x) / e)^2 C.
    const int w = 40, h = 5;
    const Image in = Random(w, h, 2, 3000, 9000);
    CImageCorrection plain;
    plain.ApplyUSM = true;
    plain.SetUSMAmount(100);
    plain.SetUSMRadius(10);
    CSharpenAndBlur probe(w, &plain, nullptr, 1.0);
    const int hw = probe.GetHalfWidth();
    sSharpenPosition position;
    position.HalfExtentX = 16;
    position.OriginX = -10;  // pixel 10 at the centre, pixel 26 at the half extent
    position.OriginY = -hw;  // the first output comes when hw rows are in
    position.CornerGain = 150;
    position.ExtraAmount = 20;
    CImageCorrection placed(plain);
    placed.SetSharpenGeometry(&position);
    CImageCorrection stronger(plain);
    stronger.SetUSMAmount(100 + 20 + 150);
    CImageCorrection extra(plain);
    extra.SetUSMAmount(120);
    auto firstRow = [&](CImageCorrection& c) {
        CSharpenAndBlur s(w, &c, nullptr, 1.0);
        Image out(size_t(w) * 3);
        for (int y = 0; y <= hw; ++y)
            s.ProcessLine({in.data() + size_t(y) * w * 3, size_t(w) * 3}, y == hw ? std::span<uint16_t>(out)
                                                                                  : std::span<uint16_t>());
        return out;
    };
    const Image atPosition = firstRow(placed), atCentre = firstRow(extra), atCorner = firstRow(stronger);
    ASSERT_NE(atCentre[26 * 3], atCorner[26 * 3]) << "the two amounts must tell apart";
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(atPosition[10 * 3 + size_t(c)], atCentre[10 * 3 + size_t(c)]) << c;
        EXPECT_EQ(atPosition[26 * 3 + size_t(c)], atCorner[26 * 3 + size_t(c)]) << c;
    }
    // Half extents of 0 leave no distance: no record (and neither its extra amount).
    position.HalfExtentX = 0;
    EXPECT_EQ(firstRow(placed), firstRow(plain));
    EXPECT_TRUE(lgtest::LogContains("position record without extent"));
}

TEST(SharpenAndBlur, RefusedRowsAndClampedSettings)
{
    for (int32_t width : {0, -5, CSharpenAndBlur::kMaxWidth + 1}) {
        CSharpenAndBlur s(width, 100, 0, 10, 1.0, 1.0);
        EXPECT_FALSE(s.IsValid()) << width;
        Image row(30, 1000);
        EXPECT_FALSE(s.ProcessLine(row, row)) << width;
    }
    EXPECT_TRUE(lgtest::LogContains("row width"));
    CSharpenAndBlur s(10, 100, 0, 10, 1.0, 1.0);
    Image shortRow(29, 1000), row(30, 1000), out(30);
    std::vector<float> fewAmounts(9, 0.0f);
    EXPECT_FALSE(s.ProcessLine(shortRow, out));
    EXPECT_FALSE(s.ProcessLine(row, std::span<uint16_t>(out.data(), 29)));
    EXPECT_FALSE(s.ProcessLine(row, out, fewAmounts));
    EXPECT_EQ(s.GetRowsIn(), 0) << "nothing was read";

    // Values outside their fields: limits into 16 bits, the amount into the correction's,
    // the radius into 0 .. 6553.5, a scale that is no scale taken as 1.
    CSharpenAndBlur wide(10, 100000, 2000, -3, -2.0, 0.0);
    EXPECT_EQ(wide.GetSharpenAmount(), 32767);
    EXPECT_EQ(wide.GetNoiseLimit(), 65535);
    EXPECT_EQ(wide.GetDarkLimit(), 0);
    EXPECT_DOUBLE_EQ(wide.GetScale(), 1.0);
    EXPECT_DOUBLE_EQ(wide.GetLumaSigma(), 0.0);
    CSharpenAndBlur nan(10, 100, 0, 0, std::nan(""));
    EXPECT_EQ(nan.GetTaps(), 3);

    // Samples beyond 14 bits neither wrap the sums nor leave the 14-bit range.
    CSharpenAndBlur strong(8, 400, 0, 0, 4.0);
    const Image bright = Flat(8, 6, 65535, 65535, 65535);
    for (uint16_t v : Sharpen(strong, bright, 8, 6))
        EXPECT_LE(v, 16383);
}

TEST(SharpenAndBlur, TheImageDataMakesTheRegisteredSharpener)
{
    CImageCorrection correction;
    correction.ApplyUSM = true;
    correction.SetUSMAmount(90);
    CImageDataMacNG data;
    data.SetCurrentCorrection(&correction);
    RegisterSharpener();
    std::shared_ptr<CSharpenAndBlur> s = data.NewSharpenFilter(64, nullptr, 0.5, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->GetWidth(), 64);
    EXPECT_EQ(s->GetSharpenAmount(), 90);
    EXPECT_DOUBLE_EQ(s->GetScale(), 0.5);
    SetSharpenFilterMaker(nullptr);
}
