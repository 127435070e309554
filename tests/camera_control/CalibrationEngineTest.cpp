// The camera's calibration objects as the raw correction's engine fills them: built through
// the calibration holder from calibration streams, their queries, and the line operations
// of the camera data's own pipeline, which must give the engine's own streaming correction;
// lines of another geometry are left as they are.

#include "camera/control/CalibrationEngine.h"

#include "camera/control/CameraData.h"
#include "camera/control/CameraServices.h"
#include "core/foundation/StreamDirectMemory.h"
#include "processing/rawcorrection/QubrixQFCalibration.h"
#include "processing/rawcorrection/CmosDarkModel.h"
#include "processing/rawcorrection/QuadCcdCorrection.h"
#include "support/CalibrationBlockBuilder.h"
#include "support/DarkCalibrationFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using CameraControl::CCameraData;
using Pixels = std::vector<uint16_t>;
using lgtest::CalibrationBlockBuilder;

// The block and the scenes share this geometry. Difference also turns sample indices into lines
// with kWidth, so it suits only images of this width.
constexpr int32_t kWidth = 48, kHeight = 60;

// A version-25 block with a diffusion table and bad columns of kinds 4 and 7.
CalibrationBlockBuilder Block(uint16_t version = 25, uint16_t width = kWidth, uint16_t height = kHeight)
{
    CalibrationBlockBuilder b(version, width, height);
    b.Set8(41, 13);
    b.Set16(66, 8);
    // Ten words per image line. The negative entries are stored as 16-bit two's complement, so
    // -300 is kept as 65236, and words 4, 5, 8 and 9 stay zero.
    std::vector<uint16_t> table(size_t(height) * 10, 0);
    for (size_t y = 0; y < height; ++y) {
        table[y * 10 + 0] = uint16_t(-300);
        table[y * 10 + 1] = uint16_t(-250);
        table[y * 10 + 2] = uint16_t(-200);
        table[y * 10 + 3] = uint16_t(-350);
        table[y * 10 + 6] = uint16_t(-100);
        table[y * 10 + 7] = uint16_t(-120);
    }
    b.AddWords(96, table);
    // A count of 2, then four words per bad column that begin with the column and its kind: column
    // 12 of kind 4 and column 30 of kind 7.
    b.AddWords(108, {2, 12, 4, 0, 0, 30, 7, 0, 0});
    return b;
}

// Builds a calibration the way the camera code does and keeps it for one test. The engine has to
// be registered before the stream is handed to the holder, because the holder obtains its
// calibration object through the registered builder.
struct sHolder {
    explicit sHolder(const CalibrationBlockBuilder& block, bool correctedInCamera = false) : bytes(block.Bytes())
    {
        CameraControl::RegisterCalibrationEngine();
        CStreamDirectMemory stream(bytes.data(), bytes.size());
        ready = holder.SetDNGConversionData(stream, correctedInCamera);
    }
    // The builder is global state, so it is taken back for the tests that follow.
    ~sHolder() { SetCalibrationBuilder(nullptr); }
    // Dereferences without a check, which is why the tests assert that the calibration is not null
    // before they use it.
    CameraControl::CQubrixQFCalibration& Calibration() { return *holder.calibration; }
    // Declared before the holder and so destroyed after it; the block stays available to a test
    // that builds a second engine from the same bytes.
    std::vector<uint8_t> bytes;
    sCameraCalibration holder;
    bool ready = false;
};

// A noisy field around 2000 with spikes and dark spots, nothing saturated.
Pixels Scene(int32_t width = kWidth, int32_t height = kHeight, uint32_t seed = 5)
{
    // The fixed seed and the plain remainder make the scene repeatable, since the standard
    // prescribes the generator's sequence but not that of its distributions. About one sample in
    // 300 is a spike of 30000, one in 300 a dark 40, and the others lie between 1800 and 2199.
    std::mt19937 random(seed);
    Pixels p(size_t(width) * height);
    for (uint16_t& v : p) {
        const uint32_t r = random() % 300;
        v = r == 0 ? 30000 : r == 1 ? 40 : uint16_t(1800 + random() % 400);
    }
    return p;
}

