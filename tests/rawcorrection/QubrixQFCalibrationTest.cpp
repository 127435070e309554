/*
 * Builds calibration engines from small synthetic blocks and checks which corrections they switch
 * on and which tables they derive. A block is assembled with the builder, turned into bytes and
 * parsed when the engine is constructed; the queries then read the parsed state. The active
 * switches depend on the sections present, the disable word and the global camera preferences.
 * Those preferences and the lens profile provider are shared by the whole process, so tests that
 * set them put them back to null at the end.
 */
#include "processing/rawcorrection/QubrixQFCalibration.h"

#include "core/foundation/StreamDirectMemory.h"
#include "core/records/CameraPreferences.h"
#include "support/CalibrationBlockBuilder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using RawCorrection::CQubrixQFCalibration;

using lgtest::CalibrationBlockBuilder;

// Parses the whole block during construction, as the stream ends with this helper while the engine
// lives on. The bytes are taken by reference, so the buffer stays with the caller and a temporary
// cannot be passed.
std::unique_ptr<CQubrixQFCalibration> Engine(std::vector<uint8_t>& bytes, uint64_t disable = 0)
{
    CStreamDirectMemory stream(bytes.data(), bytes.size());
    return std::make_unique<CQubrixQFCalibration>(stream, bytes.size(), disable, nullptr, 0);
}

// A version-25 block of 4 x 4 pixels with a pixel array and a diffusion table.
CalibrationBlockBuilder WithArrayAndDiffusion()
{
    CalibrationBlockBuilder b(25, 4, 4);
    // Two words for each of the 16 pixels. The diffusion table that follows has 4 rows of 10
    // words, which is where the expected stride of 10 comes from.
    b.AddWords(92, std::vector<uint16_t>(4 * 2 * 4, 2048));
    b.AddWords(96, std::vector<uint16_t>(4 * 10, 1));
    return b;
}

TEST(QubrixQFCalibration, DisableBitZeroSetsOnlyTheLoadedSections)
{
    std::vector<uint8_t> bytes = WithArrayAndDiffusion().Bytes();
    auto engine = Engine(bytes, 1);
    ASSERT_NE(engine->GetHeader(), nullptr);
    EXPECT_EQ(engine->GetCorrections(), kQFPixelOffsets | kQFGainArray | kQFDiffusion)
        << "no curves without a readout channel count";
    EXPECT_EQ(engine->GetGainArray().size(), 16u);
    EXPECT_EQ(engine->GetDiffusionTable().stride, 10);
}

TEST(QubrixQFCalibration, DiffusionDisableWithoutADiffusionSectionIsIgnored)
{
    CalibrationBlockBuilder b(25, 4, 4);
    b.AddWords(92, std::vector<uint16_t>(32, 2048));
    std::vector<uint8_t> bytes = b.Bytes();
    // A request to disable diffusion counts just when the block has a diffusion section. Without
    // one the bit stays set, as in the plain engine.
    auto without = Engine(bytes, kQFDiffusion);
    auto plain = Engine(bytes, 0);
    EXPECT_EQ(without->GetCorrections(), plain->GetCorrections());
    EXPECT_NE(without->GetCorrections() & kQFDiffusion, 0u);

    std::vector<uint8_t> withTable = WithArrayAndDiffusion().Bytes();
    EXPECT_EQ(Engine(withTable, kQFDiffusion)->GetCorrections() & kQFDiffusion, 0u);
}

TEST(QubrixQFCalibration, QuadSensorsCarryTheirBitUnlessBlemishesAreDisabled)
{
    for (int16_t sensor : {12, 5}) {
        CalibrationBlockBuilder b(25, 4, 4);
        b.Set16(66, uint16_t(sensor));
        std::vector<uint8_t> bytes = b.Bytes();
        const bool quad = sensor == 12;
        EXPECT_EQ((Engine(bytes, 0)->GetCorrections() & kQFQuadSensor) != 0, quad) << sensor;
        // For sensor 12 this shows that disabling blemishes also takes the quad bit away; sensor 5
        // never had it.
        EXPECT_EQ(Engine(bytes, kQFBlemishes)->GetCorrections() & kQFQuadSensor, 0u) << sensor;
    }
}

TEST(QubrixQFCalibration, PreferenceWordMasksTheSwitches)
{
    auto preferences = std::make_shared<CCameraPreferences>();
    preferences->rawCorrectionMask = 0x20 | 0x80;  // without the base-switch bit
    SetCameraPreferences(preferences);
    std::vector<uint8_t> bytes = WithArrayAndDiffusion().Bytes();
    auto engine = Engine(bytes, 0);
    // The low half must come down to the two bits of the mask, 0x20 + 0x80 = 0xA0.
    EXPECT_EQ(engine->GetActiveCorrections() & 0xFFFFFFFF, 0xA0u);
    // Dropping the preferences restores a word of all ones, which masks nothing in the tests that
    // follow.
    SetCameraPreferences(nullptr);
    EXPECT_EQ(GetRawCorrectionWord(), 0xFFFFFFFFu);
}

