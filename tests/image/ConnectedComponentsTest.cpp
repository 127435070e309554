// Labelling of hand-drawn masks, random masks against a flood fill, the selection steps,
// size search, boxes and the feature dump.

#include "core/image/ConnectedComponents.h"
#include "core/image/LabelImage.h"
#include "support/TestHome.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <queue>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A label image from rows of '#' (white) and '.' (black).
std::unique_ptr<CLabelImage> FromText(const std::vector<std::string>& rows)
{
    // The width comes from the first row, so there must be at least one row and none may be
    // shorter than the first.
    const int32_t h = int32_t(rows.size()), w = int32_t(rows[0].size());
    std::vector<uint8_t> mask(size_t(w) * h);
    // 200 and 10 lie well to either side of the threshold of 100 passed below.
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            mask[size_t(y) * w + x] = rows[size_t(y)][size_t(x)] == '#' ? 200 : 10;
    CGenImage source(w, h, 1, 0, CGenImage::kCopy, mask.data());
    // The mask and the source image end with this function, so the label image must not depend on
    // them afterwards.
    return std::make_unique<CLabelImage>(source, 100);
}

std::vector<std::vector<int>> Labels(const CLabelImage& image)
{
    // Widened to int so that a failed comparison prints numbers, row by row.
    std::vector<std::vector<int>> out;
    for (int32_t y = 0; y < image.fHeight; ++y) {
        out.emplace_back();
        for (int32_t x = 0; x < image.fWidth; ++x)
            out.back().push_back(image.GetLabelRow(y)[x]);
    }
    return out;
}

// 4-connected flood fill numbering objects 2, 3, ... in raster order of their first pixel.
std::vector<int> FloodFill(const std::vector<uint8_t>& mask, int32_t w, int32_t h)
{
    // 0 stands for both black and not yet reached; the mask tells the two apart.
    std::vector<int> label(mask.size(), 0);
    // Starts at 2 because 0 is black and 1 is white without a label, the same numbering the
    // labeller uses. This allows labels to be compared directly, with no mapping between the two.
    int next = 2;
    for (int32_t i = 0; i < w * h; ++i) {
        if (mask[size_t(i)] == 0 || label[size_t(i)] != 0)
            continue;
        std::queue<int32_t> q;
        q.push(i);
        // A pixel is labelled when it is queued, not when it is taken out. Otherwise several
        // neighbours could queue it again before its turn came.
        label[size_t(i)] = next;
        while (!q.empty()) {
            const int32_t p = q.front();
            q.pop();
            const int32_t x = p % w, y = p / w;
            const int32_t nb[4][2] = {{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}};
            for (const auto& n : nb) {
                // Checked on x and y before the index is formed: x - 1 at the left edge would
                // otherwise turn into the last pixel of the row above.
                if (n[0] < 0 || n[1] < 0 || n[0] >= w || n[1] >= h)
                    continue;
                const int32_t j = n[1] * w + n[0];
                if (mask[size_t(j)] != 0 && label[size_t(j)] == 0) {
                    label[size_t(j)] = next;
                    q.push(j);
                }
            }
        }
        ++next;
    }
    return label;
}

}  // namespace