TEST(CalibrationEngine, TheHolderIsReadyWhenTheEngineHasWhatItsCorrectionNeeds)
{
    CalibrationBlockBuilder withPixels = Block();
    // Two words per sample, 48 * 2 * 60 = 5760 in all.
    withPixels.AddWords(92, std::vector<uint16_t>(size_t(kWidth) * 2 * kHeight, 2048));
    CalibrationBlockBuilder version5 = Block(5);
    struct sCase {
        const char* name;
        const CalibrationBlockBuilder* block;
        bool correctedInCamera;
        bool header;
        bool ready;
    };
    const CalibrationBlockBuilder plain = Block();
    const sCase cases[] = {
        {"pixel data, corrected here", &withPixels, false, true, true},
        {"pixel data, corrected in the camera", &withPixels, true, true, true},
        {"no pixel data, corrected in the camera", &plain, true, true, true},
        {"no pixel data, corrected here", &plain, false, true, false},
        {"version 5", &version5, true, false, false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        sHolder h(*c.block, c.correctedInCamera);
        EXPECT_EQ(h.ready, c.ready);
        ASSERT_NE(h.holder.calibration, nullptr);
        // The unusable version still yields a calibration object, but one without a header and
        // with no readiness flags, so callers have to test the header and not just the pointer.
        if (!c.header) {
            EXPECT_EQ(h.Calibration().GetHeaderConst(), nullptr);
            EXPECT_EQ(h.Calibration().GetReadinessFlags(), 0u);
            continue;
        }
        const uint8_t* header = h.Calibration().GetHeaderConst();
        ASSERT_NE(header, nullptr);
        EXPECT_EQ(std::memcmp(header, "GAIN", 4), 0);
        EXPECT_EQ(header[44] | header[45] << 8, kWidth) << "the header's fields at their stored offsets";
        EXPECT_EQ(header[46] | header[47] << 8, kHeight);
        EXPECT_EQ(header[66], 8);
        const uint64_t word = h.Calibration().GetCorrectionWord();
        EXPECT_NE(word & kQFDiffusion, 0u);
        // The switch is also on for the block that has no pixel data and is to be corrected here.
        // That is the case where the holder is not ready: the correction is wanted and its data is
        // missing.
        EXPECT_EQ((word & kQFPixelOffsets) != 0, !c.correctedInCamera) << "0xF0 keeps the pixel data out";
    }
}

// The blemish list as the engine keeps it (per line: a word, the count, then the pairs), for
// the multi-shot merge's export; none without a usable header.
TEST(CalibrationEngine, BlemishListComesFromTheEngine)
{
    std::vector<uint16_t> blemishes;
    for (int32_t y = 0; y < kHeight; ++y) {
        blemishes.push_back(0);
        if (y == 3) {
            blemishes.insert(blemishes.end(), {2, 7, 0x10, 9, 0x400});
        } else {
            blemishes.push_back(0);
        }
    }
    CalibrationBlockBuilder block = Block();
    block.AddWords(100, blemishes);
    sHolder h(block, true);
    ASSERT_NE(h.holder.calibration, nullptr);
    std::vector<int16_t> list;
    ASSERT_TRUE(h.Calibration().GetBlemishList(list));
    ASSERT_GE(list.size(), size_t(2 * kHeight + 4));
    EXPECT_EQ(list[6], 0) << "line 3 starts after three empty lines";
    EXPECT_EQ(list[7], 2);
    EXPECT_EQ(list[8], 7);
    EXPECT_EQ(list[9], 0x10);
    EXPECT_EQ(list[10], 9);
    EXPECT_EQ(list[11], 0x400);

    // The list filled above is passed in again on purpose: a failing call must empty it, so that
    // stale entries cannot be taken for a result.
    sHolder old(Block(5), true);
    ASSERT_NE(old.holder.calibration, nullptr);
    EXPECT_FALSE(old.Calibration().GetBlemishList(list));
    EXPECT_TRUE(list.empty());
}

TEST(CalibrationEngine, ConfigurationGainsAndBalanceComeFromTheEngine)
{
    CalibrationBlockBuilder block = Block();
    // Stored as 12288, which is 1.5 with 8192 as unity.
    block.Set16(188, uint16_t(1.5 * 8192));  // sensitivity gain, shift 13
    block.Set16(80, 12);
    // The three gains have 4096, that is 1 << 12, as unity, so 8192, 4096 and 12288 read back as
    // 2.0, 1.0 and 3.0.
    block.Set16(82, 4096 * 2).Set16(84, 4096).Set16(86, 4096 * 3);
    sHolder h(block, true);
    ASSERT_NE(h.holder.calibration, nullptr);
    CameraControl::CQubrixQFCalibration& c = h.Calibration();
    EXPECT_DOUBLE_EQ(c.GetSensitivityGain(), 1.5);
    double balance[3] = {0, 0, 0};
    ASSERT_TRUE(c.GetAnalogBalance(balance));
    EXPECT_DOUBLE_EQ(balance[0], 2.0);
    EXPECT_DOUBLE_EQ(balance[1], 1.0);
    EXPECT_DOUBLE_EQ(balance[2], 3.0);

    // Only diffusion and bad columns left on; a request for blemishes without their data
    // is refused and the switches stay.
    c.ConfigureCorrection(~uint64_t(kQFDiffusion | kQFBadColumns | 1) & 0xFFFFFFFFu);
    EXPECT_EQ(c.GetCorrectionWord(), uint64_t(kQFDiffusion | kQFBadColumns));
    // The argument names what to leave out, so the wanted switches are passed as a complement. The
    // lowest bit goes along in the complement but does not appear in the resulting word.
    c.ConfigureCorrection(~uint64_t(kQFBlemishes | 1) & 0xFFFFFFFFu);
    EXPECT_EQ(c.GetCorrectionWord(), uint64_t(kQFDiffusion | kQFBadColumns));
    // Blemishes were not on, so dropping them changes nothing, and diffusion, which is not named,
    // has to survive.
    c.DropCorrections(kQFBadColumns | kQFBlemishes);
    EXPECT_EQ(c.GetCorrectionWord(), uint64_t(kQFDiffusion)) << "only the switches dropped go";

    sHolder neutral(Block(), true);
    EXPECT_FALSE(neutral.Calibration().GetAnalogBalance(balance)) << "unity gains: no balance";
    EXPECT_DOUBLE_EQ(neutral.Calibration().GetSensitivityGain(), 1.0);
}

// The camera data's own pipeline over the engine's line operations, against the engine's
// streaming correction with the same stages.
Pixels OwnPipeline(CameraControl::CQubrixQFCalibration& calibration, uint64_t todo, const Pixels& in)
{
    // The calibration is attached and the raw size set before the first block arrives, because
    // CorrectLines is given neither; it receives just samples, a start flag and the output image.
    CCameraData data(nullptr, false, nullptr);
    data.SetConversion(&calibration);
    data.SetOwnCorrection(true);
    data.SetRawSize(CXPoint(kWidth, kHeight));
    // The setter takes the bits to leave out and the getter returns those to do: 0x20002000 goes
    // in as 0xDFFFDFFF and is read back as 0x20002000.
    data.SetRawCorrectionBits(~todo & 0xFFFFFFFFu);
    EXPECT_EQ(data.GetRawCorrectionBits(), todo);
    Pixels out(in.size(), 0);
    int32_t done = 0;
    // 341 samples are seven lines and five samples, so the blocks end in the middle of a line and
    // the pipeline has to carry the rest over. The 2880 samples take nine calls, the last with
    // 152.
    const uint64_t block = 7 * kWidth + 5;
    for (uint64_t at = 0; at < in.size(); at += block)
        done = data.CorrectLines(in.data() + at, std::min<uint64_t>(block, in.size() - at), at == 0, out.data());
    // The count returned covers the whole image so far, not one block, so the last call has to
    // report all 60 lines.
    EXPECT_EQ(done, kHeight);
    return out;
}

Pixels EngineStream(const std::vector<uint8_t>& bytes, uint64_t switches, const Pixels& in)
{
    // A separate engine on its own copy of the block, so that neither the caller's bytes nor the
    // state of the calibration under test affects the reference.
    std::vector<uint8_t> copy = bytes;
    CStreamDirectMemory stream(copy.data(), copy.size());
    RawCorrection::CQubrixQFCalibration engine(stream, copy.size(), 0xF0, nullptr, 0);
    // Takes the corrections to turn off, hence the complement of the wanted switches.
    engine.DisableCorrections(~switches);
    Pixels out(in.size(), 0);
    EXPECT_EQ(engine.CorrectImage(in.data(), in.size(), 0, 0, true, out.data(), out.size(), false), kHeight);
    return out;
}

// "same" or where two images first differ and how many samples do.
std::string Difference(const Pixels& a, const Pixels& b)
{
    if (a.size() != b.size())
        return "sizes differ";
    size_t first = a.size(), count = 0;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && count++ == 0)
            first = i;
    if (count == 0)
        return "same";
    return std::to_string(count) + " samples from line " + std::to_string(first / kWidth) + " column " +
           std::to_string(first % kWidth) + ": " + std::to_string(a[first]) + " vs " + std::to_string(b[first]);
}

