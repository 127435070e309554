#pragma once
// matrix: a small dense matrix of doubles for least-squares work. Elements are row-major:
// element (r, c) is data[r * cols + c]; data is null when rows * cols is below 1. Buffers
// are zero-filled when made and come from calloc (FreeMatrix releases them with free).
//
// Every operation that yields a matrix returns a new one owned by the caller, or null on
// failure; operands are never changed. Failures write their message to standard error
// without a line end (the callers add their own message after it).

#include <cstdint>
#include <cstdio>
#include <memory>

struct matrix {
    /// Element limit of one matrix: sizes past it are refused before anything is allocated.
    static constexpr int64_t kMaxElements = int64_t(1) << 28;

    matrix() = default;
    matrix(int32_t rows, int32_t cols);
    ~matrix();
    matrix(const matrix&) = delete;
    matrix& operator=(const matrix&) = delete;

    double& at(int32_t r, int32_t c) { return data[int64_t(r) * cols + c]; }
    double at(int32_t r, int32_t c) const { return data[int64_t(r) * cols + c]; }
    /// True when the matrix holds rows * cols elements (an empty matrix counts).
    bool IsUsable() const;

    /// The inverse; null when the matrix is not square (no message) or is singular: a pivot
    /// or determinant below 1e-30 in magnitude ("matrix::invert: not invertible, aborting
    /// inversion").
    static std::unique_ptr<matrix> invert(const matrix& a);

    double* data = nullptr;
    int32_t rows = 0;
    int32_t cols = 0;
};

/// Sets the shape and a zero-filled buffer (null for rows * cols below 1). A size past
/// kMaxElements leaves an empty 0 x 0 matrix and false, after a message.
bool AllocMatrix(matrix* m, int32_t rows, int32_t cols);
/// The destination gets the source's shape and its own copy of the elements.
bool CopyMatrix(matrix* destination, const matrix& source);
/// Frees the elements and sets data to null; rows and cols stay.
void FreeMatrix(matrix* m);
/// A new rows x cols zero matrix, or null when the size is refused.
std::unique_ptr<matrix> NewMatrix(int32_t rows, int32_t cols);

/// A * B; null when B is null or A.cols differs from B.rows.
std::unique_ptr<matrix> MultiplyMatrix(const matrix& a, const matrix* b);
std::unique_ptr<matrix> TransposeMatrix(const matrix& a);
/// The m x k matrix C that minimises the sum of squares of C * A - Y, for A k x N (the k
/// basis functions at N points) and Y m x N. Solved by Householder QR of A transposed with
/// its columns scaled to unit length, so that an ill-conditioned basis is seen instead of
/// squared as the normal equations would. Null, after the inversion message, when A has
/// fewer columns than rows, when its rank is numerically below k (a diagonal element of R
/// below 1e-12 of the largest), or when an input is not finite; null without a message for
/// operands of mismatched sizes.
std::unique_ptr<matrix> SolveLeastSquares(const matrix& a, const matrix& y);
/// The 3 x 3 matrix R that minimises the sum of squares of R * A - B with every row i of R
/// summing to w[i]; A and B are 3 x N, w has three elements. Null when the reduced 2 x 2
/// system is singular (its determinant at most 1e-12 of its diagonal product, as for a list
/// of one colour; with the inversion message) or the operands do not have those shapes.
std::unique_ptr<matrix> FitMatrix3x3WithRowSums(const matrix& a, const matrix& b, const matrix& w);
/// "# matrix <name> is [<rows> x <cols>]\n", one line per row of "%g\t" per element, then
/// an empty line.
void PrintMatrix(const matrix& m, FILE* stream, const char* name);
