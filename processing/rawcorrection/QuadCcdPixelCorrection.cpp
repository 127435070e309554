// The pixel-level corrections of the four-output CCD backs on images in the working form:
// the modelled dark signal of hot pixels, the interpolation of defective pixels, the noise
// level of each quadrant's dark region and the subtraction of a dark frame.

#include "processing/rawcorrection/QuadCcdCorrection.h"

#include "core/foundation/DebugManager.h"
#include "core/image/GenImage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

// The weights add up to 8, the divisor InterpolateDefects uses, so a flat area of 100 gives 800 /
// 8 = 100. Positions with weight 0, the defect itself among them, are neither read nor required to
// be valid.
const int8_t kQuadDefectKernel[25] = {
    1,  -1, 1, -1, 1,   //
    -1, 0,  2, 0,  -1,  //
    1,  2,  0, 2,  1,   //
    -1, 0,  2, 0,  -1,  //
    1,  -1, 1, -1, 1,
};

// Reads an unsigned 16-bit value at a byte offset in the machine's byte order; callers that need a
// signed value cast the result. An offset that does not lie wholly inside the header gives 0. The
// copy by memcpy avoids alignment and aliasing trouble.
uint16_t QuadHeaderValue(const sQFCalibrationHeader& header, size_t offset)
{
    uint16_t v = 0;
    if (offset + 2 <= sizeof(header))
        std::memcpy(&v, reinterpret_cast<const uint8_t*>(&header) + offset, 2);
    return v;
}

bool DumpWorkingFrame(const char* name, std::span<const int16_t> frame)
{
    const std::string folder = CGenImage::GetDumpFolder();
    if (folder.empty())
        return false;
    std::vector<uint16_t> dump(frame.size());
    WorkingToDump(frame.data(), dump.data(), frame.size());
    FILE* file = std::fopen((folder + name).c_str(), "wb");
    if (file == nullptr) {
        DebugLog("Warning! DumpWorkingFrame() cannot create %s%s", folder.c_str(), name);
        return false;
    }
    const bool whole = std::fwrite(dump.data(), 2, dump.size(), file) == dump.size();
    // fclose stands first so that the file is closed even after a short write; either failure
    // makes the result false.
    return std::fclose(file) == 0 && whole;
}

namespace {

// The same-colour neighbours at distance 2 that a defect's mask bits 0..7 select.
constexpr int kMaskOffsets[8][2] = {{-2, -2}, {-2, 0}, {-2, 2}, {0, -2}, {0, 2}, {2, -2}, {2, 0}, {2, 2}};

// A view that does not own its pixels. At does no range check, so callers test with Inside or keep
// a margin first, and it gives write access even through a const view.
struct sImageView {
    std::span<int16_t> pixels;
    int32_t width;
    int32_t height;
    bool Inside(int32_t row, int32_t column) const
    {
        return row >= 0 && row < height && column >= 0 && column < width;
    }
    int16_t& At(int32_t row, int32_t column) const { return pixels[size_t(row) * size_t(width) + size_t(column)]; }
};

// A zero size is refused as well, while a buffer larger than the image is accepted.
bool FitsImage(size_t samples, const sQFCalibrationHeader& h, const char* who)
{
    if (h.fRawWidth == 0 || h.fRawHeight == 0 || samples < size_t(h.fRawWidth) * h.fRawHeight) {
        DebugLog("Error! CQuadCcdCorrection::%s() image of %zu samples for %u x %u", who, samples, h.fRawWidth,
                 h.fRawHeight);
        return false;
    }
    return true;
}

// Mean of the non-marker neighbours that precede (row, column) in row order; false without one.
bool PrecedingMean(const sImageView& image, int32_t row, int32_t column, double& mean)
{
    // Three of these lie two rows up and one two columns to the left, and At does not check them.
    // The caller must therefore ensure row >= 2, column >= 2 and column + 2 < width.
    // ApplyPixelCorrections works downward, so the upper three already hold corrected values.
    static constexpr int kPreceding[4][2] = {{-2, -2}, {-2, 0}, {-2, 2}, {0, -2}};
    double sum = 0;
    int n = 0;
    for (const auto& o : kPreceding) {
        const int32_t v = image.At(row + o[0], column + o[1]);
        if (!IsWorkingMarker(v)) {
            sum += v;
            ++n;
        }
    }
    if (n == 0)
        return false;
    mean = sum / n;
    return true;
}

}  // namespace

