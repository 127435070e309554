/*
 * Turns the raw samples of a four-output sensor into a corrected image and records its size, crop
 * and black level in the capture. CorrectMultiShotFrame brings the samples into readout order,
 * then either keeps them in the correction object as the first shot of a pair or passes them on to
 * CorrectCcdFrame. There FpgaCorrect sorts them into a frame S, fits the dark levels on S and
 * writes the levelled image, on which ApplyPixelCorrections then works. A pair takes two calls on
 * the same correction object, mode 0 first, because the stored frame is what links them.
 */
#include "processing/rawcorrection/QuadCcdMultiShot.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Geometry.h"
#include "core/image/GenImage.h"
#include "core/rawfile/RawImageFileData.h"
#include "core/rawfile/RawTiffHeader.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// As a signed number this is -32767. Corrected samples are clamped to -16384 and above, so none of
// them can be mistaken for it.
constexpr int16_t kSaturated = int16_t(0x8001);

// The readout geometry of the calibration (header offsets 248 .. 254).
struct sReadoutGeometry {
    int32_t firstPart;  // columns filled by the first part of a readout line
    int32_t rows;       // image rows read by the four outputs
    int32_t splitColumn;
    int32_t splitRow;
};

sReadoutGeometry Geometry(const sQFCalibrationHeader& h)
{
    return {QuadHeaderValue(h, 248), QuadHeaderValue(h, 250), QuadHeaderValue(h, 252), h.fSplitRow};
}

// The rows of readout line i as the sorting fills them.
void ReadoutRows(const sReadoutGeometry& g, int32_t rawHeight, int32_t i, int32_t& top, int32_t& bottom)
{
    const int32_t half = g.rows / 2;
    if (i < half) {
        top = i;
        bottom = g.rows - 1 - i;
    } else {
        top = i + half;
        bottom = rawHeight - 1 - i + half;
    }
}

bool SortableFrame(const sReadoutGeometry& g, int32_t rawWidth, int32_t rawHeight, size_t sourceSamples)
{
    // The sign tests come first, so the casts to size_t never see a negative size. Both parts of a
    // line must have an even width because two outputs share each part from its two ends; an odd
    // width would leave a column without an output.
    const bool ok = rawWidth > 0 && rawHeight > 1 && sourceSamples >= size_t(rawWidth) * size_t(rawHeight) &&
                    g.firstPart > 0 && g.firstPart <= rawWidth && (g.firstPart & 1) == 0 &&
                    ((rawWidth - g.firstPart) & 1) == 0 && g.rows > 0 && g.rows <= rawHeight;
    if (!ok)
        DebugLog("Error! FpgaCorrect() readout of %d x %d (%zu samples) does not fit the calibration's %d columns "
                 "and %d rows",
                 rawWidth, rawHeight, sourceSamples, g.firstPart, g.rows);
    return ok;
}

