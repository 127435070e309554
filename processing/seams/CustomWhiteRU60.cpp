/*
 * Turns a tile grid of measured levels into gains and multiplies them into a 16-bit Bayer crop,
 * with a step instead of a blend where two read-out areas meet. CorrectCrop is the entry: it picks
 * the grid origin and, for a turned image, works through a turned temporary copy whose seam rows
 * and columns it may shift. ApplyCorrection then takes the gains from CalculateGain, fills one
 * line of gains cell by cell and passes it to the line kernel. All instances share one registered
 * seamless correction behind a mutex, which has to be set before the key "CWSeamlessOld" can
 * succeed.
 */
#include "processing/seams/CustomWhiteRU60.h"

#include "core/foundation/DebugManager.h"
#include "core/image/GenImage.h"
#include "core/image/MosaicImage.h"
#include "processing/seams/CustomWhitePrivate.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

namespace {

// The seam strips of a raw image of nominal size 9044 x 6732: x, y, and the fixed side.
constexpr int32_t kStripX[4] = {40, 2258, 4514, 6770};
// Each strip is centred on its seam: strip 0 begins 8 rows above seam row 3366, and strips 1 to 3
// begin 8 columns left of 2266, 4522 and 6778, which gives the x values above.
constexpr int32_t kStripY[4] = {3358, 8, 8, 8};
constexpr int32_t kNominalRawWidth = 9044;
constexpr int32_t kNominalRawHeight = 6732;

// The raw dump "CwReadRaw2" reads crops from, and its size.
constexpr const char* kReadRawDump = "redFilt_F11_1_45";
constexpr int32_t kReadRawWidth = 9216;
constexpr int32_t kReadRawHeight = 7170;

std::mutex gSeamlessMutex;  // guards gSeamless
CCustomWhiteRU60::tSeamlessInPlace gSeamless;

// Returns a copy, so the caller runs the correction without holding the lock and a registration
// made meanwhile does not disturb the call.
CCustomWhiteRU60::tSeamlessInPlace GetSeamless()
{
    std::lock_guard<std::mutex> lock(gSeamlessMutex);
    return gSeamless;
}

// The unused seam slots, -1 from SetTileGridValues, match no grid index, as those start at 0.
bool Contains(const int32_t (&values)[3], int32_t value)
{
    return values[0] == value || values[1] == value || values[2] == value;
}

}  // namespace

// Replaces the correction for every instance. An empty function takes the registration back, and
// the hand-over in ApplyCorrection then fails.
void CCustomWhiteRU60::SetSeamlessInPlace(tSeamlessInPlace correction)
{
    std::lock_guard<std::mutex> lock(gSeamlessMutex);
    gSeamless = std::move(correction);
}

// Derives the seam tiles from the seam pixels. With 47 pixel tiles, 2266, 4522 and 6778 give
// columns 48, 96 and 144, each with remainder 10, so one shift serves all three. Row 3366 is
// exactly 99 x 34. The negative entries stand for row seams that do not exist and become row -1.
void CCustomWhiteRU60::SetTileGridValues()
{
    // CalculateGain refuses versions below 200 and ApplyCorrection sends them to the base class,
    // so this value is what selects the tile-grid path.
    fVersion = 200;
    fTileSizeX = 47;
    fTileSizeY = 34;
    const int32_t x[3] = {2266, 4522, 6778}, y[3] = {3366, -34, -34};
    for (int i = 0; i < 3; ++i) {
        fStitchX[i] = x[i];
        fStitchCol[i] = x[i] / fTileSizeX;
        fStitchY[i] = y[i];
        fStitchRow[i] = y[i] < 0 ? -1 : y[i] / fTileSizeY;
    }
    fStitchOfsX = x[0] % fTileSizeX;
    fDump = CwKeySet("DumpCW");
    fLogLevel = int32_t(CwKeyValue("LogCW", 0));
    fMarkStitch = CwKeySet("MarkStitchCW");
}