// The list holds one record per image row, in row order and without a row number: its length in
// words, the number of entries, then the entries. An entry is a column, a kind and zero, two or
// four parameters. Rows without entries therefore still need a record, or all later ones would
// land on the wrong row.
void CQuadCcdCorrection::ApplyPixelCorrections(std::span<int16_t> image, const double darkLevels[4], double seconds)
{
    if (!FitsImage(image.size(), fHeader, "ApplyPixelCorrections"))
        return;
    const sImageView view{image, fHeader.fRawWidth, fHeader.fRawHeight};
    const int32_t splitColumn = QuadHeaderValue(fHeader, 252), splitRow = fHeader.fSplitRow;
    const std::vector<int16_t>& list = fData->pixelCorrectionList;
    size_t at = 0;
    for (int32_t r = 0; r < view.height && !list.empty() && at + 2 <= list.size(); ++r) {
        const int32_t length = list[at];
        // A length below 2 does not even cover the record's own two header words, and a zero would
        // keep the loop on the same record.
        if (length < 2)
            break;
        const size_t end = std::min(list.size(), at + size_t(length));
        const double* half = darkLevels + (r < splitRow ? 0 : 2);
        size_t e = at + 2;
        for (int32_t k = 0; k < list[at + 1] && e + 2 <= end; ++k) {
            const int32_t c = list[e], kind = list[e + 1];
            // Unknown kinds are stepped over as four words. An entry that runs past its record
            // ends the row, but the next record is still found through the length.
            const size_t words = kind == 3 ? 6 : kind == 5 ? 2 : 4;
            if (e + words > end)
                break;
            const double p1 = words > 2 ? list[e + 2] : 0, p2 = words > 2 ? list[e + 3] : 0;
            const double p3 = words > 4 ? list[e + 4] : 0, p4 = words > 4 ? list[e + 5] : 0;
            e += words;
            if (c < 0 || c >= view.width)
                continue;
            const int32_t v = view.At(r, c);
            if (IsWorkingMarker(v))
                continue;
            // The dark level of the pixel's quadrant: half was set by the row, the column chooses
            // between its two values.
            const double g = half[c < splitColumn ? 0 : 1];
            // The margin PrecedingMean needs. There is no test for the rows below because it reads
            // only upward and to the left.
            const bool inner = r >= 2 && c >= 2 && c + 2 < view.width;
            double s = 0, m = 0;
            switch (kind) {
            // A power law in the dark level, with the exponent in 64ths: g = 16, p1 = 32, p2 = 64
            // and 2 seconds give 4 * 64 * 2 / 128 = 4.
            case 2:
                s = std::pow(g, p1 / 64) * p2 * seconds / 128;
                break;
            case 4:
                s = (p2 * g + p1) * seconds / 128;
                break;
            // A pixel with two possible dark signals: the one nearer to its excess over the
            // neighbours is taken. With a = 10, b = 50 and an excess of 42 that is 50; without
            // usable neighbours the middle, 30, is subtracted.
            case 3:
                if (inner) {
                    const double a = (p2 * g + p1) * seconds / 128, b = (p4 * g + p3) * seconds / 128;
                    if (PrecedingMean(view, r, c, m)) {
                        const double excess = v - m;
                        s = std::abs(excess - a) < std::abs(excess - b) ? a : b;
                    } else {
                        s = (a + b) / 2;
                    }
                }
                break;
            // Subtracting the whole excess sets the pixel to the mean of its neighbours. Near the
            // edge, or with markers all around, it stays as it is.
            case 5:
                if (inner && PrecedingMean(view, r, c, m))
                    s = v - m;
                break;
            default:
                break;
            }
            const double w = v - s;
            // The fraction is cut toward zero, so 99.7 becomes 99 and -99.7 becomes -99. The value
            // is written back at once and serves as a neighbour for pixels that follow.
            view.At(r, c) = w <= -16384 ? int16_t(-16384) : w > 32767 ? int16_t(32767) : int16_t(std::trunc(w));
        }
        at += size_t(length);
    }
    // Defects are interpolated only after the whole image has had its dark signal removed, so that
    // their neighbours on all sides are already corrected.
    if ((fCorrectionFlags & 0x400) == 0)
        return;
    const std::vector<int16_t>& defects = fData->rowDefectList;
    at = 0;
    for (int32_t r = 0; r < view.height && at + 2 <= defects.size(); ++r) {
        // Each record takes two words and two more per defect, so three defects make 8 words. As
        // above, the position in the list is the row number.
        const size_t length = 2 + 2 * size_t(uint16_t(defects[at + 1]));
        const size_t end = std::min(defects.size(), at + length);
        InterpolateDefects(image, r, std::span<const int16_t>(defects).subspan(at, end - at));
        at += length;
    }
}

