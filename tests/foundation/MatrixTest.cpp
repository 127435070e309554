/*
 * Pins down the arithmetic of small vectors, 3x3 matrices and lists of triples, mostly with inputs
 * whose exact results can be worked out by hand. Matrices are applied to single vectors and to
 * lists, estimated back from pairs of vectors, and built from the index triples that an enumerator
 * hands out. The list tests run over both storage shapes, since the same values mean different
 * triples in each. Results that come out exactly are compared with equality, and rounded ones go
 * through a tolerance.
 */
#include "core/foundation/Matrix3x3.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/Vector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <vector>

namespace {

// The tolerance is absolute and holds for each of the nine elements on its own, so it suits
// matrices whose elements are near 1 in size.
void ExpectNear(const CMatrix3x3& a, const CMatrix3x3& b, double tol, const char* what)
{
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(a.GetElement(i), b.GetElement(i), tol) << what << " element " << i;
}

TEST(Vector, DefaultsAndNormalisation)
{
    EXPECT_EQ(CVector3(), CVector3(1, 1, 1));
    EXPECT_EQ(CVector3f().z, 1.0f);
    EXPECT_EQ(CVector2().Length(), 0.0);
    EXPECT_EQ(CVector2(3, 4).Length(), 5.0);

    struct {
        CVector3 in;
        bool toMax;
        bool ok;
        // Equal to the input when ok is false: a refused normalisation must leave the vector as it
        // was.
        CVector3 out;
    } const cases[] = {
        {{2, 4, 8}, true, true, {0.25, 0.5, 1}},
        {{0, 1e-10, -1e-10}, true, false, {0, 1e-10, -1e-10}},
        {{-4, -2, -1}, true, true, {4, 2, 1}},
        {{2, 4, 8}, false, true, {1, 2, 4}},
        {{0, 4, 8}, false, false, {0, 4, 8}},
    };
    // To the maximum, {2, 4, 8} is divided by 8. {-4, -2, -1} is divided by its largest component,
    // -1, which flips the signs to {4, 2, 1}. A maximum of 1e-10 is refused although it is not
    // zero, and so is a minimum of 0.
    for (const auto& c : cases) {
        CVector3 v = c.in;
        EXPECT_EQ(c.toMax ? v.NormalizeToMax() : v.NormalizeToMin(), c.ok);
        EXPECT_EQ(v, c.out);
    }
    EXPECT_EQ(CVector3(1, 2, 8).MaxToMinRatio(), 8.0);
    EXPECT_EQ((CVector3(1, 2, 3) * CVector3(2, 2, 2))[2], 6.0);
    EXPECT_EQ(kWhitePointD65.z, 1.08883);
}

TEST(Matrix, ProductsAndInverses)
{
    CMatrix3x3 m(1, 2, 0, 0, 1, 0, 0, 0, 2);
    EXPECT_EQ(m * CVector3(1, 1, 1), CVector3(3, 1, 2));
    EXPECT_EQ(CMatrix3x3(), CMatrix3x3(1, 0, 0, 0, 1, 0, 0, 0, 1));
    EXPECT_EQ(CMatrix3x3(CVector3(2, 4, 8)).Inverse(), CMatrix3x3(CVector3(0.5, 0.25, 0.125)));

    bool ok = true;
    // The second row is twice the first, so the determinant is 0. SafeInverse then returns the
    // identity and reports the failure through ok, which starts as true so that the change shows.
    EXPECT_EQ(CMatrix3x3(1, 2, 3, 2, 4, 6, 0, 0, 1).SafeInverse(ok), CMatrix3x3());
    EXPECT_FALSE(ok);

    // A singular matrix's plain inverse is not finite; an infinity or NaN anywhere shows.
    EXPECT_FALSE(CMatrix3x3(1, 2, 3, 2, 4, 6, 0, 0, 1).Inverse().IsFinite());
    EXPECT_FALSE(CMatrix3x3(1, 0, 0, 0, 1, 0, 0, 0, std::nan("")).IsFinite());
    EXPECT_FALSE(CMatrix3x3(1, 0, -HUGE_VAL, 0, 1, 0, 0, 0, 1).IsFinite());
    // Close to the top of the double range but still finite; a check that squared the elements
    // would overflow here and give the wrong answer.
    EXPECT_TRUE(CMatrix3x3(1e308, 0, 0, 0, 1, 0, 0, 0, 1).IsFinite());

    CMatrix3x3 a(2, -1, 0.5, 0.3, 1.7, -0.2, 0.1, 0.4, 3.0);
    CMatrix3x3 inv = a.SafeInverse(ok);
    EXPECT_TRUE(ok);
    ExpectNear(a * inv, CMatrix3x3(), 1e-12, "a x inverse");
    ExpectNear(a / a, CMatrix3x3(), 1e-12, "a / a");
    // Columns from vectors, row-major storage.
    CMatrix3x3 cols(CVector3(1, 2, 3), CVector3(4, 5, 6), CVector3(7, 8, 9));
    EXPECT_EQ(cols.GetRow(0), CVector3(1, 4, 7));
    EXPECT_EQ(cols.Transposed().GetRow(0), CVector3(1, 2, 3));
    // Exact zero is a fair demand, as small integers multiply without rounding: 1 * (45 - 48) - 4
    // * (18 - 24) + 7 * (12 - 15) = -3 + 24 - 21 = 0.
    EXPECT_EQ(cols.Determinant(), 0.0);

    CMatrix3x3 scaled;
    scaled.ScaleColumns(CVector3(2, 3, 4));
    EXPECT_EQ(scaled, CMatrix3x3(CVector3(2, 3, 4)));
    // Each row of the result sums to 1, which means that it maps (1, 1, 1) to itself.
    CMatrix3x3 white = a.NormalizeToWhite();
    for (int r = 0; r < 3; ++r) {
        CVector3 row = white.GetRow(r);
        EXPECT_NEAR(row.x + row.y + row.z, 1.0, 1e-12);
    }
}

TEST(Matrix, AppliesToVectorListsInBothShapes)
{
    CMatrix3x3 m(1, 2, 0, 0, 1, 0, 0, 0, 2);
    for (bool rowsOfThree : {true, false}) {
        CMatrix3x list(2, rowsOfThree);
        list.SetColumn(CVector3(1, 1, 1), 0);
        list.SetColumn(CVector3(0, 3, -1), 1);
        CMatrix3x out = m * list;
        // The product keeps the shape of the list it was given, and the triples must be the same
        // in both shapes. The second one is (0 + 2 * 3, 3, 2 * -1) = (6, 3, -2).
        EXPECT_EQ(out.IsRowForm(), rowsOfThree);
        EXPECT_EQ(out.GetColumn(0), CVector3(3, 1, 2));
        EXPECT_EQ(out.GetColumn(1), CVector3(6, 3, -2));
    }
}

TEST(Matrix, EstimateFromCorrespondences)
{
    CMatrix3x3 a(0.9, 0.1, 0.05, -0.2, 1.1, 0.1, 0.02, -0.05, 0.8);
    std::vector<CVector3> sources;
    for (int i = 0; i < 24; ++i)
        sources.emplace_back(std::sin(i * 1.3) + 1.5, std::cos(i * 0.7) + 1.2, std::sin(i * 2.1 + 0.5) + 1.1);
    std::vector<CVector3> targets;
    for (const CVector3& s : sources)
        targets.push_back(a * s);
    // The targets are exact images of the sources, so each count has to give the same matrix back.
    // Three is the least possible: nine unknowns need nine equations, and a pair supplies three.
    for (int n : {3, 4, 10, 24}) {
        bool ok = false;
        CMatrix3x3 m = EstimateFromCorrespondences(targets.data(), sources.data(), n, nullptr, ok);
        EXPECT_TRUE(ok) << n;
        ExpectNear(m, a, 1e-9, "estimate");
    }
    bool ok = true;
    // Two pairs give only six equations. The failure value here is the zero matrix, unlike the
    // identity that SafeInverse returns.
    EXPECT_EQ(EstimateFromCorrespondences(targets.data(), sources.data(), 2, nullptr, ok),
              CMatrix3x3(0, 0, 0, 0, 0, 0, 0, 0, 0));
    EXPECT_FALSE(ok);
    // All sources on one line: no independent triple.
    std::vector<CVector3> line(5, CVector3(1, 2, 3));
    EstimateFromCorrespondences(line.data(), line.data(), 5, nullptr, ok);
    EXPECT_FALSE(ok);
}

TEST(Matrix, TripleEnumeratorOrder)
{
    CTripleEnumerator e(5);
    std::vector<std::array<int, 3>> seen;
    while (e.Next())
        seen.push_back({e.I(), e.J(), e.K()});
    // Choosing 3 of 5 gives 10 triples. The last index runs fastest: 012, 013, 014, then 023 at
    // position 3.
    ASSERT_EQ(seen.size(), 10u);
    EXPECT_EQ(seen.front(), (std::array<int, 3>{0, 1, 2}));
    EXPECT_EQ(seen[3], (std::array<int, 3>{0, 2, 3}));
    EXPECT_EQ(seen.back(), (std::array<int, 3>{2, 3, 4}));
    // With fewer than three items there is no triple, so the first call already fails.
    EXPECT_FALSE(CTripleEnumerator(2).Next());

    // NextBest's first pick is the triple spanning the largest volume; the second the
    // largest of the rest.
    std::vector<CVector3> v = {{1, 0.1, 0.2}, {0.3, 1, 0}, {1.1, 0.9, 0.1}, {0.2, 0.1, 5}, {0.5, 0.6, 0.7}, {0, 3, 1.3}};
    auto volume = [&v](int a, int b, int c) { return std::fabs(CMatrix3x3(v[a], v[b], v[c]).Determinant()); };
    std::vector<std::pair<double, std::array<int, 3>>> ranked;
    CTripleEnumerator all(6);
    while (all.Next())
        ranked.push_back({volume(all.I(), all.J(), all.K()), {all.I(), all.J(), all.K()}});
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    // The top two volumes must differ clearly from what follows, or the expected picks below would
    // depend on how ties are broken.
    ASSERT_GT(ranked[0].first, ranked[1].first);
    ASSERT_GT(ranked[1].first, ranked[2].first);
    CTripleEnumerator best(6);
    int i = 0, j = 0, k = 0, calls = 1;
    ASSERT_TRUE(best.NextBest(v.data(), i, j, k));
    EXPECT_EQ((std::array<int, 3>{i, j, k}), ranked[0].second);
    ASSERT_TRUE(best.NextBest(v.data(), i, j, k));
    EXPECT_EQ((std::array<int, 3>{i, j, k}), ranked[1].second);
    // calls starts at 1 for the first pick, and the loop's initialiser counts the second. Each
    // later success adds one and the final refusal adds none, so the total is the 20 ways to
    // choose 3 of 6.
    for (++calls; best.NextBest(v.data(), i, j, k);)
        ++calls;
    EXPECT_EQ(calls, 20);
}

}  // namespace

