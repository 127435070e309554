#pragma once
// CMatrix3x: a list of N colour triples held as one dense matrix with a form flag: column
// form (3 rows of N, triple i is column i) when clear, row form (N rows of 3, triple i is
// row i) when set. The colour targets keep measured and reference patch colours in it; the
// least-squares fits between two lists live with the dense-matrix routines of lg_image.

#include "core/foundation/Vector.h"

#include <cstdint>
#include <string>
#include <vector>

class CMatrix3x {
public:
    /// No triples, column form.
    CMatrix3x() = default;
    /// N zero triples, as N rows of 3 when `rowForm`, else as 3 rows of N. A negative N
    /// counts as 0.
    CMatrix3x(int32_t count, bool rowForm);
    /// The same shape with its 3 N values copied from `data` in row-major order of that shape.
    CMatrix3x(const double* data, int32_t count, bool rowForm);
    virtual ~CMatrix3x() = default;
    CMatrix3x(const CMatrix3x&) = default;
    CMatrix3x& operator=(const CMatrix3x&) = default;

    int32_t GetCount() const { return count_; }
    bool IsRowForm() const { return rowForm_; }
    /// The values row-major in the current shape (3 N of them).
    const std::vector<double>& GetValues() const { return values_; }

    /// Triple i = triples[i] for every i below the count; `triples` holds at least that many.
    void SetColumns(const CVector3* triples);
    /// Triple `index` = v; ignored outside 0..count-1.
    void SetColumn(const CVector3& v, int32_t index);
    /// Triple `index`, or (1, 1, 1) outside 0..count-1.
    CVector3 GetColumn(int32_t index) const;

    /// This list times the 3 x 3 matrix of nine row-major values, in this list's form. Needs
    /// the row form or a count of 3; any other list gives an empty list, logged.
    CMatrix3x MultiplyRight(const double* s9) const;
    /// A copy whose component c of every triple is multiplied by v[c].
    CMatrix3x ScaleByVector(const double* v3) const;
    /// A copy with every value multiplied by `factor`.
    CMatrix3x Scaled(double factor) const;
    /// Swaps the storage between the two shapes and toggles the form.
    void Transpose();

    /// Writes the triples to "<name>.txt" in the dump folder, one "%f\t%f\t%f\t" line per
    /// triple for a list in column form (an empty file for the row form). Nothing, logged,
    /// when the file cannot be made.
    void DumpText(const std::string& name) const;

private:
    double& At(int32_t row, int32_t col);
    double At(int32_t row, int32_t col) const;

    int32_t count_ = 0;
    bool rowForm_ = false;
    std::vector<double> values_;  // row-major in the current shape
};
