// The hot-pixel object and its run: parameters, thresholds, the scanned border, dumps read
// back by ImageMagick, and the checks of sizes before any pixel is read.
#include "processing/hotpixels/HotPixelNr.h"
#include "hotpixels/HotPixFixture.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include "core/foundation/DebugManager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <vector>

using namespace lgtest;

namespace {

// Checks CHotPixelNr from its constructor parameters through its thresholds to the pixels, log
// lines and dump files that Run leaves behind. Most run tests plant outliers in a constant mosaic
// from Flat, filter it through RunInPlace and compare samples, so a repaired pixel is recognised
// by its return to the fill value. Debug keys are read when the object is built, so they are set
// before that and the log is cleared between construction and Run where old lines could match. The
// dump test also depends on the global counter gHotPixDumpCount, which numbers the files.
std::vector<uint16_t> Flat(int32_t w, int32_t h, uint16_t v)
{
    return std::vector<uint16_t>(size_t(w) * h, v);
}

// Source and destination are the same buffer with a stride equal to the width. That lets an object
// built without an image of its own do the run, whereas two different buffers would need an output
// image.
bool RunInPlace(CHotPixelNr& nr, std::vector<uint16_t>& buffer, int32_t w, int32_t h)
{
    const CXRect rect(0, 0, w, h);
    return nr.Run(buffer.data(), rect, w, buffer.data(), rect, w);
}

TEST(HotPixelNr, ParametersOfTheConstructors)
{
    struct sCase {
        const char* name;
        sPassParams params;
        std::vector<std::pair<const char*, double>> keys;
        double blackSd, sdFactLower;
        int32_t blackClip;
        double outerMinFact;
        int32_t outerMeanFact;
        double sdFactAll, diffMinMaxFact, maxRidgeContrib, gain;
    };
    auto with = [](auto change) {
        sPassParams p;
        change(p);
        return p;
    };
    // The expected sdFactLower is sdFactUpper minus exposureWeight: 3.0 - 0.35 = 2.65 by default,
    // and 2.0 when the weight is 1.0. The black clip is 8191 / gain plus the offset, so gain 2
    // with offset 256 gives 4095 + 256. A gain that is zero, negative or not finite is stored as
    // 1.0, but 1e-300 is kept as it is and the clip saturates instead.
    const sCase cases[] = {
        {"defaults", {}, {}, 20.0, 2.65, 8191, 0.5, 3, 3.0, 1.4, 2.0, 1.0},
        {"black SD raised to 20", with([](sPassParams& p) { p.blackSd = 5; }), {}, 20.0, 2.65, 8191, 0.5, 3, 3.0,
         1.4, 2.0, 1.0},
        {"black SD above 20 kept", with([](sPassParams& p) { p.blackSd = 31.5; }), {}, 31.5, 2.65, 8191, 0.5, 3,
         3.0, 1.4, 2.0, 1.0},
        {"black clip with offset and gain",
         with([](sPassParams& p) {
             p.blackOfs = 256;
             p.gain = 2.0;
             p.exposureWeight = 1.0;
         }),
         {}, 20.0, 2.0, 256 + 4095, 0.5, 3, 3.0, 1.4, 2.0, 2.0},
        {"twin clusters", with([](sPassParams& p) { p.twin = true; }), {}, 20.0, 2.65, 8191, 1.0, 1, 3.0, 1.4, 2.0,
         1.0},
        {"keys set override", {}, {{"SDFactAll", 4.5}, {"DiffMinMaxFactAll", 0}, {"MaxRidgeContrib", 3.25}}, 20.0,
         2.65, 8191, 0.5, 3, 4.5, 0.0, 3.25, 1.0},
        {"zero gain counts as 1", with([](sPassParams& p) { p.gain = 0; }), {}, 20.0, 2.65, 8191, 0.5, 3, 3.0, 1.4,
         2.0, 1.0},
        {"negative gain counts as 1", with([](sPassParams& p) { p.gain = -3; }), {}, 20.0, 2.65, 8191, 0.5, 3, 3.0,
         1.4, 2.0, 1.0},
        {"infinite gain counts as 1", with([](sPassParams& p) { p.gain = std::numeric_limits<double>::infinity(); }),
         {}, 20.0, 2.65, 8191, 0.5, 3, 3.0, 1.4, 2.0, 1.0},
        {"NaN gain counts as 1", with([](sPassParams& p) { p.gain = std::nan(""); }), {}, 20.0, 2.65, 8191, 0.5, 3,
         3.0, 1.4, 2.0, 1.0},
        {"tiny gain clamps the black clip", with([](sPassParams& p) { p.gain = 1e-300; }), {}, 20.0, 2.65,
         INT32_MAX, 0.5, 3, 3.0, 1.4, 2.0, 1e-300},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedKeys keys({});
        // The keys go in before either object is built, because the constructors read them.
        // DiffMinMaxFactAll is set to 0 on purpose: a zero counts as a value and does not bring
        // back the default of 1.4.
        for (const auto& [name, value] : c.keys)
            gDebugManager->SetValue(name, false, value);
        // Both constructors must derive the same parameters. Form 0 has no buffer, so its image is
        // null and its line width 0 until a run supplies them; form 1 wraps the caller's buffer at
        // once.
        for (int form = 0; form < 2; ++form) {
            std::vector<uint16_t> buffer = Flat(16, 16, 100);
            const sPassParams& p = c.params;
            std::unique_ptr<CHotPixelNr> nr =
                form == 0 ? MakeHotPixelNr(p)
                          : std::make_unique<CHotPixelNr>(buffer.data(), CXRect(0, 0, 14, 16), 16, p.twin, p.noCross,
                                                          p.bias, p.blackOfs, p.darkInterpolation, p.pass,
                                                          p.capThresholds, p.blackSd, p.exposureWeight,
                                                          p.sdFactUpper, p.gain, p.absMeanDiffFact, p.capSdFact);
            EXPECT_EQ(nr->fBlackSd, c.blackSd);
            EXPECT_DOUBLE_EQ(nr->fSdFactLower, c.sdFactLower);
            EXPECT_EQ(nr->fBlackClip, c.blackClip);
            EXPECT_EQ(nr->fOuterMinFact, c.outerMinFact);
            EXPECT_EQ(nr->fOuterMeanFact, c.outerMeanFact);
            EXPECT_EQ(nr->fSdFactAll, c.sdFactAll);
            EXPECT_EQ(nr->fDiffMinMaxFact, c.diffMinMaxFact);
            EXPECT_EQ(nr->fMaxRidgeContrib, c.maxRidgeContrib);
            EXPECT_EQ(nr->fSensorGain, c.gain);
            EXPECT_EQ(nr->fRatioLow, 1 / 1.2);
            for (int k = 0; k < 4; ++k)
                EXPECT_EQ(nr->fHotCount[k], 0);
            if (form == 0) {
                EXPECT_EQ(nr->fImage, nullptr);
                EXPECT_EQ(nr->fSrcLineWidth, 0);
            } else {
                ASSERT_NE(nr->fImage, nullptr);
                EXPECT_EQ(nr->fImage->fBuffer.pUS, buffer.data());
                EXPECT_FALSE(nr->fImage->fOwnsBuffer);
                // The image takes the line width of 16 and not the rectangle's 14, so that
                // stepping by its width moves down exactly one row. The narrower width is kept
                // apart in fSrcWidth.
                EXPECT_EQ(nr->fImage->fWidth, 16);
                EXPECT_EQ(nr->fSrcWidth, 14);
                EXPECT_EQ(nr->fDstLineWidth, 16);
            }
        }
        // Removed again so that the next case starts from the defaults.
        for (const auto& [name, value] : c.keys)
            gDebugManager->RemoveKey(name, false);
    }
    // The log is not cleared inside the loop, so the line from the NaN case is still there. The
    // sign printed for a NaN differs between C libraries, hence two accepted spellings.
    EXPECT_TRUE(LogContains("sensor gain nan counts as 1.0") || LogContains("sensor gain -nan counts as 1.0"));
}

TEST(HotPixelNr, IsHighNoiseExposure)
{
    struct {
        bool longIntegration;
        double gain, blackSd;
        bool expected;
    } const cases[] = {
        {false, 10, 40, false}, {true, 10, 9, true}, {false, 16, 1, true},
        {false, 15, 1, false},  {true, 8, 10, false}, {false, 10, 40.01, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsHighNoiseExposure(c.longIntegration, c.gain, c.blackSd), c.expected)
            << c.longIntegration << " " << c.gain << " " << c.blackSd;
}

TEST(HotPixelNr, ThresholdsOfTheRun)
{
    struct {
        const char* name;
        bool twin;
        double gain;
        int32_t blackOfs;
        // The numbers follow from hotPixThr with fractions dropped: for 1900, diffThr is half
        // (950), negDiff minus a third (-633) and zeroFill a sixteenth (118). With offset 256,
        // hotPixThr becomes 2156 and negDiff -718, but diffThr stays 950 because it is a
        // difference between samples. zeroFill is at least the offset plus 42, which gives 298
        // there and 42 at the huge gain.
        sHotPixThresholds expected;
    } const cases[] = {
        {"standard", false, 1.0, 0, {1900, 950, 819, -633, 118}},
        {"twin clusters", true, 1.0, 0, {1400, 700, 819, -466, 87}},
        {"gain 8", false, 8.0, 0, {923, 461, 102, -307, 57}},
        {"black offset", false, 1.0, 256, {2156, 950, 1075, -718, 298}},
        {"huge gain: floors at 84", false, 1000.0, 0, {84, 84, 84, -28, 42}},
    };
    ScopedKeys keys({{"LogHotPixNr", 1}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sPassParams p;
        p.twin = c.twin;
        p.gain = c.gain;
        // Below the minimum of 20, so the log line further down must report blackSD=20 and not 5.
        p.blackSd = 5;
        p.blackOfs = c.blackOfs;
        auto nr = MakeHotPixelNr(p);
        const sHotPixThresholds t = nr->ComputeThresholds();
        EXPECT_EQ(t.hotPixThr, c.expected.hotPixThr);
        EXPECT_EQ(t.diffThr, c.expected.diffThr);
        EXPECT_EQ(t.brightFloor, c.expected.brightFloor);
        EXPECT_EQ(t.negDiff, c.expected.negDiff);
        EXPECT_EQ(t.zeroFill, c.expected.zeroFill);
        std::vector<uint16_t> buffer = Flat(20, 16, 500);
        // Without this, a line left by an earlier case could satisfy the check.
        gDebugManager->ClearLogLines();
        ASSERT_TRUE(RunInPlace(*nr, buffer, 20, 16));
        char line[200];
        std::snprintf(line, sizeof line,
                      "Pass#0 Poisson NoiseReduction of 20x16 pixels HotPixThr=%d, blackSD=20, BlackOfs=%d",
                      c.expected.hotPixThr, c.blackOfs);
        EXPECT_TRUE(LogContains(line)) << line;
    }
}

TEST(HotPixelNr, TimingLineOnlyWithItsKey)
{
    std::vector<uint16_t> buffer = Flat(20, 16, 500);
    gDebugManager->ClearLogLines();
    {
        auto nr = MakeHotPixelNr({});
        ASSERT_TRUE(RunInPlace(*nr, buffer, 20, 16));
    }
    EXPECT_FALSE(LogContains("Poisson NoiseReduction"));
    // The key affects only objects built from here on. The line it switches on spells the size as
    // 20 x 16 with blanks, unlike the 20x16 of the line that LogHotPixNr switches on.
    ScopedKeys keys({{"TimeHotPix", 1.7}});
    auto nr = MakeHotPixelNr({});
    ASSERT_TRUE(RunInPlace(*nr, buffer, 20, 16));
    EXPECT_TRUE(LogContains("Pass#0 Poisson NoiseReduction of 20 x 16 pixels took "));
}

// Only rows and columns 6 .. size - 7 are decided (to size - 6 for an odd size).
TEST(HotPixelNr, BorderIsNeverTested)
{
    for (int32_t size : {40, 41}) {
        // The decided range has an even length for both sizes: 6 to 33 is 28 positions for size
        // 40, and 6 to 35 is 30 for size 41. An odd size therefore decides one position nearer its
        // far edge. The positions below straddle both ends of that range.
        const int32_t last = size % 2 == 0 ? size - 7 : size - 6;
        for (int32_t pos : {4, 5, 6, 7, size - 8, size - 7, size - 6, size - 5}) {
            for (bool alongRow : {true, false}) {
                for (bool twin : {false, true}) {
                    // The other coordinate stays at 20, well inside, so that the outcome depends
                    // on one edge at a time.
                    const int32_t x = alongRow ? pos : 20, y = alongRow ? 20 : pos;
                    std::vector<uint16_t> buffer = Flat(size, size, 1000);
                    buffer[size_t(y) * size + x] = 9000;
                    sPassParams p;
                    p.twin = twin;
                    auto nr = MakeHotPixelNr(p);
                    ASSERT_TRUE(RunInPlace(*nr, buffer, size, size));
                    const bool decided = pos >= 6 && pos <= last;
                    EXPECT_EQ(buffer[size_t(y) * size + x], decided ? 1000 : 9000)
                        << "size " << size << " x " << x << " y " << y << " twin " << twin;
                }
            }
        }
    }
}

TEST(HotPixelNr, SpecialBuffersAsSpecified)
{
    struct {
        const char* name;
        int32_t w, h;
        uint16_t fill;
        bool plantHot;
        // With 12 rows or columns the last decided index would be 5, below the first one of 6, so
        // the hot pixel at (6, 6) stays. With 13 rows the range is 6 to 7 and the pixel is
        // repaired. Flat fields at either end of the sample range must come through unaltered,
        // with dark interpolation as well.
        bool changes;
    } const cases[] = {
        {"12 rows unchanged", 40, 12, 1000, true, false},
        {"12 columns unchanged", 12, 40, 1000, true, false},
        {"13 rows decide rows 6 and 7", 40, 13, 1000, true, true},
        {"all zero", 30, 30, 0, false, false},
        {"all 65535", 30, 30, 65535, false, false},
        {"empty", 0, 0, 0, false, false},
    };
    for (const auto& c : cases) {
        for (bool dark : {false, true}) {
            for (bool twin : {false, true}) {
                SCOPED_TRACE(c.name);
                // Exactly sized, so that any read outside is caught by the address sanitizer.
                std::vector<uint16_t> buffer = Flat(c.w, c.h, c.fill);
                if (c.plantHot)
                    buffer[size_t(6) * c.w + 6] = 9000;
                const std::vector<uint16_t> before = buffer;
                sPassParams p;
                p.twin = twin;
                p.darkInterpolation = dark;
                ScopedKeys keys({{"LogHotPixNr", 1}});  // read when the object is built
                auto nr = MakeHotPixelNr(p);
                gDebugManager->ClearLogLines();
                uint16_t dummy = 0;
                // An empty vector may return a null pointer, which Run refuses as an invalid
                // buffer. The dummy gives the empty case a real address, so the test shows that a
                // size of zero succeeds with nothing to do.
                uint16_t* data = buffer.empty() ? &dummy : buffer.data();
                const CXRect rect(0, 0, c.w, c.h);
                ASSERT_TRUE(nr->Run(data, rect, c.w, data, rect, c.w));
                EXPECT_EQ(buffer != before, c.changes);
                EXPECT_TRUE(LogContains("Poisson NoiseReduction of"));
            }
        }
    }
}

TEST(HotPixelNr, ZeroStaysWithoutDarkInterpolation)
{
    for (bool dark : {false, true}) {
        std::vector<uint16_t> buffer = Flat(30, 30, 1000);
        // The two zeros are diagonal neighbours at (15, 15) and (14, 16), so they differ in row
        // and column parity. Without dark interpolation a zero is left alone even though its
        // surroundings are at 1000.
        buffer[15 * 30 + 15] = 0;
        buffer[16 * 30 + 14] = 0;
        sPassParams p;
        p.darkInterpolation = dark;
        auto nr = MakeHotPixelNr(p);
        ASSERT_TRUE(RunInPlace(*nr, buffer, 30, 30));
        EXPECT_EQ(buffer[15 * 30 + 15], dark ? 1000 : 0);
        EXPECT_EQ(buffer[16 * 30 + 14], dark ? 1000 : 0);
    }
}

TEST(HotPixelNr, RunOverTwoBuffersWritesOnlyTheOutput)
{
    std::vector<uint16_t> src = Flat(30, 30, 1000);
    src[15 * 30 + 15] = 9000;
    std::vector<uint16_t> dst = Flat(30, 30, 7);
    const std::vector<uint16_t> srcBefore = src;
    // The object is built over dst because a run with two buffers needs an output image, and that
    // image must be the destination. The fill of 7 in dst makes any write visible. As the border
    // is not written, a caller who wants a complete picture has to fill the destination
    // beforehand.
    auto nr = std::make_unique<CHotPixelNr>(dst.data(), CXRect(0, 0, 30, 30), 30, false, false, 0, 0, false, 0, false,
                                            20.0, 0.35, 3.0, 1.0, 2.0, 10.0);
    ASSERT_TRUE(nr->Run(src.data(), CXRect(0, 0, 30, 30), 30, dst.data(), CXRect(0, 0, 30, 30), 30));
    EXPECT_EQ(src, srcBefore);
    EXPECT_EQ(dst[15 * 30 + 15], 1000);
    EXPECT_EQ(dst[0], 7);  // only decided pixels are written
}

TEST(HotPixelNr, BadSizesFailBeforeAnyRead)
{
    struct sBadCase {
        const char* name;
        bool ownImage;  // the buffer-taking constructor over 20 x 20
        CXRect srcRect;
        int32_t srcLine;
        CXRect dstRect;
        int32_t dstLine;
        bool twoBuffers;
        bool nullBuffer;
        const char* log;
    };
    const CXRect r20(0, 0, 20, 20);
    // The cases without an image of their own fail on the arguments alone: a stride below the
    // width, a negative extent or a null source. Those built over 20 x 20 fail because the
    // rectangle, line or source does not match that image; 30 rows, for instance, would run past
    // the 400 samples of the buffer.
    const sBadCase cases[] = {
        {"source line below its width", false, r20, 19, r20, 20, false, false, "not a valid buffer"},
        {"destination line below its width", false, r20, 20, r20, 19, false, false, "not a valid buffer"},
        {"negative width", false, CXRect(10, 0, 0, 20), 20, CXRect(10, 0, 0, 20), 20, false, false,
         "not a valid buffer"},
        {"negative rows", false, CXRect(0, 20, 20, 0), 20, CXRect(0, 20, 20, 0), 20, false, false,
         "not a valid buffer"},
        {"rectangle larger than the image", true, CXRect(0, 0, 20, 30), 20, CXRect(0, 0, 20, 30), 20, false, false,
         "do not fit the image of 20x20"},
        {"line wider than the image", true, CXRect(0, 0, 24, 20), 24, CXRect(0, 0, 24, 20), 24, false, false,
         "do not fit the image of 20x20"},
        {"two buffers without an output image", false, r20, 20, r20, 20, true, false,
         "two buffers without an output image"},
        {"source smaller than the output image", true, CXRect(0, 0, 20, 10), 20, r20, 20, true, false,
         "do not fit the image of 20x20"},
        {"null buffer", false, r20, 20, r20, 20, false, true, "not a valid buffer"},
    };
    for (const sBadCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint16_t> buffer = Flat(20, 20, 1000);
        // A hot pixel that a completed run would repair, so an unchanged buffer shows that no
        // filtering took place.
        buffer[10 * 20 + 10] = 9000;
        std::vector<uint16_t> other = buffer;
        const std::vector<uint16_t> before = buffer;
        std::unique_ptr<CHotPixelNr> nr;
        if (c.ownImage)
            nr = std::make_unique<CHotPixelNr>(buffer.data(), r20, 20, false, false, 0, 0, true, 0, false, 20.0, 0.35,
                                               3.0, 1.0, 2.0, 10.0);
        else
            nr = MakeHotPixelNr({});
        gDebugManager->ClearLogLines();
        const uint16_t* src = c.nullBuffer ? nullptr : (c.twoBuffers ? other.data() : buffer.data());
        EXPECT_FALSE(nr->Run(src, c.srcRect, c.srcLine, buffer.data(), c.dstRect, c.dstLine));
        EXPECT_EQ(buffer, before);
        EXPECT_TRUE(LogContains(c.log));
        EXPECT_TRUE(LogContains("CHotPixelNr::Run()"));
    }
}

// Reads a dump back through ImageMagick as 16-bit little-endian grey samples.
std::vector<uint16_t> ReadDump(const std::string& path, int32_t w, int32_t h, const TempFolder& folder)
{
    const std::string pgm = folder / "dump.pgm";
    // The dump is raw samples without a header, so size, depth and byte order have to be given on
    // the command line. Error output is merged into the result, which puts ImageMagick's message
    // into the failure text.
    const std::string command = "convert -size " + std::to_string(w) + "x" + std::to_string(h) +
                                " -depth 16 -endian LSB gray:'" + path + "' '" + pgm + "' 2>&1";
    const CommandResult r = RunCommand(command);
    EXPECT_EQ(r.status, 0) << r.output;
    std::ifstream in(pgm, std::ios::binary);
    std::string magic;
    int pw = 0, ph = 0, maxValue = 0;
    in >> magic >> pw >> ph >> maxValue;
    // Exactly one whitespace byte separates the PGM header from the samples. Left unread, it would
    // shift every sample by one byte.
    in.get();
    EXPECT_EQ(magic, "P5");
    EXPECT_EQ(pw, w);
    EXPECT_EQ(ph, h);
    std::vector<uint16_t> samples(size_t(w) * h);
    for (uint16_t& s : samples) {
        // The two reads happen in the order they are declared, high byte first. The bytes 0x03
        // 0xE8 give 1000.
        const int hi = in.get(), lo = in.get();  // PGM samples are big-endian
        s = uint16_t(hi << 8 | lo);
    }
    return samples;
}

TEST(HotPixelNr, DumpsAreNumberedPerRunAndReadBack)
{
    TempFolder folder;
    // The names below are appended directly, so the folder string has to end in a separator. If it
    // were empty, the dumps would be looked for in the working directory.
    const std::string dumps = CGenImage::GetDumpFolder();
    ASSERT_FALSE(dumps.empty());
    ScopedKeys keys({{"DumpHotNr", 1}});
    // A known start value fixes the file names. A run uses one number for both its files and then
    // advances the counter, so the first run writes number 5 and leaves 6.
    gHotPixDumpCount = 5;
    std::vector<uint16_t> buffer = Flat(24, 20, 1000);
    buffer[10 * 24 + 10] = 9000;
    const std::vector<uint16_t> before = buffer;
    {
        auto nr = MakeHotPixelNr({});
        ASSERT_TRUE(RunInPlace(*nr, buffer, 24, 20));
    }
    const std::vector<uint16_t> afterFirst = buffer;
    EXPECT_EQ(gHotPixDumpCount.load(), 6);
    {
        // The second run starts from the output of the first, so its dump from before filtering
        // must equal afterFirst.
        auto nr = MakeHotPixelNr({});
        ASSERT_TRUE(RunInPlace(*nr, buffer, 24, 20));
    }
    EXPECT_EQ(gHotPixDumpCount.load(), 7);
    EXPECT_EQ(ReadDump(dumps + "BefHotNr5W24H20.raw", 24, 20, folder), before);
    EXPECT_EQ(ReadDump(dumps + "hotDump5W24H20.raw", 24, 20, folder), afterFirst);
    EXPECT_EQ(ReadDump(dumps + "BefHotNr6W24H20.raw", 24, 20, folder), afterFirst);
    EXPECT_EQ(ReadDump(dumps + "hotDump6W24H20.raw", 24, 20, folder), buffer);
    // Guards the comparisons above: if the run had changed nothing, mixed-up before and after
    // dumps would go unnoticed.
    EXPECT_NE(before, afterFirst);
    // Nothing lands in the working directory.
    EXPECT_FALSE(std::filesystem::exists("hotDump5W24H20.raw"));

    // DumpHotNr is still set from above, so this run dumps too, as number 7. The extra key changes
    // the name of the output dump, while the input dump keeps its usual one.
    ScopedKeys fake({{"HotPixFakeOcl", 1}});
    auto nr = MakeHotPixelNr({});
    ASSERT_TRUE(RunInPlace(*nr, buffer, 24, 20));
    EXPECT_TRUE(std::filesystem::exists(dumps + "hotDumpFakeOcl7W24H20.raw"));
    EXPECT_TRUE(std::filesystem::exists(dumps + "BefHotNr7W24H20.raw"));
    EXPECT_EQ(gHotPixDumpCount.load(), 8);
}

}  // namespace
