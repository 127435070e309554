#pragma once
// CRawVideoCodec: decodes one frame of raw video into a Bayer mosaic of 16-bit samples. Samples
// inside a prediction window carry n-bit residual codes against a linear prediction from the
// rows above; all others their raw 2n-bit value. Afterwards the frame may be scaled to the
// full 16-bit range, with white-balance gains inside the crop area.

#include <cstddef>
#include <cstdint>
#include <vector>

class CRawVideoCodec {
public:
    /// Set 0 class 0 (3 values), set 1 class 1 (7 values: g3, g4, g0, g1, g2, g5, g6), set 3
    /// class 2 (3 values); set 2 is ignored.
    void SetCoefficients(int set, const int16_t* values);
    void SetResidualTable(const int16_t* values, size_t count);
    void SetBits(int codeBits, int sampleBits);
    /// From the crop rectangle: the window keeps every neighbour of a predicted sample inside.
    void SetPredictionWindow(int left, int right, int top, int bottom);
    void SetSize(int width, int height);
    /// Bytes of one compressed frame of the configured size, whole 32-bit words.
    uint64_t FrameBytes() const;
    /// Decodes `in` (inSize bytes) into out (width × height samples). False, nothing written,
    /// when the codec is not configured (code bits 1..15, a table of 2^n entries, a size) or
    /// the input is shorter than one frame.
    bool DecodeFrame(uint16_t* out, const uint8_t* in, uint64_t inSize, int width, int height, bool scaleTo16,
                     const double* gains);
    int Predict(int x, int y) const;
    void ScaleTo16(uint16_t* samples, size_t count) const;
    void ApplyGains(uint16_t* samples, const double* gains) const;

private:
    struct sWindow {
        int left = 0, right = 0, top = 0, bottom = 0;
    };
    /// The window within the frame; empty when it has no width or height.
    sWindow FrameWindow() const;

    uint16_t* mPixels = nullptr;
    int mWidth = 0, mHeight = 0;
    int mCrop[4] = {0, 0, 0, 0};  // left, right, top, bottom as given
    sWindow mWindow;
    int mClass0[3] = {0, 0, 0};
    int mClass1[7] = {0, 0, 0, 0, 0, 0, 0};  // g0 .. g6
    int mClass2[3] = {0, 0, 0};
    int mShift = 15;
    int mCodeBits = 0;
    int mMaximum = 0;
    std::vector<int16_t> mTable;
};
