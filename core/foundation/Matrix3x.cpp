/*
 * Stores triples in one flat row-major array that reads either as 3 rows of N or as N rows of 3.
 * The column accessors go through At, which hides the form, whereas Transpose and MultiplyRight
 * index the array directly and depend on the form flag. Scaling and a successful product return a
 * new list in the source's form and leave the source unchanged.
 */
#include "core/foundation/Matrix3x.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/StreamFactory.h"

#include <cstdio>
#include <memory>

CMatrix3x::CMatrix3x(int32_t count, bool rowForm)
    : count_(count > 0 ? count : 0), rowForm_(rowForm), values_(3 * size_t(count > 0 ? count : 0), 0.0)
{
}

// The delegated constructor sizes the array first, and that size decides how many values are read
// from the data. Null data leaves the zeros.
CMatrix3x::CMatrix3x(const double* data, int32_t count, bool rowForm) : CMatrix3x(count, rowForm)
{
    if (data != nullptr)
        values_.assign(data, data + values_.size());
}

double& CMatrix3x::At(int32_t row, int32_t col)
{
    // With 4 triples, component 2 of triple 1 is at 2 * 4 + 1 = 9 in column form and at 1 * 3 + 2
    // = 5 in row form. The range check is up to the caller.
    return values_[size_t(row) * (rowForm_ ? 3 : size_t(count_)) + size_t(col)];
}

double CMatrix3x::At(int32_t row, int32_t col) const
{
    return values_[size_t(row) * (rowForm_ ? 3 : size_t(count_)) + size_t(col)];
}

void CMatrix3x::SetColumns(const CVector3* triples)
{
    if (triples == nullptr)
        return;
    for (int32_t i = 0; i < count_; ++i)
        SetColumn(triples[i], i);
}

void CMatrix3x::SetColumn(const CVector3& v, int32_t index)
{
    if (index < 0 || index >= count_)
        return;
    for (int32_t c = 0; c < 3; ++c) {
        if (rowForm_)
            At(index, c) = v[c];
        else
            At(c, index) = v[c];
    }
}

CVector3 CMatrix3x::GetColumn(int32_t index) const
{
    if (index < 0 || index >= count_)
        return {1, 1, 1};
    if (rowForm_)
        return {At(index, 0), At(index, 1), At(index, 2)};
    return {At(0, index), At(1, index), At(2, index)};
}

void CMatrix3x::Transpose()
{
    // A second array is needed because writing in place would overwrite values not yet moved. With
    // 2 triples in column form, row 2, column 0 moves from index 4 to 0 * 3 + 2 = 2.
    std::vector<double> t(values_.size());
    size_t rows = rowForm_ ? size_t(count_) : 3;
    size_t cols = rowForm_ ? 3 : size_t(count_);
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = 0; c < cols; ++c)
            t[c * rows + r] = values_[r * cols + c];
    values_.swap(t);
    rowForm_ = !rowForm_;
}

CMatrix3x CMatrix3x::MultiplyRight(const double* s9) const
{
    // Both accepted shapes have three columns, so the product is the same loop: a row form
    // of N rows, or a column form that happens to be 3 x 3.
    if (s9 == nullptr || !(rowForm_ || count_ == 3)) {
        DebugLog("Error! CMatrix3x::MultiplyRight() needs three columns, the list has %d", rowForm_ ? 3 : count_);
        return CMatrix3x();
    }
    // In row form each triple is a row and is transformed on its own; in the 3 x 3 column form a
    // row holds one component, so the product mixes the three triples.
    CMatrix3x out(count_, rowForm_);
    size_t rows = rowForm_ ? size_t(count_) : 3;
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = 0; c < 3; ++c)
            out.values_[r * 3 + c] =
                values_[r * 3] * s9[c] + values_[r * 3 + 1] * s9[3 + c] + values_[r * 3 + 2] * s9[6 + c];
    return out;
}

CMatrix3x CMatrix3x::ScaleByVector(const double* v3) const
{
    CMatrix3x out = *this;
    if (v3 == nullptr)
        return out;
    for (int32_t i = 0; i < count_; ++i) {
        CVector3 t = GetColumn(i);
        out.SetColumn({t.x * v3[0], t.y * v3[1], t.z * v3[2]}, i);
    }
    return out;
}

CMatrix3x CMatrix3x::Scaled(double factor) const
{
    CMatrix3x out = *this;
    for (double& v : out.values_)
        v *= factor;
    return out;
}

void CMatrix3x::DumpText(const std::string& name) const
{
    std::string path = CStreamFactory::GetDumpFilePath(name + ".txt", 0);
    if (path.empty())
        return;
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "w"), &std::fclose);
    if (!file) {
        DebugLog("Error! CMatrix3x::DumpText() cannot open %s", path.c_str());
        return;
    }
    if (rowForm_)
        return;
    for (int32_t i = 0; i < count_; ++i) {
        CVector3 t = GetColumn(i);
        std::fprintf(file.get(), "%f\t%f\t%f\t\n", t.x, t.y, t.z);
    }
}
