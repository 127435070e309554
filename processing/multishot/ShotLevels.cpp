// The shot levels of a multi-shot capture: the first shot's per-channel histograms, and for
// every later shot the black offset and the gain (reference mean over shifted shot mean)
// that match it to the first.
#include "processing/multishot/MultiShot.h"

#include "core/foundation/DebugManager.h"
#include "core/image/GenImage.h"
#include "core/image/RawImageBuffer.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

CHistogramStretch::CHistogramStretch(const CRawImageBuffer& reference)
    : fCounters(new uint32_t[size_t(4) * kLevels])
{
    for (int32_t c = 0; c < 4; ++c)
        fHist[c] = fCounters.get() + size_t(c) * kLevels;
    const int32_t pixels = Fill(reference);
    for (int32_t c = 0; c < 4; ++c) {
        fRefCount[c] = pixels / 20;
        if (pixels < 20) {
            fRefLevelLow[c] = 0;
        } else {
            fRefLevelLow[c] = BinsFor(fHist[c], fRefCount[c]);
            // A reference whose darkest 5 per cent lie this high has no usable black.
            if (fRefLevelLow[c] > 1000)
                fRefCount[c] = 0;
        }
        int64_t total = 0;
        double sum = 0;
        for (int32_t level = 0; level < kMeanLimit; ++level) {
            total += fHist[c][level];
            sum += double(level) * double(fHist[c][level]);
        }
        fRefTotal[c] = int32_t(total);
        fRefMean[c] = total > 0 ? sum / double(total) : 0.0;
    }
}

CHistogramStretch::~CHistogramStretch() = default;

int32_t CHistogramStretch::BinsFor(const uint32_t* hist, int32_t count)
{
    int64_t remaining = count;
    int32_t bins = 0;
    while (bins < kLevels && remaining > 0)
        remaining -= hist[bins++];
    return bins;
}

namespace {

// Counts the samples [left, end) of up to two rows of one parity (they share their two
// tables; `row2` may be null), four a step read as one little-endian word. The two rows go
// column by column together: vertically close samples of one colour have close levels, so
// the second row's counters mostly lie in the cache lines the first just used.
void CountRows(const uint16_t* row, const uint16_t* row2, int32_t left, int32_t end, uint32_t* first, uint32_t* second)
{
    static_assert(std::endian::native == std::endian::little);
    int32_t j = left;
    if (row2 != nullptr) {
        for (; j + 4 <= end; j += 4) {
            uint64_t four, four2;
            std::memcpy(&four, row + j, sizeof four);
            std::memcpy(&four2, row2 + j, sizeof four2);
            ++first[uint16_t(four)];
            ++second[uint16_t(four >> 16)];
            ++first[uint16_t(four2)];
            ++second[uint16_t(four2 >> 16)];
            ++first[uint16_t(four >> 32)];
            ++second[uint16_t(four >> 48)];
            ++first[uint16_t(four2 >> 32)];
            ++second[uint16_t(four2 >> 48)];
        }
        for (; j < end; j += 2) {
            ++first[row[j]];
            ++second[row[j + 1]];
            ++first[row2[j]];
            ++second[row2[j + 1]];
        }
        return;
    }
    for (; j + 4 <= end; j += 4) {
        uint64_t four;
        std::memcpy(&four, row + j, sizeof four);
        ++first[uint16_t(four)];
        ++second[uint16_t(four >> 16)];
        ++first[uint16_t(four >> 32)];
        ++second[uint16_t(four >> 48)];
    }
    for (; j < end; j += 2) {
        ++first[row[j]];
        ++second[row[j + 1]];
    }
}

}  // namespace

int32_t CHistogramStretch::Fill(const CRawImageBuffer& raw)
{
    std::memset(fCounters.get(), 0, sizeof(uint32_t) * 4 * kLevels);
    int32_t top = 0, left = 0, bottom = 0, right = 0;
    raw.GetActiveArea(&top, &left, &bottom, &right);
    top = std::max(top, 0), left = std::max(left, 0);
    bottom = std::min(bottom, raw.GetHeight()), right = std::min(right, raw.GetWidth());
    const int32_t height = std::max(bottom - top, 0) & ~1;
    const int32_t width = std::max(right - left, 0) & ~1;
    const uint16_t* plane = raw.GetRawPlane();
    if (height == 0 || width == 0 || plane == nullptr)
        return 0;
    const size_t stride = size_t(raw.GetWidth());
    const auto rowAt = [&](int32_t r) { return plane + size_t(r) * stride; };
    const auto tables = [&](int32_t r, uint32_t*& first, uint32_t*& second) {
        const int32_t site = (r & 1) * 2 + (left & 1);
        first = fHist[site];
        second = fHist[site ^ 1];
    };
    // Four rows a step: rows r and r + 2 together, then r + 1 and r + 3; a last two rows
    // (the height is even) one by one.
    int32_t r = top;
    for (; r + 4 <= top + height; r += 4)
        for (int32_t k = 0; k < 2; ++k) {
            uint32_t *first, *second;
            tables(r + k, first, second);
            CountRows(rowAt(r + k), rowAt(r + k + 2), left, left + width, first, second);
        }
    for (; r < top + height; ++r) {
        uint32_t *first, *second;
        tables(r, first, second);
        CountRows(rowAt(r), nullptr, left, left + width, first, second);
    }
    return (height / 2) * (width / 2);
}

