#pragma once
// Running statistics of a stream of samples: count, sums of values and squares, and the
// extremes, with the population standard deviation on request.

#include "core/foundation/DebugManager.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

/// What CStatMinMax::ComputeStat reports.
struct sStatResult {
    int32_t count = 0;
    double mean = 0;
    double standardDeviation = 0;
    double minimum = 0;
    double maximum = 0;
};

template <typename T>
class CStatMinMax {
public:
    /// A named, empty statistic: no samples, no valid minimum and maximum.
    explicit CStatMinMax(std::string name) : fName(std::move(name)) {}
    virtual ~CStatMinMax() = default;

    const std::string& GetName() const { return fName; }

    void Add(T value)
    {
        if (!fValid) {
            fMinimum = fMaximum = value;
            fValid = true;
        } else if (value < fMinimum) {
            fMinimum = value;
        } else if (value > fMaximum) {
            fMaximum = value;
        }
        const double v = double(value);
        fSum += v;
        fSumSquares += v * v;
        ++fCount;
    }

    /// Mean, population standard deviation and extremes of the samples; true with samples.
    /// Without any: mean 0, deviation -1, minimum 65535, maximum 0 and false, with a trace
    /// line when verbose.
    bool ComputeStat(sStatResult& result, bool verbose) const
    {
        result.count = fCount;
        if (fCount <= 0) {
            result.mean = 0;
            result.standardDeviation = -1;
            result.minimum = 65535;
            result.maximum = 0;
            if (verbose)
                DebugTrace("UStatistics ComputeStat(): fNsamples=%d", fCount);
            return false;
        }
        const double n = fCount;
        result.mean = fSum / n;
        const double variance = fSumSquares / n - result.mean * result.mean;
        result.standardDeviation = std::sqrt(variance > 0 ? variance : 0.0);
        result.minimum = double(fMinimum);
        result.maximum = double(fMaximum);
        return true;
    }

private:
    std::string fName;
    int32_t fCount = 0;
    double fSum = 0;
    double fSumSquares = 0;
    T fMinimum{};
    T fMaximum{};
    bool fValid = false;
};
