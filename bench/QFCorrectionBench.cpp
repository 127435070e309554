// The streaming QF image correction of a synthetic 65-megapixel capture in memory, fed in
// 1 MB blocks with the black level, spike clamp, noise-spot filter, diffusion, bad columns,
// column fixes and a black-value list on, with and without the "Raw Correction" worker;
// beside a memcpy of the capture, the camera link's 200 MP/s, the diffusion kernels scalar
// and SSE4.1, the black-value scan, and LibRaw unpacking it and taking its black off (raw2image_ex) an
// uncompressed DNG of the same size. The two kernels are set beside a memcpy of their own input
// (the same bytes, buffers and alignment, every page touched before), run just before them.
// main prints the ratios.

#include "RatioReporter.h"

#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/ThreadMessage.h"
#include "processing/rawcorrection/Diffusion.h"
#include "processing/rawcorrection/QubrixQFCalibration.h"
#include "processing/rawcorrection/TaskRawCorrection.h"
#include "support/CalibrationBlockBuilder.h"
#include "support/MiniDng.h"

#include <benchmark/benchmark.h>
#include <libraw/libraw.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int32_t kWidth = 8000;
constexpr int32_t kHeight = 8160;
constexpr int32_t kDark = 16;
// Each incoming line carries 16 extra columns to the right of the image, so a line is 8016 pixels
// apart in the incoming data but 8000 in the image. That makes 65,410,560 pixels fed in for
// 65,280,000 kept.
constexpr int32_t kLineWidth = kWidth + kDark;
constexpr size_t kPixels = size_t(kWidth) * kHeight;
constexpr size_t kIncoming = size_t(kLineWidth) * kHeight;
// Counted in pixels, not bytes. A block of 524,288 pixels holds 65.4 incoming lines, so block
// borders fall inside lines and the correction has to carry a partial line from one call to the
// next.
constexpr size_t kBlock = 512 * 1024;  // 1 MB of 16-bit pixels
constexpr double kLinkRate = 200e6;    // pixels a second

using RawCorrection::CQubrixQFCalibration;

struct sCapture {
    std::vector<uint16_t> incoming, buffer, plain, blackFrame;
    std::vector<uint8_t> block;

    sCapture() : incoming(kIncoming), buffer(kIncoming), plain(kPixels), blackFrame(kPixels, 100)
    {
        // A fixed seed gives the same pixels in each run, so figures from different runs are taken
        // on equal data.
        std::mt19937 random(9);
        for (int32_t y = 0; y < kHeight; ++y) {
            for (int32_t x = 0; x < kLineWidth; ++x) {
                const uint32_t r = random();
                // The extra columns lie between 200 and 208. Image pixels follow a ramp along the
                // line: x = 4000 gives 1200 + 3000 plus noise of 0 to 40, and the ramp ends at
                // 7239 at most. About one pixel in 4099 is a 65535 spike instead.
                const uint16_t v = x >= kWidth ? uint16_t(200 + r % 9)
                                               : r % 4099 == 0 ? uint16_t(65535)
                                                               : uint16_t(1200 + (6000 * x) / kWidth + r % 41);
                incoming[size_t(y) * kLineWidth + size_t(x)] = v;
                if (x < kWidth)
                    plain[size_t(y) * kWidth + size_t(x)] = v;
            }
        }
        // The step of 9973 is no multiple of the 8000-pixel width, so the 6546 raised pixels
        // spread over the columns instead of lining up in one.
        for (size_t i = 0; i < kPixels; i += 9973)
            blackFrame[i] = 400;

        lgtest::CalibrationBlockBuilder b(25, kWidth, kHeight);
        b.Set8(41, 13);
        // Ten words a line, and those not set below stay zero. The negative numbers are stored as
        // 16-bit two's complement, -300 as 65236. They are the same six that BM_Diffusion puts in
        // its weights, so both benchmarks diffuse with equal numbers.
        std::vector<uint16_t> table(size_t(kHeight) * 10, 0);
        for (size_t y = 0; y < size_t(kHeight); ++y) {
            table[y * 10 + 0] = uint16_t(-300);
            table[y * 10 + 1] = uint16_t(-250);
            table[y * 10 + 2] = uint16_t(-200);
            table[y * 10 + 3] = uint16_t(-350);
            table[y * 10 + 6] = uint16_t(-100);
            table[y * 10 + 7] = uint16_t(-120);
        }
        b.AddWords(96, table);
        b.AddWords(108, {3, 100, 4, 0, 0, 3000, 7, 0, 0, 5000, 6, 0, 0});
        block = b.Bytes();
    }
};