TEST(ConnectedComponentsTest, HandDrawnMasks)
{
    struct sCase {
        const char* name;
        std::vector<std::string> mask;
        std::vector<std::vector<int>> labels;
        int32_t objects;
    };
    // The shapes aim at late joins and numbering. The arms of the U look like two objects until
    // the third row, and in the raster case the object on the right gets 2 because its first pixel
    // is in row 0, although the other lies further left.
    const sCase cases[] = {
        {"all black", {"....", "...."}, {{0, 0, 0, 0}, {0, 0, 0, 0}}, 0},
        {"U shape joined only at the bottom",
         {"#...#", "#...#", "#####"},
         {{2, 0, 0, 0, 2}, {2, 0, 0, 0, 2}, {2, 2, 2, 2, 2}},
         1},
        {"diagonal neighbours are two objects", {"#.", ".#"}, {{2, 0}, {0, 3}}, 2},
        {"raster order of first pixels",
         {".........#", "#........#"},
         {{0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, {3, 0, 0, 0, 0, 0, 0, 0, 0, 2}},
         2},
        {"a spiral", {"#####", "....#", "###.#", "#...#", "#####"},
         {{2, 2, 2, 2, 2}, {0, 0, 0, 0, 2}, {2, 2, 2, 0, 2}, {2, 0, 0, 0, 2}, {2, 2, 2, 2, 2}},
         1},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto image = FromText(c.mask);
        CConnectedComponents cc(8, 65534);
        EXPECT_EQ(cc.Labelize_binary(*image), 0);
        EXPECT_EQ(Labels(*image), c.labels);
        EXPECT_EQ(image->fNobjreal, c.objects);
        // fNobjtot also counts labels 0 and 1, so two objects give 4. An all-black image is the
        // exception: it gives 0, not 2, and has no feature records.
        EXPECT_EQ(image->fNobjtot, c.objects == 0 ? 0 : c.objects + 2);
        EXPECT_EQ(image->fCC_stats.empty(), c.objects == 0);
    }
}

TEST(ConnectedComponentsTest, SinglePixelFeatures)
{
    for (bool corner : {false, true}) {
        SCOPED_TRACE(corner);
        auto image = corner ? FromText({"#..", "...", "..."}) : FromText({"...", ".#.", "..."});
        CConnectedComponents cc(8, 65534);
        ASSERT_EQ(cc.Labelize_binary(*image), 0);
        // Record 2 is the first real object, so three records must exist before it is read.
        ASSERT_GE(image->fCC_stats.size(), 3u);
        const sCcFeatures& f = image->fCC_stats[2];
        // The pixel lies on the diagonal, so one number serves as both its x and its y.
        const int32_t at = corner ? 0 : 1;
        EXPECT_EQ(f.size, 1);
        // Counts pixel edges: a lone pixel has four, including those on the image border.
        EXPECT_EQ(f.wetSurface, 4);
        EXPECT_DOUBLE_EQ(f.gravityX, at);
        EXPECT_DOUBLE_EQ(f.deviationX, 0.0);
        for (int32_t v : {f.topX, f.topY, f.leftX, f.leftY, f.rightX, f.rightY, f.bottomX, f.bottomY})
            EXPECT_EQ(v, at);
        EXPECT_EQ(image->fCC_stats[0].size, 8);
        // The background counts only edges it shares with the object inside the image. A corner
        // pixel has two such neighbours, a centre pixel four.
        EXPECT_EQ(image->fCC_stats[0].wetSurface, corner ? 2 : 4);
    }
}

TEST(ConnectedComponentsTest, RandomMasksMatchAFloodFill)
{
    // A fixed seed keeps the sequence the same from run to run, so a failing trial can be
    // repeated.
    std::mt19937 rng(21);
    for (int trial = 0; trial < 20; ++trial) {
        // Sizes grow from 17 x 9 to 150 x 104 while the share of white rises from 0.35 to 0.73,
        // which covers scattered specks as well as large joined areas.
        const int32_t w = 17 + trial * 7, h = 9 + trial * 5;
        std::bernoulli_distribution on(0.35 + 0.02 * trial);
        std::vector<uint8_t> mask(size_t(w) * h);
        for (uint8_t& m : mask)
            m = on(rng) ? 1 : 0;
        CGenImage source(w, h, 1, 0, CGenImage::kCopy, mask.data());
        // With a threshold of 0, the mask value 1 already counts as white.
        CLabelImage image(source, 0);
        CConnectedComponents cc(8, 65534);
        ASSERT_EQ(cc.Labelize_binary(image), 0);
        const auto expected = FloodFill(mask, w, h);
        // One counter per label, black and white included. The assertion in the loop stops at the
        // first wrong label, before that label is used as an index.
        std::vector<int> sizes(size_t(image.fNobjtot), 0);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                ASSERT_EQ(image.GetLabelRow(y)[x], expected[size_t(y) * w + x]) << trial << " " << x << "," << y;
                ++sizes[image.GetLabelRow(y)[x]];
            }
        for (int32_t label = 2; label < image.fNobjtot; ++label)
            EXPECT_EQ(image.fCC_stats[size_t(label)].size, sizes[size_t(label)]);
    }
}

TEST(ConnectedComponentsTest, MoreObjectsThanLabelsIsAnError)
{
    // A checkerboard of 512 x 260 holds 66560 isolated pixels.
    const int32_t w = 512, h = 260;
    // Half of the 133120 pixels are white and touch only at corners, so each is an object of its
    // own under 4-connection: more than 16-bit labels can number.
    std::vector<uint8_t> mask(size_t(w) * h);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            mask[size_t(y) * w + x] = (x + y) % 2 == 0 ? 1 : 0;
    CGenImage source(w, h, 1, 0, CGenImage::kCopy, mask.data());
    CLabelImage image(source, 0);
    CConnectedComponents cc(8, 65534);
    EXPECT_EQ(cc.Labelize_binary(image), -1);
    EXPECT_EQ(image.fNobjtot, 0);
    EXPECT_EQ(image.GetLabelRow(0)[0], 1);  // left as it was
}

