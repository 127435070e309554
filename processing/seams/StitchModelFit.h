#pragma once
// sStitchModelFit: one fitted seam polynomial P(x) = sum of coef[j] x^j. The record owns its
// coefficients (a copy of the record copies them), so a model handed in from a stored recipe
// never shares an array with its source.

#include <cstddef>
#include <cstdint>
#include <vector>

struct sStitchModelFit {
    /// The order that stands for "no polynomial", and the error that goes with it.
    static constexpr int32_t kNoOrder = -1;
    static constexpr double kNoMse = 65535;

    /// c0 .. c_order; empty when there is no polynomial.
    std::vector<double> coef;
    int32_t order = kNoOrder;
    double mse = kNoMse;
    /// The number of points of the last fit.
    int32_t nPoints = 0;

    /// Back to no polynomial.
    void Reset() { *this = sStitchModelFit(); }
    /// A polynomial of the given order from order + 1 coefficients (none for a negative one).
    void SetPolynomial(int32_t newOrder, const double* coefficients)
    {
        order = newOrder;
        coef.assign(coefficients, coefficients + (newOrder >= 0 ? newOrder + 1 : 0));
    }
    /// An order of 0 to maxOrder with a coefficient for every power.
    bool HasPolynomial(int32_t maxOrder) const
    {
        return order >= 0 && order <= maxOrder && coef.size() >= size_t(order) + 1;
    }
    /// P(x), or 0 without a polynomial.
    double Evaluate(double x) const
    {
        double value = 0;
        for (int32_t j = order; j >= 0 && size_t(j) < coef.size(); --j)
            value = value * x + coef[size_t(j)];
        return order >= 0 && coef.size() >= size_t(order) + 1 ? value : 0;
    }
};