// Built on the first call and then shared. The benchmarks that use it call this ahead of their
// timed loop, so the filling isn't measured. The buffer is shared too: each benchmark overwrites
// what the one before left there.
sCapture& Capture()
{
    static sCapture capture;
    return capture;
}

std::unique_ptr<CQubrixQFCalibration> Engine()
{
    sCapture& c = Capture();
    // The stream is a local that ends with this function while the engine is returned, so the
    // engine can read the block through it only during this call.
    CStreamDirectMemory stream(c.block.data(), c.block.size());
    auto engine = std::make_unique<CQubrixQFCalibration>(stream, c.block.size(), 0, nullptr, 0);
    // The argument names what to switch off, hence the complement: every bit except these six is
    // passed.
    engine->DisableCorrections(~uint64_t(kQFBlackLevel | kQFPixelOffsets | kQFSpikeClamp | kQFNoiseSpots |
                                         kQFDiffusion | kQFBadColumns));
    engine->GetRawCorrection().SetNoiseLevel(10);
    engine->BuildBlackValueList(c.blackFrame.data(), 1000);
    return engine;
}

struct sWorker {
    sWorker()
    {
        task = RawCorrection::NewRawCorrectionTask();
        // The queues are set before the thread starts, so Run finds them in place from its first
        // instruction.
        task->SetQueues(std::make_unique<CThreadMessageQueueMac>(), std::make_unique<CThreadMessageQueueMac>());
        // The thread gets a plain pointer and so holds no share in the task. The destructor calls
        // StopThread in its body, which runs before the task member lets go of its reference.
        CTask* raw = task.get();
        task->AttachThread(std::thread([raw] {
            raw->Run();
            raw->MarkThreadEnded();
        }));
    }
    ~sWorker() { task->StopThread(); }
    std::shared_ptr<CTask> task;
};

void Pixels(benchmark::State& state, size_t pixels)
{
    // A rate counter is divided by the elapsed time, which is wall time here because the
    // benchmarks ask for UseRealTime. Ten iterations give 652.8, and over 2 seconds that shows as
    // 326.4 MP/s.
    state.counters["MP/s"] =
        benchmark::Counter(double(pixels) * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
}

void BM_Memcpy(benchmark::State& state)
{
    sCapture& c = Capture();
    for (auto _ : state) {
        std::memcpy(c.buffer.data(), c.incoming.data(), kIncoming * sizeof(uint16_t));
        benchmark::DoNotOptimize(c.buffer.data());
    }
    // The copy moves the extra columns too, but the rate counts image pixels only, as in
    // BM_CorrectImage, so the two rates compare directly.
    Pixels(state, kPixels);
}
BENCHMARK(BM_Memcpy)->Name("memcpy")->Unit(benchmark::kMillisecond)->UseRealTime();

// arg 1: with the worker.
void BM_CorrectImage(benchmark::State& state)
{
    sCapture& c = Capture();
    auto engine = Engine();
    // Declared after the engine and therefore destroyed before it, so the worker is told to stop
    // while the engine still exists.
    std::unique_ptr<sWorker> worker;
    if (state.range(0) != 0) {
        worker = std::make_unique<sWorker>();
        CTask* tasks[1] = {worker->task.get()};
        engine->SetWorkerTask(worker.get(), tasks, 1);
    }
    engine->SetTimingHook([] {
        return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count());
    });
    for (auto _ : state) {
        int32_t result = 0;
        // One image takes 125 calls, the last with the remaining 398,848 pixels. The flag at == 0
        // is true only for the first block, which marks the start of a new image in each
        // iteration.
        for (size_t at = 0; at < kIncoming; at += kBlock) {
            result = engine->CorrectImage(c.incoming.data() + at, std::min(kBlock, kIncoming - at), kLineWidth,
                                          kWidth, at == 0, c.buffer.data(), c.buffer.size(), true);
        }
        // Each call overwrites the result, so this looks at the last block's alone, which must
        // report all 8160 lines.
        if (result != kHeight)
            state.SkipWithError("the image did not complete");
    }
    Pixels(state, kPixels);
    // Where the calling thread's time went, in milliseconds an image.
    const double n = double(state.iterations()) * 1e6;
    // The hook counts nanoseconds, so dividing by iterations times 1e6 gives milliseconds an
    // image: a sum of 2.5e9 over 10 iterations is 250.
    state.counters["perPixel_ms"] = double(engine->GetTimeSums()[1]) / n;
    state.counters["passes_ms"] = double(engine->GetTimeSums()[2]) / n;
    state.counters["wait_ms"] = double(engine->GetTimeSums()[3]) / n;
}
BENCHMARK(BM_CorrectImage)->Name("CorrectImage")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A copy of the frame a kernel reads into the buffer the diffusion writes: the same bytes
// from and to the same places as the kernel, registered just before it so that both see
// the machine alike.
void MemcpyFrame(benchmark::State& state, const std::vector<uint16_t>& frame)
{
    sCapture& c = Capture();
    for (auto _ : state) {
        std::memcpy(c.buffer.data(), frame.data(), kPixels * sizeof(uint16_t));
        benchmark::DoNotOptimize(c.buffer.data());
    }
    Pixels(state, kPixels);
}

