/*
 * Checks the sensor dark correction at three levels: single lines run through CorrectCmosDarkLine
 * and CorrectBlemishLine with hand-built models, the measuring done by SmoothProfile and CMosDark,
 * and LoadCmosDarkModel reading calibration files that the tests write first. Expected values are
 * worked out by hand from small numbers, except where vector and pixel code are compared, each
 * being the reference for the other. Some tests change process-wide state, namely the SIMD switch
 * and debug settings, and must put it back so that later tests are not affected.
 */
#include "processing/rawcorrection/CmosDarkModel.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/PlatformUtilities.h"
#include "processing/rawcorrection/QFCalibrationHeader.h"
#include "processing/rawcorrection/QuadCcdCorrection.h"
#include "support/CalibrationBlockBuilder.h"
#include "support/DarkCalibrationFiles.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace {

using lgtest::CalibrationBlockBuilder;
using lgtest::sCmosFile;

// A profile-mode model of width x height with flat profiles and black levels 100, 110, 120, 130.
sCmosDarkModel ProfileModel(int32_t width = 64, int32_t height = 128)
{
    sCmosDarkModel m;
    m.fWidth = width;
    m.fHeight = height;
    for (int c = 0; c < 4; ++c)
        m.fBlack[c] = 100 + 10 * c;
    m.fRowDarkA.assign(size_t(width), 0);
    m.fRowDarkB.assign(size_t(width), 0);
    for (auto* v : {&m.fLeftProfile, &m.fLeftProfileOdd, &m.fRightProfile, &m.fRightProfileOdd})
        v->assign(size_t(height), 0);
    return m;
}

TEST(CmosDarkLine, ProfileModeSubtractsBlackProfilesAndAddsThePedestal)
{
    sCmosDarkModel m = ProfileModel();
    m.fRowDarkB[50] = 7;
    m.fLeftProfileOdd[101] = 3;
    m.fRightProfileOdd[101] = 1000;  // never reached with the blend at 9999999
    std::vector<uint16_t> source(64, 1000), line(64, 0);
    // 65534 - 130 + 256 is 65660, beyond 16 bits, so the result has to stop at 65535 instead of
    // wrapping to 124.
    source[49] = 65534;
    // The difference 50 - 120 is limited to 0 before the pedestal is added, hence 256 and not 186.
    source[52] = 50;  // darker than its black
    source[10] = 1;   // in the first 48 pixels: copied
    source[62] = 2;   // past the model's last corrected column
    CorrectCmosDarkLine(line.data(), source.data(), 64, 256, m, 101);
    struct sCase {
        int x;
        uint16_t expected;
    };
    for (const sCase& k : std::initializer_list<sCase>{{10, 1},
                                                       {48, 1000 - 120 + 256},
                                                       {49, 65535},
                                                       {50, 1000 - 120 - 7 + 256},
                                                       {51, 1000 - 130 - 3 + 256},
                                                       {52, 256},
                                                       {60, 1000 - 120 + 256},
                                                       {62, 2}})
        EXPECT_EQ(line[size_t(k.x)], k.expected) << k.x;

    // The masked lines are copied; a gain map of 0.5 halves the corrected value.
    std::vector<uint16_t> masked(64, 0);
    CorrectCmosDarkLine(masked.data(), source.data(), 64, 256, m, 95);
    EXPECT_EQ(masked, source);
    // A gain of 1.0 would be 32768. The gain acts before the pedestal: (1000 - 100) / 2 + 256 =
    // 706, not half of 1156.
    m.fGainMap.assign(64 * 128, 16384);
    CorrectCmosDarkLine(line.data(), source.data(), 64, 256, m, 100);
    EXPECT_EQ(line[48], (1000 - 100) / 2 + 256);

    // In place, with the blend: left up to 50, then (f * right + (n - f) * left) / n, right from 54.
    sCmosDarkModel blend = ProfileModel();
    // Here n = 4: column 51 takes (1 * 40 + 3 * 0) / 4 = 10 off 1000 - 110, giving 880, and column
    // 52 takes 20 off 900, also 880. From column 54 on the full 40 is taken off.
    blend.fBlendStart = 50;
    blend.fBlendEnd = 54;
    blend.fRightProfile[100] = 40;
    blend.fRightProfileOdd[100] = 40;
    std::vector<uint16_t> inPlace(64, 1000);
    CorrectCmosDarkLine(inPlace.data(), inPlace.data(), 64, 0, blend, 100);
    const uint16_t expected[] = {900, 880, 880, 860, 860, 850, 860};  // columns 50 .. 56
    for (int x = 50; x <= 56; ++x)
        EXPECT_EQ(inPlace[size_t(x)], expected[x - 50]) << x;
}