TEST(ConnectedComponentsTest, SelectionStepsSearchAndBoxes)
{
    // Objects 2, 3, 4, 5 of sizes 5, 10, 20, 21.
    std::vector<std::string> rows(4, std::string(70, '.'));
    // Object 2 covers columns 0 to 4, object 3 columns 10 to 19, object 4 columns 25 to 44, all in
    // row 0; object 5 covers columns 48 to 68 of row 2. The gaps keep them apart.
    for (int x = 0; x < 5; ++x)
        rows[0][size_t(x)] = '#';
    for (int x = 10; x < 20; ++x)
        rows[0][size_t(x)] = '#';
    for (int x = 25; x < 45; ++x)
        rows[0][size_t(x)] = '#';
    for (int x = 48; x < 69; ++x)
        rows[2][size_t(x)] = '#';
    auto image = FromText(rows);
    CConnectedComponents cc(8, 65534);
    ASSERT_EQ(cc.Labelize_binary(*image), 0);
    int32_t count = -1;
    // Both limits are inclusive: the sizes 10 and 20 match, 5 and 21 do not.
    EXPECT_EQ(cc.Find_Objects_By_Size(*image, 10, 20, &count), (std::vector<int32_t>{3, 4}));
    EXPECT_EQ(count, 2);

    int32_t l, r, t, b;
    // Deliberately not in ascending order. The common box runs from column 10 of object 3 to
    // column 68 of object 5, and from row 0 to row 2.
    const int32_t pair[2] = {5, 3};
    ASSERT_EQ(cc.get_extreme_obj_coor(image->fCC_stats.data(), image->fNobjtot, pair, 2, &l, &r, &t, &b), 0);
    EXPECT_EQ(l, 10);
    EXPECT_EQ(r, 68);
    EXPECT_EQ(t, 0);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(cc.get_extreme_obj_coor(nullptr, 3, nullptr, 0, &l, &r, &t, &b), -1);
    // An empty list means no restriction, so any label counts as listed.
    EXPECT_TRUE(CConnectedComponents::IsObjectInList(77, 0, nullptr));
    EXPECT_FALSE(CConnectedComponents::IsObjectInList(77, 2, pair));

    // Step -1 keeps labels 3 and 5 and erases the rest.
    auto keep = FromText(rows);
    ASSERT_EQ(cc.Labelize_binary(*keep), 0);
    ASSERT_EQ(cc.Select_objs(*keep, pair, 2, -1), 0);
    EXPECT_EQ(keep->GetLabelRow(0)[0], 0);
    EXPECT_EQ(keep->GetLabelRow(0)[10], 3);
    EXPECT_EQ(keep->GetLabelRow(2)[48], 5);
    EXPECT_EQ(keep->fMaxLabel, 5);

    // Step 2 renumbers object 3 as 2 and carries its record; records 0 and 1 are zeroed.
    const int32_t three[1] = {3};
    // Copied first, because the selection below moves the records within the same image.
    const sCcFeatures record = image->fCC_stats[3];
    // Four values for each of the six labels 0 to 5. The 33 marks the first slot of object 3,
    // which must arrive in the first slot of label 2.
    image->fNBStatsSize = 4;
    image->fNBStats.assign(4 * 6, 0);
    image->fNBStats[3 * 4] = 33;
    ASSERT_EQ(cc.Select_objs(*image, three, 1, 2), 0);
    EXPECT_EQ(image->fNobjtot, 3);
    EXPECT_EQ(image->fMaxLabel, 2);
    EXPECT_EQ(image->fNobjreal, 1);
    EXPECT_EQ(image->fCC_stats[2].size, record.size);
    EXPECT_EQ(image->fCC_stats[2].leftX, record.leftX);
    EXPECT_EQ(image->fCC_stats[0].size, 0);
    EXPECT_EQ(image->fCC_stats[1].size, 0);
    EXPECT_EQ(image->fNBStats[2 * 4], 33);
    // Column 12 belonged to object 3 and now reads 2; column 30 belonged to object 4, which was
    // not selected, and is erased.
    EXPECT_EQ(image->GetLabelRow(0)[12], 2);
    EXPECT_EQ(image->GetLabelRow(0)[30], 0);

    // Step 1 names every kept object below fNobjtot.
    auto ones = FromText(rows);
    ASSERT_EQ(cc.Labelize_binary(*ones), 0);
    const int32_t all[4] = {2, 3, 4, 5};
    ASSERT_EQ(cc.Select_objs(*ones, all, 4, 1), 0);
    // Labels 2 to 5 are all kept, so the total stays at 6 and nothing is renumbered.
    EXPECT_EQ(ones->fNobjtot, 6);
    EXPECT_EQ(ones->GetLabelRow(2)[50], 5);

    // Refusals: a step whose last label passes 65535, more objects than known, a null list.
    auto refused = FromText(rows);
    ASSERT_EQ(cc.Labelize_binary(*refused), 0);
    // Four labels 30000 apart span 90000, more than 16 bits hold. The refusal has to come before
    // any pixel changes, as the next line checks.
    EXPECT_EQ(cc.Select_objs(*refused, all, 4, 30000), -1);
    EXPECT_EQ(refused->GetLabelRow(0)[10], 3);
    const int32_t many[5] = {2, 3, 4, 5, 2};
    EXPECT_EQ(cc.Select_objs(*refused, many, 5, 2), -1);
    // Has to be the last refusal tried: it returns -1 like the others, yet it empties the image
    // they left alone.
    EXPECT_EQ(cc.Select_objs(*refused, nullptr, 0, 2), -1);
    EXPECT_EQ(refused->GetLabelRow(0)[10], 0);  // a null list clears the image
}

