// Burn-out columns of a raw Bayer buffer: green columns that stop just short of the
// truncation level inside a burned-out area, found and raised (SimpleBoColumns) or detected
// into a mask and per-column counts and then corrected (BoColumns, key "OldBoCol").
#include "core/foundation/DebugManager.h"
#include "core/image/GenImage.h"
#include "core/image/MosaicImage.h"
#include "processing/tone/highlight/HighlightRecoverer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

constexpr int kSiteColour[4] = {0, 1, 1, 2};
// A green sample above this, surrounded by burned-out greens, is a burned-out sample that
// stopped short of the level.
constexpr int kRaiseAbove = 56000;
// A non-green sample under a repaired run is looked at only above this.
constexpr int kRepairAbove = 34000;
constexpr int kStepJump = 8192;
constexpr int kMinRun = 6;

double Seconds(clock_t from)
{
    return double(std::clock() - from) / CLOCKS_PER_SEC;
}

/// One run of a column: its length and first row.
struct sRun {
    int length = 0;
    int first = 0;
};

}  // namespace

bool CHighlightRecoverer::CorrectBoColumns(uint16_t* buffer, int width, int height)
{
    if (buffer == nullptr || width <= 0 || height <= 0 || width > CGenImage::kMaxSide || height > CGenImage::kMaxSide) {
        DebugLog("CHighlightRecoverer::CorrectBoColumns() no buffer or bad size %d x %d", width, height);
        return false;
    }
    fMosaicWidth = width;
    fMosaicHeight = height;
    fMosaic.value = std::make_unique<CMosaicImage>(width, height, 1, 1, CGenImage::kWrap, buffer, width * 2, 0);
    return IsDebugKeySet("OldBoCol") ? BoColumns() : SimpleBoColumns();
}

bool CHighlightRecoverer::SimpleBoColumns()
{
    const int w = fMosaicWidth, h = fMosaicHeight;
    if (fMosaic.value == nullptr || w <= 3 || h <= 2)
        return false;
    const clock_t start = std::clock();
    const bool dump = IsDebugKeySet("DumpBoCol");
    if (dump)
        fMosaic.value->DumpRaw("BefBoCols");
    uint16_t* buf = reinterpret_cast<uint16_t*>(fMosaic.value->GetRow(0));
    auto s = [&](int y, int x) -> uint16_t& { return buf[int64_t(y) * w + x]; };
    const int d = uint16_t(fTruncLevel);
    // Per column (green sites of a column lie on rows of one parity): the burn-out run and
    // the step run.
    std::vector<sRun> boRuns(static_cast<size_t>(w)), stepRuns(static_cast<size_t>(w));

    auto repair = [&](int c, const sRun& run) {
        for (int t = 0; t < run.length; ++t) {
            const int y = run.first + 1 + 2 * t;
            // The sample and its partners four rows down must lie in the buffer.
            if (y + 4 > h - 1)
                break;
            const int v = s(y, c);
            if (v <= kRepairAbove || v >= d)
                continue;
            const int a = s(y, c - 2) + s(y + 4, c - 2);
            const int b = s(y, c + 2) + s(y + 4, c + 2);
            const int m = (a + b) / 4;
            if (std::abs(a - b) / 2 < (v - m) / 7)
                s(y, c) = uint16_t(m);
        }
    };
    auto close = [&](int c, sRun& run) {
        if (run.length >= kMinRun)
            repair(c, run);
        run = sRun();
    };
    auto burned = [&](int y, int x) { return s(y, x) >= d; };

    for (int i = 2; i < h - 2; i += 2) {
        for (int r = i; r <= i + 1; ++r) {
            // Every neighbour read lies within two rows: a row whose rows below pass the
            // buffer (the odd row of the last pair of an odd height) is not visited.
            if (r + 2 > h - 1)
                break;
            for (int c = (r & 1) ? 2 : 3; c < w - 4; c += 2) {
                int count = 0;
                for (int dy = -1; dy <= 1; dy += 2)
                    for (int dx = -1; dx <= 1; dx += 2)
                        count += burned(r + dy, c + dx);
                count += burned(r, c - 2) + burned(r, c + 2);
                for (int dy = -2; dy <= 2; dy += 4)
                    for (int dx = -2; dx <= 2; dx += 4)
                        count += burned(r + dy, c + dx);
                sRun& bo = boRuns[size_t(c)];
                sRun& step = stepRuns[size_t(c)];
                const int v = s(r, c);
                if (count < 9) {
                    close(c, bo);
                    close(c, step);
                } else if (v < d) {
                    if (v > kRaiseAbove) {
                        s(r, c) = uint16_t(d);
                        if (bo.length == 0)
                            bo.first = r;
                        ++bo.length;
                    } else {
                        close(c, bo);
                    }
                    close(c, step);
                } else if (step.length > 0) {
                    ++step.length;
                } else if (int(s(r + 1, c)) - int(s(r - 1, c)) > kStepJump) {
                    step.first = r;
                    step.length = 1;
                }
                // The right-hand neighbour (red on even rows, blue on odd ones) between
                // burned-out samples of its colour two columns to either side.
                bool all = true;
                for (int dy = -2; dy <= 2 && all; dy += 2)
                    all = burned(r + dy, c - 1) && burned(r + dy, c + 3);
                uint16_t& right = s(r, c + 1);
                if (all && right > kRaiseAbove && right < d)
                    right = uint16_t(d);
            }
        }
    }
    if (fLogFile.value != nullptr)
        std::fprintf(fLogFile.value.get(), "SimpleBoColumns of %d x %d pixels took: %gsecs\n", w, h, Seconds(start));
    if (dump)
        fMosaic.value->DumpRaw("SimpleBoCol");
    return true;
}

