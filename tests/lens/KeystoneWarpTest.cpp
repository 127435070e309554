// The keystone warp: an identity's exact interior and black borders, values held within
// their four nearest samples, the cached columns against a fresh evaluation at every step
// along a row, OpenCV's cubic warpPerspective with the same inverse map, the thread split
// (one row, more threads than rows, threads that cannot be started), the 8-bit form and the
// nearest-neighbour form.
#include "processing/lens/Keystone.h"

#include "core/image/BufferedImage.h"

#include "KeystoneTestSupport.h"
#include "support/DebugKeys.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Full strength at a field of view of 50 degrees.
sKeystoneParams Params(double vertical, double horizontal, double rotation = 0, double aspect = 0, bool mirror = false)
{
    return keystonetest::Params(vertical, horizontal, rotation, 50, aspect, 100, mirror);
}

std::unique_ptr<CBufferedImage> Random(uint32_t w, uint32_t h, uint32_t seed)
{
    auto image = CBufferedImage::New(w, h, 3);
    std::mt19937 random(seed);
    for (size_t i = 0; i < size_t(w) * h * 3; ++i)
        image->fData[i] = uint16_t(random());
    return image;
}

// Soft gradients and waves, far from the range ends: what a cubic reproduces well.
std::unique_ptr<CBufferedImage> Smooth(uint32_t w, uint32_t h)
{
    auto image = CBufferedImage::New(w, h, 3);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (uint32_t c = 0; c < 3; ++c) {
                const double v = 30000 + 12000 * std::sin(x * 0.03 + c) * std::cos(y * 0.021 - c) + 20 * double(x);
                image->GetPixelPtr(int32_t(x), int32_t(y))[c] = uint16_t(std::lround(v));
            }
    return image;
}

// The source area a render of the whole crop reads: its rectangle and a buffer of it whose
// outside parts repeat the image's edges.
struct sSource {
    CXRect rect;
    std::unique_ptr<CBufferedImage> buffer;
};

sSource SourceFor(const CKeystone& k, CBufferedImage& image)
{
    sSource s;
    s.rect = CXRect(k.GetInputPixelRect({0, 0, 1, 1}), CXRect(0, 0, int32_t(image.fWidth), int32_t(image.fHeight)));
    s.rect.Inset(-3, -3);
    s.buffer = image.CopyRect(s.rect, false);
    return s;
}

// The cubic through (-1, a), (0, b), (1, c), (2, d) at t, evaluated afresh.
double Cubic(double a, double b, double c, double d, double t)
{
    const double k3 = d / 6 - c / 2 + b / 2 - a / 6, k2 = a / 2 + c / 2 - b, k1 = c - d / 6 - b / 2 - a / 3;
    return ((k3 * t + k2) * t + k1) * t + b;
}

class CountingGate {
public:
    explicit CountingGate(int refuseFrom = 1 << 30)
    {
        CKeystone::SetThreadStartGate([this, refuseFrom](unsigned chunk) {
            ++fStarts;
            return int(chunk) < refuseFrom;
        });
    }
    ~CountingGate() { CKeystone::SetThreadStartGate(nullptr); }
    int Starts() const { return fStarts.load(); }

private:
    std::atomic<int> fStarts{0};
};

}  // namespace

TEST(KeystoneWarp, IdentityKeepsTheInteriorAndBlackensTheBorders)
{
    constexpr uint32_t W = 23, H = 17;
    auto image = Random(W, H, 1);
    const CKeystone k({double(W), double(H)}, 0, Params(0, 0));
    auto out = CBufferedImage::New(W, H, 3);
    k.Apply(*image, CXRect(0, 0, W, H), *out, CXRect(0, 0, W, H));
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            const bool border = x == 0 || y == 0 || x >= W - 2 || y >= H - 2;
            const uint16_t* o = out->GetPixelPtr(int32_t(x), int32_t(y));
            const uint16_t* i = image->GetPixelPtr(int32_t(x), int32_t(y));
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(o[c], border ? 0 : i[c]) << x << "," << y;
        }
    // Destination pixels whose source lies outside the source area are black.
    auto shifted = CBufferedImage::New(W, H, 3);
    k.Apply(*image, CXRect(0, 0, W, H), *shifted, CXRect(W, 0, 2 * W, H));
    for (size_t i = 0; i < size_t(W) * H * 3; ++i)
        ASSERT_EQ(shifted->fData[i], 0);
}