void BM_MemcpyPlain(benchmark::State& state) { MemcpyFrame(state, Capture().plain); }
BENCHMARK(BM_MemcpyPlain)->Name("memcpy_plain")->Unit(benchmark::kMillisecond)->UseRealTime();

// arg 1: the SSE4.1 kernel.
void BM_Diffusion(benchmark::State& state)
{
    sCapture& c = Capture();
    const bool simd = state.range(0) != 0;
    // Running the kernel on a processor without SSE4.1 would fault. A skipped run is left out of
    // the reporter's times, so main then prints no ratio that needs it.
    if (simd && !DiffusionSimdAvailable()) {
        state.SkipWithError("no SSE4.1");
        return;
    }
    sDiffusionWeights w;
    w.evenUp = -300;
    w.evenDown = -250;
    w.oddUp = -200;
    w.oddDown = -350;
    w.evenHorizontal = -100;
    w.oddHorizontal = -120;
    // 8192 is 2 to the power 13, and 13 is also the number handed to both kernels; change the two
    // with care.
    w.evenCentre = w.oddCentre = 8192;
    for (auto _ : state) {
        // A kernel call reads the lines above and below, so the first and last lines are left out:
        // 8158 of 8160 are processed, though the rate counts them all.
        for (int32_t y = 1; y + 1 < kHeight; ++y) {
            const uint16_t* line = c.plain.data() + size_t(y) * kWidth;
            uint16_t* out = c.buffer.data() + size_t(y) * kWidth;
            if (simd)
                CorrectDiffusionLineSimd(out, line - kWidth, line, line + kWidth, kWidth, w, 13, nullptr, 0, false,
                                         true);
            else
                CorrectDiffusionLine(out, line - kWidth, line, line + kWidth, kWidth, w, 13, nullptr, 0);
        }
        benchmark::DoNotOptimize(c.buffer.data());
    }
    Pixels(state, kPixels);
}
// Benchmarks run in the order registered, so listing 1 first puts the SSE4.1 run right after the
// memcpy it is compared with.
BENCHMARK(BM_Diffusion)->Name("Diffusion")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemcpyBlack(benchmark::State& state) { MemcpyFrame(state, Capture().blackFrame); }
BENCHMARK(BM_MemcpyBlack)->Name("memcpy_black")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BlackValues(benchmark::State& state)
{
    sCapture& c = Capture();
    // Engine() has already built the list once outside the timed loop, so the loop measures
    // rebuilding it.
    auto engine = Engine();
    for (auto _ : state) {
        engine->BuildBlackValueList(c.blackFrame.data(), 1000);
        if (engine->GetBlackValueIndexCount() == 0)
            state.SkipWithError("no list");
    }
    Pixels(state, kPixels);
}
BENCHMARK(BM_BlackValues)->Name("BuildBlackValueList")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LibRaw(benchmark::State& state)
{
    sCapture& c = Capture();
    std::vector<lgtest::detail::sDngEntry> entries = lgtest::detail::DngEntries(kWidth, kHeight, {1, 4, 0, 0});
    // Tag 259 is the TIFF compression; the little-endian value 1 means uncompressed, which keeps
    // decoding out of the comparison.
    for (auto& e : entries) {
        if (e.tag == 259)
            e.data = {1, 0};
    }
    entries.push_back({50707, 1, 4, {1, 4, 0, 0}});
    // Rows per strip equals the image height, so the single strip written below holds the whole
    // image.
    lgtest::detail::sDngEntry rows{278, 4, 1, {}};
    lgtest::detail::Put32(rows.data, kHeight);
    entries.push_back(rows);
    lgtest::detail::sDngEntry black{50714, 3, 1, {}};
    lgtest::detail::Put16(black.data, 200);
    entries.push_back(black);
    std::vector<uint8_t> strip(kPixels * 2);
    std::memcpy(strip.data(), c.plain.data(), strip.size());
    std::vector<uint8_t> dng = lgtest::detail::WriteDng(entries, 273, 279, {strip});
    for (auto _ : state) {
        // A new object for each iteration, so the time includes opening the file and releasing
        // LibRaw's memory. LibRaw reads from the given buffer without taking it over, so dng has
        // to outlive the object.
        auto raw = std::make_unique<LibRaw>();
        int code = raw->open_buffer(dng.data(), dng.size());
        // Each step runs only if the one before succeeded, so code keeps the first failure for the
        // message.
        if (code == LIBRAW_SUCCESS)
            code = raw->unpack();
        if (code == LIBRAW_SUCCESS)
            code = raw->raw2image_ex(1);  // with the black subtracted inline
        if (code != LIBRAW_SUCCESS) {
            state.SkipWithError(libraw_strerror(code));
            break;
        }
        benchmark::DoNotOptimize(raw->imgdata.rawdata.raw_image);
    }
    Pixels(state, kPixels);
}
BENCHMARK(BM_LibRaw)->Name("LibRaw_unpack+black")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& t = reporter.times;
    const auto ratio = [&](const std::string& a, const std::string& b, const char* limit) {
        // A filter on the command line or a skipped run can leave a name out. Without the check,
        // operator[] would insert a zero for it and the ratio would be meaningless.
        if (t.count(a) != 0 && t.count(b) != 0)
            std::printf("%-40s / %-34s = %.2f (%s)\n", a.c_str(), b.c_str(), t[a] / t[b], limit);
    };
    // The keys must match the registered names exactly: Arg adds "/1" and UseRealTime adds
    // "/real_time".
    const std::string memcpyTime = "memcpy/real_time";
    const std::string worker = "CorrectImage/1/real_time";
    if (t.count(worker) != 0) {
        // The seconds per image at the link rate against the seconds per image measured.
        const double linkSeconds = double(kPixels) / kLinkRate;
        // The benchmark reports milliseconds, the link time is in seconds. The link needs 65.28 /
        // 200 = 0.3264 s an image, so a measured 250 ms prints 1.31: the correction keeps ahead of
        // the camera.
        const double measured = t[worker] / 1e3;
        std::printf("%-40s / %-34s = %.2f (above 1)\n", "link time", worker.c_str(), linkSeconds / measured);
    }
    // The first name is the numerator: 400 ms without the worker against 250 with it prints 1.60.
    // The limits are only printed as text; the exit code doesn't depend on them.
    ratio("CorrectImage/0/real_time", worker, "the worker's gain");
    ratio(worker, memcpyTime, "beside memcpy");
    ratio("Diffusion/0/real_time", "Diffusion/1/real_time", "at least 3");
    ratio("Diffusion/1/real_time", "memcpy_plain/real_time", "limit 3");
    ratio("BuildBlackValueList/real_time", "memcpy_black/real_time", "limit 3");
    ratio("LibRaw_unpack+black/real_time", memcpyTime, "beside memcpy");
    ratio(worker, "LibRaw_unpack+black/real_time", "beside LibRaw");
    benchmark::Shutdown();
    return 0;
}
