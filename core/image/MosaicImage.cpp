/*
 * Adds to a general image the place of red in each 2 x 2 colour cell and keeps it right when the
 * image is cropped, transposed or split. Bit 0 of the phase is the red column's parity and bit 1
 * the red row's; constructors pass it through SetPhase with the matching offsets. SplitChannels
 * uses the offsets to sort samples into four colour planes, and DumpRawChannels writes such planes
 * out. The free functions count samples in a window, rebuild a mosaic from three-sample pixels,
 * shrink a mosaic to RGB and fill one cell position; these and GetStats do not read the phase.
 */
#include "core/image/MosaicImage.h"

#include "core/foundation/DebugManager.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kChannelNames[4] = {"Red", "Green1", "Green2", "Blue"};

// Phase as seen from a new origin: an odd column offset flips bit 0 and an odd row offset bit 1.
// Phase 1 moved by (3, 2) becomes 0. Negative offsets work too, as their lowest bit still gives
// the parity.
int32_t MovedPhase(int32_t phase, int64_t x0, int64_t y0)
{
    return phase ^ int32_t(x0 & 1) ^ int32_t((y0 & 1) << 1);
}

// Swaps the column and row bits, so phases 1 and 2 change places while 0 and 3 stay.
int32_t ExchangedPhase(int32_t phase)
{
    return ((phase & 1) << 1) | ((phase >> 1) & 1);
}

// Only valid for 16-bit samples; the callers check the sample size before reading through it.
const uint16_t* Row16(const CGenImage& image, int32_t y)
{
    return reinterpret_cast<const uint16_t*>(image.GetRow(y));
}

}  // namespace

// Stores the three values as given, without checking that the offsets agree with the phase. The
// channel names are the same for every phase, because planes are ordered by colour and not by
// position.
void CMosaicImage::SetPhase(int32_t phase, int32_t redColumnOffset, int32_t redRowOffset)
{
    fBayerPhase = phase;
    fRedColumnOffset = redColumnOffset;
    fRedRowOffset = redRowOffset;
    for (int32_t c = 0; c < 4; ++c)
        std::snprintf(fChannelName[c], kChannelNameSize, "%s", kChannelNames[c]);
}

CMosaicImage::CMosaicImage(int32_t width, int32_t height, int32_t channels, int32_t type, int32_t initialAction,
                           void* buffer, int32_t lineBytes, int32_t phase)
    : CGenImage(width, height, channels, type, initialAction, buffer, lineBytes)
{
    // Derives the offsets from the bits: phase 2 puts red in even columns and odd rows.
    SetPhase(phase, phase & 1, phase >> 1);
}

CMosaicImage::CMosaicImage(const CMosaicImage& source, int32_t initialAction, void* buffer, uint8_t fill)
    : CGenImage(source, initialAction, buffer, fill)
{
    SetPhase(source.fBayerPhase, source.fRedColumnOffset, source.fRedRowOffset);
}

CMosaicImage::CMosaicImage(const CGenImage& source, int32_t initialAction, void* buffer, uint8_t fill, int32_t phase,
                           int32_t redColumnOffset, int32_t redRowOffset)
    : CGenImage(source, initialAction, buffer, fill)
{
    SetPhase(phase, redColumnOffset, redRowOffset);
}

CMosaicImage::CMosaicImage(int32_t x, int32_t width, int32_t y, int32_t height, const CMosaicImage& source,
                           void* buffer, int32_t borderMode)
    : CGenImage(x, width, y, height, source, buffer, borderMode)
{
    // A crop starting at an odd column or row sees the colour cell shifted: phase 0 cropped from x
    // = 5, y = 2 becomes phase 1.
    int32_t phase = MovedPhase(source.fBayerPhase, x, y);
    SetPhase(phase, phase & 1, phase >> 1);
}

CMosaicImage::CMosaicImage(const CMosaicImage& first, const CMosaicImage& second, bool sideBySide)
    : CGenImage(first, second, sideBySide)
{
    // The joined image begins with the first one's origin and so takes its phase; the second one's
    // phase is not compared.
    SetPhase(first.fBayerPhase, first.fRedColumnOffset, first.fRedRowOffset);
}

CMosaicImage::~CMosaicImage() = default;

const char* CMosaicImage::GetChannelName(int32_t channel) const
{
    // An unknown channel gives an empty string instead of null, so the result can go straight into
    // a format.
    return channel >= 0 && channel < 4 ? fChannelName[channel] : "";
}

std::unique_ptr<CMosaicImage> CMosaicImage::TransposeMosaic(int32_t initialAction, void* buffer) const
{
    // Width and height change places, and the phase bits with them, since red's column parity
    // becomes its row parity.
    auto target = std::make_unique<CMosaicImage>(fHeight, fWidth, fChannels, GetElementType(), initialAction, buffer,
                                                 -1, ExchangedPhase(fBayerPhase));
    return TransposeDo(*this, std::move(target));
}

