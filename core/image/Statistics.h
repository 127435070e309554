#pragma once
// Running statistics over streams of samples, for double, unsigned short (raw 16-bit pixel
// values) and int:
//
//   CStatistics<T>  count, mean and population standard deviation (sums only);
//   CStatMinMax<T>  adds the smallest and largest sample;
//   CStatHist<T>    adds a histogram of one-unit bins with fractiles and a windowed mean.
//
// The statistics keep sums, so memory does not grow with the samples; only CStatHist
// allocates, once, when it is made. CollectStat runs per pixel: a few arithmetic operations,
// no allocation and no logging unless a sample falls above the histogram. An instance is a
// value used by one thread, usually a local of the function that feeds it.

#include "core/foundation/DebugManager.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

/// What ComputeStat reports. Empty: 0 samples, mean 0, sd -1, minimum 65535, maximum 0.
struct sStatValues {
    int32_t nSamples = 0;
    double mean = 0;
    double sd = -1;
    double minimum = 65535;
    double maximum = 0;
};

template <typename T>
class CStatistics {
public:
    /// A statistic without samples; the name (may be null) is copied.
    explicit CStatistics(const char* name) : fName(name != nullptr ? name : ""), fHasName(name != nullptr) {}
    virtual ~CStatistics() = default;

    /// Adds one sample to the sums; always true.
    virtual bool CollectStat(T value)
    {
        AddToSums(double(value));
        return true;
    }

    /// Mean and population standard deviation (divisor n). Without samples: false, mean 0,
    /// sd -1, and a trace line when verbose. This class keeps no extremes: minimum 65535
    /// and maximum 0 always.
    virtual bool ComputeStat(sStatValues& out, bool verbose) const
    {
        out.nSamples = fNsamples;
        out.minimum = 65535;
        out.maximum = 0;
        if (fNsamples <= 0) {
            if (verbose)
                DebugTrace("UStatistics ComputeStat(): fNsamples=%d", fNsamples);
            out.mean = 0;
            out.sd = -1;
            return false;
        }
        const double n = fNsamples;
        const double mean = fSum / n;
        const double variance = fSumSq / n - mean * mean;
        out.mean = mean;
        out.sd = variance < 0 ? 0.0 : std::sqrt(variance);
        return true;
    }

    /// Forgets every sample.
    virtual void ResetStat()
    {
        fNsamples = 0;
        fSum = 0;
        fSumSq = 0;
    }

    /// Takes a sample collected before out of the sums; false when there is none.
    virtual bool DiscardStat(T value)
    {
        if (fNsamples <= 0)
            return false;
        RemoveFromSums(double(value));
        return true;
    }

    /// The figures as one line ("%10s Min=%g, Max=%g, Mean=%g, SD=%g, Num=%d\n" with the
    /// name, or without it), prefixed "Invalid Stats! " when ComputeStat fails. The line is
    /// cut to the buffer's size. Returns the ComputeStat result.
    bool FormatStat(char* buffer, size_t size, bool verbose) const
    {
        sStatValues values;
        const bool valid = ComputeStat(values, verbose);
        if (buffer == nullptr || size == 0)
            return valid;
        const char* prefix = valid ? "" : "Invalid Stats! ";
        // Formatted whole first, then cut to the caller's buffer.
        std::string line(size_t(std::snprintf(nullptr, 0, "%s%10s ", prefix, fName.c_str())) + 200, '\0');
        int length = 0;
        if (fHasName)
            length = std::snprintf(line.data(), line.size(), "%s%10s Min=%g, Max=%g, Mean=%g, SD=%g, Num=%d\n", prefix,
                                   fName.c_str(), values.minimum, values.maximum, values.mean, values.sd, fNsamples);
        else
            length = std::snprintf(line.data(), line.size(), "%sMin=%g, Max=%g, Mean=%g, SD=%g, Num=%d\n", prefix,
                                   values.minimum, values.maximum, values.mean, values.sd, fNsamples);
        const size_t copied = std::min(size - 1, size_t(std::max(length, 0)));
        std::memcpy(buffer, line.data(), copied);
        buffer[copied] = '\0';
        return valid;
    }
    template <size_t N>
    bool FormatStat(char (&buffer)[N], bool verbose) const
    {
        return FormatStat(buffer, N, verbose);
    }

    int32_t GetCount() const { return fNsamples; }
    /// The name given at construction, or null.
    const char* GetName() const { return fHasName ? fName.c_str() : nullptr; }

protected:
    void AddToSums(double v)
    {
        fSum += v;
        fSumSq += v * v;
        ++fNsamples;
    }
    void RemoveFromSums(double v)
    {
        --fNsamples;
        fSum -= v;
        fSumSq -= v * v;
    }