// The linearisation and readout-line correction of one part of a readout line; sample k
// goes to output k mod 4 at step k / 4 through place(e, step, value).
template <typename Place>
void CorrectReadoutLine(const CQuadCcdCorrection& ccd, const uint16_t* v, int32_t n, int32_t base, Place place)
{
    const sQFCalibrationHeader& h = ccd.GetHeader();
    const std::vector<int16_t>& table = ccd.GetLinearisationTable();
    const int32_t tableShift = ccd.GetLinearisationShift();
    const int32_t shift = int16_t(QuadHeaderValue(h, 182));
    int32_t A[4], B[4], C[4], D[4];
    for (int e = 0; e < 4; ++e) {
        // A and C are scaled by 4096 so that they can be added to B * p and D * p before the
        // common shift by 12: B and D act as fractions of 4096, A and C as whole steps.
        A[e] = int16_t(QuadHeaderValue(h, 296 + 8 * e)) * 4096;
        B[e] = int16_t(QuadHeaderValue(h, 298 + 8 * e));
        C[e] = int16_t(QuadHeaderValue(h, 300 + 8 * e)) * 4096;
        D[e] = int16_t(QuadHeaderValue(h, 302 + 8 * e));
    }
    // The history is empty at the start of each call, so the first sample of each output in a part
    // is corrected with p = 0, by the A and C terms alone.
    int32_t prev[4] = {0, 0, 0, 0};
    for (int32_t k = 0; k < n; ++k) {
        const int e = k & 3;
        const uint32_t raw = v[k];
        // The two lowest bits select a table and are no part of the level, so the test covers all
        // four codes of the highest level. The output's history is set to full scale, which makes
        // its next sample be corrected as the follower of a very bright one.
        if (raw >= 0xFFFC) {
            prev[e] = 32767;
            place(e, k >> 2, kSaturated);
            continue;
        }
        int32_t d = int32_t(raw);
        // The low two bits and the top six bits choose a slope and offset pair, the eight bits
        // between them the position within that segment. For raw = 4661 the low bits are 1, the
        // segment is 4 and the position is 141, so x = 17 and d = ((282 * table[34]) >>
        // tableShift) + table[35]. A sample whose pair lies beyond the table keeps its raw value.
        const size_t x = (raw & 3) + 4 * (raw >> 10);
        if (!table.empty() && 2 * x + 1 < table.size())
            d = ((2 * int32_t((raw >> 2) & 255) * table[2 * x]) >> tableShift) + table[2 * x + 1];
        // The history takes the linearised value before the correction is subtracted, so an error
        // in one correction does not carry over into the next.
        const int32_t p = 2 * prev[e];
        prev[e] = d;
        // The position counts steps from the start of the whole line, hence the base. With p = 0,
        // a header A of 40, a C of 8, pos = 1024 and shift = 2, the correction is (40 + ((1024 *
        // 8) >> 12)) >> 2 = 42 >> 2 = 10. The clamp keeps the shift count within what a 32-bit
        // shift allows.
        const int32_t pos = (base + k) >> 2;
        const int32_t correction =
            (((B[e] * p + A[e]) >> 12) + ((pos * ((D[e] * p + C[e]) >> 12)) >> 12)) >> std::clamp(shift, 0, 31);
        place(e, k >> 2, int16_t(std::clamp(d - correction, -16384, 32767)));
    }
}

// The sorted frame's column and row of (output, step) in the first or second part.
struct sPlacement {
    // The arrays are indexed by output number: outputs 0 and 1 fill the top row, 2 and 3 the
    // bottom row. A sample's column is firstColumn + direction * step.
    int32_t top, bottom, firstColumn[4], direction[4];
};

sPlacement Placement(const sReadoutGeometry& g, int32_t rawWidth, int32_t top, int32_t bottom, bool second)
{
    // Even outputs run right from the left edge of the part and odd ones run left from its right
    // edge until they meet. With firstPart = 8 and rawWidth = 12, output 0 fills columns 0 to 3
    // and then 8 and 9, output 1 fills 7 down to 4 and then 11 and 10.
    if (!second)
        return {top, bottom, {0, g.firstPart - 1, 0, g.firstPart - 1}, {1, -1, 1, -1}};
    return {top, bottom, {g.firstPart, rawWidth - 1, g.firstPart, rawWidth - 1}, {1, -1, 1, -1}};
}

// One block of the statistics log: the medians of three along each probe's rows per Bayer
// phase, samples plus 512.
template <typename Sample>
void LogProbes(std::FILE* log, const char* title, int32_t width, int32_t height, Sample sample)
{
    if (log == nullptr)
        return;
    // Each probe holds the first column and row, the width and height of its box, the number of
    // boxes and the column and row step from one box to the next.
    static constexpr int32_t kProbes[8][7] = {
        {4421, 32, 100, 7, 1, 0, 0},       {4523, 32, 100, 7, 1, 0, 0},       {4501, 44, 20, 100, 33, 0, 100},
        {4523, 44, 20, 100, 33, 0, 100},   {4421, 6757, 100, 7, 1, 0, 0},    {4523, 6757, 100, 7, 1, 0, 0},
        {4501, 6655, 20, 100, 33, 0, -100}, {4523, 6655, 20, 100, 33, 0, -100}};
    std::fprintf(log, "%s\n", title);
    for (const auto& probe : kProbes) {
        int32_t x = probe[0], y = probe[1];
        for (int32_t n = 0; n < probe[4]; ++n, x += probe[5], y += probe[6]) {
            std::fprintf(log, "%d\t%d", x, y);
            double sums[4] = {0, 0, 0, 0};
            int32_t counts[4] = {0, 0, 0, 0};
            for (int32_t r = y; r < y + probe[3]; ++r)
                for (int32_t c = x; c <= x + probe[2] - 5; ++c) {
                    // The probe positions are fixed, so on a smaller frame some or all of a box
                    // can lie outside; those windows are left out of the mean.
                    if (r < 0 || r >= height || c < 0 || c + 4 >= width)
                        continue;
                    // Samples two columns apart share a Bayer phase. The expression below is their
                    // median: 5, 900 and 7 give max(5, min(900, 7)) = 7, so a single outlier does
                    // not reach the sum.
                    const int32_t a = sample(c, r), b = sample(c + 2, r), d = sample(c + 4, r);
                    const int phase = (c & 1) + 2 * (r & 1);
                    sums[phase] += std::max(std::min(a, b), std::min(std::max(a, b), d));
                    ++counts[phase];
                }
            for (int phase = 0; phase < 4; ++phase) {
                // A phase without samples still gets its tab, which keeps the columns of the log
                // aligned.
                if (counts[phase] > 0)
                    std::fprintf(log, "\t%.1f", sums[phase] / counts[phase]);
                else
                    std::fprintf(log, "\t");
            }
            std::fprintf(log, "\n");
        }
    }
}

