/*
 * Builds, multiplies and inverts small matrices of doubles and, on top of that, solves two
 * least-squares problems. AllocMatrix and FreeMatrix alone manage the buffers; NewMatrix wraps
 * them to give results that are either complete or null. Matrix inversion uses closed formulas up
 * to 3 x 3 and elimination beyond. SolveLeastSquares works on its own column-major vectors and
 * does not use the inversion, while FitMatrix3x3WithRowSums reduces its problem to a 2 x 2 system
 * and chains the products, transposes and inversion. No state is shared between calls.
 */
#include "core/image/DenseMatrix.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// This limit is absolute, so it depends on the scale of the elements: it is compared with the
// determinant up to 3 x 3 and with single pivots for larger sizes.
constexpr double kSingular = 1e-30;
// A diagonal element of R smaller than this share of the largest one counts as zero: the
// basis is then numerically dependent and the fit would be noise.
constexpr double kRankTolerance = 1e-12;

void ReportNotInvertible()
{
    std::fputs("matrix::invert: not invertible, aborting inversion", stderr);
}

// Gauss elimination with row exchanges: the same row steps turn a copy of a into an upper triangle
// and the identity into the matching right-hand sides, then back substitution solves one column of
// the inverse at a time. It returns null without a message because invert reports for all its
// branches. An empty matrix yields an empty inverse.
std::unique_ptr<matrix> InvertByElimination(const matrix& a)
{
    const int32_t n = a.rows;
    auto work = NewMatrix(n, n);
    auto rhs = NewMatrix(n, n);
    auto result = NewMatrix(n, n);
    if (work == nullptr || rhs == nullptr || result == nullptr)
        return nullptr;
    if (n == 0)
        return result;
    CopyMatrix(work.get(), a);
    for (int32_t i = 0; i < n; ++i)
        rhs->at(i, i) = 1.0;
    // Taking the largest element of the column as pivot keeps the multipliers f at 1 or below in
    // magnitude, which limits rounding growth, and gets past a zero on the diagonal.
    for (int32_t k = 0; k < n; ++k) {
        int32_t pivot = k;
        for (int32_t r = k + 1; r < n; ++r) {
            if (std::fabs(work->at(r, k)) > std::fabs(work->at(pivot, k)))
                pivot = r;
        }
        // The left side is swapped from column k on, since what lies further left is already
        // eliminated and not read again. The right side needs the whole row, as earlier steps may
        // have filled any column.
        if (pivot != k) {
            for (int32_t c = k; c < n; ++c)
                std::swap(work->at(k, c), work->at(pivot, c));
            for (int32_t c = 0; c < n; ++c)
                std::swap(rhs->at(k, c), rhs->at(pivot, c));
        }
        for (int32_t m = k + 1; m < n; ++m) {
            const double p = work->at(k, k);
            // Written as a negated comparison so that a NaN pivot is refused too. The last pivot
            // has no rows below it and is first tested in the back substitution.
            if (!(std::fabs(p) >= kSingular))
                return nullptr;
            const double f = work->at(m, k) / p;
            for (int32_t c = 0; c < n; ++c)
                rhs->at(m, c) -= f * rhs->at(k, c);
            work->at(m, k) = work->at(m, k) - p * f;
            for (int32_t c = k + 1; c < n; ++c)
                work->at(m, c) -= f * work->at(k, c);
        }
    }
    for (int32_t j = 0; j < n; ++j) {
        for (int32_t c = n - 1; c >= 0; --c) {
            const double p = work->at(c, c);
            if (!(std::fabs(p) >= kSingular))
                return nullptr;
            const double x = rhs->at(c, j) / p;
            result->at(c, j) = x;
            // Once x is known, its share is taken out of the rows above, so rhs(c, j) is complete
            // when the loop reaches row c.
            for (int32_t r = 0; r < c; ++r)
                rhs->at(r, j) -= work->at(r, c) * x;
        }
    }
    return result;
}

