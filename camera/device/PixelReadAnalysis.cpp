/*
 * Watches the reference columns of a raw capture as its pieces arrive. Begin resets the object and
 * decides whether the format qualifies; Feed must follow it with the stream's pieces. The first
 * non-empty piece sets the limits, and later pieces are measured row by row against them through
 * Measure and Trimmed. Rows split between two pieces are skipped. One failing row ends the checks
 * for the rest of the capture.
 */
#include "camera/device/PixelReadAnalysis.h"

#include "camera/device/CameraDevice.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace CameraDevice {

namespace {

constexpr int kFirstRow = 96;
constexpr int kLastRow = 6303;
// Must not exceed 64, the size of the sample buffers.
constexpr int kReferenceCount = 38;
constexpr int kLeftColumn = 2;
constexpr int kRightColumn = 8332;
constexpr int kTailColumn = 8374;
// The tail check is armed only when the lowest tail mean of the first piece is above this.
constexpr double kTailLevel = 60000;

}  // namespace

CPixelReadAnalysis::sStats CPixelReadAnalysis::Trimmed(const uint16_t* samples, int count)
{
    // A count below 2 is raised to 2, so the caller must supply at least two readable samples.
    const int n = std::clamp(count, 2, 64);
    uint16_t sorted[64];
    std::copy(samples, samples + n, sorted);
    std::sort(sorted, sorted + n);
    // Samples dropped at each end: 38 samples give 1 + 1 = 2 and keep 34; 64 give 2 + 1 = 3 and
    // keep 58. Up to four samples none are dropped, so at least two remain.
    const int cut = 41 * n / 1024 + (n > 4 ? 1 : 0);
    const int first = cut, kept = n - 2 * cut;
    double sum = 0;
    for (int i = 0; i < kept; ++i)
        sum += sorted[first + i];
    sStats s;
    s.mean = sum / kept;
    double squares = 0;
    for (int i = 0; i < kept; ++i)
        squares += (sorted[first + i] - s.mean) * (sorted[first + i] - s.mean);
    s.deviation = kept > 1 ? std::sqrt(squares / (kept - 1)) : 0;
    return s;
}

void CPixelReadAnalysis::Begin(const sCameraDeviceImageFormat& format, uint32_t headerSize, bool littleEndian)
{
    *this = CPixelReadAnalysis();
    mWidth = format.width;
    mHeight = format.height;
    mHeader = headerSize;
    mLittle = littleEndian;
    // The right strip ends at column 8332 + 38, so the image must be at least 8370 wide.
    mApplies = format.bits == 16 && !format.compressed && format.width >= kRightColumn + kReferenceCount;
}

bool CPixelReadAnalysis::RowInPiece(int row, uint32_t offset, uint32_t length) const
{
    // Computed in 64 bits, so that neither the row's start nor its end can wrap.
    const uint64_t start = mHeader + uint64_t(row) * uint64_t(mWidth) * 2;
    return start >= offset && start + uint64_t(mWidth) * 2 <= uint64_t(offset) + length;
}

CPixelReadAnalysis::sStats CPixelReadAnalysis::Measure(const uint8_t* rowStart, int column, int count) const
{
    uint16_t samples[64];
    // Limits a wide tail to its first 64 columns, the size of the buffer.
    count = std::min(count, 64);
    for (int i = 0; i < count; ++i) {
        const uint8_t* b = rowStart + 2 * size_t(column + i);
        samples[i] = mLittle ? uint16_t(b[0] | b[1] << 8) : uint16_t(b[0] << 8 | b[1]);
    }
    return Trimmed(samples, count);
}

bool CPixelReadAnalysis::Feed(const uint8_t* data, uint32_t offset, uint32_t length)
{
    // Also lets everything pass once a row has failed, or when the first piece held no whole row.
    if (!mApplies || length == 0 || (mStarted && !mActive))
        return true;
    const uint64_t rowBytes = uint64_t(mWidth) * 2;
    // The tail needs two samples for Trimmed, hence a width of at least 8376.
    const bool withTail = mWidth >= kTailColumn + 2;
    const int lastRow = std::min(kLastRow, mHeight - 1);
    bool failed = false;
    if (!mStarted) {
        // Set before measuring, so only this piece can fix the band, whether or not it holds a
        // usable row.
        mStarted = true;
        // Each starts at the opposite extreme, so the first row measured replaces it.
        double low = std::numeric_limits<double>::max(), high = -low, tailLow = low, deviation = 0;
        int measured = 0;
        for (int row = kFirstRow; row <= lastRow; ++row) {
            if (!RowInPiece(row, offset, length))
                continue;
            // RowInPiece has made sure that the row starts at or after the offset, so the
            // subtraction does not go below zero.
            const uint8_t* r = data + (mHeader + uint64_t(row) * rowBytes - offset);
            for (const int column : {kLeftColumn, kRightColumn}) {
                const sStats s = Measure(r, column, kReferenceCount);
                low = std::min(low, s.mean), high = std::max(high, s.mean);
                deviation = std::max(deviation, s.deviation);
            }
            if (withTail) {
                const sStats s = Measure(r, kTailColumn, mWidth - kTailColumn);
                tailLow = std::min(tailLow, s.mean);
                deviation = std::max(deviation, s.deviation);
            }
            ++measured;
        }
        mActive = measured > 0;
        if (mActive) {
            // The largest deviation of any strip widens both sides: means from 1000 to 1010 with a
            // deviation of 5 give a band of 990 to 1020.
            mLow = low - 2 * deviation;
            mHigh = high + 2 * deviation;
            mFloor = withTail ? tailLow - 2 * deviation : 0;
            mArmed = withTail && tailLow > kTailLevel;
        }
    } else {
        for (int row = kFirstRow; row <= lastRow && mActive; ++row) {
            if (!RowInPiece(row, offset, length))
                continue;
            const uint8_t* r = data + (mHeader + uint64_t(row) * rowBytes - offset);
            for (const int column : {kLeftColumn, kRightColumn}) {
                const double mean = Measure(r, column, kReferenceCount).mean;
                if (mean < mLow || mean > mHigh) {
                    CCameraDevice::Log("ReadImageDataAnalyse(%d x %d) failed %g %g %d %g", mWidth, mHeight, mLow,
                                       mHigh, row, mean);
                    mActive = false;
                    failed = true;
                    // Leaves the column loop only; the row loop ends because mActive is now false.
                    break;
                }
                // The distance to the nearer edge. The smallest one is kept with its row for the
                // closing report.
                const double distance = std::min(mean - mLow, mHigh - mean);
                if (distance < mClosest) {
                    mClosest = distance;
                    mClosestRow = row;
                }
            }
            if (mActive && mArmed) {
                const double mean = Measure(r, kTailColumn, mWidth - kTailColumn).mean;
                if (mean < mFloor) {
                    CCameraDevice::Log("ReadImageDataAnalyse(%d x %d) oc failed %g %d %g", mWidth, mHeight, double(row),
                                       int(mFloor), mean);
                    // A low tail is logged once and disarmed; it does not make the read fail.
                    mArmed = false;
                }
            }
        }
    }
    // Written once, by a piece that reaches past the end of row 6303.
    if (!mReported && uint64_t(offset) + length > mHeader + uint64_t(kLastRow + 1) * rowBytes) {
        mReported = true;
        std::fprintf(stderr, "BURST: ReadImageDataAnalyse(%d x %d) %g %g %d %g (%g %c)\n", mWidth, mHeight, mLow, mHigh,
                     mClosestRow, mClosest, mFloor, mArmed ? 'T' : 'F');
    }
    return !failed;
}

}  // namespace CameraDevice