// Markers are logged as their unsigned bit pattern, since adding 512 would make them look like
// ordinary levels. The 512 matches the black level that CorrectMultiShotFrame records in the
// capture.
int32_t Logged(int16_t v) { return IsWorkingMarker(v) ? int32_t(uint16_t(v)) : v + 512; }

}  // namespace

void CQuadCcdCorrection::ReopenLog()
{
    // The old log is closed before the same name is opened with "w"; otherwise its buffered text
    // could be flushed into the newly emptied file. Without the debug key or a dump folder the log
    // stays null, which LogProbes takes as nothing to do.
    fLog.reset();
    if (!IsDebugKeySet("DumpMulti"))
        return;
    const std::string folder = CGenImage::GetDumpFolder();
    if (!folder.empty())
        fLog.reset(std::fopen((folder + "QuadCcdCorrection.txt").c_str(), "w"));
}

// The correction is held by reference and the frame as a view, so both must outlive this object.
CDarkColumnFit::CDarkColumnFit(const CQuadCcdCorrection& correction, int32_t rawWidth, int32_t rawHeight,
                               std::span<const int16_t> sorted)
    : fCorrection(correction), fRawWidth(rawWidth), fRawHeight(rawHeight), fSorted(sorted)
{
}

// Quadrants 2 and 3 count j from the bottom upward: with 10 at offset 258 and 1000 at 262, j = 10
// is row 999 and j = 11 is row 998. FpgaCorrect evaluates the line at rows - 1 - y, which is the
// same j when the value at offset 250 is the sum of those at 258 and 262.
int32_t CDarkColumnFit::Row(int q, int32_t j) const
{
    const sQFCalibrationHeader& h = fCorrection.GetHeader();
    return (q & 2) ? int32_t(QuadHeaderValue(h, 262)) - 1 - (j - QuadHeaderValue(h, 258)) : j;
}

