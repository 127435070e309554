// Reading track 0 of a raw video container of 100 000 extents frame by frame, against a plain
// read of the same bytes straight from the container stream at the extents' offsets, in the
// same run; the track must stay within 1.1 times the plain read. Frames of 1 KiB alternate
// with 128-byte extents of track 1, so the frames are not contiguous. Both stream kinds are
// measured: the buffered read-only kind that the factory gives local files, and the plain
// file kind. The container is written once into $TMPDIR and removed at the end.

#include "core/foundation/FileReference.h"
#include "core/foundation/StreamMacMemoryMapped.h"
#include "core/foundation/StreamUnixFileBased.h"
#include "core/rawfile/StreamContainerTrack.h"

#include "RatioReporter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kFrames = 100000;
constexpr uint64_t kFrameSize = 1024;
constexpr uint64_t kOtherSize = 128;

std::string ContainerPath()
{
    const char* folder = std::getenv("TMPDIR");
    return std::string(folder != nullptr ? folder : "/tmp") + "/lg_container_bench.3FV";
}

void Put(std::vector<char>& b, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        b.push_back(static_cast<char>(v >> (8 * i)));
}

// The frames' file offsets; the container is written on first use.
const std::vector<uint64_t>& FrameOffsets()
{
    static const std::vector<uint64_t> offsets = [] {
        std::vector<uint64_t> frames;
        std::vector<char> table;
        std::ofstream out(ContainerPath(), std::ios::binary);
        std::vector<char> frame(kFrameSize), other(kOtherSize, 'm');
        uint64_t at = 0;
        for (uint64_t i = 0; i < kFrames; ++i) {
            for (uint64_t k = 0; k < kFrameSize; ++k)
                frame[k] = static_cast<char>(i + k);
            out.write(frame.data(), kFrameSize);
            frames.push_back(at);
            Put(table, at, 8);
            Put(table, kFrameSize, 8);
            Put(table, 0, 4);
            at += kFrameSize;
            out.write(other.data(), kOtherSize);
            Put(table, at, 8);
            Put(table, kOtherSize, 8);
            Put(table, 1, 4);
            at += kOtherSize;
        }
        out.write(table.data(), static_cast<std::streamsize>(table.size()));
        std::vector<char> tail;
        Put(tail, 1, 4);
        Put(tail, 2 * kFrames, 8);
        Put(tail, at, 8);
        Put(tail, 0, 8);
        Put(tail, kFrames * kFrameSize, 8);
        Put(tail, kFrames * kOtherSize, 8);
        Put(tail, 0, 8);
        Put(tail, uint32_t(kFrames), 4);
        Put(tail, 512, 4);
        out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
        return frames;
    }();
    return offsets;
}

std::shared_ptr<CStream> OpenContainer(bool buffered)
{
    CFileSpec spec(ContainerPath().c_str(), CFileSpec::kReadOnly);
    if (buffered)
        return std::make_shared<CStreamMacMemoryMapped>(spec);
    return std::make_shared<CStreamUnixFileBased>(spec);
}

void TrackFrameByFrame(benchmark::State& state)
{
    FrameOffsets();
    auto container = OpenContainer(state.range(0) != 0);
    auto track = CStreamContainerTrack::Open(container, 0);
    if (!track) {
        state.SkipWithError("track 0 does not open");
        return;
    }
    std::vector<char> frame(kFrameSize);
    for (auto _ : state) {
        for (uint64_t i = 0; i < kFrames; ++i) {
            track->SetPosition(i * kFrameSize);
            track->ReadBytes(frame.data(), kFrameSize);
            benchmark::DoNotOptimize(frame.data());
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kFrames * kFrameSize));
}
BENCHMARK(TrackFrameByFrame)->ArgName("buffered")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void PlainFrameByFrame(benchmark::State& state)
{
    const std::vector<uint64_t>& offsets = FrameOffsets();
    auto container = OpenContainer(state.range(0) != 0);
    std::vector<char> frame(kFrameSize);
    for (auto _ : state) {
        for (uint64_t i = 0; i < kFrames; ++i) {
            container->SetPosition(offsets[i]);
            container->ReadBytes(frame.data(), kFrameSize);
            benchmark::DoNotOptimize(frame.data());
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kFrames * kFrameSize));
}
BENCHMARK(PlainFrameByFrame)->ArgName("buffered")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* kind : {"buffered:1", "buffered:0"}) {
        auto track = reporter.times.find(std::string("TrackFrameByFrame/") + kind);
        auto plain = reporter.times.find(std::string("PlainFrameByFrame/") + kind);
        if (track != reporter.times.end() && plain != reporter.times.end() && plain->second > 0)
            std::printf("track / plain read, %s: %.3f (limit 1.1)\n", kind, track->second / plain->second);
    }
    benchmark::Shutdown();
    std::remove(ContainerPath().c_str());
    return 0;
}