// The vector blocks of profile mode against the pixel-by-pixel code: random lines, profiles,
// blends, gains and pedestals, with widths around the blocks of eight and the fixed
// borders, negative dark sums (blocks the lanes leave to the pixel code), saturated pixels
// and lines in place.
TEST(CmosDarkLine, ProfileModeBlocksMatchThePixelCode)
{
    const bool wasEnabled = GetSimdEnabled();
    // The fixed seed brings up the same cases on each run, so a reported width and trial can be
    // reproduced.
    std::mt19937 random(62);
    auto between = [&](int32_t lo, int32_t hi) { return lo + int32_t(random() % uint32_t(hi - lo + 1)); };
    const int32_t widths[] = {1, 2, 7, 8, 9, 16, 47, 48, 49, 50, 55, 56, 57, 63, 64, 65, 71, 100, 131, 257};
    for (int32_t pixels : widths) {
        for (int trial = 0; trial < 12; ++trial) {
            const int32_t height = 104;
            // The model may be up to 4 columns narrower or wider than the line, so neither width
            // can stand in for the other.
            sCmosDarkModel m = ProfileModel(std::max(1, pixels + between(-4, 4)), height);
            m.fFullWidth = trial % 3 == 0;
            const bool wide = trial % 4 == 3;  // profiles and levels that push the sums out of range
            for (int c = 0; c < 4; ++c)
                m.fBlack[c] = wide ? between(-70000, 70000) : between(0, 3000);
            for (auto* v : {&m.fRowDarkA, &m.fRowDarkB})
                for (int16_t& e : *v)
                    e = int16_t(wide ? between(-16384, 16383) : between(-20, 200));
            if (trial % 5 == 4)
                m.fRowDarkB.resize(m.fRowDarkB.size() / 2);  // too short: no row profile
            for (auto* v : {&m.fLeftProfile, &m.fLeftProfileOdd, &m.fRightProfile, &m.fRightProfileOdd})
                for (int16_t& e : *v)
                    e = int16_t(wide ? between(-16384, 16383) : between(-50, 300));
            if (trial % 6 != 5) {
                // The end may fall up to 2 columns before the start, which covers blends of zero
                // and negative length. Trials 5 and 11 keep the model's default blend.
                m.fBlendStart = between(-10, pixels + 10);
                m.fBlendEnd = m.fBlendStart + between(-2, pixels + 20);
            }
            if (trial % 2 == 0) {
                m.fGainMap.resize(size_t(m.fWidth) * size_t(height));
                // About one gain in seven is an arbitrary 16-bit value, negatives included; the
                // others run from 0.5 to just below 1.0.
                for (int16_t& g : m.fGainMap)
                    g = int16_t(random() % 7 == 0 ? between(-32768, 32767) : between(16384, 32767));
            }
            const int32_t pedestal = trial % 7 == 6 ? between(-70000, 70000) : between(0, 512);
            const int32_t y = between(94, height + 1);
            std::vector<uint16_t> source(static_cast<size_t>(pixels));
            for (uint16_t& v : source)
                v = random() % 6 == 0 ? uint16_t(between(65530, 65535)) : uint16_t(random());
            std::vector<uint16_t> out[2], inPlace[2];
            for (int simd = 0; simd < 2; ++simd) {
                SetSimdEnabled(simd == 1);
                out[simd].assign(size_t(pixels) + 8, 7);  // the tail shows a write past the line
                CorrectCmosDarkLine(out[simd].data(), source.data(), pixels, pedestal, m, y);
                inPlace[simd] = source;
                CorrectCmosDarkLine(inPlace[simd].data(), inPlace[simd].data(), pixels, pedestal, m, y);
            }
            // Restored ahead of the ASSERTs: a failing ASSERT leaves the test at once, and the
            // switch would stay changed for the tests that follow.
            SetSimdEnabled(wasEnabled);
            ASSERT_EQ(out[0], out[1]) << "width " << pixels << " trial " << trial;
            ASSERT_EQ(inPlace[0], inPlace[1]) << "width " << pixels << " trial " << trial;
            // Correcting in place must give the same line as correcting into another buffer, so no
            // source pixel may be overwritten before it is read.
            ASSERT_EQ(inPlace[0], std::vector<uint16_t>(out[0].begin(), out[0].begin() + pixels));
        }
    }
    SetSimdEnabled(wasEnabled);
}

