#include "processing/color/LabConverter.h"

#include "core/foundation/DebugManager.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr double kSingularDeterminant = 1e-12;

// Without branches: image samples make the limits and signs unpredictable. The matrices are
// finite (SetMatrix refuses others), so no NaN arrives here.
inline double Limit(double v, double low, double high)
{
    // The comparison forms become the processor's min and max.
    v = v < high ? v : high;
    return v > low ? v : low;
}

inline uint16_t LimitUnsigned(double v)
{
    return static_cast<uint16_t>(static_cast<int32_t>(Limit(v, 0.0, 65535.0) + 0.5));
}

// Rounded half up after the limit, through the positive range.
inline uint16_t LimitSigned(double v)
{
    const double limited = Limit(v, -32767.0, 32767.0);
    return static_cast<uint16_t>(static_cast<int32_t>(limited + 32768.5) - 32768);
}

}  // namespace

bool InvertMatrix3x3(double m[9])
{
    const double c00 = m[4] * m[8] - m[5] * m[7];
    const double c01 = m[5] * m[6] - m[3] * m[8];
    const double c02 = m[3] * m[7] - m[4] * m[6];
    const double det = m[0] * c00 + m[1] * c01 + m[2] * c02;
    if (!std::isfinite(det) || std::fabs(det) <= kSingularDeterminant) {
        DebugLog("Error! InvertMatrix3x3() singular matrix, determinant %g", det);
        return false;
    }
    const double inverse[9] = {
        c00 / det, (m[2] * m[7] - m[1] * m[8]) / det, (m[1] * m[5] - m[2] * m[4]) / det,
        c01 / det, (m[0] * m[8] - m[2] * m[6]) / det, (m[2] * m[3] - m[0] * m[5]) / det,
        c02 / det, (m[1] * m[6] - m[0] * m[7]) / det, (m[0] * m[4] - m[1] * m[3]) / det,
    };
    std::memcpy(m, inverse, sizeof inverse);
    return true;
}

void MultiplyMatrix3x3(double out[9], const double a[9], const double b[9])
{
    double product[9];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            product[3 * r + c] = a[3 * r] * b[c] + a[3 * r + 1] * b[3 + c] + a[3 * r + 2] * b[6 + c];
    std::memcpy(out, product, sizeof product);
}

const double CLabConverter::kDefaultMatrix[9] = {0.607, 0.174, 0.2, 0.299, 0.578, 0.114, 0, 0.06601, 1.111};

CLabConverter::CLabConverter(const double* matrix)
{
    // A refused matrix must still leave a working converter: start from the default.
    std::memcpy(fMatrix, kDefaultMatrix, sizeof fMatrix);
    SetMatrix(nullptr);
    if (matrix != nullptr)
        SetMatrix(matrix);
}

bool CLabConverter::SetMatrix(const double* matrix)
{
    const double* m = matrix != nullptr ? matrix : kDefaultMatrix;
    const double white[3] = {fXn, fYn, fZn};
    double opponent[9];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            opponent[3 * r + c] = m[3 * r + c] / white[r];
    // The normaliser: the largest pull of any row in either direction, so no row can leave
    // the range of a sample.
    double s = 0.0;
    for (int r = 0; r < 3; ++r) {
        double positive = 0.0;
        double negative = 0.0;
        for (int c = 0; c < 3; ++c)
            (opponent[3 * r + c] > 0 ? positive : negative) += opponent[3 * r + c];
        s = std::max({s, positive, -negative});
    }
    if (!std::isfinite(s) || s == 0.0) {
        DebugLog("Error! CLabConverter::SetMatrix() normaliser %g, the matrix is kept", s);
        return false;
    }
    for (double& v : opponent)
        v /= s;
    double inverse[9];
    std::memcpy(inverse, opponent, sizeof inverse);
    if (!InvertMatrix3x3(inverse)) {
        DebugLog("Error! CLabConverter::SetMatrix() the matrix cannot be inverted, it is kept");
        return false;
    }
    std::memcpy(fMatrix, m, sizeof fMatrix);
    std::memcpy(fOpponent, opponent, sizeof fOpponent);
    std::memcpy(fInverse, inverse, sizeof fInverse);
    return true;
}

bool CLabConverter::SetMatrixProduct(const double a[9], const double b[9])
{
    double product[9];
    MultiplyMatrix3x3(product, a, b);
    return SetMatrix(product);
}

void CLabConverter::RGB16ToOpponent(uint16_t* out, const uint16_t* in, size_t pixels) const
{
    const double* m = fOpponent;
    for (size_t i = 0; i < 3 * pixels; i += 3) {
        const double r = in[i];
        const double g = in[i + 1];
        const double b = in[i + 2];
        const double x = m[0] * r + m[1] * g + m[2] * b;
        const double y = m[3] * r + m[4] * g + m[5] * b;
        const double z = m[6] * r + m[7] * g + m[8] * b;
        const uint16_t luminance = LimitUnsigned(y);
        out[i] = luminance;
        out[i + 1] = LimitSigned(x - luminance);
        out[i + 2] = LimitSigned(luminance - z);
    }
}

void CLabConverter::OpponentToRGB16(uint16_t* out, const uint16_t* in, size_t pixels) const
{
    const double* m = fInverse;
    for (size_t i = 0; i < 3 * pixels; i += 3) {
        const double y = in[i];
        const double x = static_cast<int16_t>(in[i + 1]) + y;
        const double z = y - static_cast<int16_t>(in[i + 2]);
        out[i] = LimitUnsigned(m[0] * x + m[1] * y + m[2] * z);
        out[i + 1] = LimitUnsigned(m[3] * x + m[4] * y + m[5] * z);
        out[i + 2] = LimitUnsigned(m[6] * x + m[7] * y + m[8] * z);
    }
}