TEST(ConnectedComponentsTest, FeatureDumpAppendsTheTable)
{
    auto image = FromText({"##..", "...#"});
    CConnectedComponents cc(8, 65534);
    ASSERT_EQ(cc.Labelize_binary(*image), 0);
    const std::filesystem::path folder = std::filesystem::path(LG_TEST_HOME) / "FeatureDumpAppendsTheTable";
    // The dump appends to its file, so lines from an earlier run would spoil the count of 22.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "features.txt").string();
    ASSERT_EQ(image->OutputCcfeatures(path.c_str(), "First Pass", 0, nullptr), 0);
    ASSERT_EQ(image->OutputCcfeatures(path.c_str(), "Second Pass", 0, nullptr), 0);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string dump = text.str();
    std::vector<std::string> lines;
    std::string line;
    std::istringstream split(dump);
    // getline drops the line ends, and a newline at the very end adds no empty entry.
    while (std::getline(split, line))
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u * 11u);
    EXPECT_EQ(lines[0], "First Pass FILE");
    EXPECT_EQ(lines[1], "Object=0 is Black (background)");
    EXPECT_EQ(lines[2], "Object=1 is White (unlabeled - all params should be zero)");
    char expected[200];
    // Object 2 is the pair of pixels at x = 0 and 1 in row 0: size 2, centre 0.5, deviation 0.5,
    // six outer edges. Of its extreme points only the rightmost differs from 0,0.
    std::snprintf(expected, sizeof expected,
                  "%8d  %8d  %8.2f,%8.2f  %8.2f,%8.2f  %8d %4d,%4d %4d,%4d %4d,%4d %4d,%4d", 2,
                  2, 0.5, 0.0, 0.5, 0.0, 6, 0, 0, 0, 0, 1, 0, 0, 0);
    EXPECT_EQ(lines[7], expected);
    // Four are selected although the list is empty, since no list selects everything.
    EXPECT_EQ(lines[9], "Total Objects including Black and White=4, selected objects=4");
    // Edges of objects 2 (6, the image edge counting) and 3 (4) minus the 5 that the
    // background counts against objects inside the image.
    EXPECT_EQ(lines[10], "WetSurface BLACK - total is 5");
    EXPECT_EQ(lines[11], "Second Pass FILE");

    // The parent folder does not exist, so the file cannot be opened.
    EXPECT_EQ(image->OutputCcfeatures((folder / "missing" / "x.txt").string().c_str(), "x", 0, nullptr), -1);
    CGenImage none(2, 2, 1, 0, CGenImage::kZeroed, nullptr);
    CLabelImage empty(none, 0);
    // An image that was not labelled has no records to write.
    EXPECT_EQ(empty.OutputCcfeatures(nullptr, "x", 0, nullptr), -1);
    // Without a path the dump goes to standard error, never to standard output.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int32_t list[1] = {3};
    EXPECT_EQ(image->OutputCcfeatures(nullptr, "Listed", 1, list), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("selected objects=1"), std::string::npos);
}
