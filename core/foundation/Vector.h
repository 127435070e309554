#pragma once
// Small numeric value types of the image engine: three-component vectors (gains, neutral
// vectors, XYZ and Lab triplets, homogeneous points), a two-component vector, and the CIE
// white points of the standard illuminants (2-degree observer, Y = 1).

#include <algorithm>
#include <cmath>

template <typename T>
class CVector3T {
public:
    CVector3T() = default;
    CVector3T(T a, T b, T c) : x(a), y(b), z(c) {}
    explicit CVector3T(const T* v) : x(v[0]), y(v[1]), z(v[2]) {}

    void Set(T a, T b, T c)
    {
        x = a;
        y = b;
        z = c;
    }
    void Set(const T* v) { Set(v[0], v[1], v[2]); }
    void Get(T* v) const
    {
        v[0] = x;
        v[1] = y;
        v[2] = z;
    }

    CVector3T operator+(const CVector3T& o) const { return {x + o.x, y + o.y, z + o.z}; }
    CVector3T operator-(const CVector3T& o) const { return {x - o.x, y - o.y, z - o.z}; }
    CVector3T operator*(const CVector3T& o) const { return {x * o.x, y * o.y, z * o.z}; }
    CVector3T operator/(const CVector3T& o) const { return {x / o.x, y / o.y, z / o.z}; }
    CVector3T operator*(T s) const { return {x * s, y * s, z * s}; }
    CVector3T& operator*=(T s)
    {
        x *= s;
        y *= s;
        z *= s;
        return *this;
    }
    CVector3T& operator/=(T s)
    {
        x /= s;
        y /= s;
        z /= s;
        return *this;
    }
    bool operator==(const CVector3T& o) const { return x == o.x && y == o.y && z == o.z; }
    /// Component 0, 1 or 2; not range-checked.
    T& operator[](int i) { return i == 0 ? x : i == 1 ? y : z; }
    T operator[](int i) const { return i == 0 ? x : i == 1 ? y : z; }

    T Max() const { return std::max({x, y, z}); }
    T Min() const { return std::min({x, y, z}); }
    /// Divides by the largest component; false (and unchanged) when its magnitude is <= 1e-9.
    bool NormalizeToMax() { return NormalizeBy(Max()); }
    /// Divides by the smallest component; false (and unchanged) when its magnitude is <= 1e-9.
    bool NormalizeToMin() { return NormalizeBy(Min()); }
    /// Largest over smallest component; not guarded against zero.
    T MaxToMinRatio() const { return Max() / Min(); }

    // The default is (1, 1, 1): a neutral gain.
    T x = 1;
    T y = 1;
    T z = 1;

private:
    bool NormalizeBy(T d)
    {
        if (!(std::fabs(d) > static_cast<T>(1e-9)))
            return false;
        *this /= d;
        return true;
    }
};

using CVector3 = CVector3T<double>;
using CVector3f = CVector3T<float>;

class CVector2 {
public:
    CVector2() = default;
    CVector2(double a, double b) : x(a), y(b) {}
    void Set(double a, double b)
    {
        x = a;
        y = b;
    }
    double Length() const { return std::sqrt(x * x + y * y); }

    double x = 0;
    double y = 0;
};

inline const CVector3 kWhitePointA(1.0985, 1, 0.35585);
inline const CVector3 kWhitePointB(0.99072, 1, 0.85223);
inline const CVector3 kWhitePointC(0.98074, 1, 1.18232);
inline const CVector3 kWhitePointD50(0.96422, 1, 0.82521);
inline const CVector3 kWhitePointD55(0.95682, 1, 0.92149);
inline const CVector3 kWhitePointD65(0.95047, 1, 1.08883);
inline const CVector3 kWhitePointD75(0.94972, 1, 1.22638);
inline const CVector3 kWhitePointE(1, 1, 1);
inline const CVector3 kWhitePointF2(0.99186, 1, 0.67393);
inline const CVector3 kWhitePointF7(0.95041, 1, 1.08747);
inline const CVector3 kWhitePointF11(1.00962, 1, 0.6435);
