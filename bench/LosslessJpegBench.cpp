// Decode and encode throughput of the lossless JPEG codec on a synthetic 100-megapixel,
// 16-bit, camera-like image (smooth gradients plus noise), beside a memcpy of the samples
// and LibRaw decoding the same image as a standard predictor-1 stream wrapped in a DNG.
// The DNG encoder codes the image as the DNG export's strip (2W x H/2, predictor 6), and
// LibRaw decodes that DNG in the same run: "vs_libraw" is LibRaw's decode time over ours
// to encode. Throughput counts the 16-bit samples produced or consumed.
#include "core/codecs/LosslessJpegEncoder.h"
#include "core/codecs/LosslessJpegReader.h"
#include "core/codecs/LosslessJpegWriter.h"
#include "support/LosslessJpegReference.h"
#include "support/MiniDng.h"

#include <benchmark/benchmark.h>
#include <libraw/libraw.h>

#include <chrono>
#include <cstring>
#include <vector>

namespace {

// Both sides are even, which the DNG strip needs: 2 * 11608 by 8708 / 2 is 23216 x 4354, again
// exactly 101,082,464 samples.
constexpr uint16_t kWidth = 11608;
constexpr uint16_t kHeight = 8708;
constexpr size_t kSamples = static_cast<size_t>(kWidth) * kHeight;
constexpr int64_t kBytes = static_cast<int64_t>(kSamples) * 2;

// Smooth gradients with noise of a few counts, and colour planes a few percent apart as
// in a CFA frame.
const std::vector<uint16_t>& Image()
{
    // Built once and shared by every benchmark, and also the reference that decoded samples are
    // compared with.
    static const std::vector<uint16_t> image = [] {
        std::vector<uint16_t> v(kSamples);
        // A fixed start value makes the noise the same in every run. It must not be zero, because
        // the shifts and XORs below would then yield zero for ever.
        uint64_t state = 0x9E3779B97F4A7C15ull;
        for (size_t y = 0; y < kHeight; ++y)
            for (size_t x = 0; x < kWidth; ++x) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                // The mean of three random bytes less 127 lies between -127 and 128 and gathers
                // around the middle. After the division by 4 below, -31 to 32 is left.
                int noise = static_cast<int>((state & 0xFF) + ((state >> 8) & 0xFF) + ((state >> 16) & 0xFF)) / 3 - 127;
                int level = 2000 + static_cast<int>(24000 * x / kWidth + 16000 * y / kHeight);
                // Two diagonal positions of each 2 x 2 cell keep the full level and the other two
                // get 97 percent: a level of 10000 becomes 10000 or 9700. Direct neighbours thus
                // differ more than samples two apart. The results stay between 1909 and about
                // 42000, so the cast to 16 bits loses nothing.
                level = level * (((x & 1) + (y & 1)) == 1 ? 100 : 97) / 100 + noise / 4;
                v[y * kWidth + x] = static_cast<uint16_t>(level);
            }
        return v;
    }();
    return image;
}

std::vector<uint8_t> EncodeSv8()
{
    CLosslessJpegWriter writer(kWidth, kHeight, Image().data(), 8, 1);
    // Three bytes per sample leave room beyond the two of the raw data. The size, 303,247,392,
    // still fits the 32-bit length passed on; the buffer is then cut to the length that
    // EncodeImage returns.
    std::vector<uint8_t> buffer(kSamples * 3);
    buffer.resize(writer.EncodeImage(buffer.data(), static_cast<uint32_t>(buffer.size())));
    return buffer;
}

// Encoded once, on the first call. The decode benchmark passes it as an argument, so that encode
// is over before the timed loop starts.
const std::vector<uint8_t>& StreamSv8()
{
    static const std::vector<uint8_t> stream = EncodeSv8();
    return stream;
}

// Made by the reference encoder of the test support code, not by the writer measured here. The
// reader and LibRaw both decode this stream, so their times are for the same coded data.
const std::vector<uint8_t>& StreamSv1()
{
    static const std::vector<uint8_t> stream = lgtest::EncodeReferenceLossless(Image(), kWidth, kHeight, 1);
    return stream;
}

