#pragma once
// Integer quotients of the scalar gradient interpolator's refinement taken in double
// precision, where every operand is an integer the double holds exactly. A loop of them has
// no integer division in it, so the compiler can keep it in vector registers (the base
// instruction set divides doubles two at a time, and has no integer division at all).

#include <cmath>
#include <cstdint>

namespace gradientrefine {

/// Below a ten-thousandth of the smallest distance 2^-16 of a quotient to the next integer,
/// and far above the rounding of a quotient below 2^17 (under 2^-35).
inline constexpr double kQuotientBias = 1.0 / (1 << 20);

/// numerator / divisor truncated toward zero, as the integer division gives it, from the
/// numerator and the reciprocal of the divisor (one reciprocal serves several numerators).
/// Holds for integer numerators, divisors 1 to 65535 and quotients of magnitude below 2^17:
/// the product is within 2^-35 of the quotient, and a quotient that is not an integer lies at
/// least 1 / divisor from one, so moving the product 2^-20 away from zero lifts a product
/// just under an exact integer quotient onto it and moves no other across an integer.
inline int32_t TruncatedQuotient(double numerator, double reciprocal)
{
    const double p = numerator * reciprocal;
    return int32_t(p + std::copysign(kQuotientBias, p));
}

}  // namespace gradientrefine