TEST(QubrixQFCalibration, ConfigureCorrectionRefusesMissingDataAndDropsTheGrid)
{
    CalibrationBlockBuilder b(25, 4, 4);
    b.AddWords(100, {0, 0, 0, 0, 0, 0, 0, 0});  // blemishes: four empty lines
    b.AddWords(108, {1, 2, 4, 0, 0});           // one bad column
    std::vector<uint8_t> bytes = b.Bytes();
    auto engine = Engine(bytes, 1);
    const uint64_t before = engine->GetCorrections();
    // A refused call must leave the switches as they were, so the caller can go on with the old
    // configuration.
    EXPECT_FALSE(engine->ConfigureCorrection(0)) << "diffusion asked without its table";
    EXPECT_EQ(engine->GetCorrections(), before);
    ASSERT_TRUE(engine->ConfigureCorrection(kQFDiffusion));
    // 0x4000FDFE is the full set of switches. Diffusion goes because it was disabled, the gain
    // grid because the block has none.
    EXPECT_EQ(engine->GetCorrections(), uint64_t(0x4000FDFE) & ~uint64_t(kQFDiffusion | kQFGainGrid))
        << "the gain grid is dropped without a grid";
    EXPECT_EQ(engine->GetDifferenceBase(), 0);
    // Difference mode moves the base from 0 to 512, and the diffusion black offset has to match
    // it.
    ASSERT_TRUE(engine->ConfigureCorrection(kQFDifferenceMode | kQFDiffusion));
    EXPECT_EQ(engine->GetDifferenceBase(), 512);
    EXPECT_EQ(engine->GetDiffusionBlackOffset(), 512);
    // Bit 0 turns everything off here, unlike in the constructor, where it leaves the loaded
    // sections switched on.
    ASSERT_TRUE(engine->ConfigureCorrection(1));
    EXPECT_EQ(engine->GetCorrections(), 0u);

    std::vector<uint8_t> junk(500, 0);
    EXPECT_FALSE(Engine(junk)->ConfigureCorrection(0)) << "an invalid header";
    EXPECT_EQ(Engine(junk)->GetHeader(), nullptr);
}

TEST(QubrixQFCalibration, PointCurveReachingFullScaleFillsItsTail)
{
    CalibrationBlockBuilder b(25, 4, 4);
    b.Set32(140, 3).Set16(160, 1);
    // Three points as pairs of input and output: (0, 0), (1000, 65535), (2000, 100). Once full
    // scale is reached the later point is ignored and the rest of the table stays at 65535.
    b.AddWords(136, {0, 0, 1000, 65535, 2000, 100});
    b.AddWords(100, {0, 0});  // a data section, so that the data area is read
    std::vector<uint8_t> bytes = b.Bytes();
    auto engine = Engine(bytes);
    const std::vector<uint16_t>& curve = engine->GetCurveTable(0);
    ASSERT_EQ(curve.size(), 65536u);
    // Halfway to the second point the line gives 32767.5, which is rounded up.
    EXPECT_EQ(curve[500], 32768);
    EXPECT_EQ(curve[1000], 65535);
    EXPECT_EQ(curve[65535], 65535);
}

TEST(QubrixQFCalibration, QueriesOfTheHeader)
{
    CalibrationBlockBuilder b(25, 4, 4);
    // 3 << 13 is 24576, and 24576 / 16384 is the gain of 1.5. The words at 82, 84 and 86 divided
    // by 4096 give the multipliers 1, 2 and 0.5.
    b.Set8(41, 14).Set16(188, 3 << 13).Set16(80, 12).Set16(82, 4096).Set16(84, 8192).Set16(86, 2048);
    std::vector<uint8_t> bytes = b.Bytes();
    auto engine = Engine(bytes);
    EXPECT_DOUBLE_EQ(engine->GetSensitivityGain(), 1.5);
    EXPECT_DOUBLE_EQ(CQubrixQFCalibration::GetSensitivityGainFromBlock(bytes.data(), bytes.size()), 1.5);
    // 100 bytes end before the gain word at 188, so the neutral gain of 1 is returned.
    EXPECT_DOUBLE_EQ(CQubrixQFCalibration::GetSensitivityGainFromBlock(bytes.data(), 100), 1.0);
    CVector3 m;
    engine->GetColorMultipliers(m);
    EXPECT_DOUBLE_EQ(m.x, 1.0);
    EXPECT_DOUBLE_EQ(m.y, 2.0);
    EXPECT_DOUBLE_EQ(m.z, 0.5);

    // Without the flag the stored multipliers are passed over and green stays at 1, although the
    // block still holds 8192.
    b.Set16(66, 9);  // sensor type 9 only with its flag
    bytes = b.Bytes();
    Engine(bytes)->GetColorMultipliers(m);
    EXPECT_DOUBLE_EQ(m.y, 1.0);
    b.Set16(186, 0x10);
    bytes = b.Bytes();
    Engine(bytes)->GetColorMultipliers(m);
    EXPECT_DOUBLE_EQ(m.y, 2.0);

    engine->EnableImageCopy(true);
    ASSERT_NE(engine->GetImageCopy(), nullptr);
    engine->EnableImageCopy(false);
    EXPECT_EQ(engine->GetImageCopy(), nullptr);
}