bool AllFinite(const matrix& m)
{
    const int64_t count = int64_t(m.rows) * m.cols;
    for (int64_t i = 0; i < count; ++i) {
        if (!std::isfinite(m.data[i]))
            return false;
    }
    return true;
}

}  // namespace

// The member defaults have already set data to null, so the free inside AllocMatrix is harmless. A
// refused size leaves an empty 0 x 0 matrix; NewMatrix is the way to learn of the failure.
matrix::matrix(int32_t r, int32_t c)
{
    AllocMatrix(this, r, c);
}

matrix::~matrix()
{
    FreeMatrix(this);
}

bool matrix::IsUsable() const
{
    return rows >= 0 && cols >= 0 && (data != nullptr || int64_t(rows) * cols == 0);
}

// The old buffer goes first, so the previous elements are lost even when the new size is refused.
// The pointer must therefore be null or come from malloc or calloc.
bool AllocMatrix(matrix* m, int32_t rows, int32_t cols)
{
    FreeMatrix(m);
    // The product needs 64 bits: 65536 x 65536 would overflow 32. Two negative sizes give a
    // positive count and are refused explicitly; one negative size gives no buffer but keeps its
    // shape, which IsUsable then rejects.
    const int64_t count = int64_t(rows) * int64_t(cols);
    if (count > matrix::kMaxElements || (rows < 0 && cols < 0)) {
        std::fprintf(stderr, "AllocMatrix: %d x %d is too large", rows, cols);
        m->rows = 0;
        m->cols = 0;
        return false;
    }
    m->rows = rows;
    m->cols = cols;
    if (count > 0) {
        m->data = static_cast<double*>(std::calloc(size_t(count), sizeof(double)));
        if (m->data == nullptr) {
            m->rows = 0;
            m->cols = 0;
            return false;
        }
    }
    return true;
}

bool CopyMatrix(matrix* destination, const matrix& source)
{
    // Without this test a self-copy would free its own source before reading it.
    if (destination == &source)
        return true;
    if (!AllocMatrix(destination, source.rows, source.cols))
        return false;
    if (destination->data != nullptr && source.data != nullptr)
        std::memcpy(destination->data, source.data, size_t(int64_t(source.rows) * source.cols) * sizeof(double));
    return true;
}

void FreeMatrix(matrix* m)
{
    std::free(m->data);
    m->data = nullptr;
}

std::unique_ptr<matrix> NewMatrix(int32_t rows, int32_t cols)
{
    auto m = std::make_unique<matrix>();
    // Stricter than AllocMatrix: one negative dimension is enough for null.
    if (rows < 0 || cols < 0 || !AllocMatrix(m.get(), rows, cols))
        return nullptr;
    return m;
}

std::unique_ptr<matrix> TransposeMatrix(const matrix& a)
{
    if (!a.IsUsable())
        return nullptr;
    auto t = NewMatrix(a.cols, a.rows);
    if (t == nullptr)
        return nullptr;
    for (int32_t r = 0; r < a.rows; ++r) {
        for (int32_t c = 0; c < a.cols; ++c)
            t->at(c, r) = a.at(r, c);
    }
    return t;
}

std::unique_ptr<matrix> MultiplyMatrix(const matrix& a, const matrix* b)
{
    if (b == nullptr || a.cols != b->rows || !a.IsUsable() || !b->IsUsable())
        return nullptr;
    // The right operand transposed, so that the inner loop walks both rows contiguously.
    auto bt = TransposeMatrix(*b);
    auto p = NewMatrix(a.rows, b->cols);
    if (bt == nullptr || p == nullptr)
        return nullptr;
    // Element (i, j) is the dot product of row i of a and row j of bt. With a.cols of 0 the sums
    // stay 0, so 2 x 0 times 0 x 3 gives a 2 x 3 zero matrix.
    for (int32_t i = 0; i < a.rows; ++i) {
        const double* ar = a.data + int64_t(i) * a.cols;
        for (int32_t j = 0; j < b->cols; ++j) {
            const double* br = bt->data + int64_t(j) * bt->cols;
            double sum = 0.0;
            for (int32_t k = 0; k < a.cols; ++k)
                sum += ar[k] * br[k];
            p->at(i, j) = sum;
        }
    }
    return p;
}

