// Reading a large raw file through the read-only stream kind, against a memcpy from memory
// (the best a live mapping could do once the pages are cached).
#include "core/foundation/FileReference.h"
#include "core/foundation/StreamMacMemoryMapped.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Both chunk sizes below divide this 64 MiB evenly, so a pass covers the whole file and the byte
// counts reported are exact.
constexpr size_t kFileSize = 64 << 20;

const std::string& TestFile()
{
    // The static initializer runs on the first call only, so later calls reuse the same file.
    static const std::string path = [] {
        std::string p = "/tmp/lg-bench-XXXXXX";
        // mkstemp overwrites the six X characters in place, hence the writable string.
        int fd = mkstemp(p.data());
        std::vector<char> block(1 << 20, 'r');
        for (size_t done = 0; done < kFileSize; done += block.size())
            if (write(fd, block.data(), block.size()) < 0)
                break;
        close(fd);
        return p;
    }();
    return path;
}

void BM_MemcpyBaseline(benchmark::State& state)
{
    std::vector<char> source(kFileSize, 'r'), chunk(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        for (size_t at = 0; at + chunk.size() <= kFileSize; at += chunk.size())
            std::memcpy(chunk.data(), source.data() + at, chunk.size());
        benchmark::DoNotOptimize(chunk.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
// Per pass, 4-byte chunks take 16,777,216 copies and 65536-byte chunks 1,024, which sets per-call
// cost against bulk throughput.
BENCHMARK(BM_MemcpyBaseline)->Arg(4)->Arg(65536);

void BM_ReadOnlyStream(benchmark::State& state)
{
    // Constructed before the timed loop, so neither creating the file nor setting up the stream is
    // measured.
    CStreamMacMemoryMapped stream(CFileSpec(TestFile().c_str(), CFileSpec::kReadOnly));
    std::vector<char> chunk(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // Each pass reads to the end, so the next one must rewind first.
        stream.SetPosition(0);
        for (size_t at = 0; at + chunk.size() <= kFileSize; at += chunk.size())
            stream.ReadBytes(chunk.data(), chunk.size());
        benchmark::DoNotOptimize(chunk.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_ReadOnlyStream)->Arg(4)->Arg(65536);

}  // namespace
