#pragma once
// CSharpenAndBlur: a line processor for 14-bit RGB rows that does two things in one pass: an
// unsharp mask on the luminance, whose strength follows the tone level (the amount table,
// with a dark limit) and the size of the detail (the noise-limit ramp), and, with a chroma
// sigma above 0, a Gaussian blur of the chromaticities that keeps each pixel's intensity
// (colour noise reduction). It keeps a ring of the last Taps rows, convolves them with
// separable integer Gaussian kernels of 3 to 9 taps and returns each output row HalfWidth
// rows after its input row.
//
// The two convolutions (HorizontalPass, VerticalPass) and, in the luminance-only mode, the
// row conversion (LuminanceRow) and the output row with the table amounts (SharpenRow) are
// virtual so that a vector subclass can replace them. Everything else (kernels, tables, ring,
// the other sharpening steps) is this class's.
//
// An object serves one stream of rows; callers that split an image over threads give each
// thread its own object.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

class CImageCorrection;
class CImageData;
struct sSharpenPosition;

class CSharpenAndBlur {
public:
    static constexpr int kMaxTaps = 9;
    static constexpr int kLevels = 16384;
    /// Rows wider than this are refused.
    static constexpr int32_t kMaxWidth = 1 << 24;

    /// From an image correction ("ApplyUSM", "USMAmount", "USMDarkLimit", "USMNoiseLimit",
    /// "USMRadius", the colour noise filter and the position record) and, when given, the
    /// image data's output-sharpening override, for an output scale (see Configure).
    CSharpenAndBlur(int32_t width, CImageCorrection* correction, CImageData* imageData, double scale);
    /// Explicit: amount in percent, the noise and dark limits in the correction's units (x 64
    /// gives 14-bit levels), the radius in pixels at full size and the output scale.
    CSharpenAndBlur(int32_t width, int32_t amount, int32_t noiseLimit, int32_t darkLimit, double radius, double scale);
    /// Explicit sigma: amount in percent, the dark and noise limits in 14-bit levels, the
    /// luminance kernel's sigma in pixels; luminance only, no position record.
    CSharpenAndBlur(int32_t width, int32_t amount, int32_t darkLimit14, int32_t noiseLimit14, double sigma);
    /// Blur only: the chroma and luminance sigmas in tenths of a pixel, no sharpening.
    CSharpenAndBlur(int32_t width, int32_t chromaTenths, int32_t lumaTenths);
    virtual ~CSharpenAndBlur();
    CSharpenAndBlur(const CSharpenAndBlur&) = delete;
    CSharpenAndBlur& operator=(const CSharpenAndBlur&) = delete;

    /// Sets the object up again from a correction (null: no sharpening) for rows of width
    /// pixels and an output scale, and starts a new run. The correction's position record and
    /// the image data's override (amount 200 and a sigma from the output resolution) apply
    /// when present. False (logged) for a width that is not positive or above kMaxWidth: the
    /// object then refuses every row.
    bool Configure(int32_t width, CImageCorrection* correction, CImageData* imageData, double scale);

    /// Feeds one RGB row (Width pixels of three 14-bit samples) and, once HalfWidth rows are
    /// in and an output row is given, writes the output row that belongs to the input row
    /// HalfWidth rows earlier. localAmounts, when given, hold one amount per pixel (percent)
    /// added in the luminance-only mode. True when an output row was written (a row passed
    /// through unchanged counts); false when none was due, and false (logged, nothing read)
    /// when the object is not valid or a row is shorter than Width pixels.
    bool ProcessLine(std::span<const uint16_t> input, std::span<uint16_t> output,
                     std::span<const float> localAmounts = {});

    /// The margin in pixels a caller adds on every side of its source rectangle, and the rows
    /// it feeds again at the end to flush the last outputs.
    int GetHalfWidth() const { return HalfWidth; }
    bool IsValid() const { return Width > 0; }

    /// The Gaussian sigma at an output scale for a sharpening radius given at full size: the
    /// radius itself at scale 1, moving towards a wider value per halving of the scale.
    static double SharpenRadiusToSigma(double r, double scale);
    /// SharpenRadiusToSigma(r, scale) x scale: the sigma in output pixels.
    static double ScaledSharpenSigma(double r, double scale);
    /// The amount table's formula for one 14-bit level with an amount and a dark level
    /// (at most 16383).
    static int32_t AmountForLevel(int32_t level, double amount, int32_t darkLevel);

