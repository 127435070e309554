#pragma once
// A natural cubic spline over points the caller owns, and the two routines behind it:
// `spline` computes the second derivatives once, `splint` evaluates the curve at any x.

#include <vector>

/// The second derivatives of the cubic spline through the n points (x rising) into y2. An
/// end slope above 9.9e29 asks for a natural end (second derivative 0 there). Nothing for
/// n < 2.
void spline(const double* x, const double* y, int n, double yp1, double ypn, double* y2);
/// The spline's value at x into *y; outside the x range the end segment is extrapolated.
/// Two equal neighbouring x values are logged ("Bad xa input to routine splint") and give
/// the segment's start value; false then, or for n < 1.
bool splint(const double* xa, const double* ya, const double* y2a, int n, double* y, double x);

class CCubicSpline {
public:
    CCubicSpline() = default;
    virtual ~CCubicSpline();

    /// Keeps the two pointers (they must outlive the spline) and computes the second
    /// derivatives with natural ends. Refuses (logged, no points kept) fewer than two points
    /// or x values that do not rise strictly.
    bool SetPoints(const double* x, const double* y, int count);
    /// The curve's value at x; x itself while no points are set.
    double Evaluate(double x) const;
    int GetCount() const { return count_; }

private:
    int count_ = 0;
    const double* x_ = nullptr;
    const double* y_ = nullptr;
    std::vector<double> y2_;
};
