// Sensor defects of a multi-shot merge: the bad sensor columns as a bit set, a list for
// export and a map over merged columns; the spot filter that pulls isolated red spots on
// the shot grid down and smooths dark areas of the merged image.
#include "processing/multishot/MultiShot.h"

#include "camera/control/CameraServices.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/Progress.h"
#include "core/image/GenImage.h"
#include "core/image/RawImageBuffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Calibration defect types 0, 4 and 6 are not column defects.
bool IsColumnDefect(uint16_t type) { return type != 0 && type != 4 && type != 6; }

}  // namespace

// Bits run from the top of each 32-bit word: column 33 is word 1, mask 0x40000000. A column
// outside the set, or a set not built yet, counts as good.
bool CMultiShot::IsBadColumn(int32_t column) const
{
    if (!fBadColumnBits || column < 0 || column / 32 >= fBadColumnWords)
        return false;
    return (fBadColumnBits[size_t(column / 32)] & (0x80000000u >> (column % 32))) != 0;
}

// The set is sized and cleared before the calibration is looked at, so a shot without calibration
// data ends with no column marked. With relative the bits count from the left edge of the active
// area; the list keeps sensor columns either way.
void CMultiShot::SetBadColumnsFromCalibration(const sCameraCalibration* holder, const CRawImageBuffer& shot,
                                              bool relative)
{
    const int32_t width = std::max(shot.GetWidth(), 0);
    fBadColumnWords = (width + 31) / 32;
    // The trailing () zeroes the words. One word is allocated even for width 0, where
    // fBadColumnWords stays 0 and IsBadColumn answers false.
    fBadColumnBits.reset(new uint32_t[size_t(std::max(fBadColumnWords, 1))]());
    const CameraControl::CQubrixQFCalibration* calibration = holder != nullptr ? holder->calibration.get() : nullptr;
    if (calibration == nullptr || calibration->GetHeaderConst() == nullptr)
        return;
    std::vector<CameraControl::CQubrixQFCalibration::sDefectEntry> first, second;
    if (!calibration->GetDefectTables(first, second))
        return;
    first.insert(first.end(), second.begin(), second.end());
    int32_t top = 0, left = 0, bottom = 0, right = 0;
    shot.GetActiveArea(&top, &left, &bottom, &right);
    left = std::max(left, 0);
    right = std::min(right, width);
    // The columns of the active area in order, each once per matching entry; entries beyond
    // the shot are left out.
    std::vector<CameraControl::CQubrixQFCalibration::sDefectEntry> columns;
    for (const auto& entry : first)
        if (IsColumnDefect(entry.value) && entry.column >= left && entry.column < right)
            columns.push_back(entry);
    std::stable_sort(columns.begin(), columns.end(),
                     [](const auto& a, const auto& b) { return a.column < b.column; });
    fBadColumns.clear();
    for (const auto& entry : columns) {
        fBadColumns.push_back(entry.column);
        // With left 10, a relative entry of 45 gives bit 35, that is word 1, mask 0x10000000.
        const int32_t bit = relative ? entry.column - left : entry.column;
        if (bit >= 0 && bit < width)
            fBadColumnBits[size_t(bit / 32)] |= 0x80000000u >> (bit % 32);
    }
}

// Takes the list unsorted and unfiltered; an entry at or beyond the width stays in fBadColumns but
// gets no bit.
void CMultiShot::SetBadColumns(int32_t width, const std::vector<uint32_t>& list)
{
    width = std::max(width, 0);
    fBadColumnWords = (width + 31) / 32;
    fBadColumnBits.reset(new uint32_t[size_t(std::max(fBadColumnWords, 1))]());
    fBadColumns = list;
    for (uint32_t column : list)
        if (column < uint32_t(width))
            fBadColumnBits[column / 32] |= 0x80000000u >> (column % 32);
    // The old map goes before the debug key is asked, so a map of an earlier width cannot outlive
    // this call when the key is off.
    fBadColumnMapFull.reset();
    fBadColumnMapSize = 0;
    if (!IsDebugKeySet("BadColumnMapFull"))
        return;
    // ApplyPixelPositions admits offsets up to 4, so even the last column at offset 4 lands inside
    // the map thanks to the extra entries.
    fBadColumnMapSize = fScale * width + 4;
    fBadColumnMapFull.reset(new uint8_t[size_t(fBadColumnMapSize)]());
    for (int32_t c = 0; c < width; ++c) {
        if (!IsBadColumn(c))
            continue;
        for (int32_t k = 0; k < fShotCount; ++k) {
            // With fScale 2, column 10 of a shot at offset 3 marks entry 23. Negative offsets can
            // fall left of the map and are dropped.
            const int64_t at = int64_t(c) * fScale + fPixelPos[k].x;
            if (at >= 0 && at < fBadColumnMapSize)
                fBadColumnMapFull[size_t(at)] = 1;
        }
    }
}