TEST(QubrixQFCalibration, DiffusionProfileComesFromTheLensSlot)
{
    CalibrationBlockBuilder b(25, 4, 4);
    b.Set16(66, 8).Set8(41, 10);
    std::vector<uint8_t> bytes = b.Bytes();
    auto engine = Engine(bytes);
    const sQFLensRecord lens{1, 1, nullptr};
    gDebugManager->ClearLogLines();
    SetLensDiffusionProfileProvider(nullptr);
    engine->SetDiffusionProfile(&lens);
    EXPECT_EQ(engine->GetDiffusionProfile()[0], 0) << "no lens corrections: profile 0";

    // The provider refuses a given lens, so the engine has to ask again with a null record to get
    // these three values.
    SetLensDiffusionProfileProvider([](const sQFLensRecord* l, double p[3]) {
        if (l != nullptr)
            return false;  // not in the table: the default settings answer
        p[0] = 0.25, p[1] = 0.5, p[2] = 1.0;
        return true;
    });
    engine->SetDiffusionProfile(&lens);
    const int16_t* t = engine->GetDiffusionProfile();
    // The first three entries are the profile times 1024 and the next three half of that: 0.25
    // gives 256, then 128. The last three are zero.
    EXPECT_EQ(std::vector<int16_t>(t, t + 9), (std::vector<int16_t>{256, 512, 1024, 128, 256, 512, 0, 0, 0}));
    const sQFLensRecord invalid{1, 0, nullptr};
    // A zero in the second field makes the record invalid. The profile is then cleared, although
    // the provider would still answer the default request.
    engine->SetDiffusionProfile(&invalid);
    EXPECT_EQ(engine->GetDiffusionProfile()[0], 0);
    SetLensDiffusionProfileProvider(nullptr);
}

TEST(QubrixQFCalibration, PreviewCurves)
{
    const std::vector<uint16_t> expansion = CQubrixQFCalibration::NewPreviewCurve(false);
    const std::vector<uint16_t> square = CQubrixQFCalibration::NewPreviewCurve(true);
    // The table has three interleaved entries for each of 256 levels, so level n starts at 3 * n.
    ASSERT_EQ(expansion.size(), 768u);
    EXPECT_EQ(expansion[9 * 3], 256);
    EXPECT_EQ(expansion[9 * 3 + 2], 256);
    EXPECT_EQ(expansion[255 * 3], 63488);
    EXPECT_EQ(expansion[14 * 3], 512);
    // The square curve holds n * n, so its top is 255 * 255 = 65025 and fits 16 bits.
    EXPECT_EQ(square[255 * 3 + 1], 65025);
}

