// The crop chain of the camera image. LoadRawFromImageFile of a 4096 x 4096 crop of an
// uncompressed 3FR whose raw data the file object already holds in memory, each iteration
// beside a memcpy of the crop's bytes ("ratio_memcpy": ours over memcpy; the target is 2 or
// less), and beside the same memcpy into a newly allocated heap block
// ("ratio_memcpy_new_block"), since every read hands back a buffer of its own and pays for
// its first touch. Building the single-shot raw chain and the RGB chain of one tile with
// every stage constructor registered ("ratio_limit": the mean build time over the 50 us
// limit).

#include "core/foundation/FileReference.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/TaskManagerMac.h"
#include "core/rawimage/RawImageFile.h"
#include "core/records/ImageCorrection.h"
#include "core/records/RawDescription.h"
#include "platform/runloop/RunLoop.h"
#include "processing/core/CameraImage.h"
#include "processing/core/ImageFilter.h"
#include "processing/core/ImageProcessor.h"
#include "processing/core/ProcessParams.h"
#include "processing/core/StageTable.h"
#include "tests/rawfile/CaptureFixture.h"

#include "BenchCapture.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kSide = 4400;
constexpr int kCrop = 4096;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

const std::string& Capture()
{
    static std::string path;
    if (!path.empty())
        return path;
    std::vector<uint16_t> raw(size_t(kSide) * kSide);
    for (size_t i = 0; i < raw.size(); ++i)
        raw[i] = uint16_t((i * 2654435761u >> 18) & 0x3FFF);
    CaptureTest::sCapture c;
    c.width = kSide;
    c.height = kSide;
    auto h = CaptureTest::MakeCapture(c, raw);
    h->SetIntegerTag(kMakerNoteIfd, 17, 13, TiffTags::kTypeShort);  // a 16-bit sensor: no shift
    std::string target = lgbench::TargetPath("lg-bench-crop.3fr");
    auto out = CaptureTest::NewFile(target, false);
    if (h->WriteAllButTo(*out, nullptr, false, false, 10240, false, false))
        path = target;
    return path;
}

void BM_LoadRawCrop(benchmark::State& state)
{
    InitStreamFactory();
    const std::string& path = Capture();
    if (path.empty()) {
        state.SkipWithError("the capture cannot be written");
        return;
    }
    CRawImageFile file(CFileSpec(path.c_str(), CFileSpec::kReadOnly), false);
    sRawDescription description;
    description.rawCrop = CXRect(0, 0, kSide, kSide);
    description.rawDimensions = CXPoint(kSide, kSide);
    CRunLoop loop;
    CTaskManagerMac manager(&loop);
    CCameraImage image;
    image.SetTaskManager(&manager);
    const CXRect crop(100, 100, 100 + kCrop, 100 + kCrop);
    {
        // The first read brings the raw data into the file object; the iterations copy from it.
        sCropDescr warm;
        warm.fCrop = crop;
        if (!image.LoadRawFromImageFile(&file, &description, warm, nullptr, nullptr, nullptr, 0, false)) {
            state.SkipWithError("the crop cannot be read");
            return;
        }
    }
    const size_t bytes = size_t(kCrop) * kCrop * 2;
    std::vector<uint8_t> from(bytes, 1), to(bytes);
    double ours = 0, plain = 0, fresh = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        auto tf = Clock::now();
        // The same copy into a block allocated for it from the heap, as every crop read gets a
        // block of its own; the block is freed after the clock stops, as the crop's is.
        std::unique_ptr<uint8_t[]> block(new uint8_t[bytes]);
        std::memcpy(block.get(), from.data(), bytes);
        benchmark::DoNotOptimize(block.get());
        fresh += Seconds(tf, Clock::now());
        block.reset();
        auto t1 = Clock::now();
        sCropDescr read;
        read.fCrop = crop;
        bool ok = image.LoadRawFromImageFile(&file, &description, read, nullptr, nullptr, nullptr, 0, false);
        benchmark::DoNotOptimize(read.fBuffer);
        auto t2 = Clock::now();
        if (!ok) {
            state.SkipWithError("the crop cannot be read");
            break;
        }
        plain += Seconds(t0, tf);
        ours += Seconds(t1, t2);
        state.SetIterationTime(Seconds(t1, t2));
    }
    if (plain > 0) {
        const double n = double(state.iterations());
        state.counters["memcpy_ms"] = plain / n * 1000;
        state.counters["ratio_memcpy"] = ours / plain;
        state.counters["ratio_memcpy_new_block"] = ours / fresh;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_LoadRawCrop)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

class CBenchStage : public CImageFilter {
public:
    CBenchStage(const sStageClass& c, const CStageArgs& args) : CImageFilter(c.stageName, c.weight, args.fProgress)
    {
    }
};

void BM_BuildChains(benchmark::State& state)
{
    for (const sStageClass& c : GetStageClasses())
        RegisterStageConstructor(c.className, [c](const CStageArgs& args) { return std::make_shared<CBenchStage>(c, args); });
    auto description = std::make_shared<sRawDescription>();
    description->rawCrop = CXRect(0, 0, 11600, 8700);
    description->rawDimensions = CXPoint(11600, 8700);
    description->ccdType = 13;
    CImageCorrection correction;
    correction.USMAmount = 50;
    CCameraImage image;
    double total = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        sProcessParams params;
        params.fCrop = CXRect(0, 0, 512, 512);
        params.fExposureFactor = 1.5;
        CImageProcessor processor;
        CVector3 gains(2, 1, 1.5);
        int32_t clip = 0xFFFF;
        image.AddRawFilters(processor, description, params, &correction, gains, clip, CXPoint(1000, 750), nullptr);
        image.AddRGBFilters(processor, description, params, &correction, clip, nullptr, false, false,
                            CXPoint(1000, 750), nullptr, nullptr);
        benchmark::DoNotOptimize(processor.GetLastFilter().get());
        auto t1 = Clock::now();
        total += Seconds(t0, t1);
    }
    if (state.iterations() > 0)
        state.counters["ratio_limit"] = total / double(state.iterations()) / 50e-6;
    ClearStageConstructors();
}
BENCHMARK(BM_BuildChains)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