void CDarkColumnFit::Fit(double slopes[4], double intercepts[4], double residuals[4], double means[4])
{
    const sQFCalibrationHeader& h = fCorrection.GetHeader();
    const int32_t firstRow = QuadHeaderValue(h, 258), endRow = h.fSplitRow;
    // The number of places where five adjacent columns fit into the dark region: a region from
    // column 20 up to but excluding 40 has 16 of them. A region that is too narrow gives zero or
    // less, so no row enters the fit.
    const int32_t windows = int32_t(QuadHeaderValue(h, 264)) - QuadHeaderValue(h, 256) - 4;
    // A position outside the frame counts as a missing sample, so a calibration that reaches past
    // the readout only thins out the data.
    auto at = [&](int32_t r, int32_t c, int16_t& v) {
        if (r < 0 || r >= fRawHeight || c < 0 || c >= fRawWidth)
            return false;
        v = fSorted[size_t(r) * size_t(fRawWidth) + size_t(c)];
        return true;
    };
    for (int q = 0; q < 4; ++q) {
        const int32_t start = (q & 1) ? QuadHeaderValue(h, 268) + 1 : QuadHeaderValue(h, 256);
        CLinearRegression& fit = fFits[q];
        fit.Reset();
        for (int32_t j = firstRow; j < endRow; ++j) {
            const int32_t r = Row(q, j);
            double sum = 0;
            int32_t n = 0;
            for (int32_t w = 0; w < windows; ++w) {
                int16_t s[5];
                bool clean = true;
                for (int i = 0; i < 5 && clean; ++i)
                    clean = at(r, start + w + i, s[i]) && !IsWorkingMarker(s[i]);
                if (!clean)
                    continue;
                // The second smallest of the five stands for the window, so up to three bright
                // outliers have no influence: 3, 4, 5, 6 and 900 give 4.
                std::sort(s, s + 5);
                sum += s[1];
                ++n;
            }
            // Each row enters the fit as one point, the mean of its windows; a row without a clean
            // window is left out and does not pull the line toward zero.
            if (n > 0)
                fit.Add(j, sum / n);
        }
        // A quadrant without clean dark windows has no dark level to remove.
        slopes[q] = intercepts[q] = 0;
        if (fit.GetCount() > 0)
            fit.Fit(slopes[q], intercepts[q]);
        if (residuals != nullptr) {
            // The deviation is measured on single samples and not on the window values, because
            // SubtractDarkFrame later uses it as a threshold for single pixels.
            const int32_t columns = (q & 1) ? QuadHeaderValue(h, 268) + 4 : QuadHeaderValue(h, 256);
            std::vector<double> found;
            for (int32_t j = firstRow; j < endRow; ++j)
                for (int32_t c = columns; c < columns + windows; ++c) {
                    int16_t v;
                    if (at(Row(q, j), c, v) && !IsWorkingMarker(v))
                        found.push_back(v - (j * slopes[q] + intercepts[q]));
                }
            double all = 0;
            for (double e : found)
                all += e * e;
            if (!found.empty()) {
                // One pass of clipping at three times the RMS keeps outliers out of the result.
                // With 99 deviations of 1 and one of 100 the RMS is about 10, the limit about 30,
                // and the deviation of the rest comes out as 1. Without samples residuals[q] keeps
                // the caller's value, so the caller has to initialise it.
                const double limit = 3 * std::sqrt(all / double(found.size()));
                double kept = 0;
                size_t n = 0;
                for (double e : found)
                    if (std::abs(e) <= limit) {
                        kept += e * e;
                        ++n;
                    }
                if (n > 0)
                    residuals[q] = std::sqrt(kept / double(n));
            }
        }
        if (means != nullptr) {
            const int32_t rows = QuadHeaderValue(h, 250);
            // The rows beyond the image rows are halved between the upper and lower quadrants,
            // leaving out one row at each border. With rows = 1000 and fRawHeight = 1020 the upper
            // quadrants average rows 1001 to 1008 and the lower ones 1011 to 1018.
            const int32_t top = (q & 2) ? (fRawHeight + rows) / 2 + 1 : rows + 1;
            const int32_t bottom = (q & 2) ? fRawHeight - 2 : (fRawHeight + rows) / 2 - 2;
            const int32_t left = (q & 1) ? QuadHeaderValue(h, 252) : QuadHeaderValue(h, 256);
            const int32_t right = (q & 1) ? int32_t(QuadHeaderValue(h, 260)) - 1 : int32_t(QuadHeaderValue(h, 252)) - 1;
            double sum = 0;
            int64_t n = 0;
            for (int32_t r = top; r <= bottom; ++r)
                for (int32_t c = left; c <= right; ++c) {
                    int16_t v;
                    if (at(r, c, v)) {
                        sum += v;
                        ++n;
                    }
                }
            // A mean of zero makes the dark-current factor m in FpgaCorrect zero as well, so that
            // plane then has no effect.
            means[q] = n > 0 ? sum / double(n) : 0;
        }
    }
}

bool IsReadoutOrder(std::span<const uint16_t> source, int32_t rawWidth, int32_t rawHeight)
{
    if (rawWidth < 104 || rawHeight < 101 || source.size() < size_t(rawWidth) * size_t(rawHeight))
        return false;
    const uint16_t* p = source.data() + size_t(100) * size_t(rawWidth) + 100;
    // In readout order four successive samples come from the four outputs, and the low two bits
    // are what CorrectReadoutLine selects the output's table by. Low bits of 0, 1, 2 and 3 in any
    // sequence give 0xF, while 0, 1, 0, 1 give only 3.
    uint32_t seen = 0;
    for (int i = 0; i < 4; ++i)
        seen |= 1u << (p[i] & 3);
    return seen == 0xF;
}