// The members are listed by hand, so a field added to the class has to be added here too, or Clone
// and every other copy silently fall back to its default.
CCustomWhiteRU60::CCustomWhiteRU60(const CCustomWhiteRU60& source)
    : CCustomWhite(source, 0), fTileSizeX(source.fTileSizeX), fTileSizeY(source.fTileSizeY),
      fBayerWidth(source.fBayerWidth), fBayerHeight(source.fBayerHeight), fMarkStitch(source.fMarkStitch),
      fStitchOfsX(source.fStitchOfsX), fSeamLessOfsCorrX(source.fSeamLessOfsCorrX),
      fSeamLessOfsCorrY(source.fSeamLessOfsCorrY), fPreviewSeamGain(source.fPreviewSeamGain),
      fPreviewSeamGainSize(source.fPreviewSeamGainSize)
{
    std::copy(std::begin(source.fStitchX), std::end(source.fStitchX), fStitchX);
    std::copy(std::begin(source.fStitchCol), std::end(source.fStitchCol), fStitchCol);
    std::copy(std::begin(source.fStitchY), std::end(source.fStitchY), fStitchY);
    std::copy(std::begin(source.fStitchRow), std::end(source.fStitchRow), fStitchRow);
}

std::unique_ptr<CCustomWhiteValues> CCustomWhiteRU60::Clone() const
{
    auto copy = std::make_unique<CCustomWhiteRU60>(*this);
    copy->SetReferenceOnly(false);
    return copy;
}

// The fixed tile geometry is set first and stands unless a tile-grid source replaces it. Without
// takeRU60Data at most the preview seam gains are taken over; with it the whole geometry is,
// turned to the new angle.
CCustomWhiteRU60::CCustomWhiteRU60(const CCustomWhite& source, int32_t angle, bool takeRU60Data)
    : CCustomWhite(source, angle)
{
    SetTileGridValues();
    // Null when the source is another kind of custom white; both branches below test it before
    // they read tile fields.
    const auto* tiled = dynamic_cast<const CCustomWhiteRU60*>(&source);
    if (!takeRU60Data) {
        fSeamLessOfsCorrX = fSeamLessOfsCorrY = 0;
        if (source.fVersion == 200 && source.fWidth >= 2 && source.fHeight >= 2 && source.HasGrid()) {
            if (tiled != nullptr)
                fPreviewSeamGain = tiled->fPreviewSeamGain;
        } else if (fLogLevel > 0) {
            DebugTrace("CCustomWhiteRU60::CCustomWhiteRU60() suspicious src obj; version is %d", source.fVersion);
        }
    } else if (source.fVersion >= 200) {
        if (tiled == nullptr) {
            if (fLogLevel > 0)
                DebugTrace("Warning cWTS60 NULL in cpy ctor version=%d", source.fVersion);
        } else {
            fSeamLessOfsCorrX = tiled->fSeamLessOfsCorrX;
            fSeamLessOfsCorrY = tiled->fSeamLessOfsCorrY;
            fTileSizeX = tiled->fTileSizeX;
            fTileSizeY = tiled->fTileSizeY;
            fBayerWidth = tiled->fBayerWidth;
            fBayerHeight = tiled->fBayerHeight;
            fStitchOfsX = tiled->fStitchOfsX;
            std::copy(std::begin(tiled->fStitchX), std::end(tiled->fStitchX), fStitchX);
            std::copy(std::begin(tiled->fStitchCol), std::end(tiled->fStitchCol), fStitchCol);
            std::copy(std::begin(tiled->fStitchY), std::end(tiled->fStitchY), fStitchY);
            std::copy(std::begin(tiled->fStitchRow), std::end(tiled->fStitchRow), fStitchRow);
            if (source.fOrientation != angle) {
                fOrientation = angle;
                // The remainder keeps the sign of the difference in C++, hence the second step:
                // from 90 to 0 the difference is -90 and the turn becomes 270.
                const int32_t turn = (((angle - source.fOrientation) % 360) + 360) % 360;
                // A quarter turn makes the column seams row seams and the other way round, so tile
                // sizes, seam pixels and seam tiles are exchanged together. A half turn leaves
                // them as they are.
                if (turn == 90 || turn == 270) {
                    std::swap(fTileSizeX, fTileSizeY);
                    for (int i = 0; i < 3; ++i) {
                        std::swap(fStitchX[i], fStitchY[i]);
                        std::swap(fStitchCol[i], fStitchRow[i]);
                    }
                }
            }
            fPreviewSeamGain = tiled->fPreviewSeamGain;
        }
    }
    // Set last, since either branch may have replaced the vector.
    fPreviewSeamGainSize = fPreviewSeamGain.size();
}

CCustomWhiteRU60::~CCustomWhiteRU60() = default;

// ---- gains ----------------------------------------------------------------------------------