// Works in place on three samples per pixel. In each row the red spots are pulled down first and
// then the row above is smoothed, so the smoothing window already sees the corrected red of row i.
// Returns false for unusable arguments and after a cancel, which leaves the image partly filtered.
bool CMultiShot::SpotBlurFilter(int32_t threshold, int32_t period, int32_t phaseY, int32_t phaseX,
                                CProgress* progress)
{
    if (fBuffer == nullptr || fWidth <= 0 || fHeight <= 0 || period <= 0 || fLineStride < 3 * fWidth) {
        DebugLog("Error! CMultiShot::SpotBlurFilter() buffer %p of %d x %d, period %d", static_cast<void*>(fBuffer),
                 int(fWidth), int(fHeight), int(period));
        return false;
    }
    if (fDumpMulti >= 4)
        CGenImage::DumpRawBuffer(fWidth, fHeight, fBuffer, "BefSpotBlur", 3);
    const int32_t D = period, E = D / 2, H = fHeight, W = fWidth;
    const int64_t stride = fLineStride;
    uint16_t* const image = fBuffer;
    const auto at = [&](int32_t row, int32_t column) { return image + row * stride + int64_t(column) * 3; };
    // Sum of one channel over rows [r0, r1) and columns [c0, c1).
    const auto sum = [&](int32_t channel, int32_t r0, int32_t r1, int32_t c0, int32_t c1) {
        int64_t total = 0;
        for (int32_t r = r0; r < r1; ++r)
            for (int32_t c = c0; c < c1; ++c)
                total += at(r, c)[channel];
        return total;
    };
    // The smoothed values of the row before, written one row later, and of this row.
    std::vector<uint16_t> pending(size_t(W) * 3), current(size_t(W) * 3);
    int32_t pendingRow = -1;
    int32_t spots = 0, smoothed = 0;
    bool cancelled = false;

    for (int32_t i = 0; i < H && !cancelled; ++i) {
        if (progress != nullptr && i % 100 == 99) {
            progress->SetFraction(double(i) / double(H));
            if (progress->IsCancelled()) {
                cancelled = true;
                break;
            }
        }
        // 1. Red spots on the shot grid in dark places.
        if (i >= E && i < H - 2 * D - 16 && (i % D) == phaseY && E + phaseX + 2 * D < W) {
            // The cap shortens the window near the bottom. Once end is no longer past i, v sums no
            // rows and is 0, so the 40 * v > 11 * c test fails.
            const int32_t end = std::min(i - E + 2 * D, H - 4 * D - 16);
            int64_t previous = 0;
            for (int32_t b = 0;; ++b) {
                // The stop at M + 2 * D leaves room for the right-hand neighbour window, which
                // ends at L + 3 * D / 2: with D = 4 that is M + 8.
                const int32_t M = E + phaseX + b * D;
                if (M + 2 * D >= W)
                    break;
                const int64_t total = sum(0, i - E, end, M, M + D);
                // The first block only fills previous, as c needs two adjacent blocks; carrying
                // the total over avoids summing a block twice.
                if (b >= 1) {
                    const int32_t L = M + E;
                    const int64_t c = total + previous;
                    const int64_t v = sum(0, i, end, L, L + D);
                    // Integer form of v being more than 27.5 percent of c. The other two channels
                    // are summed only when red has passed, so their cost falls on candidates
                    // alone.
                    if (c - v < threshold && 40 * v > 11 * c &&
                        sum(1, i, end, L, L + D) + sum(2, i, end, L, L + D) < threshold) {
                        const int64_t above = sum(0, i - E, i, L, L + D);
                        const int64_t below = sum(0, i + D, i + 3 * D / 2, L, L + D);
                        const int64_t leftSum = sum(0, i, end, M, M + E);
                        const int64_t rightSum = sum(0, i, end, L + D, L + 3 * D / 2);
                        const int64_t largest = std::max({above, below, leftSum, rightSum});
                        // The window must hold more than about 1.74 times the red of each
                        // neighbour: a neighbour sum of 100 needs v of at least 174.
                        if (115 * v > 200 * above && 115 * v > 200 * below && 115 * v > 200 * leftSum &&
                            115 * v > 200 * rightSum) {
                            // Surplus of v over twice the strongest neighbour, scaled by D * D.
                            // This can reject what the ratio test let through: with D = 4, v =
                            // 1600 and largest = 900 it is 100 - 112, negative, and the spot
                            // stays.
                            const int64_t excess = v / (D * D) - (2 * largest) / (D * D);
                            if (excess > 0) {
                                for (int32_t r = i; r < end; ++r)
                                    for (int32_t col = L; col < L + D; ++col) {
                                        uint16_t& red = at(r, col)[0];
                                        const int32_t old = red;
                                        red = uint16_t(std::max<int64_t>(red - excess, 0));
                                        if (fLogMulti != 0 && old + red > 0 &&
                                            double(std::abs(old - red)) / double(old + red) > 0.1)
                                            ++spots;
                                    }
                            }
                        }
                    }
                }
                previous = total;
            }
        }
        // 2. Dark-area smoothing of row i - 1; every window reads unfiltered values.
        if (i >= 3 && i < H - 3 * D - 20 && W >= 6) {
            const int32_t row = i - 1;
            for (int32_t C = 2; C <= W - 4; ++C) {
                int32_t S[3], value[3];
                for (int32_t ch = 0; ch < 3; ++ch) {
                    const int32_t direct = at(row - 1, C)[ch] + at(row + 1, C)[ch] + at(row, C - 1)[ch] +
                                           at(row, C + 1)[ch];
                    const int32_t diagonal = at(row - 1, C - 1)[ch] + at(row - 1, C + 1)[ch] +
                                             at(row + 1, C - 1)[ch] + at(row + 1, C + 1)[ch];
                    // The weights 2 and 1 over eight neighbours add up to 12, hence the divisions
                    // by 12 below; the pixel itself is not in the sum.
                    S[ch] = 2 * direct + diagonal;
                    value[ch] = at(row, C)[ch];
                }
                // The darkest channel picks the strength for all three, so a pixel with one dark
                // channel is smoothed in the others too.
                const int32_t m = std::min({S[0], S[1], S[2]});
                int32_t changed = 0, total = 0;
                for (int32_t ch = 0; ch < 3; ++ch) {
                    const int32_t mean = S[ch] / 12;
                    int32_t result = value[ch];
                    if (m <= 3599) {
                        result = (value[ch] + mean) / 2;
                    } else if (m <= 7199) {
                        // k runs from 300 to 599 and moves the weight from the mean to the pixel:
                        // m = 5400 gives k = 450 and equal parts. From m = 7200 on the pixel is
                        // kept.
                        const int32_t k = m / 12;
                        result = (mean * (600 - k) + value[ch] * (k - 300)) / 300;
                    }
                    current[size_t(C) * 3 + size_t(ch)] = uint16_t(std::clamp(result, 0, 65535));
                    changed += std::abs(result - value[ch]);
                    total += result + value[ch];
                }
                if (fLogMulti != 0 && total > 0 && double(changed) / double(total) > 0.1)
                    ++smoothed;
                // The row before is written once its last window (this row's) has read it.
                if (pendingRow >= 0 && C - 1 >= 2)
                    std::memcpy(at(pendingRow, C - 1), &pending[size_t(C - 1) * 3], 3 * sizeof(uint16_t));
            }
            // The loop writes one column behind its window, up to W - 5, which leaves the last
            // column for here.
            if (pendingRow >= 0)
                std::memcpy(at(pendingRow, W - 4), &pending[size_t(W - 4) * 3], 3 * sizeof(uint16_t));
            // The new values wait in pending because the windows of the next row still have to
            // read this row unfiltered.
            for (int32_t C = 2; C <= W - 4; ++C)
                std::memcpy(&pending[size_t(C) * 3], &current[size_t(C) * 3], 3 * sizeof(uint16_t));
            pendingRow = row;
        }
    }
    if (fLogMulti != 0)
        DebugLog("SpotBlurFilter found %d / %d spots", int(spots), int(smoothed));
    if (fDumpMulti >= 4)
        CGenImage::DumpRawBuffer(fWidth, fHeight, fBuffer, "SpotBlur", 3);
    if (cancelled)
        DebugLog("CMultiShot::SpotBlurFilter() cancelled; the rows done stay");
    return !cancelled;
}
