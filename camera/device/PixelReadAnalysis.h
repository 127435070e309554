#pragma once
// A diagnostic of a capture's reference columns while it streams in: the statistics of
// columns 2 and 8332 on the first rows of pixel data fix a band, and a later row whose
// reference level leaves the band marks the read as failed. Only uncompressed 16-bit data
// wide enough to hold the columns is looked at; rows 96 to 6303 that lie whole in a piece.

#include "camera/device/RawImageInterpreter.h"

#include <cstdint>

namespace CameraDevice {

class CPixelReadAnalysis {
public:
    /// The image format and its header size; rows start at `headerSize`.
    void Begin(const sCameraDeviceImageFormat& format, uint32_t headerSize, bool littleEndian);
    /// One piece of the stream at `offset`: the first fixes the band, later ones are checked
    /// against it. False when a row left the band.
    bool Feed(const uint8_t* data, uint32_t offset, uint32_t length);

    struct sStats {
        double mean = 0;
        double deviation = 0;
    };
    /// Trimmed statistics of `count` samples (2..64): the extremes are dropped, then mean and
    /// sample standard deviation of the rest.
    static sStats Trimmed(const uint16_t* samples, int count);

private:
    bool RowInPiece(int row, uint32_t offset, uint32_t length) const;
    sStats Measure(const uint8_t* rowStart, int column, int count) const;

    bool mApplies = false;
    bool mStarted = false;
    bool mActive = false;
    bool mArmed = false;
    bool mReported = false;
    bool mLittle = true;
    int mWidth = 0, mHeight = 0;
    uint32_t mHeader = 0;
    double mLow = 0, mHigh = 0, mFloor = 0;
    double mClosest = 100000;
    int mClosestRow = 0;
};

}  // namespace CameraDevice