std::unique_ptr<CGenImage> CMosaicImage::Transpose(int32_t initialAction, void* buffer) const
{
    // Callers that hold only the base type still receive a mosaic with its phase.
    return TransposeMosaic(initialAction, buffer);
}

void CMosaicImage::Split(std::unique_ptr<CGenImage>& first, std::unique_ptr<CGenImage>& second, bool atColumn,
                         int32_t position) const
{
    // Clearing both outputs first means that a refused position leaves them null instead of
    // holding earlier images.
    first.reset();
    second.reset();
    const int32_t extent = atColumn ? fWidth : fHeight;
    // Both ends are allowed, so one part may have zero width or height.
    if (position < 0 || position > extent) {
        DebugLog("Error! CMosaicImage::Split() position %d outside 0..%d", position, extent);
        return;
    }
    // The second part starts at the split, so an odd position flips the bit of that direction.
    // Phase 0 split at column 3 gives phase 1, at row 3 phase 2, and at any even position phase 0
    // again.
    const int32_t flipped = fBayerPhase ^ ((position & 1) != 0 ? (atColumn ? 1 : 2) : 0);
    if (atColumn) {
        first = std::make_unique<CMosaicImage>(position, fHeight, fChannels, fType, kUninitialised, nullptr, -1,
                                               fBayerPhase);
        second = std::make_unique<CMosaicImage>(fWidth - position, fHeight, fChannels, fType, kUninitialised, nullptr,
                                                -1, flipped);
    } else {
        first = std::make_unique<CMosaicImage>(fWidth, position, fChannels, fType, kUninitialised, nullptr, -1,
                                               fBayerPhase);
        second = std::make_unique<CMosaicImage>(fWidth, fHeight - position, fChannels, fType, kUninitialised, nullptr,
                                                -1, flipped);
    }
    SplitDo(*this, first.get(), second.get(), atColumn);
}

bool CMosaicImage::SplitChannels(std::unique_ptr<CGenImage> planes[4]) const
{
    if (fBuffer.pV == nullptr)
        return false;
    if (fElemsize != 2) {
        DebugLog("Error! CMosaicImage::SplitChannels() samples of %d bytes", fElemsize);
        return false;
    }
    // Halving drops an odd last column or row, so each plane gets one sample per whole cell.
    const int32_t w = fWidth / 2, h = fHeight / 2;
    for (int32_t p = 0; p < 4; ++p)
        planes[p] = std::make_unique<CGenImage>(w, h, 1, fType, kUninitialised, nullptr);
    // The four planes already exist at this point, so a caller gets empty images and not null
    // pointers.
    if (int64_t(w) * h == 0)
        return true;
    // Red and Green1 come from the red row of each cell, Green2 and blue from the other one;
    // within a row the red (or Green2) column comes first when the red column is even.
    const int32_t c = fRedColumnOffset & 1;
    // With r = 1 the red row of cell j is 2 * j + 1 and the other one 2 * j; both stay inside the
    // image because j is below half the height.
    const int32_t r = fRedRowOffset & 1;
    for (int32_t j = 0; j < h; ++j) {
        const uint16_t* redRow = Row16(*this, 2 * j + r);
        const uint16_t* blueRow = Row16(*this, 2 * j + 1 - r);
        uint16_t* out[4];
        for (int32_t p = 0; p < 4; ++p)
            out[p] = reinterpret_cast<uint16_t*>(planes[p]->GetRow(j));
        for (int32_t k = 0; k < w; ++k) {
            // With c = 1 red comes from the odd column of the cell and Green1 from the even one; c
            // = 0 is the reverse.
            out[0][k] = redRow[2 * k + c];
            out[1][k] = redRow[2 * k + 1 - c];
            out[2][k] = blueRow[2 * k + c];
            out[3][k] = blueRow[2 * k + 1 - c];
        }
    }
    return true;
}

bool CMosaicImage::DumpRawChannels(int32_t width, int32_t height, const uint16_t* buffer, const char* name)
{
    if (buffer == nullptr)
        return false;
    // Wraps the caller's samples without copying them; the cast only satisfies the constructor, as
    // splitting just reads. Phase 0 means that the buffer must start with a red sample.
    CMosaicImage wrapper(width, height, 1, 1, kWrap, const_cast<uint16_t*>(buffer), -1, 0);
    std::unique_ptr<CGenImage> planes[4];
    if (!wrapper.SplitChannels(planes))
        return false;
    bool ok = false;
    for (int32_t p = 0; p < 4; ++p) {
        char formed[kChannelNameSize + 1];
        // The name "x" gives "xSplitRed", "xSplitGreen1" and so on; longer results are cut to the
        // size of the array.
        std::snprintf(formed, sizeof formed, "%sSplit%s", name != nullptr ? name : "", wrapper.GetChannelName(p));
        ok = planes[p]->DumpRaw(formed);
        if (!ok)
            break;
    }
    return ok;
}