    int32_t GetWidth() const { return Width; }
    int32_t GetSharpenAmount() const { return SharpenAmount; }
    uint16_t GetDarkLimit() const { return DarkLimit; }
    uint16_t GetNoiseLimit() const { return NoiseLimit; }
    double GetLumaSigma() const { return LumaSigma; }
    double GetChromaSigma() const { return ChromaSigma; }
    double GetScale() const { return Scale; }
    int GetTaps() const { return Taps; }
    /// Samples per ring row: 3 in chroma mode (luminance and two chromaticities), 1 otherwise.
    int GetChannels() const { return Channels; }
    const std::array<int32_t, kLevels>& GetAmountTable() const { return AmountTable; }
    const std::array<uint8_t, kLevels>& GetNoiseTable() const { return NoiseTable; }
    /// The Taps used weights of a kernel and their sum.
    std::span<const uint32_t> GetLumaKernel() const { return {LumaKernel.data(), size_t(Taps)}; }
    std::span<const uint32_t> GetChromaKernel() const { return {ChromaKernel.data(), size_t(Taps)}; }
    uint32_t GetLumaSum() const { return LumaSum; }
    uint32_t GetChromaSum() const { return ChromaSum; }
    int32_t GetRowsIn() const { return RowsIn; }

protected:
    /// The horizontal convolution of ring slot slot: HorizRow(slot) from RingRow(slot), channel
    /// 0 with the luminance kernel, channels 1 and 2 with the chroma kernel, each sum divided
    /// by its kernel's sum (unsigned, truncating).
    virtual void HorizontalPass(int slot);
    /// The vertical convolution into OutRow: per pixel and channel the sum over the Taps
    /// horizontal rows, oldest (slot RingIndex + 1) first, times the kernel weights, divided
    /// by the kernel's sum.
    virtual void VerticalPass();
    /// The luminance-only mode's conversion of an input row of n pixels: a copy into kept and
    /// the luminance (CColorManager::WeightedLuminance with the default weights) taken as at
    /// most 16383 into luma.
    virtual void LuminanceRow(const uint16_t* input, uint16_t* kept, uint16_t* luma, size_t n);
    /// The luminance-only mode's output row with the amounts from the table: every sample of
    /// kept plus (Y0 - Yb) x AmountTable[Y0] x NoiseTable[|Yb - Y0|] / 25500 (truncated),
    /// kept within 0..16383, from the row's luminance Y0 and its blur Yb.
    virtual void SharpenRow(const uint16_t* luma, const uint16_t* blurred, const uint16_t* kept, uint16_t* output,
                            size_t n);

    /// Ring slot slot's converted input row: (Width + 2 HalfWidth) x Channels samples, the
    /// first and the last pixel repeated HalfWidth times on either side.
    uint16_t* RingRow(int slot) { return RingRows.data() + size_t(slot) * RingStride; }
    /// Ring slot slot's row after the horizontal pass: Width x Channels samples.
    uint16_t* HorizRow(int slot) { return HorizRows.data() + size_t(slot) * HorizStride; }
    uint16_t* KeepRow(int slot) { return KeepRows.data() + size_t(slot) * RowStride; }

    int32_t Width = 0;
    int32_t SharpenAmount = 0;
    uint16_t DarkLimit = 640;
    uint16_t NoiseLimit = 0;
    double LumaSigma = 0;
    double ChromaSigma = 0;
    double Scale = 1;
    std::array<int32_t, kLevels> AmountTable{};
    std::array<uint8_t, kLevels> NoiseTable{};
    /// NoiseTable's ramp: 0 below NoiseRampStart, 255 (d - NoiseRampStart) / NoiseRampWidth
    /// (truncated) up to NoiseLimit, 255 from there; a width of 0 or less has no ramp.
    int32_t NoiseRampStart = 0;
    int32_t NoiseRampWidth = 0;
    std::array<uint32_t, kMaxTaps> LumaKernel{};
    std::array<uint32_t, kMaxTaps> ChromaKernel{};
    uint32_t LumaSum = 0;
    uint32_t ChromaSum = 0;
    uint8_t Taps = 3;
    uint8_t HalfWidth = 1;
    int Channels = 1;
    /// Samples from one row to the next of RingRows, of KeepRows and of HorizRows; the rows
    /// hold Taps slots.
    size_t RingStride = 0;
    size_t RowStride = 0;
    size_t HorizStride = 0;
    std::vector<uint16_t> RingRows;
    std::vector<uint16_t> HorizRows;
    /// Per ring slot the intensity row (chroma mode) or a copy of the RGB input row.
    std::vector<uint16_t> KeepRows;
    /// The vertical pass's result: Width x Channels samples.
    std::vector<uint16_t> OutRow;
    int16_t RingIndex = 0;
    int32_t RowsIn = 0;
    const sSharpenPosition* Position = nullptr;
    double RadiusSquared = 0;

private:
    /// Per output sample the change the sharpening adds (scratch of the portable output row,
    /// allocated on its first use).
    std::vector<int32_t> Changes;
    /// Stores the width and allocates the rows; false (logged) for a width out of range.
    bool SetWidth(int32_t width, const char* caller);
    void BuildTables();
    void BuildKernels();
    /// Converts an input row into the ring slot and its kept row, pads it and runs the
    /// horizontal pass.
    void FeedRow(const uint16_t* input, int slot);
    /// Copies ring slot from (converted, horizontal and kept rows) into slot to.
    void CopySlot(int from, int to);
    /// The amount for a level at pixel x of the output row: the table's, or with a position
    /// record the one that grows with the distance from the image centre.
    int32_t AmountAt(int level, int32_t x) const;
    void WriteOutput(uint16_t* output, std::span<const float> localAmounts);
};

/// Registers the image data's sharpener maker (CImageData::NewSharpenFilter, the vector
/// variant) and the "sharpness" stage; start-up calls it once.
void RegisterSharpener();