// Every value lies within its four nearest samples, and the cached columns give what a fresh
// 4 x 4 evaluation gives, whether the position moves along a row by one column (a mild
// keystone), two (half the destination width), back by one (mirrored) or jumps rows.
TEST(KeystoneWarp, CachedColumnsMatchAFreshEvaluationWithinTheNearestSamples)
{
    constexpr uint32_t W = 160, H = 120;
    auto image = Random(W, H, 2);
    const struct {
        const char* name;
        sKeystoneParams params;
        uint32_t widthDivisor;
    } cases[] = {
        {"mild", Params(12, -8, 0), 1},
        {"two columns a step", Params(5, 3, 0), 2},
        {"mirrored", Params(-10, 6, 0, 0, true), 1},
        {"mirrored, two a step", Params(0, 0, 3, 0, true), 2},
        {"turned and stretched", Params(30, 25, 33, 40), 1},
    };
    for (const auto& c : cases) {
        const CKeystone k({double(W), double(H)}, 1, c.params);
        sSource src = SourceFor(k, *image);
        const CXRect dst = k.GetOutputPixelRect({0, 0, 1, 1});
        const uint32_t dw = uint32_t(dst.GetWidth()) / c.widthDivisor, dh = uint32_t(dst.GetHeight());
        auto out = CBufferedImage::New(dw, dh, 3);
        k.Apply(*src.buffer, src.rect, *out, dst, 1);
        const double stepX = double(dst.GetWidth()) / dw;
        int checked = 0;
        for (uint32_t i = 0; i < dh; ++i)
            for (uint32_t j = 0; j < dw; ++j) {
                const tKeyPoint s = keystonetest::SourceOf(k, dst.left + j * stepX, dst.top + double(i));
                const double sx = s.x, sy = s.y;
                const double x0 = std::floor(sx), y0 = std::floor(sy);
                // Positions a rounding away from a sample boundary could go either way.
                if (sx - x0 < 1e-7 || x0 + 1 - sx < 1e-7 || sy - y0 < 1e-7 || y0 + 1 - sy < 1e-7)
                    continue;
                const uint16_t* o = out->GetPixelPtr(int32_t(j), int32_t(i));
                // Samples with the cubic's neighbours in the source area, inside the image.
                if (x0 < std::max(src.rect.left + 1, 0) || y0 < std::max(src.rect.top + 1, 0) ||
                    x0 >= std::min<int32_t>(src.rect.right - 2, W) || y0 >= std::min<int32_t>(src.rect.bottom - 2, H)) {
                    ASSERT_TRUE(o[0] == 0 && o[1] == 0 && o[2] == 0) << c.name << " " << j << "," << i;
                    continue;
                }
                for (int ch = 0; ch < 3; ++ch) {
                    auto p = [&](double dx, double dy) {
                        return double(src.buffer->GetPixelPtr(int32_t(x0 + dx) - src.rect.left,
                                                              int32_t(y0 + dy) - src.rect.top)[ch]);
                    };
                    const double low = std::min({p(0, 0), p(1, 0), p(0, 1), p(1, 1)});
                    const double high = std::max({p(0, 0), p(1, 0), p(0, 1), p(1, 1)});
                    ASSERT_GE(o[ch], low) << c.name;
                    ASSERT_LE(o[ch], high) << c.name;
                    double v[4];
                    for (int q = 0; q < 4; ++q)
                        v[q] = Cubic(p(q - 1, -1), p(q - 1, 0), p(q - 1, 1), p(q - 1, 2), sy - y0);
                    const double fresh = std::clamp(Cubic(v[0], v[1], v[2], v[3], sx - x0), low, high);
                    ASSERT_NEAR(o[ch], fresh, 1.0) << c.name << " " << j << "," << i;
                }
                ++checked;
            }
        EXPECT_GT(checked, int(dw * dh / 2)) << c.name;
    }
}

