// Writing the stored previews of a raw file through the raw file object: the 8-bit preview of
// 2000 x 1333 with its thumbnail, and the 16-bit preview of the same size, each beside a plain
// write of the same bytes into a file of the same folder (open, pwrite, close) in the same
// run. The promise: within 2x of the plain write. Each is also set beside the plain write
// followed by an fsync, since the directory's flush syncs the file when it has changed (see
// the ratios in main for which figure is like for like).
//
// The file (the oldest layout: one directory with the raw samples) is written once into
// $TMPDIR and removed at the end. The thumbnail's resizer belongs to a later layer; a plain
// box filter stands in for it here, as a registered resizer would.

#include "RatioReporter.h"
#include "bench/BenchCapture.h"
#include "tests/rawimage/RawImageFileFixture.h"
#include "core/foundation/StreamFactory.h"
#include "core/rawimage/RawImageFile.h"
#include "core/rawimage/RawImagePreviewServices.h"
#include "core/records/RawCaptureInfo.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int32_t kWidth = 2000;
constexpr int32_t kHeight = 1333;

// A box filter line by line: the source lines of a target row summed into one line, then the
// columns of that line. The column bounds are worked out once, and the sums (at most a few
// dozen samples of 16 bits) are divided in 32 bits.
class BoxLineResizer : public CPreviewLineResizer {
public:
    BoxLineResizer(int32_t width, int32_t height, int32_t targetWidth, int32_t targetHeight, uint16_t* destination)
        : height_(height), targetWidth_(targetWidth), targetHeight_(targetHeight), destination_(destination),
          sum_(size_t(width) * 3, 0), columns_(size_t(targetWidth) + 1)
    {
        for (int32_t x = 0; x < targetWidth; ++x) {
            const int64_t x0 = int64_t(x) * width / targetWidth;
            columns_[size_t(x)] = {uint32_t(x0), uint32_t(std::max(x0 + 1, int64_t(x + 1) * width / targetWidth))};
        }
        NextRowEnd();
    }
    bool ProcessLine(const uint16_t* line) override
    {
        uint32_t* sum = sum_.data();
        for (size_t i = 0; i < sum_.size(); ++i)
            sum[i] += line[i];
        ++row_;
        ++rows_;
        if (row_ < rowEnd_)
            return true;
        uint16_t* to = destination_ + int64_t(y_) * targetWidth_ * 3;
        for (int32_t x = 0; x < targetWidth_; ++x) {
            const auto [x0, x1] = columns_[size_t(x)];
            uint32_t s[3] = {0, 0, 0};
            for (uint32_t sx = x0; sx < x1; ++sx)
                for (int c = 0; c < 3; ++c)
                    s[c] += sum[size_t(sx) * 3 + c];
            const uint32_t n = uint32_t(rows_) * (x1 - x0);
            for (int c = 0; c < 3; ++c)
                to[x * 3 + c] = uint16_t(s[c] / n);
        }
        std::fill(sum_.begin(), sum_.end(), 0u);
        rows_ = 0;
        ++y_;
        NextRowEnd();
        return true;
    }

private:
    void NextRowEnd()
    {
        rowEnd_ = std::max<int64_t>(int64_t(y_ + 1) * height_ / targetHeight_, int64_t(y_) * height_ / targetHeight_ + 1);
    }

    int32_t height_, targetWidth_, targetHeight_;
    uint16_t* destination_;
    std::vector<uint32_t> sum_;
    std::vector<std::pair<uint32_t, uint32_t>> columns_;
    int32_t row_ = 0, rows_ = 0, y_ = 0;
    int64_t rowEnd_ = 0;
};

class BoxResizer : public CPreviewResizeService {
public:
    std::unique_ptr<CPreviewLineResizer> NewResizer(int32_t width, int32_t height, int32_t targetWidth,
                                                    int32_t targetHeight, uint16_t* destination) const override
    {
        return std::make_unique<BoxLineResizer>(width, height, targetWidth, targetHeight, destination);
    }
};

std::string FilePath()
{
    return lgbench::TargetPath("lg_preview_write_bench.3fr");
}

std::string PlainPath()
{
    return lgbench::TargetPath("lg_preview_write_bench.plain");
}

const std::vector<uint16_t>& Preview()
{
    static const std::vector<uint16_t> rgb = [] {
        std::vector<uint16_t> v(size_t(kWidth) * kHeight * 3);
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = uint16_t((i * 2654435761u >> 7) & 0x3FFF);
        return v;
    }();
    return rgb;
}

