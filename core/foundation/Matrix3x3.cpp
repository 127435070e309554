/*
 * Does 3 x 3 matrix arithmetic on nine row-major values and fits a matrix that maps source vectors
 * to target vectors. The fit solves triples of correspondences exactly, multiplying the targets as
 * columns by the inverse of the sources as columns, and takes a weighted average of the solutions.
 * CTripleEnumerator supplies the index triples, in plain order through Next or picked by
 * determinant through NextBest. The fit inverts through SafeInverse, which refuses nearly
 * dependent sources; Inverse and operator/ expect an invertible matrix.
 */
#include "core/foundation/Matrix3x3.h"

#include <cmath>

CMatrix3x3::CMatrix3x3(double m0, double m1, double m2, double m3, double m4, double m5, double m6, double m7,
                       double m8)
{
    Set(m0, m1, m2, m3, m4, m5, m6, m7, m8);
}

CMatrix3x3::CMatrix3x3(const CVector3& c0, const CVector3& c1, const CVector3& c2)
{
    SetColumn(0, c0);
    SetColumn(1, c1);
    SetColumn(2, c2);
}

CMatrix3x3::CMatrix3x3(const CVector3& d)
{
    Set(d.x, 0, 0, 0, d.y, 0, 0, 0, d.z);
}

void CMatrix3x3::SetIdentity()
{
    Set(1, 0, 0, 0, 1, 0, 0, 0, 1);
}

void CMatrix3x3::Set(double m0, double m1, double m2, double m3, double m4, double m5, double m6, double m7,
                     double m8)
{
    const double v[9] = {m0, m1, m2, m3, m4, m5, m6, m7, m8};
    Set(v);
}

void CMatrix3x3::Set(const double* m9)
{
    for (int i = 0; i < 9; ++i)
        m_[i] = m9[i];
}

void CMatrix3x3::Set(const float* m9)
{
    for (int i = 0; i < 9; ++i)
        m_[i] = m9[i];
}

void CMatrix3x3::Get(double* m9) const
{
    for (int i = 0; i < 9; ++i)
        m9[i] = m_[i];
}

void CMatrix3x3::Get(float* m9) const
{
    for (int i = 0; i < 9; ++i)
        m9[i] = static_cast<float>(m_[i]);
}

void CMatrix3x3::SetRow(int r, const CVector3& v)
{
    m_[3 * r] = v.x;
    m_[3 * r + 1] = v.y;
    m_[3 * r + 2] = v.z;
}

void CMatrix3x3::SetColumn(int c, const CVector3& v)
{
    m_[c] = v.x;
    m_[3 + c] = v.y;
    m_[6 + c] = v.z;
}

double CMatrix3x3::Determinant() const
{
    const double* m = m_;
    return m[0] * m[4] * m[8] + m[1] * m[5] * m[6] + m[2] * m[3] * m[7] - m[2] * m[4] * m[6] - m[1] * m[3] * m[8] -
           m[0] * m[5] * m[7];
}

CMatrix3x3 CMatrix3x3::Transposed() const
{
    return {m_[0], m_[3], m_[6], m_[1], m_[4], m_[7], m_[2], m_[5], m_[8]};
}

// The transposed cofactor matrix over the determinant.
CMatrix3x3 CMatrix3x3::Inverse() const
{
    // Determinant of the 2 x 2 block left without row r and column c; for r = 1 the rows kept are
    // 0 and 2.
    auto minor = [this](int r, int c) {
        int r0 = r == 0 ? 1 : 0, r1 = r == 2 ? 1 : 2;
        int c0 = c == 0 ? 1 : 0, c1 = c == 2 ? 1 : 2;
        return m_[3 * r0 + c0] * m_[3 * r1 + c1] - m_[3 * r0 + c1] * m_[3 * r1 + c0];
    };
    // A zero determinant makes the quotients below infinite or NaN, so input that may be singular
    // belongs in SafeInverse.
    double det = Determinant();
    CMatrix3x3 inv;
    // The swapped arguments of minor do the transposing.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            inv.m_[3 * r + c] = ((r + c) % 2 == 0 ? 1.0 : -1.0) * minor(c, r) / det;
    return inv;
}

