// The colour correction of a 24-megapixel image row by row, portable and SSE2, beside
// LittleCMS converting the same rows through a matrix-shaper transform (TYPE_RGB_16); the
// SSE2 MatrixRGBTruncated beside a plain scalar loop of the same product; and the real 2-D
// transform of 1024 x 1024 doubles beside FFTW's measured plan on the same data.
//
// Limits checked in main: portable ColorCorrectRow >= 50 Mpx/s, SSE2 >= 2x portable,
// MatrixRGBTruncated SSE2 >= 2x the scalar loop, our transform within 2x of FFTW.

#include "bench/RatioReporter.h"
#include "core/image/ColorCorrection.h"
#include "core/image/FFT2D.h"
#include "core/image/VectorMethods.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// 6000 x 4000 is exactly 24,000,000 pixels. With three 16-bit channels each, one image holds
// 72,000,000 samples, or 144,000,000 bytes, and the callers keep a separate output of the same
// sample count.
constexpr int32_t kWidth = 6000;
constexpr int32_t kHeight = 4000;  // 24 megapixels
constexpr int32_t kFft = 1024;

// A photograph-like image: smooth colour gradients over the frame with a little sensor noise,
// so that neighbouring pixels fall into neighbouring table cells as they do in real captures.
const std::vector<uint16_t>& Image()
{
    // Built once, on the first call, and shared after that. Callers take the reference before
    // their timed loop, so generating the pixels is not part of the measurement.
    static const std::vector<uint16_t> v = [] {
        std::vector<uint16_t> px(size_t(kWidth) * kHeight * 3);
        // The fixed seed gives the same pixels in each run, so figures from different runs compare
        // like with like.
        uint32_t state = 12345;
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x) {
                const double fx = double(x) / kWidth, fy = double(y) / kHeight;
                // fx and fy stay below 1, so red runs from 3000 to under 53000, green from 2000 to
                // under 42000 and blue from just above 1500 to under 40500.
                const double base[3] = {3000 + 50000 * fx * fy, 2000 + 40000 * fy * (1 - 0.5 * fx),
                                        1500 + 30000 * (1 - fx) * (0.3 + fy)};
                for (int c = 0; c < 3; ++c) {
                    // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. The
                    // noise uses the top byte because the low bits of such a generator repeat
                    // after short periods.
                    state = state * 1664525u + 1013904223u;
                    const double noise = double(state >> 24) - 128.0;
                    // The noise is -128 to 127, so four times it adds -512 to 508. With the
                    // gradients above, the sum stays between about 988 and 53508; the clamp
                    // matters once someone changes those constants, since converting an
                    // out-of-range double to uint16_t is undefined.
                    px[(size_t(y) * kWidth + x) * 3 + c] = uint16_t(std::clamp(base[c] + 4 * noise, 0.0, 65535.0));
                }
            }
        return px;
    }();
    return v;
}