// A grid block: nx x ny tiles of tw x th, every value v except the tiles given.
std::vector<uint8_t> GridBlock(uint16_t nx, uint16_t ny, uint16_t value, uint16_t channels = 2)
{
    CalibrationBlockBuilder b(30, 64, 64);
    b.Set16(160, channels).Set8(41, 12);
    std::vector<uint16_t> words = {1, 32, 32, nx, ny, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Sixteen header words come first, then four values per tile, so a 1 x 1 grid has 20 words and
    // a 2 x 2 grid has 32. Resizing keeps the header and fills just the values.
    words.resize(16 + size_t(nx) * ny * 4, value);
    b.AddWords(144, words);
    return b.Bytes();
}

TEST(QubrixQFCalibration, OneTileGridGivesCurvesButNoShadingGrid)
{
    std::vector<uint8_t> bytes = GridBlock(1, 1, 1000);
    auto engine = Engine(bytes);
    ASSERT_NE(engine->GetGainGrid(), nullptr);
    // This word is 0 in the block, so the 1000 was filled in on loading and equals the grid's
    // uniform value.
    EXPECT_EQ(engine->GetGainGrid()->words[5], 1000);
    const auto curve = engine->GetLineGainCurve(0);
    ASSERT_EQ(curve.size(), 6u);
    // An entry packs the gain into the upper 16 bits, with 4096 as unity, and the column into the
    // lower 16. The first and last knots, at 0 and 32767, enclose the columns between them.
    EXPECT_EQ(curve[0], (4096u << 16) | 0);
    EXPECT_EQ(curve[2], (4096u << 16) | 32) << "the tile's centre column";
    EXPECT_EQ(curve[5], (4096u << 16) | 32767);
    EXPECT_EQ(engine->GetDistinctLineGainCurves(), 2u) << "one curve per line parity";
    EXPECT_EQ(engine->GetShadingGrid(4, 4), nullptr);
}

TEST(QubrixQFCalibration, ShadingGridIsCachedBySize)
{
    std::vector<uint8_t> bytes = GridBlock(2, 2, 1000);
    auto engine = Engine(bytes);
    const int16_t* first = engine->GetShadingGrid(3, 2);
    ASSERT_NE(first, nullptr);
    // The same pointer for the same size shows that the grid was not built again.
    EXPECT_EQ(engine->GetShadingGrid(3, 2), first);
    EXPECT_EQ(first[0], 16384) << "a flat grid: unity ratios of 16384";
    EXPECT_EQ(first[1], 16384);
    std::vector<uint8_t> one = GridBlock(2, 2, 1000, 1);
    EXPECT_EQ(Engine(one)->GetShadingGrid(3, 2), nullptr) << "one readout channel";
}

TEST(QubrixQFCalibration, LineGainCurveFollowsTheGrid)
{
    sQFGainGridData grid;
    grid.words = {1, 32, 32, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Tile row 0 reads 1000, tile row 1 reads 2000, at every position.
    grid.values = {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 2000, 2000, 2000, 2000, 2000, 2000, 2000, 2000};
    // These are the means over both tile rows, (1000 + 2000) / 2. They are set by hand because the
    // function is called directly, without the loading step that fills them.
    grid.words[5] = grid.words[6] = grid.words[7] = grid.words[8] = 1500;
    std::vector<uint32_t> curve;
    // Image of 64 x 64: p = y + 32 - 32 - 16 = y - 16.
    ASSERT_TRUE(BuildLineGainCurve(curve, 0, 12, grid, 64, 64, 1.0));
    EXPECT_EQ(curve[2] >> 16, 4096u) << "above the first tile centre: row 0, ratio 1 (SV/SA = 4000/6000 x 1500/1000)";
    // Here p is 60 - 16 = 44, past the second tile row at 32, so that row counts alone: 8000/6000
    // x 1500/2000 is again 1.
    ASSERT_TRUE(BuildLineGainCurve(curve, 60, 12, grid, 64, 64, 1.0));
    EXPECT_EQ(curve[2] >> 16, 4096u) << "below the last: the last row";
    ASSERT_TRUE(BuildLineGainCurve(curve, 0, 12, grid, 64, 64, 0.0));
    EXPECT_EQ(curve[3] >> 16, 4096u);

    grid.values[0] = 500;  // position 0 of tile (0, 0) is weaker: its weight grows
    ASSERT_TRUE(BuildLineGainCurve(curve, 0, 12, grid, 64, 64, 1.0));
    // The weaker position gets 3500/6000 x 1500/500 = 1.75 times unity.
    EXPECT_GT(curve[2] >> 16, 4096u);
    ASSERT_TRUE(BuildLineGainCurve(curve, 0, 12, grid, 64, 64, 0.0));
    EXPECT_EQ(curve[2] >> 16, 4096u) << "strength 0: every weight unity";

    // The ratio divides by the tile value, so a zero has to be refused.
    grid.values[0] = 0;
    EXPECT_FALSE(BuildLineGainCurve(curve, 0, 12, grid, 64, 64, 1.0)) << "a zero tile value";
    grid.values[0] = 1000;
    // A grid centred in 65535 columns has its second tile centre near column 32783, beyond the
    // closing knot.
    EXPECT_FALSE(BuildLineGainCurve(curve, 0, 12, grid, 65535, 64, 1.0)) << "knot columns past 32767";
}

TEST(QubrixQFCalibration, WideGridsGiveNoLineCurves)
{
    std::vector<uint8_t> bytes = GridBlock(224, 1, 1000);
    // The log is cleared before the engine is built, so the message found below must stem from
    // this grid.
    gDebugManager->ClearLogLines();
    auto engine = Engine(bytes);
    // The grid itself is kept; just the line curves are refused.
    ASSERT_NE(engine->GetGainGrid(), nullptr);
    EXPECT_TRUE(engine->GetLineGainCurve(0).empty());
    EXPECT_TRUE(lgtest::LogContains("224 tile columns do not fit a curve"));
}

}  // namespace
