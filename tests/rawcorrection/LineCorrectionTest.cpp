/*
 * Checks the correction of single sensor lines (black level, response curve, gain, trailing charge
 * and defect marks), first on short lines with results worked out by hand, then by running the
 * vector and scalar code on the same random input. Two conventions run through the checks: 65535
 * in the output is kept for invalid pixels, and a separate bit array records saturated ones.
 * Header and sArrays supply neutral calibration data, so that a test changes only the value or
 * switch it studies. The comparison tests change the instruction set between runs, so their input
 * is drawn before that inner loop and output buffers start from fixed patterns.
 */
#include "processing/rawcorrection/LineCorrection.h"

#include "core/foundation/PlatformUtilities.h"
#include "processing/rawcorrection/QFCalibrationHeader.h"
#include "tests/rawcorrection/VectorPaths.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <vector>

namespace {

// The first pixel of a word is its top bit: pixel 4 is bit 27 of word 0, pixel 40 is bit 23 of
// word 1.
bool BitSet(const std::vector<uint32_t>& bits, int x)
{
    return (bits[size_t(x / 32)] >> (31 - x % 32)) & 1u;
}

// Neutral calibration: with a shift of 12, a channel gain of 4096 is a factor of one.
sQFCalibrationHeader Header(bool byteForm)
{
    sQFCalibrationHeader h{};
    h.fGainShift = 12;
    h.fChannelGains[0] = h.fChannelGains[1] = h.fChannelGains[2] = 4096;
    // The scale is 0 with the 16-bit arrays and nonzero with the byte arrays. Dark and gain travel
    // as untyped pointers, so the compiler does not notice when a caller pairs a header with
    // arrays of the other form.
    h.fGainScale = byteForm ? 256 : 0;
    h.fGainOffset = byteForm ? 32768 : 0;
    return h;
}

// The arrays of a line in both forms: no dark signal, unity gain.
struct sArrays {
    std::vector<int16_t> dark16;
    std::vector<uint16_t> gain16;
    // A gain code of 0 is neutral only together with Header(true), whose offset of 32768 is the
    // value gain16 holds directly.
    std::vector<int8_t> dark8, gain8;
    std::vector<int16_t> columns;
    std::vector<uint16_t> table;
    explicit sArrays(int n)
        : dark16(size_t(n), 0), gain16(size_t(n), 32768), dark8(size_t(n), 0), gain8(size_t(n), 0),
          columns(size_t(n), 0), table(65536)
    {
        // An identity curve with an entry for each 16-bit value, so switching the response curve
        // on changes nothing. The counter is an int because a 16-bit one would wrap before
        // reaching 65536.
        for (int i = 0; i < 65536; ++i)
            table[size_t(i)] = uint16_t(i);
    }
};

TEST(LineCorrection, SaturatedSourcesAreMarkedWhateverTheSwitches)
{
    // Seventy pixels reach into a third mask word, and the hot positions sit on both sides of the
    // word borders at 31/32 and at the two ends of the line.
    constexpr int n = 70;
    sArrays a(n);
    std::vector<uint16_t> source(n, 3000);
    const int hot[] = {0, 5, 31, 32, 63, 69};
    // Both ends of the saturated range are used: 65532 is the lowest value that counts, 65535 the
    // highest.
    for (int x : hot)
        source[size_t(x)] = x % 2 ? 65535 : 65532;
    const uint32_t switchSets[] = {0x0, 0x2, 0x4, 0x8, 0x80, 0xFE, 0x1FE};
    for (bool byteForm : {false, true}) {
        const sQFCalibrationHeader h = Header(byteForm);
        // One branch needs the cast because pointers to int8_t and int16_t have no common type for
        // the conditional operator.
        const void* dark = byteForm ? static_cast<const void*>(a.dark8.data()) : a.dark16.data();
        const void* gain = byteForm ? static_cast<const void*>(a.gain8.data()) : a.gain16.data();
        for (uint32_t switches : switchSets) {
            for (bool dual : {false, true}) {
                std::vector<uint16_t> out(n, 1);
                // Starting from all ones shows that the correction clears the bits of good pixels
                // as well as setting those of saturated ones.
                std::vector<uint32_t> bits(3, 0xFFFFFFFFu);
                const uint16_t black[2] = {100, 100}, second[2] = {0, 0};
                const uint16_t* tables[2] = {a.table.data(), a.table.data()};
                if (dual)
                    CorrectCcdLineDual(0, out.data(), source.data(), n, black, switches, 0, second, a.columns.data(),
                                       bits.data(), dark, gain, tables, h);
                else
                    CorrectCcdLine(0, out.data(), source.data(), n, 100, switches, 0, 0, a.columns.data(),
                                   bits.data(), dark, gain, a.table.data(), h);
                for (int x = 0; x < n; ++x) {
                    // Source pixel 2k lands at k, 2k + 1 at n - 1 - k.
                    const int s = dual ? (x < n / 2 ? 2 * x : 2 * (n - 1 - x) + 1) : x;
                    // For the dual line of 70, output 34 comes from source 68, output 35 from
                    // source 69 and output 69 from source 1. The hot source pixel 5 (k = 2) is
                    // therefore expected at output 67.
                    const bool saturated = source[size_t(s)] >= 65532;
                    // This is checked in both directions: a saturated source must give 65535, and
                    // an ordinary 3000 must not reach it under any of these switch sets.
                    EXPECT_EQ(out[size_t(x)] == 65535, saturated) << switches << " dual " << dual << " x " << x;
                    EXPECT_EQ(BitSet(bits, x), saturated) << switches << " dual " << dual << " x " << x;
                }
            }
        }
    }
}

// With switch 0x2 the black level of 100 is subtracted and the result stops at 0, so 99 gives 0
// rather than wrapping round to 65535.
TEST(LineCorrection, BlackOnlyAndMissingTable)
{
    const sQFCalibrationHeader h = Header(false);
    sArrays a(4);
    const uint16_t source[4] = {99, 100, 101, 5000};
    uint16_t out[4];
    std::vector<uint32_t> bits(1, 0);
    CorrectCcdLine(1, out, source, 4, 100, 0x2, 0, 0, a.columns.data(), bits.data(), a.dark16.data(),
                   a.gain16.data(), nullptr, h);
    EXPECT_EQ(std::vector<uint16_t>(out, out + 4), (std::vector<uint16_t>{0, 0, 1, 4900}));
    // A response curve asked for without a table leaves the values as they are.
    CorrectCcdLine(1, out, source, 4, 100, 0x2 | 0x4, 0, 0, a.columns.data(), bits.data(), a.dark16.data(),
                   a.gain16.data(), nullptr, h);
    EXPECT_EQ(std::vector<uint16_t>(out, out + 4), (std::vector<uint16_t>{0, 0, 1, 4900}));
    EXPECT_EQ(bits[0], 0u);
}

// Even source pixels use the first black level and run forward, odd ones use the second and run
// backward from the end: 220 and 221 less 20 become 201, 200. With an odd length the extra pixel
// belongs to the forward half, as 112 - 10 = 102 in the middle shows.
TEST(LineCorrection, DualLineUnfoldsBothChannels)
{
    const sQFCalibrationHeader h = Header(false);
    sArrays a(5);
    const uint16_t black[2] = {10, 20}, second[2] = {0, 0};
    struct Case {
        std::vector<uint16_t> source, expected;
    } cases[] = {
        {{110, 220, 111, 221}, {100, 101, 201, 200}},
        {{110, 220, 111, 221, 112}, {100, 101, 102, 201, 200}},
    };
    for (const Case& c : cases) {
        const int n = int(c.source.size());
        std::vector<uint16_t> out(size_t(n), 0);
        std::vector<uint32_t> bits(1, 0);
        CorrectCcdLineDual(0, out.data(), c.source.data(), n, black, 0x2, 0, second, a.columns.data(), bits.data(),
                           a.dark16.data(), a.gain16.data(), nullptr, h);
        EXPECT_EQ(out, c.expected);
    }
}

// The share is taken from the previous value as read, not as corrected: the last pixel is 800 +
// 400 / 4 = 900, whereas the corrected 500 would have given 925. The first pixel has no
// predecessor and stays at 400.
TEST(LineCorrection, TrailingChargeAddsAShareOfThePreviousPixel)
{
    sQFCalibrationHeader h = Header(false);
    h.fSmearStart = 16384;  // a quarter of the previous value
    sArrays a(3);
    const uint16_t source[3] = {400, 400, 800};
    uint16_t out[3];
    std::vector<uint32_t> bits(1, 0);
    CorrectCcdLine(0, out, source, 3, 0, 0x8, 0, 0, a.columns.data(), bits.data(), a.dark16.data(), a.gain16.data(),
                   nullptr, h);
    EXPECT_EQ(std::vector<uint16_t>(out, out + 3), (std::vector<uint16_t>{400, 500, 900}));
}

TEST(LineCorrection, GainFormsKeep65535ForInvalidPixels)
{
    // A gain of 16384 is a factor of one here, so 32768 doubles: 100 becomes 200. The first two
    // pixels of the line pass through without gain, which is why 5 stays 5.
    const int32_t gains[2] = {32768, 32768};
    const uint16_t source[6] = {65535, 5, 65533, 60000, 65534, 100};
    uint16_t out[6];
    // A result that is too large stops at 65534, so 60000 stays distinguishable from an invalid
    // pixel; a source of 65534 or more becomes 65535.
    ApplyLineGain(out, source, 6, 0, 0, gains);
    EXPECT_EQ(std::vector<uint16_t>(out, out + 6), (std::vector<uint16_t>{65535, 5, 65534, 65534, 65535, 200}));

    std::vector<uint32_t> bits(1, 0);
    // The marked form lets an overflowing product become 65535 too, but sets no bit for it: 60000
    // yields 65535 with a clear bit, while the source of 65534 yields 65535 with its bit set.
    ApplyLineGainMarked(out, source, bits.data(), 6, 0, 0, gains);
    EXPECT_EQ(std::vector<uint16_t>(out, out + 6), (std::vector<uint16_t>{65535, 5, 65535, 65535, 65535, 200}));
    EXPECT_EQ(bits[0], 1u << (31 - 4)) << "only pixel 4 is saturated beyond the first two";

    // Values below -16384 mark an invalid pixel in signed lines, here even at the first position.
    // The scale also differs: 8192 is a factor of one, so -16384 on the base of 40000 gives 23616.
    const int16_t signedSource[3] = {-16385, -16384, 100};
    const int32_t q13[2] = {8192, 8192};
    bits[0] = 0;
    ApplySignedLineGain(out, signedSource, 40000, bits.data(), 3, 0, q13);
    EXPECT_EQ(std::vector<uint16_t>(out, out + 3), (std::vector<uint16_t>{65535, 23616, 40100}));
    EXPECT_EQ(bits[0], 1u << 31);
}

TEST(LineCorrection, CopyAndMarkCoverOnlyTheirRange)
{
    std::vector<uint16_t> source(64, 7), out(64, 0);
    source[3] = source[10] = source[40] = 65534;
    std::vector<uint32_t> bits = {0xFFFFFFFFu, 0xFFFFFFFFu};
    // The range is 35 pixels from 5, that is 5 to 39, so the bright pixels at 3 and 40 lie just
    // outside it. The copied 65534 at pixel 10 keeps its value and only gains a bit.
    CopyLineMarkSaturated(out.data(), source.data(), bits.data(), 35, 5);
    for (int x = 0; x < 64; ++x) {
        EXPECT_EQ(out[size_t(x)], x >= 5 && x < 40 ? 7 + (x == 10 ? 65527 : 0) : 0) << x;
        // Bits before the range stay; the range and the rest of its last word are cleared.
        EXPECT_EQ(BitSet(bits, x), x < 5 || x == 10) << x;
    }
    bits = {0, 0};
    MarkSaturatedLine(source.data(), bits.data(), 64, 0);
    EXPECT_EQ(bits[0], (1u << 28) | (1u << 21));
    EXPECT_EQ(bits[1], 1u << 23);
}

TEST(LineCorrection, DefectBitsDecide65535)
{
    constexpr int n = 100;
    std::mt19937 random(7);
    std::vector<uint16_t> line(n);
    for (int x = 0; x < n; ++x)
        line[size_t(x)] = x % 3 == 0 ? 65535 : uint16_t(random() % 65536);
    // The words cover a fully marked, a fully clear and two random stretches. The last word holds
    // only pixels 96 to 99, and the fixed bit 28 marks pixel 99, so the end of the line is always
    // tested.
    std::vector<uint32_t> bits = {0xFFFFFFFFu, 0, uint32_t(random()), uint32_t(random()) | 0x10000000u};
    ApplyDefectBits(line.data(), bits.data(), n);
    // The bits alone decide: a marked pixel becomes 65535, and an unmarked one that already held
    // 65535, such as pixel 33, must be moved off that value.
    for (int x = 0; x < n; ++x)
        EXPECT_EQ(line[size_t(x)] == 65535, BitSet(bits, x)) << x;
}

TEST(LineCorrection, ScaleAndChargeTransfer)
{
    // Scaling by 1.5 stops at 65534 to keep 65535 free, and 3 * 1.5 = 4.5 is stored as 4. A
    // negative factor gives 0 throughout.
    uint16_t line[4] = {0, 100, 65535, 3};
    ScaleLine(line, 4, 1.5);
    EXPECT_EQ(std::vector<uint16_t>(line, line + 4), (std::vector<uint16_t>{0, 150, 65534, 4}));
    ScaleLine(line, 4, -1);
    EXPECT_EQ(std::vector<uint16_t>(line, line + 4), (std::vector<uint16_t>(4, 0)));

    // Exponent 2, range 100, k = 1: a previous value of 100 gives 100^2 / 200 - 100 = -50.
    uint16_t charge[4] = {612, 612, 700, 700};
    const sDeferredChargeRange ranges[2] = {{100, 8192}, {0, 8192}};
    sDeferredChargeCoefficient coefficients[2];
    coefficients[0].coefficient = 4096;
    coefficients[1].coefficient = 4096;
    // The correction of -50 is subtracted, so the second pixel rises from 612 to 662; the other
    // three keep their values.
    CorrectDeferredCharge(charge, ranges, coefficients, 0, 4);
    EXPECT_EQ(std::vector<uint16_t>(charge, charge + 4), (std::vector<uint16_t>{612, 662, 700, 700}));
}

// The vector kernels against the scalar code on random lines, lengths and starts.
TEST(LineCorrection, VectorGainFormsMatchScalar)
{
    std::mt19937 random(42);
    const int32_t gainSets[][2] = {{16384, 16384}, {16385, 40000}, {65535, 20000}, {30000, 16384}};
    const int lengths[] = {1, 31, 33, 95, 1000, 1027};
    const int starts[] = {0, 1, 5, 40};
    const uint16_t blacks[] = {0, 512, 4000};
    const bool wasEnabled = GetSimdEnabled();
    for (const auto& gains : gainSets) {
        for (int length : lengths) {
            for (int start : starts) {
                // The 64 extra samples let a vector write past the end of the range show up as a
                // difference from the scalar run.
                const size_t total = size_t(start + length + 64);
                std::vector<uint16_t> source(total);
                std::vector<int16_t> signedSource(total);
                for (size_t x = 0; x < total; ++x) {
                    const uint32_t r = random();
                    // One sample in eight lies between 65530 and 65535, on both sides of the
                    // saturation limit of 65534.
                    source[x] = r % 8 == 0 ? uint16_t(65530 + r % 6) : uint16_t(r % 65536);
                    // One sample in five is set just below the valid limit of -16384. The others
                    // are computed up to 49151, and those above 32767 wrap to values from -32768
                    // to -16385, which adds more invalid ones.
                    signedSource[x] = int16_t(r % 5 == 0 ? -16385 - int(r % 100) : int(r % 65536) - 16384);
                }
                const uint16_t black = blacks[size_t(random() % 3)];
                const int32_t base = int32_t(random() % 40000);
                std::vector<uint16_t> out[2];
                std::vector<uint32_t> bits[2];
                for (int simd = 0; simd < 2; ++simd) {
                    SetSimdEnabled(simd == 1);
                    std::vector<uint16_t> a(total, 9), b(total, 9), c(total, 9),
                        d = source;
                    // The pattern has both set and clear bits, so a run that disturbs bits outside
                    // its range differently from the other is noticed.
                    std::vector<uint32_t> ba(total / 32 + 1, 0xA5A5A5A5u), bd = ba;
                    ApplyLineGainMarked(a.data(), source.data(), ba.data(), length, start, black, gains);
                    ApplyLineGain(b.data(), source.data(), length, start, black, gains);
                    ApplySignedLineGain(c.data(), signedSource.data(), base, bd.data(), length, start, gains);
                    // This form takes no start, so the pointer is advanced instead; it also
                    // overwrites its input, which is why d begins as a copy of the source.
                    ApplyLineGainInPlace(d.data() + start, length, black, gains);
                    // The results are joined in the order a, b, c, d, each total samples long, so
                    // the index of a mismatch divided by total tells which routine differs.
                    out[simd] = a;
                    out[simd].insert(out[simd].end(), b.begin(), b.end());
                    out[simd].insert(out[simd].end(), c.begin(), c.end());
                    out[simd].insert(out[simd].end(), d.begin(), d.end());
                    bits[simd] = ba;
                    bits[simd].insert(bits[simd].end(), bd.begin(), bd.end());
                }
                ASSERT_EQ(out[0], out[1]) << gains[0] << "/" << gains[1] << " length " << length << " start " << start;
                ASSERT_EQ(bits[0], bits[1]) << gains[0] << "/" << gains[1] << " length " << length << " start "
                                            << start;
            }
        }
    }
    SetSimdEnabled(wasEnabled);
}

}  // namespace