void ToReadoutOrder(const CQuadCcdCorrection& correction, std::span<uint16_t> destination,
                    std::span<uint16_t> source, int32_t rawWidth, int32_t rawHeight)
{
    const sQFCalibrationHeader& h = correction.GetHeader();
    const sReadoutGeometry g = Geometry(h);
    // The limit on splitColumn keeps the samples written per line within 2 * rawWidth. A geometry
    // that fails leaves both buffers as they were, and the caller is not told.
    if (!SortableFrame(g, rawWidth, rawHeight, source.size()) || g.splitColumn * 2 > g.firstPart ||
        g.splitRow > rawHeight / 2 + g.rows || (!destination.empty() && destination.size() < source.size()))
        return;
    // Two image rows are woven into one line, so an in-place conversion would overwrite pixels
    // that later lines still have to read. All reads therefore go to this copy.
    const std::vector<uint16_t> copy(source.begin(), source.begin() + std::ptrdiff_t(size_t(rawWidth) * rawHeight));
    uint16_t* out = destination.empty() ? source.data() : destination.data();
    auto pixel = [&](int32_t row, int32_t column) {
        return row >= 0 && row < rawHeight && column >= 0 && column < rawWidth
                   ? copy[size_t(row) * size_t(rawWidth) + size_t(column)]
                   : uint16_t(0);
    };
    // The inverse of the sorting in FpgaCorrect as long as splitRow is half of rows and
    // splitColumn half of firstPart. The four samples of a step are written top left, top right,
    // bottom left, bottom right, which is the output order 0 to 3 that CorrectReadoutLine takes
    // from k mod 4.
    for (int32_t i = 0; i < rawHeight / 2; ++i) {
        const int32_t top = i < g.splitRow ? i : i + g.rows - g.splitRow;
        const int32_t bottom = i < g.splitRow ? g.rows - 1 - i : rawHeight - 1 - i + g.splitRow;
        uint16_t* line = out + size_t(i) * 2 * size_t(rawWidth);
        size_t k = 0;
        for (int32_t j = 0; j < g.splitColumn; ++j)
            for (uint16_t v : {pixel(top, j), pixel(top, g.firstPart - 1 - j), pixel(bottom, j),
                               pixel(bottom, g.firstPart - 1 - j)})
                line[k++] = v;
        // These samples have to start at 2 * firstPart, where FpgaCorrect looks for the second
        // part. With rawWidth = 12, firstPart = 8 and splitColumn = 4 the loop above writes 16
        // samples and this one 8, together the 24 of two rows.
        for (int32_t l = 0; l < (rawWidth - g.firstPart) / 2; ++l)
            for (uint16_t v : {pixel(top, g.firstPart + l), pixel(top, rawWidth - 1 - l), pixel(bottom, g.firstPart + l),
                               pixel(bottom, rawWidth - 1 - l)})
                line[k++] = v;
    }
}