std::vector<float> CCustomWhiteRU60::CalculateGain(int32_t columns, int32_t rows, int32_t orientation, bool allowRGB)
{
    if (fVersion < 200) {
        DebugTrace("CCustomWhiteRU60::CalculateGain() version is %d", fVersion);
        return {};
    }
    // The cell loop indexes the levels without further checks, so their count has to match the
    // grid size exactly.
    if (!HasGrid() || fRGGBData.size() != size_t(fWidth) * size_t(fHeight) * 4)
        return {};
    const int32_t d = orientation - fOrientation;
    const bool quarter = !(d >= -45 && d <= 44) && !(d >= 135 && d <= 224);
    if (quarter ? (columns != fHeight || rows != fWidth) : (columns != fWidth || rows != fHeight)) {
        DebugTrace("Error! CCustomWhiteRU60::CalculateGain() %d x %d points for a grid of %d x %d at %d degrees",
                   columns, rows, fWidth, fHeight, d);
        return {};
    }
    const bool full = allowRGB || !CwKeySet("CWallowRGBSample");
    double ref[4];
    ReferenceLevels(full, ref);
    if (fAverageGreens)
        AverageGridGreens();

    std::vector<float> gains(size_t(columns) * size_t(rows) * 4);
    float minGain = 5, maxGain = 0;
    for (int32_t j = 0; j < rows; ++j) {
        for (int32_t k = 0; k < columns; ++k) {
            // The grid cell that lands on output point k, j. For a 3 x 2 grid at 90 degrees the
            // output is 2 x 3, and point 0,0 reads column 0, row 1: the bottom left cell moves to
            // the top left, a clockwise turn.
            int32_t sc, sr;
            if (d >= -45 && d <= 44)
                sc = k, sr = j;
            else if (d >= 45 && d <= 134)
                sc = j, sr = columns - 1 - k;
            else if (d >= 135 && d <= 224)
                sc = columns - 1 - k, sr = rows - 1 - j;
            else
                sc = rows - 1 - j, sr = k;
            const uint16_t* p = &fRGGBData[(size_t(sr) * fWidth + sc) * 4];
            // A local copy, so that normalising does not change the stored grid.
            double level[4] = {double(p[0]), double(p[1]), double(p[2]), double(p[3])};
            if (!NormaliseLevel(level, full, false)) {
                DebugTrace("Error! CCustomWhiteRU60::CalculateGain() level at %d,%d is not positive", sc, sr);
                return {};
            }
            float* g = &gains[(size_t(j) * columns + k) * 4];
            int32_t channels = 4;
            if (allowRGB) {
                for (int c = 0; c < 4; ++c)
                    g[c] = float(ref[c] / level[c]);
            } else {
                // The greens share one gain, the ratio of the sums and not the mean of two ratios.
                // The constant 1 in the fourth place stays out of the check and of the minimum, as
                // channels is 3 here.
                g[0] = float(ref[0] / level[0]);
                g[1] = float((ref[1] + ref[2]) / (level[1] + level[2]));
                g[2] = float(ref[3] / level[3]);
                g[3] = 1;
                channels = 3;
            }
            for (int c = 0; c < channels; ++c) {
                // One zero, negative, infinite or NaN gain refuses the whole grid, so a caller
                // gets either a complete set or an empty vector.
                if (!std::isfinite(g[c]) || !(g[c] > 0)) {
                    DebugTrace("Error! CCustomWhiteRU60::CalculateGain() gain %g at %d,%d refused", double(g[c]), sc,
                               sr);
                    return {};
                }
                minGain = std::min(minGain, g[c]);
                maxGain = std::max(maxGain, g[c]);
            }
        }
    }
    if (fLogLevel > 2)
        DebugTrace("CCustomWhiteRU60::CalculateGain() minGain=%g maxGain=%g orientation=%d", double(minGain),
                   double(maxGain), orientation);

    // Marked points show the grid's placement in a render: three points on a slant each.
    const char* marks[3][2] = {{"CWmarkX", "CWmarkY"}, {"CWmarkX1", "CWmarkY1"}, {"CWmarkX2", "CWmarkY2"}};
    // Without the keys x and y start at -10 and reach only -8 and -4 after three steps, so nothing
    // is marked. The marks come after the minimum was taken and do not shift the division below.
    for (const auto& mark : marks) {
        const int32_t x = int32_t(CwKeyValue(mark[0], -10)), y = int32_t(CwKeyValue(mark[1], -10));
        for (int step = 0; step < 3; ++step) {
            const int32_t px = x + step, py = y + 3 * step;
            if (px < 0 || py < 0 || px >= columns || py >= rows)
                continue;
            float* g = &gains[(size_t(py) * columns + px) * 4];
            g[0] *= 2;
            g[2] /= 2;
        }
    }
    // The division is the normal case. With the key set it still happens when the smallest gain is
    // below 1; the version test holds here, as versions below 200 have already returned.
    if (!CwKeySet("CWnoforceDivMinGain") || (minGain < 1 && fVersion > 1))
        DivideByMinGain(gains, minGain);
    if (fDump)
        DumpGainGrid(gains, columns, rows, "CalcGain");
    return gains;
}