TEST(CmosDarkLine, MapModeAddsTileAndDarkMaps)
{
    sCmosDarkModel m;
    m.fProfileMode = false;
    m.fWidth = 64;
    m.fHeight = 104;
    std::fill(std::begin(m.fBlack), std::end(m.fBlack), 100);
    m.fTileStride = 2094;
    m.fTileSize = 4;
    m.fTileMap.assign(2094 * 26, 0);
    m.fTileMap[2094 * 24 + 2 * (56 / 8)] = 4;  // line 98's tile row, the even columns 56 .. 63
    m.fTileScale = 65536 * 2;      // x 2
    m.fDarkMap1.assign(64 * 104, 0);
    m.fDarkMap2.assign(64 * 104, 0);
    m.fDarkMap2[98 * 64 + 58] = -3;  // -9 x 1.0
    m.fDarkScale = 65536;
    m.fDarkMap1[98 * 64 + 56] = 20;  // 20 x 0.5
    m.fMap1Scale = 32768;
    std::vector<uint16_t> source(64, 1000), line(64, 0);
    source[57] = 65535;
    source[59] = 90;  // below its black: negative, limited at 0
    CorrectCmosDarkLine(line.data(), source.data(), 64, 256, m, 98);
    // The maps add to the black level before it is subtracted: 100 + 4 * 2 + 20 * 0.5 = 118, so
    // 1000 becomes 1138.
    EXPECT_EQ(line[56], 1000 - (100 + 8 + 10) + 256);
    EXPECT_EQ(line[57], 65535);
    EXPECT_EQ(line[58], 1000 - (100 + 8 - 9) + 256);
    // Here the negative difference carries into the pedestal, giving 246, whereas profile mode
    // stops the difference at 0 and gives 256.
    EXPECT_EQ(line[59], 90 - 100 + 256) << "below its black, without gain";
    EXPECT_EQ(line[60], 1000 - (100 + 8) + 256);
    // fNoMaps switches off tile and dark maps together; only the black level is left, so both
    // columns come to 1156.
    m.fNoMaps = true;
    CorrectCmosDarkLine(line.data(), source.data(), 64, 256, m, 98);
    EXPECT_EQ(line[56], 1000 - 100 + 256);
    EXPECT_EQ(line[60], 1000 - 100 + 256);
}