bool MosaicChannelSampleCounts(int32_t n, int32_t& red, int32_t& green1, int32_t& green2, int32_t& blue)
{
    if ((n & 1) != 0)
        return false;
    // An even window holds equally many samples of each colour wherever it starts: n = 6 gives 9
    // each, 36 in all.
    red = green1 = green2 = blue = (n / 2) * (n / 2);
    return true;
}

bool MosaicChannelSampleCountsAtRed(int32_t n, int32_t& red, int32_t& green1, int32_t& green2, int32_t& blue)
{
    if ((n & 1) == 0)
        return false;
    // Of the n rows, a have the centre's parity and b the other; a is always odd, b even and a + b
    // = n. For n = 5 they are 3 and 2, giving 9 red, 4 blue and 6 of each green, 25 in all.
    const int32_t a = (n >> 1) | 1, b = ((n >> 1) + 1) & ~1;
    red = a * a;
    blue = b * b;
    // Equals a * b, because a and b differ by one: (9 + 4 - 1) / 2 = 6.
    green1 = green2 = (red + blue - 1) / 2;
    return true;
}

bool MosaicChannelSampleCountsAtGreen1(int32_t n, int32_t& red, int32_t& green1, int32_t& green2, int32_t& blue)
{
    if ((n & 1) == 0)
        return false;
    // Same split as for a red centre, with Green1 in the centre's place: n = 3 gives a = 1 and b =
    // 2, so 1 Green1, 4 Green2 and 2 each of red and blue.
    const int32_t a = (n >> 1) | 1, b = ((n >> 1) + 1) & ~1;
    green1 = a * a;
    green2 = b * b;
    red = blue = (green1 + green2 - 1) / 2;
    return true;
}

std::unique_ptr<uint16_t[]> ShiftBayerBuffer(const uint16_t* buffer, int32_t width, int32_t height, int32_t dx,
                                             int32_t dy)
{
    if (buffer == nullptr || width <= 0 || height <= 0)
        return nullptr;
    const uint64_t count = uint64_t(width) * uint64_t(height);
    // Every output sample is written, reached or not: multi-shot data must not see
    // uninitialised memory.
    auto out = std::make_unique<uint16_t[]>(size_t(count));
    // Widened before the sign change, so that even the smallest 32-bit shift has a magnitude.
    const int64_t ax = dx < 0 ? -int64_t(dx) : dx;
    const int64_t ay = dy < 0 ? -int64_t(dy) : dy;
    // Leaving a border as wide as the shift on both sides keeps y - dy inside the output. The
    // start is rounded up to an even row, so ay = 1 begins at 2; rows not reached stay 0.
    for (int64_t y = ay + (ay & 1); y <= int64_t(height) - ay - 1; ++y) {
        // The source has three interleaved samples per pixel, the output only one.
        const uint16_t* src = buffer + uint64_t(y) * uint64_t(width) * 3;
        uint16_t* dst = out.get() + uint64_t(y - dy) * uint64_t(width);
        const int64_t even = (y & 1) == 0 ? 0 : 1;  // sample of even columns; odd ones take the next
        // The sample is chosen by the source position: even rows alternate samples 0 and 1, odd
        // rows 1 and 2. An odd shift therefore also moves the colour pattern of the output.
        for (int64_t x = ax; x <= int64_t(width) - ax - 1; ++x)
            dst[x - dx] = src[x * 3 + even + (x & 1)];
    }
    if (IsDebugKeySet("dumpbayerbuf"))
        CGenImage::DumpRawBuffer(width, height, out.get(), "bayerbuf", 1, -1, nullptr);
    return out;
}

std::unique_ptr<uint16_t[]> HalfSizeRGB(const CMosaicImage& mosaic)
{
    if (mosaic.fBuffer.pV == nullptr || mosaic.fElemsize != 2) {
        DebugLog("Error! HalfSizeRGB() needs a 16-bit mosaic");
        return nullptr;
    }
    // The stored phase is not consulted, so the triples come out as red, green, blue only for a
    // mosaic whose cells start with red.
    const int32_t w = mosaic.fWidth / 2, h = mosaic.fHeight / 2;
    auto out = std::make_unique<uint16_t[]>(size_t(uint64_t(w) * uint64_t(h) * 3));
    uint16_t* p = out.get();
    for (int32_t j = 0; j < h; ++j) {
        const uint16_t* top = Row16(mosaic, 2 * j);
        const uint16_t* bottom = Row16(mosaic, 2 * j + 1);
        // Each cell gives one pixel: upper left, the mean of the two greens, lower right. The mean
        // rounds down, so 101 and 104 give 102.
        for (int32_t k = 0; k < w; ++k) {
            *p++ = top[2 * k];
            *p++ = uint16_t((uint32_t(top[2 * k + 1]) + bottom[2 * k]) >> 1);
            *p++ = bottom[2 * k + 1];
        }
    }
    return out;
}

