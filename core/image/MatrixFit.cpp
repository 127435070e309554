#include "core/image/MatrixFit.h"

#include "core/foundation/DebugManager.h"
#include "core/image/DenseMatrix.h"

#include <cstring>
#include <memory>

namespace {

bool IsColumnPair(const CMatrix3x& a, const CMatrix3x& b)
{
    return !a.IsRowForm() && !b.IsRowForm() && a.GetCount() == b.GetCount() && a.GetCount() > 0;
}

// The 3 x N list as a dense matrix (both are row-major in the column form).
std::unique_ptr<matrix> ToDense(const CMatrix3x& list)
{
    auto m = NewMatrix(3, list.GetCount());
    if (m != nullptr && m->data != nullptr)
        std::memcpy(m->data, list.GetValues().data(), list.GetValues().size() * sizeof(double));
    return m;
}

}  // namespace

CMatrix3x3 FitMatrix(const CMatrix3x& a, const CMatrix3x& b)
{
    if (!IsColumnPair(a, b)) {
        DebugLog("Error! FitMatrix() needs two column lists of one count (%d and %d)", a.GetCount(), b.GetCount());
        return CMatrix3x3();
    }
    auto da = ToDense(a);
    auto db = ToDense(b);
    if (da == nullptr || db == nullptr)
        return CMatrix3x3();
    // M A = B in the least-squares sense; the QR solver sees a list that does not span the
    // colour space where the normal equations A Aᵀ would only look badly scaled.
    auto m = SolveLeastSquares(*da, *db);
    if (m == nullptr || m->data == nullptr) {
        DebugLog("Error! FitMatrix() A Aᵀ of %d triples cannot be inverted, the identity is used", a.GetCount());
        return CMatrix3x3();
    }
    return CMatrix3x3(m->data);
}

ResultCode FitMatrixKeepingWhite(const CMatrix3x& a, CMatrix3x3& m, const CMatrix3x& b, const double* white)
{
    const double w[3] = {white != nullptr ? white[0] : 1.0, white != nullptr ? white[1] : 1.0,
                         white != nullptr ? white[2] : 1.0};
    m = CMatrix3x3(CVector3(w[0], w[1], w[2]));
    if (!IsColumnPair(a, b)) {
        DebugLog("Error! FitMatrixKeepingWhite() needs two column lists of one count (%d and %d)", a.GetCount(),
                 b.GetCount());
        return kErrorCalculatingColorMatrix;
    }
    auto da = ToDense(a);
    auto db = ToDense(b);
    matrix dw(3, 1);
    for (int i = 0; i < 3; ++i)
        dw.data[i] = w[i];
    std::unique_ptr<matrix> fit = da != nullptr && db != nullptr ? FitMatrix3x3WithRowSums(*da, *db, dw) : nullptr;
    if (fit == nullptr || fit->data == nullptr)
        return kErrorCalculatingColorMatrix;
    m = CMatrix3x3(fit->data);
    return kVarOK;
}