TEST(CalibrationEngine, OwnLinePipelineGivesTheEnginesStreamingCorrection)
{
    const Pixels in = Scene();
    struct sCase {
        const char* name;
        // Bit 29 stands for the column fixes, bit 13 for diffusion, and the second case adds bit
        // 14 for the bad columns.
        uint64_t todo;      // the camera data's correction bits
        uint64_t switches;  // the engine's
    };
    // The engine's passes always hold the column fixes (bit 29 of the camera data's bits).
    const sCase cases[] = {
        {"diffusion and column fixes", 0x20002000, kQFDiffusion},
        {"diffusion, bad columns and column fixes", 0x20006000, kQFDiffusion | kQFBadColumns},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        sHolder h(Block(), true);
        ASSERT_NE(h.holder.calibration, nullptr);
        const Pixels own = OwnPipeline(h.Calibration(), c.todo, in);
        const Pixels engine = EngineStream(h.bytes, c.switches, in);
        // Without this check the comparison below would also pass if both pipelines merely copied
        // their input.
        EXPECT_NE(Difference(own, in), "same") << "the stages change the image";
        // The engine's column fixes need the twelve lines below them inside the image,
        // the camera data's run to the last line: the two agree above the last twelve.
        const size_t upper = size_t(kWidth) * (kHeight - 12);
        EXPECT_EQ(Difference(Pixels(own.begin(), own.begin() + upper), Pixels(engine.begin(), engine.begin() + upper)),
                  "same");
    }
}