CMatrix3x3 CMatrix3x3::SafeInverse(bool& ok) const
{
    double det = Determinant();
    // NaN needs its own test, because it fails both comparisons and the negated range alone would
    // accept it. The bound is absolute: the identity scaled by 0.0005 has determinant 1.25e-10 and
    // is refused.
    ok = !std::isnan(det) && !(det >= -1e-9 && det <= 1e-9);
    return ok ? Inverse() : CMatrix3x3();
}

bool CMatrix3x3::IsFinite() const
{
    for (double v : m_)
        if (!std::isfinite(v))
            return false;
    return true;
}

CMatrix3x3 CMatrix3x3::operator+(const CMatrix3x3& o) const
{
    CMatrix3x3 r(*this);
    r += o;
    return r;
}

CMatrix3x3 CMatrix3x3::operator-(const CMatrix3x3& o) const
{
    CMatrix3x3 r(*this);
    r -= o;
    return r;
}

CMatrix3x3& CMatrix3x3::operator+=(const CMatrix3x3& o)
{
    for (int i = 0; i < 9; ++i)
        m_[i] += o.m_[i];
    return *this;
}

CMatrix3x3& CMatrix3x3::operator-=(const CMatrix3x3& o)
{
    for (int i = 0; i < 9; ++i)
        m_[i] -= o.m_[i];
    return *this;
}

CMatrix3x3 CMatrix3x3::operator*(double s) const
{
    CMatrix3x3 r(*this);
    r *= s;
    return r;
}

CMatrix3x3& CMatrix3x3::operator*=(double s)
{
    for (double& v : m_)
        v *= s;
    return *this;
}

CMatrix3x3 CMatrix3x3::operator*(const CMatrix3x3& o) const
{
    // Built apart from both operands, so m *= m works.
    CMatrix3x3 r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r.m_[3 * i + j] = m_[3 * i] * o.m_[j] + m_[3 * i + 1] * o.m_[3 + j] + m_[3 * i + 2] * o.m_[6 + j];
    return r;
}

CMatrix3x3& CMatrix3x3::operator*=(const CMatrix3x3& o)
{
    *this = *this * o;
    return *this;
}

CMatrix3x3 CMatrix3x3::operator/(const CMatrix3x3& o) const
{
    return *this * o.Inverse();
}

CVector3 CMatrix3x3::operator*(const CVector3& v) const
{
    return {m_[0] * v.x + m_[1] * v.y + m_[2] * v.z, m_[3] * v.x + m_[4] * v.y + m_[5] * v.z,
            m_[6] * v.x + m_[7] * v.y + m_[8] * v.z};
}

// Copy, transpose to rows of three, multiply on the right by the transpose, transpose back.
CMatrix3x CMatrix3x3::operator*(const CMatrix3x& list) const
{
    CMatrix3x rows = list;
    if (!rows.IsRowForm())
        rows.Transpose();
    // The row v times the transposed matrix equals the transpose of M * v, and row form is
    // accepted by MultiplyRight for any count.
    double t[9];
    Transposed().Get(t);
    CMatrix3x result = rows.MultiplyRight(t);
    if (!list.IsRowForm())
        result.Transpose();
    return result;
}

bool CMatrix3x3::operator==(const CMatrix3x3& o) const
{
    for (int i = 0; i < 9; ++i)
        if (m_[i] != o.m_[i])
            return false;
    return true;
}

void CMatrix3x3::ScaleColumns(const CVector3& v)
{
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            m_[3 * r + c] *= v[c];
}

CMatrix3x3 CMatrix3x3::NormalizeToWhite() const
{
    CMatrix3x3 r(*this);
    // With s = Inverse() * (1, 1, 1), scaling column c by s[c] makes the result map (1, 1, 1) to
    // itself. A diagonal of 2, 4, 5 gives s = (0.5, 0.25, 0.2) and becomes the identity.
    r.ScaleColumns(Inverse() * CVector3(1, 1, 1));
    return r;
}