double CHistogramStretch::ShiftedSum(const uint32_t* hist, int32_t n, int32_t offset)
{
    double sum = 0;
    for (int32_t i = 0; i < kLevels && n > 0; ++i) {
        if (int64_t(n) < int64_t(hist[i])) {
            sum += double(i + offset) * double(n);
            break;
        }
        sum += double(i + offset) * double(hist[i]);
        n -= int32_t(hist[i]);
    }
    return sum;
}

bool CHistogramStretch::GetStretch(const CRawImageBuffer& shot, int32_t offset[4], int32_t refMean[4],
                                   int32_t shotMean[4])
{
    if (!fCounters)
        return false;
    Fill(shot);
    for (int32_t c = 0; c < 4; ++c) {
        offset[c] = 0;
        if (fRefCount[c] > 0) {
            offset[c] = fRefLevelLow[c] - BinsFor(fHist[c], fRefCount[c]);
            if (std::abs(offset[c]) > 1000)
                DebugLog("CHistogramStretch::GetStretch() offset[%d]=%d fRefLevelLow[%d]=%d", int(c), int(offset[c]),
                         int(c), int(fRefLevelLow[c]));
        }
        if (fRefTotal[c] <= 0) {
            // No reference pixel below the mean limit (a saturated first shot): the channel
            // stays as it is.
            offset[c] = 0;
            refMean[c] = 1;
            shotMean[c] = 1;
            continue;
        }
        refMean[c] = int32_t(fRefMean[c]);
        shotMean[c] = int32_t(ShiftedSum(fHist[c], fRefTotal[c], offset[c]) / double(fRefTotal[c]));
        if (refMean[c] > 32000 || shotMean[c] > 32000) {
            refMean[c] /= 2;
            shotMean[c] /= 2;
        }
    }
    return true;
}

void CMultiShot::PrepareShotLevels(CRawImageBuffer& shot, int32_t mode, int32_t offset[4], int32_t mul[4],
                                   int32_t div[4])
{
    char name[32];
    std::snprintf(name, sizeof name, "Dump%d", int(fShotIndex));
    uint16_t* plane = shot.GetRawPlane();
    if (plane != nullptr && shot.GetWidth() > 0 && shot.GetHeight() > 0) {
        if (IsDebugKeySet("ReadMultiBuffer")) {
            CGenImage wrapped(shot.GetWidth(), shot.GetHeight(), 1, 1, CGenImage::kWrap, plane);
            wrapped.ReadRaw(name, 0, 0);
        } else if (fDumpMulti >= 1) {
            CGenImage::DumpRawBuffer(shot.GetWidth(), shot.GetHeight(), plane, name);
        }
    }
    if (mode != 0 && fShotIndex == 0) {
        if (!fNoHistoStretch) {
            if (fHistogramStretch)
                DebugLog("HistogramStretch already allocated");
            else
                fHistogramStretch = std::make_unique<CHistogramStretch>(shot);
        }
        for (int32_t c = 0; c < 4; ++c)
            offset[c] = 0, mul[c] = 1, div[c] = 1;
        return;
    }
    if (!fHistogramStretch)
        return;
    if (!fHistogramStretch->GetStretch(shot, offset, mul, div)) {
        fHistogramStretch.reset();
        return;
    }
    const int32_t k = fShotIndex;
    if (k + 1 < 17) {
        fShotLevels[k + 1][0] = div[0];
        fShotLevels[k + 1][1] = (div[1] + div[2]) / 2;
        fShotLevels[k + 1][2] = div[3];
    }
    if (k == 1) {
        fShotLevels[1][0] = mul[0];
        fShotLevels[1][1] = (mul[1] + mul[2]) / 2;
        fShotLevels[1][2] = mul[3];
    }
}
