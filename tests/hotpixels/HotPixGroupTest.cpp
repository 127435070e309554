// The group-of-four step of the GPU path and HotPixFakeOcl around it.
#include "processing/hotpixels/HotPixGroup.h"
#include "processing/hotpixels/HotPixelNr.h"
#include "hotpixels/HotPixFixture.h"
#include "support/TestLog.h"

#include "core/foundation/DebugManager.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace lgtest;

namespace {

constexpr int32_t kW = 40, kH = 40;

struct sImages {
    std::vector<uint16_t> work, out;
    explicit sImages(uint16_t level) : work(size_t(kW) * kH, level), out(size_t(kW) * kH, 0) {}
    uint16_t& At(int x, int y) { return work[size_t(y) * kW + x]; }
    uint16_t Out(int x, int y) const { return out[size_t(y) * kW + x]; }
};

// HotPixFakeOcl over the scan's bounds, as Run calls it.
void FakeOcl(CHotPixelNr& nr, sImages& im, int32_t threads = 1)
{
    CMosaicImage work(kW, kH, 1, 1, CGenImage::kWrap, im.work.data(), -1, 0);
    CMosaicImage out(kW, kH, 1, 1, CGenImage::kWrap, im.out.data(), -1, 0);
    nr.HotPixFakeOcl(work, 6, kH - 6, 6, kW - 6, out, threads);
}

std::unique_ptr<CHotPixelNr> Object(bool twin)
{
    sPassParams p;
    p.twin = twin;
    return MakeHotPixelNr(p);
}

TEST(HotPixGroup, DefaultsAndKeys)
{
    for (bool twin : {false, true}) {
        const HotPix::sGroupParams d = HotPix::DefaultGroupParams(twin);
        EXPECT_EQ(d.sdFact, twin ? 2.2f : 5.0f);
        EXPECT_EQ(d.extraPolFact, twin ? 1.2f : 2.0f);
        EXPECT_EQ(d.trivialDiffThr, 655.0f);
        struct {
            std::vector<std::pair<const char*, double>> keys;
            bool replaced;
        } const cases[] = {
            {{}, true},
            {{{"OclHotPixTrivialDiffThr", 2000}}, false},
            {{{"OclHotPixTrivialDiffThr", 0}, {"OclHotPixSdFact", 0}}, true},
        };
        for (const auto& c : cases) {
            for (const auto& [name, value] : c.keys)
                gDebugManager->SetValue(name, false, value);
            sImages im(1000);
            im.At(20, 20) = 2000;
            auto nr = Object(twin);
            FakeOcl(*nr, im);
            EXPECT_EQ(im.Out(20, 20), c.replaced ? 1000 : 2000) << "twin " << twin;
            for (const auto& [name, value] : c.keys)
                gDebugManager->RemoveKey(name, false);
        }
    }
}

// Upper bound m + t = 1655 and lower bound 345 in a flat 1000 area: a pixel at a bound stays.
TEST(HotPixGroup, BoundsAndZeros)
{
    struct {
        uint16_t value;
        uint16_t level;
        uint16_t expected;
    } const cases[] = {
        {1655, 1000, 1655}, {1656, 1000, 1000}, {345, 1000, 345}, {344, 1000, 1000}, {0, 5000, 5000},
    };
    for (bool twin : {false, true}) {
        for (const auto& c : cases) {
            for (int site = 0; site < 4; ++site) {
                const int x = 20 + (site & 1), y = 20 + (site >> 1);
                sImages im(c.level);
                im.At(x, y) = c.value;
                sPassParams p;
                p.twin = twin;
                p.darkInterpolation = false;  // no effect on this path
                auto nr = MakeHotPixelNr(p);
                FakeOcl(*nr, im);
                EXPECT_EQ(im.Out(x, y), c.expected) << "twin " << twin << " value " << c.value << " site " << site;
                int total = 0;
                for (int k = 0; k < 4; ++k)
                    total += nr->fHotCount[k];
                EXPECT_EQ(total, c.expected != c.value ? 1 : 0);
            }
        }
    }
}

TEST(HotPixGroup, CountersAreLoggedInSiteOrder)
{
    gDebugManager->SetValue("LogHotPixNr", false, 1);
    sImages im(1000);
    // One A pixel of an even row, two greens of even rows, three of odd rows, four A pixels
    // of odd rows, far enough apart not to touch each other's windows much.
    const int sites[][2] = {{8, 8},   {13, 8},  {25, 8},  {12, 13}, {20, 21},
                            {28, 15}, {9, 17},  {19, 27}, {29, 29}, {13, 31}};
    for (const auto& s : sites)
        im.At(s[0], s[1]) = 9000;
    auto nr = Object(true);
    gDebugManager->ClearLogLines();
    FakeOcl(*nr, im);
    gDebugManager->RemoveKey("LogHotPixNr", false);
    EXPECT_EQ(nr->fHotCount[0], 1);
    EXPECT_EQ(nr->fHotCount[1], 2);
    EXPECT_EQ(nr->fHotCount[2], 3);
    EXPECT_EQ(nr->fHotCount[3], 4);
    EXPECT_TRUE(LogContains("HotPixFakeOcl() DetectTwinClusters=1 Nhot=      1      2      3      4 pct= 0.0625 0.125 "
                            "0.1875 0.25"));
    for (const auto& s : sites)
        EXPECT_EQ(im.Out(s[0], s[1]), 1000);
}

// A bright neighbour on one side of a hot pixel: the twin variant takes the lower
// extrapolation of each line and still finds it, the standard variant's prediction rises
// and keeps it.
TEST(HotPixGroup, TwinAndStandardBesideABrightNeighbour)
{
    for (bool twin : {false, true}) {
        sImages im(1000);
        im.At(20, 20) = 3000;
        im.At(21, 20) = 3000;
        auto nr = Object(twin);
        FakeOcl(*nr, im);
        EXPECT_EQ(im.Out(20, 20), twin ? 1000 : 3000) << "twin " << twin;
    }
}

// Through Run with its key: groups start at column 4, so columns 4 and 5 can change; the
// first four columns and rows 0-5 cannot.
TEST(HotPixGroup, RunWithTheKeyReachesColumnsFourAndFive)
{
    gDebugManager->SetValue("HotPixFakeOcl", false, 1);
    for (int x : {2, 3, 4, 5, 33, 34}) {
        std::vector<uint16_t> buffer(size_t(kW) * kH, 1000);
        buffer[20 * kW + x] = 9000;
        auto nr = Object(false);
        ASSERT_TRUE(nr->Run(buffer.data(), CXRect(0, 0, kW, kH), kW, buffer.data(), CXRect(0, 0, kW, kH), kW));
        // The last group ends before (W - 6) rounded down to 4: column 32.
        const bool decided = x >= 4 && x < 32;
        EXPECT_EQ(buffer[20 * kW + x], decided ? 1000 : 9000) << x;
    }
    std::vector<uint16_t> buffer(size_t(kW) * kH, 1000);
    buffer[5 * kW + 20] = 9000;
    auto nr = Object(false);
    ASSERT_TRUE(nr->Run(buffer.data(), CXRect(0, 0, kW, kH), kW, buffer.data(), CXRect(0, 0, kW, kH), kW));
    EXPECT_EQ(buffer[5 * kW + 20], 9000);
    gDebugManager->RemoveKey("HotPixFakeOcl", false);
}

// Bands on any number of threads and both paths give the same bits and counts.
TEST(HotPixGroup, BandsAndPathsAgree)
{
    for (const auto& [w, h] : {std::pair{260, 203}, std::pair{72, 40}, std::pair{44, 30}}) {
        std::mt19937 rng(uint32_t(w * 31 + h));
        std::poisson_distribution<int> noise(900);
        std::vector<uint16_t> work(size_t(w) * h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const int level = 400 + ((x + y) & 1) * 800 + 20 * x + 5 * y;
                work[size_t(y) * w + x] = uint16_t(std::min(65535, level + noise(rng) - 900));
            }
        std::uniform_int_distribution<int> pick(0, w * h - 1);
        for (int i = 0; i < w * h / 200 + 2; ++i)
            work[size_t(pick(rng))] = uint16_t(i % 3 == 0 ? 0 : 65535 - i);
        const int32_t colEnd = ((w - 6) & ~3);
        for (bool twin : {false, true}) {
            const HotPix::sGroupParams prm = HotPix::DefaultGroupParams(twin);
            std::vector<uint16_t> reference(work.size(), 0);
            const HotPix::sGroupCounts refCounts = HotPix::HotPixGroupRows(
                work.data(), w, 6, h - 6, 4, colEnd, prm, reference.data(), w, 1, HotPix::eGroupPath::kScalar);
            int64_t total = 0;
            for (int64_t n : refCounts.n)
                total += n;
            EXPECT_GT(total, 0);
            for (const auto& [threads, path] : {std::pair{1, HotPix::eGroupPath::kSse2},
                                                std::pair{3, HotPix::eGroupPath::kScalar},
                                                std::pair{8, HotPix::eGroupPath::kSse2},
                                                std::pair{500, HotPix::eGroupPath::kSse2}}) {
                std::vector<uint16_t> out(work.size(), 0);
                const HotPix::sGroupCounts counts =
                    HotPix::HotPixGroupRows(work.data(), w, 6, h - 6, 4, colEnd, prm, out.data(), w, threads, path);
                EXPECT_EQ(out, reference) << w << "x" << h << " threads " << threads << " twin " << twin;
                for (int k = 0; k < 4; ++k)
                    EXPECT_EQ(counts.n[k], refCounts.n[k]);
            }
        }
    }
}

// Bounds past the image are pulled in rather than read outside (the buffers are exactly
// sized for the address sanitizer).
TEST(HotPixGroup, WideBoundsStayInside)
{
    sImages im(1000);
    im.out = im.work;
    CMosaicImage work(kW, kH, 1, 1, CGenImage::kWrap, im.work.data(), -1, 0);
    CMosaicImage out(kW, kH, 1, 1, CGenImage::kWrap, im.out.data(), -1, 0);
    auto nr = Object(true);
    EXPECT_TRUE(nr->HotPixFakeOcl(work, -10, kH + 10, -10, kW + 10, out, 2));
    EXPECT_EQ(im.out, im.work);
    EXPECT_EQ(CHotPixelNr::Median5(im.work.data(), kW, 20, 20), 1000);
}

}  // namespace
