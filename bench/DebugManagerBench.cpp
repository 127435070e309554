// Debug key lookups, which image-processing loops make per tile or per row, and one Log line
// to the file. Baselines: a plain ordered-map find by string view, and a bare fwrite + fflush
// of a line of the same length.
#include "core/foundation/DebugManager.h"
#include "core/foundation/StreamFactory.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

namespace {

// A key set of the size a debugging session has: a few dozen keys.
void FillKeys(CDebugManager& manager)
{
    for (int i = 0; i < 40; ++i)
        manager.SetValue("SomeKey" + std::to_string(i), false, i);
    manager.SetValue("NrThrFact", false, 1.5);
}

void BM_IsKeySetHit(benchmark::State& state)
{
    CDebugManager manager("bench.log");
    FillKeys(manager);
    for (auto _ : state)
        benchmark::DoNotOptimize(manager.IsKeySet("NRThrFact"));
}
BENCHMARK(BM_IsKeySetHit);

void BM_IsKeySetMiss(benchmark::State& state)
{
    CDebugManager manager("bench.log");
    FillKeys(manager);
    for (auto _ : state)
        benchmark::DoNotOptimize(manager.IsKeySet("HrMaxDiagRatio"));
}
BENCHMARK(BM_IsKeySetMiss);

void BM_IsKeySetNoKeys(benchmark::State& state)
{
    CDebugManager manager("bench.log");
    for (auto _ : state)
        benchmark::DoNotOptimize(manager.IsKeySet("HrMaxDiagRatio"));
}
BENCHMARK(BM_IsKeySetNoKeys);

void BM_GetDoubleHit(benchmark::State& state)
{
    CDebugManager manager("bench.log");
    FillKeys(manager);
    for (auto _ : state)
        benchmark::DoNotOptimize(manager.GetDouble("NRThrFact", 1.0));
}
BENCHMARK(BM_GetDoubleHit);

void BM_BaselineMapFind(benchmark::State& state)
{
    std::map<std::string, double, std::less<>> keys;
    for (int i = 0; i < 40; ++i)
        keys["somekey" + std::to_string(i)] = i;
    keys["nrthrfact"] = 1.5;
    const std::string_view name = "nrthrfact";
    for (auto _ : state)
        benchmark::DoNotOptimize(keys.find(name));
}
BENCHMARK(BM_BaselineMapFind);

void BM_LogLine(benchmark::State& state)
{
    setenv("XDG_DATA_HOME", "/tmp/lg-bench-debug", 1);
    InitStreamFactory();
    CDebugManager manager("bench.log");
    const std::string text(80, 'x');
    for (auto _ : state)
        manager.Log("line %s", text.c_str());
    manager.CloseLogFile();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 120);
}
BENCHMARK(BM_LogLine);

void BM_BaselineWriteLine(benchmark::State& state)
{
    std::FILE* file = std::fopen("/tmp/lg-bench-debug-baseline.log", "a");
    const std::string line = "2024-01-01 00:00:00.000 +0000\tline " + std::string(80, 'x') + "\n";
    for (auto _ : state) {
        std::fwrite(line.data(), 1, line.size(), file);
        std::fflush(file);
    }
    std::fclose(file);
    std::remove("/tmp/lg-bench-debug-baseline.log");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_BaselineWriteLine);

}  // namespace