bool FillBayerPosition(CMosaicImage& mosaic, int32_t position, uint16_t value)
{
    if (mosaic.fBuffer.pV == nullptr || mosaic.fElemsize != 2)
        return false;
    // position is a place in the cell, not a colour: 2 means even columns and odd rows, and bits
    // above the lowest two are ignored.
    const int32_t column = position & 1, row = (position >> 1) & 1;
    for (int32_t y = row; y < mosaic.fHeight; y += 2) {
        uint16_t* line = reinterpret_cast<uint16_t*>(mosaic.GetRow(y));
        // In an image with several channels only the first sample of each chosen pixel is written.
        for (int32_t x = column; x < mosaic.fWidth; x += 2)
            line[int64_t(x) * mosaic.fChannels] = value;
    }
    return true;
}

// Statistics go by place in the cell (upper left, upper right, lower left, lower right), not by
// colour, so a caller needs the phase to assign them. stats is written only when the result is
// true.
bool CMosaicImage::GetStats(const CMosaicImage& image, sChannelStats stats[4])
{
    if (stats == nullptr || image.fWidth <= 0 || image.fHeight <= 0)
        return false;
    if (image.fBuffer.pV == nullptr || image.fType != 1 || image.fChannels != 1) {
        DebugTrace("Error! CMosaicImage::GetStats() needs a one-channel 16-bit image with a buffer (type %d)",
                   image.fType);
        return false;
    }
    // Whole 2 x 2 quads only: an odd last row or column is left out, and every mean divides
    // by the samples actually summed.
    const int32_t rows = image.fHeight & ~1;
    const int32_t columns = image.fWidth & ~1;
    if (rows == 0 || columns == 0) {
        DebugTrace("Error! CMosaicImage::GetStats() %d x %d holds no whole quad", image.fWidth, image.fHeight);
        return false;
    }
    double sum[4] = {};
    double squares[4] = {};
    // The first cell seeds the extremes; the check above ensures that a second row and column
    // exist.
    const uint16_t* first = reinterpret_cast<const uint16_t*>(image.GetRow(0));
    const uint16_t* second = reinterpret_cast<const uint16_t*>(image.GetRow(1));
    double low[4] = {double(first[0]), double(first[1]), double(second[0]), double(second[1])};
    double high[4] = {low[0], low[1], low[2], low[3]};
    for (int32_t y = 0; y < rows; ++y) {
        const uint16_t* row = reinterpret_cast<const uint16_t*>(image.GetRow(y));
        // Row parity supplies bit 1 and column parity bit 0, so the pixel at x = 3, y = 2 counts
        // towards position 1.
        const int32_t base = (y & 1) << 1;
        for (int32_t x = 0; x < columns; ++x) {
            const int32_t p = base | (x & 1);
            const double v = row[x];
            sum[p] += v;
            squares[p] += v * v;
            low[p] = std::min(low[p], v);
            high[p] = std::max(high[p], v);
        }
    }
    // Samples per position: a 7 x 5 image is cut to 6 x 4 and gives 3 * 2 = 6.
    const double n = double(rows / 2) * double(columns / 2);
    bool negative = false;
    for (int32_t p = 0; p < 4; ++p) {
        stats[p] = sChannelStats{};
        stats[p].count = uint32_t(int64_t(rows / 2) * (columns / 2));
        stats[p].mean = sum[p] / n;
        // Mean of squares minus squared mean, divided by n and not n - 1: samples 2 and 4 give 10
        // - 9 = 1.
        const double variance = squares[p] / n - stats[p].mean * stats[p].mean;
        // Rounding can make a flat channel's variance slightly negative: its deviation is 0.
        if (variance < 0)
            negative = negative || variance < -1e-9 * std::max(1.0, squares[p] / n);
        stats[p].sd = variance > 0 ? std::sqrt(variance) : 0.0;
        stats[p].min = low[p];
        stats[p].max = high[p];
    }
    // Only a variance below zero by more than a relative 1e-9 is reported; the statistics are
    // still returned, with a deviation of 0 there.
    if (negative)
        DebugTrace("Warning! invalid variances in CMosaicImage::GetStats() %g %g %g %g", stats[0].sd, stats[1].sd,
                   stats[2].sd, stats[3].sd);
    return true;
}