void CQuadCcdCorrection::InterpolateDefects(std::span<int16_t> image, int32_t row,
                                            std::span<const int16_t> record) const
{
    if (!FitsImage(image.size(), fHeader, "InterpolateDefects") || record.size() < 2)
        return;
    const sImageView view{image, fHeader.fRawWidth, fHeader.fRawHeight};
    if (row < 0 || row >= view.height)
        return;
    // The stated count is limited to the column and mask pairs the record really holds, since the
    // last record may have been cut at the end of the list.
    const size_t count = std::min<size_t>(uint16_t(record[1]), (record.size() - 2) / 2);
    for (size_t k = 0; k < count; ++k) {
        const int32_t c = record[2 + 2 * k];
        const uint16_t mask = uint16_t(record[3 + 2 * k]);
        if (c < 0 || c >= view.width)
            continue;
        int64_t sum = 0;
        int32_t n = 0;
        bool kernel = false;
        // The kernel counts only if every weighted neighbour lies inside the image and is no
        // marker, because its weights balance only as a set. Otherwise the sum is dropped and the
        // neighbours chosen by mask bits 0 to 7 are averaged.
        if (mask & 0x400) {
            kernel = true;
            for (int p = 0; p < 25 && kernel; ++p) {
                if (kQuadDefectKernel[p] == 0)
                    continue;
                const int32_t y = row + p / 5 - 2, x = c + p % 5 - 2;
                if (!view.Inside(y, x) || IsWorkingMarker(view.At(y, x)))
                    kernel = false;
                else
                    sum += int64_t(kQuadDefectKernel[p]) * view.At(y, x);
            }
            if (kernel)
                n = 8;
            else
                sum = 0;
        }
        if (!kernel) {
            for (int b = 0; b < 8; ++b) {
                const int32_t y = row + kMaskOffsets[b][0], x = c + kMaskOffsets[b][1];
                if ((mask & (1u << b)) && view.Inside(y, x) && !IsWorkingMarker(view.At(y, x))) {
                    sum += view.At(y, x);
                    ++n;
                }
            }
        }
        // Mask 0x18 selects the neighbours two columns to the left and right; 100 and 107 give 207
        // / 2 = 103. The upper limit is needed because the kernel's negative weights can push the
        // result above its inputs. Without a usable neighbour the pixel two columns to the left is
        // copied, and in columns 0 and 1 the pixel is left alone.
        if (n > 0)
            view.At(row, c) = sum <= int64_t(n) * 32767 ? int16_t(sum / n) : int16_t(32767);
        else if (c >= 2)
            view.At(row, c) = view.At(row, c - 2);
    }
}

