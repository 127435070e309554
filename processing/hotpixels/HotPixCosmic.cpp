// Cosmic-ray removal on multi-shot data. A hit shows in one shot only: the other shots of the
// pixel agree, the hit shot is far brighter than they are, by more than the noise of the
// neighbourhood and by a large ratio. Hits are corrected only where the same shot has a
// second hit closer than 4 pixels (a track or a splash); single bright samples are left to
// the hot-pixel passes.
#include "processing/hotpixels/HotPixelMultiNr.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/PlatformUtilities.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

namespace {

struct sCosmicRayCluster {
    int32_t count = 0;
    int32_t shot = 0;
    std::vector<int32_t> x;
    std::vector<int32_t> y;
};

// Population SD from integer sums (exact in double for these counts and values).
double SdOf(int64_t sum, int64_t sumSq, int32_t n)
{
    const double mean = double(sum) / n;
    const double variance = double(sumSq) / n - mean * mean;
    return variance < 0 ? 0.0 : std::sqrt(variance);
}

// The candidates of rows [first, end) of the image, each row's count in rowCounts.
// A band stops after a row at which its own candidates exceed the limit: the joined list
// cannot reach further. Each band has a cache line of its own: the threads scanning bands
// side by side write their vectors' ends after every row.
struct alignas(64) sBand {
    int32_t first = 0, end = 0;
    std::vector<sCosmicRayCandidate> candidates;
    std::vector<int32_t> rowCounts;
};

// Sixteen bands a thread: the last bands handed out are short, so that the threads finish
// close together.
constexpr int64_t kBandsPerThread = 16;

// A thread's working space, kept from band to band.
struct sScratch {
    std::vector<int64_t> sum, sumSq;
    std::vector<uint32_t> spread;
};

struct sScan {
    const uint16_t* samples;
    int64_t stride;
    int32_t shots, width;
    double sdFact, relThr;
    int64_t limit;
    bool vector;  // AVX2 and BMI2 may be used
};

/// The pixels of four shots from v on, 16 to a word of spread: bit k of spread[c] is set where
/// the shots of pixel 16 c + k lie further apart than 400.
__attribute__((target("avx2,bmi2"))) void SpreadWords4(const uint16_t* v, int32_t words, uint32_t* spread)
{
    const __m256i limit = _mm256_set1_epi16(400);
    for (int32_t c = 0; c < words; ++c, v += 64) {
        // The scan is bound by the time to fetch the rows rather than by the sums: asking for
        // the samples eight words ahead keeps more of them on their way.
        _mm_prefetch(reinterpret_cast<const char*>(v + 512), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(v + 544), _MM_HINT_T0);
        uint32_t bits = 0;
        for (int32_t q = 0; q < 4; ++q) {
            // Four pixels of four shots; each lane ends with its pixel's largest and smallest shot.
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + 16 * q));
            const __m256i b = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(a, 0xb1), 0xb1);
            __m256i hi = _mm256_max_epu16(a, b), lo = _mm256_min_epu16(a, b);
            hi = _mm256_max_epu16(hi, _mm256_shuffle_epi32(hi, 0xb1));
            lo = _mm256_min_epu16(lo, _mm256_shuffle_epi32(lo, 0xb1));
            // Zero where the spread is 400 at most; the first byte of each pixel's eight tells.
            const __m256i over = _mm256_subs_epu16(_mm256_sub_epi16(hi, lo), limit);
            const uint32_t close = uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi16(over, _mm256_setzero_si256())));
            bits |= _pext_u32(~close, 0x01010101u) << (4 * q);
        }
        spread[c] = bits;
    }
}