// Sizes 1 to 3 divide the transposed cofactors by the determinant. For {4, 7, 2, 6} the
// determinant is 24 - 14 = 10 and the inverse {0.6, -0.7, -0.2, 0.4}. A branch that finds the
// matrix singular leaves inverse null, and the common exit prints the message once.
std::unique_ptr<matrix> matrix::invert(const matrix& a)
{
    if (a.rows != a.cols || !a.IsUsable())
        return nullptr;
    const int32_t n = a.rows;
    std::unique_ptr<matrix> inverse;
    if (n == 1) {
        const double v = a.data[0];
        if (std::fabs(v) >= kSingular) {
            inverse = NewMatrix(1, 1);
            inverse->data[0] = 1.0 / v;
        }
    } else if (n == 2) {
        const double* m = a.data;
        const double det = m[0] * m[3] - m[1] * m[2];
        if (std::fabs(det) >= kSingular) {
            const double s = 1.0 / det;
            inverse = NewMatrix(2, 2);
            double* o = inverse->data;
            o[0] = m[3] * s;
            o[1] = -m[1] * s;
            o[2] = -m[2] * s;
            o[3] = m[0] * s;
        }
    } else if (n == 3) {
        const double* m = a.data;
        const double det = m[0] * m[4] * m[8] - m[0] * m[5] * m[7] - m[1] * m[3] * m[8] + m[1] * m[5] * m[6] +
                           m[2] * m[3] * m[7] - m[2] * m[4] * m[6];
        if (std::fabs(det) >= kSingular) {
            const double s = 1.0 / det;
            inverse = NewMatrix(3, 3);
            double* o = inverse->data;
            o[0] = (m[4] * m[8] - m[5] * m[7]) * s;
            o[1] = (m[2] * m[7] - m[1] * m[8]) * s;
            o[2] = (m[1] * m[5] - m[2] * m[4]) * s;
            o[3] = (m[5] * m[6] - m[3] * m[8]) * s;
            o[4] = (m[0] * m[8] - m[2] * m[6]) * s;
            o[5] = (m[2] * m[3] - m[0] * m[5]) * s;
            o[6] = (m[3] * m[7] - m[4] * m[6]) * s;
            o[7] = (m[1] * m[6] - m[0] * m[7]) * s;
            o[8] = (m[0] * m[4] - m[1] * m[3]) * s;
        }
    } else {
        inverse = InvertByElimination(a);
    }
    if (inverse == nullptr)
        ReportNotInvertible();
    return inverse;
}

