// The black-value list: pixels of a black frame whose dark current stands far above their
// 17 x 17 neighbourhood, kept per line with their excess so that the following captures
// lose it at intake.

#include "processing/rawcorrection/QubrixQFCalibration.h"

#include "core/foundation/DebugManager.h"
#include "core/image/GenImage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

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

// The loops are built for AVX2 as well as for the baseline and the processor picks its
// version at load time; they are integer sums, so both give the same values.
#define LG_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))

LG_VECTOR_CLONES void MoveLines(int32_t* __restrict S, const uint16_t* __restrict entering,
                                const uint16_t* __restrict leaving, int32_t W)
{
    for (int32_t x = 0; x < W; ++x)
        S[x] += int32_t(entering[x]) - int32_t(leaving[x]);
}

// sums[x] = S[x] + ... + S[x + 16], the window's sum around column x + 8, for x from 0 to
// W - 17 (W >= 17); candidates[x] = 1 where the pixel passes the first test,
// |289 P - A| > threshold, for x from 8 to W - 9, else 0 (up to W + 31).
LG_VECTOR_CLONES void MarkCandidates(const int32_t* __restrict S, const uint16_t* __restrict row, int32_t W,
                                     int32_t threshold, int32_t* __restrict sums, int32_t* __restrict scratch,
                                     uint8_t* __restrict candidates)
{
    for (int32_t x = 0; x < W - 3; ++x)
        scratch[x] = S[x] + S[x + 1] + S[x + 2] + S[x + 3];
    for (int32_t x = 0; x < kHalf; ++x)
        candidates[x] = 0;
    for (int32_t x = 0; x < W - 2 * kHalf; ++x) {
        const int32_t A = scratch[x] + scratch[x + 4] + scratch[x + 8] + scratch[x + 12] + S[x + 16];
        sums[x] = A;
        // |d| > threshold as one unsigned comparison; below 0 every pixel passes.
        const uint32_t d = uint32_t(kWindowPixels * int32_t(row[x + kHalf]) - A);
        candidates[x + kHalf] = uint8_t(threshold < 0 || d + uint32_t(threshold) > 2 * uint32_t(threshold));
    }
    for (int32_t x = W - kHalf; x < W + 32; ++x)
        candidates[x] = 0;
}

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
    // The column sums of the 17 lines around the current one and the line's window sums.
    std::vector<int32_t> S(size_t(W), 0), sums(size_t(W), 0), scratch(size_t(W), 0);
    std::vector<uint8_t> candidates(size_t(W) + 32, 0);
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
    for (int32_t y = kHalf; y <= H - kHalf - 1;) {
        if (list.size() - used < 2 && !grow(y)) {
            stopped = true;
            break;
        }
        const size_t countAt = used;
        list[used++] = 0;
        bool unfinished = false;
        const uint16_t* row = frame + int64_t(y) * W;
        // sums[x - 8] is the sum of the 17 x 17 window around (x, y).
        MarkCandidates(S.data(), row, W, threshold, sums.data(), scratch.data(), candidates.data());
        for (int32_t x = kHalf; x <= W - kHalf - 1; ++x) {
            // Most pixels fail the first test: 32 of them are skipped at once.
            uint64_t words[4];
            std::memcpy(words, candidates.data() + x, sizeof words);
            if ((words[0] | words[1] | words[2] | words[3]) == 0) {
                x += 31;
                continue;
            }
            if (candidates[size_t(x)] == 0)
                continue;
            const int64_t A = sums[size_t(x - kHalf)];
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
                    list[used++] = int16_t(std::clamp<int64_t>(P - (A + kWindowPixels / 2) / kWindowPixels, -32768, 32767));
                    ++list[countAt];
                    if (log)
                        std::fprintf(log.get(), "OK %5d %5d\t%8g %8g\t %5u\n", x, y, m, sd, unsigned(P));
                } else {
                    unfinished = true;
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
        // The window moves a line down.
        if (y + kHalf + 1 < H)
            MoveLines(S.data(), frame + int64_t(y + kHalf + 1) * W, frame + int64_t(y - kHalf) * W, W);
        ++y;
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