namespace {

TEST(ColourList, AccessorsOutsideTheListGiveTheNeutralTriple)
{
    for (bool rowForm : {false, true}) {
        const double data[6] = {1, 2, 3, 4, 5, 6};
        CMatrix3x list(data, 2, rowForm);
        // Row-major in each shape: the same six values are other triples.
        CVector3 first = rowForm ? CVector3(1, 2, 3) : CVector3(1, 3, 5);
        EXPECT_EQ(list.GetColumn(0), first);
        EXPECT_EQ(list.GetColumn(2), CVector3(1, 1, 1));
        EXPECT_EQ(list.GetColumn(-1), CVector3(1, 1, 1));
        // Writes outside the list are ignored; the comparison with the original six values below
        // would show a stray one.
        list.SetColumn(CVector3(9, 9, 9), 2);
        list.SetColumn(CVector3(9, 9, 9), -1);
        EXPECT_EQ(list.GetValues(), std::vector<double>(data, data + 6));
    }
    CMatrix3x empty;
    EXPECT_FALSE(empty.IsRowForm());
    EXPECT_EQ(empty.GetCount(), 0);
    EXPECT_EQ(empty.GetColumn(0), CVector3(1, 1, 1));
}

TEST(ColourList, TransposeTwiceRestoresListAndForm)
{
    const CVector3 triples[3] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9.5}};
    CMatrix3x list(3, false);
    list.SetColumns(triples);
    CMatrix3x turned = list;
    turned.Transpose();
    EXPECT_TRUE(turned.IsRowForm());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(turned.GetColumn(i), triples[i]);
    // Transposing changes the form along with the storage, so GetColumn gives the same triple at
    // each index before and after.
    turned.Transpose();
    EXPECT_FALSE(turned.IsRowForm());
    EXPECT_EQ(turned.GetValues(), list.GetValues());
}