TEST(CalibrationEngine, LineFiltersOfTheEngine)
{
    sHolder h(Block(), true);
    ASSERT_NE(h.holder.calibration, nullptr);
    CameraControl::CQubrixQFCalibration& c = h.Calibration();
    const int32_t w = 16;

    // Re-offset of black-free signed samples (Q13 gains, even and odd columns).
    const int16_t signedLine[4] = {-100, 0, 100, -20000};
    uint16_t out[4] = {};
    uint32_t marks[1] = {0};
    c.ReOffsetLine(reinterpret_cast<const uint16_t*>(signedLine), out, 4, 512, 8192, 16384, marks);
    EXPECT_EQ(out[0], 412);
    EXPECT_EQ(out[1], 512);
    EXPECT_EQ(out[2], 612);
    EXPECT_EQ(out[3], 65535) << "a marker sample";
    // The mask holds the leftmost column in its highest bit, so column 3 is bit 28.
    EXPECT_EQ(marks[0], 1u << (31 - 3));

    // CMOS intake: Q14 parity gains around the input black level from the third pixel on
    // (the first two are copied); saturation is marked.
    const uint16_t cmos[6] = {356, 356, 356, 356, 256, 65535};
    uint16_t cmosOut[6] = {};
    // Bit 28 is still set from the call before and would upset the exact comparison of the mask.
    marks[0] = 0;
    c.CmosBlackSubtract(cmos, cmosOut, 6, 32768, 16384, 256, marks);
    EXPECT_EQ(cmosOut[0], 356);
    EXPECT_EQ(cmosOut[2], 456);
    EXPECT_EQ(cmosOut[3], 356);
    EXPECT_EQ(cmosOut[4], 256);
    EXPECT_EQ(marks[0], 1u << (31 - 5));
    c.CmosBlackSubtract(cmos, cmosOut, 6, 32768, 16384, 256, nullptr);
    EXPECT_EQ(cmosOut[2], 456) << "the same without a mask";

    // The five-tap spike filter lowers a lone spike to its neighbourhood.
    Pixels above(w, 1000), line(w, 1000), below(w, 1000);
    line[8] = 9000;
    // Works in place on the middle line; the lines above and below are only its surroundings.
    c.SpikeFilter(above.data(), line.data(), below.data(), w);
    EXPECT_LE(line[8], 1010);

    // The nine-line filter fills a dark spot; strength 0 copies.
    std::vector<Pixels> lines(9, Pixels(w, 2000));
    lines[4][8] = 10;
    // Nine row pointers from top to bottom, with the line to be filtered at index 4. The dark
    // sample is in that line, and the result goes to a separate buffer.
    const uint16_t* around[9];
    for (int i = 0; i < 9; ++i)
        around[i] = lines[size_t(i)].data();
    Pixels filtered(w, 0);
    c.NineLineFilter(around, filtered.data(), w, 30);
    EXPECT_GT(filtered[8], 1000);
    c.NineLineFilter(around, filtered.data(), w, 0);
    EXPECT_EQ(filtered, lines[4]);
}