// Against OpenCV's cubic warpPerspective of a smooth scene (16-bit RGB) with the same map
// from destination to source pixels: PSNR of at least 45 dB where both have neighbours.
TEST(KeystoneWarp, AgreesWithOpenCvCubicWarp)
{
    constexpr uint32_t W = 640, H = 480;
    auto image = Smooth(W, H);
    for (const sKeystoneParams& p : {Params(-25, 10, 0), Params(15, -30, 4, 20), Params(40, 0, -12, 0, true)}) {
        const CKeystone k({double(W), double(H)}, 1, p);
        const CXRect dst = k.GetOutputPixelRect({0, 0, 1, 1});
        auto out = CBufferedImage::New(uint32_t(dst.GetWidth()), uint32_t(dst.GetHeight()), 3);
        k.Apply(*image, CXRect(0, 0, W, H), *out, dst);

        // Destination pixel (j, i) is keystone pixel (j + left, i + top).
        const CMatrix3x3 map = k.GetPixelInverse() * CMatrix3x3(1, 0, dst.left, 0, 1, dst.top, 0, 0, 1);
        double m[9];
        map.Get(m);
        const cv::Mat M(3, 3, CV_64F, m);
        const cv::Mat in(int(H), int(W), CV_16UC3, image->fData, size_t(image->fSamplesPerRow) * 2);
        cv::Mat theirs;
        cv::warpPerspective(in, theirs, M, cv::Size(int(out->fWidth), int(out->fHeight)),
                            cv::INTER_CUBIC | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, cv::Scalar::all(0));
        double sum = 0;
        size_t count = 0;
        for (uint32_t i = 0; i < out->fHeight; ++i)
            for (uint32_t j = 0; j < out->fWidth; ++j) {
                const tKeyPoint s = keystonetest::SourceOf(k, double(dst.left + int32_t(j)), double(dst.top + int32_t(i)));
                const double sx = s.x, sy = s.y;
                if (sx < 3 || sy < 3 || sx > W - 4 || sy > H - 4)
                    continue;
                const uint16_t* o = out->GetPixelPtr(int32_t(j), int32_t(i));
                const cv::Vec3w t = theirs.at<cv::Vec3w>(int(i), int(j));
                for (int c = 0; c < 3; ++c)
                    sum += std::pow(double(o[c]) - double(t[c]), 2);
                count += 3;
            }
        ASSERT_GT(count, size_t(W) * H);
        const double psnr = 10 * std::log10(65535.0 * 65535.0 / (sum / double(count)));
        EXPECT_GE(psnr, 45) << p.VerticalOffset;
    }
}

