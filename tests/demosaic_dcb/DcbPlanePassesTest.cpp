#include "processing/demosaic_dcb/DcbInterpolation.h"

#include "demosaic_dcb/DcbTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

using dcbtest::MakeDcb;

namespace {

std::unique_ptr<CDcbInterpolation> Dcb(int32_t w, int32_t h) { return MakeDcb(w, h); }

// Every channel of every pixel (the direction word too) from a function.
void Fill(CDcbInterpolation& d, const std::function<uint16_t(int r, int c, int q)>& value)
{
    for (int r = 0; r < d.fDirHeight; ++r)
        for (int c = 0; c < d.fDirWidth; ++c)
            for (int q = 0; q < 4; ++q)
                d.fImageDir[(int64_t(r) * d.fDirWidth + c) * 4 + q] = value(r, c, q);
}

void FillRandom(CDcbInterpolation& d, unsigned seed, int lo = 0, int hi = 65535)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> v(lo, hi);
    Fill(d, [&](int, int, int q) { return uint16_t(q == 3 ? v(rng) & 1 : v(rng)); });
}

std::vector<uint16_t> ImageCopy(const CDcbInterpolation& d)
{
    return {d.fImageDir.get(), d.fImageDir.get() + d.PixelCount() * 4};
}

uint16_t Clamp(double v) { return v > 65535 ? 65535 : v > 0 ? uint16_t(v) : 0; }

// The passes written the plain way, on the test's own copy of the image: in row order, in
// place (fromCopy: every value read from the image as it was before the pass).
void ReferenceNyquist(std::vector<uint16_t>& img, int w, int h, bool fromCopy)
{
    const std::vector<uint16_t> before = img;
    const std::vector<uint16_t>& src = fromCopy ? before : img;
    for (int r = 2; r <= h - 3; ++r) {
        for (int c = 2 + (r & 1); c < w - 2; c += 2) {
            const int own = CDcbInterpolation::ColorAt(r, c);
            auto at = [&](int rr, int cc, int q) { return int(src[(rr * w + cc) * 4 + q]); };
            const int sumG = at(r - 2, c, 1) + at(r + 2, c, 1) + at(r, c - 2, 1) + at(r, c + 2, 1);
            const int sumC = at(r - 2, c, own) + at(r + 2, c, own) + at(r, c - 2, own) + at(r, c + 2, own);
            img[(r * w + c) * 4 + 1] = Clamp(at(r, c, own) + 0.25 * sumG - 0.25 * sumC);
        }
    }
}

void ReferencePp(std::vector<uint16_t>& img, int w, int h, bool onlyInterpolated)
{
    for (int r = 2; r <= h - 3; ++r) {
        for (int c = 2; c <= w - 3; ++c) {
            int sum[3] = {0, 0, 0};
            for (int dr = -1; dr <= 1; ++dr)
                for (int dc = -1; dc <= 1; ++dc)
                    if (dr != 0 || dc != 0)
                        for (int q = 0; q < 3; ++q)
                            sum[q] += img[((r + dr) * w + c + dc) * 4 + q];
            uint16_t* px = &img[(r * w + c) * 4];
            const double detail = px[1] - 0.125 * sum[1];
            const int own = CDcbInterpolation::ColorAt(r, c);
            for (int q : {0, 2})
                if (!onlyInterpolated || q != own)
                    px[q] = Clamp(0.125 * sum[q] + detail);
        }
    }
}

struct sPass {
    const char* name;
    std::function<void(CDcbInterpolation&)> run;
    std::function<void(std::vector<uint16_t>&, int, int)> reference;
};

const std::vector<sPass>& Passes()
{
    static const std::vector<sPass> passes = {
        {"DoNyquist", [](CDcbInterpolation& d) { d.DoNyquist(); },
         [](std::vector<uint16_t>& i, int w, int h) { ReferenceNyquist(i, w, h, false); }},
        {"DoPp", [](CDcbInterpolation& d) { d.DoPp(); },
         [](std::vector<uint16_t>& i, int w, int h) { ReferencePp(i, w, h, false); }},
        {"DoPpInterpolOnly", [](CDcbInterpolation& d) { d.DoPpInterpolOnly(); },
         [](std::vector<uint16_t>& i, int w, int h) { ReferencePp(i, w, h, true); }},
    };
    return passes;
}

}  // namespace