TEST(CalibrationEngine, LinesOfAnotherGeometryAreLeftAsTheyAre)
{
    sHolder h(Block(), true);
    ASSERT_NE(h.holder.calibration, nullptr);
    CameraControl::CQubrixQFCalibration& c = h.Calibration();
    const Pixels scene = Scene(kWidth + 2, kHeight, 8);
    // Two columns wider than the calibration, so its per-column data would not match these
    // samples.
    const int32_t w = kWidth + 2;
    auto row = [&](const Pixels& p, int64_t y) { return p.data() + y * w; };

    // The diffusion filter copies the middle line instead.
    Pixels image(scene.size(), 0);
    c.DiffusionFilter(row(scene, 9), row(scene, 10), row(scene, 11), image.data() + 10 * w, w, 10, false);
    EXPECT_TRUE(std::equal(image.begin() + 10 * w, image.begin() + 11 * w, row(scene, 10)));
    // A line outside the calibration's height too.
    Pixels tall = Scene(kWidth, kHeight + 1, 9);
    // 61 lines, so the last has index 60, the first outside the calibration's 0 to 59. The width
    // is right here, which leaves the line number as the sole reason to refuse. No line follows
    // it, so it also serves as the one below.
    Pixels tallOut(tall.size(), 0);
    c.DiffusionFilter(tall.data() + (kHeight - 1) * kWidth, tall.data() + kHeight * kWidth,
                      tall.data() + kHeight * kWidth, tallOut.data() + kHeight * kWidth, kWidth, kHeight, false);
    EXPECT_TRUE(std::equal(tallOut.begin() + kHeight * kWidth, tallOut.end(), tall.begin() + kHeight * kWidth));

    // Column corrections and defect repairs leave the image unchanged.
    Pixels repaired = scene;
    // CorrectColumns gets a pointer to the line itself and the lines two above and two below, held
    // inside the image at its edges, whereas RepairDefects gets the start of the image and finds
    // the line by its number.
    for (int64_t y = 0; y < kHeight; ++y) {
        c.CorrectColumns(repaired.data() + y * w, row(scene, std::max<int64_t>(y - 2, 0)),
                         row(scene, std::min<int64_t>(y + 2, kHeight - 1)), w, y);
        c.RepairDefects(repaired.data(), w, y);
    }
    // Now the width matches, so it is the line number just before and just after the valid range
    // that has to be refused.
    c.RepairDefects(repaired.data(), kWidth, -1);
    c.RepairDefects(repaired.data(), kWidth, kHeight);
    EXPECT_EQ(repaired, scene);
}