// slopes and intercepts are written without a null test and must be real arrays; means and
// residuals may be null. When the frame is rejected none of the arrays is touched, so callers
// initialise what they read afterwards.
void FpgaCorrect(CQuadCcdCorrection& correction, std::span<int16_t> output, int32_t rawWidth, int32_t rawHeight,
                 std::span<const uint16_t> source, double means[4], double intercepts[4], double seconds,
                 double slopes[4], double residuals[4])
{
    const sQFCalibrationHeader& h = correction.GetHeader();
    const sReadoutGeometry g = Geometry(h);
    const int32_t width = h.fRawWidth, height = h.fRawHeight;
    if (!SortableFrame(g, rawWidth, rawHeight, source.size()))
        return;
    // Both halves of splitColumn columns must fit into a row of the output and of the sorted
    // frame. Output columns from 2 * splitColumn on are not written and keep what the caller put
    // there.
    if (!output.empty() && (output.size() < size_t(width) * height || height > rawHeight ||
                            2 * g.splitColumn > std::min(width, rawWidth))) {
        DebugLog("Error! FpgaCorrect() output of %d x %d does not fit the readout of %d x %d", width, height, rawWidth,
                 rawHeight);
        return;
    }
    std::vector<int16_t> S(size_t(rawWidth) * size_t(rawHeight), 0);
    std::FILE* log = correction.GetLog();
    LogProbes(log, "FpgaCorrect - Input", rawWidth, rawHeight, [&](int32_t c, int32_t r) {
        // The readout position of an image pixel, for the log only.
        const int32_t half = g.rows / 2;
        // This undoes ReadoutRows and Placement. With rows = 6 and rawHeight = 10, row 9 belongs
        // to the lower outputs and gives i = 10 - 1 - 9 + 3 = 3, the line whose bottom row is 9.
        const bool upper = r < half || (r >= g.rows && r < g.rows + (rawHeight - g.rows) / 2);
        const int32_t i = r < g.rows ? (upper ? r : g.rows - 1 - r) : (upper ? r - half : rawHeight - 1 - r + half);
        const bool left = c < g.firstPart ? c < g.firstPart / 2 : c < g.firstPart + (rawWidth - g.firstPart) / 2;
        const int32_t step = c < g.firstPart ? (left ? c : g.firstPart - 1 - c) : (left ? c - g.firstPart : rawWidth - 1 - c);
        const int32_t e = (left ? 0 : 1) + (upper ? 0 : 2);
        const size_t k = size_t(c < g.firstPart ? 0 : 2 * g.firstPart) + 4 * size_t(step) + size_t(e);
        const size_t at = size_t(i) * 2 * size_t(rawWidth) + k;
        return at < source.size() ? int32_t(source[at]) : 0;
    });
    for (int32_t i = 0; i < rawHeight / 2; ++i) {
        int32_t top, bottom;
        ReadoutRows(g, rawHeight, i, top, bottom);
        const uint16_t* line = source.data() + size_t(i) * 2 * size_t(rawWidth);
        // The two parts are corrected by separate calls, so the history of each output starts anew
        // at the second part, while base lets the position run on along the line.
        for (int part = 0; part < 2; ++part) {
            const sPlacement p = Placement(g, rawWidth, top, bottom, part == 1);
            const int32_t base = part == 0 ? 0 : 2 * g.firstPart;
            const int32_t n = part == 0 ? 2 * g.firstPart : 2 * (rawWidth - g.firstPart);
            CorrectReadoutLine(correction, line + base, n, base, [&](int e, int32_t step, int16_t v) {
                const int32_t row = e < 2 ? p.top : p.bottom;
                const int32_t column = p.firstColumn[e] + p.direction[e] * step;
                S[size_t(row) * size_t(rawWidth) + size_t(column)] = v;
            });
        }
    }
    LogProbes(log, "FpgaCorrect - Temp", rawWidth, rawHeight,
              [&](int32_t c, int32_t r) { return Logged(S[size_t(r) * size_t(rawWidth) + size_t(c)]); });
    if (IsDebugKeySet("DumpMulti"))
        DumpWorkingFrame("Temps.raw", S);

    double localMeans[4] = {0, 0, 0, 0};
    double* levels = means != nullptr ? means : localMeans;
    // The fit needs the completely sorted frame, since it reads dark columns and overclock rows
    // from all over S, and it must come before the loop below, which may rewrite S in place.
    CDarkColumnFit fit(correction, rawWidth, rawHeight, S);
    fit.Fit(slopes, intercepts, residuals, levels);

    const sQuadCcdData& data = correction.GetData();
    const size_t pixels = size_t(width) * height;
    // A plane is used only if it covers the whole image. Otherwise its neutral value stands in: a
    // gain of 32768, which is 1.0 after the shift by 15, or a dark current of 0.
    const bool gain = data.gainPlane.size() >= pixels, dark = data.darkCurrentPlane.size() >= pixels;
    const int32_t rows = output.empty() ? std::min(height, rawHeight) : height;
    for (int32_t y = 0; y < rows; ++y) {
        const bool topHalf = y < g.splitRow;
        const int32_t rowInQuadrant = topHalf ? y : g.rows - 1 - y;
        for (int s = 0; s < 2; ++s) {
            const int q = (topHalf ? 0 : 2) + s;
            const int32_t m = int32_t(levels[q] * seconds + 0.5);
            int32_t o[8];
            double total = 0;
            // The dark level is a fraction but the samples are integers, so the rounding error is
            // carried along eight columns. A level of 2.25 gives 2, 3, 2, 2, 2, 3, 2, 2, whose sum
            // 18 is exactly 8 * 2.25; plain rounding would leave an offset of a quarter step over
            // the whole row.
            for (int k = 0; k < 8; ++k) {
                total += rowInQuadrant * slopes[q] + intercepts[q];
                o[k] = int32_t(total >= 0 ? total + 0.5 : total - 0.5);
                total -= o[k];
            }
            const int32_t c = s * g.splitColumn;
            int16_t* sorted = S.data() + size_t(y) * size_t(rawWidth) + size_t(c);
            for (int32_t x = 0; x < g.splitColumn && c + x < rawWidth; ++x) {
                const int32_t v = sorted[x];
                if (output.empty()) {
                    if (IsWorkingMarker(v)) {
                        // Working in place, markers are turned into plain levels: those with bit
                        // 0x2000 become 0, others with one of the low three bits set become full
                        // scale. kSaturated is of the second kind.
                        if (v & 0x2000)
                            sorted[x] = 0;
                        else if (v & 7)
                            sorted[x] = 32767;
                    } else {
                        sorted[x] = int16_t(std::clamp(v - o[x & 7], -16384, 32767));
                    }
                    continue;
                }
                const size_t p = size_t(y) * size_t(width) + size_t(c + x);
                // Markers are copied unchanged so that the pixel corrections and the dark-frame
                // subtraction can still recognise and skip them.
                if (IsWorkingMarker(v)) {
                    output[p] = int16_t(v);
                    continue;
                }
                const int64_t g15 = gain ? data.gainPlane[p] : 32768;
                const int64_t dc = dark ? data.darkCurrentPlane[p] : 0;
                // The dark level comes off before the gain, and the dark current after it, so that
                // the gain does not scale the dark current. For v = 1000, an offset of 24, g15 =
                // 40960, dc = 8 and m = 25 the result is 976 * 1.25 - (200 >> 4) = 1220 - 12 =
                // 1208. The products are formed in 64 bits to avoid overflow.
                const int64_t w = ((int64_t(v - o[x & 7]) * g15) >> 15) - ((dc * m) >> 4);
                output[p] = int16_t(std::clamp<int64_t>(w, -16384, 32767));
            }
        }
    }
    if (!output.empty()) {
        if (IsDebugKeySet("DumpMulti"))
            DumpWorkingFrame("Fpga.raw", output.first(pixels));
        LogProbes(log, "FpgaCorrect - Output", width, height,
                  [&](int32_t c, int32_t r) { return Logged(output[size_t(r) * size_t(width) + size_t(c)]); });
    }
}