// Each pass, in row order and in place, on noisy images of odd and even sizes (the clamps at
// both ends occur), matches the plain form; the two border pixels of each side never change.
TEST(DcbPlanePasses, PassesWorkInPlaceInRowOrder)
{
    struct {
        int w, h;
    } const sizes[] = {{17, 13}, {24, 24}, {5, 5}, {6, 9}};
    for (const sPass& pass : Passes()) {
        for (const auto& s : sizes) {
            auto dcb = Dcb(s.w, s.h);
            FillRandom(*dcb, unsigned(s.w * 100 + s.h));
            std::vector<uint16_t> expected = ImageCopy(*dcb);
            const std::vector<uint16_t> before = expected;
            pass.reference(expected, s.w, s.h);
            pass.run(*dcb);
            ASSERT_EQ(ImageCopy(*dcb), expected) << pass.name << " " << s.w << "x" << s.h;
            for (int r = 0; r < s.h; ++r) {
                for (int c = 0; c < s.w; ++c) {
                    if (r >= 2 && c >= 2 && r <= s.h - 3 && c <= s.w - 3)
                        continue;
                    for (int q = 0; q < 4; ++q)
                        ASSERT_EQ(dcb->fImageDir[(r * s.w + c) * 4 + q], before[(r * s.w + c) * 4 + q]);
                }
            }
        }
    }
}

// Green two rows up changes within the pass, and the site uses the new value: computing every
// site from a copy of the image gives other greens.
TEST(DcbPlanePasses, NyquistUsesTheGreensItRewrote)
{
    auto dcb = Dcb(24, 24);
    FillRandom(*dcb, 7);
    std::vector<uint16_t> fromCopy = ImageCopy(*dcb);
    ReferenceNyquist(fromCopy, 24, 24, true);
    dcb->DoNyquist();
    EXPECT_NE(ImageCopy(*dcb), fromCopy);
}

// Green re-estimates beyond the 16-bit range are held at its ends.
TEST(DcbPlanePasses, NyquistClamps)
{
    struct {
        uint16_t site, greenAround, ownAround, stored;
    } const cases[] = {
        {1000, 100, 60000, 0},       // 1000 + 100 - 60000 < 0
        {60000, 65000, 100, 65535},  // above 65535
        {5000, 3000, 2000, 6000},
    };
    for (const auto& c : cases) {
        // 5 x 5: (2, 2), a red site, is the only one visited.
        auto dcb = Dcb(5, 5);
        Fill(*dcb, [&](int r, int col, int q) {
            if (q == 1)
                return c.greenAround;
            if (r == 2 && col == 2 && q == 0)
                return c.site;
            return q == 3 ? uint16_t(0) : c.ownAround;
        });
        dcb->DoNyquist();
        EXPECT_EQ(dcb->fImageDir[(2 * 5 + 2) * 4 + 1], c.stored) << c.site;
    }
}

// A flat image stays as it is under every pass and copy.
TEST(DcbPlanePasses, FlatImagesAreUnchanged)
{
    auto dcb = Dcb(12, 11);
    Fill(*dcb, [](int, int, int q) { return uint16_t(q == 3 ? 1 : 23456); });
    const std::vector<uint16_t> before = ImageCopy(*dcb);
    std::vector<float> plane(dcb->PixelCount() * 3, 23456.0f);
    for (const sPass& pass : Passes()) {
        pass.run(*dcb);
        EXPECT_EQ(ImageCopy(*dcb), before) << pass.name;
    }
    dcb->ColorPlaneToImage(plane.data());
    dcb->PlaneToImage(plane.data(), dcb->fImageDir.get());
    EXPECT_EQ(ImageCopy(*dcb), before);
}

// Neighbours with red 2000, blue 3000 and a green of 1000 around and at the pixel: red and
// blue become 2000 and 3000 whatever they were, at a red site too; the pass that keeps the
// site's own sample leaves its red. (In a 5 x 5 image (2, 2) is the only pixel visited, so
// no neighbour is rewritten first.)
TEST(DcbPlanePasses, PostPassRebuildsColoursFromTheNeighbours)
{
    for (bool onlyInterpolated : {false, true}) {
        auto dcb = Dcb(5, 5);
        Fill(*dcb, [&](int r, int c, int q) {
            static constexpr uint16_t kAround[4] = {2000, 1000, 3000, 0};
            static constexpr uint16_t kCentre[4] = {123, 1000, 77, 0};
            return r == 2 && c == 2 ? kCentre[q] : kAround[q];
        });
        if (onlyInterpolated)
            dcb->DoPpInterpolOnly();
        else
            dcb->DoPp();
        EXPECT_EQ(dcb->fImageDir[(2 * 5 + 2) * 4], onlyInterpolated ? 123 : 2000) << onlyInterpolated;
        EXPECT_EQ(dcb->fImageDir[(2 * 5 + 2) * 4 + 2], 3000) << onlyInterpolated;
    }
}

