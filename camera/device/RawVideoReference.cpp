// The floating-point reference model of the raw-video coding scheme, with its encoder and
// two decoders. It stands beside the integer decoder as the scheme's plain statement: a
// prediction from the same colour's neighbours above, the residual companded by a mu-law
// and quantised uniformly.
#include "camera/device/RawVideoCodec.h"

#include <algorithm>
#include <cmath>

namespace {

// Codes a frame to fixed-width words and decodes it again in floating point, using parameters the
// constructor copies into mModel. The encoder carries the decoder's steps within it: it predicts
// from its own reconstruction and expands each code it has just chosen, so both sides hold the
// same frame. Either decoder accepts the encoder's words; the table version does the constant
// arithmetic beforehand. The integer decoder's setters do not touch this model.
struct sModelDefault {
    // Two numbers, dx then dy, for each coefficient, in the same order.
    std::vector<int> offsets;
    std::vector<double> coefficients;
    // The prediction when every neighbour equals the mean.
    double bias;
    double mean;
};

// Class 0 (even row, even column), class 1 (the two greens), class 2 (odd row, odd column).
const sModelDefault kModelDefaults[3] = {
    {{-2, -2, 0, -2, 2, -2}, {0.292005, 0.633771, 0.0672868}, 373.534, 373.502},
    {{-1, -3, 1, -3, -2, -2, 0, -2, 2, -2, -1, -1, 1, -1},
     {-0.0580983, 0.126181, -0.241325, -0.040215, -0.135883, 0.813801, 0.53162},
     880.766,
     880.5},
    {{-2, -2, 0, -2, 2, -2}, {0.311682, 0.546095, 0.136177}, 749.173, 750.054},
};
constexpr int kModelMu = 80;
// Residuals of this size or more bypass the companding curve. With 6-bit codes it makes the
// quantiser step 2 × 2400 / 64 = 75.
constexpr int kModelRange = 2400;

int ClassOf(int x, int y)
{
    return (x & 1) + (y & 1);
}

}  // namespace

// Fills only the reference model. Code bits stay 0 and the residual table empty, so DecodeFrame
// refuses until both are set.
CRawVideoCodec::CRawVideoCodec()
{
    for (int i = 0; i < 3; ++i) {
        const sModelDefault& d = kModelDefaults[i];
        sModelSet& set = mModel[i];
        set.offsets = d.offsets;
        set.count = int(d.coefficients.size());
        set.coefficients = d.coefficients;
        set.bias = d.bias;
        // One mean is repeated for every coefficient, which meets the equal-means condition of
        // DecodeFrameReferenceTables.
        set.means.assign(d.coefficients.size(), d.mean);
        set.mu = kModelMu;
        set.range = kModelRange;
    }
}

// Rounds up so that each row starts on a new word: 10 samples of 6 bits take 60 bits, hence 2
// words.
size_t CRawVideoCodec::ReferenceRowWords(int width) const
{
    return (size_t(width) * size_t(mModelCodeBits) + 31) / 32;
}

double CRawVideoCodec::ReferencePrediction(const sModelSet& set, const std::vector<double>& frame, int x, int y,
                                           int width, int height) const
{
    double p = set.bias;
    for (int k = 0; k < set.count; ++k) {
        const int nx = x + set.offsets[size_t(2 * k)], ny = y + set.offsets[size_t(2 * k + 1)];
        const bool inside = nx >= 0 && nx < width && ny >= 0 && ny < height;
        // A neighbour outside the frame counts as 0 and still has its mean subtracted, which pulls
        // the prediction down. At (0, 0) all three are outside, leaving 373.534 - 373.502 ×
        // 0.9930628, about 2.62.
        const double neighbour = inside ? frame[size_t(ny) * size_t(width) + size_t(nx)] : 0.0;
        p += (neighbour - set.means[size_t(k)]) * set.coefficients[size_t(k)];
    }
    return std::clamp(p, 0.0, double((1 << mModelOutputBits) - 1));
}