    std::string fName;
    bool fHasName = false;
    int32_t fNsamples = 0;
    double fSum = 0;
    double fSumSq = 0;
};

template <typename T>
class CStatMinMax : public CStatistics<T> {
public:
    explicit CStatMinMax(const char* name) : CStatistics<T>(name) {}

    /// Adds the sample to the sums and the extremes; the first sample of an empty set seeds
    /// them. Always true.
    bool CollectStat(T value) override
    {
        if (this->fNsamples == 0) {
            fMinimum = fMaximum = value;
            fMinMaxValid = true;
        } else if (value < fMinimum) {
            fMinimum = value;
        } else if (value > fMaximum) {
            fMaximum = value;
        }
        this->AddToSums(double(value));
        return true;
    }
    /// The name the raw correction's callers use for CollectStat.
    void Add(T value) { CollectStat(value); }

    /// As CStatistics, with the extremes while they describe the samples. When they do not
    /// (a sample or the extremes were taken out), minimum and maximum stay 65535 and 0 and a
    /// named, verbose statistic traces that they are unreliable.
    bool ComputeStat(sStatValues& out, bool verbose) const override
    {
        const bool valid = CStatistics<T>::ComputeStat(out, verbose);
        if (fMinMaxValid) {
            out.minimum = double(fMinimum);
            out.maximum = double(fMaximum);
        } else if (valid && this->fHasName && verbose) {
            DebugTrace("Warning! %s::ComputeStat() fMinimum=%g, fMaximum=%g unreliable", this->fName.c_str(),
                       double(fMinimum), double(fMaximum));
        }
        return valid;
    }

    /// As CStatistics; the extremes may then be stale and are no longer valid.
    bool DiscardStat(T value) override
    {
        fMinMaxValid = false;
        return CStatistics<T>::DiscardStat(value);
    }

    /// Takes the smallest and the largest sample out of the sums. False when the set was
    /// empty or held one sample (then only the minimum is taken out). Stale extremes are
    /// taken out all the same, with a warning when verbose.
    bool DiscardExtremes(bool verbose)
    {
        if (fMinMaxValid) {
            fMinMaxValid = false;
        } else if (verbose) {
            DebugTrace("Warning! %s::DiscardExtremes() jeopardizes min=%g, max=%g",
                       this->fHasName ? this->fName.c_str() : "CStatMinMax", double(fMinimum), double(fMaximum));
        }
        if (this->fNsamples <= 0)
            return false;
        this->RemoveFromSums(double(fMinimum));
        if (this->fNsamples <= 0)
            return false;
        this->RemoveFromSums(double(fMaximum));
        return true;
    }

    /// The smallest sample. While the extremes are not valid: a warning on stderr and the
    /// stored maximum (GetMaximum mirrors this with the stored minimum).
    T GetMinimum() const
    {
        if (fMinMaxValid)
            return fMinimum;
        std::fprintf(stderr, "Warning! %s::GetMinimum() Minimum=%g unreliable\n",
                     this->fHasName ? this->fName.c_str() : "CStatMinMax", double(fMinimum));
        return fMaximum;
    }
    T GetMaximum() const
    {
        if (fMinMaxValid)
            return fMaximum;
        std::fprintf(stderr, "Warning! %s::GetMaximum() max=%g unreliable\n",
                     this->fHasName ? this->fName.c_str() : "CStatMinMax", double(fMaximum));
        return fMinimum;
    }
    bool IsMinMaxValid() const { return fMinMaxValid; }

protected:
    T fMinimum{};
    T fMaximum{};
    bool fMinMaxValid = false;
};

template <typename T>
class CStatHist : public CStatMinMax<T> {
public:
    /// A histogram of one-unit bins from lo; bin i counts the samples of value lo + i. The
    /// bin count is raised to hi - lo + 1 when smaller, so that the fractile walk from lo to
    /// hi stays inside the counts.
    CStatHist(const char* name, T lo, T hi, int32_t bins)
        : CStatMinMax<T>(name), fHistLo(lo), fHistHi(hi), fHistOfs(ToIndex(lo)), fHistEnd(ToIndex(hi))
    {
        const int64_t span = int64_t(fHistEnd) - int64_t(fHistOfs) + 1;
        fHistIntervals = int32_t(std::max<int64_t>({int64_t(bins), span, 0}));
        fHist.assign(size_t(fHistIntervals), 0);
    }