// The split over threads: none for one row, one per row when there are fewer rows than
// threads, one per hardware thread otherwise; every split gives the same bytes, also when the
// system refuses some or all of the threads (their rows then run on the calling thread).
TEST(KeystoneWarp, ThreadsSplitTheRowsAndChangeNothing)
{
    constexpr uint32_t W = 300, H = 200;
    auto image = Random(W, H, 4);
    const CKeystone k({double(W), double(H)}, 1, Params(20, -15, 5));
    sSource src = SourceFor(k, *image);
    const CXRect dst = k.GetOutputPixelRect({0, 0, 1, 1});
    auto one = CBufferedImage::New(uint32_t(dst.GetWidth()), uint32_t(dst.GetHeight()), 3);
    k.Apply(*src.buffer, src.rect, *one, dst, 1);

    {
        CountingGate gate;
        auto row = CBufferedImage::New(uint32_t(dst.GetWidth()), 1, 3);
        k.Apply(*src.buffer, src.rect, *row, CXRect(dst.left, dst.top + 50, dst.right, dst.top + 51), 8);
        EXPECT_EQ(gate.Starts(), 0);
        EXPECT_EQ(std::memcmp(row->fData, one->GetPixelPtr(0, 50), size_t(row->fWidth) * 6), 0);
        auto three = CBufferedImage::New(uint32_t(dst.GetWidth()), 3, 3);
        k.Apply(*src.buffer, src.rect, *three, CXRect(dst.left, dst.top + 60, dst.right, dst.top + 63), 16);
        EXPECT_EQ(gate.Starts(), 3);
        EXPECT_EQ(std::memcmp(three->fData, one->GetPixelPtr(0, 60), size_t(three->fWidth) * 6 * 3), 0);
    }
    const unsigned hardware = std::thread::hardware_concurrency() != 0 ? std::thread::hardware_concurrency() : 8;
    const struct {
        const char* name;
        unsigned threads;
        int refuseFrom;
        int starts;
    } cases[] = {
        {"hardware threads", 0, 1 << 30, int(std::min<unsigned>(hardware, unsigned(dst.GetHeight())))},
        {"eight", 8, 1 << 30, 8},
        {"seven rows a thread and a rest", 29, 1 << 30, 29},
        {"the third thread refused", 8, 2, 3},
        {"no thread at all", 8, 0, 1},
    };
    for (const auto& c : cases) {
        CountingGate gate(c.refuseFrom);
        auto out = CBufferedImage::New(uint32_t(dst.GetWidth()), uint32_t(dst.GetHeight()), 3);
        k.Apply(*src.buffer, src.rect, *out, dst, c.threads);
        EXPECT_EQ(gate.Starts(), c.starts) << c.name;
        EXPECT_TRUE(keystonetest::SameRows(*out, *one)) << c.name;
    }
    EXPECT_TRUE(lgtest::LogContains("not started (thread constructor failed"));
    // The row loop for every processor gives what the one for AVX2 gives.
    lgtest::ScopedKeys plain{{"nosimd", 1}};
    auto scalar = CBufferedImage::New(uint32_t(dst.GetWidth()), uint32_t(dst.GetHeight()), 3);
    k.Apply(*src.buffer, src.rect, *scalar, dst, 3);
    EXPECT_TRUE(keystonetest::SameRows(*scalar, *one));
}

// The 8-bit form on an image of 8-bit values gives the 16-bit form's values of the same
// image scaled by 257, within 1.
TEST(KeystoneWarp, EightBitsAgreeWithSixteen)
{
    constexpr uint32_t W = 120, H = 90;
    std::mt19937 random(5);
    std::vector<uint8_t> bytes(size_t(W) * H * 3 + 17);
    auto image = CBufferedImage::New(W, H, 3);
    for (size_t i = 0; i < size_t(W) * H * 3; ++i) {
        bytes[i] = uint8_t(random());
        image->fData[i] = uint16_t(bytes[i] * 257);
    }
    for (const sKeystoneParams& p : {Params(0, 0), Params(25, 15, 8), Params(-30, 0, 0, 30, true)}) {
        const CKeystone k({double(W), double(H)}, 1, p);
        const CXRect dst = k.GetOutputPixelRect({0, 0, 1, 1});
        const CXRect src(0, 0, W, H);
        const uint32_t dw = uint32_t(dst.GetWidth()), dh = uint32_t(dst.GetHeight());
        auto wide = CBufferedImage::New(dw, dh, 3);
        k.Apply(*image, src, *wide, dst);
        // Rows a few bytes longer than the pixels, on both sides.
        const int32_t stride = int32_t(dw * 3 + 5);
        std::vector<uint8_t> narrow(size_t(stride) * dh, 0xAB);
        k.Apply8(bytes.data(), W * 3, CXPoint(W, H), narrow.data(), stride, CXPoint(int32_t(dw), int32_t(dh)), src,
                 dst);
        for (uint32_t y = 0; y < dh; ++y) {
            for (uint32_t x = 0; x < dw * 3; ++x)
                ASSERT_NEAR(narrow[size_t(y) * stride + x], wide->GetPixelPtr(0, int32_t(y))[x] / 257.0, 1.0);
            for (uint32_t x = dw * 3; x < uint32_t(stride); ++x)
                ASSERT_EQ(narrow[size_t(y) * stride + x], 0xAB);
        }
    }
}

