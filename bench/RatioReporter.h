#pragma once
// A console reporter that also keeps each run's time per iteration, so that a benchmark's
// main can print the ratios it promises beside the plain figures.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

class CRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // With repetitions the median of a run stands for it (its aggregates follow its
        // iterations).
        for (const Run& r : runs) {
            if (r.error_occurred)
                continue;
            if (r.run_type == Run::RT_Iteration && medians.count(r.benchmark_name()) == 0) {
                times[r.benchmark_name()] = r.GetAdjustedRealTime();
                cpuTimes[r.benchmark_name()] = r.GetAdjustedCPUTime();
                for (const auto& [name, counter] : r.counters)
                    counters[r.benchmark_name()][name] = counter.value;
            }
            else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                times[r.run_name.str()] = r.GetAdjustedRealTime();
                cpuTimes[r.run_name.str()] = r.GetAdjustedCPUTime();
                medians.insert(r.run_name.str());
            }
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
    /// Processor time per iteration: the whole process's where the benchmark measures it so.
    std::map<std::string, double> cpuTimes;
    /// The user counters of each run (of its last iteration run).
    std::map<std::string, std::map<std::string, double>> counters;
    std::set<std::string> medians;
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
