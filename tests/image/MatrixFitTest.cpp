/*
 * Compares the two colour matrix fits with known answers. Seeded random columns go through a known
 * matrix, with or without noise, and the fit of input to output is compared element by element
 * with OpenCV's solution or with that matrix. Lists that cannot be fitted must give a fixed
 * fallback, and the white-keeping fit must hold its constraint even for unrelated lists.
 */
#include "core/image/MatrixFit.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <random>
#include <vector>

namespace {

CMatrix3x RandomList(int32_t count, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> d(0.02, 1.0);
    CMatrix3x list(count, false);
    for (int32_t i = 0; i < count; ++i)
        list.SetColumn({d(rng), d(rng), d(rng)}, i);
    return list;
}

CMatrix3x Apply(const CMatrix3x3& m, const CMatrix3x& list, double noise, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> d(0, noise);
    CMatrix3x out(list.GetCount(), false);
    for (int32_t i = 0; i < list.GetCount(); ++i) {
        CVector3 t = m * list.GetColumn(i);
        out.SetColumn({t.x + d(rng), t.y + d(rng), t.z + d(rng)}, i);
    }
    return out;
}

void ExpectMatrixNear(const CMatrix3x3& a, const CMatrix3x3& b, double tolerance)
{
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(a.GetElement(i), b.GetElement(i), tolerance) << "element " << i;
}

// Each group of three sums to 1, for example 0.82 + 0.21 - 0.03, so the matrix maps (1, 1, 1) to
// itself apart from rounding.
const CMatrix3x3 kDistortion(0.82, 0.21, -0.03, 0.12, 0.95, -0.07, 0.01, -0.15, 1.14);

// OpenCV's SVD least squares on Aᵀ Mᵀ = Bᵀ is the outside reference of the free fit.
TEST(MatrixFit, FreeFitMatchesOpenCvLeastSquares)
{
    // Three columns give a square system, which the fit can solve exactly despite the noise; 24
    // and 140 columns are overdetermined and need real least squares.
    for (int32_t count : {3, 24, 140}) {
        CMatrix3x a = RandomList(count, 11 + uint32_t(count));
        CMatrix3x b = Apply(kDistortion, a, 0.01, 5);
        cv::Mat at(count, 3, CV_64F), bt(count, 3, CV_64F), mt;
        for (int32_t i = 0; i < count; ++i)
            for (int c = 0; c < 3; ++c) {
                at.at<double>(i, c) = a.GetColumn(i)[c];
                bt.at<double>(i, c) = b.GetColumn(i)[c];
            }
        ASSERT_TRUE(cv::solve(at, bt, mt, cv::DECOMP_SVD));
        // The solution is the transposed matrix, so its indices are swapped here: the first three
        // arguments walk down column 0 of mt to form the first row.
        CMatrix3x3 expected(mt.at<double>(0, 0), mt.at<double>(1, 0), mt.at<double>(2, 0), mt.at<double>(0, 1),
                            mt.at<double>(1, 1), mt.at<double>(2, 1), mt.at<double>(0, 2), mt.at<double>(1, 2),
                            mt.at<double>(2, 2));
        ExpectMatrixNear(FitMatrix(a, b), expected, 1e-9);
    }
}

TEST(MatrixFit, DegenerateListsGiveTheirFallbacks)
{
    CMatrix3x same(8, false);
    for (int32_t i = 0; i < 8; ++i)
        same.SetColumn({0.3, 0.5, 0.2}, i);
    CMatrix3x b = RandomList(8, 3);
    // The free fit cannot invert A Aᵀ of a rank-1 list: the identity, not garbage.
    ExpectMatrixNear(FitMatrix(same, b), CMatrix3x3(), 0);

    const double white[3] = {0.96422, 1.0, 0.82521};
    CMatrix3x3 m;
    // The failed call must still write m: the next check wants the matrix built from the white
    // vector alone, with no tolerance.
    EXPECT_EQ(FitMatrixKeepingWhite(same, m, b, white), kErrorCalculatingColorMatrix);
    ExpectMatrixNear(m, CMatrix3x3(CVector3(white[0], white[1], white[2])), 0);

    // Lists of different counts or in row form are refused the same way.
    CMatrix3x shortList = RandomList(7, 4);
    EXPECT_EQ(FitMatrixKeepingWhite(shortList, m, b, white), kErrorCalculatingColorMatrix);
    // Only the copy is transposed; b stays in column form, so the refusal below can come only from
    // the second list.
    CMatrix3x rows = b;
    rows.Transpose();
    EXPECT_EQ(FitMatrixKeepingWhite(b, m, rows, white), kErrorCalculatingColorMatrix);
}

TEST(MatrixFit, KeepingWhiteIsExactOnWhiteAndIdentityOnItself)
{
    CMatrix3x a = RandomList(24, 1);
    const double unit[3] = {1, 1, 1};
    CMatrix3x3 m;
    ASSERT_EQ(FitMatrixKeepingWhite(a, m, a, unit), kVarOK);
    ExpectMatrixNear(m, CMatrix3x3(), 1e-12);

    // Whatever the lists, every row sums to the white's component.
    for (uint32_t seed = 0; seed < 20; ++seed) {
        // The two lists are drawn independently, so no matrix maps one onto the other; the row
        // sums must come from the constraint and not from a good fit. The counts run from 6 to 25.
        CMatrix3x x = RandomList(6 + int32_t(seed), 100 + seed);
        CMatrix3x y = RandomList(6 + int32_t(seed), 200 + seed);
        const double white[3] = {0.5 + 0.05 * seed, 1.0, 1.3 - 0.02 * seed};
        ASSERT_EQ(FitMatrixKeepingWhite(x, m, y, white), kVarOK);
        // Multiplying by (1, 1, 1) yields the three row sums.
        CVector3 w = m * CVector3(1, 1, 1);
        EXPECT_NEAR(w.x, white[0], 1e-12);
        EXPECT_NEAR(w.y, white[1], 1e-12);
        EXPECT_NEAR(w.z, white[2], 1e-12);
    }

    // A distortion that keeps white is recovered exactly from clean data.
    CMatrix3x3 keeping = kDistortion.NormalizeToWhite();
    CMatrix3x b = Apply(keeping, a, 0, 0);
    ASSERT_EQ(FitMatrixKeepingWhite(a, m, b, unit), kVarOK);
    ExpectMatrixNear(m, keeping, 1e-10);
}

}  // namespace
