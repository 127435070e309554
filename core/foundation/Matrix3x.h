#pragma once
// CMatrix3x: a list of N three-component vectors held as one dense matrix with an
// orientation flag: 3 rows of N (each vector a column) when clear, N rows of 3 (each vector
// a row) when set. Colour management builds on it; the foundation needs only what the 3x3
// matrix applies to it.

#include "core/foundation/Vector.h"

#include <cstddef>
#include <vector>

class CMatrix3x {
public:
    CMatrix3x() = default;
    /// N vectors, stored as N rows of 3 when `rowsOfThree`, else as 3 rows of N.
    CMatrix3x(size_t count, bool rowsOfThree);

    size_t GetCount() const { return count_; }
    bool IsRowsOfThree() const { return rowsOfThree_; }
    CVector3 GetVector(size_t i) const;
    void SetVector(size_t i, const CVector3& v);

    /// Swaps the storage between the two shapes and flips the flag.
    void Transpose();
    /// The N x 3 form multiplied on the right by a 3 x 3 matrix of nine row-major values;
    /// the result keeps the shape and flag. Only valid while rows-of-three.
    CMatrix3x MultipliedBy(const double* m9) const;

private:
    double& At(size_t row, size_t col);
    double At(size_t row, size_t col) const;

    size_t count_ = 0;
    bool rowsOfThree_ = true;
    std::vector<double> values_;  // row-major in the current shape
};
