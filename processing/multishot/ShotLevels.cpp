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
    for (int32_t r = top; r < top + height; ++r) {
        const uint16_t* row = plane + size_t(r) * size_t(raw.GetWidth());
        uint32_t* first = fHist[(r & 1) * 2 + (left & 1)];
        uint32_t* second = fHist[((r & 1) * 2 + (left & 1)) ^ 1];
        const int32_t end = left + width;
        int32_t j = left;
        // Four samples a step, read as one little-endian word.
        static_assert(std::endian::native == std::endian::little);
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