// Whether pixel (x, y), at v, is a candidate: the shot it elects, or -1.
int32_t Elect(const sScan& sc, const uint16_t* v, int32_t x, int32_t y, int64_t* sum, int64_t* sumSq)
{
    static constexpr int32_t kGreen[4][2] = {{-1, -1}, {-1, 1}, {1, -1}, {1, 1}};
    static constexpr int32_t kRedBlue[8][2] = {{-2, -2}, {-2, 0}, {-2, 2}, {0, -2}, {0, 2}, {2, -2}, {2, 0}, {2, 2}};
    const int32_t N = sc.shots;
    // Every threshold is at least 400: shots that lie closer together elect none.
    uint16_t lo = v[0], hi = v[0];
    for (int32_t k = 1; k < N; ++k) {
        lo = std::min(lo, v[k]);
        hi = std::max(hi, v[k]);
    }
    if (hi - lo <= 400)
        return -1;
    const bool green = ((x & 1) + 2 * (y & 1)) % 4 == 1 || ((x & 1) + 2 * (y & 1)) % 4 == 2;
    const int32_t count = green ? 4 : 8;
    const int32_t(*offsets)[2] = green ? kGreen : kRedBlue;
    int64_t allSum = 0, allSq = 0;
    for (int32_t k = 0; k < N; ++k) {
        int64_t s = 0, q = 0;
        for (int32_t i = 0; i < count; ++i) {
            const int64_t n = v[offsets[i][0] * sc.stride + int64_t(offsets[i][1]) * N + k];
            s += n;
            q += n * n;
        }
        sum[k] = s, sumSq[k] = q;
        allSum += s, allSq += q;
    }
    int32_t elected = -1;
    auto elect = [&elected](int32_t s) {
        if (elected < 0)
            elected = s;
        else if (elected != s)
            elected = -1;
    };
    for (int32_t i = 0; i + 1 < N; ++i) {
        // The noise of the neighbours in every shot but i.
        const double sigma = SdOf(allSum - sum[i], allSq - sumSq[i], count * (N - 1));
        const double scaled = std::trunc(sigma * sc.sdFact);
        const int64_t T = std::max<int64_t>(scaled < 9e18 ? int64_t(scaled) : INT64_MAX, 400);
        for (int32_t j = i + 1; j < N; ++j) {
            const int64_t d = int64_t(v[i]) - v[j];
            const double r = (v[i] + 0.01) / (v[j] + 0.01);
            if (d > T && r > sc.relThr)
                elect(i);
            else if (d < -T && r < 1.0 / sc.relThr)
                elect(j);
        }
    }
    if (elected < 0)
        return -1;
    int64_t s = 0, q = 0;
    for (int32_t k = 0; k < N; ++k) {
        if (k == elected)
            continue;
        s += v[k];
        q += int64_t(v[k]) * v[k];
    }
    const double m = double(s) / (N - 1);
    const double sd = SdOf(s, q, N - 1);
    return double(v[elected]) > m + 3 * std::max(128.0, sd) ? elected : -1;
}

void ScanBand(const sScan& sc, sBand& band, sScratch& scratch)
{
    const int32_t N = sc.shots;
    std::vector<int64_t>& sum = scratch.sum;
    std::vector<int64_t>& sumSq = scratch.sumSq;
    sum.resize(static_cast<size_t>(N));
    sumSq.resize(static_cast<size_t>(N));
    // Columns 2 .. width - 3. With four shots a vector test takes them 16 at a time and names
    // the few whose shots lie far enough apart to be looked at; the columns after its last
    // whole 16 are each looked at.
    const int32_t words = N == 4 && sc.vector ? std::max(sc.width - 4, 0) / 16 : 0;
    std::vector<uint32_t>& spread = scratch.spread;
    spread.resize(static_cast<size_t>(words));
    band.rowCounts.reserve(size_t(band.end - band.first));
    for (int32_t y = band.first; y < band.end; ++y) {
        const size_t before = band.candidates.size();
        const uint16_t* row = sc.samples + y * sc.stride;
        auto look = [&](int32_t x) {
            const int32_t shot = Elect(sc, row + int64_t(x) * N, x, y, sum.data(), sumSq.data());
            if (shot >= 0)
                band.candidates.push_back({x, y, shot, -1});
        };
        if (words > 0)
            SpreadWords4(row + 2 * N, words, spread.data());
        for (int32_t c = 0; c < words; ++c) {
            for (uint32_t bits = spread[size_t(c)]; bits != 0; bits &= bits - 1)
                look(2 + 16 * c + __builtin_ctz(bits));
        }
        for (int32_t x = 2 + 16 * words; x <= sc.width - 3; ++x)
            look(x);
        band.rowCounts.push_back(int32_t(band.candidates.size() - before));
        if (int64_t(band.candidates.size()) > sc.limit)
            break;
    }
}

