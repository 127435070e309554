// The black-value list: pixels of a black frame whose dark current stands far above their
// 17 x 17 neighbourhood, kept per line with their excess so that the following captures
// lose it at intake.

#include "processing/rawcorrection/QubrixQFCalibration.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/PlatformUtilities.h"
#include "core/image/GenImage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define LG_BLACK_VALUES_AVX2 1
#else
#define LG_BLACK_VALUES_AVX2 0
#endif

namespace {

constexpr int32_t kWindow = 17;
constexpr int32_t kHalf = 8;
constexpr int32_t kWindowPixels = kWindow * kWindow;

double Parameter(const char* key, double fallback)
{
    return gDebugManager != nullptr ? gDebugManager->GetDouble(key, fallback) : fallback;
}

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

// The window of the black-value scan slides down a line at a time over column sums of 17
// lines; its sum around each column comes from sums of 4 columns, so that every pass is a
// plain loop the compiler turns into vector code. The sums of squares are needed only for
// the few pixels that pass the two cheap tests: they are summed there.

void AddLine(int32_t* S, const uint16_t* line, int32_t W)
{
    for (int32_t x = 0; x < W; ++x)
        S[x] += line[x];
}

void MoveLines(int32_t* __restrict S, const uint16_t* __restrict entering, const uint16_t* __restrict leaving,
               int32_t W)
{
    for (int32_t x = 0; x < W; ++x)
        S[x] += int32_t(entering[x]) - int32_t(leaving[x]);
}

// scratch[x] = S[x] + ... + S[x + 3] for x from 0 to W - 4.
void FourColumnSums(const int32_t* __restrict S, int32_t W, int32_t* __restrict scratch)
{
    for (int32_t x = 0; x < W - 3; ++x)
        scratch[x] = S[x] + S[x + 1] + S[x + 2] + S[x + 3];
}

// The window's sum around column x + 8 (x from 0 to W - 17, W >= 17).
inline int32_t WindowSum(const int32_t* S, const int32_t* scratch, int32_t x)
{
    return scratch[x] + scratch[x + 4] + scratch[x + 8] + scratch[x + 12] + S[x + 16];
}

// Bit x of bits (64 to a word, from bit 0) is set where the pixel at column x passes the
// first test, |289 P - A| > threshold, for x from 8 to W - 9; clear elsewhere. Every
// threshold below 0 passes every pixel.
void MarkCandidates(const int32_t* __restrict S, const uint16_t* __restrict row, int32_t W, int32_t threshold,
                    int32_t* __restrict scratch, uint8_t* __restrict flags, uint64_t* __restrict bits)
{
    FourColumnSums(S, W, scratch);
    for (int32_t x = 0; x < kHalf; ++x)
        flags[x] = 0;
    for (int32_t x = 0; x < W - 2 * kHalf; ++x) {
        // |d| > threshold as one unsigned comparison.
        const uint32_t d = uint32_t(kWindowPixels * int32_t(row[x + kHalf]) - WindowSum(S, scratch, x));
        flags[x + kHalf] = uint8_t(threshold < 0 || d + uint32_t(threshold) > 2 * uint32_t(threshold));
    }
    const int32_t words = (W + 63) / 64;
    for (int32_t x = W - kHalf; x < words * 64; ++x)
        flags[x] = 0;
    // Eight flags of 0 or 1 become eight bits.
    for (int32_t i = 0; i < words * 8; ++i) {
        uint64_t eight;
        std::memcpy(&eight, flags + 8 * size_t(i), sizeof eight);
        const uint64_t byte = (eight * 0x0102040810204080ull) >> 56;
        if (i % 8 == 0)
            bits[i / 8] = 0;
        bits[i / 8] |= byte << (8 * (i % 8));
    }
}

#if LG_BLACK_VALUES_AVX2

// The whole line's work in one pass with AVX2: the candidates' bits as MarkCandidates
// sets them, the window sums of every vector of eight columns holding a candidate into sums
// (column x's at sums[x]), and the column sums moved a line down (entering and leaving;
// the same line for none). The four-column sums are kept in registers, each computed once;
// a column's sum is moved once no window to its right needs it any more. S holds 8
// readable entries past W. The line after next (W samples at ahead) is fetched into the
// cache meanwhile.
__attribute__((target("avx2"))) void ScanLineAvx2(int32_t* __restrict S, const uint16_t* __restrict row, int32_t W,
                                                  int32_t threshold, uint64_t* __restrict bits,
                                                  int32_t* __restrict sums, const uint16_t* entering,
                                                  const uint16_t* leaving, const uint16_t* ahead)
{
    const int32_t words = (W + 63) / 64;
    std::memset(bits, 0, size_t(words) * sizeof(uint64_t));
    auto* bytes = reinterpret_cast<uint8_t*>(bits);
    const int32_t n = W - 2 * kHalf;
    const __m256i limit = _mm256_set1_epi32(threshold);
    const __m256i weight = _mm256_set1_epi32(kWindowPixels);
    const auto load = [S](int32_t x) __attribute__((target("avx2"))) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(S + x));
    };
    int32_t x = 0;
    if (n >= 8) {
        // g: the four-column sums from x + 8 (F(x) = S[x] + .. + S[x + 3]); q: F(x) + F(x + 4).
        __m256i g = _mm256_add_epi32(_mm256_add_epi32(load(8), load(9)), _mm256_add_epi32(load(10), load(11)));
        const __m256i g0 = _mm256_add_epi32(_mm256_add_epi32(load(0), load(1)), _mm256_add_epi32(load(2), load(3)));
        __m256i q = _mm256_add_epi32(g0, _mm256_permute2x128_si256(g0, g, 0x21));
        for (; x + 8 <= n; x += 8) {
            _mm_prefetch(reinterpret_cast<const char*>(ahead + x), _MM_HINT_T0);
            const __m256i s16 = load(x + 16);
            const __m256i g16 =
                _mm256_add_epi32(_mm256_add_epi32(s16, load(x + 17)), _mm256_add_epi32(load(x + 18), load(x + 19)));
            const __m256i q8 = _mm256_add_epi32(g, _mm256_permute2x128_si256(g, g16, 0x21));
            // F(x) + F(x + 4) + F(x + 8) + F(x + 12) + S[x + 16]: the window around x + 8.
            const __m256i a = _mm256_add_epi32(_mm256_add_epi32(q, q8), s16);
            const __m256i p =
                _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x + kHalf)));
            const __m256i d = _mm256_abs_epi32(_mm256_sub_epi32(_mm256_mullo_epi32(p, weight), a));
            const uint32_t mask = uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(d, limit))));
            if (mask != 0) {
                bytes[(x + kHalf) / 8] = uint8_t(mask);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + x + kHalf), a);
            }
            // Columns x .. x + 7 are left behind by every window still to come.
            const __m256i in = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(entering + x)));
            const __m256i out = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(leaving + x)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(S + x), _mm256_add_epi32(load(x), _mm256_sub_epi32(in, out)));
            g = g16;
            q = q8;
        }
    }
    for (int32_t c = x; c < n; ++c) {
        int32_t a = 0;
        for (int32_t k = 0; k < kWindow; ++k)
            a += S[c + k];
        const uint32_t d = uint32_t(kWindowPixels * int32_t(row[c + kHalf]) - a);
        if (threshold < 0 || d + uint32_t(threshold) > 2 * uint32_t(threshold)) {
            bytes[(c + kHalf) / 8] |= uint8_t(1u << ((c + kHalf) % 8));
            sums[c + kHalf] = a;
        }
    }
    MoveLines(S + x, entering + x, leaving + x, W - x);
}