// Computes for each quadrant the RMS of the samples nearest to the median of its dark region. On
// failure the levels of the quadrants before the failing one have already been replaced.
bool CQuadCcdCorrection::MeasureNoiseLevels(std::span<const int16_t> image)
{
    if (!FitsImage(image.size(), fHeader, "MeasureNoiseLevels"))
        return false;
    const sQFCalibrationHeader& h = fHeader;
    const int32_t width = h.fRawWidth, height = h.fRawHeight;
    // The header gives the dark region in readout coordinates; these shifts move it to the rows
    // and columns of the image passed in.
    const int32_t columnShift = int32_t(h.fReadoutLeft) - h.fImageLeft, rowShift = int32_t(h.fReadoutTop) - h.fImageTop;
    std::vector<uint32_t> histogram(65536);
    for (int q = 0; q < 4; ++q) {
        const bool bottom = (q & 2) != 0, right = (q & 1) != 0;
        const int32_t step = bottom ? -1 : 1;
        const int32_t firstRow = bottom ? int32_t(QuadHeaderValue(h, 262)) - 1 : QuadHeaderValue(h, 258);
        // The end is exclusive in either direction. With a split row of 500 the upper quadrants
        // stop at row 499, and the lower ones run upward and stop at row 500.
        const int32_t endRow = int32_t(h.fSplitRow) - (bottom ? 1 : 0);
        const int32_t firstColumn = right ? QuadHeaderValue(h, 268) + 1 : QuadHeaderValue(h, 256);
        const int32_t endColumn = right ? QuadHeaderValue(h, 260) : int32_t(QuadHeaderValue(h, 264)) - 1;
        std::fill(histogram.begin(), histogram.end(), 0);
        uint64_t samples = 0;
        // Both passes go through this one visitor, so the histogram and the sum of squares cover
        // exactly the same samples.
        auto region = [&](auto visit) {
            for (int32_t r = firstRow; step > 0 ? r < endRow : r > endRow; r += step) {
                const int32_t y = r + rowShift;
                if (y < 0 || y >= height)
                    continue;
                for (int32_t c = std::max(firstColumn, -columnShift); c < endColumn && c + columnShift < width; ++c)
                    visit(image[size_t(y) * size_t(width) + size_t(c + columnShift)]);
            }
        };
        region([&](int16_t v) {
            ++histogram[size_t(v + 32768)];
            ++samples;
        });
        // The median bin: the ends move toward each other, keeping the counts beyond them
        // balanced.
        int32_t low = 0, high = 65535;
        // The balance is the number of samples in the bins from high upward minus that in the bins
        // up to low. With single samples in bins 5, 6 and 9, low stops at 5, high comes down to 9,
        // low moves to 6 and high follows to 6, the median.
        int64_t balance = int64_t(histogram[size_t(high)]) - histogram[size_t(low)];
        while (high > low) {
            if (balance >= 0)
                balance -= histogram[size_t(++low)];
            else
                balance += histogram[size_t(--high)];
        }
        // The range grows by one bin on each side of the median until it holds 80 percent of the
        // samples, which leaves hot pixels and other outliers out of the noise level.
        const uint64_t target = samples * 80 / 100;
        uint64_t total = histogram[size_t(low)];
        int32_t from = low, to = low;
        while (total < target && (from > 0 || to < 65535)) {
            if (from > 0)
                total += histogram[size_t(--from)];
            if (to < 65535)
                total += histogram[size_t(++to)];
        }
        const int32_t lowest = from - 1 - 32768, highest = to + 1 - 32768;
        double squares = 0;
        uint64_t n = 0;
        region([&](int16_t v) {
            if (v >= lowest && v <= highest) {
                // The squares are taken about zero and not about the mean, so a dark level left
                // over in the image raises the result.
                squares += double(v) * v;
                ++n;
            }
        });
        if (n == 0) {
            DebugLog("Warning! CQuadCcdCorrection::MeasureNoiseLevels() quadrant %d has no dark samples", q);
            return false;
        }
        fNoiseLevels[q] = std::sqrt(squares / double(n));
    }
    return true;
}

void CQuadCcdCorrection::SubtractDarkFrame(uint16_t* output, std::span<int16_t> first,
                                           std::span<const int16_t> second, const double thresholds[4]) const
{
    if (!FitsImage(std::min(first.size(), second.size()), fHeader, "SubtractDarkFrame"))
        return;
    const int32_t width = fHeader.fRawWidth, height = fHeader.fRawHeight;
    const size_t pixels = size_t(width) * height;
    if (IsDebugKeySet("DumpMulti")) {
        DumpWorkingFrame("BlackSum_I.raw", first.first(pixels));
        DumpWorkingFrame("BlackSum_B.raw", second.first(pixels));
    }
    const int32_t splitColumn = QuadHeaderValue(fHeader, 252), splitRow = fHeader.fSplitRow;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const size_t i = size_t(y) * width + x;
            // The threshold loses its fraction, so 3.9 acts as 3. The index is the quadrant number
            // used for the fits: 1 for the right half plus 2 for the lower half.
            const int32_t threshold = int32_t(thresholds[(x >= splitColumn ? 1 : 0) + (y >= splitRow ? 2 : 0)]);
            const int32_t f = first[i], d = second[i];
            // Dark values within the threshold count as noise and are not subtracted, as that
            // would only add their noise to the image. With a threshold of 4, a dark value of 3
            // leaves the pixel alone, while 50 turns 300 into 250. A marker in either frame leaves
            // the first frame's value unchanged.
            if (!IsWorkingMarker(f) && !IsWorkingMarker(d) && (d < -threshold || d > threshold))
                first[i] = int16_t(std::clamp(f - d, -16384, 32767));
        }
    }
    // The subtraction has been done in first itself, so with a null output the result stays there
    // in the working form.
    if (output != nullptr)
        WorkingToOutput(first.data(), output, pixels);
}