void CorrectCcdFrame(CQuadCcdCorrection& correction, std::span<int16_t> output, std::span<const uint16_t> source,
                     int32_t rawWidth, int32_t rawHeight, double seconds, double means[4], double intercepts[4],
                     double slopes[4], double residuals[4])
{
    double localMeans[4] = {0, 0, 0, 0}, localIntercepts[4] = {0, 0, 0, 0}, localSlopes[4] = {0, 0, 0, 0};
    FpgaCorrect(correction, output, rawWidth, rawHeight, source, means != nullptr ? means : localMeans,
                intercepts != nullptr ? intercepts : localIntercepts, seconds,
                slopes != nullptr ? slopes : localSlopes, residuals);
    if (!output.empty() && means != nullptr) {
        double levels[4];
        for (int q = 0; q < 4; ++q)
            levels[q] = 2 * means[q];
        correction.ApplyPixelCorrections(output, levels, seconds);
    }
}

void CorrectCcdFrameToOutput(CQuadCcdCorrection& correction, std::span<uint16_t> output,
                             std::span<const uint16_t> source, int32_t rawWidth, int32_t rawHeight, double seconds)
{
    const sQFCalibrationHeader& h = correction.GetHeader();
    const size_t pixels = size_t(h.fRawWidth) * h.fRawHeight;
    if (output.size() < pixels)
        return;
    // The buffer starts at zero, so pixels that FpgaCorrect does not reach have a defined value.
    // means is passed on purpose: without it CorrectCcdFrame would skip the pixel corrections.
    std::vector<int16_t> working(pixels, 0);
    double means[4] = {0, 0, 0, 0}, intercepts[4], slopes[4];
    CorrectCcdFrame(correction, working, source, rawWidth, rawHeight, seconds, means, intercepts, slopes, nullptr);
    WorkingToOutput(working.data(), output.data(), pixels);
}

