// The multi-shot run: the known hot-pixel list and its walk (hostile lists included), the
// passes that run with each setting, the log lines and the numbered dumps, and a capture
// sampled from a scene with planted defects.
#include "processing/hotpixels/HotPixelMultiNr.h"
#include "hotpixels/HotPixMultiFixture.h"
#include "support/DebugKeys.h"
#include "support/TestLog.h"

#include "core/foundation/DebugManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace lgtest;

namespace {

// Runs the multi-shot hot-pixel repair end to end on small synthetic captures and checks the
// samples, the log and the dump files. Most tests build an image and a list in the sensor-row
// format of HotList, set debug keys for the scope and call RunOn, which builds the object and runs
// it in place. Because the run overwrites its input, tests that compare against the start copy the
// samples first, and loops over cases build a fresh image for each one. The later tests use a
// simulated scene with known truth, and fixed captures compared through digests.
constexpr int32_t kSide = 32;

// A list of `size` values: one record per sensor row, the given rows with their columns,
// the rest empty; trailing zeros pad it to the size.
std::vector<uint16_t> HotList(const std::vector<std::pair<int32_t, std::vector<uint16_t>>>& rows, size_t size)
{
    // The walk fills the list row by row: an empty row costs one value, its zero count, and a row
    // with columns costs one more value per column. With row 10 holding column 11, indexes 0 to 9
    // are zero, index 10 is the count 1 and index 11 is the column.
    std::vector<uint16_t> list;
    for (int32_t r = 0; list.size() < size; ++r) {
        std::vector<uint16_t> columns;
        // If a row is given twice, its last entry wins, since the columns are assigned and not
        // appended.
        for (const auto& [row, c] : rows)
            if (row == r)
                columns = c;
        list.push_back(uint16_t(columns.size()));
        list.insert(list.end(), columns.begin(), columns.end());
    }
    // The loop stops at or past the size, so this cuts a last record that ran over it. A cut
    // record would claim more columns than the list holds.
    list.resize(size);
    return list;
}

// Runs over the whole image as crop and returns what Run returns. A null list leaves the list
// fields at the defaults of sMultiParams. The parameters point into the caller's list and image,
// so both have to outlive the call.
bool RunOn(sMultiImage& image, const std::vector<uint16_t>* list, std::function<void(sMultiParams&)> adjust = nullptr)
{
    sMultiParams p;
    p.shots = image.shots, p.width = image.width, p.height = image.height;
    p.crop = CXRect(0, 0, image.width, image.height);
    if (list != nullptr) {
        p.list = list->data();
        p.listSize = int32_t(list->size());
    }
    // The adjustment comes after the defaults and before the object is built, so a test can
    // override any field set above.
    if (adjust)
        adjust(p);
    auto nr = MakeMultiNr(image.samples.data(), p);
    return nr->Run();
}

// A known hot green at (11, 10) among diagonals of 900 and 1101 (m = 1000.5, s = 100.5, so
// the level is trunc(2 s + m) = 1201).
struct sKnownHot {
    sMultiImage image{4, kSide, kSide, 1000};
    sKnownHot()
    {
        for (int s = 0; s < 4; ++s) {
            image.At(10, 9, s) = 900, image.At(12, 9, s) = 1101;
            image.At(10, 11, s) = 900, image.At(12, 11, s) = 1101;
        }
        // The four shots straddle the level of 1201: one sample exactly on it, one a single count
        // above, one far above and one far below. A comparison that is off by one shows up in shot
        // 0 or shot 1.
        image.At(11, 10, 0) = 1201;
        image.At(11, 10, 1) = 1202;
        image.At(11, 10, 2) = 5000;
        image.At(11, 10, 3) = 60;
    }
};

// The key HotNrBlackHotPixOnly is set in each case so that the values seen come from the list
// passes and not from the later ones.
TEST(HotPixMultiRun, KnownHotPixelsOfTheList)
{
    const std::vector<uint16_t> list = HotList({{10, {11}}}, 200);
    struct sCase {
        const char* name;
        std::vector<std::pair<std::string, double>> keys;
        uint16_t expected[4];
    };
    // In the first case 1202 and 5000 exceed 1201 and become 1000, the mean 1000.5 without its
    // fraction, while 1201 and 60 stay. With the mean key even the dark 60 is replaced. With the
    // absolute level 1300 the 1202 stays too, and 5000 alone is replaced.
    const sCase cases[] = {
        {"above trunc(2s + m) only", {{"HotNrBlackHotPixOnly", 1}}, {1201, 1000, 1000, 60}},
        {"every sample with the mean", {{"HotNrBlackHotPixOnly", 1}, {"HotMultiUseMultiMean2", 1}},
         {1000, 1000, 1000, 1000}},
        {"absolute level 1300", {{"HotNrBlackHotPixOnly", 1}, {"HotMultiBlackHotAbsLevelThr", 1300}},
         {1201, 1202, 1000, 60}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The keys have to be in force before RunOn builds the object and until the run ends, so
        // they are declared ahead of both.
        ScopedKeys keys(c.keys);
        sKnownHot f;
        ASSERT_TRUE(RunOn(f.image, &list));
        for (int s = 0; s < 4; ++s)
            EXPECT_EQ(f.image.At(11, 10, s), c.expected[s]) << "shot " << s;
    }
}

TEST(HotPixMultiRun, PassesThatRunWithEachSetting)
{
    // A listed hot red at (14, 14); an unlisted hot green at (19, 16) in one shot; a zero
    // sample at (21, 18).
    const std::vector<uint16_t> list = HotList({{14, {14}}}, 200);
    // Builds a new image for each case, because a run repairs the samples in place and the next
    // case would find nothing left to fix.
    auto build = [] {
        sMultiImage image(4, kSide, kSide, 1000);
        // The listed red is hot in all four shots, as a sensor defect would be, while the green
        // and the zero below are each planted in a single shot.
        for (int s = 0; s < 4; ++s)
            image.At(14, 14, s) = 7000;
        image.At(19, 16, 2) = 9000;
        image.At(21, 18, 1) = 0;
        return image;
    };
    struct sCase {
        const char* name;
        bool withList, blackOnly, dark;
        bool listFixed, hotFixed, zeroFilled;
    };
    // Each case turns one input off against the first. With the list passes alone, the zero stays
    // even though dark interpolation is on, so the filling belongs to the later passes.
    const sCase cases[] = {
        {"all passes", true, false, true, true, true, true},
        {"only the list passes", true, true, true, true, false, false},
        // Pass 6 finds the unlisted hot red as well.
        {"no list: passes 3 to 6", false, false, true, true, true, true},
        {"without dark interpolation", true, false, false, true, true, false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, double>> keyList{{"LogHotNr", 1}};
        if (c.blackOnly)
            keyList.emplace_back("HotNrBlackHotPixOnly", 1);
        ScopedKeys keys(keyList);
        // The log keeps growing across cases. Without clearing it, the list line of an earlier
        // case would satisfy the search in the case that runs without a list.
        gDebugManager->ClearLogLines();
        sMultiImage image = build();
        ASSERT_TRUE(RunOn(image, c.withList ? &list : nullptr, [&c](sMultiParams& p) { p.darkInterpolation = c.dark; }));
        // The field is flat, so a repaired listed pixel comes back as exactly 1000. Comparing the
        // outcome with the flag also fails the test when a pass runs that should not.
        EXPECT_EQ(image.At(14, 14, 0) == 1000, c.listFixed);
        EXPECT_EQ(image.At(19, 16, 2) < 2000, c.hotFixed);
        EXPECT_EQ(image.At(21, 18, 1) != 0, c.zeroFilled);
        // The same pixel in a shot without the defect has to keep its value.
        EXPECT_EQ(image.At(19, 16, 0), 1000);
        EXPECT_EQ(LogContains("blackHotPixList fixed="), c.withList);
        // The summary line is expected in every case, including the one that runs the list passes
        // alone.
        EXPECT_EQ(LogContains("nHot="), true);
    }
}

TEST(HotPixMultiRun, ShortImagesAndUnsupportedShotCountsStayUnchanged)
{
    // The first two images have a supported shot count but 12 rows, and the run succeeds without
    // touching them. The other three have 32 rows, so there the shot count is what makes the run
    // fail. The first entry names std::pair so that the type of the list can be deduced.
    for (auto [shots, height] : {std::pair{4, 12}, {6, 12}, {16, 32}, {2, 32}, {1, 32}}) {
        SCOPED_TRACE(testing::Message() << shots << " shots, " << height << " rows");
        sMultiImage image(shots, kSide, height, 1000);
        // A hot sample and a zero sample are planted so that an unchanged image means something: a
        // run that did its passes would have had work here. Both are in shot 0, which exists even
        // with one shot.
        image.At(11, 6, 0) = 9000;
        image.At(12, 7, 0) = 0;
        const std::vector<uint16_t> before = image.samples;
        gDebugManager->ClearLogLines();
        const bool result = RunOn(image, nullptr);
        EXPECT_EQ(result, shots == 4 || shots == 6);
        EXPECT_EQ(image.samples, before);
        // Matches are counted, not just found, so a message repeated for every pass or row would
        // fail the test.
        int lines = 0;
        for (const std::string& line : gDebugManager->GetLogLines())
            lines += line.find("samples per pixel are not supported") != std::string::npos;
        EXPECT_EQ(lines, result ? 0 : 1);
    }
    // Built directly with a null sample pointer, which RunOn cannot do since it passes the data of
    // an image. Run has to report this through its return value and the log.
    auto none = std::make_unique<CHotPixelMultiNr>(nullptr, 4, CXRect(0, 0, 24, 24), CXRect(), 24, 20.0, 2.0, 0.35,
                                                   3.0, 1.0, 5.0, 10.0, false, false, 0, 0, true, 0, false, nullptr, 0,
                                                   0, 0);
    EXPECT_FALSE(none->Run());
    EXPECT_TRUE(LogContains("CHotPixelMultiNr::Run(): Bayer Image Buffer allocation failure!"));
}

// A rejected list does not fail the run: Run still returns true, the image stays as it was and the
// log names the list as suspicious.
TEST(HotPixMultiRun, ListsThatAreNeverUsed)
{
    // With the later passes off, nothing else can repair the defect, so an unchanged image shows
    // that the list was not applied.
    ScopedKeys keys({{"HotNrBlackHotPixOnly", 1}});
    struct sCase {
        const char* name;
        int32_t width;
        std::vector<uint16_t> list;
        int32_t imageTop = 0;
    };
    // 99 records of one column, then a count of one with no column: read while skipping to
    // sensor row 106.
    std::vector<uint16_t> skipPastEnd;
    // These 99 records take 198 values, indexes 0 to 197. The count added after them sits at index
    // 198 and asks for a column at index 199, one past the end.
    for (int r = 0; r < 99; ++r)
        skipPastEnd.insert(skipPastEnd.end(), {1, 5});
    skipPastEnd.push_back(1);
    std::vector<uint16_t> pastEnd = HotList({{10, {11}}}, 200);
    // Rows 0 to 8 are empty and take one value each, so the count of row 9 is at index 9. Five
    // columns would be indexes 10 to 14, but the cut to 12 values leaves 10 and 11.
    pastEnd[9] = 5;  // row 9's record claims five columns...
    pastEnd.resize(12);  // ...past the end of the list
    // The record of row 10 is good and names the planted defect. That it is not applied either
    // shows that one bad column discards the whole list.
    std::vector<uint16_t> wideColumn = HotList({{8, {40000}}, {10, {11}}}, 200);
    // The first two cases sit one below their limits, 99 values and 21 pixels. The narrow case has
    // a list of 400 values, so its length cannot be the reason for the rejection.
    const sCase cases[] = {
        {"fewer than 100 values", kSide, HotList({{10, {11}}}, 99)},
        {"narrower than 22 pixels", 21, HotList({{10, {11}}}, 400)},
        {"a record past the end", kSide, pastEnd},
        {"a column outside the sensor", kSide, wideColumn},
        {"a count past the end while skipping", kSide, skipPastEnd, 100},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        sKnownHot f;
        // The defect is copied into an image of the case's own width. Even at 21 pixels it keeps
        // column 11 and the diagonals at 10 and 12.
        sMultiImage image(4, c.width, kSide, 1000);
        for (int y = 0; y < kSide; ++y)
            for (int x = 0; x < c.width; ++x)
                for (int s = 0; s < 4; ++s)
                    image.At(x, y, s) = f.image.At(x, y, s);
        const std::vector<uint16_t> before = image.samples;
        gDebugManager->ClearLogLines();
        ASSERT_TRUE(RunOn(image, &c.list, [&c](sMultiParams& p) { p.imageTop = c.imageTop; }));
        EXPECT_EQ(image.samples, before);
        EXPECT_TRUE(LogContains("Suspicious nBHVals=")) << LogText();
    }
}

TEST(HotPixMultiRun, ImageAboveTheSensorEntersTheListAtItsFirstRow)
{
    ScopedKeys keys({{"HotNrBlackHotPixOnly", 1}});
    // yOfs = -8: sensor row 0 is image row 8, sensor row 2 image row 10.
    const std::vector<uint16_t> list = HotList({{2, {11}}}, 200);
    // With the offset of -8, image row 10 is sensor row 2, where the list has column 11, so the
    // sample of 5000 is repaired.
    sKnownHot f;
    ASSERT_TRUE(RunOn(f.image, &list, [](sMultiParams& p) { p.imageTop = -8; }));
    EXPECT_EQ(f.image.At(11, 10, 2), 1000);
    // One row of offset less moves sensor row 2 to image row 9. The defect in row 10 is then not
    // listed and keeps its 5000, which catches a walk that starts one row off.
    sKnownHot g;
    ASSERT_TRUE(RunOn(g.image, &list, [](sMultiParams& p) { p.imageTop = -7; }));
    EXPECT_EQ(g.image.At(11, 10, 2), 5000);
}

TEST(HotPixMultiRun, DumpsAreNumberedPerRunAndTheSummaryLine)
{
    ScopedKeys keys({{"DumpMulti", 1}, {"LogHotNr", 1}, {"TimeHotPix", 1}});
    const std::string folder = CGenImage::GetDumpFolder();
    // The counter is global and numbers the files, so it is reset to make the two runs below write
    // numbers 0 and 1 whatever ran before.
    gHotPixMultiDumpCount = 0;
    const std::vector<uint16_t> list = HotList({{10, {11}}}, 200);
    for (int run = 0; run < 2; ++run) {
        sKnownHot f;
        ASSERT_TRUE(RunOn(f.image, &list));
    }
    for (const char* name : {"BefHotNr", "BlackHotListPass", "blkGrnPassDump", "blkRBPassDump", "hotGrnPassDump",
                             "hotDump"}) {
        for (int n = 0; n < 2; ++n) {
            // The name is appended straight to the folder, which therefore has to end with its
            // separator. A full name is for example BefHotNr0W32H32.raw.
            const std::string path = folder + name + std::to_string(n) + "W32H32.raw";
            // This is an assertion because file_size throws on a missing file.
            ASSERT_TRUE(std::filesystem::exists(path)) << path;
            // 32 by 32 pixels with 4 shots of 2 bytes each make 8192 bytes, so the dump holds raw
            // samples with no header.
            EXPECT_EQ(std::filesystem::file_size(path), 32u * 32u * 4u * 2u);
        }
    }
    EXPECT_EQ(gHotPixMultiDumpCount.load(), 2);
    EXPECT_TRUE(LogContains("nBlack= 0 0 0 0"));
    EXPECT_TRUE(LogContains("DetectTwinClusters=0 nHot="));
    EXPECT_TRUE(LogContains("Pass#0 Poisson NoiseReduction of 32x32x4 pixels took"));
    // The 2 agrees with the samples of the listed pixel that exceed 1201, namely 1202 and 5000.
    EXPECT_TRUE(LogContains("CHotPixelMultiNr::Run() blackHotPixList fixed=0 2 0 0"));
}

}  // namespace

namespace {

// Shot offsets (dy, dx): shots 0 to 3 as the sensor moves with horizontalFirst clear, shots 4
// and 5 one row apart.
constexpr int kOffsets[6][2] = {{0, 0}, {1, 0}, {0, -1}, {1, -1}, {0, 1}, {1, 1}};

double SceneLevel(int sx, int sy)
{
    // Over the coordinates used the level stays between about 1650 and 2670, so after the filter
    // gain a clean sample is far from both 0 and 65535.
    return 1800 + 3.0 * sx + 2.0 * sy + 150 * std::sin(sx * 0.05) * std::cos(sy * 0.04);
}

double FilterGain(int x, int y)
{
    // Even column and even row give 0, odd and odd give 3, and the two greens give 1 and 2. With
    // gains of 1.6, 0.7 and 1.0 the colours differ enough that mixing them up shows.
    const int colour = (x & 1) + 2 * (y & 1);
    return colour == 0 ? 1.6 : (colour == 3 ? 0.7 : 1.0);
}

// A capture of a smooth scene with planted defects on a grid of sites 12 pixels apart, and
// the truth of every sample.
struct sSceneCapture {
    // The order matters: the constructor assigns kinds as count % 6, so the values have to run
    // from 0 to 5 without gaps.
    enum eKind { kListedHot, kHot, kZero, kTrack, kLone, kClean };
    // The last of the 11 sites starts at 10 + 120, and with the shift and the second pixel of a
    // track it reaches 132 at most, well inside the 144.
    static constexpr int kSize = 144;
    static constexpr double kNoise = 15.0;
    int32_t shots;
    sMultiImage image;
    // Holds the level before noise, indexed like the samples with the shots of a pixel side by
    // side.
    std::vector<double> truth;
    std::vector<char> defect;  // per sample: planted
    struct sSite {
        int x, y, kind, shot;
    };
    std::vector<sSite> sites;
    std::vector<uint16_t> list;

    explicit sSceneCapture(int32_t n) : shots(n), image(n, kSize, kSize)
    {
        // The seed depends on the shot count alone, 29 for 4 shots and 43 for 6, so a capture
        // repeats from run to run. The standard does not fix the output of normal_distribution, so
        // another library may draw other noise.
        std::mt19937 rng{static_cast<uint32_t>(n * 7 + 1)};
        std::normal_distribution<double> noise(0, kNoise);
        truth.resize(image.samples.size());
        defect.assign(image.samples.size(), 0);
        for (int y = 0; y < kSize; ++y)
            for (int x = 0; x < kSize; ++x)
                for (int k = 0; k < n; ++k) {
                    // The scene position moves with the shot, while the gain depends on the pixel,
                    // since the colour filter sits on the sensor and moves with it.
                    const double t = SceneLevel(x + kOffsets[k][1], y + kOffsets[k][0]) * FilterGain(x, y);
                    const size_t i = (size_t(y) * kSize + x) * n + k;
                    truth[i] = t;
                    image.samples[i] = uint16_t(std::lround(t + noise(rng)));
                }
        std::vector<std::vector<uint16_t>> listed(kSize);
        int count = 0;
        for (int j = 0; j < 11; ++j)
            for (int i = 0; i < 11; ++i, ++count) {
                // Each kind meets all four Bayer sites in turn.
                const int x = 10 + 12 * i + ((count / 6) & 1), y = 10 + 12 * j + ((count / 12) & 1);
                const int kind = count % 6;
                // With 4 shots a kind moves between two shots, for example counts 2 and 8 plant
                // zeros in shots 2 and 0. With 6 shots it stays in one.
                const int shot = count % n;
                sites.push_back({x, y, kind, shot});
                switch (kind) {
                case kListedHot:
                case kHot:
                    for (int k = 0; k < n; ++k)
                        Plant(x, y, k, image.At(x, y, k) + 5000);
                    // Just the first kind enters the list. The other is equally hot in every shot
                    // and has to be found by the passes that search for it.
                    if (kind == kListedHot)
                        listed[size_t(y)].push_back(uint16_t(x));
                    break;
                case kZero: Plant(x, y, shot, 0); break;
                // A track hits two diagonal neighbours in the same shot, which sets it apart from
                // the lone hit below.
                case kTrack:
                    Plant(x, y, shot, image.At(x, y, shot) + 6000);
                    Plant(x + 1, y + 1, shot, image.At(x + 1, y + 1, shot) + 6000);
                    break;
                case kLone: Plant(x, y, shot, image.At(x, y, shot) + 6000); break;
                default: break;
                }
            }
        // One record is written for each of the 144 rows, with columns in rising order. With 21
        // listed pixels that makes 165 values before the padding, and no row has more than two
        // columns.
        for (const auto& row : listed) {
            list.push_back(uint16_t(row.size()));
            list.insert(list.end(), row.begin(), row.end());
        }
        // Empty records of the sensor rows below: a list this long allows three columns a row.
        list.resize(300, 0);
    }
    // Defects have to go in through this method, since it also marks the sample. An unmarked one
    // would be counted as clean when the test looks for changes.
    void Plant(int x, int y, int k, int v)
    {
        image.At(x, y, k) = uint16_t(std::clamp(v, 0, 65535));
        defect[(size_t(y) * kSize + x) * shots + k] = 1;
    }
    double Truth(int x, int y, int k) const { return truth[(size_t(y) * kSize + x) * shots + k]; }
};

TEST(HotPixMultiRun, SceneWithPlantedDefectsIsRepaired)
{
    for (int32_t shots : {4, 6}) {
        SCOPED_TRACE(testing::Message() << shots << " shots");
        sSceneCapture scene(shots);
        // Taken after planting, so it serves both for the lone hits and for counting changed clean
        // samples at the end.
        const std::vector<uint16_t> before = scene.image.samples;
        sMultiParams p;
        p.shots = shots, p.width = sSceneCapture::kSize, p.height = sSceneCapture::kSize;
        p.crop = CXRect(0, 0, p.width, p.height);
        p.list = scene.list.data();
        p.listSize = int32_t(scene.list.size());
        auto nr = MakeMultiNr(scene.image.samples.data(), p);
        // The cosmic-ray step runs by itself before Run and already changes the image, so the lone
        // hits have to be compared between the two calls.
        EXPECT_GE(nr->CosmicRayDetect(true, 3), 1);
        // Lone hits are left to the hot-pixel passes.
        for (const auto& s : scene.sites) {
            if (s.kind == sSceneCapture::kLone) {
                EXPECT_EQ(scene.image.At(s.x, s.y, s.shot), before[(size_t(s.y) * p.width + s.x) * shots + s.shot]);
            }
        }
        gDebugManager->ClearLogLines();
        ScopedKeys keys({{"LogHotNr", 1}});
        // The object was built before the key was set, so its log level is set directly.
        nr->fLogLevel = 1;
        ASSERT_TRUE(nr->Run());
        EXPECT_FALSE(LogContains("Suspicious")) << LogText();
        EXPECT_TRUE(LogContains("blackHotPixList fixed=")) << LogText();

        // Three times the noise of 15, widened by the largest filter gain, gives 72 counts. A
        // defect left in place would be off by thousands.
        const double tolerance = 3 * sSceneCapture::kNoise * 1.6;
        auto near = [&](int x, int y, int k) {
            return std::fabs(scene.image.At(x, y, k) - scene.Truth(x, y, k)) <= tolerance;
        };
        for (const auto& s : scene.sites) {
            SCOPED_TRACE(testing::Message() << "site " << s.x << "," << s.y << " kind " << s.kind);
            switch (s.kind) {
            case sSceneCapture::kListedHot:
            case sSceneCapture::kHot:
                for (int k = 0; k < shots; ++k)
                    EXPECT_TRUE(near(s.x, s.y, k)) << "shot " << k << ": " << scene.image.At(s.x, s.y, k) << " for "
                                                   << scene.Truth(s.x, s.y, k);
                break;
            case sSceneCapture::kZero:
                EXPECT_TRUE(near(s.x, s.y, s.shot)) << scene.image.At(s.x, s.y, s.shot);
                break;
            case sSceneCapture::kTrack:
                EXPECT_TRUE(near(s.x, s.y, s.shot)) << scene.image.At(s.x, s.y, s.shot);
                EXPECT_TRUE(near(s.x + 1, s.y + 1, s.shot)) << scene.image.At(s.x + 1, s.y + 1, s.shot);
                break;
            default: break;
            }
        }
        // Counts what the two steps changed outside the planted samples, so a repair that spills
        // over or eats real detail is caught.
        size_t clean = 0, changed = 0;
        for (size_t i = 0; i < before.size(); ++i) {
            if (scene.defect[i])
                continue;
            ++clean;
            changed += scene.image.samples[i] != before[i];
        }
        // With 4 shots there are 82944 samples, 244 of them planted. The 82700 clean ones allow at
        // most 8 changes.
        EXPECT_LT(double(changed), 1e-4 * double(clean)) << changed << " of " << clean;
    }
}

// FNV-1a of the samples.
uint64_t Digest(const std::vector<uint16_t>& v)
{
    // Whole 16-bit samples are mixed in, not their bytes, so the digest does not depend on the
    // byte order of the machine. The multiplication wraps modulo 2 to the 64th, as unsigned
    // arithmetic does.
    uint64_t h = 14695981039346656037ull;
    for (uint16_t x : v)
        h = (h ^ x) * 1099511628211ull;
    return h;
}

// Whole runs on fixed captures (a smooth level with noise, zeros, hot pixels and pairs of them,
// spikes and full scale, from a generator of its own so that they are the same everywhere),
// tall enough that the rows a pass holds move on several times, with the known hot-pixel list:
// the digests of the results, recorded from passes that read a whole copy of the image, for 4
// and 6 shots, both layouts, with and without twin detection, with and without vectors.
TEST(HotPixMultiRun, ResultsStayThoseOfTheReference)
{
    struct sCase {
        int32_t shots;
        bool hf, twin;
        uint64_t digest;
    };
    // The digests hold for this exact capture. Changing the generator, the order of its draws, the
    // size or the list means they have to be recorded again.
    const sCase cases[] = {
        {4, false, false, 0x1fedb680e0ec501eull}, {4, true, false, 0xc5254190387a546eull},
        {4, false, true, 0xb7995f02983ee347ull},  {4, true, true, 0x2789244abeefc0a9ull},
        {6, false, false, 0x7bd15ee1bf9296f6ull}, {6, true, false, 0x1ea1b426be72c628ull},
        {6, false, true, 0xc94783dfe04eb399ull},  {6, true, true, 0xd5aaa09226e51770ull},
    };
    constexpr int32_t kWidth = 70, kHeight = 90;
    for (const sCase& c : cases) {
        uint32_t state = 12345u + uint32_t(c.shots);
        auto next = [&state](uint32_t n) {
            // A linear congruential generator that wraps at 32 bits. The lowest 8 bits are dropped
            // because they repeat with short periods.
            state = state * 1664525u + 1013904223u;
            return (state >> 8) % n;
        };
        sMultiImage image(c.shots, kWidth, kHeight);
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x) {
                // Drawn once per pixel, so a hot pixel is hot in all shots. Of 400 values, 0 to 2
                // make a single hot pixel and 3 makes a pair.
                const uint32_t defect = next(400);
                for (int32_t k = 0; k < c.shots; ++k) {
                    const int32_t colour = (x & 1) + 2 * (y & 1);
                    const int32_t level = colour == 0 ? 1800 : (colour == 3 ? 1100 : 1500);
                    int32_t v = level + 6 * x + 4 * y + int32_t(next(121)) - 60;
                    if (defect < 3 || (defect == 3 && x > 0))
                        v += 5000;  // a hot pixel, or one of a pair with its left neighbour
                    // Drawn for every sample even if the pixel is already hot, which keeps the
                    // sequence of draws independent of the outcome. A zero or full-scale sample
                    // replaces the hot value, while a spike adds to it.
                    const uint32_t sample = next(1000);
                    if (sample < 4)
                        v = 0;
                    else if (sample < 6)
                        v = 65535;
                    else if (sample < 9)
                        v += 7000;
                    image.At(x, y, k) = uint16_t(std::clamp(v, 0, 65535));
                }
                // The left neighbour was finished in the previous step of the loop, so raising it
                // now is not overwritten. In column 0 there is no neighbour and value 3 plants
                // nothing.
                if (defect == 3 && x > 0)
                    for (int32_t k = 0; k < c.shots; ++k)
                        image.At(x - 1, y, k) = uint16_t(std::min(65535, image.At(x - 1, y, k) + 5000));
            }
        std::vector<std::pair<int32_t, std::vector<uint16_t>>> listed;
        // Lists the 11 rows 8, 15 and so on to 78 with one column each. Row 8 gives 9 + 3 * 9 = 36
        // and row 15 gives 9.
        for (int32_t y = 8; y < kHeight - 8; y += 7)
            listed.push_back({y, {uint16_t(9 + (y % 5) * 9)}});
        const std::vector<uint16_t> list = HotList(listed, 1200);
        // Both forms are held to the same digest, so the vector code has to match the scalar code
        // bit for bit.
        for (bool scalar : {true, false}) {
            SCOPED_TRACE(testing::Message()
                         << c.shots << " shots, hf " << c.hf << ", twin " << c.twin << ", scalar " << scalar);
            std::vector<std::pair<std::string, double>> keyList;
            if (scalar)
                keyList.emplace_back("nosimd", 1);
            ScopedKeys keys(keyList);
            sMultiImage out = image;
            ASSERT_TRUE(RunOn(out, &list, [&](sMultiParams& p) {
                p.horizontalFirst = c.hf;
                p.twin = c.twin;
            }));
            EXPECT_NE(out.samples, image.samples);
            // On failure the new digest is printed in hex, the notation of the table.
            EXPECT_EQ(Digest(out.samples), c.digest) << std::hex << Digest(out.samples);
        }
    }
}

}  // namespace