void Decode(benchmark::State& state, const std::vector<uint8_t>& stream)
{
    // Allocated and zeroed before the loop, so the first touch of its pages is not timed.
    std::vector<uint16_t> out(kSamples);
    for (auto _ : state) {
        // A new reader for each pass, so no state carries over; its set-up is part of the time.
        CLosslessJpegReader reader;
        reader.SetInputBuffer(stream.data(), static_cast<uint32_t>(stream.size()));
        reader.SetOutputEnd(out.data() + out.size());
        // The return value is compared with the full sample count, which fits in 32 bits, so a
        // decode that stops early is reported as an error.
        int32_t r = reader.Decode(out.data(), CLosslessJpegReader::kDecodeAll, -1);
        if (r != static_cast<int32_t>(kSamples))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    // The samples are compared outside the timing, and only those left by the last iteration.
    if (out != Image())
        state.SkipWithError("decoded samples differ");
    state.SetBytesProcessed(state.iterations() * kBytes);
    // Raw size over coded size: 2.0 would mean one byte per sample on average.
    state.counters["ratio"] = static_cast<double>(kBytes) / static_cast<double>(stream.size());
}

void BM_Memcpy(benchmark::State& state)
{
    std::vector<uint16_t> out(kSamples);
    for (auto _ : state) {
        std::memcpy(out.data(), Image().data(), kBytes);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}

void BM_DecodeSv8(benchmark::State& state) { Decode(state, StreamSv8()); }

void BM_DecodeSv1(benchmark::State& state) { Decode(state, StreamSv1()); }

void BM_LibRawDecodeSv1Dng(benchmark::State& state)
{
    std::vector<uint8_t> dng = lgtest::WriteMiniDng(kWidth, kHeight, kWidth, kHeight, {StreamSv1()});
    LibRaw raw;
    for (auto _ : state) {
        // Opening is timed together with unpacking, so LibRaw's parsing of the DNG headers is
        // included.
        if (raw.open_buffer(dng.data(), dng.size()) != LIBRAW_SUCCESS || raw.unpack() != LIBRAW_SUCCESS) {
            state.SkipWithError("LibRaw failed");
            break;
        }
        benchmark::DoNotOptimize(raw.imgdata.rawdata.raw_image);
        // The comparison and the clean-up are not decoding, so the clock is stopped for them. The
        // comparison must come before recycle, which releases raw_image.
        state.PauseTiming();
        bool same = std::memcmp(raw.imgdata.rawdata.raw_image, Image().data(), kBytes) == 0;
        raw.recycle();
        state.ResumeTiming();
        if (!same)
            state.SkipWithError("LibRaw samples differ");
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}

// Encodes with the writer's threads allowed or not. Both settings must give the same bytes as the
// stream from EncodeSv8, which leaves the thread setting alone.
void Encode(benchmark::State& state, bool threads)
{
    std::vector<uint8_t> buffer(kSamples * 3);
    uint32_t n = 0;
    for (auto _ : state) {
        CLosslessJpegWriter writer(kWidth, kHeight, Image().data(), 8, 1);
        writer.SetAllowThreads(threads);
        n = writer.EncodeImage(buffer.data(), static_cast<uint32_t>(buffer.size()));
        benchmark::DoNotOptimize(buffer.data());
    }
    // The lengths are compared first, so memcmp runs only when both streams hold n bytes.
    if (n != StreamSv8().size() || std::memcmp(buffer.data(), StreamSv8().data(), n) != 0)
        state.SkipWithError("stream differs from the reference encode");
    state.SetBytesProcessed(state.iterations() * kBytes);
}

void BM_EncodeSv8OneThread(benchmark::State& state) { Encode(state, false); }

void BM_EncodeSv8TwoThreads(benchmark::State& state) { Encode(state, true); }

// The image as the DNG export writes it; the callback appends to a buffer reserved ahead.
void EncodeDngStrip(std::vector<uint8_t>& out)
{
    // Clearing keeps the capacity, so the caller's reservation serves every pass and appending
    // need not reallocate while the stream fits in it.
    out.clear();
    CLosslessJpegEncoder encoder;
    // The encoder hands over its output in pieces, and the callback appends them in order; kVarOK
    // reports that the piece was taken.
    encoder.SetCallbacks(nullptr, [&](const uint8_t* b, uint32_t n) {
        out.insert(out.end(), b, b + n);
        return kVarOK;
    });
    // Each strip row holds two image rows end to end: the sample at column x of an odd image row
    // lands at column 11608 + x. The order in memory is unchanged, so the image is passed as it
    // is. A failed encode leaves the output empty, not partly filled.
    if (encoder.Encode(Image().data(), 2u * kWidth, kHeight / 2u, 1) != kVarOK)
        out.clear();
}

// Seconds LibRaw takes to open and unpack the DNG; negative when it fails or differs.
double LibRawDecodeSeconds(std::vector<uint8_t>& dng)
{
    LibRaw raw;
    auto start = std::chrono::steady_clock::now();
    if (raw.open_buffer(dng.data(), dng.size()) != LIBRAW_SUCCESS || raw.unpack() != LIBRAW_SUCCESS)
        return -1;
    // The clock is read before the comparison, so checking the samples does not count as decoding
    // time.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (std::memcmp(raw.imgdata.rawdata.raw_image, Image().data(), kBytes) != 0)
        return -1;
    return seconds;
}

void BM_EncodeDngStrip(benchmark::State& state)
{
    std::vector<uint8_t> strip;
    strip.reserve(kSamples * 3);
    // The time is also summed by hand because the vs_libraw counter needs it as a number inside
    // the benchmark.
    double encodeSeconds = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        EncodeDngStrip(strip);
        encodeSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(strip.data());
    }
    // Wraps the strip from the last iteration; the encoder's output is thus checked by a decoder
    // that is independent of it.
    std::vector<uint8_t> dng = lgtest::WriteMiniStripDng(kWidth, kHeight, strip, {1, 0, 0, 0});
    double libraw = 0;
    // The mean of three decodes evens out single slow ones. A failure in any of them ends the
    // benchmark with an error before the counters are set.
    for (int i = 0; i < 3; ++i) {
        double s = LibRawDecodeSeconds(dng);
        if (s < 0) {
            state.SkipWithError("LibRaw did not decode the DNG to the samples");
            return;
        }
        libraw += s / 3;
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
    state.counters["ratio"] = static_cast<double>(kBytes) / static_cast<double>(strip.size());
    state.counters["libraw_ms"] = libraw * 1000;
    // Above 1 means that encoding is faster than LibRaw's decoding. With a mean decode of 0.9 s
    // and five encodes taking 3.0 s together, it is 0.9 / 0.6 = 1.5.
    state.counters["vs_libraw"] = libraw / (encodeSeconds / static_cast<double>(state.iterations()));
}

}  // namespace

// The iteration counts are fixed, as one pass over 100 megapixels is long enough to time and the
// library need not search for a count.
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DecodeSv8)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DecodeSv1)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LibRawDecodeSv1Dng)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EncodeSv8OneThread)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_EncodeSv8TwoThreads)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_EncodeDngStrip)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
