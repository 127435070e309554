// The opponent space of the Lab converter: round trips, a grey worked by hand, the limits,
// refused matrices; the 3×3 helpers against CMatrix3x3.
#include "processing/color/LabConverter.h"

#include "core/foundation/Matrix3x3.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

// Checks the 3×3 matrix helpers and then the Lab converter that works with such matrices. The
// helpers are compared with CMatrix3x3 and given input they must refuse without altering it. The
// converter turns RGB into a luminance word and two signed differences and back again, in blocks,
// singly and in place, and all these ways must agree. Random input comes from fixed seeds, and
// refusals are also looked for in the global debug log, which is cleared just before each such
// call.
constexpr double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// Draws nine entries between -1 and 1. The generator is passed by reference and advances, so
// successive calls give different matrices.
std::vector<double> RandomMatrix(std::mt19937& random)
{
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    std::vector<double> m(9);
    for (double& v : m)
        v = d(random);
    return m;
}

}  // namespace

TEST(MatrixHelpers, InverseEqualsCMatrix3x3OnWellConditionedMatrices)
{
    std::mt19937 random(11);
    int checked = 0;
    while (checked < 200) {
        std::vector<double> m = RandomMatrix(random);
        const CMatrix3x3 reference(m.data());
        // A small determinant magnifies rounding errors beyond the tolerance below. Skipped
        // matrices do not count, so the loop still checks 200.
        if (std::fabs(reference.Determinant()) < 0.1)
            continue;
        const CMatrix3x3 expected = reference.Inverse();
        // The inverse overwrites m, which is why the expected result is taken first.
        ASSERT_TRUE(InvertMatrix3x3(m.data()));
        // The tolerance is absolute for entries up to 1 and relative above: an expected entry of
        // 20 may be off by 2e-11.
        for (int i = 0; i < 9; ++i)
            EXPECT_NEAR(m[size_t(i)], expected.GetElement(i), 1e-12 * std::max(1.0, std::fabs(expected.GetElement(i))));
        ++checked;
    }
}

TEST(MatrixHelpers, IdentityProductAndSingularMatrices)
{
    double identity[9];
    std::copy(kIdentity, kIdentity + 9, identity);
    EXPECT_TRUE(InvertMatrix3x3(identity));
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(identity[i], kIdentity[i]);

    std::mt19937 random(3);
    const std::vector<double> a = RandomMatrix(random);
    const std::vector<double> b = RandomMatrix(random);
    double out[9];
    // Multiplying by 1 and adding zeros causes no rounding, so exact equality can be asked for
    // here.
    MultiplyMatrix3x3(out, a.data(), kIdentity);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(out[i], a[size_t(i)]);
    // Against CMatrix3x3's product, and into one of the inputs.
    const CMatrix3x3 expected = CMatrix3x3(a.data()) * CMatrix3x3(b.data());
    std::vector<double> inPlace = a;
    // The output is also the left factor, so the product must not read entries it has already
    // overwritten.
    MultiplyMatrix3x3(inPlace.data(), inPlace.data(), b.data());
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(inPlace[size_t(i)], expected.GetElement(i), 1e-15);

    const double nan = std::nan("");
    const double inf = INFINITY;
    // The third matrix does have an inverse mathematically; it is refused because its determinant
    // is too close to 0, not because it equals 0.
    const std::vector<std::vector<double>> singular = {
        {0, 0, 0, 0, 0, 0, 0, 0, 0},
        {1, 2, 3, 2, 4, 6, 1, 1, 1},                    // two rows parallel
        {1e-5, 0, 0, 0, 1e-5, 0, 0, 0, 1e-5},           // determinant 1e-15
        {nan, 0, 0, 0, 1, 0, 0, 0, 1},
        {inf, 0, 0, 0, 1, 0, 0, 0, 1},
    };
    for (const std::vector<double>& m : singular) {
        gDebugManager->ClearLogLines();
        std::vector<double> copy = m;
        EXPECT_FALSE(InvertMatrix3x3(copy.data()));
        // NaN does not equal itself, so an unchanged NaN entry needs the second half of the
        // condition.
        for (size_t i = 0; i < 9; ++i)
            EXPECT_TRUE(copy[i] == m[i] || (std::isnan(copy[i]) && std::isnan(m[i])));
        EXPECT_TRUE(lgtest::LogContains("InvertMatrix3x3"));
    }
}

