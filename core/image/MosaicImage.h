#pragma once
// CMosaicImage: a generic image holding one plane of Bayer sensor data, with the Bayer phase
// (where the red pixel of each 2 x 2 cell lies) and the names of the four channels. Channel
// numbers everywhere: 0 red, 1 the green on red rows ("Green1"), 2 the green on blue rows
// ("Green2"), 3 blue.
//
// A mosaic made from another one keeps the phase of its own pixels: with its origin at source
// position (x0, y0) the phase is the source's XOR (x0 & 1) XOR ((y0 & 1) << 1); a transposed
// mosaic has the two phase bits exchanged.
//
// Also here: the sample counts of Bayer windows, a Bayer mosaic taken out of a three-sample
// buffer, the half-size RGB reduction, filling one cell position, and the per-channel dump.

#include "core/image/ChannelStats.h"
#include "core/image/GenImage.h"

#include <cstdint>
#include <memory>

class CMosaicImage : public CGenImage {
public:
    static constexpr int32_t kChannelNameSize = 255;

    /// Phase as given (0 red at (0, 0), 1 at (1, 0), 2 at (0, 1), 3 at (1, 1)).
    CMosaicImage(int32_t width, int32_t height, int32_t channels, int32_t type, int32_t initialAction, void* buffer,
                 int32_t lineBytes, int32_t phase);
    /// Shaped like the source mosaic, with its phase.
    CMosaicImage(const CMosaicImage& source, int32_t initialAction, void* buffer = nullptr, uint8_t fill = 0);
    /// Shaped like a generic image; phase and offsets stored as given.
    CMosaicImage(const CGenImage& source, int32_t initialAction, void* buffer, uint8_t fill, int32_t phase,
                 int32_t redColumnOffset, int32_t redRowOffset);
    /// The window (x, y, width, height) of the source copied out (or into buffer), outside
    /// parts zero (border mode 0) or the nearest edge pixels repeated (1); the phase moved to
    /// the window's origin.
    CMosaicImage(int32_t x, int32_t width, int32_t y, int32_t height, const CMosaicImage& source,
                 void* buffer = nullptr, int32_t borderMode = 0);
    /// Two mosaics joined side by side or stacked; the first one's phase.
    CMosaicImage(const CMosaicImage& first, const CMosaicImage& second, bool sideBySide);
    ~CMosaicImage() override;

    int32_t GetBayerPhase() const { return fBayerPhase; }
    int32_t GetRedColumnOffset() const { return fRedColumnOffset; }
    int32_t GetRedRowOffset() const { return fRedRowOffset; }
    bool IsRedRow(int32_t y) const { return ((fBayerPhase + 2 * y) & 2) == 0; }
    bool IsRedColumn(int32_t x) const { return ((x + fBayerPhase) & 1) == 0; }
    /// "Red", "Green1", "Green2" or "Blue"; empty for another channel.
    const char* GetChannelName(int32_t channel) const;
    /// The statistics of the four cell positions (0 even row and column, 1 even row odd
    /// column, 2 odd row even column, 3 odd row and column), whatever the phase, over the
    /// whole 2 x 2 quads (an odd last row or column is left out); each count is the number of
    /// quads, and a deviation whose variance comes out negative is 0. False without a 16-bit
    /// one-channel buffer or for an image without a whole quad.
    static bool GetStats(const CMosaicImage& image, sChannelStats stats[4]);

    /// The transposed mosaic (phase bits exchanged), or null when it is not a valid image.
    std::unique_ptr<CGenImage> Transpose(int32_t initialAction = kUninitialised, void* buffer = nullptr) const override;
    std::unique_ptr<CMosaicImage> TransposeMosaic(int32_t initialAction = kUninitialised,
                                                  void* buffer = nullptr) const;
    /// Two mosaics of the parts (see CGenImage::Split). The first keeps the phase; the
    /// second's column bit (column cut) or row bit (row cut) flips at an odd position.
    void Split(std::unique_ptr<CGenImage>& first, std::unique_ptr<CGenImage>& second, bool atColumn,
               int32_t position) const override;
    /// Four planes of (width / 2) x (height / 2) 16-bit samples in channel order, each
    /// holding its channel's sample of every whole 2 x 2 cell, for every phase. False without
    /// a buffer or for samples that are not 16-bit.
    bool SplitChannels(std::unique_ptr<CGenImage> planes[4]) const;
    /// Splits a phase-0 16-bit buffer into its channels and dumps each as
    /// "<name>Split<channel name>"; the result of the last dump (false for a null buffer).
    static bool DumpRawChannels(int32_t width, int32_t height, const uint16_t* buffer, const char* name);

    int32_t fBayerPhase = 0;
    int32_t fRedColumnOffset = 0;
    int32_t fRedRowOffset = 0;
    char fChannelName[4][kChannelNameSize] = {};

private:
    void SetPhase(int32_t phase, int32_t redColumnOffset, int32_t redRowOffset);
};

/// Sample counts of an even n x n window: (n / 2)^2 each. False for odd n.
bool MosaicChannelSampleCounts(int32_t n, int32_t& red, int32_t& green1, int32_t& green2, int32_t& blue);
/// Counts of an odd n x n window centred on a red pixel. False for even n.
bool MosaicChannelSampleCountsAtRed(int32_t n, int32_t& red, int32_t& green1, int32_t& green2, int32_t& blue);
/// The name the moire code uses for the counts at a red centre: red (n/2 | 1)^2, blue
/// ((n/2 + 1) & ~1)^2, each green (red + blue - 1) / 2.
inline bool GetBayerWindowCounts(int32_t n, int32_t& red, int32_t& green1, int32_t& green2, int32_t& blue)
{
    return MosaicChannelSampleCountsAtRed(n, red, green1, green2, blue);
}
/// Counts of an odd n x n window centred on a Green1 pixel. False for even n.
bool MosaicChannelSampleCountsAtGreen1(int32_t n, int32_t& red, int32_t& green1, int32_t& green2, int32_t& blue);

/// A phase-0 Bayer mosaic of width x height samples taken from a buffer of three samples per
/// pixel, moved by (dx, dy). Samples that no source pixel reaches are 0. Null for a null
/// buffer, an empty size or a size that cannot be held.
std::unique_ptr<uint16_t[]> ShiftBayerBuffer(const uint16_t* buffer, int32_t width, int32_t height, int32_t dx,
                                             int32_t dy);
/// (width / 2) x (height / 2) RGB pixels of a phase-0 16-bit mosaic: red top-left, green the
/// mean of the two greens (truncated), blue bottom-right. Null without a 16-bit buffer.
std::unique_ptr<uint16_t[]> HalfSizeRGB(const CMosaicImage& mosaic);
/// Writes value into every sample of cell position (column parity position & 1, row parity
/// position >> 1), whatever the phase. False without a 16-bit buffer.
bool FillBayerPosition(CMosaicImage& mosaic, int32_t position, uint16_t value);