TEST(ColourList, ScalingAndProducts)
{
    const CVector3 triples[2] = {{1, 2, 3}, {-1, 0.5, 4}};
    CMatrix3x list(2, false);
    list.SetColumns(triples);
    const double v[3] = {2, 10, -1};
    CMatrix3x byVector = list.ScaleByVector(v);
    CMatrix3x scaled = list.Scaled(0.5);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(byVector.GetColumn(i), CVector3(triples[i].x * 2, triples[i].y * 10, -triples[i].z));
        EXPECT_EQ(scaled.GetColumn(i), triples[i] * 0.5);
    }
    // A column list of other than three triples has no right product.
    const double s[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // Two triples in column form are a 3 x 2 matrix, which cannot stand to the left of a 3 x 3
    // one; the answer is an empty list.
    EXPECT_EQ(list.MultiplyRight(s).GetCount(), 0);
    CMatrix3x rows = list;
    rows.Transpose();
    const double swap[9] = {0, 1, 0, 1, 0, 0, 0, 0, 2};
    CMatrix3x product = rows.MultiplyRight(swap);
    EXPECT_TRUE(product.IsRowForm());
    // The row (-1, 0.5, 4) times the matrix swaps the first two values and doubles the third:
    // (0.5, -1, 8).
    EXPECT_EQ(product.GetColumn(1), CVector3(0.5, -1, 8));
}

TEST(ColourList, DumpTextWritesOneTabbedLinePerTriple)
{
    const CVector3 triples[2] = {{1, 2, 3}, {4, 5, 6}};
    CMatrix3x list(2, false);
    list.SetColumns(triples);
    list.DumpText("ColourListDump");
    std::string path = CStreamFactory::GetDumpFilePath("ColourListDump.txt", 0);
    ASSERT_FALSE(path.empty());
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // Numbers have six decimals, and a tab follows the last one on a line too.
    EXPECT_EQ(text.str(), "1.000000\t2.000000\t3.000000\t\n4.000000\t5.000000\t6.000000\t\n");
    list.Transpose();
    // The name is the same, so the text of the first dump must be gone afterwards; a list in row
    // form writes no lines.
    list.DumpText("ColourListDump");
    std::ifstream again(path);
    std::stringstream empty;
    empty << again.rdbuf();
    EXPECT_EQ(empty.str(), "");
    std::filesystem::remove(path);
}

}  // namespace
