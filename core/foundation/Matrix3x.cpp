#include "core/foundation/Matrix3x.h"

CMatrix3x::CMatrix3x(size_t count, bool rowsOfThree)
    : count_(count), rowsOfThree_(rowsOfThree), values_(3 * count, 0.0)
{
}

double& CMatrix3x::At(size_t row, size_t col)
{
    return values_[row * (rowsOfThree_ ? 3 : count_) + col];
}

double CMatrix3x::At(size_t row, size_t col) const
{
    return values_[row * (rowsOfThree_ ? 3 : count_) + col];
}

CVector3 CMatrix3x::GetVector(size_t i) const
{
    if (rowsOfThree_)
        return {At(i, 0), At(i, 1), At(i, 2)};
    return {At(0, i), At(1, i), At(2, i)};
}

void CMatrix3x::SetVector(size_t i, const CVector3& v)
{
    for (int c = 0; c < 3; ++c) {
        if (rowsOfThree_)
            At(i, static_cast<size_t>(c)) = v[c];
        else
            At(static_cast<size_t>(c), i) = v[c];
    }
}

void CMatrix3x::Transpose()
{
    std::vector<double> t(values_.size());
    size_t rows = rowsOfThree_ ? count_ : 3;
    size_t cols = rowsOfThree_ ? 3 : count_;
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = 0; c < cols; ++c)
            t[c * rows + r] = values_[r * cols + c];
    values_.swap(t);
    rowsOfThree_ = !rowsOfThree_;
}

CMatrix3x CMatrix3x::MultipliedBy(const double* m9) const
{
    CMatrix3x out(count_, rowsOfThree_);
    for (size_t r = 0; r < count_; ++r)
        for (size_t c = 0; c < 3; ++c)
            out.values_[r * 3 + c] =
                values_[r * 3] * m9[c] + values_[r * 3 + 1] * m9[3 + c] + values_[r * 3 + 2] * m9[6 + c];
    return out;
}