bool EnsureFile()
{
    static const bool written = [] {
        InitStreamFactory();
        SetPreviewResizeService(std::make_shared<BoxResizer>());
        CRawCaptureInfo info;
        info.SetFromRawVideoFrame(99, 13, 0, 100, 100, 0, 0, 40, 30, CXRect(2, 2, 38, 28));
        if (!RawImageTest::WriteOldLayoutFile(FilePath(), info, std::vector<uint16_t>(40 * 30, 0x1010)))
            return false;
        // The first writes make the second and third directories; the runs then rewrite them.
        CRawImageFile file(CFileSpec(FilePath().c_str(), CFileSpec::kReadOnly), false);
        return file.WritePreviewImage(false, Preview().data(), kWidth, kHeight, false, nullptr) == 0 &&
               file.WritePreviewImage(true, Preview().data(), kWidth, kHeight, false, nullptr) == 0;
    }();
    return written;
}

// Arg 0: the 8-bit preview and thumbnail; 1: the 16-bit preview.
void WritePreview(benchmark::State& state)
{
    if (!EnsureFile()) {
        state.SkipWithError("file not written");
        return;
    }
    const bool ungained = state.range(0) == 1;
    CRawImageFile file(CFileSpec(FilePath().c_str(), CFileSpec::kReadOnly), false);
    for (auto _ : state) {
        if (file.WritePreviewImage(ungained, Preview().data(), kWidth, kHeight, false, nullptr) != 0)
            state.SkipWithError("preview not written");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kWidth) * kHeight * (ungained ? 6 : 3));
}
BENCHMARK(WritePreview)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The stand-in resizer alone, so that its share of the 8-bit write can be told apart.
void ThumbnailResize(benchmark::State& state)
{
    BoxResizer service;
    std::vector<uint16_t> small(size_t(300) * 199 * 3);
    for (auto _ : state) {
        std::unique_ptr<CPreviewLineResizer> resizer = service.NewResizer(kWidth, kHeight, 300, 199, small.data());
        for (int32_t y = 0; y < kHeight; ++y)
            resizer->ProcessLine(Preview().data() + size_t(y) * kWidth * 3);
        benchmark::DoNotOptimize(small.data());
    }
}
BENCHMARK(ThumbnailResize)->Unit(benchmark::kMillisecond);

// The baseline: open a file, pwrite the bytes the preview takes (with the thumbnail's for the
// 8-bit one), close it; arg 2 and 3 as 0 and 1 with an fsync before the close, as the
// directory's flush makes when it has changed.
void PlainWrite(benchmark::State& state)
{
    const bool ungained = (state.range(0) & 1) == 1;
    const bool sync = state.range(0) >= 2;
    const size_t bytes = size_t(kWidth) * kHeight * (ungained ? 6 : 3) + (ungained ? 0 : 300 * 199 * 3 + 6);
    std::vector<uint8_t> data(bytes, 0x5A);
    for (auto _ : state) {
        const int fd = open(PlainPath().c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd < 0) {
            state.SkipWithError("plain file not opened");
            return;
        }
        for (size_t done = 0; done < bytes;) {
            const ssize_t n = pwrite(fd, data.data() + done, bytes - done, off_t(done));
            if (n <= 0)
                break;
            done += size_t(n);
        }
        if (sync)
            fsync(fd);
        close(fd);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kWidth) * kHeight * (ungained ? 6 : 3));
}
BENCHMARK(PlainWrite)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The 8-bit write ends with the directory's flush, which syncs the file (the thumbnail's
    // tag is placed anew each time): its like-for-like figure is the plain write with fsync.
    // The 16-bit write rewrites its strip in place and leaves the directory as it was, so
    // nothing is flushed or synced: its like-for-like figure is the plain write without.
    reporter.PrintRatio("WritePreview/0", "PlainWrite/0", "8-bit preview and thumbnail / plain write, no fsync; limit 2x");
    reporter.PrintRatio("WritePreview/0", "PlainWrite/2", "8-bit preview and thumbnail / plain write with fsync, like for like; limit 2x");
    reporter.PrintRatio("WritePreview/1", "PlainWrite/1", "16-bit preview / plain write, no fsync, like for like; limit 2x");
    reporter.PrintRatio("WritePreview/1", "PlainWrite/3", "16-bit preview / plain write with fsync (the 16-bit write syncs nothing)");
    SetPreviewResizeService(nullptr);
    unlink(FilePath().c_str());
    unlink(PlainPath().c_str());
    benchmark::Shutdown();
    return 0;
}