// The copies cover every pixel: red and blue (clamped, truncated, not a number as 0) from the
// colour plane, the reverse, all three colours from a plane, and green and the direction word
// left alone where they are not copied.
TEST(DcbPlanePasses, PlaneCopies)
{
    struct {
        float value;
        uint16_t stored;
    } const cases[] = {{1234.9f, 1234}, {-3, 0}, {70000, 65535}, {NAN, 0}, {65535, 65535}, {0.5f, 0}};
    for (const auto& c : cases) {
        auto dcb = Dcb(7, 5);
        Fill(*dcb, [](int r, int col, int q) { return uint16_t(100 * r + 10 * col + q); });
        std::vector<float> plane(dcb->PixelCount() * 3, c.value);
        dcb->ColorPlaneToImage(plane.data());
        for (uint64_t p = 0; p < dcb->PixelCount(); ++p) {
            ASSERT_EQ(dcb->fImageDir[p * 4], c.stored);
            ASSERT_EQ(dcb->fImageDir[p * 4 + 1], uint16_t(100 * (p / 7) + 10 * (p % 7) + 1));
            ASSERT_EQ(dcb->fImageDir[p * 4 + 2], c.stored);
            ASSERT_EQ(dcb->fImageDir[p * 4 + 3], uint16_t(100 * (p / 7) + 10 * (p % 7) + 3));
        }
        std::vector<uint16_t> pixels(dcb->PixelCount() * 4, 9);
        dcb->PlaneToImage(plane.data(), pixels.data());
        for (uint64_t p = 0; p < dcb->PixelCount(); ++p) {
            for (int q = 0; q < 3; ++q)
                ASSERT_EQ(pixels[p * 4 + q], c.stored);
            ASSERT_EQ(pixels[p * 4 + 3], 9);
        }
    }
    auto dcb = Dcb(7, 5);
    Fill(*dcb, [](int r, int col, int q) { return uint16_t(100 * r + 10 * col + q); });
    std::vector<float> plane(dcb->PixelCount() * 3, -1.0f);
    dcb->ImageToColorPlane(plane.data(), dcb->fImageDir.get());
    for (uint64_t p = 0; p < dcb->PixelCount(); ++p) {
        EXPECT_EQ(plane[p * 3], float(dcb->fImageDir[p * 4]));
        EXPECT_EQ(plane[p * 3 + 1], -1.0f);
        EXPECT_EQ(plane[p * 3 + 2], float(dcb->fImageDir[p * 4 + 2]));
    }
    // Null planes do nothing.
    const std::vector<uint16_t> before = ImageCopy(*dcb);
    dcb->ColorPlaneToImage(nullptr);
    dcb->PlaneToImage(nullptr, dcb->fImageDir.get());
    dcb->ImageToColorPlane(nullptr, dcb->fImageDir.get());
    EXPECT_EQ(ImageCopy(*dcb), before);
}

// The direction word picks the source of each pixel; a red or blue site takes green and the
// other colour, a green site red and blue; the remaining channel stays.
TEST(DcbPlanePasses, ApplyDirectionMap)
{
    auto dcb = Dcb(6, 4);
    Fill(*dcb, [](int r, int c, int q) { return uint16_t(q == 3 ? (r + c) % 3 : 0); });  // 0, 1 or 2
    const uint64_t n = dcb->PixelCount() * 3;
    std::vector<int32_t> a(n), b(n), out(n, -7);
    for (uint64_t i = 0; i < n; ++i) {
        a[i] = int32_t(i);
        b[i] = -int32_t(i) - 1000;
    }
    dcb->ApplyDirectionMap(out.data(), a.data(), b.data());
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 6; ++c) {
            const int64_t p = r * 6 + c;
            const std::vector<int32_t>& src = (r + c) % 3 != 0 ? b : a;
            const int own = CDcbInterpolation::ColorAt(r, c);
            for (int q = 0; q < 3; ++q) {
                const bool copied = own == 1 ? q != 1 : q != own;
                EXPECT_EQ(out[p * 3 + q], copied ? src[p * 3 + q] : -7) << r << "," << c << " " << q;
            }
        }
    }
}

// Byte k of each trace entry is the negated low byte of the direction word; the others stay.
TEST(DcbPlanePasses, FillTraceDirection)
{
    struct {
        uint16_t code;
        uint8_t traced;
    } const cases[] = {{0, 0}, {1, 255}, {2, 254}, {0x0101, 255}};
    for (int k = 0; k < 3; ++k) {
        for (const auto& c : cases) {
            auto dcb = Dcb(3, 2);
            Fill(*dcb, [&](int, int, int q) { return uint16_t(q == 3 ? c.code : 0); });
            std::vector<uint8_t> trace(18, 77);
            dcb->FillTraceDirection(dcb->fImageDir.get(), k, trace.data());
            for (int i = 0; i < 18; ++i)
                ASSERT_EQ(trace[i], i % 3 == k ? c.traced : 77) << k << " " << c.code;
        }
    }
    auto dcb = Dcb(3, 2);
    std::vector<uint8_t> trace(18, 77);
    dcb->FillTraceDirection(dcb->fImageDir.get(), 3, trace.data());
    dcb->FillTraceDirection(dcb->fImageDir.get(), -1, trace.data());
    EXPECT_EQ(trace, std::vector<uint8_t>(18, 77));
}