// Code 31 stands for zero, and the others lie 75 apart before the curve is undone. Code 41 gives q
// = 750 and expands to 2400 × (81^0.3125 - 1) / 80, about 88.4.
double CRawVideoCodec::Expand(const sModelSet& set, int code) const
{
    const double range = set.range;
    const double step = 2 * range / double(1 << mModelCodeBits);
    const double q = (code - (1 << (mModelCodeBits - 1)) + 1) * step;
    // With the default model only code 63 gets here, with q = 2400. The curve also passes through
    // that point, so there is no jump.
    if (std::fabs(q) >= range)
        return q;
    return std::copysign(range * (std::pow(1.0 + set.mu, std::fabs(q) / range) - 1) / set.mu, q);
}

size_t CRawVideoCodec::EncodeFrameReference(std::vector<uint32_t>& out, const uint16_t* samples, int width,
                                            int height) const
{
    out.clear();
    if (width <= 0 || height <= 0)
        return 0;
    const int n = mModelCodeBits;
    const double top = double((1 << mModelOutputBits) - 1);
    const size_t rowWords = ReferenceRowWords(width);
    out.assign(rowWords * size_t(height), 0);
    // Predictions come from what a decoder will have, not from the source samples; otherwise
    // quantisation errors would build up from row to row.
    std::vector<double> reconstructed(size_t(width) * size_t(height), 0.0);
    for (int y = 0; y < height; ++y) {
        uint32_t* row = out.data() + size_t(y) * rowWords;
        for (int x = 0; x < width; ++x) {
            const sModelSet& set = mModel[ClassOf(x, y)];
            const double range = set.range, step = 2 * range / double(1 << n);
            const double prediction = ReferencePrediction(set, reconstructed, x, y, width, height);
            const double r = samples[size_t(y) * size_t(width) + size_t(x)] - prediction;
            // The inverse of the curve in Expand: it spreads small residuals over more codes. A
            // residual of 88 becomes about 748.
            const double companded =
                std::fabs(r) < range
                    ? std::copysign(range * std::log(1 + set.mu * std::fabs(r) / range) / std::log(1.0 + set.mu), r)
                    : r;
            int code = 0;
            // The ends saturate and the rest go to the nearest step: 748 gives floor(785.5 / 75) +
            // 31 = 41. With a prediction of 1000, sample 1088 is thus rebuilt as 1000 + 88.4, cut
            // to 1088.
            if (companded > range)
                code = (1 << n) - 1;
            else if (companded < step - range)
                code = 0;
            else
                code = std::clamp(int(std::floor((companded + step / 2) / step)) + (1 << (n - 1)) - 1, 0,
                                  (1 << n) - 1);
            // The clamp and truncation must stay the same as in the decoders, or their later
            // predictions drift from the encoder's.
            reconstructed[size_t(y) * size_t(width) + size_t(x)] =
                std::trunc(std::clamp(prediction + Expand(set, code), 0.0, top));
            // Most significant bit first, the row's first code at the top of its first word.
            for (int b = n - 1; b >= 0; --b) {
                // A code may straddle two words. With 6 bits, x = 5 covers bits 30 to 35: two at
                // the bottom of word 0 and four at the top of word 1.
                const size_t bit = size_t(x) * size_t(n) + size_t(n - 1 - b);
                if (code >> b & 1)
                    row[bit / 32] |= uint32_t(1) << (31 - bit % 32);
            }
        }
    }
    return out.size();
}

namespace {

// Gathers the code bit by bit in the encoder's order, so a code split across two words needs no
// special case.
int ReadCode(const uint32_t* row, int x, int n)
{
    int code = 0;
    for (int b = 0; b < n; ++b) {
        const size_t bit = size_t(x) * size_t(n) + size_t(b);
        code = code << 1 | int(row[bit / 32] >> (31 - bit % 32) & 1);
    }
    return code;
}

}  // namespace

