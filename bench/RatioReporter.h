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