TEST(CalibrationEngine, BufferCorrectionStreamsIntoTheImageAndRefusesAShortOne)
{
    sHolder h(Block(), true);
    ASSERT_NE(h.holder.calibration, nullptr);
    CameraControl::CQubrixQFCalibration& c = h.Calibration();
    // Leaves diffusion as the one stage, matching the switches given to the reference engine
    // below.
    c.ConfigureCorrection(~uint64_t(kQFDiffusion | 1) & 0xFFFFFFFFu);
    const Pixels in = Scene();
    Pixels out(in.size(), 0);
    int32_t lines = 0;
    // Ten lines and three samples, 483 in all, so the six calls again split lines between blocks.
    const uint64_t block = 10 * kWidth + 3;
    for (uint64_t at = 0; at < in.size(); at += block) {
        lines = c.CorrectImage(in.data() + at, std::min<uint64_t>(block, in.size() - at), at == 0, out.data(),
                               out.size());
        // Negative results are refusals, such as the -2 for a short buffer below.
        EXPECT_GE(lines, 0);
    }
    EXPECT_EQ(lines, kHeight);
    EXPECT_EQ(out, EngineStream(h.bytes, kQFDiffusion, in));

    // One line too short, and filled with a known value so that a partial write before the refusal
    // would show.
    Pixels small(in.size() - kWidth, 3);
    EXPECT_EQ(c.CorrectImage(in.data(), in.size(), true, small.data(), small.size()), -2);
    EXPECT_EQ(small, Pixels(in.size() - kWidth, 3)) << "a refused image leaves the buffer as it was";
}

TEST(CalibrationEngine, NoiseLevelsAreMeasuredOnTheBlackMargins)
{
    sHolder h(Block(), true);
    ASSERT_NE(h.holder.calibration, nullptr);
    CameraControl::CQubrixQFCalibration& c = h.Calibration();
    double levels[4] = {0, 0, 0, 0};
    EXPECT_EQ(c.GetNoiseLevels(levels), 0) << "nothing measured or set yet";
    // A level set by hand counts as one level; the measurement below then replaces it with four.
    c.SetNoise(7, 7.0);
    ASSERT_EQ(c.GetNoiseLevels(levels), 1);
    EXPECT_DOUBLE_EQ(levels[0], 7.0);

    // Margins of noise with a standard deviation of about 16 left and right of the inner
    // area; the inner area is bright.
    std::mt19937 random(3);
    std::normal_distribution<double> noise(1000, 16);
    const int32_t w = 200, hgt = 200;
    Pixels image(size_t(w) * hgt);
    for (int32_t y = 0; y < hgt; ++y)
        for (int32_t x = 0; x < w; ++x)
            image[size_t(y) * w + x] = x >= 40 && x < 160 ? 30000 : uint16_t(std::lround(noise(random)));
    // Left, top, right and bottom, with the last two excluded. The inner area spans the full
    // height, so the margins are columns 0 to 39 and 160 to 199, and there is none above or below.
    // A single bright column counted as margin would push the deviation far out of range.
    const int32_t outer[4] = {0, 0, w, hgt}, inner[4] = {40, 0, 160, hgt};
    c.CalculateNoiseLevels(image.data(), w, outer, inner, 4);
    ASSERT_EQ(c.GetNoiseLevels(levels), 4);
    // Accepts 6.4 to 19.2. Trimming cuts off the tails of the distribution, so the expected value
    // is put below the true 16.
    for (double level : levels)
        EXPECT_NEAR(level, 16 * 0.8, 16 * 0.4) << "the trimmed deviation of the margins";
}