// C A = Y is solved in its transposed form, Aᵀ Cᵀ = Yᵀ, so row r of Y becomes one right-hand side
// and its solution becomes row r of C. All right-hand sides share one factorisation.
std::unique_ptr<matrix> SolveLeastSquares(const matrix& a, const matrix& y)
{
    if (!a.IsUsable() || !y.IsUsable() || a.cols != y.cols)
        return nullptr;
    const int32_t k = a.rows;
    const int32_t n = a.cols;
    const int32_t m = y.rows;
    // The rank test further down looks only at A, so a NaN in Y would otherwise pass straight into
    // the result.
    if (k == 0 || n < k || !AllFinite(a) || !AllFinite(y)) {
        ReportNotInvertible();
        return nullptr;
    }
    // Q R of Aᵀ (n x k) in column-major working storage: column j of Aᵀ is row j of A.
    // Each column is scaled to unit length first; the scale is undone on the solution.
    std::vector<double> q(size_t(n) * k);
    std::vector<double> scale(static_cast<size_t>(k));
    for (int32_t j = 0; j < k; ++j) {
        double norm = 0.0;
        for (int32_t i = 0; i < n; ++i)
            norm += a.at(j, i) * a.at(j, i);
        norm = std::sqrt(norm);
        // Catches a basis row that is all zero, which cannot be scaled, and one whose sum of
        // squares overflows.
        if (!(norm > 0.0) || !std::isfinite(norm)) {
            ReportNotInvertible();
            return nullptr;
        }
        scale[size_t(j)] = norm;
        for (int32_t i = 0; i < n; ++i)
            q[size_t(j) * n + i] = a.at(j, i) / norm;
    }
    // Right-hand sides: Yᵀ (n x m), column-major.
    std::vector<double> b(size_t(n) * m);
    for (int32_t r = 0; r < m; ++r) {
        for (int32_t i = 0; i < n; ++i)
            b[size_t(r) * n + i] = y.at(r, i);
    }
    std::vector<double> diagonal(static_cast<size_t>(k));
    for (int32_t j = 0; j < k; ++j) {
        double* col = q.data() + size_t(j) * n;
        double norm = 0.0;
        for (int32_t i = j; i < n; ++i)
            norm += col[i] * col[i];
        norm = std::sqrt(norm);
        // The sign is opposite to col[j], so that the subtraction below adds magnitudes and loses
        // no digits. For the column (0.6, 0.8), alpha is -1, v is (1.6, 0.8) and vv is 3.2;
        // reflecting the column would give (-1, 0).
        const double alpha = col[j] > 0 ? -norm : norm;
        diagonal[size_t(j)] = alpha;
        // Householder vector v = x - alpha e_j, kept in place of the column below the diagonal.
        col[j] -= alpha;
        double vv = 0.0;
        for (int32_t i = j; i < n; ++i)
            vv += col[i] * col[i];
        // A remaining column of zeros has no reflection and would divide by zero; its diagonal of
        // 0 fails the rank test later.
        if (vv > 0.0) {
            auto reflect = [&](double* target) {
                double dot = 0.0;
                for (int32_t i = j; i < n; ++i)
                    dot += col[i] * target[i];
                const double f = 2.0 * dot / vv;
                for (int32_t i = j; i < n; ++i)
                    target[i] -= f * col[i];
            };
            // Only later columns and the right-hand sides are reflected. Afterwards q holds R
            // above the diagonal and the vectors v from the diagonal down, which is why R's
            // diagonal lives in its own array.
            for (int32_t c = j + 1; c < k; ++c)
                reflect(q.data() + size_t(c) * n);
            for (int32_t r = 0; r < m; ++r)
                reflect(b.data() + size_t(r) * n);
        }
    }
    double largest = 0.0;
    for (double d : diagonal)
        largest = std::max(largest, std::fabs(d));
    for (double d : diagonal) {
        // For rows (1, 1) and (2, 2) both scaled columns are equal, the second diagonal is at most
        // rounding noise, and the fit is refused.
        if (!(std::fabs(d) > kRankTolerance * largest)) {
            ReportNotInvertible();
            return nullptr;
        }
    }
    auto c = NewMatrix(m, k);
    if (c == nullptr)
        return nullptr;
    std::vector<double> x(static_cast<size_t>(k));
    for (int32_t r = 0; r < m; ++r) {
        const double* rhs = b.data() + size_t(r) * n;
        // Back substitution over R: q[l * n + j] is R(j, l), and the unknowns after j are already
        // solved.
        for (int32_t j = k - 1; j >= 0; --j) {
            double s = rhs[j];
            for (int32_t l = j + 1; l < k; ++l)
                s -= q[size_t(l) * n + j] * x[size_t(l)];
            x[size_t(j)] = s / diagonal[size_t(j)];
        }
        // The columns were divided by their norms, so the solution belongs to the scaled basis and
        // must be divided by the same norms.
        for (int32_t j = 0; j < k; ++j)
            c->at(r, j) = x[size_t(j)] / scale[size_t(j)];
    }
    return c;
}