bool CHighlightRecoverer::BoColumns()
{
    const int w = fMosaicWidth, h = fMosaicHeight;
    if (fMosaic.value == nullptr)
        return false;
    const clock_t start = std::clock();
    const bool dump = IsDebugKeySet("DumpBoCol");
    // 1.
    CGenImage mask(std::max(w, 1), std::max(h, 1), 1, 0, CGenImage::kZeroed, nullptr);
    if (dump)
        fMosaic.value->DumpRaw("BefBoCols");
    // 2. Detection.
    const bool detected = DetectBoColumns(mask);
    const clock_t detectionEnd = std::clock();
    if (dump)
        mask.DumpRaw("BoCols");
    // 5. Correction.
    if (detected) {
        uint16_t* buf = reinterpret_cast<uint16_t*>(fMosaic.value->GetRow(0));
        const int k = fBoColumnMinCount;
        for (int y = 0; y < h; ++y) {
            const int* counts = fBoColCount[y & 1].value.get();
            uint16_t* row = buf + int64_t(y) * w;
            const uint8_t* marks = mask.GetRow(y);
            for (int x = 0; x < w; ++x) {
                const int colour = kSiteColour[2 * (y & 1) + (x & 1)];
                if (row[x] <= fBoColumnLevel[colour])
                    continue;
                if (fDetectIndividualBoPix ? marks[x] != 0 : counts[x] > k)
                    row[x] = 65535;
            }
        }
    }
    // 6.
    const double detection = double(detectionEnd - start) / CLOCKS_PER_SEC;
    const double total = Seconds(start);
    if (fLogFile.value != nullptr)
        std::fprintf(fLogFile.value.get(),
                     "BoColumns of %d x %d pixels took: Detection=%gsecs correction=%gsecs Total=%gsecs\n", w, h,
                     detection, total - detection, total);
    if (dump)
        fMosaic.value->DumpRaw("BoColCorrected");
    return detected;
}