    /// As CStatMinMax, then bins the sample (a double is truncated toward zero first).
    /// False when the sample lies outside the bins: below without a message, above with an
    /// error line on stderr; either way it stays in the sums and the extremes.
    bool CollectStat(T value) override
    {
        CStatMinMax<T>::CollectStat(value);
        if constexpr (std::is_integral_v<T>) {
            // Integer samples find their bin without a trip through double.
            const int64_t bin = int64_t(value) - fHistOfs;
            if (bin >= 0 && bin < fHistIntervals) {
                ++fHist[size_t(bin)];
                return true;
            }
        }
        const double index = std::trunc(double(value)) - double(fHistOfs);
        if (!(index >= 0))
            return false;
        if (index >= double(fHistIntervals)) {
            std::fprintf(stderr, "Error! CStatHist<T>::CollectStat(%f) fHistOfs=%d: index=%d>=fHistIntervals=%d\n",
                         double(value), fHistOfs, ClampToInt(index), fHistIntervals);
            return false;
        }
        ++fHist[size_t(index)];
        return true;
    }

    /// Forgets every sample and zeroes the counts.
    void ResetStat() override
    {
        CStatMinMax<T>::ResetStat();
        std::fill(fHist.begin(), fHist.end(), 0);
    }

    /// The smallest value at which the cumulative count reaches fraction of all samples
    /// collected (those outside the bins included); -1 when it is never reached. Fraction 0
    /// gives the first bin's value at once; 0.5 is the median.
    int32_t ComputeFractile(bool verbose, double fraction) const
    {
        static_cast<void>(verbose);
        if (fHistEnd < fHistOfs)
            return -1;
        const double wanted = double(this->fNsamples) * fraction + 0.49;
        const int64_t target = std::isfinite(wanted) ? int64_t(std::max(std::min(wanted, 9e18), -9e18)) : 0;
        int64_t cumulative = 0;
        for (int64_t v = fHistOfs; v <= fHistEnd; ++v) {
            const int64_t i = v - fHistOfs;
            if (i >= fHistIntervals) {
                std::fprintf(stderr, "Error! CStatHist<T>::ComputeFractile fHistOfs=%d: intH=%d>=fHistIntervals=%d\n",
                             fHistOfs, int32_t(i), fHistIntervals);
                return -1;
            }
            cumulative += fHist[size_t(i)];
            if (cumulative >= target)
                return int32_t(v);
        }
        return -1;
    }

    /// Mean and standard deviation of the binned samples whose value lies in lo..hi and
    /// between the stored extremes (used as stored, valid or not). Without counts there:
    /// mean 0 and sd -1. A window past the bins: an error line on stderr, *count -1, result
    /// 0, sd not written. count, when given, receives the number of samples in the window.
    double MeanSdfromHist(double& sd, unsigned lo, unsigned hi, int32_t* count, bool verbose) const
    {
        const int64_t start = std::max<int64_t>(int64_t(lo), ToIndex(this->fMinimum));
        const int64_t end = std::min<int64_t>(int64_t(hi), ToIndex(this->fMaximum));
        int64_t n = 0;
        double first = 0, second = 0;
        for (int64_t v = start; v <= end; ++v) {
            const int64_t i = v - fHistOfs;
            if (i < 0) {
                if (verbose)
                    DebugTrace("MeanSdfromHist() Error! i=%d, fHistOfs=%d", int32_t(i), fHistOfs);
                continue;
            }
            if (i >= fHistIntervals) {
                std::fprintf(stderr, "Error! CStatHist<T>::MeanSdfromHist() fHistOfs=%d: intH=%d>=fHistIntervals=%d\n",
                             fHistOfs, int32_t(i), fHistIntervals);
                if (count != nullptr)
                    *count = -1;
                return 0;
            }
            const double c = fHist[size_t(i)];
            n += fHist[size_t(i)];
            first += c * double(v);
            second += c * double(v) * double(v);
        }
        double mean = 0;
        sd = -1;
        if (n > 0) {
            mean = first / double(n);
            const double variance = second / double(n) - mean * mean;
            sd = variance < 0 ? 0.0 : std::sqrt(variance);
        }
        if (count != nullptr)
            *count = int32_t(std::min<int64_t>(n, std::numeric_limits<int32_t>::max()));
        return mean;
    }

    /// The count of the bin that holds value (0 outside the bins).
    int32_t GetBinCount(int64_t value) const
    {
        const int64_t i = value - fHistOfs;
        return i >= 0 && i < fHistIntervals ? fHist[size_t(i)] : 0;
    }
    int32_t GetIntervals() const { return fHistIntervals; }

private:
    static int32_t ClampToInt(double v)
    {
        if (!(v > -2147483648.0))
            return std::numeric_limits<int32_t>::min();
        if (!(v < 2147483647.0))
            return std::numeric_limits<int32_t>::max();
        return int32_t(v);
    }
    // A value as a bin position: truncated toward zero, limited to the int32 range.
    static int32_t ToIndex(T value) { return ClampToInt(std::trunc(double(value))); }

    int32_t fHistIntervals = 0;
    T fHistLo;
    T fHistHi;
    int32_t fHistOfs;
    int32_t fHistEnd;
    std::vector<int32_t> fHist;
};