bool BlackValueLanesAvailable()
{
    static const bool available = __builtin_cpu_supports("avx2");
    return available && VectorCodeAllowed();
}
#endif

// The sum of squares of the 17 x 17 window around (x, y).
int64_t WindowSquares(const uint16_t* frame, int32_t W, int32_t x, int32_t y)
{
    int64_t sum = 0;
    for (int32_t yy = y - kHalf; yy <= y + kHalf; ++yy) {
        const uint16_t* p = frame + int64_t(yy) * W;
        for (int32_t xx = x - kHalf; xx <= x + kHalf; ++xx)
            sum += int64_t(p[xx]) * p[xx];
    }
    return sum;
}

}  // namespace

int32_t BlackValueExposureFactor(uint32_t exposureMs)
{
    if (exposureMs <= 4000)
        return 10115;
    if (exposureMs > 63999)
        return 2312;
    return (2240 / int32_t(std::sqrt(double(exposureMs)))) * 289;
}

namespace RawCorrection {

void CQubrixQFCalibration::ClearBlackValues()
{
    fBlackValues.clear();
    fBlackValues.shrink_to_fit();
    fBlackValueIndex.clear();
    fBlackValueIndex.shrink_to_fit();
    fBlackCursor = 0;
    fBlackCursorLine = 0;
}

void CQubrixQFCalibration::BuildBlackValueList(const uint16_t* frame, uint32_t exposureMs)
{
    ClearBlackValues();
    const int32_t W = fHeader.fRawWidth, H = fHeader.fRawHeight;
    if (frame == nullptr || W < kWindow || H < kWindow)
        return;
    std::unique_ptr<FILE, FileCloser> log;
    if (IsDebugKeySet("DumpMulti")) {
        CGenImage::DumpRawBuffer(W, H, frame, "MultiBlack");
        const std::string folder = CGenImage::GetDumpFolder();
        if (!folder.empty())
            log.reset(std::fopen((folder + "MultiBlackLog.txt").c_str(), "a"));
    }
    const int32_t maxLevel = int32_t(Parameter("maxMultiNoiseLevel", 1024));
    const double D = Parameter("MultiNoisesdFact", 1.5);
    const double E = Parameter("MultiNoiseMeanFact", 1.5);
    const double V = Parameter("MultiNoiseLeveldivider", 10);
    int32_t u = fRawCorrection.GetNoiseLevel();
    u = u < 3 ? 3 : std::min(u, maxLevel);
    const int32_t X = BlackValueExposureFactor(exposureMs);
    const int64_t T = int64_t(double(u) * X / V);

    const int64_t k = exposureMs > 4000 ? 3 : 2;
    std::vector<int16_t> list(size_t(int64_t(H) + k * (int64_t(W) * H / 500)), 0);
    size_t used = kHalf;  // lines 0 .. 7 hold count 0
    // The column sums of the 17 lines around the current one (with 8 spare entries at the end)
    // and the line's window sums.
    std::vector<int32_t> S(size_t(W) + 8, 0), scratch(size_t(W), 0), sums(size_t(W), 0);
    const size_t words = (size_t(W) + 63) / 64;
    std::vector<uint8_t> flags(words * 64, 0);
    std::vector<uint64_t> bits(words, 0);
#if LG_BLACK_VALUES_AVX2
    const bool lanes = BlackValueLanesAvailable();
#else
    const bool lanes = false;
#endif
    for (int32_t y = 0; y <= 2 * kHalf; ++y)
        AddLine(S.data(), frame + int64_t(y) * W, W);
    // The first test in 32 bits: the excess never reaches 2^30, and every threshold below
    // 0 passes every pixel as -1 does.
    const int32_t threshold = int32_t(std::clamp<int64_t>(T, -1, int64_t(1) << 30));

    // Growth is allowed while the words per line stay below a tenth of the width; the
    // list never shrinks by it.
    auto grow = [&](int32_t y) {
        const int64_t ratio = (int64_t(used) + y) / y;
        if (ratio >= ((W / 10) | 1))
            return false;
        list.resize(std::max(list.size() + size_t(H), size_t(int64_t(H) * (ratio + 2))), 0);
        return true;
    };
    bool stopped = false;
    // A line is scanned once: a line done again after the list has grown keeps its marks
    // (and, with the lanes, its window sums: the column sums have moved on).
    bool scanned = false;
    for (int32_t y = kHalf; y <= H - kHalf - 1;) {
        if (list.size() - used < 2 && !grow(y)) {
            stopped = true;
            break;
        }
        const size_t countAt = used;
        list[used++] = 0;
        bool unfinished = false;
        const uint16_t* row = frame + int64_t(y) * W;
        const bool moves = y + kHalf + 1 < H;
        const uint16_t* entering = moves ? frame + int64_t(y + kHalf + 1) * W : nullptr;
        const uint16_t* leaving = frame + int64_t(y - kHalf) * W;
        if (!scanned) {
#if LG_BLACK_VALUES_AVX2
            if (lanes)
                ScanLineAvx2(S.data(), row, W, threshold, bits.data(), sums.data(), moves ? entering : leaving,
                             leaving, y + kHalf + 2 < H ? frame + int64_t(y + kHalf + 2) * W : row);
            else
#endif
                MarkCandidates(S.data(), row, W, threshold, scratch.data(), flags.data(), bits.data());
            scanned = true;
        }
        // Most pixels fail the first test: only those that pass it are looked at.
        for (size_t word = 0; word < words; ++word) {
            for (uint64_t set = bits[word]; set != 0; set &= set - 1) {
                const int32_t x = int32_t(word * 64) + __builtin_ctzll(set);
                const int64_t A = lanes ? sums[size_t(x)] : WindowSum(S.data(), scratch.data(), x - kHalf);
                const int64_t P = row[x];
                bool hot = std::llabs(kWindowPixels * P - A) > T && double(kWindowPixels * P) > E * double(A);
                double m = 0, sd = 0;
                if (hot) {
                    const int64_t B = WindowSquares(frame, W, x, y);
                    m = double(A) / kWindowPixels;
                    sd = std::sqrt(std::max(double(B) / kWindowPixels - m * m, 0.0));
                    hot = double(P) - m > D * sd;
                }
                if (hot) {
                    if (list.size() - used >= 2) {
                        list[used++] = int16_t(x);
                        list[used++] = int16_t(
                            std::clamp<int64_t>(P - (A + kWindowPixels / 2) / kWindowPixels, -32768, 32767));
                        ++list[countAt];
                        if (log)
                            std::fprintf(log.get(), "OK %5d %5d\t%8g %8g\t %5u\n", x, y, m, sd, unsigned(P));
                    } else {
                        unfinished = true;
                    }
                }
            }
        }
        if (unfinished) {
            // The line is done again once the list has grown.
            used = countAt;
            if (!grow(y)) {
                stopped = true;
                break;
            }
            continue;
        }
        // The window moves a line down (the lanes moved it in their pass).
        if (moves && !lanes)
            MoveLines(S.data(), entering, leaving, W);
        ++y;
        scanned = false;
    }

    int64_t total = 0;
    for (size_t p = 0, y = 0; !stopped && p < used && y + kHalf < size_t(H); ++y) {
        const int32_t n = list[p++];
        for (int32_t i = 0; i < n && p + 1 < used + 1; ++i, p += 2) {
            const int32_t x = list[p];
            if (x < 0 || x > W - 9)
                DebugLog("fBlackImage wrong at y=%d: numvals=%d x=%d, val=%d", int(y), n, x, int(list[p + 1]));
        }
        total += n;
    }
    if (log) {
        std::fprintf(log.get(), "totNumVals=%5d\n", int(total));
        log.reset();
    }
    if (IsDebugKeySet("LogMulti"))
        DebugLog("hot Pixels in black image =%d ", int(total));
    if (stopped || used <= size_t(H)) {
        ClearBlackValues();
        return;
    }
    // Every line from 0 has its record; the last 8 lines' counts are the zeros behind.
    list.resize(std::max(list.size(), used + kHalf), 0);
    std::fill(list.begin() + long(used), list.end(), int16_t(0));
    std::vector<int16_t> index;
    index.reserve(used);
    for (size_t p = 0, y = 0; p < used; ++y) {
        const int32_t n = list[p++];
        if (n < 0) {
            DebugLog("numvals=%d at y=%d", n, int(y));
            break;
        }
        index.push_back(int16_t(n));
        for (int32_t i = 0; i < n && p + 1 < list.size(); ++i, p += 2) {
            if (list[p] < 0) {
                DebugLog("x=%d,val=%d at y=%d", int(list[p]), int(list[p + 1]), int(y));
                break;
            }
            index.push_back(list[p]);
        }
    }
    fBlackValues = std::move(list);
    fBlackValueIndex = std::move(index);
}

size_t CQubrixQFCalibration::TakeBlackValues(int32_t line, const int16_t** entries)
{
    *entries = nullptr;
    if (fBlackValues.empty() || line < fBlackCursorLine)
        return 0;
    while (fBlackCursorLine < line && fBlackCursor < fBlackValues.size()) {
        fBlackCursor += 1 + 2 * size_t(std::max<int16_t>(fBlackValues[fBlackCursor], 0));
        ++fBlackCursorLine;
    }
    if (fBlackCursorLine != line || fBlackCursor >= fBlackValues.size())
        return 0;
    const size_t n = size_t(std::max<int16_t>(fBlackValues[fBlackCursor], 0));
    const size_t available = (fBlackValues.size() - fBlackCursor - 1) / 2;
    *entries = fBlackValues.data() + fBlackCursor + 1;
    return std::min(n, available);
}

}  // namespace RawCorrection
