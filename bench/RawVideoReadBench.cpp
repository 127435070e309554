// ReadFrame of a 3840 × 2160 raw video recording beside, in the same run, a positioned read
// of the frame's bytes from the file plus the codec's decode of them in memory: the file
// object may cost at most 1.1 times that. The recording (four frames of 6-bit codes) is
// written once by the tests' recording writer into $TMPDIR.

#include "BenchCapture.h"
#include "RatioReporter.h"

#include "camera/device/RawImageInterpreter.h"
#include "camera/device/RawVideoCodec.h"
#include "core/foundation/StreamFactory.h"
#include "core/rawfile/RawVideoFile.h"
#include "rawfile/RawVideoRecording.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

using namespace RawVideoTest;

// Measures what the file object adds to reading and decoding a frame. The first Setup() call
// writes the recording, finds where its frames start and makes both the CRawVideoFile and a bare
// decoder. ReadFrame goes through the former, PositionedReadAndDecode through its own descriptor
// and the latter; both step through the same frames in the same order and decode into the same
// buffer. main divides the two times and prints the result without failing on it.
struct sSetup {
    sRecording recording;
    std::string path = lgbench::TargetPath("lg-raw-video-bench.3fv");
    uint64_t frameBytes = 0;
    uint64_t frameOffset = 0;
    std::unique_ptr<CRawVideoFile> file;
    std::unique_ptr<CameraDevice::IRawVideoFrameDecoder> decoder;
    std::vector<uint16_t> out;

    sSetup()
    {
        InitStreamFactory();
        CameraDevice::RegisterRawImageInterpreter();
        CameraDevice::RegisterRawVideoCodec();
        recording.width = 3840;
        recording.height = 2160;
        recording.crop[0] = 16;
        recording.crop[1] = 8;
        // The last two entries are a size, not an edge: 16 + 3808 = 3824 leaves 16 columns at the
        // right, and 8 + 2144 = 2152 leaves 8 rows at the bottom.
        recording.crop[2] = 3840 - 32;
        recording.crop[3] = 2160 - 16;
        recording.frames = 4;
        Bytes frames;
        // Besides the whole file's bytes, this yields the length of one coded frame and the
        // frames' bytes alone, which serve to locate them below.
        const Bytes bytes = Recording(recording, &frameBytes, &frames);
        WriteBytes(path, bytes);
        // The frames come before the movie, the table of three extents and the tail.
        frameOffset = bytes.size() - 60 - 3 * 20 - recording.movie.size() - frames.size();
        // The bytes are checked against the known frames; on a mismatch 0 stands for "not found",
        // and PositionedReadAndDecode then refuses to run.
        if (std::memcmp(bytes.data() + frameOffset, frames.data(), frames.size()) != 0)
            frameOffset = 0;
        // The file must already be written when it is opened.
        file = std::make_unique<CRawVideoFile>(CFileSpec(path.c_str(), CFileSpec::kReadOnly));
        decoder = Decoder(recording);
        out.resize(size_t(recording.width) * size_t(recording.height));
    }
    // Runs at program exit, as the only instance is static. The name goes while the file member is
    // still open, which Unix allows.
    ~sSetup() { unlink(path.c_str()); }
};

sSetup& Setup()
{
    static sSetup setup;
    return setup;
}

void ReadFrame(benchmark::State& state)
{
    sSetup& s = Setup();
    if (!s.file->IsOpen()) {
        state.SkipWithError("the recording did not open");
        return;
    }
    int32_t index = 0;
    for (auto _ : state) {
        if (s.file->ReadFrame(s.out.data(), index) != 0)
            state.SkipWithError("ReadFrame failed");
        // Cycles 0, 1, 2, 3, 0 over the four frames.
        index = (index + 1) % s.recording.frames;
        benchmark::DoNotOptimize(s.out.data());
        benchmark::ClobberMemory();
    }
}

void PositionedReadAndDecode(benchmark::State& state)
{
    sSetup& s = Setup();
    if (s.frameOffset == 0) {
        state.SkipWithError("the frames were not found in the recording");
        return;
    }
    const int fd = open(s.path.c_str(), O_RDONLY | O_CLOEXEC);
    // Allocated once before the loop, so the timing holds no allocation.
    std::vector<uint8_t> coded(s.frameBytes);
    const double gains[3] = {1.0, 1.5, 2.0};
    int32_t index = 0;
    for (auto _ : state) {
        // Frames lie end to end: frame 2 starts at frameOffset + 2 * frameBytes.
        const off_t at = off_t(s.frameOffset + uint64_t(index) * s.frameBytes);
        // A failed or short read stops the condition there, so stale bytes are never decoded.
        if (pread(fd, coded.data(), coded.size(), at) != ssize_t(coded.size()) ||
            !s.decoder->Decode(s.out.data(), coded.data(), coded.size(), s.recording.width, s.recording.height, true,
                               gains))
            state.SkipWithError("the frame did not read or decode");
        index = (index + 1) % s.recording.frames;
        benchmark::DoNotOptimize(s.out.data());
        benchmark::ClobberMemory();
    }
    close(fd);
}

BENCHMARK(ReadFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(PositionedReadAndDecode)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto file = reporter.times.find("ReadFrame");
    const auto peer = reporter.times.find("PositionedReadAndDecode");
    // For example, 10.5 ms against 10 ms prints 1.050, within the limit.
    if (file != reporter.times.end() && peer != reporter.times.end() && peer->second > 0)
        std::printf("ReadFrame / positioned read and decode: %.3f (at most 1.1)\n", file->second / peer->second);
    benchmark::Shutdown();
    return 0;
}
