#pragma once
// A console reporter that also keeps each run's time per iteration, so that a benchmark's
// main can print the ratios it promises beside the plain figures.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

class CRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                times[r.benchmark_name()] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    /// Prints a's time over b's with what is wanted of it, when both ran.
    void PrintRatio(const std::string& a, const std::string& b, const char* wanted)
    {
        if (times.count(a) && times.count(b))
            std::printf("%s / %s: %.2f (%s)\n", a.c_str(), b.c_str(), times[a] / times[b], wanted);
    }

    std::map<std::string, double> times;
};

// The median of each benchmark's repetitions beside the plain figures: the machine may be
// shared, and the ratios are taken between the medians of runs interleaved at random.
class CMedianReporter : public CRatioReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median" && !r.error_occurred)
                medians[r.run_name.function_name + "/real_time"] = r.GetAdjustedRealTime();
        }
        CRatioReporter::ReportRuns(runs);
    }
    std::map<std::string, double> medians;
};
