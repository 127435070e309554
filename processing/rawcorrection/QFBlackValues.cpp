// The black-value list: pixels of a black frame whose dark current stands far above their
// 17 x 17 neighbourhood, kept per line with their excess so that the following captures
// lose it at intake.

#include "processing/rawcorrection/QubrixQFCalibration.h"

#include "core/foundation/DebugManager.h"
#include "core/image/GenImage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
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
    std::vector<int64_t> S(size_t(W), 0), Q(size_t(W), 0);
    auto addLine = [&](int32_t y, int sign) {
        const uint16_t* p = frame + int64_t(y) * W;
        for (int32_t x = 0; x < W; ++x) {
            S[size_t(x)] += sign * int64_t(p[x]);
            Q[size_t(x)] += sign * int64_t(p[x]) * p[x];
        }
    };
    for (int32_t y = 0; y < 2 * kHalf; ++y)
        addLine(y, 1);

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
        addLine(y + kHalf, 1);
        bool unfinished = false;
        int64_t A = 0, B = 0;
        for (int32_t x = 0; x < 2 * kHalf; ++x) {
            A += S[size_t(x)];
            B += Q[size_t(x)];
        }
        const uint16_t* row = frame + int64_t(y) * W;
        for (int32_t x = kHalf; x <= W - kHalf - 1; ++x) {
            A += S[size_t(x + kHalf)];
            B += Q[size_t(x + kHalf)];
            const int64_t P = row[x];
            // The cheap tests first: most pixels fail the first.
            bool hot = std::llabs(kWindowPixels * P - A) > T && double(kWindowPixels * P) > E * double(A);
            double m = 0, sd = 0;
            if (hot) {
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
            A -= S[size_t(x - kHalf)];
            B -= Q[size_t(x - kHalf)];
        }
        if (unfinished) {
            // The line is done again once the list has grown.
            addLine(y + kHalf, -1);
            used = countAt;
            if (!grow(y)) {
                stopped = true;
                break;
            }
            continue;
        }
        addLine(y - kHalf, -1);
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