void DumpImage(const CMosaicImage& image, const char* pattern)
{
    char name[64];
    std::snprintf(name, sizeof name, pattern, int(gHotPixMultiDumpCount.load()));
    image.DumpRaw(name);
}

}  // namespace

int32_t CHotPixelMultiNr::CosmicRayDetect(bool abortOnOverflow, int32_t threads)
{
    if (fImage == nullptr || fImage->fBuffer.pUS == nullptr) {
        DebugLog("CHotPixelMultiNr::CosmicRayDetect(): Bayer Image Buffer allocation failure!");
        return -1;
    }
    if (fDump)
        DumpImage(*fImage, "BefCosmicRay%d");
    const auto start = std::chrono::steady_clock::now();
    const int32_t N = fShots;
    const int32_t width = Width();
    const int64_t limit = int64_t(std::max(width / 32, 32)) * std::max(fHeight / 32, 32);

    // Rows 2 .. fHeight - 3, in bands of about equal height: eight per thread, which the
    // threads take in turn, so that a thread held up by the machine's other work delays the
    // others by one small band at most.
    const int32_t firstRow = 2, endRow = fHeight - 2;
    const int32_t rows = std::max(endRow - firstRow, 0);
    const int32_t workerCount = N >= 2 && rows > 0 ? std::clamp(threads, 1, rows) : 1;
    const int32_t bandCount =
        workerCount == 1 ? 1 : int32_t(std::min<int64_t>(int64_t(workerCount) * kBandsPerThread, rows));
    std::vector<sBand> bands(static_cast<size_t>(bandCount));
    for (int32_t b = 0; b < bandCount; ++b) {
        bands[size_t(b)].first = firstRow + int32_t(int64_t(rows) * b / bandCount);
        bands[size_t(b)].end = firstRow + int32_t(int64_t(rows) * (b + 1) / bandCount);
    }
    // The scan reads the image itself rather than a working copy of it: nothing writes the
    // image until every band has been scanned (the hits are corrected afterwards), so it holds
    // exactly what a copy would, without the copy's memory and the time to fill it.
    const bool scanned = N >= 2 && rows > 0;
    const bool vector = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") && VectorCodeAllowed();
    const sScan scan{fImage->fBuffer.pUS, fRowStride, N, width, fCosmicSdFact, fCosmicRelDiffThr, limit, vector};
    // The scan, the band counter and the count of threads done outlive the threads: those
    // are joined on every return from here on (by then each has long finished its bands), an
    // exception from the calling thread's own bands included.
    std::atomic<int32_t> next{0}, done{0};
    std::vector<std::thread> workers;
    struct sJoin {
        std::vector<std::thread>& threads;
        ~sJoin()
        {
            for (std::thread& t : threads)
                t.join();
        }
    } join{workers};
    if (bandCount == 1) {
        if (scanned) {
            sScratch scratch;
            ScanBand(scan, bands[0], scratch);
        }
    } else {
        // The bands are handed out one by one from a shared counter to workerCount threads,
        // the calling one among them, which starts the others first: while it starts them the
        // processors they are to run on are still idle. A thread that cannot be started
        // leaves its bands to the others. Each thread counts itself done after its last band;
        // the calling thread waits for that count rather than for the threads to end, and
        // joins them when it returns.
        auto work = [&] {
            sScratch scratch;
            for (int32_t b = next++; b < bandCount; b = next++)
                ScanBand(scan, bands[size_t(b)], scratch);
            done.fetch_add(1, std::memory_order_release);
        };
        workers.reserve(size_t(workerCount - 1));
        for (int32_t w = 1; w < workerCount; ++w) {
            try {
                workers.emplace_back(work);
            } catch (const std::system_error&) {
                break;
            }
        }
        work();
        // The others finish their last bands at about the time this one does.
        const int32_t started = int32_t(workers.size()) + 1;
        for (int32_t spins = 0; done.load(std::memory_order_acquire) < started; ++spins) {
            if (spins < 20000)
                _mm_pause();
            else
                std::this_thread::yield();
        }
    }

    // The list of one scan, cut after the row at which it passes the limit: a band that cannot
    // take it over the limit counts whole, the band that does row by row.
    std::vector<size_t> taken(bands.size(), 0);
    size_t total = 0;
    bool overflow = false;
    for (size_t b = 0; b < bands.size() && !overflow; ++b) {
        const sBand& band = bands[b];
        if (int64_t(total + band.candidates.size()) <= limit) {
            taken[b] = band.candidates.size();
        } else {
            for (int32_t count : band.rowCounts) {
                taken[b] += size_t(count);
                if (int64_t(total + taken[b]) > limit) {
                    overflow = true;
                    break;
                }
            }
        }
        total += taken[b];
    }
    if (overflow) {
        if (fLogLevel > 0)
            DebugLog("too many cosmic ray Candidates");
        if (abortOnOverflow)
            return -1;
    }

    // Only candidates of one shot form clusters: the list is joined grouped by shot, each
    // shot's candidates in scan order, so that the search for a candidate's neighbours passes
    // over no other shot's.
    std::vector<size_t> shotStart(size_t(N) + 1, 0);
    for (size_t b = 0; b < bands.size(); ++b)
        for (size_t i = 0; i < taken[b]; ++i)
            ++shotStart[size_t(bands[b].candidates[i].shot) + 1];
    for (int32_t k = 0; k < N; ++k)
        shotStart[size_t(k) + 1] += shotStart[size_t(k)];
    std::vector<sCosmicRayCandidate> candidates(total);
    {
        std::vector<size_t> fill(shotStart.begin(), shotStart.end() - 1);
        for (size_t b = 0; b < bands.size(); ++b)
            for (size_t i = 0; i < taken[b]; ++i) {
                const sCosmicRayCandidate& c = bands[b].candidates[i];
                candidates[fill[size_t(c.shot)]++] = c;
            }
    }
    bands.clear();

    // Clusters: a candidate joins the cluster of an earlier one of the same shot closer than 4.
    // A shot's list is in scan order, so the search ends at the first candidate 4 rows further
    // down. A candidate's cluster is settled once its own turn is over: later turns mark only
    // candidates after theirs. The shots' clusters are numbered one shot after the other; each
    // is the cluster one list in scan order would form, and each hit is corrected on its own.
    int32_t K = 0;
    for (int32_t k = 0; k < N; ++k) {
        const size_t shotEnd = shotStart[size_t(k) + 1];
        for (size_t c = shotStart[size_t(k)]; c < shotEnd; ++c) {
            sCosmicRayCandidate& a = candidates[c];
            for (size_t d = c + 1; d < shotEnd; ++d) {
                sCosmicRayCandidate& b = candidates[d];
                const int32_t dy = b.y - a.y;
                if (dy >= 4)
                    break;
                const int32_t dx = b.x - a.x;
                if (dx * dx + dy * dy >= 16)
                    continue;
                if (a.cluster < 0)
                    a.cluster = K++;
                b.cluster = a.cluster;
            }
        }
    }
    std::vector<sCosmicRayCluster> clusters(static_cast<size_t>(K));
    for (const sCosmicRayCandidate& c : candidates)
        if (c.cluster >= 0)
            ++clusters[size_t(c.cluster)].count;
    for (const sCosmicRayCandidate& c : candidates) {
        if (c.cluster < 0)
            continue;
        sCosmicRayCluster& cl = clusters[size_t(c.cluster)];
        cl.shot = c.shot;
        cl.x.push_back(c.x);
        cl.y.push_back(c.y);
    }

    // Each hit takes the mean of the other shots of its pixel; clusters of 32 or more are
    // too large for a track and stay as they are.
    uint16_t* image = fImage->fBuffer.pUS;
    for (const sCosmicRayCluster& cl : clusters) {
        if (cl.count < 1 || cl.count > 31)
            continue;
        for (int32_t i = 0; i < cl.count; ++i) {
            uint16_t* v = image + cl.y[size_t(i)] * int64_t(fRowStride) + int64_t(cl.x[size_t(i)]) * N;
            int64_t s = 0;
            for (int32_t k = 0; k < N; ++k)
                s += k == cl.shot ? 0 : v[k];
            v[cl.shot] = uint16_t(std::clamp<int64_t>(s / (N - 1), 0, 65535));
        }
    }
    candidates.clear();
    clusters.clear();
    if (fTimeLevel > 0) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        DebugLog("Cosmic Ray detection of %dx%dx%d pixels took %f seconds", width, fHeight, N, seconds);
    }
    if (fDump)
        DumpImage(*fImage, "CosmicRayDump%d");
    return K;
}