CTripleEnumerator::CTripleEnumerator(int n) : n_(n)
{
    // One flag per triple in the order Next yields them; n = 5 needs 5 * 4 * 3 / 6 = 10.
    if (n > 2) {
        uint64_t count = static_cast<uint64_t>(n) * (n - 1) * (n - 2) / 6;
        used_.assign(count, false);
    }
}

bool CTripleEnumerator::Next()
{
    // Triples keep i < j < k and come in lexicographic order: for n = 4 they are 012, 013, 023 and
    // 123.
    if (first_) {
        first_ = false;
        i_ = 0;
        j_ = 1;
        k_ = 2;
        return n_ > 2;
    }
    if (k_ < n_ - 1) {
        ++k_;
        return true;
    }
    if (j_ < n_ - 2) {
        ++j_;
        k_ = j_ + 1;
        return true;
    }
    if (i_ < n_ - 3) {
        ++i_;
        j_ = i_ + 1;
        k_ = i_ + 2;
        return true;
    }
    return false;
}

bool CTripleEnumerator::NextBest(const CVector3* sources, int& bi, int& bj, int& bk)
{
    // The call number doubles as the index in used_ of the triple that Next produces, so Next and
    // NextBest must not be mixed on one enumerator.
    uint64_t position = calls_++;
    if (!Next())
        return false;
    auto spanned = [sources](int i, int j, int k) {
        return std::fabs(CMatrix3x3(sources[i], sources[j], sources[k]).Determinant());
    };
    uint64_t best = position;
    bi = i_;
    bj = j_;
    bk = k_;
    // A triple already handed out starts at 0, so a later unused one wins with any determinant
    // other than zero.
    double bestDet = used_[position] ? 0.0 : spanned(i_, j_, k_);
    // A fresh enumerator repeats the same order, so q and position number the same triples. Only
    // unused triples after position compete with the current one, though each call walks the full
    // sequence.
    CTripleEnumerator scan(n_);
    for (uint64_t q = 0; scan.Next(); ++q) {
        if (q <= position || used_[q])
            continue;
        double det = spanned(scan.i_, scan.j_, scan.k_);
        if (det > bestDet) {
            bestDet = det;
            best = q;
            bi = scan.i_;
            bj = scan.j_;
            bk = scan.k_;
        }
    }
    used_[best] = true;
    return true;
}

CMatrix3x3 EstimateFromCorrespondences(const CVector3* targets, const CVector3* sources, int n,
                                       const double* weights, bool& ok)
{
    // Three pairs fix the matrix exactly: T = M * S gives M = T * S^-1. The weights play no part,
    // and the result counts only when ok is true.
    if (n == 3) {
        CMatrix3x3 s(sources[0], sources[1], sources[2]);
        CMatrix3x3 t(targets[0], targets[1], targets[2]);
        return t * s.SafeInverse(ok);
    }
    CMatrix3x3 result(0, 0, 0, 0, 0, 0, 0, 0, 0);
    ok = false;
    if (n < 3)
        return result;
    double total = 0;
    auto add = [&](int i, int j, int k) {
        bool invertible = false;
        CMatrix3x3 inverse = CMatrix3x3(sources[i], sources[j], sources[k]).SafeInverse(invertible);
        // A refused triple adds to neither sum, so it does not pull the average towards zero.
        if (!invertible)
            return;
        // The weights multiply, so a point of weight 0 cancels each triple it belongs to; weights
        // 1, 2 and 0.5 give 1.
        double w = weights != nullptr ? weights[i] * weights[j] * weights[k] : 1.0;
        result += CMatrix3x3(targets[i], targets[j], targets[k]) * inverse * w;
        total += w;
    };
    CTripleEnumerator triples(n);
    // Ten points make 120 triples, and all are tried; eleven would make 165, so from there on at
    // most 100 are drawn by determinant.
    if (n <= 10) {
        while (triples.Next())
            add(triples.I(), triples.J(), triples.K());
    } else {
        int i = 0, j = 0, k = 0;
        for (int drawn = 0; drawn < 100 && triples.NextBest(sources, i, j, k); ++drawn)
            add(i, j, k);
    }
    // A zero total, as when each triple was refused, leaves ok false and avoids dividing by zero.
    if (total == 0)
        return result;
    ok = true;
    return result * (1.0 / total);
}