// ---- crops ----------------------------------------------------------------------------------

CCustomWhiteRU60::sCropOrigin CCustomWhiteRU60::CropOrigin(int32_t orientation)
{
    sCropOrigin o;
    // Angles 0 and 180 keep the defaults, left -33 and top -12. At 90 the two change places. At
    // 270 the seam rows also move up by 2, so row 48 is treated as 46 in CorrectCrop.
    switch (orientation) {
    case 90:
        o.leftStart = -12, o.topStart = -33;
        break;
    case 270:
        o.leftStart = -12, o.topStart = 61, o.rowOffset = 2;
        break;
    default:
        break;
    }
    // Each key replaces its value, and the one chosen for the angle is the fallback.
    o.leftStart = int32_t(CwKeyValue("CWTS60LEFTSTARTOFS", o.leftStart));
    o.topStart = int32_t(CwKeyValue("CWTS60CropTopStart", o.topStart));
    o.rowOffset = int32_t(CwKeyValue("CWTS60scaledStictRowOfs", o.rowOffset));
    o.columnOffset = int32_t(CwKeyValue("CWTS60scaledStictColOfs", 0));
    return o;
}

bool CCustomWhiteRU60::CorrectCrop(uint16_t* data, CXRect crop, int32_t samplesPerRow, bool averageGreens)
{
    fAverageGreens = averageGreens;
    if (fImageOrientation == 0) {
        const sCropOrigin o = CropOrigin(0);
        return ApplyCorrection(data, crop, samplesPerRow, o.leftStart, o.topStart);
    }
    // The seam offsets are subtracted on this temporary copy, so repeated calls do not add them up
    // in this object.
    CCustomWhiteRU60 turned(*this, fImageOrientation, true);
    const sCropOrigin o = CropOrigin(turned.fOrientation);
    if (turned.fOrientation != 0 && turned.fOrientation != 270 && fLogLevel > 0)
        DebugTrace("CorrectCrop() orientation=%d", fOrientation);
    for (int i = 0; i < 3; ++i) {
        turned.fStitchRow[i] -= o.rowOffset;
        turned.fStitchCol[i] -= o.columnOffset;
    }
    return turned.ApplyCorrection(data, crop, samplesPerRow, o.leftStart, o.topStart);
}

