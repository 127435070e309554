#pragma once
// A straight-line fit y = slope * x + intercept over samples that arrive one at a time. It
// keeps running sums only, never the samples.

#include <cstdint>

class CLinearRegression {
public:
    void Reset() { *this = CLinearRegression(); }
    void Add(double x, double y);
    /// The exact inverse of Add.
    void Remove(double x, double y);
    void Merge(const CLinearRegression& other);

    uint32_t GetCount() const { return count_; }
    double MeanX() const;
    double MeanY() const;
    double VarianceX() const;
    double VarianceY() const;
    /// 0 for fewer than two samples or no spread.
    double StdDevY() const;
    /// 0 for fewer than two samples or when all x are equal.
    double Slope() const;
    /// Writes slope and intercept (also for fewer than two samples) and returns
    /// slope * VarianceX / VarianceY, the slope of x regressed on y.
    double Fit(double& slope, double& intercept) const;
    /// |Pearson's correlation coefficient|.
    double Correlation() const;
    double SlopeWithIntercept(double intercept) const;
    double SlopeThroughOrigin() const;
    /// The fitted y at x divided by x; 0 when x is 0 or there are fewer than two samples.
    double FittedRatio(double x) const;

    // The same formulas on loose sums.
    static double SlopeFromSums(double sumXX, double sumX, double sumXY, double sumY, double n);
    static double InterceptFromSums(double sumXX, double sumX, double sumXY, double sumY, double n);
    /// False, outputs untouched, unless n > 1.
    static bool FitFromSums(double& slope, double& intercept, double sumXX, double sumX, double sumXY, double sumY,
                            double n);
    static double CorrelationFromSums(double sumXX, double sumX, double sumXY, double sumY, double sumYY, double n);
    static double StdDevFromSums(double sum, double sumOfSquares, double n);

private:
    uint32_t count_ = 0;
    double sumX_ = 0;
    double sumY_ = 0;
    double sumXY_ = 0;
    double sumXX_ = 0;
    double sumYY_ = 0;
};