TEST(CmosBlemishes, FillsFromNeighboursKernelOrLeftPixel)
{
    sCmosDarkModel m = ProfileModel(16, 8);
    // Line 3: column 4 without flags, column 8 up and down, column 12 the kernel.
    m.fBlemishList = {0, 0, 0, 0, 0, 0, 0, 3, 4, 0, 8, 0x42, 12, 0x400, 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<uint16_t> image(16 * 8, 1000);
    auto at = [&](int x, int y) -> uint16_t& { return image[size_t(y) * 16 + x]; };
    at(2, 3) = 777;
    at(8, 1) = 1200;
    at(8, 5) = 1400;
    at(13, 3) = 1800;  // weight 2
    // The pointer must lead into a whole image, not a lone line buffer, because the up and down
    // flags reach two lines either way through it.
    CorrectBlemishLine(&at(0, 3), 16, m, 3);
    EXPECT_EQ(at(4, 3), 777);
    EXPECT_EQ(at(8, 3), 1300);
    EXPECT_EQ(at(12, 3), (8000 + 1600) / 8);
    CorrectBlemishLine(&at(0, 2), 16, m, 2);  // an empty group: the walk restarts from the top
    EXPECT_EQ(at(4, 2), 1000);

    // With "FallBackBlemish" = 1 a far brighter left neighbour is dropped, and the kernel with it.
    sCmosDarkModel fb = ProfileModel(16, 8);
    fb.fBlemishList = {0, 0, 0, 0, 0, 0, 0, 1, 6, 0x418, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<uint16_t> second(16 * 8, 1000);
    // The left neighbour is 2751 against 300 on the right. Averaging the two would give 1525, and
    // the kernel would draw on the surrounding 1000s; the expected 300 is the right neighbour
    // alone.
    second[3 * 16 + 4] = 5 * 300 + 1251;
    second[3 * 16 + 8] = 300;
    gDebugManager->SetValue("FallBackBlemish", false, 1);
    CorrectBlemishLine(&second[3 * 16], 16, fb, 3);
    gDebugManager->SetValue("FallBackBlemish", false, 0);
    EXPECT_EQ(second[3 * 16 + 6], 300);
}

TEST(CmosDarkModel, SmoothProfileAveragesEveryStepthNeighbour)
{
    struct sCase {
        std::vector<int16_t> in;
        int32_t step, window;
        double scale;
        std::vector<int16_t> out;
    };
    // Neighbours beyond the ends are left out of the average, so the first case starts with (0 +
    // 10) / 2 = 5. Averages use the unsmoothed input: entry 1 is (0 + 10 + 20) / 3 = 10, where
    // reusing the new 5 would give 12. Results are capped at 16383.
    const sCase cases[] = {
        {{0, 10, 20, 30, 40}, 1, 3, 1.0, {5, 10, 20, 30, 35}},
        {{0, 100, 3, 100, 6, 100}, 2, 3, 1.0, {2, 100, 3, 100, 5, 100}},  // 1.5 rounds to 2, 4.5 to 5
        {{-3, -4, 0}, 1, 1, 1.5, {-5, -6, 0}},                           // -4.5 rounds away from zero
        {{16000, 16000}, 1, 1, 2.0, {16383, 16383}},
        {{7, 8}, 1, 0, 1.0, {7, 8}},  // no window: unchanged
    };
    for (const sCase& k : cases) {
        std::vector<int16_t> v = k.in;
        SmoothProfile(v.data(), int32_t(v.size()), k.step, k.window, k.scale);
        EXPECT_EQ(v, k.out) << k.step << " " << k.window;
    }
}

TEST(CmosDarkModel, BlackLevelsProfilesAndRepeatedCaptures)
{
    gDebugManager->SetValue("BlackProfileHFlat", false, 30);
    sCmosDarkModel m = ProfileModel();
    m.fSerialNumber = 6001;
    std::vector<uint16_t> raw(64 * 128);
    // The top 96 lines are 40 brighter in columns 0 to 27. That excess must end up in the row
    // profiles and leave the four black levels at 200 to 230.
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 64; ++x)
            raw[size_t(y) * 64 + x] = uint16_t(200 + 10 * ((y & 1) * 2 + (x & 1)) + (y < 96 && x < 28 ? 40 : 0));
    CMosDark(raw, 64, m);
    EXPECT_EQ(std::vector<int32_t>(m.fBlack, m.fBlack + 4), (std::vector<int32_t>{200, 210, 220, 230}));
    EXPECT_EQ(m.fRowDarkA[0], 40);
    EXPECT_EQ(m.fRowDarkB[3], 40);
    // Column 17 is 13 columns short of the flat column 30, so it keeps 13/26 of the excess, 20,
    // although the raw excess there is still 40.
    EXPECT_EQ(m.fRowDarkA[17], 13 * 40 / 26) << "the ramp falls to 0 at the flat column";
    EXPECT_EQ(m.fRowDarkA[30], 0);
    EXPECT_EQ(m.fLeftProfile[100], 0);
    EXPECT_EQ(m.fBlendStart, (64 * 35 - 70) / 100 + 2);
    EXPECT_FALSE(lgtest::LogContains("S A M E   C H E C K S U M"));
    std::vector<uint16_t> line(64);
    CorrectCmosDarkLine(line.data(), &raw[100 * 64], 64, 256, m, 100);
    EXPECT_EQ(line[48], 256);
    EXPECT_EQ(line[49], 256);

    // A new model with the same data and serial number still triggers the message, so the memory
    // of the earlier capture lies outside the model. The check for its absence therefore has to
    // come before this second call.
    sCmosDarkModel again = ProfileModel();
    again.fSerialNumber = 6001;
    CMosDark(raw, 64, again);
    EXPECT_TRUE(lgtest::LogContains("S A M E   C H E C K S U M"));
    gDebugManager->SetValue("BlackProfileHFlat", false, 0);
}

// ------------------------------------------------------------------------------------------
// Calibration files

void WriteCalibrationFile(const sCmosFile& f)
{
    const std::string path = CcdCalibrationPath(f.serial);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Truncation matters because the profile and map tests write to the same default serial
    // number, each replacing the other's file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::vector<uint8_t> bytes = f.Bytes();
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

sQFCalibrationHeader HeaderOf(uint32_t serial)
{
    sQFCalibrationHeader h{};
    h.fSerialNumber = serial;
    h.fRawWidth = 8;
    return h;
}

TEST(CmosDarkModelFile, ProfileModeLoadsGainAndBlemishes)
{
    sCmosFile f;
    WriteCalibrationFile(f);
    sCmosDarkModel m;
    const sQFCalibrationHeader h = HeaderOf(f.serial);
    ASSERT_TRUE(LoadCmosDarkModel(m, h, false, 1.0, 1.0, 1.0));
    EXPECT_TRUE(m.fProfileMode);
    EXPECT_EQ(m.fWidth, 8);
    // A gain byte is signed and moves the gain by 2 per step around 16384, so 5 gives 16394 and -1
    // gives 16382.
    EXPECT_EQ(m.fGainMap[0], 16384 + 2 * 5) << "byte 2 of the group";
    EXPECT_EQ(m.fGainMap[1], 16384 - 2) << "byte 3, signed";
    EXPECT_EQ(m.fGainMap[2], 16384);
    EXPECT_EQ(m.fBlemishList.size(), 8u * 2 + 2);
    EXPECT_EQ(h.fRawWidth, 8) << "the caller's header is left alone";
}

TEST(CmosDarkModelFile, MapModeLoadsMapsAndScales)
{
    sCmosFile f;
    f.layoutCode = 100;
    f.version = 1;
    WriteCalibrationFile(f);
    sCmosDarkModel m;
    // The first factor, 1.5, becomes fMap1Scale and the second, 0.5, becomes fDarkScale, both in
    // units of 1/65536: 98304 and 32768.
    ASSERT_TRUE(LoadCmosDarkModel(m, HeaderOf(f.serial), false, 1.5, 0.5, 1.0));
    EXPECT_FALSE(m.fProfileMode);
    EXPECT_EQ(m.fGainMap[9], 16384 + 2 * 3);
    EXPECT_EQ(m.fDarkMap1[10], -7);
    EXPECT_EQ(m.fDarkMap2[11], 5);
    EXPECT_TRUE(m.fTileMap.empty());
    EXPECT_EQ(m.fNormaliser, 1000);
    EXPECT_EQ(m.fDarkScale, 32768);
    EXPECT_EQ(m.fTileScale, 24576);
    EXPECT_EQ(m.fMap1Scale, 98304);
    EXPECT_EQ(m.fBlemishList.size(), 8u * 2 + 2);
    EXPECT_EQ(m.fBlemishList[6], 3);
    sCmosDarkModel big;
    // 127 * 65536 would be 8323072, but 16777215 is expected, so fDarkScale is not simply the
    // second factor times 65536.
    ASSERT_TRUE(LoadCmosDarkModel(big, HeaderOf(f.serial), false, 1.0, 127.0, 1.0));
    EXPECT_EQ(big.fDarkScale, 16777215);
}

TEST(CmosDarkModelFile, RefusesFilesThatDoNotHoldTheirParts)
{
    sCmosDarkModel m;
    EXPECT_FALSE(LoadCmosDarkModel(m, HeaderOf(7999), false, 1, 1, 1)) << "no file";
    sCmosFile many;
    many.serial = 7001;
    many.layoutCode = 100;
    many.version = 1;
    many.entries = 11;
    WriteCalibrationFile(many);
    EXPECT_FALSE(LoadCmosDarkModel(m, HeaderOf(many.serial), false, 1, 1, 1));
    // The entry count goes down to 2 so that the shortened maps are what gets the file refused;
    // the log text confirms that this was the reason.
    sCmosFile cut = many;
    cut.serial = 7002;
    cut.entries = 2;
    cut.cutMaps = true;
    WriteCalibrationFile(cut);
    EXPECT_FALSE(LoadCmosDarkModel(m, HeaderOf(cut.serial), false, 1, 1, 1));
    EXPECT_TRUE(lgtest::LogContains("dark maps outside the file"));
}

}  // namespace