std::unique_ptr<matrix> FitMatrix3x3WithRowSums(const matrix& a, const matrix& b, const matrix& w)
{
    if (a.rows != 3 || b.rows != 3 || a.cols != b.cols || int64_t(w.rows) * w.cols != 3 || !a.IsUsable() ||
        !b.IsUsable() || !w.IsUsable())
        return nullptr;
    // Rᵀ = D + Z X with D = diag(w) and Z's columns summing to zero, so every X keeps the
    // row sums of R at w.
    matrix z(3, 2);
    // Rows (0, -1), (1, 0), (-1, 1): whatever X is, the columns of Z X sum to zero, so those of D
    // + Z X sum to w.
    const double zv[6] = {0, -1, 1, 0, -1, 1};
    std::memcpy(z.data, zv, sizeof zv);
    matrix d(3, 3);
    for (int i = 0; i < 3; ++i)
        d.at(i, i) = w.data[i];
    auto zt = TransposeMatrix(z);
    // With l = Zᵀ A, the normal equations for X are (l Aᵀ Z) X = l Bᵀ - l Aᵀ D.
    auto l = MultiplyMatrix(*zt, &a);
    auto at = TransposeMatrix(a);
    auto atz = MultiplyMatrix(*at, &z);
    auto qm = MultiplyMatrix(*l, atz.get());
    if (qm == nullptr)
        return nullptr;
    // A list of one colour (rank 1) leaves a 2 x 2 system whose determinant is rounding
    // noise rather than below the absolute limit of the inversion: judge it against the
    // scale of the diagonal instead.
    const double det = qm->at(0, 0) * qm->at(1, 1) - qm->at(0, 1) * qm->at(1, 0);
    // The strict comparison also refuses a zero matrix. Columns of A with three equal elements,
    // such as (5, 5, 5), vanish under Zᵀ, so a list of them alone ends here.
    if (!(std::fabs(det) > kRankTolerance * std::fabs(qm->at(0, 0) * qm->at(1, 1)))) {
        ReportNotInvertible();
        return nullptr;
    }
    auto qi = matrix::invert(*qm);
    if (qi == nullptr)
        return nullptr;
    auto bt = TransposeMatrix(b);
    auto lbt = MultiplyMatrix(*l, bt.get());
    auto atd = MultiplyMatrix(*at, &d);
    auto latd = MultiplyMatrix(*l, atd.get());
    if (lbt == nullptr || latd == nullptr)
        return nullptr;
    // Both products are 2 x 3, hence six elements.
    for (int i = 0; i < 6; ++i)
        lbt->data[i] -= latd->data[i];
    auto x = MultiplyMatrix(*qi, lbt.get());
    auto mzx = MultiplyMatrix(z, x.get());
    if (mzx == nullptr)
        return nullptr;
    for (int i = 0; i < 9; ++i)
        mzx->data[i] += d.data[i];
    // The sum built so far is Rᵀ, so it is turned back before it is returned.
    return TransposeMatrix(*mzx);
}

void PrintMatrix(const matrix& m, FILE* stream, const char* name)
{
    if (stream == nullptr)
        return;
    std::fprintf(stream, "# matrix %s is [%d x %d]\n", name != nullptr ? name : "", m.rows, m.cols);
    // A matrix without a buffer prints its heading and the closing empty line only.
    for (int32_t r = 0; r < m.rows && m.data != nullptr; ++r) {
        for (int32_t c = 0; c < m.cols; ++c)
            std::fprintf(stream, "%g\t", m.at(r, c));
        std::fputc('\n', stream);
    }
    std::fputc('\n', stream);
}