bool CRawVideoCodec::DecodeFrameReference(uint16_t* samples, const std::vector<uint32_t>& words, int width,
                                          int height) const
{
    if (width <= 0 || height <= 0)
        return false;
    const size_t rowWords = ReferenceRowWords(width);
    // Dividing avoids an overflow in rowWords × height. The divisor is at least 1 because width is
    // positive; surplus words are ignored.
    if (words.size() / rowWords < size_t(height))
        return false;
    const double top = double((1 << mModelOutputBits) - 1);
    std::vector<double> frame(size_t(width) * size_t(height), 0.0);
    for (int y = 0; y < height; ++y) {
        const uint32_t* row = words.data() + size_t(y) * rowWords;
        for (int x = 0; x < width; ++x) {
            const sModelSet& set = mModel[ClassOf(x, y)];
            const double prediction = ReferencePrediction(set, frame, x, y, width, height);
            const size_t i = size_t(y) * size_t(width) + size_t(x);
            // Truncating before storing makes the frame used for prediction equal to the samples
            // returned.
            frame[i] = std::trunc(std::clamp(prediction + Expand(set, ReadCode(row, x, mModelCodeBits)), 0.0, top));
            samples[i] = uint16_t(frame[i]);
        }
    }
    return true;
}

bool CRawVideoCodec::DecodeFrameReferenceTables(uint16_t* samples, const std::vector<uint32_t>& words, int width,
                                                int height) const
{
    // The tables below have 64 entries, one for each 6-bit code.
    if (mModelCodeBits != 6 || width <= 0 || height <= 0)
        return false;
    const size_t rowWords = ReferenceRowWords(width);
    if (words.size() / rowWords < size_t(height))
        return false;
    double bias[3], table[3][64];
    for (int c = 0; c < 3; ++c) {
        const sModelSet& set = mModel[c];
        bias[c] = set.bias;
        for (int k = 0; k < set.count; ++k) {
            if (set.means[size_t(k)] != set.means[0])
                return false;
            // Takes the constant part out of the sum once: for class 0 the bias falls from 373.534
            // to about 2.62.
            bias[c] -= set.means[size_t(k)] * set.coefficients[size_t(k)];
        }
        // One table per class, since mu and range belong to the class; this saves a power for
        // every sample.
        for (int k = 0; k < 64; ++k)
            table[c][k] = Expand(set, k);
    }
    const double top = double((1 << mModelOutputBits) - 1);
    std::vector<double> frame(size_t(width) * size_t(height), 0.0);
    std::vector<double> predictions(static_cast<size_t>(width));
    for (int y = 0; y < height; ++y) {
        // Every neighbour lies in a row above: the row's predictions come first.
        for (int x = 0; x < width; ++x) {
            const int c = ClassOf(x, y);
            const sModelSet& set = mModel[c];
            double p = bias[c];
            for (int k = 0; k < set.count; ++k) {
                const int nx = x + set.offsets[size_t(2 * k)], ny = y + set.offsets[size_t(2 * k + 1)];
                // Skipping an outside neighbour matches ReferencePrediction, where it counts as 0,
                // because its mean is already in the bias.
                if (nx >= 0 && nx < width && ny >= 0)
                    p += frame[size_t(ny) * size_t(width) + size_t(nx)] * set.coefficients[size_t(k)];
            }
            // Clamped before the residual is added, as ReferencePrediction does; clamping just the
            // sum could give another sample.
            predictions[size_t(x)] = std::clamp(p, 0.0, top);
        }
        const uint32_t* row = words.data() + size_t(y) * rowWords;
        for (int x = 0; x < width; ++x) {
            const size_t i = size_t(y) * size_t(width) + size_t(x);
            const double v = predictions[size_t(x)] + table[ClassOf(x, y)][ReadCode(row, x, 6)];
            frame[i] = std::trunc(std::clamp(v, 0.0, top));
            samples[i] = uint16_t(frame[i]);
        }
    }
    return true;
}