TEST(CalibrationEngine, StartOfImageConsumesNothingWithoutABlackBlock)
{
    sHolder h(Block(), true);
    ASSERT_NE(h.holder.calibration, nullptr);
    const Pixels in = Scene();
    // The return value is the number of samples consumed as black data ahead of the image; zero
    // means that the image begins with the first sample. An empty input gives the same answer.
    EXPECT_EQ(h.Calibration().StartOfImage(in.data(), in.size(), false), 0u);
    EXPECT_EQ(h.Calibration().StartOfImage(nullptr, 0, false), 0u);
}

TEST(CalibrationEngine, DarkPassRunsTheCmosDarkModelOfTheBacksFile)
{
    lgtest::sCmosFile file;
    file.serial = 7100;
    // The engine finds the dark model by the back's serial number, so the file must lie at exactly
    // the path derived from that number. An output stream does not create directories, which is
    // why they are made first.
    const std::string path = CcdCalibrationPath(file.serial);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    {
        const std::vector<uint8_t> bytes = file.Bytes();
        // The stream is a temporary, so it is closed at the end of this statement and the file is
        // complete before any calibration looks for it.
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    const Pixels scene = Scene(8, 8, 11);
    struct sCase {
        const char* name;
        uint32_t serial;
        int32_t width, height;
        bool runs;
    };
    const sCase cases[] = {
        {"the back's file", file.serial, 8, 8, true},
        {"no file for the back", file.serial + 1, 8, 8, false},
        {"an image smaller than the model", file.serial, 8, 7, false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        CalibrationBlockBuilder block(30, 8, 8);
        // The serial number at offset 12 is what links the block to the file; in the second case
        // it is one higher, and no file is found.
        block.Set32(12, c.serial).Set16(66, 17);
        sHolder h(block, false);
        ASSERT_NE(h.holder.calibration, nullptr);
        // Takes the first width * height samples of the 8 x 8 scene, so the case with seven lines
        // gets 56 and cannot satisfy a model of eight lines.
        Pixels image(scene.begin(), scene.begin() + size_t(c.width) * size_t(c.height));
        const Pixels before = image;
        EXPECT_EQ(h.Calibration().RunDarkPass(image.data(), c.width, c.height, 2.0, 1.5), c.runs);
        if (!c.runs) {
            EXPECT_EQ(image, before);
            continue;
        }
        // The model's own order over the same image.
        sCmosDarkModel model;
        sQFCalibrationHeader header{};
        header.fSerialNumber = c.serial;
        // The header needs nothing but the serial number to locate the file. The two values given
        // to RunDarkPass as 2.0 and 1.5 appear here in the other order, with 1.5 before the 0.3
        // and 2.0 last.
        ASSERT_TRUE(LoadCmosDarkModel(model, header, false, 1.5, 0.3, 2.0));
        Pixels expected = before;
        // The pass over the whole image has to come before the line corrections, which work in
        // place on its result.
        CMosDark(expected, 8, model);
        for (int32_t y = 0; y < 8; ++y) {
            CorrectCmosDarkLine(&expected[size_t(y) * 8], &expected[size_t(y) * 8], 8, 256, model, y);
            if (y >= 4)
                CorrectBlemishLine(&expected[size_t(y - 2) * 8], 8, model, y - 2);
        }
        EXPECT_EQ(image, expected);
        // Shows that the model has an effect on this scene, so the equality above is not that of
        // two untouched images.
        EXPECT_NE(image, before);
    }
}

}  // namespace