bool CHighlightRecoverer::DetectBoColumns(CGenImage& mask)
{
    const int w = fMosaicWidth, h = fMosaicHeight;
    if (mask.GetRow(0) == nullptr || w < 4 || h < 3)
        return false;
    // Counters of this run: the first for green sites on even rows, the second for odd rows.
    for (auto& counts : fBoColCount) {
        counts.value = std::make_unique<int[]>(size_t(w));
        std::fill_n(counts.value.get(), w, 0);
    }
    int* countA = fBoColCount[0].value.get();
    int* countB = fBoColCount[1].value.get();
    const uint16_t* buf = reinterpret_cast<const uint16_t*>(fMosaic.value->GetRow(0));
    auto s = [&](int y, int x) { return int(buf[int64_t(y) * w + x]); };
    const int level = fTruncLevel;
    for (int i = 2; i < h - 2; i += 2) {
        for (int r = i; r <= i + 1; ++r) {
            if (r + 2 > h - 1)
                break;
            // Margins of 2 columns on the left and 3 on the right.
            for (int c = (r & 1) ? 2 : 3; c < w - 3; c += 2) {
                const int v = s(r, c);
                if (v <= 55999 || v >= level || c < 2 || c + 2 >= w)
                    continue;
                int values[10];
                int n = 0;
                for (int dy = -1; dy <= 1; dy += 2)
                    for (int dx = -1; dx <= 1; dx += 2)
                        values[n++] = s(r + dy, c + dx);
                values[n++] = s(r, c - 2);
                values[n++] = s(r, c + 2);
                for (int dy = -2; dy <= 2; dy += 4)
                    for (int dx = -2; dx <= 2; dx += 4)
                        values[n++] = s(r + dy, c + dx);
                int burnedCount = 0;
                for (int value : values)
                    burnedCount += value >= level;
                const bool diagonals = values[0] >= level && values[1] >= level && values[2] >= level &&
                                       values[3] >= level;
                // One side: (r, c - 2) with (r - 2, c - 2), (r + 2, c - 2), or the right.
                const bool left = values[4] >= level && values[6] >= level && values[8] >= level;
                const bool right = values[5] >= level && values[7] >= level && values[9] >= level;
                const bool many = burnedCount >= 8;
                const bool sided = diagonals && (left || right);
                if (!many && !sided)
                    continue;
                double mean = 0, sq = 0;
                for (int value : values)
                    mean += value, sq += double(value) * value;
                mean /= 10;
                const double sd = std::sqrt(std::max(0.0, sq / 10 - mean * mean));
                if (sd > 320 && mean < fBoColumnLevel[1])
                    continue;
                // The neighbours must themselves be a highlight: their mean above 50000, and
                // the site above the green column level unless its neighbours are all burned.
                if (mean <= 50000 || (v <= fBoColumnLevel[1] && burnedCount < 10))
                    continue;
                // 127: most neighbours burned out; 0x80: burned out on one side, with the
                // non-green samples above and below the site marked 'P' as its pair.
                uint8_t* row = mask.GetRow(r);
                row[c] = many ? 127 : 0x80;
                if (!many) {
                    mask.GetRow(r - 1)[c] = 'P';
                    mask.GetRow(r + 1)[c] = 'P';
                }
                ++((r & 1) == 0 ? countA : countB)[c];
            }
        }
    }
    // 3. Column decision, over the column pairs.
    const int k = fBoColumnMinCount;
    int total = 0;
    auto report = [&](int column) {
        if (total++ == 0) {
            if (fLogFile.value != nullptr)
                std::fprintf(fLogFile.value.get(), "Bad Pix Col Count:\n");
            DebugTrace("Bad Pix Col Count:");
        }
        if (fLogFile.value != nullptr)
            std::fprintf(fLogFile.value.get(), "%5d %5d %5d\n", column, countA[column], countB[column]);
        DebugTrace("%5d %5d %5d", column, countA[column], countB[column]);
    };
    auto b = [&](int x) { return x >= 0 && x < w ? countB[x] : 0; };
    for (int e = 0; e + 1 < w; e += 2) {
        const int o = e + 1;
        if (e > 0 && countB[e] <= k && countA[o] > 8 && countA[o - 2] > 8 &&
            countA[o] + countA[o - 2] + countB[o - 2] + countB[o] > 24)
            countB[e] = k + 1;
        if (countA[e] > k || countB[e] > k)
            report(e);
        if (o < w - 1 && countB[e] + countB[o + 1] > 24) {
            if (countB[e] > 8 && countB[o + 1] > 8 && countA[o] <= k)
                countA[o] = k + 1;
            if (o > 1 && countB[o] <= k) {
                const int held = (countB[e] + countB[o + 1] > 128) + (b(o - 2) > 8) + (b(o + 2) > 8) +
                                 (b(o - 2) + b(o + 2) > 32) + (countB[e] >= 9 && countB[o + 1] > 8);
                if (held >= 2)
                    countB[o] = k + 1;
            }
        }
        if (countA[o] > k || countB[o] > k)
            report(o);
    }
    if (fLogFile.value != nullptr)
        std::fprintf(fLogFile.value.get(), "totBoCols = %d\n", total);
    DebugTrace("totBoCols = %d", total);
    return true;
}
