/*
 * Folds samples into a count and five running sums and derives the statistics from them on demand.
 * Add, Remove and Merge change the sums; the const queries compute afresh from them, so no cached
 * result can go stale. Slope, StdDevY and Correlation pass the sums on to the static formulas,
 * which also serve callers that keep sums of their own.
 */
#include "processing/rawcorrection/LinearRegression.h"

#include <cmath>

void CLinearRegression::Add(double x, double y)
{
    count_ += 1;
    sumX_ += x;
    sumY_ += y;
    sumXY_ += x * y;
    sumXX_ += x * x;
    sumYY_ += y * y;
}

// Only a pair that was added before may be removed; the count is unsigned and would wrap below
// zero.
void CLinearRegression::Remove(double x, double y)
{
    count_ -= 1;
    sumX_ -= x;
    sumY_ -= y;
    sumXY_ -= x * y;
    sumXX_ -= x * x;
    sumYY_ -= y * y;
}

// Sums are additive, so the result equals one fit that was given the samples of both.
void CLinearRegression::Merge(const CLinearRegression& other)
{
    count_ += other.count_;
    sumX_ += other.sumX_;
    sumY_ += other.sumY_;
    sumXY_ += other.sumXY_;
    sumXX_ += other.sumXX_;
    sumYY_ += other.sumYY_;
}

double CLinearRegression::MeanX() const { return sumX_ / double(count_); }
double CLinearRegression::MeanY() const { return sumY_ / double(count_); }

// The expanded sum of (x - m)^2 over n - 1, so it needs at least two samples.
double CLinearRegression::VarianceX() const
{
    const double n = double(count_), m = sumX_ / n;
    return (sumXX_ - 2 * m * sumX_ + n * m * m) / (n + -1.0);
}

double CLinearRegression::VarianceY() const
{
    const double n = double(count_), m = sumY_ / n;
    return (sumYY_ - 2 * m * sumY_ + n * m * m) / (n + -1.0);
}

double CLinearRegression::StdDevY() const
{
    if (count_ < 2)
        return 0;
    return StdDevFromSums(sumY_, sumYY_, double(count_));
}

double CLinearRegression::Slope() const
{
    return SlopeFromSums(sumXX_, sumX_, sumXY_, sumY_, double(count_));
}

// A single sample gives slope 0 and its own y as intercept; the returned value needs spread in y.
double CLinearRegression::Fit(double& slope, double& intercept) const
{
    slope = Slope();
    intercept = (sumY_ - slope * sumX_) / double(count_);
    return slope * VarianceX() / VarianceY();
}

double CLinearRegression::Correlation() const
{
    return CorrelationFromSums(sumXX_, sumX_, sumXY_, sumY_, sumYY_, double(count_));
}

// Least squares with the intercept held fixed: only the slope is free, hence the division by the
// raw sum of x * x.
double CLinearRegression::SlopeWithIntercept(double intercept) const { return (sumXY_ - intercept * sumX_) / sumXX_; }
double CLinearRegression::SlopeThroughOrigin() const { return sumXY_ / sumXX_; }

double CLinearRegression::FittedRatio(double x) const
{
    if (x == 0 || count_ < 2)
        return 0;
    double slope = 0, intercept = 0;
    Fit(slope, intercept);
    return slope + intercept / x;
}

// Covariance over variance, both left undivided by n - 1 because that factor cancels. The samples
// (1, 3), (2, 5), (3, 7) give d = 14 - 36 / 3 = 2 and (34 - 6 * 15 / 3) / 2 = 2.
double CLinearRegression::SlopeFromSums(double sumXX, double sumX, double sumXY, double sumY, double n)
{
    if (!(n > 1))
        return 0;
    const double d = sumXX - sumX * sumX / n;
    if (d == 0)
        return 0;
    return (sumXY - sumX * sumY / n) / d;
}

double CLinearRegression::InterceptFromSums(double sumXX, double sumX, double sumXY, double sumY, double n)
{
    const double slope = SlopeFromSums(sumXX, sumX, sumXY, sumY, n);
    return n > 0 ? (sumY - slope * sumX) / n : 0;
}

bool CLinearRegression::FitFromSums(double& slope, double& intercept, double sumXX, double sumX, double sumXY,
                                    double sumY, double n)
{
    if (!(n > 1))
        return false;
    slope = SlopeFromSums(sumXX, sumX, sumXY, sumY, n);
    intercept = (sumY - sumX * slope) / n;
    return true;
}

double CLinearRegression::CorrelationFromSums(double sumXX, double sumX, double sumXY, double sumY, double sumYY,
                                              double n)
{
    return std::fabs(sumXY * n - sumX * sumY) / std::sqrt((n * sumXX - sumX * sumX) * (n * sumYY - sumY * sumY));
}

double CLinearRegression::StdDevFromSums(double sum, double sumOfSquares, double n)
{
    // Rounding can push the difference slightly below zero for nearly equal samples; the test
    // below then yields 0 instead of the root of a negative number.
    const double v = n > 1 ? (sumOfSquares - sum * sum / n) / (n + -1.0) : 0;
    return v > 0 ? std::sqrt(v) : 0;
}
