/*
 * Measures the dark noise of 16-bit raw images and manages the two rings of slots, for lines and
 * for defect bits, that a streaming correction works through. For a measurement, the pixels of a
 * rectangle go into a histogram, its tails are trimmed so that outliers do not inflate the result,
 * and the standard deviation of the rest is the noise. Levels can also be set directly or taken
 * from a calibration; these routes share the same fields, so the order of the calls matters. A
 * ring must be allocated before its slots are used, and allocating it again invalidates the
 * pointers handed out earlier.
 */
#include "processing/rawcorrection/RawCorrection.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Geometry.h"
#include "processing/rawcorrection/QuadCcdCorrection.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// One bin for each 16-bit value, so a pixel can index the histogram without a range check.
constexpr int32_t kBins = 65536;

// Histogram of the pixels of rows [top, bottom) and columns [left, right).
std::vector<int32_t> Histogram(const uint16_t* image, int32_t stride, int32_t left, int32_t top, int32_t right,
                               int32_t bottom)
{
    std::vector<int32_t> histogram(kBins, 0);
    for (int32_t y = top; y < bottom; ++y) {
        // The product is formed in 64 bits because line number times stride can exceed 32 bits in
        // a large buffer.
        const uint16_t* line = image + int64_t(y) * stride;
        for (int32_t x = left; x < right; ++x)
            ++histogram[line[x]];
    }
    return histogram;
}

}  // namespace

double HistogramTrimmedStdDev(int32_t* c, int64_t keep)
{
    int64_t total = 0;
    int32_t lo = -1, hi = kBins;
    for (int32_t i = 0; i < kBins; ++i) {
        if (c[i] > 0) {
            if (lo < 0)
                lo = i;
            hi = i;
        }
        total += c[i];
    }
    // An empty histogram passes through untrimmed: the clamps below widen the range to the whole
    // table, and the zero count returns -1.
    if (lo < 0)
        hi = kBins;
    // A histogram whose outermost filled bins lie at most eight apart is used whole.
    if (hi - lo > 8) {
        if (keep < 0)
            keep = (4 * total) / 5;
        const int64_t trim = total - keep, half = trim / 2;
        if (trim >= 2) {
            int64_t nn = 0;
            int32_t i = lo;
            for (; i < hi; ++i) {
                if (nn + c[i] >= half) {
                    // The bin where the quota runs out keeps its remainder. With 1000 samples and
                    // keep 800, half is 100; if the lowest bins hold 60 and 90, the first is
                    // passed over and the second keeps 90 - 40 = 50. Bins passed over keep their
                    // counts but fall outside lo to hi.
                    const int64_t rest = c[i] - (half - nn);
                    if (rest > 0) {
                        c[i] = int32_t(rest);
                    } else {
                        c[i] = 0;
                        DebugTrace("histogram[min=%d] = 0 (nExclude=%d nn=%d)", i, int(half), int(nn));
                    }
                    break;
                }
                nn += c[i];
            }
            lo = i;
            if (lo < hi) {
                nn = 0;
                // Stops above lo, so the remainder left there by the lower walk is not cut a
                // second time.
                for (i = hi; i > lo; --i) {
                    if (nn + c[i] >= half) {
                        const int64_t rest = c[i] - (half - nn);
                        if (rest > 0) {
                            c[i] = int32_t(rest);
                        } else {
                            c[i] = 0;
                            DebugTrace("histogram[max=%d] = 0 (nExclude=%d nn=%d)", i, int(half), int(nn));
                        }
                        break;
                    }
                    nn += c[i];
                }
                hi = i;
            }
        }
    }
    lo = std::max(lo, 0);
    hi = std::min(hi, kBins - 1);
    if (lo > hi)
        return -1;
    double n = 0, m = 0, q = 0;
    for (int32_t i = lo; i <= hi; ++i) {
        const double count = c[i];
        n += count;
        m += double(i) * count;
        q += double(i) * double(i) * count;
    }
    // Sample variance from the running sums, dividing by n - 1, hence the need for at least two
    // samples.
    if (n > 1)
        return std::sqrt((q - m * m / n) / (n - 1));
    return -1;
}

void CRawCorrection::AllocateLineBuffer(int32_t width, int32_t lines)
{
    fLineStride = std::max((width + 7) & 0x7FFFFFF8, 0);
    fLineCount = std::max(lines, 0);
    // Frees the old ring first, so that both never occupy memory together.
    fLineBuffer.reset();
    fLineBuffer = std::make_unique_for_overwrite<uint16_t[]>(size_t(fLineStride) * size_t(fLineCount));
}

void CRawCorrection::AllocateDefectBits(int32_t width, int32_t lines)
{
    fDefectWordsPerLine = std::max((width + 31) / 32, 0);
    fDefectLineCount = std::max(lines, 0);
    fDefectBits.reset();
    fDefectBits = std::make_unique_for_overwrite<uint32_t[]>(size_t(fDefectWordsPerLine) * size_t(fDefectLineCount));
}

uint16_t* CRawCorrection::GetLine(int64_t n) const
{
    if (fLineBuffer == nullptr || fLineCount <= 0)
        return nullptr;
    // The second modulo brings negative line numbers into range: with 6 slots, line -1 gives -1 +
    // 6 = 5, the last slot.
    const int64_t slot = ((n % fLineCount) + fLineCount) % fLineCount;
    return fLineBuffer.get() + size_t(slot) * size_t(fLineStride);
}