namespace {

// The vector blocks of the two-channel correction with every switch, in each instruction set
// the processor runs, against the scalar expression: random lines with saturated pixels,
// values below black, dark and gain codes of both signs, column offsets that push sums past
// the lanes (on every pixel, or on a few so that wide blocks hand single blocks to narrower
// ones), and odd lengths.
TEST(LineCorrection, VectorDualLineMatchesScalar)
{
    std::mt19937 random(5);
    // The first path is the reference that the others are compared with, so its place in the list
    // matters.
    const std::vector<sLinePath> paths = LinePaths();
    std::vector<uint16_t> table(65536);
    // The curve lowers values by about 2 % (5000 becomes 4900), so a path that skipped the lookup
    // would give a different line.
    for (int i = 0; i < 65536; ++i)
        table[size_t(i)] = uint16_t(i - i / 50);
    const uint16_t* tables[2] = {table.data(), table.data()};
    // The first rounds take the lengths around the first blocks of eight and of sixteen
    // pairs, where the vector loops start and the odd middle pixel meets the blocks.
    const size_t edges[] = {2, 15, 16, 17, 18, 19, 31, 32, 33, 34, 35, 47, 48, 49, 63, 64, 65, 66, 67, 79, 80, 81,
                            95, 96, 97, 127, 128, 129, 130};
    for (int round = 0; round < 120; ++round) {
        const size_t n = size_t(round) < std::size(edges) ? edges[round] : 16 + random() % 300;
        sQFCalibrationHeader h = Header(true);
        h.fGainScale = uint16_t(20 + random() % 200);
        h.fGainOffset = uint16_t(30000 + random() % 4000);
        h.fChannelGains[0] = uint16_t(3500 + random() % 1000);
        h.fChannelGains[1] = uint16_t(3500 + random() % 1000);
        h.fChannelGains[2] = uint16_t(3500 + random() % 1000);
        h.fSmearStart = int16_t(int(random() % 400) - 200);
        h.fSmearStartRight = int16_t(int(random() % 400) - 200);
        h.fSmearStep = int16_t(int(random() % 2000) - 1000);
        h.fSmearStepRight = int16_t(int(random() % 2000) - 1000);
        std::vector<uint16_t> source(n);
        std::vector<int8_t> dark(n), gain(n);
        std::vector<int16_t> columns(n);
        for (size_t x = 0; x < n; ++x) {
            const uint32_t r = random();
            // Two rounds in three keep ordinary samples below 5000, so that many fall near or
            // under the black levels of up to 599; each third round uses the full range.
            source[x] = r % 29 == 0 ? uint16_t(65530 + r % 6) : uint16_t(r % (round % 3 ? 5000 : 65536));
            // Dark and gain codes come from separate bytes of the same draw and cover -128 to 127.
            dark[x] = int8_t(int(r >> 8) % 256 - 128);
            gain[x] = int8_t(int(r >> 16) % 256 - 128);
            // Rounds 0, 4, 8 and so on use the full 16-bit range on each pixel, rounds 1, 5, 9 on
            // about one pixel in 53, and the rest stay within -100 to 99.
            const bool wide = round % 4 == 0 || (round % 4 == 1 && r % 53 == 0);
            columns[x] = int16_t(wide ? int(r % 65536) - 32768 : int(r % 200) - 100);
        }
        const uint16_t black[2] = {uint16_t(random() % 600), uint16_t(random() % 600)};
        const uint16_t second[2] = {uint16_t(random() % 50), uint16_t(random() % 50)};
        const int32_t darkScale = int32_t(random() % 20000) - 5000;
        const uint32_t switches = round % 2 ? 0xFE : 0x1FE;
        std::vector<std::vector<uint16_t>> out(paths.size());
        std::vector<std::vector<uint32_t>> bits(paths.size());
        for (size_t p = 0; p < paths.size(); ++p) {
            // The scope object must keep its name: an unnamed temporary would be destroyed before
            // the correction below runs.
            const CLinePathScope scope(paths[p]);
            out[p].assign(n, 0);
            bits[p].assign(n / 32 + 1, 0x5A5A5A5Au);
            CorrectCcdLineDual(round, out[p].data(), source.data(), int32_t(n), black, switches, darkScale, second,
                               columns.data(), bits[p].data(), dark.data(), gain.data(), tables, h);
        }
        for (size_t p = 1; p < paths.size(); ++p) {
            ASSERT_EQ(out[0], out[p]) << paths[p].name << " round " << round << " pixels " << n;
            ASSERT_EQ(bits[0], bits[p]) << paths[p].name << " round " << round;
        }
    }
}

}  // namespace
