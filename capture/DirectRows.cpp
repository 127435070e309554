#include "capture/DirectRows.h"

#include "core/foundation/Avx512Intrinsics.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/PlatformUtilities.h"
#include "core/foundation/Stream.h"
#include "core/foundation/TaskParallel.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

namespace DirectRows {

void ConvertPlain(const uint16_t* s, size_t count, const sFormat& format, uint8_t* out)
{
    if (format.sixteen) {
        uint16_t* o = reinterpret_cast<uint16_t*>(out);
        if (format.shift && format.swap) {
            for (size_t i = 0; i < count; ++i) {
                const uint16_t v = s[i] > 0x3FFF ? uint16_t(0xFFFF) : uint16_t(s[i] << 2);
                o[i] = uint16_t(v << 8 | v >> 8);
            }
        } else if (format.shift) {
            for (size_t i = 0; i < count; ++i)
                o[i] = s[i] > 0x3FFF ? uint16_t(0xFFFF) : uint16_t(s[i] << 2);
        } else if (format.swap) {
            for (size_t i = 0; i < count; ++i)
                o[i] = uint16_t(s[i] << 8 | s[i] >> 8);
        } else {
            std::memcpy(o, s, count * 2);
        }
    } else if (format.shift) {
        for (size_t i = 0; i < count; ++i)
            out[i] = s[i] > 0x3FFF ? uint8_t(0xFF) : uint8_t(s[i] >> 6);
    } else {
        for (size_t i = 0; i < count; ++i)
            out[i] = uint8_t(s[i] >> 8);
    }
}

namespace {

#define LG_AVX2 __attribute__((target("avx2")))
#define LG_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512dq,avx512vl")))

// The 16-bit value of each lane as the plain loop forms it before the byte order: above
// 0x3FFF full white, else the sample times 4 (0x3FFF gives 0xFFFC, not 0xFFFF).
LG_AVX2 __m256i Shift16Avx2(__m256i s)
{
    const __m256i within = _mm256_cmpeq_epi16(_mm256_min_epu16(s, _mm256_set1_epi16(0x3FFF)), s);
    return _mm256_or_si256(_mm256_slli_epi16(s, 2), _mm256_andnot_si256(within, _mm256_set1_epi16(-1)));
}

// Sixteen samples at a time; the tail (fewer than 32 for 8 bits) goes through the plain loop.
LG_AVX2 size_t ConvertAvx2(const uint16_t* s, size_t count, const sFormat& format, uint8_t* out)
{
    const __m256i swapBytes =
        _mm256_broadcastsi128_si256(_mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14));
    size_t i = 0;
    if (format.sixteen) {
        for (; i + 16 <= count; i += 16) {
            __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
            if (format.shift)
                v = Shift16Avx2(v);
            if (format.swap)
                v = _mm256_shuffle_epi8(v, swapBytes);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * 2), v);
        }
    } else {
        // After the cut every lane is at most 0xFF, so the saturating pack keeps it; the pack
        // interleaves the halves of its two sources, which the 64-bit permute puts back.
        const __m256i white = _mm256_set1_epi16(0x3FFF);
        for (; i + 32 <= count; i += 32) {
            __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
            __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 16));
            if (format.shift) {
                a = _mm256_srli_epi16(_mm256_min_epu16(a, white), 6);
                b = _mm256_srli_epi16(_mm256_min_epu16(b, white), 6);
            } else {
                a = _mm256_srli_epi16(a, 8);
                b = _mm256_srli_epi16(b, 8);
            }
            const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), packed);
        }
    }
    return i;
}

// Thirty-two samples at a time; the tail goes through the plain loop.
LG_AVX512 size_t ConvertAvx512(const uint16_t* s, size_t count, const sFormat& format, uint8_t* out)
{
    const __m512i white = _mm512_set1_epi16(0x3FFF);
    size_t i = 0;
    if (format.sixteen) {
        const __m512i swapBytes = _mm512_broadcast_i32x4(
            _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14));
        for (; i + 32 <= count; i += 32) {
            __m512i v = _mm512_loadu_si512(s + i);
            if (format.shift)
                v = _mm512_mask_mov_epi16(_mm512_slli_epi16(v, 2), _mm512_cmpgt_epu16_mask(v, white),
                                          _mm512_set1_epi16(-1));
            if (format.swap)
                v = _mm512_shuffle_epi8(v, swapBytes);
            _mm512_storeu_si512(out + i * 2, v);
        }
    } else {
        for (; i + 32 <= count; i += 32) {
            __m512i v = _mm512_loadu_si512(s + i);
            v = format.shift ? _mm512_srli_epi16(_mm512_min_epu16(v, white), 6) : _mm512_srli_epi16(v, 8);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm512_cvtepi16_epi8(v));
        }
    }
    return i;
}

