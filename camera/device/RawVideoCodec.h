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
    /// Loads the reference model's default parameters; the window is empty, no table.
    CRawVideoCodec();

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
    /// The same decoding one sample at a time, without the vector path: the rule every path
    /// must match.
    bool DecodeFramePerSample(uint16_t* out, const uint8_t* in, uint64_t inSize, int width, int height,
                              bool scaleTo16, const double* gains);
    int Predict(int x, int y) const;
    void ScaleTo16(uint16_t* samples, size_t count) const;
    void ApplyGains(uint16_t* samples, const double* gains) const;
    /// Clamps signed samples to 0 .. the maximum sample, in place.
    void ClampSamples(int16_t* samples, size_t count) const;

    // The floating-point reference model of the same scheme: a predictor with mean-removed
    // coefficients, mu-law companding of the residual and uniform quantisation. Every sample
    // is coded; codes are packed most significant bit first, each row from a new word.
    /// Codes the frame into `out` (resized to the words written); the number of words.
    size_t EncodeFrameReference(std::vector<uint32_t>& out, const uint16_t* samples, int width, int height) const;
    /// False when `words` is shorter than a coded frame of that size.
    bool DecodeFrameReference(uint16_t* samples, const std::vector<uint32_t>& words, int width, int height) const;
    /// The same with the means folded into the bias and a table of expanded residuals per
    /// class; needs 6 code bits and equal means within each class, else false.
    bool DecodeFrameReferenceTables(uint16_t* samples, const std::vector<uint32_t>& words, int width,
                                    int height) const;

private:
    /// One class of the reference model.
    struct sModelSet {
        std::vector<int> offsets;  // dx, dy pairs
        int count = 0;
        std::vector<double> coefficients;
        double bias = 0;
        std::vector<double> means;
        int mu = 0;
        int range = 0;
    };
    struct sWindow {
        int left = 0, right = 0, top = 0, bottom = 0;
    };
    /// The window within the frame; empty when it has no width or height.
    sWindow FrameWindow() const;

    bool Decode(uint16_t* out, const uint8_t* in, uint64_t inSize, int width, int height, bool scaleTo16,
                const double* gains, bool vector);
    void DecodeSamples(uint16_t* out, const uint8_t* in, const sWindow& w) const;
    void DecodeSixBit(uint16_t* out, const uint8_t* in, const sWindow& w) const;
    void ScaleSamples(uint16_t* samples, size_t count) const;
    size_t ReferenceRowWords(int width) const;
    double ReferencePrediction(const sModelSet& set, const std::vector<double>& frame, int x, int y, int width,
                               int height) const;
    double Expand(const sModelSet& set, int code) const;

    // The reference model: classes 0, 1 and 2, then its code and output bits.
    sModelSet mModel[3];
    int mModelCodeBits = 6;
    int mModelOutputBits = 12;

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

namespace CameraDevice {

/// Registers a maker of this codec with the raw file layer, so that raw video files decode
/// their frames with it. Called once at start-up.
void RegisterRawVideoCodec();

}  // namespace CameraDevice