// A correction of the size colour management builds: a 129 x 129 chroma table and two curves.
const CColorCorrection& Correction()
{
    static const CColorCorrection cc = [] {
        CColorCorrection c;
        // The first three numbers sum to 1 and the next two triples sum to 0, as for one luminance
        // and two colour differences, where equal channels give no chroma.
        c.fForwardMatrix = CMatrix3x3(0.3, 0.59, 0.11, 0.5, -0.42, -0.08, -0.17, -0.33, 0.5);
        c.fInverseMatrix = CMatrix3x3(1, 0, 1.4, 1, -0.34, -0.71, 1, 1.77, 0);
        c.fDesatHigh = 0.4;
        c.fDesatLow = 0.05;
        // The limits -64 to 64 span 128 units, so the 129 entries per axis below lie exactly one
        // unit apart. Change the limits and the loop counts together.
        c.fTableULow = -64;
        c.fTableUHigh = 64;
        c.fTableVLow = -64;
        c.fTableVHigh = 64;
        c.fChromaScale = 64;
        std::vector<double> table;
        for (int v = 0; v < 129; ++v)
            for (int u = 0; u < 129; ++u) {
                // Each entry is a pair, with u running fastest: 129 x 129 x 2 = 33282 doubles. The
                // table is nearly an identity; u = 0, v = 128 stores -62.72 and 64 where an
                // identity would store -64 and 64.
                table.push_back(u - 64 + 0.01 * v);
                table.push_back(v - 64 - 0.01 * u);
            }
        c.SetChromaTable(std::move(table));
        c.fCurve1.resize(CColorCorrection::kCurveSize);
        c.fCurve2.resize(CColorCorrection::kCurveSize);
        for (size_t i = 0; i < CColorCorrection::kCurveSize; ++i) {
            // The first curve is a 1/2.2 power that maps 0 to 0 and 65535 to 65535, with fractions
            // cut off. The second maps each index to itself.
            c.fCurve1[i] = uint16_t(65535.0 * std::pow(i / 65535.0, 1 / 2.2));
            c.fCurve2[i] = uint16_t(i);
        }
        c.fLumHigh = 20000;
        c.fLumLow = 1000;
        c.fLumLin = 4e-5;
        c.fLumQuad = 1e-9;
        c.fLumConst = 0.02;
        c.fLumLowSlope = 5e-5;
        c.fUseSIMD = true;
        return c;
    }();
    return cc;
}

// Timing loop shared by the portable and the SSE2 benchmark. Only the object passed in differs, so
// both work on the same image, correction and row layout, and their times can be divided by each
// other in main.
void CorrectImage(benchmark::State& state, CVectorMethods& vm)
{
    const auto& in = Image();
    std::vector<uint16_t> out(in.size());
    for (auto _ : state) {
        for (int32_t y = 0; y < kHeight; ++y)
            vm.ColorCorrectRow(Correction(), out.data() + size_t(y) * kWidth * 3, in.data() + size_t(y) * kWidth * 3,
                               kWidth, false);
        benchmark::DoNotOptimize(out.data());
    }
    // One item is one pixel, so the reported items per second read directly as pixels per second.
    // The bytes count the input samples only, not the output.
    state.SetItemsProcessed(state.iterations() * int64_t(kWidth) * kHeight);
    state.SetBytesProcessed(state.iterations() * int64_t(in.size()) * 2);
}

void ColorCorrectRowPortable(benchmark::State& state)
{
    CVectorMethods vm;
    CorrectImage(state, vm);
}
BENCHMARK(ColorCorrectRowPortable)->Unit(benchmark::kMillisecond)->UseRealTime();

void ColorCorrectRowSSE2(benchmark::State& state)
{
    CVectorMethodsSSE2 vm;
    CorrectImage(state, vm);
}
BENCHMARK(ColorCorrectRowSSE2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The profiles, curves and transform are made before the loop, so only the row conversions are
// timed. Input and output are both interleaved 16-bit RGB, the same layout ColorCorrectRow gets.
void LittleCmsMatrixShaper(benchmark::State& state)
{
    cmsCIExyY white = {0.3127, 0.3290, 1.0};
    cmsCIExyYTRIPLE primaries = {{0.68, 0.32, 1}, {0.265, 0.69, 1}, {0.15, 0.06, 1}};
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 1.8);
    // All three channels share one curve object, which is why it is freed once at the end and not
    // three times.
    cmsToneCurve* curves[3] = {gamma, gamma, gamma};
    cmsHPROFILE source = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsHPROFILE target = cmsCreate_sRGBProfile();
    cmsHTRANSFORM transform = cmsCreateTransform(source, TYPE_RGB_16, target, TYPE_RGB_16, INTENT_PERCEPTUAL, 0);
    const auto& in = Image();
    std::vector<uint16_t> out(in.size());
    for (auto _ : state) {
        for (int32_t y = 0; y < kHeight; ++y)
            cmsDoTransform(transform, in.data() + size_t(y) * kWidth * 3, out.data() + size_t(y) * kWidth * 3,
                           kWidth);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kWidth) * kHeight);
    cmsDeleteTransform(transform);
    cmsCloseProfile(source);
    cmsCloseProfile(target);
    cmsFreeToneCurve(gamma);
}
BENCHMARK(LittleCmsMatrixShaper)->Unit(benchmark::kMillisecond)->UseRealTime();