// Nearest neighbour: the source pixel at the truncated position, black outside the image or
// the source area; an identity copies the area.
TEST(KeystoneWarp, NearestTakesTheTruncatedPosition)
{
    constexpr uint32_t W = 50, H = 40;
    auto image = Random(W, H, 6);
    const CKeystone identity({double(W), double(H)}, 0, Params(0, 0));
    auto copy = CBufferedImage::New(W, H, 3);
    identity.ApplyNearest(*image, CXRect(0, 0, W, H), *copy, CXRect(0, 0, W, H));
    EXPECT_TRUE(keystonetest::SameRows(*copy, *image));

    const CKeystone k({double(W), double(H)}, 1, Params(30, 20, 15));
    const CXRect dst = k.GetOutputPixelRect({0, 0, 1, 1});
    // The source area is the image's lower right part only.
    const CXRect src(10, 8, W, H);
    auto part = image->CopyRect(src, false);
    auto out = CBufferedImage::New(uint32_t(dst.GetWidth()), uint32_t(dst.GetHeight()), 3);
    k.ApplyNearest(*part, src, *out, dst);
    int inside = 0;
    for (int32_t i = dst.top; i < dst.bottom; ++i)
        for (int32_t j = dst.left; j < dst.right; ++j) {
            const tKeyPoint s = keystonetest::SourceOf(k, j, i);
            const double sx = std::trunc(s.x), sy = std::trunc(s.y);
            const uint16_t* o = out->GetPixelPtr(j - dst.left, i - dst.top);
            if (sx >= 10 && sy >= 8 && sx < W && sy < H) {
                ++inside;
                EXPECT_EQ(std::memcmp(o, image->GetPixelPtr(int32_t(sx), int32_t(sy)), 6), 0);
            } else {
                EXPECT_TRUE(o[0] == 0 && o[1] == 0 && o[2] == 0);
            }
        }
    EXPECT_GT(inside, 500);
}

// Buffers that cannot take part are refused with a line, nothing written.
TEST(KeystoneWarp, RefusesBuffersThatDoNotFit)
{
    const CKeystone k({20, 10}, 0, Params(0, 0));
    auto grey = CBufferedImage::New(20, 10, 1);
    auto out = CBufferedImage::New(20, 10, 3);
    std::fill(out->fData, out->fData + 600, uint16_t(7));
    k.Apply(*grey, CXRect(0, 0, 20, 10), *out, CXRect(0, 0, 20, 10));
    k.Apply8(nullptr, 60, CXPoint(20, 10), reinterpret_cast<uint8_t*>(out->fData), 60, CXPoint(20, 10),
             CXRect(0, 0, 20, 10), CXRect(0, 0, 20, 10));
    std::vector<uint8_t> bytes(600);
    k.Apply8(bytes.data(), 30, CXPoint(20, 10), reinterpret_cast<uint8_t*>(out->fData), 60, CXPoint(20, 10),
             CXRect(0, 0, 20, 10), CXRect(0, 0, 20, 10));
    for (size_t i = 0; i < 600; ++i)
        ASSERT_EQ(out->fData[i], 7);
    EXPECT_TRUE(lgtest::LogContains("cannot be warped"));
    // An empty destination rectangle leaves the destination untouched.
    auto image = Random(20, 10, 8);
    k.Apply(*image, CXRect(0, 0, 20, 10), *out, CXRect(0, 5, 20, 5));
    for (size_t i = 0; i < 600; ++i)
        ASSERT_EQ(out->fData[i], 7);
}