TEST(LabConverter, RoundTripReturnsTheInputWhereNothingWasLimited)
{
    std::mt19937 random(5);
    std::uniform_int_distribution<int> sample(0, 65535);
    const double camera[9] = {0.8, 0.15, 0.05, 0.25, 0.7, 0.05, 0.02, 0.1, 0.9};
    const double scale[9] = {1.1, 0, 0, 0, 1, 0, 0, 0, 0.9};
    for (int matrix = 0; matrix < 2; ++matrix) {
        SCOPED_TRACE(matrix == 0 ? "default matrix" : "matrix product");
        CLabConverter converter;
        if (matrix == 1) {
            // The product path gets its own pass, so the round trip also covers a matrix that is
            // not the default.
            ASSERT_TRUE(converter.SetMatrixProduct(scale, camera));
        }
        // Eight at a time (AVX2 where present), then four, then the last three one by one.
        const size_t pixels = 20007;
        // The count 20007 is 2500 * 8 + 4 + 3, so one call goes through each of the group sizes
        // named above.
        std::vector<uint16_t> rgb(3 * pixels);
        for (uint16_t& v : rgb)
            v = uint16_t(sample(random));
        std::vector<uint16_t> opponent(rgb.size());
        converter.RGB16ToOpponent(opponent.data(), rgb.data(), pixels);
        // In place gives the same words.
        std::vector<uint16_t> inPlace = rgb;
        converter.RGB16ToOpponent(inPlace.data(), inPlace.data(), pixels);
        EXPECT_EQ(inPlace, opponent);
        std::vector<uint16_t> back(rgb.size());
        converter.OpponentToRGB16(back.data(), opponent.data(), pixels);
        // Several pixels at a time and one at a time give the same words.
        for (size_t p = 0; p < pixels; p += p + 16 < pixels ? 97 : 1) {
            // The stride of 97 leaves remainder 1 when divided by 8, so successive samples fall on
            // successive positions within a group of eight.
            uint16_t single[3];
            converter.RGB16ToOpponent(single, &rgb[3 * p], 1);
            EXPECT_TRUE(std::equal(single, single + 3, &opponent[3 * p])) << p;
            converter.OpponentToRGB16(single, &opponent[3 * p], 1);
            EXPECT_TRUE(std::equal(single, single + 3, &back[3 * p])) << p;
        }
        converter.OpponentToRGB16(inPlace.data(), inPlace.data(), pixels);
        EXPECT_EQ(inPlace, back);
        // Three intermediates are rounded to integers and the inverse matrix spreads their
        // half-unit errors, so single samples may be off by 2; most come back within 1.
        size_t compared = 0;
        size_t withinOne = 0;
        for (size_t p = 0; p < pixels; ++p) {
            const uint16_t* o = &opponent[3 * p];
            // The two differences are signed but stored in unsigned words, so they have to be read
            // back as int16_t.
            const int16_t c1 = int16_t(o[1]);
            const int16_t c2 = int16_t(o[2]);
            const uint16_t* b = &back[3 * p];
            // A value at the end of its range may have been cut off there and then cannot be
            // restored. Pixels that reach a limit without being cut are skipped too, which costs
            // only coverage.
            const bool limited = o[0] == 0 || o[0] == 65535 || std::abs(c1) == 32767 || std::abs(c2) == 32767 ||
                                 *std::min_element(b, b + 3) == 0 || *std::max_element(b, b + 3) == 65535;
            if (limited)
                continue;
            ++compared;
            int error = 0;
            for (int c = 0; c < 3; ++c)
                error = std::max(error, std::abs(int(b[c]) - int(rgb[3 * p + size_t(c)])));
            EXPECT_LE(error, 2) << p;
            withinOne += error <= 1 ? 1 : 0;
        }
        // Guards against a run in which nearly all pixels were skipped as limited and the error
        // checks proved little.
        EXPECT_GT(compared, pixels / 2);
        EXPECT_GT(double(withinOne), 0.98 * double(compared));
    }
}