bool HasAvx2()
{
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}

// The stream's bytes need no conversion: the render's samples are written as they are.
bool IsCopy(const sFormat& format)
{
    return format.sixteen && !format.shift && !format.swap;
}

}  // namespace

int ProcessorWidth()
{
    return ProcessorHasAvx512() ? 512 : HasAvx2() ? 256 : 0;
}

int ChosenWidth()
{
    return VectorCodeAllowed() ? ProcessorWidth() : 0;
}

void Convert(const uint16_t* samples, size_t count, const sFormat& format, uint8_t* out, int width)
{
    size_t done = 0;
    if (!IsCopy(format)) {
        if (width == 512)
            done = ConvertAvx512(samples, count, format, out);
        else if (width == 256)
            done = ConvertAvx2(samples, count, format, out);
    }
    ConvertPlain(samples + done, count - done, format, out + done * BytesPerSample(format));
}

int32_t Write(const uint16_t* samples, size_t count, const sFormat& format, CStream* stream,
              const sWriteOptions& options)
{
    if (count == 0)
        return 0;
    if (samples == nullptr || stream == nullptr) {
        DebugLog("Error! DirectRows::Write() no samples or stream for %zu samples", count);
        return -1;
    }
    if (IsCopy(format))
        return stream->WriteBytes(samples, count * 2);

    const int width = options.width >= 0 ? options.width : ChosenWidth();
    const size_t unit = BytesPerSample(format);
    const size_t piece = std::max<size_t>(options.pieceSamples, 1);
    const uint64_t pieces = (count - 1) / piece + 1;
    uint32_t threads = options.threads > 0 ? options.threads : std::min<uint32_t>(2, GetParallelWidth());
    threads = uint32_t(std::min<uint64_t>(threads, pieces));

    // Each thread takes the next piece number, converts that piece into its own buffer, waits
    // until every earlier piece has been written, writes its piece and hands the turn on. A
    // thread only waits for pieces already taken by threads that are running, so the run
    // cannot lock up, also when fewer threads start than asked (the calling thread then does
    // every piece in order). After a failed write the turn is still handed on, but no later
    // piece is written.
    std::vector<std::unique_ptr<uint8_t[]>> buffers(threads);
    for (std::unique_ptr<uint8_t[]>& buffer : buffers)
        buffer = std::make_unique_for_overwrite<uint8_t[]>(piece * unit);
    std::atomic<uint64_t> next{0};
    std::atomic<uint64_t> turn{0};
    std::atomic<int32_t> failure{0};  // the first failing write's result; set before its turn is handed on
    std::exception_ptr thrown;        // set, like failure, only by the thread whose turn it is
    RunParallel(threads, threads, "lg-save-rows", [&](uint32_t job) {
        uint8_t* buffer = buffers[job].get();
        for (uint64_t k = next.fetch_add(1, std::memory_order_relaxed); k < pieces;
             k = next.fetch_add(1, std::memory_order_relaxed)) {
            const size_t first = size_t(k) * piece;
            const size_t n = std::min(piece, count - first);
            if (failure.load(std::memory_order_relaxed) == 0)
                Convert(samples + first, n, format, buffer, width);
            for (uint64_t now = turn.load(std::memory_order_acquire); now != k;
                 now = turn.load(std::memory_order_acquire))
                turn.wait(now, std::memory_order_acquire);
            if (failure.load(std::memory_order_relaxed) == 0) {
                // A stream may throw (a memory stream that cannot grow): the exception goes
                // to the caller, as it would from a write on the calling thread.
                try {
                    const int32_t result = stream->WriteBytes(buffer, n * unit);
                    if (result != 0)
                        failure.store(result, std::memory_order_relaxed);
                } catch (...) {
                    thrown = std::current_exception();
                    failure.store(-1, std::memory_order_relaxed);
                }
            }
            turn.store(k + 1, std::memory_order_release);
            turn.notify_all();
            if (failure.load(std::memory_order_relaxed) != 0)
                break;
        }
    });
    if (thrown != nullptr)
        std::rethrow_exception(thrown);
    return failure.load();
}

}  // namespace DirectRows