bool CCustomWhiteRU60::ApplyCorrection(uint16_t* data, CXRect crop, int32_t lineWidth, int32_t leftStart,
                                       int32_t topStart)
{
    if (fVersion < 200)
        return CCustomWhite::ApplyCorrection(data, crop, lineWidth);
    // Taken in 64 bits, as the difference of two extreme 32-bit edges could overflow.
    const int64_t width = int64_t(crop.right) - crop.left, height = int64_t(crop.bottom) - crop.top;
    // Tile sizes divide below and move the cell border forward, so a size under 1 would divide by
    // zero or keep the sample loop from ending. A crop wider than the line would run into the next
    // one.
    if (data == nullptr || width <= 0 || height <= 0 || width > lineWidth || fTileSizeX < 1 || fTileSizeY < 1) {
        DebugTrace("Error! CCustomWhiteRU60::ApplyCorrection() crop %d,%d,%d,%d of line width %d refused", crop.left,
                   crop.top, crop.right, crop.bottom, lineWidth);
        return false;
    }
    const int32_t columns = fWidth, rows = fHeight;
    std::vector<float> grid = CalculateGain(columns, rows, fImageOrientation, true);
    if (grid.empty())
        return false;
    // A turn moves the Bayer pattern, and the flips correct the parity of row and column. At 180
    // degrees an even row takes the second pair, G2 and B, and an even column the second of that
    // pair, so the first sample gets the blue gain.
    const int32_t rowFlip = (fImageOrientation == 180 || fImageOrientation == 270) ? 1 : 0;
    const int32_t columnFlip = (fImageOrientation == 90 || fImageOrientation == 180) ? 1 : 0;
    // The dump calls take no line width, so the crop is packed first.
    auto dumpCrop = [&](const char* name) {
        std::vector<uint16_t> packed(size_t(width) * size_t(height));
        for (int64_t y = 0; y < height; ++y)
            std::copy(data + y * lineWidth, data + y * lineWidth + width, packed.begin() + y * width);
        CGenImage::DumpRawBuffer(int32_t(width), int32_t(height), packed.data(), name);
        CMosaicImage::DumpRawChannels(int32_t(width), int32_t(height), packed.data(), name);
    };
    if (fDump) {
        CGenImage::DumpRawFloatBuffer(columns, rows, grid.data(), "CMS", 4, -1, 2048, false);
        dumpCrop("BefCW");
    }
    if (CwKeySet("CwReadRaw2")) {
        // A debugging aid: the crop is replaced by the same region of a raw dump.
        CGenImage source(int32_t(width), int32_t(height), 1, 1, CGenImage::kZeroed, nullptr, -1);
        if (source.ReadRaw(kReadRawDump, crop.left + 10, crop.top + 32, kReadRawWidth, kReadRawHeight)) {
            source.SwapBytes();
            for (int64_t y = 0; y < height; ++y)
                std::copy(source.fBuffer.pUS + y * width, source.fBuffer.pUS + (y + 1) * width, data + y * lineWidth);
            dumpCrop("BefCW");
        } else {
            DebugTrace("Warning! CCustomWhiteRU60::ApplyCorrection() CwReadRaw2: no dump %s, crop unchanged",
                       kReadRawDump);
        }
    }

    // The key skips only the gains; the seamless hand-over further down still runs.
    if (!CwKeySet("IgnCW")) {
        const int32_t tx = fTileSizeX, ty = fTileSizeY;
        const float stepX = 1.0f / float(tx), stepY = 1.0f / float(ty);
        const float black = float(fBlackOffset);
        const int vectorWidth = CustomWhiteKernels::VectorWidth(fVectorWidth);
        // Start values shared by all lines. With leftStart -33 and crop.left 100, dx is 133:
        // column 2, fraction 39/47, next border at 108, so 8 samples finish the first cell.
        const int64_t dx = int64_t(crop.left) - leftStart;
        const int32_t c0 = int32_t(std::clamp<int64_t>(dx / tx, 0, columns - 1));
        const float startFraction = dx > 0 ? float(dx - int64_t(tx) * c0) / float(tx) : 0.0f;
        const int64_t firstBorder = dx > 0 ? leftStart + int64_t(tx) * (c0 + 1) : leftStart;
        std::vector<float> gainLine(size_t(width) + 1);
        float yf = crop.top > 0 ? float((int64_t(crop.top) - topStart) % ty) / float(ty) : 0.0f;

        for (int32_t y = crop.top; y < crop.bottom; ++y) {
            const int64_t ry = y < topStart ? 0 : int64_t(y) - topStart;
            const int32_t cr = int32_t(std::clamp<int64_t>(ry / ty, 0, rows - 1));
            // The last grid row is its own neighbour, so lines past the grid keep its gains.
            const int32_t below = (cr < rows - 1 && y >= 0) ? cr + 1 : cr;
            // With weight 0 the tile row before a seam keeps its own gains down to its last line,
            // and the change falls on the border.
            const float wy = Contains(fStitchRow, cr + 1) ? 0.0f : yf;
            const int32_t pairOffset = ((y + rowFlip) & 1) ? 2 : 0;
            // The two gains this line needs at grid column c, already blended between the rows, so
            // that the sample loop blends only horizontally.
            auto pair = [&](int32_t c, float out[2]) {
                const float* p0 = &grid[(size_t(cr) * columns + c) * 4 + pairOffset];
                const float* p1 = &grid[(size_t(below) * columns + c) * 4 + pairOffset];
                // Written as a + (b - a) x w so that equal gains stay exactly equal.
                out[0] = p0[0] + (p1[0] - p0[0]) * wy;
                out[1] = p0[1] + (p1[1] - p0[1]) * wy;
            };
            uint16_t* line = data + size_t(y - crop.top) * lineWidth;
            int32_t c = c0;
            float xf = startFraction;
            int64_t border = firstBorder;
            float left[2], right[2];
            pair(c, left);
            int32_t x = crop.left;
            while (x < crop.right) {
                // In the last column both sides are equal and the difference is 0, so samples
                // beyond the grid get a constant gain whatever the running fraction is.
                const int32_t next = c < columns - 1 ? c + 1 : c;
                pair(next, right);
                const bool seam = Contains(fStitchCol, next);
                const int32_t end = int32_t(std::min<int64_t>(border, crop.right));
                // False when the crop starts right of the last border; such passes only move the
                // border on until it overtakes x.
                if (x < end) {
                    // The running fraction of sample x + i is xf + i / tx; a seam border
                    // keeps the left gain (weight 0).
                    const int ka = (x + columnFlip) & 1, kb = 1 - ka;
                    // FillBayerGains counts from the cell's start, so the channel of the first
                    // sample is worked out for each cell: 47 is odd, and neighbouring full cells
                    // start on different colours.
                    const float da = seam ? 0.0f : right[ka] - left[ka], db = seam ? 0.0f : right[kb] - left[kb];
                    CustomWhiteKernels::FillBayerGains(&gainLine[size_t(x - crop.left)], end - x, left[ka], da,
                                                       left[kb], db, xf, stepX);
                    x = end;
                }
                border += tx;
                // The unblended right gains open the next cell, which at a seam produces the step
                // exactly on the border.
                left[0] = right[0], left[1] = right[1];
                xf = 0;
                if (c < columns - 1 && x > fStitchOfsX)
                    ++c;
            }
            CustomWhiteKernels::ApplyGainLine(line, gainLine.data(), int32_t(width), black, vectorWidth);
            // Looks one line ahead: yf is prepared for the next line and starts over when that
            // line opens a new tile row.
            const int64_t r = ry + 1;
            if (r % ty != 0) {
                if (yf < 1)
                    yf += stepY;
            } else {
                // With 34 line tiles and seam row 99, leaving row 98 restarts the weight at 1/34,
                // leaving row 99 restarts it at 0.
                yf = cr < fStitchRow[0] ? stepY : 0.0f;
            }
        }
        if (fDump)
            dumpCrop("AfterCW");
    }
    grid.clear();

    if (CwKeySet("CWSeamlessOld")) {
        tSeamlessInPlace seamless = GetSeamless();
        // The gains are already in the buffer at this point, so false does not mean that the crop
        // is unchanged.
        if (!seamless) {
            DebugTrace("Error! CCustomWhiteRU60::ApplyCorrection() CWSeamlessOld: no seamless correction available");
            return false;
        }
        // Seam positions are passed relative to the crop; a seam left of it or above it comes out
        // negative.
        const int32_t columnsAt[3] = {fStitchX[0] - crop.left, fStitchX[1] - crop.left, fStitchX[2] - crop.left};
        return seamless(*this, data, lineWidth, int32_t(height), fStitchY[0] - crop.top, columnsAt);
    }
    return true;
}