TEST(LabConverter, DefaultMatrixOnAGreyWorkedByHand)
{
    // Rows over the white (95.05, 100, 108.9): X 0.010321, Y 0.00991, Z 0.010808; the
    // normaliser is the largest, the Z row's 0.06601 / 108.9 + 1.111 / 108.9.
    const double s = (0.06601 + 1.111) / 108.9;
    const double y = 60000 * (0.299 + 0.578 + 0.114) / 100 / s;
    const double x = 60000 * (0.607 + 0.174 + 0.2) / 95.05 / s;
    const double z = 60000 * 1.0;
    // The differences are taken from the rounded luminance, as the expectations below show. Here y
    // is about 55013.9 and rounds to 55014, x is about 57294.9 and z is 60000, so the differences
    // are 2281 and -4986.
    const uint16_t luminance = uint16_t(std::lround(y));
    EXPECT_EQ(luminance, 55014);
    CLabConverter converter;
    uint16_t grey[3] = {60000, 60000, 60000};
    converter.RGB16ToOpponent(grey, grey, 1);
    EXPECT_EQ(grey[0], luminance);
    EXPECT_EQ(int16_t(grey[1]), std::lround(x - luminance));
    EXPECT_EQ(int16_t(grey[2]), std::lround(luminance - z));
    converter.OpponentToRGB16(grey, grey, 1);
    // Rounding in the three stored words can shift the result slightly, hence the tolerance of 2.
    for (uint16_t v : grey)
        EXPECT_NEAR(v, 60000, 2);
}

TEST(LabConverter, LimitsAndRefusedMatrices)
{
    // A matrix with a negative entry: saturated input drives the differences to their limits
    // and the luminance below 0.
    const double negative[9] = {4, -3, 0, -1, 0, 0, 0, 0, 1};
    // The rows give 4R - 3G, -R and B. The determinant is -3, so the matrix is accepted in spite
    // of its negative entries.
    CLabConverter converter(negative);
    // The pixels are red, green, white and blue. Red gives a negative luminance and a large
    // positive first difference, green a large negative one.
    const uint16_t input[12] = {65535, 0, 0, 0, 65535, 0, 65535, 65535, 65535, 0, 0, 65535};
    uint16_t line[12];
    converter.RGB16ToOpponent(line, input, 4);
    EXPECT_EQ(line[0], 0);  // Y′ below 0 is limited
    EXPECT_EQ(int16_t(line[1]), 32767);
    // The lower limit is -32767 and not -32768, so the range is symmetrical.
    EXPECT_EQ(int16_t(line[4]), -32767);
    // Limiting must work alike for four pixels in one call and for single pixels.
    for (int p = 0; p < 4; ++p) {
        uint16_t single[3];
        converter.RGB16ToOpponent(single, input + 3 * p, 1);
        EXPECT_TRUE(std::equal(single, single + 3, line + 3 * p)) << p;
    }
    uint16_t back[12];
    converter.OpponentToRGB16(back, line, 4);
    for (int p = 0; p < 4; ++p) {
        uint16_t single[3];
        converter.OpponentToRGB16(single, line + 3 * p, 1);
        EXPECT_TRUE(std::equal(single, single + 3, back + 3 * p)) << p;
    }

    // A valid matrix other than the default, so that a refusal falling back to the default would
    // show up.
    const double kept[9] = {0.5, 0.3, 0.2, 0.2, 0.7, 0.1, 0.05, 0.1, 0.85};
    const double singular[9] = {1, 2, 3, 2, 4, 6, 1, 1, 1};
    const double zero[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    const double nan = std::nan("");
    const double notFinite[9] = {nan, 0, 0, 0, 1, 0, 0, 0, 1};
    for (const double* refused : {singular, zero, notFinite}) {
        CLabConverter c(kept);
        uint16_t before[3] = {30000, 20000, 10000};
        uint16_t expected[3];
        // Taken before the refused call, as the reference for what the converter must still
        // produce afterwards.
        c.RGB16ToOpponent(expected, before, 1);
        gDebugManager->ClearLogLines();
        EXPECT_FALSE(c.SetMatrix(refused));
        EXPECT_TRUE(lgtest::LogContains("CLabConverter::SetMatrix"));
        EXPECT_TRUE(std::equal(kept, kept + 9, c.GetMatrix()));
        uint16_t after[3];
        c.RGB16ToOpponent(after, before, 1);
        EXPECT_TRUE(std::equal(expected, expected + 3, after));
        // Going back as well shows that the inverse still belongs to the kept matrix, which
        // GetMatrix alone would not reveal.
        c.OpponentToRGB16(after, after, 1);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(after[i], before[i], 2);
    }
    // A refused matrix at construction leaves the default one.
    CLabConverter fromSingular(singular);
    // Unlike SetMatrix, the constructor has no earlier matrix to keep, so the default must be in
    // place entry for entry.
    EXPECT_TRUE(std::equal(CLabConverter::kDefaultMatrix, CLabConverter::kDefaultMatrix + 9, fromSingular.GetMatrix()));
}
