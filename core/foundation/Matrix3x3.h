#pragma once
// CMatrix3x3: nine doubles in row-major order (element (r, c) at 3r + c); the default is the
// identity. It multiplies column vectors on its right. Row and column indexes are not
// range-checked; only SafeInverse tests for a singular matrix.

#include "core/foundation/Matrix3x.h"
#include "core/foundation/Vector.h"

#include <cstdint>
#include <vector>

class CMatrix3x3 {
public:
    CMatrix3x3() { SetIdentity(); }
    CMatrix3x3(double m0, double m1, double m2, double m3, double m4, double m5, double m6, double m7, double m8);
    explicit CMatrix3x3(const double* m9) { Set(m9); }
    explicit CMatrix3x3(const float* m9) { Set(m9); }
    /// The three vectors become columns 0, 1 and 2.
    CMatrix3x3(const CVector3& c0, const CVector3& c1, const CVector3& c2);
    /// The diagonal matrix of the vector.
    explicit CMatrix3x3(const CVector3& diagonal);

    void SetIdentity();
    void Set(double m0, double m1, double m2, double m3, double m4, double m5, double m6, double m7, double m8);
    void Set(const double* m9);
    void Set(const float* m9);
    void Get(double* m9) const;
    void Get(float* m9) const;
    double GetElement(int index) const { return m_[index]; }
    CVector3 GetRow(int r) const { return {m_[3 * r], m_[3 * r + 1], m_[3 * r + 2]}; }
    CVector3 GetColumn(int c) const { return {m_[c], m_[3 + c], m_[6 + c]}; }
    void SetRow(int r, const CVector3& v);
    void SetColumn(int c, const CVector3& v);

    double Determinant() const;
    CMatrix3x3 Transposed() const;
    /// The inverse without a singularity test: a singular matrix gives infinities or NaNs.
    CMatrix3x3 Inverse() const;
    /// The inverse and true; the identity and false when |determinant| <= 1e-9 or NaN.
    CMatrix3x3 SafeInverse(bool& ok) const;
    /// Every element a finite number.
    bool IsFinite() const;

    CMatrix3x3 operator+(const CMatrix3x3& o) const;
    CMatrix3x3 operator-(const CMatrix3x3& o) const;
    CMatrix3x3& operator+=(const CMatrix3x3& o);
    CMatrix3x3& operator-=(const CMatrix3x3& o);
    CMatrix3x3 operator*(double s) const;
    CMatrix3x3& operator*=(double s);
    CMatrix3x3 operator*(const CMatrix3x3& o) const;
    CMatrix3x3& operator*=(const CMatrix3x3& o);
    /// this x inverse(other).
    CMatrix3x3 operator/(const CMatrix3x3& o) const;
    CVector3 operator*(const CVector3& v) const;
    /// Every vector v of the list replaced by M v.
    CMatrix3x operator*(const CMatrix3x& list) const;
    bool operator==(const CMatrix3x3& o) const;

    /// Column c multiplied by v[c]: M becomes M x diag(v).
    void ScaleColumns(const CVector3& v);
    /// M x diag(inverse(M) x (1, 1, 1)): rows sum to 1, so (1, 1, 1) maps onto itself.
    CMatrix3x3 NormalizeToWhite() const;

private:
    double m_[9];
};

/// Steps through the triples i < j < k of n points in lexicographic order.
class CTripleEnumerator {
public:
    explicit CTripleEnumerator(int n);
    bool Next();
    /// Advances, then picks among the unused triples from the current position on the one
    /// whose source vectors span the largest absolute determinant, marks it used and returns
    /// it in (bi, bj, bk). False when there is no next triple.
    bool NextBest(const CVector3* sources, int& bi, int& bj, int& bk);
    int I() const { return i_; }
    int J() const { return j_; }
    int K() const { return k_; }

private:
    int n_;
    int i_ = 0, j_ = 1, k_ = 2;
    bool first_ = true;
    uint64_t calls_ = 0;
    std::vector<bool> used_;
};

/// A matrix M with M x source[i] close to target[i], from n correspondences (optionally
/// weighted). False with fewer than three, or when no triple of sources is independent.
CMatrix3x3 EstimateFromCorrespondences(const CVector3* targets, const CVector3* sources, int n,
                                       const double* weights, bool& ok);