int32_t CorrectMultiShotFrame(CQuadCcdCorrection& correction, std::span<uint16_t> image,
                              std::span<uint16_t> source, CRawTiffHeader* rawFile, int32_t mode)
{
    correction.ReopenLog();
    CXPoint raw;
    if (rawFile == nullptr || !CRawImageFileData::GetRawSize(rawFile, &raw) || raw.x <= 0 || raw.y <= 0) {
        DebugLog("Error! CorrectMultiShotFrame() no raw-file data or raw size");
        return 0;
    }
    const sQFCalibrationHeader& h = correction.GetHeader();
    const size_t rawPixels = size_t(raw.x) * size_t(raw.y), pixels = size_t(h.fRawWidth) * h.fRawHeight;
    const int32_t bytes = int32_t(pixels * 2);
    if (pixels == 0 || source.size() < rawPixels || image.size() < pixels) {
        DebugLog("Error! CorrectMultiShotFrame() %zu source and %zu image samples for %d x %d and %u x %u",
                 source.size(), image.size(), raw.x, raw.y, h.fRawWidth, h.fRawHeight);
        return 0;
    }
    std::vector<int16_t>& stored = correction.StoredFrame();
    // A single shot ends any pair that was begun, so its first shot cannot be combined with a
    // later dark frame.
    if (mode < 0)
        stored.clear();
    if (mode == 0) {
        // The first shot is reordered in a copy, which leaves the caller's source alone; the other
        // modes reorder the source itself. The samples are stored as int16_t with their bit
        // pattern kept and are read back as uint16_t for the correction. Neither image nor the
        // capture is written in this mode.
        std::vector<uint16_t> kept(source.begin(), source.begin() + std::ptrdiff_t(rawPixels));
        if (!IsReadoutOrder(kept, raw.x, raw.y))
            ToReadoutOrder(correction, {}, kept, raw.x, raw.y);
        stored.assign(kept.begin(), kept.end());
        return bytes;
    }
    if (!IsReadoutOrder(source, raw.x, raw.y))
        ToReadoutOrder(correction, {}, source, raw.x, raw.y);
    int32_t milliseconds[7] = {};
    uint32_t count = 7;
    // An unknown exposure time counts as zero seconds, which removes the dark-current plane and
    // the time-dependent hot-pixel terms from the result; the other corrections still run.
    const double seconds = CRawImageFileData::GetExposureTimingVariables(rawFile, milliseconds, &count) && count > 0
                               ? milliseconds[0] * 0.001
                               : 0;
    // Without a complete first shot the dark frame takes the branch below and is corrected like a
    // single shot.
    if (mode > 0 && stored.size() >= rawPixels) {
        std::vector<int16_t> current(pixels, 0), first(pixels, 0);
        double means[4] = {0, 0, 0, 0}, intercepts[4], slopes[4], residuals[4] = {0, 0, 0, 0};
        CorrectCcdFrame(correction, current, source, raw.x, raw.y, seconds, means, intercepts, slopes, nullptr);
        const std::span<const uint16_t> storedRaw(reinterpret_cast<const uint16_t*>(stored.data()), rawPixels);
        // The stored shot is corrected second, so means, slopes and intercepts end up describing
        // it. Only this call asks for residuals, and they become the quadrant thresholds of the
        // subtraction.
        CorrectCcdFrame(correction, first, storedRaw, raw.x, raw.y, seconds, means, intercepts, slopes, residuals);
        correction.SubtractDarkFrame(image.data(), first, current, residuals);
        stored.clear();
        if (IsDebugKeySet("DumpMulti")) {
            const std::string folder = CGenImage::GetDumpFolder();
            if (std::FILE* dump = folder.empty() ? nullptr : std::fopen((folder + "BlackSub.raw").c_str(), "wb")) {
                std::fwrite(image.data(), 2, pixels, dump);
                std::fclose(dump);
            }
        }
    } else {
        CorrectCcdFrameToOutput(correction, image, source, raw.x, raw.y, seconds);
    }
    const CXRect crop(h.fReadoutLeft, h.fReadoutTop, h.fReadoutRight, h.fReadoutBottom);
    // Correction flags already in the capture are kept and the new ones added. The setters run in
    // this order, and the first that fails stops the rest and makes the result 0, although image
    // is filled by then.
    const bool written =
        CRawImageFileData::SetRawCorrection(rawFile, CRawImageFileData::GetRawCorrection(rawFile) |
                                                         correction.GetCorrectionFlags()) &&
        CRawImageFileData::SetRawCrop(rawFile, crop) &&
        CRawImageFileData::SetRawSize(rawFile, CXPoint(h.fRawWidth, h.fRawHeight)) &&
        CRawImageFileData::SetBlackLevel(rawFile, 512);
    return written ? bytes : 0;
}