// ---- seam strips ----------------------------------------------------------------------------

int32_t CCustomWhiteRU60::GetSeamStripX(int32_t index)
{
    return index >= 0 && index < 4 ? kStripX[index] : -1;
}

int32_t CCustomWhiteRU60::GetSeamStripY(int32_t index)
{
    return index >= 0 && index < 4 ? kStripY[index] : -1;
}

// Strip 0 runs along the row seam and the others across the column seams, 16 samples wide. An
// unexpected raw width is logged but still used: 9044 gives 8964, which from x = 40 leaves 40
// columns on the right.
int32_t CCustomWhiteRU60::GetSeamStripWidth(int32_t index, int32_t rawWidth)
{
    if (index < 0 || index > 3)
        return -1;
    if (index > 0)
        return 16;
    if (rawWidth != kNominalRawWidth)
        DebugTrace("oldWidth=%d, expected %d", rawWidth, kNominalRawWidth);
    return rawWidth - 80;
}

// The counterpart for heights: strip 0 is 16 rows high, and for the others 6732 gives 6716,
// leaving 8 rows at top and bottom.
int32_t CCustomWhiteRU60::GetSeamStripHeight(int32_t index, int32_t rawHeight)
{
    if (index < 0 || index > 3)
        return -1;
    if (index == 0)
        return 16;
    if (rawHeight != kNominalRawHeight)
        DebugTrace("oldHeight=%d, expected %d", rawHeight, kNominalRawHeight);
    return rawHeight - 16;
}