uint32_t* CRawCorrection::GetDefectLine(int64_t n) const
{
    if (fDefectBits == nullptr || fDefectLineCount <= 0)
        return nullptr;
    const int64_t slot = ((n % fDefectLineCount) + fDefectLineCount) % fDefectLineCount;
    return fDefectBits.get() + size_t(slot) * size_t(fDefectWordsPerLine);
}

void CRawCorrection::CalculateNoiseLevels(const uint16_t* image, int32_t stride, const CXRect& outer,
                                          const CXRect& inner, int32_t mode)
{
    const int32_t mid = (outer.top + outer.bottom) / 2;
    double sum = 0;
    for (int q = 0; q < 4; ++q) {
        const int32_t top = q < 2 ? outer.top : mid, bottom = q < 2 ? mid : outer.bottom;
        // Bit 0 of q picks the right margin, and q below 2 the upper half. Both margins stay one
        // column clear of inner.
        const int32_t left = (q & 1) ? inner.right + 1 : outer.left;
        const int32_t right = (q & 1) ? outer.right : inner.left - 1;
        const int64_t columns = std::max(right - left, 0), lines = std::max(bottom - top, 0);
        const int64_t keep = (columns * lines * 80) / 100;
        std::vector<int32_t> histogram = Histogram(image, stride, left, top, right, bottom);
        const double sd = HistogramTrimmedStdDev(histogram.data(), keep);
        // A margin without a result keeps its previous level and adds nothing to the sum.
        if (sd >= 0) {
            fNoiseLevels[q] = sd;
            sum += sd;
        }
    }
    if (mode <= 0)
        return;
    // The four regional levels stay separate here, and fNoiseLevel is not updated.
    if (mode >= 4) {
        fNoiseLevelCount = uint16_t(mode);
        return;
    }
    double mean = (sum > 0 ? sum : 0.1) / 4;
    const double low = mean / 2, high = 2 * mean;
    // Levels outside half to twice the mean are dropped and the rest averaged again. Levels 4, 4,
    // 4 and 20 have mean 8 and limits 4 to 16, so 20 goes and the mean becomes 4.
    if (std::any_of(std::begin(fNoiseLevels), std::end(fNoiseLevels),
                    [&](double v) { return v < low || v > high; })) {
        gDebugManager->Log("CRawCorrection::CalculateNoiseLevels strange noise %.2f %.2f %.2f %.2f", fNoiseLevels[0],
                           fNoiseLevels[1], fNoiseLevels[2], fNoiseLevels[3]);
        double kept = 0;
        int count = 0;
        for (double v : fNoiseLevels) {
            if (v >= low && v <= high) {
                kept += v;
                ++count;
            }
        }
        if (count > 0)
            mean = kept / count;
    }
    SetNoiseLevel(mean);
    // Must follow SetNoiseLevel, which turns a count of 0 into 1.
    fNoiseLevelCount = uint16_t(mode);
}

int32_t CRawCorrection::GetNoiseLevels(double* out) const
{
    if (fNoiseLevelCount == 0) {
        DebugTrace("Warning! CRawCorrection::GetNoiseLevels(): fNoiseLevelCount=%d", int(fNoiseLevelCount));
        return 0;
    }
    // Copies at most four values, whatever the count.
    std::copy(fNoiseLevels, fNoiseLevels + std::min<int32_t>(fNoiseLevelCount, 4), out);
    return fNoiseLevelCount;
}

void CRawCorrection::SetNoiseLevel(double noise)
{
    // Clears the black block too, so a caller that wants one has to set it after this call.
    fBlackBlockWidth = fBlackBlockHeight = 0;
    // Rounds half up and clamps to 0..65535, so 12.5 becomes 13; fNoiseLevels keeps the unrounded
    // value.
    fNoiseLevel = noise >= 65535 ? 65535 : uint16_t(std::floor(std::max(noise, 0.0) + 0.5));
    if (fNoiseLevelCount == 0)
        fNoiseLevelCount = 1;
    std::fill(std::begin(fNoiseLevels), std::end(fNoiseLevels), noise);
}

double CRawCorrection::GetBlackStdDev(const uint16_t* image, int32_t stride, const CXRect& rect) const
{
    const int64_t area = int64_t(rect.right - rect.left) * int64_t(rect.bottom - rect.top);
    // Divides before multiplying, so an area of 105 keeps 90 samples, and one below 10 gives keep
    // 0.
    const int64_t keep = (area / 10) * 9;
    std::vector<int32_t> histogram = Histogram(image, stride, rect.left, rect.top, rect.right, rect.bottom);
    return HistogramTrimmedStdDev(histogram.data(), keep);
}

void CRawCorrection::SetNoiseFromCalibration(const std::array<double, 4>& levels)
{
    fNoiseLevel = 0;
    std::copy(levels.begin(), levels.end(), fNoiseLevels);
    // One level that is not positive leaves fNoiseLevel at 0, though all four are still copied.
    // Levels 3, 4, 12 and 84 give the root of 7225, which is 85; fractions are cut off, not
    // rounded.
    if (std::all_of(levels.begin(), levels.end(), [](double v) { return v > 0; })) {
        double squares = 0;
        for (double v : levels)
            squares += v * v;
        fNoiseLevel = uint16_t(std::min(std::floor(std::sqrt(squares)), 65535.0));
    }
}

void CRawCorrection::SetNoiseFromCalibration(const CQuadCcdCorrection& calibration)
{
    std::array<double, 4> levels{};
    calibration.GetNoiseLevels(levels.data());
    SetNoiseFromCalibration(levels);
}