// Row-major, one row per output channel. Each row sums to 1, so a grey pixel such as (10000,
// 10000, 10000) stays about 10000 in each channel.
const float kMatrix[9] = {1.2f, -0.15f, -0.05f, -0.1f, 1.3f, -0.2f, 0.02f, -0.3f, 1.28f};

void MatrixRGBTruncatedSSE2(benchmark::State& state)
{
    CVectorMethodsSSE2 vm;
    const auto& in = Image();
    // The output is signed because the negative coefficients can take a channel below zero.
    std::vector<int16_t> out(in.size());
    for (auto _ : state) {
        for (int32_t y = 0; y < kHeight; ++y)
            vm.MatrixRGBTruncated(out.data() + size_t(y) * kWidth * 3, in.data() + size_t(y) * kWidth * 3, kWidth,
                                  kMatrix);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kWidth) * kHeight);
}
BENCHMARK(MatrixRGBTruncatedSSE2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same product, one pixel and channel at a time.
__attribute__((noinline)) void ScalarRow(int16_t* out, const uint16_t* in, int32_t count, const float* m)
{
    // The function is marked noinline, so this loop stays a real call per row, with the matrix and
    // count unknown to it at compile time.
    for (int32_t i = 0; i < count; ++i) {
        // A float's 24-bit significand times a 16-bit sample fits in a double's 53 bits, so each
        // single product is exact. Only the two additions can round, and the parentheses below fix
        // their order.
        const double r = in[3 * i], g = in[3 * i + 1], b = in[3 * i + 2];
        for (int c = 0; c < 3; ++c)
            out[3 * i + c] =
                int16_t(int32_t((double(m[3 * c]) * r + double(m[3 * c + 1]) * g) + double(m[3 * c + 2]) * b));
    }
}

void MatrixRGBScalarLoop(benchmark::State& state)
{
    const auto& in = Image();
    std::vector<int16_t> out(in.size());
    for (auto _ : state) {
        for (int32_t y = 0; y < kHeight; ++y)
            ScalarRow(out.data() + size_t(y) * kWidth * 3, in.data() + size_t(y) * kWidth * 3, kWidth, kMatrix);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kWidth) * kHeight);
}
BENCHMARK(MatrixRGBScalarLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

// The top 24 bits of the state divided by 2^24 give values from 0 to just under 1, and the shift
// by 0.5 centres them on zero. The fixed seed gives both FFT benchmarks identical data.
std::vector<double> FftInput()
{
    std::vector<double> v(size_t(kFft) * kFft);
    uint32_t state = 99;
    for (double& x : v) {
        state = state * 1664525u + 1013904223u;
        x = double(state >> 8) / double(1 << 24) - 0.5;
    }
    return v;
}

void RealFFT2D(benchmark::State& state)
{
    const std::vector<double> input = FftInput();
    std::vector<double> data = input;
    std::vector<double*> rows(kFft);
    // The transform takes a table of row pointers. They point into data, so data must not be
    // reallocated; std::copy in the loop writes into the existing storage and keeps them valid.
    for (int32_t r = 0; r < kFft; ++r)
        rows[size_t(r)] = data.data() + size_t(r) * kFft;
    CVectorMethods vm;
    // Done ahead of the loop, so that preparation stays out of the timed part, as planning does
    // for FFTW.
    vm.PrepareFFT2D(kFft, kFft);
    for (auto _ : state) {
        // FFT2D is given no separate output array, so each pass starts again from a fresh copy,
        // made while the clock is stopped. The FFTW benchmark pauses in the same way, so both
        // carry the same overhead.
        state.PauseTiming();
        std::copy(input.begin(), input.end(), data.begin());
        state.ResumeTiming();
        vm.FFT2D(kFft, kFft, false, rows.data());
        benchmark::DoNotOptimize(data.data());
    }
}
BENCHMARK(RealFFT2D)->Unit(benchmark::kMillisecond)->UseRealTime();

void FftwMeasuredR2C(benchmark::State& state)
{
    const std::vector<double> input = FftInput();
    std::vector<double> data = input;
    // The spectrum of real data is conjugate symmetric, so FFTW stores only 1024 / 2 + 1 = 513
    // complex values per row.
    fftw_complex* out = fftw_alloc_complex(size_t(kFft) * (kFft / 2 + 1));
    // Planning with FFTW_MEASURE overwrites the arrays, so the data is restored afterwards.
    fftw_plan plan = fftw_plan_dft_r2c_2d(kFft, kFft, data.data(), out, FFTW_MEASURE);
    for (auto _ : state) {
        state.PauseTiming();
        std::copy(input.begin(), input.end(), data.begin());
        state.ResumeTiming();
        fftw_execute(plan);
        benchmark::DoNotOptimize(out);
    }
    fftw_destroy_plan(plan);
    fftw_free(out);
}
BENCHMARK(FftwMeasuredR2C)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    // Five repetitions in random order unless the command line says otherwise.
    std::vector<char*> args(argv, argv + argc);
    // The defaults are appended after the user's flags and would override them, so the command
    // line is searched first. A repetitions flag there suppresses both defaults, the interleaving
    // too.
    bool repetitionsGiven = false;
    for (int i = 1; i < argc; ++i)
        repetitionsGiven = repetitionsGiven || std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
    // args keeps raw pointers into these strings, so they must outlive Initialize.
    std::string repetitions = "--benchmark_repetitions=5", interleave = "--benchmark_enable_random_interleaving=true";
    if (!repetitionsGiven) {
        args.push_back(repetitions.data());
        args.push_back(interleave.data());
    }
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    CMedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Without repetitions there are no medians, and the plain times serve instead. Both maps are
    // keyed by benchmark name, to which UseRealTime adds "/real_time".
    auto& t = reporter.medians.empty() ? reporter.times : reporter.medians;
    std::printf("%s\n", reporter.medians.empty() ? "figures of the last run:" : "figures from the medians:");
    // A filter can leave benchmarks out, and operator[] would then insert a time of 0, so presence
    // is tested first. A time of 400 ms gives 24 / 0.4 = 60 Mpx/s.
    auto has = [&](const char* name) { return t.count(name) != 0; };
    // Times are per iteration in the benchmarks' unit (ms).
    if (has("ColorCorrectRowPortable/real_time"))
        std::printf("portable ColorCorrectRow: %.1f Mpx/s (limit 50)\n",
                    double(kWidth) * kHeight / 1e6 / (t["ColorCorrectRowPortable/real_time"] / 1e3));
    // Divides the first time by the second, so 300 ms against 100 ms prints 3.00. If either
    // benchmark did not run, nothing is printed.
    auto ratio = [&](const char* slow, const char* fast, const char* what) {
        const std::string a = std::string(slow) + "/real_time", b = std::string(fast) + "/real_time";
        if (t.count(a) && t.count(b))
            std::printf("%s: %s / %s = %.2f\n", what, slow, fast, t[a] / t[b]);
    };
    ratio("ColorCorrectRowPortable", "ColorCorrectRowSSE2", "SSE2 speed-up (limit 2)");
    ratio("LittleCmsMatrixShaper", "ColorCorrectRowSSE2", "SSE2 against LittleCMS");
    ratio("MatrixRGBScalarLoop", "MatrixRGBTruncatedSSE2", "MatrixRGBTruncated SSE2 speed-up (limit 2)");
    // Here a smaller figure is better, unlike the speed-ups above: the limit is an upper one.
    ratio("RealFFT2D", "FftwMeasuredR2C", "our 2-D FFT / FFTW measured (target at most 2)");
    return 0;
}
