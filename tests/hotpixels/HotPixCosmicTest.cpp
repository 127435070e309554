// Cosmic-ray removal: which pairs of hits form a track, which differences elect a shot, the
// cluster size limits, the candidate overflow, the banded scan against one thread, and the
// vector scan of four shots against the scalar one.
#include "processing/hotpixels/HotPixelMultiNr.h"
#include "hotpixels/HotPixMultiFixture.h"
#include "support/DebugKeys.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

using namespace lgtest;

namespace {

struct sHit {
    int32_t x, y, shot;
    uint16_t value;
};

int32_t Detect(sMultiImage& image, bool abort = true, int32_t threads = 1)
{
    sMultiParams p;
    p.shots = image.shots, p.width = image.width, p.height = image.height;
    auto nr = MakeMultiNr(image.samples.data(), p);
    return nr->CosmicRayDetect(abort, threads);
}

TEST(HotPixCosmic, TracksAreCorrectedLoneHitsLeft)
{
    struct sCase {
        const char* name;
        int32_t shots;
        uint16_t level;
        std::vector<sHit> hits;
        int32_t clusters;
        bool corrected;
    };
    const sCase cases[] = {
        {"lone hit", 4, 1000, {{10, 10, 1, 9000}}, 0, false},
        {"distance 2.83: one cluster", 4, 1000, {{10, 10, 1, 9000}, {12, 12, 1, 9000}}, 1, true},
        {"distance 4.24: none", 4, 1000, {{10, 10, 1, 9000}, {13, 13, 1, 9000}}, 0, false},
        {"distance 4: none", 4, 1000, {{10, 10, 1, 9000}, {14, 10, 1, 9000}}, 0, false},
        {"two shots close by: none", 4, 1000, {{10, 10, 1, 9000}, {11, 11, 2, 9000}}, 0, false},
        {"tracks of two shots side by side: two clusters",
         4,
         1000,
         {{10, 10, 1, 9000}, {12, 12, 1, 9000}, {11, 10, 2, 9000}, {13, 12, 2, 9000}},
         2,
         true},
        {"tracks of the first and the last shot: two clusters",
         4,
         1000,
         {{10, 10, 0, 9000}, {11, 11, 0, 9000}, {12, 10, 3, 9000}, {12, 12, 3, 9000}},
         2,
         true},
        {"the last shot", 4, 1000, {{10, 10, 3, 9000}, {12, 12, 3, 9000}}, 1, true},
        {"six shots", 6, 1000, {{10, 10, 5, 9000}, {11, 11, 5, 9000}}, 1, true},
        {"difference 400 never elects", 4, 100, {{10, 10, 0, 500}, {12, 10, 0, 500}}, 0, false},
        {"difference 401 elects", 4, 100, {{10, 10, 0, 501}, {12, 10, 0, 501}}, 1, true},
        {"two shots: difference 401 and the 384 margin", 2, 300, {{10, 10, 1, 701}, {11, 11, 1, 701}}, 1, true},
        {"two shots: difference 400", 2, 300, {{10, 10, 1, 700}, {11, 11, 1, 700}}, 0, false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        sMultiImage image(c.shots, 24, 24, c.level);
        for (const sHit& h : c.hits)
            image.At(h.x, h.y, h.shot) = h.value;
        const std::vector<uint16_t> before = image.samples;
        EXPECT_EQ(Detect(image), c.clusters);
        if (!c.corrected) {
            EXPECT_EQ(image.samples, before);
            continue;
        }
        for (const sHit& h : c.hits)
            EXPECT_EQ(image.At(h.x, h.y, h.shot), c.level);
        int changed = 0;
        for (size_t i = 0; i < before.size(); ++i)
            changed += image.samples[i] != before[i];
        EXPECT_EQ(changed, int(c.hits.size()));
    }
}

TEST(HotPixCosmic, ClusterOfThirtyTwoIsCountedButNotCorrected)
{
    for (int32_t members : {31, 32}) {
        SCOPED_TRACE(members);
        sMultiImage image(4, 72, 12, 1000);
        for (int32_t i = 0; i < members; ++i)
            image.At(3 + 2 * i, 6, 0) = 9000;
        const std::vector<uint16_t> before = image.samples;
        EXPECT_EQ(Detect(image), 1);
        for (int32_t i = 0; i < members; ++i)
            EXPECT_EQ(image.At(3 + 2 * i, 6, 0), members == 31 ? 1000 : 9000);
    }
}

TEST(HotPixCosmic, OverflowWithAbortChangesNothing)
{
    // Every scanned pixel of shot 0 is a hit: 36 x 36 candidates, over the limit of 1024.
    sMultiImage image(4, 40, 40, 1000);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x)
            image.At(x, y, 0) = 9000;
    image.At(20, 20, 0) = 9001;
    const std::vector<uint16_t> before = image.samples;
    ScopedKeys keys({{"LogHotNr", 1}});
    for (int32_t threads : {1, 2, 3, 4, 8}) {
        SCOPED_TRACE(threads);
        EXPECT_EQ(Detect(image, true, threads), -1);
        EXPECT_EQ(image.samples, before);
    }
    EXPECT_TRUE(LogContains("too many cosmic ray Candidates"));
    // Without the abort the candidates found so far form one large cluster, left as it is.
    EXPECT_EQ(Detect(image, false), 1);
    EXPECT_EQ(image.samples, before);
}

TEST(HotPixCosmic, NoBufferShortImagesAndOneShot)
{
    auto none = std::make_unique<CHotPixelMultiNr>(nullptr, 4, CXRect(0, 0, 24, 24), CXRect(), 24, 20.0, 2.0, 0.35,
                                                   3.0, 1.0, 5.0, 10.0, false, false, 0, 0, true, 0, false, nullptr, 0,
                                                   0, 0);
    EXPECT_EQ(none->CosmicRayDetect(true), -1);
    EXPECT_TRUE(LogContains("CHotPixelMultiNr::CosmicRayDetect(): Bayer Image Buffer allocation failure!"));
    for (auto [shots, height] : {std::pair{4, 4}, {1, 24}}) {
        sMultiImage image(shots, 24, height, 1000);
        image.At(10, 2, 0) = 9000;
        image.At(11, 3 % height, 0) = 9000;
        const std::vector<uint16_t> before = image.samples;
        EXPECT_EQ(Detect(image), 0);
        EXPECT_EQ(image.samples, before);
    }
}

// A noisy capture with tracks, lone hits and bright areas, cleaned with one thread and with
// several: the same clusters and the same samples.
TEST(HotPixCosmic, BandedScanEqualsOneThread)
{
    // 16 shots as the callers pass them: the scan serves any count of two or more.
    for (int32_t shots : {2, 4, 6, 16}) {
        std::mt19937 rng{static_cast<uint32_t>(shots)};
        std::normal_distribution<double> noise(0, 30);
        std::uniform_int_distribution<int> px(2, 117), py(2, 77), shot(0, shots - 1), value(3000, 60000);
        sMultiImage image(shots, 120, 80);
        for (int y = 0; y < 80; ++y)
            for (int x = 0; x < 120; ++x)
                for (int s = 0; s < shots; ++s)
                    image.At(x, y, s) = uint16_t(std::max(0.0, 800 + 4 * x + noise(rng)));
        for (int i = 0; i < 200; ++i) {
            const int x = px(rng), y = py(rng), s = shot(rng);
            image.At(x, y, s) = uint16_t(value(rng));
            if (i % 2 == 0 && x + 1 < 118 && y + 1 < 78)
                image.At(x + 1, y + 1, s) = uint16_t(value(rng));
        }
        sMultiImage reference = image;
        const int32_t clusters = Detect(reference, true, 1);
        EXPECT_GT(clusters, 10);
        for (int32_t threads : {2, 3, 8, 200}) {
            SCOPED_TRACE(testing::Message() << shots << " shots, " << threads << " threads");
            sMultiImage banded = image;
            EXPECT_EQ(Detect(banded, true, threads), clusters);
            EXPECT_EQ(banded.samples, reference.samples);
        }
    }
}

// With four shots a vector test picks the pixels whose shots lie more than 400 apart, sixteen
// columns at a time, and the columns after its last whole sixteen are tested one by one. Tracks
// of two hits side by side, on every shot and at every column of widths around multiples of
// sixteen, each hit 400 (never elected) or 401 above its flat surroundings, at the ends of the
// sample range, or 401 above a level where the ratio test refuses it: the vector scan and the
// scalar one ("nosimd") find and correct exactly the tracks that qualify.
TEST(HotPixCosmic, VectorScanOfFourShotsEqualsTheScalarOne)
{
    const struct {
        uint16_t base, hit;
        bool corrected;
    } cases[] = {
        {100, 500, false}, {100, 501, true}, {0, 65535, true}, {65134, 65535, false}, {3000, 3401, false},
    };
    // Rows 2, 5, .. 35 hold the tracks, each row one shot; three rows of each shot, their tracks
    // starting two columns further on, cover every column 2 .. width - 3.
    constexpr int32_t kHeight = 40, kRows = 12;
    for (int32_t width : {5, 6, 7, 20, 21, 22, 36, 37, 38, 52, 53}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "width " << width << ", " << c.base << " and " << c.hit);
            sMultiImage image(4, width, kHeight, c.base);
            int32_t tracks = 0;
            for (int32_t r = 0; r < kRows; ++r) {
                const int32_t y = 2 + 3 * r, shot = r % 4;
                for (int32_t x = 2 + 2 * (r / 4); x + 1 <= width - 3; x += 6, ++tracks)
                    image.At(x, y, shot) = image.At(x + 1, y, shot) = c.hit;
            }
            sMultiImage scalar = image;
            int32_t scalarClusters = 0;
            {
                ScopedKeys keys({{"nosimd", 1}});
                scalarClusters = Detect(scalar);
            }
            const int32_t clusters = Detect(image);
            EXPECT_EQ(clusters, scalarClusters);
            EXPECT_EQ(image.samples, scalar.samples);
            EXPECT_EQ(clusters, c.corrected ? tracks : 0);
            if (c.corrected) {
                EXPECT_EQ(image.samples, sMultiImage(4, width, kHeight, c.base).samples);
            }
        }
    }
}

// Overflow found in a later band: the joined list stops at the same row as one thread.
TEST(HotPixCosmic, BandedOverflowStopsAtTheSameRow)
{
    sMultiImage image(4, 40, 80, 1000);
    for (int y = 40; y < 80; ++y)
        for (int x = 0; x < 40; ++x)
            image.At(x, y, 1) = 9000;
    image.At(10, 10, 2) = 9000;
    image.At(11, 11, 2) = 9000;
    sMultiImage reference = image;
    const int32_t clusters = Detect(reference, false, 1);
    for (int32_t threads : {2, 3, 5, 8}) {
        SCOPED_TRACE(threads);
        sMultiImage banded = image;
        EXPECT_EQ(Detect(banded, false, threads), clusters);
        EXPECT_EQ(banded.samples, reference.samples);
        sMultiImage aborted = image;
        EXPECT_EQ(Detect(aborted, true, threads), -1);
        EXPECT_EQ(aborted.samples, image.samples);
    }
    EXPECT_EQ(reference.At(10, 10, 2), 1000);
}

// The first n scanned pixels of shot 1, in scan order from row 40 on, are hits between two
// tracks of shot 2, one above them (rows 10, 11) and one below (rows 74, 75). The image's
// limit is 1024 candidates, tested after each row: the list that reaches the limit exactly
// is complete, one over it stops after that row, and where it stops decides which tracks are
// corrected; the same on one thread and on bands joined whole or row by row.
TEST(HotPixCosmic, OverflowStopsAfterTheRowThatPassesTheLimit)
{
    const struct {
        int32_t hits;
        bool abort;
        int32_t clusters;
        bool top, bottom;  // whether the tracks are corrected
    } cases[] = {
        {1020, true, 3, true, true},     // 1024 candidates after row 75
        {1021, true, -1, false, false},  // 1025 after row 75
        {1021, false, 3, true, true},    // the list stops after row 75: both tracks in it
        {1022, false, 2, true, false},   // 1025 after row 74: the lower track's second hit is left out
        {1023, false, 2, true, false},   // 1025 after row 68, the row of the last hit
    };
    for (const auto& c : cases) {
        sMultiImage image(4, 40, 80, 1000);
        for (int32_t i = 0; i < c.hits; ++i)
            image.At(2 + i % 36, 40 + i / 36, 1) = 9000;
        image.At(10, 10, 2) = image.At(11, 11, 2) = 9000;
        image.At(30, 74, 2) = image.At(31, 75, 2) = 9000;
        for (int32_t threads : {1, 2, 3, 8}) {
            SCOPED_TRACE(testing::Message() << c.hits << " hits, abort " << c.abort << ", " << threads << " threads");
            sMultiImage banded = image;
            EXPECT_EQ(Detect(banded, c.abort, threads), c.clusters);
            EXPECT_EQ(banded.At(2, 40, 1), 9000);
            EXPECT_EQ(banded.At(10, 10, 2), c.top ? 1000 : 9000);
            EXPECT_EQ(banded.At(11, 11, 2), c.top ? 1000 : 9000);
            EXPECT_EQ(banded.At(30, 74, 2), c.bottom ? 1000 : 9000);
            EXPECT_EQ(banded.At(31, 75, 2), c.bottom ? 1000 : 9000);
        }
    }
}

}  // namespace
